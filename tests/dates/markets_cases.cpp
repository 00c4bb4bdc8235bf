// The QDII premium and the sector rotor.
#include <string>
#include <vector>

#include "date_cases.hpp"

namespace velora::date_cases {

std::vector<DateCase> markets_cases() { return {}; }

}  // namespace velora::date_cases
