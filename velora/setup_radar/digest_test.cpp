/*
 * These tests cover SetupRadarDigest: indexing its columns, whose count depends on include_alerts,
 * equality, export to tables and maps, and the waterfall that picks the top actionable items.
 * Every record comes from rec as a CN item behind a shared pointer. A record placed in several
 * lists is therefore one object, and a change through one list shows in all of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"

namespace setup_radar_digest_test {

namespace sr = velora::setup_radar;
using velora::Value;

namespace {

sr::RadarItemPtr rec(const char* symbol, double tech = 5.0) {
  auto p = std::make_shared<sr::SetupRadarItem>(symbol, "");
  p->market = "CN";
  p->tech_score = tech;
  return p;
}

// Copies the symbols in result order so whole selections can be compared at once.
std::vector<std::string> symbols(const std::vector<sr::SetupRadarItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.symbol);
  return out;
}

TEST(RadarDigest, ColumnSequenceByMode) {
  sr::SetupRadarDigest four{"2024-05-10"};
  four.vol_list = {rec("v")};
  four.risk_list = {rec("r")};
  // With alerts included there are four columns: vol, alert, opportunity and risk. Negative
  // indices count from the end, and anything past either end throws IndexError.
  EXPECT_EQ(four.size(), 4u);
  EXPECT_EQ(&four[1], &four.alert_list);
  EXPECT_EQ(&four[-1], &four.risk_list);
  EXPECT_EQ(&four[-4], &four.vol_list);
  EXPECT_THROW(four[4], velora::IndexError);

  sr::SetupRadarDigest three{.as_of_date = "2024-05-10", .include_alerts = false};
  EXPECT_EQ(three.size(), 3u);
  // Without alerts the alert column drops out of the sequence, so index 1 becomes the opportunity
  // list.
  EXPECT_EQ(&three[1], &three.opp_list);
  EXPECT_EQ(&three[-1], &three.risk_list);
  EXPECT_EQ(&three[-3], &three.vol_list);
  EXPECT_THROW(three[3], velora::IndexError);
  EXPECT_THROW(three[-4], velora::IndexError);
  ASSERT_EQ(three.columns().size(), 3u);
  EXPECT_EQ(three.columns()[1], &three.opp_list);
}

// Equality compares record contents rather than pointers, since a and b hold separate but equal
// records. It also compares the include_alerts flag.
TEST(RadarDigest, EqualityComparesRecords) {
  sr::SetupRadarDigest a{"2024-05-10"}, b{"2024-05-10"};
  a.opp_list = {rec("510300")};
  b.opp_list = {rec("510300")};
  EXPECT_TRUE(a == b);
  b.opp_list[0]->tech_score = 6.0;
  EXPECT_FALSE(a == b);
  b.opp_list[0]->tech_score = 5.0;
  b.include_alerts = false;
  EXPECT_FALSE(a == b);
}

TEST(RadarDigest, TableExport) {
  sr::SetupRadarDigest d{"2024-05-10"};
  auto a = rec("159915", 3.25);
  a->opp_sources = {"ENGINE1", "ENGINE3"};
  a->signal_tier = "L3";
  a->vezo_score = 72.5;
  a->is_risk = true;
  a->curr_state = "右侧确认";
  auto b = rec("510300");
  d.vol_list = {a, b};
  d.opp_list = {b};

  // Each row of the table export follows data_keys. Lists are joined with ", ", booleans become 1
  // or 0, and a missing vezo score becomes NaN.
  const velora::Frame vol = d.to_df("VOL");
  ASSERT_EQ(vol.rows(), 2u);
  EXPECT_EQ(vol.columns(), sr::SetupRadarItem::data_keys());
  EXPECT_EQ(vol.text("symbol"), (std::vector<std::string>{"159915", "510300"}));
  EXPECT_EQ(velora::to_vector(vol.values("tech_score")), (std::vector<double>{3.25, 5.0}));
  EXPECT_EQ(velora::to_vector(vol.ints("is_risk")), (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(vol.text("opp_sources"), (std::vector<std::string>{"ENGINE1, ENGINE3", ""}));
  EXPECT_EQ(vol.text("signal_tier"), (std::vector<std::string>{"L3", ""}));
  EXPECT_EQ(vol.values("vezo_score")[0], 72.5);
  EXPECT_TRUE(std::isnan(vol.values("vezo_score")[1]));
  EXPECT_EQ(vol.text("curr_state_cn")[0], "右侧确认");
  EXPECT_EQ(vol.index().size(), 2u);

  // "vol_abnormal" selects the same column as "VOL". An unknown category, or no category, gives
  // the opportunity list.
  EXPECT_EQ(d.to_df("vol_abnormal").rows(), 2u);
  const velora::Frame unknown = d.to_df("no-such-category");
  EXPECT_EQ(unknown.text("symbol"), std::vector<std::string>{"510300"});
  const velora::Frame first = d.to_df();
  EXPECT_EQ(first.text("symbol"), std::vector<std::string>{"510300"});
  const velora::Frame risks = d.to_df("risks");
  // The empty risk list exports a table with no columns at all, not just no rows.
  EXPECT_EQ(risks.rows(), 0u);
  EXPECT_EQ(risks.num_columns(), 0u);
  d.all_items = {a};
  const velora::Frame all = d.to_df("ALL");
  EXPECT_EQ(all.text("symbol"), std::vector<std::string>{"159915"});
}

TEST(RadarDigest, MapExportInBothModes) {
  sr::SetupRadarDigest d{.as_of_date = "2024-05-10", .include_alerts = false};
  auto a = rec("510300");
  d.hq_alert_list = {a};
  d.risk_list = {a};
  d.all_items = {a};
  const Value m = d.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  // The map keys keep this fixed order in both modes. Without alerts, alert_list is still present
  // as an empty array while hq_alert_list is exported as usual.
  EXPECT_EQ(keys, (std::vector<std::string>{"as_of_date", "vol_list", "alert_list", "hq_alert_list",
                                            "routine_alert_list", "opp_list", "risk_list"}));
  EXPECT_EQ(m["as_of_date"], "2024-05-10");
  EXPECT_EQ(m["hq_alert_list"].size(), 1u);
  EXPECT_EQ(m["hq_alert_list"][0], a->to_dict());
  EXPECT_EQ(m["alert_list"], Value::array());
}

// CN items at zero change and distance score tech + 1.0; below a tech score of 4.5 they are
// not actionable.
TEST(RadarDigest, TopActionableWaterfall) {
  {
    sr::SetupRadarDigest d{"2024-05-10"};
    d.opp_list = {rec("a", 5.0), rec("b", 7.0), rec("c", 6.0), rec("d", 8.0)};
    d.hq_alert_list = {rec("h", 9.0)};
    // Four opportunities fill the default three places by priority, so "a" and the alert "h" are
    // left out. Priority 9.0 is 8 + 1.
    const auto top = d.get_top_actionable();
    EXPECT_EQ(symbols(top), (std::vector<std::string>{"d", "b", "c"}));
    EXPECT_EQ(top[0].priority_score, 9.0);
    EXPECT_EQ(d.opp_list[3]->priority_score, 0.0);  // the report keeps its records as they were
  }
  {
    sr::SetupRadarDigest d{"2024-05-10"};
    d.opp_list = {rec("a", 4.0)};
    d.hq_alert_list = {rec("h1", 5.0), rec("h2", 6.0)};
    // With no actionable opportunity (a is 4.0), the selection falls through to the high-quality
    // alerts.
    EXPECT_EQ(symbols(d.get_top_actionable()), (std::vector<std::string>{"h2", "h1"}));
  }
  {
    // A chosen symbol is not taken twice; one the first selection dropped still can be.
    sr::SetupRadarDigest d{"2024-05-10"};
    d.opp_list = {rec("A", 6.0), rec("B", 4.0)};
    d.hq_alert_list = {rec("A", 9.0), rec("B", 5.0), rec("C", 7.0), rec("D", 4.4)};
    const auto top = d.get_top_actionable();
    // Opportunity A (priority 7) fills first and B fails at 4.0. The alerts then add C and B, skip
    // A as already taken, and drop D at 4.4.
    EXPECT_EQ(symbols(top), (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(top[0].priority_score, 7.0);
    EXPECT_EQ(symbols(d.get_top_actionable({.top_n = 2})), (std::vector<std::string>{"A", "C"}));
    EXPECT_TRUE(d.get_top_actionable({.top_n = 0}).empty());
    // At 6.5 the opportunity A fails, but the alert A at 9.0 passes, so A is taken from the
    // alerts.
    EXPECT_EQ(symbols(d.get_top_actionable({.min_tech_score = 6.5})), (std::vector<std::string>{"A", "C"}));
    // Pools other than auto take one column; unknown pools the opportunities.
    EXPECT_EQ(symbols(d.get_top_actionable({.from_pool = "risks"})), (std::vector<std::string>{"A"}));
    // Both pools give only A, the one actionable opportunity, with no alert fill.
    EXPECT_EQ(symbols(d.get_top_actionable({.from_pool = "vol"})), (std::vector<std::string>{"A"}));
    // The high-quality alert pool gives A 10, C 8 and B 6, with D below 4.5.
    EXPECT_EQ(symbols(d.get_top_actionable({.from_pool = "HQ_ALERTS"})), (std::vector<std::string>{"A", "C", "B"}));
    d.all_items = {rec("Z", 5.0)};
    EXPECT_EQ(symbols(d.get_top_actionable({.from_pool = "all"})), (std::vector<std::string>{"Z"}));
    d.alert_list = {rec("Y", 5.0)};
    EXPECT_EQ(symbols(d.get_top_actionable({.from_pool = "alerts"})), (std::vector<std::string>{"Y"}));
  }
  {
    // The market option decides for items that carry none: a 3.0 day move is refused under
    // the CN rules and earns the day bonus under the US rules.
    sr::SetupRadarDigest d{"2024-05-10"};
    auto u = rec("QQQ", 5.0);
    // An empty market makes the call's market option decide which rules apply.
    u->market = "";
    u->change_pct = 3.0;
    d.opp_list = {u};
    EXPECT_TRUE(d.get_top_actionable({.market = "CN"}).empty());  // CN refuses a 3.0 day move
    const auto us = d.get_top_actionable({.market = "US"});
    ASSERT_EQ(us.size(), 1u);
    EXPECT_EQ(us[0].priority_score, 8.0);  // 5 + 1 + distance 1.0 + day 1.0
  }
}

}  // namespace

}  // namespace setup_radar_digest_test
