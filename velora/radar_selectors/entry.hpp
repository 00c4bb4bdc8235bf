#pragma once
// Entry family: the Top-N actionable selection (market-specific admission and a priority
// score, returning new records) and the entry selectors that return the caller's own items
// ranked: golden second buys, launch breakouts, opportunities by engine, the actionable
// watchlist.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velora/radar_profile.hpp"
#include "velora/radar_selectors/oversold.hpp"
#include "velora/radar_selectors/primitives.hpp"

namespace velora::radar_selectors::entry {

// The very bonus tables of ACTIONABLE_CONFIG (not copies).
inline const radar_profile::QuadBoost& ACTIONABLE_QUAD_BOOST_CN = radar_profile::ACTIONABLE_CONFIG.QUAD_BOOST_CN;
inline const radar_profile::QuadBoost& ACTIONABLE_QUAD_BOOST_US = radar_profile::ACTIONABLE_CONFIG.QUAD_BOOST_US;
inline const std::vector<std::string>& STRONG_QUADRANTS = radar_profile::WATCH_CONFIG.STRONG_QUADRANTS;

// The oversold selectors this family builds on, under its own names.
using oversold::filter_oversold;
using oversold::get_oversold_early_birds;
// The early-bird selectors, as a list (this name has no double underscores: those are
// reserved in C++).
using EarlyBirdSelector = ItemList (*)(const RadarSource&, const oversold::EarlyBirdOptions&, const RadarCriteria&);
inline const std::array<EarlyBirdSelector, 1> all_early_bird = {&oversold::get_oversold_early_birds};

struct ActionableOptions {
  std::optional<std::int64_t> top_n = radar_profile::ACTIONABLE_CONFIG.DEFAULT_TOP_N;
  double min_tech_score = radar_profile::ACTIONABLE_CONFIG.DEFAULT_MIN_TECH_SCORE;
  std::string market = "auto";
  bool allow_stale = false;
  bool allow_chasing = false;
};

// The priority score of one item under its market's rules, or nullopt when the item is not
// admitted. `market` is the explicit market for items that carry none.
std::optional<double> actionable_priority(ItemRef item, const ActionableOptions& options);

// Drops what is not actionable, scores the rest and returns the best as new records carrying
// the score in priority_score, highest first (stable). Maps become records through the
// builder; the caller's items are not changed. A non-numeric value where a number is read is
// the conversion's error.
std::vector<SetupRadarItem> select_top_actionable_opportunities(const RadarSource& items,
                                                                const ActionableOptions& options = {});
// The same operation under its second name.
std::vector<SetupRadarItem> filter_top_actionable_candidates(const RadarSource& items,
                                                             const ActionableOptions& options = {});

struct PullbackOptions {
  std::optional<std::int64_t> top_n;
  std::optional<double> max_dist_pct = radar_profile::ACTIONABLE_CONFIG.DEFAULT_PULLBACK_MAX_DIST_PCT;
  std::optional<double> max_vol_ratio = radar_profile::ACTIONABLE_CONFIG.DEFAULT_PULLBACK_MAX_VOL_RATIO;
  bool use_atr_adaptive = false;
  double atr_multiplier = radar_profile::ACTIONABLE_CONFIG.DEFAULT_PULLBACK_ATR_MULTIPLIER;
  bool exclude_lagging = false;
};
// Quiet pullbacks to the EMA20 without risk, staleness or chasing, ranked by
// (priority_score, tech_score).
ItemList get_golden_pullback_second_buys(const RadarSource& items, const PullbackOptions& options = {},
                                         const RadarCriteria& extra = {});

struct BreakoutOptions {
  std::optional<std::int64_t> top_n;
  std::optional<std::string> market;
  bool exclude_lagging = false;
  std::optional<double> min_vol_ratio;
  std::optional<double> min_change_pct;
  std::optional<std::vector<std::string>> sources;
};
// Fresh L3 buy points without risk, staleness or chasing.
ItemList get_launch_breakouts(const RadarSource& items, const BreakoutOptions& options = {},
                              const RadarCriteria& extra = {});

struct EngineOptions {
  std::vector<std::string> sources = {"ENGINE1", "ENGINE2", "ENGINE3"};
  std::optional<std::int64_t> top_n;
};
// Items whose opp_sources hold any of the engines, without risk or staleness (chasing kept).
ItemList get_engine_opportunities(const RadarSource& items, const EngineOptions& options = {},
                                  const RadarCriteria& extra = {});

// Potential opportunities (L3, not stale) before high-quality L1/L2 build-ups in strong
// quadrants, each list ranked, the first item of each symbol kept.
ItemList get_actionable_watchlist(const RadarSource& items, std::optional<std::int64_t> top_n = std::nullopt);

}  // namespace velora::radar_selectors::entry
