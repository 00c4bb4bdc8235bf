#pragma once
// The weekly US opportunity radar: the daily radar's scoring, states and texts at the last
// bar of weekly tables, every window counted in weeks: EMA4, SMA10 and SMA40 in place of
// EMA20, SMA50 and SMA200, a 4-week volume base, 25 rows at least, the weekly rotation
// metrics and quadrant, and two action texts of its own ("周均线", "KAMA/EMA4").
//
// With 25 to 39 rows the 40-week average is undefined and the last close stands in for it;
// every comparison with it is strict, so is_above_sma40 is false and PULLBACK_BUY never
// applies, while bullish alignment needs only close > EMA4 > SMA10 then.
//
// The rules live once in us_radar_core; this module does not use the daily radar or the
// daily US playbook. Tables are taken as weekly as they come: nothing here resamples.
// Dates: a table's time index, else its date column (as core reads it). An item's own bars
// are sorted; the benchmark, and in a pool scan every table long enough to be scored, are
// read as given: one row a date, ascending strictly. A row without a date or a date given
// twice is a ValueError.
//
// State of the shared objects:
//   USRadarState, DEFENSIVE_ETF_SYMBOLS   constants, the same objects as the daily radar's
//   items and summaries                   made per call and handed to the caller
#include <optional>
#include <string>
#include <string_view>

#include "velora/core/frame.hpp"
#include "velora/us_radar_core.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_weekly_playbook.hpp"

namespace velora::us_weekly_setup_radar {

using us_radar_core::DEFENSIVE_ETF_SYMBOLS;
using us_radar_core::US_RADAR_STATES;
using us_radar_core::USRadarState;
using us_weekly_playbook::RotationPool;
using USRotationQuadrant = us_weekly_playbook::USWeeklyRotationQuadrant;
using us_regime::USMarketRegime;
using us_regime::USRegimeSnapshot;
using NameMap = us_radar_core::NameMap;

// "单个美股 ETF 的机会雷达分析条目" on weekly bars; the daily item's fields with
// is_above_sma40 in place of is_above_sma200. change_pct_1d is against the previous week,
// change_pct_5d five weeks back, volume_ratio against the four weeks before the last.
struct USSetupRadarItem {
  std::string symbol;
  std::string name;
  std::string date;               // label of the last weekly bar
  double close;
  double change_pct_1d;
  double change_pct_5d;
  double volume_ratio;
  USRadarState radar_state;
  double composite_score;
  double trend_score;
  double momentum_score;
  double pullback_score;
  double macro_score;
  USRotationQuadrant quadrant;
  bool is_above_sma40;
  bool is_ema_bull_aligned;       // close > EMA4 > SMA10, SMA10 > SMA40 (or no SMA40 yet)
  double er_efficiency;
  double adx_value;
  double rs_percentile;           // within the last 60 weeks' range (all of them when fewer)
  double key_support;             // EMA4 when bull-aligned, else SMA10
  std::string action_suggestion;
  bool operator==(const USSetupRadarItem&) const = default;
};

// "全美股池雷达扫描汇总报告" of weekly items.
using USSetupRadarSummary = us_radar_core::RadarSummary<USSetupRadarItem>;

// The daily scoring on weekly bars: nullopt under 25 rows (exactly 25 are scored) and in the
// daily item's other cases; errors as there.
std::optional<USSetupRadarItem> evaluate_us_opportunity_item(std::string_view symbol, const Frame& df,
                                                             const Frame& benchmark_df,
                                                             const USRegimeSnapshot* macro_snapshot = nullptr,
                                                             std::string_view name = "",
                                                             double rank_percentile = 50.0);

// The daily pool scan on weekly tables: `macro_snapshot` when given is used as it is (and
// dates the summary); without one the snapshot is computed from the benchmark and cash as
// given (the daily regime rules on weekly bars: an empty benchmark, or one under 50 rows,
// is its ValueError; no cash table: nullptr). Percentiles come from the weekly rotation
// metrics (53 rows at least); tables under 25 rows are skipped.
USSetupRadarSummary analyze_us_weekly_setup_radar(const RotationPool& target_dfs, const Frame& benchmark_df,
                                                  const Frame* cash_df = nullptr, const NameMap* names = nullptr,
                                                  const USRegimeSnapshot* macro_snapshot = nullptr);

}  // namespace velora::us_weekly_setup_radar
