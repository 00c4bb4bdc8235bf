#pragma once
// IWYU pragma: private, include "velora/grid_counsel.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/grid_counsel.hpp" instead.
// Private steps of the grid advice, tested on their own: the plain-sum ADX that stands in for
// the library's on short tables, and the strict screen's checks.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/value_fwd.hpp"

namespace velora::grid_counsel {

// compute_trend_regime_adx and eval_grid_switch_mode on bars the caller read through core.
Value _trend_regime_metrics(const Frame& df, std::int64_t period);
Value _grid_switch(std::string_view trend_state, const Frame& df);

// ADX, +DI and -DI of the last bar by plain window sums: true range with the bar's own close
// standing in for the first bar's previous close, directional moves (none on the first bar),
// sums over the last `period` bars (those that exist near the start), DI = 100 x DM sum / TR
// sum (0 when the TR sum is not positive), DX = 100 x |+DI - -DI| / (+DI + -DI) (0 when that
// sum is not positive), ADX = the mean DX of the last min(n, period) bars. Unrounded. Not
// Wilder's smoothing, so it differs from the library's values on the same bars.
struct FallbackAdx {
  double adx = 0.0;
  double plus_di = 0.0;
  double minus_di = 0.0;
};
// Equal-length arrays of at least one bar; period >= 1.
FallbackAdx _fallback_adx(std::span<const double> high, std::span<const double> low,
                          std::span<const double> close, std::int64_t period);

// The four strict checks of a tradeable plan, as reason texts in check order (net step return
// below required_net_ret, range position above max_close_pos, 20-bar turnover below
// min_turnover, switch off). Reads the plan's context recent_low / recent_high (1.0 when
// missing), avg_turnover_20d (0), close (1.0), grid.net_step_return (0) and
// grid_switch_state / grid_switch_reason; a range without height counts as position 1.0.
std::vector<std::string> _strict_fail_reasons(const Value& plan, double required_net_ret, double max_close_pos,
                                              double min_turnover);

}  // namespace velora::grid_counsel
