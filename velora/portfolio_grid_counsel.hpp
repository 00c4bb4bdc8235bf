#pragma once
// Portfolio grid advisor: one market's pool of ETFs, judged afresh for one as-of date, and a
// paper account that the caller owns and passes back on every run.
//
// A run (build_etf_grid_advice) validates its request, opens or copies the paper account,
// applies the executor's reports, evaluates every ETF on a worker pool (a grid plan, the side
// state and the grid switch per ETF), promotes waiting grid orders whose trigger the close
// reached, marks to market, ranks the candidates, sells out held grids that no longer qualify,
// rotates the weakest holdings out on rebalance days, opens grids in the free slots, caps the
// day's operations and returns a versioned report with the advanced account inside.
//
// Each ETF's bars are put in date order, on their index's dates or a date column's as core
// reads them (velora/core/bar_dates.hpp); a row without a date or a day given twice is a
// ValueError of that ETF's evaluation, which skips the ETF with the error as its reason.
//
// The advisor places no order: every action leaves as an operation record for an outside
// executor, whose fills come back next run as execution reports. Records hold plain values
// only (texts, numbers, whole numbers, booleans, null, lists, maps), so the account survives
// a round trip through JSON text unchanged.
//
// Life of an operation:
//   PROPOSED           made by a run without an account; nothing follows it up
//   PENDING_TRIGGER    waits inside its grid's active plan for a close to cross its price
//   PENDING_EXECUTION  in the account's pending list, waiting for the executor's report
//   FILLED / PARTIALLY_FILLED / CANCELLED / REJECTED / EXPIRED   as reported (history tail)
//   REJECTED + "DAILY_OPERATION_LIMIT"   beyond the day's limit, in the run's list only
// A report is applied once: a final report records its operation id, a partial fill the key
// "<operation id>@<executed_at>", so the remainder of a partial fill (re-queued under the same
// id) is still booked when it fills. A partial fill of the whole quantity is the final fill.
// The account keeps the newest keys in the order applied, and every key of an operation
// still pending, so a resent report is recognised however its id sorts.
//
// Protection of the account against bad input and outages: the stored account is judged
// before any report is booked (kinds, finite figures, whole units); reports are checked
// before they change anything (kinds, price, fee, date, side, a sell above the holding, a
// booking that would leave cash, cost or equity not finite); a held symbol whose data is
// missing, whose plan was refused for too few bars or missing columns, or whose evaluation
// failed keeps its plan and units that day and is listed with the skips; units left without a
// plan (an exit decided before the base buy filled) are sold out by the next run's risk exits.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace velora::portfolio_grid_counsel {

using Table = SharedTable;

// ---- tables -----------------------------------------------------------------------------------

// "CN" then "US": currency, price_tick, min_avg_turnover_20d, exclude_leveraged,
// exclude_inverse. Shared and frozen: runs copy before laying anything over it.
const Value& DEFAULT_MARKET_CONFIGS();
// "conservative" 0.2 / 0.6, "balanced" 0.3 / 0.8, "aggressive" 0.4 / 0.9
// (base_position_pct, max_position_pct).
const Value& DEFAULT_PORTFOLIO_POLICIES();

// ---- candidate score ---------------------------------------------------------------------------

// 10 to 100: range position (5..35, full between 15 % and 50 % of the recent range), net step
// return (0..35; x350 on weekly grids, x2500 otherwise) and trend safety (5, 15, 30); 2 decimals.
double compute_candidate_score(const Value& plan, double close_price);

// ---- per-ETF evaluation ----------------------------------------------------------------------

// The job and its result are in portfolio_grid_counsel_jobs.hpp, which a caller includes to
// write an executor.
struct EvaluationJob;
struct EvaluationResult;
using JobFn = std::function<EvaluationResult(const EvaluationJob&)>;
// A caller's executor: fn over the jobs, results in job order.
using Executor = std::function<std::vector<EvaluationResult>(const JobFn&, const std::vector<EvaluationJob>&)>;
// The grid plan builder seam: (working bars, symbol, named arguments) -> plan map.
using PlanBuilder = std::function<Value(const Frame&, const std::string&, const Value&)>;
// The side-state seam: daily bars -> side-state map with an optional "state".
using SideStateFn = std::function<Value(const Frame&)>;

// ---- the run ----------------------------------------------------------------------------------

struct AdviceRequest {
  std::string market;                    // "CN" / "US", any case
  std::string asof_date;                 // a readable date; compared as text with the account
  // The caller's maps and lists, read only; a null pointer is an absent value.
  const Value* pool = nullptr;           // map: total_cash, currency, pool settings
  const Value* etfs = nullptr;           // list of maps
  std::map<std::string, Table> ohlcv_by_symbol;
  std::string run_mode = "PAPER_ACCOUNT";  // or "SIM_LIVE", any case
  const Value* market_config = nullptr;      // map or absent
  const Value* account_state = nullptr;      // map or absent
  const Value* execution_reports = nullptr;  // list or absent
  std::optional<std::string> start_date;
  std::string risk_profile = "balanced";
  std::int64_t max_history_operations = 500;
  std::optional<std::int64_t> max_workers;
  Executor executor;                     // empty: the run's own pool
  bool use_process_pool = false;
  double job_timeout_seconds = 120.0;    // process pool only
  PlanBuilder plan_builder;              // empty: build_grid_plan
  SideStateFn side_state;                // empty: detect_side_state
};

// The advice report, version "0.2": run_mode, market, currency, asof_date, status
// (INITIALIZED / UPDATED / NO_NEW_BAR), market_action, summary, pool, account_state,
// selected, watchlist, skipped, operations, rotations, waiting_queue, daily_snapshots,
// risk_notes. The request is never written.
Value build_etf_grid_advice(const AdviceRequest& request);

}  // namespace velora::portfolio_grid_counsel
