// The event study over ten years of daily bars (2520 sessions): a US replay through the real
// US radar against a benchmark, the same replay with a radar that answers at once (the
// replay's own work: slices, benchmark cuts, reading results, events), and forward outcomes
// of 10,000 events over 20 symbols. The A-share replay of 510300 against the CSI 300 over
// 2019-2025, against the yardstick (radar_yardstick.hpp).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_eventstudy.hpp"

#include "radar_yardstick.hpp"
#include "synthetic_bars.hpp"

namespace {

namespace re = velora::radar_eventstudy;

const velora::Frame& symbol_bars() {
  static const velora::Frame f = bench_bars::daily_walk(2520, {.seed = 7, .drift = 0.0004, .volatility = 0.015});
  return f;
}
const std::shared_ptr<const velora::Frame>& benchmark_bars() {
  static const auto f = std::make_shared<const velora::Frame>(
      bench_bars::daily_walk(2520, {.seed = 11, .drift = 0.0003, .volatility = 0.011}));
  return f;
}

const re::RadarEventstudyConfig& window() {
  static const re::RadarEventstudyConfig c{.start_date = "2015-01-01", .end_date = "2030-12-31"};
  return c;
}

void BM_UsReplayTenYears(benchmark::State& state) {
  std::size_t events = 0;
  for (auto _ : state) {
    auto r = re::replay_single_symbol_events(symbol_bars(), "QQQ",
                                             {.market = "us", .benchmark_df = benchmark_bars(), .config = window()});
    events = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["events"] = static_cast<double>(events);
  state.SetItemsProcessed(state.iterations() * 2220);
}
BENCHMARK(BM_UsReplayTenYears)->Unit(benchmark::kMillisecond)->Iterations(1);

// The replay around the evaluations: a radar that answers a full result at once, moving in
// and out of the opportunity states so that events are built. Argument 1 with the benchmark
// (its uncapped cut is copied for every bar), 0 without.
void BM_UsReplayOwnWork(benchmark::State& state) {
  std::size_t calls = 0;
  const re::RadarFunction radar = [&calls](const velora::Frame& slice, std::string_view, std::string_view,
                                           const velora::Frame* bench) {
    ++calls;
    benchmark::DoNotOptimize(bench);
    const bool in = (slice.rows() / 7) % 2 == 0 || (calls / 5) % 3 == 0;
    return velora::Value{{"radar_state", in ? "PULLBACK_BUY" : "LAGGING"}, {"signal_tier", in ? "L2" : "NONE"},
                         {"tech_score", 6.5}, {"market_regime", "RISK_ON"}, {"trigger_price", 10.0},
                         {"invalidation_price", 9.0}, {"category", "OPPORTUNITY"}, {"action_suggestion", "持有"},
                         {"quadrant", "LEADING"}, {"volume_ratio", 1.2}};
  };
  for (auto _ : state) {
    auto r = re::replay_single_symbol_events(
        symbol_bars(), "QQQ",
        {.market = "us", .benchmark_df = state.range(0) ? benchmark_bars() : nullptr, .config = window(), .radar = radar});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 2220);
}
BENCHMARK(BM_UsReplayOwnWork)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(0);

void BM_ForwardOutcomes(benchmark::State& state) {
  std::vector<std::shared_ptr<const velora::Frame>> tables;
  re::SymbolTables pool;
  for (int s = 0; s < 20; ++s)
    tables.push_back(
        std::make_shared<const velora::Frame>(bench_bars::daily_walk(2520, {.seed = 100u + static_cast<unsigned>(s)})));
  std::vector<re::RadarEvent> events;
  for (int s = 0; s < 20; ++s) {
    const std::string symbol = "S" + std::to_string(s);
    pool.emplace_back(symbol, tables[static_cast<std::size_t>(s)]);
    for (int k = 0; k < 500; ++k) {
      re::RadarEvent e;
      e.symbol = symbol;
      e.signal_date = velora::time::format_date(tables[0]->index().timestamp(static_cast<std::size_t>(k) * 5));
      e.event_id = symbol + ":" + e.signal_date;
      e.invalidation_price = 2.5;
      events.push_back(std::move(e));
    }
  }
  for (auto _ : state) {
    auto r = re::compute_forward_outcomes(events, pool, benchmark_bars().get());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_ForwardOutcomes)->Unit(benchmark::kMillisecond);

BENCHMARK(radar_yardstick::BM_Yardstick_EMA20_1M)->Unit(benchmark::kMillisecond);

void BM_CnReplay510300(benchmark::State& state) {
  const velora::Frame& bars = *radar_yardstick::cn_etf("510300");
  const auto csi300 = radar_yardstick::cn_bars().csi300;
  std::size_t events = 0;
  for (auto _ : state) {
    auto r = re::replay_single_symbol_events(
        bars, "510300",
        {.benchmark_df = csi300, .config = re::RadarEventstudyConfig{.start_date = "2019-01-01", .end_date = "2025-12-31"}});
    events = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_CnReplay510300)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
