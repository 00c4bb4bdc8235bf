#pragma once
// IWYU pragma: private, include "velora/sector_rotor.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/sector_rotor.hpp" instead.
// Shared by the sector_rotor sources: the per-symbol step's inputs, the risk rule over weekly
// closes, and the two walks of the backtest.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velora/sector_rotor.hpp"

namespace velora::sector_rotor {

// From the benchmark's Friday weeks (fewer than 25 daily rows or weeks: both false): risk off
// when the last weekly close is under the lower 20-week 2.5-sigma band, more than 80 % of the
// metrics are LAGGING, or the weekly RSI(14) is under 20; recovery when the RSI is above 30
// and at most 80 % lag. A table without a date index is a TypeError.
RiskFlags _market_risk_snapshot(const Frame& benchmark_df, const std::vector<SectorMetric>& metrics);

}  // namespace velora::sector_rotor

namespace velora::sector_rotor::detail {

// Reaches the engine's quadrant confirmation and signal source for the module's own steps and
// tests.
struct EngineAccess {
  static const ReversionSource& source(const SectorRotorEngine& engine) { return engine.source_; }
  static RotationQuadrant confirm_quadrant(SectorRotorEngine& engine, const std::string& symbol,
                                           RotationQuadrant desired, std::optional<RotationQuadrant> previous) {
    return engine._confirm_quadrant(symbol, desired, previous);
  }
};

// compute_relative_strength; with `last_percentile_only` the percentile of the last row alone
// (the others 50), for a reader of one date: the window's counting is the bulk of the work.
RelativeStrength relative_strength(std::span<const double> target, std::span<const double> bench,
                                   const StrengthParams& p, bool last_percentile_only);

// One symbol at one date, after the data filters: the latest smoothed ratio, slope and
// percentile, the date text of its last row, and its rows for the signal source.
struct StepInput {
  const std::string& symbol;
  double rs_smooth, rs_slope, rs_pct;
  std::string date;
  const Frame& bars;
  std::size_t rows;
};

// One evaluated symbol: classify, confirm (the engine's pending switches move), signal, score,
// record. Shared by the engine and the backtest's fast walk.
SectorMetric evaluate_symbol(SectorRotorEngine& engine, const StepInput& in, const QuadrantMap& prev);

inline constexpr std::size_t kMinRows = 30;    // rows (and aligned closes) an evaluation needs
inline constexpr std::size_t kMinWeeks = 25;   // daily rows and weeks the risk check needs

// The composite score of a confirmed quadrant and its signal (unrounded).
double composite_score(RotationQuadrant q, const CnReversionSignal& signal);

// The risk flags from the weekly closes (missing weeks already dropped) and the share of
// LAGGING records.
RiskFlags risk_flags(std::span<const double> weekly_close, double lagging_share);
double lagging_share(const std::vector<SectorMetric>& metrics);

// Best composite score first; equal scores keep their order.
void rank_records(std::vector<SectorMetric>& records);

// Rows of `df`, the table of `symbol`, labelled at or before row `at` of `calendar` (both
// ascending). A table on dates against a calendar of row numbers, or the other way round, is
// a TypeError naming the member and the benchmark.
std::size_t rows_asof(const Frame& df, const Index& calendar, std::size_t at, std::string_view symbol);

// The table as core reads its dates (its date index, else its date column), sorted ascending
// (core's sorted_dated_bars): held in `storage` unless the table itself is so already.
// Neither index nor column, a row without a date or a repeated date: a ValueError naming
// `what`.
const Frame& normalised(const Frame& df, std::optional<Frame>& storage, const std::string& what);

// SectorRotorEngine::evaluate_universe on tables whose dates the caller checked.
std::vector<SectorMetric> evaluate_dated_universe(SectorRotorEngine& engine, const UniverseDfs& universe_dfs,
                                                  const Frame* benchmark_df, std::int64_t current_date_idx,
                                                  const QuadrantMap* prev_quadrants = nullptr);

// Which walk the backtest takes: the fast one reuses relative strength and the reversion
// engine's indicators across days; the per-date one evaluates every day from the cut tables.
enum class Walk { Fast, PerDate };
struct WalkHooks {
  Walk walk = Walk::Fast;
  // Sees the records of every evaluated day (calendar position, records).
  std::function<void(std::size_t, const std::vector<SectorMetric>&)> on_records;
  // Sees the account after each trading day's marking.
  struct Day {
    std::size_t i;
    double cash, equity;
    const std::vector<PortfolioPosition>& positions;
    bool risk_off;  // as the day's fills saw it
  };
  std::function<void(const Day&)> on_day;
};
Value run_backtest(const UniverseDfs& universe_dfs, const Frame* benchmark_df, const std::vector<std::string>& symbols,
                   const BacktestOptions& options, const WalkHooks& hooks);

}  // namespace velora::sector_rotor::detail
