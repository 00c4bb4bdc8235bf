// The weekly super-trend backtest and its metrics step.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "velora/core/numbers.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/us_weekly_playbook.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/us_weekly_playbook/internal.hpp"

namespace velora::us_weekly_playbook {
namespace {

constexpr std::size_t kWarmUp = 40;
constexpr std::size_t kMinBars = 45;
using Kind = USWeeklyTideSignalType;

using Gate = fills::MacroGate;

// The bars in ascending date order, as contiguous columns.
struct WeeklyBars {
  std::vector<Timestamp> dates;
  std::vector<double> open, high, low, close, volume;
  std::size_t size() const { return dates.size(); }
};

WeeklyBars sorted_bars(const Frame& df) {
  const Index dates = fills::row_index(df, "df");
  const std::optional<std::vector<std::size_t>> order = sorted_unique_rows(dates, dated_what(df, "df"));
  const std::size_t n = dates.size();
  auto row = [&](std::size_t k) { return order ? (*order)[k] : k; };
  WeeklyBars b;
  auto take = [&](std::string_view name, std::vector<double>& out) {
    const std::span<const double> v = df.values(name);
    if (!order) {
      out.assign(v.begin(), v.end());
      return;
    }
    out.resize(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = v[row(k)];
  };
  b.dates.resize(n);
  for (std::size_t k = 0; k < n; ++k) b.dates[k] = dates.timestamp(row(k));
  take("close", b.close);
  take("high", b.high);
  take("low", b.low);
  take("open", b.open);
  take("volume", b.volume);
  return b;
}

struct Indicators {
  std::vector<double> kama, er, sma12_er, ema4, sma10, sma40, atr10, vol_sma10, donchian_high_10w, high_10w;
};

// Highest of `window` highs ending at i (or at i-1 when `exclude_current`); NaN while fewer
// than `window` bars exist or when a high in the window is missing.
std::vector<double> rolling_high(const std::vector<double>& high, std::size_t window, bool exclude_current) {
  const Series s(high);
  std::vector<double> m = Rolling(s, window, window).max().release();
  if (!exclude_current) return m;
  std::vector<double> out(high.size(), kNaN);
  for (std::size_t i = 1; i < high.size(); ++i) out[i] = m[i - 1];
  return out;
}

Indicators indicators(const WeeklyBars& b) {
  Indicators x;
  std::tie(x.kama, x.er) = calculate_kama(b.close, 10, 2, 30);
  x.sma12_er = ta::SMA(x.er, 12);  // starts after the ratio's leading NaNs
  x.ema4 = ta::EMA(b.close, 4);
  x.sma10 = ta::SMA(b.close, 10);
  x.sma40 = ta::SMA(b.close, 40);
  x.atr10 = ta::ATR(b.high, b.low, b.close, 10);
  x.vol_sma10 = ta::SMA(b.volume, 10);
  x.donchian_high_10w = rolling_high(b.high, 10, true);
  x.high_10w = rolling_high(b.high, 10, false);
  return x;
}

struct PendingSell {
  bool set = false;
  Kind kind = Kind::TRAILING_STOP;
  std::size_t signal_bar = 0;
  std::string reason;
};

std::string stop_text(double v) { return fixed(v, 2); }

// The metrics step: the evaluation window from `start_bar`, trades entered on or after the
// parsed start date, and the metrics to two decimals.
USWeeklyTideBacktestResult evaluate(std::vector<USWeeklyTideTrade> trades, const std::vector<double>& equity,
                                    const WeeklyBars& b, std::size_t start_bar, double capital,
                                    const std::optional<Timestamp>& start, const std::string& symbol) {
  USWeeklyTideBacktestResult out(symbol);
  if (start_bar >= b.size()) return out;
  if (start) {
    std::erase_if(trades, [&](const USWeeklyTideTrade& t) { return time::parse_date(t.entry_date) < *start; });
  }
  const std::span<const double> window(equity.data() + start_bar, equity.size() - start_bar);
  out.equity_series = Series(Index(std::vector<Timestamp>(b.dates.begin() + static_cast<std::ptrdiff_t>(start_bar), b.dates.end())),
                             std::vector<double>(window.begin(), window.end()));
  out.total_trades = static_cast<std::int64_t>(trades.size());
  std::vector<double> returns;
  returns.reserve(trades.size());
  for (const auto& t : trades) {
    returns.push_back(t.return_pct);
    if (t.return_pct > 0) ++out.win_trades;
  }
  out.win_rate = out.total_trades > 0 ? round_half_even(static_cast<double>(out.win_trades) / static_cast<double>(out.total_trades) * 100.0, 2) : 0.0;
  const double last = window.back();
  out.total_return_pct = round_half_even((last - capital) / capital * 100.0, 2);
  const double days = window.size() >= 2 ? static_cast<double>(time::days_between(b.dates[start_bar], b.dates.back())) : 1.0;
  out.cagr = round_half_even(perf::cagr(last / capital, days, 0.1) * 100.0, 2);
  out.sharpe_ratio = round_half_even(perf::sharpe_ratio(window, std::sqrt(52.0), 6, 1e-6), 2);
  out.max_drawdown_pct = round_half_even(perf::max_drawdown(window) * 100.0, 2);
  out.profit_factor = round_half_even(perf::profit_factor(returns, 0.0001, 99.0, 1.0), 2);
  out.trades = std::move(trades);
  return out;
}

}  // namespace

USWeeklyTideBacktestResult run_us_weekly_super_trend_strategy(const Frame& df, const SuperTrendOptions& opt) {
  fills::check_account_arguments(opt.initial_capital, opt.slippage_rate, opt.fee_rate);
  if (df.rows() < kMinBars) return USWeeklyTideBacktestResult(opt.symbol);

  const WeeklyBars b = sorted_bars(df);
  const std::size_t n = b.size();
  const Indicators x = indicators(b);
  const std::vector<Gate> gate = fills::macro_gates(b.dates, opt.macro_series, opt.allow_unfiltered_macro);

  std::optional<Timestamp> start;
  std::size_t start_bar = kWarmUp;
  if (opt.start_date && !opt.start_date->empty()) {
    // A start date is a day: its time of day, if any, is dropped.
    start = time::parse_general_date(*opt.start_date);
    if (start) {
      start = time::floor_day(*start);
      const auto pos = static_cast<std::size_t>(std::lower_bound(b.dates.begin(), b.dates.end(), *start) - b.dates.begin());
      start_bar = std::max(start_bar, pos);
    }
  }

  const double slip = opt.slippage_rate, fee = opt.fee_rate;
  std::vector<double> equity_curve(n, opt.initial_capital);
  std::vector<USWeeklyTideTrade> trades;
  fills::LongPosition pos;
  double cash = opt.initial_capital;
  bool pending_buy = false;
  std::size_t pending_buy_bar = 0;
  double pending_buy_atr = 0.0;
  PendingSell sell;
  // Date texts are made only for the bars a trade names.
  auto date_text = [&](std::size_t i) { return time::format_date(b.dates[i]); };

  auto close_at = [&](std::size_t i, double price, Kind kind, std::string reason, std::int64_t hold,
                      std::size_t exit_signal_bar) {
    trades.push_back(fills::close_position(pos, opt.symbol, date_text(pos.entry_idx), date_text(i), price, kind,
                                           std::move(reason), hold, date_text(exit_signal_bar), fee, cash));
  };

  for (std::size_t i = kWarmUp; i < n; ++i) {
    const double o = b.open[i], h = b.high[i], l = b.low[i], c = b.close[i], v = b.volume[i];
    const bool open_usable = fills::usable_price(o);
    // 1. At the open: the gap below the stop, else the pending sell. Neither fills at an
    // unusable open, where the pending sell waits for the next one.
    if (pos.open && open_usable) {
      const auto hold = static_cast<std::int64_t>(i - pos.entry_idx);
      if (o < pos.hard_stop) {
        close_at(i, fills::sell_price(o, slip), Kind::HARD_STOP,
                 "次周开盘跳空跌破初始硬止损 (" + stop_text(pos.hard_stop) + ")", hold, i - 1);
      } else if (sell.set) {
        close_at(i, fills::sell_price(o, slip), sell.kind, sell.reason, hold, sell.signal_bar);
      }
    }
    if (open_usable || !pos.open) sell.set = false;
    // 2. The pending buy fills at a usable open, or lapses with the cash kept.
    if (pending_buy) {
      pending_buy = false;
      if (open_usable) {
        pos.enter(i, o, slip, fee, cash, date_text(pending_buy_bar));
        pos.hard_stop = fills::initial_hard_stop(pos.entry_price, pending_buy_atr);
      }
    }
    // 3. Inside the bar: the new high, then the hard stop.
    if (pos.open) {
      pos.mark_high(h);
      if (l < pos.hard_stop) {
        close_at(i, fills::sell_price(pos.hard_stop, slip), Kind::HARD_STOP,
                 "盘中触发初始硬止损 (" + stop_text(pos.hard_stop) + ")", static_cast<std::int64_t>(i - pos.entry_idx), i);
        sell.set = false;
      }
    }
    if (!pos.open) {
      // 4. Flat at the close: the entry rules.
      equity_curve[i] = cash;
      if (i >= start_bar && gate[i] == Gate::Open) {
        const bool breakout = c > x.donchian_high_10w[i] && x.kama[i] > x.kama[i - 1] && x.er[i] > x.sma12_er[i] &&
                              c > x.sma40[i];
        const bool bull = c > x.sma40[i] && x.ema4[i] > x.sma10[i];
        const bool near_ema4 = l <= x.ema4[i] + 0.8 * x.atr10[i] && h >= x.ema4[i] - 0.8 * x.atr10[i];
        const bool reversal = c > o && c > b.close[i - 1] && v >= 0.8 * x.vol_sma10[i];
        if (breakout || (bull && near_ema4 && reversal)) {
          pending_buy = true;
          pending_buy_bar = i;
          pending_buy_atr = x.atr10[i];
        }
      }
    } else {
      // 5. Holding at the close: the exit rules, first match decides. A sell still waiting
      // for a usable open keeps its first decision.
      pos.max_profit = (pos.highest - pos.entry_price) / pos.entry_price;
      if (!sell.set) {
        const double chandelier = x.high_10w[i] - 3.0 * x.atr10[i];
        auto decide = [&](Kind kind, std::string reason) {
          sell = {true, kind, i, std::move(reason)};
        };
        if (gate[i] == Gate::Panic)
          decide(Kind::MACRO_RISK_OFF, "宏观极速恐慌 (VOL_PANIC) 避险离场");
        else if (pos.max_profit >= 0.3 && c < x.ema4[i])
          decide(Kind::PROFIT_LOCK, "高位浮盈 (>30%) 跌破 EMA4 锁定利润");
        else if (pos.max_profit >= 0.15 && c < x.sma10[i])
          decide(Kind::PROFIT_LOCK, "中期浮盈 (>15%) 跌破 SMA10 保护离场");
        else if (c < chandelier)
          decide(Kind::TRAILING_STOP, "跌破 10周 Chandelier 吊灯止损线 (" + stop_text(chandelier) + ")");
      }
      equity_curve[i] = pos.shares * c;
    }
  }
  // 7. End of data: an open position is settled at the last close.
  if (pos.open) {
    close_at(n - 1, fills::sell_price(b.close[n - 1], slip), Kind::TRAILING_STOP, "回测期末未平仓结算",
             static_cast<std::int64_t>(n - 1 - pos.entry_idx), n - 1);
    equity_curve[n - 1] = cash;
  }
  return evaluate(std::move(trades), equity_curve, b, start_bar, opt.initial_capital, start, opt.symbol);
}

}  // namespace velora::us_weekly_playbook
