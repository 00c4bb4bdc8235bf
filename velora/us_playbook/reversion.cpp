// The bond mean-reversion sleeve: buy a deeply oversold close on the lower Bollinger band,
// take profit at the middle band (or 8 % over the entry), else leave under the caller's line.
#include <cmath>
#include <string>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/sleeve_internal.hpp"
#include "velora/us_playbook/trend_internal.hpp"

namespace velora::us_playbook {

namespace detail {

// Dates the signal with the last row's index label, as text.
std::string last_bar_date(const Frame& df) {
  // An empty index throws here, before `size() - 1` is taken, so no position outside the index is
  // read.
  if (df.index().empty()) throw IndexError("index -1 is out of bounds for a table without rows");
  const Index& index = df.index();
  return index.label_text(index.size() - 1);
}

// Reads the held position's entry price from the options. An absent, falsy or non-positive value
// means no position. A value that is neither a number nor a boolean throws `TypeError`.
std::optional<double> held_entry_price(const NamedArgs& options) {
  const Value* v = options.find("entry_price");
  if (!v || !truthy(*v)) return std::nullopt;
  if (!v->is_number() && !v->is_boolean())
    throw TypeError("'>' not supported between instances of '" + std::string(type_name(*v)) +
                    "' and 'int' (entry_price)");
  const double price = as_real(*v, "entry_price");
  // The negated test also turns NaN into "no position", as well as zero and negatives.
  if (!(price > 0)) return std::nullopt;
  return price;
}

// Joins the fired rules' reasons with "; ", or returns the idle text when none fired.
std::string join_reasons(const std::vector<std::string>& reasons, const char* idle) {
  return reasons.empty() ? std::string(idle) : text::join(reasons, "; ");
}

}  // namespace detail

signal_engines::StrategySignal generate_us_reversion_signals(const Frame& df, std::string_view symbol,
                                                             std::optional<double> trailing_stop,
                                                             std::optional<double> current_highest,
                                                             std::optional<double> pnl_max_pct,
                                                             const NamedArgs& options) {
  // Wraps `df` as `DatedBars` under the name "df" and passes the wrapped table on. The routed
  // entry reaches the same routine after its own wrap.
  const DatedBars bars(df, "df");
  return detail::reversion_signals(*bars, symbol, trailing_stop, current_highest, pnl_max_pct, options);
}

// `symbol`, `current_highest` and `pnl_max_pct` are accepted but unused. Only `trailing_stop` and
// the `entry_price` option shape the exit.
signal_engines::StrategySignal detail::reversion_signals(const Frame& df, std::string_view /*symbol*/,
                                                         std::optional<double> trailing_stop,
                                                         std::optional<double> /*current_highest*/,
                                                         std::optional<double> /*pnl_max_pct*/,
                                                         const NamedArgs& options) {
  const std::string date = detail::last_bar_date(df);
  // `c.back()` needs at least one row, which the call above has already ensured by throwing on an
  // empty index.
  const std::span<const double> c = df.values("close");
  const double close = c.back();
  const std::span<const double> h = df.values("high");
  const std::span<const double> l = df.values("low");

  // Uses 20-bar SMA Bollinger bands at 2 deviations, plus 14-bar RSI and ATR over the whole
  // series. Only the last value of each is read.
  const ta::BbandsResult bands = ta::BBANDS(c, {.timeperiod = 20, .nbdevup = 2.0, .nbdevdn = 2.0, .matype = ta::MA_SMA});
  const ta::Reals rsi = ta::RSI(c, 14);
  const ta::Reals atr = ta::ATR(h, l, c, 14);
  const double mid = bands.middle[bands.middle.size() - 1];
  const double lower = bands.lower[bands.lower.size() - 1];
  const double r = rsi.back();
  // When ATR is empty or NaN on the last bar, `a` falls back to 2 % of the close. For example,
  // close 100 gives `a` = 2 and a stop of 100 - 4 = 96.
  const double a = !atr.empty() && !std::isnan(atr.back()) ? atr.back() : close * 0.02;

  const std::optional<double> entry = detail::held_entry_price(options);
  std::vector<std::string> reasons;
  bool buy = false, sell = false;
  std::optional<std::string> tier;
  // With an entry price only exits are tested, and without one only the entry rule, so buy and
  // sell never both fire on one bar.
  if (entry) {
    // The middle-band text also reports the 8 % target (its numbers then show a close below
    // the band).
    if (close >= mid || close >= *entry * 1.08) {
      // For example, entry 50, middle band 60 and close 55 exit through 55 >= 54 (the 8 % target),
      // though the close is under the band.
      sell = true;
      reasons.push_back("触及布林中轨均值回归完成 (收盘价=" + fixed(close, 2) + " >= 中轨=" + fixed(mid, 2) + ")");
    } else if (trailing_stop && *trailing_stop != 0.0 && close < *trailing_stop) {
      // The trailing stop counts only when given and non-zero, and only after the take-profit test
      // failed.
      sell = true;
      reasons.push_back("跌破跟踪防守线=" + fixed(*trailing_stop, 2));
    }
  } else if (close <= lower * 1.01 && r <= 38.0) {
    // Entry needs RSI at most 38 and the close no more than 1 % above the lower band. A lower band
    // of 100 admits closes up to 101.
    buy = true;
    tier = "L2";
    reasons.push_back("布林下轨极端超跌 (收盘价=" + fixed(close, 2) + " <= 下轨=" + fixed(lower, 2) +
                      ", RSI=" + fixed(r, 1) + ")");
  }

  // Stop and target are filled on every bar, signal or not: the close minus two ATRs, and the
  // middle band, both rounded half-even to two places.
  return signal_engines::StrategySignal({.buy_signal = buy,
                                         .sell_signal = sell,
                                         .signal_tier = tier,
                                         .stop_loss = round_half_even(close - 2.0 * a, 2),
                                         .take_profit = round_half_even(mid, 2),
                                         .reason = detail::join_reasons(reasons, "均值回归通道观察中"),
                                         .state = "CN_REVERSION",
                                         .date = date});
}

}  // namespace velora::us_playbook
