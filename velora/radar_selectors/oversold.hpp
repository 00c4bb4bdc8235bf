#pragma once
// Oversold family: the radar's oversold engine has labelled each item with its stage, bottom
// score, drawdown, rebound and entry mode; these lists pick stages and thresholds, rank by
// oversold quality and cut. Items come back as the caller's own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velora/radar_profile.hpp"
#include "velora/radar_selectors/primitives.hpp"

namespace velora::radar_selectors::oversold {

// Stage names, from the earliest to the latest.
inline const std::string& OVERSOLD_ALERT = radar_profile::OVERSOLD_CONFIG.OVERSOLD_ALERT;
inline const std::string& WAITING_DAILY = radar_profile::OVERSOLD_CONFIG.WAITING_DAILY;
inline const std::string& TRIGGERED = radar_profile::OVERSOLD_CONFIG.TRIGGERED;
inline const std::vector<std::string>& DEFAULT_OVERSOLD_STAGES = radar_profile::OVERSOLD_CONFIG.DEFAULT_STAGES;

struct OversoldFilter {
  std::optional<std::vector<std::string>> oversold_stages = DEFAULT_OVERSOLD_STAGES;
  std::optional<double> min_bottom_score;
  std::optional<double> min_drawdown;  // as deep or deeper (a negative fraction)
  std::optional<double> max_rebound_from_low;
  std::optional<std::vector<std::string>> entry_modes;
};
// The plain oversold filter: unsorted, uncut, in input order.
ItemList filter_oversold(const RadarSource& items, const OversoldFilter& filter = {}, const RadarCriteria& extra = {});

struct StabilizedOptions {
  std::optional<std::int64_t> top_n;
  std::optional<double> min_bottom_score = 4.0;
  std::optional<double> min_drawdown;
  bool exclude_risk = false;
};
// TRIGGERED with a well-formed bottom, neither stale nor chasing.
ItemList get_high_quality_oversold_stabilized(const RadarSource& items, const StabilizedOptions& options = {},
                                              const RadarCriteria& extra = {});

struct EarlyBirdOptions {
  std::optional<std::int64_t> top_n;
  bool exclude_risk = false;
};
// Entry mode EARLY_BIRD or EARLY_BIRD_SNIPE in any oversold stage, neither stale nor chasing.
ItemList get_oversold_early_birds(const RadarSource& items, const EarlyBirdOptions& options = {},
                                  const RadarCriteria& extra = {});

struct WatchlistOptions {
  std::optional<std::int64_t> top_n;
  std::optional<double> min_bottom_score;
  std::optional<double> min_drawdown;
  std::optional<double> max_rebound_from_low = 0.12;
  bool exclude_risk = false;
};
// WAITING_DAILY with a modest rebound from the low, neither stale nor chasing.
ItemList get_oversold_watchlist(const RadarSource& items, const WatchlistOptions& options = {},
                                const RadarCriteria& extra = {});

struct AlertOptions {
  std::optional<std::int64_t> top_n;
  std::optional<double> min_drawdown;
  bool exclude_risk = false;
};
// OVERSOLD_ALERT, neither stale nor chasing: a starting point for observation.
ItemList get_oversold_alerts(const RadarSource& items, const AlertOptions& options = {},
                             const RadarCriteria& extra = {});

}  // namespace velora::radar_selectors::oversold
