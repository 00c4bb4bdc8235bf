// One oversold check on ten years of daily bars (2520 sessions). The second case forces the
// whole chain (threshold 0, no anti-chase limit) so that the score and the daily ladder run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing.hpp"

#include "synthetic_bars.hpp"

namespace {

// A gently falling walk, with amounts, so that the oversold stages have work to do.
velora::Frame ten_years_of_bars() {
  return bench_bars::daily_walk(2520, {.seed = 20240607, .drift = -0.0002, .volatility = 0.014, .with_amount = true});
}

void run(benchmark::State& state, const velora::oversold_basing::OversoldOptions& options) {
  static const velora::Frame bars = ten_years_of_bars();
  std::string status;
  for (auto _ : state) {
    velora::Value r = velora::oversold_basing::check_oversold_stabilized(bars, options);
    benchmark::DoNotOptimize(r);
    status = r["status"].get<std::string>();
  }
  state.SetLabel(status);
}

void BM_OversoldDefaults(benchmark::State& state) { run(state, {.asset_type = "etf"}); }
void BM_OversoldWholeChain(benchmark::State& state) {
  run(state, {.asset_type = "etf", .drawdown_threshold = 0.0, .max_rebound_from_low = 100.0});
}

}  // namespace

BENCHMARK(BM_OversoldDefaults)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OversoldWholeChain)->Unit(benchmark::kMicrosecond);
