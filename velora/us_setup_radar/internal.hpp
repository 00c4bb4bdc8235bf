#pragma once
// IWYU pragma: private, include "velora/us_setup_radar.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_setup_radar.hpp" instead.
// The unified entry's private step: daily tables made weekly for the weekly scan.
#include <string_view>

#include "velora/core/frame.hpp"

namespace velora::us_setup_radar {

// Friday-labelled ("W-FRI") weekly bars of a daily table with only open (first), high
// (max), low (min), close (last) and volume (sum): dates as core reads them (the time index,
// else the date column), rows in date order, weeks with a missing value dropped, a last
// partial week kept under its Friday. An empty table comes back as it is. A missing column
// is a KeyError; a table with rows but no dates, a row without a date or a date given twice
// a ValueError naming the table (`what`).
Frame _resample_ohlcv_to_weekly(const Frame& df, std::string_view what = "df");

}  // namespace velora::us_setup_radar
