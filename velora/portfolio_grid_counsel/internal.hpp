#pragma once
// IWYU pragma: private, include "velora/portfolio_grid_counsel.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/portfolio_grid_counsel.hpp" instead.
// Small helpers shared by the advisor's source files, and its private steps.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"

namespace velora::portfolio_grid_counsel::detail {

inline bool has(const Value& m, std::string_view key) { return m.is_object() && m.contains(key); }
// Present and not null.
inline bool given(const Value& m, std::string_view key) { return has(m, key) && !m.at(std::string(key)).is_null(); }

// A required entry: KeyError naming the key when the map lacks it (or is no map).
inline const Value& req(const Value& m, std::string_view key) {
  if (!has(m, key)) throw KeyError(std::string(key));
  return m.at(std::string(key));
}
inline Value& req(Value& m, std::string_view key) {
  if (!has(m, key)) throw KeyError(std::string(key));
  return m.at(std::string(key));
}

inline double r2(double x) { return round_half_even(x, 2); }
inline double r4(double x) { return round_half_even(x, 4); }
inline double r6(double x) { return round_half_even(x, 6); }

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text of a map entry, `fallback` when missing (a stored null reads "None").
inline std::string text_or(const Value& m, std::string_view key, std::string_view fallback) {
  return has(m, key) ? text_form(m.at(std::string(key))) : std::string(fallback);
}

// TypeError "<what> must be <expected>, got <kind>".
[[noreturn]] inline void kind_error(std::string_view what, std::string_view expected, const Value& given_value) {
  throw TypeError(std::string(what) + " must be " + std::string(expected) + ", got " +
                  std::string(type_name(given_value)));
}

}  // namespace velora::portfolio_grid_counsel::detail

namespace velora::portfolio_grid_counsel {

// The advisor's private steps, each tested on its own.

inline constexpr std::array<std::string_view, 4> _FINAL_STATUSES = {"FILLED", "CANCELLED", "REJECTED", "EXPIRED"};
inline constexpr std::array<std::string_view, 5> _REPORT_STATUSES = {"FILLED", "CANCELLED", "REJECTED", "EXPIRED",
                                                                     "PARTIALLY_FILLED"};

// One pool setting: the pool's portfolio_policy map wins when it holds the key (null
// included), then the pool's own key, then `fallback`. The stored value, unconverted. A pool
// that is not a map is a TypeError naming `pool`.
Value _get_pool_policy(const Value& pool, std::string_view key, const Value& fallback);

// A new paper account "<market>-PAPER-GRID-001" with cash and equity the total cash to 2
// decimals and every list and map empty.
Value _new_account(std::string_view market, std::string_view currency, double total_cash, std::string_view start_date);

// "<market>-<symbol>-<date without dashes>-<action>-<sequence, at least 3 digits>".
std::string _operation_id(std::string_view market, std::string_view symbol, std::string_view asof_date,
                          std::string_view action, std::int64_t sequence);

// Appends a deep copy to the account's operation_history_tail (KeyError when absent) and
// keeps its last `limit` entries.
void _append_history(Value& account, const Value& operation, std::int64_t limit);

// ---- execution reports, promotion, mark-to-market, exit sells ---------------------------------

// Applies the executor's reports to the account in place and returns the applied operations
// in report order. Unknown ids and ids (or partial keys) already applied are skipped; an
// unsupported status, a bad fill or a PARTIALLY_FILLED report without executed_at is a
// ValueError, a report field of the wrong kind a TypeError. The account is judged first: a
// container of the wrong kind is a TypeError, a figure that is not finite, units that are
// fractional or negative, or a negative price a ValueError, each naming the field. A fill
// whose booking would leave cash, cost or equity not finite is refused before it changes
// anything. Applied keys are kept in the order applied: the newest max_history_operations
// (at least 1), and every key of an operation still pending.
Value _apply_execution_reports(Value& account, const Value& reports, std::int64_t max_history_operations);

// Moves waiting operations whose trigger the close reached (buy: close <= price, sell:
// close >= price) to the account's pending list as PENDING_EXECUTION; a promoted
// PLACE_SELL_ORDER becomes TAKE_PROFIT_SELL. Returns copies in promotion order.
Value _promote_triggered_operations(Value& account, const Value& closes);

// Last prices, market values and holding days of the holdings; the account's market value
// and equity.
void _mark_to_market(Value& account, const Value& closes);

// Closes the open lots of the symbol's plan at the estimated exit price and, when units are
// held and a price is known, issues one immediate sell of the whole holding: appended to
// `operations` and, as a copy, made the symbol's only pending operation in the account.
void _execute_sell_position(Value& account, std::string_view sym, const Value& closes, double fee_rate,
                            double slippage_rate, std::string_view asof_date, std::string_view market,
                            std::string_view currency, std::string_view reason, std::string_view action,
                            Value& operations, std::string_view run_mode);

// Every date unless the frequency is exactly "WEEKLY"; then the weekday must match as a
// three-letter name (MON..SUN) or a number 1 (Monday) .. 7. An unreadable date is a ValueError.
bool _is_rebalance_day(std::string_view asof_date, std::string_view rebalance_frequency,
                       std::string_view rebalance_weekday);

// The report assembly. A null `account` is a run without one; null
// `selected`, `rotations` and `waiting_queue` (the early NO_NEW_BAR return) become empty lists.
Value _report(std::string_view market, std::string_view currency, std::string_view asof_date,
              std::string_view run_mode, std::string_view status, const Value& pool, Value account,
              std::size_t plan_count, Value watchlist, Value skipped, Value operations, Value selected,
              Value rotations, Value waiting_queue);

// The rows at or before the as-of date (a date alone means its midnight). A table without a
// time index is read on its date column as core reads it (velora/core/bar_dates.hpp: the
// column becomes the index and leaves the columns); the rows are sorted by date. The table
// itself comes back when nothing is read, cut or sorted. A row without a date or a repeated
// date is a ValueError.
Table _asof_frame(const Table& df, std::string_view asof_date);

// Weekly bars of daily bars (the next higher period of the table's own spacing): first open,
// highest high, lowest low, last close, summed volume, amount and turnover; periods without
// bars dropped; the running week kept, labelled with its period end.
Frame _to_weekly(const Frame& df);

// Skips (MISSING_SYMBOL, MARKET_MISMATCH, NO_DATA, or the message of a ValueError /
// TypeError of the evaluation), watchlist items for plans that are not tradeable, plan
// candidates otherwise. Other errors propagate.
EvaluationResult _evaluate_single_etf(const EvaluationJob& job);
inline EvaluationResult _evaluate_single_etf_job(const EvaluationJob& job) { return _evaluate_single_etf(job); }

// One child process per job, at most `workers` alive; each child sends its result as one
// JSON document through a pipe and _exits. A child that dies, exits non-zero or sends a
// malformed document gives its job a skipped item "WORKER_FAILED: ..."; one that runs past
// `timeout_seconds` is killed and reaped, "WORKER_TIMEOUT". An error other than a ValueError
// or TypeError inside a job is sent back and rethrown here (same kind and message): once one
// is in, no further job starts, the children running are waited for, and the earliest error
// in job order is rethrown. Safe to call from a program with other threads: what a child logs
// through the library's loggers is sent back with its result and logged here, and no child
// waits for a lock that another thread held when it was forked.
std::vector<EvaluationResult> _run_process_pool(const std::vector<EvaluationJob>& jobs, const JobFn& fn, int workers,
                                                double timeout_seconds);

// The job's plan at `capital`: the symbol's overrides laid over the job's profile and policy,
// the builder arguments of the evaluation.
Value _plan_for(const EvaluationJob& job, const Frame& working, const std::string& symbol, double capital);
// The bars the job plans on: the as-of cut, or its weekly bars.
Table _working_of(const EvaluationJob& job);
}  // namespace velora::portfolio_grid_counsel
