#pragma once
// velora::us_reversion_pair — the US ETF mean reversion engine and its records.
//
// An ETF belongs to one of three oversold tiers (broad index, tech and growth, defensive);
// its tier picks the weekly oversold test (Bollinger bands and RSI over completed weeks). A
// daily scan waits for a weekly (or deep daily) oversold setup, grades the day's candle,
// momentum turn and volume from 0 to 10, enters at the next open and then walks a
// three-stage holding ladder:
//
//   stage  | entered by                         | exits (decided on bar i, filled at i + 1)
//   -------+------------------------------------+------------------------------------------
//   1      | entry (stop: fill - 2 ATR, or 1.5 %| hard stop (fill at the lower of the open and
//          | under the 3-bar low if higher)     | the stop line), time stop after 40 bars,
//          |                                    | half out at the weekly middle band
//   2      | the half exit; stop to break-even  | hard stop; rest out below the daily EMA10
//   3      | a close at the weekly upper band   | hard stop; rest out below the daily EMA20
//
// A position closed at a loss blocks entries for 10 bars (20 after the second loss in a
// row). Everything is a pure function of its arguments; the tables below are built once and
// only read. Only the dual-core backtest logs (on "velora.us_reversion_pair").
//
// Dates: the scan and the dual-core backtest sort their bars themselves; every other table
// (the weekly operations' daily table, the macro series, the benchmark) is read as given:
// one row a date, ascending strictly. A date out of order where it is read as given, a date
// given twice or a row without a date is a ValueError naming the table.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/us_regime.hpp"

namespace velora::us_reversion_pair {

using us_regime::USMarketRegime;

// ---- tiers and thresholds -----------------------------------------------------------------

// Oversold tiers, in declaration order; each member's text value is its own name.
enum class USAssetTier : std::uint8_t { BROAD_INDEX, TECH_GROWTH, DEFENSIVE_BOND };

inline constexpr std::array<USAssetTier, 3> US_ASSET_TIERS = {USAssetTier::BROAD_INDEX, USAssetTier::TECH_GROWTH,
                                                              USAssetTier::DEFENSIVE_BOND};

std::string_view to_string(USAssetTier tier);
// Exact, case-sensitive look-up by text value; anything else is a ValueError.
USAssetTier parse_us_asset_tier(std::string_view text);
inline bool operator==(USAssetTier tier, std::string_view text) { return to_string(tier) == text; }
std::ostream& operator<<(std::ostream& os, USAssetTier tier);

// The weekly oversold test of one tier (how it is applied: compute_weekly_indicators_asof).
struct OversoldThresholdConfig {
  int bb_period = 20;         // weekly bars of the Bollinger bands
  double bb_dev_mult = 2.0;   // deviations of both bands
  int rsi_period = 14;        // weekly bars of the RSI
  double rsi_oversold = 35.0; // an RSI at or below this is oversold
  // true: close at or below the lower band AND the RSI oversold; false: either suffices.
  bool require_both_bb_and_rsi = false;

  bool operator==(const OversoldThresholdConfig&) const = default;
};

// One shared entry per tier, in tier order; the broad-index entry equals the defaults.
inline const std::map<USAssetTier, OversoldThresholdConfig> TIER_THRESHOLD_CONFIGS = {
    {USAssetTier::BROAD_INDEX, {.bb_period = 20, .bb_dev_mult = 2.0, .rsi_period = 14, .rsi_oversold = 35.0,
                                .require_both_bb_and_rsi = false}},
    {USAssetTier::TECH_GROWTH, {.bb_period = 20, .bb_dev_mult = 2.2, .rsi_period = 14, .rsi_oversold = 30.0,
                                .require_both_bb_and_rsi = true}},
    {USAssetTier::DEFENSIVE_BOND, {.bb_period = 20, .bb_dev_mult = 1.8, .rsi_period = 14, .rsi_oversold = 40.0,
                                   .require_both_bb_and_rsi = false}},
};

// The thresholds of a tier in `configs`, or its broad-index entry for a tier it lacks (the
// built-in defaults when that is missing too).
const OversoldThresholdConfig& threshold_config_for(
    USAssetTier tier, const std::map<USAssetTier, OversoldThresholdConfig>& configs = TIER_THRESHOLD_CONFIGS);

struct SymbolTier {
  std::string_view symbol;  // upper case
  USAssetTier tier;
};

// Upper-case ETF symbol to tier, 28 rows in map order. The regional-bank (KRE) and energy
// (XLE) funds sit with tech and growth; gold, silver and the defensive sectors with bonds.
inline constexpr std::array<SymbolTier, 28> DEFAULT_SYMBOL_TIER_MAP = {{
    {"SPY", USAssetTier::BROAD_INDEX},    {"QQQ", USAssetTier::BROAD_INDEX},
    {"IWM", USAssetTier::BROAD_INDEX},    {"DIA", USAssetTier::BROAD_INDEX},
    {"VTI", USAssetTier::BROAD_INDEX},    {"VOO", USAssetTier::BROAD_INDEX},
    {"XLK", USAssetTier::TECH_GROWTH},    {"SMH", USAssetTier::TECH_GROWTH},
    {"SOXX", USAssetTier::TECH_GROWTH},   {"XBI", USAssetTier::TECH_GROWTH},
    {"ARKK", USAssetTier::TECH_GROWTH},   {"BOTZ", USAssetTier::TECH_GROWTH},
    {"CIBR", USAssetTier::TECH_GROWTH},   {"AIQ", USAssetTier::TECH_GROWTH},
    {"ICLN", USAssetTier::TECH_GROWTH},   {"KRE", USAssetTier::TECH_GROWTH},
    {"XLE", USAssetTier::TECH_GROWTH},    {"TLT", USAssetTier::DEFENSIVE_BOND},
    {"IEF", USAssetTier::DEFENSIVE_BOND}, {"AGG", USAssetTier::DEFENSIVE_BOND},
    {"BND", USAssetTier::DEFENSIVE_BOND}, {"TIP", USAssetTier::DEFENSIVE_BOND},
    {"SHY", USAssetTier::DEFENSIVE_BOND}, {"GLD", USAssetTier::DEFENSIVE_BOND},
    {"SLV", USAssetTier::DEFENSIVE_BOND}, {"XLU", USAssetTier::DEFENSIVE_BOND},
    {"XLP", USAssetTier::DEFENSIVE_BOND}, {"XLV", USAssetTier::DEFENSIVE_BOND},
}};

// The map's row for exactly this text (no case change), or nullopt.
std::optional<USAssetTier> find_symbol_tier(std::string_view symbol);
// The tier of a symbol upper-cased and nothing else ("tlt" finds TLT, "US.TLT" finds
// nothing); BROAD_INDEX for a symbol outside the map.
USAssetTier lookup_asset_tier(std::string_view symbol);

// ---- holding stages and records -------------------------------------------------------------

// The holding ladder; records store the stage as its integer.
enum class USReversionPairStage : int { NONE = 0, STAGE_1_REVERSION = 1, STAGE_2_EMA10_TRAIL = 2, STAGE_3_SUPER_TREND = 3 };

inline constexpr int to_int(USReversionPairStage stage) { return static_cast<int>(stage); }
inline constexpr bool operator==(USReversionPairStage stage, int value) { return to_int(stage) == value; }
std::string_view to_string(USReversionPairStage stage);  // the member's name
std::ostream& operator<<(std::ostream& os, USReversionPairStage stage);

// One daily decision of the reversion scan. `date` and `symbol` are to be given.
struct USReversionPairSignal {
  std::string date;
  std::string symbol;
  bool buy_signal = false;
  bool sell_signal = false;
  double sell_fraction = 0.0;  // share of the position to sell
  USReversionPairStage stage = USReversionPairStage::NONE;
  double stop_loss = 0.0;
  double target_price = 0.0;
  double score = 0.0;  // daily entry score, 0 to 10
  std::string reason;
  USAssetTier asset_tier = USAssetTier::BROAD_INDEX;
  double weekly_bb_lower = 0.0;
  double weekly_bb_mid = 0.0;
  double weekly_rsi = 0.0;

  bool operator==(const USReversionPairSignal&) const = default;
};

// One closed trade, or closed part of a trade, of the reversion scan. The first eleven
// fields are required.
struct USReversionPairTrade {
  USReversionPairTrade(std::string symbol, std::string entry_date, double entry_price, std::string exit_date,
                       double exit_price, double return_pct, std::int64_t holding_days, std::string exit_reason,
                       double max_floating_profit_pct, double max_drawdown_pct, int stage_reached,
                       bool is_partial = false, double exit_fraction = 1.0, std::string exit_type = "TRAILING_STOP");

  std::string symbol;
  std::string entry_date;
  double entry_price;
  std::string exit_date;
  double exit_price;
  double return_pct;  // percent of the entry price, unweighted by the fraction
  std::int64_t holding_days;
  std::string exit_reason;
  double max_floating_profit_pct;
  double max_drawdown_pct;
  int stage_reached;  // a USReversionPairStage value
  bool is_partial;
  double exit_fraction;  // share of the position as entered
  std::string exit_type; // "HARD_STOP", "TIME_STOP", "PROFIT_LOCK", "TRAILING_STOP"

  bool operator==(const USReversionPairTrade&) const = default;
};

// One closed trade, or closed part of a trade, of the dual-core backtest. The first nine
// fields are required.
struct USDualCoreTrade {
  USDualCoreTrade(std::string symbol, std::string engine, std::string entry_date, double entry_price,
                  std::string exit_date, double exit_price, double return_pct, std::int64_t holding_days,
                  std::string exit_reason, int stage_reached = 1, bool is_partial = false, double exit_fraction = 1.0,
                  std::string exit_type = "TRAILING_STOP");

  std::string symbol;
  std::string engine;  // "E1_TREND" or "E2_REVERSION"
  std::string entry_date;
  double entry_price;
  std::string exit_date;
  double exit_price;
  double return_pct;
  std::int64_t holding_days;
  std::string exit_reason;
  int stage_reached;
  bool is_partial;
  double exit_fraction;
  std::string exit_type;  // as above, and "TERMINAL_CLOSE" at the end of a run

  bool operator==(const USDualCoreTrade&) const = default;
};

std::ostream& operator<<(std::ostream& os, const USReversionPairSignal& signal);
std::ostream& operator<<(std::ostream& os, const USReversionPairTrade& trade);
std::ostream& operator<<(std::ostream& os, const USDualCoreTrade& trade);

// The result of a backtest over a trade list; the two engines differ only in the trade
// record. Built from the symbol alone: no trades, every figure 0, its own empty curve.
template <class Trade>
struct ReversionBacktestResult {
  std::string symbol;
  std::vector<Trade> trades = {};
  std::int64_t total_trades = 0;
  std::int64_t win_trades = 0;
  double win_rate = 0.0;  // percent, one decimal
  double total_return_pct = 0.0;
  double bh_return_pct = 0.0;
  double excess_return_pct = 0.0;
  double cagr = 0.0;  // percent per year
  double sharpe_ratio = 0.0;
  double max_drawdown_pct = 0.0;  // 0.0 or negative
  double profit_factor = 0.0;
  Series equity_series = {};
};

using USReversionPairBacktestResult = ReversionBacktestResult<USReversionPairTrade>;
using USDualCoreBacktestResult = ReversionBacktestResult<USDualCoreTrade>;

// ---- weekly bars and the as-of weekly gate --------------------------------------------------

// Saturday-to-Friday weeks labelled with their Friday (also a holiday Friday, and the coming
// Friday of the unfinished week): first open, highest high, lowest low, last close, summed
// volume (0 for a week without volumes) and amount (only when the daily table has it).
// Weeks without a close have no row. The daily rows are dated as core reads a table (a time
// index, else a date column), else by the row labels read as dates; the caller's table is
// not changed.
Frame aggregate_weekly_bars(const Frame& daily_df);

// One row per daily row, in the daily table's order: "w_bb_upper", "w_bb_mid",
// "w_bb_lower", "w_rsi" (doubles, missing where unavailable) and "w_oversold_flag" (integer
// 0 / 1, never missing), from the completed-week rule: a row dated d carries the week
// before the latest weekly label on or before d, so a Monday-to-Thursday row sees the week
// that ended two Fridays back and no row sees its own week. The tier is `asset_tier`, else
// the symbol's (upper-cased) tier; `threshold_config` replaces the tier's thresholds
// entirely. Fewer than bb_period + 5 weekly rows give the empty gate (all missing, flag 0)
// on the caller's own index; otherwise the rows are indexed by the normalised dates.
Frame compute_weekly_indicators_asof(const Frame& daily_df, std::string_view symbol,
                                     std::optional<USAssetTier> asset_tier = std::nullopt,
                                     const std::optional<OversoldThresholdConfig>& threshold_config = std::nullopt);

// ---- daily entry score ------------------------------------------------------------------------

struct EntryScore {
  double score = 0.0;                // 0 to 10, one decimal
  std::vector<std::string> reasons;  // at most one per component: form, momentum, volume
  bool operator==(const EntryScore&) const = default;
};

// The 0 to 10 entry grade of bar `idx`: reversal candle (up to 4), momentum turn (up to 3)
// and volume (up to 3), every indicator computed on the bars 0..idx only, so the grade of a
// bar never changes when bars are appended. Bars before 35 score 0 with no reason. The
// arrays are the columns of one bar table; the indicator library's errors pass through.
// Each call recomputes its indicators over the prefix: a scan over a whole history reads
// the same components from indicators computed once (the scan does).
EntryScore score_daily_entry(std::span<const double> open_arr, std::span<const double> high_arr,
                             std::span<const double> low_arr, std::span<const double> close_arr,
                             std::span<const double> vol_arr, std::int64_t idx);

// ---- trade-list evaluation --------------------------------------------------------------------

// Compounds an account over the trade records in order (a partial exit earns on the
// capital of its position; the capital grows after a full exit) and measures it: total
// and excess return, CAGR over the summed holding days in years of 252 (at least half a
// year; -100 when the account ends at or below 0), per-record Sharpe (population
// deviation, x sqrt(25.2)), drawdown, win rate and profit factor (999 without losses). The
// curve is indexed 0..n. No trades: only the buy-and-hold and excess figures. A capital
// that is not finite and above 0 is a ValueError naming `initial_capital`.
USReversionPairBacktestResult evaluate_us_reversion_pair_backtest(std::string symbol,
                                                                  std::vector<USReversionPairTrade> trades,
                                                                  double initial_capital = 100000.0,
                                                                  double bh_return_pct = 0.0);

// ---- the reversion scan -----------------------------------------------------------------------

struct ReversionScanOptions {
  std::optional<USAssetTier> asset_tier = std::nullopt;  // nullopt: the symbol's tier
  // The US macro series ("close" as benchmark, "regime", "macro_temp"); null: none.
  SharedTable macro_series = nullptr;
  double min_score_threshold = 6.0;
  std::int64_t cooldown_single_loss = 10;
  std::int64_t cooldown_consecutive_losses = 20;
  std::int64_t stage1_max_holding_days = 40;
  // Also decide on the last bar, by the same entry and exit rules, as a decision without a
  // fill: its buy or sell record is added, but no position opens and no trade is booked
  // (the decision of day T for a caller that asks on day T's close).
  bool decide_last_bar = false;
};

struct ReversionScanResult {
  std::vector<USReversionPairSignal> signals;  // bar order, buys and sells
  std::vector<USReversionPairTrade> trades;    // every exit, half exits included
};

// The day-by-day scan of one ETF's daily bars (decided on bar i's close, filled at the
// next open; bars 40 to n-2 decide, and bar n-1 too with decide_last_bar). Fewer than 60 rows: nothing. A position still open at
// the end keeps its buy signal and has no trade for the rest. The benchmark's 60-bar
// relative strength is 0 on every bar where the benchmark is not valid both on the bar and
// 60 bars before.
ReversionScanResult generate_us_reversion_pair_signals(const Frame& df, const std::string& symbol,
                                                       const ReversionScanOptions& options = {});

// ---- dual core
//
// run_us_dual_core_strategy: one US ETF's daily bars through two entry engines with at most
// one position at a time. E1 ("E1_TREND") buys a close above the 20 highs before it, or a
// quiet up-candle pullback to EMA20 (within recent_bo_window bars of such a breakout, or at
// any time for a strong leader), and trails a chandelier line with a profit ratchet. E2
// ("E2_REVERSION") buys a weekly or daily oversold bar whose entry score reaches
// min_score_threshold and climbs the ladder: half out at the weekly middle band (stop to
// break-even), the rest out below EMA10, or handed to E1's trend rules at the weekly upper
// band. E2 wins when both fire; both get the tighter of fill - initial_stop_atr_mult x ATR
// and fill x (1 - max_stop_loss_pct). Decisions on bar i's close (bars 40 or start_date to
// n - 2), fills at bar i + 1's open; only the intraday stops fill on their own bar, at the
// lower of the stop and the open. A position still open at the end closes at the last close
// ("TERMINAL_CLOSE"). A position losing more than 2 % (its exits weighted by fraction)
// blocks entries on the 6 bars after its decision bar, 11 after two such losses in a row.
//
//   gate        | rule
//   ------------+------------------------------------------------------------------------
//   macro       | `macro_series`' "regime" and "macro_temp" on the run's dates (forward
//               | filled, never backward; RISK_ON and 50.0 only without the column): a
//               | VOL_PANIC bar shuts E2 out except for defensive symbols; below 25 (extreme
//               | fear) trend positions are held above their disaster line, the E2 score
//               | bar drops to at most 5 and an RSI of 35 counts as oversold; 80 and up
//               | (extreme greed) cancels E1 and tightens 5 % winners' exits to 2 ATR.
//   rs60        | 60-bar change of close / benchmark close, 0.0 unless the benchmark is valid
//               | on the bar and 60 bars before. E1 needs rs60 >= 0 (with enable_rs_filter).
//   leader      | SPY, QQQ, DIA, VTI, or rs60 >= 0.05 with EMA20 above SMA50: no break-even
//               | step, exits on SMA50 rather than the chandelier, its own pullback route.
//   lagging     | close below SMA200 (SMA50 where missing) with rs60 < 0, or below SMA50
//               | with rs60 < -0.02: no E1 entry (only with enable_rs_filter).
//   defensive   | TLT IEF SHY AGG TIP BND BIL HYG GLD SLV USO (after removing "US." or
//               | ".US"): tier DEFENSIVE_BOND, no benchmark, no panic gate or falling-knife
//               | veto; the first seven, pure bonds, never enter through E1.
//
// The benchmark is `benchmark_df`'s close, else `macro_series`' close, else SPY's closes from
// qfeed::get_any_ohlc("us.SPY", start, end) (not for defensive symbols or SPY itself;
// start = the first bar's date, never before 2023-01-01; one request per run). A failed
// fetch is logged at debug on "velora.us_reversion_pair" and the run goes on without one.

}  // namespace velora::us_reversion_pair

namespace velora {
class NamedArgs;
}  // namespace velora

namespace velora::us_reversion_pair {

// The arguments after `df`; a null table is "none".
struct USDualCoreOptions {
  std::string symbol = "SPY";  // kept as given in the result and every record
  SharedTable macro_series = nullptr;  // the US macro series: "regime", "macro_temp", "close"
  SharedTable benchmark_df = nullptr;  // its "close" on its dates
  std::optional<std::string> start_date;  // the first bar that may decide (never before bar 40)
  double initial_capital = 100000.0;
  double min_score_threshold = 6.0;
  // Chandelier multiple of trend positions; nullopt: 2.6 for TECH_GROWTH, else 3.0.
  std::optional<double> trailing_atr_mult = 3.0;
  double initial_stop_atr_mult = 2.5;
  double max_stop_loss_pct = 0.08;  // a fraction of the fill price
  bool enable_profit_ratchet = true;
  double anti_chase_atr = 2.8;  // a breakout closing further above EMA20, in ATR, is refused
  std::int64_t recent_bo_window = 20;
  bool enable_rs_filter = true;
  bool enable_pullback = true;
  double pullback_near_ema_atr = 0.8;
  double pullback_vol_dry = 1.25;  // highest pullback volume, times its 20-bar average
  std::int64_t ema20_slope_bars = 3;  // accepted; no effect
  bool enable_e1 = true;
  bool enable_e2 = true;
};

// The options out of a named-argument map (the engine simulation forwards its own): any
// number for the reals, any number truncated toward zero for recent_bo_window and
// ema20_slope_bars, the truth value of anything for the flags, text for symbol, text or null
// for start_date, a number or null (nullopt) for trailing_atr_mult, a table or null for
// macro_series and benchmark_df; another kind is a TypeError naming the argument. Absent
// names keep their defaults; unknown names are ignored. The tables are shared with `args`.
USDualCoreOptions read_us_dual_core_options(const NamedArgs& args);

// The backtest of `df` (daily bars; dated by a time index, a date column or the row labels;
// rows sorted by date, a repeated or missing date being a ValueError). The macro series and
// the benchmark are read on their dates as given (a time index or a date column). An
// initial_capital that is not finite and above 0 is a ValueError naming it, before any work. Fewer than 60 rows: a result holding only the symbol. No trade:
// only the buy-and-hold return (from start_date's bar, else bar 40) and its negation.
// Otherwise the trade-list statistics of evaluate_us_reversion_pair_backtest. Missing price
// columns, unreadable dates and indicator errors propagate.
USDualCoreBacktestResult run_us_dual_core_strategy(const Frame& df, const USDualCoreOptions& options = {});

}  // namespace velora::us_reversion_pair
