#pragma once
// The opportunity lifecycle, one header for callers: the vocabulary, records and tracking book
// (setup_lifecycle_models), the entry checks, the lifecycle derivation, the admission gates
// and the books (setup_lifecycle_operations), and the pool replay (setup_lifecycle_replay),
// all reachable under velora::setup_lifecycle. Republished names are the very entities of
// their home namespaces.
#include "velora/setup_lifecycle_models.hpp"
#include "velora/setup_lifecycle/operations.hpp"
#include "velora/setup_lifecycle_replay.hpp"

namespace velora::setup_lifecycle {

using setup_lifecycle_models::CHANDELIER_ACTIVATION_PCT;
using setup_lifecycle_models::CHANDELIER_ATR_MULT;
using setup_lifecycle_models::CHANDELIER_ATR_WINDOW;
using setup_lifecycle_models::DEFAULT_ADMISSION_TOP_N;
using setup_lifecycle_models::DEFAULT_PATTERN_LOOKBACK;
using setup_lifecycle_models::DEFAULT_PATTERN_MIN_STRENGTH;
using setup_lifecycle_models::ENTRY_CHANNEL_EMOJI;
using setup_lifecycle_models::ENTRY_CHANNEL_LABELS;
using setup_lifecycle_models::EntryChannel;
using setup_lifecycle_models::ExitReason;
using setup_lifecycle_models::LIFECYCLE_STAGE_EMOJI;
using setup_lifecycle_models::LIFECYCLE_STAGE_LABELS;
using setup_lifecycle_models::LifecycleStage;
using setup_lifecycle_models::OpportunityFlowEvent;
using setup_lifecycle_models::OpportunityTrackingBook;
using setup_lifecycle_models::PoolEventType;
using setup_lifecycle_models::PROFIT_TAKEN_HARD_TARGET_PCT;
using setup_lifecycle_models::TrackedOpportunityItem;

using setup_lifecycle_replay::replay_opportunity_pool;
using setup_lifecycle_replay::ReplayOptions;
using setup_lifecycle_replay::ReplayResult;
using setup_lifecycle_replay::ReplayServices;

}  // namespace velora::setup_lifecycle
