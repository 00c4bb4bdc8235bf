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
#include "velora/core/value_fwd.hpp"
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

// The fifteen series of the trend-momentum engine, each on the input table's index.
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
  // Map-style access by key; KeyError for another text.
  const Series& operator[](std::string_view key) const;
};

// Reads "close", "high", "low" (KeyError when absent) and "volume" when present; rows are
// taken in the order given. Errors of the indicator library reach the caller.
USIndicators calculate_us_indicators(const Frame& df);

// ---- weekly bars --------------------------------------------------------------------------

// A decision date: none, a date text (the general date reader; unreadable text is a
// ValueError) or a timestamp.
using AsOf = std::variant<std::monostate, std::string, Timestamp>;

// Completed Saturday-to-Friday weeks ("W-FRI", labelled with the Friday) of a daily table cut
// at `as_of` (the last row's date when none): open first, high max, low min, close last,
// volume sum, then "amount" and "turnover" summed when the input has them. Dates come from a
// time index, else from the first of "date", "datetime", "Date" (not carried into the
// result); rows are sorted. Weeks lacking a price or with a price not above 0 are dropped;
// with `drop_incomplete` the last week goes when the decision date lies before its Friday.
// No table, no rows or columns, or no row on or before `as_of`: an empty table (no columns).
// A missing price or volume column: KeyError; no dates to group by: ValueError.
Frame aggregate_us_weekly_bars(const Frame* df, const AsOf& as_of = {}, bool drop_incomplete = true);
// The same without a decision date.
Frame resample_to_weekly(const Frame* df, bool drop_incomplete = true);

// ---- gates --------------------------------------------------------------------------------

// (allowed, Chinese reason). A gate without data allows; only a gate that has data and sees
// weakness blocks. Errors reach the caller.
using GateResult = std::pair<bool, std::string>;

// The symbol's own weekly trend: blocks when the last completed weekly close is below 0.98 x
// weekly EMA10, or below EMA10 while EMA10 < EMA20. Fewer than 50 daily rows or 10 completed
// weeks: allowed.
GateResult check_us_weekly_tide(const Frame* df, const AsOf& as_of = {});
// The benchmark: blocks below its EMA200, else below EMA50 less one ATR14 (without "high" and
// "low": the 14-bar mean absolute close change). Fewer than 50 rows: allowed.
GateResult check_us_market_regime(const Frame* market_df);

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
// Fewer than 20 rows (or none): no veto. Any std::exception after that is swallowed: a
// warning "_check_us_heat_rejection encountered an error: <text>" on "velora.us_playbook",
// and no veto.
HeatRejection _check_us_heat_rejection(const Frame* df, std::string_view strategy_type = "trend",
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
// No table or fewer than 50 rows: "INSUFFICIENT_DATA". Errors of the indicators, gates and
// a table without prices reach the caller.
USTrendMomentumSignal get_us_trend_momentum_signal(const Frame* df, std::string_view symbol = "TARGET",
                                                   const Frame* market_df = nullptr,
                                                   std::optional<double> current_highest = std::nullopt,
                                                   std::optional<double> pnl_max_pct = std::nullopt,
                                                   std::optional<double> trailing_stop = std::nullopt,
                                                   const NamedArgs& options = {});

// ---- sleeves, routing and rotation

}  // namespace velora::us_playbook
