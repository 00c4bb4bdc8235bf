#pragma once
// velora::signal_engines — the A-share core engines: engine 1 (right-side trend breakout) and
// engine 3 (adaptive trend, weekly KAMA gate), reached through get_strategy_signal, which
// resolves an engine selector to its route and runs it; engine 2 (extreme reversal on the
// oversold-and-stabilised state), called directly.
//
// Named arguments travel as one NamedArgs map. Each engine takes its declared parameters out
// of the map and checks their kind (a TypeError naming the parameter); the rest are the
// further options, handed on unchanged to the vezo veto, which reads its own names from them.
// The dispatcher adds "symbol" and forwards the map to the engine as it is.
//
// Decisions are taken on the close of day T for the open of day T+1; nothing is kept between
// calls. Errors of the indicators, the core module and the evaluations reach the caller; only
// the two vetoes swallow errors (see signal_engines.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velora/adaptrend.hpp"
#include "velora/signal_engines.hpp"

namespace velora::signal_engines {

// ---------------------------------------------------------------------------------------
// Engine 1: "右侧趋势确认突破策略" (S1_TREND_BREAKOUT)
// ---------------------------------------------------------------------------------------
// Declared parameters in `args` (all optional): state_res (map or null; another kind is a
// TypeError), current_support, tech_score, pnl_max_pct (numbers or null), symbol (text or
// null). Options read from the rest, with their defaults: weekly_mode "balanced",
// ema53_period 53, vol_surge_mult 1.5, breakout_dist_max 0.15, pullback_dist_max 0.08,
// enable_bearish_rejection / enable_market_filter / enable_annual_filter true,
// annual_period 250, market_df / market_index_df (tables; a present market_df, even null,
// hides market_index_df), auto_fetch_market false.
//
// Order of work: exits (structure failure, life-line break, profit lock above a 15 % peak
// gain), then one entry branch (RIGHT_CONFIRMED L3/L2, RIGHT_ACTIVE pullback L3, CANDIDATE
// L1), then the vetoes of a buy: annual EMA (close under it, or it above EMA120), bearish
// bar before vezo gauge, benchmark below 98.5 % of its EMA20. Exits are independent of the
// buy, so one event may carry both. Stop: with a buy between 7 % and 2.5 % under the close
// (the low x 0.995 raised to a support in between); without one max(0.93 x close,
// 0.98 x EMA53), raised to a support under 0.96 x close; it may lie above the close.
// Fewer than 60 rows (or no table): the "NO_DATA" event.
TrendBreakoutSignal get_trend_breakout_signal(const Frame* df, const NamedArgs& args = {});

// ---------------------------------------------------------------------------------------
// Engine 2: "超跌企稳双级别确认策略" (S2_EXTREME_REVERSAL)
// ---------------------------------------------------------------------------------------
// Reached directly (the opportunity radar), never through the dispatcher.
//
// What the engine makes of the caller's symbol before the detector call. A symbol (non-empty
// text) is trimmed, loses one market prefix ("etf." in any case, else every "A股-", else
// "美股-", else "美股ETF-") and is upper-cased into `code`. The profile is that of the code's
// bare code (symbol_bare_code), else of the caller's text, so "sh.588000" and "A股-588000"
// keep their fund's settings; without a symbol it is the profile of "TARGET". A threshold the
// caller did not give comes from the profile. The asset type becomes "etf" for a fund code
// (51/15/56/58/16/50 and four digits, anywhere) or one of 23 US fund tickers, "stock" for a
// share code (60/00/30/68/83/87/43 and four digits); otherwise the caller's value stays.
struct ExtremeReversalSetup {
  std::string symbol;  // output symbol: the caller's text, or "TARGET"
  std::string code;    // the normalised code ("" without a symbol)
  std::string asset_type;
  std::optional<double> drawdown_threshold;
  std::shared_ptr<const Value> profile;  // get_etf_profile's map
};
ExtremeReversalSetup extreme_reversal_setup(const std::optional<std::string>& symbol, std::string asset_type,
                                            std::optional<double> drawdown_threshold);

// The decision after the oversold detector (`detector` is its result map): three gates that
// only demote a trigger to a wait (bear market: close above EMA53 with a drawdown shallower
// than 25 % when the profile asks for a bear market; benchmark "market_df" /
// "market_index_df" under 98.5 % of its EMA20 unless a strong daily bar; over-extension
// beyond 12 % above EMA20 or 18 % above the recent low, skipped for the early-bird entry),
// the tier, the exit ladder by the position facts, the bearish then vezo veto of a trigger,
// a buy cancelling a same-day sell, and the stop. The hard stop fires for a close under the
// lowest low of the window's rows before day T; the stop and "recent_low_anchor" use the
// window with day T. `options` reach the vezo veto as they are.
ExtremeReversalSignal decide_extreme_reversal(const Frame& df, Value detector, const std::string& symbol,
                                              const Value& profile, std::optional<double> pnl_max_pct,
                                              std::optional<std::int64_t> holding_bars,
                                              const NamedArgs& options = {});

// Declared parameters in `args`: asset_type (text, default "stock"; null or another kind is
// a TypeError), drawdown_threshold, pnl_max_pct (numbers or null), symbol (text or null),
// holding_bars (integer or null). Every other option reaches the detector except
// current_resistance, current_ema60, market_df and market_index_df (a "df_daily" option is a
// TypeError), and all of them reach the vezo veto. Fewer than 60 daily rows (15 weekly or
// monthly), or no table: the "NO_DATA" event; the detector is not called then.
ExtremeReversalSignal get_extreme_reversal_signal(const Frame* df, const NamedArgs& args = {});
ExtremeReversalSignal get_oversold_stabilized_signal(const Frame* df, const NamedArgs& args = {});

// ---------------------------------------------------------------------------------------
// Engine 3: "Adaptrend 趋势多周期共振策略" / "Adaptrend 趋势策略 (单周期)"
// ---------------------------------------------------------------------------------------
// What the engine takes from one adaptive-trend evaluation of day T. `action` is the
// tradable action (multi-timeframe: the weekly-gated resonance action); `daily_action` is
// the daily evaluation's own action, which the stop-loss and overheat exits read: the gate
// turns every daily action into STAND_ASIDE under a flat or rising weekly KAMA, and the
// Chandelier exit must still fire there.
struct AdaptrendEvaluation {
  bool multitimeframe = false;
  std::string action;
  std::string daily_action;
  std::string regime;
  double kama = 0.0;
  double disparity = 0.0;
  double position_multiplier = 1.0;
  std::vector<std::string> reasons;
  // Multi-timeframe: the evaluation's map; single: {"signal_result": the record's fields}.
  std::shared_ptr<Value> details;
};
// From the multi-timeframe map (daily entries as rounded there; absent entries: regime "",
// KAMA = close, disparity 0.0, multiplier 1.0, daily action = the resonance action).
AdaptrendEvaluation adaptrend_evaluation_from_multitimeframe(const Value& mt, double close);
AdaptrendEvaluation adaptrend_evaluation_from_result(const adaptrend::AdaptrendSignalResult& res);

// The decision after the evaluation: vetoes, tier, structural stop over the last 20 lows,
// exits staged by the peak gain. `df` is the table that was evaluated (35 rows or more).
AdaptrendTrendSignal decide_adaptrend_trend(const Frame& df, AdaptrendEvaluation eval, const std::string& symbol,
                                            std::optional<double> pnl_max_pct, const NamedArgs& options = {});

// Declared parameters in `args`: symbol (text or null; default "TARGET"), use_multitimeframe
// (truth value, default true), pnl_max_pct (number or null), holding_bars (number or null,
// no effect). Options: enable_grid (default false); all further options reach the vezo veto.
// Multi-timeframe mode needs 50 rows; fewer than 35 rows (or no table): "NO_DATA".
AdaptrendTrendSignal get_adaptrend_trend_signal(const Frame* df, const NamedArgs& args = {});

// ---------------------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------------------
// A selector: an enumeration member, or text naming a route.
class EngineSelector {
 public:
  EngineSelector(StrategyEngine engine) : value_(engine) {}  // NOLINT: implicit by design
  EngineSelector(std::string text) : value_(std::move(text)) {}  // NOLINT
  EngineSelector(std::string_view text) : value_(std::string(text)) {}  // NOLINT
  EngineSelector(const char* text) : value_(std::string(text)) {}  // NOLINT
  const std::variant<StrategyEngine, std::string>& value() const { return value_; }

 private:
  std::variant<StrategyEngine, std::string> value_;
};

enum class SignalRoute { ENGINE1, MEAN_REVERSION, ENGINE3, COMBINED, US_TREND, US_DUAL_CORE };
std::string_view to_string(SignalRoute route);

// The key a selector is tested with: a member's value text as it is; text trimmed of white
// space and lower-cased ("  Engine1 " -> "engine1").
std::string strategy_key(const EngineSelector& strategy);
// The route of a selector. Every engine-2 selector routes to the weekly mean reversion. A key
// in no group is a ValueError "未知策略类型: '<key>', 支持的枚举值为: StrategyEngine.ENGINE1_TREND, ...".
SignalRoute resolve_strategy_route(const EngineSelector& strategy);

// The combined route's event ("COMBINED_DUAL_CORE", "双核综合策略", state "COMBINED") from
// engine 1's event and the reversion engine's: a sell from either cancels any buy; the
// highest positive stop and the lowest positive take-profit (0.0 without one); the better
// tier of "L3" > "L2" > "L1" > none (engine 1's on a tie; any other text ranks as none and
// gives none); the non-empty reasons joined with " | "; engine 1's date unless empty;
// details {"engine1": e1's map, "engine2": e2's map}.
StrategySignalEvent merge_combined_signals(const StrategySignalEvent& e1, const StrategySignalEvent& e2,
                                           const std::string& symbol);

// One event for day T from the selected engine. Engines 1 and 3 get the caller's symbol as
// it is (none stays none); the other routes the fallback "TARGET" for none or "". `options`
// may not hold "symbol" (TypeError). The mean reversion route returns the cn_reversion
// signal (a CnReversionSignal); the combined route merges engine 1 and it. The US trend route
// returns the US trend-momentum event; the US dual-core route merges that event with the
// reversion scan's record of day T (a reversion buy wins; the sell flag is the trend engine's).
StrategySignalEvent get_strategy_signal(const EngineSelector& strategy, const Frame* df,
                                        const std::optional<std::string>& symbol = std::nullopt,
                                        const NamedArgs& options = {});

}  // namespace velora::signal_engines
