/*
 * Checks the local engine simulation on daily bars built by hand, one day per row, with the engine
 * query replaced by a script keyed by bar index, so every decision and fill can be traced bar by
 * bar. The script tells entry queries from holding queries by the is_holding option, answers
 * combined candidates by engine label first, can throw on every query, and can record the options
 * each holding query received. The cases run from the set-up (minimum length, evaluation start,
 * trend family, score column) through the loop's fills and exits and the fast path on a
 * hand-filled set-up, to the metrics and the record's keys.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/simulation_steps.hpp"

namespace velora::signal_engines::detail {
namespace {

using Bar = std::array<double, 4>;  // open, high, low, close

// Row i is dated i days after the first row, so bar 23 falls on the 24th day; volume is a constant
// 1000 unless it is left out.
Frame bars(const std::vector<Bar>& rows, bool with_volume = true) {
  std::vector<Timestamp> t;
  std::vector<double> o, h, l, c;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    t.push_back(time::add_days(time::make_date(2024, 1, 1), static_cast<long>(i)));
    o.push_back(rows[i][0]);
    h.push_back(rows[i][1]);
    l.push_back(rows[i][2]);
    c.push_back(rows[i][3]);
  }
  std::vector<std::pair<std::string, std::vector<double>>> cols = {
      {"open", o}, {"high", h}, {"low", l}, {"close", c}};
  if (with_volume) cols.emplace_back("volume", std::vector<double>(rows.size(), 1000.0));
  return Frame(Index(t), std::move(cols));
}

// A quiet bar around a price.
Bar quiet(double p) { return {p, p * 1.01, p * 0.99, p}; }

// Scripted engine answers by bar (the window's last row), apart for entry and holding queries.
struct Script {
  // Both maps are keyed by the index of the window's last row, which is the bar being decided.
  std::map<std::size_t, SignalFields> entry, holding;
  // Checked first, and only for queries without is_holding, by engine label and bar.
  std::map<std::pair<std::string, std::size_t>, SignalFields> by_engine;  // combined candidates
  bool fail = false;
  // When set, each holding query's options are appended here in call order, one entry per held bar
  // that is decided.
  std::vector<NamedArgs>* seen_holding = nullptr;
};

EngineDecider scripted(const Script& script) {
  // The script is copied into the lambda, so later edits to a Script do not reach it, but
  // seen_holding still points at the caller's vector.
  return [script](const EngineSelector& e, const Frame& df, const std::optional<std::string>&, const NamedArgs& opt) {
    if (script.fail) throw std::runtime_error("engine down");
    const std::size_t i = df.rows() - 1;
    // Only the holding arguments carry is_holding, so its presence alone marks a holding query.
    const bool holding = opt.has("is_holding");
    if (holding && script.seen_holding) script.seen_holding->push_back(opt);
    if (!holding) {
      const auto k = script.by_engine.find({engine_label(e), i});
      if (k != script.by_engine.end()) return StrategySignalEvent(k->second);
    }
    const auto& table = holding ? script.holding : script.entry;
    const auto it = table.find(i);
    // A bar with no scripted answer gets a default event, which neither buys nor sells.
    return it == table.end() ? StrategySignalEvent{} : StrategySignalEvent(it->second);
  };
}

// A capital of 100 with no fee or slippage keeps the numbers easy to trace; with the vezo filter
// off the set-up adds no score column.
SimulationInputs inputs(const Script& script, EngineSelector engine = "engine3") {
  SimulationInputs in;
  in.engine = engine;
  in.engine_str = engine_label(engine);
  in.engine_name_zh = in.engine_str;
  // Here only the exact text combined marks the combined family.
  in.is_combined = in.engine_str == "combined";
  in.min_window = 0;
  in.symbol = "510300";
  in.initial_capital = 100.0;
  in.fee_rate = 0.0;
  in.slippage_rate = 0.0;
  in.kwargs.set("enable_vezo_filter", false);
  in.query = scripted(script);
  return in;
}

SignalFields buy(double stop = 0.0, double target = 0.0) {
  return {.buy_signal = true, .stop_loss = stop, .take_profit = target};
}
SignalFields sell(std::string reason = "") { return {.sell_signal = true, .reason = std::move(reason)}; }

// ---- set-up --------------------------------------------------------------------------------

TEST(EngineSimulationSetup, TooShortHistoryGivesTheEarlyRecord) {
  Script sc;
  SimulationInputs in = inputs(sc);
  // With a window of 60 the error asks for 65 bars, and with 15 for 20: five bars beyond the
  // window in both cases.
  in.min_window = 60;
  in.initial_capital = 5000.0;
  std::vector<Bar> rows(64, quiet(2.0));
  const EngineBacktestResult r = simulate_locally(in, bars(rows));
  EXPECT_EQ(r.get("error"), "数据长度不足 (当前 64 根，需要至少 65 根)");
  EXPECT_EQ(r.name(), "510300");
  EXPECT_EQ(r.timeframe(), "daily");
  // The early record's equity curve holds only the initial capital.
  EXPECT_EQ(r.equity_curve(), Value::array({5000.0}));
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"error", "symbol", "name", "engine", "engine_name_zh", "timeframe",
                                                  "total_trades", "trades", "equity_curve"}));
  // At 65 bars the run goes through and records one equity point per bar.
  rows.push_back(quiet(2.0));
  const EngineBacktestResult ok = simulate_locally(in, bars(rows));
  EXPECT_FALSE(ok.contains("error"));
  EXPECT_EQ(ok.equity_curve().size(), 65u);

  in.is_weekly = true;
  in.min_window = 15;
  // An empty name falls back to the symbol, as a missing one does.
  in.name = "";
  const EngineBacktestResult w = simulate_locally(in, bars(std::vector<Bar>(19, quiet(2.0))));
  EXPECT_EQ(w.get("error"), "数据长度不足 (当前 19 根，需要至少 20 根)");
  EXPECT_EQ(w.timeframe(), "weekly");
  EXPECT_EQ(w.name(), "510300");
}

TEST(EngineSimulationSetup, EvaluationStart) {
  const Frame f = bars(std::vector<Bar>(30, quiet(2.0)));  // 2024-01-01 .. 2024-01-30, daily
  struct Case {
    std::optional<std::string> start;
    std::int64_t window;
    std::size_t want;
  };
  // The start is the later of the window and the first bar on or after the date: the 20th day is
  // row 19, the 3rd day (row 2) is lifted to the window 5, a date past the end gives 30, which
  // evaluates no bar, and a date before the data, an unreadable text or an empty one leaves the
  // window.
  for (const Case& c : {Case{std::nullopt, 5, 5}, Case{"2023-06-01", 5, 5}, Case{"2024-01-20", 5, 19},
                        Case{"2024-01-03", 5, 5}, Case{"2025-01-01", 5, 30}, Case{"not a date", 7, 7},
                        Case{"", 4, 4}}) {
    EXPECT_EQ(evaluation_start(f.index(), c.start, c.window), c.want) << c.start.value_or("none");
  }
  // A start on a day without a bar starts at the next bar.
  const Frame gaps = f.take(std::vector<std::size_t>{0, 1, 2, 5, 6, 7, 8, 9});
  EXPECT_EQ(evaluation_start(gaps.index(), "2024-01-04", 0), 3u);
  // The option counts only when start_date is empty.
  Script sc;
  SimulationInputs in = inputs(sc);
  // With the window 0, eval_start_date picks row 10; a non-empty start_date overrides it, and an
  // empty one lets the option count again.
  in.kwargs.set("eval_start_date", "2024-01-11");
  EXPECT_EQ(prepare_simulation(in, f).start_bar_idx, 10u);
  in.start_date = "2024-01-21";
  EXPECT_EQ(prepare_simulation(in, f).start_bar_idx, 20u);
  in.start_date = "";
  EXPECT_EQ(prepare_simulation(in, f).start_bar_idx, 10u);
}

TEST(EngineSimulationSetup, TrendBreakoutFamily) {
  // The family is recognised from the member or from texts of any case with surrounding spaces
  // ignored; e1 and engine3 are outside it.
  for (EngineSelector e : {EngineSelector(StrategyEngine::ENGINE1_TREND), EngineSelector("Trend"),
                           EngineSelector("  breakout "), EngineSelector("trend_breakout"), EngineSelector("Engine1"),
                           EngineSelector("s1")})
    EXPECT_TRUE(is_engine1(e)) << engine_label(e);
  for (EngineSelector e : {EngineSelector("engine3"), EngineSelector(StrategyEngine::COMBINED), EngineSelector("e1")})
    EXPECT_FALSE(is_engine1(e)) << engine_label(e);

  // In the family the precomputed arrays cover every bar of the table; outside it they stay empty.
  const Frame f = Frame::read_csv(testing::data_path("market/510300.csv")).head(300);
  Script sc;
  SimulationInputs in = inputs(sc, "Trend");
  const SimulationSetup s1 = prepare_simulation(in, f);
  EXPECT_TRUE(s1.engine1);
  EXPECT_EQ(s1.precalc_buy.size(), 300u);
  EXPECT_EQ(s1.precalc_ema53.size(), 300u);
  in.engine = "engine3";
  const SimulationSetup s3 = prepare_simulation(in, f);
  EXPECT_FALSE(s3.engine1);
  EXPECT_TRUE(s3.precalc_buy.empty() && s3.precalc_stop.empty() && s3.precalc_ema20.empty());
}

TEST(EngineSimulationSetup, VezoScoreColumn) {
  const Frame f = Frame::read_csv(testing::data_path("market/510300.csv")).head(200);
  Script sc;
  SimulationInputs in = inputs(sc);
  in.kwargs = {};
  struct Case {
    std::string symbol;
    bool is_us, enabled, want;
  };
  // A score column is added only with the filter on, is_us false and no US prefix; exchange
  // prefixes and suffixes such as sh. or .SH do not prevent it.
  for (const Case& c : {Case{"sh.510300", false, true, true}, Case{"510300.SH", false, true, true},
                        Case{"SZ159915", false, true, true}, Case{"us.SPY", false, true, false},
                        Case{"US_QQQ", false, true, false}, Case{"510300", true, true, false},
                        Case{"510300", false, false, false}}) {
    in.symbol = c.symbol;
    in.kwargs = {};
    in.kwargs.set("is_us", c.is_us).set("enable_vezo_filter", c.enabled);
    const auto copy = vezo_scored_copy(f, in);
    EXPECT_EQ(copy != nullptr, c.want) << c.symbol;
    if (copy) {
      EXPECT_EQ(copy->values("vezo_score").size(), 200u);
    }
  }
  in.symbol = "510300";
  in.kwargs = {};
  // Fewer than 20 rows get no column.
  EXPECT_EQ(vezo_scored_copy(f.head(19), in), nullptr);
  EXPECT_NE(vezo_scored_copy(f.head(20), in), nullptr);
  Frame scored = f;
  scored.set("vezo_score", std::vector<double>(200, 42.0));
  EXPECT_EQ(vezo_scored_copy(scored, in), nullptr);  // the caller's column is kept
  // The pool code of an exchange-suffixed symbol is the bare code (the same as the veto's).
  EXPECT_EQ(vezo_pool_code("510300.sh"), "510300");
  EXPECT_EQ(vezo_pool_code("sz159915"), "159915");

  // The loop works on the copy; the caller's table is unchanged.
  in.min_window = 60;
  const std::vector<std::string> before = f.columns();
  const SimulationSetup s = prepare_simulation(in, f);
  EXPECT_TRUE(s.df->has_column("vezo_score"));
  EXPECT_EQ(f.columns(), before);
}

// ---- the loop on hand-built bars ----------------------------------------------------------

const Value& only_trade(const EngineBacktestResult& r) {
  EXPECT_EQ(r.trades().size(), 1u);
  return r.trades()[0];
}

TEST(EngineSimulationLoop, CashArithmeticOfOneRoundTrip) {
  Script sc;
  sc.entry[0] = buy();
  sc.holding[1] = sell();
  SimulationInputs in = inputs(sc);
  in.fee_rate = 0.0002;
  // Bar 0 decides the buy at its close of 2.0 and bar 1 fills it at its open of 2.0; bar 1's
  // holding answer sells, filled at bar 2's open of 2.2, so the trade spans one bar for a 10 %
  // return.
  const Frame f = bars({{2.0, 2.0, 2.0, 2.0}, {2.0, 2.1, 1.9, 2.0}, {2.2, 2.3, 2.1, 2.2}, quiet(2.2), quiet(2.2)});
  const EngineBacktestResult r = simulate_locally(in, f);
  const Value& t = only_trade(r);
  EXPECT_DOUBLE_EQ(t["entry_price"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(t["exit_price"].get<double>(), 2.2);
  EXPECT_DOUBLE_EQ(t["return_pct"].get<double>(), 10.0);
  EXPECT_EQ(t["holding_bars"], 1);
  EXPECT_EQ(t["exit_reason"], "策略离场");
  EXPECT_EQ(t["entry_date"], "2024-01-02");
  EXPECT_EQ(t["exit_date"], "2024-01-03");
  EXPECT_EQ(t["entry_engine"], "engine3");
  // A plain strategy exit is labelled TRAILING_STOP by the exit metadata.
  EXPECT_EQ(t["exit_type"], "TRAILING_STOP");
  // 49.99 shares after a fee of 0.02; sold at 2.2: 109.978 gross, fee 0.0219956.
  const Value& eq = r.equity_curve();
  ASSERT_EQ(eq.size(), 5u);
  EXPECT_DOUBLE_EQ(eq[0].get<double>(), 100.0);
  // Bar 1 is marked at its close of 2.0; from bar 2 on the equity is the sale's cash, unchanged to
  // the end.
  EXPECT_NEAR(eq[1].get<double>(), 49.99 * 2.0, 1e-9);
  EXPECT_NEAR(eq[2].get<double>(), 109.9560044, 1e-9);
  EXPECT_NEAR(eq[4].get<double>(), 109.9560044, 1e-9);
}

TEST(EngineSimulationLoop, ExitPricing) {
  struct Case {
    const char* what;
    Bar exit_bar;
    bool pending_exit;
    double want_price;  // before slippage
    std::string want_reason;
  };
  // The position opens at bar 1's open with stop 1.9 and target 2.3; bar 1's range of 1.95 to 2.05
  // touches neither, so bar 2 is the exit bar in every case.
  const double slip = 0.001;
  for (const Case& c : {
           // The stop wins when both levels trade, a gap through either level fills at the open,
           // and a pending exit yields to a touched stop but otherwise sells at the open under the
           // engine's reason.
           Case{"stop and target on one bar", {2.1, 2.4, 1.85, 2.0}, false, 1.9, "止损 (1.900)"},
           Case{"gap through the stop", {1.8, 1.85, 1.75, 1.8}, false, 1.8, "止损 (1.900)"},
           Case{"target reached", {2.1, 2.35, 2.0, 2.2}, false, 2.3, "止盈 (2.300)"},
           Case{"gap over the target", {2.4, 2.45, 2.35, 2.4}, false, 2.4, "止盈 (2.300)"},
           Case{"pending exit meeting the stop", {2.1, 2.2, 1.85, 2.0}, true, 1.9, "止损 (1.900)"},
           Case{"pending exit only", {2.1, 2.2, 2.0, 2.1}, true, 2.1, "走弱离场"},
       }) {
    Script sc;
    sc.entry[0] = buy(1.9, 2.3);
    if (c.pending_exit) sc.holding[1] = sell("走弱离场");
    SimulationInputs in = inputs(sc);
    in.slippage_rate = slip;
    const Frame f = bars({{2.0, 2.0, 2.0, 2.0}, {2.0, 2.05, 1.95, 2.0}, c.exit_bar, quiet(2.0), quiet(2.0)});
    const EngineBacktestResult r = simulate_locally(in, f);
    const Value& t = only_trade(r);
    // Expected as the level or the open less slippage, rounded to four places as the trade record
    // stores prices.
    EXPECT_DOUBLE_EQ(t["exit_price"].get<double>(), round_half_even(c.want_price * (1 - slip), 4)) << c.what;
    EXPECT_EQ(t["exit_reason"], c.want_reason) << c.what;
    EXPECT_EQ(t["exit_date"], "2024-01-03") << c.what;
  }
}

TEST(EngineSimulationLoop, RefusedSellIsRetriedAndRefusedEntryDropped) {
  Script sc;
  sc.entry[0] = buy(1.9);
  SimulationInputs in = inputs(sc);
  // Bar 2 opens one-price at the lower limit under the stop: refused; bar 3 sells at its open.
  const Frame f = bars({{2.0, 2.0, 2.0, 2.0}, {2.0, 2.05, 1.95, 2.0}, {1.8, 1.8, 1.8, 1.8}, {1.95, 2.0, 1.92, 1.95},
                        quiet(2.0)});
  const EngineBacktestResult r = simulate_locally(in, f);
  const Value& t = only_trade(r);
  // Bar 3's low of 1.92 stays above the stop, yet the refused sell is retried at its open of 1.95
  // under the default strategy-exit reason rather than a stop reason.
  EXPECT_EQ(t["exit_date"], "2024-01-04");
  EXPECT_DOUBLE_EQ(t["exit_price"].get<double>(), 1.95);
  EXPECT_EQ(t["exit_reason"], "策略离场");
  // Only the refused sell is recorded; the sale on bar 3 is not.
  ASSERT_EQ(r.unfilled_signals().size(), 1u);
  EXPECT_EQ(r.unfilled_signals()[0]["action"], "SELL");
  EXPECT_EQ(r.unfilled_signals()[0]["status"], "LIMIT_DOWN_LOCKED");

  // An entry refused at a one-price limit-up open is dropped, not retried.
  Script up;
  // Bar 1 opens one-price at 2.2, ten per cent above bar 0's close; with no later scripted buy the
  // cash stays 100 on every bar.
  up.entry[0] = buy(1.5, 3.0);
  SimulationInputs in2 = inputs(up);
  const Frame g = bars({{2.0, 2.0, 2.0, 2.0}, {2.2, 2.2, 2.2, 2.2}, quiet(2.2), quiet(2.2), quiet(2.2)});
  const EngineBacktestResult r2 = simulate_locally(in2, g);
  EXPECT_TRUE(r2.trades().empty());
  ASSERT_EQ(r2.unfilled_signals().size(), 1u);
  EXPECT_EQ(r2.unfilled_signals()[0]["status"], "LIMIT_UP_LOCKED");
  EXPECT_EQ(r2.unfilled_signals()[0]["engine"], "engine3");
  for (const Value& v : r2.equity_curve()) EXPECT_DOUBLE_EQ(v.get<double>(), 100.0);
}

TEST(EngineSimulationLoop, NoVolumeColumnTradesWithVolumeOne) {
  Script sc;
  sc.entry[0] = buy();
  sc.holding[1] = sell("x");
  SimulationInputs in = inputs(sc);
  // Without a volume column the run still fills and completes the round trip.
  const Frame f = bars({quiet(2.0), quiet(2.0), quiet(2.2), quiet(2.2), quiet(2.2)}, false);
  EXPECT_EQ(simulate_locally(in, f).trades().size(), 1u);
}

TEST(EngineSimulationLoop, GuardsVetoesSkipsAndHoldingFacts) {
  const Frame f = bars(std::vector<Bar>(20, quiet(2.0)));
  // Every query throws: each bar's decision is lost, but the loop still marks all 20 bars.
  Script down;
  down.fail = true;
  const EngineBacktestResult r = simulate_locally(inputs(down), f);
  EXPECT_TRUE(r.trades().empty());
  EXPECT_EQ(r.equity_curve().size(), 20u);

  Script sc;
  // Bars 0 and 1 each flag a vetoed buy, whatever the state text says: two rejections.
  sc.entry[0] = {.state = "REJECTED_BY_VEZO_GAUGE", .vezo_vetoed_buy = true};
  sc.entry[1] = {.state = "TREND_BULL", .vezo_vetoed_buy = true};  // engine 3 keeps its regime as state
  // Bar 2's buy fills at bar 3's open of 2.0 with stop 1.5 and target 3.0.
  sc.entry[2] = buy(1.5, 3.0);
  // Each holding bar answers with a buy reporting stop 1.6, except bar 5 with 1.4, which cannot
  // lower the stop already held.
  for (std::size_t i = 3; i < 20; ++i) sc.holding[i] = buy(1.6 - (i == 5 ? 0.2 : 0.0));
  // Bar 8 reports a lower stop of 1.5 and a target of 2.8, which the quiet bars never reach.
  sc.holding[8] = {.buy_signal = true, .stop_loss = 1.5, .take_profit = 2.8};
  std::vector<NamedArgs> seen;
  sc.seen_holding = &seen;
  const EngineBacktestResult s = simulate_locally(inputs(sc), f);
  EXPECT_EQ(s.vezo_rejected_count(), 2);
  // Holding from bar 3: a buy on every bar 3..19 is one skip record each.
  EXPECT_EQ(s.unfilled_signals().size(), 17u);
  const Value& skip = s.unfilled_signals()[0];
  EXPECT_EQ(skip["status"], "SKIPPED_ALREADY_IN_POSITION");
  EXPECT_EQ(skip["engine"], "engine3");
  // The first skip comes from bar 3, the entry bar itself: the close of the bar that opened a
  // position already asks as holding.
  EXPECT_EQ(skip["details"], "已有 2024-01-04 买入的持仓 (成本 2.000)");
  EXPECT_EQ(skip["signal_date"], "2024-01-04");
  // One holding query per bar 3..19, so seen[k] is bar 3 + k.
  ASSERT_EQ(seen.size(), 17u);
  // Bar 15: twelve bars held, two weeks; the stop never fell below 1.6.
  EXPECT_EQ(seen[12].get_int("holding_bars", -1), 12);
  // holding_weeks is holding_bars / 5 rounded down: 12 gives 2.
  EXPECT_EQ(seen[12].get_int("holding_weeks", -1), 2);
  EXPECT_DOUBLE_EQ(seen[12].get_real("current_stop_loss", 0), 1.6);
  EXPECT_EQ(seen[12].get_truthy("enable_vezo_filter", true), false);  // the caller's options follow
  // seen[6] is bar 9, after bar 8 reported 1.5: the stop still stands at 1.6.
  EXPECT_DOUBLE_EQ(seen[6].get_real("trailing_stop", 0), 1.6);
  EXPECT_EQ(s.execution_summary()["unfilled_buy_count"], 17);
}

TEST(EngineSimulationLoop, CombinedCascadeAndMendedLevels) {
  // Bar 0: the reversion engine buys with stop 1.5 and target 3.0; bar 1's open is locked at
  // the upper limit, so the entry is dropped. Bar 1: engine 1 buys without levels; the new
  // position must not inherit the dropped entry's stop (bar 3 dips to 1.4).
  Script sc;
  sc.by_engine[{"cn_reversion", 0}] = buy(1.5, 3.0);
  sc.by_engine[{"cn_reversion", 1}] = {.state = "REJECTED_BY_VEZO_GAUGE", .vezo_vetoed_buy = true};
  sc.by_engine[{"engine1", 1}] = buy();
  SimulationInputs in = inputs(sc, StrategyEngine::COMBINED);
  const Frame f = bars({{2.0, 2.0, 2.0, 2.0}, {2.2, 2.2, 2.2, 2.2}, {2.2, 2.25, 2.15, 2.2}, {2.1, 2.2, 1.4, 2.0},
                        quiet(2.0), {2.1, 3.5, 2.0, 2.1}});
  // The new position fills at bar 2 with stop and target at zero, so neither bar 3's low of 1.4
  // nor bar 5's high of 3.5 closes it, and no trade is recorded.
  const EngineBacktestResult r = simulate_locally(in, f);
  EXPECT_TRUE(r.trades().empty());
  // Only reversion's veto on bar 1 counts; the refused entry leaves one unfilled record under the
  // engine that asked.
  EXPECT_EQ(r.vezo_rejected_count(), 1);
  ASSERT_EQ(r.unfilled_signals().size(), 1u);
  EXPECT_EQ(r.unfilled_signals()[0]["engine"], "cn_reversion");

  // Both candidates vetoed on one bar count twice; a first candidate that buys stops the cascade.
  Script two;
  two.by_engine[{"cn_reversion", 0}] = {.state = "REJECTED_BY_VEZO_GAUGE", .vezo_vetoed_buy = true};
  two.by_engine[{"engine1", 0}] = {.state = "REJECTED_BY_VEZO_GAUGE", .vezo_vetoed_buy = true};
  // A buy that is also flagged as vetoed still buys and still counts, so bar 1 adds one and engine
  // 1 is not asked there: three in all.
  two.by_engine[{"cn_reversion", 1}] = {.buy_signal = true, .state = "REJECTED_BY_VEZO_GAUGE", .vezo_vetoed_buy = true};
  two.by_engine[{"engine1", 1}] = {.state = "REJECTED_BY_VEZO_GAUGE", .vezo_vetoed_buy = true};
  two.by_engine[{"engine1", 3}] = buy();  // holding: one skip record, by the asking engine
  const EngineBacktestResult r2 = simulate_locally(inputs(two, StrategyEngine::COMBINED), bars(std::vector<Bar>(5, quiet(2.0))));
  EXPECT_EQ(r2.vezo_rejected_count(), 3);
  ASSERT_EQ(r2.unfilled_signals().size(), 1u);
  // While holding, the skip cascade asks reversion first; it does not buy on bar 3, so the record
  // is engine 1's.
  EXPECT_EQ(r2.unfilled_signals()[0]["engine"], "engine1");
  SimulationInputs quiet_in = inputs(two, StrategyEngine::COMBINED);
  // With skip tracking off no candidate is asked while holding, so nothing unfilled is recorded.
  quiet_in.kwargs.set("track_skipped_signals", false);
  EXPECT_TRUE(simulate_locally(quiet_in, bars(std::vector<Bar>(5, quiet(2.0)))).unfilled_signals().empty());
}

TEST(EngineSimulationLoop, CombinedShakeoutReentryKeepsTheEngineOfTheStoppedTrade) {
  // The reversion engine buys on bar 20, is stopped out on bar 22 at a loss, and bar 23 is a
  // solid green bar back above the entry zone and the 20-bar EMA: a re-entry, without asking
  // the cascade, under the stopped trade's engine.
  Script sc;
  // The entry fills at bar 21's open of 2.0 with stop 1.95; bar 22's low of 1.9 sells it at the
  // stop.
  sc.by_engine[{"cn_reversion", 20}] = buy(1.95);
  sc.by_engine[{"cn_reversion", 23}] = {.state = "REJECTED_BY_VEZO_GAUGE", .vezo_vetoed_buy = true};  // never asked
  sc.holding[24] = sell("x");
  std::vector<Bar> rows(20, quiet(2.0));
  for (const Bar& b : std::vector<Bar>{quiet(2.0), quiet(2.0), {2.0, 2.0, 1.9, 1.92}, {1.96, 2.06, 1.95, 2.05},
                                       quiet(2.05), quiet(2.05), quiet(2.05)})
    rows.push_back(b);
  // Bar 23's re-entry fills at bar 24's open, and bar 24's holding answer sells it at bar 25's
  // open, giving the second trade.
  const EngineBacktestResult r = simulate_locally(inputs(sc, StrategyEngine::COMBINED), bars(rows));
  ASSERT_EQ(r.trades().size(), 2u);
  EXPECT_EQ(r.trades()[0]["exit_reason"], "止损 (1.950)");
  EXPECT_EQ(r.trades()[1]["entry_date"], "2024-01-25");
  EXPECT_EQ(r.trades()[1]["entry_engine"], "cn_reversion");
  // No veto is counted: the scripted reversion answer on bar 23 was never asked.
  EXPECT_EQ(r.vezo_rejected_count(), 0);
}

// ---- the fast path -------------------------------------------------------------------------

struct FastFixture {
  // Thirty bars at 10 with ema20 at 9.0 and ema53 at 9.5, so the close sits above both averages
  // and no exit fires by default; only the fields the fast path reads are filled.
  Frame f = bars(std::vector<Bar>(30, quiet(10.0)));
  SimulationSetup s;
  SimulationInputs in;
  LoopState st;
  FastFixture() {
    s.df = &f;
    s.n_bars = 30;
    s.closes.assign(30, 10.0);
    s.precalc_buy.assign(30, 0.0);
    s.precalc_stop.assign(30, 0.0);
    s.precalc_ema20.assign(30, 9.0);
    s.precalc_ema53.assign(30, 9.5);
    in.symbol = "510300";
    in.engine_str = "engine1";
    in.kwargs.set("enable_vezo_filter", false);
  }
  // A held position entered on bar 2 at 9.0 with the given stop.
  void hold(double stop) {
    st.position_shares = 10.0;
    st.entry_price = 9.0;
    st.entry_bar = 2;
    st.current_stop_loss = stop;
  }
};

TEST(EngineSimulationFastPath, TrailingFloorAndStops) {
  FastFixture x;
  // Bar 25: floor = max(10 x 0.93 = 9.3, 9.5 x 0.98 = 9.31) = 9.31, above the precomputed 9.2, so
  // the stop rises from 9.0 to 9.31.
  x.s.precalc_stop[25] = 9.2;
  x.s.precalc_buy[25] = 1.0;
  x.hold(9.0);
  decide_fast_path(x.in, x.s, x.st, {.i = 25, .close = 10.0});
  EXPECT_DOUBLE_EQ(x.st.current_stop_loss, 0.98 * 9.5);  // 9.31 over the base stop 9.2
  ASSERT_EQ(x.st.unfilled.size(), 1u);                    // the flag while holding is a skip record
  EXPECT_EQ(x.st.unfilled[0]["details"], "已有 2024-01-03 买入的持仓 (持仓成本 9.000)");
  EXPECT_EQ(x.st.unfilled[0]["reason"], "已有持仓，跳过重复突破买点");
  EXPECT_EQ(x.st.unfilled[0]["engine"], "engine1");
  // Bar 26 proposes 9.31 again, below the 9.4 already held; the stop only ratchets up.
  x.st.current_stop_loss = 9.4;
  decide_fast_path(x.in, x.s, x.st, {.i = 26, .close = 10.0});
  EXPECT_DOUBLE_EQ(x.st.current_stop_loss, 9.4);
  EXPECT_FALSE(x.st.pending_sell);
  // A missing average decides no exit through it and proposes no floor.
  x.s.precalc_ema53[27] = std::nan("");
  x.st.current_stop_loss = 0.0;
  // With ema53 NaN the comparison picks the NaN as floor, no NaN beats the stop, and close < NaN
  // fires no exit.
  decide_fast_path(x.in, x.s, x.st, {.i = 27, .close = 10.0});
  EXPECT_DOUBLE_EQ(x.st.current_stop_loss, 0.0);
  EXPECT_FALSE(x.st.pending_sell);
}

TEST(EngineSimulationFastPath, MovingAverageExits) {
  struct Case {
    double max_pnl, ema20, ema53;
    const char* want;
  };
  // The lock-in exit needs a max_pnl of 0.15 or more with the close under ema20 and wins over the
  // ema53 exit when both hold; 0.149 falls short, and a close above both averages holds whatever
  // the gain.
  for (const Case& c : {Case{0.15, 10.5, 9.5, "浮盈>15%跌破EMA20快速锁利"}, Case{0.15, 10.5, 10.5, "浮盈>15%跌破EMA20快速锁利"},
                        Case{0.149, 10.5, 9.5, nullptr}, Case{0.0, 9.0, 10.5, "跌破EMA53防守线"},
                        Case{0.2, 9.0, 9.5, nullptr}}) {
    FastFixture x;
    x.hold(0.0);
    x.s.precalc_ema20[10] = c.ema20;
    x.s.precalc_ema53[10] = c.ema53;
    decide_fast_path(x.in, x.s, x.st, {.i = 10, .close = 10.0, .max_pnl = c.max_pnl});
    EXPECT_EQ(x.st.pending_sell, c.want != nullptr) << c.max_pnl;
    if (c.want) {
      EXPECT_EQ(x.st.pending_sell_reason, c.want);
    }
  }
}

TEST(EngineSimulationFastPath, EntriesAndTheVezoVeto) {
  FastFixture x;
  x.s.precalc_buy[22] = 1.0;
  x.s.precalc_stop[22] = 9.3;
  x.st.current_take_profit = 12.0;  // a leftover level is cleared: this path never takes profit
  decide_fast_path(x.in, x.s, x.st, {.i = 22, .close = 10.0});
  EXPECT_TRUE(x.st.pending_buy);
  // The pending buy carries bar 22's date and close, and the precomputed 9.3 becomes the stop.
  EXPECT_EQ(x.st.pending_buy_signal_date, "2024-01-23");
  EXPECT_DOUBLE_EQ(x.st.pending_buy_signal_close, 10.0);
  EXPECT_DOUBLE_EQ(x.st.current_stop_loss, 9.3);
  EXPECT_DOUBLE_EQ(x.st.current_take_profit, 0.0);

  FastFixture v;  // a frenzied score vetoes the entry, without a record
  v.in.kwargs = {};
  // Emptying kwargs turns the filter back on, and a score of 90 in the options makes the veto
  // reject the trend buy.
  v.in.kwargs.set("vezo_score", 90.0);
  v.s.precalc_buy[22] = 1.0;
  decide_fast_path(v.in, v.s, v.st, {.i = 22, .close = 10.0});
  EXPECT_FALSE(v.st.pending_buy);
  EXPECT_EQ(v.st.vezo_rejected_count, 1);
  EXPECT_TRUE(v.st.unfilled.empty());
}

// ---- metrics -------------------------------------------------------------------------------

Value trades_with(std::initializer_list<double> returns, std::int64_t holding = 3) {
  // Only return_pct and holding_bars are set, every trade sharing one holding length.
  Value t = Value::array();
  for (double r : returns) t.push_back(Value{{"return_pct", r}, {"holding_bars", holding}});
  return t;
}

TEST(EngineSimulationMetrics, Cases) {
  const Frame f = bars(std::vector<Bar>(3, quiet(2.0)));
  const std::vector<double> closes = {2.0, 2.0, 2.0};
  const auto m = simulation_metrics(std::vector<double>{100.0, 110.0, 99.0}, trades_with({5.0, 0.0, -2.0}), 100.0,
                                    closes, f.index(), 0, false);
  // A zero return is not a win: one win in three, and the losses 0 and -2 average 1.0 in size, so
  // the profit/loss ratio is 5.0 / 1.0 = 5.0; the drawdown from 110 to 99 is 10 %.
  EXPECT_NEAR(m.win_rate_pct, 100.0 / 3.0, 1e-12);
  EXPECT_DOUBLE_EQ(m.avg_win_pct, 5.0);
  EXPECT_DOUBLE_EQ(m.avg_loss_pct, 1.0);
  EXPECT_DOUBLE_EQ(m.profit_loss_ratio, 5.0);
  EXPECT_DOUBLE_EQ(m.max_drawdown_pct, 10.0);
  EXPECT_DOUBLE_EQ(m.avg_holding, 3.0);
  const auto wins = simulation_metrics(std::vector<double>{100.0, 101.0}, trades_with({4.0, 6.0}), 100.0, closes,
                                       f.index(), 0, false);
  // With no losing trade the ratio comes out as the average win, (4 + 6) / 2 = 5.0.
  EXPECT_DOUBLE_EQ(wins.profit_loss_ratio, 5.0);

  // Twenty calendar days count as 0.1 year: 1 % becomes 10.46 % a year.
  const Frame span = bars(std::vector<Bar>(21, quiet(2.0)));
  std::vector<double> eq(21, 100.0);
  eq.back() = 101.0;
  const auto c = simulation_metrics(eq, Value::array(), 100.0, std::vector<double>(21, 2.0), span.index(), 0, false);
  EXPECT_EQ(c.days, 20);
  // 1.01 raised to 1 / 0.1 = 10 gives 1.1046, that is 10.46 %.
  EXPECT_EQ(round_half_even(c.cagr_pct, 2), 10.46);
  // Sharpe: sqrt(250) daily, sqrt(52) weekly.
  const std::vector<double> wave = {100, 101, 100.5, 102, 101};
  double mean = 0, ss = 0;
  std::vector<double> rets;
  for (std::size_t i = 1; i < wave.size(); ++i) rets.push_back(wave[i] / wave[i - 1] - 1);
  for (double r : rets) mean += r / 4;
  for (double r : rets) ss += (r - mean) * (r - mean);
  // The mean of the simple returns over their sample deviation, the squared deviations divided by
  // n - 1 = 3.
  const double ratio = mean / std::sqrt(ss / 3);
  const Frame five = bars(std::vector<Bar>(5, quiet(2.0)));
  EXPECT_NEAR(simulation_metrics(wave, Value::array(), 100.0, std::vector<double>(5, 2.0), five.index(), 0, false).sharpe,
              ratio * std::sqrt(250.0), 1e-12);
  EXPECT_NEAR(simulation_metrics(wave, Value::array(), 100.0, std::vector<double>(5, 2.0), five.index(), 0, true).sharpe,
              ratio * std::sqrt(52.0), 1e-12);
  // A start past the last bar: buy-and-hold 0, no days, 0.1 year.
  const auto late = simulation_metrics(std::vector<double>(5, 100.0), Value::array(), 100.0,
                                       std::vector<double>{1, 2, 3, 4, 5}, five.index(), 9, false);
  EXPECT_EQ(late.bh_return_pct, 0.0);
  EXPECT_EQ(late.days, 0);
  EXPECT_EQ(late.cagr_pct, 0.0);
  const auto bh = simulation_metrics(std::vector<double>(5, 100.0), Value::array(), 100.0,
                                     std::vector<double>{1, 2, 4, 4, 5}, five.index(), 2, false);
  // From start index 2 the closes go from 4 to 5: 25 %.
  EXPECT_DOUBLE_EQ(bh.bh_return_pct, 25.0);
}

TEST(EngineSimulationMetrics, RecordKeysAndFillRate) {
  Script sc;
  // Four cycles of four bars: a buy at i filled at i + 1, a skip record from the holding buy at i
  // + 1, and a sell at i + 2 filled at i + 3.
  for (std::size_t i = 0; i < 16; i += 4) {
    sc.entry[i] = buy();
    sc.holding[i + 1] = buy();   // a skip record
    sc.holding[i + 2] = sell();  // out at the open of i + 3
  }
  SimulationInputs in = inputs(sc);
  in.name = "";
  const EngineBacktestResult r = simulate_locally(in, bars(std::vector<Bar>(17, quiet(2.0))));
  EXPECT_EQ(r.total_trades(), 4);
  // The four skip records weigh against the four filled entries: 50 %.
  EXPECT_EQ(r.fill_rate_pct(), 50.0);
  EXPECT_EQ(r.name(), "510300");
  // A full record ends with vezo_rejected_count, after the equity curve.
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"symbol", "name", "engine", "engine_name_zh", "timeframe",
                                                  "total_trades", "win_rate_pct", "total_return_pct", "bh_return_pct",
                                                  "excess_return_pct", "max_drawdown_pct", "profit_loss_ratio",
                                                  "avg_holding_bars", "cagr_pct", "sharpe_ratio", "trades",
                                                  "unfilled_signals", "execution_summary", "fill_rate_pct",
                                                  "equity_curve", "vezo_rejected_count"}));
}

}  // namespace
}  // namespace velora::signal_engines::detail
