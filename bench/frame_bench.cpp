// Data-frame layer kernels over 1e3 .. 1e6 points. The "per_point" counter is seconds per
// input point (printed with an SI prefix, e.g. 2.5n = 2.5 ns).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "velora/core/frame.hpp"
#include "velora/core/resample.hpp"

namespace {

using velora::Series;

// Builds a geometric random walk from 100 with normal log-returns of 1% standard deviation. The
// fixed seed means every size repeats the same path prefix. Each element holds the price after its
// own step, so even the first value has already moved once from 100.
std::vector<double> prices(std::size_t n) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> z(0, 0.01);
  std::vector<double> v(n);
  double p = 100;
  for (auto& x : v) x = (p *= std::exp(z(rng)));
  return v;
}

// The counter's value is the input size. kIsIterationInvariantRate turns it into points times
// iterations divided by elapsed time, and kInvert flips that into seconds per point. Example: 1e6
// points at 2.5 ms per iteration gives 2.5e-9, printed as 2.5n.
void per_point(benchmark::State& state) {
  state.counters["per_point"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

template <class F>
void run(benchmark::State& state, F f) {
  // The series is built once per size, outside the timed loop, so only the kernel f is measured.
  const Series s(prices(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(f(s));
  per_point(state);
}

void BM_RollingMean20(benchmark::State& st) { run(st, [](const Series& s) { return s.rolling(20).mean(); }); }
void BM_RollingStd20(benchmark::State& st) { run(st, [](const Series& s) { return s.rolling(20).std(); }); }
void BM_RollingMax250(benchmark::State& st) { run(st, [](const Series& s) { return s.rolling(250).max(); }); }
void BM_RollingRank250(benchmark::State& st) { run(st, [](const Series& s) { return s.rolling(250).rank_pct(); }); }
void BM_RollingQuantile20(benchmark::State& st) {
  run(st, [](const Series& s) { return s.rolling(20).quantile(0.8); });
}
void BM_EwmSpan20(benchmark::State& st) {
  run(st, [](const Series& s) { return s.ewm_mean({.span = 20, .adjust = false}); });
}
void BM_PctChange(benchmark::State& st) { run(st, [](const Series& s) { return s.pct_change(); }); }
void BM_Rank(benchmark::State& st) { run(st, [](const Series& s) { return s.rank(true); }); }

void BM_WeeklyOhlcv(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<velora::Timestamp> days;
  days.reserve(n);
  velora::Timestamp t = velora::time::make_date(1990, 1, 1);
  // Walks calendar days from 1990-01-01 and keeps only those with a weekday index below 5. The
  // index therefore has weekend gaps, like a real trading calendar.
  while (days.size() < n) {
    if (velora::time::weekday(t) < 5) days.push_back(t);
    t += std::chrono::days(1);
  }
  const auto close = prices(n);
  // The other columns are fixed multiples of close, so every bar keeps low < open < close < high.
  // Volume is a constant 1000.
  std::vector<double> open(n), high(n), low(n), volume(n, 1000.0);
  for (std::size_t i = 0; i < n; ++i) {
    open[i] = close[i] * 0.999;
    high[i] = close[i] * 1.01;
    low[i] = close[i] * 0.99;
  }
  const velora::Frame bars(velora::Index(std::move(days)),
                           {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
  // "W-FRI" groups the days into weeks ending on Friday.
  for (auto _ : state) benchmark::DoNotOptimize(velora::resample_ohlcv(bars, "W-FRI"));
  per_point(state);
}

// The multiplier of 10 over this range gives four sizes: 1e3, 1e4, 1e5 and 1e6 points. Times are
// reported in microseconds.
#define SIZES RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_RollingMean20)->SIZES;
BENCHMARK(BM_RollingStd20)->SIZES;
BENCHMARK(BM_RollingMax250)->SIZES;
BENCHMARK(BM_RollingRank250)->SIZES;
BENCHMARK(BM_RollingQuantile20)->SIZES;
BENCHMARK(BM_EwmSpan20)->SIZES;
BENCHMARK(BM_PctChange)->SIZES;
BENCHMARK(BM_Rank)->SIZES;
BENCHMARK(BM_WeeklyOhlcv)->SIZES;

}  // namespace
