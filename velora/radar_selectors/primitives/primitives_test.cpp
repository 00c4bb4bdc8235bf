/*
 * Tests the radar-selector primitives. It checks meets_criteria on both result maps and
 * SetupRadarItem records, how criteria merge, how a digest and a span of maps are walked, top-n
 * cutting, the NaN-last stable sort, and the readers that turn stored values into numbers and
 * text. Each test builds its own inputs inline and shares no state with the others.
 */
#include "velora/radar_selectors/primitives.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_selectors/primitives/internal.hpp"

namespace primitives_test {

namespace rs = velora::radar_selectors;
namespace sr = velora::setup_radar;
using velora::Value;

namespace {

using velora::kNaN;

// One criterion with its field, the value at the bound (passes) and one past it (fails).
struct BoundCase {
  // The result-map key that the criterion reads.
  const char* field;
  // at_bound equals the 4.0 bound that every case sets. past_bound lies beyond it: 3.9 for the
  // floors, and 4.1 for max_rebound_from_low and min_drawdown, which these cases expect to act as
  // ceilings.
  double at_bound, past_bound;
  // Stores the bound into the one RadarCriteria member under test.
  void (*set)(rs::RadarCriteria&, double);
};

// Every numeric bound must pass a value at the bound and fail a value past it, fail NaN, and fail
// an item without the field. This must hold both for a result map and for a record rebuilt from
// one.
TEST(RadarPrimitives, EachBoundOnMapAndRecord) {
  const BoundCase cases[] = {
      {"oversold_bottom_score", 4.0, 3.9, [](rs::RadarCriteria& c, double b) { c.min_bottom_score = b; }},
      {"tech_score", 4.0, 3.9, [](rs::RadarCriteria& c, double b) { c.min_tech_score = b; }},
      {"rs_percentile", 4.0, 3.9, [](rs::RadarCriteria& c, double b) { c.min_rs_percentile = b; }},
      {"vol_ratio", 4.0, 3.9, [](rs::RadarCriteria& c, double b) { c.min_vol_ratio = b; }},
      {"change_pct", 4.0, 3.9, [](rs::RadarCriteria& c, double b) { c.min_change_pct = b; }},
      {"oversold_rebound_from_low", 4.0, 4.1, [](rs::RadarCriteria& c, double b) { c.max_rebound_from_low = b; }},
      {"oversold_drawdown", 4.0, 4.1, [](rs::RadarCriteria& c, double b) { c.min_drawdown = b; }},
  };
  for (const auto& c : cases) {
    rs::RadarCriteria criteria;
    c.set(criteria, 4.0);
    for (double v : {c.at_bound, c.past_bound, kNaN}) {
      // NaN compares unequal to at_bound, so only at_bound expects a pass.
      const bool want = v == c.at_bound;
      Value map = {{c.field, v}};
      EXPECT_EQ(rs::meets_criteria(map, criteria), want) << c.field << " map " << v;
      sr::SetupRadarItem record("X", "");
      // Starts from a default record's dict and overwrites one field. The rebuilt record then
      // carries the value as the builder reads it.
      Value patch = record.to_dict();
      patch[c.field] = v;
      sr::SetupRadarItem built = sr::_build_radar_item(patch);
      EXPECT_EQ(rs::meets_criteria(built, criteria), want) << c.field << " record " << v;
    }
    // An empty object lacks the field, so a missing value must never count as meeting a bound.
    Value missing = Value::object();
    EXPECT_FALSE(rs::meets_criteria(missing, criteria)) << c.field << " missing";
  }
}

// One record and one map run against single-field criteria. The map's tier is lower-case "l3" and
// its is_risk is the integer 1. The expected columns show where the two forms differ.
TEST(RadarPrimitives, SetsFlagsAndEquality) {
  sr::SetupRadarItem rec("510300", "");
  rec.signal_tier = "L3";
  rec.quadrant = "LAGGING";
  rec.opp_sources = {"ENGINE2"};
  rec.has_buy_signal = true;
  Value map = {{"symbol", "SPY"}, {"signal_tier", "l3"}, {"is_risk", 1}, {"is_pullback", true}};
  struct Case {
    const char* what;
    rs::RadarCriteria c;
    bool record, map;
  };
  // The map fails "tiers exact", so tier matching does not fold case. The map without is_stale
  // fails "equals stale false", so a missing key never equals false. An empty criteria passes both
  // forms.
  const Case cases[] = {
      {"tiers exact", {.tiers = std::vector<std::string>{"L3"}}, true, false},
      {"tier none never in set", {.tiers = std::vector<std::string>{"None"}}, false, false},
      {"symbols", {.symbols = std::vector<std::string>{"SPY"}}, false, true},
      {"markets default CN", {.markets = std::vector<std::string>{"CN"}}, true, false},
      {"sources any", {.sources = std::vector<std::string>{"ENGINE1", "ENGINE2"}}, true, false},
      {"require_buy", {.require_buy = true}, true, false},
      {"exclude_risk", {.exclude_risk = true}, true, false},
      {"exclude_lagging", {.exclude_lagging = true}, false, true},
      {"equals pullback", {.equals = {{"is_pullback", true}}}, false, true},
      {"equals stale false", {.equals = {{"is_stale", false}}}, true, false},
      {"empty", {}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rs::meets_criteria(rec, c.c), c.record) << c.what;
    EXPECT_EQ(rs::meets_criteria(map, c.c), c.map) << c.what;
  }
}

// Merging only tightens. Tiers are intersected ({L2,L3} with {L3,L1} gives {L3}). A list set only
// in extra is taken as it is. Floors take the higher value (4.5), and max_rebound_from_low and
// min_drawdown take the lower (0.1, -0.3). Flags are ORed and equals entries are concatenated.
TEST(RadarPrimitives, MergeOnlyTightens) {
  const rs::RadarCriteria base{.tiers = std::vector<std::string>{"L2", "L3"},
                               .min_tech_score = 4.5,
                               .max_rebound_from_low = 0.2,
                               .min_drawdown = -0.25,
                               .exclude_risk = true,
                               .equals = {{"is_pullback", true}}};
  const rs::RadarCriteria extra{.tiers = std::vector<std::string>{"L3", "L1"},
                                .quadrants = std::vector<std::string>{"LEADING"},
                                .min_tech_score = 3.0,
                                .max_rebound_from_low = 0.1,
                                .min_drawdown = -0.3,
                                .exclude_stale = true,
                                .equals = {{"is_stale", false}}};
  const rs::RadarCriteria m = rs::_merge_criteria(base, extra);
  EXPECT_EQ(m.tiers, std::vector<std::string>{"L3"});
  EXPECT_EQ(m.quadrants, std::vector<std::string>{"LEADING"});
  EXPECT_EQ(m.min_tech_score, 4.5);
  EXPECT_EQ(m.max_rebound_from_low, 0.1);
  EXPECT_EQ(m.min_drawdown, -0.3);
  EXPECT_TRUE(m.exclude_risk);
  EXPECT_TRUE(m.exclude_stale);
  EXPECT_FALSE(m.require_buy);
  EXPECT_EQ(m.equals.size(), 2u);
  // An empty extra returns base unchanged.
  EXPECT_EQ(rs::_merge_criteria(base, {}), base);
}

TEST(RadarPrimitives, DigestWalk) {
  auto a = std::make_shared<sr::SetupRadarItem>("A", "");
  auto b = std::make_shared<sr::SetupRadarItem>("B", "");
  auto c = std::make_shared<sr::SetupRadarItem>("C", "");
  sr::SetupRadarDigest d{.as_of_date = "2024-01-05"};
  d.vol_list = {b};
  d.alert_list = {a};
  d.hq_alert_list = {a};
  d.opp_list = {c};
  // Without all_items, the walk visits vol_list, then alert_list, then opp_list. Item a sits in
  // both alert lists but appears once.
  rs::ItemList got = rs::iter_radar_items(d);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].record(), b.get());
  EXPECT_EQ(got[1].record(), a.get());
  EXPECT_EQ(got[2].record(), c.get());
  // Once all_items is set, only all_items is walked, in its own order.
  d.all_items = {c, a};
  got = rs::iter_radar_items(d);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].record(), c.get());

  std::vector<Value> maps = {Value{{"symbol", "X"}}, Value{{"symbol", "Y"}}};
  // A span of maps yields refs that point into the caller's vector.
  got = rs::iter_radar_items(std::span<Value>(maps));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].map(), &maps[1]);
}

// nullopt and counts past the size keep everything. Zero and negative counts give an empty result.
TEST(RadarPrimitives, TakeTopN) {
  const std::vector<int> v = {1, 2, 3};
  EXPECT_EQ(rs::take_top_n(v, std::nullopt), v);
  EXPECT_EQ(rs::take_top_n(v, 2), (std::vector<int>{1, 2}));
  EXPECT_EQ(rs::take_top_n(v, 5), v);
  EXPECT_TRUE(rs::take_top_n(v, 0).empty());
  EXPECT_TRUE(rs::take_top_n(v, -1).empty());
}

// Descending order traces as 3.0(2), 1.0(0), 1.0(3), then the NaN keys in input order (1, 4).
// Ascending order traces as 0, 3, 2, then 1, 4. NaN sorts last both ways, and equal keys keep
// their input order.
TEST(RadarPrimitives, NanLastStableSort) {
  std::vector<std::pair<double, int>> v = {{1.0, 0}, {kNaN, 1}, {3.0, 2}, {1.0, 3}, {kNaN, 4}};
  auto key = [](const auto& p) { return p.first; };
  auto desc = v;
  rs::stable_sort_by_key(desc, key, true);
  std::vector<int> order;
  for (auto& p : desc) order.push_back(p.second);
  EXPECT_EQ(order, (std::vector<int>{2, 0, 3, 1, 4}));
  auto asc = v;
  rs::stable_sort_by_key(asc, key, false);
  order.clear();
  for (auto& p : asc) order.push_back(p.second);
  EXPECT_EQ(order, (std::vector<int>{0, 3, 2, 1, 4}));
}

TEST(RadarPrimitives, SortKeyFuncAndReads) {
  Value a = {{"priority_score", 2.0}, {"tech_score", 1.0}};
  Value b = {{"priority_score", 2.0}, {"tech_score", "5"}};
  const auto key = rs::_sort_key_func({"priority_score", "tech_score"});
  // a and b tie on priority_score, and b's tech_score is the text "5", read as 5 > 1. So b sorts
  // first when descending.
  EXPECT_TRUE(rs::sort_key_before(key(b), key(a), true));
  EXPECT_EQ(rs::_as_float(Value("x"), 7.0), 7.0);
  // Null reads 0.0 and true reads 1.0. Non-numeric text reads the given fallback.
  EXPECT_EQ(rs::_as_float(Value(nullptr)), 0.0);
  EXPECT_EQ(rs::_as_float(Value(true)), 1.0);
  EXPECT_EQ(rs::_norm_upper(Value(" l3 ")), "L3");
  Value with_null = {{"signal_tier", nullptr}};
  // A key present with null returns that null. The fallback applies only when the key is absent.
  EXPECT_TRUE(rs::_get_val(with_null, "signal_tier", Value("L1")).is_null());
  EXPECT_EQ(rs::_get_val(with_null, "missing", Value("L1")), "L1");
}

}  // namespace

}  // namespace primitives_test
