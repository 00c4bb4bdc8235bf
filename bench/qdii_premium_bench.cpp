// The cross-border premium strategy on synthetic bars: the backtest and one evaluation over
// 5, 10 and 20 years of daily bars (a domestic fund and its underlying, both random walks
// on the weekday calendar), and the radar over 5 and 25 funds of ten years each. The macro
// series is a RISK_ON regime on every underlying date.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "synthetic_bars.hpp"
#include "velora/qdii_premium.hpp"

namespace {

namespace qp = velora::qdii_premium;

constexpr std::size_t kYear = 252;

struct Pair {
  std::shared_ptr<const velora::Frame> cn, us, macro;
};

Pair pair_of(std::size_t n, std::uint64_t seed) {
  auto us = std::make_shared<const velora::Frame>(bench_bars::daily_walk(n, {.seed = seed + 1000, .drift = 0.0004}));
  velora::Frame macro(us->index());
  macro.set_text("regime", std::vector<std::string>(us->rows(), "RISK_ON"));
  return {std::make_shared<const velora::Frame>(bench_bars::daily_walk(n, {.seed = seed})), std::move(us),
          std::make_shared<const velora::Frame>(std::move(macro))};
}

void BM_Backtest(benchmark::State& state) {
  const Pair p = pair_of(static_cast<std::size_t>(state.range(0)) * kYear, 11);
  const qp::QdiiStrategyOptions o{.macro_series = p.macro};
  for (auto _ : state) benchmark::DoNotOptimize(qp::run_qdii_premium_strategy(*p.cn, *p.us, o));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.cn->rows()));
}
BENCHMARK(BM_Backtest)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_Evaluation(benchmark::State& state) {
  const Pair p = pair_of(static_cast<std::size_t>(state.range(0)) * kYear, 11);
  const qp::OverseasEvaluationOptions o{.macro_series = p.macro};
  for (auto _ : state) benchmark::DoNotOptimize(qp::evaluate_overseas_opportunity_item(*p.cn, *p.us, o));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.cn->rows()));
}
BENCHMARK(BM_Evaluation)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_Radar(benchmark::State& state) {
  const auto funds = static_cast<std::size_t>(state.range(0));
  std::vector<Pair> pairs;
  std::vector<std::pair<std::string, velora::SharedTable>> cn_dfs;
  std::map<std::string, velora::SharedTable> us_dfs;
  pairs.reserve(funds);
  for (std::size_t k = 0; k < funds; ++k) pairs.push_back(pair_of(10 * kYear, 100 + k));
  for (std::size_t k = 0; k < funds; ++k) {
    const auto& row = qp::OVERSEAS_UNDERLYING_MAP[k % qp::OVERSEAS_UNDERLYING_MAP.size()];
    cn_dfs.emplace_back(std::string(row.code), pairs[k].cn);
    us_dfs.emplace(std::string(row.underlying), pairs[k].us);  // the first fund's walk per ticker
  }
  const qp::OverseasRadarOptions o{.macro_series = pairs[0].macro};
  for (auto _ : state) benchmark::DoNotOptimize(qp::analyze_overseas_radar(cn_dfs, us_dfs, o));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(funds));
}
BENCHMARK(BM_Radar)->Arg(5)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace
