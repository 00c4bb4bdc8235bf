#pragma once
// The selector package as grading and the lifecycle reach it: the actionable selection with
// its second name and bonus tables, and the entry, watch and oversold lists they call.
// Everything else stays in its family's namespace.
#include "velora/radar_selectors/entry.hpp"
#include "velora/radar_selectors/oversold.hpp"
#include "velora/radar_selectors/watchlist_risk.hpp"

namespace velora::radar_selectors {

using entry::ACTIONABLE_QUAD_BOOST_CN;
using entry::ACTIONABLE_QUAD_BOOST_US;
using entry::filter_top_actionable_candidates;
using entry::select_top_actionable_opportunities;
using entry::get_golden_pullback_second_buys;
using entry::get_launch_breakouts;
using watchlist_risk::get_volume_surges;
using oversold::get_high_quality_oversold_stabilized;

}  // namespace velora::radar_selectors
