// Batch engine-1 signals over ten years of daily bars (2520 sessions): the whole
// precomputation, and the decision pass alone on states computed beforehand.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "velora/_basis.hpp"
#include "velora/batch_signals.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/batch_signals/internal.hpp"

#include "synthetic_bars.hpp"

namespace {

// Each call builds a fresh frame of 2520 synthetic daily bars with the walk's default options, so
// both benchmarks below start from identical input.
velora::Frame ten_years_of_bars() { return bench_bars::daily_walk(2520, {}); }

void BM_PrecomputeEngine1Signals(benchmark::State& state) {
  // The bars are built before the timed loop, so data generation stays out of the measurement.
  const velora::Frame df = ten_years_of_bars();
  for (auto _ : state) {
    velora::Frame r = velora::batch_signals::precompute_engine1_signals(df);
    benchmark::DoNotOptimize(r);
  }
  // Items are bars, so the reported rate is bars per second over all iterations.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(df.rows()));
}
BENCHMARK(BM_PrecomputeEngine1Signals)->Unit(benchmark::kMillisecond);

void BM_Engine1DecisionFromStates(benchmark::State& state) {
  const velora::Frame df = ten_years_of_bars();
  // The states are detected once, outside the loop, so the timed body measures only the decision
  // pass that reads them.
  const velora::Frame states = velora::_basis::detect_right_side_state_series(df);
  for (auto _ : state) {
    velora::Frame r = velora::batch_signals::_precompute_engine1_from_states(df, states);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(df.rows()));
}
BENCHMARK(BM_Engine1DecisionFromStates)->Unit(benchmark::kMicrosecond);

}  // namespace
