#pragma once
// The sector metrics of a snapshot as comparable text, for the tests that every table of the
// snapshot is read in date order.
#include <string>
#include <vector>

#include "velora/core/numbers.hpp"
#include "velora/us_sector_rotor.hpp"

namespace velora::us_sector_rotor_testing {

inline std::string metrics_text(const std::vector<us_sector_rotor::USSectorMetric>& metrics) {
  std::string out;
  for (const auto& m : metrics)
    out += m.symbol + "," + m.date + "," + shortest(m.close_price) + "," + shortest(m.momentum_score) + "," +
           shortest(m.rs_pct) + "," + shortest(m.rs_slope) + "," + std::string(m.quadrant.value()) + "," +
           std::to_string(m.rank) + "\n";
  return out;
}

}  // namespace velora::us_sector_rotor_testing
