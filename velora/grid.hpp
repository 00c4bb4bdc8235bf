#pragma once
// Grid trading core: serialisable grid plans (bounds, geometric levels, sizing, first buy
// orders, next triggers, risk flags) and a bar-by-bar backtest of the grid rules.
//
// Decisions are taken on a bar's close and filled at the next bar's open; each grid buy
// opens one lot that is sold on its own at the level above (lot-paired exits). A grid that
// cannot be opened is a refused plan with a state, one risk flag and a Chinese reason, never
// an error; only wrong parameters and unusable input raise (ValueError / TypeError with
// fixed English messages). Reals in results are rounded to 3 decimals, ties to even.
//
// Bars are put in date order here, on their index's dates or a date column's as core reads
// them (velora/core/bar_dates.hpp): a row whose index has no date is dropped with the other
// unusable rows; a date column's cell that reads as no date, and a day given twice, are
// ValueErrors naming the bars.
//
// Everything here is pure and re-entrant: no file, no state between calls, no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace velora::grid {

// ---- grid states ----------------------------------------------------------------------------

inline constexpr std::string_view GRID_STATE_NO_SETUP = "NO_SETUP";
inline constexpr std::string_view GRID_STATE_WAIT_RANGE = "WAIT_RANGE";
inline constexpr std::string_view GRID_STATE_ACTIVE = "GRID_ACTIVE";
inline constexpr std::string_view GRID_STATE_PAUSED_TREND_UP = "PAUSED_TREND_UP";
inline constexpr std::string_view GRID_STATE_FAILED_BREAKDOWN = "FAILED_BREAKDOWN";
inline constexpr std::string_view GRID_STATE_RESET_REQUIRED = "RESET_REQUIRED";
inline constexpr std::string_view GRID_STATE_STOP_LOSS = "STOP_LOSS";

// State value -> Chinese label (keys are the values, not the constants' names).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> GRID_STATE_ZH = {{
    {"NO_SETUP", "条件不足"},
    {"WAIT_RANGE", "等待区间"},
    {"GRID_ACTIVE", "适合开网"},
    {"PAUSED_TREND_UP", "向上突破"},
    {"FAILED_BREAKDOWN", "向下跌破"},
    {"RESET_REQUIRED", "需要重置"},
    {"STOP_LOSS", "亏损止损"},
}};

// The label of a state value; nullopt for a text that is no state.
std::optional<std::string_view> grid_state_zh(std::string_view state);

// ---- market default profiles ----------------------------------------------------------------

// Plan-builder defaults of one market, for weekly use of the builder.
struct GridProfile {
  std::int64_t grid_count;
  double min_step_pct;
  double max_step_pct;
  std::int64_t atr_period;
  double atr_multiplier;
  double fee_rate;
  double slippage_rate;
  double min_commission;
  std::int64_t lot_size;
};

// "CN_ETF" for A-share ETFs, "US_ETF" for US ETFs. Immutable: callers copy before changing.
inline constexpr std::array<std::pair<std::string_view, GridProfile>, 2> GRID_PLAN_DEFAULT_PROFILES = {{
    {"CN_ETF", {4, 0.06, 0.12, 20, 1.0, 0.0001, 0.0002, 5.0, 100}},
    {"US_ETF", {5, 0.04, 0.08, 14, 0.8, 0.0, 0.0002, 0.0, 1}},
}};

// A new map of the profile's nine parameters in this order: grid_count, min_step_pct,
// max_step_pct, atr_period, atr_multiplier, fee_rate, slippage_rate, min_commission,
// lot_size (the three counts as integers, the rest as reals). `profile` is upper-cased
// first; an unknown one is a ValueError "unknown grid plan default profile: '<as given>';
// available: CN_ETF, US_ETF".
Value get_grid_plan_defaults(std::string_view profile = "CN_ETF");

// ---- options --------------------------------------------------------------------------------

// Parameters of build_grid_plan after the bar table and the symbol, with their defaults.
// lookback / min_bars left empty resolve to 6 when `weekly`, else 60 / 120.
struct GridPlanOptions {
  double capital = 100000.0;
  std::optional<std::int64_t> lookback;
  std::int64_t grid_count = 8;
  double min_step_pct = 0.008;
  double max_step_pct = 0.035;
  std::int64_t atr_period = 14;
  double atr_multiplier = 0.8;
  double base_position_pct = 0.3;
  double max_position_pct = 0.8;
  double fee_rate = 0.0001;
  double slippage_rate = 0.0005;
  double min_commission = 5.0;  // validated only; a plan does not use it
  std::string weekly_mode = "balanced";
  std::int64_t lot_size = 100;
  std::optional<std::int64_t> min_bars;
  double min_avg_turnover = 0.0;  // 0 switches the liquidity floor off
  std::optional<double> support;
  std::optional<double> resistance;
  std::optional<double> invalidation_level;
  double breakdown_buffer_pct = 0.015;
  double breakout_buffer_pct = 0.015;
  std::int64_t max_grid_age_days = 40;
  double atr_reset_threshold_pct = 0.5;
  std::int64_t max_consecutive_buy_levels = 4;
  std::int64_t min_effective_grid_count = 4;
  bool expand_range = false;
  std::string allocation_style = "equal";  // "equal" or "pyramid"
  bool weekly = false;
};

// Named parameters from a map (a profile from get_grid_plan_defaults, overrides of a run
// configuration) laid over `base`. Integers accept reals and truncate; a value of the wrong
// kind is a TypeError naming the parameter; lookback, min_bars, support, resistance and
// invalidation_level accept null; expand_range and weekly take the truth of any value.
// A name that is not a parameter (the symbol included: it is passed on its own) is a
// TypeError "build_grid_plan() got an unexpected keyword argument '<name>'".
GridPlanOptions grid_plan_options(const Value& named, GridPlanOptions base = {});

// Parameters of simulate_grid_strategy after the bar table and the symbol.
struct GridBacktestOptions {
  double capital = 100000.0;
  std::optional<std::int64_t> lookback;
  std::int64_t grid_count = 8;
  double min_step_pct = 0.008;
  double max_step_pct = 0.035;
  std::int64_t atr_period = 14;
  double atr_multiplier = 0.8;
  double base_position_pct = 0.3;
  double max_position_pct = 0.8;
  double fee_rate = 0.0001;
  double slippage_rate = 0.0005;
  double min_commission = 5.0;
  std::string weekly_mode = "balanced";
  std::int64_t lot_size = 100;
  std::optional<std::int64_t> min_bars;
  double min_avg_turnover = 0.0;
  double breakdown_buffer_pct = 0.015;
  double breakout_buffer_pct = 0.015;
  std::int64_t max_grid_age_days = 40;
  double atr_reset_threshold_pct = 0.5;
  std::int64_t max_consecutive_buy_levels = 4;
  std::int64_t min_effective_grid_count = 4;
  bool expand_range = false;
  std::string allocation_style = "equal";
  bool weekly = false;
  // Account loss stop: all is sold once the equity (with a position held) falls this share
  // below the capital, and each later time it falls this share below the equity at the stop
  // before. Empty switches it off.
  std::optional<double> max_loss_pct = 0.12;
  double risk_free_rate = 0.02;
  std::optional<double> benchmark_exposure;   // empty: the run's average exposure
};

// ---- public operations ----------------------------------------------------------------------

// The grid plan of one symbol on the close of its last bar: a map of fifteen keys (symbol,
// analysis_date, state, state_zh, is_grid_tradeable, reason, close, capital, bounds, grid,
// position, orders, next_triggers, risk_flags, context). Parameter errors and unusable
// input raise; every market reason to stay out is a refused plan.
Value build_grid_plan(const Frame& df, const std::optional<std::string>& symbol = std::nullopt,
                      const GridPlanOptions& options = {});

// Backtests the grid on one symbol's bars: {"symbol", "summary", "trades", "lots",
// "daily_equity", "grid_resets", "plans"}. Decisions on the close of bar i fill at the open
// of bar i + 1; the run re-plans with build_grid_plan on the bars seen so far whenever no
// grid runs and no lot is open.
Value simulate_grid_strategy(const Frame& df, const std::optional<std::string>& symbol = std::nullopt,
                             const GridBacktestOptions& options = {});

// ---- parameter bounds -------------------------------------------------------------------------

// The largest capital the checks accept. Whole lots are counted in 64 bits; with this
// capital even a price of 0.001 (the smallest A-share quote step) sizes about 1e18 shares,
// well inside that count, so no run stops half-way for want of bits. No real account nears it.
inline constexpr double MAX_CAPITAL = 1e15;
// The largest grid_count the checks accept: far beyond any real grid (a handful to a few
// dozen levels), small enough that levels and per-bar level scans stay trivial.
inline constexpr std::int64_t MAX_GRID_COUNT = 1000;

}  // namespace velora::grid
