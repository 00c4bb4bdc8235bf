// The daily single-symbol US sleeve backtests over 2,500 and 10,000 daily bars of a seeded
// random walk (bench/synthetic_bars.hpp, 0.9 % daily volatility) with default parameters. Each is linear in bars: the
// indicator arrays are made once and the bar loop allocates only for the trades it records,
// so items per second should hold from the short table to the long one.
#include <benchmark/benchmark.h>

#include "synthetic_bars.hpp"
#include "velora/core/frame.hpp"
#include "velora/us_playbook.hpp"

namespace {

template <class Run>
void sleeve_bench(benchmark::State& state, Run run) {
  const velora::Frame bars = bench_bars::daily_walk(static_cast<std::size_t>(state.range(0)), {.volatility = 0.009});
  for (auto _ : state) {
    auto r = run(bars);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReversionPairSleeve(benchmark::State& state) {
  sleeve_bench(state, [](const velora::Frame& df) { return velora::us_playbook::run_us_reversion_pair_strategy(df); });
}
void BM_CycleChannelSleeve(benchmark::State& state) {
  sleeve_bench(state, [](const velora::Frame& df) { return velora::us_playbook::run_us_cycle_channel_strategy(df); });
}
void BM_LowVolGuardSleeve(benchmark::State& state) {
  sleeve_bench(state, [](const velora::Frame& df) { return velora::us_playbook::run_us_low_vol_guard_strategy(df); });
}
BENCHMARK(BM_ReversionPairSleeve)->Arg(2500)->Arg(10000);
BENCHMARK(BM_CycleChannelSleeve)->Arg(2500)->Arg(10000);
BENCHMARK(BM_LowVolGuardSleeve)->Arg(2500)->Arg(10000);

}  // namespace
