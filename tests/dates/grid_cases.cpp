// Grid plans, grid counsel and the portfolio grid advisor.
#include <string>
#include <vector>

#include "date_cases.hpp"

namespace velora::date_cases {

std::vector<DateCase> grid_cases() { return {}; }

}  // namespace velora::date_cases
