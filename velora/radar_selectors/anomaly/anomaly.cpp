/*
 * Each selector runs the same path. The caller's criteria narrow the source first. Then
 * _extract_anomaly_candidates drops items by risk flag, lagging quadrant, anomaly code and an
 * optional z-score floor. Last, ranked stable-sorts the survivors on a per-selector key and cuts
 * them to top_n. Codes and quadrants are compared after stripping and upper-casing, so callers may
 * pass kinds in any case. filter_actionable_anomalies skips the shared extractor and instead tests
 * each item against a list of allowed codes, with no floor.
 */
#include "velora/radar_selectors/anomaly.hpp"

#include <algorithm>

#include "velora/core/value.hpp"
#include "velora/radar_selectors/anomaly/internal.hpp"
#include "velora/radar_selectors/primitives/internal.hpp"

namespace velora::radar_selectors::anomaly {

namespace {

// A field's number as the family reads it: a missing field takes `fallback`, a present value
// that is not a number reads as 0.0.
double num(ItemRef item, std::string_view key, double fallback) {
  return _as_float(_get_val(item, key, Value(fallback)));
}

// Whether a text field, stripped and in upper case, is `normalized`; `fallback` when missing.
bool norm_field_is(ItemRef item, std::string_view key, const char* fallback, std::string_view normalized) {
  // A text value is compared in place; any other present value, or the fallback when the field is
  // missing, goes through _norm_upper first. With fallback NONE, an item lacking the code matches
  // a request for NONE.
  if (const auto text = text_view(item, key)) return norm_upper_equals(*text, normalized);
  return _norm_upper(_get_val(item, key, Value(fallback))) == normalized;
}
bool code_is(ItemRef item, std::string_view normalized) {
  return norm_field_is(item, "vol_anomaly_type", "NONE", normalized);
}

// The source after the caller's criteria; the filter is skipped when there are none.
ItemList criteria_first(const RadarSource& items, const std::optional<RadarCriteria>& criteria) {
  // An engaged but default-constructed criteria set counts as none, so the whole source comes back
  // from iter_radar_items.
  if (criteria && *criteria != RadarCriteria{}) return filter_radar_items(items, *criteria);
  return iter_radar_items(items);
}

template <class KeyOf>
ItemList ranked(ItemList hits, KeyOf key_of, std::optional<std::int64_t> top_n) {
  // The stable sort keeps source order among equal keys, and the tests expect larger keys first
  // and a NaN key last. The cut comes after the sort so top_n keeps the best; a top_n of zero
  // yields an empty list.
  stable_sort_by_key(hits, key_of);
  return take_top_n(std::move(hits), top_n);
}

// Fills three key slots, leaves the fourth at 0.0, and passes 3 as the count to SortKey.
SortKey key3(double a, double b, double c) { return SortKey{{a, b, c, 0.0}, 3}; }

}  // namespace

ItemList _extract_anomaly_candidates(const RadarSource& items, std::string_view target_type, bool exclude_risk,
                                     bool exclude_lagging, std::optional<double> min_zscore,
                                     const std::optional<RadarCriteria>& kwargs) {
  ItemList seq = criteria_first(items, kwargs);
  // The target is normalized once, so a call with breakout_expansion matches a stored
  // BREAKOUT_EXPANSION.
  const std::string target = _norm_upper(Value(std::string(target_type)));
  std::erase_if(seq, [&](ItemRef item) {
    if (exclude_risk && read_flag(item, "is_risk")) return true;
    // A missing quadrant reads as UNKNOWN and is kept; lagging in any case is dropped.
    if (exclude_lagging && norm_field_is(item, "quadrant", "UNKNOWN", "LAGGING")) return true;
    if (!code_is(item, target)) return true;
    // NaN compares false: an unreadable score is not below the floor.
    return min_zscore && num(item, "vol_zscore", 0.0) < *min_zscore;
  });
  return seq;
}

ItemList select_breakout_anomalies(const RadarSource& items, const BreakoutAnomalyOptions& options,
                                   const RadarCriteria& extra) {
  // Risk items are always dropped here; lagging ones only on request.
  auto hits = _extract_anomaly_candidates(items, "BREAKOUT_EXPANSION", true, options.exclude_lagging,
                                          options.min_zscore, extra);
  return ranked(
      std::move(hits),
      [](ItemRef it) {
        // Example: at equal z-score 2.0, range 1.2 beats a missing range (read as 1.0), which
        // beats 0.8 even when the 0.8 item has the higher tech_score.
        return key3(num(it, "vol_zscore", 0.0), num(it, "range_atr_ratio", 1.0), num(it, "tech_score", 0.0));
      },
      options.top_n);
}

ItemList select_stopping_volume_candidates(const RadarSource& items, std::optional<std::int64_t> top_n,
                                           const RadarCriteria& extra) {
  auto hits = _extract_anomaly_candidates(items, "STOPPING_VOLUME", true, false, std::nullopt, extra);
  return ranked(
      std::move(hits),
      [](ItemRef it) {
        return key3(num(it, "oversold_bottom_score", 0.0), num(it, "vol_zscore", 0.0), num(it, "tech_score", 0.0));
      },
      top_n);
}

ItemList select_churning_risk_items(const RadarSource& items, std::optional<std::int64_t> top_n,
                                    const RadarCriteria& extra) {
  auto hits = _extract_anomaly_candidates(items, "CHURNING_STAGNATION", false, false, std::nullopt, extra);
  return ranked(std::move(hits), [](ItemRef it) { return num(it, "vol_zscore", 0.0); }, top_n);
}

ItemList select_dry_up_coiling_items(const RadarSource& items, std::optional<std::int64_t> top_n,
                                     const RadarCriteria& extra) {
  auto hits = _extract_anomaly_candidates(items, "VOLUME_DRY_UP", true, false, std::nullopt, extra);
  return ranked(
      std::move(hits),
      [](ItemRef it) { return SortKey{{num(it, "tech_score", 0.0), -num(it, "vol_zscore", 0.0), 0.0, 0.0}, 2}; },
      top_n);
}

ItemList filter_actionable_anomalies(const RadarSource& items, const ActionableAnomalyOptions& options,
                                     const RadarCriteria& extra) {
  std::vector<std::string> allowed;
  allowed.reserve(options.allowed_types.size());
  // Allowed kinds are normalized once before the scan rather than per item.
  for (const auto& t : options.allowed_types) allowed.push_back(_norm_upper(Value(t)));
  ItemList hits = criteria_first(items, extra);
  std::erase_if(hits, [&](ItemRef item) {
    if (read_flag(item, "is_risk")) return true;
    return std::none_of(allowed.begin(), allowed.end(), [&](const std::string& code) { return code_is(item, code); });
  });
  return ranked(
      std::move(hits),
      [](ItemRef it) { return SortKey{{num(it, "priority_score", 0.0), num(it, "vol_zscore", 0.0), 0.0, 0.0}, 2}; },
      options.top_n);
}

}  // namespace velora::radar_selectors::anomaly
