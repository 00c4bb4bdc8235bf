// The right-side state, adaptive trend, weekly tide and oversold basing.
#include <string>
#include <vector>

#include "date_cases.hpp"

namespace velora::date_cases {

std::vector<DateCase> trend_cases() { return {}; }

}  // namespace velora::date_cases
