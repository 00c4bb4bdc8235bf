// The low-volatility guard sleeve backtest: held while the close stands on its trend and
// filter averages, left when it falls below the trend average by more than a small band.
#include <algorithm>
#include <cmath>

#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/backtest_internal.hpp"
#include "velora/us_playbook/sleeve_orders.hpp"

namespace velora::us_playbook {

USTrendBacktestResult run_us_low_vol_guard_strategy(const Frame& df, const USLowVolGuardOptions& opt) {
  using namespace backtest;
  check_account_arguments(opt.initial_capital, opt.slippage_rate, opt.fee_rate);
  if (df.rows() < kSleeveMinBars) return USTrendBacktestResult(opt.symbol);
  const USLowVolGuardParams cfg = opt.params.value_or(USLowVolGuardParams{});
  const Bars b = sorted_bars(df, BarColumns::OpenClose);
  const std::size_t n = b.size();
  // Both averages shrink to the whole table when it is shorter than their period.
  const auto n64 = static_cast<std::int64_t>(n);
  const ta::Reals trend = ta::SMA(b.close, ta_period(std::min(cfg.sma_trend_period, n64)));
  const ta::Reals filter = ta::SMA(b.close, ta_period(std::min(cfg.sma_filter_period, n64)));
  const StartWindow window = start_window(opt.start_date, b.dates, 0, UnreadableStart::Raise);

  Account acct(b, opt.symbol, opt.initial_capital, opt.slippage_rate, opt.fee_rate);
  SleeveOrders orders;
  const std::int64_t first_signal = std::max(static_cast<std::int64_t>(window.index), cfg.sma_filter_period);
  for (std::size_t i = 0; i < n; ++i) {
    const double o = b.open[i], c = b.close[i];
    orders.fill_sell(acct, i, o);
    orders.fill_buy(acct, i);
    acct.mark(i);
    fills::LongPosition& pos = acct.position();
    if (pos.open) {
      // The best unrealised profit counts closes only, from 0.0.
      const double up = (c - pos.entry_price) / pos.entry_price;
      if (up > pos.max_profit) pos.max_profit = up;
      if (!std::isnan(trend[i]) && c < trend[i] * (1.0 - cfg.rebalance_tolerance_pct))
        orders.decide_sell(Kind::TRAILING_STOP, "跌破低波资产支撑均线 (" + fixed(trend[i], 2) + ")", i);
    } else if (static_cast<std::int64_t>(i) >= first_signal && !std::isnan(trend[i]) && !std::isnan(filter[i]) &&
               c >= trend[i] && c >= filter[i]) {
      orders.decide_buy(i);
    }
  }
  acct.settle();
  return performance_tail(std::move(acct.trades()), acct.equity_curve(), b, window, opt.initial_capital, opt.symbol);
}

}  // namespace velora::us_playbook
