#pragma once
// IWYU pragma: private, include "velora/us_reversion_pair.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_reversion_pair.hpp" instead.
// What the reversion scan and the dual-core backtest share inside us_reversion_pair: the
// preparation of a bar table, the alignment of macro and benchmark columns, the 60-bar
// relative strength, the daily indicators computed once per run, the entry-score
// components read bar by bar from indicators computed once per run, and the one
// implementation of the trade-list statistics.
//
// Every per-run indicator here is causal (its value at bar i depends on bars 0..i only and
// is computed by the same arithmetic as over the prefix 0..i), so reading bar i of a
// whole-run array gives what score_daily_entry computes over that prefix.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_reversion_pair.hpp"

namespace velora::us_reversion_pair::detail {

inline constexpr const char* kLoggerName = "velora.us_reversion_pair";

// ---- bars -------------------------------------------------------------------------------------

// The dates of a bar table's rows, in row order: the dates core reads them by (row_dates:
// the index, else the date column); else, on row numbers without a date column, the row
// labels read as dates (eight-digit YYYYMMDD numbers), an unreadable label being a
// ValueError. A date column's unreadable cell is NaT, left to the caller's check.
Index bar_dates(const Frame& df);
// The table on bar_dates, its rows in ascending date order: `df` itself when it is so
// already, else one copy held in `storage`. A row without a date or a date given twice is a
// ValueError naming df.
const Frame& prepare_bars(const Frame& df, std::optional<Frame>& storage);

// compute_weekly_indicators_asof under the given thresholds, on a daily table dated
// `dates` whose order the caller has checked (or made).
Frame weekly_gate(const Frame& daily_df, const Index& dates, const OversoldThresholdConfig& cfg);

// A column as doubles: the column itself when it holds doubles, else its numbers
// (numeric_values) kept in `storage`. KeyError when absent.
std::span<const double> double_column(const Frame& df, std::string_view name, std::vector<double>& storage);

// "%Y-%m-%d" of row i of an index (the number for a row-number label).
std::string date_text(const Index& index, std::size_t i);

// A column of `source` on `dates`: an exact date match takes the source's value (missing
// stays missing); a date the source lacks takes the aligned value of the previous date of
// `dates`; dates before the first match are missing. A source without a time index matches
// nothing. Never filled backward.
std::vector<double> align_values(const Frame& source, std::string_view column, const Index& dates);
// The same for a column read as text ("" is missing; numbers by their shortest text).
std::vector<std::string> align_texts(const Frame& source, std::string_view column, const Index& dates);

// The 60-bar change of the close / benchmark ratio: ratio(i) / ratio(i - 60) - 1 where the
// benchmark is valid (present and above 0) both on bar i and on bar i - 60, else 0.0. A bar
// without a valid benchmark has no ratio, so the change never compares a true ratio with a
// stand-in. A missing close leaves the change missing.
std::vector<double> relative_strength_60(std::span<const double> close, std::span<const double> bench_close);

// ---- per-run daily indicators -------------------------------------------------------------------

struct DailyIndicators {
  ta::Reals atr;        // ATR 14
  ta::Reals ema10;      // EMA 10
  ta::Reals ema20;      // EMA 20
  ta::Reals sma200;     // SMA 200 from 200 bars of history on; below that a copy of EMA 20
  ta::Reals bb_lower;   // lower band of BBANDS(20, 2.2, 2.2)
  ta::Reals rsi;        // RSI 14
};
DailyIndicators compute_daily_indicators(std::span<const double> high, std::span<const double> low,
                                         std::span<const double> close);

// ---- entry-score components ----------------------------------------------------------------------

inline constexpr std::int64_t kScoreWarmupBars = 35;

// The indicators of the entry score over a whole run (or over one prefix).
struct EntryScoreSeries {
  ta::Signals morning_star, engulfing, hammer, piercing, harami;
  ta::Reals slowk, slowd;  // STOCH(9, 3, 3)
  ta::Reals macd_hist;     // MACD(12, 26, 9) histogram
  ta::Reals vol_ma5;       // SMA 5 of the volume
};
EntryScoreSeries compute_entry_score_series(std::span<const double> open, std::span<const double> high,
                                            std::span<const double> low, std::span<const double> close,
                                            std::span<const double> volume);

// The bar's own values that the form and volume rules read.
struct ScoredBar {
  double open, high, low, close, volume;
};

// The score of bar i from series computed over any run that holds bars 0..i: form, momentum
// and volume components, their reasons, the total rounded to one decimal. No warm-up test
// (the caller decides that bars before kScoreWarmupBars score nothing).
EntryScore score_entry_components(const EntryScoreSeries& series, std::size_t i, const ScoredBar& bar);

// score_daily_entry's answer for bar i of a run whose series are computed already: nothing
// before the warm-up, else the components.
EntryScore score_entry_at(const EntryScoreSeries& series, std::size_t i, const ScoredBar& bar);

// ---- trade-list statistics -------------------------------------------------------------------------

// ValueError naming `initial_capital` unless it is finite and above 0.
void check_initial_capital(double initial_capital);

// The full evaluation of a trade list (USReversionPairTrade or USDualCoreTrade records in
// closing order): compounding walk, total / excess return, drawdown, profit factor, CAGR
// over holding days in 252-day years (at least 0.5; -100.0 when the account ends at or
// below 0), per-record Sharpe x sqrt(25.2); curve indexed 0..n. An empty list gives only
// `bh_return_pct` (rounded) and its negation. Checks the capital first.
template <class Trade>
ReversionBacktestResult<Trade> evaluate_trade_list(std::string symbol, std::vector<Trade> trades,
                                                   double initial_capital, double bh_return_pct);

extern template ReversionBacktestResult<USReversionPairTrade> evaluate_trade_list(std::string,
                                                                                  std::vector<USReversionPairTrade>,
                                                                                  double, double);
extern template ReversionBacktestResult<USDualCoreTrade> evaluate_trade_list(std::string,
                                                                             std::vector<USDualCoreTrade>, double,
                                                                             double);

}  // namespace velora::us_reversion_pair::detail
