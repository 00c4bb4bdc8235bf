#pragma once
// IWYU pragma: private, include "velora/mood_thermometer.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/mood_thermometer.hpp" instead.
// The thermometer's steps that its own series and the vezo gauge run on series whose dates
// they have checked once already.
#include "velora/core/series.hpp"

namespace velora::mood_thermometer::detail {

// _rolling_quantile without the date check: `s` ascends (or has no dates).
Series rolling_quantile(const Series& s, int window);

}  // namespace velora::mood_thermometer::detail
