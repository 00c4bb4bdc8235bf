#pragma once
// The day-by-day replay of an opportunity pool: on each of the last few bars the pool is cut
// to the day and scanned by the radar, the admission gates admit new symbols (ENTRY events),
// every tracked symbol's lifecycle is derived on its cut table, and symbols whose lifecycle
// ended or that went quiet are evicted (EXIT events). The symbols still tracked after the last
// day are derived once more on their whole tables into the returned book.
//
// Tables are cut by position, not aligned by date: on day d every table gives its first d + 1
// rows, so a shorter table stops growing and a longer one is used whole only at the end.
// Bars (every table of the pool, the market frame): dated by their index, or on row numbers
// by a date column as core reads it (velora/core/bar_dates.hpp); one row a day, dates
// ascending strictly; anything else is a ValueError naming the table, raised at the replay's
// entry.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/setup_lifecycle_models.hpp"
#include "velora/setup_lifecycle/operations.hpp"
#include "velora/setup_radar.hpp"

namespace velora::setup_lifecycle_replay {

using namespace setup_lifecycle_models;  // NOLINT: this module speaks the vocabulary
using setup_lifecycle::Admission;
using setup_lifecycle::LifecycleOptions;
using setup_lifecycle::Pool;
using setup_radar::SetupRadarDigest;
using setup_radar::SetupRadarProfile;

// What the replay hands the radar scan of one day (no frequency: the radar's own).
struct ScanRequest {
  SharedTable market_context_df;  // null: none
  bool include_alerts = true;
  const SetupRadarProfile* config = nullptr;
};

// The real operations behind each service, which a bundle starts as.
namespace real {
SetupRadarDigest scan(const Pool& day_pool, const ScanRequest& request);
std::vector<Admission> gate(const SetupRadarDigest& digest, const Pool& day_pool, std::int64_t top_n);
TrackedOpportunityItem derive(const Frame& df, const LifecycleOptions& options);
}  // namespace real

// The scan, the admission gate and the lifecycle derivation the replay calls. Every service
// starts as the real one, so `{.scan = mine}` replaces just that one.
struct ReplayServices {
  std::function<SetupRadarDigest(const Pool& day_pool, const ScanRequest& request)> scan = real::scan;
  std::function<std::vector<Admission>(const SetupRadarDigest& digest, const Pool& day_pool, std::int64_t top_n)> gate =
      real::gate;
  std::function<TrackedOpportunityItem(const Frame& df, const LifecycleOptions& options)> derive = real::derive;
};

// The real operations (the same as a default-constructed bundle).
const ReplayServices& real_replay_services();

struct ReplayOptions {
  std::string frequency = "daily";  // for the derivations and the book; not for the scan
  std::int64_t track_days = 7;      // most days replayed (at least one)
  std::int64_t top_n = 3;           // admissions asked of the gate per day
  std::optional<std::int64_t> max_setup_bars;
  SharedTable market_context_df;  // null: none
  // The caller's report of the pool on the last day: replaces that day's scan, and the gate's
  // stamps land on its items.
  const SetupRadarDigest* final_report = nullptr;
  bool include_alerts = true;
  const SetupRadarProfile* config = nullptr;
};

struct ReplayResult {
  OpportunityTrackingBook book;
  std::vector<OpportunityFlowEvent> events;  // by day; ENTRY events before EXIT events
};

// An empty pool gives a book with only the frequency set and no events. An empty reference
// table (the pool's first) is an IndexError, before any work.
ReplayResult replay_opportunity_pool(const Pool& pool_dict, const ReplayOptions& options = {},
                                     const ReplayServices& services = real_replay_services());

}  // namespace velora::setup_lifecycle_replay
