// The daily US single-symbol backtests over 2,500 and 10,000 bars: seeded random-walk bars
// (synthetic_bars.hpp) with a RISK_ON macro series whose close is a second walk, so the
// relative-strength filter runs as well. Items are bars: time per item should stay flat from
// the short to the long table.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "synthetic_bars.hpp"
#include "velora/core/frame.hpp"
#include "velora/us_playbook.hpp"

namespace {

namespace up = velora::us_playbook;

struct Inputs {
  velora::Frame bars;
  velora::Frame macro;
};

Inputs inputs(std::size_t n) {
  Inputs in{bench_bars::daily_walk(n, {.seed = 11}), {}};
  const velora::Frame spy = bench_bars::daily_walk(n, {.seed = 12});
  in.macro = velora::Frame(spy.index(), {{"close", velora::to_vector(spy.values("close"))}});
  in.macro.set_text("regime", std::vector<std::string>(n, "RISK_ON"));
  return in;
}

void BM_SuperTrend(benchmark::State& state) {
  const Inputs in = inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = up::run_us_super_trend_strategy(&in.bars, {.symbol = "XLK", .macro_series = &in.macro});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SuperTrend)->Arg(2500)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
