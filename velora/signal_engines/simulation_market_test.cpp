// The local engine simulation on real ETF histories (510300, 512480; 510300 as the market):
// invariants that hold whatever the engines decide.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "test_support.hpp"
#include "velora/batch_signals.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/simulation_internal.hpp"
#include "velora/signal_engines/simulation_steps.hpp"

namespace velora::signal_engines::detail {
namespace {

const Frame& market(const std::string& code) {
  static const Frame a = Frame::read_csv(testing::data_path("market/510300.csv"));
  static const Frame b = Frame::read_csv(testing::data_path("market/512480.csv"));
  return code == "510300" ? a : b;
}

EngineBacktestResult run(const std::string& code, const EngineSelector& engine, const std::string& start,
                         const NamedArgs& kwargs = {}) {
  EngineSimulationOptions o;
  o.symbol = code;
  o.timeframe = "daily";
  o.min_window = 60;
  o.market_df = std::make_shared<const Frame>(market("510300"));
  o.start_date = start;
  return run_native_simulation(engine, market(code), o, kwargs,
                               [](const EngineSelector& e, const Frame& df, const std::optional<std::string>& sym,
                                  const NamedArgs& opt) { return get_strategy_signal(e, df, sym, opt); });
}

std::size_t bar_of(const Frame& f, const Value& date) {
  return f.index().get_loc(time::parse_date(date.get<std::string>()));
}

// Invariants of any run: one equity value per bar, no fill before the first decision's next
// open, the trades replayed from the initial capital give the equity at each exit, and the
// summary counts the lists.
double check_invariants(const Frame& f, const EngineBacktestResult& r, std::size_t start) {
  const Value& eq = r.equity_curve();
  EXPECT_EQ(eq.size(), f.rows());
  if (eq.size() != f.rows()) return 0.0;
  double capital = 100000.0;
  for (const Value& t : r.trades()) {
    const std::size_t in = bar_of(f, t["entry_date"]), out = bar_of(f, t["exit_date"]);
    EXPECT_GE(in, start + 1);
    EXPECT_EQ(static_cast<std::int64_t>(out - in), t["holding_bars"].get<std::int64_t>());
    const double shares = capital * (1 - 0.0002) / t["entry_price"].get<double>();
    capital = shares * t["exit_price"].get<double>() * (1 - 0.0002);
    EXPECT_NEAR(eq[out].get<double>() / capital, 1.0, 2e-4) << t.dump();
  }
  const Value& s = r.execution_summary();
  EXPECT_EQ(s["filled_trades"].get<std::size_t>(), r.trades().size());
  EXPECT_EQ(s["unfilled_signals_count"].get<std::size_t>(), r.unfilled_signals().size());
  EXPECT_EQ(r.total_trades(), static_cast<std::int64_t>(r.trades().size()));
  EXPECT_EQ(r.fill_rate_pct(), s["fill_rate_pct"].get<double>());
  for (std::size_t i = 0; i <= start && i < eq.size(); ++i) EXPECT_EQ(eq[i].get<double>(), 100000.0);
  return capital;  // the cash after the last trade: the final equity unless a position is open
}

TEST(EngineSimulationMarket, TrendBreakoutFastPath) {
  for (const std::string code : {"510300", "512480"}) {
    const Frame& f = market(code);
    const std::size_t start = f.index().searchsorted(time::parse_date("2021-01-04"));
    const EngineBacktestResult r = run(code, StrategyEngine::ENGINE1_TREND, "2021-01-04");
    const double cash = check_invariants(f, r, start);
    EXPECT_GT(r.total_trades(), 0) << code;
    // Entries are the precomputed flags less vetoed bars and bars already held: every flag
    // from the start on is an entry decision (filled or refused), a veto or a skip record.
    const Frame pre = batch_signals::precompute_engine1_signals(f, &market("510300"));
    const auto& flag = pre.ints("base_buy_signal");
    std::size_t flags = 0;
    for (std::size_t i = start; i < f.rows(); ++i) flags += flag[i] != 0;
    std::size_t refused_buys = 0, skips = 0;
    for (const Value& u : r.unfilled_signals()) {
      if (u["status"] == "SKIPPED_ALREADY_IN_POSITION") ++skips;
      else if (u["action"] == "BUY") ++refused_buys;
    }
    for (const Value& t : r.trades()) EXPECT_NE(flag[bar_of(f, t["entry_date"]) - 1], 0) << t.dump();
    const std::size_t open_at_end = std::fabs(r.equity_curve().back().get<double>() / cash - 1.0) > 1e-3;
    const std::size_t accounted = r.trades().size() + open_at_end + refused_buys + skips +
                                  static_cast<std::size_t>(r.vezo_rejected_count());
    EXPECT_LE(accounted, flags) << code;
    EXPECT_GE(accounted + 1, flags) << code;  // a flag on the last bar is never executed
  }
}

TEST(EngineSimulationMarket, EngineQueriesAndCombined) {
  for (const std::string code : {"510300", "512480"}) {
    const Frame& f = market(code);
    const std::size_t start = f.index().searchsorted(time::parse_date("2025-03-03"));
    for (EngineSelector e : {EngineSelector(StrategyEngine::ENGINE3_ADAPTREND), EngineSelector("combined")}) {
      const EngineBacktestResult r = run(code, e, "2025-03-03");
      check_invariants(f, r, start);
    }
  }
}

// A vezo score of 99 vetoes every trend buy. Engine 3 keeps its regime text as the state of
// a vetoed decision; the count still takes every bar on which it turned a buy off, as the
// engine asked alone on that bar reports it. Engine 1's fast path counts every buy flag, as
// the position never opens.
TEST(EngineSimulationMarket, EveryVezoVetoIsCounted) {
  const Frame& f = market("510300");
  NamedArgs vetoing;
  vetoing.set("vezo_score", 99.0);

  const std::size_t start3 = f.index().searchsorted(time::parse_date("2025-03-03"));
  const EngineBacktestResult r3 = run("510300", StrategyEngine::ENGINE3_ADAPTREND, "2025-03-03", vetoing);
  EXPECT_TRUE(r3.trades().empty());
  std::int64_t vetoed = 0;
  for (std::size_t i = start3; i < f.rows(); ++i) {
    const Frame window = f.head(i + 1);
    NamedArgs args = vetoing;
    args.set("use_multitimeframe", true);
    const StrategySignalEvent ev = get_strategy_signal(StrategyEngine::ENGINE3_ADAPTREND, window, "510300", args);
    EXPECT_NE(ev.state(), "REJECTED_BY_VEZO_GAUGE");
    vetoed += ev.find("action") && *ev.find("action") == "REJECTED_BY_VEZO_GAUGE";
  }
  EXPECT_GT(vetoed, 0);
  EXPECT_EQ(r3.vezo_rejected_count(), vetoed);

  const std::size_t start1 = f.index().searchsorted(time::parse_date("2021-01-04"));
  const EngineBacktestResult r1 = run("510300", StrategyEngine::ENGINE1_TREND, "2021-01-04", vetoing);
  EXPECT_TRUE(r1.trades().empty());
  const Frame pre = batch_signals::precompute_engine1_signals(f, &market("510300"));
  const auto& flag = pre.ints("base_buy_signal");
  std::int64_t flags = 0;
  for (std::size_t i = start1; i < f.rows(); ++i) flags += flag[i] != 0;
  EXPECT_GT(flags, 0);
  EXPECT_EQ(r1.vezo_rejected_count(), flags);
}

}  // namespace
}  // namespace velora::signal_engines::detail
