// The sentiment data, thermometer and the vezo factors and gauge.
#include <string>
#include <vector>

#include "date_cases.hpp"

namespace velora::date_cases {

std::vector<DateCase> mood_cases() { return {}; }

}  // namespace velora::date_cases
