#pragma once
// IWYU pragma: private, include "velora/us_radar_core.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_setup_radar.hpp" or "velora/us_weekly_setup_radar.hpp" instead.
// The radar's scoring of one ETF at its last bar and the pool scan, once for both
// timeframes, each under a parameter set that names the windows and texts of its timeframe.
// Each radar module wraps the result in its own records.
//
// The score runs 0 to 10: trend strength (0-4) + relative momentum (0-3) + pullback
// quality (0-2) + macro risk (0-1). The state is the first rule that holds:
//   defensive ticker    DEFENSIVE_HOLD under a RISK_OFF / VOL_PANIC snapshot; else LAGGING
//                       when below its averages (never SHY or BIL); else DEFENSIVE_HOLD
//   SUPER_TREND         composite >= 8 and the averages in bullish order
//   MOMENTUM_LEADER     quadrant LEADING and pool percentile >= 75
//   PULLBACK_BUY        above the long average, near support, pullback score >= 1.5
//   LAGGING             composite < 4.8 or not above the long average (break-down text),
//                       else LAGGING with the consolidation text
// The macro regime is read only through the snapshot the caller passes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/frame.hpp"
#include "velora/us_radar_core.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_weekly_playbook.hpp"

namespace velora::us_radar_core {

// What differs between the daily and the weekly radar; every other number is shared and
// counts bars of the table's own timeframe.
struct RadarParams {
  int fast_ema;                       // 20 days / 4 weeks
  int mid_sma;                        // 50 / 10
  int long_sma;                       // 200 / 40
  std::size_t volume_base;            // bars before the last whose mean volume is the base
  std::size_t min_rows;               // fewer rows: not scored
  std::string_view defensive_break;   // action text of a defensive ticker below its averages
  std::string_view super_trend;       // action text of SUPER_TREND
};
inline constexpr RadarParams DAILY_RADAR{20, 50, 200, 20, 200, "防守配置标的跌破均线且宏观非避险，建议观望",
                                         "超级多头主升浪，KAMA/EMA20 趋势持有，逢回踩加仓"};
inline constexpr RadarParams WEEKLY_RADAR{4, 10, 40, 4, 25, "防守配置标的跌破周均线且宏观非避险，建议观望",
                                          "超级多头主升浪，KAMA/EMA4 趋势持有，逢回踩加仓"};

using Quadrant = us_weekly_playbook::QuadrantTable::Member;

// One scored ETF before it becomes a module's record; values already rounded as stored.
struct Score {
  std::string date;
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
  Quadrant quadrant;
  bool is_above_long_sma;
  bool is_ema_bull_aligned;
  double er_efficiency;
  double adx_value;
  double rs_percentile;
  double key_support;
  std::string_view action_suggestion;
};

// A module's record of one score: its fields in the score's order, after symbol and name (the
// symbol when the name is empty); Item's quadrant type is built from the core's member.
template <class Item, class ItemQuadrant>
Item item_of(std::string_view symbol, std::string_view name, Score s) {
  return Item{std::string(symbol),
              name.empty() ? std::string(symbol) : std::string(name),
              std::move(s.date),
              s.close,
              s.change_pct_1d,
              s.change_pct_5d,
              s.volume_ratio,
              s.radar_state,
              s.composite_score,
              s.trend_score,
              s.momentum_score,
              s.pullback_score,
              s.macro_score,
              ItemQuadrant(s.quadrant),
              s.is_above_long_sma,
              s.is_ema_bull_aligned,
              s.er_efficiency,
              s.adx_value,
              s.rs_percentile,
              s.key_support,
              std::string(s.action_suggestion)};
}

// Scores `df` at its last bar against `benchmark_df`, both read as an entry reads them
// (core's reading). nullopt when `df` has fewer than P.min_rows rows, when the benchmark is
// empty or not dated, or when the benchmark's closes (matched by exact date, carried
// forward) do not cover every date of `df`. The rows of `df` are read in date order (sorted
// here); the benchmark is read as given. Errors (a missing column, a table with rows but no
// dates, unreadable, repeated or missing dates, a benchmark without "close" or whose dates
// do not ascend strictly, the indicator library's refusals) reach the caller.
std::optional<Score> evaluate_item(const RadarParams& P, std::string_view symbol, const Frame& df,
                                   const Frame& benchmark_df, const us_regime::USRegimeSnapshot* macro_snapshot,
                                   double rank_percentile);

// evaluate_item's scoring, on bars dated by their index and ascending against a benchmark
// dated by its index whose dates ascend strictly (a pool scan's tables, read at its entry).
std::optional<Score> score_item(const RadarParams& P, std::string_view symbol, const Frame& df,
                                const Frame& benchmark_df, const us_regime::USRegimeSnapshot* macro_snapshot,
                                double rank_percentile);

// The tables of a pool scan as its entry reads them, each dated by its index (core's
// reading: one copy only of a table dated by a column). The benchmark and every member long
// enough to be scored are read as given by the scan and the rotation metrics, so they are
// checked (one row a date, ascending strictly); the other members and the cash table are
// left to the steps that read them. The caller's pool itself when no member is dated by a
// column. Neither copied nor moved: it may hold the dated copies.
class PoolTables {
 public:
  PoolTables(const RadarParams& P, const RotationPool& pool, const Frame& benchmark_df, const Frame* cash_df);
  PoolTables(const PoolTables&) = delete;
  PoolTables& operator=(const PoolTables&) = delete;

  const RotationPool& pool() const noexcept { return *pool_; }
  const Frame& benchmark() const noexcept { return *benchmark_; }
  const Frame* cash() const noexcept { return cash_; }

 private:
  DatedBars benchmark_;
  std::optional<RotationPool> dated_pool_;
  const RotationPool* pool_;
  std::optional<Frame> cash_storage_;
  const Frame* cash_ = nullptr;
};

// Pool percentiles of composite momenta, in the order given: 100 x (values <= own) / (all
// values); equal values share the top of their group, a NaN value gets 0.0 (and still counts
// in the denominator). A repeated ticker keeps its last value.
std::unordered_map<std::string, double> momentum_percentiles(const std::vector<std::pair<std::string, double>>& momenta);

// The collected momenta of a rotation-metric map, in its order.
template <class MetricMap>
std::vector<std::pair<std::string, double>> momenta_of(const MetricMap& metrics) {
  std::vector<std::pair<std::string, double>> out;
  out.reserve(metrics.size());
  for (const auto& [ticker, metric] : metrics) out.emplace_back(ticker, metric.composite_momentum);
  return out;
}

// Scores every table of the pool in its order (absent and short tables skipped, a ticker
// without a percentile at 50.0, its name from `names` or the ticker) through
// evaluate(ticker, const Frame& table, name, percentile) -> optional<Item>, and files each
// item in all_items and its one state list, each list stably sorted best composite first.
template <class Item, class Evaluate>
RadarSummary<Item> scan_pool(const RadarParams& P, const RotationPool& pool, const NameMap* names,
                             const us_regime::USRegimeSnapshot& snapshot,
                             const std::vector<std::pair<std::string, double>>& momenta, Evaluate&& evaluate) {
  const std::unordered_map<std::string, double> pct = momentum_percentiles(momenta);
  RadarSummary<Item> s{snapshot.date, snapshot, 0};
  for (const auto& [ticker, table] : pool) {
    if (!table || table->rows() < P.min_rows) continue;
    const auto p = pct.find(ticker);
    const double percentile = p == pct.end() ? 50.0 : p->second;
    const std::string* name = &ticker;
    if (names) {
      if (const auto it = names->find(ticker); it != names->end()) name = &it->second;
    }
    std::optional<Item> item = evaluate(ticker, *table, *name, percentile);
    if (!item) continue;
    const USRadarState state = item->radar_state;
    std::vector<Item>& list = state == USRadarState::DEFENSIVE_HOLD    ? s.defensive_holds
                              : state == USRadarState::SUPER_TREND     ? s.super_trend_items
                              : state == USRadarState::MOMENTUM_LEADER ? s.momentum_leaders
                              : state == USRadarState::PULLBACK_BUY    ? s.pullback_buys
                                                                       : s.lagging_items;
    list.push_back(*item);
    s.all_items.push_back(std::move(*item));
  }
  auto best_first = [](const Item& a, const Item& b) { return a.composite_score > b.composite_score; };
  for (auto* list : {&s.super_trend_items, &s.momentum_leaders, &s.pullback_buys, &s.defensive_holds,
                     &s.lagging_items, &s.all_items})
    std::stable_sort(list->begin(), list->end(), best_first);
  s.total_scanned = static_cast<std::int64_t>(s.all_items.size());
  return s;
}

}  // namespace velora::us_radar_core
