#pragma once
// US weekly strategy: the weekly super-trend backtest of one US ETF (adaptive-average trend
// filter, 10-week breakout or pullback-to-EMA4 entries, a fixed initial hard stop, a macro
// gate on entries with a panic exit, two profit locks and a 10-week Chandelier stop) and the
// weekly cross-sectional rotation metrics of a pool (dual momentum, relative strength to a
// benchmark, its slope, range position and quadrant).
//
// Decisions are taken on the close of week t and filled at the open of week t+1; only the
// hard stop acts without a prior decision. Inputs are weekly bars as the caller labels
// them: nothing is resampled here, and other tables are matched to the bar dates exactly.
//
// Dates: a table's dates are those core reads (velora/core/bar_dates.hpp): its time index,
// else its date column ("date", "datetime" or "Date"). The backtest sorts its bars itself;
// every other table (macro series, rotation pool, benchmark, cash) has one row a date,
// ascending strictly. A row without a date or a date given twice is a ValueError everywhere.
//
// The record shapes and the rotation constants are written once here as templates over a
// name tag and a parameter set, so the daily US playbook reuses them under its own names
// and constants (the fills and the rotation rule behind them are the module's internals).
#include <array>
#include <cmath>
#include <span>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/series.hpp"

namespace velora::us_weekly_playbook {

// ---- text enumerations, one member table per shape ----------------------------------------

// A text enumeration whose members are the rows of Table::names (each member's text is its
// name) and whose text form "Name.MEMBER" carries Tag::name, so twins stay apart.
template <class Tag, class Table>
class TextEnum {
 public:
  using MemberType = typename Table::Member;
  constexpr TextEnum(MemberType m) noexcept : m_(m) {}  // NOLINT: members convert implicitly
  constexpr MemberType member() const noexcept { return m_; }
  constexpr std::string_view value() const noexcept { return Table::names[static_cast<std::size_t>(m_)]; }
  // Exact, case-sensitive look-up by text value; anything else is a ValueError.
  static TextEnum parse(std::string_view text) {
    for (std::size_t i = 0; i < Table::names.size(); ++i)
      if (Table::names[i] == text) return TextEnum(static_cast<MemberType>(i));
    throw ValueError("'" + std::string(text) + "' is not a valid " + std::string(Tag::name));
  }
  std::string repr() const { return std::string(Tag::name) + "." + std::string(value()); }
  constexpr bool operator==(const TextEnum&) const = default;
  friend constexpr bool operator==(TextEnum e, std::string_view text) noexcept { return e.value() == text; }

 private:
  MemberType m_;
};

struct TideSignalTable {
  enum Member : std::uint8_t { BREAKOUT_BUY, PULLBACK_BUY, PROFIT_LOCK, TRAILING_STOP, HARD_STOP, MACRO_RISK_OFF };
  static constexpr std::array<std::string_view, 6> names = {"BREAKOUT_BUY", "PULLBACK_BUY",  "PROFIT_LOCK",
                                                            "TRAILING_STOP", "HARD_STOP", "MACRO_RISK_OFF"};
};
struct QuadrantTable {
  enum Member : std::uint8_t { LEADING, WEAKENING, LAGGING, RECOVERING };
  static constexpr std::array<std::string_view, 4> names = {"LEADING", "WEAKENING", "LAGGING", "RECOVERING"};
};

// Signal kinds of a trend engine: BREAKOUT_BUY, PULLBACK_BUY (entries), PROFIT_LOCK,
// TRAILING_STOP, HARD_STOP, MACRO_RISK_OFF (exits).
template <class Tag>
struct SignalKind : TextEnum<Tag, TideSignalTable>, TideSignalTable {
  using TextEnum<Tag, TideSignalTable>::TextEnum;
  constexpr SignalKind(TextEnum<Tag, TideSignalTable> e) noexcept : TextEnum<Tag, TideSignalTable>(e) {}  // NOLINT
  static SignalKind parse(std::string_view t) { return TextEnum<Tag, TideSignalTable>::parse(t); }
};
// Relative-strength quadrants: LEADING, WEAKENING, LAGGING, RECOVERING.
template <class Tag>
struct Quadrant : TextEnum<Tag, QuadrantTable>, QuadrantTable {
  using TextEnum<Tag, QuadrantTable>::TextEnum;
  constexpr Quadrant(TextEnum<Tag, QuadrantTable> e) noexcept : TextEnum<Tag, QuadrantTable>(e) {}  // NOLINT
  static Quadrant parse(std::string_view t) { return TextEnum<Tag, QuadrantTable>::parse(t); }
};

// ---- records, one field list per shape ----------------------------------------------------

// One completed trade: fill dates and prices, the exit kind and its Chinese display text,
// the price return (fees excluded) and peak unrealised profit in percent, and the dates of
// the bars whose closes decided entry and exit ("" when not given).
template <class Kind>
struct TrendTrade {
  std::string symbol;
  std::string entry_date;
  double entry_price;
  std::string exit_date;
  double exit_price;
  Kind signal_type;
  std::string exit_reason;
  double return_pct;
  std::int64_t hold_bars;
  double highest_profit_pct;
  std::string signal_date = {};
  std::string exit_signal_date = {};
  bool operator==(const TrendTrade&) const = default;
};

// Cross-sectional metrics of one symbol at the benchmark's last bar.
template <class QuadrantType>
struct RotationMetric {
  std::string symbol;
  std::string date;            // the benchmark's last bar, "YYYY-MM-DD"
  double composite_momentum;   // percent, 2 decimals
  double rs_value;             // close / benchmark close, 4 decimals
  double rs_slope;             // slope of the smoothed RS x 1000, 3 decimals
  double rs_percentile;        // RS position in its recent range, 1 decimal (NaN when unknown)
  QuadrantType quadrant;
  bool is_absolute_momentum_pos;  // 12-month return above cash
  double return_1m;
  double return_3m;
  double return_6m;
  double return_12m;
  bool operator==(const RotationMetric&) const = default;
};

struct WeeklyTideSignalTag { static constexpr std::string_view name = "USWeeklyTideSignalType"; };
struct WeeklyQuadrantTag { static constexpr std::string_view name = "USWeeklyRotationQuadrant"; };

using USWeeklyTideSignalType = SignalKind<WeeklyTideSignalTag>;
using USWeeklyRotationQuadrant = Quadrant<WeeklyQuadrantTag>;
using USWeeklyTideTrade = TrendTrade<USWeeklyTideSignalType>;
using USWeeklyRotationMetric = RotationMetric<USWeeklyRotationQuadrant>;

// Performance of one weekly super-trend backtest; built from the symbol alone it is the
// result without trades (zero counts and metrics, empty lists).
struct USWeeklyTideBacktestResult {
  explicit USWeeklyTideBacktestResult(std::string symbol_) : symbol(std::move(symbol_)) {}
  std::string symbol;
  std::vector<USWeeklyTideTrade> trades = {};
  std::int64_t total_trades = 0;
  std::int64_t win_trades = 0;
  double win_rate = 0.0;
  double total_return_pct = 0.0;
  double cagr = 0.0;
  double sharpe_ratio = 0.0;
  double max_drawdown_pct = 0.0;
  double profit_factor = 0.0;
  Series equity_series = {};  // account value per evaluated bar, date-indexed
  bool operator==(const USWeeklyTideBacktestResult& o) const;
};

// ---- shared helpers of the US modules -----------------------------------------------------

// The bar dates of a US table as core reads them (velora/core/bar_dates.hpp): its time
// index, else its date column (text, or whole numbers such as 20240105). A row-number index
// without a date column, or a cell that is no date, is a ValueError.
Index us_bar_dates(const Frame& table);

// Adaptive moving average and efficiency ratio of closes in date order, both as long as the
// input: ER[i] = |c[i] - c[i-p]| / (sum of the p one-bar moves), 0.0 when that path is not
// above 1e-6 (or NaN); KAMA seeded with c[p-1], then KAMA += sc * (c - KAMA) with
// sc = (ER * (fast - slow) + slow)^2, fast = 2 / (fast_p + 1), slow = 2 / (slow_p + 1).
// n <= period gives two all-NaN arrays. fast_p or slow_p of -1 is a ZeroDivisionError
// "float division"; period must be at least 1 (ValueError otherwise).
std::pair<std::vector<double>, std::vector<double>> calculate_kama(std::span<const double> close_arr,
                                                                   int period = 10, int fast_p = 2,
                                                                   int slow_p = 30);

// ---- weekly super-trend backtest ----------------------------------------------------------

struct SuperTrendOptions {
  std::string symbol = "SPY";
  SharedTable macro_series = nullptr;  // its "regime" text column; null: absent
  double initial_capital = 100000.0;
  bool allow_unfiltered_macro = false;  // without macro data every bar counts as "RISK_ON"
  std::optional<std::string> start_date = std::nullopt;
  double slippage_rate = 0.0005;
  double fee_rate = 0.0002;
};

// Backtests `df` (weekly bars: open, high, low, close, volume; dated by a time index or a
// date column; sorted here, a repeated or missing date being a ValueError). Fewer than 45 bars
// gives the symbol-only result.
// The first 40 bars warm up; `start_date` (general date forms) moves the first decision bar
// later and starts the metrics there; trades entered before it are left out. No order fills
// at an open that is not a finite number above 0: a pending buy lapses, a pending sell
// waits, and the gap exit does not fire. ValueError for a non-positive or non-finite
// `initial_capital` and a non-finite `slippage_rate` or `fee_rate`.
USWeeklyTideBacktestResult run_us_weekly_super_trend_strategy(const Frame& df, const SuperTrendOptions& options = {});

// ---- rotation metrics ---------------------------------------------------------------------

// The constants of one rotation rule: the weekly set here, a daily set in the US playbook.
struct RotationParams {
  std::array<int, 4> lookbacks;   // 1m, 3m, 6m, 12m in bars
  int ema_period;                 // smoothing of the RS line
  int slope_period;               // slope of the smoothed line
  int range_window;               // values of the RS line for its range position
  long staleness_days;            // last bar against the benchmark's
  int cash_history_bars;          // calendar bars the cash return needs
};
inline constexpr RotationParams WEEKLY_ROTATION_PARAMS{{4, 13, 26, 52}, 2, 4, 12, 14, 53};

// The pool in the caller's order; a null table is skipped.
using RotationPool = std::vector<std::pair<std::string, SharedTable>>;
template <class Metric>
using RotationMap = std::vector<std::pair<std::string, Metric>>;

// Metrics of every symbol with enough clean, current history, in pool order. Tables carry
// dates in a time index or a date column; the benchmark's dates are the calendar. Others
// are matched to it by exact date with the last close carried forward. A symbol is skipped
// when short, stale by more than 14 days, without a close on the last calendar date, or
// without a positive close 52 bars back (also when the calendar is too short for that).
// An empty pool or an empty benchmark gives an empty map; without a cash table (nullptr)
// the hurdle is the annual rate. Dates out of order, repeated or missing in the benchmark,
// the cash table or a member that is long enough to be read are a ValueError.
RotationMap<USWeeklyRotationMetric> compute_us_weekly_rotation_metrics(const RotationPool& target_dfs,
                                                                       const Frame& benchmark_df,
                                                                       const Frame* cash_df = nullptr,
                                                                       double annual_risk_free_rate = 0.04,
                                                                       std::int64_t min_bars = 53);

}  // namespace velora::us_weekly_playbook

