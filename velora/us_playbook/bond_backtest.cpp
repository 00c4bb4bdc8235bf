// The bond mean-reversion sleeve backtest: Bollinger and RSI entries, a middle-band,
// loss-line and time exit on the close, and an intraday hard stop.
#include <algorithm>
#include <cmath>

#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/backtest_internal.hpp"
#include "velora/us_playbook/sleeve_orders.hpp"

namespace velora::us_playbook {
namespace {

using namespace backtest;

// Entry signals need this many bars whatever the periods.
constexpr std::size_t kWarmUp = 25;
// The ATR window of the hard stop is fixed.
constexpr int kAtrPeriod = 14;

struct BondIndicators {
  ta::BbandsResult bands;  // middle and lower are read
  ta::Reals rsi, atr;
};

BondIndicators bond_indicators(const Bars& b, const USReversionPairParams& cfg) {
  const ta::BbandsParams bb{.timeperiod = ta_period(cfg.bb_period), .nbdevup = cfg.bb_std, .nbdevdn = cfg.bb_std,
                            .matype = ta::MA_SMA};
  BondIndicators x{ta::BBANDS(b.close, bb), {}, {}};
  x.rsi = ta::RSI(b.close, ta_period(cfg.rsi_period));
  x.atr = ta::ATR(b.high, b.low, b.close, kAtrPeriod);
  return x;
}

// The tighter of the percentage stop and the ATR stop below the entry fill; 1.5 % of the
// fill stands in for a missing ATR.
double bond_stop_level(double entry, double atr, const USReversionPairParams& cfg) {
  const double c_atr = std::isnan(atr) ? entry * 0.015 : atr;
  const double pct_stop = entry * (1.0 - cfg.hard_stop_pct);
  const double atr_stop = entry - cfg.hard_stop_atr_mult * c_atr;
  return pct_stop > atr_stop ? pct_stop : atr_stop;
}

// The first exit rule that holds on the close of bar i decides.
void decide_bond_exit(SleeveOrders& orders, std::size_t i, double c, double mid, const fills::LongPosition& pos,
                      const USReversionPairParams& cfg) {
  const double c_mid = std::isnan(mid) ? c : mid;
  const double cur_pnl = (c - pos.entry_price) / pos.entry_price;
  if (c >= c_mid)
    orders.decide_sell(Kind::PROFIT_LOCK, "触及布林中轨均值回归完成 (Close: " + fixed(c, 2) + " >= Mid: " + fixed(c_mid, 2) + ")", i);
  else if (cur_pnl <= -cfg.hard_stop_pct)
    orders.decide_sell(Kind::HARD_STOP, "收盘跌破 -" + fixed(cfg.hard_stop_pct * 100.0, 1) + "% 防守止损线", i);
  else if (static_cast<std::int64_t>(i - pos.entry_idx) >= cfg.time_stop_bars)
    orders.decide_sell(Kind::TRAILING_STOP,
                       "均值回归超期未达中轨 (持有已满 " + std::to_string(cfg.time_stop_bars) + " 个交易日)", i);
}

}  // namespace

USTrendBacktestResult run_us_reversion_pair_strategy(const Frame& df, const USReversionPairOptions& opt) {
  check_account_arguments(opt.initial_capital, opt.slippage_rate, opt.fee_rate);
  if (df.rows() < kSleeveMinBars) return USTrendBacktestResult(opt.symbol);
  const USReversionPairParams cfg = opt.params.value_or(USReversionPairParams{});
  const Bars b = sorted_bars(df, BarColumns::Prices);
  const std::size_t n = b.size();
  const BondIndicators x = bond_indicators(b, cfg);
  const StartWindow window = start_window(opt.start_date, b.dates, 0, UnreadableStart::Raise);

  Account acct(b, opt.symbol, opt.initial_capital, opt.slippage_rate, opt.fee_rate);
  SleeveOrders orders;
  const std::size_t first_signal = std::max(window.index, kWarmUp);
  for (std::size_t i = 0; i < n; ++i) {
    const double o = b.open[i], h = b.high[i], l = b.low[i], c = b.close[i];
    // Waiting orders at the open: none fills at an unusable open.
    orders.fill_sell(acct, i, o);
    orders.fill_buy(acct, i);
    fills::LongPosition& pos = acct.position();
    // The intraday hard stop, also on the bar of the entry fill.
    if (pos.open) {
      const double stop = bond_stop_level(pos.entry_price, x.atr[i], cfg);
      if (l <= stop) orders.stop_out(acct, i, o, stop, Kind::HARD_STOP, "盘中跌破债券硬止损线 (" + fixed(stop, 2) + ")");
    }
    acct.mark(i);
    if (pos.open) {
      // The bar's high counts towards the best profit, which never falls below 0.
      const double up = (h - pos.entry_price) / pos.entry_price;
      if (up > pos.max_profit) pos.max_profit = up;
      decide_bond_exit(orders, i, c, x.bands.middle[i], pos, cfg);
    } else if (i >= first_signal) {
      // At or just above the lower band with an oversold RSI.
      const double lower = x.bands.lower[i], rsi = x.rsi[i];
      if (!std::isnan(lower) && !std::isnan(rsi) && c <= lower * cfg.lower_band_buffer && rsi <= cfg.rsi_oversold_threshold)
        orders.decide_buy(i);
    }
  }
  acct.settle();
  return performance_tail(std::move(acct.trades()), acct.equity_curve(), b, window, opt.initial_capital, opt.symbol);
}

}  // namespace velora::us_playbook
