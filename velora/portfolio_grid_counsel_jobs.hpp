#pragma once
// The per-ETF evaluation jobs of the portfolio grid advisor and their results. Include this
// header to write an executor for build_etf_grid_advice: it maps a job function over the jobs
// and returns the results in job order.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/portfolio_grid_counsel.hpp"

namespace velora::portfolio_grid_counsel {

// ---- per-ETF evaluation -----------------------------------------------------------------------

// One evaluation job: plain data only; the four shared maps are the same objects in every job.
struct EvaluationJob {
  Value etf;
  Table ohlcv;  // null: no bar table
  std::string market;
  std::string asof_date;
  std::string grid_timeframe;
  double total_cash = 0.0;
  std::int64_t lookback = 20;
  std::int64_t min_bars = 20;
  std::int64_t max_grid_age_days = 140;
  std::shared_ptr<const Value> config;
  std::shared_ptr<const Value> policy;
  std::shared_ptr<const Value> profile;
  std::shared_ptr<const Value> overrides;  // null pointer or null Value: no override map
  PlanBuilder plan_builder;                // empty: build_grid_plan
  SideStateFn side_state;                  // empty: detect_side_state
};

// A tradeable ETF: its entry (symbol and name set), the plan with the evaluation's keys and
// the bars it was planned on (null when the result came from a worker process: the run
// rebuilds it from the job).
struct PlanCandidate {
  Value etf;
  Value plan;
  Table working;
};

struct EvaluationResult {
  std::string status;                                     // "plan", "watchlist", "skipped"
  Value item;                                             // watchlist / skipped item
  std::optional<PlanCandidate> candidate;                 // "plan"
  std::optional<std::pair<std::string, double>> close;    // plan and watchlist

  // The form a worker process sends: {"status", "item", "close"}; a candidate's item is
  // {"etf", "plan"} without its bars.
  Value to_value() const;
  static EvaluationResult from_value(const Value& v);  // ValueError for a malformed document
};

}  // namespace velora::portfolio_grid_counsel
