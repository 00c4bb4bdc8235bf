// Records, the shared date helper and the adaptive moving average.
#include "velora/us_weekly_playbook.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"

namespace velora::us_weekly_playbook {

// Doubles compare exactly, so any NaN metric makes two results unequal; the equity series must
// match in both its index and its values.
bool USWeeklyTideBacktestResult::operator==(const USWeeklyTideBacktestResult& o) const {
  return symbol == o.symbol && trades == o.trades && total_trades == o.total_trades && win_trades == o.win_trades &&
         win_rate == o.win_rate && total_return_pct == o.total_return_pct && cagr == o.cagr &&
         sharpe_ratio == o.sharpe_ratio && max_drawdown_pct == o.max_drawdown_pct &&
         profit_factor == o.profit_factor && equity_series.index() == o.equity_series.index() &&
         equity_series.values() == o.equity_series.values();
}

Index us_bar_dates(const Frame& table) {
  // A time index is returned as it is, and any date column is then ignored.
  if (table.index().is_time()) return table.index();
  if (!table.has_column("date")) throw ValueError("a table needs a date index or a \"date\" column");
  std::vector<Timestamp> ts = read_dates(table, "date", time::parse_general_date);
  // The error names the first unreadable row, counted from zero: a bad third row reads "row 2".
  if (auto bad = std::find_if(ts.begin(), ts.end(), is_nat); bad != ts.end())
    throw ValueError("unreadable date in row " + std::to_string(bad - ts.begin()) + " of the \"date\" column");
  return Index(std::move(ts));
}

std::pair<std::vector<double>, std::vector<double>> calculate_kama(std::span<const double> c, int period,
                                                                   int fast_p, int slow_p) {
  if (period < 1) throw ValueError("calculate_kama: period must be at least 1");
  const std::size_t n = c.size(), p = static_cast<std::size_t>(period);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> kama(n, nan), er(n, nan);
  // With no full window (for example 10 closes and period 10) both arrays stay all NaN, and this
  // return comes before the divisor check.
  if (n <= p) return {std::move(kama), std::move(er)};
  // A fast_p or slow_p of -1 makes its denominator zero.
  if (fast_p + 1 == 0 || slow_p + 1 == 0) throw ZeroDivisionError("float division");
  const double fast_sc = 2.0 / (fast_p + 1.0);
  const double slow_sc = 2.0 / (slow_p + 1.0);
  // The path of each window is a fresh sum of its p moves: exact, and a NaN move stays inside
  // the windows that touch it instead of poisoning a running sum.
  kama[p - 1] = c[p - 1];
  for (std::size_t i = p; i < n; ++i) {
    double path = 0.0;
    // Window i covers the p moves from c[i-p] to c[i], so each bar costs p steps.
    for (std::size_t j = i - p; j < i; ++j) path += std::fabs(c[j + 1] - c[j]);
    const double change = std::fabs(c[i] - c[i - p]);
    // A NaN path fails the comparison and gives a ratio of 0, which selects the slow constant.
    const double ratio = path > 1e-6 ? change / path : 0.0;
    er[i] = ratio;
    // With the defaults, an ER of 1 gives sc = (2/3)^2 ≈ 0.444 and an ER of 0 gives (2/31)^2 ≈
    // 0.0042.
    const double sc = (ratio * (fast_sc - slow_sc) + slow_sc) * (ratio * (fast_sc - slow_sc) + slow_sc);
    kama[i] = kama[i - 1] + sc * (c[i] - kama[i - 1]);
  }
  return {std::move(kama), std::move(er)};
}

}  // namespace velora::us_weekly_playbook
