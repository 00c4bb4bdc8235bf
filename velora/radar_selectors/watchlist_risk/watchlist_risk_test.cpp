/*
 * Tests each watch and risk selector through run_both, so every expectation holds alike for result
 * maps and for the records built from them. Each pool pairs items that pass with items that miss
 * exactly one condition. The expected symbol order then pins down both the filter and the ranking
 * keys.
 */
#include "velora/radar_selectors/watchlist_risk.hpp"

#include <gtest/gtest.h>

#include "velora/radar_selectors/radar_selectors/selector_test_support.hpp"

namespace watchlist_risk_test {

namespace wr = velora::radar_selectors::watchlist_risk;
namespace rs = velora::radar_selectors;
using rs::testing::Pool;
using rs::testing::run_both;
using rs::testing::Symbols;
using velora::Value;

namespace {

// Puts the symbol first, then merges the given fields over it.
Value item(const char* symbol, Value fields) {
  Value m = {{"symbol", symbol}};
  m.update(fields);
  return m;
}

TEST(WatchFamily, HighQualitySetups) {
  Pool pool({
      item("q1", {{"signal_tier", "L2"}, {"quadrant", "RECOVERING"}, {"tech_score", 4.5}}),
      item("q2", {{"signal_tier", "L2"}, {"quadrant", "RECOVERING"}, {"tech_score", 4.4}}),
      item("q3", {{"signal_tier", "L3"}, {"quadrant", "LEADING"}, {"tech_score", 6.0}}),
      item("q4", {{"signal_tier", "L1"}, {"quadrant", "WEAKENING"}, {"tech_score", 6.0}}),
      item("q5", {{"signal_tier", "L1"}, {"quadrant", "LEADING"}, {"tech_score", 6.0}, {"is_risk", true}}),
      item("q6", {{"signal_tier", "L1"}, {"quadrant", "LEADING"}, {"tech_score", 6.0}, {"is_stale", true}}),
      item("q7", {{"signal_tier", "L1"}, {"quadrant", "LEADING"}, {"tech_score", 6.0}, {"is_chasing", true}}),
      item("q8", {{"signal_tier", "L1"}, {"quadrant", "LEADING"}, {"tech_score", 5.0}, {"priority_score", 2.0}}),
      item("q9", {{"signal_tier", "L2"}, {"quadrant", "LEADING"}, {"tech_score", 6.0}, {"priority_score", 2.0}}),
      item("q10", {{"signal_tier", "L2"}, {"quadrant", "LEADING"}, {"tech_score", 6.0}, {"priority_score", 2.0}}),
  });
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_high_quality_setups(s); }),
            (Symbols{"q9", "q10", "q8", "q1"}));
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_high_quality_setups(s, {.top_n = 2}); }),
            (Symbols{"q9", "q10"}));
  // Any quadrant admits the WEAKENING q4. Tied with q1 on missing priority, q4's 6.0 beats 4.5.
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_high_quality_setups(s, {.quadrants = std::nullopt}); }),
            (Symbols{"q9", "q10", "q8", "q4", "q1"}));
  rs::RadarCriteria stricter;
  stricter.min_tech_score = 5.0;
  // The merge keeps the higher floor of 5.0, which drops q1.
  EXPECT_EQ(run_both(pool, [&](auto& s) { return wr::get_high_quality_setups(s, {}, stricter); }),
            (Symbols{"q9", "q10", "q8"}));
  Pool empty({});
  EXPECT_TRUE(run_both(empty, [](auto& s) { return wr::get_high_quality_setups(s); }).empty());
}

TEST(WatchFamily, RelativeStrengthLeaders) {
  Pool pool({
      item("l1", {{"quadrant", "LEADING"}, {"rs_percentile", 75.0}}),
      item("l2", {{"quadrant", "LEADING"}, {"rs_percentile", 74.9}}),
      item("l3", {{"quadrant", "LAGGING"}, {"rs_percentile", 90.0}}),
      item("l4", {{"quadrant", "RECOVERING"}, {"rs_percentile", 80.0}, {"tech_score", 1.0}, {"is_stale", true}}),
      item("l5", {{"quadrant", "LEADING"}, {"rs_percentile", 80.0}, {"tech_score", 2.0}, {"is_chasing", true}}),
      item("l6", {{"quadrant", "LEADING"}, {"rs_percentile", 99.0}, {"is_risk", true}}),
  });
  // l2's 74.9 misses the default floor and l3 is LAGGING. l6 is risk despite 99. l5 and l4 tie at
  // 80, and tech 2.0 beats 1.0. Stale and chasing items stay.
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_relative_strength_leaders(s); }),
            (Symbols{"l5", "l4", "l1"}));
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_relative_strength_leaders(s, {.quadrants = std::nullopt}); }),
            (Symbols{"l3", "l5", "l4", "l1"}));
  // At 85 only l3 and l6 reach the floor, and they fail on quadrant and risk.
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_relative_strength_leaders(s, {.min_rs_percentile = 85}); }),
            Symbols{});
}

TEST(WatchFamily, VolumeSurges) {
  Pool pool({
      item("v1", {{"vol_ratio", 1.5}}),
      item("v2", {{"vol_ratio", 1.49}, {"change_pct", 9.0}}),
      item("v4", {{"vol_ratio", 2.0}, {"change_pct", 4.0}}),
      item("v3", {{"vol_ratio", 2.0}, {"change_pct", -6.0}}),
      item("v5", {{"vol_ratio", 3.0}, {"is_risk", true}, {"is_stale", true}, {"is_chasing", true}}),
  });
  // v2 misses the floor despite its change of 9. v3 beats v4 on |-6| > 4. v5 stays on top with
  // every flag set, since no flag is excluded.
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_volume_surges(s); }), (Symbols{"v5", "v3", "v4", "v1"}));
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_volume_surges(s, {.top_n = 3}); }),
            (Symbols{"v5", "v3", "v4"}));
  rs::RadarCriteria no_risk;
  no_risk.exclude_risk = true;
  // The extra's exclude_risk removes v5.
  EXPECT_EQ(run_both(pool, [&](auto& s) { return wr::get_volume_surges(s, {.min_vol_ratio = 1.5}, no_risk); }),
            (Symbols{"v3", "v4", "v1"}));
}

struct BreakdownCase {
  const char* what;
  Value fields;
  // Whether the item is listed by default, and whether it is listed with breakdown_only.
  bool listed, listed_breakdown_only;
};

TEST(RiskFamily, BreakdownRiskTests) {
  // A sell signal whose reason lacks the failure text, so only the bottom fields decide the
  // exemption.
  const Value sell = {{"has_sell_signal", true}, {"risk_reason", "触发卖出信号"}};
  auto with = [&](Value extra) {
    Value m = sell;
    m.update(extra);
    return m;
  };
  // The first case is a failed structure without a risk or sell flag: it is never listed. Bottom
  // scores of 5.0 and up in TRIGGERED or WAITING_DAILY are exempt unless a failure shows. Profit
  // exits are listed except under breakdown_only.
  const BreakdownCase cases[] = {
      {"no flags", {{"curr_state", "FAILED"}, {"risk_reason", "结构失效/破位"}}, false, false},
      {"bottom 5.0 exempt", with({{"oversold_status", "TRIGGERED"}, {"oversold_bottom_score", 5.0}}), false, false},
      {"bottom 4.9", with({{"oversold_status", "TRIGGERED"}, {"oversold_bottom_score", 4.9}}), true, true},
      {"reason failure",
       with({{"oversold_status", "TRIGGERED"}, {"oversold_bottom_score", 9.0}, {"risk_reason", "触发卖出信号 / 结构失效/破位"}}),
       true, true},
      {"bottom failed", with({{"oversold_status", "TRIGGERED"}, {"oversold_bottom_score", 9.0}, {"curr_state", "BOTTOM_FAILED"}}),
       true, true},
      {"cn failed", with({{"oversold_status", "WAITING_DAILY"}, {"oversold_bottom_score", 9.0}, {"curr_state", "结构失效"}}),
       true, true},
      {"spaced state is not failed",
       with({{"oversold_status", "TRIGGERED"}, {"oversold_bottom_score", 9.0}, {"curr_state", " FAILED"}}), false, false},
      {"waiting exempt", with({{"oversold_status", "WAITING_DAILY"}, {"oversold_bottom_score", 6.0}}), false, false},
      {"alert stage", with({{"oversold_status", "OVERSOLD_ALERT"}, {"oversold_bottom_score", 9.0}}), true, true},
      {"none stage", with({{"oversold_status", "NONE"}, {"oversold_bottom_score", 9.0}}), true, true},
      {"lower-case stage", with({{"oversold_status", "triggered"}, {"oversold_bottom_score", 9.0}}), true, true},
      {"risk only", {{"is_risk", true}}, true, true},
      {"profit lock", {{"is_risk", true}, {"exit_type", "PROFIT_LOCK"}}, true, false},
      {"profit lock lower", {{"is_risk", true}, {"exit_type", "profit_lock"}}, true, false},
      {"parabolic", with({{"exit_type", "PARABOLIC_PROFIT"}}), true, false},
      {"stop exit", with({{"exit_type", "STOP_LOSS"}}), true, true},
  };
  for (const auto& c : cases) {
    Pool pool(std::vector<Value>{item("x", c.fields)});
    // exit_type is not taken from a result map by the builder: records get it set directly.
    if (c.fields.contains("exit_type")) pool.records[0].exit_type = c.fields["exit_type"].get<std::string>();
    const auto plain = run_both(pool, [](auto& s) { return wr::get_breakdown_risks(s); });
    const auto only = run_both(pool, [](auto& s) { return wr::get_breakdown_risks(s, {.breakdown_only = true}); });
    EXPECT_EQ(plain.size(), c.listed ? 1u : 0u) << c.what;
    EXPECT_EQ(only.size(), c.listed_breakdown_only ? 1u : 0u) << c.what << " (breakdown only)";
  }
}

TEST(RiskFamily, BreakdownOrderAndExtraCriteria) {
  Pool pool({
      item("hi", {{"is_risk", true}, {"tech_score", 1.5}, {"market", "CN"}}),
      item("low", {{"has_sell_signal", true}, {"tech_score", -3.0}, {"market", "US"}}),
      item("none", {{"is_risk", true}, {"market", "US"}}),
      item("calm", {{"tech_score", -9.0}, {"market", "US"}}),
  });
  // Ascending tech: low (-3.0), none (missing, so 0.0), hi (1.5). calm has no flag.
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_breakdown_risks(s); }), (Symbols{"low", "none", "hi"}));
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_breakdown_risks(s, {.top_n = 2}); }), (Symbols{"low", "none"}));
  rs::RadarCriteria us;
  us.markets = std::vector<std::string>{"US"};
  // The US extra filters before the flag checks, removing hi.
  EXPECT_EQ(run_both(pool, [&](auto& s) { return wr::get_breakdown_risks(s, {}, us); }), (Symbols{"low", "none"}));
  Pool empty({});
  EXPECT_TRUE(run_both(empty, [](auto& s) { return wr::get_breakdown_risks(s); }).empty());
}

TEST(RiskFamily, OverextendedWarnings) {
  Pool pool({
      item("o1", {{"dist_to_ema20", 0.05}}),
      item("o4", {{"dist_to_ema20", -0.01}, {"is_chasing", true}}),
      item("o2", {{"dist_to_ema20", 0.0501}}),
      item("o3", {{"dist_to_ema20", -0.20}}),
      item("o5", {{"dist_to_ema20", 0.08}, {"is_risk", true}, {"is_stale", true}}),
  });
  // o1 at exactly 0.05 is not strictly above the threshold. o4 stays by chasing although it sits
  // below EMA20, and ranks last. o3 is out, and o5's flags are ignored.
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_overextended_warnings(s); }), (Symbols{"o5", "o2", "o4"}));
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_overextended_warnings(s, {.top_n = 2}); }),
            (Symbols{"o5", "o2"}));
  // At 0.0, o1 joins while o3 (-0.20) stays out.
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_overextended_warnings(s, {.dist_threshold = 0.0}); }),
            (Symbols{"o5", "o2", "o1", "o4"}));
}

TEST(RiskFamily, StaleSignals) {
  Pool pool({
      item("t1", {{"is_stale", true}, {"tech_score", 3.0}}),
      item("t2", {{"is_stale", true}, {"tech_score", 9.0}, {"is_risk", true}}),
      item("t3", {{"tech_score", 9.0}}),
      item("t4", {{"is_stale", true}, {"tech_score", 3.0}, {"priority_score", 5.0}}),
      item("t5", {{"is_stale", true}, {"tech_score", 4.0}}),
  });
  // t2 is risk and t3 is not stale. t5 leads on tech 4.0, and t4 beats t1 on priority 5.0 at equal
  // tech.
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_stale_signals(s); }), (Symbols{"t5", "t4", "t1"}));
  EXPECT_EQ(run_both(pool, [](auto& s) { return wr::get_stale_signals(s, 1); }), Symbols{"t5"});
}

}  // namespace

}  // namespace watchlist_risk_test
