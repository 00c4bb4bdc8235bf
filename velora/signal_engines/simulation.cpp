// Engine simulation entry: argument checks, the empty-data answer, daily or weekly treatment,
// the warm-up window, the engine text and its family, and the routing to the delegated
// simulations (whose results are converted here) or to the local day-by-day loop.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velora/cn_reversion.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/simulation_internal.hpp"
#include "velora/signal_engines/simulation_route.hpp"
#include "velora/timeframes.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/signal_engines/internal.hpp"

namespace velora::signal_engines {

namespace {

constexpr std::string_view kOperation = "run_strategy_engine_simulation";

// The parameters of the entry itself: a further option of one of these names would be a
// second value for it.
constexpr std::string_view kDeclared[] = {"engine_type",     "df",           "symbol",        "name",
                                          "timeframe",       "initial_capital", "fee_rate",   "slippage_rate",
                                          "min_window",      "market_df",    "start_date"};

// Keywords the local loop passes to the engines itself (entry and holding queries, and the
// vezo check of the trend-breakout path). The same name among the caller's options would
// make every such query fail, and the run would report success without a trade.
constexpr std::string_view kLoopKeywords[] = {
    "use_multitimeframe", "trade_history", "pnl_max_pct",   "current_highest",   "trailing_stop",
    "holding_bars",       "is_holding",    "entry_price",   "holding_stage",     "holding_weeks",
    "current_stop_loss",  "strategy_type", "reasons_list"};

constexpr std::string_view kMeanReversionTexts[] = {"engine2",  "s2", "reversal",           "extreme_reversal",
                                                    "oversold", "cn_reversion", "mr", "weekly_cn_reversion"};

bool one_of(std::string_view text, std::span<const std::string_view> set) {
  for (std::string_view s : set)
    if (s == text) return true;
  return false;
}

std::string display_name(const EngineSimulationOptions& o) {
  return o.name && !o.name->empty() ? *o.name : o.symbol;
}

void check_arguments(const EngineSimulationOptions& o, const NamedArgs& kwargs) {
  kwargs.reject_multiple(kDeclared, kOperation);
  // A capital of 0 would only fail after the whole run, and a non-finite capital, fee or
  // slippage gives a record of nonsense: refuse them before anything runs.
  for (auto [name, x] : {std::pair<std::string_view, double>{"initial_capital", o.initial_capital},
                         {"fee_rate", o.fee_rate},
                         {"slippage_rate", o.slippage_rate}}) {
    if (!std::isfinite(x)) throw ValueError(std::string(kOperation) + "(): " + std::string(name) + " must be finite");
  }
  if (!(o.initial_capital > 0))
    throw ValueError(std::string(kOperation) + "(): initial_capital must be above 0, got " +
                     fixed(o.initial_capital, 2));
  // A negative window would put the buy-and-hold reference before the first bar.
  if (o.min_window && *o.min_window < 0)
    throw ValueError(std::string(kOperation) + "(): min_window must not be negative, got " +
                     std::to_string(*o.min_window));
}

EngineBacktestResult empty_data_record(const EngineSimulationOptions& o) {
  Value r = Value::object();
  r["error"] = "数据为空";
  r["symbol"] = o.symbol;
  r["name"] = display_name(o);
  r["total_trades"] = 0;
  r["trades"] = Value::array();
  r["equity_curve"] = Value::array();
  return EngineBacktestResult(r);
}

// Weekly treatment: the caller's timeframe when given; else the bars' own frequency, where
// monthly bars are treated as weekly (the loop knows only the two).
bool weekly_treatment(const Frame& df, const std::optional<std::string>& timeframe) {
  if (timeframe && !timeframe->empty()) return text::lower(*timeframe) == "weekly";
  if (!date_column(df)) return timeframes::get_timeframe_config(df).freq != "daily";
  // Dated by a column: the frequency of those dates, without a copy of the table.
  return timeframes::get_timeframe_config(Frame(Index(*row_dates(df)))).freq != "daily";
}

// The evaluation start of the delegations: start_date when non-empty, else a truthy
// "eval_start_date" option (which must then be text), else none.
std::optional<std::string> eval_start(const EngineSimulationOptions& o, const NamedArgs& kwargs) {
  if (o.start_date && !o.start_date->empty()) return o.start_date;
  const Value* v = kwargs.find("eval_start_date");
  if (v == nullptr || !truthy(*v)) return std::nullopt;
  return as_text(*v, "eval_start_date");
}

// Copies every entry of `from` (tables shared, values copied) onto the end of `to`, except
// the names in `skip`.
void append_entries(NamedArgs& to, const NamedArgs& from, std::span<const std::string_view> skip = {}) {
  for (const std::string& n : from.names()) {
    if (one_of(n, skip)) continue;
    if (from.is_table(n))
      to.set_table(n, *from.get_table(n));
    else
      to.set(n, *from.find(n));
  }
}

// A table option: nullptr when absent or given as null.
NamedArgs::Table table_option(const NamedArgs& kwargs, std::string_view name) {
  auto t = kwargs.get_table(name);
  return t ? *t : nullptr;
}

// ---- the mean reversion delegation ----------------------------------------------------------

EngineBacktestResult run_mean_reversion(const Frame& df, const EngineSimulationOptions& o, const NamedArgs& kwargs) {
  NamedArgs args;
  args.set("symbol", o.symbol);
  // The simulation needs a text name: the caller's when given, else the symbol.
  args.set("name", display_name(o));
  args.set("initial_capital", o.initial_capital);
  args.set("start_date", eval_start(o, kwargs).value_or("2024-01-01"));
  append_entries(args, kwargs);
  return cn_reversion::run_cn_reversion_simulation(df, args);
}

// ---- conversion of a foreign backtest result -----------------------------------------------

template <class Result, class TradeMap, class Holding>
EngineBacktestResult convert_foreign(const Result& res, const EngineSimulationOptions& o, std::string_view engine_str,
                                     std::string_view engine_name_zh, std::string_view timeframe,
                                     const TradeMap& trade_map, const Holding& holding) {
  Value trades = Value::array();
  double holding_sum = 0.0;
  for (const auto& t : res.trades) {
    trades.push_back(trade_map(t));
    holding_sum += static_cast<double>(holding(t));
  }
  Value equity = Value::array();
  if (res.equity_series.empty()) {
    equity.push_back(o.initial_capital);
  } else {
    for (double v : res.equity_series.values()) equity.push_back(v);
  }
  Value summary = Value::object();
  summary["fill_rate_pct"] = 100.0;
  summary["total_signals"] = res.total_trades;

  const auto n_trades = static_cast<double>(res.trades.size());
  Value r = Value::object();
  r["symbol"] = o.symbol;
  r["name"] = display_name(o);
  r["engine"] = engine_str;
  r["engine_name_zh"] = engine_name_zh;
  r["timeframe"] = timeframe;
  r["total_trades"] = res.total_trades;
  r["win_rate_pct"] = round_half_even(res.win_rate, 1);
  r["total_return_pct"] = round_half_even(res.total_return_pct, 2);
  r["bh_return_pct"] = round_half_even(res.bh_return_pct, 2);
  r["excess_return_pct"] = round_half_even(res.excess_return_pct, 2);
  // The record holds the drawdown as a positive percent, whatever sign the source uses.
  r["max_drawdown_pct"] = round_half_even(std::fabs(res.max_drawdown_pct), 2);
  r["profit_loss_ratio"] = round_half_even(res.profit_factor, 2);
  r["avg_holding_bars"] = round_half_even(holding_sum / std::max(n_trades, 1.0), 1);
  r["cagr_pct"] = round_half_even(res.cagr, 2);
  r["sharpe_ratio"] = round_half_even(res.sharpe_ratio, 2);
  r["trades"] = std::move(trades);
  r["unfilled_signals"] = Value::array();
  r["execution_summary"] = std::move(summary);
  r["fill_rate_pct"] = 100.0;
  r["equity_curve"] = std::move(equity);
  return EngineBacktestResult(r);
}

// ---- the US dual-core delegation -----------------------------------------------------------

constexpr std::string_view kDualCoreConsumed[] = {"macro_series",    "benchmark_df",   "start_date",
                                                  "eval_start_date", "initial_capital", "min_score_threshold"};

Value dual_core_trade_map(const us_reversion_pair::USDualCoreTrade& t) {
  Value m = Value::object();
  m["entry_date"] = t.entry_date;
  m["exit_date"] = t.exit_date;
  m["entry_price"] = t.entry_price;
  m["exit_price"] = t.exit_price;
  m["return_pct"] = t.return_pct;
  m["holding_bars"] = t.holding_days;
  m["exit_reason"] = t.exit_reason;
  m["entry_engine"] = t.engine;
  // Every dual-core trade carries its exit type and fraction (defaults "TRAILING_STOP" and
  // 1.0), so they are copied as they are.
  m["exit_type"] = t.exit_type;
  m["is_partial"] = t.is_partial;
  m["exit_fraction"] = t.exit_fraction;
  return m;
}

EngineBacktestResult run_dual_core(const Frame& df, const EngineSimulationOptions& o, const NamedArgs& kwargs,
                                   std::string_view engine_str) {
  NamedArgs::Table macro = table_option(kwargs, "macro_series");
  NamedArgs::Table bench = table_option(kwargs, "benchmark_df");
  if (o.market_df != nullptr && !bench) bench = o.market_df;
  if (o.market_df != nullptr && !macro)
    macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(*o.market_df));

  NamedArgs args;
  args.set("symbol", o.symbol);
  args.set_table("macro_series", macro);
  args.set_table("benchmark_df", bench);
  const auto start = eval_start(o, kwargs);
  args.set("start_date", start ? Value(*start) : Value());
  args.set("initial_capital", o.initial_capital);
  const Value* threshold = kwargs.find("min_score_threshold");
  args.set("min_score_threshold", threshold ? *threshold : Value(6.0));
  append_entries(args, kwargs, kDualCoreConsumed);

  const auto res = us_reversion_pair::run_us_dual_core_strategy(df, us_reversion_pair::read_us_dual_core_options(args));
  return detail::dual_core_record(res, o, engine_str);
}

// ---- the US routed delegation ----------------------------------------------------------------

Value routed_trade_map(const us_playbook::USTrendTrade& t) {
  Value m = Value::object();
  m["entry_date"] = t.entry_date;
  m["exit_date"] = t.exit_date;
  m["entry_price"] = t.entry_price;
  m["exit_price"] = t.exit_price;
  m["return_pct"] = t.return_pct;
  m["holding_bars"] = t.hold_bars;
  m["exit_reason"] = t.exit_reason;
  m["entry_engine"] = "us_trend";
  m["exit_type"] = t.return_pct > 0 ? "PROFIT_LOCK" : "HARD_STOP";
  return m;
}

// Only these arguments reach the routed backtest: the caller's further options do not, and
// the costs are always the caller's (the classes' own costs never apply here).
EngineBacktestResult run_us_routed(const Frame& df, const EngineSimulationOptions& o, const NamedArgs& kwargs,
                                   std::string_view engine_str, bool is_weekly) {
  NamedArgs::Table macro = table_option(kwargs, "macro_series");
  if (o.market_df != nullptr && !macro)
    macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(*o.market_df));
  const Value* allow = kwargs.find("allow_unfiltered_macro");

  us_playbook::USRoutedBacktestOptions args;
  args.symbol = o.symbol;
  args.macro_series = macro;
  args.start_date = eval_start(o, kwargs);
  args.allow_unfiltered_macro = allow ? truthy(*allow) : o.market_df == nullptr;
  args.initial_capital = o.initial_capital;
  args.slippage_rate = o.slippage_rate;
  args.fee_rate = o.fee_rate;
  return detail::routed_record(us_playbook::run_us_routed_backtest(df, args), o, engine_str, is_weekly);
}

// ---- the local loop ------------------------------------------------------------------------

// The day's engine query of the loop: the dispatcher without its entry checks, which the
// simulation made once for the whole table (each day's table is a head of it).
StrategySignalEvent checked_query(const EngineSelector& engine, const Frame& df,
                                  const std::optional<std::string>& symbol, const NamedArgs& options) {
  return detail::strategy_signal(engine, df, symbol, options, nullptr);
}

EngineBacktestResult run_local(const EngineSelector& engine, const Frame& df, EngineSimulationOptions resolved,
                               const NamedArgs& kwargs, const EngineDecider& decide) {
  // An engine the dispatcher does not know would fail every query and end without a trade:
  // its ValueError goes to the caller instead.
  resolve_strategy_route(engine);
  for (std::string_view k : kLoopKeywords)
    if (kwargs.has(k))
      throw TypeError(std::string(kOperation) + "(): option '" + std::string(k) +
                      "' is passed to the engines by the simulation itself");
  // The engines read the bars and the market table through heads and as-of cuts of them:
  // both are read on their dates and checked here, once. The loop hands the engines its own
  // market window, so a market_index_df among the options is never read.
  const DatedBars bars(df, "bars of " + resolved.symbol);
  resolved.market_df = checked_bars(resolved.market_df, "market_df");
  if (decide) return detail::run_native_simulation(engine, bars, resolved, kwargs, decide);
  return detail::run_native_simulation(engine, bars, resolved, kwargs, EngineDecider(&checked_query));
}

}  // namespace

namespace detail {

SimulationPath simulation_path(std::string_view e) {
  if (one_of(e, kMeanReversionTexts)) return SimulationPath::MEAN_REVERSION;
  if (e == "us_dual_core" || e == "us_combined") return SimulationPath::US_DUAL_CORE;
  if (e == "us_trend" || e == "us_trend_momentum") return SimulationPath::US_ROUTED;
  return SimulationPath::LOCAL;
}

EngineSimulationOptions resolve_simulation_options(const Frame& df, const EngineSimulationOptions& options) {
  const bool is_weekly = weekly_treatment(df, options.timeframe);
  EngineSimulationOptions resolved = options;
  resolved.timeframe = is_weekly ? "weekly" : "daily";
  if (!resolved.min_window) resolved.min_window = is_weekly ? 15 : 60;
  return resolved;
}

EngineBacktestResult dual_core_record(const us_reversion_pair::USDualCoreBacktestResult& res,
                                      const EngineSimulationOptions& options, std::string_view engine_str) {
  return convert_foreign(res, options, engine_str, "美股全雷达双核体系 (E1 趋势 + E2 均值回归)", "daily",
                         dual_core_trade_map, [](const us_reversion_pair::USDualCoreTrade& t) { return t.holding_days; });
}

EngineBacktestResult routed_record(const us_playbook::USTrendBacktestResult& res, const EngineSimulationOptions& options,
                                   std::string_view engine_str, bool is_weekly) {
  return convert_foreign(res, options, engine_str, simulation_engine_name_zh(engine_str), is_weekly ? "weekly" : "daily",
                         routed_trade_map, [](const us_playbook::USTrendTrade& t) { return t.hold_bars; });
}

std::string simulation_engine_text(const EngineSelector& engine) {
  if (const auto* e = std::get_if<StrategyEngine>(&engine.value())) return std::string(value(*e));
  return std::get<std::string>(engine.value());
}

bool is_combined_engine_text(std::string_view e) {
  return e == "combined" || e == "radar" || e == "radar_combined" || e == "all";
}

std::string simulation_engine_name_zh(std::string_view e) {
  if (e == "engine1") return "Engine 1 (右侧突破)";
  if (e == "engine3") return "Engine 3 (Adaptrend趋势)";
  if (e == "combined") return "机会雷达: 全域双核综合机会";
  if (e == "us_trend") return "美股动量趋势骑浪 (US Trend Momentum)";
  return std::string(e);
}

}  // namespace detail

EngineBacktestResult run_strategy_engine_simulation(const EngineSelector& engine_type, const Frame& df,
                                                    const EngineSimulationOptions& options, const NamedArgs& kwargs) {
  return run_strategy_engine_simulation(engine_type, df, options, kwargs, EngineDecider{});
}

EngineBacktestResult run_strategy_engine_simulation(const EngineSelector& engine_type, const Frame& df,
                                                    const EngineSimulationOptions& options, const NamedArgs& kwargs,
                                                    const EngineDecider& decide) {
  check_arguments(options, kwargs);
  if (df.rows() == 0) return empty_data_record(options);

  // Worked out on every path, before routing (the bars' frequency is read even for a
  // delegated engine); only the local loop and the routed record use them.
  EngineSimulationOptions resolved = detail::resolve_simulation_options(df, options);
  const bool is_weekly = resolved.timeframe == "weekly";

  const std::string engine_str = detail::simulation_engine_text(engine_type);
  switch (detail::simulation_path(engine_str)) {
    case detail::SimulationPath::MEAN_REVERSION:
      return run_mean_reversion(df, options, kwargs);
    case detail::SimulationPath::US_DUAL_CORE:
      return run_dual_core(df, options, kwargs, engine_str);
    case detail::SimulationPath::US_ROUTED:
      return run_us_routed(df, options, kwargs, engine_str, is_weekly);
    case detail::SimulationPath::LOCAL:
      break;
  }
  return run_local(engine_type, df, std::move(resolved), kwargs, decide);
}

}  // namespace velora::signal_engines
