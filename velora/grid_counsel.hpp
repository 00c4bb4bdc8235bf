#pragma once
// Grid advice for one A-share ETF: the trend regime of its bars (ADX, +DI, -DI and where the
// close and MA20 stand against MA60), the grid switch (on, off, or handed to trend
// following), the ETF's volatility class with its grid parameters, and the strict candidate
// screen that builds a grid plan and judges it.
//
// Bars: dated by their index, or on row numbers by a date column as core reads it
// (velora/core/bar_dates.hpp); one row a day, dates ascending strictly (a ValueError
// otherwise).
//
// Results are Value maps with a fixed key order; the portfolio advisor merges them into its
// plan maps as they stand. Everything here is pure and re-entrant: the tables are built once
// and only read, every lookup returns a copy, nothing is remembered between calls (the switch
// has no hysteresis).
//
// The switch decides by the first row that holds:
//   1  DECLINING / FAILED / BOTTOM_FAILED                        SWITCH_OFF   defensive off
//   2  RIGHT_EXTENDED                                            SWITCH_OFF   off, selling allowed
//   3  bear regime: ADX > 25, -DI > +DI, close below MA60        SWITCH_OFF   defensive off
//   4  RIGHT_ACTIVE / RIGHT_CONFIRMED                            SWITCH_TREND trend following
//   5  bull regime: ADX > 25, +DI > -DI, MA20 and close at or above MA60, state not a base
//                                                                SWITCH_TREND trend following
//   6  base states BOTTOM_BUILDING / BOTTOM_MATURE / STARTUP_PREHEAT / CANDIDATE
//                                                                SWITCH_ON    grid on
//   7  anything else ("UNKNOWN" included)                        SWITCH_OFF   defensive off
// The regime rows need valid metrics (more than `period` bars) and compare strictly: an ADX
// of exactly 25.0 is no regime.
#include <cstdint>
#include <string>
#include <string_view>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace velora::grid_counsel {

// ---- trend regime metrics ---------------------------------------------------------------------

// The nine-key metrics map: adx, plus_di, minus_di (2 decimals), close_gt_ma60, ma20_gt_ma60
// (equality counts as above; judged on unrounded values), close, ma20, ma60 (4 decimals),
// is_valid. A table without rows, or at most `period` rows, gives the default map (numbers 0.0, both flags
// true, is_valid false). The indicator library's ADX, +DI and -DI are used when its ADX has a
// value on the last bar (2 x period rows); shorter tables take the plain-sum form below.
// MA20 / MA60 are the library SMA, or the mean of the closes present among the last 20 / 60
// when the table is shorter or the SMA is missing. A missing "high", "low" or "close" column is
// a KeyError; a period the library refuses (outside 2..100000) is its ValueError.
Value compute_trend_regime_adx(const Frame& df, std::int64_t period = 14);

// ---- grid switch ------------------------------------------------------------------------------

// The switch result {state, reason, action_advice {allow_new_buy, allow_grid_sell, mode_zh},
// metrics} of the table above; metrics is compute_trend_regime_adx(df) at period 14.
// State codes are matched exactly (letter case counts).
Value eval_grid_switch_mode(std::string_view trend_state, const Frame& df);

// State code -> Chinese label: the side-state module's label table itself.
const Value& TREND_STATE_ZH();

// ---- volatility class and grid parameters -----------------------------------------------------

// "BROAD" when `name` holds one of the broad-index keywords ("300", "50", "500", "1000",
// "2000", "创业", "科创", "宽基", "红利", "综指", "恒生") as a substring, else "SECTOR" (an
// empty name too). `symbol` plays no part.
std::string classify_etf_volatility(std::string_view symbol, std::string_view name);

// The grid parameter map of an ETF: for a weekly lookup of a code in ETF_WEEKLY_OPTIMAL_PARAMS
// (exact text), a copy of its row with "etf_type" appended; otherwise the default set of the
// class and timeframe, named `default_name`. The class always comes from `default_name`.
Value get_etf_optimal_grid_tuning(std::string_view symbol, bool is_weekly = true,
                                  std::string_view default_name = "");

// Class -> "daily" / "weekly" -> least net return of one grid step.
const Value& NET_STEP_FLOOR();
// The 44 built-in weekly rows, code -> row, in descending best return.
const Value& ETF_WEEKLY_OPTIMAL_PARAMS();

// ---- strict candidate screen ------------------------------------------------------------------

// The named parameters of the screen after the table, symbol, capital and grid count.
struct StrictScreenOptions {
  std::string name;                 // decides the volatility class
  double base_position_pct = 0.3;
  double max_position_pct = 0.8;
  double fee_rate = 0.0001;
  double slippage_rate = 0.0002;
  double min_net_ret = 0.02;        // the class floor applies when it is higher
  double max_close_pos = 0.35;
  double min_turnover = 50000000.0;
  bool is_weekly_grid = false;      // plan on bars of the next higher period
};

// The grid plan build_grid_plan makes for `df` (daily bars, oldest first; grouped into the
// next higher period of its timeframe when is_weekly_grid, which also lifts max_close_pos to
// at least 0.45 and min_net_ret to at least 0.03), with ten keys added after the plan's own:
// etf_type, builtin_optimal_params, trend_state, trend_state_zh, grid_switch_state,
// grid_switch_reason, grid_action_advice, grid_switch_metrics, is_strict_pass,
// strict_fail_reasons. The side state and the switch always read `df` itself. The plan
// settings are the "CN_ETF" defaults with the step range and allocation style of the ETF's
// grid parameter map; a grid_count of 8 lets a built-in row set the count and position
// shares. Errors of the callees reach the caller; a refused plan is a result.
Value evaluate_strict_grid_candidate(const Frame& df, std::string_view symbol, double capital,
                                     std::int64_t grid_count, const StrictScreenOptions& options = {});

}  // namespace velora::grid_counsel
