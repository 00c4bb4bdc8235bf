#pragma once
// IWYU pragma: private, include "velora/us_playbook.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_playbook.hpp" instead.
// The execution frame shared by the daily single-symbol US backtests (super-trend, bond
// reversion, cycle channel, low-volatility guard): sorted bar columns, the start window,
// an account that fills at usable opens, records trades and marks the equity curve, the
// end-of-data settlement and the performance tail. Each sleeve adds its own indicators,
// signals and stops; fills, trade records and metrics live here and in
// us_weekly_playbook::fills, once.
//
// A decision taken on the close of bar t fills at the open of bar t+1. An open that is not a
// finite number above 0 fills nothing: a pending buy lapses with the cash kept, a pending
// sell waits for the next usable open.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_weekly_playbook.hpp"
#include "velora/us_weekly_playbook/internal.hpp"

namespace velora::us_playbook::backtest {

namespace fills = us_weekly_playbook::fills;
using Kind = USTrendSignalType;

// Reason text of a position settled after the last bar.
inline constexpr std::string_view kSettlementReason = "回测期末未平仓结算";

// Two-decimal rounding of every rounded trade and result field: nearest hundredth of the
// stored double, exact ties to the even hundredth.
inline double round2(double x) { return round_half_even(x, 2); }

// The account arguments, checked before any work (ValueError naming the argument).
using fills::check_account_arguments;

// ---- bars ---------------------------------------------------------------------------------

// Which price columns a sleeve reads besides "open" and "close".
enum class BarColumns : std::uint8_t { OpenClose, Prices, PricesVolume };

// The bars in ascending date order as contiguous columns; columns not asked for stay empty.
struct Bars {
  std::vector<Timestamp> dates;
  std::vector<double> open, high, low, close, volume;
  std::vector<std::size_t> order;  // the table row of each bar, for further columns
  std::size_t size() const noexcept { return dates.size(); }
  std::string date_text(std::size_t i) const { return time::format_date(dates[i]); }
};

// The dates core reads (a time index, else a date column); rows sorted by date. A row
// without a date or a date given twice is a ValueError naming df. A missing column is the
// table's KeyError, read in the order close, high, low, open, volume.
Bars sorted_bars(const Frame& df, BarColumns columns);
// A further double column of the table in bar order.
std::vector<double> sorted_column(const Frame& df, const Bars& bars, std::string_view name);

// ---- start window -------------------------------------------------------------------------

// What a sleeve does with a start date it cannot read.
enum class UnreadableStart : std::uint8_t { Ignore, Raise };

// The first bar of the evaluation window and the start day that filters trades.
struct StartWindow {
  std::size_t index = 0;             // first decision bar and first equity point; n: no window
  std::optional<Timestamp> day;      // midnight of the parsed start date; none: no filter
};

// `start_date` absent or empty: `floor`. Otherwise it is read once with the general date
// reader (a start date is a day: a time of day is dropped) and the index is the first bar on
// or after that day (n when every bar is earlier), never below `floor`. Unreadable text is
// ignored (the floor, no trade filter) or a ValueError naming start_date.
StartWindow start_window(const std::optional<std::string>& start_date, std::span<const Timestamp> dates,
                         std::size_t floor, UnreadableStart on_unreadable);

// ---- account ------------------------------------------------------------------------------

// A stop that fills at the lower of the open and the stop level: the open when it is usable
// and below the level, otherwise the level.
inline double stop_fill_price(double open, double stop) noexcept {
  return fills::usable_price(open) && open < stop ? open : stop;
}

// Cash, one long position of fractional shares, the closed trades and the equity curve of
// one run. The curve starts at the capital on every bar; mark() writes the bars visited.
class Account {
 public:
  Account(const Bars& bars, const std::string& symbol, double initial_capital, double slippage_rate,
          double fee_rate);

  bool holding() const noexcept { return pos_.open; }
  fills::LongPosition& position() noexcept { return pos_; }
  const fills::LongPosition& position() const noexcept { return pos_; }
  double cash() const noexcept { return cash_; }

  // A pending buy at the open of bar i: the whole cash after the fee at open x (1 + slippage)
  // when the open is usable (true); otherwise nothing happens and the order lapses (false).
  bool buy_at_open(std::size_t i, std::size_t signal_bar);

  // Closes the position on bar i at `price` less slippage: the cash after the fee and the
  // trade (hold_bars = i - entry bar). Returns the unrounded price return as a fraction.
  double sell(std::size_t i, double price, Kind kind, std::string reason, std::size_t exit_signal_bar);

  // Account value at the close of bar i: shares x close while holding, else the cash.
  void mark(std::size_t i) noexcept { equity_curve_[i] = pos_.open ? pos_.shares * bars_.close[i] : cash_; }

  // After the last bar: a position still held is sold at the last close less slippage, typed
  // TRAILING_STOP with the settlement reason and the last date as both exit dates; the last
  // equity point becomes the settled cash. Returns whether a position was settled.
  bool settle();

  const std::vector<double>& equity_curve() const noexcept { return equity_curve_; }
  std::vector<USTrendTrade>& trades() noexcept { return trades_; }

 private:
  const Bars& bars_;
  const std::string& symbol_;
  double slippage_rate_, fee_rate_;
  double cash_;
  fills::LongPosition pos_;
  std::vector<USTrendTrade> trades_;
  std::vector<double> equity_curve_;
};

// ---- performance tail ---------------------------------------------------------------------

// The result of a run: trades entered on or after the start day (all when there is none),
// the equity curve from the start index (the empty result when that is n), rescaled to the
// capital when its first value differs and is above 0, and the metrics to two decimals
// (Sharpe of daily changes x sqrt(252) from 11 changes on, profit factor 1.0 without trades
// and 99.0 without losses, buy-and-hold on raw closes from the start bar).
USTrendBacktestResult performance_tail(std::vector<USTrendTrade> trades, std::span<const double> equity_curve,
                                       const Bars& bars, const StartWindow& start, double initial_capital,
                                       const std::string& symbol, std::int64_t heat_rejected_count = 0);

// ---- super-trend decisions ------------------------------------------------------------------

namespace super_trend {

// The broad indexes SPY, QQQ, DIA, VTI after upper-casing, trimming and removing a leading
// "US." and a trailing ".US" ("US_QQQ" stays unknown).
bool is_broad_index(std::string_view symbol);

// Lagging bars of `symbol` against the benchmark closes `bench` (empty: none): the close over
// the benchmark (1.0 where the benchmark is missing, 0 or negative), its position in the range
// of the last rs_window_period values (from 20 values on) strictly below the threshold while
// the slope of its 5-bar EMA is at most 0. None when the filter is off or the symbol is SPY
// after removing every "US." and "US_".
std::vector<std::uint8_t> lagging_flags(std::span<const double> close, std::span<const double> bench,
                                        std::string_view symbol, const USTrendParams& cfg);

// Bars an entry must wait after the last losing exit: the second tier first, then the first.
std::int64_t cooldown_bars(std::int64_t consecutive_losses, const USTrendParams& cfg);

// The values of one close the entry patterns read.
struct EntryBar {
  double open, high, low, close, volume, prev_close;
  double kama, prev_kama, er, donchian_high, sma200, ema20, sma50, atr14, vol_sma20;
};
// BREAKOUT_BUY (also when the bar is a pullback too), PULLBACK_BUY, or none.
std::optional<Kind> entry_pattern(const EntryBar& bar, const USTrendParams& cfg);

// The values of one close and of the held position the exit rules read.
struct ExitBar {
  double close, ema20, sma50, high_20d, atr20, atr14;
  fills::MacroGate gate;
};
struct ExitDecision {
  Kind kind;
  std::string reason;
};
// The first exit rule that holds: panic, high and middle profit locks, the leaders' moat, the
// Chandelier line (with the break-even floor for symbols that are no strong leader).
std::optional<ExitDecision> exit_rule(const ExitBar& bar, const fills::LongPosition& pos, const USTrendParams& cfg,
                                      bool broad_index);

}  // namespace super_trend

}  // namespace velora::us_playbook::backtest
