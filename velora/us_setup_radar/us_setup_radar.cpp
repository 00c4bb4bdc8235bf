// The daily radar: the shared scoring and pool scan under the daily windows and texts, the
// unified entry for both timeframes and its weekly resampling.
#include "velora/us_setup_radar.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/text.hpp"
#include "velora/us_radar_core/internal.hpp"
#include "velora/us_setup_radar/internal.hpp"

namespace velora::us_setup_radar {

namespace {

using us_radar_core::DAILY_RADAR;

// Both the single-item call and the pool scan build their records here, through the core helper
// bound to the daily item and quadrant types.
USSetupRadarItem item_of(std::string_view symbol, std::string_view name, us_radar_core::Score s) {
  return us_radar_core::item_of<USSetupRadarItem, USRotationQuadrant>(symbol, name, std::move(s));
}

}  // namespace

// Scores one table under the daily windows. It gives nullopt when the core refuses the table, for
// example with fewer than 200 rows, an empty table or an empty benchmark.
std::optional<USSetupRadarItem> evaluate_us_opportunity_item(std::string_view symbol, const Frame& df,
                                                             const Frame& benchmark_df,
                                                             const USRegimeSnapshot* macro_snapshot,
                                                             std::string_view name, double rank_percentile) {
  std::optional<us_radar_core::Score> s =
      us_radar_core::evaluate_item(DAILY_RADAR, symbol, df, benchmark_df, macro_snapshot, rank_percentile);
  if (!s) return std::nullopt;
  return item_of(symbol, name, std::move(*s));
}

USSetupRadarSummary analyze_us_setup_radar(const RotationPool& target_dfs, const Frame& benchmark_df,
                                           const Frame* cash_df, const NameMap* names) {
  // The rotation metrics read the pool as given: so does the scan, read and checked once here.
  const us_radar_core::PoolTables tables(DAILY_RADAR, target_dfs, benchmark_df, cash_df);
  // The snapshot is built before the scan because each item's macro score reads it.
  const USRegimeSnapshot snapshot = us_regime::get_latest_us_regime_snapshot(tables.benchmark(), tables.cash());
  // The rotation metrics yield the momenta that momenta_of turns into the pool percentiles
  // scan_pool hands to each item.
  const auto metrics = us_playbook::compute_us_rotation_metrics(tables.pool(), tables.benchmark(), tables.cash());
  return us_radar_core::scan_pool<USSetupRadarItem>(
      DAILY_RADAR, tables.pool(), names, snapshot, us_radar_core::momenta_of(metrics),
      [&](const std::string& ticker, const Frame& table, const std::string& name, double percentile) {
        // Each ticker is scored against the benchmark PoolTables read, with the shared snapshot
        // and its pool percentile.
        std::optional<us_radar_core::Score> s =
            us_radar_core::score_item(DAILY_RADAR, ticker, table, tables.benchmark(), &snapshot, percentile);
        return s ? std::optional(item_of(ticker, name, std::move(*s))) : std::nullopt;
      });
}

Frame _resample_ohlcv_to_weekly(const Frame& df, std::string_view what) {
  if (df.empty()) return df;
  // storage holds any reordered copy that bars may refer to, so it must outlive bars.
  std::optional<Frame> storage;
  const Frame& bars = sorted_dated_bars(df, storage, what);
  require_dates(bars, what);
  std::vector<std::pair<std::string, std::vector<double>>> columns;
  // Only these five columns are kept, so an extra column such as "amount" drops out; a missing one
  // is a KeyError.
  for (const char* name : {"open", "high", "low", "close", "volume"}) columns.emplace_back(name, numeric_values(bars, name));
  // dropna removes every week that has a missing value after the W-FRI aggregation.
  return resample_ohlcv(Frame(bars.index(), std::move(columns)), "W-FRI").dropna();
}

USRadarResult analyze_us_radar(const RotationPool& target_dfs, const Frame& benchmark_df, const Frame* cash_df,
                               const NameMap* names, std::string_view timeframe, bool auto_resample) {
  // Normalises the timeframe text, so " w " and "Weekly" become "W" and "WEEKLY".
  const std::string tf(text::strip(text::upper(timeframe)));
  if (tf == "W" || tf == "WEEK" || tf == "WEEKLY") {
    // The regime of the tables as given (on their dates): daily input gates the weekly scan by
    // the daily regime.
    std::optional<Frame> bench_storage, cash_storage;
    const Frame& bench = dated_table(benchmark_df, bench_storage);
    const Frame* cash = cash_df ? &dated_table(*cash_df, cash_storage) : nullptr;
    // The regime is read on the daily tables, before any resampling, so both timeframes share one
    // snapshot.
    const USRegimeSnapshot snapshot = us_regime::get_latest_us_regime_snapshot(bench, cash);
    // Without resampling the caller's tables pass as they are, so daily bars count as weeks.
    if (!auto_resample)
      return us_weekly_setup_radar::analyze_us_weekly_setup_radar(target_dfs, bench, cash, names, &snapshot);
    // An absent or empty table passes as it is.
    RotationPool pool;
    pool.reserve(target_dfs.size());
    for (const auto& [ticker, table] : target_dfs)
      pool.emplace_back(ticker, !table || table->empty()
                                    ? table
                                    : SharedTable(_resample_ohlcv_to_weekly(*table, "bars of " + ticker)));
    const Frame weekly_bench = _resample_ohlcv_to_weekly(bench, dated_what(benchmark_df, "benchmark_df"));
    std::optional<Frame> weekly_cash;
    // Cash is resampled only when present and non-empty; otherwise the original pointer, null or
    // empty, is passed on.
    if (cash && !cash->empty()) weekly_cash = _resample_ohlcv_to_weekly(*cash, dated_what(*cash_df, "cash_df"));
    return us_weekly_setup_radar::analyze_us_weekly_setup_radar(pool, weekly_bench, weekly_cash ? &*weekly_cash : cash,
                                                                names, &snapshot);
  }
  // Any other text throws before any table is read, so "M", "" and "weeks" fail even with an empty
  // benchmark.
  if (tf != "D" && tf != "DAY" && tf != "DAILY") throw ValueError("timeframe 必须是 D/daily 或 W/weekly");
  return analyze_us_setup_radar(target_dfs, benchmark_df, cash_df, names);
}

}  // namespace velora::us_setup_radar
