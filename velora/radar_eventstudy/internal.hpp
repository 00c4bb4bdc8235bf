#pragma once
// IWYU pragma: private, include "velora/radar_eventstudy.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/radar_eventstudy.hpp" instead.
// Helpers shared by the event study's source files.
#include <string_view>

namespace velora::radar_eventstudy {

// The market picks the US radar and state set when it is "us" in any letter case; it is not
// stripped, so " us" picks the A-share ones.
bool is_us_market(std::string_view market);

}  // namespace velora::radar_eventstudy
