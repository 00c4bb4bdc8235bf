#pragma once
// IWYU pragma: private, include "velora/us_sector_rotor.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_sector_rotor.hpp" instead.
// Shared by the us_sector_rotor sources: the backtest's two private steps, the relative
// strength over reusable buffers, the momentum order, and column access without copies.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velora/core/time.hpp"
#include "velora/us_sector_rotor.hpp"

namespace velora::us_sector_rotor::detail {

// ---- the backtest's two steps, which change the caller's containers in place

// A queued sell: the ticker and the reason that becomes the trade's exit_reason.
struct SellOrder {
  std::string symbol;
  std::string reason;
  bool operator==(const SellOrder&) const = default;
};

// Ticker -> one ATR value per row of its table.
using AtrMaps = TickerMap<std::vector<double>>;

// The fills at the open of calendar bar `curr_idx` (date curr_dt): every queued sell whose
// ticker is held and has a bar with an open that is a finite number above 0 (others wait;
// orders for tickers not held are dropped), then the buys, each sized to (cash + positions at
// their last close) / top_k or the cash left, while slots are free and cash is at least 100.
// Returns the cash after the fills; pending_sells keeps only the waiting orders and
// pending_buys is emptied (both in place).
double _execute_next_open_orders(Timestamp curr_dt, std::int64_t curr_idx, double cash,
                                 TickerMap<USSectorPortfolioPosition>& positions, const UniverseDfs& aligned_dfs,
                                 const AtrMaps& atr_maps, std::vector<SellOrder>& pending_sells,
                                 std::vector<std::string>& pending_buys, std::int64_t top_k, double trailing_atr_mult,
                                 std::vector<USSectorTrade>& trades);

// Follows every position through bar curr_dt: its close (kept when the bar's close is not a
// finite number above 0), high-water price, chandelier stop and profit ratchet (the stop only
// rises), and queues a sell when the low touches the stop. Returns the positions' value.
double _update_positions_and_stops(Timestamp curr_dt, TickerMap<USSectorPortfolioPosition>& positions,
                                   const UniverseDfs& aligned_dfs, const AtrMaps& atr_maps, double trailing_atr_mult,
                                   bool enable_chandelier, bool enable_profit_ratchet,
                                   std::vector<SellOrder>& pending_sells);

// ---- shared by the sources

inline constexpr std::size_t kMinRows = 20;  // rows a snapshot needs (benchmark and ETF)

// Buffers of one snapshot, reused from ETF to ETF.
struct StrengthBuffers {
  std::vector<double> ratio, smooth;
};

// compute_us_relative_strength, writing into `buffers`.
std::tuple<double, double, double> relative_strength(std::span<const double> target_close,
                                                     std::span<const double> bench_close, int smooth_period,
                                                     int slope_period, int pct_window, StrengthBuffers& buffers);

// Best momentum first; NaN scores after every number; ties keep their order. Sets rank.
void rank_by_momentum(std::vector<USSectorMetric>& metrics);

// evaluate_us_universe_metrics on tables whose dates ascend strictly (the caller's check, or
// the backtest's sorted copies): each rebalance reads prefixes without a pass over the tables.
std::vector<USSectorMetric> universe_metrics(const UniverseDfs& universe_dfs, const Frame& benchmark_df,
                                             Timestamp asof_date, RotationModelArg rotation_model,
                                             bool filter_sma200, const QuadrantMap* prev_quadrants);

// A column as doubles: the column itself when it holds doubles, else its numbers kept in
// `storage`. KeyError when absent.
std::span<const double> double_column(const Frame& df, std::string_view name, std::vector<double>& storage);

// Row of `t` in an ascending time index (first match), or npos.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t row_of(const Index& index, Timestamp t);

// The result of a run: the equity values of the test bars (dated by `dates`), the trades,
// the benchmark's whole close column and the first test bar's calendar position.
USSectorRotorBacktestResult backtest_figures(std::span<const double> equity, std::span<const Timestamp> dates,
                                             std::vector<USSectorTrade> trades, std::span<const double> bench_close,
                                             std::size_t start_idx, double initial_capital);

}  // namespace velora::us_sector_rotor::detail
