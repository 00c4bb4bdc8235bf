// The decision of one bar's close in the local engine simulation. The trend-breakout family
// reads its decisions from the arrays precomputed for the whole history (only the vezo veto
// still looks at the bars so far); every other engine is asked through the dispatcher on the
// bars up to the day, and the combined family first looks for a shakeout re-entry, then asks
// the reversion engine and engine 1 in turn. Engine queries that fail lose the bar's decision
// and nothing else.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "velora/core/error.hpp"
#include "velora/signal_engines/args.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/signal_engines/simulation_steps.hpp"

namespace velora::signal_engines::detail {

namespace {

void record_entry(LoopState& st, const SimulationSetup& s, const BarView& bar, double stop, double target) {
  st.pending_buy = true;
  st.pending_buy_signal_date = index_label10(*s.df, bar.i);
  st.pending_buy_signal_close = bar.close;
  st.current_stop_loss = stop > 0 ? stop : 0.0;
  st.current_take_profit = target > 0 ? target : 0.0;
}

void set_exit(LoopState& st, const std::optional<std::string>& reason) {
  st.pending_sell = true;
  st.pending_sell_reason = reason && !reason->empty() ? *reason : "策略离场";
}

}  // namespace

void decide_fast_path(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, const BarView& bar) {
  const std::size_t i = bar.i;
  bool buy = s.precalc_buy[i] != 0.0;
  double stop = s.precalc_stop[i];
  const bool holding = st.position_shares > 0;
  if (buy && !holding) {
    const Frame window = s.df->head(i + 1);
    if (check_vezo_rejection(window, "trend", in.symbol, nullptr, in.kwargs, nullptr).rejected) {
      buy = false;
      ++st.vezo_rejected_count;
    }
  }
  if (!holding) {
    if (buy && !st.pending_buy) record_entry(st, s, bar, stop, 0.0);  // this path never takes profit
    return;
  }
  // The stop ratchets up to a floor under the close and the 53-bar average.
  const double ema20 = s.precalc_ema20[i], ema53 = s.precalc_ema53[i], close = s.closes[i];
  const double avg_floor = ema53 * 0.98, close_floor = close * 0.93;
  const double floor = close_floor > avg_floor ? close_floor : avg_floor;
  if (floor > stop) stop = floor;
  std::optional<std::string> exit_reason;
  if (bar.max_pnl >= 0.15 && close < ema20) {
    exit_reason = "浮盈>15%跌破EMA20快速锁利";
  } else if (close < ema53) {
    exit_reason = "跌破EMA53防守线";
  }
  if (buy) {
    st.unfilled.push_back(skipped_buy_record(in, s, st, bar, "engine1", "已有持仓，跳过重复突破买点", "持仓成本"));
  }
  if (stop > 0) st.current_stop_loss = std::max(st.current_stop_loss, stop);
  if (exit_reason) set_exit(st, exit_reason);
}

namespace {

NamedArgs entry_query_args(const std::shared_ptr<const Frame>& m_df, const LoopState& st) {
  NamedArgs a;
  a.set_table("market_df", m_df);
  a.set("use_multitimeframe", true);
  a.set("trade_history", st.trades);
  return a;
}

NamedArgs holding_query_args(const std::shared_ptr<const Frame>& m_df, const LoopState& st, const BarView& bar) {
  NamedArgs a;
  a.set_table("market_df", m_df);
  a.set("use_multitimeframe", true);
  a.set("pnl_max_pct", bar.max_pnl);
  a.set("current_highest", bar.highest);
  a.set("trailing_stop", st.current_stop_loss);
  a.set("holding_bars", bar.holding_bars);
  a.set("is_holding", true);
  a.set("entry_price", st.entry_price);
  a.set("holding_stage", st.holding_stage);
  a.set("holding_weeks", std::max<std::int64_t>(bar.holding_bars / 5, 0));
  a.set("current_stop_loss", st.current_stop_loss);
  return a;
}

// The caller's options after the loop's own (the set-up refused any name they share).
NamedArgs& with_options(NamedArgs& a, const NamedArgs& kwargs) {
  for (const std::string& n : kwargs.names()) {
    if (kwargs.is_table(n)) {
      a.set_table(n, *kwargs.get_table(n));
    } else {
      a.set(n, *kwargs.find(n));
    }
  }
  return a;
}

// Stage, stop and take-profit of the open position from a holding answer, and its exit.
void holding_update(LoopState& st, const StrategySignalEvent& sig) {
  // Only the weekly reversion event reports a holding stage.
  if (sig.type_name() == "CnReversionSignal") {
    if (const Value* stage = sig.find("holding_stage")) st.holding_stage = to_integer(*stage, "holding_stage");
  }
  const double stop = sig.stop_loss();
  if (stop > 0) st.current_stop_loss = std::max(st.current_stop_loss, stop);
  const double target = sig.take_profit();
  if (target > 0) st.current_take_profit = target;
  if (sig.sell_signal()) set_exit(st, sig.reason());
}

const EngineSelector kCascade[] = {StrategyEngine::CN_REVERSION, StrategyEngine::ENGINE1_TREND};

void decide_single(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, const BarView& bar,
                   const Frame& window, const std::shared_ptr<const Frame>& m_df) {
  if (st.position_shares == 0) {
    try {
      NamedArgs args = entry_query_args(m_df, st);
      const StrategySignalEvent sig = in.query(in.engine, window, in.symbol, with_options(args, in.kwargs));
      // The engine says whether its vezo veto turned a buy off; the state text cannot, as
      // engine 3 keeps its regime there.
      if (sig.vezo_vetoed_buy()) ++st.vezo_rejected_count;
      if (sig.buy_signal() && !st.pending_buy) {
        st.pending_engine = in.engine;
        record_entry(st, s, bar, sig.stop_loss(), sig.take_profit());
      }
    } catch (const std::exception&) {  // the bar's decision is lost
    }
    return;
  }
  try {
    NamedArgs args = holding_query_args(m_df, st, bar);
    const StrategySignalEvent sig = in.query(in.engine, window, in.symbol, with_options(args, in.kwargs));
    if (sig.buy_signal()) {
      st.unfilled.push_back(
          skipped_buy_record(in, s, st, bar, engine_label(in.engine), "已有持仓，跳过重复开仓买点", "成本"));
    }
    holding_update(st, sig);
  } catch (const std::exception&) {
  }
}

void decide_combined(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, const BarView& bar,
                     const Frame& window, const std::shared_ptr<const Frame>& m_df) {
  if (st.position_shares == 0) {
    std::optional<StrategySignalEvent> chosen;
    std::optional<EngineSelector> chosen_eng;
    const Series ema20 = s.ema20_all.head(bar.i + 1);
    const auto re_entry = shakeout_reentry_signal(window, st.trades, &ema20);
    if (re_entry && re_entry->buy_signal()) {
      chosen = *re_entry;
      const Value& details = re_entry->details();
      const Value* named = details.is_object() ? details.contains("original_engine") ? &details["original_engine"]
                                                                                     : nullptr
                                               : nullptr;
      const std::string original = named ? text_form(*named) : "engine1";
      StrategyEngine member = StrategyEngine::ENGINE1_TREND;
      for (StrategyEngine e : STRATEGY_ENGINES)
        if (value(e) == original) {
          member = e;
          break;
        }
      chosen_eng = member;
    } else {
      for (const EngineSelector& cand : kCascade) {
        try {
          NamedArgs args = entry_query_args(m_df, st);
          const StrategySignalEvent sig = in.query(cand, window, in.symbol, with_options(args, in.kwargs));
          if (sig.vezo_vetoed_buy()) ++st.vezo_rejected_count;
          if (sig.buy_signal()) {
            chosen = sig;
            chosen_eng = cand;
            break;
          }
        } catch (const std::exception&) {  // the next candidate is asked
        }
      }
    }
    if (chosen && !st.pending_buy) {
      st.pending_engine = chosen_eng;
      // Both levels come from the chosen signal, so an earlier refused entry's levels
      // cannot stop the new position out.
      record_entry(st, s, bar, chosen->stop_loss(), chosen->take_profit());
    }
    return;
  }
  if (in.kwargs.get_truthy("track_skipped_signals", true)) {
    for (const EngineSelector& cand : kCascade) {
      try {
        NamedArgs args = entry_query_args(m_df, st);
        const StrategySignalEvent sig = in.query(cand, window, in.symbol, with_options(args, in.kwargs));
        if (sig.buy_signal()) {
          st.unfilled.push_back(
              skipped_buy_record(in, s, st, bar, engine_label(cand), "已有持仓，跳过重复开仓买点", "成本"));
          break;
        }
      } catch (const std::exception&) {
      }
    }
  }
  try {
    const bool has_engine = st.active_engine && !engine_label(*st.active_engine).empty();
    const EngineSelector engine = has_engine ? *st.active_engine : EngineSelector(StrategyEngine::ENGINE1_TREND);
    NamedArgs args = holding_query_args(m_df, st, bar);
    holding_update(st, in.query(engine, window, in.symbol, with_options(args, in.kwargs)));
  } catch (const std::exception&) {
  }
}

}  // namespace

void decide_with_engines(const SimulationInputs& in, const SimulationSetup& s, LoopState& st, const BarView& bar) {
  const Frame window = s.df->head(bar.i + 1);
  const Timestamp date = s.df->index().is_time() ? s.df->index().timestamp(bar.i) : kNaT;  // no date to cut at
  const std::shared_ptr<const Frame> m_df =
      in.market_df ? asof_market_window(*in.market_df, date) : nullptr;
  if (in.is_combined) {
    decide_combined(in, s, st, bar, window, m_df);
  } else {
    decide_single(in, s, st, bar, window, m_df);
  }
}

}  // namespace velora::signal_engines::detail
