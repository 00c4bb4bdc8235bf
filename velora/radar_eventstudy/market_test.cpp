// The event study on real bars: US ETFs against SPY through the US radar, 510300 against the
// CSI 300 through the A-share radar.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/time.hpp"
#include "velora/radar_eventstudy.hpp"

namespace radar_eventstudy_market_test {

namespace {

using namespace velora;
using namespace velora::radar_eventstudy;

// Every test table goes through this loader, which reads a CSV from the test data directory.
Frame load(const std::string& relative) { return Frame::read_csv(velora::testing::data_path(relative)); }

// Returns the table as `Frame::asof` gives it for `date`. The tests replay on these cut tables and
// compare the events with those of the full replay.
Frame cut_at(const Frame& f, const std::string& date) { return f.asof(time::parse_date(date)); }

// The replay must not look ahead. A replay on tables cut at a date has to give exactly the full
// run's events up to that date, and each outcome's entry and exit must fall on the target's own
// bars.
TEST(RadarEventstudyMarket, UsReplayHasNoLookAheadAndOutcomesSitOnTheCalendar) {
  // The benchmark is held in a `shared_ptr` because the replay options and the `SymbolTables` pool
  // both take shared tables.
  const auto spy_table = std::make_shared<const Frame>(load("market/SPY.csv"));
  const Frame& spy = *spy_table;
  std::map<std::string, std::shared_ptr<const Frame>> shared;
  for (const char* s : {"QQQ", "XLK", "TLT", "GLD"})
    shared.emplace(s, std::make_shared<const Frame>(load(std::string("market/eventstudy/") + s + ".csv")));
  const RadarEventstudyConfig cfg{.end_date = "2020-12-31"};
  const std::string cut = "2020-06-30";
  // The benchmark is cut on the same date as each symbol, so both sides of the replay see the same
  // history.
  const auto spy_cut = std::make_shared<const Frame>(cut_at(spy, cut));

  std::vector<RadarEvent> all;
  SymbolTables pool;
  for (const auto& [symbol, shared_table] : shared) {
    const Frame& table = *shared_table;
    const auto full = replay_single_symbol_events(table, symbol, {.market = "us", .benchmark_df = spy_table, .config = cfg});
    const Frame table_cut = cut_at(table, cut);
    const auto early =
        replay_single_symbol_events(table_cut, symbol, {.market = "us", .benchmark_df = spy_cut, .config = cfg});
    // The dates are `YYYY-MM-DD` text, so comparing them as strings also orders them by time.
    std::vector<RadarEvent> expected;
    for (const auto& e : full)
      if (e.signal_date <= cut) expected.push_back(e);
    EXPECT_EQ(early, expected) << symbol;
    // Cut on an event's own date, the table still yields that event as its last one.
    for (std::size_t k = 0; k < full.size() && k < 3; ++k) {
      const Frame mine = cut_at(table, full[k].signal_date);
      // The benchmark is also cut on that event's date, matching the cut target table.
      const auto theirs = std::make_shared<const Frame>(cut_at(spy, full[k].signal_date));
      const auto upto = replay_single_symbol_events(mine, symbol, {.market = "us", .benchmark_df = theirs, .config = cfg});
      ASSERT_FALSE(upto.empty()) << full[k].event_id;
      EXPECT_EQ(upto.back(), full[k]);
    }
    for (const auto& e : full) {
      // On this data every US event is expected to be an opportunity state seen under a `RISK_ON`
      // regime.
      EXPECT_TRUE(is_opportunity_state("us", e.radar_state, e.signal_tier)) << e.event_id;
      EXPECT_EQ(e.market_regime, "RISK_ON") << e.event_id;
    }
    all.insert(all.end(), full.begin(), full.end());
    // The pool keeps the uncut tables, which `compute_forward_outcomes` reads by symbol.
    pool.emplace_back(symbol, shared_table);
  }
  ASSERT_FALSE(all.empty());

  const auto outcomes = compute_forward_outcomes(all, pool, &spy);
  ASSERT_FALSE(outcomes.empty());
  std::map<std::string, const RadarEvent*> by_id;
  // The pointers stay valid because `all` is no longer modified after this point.
  for (const auto& e : all) by_id[e.event_id] = &e;
  for (const auto& o : outcomes) {
    const RadarEvent& e = *by_id.at(o.event_id);
    const Frame& t = *shared.at(e.symbol);
    // `get_loc` finds the signal bar exactly. Entry is the next bar, and the exit sits `horizon`
    // bars after the signal, which is `entry + horizon - 1`.
    const std::size_t signal = t.index().get_loc(time::parse_date(e.signal_date));
    EXPECT_EQ(o.entry_date, time::format_date(t.index().timestamp(signal + 1))) << o.event_id;
    EXPECT_EQ(o.exit_date, time::format_date(t.index().timestamp(signal + static_cast<std::size_t>(o.horizon))))
        << o.event_id << " h" << o.horizon;
    const double raw = o.exit_price / o.entry_price - 1.0;  // prices are rounded: allow for it
    // The exit close lies inside its bar's low and high, so the excursion bounds must hold around
    // the plain return. The tolerance covers the rounded prices.
    EXPECT_LE(o.mae, raw + 1e-5) << o.event_id;
    EXPECT_GE(o.mfe, raw - 1e-5) << o.event_id;
    EXPECT_NEAR(o.forward_return, raw, 1e-5) << o.event_id;
    // The test expects SPY to have a bar on every entry and exit date of these ETFs.
    EXPECT_TRUE(o.benchmark_return) << o.event_id;
  }
}

TEST(RadarEventstudyMarket, AShareReplayOver2025) {
  const Frame etf = load("market/510300.csv");
  const auto index = std::make_shared<const Frame>(load("market/eventstudy/000300.csv"));
  // No market is given, yet the test expects the ids to begin with `cn`, the A-share form.
  const auto events = replay_single_symbol_events(
      etf, "510300",
      {.name = "沪深300ETF", .benchmark_df = index,
       .config = RadarEventstudyConfig{.start_date = "2025-01-01", .end_date = "2025-12-31"}});
  ASSERT_FALSE(events.empty());
  const std::regex id(R"(cn:510300:[A-Z_]+:2025-\d\d-\d\d)");
  // The ids are expected to count up as `510300:1`, `510300:2`, and so on, so each event opens a
  // new cluster.
  int cluster = 0;
  for (const auto& e : events) {
    EXPECT_TRUE(std::regex_match(e.event_id, id)) << e.event_id;
    EXPECT_EQ(e.event_id, "cn:510300:" + e.radar_state + ":" + e.signal_date);
    EXPECT_EQ(e.signal_date, e.data_asof);
    EXPECT_EQ(e.name, "沪深300ETF");
    // `UNKNOWN` is expected here, where the US run above saw `RISK_ON`.
    EXPECT_EQ(e.market_regime, "UNKNOWN");
    EXPECT_TRUE(e.is_new_transition);
    EXPECT_TRUE(is_opportunity_state("cn", e.radar_state, e.signal_tier)) << e.event_id;
    EXPECT_EQ(e.cluster_id, "510300:" + std::to_string(++cluster));
    // The source fields carry bar values of the signal day: close and volume ratio must be
    // positive, and the action suggestion is an empty string.
    const Value& s = e.source_fields;
    EXPECT_GT(s["close"].get<double>(), 0.0);
    EXPECT_GT(s["volume_ratio"].get<double>(), 0.0);
    EXPECT_EQ(s["action_suggestion"], Value(""));
  }
}

}  // namespace

}  // namespace radar_eventstudy_market_test
