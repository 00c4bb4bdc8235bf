// The vezo index: the temperature series of a 56-ETF pool over 800 days, and one symbol's
// vezo score over ten years. Both should grow linearly in codes x rows: every rank is a
// rolling-window kernel pass per column, never a sort per window.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "synthetic_bars.hpp"
#include "velora/core/frame.hpp"
#include "velora/vezo_gauge.hpp"
#include "velora/vezo_micro.hpp"

namespace {

struct Pool {
  velora::Frame open, high, low, close, volume;
  velora::Series index_volume;
  std::vector<velora::vezo_feed::VezoUniverseItem> members;
};

Pool pool(std::size_t codes, std::size_t rows) {
  Pool p;
  for (std::size_t k = 0; k < codes; ++k) {
    const velora::Frame bars = bench_bars::daily_walk(rows, {.seed = 1000 + k});
    if (k == 0) {
      for (auto* t : {&p.open, &p.high, &p.low, &p.close, &p.volume}) *t = velora::Frame(bars.index());
      p.index_volume = bars.col("volume") * 50.0;
    }
    const std::string code = std::to_string(510000 + k);
    p.open.set(code, bars.values("open"));
    p.high.set(code, bars.values("high"));
    p.low.set(code, bars.values("low"));
    p.close.set(code, bars.values("close"));
    p.volume.set(code, bars.values("volume"));
    p.members.emplace_back(code, "ETF" + code, k % 3 ? "行业" : "宽基", k % 4 ? 1.0 : 1.2);
  }
  return p;
}

void BM_VezoSeries(benchmark::State& state) {
  const auto codes = static_cast<std::size_t>(state.range(0));
  const auto rows = static_cast<std::size_t>(state.range(1));
  const Pool p = pool(codes, rows);
  for (auto _ : state) {
    auto s = velora::vezo_gauge::compute_vezo_series(p.close, p.high, p.low, &p.open, p.volume, p.index_volume,
                                                     {.universe_items = &p.members});
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * codes * rows));
}
// The pool of the issue (56 x 800), and halves / doubles of either side for the slope.
BENCHMARK(BM_VezoSeries)->Args({56, 800})->Args({28, 800})->Args({56, 400})->Args({56, 1600})
    ->Unit(benchmark::kMillisecond);

void BM_SingleSymbolVezoScore(benchmark::State& state) {
  const velora::Frame df = bench_bars::daily_walk(static_cast<std::size_t>(state.range(0)), {});
  for (auto _ : state) {
    auto s = velora::vezo_micro::compute_single_symbol_vezo_score(df);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
// Ten years of daily bars, and five and twenty for the slope.
BENCHMARK(BM_SingleSymbolVezoScore)->Arg(2520)->Arg(1260)->Arg(5040)->Unit(benchmark::kMillisecond);

}  // namespace
