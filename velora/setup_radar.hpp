#pragma once
// The opportunity radar's shared vocabulary: the threshold profile, the code and label tables,
// symbol inference, the item record every selector and grader reads, and the report record of
// a pool scan.
//
// The item record is one field table (RADAR_ITEM_FIELDS below) that drives the typed members,
// the map-style reads, the key listing and the builder from a radar result map, so the 71
// fields are written down once.
//
// Bars (an item's table, every table of a pool, the market frame): dated by their index, or
// on row numbers by a date column as core reads it (velora/core/bar_dates.hpp); one row a
// day, dates ascending strictly; a table out of order, with a day twice or a row without a
// date is a ValueError naming it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velora/core/named_args.hpp"
#include "velora/core/value.hpp"

namespace velora {
class Frame;
}  // namespace velora

namespace velora::setup_radar {

// ---- profile and tables -------------------------------------------------------------------

// Thresholds of the radar scan. Amounts in units of 100 million (the _ea suffix), price
// changes in percent, distances as plain fractions.
struct SetupRadarProfile {
  double min_amount_ea = 0.5;
  double min_amount_ea_daily = 0.5;
  double min_amount_ea_weekly = 2.5;
  double min_vol_ratio = 1.5;
  double min_pct_change = 0.0;
  std::int64_t stale_breakout_max_bars = 3;
  double stale_ema20_atr_dist_max = 2.5;
  double stale_anchor_gain_max = 0.25;
  double chasing_ema20_dist_max = 0.05;
  double chasing_consecutive_up_dist = 0.03;
  double tech_score_cutoff = -5.0;
  std::int64_t min_bars_required = 20;
  std::int64_t market_context_min_bars = 60;
  std::int64_t market_drawdown_window = 20;
  std::int64_t market_range_window = 60;
  std::int64_t vol_daily_window = 20;
  std::int64_t vol_weekly_days = 5;
  std::int64_t vol_weekly_base_days = 100;
  std::int64_t ema_trend_window = 20;
  double anomaly_zscore_threshold = 1.8;
  double anomaly_dry_up_zscore = -1.8;
  double anomaly_dry_up_ratio = 0.45;
  double anomaly_atr_expansion_min = 1.3;

  friend bool operator==(const SetupRadarProfile&, const SetupRadarProfile&) = default;
};

inline const SetupRadarProfile DEFAULT_RADAR_PROFILE{};
inline constexpr double AMOUNT_DIVISOR = 100000000.0;

// The core's state-label map itself.
const Value& RADAR_STATE_LABELS();
// Current state code -> label of the state that usually precedes it (11 entries, in order).
const Value& RADAR_PREV_STATE_DEDUCTION();
// "L1".."L3" -> label; the absent tier is looked up with std::nullopt.
std::string_view signal_tier_label(const std::optional<std::string>& tier);
std::int64_t signal_tier_priority(const std::optional<std::string>& tier);
// Code -> label maps (insertion order as published).
const Value& SIGNAL_TIER_LABELS();  // "L1", "L2", "L3"; the absent tier is signal_tier_label
const Value& QUADRANT_LABELS();
const Value& QUADRANT_SCORE_BOOST();
const Value& ANOMALY_LABELS();
// The 23 US tickers treated as ETFs.
bool is_us_core_etf(std::string_view ticker);
const std::vector<std::string>& US_CORE_ETFS();

// ---- symbol inference and state labels ----------------------------------------------------

// "CN" or "US": a non-empty explicit market whose upper-case form is CN or US decides; else
// the symbol's form (exchange decorations, digits, letters) decides, "CN" when nothing claims it.
std::string infer_market_for_symbol(std::string_view symbol,
                                    std::optional<std::string_view> explicit_market = std::nullopt);
// "etf" or "stock", from explicit prefixes, six-digit code ranges or the US core ETF set.
std::string infer_asset_type_from_symbol(std::string_view symbol);
std::string get_radar_state_cn(std::string_view state_code);
std::string deduce_radar_prev_state_cn(std::string_view curr_state_code);

// ---- item record --------------------------------------------------------------------------

using Text = std::string;
using Real = double;
using Flag = bool;
using OptText = std::optional<std::string>;
using OptReal = std::optional<double>;
using TextList = std::vector<std::string>;

// X(type, field, default, build rule). Build rules of the builder from a result map:
// PLAIN converts the stored value to the field's type; FALSY a false stored value gives the
// default; STATE reads "<field>_cn" first; KEEP is not read (lifecycle fields).
#define VELORA_RADAR_ITEM_FIELDS(X)                         \
  X(Text, symbol, "", PLAIN)                                \
  X(Text, name, "", PLAIN)                                  \
  X(Text, frequency, "weekly", PLAIN)                       \
  X(Text, market, "CN", PLAIN)                              \
  X(Real, tech_score, 0.0, PLAIN)                           \
  X(Text, curr_state, "", STATE)                            \
  X(Text, prev_state, "", STATE)                            \
  X(Real, vol_ratio, 1.0, PLAIN)                            \
  X(Real, change_pct, 0.0, PLAIN)                           \
  X(Real, amount_ea, 0.0, PLAIN)                            \
  X(Real, daily_vol_ratio, 1.0, PLAIN)                      \
  X(Real, daily_change_pct, 0.0, PLAIN)                     \
  X(Real, daily_amount_ea, 0.0, PLAIN)                      \
  X(Real, weekly_vol_ratio, 1.0, PLAIN)                     \
  X(Real, weekly_change_pct, 0.0, PLAIN)                    \
  X(Real, weekly_amount_ea, 0.0, PLAIN)                     \
  X(Flag, has_buy_signal, false, PLAIN)                     \
  X(Flag, has_sell_signal, false, PLAIN)                    \
  X(Flag, is_vol_abnormal, false, PLAIN)                    \
  X(Flag, is_opportunity, false, PLAIN)                     \
  X(Flag, is_risk, false, PLAIN)                            \
  X(Flag, is_observation, false, PLAIN)                     \
  X(Flag, is_pullback, false, PLAIN)                        \
  X(Flag, is_chasing, false, PLAIN)                         \
  X(Flag, is_stale, false, PLAIN)                           \
  X(Text, stale_reason, "", PLAIN)                          \
  X(OptText, signal_tier, std::nullopt, PLAIN)              \
  X(Text, signal_tier_cn, "无信号", PLAIN)                  \
  X(Real, dist_to_support, 0.0, PLAIN)                      \
  X(Real, dist_to_anchor, 0.0, PLAIN)                       \
  X(Real, dist_to_ema20, 0.0, PLAIN)                        \
  X(Real, ema20_price, 0.0, PLAIN)                          \
  X(Real, stop_loss, 0.0, PLAIN)                            \
  X(Text, cash_advice, "", PLAIN)                           \
  X(Text, action_advice, "", PLAIN)                         \
  X(Text, action_tag, "", PLAIN)                            \
  X(Text, quadrant, "UNKNOWN", PLAIN)                       \
  X(Text, quadrant_cn, "未分类", PLAIN)                     \
  X(Real, rs_percentile, 50.0, PLAIN)                       \
  X(Real, rs_slope, 0.0, PLAIN)                             \
  X(TextList, opp_sources, {}, PLAIN)                       \
  X(Text, primary_opp_source, "", PLAIN)                    \
  X(Text, risk_reason, "", PLAIN)                           \
  X(Text, observation_reason, "", PLAIN)                    \
  X(Text, oversold_status, "NONE", PLAIN)                   \
  X(Real, oversold_drawdown, 0.0, FALSY)                    \
  X(Real, oversold_bottom_score, 0.0, FALSY)                \
  X(Real, oversold_rebound_from_low, 0.0, FALSY)            \
  X(OptText, oversold_tier, std::nullopt, PLAIN)            \
  X(TextList, oversold_weekly_signals, {}, FALSY)           \
  X(TextList, oversold_daily_signals, {}, FALSY)            \
  X(Text, oversold_entry_mode, "", FALSY)                   \
  X(Flag, sig_oversold_stabilized, false, PLAIN)            \
  X(Real, priority_score, 0.0, PLAIN)                       \
  X(Text, grade, "C", PLAIN)                                \
  X(Text, grade_dimension, "actionability", PLAIN)          \
  X(OptText, entry_channel, std::nullopt, KEEP)             \
  X(Text, trigger_selector, "", KEEP)                       \
  X(OptText, initial_stage, std::nullopt, KEEP)             \
  X(Text, exit_type, "", KEEP)                              \
  X(Text, exit_tag, "", KEEP)                               \
  X(Text, vol_anomaly_type, "NONE", PLAIN)                  \
  X(Text, vol_anomaly_cn, "正常量能", PLAIN)                \
  X(Real, vol_zscore, 0.0, PLAIN)                           \
  X(Real, vol_percentile, 50.0, PLAIN)                      \
  X(Real, range_atr_ratio, 1.0, PLAIN)                      \
  X(Real, body_ratio, 0.5, PLAIN)                           \
  X(OptReal, vezo_score, std::nullopt, PLAIN)               \
  X(OptReal, macro_vezo_temp, std::nullopt, PLAIN)          \
  X(Flag, vezo_rejected, false, PLAIN)                      \
  X(Text, vezo_rejection_reason, "", PLAIN)

// One scored symbol on the radar: typed, assignable fields plus read access in the manner of
// a string-keyed map, so code written against result maps reads records alike. The data keys
// are the 71 fields followed by "curr_state_cn" and "prev_state_cn" (views of curr_state and
// prev_state, which hold display labels).
class SetupRadarItem {
 public:
#define VELORA_RADAR_ITEM_MEMBER(type, field, dflt, rule) type field = dflt;
  VELORA_RADAR_ITEM_FIELDS(VELORA_RADAR_ITEM_MEMBER)
#undef VELORA_RADAR_ITEM_MEMBER

  SetupRadarItem(std::string symbol_, std::string name_) : symbol(std::move(symbol_)), name(std::move(name_)) {}

  const std::string& curr_state_cn() const& { return curr_state; }
  const std::string& prev_state_cn() const& { return prev_state; }
  // Of a temporary record, the text itself, moved out (a reference would dangle).
  std::string curr_state_cn() && { return std::move(curr_state); }
  std::string prev_state_cn() && { return std::move(prev_state); }

  // Lookup by key: a data key gives its value; anything else a KeyError carrying the key.
  Value at(std::string_view key) const;
  Value operator[](std::string_view key) const;
  // Lookup with a default (null when not given) for keys that are not data keys; a field
  // holding none gives null, not the default.
  Value get(std::string_view key) const;
  Value get(std::string_view key, const Value& fallback) const;
  bool contains(std::string_view key) const;
  // A data field by name without a copy (curr_state_cn and prev_state_cn view curr_state and
  // prev_state); monostate for a key that is not a data key. The fast path of readers that
  // test many records.
  using FieldView = std::variant<std::monostate, const Text*, const Real*, const Flag*, const OptText*,
                                 const OptReal*, const TextList*>;
  FieldView field(std::string_view key) const;
  // A new map of the 73 data keys in order (lists copied: a record and its map never share).
  Value to_dict() const;
  std::vector<std::string> keys() const;
  std::vector<Value> values() const;
  std::vector<std::pair<std::string, Value>> items() const;

  // The 73 data keys in order.
  static const std::vector<std::string>& data_keys();

  friend bool operator==(const SetupRadarItem&, const SetupRadarItem&) = default;
};
using RadarItem = SetupRadarItem;
using RadarItemPtr = std::shared_ptr<SetupRadarItem>;

// A new record from a radar result map: each field read under its key with the record's
// default when missing, converted to the field's type (text form for text, the numeric-text
// float conversion for reals, truth for flags, copied lists). A non-map is a TypeError naming
// `item`; a null or non-numeric real is a TypeError / ValueError.
SetupRadarItem _build_radar_item(const Value& item);

// ---- report record ------------------------------------------------------------------------

// The report of one pool scan: the mutually exclusive columns (anomaly, alert, opportunity,
// risk), the alert split, every evaluated item, the scan date and frequency. Columns hold
// shared records: one record may stand in a column, an alert list and all_items.
struct TopActionableOptions {
  std::int64_t top_n = 3;
  std::string from_pool = "auto";  // auto, hq_alerts, alerts, all, opportunities/opp
  double min_tech_score = 4.5;
  std::string market = "auto";
};

struct SetupRadarDigest {
  std::string as_of_date;
  std::string frequency = "weekly";
  std::vector<RadarItemPtr> vol_list;
  std::vector<RadarItemPtr> alert_list;
  std::vector<RadarItemPtr> hq_alert_list;
  std::vector<RadarItemPtr> routine_alert_list;
  std::vector<RadarItemPtr> opp_list;
  std::vector<RadarItemPtr> risk_list;
  std::vector<RadarItemPtr> all_items;
  bool include_alerts = true;

  // The column sequence: vol, alert (four-column mode only), opp, risk.
  std::vector<const std::vector<RadarItemPtr>*> columns() const;
  // 4 in four-column mode, 3 otherwise.
  std::size_t size() const;
  // The column at a position of the sequence, negative from the end; IndexError outside.
  // Of a temporary digest, the column itself, moved out (a reference would dangle).
  const std::vector<RadarItemPtr>& operator[](std::int64_t idx) const&;
  std::vector<RadarItemPtr>& operator[](std::int64_t idx) &;
  std::vector<RadarItemPtr> operator[](std::int64_t idx) &&;

  // One row per item of a column, numbered from 0, columns the item's data keys: text
  // fields as text (none as ""), reals as doubles (none as NaN), flags as 0/1 integers, lists
  // as text joined by ", ". Category (case ignored): vol/vol_abnormal, alerts, hq_alerts,
  // routine_alerts, opp/opportunities, risks, all; any other the opportunities. An empty
  // column gives an empty table.
  Frame to_df(std::string_view category = "opportunities") const;
  // as_of_date and the six lists (both modes) as the items' maps.
  Value to_dict() const;
  // The best actionable records (new copies carrying their priority). "auto" takes the
  // opportunities and tops them up from the high-quality alerts with symbols not chosen yet.
  std::vector<SetupRadarItem> get_top_actionable(const TopActionableOptions& options = {}) const;

  // Equal when every field is; columns compare their records, not the pointers.
  friend bool operator==(const SetupRadarDigest& a, const SetupRadarDigest& b);
};
using RadarDigest = SetupRadarDigest;

}  // namespace velora::setup_radar

// ---- item evaluation and pool scan ---------------------------------------------------------
// (declarations of setup_radar/evaluate.cpp, setup_radar/anomaly.cpp and setup_radar/scan.cpp)

namespace velora::setup_radar {

// The kind of volume event on the last bar of `df`: a z-score of log volume against the
// vol_daily_window bars before it, its percentile among the last 120 volumes, the bar's true
// range over the previous ATR20 and the candle's shape, with the caller's volume ratio,
// change (percent) and distance to EMA20 (fraction). Kinds, first that holds:
// CHURNING_STAGNATION, PANIC_BREAKDOWN, STOPPING_VOLUME, BREAKOUT_EXPANSION, VOLUME_DRY_UP,
// REGULAR_SURGE, NONE. Keys: vol_anomaly_type, vol_anomaly_cn, vol_zscore (2 decimals),
// vol_percentile (1), range_atr_ratio (2), body_ratio (2). An empty table or fewer than 10
// rows: the neutral map (NONE, 0.0, 50.0, 1.0, 0.5). A missing column is a KeyError.
struct AnomalyOptions {
  const SetupRadarProfile* cfg = nullptr;  // null: DEFAULT_RADAR_PROFILE
  double vol_ratio = 1.0;
  double change_pct = 0.0;
  double dist_to_ema20 = 0.0;
  std::string side_state_code = "BASE";
  std::string oversold_status = "NONE";
};
Value classify_volume_price_anomaly(const Frame& df, const AnomalyOptions& options = {});

// The declared arguments of one item evaluation besides the table and the symbol.
struct EvaluateOptions {
  std::string name;
  std::string frequency = "weekly";  // "weekly" or "daily" (else a ValueError)
  std::string market = "auto";       // "auto", "CN" or "US"
  std::optional<double> min_amount_ea;   // overrides the profile's three amount floors
  std::optional<double> min_vol_ratio;
  std::optional<double> min_pct_change;
  std::optional<std::string> weekly_mode = "balanced";  // nullopt: "balanced"
  SharedTable market_context_df;  // daily bars of the market benchmark; null: none
  // null: the shared DEFAULT_RADAR_PROFILE. Overrides make a local copy; without one the
  // given profile is used as it is.
  const SetupRadarProfile* config = nullptr;
  // The symbol's sector quadrant: a map of "quadrant", "rs_percentile", "rs_slope", or null.
  // Anything else is a TypeError naming quadrant_info.
  const Value* quadrant_info = nullptr;
};

// One symbol scored at the last bar of its daily table `df` into the 77-key radar result
// map (technical score, the four engine events, tier and staleness, activity, state,
// anomaly, flags with their reasons, advice texts and the recommended strike engine).
// An empty table or fewer than the profile's min_bars_required rows give the 57-key
// insufficient-data map (category "INSUFFICIENT_DATA") without calling any engine.
// `kwargs` reach all four engine calls unchanged and supply vezo_score, macro_vezo_temp and
// macro_temperature (present-and-null counts as given). A kwargs name that is a declared
// argument, or one the evaluation passes itself (state_res, current_support, tech_score,
// asset_type, use_multitimeframe), is a TypeError "got multiple values for argument".
Value evaluate_setup_radar_item(const Frame& df, std::string_view symbol, const EvaluateOptions& options = {},
                                const NamedArgs& kwargs = {});

// A pool member: display name and daily bars (null: too little data).
struct PoolEntry {
  std::string name;
  SharedTable df;
};
// The pool in its order; symbols are distinct.
using RadarPool = std::vector<std::pair<std::string, PoolEntry>>;

struct ScanOptions {
  std::string frequency = "weekly";
  std::string market = "auto";
  std::optional<double> min_amount_ea;
  std::optional<double> min_vol_ratio;
  std::optional<double> min_pct_change;
  std::optional<std::string> weekly_mode = "balanced";
  SharedTable market_context_df;
  bool include_alerts = false;  // four columns (anomaly, alert, opportunity, risk) when true
  const SetupRadarProfile* config = nullptr;
  int workers = 1;  // more than one: evaluations over a thread pool, same report
};

// The pool scan: sector quadrants against a benchmark (the market frame, else the table of
// the first of "510300", "SPY", "QQQ" in the pool; skipped silently when it fails), one
// evaluation per symbol, mutually exclusive columns, grading, sorting, the alert split and
// the report. An evaluation's error ends the scan (with workers, the error of the earliest
// failing symbol); there is no partial report.
SetupRadarDigest analyze_setup_radar(const RadarPool& etf_pool, const ScanOptions& options = {});

}  // namespace velora::setup_radar
