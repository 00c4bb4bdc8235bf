// Grid plans, grid counsel and the portfolio grid advisor.
#include <memory>
#include <string>
#include <vector>

#include "date_cases.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/grid.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"

namespace velora::date_cases {
namespace {

namespace pgc = portfolio_grid_counsel;

// 512880 over most of 2025: the backtest opens grids and trades, the plan and the screen read
// a range with its levels.
Frame securities() { return sample_bars("sh.512880", 200, "2025-11-14"); }
Frame csi300() { return sample_bars("sh.510300", 200, "2025-11-14"); }

// The advisor over two ETFs on the last day of the bars, its jobs run one after another.
std::string advice(const Frame& etf, const Frame& benchmark) {
  static const Value pool = Value::parse(R"({"total_cash": 1000000, "currency": "CNY", "max_active_symbols": 2,
                                             "grid_timeframe": "daily"})");
  static const Value etfs =
      Value::parse(R"([{"symbol": "512880", "name": "证券ETF"}, {"symbol": "510300", "name": "沪深300ETF"}])");
  const std::string asof = csi300().index().label_text(csi300().rows() - 1);
  pgc::AdviceRequest rq;
  rq.market = "CN";
  rq.asof_date = asof;
  rq.start_date = asof;
  rq.pool = &pool;
  rq.etfs = &etfs;
  rq.ohlcv_by_symbol = {{"512880", std::make_shared<const Frame>(etf)},
                        {"510300", std::make_shared<const Frame>(benchmark)}};
  rq.executor = [](const pgc::JobFn& fn, const std::vector<pgc::EvaluationJob>& jobs) {
    std::vector<pgc::EvaluationResult> out;
    for (const auto& job : jobs) out.push_back(fn(job));
    return out;
  };
  const Value report = pgc::build_etf_grid_advice(rq);
  // An ETF skipped for its bars is the run's refusal of them.
  if (!report.at("skipped").empty()) throw ValueError(report.at("skipped").dump());
  return report.dump();
}

}  // namespace

std::vector<DateCase> grid_cases() {
  return {
      {"grid", "build_grid_plan", "df", securities,
       [](const Frame& t) { return grid::build_grid_plan(t, "512880").dump(); }},
      {"grid", "simulate_grid_strategy", "df", securities,
       [](const Frame& t) {
         return grid::simulate_grid_strategy(t, "512880", {.lookback = 20, .min_bars = 30}).dump();
       }},
      {"grid_counsel", "compute_trend_regime_adx", "df", securities,
       [](const Frame& t) { return grid_counsel::compute_trend_regime_adx(t).dump(); }},
      {"grid_counsel", "eval_grid_switch_mode", "df", securities,
       [](const Frame& t) { return grid_counsel::eval_grid_switch_mode("BOTTOM_BUILDING", t).dump(); }},
      {"grid_counsel", "evaluate_strict_grid_candidate", "df", securities,
       [](const Frame& t) { return grid_counsel::evaluate_strict_grid_candidate(t, "512880", 100000.0, 8).dump(); }},
      {"grid_counsel", "evaluate_strict_grid_candidate", "df, weekly grid", securities,
       [](const Frame& t) {
         return grid_counsel::evaluate_strict_grid_candidate(t, "512880", 100000.0, 8, {.is_weekly_grid = true})
             .dump();
       }},
      {"portfolio_grid_counsel", "build_etf_grid_advice", "a member", securities,
       [](const Frame& t) { return advice(t, csi300()); }},
      {"portfolio_grid_counsel", "build_etf_grid_advice", "another member", csi300,
       [](const Frame& t) { return advice(securities(), t); }},
  };
}

}  // namespace velora::date_cases
