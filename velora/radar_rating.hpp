#pragma once
// Grading of radar items: one A-share and one US model turn an item into a priority score
// (0 to 10, two decimals), a letter grade and the grading dimension of the report column it
// stands in. The A-share model rewards mean reversion, left-side oversold bases and pullbacks
// and punishes chasing; the US model rewards the 200-day line, trend alignment and relative
// strength. The dispatch picks the model by the item's market and writes the result into it.
//
// Items are radar result maps or SetupRadarItem records, read field by field through the
// selectors' item reader (record field, then map key, then the field's default). Numbers are
// read with the host's float() rule, so a null or non-numeric text where a column needs a
// number is that conversion's error, and nothing is graded.
//
// Column texts, lower-cased (not trimmed) before they are compared:
//   "opportunities" / "opp"   -> dimension "actionability"
//   "alerts" / "alert"        -> "quality"
//   "risks" / "risk"          -> "severity" (lower score = more severe risk)
//   "vol_abnormal" / "vol"    -> "significance"
//   anything else             -> the technical score unchanged, "actionability"
//
// The module also hands on the entry selectors' Top-N selection and quadrant tables, the very
// objects, for callers that take them from here.
#include <string>
#include <string_view>

#include "velora/core/value.hpp"
#include "velora/radar_profile.hpp"
#include "velora/radar_selectors/entry.hpp"
#include "velora/setup_radar.hpp"

namespace velora::radar_rating {

using setup_radar::SetupRadarItem;

inline constexpr double GRADE_TIER_A_MIN = 8.0;
inline constexpr double GRADE_TIER_B_MIN = 6.0;
inline constexpr double GRADE_TIER_C_MIN = 4.0;

// The grading models' own quadrant bonuses (the A-share one puts RECOVERING above LEADING,
// unlike the selectors' table). Keys are compared exactly; an unknown text earns 0.0.
inline const radar_profile::QuadBoost QUADRANT_BOOST_CN = {
    {"LEADING", 1.5}, {"RECOVERING", 2.0}, {"WEAKENING", -1.0}, {"LAGGING", -2.0}, {"UNKNOWN", 0.0}};
inline const radar_profile::QuadBoost QUADRANT_BOOST_US = {
    {"LEADING", 2.5}, {"RECOVERING", 1.5}, {"WEAKENING", -1.0}, {"LAGGING", -2.5}, {"UNKNOWN", 0.0}};

// Handed on from the entry selectors: the same tables and the same operation.
inline const radar_profile::QuadBoost& ACTIONABLE_QUAD_BOOST_CN = radar_selectors::entry::ACTIONABLE_QUAD_BOOST_CN;
inline const radar_profile::QuadBoost& ACTIONABLE_QUAD_BOOST_US = radar_selectors::entry::ACTIONABLE_QUAD_BOOST_US;
using radar_selectors::entry::filter_top_actionable_candidates;
using radar_selectors::entry::select_top_actionable_opportunities;

// The grading of one item for one column.
struct RadarGrade {
  double score = 0.0;       // final score, 0.0 to 10.0, two decimals
  std::string grade;        // "A", "B", "C" or "D"
  std::string dimension;    // the column's dimension
  friend bool operator==(const RadarGrade&, const RadarGrade&) = default;
};

// "A" from 8.0, "B" from 6.0, "C" from 4.0, else "D" (NaN included). Risk items share the
// scale: is_risk_pool changes no letter.
std::string score_to_grade(double score, bool is_risk_pool = false);

// The closing step of both models: two decimals (ties to even on the exact double), clamped
// to 0..10, lettered. A raw score that is not a number (a missing reading spread through the
// rules) is 0.0 and "D", so it never tops its column.
RadarGrade finish_grade(double raw_score, std::string_view pool_type);

RadarGrade compute_cn_radar_grade(const SetupRadarItem& item, std::string_view pool_type);
RadarGrade compute_cn_radar_grade(const Value& item, std::string_view pool_type);
RadarGrade compute_us_radar_grade(const SetupRadarItem& item, std::string_view pool_type);
RadarGrade compute_us_radar_grade(const Value& item, std::string_view pool_type);

// Grades with the US model when the item's market text, upper-cased, is exactly "US" (the
// A-share model otherwise, "auto" and a missing market included), then writes priority_score,
// grade and grade_dimension into the item, in that order, and returns it. A map gets the keys
// added or replaced; a Value that is not a map is a TypeError naming `item` (after grading).
// A conversion error leaves the item untouched.
SetupRadarItem& compute_radar_item_grade(SetupRadarItem& item, std::string_view pool_type);
Value& compute_radar_item_grade(Value& item, std::string_view pool_type);

}  // namespace velora::radar_rating
