// The real services behind the lifecycle: the radar evaluation, the selectors, the Top-N
// selection and the formation detector.
#include <string>

#include "velora/_basis.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_selectors/radar_selectors.hpp"
#include "velora/setup_lifecycle/operations.hpp"

namespace velora::setup_lifecycle {

namespace real {

// The request's name, market, market frame and config are passed as the radar's named options, and
// the symbol goes as a separate argument.
Value evaluate_radar_item(const Frame& df, const RadarRequest& r) {
  return setup_radar::evaluate_setup_radar_item(
      df, r.symbol,
      {.name = r.name, .market = r.market, .market_context_df = r.market_context_df, .config = r.config});
}

ItemList golden_pullbacks(const SetupRadarDigest& digest) {
  return radar_selectors::get_golden_pullback_second_buys(digest);
}

ItemList launch_breakouts(const SetupRadarDigest& digest) { return radar_selectors::get_launch_breakouts(digest); }

ItemList volume_surges(const SetupRadarDigest& digest) {
  // Only surges whose volume ratio is at least 1.5 are kept, and items flagged as risk are
  // excluded.
  return radar_selectors::get_volume_surges(digest, {.min_vol_ratio = 1.5}, {.exclude_risk = true});
}

ItemList oversold_stabilized(const SetupRadarDigest& digest) {
  return radar_selectors::get_high_quality_oversold_stabilized(digest);
}

std::vector<SetupRadarItem> top_actionable(const ItemList& items, std::int64_t top_n, double min_tech_score) {
  return radar_selectors::select_top_actionable_opportunities(items, {.top_n = top_n, .min_tech_score = min_tech_score});
}

Value bullish_patterns(const Frame& df, int lookback, int min_strength) {
  // DatedBars wraps the frame, labelled "df", before the pattern search reads the bars;
  // confirmation is always enabled and only the strength threshold varies.
  const DatedBars bars(df, "df");
  return _basis::get_recent_bullish_patterns(*bars, lookback,
                                             {.enable_confirmation = true, .min_strength = min_strength});
}

// Returns the plain function as a std::function, the type of the service slot that track_dated
// calls and that the tests overwrite with a lambda.
std::function<Value(const Frame&, const RadarRequest&)> evaluate_radar_item_service() { return evaluate_radar_item; }

std::function<Value(const Frame&, int, int)> bullish_patterns_service() { return bullish_patterns; }

}  // namespace real

const LifecycleServices& real_lifecycle_services() {
  // Built once, on the first call, and returned by reference; callers such as the tests copy it
  // and replace members on their copy, so this shared instance never changes.
  static const LifecycleServices services{};
  return services;
}

}  // namespace velora::setup_lifecycle
