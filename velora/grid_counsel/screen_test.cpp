// The strict candidate screen: reason texts and their order on hand-made plans, the wiring of
// limits, parameters and tables on real A-share bars.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velora/grid_counsel/test_helpers.hpp"
#include "velora/_basis.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/value.hpp"
#include "velora/grid.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/grid_counsel/internal.hpp"

namespace velora::grid_counsel {
namespace {

using Reasons = std::vector<std::string>;

// Builds a plan holding only the fields _strict_fail_reasons reads: the close,
// grid.net_step_return, the context bounds and 20-day turnover, and the switch fields. The switch
// reason is always "原因", which the SWITCH_OFF reason text appends after its colon. The switch
// defaults to SWITCH_ON, so by default only the three numeric checks can fail.
Value plan(double close, double low, double high, double turnover, double net_step, const char* sw = "SWITCH_ON") {
  Value p = Value::object();
  p["close"] = close;
  p["grid"]["net_step_return"] = net_step;
  p["context"]["recent_low"] = low;
  p["context"]["recent_high"] = high;
  p["context"]["avg_turnover_20d"] = turnover;
  p["grid_switch_state"] = sw;
  p["grid_switch_reason"] = "原因";
  return p;
}

TEST(StrictChecks, ReasonTextsAndOrder) {
  const std::string net = "单格净收益率 3.20% < 5.50%";
  const std::string range = "当前价格处于历史区间的 82.5% > 35.0%";
  const std::string turnover = "近20日均成交额 0.31亿 < 0.50亿";
  const std::string off = "行情开关处于 SWITCH_OFF(强制防守/单边阴跌破位): 原因";
  struct Case {
    const char* what;
    Value plan;
    Reasons expected;
  };
  // SWITCH_TREND adds no reason, since only SWITCH_OFF is checked. Bounds 5..5 have no height, so
  // the position falls back to 1.0, shown as 100.0%. "At the limits" gives (7 - 0) / 20 = 0.35
  // exactly.
  const Case cases[] = {
      {"pass", plan(10.5, 10.0, 12.0, 6e7, 0.06), {}},
      {"net step", plan(10.5, 10.0, 12.0, 6e7, 0.032), {net}},
      {"range", plan(11.65, 10.0, 12.0, 6e7, 0.06), {range}},
      {"turnover", plan(10.5, 10.0, 12.0, 31000000.0, 0.06), {turnover}},
      {"switch off alone", plan(10.5, 10.0, 12.0, 6e7, 0.06, "SWITCH_OFF"), {off}},
      {"switch trend passes", plan(10.5, 10.0, 12.0, 6e7, 0.06, "SWITCH_TREND"), {}},
      {"all four in order", plan(11.65, 10.0, 12.0, 31000000.0, 0.032, "SWITCH_OFF"), {net, range, turnover, off}},
      {"equal bounds are position 1", plan(5.0, 5.0, 5.0, 6e7, 0.06), {"当前价格处于历史区间的 100.0% > 35.0%"}},
      // Limits are strict: equal values pass.
      {"at the limits", plan(7.0, 0.0, 20.0, 5e7, 0.055), {}},
  };
  // The whole vector is compared, so both the texts and their fixed order (net, range, turnover,
  // switch) are checked.
  for (const auto& c : cases) EXPECT_EQ(_strict_fail_reasons(c.plan, 0.055, 0.35, 5e7), c.expected) << c.what;

  // Missing fields: close 1.0, bounds 1.0 (no height), turnover 0, net step 0.
  Value bare = Value::object();
  // The grid map is present but empty and the context map is absent; both lead to the same
  // fallbacks. There is no switch state either, so only three reasons appear.
  bare["grid"] = Value::object();
  EXPECT_EQ(_strict_fail_reasons(bare, 0.048, 0.45, 5e7),
            (Reasons{"单格净收益率 0.00% < 4.80%", "当前价格处于历史区间的 100.0% > 45.0%", "近20日均成交额 0.00亿 < 0.50亿"}));
}

// Loaded once and shared by every test that calls it; tests slice or group copies of it rather
// than changing it.
const Frame& daily() {
  static const Frame df = test::sample_bars("sh.510300");
  return df;
}

// Uses the same five columns and aggregations as the screen's own higher-period grouping, but
// takes an explicit rule. This lets a test rebuild the table the screen plans on.
Frame five_columns_by(const Frame& df, const char* rule) {
  return group_period(df, rule,
                      {{"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min}, {"close", Agg::Last},
                       {"volume", Agg::Sum}});
}

// The builder's plan for the settings the screen is expected to pass.
Value expected_plan(const Frame& table, const char* symbol, std::int64_t count, double base, double max, double min_step,
                    double max_step, const char* style, bool weekly) {
  // Capital, fee and slippage are fixed here. A comparison therefore holds only when the screen is
  // called with capital 100000 and its fee and slippage options come to these rates.
  Value s = grid::get_grid_plan_defaults("CN_ETF");
  s["grid_count"] = count;
  s["base_position_pct"] = base;
  s["max_position_pct"] = max;
  s["min_step_pct"] = min_step;
  s["max_step_pct"] = max_step;
  s["allocation_style"] = style;
  s["expand_range"] = true;
  s["weekly"] = weekly;
  s["capital"] = 100000.0;
  s["fee_rate"] = 0.0001;
  s["slippage_rate"] = 0.0002;
  return grid::build_grid_plan(table, std::string(symbol), grid::grid_plan_options(s));
}

// These are the ten keys the screen writes after the builder's plan, in the order it writes them.
const char* kScreenKeys[] = {"etf_type",          "builtin_optimal_params", "trend_state",        "trend_state_zh",
                             "grid_switch_state", "grid_switch_reason",     "grid_action_advice", "grid_switch_metrics",
                             "is_strict_pass",    "strict_fail_reasons"};

// The screen's result is the builder's plan with the ten keys after its own.
void expect_plan_then_screen_keys(const Value& result, const Value& plan) {
  // The size is checked first, so that the lockstep walk below cannot step past the end of the
  // result.
  ASSERT_EQ(result.size(), plan.size() + 10);
  // Walks the result and the builder's plan together. Every builder key must sit at the same
  // position with an equal value, and then the screen's keys must follow. This relies on items()
  // iterating in insertion order.
  auto it = result.items().begin();
  for (const auto& [k, v] : plan.items()) {
    EXPECT_EQ(it.key(), k);
    EXPECT_EQ(it.value(), v) << k;
    ++it;
  }
  for (const char* k : kScreenKeys) EXPECT_EQ((it++).key(), k);
}

TEST(StrictScreen, DailyPlanIsTheBuildersWithTheScreensKeysAfter) {
  const Frame df = daily().slice(0, 700);
  // The daily 510300 screen at count 8 should pass the daily row's step range 0.04..0.06 and
  // "equal" style. Trend state and switch are then recomputed from the same 700 bars through the
  // public entry points.
  const Value r = evaluate_strict_grid_candidate(df, "510300", 100000.0, 8, {.name = "沪深300ETF"});
  expect_plan_then_screen_keys(r, expected_plan(df, "510300", 8, 0.3, 0.8, 0.04, 0.06, "equal", false));
  EXPECT_EQ(r.at("etf_type"), "BROAD");
  EXPECT_EQ(r.at("builtin_optimal_params"), get_etf_optimal_grid_tuning("510300", false, "沪深300ETF"));
  const std::string state = _basis::detect_side_state(df).at("state");
  EXPECT_EQ(r.at("trend_state"), state);
  EXPECT_EQ(r.at("trend_state_zh"), _basis::get_state_label_cn(state));
  const Value sw = eval_grid_switch_mode(state, df);
  EXPECT_EQ(r.at("grid_switch_state"), sw.at("state"));
  EXPECT_EQ(r.at("grid_switch_reason"), sw.at("reason"));
  EXPECT_EQ(r.at("grid_action_advice"), sw.at("action_advice"));
  EXPECT_EQ(r.at("grid_switch_metrics"), sw.at("metrics"));
}

TEST(StrictScreen, RefusedPlanGivesItsOwnReasonOnly) {
  // The builder refuses these bars. The strict checks are then skipped entirely, so the SWITCH_OFF
  // switch adds no reason of its own.
  const Frame df = daily().slice(0, 30);  // too few bars; the switch is off (UNKNOWN)
  const Value r = evaluate_strict_grid_candidate(df, "510300", 100000.0, 8);
  ASSERT_FALSE(r.at("is_grid_tradeable").get<bool>());
  EXPECT_EQ(r.at("grid_switch_state"), "SWITCH_OFF");
  EXPECT_FALSE(r.at("is_strict_pass").get<bool>());
  EXPECT_EQ(r.at("strict_fail_reasons"),
            Value::array({"底层网格计算不符合交易条件: " + r.at("reason").get<std::string>()}));
  // Guards the prefixed reason: the builder must give a non-empty text, or the reason would be the
  // prefix alone.
  EXPECT_FALSE(r.at("reason").get<std::string>().empty());
}

// A weekly screen of a built-in ETF: grid_count 8 lets the row choose count and shares; 10
// keeps the caller's count and shares. The step range comes from the row either way.
TEST(StrictScreen, BuiltInRowChoosesOnlyAtEight) {
  const Frame df = test::sample_bars("sh.515220");
  // The weekly screen of daily input plans on weeks ending Friday, the grouping rebuilt here.
  const Frame weeks = five_columns_by(df, "W-FRI");
  const Value at8 = evaluate_strict_grid_candidate(df, "515220", 100000.0, 8, {.is_weekly_grid = true});
  // At 8 the built-in row replaces the count with 6 and the shares with 0.4 and 0.9.
  expect_plan_then_screen_keys(at8, expected_plan(weeks, "515220", 6, 0.4, 0.9, 0.05, 0.08, "pyramid", true));
  const Value at10 = evaluate_strict_grid_candidate(df, "515220", 100000.0, 10, {.is_weekly_grid = true});
  // At 10 the caller's count and the option shares 0.3 and 0.8 stay, while min/max step and style
  // still come from the row.
  expect_plan_then_screen_keys(at10, expected_plan(weeks, "515220", 10, 0.3, 0.8, 0.05, 0.08, "pyramid", true));
  EXPECT_EQ(at8.at("builtin_optimal_params").at("is_builtin"), true);
  // Daily screens never use the built-in table.
  const Value daily8 = evaluate_strict_grid_candidate(df, "515220", 100000.0, 8);
  // The daily plan gets steps 0.06..0.1 and "equal", unlike the weekly row's 0.05..0.08 "pyramid".
  expect_plan_then_screen_keys(daily8, expected_plan(df, "515220", 8, 0.3, 0.8, 0.06, 0.1, "equal", false));
}

TEST(StrictScreen, WeeklyInputIsGroupedByMonthAndStatesReadTheInput) {
  // Weekly input with the weekly flag is grouped one period further, to months ("M"). The side
  // state and switch metrics still read the weekly input itself.
  const Frame weekly = five_columns_by(daily(), "W-FRI");
  const Value r = evaluate_strict_grid_candidate(weekly, "510300", 100000.0, 8, {.is_weekly_grid = true});
  expect_plan_then_screen_keys(
      r, expected_plan(five_columns_by(weekly, "M"), "510300", 8, 0.3, 0.8, 0.1, 0.15, "pyramid", true));
  EXPECT_EQ(r.at("trend_state"), _basis::detect_side_state(weekly).at("state"));
  EXPECT_EQ(r.at("grid_switch_metrics"), compute_trend_regime_adx(weekly));
}

TEST(StrictScreen, WeeklyScreenLiftsItsLimits) {
  // A net return asked above every step makes the net step check fail and show its limit; a
  // range position shown is judged against the lifted limit (the market test checks the rest).
  const Frame df = daily();
  struct Case {
    double max_close_pos;
    bool weekly;
    const char* range_limit;
  };
  // Weekly raises a 0.35 range limit to 0.45 and keeps 0.6, since it takes the larger. Daily keeps
  // 0.35. A min_net_ret of 0.5 exceeds the floor, so "50.00%" shows. A turnover limit of 1e15 /
  // 1e8 shows as "10000000.00亿" and always fails.
  for (const Case& c : {Case{0.35, true, "% > 45.0%"}, Case{0.6, true, "% > 60.0%"}, Case{0.35, false, "% > 35.0%"}}) {
    const Value r = evaluate_strict_grid_candidate(
        df, "510300", 100000.0, 8,
        {.min_net_ret = 0.5, .max_close_pos = c.max_close_pos, .min_turnover = 1e15, .is_weekly_grid = c.weekly});
    // The plan must be tradeable, or the strict checks would not run and the only reason would be
    // the builder's.
    ASSERT_TRUE(r.at("is_grid_tradeable").get<bool>()) << r.at("reason");
    const auto reasons = r.at("strict_fail_reasons").get<Reasons>();
    // The net step and turnover reasons are certain. The range reason depends on the bars, so it
    // is checked only when present.
    ASSERT_GE(reasons.size(), 2u);
    EXPECT_TRUE(reasons.front().starts_with("单格净收益率 ") && reasons.front().ends_with("% < 50.00%"));
    for (const auto& s : reasons) {
      if (s.starts_with("当前价格")) {
        EXPECT_TRUE(s.ends_with(c.range_limit)) << s;
      }
    }
    const bool turnover = std::any_of(reasons.begin(), reasons.end(), [](const std::string& s) {
      // rfind at position 0 is a prefix test.
      return s.rfind("近20日均成交额 ", 0) == 0 && s.ends_with("亿 < 10000000.00亿");
    });
    EXPECT_TRUE(turnover);
  }
}

}  // namespace
}  // namespace velora::grid_counsel
