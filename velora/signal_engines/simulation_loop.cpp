// The bar loop of the local engine simulation: each bar executes at its open what the
// previous close decided (or an intrabar stop / take-profit of the open position), marks the
// account to market at its close and, from the evaluation start on, takes the next decision.
// Positions are all-in, all-out, with fractional shares; the loop sizes them itself.
#include <algorithm>
#include <cmath>
#include <string>

#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/signal_engines/args.hpp"
#include "velora/signal_engines/simulation_internal.hpp"
#include "velora/signal_engines/simulation_steps.hpp"

namespace velora::signal_engines::detail {

// A member of the engine enum gives its value text; any other selector is free text and comes back
// exactly as given, so records carry what the caller passed.
std::string engine_label(const EngineSelector& e) {
  if (const auto* m = std::get_if<StrategyEngine>(&e.value())) return std::string(value(*m));
  return std::get<std::string>(e.value());
}

namespace {

// The engine that owns the position or the pending entry; the fast path never sets one, so its
// trades fall back to the run's engine text.
std::string position_label(const SimulationInputs& in, const std::optional<EngineSelector>& e) {
  return e ? engine_label(*e) : in.engine_str;
}

// Bar i is the execution bar: its prices fill the matcher's next-bar fields, while the signal date
// and close belong to the close that decided.
execution::FillRequest fill_request(const SimulationInputs& in, const SimulationSetup& s, std::size_t i,
                                    const std::string& signal_date, const std::string& engine,
                                    double signal_close) {
  return {.symbol = in.symbol,
          .signal_date = signal_date,
          .engine = engine,
          .signal_close_price = signal_close,
          .next_open = s.opens[i],
          .next_high = s.highs[i],
          .next_low = s.lows[i],
          .next_close = s.closes[i],
          .next_volume = s.volumes[i],
          .name = in.name ? std::optional<std::string_view>(*in.name) : std::nullopt};
}

// Capital is left as the exit set it; highest_since_entry is overwritten on the next entry bar,
// and the pending-buy fields were already cleared when the position opened.
void reset_position(LoopState& st) {
  st.position_shares = 0.0;
  st.entry_price = 0.0;
  st.entry_bar.reset();
  st.holding_stage = 1;
  st.pending_sell_reason.clear();
  st.active_engine.reset();
  st.pending_engine.reset();
  st.current_stop_loss = 0.0;
  st.current_take_profit = 0.0;
  st.pending_sell = false;
}

// Checks in order the stop against the bar's low, the target against its high and a pending
// strategy exit. A label containing us_trend, in any case, ignores the engine's levels: only a
// stop at 90 % of the entry, e.g. 18.0 for 20.0, and no target.
void execute_exit(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, std::size_t i) {
  const std::string label = position_label(in, st.active_engine);
  const bool us_trend = text::lower(label).find("us_trend") != std::string::npos;
  const double low = s.lows[i], high = s.highs[i];
  // A US trend position carries only the catastrophic stop under its entry.
  const double catastrophic = us_trend && st.entry_price > 0 ? st.entry_price * 0.9 : 0.0;
  const double stop_level = us_trend ? catastrophic : st.current_stop_loss;
  const bool hit_stop = stop_level > 0 && low <= stop_level;
  const bool hit_target = !us_trend && st.current_take_profit > 0 && high >= st.current_take_profit;
  if (!hit_stop && !hit_target && !st.pending_sell) return;

  const double prev_close = i > 0 ? s.closes[i - 1] : s.opens[i];
  const std::string signal_date = index_label10(*s.df, i > 0 ? i - 1 : 0);
  const execution::FillDecision fill =
      s.matcher.check_sell_feasibility(fill_request(in, s, i, signal_date, label, prev_close));
  if (!fill.can_fill) {  // kept open and tried again at the next open
    st.unfilled.push_back(fill.unfilled_record->to_dict());
    // The flag also turns a refused stop or target into a plain pending exit, so the next open
    // sells even if that bar no longer touches the level.
    st.pending_sell = true;
    return;
  }
  double price = fill.executed_price;
  std::string reason;
  // With both levels touched the stop wins. A stop fills at the lower of the matcher's price and
  // the stop less slippage, so stop 1.9 at slippage 0.001 gives 1.8981, but a gap open of 1.8
  // gives 1.7982; a target takes the higher, so a gap over it sells at the open.
  if (hit_stop) {
    price = std::min(price, stop_level * (1.0 - in.slippage_rate));
    reason = "止损 (" + fixed(stop_level, 3) + ")";
  } else if (hit_target) {
    price = std::max(price, st.current_take_profit * (1.0 - in.slippage_rate));
    reason = "止盈 (" + fixed(st.current_take_profit, 3) + ")";
  } else {
    reason = st.pending_sell_reason.empty() ? "策略离场" : st.pending_sell_reason;
  }
  // All-out: 49.99 shares at 2.2 give 109.978 and keep 109.9560044 at a fee rate of 0.0002.
  const double gross = st.position_shares * price;
  st.capital = gross - gross * in.fee_rate;
  const double ret_pct = (price - st.entry_price) / st.entry_price * 100.0;
  const ExitMetadata labels = deduce_exit_metadata(label, reason, ret_pct);
  Value t = Value::object();
  t["entry_date"] = index_label10(*s.df, *st.entry_bar);
  t["exit_date"] = index_label10(*s.df, i);
  t["entry_price"] = round_half_even(st.entry_price, 4);
  t["exit_price"] = round_half_even(price, 4);
  t["return_pct"] = round_half_even(ret_pct, 2);
  // Counted open to open, so buying on one bar and selling on the next counts 1.
  t["holding_bars"] = static_cast<std::int64_t>(i - *st.entry_bar);
  t["exit_reason"] = reason;
  t["entry_engine"] = label;
  t["exit_type"] = labels.exit_type;
  t["exit_tag"] = labels.exit_tag;
  t["exit_category"] = labels.exit_category;
  st.trades.push_back(std::move(t));
  reset_position(st);
}

// The levels were already set with the decision; the signal close and date fall back to the
// previous bar when the decision left them unset.
void execute_entry(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, std::size_t i) {
  const double prev_close = i > 0 ? s.closes[i - 1] : s.opens[i];
  const double signal_close = st.pending_buy_signal_close != 0.0 ? st.pending_buy_signal_close : prev_close;
  const std::string signal_date =
      !st.pending_buy_signal_date.empty() ? st.pending_buy_signal_date : index_label10(*s.df, i > 0 ? i - 1 : 0);
  const std::string label = position_label(in, st.pending_engine);
  const execution::FillDecision fill =
      s.matcher.check_buy_feasibility(fill_request(in, s, i, signal_date, label, signal_close));
  if (fill.can_fill) {
    const double price = fill.executed_price;
    // All-in with fractional shares: 100 at a fee rate of 0.0002 leaves 99.98, which buys 49.99
    // shares at 2.0.
    const double investable = st.capital - st.capital * in.fee_rate;
    st.position_shares = price > 0 ? investable / price : 0.0;
    st.entry_price = price;
    st.entry_bar = i;
    st.capital = 0.0;
    st.active_engine = st.pending_engine;
  } else {  // dropped, never retried; the levels stay until the next entry sets them
    st.unfilled.push_back(fill.unfilled_record->to_dict());
  }
  // Cleared on both outcomes, so a refused buy is not retried.
  st.pending_engine.reset();
  st.pending_buy_signal_date.clear();
  st.pending_buy_signal_close = 0.0;
  st.pending_buy = false;
}

}  // namespace

// A pending buy only exists while flat, so each open does at most one thing; a position sold here
// can reopen at the next open at the earliest.
void execute_at_open(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, std::size_t i) {
  if (st.position_shares > 0) {
    execute_exit(in, s, st, i);
  } else if (st.pending_buy) {
    execute_entry(in, s, st, i);
  }
}

BarView position_figures(const SimulationSetup& s, const LoopState& st, std::size_t i) {
  BarView bar{.i = i, .close = s.closes[i], .highest = s.closes[i]};
  if (st.position_shares > 0) {
    if (st.entry_bar) bar.highest = st.highest_since_entry;
    if (st.entry_price > 0) bar.max_pnl = (bar.highest - st.entry_price) / st.entry_price;
    bar.holding_bars = static_cast<std::int64_t>(i) - static_cast<std::int64_t>(st.entry_bar.value_or(0));
  }
  return bar;
}

// The buy is never executed; it is recorded against the open position's entry date and cost, with
// the bar's close as both prices.
Value skipped_buy_record(const SimulationInputs& in, const SimulationSetup& s, const LoopState& st,
                         const BarView& bar, std::string engine, std::string_view reason,
                         std::string_view cost_label) {
  const std::string entry = st.entry_bar ? index_label10(*s.df, *st.entry_bar) : "None";
  execution::UnfilledSignal rec{
      .symbol = in.symbol,
      .signal_date = index_label10(*s.df, bar.i),
      .action = "BUY",
      .engine = std::move(engine),
      .status = execution::ExecutionStatus::SKIPPED_ALREADY_IN_POSITION,
      .reason = std::string(reason),
      .details = "已有 " + entry.substr(0, 10) + " 买入的持仓 (" + std::string(cost_label) + " " +
                 fixed(st.entry_price, 3) + ")",
      .price_at_signal = bar.close,
      .target_price = bar.close};
  return rec.to_dict();
}

// The open executes what the previous close decided, the close is marked, then the next decision
// is taken, so the last bar's decision never executes; bars before start_bar_idx trade and mark
// but decide nothing.
LoopState run_loop(const SimulationInputs& in, const SimulationSetup& s) {
  LoopState st;
  st.capital = in.initial_capital;
  st.equity.reserve(s.n_bars);
  for (std::size_t i = 0; i < s.n_bars; ++i) {
    execute_at_open(in, s, st, i);
    if (st.position_shares > 0) {  // highest high since the entry bar; a missing high makes it missing
      st.highest_since_entry = *st.entry_bar == i ? s.highs[i] : nan_max(st.highest_since_entry, s.highs[i]);
    }
    // Holding, the cash is zero, so equity is shares times the close.
    st.equity.push_back(st.position_shares == 0 ? st.capital : st.position_shares * s.closes[i]);
    if (i < s.start_bar_idx) continue;
    const BarView bar = position_figures(s, st, i);
    if (s.engine1) {
      decide_fast_path(in, s, st, bar);
    } else {
      decide_with_engines(in, s, st, bar);
    }
  }
  return st;
}

// Too short a history gives the early record: no metrics, an equity curve of only the initial
// capital.
EngineBacktestResult simulate_locally(const SimulationInputs& in, const Frame& df) {
  if (auto early = insufficient_data(in, df.rows())) return std::move(*early);
  const SimulationSetup s = prepare_simulation(in, df);
  return assemble_result(in, s, run_loop(in, s));
}

// market_df is a non-owning pointer into options, which must outlive the call; only the exact text
// weekly is weekly.
EngineBacktestResult run_native_simulation(const EngineSelector& engine, const Frame& df,
                                           const EngineSimulationOptions& options, const NamedArgs& kwargs,
                                           const EngineDecider& decide) {
  SimulationInputs in{.engine = engine,
                      .engine_str = simulation_engine_text(engine),
                      .is_weekly = options.timeframe == "weekly",
                      .min_window = options.min_window.value_or(0),
                      .symbol = options.symbol,
                      .name = options.name,
                      .market_df = options.market_df.get(),
                      .start_date = options.start_date,
                      .initial_capital = options.initial_capital,
                      .fee_rate = options.fee_rate,
                      .slippage_rate = options.slippage_rate,
                      .kwargs = kwargs,
                      .query = decide};
  in.engine_name_zh = simulation_engine_name_zh(in.engine_str);
  in.is_combined = is_combined_engine_text(in.engine_str);
  return simulate_locally(in, df);
}

}  // namespace velora::signal_engines::detail
