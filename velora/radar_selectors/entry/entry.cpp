/*
 * Scores and selects actionable entries, and runs the entry selectors over a RadarSource. For the
 * Top-N path, read_view reads an item once into an ActionableView. actionable_priority then
 * applies the shared gates, followed by the CN or US admission rules and score.
 * select_top_actionable_opportunities sorts and cuts the (score, item) pairs before scored_record
 * builds new records. The other selectors build a RadarCriteria, merge it with the caller's extra
 * criteria and filter, then ranked orders the hits by priority_score and then tech_score, and
 * applies top_n. The watchlist ranks two lists of its own and joins them, keeping one item per
 * symbol.
 */
#include "velora/radar_selectors/entry.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_selectors/primitives/internal.hpp"
#include "velora/setup_radar.hpp"

namespace velora::radar_selectors::entry {

namespace {

// The readings of one item the actionable rules use; "number" keys convert strictly.
struct ActionableView {
  // A present null or text value in these fields throws rather than taking the fallback; the tests
  // expect TypeError and ValueError.
  double tech_score, dist_to_ema20, change_pct, rs_percentile, oversold_bottom_score;
  bool is_risk, is_stale, is_chasing, has_buy_signal, is_pullback, is_opportunity, is_vol_abnormal;
  bool is_above_sma200, is_bull_align;
  std::string quadrant, market;
  Value tier;
  // eff_is_risk is the risk the gates actually test. For an oversold buy it ignores is_risk and
  // holds only on a structural failure; for any other item it equals is_risk.
  bool is_oversold_buy, eff_is_risk;
};

std::string text_of(ItemRef item, std::string_view key, std::string_view fallback) {
  return text_form(_get_val(item, key, Value(std::string(fallback))));
}
double number_of(ItemRef item, std::string_view key, double fallback) {
  return to_float(_get_val(item, key, Value(fallback)), key);
}
// This is an exact, case-sensitive match on a string tier. A non-string tier, or a lower-case one
// such as "l3", never matches and so earns no tier bonus.
bool tier_is(const Value& tier, std::string_view want) {
  return tier.is_string() && tier.get_ref<const std::string&>() == want;
}

ActionableView read_view(ItemRef item, const ActionableOptions& options) {
  ActionableView v{};
  v.tech_score = number_of(item, "tech_score", 0.0);
  v.is_risk = read_flag(item, "is_risk");
  v.is_stale = read_flag(item, "is_stale");
  v.is_chasing = read_flag(item, "is_chasing");
  v.quadrant = text_of(item, "quadrant", "UNKNOWN");
  v.tier = _get_val(item, "signal_tier", Value(nullptr));
  v.has_buy_signal = read_flag(item, "has_buy_signal");
  v.is_pullback = read_flag(item, "is_pullback");
  v.dist_to_ema20 = number_of(item, "dist_to_ema20", 0.0);
  v.change_pct = number_of(item, "change_pct", 0.0);
  v.is_opportunity = read_flag(item, "is_opportunity");
  const Value market = _get_val(item, "market", Value(nullptr));
  // A truthy market is used exactly as written, with no case folding, so "cn" later falls to the
  // US rules. Only a missing or falsy market is inferred from the symbol, with options.market as
  // the hint.
  v.market = truthy(market) ? text_form(market)
                            : setup_radar::infer_market_for_symbol(text_of(item, "symbol", ""), options.market);
  v.is_oversold_buy = read_flag(item, "sig_oversold_stabilized") || read_flag(item, "sig_oversold") ||
                      text_of(item, "oversold_status", "NONE") == "TRIGGERED";
  if (v.is_oversold_buy) {
    const std::string state = text_of(item, "curr_state", "");
    // A real breakdown is a failed curr_state, or the structure-failure marker anywhere inside
    // risk_reason. Without one, an oversold buy stays admissible even when is_risk is set.
    const bool real_breakdown = state == "结构失效" || state == "FAILED" || state == "BOTTOM_FAILED" ||
                                text_of(item, "risk_reason", "").find("结构失效") != std::string::npos;
    v.eff_is_risk = real_breakdown;
  } else {
    v.eff_is_risk = v.is_risk;
  }
  v.is_vol_abnormal = read_flag(item, "is_vol_abnormal");
  // This defaults to true, so an item without the flag survives the US SMA200 gate.
  v.is_above_sma200 = read_flag(item, "is_above_sma200", true);
  v.is_bull_align = read_flag(item, "is_bull_align");
  // rs_percentile defaults to 50, which is below the 80 needed for the US bonus.
  v.rs_percentile = number_of(item, "rs_percentile", 50.0);
  v.oversold_bottom_score = number_of(item, "oversold_bottom_score", 0.0);
  return v;
}

double score_cn(const ActionableView& v) {
  double s = v.tech_score;
  if (v.change_pct > 5) s -= 6.0;
  else if (v.change_pct > 3) s -= 3.5;
  else if (v.change_pct > 0) s += 1.0;
  else if (v.is_opportunity && v.change_pct < -2) s -= 1.5;
  s += radar_profile::quad_boost(ACTIONABLE_QUAD_BOOST_CN, v.quadrant);
  // Only one signal bonus is added. An oversold buy outranks a pullback, a buy signal and a tier;
  // in RECOVERING or LEADING its bonus rises from 3.0 to 4.5.
  if (v.is_oversold_buy) s += (v.quadrant == "RECOVERING" || v.quadrant == "LEADING") ? 4.5 : 3.0;
  else if (v.is_pullback) s += 3.0;
  else if (v.has_buy_signal) s += 1.5;
  else if (tier_is(v.tier, "L2")) s += 1.5;
  else if (tier_is(v.tier, "L1")) s += 0.5;
  if (v.oversold_bottom_score >= 7.0) s += 1.5;
  // A distance from -0.01 to 0.015 earns 1.0 and a distance above 0.025 costs 2.0. Distances
  // between 0.015 and 0.025, or below -0.01, add nothing.
  if (v.dist_to_ema20 >= -0.01 && v.dist_to_ema20 <= 0.015) s += 1.0;
  else if (v.dist_to_ema20 > 0.025) s -= 2.0;
  return s;
}

double score_us(const ActionableView& v) {
  double s = v.tech_score;
  if (v.is_bull_align) s += 2.0;
  s += 1.0;
  // The top bonus needs an L3 tier together with has_buy_signal. A pullback outranks an L2 buy,
  // and a bare tier still earns 1.5 for L2 or 0.5 for L1.
  if (v.has_buy_signal && tier_is(v.tier, "L3")) s += 3.0;
  else if (v.is_pullback) s += 2.5;
  else if (v.has_buy_signal && tier_is(v.tier, "L2")) s += 2.0;
  else if (v.has_buy_signal) s += 1.5;
  else if (tier_is(v.tier, "L2")) s += 1.5;
  else if (tier_is(v.tier, "L1")) s += 0.5;
  s += radar_profile::quad_boost(ACTIONABLE_QUAD_BOOST_US, v.quadrant);
  if (v.rs_percentile >= 80.0) s += 1.5;
  if (v.dist_to_ema20 >= -0.015 && v.dist_to_ema20 <= 0.02) s += 1.0;
  else if (v.dist_to_ema20 > 0.045) s -= 2.0;
  // A move above 4 and up to 6 adds nothing. The falling-opportunity penalty needs change_pct
  // below -3.
  if (v.change_pct > 0 && v.change_pct <= 4) s += 1.0;
  else if (v.change_pct > 6) s -= 3.0;
  else if (v.is_opportunity && v.change_pct < -3) s -= 1.5;
  return s;
}

// The caller's item is copied and never written. Any priority_score it held is replaced by the
// computed one, and a map that is not an object is built without the score.
SetupRadarItem scored_record(ItemRef item, double score) {
  if (item.record()) {
    SetupRadarItem out = *item.record();
    out.priority_score = score;
    return out;
  }
  Value copy = *item.map();
  if (copy.is_object()) copy["priority_score"] = score;
  return setup_radar::_build_radar_item(copy);
}

}  // namespace

// The gates run in order: stale, effective risk, chasing, tech_score floor, then market admission.
// allow_stale and allow_chasing lift their own gates, but nothing lifts eff_is_risk.
std::optional<double> actionable_priority(ItemRef item, const ActionableOptions& options) {
  const ActionableView v = read_view(item, options);
  if (v.is_stale && !options.allow_stale) return std::nullopt;
  if (v.eff_is_risk) return std::nullopt;
  if (v.is_chasing && !options.allow_chasing) return std::nullopt;
  if (v.tech_score < options.min_tech_score) return std::nullopt;
  // Only the exact text "CN" takes the CN rules; every other market, including "cn", goes to the
  // US branch.
  if (v.market == "CN") {
    const bool exempt = v.is_vol_abnormal || v.is_pullback || v.is_oversold_buy;
    // Unless it is vol-abnormal, a pullback or an oversold buy, a CN item needs a distance of at
    // most 0.025 and a change of at most 2.5. A plain change of 2.6 is dropped, while the same
    // move on a pullback is scored.
    if (!exempt && !(v.dist_to_ema20 <= 0.025 && v.change_pct <= 2.5)) return std::nullopt;
    return score_cn(v);
  }
  // A distance above 0.055 drops the item, so 0.055 itself is admitted.
  if (v.dist_to_ema20 > 0.055 || v.change_pct > 6.5 || !v.is_above_sma200) return std::nullopt;
  return score_us(v);
}

std::vector<SetupRadarItem> select_top_actionable_opportunities(const RadarSource& items,
                                                                const ActionableOptions& options) {
  std::vector<std::pair<double, ItemRef>> kept;
  for (ItemRef item : iter_radar_items(items))
    if (auto score = actionable_priority(item, options)) kept.emplace_back(*score, item);
  // The sort is stable, so equal scores keep input order; the tests expect the highest score
  // first. The cut comes before records are built, so dropped items are never converted.
  stable_sort_by_key(kept, [](const auto& p) { return p.first; });
  kept = take_top_n(std::move(kept), options.top_n);
  std::vector<SetupRadarItem> out;
  out.reserve(kept.size());
  for (const auto& [score, item] : kept) out.push_back(scored_record(item, score));
  return out;
}

std::vector<SetupRadarItem> filter_top_actionable_candidates(const RadarSource& items,
                                                             const ActionableOptions& options) {
  return select_top_actionable_opportunities(items, options);
}

// ---- entry selectors ----------------------------------------------------------------------

namespace {

// The key function is built once, on the first call, and then shared.
SortKey priority_key(ItemRef item) {
  static const KeyFunc key = _sort_key_func({"priority_score", "tech_score"});
  return key(item);
}

ItemList ranked(ItemList hits, std::optional<std::int64_t> top_n) {
  stable_sort_by_key(hits, priority_key);
  return take_top_n(std::move(hits), top_n);
}

bool passes_pullback_refinement(ItemRef item, const PullbackOptions& o) {
  // A missing vol_ratio counts as 1.0. The absolute distance is used, so dips below the EMA20 are
  // judged by their size.
  const double vol_ratio = _as_float(_get_val(item, "vol_ratio", Value(1.0)), 1.0);
  if (o.max_vol_ratio && vol_ratio > *o.max_vol_ratio) return false;
  const double dist = std::fabs(_as_float(_get_val(item, "dist_to_ema20", Value(0.0)), 0.0));
  // ATR mode replaces the max_dist_pct test entirely. The limit is atr times atr_multiplier, and
  // an ATR of zero or less means no distance test at all.
  if (o.use_atr_adaptive) {
    // A record carries no atr_pct: its range_atr_ratio (a ratio, not a percent of price)
    // serves in its place.
    const Value fallback = _get_val(item, "range_atr_ratio", Value(0.0));
    double atr = _as_float(_get_val(item, "atr_pct", fallback), 0.0);
    if (atr > 0) {
      // Values of 0.05 and up are read as percents: atr_pct 2.0 becomes 0.02, and range_atr_ratio
      // 1.2 becomes 0.012. A value of 0.03 stays a fraction.
      if (atr >= 0.05) atr /= 100.0;
      if (dist > atr * o.atr_multiplier) return false;
    }
    return true;
  }
  if (o.max_dist_pct) {
    // A value above 0.2 is a percent and is divided by 100. A value of 0.2 or less is already a
    // fraction, so a limit of 0.2 admits a distance of 0.19.
    const double limit = *o.max_dist_pct > 0.2 ? *o.max_dist_pct / 100.0 : *o.max_dist_pct;
    if (dist > limit) return false;
  }
  return true;
}

}  // namespace

ItemList get_golden_pullback_second_buys(const RadarSource& items, const PullbackOptions& options,
                                         const RadarCriteria& extra) {
  RadarCriteria criteria;
  criteria.equals.push_back({"is_pullback", true});
  criteria.exclude_risk = criteria.exclude_stale = criteria.exclude_chasing = true;
  criteria.exclude_lagging = options.exclude_lagging;
  ItemList hits = filter_radar_items(items, _merge_criteria(criteria, extra));
  // The EMA20 and volume refinement runs only on hits that already passed the merged criteria.
  std::erase_if(hits, [&](ItemRef item) { return !passes_pullback_refinement(item, options); });
  return ranked(std::move(hits), options.top_n);
}

ItemList get_launch_breakouts(const RadarSource& items, const BreakoutOptions& options, const RadarCriteria& extra) {
  RadarCriteria criteria;
  criteria.tiers = std::vector<std::string>{"L3"};
  criteria.require_buy = criteria.exclude_risk = criteria.exclude_stale = criteria.exclude_chasing = true;
  criteria.exclude_lagging = options.exclude_lagging;
  // An empty market string applies no market filter, the same as none.
  if (options.market && !options.market->empty()) criteria.markets = std::vector<std::string>{*options.market};
  criteria.min_vol_ratio = options.min_vol_ratio;
  criteria.min_change_pct = options.min_change_pct;
  criteria.sources = options.sources;
  return ranked(filter_radar_items(items, _merge_criteria(criteria, extra)), options.top_n);
}

ItemList get_engine_opportunities(const RadarSource& items, const EngineOptions& options,
                                  const RadarCriteria& extra) {
  RadarCriteria criteria;
  criteria.sources = options.sources;
  // Unlike the other entry selectors, this one keeps chasing items.
  criteria.exclude_risk = criteria.exclude_stale = true;
  return ranked(filter_radar_items(items, _merge_criteria(criteria, extra)), options.top_n);
}

ItemList get_actionable_watchlist(const RadarSource& items, std::optional<std::int64_t> top_n) {
  ItemList setups, buildups;
  for (ItemRef item : iter_radar_items(items)) {
    // Risk here is the raw is_risk flag, without the oversold exemption that actionable_priority
    // applies.
    if (read_flag(item, "is_risk")) continue;
    const Value tier_value = _get_val(item, "signal_tier", Value(""));
    // The tier is stripped and upper-cased, so " l3 " counts as L3.
    const std::string tier = truthy(tier_value) ? text::upper(text::strip(text_form(tier_value))) : "";
    const std::string quadrant = _norm_upper(_get_val(item, "quadrant", Value("UNKNOWN")));
    const double tech = _as_float(_get_val(item, "tech_score", Value(0.0)));
    const bool stale = read_flag(item, "is_stale");
    // L3 items become setups whatever their score. L1 or L2 items need a tech_score of at least
    // 4.5 and a strong quadrant. Stale items enter neither list.
    if (tier == "L3" && !stale) {
      setups.push_back(item);
    } else if ((tier == "L1" || tier == "L2") && !stale && tech >= 4.5 &&
               std::find(STRONG_QUADRANTS.begin(), STRONG_QUADRANTS.end(), quadrant) != STRONG_QUADRANTS.end()) {
      buildups.push_back(item);
    }
  }
  stable_sort_by_key(setups, priority_key);
  stable_sort_by_key(buildups, priority_key);
  ItemList joined;
  std::unordered_set<std::string> symbols;
  // Setups come before build-ups, each list already ranked, and the first item seen for a symbol
  // wins. A missing symbol and an empty symbol both key as "", so they share one slot.
  for (const ItemList* list : {&setups, &buildups})
    for (ItemRef item : *list) {
      const Value symbol = _get_val(item, "symbol", Value(""));
      if (symbols.insert(truthy(symbol) ? text_form(symbol) : "").second) joined.push_back(item);
    }
  // The cut comes after deduplication, so top_n counts distinct symbols.
  return take_top_n(std::move(joined), top_n);
}

}  // namespace velora::radar_selectors::entry
