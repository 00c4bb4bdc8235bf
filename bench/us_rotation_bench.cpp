// The daily rotation metrics of a pool of 20 ETFs over 10 years of daily bars (2,520 bars
// each) against a benchmark, with and without a cash table. Synthetic random-walk bars.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "synthetic_bars.hpp"
#include "velora/us_playbook.hpp"

namespace {

namespace up = velora::us_playbook;

constexpr std::size_t kBars = 2520;

struct Pool {
  velora::Frame bench = bench_bars::daily_walk(kBars, {.seed = 1});
  velora::Frame cash = bench_bars::daily_walk(kBars, {.seed = 2, .drift = 0.0001, .volatility = 0.001});
  std::vector<velora::Frame> tables;
  up::RotationPool pool;
  Pool() {
    tables.reserve(20);
    for (std::uint64_t k = 0; k < 20; ++k) tables.push_back(bench_bars::daily_walk(kBars, {.seed = 100 + k}));
    for (std::size_t k = 0; k < tables.size(); ++k) pool.emplace_back("ETF" + std::to_string(k), &tables[k]);
  }
};

void BM_DailyRotation(benchmark::State& state) {
  static const Pool p;
  const bool with_cash = state.range(0) != 0;
  for (auto _ : state) {
    auto m = up::compute_us_rotation_metrics(p.pool, &p.bench, with_cash ? &p.cash : nullptr);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(20 * kBars));
}
BENCHMARK(BM_DailyRotation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
