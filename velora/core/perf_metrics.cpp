/*
 * One formula each over an account-value curve or a list of trade results; the callers pass the
 * annualisation factor, minimum sample and fallback values, and nothing is kept between calls.
 */
#include "velora/core/perf_metrics.hpp"

#include <algorithm>
#include <cmath>

namespace velora::perf {

double sharpe_ratio(std::span<const double> equity, double sqrt_factor, std::size_t min_count, double min_std) {
  if (equity.size() < 2) return 0.0;
  const std::size_t n = equity.size() - 1;
  // At least two changes are required, so the n - 1 divisor of the sample deviation below is never
  // zero.
  if (n < min_count || n < 2) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 1; i < equity.size(); ++i) sum += equity[i] / equity[i - 1] - 1.0;
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (std::size_t i = 1; i < equity.size(); ++i) {
    const double d = equity[i] / equity[i - 1] - 1.0 - mean;
    ss += d * d;
  }
  const double sd = std::sqrt(ss / static_cast<double>(n - 1));
  // Written as a negation so that a NaN deviation also gives 0.0, not only a small one.
  if (!(sd > min_std)) return 0.0;
  return mean / sd * sqrt_factor;
}

double max_drawdown(std::span<const double> equity) {
  if (equity.empty()) return 0.0;
  double peak = equity.front(), worst = 0.0;
  for (double v : equity) {
    peak = std::max(peak, v);
    // Example: 100, 120, 90 peaks at 120, then falls to (90 - 120) / 120 = -0.25, returned as
    // 0.25.
    worst = std::min(worst, (v - peak) / peak);
  }
  return std::fabs(worst);
}

double cagr(double final_over_initial, double days, double min_years) {
  double years = days / 365.25;
  if (years < min_years) years = min_years;
  return std::pow(final_over_initial, 1.0 / years) - 1.0;
}

double profit_factor(std::span<const double> trade_returns, double loss_floor, double only_profit, double neither) {
  double profit = 0.0, loss = 0.0;
  for (double r : trade_returns) {
    if (r > 0) profit += r;
    else if (r < 0) loss += r;
  }
  loss = std::fabs(loss);
  if (loss > loss_floor) return profit / loss;
  return profit > 0 ? only_profit : neither;
}

}  // namespace velora::perf
