/*
 * Looks up a quadrant's bonus in an ordered pair table by linear scan, defaulting to zero.
 */
#include "velora/radar_profile.hpp"

namespace velora::radar_profile {

double quad_boost(const QuadBoost& table, std::string_view quadrant) {
  for (const auto& [name, bonus] : table)
    if (name == quadrant) return bonus;
  return 0.0;
}

}  // namespace velora::radar_profile
