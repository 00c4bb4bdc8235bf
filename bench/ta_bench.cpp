// velora::ta over 10,000 and 1,000,000 bars of a random-walk OHLC series; the "per_bar"
// counter is the time per bar.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "velora/core/ta.hpp"
#include "velora/core/ta_series.hpp"
#include "ta_libc.h"

namespace {

struct Bars {
  std::vector<double> open, high, low, close, volume;
};

// Returns one of two cached tables: n up to 10,000 uses the small slot and anything larger the
// large slot. A slot is rebuilt only when its close length differs from n, so bars(10000) and
// bars(1000000) are each generated once. Asking for another size in the same slot overwrites the
// table that earlier references point to.
const Bars& bars(std::size_t n) {
  static Bars small, large;
  Bars& b = n <= 10000 ? small : large;
  if (b.close.size() == n) return b;
  // The fixed seed makes every build of a given n produce the same bars, so runs compare on
  // identical data.
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Clears the slot before appending, because push_back would otherwise add the new bars after the
  // old ones.
  b = Bars{};
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The open moves off the previous close with a 0.2% deviation and the close moves off the open
    // with 1%. High and low widen the body by up to 0.5%, so low <= open, close <= high while
    // prices stay positive. Volume falls in [0.5e6, 1.5e6).
    const double open = price * (1 + 0.002 * step(rng));
    const double close = open * (1 + 0.01 * step(rng));
    const double top = std::max(open, close), bottom = std::min(open, close);
    b.open.push_back(open);
    b.close.push_back(close);
    b.high.push_back(top * (1 + 0.005 * unit(rng)));
    b.low.push_back(bottom * (1 - 0.005 * unit(rng)));
    b.volume.push_back(1e6 * (0.5 + unit(rng)));
    // Chains the bars: the next open is drawn around this close.
    price = close;
  }
  return b;
}

template <class Fn>
void run(benchmark::State& state, Fn fn) {
  // range(0) is the bar count, which also selects the cache slot; the table is built before the
  // timed loop.
  const Bars& b = bars(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fn(b));
  // The iteration-invariant rate gives bars per second over the timed loop, and kInvert turns it
  // into seconds per bar: 10,000 bars in 50 µs per call reports 5 ns.
  state.counters["per_bar"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

using namespace velora::ta;

void BM_EMA20(benchmark::State& s) { run(s, [](const Bars& b) { return EMA(b.close, 20); }); }
void BM_SMA20(benchmark::State& s) { run(s, [](const Bars& b) { return SMA(b.close, 20); }); }
void BM_RSI14(benchmark::State& s) { run(s, [](const Bars& b) { return RSI(b.close, 14); }); }
void BM_ATR14(benchmark::State& s) {
  run(s, [](const Bars& b) { return ATR(b.high, b.low, b.close, 14); });
}
void BM_ADX14(benchmark::State& s) {
  run(s, [](const Bars& b) { return ADX(b.high, b.low, b.close, 14); });
}
void BM_CCI14(benchmark::State& s) {
  run(s, [](const Bars& b) { return CCI(b.high, b.low, b.close, 14); });
}
void BM_STOCH(benchmark::State& s) {
  run(s, [](const Bars& b) { return STOCH(b.high, b.low, b.close); });
}
void BM_MACD(benchmark::State& s) { run(s, [](const Bars& b) { return MACD(b.close); }); }
void BM_KAMA30(benchmark::State& s) { run(s, [](const Bars& b) { return KAMA(b.close, 30); }); }
void BM_BBANDS20(benchmark::State& s) {
  run(s, [](const Bars& b) { return BBANDS(b.close, {.timeperiod = 20}); });
}
void BM_LINEARREG_SLOPE20(benchmark::State& s) {
  run(s, [](const Bars& b) { return LINEARREG_SLOPE(b.close, 20); });
}
void BM_CDLHAMMER(benchmark::State& s) {
  run(s, [](const Bars& b) { return CDLHAMMER(b.open, b.high, b.low, b.close); });
}
void BM_CDLENGULFING(benchmark::State& s) {
  run(s, [](const Bars& b) { return CDLENGULFING(b.open, b.high, b.low, b.close); });
}
void BM_CDLMORNINGSTAR(benchmark::State& s) {
  run(s, [](const Bars& b) { return CDLMORNINGSTAR(b.open, b.high, b.low, b.close); });
}

// The Series face: the outputs on the input's index (one block per call for several outputs).
struct SeriesBars {
  // Each series holds a copy of the matching column of bars(n), on a positional index.
  velora::Series high, low, close;
};
const SeriesBars& series_bars(std::size_t n) {
  static SeriesBars small, large;
  SeriesBars& s = n <= 10000 ? small : large;
  // Only the close length is checked, because the three series are always built together.
  if (s.close.size() == n) return s;
  // Calling bars(n) here can rebuild the shared Bars slot for this size.
  const Bars& b = bars(n);
  const velora::Index ix = velora::Index::range(n);
  s = {velora::Series(ix, b.high), velora::Series(ix, b.low), velora::Series(ix, b.close)};
  return s;
}
template <class Fn>
void run_series(benchmark::State& state, Fn fn) {
  const SeriesBars& b = series_bars(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fn(b));
  state.counters["per_bar"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_S_MACD(benchmark::State& s) {
  run_series(s, [](const SeriesBars& b) { return MACD(b.close); });
}
void BM_S_BBANDS20(benchmark::State& s) {
  run_series(s, [](const SeriesBars& b) { return BBANDS(b.close, {.timeperiod = 20}); });
}
void BM_S_STOCH(benchmark::State& s) {
  run_series(s, [](const SeriesBars& b) { return STOCH(b.high, b.low, b.close); });
}

// The C interface into buffers allocated once: the cost of the computation alone, without
// allocating the outputs.
void BM_C_MACD(benchmark::State& s) {
  // Captured by reference, the buffers outlive the iterations; resizing to an unchanged size keeps
  // the storage, so only the first call allocates.
  std::vector<double> m, sig, hist;
  run(s, [&](const Bars& b) {
    m.resize(b.close.size());
    sig.resize(b.close.size());
    hist.resize(b.close.size());
    // beg and n receive the index of the first valid output and the count written; the returned
    // status code is what DoNotOptimize keeps.
    int beg, n;
    // Covers the whole input (0 to size-1) with fast 12, slow 26 and signal 9.
    return TA_MACD(0, static_cast<int>(b.close.size()) - 1, b.close.data(), 12, 26, 9, &beg, &n,
                   m.data(), sig.data(), hist.data());
  });
}
void BM_C_BBANDS20(benchmark::State& s) {
  std::vector<double> up, mid, low;
  run(s, [&](const Bars& b) {
    up.resize(b.close.size());
    mid.resize(b.close.size());
    low.resize(b.close.size());
    int beg, n;
    // Period 20, bands two deviations up and down, middle line an SMA.
    return TA_BBANDS(0, static_cast<int>(b.close.size()) - 1, b.close.data(), 20, 2.0, 2.0,
                     TA_MAType_SMA, &beg, &n, up.data(), mid.data(), low.data());
  });
}

void BM_C_STOCH(benchmark::State& s) {
  std::vector<double> k, d;
  run(s, [&](const Bars& b) {
    k.resize(b.close.size());
    d.resize(b.close.size());
    int beg, n;
    // Fast %K over 5 bars, slow %K over 3 and %D over 3, both smoothed with SMA.
    return TA_STOCH(0, static_cast<int>(b.close.size()) - 1, b.high.data(), b.low.data(),
                    b.close.data(), 5, 3, TA_MAType_SMA, 3, TA_MAType_SMA, &beg, &n, k.data(),
                    d.data());
  });
}

// The two sizes land in the separate small and large cache slots, so neither rebuilds the other.
#define VELORA_TA_BENCH(fn) BENCHMARK(fn)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)
VELORA_TA_BENCH(BM_EMA20);
VELORA_TA_BENCH(BM_SMA20);
VELORA_TA_BENCH(BM_RSI14);
VELORA_TA_BENCH(BM_ATR14);
VELORA_TA_BENCH(BM_ADX14);
VELORA_TA_BENCH(BM_CCI14);
VELORA_TA_BENCH(BM_STOCH);
VELORA_TA_BENCH(BM_MACD);
VELORA_TA_BENCH(BM_KAMA30);
VELORA_TA_BENCH(BM_BBANDS20);
VELORA_TA_BENCH(BM_LINEARREG_SLOPE20);
VELORA_TA_BENCH(BM_CDLHAMMER);
VELORA_TA_BENCH(BM_CDLENGULFING);
VELORA_TA_BENCH(BM_CDLMORNINGSTAR);
VELORA_TA_BENCH(BM_S_MACD);
VELORA_TA_BENCH(BM_S_BBANDS20);
VELORA_TA_BENCH(BM_S_STOCH);
VELORA_TA_BENCH(BM_C_MACD);
VELORA_TA_BENCH(BM_C_BBANDS20);
VELORA_TA_BENCH(BM_C_STOCH);

}  // namespace
