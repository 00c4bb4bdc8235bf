#pragma once
// US ETF strategy signals and backtests ("美股ETF策略信号"): the indicator set, completed
// weekly bars, the weekly and market gates, the heat check and the trend-momentum decision
// of day T; the four strategy sleeves, the versioned table that routes each known US ETF to
// one of them, the rotation metrics of a sector pool; and the records and parameter sets
// that the single-symbol, routed and portfolio backtests fill or read.
//
// Decisions are taken on the close of day T for the open of day T+1. Every operation is a
// pure call: tables and options in, a new event, table, record or map out; inputs are never
// changed and nothing is kept between calls. Position facts (entry price, highest price,
// carried stop) come in with each call.
//
// Dates: the weekly aggregation (the weekly gate through it), the rotation entry's weekly
// road and the backtests sort their bars themselves (the portfolio backtest its benchmark);
// every other table (signal bars, market, benchmark and cash tables, pool members, macro
// series) is read as given: one row a date, ascending strictly. A table's dates are those
// core reads (velora/core/bar_dates.hpp): its time index, else its date column ("date",
// "datetime" or "Date"), which an operation reads into the index of the table it works on,
// so its steps, labels and dates all go by them. A date out of order where it is read as
// given, a date given twice or a row without a date is a ValueError naming the table.
//
// What it may touch: weekly_tide::_safe_ema, the heat scores of us_mood, us_regime's regime
// enumeration, the record shapes, adaptive average and rotation rule of us_weekly_playbook,
// adaptrend's efficiency ratio, core resampling, velora::ta, and the logger
// "velora.us_playbook", which only the heat check writes to (a warning when it swallows an
// error). It reads no file, environment variable or network resource.
//
// State of the shared objects:
//   enumerations, parameter defaults   constants
//   DEFAULT_US_ROUTING_CONFIG          built once on first use, never changed; its map is
//                                      DEFAULT_US_ROUTING_MAP, also US_ETF_ROUTING_MAP
//   everything else                    made per call and handed to the caller
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/series.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_weekly_playbook.hpp"

namespace velora::us_playbook {

using signal_engines::SignalFields;
using signal_engines::StrategySignal;
using signal_engines::StrategySignalEvent;
using us_regime::USMarketRegime;

// ---- enumerations -------------------------------------------------------------------------

// The four sleeves a US ETF is routed to. Text-valued; unlike the other enumerations here the
// values are not the member names.
enum class USAssetCategory : std::uint8_t {
  MOMENTUM_TREND,  // "us_trend": equity and growth ETFs, the trend-momentum sleeve
  CN_REVERSION,    // "us_reversion": bond and fixed-income ETFs, the mean-reversion sleeve
  CYCLE_CHANNEL,   // "us_channel": commodity and cyclical ETFs, the channel-breakout sleeve
  LOW_VOL_GUARD,   // "us_guard": cash-like and low-volatility ETFs, the defensive guard
};
inline constexpr std::array<USAssetCategory, 4> US_ASSET_CATEGORIES = {
    USAssetCategory::MOMENTUM_TREND, USAssetCategory::CN_REVERSION, USAssetCategory::CYCLE_CHANNEL,
    USAssetCategory::LOW_VOL_GUARD};

// "us_trend", ...
std::string_view value(USAssetCategory c);
inline std::string_view to_string(USAssetCategory c) { return value(c); }
// "MOMENTUM_TREND", ...
std::string_view name(USAssetCategory c);
// By value, exactly: "us_guard" -> LOW_VOL_GUARD; anything else (a member name included) is
// a ValueError "'<text>' is not a valid USAssetCategory".
USAssetCategory parse_us_asset_category(std::string_view text);
inline bool operator==(USAssetCategory c, std::string_view text) { return value(c) == text; }

// Entries (BREAKOUT_BUY, PULLBACK_BUY) and exits (PROFIT_LOCK, TRAILING_STOP, HARD_STOP,
// MACRO_RISK_OFF) of the trend backtests; each value is its name. parse() by value.
struct USTrendSignalTag { static constexpr std::string_view name = "USTrendSignalType"; };
using USTrendSignalType = us_weekly_playbook::SignalKind<USTrendSignalTag>;
// Relative-strength quadrants LEADING, WEAKENING, LAGGING, RECOVERING of a rotation pool.
struct USRotationQuadrantTag { static constexpr std::string_view name = "USRotationQuadrant"; };
using USRotationQuadrant = us_weekly_playbook::Quadrant<USRotationQuadrantTag>;

// ---- routing table ------------------------------------------------------------------------

// Ticker -> category text, in insertion order. The values are texts so that a custom
// category ("us_bond") can be stored and is refused by the router, not here. Keys are plain
// upper-case tickers; lookups are exact and case-sensitive (the readers strip "US." / "US_").
class USRoutingMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  USRoutingMap() = default;
  USRoutingMap(std::initializer_list<std::pair<std::string_view, USAssetCategory>> entries);

  // Adds at the end, or replaces the text in place (the ticker keeps its position).
  void set(std::string ticker, std::string category);
  void set(std::string ticker, USAssetCategory category);
  // The category text, or nullptr when the ticker is not a key.
  const std::string* find(std::string_view ticker) const;
  bool contains(std::string_view ticker) const { return find(ticker) != nullptr; }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  bool operator==(const USRoutingMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// A versioned routing table. version, effective_from and effective_to are descriptive only:
// nothing reads them or filters by date.
struct USRoutingConfig {
  std::string version = "v1.0-canonical";
  std::string effective_from = "2020-01-01";
  std::optional<std::string> effective_to = std::nullopt;  // none: open-ended
  USRoutingMap routing_map = {};
  bool operator==(const USRoutingConfig&) const = default;
};

// The default assignment of 48 tickers: 29 trend, 7 reversion, 7 channel, 5 guard, in that
// order, "SPY" first and "USHY" last. One object under three names.
const USRoutingConfig& default_us_routing_config();
inline const USRoutingConfig& DEFAULT_US_ROUTING_CONFIG = default_us_routing_config();
inline const USRoutingMap& DEFAULT_US_ROUTING_MAP = DEFAULT_US_ROUTING_CONFIG.routing_map;
inline const USRoutingMap& US_ETF_ROUTING_MAP = DEFAULT_US_ROUTING_CONFIG.routing_map;

// ---- records ------------------------------------------------------------------------------

// One closed trade of a single-symbol backtest; signal_date / exit_signal_date "" when not
// given. The weekly playbook's shape under this module's signal kinds.
using USTrendTrade = us_weekly_playbook::TrendTrade<USTrendSignalType>;
// Cross-section metrics of one sector ETF on one date (the rotation rule's output).
using USRotationMetric = us_weekly_playbook::RotationMetric<USRotationQuadrant>;

// One rebalance of the dual-momentum portfolio backtest: the ranking's close, the next-open
// trading day, the selection with its target weights (in selection order) and what is left
// in cash.
struct USPortfolioRebalanceEvent {
  std::string rebalance_date;
  std::string execution_date;
  std::vector<std::string> selected_symbols;
  std::vector<std::pair<std::string, double>> weights;
  double cash_weight;
  double turnover;
  bool operator==(const USPortfolioRebalanceEvent&) const = default;
};

// The dual-momentum portfolio backtest's result; each record has its own history list.
struct USPortfolioBacktestResult {
  std::string rebalance_freq;
  std::int64_t top_k;
  double initial_capital;
  Series equity_series;  // portfolio equity, date-indexed
  double total_return_pct;
  double cagr;
  double sharpe_ratio;
  double max_drawdown_pct;
  std::int64_t total_rebalances;
  std::vector<USPortfolioRebalanceEvent> rebalance_history = {};
  double turnover_rate_annual = 0.0;
  // Field by field; the equity series by index and values (NaN equal to NaN) and name.
  bool operator==(const USPortfolioBacktestResult& o) const;
};

// ---- sleeve parameter sets (the backtests' standard settings) --------------------------------

// Trend-momentum sleeve. Fractions are plain fractions (0.065 is 6.5 %).
struct USTrendParams {
  std::int64_t donchian_period = 20;       // channel a breakout must exceed
  std::int64_t kama_period = 10;           // adaptive average: efficiency window
  std::int64_t kama_fast = 2;
  std::int64_t kama_slow = 30;
  double er_threshold = 0.35;              // efficiency confirming a breakout
  std::int64_t sma_trend_period = 200;
  std::int64_t ema_fast_period = 20;       // reference of pullback entries
  std::int64_t sma_mid_period = 50;        // first profit-lock tier
  double pullback_atr_mult = 0.8;
  double pullback_vol_ratio = 0.8;
  double initial_stop_atr_mult = 2.5;
  double initial_stop_max_pct = 0.065;
  double trailing_atr_mult = 3.4;          // Chandelier stop
  double micro_breakeven_pnl_pct = 0.04;
  double micro_breakeven_atr_mult = 1.5;
  double profit_lock_mid_pct = 0.2;
  double profit_lock_high_pct = 0.4;
  std::int64_t cooldown_loss_tier1 = 2;    // consecutive losses starting tier 1
  std::int64_t cooldown_bars_tier1 = 8;
  std::int64_t cooldown_loss_tier2 = 3;
  std::int64_t cooldown_bars_tier2 = 25;
  bool enable_rs_filter = true;
  std::int64_t rs_window_period = 60;
  double lagging_rs_pct_threshold = 35.0;
  std::int64_t lagging_slope_period = 10;
  bool enable_heat_filter = false;         // off here, although the heat check defaults to on
  double heat_overheat_threshold = 80.0;
  bool operator==(const USTrendParams&) const = default;
};

// Bond mean-reversion sleeve.
struct USReversionPairParams {
  std::int64_t bb_period = 20;
  double bb_std = 2.0;
  std::int64_t rsi_period = 14;
  double rsi_oversold_threshold = 35.0;
  double lower_band_buffer = 1.005;  // a multiplier of the lower band, not a fraction
  double hard_stop_pct = 0.025;
  double hard_stop_atr_mult = 2.0;
  std::int64_t time_stop_bars = 15;
  bool operator==(const USReversionPairParams&) const = default;
};

// Commodity and cyclical channel sleeve.
struct USCycleChannelParams {
  std::int64_t donchian_period = 20;
  std::int64_t ema_trend_period = 50;
  std::int64_t atr_period = 14;
  double trailing_atr_mult = 3.5;
  double hard_stop_max_pct = 0.055;
  double hard_stop_atr_mult = 3.0;
  std::int64_t cooldown_loss_tier1 = 2;
  std::int64_t cooldown_bars_tier1 = 8;
  std::int64_t cooldown_loss_tier2 = 3;
  std::int64_t cooldown_bars_tier2 = 25;
  bool operator==(const USCycleChannelParams&) const = default;
};

// Cash-like guard sleeve.
struct USLowVolGuardParams {
  std::int64_t sma_trend_period = 50;
  std::int64_t sma_filter_period = 20;
  double rebalance_tolerance_pct = 0.002;
  bool operator==(const USLowVolGuardParams&) const = default;
};

// ---- the trend-momentum event ("美股动量趋势骑浪策略") ----------------------------------------

// The base event under its own class name and identity defaults; it stores everything
// through the base and adds nothing. Fields in this event's own order. `details` is a map,
// or null / nullptr / an empty map for a new empty map; another kind is a TypeError naming
// details. An extra repeating a standard key is a TypeError
// "USTrendMomentumSignal() got multiple values for argument '<key>'".
struct USTrendMomentumFields {
  std::string strategy_id = "US_TREND_MOMENTUM";
  std::string strategy_name = "美股动量趋势骑浪策略";
  std::string symbol = "TARGET";
  std::string date;
  bool buy_signal = false;
  bool sell_signal = false;
  std::optional<std::string> signal_tier;
  double stop_loss = 0.0;  // NaN stored as 0.0
  double take_profit = 0.0;
  std::string reason;
  std::string state = "NONE";
  const Value* details = nullptr;
};

class USTrendMomentumSignal : public StrategySignalEvent {
 public:
  explicit USTrendMomentumSignal(const USTrendMomentumFields& fields = {}, const Value* extras = nullptr);
};

// ---- indicator set ------------------------------------------------------------------------

// Efficiency ratio over `period` bars: |c[t] - c[t-period]| / (sum of the period one-bar
// moves), 0.0 wherever undefined (warm-up, a flat window, a window touching a missing close,
// fewer than period + 1 values). adaptrend's ratio with its gaps set to 0.0.
Series calculate_us_efficiency_ratio(const Series& close_series, std::int64_t period = 10);

// The fifteen series of the trend-momentum engine, each on the input table's dates (its
// index, or its date column read into one).
struct USIndicators {
  Series ema10, ema21, ema50, ema120, ema200;  // _safe_ema of the close: a value on every row
  Series atr14;                                // ATR 14, forward filled; all missing below 15 rows
  Series donchian_high_20, donchian_low_20;    // extreme of the 20 rows before, forward filled
  Series er10;                                 // efficiency ratio 10, forward filled, gaps 0.0
  Series vol_ma20;                             // SMA 20 of the volume (1.0 without one), gaps 0.0
  Series rsi14;                                // RSI 14, forward filled; 50.0 below 15 rows
  Series adx14;                                // ADX 14, forward filled; 20.0 below 15 rows
  Series bb_upper, bb_mid, bb_lower;           // BBANDS(20, 2, 2), forward filled

  // The keys in the map's order.
  static constexpr std::array<std::string_view, 15> KEYS = {
      "ema10",    "ema21", "ema50",    "ema120", "ema200", "atr14",  "donchian_high_20", "donchian_low_20",
      "er10",     "vol_ma20", "rsi14", "adx14",  "bb_upper", "bb_mid", "bb_lower"};
  // Map-style access by key; KeyError for another text. Of a temporary record, the series
  // itself, moved out (a reference would dangle).
  const Series& operator[](std::string_view key) const&;
  Series operator[](std::string_view key) &&;
};

// Reads "close", "high", "low" (KeyError when absent) and "volume" when present; rows are
// taken in the order given, which must be by ascending date. Errors of the indicator library
// reach the caller.
USIndicators calculate_us_indicators(const Frame& df);

// ---- weekly bars --------------------------------------------------------------------------

// A decision date: none, a date text (the general date reader; unreadable text is a
// ValueError) or a timestamp.
using AsOf = std::variant<std::monostate, std::string, Timestamp>;

// Completed Saturday-to-Friday weeks ("W-FRI", labelled with the Friday) of a daily table cut
// at `as_of` (the last row's date when none): open first, high max, low min, close last,
// volume sum, then "amount" and "turnover" summed when the input has them. Dates are those
// core reads: a time index, else the date column (not carried into the result); rows are
// sorted (a repeated or missing date is a ValueError). Weeks lacking a
// price or with a price not above 0 are dropped;
// with `drop_incomplete` the last week goes when the decision date lies before its Friday.
// No rows or columns, or no row on or before `as_of`: an empty table (no columns).
// A missing price or volume column: KeyError; no dates to group by: ValueError.
Frame aggregate_us_weekly_bars(const Frame& df, const AsOf& as_of = {}, bool drop_incomplete = true);
// The same without a decision date.
Frame resample_to_weekly(const Frame& df, bool drop_incomplete = true);

// ---- gates --------------------------------------------------------------------------------

// (allowed, Chinese reason). A gate without data allows; only a gate that has data and sees
// weakness blocks. Errors reach the caller.
using GateResult = std::pair<bool, std::string>;

// The symbol's own weekly trend: blocks when the last completed weekly close is below 0.98 x
// weekly EMA10, or below EMA10 while EMA10 < EMA20. Fewer than 50 daily rows or 10 completed
// weeks: allowed.
GateResult check_us_weekly_tide(const Frame& df, const AsOf& as_of = {});
// The benchmark: blocks below its EMA200, else below EMA50 less one ATR14 (without "high" and
// "low": the 14-bar mean absolute close change). Fewer than 50 rows: allowed.
GateResult check_us_market_regime(const Frame& market_df);

// ---- heat check ---------------------------------------------------------------------------

struct HeatRejection {
  bool rejected = false;
  std::string reason;  // "" when not rejected
  // Empty when the check did not evaluate; else heat_rejected, heat_score (1 decimal or
  // null), macro_heat_temp (1 decimal or null), rejection_reason, strategy_type (as given).
  std::shared_ptr<const Value> info;
};

// Pre-buy heat veto from the symbol's heat score and the market's heat temperature (us_mood).
// Trend types ("trend", "breakout", "momentum", any case): veto at temperature >= 80, else
// at score >= 80. Reversion types ("reversal", "oversold", "cn_reversion"): veto at score
// > 40 (50 when only the temperature is known), else at temperature > 40. Other types never
// veto. Options read: enable_heat_filter (default true; falsy: off), heat_score,
// macro_heat_temp; others ignored. An option named df, strategy_type, symbol or market_df is
// a TypeError "_check_us_heat_rejection() got multiple values for argument '<name>'".
// Fewer than 20 rows: no veto. Without a market table (nullptr) only the symbol's score is
// read. Both tables are then checked for their dates (a ValueError naming the row); any
// std::exception after that is swallowed: a warning "_check_us_heat_rejection encountered an
// error: <text>" on "velora.us_playbook", and no veto.
HeatRejection _check_us_heat_rejection(const Frame& df, std::string_view strategy_type = "trend",
                                       const std::optional<std::string>& symbol = std::nullopt,
                                       const Frame* market_df = nullptr, const NamedArgs& options = {});

// ---- trend-momentum decision of day T -------------------------------------------------------

// Buys L3 (close at the 20-day channel high with ER >= 0.3), L2 (bullish bar touching EMA21)
// or L1 (touching EMA50) when the market and weekly gates allow; sells when the close falls
// below the carried `trailing_stop`; stop_loss is the Chandelier stop (highest price less
// 2.5 / 2.0 / 1.8 ATR14 as the profit in ATRs grows), never below a positive carried stop,
// rounded to 4 decimals. An empty symbol is "TARGET". Options: entry_price is read; every
// option goes on to the heat check (so "strategy_type" there is a TypeError). An option
// naming one of this operation's own parameters is a TypeError
// "get_us_trend_momentum_signal() got multiple values for argument '<name>'".
// Fewer than 50 rows: "INSUFFICIENT_DATA". Without a market table (nullptr) the market gate
// allows. Errors of the indicators, gates and a table without prices reach the caller.
USTrendMomentumSignal get_us_trend_momentum_signal(const Frame& df, std::string_view symbol = "TARGET",
                                                   const Frame* market_df = nullptr,
                                                   std::optional<double> current_highest = std::nullopt,
                                                   std::optional<double> pnl_max_pct = std::nullopt,
                                                   std::optional<double> trailing_stop = std::nullopt,
                                                   const NamedArgs& options = {});

// ---- sleeves, routing and rotation

// Each sleeve decides on the close of day T for the open of day T+1 and returns a plain
// StrategySignal whose identity keys keep the event's defaults ("STRATEGY_SIGNAL", "策略信号",
// symbol "TARGET") whatever symbol was asked for: the sleeve's name travels in `state`.
// Position facts come with every call; the typed ones are parameters, the rest (entry_price
// above all) are named options, of which a sleeve reads only the names it documents.
// A position is held when the option entry_price is truthy and above 0 (absent, null, 0,
// negatives and NaN are no position); a value that cannot be compared with 0 (a non-empty
// text, list or map) is a TypeError. Dates are the last bar's, "%Y-%m-%d" (from the index or
// the date column), or the row number's text for a row-number index without a date column. A table without rows is an IndexError
// where a sleeve must read its last bar; a missing column is a KeyError; indicator-library
// errors propagate.

// Bond mean reversion (default symbol "TLT"; state "CN_REVERSION"). Without a position: buy
// "L2" when the close is at most 1.01 x the lower 20-bar, 2-deviation Bollinger band and
// RSI14 <= 38. Holding: sell when the close reaches the middle band or 1.08 x the entry
// price (one text for both), else when it falls below a non-zero trailing_stop.
// stop_loss = close - 2 x ATR14 (ATR missing: 2 % of the close), take_profit = the middle
// band, both to 2 decimals, on every result. `symbol`, `current_highest` and `pnl_max_pct`
// are accepted and change nothing.
StrategySignal generate_us_reversion_signals(const Frame& df, std::string_view symbol = "TLT",
                                             std::optional<double> trailing_stop = std::nullopt,
                                             std::optional<double> current_highest = std::nullopt,
                                             std::optional<double> pnl_max_pct = std::nullopt,
                                             const NamedArgs& options = {});

// Equity and growth trend: the trend-momentum decision of day T for `symbol`, handed back as
// a sleeve event (date, flags, tier, stop, take-profit, reason, state and details copied;
// the decision's identity and extra keys are not). The decision's parameters market_df (a
// table or null), current_highest, pnl_max_pct and trailing_stop travel among the options
// (a wrong kind is a TypeError naming it); every other option reaches the decision as it
// is. `macro_series` is accepted and not read. Options named df, symbol or macro_series are
// a TypeError "... got multiple values for argument".
StrategySignal generate_us_trend_signals(const Frame& df, std::string_view symbol = "SPY",
                                         const Frame* macro_series = nullptr, const NamedArgs& options = {});

// Commodity and cyclical channel (default "GLD"; state "CYCLE_CHANNEL"). Without a position:
// buy "L3" when the close is strictly above the highest high of the 20 bars before day T;
// stop_loss = close - 2.5 x ATR14. Holding: the line is current_highest (when above 0, else
// the close) - 3.0 x ATR14, raised to a larger non-zero trailing_stop; a close strictly
// below it sells; stop_loss reports the line. ATR14 missing: 2 % of the close. Stops to
// 2 decimals, take_profit 0.0. `symbol` and `pnl_max_pct` change nothing.
StrategySignal generate_us_cycle_channel_signals(const Frame& df, std::string_view symbol = "GLD",
                                                 std::optional<double> trailing_stop = std::nullopt,
                                                 std::optional<double> current_highest = std::nullopt,
                                                 std::optional<double> pnl_max_pct = std::nullopt,
                                                 const NamedArgs& options = {});

// Low-volatility guard (default "SHY"; state "LOW_VOL_GUARD"), on the SMA of the last
// min(bars, 50) closes (the close itself when that average is missing). Without a position:
// buy "L1" when the close is at or above it. Holding: sell when the close is strictly below
// 0.998 x the average. stop_loss = 0.995 x close to 2 decimals, take_profit 0.0. One bar is
// the indicator library's error (an SMA of period 1). `symbol` and `trailing_stop` change
// nothing.
StrategySignal generate_us_low_vol_guard_signals(const Frame& df, std::string_view symbol = "SHY",
                                                 std::optional<double> trailing_stop = std::nullopt,
                                                 const NamedArgs& options = {});

// The signal of day T for any US ETF through the routing table (`routing_config`'s map, or
// the default table when none). The symbol is upper-cased, trimmed and loses every "US."
// and then every "US_"; a ticker that is not a key is refused ("REJECTED_UNKNOWN_ASSET"),
// never guessed. The category text picks the sleeve: "us_trend" the trend sleeve (which
// alone gets `macro_series`), "us_reversion" the bond reversion, "us_channel" the cycle
// channel, "us_guard" the low-volatility guard; each gets the routed symbol and takes its
// declared parameters from the options, and its event comes back unchanged. Any other text
// is refused ("UNSUPPORTED_CATEGORY"). Refusals are base events dated by the last bar (an
// IndexError for a table without rows). Options named df, symbol, macro_series or
// routing_config are a TypeError "... got multiple values for argument".
StrategySignal generate_routed_us_playbook_signal(const Frame& df, std::string_view symbol = "SPY",
                                                  const Frame* macro_series = nullptr,
                                                  const USRoutingConfig* routing_config = nullptr,
                                                  const NamedArgs& options = {});

// Adaptive moving average (KAMA) and efficiency ratio of closes in date order: the weekly
// playbook's routine, one rule for every caller.
using us_weekly_playbook::calculate_kama;

// The pool in the caller's order (a null table is skipped) and the result in pool order.
using us_weekly_playbook::RotationPool;
template <class Metric>
using RotationMap = us_weekly_playbook::RotationMap<Metric>;

// The daily constants of the rotation rule: returns over 21, 63, 126 and 251 bars, the RS
// line smoothed by an EMA of 5 and sloped over 10, its range over 60 values, ETFs more than
// 10 days from the benchmark's last date left out, 252 bars for the 12-month reference and
// the cash return.
inline constexpr us_weekly_playbook::RotationParams DAILY_ROTATION_PARAMS{{21, 63, 126, 251}, 5, 10, 60, 10, 252};

// Daily dual momentum and relative strength of each ETF at the benchmark's last bar (the
// rule of compute_us_weekly_rotation_metrics under DAILY_ROTATION_PARAMS). The benchmark's
// dates are the calendar (it must have dates); other tables are matched to it by exact date
// with the last close carried forward. An ETF is skipped when it has fewer than `min_bars`
// rows, ends more than 10 days from the benchmark, has no close on the last calendar date,
// the calendar is shorter than `min_bars`, or it has no positive close 252 positions back
// (also when the calendar is shorter than that). The cash table's 12-month return, when it
// has one, replaces the annual rate as the absolute-momentum hurdle (no cash table: nullptr).
// An empty pool or an empty benchmark gives an empty map; errors (a missing "close",
// unreadable dates, dates out of order, repeated or missing) end the call.
RotationMap<USRotationMetric> compute_us_rotation_metrics(const RotationPool& target_dfs, const Frame& benchmark_df,
                                                          const Frame* cash_df = nullptr,
                                                          double annual_risk_free_rate = 0.04,
                                                          std::int64_t min_bars = 252);

// Daily metrics, or weekly ones when `timeframe` is "W", "WEEK" or "WEEKLY" in any case with
// blanks around it; every other text is daily. On the weekly path each table with rows is
// first made into its completed weekly bars (unless `auto_resample` is false: the tables are
// measured as they come); absent and empty tables pass unchanged. Both paths use their
// rule's default rate and min_bars.
using USRotationResult =
    std::variant<RotationMap<USRotationMetric>, RotationMap<us_weekly_playbook::USWeeklyRotationMetric>>;
USRotationResult compute_us_rotation(const RotationPool& target_dfs, const Frame& benchmark_df,
                                     const Frame* cash_df = nullptr, std::string_view timeframe = "D",
                                     bool auto_resample = true);

// ---- backtests: frame and super-trend

// The result of one single-symbol backtest. Built from the symbol alone it is the empty
// result (zero counts and metrics, profit_factor 0.0, no trades, an empty equity series).
// Percentages and ratios carry two decimals; the equity series is the account value of
// every bar of the evaluation window, in currency.
struct USTrendBacktestResult {
  explicit USTrendBacktestResult(std::string symbol_) : symbol(std::move(symbol_)) {}
  std::string symbol;
  std::vector<USTrendTrade> trades = {};  // in closing order, entered on or after the start date
  std::int64_t total_trades = 0;
  std::int64_t win_trades = 0;            // return_pct above 0
  double win_rate = 0.0;                  // percent
  double total_return_pct = 0.0;
  double cagr = 0.0;                      // percent a year
  double sharpe_ratio = 0.0;              // daily returns x sqrt(252)
  double max_drawdown_pct = 0.0;          // positive
  double profit_factor = 0.0;             // 1.0 without trades, 99.0 without losses
  double bh_return_pct = 0.0;             // buy-and-hold over the window, raw closes
  double excess_return_pct = 0.0;         // total minus buy-and-hold, before rounding
  Series equity_series = {};
  std::int64_t heat_rejected_count = 0;   // super-trend buys refused as overheated
  // Field by field; the equity series by index and values.
  bool operator==(const USTrendBacktestResult& o) const;
};

// Options of run_us_super_trend_strategy.
struct USSuperTrendOptions {
  std::string symbol = "SPY";
  SharedTable macro_series = nullptr;  // its "regime" and "close" columns; null: absent
  double initial_capital = 100000.0;
  bool allow_unfiltered_macro = false;  // without macro data every bar counts as "RISK_ON"
  std::optional<std::string> start_date = std::nullopt;
  double slippage_rate = 0.0005;
  double fee_rate = 0.0002;
  std::optional<USTrendParams> params = std::nullopt;  // none: the defaults
};

// Daily super-trend backtest of one US ETF: an adaptive-average trend follower with
// channel-breakout and pullback entries decided on the close and filled at the next usable
// open, an initial hard stop (gap and intraday), a Chandelier trail with a break-even floor,
// profit locks, a moat for leaders, loss cooldowns, the macro regime gate and panic exit, a
// relative-strength filter against SPY and an optional heat filter. Fewer than 220 rows
// gives the empty result. Bars are dated by a time index or a date column and are
// sorted here (a repeated or missing date is a ValueError); the caller's tables are not
// changed. `start_date` (general date forms;
// unreadable text is ignored) moves the first decision bar and the window later and keeps
// the trades entered on or after it. No order fills at an open that is not a finite number
// above 0: a pending buy lapses with the cash kept, a pending sell waits. ValueError for an
// initial_capital that is not a finite number above 0 and a non-finite rate.
USTrendBacktestResult run_us_super_trend_strategy(const Frame& df, const USSuperTrendOptions& options = {});

// ---- backtests: bond, channel and guard sleeves

// Arguments of the bond, channel and guard backtests besides the bars, in their positional
// order. `params` none: the sleeve's defaults. `extra` holds further named arguments, which
// these sleeves accept and ignore. Rates are fractions.
struct USReversionPairOptions {
  std::string symbol = "TLT";                          // copied as given into the result and trades
  std::optional<std::string> start_date = std::nullopt;  // empty: absent
  double initial_capital = 100000.0;
  double slippage_rate = 0.0002;
  double fee_rate = 0.0001;
  std::optional<USReversionPairParams> params = std::nullopt;
  NamedArgs extra = {};
};
struct USCycleChannelOptions {
  std::string symbol = "GLD";
  std::optional<std::string> start_date = std::nullopt;
  double initial_capital = 100000.0;
  double slippage_rate = 0.0003;
  double fee_rate = 0.0001;
  std::optional<USCycleChannelParams> params = std::nullopt;
  NamedArgs extra = {};
};
struct USLowVolGuardOptions {
  std::string symbol = "SHY";
  std::optional<std::string> start_date = std::nullopt;
  double initial_capital = 100000.0;
  double slippage_rate = 0.0001;
  double fee_rate = 0.00005;
  std::optional<USLowVolGuardParams> params = std::nullopt;
  NamedArgs extra = {};
};

// What the three sleeve backtests share: daily bars dated by a time index or a date column,
// sorted here (the caller's table is not changed; a repeated or missing date is a
// ValueError). Fewer than 30 rows
// gives the empty result. Decisions on the close of bar t fill at the open of
// bar t+1 with the whole cash, slippage added to buys and deducted from sells, the fee taken
// from the cash; no order fills at an open that is not a finite number above 0 (a pending
// buy lapses with the cash kept, a pending sell waits for the next usable open). Bars before
// `start_date` only warm the indicators; unreadable start text is a ValueError naming
// start_date. A position still held after the last bar is settled at the last close
// (TRAILING_STOP, "回测期末未平仓结算"). ValueError for an initial_capital that is not a finite
// number above 0 and a non-finite rate; a missing price column is the table's KeyError.

// Bond mean reversion. Buys after a close at or below the lower Bollinger band x
// lower_band_buffer with the RSI at or below its threshold (from bar 25 on). Sells at the
// next open after a close at or above the middle band (PROFIT_LOCK), else a close
// hard_stop_pct below the entry (HARD_STOP), else time_stop_bars after the entry
// (TRAILING_STOP). Intraday, a low at or below the tighter of hard_stop_pct and
// hard_stop_atr_mult x ATR14 below the entry (1.5 % of it for a missing ATR) sells at the
// lower of the open and that level (the level when the open is unusable), HARD_STOP.
USTrendBacktestResult run_us_reversion_pair_strategy(const Frame& df, const USReversionPairOptions& options = {});

// Commodity cycle channel. Buys after a close strictly above the highest high of the
// donchian_period bars before it and above the trend EMA (from bar ema_trend_period on), once
// cooled down: cooldown_bars_tier1 bars after the last loss from cooldown_loss_tier1 losing
// exits in a row, cooldown_bars_tier2 from cooldown_loss_tier2. Sells at the next open after
// a close strictly below the highest price since entry less trailing_atr_mult ATRs
// (TRAILING_STOP). Intraday, a low at or below the ATR hard stop (at most hard_stop_max_pct
// below the entry) sells at the lower of the open and the stop (HARD_STOP, always a loss).
// A missing ATR counts as 2 % of the entry fill.
USTrendBacktestResult run_us_cycle_channel_strategy(const Frame& df, const USCycleChannelOptions& options = {});

// Low-volatility guard. Buys after a close at or above both the trend and the filter SMA
// (periods capped at the bar count; from bar sma_filter_period on); sells at the next open
// after a close strictly below the trend SMA x (1 - rebalance_tolerance_pct). Every exit is
// TRAILING_STOP.
USTrendBacktestResult run_us_low_vol_guard_strategy(const Frame& df, const USLowVolGuardOptions& options = {});

// ---- backtests: routed, unified entry and portfolio

// Options of the dual-momentum portfolio backtest. Rates are fractions.
struct USPortfolioBacktestOptions {
  SharedTable cash_df = nullptr;      // cash ETF of the absolute-momentum hurdle
  std::optional<std::string> start_date = std::nullopt;  // first evaluation date (inclusive)
  std::optional<std::string> end_date = std::nullopt;    // last evaluation date (inclusive)
  double initial_capital = 100000.0;
  std::int64_t top_k = 3;                              // slots, each 1 / top_k of the equity
  std::string rebalance_freq = "M";  // upper-cased (not trimmed) "M": month ends; else every 10 days
  double fee_rate = 0.0005;          // per unit of one-way turnover
  double slippage_rate = 0.0005;     // of the open, on every fill
  double annual_risk_free_rate = 0.04;  // hurdle when the cash ETF has no 12-month return
};

// Top-K dual-momentum rotation of `target_dfs` (tables on trading dates, ascending, with
// "open" and "close"; null tables take no part) on the calendar of `benchmark_df` (a time
// index or a date column; sorted here). The first 252 benchmark bars warm up unless
// `start_date` is given. On each signal day's close the ETFs whose 12-month return beats cash
// are ranked by composite momentum (ties keep pool order; the daily rotation rule on data up
// to that close, each input computed once per call) and the first top_k get 1 / top_k each;
// unfilled slots stay cash. The whole book is sold and the targets bought at the next
// evaluation day's open, with slippage on every fill and the fee on the turnover; holdings
// are marked at every close. A held ETF without a usable price (finite, above 0) that day is
// valued, and sold, at its last usable close before it. No pool or benchmark rows, or fewer
// than 5 evaluation days: the zero result. ValueError: top_k below 1, initial_capital not
// finite and above 0, a non-finite rate, an unreadable start or end date, a symbol twice, a
// target or cash table whose dates do not ascend strictly, a benchmark date given twice or
// missing. A missing "open" or "close": KeyError.
USPortfolioBacktestResult run_us_dual_momentum_portfolio_backtest(const RotationPool& target_dfs,
                                                                  const Frame& benchmark_df,
                                                                  const USPortfolioBacktestOptions& options = {});

// A parameter record of any of the four sleeves.
using USSleeveParams = std::variant<USTrendParams, USReversionPairParams, USCycleChannelParams, USLowVolGuardParams>;

// Options of the routed backtest. The known further names are typed; any other name travels
// in `extra` to the chosen sleeve: the trend sleeve refuses it (TypeError
// "run_us_super_trend_strategy() got an unexpected keyword argument '<name>'"), the bond,
// channel and guard sleeves ignore it. A name in `extra` that is one of these fields is a
// TypeError "... got multiple values for argument '<name>'".
struct USRoutedBacktestOptions {
  std::string symbol = "SPY";            // any case, with or without "US." / "US_"
  SharedTable macro_series = nullptr;  // the trend sleeve's only
  double initial_capital = 100000.0;
  std::optional<std::string> start_date = std::nullopt;
  bool allow_unfiltered_macro = false;   // the trend sleeve's only
  const USRoutingConfig* routing_config = nullptr;  // nullptr: DEFAULT_US_ROUTING_CONFIG
  std::optional<double> slippage_rate = std::nullopt;  // none: the class's default
  std::optional<double> fee_rate = std::nullopt;       // none: the class's default
  std::optional<USSleeveParams> params = std::nullopt;  // the chosen sleeve's record, or a TypeError naming params
  NamedArgs extra = {};
};

// Runs the one sleeve backtest the routing table names for the symbol (upper-cased, trimmed,
// every "US." then every "US_" removed; that text goes to the sleeve) and returns its result
// unchanged. Class costs when not given (slippage, fee): trend 0.0002, 0.0001 (below the
// sleeve's own defaults); bond 0.0002, 0.0001; channel 0.0003, 0.0001; guard 0.0001,
// 0.00005. A symbol the table lacks: no trades, and a one-point equity series holding
// initial_capital labelled with the label of df's latest bar (time::now() without rows).
// A table value outside the four classes: the symbol-only result. ValueError for an
// initial_capital that is not a finite number above 0 and a non-finite rate, before any
// work; errors of the sleeve reach the caller.
USTrendBacktestResult run_us_routed_backtest(const Frame& df, const USRoutedBacktestOptions& options = {});

// Options of the unified entry: its own arguments, then the names it hands on (as in the
// routed backtest).
struct USPlaybookOptions {
  std::string symbol = "SPY";  // handed on as it is
  SharedTable macro_series = nullptr;
  double initial_capital = 100000.0;
  std::string timeframe = "D";  // "W", "WEEK", "WEEKLY" (any case, blanks around): weekly
  bool auto_resample = true;    // weekly: more than 100 rows are daily bars made weekly
  std::optional<std::string> start_date = std::nullopt;
  bool allow_unfiltered_macro = false;
  bool use_routing = true;  // daily: the routed backtest, else the super-trend for any symbol
  const USRoutingConfig* routing_config = nullptr;
  std::optional<double> slippage_rate = std::nullopt;  // none: the called backtest's default
  std::optional<double> fee_rate = std::nullopt;
  std::optional<USSleeveParams> params = std::nullopt;
  NamedArgs extra = {};
};

using USPlaybookResult = std::variant<USTrendBacktestResult, us_weekly_playbook::USWeeklyTideBacktestResult>;

// One symbol's backtest. Weekly road: the weekly super-trend backtest (which refuses
// routing_config, params and every extra name with a TypeError "run_us_weekly_super_trend_
// strategy() got an unexpected keyword argument '<name>'"), on completed Friday weeks of df
// when auto_resample and df has more than 100 rows, else on df as it is. Daily road:
// run_us_routed_backtest, or with
// use_routing false run_us_super_trend_strategy (its own costs unless given; it refuses
// routing_config, another sleeve's params and every extra name). The result is the called
// backtest's, unchanged. ValueError as in the routed backtest.
USPlaybookResult run_us_playbook(const Frame& df, const USPlaybookOptions& options = {});

}  // namespace velora::us_playbook
