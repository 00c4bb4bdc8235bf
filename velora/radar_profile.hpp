#pragma once
// Default thresholds of the radar selector families: one frozen record per family and one
// shared instance of each. Selectors bind these values as their parameter defaults; a caller
// who wants other thresholds passes them to the selector, the profiles never change.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora::radar_profile {

// Quadrant name -> priority bonus, in insertion order.
using QuadBoost = std::vector<std::pair<std::string, double>>;

// The bonus for a quadrant text; 0.0 when the table has no such entry.
double quad_boost(const QuadBoost& table, std::string_view quadrant);

// Left-side reversal and bottom quality.
struct OversoldFamilyConfig {
  double DEFAULT_MIN_BOTTOM_SCORE = 4.0;
  double DEFAULT_MIN_DRAWDOWN = -0.25;
  std::string OVERSOLD_ALERT = "OVERSOLD_ALERT";
  std::string WAITING_DAILY = "WAITING_DAILY";
  std::string TRIGGERED = "TRIGGERED";
  std::vector<std::string> DEFAULT_STAGES = {"OVERSOLD_ALERT", "WAITING_DAILY", "TRIGGERED"};
  friend bool operator==(const OversoldFamilyConfig&, const OversoldFamilyConfig&) = default;
};

// Right-side buy points: the pullback to the EMA20 and launch breakouts; the Top-N selection.
// Each record holds its own bonus maps.
struct ActionableFamilyConfig {
  double DEFAULT_PULLBACK_MAX_DIST_PCT = 1.5;
  double DEFAULT_PULLBACK_MAX_VOL_RATIO = 1.25;
  double DEFAULT_PULLBACK_ATR_MULTIPLIER = 1.0;
  std::int64_t DEFAULT_BREAKOUT_MAX_BARS = 2;
  double DEFAULT_MIN_TECH_SCORE = 4.5;
  std::int64_t DEFAULT_TOP_N = 3;
  QuadBoost QUAD_BOOST_CN = {
      {"LEADING", 2.0}, {"RECOVERING", 1.5}, {"WEAKENING", -1.0}, {"LAGGING", -2.0}, {"UNKNOWN", 0.0}};
  QuadBoost QUAD_BOOST_US = {
      {"LEADING", 2.5}, {"RECOVERING", 1.5}, {"WEAKENING", -1.0}, {"LAGGING", -2.5}, {"UNKNOWN", 0.0}};
  friend bool operator==(const ActionableFamilyConfig&, const ActionableFamilyConfig&) = default;
};

// Relative-strength leaders and set-ups near a breakout.
struct WatchFamilyConfig {
  double DEFAULT_MIN_RS_PERCENTILE = 75.0;
  double DEFAULT_MIN_TECH_SCORE = 4.5;
  std::vector<std::string> STRONG_QUADRANTS = {"LEADING", "RECOVERING"};
  friend bool operator==(const WatchFamilyConfig&, const WatchFamilyConfig&) = default;
};

// Volume-price anomalies (volume-spread analysis).
struct WyckoffAnomalyConfig {
  double DEFAULT_BREAKOUT_MIN_ZSCORE = 1.5;
  double DEFAULT_CHURNING_MAX_CHANGE_PCT = 0.5;
  double DEFAULT_DRY_UP_MAX_VOL_RATIO = 0.65;
  double DEFAULT_VOLUME_SURGE_RATIO = 1.5;
  friend bool operator==(const WyckoffAnomalyConfig&, const WyckoffAnomalyConfig&) = default;
};

inline const OversoldFamilyConfig OVERSOLD_CONFIG{};
inline const ActionableFamilyConfig ACTIONABLE_CONFIG{};
inline const WatchFamilyConfig WATCH_CONFIG{};
inline const WyckoffAnomalyConfig WYCKOFF_CONFIG{};

}  // namespace velora::radar_profile
