/*
 * Maps the lifecycle enumerations to and from their texts, defines the display tables' throwing
 * lookups, and turns flow events, tracked items and the tracking book into ordered Value maps.
 * Each enumeration's text table is indexed by the member's underlying value and backs both
 * to_string and parsing. An item's map comes from the same field list that generates its getters.
 * The book's map reuses its own active-item views, so its counts and its pool lists come from the
 * same copies.
 */
#include "velora/setup_lifecycle_models.hpp"

#include <array>
#include <string>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace velora::setup_lifecycle_models {

namespace {

// Each text sits at its member's underlying value: to_string indexes these arrays directly and
// parse_member pairs them with the MEMBERS arrays by position, so a reordered or inserted enum
// member needs the same change here.
constexpr std::array<std::string_view, 6> kStageTexts = {"STAGE_0_SPROUT",   "STAGE_1_SETUP",  "STAGE_2_BREAKOUT",
                                                         "STAGE_3_PULLBACK", "STAGE_4_RIDING", "STAGE_X_INVALID"};
constexpr std::array<std::string_view, 5> kChannelTexts = {"LEVEL_0_PRE_INCUBATION", "LEVEL_1_VOLUME_SURGE",
                                                           "LEVEL_2_BREAKOUT", "LEVEL_3_PULLBACK",
                                                           "LEVEL_4_TREND_RIDING"};
constexpr std::array<std::string_view, 4> kReasonTexts = {"NONE", "PROFIT_TAKEN", "BREAKDOWN_STOP", "TIME_EXPIRED"};
constexpr std::array<std::string_view, 2> kEventTexts = {"ENTRY", "EXIT"};

// Linear scan for an exact, case-sensitive match, returning the member at the same index; e.g.
// parse_exit_reason("None") throws ValueError "'None' is not a valid ExitReason".
template <class E, std::size_t N>
E parse_member(const std::array<E, N>& members, const std::array<std::string_view, N>& texts, std::string_view text,
               std::string_view enum_name) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return members[i];
  throw ValueError("'" + std::string(text) + "' is not a valid " + std::string(enum_name));
}

// An empty optional becomes null rather than an empty string, so a reader can tell an absent
// engine, tier or channel from a blank one.
Value text_or_null(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// One overload per field type in the tracked-item list, picked by the field macro at compile time;
// a field of a new type stops to_dict compiling until it gets one here. Integers stay integers,
// enums become their texts.
Value field_value(const std::string& v) { return v; }
Value field_value(double v) { return v; }
Value field_value(std::int64_t v) { return v; }
Value field_value(bool v) { return v; }
Value field_value(LifecycleStage v) { return std::string(to_string(v)); }
Value field_value(ExitReason v) { return std::string(to_string(v)); }
Value field_value(EntryChannel v) { return std::string(to_string(v)); }
Value field_value(const std::optional<std::string>& v) { return text_or_null(v); }

// Each item's own map in list order; an empty list gives an empty array.
Value list_dicts(const std::vector<TrackedOpportunityItem>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(item.to_dict());
  return out;
}

}  // namespace

std::string_view to_string(LifecycleStage stage) { return kStageTexts[static_cast<std::size_t>(stage)]; }
std::string_view to_string(EntryChannel channel) { return kChannelTexts[static_cast<std::size_t>(channel)]; }
std::string_view to_string(ExitReason reason) { return kReasonTexts[static_cast<std::size_t>(reason)]; }
std::string_view to_string(PoolEventType type) { return kEventTexts[static_cast<std::size_t>(type)]; }

LifecycleStage parse_lifecycle_stage(std::string_view text) {
  return parse_member(LIFECYCLE_STAGE_MEMBERS, kStageTexts, text, "LifecycleStage");
}
EntryChannel parse_entry_channel(std::string_view text) {
  return parse_member(ENTRY_CHANNEL_MEMBERS, kChannelTexts, text, "EntryChannel");
}
ExitReason parse_exit_reason(std::string_view text) {
  return parse_member(EXIT_REASON_MEMBERS, kReasonTexts, text, "ExitReason");
}
PoolEventType parse_pool_event_type(std::string_view text) {
  return parse_member(POOL_EVENT_TYPE_MEMBERS, kEventTexts, text, "PoolEventType");
}

// A missing member's KeyError carries its text as to_string gives it; a bare-text key below must
// match exactly and is carried as passed.
template <class E>
std::string_view DisplayTable<E>::at(E key) const {
  if (const auto* v = find(key)) return *v;
  throw KeyError(std::string(to_string(key)));
}
template <class E>
std::string_view DisplayTable<E>::at(std::string_view key) const {
  if (const auto* v = find(key)) return *v;
  throw KeyError(std::string(key));
}
// These answer the header's extern template declarations; at() is defined only in this file, so a
// table over another enumeration needs its own instantiation here to link.
template class DisplayTable<EntryChannel>;
template class DisplayTable<LifecycleStage>;

// ---- flow event ---------------------------------------------------------------------------

OpportunityFlowEvent::OpportunityFlowEvent(std::string date, PoolEventType event_type, std::string symbol,
                                           std::string name, double price, LifecycleStage stage,
                                           FlowEventFields fields)
    : date_(std::move(date)),
      event_type_(event_type),
      symbol_(std::move(symbol)),
      name_(std::move(name)),
      price_(price),
      stage_(stage),
      f_(std::move(fields)) {}

// Keys are inserted in declaration order, required fields first; the tests read that insertion
// order back from the map.
Value OpportunityFlowEvent::to_dict() const {
  Value d = Value::object();
  d["date"] = date_;
  d["event_type"] = std::string(to_string(event_type_));
  d["symbol"] = symbol_;
  d["name"] = name_;
  d["price"] = price_;
  d["stage"] = std::string(to_string(stage_));
  d["exit_reason"] = std::string(to_string(f_.exit_reason));
  d["exit_reason_cn"] = f_.exit_reason_cn;
  d["cumulative_return"] = f_.cumulative_return;
  d["pattern_name"] = f_.pattern_name;
  d["message"] = f_.message;
  d["entry_channel"] = text_or_null(f_.entry_channel);
  d["admission_score"] = f_.admission_score;
  d["trigger_selector"] = f_.trigger_selector;
  return d;
}

// ---- tracked item -------------------------------------------------------------------------

TrackedOpportunityItem::TrackedOpportunityItem(std::string symbol, std::string name, TrackedItemFields fields)
    : symbol_(std::move(symbol)), name_(std::move(name)), f_(std::move(fields)) {}

// symbol and name go first, then the macro emits one assignment per listed field, with #field
// making the key the field's own name, so adding a field to the list adds both its getter and its
// key.
Value TrackedOpportunityItem::to_dict() const {
  Value d = Value::object();
  d["symbol"] = symbol_;
  d["name"] = name_;
#define VELORA_TRACKED_ITEM_PUT(type, field) d[#field] = field_value(f_.field);
  VELORA_TRACKED_ITEM_FIELDS(VELORA_TRACKED_ITEM_PUT)
#undef VELORA_TRACKED_ITEM_PUT
  return d;
}

// ---- tracking book ------------------------------------------------------------------------

std::vector<TrackedOpportunityItem> OpportunityTrackingBook::all_active_items() const {
  // Copies of the five stage lists, sprouts first, each keeping its own order; invalidated,
  // newly_admitted and current_exited are left out.
  std::vector<TrackedOpportunityItem> out;
  out.reserve(sprouts.size() + setups.size() + breakouts.size() + pullbacks.size() + ridings.size());
  for (const auto* list : {&sprouts, &setups, &breakouts, &pullbacks, &ridings})
    out.insert(out.end(), list->begin(), list->end());
  return out;
}

// Filters a fresh copy that the range-for keeps alive through the loop, so moving items out of it
// leaves the book untouched.
std::vector<TrackedOpportunityItem> OpportunityTrackingBook::active_pre_incubations() const {
  std::vector<TrackedOpportunityItem> out;
  for (auto& item : all_active_items())
    if (item.is_pre_incubation()) out.push_back(std::move(item));
  return out;
}

// The complement of active_pre_incubations over the same items, so every active item lands in
// exactly one view.
std::vector<TrackedOpportunityItem> OpportunityTrackingBook::active_right_side_confirmations() const {
  std::vector<TrackedOpportunityItem> out;
  for (auto& item : all_active_items())
    if (!item.is_pre_incubation()) out.push_back(std::move(item));
  return out;
}

// newly_admitted and current_exited are not counted; e.g. four active items and one invalidated
// give 5.
std::int64_t OpportunityTrackingBook::total_count() const {
  return static_cast<std::int64_t>(sprouts.size() + setups.size() + breakouts.size() + pullbacks.size() +
                                   ridings.size() + invalidated.size());
}

// Built once and shared by the counts and the pool lists, so total_active equals pre_incubations
// plus right_confirmations.
Value OpportunityTrackingBook::to_dict() const {
  const auto active = all_active_items();
  const auto pre = active_pre_incubations();
  const auto right = active_right_side_confirmations();
  auto len = [](const auto& v) { return static_cast<std::int64_t>(v.size()); };
  Value counts = Value::object();
  counts["sprouts"] = len(sprouts);
  counts["setups"] = len(setups);
  counts["breakouts"] = len(breakouts);
  counts["pullbacks"] = len(pullbacks);
  counts["ridings"] = len(ridings);
  counts["invalidated"] = len(invalidated);
  counts["newly_admitted"] = len(newly_admitted);
  counts["current_exited"] = len(current_exited);
  counts["total_active"] = len(active);
  counts["pre_incubations"] = len(pre);
  counts["right_confirmations"] = len(right);

  Value d = Value::object();
  d["frequency"] = frequency;
  d["asof_date"] = asof_date;
  d["counts"] = std::move(counts);
  d["sprouts"] = list_dicts(sprouts);
  d["setups"] = list_dicts(setups);
  d["breakouts"] = list_dicts(breakouts);
  d["pullbacks"] = list_dicts(pullbacks);
  d["ridings"] = list_dicts(ridings);
  d["invalidated"] = list_dicts(invalidated);
  d["newly_admitted"] = list_dicts(newly_admitted);
  d["current_exited"] = list_dicts(current_exited);
  d["pre_incubations"] = list_dicts(pre);
  d["right_confirmations"] = list_dicts(right);
  return d;
}

}  // namespace velora::setup_lifecycle_models
