#pragma once
// IWYU pragma: private, include "velora/us_playbook.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_playbook.hpp" instead.
// The waiting orders of the bond, channel and guard sleeve backtests (internal): a buy or a
// sell decided on a close and filled at the next usable open through the backtest account,
// and the intraday stop that supersedes a waiting sell.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "velora/us_playbook/backtest_internal.hpp"

namespace velora::us_playbook::backtest {

// The sleeves read fewer than 30 bars as no data.
inline constexpr std::size_t kSleeveMinBars = 30;

// A period of a parameter record as the indicator library takes it; values beyond an int
// are clamped so that the library refuses them instead of a wrapped number.
inline int ta_period(std::int64_t p) noexcept {
  constexpr std::int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  return static_cast<int>(p < lo ? lo : p > hi ? hi : p);
}

class SleeveOrders {
 public:
  struct Sell {
    Kind kind;
    std::string reason;
    std::size_t signal_bar;
  };

  // A sell waits for a usable open; while it waits the first decision stands.
  bool sell_waiting() const noexcept { return sell_.has_value(); }
  void decide_sell(Kind kind, std::string reason, std::size_t bar) {
    if (!sell_) sell_ = Sell{kind, std::move(reason), bar};
  }
  void decide_buy(std::size_t bar) noexcept { buy_ = bar; }

  // The waiting sell at the open of bar i. It fills only at a usable open, at the open less
  // slippage; the unrounded price return of the closed trade comes back. At an unusable open
  // it keeps waiting.
  std::optional<double> fill_sell(Account& acct, std::size_t i, double open) {
    if (!sell_ || !acct.holding() || !fills::usable_price(open)) return std::nullopt;
    Sell s = std::move(*sell_);
    sell_.reset();
    return acct.sell(i, open, s.kind, std::move(s.reason), s.signal_bar);
  }
  // The waiting buy at the open of bar i: filled at a usable open, else it lapses with the
  // cash kept. True when a position was opened.
  bool fill_buy(Account& acct, std::size_t i) {
    if (!buy_ || acct.holding()) return false;
    const std::size_t signal_bar = *buy_;
    buy_.reset();
    return acct.buy_at_open(i, signal_bar);
  }
  // An intraday stop on bar i at the lower of a usable open and the level (the level when the
  // open is unusable); it closes the position and drops a sell still waiting. Returns the
  // unrounded price return.
  double stop_out(Account& acct, std::size_t i, double open, double level, Kind kind, std::string reason) {
    sell_.reset();
    return acct.sell(i, stop_fill_price(open, level), kind, std::move(reason), i);
  }

 private:
  std::optional<Sell> sell_;
  std::optional<std::size_t> buy_;
};

}  // namespace velora::us_playbook::backtest
