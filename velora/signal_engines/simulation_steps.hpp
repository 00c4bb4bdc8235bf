#pragma once
// IWYU pragma: private, include "velora/signal_engines_simulation.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/signal_engines_simulation.hpp" instead.
// The local engine simulation in named steps (internal): the set-up over the whole history,
// the bar loop with next-open execution, the two decision steps (the trend-breakout fast
// path on precomputed arrays, the engine queries with vetoes and re-entry) and the metrics.
//
// Everything the steps need from the entry arrives resolved in SimulationInputs, so the
// steps know nothing of argument parsing or routing. The loop state belongs to one call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/series.hpp"
#include "velora/core/value.hpp"
#include "velora/execution.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines/simulation_internal.hpp"
#include "velora/signal_engines_simulation.hpp"

namespace velora::signal_engines::detail {

// What the entry resolved for the local path (run_native_simulation fills it in).
struct SimulationInputs {
  EngineSelector engine = StrategyEngine::ENGINE1_TREND;  // as the caller gave it
  std::string engine_str;                                 // the engine text
  std::string engine_name_zh;
  bool is_combined = false;
  bool is_weekly = false;
  std::int64_t min_window = 60;  // resolved, >= 0
  std::string symbol = "TARGET";
  std::optional<std::string> name;
  const Frame* market_df = nullptr;  // borrowed for the call
  std::optional<std::string> start_date;
  double initial_capital = 100000.0;
  double fee_rate = 0.0002;
  double slippage_rate = 0.0005;
  NamedArgs kwargs;  // the further options, handed on to the engines
  EngineDecider query;  // never empty
};

// ---- set-up ----------------------------------------------------------------------------

// The engine belongs to the trend-breakout family (the selector's key: member value, or the
// text trimmed and lower-cased).
bool is_engine1(const EngineSelector& engine);

// First bar the engines are consulted on: the evaluation start's insertion point in the
// dates, never inside the warm-up window; min_window when there is no start or it cannot be
// read (a text that is no date, a table without a date index).
std::size_t evaluation_start(const Index& dates, const std::optional<std::string>& start_text,
                             std::int64_t min_window);

struct SimulationSetup {
  const Frame* df = nullptr;           // the caller's table, or vezo_copy
  std::shared_ptr<Frame> vezo_copy;     // the table with "vezo_score" when the set-up added it
  std::size_t n_bars = 0;
  std::vector<double> opens, highs, lows, closes;  // copies: the bars are read by index
  std::vector<double> volumes;                     // 1.0 per bar without a "volume" column
  std::size_t start_bar_idx = 0;
  execution::ExecutionMatcher matcher;
  Series ema20_all;
  bool engine1 = false;
  std::vector<double> precalc_buy, precalc_stop, precalc_ema20, precalc_ema53;  // engine 1 only
};

// The early record for too short a history, or nullopt to go on.
std::optional<EngineBacktestResult> insufficient_data(const SimulationInputs& in, std::size_t n_bars);
// The "vezo_score" copy of `df`, or null when the column does not apply or cannot be made
// (silently: the veto then works without it).
std::shared_ptr<Frame> vezo_scored_copy(const Frame& df, const SimulationInputs& in);
SimulationSetup prepare_simulation(const SimulationInputs& in, const Frame& df);

// ---- the loop --------------------------------------------------------------------------

struct LoopState {
  Value trades = Value::array();
  Value unfilled = Value::array();
  std::vector<double> equity;
  double capital = 0.0;
  double position_shares = 0.0;
  double entry_price = 0.0;
  std::optional<std::size_t> entry_bar;  // also the entry date's bar
  double current_stop_loss = 0.0;
  double current_take_profit = 0.0;
  bool pending_buy = false;
  std::string pending_buy_signal_date;  // "" = none
  double pending_buy_signal_close = 0.0;
  bool pending_sell = false;
  std::string pending_sell_reason;
  std::optional<EngineSelector> active_engine;
  std::optional<EngineSelector> pending_engine;
  std::int64_t holding_stage = 1;
  std::int64_t vezo_rejected_count = 0;
  double highest_since_entry = 0.0;  // kept bar by bar while holding
};

// Position figures handed to a decision step.
struct BarView {
  std::size_t i = 0;
  double close = 0.0;
  double highest = 0.0;   // highest high since the entry bar, else the close
  double max_pnl = 0.0;   // its gain over the entry price, a fraction
  std::int64_t holding_bars = 0;
};

// The text of an engine for labels: a member's value, else the text.
std::string engine_label(const EngineSelector& e);

// The record of a buy signal that came while a position was open.
Value skipped_buy_record(const SimulationInputs& in, const SimulationSetup& s, const LoopState& st,
                         const BarView& bar, std::string engine, std::string_view reason,
                         std::string_view cost_label);

// Steps of one bar. execute_at_open: exits (intrabar levels, pending exit) or the pending
// entry, at bar i's open.
void execute_at_open(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, std::size_t i);
BarView position_figures(const SimulationSetup& s, const LoopState& st, std::size_t i);
void decide_fast_path(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, const BarView& bar);
void decide_with_engines(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, const BarView& bar);

// The whole loop over every bar.
LoopState run_loop(const SimulationInputs& in, const SimulationSetup& s);

// ---- metrics ---------------------------------------------------------------------------

struct SimulationMetrics {
  double final_equity = 0.0;
  double total_return_pct = 0.0, bh_return_pct = 0.0, max_drawdown_pct = 0.0;
  double win_rate_pct = 0.0, avg_win_pct = 0.0, avg_loss_pct = 0.0, profit_loss_ratio = 0.0;
  double avg_holding = 0.0, cagr_pct = 0.0, sharpe = 0.0;
  std::int64_t days = 1;
};
// The figures of a run (unrounded). `dates` must be a date index when the run has bars.
SimulationMetrics simulation_metrics(std::span<const double> equity, const Value& trades, double initial_capital,
                                     std::span<const double> closes, const Index& dates, std::size_t start_bar_idx,
                                     bool is_weekly);
EngineBacktestResult assemble_result(const SimulationInputs& in, const SimulationSetup& s, LoopState&& st);

// Set-up, loop and record.
EngineBacktestResult simulate_locally(const SimulationInputs& in, const Frame& df);

}  // namespace velora::signal_engines::detail
