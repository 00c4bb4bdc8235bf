#pragma once
// IWYU pragma: private, include "velora/radar_eventstudy.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/radar_eventstudy.hpp" instead.
// Helpers shared by the event study's source files.
#include <string_view>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace velora::radar_eventstudy {

// The market picks the US radar and state set when it is "us" in any letter case; it is not
// stripped, so " us" picks the A-share ones.
bool is_us_market(std::string_view market);

// prepare_ohlcv_dataframe with `what` naming the table in a date error ("bars of 510300",
// "benchmark_df").
Frame prepared_bars(const Frame& df, std::string_view what);

// The US radar as a result map the replay reads: the four-key short result ("NONE", "NONE",
// 0.0, "UNKNOWN") for a slice under 30 bars or when the radar gives no item, else the ten
// keys radar_state, signal_tier, tech_score, market_regime, trigger_price (close),
// invalidation_price (key support), category, action_suggestion, quadrant, volume_ratio.
// Without a benchmark (null or empty) the slice is its own benchmark.
Value _evaluate_us_radar_wrapper(const Frame& sub_df, std::string_view symbol, std::string_view name = "",
                                 const Frame* benchmark_df = nullptr);

}  // namespace velora::radar_eventstudy
