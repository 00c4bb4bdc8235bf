#pragma once
// IWYU pragma: private, include "velora/us_weekly_playbook.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_weekly_playbook.hpp" instead.
// The fills, trade records and macro gate shared by the US sleeve backtests (the weekly
// super-trend here, the daily sleeves of the US playbook).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_weekly_playbook.hpp"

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

// The dates `table`'s rows are read by (core's row_dates) as an index, a missing one kept as
// missing; a table without any (row numbers, no date column) is a ValueError naming `what`:
// its caller groups, sorts or matches by date.
Index row_index(const Frame& table, std::string_view what);
// The index of a table its entry has dated (DatedBars, checked_bars), with the same
// ValueError for one that has no dates.
const Index& dated_index(const Frame& dated, std::string_view what);

// For each bar date, the row of `table` dated exactly the same, else the row matched on the
// nearest earlier bar, else -1: an exact-date reindex forward-filled along the bars. The
// table's dates as core reads them, ascending strictly (a ValueError naming macro_series
// otherwise: the macro table is the one table read through here).
std::vector<std::ptrdiff_t> matched_rows(std::span<const Timestamp> bar_dates, const Frame& table);

// The macro gate of every bar from its "regime" text column (KeyError when absent) through
// matched_rows; bars before the first match are Blocked. Without a macro table (nullptr or
// empty) every bar is Open when `allow_unfiltered`, else Blocked.
std::vector<MacroGate> macro_gates(std::span<const Timestamp> bar_dates, const Frame* macro, bool allow_unfiltered);
inline std::vector<MacroGate> macro_gates(std::span<const Timestamp> bar_dates, const std::shared_ptr<const Frame>& macro,
                                          bool allow_unfiltered) {
  return macro_gates(bar_dates, macro.get(), allow_unfiltered);
}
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
