// The dual-momentum portfolio backtest of a pool of 20 ETFs over 10 years of daily bars
// (2,520 bars each) against a benchmark with a cash ETF, monthly and every ten days; beside it
// one daily rotation call at the last bar, the cost a recomputation per signal day would pay
// ~120 times. Synthetic random-walk bars.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "us_synthetic_pool.hpp"
#include "velora/us_playbook.hpp"

namespace {

namespace up = velora::us_playbook;


using Pool = bench_bars::UsSectorPool;

const Pool& pool() {
  static const Pool p;
  return p;
}

void BM_Portfolio(benchmark::State& state) {
  const Pool& p = pool();
  const up::USPortfolioBacktestOptions o{.cash_df = p.shared_cash, .rebalance_freq = state.range(0) ? "M" : "10"};
  std::int64_t rebalances = 0;
  for (auto _ : state) {
    auto r = up::run_us_dual_momentum_portfolio_backtest(p.pool, p.bench, o);
    rebalances = r.total_rebalances;
    benchmark::DoNotOptimize(r);
  }
  state.counters["rebalances"] = static_cast<double>(rebalances);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Pool::kEtfs * Pool::kBars));
}
BENCHMARK(BM_Portfolio)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_OneRotationCall(benchmark::State& state) {
  const Pool& p = pool();
  for (auto _ : state) {
    auto m = up::compute_us_rotation_metrics(p.pool, p.bench, &p.cash, 0.04, 120);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_OneRotationCall)->Unit(benchmark::kMillisecond);

}  // namespace
