/*
 * Builds the oversold selectors on the shared primitives. Each get_ function starts from a base
 * criteria record that always excludes stale and chasing items, and risk items on request, and
 * adds its own stage, entry-mode or threshold keys. ranked_list then merges that base with the
 * caller's extras, moves the stage and threshold keys into an OversoldFilter, and filters through
 * filter_oversold. The hits are stably sorted by _oversold_quality_key in descending order and cut
 * to top_n, so items with equal keys keep their input order.
 */
#include "velora/radar_selectors/oversold.hpp"

#include <cmath>

#include "velora/core/value.hpp"
#include "velora/radar_selectors/oversold/internal.hpp"
#include "velora/radar_selectors/primitives/internal.hpp"

namespace velora::radar_selectors::oversold {

namespace {

// A missing field, a present null and text that does not parse all read as 0.0, so an item lacking
// a score sorts as if it scored zero.
double num(ItemRef item, std::string_view key) { return _as_float(_get_val(item, key, Value(0.0))); }

// The stage and threshold criteria of the filter, as a criteria record.
RadarCriteria as_criteria(const OversoldFilter& f) {
  RadarCriteria c;
  c.oversold_stages = f.oversold_stages;
  c.min_bottom_score = f.min_bottom_score;
  c.min_drawdown = f.min_drawdown;
  c.max_rebound_from_low = f.max_rebound_from_low;
  c.entry_modes = f.entry_modes;
  return c;
}

// Merges a list's own criteria with the caller's, hands the stage and threshold keys to the
// filter's parameters (its default stages when none is set) and the rest on as its extras;
// then ranks by quality and cuts.
ItemList ranked_list(const RadarSource& items, const RadarCriteria& base, const RadarCriteria& extra,
                     std::optional<std::int64_t> top_n) {
  // Stage sets are intersected, so a caller's extra stages can only narrow the base; a disjoint
  // pair leaves an empty set that is present and matches no item.
  RadarCriteria rest = _merge_criteria(base, extra);
  OversoldFilter filter;
  // Only an absent stage set keeps the filter's default stages; the thresholds below overwrite
  // whatever the filter held, even with an absent value.
  if (rest.oversold_stages) filter.oversold_stages = std::move(rest.oversold_stages);
  filter.min_bottom_score = rest.min_bottom_score;
  filter.min_drawdown = rest.min_drawdown;
  filter.max_rebound_from_low = rest.max_rebound_from_low;
  filter.entry_modes = std::move(rest.entry_modes);
  // Cleared so that filter_oversold, which merges the filter's criteria with these extras, sees
  // each of these keys only once.
  rest.oversold_stages.reset();
  rest.min_bottom_score.reset();
  rest.min_drawdown.reset();
  rest.max_rebound_from_low.reset();
  rest.entry_modes.reset();
  ItemList hits = filter_oversold(items, filter, rest);
  stable_sort_by_key(hits, _oversold_quality_key);
  return take_top_n(std::move(hits), top_n);
}

RadarCriteria fresh_only(bool exclude_risk) {
  RadarCriteria c;
  c.exclude_risk = exclude_risk;
  c.exclude_stale = c.exclude_chasing = true;
  return c;
}

}  // namespace

SortKey _oversold_quality_key(ItemRef it) {
  // The fourth slot stays 0.0 and is never compared, because n is 3.
  return SortKey{{num(it, "oversold_bottom_score"), num(it, "tech_score"), std::fabs(num(it, "oversold_drawdown")), 0.0},
                 3};
}

ItemList filter_oversold(const RadarSource& items, const OversoldFilter& filter, const RadarCriteria& extra) {
  return filter_radar_items(items, _merge_criteria(as_criteria(filter), extra));
}

ItemList get_high_quality_oversold_stabilized(const RadarSource& items, const StabilizedOptions& options,
                                              const RadarCriteria& extra) {
  RadarCriteria base = fresh_only(options.exclude_risk);
  base.oversold_stages = std::vector<std::string>{TRIGGERED};
  base.min_bottom_score = options.min_bottom_score;
  base.min_drawdown = options.min_drawdown;
  return ranked_list(items, base, extra, options.top_n);
}

ItemList get_oversold_early_birds(const RadarSource& items, const EarlyBirdOptions& options,
                                  const RadarCriteria& extra) {
  RadarCriteria base = fresh_only(options.exclude_risk);
  base.entry_modes = std::vector<std::string>{"EARLY_BIRD", "EARLY_BIRD_SNIPE"};
  return ranked_list(items, base, extra, options.top_n);
}

ItemList get_oversold_watchlist(const RadarSource& items, const WatchlistOptions& options,
                                const RadarCriteria& extra) {
  RadarCriteria base = fresh_only(options.exclude_risk);
  base.oversold_stages = std::vector<std::string>{WAITING_DAILY};
  base.min_bottom_score = options.min_bottom_score;
  base.min_drawdown = options.min_drawdown;
  base.max_rebound_from_low = options.max_rebound_from_low;
  return ranked_list(items, base, extra, options.top_n);
}

ItemList get_oversold_alerts(const RadarSource& items, const AlertOptions& options, const RadarCriteria& extra) {
  RadarCriteria base = fresh_only(options.exclude_risk);
  base.oversold_stages = std::vector<std::string>{OVERSOLD_ALERT};
  base.min_drawdown = options.min_drawdown;
  return ranked_list(items, base, extra, options.top_n);
}

}  // namespace velora::radar_selectors::oversold
