// The daily rotation metrics of a pool of 20 ETFs over 10 years of daily bars (2,520 bars
// each) against a benchmark, with and without a cash table; and the routed signal of day T
// of an equity ETF (the trend sleeve) on 5 and 20 years with a benchmark of the same length.
// Synthetic random-walk bars.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <memory>

#include "us_synthetic_pool.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"

namespace {

namespace up = velora::us_playbook;


using Pool = bench_bars::UsSectorPool;

void BM_DailyRotation(benchmark::State& state) {
  static const Pool p;
  const bool with_cash = state.range(0) != 0;
  for (auto _ : state) {
    auto m = up::compute_us_rotation_metrics(p.pool, p.bench, with_cash ? &p.cash : nullptr);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Pool::kEtfs * Pool::kBars));
}
BENCHMARK(BM_DailyRotation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RoutedSignal(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const velora::Frame df = bench_bars::daily_walk(n, {});
  velora::NamedArgs options;
  options.set_table("market_df", std::make_shared<const velora::Frame>(bench_bars::daily_walk(n, {.seed = 7})));
  options.set("entry_price", df.values("close")[n / 2]).set("trailing_stop", 1.0);
  for (auto _ : state) {
    auto ev = up::generate_routed_us_playbook_signal(df, "QQQ", nullptr, nullptr, options);
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_RoutedSignal)->Arg(1260)->Arg(5040)->Unit(benchmark::kMillisecond);

}  // namespace
