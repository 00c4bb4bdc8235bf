#pragma once
// IWYU pragma: private, include "velora/radar_selectors/oversold.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/radar_selectors/oversold.hpp" instead.
// The oversold family's ranking key.
#include "velora/radar_selectors/oversold.hpp"
#include "velora/radar_selectors/primitives.hpp"

namespace velora::radar_selectors::oversold {

// (bottom score, tech score, |drawdown|), for a descending sort: the deeper drawdown leads
// among equal scores.
SortKey _oversold_quality_key(ItemRef it);

}  // namespace velora::radar_selectors::oversold
