#pragma once
// The vocabulary both US opportunity radars share (us_setup_radar and
// us_weekly_setup_radar): the five radar states, the defensive tickers and the record of a
// scanned pool. The scoring itself is the two modules' internal.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velora/us_regime.hpp"
#include "velora/us_weekly_playbook.hpp"

namespace velora::us_radar_core {

// The five radar states in declaration order; each member's text is its own name, and a
// member compares equal to that text.
enum class USRadarState : std::uint8_t { SUPER_TREND, MOMENTUM_LEADER, PULLBACK_BUY, DEFENSIVE_HOLD, LAGGING };
inline constexpr std::array<USRadarState, 5> US_RADAR_STATES = {
    USRadarState::SUPER_TREND, USRadarState::MOMENTUM_LEADER, USRadarState::PULLBACK_BUY,
    USRadarState::DEFENSIVE_HOLD, USRadarState::LAGGING};
std::string_view to_string(USRadarState state);
inline bool operator==(USRadarState state, std::string_view text) { return to_string(state) == text; }

// Bond, cash and gold ETFs the radar treats as defensive; upper-case tickers only (the
// scoring upper-cases a ticker before it asks).
inline const std::set<std::string, std::less<>> DEFENSIVE_ETF_SYMBOLS = {"SHY", "TLT", "IEF", "BIL",
                                                                          "GLD", "AGG", "TIP", "BND"};

// A scanned pool: the five state lists and every item, best composite first.
template <class Item>
struct RadarSummary {
  std::string date;
  us_regime::USRegimeSnapshot macro_snapshot;
  std::int64_t total_scanned;
  std::vector<Item> super_trend_items = {};
  std::vector<Item> momentum_leaders = {};
  std::vector<Item> pullback_buys = {};
  std::vector<Item> defensive_holds = {};
  std::vector<Item> lagging_items = {};
  std::vector<Item> all_items = {};
  bool operator==(const RadarSummary&) const = default;
};

using NameMap = std::map<std::string, std::string>;
using us_weekly_playbook::RotationPool;

}  // namespace velora::us_radar_core
