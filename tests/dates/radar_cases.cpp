// The setup radar and the event study.
#include <string>
#include <vector>

#include "date_cases.hpp"

namespace velora::date_cases {

std::vector<DateCase> radar_cases() { return {}; }

}  // namespace velora::date_cases
