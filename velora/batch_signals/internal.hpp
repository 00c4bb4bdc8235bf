#pragma once
// IWYU pragma: private, include "velora/batch_signals.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/batch_signals.hpp" instead.
#include "velora/batch_signals.hpp"
#include "velora/core/frame.hpp"

namespace velora::batch_signals {

// The same decision from a given per-bar state table (the right-side detector's output, or
// a stand-in) with full_df's row count: "state" (text) and, when it is there,
// "in_right_side", "is_tradeable", "confidence_score", "breakout_level", "anchor_low",
// "invalidation_level" (KeyError for a missing one; flags may be int or double columns).
// A table without "state" means no setup on any bar. Exposed for replays that already hold
// the states and for checks of the decision itself.
Frame _precompute_engine1_from_states(const Frame& full_df, const Frame& states,
                                      const Engine1BatchOptions& options = {});

namespace detail {
// precompute_engine1_signals for a caller that checked the bars' dates itself.
Frame engine1_signals(const Frame& full_df, const Engine1BatchOptions& options);
}  // namespace detail

}  // namespace velora::batch_signals
