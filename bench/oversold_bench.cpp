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

namespace {


velora::Frame ten_years_of_bars(std::size_t n = 2520) {
  std::mt19937_64 rng(20240607);
  std::normal_distribution<double> step(-0.0002, 0.014);
  std::normal_distribution<double> wick(0.0, 0.004);
  std::lognormal_distribution<double> vol(18.0, 0.35);
  std::vector<velora::Timestamp> dates;
  std::vector<double> o(n), h(n), l(n), c(n), v(n), a(n);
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
    a[i] = v[i] * price;
  }
  return velora::Frame(velora::Index(std::move(dates)),
                       {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}, {"amount", a}});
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
