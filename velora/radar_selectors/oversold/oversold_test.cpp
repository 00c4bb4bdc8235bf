/*
 * Checks the oversold selectors against small pools of map items built by item(). The tests cover
 * the stage constants, the plain filter, and each ranked getter's stage, flag and threshold rules,
 * quality order and top_n cut. Every expectation goes through run_both with the same selector
 * lambda.
 */
#include "velora/radar_selectors/oversold.hpp"

#include <gtest/gtest.h>

#include "velora/radar_selectors/radar_selectors/selector_test_support.hpp"

namespace oversold_test {

namespace os = velora::radar_selectors::oversold;
namespace rs = velora::radar_selectors;
using rs::testing::Pool;
using rs::testing::run_both;
using rs::testing::Symbols;
using velora::Value;

namespace {

// fields are applied after the two base keys, so a test can override symbol or stage.
Value item(const char* symbol, const char* stage, Value fields = Value::object()) {
  Value m = {{"symbol", symbol}, {"oversold_status", stage}};
  m.update(fields);
  return m;
}

TEST(OversoldFamily, StageNames) {
  EXPECT_EQ(os::OVERSOLD_ALERT, "OVERSOLD_ALERT");
  EXPECT_EQ(os::WAITING_DAILY, "WAITING_DAILY");
  EXPECT_EQ(os::TRIGGERED, "TRIGGERED");
  EXPECT_EQ(os::DEFAULT_OVERSOLD_STAGES, (Symbols{"OVERSOLD_ALERT", "WAITING_DAILY", "TRIGGERED"}));
}

TEST(OversoldFamily, PlainFilterKeepsTheThreeStagesInOrder) {
  Pool pool({
      item("t", "TRIGGERED", {{"is_stale", true}}),
      item("n", "NONE"),
      item("a", "OVERSOLD_ALERT", {{"is_risk", true}}),
      item("w", "WAITING_DAILY", {{"is_chasing", true}}),
      item("x", "triggered"),
  });
  // The plain filter keeps only the default stages, in input order rather than stage order, and
  // excludes nothing for stale, risk or chasing; x fails because stage matching is exact and
  // case-sensitive.
  EXPECT_EQ(run_both(pool, [](auto& s) { return os::filter_oversold(s); }), (Symbols{"t", "a", "w"}));
  // With no stage set, no criterion remains, so every item passes.
  EXPECT_EQ(run_both(pool, [](auto& s) { return os::filter_oversold(s, {.oversold_stages = std::nullopt}); }),
            (Symbols{"t", "n", "a", "w", "x"}));
  Pool empty({});
  EXPECT_TRUE(run_both(empty, [](auto& s) { return os::filter_oversold(s); }).empty());
}

TEST(OversoldFamily, HighQualityStabilized) {
  Pool pool({
      item("h1", "TRIGGERED", {{"oversold_bottom_score", 4.0}}),
      item("h2", "TRIGGERED", {{"oversold_bottom_score", 3.9}}),
      item("h3", "WAITING_DAILY", {{"oversold_bottom_score", 9.0}}),
      item("h4", "TRIGGERED", {{"oversold_bottom_score", 8.0}, {"is_stale", true}}),
      item("h5", "TRIGGERED", {{"oversold_bottom_score", 8.0}, {"is_chasing", true}}),
      item("h6", "TRIGGERED", {{"oversold_bottom_score", 6.0}, {"is_risk", true}}),
  });
  // h3 has the wrong stage, h4 is stale and h5 is chasing. The expectations put the default
  // bottom-score bound between h2's 3.9 and h1's 4.0, and the risky h6 stays and leads with 6.0.
  EXPECT_EQ(run_both(pool, [](auto& s) { return os::get_high_quality_oversold_stabilized(s); }),
            (Symbols{"h6", "h1"}));
  EXPECT_EQ(run_both(pool, [](auto& s) { return os::get_high_quality_oversold_stabilized(s, {.exclude_risk = true}); }),
            Symbols{"h1"});
  EXPECT_EQ(run_both(pool,
                     [](auto& s) { return os::get_high_quality_oversold_stabilized(s, {.min_bottom_score = 3.0}); }),
            (Symbols{"h6", "h1", "h2"}));
}

TEST(OversoldFamily, QualityRanking) {
  const auto t = [](const char* s, double bottom, Value tech, double drawdown) {
    Value m = item(s, "TRIGGERED", {{"oversold_bottom_score", bottom}, {"oversold_drawdown", drawdown}});
    if (!tech.is_null()) m["tech_score"] = tech;
    return m;
  };
  // The higher bottom score wins outright; among equal scores the deeper drawdown leads.
  Pool worked({t("first", 6.0, 5.0, -0.20), t("second", 6.0, 5.0, -0.35), t("third", 7.5, 3.0, -0.10)});
  // first and second tie on 6.0 and 5.0, so second's drawdown magnitude of 0.35 beats first's
  // 0.20. third's 7.5 outranks both despite its lower tech score.
  EXPECT_EQ(run_both(worked, [](auto& s) { return os::get_high_quality_oversold_stabilized(s); }),
            (Symbols{"third", "second", "first"}));
  // A missing technical score ranks as 0.0; equal keys keep their order.
  Pool ties({t("neg", 5.0, -1.0, -0.3), t("miss", 5.0, nullptr, -0.3), t("zero", 5.0, 0.0, -0.3), t("top", 9.0, 0.0, 0.0)});
  // miss reads its tech score as 0.0, like zero, so the two tie on (5.0, 0.0, 0.3) and keep their
  // input order; neg's -1.0 puts it last.
  EXPECT_EQ(run_both(ties, [](auto& s) { return os::get_high_quality_oversold_stabilized(s); }),
            (Symbols{"top", "miss", "zero", "neg"}));
  EXPECT_EQ(run_both(ties, [](auto& s) { return os::get_high_quality_oversold_stabilized(s, {.top_n = 2}); }),
            (Symbols{"top", "miss"}));
}

TEST(OversoldFamily, EarlyBirdsWatchlistAndAlerts) {
  Pool pool({
      item("eb_none", "NONE", {{"oversold_entry_mode", "EARLY_BIRD"}}),
      item("eb_alert", "OVERSOLD_ALERT", {{"oversold_entry_mode", "EARLY_BIRD_SNIPE"}, {"market", "US"}}),
      item("eb_trig", "TRIGGERED", {{"oversold_entry_mode", "EARLY_BIRD"}, {"oversold_bottom_score", 1.0}}),
      item("other", "TRIGGERED", {{"oversold_entry_mode", "BREAKOUT"}}),
      item("w12", "WAITING_DAILY", {{"oversold_rebound_from_low", 0.12}}),
      item("w13", "WAITING_DAILY", {{"oversold_rebound_from_low", 0.13}}),
      item("w_stale", "WAITING_DAILY", {{"is_stale", true}}),
      item("alert_cn", "OVERSOLD_ALERT", {{"market", "CN"}, {"oversold_drawdown", -0.4}}),
  });
  // eb_none's NONE stage lies outside the default stages and other's BREAKOUT mode outside the
  // entry modes. eb_trig's bottom score of 1.0 puts it ahead of eb_alert's 0.0.
  EXPECT_EQ(run_both(pool, [](auto& s) { return os::get_oversold_early_birds(s); }), (Symbols{"eb_trig", "eb_alert"}));
  rs::RadarCriteria triggered;
  triggered.oversold_stages = std::vector<std::string>{"TRIGGERED"};
  // The extra stage set fills the base's absent stage slot, so TRIGGERED alone replaces the
  // default stages.
  EXPECT_EQ(run_both(pool, [&](auto& s) { return os::get_oversold_early_birds(s, {}, triggered); }),
            Symbols{"eb_trig"});
  // w12 has no bottom score or drawdown, and a missing number fails any bound, so its passing
  // shows the default options set neither. w13's rebound of 0.13 exceeds the default cap, and
  // w_stale stays out as stale even once the cap is lifted.
  EXPECT_EQ(run_both(pool, [](auto& s) { return os::get_oversold_watchlist(s); }), Symbols{"w12"});
  EXPECT_EQ(run_both(pool, [](auto& s) { return os::get_oversold_watchlist(s, {.max_rebound_from_low = std::nullopt}); }),
            (Symbols{"w12", "w13"}));
  // alert_cn leads on a drawdown magnitude of 0.4 against eb_alert's 0.0.
  EXPECT_EQ(run_both(pool, [](auto& s) { return os::get_oversold_alerts(s); }), (Symbols{"alert_cn", "eb_alert"}));
  // eb_alert has no drawdown, reads as NaN and fails the -0.3 bound, while -0.4 <= -0.3 passes.
  EXPECT_EQ(run_both(pool, [](auto& s) { return os::get_oversold_alerts(s, {.min_drawdown = -0.3}); }),
            Symbols{"alert_cn"});
  rs::RadarCriteria us;
  us.markets = std::vector<std::string>{"US"};
  EXPECT_EQ(run_both(pool, [&](auto& s) { return os::get_oversold_alerts(s, {}, us); }), Symbols{"eb_alert"});
}

}  // namespace

}  // namespace oversold_test
