#pragma once
// Performance metrics of an account-value curve and a trade list, one rule each; every
// caller passes its own conventions (annualisation factor, minimum sample, floors).
#include <cstddef>
#include <span>

namespace velora::perf {

// Sharpe ratio of the bar-to-bar relative changes of `equity` (value / previous - 1, the
// first bar has none): mean / sample standard deviation (ddof 1) x `sqrt_factor`, no
// risk-free rate. 0.0 when fewer than `min_count` changes exist or the deviation is not
// above `min_std`. One pass for the mean, one for the deviation; no allocation.
double sharpe_ratio(std::span<const double> equity, double sqrt_factor, std::size_t min_count, double min_std);

// Largest fall from a running peak, as a positive fraction (0.25 = 25 %); 0.0 when empty.
double max_drawdown(std::span<const double> equity);

// Compound annual growth as a fraction: ratio ^ (1 / years) - 1, years = days / 365.25
// raised to `min_years` when smaller.
double cagr(double final_over_initial, double days, double min_years);

// Gross profit / gross loss of per-trade results (any unit, summed as given). When the
// gross loss is not above `loss_floor`: `only_profit` if there is a profit, else `neither`.
double profit_factor(std::span<const double> trade_returns, double loss_floor, double only_profit, double neither);

}  // namespace velora::perf
