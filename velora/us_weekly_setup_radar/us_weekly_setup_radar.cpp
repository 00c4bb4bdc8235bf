// The weekly radar: the shared scoring and pool scan under the weekly windows and texts.
#include "velora/us_weekly_setup_radar.hpp"

#include "velora/us_radar_core/internal.hpp"

namespace velora::us_weekly_setup_radar {

namespace {

using us_radar_core::WEEKLY_RADAR;

// Core builds a generic item from a Score; fixing the item and quadrant types here gives the
// weekly item with is_above_sma40 and the weekly rotation quadrant.
USSetupRadarItem item_of(std::string_view symbol, std::string_view name, us_radar_core::Score s) {
  return us_radar_core::item_of<USSetupRadarItem, USRotationQuadrant>(symbol, name, std::move(s));
}

}  // namespace

std::optional<USSetupRadarItem> evaluate_us_opportunity_item(std::string_view symbol, const Frame& df,
                                                             const Frame& benchmark_df,
                                                             const USRegimeSnapshot* macro_snapshot,
                                                             std::string_view name, double rank_percentile) {
  // All scoring runs in core under the WEEKLY_RADAR windows; a nullopt from core, as for fewer
  // than 25 rows, is passed on unchanged.
  std::optional<us_radar_core::Score> s =
      us_radar_core::evaluate_item(WEEKLY_RADAR, symbol, df, benchmark_df, macro_snapshot, rank_percentile);
  if (!s) return std::nullopt;
  return item_of(symbol, name, std::move(*s));
}

USSetupRadarSummary analyze_us_weekly_setup_radar(const RotationPool& target_dfs, const Frame& benchmark_df,
                                                  const Frame* cash_df, const NameMap* names,
                                                  const USRegimeSnapshot* macro_snapshot) {
  // The rotation metrics read the pool as given: so does the scan, read and checked once here.
  const us_radar_core::PoolTables tables(WEEKLY_RADAR, target_dfs, benchmark_df, cash_df);
  // A caller's snapshot is used as it is; only without one is it computed from the checked
  // benchmark and cash tables.
  const USRegimeSnapshot snapshot =
      macro_snapshot ? *macro_snapshot : us_regime::get_latest_us_regime_snapshot(tables.benchmark(), tables.cash());
  // The metrics read the same checked tables, and the momenta taken from them set each ticker's
  // percentile in the scan.
  const auto metrics =
      us_weekly_playbook::compute_us_weekly_rotation_metrics(tables.pool(), tables.benchmark(), tables.cash());
  return us_radar_core::scan_pool<USSetupRadarItem>(
      WEEKLY_RADAR, tables.pool(), names, snapshot, us_radar_core::momenta_of(metrics),
      [&](const std::string& ticker, const Frame& table, const std::string& name, double percentile) {
        // score_item, not evaluate_item, scores each table; it takes the one shared snapshot by
        // pointer, and the lambda holds `snapshot` and `tables` by reference, so it is used only
        // within this call.
        std::optional<us_radar_core::Score> s =
            us_radar_core::score_item(WEEKLY_RADAR, ticker, table, tables.benchmark(), &snapshot, percentile);
        return s ? std::optional(item_of(ticker, name, std::move(*s))) : std::nullopt;
      });
}

}  // namespace velora::us_weekly_setup_radar
