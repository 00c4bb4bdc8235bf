/*
 * Drives replay_opportunity_pool with scripted services. Script keys every scan, gate and
 * derivation by day index (the cut table's rows minus one), records what each service received and
 * answers from its maps. Each test therefore sets admissions, derived stages, stale flags and
 * quadrants per day, then checks the events and the book. Tables come from rising, whose closes
 * give every day a distinct price. The cases cover the day window, the final report, admission
 * fallbacks, both forced expiries at their exact thresholds, event order, the whole-table final
 * derivation and the date checks at entry, the last also through the real services.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "tests/support/test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_lifecycle.hpp"
#include "velora/setup_lifecycle/test_bars.hpp"

namespace setup_lifecycle_replay_test {

namespace sl = velora::setup_lifecycle;
using velora::Frame;
using velora::lifecycle_test::Bars;
using velora::setup_radar::SetupRadarDigest;
using velora::setup_radar::SetupRadarItem;
using sl::ExitReason;
using sl::LifecycleStage;
using sl::PoolEventType;

namespace {

// Bars whose close on row i is 10 + 0.01 i, so every day has its own price.
Bars rising(std::size_t n) {
  Bars b;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = 10.0 + 0.01 * static_cast<double>(i);
    b.push(c, c, c, c, 100.0);
  }
  return b;
}

struct Admit {
  std::string symbol;
  // By default an admission is stamped SETUP on the breakout channel; nullopt or an empty text
  // tests the fallbacks.
  std::optional<std::string> channel = "LEVEL_2_BREAKOUT";
  std::optional<std::string> stage = "STAGE_1_SETUP";
  std::string selector = "sel";
  double score = 1.5;
  std::string description = "";
};

// One derivation call as the service received it, with the day taken from the table's rows.
struct Derived {
  std::string symbol;
  std::int64_t day;
  sl::LifecycleOptions options;
  std::size_t rows;
};

// Scripted scan, gate and derivation keyed by day index (rows of the day's first table - 1).
struct Script {
  std::map<std::int64_t, std::vector<Admit>> admits;
  // Keyed by (day, symbol); a missing key derives STAGE_1_SETUP.
  std::map<std::pair<std::int64_t, std::string>, LifecycleStage> stages;  // derived stage, else SETUP
  std::map<std::pair<std::int64_t, std::string>, std::string> quadrant;   // day item's quadrant
  std::map<std::pair<std::int64_t, std::string>, bool> stale;
  std::map<std::pair<std::int64_t, std::string>, bool> missing;  // left out of all_items
  // A deque keeps each stored item at its address while more are added, and the admissions given
  // out are built on those items.
  std::deque<SetupRadarItem> storage;
  std::vector<std::int64_t> scans;
  // Addresses of the digests the gate received, so a test can tell the final report from a scan.
  std::vector<const SetupRadarDigest*> gated;
  std::vector<Derived> derived;

  // The day of a cut pool: the first table's rows minus one, since every kept table is cut to the
  // same d + 1 rows unless shorter.
  static std::int64_t day_of(const sl::Pool& day) { return static_cast<std::int64_t>(day.front().second.df->rows()) - 1; }

  sl::ReplayServices services() {
    sl::ReplayServices s;
    // One item per day-pool symbol unless it is marked missing; as_of_date is the day's index
    // label.
    s.scan = [this](const sl::Pool& day, const velora::setup_lifecycle_replay::ScanRequest&) {
      const auto d = day_of(day);
      scans.push_back(d);
      SetupRadarDigest digest;
      digest.as_of_date = day.front().second.df->index().label_text(static_cast<std::size_t>(d));
      for (const auto& [symbol, entry] : day) {
        if (missing.count({d, symbol})) continue;
        auto item = std::make_shared<SetupRadarItem>(symbol, entry.name);
        if (auto it = quadrant.find({d, symbol}); it != quadrant.end()) item->quadrant = it->second;
        item->is_stale = stale.count({d, symbol}) > 0;
        digest.all_items.push_back(item);
      }
      return digest;
    };
    // Ignores top_n and the digest's contents; it answers from admits for the day.
    s.gate = [this](const SetupRadarDigest& digest, const sl::Pool& day, std::int64_t) {
      gated.push_back(&digest);
      std::vector<sl::Admission> out;
      for (const auto& a : admits[day_of(day)]) {
        auto& rec = storage.emplace_back(a.symbol, "x");
        rec.entry_channel = a.channel;
        rec.initial_stage = a.stage;
        rec.trigger_selector = a.selector;
        rec.priority_score = a.score;
        out.push_back({rec, a.description});
      }
      return out;
    };
    // Every record has return 1.25. An INVALID one carries the breakdown reason, so an eviction by
    // derivation can be told from a forced expiry.
    s.derive = [this](const Frame& df, const sl::LifecycleOptions& o) {
      const auto d = static_cast<std::int64_t>(df.rows()) - 1;
      derived.push_back({o.symbol, d, o, df.rows()});
      sl::TrackedItemFields f;
      const auto it = stages.find({d, o.symbol});
      f.stage = it == stages.end() ? LifecycleStage::STAGE_1_SETUP : it->second;
      f.stage_cn = std::string(sl::LIFECYCLE_STAGE_LABELS.at(f.stage));
      f.headline = "H-" + o.symbol;
      f.cumulative_return = 1.25;
      f.tech_score = static_cast<double>(o.symbol.size());
      if (f.stage == LifecycleStage::STAGE_X_INVALID) {
        f.exit_reason = ExitReason::BREAKDOWN_STOP;
        f.exit_reason_cn = "破位止损";
      }
      f.entry_channel = sl::parse_entry_channel(o.entry_channel.text().value_or("LEVEL_1_VOLUME_SURGE"));
      return sl::TrackedOpportunityItem(o.symbol, o.name, f);
    };
    return s;
  }
};

sl::Pool pool_of(std::initializer_list<std::pair<const char*, std::size_t>> tables) {
  sl::Pool pool;
  // Each symbol S gets the name "NS" and a rising table of the given rows.
  for (const auto& [symbol, rows] : tables) pool.push_back({symbol, {std::string("N") + symbol, rising(rows).shared()}});
  return pool;
}

std::vector<std::string> event_keys(const std::vector<sl::OpportunityFlowEvent>& events) {
  std::vector<std::string> out;
  // Keys such as "ENTRY:A@<date>" give the event order in a single comparison.
  for (const auto& e : events) out.push_back(std::string(sl::to_string(e.event_type())) + ":" + e.symbol() + "@" + e.date());
  return out;
}

TEST(Replay, WindowOfDays) {
  struct Case {
    std::size_t rows;
    std::int64_t track_days;
    std::vector<std::int64_t> scans;
  };
  // 19 rows: the one day 18 has too few rows, so nothing is scanned. 20 rows: day 19 alone. 25
  // rows: end 24 allows five days from 20. 40 rows: the last seven. track_days 0 or -3: the last
  // day alone.
  const Case cases[] = {
      {19, 7, {}},
      {1, 7, {}},
      {20, 7, {19}},
      {25, 7, {20, 21, 22, 23, 24}},
      {27, 7, {20, 21, 22, 23, 24, 25, 26}},
      {40, 7, {33, 34, 35, 36, 37, 38, 39}},
      {40, 0, {39}},
      {40, -3, {39}},
  };
  for (const auto& c : cases) {
    Script sc;
    const auto pool = pool_of({{"A", c.rows}});
    const auto r = sl::replay_opportunity_pool(pool, {.track_days = c.track_days}, sc.services());
    EXPECT_EQ(sc.scans, c.scans) << c.rows << " " << c.track_days;
    EXPECT_TRUE(r.events.empty());
    // The as-of date is set even when no day was scanned.
    EXPECT_EQ(r.book.asof_date, pool[0].second.df->index().label_text(c.rows - 1));
    EXPECT_EQ(r.book.total_count(), 0);
  }
}

TEST(Replay, FinalReportReplacesOnlyTheLastScan) {
  Script sc;
  SetupRadarDigest final_report;
  final_report.as_of_date = "FINAL";
  const auto pool = pool_of({{"A", 30}});
  sc.admits[29] = {{"A"}};
  // Days 27 to 29: days 27 and 28 are scanned, and the third gate call receives the final report
  // itself.
  const auto r = sl::replay_opportunity_pool(pool, {.track_days = 3, .final_report = &final_report}, sc.services());
  EXPECT_EQ(sc.scans, (std::vector<std::int64_t>{27, 28}));
  ASSERT_EQ(sc.gated.size(), 3u);
  EXPECT_EQ(sc.gated.back(), &final_report);
  ASSERT_EQ(r.events.size(), 1u);
  // The ENTRY date comes from the final report's as_of_date, not from the table.
  EXPECT_EQ(r.events[0].date(), "FINAL");
  // A short reference table scans nothing, final report or not.
  Script sc2;
  // 15 rows give the single day 14, whose cut is under 20 rows, so even the final report is never
  // gated.
  const auto short_pool = pool_of({{"A", 15}});
  EXPECT_TRUE(sl::replay_opportunity_pool(short_pool, {.final_report = &final_report}, sc2.services()).events.empty());
  EXPECT_TRUE(sc2.gated.empty());
}

TEST(Replay, EmptyPoolAndEmptyReferenceTable) {
  Script sc;
  const auto r = sl::replay_opportunity_pool({}, {.frequency = "weekly"}, sc.services());
  EXPECT_EQ(r.book.frequency, "weekly");
  EXPECT_EQ(r.book.asof_date, "");
  EXPECT_TRUE(r.events.empty());
  sl::Pool pool = pool_of({{"B", 30}});
  // An empty first table throws before any scan, even though B is long enough.
  pool.insert(pool.begin(), {"A", {"NA", std::make_shared<const Frame>(Bars::flat(0).frame())}});
  EXPECT_THROW(sl::replay_opportunity_pool(pool, {}, sc.services()), velora::IndexError);
  EXPECT_TRUE(sc.scans.empty());
}

TEST(Replay, AdmissionSkipsAndFallbacks) {
  Script sc;
  // C is too short for the first days; B is evicted on day 25 and offered again later.
  const auto pool = pool_of({{"A", 30}, {"B", 30}, {"C", 30}});
  auto short_c = pool;
  // track_days 6 over 30 rows gives days 24 to 29; C's 10 rows keep it out of every day pool.
  short_c[2].second.df = rising(10).shared();
  // A's absent stamps and B's empty ones both fall back to LEVEL_1_VOLUME_SURGE and
  // STAGE_0_SPROUT.
  sc.admits[24] = {{"A", std::nullopt, std::nullopt}, {"B", "", ""}, {"C"}};
  // Both are already known on day 25, and B is evicted that same day.
  sc.admits[25] = {{"A"}, {"B"}};
  // B was evicted, so it is refused even with fresh stamps.
  sc.admits[26] = {{"B", "LEVEL_3_PULLBACK", "junk"}};
  sc.stages[{25, "B"}] = LifecycleStage::STAGE_X_INVALID;
  const auto r = sl::replay_opportunity_pool(short_c, {.track_days = 6}, sc.services());
  EXPECT_EQ(event_keys(r.events), (std::vector<std::string>{"ENTRY:A@" + r.events[0].date(),
                                                            "ENTRY:B@" + r.events[0].date(),
                                                            "EXIT:B@" + r.events[2].date()}));
  EXPECT_EQ(r.events[0].entry_channel(), std::optional<std::string>("LEVEL_1_VOLUME_SURGE"));
  EXPECT_EQ(r.events[0].stage(), LifecycleStage::STAGE_0_SPROUT);
  EXPECT_EQ(r.events[1].entry_channel(), std::optional<std::string>("LEVEL_1_VOLUME_SURGE"));
  EXPECT_EQ(r.events[1].stage(), LifecycleStage::STAGE_0_SPROUT);
  // The spotted price is day 24's close, 10.24.
  EXPECT_EQ(r.events[0].price(), 10.0 + 0.01 * 24);
  EXPECT_EQ(r.events[0].admission_score(), 1.5);
  EXPECT_EQ(r.events[0].trigger_selector(), "sel");
  EXPECT_EQ(r.events[0].exit_reason_cn(), "入池建档");
}

TEST(Replay, UnknownStageTextFallsBackToSprout) {
  Script sc;
  const auto pool = pool_of({{"A", 30}});
  // Stage text in the wrong case is no member, so the stage falls back to sprout while the channel
  // stamp stays.
  sc.admits[29] = {{"A", "LEVEL_3_PULLBACK", "stage_1_setup"}};
  const auto r = sl::replay_opportunity_pool(pool, {.track_days = 1}, sc.services());
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].stage(), LifecycleStage::STAGE_0_SPROUT);
  EXPECT_EQ(r.events[0].entry_channel(), std::optional<std::string>("LEVEL_3_PULLBACK"));
}

TEST(Replay, StaleExpiryAtItsBounds) {
  for (const auto& [nudge, exits] : {std::pair{0.0, true}, std::pair{1e-9, false}}) {
    Script sc;
    sc.admits[20] = {{"A"}};
    for (std::int64_t d = 20; d < 30; ++d) sc.stale[{d, "A"}] = true;
    // Stale from admission: three stale days reached on day 22.
    Bars b = rising(30);
    // The same expression as the code's threshold (spotted close[20] times 1.02), so a nudge of 0
    // lands exactly on it and 1e-9 just above it.
    const double c = b.close[20] * 1.02 + nudge;
    for (std::int64_t d = 21; d < 30; ++d) b.set(d, c, c, c, c, 100.0);
    const sl::Pool pool = {{"A", {"NA", b.shared()}}};
    // track_days 10 over 30 rows gives days 20 to 29.
    const auto r = sl::replay_opportunity_pool(pool, {.track_days = 10}, sc.services());
    if (!exits) {
      EXPECT_EQ(r.events.size(), 1u);
      continue;
    }
    ASSERT_EQ(r.events.size(), 2u);
    const auto& x = r.events[1];
    // The stale count reaches 1, 2 and 3 on days 20, 21 and 22.
    EXPECT_EQ(x.date(), b.frame().index().label_text(22));
    EXPECT_EQ(x.exit_reason(), ExitReason::TIME_EXPIRED);
    EXPECT_EQ(x.exit_reason_cn(), "沉寂超时");
    EXPECT_EQ(x.price(), c);
    ASSERT_EQ(r.book.invalidated.size(), 1u);
    const auto& rec = r.book.invalidated[0];
    EXPECT_EQ(rec.stage(), LifecycleStage::STAGE_X_INVALID);
    EXPECT_EQ(rec.stage_cn(), "退出出池");
    // Only the stage and exit fields change; the derived texts and return remain.
    EXPECT_EQ(rec.headline(), "H-A");  // the derived stage's texts stay
    EXPECT_EQ(rec.cumulative_return(), 1.25);
    EXPECT_EQ(rec.entry_channel(), sl::EntryChannel::LEVEL_2_BREAKOUT);
  }
}

TEST(Replay, StaleExpiryNeedsASetupAdmissionAndAnUpgradeIsForGood) {
  Script sc;
  sc.admits[20] = {{"A"}, {"B", "LEVEL_2_BREAKOUT", "STAGE_0_SPROUT"}};
  for (std::int64_t d = 20; d < 30; ++d) {
    sc.stale[{d, "A"}] = true;
    sc.stale[{d, "B"}] = true;
  }
  // The SETUP admission is upgraded to BREAKOUT on day 20, so the later stale days and the close
  // of 9.0 never force an exit.
  sc.stages[{20, "A"}] = LifecycleStage::STAGE_2_BREAKOUT;  // upgrade on the admission day
  // B was admitted as a sprout; deriving SETUP leaves its tracked stage at sprout, so stale expiry
  // does not apply to it.
  sc.stages[{21, "B"}] = LifecycleStage::STAGE_1_SETUP;
  Bars b = rising(30);
  // No quadrants are set, so rotation decay never counts a weak day.
  for (std::int64_t d = 21; d < 30; ++d) b.set(d, 9.0, 9.0, 9.0, 9.0, 100.0);
  const sl::Pool pool = {{"A", {"NA", b.shared()}}, {"B", {"NB", b.shared()}}};
  const auto r = sl::replay_opportunity_pool(pool, {.track_days = 10}, sc.services());
  EXPECT_EQ(r.events.size(), 2u);  // two entries, no exit
  // Both derive the default SETUP on their whole tables at the end.
  EXPECT_EQ(r.book.setups.size(), 2u);
}

TEST(Replay, RotationDecayAtItsBoundsAndCounterResets) {
  struct Case {
    std::vector<std::pair<std::int64_t, std::string>> weak;  // (day, quadrant)
    std::vector<std::int64_t> missing;
    double nudge;
    std::optional<std::int64_t> exit_day;
  };
  const std::vector<std::pair<std::int64_t, std::string>> three = {{22, "WEAKENING"}, {23, "LAGGING"}, {24, "WEAKENING"}};
  // Case 1 sits just above the threshold; case 3's missing item on day 23 resets the count; case
  // 4's RECOVERING resets it.
  const Case cases[] = {
      {three, {}, 0.0, 24},
      {three, {}, 1e-9, std::nullopt},
      {{{21, "LAGGING"}, {22, "WEAKENING"}, {23, "LAGGING"}}, {}, 0.0, 24 - 0},  // day 24 resets, but 23 had 3 at bars 3
      {three, {23}, 0.0, std::nullopt},
      {{{22, "WEAKENING"}, {23, "RECOVERING"}, {24, "WEAKENING"}}, {}, 0.0, std::nullopt},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    Script sc;
    sc.admits[20] = {{"A", "LEVEL_2_BREAKOUT", "STAGE_2_BREAKOUT"}};
    for (const auto& [d, q] : c.weak) sc.quadrant[{d, "A"}] = q;
    for (auto d : c.missing) sc.missing[{d, "A"}] = true;
    Bars b = rising(26);
    // 26 rows with track_days 6 give days 20 to 25; the threshold is the code's own expression.
    const double px = b.close[20] * 1.015 + c.nudge;
    for (std::int64_t d = 21; d < 26; ++d) b.set(d, px, px, px, px, 100.0);
    const sl::Pool pool = {{"A", {"NA", b.shared()}}};
    const auto r = sl::replay_opportunity_pool(pool, {.track_days = 6}, sc.services());
    // In case 2 the count of 3 comes after three tracked days, so that case's exit_day goes
    // unread.
    if (k == 2) {
      // Three weak days end on day 23 while only three bars are tracked: no exit then, and
      // day 24 ("UNKNOWN") resets the counter.
      EXPECT_EQ(r.events.size(), 1u) << k;
      continue;
    }
    if (c.exit_day) {
      ASSERT_EQ(r.events.size(), 2u) << k;
      EXPECT_EQ(r.events[1].date(), b.frame().index().label_text(static_cast<std::size_t>(*c.exit_day))) << k;
      EXPECT_EQ(r.events[1].exit_reason(), ExitReason::TIME_EXPIRED);
    } else {
      EXPECT_EQ(r.events.size(), 1u) << k;
    }
  }
}

TEST(Replay, EntryAndExitOnOneDayAndEventOrder) {
  Script sc;
  const auto pool = pool_of({{"A", 30}, {"B", 30}, {"C", 30}});
  sc.admits[27] = {{"C"}};
  sc.admits[28] = {{"B", "LEVEL_2_BREAKOUT", "STAGE_1_SETUP", "sel", 2.0, "DOUBLE_BOTTOM"}, {"A"}};
  sc.stages[{28, "C"}] = LifecycleStage::STAGE_X_INVALID;
  sc.stages[{28, "B"}] = LifecycleStage::STAGE_X_INVALID;
  // track_days 3 gives days 27 to 29.
  const auto r = sl::replay_opportunity_pool(pool, {.track_days = 3}, sc.services());
  const std::string d27 = pool[0].second.df->index().label_text(27), d28 = pool[0].second.df->index().label_text(28);
  // Day 28's entries come before its exits, and the exits follow active order: C, admitted
  // earlier, before B.
  EXPECT_EQ(event_keys(r.events), (std::vector<std::string>{"ENTRY:C@" + d27, "ENTRY:B@" + d28, "ENTRY:A@" + d28,
                                                            "EXIT:C@" + d28, "EXIT:B@" + d28}));
  // The same-day derivation of B: nothing tracked yet.
  bool seen = false;
  for (const auto& d : sc.derived)
    if (d.symbol == "B" && d.day == 28) {
      seen = true;
      EXPECT_EQ(d.options.lookback_bars, std::optional<std::int64_t>(1));
      EXPECT_EQ(d.options.spotted_bars_ago, std::optional<std::int64_t>(0));
      EXPECT_EQ(d.options.spotted_price, std::optional<double>(10.28));
      EXPECT_EQ(d.options.first_spotted_date, std::optional<std::string>(d28));
      EXPECT_EQ(d.options.entry_channel.text(), std::optional<std::string>("LEVEL_2_BREAKOUT"));
    }
  EXPECT_TRUE(seen);
  // Messages, both forms.
  EXPECT_EQ(r.events[1].message(), "\u23F1\uFE0F [" + d28 + "] 🌟 新发现入池: NB (B)，现价 10.280 [看涨形态: DOUBLE_BOTTOM]");
  EXPECT_EQ(r.events[2].message(), "\u23F1\uFE0F [" + d28 + "] 🌟 新发现入池: NA (A)，现价 10.280");
  // The scripted return 1.25 prints as +1.2%.
  EXPECT_EQ(r.events[4].message(), "\u23F1\uFE0F [" + d28 + "] 🛑 淘汰出池: NB (B) ➔ 破位止损 (累计 +1.2%)");
  EXPECT_EQ(r.events[4].pattern_name(), "DOUBLE_BOTTOM");
  EXPECT_EQ(r.events[4].admission_score(), 2.0);
  EXPECT_EQ(r.events[4].stage(), LifecycleStage::STAGE_X_INVALID);
  // Final book: A derived on its whole table; invalidated holds the evicted in eviction order.
  EXPECT_EQ(r.book.setups.size(), 1u);
  ASSERT_EQ(r.book.invalidated.size(), 2u);
  EXPECT_EQ(r.book.invalidated[0].symbol(), "C");
  EXPECT_EQ(r.book.invalidated[1].symbol(), "B");
  EXPECT_TRUE(r.book.newly_admitted.empty());
  EXPECT_TRUE(r.book.current_exited.empty());
}

TEST(Replay, FinalDerivationOnWholeTablesAndItsInvalidFirst) {
  Script sc;
  sc.admits[27] = {{"A"}, {"B"}};
  sc.admits[28] = {{"C"}};
  sc.stages[{28, "C"}] = LifecycleStage::STAGE_X_INVALID;
  // Key 32 exists only on A's whole 33-row table, so only the book derivation sees it.
  sc.stages[{32, "A"}] = LifecycleStage::STAGE_X_INVALID;  // A's longer table, whole
  // R is the reference: its 30 rows give days 27 to 29; B's 25 rows are cut to 25 on every day.
  const auto pool = pool_of({{"R", 30}, {"A", 33}, {"B", 25}, {"C", 30}});
  const auto r = sl::replay_opportunity_pool(pool, {.frequency = "weekly", .track_days = 3}, sc.services());
  ASSERT_EQ(r.book.invalidated.size(), 2u);
  // A turns INVALID only in the book, so it has no EXIT event.
  EXPECT_EQ(r.book.invalidated[0].symbol(), "A");  // active, invalid at the end: no EXIT
  EXPECT_EQ(r.book.invalidated[1].symbol(), "C");
  std::size_t exits = 0;
  for (const auto& e : r.events) exits += e.event_type() == PoolEventType::EXIT ? 1 : 0;
  EXPECT_EQ(exits, 1u);
  EXPECT_EQ(r.book.frequency, "weekly");
  EXPECT_EQ(r.book.asof_date, pool[0].second.df->index().label_text(29));
  // B's shorter table stopped growing: its price froze at its last row.
  const Derived* last_b = nullptr;
  for (const auto& d : sc.derived)
    if (d.symbol == "B") last_b = &d;
  ASSERT_NE(last_b, nullptr);
  EXPECT_EQ(last_b->rows, 25u);
  // The book derives with end_idx 29 minus admission day 27.
  EXPECT_EQ(last_b->options.spotted_bars_ago, std::optional<std::int64_t>(29 - 27));
  EXPECT_EQ(last_b->options.frequency, "weekly");
}

TEST(Replay, ExitMessageSigns) {
  for (const auto& [ret, text] : {std::pair{0.0, "(累计 +0.0%)"}, std::pair{-2.34, "(累计 -2.3%)"}}) {
    Script sc;
    auto s = sc.services();
    const auto base = s.derive;
    // Every derivation is INVALID, so A is evicted on its admission day, 29.
    s.derive = [&, ret = ret](const Frame& df, const sl::LifecycleOptions& o) {
      auto f = base(df, o).fields();
      f.stage = LifecycleStage::STAGE_X_INVALID;
      f.exit_reason = ExitReason::PROFIT_TAKEN;
      f.exit_reason_cn = "止盈结案";
      f.cumulative_return = ret;
      return sl::TrackedOpportunityItem(o.symbol, o.name, f);
    };
    sc.admits[29] = {{"A"}};
    const auto r = sl::replay_opportunity_pool(pool_of({{"A", 30}}), {.track_days = 1}, s);
    ASSERT_EQ(r.events.size(), 2u);
    const auto& m = r.events[1].message();
    EXPECT_EQ(m.substr(m.size() - std::string(text).size()), text);
    EXPECT_EQ(r.events[1].cumulative_return(), ret);
  }
}

// Every table the days read is checked once, at the replay's entry: a pool member or a market
// frame out of order, with a day twice or a row without a date is refused before any day,
// whatever services the days call.
TEST(Replay, BarsInOrderOnly) {
  const Frame a = rising(30).frame(), b = rising(30).frame(), market = Bars::flat(30).frame();
  const auto run = [](const Frame& first, const Frame& second, const Frame& market_df) {
    Script sc;
    sc.admits[27] = {{"A"}, {"B"}};
    sc.stages[{29, "B"}] = LifecycleStage::STAGE_X_INVALID;
    sl::Pool pool{{"A", {"NA", std::make_shared<const Frame>(first)}},
                  {"B", {"NB", std::make_shared<const Frame>(second)}}};
    const auto r = sl::replay_opportunity_pool(
        pool, {.track_days = 3, .market_context_df = std::make_shared<const Frame>(market_df)}, sc.services());
    std::string out = r.book.to_dict().dump();
    for (const auto& e : event_keys(r.events)) out += " " + e;
    return out;
  };
  // Baseline: B's exit on day 29 shows that the run does real work before the date rule is tested.
  EXPECT_NE(run(a, b, market).find("EXIT:B"), std::string::npos);
  velora::testing::expect_date_rule("the reference table", a, [&](const Frame& t) { return run(t, b, market); });
  velora::testing::expect_date_rule("another member", b, [&](const Frame& t) { return run(a, t, market); });
  velora::testing::expect_date_rule("the market frame", market, [&](const Frame& t) { return run(a, b, t); });
}

// A market frame dated by a column reaches every day's scan and derivation as the entry read
// it: the same frame dated by its index, the column gone.
TEST(Replay, MarketFrameDatedByAColumnReachesEveryDayOnItsDates) {
  const Frame market = Bars::flat(30).frame();
  for (const velora::testing::DateColumnForm& form : velora::testing::date_column_forms()) {
    SCOPED_TRACE(form.name);
    Script sc;
    sc.admits[27] = {{"A"}};
    std::vector<const Frame*> seen;
    sl::ReplayServices services = sc.services();
    const auto scan = services.scan;
    services.scan = [&](const sl::Pool& day, const velora::setup_lifecycle_replay::ScanRequest& r) {
      seen.push_back(r.market_context_df.get());
      return scan(day, r);
    };
    const auto derive = services.derive;
    services.derive = [&](const Frame& df, const sl::LifecycleOptions& o) {
      seen.push_back(o.market_context_df.get());
      return derive(df, o);
    };
    const auto by_column = std::make_shared<const Frame>(velora::testing::on_row_numbers(market, form.column, form.text));
    sl::replay_opportunity_pool(pool_of({{"A", 30}}), {.track_days = 3, .market_context_df = by_column}, services);
    // Three scans, plus A derived on days 27, 28 and 29 and once more for the book.
    ASSERT_EQ(seen.size(), 3u + 4u);  // three scans; the admitted symbol derived on each day and in the book
    for (const Frame* m : seen) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->index(), market.index());
      EXPECT_FALSE(m->has_column(form.column));
    }
  }
}

// The same through the real scan, gate and derivation on real bars.
TEST(Replay, RealServicesTakeBarsInOrderOnly) {
  const auto load = [](const char* file) {
    // The last 120 rows of two sample bar files.
    return Frame::read_csv(velora::testing::source_path(std::string("data/sample/bars/") + file + ".csv")).tail(120);
  };
  const Frame etf = load("sh.512880"), csi = load("sh.510300");
  const auto run = [&](const Frame& first) {
    sl::Pool pool{{"512880", {"证券ETF", std::make_shared<const Frame>(first)}},
                  {"510300", {"沪深300ETF", std::make_shared<const Frame>(csi)}}};
    // The default services, that is the real scan, gate and derivation, over two days.
    const auto r = sl::replay_opportunity_pool(pool, {.track_days = 2});
    std::string out = r.book.to_dict().dump();
    for (const auto& e : r.events) out += " " + e.to_dict().dump();
    return out;
  };
  velora::testing::expect_date_rule("a member, real services", etf, run);
}

}  // namespace

}  // namespace setup_lifecycle_replay_test
