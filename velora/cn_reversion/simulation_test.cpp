/*
 * Checks the weekly mean-reversion backtest against slower references built from public pieces.
 * `observe` runs `detail::simulate` with an observer that records, at each decision, the bar, the
 * position facts, how many trades had closed and the signal map. `RealRun` replays each decision
 * through `get_cn_reversion_signal` on the rows up to that bar, and rebuilds cash and metrics from
 * the trade records. The order tests edit single bars into limit locks or suspensions and read the
 * unfilled records. Small fixtures cover empty and minimum-window runs, option refusals,
 * `run_metrics` on hand-made figures, and `WeekBuilder` grown row by row against the batch weekly
 * resampling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/cn_reversion.hpp"
#include "velora/cn_reversion/sim.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::cn_reversion {
namespace {

using detail::DecisionView;
using detail::sim_params;
using detail::simulate;

// An empty table, used to show that bad options are refused even when there are no rows to run on.
const Frame kEmpty;

// Both tables are loaded once, on the first call, and shared by every test; tests that edit bars
// first copy through `head()`.
const Frame& market(const std::string& code) {
  static const Frame a = Frame::read_csv(testing::data_path("market/510300.csv"));
  static const Frame b = Frame::read_csv(testing::data_path("market/512480.csv"));
  // Any code other than "510300" gets the 512480 table.
  return code == "510300" ? a : b;
}

// The name repeats the symbol, and runs start on the first day of 2019 unless told otherwise.
NamedArgs run_args(const std::string& symbol, const char* start = "2019-01-01") {
  NamedArgs a;
  a.set("symbol", symbol).set("name", symbol).set("start_date", start);
  return a;
}

// What a run saw at each decision: the bar, the facts handed to the engine and its signal.
struct Seen {
  std::size_t bar;
  detail::Holding position;
  std::size_t trades;
  Value signal;
};

// The observer captures `seen` by reference and only lives for the `simulate` call. Only the count
// of closed trades is kept, since the full list can be sliced later from the final result.
std::vector<Seen> observe(const Frame& df, const NamedArgs& args, CnReversionBacktestResult* out = nullptr) {
  std::vector<Seen> seen;
  const detail::DecisionObserver obs = [&](const DecisionView& v) {
    seen.push_back({v.bar, v.position, v.trades.size(), v.signal.to_map()});
  };
  CnReversionBacktestResult r = simulate(df, sim_params(args), &obs);
  if (out) *out = std::move(r);
  return seen;
}

// ---- the run against the day-T signal on each prefix ------------------------------------

class RealRun : public ::testing::TestWithParam<const char*> {};

// A fast run must make each decision exactly as the public signal does on the prefix ending at
// that bar, given the same position facts and trade history.
TEST_P(RealRun, EachDecisionIsTheSignalOnItsPrefix) {
  const std::string code = GetParam();
  const Frame& df = market(code);  // from 2019: stop-outs and their cooldowns included
  NamedArgs args = run_args(code);
  args.set("bb_std", "2.0").set("engine", "mr");  // options reach the engine as they are
  CnReversionBacktestResult result;
  const std::vector<Seen> seen = observe(df, args, &result);
  // One decision per bar from bar 60 on, so `seen[k]` belongs to bar k + 60; the order tests below
  // index `seen` the same way.
  ASSERT_EQ(seen.size(), df.rows() - 60);
  const Value& trades = result.trades();
  ASSERT_GE(trades.size(), 2u) << code;

  // The slow reference: the public signal on the rows up to each bar, with the same facts.
  std::size_t buys = 0, sells = 0, held = 0, cooling = 0;
  for (const Seen& s : seen) {
    // The prefix ends at the decision bar, so day T is its last row and no later bar can leak in.
    const Frame prefix = df.head(s.bar + 1);
    NamedArgs call;
    call.set("symbol", code)
        .set("is_holding", s.position.is_holding)
        .set("entry_price", s.position.entry_price)
        .set("holding_stage", s.position.holding_stage)
        .set("holding_weeks", s.position.holding_weeks)
        .set("current_stop_loss", s.position.current_stop_loss)
        .set("trade_history", Value::array())
        .set("bb_std", "2.0")
        .set("engine", "mr");
    Value history = Value::array();
    // Trades are recorded in closing order, so the first `s.trades` records of the final list are
    // exactly the history the run had at this bar.
    for (std::size_t k = 0; k < s.trades; ++k) history.push_back(trades[k]);
    call.set("trade_history", history);
    const CnReversionSignal ref = get_cn_reversion_signal(prefix, call);
    // The whole signal map must match, not just the buy and sell flags.
    ASSERT_EQ(s.signal, ref.to_map()) << code << " bar " << s.bar;
    buys += ref.buy_signal();
    sells += ref.sell_signal();
    held += s.position.is_holding;
    cooling += ref.state() == "COOLDOWN";
    // The facts of an open position come from its own trade record (the next one closed).
    if (s.position.is_holding && s.trades < trades.size()) {
      const Value& t = trades[s.trades];
      // The allowed gap is half the last recorded decimal, because record prices are kept to four
      // decimals.
      EXPECT_NEAR(s.position.entry_price, t["entry_price"].get<double>(), 5e-5);
      // `holding_weeks` counts whole weeks of calendar days, truncated: 20 days from entry gives
      // 20 / 7 = 2.
      const long days = time::days_between(time::parse_date(t["entry_date"].get<std::string>()), df.index().timestamp(s.bar));
      EXPECT_EQ(s.position.holding_weeks, days / 7) << code << " bar " << s.bar;
    }
  }
  // The walk went through both sides of the engine.
  EXPECT_GT(buys, 0u);
  EXPECT_GT(sells, 0u);
  // These counts make sure the walk passed through buys, sells, holding periods and cooldowns, so
  // the equality above was tested on each path.
  EXPECT_GT(held, 20u);
  EXPECT_GT(cooling, 0u);
}

// Cash replayed from the trade records (prices and the fee rate) equals the equity after
// each exit; the metrics follow from the records and the curve.
TEST_P(RealRun, CashFromTheTradesAndMetricsFromTheRecords) {
  const std::string code = GetParam();
  const Frame& df = market(code);
  // The public run, with default capital, fees and minimum window.
  const CnReversionBacktestResult r = run_cn_reversion_simulation(df, run_args(code));
  const Value& trades = r.trades();
  const Value& curve = r.equity_curve();
  ASSERT_GE(trades.size(), 3u);
  // Recorded prices already carry the slippage (see the sell test below), so the replay applies
  // only the fee, on each side.
  const double fee = 0.0002;
  const std::size_t start = 60;
  ASSERT_EQ(curve.size(), df.rows() - start);
  double cash = 100000.0;
  double tolerance = 1e-12;  // relative: the prices are recorded to four decimals
  for (const Value& t : trades) {
    const double entry = t["entry_price"].get<double>(), exit = t["exit_price"].get<double>();
    // All cash goes into each trade. For example, 100000 at an entry of 4.0 buys 24995 shares, and
    // an exit at 4.4 leaves 24995 × 4.4 × 0.9998 ≈ 109956.
    const double shares = cash * (1 - fee) / entry;
    cash = shares * exit * (1 - fee);
    // The relative tolerance grows with each trade by the rounding of both of its prices relative
    // to their size.
    tolerance += 0.5e-4 / entry + 0.5e-4 / exit;
    // The equity curve starts at bar 60, so the exit bar's value sits at `bar - start`.
    const std::size_t bar = df.index().get_loc(time::parse_date(t["exit_date"].get<std::string>()));
    EXPECT_NEAR(curve[bar - start].get<double>() / cash, 1.0, tolerance) << t["exit_date"];
    EXPECT_EQ(t["entry_engine"], Value("cn_reversion"));
    // `holding_days` is in calendar days, not trading bars.
    EXPECT_EQ(t["holding_days"].get<long>(),
              time::days_between(time::parse_date(t["entry_date"].get<std::string>()),
                                 time::parse_date(t["exit_date"].get<std::string>())));
  }

  std::vector<std::string> keys;
  for (const auto& [k, v] : r.map().items()) keys.push_back(k);
  // The key order of the result map is part of its contract, not only the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "name", "engine", "engine_name_zh", "total_return_pct",
                                            "bh_return_pct", "excess_return_pct", "win_rate_pct", "profit_loss_ratio",
                                            "max_drawdown_pct", "total_trades", "trades", "unfilled_signals",
                                            "execution_summary", "fill_rate_pct", "equity_curve", "sharpe_ratio",
                                            "cagr_pct", "avg_holding_bars"}));
  // Metrics rebuilt from the records and the curve.
  double wins = 0, win_sum = 0, loss_sum = 0, days = 0;
  for (const Value& t : trades) {
    const double ret = t["return_pct"].get<double>();
    // A return of exactly zero counts with the losses, as the metrics test below also checks.
    if (ret > 0) {
      ++wins;
      win_sum += ret;
    } else {
      loss_sum += ret;
    }
    days += t["holding_days"].get<double>();
  }
  const double n = static_cast<double>(trades.size());
  // The average loss is the absolute mean over the trades that did not win.
  const double avg_win = win_sum / wins, avg_loss = std::fabs(loss_sum / (n - wins));
  EXPECT_NEAR(r.win_rate_pct(), wins / n * 100, 0.005);
  EXPECT_NEAR(r.profit_loss_ratio(), avg_win / avg_loss, 0.005);
  EXPECT_NEAR(r.avg_holding_bars(), days / n, 0.05);
  EXPECT_EQ(r.total_trades(), static_cast<std::int64_t>(trades.size()));
  const double last = curve.back().get<double>();
  EXPECT_NEAR(r.total_return_pct(), (last / 100000.0 - 1) * 100, 0.005);
  const auto& close = df.values("close");
  // Buy and hold runs from the close of the first traded bar (60) to the last close.
  const double bh = (close.back() / close[start] - 1) * 100;
  EXPECT_NEAR(r.bh_return_pct(), bh, 0.005);
  EXPECT_NEAR(r.excess_return_pct(), (last / 100000.0 - 1) * 100 - bh, 0.005);
  // `peak` starts at 0, so the first curve value sets it. The drawdown is the most negative ratio
  // to the running peak, reported as positive: 100, 90, 99 gives 10 %.
  double peak = 0, worst = 0;
  std::vector<double> rets;
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const double v = curve[i].get<double>();
    peak = std::max(peak, v);
    worst = std::min(worst, v / peak - 1);
    if (i) rets.push_back(v / curve[i - 1].get<double>() - 1);
  }
  EXPECT_NEAR(r.max_drawdown_pct(), -worst * 100, 0.005);
  double mean = 0, ss = 0;
  for (double x : rets) mean += x / static_cast<double>(rets.size());
  for (double x : rets) ss += (x - mean) * (x - mean);
  // Sample standard deviation (n − 1), annualised by √250, with no risk-free rate.
  EXPECT_NEAR(r.sharpe_ratio(), mean / std::sqrt(ss / static_cast<double>(rets.size() - 1)) * std::sqrt(250.0), 0.005);
  // Years run from the start bar's date to the last date, divided by 365.25.
  const double years = static_cast<double>(time::days_between(df.index().timestamp(start), df.index().timestamps().back())) / 365.25;
  EXPECT_NEAR(r.cagr_pct(), (std::pow(last / 100000.0, 1 / years) - 1) * 100, 0.005);
  EXPECT_EQ(r.fill_rate_pct(), r.execution_summary()["fill_rate_pct"].get<double>());
}

INSTANTIATE_TEST_SUITE_P(Etfs, RealRun, ::testing::Values("510300", "512480"));

// ---- orders at the open on edited bars --------------------------------------------------

// The first decision of a run on `df` whose signal satisfies `pick`, after `from`.
std::size_t first_bar(const Frame& df, const std::function<bool(const Seen&)>& pick, std::size_t from = 0) {
  for (const Seen& s : observe(df, run_args("510300")))
    if (s.bar >= from && pick(s)) return s.bar;
  return 0;
}

// Bar i made a one-price bar at `ratio` x the close before (a limit lock), or a suspension.
void lock_bar(Frame& df, std::size_t i, double ratio) {
  // A one-price bar at 1.1 or 0.9 times the previous close stands for a limit lock; `i` must be at
  // least 1.
  const double p = df.values("close")[i - 1] * ratio;
  for (const char* c : {"open", "high", "low", "close"}) df.values(c)[i] = p;
}

std::vector<Value> unfilled_of(const CnReversionBacktestResult& r, const char* status) {
  std::vector<Value> out;
  for (const Value& u : r.unfilled_signals())
    if (u["status"] == status) out.push_back(u);
  return out;
}

TEST(ReversionRunOrders, LimitUpBuyIsDroppedWithOneRecord) {
  // `head()` gives an editable copy, leaving the shared table unchanged.
  Frame df = market("510300").head(700);
  const std::size_t i = first_bar(df, [](const Seen& s) { return s.signal["buy_signal"] == true && !s.position.is_holding; });
  ASSERT_GT(i, 0u);
  // Orders fill at the next bar's open, so the buy decided on bar i is refused on the locked bar i
  // + 1.
  lock_bar(df, i + 1, 1.1);
  CnReversionBacktestResult r;
  const std::vector<Seen> seen = observe(df, run_args("510300"), &r);
  const auto refused = unfilled_of(r, "LIMIT_UP_LOCKED");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["action"], Value("BUY"));
  EXPECT_EQ(refused[0]["signal_date"], Value(time::format_date(df.index().timestamp(i))));
  // Flat after the refusal; the stop of the refused signal is still carried.
  const Seen& next = seen[i + 1 - 60];
  EXPECT_FALSE(next.position.is_holding);
  // The refused buy leaves the run flat, but the stop loss from bar i's signal is still passed to
  // the next decision.
  EXPECT_EQ(next.position.current_stop_loss, seen[i - 60].signal["stop_loss"].get<double>());
  for (const Value& t : r.trades())
    EXPECT_NE(t["entry_date"], Value(time::format_date(df.index().timestamp(i + 1))));
}

TEST(ReversionRunOrders, SuspendedBuyIsDropped) {
  Frame df = market("510300").head(700);
  const std::size_t i = first_bar(df, [](const Seen& s) { return s.signal["buy_signal"] == true && !s.position.is_holding; });
  // A zero volume on the fill bar marks a suspension.
  df.values("volume")[i + 1] = 0.0;
  CnReversionBacktestResult r;
  observe(df, run_args("510300"), &r);
  const auto refused = unfilled_of(r, "SUSPENDED");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["action"], Value("BUY"));
  for (const Value& t : r.trades())
    EXPECT_NE(t["entry_date"], Value(time::format_date(df.index().timestamp(i + 1))));
}

TEST(ReversionRunOrders, LimitDownSellIsRetriedWithItsFirstReason) {
  Frame df = market("510300").head(700);
  std::string reason;
  // `first_bar` stops at the first match, so `reason` ends up holding that signal's own reason.
  const std::size_t j = first_bar(df, [&](const Seen& s) {
    if (!(s.signal["sell_signal"] == true)) return false;
    reason = s.signal["reason"].get<std::string>();
    return true;
  });
  ASSERT_GT(j, 0u);
  // Two locked days give two refusals, one for the signal on j and one for the repeat on j + 1.
  // The sell then fills at bar j + 3's open.
  lock_bar(df, j + 1, 0.9);
  lock_bar(df, j + 2, 0.9);
  CnReversionBacktestResult r;
  const std::vector<Seen> seen = observe(df, run_args("510300"), &r);
  const auto refused = unfilled_of(r, "LIMIT_DOWN_LOCKED");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["signal_date"], Value(time::format_date(df.index().timestamp(j))));
  EXPECT_EQ(refused[1]["signal_date"], Value(time::format_date(df.index().timestamp(j + 1))));
  EXPECT_TRUE(seen[j + 2 - 60].position.is_holding);
  EXPECT_FALSE(seen[j + 3 - 60].position.is_holding);
  const std::string exit_date = time::format_date(df.index().timestamp(j + 3));
  bool found = false;
  for (const Value& t : r.trades()) {
    if (t["exit_date"] != exit_date) continue;
    found = true;
    // The trade keeps the reason of the first refused sell signal, not of the repeat.
    EXPECT_EQ(t["exit_reason"], Value(reason));
    // A sell fills 0.05 % below the open.
    EXPECT_NEAR(t["exit_price"].get<double>(), df.values("open")[j + 3] * (1 - 0.0005), 1e-4);
  }
  EXPECT_TRUE(found);
}

TEST(ReversionRunOrders, BuySignalsWhileHoldingAreSkippedDuplicates) {
  const Frame& df = market("512480");
  CnReversionBacktestResult r;
  const std::vector<Seen> seen = observe(df, run_args("512480"), &r);
  std::size_t dup = 0;
  // Every decision that signals a buy while already holding should produce one skip record.
  for (const Seen& s : seen) dup += s.position.is_holding && s.signal["buy_signal"] == true;
  const auto skipped = unfilled_of(r, "SKIPPED_ALREADY_IN_POSITION");
  EXPECT_EQ(skipped.size(), dup);
  // Counted as unfilled buys in the fill rate.
  EXPECT_EQ(r.execution_summary()["unfilled_buy_count"].get<std::size_t>(), unfilled_of(r, "LIMIT_UP_LOCKED").size() +
                                                                                 unfilled_of(r, "SUSPENDED").size() + dup);
  if (!skipped.empty()) {
    EXPECT_EQ(skipped[0]["reason"], Value("已有持仓，跳过重复均值回归买点"));
    // The details text starts with the prefix shown.
    EXPECT_EQ(skipped[0]["details"].get<std::string>().rfind("已有 20", 0), 0u);
  }
}

TEST(ReversionRunOrders, AnOpenPositionAtTheEndIsValuedNotTraded) {
  const Frame full = market("510300").head(700);
  // Cutting the table at a bar that holds without a sell signal makes the run end with a position
  // open.
  const std::size_t i = first_bar(full, [](const Seen& s) { return s.position.is_holding && !(s.signal["sell_signal"] == true); });
  const Frame df = full.head(i + 1);  // ends while holding
  CnReversionBacktestResult r;
  const std::vector<Seen> seen = observe(df, run_args("510300"), &r);
  ASSERT_TRUE(seen.back().position.is_holding);
  // Dates in `%Y-%m-%d` sort as text, so every recorded exit lies before the last bar.
  for (const Value& t : r.trades()) EXPECT_LT(t["exit_date"].get<std::string>(), time::format_date(df.index().timestamp(i)));
  const double last = r.equity_curve().back().get<double>();
  EXPECT_NEAR(r.total_return_pct(), (last / 100000 - 1) * 100, 0.005);
  // The open position is valued at the end, so final equity moves away from the starting capital
  // without a closing trade.
  EXPECT_NE(last, 100000.0);
}

// ---- small fixtures ---------------------------------------------------------------------

Frame weekdays(std::size_t n, bool volume = true) {
  const std::vector<Timestamp> ts = testing::weekdays_from("2024-01-01", n);
  std::vector<double> close(n);
  for (std::size_t i = 0; i < n; ++i) close[i] = 10.0 + 0.5 * std::sin(static_cast<double>(i) / 5.0);
  Frame f(Index(ts), {{"open", close}, {"high", close}, {"low", close}, {"close", close}});
  if (volume) f.set("volume", std::vector<double>(n, 1000.0));
  return f;
}

// With 60 rows, a minimum window of 61 gives the 16-key empty result, which lacks the three
// execution keys. With exactly 60 rows and the default window, the 19-key result has an empty
// curve and zero metrics.
TEST(ReversionRunRecord, EmptyAndExactlyMinWindow) {
  const Frame f = weekdays(60);
  NamedArgs opts;
  opts.set("min_window", 61).set("engine", "engine2").set("engine_name_zh", "反转");
  const CnReversionBacktestResult empty = run_cn_reversion_simulation(f, opts);
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty.map().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "name", "engine", "engine_name_zh", "total_return_pct",
                                            "bh_return_pct", "excess_return_pct", "win_rate_pct", "profit_loss_ratio",
                                            "max_drawdown_pct", "total_trades", "trades", "equity_curve",
                                            "sharpe_ratio", "cagr_pct", "avg_holding_bars"}));
  EXPECT_EQ(empty.engine(), "engine2");
  EXPECT_EQ(empty.engine_name_zh(), "反转");
  EXPECT_EQ(run_cn_reversion_simulation(Frame{}).size(), 16u);

  const CnReversionBacktestResult exact = run_cn_reversion_simulation(f);  // min_window 60
  EXPECT_EQ(exact.size(), 19u);
  EXPECT_EQ(exact.engine(), "cn_reversion");
  EXPECT_EQ(exact.engine_name_zh(), "周线均值回归");
  EXPECT_EQ(exact.equity_curve(), Value::array());
  EXPECT_EQ(exact.total_trades(), 0);
  // With no signals at all, the fill rate is reported as 100.
  EXPECT_EQ(exact.fill_rate_pct(), 100.0);
  for (double x : {exact.total_return_pct(), exact.bh_return_pct(), exact.max_drawdown_pct(), exact.sharpe_ratio(),
                   exact.cagr_pct(), exact.win_rate_pct(), exact.profit_loss_ratio(), exact.avg_holding_bars()})
    EXPECT_EQ(x, 0.0);
}

TEST(ReversionRunRecord, FlatRunMetricsAndDates) {
  // A start after the last bar falls back to the first bar, then to the minimum window.
  const Frame f = weekdays(100);
  NamedArgs args;
  // A `min_window` of 60.9 acts as 60: 100 rows leave a curve of 40 entries.
  args.set("start_date", "2030-01-01").set("min_window", 60.9);
  const CnReversionBacktestResult r = run_cn_reversion_simulation(f, args);
  EXPECT_EQ(r.equity_curve().size(), 40u);
  EXPECT_EQ(r.max_drawdown_pct(), 0.0);
  EXPECT_EQ(r.sharpe_ratio(), 0.0);  // a flat curve
  EXPECT_EQ(r.total_trades(), 0);
  const auto& c = f.values("close");
  EXPECT_NEAR(r.bh_return_pct(), (c.back() / c[60] - 1) * 100, 0.005);

  // Rows indexed by number with a "date" column are read by it, in date order.
  Frame rows = f;
  std::vector<std::string> dates;
  for (Timestamp t : f.index().timestamps()) dates.push_back(time::format_date(t));
  std::reverse(dates.begin(), dates.end());
  std::vector<std::string> col(dates);
  // The dates now live in a text column under a numbered index, with all rows reversed. The run
  // sorts by that column, so the result is the same as on the dated table.
  rows.set_index(Index::range(f.rows()));
  for (const char* k : {"open", "high", "low", "close", "volume"}) {
    std::vector<double> v = to_vector(f.values(k));
    std::reverse(v.begin(), v.end());
    rows.set(k, v);
  }
  rows.set_text("date", col);
  EXPECT_EQ(run_cn_reversion_simulation(rows, args).to_map(), r.to_map());
}

TEST(ReversionRunRecord, NoVolumeColumnFailsAtTheFirstEngineDay) {
  const Frame f = weekdays(100, false);
  // Volume is first read once the engine sees 40 rows, so the table without volume fails there.
  EXPECT_THROW(run_cn_reversion_simulation(f), KeyError);
  // Before 40 rows the engine reads nothing, and the matcher gets a volume of 1.0.
  NamedArgs early;
  early.set("min_window", 10);
  const Frame short_f = weekdays(39, false);
  // With 39 rows and a window of 10, the run makes 29 decisions and never reaches the engine's
  // 40-row mark.
  EXPECT_EQ(run_cn_reversion_simulation(short_f, early).equity_curve().size(), 29u);
}

// Each bad option must be refused both for a 100-row table and for an empty one, and the message
// must name the option. Numeric text for these run options is a TypeError.
TEST(ReversionRunParams, RefusalsBeforeAnyWork) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value value;
    bool type_error;
  };
  const std::vector<Case> cases = {
      {"initial_capital", 0.0, false},  {"initial_capital", -5.0, false}, {"initial_capital", nan, false},
      {"initial_capital", inf, false},  {"fee_rate", nan, false},         {"slippage_rate", -inf, false},
      {"initial_capital", "1e5", true}, {"symbol", 510300, true},         {"name", nullptr, true},
      {"start_date", 20240101, true},   {"min_window", "60", true},       {"fee_rate", Value::array(), true},
  };
  const Frame f = weekdays(100);
  for (const Case& c : cases) {
    NamedArgs a;
    a.set(c.name, c.value);
    for (const Frame* df : {&f, &kEmpty}) {
      try {
        run_cn_reversion_simulation(*df, a);
        // Reaching this line means the run did not throw.
        ADD_FAILURE() << c.name << " accepted";
      } catch (const TypeError& e) {
        EXPECT_TRUE(c.type_error) << c.name;
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      } catch (const ValueError& e) {
        EXPECT_FALSE(c.type_error) << c.name;
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      }
    }
  }
  // A negative fee is not refused; an option repeating an engine parameter is.
  NamedArgs neg;
  neg.set("fee_rate", -0.001);
  EXPECT_NO_THROW(run_cn_reversion_simulation(f, neg));
  NamedArgs repeat;
  repeat.set("entry_price", 1.0);
  // `entry_price` is a position fact the run itself passes to the engine, so passing it as an
  // option is refused.
  EXPECT_THROW(run_cn_reversion_simulation(f, repeat), TypeError);
}

}  // namespace
}  // namespace velora::cn_reversion

namespace velora::cn_reversion::detail {
namespace {

// Builds bare trade records holding only the two fields `run_metrics` reads.
Value closed(std::vector<std::pair<double, int>> results) {
  Value out = Value::array();
  for (auto [ret, days] : results) {
    Value t = Value::object();
    t["return_pct"] = ret;
    t["holding_days"] = days;
    out.push_back(t);
  }
  return out;
}

// The arguments are the curve, trades, capital, closes, dates and start bar. Case one: win rate
// 1/3, average win 5, average loss |(0 − 2) / 2| = 1, giving a ratio of 5, and average hold (10 +
// 4 + 7) / 3 = 7.
TEST(ReversionRunMetrics, TradeStatisticsAndCurveFigures) {
  const std::vector<Timestamp> dates = testing::dates_from("2024-01-01", 4);
  const std::vector<double> closes = {10.0, 10.0, 11.0, 12.0};
  const std::vector<double> flat = {100.0, 100.0, 100.0};
  struct Case {
    const char* what;
    Value trades;
    double win_rate, pl_ratio, avg_hold;
  };
  const std::vector<Case> cases = {
      {"a trade at exactly 0.00 is a loss", closed({{5.0, 10}, {0.0, 4}, {-2.0, 7}}), 100.0 / 3, 5.0, 7.0},
      {"no losing trade: the ratio is the average win", closed({{5.0, 10}, {3.0, 2}}), 100.0, 4.0, 6.0},
      {"only losses", closed({{-5.0, 10}}), 0.0, 0.0, 10.0},
      {"no trades", Value::array(), 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const RunMetrics m = run_metrics(flat, c.trades, 100.0, closes, dates, 1);
    EXPECT_NEAR(m.win_rate_pct, c.win_rate, 1e-12) << c.what;
    EXPECT_NEAR(m.profit_loss_ratio, c.pl_ratio, 1e-12) << c.what;
    EXPECT_NEAR(m.avg_holding_days, c.avg_hold, 1e-12) << c.what;
    EXPECT_EQ(m.sharpe_ratio, 0.0) << c.what;  // a flat curve
    EXPECT_EQ(m.max_drawdown_pct, 0.0) << c.what;
  }
  // Buy and hold from the start bar; CAGR over at most 36 days is annualised over 0.1 years.
  const std::vector<double> curve = {100.0, 90.0, 99.0};
  const RunMetrics m = run_metrics(curve, Value::array(), 100.0, closes, dates, 1);
  // From start bar 1, the close goes from 10 to 12, which is +20 %.
  EXPECT_NEAR(m.bh_return_pct, 20.0, 1e-12);
  EXPECT_NEAR(m.total_return_pct, -1.0, 1e-12);
  EXPECT_NEAR(m.max_drawdown_pct, 10.0, 1e-12);
  // Four dates span far fewer than 36 days, so the year floor of 0.1 makes the exponent 10.
  EXPECT_NEAR(m.cagr_pct, (std::pow(0.99, 10.0) - 1) * 100, 1e-9);
  // The returns are 90/100 − 1 = −0.1 and 99/90 − 1 = 0.1.
  const double r1 = -0.1, r2 = 0.1, mean = (r1 + r2) / 2;
  const double sd = std::sqrt(((r1 - mean) * (r1 - mean) + (r2 - mean) * (r2 - mean)) / 1);
  EXPECT_NEAR(m.sharpe_ratio, mean / sd * std::sqrt(250.0), 1e-9);
  // Fewer than three values: no Sharpe ratio.
  EXPECT_EQ(run_metrics(std::vector<double>{100.0, 110.0}, Value::array(), 100.0, closes, dates, 1).sharpe_ratio, 0.0);
  // A start beyond the table: the last row is the reference, and the CAGR's year floor holds.
  const RunMetrics beyond = run_metrics(std::vector<double>{}, Value::array(), 100.0, closes, dates, 9);
  EXPECT_EQ(beyond.bh_return_pct, 0.0);
  EXPECT_EQ(beyond.total_return_pct, 0.0);
  EXPECT_EQ(beyond.cagr_pct, 0.0);
}

}  // namespace
}  // namespace velora::cn_reversion::detail

namespace velora::cn_reversion::detail {
namespace {

// The weeks grown row by row equal the weekly resampling of the rows so far, through a
// Saturday row, rows with missing prices, a week with a zero price and a week without rows.
TEST(WeekBuilder, GrowsAsTheResamplingOfThePrefix) {
  // Five consecutive weekdays are removed to leave a week without rows, and a Saturday is added
  // before sorting.
  std::vector<Timestamp> ts = testing::weekdays_from("2024-01-01", 40);
  ts.erase(ts.begin() + 10, ts.begin() + 15);                  // a week without rows
  ts.insert(ts.begin() + 3, time::parse_date("2024-01-06"));  // a Saturday among the first week
  std::sort(ts.begin(), ts.end());
  const std::size_t n = ts.size();
  std::vector<double> o(n), h(n), l(n), c(n), v(n, 100.0);
  for (std::size_t i = 0; i < n; ++i) {
    c[i] = 10.0 + std::sin(static_cast<double>(i));
    o[i] = c[i] - 0.1;
    h[i] = c[i] + 0.3 + 0.1 * static_cast<double>(i % 4);
    l[i] = c[i] - 0.4;
  }
  // NaN prices must be skipped inside their week.
  o[2] = h[5] = l[7] = c[8] = std::nan("");  // missing prices are skipped
  o[16] = o[17] = o[18] = o[19] = o[20] = std::nan("");
  // A zero low must drop its whole week.
  l[22] = 0.0;  // a week with a zero low is dropped
  const Frame f(Index(ts), {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
  WeekBuilder weeks;
  for (std::size_t i = 0; i < n; ++i) {
    // After each added row, the builder must equal the batch resampling of the rows so far, week
    // by week and value by value.
    weeks.add(ts[i], o[i], h[i], l[i], c[i]);
    const Frame prefix = f.head(i + 1);
    const Frame want = _resample_daily_to_weekly(prefix);
    ASSERT_EQ(weeks.size(), want.rows()) << i;
    for (std::size_t k = 0; k < want.rows(); ++k) {
      EXPECT_EQ(weeks.open()[k], want.values("open")[k]) << i << " " << k;
      EXPECT_EQ(weeks.high()[k], want.values("high")[k]) << i << " " << k;
      EXPECT_EQ(weeks.low()[k], want.values("low")[k]) << i << " " << k;
      EXPECT_EQ(weeks.close()[k], want.values("close")[k]) << i << " " << k;
    }
  }
}

}  // namespace
}  // namespace velora::cn_reversion::detail
