#pragma once
// velora::signal_engines — the three core strategy engines ("三大核心量化策略信号引擎")
// and what they share: the unified signal event every engine returns, the enumeration that
// names the engines, the performance record of an engine simulation, the two buy vetoes
// (bearish bar, retail frenzy "vezo"), the shakeout re-entry engine and the bare code of a
// symbol.
//
// Every engine decides on the close of day T from the bar table up to T and returns one
// event: a complete decision for the open of day T+1. Nothing here keeps state between
// calls; inputs are read, never changed (the vetoes append to a caller's reasons list).
//
// Bars: one row a day, dates ascending strictly, none missing; so are a benchmark table
// (market_df, market_index_df) and a given EMA series. Each operation checks the tables it
// reads once at its entry (a ValueError naming the rows), the two vetoes included: they check
// the table they read ahead of the guard that lets a buy through on a failed reading.
// _extract_date_str reads the last row's date as given (unchecked).
//
// What it may touch: _basis (volume status, OBV, bearish reversal confirmation, candle
// patterns), weekly_tide::_safe_ema, qfeed's symbol normaliser, and the logger
// "velora.signal_engines", which only the vetoes write to (a warning when they swallow an
// error; C++ exceptions carry no stack trace, so the warning has the error's text alone).
// It reads no file, environment variable or network resource.
//
// Events and the backtest record are ordered string-keyed maps of Values with typed reads.
// They own their maps (a caller's details map is copied in), so a copy is a separate value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/series.hpp"
#include "velora/core/value.hpp"

namespace velora::signal_engines {

// ---------------------------------------------------------------------------------------
// Engine enumeration ("三大核心量化策略引擎枚举与全域组合")
// ---------------------------------------------------------------------------------------
// Text-valued. The aliases after the seven members are the same enumerators under other
// names (StrategyEngine::ENGINE1 == StrategyEngine::ENGINE1_TREND), not members of their own.
enum class StrategyEngine : std::uint8_t {
  ENGINE1_TREND,      // "engine1"
  ENGINE2_REVERSAL,   // "engine2"
  ENGINE3_ADAPTREND,  // "engine3"
  CN_REVERSION,       // "cn_reversion"
  COMBINED,           // "combined"
  US_TREND_MOMENTUM,  // "us_trend"
  US_DUAL_CORE,       // "us_dual_core"
  ENGINE1 = ENGINE1_TREND,
  ENGINE2 = ENGINE2_REVERSAL,
  ENGINE3 = ENGINE3_ADAPTREND,
  TREND_BREAKOUT = ENGINE1_TREND,
  EXTREME_REVERSAL = ENGINE2_REVERSAL,
  ADAPTREND_TREND = ENGINE3_ADAPTREND,
  RADAR_COMBINED = COMBINED,
  US_TREND = US_TREND_MOMENTUM,
  US_MOMENTUM = US_TREND_MOMENTUM,
  US_COMBINED = US_DUAL_CORE,
};
using EngineType = StrategyEngine;

// Iteration over the enumeration: the seven members, in declaration order.
inline constexpr std::array<StrategyEngine, 7> STRATEGY_ENGINES = {
    StrategyEngine::ENGINE1_TREND,     StrategyEngine::ENGINE2_REVERSAL, StrategyEngine::ENGINE3_ADAPTREND,
    StrategyEngine::CN_REVERSION,      StrategyEngine::COMBINED,         StrategyEngine::US_TREND_MOMENTUM,
    StrategyEngine::US_DUAL_CORE};

// Every name, members then aliases (seventeen), with the member it names.
struct EngineName {
  std::string_view name;
  StrategyEngine member;
};
extern const std::array<EngineName, 17> STRATEGY_ENGINE_NAMES;

// The member's text ("engine1").
std::string_view value(StrategyEngine e);
inline std::string_view to_string(StrategyEngine e) { return value(e); }
// The member's own name, never an alias ("ENGINE1_TREND" for ENGINE1 too).
std::string_view name(StrategyEngine e);
// By value: ValueError "'<text>' is not a valid StrategyEngine" for a text no member has.
// Texts such as "s1" or "trend" are the dispatcher's to resolve, not this lookup's.
StrategyEngine engine_from_value(std::string_view text);
// By name, aliases included: KeyError naming the text otherwise.
StrategyEngine engine_from_name(std::string_view text);
inline bool operator==(StrategyEngine e, std::string_view text) { return value(e) == text; }

// ---------------------------------------------------------------------------------------
// An ordered string-keyed map of Values, owned (the base of the event and the record)
// ---------------------------------------------------------------------------------------
class ValueMapRecord {
 public:
  // Map access. get / operator[] throw KeyError for an absent key; find gives nullptr.
  bool contains(std::string_view key) const;
  const Value* find(std::string_view key) const;
  // A read of a temporary record hands out the value itself, moved out of it: a reference
  // would dangle once the record dies (so do map() and the readers of the records below).
  const Value& get(std::string_view key) const&;
  Value get(std::string_view key) &&;
  const Value& operator[](std::string_view key) const& { return get(key); }
  Value operator[](std::string_view key) &&;
  Value& at(std::string_view key);  // mutable, KeyError when absent
  // Adds at the end, or replaces in place (the key keeps its position).
  void set(std::string_view key, const Value& value);
  // Removes the key: false when it was absent.
  bool erase(std::string_view key);
  std::size_t size() const;
  std::vector<std::string> keys() const;
  // The stored map, for iteration in key order (items()).
  const Value& map() const& { return *map_; }
  Value map() &&;
  // A copy for serialisation; it shares nothing with the record.
  Value to_map() const;

 protected:
  ValueMapRecord();  // an empty map
  explicit ValueMapRecord(const Value& map);
  ValueMapRecord(const ValueMapRecord& other);
  ValueMapRecord(ValueMapRecord&& other) noexcept;
  ValueMapRecord& operator=(const ValueMapRecord& other);
  ValueMapRecord& operator=(ValueMapRecord&& other) noexcept;
  ~ValueMapRecord();

  // `member`, read from this record, moved out of it; a shared empty read is copied.
  Value moved_out(const Value& member);

  // A moved-from record may only be assigned or destroyed.
  std::unique_ptr<Value> map_;
};

// ---------------------------------------------------------------------------------------
// The unified strategy signal event ("策略信号统一事件基类。兼具字典向后兼容性与强类型对象属性特征。")
// ---------------------------------------------------------------------------------------
// The constructor's fields. Texts are plain texts by type; details is copied in.
struct SignalFields {
  std::string strategy_id = "STRATEGY_SIGNAL";
  std::string strategy_name = "策略信号";
  bool buy_signal = false;
  bool sell_signal = false;
  std::optional<std::string> signal_tier;  // "L3", "L2", "L1" or none
  double stop_loss = 0.0;                  // NaN is stored as 0.0; infinities stay
  double take_profit = 0.0;
  std::string reason;
  std::string state = "NONE";
  std::string symbol = "TARGET";
  std::string date;
  // A map, or null / nullptr / an empty map for a new empty map; another kind is a TypeError.
  const Value* details = nullptr;
  // The engine had a buy and its vezo veto turned it off. Kept beside the map, not in it: the
  // engines' state texts differ (engine 3 keeps its regime), so callers that count vetoes
  // read this instead.
  bool vezo_vetoed_buy = false;
};

// After construction the map holds, in this order: strategy_id, strategy_name, symbol, date,
// buy_signal, sell_signal, signal_tier, stop_loss, take_profit, reason, state, details, then
// the extras (a map or null; their order kept, values unchanged). An extra that repeats a
// standard key is a TypeError "<Class>() got multiple values for argument '<key>'".
//
// Reads: a missing key never fails, it gives the fallback below. Later writes through set()
// are not validated; the reads define what comes back:
//   buy_signal, sell_signal   the stored value's truth value (fallback false)
//   stop_loss, take_profit    the stored value as a number (fallback 0.0): reals as they
//                             are, integers and bools converted, numeric text parsed (a
//                             ValueError for other text); null, lists and maps TypeError
//   strategy_id, strategy_name, date, reason   stored text or nullopt for null (fallback "")
//   symbol                    fallback "TARGET";  state: fallback "NONE"
//   signal_tier               fallback nullopt
//   (a text read of any other kind is a TypeError naming the key, "text" and the kind found)
//   details                   the stored map itself, or a null Value for a stored null;
//                             absent: a shared empty map that is never written; another
//                             kind is a TypeError.
class StrategySignalEvent : public ValueMapRecord {
 public:
  explicit StrategySignalEvent(SignalFields fields = {}, const Value* extras = nullptr);

  // The class name the event was built as ("StrategySignalEvent", "TrendBreakoutSignal", ...),
  // kept through copies. Asked only of a living event: the text lives in it.
  std::string_view type_name() const& noexcept { return type_name_; }
  std::string_view type_name() && = delete;

  std::optional<std::string> strategy_id() const;
  std::optional<std::string> strategy_name() const;
  std::optional<std::string> symbol() const;
  std::optional<std::string> date() const;
  bool buy_signal() const;
  bool sell_signal() const;
  std::optional<std::string> signal_tier() const;
  double stop_loss() const;
  double take_profit() const;
  std::optional<std::string> reason() const;
  std::optional<std::string> state() const;
  const Value& details() const&;
  Value details() &&;
  // True when the engine's vezo veto turned a buy of this decision off (see SignalFields).
  bool vezo_vetoed_buy() const noexcept { return vezo_vetoed_buy_; }

  // The two setters: the value's truth value is written as a flag (null gives false).
  void set_buy_signal(const Value& value);
  void set_sell_signal(const Value& value);

 protected:
  // The texts of `fields` are moved into the map.
  StrategySignalEvent(std::string_view type_name, SignalFields fields, const Value* extras);

 private:
  std::string_view type_name_;  // a literal
  bool vezo_vetoed_buy_ = false;
};
using StrategySignal = StrategySignalEvent;

// Engine-specific events: the same keys, reads and behaviour; only the class name differs.
// "Engine 1: 右侧趋势突破信号"
class TrendBreakoutSignal : public StrategySignalEvent {
 public:
  explicit TrendBreakoutSignal(SignalFields fields = {}, const Value* extras = nullptr)
      : StrategySignalEvent("TrendBreakoutSignal", std::move(fields), extras) {}
};
// "Engine 2: 左侧极限反转信号"
class ExtremeReversalSignal : public StrategySignalEvent {
 public:
  explicit ExtremeReversalSignal(SignalFields fields = {}, const Value* extras = nullptr)
      : StrategySignalEvent("ExtremeReversalSignal", std::move(fields), extras) {}
};
// "Engine 3: Adaptrend 全天候自适应趋势信号"
class AdaptrendTrendSignal : public StrategySignalEvent {
 public:
  explicit AdaptrendTrendSignal(SignalFields fields = {}, const Value* extras = nullptr)
      : StrategySignalEvent("AdaptrendTrendSignal", std::move(fields), extras) {}
};
// "假摔反包纠错信号"
class ShakeoutReentrySignal : public StrategySignalEvent {
 public:
  explicit ShakeoutReentrySignal(SignalFields fields = {}, const Value* extras = nullptr)
      : StrategySignalEvent("ShakeoutReentrySignal", std::move(fields), extras) {}
};

// The date text of a bar table's last row: "%Y-%m-%d" of its date as core dates the table
// (the index, else its date column; time of day dropped), the first ten characters of a row
// number's text for a table without dates; "" for an empty table (no rows or no columns). A
// missing date (NaT, an unreadable cell) cannot be formatted: ValueError.
std::string _extract_date_str(const Frame& df);

// ---------------------------------------------------------------------------------------
// Engine backtest result ("策略引擎回测结果标准容器 (包含核心指标统计、交易明细与净值曲线)。")
// ---------------------------------------------------------------------------------------
// Built from ordered entries; nothing is validated, converted or filled in at construction,
// and the reads never write a default back. Keys without an accessor ("error") are read by
// map lookup.
//   text reads      the stored text, or the text form of another value (7 -> "7")
//   number reads    as the event's stop_loss; integer reads truncate reals toward zero and
//                   parse integer text (other text ValueError)
//   list / map reads the stored value itself, null as stored; absent: a shared empty list /
//                   map that is never written; another kind is a TypeError naming the key,
//                   the kind wanted and the kind found
class EngineBacktestResult : public ValueMapRecord {
 public:
  EngineBacktestResult() = default;
  // The entries of a map, in its order (a deserialised record wraps back to an equal one).
  // Anything but a map is a TypeError.
  explicit EngineBacktestResult(const Value& entries);

  std::string symbol() const;          // "TARGET"
  std::string name() const;            // symbol()
  std::string engine() const;          // ""
  std::string engine_name_zh() const;  // ""
  std::string timeframe() const;       // "daily"
  double total_return_pct() const;
  double bh_return_pct() const;
  double excess_return_pct() const;
  double max_drawdown_pct() const;
  double win_rate_pct() const;
  double profit_loss_ratio() const;
  std::int64_t total_trades() const;
  std::int64_t vezo_rejected_count() const;
  double avg_holding_bars() const;
  double cagr_pct() const;
  double sharpe_ratio() const;
  const Value& trades() const&;            // list
  Value trades() &&;
  const Value& unfilled_signals() const&;  // list
  Value unfilled_signals() &&;
  const Value& execution_summary() const&; // map
  Value execution_summary() &&;
  double fill_rate_pct() const;           // 100.0
  const Value& equity_curve() const&;      // list
  Value equity_curve() &&;
};

// ---------------------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------------------
// The bare code of a symbol through qfeed's normaliser: "sh.510300", "510300.SH",
// "SH510300" -> "510300"; "us.spy", "SPY.US" -> "SPY"; nullopt when the normaliser cannot
// read the text (the empty text among others).
std::optional<std::string> symbol_bare_code(std::string_view symbol);

// ---------------------------------------------------------------------------------------
// Buy vetoes
// ---------------------------------------------------------------------------------------
struct BearishCheck {
  bool rejected = false;
  std::string reason;  // "" when not rejected
};

// Bearish-bar veto on the last bar of `df`; the first test that fires decides:
//   volume-price  _basis::detect_volume_status "vr_type" is "放量不涨" or "高潮量" (on the
//                 state alone)                        -> "自研量价看跌: " + vr_type
//   reversal      only when the last bar is not a healthy bullish bar (close > open and
//                 upper shadow / (range + 1e-9) <= 0.35), PatternConfirmation's
//                 "confirmed"                         -> "自研形态看跌: " + ", "-joined signals
//   candlestick   the "candle_pattern" of the last three rows is a bearish pattern
//                                                      -> "TA-Lib看跌形态: " + pattern
// Fewer than 20 rows: not rejected, nothing computed. Otherwise bars out of date order are a
// ValueError naming the row. A rejection appends the
// reason to *reasons_list once. Any error after those checks is swallowed: a warning
// "_check_bearish_rejection encountered an error: <text>" on "velora.signal_engines", and
// the buy passes. The caller's table is not changed (the work is on a copy with "obv").
BearishCheck _check_bearish_rejection(const Frame& df, std::vector<std::string>* reasons_list = nullptr);

struct VezoCheck {
  bool rejected = false;
  std::string reason;  // "" when not rejected
  // Empty on the early exits and the error path; else, in this order: "vezo_rejected",
  // "vezo_score" (1 decimal, null when no score was found), "macro_vezo_temp" (1 decimal or
  // null), "rejection_reason", "is_above_ema60", "is_deep_bear" (reported only),
  // "strategy_type" (as passed).
  std::shared_ptr<const Value> details;
};

// Retail-frenzy veto. Families by the lower-cased strategy_type: trend ("trend",
// "breakout", "engine1", "engine3", "adaptrend") and reversal ("reversal", "cn_reversion",
// "engine2", "oversold"); any other text never rejects.
//   trend     temperature >= 75; score >= 75 when close >= EMA60, >= 65 when below
//   reversal  temperature >= 70; score >= 68
// Options read (others ignored): enable_vezo_filter (default true; falsy: off), is_us
// (truthy: let through), vezo_score, macro_temperature, macro_vezo_temp (present, even as
// null, it hides macro_temperature). Options naming df, strategy_type, symbol or
// reasons_list are a TypeError "_check_vezo_rejection() got multiple values for argument".
// The score comes from vezo_score, else the last "vezo_score" of df (a missing last entry
// leaves it absent), else the vezo index's single-symbol score (with the prior of the pool
// member of the symbol's bare code); the temperature from the
// options, else the last "macro_vezo_temp" of df. 50.0 stands in for a missing score when a
// temperature is known. A symbol starting "us." or "us_" (any case) is let through, so are
// fewer than 20 rows. After those exits, bars out of date order are a ValueError naming the
// row. A rejection appends "韭菜指数拦截: " + reason to *reasons_list.
// Errors after that are swallowed (warning "_check_vezo_rejection encountered an
// error: <text>"; the buy passes).
VezoCheck _check_vezo_rejection(const Frame& df, std::string_view strategy_type = "trend",
                                const std::optional<std::string>& symbol = std::nullopt,
                                std::vector<std::string>* reasons_list = nullptr,
                                const NamedArgs& options = {});

// ---------------------------------------------------------------------------------------
// Shakeout re-entry ("假摔反包纠错")
// ---------------------------------------------------------------------------------------
// Re-enters after a losing stop-out that proves a shakeout: the last trade of
// trade_history (a list of maps; another kind is a TypeError) lost (return_pct < 0), left
// on a stop ("止损") or a break ("跌破"), and the last bar of df is the first to sixth bar
// after its exit_date, closes at or above entry_price x 0.985, is a solid green bar (upper
// part of the range <= 35 %) and closes above the 20-bar EMA (ema20_series' last entry, or
// _safe_ema of the closes). The stop is 0.985 x the lowest low since the exit, not rounded;
// tier and state keep their defaults. nullopt otherwise (an unreadable exit date included).
std::optional<ShakeoutReentrySignal> get_shakeout_reentry_signal(const Frame& df, const Value& trade_history,
                                                                 const Series* ema20_series = nullptr);

}  // namespace velora::signal_engines
