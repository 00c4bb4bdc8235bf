#pragma once
// IWYU pragma: private, include "velora/us_weekly_playbook.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_weekly_playbook.hpp" instead.
// The date rule of the US operations that put their bars in date order themselves. Sorting
// mends the order a table was exported in, but not a row without a date (it has no place in
// the order) nor a day given twice (two bars for one day): both are ValueErrors, worded as
// require_ascending_dates words them. The operations that read bars as given call
// require_ascending_dates instead.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "velora/core/index.hpp"

namespace velora::us_weekly_playbook {

// The rows of `dates` in date order (stable), or nullopt when they ascend strictly already
// (one pass, nothing allocated). `what` starts the message ("df", "bars of XLK").
std::optional<std::vector<std::size_t>> sorted_bar_rows(const Index& dates, std::string_view what);

}  // namespace velora::us_weekly_playbook
