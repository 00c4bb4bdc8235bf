#pragma once
// IWYU pragma: private, include "velora/setup_radar.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/setup_radar.hpp" instead.
// The seams of the item evaluation and the pool scan (not part of the public interface).
//
// The evaluation is gathering (profile, market context, the core-module and engine calls)
// followed by assembly, a pure function of what was gathered; the scan is the evaluations
// followed by placement, a pure function of the pool order and the result maps. Tests drive
// each half on chosen inputs.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/_basis.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/shared_table.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"
#include "velora/signal_engines_core.hpp"

namespace velora::signal_engines::detail {
class VezoPoolReading;
}  // namespace velora::signal_engines::detail

namespace velora::setup_radar::detail {

using signal_engines::StrategySignalEvent;

// Whether a value is the text `s` (a value of another type is not).
inline bool is_text(const Value& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// The profile in effect: the base (config, else the shared default) itself, or a copy with
// the argument overrides held in `storage`.
const SetupRadarProfile& profile_in_effect(const EvaluateOptions& options, std::optional<SetupRadarProfile>& storage);

// The market's fall from its recent high and the close's place in its recent range; nullopt
// without a market frame, with fewer than market_context_min_bars rows or when it cannot be
// computed.
std::optional<_basis::MarketMedians> market_context(const Frame* market_df, const SetupRadarProfile& profile);

// What the core module and the four engines said about the symbol.
struct RadarEvidence {
  Value side_state = Value::object();
  double tech_score = 0.0;
  double support = 0.0;
  StrategySignalEvent breakout;
  StrategySignalEvent reversal;
  StrategySignalEvent oversold;  // the extreme-reversal event
  StrategySignalEvent adaptrend;
  // The trend EMA at the last bar when the evaluation's book had it; else computed with the item.
  std::optional<double> trend_ema;
};

// The core module's and signal_engines' own operations, which the calls start as.
namespace real {
Value side_state(const Frame& df, const _basis::SideStateOptions& options, _basis::SideBar& last);
Value pre_screen(const Frame& df, const _basis::PreScreenOptions& options);
double last_support(const Frame& df);  // NaN when no bar has one
StrategySignalEvent strategy_signal(const signal_engines::EngineSelector& engine, const Frame* df,
                                    const std::optional<std::string>& symbol, const NamedArgs& args);
StrategySignalEvent extreme_reversal(const Frame* df, const NamedArgs& args);
}  // namespace real

// The calls gathering makes, in this order of use; each starts as the real operation.
struct RadarCalls {
  // The side-state map; `last` receives the bar it was made from, which the pre-screen
  // shares (one side-state pass per evaluation).
  std::function<Value(const Frame&, const _basis::SideStateOptions&, _basis::SideBar& last)> side_state =
      real::side_state;
  std::function<Value(const Frame&, const _basis::PreScreenOptions&)> pre_screen = real::pre_screen;
  std::function<double(const Frame&)> last_support = real::last_support;
  std::function<StrategySignalEvent(const signal_engines::EngineSelector&, const Frame*,
                                    const std::optional<std::string>&, const NamedArgs&)>
      strategy_signal = real::strategy_signal;
  std::function<StrategySignalEvent(const Frame*, const NamedArgs&)> extreme_reversal = real::extreme_reversal;

  // The real operations (the same as a default-constructed bundle).
  static const RadarCalls& standard();
};

// ---- dates --------------------------------------------------------------------------------
//
// The public operations read every table through core once, at their entry (checked_bars):
// the steps below get tables dated by their index and in order, and trust their caller, so a
// run of evaluations over such tables (a scan, a replay day by day) checks nothing again.

// A pool and its market frame as the operations read them: every member's bars ("bars of
// <symbol>") and the market frame ("market_context_df") through checked_bars. The caller's
// pool is kept when no member changes; otherwise a new one of shared handles is built. It may
// point into itself, so it is neither copied nor moved.
class DatedPool {
 public:
  DatedPool(const RadarPool& pool, const SharedTable& market_context_df);
  DatedPool(const DatedPool&) = delete;
  DatedPool& operator=(const DatedPool&) = delete;

  const RadarPool& pool() const noexcept { return *pool_; }
  const SharedTable& market_context_df() const noexcept { return market_; }

 private:
  std::optional<RadarPool> storage_;
  const RadarPool* pool_;
  SharedTable market_;
};

// `options` itself when it holds `market` as its market frame already, else a copy holding it
// in `storage`: options are copied only for a market frame that was dated by a column.
template <class Options>
const Options& with_market_frame(const Options& options, const SharedTable& market,
                                 std::optional<Options>& storage) {
  if (options.market_context_df.get() == market.get()) return options;
  storage.emplace(options);
  storage->market_context_df = market.shared();
  return *storage;
}

// classify_volume_price_anomaly on bars the caller read through core.
Value classify_anomaly(const Frame& df, const AnomalyOptions& options);

// analyze_setup_radar on a pool the caller read through core (DatedPool).
SetupRadarDigest scan_pool(const RadarPool& etf_pool, const ScanOptions& options);

// evaluate_setup_radar_item over the given calls. `pool`: the vezo pool file as read once for a
// run of evaluations (a scan, a replay); null reads it for this evaluation.
Value evaluate_with(const Frame* df, std::string_view symbol, const EvaluateOptions& options, const NamedArgs& kwargs,
                    const RadarCalls& calls, signal_engines::detail::VezoPoolReading* pool = nullptr);

// evaluate_with in its two halves. Gathering runs the argument checks and the calls; it
// gives no evidence for a table too short to judge, and does not read the quadrant argument.
// Finishing makes the result map from what was gathered (taking its maps over): the 57-key
// map without evidence, else the assembled 77-key map.
std::optional<RadarEvidence> gather_radar_evidence(const Frame* df, std::string_view symbol,
                                                   const EvaluateOptions& options, const NamedArgs& kwargs,
                                                   const RadarCalls& calls,
                                                   signal_engines::detail::VezoPoolReading* pool = nullptr);
Value finish_radar_item(const Frame* df, std::string_view symbol, const EvaluateOptions& options,
                        const NamedArgs& kwargs, std::optional<RadarEvidence> evidence);

// The 57-key map of a table too short to judge.
Value insufficient_data_result(std::string_view symbol, const EvaluateOptions& options, const std::string& market);

// The 77-key result map from the gathered evidence, whose side-state map it takes over.
// `market` is the inferred market; the vezo keywords are read from `kwargs`.
Value assemble_radar_item(const Frame& df, std::string_view symbol, const EvaluateOptions& options,
                          const SetupRadarProfile& profile, const std::string& market, RadarEvidence evidence,
                          const NamedArgs& kwargs);

// ---- pool scan ------------------------------------------------------------------------------

// Grades an item for a column ("vol", "alert", "opp", "risk"), writing its priority score,
// grade and grading dimension.
using Grader = std::function<void(SetupRadarItem&, std::string_view)>;
Grader standard_grader();

// Steps after the evaluations: placement, grading, sorting, the alert split, the as-of date
// and all items. `results[i]` is the result map of `pool[i]`.
SetupRadarDigest build_radar_digest(const RadarPool& pool, const std::vector<Value>& results,
                                    const std::string& frequency, bool include_alerts, const Grader& grade);
// The same with the items made already: `items[i]` is results[i]'s item (_build_radar_item), or
// null to make it here.
SetupRadarDigest build_radar_digest(const RadarPool& pool, const std::vector<Value>& results,
                                    std::vector<RadarItemPtr> items, const std::string& frequency,
                                    bool include_alerts, const Grader& grade);

// The quadrant step, symbol by symbol. Without previous quadrants a symbol's quadrant and
// relative strength follow from its own table and the benchmark alone, so each symbol is asked
// of a rotation engine of its own. A symbol listed twice is read from its last entry, as one
// universe map holding the pool would read it. The step runs only with a benchmark and two
// members or more; a failure for any symbol leaves every symbol without a quadrant.
class QuadrantStep {
 public:
  QuadrantStep(const RadarPool& pool, const Frame* market_context_df);
  bool active() const noexcept { return benchmark_ != nullptr; }
  // Pool member i's entry {"quadrant", "rs_percentile", "rs_slope"}, none when the engine has
  // no metric for the symbol; throws what the engine throws.
  std::optional<Value> of(std::size_t i) const;
  // The member the step reads for each symbol (its last entry), in pool order.
  std::vector<std::size_t> members() const;

 private:
  const RadarPool& pool_;
  const Frame* benchmark_ = nullptr;
  std::map<std::string_view, std::size_t> last_entry_;
};

// The scan's evaluations, in one pass of up to `workers` threads: member i's job asks
// `quadrant_of(i)` (none when it is empty), then `evaluate(i, quadrant)`. Once the quadrant
// step fails for any member, later jobs skip it and the members evaluated with a quadrant
// before are evaluated again without one: the results are those of the whole step run first.
// A failed evaluation raises, the first in member order, once every member is done.
using QuadrantOf = std::function<std::optional<Value>(std::size_t)>;
using EvaluateMember = std::function<Value(std::size_t, const Value*)>;
std::vector<Value> evaluate_with_quadrants(std::size_t members, const QuadrantOf& quadrant_of,
                                          const EvaluateMember& evaluate, int workers);

// The quadrant information of the pool (symbol -> its step entry), empty when the step does not
// run or fails; computed on up to `workers` threads.
Value quadrant_information(const RadarPool& pool, const Frame* market_context_df, int workers = 1);

// The benchmark the quadrant step uses: the market frame, else the table of the first of
// "510300", "SPY", "QQQ" that is a pool symbol (null when that table is null); `found`
// tells whether there is one.
const Frame* quadrant_benchmark(const RadarPool& pool, const Frame* market_context_df, bool& found);

}  // namespace velora::setup_radar::detail
