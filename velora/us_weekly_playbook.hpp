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
// The record shapes, the fills and the rotation rule are written once here as templates
// over a name tag and a parameter set, so the daily US playbook reuses them under its own
// names and constants.
#include <array>
#include <cmath>
#include <span>
#include <cstdint>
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

// The bar dates of a US table: its time index, else its "date" column (text, or whole
// numbers such as 20240105) read with the general date reader. A row-number index without
// a "date" column, or a cell that is no date, is a ValueError.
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
  const Frame* macro_series = nullptr;  // its "regime" text column; nullptr: absent
  double initial_capital = 100000.0;
  bool allow_unfiltered_macro = false;  // without macro data every bar counts as "RISK_ON"
  std::optional<std::string> start_date = std::nullopt;
  double slippage_rate = 0.0005;
  double fee_rate = 0.0002;
};

// Backtests `df` (weekly bars: open, high, low, close, volume; a time index or a "date"
// column; sorted here). Fewer than 45 bars (or nullptr) gives the symbol-only result.
// The first 40 bars warm up; `start_date` (general date forms) moves the first decision bar
// later and starts the metrics there; trades entered before it are left out. No order fills
// at an open that is not a finite number above 0: a pending buy lapses, a pending sell
// waits, and the gap exit does not fire. ValueError for a non-positive or non-finite
// `initial_capital` and a non-finite `slippage_rate` or `fee_rate`.
USWeeklyTideBacktestResult run_us_weekly_super_trend_strategy(const Frame* df, const SuperTrendOptions& options = {});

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

// The pool in the caller's order; a nullptr table is skipped.
using RotationPool = std::vector<std::pair<std::string, const Frame*>>;
template <class Metric>
using RotationMap = std::vector<std::pair<std::string, Metric>>;

// The rule of compute_us_weekly_rotation_metrics under any parameter set.
template <class Metric>
RotationMap<Metric> compute_rotation_metrics(const RotationParams& params, const RotationPool& target_dfs,
                                             const Frame* benchmark_df, const Frame* cash_df,
                                             double annual_risk_free_rate, std::int64_t min_bars);

// Metrics of every symbol with enough clean, current history, in pool order. Tables carry
// dates in a time index or a "date" column; the benchmark's index is the calendar. Others
// are matched to it by exact date with the last close carried forward. A symbol is skipped
// when short, stale by more than 14 days, without a close on the last calendar date, or
// without a positive close 52 bars back (also when the calendar is too short for that).
RotationMap<USWeeklyRotationMetric> compute_us_weekly_rotation_metrics(const RotationPool& target_dfs,
                                                                       const Frame* benchmark_df,
                                                                       const Frame* cash_df = nullptr,
                                                                       double annual_risk_free_rate = 0.04,
                                                                       std::int64_t min_bars = 53);

}  // namespace velora::us_weekly_playbook

// ---- fills and trade records shared by the US sleeve backtests -----------------------------
namespace velora::us_weekly_playbook::fills {

// An open at which an order can fill: a finite price above 0.
inline bool usable_price(double price) noexcept { return std::isfinite(price) && price > 0.0; }
inline double buy_price(double open, double slippage_rate) noexcept { return open * (1.0 + slippage_rate); }
inline double sell_price(double price, double slippage_rate) noexcept { return price * (1.0 - slippage_rate); }

// The initial hard stop: `atr_multiple` ATRs below the entry, but at most `max_loss` below
// it (a NaN ATR gives the `max_loss` stop).
inline double initial_hard_stop(double entry_price, double atr, double atr_multiple = 2.5,
                                double max_loss = 0.035) noexcept {
  const double atr_stop = entry_price - atr_multiple * atr;
  const double floor_stop = entry_price * (1.0 - max_loss);
  return atr_stop > floor_stop ? atr_stop : floor_stop;
}

// A long position of fractional shares bought with the whole cash after the entry fee.
struct LongPosition {
  bool open = false;
  std::size_t entry_idx = 0;
  double entry_price = 0.0;
  std::string entry_signal_date;
  double highest = 0.0;
  double hard_stop = 0.0;
  double max_profit = 0.0;
  double shares = 0.0;

  // Fills at `open_price` (already checked usable), investing the whole cash after the fee.
  void enter(std::size_t bar, double open_price, double slippage_rate, double fee_rate, double& cash,
             std::string signal_date) {
    this->open = true;
    entry_idx = bar;
    entry_price = buy_price(open_price, slippage_rate);
    entry_signal_date = std::move(signal_date);
    highest = open_price;
    max_profit = 0.0;
    shares = cash * (1.0 - fee_rate) / entry_price;
    cash = 0.0;
  }
  void mark_high(double high) noexcept {
    if (high > highest) highest = high;
    max_profit = (highest - entry_price) / entry_price;
  }
};

// Closes `pos` at `exit_price` (slippage included): the cash after the exit fee, and the
// trade record with prices and percentages to two decimals.
template <class Kind>
TrendTrade<Kind> close_position(LongPosition& pos, const std::string& symbol, const std::string& entry_date,
                                const std::string& exit_date, double exit_price, Kind kind, std::string reason,
                                std::int64_t hold_bars, std::string exit_signal_date, double fee_rate,
                                double& cash) {
  cash = pos.shares * exit_price * (1.0 - fee_rate);
  TrendTrade<Kind> trade{symbol,
                         entry_date,
                         round_half_even(pos.entry_price, 2),
                         exit_date,
                         round_half_even(exit_price, 2),
                         kind,
                         std::move(reason),
                         round_half_even((exit_price - pos.entry_price) / pos.entry_price * 100.0, 2),
                         hold_bars,
                         round_half_even(pos.max_profit * 100.0, 2),
                         pos.entry_signal_date,
                         std::move(exit_signal_date)};
  pos.shares = 0.0;
  pos.open = false;
  return trade;
}

// What the macro regime of a bar allows: entries ("RISK_ON" and any unknown text), no
// entries ("RISK_OFF", "INSUFFICIENT_DATA", no regime yet), or no entries and a panic exit
// ("VOL_PANIC").
enum class MacroGate : std::uint8_t { Open, Blocked, Panic };

// For each bar date, the row of `table` dated exactly the same (the later row for a repeated
// date), else the row matched on the nearest earlier bar, else -1: an exact-date reindex
// forward-filled along the bars. The table's dates as us_bar_dates reads them.
std::vector<std::ptrdiff_t> matched_rows(std::span<const Timestamp> bar_dates, const Frame& table);

// The macro gate of every bar from its "regime" text column (KeyError when absent) through
// matched_rows; bars before the first match are Blocked. Without a macro table (nullptr or
// empty) every bar is Open when `allow_unfiltered`, else Blocked.
std::vector<MacroGate> macro_gates(std::span<const Timestamp> bar_dates, const Frame* macro, bool allow_unfiltered);
std::vector<MacroGate> macro_gates(std::span<const std::ptrdiff_t> rows, const Frame& macro);

// The account arguments of every US backtest: a capital that is not a finite number above 0,
// or a rate that is not finite, is a ValueError naming the argument.
inline void check_account_arguments(double initial_capital, double slippage_rate, double fee_rate) {
  if (!(std::isfinite(initial_capital) && initial_capital > 0.0))
    throw ValueError("initial_capital must be a finite number above 0");
  if (!std::isfinite(slippage_rate)) throw ValueError("slippage_rate must be a finite number");
  if (!std::isfinite(fee_rate)) throw ValueError("fee_rate must be a finite number");
}

}  // namespace velora::us_weekly_playbook::fills
