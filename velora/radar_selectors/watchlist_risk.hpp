#pragma once
// Watch family (high-quality build-ups, relative-strength leaders, volume surges) and risk
// family (breakdowns, over-extension, stale signals). Each selector returns the caller's own
// items, ranked and cut.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velora/radar_profile.hpp"
#include "velora/radar_selectors/primitives.hpp"

namespace velora::radar_selectors::watchlist_risk {

inline const std::vector<std::string>& STRONG_QUADRANTS = radar_profile::WATCH_CONFIG.STRONG_QUADRANTS;

// ---- watch family -------------------------------------------------------------------------

struct HighQualityOptions {
  std::optional<std::int64_t> top_n;
  double min_tech_score = radar_profile::WATCH_CONFIG.DEFAULT_MIN_TECH_SCORE;
  std::optional<std::vector<std::string>> quadrants = STRONG_QUADRANTS;  // nullopt: any quadrant
};
// L1/L2 watch tiers in the given quadrants, tech_score at or above the floor, neither risk,
// stale nor chasing; ranked by (priority_score, tech_score).
ItemList get_high_quality_setups(const RadarSource& items, const HighQualityOptions& options = {},
                                 const RadarCriteria& extra = {});

struct LeaderOptions {
  double min_rs_percentile = radar_profile::WATCH_CONFIG.DEFAULT_MIN_RS_PERCENTILE;
  std::optional<std::vector<std::string>> quadrants = STRONG_QUADRANTS;  // nullopt: any quadrant
  std::optional<std::int64_t> top_n;
};
// rs_percentile at or above the floor, not risk (stale and chasing kept); ranked by
// (rs_percentile, tech_score).
ItemList get_relative_strength_leaders(const RadarSource& items, const LeaderOptions& options = {},
                                       const RadarCriteria& extra = {});

struct SurgeOptions {
  double min_vol_ratio = radar_profile::WYCKOFF_CONFIG.DEFAULT_VOLUME_SURGE_RATIO;
  std::optional<std::int64_t> top_n;
};
// vol_ratio at or above the floor, no flag excluded; ranked by (vol_ratio, |change_pct|).
ItemList get_volume_surges(const RadarSource& items, const SurgeOptions& options = {},
                           const RadarCriteria& extra = {});

// ---- risk family --------------------------------------------------------------------------

struct BreakdownOptions {
  std::optional<std::int64_t> top_n;
  bool breakdown_only = false;  // drop profit-taking exits (PROFIT_LOCK, PARABOLIC_PROFIT)
};
// Risk-flagged or sell-signal items, except well-formed oversold bottoms in progress unless
// the structure failed; weakest tech_score first. `extra`, when not empty, filters first.
ItemList get_breakdown_risks(const RadarSource& items, const BreakdownOptions& options = {},
                             const RadarCriteria& extra = {});

struct OverextendedOptions {
  double dist_threshold = 0.05;
  std::optional<std::int64_t> top_n;
};
// Chasing items and items strictly more than dist_threshold above their EMA20; furthest first.
ItemList get_overextended_warnings(const RadarSource& items, const OverextendedOptions& options = {});

// Stale items without risk; ranked by (tech_score, priority_score).
ItemList get_stale_signals(const RadarSource& items, std::optional<std::int64_t> top_n = std::nullopt);

}  // namespace velora::radar_selectors::watchlist_risk
