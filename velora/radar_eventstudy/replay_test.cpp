// The replay with a scripted radar: window, seeding, transitions, clusters, reading rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/time.hpp"
#include "velora/radar_eventstudy.hpp"
#include "velora/radar_eventstudy/internal.hpp"

namespace radar_eventstudy_replay_test {

namespace {

using namespace velora;
using namespace velora::radar_eventstudy;

// Every weekday from `first` gets one bar whose open, high, low, close and volume all hold 10.00 +
// 0.01·i. So bar 2 closes at 10.02, the close the source-fields check expects.
Frame weekday_bars(std::size_t n, const char* first = "2024-01-01") {
  std::vector<Timestamp> dates = velora::testing::weekdays_from(first, n);
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = 10.0 + 0.01 * static_cast<double>(i);
  return Frame(Index(std::move(dates)), {{"open", c}, {"high", c}, {"low", c}, {"close", c}, {"volume", c}});
}

// Answers by the date of the slice's last bar; records every call.
struct ScriptedRadar {
  // One record per radar call: the slice's size and end dates, the benchmark cut's size and the
  // name passed in. The tests read these to check which bars each evaluation saw.
  struct Call {
    std::size_t rows;
    Timestamp first, last;
    std::size_t bench_rows;  // 0 without a benchmark
    std::string name;
  };
  // Keyed by the date of a slice's last bar. A date without an answer gets an empty object, which
  // the replay reads as state NONE and tier NONE.
  std::map<Timestamp, Value> answers;
  std::vector<Call> calls;

  // The lambda captures `this`, so the ScriptedRadar must outlive every replay it is handed to.
  // Each test keeps it on the stack around the call.
  RadarFunction fn() {
    return [this](const Frame& slice, std::string_view, std::string_view name, const Frame* bench) {
      calls.push_back({slice.rows(), slice.index().timestamp(0), slice.index().timestamp(slice.rows() - 1),
                       bench ? bench->rows() : 0, std::string(name)});
      const auto it = answers.find(slice.index().timestamp(slice.rows() - 1));
      // Only the last bar's date picks the answer. The seeding evaluation over [0, s-1] therefore
      // answers with whatever is scripted for bar s-1.
      return it == answers.end() ? Value::object() : it->second;
    };
  }
  // The A-share radar's shape: state under side_state.
  void side(const Frame& bars, std::size_t pos, const char* state, Value extra = Value::object()) {
    // Extra keys are kept and the state goes under side_state. The replay then reaches it through
    // its second reading branch, after radar_state.
    Value r = std::move(extra);
    r["side_state"] = Value{{"state", state}};
    answers[bars.index().timestamp(pos)] = r;
  }
};

Timestamp at(const Frame& f, std::size_t i) { return f.index().timestamp(i); }

// Trace with the default warm-up of 300 and a start before the data: s = max(300, 0) = 300.
// Seeding evaluates bars [0, 299], which is 300 rows. Positions 300..999 follow, one call each.
// Each slice is min(i+1, 450) rows: position 448 gives 449 rows and position 999 starts at bar
// 550. The benchmark cut runs up to the last bar's date, so it reaches 1000 rows.
TEST(RadarEventstudyReplay, WindowAndSlices) {
  const Frame bars = weekday_bars(1000);
  const auto bench = std::make_shared<const Frame>(weekday_bars(1000));
  const RadarEventstudyConfig wide{.start_date = "2000-01-01", .end_date = "2099-12-31"};
  {
    ScriptedRadar r;
    replay_single_symbol_events(bars, "S", {.benchmark_df = bench, .config = wide, .radar = r.fn()});
    ASSERT_EQ(r.calls.size(), 701u);  // the seeding evaluation, then positions 300..999
    EXPECT_EQ(r.calls[0].rows, 300u);
    EXPECT_EQ(r.calls[0].last, at(bars, 299));
    EXPECT_EQ(r.calls[0].bench_rows, 300u);
    EXPECT_EQ(r.calls[1].rows, 301u);
    EXPECT_EQ(r.calls[1].first, at(bars, 0));
    EXPECT_EQ(r.calls[1].last, at(bars, 300));
    EXPECT_EQ(r.calls[1].bench_rows, 301u);  // the benchmark is not capped
    EXPECT_EQ(r.calls[149].rows, 449u);      // position 448
    EXPECT_EQ(r.calls[150].rows, 450u);      // position 449
    EXPECT_EQ(r.calls.back().rows, 450u);
    EXPECT_EQ(r.calls.back().first, at(bars, 550));
    EXPECT_EQ(r.calls.back().bench_rows, 1000u);
  }
  // `calls` is the expected number of radar calls. `first_rows` is the row count of the first
  // call, whether that call seeds or replays.
  struct Case {
    const char* what;
    std::string start, end;
    std::int64_t warmup;
    std::size_t calls, first_rows;
  };
  // The end date is compared with `t > end`, so a bar dated exactly on the end is still replayed:
  // seeding plus positions 300..400 gives 1 + 101 calls.
  const std::string end_of_bar_400 = time::format_date(at(bars, 400));
  // Worked counts. With warm-up 10, seeding is skipped because 10 bars is below the 20 needed,
  // giving 990 calls starting with an 11-row slice. With start at bar 600, s = 600 and seeding
  // covers bars 150..599 (450 rows), then 400 steps follow.
  const Case cases[] = {
      {"warm-up at the bar count", "2000-01-01", "2099-12-31", 1000, 0, 0},
      {"warm-up above the bar count", "2000-01-01", "2099-12-31", 5000, 0, 0},
      {"start after the data", "2099-01-01", "2099-12-31", 300, 0, 0},
      {"end before the first replayed bar", "2000-01-01", "2000-06-01", 300, 1, 300},
      {"end on a bar's date is replayed", "2000-01-01", end_of_bar_400, 300, 1 + 101, 300},
      {"warm-up 10: no seeding", "2000-01-01", "2099-12-31", 10, 990, 11},
      {"warm-up 0", "2000-01-01", "2099-12-31", 0, 1000, 1},
      {"start inside beats the warm-up", time::format_date(at(bars, 600)), "2099-12-31", 300, 1 + 400, 450},
  };
  for (const Case& c : cases) {
    ScriptedRadar r;
    const auto events = replay_single_symbol_events(
        bars, "S", {.config = RadarEventstudyConfig{.start_date = c.start, .end_date = c.end, .warmup_bars = c.warmup},
                     .radar = r.fn()});
    // No answers are scripted, so every reading is NONE and no case may emit an event.
    EXPECT_TRUE(events.empty()) << c.what;
    ASSERT_EQ(r.calls.size(), c.calls) << c.what;
    if (c.calls) {
      EXPECT_EQ(r.calls[0].rows, c.first_rows) << c.what;
    }
    // These cases pass no benchmark_df, so the replay hands the radar a null benchmark and every
    // call records 0 rows.
    if (c.calls) {
      EXPECT_EQ(r.calls[0].bench_rows, 0u) << c.what;
    }
  }
}

// The fields of an event that the transition tests compare, with the bar position recovered from
// its signal date.
struct Row {
  std::string state;
  bool is_new;
  std::string previous;
  std::optional<std::string> cluster;
  std::size_t pos;
};

// Scans forward from bar 0 for a bar whose formatted date equals the event's signal_date. It
// assumes each event date is one of the bars' dates.
std::vector<Row> rows_of(const std::vector<RadarEvent>& events, const Frame& bars) {
  std::vector<Row> out;
  for (const auto& e : events) {
    std::size_t pos = 0;
    while (time::format_date(at(bars, pos)) != e.signal_date) ++pos;
    out.push_back({e.radar_state, e.is_new_transition, e.previous_state, e.cluster_id, pos});
  }
  return out;
}

// Equality and printing let EXPECT_EQ compare whole vectors of rows and show both sides on
// failure.
bool operator==(const Row& a, const Row& b) {
  return a.state == b.state && a.is_new == b.is_new && a.previous == b.previous && a.cluster == b.cluster &&
         a.pos == b.pos;
}
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.pos << ":" << r.state << (r.is_new ? "/new" : "/old") << "/prev=" << r.previous
            << "/cluster=" << r.cluster.value_or("none");
}

// With warm-up 0 there is no seeding, and the state before bar 0 is NONE. The expected rows also
// show that LAGGING at tier NONE is outside, since bar 7 yields no event. Bar 8 answers nothing,
// so re-entering at bar 9 comes from NONE and opens cluster S:2.
TEST(RadarEventstudyReplay, TransitionsAndClusters) {
  const Frame bars = weekday_bars(40);
  const char* RC = "RIGHT_CONFIRMED";
  const char* RA = "RIGHT_ACTIVE";
  struct Case {
    const char* what;
    std::int64_t warmup;
    bool persisting;
    std::vector<std::pair<std::size_t, const char*>> script;  // other bars answer nothing
    std::vector<Row> expected;
  };
  std::vector<std::pair<std::size_t, const char*>> stay;
  for (std::size_t i = 5; i < 15; ++i) stay.emplace_back(i, RC);
  // Persisting bars 6..14 are not new transitions. They keep the cluster opened at bar 5 and
  // report RC as their previous state.
  std::vector<Row> stay_all{{RC, true, "NONE", "S:1", 5}};
  for (std::size_t i = 6; i < 15; ++i) stay_all.push_back({RC, false, RC, "S:1", i});
  // With warm-up 25, seeding reads bar 24 as RC, so bar 25 is not a transition. Seeding sets no
  // cluster, so persisting events at 25..27 carry none, and the change to RA at 28 opens S:1.
  std::vector<std::pair<std::size_t, const char*>> before;
  for (std::size_t i = 20; i < 28; ++i) before.emplace_back(i, RC);
  before.emplace_back(28, RA);
  const std::vector<Case> cases = {
      {"ten-bar stay: one event", 0, false, stay, {{RC, true, "NONE", "S:1", 5}}},
      {"ten-bar stay persisting: ten events", 0, true, stay, stay_all},
      {"state change within the stay",
       0,
       false,
       {{5, RC}, {6, RA}},
       {{RC, true, "NONE", "S:1", 5}, {RA, true, RC, "S:2", 6}}},
      {"leave and re-enter",
       0,
       true,
       {{5, RC}, {6, RC}, {7, "LAGGING"}, {9, RC}},
       {{RC, true, "NONE", "S:1", 5}, {RC, false, RC, "S:1", 6}, {RC, true, "NONE", "S:2", 9}}},
      {"stay begun before the window", 25, false, before, {{RA, true, RC, "S:1", 28}}},
      {"stay begun before the window, persisting",
       25,
       true,
       before,
       {{RC, false, RC, std::nullopt, 25},
        {RC, false, RC, std::nullopt, 26},
        {RC, false, RC, std::nullopt, 27},
        {RA, true, RC, "S:1", 28}}},
  };
  for (const Case& c : cases) {
    ScriptedRadar r;
    for (const auto& [pos, state] : c.script) r.side(bars, pos, state);
    // The end date keeps its default, which lies well after the 40 weekdays from 2024-01-01.
    const auto events = replay_single_symbol_events(
        bars, "S",
        {.config = RadarEventstudyConfig{.start_date = "2000-01-01", .warmup_bars = c.warmup,
                                         .include_persisting_states = c.persisting},
         .radar = r.fn()});
    EXPECT_EQ(rows_of(events, bars), c.expected) << c.what;
  }
}

// Warm-up 2 over 3 bars sets s = 2. Seeding [0, 1] is skipped because it has fewer than 20 bars,
// so the single step at bar 2 starts from NONE and always yields one new event.
TEST(RadarEventstudyReplay, ReadingRulesAndEventFields) {
  const Frame bars = weekday_bars(3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Value result;
    std::string state, tier;
    std::optional<double> trigger, invalidation;
    double volume_ratio;
  };
  const Value side_lagging{{"state", "LAGGING"}};
  // These cases trace the reading rules. A primary key must be truthy or the fallback is read. A
  // zero trigger gives way to the anchor 3.3, but the fallback stop_loss 0.0 is kept. NaN is
  // truthy, so it ends the lookup as none. An empty side_state falls through to oversold_status. A
  // null volume_ratio, with no vol_ratio, gives 1.0.
  const std::vector<Case> cases = {
      {"tier alone opens; anchor and stop as prices; vol_ratio read",
       Value{{"side_state", side_lagging}, {"signal_tier", "L2"}, {"fixed_anchor_price", 3.2}, {"stop_loss", 2.9},
             {"vol_ratio", 2.5}},
       "LAGGING", "L2", 3.2, 2.9, 2.5},
      {"zero trigger falls back; stop loss 0.0 kept",
       Value{{"radar_state", "RIGHT_ACTIVE"}, {"trigger_price", 0.0}, {"fixed_anchor_price", 3.3}, {"stop_loss", 0.0}},
       "RIGHT_ACTIVE", "NONE", 3.3, 0.0, 1.0},
      {"NaN trigger is none without falling back; both ratios: volume_ratio wins",
       Value{{"radar_state", "RIGHT_ACTIVE"}, {"trigger_price", nan}, {"fixed_anchor_price", 3.3},
             {"volume_ratio", 0.8}, {"vol_ratio", 2.5}},
       "RIGHT_ACTIVE", "NONE", std::nullopt, std::nullopt, 0.8},
      {"oversold status when the side state is empty",
       Value{{"side_state", Value::object()}, {"oversold_status", "OVERSOLD_STABILIZED"}, {"trigger_price", 4.0},
             {"invalidation_price", 3.0}, {"stop_loss", 1.0}, {"volume_ratio", nullptr}},
       "OVERSOLD_STABILIZED", "NONE", 4.0, 3.0, 1.0},
  };
  for (const Case& c : cases) {
    Value result = c.result;
    // 6.125 is exact in binary. Rounding half to even at two places therefore gives 6.12, not
    // 6.13.
    result["tech_score"] = 6.125;  // exactly halfway: even digit
    ScriptedRadar r;
    r.answers[at(bars, 2)] = result;
    const auto events = replay_single_symbol_events(
        bars, "510300", {.config = RadarEventstudyConfig{.start_date = "2000-01-01", .warmup_bars = 2}, .radar = r.fn()});
    ASSERT_EQ(events.size(), 1u) << c.what;
    const RadarEvent& e = events[0];
    EXPECT_EQ(e.radar_state, c.state) << c.what;
    EXPECT_EQ(e.signal_tier, c.tier) << c.what;
    EXPECT_EQ(e.trigger_price, c.trigger) << c.what;
    EXPECT_EQ(e.invalidation_price, c.invalidation) << c.what;
    EXPECT_EQ(e.source_fields["volume_ratio"].get<double>(), c.volume_ratio) << c.what;
    EXPECT_EQ(e.tech_score, 6.12) << c.what;
    // None of these results carries market_regime, so the reading keeps its default.
    EXPECT_EQ(e.market_regime, "UNKNOWN") << c.what;
  }

  // Identifiers, names, market text and source fields.
  ScriptedRadar r;
  // An integer tech_score is read through to_float and rounded to 7.0.
  r.answers[at(bars, 2)] = Value{{"radar_state", "PULLBACK_BUY"}, {"market_regime", "RISK_ON"},
                                 {"category", "OPPORTUNITY"}, {"quadrant", "LEADING"}, {"tech_score", 7}};
  const auto events = replay_single_symbol_events(
      bars, "QQQ",
      {.market = "US", .config = RadarEventstudyConfig{.start_date = "2000-01-01", .warmup_bars = 2}, .radar = r.fn()});
  ASSERT_EQ(events.size(), 1u);
  const RadarEvent& e = events[0];
  const std::string date = time::format_date(at(bars, 2));
  // The event id joins the market text, symbol, state and signal date with colons.
  EXPECT_EQ(e.event_id, "US:QQQ:PULLBACK_BUY:" + date);
  EXPECT_EQ(e.market, "US");
  EXPECT_EQ(e.name, "QQQ");  // an empty name shows the symbol
  EXPECT_EQ(r.calls.back().name, "");  // the radar still gets the empty name
  EXPECT_EQ(e.signal_date, date);
  EXPECT_EQ(e.data_asof, date);
  EXPECT_EQ(e.cluster_id, "QQQ:1");
  EXPECT_EQ(e.market_regime, "RISK_ON");
  EXPECT_EQ(e.tech_score, 7.0);
  // Keys the radar omits appear as empty text, and volume_ratio defaults to 1.0. The close is
  // taken from the bars, not from the result.
  const Value expected{{"close", 10.02}, {"category", "OPPORTUNITY"}, {"action_suggestion", ""},
                       {"quadrant", "LEADING"}, {"volume_ratio", 1.0}};
  EXPECT_EQ(e.source_fields, expected);
  EXPECT_EQ(e.source_fields.dump(), expected.dump());  // key order too
  // " us" is not the US market: its state set is the A-share one.
  r.calls.clear();
  EXPECT_TRUE(replay_single_symbol_events(
                  bars, "QQQ",
                  {.market = " us", .config = RadarEventstudyConfig{.start_date = "2000-01-01", .warmup_bars = 2},
                   .radar = r.fn()})
                  .empty());
}

// 29 bars is below the adapter's 30-bar minimum, so it answers without calling the US radar. It
// returns the four-key result in a fixed key order.
TEST(RadarEventstudyReplay, UsAdapterShortResults) {
  const Frame short_slice = weekday_bars(29);
  const Value four{{"radar_state", "NONE"}, {"signal_tier", "NONE"}, {"tech_score", 0.0}, {"market_regime", "UNKNOWN"}};
  EXPECT_EQ(_evaluate_us_radar_wrapper(short_slice, "QQQ").dump(), four.dump());
  // 30 to 199 bars: the US radar gives no item; the adapter answers with the short result.
  const Frame mid = weekday_bars(120);
  EXPECT_EQ(_evaluate_us_radar_wrapper(mid, "QQQ", "", nullptr).dump(), four.dump());
}

}  // namespace

}  // namespace radar_eventstudy_replay_test
