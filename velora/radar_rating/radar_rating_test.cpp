/*
 * Table-driven tests of both grading models: each GradeCase runs through the map form and, unless
 * marked otherwise, through a record built from the same map, comparing score, letter and
 * dimension. The groups cover the closing step's rounding and clamping, column-name matching,
 * every column of each model with hand-traced sums, conversion failures and NaN handling, and the
 * dispatch that writes grades back into items.
 */
#include "velora/radar_rating.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"

namespace radar_rating_test {

namespace rr = velora::radar_rating;
namespace sr = velora::setup_radar;
using velora::Value;

namespace {

using velora::kNaN;

// One expectation serves both item forms; the score is compared with EXPECT_DOUBLE_EQ, so
// two-decimal sums such as 3.45 match within a few units in the last place.
struct GradeCase {
  const char* what;
  const char* pool;
  Value item;
  double score;
  const char* grade;
  const char* dimension;
  bool as_record = true;  // false: the item uses fields a record does not have
};

void expect_grade(const rr::RadarGrade& got, const GradeCase& c, const char* form) {
  EXPECT_DOUBLE_EQ(got.score, c.score) << c.what << " (" << form << ")";
  EXPECT_EQ(got.grade, c.grade) << c.what << " (" << form << ")";
  EXPECT_EQ(got.dimension, c.dimension) << c.what << " (" << form << ")";
}

// Model is a generic lambda, so one table drives both the Value and the SetupRadarItem overloads.
template <class Model>
void run_cases(const std::vector<GradeCase>& cases, Model model) {
  for (const auto& c : cases) {
    expect_grade(model(c.item, c.pool), c, "map");
    // The record is built from the same map by the setup radar's builder; cases whose fields a
    // record cannot hold set as_record to false and run only as maps.
    if (c.as_record) expect_grade(model(sr::_build_radar_item(c.item), c.pool), c, "record");
  }
}

auto cn_model = [](const auto& item, const char* pool) { return rr::compute_cn_radar_grade(item, pool); };
auto us_model = [](const auto& item, const char* pool) { return rr::compute_us_radar_grade(item, pool); };

// Returns a copy of base with extra's keys merged in, so a shared base item stays unchanged
// between cases.
Value with(Value base, const Value& extra) {
  base.update(extra);
  return base;
}

}  // namespace

// Exercises finish_grade directly: the boundaries at 8, 6 and 4 are inclusive, and rounding to two
// decimals comes before the 0..10 clamp. -0.004 rounds to a negative zero that the clamp turns
// into 0.0, and NaN scores 0.0 with D in any column.
TEST(RadarGradeScale, BoundsAndClosingStep) {
  struct Case {
    double raw;
    const char* pool;
    double score;
    const char* grade;
  };
  // 7.125 rounds to the even 7.12, 2.675 becomes 2.67, and 7.995 becomes 8.0 and so an A, which
  // shows the letter is taken after rounding.
  const Case cases[] = {
      {8.0, "opp", 8.0, "A"},     {7.99, "opp", 7.99, "B"},   {6.0, "opp", 6.0, "B"},
      {5.99, "opp", 5.99, "C"},   {4.0, "opp", 4.0, "C"},     {3.99, "opp", 3.99, "D"},
      {12.3, "opp", 10.0, "A"},   {-1.7, "opp", 0.0, "D"},    {-0.004, "opp", 0.0, "D"},
      {7.125, "opp", 7.12, "B"},  {2.675, "opp", 2.67, "D"},  {7.995, "opp", 8.0, "A"},
      {9.0, "risk", 9.0, "A"},    {kNaN, "opp", 0.0, "D"},     {kNaN, "risks", 0.0, "D"},
  };
  for (const auto& c : cases) {
    const auto g = rr::finish_grade(c.raw, c.pool);
    EXPECT_EQ(g.score, c.score) << c.raw;
    EXPECT_EQ(g.grade, c.grade) << c.raw;
  }
  // score_to_grade on its own: negatives and NaN are D, and the risk flag changes no letter, so
  // 9.0 is still A and 3.0 still D.
  EXPECT_EQ(rr::score_to_grade(-3.0), "D");
  EXPECT_EQ(rr::score_to_grade(kNaN), "D");
  EXPECT_EQ(rr::score_to_grade(9.0, true), "A");
  EXPECT_EQ(rr::score_to_grade(3.0, true), "D");
}

TEST(RadarGradeScale, ColumnNames) {
  // One A-share item that the columns score apart: opportunities 5 + 1 (distance), alerts
  // 5 + 1 (L1), risks 5 - 2 (sell), anomaly 2 (volume) + 0.5 (L1), elsewhere the score itself.
  const Value item = {{"tech_score", 5.0}, {"signal_tier", "L1"}, {"has_sell_signal", true}};
  struct Case {
    const char* pool;
    double score;
    const char* dimension;
  };
  // Spaces are not trimmed, so ' opp' and 'opp ' fall to the unchanged 5.0, as do the empty text
  // and unknown names.
  const Case cases[] = {
      {"opportunities", 6.0, "actionability"},
      {"OPP", 6.0, "actionability"},
      {"Opportunities", 6.0, "actionability"},
      {"alert", 6.0, "quality"},
      {"ALERTS", 6.0, "quality"},
      {"risk", 3.0, "severity"},
      {"Risks", 3.0, "severity"},
      {"vol", 2.5, "significance"},
      {"VOL_ABNORMAL", 2.5, "significance"},
      {" opp", 5.0, "actionability"},
      {"opp ", 5.0, "actionability"},
      {"", 5.0, "actionability"},
      {"watch", 5.0, "actionability"},
  };
  for (const auto& c : cases) {
    const auto g = rr::compute_cn_radar_grade(item, c.pool);
    EXPECT_DOUBLE_EQ(g.score, c.score) << "'" << c.pool << "'";
    EXPECT_EQ(g.dimension, c.dimension) << "'" << c.pool << "'";
  }
}

TEST(RadarGradeScale, QuadrantKeysAreExact) {
  // A lower-case quadrant earns nothing from either table.
  const Value lower = {{"tech_score", 5.0}, {"quadrant", "leading"}};
  // A-share: 5 plus 1 for the zero distance, with nothing from the quadrant.
  EXPECT_DOUBLE_EQ(rr::compute_cn_radar_grade(lower, "opp").score, 6.0);
  // US: 5 + 1 (above the line by default) + 1 (distance) = 7.
  EXPECT_DOUBLE_EQ(rr::compute_us_radar_grade(lower, "opp").score, 7.0);
  // US anomaly: 2.2 + 0 + 1 (non-negative move) + 1 (above the line) + 0 (half of no bonus) = 4.2.
  EXPECT_DOUBLE_EQ(rr::compute_us_radar_grade(lower, "vol").score, 4.2);
}

// The handed-on names must be the very objects: the tables compare by address and the functions by
// pointer, cast to one signature to pick the overload.
TEST(RadarGradeScale, PassedOnSelectorObjects) {
  EXPECT_EQ(&rr::ACTIONABLE_QUAD_BOOST_CN, &velora::radar_selectors::entry::ACTIONABLE_QUAD_BOOST_CN);
  EXPECT_EQ(&rr::ACTIONABLE_QUAD_BOOST_US, &velora::radar_selectors::entry::ACTIONABLE_QUAD_BOOST_US);
  using Fn = std::vector<sr::SetupRadarItem> (*)(const velora::radar_selectors::RadarSource&,
                                                 const velora::radar_selectors::entry::ActionableOptions&);
  EXPECT_EQ(static_cast<Fn>(&rr::select_top_actionable_opportunities),
            static_cast<Fn>(&velora::radar_selectors::entry::select_top_actionable_opportunities));
  EXPECT_EQ(static_cast<Fn>(&rr::filter_top_actionable_candidates),
            static_cast<Fn>(&velora::radar_selectors::entry::filter_top_actionable_candidates));
}

// Empty item, A-share model: opportunities get only the +1 for a zero distance, anomalies 2 from
// the default volume ratio of 1, and every other column 0.
TEST(CnRadarGrade, EmptyItemInEveryColumn) {
  run_cases({{"opp", "opp", Value::object(), 1.0, "D", "actionability"},
             {"alert", "alert", Value::object(), 0.0, "D", "quality"},
             {"risk", "risk", Value::object(), 0.0, "D", "severity"},
             {"vol", "vol", Value::object(), 2.0, "D", "significance"},
             {"watch", "watch", Value::object(), 0.0, "D", "actionability"}},
            cn_model);
}

TEST(CnRadarGrade, OpportunityColumn) {
  // 6 + 1.5 (L3 buy) - 2.5 (distance 0.03) - 4 (6 % rise) + 1.5 (LEADING) = 2.5. Any of the three
  // left-side markers swaps the 1.5 for 3 and lifts the rise penalty: 6 + 3 - 2.5 + 1.5 = 8.0.
  const Value chase = {{"tech_score", 6.0}, {"has_buy_signal", true}, {"signal_tier", "L3"},
                       {"dist_to_ema20", 0.03},  {"change_pct", 6.0},     {"quadrant", "LEADING"}};
  // Base 5 plus the zero-distance bonus gives 6 before each case's own change.
  const Value t5 = {{"tech_score", 5.0}};
  // Pullback capped: 5 + 3 + 1 + 1 + 2 (RECOVERING in the grading table) = 12, clamped to 10. At
  // the boundaries, distances of -0.01 and 0.015 still earn 1, 0.02 and 0.025 earn nothing, and
  // 0.0251 costs 2.5; a 3.0 rise earns 1, 5.0 costs 2.5 and 5.01 costs 4.
  run_cases(
      {
          {"pullback capped", "opp",
           {{"tech_score", 5.0}, {"is_pullback", true}, {"dist_to_ema20", 0.01}, {"change_pct", 2.0}, {"quadrant", "RECOVERING"}},
           10.0, "A", "actionability"},
          {"chased L3 buy", "opp", chase, 2.5, "D", "actionability"},
          {"left side by status", "opp", with(chase, {{"oversold_status", "TRIGGERED"}}), 8.0, "A", "actionability"},
          {"left side by ENGINE2", "opp", with(chase, {{"opp_sources", {"ENGINE1", "ENGINE2"}}}), 8.0, "A", "actionability"},
          {"left side by flag", "opp", with(chase, {{"sig_oversold_stabilized", true}}), 8.0, "A", "actionability"},
          {"other status is not left side", "opp", with(chase, {{"oversold_status", "WAITING_DAILY"}}), 2.5, "D", "actionability"},
          {"ENGINE1 is not left side", "opp", with(chase, {{"opp_sources", {"ENGINE1"}}}), 2.5, "D", "actionability"},
          // left side and a 4 % day: neither penalty nor the gain bonus
          {"left side 4%", "opp", with(t5, {{"oversold_status", "TRIGGERED"}, {"change_pct", 4.0}}), 9.0, "A", "actionability"},
          // a pullback alone is not spared
          {"pullback 4%", "opp", with(t5, {{"is_pullback", true}, {"change_pct", 4.0}}), 6.5, "B", "actionability"},
          {"buy L2", "opp", with(t5, {{"has_buy_signal", true}, {"signal_tier", "L2"}}), 7.0, "B", "actionability"},
          {"buy L1", "opp", with(t5, {{"has_buy_signal", true}, {"signal_tier", "L1"}}), 6.5, "B", "actionability"},
          {"buy no tier", "opp", with(t5, {{"has_buy_signal", true}}), 6.5, "B", "actionability"},
          {"tier without buy", "opp", with(t5, {{"signal_tier", "L3"}}), 6.0, "B", "actionability"},
          {"dist -0.01", "opp", with(t5, {{"dist_to_ema20", -0.01}}), 6.0, "B", "actionability"},
          {"dist -0.0101", "opp", with(t5, {{"dist_to_ema20", -0.0101}}), 5.0, "C", "actionability"},
          {"dist 0.015", "opp", with(t5, {{"dist_to_ema20", 0.015}}), 6.0, "B", "actionability"},
          {"dist 0.02", "opp", with(t5, {{"dist_to_ema20", 0.02}}), 5.0, "C", "actionability"},
          {"dist 0.025", "opp", with(t5, {{"dist_to_ema20", 0.025}}), 5.0, "C", "actionability"},
          {"dist 0.0251", "opp", with(t5, {{"dist_to_ema20", 0.0251}}), 2.5, "D", "actionability"},
          {"change 3.0", "opp", with(t5, {{"change_pct", 3.0}}), 7.0, "B", "actionability"},
          {"change 5.0", "opp", with(t5, {{"change_pct", 5.0}}), 3.5, "D", "actionability"},
          {"change 5.01", "opp", with(t5, {{"change_pct", 5.01}}), 2.0, "D", "actionability"},
          {"change 0", "opp", with(t5, {{"change_pct", 0.0}}), 6.0, "B", "actionability"},
          {"chasing", "opp", {{"tech_score", 8.0}, {"is_chasing", true}}, 5.0, "C", "actionability"},
          {"lagging", "opp", {{"tech_score", 8.0}, {"quadrant", "LAGGING"}}, 7.0, "B", "actionability"},
          {"weakening", "opp", {{"tech_score", 8.0}, {"quadrant", "WEAKENING"}}, 8.0, "A", "actionability"},
      },
      cn_model);
}

TEST(CnRadarGrade, AlertRiskAnomalyColumns) {
  // 4 + 2.5 (L2) - 2 (LAGGING) - 1.5 (distance 0.04) + 1 (MILD) = 4.0; L3 gives 2.0 instead, so
  // 3.5, and a distance of exactly 0.035 skips the 1.5 penalty, so 5.5.
  const Value alert = {{"tech_score", 4.0}, {"signal_tier", "L2"}, {"quadrant", "LAGGING"},
                       {"oversold_status", "MILD"}, {"dist_to_ema20", 0.04}};
  // Risk rows start from tech 7: a distance of -0.05 takes 1 and -0.03 takes nothing; vol_ratio
  // 2.0 with -2.01 % takes 1.5, while 1.99 takes nothing.
  const Value t7 = {{"tech_score", 7.0}};
  // Severe risk: 3 - 2 - 1.5 - 1.5 - 2 = -4, clamped to 0.0. Big anomaly: min(8, 6) + min(5, 3) +
  // 0 (WEAKENING) + 0.5 (L1) = 9.5, with tech 2 discarded; small anomaly: 2.4 + 0.8 - 0.5 = 2.7.
  run_cases(
      {
          {"alert L2", "alert", alert, 4.0, "C", "quality"},
          {"alert L3", "alert", with(alert, {{"signal_tier", "L3"}}), 3.5, "D", "quality"},
          {"alert dist 0.035", "alert", with(alert, {{"dist_to_ema20", 0.035}}), 5.5, "C", "quality"},
          {"alert L1 stale chasing", "alert",
           {{"tech_score", 3.0}, {"signal_tier", "L1"}, {"is_stale", true}, {"is_chasing", true}, {"oversold_status", "WAITING_DAILY"}},
           2.5, "D", "quality"},
          {"alert extreme recovering", "alert", {{"tech_score", 3.0}, {"oversold_status", "EXTREME"}, {"quadrant", "RECOVERING"}},
           7.5, "B", "quality"},
          {"alert stages", "alert", {{"tech_score", 3.0}, {"oversold_status", "DEEP"}, {"quadrant", "LEADING"}}, 7.0, "B", "quality"},
          {"alert oversold alert", "alert", {{"tech_score", 3.0}, {"oversold_status", "OVERSOLD_ALERT"}}, 5.5, "C", "quality"},
          {"alert lower-case stage", "alert", {{"tech_score", 3.0}, {"oversold_status", "triggered"}}, 3.0, "D", "quality"},
          {"risk severe", "risk",
           {{"tech_score", 3.0}, {"quadrant", "LAGGING"}, {"dist_to_ema20", -0.06}, {"vol_ratio", 2.5},
            {"change_pct", -3.0}, {"has_sell_signal", true}},
           0.0, "D", "severity"},
          {"risk mild", "risks",
           {{"tech_score", 7.5}, {"quadrant", "WEAKENING"}, {"dist_to_ema20", -0.04}, {"vol_ratio", 2.0}, {"change_pct", -1.0}},
           5.5, "C", "severity"},
          {"RISK capitals", "RISK",
           {{"tech_score", 7.5}, {"quadrant", "WEAKENING"}, {"dist_to_ema20", -0.04}, {"vol_ratio", 2.0}, {"change_pct", -1.0}},
           5.5, "C", "severity"},
          {"risk flag once", "risk", with(t7, {{"has_sell_signal", true}, {"is_risk", true}}), 5.0, "C", "severity"},
          {"risk flag", "risk", with(t7, {{"is_risk", true}}), 5.0, "C", "severity"},
          {"risk leading no bonus", "risk", with(t7, {{"quadrant", "LEADING"}}), 7.0, "B", "severity"},
          {"risk dist -0.05", "risk", with(t7, {{"dist_to_ema20", -0.05}}), 6.0, "B", "severity"},
          {"risk dist -0.03", "risk", with(t7, {{"dist_to_ema20", -0.03}}), 7.0, "B", "severity"},
          {"risk volume drop", "risk", with(t7, {{"vol_ratio", 2.0}, {"change_pct", -2.01}}), 5.5, "C", "severity"},
          {"risk volume 1.99", "risk", with(t7, {{"vol_ratio", 1.99}, {"change_pct", -2.5}}), 7.0, "B", "severity"},
          {"anomaly big", "vol",
           {{"tech_score", 2.0}, {"vol_ratio", 4.0}, {"change_pct", -5.0}, {"quadrant", "WEAKENING"}, {"signal_tier", "L1"}},
           9.5, "A", "significance"},
          {"anomaly small", "vol_abnormal",
           {{"tech_score", 9.0}, {"vol_ratio", 1.2}, {"change_pct", 0.8}, {"quadrant", "LAGGING"}}, 2.7, "D", "significance"},
          {"anomaly recovering L3", "vol", {{"quadrant", "RECOVERING"}, {"signal_tier", "L3"}}, 4.0, "C", "significance"},
          {"anomaly leading L2", "vol", {{"quadrant", "LEADING"}, {"signal_tier", "L2"}}, 4.5, "C", "significance"},
      },
      cn_model);
}

// Empty item, US model: opportunities 1 (line) + 1 (distance) = 2, alerts 1.5 from the line,
// anomalies 2.2 + 1 + 1 = 4.2, and risks and other columns 0.
TEST(UsRadarGrade, EmptyItemInEveryColumn) {
  run_cases({{"opp", "opp", Value::object(), 2.0, "D", "actionability"},
             {"alert", "alert", Value::object(), 1.5, "D", "quality"},
             {"risk", "risk", Value::object(), 0.0, "D", "severity"},
             {"vol", "vol", Value::object(), 4.2, "C", "significance"},
             {"watch", "watch", Value::object(), 0.0, "D", "actionability"}},
            us_model);
}

TEST(UsRadarGrade, WorkedColumns) {
  // Rows on tech 3 start from 3 + 1 (line) + 1 (distance) = 5 before their own reading, e.g. rs 80
  // adds 1.5 for 6.5.
  const Value t3 = {{"tech_score", 3.0}};
  // Risk rows on tech 8: a distance of -0.06 takes 1 under the strict bound and -0.061 takes 1.5;
  // LAGGING's 2.5 plus the volume drop's 2 gives 3.5.
  const Value t8 = {{"tech_score", 8.0}};
  // Full house: 5 + 1 + 2 + 3 + 2.5 + 1.5 + 1 + 1 + 1 = 18, clamped to 10. An L2 buy on a pullback
  // takes the pullback's 2.5: 4 + 1 + 2.5 + 1 = 8.5, and an L3 buy on a pullback takes only the 3:
  // 3 + 1 + 3 + 1 = 8. Capped anomaly: 6.5 + 3 - 1 - 1 + 1.25 + 1.5 = 10.25.
  run_cases(
      {
          {"opp full house", "opp",
           {{"tech_score", 5.0}, {"has_buy_signal", true}, {"signal_tier", "L3"}, {"is_bull_align", true},
            {"quadrant", "LEADING"}, {"rs_percentile", 85.0}, {"er_val", 0.4}, {"dist_to_ema20", 0.01}, {"change_pct", 1.0}},
           10.0, "A", "actionability", false},
          {"opp L2 on pullback", "opp", {{"tech_score", 4.0}, {"has_buy_signal", true}, {"signal_tier", "L2"}, {"is_pullback", true}},
           8.5, "A", "actionability"},
          {"opp everything wrong", "opp",
           {{"tech_score", 5.0}, {"is_above_sma200", false}, {"is_pullback", true}, {"quadrant", "LAGGING"},
            {"dist_to_ema20", 0.05}, {"change_pct", 7.0}, {"is_chasing", true}},
           0.0, "D", "actionability", false},
          {"opp change 5", "opp", {{"tech_score", 5.0}, {"change_pct", 5.0}}, 7.0, "B", "actionability"},
          {"opp change 4", "opp", {{"tech_score", 5.0}, {"change_pct", 4.0}}, 8.0, "A", "actionability"},
          {"opp change 6", "opp", {{"tech_score", 5.0}, {"change_pct", 6.0}}, 7.0, "B", "actionability"},
          {"opp change 6.01", "opp", {{"tech_score", 5.0}, {"change_pct", 6.01}}, 4.5, "C", "actionability"},
          {"opp rs 80", "opp", with(t3, {{"rs_percentile", 80.0}}), 6.5, "B", "actionability"},
          {"opp rs 79.99", "opp", with(t3, {{"rs_percentile", 79.99}}), 5.0, "C", "actionability"},
          {"opp adx 25", "opp", with(t3, {{"adx_val", 25.0}}), 6.0, "B", "actionability", false},
          {"opp er and adx once", "opp", with(t3, {{"adx_val", 30.0}, {"er_val", 0.35}}), 6.0, "B", "actionability", false},
          {"opp er 0.34", "opp", with(t3, {{"er_val", 0.34}}), 5.0, "C", "actionability", false},
          {"opp buy no tier", "opp", with(t3, {{"has_buy_signal", true}}), 6.5, "B", "actionability"},
          {"opp L3 buy on pullback", "opp", with(t3, {{"has_buy_signal", true}, {"signal_tier", "L3"}, {"is_pullback", true}}),
           8.0, "A", "actionability"},
          {"opp dist -0.015", "opp", with(t3, {{"dist_to_ema20", -0.015}}), 5.0, "C", "actionability"},
          {"opp dist -0.016", "opp", with(t3, {{"dist_to_ema20", -0.016}}), 4.0, "C", "actionability"},
          {"opp dist 0.045", "opp", with(t3, {{"dist_to_ema20", 0.045}}), 4.0, "C", "actionability"},
          {"opp dist 0.0451", "opp", with(t3, {{"dist_to_ema20", 0.0451}}), 2.0, "D", "actionability"},
          {"opp recovering", "opp", with(t3, {{"quadrant", "RECOVERING"}}), 6.5, "B", "actionability"},
          {"alert capped", "alert",
           {{"tech_score", 3.0}, {"signal_tier", "L3"}, {"is_bull_align", true}, {"quadrant", "RECOVERING"},
            {"rs_percentile", 75.0}, {"oversold_status", "MILD"}},
           10.0, "A", "quality", false},
          {"alert below line", "alerts",
           {{"tech_score", 8.0}, {"is_above_sma200", false}, {"signal_tier", "L1"}, {"quadrant", "WEAKENING"},
            {"oversold_status", "TRIGGERED"}, {"is_stale", true}, {"is_chasing", true}},
           2.5, "D", "quality", false},
          {"alert mild earns nothing", "alert", with(t3, {{"oversold_status", "MILD"}}), 4.5, "C", "quality"},
          {"alert L2", "alert", with(t3, {{"signal_tier", "L2"}, {"rs_percentile", 74.99}}), 7.0, "B", "quality"},
          {"alert lagging", "alert", with(t3, {{"quadrant", "LAGGING"}, {"oversold_status", "EXTREME"}}), 3.0, "D", "quality"},
          {"risk severe", "risk",
           {{"tech_score", 6.0}, {"is_above_sma200", false}, {"quadrant", "WEAKENING"}, {"rs_slope", -0.1},
            {"dist_to_ema20", -0.07}, {"vol_ratio", 1.8}, {"change_pct", -2.5}, {"is_risk", true}},
           0.0, "D", "severity", false},
          {"risk lagging drop", "risk", with(t8, {{"quadrant", "LAGGING"}, {"vol_ratio", 1.8}, {"change_pct", -2.01}}), 3.5, "D",
           "severity"},
          {"risk dist -0.06", "risk", with(t8, {{"dist_to_ema20", -0.06}}), 7.0, "B", "severity"},
          {"risk dist -0.061", "risk", with(t8, {{"dist_to_ema20", -0.061}}), 6.5, "B", "severity"},
          {"risk slope and flags once", "risk", with(t8, {{"rs_slope", -0.01}, {"has_sell_signal", true}, {"is_risk", true}}), 5.0,
           "C", "severity"},
          {"risk leading nothing", "risk", with(t8, {{"quadrant", "LEADING"}, {"rs_slope", 0.0}}), 8.0, "A", "severity"},
          {"anomaly weakening", "vol", {{"tech_score", 9.0}, {"vol_ratio", 1.5}, {"change_pct", 2.0}, {"quadrant", "WEAKENING"}},
           6.8, "B", "significance"},
          {"anomaly capped", "vol",
           {{"vol_ratio", 3.0}, {"change_pct", -4.0}, {"is_above_sma200", false}, {"quadrant", "LEADING"}, {"signal_tier", "L3"}},
           10.0, "A", "significance", false},
          {"anomaly change -2", "vol", {{"change_pct", -2.0}}, 5.2, "C", "significance"},
          {"anomaly change -2.5", "vol", {{"change_pct", -2.5}}, 4.7, "C", "significance"},
          {"anomaly lagging L1", "vol", {{"quadrant", "LAGGING"}, {"signal_tier", "L1"}}, 3.45, "D", "significance"},
      },
      us_model);
}

// Conversion follows the reader's numeric rule in every column, because tech_score is always read:
// numeric text and booleans become numbers, null raises TypeError and non-numeric text ValueError.
// US vol_ratio '2' gives 4.4 + 0 + 1 + 1 = 6.4.
TEST(RadarGradeConversion, FailuresAndNumericText) {
  // Numeric text and booleans convert.
  EXPECT_DOUBLE_EQ(rr::compute_cn_radar_grade(Value{{"tech_score", "5.5"}}, "opp").score, 6.5);
  EXPECT_DOUBLE_EQ(rr::compute_cn_radar_grade(Value{{"tech_score", " 7 "}}, "watch").score, 7.0);
  EXPECT_DOUBLE_EQ(rr::compute_cn_radar_grade(Value{{"tech_score", true}}, "watch").score, 1.0);
  EXPECT_DOUBLE_EQ(rr::compute_us_radar_grade(Value{{"vol_ratio", "2"}}, "vol").score, 6.4);

  for (const char* pool : {"opp", "alert", "risk", "vol", "watch"}) {
    EXPECT_THROW(rr::compute_cn_radar_grade(Value{{"tech_score", nullptr}}, pool), velora::TypeError) << pool;
    EXPECT_THROW(rr::compute_cn_radar_grade(Value{{"tech_score", "high"}}, pool), velora::ValueError) << pool;
    EXPECT_THROW(rr::compute_us_radar_grade(Value{{"tech_score", nullptr}}, pool), velora::TypeError) << pool;
    // The US model reads rs_percentile before it looks at the column.
    EXPECT_THROW(rr::compute_us_radar_grade(Value{{"rs_percentile", nullptr}}, pool), velora::TypeError) << pool;
    EXPECT_THROW(rr::compute_us_radar_grade(Value{{"rs_percentile", "top"}}, pool), velora::ValueError) << pool;
  }
  // A field the column does not read never matters.
  const Value bad_vol = {{"tech_score", 5.0}, {"vol_ratio", nullptr}, {"rs_slope", "x"}};
  // The A-share opportunity and alert columns never read vol_ratio or rs_slope, so they grade
  // normally at 5 + 1 and 5.
  EXPECT_DOUBLE_EQ(rr::compute_cn_radar_grade(bad_vol, "opp").score, 6.0);
  EXPECT_DOUBLE_EQ(rr::compute_cn_radar_grade(bad_vol, "alert").score, 5.0);
  // The risk and anomaly columns read vol_ratio and meet its null.
  EXPECT_THROW(rr::compute_cn_radar_grade(bad_vol, "risk"), velora::TypeError);
  EXPECT_THROW(rr::compute_cn_radar_grade(bad_vol, "vol"), velora::TypeError);
  EXPECT_THROW(rr::compute_us_radar_grade(bad_vol, "risk"), velora::ValueError);  // rs_slope first
  // The US alert column reads neither field: 5 + 1.5 = 6.5.
  EXPECT_DOUBLE_EQ(rr::compute_us_radar_grade(bad_vol, "alert").score, 6.5);
  // A null source list fails the opportunity column, even when the status already decides.
  const Value null_sources = {{"opp_sources", nullptr}, {"oversold_status", "TRIGGERED"}};
  EXPECT_THROW(rr::compute_cn_radar_grade(null_sources, "opp"), velora::TypeError);
  EXPECT_NO_THROW(rr::compute_cn_radar_grade(null_sources, "alert"));
  // A source list stored as text never matches, so 'ENGINE2' as text is not left-side and only the
  // distance bonus remains: 1.0.
  EXPECT_DOUBLE_EQ(rr::compute_cn_radar_grade(Value{{"opp_sources", "ENGINE2"}}, "opp").score, 1.0);
  // A map matches by key, so ENGINE2 present makes the item left-side: 3 + 1 = 4.0.
  EXPECT_DOUBLE_EQ(rr::compute_cn_radar_grade(Value{{"opp_sources", {{"ENGINE2", 1}}}}, "opp").score, 4.0);
}

TEST(RadarGradeConversion, MissingReadingNeverTopsItsColumn) {
  // NaN travels through the caps and the sums; the column's result is 0.0 and "D".
  struct Case {
    const char* what;
    Value item;
    const char* pool;
  };
  // std::min and fabs keep NaN in the anomaly sums, and NaN fails every threshold comparison, so
  // each sum ends as NaN; the text 'nan' converts to NaN rather than failing.
  const Case cases[] = {
      {"tech nan", {{"tech_score", kNaN}}, "opp"},
      {"tech nan text", {{"tech_score", "nan"}}, "alert"},
      {"tech nan risk", {{"tech_score", kNaN}}, "risk"},
      {"tech nan other", {{"tech_score", kNaN}}, "watch"},
      {"vol nan", {{"vol_ratio", kNaN}, {"change_pct", 3.0}}, "vol"},
      {"change nan", {{"vol_ratio", 5.0}, {"change_pct", kNaN}}, "vol"},
  };
  for (const auto& c : cases) {
    for (int us = 0; us < 2; ++us) {
      const auto g = us ? rr::compute_us_radar_grade(c.item, c.pool) : rr::compute_cn_radar_grade(c.item, c.pool);
      EXPECT_EQ(g.score, 0.0) << c.what << (us ? " us" : " cn");
      EXPECT_EQ(g.grade, "D") << c.what << (us ? " us" : " cn");
    }
  }
  // A record graded through the dispatch behaves the same, and the written priority_score is 0.0.
  sr::SetupRadarItem rec("510300", "");
  rec.tech_score = kNaN;
  EXPECT_EQ(rr::compute_radar_item_grade(rec, "opp").grade, "D");
  EXPECT_EQ(rec.priority_score, 0.0);
}

TEST(RadarItemGrade, RoutesByMarketText) {
  // The empty item scores 1.0 in the A-share opportunity column and 2.0 in the US one.
  struct Case {
    const char* what;
    Value market;  // null member below means "absent"
    bool present;
    double score;
  };
  // Only an exact 'US' after upper-casing routes to the US model; surrounding spaces, the empty
  // text, 'auto', null and a missing key all grade with the A-share model.
  const Case cases[] = {
      {"US", "US", true, 2.0},          {"us", "us", true, 2.0},     {"Us", "Us", true, 2.0},
      {"CN", "CN", true, 1.0},          {"cn", "cn", true, 1.0},     {"auto", "auto", true, 1.0},
      {" US", " US", true, 1.0},        {"US ", "US ", true, 1.0},   {"", "", true, 1.0},
      {"null", nullptr, true, 1.0},     {"absent", nullptr, false, 1.0},
  };
  for (const auto& c : cases) {
    Value item = Value::object();
    if (c.present) item["market"] = c.market;
    rr::compute_radar_item_grade(item, "opp");
    EXPECT_DOUBLE_EQ(item["priority_score"].get<double>(), c.score) << c.what;
    // Records are checked only for text markets, since the record's market field takes a string.
    if (c.market.is_string()) {
      sr::SetupRadarItem rec("X", "");
      rec.market = c.market.get<std::string>();
      rr::compute_radar_item_grade(rec, "opp");
      EXPECT_DOUBLE_EQ(rec.priority_score, c.score) << c.what << " record";
    }
  }
}

TEST(RadarItemGrade, WritesBackInOrder) {
  Value empty = Value::object();
  Value& out = rr::compute_radar_item_grade(empty, "opp");
  // Returns the same object it was given, not a copy.
  EXPECT_EQ(&out, &empty);
  // Fresh keys appear in write order.
  EXPECT_EQ(empty.dump(), R"({"priority_score":1.0,"grade":"D","grade_dimension":"actionability"})");

  // Existing keys are replaced where they stand; new ones are appended in the fixed order.
  Value item = {{"grade", "Z"}, {"symbol", "SPY"}, {"market", "US"}, {"tech_score", 3.0}};
  // US risk for tech 3 with no other readings scores 3.0, a D, and the existing 'grade' key keeps
  // its first position.
  rr::compute_radar_item_grade(item, "risk");
  EXPECT_EQ(item.dump(),
            R"({"grade":"D","symbol":"SPY","market":"US","tech_score":3.0,"priority_score":3.0,"grade_dimension":"severity"})");
  // Grading is repeatable: a second pass leaves the same map.
  const std::string once = item.dump();
  // A second pass sees its own output keys, but none of them feeds the models, so the map comes
  // out unchanged.
  rr::compute_radar_item_grade(item, "risk");
  EXPECT_EQ(item.dump(), once);
}

// The expected sum follows the A-share model: 5 + 3 (pullback) + 1 (distance 0.01) + 1 (2 % rise)
// - 2 (LAGGING) = 8.0.
TEST(RadarItemGrade, RecordIsGradedInPlace) {
  sr::SetupRadarItem rec("510300", "沪深300ETF");
  rec.tech_score = 5.0;
  rec.is_pullback = true;
  rec.dist_to_ema20 = 0.01;
  rec.change_pct = 2.0;
  rec.quadrant = "LAGGING";
  sr::SetupRadarItem& out = rr::compute_radar_item_grade(rec, "opp");
  EXPECT_EQ(&out, &rec);
  EXPECT_DOUBLE_EQ(rec.priority_score, 8.0);
  EXPECT_EQ(rec.grade, "A");
  EXPECT_EQ(rec.grade_dimension, "actionability");
  // Regrading in another column overwrites all three fields.
  rr::compute_radar_item_grade(rec, "vol");
  EXPECT_DOUBLE_EQ(rec.priority_score, 3.5);  // 2 + 2 - 0.5
  EXPECT_EQ(rec.grade_dimension, "significance");
}

TEST(RadarItemGrade, FailureLeavesItemAlone) {
  Value item = {{"tech_score", nullptr}, {"grade", "B"}, {"priority_score", 6.5}};
  const Value before = item;
  // A null tech_score fails before any write, so both existing keys keep their old values.
  EXPECT_THROW(rr::compute_radar_item_grade(item, "opp"), velora::TypeError);
  EXPECT_EQ(item, before);
  Value us_item = {{"market", "US"}, {"rs_percentile", "high"}};
  // The US trend reading fails before grading finishes, so no key is added.
  EXPECT_THROW(rr::compute_radar_item_grade(us_item, "vol"), velora::ValueError);
  EXPECT_EQ(us_item.size(), 2u);

  // A non-map Value is graded first and then rejected with a TypeError whose message names item;
  // the value stays 5.
  Value not_a_map = 5;
  try {
    rr::compute_radar_item_grade(not_a_map, "opp");
    FAIL() << "no error";
  } catch (const velora::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("item"), std::string::npos) << e.what();
  }
  EXPECT_EQ(not_a_map, Value(5));
}

}  // namespace radar_rating_test
