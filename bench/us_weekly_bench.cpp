// The weekly super-trend backtest over 1,000 and 4,000 weekly bars, and the weekly rotation
// metrics of 20 symbols x 500 weeks. Synthetic random-walk bars with a RISK_ON macro series.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/us_weekly_playbook.hpp"

namespace {

namespace uw = velora::us_weekly_playbook;

// Builds n weekly bars as a seeded geometric random walk: each close is the previous close times
// exp of a normal step (mean 0.002, sd 0.03), each open is the previous close, and high and low
// pad the candle body by 1 % either way. High is therefore never below the open or close, and low
// never above them.
velora::Frame walk(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.002, 0.03);
  std::vector<velora::Timestamp> dates;
  std::vector<double> o, h, l, c, v;
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Dates step seven days from one fixed start, so every bar falls on the same weekday and any
    // two walks of equal length share one calendar.
    dates.push_back(velora::time::add_days(velora::time::make_date(1990, 1, 5), static_cast<long>(7 * i)));
    const double open = price;
    price *= std::exp(step(rng));
    o.push_back(open);
    c.push_back(price);
    h.push_back(std::max(open, price) * 1.01);
    l.push_back(std::min(open, price) * 0.99);
    v.push_back(1e6);
  }
  return velora::Frame(velora::Index(dates), {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

void BM_SuperTrend(benchmark::State& state) {
  const velora::Frame bars = walk(static_cast<std::size_t>(state.range(0)), 7);
  // The macro table reuses the bars' index and labels every row RISK_ON, so the regime gate never
  // holds the strategy back.
  auto macro = std::make_shared<velora::Frame>(bars.index());
  macro->set_text("regime", std::vector<std::string>(bars.rows(), "RISK_ON"));
  for (auto _ : state) {
    auto r = uw::run_us_weekly_super_trend_strategy(bars, {.macro_series = macro});
    benchmark::DoNotOptimize(r);
  }
  // Items are bars: 1,000 or 4,000 per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SuperTrend)->Arg(1000)->Arg(4000);

void BM_Rotation(benchmark::State& state) {
  const velora::Frame bench = walk(500, 1);
  uw::RotationPool pool;
  for (unsigned k = 0; k < 20; ++k)
    pool.emplace_back(std::to_string(k), std::make_shared<const velora::Frame>(walk(500, 100 + k)));
  for (auto _ : state) {
    auto m = uw::compute_us_weekly_rotation_metrics(pool, bench);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Rotation);

}  // namespace
