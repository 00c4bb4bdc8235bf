#pragma once
// IWYU pragma: private, include "velora/radar_selectors/anomaly.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/radar_selectors/anomaly.hpp" instead.
// The anomaly family's private core, tested on its own.
#include <optional>
#include <string_view>

#include "velora/radar_selectors/anomaly.hpp"

namespace velora::radar_selectors::anomaly {

// The items whose anomaly code is `target_type` (case and blanks ignored), in input order.
// `kwargs`, when given and not empty, filters first. Risk and lagging exclusions are cheap
// flag tests made before the code; a z-score floor lets an unreadable (NaN) score through.
ItemList _extract_anomaly_candidates(const RadarSource& items, std::string_view target_type,
                                     bool exclude_risk = true, bool exclude_lagging = false,
                                     std::optional<double> min_zscore = std::nullopt,
                                     const std::optional<RadarCriteria>& kwargs = std::nullopt);

}  // namespace velora::radar_selectors::anomaly
