#pragma once
// The per-ETF evaluation jobs of the portfolio grid advisor, their results and the pools that
// run them. Include this header to write an executor for build_etf_grid_advice (it maps a job
// function over the jobs and returns the results in job order) or to evaluate one ETF alone.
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

// The rows at or before the as-of date (a date alone means its midnight). A table without a
// time index takes its "date" column as the index (the column stays) and is sorted; an
// unsorted index is sorted. The table itself comes back when nothing is cut or sorted.
Table _asof_frame(const Table& df, std::string_view asof_date);

// Weekly bars of daily bars (the next higher period of the table's own spacing): first open,
// highest high, lowest low, last close, summed volume, amount and turnover; periods without
// bars dropped; the running week kept, labelled with its period end.
Frame _to_weekly(const Frame& df);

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

// Skips (MISSING_SYMBOL, MARKET_MISMATCH, NO_DATA, or the message of a ValueError /
// TypeError of the evaluation), watchlist items for plans that are not tradeable, plan
// candidates otherwise. Other errors propagate.
EvaluationResult _evaluate_single_etf(const EvaluationJob& job);
inline EvaluationResult _evaluate_single_etf_job(const EvaluationJob& job) { return _evaluate_single_etf(job); }

// One child process per job, at most `workers` alive; each child sends its result as one
// JSON document through a pipe and _exits. A child that dies, exits non-zero or sends a
// malformed document gives its job a skipped item "WORKER_FAILED: ..."; one that runs past
// `timeout_seconds` is killed and reaped, "WORKER_TIMEOUT". An error other than a ValueError
// or TypeError inside a job is sent back and rethrown here (same kind and message) after
// every child is reaped.
std::vector<EvaluationResult> _run_process_pool(const std::vector<EvaluationJob>& jobs, const JobFn& fn, int workers,
                                                double timeout_seconds);

}  // namespace velora::portfolio_grid_counsel
