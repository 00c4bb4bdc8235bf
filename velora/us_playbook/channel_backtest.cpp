// The commodity cycle-channel sleeve backtest: breakouts above the previous channel high
// over the trend EMA, a Chandelier trail on the close, an intraday hard stop and cooldowns
// after runs of losing exits.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/backtest_internal.hpp"
#include "velora/us_playbook/sleeve_orders.hpp"

namespace velora::us_playbook {
namespace {

using namespace backtest;

struct ChannelIndicators {
  std::vector<double> donchian_high;
  ta::Reals ema, atr;
};

// Highest high of the `period` bars before each bar (the bar itself excluded); NaN while
// fewer bars exist or when one of those highs is missing.
std::vector<double> previous_channel_high(const std::vector<double>& high, std::size_t period) {
  std::vector<double> out = ops::rolling_max(high, period, period);
  for (std::size_t i = out.size(); i-- > 1;) out[i] = out[i - 1];
  if (!out.empty()) out[0] = kNaN;
  return out;
}

ChannelIndicators channel_indicators(const Bars& b, const USCycleChannelParams& cfg) {
  ChannelIndicators x;
  x.donchian_high = previous_channel_high(b.high, static_cast<std::size_t>(std::max<std::int64_t>(cfg.donchian_period, 1)));
  x.ema = ta::EMA(b.close, ta_period(cfg.ema_trend_period));
  x.atr = ta::ATR(b.high, b.low, b.close, ta_period(cfg.atr_period));
  return x;
}

// Losing exits in a row and the bar of the last one: they set the wait before a new entry.
struct LossStreak {
  std::int64_t count = 0;
  std::int64_t last_loss_bar = -999;

  void loss(std::size_t bar) noexcept {
    ++count;
    last_loss_bar = static_cast<std::int64_t>(bar);
  }
  // A gain or a flat exit ends the run; the last loss keeps its bar.
  void gain() noexcept { count = 0; }
  bool cooled_down(std::size_t bar, const USCycleChannelParams& cfg) const noexcept {
    const std::int64_t needed = count >= cfg.cooldown_loss_tier2   ? cfg.cooldown_bars_tier2
                                : count >= cfg.cooldown_loss_tier1 ? cfg.cooldown_bars_tier1
                                                                   : 0;
    return static_cast<std::int64_t>(bar) - last_loss_bar >= needed;
  }
};

// 2 % of the fill stands in for a missing ATR.
double channel_atr(double atr, double entry) noexcept { return std::isnan(atr) ? entry * 0.02 : atr; }

// The ATR stop below the entry fill, but never more than hard_stop_max_pct below it.
double channel_hard_stop(double entry, double c_atr, const USCycleChannelParams& cfg) noexcept {
  const double atr_stop = entry - cfg.hard_stop_atr_mult * c_atr;
  const double floor_stop = entry * (1.0 - cfg.hard_stop_max_pct);
  return atr_stop > floor_stop ? atr_stop : floor_stop;
}

// The multiplier as the reason text shows it: the shortest form that reads back, a whole
// number without decimals (3.5 is "3.5", 3 is "3").
std::string plain_number(double x) {
  if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x);
  return std::string(buf.data(), res.ptr);
}

}  // namespace

USTrendBacktestResult run_us_cycle_channel_strategy(const Frame& df, const USCycleChannelOptions& opt) {
  check_account_arguments(opt.initial_capital, opt.slippage_rate, opt.fee_rate);
  if (df.rows() < kSleeveMinBars) return USTrendBacktestResult(opt.symbol);
  const USCycleChannelParams cfg = opt.params.value_or(USCycleChannelParams{});
  const Bars b = sorted_bars(df, BarColumns::Prices);
  const std::size_t n = b.size();
  const ChannelIndicators x = channel_indicators(b, cfg);
  const StartWindow window = start_window(opt.start_date, b.dates, 0, UnreadableStart::Raise);
  const std::string trail_text = "跌破 " + plain_number(cfg.trailing_atr_mult) + " ATR 周期通道吊灯止损线 (";

  Account acct(b, opt.symbol, opt.initial_capital, opt.slippage_rate, opt.fee_rate);
  SleeveOrders orders;
  LossStreak streak;
  const std::int64_t first_signal = std::max(static_cast<std::int64_t>(window.index), cfg.ema_trend_period);
  for (std::size_t i = 0; i < n; ++i) {
    const double o = b.open[i], h = b.high[i], l = b.low[i], c = b.close[i];
    // The waiting exit at a usable open: a fill below the entry is a loss, else the run ends.
    if (const auto ret = orders.fill_sell(acct, i, o)) *ret < 0.0 ? streak.loss(i) : streak.gain();
    // The waiting entry; the highest price starts at the raw open.
    orders.fill_buy(acct, i);
    fills::LongPosition& pos = acct.position();
    // The bar's high, then the intraday hard stop, which always counts as a loss.
    if (pos.open) {
      if (h > pos.highest) pos.highest = h;
      const double stop = channel_hard_stop(pos.entry_price, channel_atr(x.atr[i], pos.entry_price), cfg);
      if (l <= stop) {
        orders.stop_out(acct, i, o, stop, Kind::HARD_STOP, "触发大宗周期硬止损 (" + fixed(stop, 2) + ")");
        streak.loss(i);
      }
    }
    acct.mark(i);
    if (pos.open) {
      // The Chandelier trail on the close, below the highest price since the entry.
      const double up = (pos.highest - pos.entry_price) / pos.entry_price;
      if (up > pos.max_profit) pos.max_profit = up;
      const double chan_stop = pos.highest - cfg.trailing_atr_mult * channel_atr(x.atr[i], pos.entry_price);
      if (c < chan_stop) orders.decide_sell(Kind::TRAILING_STOP, trail_text + fixed(chan_stop, 2) + ")", i);
    } else if (static_cast<std::int64_t>(i) >= first_signal && streak.cooled_down(i, cfg)) {
      // A close strictly above both the previous channel high and the trend EMA.
      const double don = x.donchian_high[i], ema = x.ema[i];
      if (!std::isnan(don) && !std::isnan(ema) && c > don && c > ema) orders.decide_buy(i);
    }
  }
  acct.settle();
  return performance_tail(std::move(acct.trades()), acct.equity_curve(), b, window, opt.initial_capital, opt.symbol);
}

}  // namespace velora::us_playbook
