/*
 * Implements the watch and risk selectors. Watch selectors and get_stale_signals build a base
 * RadarCriteria from their options, tighten it with the caller's extra through _merge_criteria,
 * filter, then rank. The breakdown and overextension selectors walk the items and drop entries
 * with erase_if on direct field reads. Every selector ends in `ranked`: a stable sort by key, then
 * take_top_n. Static KeyFuncs are built once, on the first call.
 */
#include "velora/radar_selectors/watchlist_risk.hpp"

#include <cmath>

#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_selectors/primitives/internal.hpp"

namespace velora::radar_selectors::watchlist_risk {

namespace {

// The fallback only covers a missing key. A key present with null reads 0.0 through _as_float's
// default.
double num(ItemRef item, std::string_view key, double fallback) {
  return _as_float(_get_val(item, key, Value(fallback)));
}
// The text form of a field (null reads "None", as any other value's text form).
std::string text_of(ItemRef item, std::string_view key, std::string_view fallback) {
  return text_form(_get_val(item, key, Value(std::string(fallback))));
}
// `test` applied to a field's text form; without a copy when the item holds text there.
template <class Test>
bool text_test(ItemRef item, std::string_view key, std::string_view fallback, Test test) {
  // text_view gives a view when the item holds text there. Anything else goes through its text
  // form.
  if (const auto text = text_view(item, key)) return test(*text);
  return test(std::string_view(text_of(item, key, fallback)));
}

template <class KeyOf>
ItemList ranked(ItemList hits, KeyOf key_of, std::optional<std::int64_t> top_n, bool descending = true) {
  // Stable, so equal keys keep the walk order. With top_n nullopt, everything is kept.
  stable_sort_by_key(hits, key_of, descending);
  return take_top_n(std::move(hits), top_n);
}

}  // namespace

// ---- watch family -------------------------------------------------------------------------

ItemList get_high_quality_setups(const RadarSource& items, const HighQualityOptions& options,
                                 const RadarCriteria& extra) {
  RadarCriteria base;
  base.tiers = std::vector<std::string>{"L1", "L2"};
  base.quadrants = options.quadrants;
  base.min_tech_score = options.min_tech_score;
  base.exclude_risk = base.exclude_stale = base.exclude_chasing = true;
  // Built once and shared by every call.
  static const KeyFunc key = _sort_key_func({"priority_score", "tech_score"});
  // Merging only tightens, so extra can narrow the L1/L2 tiers or raise the floor but never widen
  // either.
  return ranked(filter_radar_items(items, _merge_criteria(base, extra)), key, options.top_n);
}

ItemList get_relative_strength_leaders(const RadarSource& items, const LeaderOptions& options,
                                       const RadarCriteria& extra) {
  RadarCriteria base;
  base.min_rs_percentile = options.min_rs_percentile;
  base.exclude_risk = true;
  base.quadrants = options.quadrants;
  static const KeyFunc key = _sort_key_func({"rs_percentile", "tech_score"});
  return ranked(filter_radar_items(items, _merge_criteria(base, extra)), key, options.top_n);
}

ItemList get_volume_surges(const RadarSource& items, const SurgeOptions& options, const RadarCriteria& extra) {
  RadarCriteria base;
  base.min_vol_ratio = options.min_vol_ratio;
  return ranked(
      filter_radar_items(items, _merge_criteria(base, extra)),
      [](ItemRef it) {
        // A missing or unreadable vol_ratio reads 1.0. The second key is |change_pct|, so -6
        // outranks 4 at equal ratio.
        return SortKey{{_as_float(_get_val(it, "vol_ratio", Value(1.0)), 1.0),
                        std::fabs(num(it, "change_pct", 0.0)), 0.0, 0.0},
                       2};
      },
      options.top_n);
}

// ---- risk family --------------------------------------------------------------------------

namespace {

// A failed structure, by state code or by the reason the radar writes for it.
bool structure_failed(ItemRef item) {
  // An exact match, so " FAILED" with a leading space is not a failure.
  if (text_test(item, "curr_state", "", [](std::string_view state) {
        return state == "结构失效" || state == "FAILED" || state == "BOTTOM_FAILED";
      }))
    return true;
  // A substring test, so a reason that merely contains the failure text counts.
  return text_test(item, "risk_reason", "",
                   [](std::string_view reason) { return reason.find("结构失效") != std::string_view::npos; });
}

// An oversold bottom in progress with a well-formed base: its sell signal is expected.
bool healthy_bottom(ItemRef item) {
  // A missing status reads "NONE". The match is exact, so lower-case "triggered" is not a bottom
  // in progress.
  const bool stage = text_test(item, "oversold_status", "NONE", [](std::string_view s) {
    return s == "TRIGGERED" || s == "WAITING_DAILY";
  });
  // Inclusive: a score of exactly 5.0 is healthy.
  return stage && num(item, "oversold_bottom_score", 0.0) >= 5.0;
}

bool profit_exit(ItemRef item) {
  // Upper-cased first, so "profit_lock" counts.
  const std::string exit = text::upper(text_of(item, "exit_type", ""));
  return exit == "PROFIT_LOCK" || exit == "PARABOLIC_PROFIT";
}

}  // namespace

ItemList get_breakdown_risks(const RadarSource& items, const BreakdownOptions& options, const RadarCriteria& extra) {
  // No base criteria exists here to merge with, so a non-empty extra filters directly. Otherwise
  // every item is walked.
  ItemList seq = extra != RadarCriteria{} ? filter_radar_items(items, extra) : iter_radar_items(items);
  // Drops, in order: items with neither flag; healthy bottoms whose structure has not failed; and,
  // under breakdown_only, profit exits.
  std::erase_if(seq, [&](ItemRef item) {
    const bool risk = read_flag(item, "is_risk");
    const bool sell = read_flag(item, "has_sell_signal");
    if (!risk && !sell) return true;
    if (!structure_failed(item) && healthy_bottom(item)) return true;
    return options.breakdown_only && profit_exit(item);
  });
  // Ascending. A missing tech_score reads 0.0, so it lands between negative and positive scores.
  return ranked(std::move(seq), [](ItemRef it) { return num(it, "tech_score", 0.0); }, options.top_n, false);
}

ItemList get_overextended_warnings(const RadarSource& items, const OverextendedOptions& options) {
  ItemList seq = iter_radar_items(items);
  std::erase_if(seq, [&](ItemRef item) {
    // Kept when chasing or strictly above the threshold. A NaN distance fails `>`, so it is
    // dropped unless the item is chasing.
    return !read_flag(item, "is_chasing") && !(num(item, "dist_to_ema20", 0.0) > options.dist_threshold);
  });
  // Furthest above EMA20 first, so chasing items below it sink to the end.
  return ranked(std::move(seq), [](ItemRef it) { return num(it, "dist_to_ema20", 0.0); }, options.top_n);
}

ItemList get_stale_signals(const RadarSource& items, std::optional<std::int64_t> top_n) {
  RadarCriteria criteria;
  // An item without is_stale does not match, as equals never treats a missing key as a value.
  criteria.equals.push_back({"is_stale", true});
  criteria.exclude_risk = true;
  static const KeyFunc key = _sort_key_func({"tech_score", "priority_score"});
  return ranked(filter_radar_items(items, criteria), key, top_n);
}

}  // namespace velora::radar_selectors::watchlist_risk
