// The trade-list statistics of both engines: one compounding walk and one set of metrics.
#include <cmath>

#include "velora/core/numbers.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace velora::us_reversion_pair {

namespace detail {

namespace {

// Trades are measured in trading days; a stretch in the market shorter than half a year
// still annualises over half a year.
constexpr double kTradingDaysPerYear = 252.0;
constexpr double kMinYears = 0.5;
// Per-record returns, annualised as if about 25 positions were held a year.
const double kSharpeFactor = std::sqrt(25.2);
constexpr double kStdFloor = 1e-6;
constexpr double kLossFloor = 1e-6;
constexpr double kNoLossProfitFactor = 999.0;

struct Walk {
  std::vector<double> curve;    // initial capital, then the equity after each record
  std::vector<double> returns;  // per record: return_pct / 100 x its fraction
};

// Every slice of a position earns on the equity held when the position opened; the basis
// moves on only after the record that closes the position.
template <class Trade>
Walk compound(const std::vector<Trade>& trades, double initial_capital) {
  Walk w;
  w.curve.reserve(trades.size() + 1);
  w.returns.reserve(trades.size());
  double equity = initial_capital, basis = initial_capital;
  w.curve.push_back(equity);
  for (const Trade& t : trades) {
    const double scaled = t.return_pct / 100.0 * t.exit_fraction;
    equity += basis * scaled;
    w.curve.push_back(equity);
    w.returns.push_back(scaled);
    if (!t.is_partial) basis = equity;
  }
  return w;
}

// Mean over the population deviation (divisor n), or 0.0 when the deviation is not above
// the floor (a NaN deviation included).
double per_record_sharpe(const std::vector<double>& r) {
  if (r.empty()) return 0.0;
  const double n = static_cast<double>(r.size());
  double sum = 0.0;
  for (double x : r) sum += x;
  const double mean = sum / n;
  double ss = 0.0;
  for (double x : r) ss += (x - mean) * (x - mean);
  const double sd = std::sqrt(ss / n);
  return sd > kStdFloor ? mean / sd * kSharpeFactor : 0.0;
}

// An account that ends at or below zero has lost everything: -100 % a year.
double cagr_pct(double final_equity, double initial_capital, std::int64_t total_days) {
  const double years = std::max(static_cast<double>(total_days) / kTradingDaysPerYear, kMinYears);
  if (final_equity <= 0.0) return -100.0;
  return (std::pow(final_equity / initial_capital, 1.0 / years) - 1.0) * 100.0;
}

}  // namespace

template <class Trade>
ReversionBacktestResult<Trade> evaluate_trade_list(std::string symbol, std::vector<Trade> trades,
                                                   double initial_capital, double bh_return_pct) {
  check_initial_capital(initial_capital);
  ReversionBacktestResult<Trade> out{.symbol = std::move(symbol)};
  out.bh_return_pct = round_half_even(bh_return_pct, 2);
  if (trades.empty()) {
    out.excess_return_pct = round_half_even(-bh_return_pct, 2);
    return out;
  }
  std::int64_t wins = 0, total_days = 0;
  std::vector<double> pcts;
  pcts.reserve(trades.size());
  for (const Trade& t : trades) {
    if (t.return_pct > 0.0) ++wins;
    total_days += t.holding_days;
    pcts.push_back(t.return_pct);
  }
  const Walk walk = compound(trades, initial_capital);
  const double equity = walk.curve.back();
  const double total_return = (equity - initial_capital) / initial_capital * 100.0;
  const auto total = static_cast<std::int64_t>(trades.size());

  out.total_trades = total;
  out.win_trades = wins;
  out.win_rate = round_half_even(static_cast<double>(wins) / static_cast<double>(total) * 100.0, 1);
  out.total_return_pct = round_half_even(total_return, 2);
  out.excess_return_pct = round_half_even(total_return - bh_return_pct, 2);
  out.cagr = round_half_even(cagr_pct(equity, initial_capital, total_days), 2);
  out.sharpe_ratio = round_half_even(per_record_sharpe(walk.returns), 2);
  // Zero or negative: the deepest fall below a running peak, NaN points skipped.
  out.max_drawdown_pct = round_half_even(0.0 - perf::max_drawdown(walk.curve) * 100.0, 2);
  out.profit_factor =
      round_half_even(perf::profit_factor(pcts, kLossFloor, kNoLossProfitFactor, kNoLossProfitFactor), 2);
  out.equity_series = Series(walk.curve);
  out.trades = std::move(trades);
  return out;
}

template ReversionBacktestResult<USReversionPairTrade> evaluate_trade_list(std::string,
                                                                           std::vector<USReversionPairTrade>,
                                                                           double, double);
template ReversionBacktestResult<USDualCoreTrade> evaluate_trade_list(std::string, std::vector<USDualCoreTrade>,
                                                                      double, double);

}  // namespace detail

USReversionPairBacktestResult evaluate_us_reversion_pair_backtest(std::string symbol,
                                                                  std::vector<USReversionPairTrade> trades,
                                                                  double initial_capital, double bh_return_pct) {
  return detail::evaluate_trade_list(std::move(symbol), std::move(trades), initial_capital, bh_return_pct);
}

}  // namespace velora::us_reversion_pair
