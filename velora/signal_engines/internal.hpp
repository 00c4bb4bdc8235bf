#pragma once
// IWYU pragma: private, include "velora/signal_engines.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/signal_engines.hpp" instead.
// Helpers shared by the signal_engines sources, their tests and the runs that replay a veto
// day by day; not part of the public face.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/series_book.hpp"
#include "velora/core/value_fwd.hpp"
#include "velora/adaptrend.hpp"
#include "velora/signal_engines.hpp"
#include "velora/signal_engines_core.hpp"

namespace velora::vezo_feed {
class VezoUniverseItem;
}  // namespace velora::vezo_feed

namespace velora::signal_engines::detail {

// The host language's float(), int() and str() of a stored value (core value_fwd.hpp).
using velora::text_form;
using velora::to_float;
using velora::to_integer;

// The engines' readings of an option map: the entry `key` (null when absent or when the
// value is no map), a value as text (text itself, else its str() form), an entry as a number
// (`fallback` when absent).
const Value* entry(const Value& map, std::string_view key);
std::string text_of(const Value& v);
double number_or(const Value& map, std::string_view key, double fallback);

// The vezo pool code of a symbol: its bare code ("510300.SH", "sh.510300" -> "510300"), else
// the symbol without its "sh."/"sz."/"sh"/"sz" marks.
std::string vezo_pool_code(const std::string& sym);

// The last entry of a column as a number, nullopt when it is missing (NaN, or empty text in
// a text column); text is read with to_float. KeyError when the column is absent.
std::optional<double> last_number(const Frame& df, std::string_view column);

// The bearish veto's working copy: df with an "obv" column (_basis::calculate_obv) added
// when it has none; an existing one is kept as it is.
Frame bearish_working_copy(const Frame& df);

// The vezo veto at any row of one table, for runs that ask it day by day: check(rows, ...)
// answers as _check_vezo_rejection over the first `rows` rows (reasons not collected). Past
// the score's warm-up the score and averages are computed once over the whole table and read
// at the row, since each of their values depends only on the rows up to it; before it, or
// when the table carries its own readings, the prefix is checked as a lone call does. Keeps a
// reference to the table.
class VezoByRow;

// The vezo pool file read once for a run of evaluations (a scan, a replay) instead of on every
// ask of the veto: the symbol's member (by vezo_pool_code), null for no symbol and when the
// pool does not list it or cannot be read (the veto then leaves the prior out). Read on the
// first ask; safe to ask from several threads.
class VezoPoolReading {
 public:
  // A run's reading reads the whole file once, for every symbol the run asks about. A reading
  // for one table (`whole` false) builds only the member asked about, the pool's other
  // lines left unparsed; it is asked from one thread.
  explicit VezoPoolReading(bool whole = true) : whole_(whole) {}
  const vezo_feed::VezoUniverseItem* member(const std::string& sym);

 private:
  bool whole_;
  std::once_flag read_;
  std::shared_ptr<const std::vector<vezo_feed::VezoUniverseItem>> items_;
  std::optional<std::string> one_code_;  // one table's: the code asked, and its member
  std::shared_ptr<const vezo_feed::VezoUniverseItem> one_;
};

// What the vezo veto reads from one table whatever the strategy asking: the symbol's score
// from the vezo index (with its pool member from the pool file) and the close's EMA(60) and
// EMA(53). One radar evaluation asks the veto about the same table from several engines;
// held here once for that evaluation, these are computed (and the pool file read) once. A
// reading that failed fails again, with the same error, on every ask. Keeps a reference to
// the table; made and dropped by the evaluation that uses it (no sharing between calls).
class VezoTableReadings {
 public:
  // `pool`: the run's pool reading, null to read the pool file here (once). `series`: the
  // road's book of the table's series, which the engines read their averages from too.
  explicit VezoTableReadings(const Frame& df, VezoPoolReading* pool = nullptr, SeriesBook* series = nullptr)
      : df_(df), pool_(pool != nullptr ? pool : &own_pool_), series_(series) {}
  const Frame& table() const { return df_; }
  SeriesBook* series() const { return series_; }
  // The score of the symbol (the veto's lower-cased, stripped form) from the vezo index.
  std::optional<double> index_score(const std::string& sym);
  // The table's last close, and its last EMA(period), the close itself where the average has
  // no value.
  double last_close();
  double last_ema_or_close(std::int64_t period);

 private:
  const Frame& df_;
  VezoPoolReading own_pool_{false};  // read only when no run's reading is given
  VezoPoolReading* pool_;
  SeriesBook* series_;
  bool scored_ = false;
  std::string score_symbol_;
  std::optional<double> score_;
  std::exception_ptr score_error_;
  std::optional<Series> close_;
  std::optional<double> ema60_, ema53_;

  const Series& close();
};

// _check_bearish_rejection without its date check, for the engines, which checked the table.
BearishCheck bearish_rejection(const Frame& df, std::vector<std::string>* reasons_list = nullptr);

// _check_vezo_rejection without its date check (for callers that checked the table), with the
// table's readings taken from `shared` when it is the readings of that same table (null, or
// another table's: computed here, as a lone call does).
VezoCheck check_vezo_rejection(const Frame& df, std::string_view strategy_type, const std::optional<std::string>& symbol,
                               std::vector<std::string>* reasons_list, const NamedArgs& options,
                               VezoTableReadings* shared);

// Moves `details` into the details entry of an event built without details (an empty map
// there): the event then equals one built with `.details = &details`, without copying the map.
void move_details_in(StrategySignalEvent& event, Value&& details);

// The gap-safe EMA(period) of the table's close, _safe_ema(df.col("close"), period): from
// `book` when there is one (see SeriesBook), else computed into `own`.
std::span<const double> close_ema(const Frame& df, std::int64_t period, SeriesBook* book, std::vector<double>& own);
// The book of `shared`, null without shared readings.
inline SeriesBook* series_book(const VezoTableReadings* shared) { return shared != nullptr ? shared->series() : nullptr; }

// ---- the dates of the tables an operation reads, read through core once at its entry ----
// The public operations read them; these steps and the engines below trust their caller.

// The benchmark table an engine reads: "market_df" when named (a null one included), else
// "market_index_df"; null with neither. `name` gets the option's name.
NamedArgs::Table engine_market_table(const NamedArgs& options, std::string_view* name = nullptr);

// The options with that table read on its dates and checked (named by its option): nullopt
// when there is none or it is dated by its index already, else a copy holding the dated one.
std::optional<NamedArgs> dated_benchmark(const NamedArgs& options);

// The engines over shared vezo readings (null: each computes its own, as the public
// operations do); results are those of the public operations without their date checks.
TrendBreakoutSignal trend_breakout_signal(const Frame& df, const NamedArgs& args, VezoTableReadings* shared);
AdaptrendTrendSignal adaptrend_trend_signal(const Frame& df, const NamedArgs& args, VezoTableReadings* shared);
ExtremeReversalSignal extreme_reversal_signal(const Frame& df, const NamedArgs& args, VezoTableReadings* shared);
StrategySignalEvent strategy_signal(const EngineSelector& strategy, const Frame& df,
                                    const std::optional<std::string>& symbol, const NamedArgs& options,
                                    VezoTableReadings* shared);
// get_shakeout_reentry_signal without its date checks (the combined run asks it every bar).
std::optional<ShakeoutReentrySignal> shakeout_reentry_signal(const Frame& df, const Value& trade_history,
                                                             const Series* ema20_series);

class VezoByRow {
 public:
  explicit VezoByRow(const Frame& df);
  VezoCheck check(std::size_t rows, std::string_view strategy_type, const std::string& symbol,
                  const NamedArgs& options);

 private:
  VezoCheck from_whole_table(std::size_t row, std::string_view strategy_type, const std::string& sym,
                             const NamedArgs& options);
  double score_at(const std::string& sym, std::size_t row);

  const Frame& df_;
  bool failed_ = false;  // the whole-table path failed once: prefixes from then on
  std::optional<std::vector<double>> score_, close_;
  std::string score_symbol_;
  std::vector<double> ema60_, ema53_;
};

}  // namespace velora::signal_engines::detail

// Steps of the engines and the dispatcher, shared by their sources and tests.
namespace velora::signal_engines {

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
AdaptrendEvaluation adaptrend_evaluation_from_multitimeframe(Value mt, double close);
AdaptrendEvaluation adaptrend_evaluation_from_result(const adaptrend::AdaptrendSignalResult& res);

// The decision after the evaluation: vetoes, tier, structural stop over the last 20 lows,
// exits staged by the peak gain. `df` is the table that was evaluated (35 rows or more).
AdaptrendTrendSignal decide_adaptrend_trend(const Frame& df, AdaptrendEvaluation eval, const std::string& symbol,
                                            std::optional<double> pnl_max_pct, const NamedArgs& options = {});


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

}  // namespace velora::signal_engines
