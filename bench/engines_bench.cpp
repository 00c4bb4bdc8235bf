// One call of engines 1, 2 and 3 on ten years of daily bars (2520 sessions): the per-bar
// price an engine simulation pays each day. Each call is linear in the bars: a few indicator
// passes plus the core's state detection (engine 1), the oversold detector (engine 2) or the
// adaptive-trend evaluation (engine 3).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "velora/_basis.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines_core.hpp"

#include "synthetic_bars.hpp"

namespace {

velora::Frame ten_years_of_bars() { return bench_bars::daily_walk(2520, {}); }

void run(benchmark::State& state, velora::signal_engines::EngineSelector engine, const velora::NamedArgs& args) {
  const velora::Frame df = ten_years_of_bars();
  for (auto _ : state) {
    auto ev = velora::signal_engines::get_strategy_signal(engine, df, "510300", args);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(df.rows()));
}

void BM_Engine1(benchmark::State& state) { run(state, "engine1", {}); }
BENCHMARK(BM_Engine1)->Unit(benchmark::kMillisecond);

// With the caller's state map and support: the engine's own indicators alone.
void BM_Engine1GivenState(benchmark::State& state) {
  const velora::Frame df = ten_years_of_bars();
  velora::NamedArgs args;
  args.set("state_res", velora::_basis::detect_right_side_state(df)).set("current_support", 0.0);
  run(state, "engine1", args);
}
BENCHMARK(BM_Engine1GivenState)->Unit(benchmark::kMillisecond);

// Engine 2 is called directly, as the radar does.
void BM_Engine2(benchmark::State& state) {
  const velora::Frame df = ten_years_of_bars();
  velora::NamedArgs args;
  args.set("symbol", "510300").set("asset_type", "etf");
  for (auto _ : state) {
    auto ev = velora::signal_engines::get_extreme_reversal_signal(df, args);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(df.rows()));
}
BENCHMARK(BM_Engine2)->Unit(benchmark::kMillisecond);

void BM_Engine3MultiTimeframe(benchmark::State& state) { run(state, "engine3", {}); }
BENCHMARK(BM_Engine3MultiTimeframe)->Unit(benchmark::kMillisecond);

void BM_Engine3Single(benchmark::State& state) {
  velora::NamedArgs args;
  args.set("use_multitimeframe", false);
  run(state, "engine3", args);
}
BENCHMARK(BM_Engine3Single)->Unit(benchmark::kMillisecond);

}  // namespace
