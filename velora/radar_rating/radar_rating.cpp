/*
 * Implements the two grading models behind one field reader. Each item is wrapped in a Reader and
 * its column is found from the lower-cased pool text. The model then adds column-specific
 * adjustments to tech_score, or replaces it for anomalies, and finish_grade rounds, clamps and
 * letters the sum. The US model takes four trend readings before it branches on the column, so
 * their conversion errors reach every column; the A-share model reads only what the chosen column
 * needs. Dispatch picks the model from the item's market text and writes the grade back only after
 * grading has succeeded.
 */
#include "velora/radar_rating.hpp"

#include <algorithm>
#include <cmath>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_selectors/primitives.hpp"
#include "velora/radar_selectors/primitives/internal.hpp"

namespace velora::radar_rating {

namespace {

using radar_profile::quad_boost;
using radar_selectors::ItemRef;

// Other covers every pool text that column_of does not recognise; both models leave the technical
// score unchanged for it.
enum class Column { Opportunities, Alerts, Risks, Anomaly, Other };

struct ColumnInfo {
  Column column;
  std::string_view dimension;
};

// Matching is exact after lower-casing, so 'ALERTS' gives Alerts with 'quality', while ' opp' or
// 'opp ' land in Other.
ColumnInfo column_of(std::string_view pool_type) {
  const std::string col = text::lower(pool_type);
  if (col == "opportunities" || col == "opp") return {Column::Opportunities, "actionability"};
  if (col == "alerts" || col == "alert") return {Column::Alerts, "quality"};
  if (col == "risks" || col == "risk") return {Column::Risks, "severity"};
  if (col == "vol_abnormal" || col == "vol") return {Column::Anomaly, "significance"};
  return {Column::Other, "actionability"};
}

// Field reads of one item in the forms the models use. The item is only read; the selectors'
// reader takes a mutable reference because selectors hand items on for stamping.
class Reader {
 public:
  explicit Reader(const SetupRadarItem& record) : ref_(const_cast<SetupRadarItem&>(record)) {}
  explicit Reader(const Value& map) : ref_(const_cast<Value&>(map)) {}

  // Yields the record field, then the map key, and the fallback only when neither supplies the
  // value.
  Value raw(std::string_view key, const Value& fallback) const {
    return radar_selectors::_get_val(ref_, key, fallback);
  }
  // A missing field takes the fallback, but a stored value goes through to_float: numeric text
  // such as ' 7 ' and booleans convert, a null raises TypeError and non-numeric text raises
  // ValueError.
  double number(std::string_view key, double fallback) const { return to_float(raw(key, Value(fallback)), key); }
  // The stored value's truthiness decides; the fallback applies only when the field is absent.
  bool flag(std::string_view key, bool fallback = false) const { return truthy(raw(key, Value(fallback))); }
  std::string text(std::string_view key, std::string_view fallback) const {
    return text_form(raw(key, Value(std::string(fallback))));
  }
  // The tier as stored (none when missing), compared as text.
  Value tier() const { return raw("signal_tier", Value()); }

  // "ENGINE2" among the sources, read as the host iterates the stored sequence: a list by
  // its elements, a map by its keys, a text by its characters (never a seven-letter match).
  bool sources_hold(std::string_view source) const {
    // A missing opp_sources reads as an empty list and holds nothing.
    const Value v = raw("opp_sources", Value::array());
    // A list matches only a whole element equal to the source text.
    if (v.is_array()) return std::any_of(v.begin(), v.end(), [&](const Value& e) { return e == source; });
    if (v.is_object()) return v.contains(source);
    // A text would be iterated character by character, and no single character equals a
    // multi-letter source such as ENGINE2, so the answer is false without scanning.
    if (v.is_string()) return false;
    // Anything else, null or a number included, is not iterable and raises here, even when the
    // caller's result would not depend on the sources.
    throw TypeError("'" + std::string(type_name(v)) + "' object is not iterable (opp_sources)");
  }

 private:
  // Held by mutable reference only to fit the reader's signature; Reader never writes through it.
  ItemRef ref_;
};

// Only a text tier can match; any other stored type counts as no tier.
bool is_tier(const Value& tier, std::string_view want) { return tier.is_string() && tier == want; }
// L2 and L3 earn the same top-tier bonus in the anomaly columns and the US alert column.
bool is_top_tier(const Value& tier) { return is_tier(tier, "L2") || is_tier(tier, "L3"); }

// Exact, case-sensitive match, so 'triggered' in lower case is no stage; MILD is scored separately
// by callers that reward it.
bool in_oversold_stage(std::string_view status) {
  return status == "TRIGGERED" || status == "WAITING_DAILY" || status == "OVERSOLD_ALERT" || status == "DEEP" ||
         status == "EXTREME";
}

// ---- A-share model ------------------------------------------------------------------------

double cn_opportunity(const Reader& it) {
  // All three read up front: a null source list fails even when the status already decides.
  const bool triggered = it.text("oversold_status", "NONE") == "TRIGGERED";
  const bool engine2 = it.sources_hold("ENGINE2");
  // Only TRIGGERED among the oversold statuses makes an item left-side here; WAITING_DAILY and the
  // other stages do not.
  const bool is_oversold = triggered || it.flag("sig_oversold_stabilized") || engine2;
  double add = 0.0;
  // Pullback and left-side items share the +3 base, and only other items fall through to the
  // buy-signal tier bonus, so a buy on a pullback gets 3, not 3 plus the tier.
  if (it.flag("is_pullback") || is_oversold) {
    add += 3.0;
  } else if (it.flag("has_buy_signal")) {
    const Value tier = it.tier();
    // L3 earns 1.5, L2 1.0, and any other or missing tier 0.5, granted only with has_buy_signal.
    add += is_tier(tier, "L3") ? 1.5 : is_tier(tier, "L2") ? 1.0 : 0.5;
  }
  const double dist = it.number("dist_to_ema20", 0.0);
  // Both bounds are inclusive; distances from 0.015 to 0.025 earn nothing, and above 0.025 cost
  // 2.5, e.g. 0.0251 takes a 5.0 item to 2.5.
  if (dist >= -0.01 && dist <= 0.015) add += 1.0;
  else if (dist > 0.025) add -= 2.5;
  const double change = it.number("change_pct", 0.0);
  // Left-side items skip both chase penalties but still miss the bonus branch above 3 %, e.g.
  // TRIGGERED on tech 5 with a 4 % day scores 5 + 3 + 1 = 9. A pullback alone is not spared: the
  // same day costs it 2.5, giving 6.5.
  if (change > 5.0 && !is_oversold) add -= 4.0;
  else if (change > 3.0 && !is_oversold) add -= 2.5;
  else if (change > 0.0 && change <= 3.0) add += 1.0;
  // Stacks with the rise penalty, so a chased item that is not left-side and rose 6 % loses 8 in
  // total.
  if (it.flag("is_chasing")) add -= 4.0;
  // Uses the grading model's own table, where RECOVERING earns 2.0 and LEADING 1.5; an
  // unrecognised or lower-case text earns 0.
  return add + quad_boost(QUADRANT_BOOST_CN, it.text("quadrant", "UNKNOWN"));
}

double cn_alert(const Reader& it) {
  const Value tier = it.tier();
  // The alert column rates a fresh L2 build-up above an L3 buy.
  double add = is_tier(tier, "L3") ? 2.0 : is_tier(tier, "L2") ? 2.5 : is_tier(tier, "L1") ? 1.0 : 0.0;
  add += quad_boost(QUADRANT_BOOST_CN, it.text("quadrant", "UNKNOWN"));
  // Stale and chasing cost 2.0 each and can stack.
  if (it.flag("is_stale")) add -= 2.0;
  if (it.flag("is_chasing")) add -= 2.0;
  // Strictly above 0.035: a distance of exactly 0.035 escapes the 1.5 penalty.
  if (it.number("dist_to_ema20", 0.0) > 0.035) add -= 1.5;
  const std::string status = it.text("oversold_status", "NONE");
  // DEEP, EXTREME and the three stage names earn 2.5 and MILD earns 1.0, e.g. tech 3 with EXTREME
  // and RECOVERING gives 3 + 2.5 + 2 = 7.5.
  if (in_oversold_stage(status)) add += 2.5;
  else if (status == "MILD") add += 1.0;
  return add;
}

double cn_risk(const Reader& it) {
  const std::string quadrant = it.text("quadrant", "UNKNOWN");
  // Risk uses direct penalties instead of the bonus table, so LEADING and RECOVERING add nothing
  // here.
  double add = quadrant == "LAGGING" ? -2.0 : quadrant == "WEAKENING" ? -1.0 : 0.0;
  const double dist = it.number("dist_to_ema20", 0.0);
  // Strict bounds: exactly -0.05 falls into the -1.0 band, and exactly -0.03 into neither.
  if (dist < -0.05) add -= 1.5;
  else if (dist < -0.03) add -= 1.0;
  // change_pct is read only when the volume condition holds, so a bad change_pct fails only then;
  // the pair costs 1.5 once.
  if (it.number("vol_ratio", 1.0) >= 2.0 && it.number("change_pct", 0.0) < -2.0) add -= 1.5;
  // Either flag, or both, costs 2.0 once.
  if (it.flag("has_sell_signal") || it.flag("is_risk")) add -= 2.0;
  return add;
}

// Replaces the technical score: the size of the volume and price move.
double cn_anomaly(const Reader& it) {
  const double vol_ratio = it.number("vol_ratio", 1.0);
  const double change = it.number("change_pct", 0.0);
  // Each reading is std::min's first argument, so a NaN reading is returned rather than dropped
  // and carries through to finish_grade. Volume counts up to 6 (ratio 3) and the absolute move up
  // to 3, e.g. ratio 4 with -5 % gives 6 + 3.
  double score = std::min(2.0 * vol_ratio, 6.0) + std::min(std::fabs(change), 3.0);
  const std::string quadrant = it.text("quadrant", "UNKNOWN");
  // Smaller quadrant weights than the bonus table, and WEAKENING adds nothing.
  score += quadrant == "LEADING" ? 1.0 : quadrant == "RECOVERING" ? 0.5 : quadrant == "LAGGING" ? -0.5 : 0.0;
  const Value tier = it.tier();
  // L2 and L3 add 1.5, L1 adds 0.5.
  score += is_top_tier(tier) ? 1.5 : is_tier(tier, "L1") ? 0.5 : 0.0;
  return score;
}

RadarGrade cn_grade(const Reader& it, std::string_view pool_type) {
  const ColumnInfo col = column_of(pool_type);
  // tech_score is read for every column, so an unusable value fails even the anomaly column, which
  // then discards it.
  double score = it.number("tech_score", 0.0);
  switch (col.column) {
    case Column::Opportunities: score += cn_opportunity(it); break;
    case Column::Alerts: score += cn_alert(it); break;
    case Column::Risks: score += cn_risk(it); break;
    case Column::Anomaly: score = cn_anomaly(it); break;
    // Other leaves the technical score as read, e.g. 5.0 for a 'watch' column.
    case Column::Other: break;
  }
  return finish_grade(score, pool_type);
}

// ---- US model -----------------------------------------------------------------------------

// The four readings every US column takes first, so an unusable one fails every column.
struct UsTrend {
  bool above_sma200;
  bool bull_align;
  std::string quadrant;
  double rs_percentile;
};

double us_opportunity(const Reader& it, const UsTrend& t) {
  // Being below the 200-day line costs 3 here, against the 1 gained above it.
  double add = t.above_sma200 ? 1.0 : -3.0;
  if (t.bull_align) add += 2.0;
  const bool buy = it.flag("has_buy_signal");
  const Value tier = it.tier();
  // An L3 buy beats a pullback, and a pullback beats an L2 or lower buy; exactly one of the three
  // bonuses applies, e.g. an L2 buy on a pullback earns 2.5, not 2.0.
  if (buy && is_tier(tier, "L3")) add += 3.0;
  else if (it.flag("is_pullback")) add += 2.5;
  else if (buy) add += is_tier(tier, "L2") ? 2.0 : 1.5;
  add += quad_boost(QUADRANT_BOOST_US, t.quadrant);
  // Inclusive at 80, so 79.99 earns nothing.
  if (t.rs_percentile >= 80.0) add += 1.5;
  // One bonus for either trend-strength reading; adx_val is read only when er_val is below 0.35.
  if (it.number("er_val", 0.0) >= 0.35 || it.number("adx_val", 0.0) >= 25.0) add += 1.0;
  const double dist = it.number("dist_to_ema20", 0.0);
  // A wider band than the A-share model: -0.015 to 0.02 inclusive earns 1, and above 0.045 costs
  // 2.
  if (dist >= -0.015 && dist <= 0.02) add += 1.0;
  else if (dist > 0.045) add -= 2.0;
  const double change = it.number("change_pct", 0.0);
  // Rises from 4 to 6 inclusive earn nothing either way, e.g. tech 5 at 5 % scores 5 + 1 (line) +
  // 1 (distance) = 7.
  if (change > 6.0) add -= 2.5;
  else if (change > 0.0 && change <= 4.0) add += 1.0;
  if (it.flag("is_chasing")) add -= 2.5;
  return add;
}

double us_alert(const Reader& it, const UsTrend& t) {
  // Alerts below the line lose 2.5 and above it gain 1.5, so the empty item scores 1.5.
  double add = t.above_sma200 ? 1.5 : -2.5;
  if (t.bull_align) add += 1.5;
  const Value tier = it.tier();
  add += is_top_tier(tier) ? 2.5 : is_tier(tier, "L1") ? 1.0 : 0.0;
  add += quad_boost(QUADRANT_BOOST_US, t.quadrant);
  // A lower threshold than the opportunity column: 75, inclusive.
  if (t.rs_percentile >= 75.0) add += 1.5;
  // MILD earns nothing in the US model, unlike the A-share alert column.
  if (in_oversold_stage(it.text("oversold_status", "NONE"))) add += 1.0;
  if (it.flag("is_stale")) add -= 2.0;
  if (it.flag("is_chasing")) add -= 2.0;
  return add;
}

double us_risk(const Reader& it, const UsTrend& t) {
  // Only being below the line is penalised; above it adds nothing.
  double add = t.above_sma200 ? 0.0 : -3.0;
  add += t.quadrant == "LAGGING" ? -2.5 : t.quadrant == "WEAKENING" ? -1.5 : 0.0;
  // Read before dist_to_ema20 and vol_ratio, so an unusable rs_slope raises first.
  if (it.number("rs_slope", 0.0) < 0.0) add -= 1.0;
  const double dist = it.number("dist_to_ema20", 0.0);
  if (dist < -0.06) add -= 1.5;
  else if (dist < -0.03) add -= 1.0;
  // The US volume threshold is 1.8 rather than 2.0 and the penalty 2.0; change_pct is read only
  // when vol_ratio qualifies.
  if (it.number("vol_ratio", 1.0) >= 1.8 && it.number("change_pct", 0.0) < -2.0) add -= 2.0;
  if (it.flag("has_sell_signal") || it.flag("is_risk")) add -= 2.0;
  return add;
}

double us_anomaly(const Reader& it, const UsTrend& t) {
  const double vol_ratio = it.number("vol_ratio", 1.0);
  const double change = it.number("change_pct", 0.0);
  // Volume caps at 6.5 (a ratio of about 2.95) on a steeper slope than the A-share 2.0; the
  // reading comes first, so NaN carries through as in the A-share version.
  double score = std::min(2.2 * vol_ratio, 6.5) + std::min(std::fabs(change), 3.0);
  // Direction counts here: any non-negative move adds 1, a fall below -2 % takes 1, and exactly -2
  // % does neither.
  if (change >= 0.0) score += 1.0;
  else if (change < -2.0) score -= 1.0;
  score += t.above_sma200 ? 1.0 : -1.0;
  // Half the US bonus table, e.g. LAGGING gives -1.25 and WEAKENING -0.5.
  score += 0.5 * quad_boost(QUADRANT_BOOST_US, t.quadrant);
  const Value tier = it.tier();
  score += is_top_tier(tier) ? 1.5 : is_tier(tier, "L1") ? 0.5 : 0.0;
  return score;
}

RadarGrade us_grade(const Reader& it, std::string_view pool_type) {
  const ColumnInfo col = column_of(pool_type);
  double score = it.number("tech_score", 0.0);
  // All four trend readings are taken before the switch, even for the Other column, so a bad
  // rs_percentile fails a 'watch' grade too.
  UsTrend t;
  // A missing field counts as above the 200-day line.
  t.above_sma200 = it.flag("is_above_sma200", true);
  t.bull_align = it.flag("is_bull_align");
  t.quadrant = it.text("quadrant", "UNKNOWN");
  // A missing rs_percentile counts as 50, which meets neither the 75 nor the 80 threshold.
  t.rs_percentile = it.number("rs_percentile", 50.0);
  switch (col.column) {
    case Column::Opportunities: score += us_opportunity(it, t); break;
    case Column::Alerts: score += us_alert(it, t); break;
    case Column::Risks: score += us_risk(it, t); break;
    case Column::Anomaly: score = us_anomaly(it, t); break;
    case Column::Other: break;
  }
  return finish_grade(score, pool_type);
}

// ---- dispatch -----------------------------------------------------------------------------

RadarGrade grade_by_market(const Reader& it, std::string_view pool_type) {
  // Upper-cased but not trimmed: 'us' and 'Us' pick the US model, ' US' does not, and a missing
  // market reads as 'CN'.
  const bool us = text::upper(it.text("market", "CN")) == "US";
  return us ? us_grade(it, pool_type) : cn_grade(it, pool_type);
}

}  // namespace

// Thresholds are inclusive lower bounds, e.g. 7.99 is B and 8.0 is A; NaN fails every comparison
// and falls to D.
std::string score_to_grade(double score, bool /*is_risk_pool*/) {
  if (score >= GRADE_TIER_A_MIN) return "A";
  if (score >= GRADE_TIER_B_MIN) return "B";
  if (score >= GRADE_TIER_C_MIN) return "C";
  return "D";
}

RadarGrade finish_grade(double raw_score, std::string_view pool_type) {
  const ColumnInfo col = column_of(pool_type);
  double score = 0.0;
  // NaN skips rounding and clamping and stays at 0.0, so a missing reading never tops its column.
  if (!std::isnan(raw_score)) {
    // Rounding comes before clamping, e.g. 12.3 becomes 10.0 and -1.7 becomes 0.0.
    score = round_half_even(raw_score, 2);
    score = score < 10.0 ? score : 10.0;
    // A small negative such as -0.004 rounds to -0.0, fails > 0.0 and is replaced by a plain 0.0.
    score = score > 0.0 ? score : 0.0;
  }
  // The column is looked up again from pool_type for the dimension, so finish_grade can be called
  // directly with any pool text.
  return {score, score_to_grade(score, col.column == Column::Risks), std::string(col.dimension)};
}

RadarGrade compute_cn_radar_grade(const SetupRadarItem& item, std::string_view pool_type) {
  return cn_grade(Reader(item), pool_type);
}
RadarGrade compute_cn_radar_grade(const Value& item, std::string_view pool_type) {
  return cn_grade(Reader(item), pool_type);
}
RadarGrade compute_us_radar_grade(const SetupRadarItem& item, std::string_view pool_type) {
  return us_grade(Reader(item), pool_type);
}
RadarGrade compute_us_radar_grade(const Value& item, std::string_view pool_type) {
  return us_grade(Reader(item), pool_type);
}

SetupRadarItem& compute_radar_item_grade(SetupRadarItem& item, std::string_view pool_type) {
  // Grading completes before any field is written, so a conversion error leaves the record as it
  // was.
  RadarGrade g = grade_by_market(Reader(item), pool_type);
  item.priority_score = g.score;
  item.grade = std::move(g.grade);
  item.grade_dimension = std::move(g.dimension);
  return item;
}

Value& compute_radar_item_grade(Value& item, std::string_view pool_type) {
  // Grading comes first and the map check and all writes follow, so a failure at either point
  // leaves the item unchanged.
  RadarGrade g = grade_by_market(Reader(item), pool_type);
  if (!item.is_object())
    throw TypeError("compute_radar_item_grade: 'item' must be a map or a radar item record, not " +
                    std::string(type_name(item)));
  // Assignment replaces an existing key where it stands and appends a new one at the end, so fresh
  // keys follow the order priority_score, grade, grade_dimension.
  item["priority_score"] = g.score;
  item["grade"] = std::move(g.grade);
  item["grade_dimension"] = std::move(g.dimension);
  return item;
}

}  // namespace velora::radar_rating
