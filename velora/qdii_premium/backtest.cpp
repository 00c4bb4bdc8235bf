// The single-ETF backtest: one position at a time, decided and filled at the domestic close.
#include <cmath>
#include <string>
#include <algorithm>
#include <utility>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/time.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/qdii_premium/internal.hpp"

namespace velora::qdii_premium {

namespace {

using detail::Prepared;

// Both input tables must hold at least this many rows, and so must the aligned table from prepare;
// otherwise the result is empty and no error is raised.
constexpr std::size_t kMinBacktestRows = 120;
constexpr std::size_t kFirstBar = 60;  // bars before only warm the indicators up
// Positions are bought in whole lots of 100 shares, and always at least one lot, even when equity
// cannot pay for it.
constexpr double kLot = 100.0;
// Annualises the Sharpe ratio by sqrt(252) and turns a bar count into years for CAGR.
constexpr double kBarsPerYear = 252.0;

}  // namespace

// No table, or an empty one: never panic.
std::vector<bool> detail::panic_by_bar(const Frame* macro, const Index& dates) {
  std::vector<bool> panic(dates.size(), false);
  if (macro == nullptr || macro->empty()) return panic;
  if (macro->column_type("regime") != ColumnType::Text) return panic;  // numbers never read "VOL_PANIC"
  const TextView regime = macro->text("regime");
  // (date, row) in date order: a row without a date matches no day and is left out; a date
  // given twice would match one day with two regimes, and is refused.
  const std::optional<std::vector<std::size_t>> order =
      sorted_unique_rows(macro->index(), "macro_series", MissingDates::LeaveOut);
  // Pairs of (timestamp, row), binary searched by row_at; when no order comes back the rows are
  // taken as stored, and lower_bound then needs that stored order to ascend.
  std::vector<std::pair<Timestamp, std::size_t>> by_date;
  by_date.reserve(order ? order->size() : regime.size());
  if (order) {
    for (std::size_t r : *order) by_date.emplace_back(macro->index().timestamp(r), r);
  } else {
    for (std::size_t r = 0; r < regime.size(); ++r) by_date.emplace_back(macro->index().timestamp(r), r);
  }
  // Returns the macro row whose date equals t exactly, or -1; a domestic day with no macro row of
  // its own gets -1 here and borrows a regime below.
  auto row_at = [&](Timestamp t) -> std::ptrdiff_t {
    const auto it = std::lower_bound(by_date.begin(), by_date.end(), std::pair<Timestamp, std::size_t>{t, 0});
    return it != by_date.end() && it->first == t ? static_cast<std::ptrdiff_t>(it->second) : -1;
  };
  // carried is the last matched row, filled forward over later unmatched days; first_match and
  // first_at remember the earliest match so the days before it can be back-filled.
  std::ptrdiff_t first_match = -1, carried = -1;
  std::size_t first_at = 0;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (const std::ptrdiff_t r = row_at(dates.timestamp(i)); r >= 0) {
      carried = r;
      if (first_match < 0) {
        first_match = r;
        first_at = i;
      }
    }
    if (carried >= 0) panic[i] = detail::is_panic(regime[static_cast<std::size_t>(carried)]);
  }
  // Days before the first match take the first matched regime. Example: macro rows match only d2
  // (panic) and d4 (calm): d0 and d1 back-fill panic, d3 carries panic, d4 is false; with no match
  // at all every bar stays false.
  if (first_match >= 0)
    std::fill(panic.begin(), panic.begin() + static_cast<std::ptrdiff_t>(first_at),
              detail::is_panic(regime[static_cast<std::size_t>(first_match)]));
  return panic;
}

namespace {

// One open trade; the highs are running highs since entry, raised from bar highs before each exit
// check.
struct Position {
  std::size_t entry_idx = 0;
  double entry_price = 0.0;
  double entry_zscore = 0.0;
  double highest_cn = 0.0;
  double highest_us = 0.0;
  double us_entry_price = 0.0;
  // Fixed at entry from the domestic ATR and never trailed.
  double hard_stop = 0.0;
  double shares = 0.0;
  double cash = 0.0;  // equity left over at the entry (below 0 when one lot costs more)
};

// The signal type and the human-readable reason copied into the trade record.
struct Exit {
  OverseasSignalType type;
  std::string reason;
};

// The exit rule that fires on bar i, in the order bubble, panic, hard stop, the two profit
// locks, the trailing line.
std::optional<Exit> exit_of(const Prepared& p, std::size_t i, const Position& pos, const detail::BarFlags& f,
                            bool panic, double bubble_sell_zscore) {
  const double c_cn = p.cn_close[i], c_us = p.us_close[i];
  // The underlying's best gain since entry, with the divisor floored at 1e-6. Example: entry 100,
  // high 132 gives 0.32, so the EMA20 lock is tried first; if that close is above EMA20 but below
  // SMA50, the 15% lock still fires.
  const double max_profit_us = (pos.highest_us - pos.us_entry_price) / std::max(pos.us_entry_price, 1e-6);
  if (f.bubble && f.cn_weak)
    return Exit{OverseasSignalType::PREMIUM_BUBBLE_SELL, "触发极度高溢价泡沫破裂防范 (Z-Score=" + fixed(p.zscore[i], 2) +
                                                             " > " + shortest(bubble_sell_zscore) + ")"};
  if (panic) return Exit{OverseasSignalType::US_REGIME_RISK_OFF, "美股宏观极速恐慌 (VOL_PANIC) 避险离场"};
  // The hard stop reads the domestic close; the later rules read the underlying close.
  if (c_cn < pos.hard_stop)
    return Exit{OverseasSignalType::US_HARD_STOP, "触发初始硬止损 (" + fixed(pos.hard_stop, 3) + ")"};
  if (max_profit_us >= 0.3 && c_us < p.ema20_us[i])
    return Exit{OverseasSignalType::US_PROFIT_LOCK, "底层美股高位浮盈 (>30%) 跌破 EMA20 锁定利润"};
  if (max_profit_us >= 0.15 && c_us < p.sma50_us[i])
    return Exit{OverseasSignalType::US_PROFIT_LOCK, "底层美股中期浮盈 (>15%) 跌破 SMA50 保护离场"};
  const double chandelier = detail::chandelier_stop_us(p, i);
  if (c_us < chandelier)
    return Exit{OverseasSignalType::US_TRAILING_STOP,
                "底层美股跌破 20日 Chandelier 吊灯止损线 (" + fixed(chandelier, 2) + ")"};
  // No rule fired, so the position is held.
  return std::nullopt;
}

void fill_metrics(OverseasBacktestResult& out, const std::vector<double>& curve, const Index& dates,
                  double initial_capital) {
  out.total_trades = static_cast<std::int64_t>(out.trades.size());
  std::vector<double> returns;
  returns.reserve(out.trades.size());
  for (const auto& t : out.trades) {
    returns.push_back(t.return_pct);
    // Only a strictly positive return counts as a win; a flat trade does not.
    if (t.return_pct > 0) ++out.win_trades;
  }
  // A percentage, 0 with no trades. Example: 3 winners of 4 gives 75.0.
  const double win_rate = out.total_trades > 0 ? static_cast<double>(out.win_trades) / out.total_trades * 100.0 : 0.0;

  // The warm-up bars before kFirstBar are left out of the equity series and of every metric below.
  out.equity_series = Series(dates.slice(kFirstBar, curve.size()), {curve.begin() + kFirstBar, curve.end()});
  const std::span<const double> eq = out.equity_series.values();
  double tot_ret = 0.0, cagr = 0.0, sharpe = 0.0, max_dd = 0.0;
  if (!eq.empty()) {
    const double last = eq.back();
    // Example: 100000 growing to 112000 gives 12.0.
    tot_ret = (last - initial_capital) / initial_capital * 100.0;
    // Years of 252 bars, at least 0.2, through the helper's day count.
    const double days = static_cast<double>(eq.size()) / kBarsPerYear * 365.25;
    cagr = perf::cagr(last / initial_capital, days, 0.2) * 100.0;
    // A missing value (a missing close while held) changes nothing: the change is taken
    // against the last present value, as a padded percentage change does.
    const bool gaps = std::any_of(eq.begin(), eq.end(), [](double v) { return std::isnan(v); });
    const std::vector<double> padded = gaps ? ops::ffill(eq) : std::vector<double>();
    const std::span<const double> curve_used = gaps ? std::span<const double>(padded) : std::span<const double>(eq);
    sharpe = perf::sharpe_ratio(curve_used, std::sqrt(kBarsPerYear), 11, 1e-6);
    max_dd = perf::max_drawdown(curve_used) * 100.0;
  }
  // Every metric is rounded half-even to two decimals.
  out.win_rate = round_half_even(win_rate, 2);
  out.total_return_pct = round_half_even(tot_ret, 2);
  out.cagr = round_half_even(cagr, 2);
  out.sharpe_ratio = round_half_even(sharpe, 2);
  out.max_drawdown_pct = round_half_even(max_dd, 2);
  out.profit_factor = round_half_even(perf::profit_factor(returns, 0.0001, 99.0, 1.0), 2);
}

}  // namespace

OverseasBacktestResult run_qdii_premium_strategy(const Frame& cn_df, const Frame& us_df,
                                                 const QdiiStrategyOptions& o) {
  // Checked before the row counts, so a bad capital throws even for short tables; the negated
  // comparison also catches NaN.
  if (!std::isfinite(o.initial_capital) || !(o.initial_capital > 0.0))
    throw ValueError("initial_capital must be a finite number above 0, not " + shortest(o.initial_capital));
  const std::string underlying = o.underlying_symbol ? *o.underlying_symbol : get_underlying_for_symbol(o.symbol);
  // Too little history is not an error: the result carries the symbol and underlying but no
  // trades.
  if (cn_df.rows() < kMinBacktestRows || us_df.rows() < kMinBacktestRows)
    return OverseasBacktestResult(o.symbol, underlying);
  const Prepared p = detail::prepare(cn_df, us_df, kMinBacktestRows, true);
  // Alignment can drop rows, so the aligned count is checked again.
  if (p.n < kMinBacktestRows) return OverseasBacktestResult(o.symbol, underlying);
  // The macro rows are matched by date in any order: read on the dates core gives them.
  const SharedTable macro = dated_table(o.macro_series);
  return detail::walk_backtest(p, detail::panic_by_bar(macro.get(), p.dates), underlying, o);
}

OverseasBacktestResult detail::walk_backtest(const Prepared& p, const std::vector<bool>& panic,
                                             const std::string& underlying, const QdiiStrategyOptions& o) {
  OverseasBacktestResult out(o.symbol, underlying);
  const detail::Thresholds limits{o.max_buy_zscore, o.bubble_sell_zscore, o.discount_buy_zscore};
  const double trend_multiplier = detail::atr_stop_multiplier(underlying);

  // Filled with the starting capital so the warm-up bars hold it.
  std::vector<double> curve(p.n, o.initial_capital);
  double equity = o.initial_capital;
  std::optional<Position> pos;
  // Each decision is taken and filled at bar i's domestic close.
  for (std::size_t i = kFirstBar; i < p.n; ++i) {
    const double c_cn = p.cn_close[i];
    const detail::BarFlags f = detail::bar_flags(p, i, limits, o.require_weekly_bull);
    if (!pos) {
      curve[i] = equity;
      // A panic day blocks new entries only; an open position is handled by exit_of.
      if (panic[i]) continue;
      double multiplier = 0.0;
      // A trend buy takes priority over a discount buy; a trend buy blocked by the premium is
      // counted and does not fall through to the discount branch.
      if (f.is_us_buy) {
        if (f.premium_safe) multiplier = trend_multiplier;
        else ++out.blocked_high_premium_buys;
      } else if (f.discount) {
        multiplier = detail::kDiscountStopMultiplier;
      }
      // A multiplier of 0 means no entry signal on this bar.
      if (multiplier == 0.0 || !detail::usable_entry_close(c_cn)) continue;
      Position np;
      np.entry_idx = i;
      np.entry_price = c_cn;
      np.entry_zscore = p.zscore[i];
      np.highest_cn = c_cn;
      np.highest_us = p.us_close[i];
      np.us_entry_price = p.us_close[i];
      np.hard_stop = detail::initial_hard_stop(c_cn, p.cn_atr14[i], multiplier);
      // Example: equity 100000 at close 3.2 gives floor(312.5) = 312 lots, so 31200 shares and 160
      // cash; at a close above equity/100 one lot is still bought and cash goes below 0.
      np.shares = std::max(std::floor(equity / c_cn / kLot) * kLot, kLot);
      np.cash = equity - np.shares * c_cn;
      pos = np;
      // The entry bar is not checked for an exit, so the earliest exit is the next bar.
      continue;
    }
    // The highs are raised before the exit rules, so today's high already counts toward the profit
    // locks.
    if (p.cn_high[i] > pos->highest_cn) pos->highest_cn = p.cn_high[i];
    if (p.us_high[i] > pos->highest_us) pos->highest_us = p.us_high[i];
    const std::optional<Exit> exit = exit_of(p, i, *pos, f, panic[i], o.bubble_sell_zscore);
    if (!exit) {
      // Marked to market at the domestic close while held.
      curve[i] = pos->cash + pos->shares * c_cn;
      continue;
    }
    // The exit is filled at the close with no costs, and this equity funds the next entry, which
    // can come no earlier than the next bar.
    equity = pos->cash + pos->shares * c_cn;
    // The return is on price, not on equity.
    const double ret = (c_cn - pos->entry_price) / pos->entry_price;
    const double max_profit_cn = (pos->highest_cn - pos->entry_price) / pos->entry_price;
    // The number of bars held is i - entry_idx.
    out.trades.emplace_back(o.symbol, underlying, time::format_date(p.dates.timestamp(pos->entry_idx)),
                            round_half_even(pos->entry_price, 3), round_half_even(pos->entry_zscore, 2),
                            time::format_date(p.dates.timestamp(i)), round_half_even(c_cn, 3),
                            round_half_even(p.zscore[i], 2), exit->type, exit->reason,
                            round_half_even(ret * 100.0, 2), static_cast<std::int64_t>(i - pos->entry_idx),
                            round_half_even(max_profit_cn * 100.0, 2));
    pos.reset();
    curve[i] = equity;
  }
  // A position still open at the end is not recorded as a trade, but its marked value is the last
  // point of the curve.
  fill_metrics(out, curve, p.dates, o.initial_capital);
  return out;
}

}  // namespace velora::qdii_premium
