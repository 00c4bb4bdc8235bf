// The US trend-momentum signal of day T on 5 and 20 years of daily bars (1,260 and 5,040),
// with a benchmark table of the same length, and its parts: the indicator set, the two
// gates and the heat check (which scores the symbol and the benchmark over the history).
#include <benchmark/benchmark.h>

#include "synthetic_bars.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"

namespace {

namespace up = velora::us_playbook;

struct Tables {
  velora::Frame symbol, market;
  explicit Tables(std::size_t n)
      : symbol(bench_bars::daily_walk(n, {})), market(bench_bars::daily_walk(n, {.seed = 7, .drift = 0.0004})) {}
};

void BM_TrendMomentumSignal(benchmark::State& state) {
  const Tables t(static_cast<std::size_t>(state.range(0)));
  const velora::NamedArgs options = velora::NamedArgs().set("entry_price", 3.0);
  for (auto _ : state) {
    auto s = up::get_us_trend_momentum_signal(t.symbol, "SPY", &t.market, 4.0, std::nullopt, 2.5, options);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TrendMomentumSignal)->Arg(1260)->Arg(5040)->Unit(benchmark::kMillisecond);

void BM_Indicators(benchmark::State& state) {
  const Tables t(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ind = up::calculate_us_indicators(t.symbol);
    benchmark::DoNotOptimize(ind);
  }
}
BENCHMARK(BM_Indicators)->Arg(1260)->Arg(5040)->Unit(benchmark::kMillisecond);

void BM_Gates(benchmark::State& state) {
  const Tables t(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = up::check_us_market_regime(t.market);
    auto w = up::check_us_weekly_tide(t.symbol);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_Gates)->Arg(1260)->Arg(5040)->Unit(benchmark::kMillisecond);

void BM_HeatCheck(benchmark::State& state) {
  const Tables t(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto h = up::_check_us_heat_rejection(t.symbol, "trend", "SPY", &t.market);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HeatCheck)->Arg(1260)->Arg(5040)->Unit(benchmark::kMillisecond);

}  // namespace
