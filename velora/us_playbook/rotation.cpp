// Rotation metrics of a US sector pool: the shared rotation rule under its daily constants,
// and the entry that picks the daily or the weekly rule.
#include <memory>
#include <optional>

#include "velora/core/text.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/trend_internal.hpp"
#include "velora/us_weekly_playbook/rotation_internal.hpp"

namespace velora::us_weekly_playbook {
template RotationMap<us_playbook::USRotationMetric> compute_rotation_metrics<us_playbook::USRotationMetric>(
    const RotationParams&, const RotationPool&, const Frame&, const Frame*, double, std::int64_t);
}  // namespace velora::us_weekly_playbook

namespace velora::us_playbook {

RotationMap<USRotationMetric> compute_us_rotation_metrics(const RotationPool& target_dfs, const Frame& benchmark_df,
                                                          const Frame* cash_df, double annual_risk_free_rate,
                                                          std::int64_t min_bars) {
  return us_weekly_playbook::compute_rotation_metrics<USRotationMetric>(
      DAILY_ROTATION_PARAMS, target_dfs, benchmark_df, cash_df, annual_risk_free_rate, min_bars);
}

namespace {

// Upper-cased, then trimmed: "W", "WEEK" or "WEEKLY".
bool is_weekly_timeframe(std::string_view timeframe) {
  const std::string upper = text::upper(timeframe);
  const std::string_view t = text::strip(upper);
  return t == "W" || t == "WEEK" || t == "WEEKLY";
}

}  // namespace

USRotationResult compute_us_rotation(const RotationPool& target_dfs, const Frame& benchmark_df, const Frame* cash_df,
                                     std::string_view timeframe, bool auto_resample) {
  if (!is_weekly_timeframe(timeframe)) return compute_us_rotation_metrics(target_dfs, benchmark_df, cash_df);
  if (!auto_resample) return us_weekly_playbook::compute_us_weekly_rotation_metrics(target_dfs, benchmark_df, cash_df);

  // Every table that has rows becomes its own weekly bars (its last bar decides whether its
  // last week is complete); absent and empty tables pass as they are.
  RotationPool pool;
  pool.reserve(target_dfs.size());
  // The aggregation sorts each table's days; a day given twice or without a date is refused.
  for (const auto& [symbol, table] : target_dfs)
    pool.emplace_back(symbol, !table || table->empty() ? table
                                                       : SharedTable(detail::weekly_bars(
                                                             *table, {}, true, "bars of " + symbol)));
  const Frame bench = benchmark_df.empty() ? Frame() : detail::weekly_bars(benchmark_df, {}, true, "benchmark_df");
  std::optional<Frame> cash;
  if (cash_df && !cash_df->empty()) cash = detail::weekly_bars(*cash_df, {}, true, "cash_df");
  return us_weekly_playbook::compute_us_weekly_rotation_metrics(pool, bench, cash ? &*cash : cash_df);
}

}  // namespace velora::us_playbook
