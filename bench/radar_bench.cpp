// The opportunity radar on the sample's A-share ETFs: one item evaluation on five years of
// daily bars (with its core-module and engine calls measured alone beside it, to show what
// the evaluation's own work costs), and the pool scan over N symbols x five years (the
// sample's 15 tables under more codes), with 1, 2 and 8 workers. Scans should grow linearly
// in symbols. The A-share roads against the yardstick (radar_yardstick.hpp): one evaluation
// of 510300 against the CSI 300 on its last 1,212 bars, and the scan of the A-share ETFs
// (1,212 bars each) with one worker and with every core.
#include <benchmark/benchmark.h>

#include <thread>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velora/_basis.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"
#include "velora/setup_radar/internal.hpp"
#include "velora/signal_engines_core.hpp"

#include "radar_yardstick.hpp"

namespace {

namespace sr = velora::setup_radar;
using velora::Frame;

const char* const kSample[] = {"sh.510050", "sh.510300", "sh.510500", "sh.512010", "sh.512100",
                               "sh.512480", "sh.512800", "sh.512880", "sh.513100", "sh.515030",
                               "sh.515220", "sh.518880", "sh.588000", "sz.159915", "sz.159949"};

std::shared_ptr<const Frame> load(const std::string& file) {
  const Frame f = Frame::read_csv(std::filesystem::path(VELORA_SOURCE_DIR) / "data/sample/bars" / (file + ".csv"));
  const auto last = f.index().timestamps().back();
  return std::make_shared<const Frame>(f.loc_range(last - std::chrono::days(5 * 365), last));
}

const std::vector<std::shared_ptr<const Frame>>& tables() {
  static const std::vector<std::shared_ptr<const Frame>> t = [] {
    std::vector<std::shared_ptr<const Frame>> out;
    for (const char* s : kSample) out.push_back(load(s));
    return out;
  }();
  return t;
}

// n symbols: six-digit fund codes 510000 + i over the sample's tables in turn.
sr::RadarPool pool(std::size_t n) {
  sr::RadarPool p;
  for (std::size_t i = 0; i < n; ++i)
    p.push_back({std::to_string(510001 + i), {"ETF" + std::to_string(i), tables()[i % tables().size()]}});
  return p;
}

void BM_Evaluate(benchmark::State& state) {
  const Frame& df = *tables()[7];
  for (auto _ : state)
    benchmark::DoNotOptimize(sr::evaluate_setup_radar_item(df, "512880", {.market_context_df = tables()[1]}));
  state.counters["bars"] = static_cast<double>(df.rows());
}
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMillisecond);

// The calls the evaluation makes, alone: side state, pre-screen, support, four engines.
void BM_EvaluateCallsAlone(benchmark::State& state) {
  namespace se = velora::signal_engines;
  const Frame& df = *tables()[7];
  const std::shared_ptr<const Frame>& market = tables()[1];
  for (auto _ : state) {
    const velora::Value side = velora::_basis::detect_side_state(df, {});
    benchmark::DoNotOptimize(
        velora::_basis::pre_screen_and_scan(df, {.symbol = "512880", .min_score = -10.0, .market_context_df = market}));
    benchmark::DoNotOptimize(velora::_basis::calculate_support_resistance(df));
    velora::NamedArgs e1;
    e1.set("state_res", side).set("current_support", 1.0).set("tech_score", 0.0);
    benchmark::DoNotOptimize(se::get_strategy_signal(se::StrategyEngine::ENGINE1_TREND, df, "512880", e1));
    benchmark::DoNotOptimize(se::get_strategy_signal(se::StrategyEngine::ENGINE2_REVERSAL, df, "512880", {}));
    velora::NamedArgs e2;
    e2.set("symbol", "512880").set("asset_type", "etf");
    benchmark::DoNotOptimize(se::get_extreme_reversal_signal(df, e2));
    velora::NamedArgs e3;
    e3.set("use_multitimeframe", true);
    benchmark::DoNotOptimize(se::get_strategy_signal(se::StrategyEngine::ENGINE3_ADAPTREND, df, "512880", e3));
  }
}
BENCHMARK(BM_EvaluateCallsAlone)->Unit(benchmark::kMillisecond);

void BM_Scan(benchmark::State& state) {
  const sr::RadarPool p = pool(static_cast<std::size_t>(state.range(0)));
  const sr::ScanOptions o{.market_context_df = tables()[1], .include_alerts = true,
                          .workers = static_cast<int>(state.range(1))};
  for (auto _ : state) benchmark::DoNotOptimize(sr::analyze_setup_radar(p, o));
  state.counters["symbols"] = static_cast<double>(state.range(0));
}
// The quadrant step alone (sector rotation engine over the pool, on the calling thread).
void BM_QuadrantStep(benchmark::State& state) {
  const sr::RadarPool p = pool(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sr::detail::quadrant_information(p, tables()[1].get()));
}
BENCHMARK(BM_QuadrantStep)->Arg(500)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Scan)
    ->Args({50, 1})
    ->Args({100, 1})
    ->Args({500, 1})
    ->Args({500, 2})
    ->Args({500, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- the roads against the yardstick -------------------------------------------------------------

namespace ys = radar_yardstick;

BENCHMARK(ys::BM_Yardstick_EMA20_1M)->Unit(benchmark::kMillisecond);

void BM_CnEvaluate510300(benchmark::State& state) {
  const auto df = ys::last_bars(*ys::cn_etf("510300"), 1212);
  const Frame& csi = *ys::cn_bars().csi300;
  const auto market = std::make_shared<const Frame>(csi.head(csi.index().asof_count(df->index().timestamps().back())));
  for (auto _ : state)
    benchmark::DoNotOptimize(sr::evaluate_setup_radar_item(*df, "510300", {.market_context_df = market}));
  state.counters["bars"] = static_cast<double>(df->rows());
}
BENCHMARK(BM_CnEvaluate510300)->Unit(benchmark::kMillisecond);

// The A-share ETFs (the sample's under more codes up to 77 without VELORA_CN_BARS), last
// 1,212 bars each, against the CSI 300; argument: workers (0: every core).
void BM_CnScan(benchmark::State& state) {
  const ys::CnBars& bars = ys::cn_bars();
  sr::RadarPool p;
  const std::size_t n = bars.sample ? 77 : bars.etfs.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [code, table] = bars.etfs[i % bars.etfs.size()];
    const std::string symbol = bars.sample && i >= bars.etfs.size() ? std::to_string(510001 + i) : code;
    p.push_back({symbol, {"ETF " + symbol, ys::last_bars(*table, 1212)}});
  }
  const int workers = state.range(0) > 0 ? static_cast<int>(state.range(0))
                                         : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const sr::ScanOptions o{.market_context_df = ys::last_bars(*bars.csi300, 1212), .include_alerts = true,
                          .workers = workers};
  for (auto _ : state) benchmark::DoNotOptimize(sr::analyze_setup_radar(p, o));
  state.counters["symbols"] = static_cast<double>(n);
  state.counters["workers"] = workers;
}
BENCHMARK(BM_CnScan)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
