// The dual-momentum portfolio backtest of a pool of 20 ETFs over 10 years of daily bars
// (2,520 bars each) against a benchmark with a cash ETF, monthly and every ten days; beside it
// one daily rotation call at the last bar, the cost a recomputation per signal day would pay
// ~120 times. Synthetic random-walk bars.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "synthetic_bars.hpp"
#include "velora/us_playbook.hpp"

namespace {

namespace up = velora::us_playbook;

constexpr std::size_t kBars = 2520;
constexpr std::size_t kEtfs = 20;

struct Pool {
  velora::Frame bench = bench_bars::daily_walk(kBars, {.seed = 1});
  velora::Frame cash = bench_bars::daily_walk(kBars, {.seed = 2, .drift = 0.0001, .volatility = 0.001});
  std::vector<velora::Frame> tables;
  up::RotationPool pool;
  Pool() {
    tables.reserve(kEtfs);
    for (std::uint64_t k = 0; k < kEtfs; ++k) tables.push_back(bench_bars::daily_walk(kBars, {.seed = 100 + k}));
    for (std::size_t k = 0; k < tables.size(); ++k) pool.emplace_back("ETF" + std::to_string(k), &tables[k]);
  }
};

const Pool& pool() {
  static const Pool p;
  return p;
}

void BM_Portfolio(benchmark::State& state) {
  const Pool& p = pool();
  const up::USPortfolioBacktestOptions o{.cash_df = &p.cash, .rebalance_freq = state.range(0) ? "M" : "10"};
  std::int64_t rebalances = 0;
  for (auto _ : state) {
    auto r = up::run_us_dual_momentum_portfolio_backtest(p.pool, &p.bench, o);
    rebalances = r.total_rebalances;
    benchmark::DoNotOptimize(r);
  }
  state.counters["rebalances"] = static_cast<double>(rebalances);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEtfs * kBars));
}
BENCHMARK(BM_Portfolio)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_OneRotationCall(benchmark::State& state) {
  const Pool& p = pool();
  for (auto _ : state) {
    auto m = up::compute_us_rotation_metrics(p.pool, &p.bench, &p.cash, 0.04, 120);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_OneRotationCall)->Unit(benchmark::kMillisecond);

}  // namespace
