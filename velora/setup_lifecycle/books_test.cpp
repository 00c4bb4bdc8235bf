/*
 * Tests how the admission gates pick trackable opportunities from a radar digest, and how the
 * lifecycle books are filled, sorted and dated. A Script holds a digest plus scripted answers for
 * the four selectors, the Top-N ranker and the formation detector. It also records which selectors
 * ran and which symbols reached Top-N. Its services() copies the real lifecycle services and swaps
 * those hooks for lambdas that capture the Script by pointer, so a Script must outlive the
 * services it hands out. The later tests build tracked items and a per-symbol radar hook to check
 * bucketing, sort order, frequency defaults and the as-of date from track_radar_digest and
 * scan_and_track_opportunities.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_lifecycle.hpp"
#include "velora/setup_lifecycle/internal.hpp"
#include "velora/setup_lifecycle/test_bars.hpp"

namespace setup_lifecycle_books_test {

namespace sl = velora::setup_lifecycle;
using velora::Frame;
using velora::Value;
using velora::lifecycle_test::Bars;
using velora::lifecycle_test::surge_pullback_bars;
using velora::setup_radar::RadarItemPtr;
using velora::setup_radar::SetupRadarDigest;
using velora::setup_radar::SetupRadarItem;
using sl::EntryChannel;
using sl::LifecycleStage;

namespace {

// The priority score is what the fallback tests expect the final order to follow; the name is
// derived from the symbol so no test has to pass one.
RadarItemPtr item(const std::string& symbol, double priority = 0.0) {
  auto p = std::make_shared<SetupRadarItem>(symbol, "name-" + symbol);
  p->priority_score = priority;
  return p;
}

// Healthy flat tables, a confirmed surge-pullback table and a falling (unhealthy) one.
std::shared_ptr<const Frame> healthy() { return Bars::flat(60).shared(); }
// Closes fall 0.1 per bar from 20.0, with open, high and low equal to the close. Bar 58 closes at
// 14.2 and the replaced last bar at 14.25, so the last close is not a four-bar low, while it stays
// well under a lagging EMA20 that itself sits under EMA53.
std::shared_ptr<const Frame> falling() {
  Bars b;
  for (int i = 0; i < 60; ++i) {
    const double c = 20.0 - 0.1 * i;
    b.push(c, c, c, c, 100.0);
  }
  const double last = b.close[58] + 0.05;  // no fresh fall: the oversold rule lets it pass
  // Index -1 addresses the newest bar; the whole bar is overwritten, not just its close.
  b.set(-1, last, last, last, last, 100.0);
  return b.shared();
}

// Scripted selectors (lists of digest items by symbol), Top-N (every item, or a chosen set)
// and detector (by table).
using velora::radar_selectors::ItemList;

// Each vector lists symbols in the order the matching selector should return them; symbols missing
// from digest.all_items are silently dropped by refs.
struct Script {
  SetupRadarDigest digest;
  std::vector<std::string> golden, breakouts, surges, oversold;
  std::optional<std::vector<std::string>> top;  // symbols the Top-N returns; all when absent
  std::map<const Frame*, Value> patterns;       // detector answer per table; none when missing
  // Selector names in call order, appended on every call and never cleared, so they accumulate
  // across runs that share one Script.
  std::vector<std::string> calls;
  // Cleared at the start of each Top-N call, so it holds only the most recent call's input order.
  std::vector<std::string> top_input;

  // Walks the requested symbols in script order and, for each, appends every all_items entry with
  // that symbol. The output therefore follows the script's order rather than the digest's, and a
  // symbol like "X" that is not in all_items yields nothing.
  ItemList refs(const std::vector<std::string>& symbols) {
    ItemList out;
    for (const auto& s : symbols)
      for (const auto& p : digest.all_items)
        if (p->symbol == s) out.emplace_back(*p);
    return out;
  }
  // Starting from the real services keeps every hook the Script does not script (such as
  // evaluate_radar_item) on its real behaviour unless a test replaces it afterwards.
  sl::LifecycleServices services() {
    auto s = sl::real_lifecycle_services();
    s.golden_pullbacks = [this](const SetupRadarDigest&) { calls.push_back("golden"); return refs(golden); };
    s.launch_breakouts = [this](const SetupRadarDigest&) { calls.push_back("breakouts"); return refs(breakouts); };
    s.volume_surges = [this](const SetupRadarDigest&) { calls.push_back("surges"); return refs(surges); };
    s.oversold_stabilized = [this](const SetupRadarDigest&) { calls.push_back("oversold"); return refs(oversold); };
    // Ignores its third argument and keeps input order: it filters by `top` when set, then
    // truncates. Input A, B, C with top {A, C} and top_n 1 gives just A.
    s.top_actionable = [this](const ItemList& items, std::int64_t top_n, double) {
      std::vector<SetupRadarItem> out;
      top_input.clear();
      for (auto ref : items) {
        top_input.push_back(ref.record()->symbol);
        if (!top || std::find(top->begin(), top->end(), ref.record()->symbol) != top->end())
          out.push_back(*ref.record());
      }
      if (static_cast<std::int64_t>(out.size()) > top_n) out.erase(out.begin() + top_n, out.end());
      return out;
    };
    // Keyed by table address, so each pooled table must be its own shared frame kept alive by the
    // test. An unknown table answers an empty array, which confirm_bullish_formation reads as no
    // formation.
    s.bullish_patterns = [this](const Frame& df, int, int) {
      const auto it = patterns.find(&df);
      return it == patterns.end() ? Value::array() : it->second;
    };
    return s;
  }
};

// A one-entry array of maps carrying a "pattern" key, the shape confirm_bullish_formation scans.
Value found(const char* pattern) { return Value::array({{{"pattern", pattern}}}); }

// Reads the symbol through each admission's item record, so the order matches the returned
// admissions.
std::vector<std::string> symbols_of(const std::vector<sl::Admission>& got) {
  std::vector<std::string> out;
  for (const auto& a : got) out.push_back(a.item.record()->symbol);
  return out;
}

TEST(AdmissionGates, AbsentDigestEmptyPoolAndNegativeTopN) {
  Script sc;
  auto s = sc.services();
  // A null digest returns empty before any selector runs, as the empty call log then checks.
  EXPECT_TRUE(sl::select_trackable_opportunities(nullptr, {}, {}, s).empty());
  EXPECT_TRUE(sc.calls.empty());
  sc.digest.all_items = {item("A")};
  sc.digest.opp_list = {sc.digest.all_items[0]};
  sc.golden = {"A"};
  // A is selected by the golden track, but the pool is empty, so there is no table to confirm it
  // and nothing is admitted.
  EXPECT_TRUE(sl::select_trackable_opportunities(&sc.digest, {}, {}, s).empty());
  // All four selectors still run, in this fixed order, even though none of their picks can be
  // admitted.
  EXPECT_EQ(sc.calls, (std::vector<std::string>{"golden", "breakouts", "surges", "oversold"}));
  try {
    // A negative top_n must raise ValueError with "top_n" in its message; reaching FAIL() means no
    // exception was thrown.
    sl::select_trackable_opportunities(&sc.digest, {}, {.top_n = -1}, s);
    FAIL();
  } catch (const velora::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("top_n"), std::string::npos);
  }
}

// All three items have equal priority. A is named by both the oversold and golden lists, and only
// A and C get detector patterns.
TEST(AdmissionGates, LaterTrackOwnsASymbolAtItsFirstPosition) {
  Script sc;
  sc.digest.all_items = {item("A", 1.0), item("B", 1.0), item("C", 1.0)};
  const auto fa = healthy(), fb = healthy(), fc = healthy();
  const sl::Pool pool = {{"A", {"a", fa}}, {"B", {"b", fb}}, {"C", {"c", fc}}};
  sc.oversold = {"B", "A"};
  sc.golden = {"A", "C"};
  sc.patterns[fa.get()] = found("DOUBLE_BOTTOM");
  sc.patterns[fc.get()] = found("RANGE_BREAKOUT");
  // The expectations: A keeps the slot the oversold list gave it, but its stamps name the
  // golden-pullback selector and its description is the detector's pattern. B, which has no
  // pattern, is described by the oversold track's fixed label.
  auto got = sl::select_trackable_opportunities(&sc.digest, pool, {}, sc.services());
  // Equal scores keep candidate order: B, A (first stored by the oversold track), C.
  EXPECT_EQ(symbols_of(got), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(got[0].description, "Oversold Stabilization(周线超跌企稳)");
  EXPECT_EQ(got[1].description, "DOUBLE_BOTTOM");
  const auto& a = *sc.digest.all_items[0];
  EXPECT_EQ(a.entry_channel, std::optional<std::string>("LEVEL_3_PULLBACK"));
  EXPECT_EQ(a.initial_stage, std::optional<std::string>("STAGE_3_PULLBACK"));
  EXPECT_EQ(a.trigger_selector, "get_golden_pullback_second_buys");
  const auto& b = *sc.digest.all_items[1];
  EXPECT_EQ(b.entry_channel, std::optional<std::string>("LEVEL_0_PRE_INCUBATION"));
  EXPECT_EQ(b.initial_stage, std::optional<std::string>("STAGE_1_SETUP"));  // no stabilisation signal
  EXPECT_EQ(b.trigger_selector, "get_high_quality_oversold_stabilized");
}

// A is picked by two tracks, but its only formation is the excluded symmetrical triangle.
TEST(AdmissionGates, FailedConfirmationDropsTheSymbolWithoutFallback) {
  Script sc;
  sc.digest.all_items = {item("A", 1.0), item("B", 1.0)};
  sc.digest.opp_list = {sc.digest.all_items[0], sc.digest.all_items[1]};
  const auto fa = healthy(), fb = healthy();
  const sl::Pool pool = {{"A", {"a", fa}}, {"B", {"b", fb}}};
  sc.oversold = {"A"};
  sc.golden = {"A"};
  sc.patterns[fa.get()] = found("SYMMETRICAL_TRIANGLE");  // excluded: not confirmed
  sc.patterns[fb.get()] = found("DOUBLE_BOTTOM");         // B would pass, but only as a fallback
  // Nothing is admitted and neither item is stamped: A is dropped after failing confirmation, and
  // B, reachable only through opp_list, is not admitted either.
  EXPECT_TRUE(sl::select_trackable_opportunities(&sc.digest, pool, {}, sc.services()).empty());
  EXPECT_FALSE(sc.digest.all_items[0]->entry_channel.has_value());
  EXPECT_FALSE(sc.digest.all_items[1]->entry_channel.has_value());
}

// A, B and C each carry a different stabilisation flag and get no detector answer. D sits on the
// falling table, and X has no digest item at all.
TEST(AdmissionGates, OversoldStabilisationSignalsAndHealthGates) {
  Script sc;
  sc.digest.all_items = {item("A"), item("B"), item("C"), item("D")};
  sc.digest.all_items[0]->oversold_status = "TRIGGERED";
  sc.digest.all_items[1]->has_buy_signal = true;
  sc.digest.all_items[2]->sig_oversold_stabilized = true;
  const auto down = falling();
  const sl::Pool pool = {{"A", {"a", healthy()}}, {"B", {"b", healthy()}}, {"C", {"c", healthy()}},
                         {"D", {"d", down}}};
  sc.oversold = {"A", "B", "C", "D", "X"};
  sc.breakouts = {"D"};
  sc.patterns[down.get()] = found("DOUBLE_BOTTOM");
  // X disappears in refs, so only four candidates reach the gates.
  auto got = sl::select_trackable_opportunities(&sc.digest, pool, {.top_n = 10}, sc.services());
  // D passes the oversold rule (no fresh four-bar fall) but fails the trend rule of the
  // breakout track, so it stays an oversold candidate.
  EXPECT_EQ(symbols_of(got), (std::vector<std::string>{"A", "B", "C", "D"}));
  // Each of the three flags on its own is expected to lift the initial stage to STAGE_2_BREAKOUT.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sc.digest.all_items[i]->initial_stage, std::optional<std::string>("STAGE_2_BREAKOUT")) << i;
  EXPECT_EQ(sc.digest.all_items[3]->trigger_selector, "get_high_quality_oversold_stabilized");
}

// Both symbols come only from the surge selector. A's table has the confirmed surge-pullback shape
// and B's is flat.
TEST(AdmissionGates, VolumeSurgeTrackNeedsAConfirmedPullback) {
  Script sc;
  sc.digest.all_items = {item("A"), item("B")};
  const sl::Pool pool = {{"A", {"a", surge_pullback_bars(60).shared()}}, {"B", {"b", healthy()}}};
  sc.surges = {"A", "B"};
  auto got = sl::select_trackable_opportunities(&sc.digest, pool, {}, sc.services());
  ASSERT_EQ(symbols_of(got), (std::vector<std::string>{"A"}));
  // The expected description is rebuilt from a fresh frame of the same shape, so it follows
  // whatever ratio text the check reports.
  const Frame fa = surge_pullback_bars(60).frame();
  EXPECT_EQ(got[0].description,
            "Volume Surge(放量打桩·" + sl::check_volume_surge_pullback_entry(fa).reason_desc + ")");
  EXPECT_EQ(sc.digest.all_items[0]->trigger_selector, "get_volume_surges_pullback");
  EXPECT_EQ(sc.digest.all_items[0]->initial_stage, std::optional<std::string>("STAGE_3_PULLBACK"));
  EXPECT_EQ(sc.digest.all_items[0]->entry_channel, std::optional<std::string>("LEVEL_1_VOLUME_SURGE"));
}

// a2 repeats symbol A with a higher priority through hq_alert_list. a, b and c each carry one
// fallback marker (pullback flag, tier L3, tier L2), and no selector picks anything.
TEST(AdmissionGates, FallbackClassesAndRepeatedSymbols) {
  Script sc;
  auto a = item("A", 1.0), b = item("B", 3.0), c = item("C", 2.0), a2 = item("A", 9.0);
  a->is_pullback = true;
  b->signal_tier = "L3";
  c->signal_tier = "L2";
  sc.digest.all_items = {a, b, c};
  sc.digest.opp_list = {a, b};
  sc.digest.hq_alert_list = {a2, c};
  const auto fa = healthy(), fb = healthy(), fc = healthy();
  const sl::Pool pool = {{"A", {"a", fa}}, {"B", {"b", fb}}, {"C", {"c", fc}}};
  for (const auto* f : {fa.get(), fb.get(), fc.get()}) sc.patterns[f] = found("RANGE_BREAKOUT");
  auto got = sl::select_trackable_opportunities(&sc.digest, pool, {.top_n = 5}, sc.services());
  EXPECT_EQ(symbols_of(got), (std::vector<std::string>{"B", "C", "A"}));  // by priority score
  EXPECT_EQ(got[2].item.record(), a.get());  // the opp_list item, not the later alert
  EXPECT_EQ(a->trigger_selector, "fallback_pullback");
  EXPECT_EQ(b->trigger_selector, "fallback_breakout");
  EXPECT_EQ(b->entry_channel, std::optional<std::string>("LEVEL_2_BREAKOUT"));
  EXPECT_EQ(c->trigger_selector, "fallback_setup");
  EXPECT_EQ(c->entry_channel, std::optional<std::string>("LEVEL_1_VOLUME_SURGE"));
  EXPECT_EQ(c->initial_stage, std::optional<std::string>("STAGE_1_SETUP"));
  // The repeated A from the alert list is never stamped, and it never reached Top-N, as top_input
  // shows.
  EXPECT_EQ(a2->trigger_selector, "");
  EXPECT_EQ(sc.top_input, (std::vector<std::string>{"A", "B", "C"}));
}

TEST(AdmissionGates, TopNDecidesMembershipAndUnselectedStayUnstamped) {
  Script sc;
  auto a = item("A", 1.0), b = item("B", 2.0);
  sc.digest.all_items = {a, b};
  sc.digest.opp_list = {a, b};
  const auto fa = healthy(), fb = healthy();
  const sl::Pool pool = {{"A", {"a", fa}}, {"B", {"b", fb}}};
  sc.patterns[fa.get()] = found("RANGE_BREAKOUT");
  sc.patterns[fb.get()] = found("RANGE_BREAKOUT");
  sc.top = std::vector<std::string>{"A"};
  auto got = sl::select_trackable_opportunities(&sc.digest, pool, {}, sc.services());
  EXPECT_EQ(symbols_of(got), (std::vector<std::string>{"A"}));
  // An item Top-N leaves out keeps an empty selector and no channel, so stamping happens only for
  // members.
  EXPECT_EQ(b->trigger_selector, "");
  EXPECT_FALSE(b->entry_channel.has_value());
  sc.top.reset();
  EXPECT_TRUE(sl::select_trackable_opportunities(&sc.digest, pool, {.top_n = 0}, sc.services()).empty());
}

// ---- books --------------------------------------------------------------------------------

sl::TrackedOpportunityItem tracked(const std::string& s, LifecycleStage stage, double vol, double tech,
                                   std::int64_t bars_ago = 3, std::string date = "") {
  // Symbol and name are the same string, and only the fields the bucketing and sorting read are
  // set; bars_ago defaults to 3 and the date to empty.
  sl::TrackedItemFields f;
  f.stage = stage;
  f.vol_ratio = vol;
  f.tech_score = tech;
  f.spotted_bars_ago = bars_ago;
  f.date = std::move(date);
  return sl::TrackedOpportunityItem(s, s, f);
}

std::vector<std::string> names(const std::vector<sl::TrackedOpportunityItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.symbol());
  return out;
}

TEST(PopulateBook, BucketsFlowViewsSortsAndDate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  sl::OpportunityTrackingBook book;
  const std::vector<sl::TrackedOpportunityItem> items = {
      tracked("s1", LifecycleStage::STAGE_0_SPROUT, 1.5, 4.0, 0, "2024-01-03"),
      tracked("s2", LifecycleStage::STAGE_0_SPROUT, 1.5, 6.0, 1, "2024-01-05"),
      tracked("s3", LifecycleStage::STAGE_0_SPROUT, 2.0, 1.0, 2, ""),
      tracked("s4", LifecycleStage::STAGE_0_SPROUT, nan, 9.0, 2),
      tracked("u1", LifecycleStage::STAGE_1_SETUP, 1.0, 5.0),
      tracked("u2", LifecycleStage::STAGE_1_SETUP, 1.0, 5.0),
      tracked("u3", LifecycleStage::STAGE_1_SETUP, 1.0, nan),
      tracked("u4", LifecycleStage::STAGE_1_SETUP, 1.0, 7.0),
      tracked("b1", LifecycleStage::STAGE_2_BREAKOUT, 1.0, 1.0, 1),
      tracked("b2", LifecycleStage::STAGE_2_BREAKOUT, 1.0, 2.0, 2),
      tracked("p1", LifecycleStage::STAGE_3_PULLBACK, 1.0, 1.0),
      tracked("r1", LifecycleStage::STAGE_4_RIDING, 1.0, 1.0),
      tracked("x1", LifecycleStage::STAGE_X_INVALID, 1.0, 9.0, 0),
      tracked("x2", LifecycleStage::STAGE_X_INVALID, 1.0, 1.0, 5),
  };
  // The third argument is a list of bar dates; the expected as-of date is its last entry.
  sl::_populate_and_sort_book(book, items, {"2024-01-03", "2024-01-05"});
  // Sprouts: the higher volume ratio comes first (s3 at 2.0), the 1.5 tie goes to the higher tech
  // score (s2 at 6 over s1 at 4), and the NaN ratio (s4) goes last.
  EXPECT_EQ(names(book.sprouts), (std::vector<std::string>{"s3", "s2", "s1", "s4"}));
  // Setups: tech score descending (u4 at 7), the 5.0 tie keeps input order (u1 before u2), and the
  // NaN score (u3) goes last.
  EXPECT_EQ(names(book.setups), (std::vector<std::string>{"u4", "u1", "u2", "u3"}));
  EXPECT_EQ(names(book.breakouts), (std::vector<std::string>{"b2", "b1"}));
  // Invalidated items appear both in invalidated and in current_exited.
  EXPECT_EQ(names(book.invalidated), (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(names(book.current_exited), (std::vector<std::string>{"x1", "x2"}));
  // Expected exactly the non-invalid items spotted 0 or 1 bars ago; x1, though 0 bars ago, is left
  // out.
  EXPECT_EQ(names(book.newly_admitted), (std::vector<std::string>{"s1", "s2", "b1"}));
  EXPECT_EQ(book.asof_date, "2024-01-05");
  sl::OpportunityTrackingBook kept{.asof_date = "2020-01-01"};
  // An empty date list leaves an existing as-of date untouched.
  sl::_populate_and_sort_book(kept, {}, {});
  EXPECT_EQ(kept.asof_date, "2020-01-01");
}

// A scripted radar answering per symbol.
sl::LifecycleServices radar_by_symbol(std::map<std::string, Value> maps, std::vector<sl::RadarRequest>* seen) {
  // Unscripted hooks stay real; only evaluate_radar_item is replaced.
  auto s = sl::real_lifecycle_services();
  // Logs each request when `seen` is non-null and answers the symbol's map, or an empty object for
  // symbols it does not know.
  s.evaluate_radar_item = [maps = std::move(maps), seen](const Frame&, const sl::RadarRequest& r) {
    if (seen) seen->push_back(r);
    const auto it = maps.find(r.symbol);
    return it == maps.end() ? Value::object() : it->second;
  };
  return s;
}

// A appears in two lists but must be evaluated once. The empty-symbol item and the 19-row table of
// C yield no request, and Z from the risk list has no table.
TEST(TrackRadarDigest, ColumnsOnceEachSkipsAndFrequency) {
  SetupRadarDigest d;
  d.frequency = "";
  auto a = item("A"), b = item("B"), c = item("C"), e = item("");
  b->market = "";
  d.vol_list = {e, a};
  d.alert_list = {c};  // C has one row too few: skipped for good
  d.opp_list = {a, b, c};
  d.risk_list = {item("Z")};
  Bars short_bars = Bars::flat(19);
  const sl::Pool pool = {{"A", {"a", Bars::flat(30).shared()}},
                         {"B", {"b", Bars::flat(20).shared()}},
                         {"C", {"c", short_bars.shared()}}};
  std::vector<sl::RadarRequest> seen;
  auto s = radar_by_symbol({{"A", {{"has_buy_signal", true}, {"tech_score", 3.0}}}, {"B", {{"is_pullback", true}}}},
                           &seen);
  // The empty frequency on the digest is expected to come out as "daily" on the book and on each
  // tracked item.
  const auto book = sl::track_radar_digest(d, pool, {}, s);
  EXPECT_EQ(book.frequency, "daily");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].symbol, "A");
  // A is expected to be requested with market "CN" and B, whose market is empty, with "auto".
  EXPECT_EQ(seen[0].market, "CN");
  EXPECT_EQ(seen[1].symbol, "B");
  EXPECT_EQ(seen[1].market, "auto");
  // The answers bucket the items: has_buy_signal puts A under breakouts and is_pullback puts B
  // under pullbacks.
  EXPECT_EQ(names(book.breakouts), (std::vector<std::string>{"A"}));
  EXPECT_EQ(names(book.pullbacks), (std::vector<std::string>{"B"}));
  EXPECT_EQ(book.breakouts[0].frequency(), "daily");
  // The expected as-of date is the last row label of A's 30-row table.
  EXPECT_EQ(book.asof_date, Bars::flat(30).frame().index().label_text(29));
  EXPECT_EQ(book.total_count(), 2);

  SetupRadarDigest empty;
  // A default-constructed digest is expected to give frequency "weekly", zero items and an empty
  // as-of date.
  const auto eb = sl::track_radar_digest(empty, pool, {}, s);
  EXPECT_EQ(eb.frequency, "weekly");
  EXPECT_EQ(eb.total_count(), 0);
  EXPECT_EQ(eb.asof_date, "");
}

// B, listed only in vol_list, has no detector pattern and so fails confirmation; A comes in
// through opp_list as a fallback.
TEST(TrackRadarDigest, GatesOnTrackOnlyTheAdmitted) {
  Script sc;
  auto a = item("A", 1.0), b = item("B", 2.0);
  sc.digest.all_items = {a, b};
  sc.digest.vol_list = {b};
  sc.digest.opp_list = {a};
  const auto fa = healthy(), fb = healthy();
  const sl::Pool pool = {{"A", {"a", fa}}, {"B", {"b", fb}}};
  sc.patterns[fa.get()] = found("RANGE_BREAKOUT");  // B fails its confirmation
  auto s = sc.services();
  std::vector<std::string> derived;
  // Replaces the radar hook after services() to record which symbols get a derivation.
  s.evaluate_radar_item = [&](const Frame&, const sl::RadarRequest& r) {
    derived.push_back(r.symbol);
    return Value::object();
  };
  // With gates on, only admitted symbols reach the radar hook, so only A is derived.
  const auto book = sl::track_radar_digest(sc.digest, pool, {.use_admission_gates = true}, s);
  EXPECT_EQ(derived, (std::vector<std::string>{"A"}));
  EXPECT_EQ(book.total_count(), 1);
  // The derivation works without the admitted channel.
  EXPECT_EQ(book.all_active_items()[0].entry_channel(), EntryChannel::LEVEL_1_VOLUME_SURGE);
  EXPECT_EQ(a->trigger_selector, "fallback_setup");
  // With gates off (the default options), both listed symbols are derived and tracked.
  const auto off = sl::track_radar_digest(sc.digest, pool, {}, s);
  EXPECT_EQ(off.total_count(), 2);
}

// B has no table and C has one row too few, so only A and D should produce radar requests.
TEST(ScanAndTrack, EveryPoolSymbolWithEnoughBars) {
  const sl::Pool pool = {{"A", {"a", Bars::flat(40).shared()}},
                         {"B", {"b", nullptr}},
                         {"C", {"c", Bars::flat(19).shared()}},
                         {"D", {"d", Bars::flat(25).shared()}}};
  std::vector<sl::RadarRequest> seen;
  auto s = radar_by_symbol({{"D", {{"is_pullback", true}}}}, &seen);
  // The frequency and market from the options are expected on the requests and on the book.
  const auto book = sl::scan_and_track_opportunities(pool, {.frequency = "weekly", .market = "CN"}, s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].market, "CN");
  EXPECT_EQ(book.frequency, "weekly");
  EXPECT_EQ(names(book.pullbacks), (std::vector<std::string>{"D"}));
  // A gets an empty answer and lands under setups; D's pullback flag puts it under pullbacks.
  EXPECT_EQ(names(book.setups), (std::vector<std::string>{"A"}));
  EXPECT_EQ(book.asof_date, Bars::flat(40).frame().index().label_text(39));
  velora::setup_radar::SetupRadarProfile strict;
  strict.min_bars_required = 41;
  // Raising the profile's minimum to 41 rows excludes even the 40-row table, so nothing is
  // tracked.
  EXPECT_EQ(sl::scan_and_track_opportunities(pool, {.config = &strict}, s).total_count(), 0);
  // An empty pool still returns a book, with frequency "daily".
  EXPECT_EQ(sl::scan_and_track_opportunities({}, {}, s).frequency, "daily");
}

}  // namespace

}  // namespace setup_lifecycle_books_test
