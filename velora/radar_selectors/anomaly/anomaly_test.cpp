/*
 * Checks the anomaly selectors on small pools of hand-built items, running each through run_both
 * and comparing the symbols returned, in order. The cases cover which code each selector accepts,
 * the z-score floor and lagging exclusion for breakouts, the ranking key of every selector with
 * top_n cuts, and that the caller's criteria filter before the selector's own tests.
 */
#include "velora/radar_selectors/anomaly.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "velora/core/numbers.hpp"
#include "velora/radar_selectors/anomaly/internal.hpp"
#include "velora/radar_selectors/radar_selectors/selector_test_support.hpp"

namespace anomaly_test {

namespace an = velora::radar_selectors::anomaly;
namespace rs = velora::radar_selectors;
using rs::testing::Pool;
using rs::testing::run_both;
using rs::testing::Symbols;
using velora::Value;

namespace {

using velora::kNaN;

// Builds an item as an object holding symbol, then merges the given fields into it.
Value item(const char* symbol, Value fields) {
  Value m = {{"symbol", symbol}};
  m.update(fields);
  return m;
}

TEST(AnomalySelectors, EachKindByItsCode) {
  // b1 matches after stripping and upper-casing. b1 at 1.5 clears the default floor, while b2 at
  // 1.49 and b3, whose missing z-score reads as 0.0, fall under it. b4, s2 and d2 drop as risk
  // items while c1 stays.
  Pool pool({
      item("b1", {{"vol_anomaly_type", " breakout_expansion "}, {"vol_zscore", 1.5}, {"priority_score", 1.0}}),
      item("b2", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", 1.49}}),
      item("b3", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}}),
      item("b4", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", 3.0}, {"is_risk", true}}),
      item("s1", {{"vol_anomaly_type", "STOPPING_VOLUME"}, {"quadrant", "LAGGING"}, {"priority_score", 2.0}}),
      item("s2", {{"vol_anomaly_type", "STOPPING_VOLUME"}, {"is_risk", true}}),
      item("c1", {{"vol_anomaly_type", "CHURNING_STAGNATION"}, {"is_risk", true}}),
      item("d1", {{"vol_anomaly_type", "VOLUME_DRY_UP"}}),
      item("d2", {{"vol_anomaly_type", "VOLUME_DRY_UP"}, {"is_risk", true}}),
      item("n1", Value::object()),
      item("p1", {{"vol_anomaly_type", "PANIC_BREAKDOWN"}}),
  });
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::select_breakout_anomalies(s); }), Symbols{"b1"});
  // s1 sits in a lagging quadrant, but stopping volume never excludes lagging items.
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::select_stopping_volume_candidates(s); }), Symbols{"s1"});
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::select_churning_risk_items(s); }), Symbols{"c1"});
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::select_dry_up_coiling_items(s); }), Symbols{"d1"});
  // No z-score floor here.
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::filter_actionable_anomalies(s); }),
            (Symbols{"s1", "b1", "b2", "b3"}));
  // With the default kinds the order above is s1 (priority 2.0), then b1 (1.0), then b2 and b3
  // tied at priority 0.0 and split by z-score 1.49 over a missing one. Narrowing to lower-case
  // stopping_volume leaves only s1.
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::filter_actionable_anomalies(s, {.allowed_types = {"stopping_volume"}}); }),
            Symbols{"s1"});
  // A missing code is NONE; a risk item never comes back here, whatever its kind.
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::filter_actionable_anomalies(s, {.allowed_types = {" none"}}); }),
            Symbols{"n1"});
  // c1 is CHURNING_STAGNATION but flagged as risk, so only p1 survives even though both kinds are
  // allowed.
  EXPECT_EQ(run_both(pool,
                     [](auto& s) {
                       return an::filter_actionable_anomalies(
                           s, {.allowed_types = {"PANIC_BREAKDOWN", "CHURNING_STAGNATION"}});
                     }),
            Symbols{"p1"});
  Pool empty({});
  // An empty pool gives an empty result rather than failing.
  EXPECT_TRUE(run_both(empty, [](auto& s) { return an::select_breakout_anomalies(s); }).empty());
  EXPECT_TRUE(run_both(empty, [](auto& s) { return an::filter_actionable_anomalies(s); }).empty());
}

TEST(AnomalySelectors, BreakoutFloorAndLaggingExclusion) {
  // With the default floor, neg at -0.5 drops out, and lag and unk rank by z-score 2.0 over 1.8.
  Pool pool({
      item("neg", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", -0.5}}),
      item("nan", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", kNaN}}),
      item("lag", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", 2.0}, {"quadrant", "lagging"}}),
      item("unk", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", 1.8}}),
  });
  // An unreadable z-score is not below the floor; it ranks last.
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::select_breakout_anomalies(s); }), (Symbols{"lag", "unk", "nan"}));
  // Lowering the floor to -1.0 admits neg, which ranks below unk but still above the NaN item.
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::select_breakout_anomalies(s, {.min_zscore = -1.0}); }),
            (Symbols{"lag", "unk", "neg", "nan"}));
  // The lower-case lagging quadrant still matches after normalization, so lag is dropped.
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::select_breakout_anomalies(s, {.exclude_lagging = true}); }),
            (Symbols{"unk", "nan"}));
  // The core alone: no floor unless asked.
  EXPECT_EQ(run_both(pool, [](auto& s) { return an::_extract_anomaly_candidates(s, "breakout_expansion"); }),
            (Symbols{"neg", "nan", "lag", "unk"}));
}

TEST(AnomalySelectors, RankingKeys) {
  // bo leaves range_atr_ratio unset when range is nullopt, to exercise the 1.0 fallback.
  const auto bo = [](const char* s, double z, std::optional<double> range, double tech) {
    Value m = item(s, {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", z}, {"tech_score", tech}});
    if (range) m["range_atr_ratio"] = *range;
    return m;
  };
  // A missing range ratio ranks as 1.0.
  Pool breakouts({bo("r08", 2.0, 0.8, 9.0), bo("rmiss", 2.0, std::nullopt, 0.0), bo("r12", 2.0, 1.2, 0.0),
                  bo("z3", 3.0, 0.5, 0.0), bo("t5", 2.0, 1.0, 5.0)});
  // z3 leads on z-score 3.0. The four at 2.0 order by range 1.2, 1.0, missing-as-1.0, then 0.8,
  // and t5 beats rmiss at equal range 1.0 on tech_score 5.0 over 0.0.
  EXPECT_EQ(run_both(breakouts, [](auto& s) { return an::select_breakout_anomalies(s); }),
            (Symbols{"z3", "r12", "t5", "rmiss", "r08"}));
  EXPECT_EQ(run_both(breakouts, [](auto& s) { return an::select_breakout_anomalies(s, {.top_n = 3}); }),
            (Symbols{"z3", "r12", "t5"}));
  // A top_n of zero returns nothing rather than everything.
  EXPECT_TRUE(run_both(breakouts, [](auto& s) { return an::select_breakout_anomalies(s, {.top_n = 0}); }).empty());

  const auto sv = [](const char* s, double bottom, double z, double tech) {
    return item(s, {{"vol_anomaly_type", "STOPPING_VOLUME"}, {"oversold_bottom_score", bottom}, {"vol_zscore", z},
                    {"tech_score", tech}});
  };
  Pool stops({sv("a", 5.0, 3.0, 1.0), sv("b", 6.0, 0.0, 0.0), sv("c", 5.0, 3.0, 2.0), sv("d", 5.0, 4.0, 0.0)});
  // b leads on bottom score 6.0. Among the 5.0 items d wins on z-score 4.0, then c beats a on
  // tech_score 2.0 over 1.0.
  EXPECT_EQ(run_both(stops, [](auto& s) { return an::select_stopping_volume_candidates(s); }),
            (Symbols{"b", "d", "c", "a"}));

  const auto ch = [](const char* s, double z) {
    return item(s, {{"vol_anomaly_type", "CHURNING_STAGNATION"}, {"vol_zscore", z}, {"tech_score", 10.0 - z}});
  };
  Pool churn({ch("lo", 1.0), ch("hi", 4.0), ch("mid", 2.0)});
  // tech_score falls as z rises, so the expected hi, mid order shows that only vol_zscore ranks
  // churning items; a top_n of 2 drops lo.
  EXPECT_EQ(run_both(churn, [](auto& s) { return an::select_churning_risk_items(s, 2); }), (Symbols{"hi", "mid"}));

  const auto du = [](const char* s, double tech, double z) {
    return item(s, {{"vol_anomaly_type", "VOLUME_DRY_UP"}, {"tech_score", tech}, {"vol_zscore", z}});
  };
  // Highest score first; among equal scores the quietest volume first; equal keys keep order.
  Pool dry({du("e1", 6.0, -1.2), du("e2", 6.0, -2.5), du("top", 7.0, 0.0), du("e3", 6.0, -1.2)});
  // top wins on tech_score 7.0. e2 at -2.5 precedes e1 and e3 at -1.2, and those two keep pool
  // order.
  EXPECT_EQ(run_both(dry, [](auto& s) { return an::select_dry_up_coiling_items(s); }),
            (Symbols{"top", "e2", "e1", "e3"}));

  // A missing priority ranks as 0.0; the z-score breaks ties.
  Pool act({item("neg", {{"vol_anomaly_type", "STOPPING_VOLUME"}, {"priority_score", -1.0}}),
            item("miss", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", 1.0}}),
            item("zero", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"priority_score", 0.0}, {"vol_zscore", 2.0}})});
  // zero and miss both rank at priority 0.0 and split on z-score 2.0 over 1.0; neg at -1.0 comes
  // last.
  EXPECT_EQ(run_both(act, [](auto& s) { return an::filter_actionable_anomalies(s); }), (Symbols{"zero", "miss", "neg"}));
}

TEST(AnomalySelectors, ExtraCriteriaFilterFirst) {
  Pool pool({
      item("lead", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", 2.0}, {"quadrant", "LEADING"}}),
      item("weak", {{"vol_anomaly_type", "BREAKOUT_EXPANSION"}, {"vol_zscore", 3.0}, {"quadrant", "WEAKENING"}}),
      item("stop", {{"vol_anomaly_type", "STOPPING_VOLUME"}, {"quadrant", "WEAKENING"}, {"tech_score", 2.0}}),
      item("stop_risk", {{"vol_anomaly_type", "STOPPING_VOLUME"}, {"is_risk", true}, {"tech_score", 2.0}}),
  });
  rs::RadarCriteria leading;
  leading.quadrants = std::vector<std::string>{"LEADING"};
  // weak has the higher z-score but fails the LEADING criterion before ranking.
  EXPECT_EQ(run_both(pool, [&](auto& s) { return an::select_breakout_anomalies(s, {}, leading); }), Symbols{"lead"});
  // Neither stopping item is LEADING: one is WEAKENING and the other has no quadrant.
  EXPECT_TRUE(run_both(pool, [&](auto& s) { return an::select_stopping_volume_candidates(s, {}, leading); }).empty());
  rs::RadarCriteria scored;
  scored.min_tech_score = 1.0;
  // The caller's criteria do not lift the selector's own risk test.
  EXPECT_EQ(run_both(pool, [&](auto& s) { return an::select_stopping_volume_candidates(s, {}, scored); }),
            Symbols{"stop"});
  // filter_actionable_anomalies keeps the same order of tests: stop_risk meets min_tech_score 1.0
  // yet is dropped as risk.
  EXPECT_EQ(run_both(pool, [&](auto& s) { return an::filter_actionable_anomalies(s, {}, scored); }), Symbols{"stop"});
}

}  // namespace

}  // namespace anomaly_test
