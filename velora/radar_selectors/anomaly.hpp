#pragma once
// Anomaly family: the radar has already classified each item's last-bar volume-price anomaly
// into a code; these selectors trust that code and pick one kind each (breakout expansion,
// stopping volume, churning, dry-up), or the non-risk items of a set of kinds ranked by their
// graded priority. Items come back as the caller's own, ranked and cut.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/radar_profile.hpp"
#include "velora/radar_selectors/primitives.hpp"

namespace velora::radar_selectors::anomaly {

inline const double DEFAULT_BREAKOUT_MIN_ZSCORE = radar_profile::WYCKOFF_CONFIG.DEFAULT_BREAKOUT_MIN_ZSCORE;
inline const std::vector<std::string> DEFAULT_ALLOWED_TYPES = {"BREAKOUT_EXPANSION", "STOPPING_VOLUME"};

struct BreakoutAnomalyOptions {
  double min_zscore = DEFAULT_BREAKOUT_MIN_ZSCORE;
  std::optional<std::int64_t> top_n;
  bool exclude_lagging = false;
};
// BREAKOUT_EXPANSION without risk, z-score at or above the floor; ranked by
// (vol_zscore, range_atr_ratio, tech_score).
ItemList select_breakout_anomalies(const RadarSource& items, const BreakoutAnomalyOptions& options = {},
                                   const RadarCriteria& extra = {});
// STOPPING_VOLUME without risk; ranked by (oversold_bottom_score, vol_zscore, tech_score).
ItemList select_stopping_volume_candidates(const RadarSource& items, std::optional<std::int64_t> top_n = std::nullopt,
                                           const RadarCriteria& extra = {});
// CHURNING_STAGNATION, risk items kept (a warning list); ranked by vol_zscore.
ItemList select_churning_risk_items(const RadarSource& items, std::optional<std::int64_t> top_n = std::nullopt,
                                    const RadarCriteria& extra = {});
// VOLUME_DRY_UP without risk; highest tech_score first, then the lowest vol_zscore.
ItemList select_dry_up_coiling_items(const RadarSource& items, std::optional<std::int64_t> top_n = std::nullopt,
                                     const RadarCriteria& extra = {});

struct ActionableAnomalyOptions {
  std::vector<std::string> allowed_types = DEFAULT_ALLOWED_TYPES;
  std::optional<std::int64_t> top_n;
};
// Non-risk items whose code is one of the allowed kinds; ranked by (priority_score, vol_zscore).
ItemList filter_actionable_anomalies(const RadarSource& items, const ActionableAnomalyOptions& options = {},
                                     const RadarCriteria& extra = {});

}  // namespace velora::radar_selectors::anomaly
