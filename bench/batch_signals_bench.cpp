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

namespace {

// A trending, mean-reverting random walk with realistic candles and volume on weekdays.
velora::Frame ten_years_of_bars(std::size_t n = 2520) {
  std::mt19937_64 rng(20240601);
  std::normal_distribution<double> step(0.0003, 0.013);
  std::normal_distribution<double> wick(0.0, 0.004);
  std::lognormal_distribution<double> vol(18.0, 0.35);
  std::vector<velora::Timestamp> dates;
  std::vector<double> o(n), h(n), l(n), c(n), v(n);
  velora::Timestamp day = velora::time::parse_date("2015-01-05");
  double price = 3.0;
  for (std::size_t i = 0; i < n; ++i) {
    while (velora::time::weekday(day) >= 5) day += std::chrono::days(1);
    dates.push_back(day);
    day += std::chrono::days(1);
    const double open = price * (1.0 + wick(rng));
    price *= std::exp(step(rng));
    o[i] = open;
    c[i] = price;
    h[i] = std::max(open, price) * (1.0 + std::abs(wick(rng)));
    l[i] = std::min(open, price) * (1.0 - std::abs(wick(rng)));
    v[i] = vol(rng);
  }
  return velora::Frame(velora::Index::times(std::move(dates)),
                       {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

void BM_PrecomputeEngine1Signals(benchmark::State& state) {
  const velora::Frame df = ten_years_of_bars();
  for (auto _ : state) {
    velora::Frame r = velora::batch_signals::precompute_engine1_signals(df);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(df.rows()));
}
BENCHMARK(BM_PrecomputeEngine1Signals)->Unit(benchmark::kMillisecond);

void BM_Engine1DecisionFromStates(benchmark::State& state) {
  const velora::Frame df = ten_years_of_bars();
  const velora::Frame states = velora::_basis::detect_right_side_state_series(df);
  for (auto _ : state) {
    velora::Frame r = velora::batch_signals::_precompute_engine1_from_states(df, states);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(df.rows()));
}
BENCHMARK(BM_Engine1DecisionFromStates)->Unit(benchmark::kMicrosecond);

}  // namespace
