// Cross-sectional rotation metrics of the weekly strategy: the shared rotation rule under the
// weekly parameter set.
#include "velora/us_weekly_playbook/rotation_internal.hpp"

namespace velora::us_weekly_playbook {

// Compiles the rotation rule here for the weekly metric record, so the template body in the
// internal header is instantiated once for this type.
template RotationMap<USWeeklyRotationMetric> compute_rotation_metrics<USWeeklyRotationMetric>(
    const RotationParams&, const RotationPool&, const Frame&, const Frame*, double, std::int64_t);

// Skips a member with fewer than min_bars rows, one whose last date lies more than staleness_days
// from the benchmark's, or one with no close on the benchmark's last date.
RotationMap<USWeeklyRotationMetric> compute_us_weekly_rotation_metrics(const RotationPool& target_dfs,
                                                                       const Frame& benchmark_df,
                                                                       const Frame* cash_df,
                                                                       double annual_risk_free_rate,
                                                                       std::int64_t min_bars) {
  // Fixes the weekly parameter set; daily callers pass their own.
  return compute_rotation_metrics<USWeeklyRotationMetric>(WEEKLY_ROTATION_PARAMS, target_dfs, benchmark_df,
                                                          cash_df, annual_risk_free_rate, min_bars);
}

}  // namespace velora::us_weekly_playbook
