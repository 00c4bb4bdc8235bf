// The US reversion pair, sector rotor and setup radars.
#include <string>
#include <vector>

#include "date_cases.hpp"

namespace velora::date_cases {

std::vector<DateCase> us_radar_cases() { return {}; }

}  // namespace velora::date_cases
