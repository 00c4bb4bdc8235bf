// The single-symbol simulation of the reversion engine: decisions at each close, fills at the
// next open through the execution matcher, trade and refusal records, and the metrics.
//
// The run calls the same decision as the day-T signal, with the day's inputs built as it
// walks: the daily indicators and candle recognisers are causal, so they are computed once
// over the whole table and read at each bar; the weekly bars grow row by row and their
// indicators are recomputed over the weeks so far. No bar copies the table.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "velora/cn_reversion.hpp"
#include "velora/cn_reversion/internal.hpp"
#include "velora/cn_reversion/sim.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/execution.hpp"

namespace velora::cn_reversion::detail {

// ---- weeks that grow day by day ---------------------------------------------------------------

void WeekBuilder::reserve(std::size_t weeks) {
  // All four arrays get the same capacity because each kept week appends to all of them together.
  for (auto* v : {&open_, &high_, &low_, &close_}) v->reserve(weeks);
}

// Rows must arrive in date order: a label that differs from the last one starts a new week, so a
// week seen again after another would start over rather than rejoin its bar.
void WeekBuilder::add(Timestamp t, double open, double high, double low, double close) {
  // Rows from Saturday through Friday share one label, the week's Friday.
  const Timestamp label = period_label(t, "W-FRI");
  if (!label_ || *label_ != label) {
    // A new week freezes the bars kept so far; complete_ counts them, and from now on only the
    // current week is rewritten past that point.
    complete_ = close_.size();  // the week before stays as it was kept (or dropped)
    label_ = label;
    // NaN aggregates mark a week with no values yet; the tests below are written so that NaN never
    // blocks the first present value.
    o_ = h_ = l_ = c_ = std::nan("");
  }
  // First, highest, lowest and last present values, as the weekly resampling takes them.
  if (std::isnan(o_)) o_ = open;
  // !(high <= h_) is true while h_ is NaN, so the first present high is taken and then only larger
  // ones; highs 10, NaN, 12 give 12.
  if (!std::isnan(high) && !(high <= h_)) h_ = high;
  // Mirrors the high: the first present low is taken, then only smaller ones.
  if (!std::isnan(low) && !(low >= l_)) l_ = low;
  if (!std::isnan(close)) c_ = close;
  // Truncating to complete_ removes the bar this week appended on the previous row, so the push
  // below replaces it with updated aggregates instead of adding a second bar.
  for (auto* v : {&open_, &high_, &low_, &close_}) v->resize(complete_);
  // NaN fails every comparison, so a week still missing a price is left out until a later row
  // fills it; a week that ends that way stays dropped.
  if (o_ > 0 && h_ > 0 && l_ > 0 && c_ > 0) {  // a week with a price missing or not above 0 is dropped
    open_.push_back(o_);
    high_.push_back(h_);
    low_.push_back(l_);
    close_.push_back(c_);
  }
}

// ---- parameters ---------------------------------------------------------------------------------

namespace {

constexpr std::string_view kOperation = "run_cn_reversion_simulation";

// The argument is removed even when it is then rejected, so it never passes on to the engine's
// options; absent gives the fallback, any non-text kind a TypeError.
std::string text_param(NamedArgs& args, std::string_view name, std::string fallback) {
  const auto v = args.take(name);
  if (!v) return fallback;
  if (!v->is_string()) {
    throw TypeError(std::string(kOperation) + "() argument '" + std::string(name) + "' must be text, not " +
                    std::string(type_name(*v)));
  }
  return v->get<std::string>();
}

// Booleans pass as numbers; text is rejected here rather than converted.
const Value& number_param(const Value& v, std::string_view name) {
  if (!v.is_number() && !v.is_boolean()) {
    throw TypeError(std::string(kOperation) + "() argument '" + std::string(name) + "' must be a number, not " +
                    std::string(type_name(v)));
  }
  return v;
}

double real_param(NamedArgs& args, std::string_view name, double fallback) {
  const auto v = args.take(name);
  return v ? as_real(number_param(*v, name), name) : fallback;
}

}  // namespace

// Works on a copy of the caller's arguments; each parameter taken out leaves only the engine's
// options and engine names in p.options.
SimParams sim_params(const NamedArgs& args) {
  SimParams p;
  p.options = args;
  // The table is the positional argument, so a df among the named arguments is refused under this
  // operation's name.
  p.options.reject_multiple({"df"}, kOperation);
  p.symbol = text_param(p.options, "symbol", p.symbol);
  p.name = text_param(p.options, "name", p.name);
  p.start_date = text_param(p.options, "start_date", p.start_date);
  p.initial_capital = real_param(p.options, "initial_capital", p.initial_capital);
  // min_window goes through as_int rather than as_real; absent keeps the default of 60.
  if (const auto v = p.options.take("min_window")) p.min_window = as_int(number_param(*v, "min_window"), "min_window");
  p.fee_rate = real_param(p.options, "fee_rate", p.fee_rate);
  p.slippage_rate = real_param(p.options, "slippage_rate", p.slippage_rate);
  // Refused before any work: a capital of 0 would divide by zero after the whole run, and a
  // non-finite or negative capital, fee or slippage yields a record of nonsense.
  for (auto [name, x] : {std::pair<std::string_view, double>{"initial_capital", p.initial_capital},
                         {"fee_rate", p.fee_rate},
                         {"slippage_rate", p.slippage_rate}}) {
    // Checked in the listed order, so a non-finite capital is reported before a bad fee or
    // slippage.
    if (!std::isfinite(x)) throw ValueError(std::string(kOperation) + "(): " + std::string(name) + " must be finite");
  }
  // !(x > 0) catches 0 and negative capital; NaN has already failed the finiteness check.
  if (!(p.initial_capital > 0)) {
    throw ValueError(std::string(kOperation) + "(): initial_capital must be above 0, got " +
                     shortest(p.initial_capital));
  }
  return p;
}

// ---- the run ------------------------------------------------------------------------------------

namespace {

// A non-text engine name is written as its dump, so the record's name fields are always text.
std::string option_text(const NamedArgs& options, std::string_view name, std::string fallback) {
  const Value* v = options.find(name);
  if (v == nullptr) return fallback;
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// The record when there are fewer rows than the minimum window: every figure is zero, there are no
// trades and the equity curve is empty, and the execution keys of a full record are absent.
Value empty_result(const SimParams& p) {
  Value r = Value::object();
  r["symbol"] = p.symbol;
  r["name"] = p.name;
  r["engine"] = option_text(p.options, "engine", "cn_reversion");
  r["engine_name_zh"] = option_text(p.options, "engine_name_zh", "周线均值回归");
  for (const char* k : {"total_return_pct", "bh_return_pct", "excess_return_pct", "win_rate_pct",
                        "profit_loss_ratio", "max_drawdown_pct"})
    r[k] = 0.0;
  r["total_trades"] = 0;
  r["trades"] = Value::array();
  r["equity_curve"] = Value::array();
  r["sharpe_ratio"] = 0.0;
  r["cagr_pct"] = 0.0;
  r["avg_holding_bars"] = 0.0;
  return r;
}

// Position of the first date on or after the start, raised to the minimum window.
std::size_t start_bar(const Frame& work, const std::string& start_date, std::int64_t min_window) {
  // The start date is parsed before the index is checked, so unparsable text is a ValueError even
  // for undated rows.
  const std::optional<Timestamp> start = time::parse_general_date(start_date);
  if (!start) throw ValueError("could not parse start_date: '" + start_date + "'");
  if (!work.index().is_time()) {
    throw TypeError(std::string(kOperation) + "(): the rows are not dated, so they cannot be compared with '" +
                    start_date + "'");
  }
  const auto& ts = work.index().timestamps();
  std::size_t idx = 0;
  // Rows are sorted, so the first timestamp on or after the start is the earliest such row.
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (ts[i] >= *start) {
      idx = i;
      break;
    }
  }
  // With min_window 60, a start found at row 10 gives 60, and one at row 200 gives 200.
  return std::max<std::int64_t>(static_cast<std::int64_t>(idx), min_window);
}

}  // namespace

namespace {

// The account, positions and records of one run.
struct Run {
  const SimParams& p;
  const Frame& work;
  std::span<const double> open, high, low, close;
  execution::ExecutionMatcher matcher;
  // Cash starts at the capital; a fill moves all of it into shares, and a sale brings the net
  // proceeds back.
  double cash;
  double shares = 0.0, entry_price = 0.0;
  std::optional<Timestamp> entry_ts;
  std::string entry_date, entry_reason, entry_mode = "STANDARD";
  // Refreshed by simulate before each decision and changed by take_decision, buy and sell.
  Holding engine;  // the facts handed to the engine, set before each decision
  // A decision at a bar's close becomes an order that is filled at the next bar's open, so the
  // flags carry it across the bar boundary.
  bool pending_buy = false, pending_sell = false;
  double pending_buy_close = 0.0;
  std::string pending_buy_date, pending_buy_mode = "STANDARD", pending_sell_reason;
  Value trades = Value::array();
  // Records of refused fills and of buy signals skipped while holding.
  Value unfilled = Value::array();
  // One value per bar from the start bar on: cash plus shares at that bar's close.
  std::vector<double> equity;

  Run(const SimParams& params, const Frame& w)
      : p(params),
        work(w),
        open(w.values("open")),
        high(w.values("high")),
        low(w.values("low")),
        close(w.values("close")),
        matcher{p.slippage_rate, p.fee_rate, true}, cash(p.initial_capital) {}

  std::string date_at(std::size_t i) const { return time::format_date(work.index().timestamp(i)); }

  // Bar i's prices are checked against the reference close and date of the deciding bar; the
  // engine field is fixed even when options rename the record's engine.
  execution::FillRequest request(std::size_t i, double ref_close, const std::string& ref_date, double volume) const {
    return {.symbol = p.symbol,
            .signal_date = ref_date,
            .engine = "cn_reversion",
            .signal_close_price = ref_close,
            .next_open = open[i],
            .next_high = high[i],
            .next_low = low[i],
            .next_close = close[i],
            .next_volume = volume,
            .name = p.name};
  }

  void sell(std::size_t i, double volume) {
    // The reference is the previous bar, where the sell was decided; on bar 0 the bar's own open
    // and date are used.
    const double ref_close = i > 0 ? close[i - 1] : open[i];
    const std::string ref_date = date_at(i > 0 ? i - 1 : i);
    const execution::FillDecision fill = matcher.check_sell_feasibility(request(i, ref_close, ref_date, volume));
    if (!fill.can_fill) {  // stays pending, retried at the next open
      if (fill.unfilled_record) unfilled.push_back(fill.unfilled_record->to_dict());
      return;
    }
    // The whole position is sold at once.
    const execution::SellExecution done = matcher.calculate_sell_execution(shares, fill.executed_price);
    cash += done.net_proceeds;
    const Timestamp now = work.index().timestamp(i);
    Value t = Value::object();
    t["symbol"] = p.symbol;
    t["name"] = p.name;
    t["entry_date"] = entry_date;
    t["entry_price"] = round_half_even(entry_price, 4);
    t["entry_reason"] = entry_reason;
    t["entry_mode"] = entry_mode;
    t["exit_date"] = time::format_date(now);
    t["exit_price"] = round_half_even(fill.executed_price, 4);
    t["exit_reason"] = pending_sell_reason;
    // Entry 10 and exit 11 give (11 - 10) / 10 * 100 = 10.0.
    t["return_pct"] =
        entry_price > 0 ? round_half_even((fill.executed_price - entry_price) / entry_price * 100.0, 2) : 0.0;
    t["holding_days"] = entry_ts ? time::days_between(*entry_ts, now) : 0;
    // The stage last reported by the engine while holding.
    t["holding_stage"] = engine.holding_stage;
    t["entry_engine"] = "cn_reversion";
    t["fee"] = round_half_even(done.fee, 4);
    trades.push_back(std::move(t));
    // Every position fact is reset, so the next entry starts at stage 1 with no stop and the
    // standard mode.
    shares = entry_price = 0.0;
    entry_ts.reset();
    entry_date.clear();
    entry_reason.clear();
    pending_sell_reason.clear();
    entry_mode = "STANDARD";
    engine.holding_stage = 1;
    engine.current_stop_loss = 0.0;
    pending_sell = false;
  }

  void buy(std::size_t i, double volume) {
    // take_decision saved the decision bar's close and date; a zero close falls back to the
    // previous bar.
    const double ref_close =
        pending_buy_close != 0.0 ? pending_buy_close : (i > 0 ? close[i - 1] : open[i]);
    const std::string ref_date = !pending_buy_date.empty() ? pending_buy_date : date_at(i > 0 ? i - 1 : i);
    const execution::FillDecision fill = matcher.check_buy_feasibility(request(i, ref_close, ref_date, volume));
    if (fill.can_fill) {
      // The whole cash goes into one position, since cash is set to zero after the fill.
      const execution::BuyExecution done = matcher.calculate_buy_execution(cash, fill.executed_price);
      shares = done.position_shares;
      cash = 0.0;
      entry_price = fill.executed_price;
      entry_ts = work.index().timestamp(i);
      entry_date = date_at(i);
      entry_mode = pending_buy_mode;
      engine.holding_stage = 1;
    } else if (fill.unfilled_record) {  // dropped, not retried
      unfilled.push_back(fill.unfilled_record->to_dict());
    }
    // Cleared whether or not the fill happened, so a refused buy is never retried and a new one
    // needs a later signal.
    pending_buy = false;
    pending_buy_date.clear();
    pending_buy_close = 0.0;
  }

  // It only records what to do; simulate carries out the sell or buy at the next bar's open.
  void take_decision(std::size_t i, const CnReversionSignal& sig) {
    const double bar_close = close[i];
    if (engine.is_holding) {
      // A buy signal while holding is not acted on; a record of it is kept with the current
      // entry's date and cost.
      if (sig.buy_signal()) {
        execution::UnfilledSignal skipped{
            .symbol = p.symbol,
            .signal_date = date_at(i),
            .action = "BUY",
            .engine = "cn_reversion",
            .status = execution::ExecutionStatus::SKIPPED_ALREADY_IN_POSITION,
            .reason = "已有持仓，跳过重复均值回归买点",
            .details = "已有 " + entry_date.substr(0, 10) + " 买入的持仓 (成本 " + fixed(entry_price, 3) + ")",
            .price_at_signal = bar_close,
            .target_price = bar_close};
        unfilled.push_back(skipped.to_dict());
      }
      // The stage follows the engine's report on each held bar.
      engine.holding_stage = sig.holding_stage();
      const double stop = sig.stop_loss();
      // Stops 9.5 then 9.2 keep 9.5; a zero stop is ignored.
      if (stop > 0 && stop > engine.current_stop_loss) engine.current_stop_loss = stop;  // only rises while held
      // A sell already pending keeps its first reason until it fills.
      if (sig.sell_signal() && !pending_sell) {
        pending_sell_reason = sig.reason().value_or("");
        pending_sell = true;
      }
      return;
    }
    if (sig.buy_signal() && !pending_buy) {
      pending_buy_date = date_at(i);
      pending_buy_close = bar_close;
      const Value& details = sig.details();
      // The entry mode comes from the signal's details, dumped if it is not text, and defaults to
      // STANDARD.
      const Value* mode = details.is_object() && details.contains("entry_mode") ? &details["entry_mode"] : nullptr;
      pending_buy_mode = mode ? (mode->is_string() ? mode->get<std::string>() : mode->dump()) : "STANDARD";
      // Kept until the sale writes it into the trade record.
      entry_reason = sig.reason().value_or("");
      engine.current_stop_loss = sig.stop_loss();  // zero included
      pending_buy = true;
    }
  }
};

// An empty list averages to 0.
double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

}  // namespace

RunMetrics run_metrics(std::span<const double> equity, const Value& trades, double initial_capital,
                       std::span<const double> closes, std::span<const Timestamp> dates, std::size_t start) {
  RunMetrics m;
  const std::size_t rows = closes.size();
  // With no equity points the final equity is the capital, so the total return is 0.
  const double final_equity = equity.empty() ? initial_capital : equity.back();
  m.total_return_pct = (final_equity - initial_capital) / initial_capital * 100.0;
  // With 100 rows and a start of 120, buy and hold is measured from row 99 to row 99, giving 0.
  const std::size_t bh_ref = rows == 0 ? 0 : std::min(start, rows - 1);
  if (rows > bh_ref && closes[bh_ref] > 0) m.bh_return_pct = (closes.back() - closes[bh_ref]) / closes[bh_ref] * 100.0;
  m.max_drawdown_pct = perf::max_drawdown(equity) * 100.0;

  // A trade closed at exactly its entry price is a loss.
  std::vector<double> wins, losses;
  double holding_days = 0.0;
  for (const Value& t : trades) {
    // return_pct is rounded to two places before this split, so a tiny gain can round to 0 and
    // count as a loss.
    const double r = t["return_pct"].get<double>();
    (r > 0 ? wins : losses).push_back(r);
    holding_days += t["holding_days"].get<double>();
  }
  const std::size_t n = trades.size();
  m.win_rate_pct = n ? static_cast<double>(wins.size()) / static_cast<double>(n) * 100.0 : 0.0;
  const double avg_win = mean_of(wins);
  const double avg_loss = std::fabs(mean_of(losses));
  // Average win 6 and average loss -3 give 2.0; with no losses, an average win of 5 gives 5; with
  // no trades the ratio is 0.
  m.profit_loss_ratio = avg_loss > 0 ? avg_win / avg_loss : (avg_win > 0 ? avg_win : 0.0);
  m.avg_holding_days = n ? holding_days / static_cast<double>(n) : 0.0;
  // Calendar days from the buy-and-hold reference date to the last row; an empty table uses 1 day.
  const double days = rows > bh_ref ? static_cast<double>(time::days_between(dates[bh_ref], dates[rows - 1])) : 1.0;
  // The growth factor is final equity over capital, spread over those calendar days.
  m.cagr_pct = perf::cagr(final_equity / initial_capital, days, 0.1) * 100.0;
  // Computed over the equity points, with sqrt(250) as the annualising factor.
  m.sharpe_ratio = perf::sharpe_ratio(equity, std::sqrt(250.0), 2, 0.0);
  return m;
}

namespace {

Value result_record(const Run& run, std::size_t start) {
  const SimParams& p = run.p;
  const RunMetrics m = run_metrics(run.equity, run.trades, p.initial_capital, run.close, run.work.index().timestamps(), start);
  const double total = m.total_return_pct, bh = m.bh_return_pct, max_dd = m.max_drawdown_pct;
  const double win_rate = m.win_rate_pct, pl_ratio = m.profit_loss_ratio, avg_hold = m.avg_holding_days;
  const double cagr = m.cagr_pct, sharpe = m.sharpe_ratio;
  const std::size_t n = run.trades.size();
  // Built from both the trades and the unfilled records, and the source of fill_rate_pct.
  Value summary = execution::compute_execution_summary(run.trades, run.unfilled);

  // Figures are rounded to two places half to even, and the average holding to one.
  auto r2 = [](double x) { return round_half_even(x, 2); };
  Value r = Value::object();
  r["symbol"] = p.symbol;
  r["name"] = p.name;
  r["engine"] = option_text(p.options, "engine", "cn_reversion");
  r["engine_name_zh"] = option_text(p.options, "engine_name_zh", "周线均值回归");
  r["total_return_pct"] = r2(total);
  r["bh_return_pct"] = r2(bh);
  r["excess_return_pct"] = r2(total - bh);
  r["win_rate_pct"] = r2(win_rate);
  r["profit_loss_ratio"] = r2(pl_ratio);
  r["max_drawdown_pct"] = r2(max_dd);
  r["total_trades"] = static_cast<std::int64_t>(n);
  r["trades"] = run.trades;
  r["unfilled_signals"] = run.unfilled;
  r["fill_rate_pct"] = summary["fill_rate_pct"];
  r["execution_summary"] = std::move(summary);
  r["equity_curve"] = Value(run.equity);
  r["sharpe_ratio"] = r2(sharpe);
  r["cagr_pct"] = r2(cagr);
  r["avg_holding_bars"] = round_half_even(avg_hold, 1);
  // Keys in the record's order: "execution_summary" before "fill_rate_pct".
  Value ordered = Value::object();
  for (const char* k : {"symbol", "name", "engine", "engine_name_zh", "total_return_pct", "bh_return_pct",
                        "excess_return_pct", "win_rate_pct", "profit_loss_ratio", "max_drawdown_pct", "total_trades",
                        "trades", "unfilled_signals", "execution_summary", "fill_rate_pct", "equity_curve",
                        "sharpe_ratio", "cagr_pct", "avg_holding_bars"})
    ordered[k] = std::move(r[k]);
  return ordered;
}

}  // namespace

CnReversionBacktestResult simulate(const Frame& df, const SimParams& p, const DecisionObserver* observer) {
  // The rows in date order, dated as core reads the table: sorted, never dropped or merged (a
  // row without a date, or a date given twice, is a ValueError naming the rows as given).
  std::optional<Frame> storage;
  const Frame& work = sorted_dated_bars(df, storage, "bars of " + p.symbol);
  // A table that is too short returns before the prices or the start date are checked, so a bad
  // start_date is not reported then.
  if (static_cast<std::int64_t>(work.rows()) < p.min_window) {
    return CnReversionBacktestResult(empty_result(p));
  }
  const auto& closes = work.values("close");
  work.values("open");
  work.values("high");
  work.values("low");  // the four prices are required up front
  const std::size_t start = start_bar(work, p.start_date, p.min_window);
  // No volume column reads as a volume of 1 on every bar.
  const std::span<const double> volume =
      work.has_column("volume") ? std::span<const double>(work.values("volume")) : std::span<const double>();
  // The position arguments are refused only when at least one bar will be decided, since the run
  // supplies them itself; they are refused under the signal's name.
  if (start < work.rows()) {
    p.options.reject_multiple({"df_daily", "symbol", "is_holding", "entry_price", "holding_stage", "holding_weeks",
                               "current_stop_loss", "trade_history"},
                              "get_cn_reversion_signal");
  }

  Run run(p, work);
  // Builds the daily indicators once and the weeks row by row, reading from work.
  DayDecider inputs(work, p.symbol, p.options);
  run.equity.reserve(work.rows() > start ? work.rows() - start : 0);
  // Every row goes into the weeks, including those before start, so the weekly bars at the first
  // decision cover all earlier history.
  for (std::size_t i = 0; i < work.rows(); ++i) {
    inputs.add_bar(i);
    const double vol = volume.empty() ? 1.0 : volume[i];
    if (i >= start) {
      // Fills come before the decision at this close; the shares checks keep a buy from running
      // while a position is still open.
      if (run.pending_sell && run.shares > 0) run.sell(i, vol);
      if (run.pending_buy && run.shares == 0) run.buy(i, vol);
      // Equity is taken after the fills, at this bar's close.
      run.equity.push_back(run.cash + run.shares * closes[i]);

      run.engine.is_holding = run.shares > 0;
      run.engine.entry_price = run.entry_price;
      run.engine.holding_weeks = 0;
      if (run.engine.is_holding && run.entry_ts) {
        // Whole calendar weeks since entry: 17 days give 17 / 7 = 2.
        run.engine.holding_weeks = std::max<long>(0, time::days_between(*run.entry_ts, work.index().timestamp(i)) / 7);
      }
      // The engine sees the trades closed so far, including one closed at this bar's open.
      const CnReversionSignal sig = inputs.decide_at(i, run.engine, &run.trades);
      // The observer sees the same facts the engine was given, before take_decision changes them.
      if (observer) (*observer)(DecisionView{i, work, run.engine, run.trades, sig});
      run.take_decision(i, sig);
    }
  }
  return CnReversionBacktestResult(result_record(run, start));
}

}  // namespace velora::cn_reversion::detail

namespace velora::cn_reversion {

CnReversionBacktestResult run_cn_reversion_simulation(const Frame& df, const NamedArgs& args) {
  // Parameters are taken out and checked before the table is read, so a bad argument fails even
  // for an empty table.
  const detail::SimParams p = detail::sim_params(args);
  return detail::simulate(df, p, nullptr);
}

}  // namespace velora::cn_reversion
