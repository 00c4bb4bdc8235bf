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
// Bars and benchmark tables take ascending dates, unique, none missing (a ValueError
// otherwise, see signal_engines.hpp); the dispatcher reads them on their dates (the index,
// else the date column, as core reads a table) and checks them once for its route.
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
// Fewer than 60 rows (an empty table among them): the "NO_DATA" event.
TrendBreakoutSignal get_trend_breakout_signal(const Frame& df, const NamedArgs& args = {});

// ---------------------------------------------------------------------------------------
// Engine 2: "超跌企稳双级别确认策略" (S2_EXTREME_REVERSAL)
// ---------------------------------------------------------------------------------------
// Reached directly (the opportunity radar), never through the dispatcher.
//
// Declared parameters in `args`: asset_type (text, default "stock"; null or another kind is
// a TypeError), drawdown_threshold, pnl_max_pct (numbers or null), symbol (text or null),
// holding_bars (integer or null). Every other option reaches the detector except
// current_resistance, current_ema60, market_df and market_index_df (a "df_daily" option is a
// TypeError), and all of them reach the vezo veto. Fewer than 60 daily rows (15 weekly or
// monthly, an empty table among them): the "NO_DATA" event; the detector is not called then.
ExtremeReversalSignal get_extreme_reversal_signal(const Frame& df, const NamedArgs& args = {});
ExtremeReversalSignal get_oversold_stabilized_signal(const Frame& df, const NamedArgs& args = {});

// ---------------------------------------------------------------------------------------
// Engine 3: "Adaptrend 趋势多周期共振策略" / "Adaptrend 趋势策略 (单周期)"
// ---------------------------------------------------------------------------------------
// Declared parameters in `args`: symbol (text or null; default "TARGET"), use_multitimeframe
// (truth value, default true), pnl_max_pct (number or null), holding_bars (number or null,
// no effect). Options: enable_grid (default false); all further options reach the vezo veto.
// Multi-timeframe mode needs 50 rows; fewer than 35 rows (an empty table among them): "NO_DATA".
AdaptrendTrendSignal get_adaptrend_trend_signal(const Frame& df, const NamedArgs& args = {});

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

// One event for day T from the selected engine. Engines 1 and 3 get the caller's symbol as
// it is (none stays none); the other routes the fallback "TARGET" for none or "". `options`
// may not hold "symbol" (TypeError). The mean reversion route returns the cn_reversion
// signal (a CnReversionSignal); the combined route merges engine 1 and it. The US trend route
// returns the US trend-momentum event; the US dual-core route merges that event with the
// reversion scan's record of day T (a reversion buy wins; the sell flag is the trend engine's).
StrategySignalEvent get_strategy_signal(const EngineSelector& strategy, const Frame& df,
                                        const std::optional<std::string>& symbol = std::nullopt,
                                        const NamedArgs& options = {});

}  // namespace velora::signal_engines
