// Event-study records, settings, opportunity states and the bar-table normaliser.
#include "velora/radar_eventstudy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"

namespace radar_eventstudy_test {

namespace {

using namespace velora;
using namespace velora::radar_eventstudy;

// A tier decides whenever it is one of L1 to L3. Otherwise the state is looked up in the set for
// the market.
TEST(RadarEventstudyStates, TierDecidesAloneThenStateBySet) {
  struct Case {
    const char* market;
    const char* state;
    std::optional<const char*> tier;
    bool expected;
  };
  const Case cases[] = {
      {"cn", "LAGGING", "L1", true},               // a tier decides whatever the state
      {"us", "LAGGING", "L3", true},
      {"US", " pullback_buy ", std::nullopt, true},  // market lower-cased, state upper-cased and stripped
      {" us", "PULLBACK_BUY", std::nullopt, false},  // market not stripped: the A-share set
      {"auto", "SUPER_TREND", std::nullopt, false},
      {"cn", "right_confirmed", "", true},
      {"cn", "LAGGING", "l2 ", true},              // tier upper-cased and stripped
      {"cn", "LAGGING", "   ", false},             // blanks fall through to the state
      {"cn", "RIGHT_ACTIVE", "L4", true},
      {"cn", "LAGGING", "L4", false},
      {"us", "LAGGING", "NONE", false},
      {"us", "DEFENSIVE_HOLD", std::nullopt, true},
      {"us", "RIGHT_CONFIRMED", std::nullopt, false},  // A-share state under the US set
      {"cn", "WAITING_DAILY", std::nullopt, true},
      {"cn", "SUPER_TREND", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> tier;
    // An empty `std::optional<const char*>` is turned into an empty
    // `std::optional<std::string_view>`.
    if (c.tier) tier = *c.tier;
    EXPECT_EQ(is_opportunity_state(c.market, c.state, tier), c.expected) << c.market << "|" << c.state;
  }
  EXPECT_EQ(CN_OPPORTUNITY_STATES.size(), 8u);
  EXPECT_EQ(US_OPPORTUNITY_STATES,
            (std::unordered_set<std::string>{"SUPER_TREND", "MOMENTUM_LEADER", "PULLBACK_BUY", "DEFENSIVE_HOLD"}));
}

RadarEvent sample_event() {
  // The event is built in declaration order: no trigger price, an invalidation price of 3.5, and
  // `cluster_id` left at its default.
  return RadarEvent{"cn:510300:RIGHT_CONFIRMED:2024-03-05", "510300", "沪深300ETF", "cn", "2024-03-05", "2024-03-05",
                    "RIGHT_CONFIRMED", "NONE", "L2", 6.25, "UNKNOWN", true, std::nullopt, 3.5,
                    Value{{"close", 3.61}, {"category", ""}}};
}

TEST(RadarEventstudyRecords, EventDictInFieldOrderWithNulls) {
  const RadarEvent e = sample_event();
  const Value d = e.to_dict();
  std::vector<std::string> keys;
  // The key order is read by iterating over the dictionary.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "symbol", "name", "market", "signal_date", "data_asof",
                                            "radar_state", "previous_state", "signal_tier", "tech_score",
                                            "market_regime", "is_new_transition", "trigger_price",
                                            "invalidation_price", "source_fields", "cluster_id"}));
  EXPECT_TRUE(d["trigger_price"].is_null());
  EXPECT_TRUE(d["cluster_id"].is_null());
  EXPECT_EQ(d["invalidation_price"].get<double>(), 3.5);
  EXPECT_EQ(d["tech_score"].get<double>(), 6.25);
  EXPECT_EQ(d["is_new_transition"], Value(true));
  EXPECT_EQ(d["name"], Value("沪深300ETF"));
  EXPECT_EQ(d["source_fields"], e.source_fields);
  RadarEvent other = e;
  EXPECT_EQ(other, e);
  // Equality covers `cluster_id`, so setting it alone makes the copies differ.
  other.cluster_id = "510300:1";
  EXPECT_NE(other, e);
  EXPECT_EQ(other.to_dict()["cluster_id"], Value("510300:1"));
}

TEST(RadarEventstudyRecords, OutcomeDictInFieldOrder) {
  // The outcome is built in declaration order, with both benchmark fields unset and
  // `invalidated_first` false.
  const RadarForwardOutcome o{"id", 5, "2024-03-06", 10.1235, "2024-03-12", 10.5, 0.012346, std::nullopt,
                              std::nullopt, 0.03, -0.01, false};
  const Value d = o.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "horizon", "entry_date", "entry_price", "exit_date",
                                            "exit_price", "forward_return", "benchmark_return", "excess_return",
                                            "mfe", "mae", "invalidated_first"}));
  // The horizon must stay an integer in the dictionary, not turn into a double.
  EXPECT_TRUE(d["horizon"].is_number_integer());
  EXPECT_EQ(d["horizon"].get<std::int64_t>(), 5);
  EXPECT_TRUE(d["benchmark_return"].is_null());
  EXPECT_TRUE(d["excess_return"].is_null());
  EXPECT_EQ(d["invalidated_first"], Value(false));
  EXPECT_EQ(d["mae"].get<double>(), -0.01);
  RadarForwardOutcome none = o;
  none.invalidated_first.reset();
  EXPECT_TRUE(none.to_dict()["invalidated_first"].is_null());
}

TEST(RadarEventstudyConfig, DefaultsEqualityAndHash) {
  const RadarEventstudyConfig c;
  EXPECT_EQ(c.start_date, "2019-01-01");
  EXPECT_EQ(c.end_date, "2026-08-31");
  EXPECT_EQ(c.horizons, (std::vector<int>{1, 5, 10, 20, 60}));
  EXPECT_EQ(c.cooldown_bars, 0);
  EXPECT_EQ(c.cost_bps, 0.0);
  EXPECT_EQ(c.warmup_bars, 300);
  EXPECT_EQ(c.is_end_date, "2023-12-31");
  EXPECT_EQ(c.market, "auto");
  EXPECT_FALSE(c.include_persisting_states);
  // Setting `warmup_bars` to its default value gives an equal config with an equal hash.
  const RadarEventstudyConfig same{.warmup_bars = 300};
  const RadarEventstudyConfig other{.warmup_bars = 10};
  const RadarEventstudyConfig persisting{.include_persisting_states = true};
  std::hash<RadarEventstudyConfig> h;
  EXPECT_EQ(c, same);
  EXPECT_EQ(h(c), h(same));
  EXPECT_NE(c, other);
  EXPECT_NE(c, persisting);
  // Only `warmup_bars` differs here, and the test expects the hash to change with it.
  EXPECT_NE(h(c), h(other));
}

// Every column holds the same rising values, so any reordering of the rows shows in the output.
Frame bars_on(Index index) {
  const std::size_t n = index.size();
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 10.0 + static_cast<double>(i);
  return Frame(std::move(index), {{"open", v}, {"high", v}, {"low", v}, {"close", v}, {"volume", v}});
}

TEST(RadarEventstudyPrepare, DateSourcesOrderAndErrors) {
  // A "date" column on a row-number index: indexed by its dates, which leave the columns.
  Frame by_column = bars_on(Index::range(3));
  by_column.set_text("date", {"2024-01-03", "2024-01-02", "2024-01-04"});
  const Frame p = prepare_ohlcv_dataframe(by_column);
  EXPECT_EQ(p.index(), velora::testing::date_index({"2024-01-02", "2024-01-03", "2024-01-04"}));
  EXPECT_FALSE(p.has_column("date"));
  // The values travel with their dates: the row dated 01-02 held 11.
  EXPECT_EQ(to_vector(p.values("close")), (std::vector<double>{11.0, 10.0, 12.0}));
  EXPECT_EQ(by_column.text("date")[0], "2024-01-03");  // the caller's table keeps its order
  EXPECT_FALSE(p.has_column("datetime"));

  // A "datetime" column becomes the index and leaves the columns.
  Frame by_datetime = bars_on(Index::range(2));
  by_datetime.set_text("datetime", {"2024-01-05", "2024-01-04"});
  const Frame q = prepare_ohlcv_dataframe(by_datetime);
  EXPECT_EQ(q.index(), velora::testing::date_index({"2024-01-04", "2024-01-05"}));
  EXPECT_FALSE(q.has_column("datetime"));

  // A time index is kept even beside a "date" column, which stays untouched.
  Frame timed = bars_on(velora::testing::date_index({"2024-02-02", "2024-02-01", "2024-02-03"}));
  timed.set_text("date", {"x", "y", "z"});
  const Frame t = prepare_ohlcv_dataframe(timed);
  EXPECT_EQ(t.index(), velora::testing::date_index({"2024-02-01", "2024-02-02", "2024-02-03"}));
  // The text column is reordered along with the time index.
  EXPECT_EQ(t.text("date"), (std::vector<std::string>{"y", "x", "z"}));

  auto message = [](const Frame& f) {
    try {
      prepare_ohlcv_dataframe(f);
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  Frame no_volume = bars_on(velora::testing::date_index({"2024-01-02"}));
  no_volume.drop("volume");
  // The message lists the missing columns in the order `open`, `high`, `low`, `close`, `volume`.
  EXPECT_EQ(message(no_volume), "行情数据缺少必要列: {'volume'}");
  Frame two_missing = bars_on(velora::testing::date_index({"2024-01-02"}));
  two_missing.drop("volume");
  two_missing.drop("open");
  EXPECT_EQ(message(two_missing), "行情数据缺少必要列: {'open', 'volume'}");
  EXPECT_EQ(message(Frame{}), "输入行情 DataFrame 为空");
  // A table with columns but no rows counts as empty.
  Frame no_rows = bars_on(velora::testing::date_index({"2024-01-02"})).head(0);
  EXPECT_EQ(message(no_rows), "输入行情 DataFrame 为空");
  EXPECT_EQ(message(timed), "no error");
  // A day given twice is a second bar on one day, not a bar: refused, not kept.
  Frame twice = bars_on(velora::testing::date_index({"2024-02-02", "2024-02-01", "2024-02-01"}));
  // The row numbers in the message are positions in the input table.
  EXPECT_EQ(message(twice), "bars: the date 2024-02-01 is repeated (rows 1 and 2); a day has one bar");
  Frame bad_date = bars_on(Index::range(1));
  bad_date.set_text("date", {"not a date"});
  // A `date` column that cannot be read as dates throws.
  EXPECT_THROW(prepare_ohlcv_dataframe(bad_date), ValueError);
}

}  // namespace

}  // namespace radar_eventstudy_test
