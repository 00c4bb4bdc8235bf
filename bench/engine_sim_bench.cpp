// The local engine simulation over ten years of daily bars (2520 sessions). Engine 1 takes
// the fast path (its batch precomputation, the vezo column and veto included); engine 3 and
// the combined family ask the engines on every bar, so each is measured twice: with the real
// engine queries, and with a decider that answers at once (the loop's own work: the window
// copies, the market cut, the fills and records).
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "velora/core/frame.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/signal_engines/simulation_internal.hpp"

#include "synthetic_bars.hpp"

namespace {

namespace se = velora::signal_engines;

const velora::Frame& ten_years() {
  static const velora::Frame df = bench_bars::daily_walk(2520, {});
  return df;
}
// Shared once, so a run's options do not copy the table.
const std::shared_ptr<const velora::Frame>& market() {
  static const auto df = std::make_shared<const velora::Frame>(bench_bars::daily_walk(2520, {.seed = 7}));
  return df;
}

se::EngineBacktestResult simulate(const se::EngineSelector& engine, const se::EngineDecider& decide) {
  se::EngineSimulationOptions o;
  o.symbol = "510300";
  o.timeframe = "daily";
  o.min_window = 60;
  o.market_df = market();
  return se::detail::run_native_simulation(engine, ten_years(), o, {}, decide);
}

// The query the simulation makes: the dispatcher without the date checks of its public
// entry, which the simulation makes once for the whole table.
se::StrategySignalEvent real_query(const se::EngineSelector& e, const velora::Frame& df,
                                   const std::optional<std::string>& sym, const velora::NamedArgs& opt) {
  return se::detail::strategy_signal(e, df, sym, opt, nullptr);
}
se::StrategySignalEvent instant_query(const se::EngineSelector&, const velora::Frame&,
                                      const std::optional<std::string>&, const velora::NamedArgs&) {
  return se::StrategySignalEvent{};
}

void run(benchmark::State& state, const se::EngineSelector& engine, const se::EngineDecider& decide) {
  for (auto _ : state) {
    se::EngineBacktestResult r = simulate(engine, decide);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ten_years().rows()));
}

void BM_Engine1FastPath(benchmark::State& s) { run(s, se::StrategyEngine::ENGINE1_TREND, real_query); }
BENCHMARK(BM_Engine1FastPath)->Unit(benchmark::kMillisecond);

void BM_Engine3LoopOnly(benchmark::State& s) { run(s, se::StrategyEngine::ENGINE3_ADAPTREND, instant_query); }
BENCHMARK(BM_Engine3LoopOnly)->Unit(benchmark::kMillisecond);
void BM_Engine3WithQueries(benchmark::State& s) { run(s, se::StrategyEngine::ENGINE3_ADAPTREND, real_query); }
BENCHMARK(BM_Engine3WithQueries)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CombinedLoopOnly(benchmark::State& s) { run(s, "combined", instant_query); }
BENCHMARK(BM_CombinedLoopOnly)->Unit(benchmark::kMillisecond);
void BM_CombinedWithQueries(benchmark::State& s) { run(s, "combined", real_query); }
BENCHMARK(BM_CombinedWithQueries)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
