// The daily US single-symbol backtests over 2,500 and 10,000 bars: seeded random-walk bars
// (synthetic_bars.hpp) with a RISK_ON macro series whose close is a second walk, so the
// relative-strength filter runs as well. Items are bars: time per item should stay flat from
// the short to the long table.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "synthetic_bars.hpp"
#include "velora/core/frame.hpp"
#include "velora/us_playbook.hpp"

namespace {

namespace up = velora::us_playbook;

struct Inputs {
  velora::Frame bars;
  std::shared_ptr<const velora::Frame> macro;
};

Inputs inputs(std::size_t n) {
  const velora::Frame spy = bench_bars::daily_walk(n, {.seed = 12});
  velora::Frame macro(spy.index(), {{"close", velora::to_vector(spy.values("close"))}});
  macro.set_text("regime", std::vector<std::string>(n, "RISK_ON"));
  return {bench_bars::daily_walk(n, {.seed = 11}), std::make_shared<const velora::Frame>(std::move(macro))};
}

void BM_SuperTrend(benchmark::State& state) {
  const Inputs in = inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = up::run_us_super_trend_strategy(in.bars, {.symbol = "XLK", .macro_series = in.macro});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SuperTrend)->Arg(2500)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
