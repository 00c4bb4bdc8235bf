// Set-up of the local engine simulation: everything a bar needs is prepared once over the
// whole history (price arrays, the 20-bar EMA, engine 1's decisions and stops, the vezo
// score column), so the loop reads one element per bar.
#include <algorithm>
#include <exception>
#include <string>

#include "velora/batch_signals.hpp"
#include "velora/batch_signals/internal.hpp"
#include "velora/core/error.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/signal_engines/simulation_steps.hpp"
#include "velora/vezo_feed.hpp"
#include "velora/vezo_micro.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::signal_engines::detail {

bool is_engine1(const EngineSelector& engine) {
  const std::string key = strategy_key(engine);
  for (std::string_view k : {"engine1", "s1", "trend", "trend_breakout", "breakout"})
    if (key == k) return true;
  return false;
}

std::size_t evaluation_start(const Index& dates, const std::optional<std::string>& start_text,
                             std::int64_t min_window) {
  // A negative min_window is clamped to 0 before the cast to size_t, so it can never wrap to a
  // huge bar index; a window of 60 gives 60.
  const auto window = static_cast<std::size_t>(std::max<std::int64_t>(min_window, 0));
  std::size_t start = window;
  // The start text is read only when it is non-empty and the index holds times. searchsorted gives
  // the insertion point, so on dates 2024-01-02..2024-01-05 a start of "2024-01-04" gives bar 2.
  if (start_text && !start_text->empty() && dates.is_time()) {
    if (const auto t = time::parse_general_date(*start_text)) start = dates.searchsorted(*t);
  }
  // The window is a floor. In the example above, with a min_window of 3 the result is 3, not 2. An
  // early or unreadable start also ends at the window.
  return std::max(start, window);
}

std::optional<EngineBacktestResult> insufficient_data(const SimulationInputs& in, std::size_t n_bars) {
  // Five bars beyond the warm-up are required. With min_window 60, 65 bars go on to the
  // simulation, while 64 get this early record with its error text.
  const std::int64_t need = in.min_window + 5;
  if (static_cast<std::int64_t>(n_bars) >= need) return std::nullopt;
  Value r = Value::object();
  r["error"] = "数据长度不足 (当前 " + std::to_string(n_bars) + " 根，需要至少 " + std::to_string(need) + " 根)";
  r["symbol"] = in.symbol;
  // An absent or empty name falls back to the symbol.
  r["name"] = in.name && !in.name->empty() ? *in.name : in.symbol;
  r["engine"] = in.engine_str;
  r["engine_name_zh"] = in.engine_name_zh;
  r["timeframe"] = in.is_weekly ? "weekly" : "daily";
  r["total_trades"] = 0;
  r["trades"] = Value::array();
  // With no bars simulated, the curve holds the initial capital as its only point.
  r["equity_curve"] = Value::array({in.initial_capital});
  return EngineBacktestResult(r);
}

namespace {

bool is_a_share(const SimulationInputs& in, const std::string& sym_lower) {
  // The prefix is tested on the stripped, lower-cased symbol, so "US.AAPL" counts as US. Without a
  // prefix, the "is_us" option decides, and it defaults to an A share.
  if (sym_lower.starts_with("us.") || sym_lower.starts_with("us_")) return false;
  return !in.kwargs.get_truthy("is_us", false);
}

// The named options as a plain map for the batch precomputation (tables are not its options).
Value options_value(const NamedArgs& kwargs) {
  Value v = Value::object();
  // Options held as tables are left out. Every other option is copied under its own name.
  for (const std::string& n : kwargs.names())
    if (!kwargs.is_table(n)) v[n] = *kwargs.find(n);
  return v;
}

std::vector<double> column_copy(const Frame& f, std::string_view name) {
  // An Int column is widened element by element into doubles; any other type goes through
  // to_vector.
  if (f.column_type(name) != ColumnType::Int) return to_vector(f.values(name));  // a text column: TypeError
  const auto& ints = f.ints(name);
  return {ints.begin(), ints.end()};
}

}  // namespace

std::shared_ptr<Frame> vezo_scored_copy(const Frame& df, const SimulationInputs& in) {
  // The filter is on unless the option is given and falsy. When it is off, no copy is made and the
  // veto has no precomputed score.
  if (!in.kwargs.get_truthy("enable_vezo_filter", true)) return nullptr;
  const std::string sym_lower = text::lower(text::strip(in.symbol));
  // A column the caller already supplied is kept as it is. Tables of fewer than 20 rows get no
  // score.
  if (!is_a_share(in, sym_lower) || df.has_column("vezo_score") || df.rows() < 20) return nullptr;
  try {
    std::optional<vezo_feed::VezoUniverseItem> item;
    if (!in.symbol.empty()) {
      // A failed universe lookup only drops the item: the score is still computed, just without
      // universe data.
      try {
        const std::string code = vezo_pool_code(sym_lower);
        // The universe is scanned linearly and the first code match wins.
        for (const auto& u : vezo_feed::load_vezo_universe())
          if (u.code() == code) {
            item = u;
            break;
          }
      } catch (const std::exception&) {
        item.reset();
      }
    }
    // The item is passed by address only when found. It lives in this block, so it outlives the
    // call.
    const Series score = vezo_micro::compute_single_symbol_vezo_score(df, {.universe_item = item ? &*item : nullptr});
    // An empty score means no copy, and the caller's table is used unchanged.
    if (score.empty()) return nullptr;
    // The whole table is copied, so the caller's frame never gains the column.
    auto copy = std::make_shared<Frame>(df);
    copy->set("vezo_score", score);
    return copy;
  } catch (const std::exception&) {
    return nullptr;  // the veto falls back to its own score
  }
}

SimulationSetup prepare_simulation(const SimulationInputs& in, const Frame& df) {
  SimulationSetup s;
  // This starts as the caller's table; it is swapped for the scored copy further down when one is
  // made.
  s.df = &df;
  s.n_bars = df.rows();
  s.opens = column_copy(df, "open");
  s.highs = column_copy(df, "high");
  s.lows = column_copy(df, "low");
  s.closes = column_copy(df, "close");
  // Without a volume column, every bar gets a volume of 1.0, so the arrays stay n_bars long.
  s.volumes = df.has_column("volume") ? column_copy(df, "volume") : std::vector<double>(s.n_bars, 1.0);
  std::optional<std::string> start_text;
  // An explicit start_date takes precedence over the eval_start_date option. A falsy option is
  // ignored.
  if (in.start_date && !in.start_date->empty()) {
    start_text = in.start_date;
  } else if (const Value* v = in.kwargs.find("eval_start_date"); v && truthy(*v)) {
    start_text = v->is_string() ? v->get<std::string>() : v->dump();  // a non-date text falls back
  }
  // The start is found on the caller's index; the scored copy shares those rows, so the bar
  // numbers match.
  s.start_bar_idx = evaluation_start(df.index(), start_text, in.min_window);
  s.matcher = execution::ExecutionMatcher{
      .slippage_rate = in.slippage_rate, .fee_rate = in.fee_rate, .strict_limit_check = true};
  // The EMA is taken from the caller's closes before the swap; the copy only adds a column, so the
  // values would be the same.
  s.ema20_all = weekly_tide::detail::safe_ema(df["close"], 20);
  s.engine1 = is_engine1(in.engine);

  s.vezo_copy = vezo_scored_copy(df, in);
  // The swap must precede the engine 1 precomputation so that those signals see the vezo_score
  // column.
  if (s.vezo_copy) s.df = s.vezo_copy.get();
  if (s.engine1) {
    // The bars' dates were checked at the simulation's entry.
    const Frame pre = batch_signals::detail::engine1_signals(
        *s.df, batch_signals::Engine1BatchOptions::from_value(options_value(in.kwargs)));
    // The precomputed columns become plain arrays that the fast path reads by bar index.
    s.precalc_buy = column_copy(pre, "base_buy_signal");
    s.precalc_stop = column_copy(pre, "base_stop_loss");
    s.precalc_ema20 = column_copy(pre, "ema20");
    s.precalc_ema53 = column_copy(pre, "ema53");
  }
  return s;
}

}  // namespace velora::signal_engines::detail
