// Grid plan and grid backtest over ten years of daily bars (2520 rows).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/grid.hpp"

namespace {

// A range-bound price path with trending spells, so that the run builds, trades, pauses
// and resets grids rather than idling.
velora::Frame daily_bars(std::size_t n) {
  // The fixed seed makes every run see the same path.
  std::mt19937_64 rng(20240101);
  std::normal_distribution<double> shock(0.0, 0.012);
  std::vector<velora::Timestamp> dates;
  std::vector<double> open, high, low, close, volume;
  double level = 4.0, c = 4.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Every 400 bars the target level flips between rises and falls. At i = 0 it is ×1.2, at i =
    // 400 ×0.85, at i = 800 ×1.2 again. From 4.0 that gives 4.8, 4.08, then 4.896.
    if (i % 400 == 0) level *= (i / 400) % 2 ? 0.85 : 1.2;
    const double o = c;
    // Besides the random shock, the log-return gets a pull of 0.02·log(level/c) toward the level.
    // Example: with c = 4.0 and level = 4.8 the pull is 0.02·log(1.2) ≈ +0.0036.
    c = c * std::exp(shock(rng) + 0.02 * std::log(level / c));
    // The dates are consecutive calendar days, weekends included.
    dates.push_back(velora::time::add_days(velora::time::make_date(2015, 1, 5), static_cast<long>(i)));
    open.push_back(o);
    close.push_back(c);
    // The wicks come from their own shock draws, so high ≥ max(open, close) and low ≤ min(open,
    // close).
    high.push_back(std::max(o, c) * (1 + std::fabs(shock(rng)) / 2));
    low.push_back(std::min(o, c) * (1 - std::fabs(shock(rng)) / 2));
    // Volume is at least 1e8 and rises with the size of a fresh shock.
    volume.push_back(1e8 * (1 + std::fabs(shock(rng)) * 20));
  }
  return velora::Frame(velora::Index(std::move(dates)),
                       {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
}

const velora::Frame& ten_years() {
  static const velora::Frame bars = daily_bars(2520);
  return bars;
}

void BM_GridBacktestTenYears(benchmark::State& state) {
  const velora::Frame& bars = ten_years();
  velora::grid::GridBacktestOptions o;
  o.grid_count = 6;
  o.min_step_pct = 0.01;
  o.max_step_pct = 0.04;
  std::size_t trades = 0;
  for (auto _ : state) {
    const velora::Value r = velora::grid::simulate_grid_strategy(bars, "BENCH", o);
    // Only the last iteration's trade count survives, and it is reported as a counter.
    trades = r.at("trades").size();
    benchmark::DoNotOptimize(trades);
  }
  state.counters["bars"] = static_cast<double>(bars.rows());
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_GridBacktestTenYears)->Unit(benchmark::kMillisecond);

void BM_GridPlanTenYears(benchmark::State& state) {
  const velora::Frame& bars = ten_years();
  for (auto _ : state) {
    velora::Value plan = velora::grid::build_grid_plan(bars, "BENCH");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_GridPlanTenYears)->Unit(benchmark::kMicrosecond);

}  // namespace
