// The execution frame of the daily US single-symbol backtests: bars, start window, account,
// settlement and performance tail.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "velora/core/error.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/us_playbook/backtest_internal.hpp"
#include "velora/core/bar_dates.hpp"

namespace velora::us_playbook {

// Every listed field is compared with plain ==. The equity series counts as equal only when its
// timestamp index matches and its values match element by element in order.
bool USTrendBacktestResult::operator==(const USTrendBacktestResult& o) const {
  return symbol == o.symbol && trades == o.trades && total_trades == o.total_trades && win_trades == o.win_trades &&
         win_rate == o.win_rate && total_return_pct == o.total_return_pct && cagr == o.cagr &&
         sharpe_ratio == o.sharpe_ratio && max_drawdown_pct == o.max_drawdown_pct &&
         profit_factor == o.profit_factor && bh_return_pct == o.bh_return_pct &&
         excess_return_pct == o.excess_return_pct && equity_series.index() == o.equity_series.index() &&
         std::ranges::equal(equity_series.values(), o.equity_series.values()) && heat_rejected_count == o.heat_rejected_count;
}

namespace backtest {

// Builds column vectors in ascending date order without changing df. The close and open columns
// are always read. high and low are skipped only for OpenClose, and volume is read only for
// PricesVolume.
Bars sorted_bars(const Frame& df, BarColumns columns) {
  const Index dates = us_weekly_playbook::fills::row_index(df, "df");
  Bars b;
  // When sorted_unique_rows gives no ordering, the rows keep their stored order 0..n-1.
  if (std::optional<std::vector<std::size_t>> rows = sorted_unique_rows(dates, dated_what(df, "df"))) {
    b.order = std::move(*rows);
  } else {
    b.order.resize(dates.size());
    std::iota(b.order.begin(), b.order.end(), std::size_t{0});
  }
  const std::vector<std::size_t>& order = b.order;
  // take goes through sorted_column, which reads b.order, so the order has to be filled in before
  // any column is taken.
  auto take = [&](std::string_view name, std::vector<double>& out) { out = sorted_column(df, b, name); };
  b.dates.resize(order.size());
  // The dates use the same permutation as the columns, so dates[k] belongs to close[k], open[k]
  // and the others.
  for (std::size_t k = 0; k < order.size(); ++k) b.dates[k] = dates.timestamp(order[k]);
  take("close", b.close);
  if (columns != BarColumns::OpenClose) {
    take("high", b.high);
    take("low", b.low);
  }
  take("open", b.open);
  if (columns == BarColumns::PricesVolume) take("volume", b.volume);
  return b;
}

// Gathers one column through the row order. For example, order {1, 2, 0} over values {30, 10, 20}
// gives {10, 20, 30}.
std::vector<double> sorted_column(const Frame& df, const Bars& bars, std::string_view name) {
  const std::span<const double> v = df.values(name);
  std::vector<double> out(bars.order.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = v[bars.order[k]];
  return out;
}

// Returns the floor with no day when the text is absent or empty. Unreadable text either raises or
// behaves as absent. Otherwise the result is the first bar on or after the parsed day, never below
// floor, so a day after the last bar gives dates.size().
StartWindow start_window(const std::optional<std::string>& start_date, std::span<const Timestamp> dates,
                         std::size_t floor, UnreadableStart on_unreadable) {
  StartWindow w{floor, std::nullopt};
  if (!start_date || start_date->empty()) return w;
  const std::optional<Timestamp> parsed = time::parse_general_date(*start_date);
  if (!parsed) {
    if (on_unreadable == UnreadableStart::Raise)
      throw ValueError("start_date: unreadable date '" + *start_date + "'");
    return w;
  }
  // The parsed time is cut to its day, so "2020-01-06 15:30" lands on the 2020-01-06 bar.
  // lower_bound relies on dates being ascending, which sorted_bars provides.
  w.day = time::floor_day(*parsed);
  const auto pos = static_cast<std::size_t>(std::lower_bound(dates.begin(), dates.end(), *w.day) - dates.begin());
  w.index = std::max(floor, pos);
  return w;
}

// The cash and every equity point start at initial_capital, so bars that are never marked keep the
// capital.
Account::Account(const Bars& bars, const std::string& symbol, double initial_capital, double slippage_rate,
                 double fee_rate)
    : bars_(bars),
      symbol_(symbol),
      slippage_rate_(slippage_rate),
      fee_rate_(fee_rate),
      cash_(initial_capital),
      equity_curve_(bars.size(), initial_capital) {}

// An unusable open (NaN, zero, negative or infinite in the tests) returns false and leaves cash
// and position untouched. The signal date is taken from signal_bar, not i.
bool Account::buy_at_open(std::size_t i, std::size_t signal_bar) {
  const double o = bars_.open[i];
  if (!fills::usable_price(o)) return false;
  pos_.enter(i, o, slippage_rate_, fee_rate_, cash_, bars_.date_text(signal_bar));
  return true;
}

// The returned fraction compares the slippage-adjusted exit with the entry price and leaves fees
// out. For example, entry 50.05 and exit 49.95 give about -0.001998. close_position records the
// trade and pays the fees out of cash.
double Account::sell(std::size_t i, double price, Kind kind, std::string reason, std::size_t exit_signal_bar) {
  const double exit_price = fills::sell_price(price, slippage_rate_);
  const double ret = (exit_price - pos_.entry_price) / pos_.entry_price;
  trades_.push_back(fills::close_position(pos_, symbol_, bars_.date_text(pos_.entry_idx), bars_.date_text(i),
                                          exit_price, kind, std::move(reason),
                                          static_cast<std::int64_t>(i - pos_.entry_idx),
                                          bars_.date_text(exit_signal_bar), fee_rate_, cash_));
  return ret;
}

// When flat this returns false and changes nothing. Otherwise the last bar's close serves as both
// the exit and the exit signal bar.
bool Account::settle() {
  if (!pos_.open) return false;
  const std::size_t last = bars_.size() - 1;
  sell(last, bars_.close[last], Kind::TRAILING_STOP, std::string(kSettlementReason), last);
  // An earlier mark valued the shares at the gross close, so the last point is overwritten with
  // the cash left after slippage and fees.
  equity_curve_[last] = cash_;
  return true;
}

namespace {

// Buy-and-hold of raw closes from the start bar (or the first bar) to the last, in percent.
double buy_and_hold_pct(const std::vector<double>& close, std::size_t start) {
  // The start close is the reference when it is in range and positive; otherwise the first close
  // is. For example, closes {-1, 7, 8, 9, 10} from start 2 give (10 - 8) / 8 = 25%.
  double ref = 1.0;
  if (start < close.size() && close[start] > 0) ref = close[start];
  else if (!close.empty()) ref = close.front();
  // !(ref > 0) also rejects a NaN reference. A first close that is not positive yields 0.
  if (!(ref > 0) || close.empty()) return 0.0;
  return (close.back() - ref) / ref * 100.0;
}

}  // namespace

// The result covers only bars from start.index onward. equity_curve and bars.dates from
// start.index become one series, so both are expected to span the same bars.
USTrendBacktestResult performance_tail(std::vector<USTrendTrade> trades, std::span<const double> equity_curve,
                                       const Bars& bars, const StartWindow& start, double initial_capital,
                                       const std::string& symbol, std::int64_t heat_rejected_count) {
  USTrendBacktestResult out(symbol);
  const std::size_t n = equity_curve.size();
  // A start at or past the end returns the bare result, with the trades dropped.
  if (start.index >= n) return out;
  if (start.day) {
    // Entry dates are "%Y-%m-%d" texts of bar days, compared as days with the parsed start.
    std::erase_if(trades, [&](const USTrendTrade& t) { return time::parse_date(t.entry_date) < *start.day; });
  }
  std::vector<double> equity(equity_curve.begin() + static_cast<std::ptrdiff_t>(start.index), equity_curve.end());
  // The window is rescaled so that it opens at the capital. For example, {50, 60, 45} with capital
  // 100 becomes {100, 120, 90}. A first point that is not positive is left unscaled.
  if (const double first = equity.front(); first != initial_capital && first > 0) {
    const double scale = initial_capital / first;
    for (double& v : equity) v *= scale;
  }

  out.total_trades = static_cast<std::int64_t>(trades.size());
  std::vector<double> returns;
  returns.reserve(trades.size());
  for (const USTrendTrade& t : trades) {
    returns.push_back(t.return_pct);
    // A return of exactly 0 counts as neither a win nor a loss.
    if (t.return_pct > 0) ++out.win_trades;
  }
  out.win_rate = out.total_trades > 0
                     ? round2(static_cast<double>(out.win_trades) / static_cast<double>(out.total_trades) * 100.0)
                     : 0.0;
  const double last = equity.back();
  const double total_return = (last - initial_capital) / initial_capital * 100.0;
  out.total_return_pct = round2(total_return);
  // A one-point window falls back to one day, because the start and last dates would coincide.
  const double days =
      equity.size() >= 2 ? static_cast<double>(time::days_between(bars.dates[start.index], bars.dates.back())) : 1.0;
  out.cagr = round2(perf::cagr(last / initial_capital, days, 0.1) * 100.0);
  // The tests expect 0 for windows of 11 points or fewer and the annualized sample Sharpe of the
  // daily changes from 12 points on.
  out.sharpe_ratio = round2(perf::sharpe_ratio(equity, std::sqrt(252.0), 11, 1e-6));
  out.max_drawdown_pct = round2(perf::max_drawdown(equity) * 100.0);
  // The tests expect 99 with no losses, 1.0 for no trades, and a gross-win to gross-loss ratio
  // otherwise.
  out.profit_factor = round2(perf::profit_factor(returns, 0.0001, 99.0, 1.0));
  const double bh = buy_and_hold_pct(bars.close, start.index);
  out.bh_return_pct = round2(bh);
  out.excess_return_pct = round2(total_return - bh);
  out.equity_series = Series(Index(std::vector<Timestamp>(bars.dates.begin() + static_cast<std::ptrdiff_t>(start.index),
                                                          bars.dates.end())),
                             std::move(equity));
  out.trades = std::move(trades);
  out.heat_rejected_count = heat_rejected_count;
  return out;
}

}  // namespace backtest
}  // namespace velora::us_playbook
