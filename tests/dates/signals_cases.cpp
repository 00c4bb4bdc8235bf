// The signal engines and their simulation, batch signals, tactical setups, the A-share reversion.
#include <string>
#include <vector>

#include "date_cases.hpp"

namespace velora::date_cases {

std::vector<DateCase> signals_cases() { return {}; }

}  // namespace velora::date_cases
