#pragma once
// IWYU pragma: private, include "velora/tactical_setups.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/tactical_setups.hpp" instead.
// The bottom reversal and the scan with the oversold check replaced, so tests can script it.
// They trust the dates of their tables: the public forms check them.
#include <functional>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/value_fwd.hpp"
#include "velora/tactical_setups.hpp"

namespace velora::tactical_setups {

// The oversold-and-stabilised check as the bottom reversal asks it: (daily table, weekly table
// or null) -> a map with "status" and "weekly_bottom_score". Empty: oversold_basing's check
// with asset type "etf".
using OversoldCheck = std::function<Value(const Frame& df, const Frame* df_weekly)>;

DetectorResult detect_bottom_reversal(const Frame& df, const Frame* df_weekly, double oversold_score,
                                      bool has_pattern_bypass, const OversoldCheck& oversold_check);
std::vector<TacticalSetupSignal> scan_tactical_setups(const Frame& df, const ScanOptions& options,
                                                      const OversoldCheck& oversold_check);

}  // namespace velora::tactical_setups
