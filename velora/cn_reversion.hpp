#pragma once
// velora::cn_reversion — the weekly mean reversion engine for A-share ETFs
// ("周线均值回归与趋势延续策略", MR_CN_REVERSION): its signal record, the candlestick tables
// it reacts to, the weekly bars it reads and the last-bar candle scan.
//
// The candle tables name ta recognisers read on the last bar with their default options. A
// "_BULL" / "_BEAR" entry is the recogniser without the suffix read on its positive or
// negative side, so a bullish and a bearish engulfing (or harami) never count on one bar.
// Every top entry counts only on a value below 0: the gravestone doji too, although the
// recogniser reports it positive, so in practice it never warns (kept as the rule reads).
//
// Dates: a table is read on its dates as core reads them (velora/core/bar_dates.hpp: the
// index, else its date column). The candle scan of a table and the day-T signal take the bars
// ascending strictly, unique, none missing; the weekly bars and the simulation sort the bars
// themselves, and refuse a row without a date or a date given twice. A ValueError names the
// rows.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines.hpp"

namespace velora::cn_reversion {

using signal_engines::SignalFields;
using signal_engines::StrategySignalEvent;

// The engine simulation's record is the engines' own record type, not a specialisation.
using CnReversionBacktestResult = signal_engines::EngineBacktestResult;

// "A股周线均值回归信号": the event with a fixed identity and one more key, "holding_stage"
// (the stage of a held position, 1 to 3; no range is enforced), stored last, after the
// extras. The identity in `fields` is overwritten with "MR_CN_REVERSION" /
// "周线均值回归与趋势延续策略"; an extra named "strategy_id", "strategy_name" or
// "holding_stage" is a TypeError (given twice). `holding_stage` is a number truncated toward
// zero (2.9 -> 2); anything else is a TypeError naming it.
class CnReversionSignal : public StrategySignalEvent {
 public:
  explicit CnReversionSignal(SignalFields fields = {}, const Value& holding_stage = default_stage(),
                             const Value* extras = nullptr);

  // The stored value as an integer (reals truncated, integer text parsed), 1 when the key is
  // missing; a value that cannot be converted raises the conversion's error.
  std::int64_t holding_stage() const;
  // A number, truncated toward zero; anything else is a TypeError and changes nothing.
  void set_holding_stage(const Value& stage);

 private:
  static const Value& default_stage();
};

// ---- candlestick tables -----------------------------------------------------------------

struct BottomPattern {
  std::string_view name;
  double weight;
};
// Bottom (bullish) patterns and their weights, counted on a last-bar value above 0.
extern const std::vector<BottomPattern> BOTTOM_PATTERNS;
// Severe and warning top (bearish) patterns, counted on a last-bar value below 0.
extern const std::vector<std::string_view> TOP_PATTERNS_SEVERE;
extern const std::vector<std::string_view> TOP_PATTERNS_WARNING;

// ---- weekly bars ------------------------------------------------------------------------

// Saturday-to-Friday weeks labelled with their Friday (the week in progress with its coming
// Friday). Columns: open, high, low, close, volume, [amount], trading_days (integer: daily
// rows with a close), norm_volume, [norm_amount]; the norm_ columns scale the week to five
// trading days (factor 5 / trading_days clipped into 1..5). Weeks lacking a price or the
// volume, and weeks with a price not above 0, are dropped. The daily table is read on its
// dates (its index, else its date column); its rows are taken in date order, and a date given
// twice or a row without one is a ValueError naming the rows. A table without rows: an empty
// table. Without a "volume" column the aggregation's KeyError reaches the caller.
Frame _resample_daily_to_weekly(const Frame& df);

// ---- candle scan ------------------------------------------------------------------------

struct PatternScan {
  std::vector<std::string> bottom_hits;  // BOTTOM_PATTERNS entries counting, in table order
  double bottom_weight = 0.0;            // their summed weights (no cap, no rounding)
  std::vector<std::string> top_severe_hits;
  std::vector<std::string> top_warning_hits;
};

// The patterns of the three tables standing on the last bar. Fewer than 5 bars: nothing
// found, no recogniser run. Arrays of unequal length are a ValueError.
PatternScan scan_talib_patterns(std::span<const double> open_p, std::span<const double> high_p,
                                std::span<const double> low_p, std::span<const double> close_p);
// The same over a bar table's "open", "high", "low" and "close" (KeyError when one is absent).
PatternScan scan_talib_patterns(const Frame& bars);

// ---- the day-T signal -----------------------------------------------------------------

// The decision on the close of the last row of `df` (daily bars, ascending), for the open of
// the next day. `args` holds the engine's parameters and its options:
//   symbol (text; default "TARGET"), is_holding (any value, by its truth; default false),
//   entry_price, current_stop_loss (numbers; default 0.0), holding_stage (number, truncated;
//   default 1), holding_weeks (number, truncated; default 0), trade_history (a list of closed
//   trade maps, oldest first, or null). A wrong kind is a TypeError naming the parameter; a
//   "df_daily" entry is a TypeError (given twice).
// The rest are options, numbers or numeric text: bb_period 20, bb_std 2.0, atr_sl_mult 2.0,
// holding_weeks_limit 16, w_rsi_threshold 38.0, w_cci_threshold -90.0; enable_cooldown and
// enable_shakeout (truth values, default true); all of them reach the vezo veto.
// Fewer than 40 rows (an empty table among them): state "NO_DATA"; fewer than 25 weeks: "NO_WEEKLY_DATA".
// Held: "HOLDING_STAGE_<n>", an exit with tier "SELL" and sell_signal set. Flat: "COOLDOWN",
// "WAITING_WEEKLY_OVERSOLD", "WAITING_DAILY_TRIGGER", "REJECTED_BY_VEZO_GAUGE" or
// "TRIGGERED_BUY" (tier "L3" or "L2", the initial stop). A table without "volume" is a
// KeyError.
CnReversionSignal get_cn_reversion_signal(const Frame& df, const NamedArgs& args = {});

// ---- the simulation -------------------------------------------------------------------

// The engine replayed over one symbol's daily bars with next-open fills under A-share price
// limits (strict matcher), long only, all cash in, one position at a time. The bars are put
// in date order first (read on their dates: the index, else the date column, which then
// leaves the table); a row without a date or a repeated date is a ValueError, after the
// parameters. `args`: symbol,
// name (texts; default "TARGET"), start_date (text, default "2024-01-01"), initial_capital
// (number, 100000), min_window (number, truncated; 60), fee_rate (0.0002), slippage_rate
// (0.0005); a wrong kind is a TypeError naming it. A non-finite initial_capital, fee_rate or
// slippage_rate, or an initial_capital not above 0, is a ValueError naming it, before any
// work. The rest are options: "engine" / "engine_name_zh" name the engine in the record
// (default "cn_reversion" / "周线均值回归"), and the whole map reaches the engine on every
// bar (an option repeating one of the engine's parameters is a TypeError).
// Fewer rows than min_window (an empty table among them): the 16-key empty record; otherwise the 19-key
// record with trades, unfilled signals, execution summary and equity curve. A refused sell
// is retried at every later open; a refused buy is dropped; a refusal never fills.
CnReversionBacktestResult run_cn_reversion_simulation(const Frame& df, const NamedArgs& args = {});

}  // namespace velora::cn_reversion
