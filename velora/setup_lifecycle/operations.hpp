#pragma once
// IWYU pragma: private, include "velora/setup_lifecycle.hpp"
// Part of "velora/setup_lifecycle.hpp", installed with it: not to be included directly. A user
// includes "velora/setup_lifecycle.hpp" instead.
// The operations of the opportunity lifecycle: the entry checks a candidate must pass, the
// derivation of one symbol's lifecycle stage and exit with its display texts, the admission
// gates over a radar report, and the tracking books. Reach them through
// velora/setup_lifecycle.hpp, which also republishes the vocabulary, the records and the pool
// replay.
//
// Bars (every table a check, a derivation or a gate reads): dated by their index, or on row
// numbers by a date column as core reads it (velora/core/bar_dates.hpp); one row a day, dates
// ascending strictly; anything else is a ValueError naming the row, raised before any guard
// that turns a failed reading into a quiet "no".
//
// The radar evaluation, the four selectors, the Top-N selection and the pattern detector are
// reached through one struct of function objects (LifecycleServices) that defaults to the
// real operations, so a caller or a test can script them. Every radar call made for the
// lifecycle runs at the radar's default frequency; the caller's frequency reaches only the
// lifecycle's own defaults and its records.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/_basis.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_selectors/entry.hpp"
#include "velora/radar_selectors/primitives.hpp"
#include "velora/setup_lifecycle_models.hpp"
#include "velora/setup_radar.hpp"

namespace velora::setup_lifecycle {

using namespace setup_lifecycle_models;  // NOLINT: this module speaks the vocabulary
using radar_selectors::ItemList;
using radar_selectors::ItemRef;
using setup_radar::SetupRadarDigest;
using setup_radar::SetupRadarItem;
using setup_radar::SetupRadarProfile;

// ---- pool and services --------------------------------------------------------------------

// The radar's pool: symbol -> (display name, shared table; null: no data), in insertion order.
using setup_radar::PoolEntry;
using Pool = setup_radar::RadarPool;

// The entry of `symbol`, or null.
const PoolEntry* find_in_pool(const Pool& pool, std::string_view symbol);

// What the lifecycle hands the radar evaluation of one symbol (no frequency: the radar's own).
struct RadarRequest {
  std::string symbol;
  std::string name;
  std::string market = "auto";
  const SetupRadarProfile* config = nullptr;
  std::shared_ptr<const Frame> market_context_df;  // null: none
};

// The real operations behind each service, which a bundle starts as.
namespace real {
Value evaluate_radar_item(const Frame& df, const RadarRequest& request);
ItemList golden_pullbacks(const SetupRadarDigest& digest);
ItemList launch_breakouts(const SetupRadarDigest& digest);
ItemList volume_surges(const SetupRadarDigest& digest);
ItemList oversold_stabilized(const SetupRadarDigest& digest);
std::vector<SetupRadarItem> top_actionable(const ItemList& items, std::int64_t top_n, double min_tech_score);
Value bullish_patterns(const Frame& df, int lookback, int min_strength);
// The two services returning a Value, already wrapped as the function objects the bundle
// below starts with.
std::function<Value(const Frame&, const RadarRequest&)> evaluate_radar_item_service();
std::function<Value(const Frame&, int, int)> bullish_patterns_service();
}  // namespace real

// Every service starts as the real one, so `{.top_actionable = mine}` replaces just that one.
struct LifecycleServices {
  // The radar result map of one symbol.
  std::function<Value(const Frame& df, const RadarRequest& request)> evaluate_radar_item =
      real::evaluate_radar_item_service();
  // The four admission selectors over a report, each at its defaults except the volume surges
  // (min_vol_ratio 1.5, risk items left out).
  std::function<ItemList(const SetupRadarDigest&)> golden_pullbacks = real::golden_pullbacks;
  std::function<ItemList(const SetupRadarDigest&)> launch_breakouts = real::launch_breakouts;
  std::function<ItemList(const SetupRadarDigest&)> volume_surges = real::volume_surges;
  std::function<ItemList(const SetupRadarDigest&)> oversold_stabilized = real::oversold_stabilized;
  // The second-stage Top-N selection; only the symbols of its records are used.
  std::function<std::vector<SetupRadarItem>(const ItemList& items, std::int64_t top_n, double min_tech_score)>
      top_actionable = real::top_actionable;
  // The bullish formation detector (always with confirmation).
  std::function<Value(const Frame& df, int lookback, int min_strength)> bullish_patterns =
      real::bullish_patterns_service();
};

// The real operations (the same as a default-constructed bundle).
const LifecycleServices& real_lifecycle_services();

// ---- constants ----------------------------------------------------------------------------

// Bars after the spotted bar from which a volume-surge admission may decay, and the volume
// ratio at or below which it has.
inline constexpr std::int64_t VOLUME_SURGE_FAST_DECAY_BARS = 5;
inline constexpr double VOLUME_SURGE_DECAY_VOL_RATIO = 0.7;

// ---- entry checks -------------------------------------------------------------------------

struct EntryCheck {
  bool is_confirmed = false;
  std::string reason_desc;
  friend bool operator==(const EntryCheck&, const EntryCheck&) = default;
};

// 检查放量异动标的是否满足「放量打桩 + 缩量回踩企稳」二次确认买点: a bullish heavy-volume bar
// among the `lookback` bars before the latest (the most recent such bar), and a latest bar that
// holds its low and the EMA20 on shrinking volume and has stabilised. Fewer than 20 rows (an
// empty table too): (false, ""). Confirmed: (true, "缩量回踩打桩支撑 (<V>x量比)").
EntryCheck check_volume_surge_pullback_entry(const Frame& df, std::int64_t lookback = 5, double min_vol_ratio = 1.4);

// 校验标的均线结构与走势健康度，对逆势阴跌标的进行硬熔断. Only "close" is read. The oversold
// rule rejects a fall of more than 1.5 % into a four-bar low; the trend rule a close under
// 0.985 x EMA20 while EMA20 < EMA53 (53 rows or more), else a close under 0.975 x EMA20.
// Fewer than 20 rows (an empty table too): false.
bool is_trend_and_market_healthy(const Frame& df, bool is_oversold_channel = false);

struct FormationCheck {
  bool confirmed = false;
  std::string formation;
  friend bool operator==(const FormationCheck&, const FormationCheck&) = default;
};

// The first formation the detector reports among the latest `lookback` bars whose text is
// neither empty nor excluded. Fewer than 20 rows (an empty table too): (false, "") without a
// detector call; a failing detector (any std::exception) also gives (false, "").
FormationCheck confirm_bullish_formation(const Frame& df, std::int64_t lookback = DEFAULT_PATTERN_LOOKBACK,
                                         std::int64_t min_strength = DEFAULT_PATTERN_MIN_STRENGTH,
                                         const LifecycleServices& services = real_lifecycle_services());

// ---- one symbol's lifecycle ---------------------------------------------------------------

// An admission channel given as a member or as text; absent by default.
class ChannelArg {
 public:
  ChannelArg() = default;
  ChannelArg(std::nullopt_t) {}                                           // NOLINT: implicit on purpose
  ChannelArg(EntryChannel channel) : text_(std::string(to_string(channel))) {}  // NOLINT
  ChannelArg(std::string text) : text_(std::move(text)) {}                // NOLINT
  ChannelArg(const char* text) : text_(std::string(text)) {}              // NOLINT
  ChannelArg(std::optional<std::string> text) : text_(std::move(text)) {} // NOLINT
  const std::optional<std::string>& text() const noexcept { return text_; }

 private:
  std::optional<std::string> text_;
};

struct LifecycleOptions {
  std::string symbol;
  std::string name;
  std::string frequency = "daily";  // "daily" selects the daily defaults, anything else the short ones
  std::string market = "auto";      // for the radar only
  std::optional<std::int64_t> lookback_bars;   // spotted-bar search: 30 daily, else 4
  std::optional<std::int64_t> max_setup_bars;  // quiet expiry: 15 daily, else 4
  const SetupRadarProfile* config = nullptr;   // null: DEFAULT_RADAR_PROFILE
  std::shared_ptr<const Frame> market_context_df;  // for the radar only; null: none
  // The spotted facts; when any is absent the search supplies all three.
  std::optional<std::string> first_spotted_date;
  std::optional<std::int64_t> spotted_bars_ago;  // a negative value is a ValueError
  std::optional<double> spotted_price;
  ChannelArg entry_channel;
};

// The lifecycle state of one symbol as of its last bar: exits first (profit, breakdown or
// chandelier stop, expiry), then the stages (pullback, breakout, riding, sprout, setup).
TrackedOpportunityItem track_setup_lifecycle(const Frame& df, const LifecycleOptions& options = {},
                                             const LifecycleServices& services = real_lifecycle_services());

// ---- admission gates ----------------------------------------------------------------------

struct AdmissionOptions {
  std::int64_t top_n = DEFAULT_ADMISSION_TOP_N;  // a negative value is a ValueError
  std::int64_t pattern_lookback = DEFAULT_PATTERN_LOOKBACK;
  std::int64_t pattern_min_strength = DEFAULT_PATTERN_MIN_STRENGTH;
  double min_tech_score = 4.5;
};

// An admitted radar item (the caller's record, stamped) and its description.
struct Admission {
  ItemRef item;
  std::string description;
};

// The Top-N candidates of a report through the four tracks (oversold stabilisation, volume
// surge, first breakout, golden pullback; a later track owns a symbol), or the fallback over
// opp_list and hq_alert_list when no track yields one. The admitted items are stamped with
// entry_channel, initial_stage and trigger_selector and returned by their own priority_score,
// highest first. A null report gives an empty list.
std::vector<Admission> select_trackable_opportunities(const SetupRadarDigest* radar_digest, const Pool& pool_dict,
                                                      const AdmissionOptions& options = {},
                                                      const LifecycleServices& services = real_lifecycle_services());

// ---- books --------------------------------------------------------------------------------

struct DigestTrackOptions {
  std::optional<std::int64_t> lookback_bars;
  std::optional<std::int64_t> max_setup_bars;
  const SetupRadarProfile* config = nullptr;
  std::shared_ptr<const Frame> market_context_df;  // null: none
  bool use_admission_gates = false;
};

// A book of the symbols a report discovered (its four columns, or the gate's admissions), each
// once, derived at the report's frequency ("daily" when empty). Symbols without enough bars
// (the profile's min_bars_required) are skipped.
OpportunityTrackingBook track_radar_digest(const SetupRadarDigest& radar_digest, const Pool& pool_dict,
                                           const DigestTrackOptions& options = {},
                                           const LifecycleServices& services = real_lifecycle_services());

struct ScanTrackOptions {
  std::string frequency = "daily";
  std::string market = "auto";
  std::optional<std::int64_t> lookback_bars;
  std::optional<std::int64_t> max_setup_bars;
  const SetupRadarProfile* config = nullptr;
  std::shared_ptr<const Frame> market_context_df;  // null: none
};

// A book of every symbol of a pool with enough bars.
OpportunityTrackingBook scan_and_track_opportunities(const Pool& pool_dict, const ScanTrackOptions& options = {},
                                                     const LifecycleServices& services = real_lifecycle_services());

}  // namespace velora::setup_lifecycle
