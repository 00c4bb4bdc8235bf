#pragma once
// Weekly trend quality: scores a symbol's completed weekly bars from 0 to 100 into a weekly
// trend state, an evaluation state and a rating, one symbol at a time or as a batch. Daily
// bars, the benchmark's too, are put in order here (_prepare_daily): rows without a date left
// out, the rest sorted, the last row of a repeated date kept. The helpers below that take a
// prepared table or a series (the indicators, _completed_weekly, _daily_trigger and the
// symbol's table of _relative_strength) read it by position: a dated input must ascend
// strictly, one row a day, none without a date (a ValueError naming the row otherwise, raised
// before any fallback or neutral answer); a row-number index is read as it stands.
//
// It also offers the gap-safe indicator helpers that the strategy engines, oversold
// stabilisation and the US signals import: each asks the indicator library first and never
// lets its failure reach the caller; positions it leaves missing are filled from a simpler
// computation of the same indicator (exponential averages without bias adjustment, rolling
// means that need one present value), which is also the whole answer when it fails.
// The names keep their leading underscore although other modules use them.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::weekly_tide {

// ---- gap-safe indicators ------------------------------------------------------------------

// EMA of span `period`: the library's EMA, every missing position filled from the recursive
// exponential average (alpha = 2 / (period + 1), started at the first present value,
// carried over missing inputs); that average alone when the library refuses the call.
// A period below 1 is a ValueError. The result keeps the input's index and name.
Series _safe_ema(const Series& series, std::int64_t period);
// SMA over `period` positions, filled from the rolling mean of the present values in each
// window (so the first positions hold the mean of the values so far).
Series _safe_sma(const Series& series, std::int64_t period);
// MACD (12, 26, 9) of the "close" column: the library's three series unfilled (33 warm-up
// positions); when the library fails, line = E12 - E26, signal = E9 of the line,
// histogram = line - signal, defined from the first close. KeyError 'close' when absent.
std::tuple<Series, Series, Series> _safe_macd(const Frame& weekly);
// Average true range of "high", "low", "close"; own version: rolling mean of the true range.
Series _atr(const Frame& weekly, std::int64_t period = 14);
// RSI of a close series; own version: rolling mean gain / loss, a zero loss (and every
// undefined value) giving 50.0.
Series _rsi(const Series& close, std::int64_t period = 14);
// ADX; own version: rolling means of the directional moves over _atr, missing values 0.0.
Series _adx(const Frame& weekly, std::int64_t period = 14);

// ---- bars -----------------------------------------------------------------------------------

// The five columns a daily table must have, in alphabetical order (no order is meant).
inline constexpr std::array<std::string_view, 5> _REQUIRED_COLUMNS = {"close", "high", "low", "open",
                                                                      "volume"};

// A clean copy of a daily bar table: time index (from the index or from the date column core
// reads a table by, which is then removed; compact YYYYMMDD numbers count as dates),
// unreadable dates dropped, ascending, the last row of a repeated date kept, rows after
// `asof` cut, the five required columns as numbers with incomplete rows dropped; other
// columns pass unchanged. ValueError for missing required columns, for a table with neither
// a time index nor a date column, for a date column without one readable date and for an
// unreadable `asof`.
Frame _prepare_daily(const Frame& df, const std::optional<std::string>& asof);

// Bars of the next higher timeframe of a prepared daily table (weeks ending Friday for
// daily bars, months or years for tables that read as weekly or monthly), labelled with the
// last real trading day of each period, with "trading_days", "norm_volume" and
// "norm_amount" (volume / amount scaled to a five-day week). Unless `allow_partial`, a
// final period whose last day is not a Friday is dropped, except when `asof` has reached
// that week's Friday.
Frame _completed_weekly(const Frame& daily, bool allow_partial = false,
                        const std::optional<std::string>& asof = std::nullopt);
Frame _completed_weekly(const Frame& daily, bool allow_partial, Timestamp asof);

// "%Y-%m-%d" of a date, nullopt for a missing one; text is read as a date first
// (ValueError when it is not one).
std::optional<std::string> _as_date(Timestamp value);
std::optional<std::string> _as_date(const std::optional<std::string>& value);

// min(max(value, low), high); NaN passes through.
double _clamp(double value, double low, double high);

// ---- components -----------------------------------------------------------------------------

// Relative strength over the last 20 / 60 common daily rows against a benchmark table
// (nullptr = none): (score 0..8, detail map, reason texts). 4.0 when the benchmark is
// absent or unusable. With a benchmark, `daily` is checked for its dates first; the benchmark
// is prepared (put in order).
std::tuple<double, Value, std::vector<std::string>> _relative_strength(
    const Frame& daily, const Frame* benchmark, const std::optional<std::string>& asof);

// Timing of the last daily bar: (points 2..12, detail map or null, reasons (always empty)).
// (6.0, null, {}) when weekly_only (the table is then not read). IndexError for fewer than 21
// rows.
std::tuple<double, Value, std::vector<std::string>> _daily_trigger(const Frame& daily, bool weekly_only);

// ---- states, ratings, results ---------------------------------------------------------------

// Trend state -> display label.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> _DISPLAY_STATES = {{
    {"INSUFFICIENT_DATA", "数据不足"},
    {"WEEKLY_DOWNTREND", "周线下跌"},
    {"WEEKLY_WEAKENING", "周线转弱"},
    {"WEEKLY_BASE", "周线横盘蓄势"},
    {"WEEKLY_EARLY_UPTREND", "周线早期转强"},
    {"WEEKLY_UPTREND", "周线健康上升"},
    {"WEEKLY_STRONG_UPTREND", "周线强趋势"},
    {"WEEKLY_PULLBACK", "周线趋势回踩"},
    {"WEEKLY_OVEREXTENDED", "周线过度延伸"},
}};
// The display label of a trend state; KeyError for an unknown one.
std::string_view display_state(std::string_view trend_state);

// "S" >= 85, "A" >= 75, "B" >= 65, "C" >= 50, "D" >= 35, else "E".
std::string _rating(std::int64_t score);

// The insufficient-data result (nineteen keys).
Value _empty_result(const std::optional<std::string>& symbol, const std::optional<std::string>& name,
                    const std::optional<std::string>& analysis_date, const std::string& warning);

// ---- evaluation -----------------------------------------------------------------------------

struct EvaluateOptions {
  std::optional<std::string> symbol;
  std::optional<std::string> name;
  // Evaluation date "%Y-%m-%d" (a time of day is allowed): later daily bars are ignored.
  std::optional<std::string> asof;
  // Daily bars of the market benchmark, only read. Null with a symbol: the benchmark is
  // looked up through the core module (any failure there means no benchmark).
  SharedTable market_context_df;
  // The daily component takes its neutral 6.0 and the daily conflict penalty is off.
  bool weekly_only = false;
  // The result carries the daily trigger's detail map under "daily_context".
  bool include_daily_context = true;
};

// Weekly trend quality of one symbol's daily bars; the result map in its fixed key order
// (25 keys, 24 without "daily_context"; the insufficient-data result has 19).
// ValueError for a table _prepare_daily refuses.
Value evaluate_weekly_tide(const Frame& df, const EvaluateOptions& options = {});

// One job of the batch.
struct WeeklyTideJob {
  // The symbol's daily bars; null makes the job an error row ("'df'").
  SharedTable df;
  std::optional<std::string> symbol;
  std::optional<std::string> name;
  std::optional<std::string> asof;
  // Absent: the batch's benchmark table; present and null: no benchmark table.
  std::optional<SharedTable> market_context_df;
  bool weekly_only = false;
  bool include_daily_context = true;
};

struct BatchOptions {
  // Benchmark for every job without its own "market_context_df".
  SharedTable market_context_df;
  // Keeps rows scoring at least this (error rows always stay).
  std::optional<std::int64_t> min_score;
  // Keeps rows whose trend state is listed (error rows always stay).
  std::optional<std::vector<std::string>> states;
  // More than 1: that many worker threads; otherwise the calling thread.
  std::optional<std::int64_t> max_workers;
};

// Evaluates every job; a job failing with a KeyError, TypeError or ValueError becomes the
// row {"symbol", "name", "error"}; any other failure ends the batch (after every running job
// has finished). Rows are filtered by score, then by state, then stably sorted by score,
// highest first, error rows last in job order.
std::vector<Value> evaluate_weekly_tides(const std::vector<WeeklyTideJob>& jobs, const BatchOptions& options = {});

}  // namespace velora::weekly_tide
