/*
 * Checks the lifecycle vocabulary, the records and the tracking book through their public surface.
 * Enum texts must round-trip and parse only on an exact match, and the display tables must keep
 * entry order and agree between member and text lookups. Item and event maps are compared key by
 * key and in key order, both with defaults and with every field set. A rebuilt item differs only
 * in the replaced fields, and a book's views, counts and serialized lists must agree when one item
 * sits in two lists.
 */
#include "velora/setup_lifecycle_models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"

namespace setup_lifecycle_models_test {

namespace m = velora::setup_lifecycle_models;
using m::EntryChannel;
using m::ExitReason;
using m::LifecycleStage;
using m::PoolEventType;
using m::TrackedOpportunityItem;

namespace {

// Every member parses back from its own text, for all four enumerations.
TEST(LifecycleVocabulary, TextsRoundTripAndOnlyExactTextsParse) {
  for (auto s : m::LIFECYCLE_STAGE_MEMBERS) EXPECT_EQ(m::parse_lifecycle_stage(m::to_string(s)), s);
  for (auto c : m::ENTRY_CHANNEL_MEMBERS) EXPECT_EQ(m::parse_entry_channel(m::to_string(c)), c);
  for (auto r : m::EXIT_REASON_MEMBERS) EXPECT_EQ(m::parse_exit_reason(m::to_string(r)), r);
  for (auto e : m::POOL_EVENT_TYPE_MEMBERS) EXPECT_EQ(m::parse_pool_event_type(m::to_string(e)), e);
  EXPECT_EQ(m::to_string(LifecycleStage::STAGE_X_INVALID), "STAGE_X_INVALID");
  // The text comparison goes through to_string, so only the exact member name compares equal.
  EXPECT_TRUE(LifecycleStage::STAGE_X_INVALID == std::string_view("STAGE_X_INVALID"));
  EXPECT_FALSE(LifecycleStage::STAGE_0_SPROUT == std::string_view("STAGE_1_SETUP"));
  // Lower case, empty, a trailing space and an unknown stage all fail: parsing does no trimming or
  // case folding.
  for (const char* bad : {"stage_x_invalid", "", "STAGE_X_INVALID ", "STAGE_5"})
    EXPECT_THROW(m::parse_lifecycle_stage(bad), velora::ValueError) << bad;
  EXPECT_THROW(m::parse_entry_channel("level_1_volume_surge"), velora::ValueError);
  EXPECT_THROW(m::parse_exit_reason("None"), velora::ValueError);
  EXPECT_THROW(m::parse_pool_event_type("Entry"), velora::ValueError);
}

// The MEMBERS arrays must follow declaration order, since the text tables are read by position.
TEST(LifecycleVocabulary, MembersIterateInDeclarationOrder) {
  std::vector<std::string> stages;
  for (auto s : m::LIFECYCLE_STAGE_MEMBERS) stages.emplace_back(m::to_string(s));
  EXPECT_EQ(stages, (std::vector<std::string>{"STAGE_0_SPROUT", "STAGE_1_SETUP", "STAGE_2_BREAKOUT",
                                              "STAGE_3_PULLBACK", "STAGE_4_RIDING", "STAGE_X_INVALID"}));
  std::vector<std::string> channels;
  for (auto c : m::ENTRY_CHANNEL_MEMBERS) channels.emplace_back(m::to_string(c));
  EXPECT_EQ(channels, (std::vector<std::string>{"LEVEL_0_PRE_INCUBATION", "LEVEL_1_VOLUME_SURGE", "LEVEL_2_BREAKOUT",
                                                "LEVEL_3_PULLBACK", "LEVEL_4_TREND_RIDING"}));
  std::vector<std::string> reasons;
  for (auto r : m::EXIT_REASON_MEMBERS) reasons.emplace_back(m::to_string(r));
  EXPECT_EQ(reasons, (std::vector<std::string>{"NONE", "PROFIT_TAKEN", "BREAKDOWN_STOP", "TIME_EXPIRED"}));
}

// Labels and emoji bytes, table by table, in entry order; no emoji carries U+FE0F.
TEST(LifecycleVocabulary, DisplayTablesHoldTheirEntriesInOrder) {
  // Expected labels and emoji bytes per channel, in entry order; compared as std::string so the
  // check is byte for byte.
  const std::vector<std::pair<std::string, std::string>> channel_rows = {
      {"前瞻潜伏", "\xF0\x9F\x9F\xA2"}, {"放量异动", "\xF0\x9F\x9F\xA1"}, {"突破击球", "\xF0\x9F\x94\xB4"},
      {"黄金回踩", "\xF0\x9F\x9F\xA3"}, {"趋势延续", "\xF0\x9F\x8C\x8A"}};
  // Sizes are asserted first so the indexed loops below cannot run past the tables.
  ASSERT_EQ(m::ENTRY_CHANNEL_LABELS.size(), 5u);
  ASSERT_EQ(m::ENTRY_CHANNEL_EMOJI.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto c = m::ENTRY_CHANNEL_MEMBERS[i];
    // begin()[i] checks the table's stored order against the members array, not just that lookups
    // succeed.
    EXPECT_EQ(m::ENTRY_CHANNEL_LABELS.begin()[i].first, c);
    EXPECT_EQ(std::string(m::ENTRY_CHANNEL_LABELS.at(c)), channel_rows[i].first);
    // The emoji is fetched by bare text here and the label by member, covering both lookup paths.
    EXPECT_EQ(std::string(m::ENTRY_CHANNEL_EMOJI.at(m::to_string(c))), channel_rows[i].second);
  }
  const std::vector<std::pair<std::string, std::string>> stage_rows = {
      {"异动萌芽", "\xF0\x9F\x94\xA5"}, {"蓄势磨底", "\xF0\x9F\x91\x80"}, {"突破击球", "\xF0\x9F\x9A\x80"},
      {"黄金回踩", "\xF0\x9F\x8E\xAF"}, {"趋势延续", "\xF0\x9F\x8C\x8A"}, {"退出出池", "\xF0\x9F\x9B\x91"}};
  ASSERT_EQ(m::LIFECYCLE_STAGE_LABELS.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto s = m::LIFECYCLE_STAGE_MEMBERS[i];
    EXPECT_EQ(m::LIFECYCLE_STAGE_EMOJI.begin()[i].first, s);
    // operator[] goes through at(), so this also covers the throwing lookup on a present key.
    EXPECT_EQ(std::string(m::LIFECYCLE_STAGE_LABELS[s]), stage_rows[i].first);
    EXPECT_EQ(std::string(m::LIFECYCLE_STAGE_EMOJI[m::to_string(s)]), stage_rows[i].second);
  }
  // A text key and its member reach the same entry.
  EXPECT_EQ(m::ENTRY_CHANNEL_LABELS.at("LEVEL_3_PULLBACK"), m::ENTRY_CHANNEL_LABELS.at(EntryChannel::LEVEL_3_PULLBACK));
  // The riding stage and the trend-riding channel share one emoji value across two tables.
  EXPECT_EQ(m::LIFECYCLE_STAGE_EMOJI.at(LifecycleStage::STAGE_4_RIDING),
            m::ENTRY_CHANNEL_EMOJI.at(EntryChannel::LEVEL_4_TREND_RIDING));
  // Bare-text lookup is case-sensitive; a miss throws KeyError instead of returning a fallback.
  EXPECT_THROW(m::ENTRY_CHANNEL_LABELS.at("level_3_pullback"), velora::KeyError);
  // get() returns the fallback for a key the table lacks.
  EXPECT_EQ(m::ENTRY_CHANNEL_LABELS.get("NOPE", "放量异动"), "放量异动");
}

// Pins the exit and admission constants so a change shows up as a test failure.
TEST(LifecycleVocabulary, Constants) {
  EXPECT_EQ(velora::fixed(m::PROFIT_TAKEN_HARD_TARGET_PCT, 0), "10");
  EXPECT_EQ(m::CHANDELIER_ACTIVATION_PCT, 4.5);
  EXPECT_EQ(m::CHANDELIER_ATR_MULT, 2.2);
  EXPECT_EQ(m::CHANDELIER_ATR_WINDOW, 14);
  EXPECT_EQ(m::DEFAULT_ADMISSION_TOP_N, 3);
  EXPECT_EQ(m::DEFAULT_PATTERN_LOOKBACK, 5);
  EXPECT_EQ(m::DEFAULT_PATTERN_MIN_STRENGTH, 2);
}

// A default item's map must list symbol and name first, then the 30 optional fields in declaration
// order.
TEST(TrackedOpportunityItem, DefaultsAndMapFormInDeclarationOrder) {
  const TrackedOpportunityItem item("510300", "沪深300");
  const auto d = item.to_dict();
  const std::vector<std::string> keys = {
      "symbol", "name", "frequency", "date", "current_price", "change_pct", "vol_ratio", "tech_score", "stage",
      "stage_cn", "stage_age_bars", "first_spotted_date", "spotted_bars_ago", "cumulative_return", "exit_reason",
      "exit_reason_cn", "entry_channel", "entry_channel_cn", "is_pre_incubation", "is_radar_spotted", "radar_type",
      "has_execution_signal", "engine_name", "signal_tier", "support_price", "ema20_price", "dist_to_ema20",
      "is_chasing", "invalidation_condition", "headline", "media_tag", "action_advice"};
  std::vector<std::string> got;
  // Reads keys in iteration order, which the equality check below does not test.
  for (auto it = d.begin(); it != d.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  const velora::Value expected = {
      {"symbol", "510300"}, {"name", "沪深300"}, {"frequency", "daily"}, {"date", ""}, {"current_price", 0.0},
      {"change_pct", 0.0}, {"vol_ratio", 1.0}, {"tech_score", 0.0}, {"stage", "STAGE_1_SETUP"},
      {"stage_cn", "蓄势磨底"}, {"stage_age_bars", 1}, {"first_spotted_date", ""}, {"spotted_bars_ago", 0},
      {"cumulative_return", 0.0}, {"exit_reason", "NONE"}, {"exit_reason_cn", "跟踪中"},
      {"entry_channel", "LEVEL_1_VOLUME_SURGE"}, {"entry_channel_cn", "放量异动"}, {"is_pre_incubation", false},
      {"is_radar_spotted", false}, {"radar_type", "NONE"}, {"has_execution_signal", false},
      {"engine_name", nullptr}, {"signal_tier", nullptr}, {"support_price", 0.0}, {"ema20_price", 0.0},
      {"dist_to_ema20", 0.0}, {"is_chasing", false}, {"invalidation_condition", ""}, {"headline", ""},
      {"media_tag", ""}, {"action_advice", ""}};
  EXPECT_EQ(d, expected);
  // stage_age_bars must stay an integer in the map, not turn into a double.
  EXPECT_TRUE(d["stage_age_bars"].is_number_integer());
}

// Rebuilding from fields() with stage and exit_reason replaced must leave every other field,
// including the non-default ones set here, as it was.
TEST(TrackedOpportunityItem, RebuiltWithReplacedFieldsChangesOnlyThose) {
  m::TrackedItemFields f;
  f.engine_name = "engine1";
  f.vol_ratio = 1.7;
  f.entry_channel = EntryChannel::LEVEL_3_PULLBACK;
  const TrackedOpportunityItem item("159915", "创业板", f);
  auto g = item.fields();
  g.stage = LifecycleStage::STAGE_X_INVALID;
  g.exit_reason = ExitReason::TIME_EXPIRED;
  const TrackedOpportunityItem rebuilt(item.symbol(), item.name(), g);
  auto a = item.to_dict();
  auto b = rebuilt.to_dict();
  EXPECT_EQ(b["stage"], "STAGE_X_INVALID");
  EXPECT_EQ(b["exit_reason"], "TIME_EXPIRED");
  EXPECT_EQ(b["entry_channel"], "LEVEL_3_PULLBACK");
  // With the two replaced keys erased, the remaining maps must be equal.
  a.erase("stage");
  a.erase("exit_reason");
  b.erase("stage");
  b.erase("exit_reason");
  EXPECT_EQ(a, b);
  // Defaulted equality compares every field, so the rebuilt item differs while an item built from
  // the same fields is equal.
  EXPECT_NE(item, rebuilt);
  EXPECT_EQ(item, TrackedOpportunityItem("159915", "创业板", f));
  EXPECT_EQ(item.stage(), LifecycleStage::STAGE_1_SETUP);  // the original is untouched
}

// A flow event built from its required fields only: defaults fill the rest and the absent channel
// serializes as null.
TEST(OpportunityFlowEvent, RequiredFieldsAndMapForm) {
  const m::OpportunityFlowEvent e("2024-01-05", PoolEventType::ENTRY, "510300", "沪深300", 3.5,
                                  LifecycleStage::STAGE_0_SPROUT);
  const velora::Value expected = {
      {"date", "2024-01-05"}, {"event_type", "ENTRY"}, {"symbol", "510300"}, {"name", "沪深300"}, {"price", 3.5},
      {"stage", "STAGE_0_SPROUT"}, {"exit_reason", "NONE"}, {"exit_reason_cn", ""}, {"cumulative_return", 0.0},
      {"pattern_name", ""}, {"message", ""}, {"entry_channel", nullptr}, {"admission_score", 0.0},
      {"trigger_selector", ""}};
  const auto d = e.to_dict();
  EXPECT_EQ(d, expected);
  // Key order is compared separately from map equality, against the order of the expected literal.
  std::vector<std::string> got;
  for (auto it = d.begin(); it != d.end(); ++it) got.push_back(it.key());
  std::vector<std::string> want;
  for (auto it = expected.begin(); it != expected.end(); ++it) want.push_back(it.key());
  EXPECT_EQ(got, want);

  // Designated initializers name each optional field in declaration order; the channel is given as
  // text.
  const m::OpportunityFlowEvent x("2024-01-06", PoolEventType::EXIT, "510300", "沪深300", 3.4,
                                  LifecycleStage::STAGE_X_INVALID,
                                  {.exit_reason = ExitReason::BREAKDOWN_STOP,
                                   .exit_reason_cn = "破位止损",
                                   .cumulative_return = -1.5,
                                   .pattern_name = "DOUBLE_BOTTOM",
                                   .message = "m",
                                   .entry_channel = "LEVEL_2_BREAKOUT",
                                   .admission_score = 7.25,
                                   .trigger_selector = "get_launch_breakouts"});
  const velora::Value xd = {
      {"date", "2024-01-06"}, {"event_type", "EXIT"}, {"symbol", "510300"}, {"name", "沪深300"}, {"price", 3.4},
      {"stage", "STAGE_X_INVALID"}, {"exit_reason", "BREAKDOWN_STOP"}, {"exit_reason_cn", "破位止损"},
      {"cumulative_return", -1.5}, {"pattern_name", "DOUBLE_BOTTOM"}, {"message", "m"},
      {"entry_channel", "LEVEL_2_BREAKOUT"}, {"admission_score", 7.25}, {"trigger_selector", "get_launch_breakouts"}};
  EXPECT_EQ(x.to_dict(), xd);
}

// Builds a minimal item at a given stage; the symbol doubles as the name.
TrackedOpportunityItem item_of(const std::string& symbol, LifecycleStage stage, bool pre = false) {
  m::TrackedItemFields f;
  f.stage = stage;
  f.is_pre_incubation = pre;
  return TrackedOpportunityItem(symbol, symbol, f);
}

// Collects symbols in order, so view tests can compare lists of plain strings.
std::vector<std::string> symbols(const std::vector<TrackedOpportunityItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.symbol());
  return out;
}

// A default book has no items, yet its map still carries every key and every count.
TEST(OpportunityTrackingBook, NewBookIsEmpty) {
  const m::OpportunityTrackingBook book;
  EXPECT_EQ(book.frequency, "daily");
  EXPECT_EQ(book.asof_date, "");
  EXPECT_EQ(book.total_count(), 0);
  const auto d = book.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"frequency", "asof_date", "counts", "sprouts", "setups", "breakouts",
                                            "pullbacks", "ridings", "invalidated", "newly_admitted",
                                            "current_exited", "pre_incubations", "right_confirmations"}));
  std::vector<std::string> count_keys;
  // Each count key must be present and zero, in the order to_dict inserts them.
  for (auto it = d["counts"].begin(); it != d["counts"].end(); ++it) {
    count_keys.push_back(it.key());
    EXPECT_EQ(it.value(), 0) << it.key();
  }
  EXPECT_EQ(count_keys, (std::vector<std::string>{"sprouts", "setups", "breakouts", "pullbacks", "ridings",
                                                  "invalidated", "newly_admitted", "current_exited", "total_active",
                                                  "pre_incubations", "right_confirmations"}));
  // Stored and derived lists serialize as empty arrays, not nulls or missing keys.
  for (const char* k : {"sprouts", "invalidated", "pre_incubations", "right_confirmations"})
    EXPECT_TRUE(d[k].is_array() && d[k].empty()) << k;
}

// Items are pushed out of stage order to show the views follow list order, not push order.
TEST(OpportunityTrackingBook, ViewsCountsAndAnItemListedTwice) {
  m::OpportunityTrackingBook book{.frequency = "weekly", .asof_date = "2024-03-01"};
  book.setups.push_back(item_of("A", LifecycleStage::STAGE_1_SETUP));
  book.sprouts.push_back(item_of("B", LifecycleStage::STAGE_0_SPROUT));
  const auto brk = item_of("C", LifecycleStage::STAGE_2_BREAKOUT);
  book.breakouts.push_back(brk);
  // The same breakout is listed in breakouts and newly_admitted, and below the same exit in
  // invalidated and current_exited.
  book.newly_admitted.push_back(brk);
  book.ridings.push_back(item_of("D", LifecycleStage::STAGE_4_RIDING, true));
  const auto gone = item_of("E", LifecycleStage::STAGE_X_INVALID, true);
  book.invalidated.push_back(gone);
  book.current_exited.push_back(gone);

  // Sprouts come before setups even though A was pushed first.
  EXPECT_EQ(symbols(book.all_active_items()), (std::vector<std::string>{"B", "A", "C", "D"}));
  EXPECT_EQ(symbols(book.active_pre_incubations()), (std::vector<std::string>{"D"}));
  EXPECT_EQ(symbols(book.active_right_side_confirmations()), (std::vector<std::string>{"B", "A", "C"}));
  // Five counts the four active items plus E; the second listings of C and E are not counted.
  EXPECT_EQ(book.total_count(), 5);

  const auto d = book.to_dict();
  // Per-list counts include the second listings, while total_active stays 4 and splits as 1 pre
  // plus 3 right.
  const velora::Value counts = {{"sprouts", 1},        {"setups", 1},         {"breakouts", 1},
                                {"pullbacks", 0},      {"ridings", 1},        {"invalidated", 1},
                                {"newly_admitted", 1}, {"current_exited", 1}, {"total_active", 4},
                                {"pre_incubations", 1}, {"right_confirmations", 3}};
  EXPECT_EQ(d["counts"], counts);
  EXPECT_EQ(d["frequency"], "weekly");
  EXPECT_EQ(d["asof_date"], "2024-03-01");
  // Both copies of the breakout serialize to the same map.
  EXPECT_EQ(d["breakouts"][0], brk.to_dict());
  EXPECT_EQ(d["newly_admitted"][0], brk.to_dict());
  EXPECT_EQ(d["ridings"][0]["symbol"], "D");
  EXPECT_EQ(d["pre_incubations"][0]["symbol"], "D");
  EXPECT_EQ(d["right_confirmations"].size(), 3u);
  EXPECT_EQ(d["invalidated"][0]["symbol"], "E");

  // Filling a second book leaves the first one's lists as they were.
  m::OpportunityTrackingBook other;
  other.sprouts.push_back(item_of("Z", LifecycleStage::STAGE_0_SPROUT));
  EXPECT_EQ(book.sprouts.size(), 1u);  // books share no lists
}

}  // namespace

}  // namespace setup_lifecycle_models_test
