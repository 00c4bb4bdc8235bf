#pragma once
// The daily US opportunity radar ("美股机会雷达"): scores each US ETF of a pool at its last
// daily bar on a 0 to 10 scale (trend 0-4, relative momentum 0-3, pullback 0-2, macro 0-1)
// and places it in one of five states, with a Chinese action text; the unified entry also
// runs the weekly radar on Friday-labelled weekly bars.
//
// The rules live once in us_radar_core (shared with us_weekly_setup_radar): this module
// names its daily windows (EMA20, SMA50, SMA200, a 20-bar volume base, 200 rows at least)
// and its records. Everything is a pure call: tables in, a new item or summary out; the
// caller's tables are never changed. Nothing is caught: an error of the macro snapshot, the
// rotation metrics or one symbol's scoring ends the call with no partial summary.
//
// Dates: a table's time index, else its date column (as core reads it). An item's own bars
// are sorted here; the benchmark, and in a pool scan every table long enough to be scored,
// are read as given: one row a date, ascending strictly. The weekly road of the unified
// entry sorts what it resamples. A row without a date or a date given twice is a ValueError
// everywhere.
//
// What it touches: us_regime's snapshot, us_playbook's daily rotation metrics and quadrant,
// us_weekly_playbook's adaptive average, velora::ta, core resampling and bar dates.
//
// State of the shared objects:
//   USRadarState, DEFENSIVE_ETF_SYMBOLS   constants (one of each for both timeframes)
//   items and summaries                   made per call and handed to the caller
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velora/core/frame.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_radar_core.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_weekly_setup_radar.hpp"

namespace velora::us_setup_radar {

using us_radar_core::DEFENSIVE_ETF_SYMBOLS;
using us_radar_core::US_RADAR_STATES;
using us_radar_core::USRadarState;
using us_playbook::RotationPool;
using us_playbook::USRotationQuadrant;
using us_regime::USMarketRegime;
using us_regime::USRegimeSnapshot;
using NameMap = us_radar_core::NameMap;

// "单个美股 ETF 的机会雷达分析条目": one scored ETF. Prices and percentages 2 decimals,
// adx_value and rs_percentile 1.
struct USSetupRadarItem {
  std::string symbol;             // as the pool keys it
  std::string name;               // the ticker when no name was given
  std::string date;               // last bar, "%Y-%m-%d"
  double close;
  double change_pct_1d;           // percent against the previous close
  double change_pct_5d;           // percent against the close five bars earlier
  double volume_ratio;            // last volume / mean of the 20 before it
  USRadarState radar_state;
  double composite_score;         // 0-10, the four unrounded scores summed, then rounded
  double trend_score;             // 0-4
  double momentum_score;          // 0-3
  double pullback_score;          // 0-2
  double macro_score;             // 0-1
  USRotationQuadrant quadrant;    // relative strength against the benchmark
  bool is_above_sma200;
  bool is_ema_bull_aligned;       // close > EMA20 > SMA50, SMA50 > SMA200 (or no SMA200 yet)
  double er_efficiency;
  double adx_value;
  double rs_percentile;           // close/benchmark within its 60-bar range, 0-100 (NaN: unknown)
  double key_support;             // EMA20 when bull-aligned, else SMA50
  std::string action_suggestion;
  bool operator==(const USSetupRadarItem&) const = default;
};
using USRadarItem = USSetupRadarItem;

// "全美股池雷达扫描汇总报告": a scanned pool, dated by its macro snapshot.
using USSetupRadarSummary = us_radar_core::RadarSummary<USSetupRadarItem>;
using USRadarSummary = USSetupRadarSummary;

// Scores `df` (daily bars: open, high, low, close, volume; a date index or a date column;
// read in date order) at its last bar. nullopt when `df` is shorter than 200 rows, when
// `benchmark_df` is empty, or when the benchmark's closes (its index matched
// to the symbol's dates exactly, then carried forward) leave a date of the symbol without a
// value: a benchmark starting later, one on row numbers. No snapshot: macro score 0.5 and no
// defensive regime. `rank_percentile` is the symbol's place (0-100) in the pool's momentum.
// Errors reach the caller: a missing column (KeyError), unreadable, repeated or missing
// dates, a benchmark without "close" or whose dates do not ascend strictly (ValueError), the
// indicator library's refusals.
std::optional<USSetupRadarItem> evaluate_us_opportunity_item(std::string_view symbol, const Frame& df,
                                                             const Frame& benchmark_df,
                                                             const USRegimeSnapshot* macro_snapshot = nullptr,
                                                             std::string_view name = "",
                                                             double rank_percentile = 50.0);

// Scans a pool of daily tables (in its order; a null table and tables under 200 rows are
// skipped): the macro snapshot of the benchmark (with cash), the pool's percentiles of
// composite momentum from the daily rotation metrics (50.0 for a ticker they leave out),
// then each item, filed in all_items and its state's list, each list best composite first
// with ties in pool order. An empty benchmark is the snapshot's ValueError
// "SPY 行情数据不足，无法计算宏观状态序列". Without a cash table (nullptr) the snapshot uses the
// risk-free rate.
USSetupRadarSummary analyze_us_setup_radar(const RotationPool& target_dfs, const Frame& benchmark_df,
                                           const Frame* cash_df = nullptr, const NameMap* names = nullptr);

// The daily summary, or the weekly one.
using USRadarResult = std::variant<USSetupRadarSummary, us_weekly_setup_radar::USSetupRadarSummary>;

// One entry for both timeframes. `timeframe` upper-cased and trimmed: "D", "DAY", "DAILY"
// scan the daily tables; "W", "WEEK", "WEEKLY" take the macro snapshot of the tables as
// given (daily input: the daily regime), make each table Friday-labelled weekly bars
// (unless `auto_resample` is false) and run the weekly scan. Any other text is the
// ValueError "timeframe 必须是 D/daily 或 W/weekly", raised before any work.
USRadarResult analyze_us_radar(const RotationPool& target_dfs, const Frame& benchmark_df,
                               const Frame* cash_df = nullptr, const NameMap* names = nullptr,
                               std::string_view timeframe = "D", bool auto_resample = true);

}  // namespace velora::us_setup_radar
