#pragma once
// The opportunity lifecycle's vocabulary and records: the stages a tracked symbol passes
// through, the admission channels, the exit reasons and the pool event kinds, their Chinese
// labels and emojis, the exit and admission constants, the record of one tracked symbol, the
// record of one pool entry or exit, and the tracking book that sorts tracked symbols by stage.
//
// The four enumerations are text-valued: a member's text is its name, a member compares equal
// with its text, and the display tables answer a lookup by member or by bare text.
//
// Both records are immutable values: the required fields are constructor parameters, the
// rest come in a fields struct with their defaults, so an unknown or missing field does not
// compile. A changed record is a new one built from the old one's fields() with some replaced.
// The book is the one mutable record, filled and ordered by its builder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/value.hpp"

namespace velora::setup_lifecycle_models {

// ---- enumerations -------------------------------------------------------------------------

// 机会生命周期的五阶段定义加退出阶段.
enum class LifecycleStage : std::uint8_t {
  STAGE_0_SPROUT,    // a freshly spotted volume anomaly
  STAGE_1_SETUP,     // base building before a breakout
  STAGE_2_BREAKOUT,  // confirmed breakout, the first entry point
  STAGE_3_PULLBACK,  // pullback to the average inside the up-leg
  STAGE_4_RIDING,    // trend continuation
  STAGE_X_INVALID,   // left the tracking pool
};
inline constexpr std::array<LifecycleStage, 6> LIFECYCLE_STAGE_MEMBERS = {
    LifecycleStage::STAGE_0_SPROUT,   LifecycleStage::STAGE_1_SETUP,  LifecycleStage::STAGE_2_BREAKOUT,
    LifecycleStage::STAGE_3_PULLBACK, LifecycleStage::STAGE_4_RIDING, LifecycleStage::STAGE_X_INVALID};

// 标的建档进入跟踪名单的准入通道分类 (四级阶梯式进池). LEVEL_4_TREND_RIDING is never assigned
// by the lifecycle; it exists for display.
enum class EntryChannel : std::uint8_t {
  LEVEL_0_PRE_INCUBATION,
  LEVEL_1_VOLUME_SURGE,
  LEVEL_2_BREAKOUT,
  LEVEL_3_PULLBACK,
  LEVEL_4_TREND_RIDING,
};
inline constexpr std::array<EntryChannel, 5> ENTRY_CHANNEL_MEMBERS = {
    EntryChannel::LEVEL_0_PRE_INCUBATION, EntryChannel::LEVEL_1_VOLUME_SURGE, EntryChannel::LEVEL_2_BREAKOUT,
    EntryChannel::LEVEL_3_PULLBACK, EntryChannel::LEVEL_4_TREND_RIDING};

// 标的退出跟踪名单的具体原因分类.
enum class ExitReason : std::uint8_t { NONE, PROFIT_TAKEN, BREAKDOWN_STOP, TIME_EXPIRED };
inline constexpr std::array<ExitReason, 4> EXIT_REASON_MEMBERS = {ExitReason::NONE, ExitReason::PROFIT_TAKEN,
                                                                  ExitReason::BREAKDOWN_STOP, ExitReason::TIME_EXPIRED};

// 机会池流转事件类型.
enum class PoolEventType : std::uint8_t { ENTRY, EXIT };
inline constexpr std::array<PoolEventType, 2> POOL_EVENT_TYPE_MEMBERS = {PoolEventType::ENTRY, PoolEventType::EXIT};

std::string_view to_string(LifecycleStage stage);
std::string_view to_string(EntryChannel channel);
std::string_view to_string(ExitReason reason);
std::string_view to_string(PoolEventType type);

// The member whose text is exactly `text` (case included); anything else is a ValueError.
LifecycleStage parse_lifecycle_stage(std::string_view text);
EntryChannel parse_entry_channel(std::string_view text);
ExitReason parse_exit_reason(std::string_view text);
PoolEventType parse_pool_event_type(std::string_view text);

inline bool operator==(LifecycleStage e, std::string_view text) { return to_string(e) == text; }
inline bool operator==(EntryChannel e, std::string_view text) { return to_string(e) == text; }
inline bool operator==(ExitReason e, std::string_view text) { return to_string(e) == text; }
inline bool operator==(PoolEventType e, std::string_view text) { return to_string(e) == text; }

// ---- display tables -----------------------------------------------------------------------

// A read-only table from the members of E to display texts, in declaration order. A lookup
// takes a member or its bare text; at() of a key it lacks is a KeyError carrying the key.
template <class E>
class DisplayTable {
 public:
  using Entry = std::pair<E, std::string_view>;
  template <std::size_t N>
  constexpr explicit DisplayTable(const std::array<Entry, N>& entries) : size_(N) {
    for (std::size_t i = 0; i < N; ++i) entries_[i] = entries[i];
  }

  const std::string_view* find(E key) const {
    for (std::size_t i = 0; i < size_; ++i)
      if (entries_[i].first == key) return &entries_[i].second;
    return nullptr;
  }
  const std::string_view* find(std::string_view key) const {
    for (std::size_t i = 0; i < size_; ++i)
      if (entries_[i].first == key) return &entries_[i].second;
    return nullptr;
  }
  bool contains(E key) const { return find(key) != nullptr; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::string_view at(E key) const;
  std::string_view at(std::string_view key) const;
  std::string_view get(E key, std::string_view fallback) const {
    const auto* v = find(key);
    return v ? *v : fallback;
  }
  std::string_view get(std::string_view key, std::string_view fallback) const {
    const auto* v = find(key);
    return v ? *v : fallback;
  }
  std::string_view operator[](E key) const { return at(key); }
  std::string_view operator[](std::string_view key) const { return at(key); }

  std::size_t size() const noexcept { return size_; }
  const Entry* begin() const noexcept { return entries_.data(); }
  const Entry* end() const noexcept { return entries_.data() + size_; }

 private:
  std::array<Entry, 6> entries_{};
  std::size_t size_;
};

extern template class DisplayTable<EntryChannel>;
extern template class DisplayTable<LifecycleStage>;

inline const DisplayTable<EntryChannel> ENTRY_CHANNEL_LABELS{std::array<DisplayTable<EntryChannel>::Entry, 5>{{
    {EntryChannel::LEVEL_0_PRE_INCUBATION, "前瞻潜伏"},
    {EntryChannel::LEVEL_1_VOLUME_SURGE, "放量异动"},
    {EntryChannel::LEVEL_2_BREAKOUT, "突破击球"},
    {EntryChannel::LEVEL_3_PULLBACK, "黄金回踩"},
    {EntryChannel::LEVEL_4_TREND_RIDING, "趋势延续"},
}}};
inline const DisplayTable<EntryChannel> ENTRY_CHANNEL_EMOJI{std::array<DisplayTable<EntryChannel>::Entry, 5>{{
    {EntryChannel::LEVEL_0_PRE_INCUBATION, "\U0001F7E2"},
    {EntryChannel::LEVEL_1_VOLUME_SURGE, "\U0001F7E1"},
    {EntryChannel::LEVEL_2_BREAKOUT, "\U0001F534"},
    {EntryChannel::LEVEL_3_PULLBACK, "\U0001F7E3"},
    {EntryChannel::LEVEL_4_TREND_RIDING, "\U0001F30A"},
}}};
inline const DisplayTable<LifecycleStage> LIFECYCLE_STAGE_LABELS{std::array<DisplayTable<LifecycleStage>::Entry, 6>{{
    {LifecycleStage::STAGE_0_SPROUT, "异动萌芽"},
    {LifecycleStage::STAGE_1_SETUP, "蓄势磨底"},
    {LifecycleStage::STAGE_2_BREAKOUT, "突破击球"},
    {LifecycleStage::STAGE_3_PULLBACK, "黄金回踩"},
    {LifecycleStage::STAGE_4_RIDING, "趋势延续"},
    {LifecycleStage::STAGE_X_INVALID, "退出出池"},
}}};
inline const DisplayTable<LifecycleStage> LIFECYCLE_STAGE_EMOJI{std::array<DisplayTable<LifecycleStage>::Entry, 6>{{
    {LifecycleStage::STAGE_0_SPROUT, "\U0001F525"},
    {LifecycleStage::STAGE_1_SETUP, "\U0001F440"},
    {LifecycleStage::STAGE_2_BREAKOUT, "\U0001F680"},
    {LifecycleStage::STAGE_3_PULLBACK, "\U0001F3AF"},
    {LifecycleStage::STAGE_4_RIDING, "\U0001F30A"},
    {LifecycleStage::STAGE_X_INVALID, "\U0001F6D1"},
}}};

// ---- constants ----------------------------------------------------------------------------

// Cumulative return, percent, at which a tracked symbol is closed with its profit taken.
inline constexpr double PROFIT_TAKEN_HARD_TARGET_PCT = 10.0;
// Best return since the spotted bar, percent, from which the chandelier exit is armed.
inline constexpr double CHANDELIER_ACTIVATION_PCT = 4.5;
// ATR multiple between the highest price and the chandelier stop, over this many bars.
inline constexpr double CHANDELIER_ATR_MULT = 2.2;
inline constexpr std::int64_t CHANDELIER_ATR_WINDOW = 14;
// Admission defaults: symbols admitted per digest, bars searched for a confirmed bullish
// formation and its least strength.
inline constexpr std::int64_t DEFAULT_ADMISSION_TOP_N = 3;
inline constexpr std::int64_t DEFAULT_PATTERN_LOOKBACK = 5;
inline constexpr std::int64_t DEFAULT_PATTERN_MIN_STRENGTH = 2;

// ---- flow event ---------------------------------------------------------------------------

// The optional fields of a flow event, with their defaults.
struct FlowEventFields {
  ExitReason exit_reason = ExitReason::NONE;
  std::string exit_reason_cn;
  double cumulative_return = 0.0;
  std::string pattern_name;
  std::string message;
  std::optional<std::string> entry_channel;  // the channel's text, as admitted
  double admission_score = 0.0;
  std::string trigger_selector;
  friend bool operator==(const FlowEventFields&, const FlowEventFields&) = default;
};

// 标的进池/淘汰出池流转事件 (纯数据模型).
class OpportunityFlowEvent {
 public:
  OpportunityFlowEvent(std::string date, PoolEventType event_type, std::string symbol, std::string name, double price,
                       LifecycleStage stage, FlowEventFields fields = {});

  const std::string& date() const noexcept { return date_; }
  PoolEventType event_type() const noexcept { return event_type_; }
  const std::string& symbol() const noexcept { return symbol_; }
  const std::string& name() const noexcept { return name_; }
  double price() const noexcept { return price_; }
  LifecycleStage stage() const noexcept { return stage_; }
  ExitReason exit_reason() const noexcept { return f_.exit_reason; }
  const std::string& exit_reason_cn() const noexcept { return f_.exit_reason_cn; }
  double cumulative_return() const noexcept { return f_.cumulative_return; }
  const std::string& pattern_name() const noexcept { return f_.pattern_name; }
  const std::string& message() const noexcept { return f_.message; }
  const std::optional<std::string>& entry_channel() const noexcept { return f_.entry_channel; }
  double admission_score() const noexcept { return f_.admission_score; }
  const std::string& trigger_selector() const noexcept { return f_.trigger_selector; }
  const FlowEventFields& fields() const noexcept { return f_; }

  // A new map of the 14 fields in declaration order, members as their texts, an absent
  // channel as null.
  Value to_dict() const;

  friend bool operator==(const OpportunityFlowEvent&, const OpportunityFlowEvent&) = default;

 private:
  std::string date_;
  PoolEventType event_type_;
  std::string symbol_;
  std::string name_;
  double price_;
  LifecycleStage stage_;
  FlowEventFields f_;
};

// ---- tracked item -------------------------------------------------------------------------

// X(type, field): the 30 optional fields of a tracked item, in declaration order (symbol and
// name come first and are required).
#define VELORA_TRACKED_ITEM_FIELDS(X)        \
  X(std::string, frequency)                  \
  X(std::string, date)                       \
  X(double, current_price)                   \
  X(double, change_pct)                      \
  X(double, vol_ratio)                       \
  X(double, tech_score)                      \
  X(LifecycleStage, stage)                   \
  X(std::string, stage_cn)                   \
  X(std::int64_t, stage_age_bars)            \
  X(std::string, first_spotted_date)         \
  X(std::int64_t, spotted_bars_ago)          \
  X(double, cumulative_return)               \
  X(ExitReason, exit_reason)                 \
  X(std::string, exit_reason_cn)             \
  X(EntryChannel, entry_channel)             \
  X(std::string, entry_channel_cn)           \
  X(bool, is_pre_incubation)                 \
  X(bool, is_radar_spotted)                  \
  X(std::string, radar_type)                 \
  X(bool, has_execution_signal)              \
  X(std::optional<std::string>, engine_name) \
  X(std::optional<std::string>, signal_tier) \
  X(double, support_price)                   \
  X(double, ema20_price)                     \
  X(double, dist_to_ema20)                   \
  X(bool, is_chasing)                        \
  X(std::string, invalidation_condition)     \
  X(std::string, headline)                   \
  X(std::string, media_tag)                  \
  X(std::string, action_advice)

// The optional fields of a tracked item, with their defaults: each code paired with its
// Chinese text (STAGE_1_SETUP / 蓄势磨底, NONE / 跟踪中, LEVEL_1_VOLUME_SURGE / 放量异动).
struct TrackedItemFields {
  std::string frequency = "daily";
  std::string date;
  double current_price = 0.0;
  double change_pct = 0.0;
  double vol_ratio = 1.0;
  double tech_score = 0.0;
  LifecycleStage stage = LifecycleStage::STAGE_1_SETUP;
  std::string stage_cn = "蓄势磨底";
  std::int64_t stage_age_bars = 1;
  std::string first_spotted_date;
  std::int64_t spotted_bars_ago = 0;
  double cumulative_return = 0.0;  // percent
  ExitReason exit_reason = ExitReason::NONE;
  std::string exit_reason_cn = "跟踪中";
  EntryChannel entry_channel = EntryChannel::LEVEL_1_VOLUME_SURGE;
  std::string entry_channel_cn = "放量异动";
  bool is_pre_incubation = false;
  bool is_radar_spotted = false;
  std::string radar_type = "NONE";
  bool has_execution_signal = false;
  std::optional<std::string> engine_name;
  std::optional<std::string> signal_tier;
  double support_price = 0.0;
  double ema20_price = 0.0;
  double dist_to_ema20 = 0.0;  // fraction of the average
  bool is_chasing = false;
  std::string invalidation_condition;
  std::string headline;
  std::string media_tag;
  std::string action_advice;
  friend bool operator==(const TrackedItemFields&, const TrackedItemFields&) = default;
};

// 单个标的的完整生命周期量化状态数据类 (纯数据模型).
class TrackedOpportunityItem {
 public:
  TrackedOpportunityItem(std::string symbol, std::string name, TrackedItemFields fields = {});

  // A temporary item hands out its fields themselves, moved out: a reference would dangle.
  const std::string& symbol() const& noexcept { return symbol_; }
  std::string symbol() && noexcept { return std::move(symbol_); }
  const std::string& name() const& noexcept { return name_; }
  std::string name() && noexcept { return std::move(name_); }
#define VELORA_TRACKED_ITEM_GETTER(type, field)             \
  const type& field() const& noexcept { return f_.field; } \
  type field() && noexcept { return std::move(f_.field); }
  VELORA_TRACKED_ITEM_FIELDS(VELORA_TRACKED_ITEM_GETTER)
#undef VELORA_TRACKED_ITEM_GETTER
  const TrackedItemFields& fields() const& noexcept { return f_; }
  TrackedItemFields fields() && noexcept { return std::move(f_); }

  // A new map of the 32 fields in declaration order, members as their texts, absent engine
  // and tier as null.
  Value to_dict() const;

  friend bool operator==(const TrackedOpportunityItem&, const TrackedOpportunityItem&) = default;

 private:
  std::string symbol_;
  std::string name_;
  TrackedItemFields f_;
};

// ---- tracking book ------------------------------------------------------------------------

// 全市场机会生命周期跟踪总账本 (纯数据模型). Items are held by value: an item in a stage list
// and in newly_admitted (or in invalidated and current_exited) is two equal copies.
struct OpportunityTrackingBook {
  std::string frequency = "daily";
  std::string asof_date;
  std::vector<TrackedOpportunityItem> sprouts;
  std::vector<TrackedOpportunityItem> setups;
  std::vector<TrackedOpportunityItem> breakouts;
  std::vector<TrackedOpportunityItem> pullbacks;
  std::vector<TrackedOpportunityItem> ridings;
  std::vector<TrackedOpportunityItem> invalidated;
  std::vector<TrackedOpportunityItem> newly_admitted;
  std::vector<TrackedOpportunityItem> current_exited;

  // 返回所有仍在活跃生命周期内的标的 (排除退出出池): sprouts, setups, breakouts, pullbacks,
  // ridings, each in its own order.
  std::vector<TrackedOpportunityItem> all_active_items() const;
  // 返回所有活跃中的【前瞻潜伏池】标的: the active items flagged is_pre_incubation.
  std::vector<TrackedOpportunityItem> active_pre_incubations() const;
  // 返回所有活跃中的【右侧确认池】标的: the other active items.
  std::vector<TrackedOpportunityItem> active_right_side_confirmations() const;
  // Active items plus invalidated; the second listings are not counted.
  std::int64_t total_count() const;
  // 序列化全账本为字典: frequency, asof_date, counts, the eight lists, the two pools.
  Value to_dict() const;

  friend bool operator==(const OpportunityTrackingBook&, const OpportunityTrackingBook&) = default;
};

}  // namespace velora::setup_lifecycle_models
