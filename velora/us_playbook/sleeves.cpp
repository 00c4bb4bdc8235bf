// The cycle-channel and low-volatility guard sleeves: one look at the last bar each.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/sleeve_internal.hpp"
#include "velora/us_playbook/trend_internal.hpp"

namespace velora::us_playbook {

namespace {


// The highest high of the `window` bars before the last one; NaN when the table has no such
// bars before the last or one of those highs is missing.
double channel_high_before_last(std::span<const double> high, std::size_t window) {
  const std::size_t n = high.size();
  // The window needs window + 1 bars because the last bar is left out, so today's high is never
  // part of the level that today's close must break.
  if (n < window + 1) return kNaN;
  double hi = high[n - 1 - window];
  // Scans indices n-1-window through n-2: with n = 25 and window 20, that is bars 4 to 23. A
  // single missing high returns NaN rather than a maximum over a gap.
  for (std::size_t i = n - 1 - window; i + 1 < n; ++i) {
    if (std::isnan(high[i])) return kNaN;
    hi = std::max(hi, high[i]);
  }
  return hi;
}

}  // namespace

signal_engines::StrategySignal generate_us_cycle_channel_signals(const Frame& df, std::string_view symbol,
                                                                 std::optional<double> trailing_stop,
                                                                 std::optional<double> current_highest,
                                                                 std::optional<double> pnl_max_pct,
                                                                 const NamedArgs& options) {
  // The dates are checked once here under the name "df"; the checked bars then go to the shared
  // body, which the routed signal calls directly on bars it has already checked.
  const DatedBars bars(df, "df");
  return detail::cycle_channel_signals(*bars, symbol, trailing_stop, current_highest, pnl_max_pct, options);
}

signal_engines::StrategySignal detail::cycle_channel_signals(const Frame& df, std::string_view /*symbol*/,
                                                             std::optional<double> trailing_stop,
                                                             std::optional<double> current_highest,
                                                             std::optional<double> /*pnl_max_pct*/,
                                                             const NamedArgs& options) {
  const std::string date = detail::last_bar_date(df);
  const double close = df.values("close").back();
  const std::span<const double> h = df.values("high");
  const std::span<const double> l = df.values("low");
  const std::span<const double> c = df.values("close");
  const std::size_t n = c.size();
  const ta::Reals atr = ta::ATR(h, l, c, 14);
  // With fewer than 14 rows, or a NaN last ATR, the volatility unit falls back to 2 % of the
  // close: a close of 50 gives 1.0.
  const double c_atr = n >= 14 && !std::isnan(atr.back()) ? atr.back() : close * 0.02;
  // A 20-bar channel: with fewer than 21 rows, or any missing high in the window, it is NaN and no
  // breakout can fire.
  const double channel_high = channel_high_before_last(h, 20);

  const std::optional<double> entry = detail::held_entry_price(options);
  std::vector<std::string> reasons;
  bool buy = false, sell = false;
  std::optional<std::string> tier;
  double stop = 0.0;
  if (entry) {
    // A given highest price is used as it is, even below the close; the caller's stop can
    // only raise the line.
    const double high_ref = current_highest && *current_highest > 0 ? *current_highest : close;
    // The chandelier line hangs 3 ATR below the reference high: a high of 110 with an ATR of 2
    // gives 104.
    double line = high_ref - 3.0 * c_atr;
    // A zero trailing stop counts as absent. A given stop only replaces the line when it is
    // higher: 106 lifts 104 to 106, while 100 leaves it at 104.
    if (trailing_stop && *trailing_stop != 0.0 && *trailing_stop > line) line = *trailing_stop;
    stop = line;
    // The close must fall strictly below the line to sell; a close exactly on it keeps the
    // position.
    if (close < line) {
      sell = true;
      reasons.push_back("跌破周期通道吊灯止损线 (" + fixed(line, 2) + ")");
    }
  } else {
    // When flat, the reported stop sits 2.5 ATR under the close: a close of 100 with an ATR of 2
    // gives 95.
    stop = close - 2.5 * c_atr;
    // A breakout needs the close strictly above the prior channel high; equal does not buy.
    if (n >= 20 && !std::isnan(channel_high) && close > channel_high) {
      buy = true;
      tier = "L3";
      reasons.push_back("突破20日周期商品通道上轨 (" + fixed(channel_high, 2) + ")");
    }
  }
  // The stop is rounded half-even to cents, and no take-profit level is set.
  return signal_engines::StrategySignal({.buy_signal = buy,
                                         .sell_signal = sell,
                                         .signal_tier = tier,
                                         .stop_loss = round_half_even(stop, 2),
                                         .take_profit = 0.0,
                                         .reason = detail::join_reasons(reasons, "周期商品通道跟踪中"),
                                         .state = "CYCLE_CHANNEL",
                                         .date = date});
}

signal_engines::StrategySignal generate_us_low_vol_guard_signals(const Frame& df, std::string_view symbol,
                                                                 std::optional<double> trailing_stop,
                                                                 const NamedArgs& options) {
  const DatedBars bars(df, "df");
  return detail::low_vol_guard_signals(*bars, symbol, trailing_stop, options);
}

signal_engines::StrategySignal detail::low_vol_guard_signals(const Frame& df, std::string_view /*symbol*/,
                                                             std::optional<double> /*trailing_stop*/,
                                                             const NamedArgs& options) {
  const std::string date = detail::last_bar_date(df);
  const std::span<const double> c = df.values("close");
  const double close = c.back();
  // Under 50 bars the average spans the whole history; one bar is below the SMA's minimum
  // period and the library's error reaches the caller.
  const ta::Reals sma = ta::SMA(c, static_cast<int>(std::min<std::size_t>(c.size(), 50)));
  // An empty SMA or a NaN last value falls back to the close itself, so a flat position then meets
  // close >= average and buys.
  const double average = !sma.empty() && !std::isnan(sma.back()) ? sma.back() : close;

  const std::optional<double> entry = detail::held_entry_price(options);
  std::vector<std::string> reasons;
  bool buy = false, sell = false;
  std::optional<std::string> tier;
  // Entry at or above the average, exit only 0.2 % below it: a band that holds a position.
  if (entry) {
    // The exit line is 0.2 % under the average: an average of 100 sells only below 99.8, while
    // entry needed 100 or more.
    if (close < average * 0.998) {
      sell = true;
      reasons.push_back("低波防守标的跌破支撑均线 (" + fixed(average, 2) + ")");
    }
  } else if (close >= average) {
    buy = true;
    tier = "L1";
    reasons.push_back("低波资产稳健站上均线，进入防守配置区间 (" + fixed(close, 2) + " >= " + fixed(average, 2) + ")");
  }
  return signal_engines::StrategySignal({.buy_signal = buy,
                                         .sell_signal = sell,
                                         .signal_tier = tier,
                                         .stop_loss = round_half_even(close * 0.995, 2),
                                         .take_profit = 0.0,
                                         .reason = detail::join_reasons(reasons, "低波防守资产监控中"),
                                         .state = "LOW_VOL_GUARD",
                                         .date = date});
}

}  // namespace velora::us_playbook
