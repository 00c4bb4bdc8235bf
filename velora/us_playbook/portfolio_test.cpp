#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/portfolio_internal.hpp"

namespace velora::us_playbook {
namespace {

// Options keep their tables shared; a test's tables are small, so a copy will do.
std::shared_ptr<const velora::Frame> share(const velora::Frame& table) {
  return std::make_shared<const velora::Frame>(table);
}
using Options = USPortfolioBacktestOptions;

// A table with "open" = "close" on `dates`.
Frame bars(const std::vector<Timestamp>& dates, const std::vector<double>& c) {
  return Frame(Index(dates), {{"open", c}, {"close", c}});
}

// Closes growing by `g` a day from 100.
std::vector<double> growth(std::size_t n, double g) {
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = 100.0 * std::pow(1.0 + g, static_cast<double>(i));
  return c;
}

// A pool of tables on one calendar, a flat benchmark beside it.
struct Pool {
  std::vector<Timestamp> dates;
  Frame bench;
  std::vector<std::pair<std::string, Frame>> tables;
  explicit Pool(std::size_t n) : dates(testing::weekdays_from("2021-01-04", n)), bench(bars(dates, std::vector<double>(n, 100.0))) {
    tables.reserve(8);
  }
  Pool& add(std::string symbol, std::vector<double> c) {
    tables.emplace_back(std::move(symbol), bars(dates, c));
    return *this;
  }
  RotationPool pool() const {
    RotationPool p;
    for (const auto& [s, t] : tables) p.emplace_back(s, share(t));
    return p;
  }
  USPortfolioBacktestResult run(Options o = {}) const { return run_us_dual_momentum_portfolio_backtest(pool(), bench, o); }
  std::string date(std::size_t i) const { return time::format_date(dates[i]); }
};

std::vector<std::string> rebalance_dates(const USPortfolioBacktestResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.rebalance_history) out.push_back(e.rebalance_date);
  return out;
}

// ---- the window and the signal days ---------------------------------------------------------

// 300 rows: the first 252 warm up, 48 are evaluated; month-end signals, the last month's
// being the final date, which decides nothing; each fills at the next evaluation day.
TEST(UsPortfolioBacktest, ThreeHundredRowsMonthEnds) {
  Pool p(300);
  p.add("A", growth(300, 0.002)).add("B", growth(300, 0.001));
  const auto r = p.run();
  ASSERT_EQ(r.equity_series.size(), 48u);
  EXPECT_EQ(time::format_date(r.equity_series.index().timestamp(0)), p.date(252));
  EXPECT_EQ(r.equity_series.values()[0], 100000.0);
  std::vector<std::string> month_ends;
  for (std::size_t i = 252; i + 1 < 300; ++i)
    if (time::ymd(p.dates[i]).month() != time::ymd(p.dates[i + 1]).month()) month_ends.push_back(p.date(i));
  ASSERT_FALSE(month_ends.empty());
  EXPECT_EQ(rebalance_dates(r), month_ends);
  EXPECT_EQ(r.total_rebalances, static_cast<std::int64_t>(month_ends.size()));
  for (const auto& e : r.rebalance_history) {
    const auto at = std::find(p.dates.begin(), p.dates.end(), time::parse_date(e.rebalance_date));
    EXPECT_EQ(e.execution_date, time::format_date(*(at + 1)));
  }
  EXPECT_EQ(r.rebalance_freq, "M");
  EXPECT_EQ(r.top_k, 3);
}

// Fewer than five evaluation dates: the zero result; exactly five: four returns, no Sharpe.
TEST(UsPortfolioBacktest, FiveEvaluationDates) {
  for (std::size_t n : {256u, 257u}) {
    SCOPED_TRACE(n);
    Pool p(n);
    p.add("A", growth(n, 0.003));
    const auto r = p.run({.rebalance_freq = "W"});
    if (n == 256) {
      EXPECT_TRUE(r.equity_series.empty());
      EXPECT_EQ(r.total_rebalances, 0);
      EXPECT_EQ(r.total_return_pct, 0.0);
      continue;
    }
    ASSERT_EQ(r.equity_series.size(), 5u);
    EXPECT_EQ(r.total_rebalances, 1);  // the first day's signal; A climbs every day after
    EXPECT_GT(r.total_return_pct, 0.0);
    EXPECT_EQ(r.sharpe_ratio, 0.0);
  }
  // start_date and end_date bound the window (inclusive).
  Pool p(300);
  p.add("A", growth(300, 0.003));
  const auto r = p.run({.start_date = p.date(270), .end_date = p.date(279)});
  ASSERT_EQ(r.equity_series.size(), 10u);
  EXPECT_EQ(time::format_date(r.equity_series.index().timestamp(9)), p.date(279));
  EXPECT_TRUE(p.run({.start_date = p.date(270), .end_date = p.date(273)}).equity_series.empty());
}

// "m" is "M"; the text is upper-cased but not trimmed, so " M" is the every-10-days mode like
// "W" and "Q", whose first signal is the first evaluation date.
TEST(UsPortfolioBacktest, RebalanceFrequencyTexts) {
  Pool p(320);
  p.add("A", growth(320, 0.002)).add("B", growth(320, 0.001));
  const auto monthly = p.run({.rebalance_freq = "M"});
  const auto lower = p.run({.rebalance_freq = "m"});
  EXPECT_EQ(rebalance_dates(lower), rebalance_dates(monthly));
  EXPECT_EQ(lower.equity_series.to_vector(), monthly.equity_series.to_vector());
  std::vector<std::string> every10;
  for (std::size_t i = 252; i + 1 < 320; i += 10) every10.push_back(p.date(i));
  for (const char* f : {" M", "M ", "W", "Q"}) {
    SCOPED_TRACE(f);
    const auto r = p.run({.rebalance_freq = f});
    EXPECT_EQ(rebalance_dates(r), every10);
    EXPECT_EQ(r.rebalance_freq, f);
  }
}

// ---- the first rebalance, slots and ties ---------------------------------------------------

// From all cash into three slots: old weights empty, turnover 0.5, the fee taken from cash
// (which ends at -0.5 x fee x value), each slot a third of the value at the slipped open.
TEST(UsPortfolioBacktest, FirstRebalanceFromCash) {
  Pool p(262);
  p.add("A", growth(262, 0.003)).add("B", growth(262, 0.002)).add("C", growth(262, 0.001));
  const Options o{.rebalance_freq = "W", .fee_rate = 0.001, .slippage_rate = 0.002};
  const auto r = p.run(o);
  ASSERT_EQ(r.total_rebalances, 1);
  const auto& e = r.rebalance_history[0];
  EXPECT_EQ(e.rebalance_date, p.date(252));
  EXPECT_EQ(e.execution_date, p.date(253));
  EXPECT_EQ(e.selected_symbols, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(e.weights.size(), 3u);
  EXPECT_DOUBLE_EQ(e.weights[0].second, 1.0 / 3.0);
  EXPECT_EQ(e.cash_weight, 0.0);
  EXPECT_EQ(e.turnover, 0.5);
  // Open = close here, so each slot holds V / 3 / (1 + s) at the close of the execution day.
  const double v = 100000.0;
  const double expected = -0.5 * 0.001 * v + 3 * (v / 3.0 / 1.002);
  EXPECT_NEAR(r.equity_series.values()[1], expected, 1e-6);
  // Later days: the three slots grow at their own rates.
  const double later = -0.5 * 0.001 * v + v / 3.0 / 1.002 * (1.003 + 1.002 + 1.001);
  EXPECT_NEAR(r.equity_series.values()[2], later, 1e-6);
}

// One ETF beats cash with three slots: it gets a third, two thirds stay in cash; none beats
// cash on a later signal day: the next open sells everything and the event is empty.
TEST(UsPortfolioBacktest, OneAndNoEligible) {
  const std::size_t n = 300;
  std::vector<double> fade = growth(n, 0.001);  // beats 4 % until it falls 40 % from row 270 on
  for (std::size_t i = 270; i < n; ++i) fade[i] = fade[269] * 0.6;
  Pool p(n);
  p.add("FADE", fade).add("FLAT", std::vector<double>(n, 50.0));
  const Options o{.rebalance_freq = "W", .fee_rate = 0.0, .slippage_rate = 0.0};
  const auto r = p.run(o);
  ASSERT_GE(r.total_rebalances, 3);
  const auto& first = r.rebalance_history[0];
  EXPECT_EQ(first.selected_symbols, std::vector<std::string>{"FADE"});
  EXPECT_EQ(first.cash_weight, 0.6667);
  EXPECT_DOUBLE_EQ(first.turnover, round_half_even(1.0 / 6.0, 4));
  // Two thirds in cash, a third riding FADE (open = close, no costs).
  const auto& eq = r.equity_series.values();
  EXPECT_NEAR(eq[2], 100000.0 * (2.0 / 3.0 + 1.0 / 3.0 * 1.001), 1e-6);
  const auto& gone = r.rebalance_history[2];  // decided on row 272, after the fall
  EXPECT_EQ(gone.rebalance_date, p.date(272));
  EXPECT_TRUE(gone.selected_symbols.empty());
  EXPECT_TRUE(gone.weights.empty());
  EXPECT_EQ(gone.cash_weight, 1.0);
  // Held at the open of 273: the third bought on 263, after the fall; the rest cash.
  const double v263 = 100000.0 * (2.0 / 3.0 + 1.0 / 3.0 * fade[263] / fade[253]);
  const double held = v263 / 3.0 * fade[273] / fade[263], cash = v263 * 2.0 / 3.0;
  EXPECT_EQ(gone.turnover, round_half_even(0.5 * held / (held + cash), 4));
  EXPECT_NEAR(eq[273 - 252], held + cash, 1e-6);
  // All cash afterwards: the curve stays flat.
  const std::size_t after = 273 - 252;
  for (std::size_t k = after; k < eq.size(); ++k) EXPECT_EQ(eq[k], eq[after]);
}

// Equal composite momentum for the last slot: the ETF listed first wins.
TEST(UsPortfolioBacktest, TiesKeepPoolOrder) {
  const std::size_t n = 262;
  for (bool b_first : {true, false}) {
    SCOPED_TRACE(b_first);
    Pool p(n);
    p.add("A", growth(n, 0.003));
    if (b_first) p.add("B", growth(n, 0.001)).add("C", growth(n, 0.001));
    else p.add("C", growth(n, 0.001)).add("B", growth(n, 0.001));
    const auto r = p.run({.top_k = 2, .rebalance_freq = "W"});
    ASSERT_GE(r.total_rebalances, 1);
    EXPECT_EQ(r.rebalance_history[0].selected_symbols,
              (std::vector<std::string>{"A", b_first ? "B" : "C"}));
    EXPECT_DOUBLE_EQ(r.rebalance_history[0].weights[1].second, 0.5);
  }
}

// ---- mended faults -------------------------------------------------------------------------

// top_k below 1, a capital that is not finite and above 0 and non-finite rates are refused
// before any work, even with nothing to run.
TEST(UsPortfolioBacktest, RefusedArguments) {
  Pool p(300);
  p.add("A", growth(300, 0.002));
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Options o;
    const char* name;
  };
  const Case cases[] = {{{.top_k = 0}, "top_k"},
                        {{.top_k = -2}, "top_k"},
                        {{.initial_capital = 0.0}, "initial_capital"},
                        {{.initial_capital = -1.0}, "initial_capital"},
                        {{.initial_capital = kNaN}, "initial_capital"},
                        {{.fee_rate = kNaN}, "fee_rate"},
                        {{.slippage_rate = inf}, "slippage_rate"},
                        {{.annual_risk_free_rate = kNaN}, "annual_risk_free_rate"},
                        {{.start_date = "someday"}, "start_date"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool empty_pool : {false, true}) {
      try {
        run_us_dual_momentum_portfolio_backtest(empty_pool ? RotationPool{} : p.pool(), p.bench, c.o);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      }
    }
  }
  // Empty pool or benchmark: the zero result.
  const Frame no_rows;
  const auto r = run_us_dual_momentum_portfolio_backtest(p.pool(), no_rows, {.top_k = 4});
  EXPECT_TRUE(r.equity_series.empty());
  EXPECT_EQ(r.top_k, 4);
  EXPECT_TRUE(run_us_dual_momentum_portfolio_backtest({}, p.bench).equity_series.empty());
}

// A signal day within the benchmark's first 252 rows (an early start date) ranks no ETF: the
// metrics leave every symbol out instead of failing, and the book stays in cash until the
// calendar holds a year.
TEST(UsPortfolioBacktest, ShortBenchmarkCutSkipsEverySymbol) {
  Pool p(300);
  p.add("A", growth(300, 0.002));
  const Frame cut = p.bench.head(200);
  EXPECT_TRUE(compute_us_rotation_metrics(p.pool(), cut, nullptr, 0.04, 120).empty());
  const auto r = p.run({.start_date = p.date(150), .rebalance_freq = "W"});
  ASSERT_EQ(r.equity_series.size(), 150u);
  for (const auto& e : r.rebalance_history) {
    SCOPED_TRACE(e.rebalance_date);
    const bool year = time::parse_date(e.rebalance_date) >= p.dates[251];
    EXPECT_EQ(e.selected_symbols.empty(), !year);
  }
  EXPECT_EQ(r.equity_series.values()[100], 100000.0);  // row 250: still all cash
  EXPECT_GT(r.total_return_pct, 0.0);
}

// A held ETF without a row (or without a usable open or close) on a day is valued, and on an
// execution day sold, at its last usable close before that day: its value is never lost.
TEST(UsPortfolioBacktest, HeldSymbolWithoutPriceKeepsItsValue) {
  const std::size_t n = 300;
  const auto dates = testing::weekdays_from("2021-01-04", n);
  const std::vector<double> a = growth(n, 0.002);
  // Signals on rows 252, 262, 272, ... fill on 253, 263, 273, ... Rows 265 (an ordinary day)
  // and 273 (an execution day) are missing; row 284's close is NaN; row 293's open is 0.
  std::vector<Timestamp> kept;
  std::vector<double> open, close;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 265 || i == 273) continue;
    kept.push_back(dates[i]);
    open.push_back(i == 293 ? 0.0 : a[i]);
    close.push_back(i == 284 ? kNaN : a[i]);
  }
  const Frame table(Index(kept), {{"open", open}, {"close", close}});
  const Frame bench = bars(dates, std::vector<double>(n, 100.0));
  const RotationPool pool = {{"A", share(table)}};
  const auto r = run_us_dual_momentum_portfolio_backtest(
      pool, bench, {.top_k = 1, .rebalance_freq = "W", .fee_rate = 0.0, .slippage_rate = 0.0});
  const auto& eq = r.equity_series.values();
  auto at = [&](std::size_t row) { return eq[row - 252]; };
  ASSERT_EQ(r.total_rebalances, 5);
  EXPECT_EQ(r.rebalance_history[2].execution_date, time::format_date(dates[273]));
  // Fully in A from row 253 (re-bought at the same open on 263): equity follows A's closes.
  const double shares = 100000.0 / a[253];
  EXPECT_NEAR(at(264), shares * a[264], 1e-6);
  EXPECT_NEAR(at(265), shares * a[264], 1e-6);  // no row: the last close before
  // Execution on 273 without a row: sold at 272's close; A cannot be bought that day.
  EXPECT_NEAR(at(273), shares * a[272], 1e-6);
  EXPECT_NEAR(at(282), at(273), 1e-9);
  // Bought again on 283; 284's close is NaN: valued at 283's close.
  const double shares2 = at(273) / a[283];
  EXPECT_NEAR(at(284), shares2 * a[283], 1e-6);
  EXPECT_NEAR(at(285), shares2 * a[285], 1e-6);
  // 293's open of 0 is no price: sold at 292's close and not bought; cash after.
  EXPECT_NEAR(at(293), shares2 * a[292], 1e-6);
  EXPECT_NEAR(eq.back(), at(293), 1e-9);
}

// ---- the causal ranking against per-cut calls on real data ---------------------------------

Frame load(const std::string& s) { return Frame::read_csv(testing::source_path("data/sample/bars/us." + s + ".csv")); }

struct SectorPool {
  std::vector<std::string> symbols = {"XLB", "XLC", "XLE", "XLF", "XLI", "XLK", "XLP", "XLRE", "XLU", "XLV", "XLY"};
  std::vector<Frame> tables;
  Frame spy, shy;
  SectorPool() : spy(load("SPY")), shy(load("SHY")) {
    tables.reserve(symbols.size());
    for (const auto& s : symbols) tables.push_back(load(s));
  }
  RotationPool pool() const {
    RotationPool p;
    for (std::size_t k = 0; k < symbols.size(); ++k) p.emplace_back(symbols[k], share(tables[k]));
    return p;
  }
};

const SectorPool& sectors() {
  static const SectorPool p;
  return p;
}

// What the ranking reads on a day equals compute_us_rotation_metrics on tables cut to it,
// over the whole calendar, short cuts included.
TEST(UsPortfolioCausalRotation, EqualsPerCutMetricsOnTheSectorPool) {
  const SectorPool& s = sectors();
  const RotationPool pool = s.pool();
  const Index& cal = s.spy.index();
  const portfolio::CausalRotation rotation(pool, cal, &s.shy, 0.04);
  std::size_t compared = 0, eligible = 0;
  for (std::size_t day = 0; day < cal.size(); day += 7) {
    const Timestamp t = cal.timestamp(day);
    std::vector<Frame> cuts;
    cuts.reserve(pool.size());
    RotationPool cut_pool;
    for (const auto& [sym, table] : pool) {
      cuts.push_back(table->head(table->index().asof_count(t)));
      if (cuts.back().rows() > 0) cut_pool.emplace_back(sym, share(cuts.back()));
    }
    const Frame bench = s.spy.head(day + 1);
    const Frame cash = s.shy.head(s.shy.index().asof_count(t));
    const auto want = compute_us_rotation_metrics(cut_pool, bench, &cash, 0.04,
                                                  std::min<std::int64_t>(120, static_cast<std::int64_t>(day + 1)));
    const auto got = rotation.at(day);
    ASSERT_EQ(got.size(), want.size()) << time::format_date(t);
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(pool[got[k].pool_pos].first, want[k].first);
      EXPECT_EQ(got[k].composite_momentum, want[k].second.composite_momentum);
      EXPECT_EQ(got[k].is_absolute_momentum_pos, want[k].second.is_absolute_momentum_pos);
      eligible += got[k].is_absolute_momentum_pos;
    }
    compared += got.size();
  }
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(eligible, 300u);
  EXPECT_LT(eligible, compared);
}

// A table that stops early is ranked while its last row is at most 10 days old: day by day
// across that edge, the same records as the per-cut calls.
TEST(UsPortfolioCausalRotation, StaleTableDayByDay) {
  const SectorPool& s = sectors();
  const Index& cal = s.spy.index();
  // A last row with a trading day exactly 10 calendar days after it.
  std::size_t stop_row = cal.asof_count(s.tables[5].index().timestamps().back()) - 40;
  while (!cal.find(time::add_days(cal.timestamp(stop_row), 10))) --stop_row;
  const Frame xlk = s.tables[5].head(s.tables[5].index().asof_count(cal.timestamp(stop_row)));
  const RotationPool pool = {{"XLK", share(xlk)}, {"XLV", share(s.tables[9])}};
  const portfolio::CausalRotation rotation(pool, cal, nullptr, 0.04);
  std::vector<bool> seen;
  for (std::size_t day = stop_row; day < stop_row + 15; ++day) {
    const Frame bench = s.spy.head(day + 1);
    const Frame xlv = s.tables[9].head(s.tables[9].index().asof_count(cal.timestamp(day)));
    const auto want = compute_us_rotation_metrics({{"XLK", share(xlk)}, {"XLV", share(xlv)}}, bench, nullptr, 0.04, 120);
    const auto got = rotation.at(day);
    ASSERT_EQ(got.size(), want.size()) << time::format_date(cal.timestamp(day));
    seen.push_back(got.size() == 2);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].composite_momentum, want[k].second.composite_momentum);
  }
  EXPECT_TRUE(seen.front());
  EXPECT_FALSE(seen.back());
}

// The backtest on the sector pool against SPY with SHY as cash, monthly and every ten days,
// against a plain replay written here from per-cut metrics and table lookups.
struct Replay {
  std::vector<double> equity;
  std::vector<std::vector<std::string>> selections;
  std::vector<std::string> signal_dates;
};

Replay replay(const SectorPool& s, bool monthly, double fee, double slip) {
  const Index& cal = s.spy.index();
  const std::size_t n = cal.size();
  std::vector<std::size_t> eval;
  for (std::size_t i = 252; i < n; ++i) eval.push_back(i);
  Replay out;
  std::map<std::string, double> held;
  double cash = 100000.0;
  std::optional<std::vector<std::string>> pending;
  auto row = [&](const std::string& sym, Timestamp t) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < s.symbols.size(); ++k)
      if (s.symbols[k] == sym) return s.tables[k].index().find(t);
    return std::nullopt;
  };
  auto table = [&](const std::string& sym) -> const Frame& {
    return s.tables[static_cast<std::size_t>(std::find(s.symbols.begin(), s.symbols.end(), sym) - s.symbols.begin())];
  };
  for (std::size_t k = 0; k < eval.size(); ++k) {
    const Timestamp t = cal.timestamp(eval[k]);
    if (pending) {
      double value = cash;
      std::map<std::string, double> old;
      for (const auto& [sym, sh] : held) {
        const auto r = row(sym, t);
        EXPECT_TRUE(r.has_value());  // the sample's sector tables have every SPY day
        const double px = table(sym).at(*r, "open");
        value += sh * px * (1 - slip);
        old[sym] = sh * px;
      }
      double turnover = 0.0;
      std::map<std::string, double> target;
      for (const auto& sym : *pending) target[sym] = 1.0 / 3.0;
      for (auto& [sym, v] : old) v /= value;
      for (const auto& [sym, w] : target) turnover += std::fabs(w - (old.count(sym) ? old[sym] : 0.0));
      for (const auto& [sym, w] : old)
        if (!target.count(sym)) turnover += w;
      turnover /= 2;
      held.clear();
      cash = value * (1 - turnover * fee);
      for (const auto& sym : *pending) {
        const double px = table(sym).at(*row(sym, t), "open") * (1 + slip);
        held[sym] = value / 3.0 / px;
        cash -= value / 3.0;
      }
      pending.reset();
    }
    double eq = cash;
    for (const auto& [sym, sh] : held) eq += sh * table(sym).at(*row(sym, t), "close");
    out.equity.push_back(eq);
    const bool last = k + 1 == eval.size();
    bool signal = !monthly ? k % 10 == 0
                           : last || time::ymd(t).month() != time::ymd(cal.timestamp(eval[k + 1])).month();
    if (signal && !last) {
      std::vector<Frame> cuts;
      cuts.reserve(s.tables.size());
      RotationPool cut_pool;
      for (std::size_t j = 0; j < s.tables.size(); ++j) {
        cuts.push_back(s.tables[j].head(s.tables[j].index().asof_count(t)));
        if (cuts.back().rows()) cut_pool.emplace_back(s.symbols[j], share(cuts.back()));
      }
      const Frame bench = s.spy.head(eval[k] + 1);
      const Frame cashcut = s.shy.head(s.shy.index().asof_count(t));
      auto m = compute_us_rotation_metrics(cut_pool, bench, &cashcut, 0.04, 120);
      std::vector<std::pair<std::string, double>> ranked;
      for (const auto& [sym, metric] : m)
        if (metric.is_absolute_momentum_pos) ranked.emplace_back(sym, metric.composite_momentum);
      std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      std::vector<std::string> pick;
      for (std::size_t j = 0; j < ranked.size() && j < 3; ++j) pick.push_back(ranked[j].first);
      out.selections.push_back(pick);
      out.signal_dates.push_back(time::format_date(t));
      pending = pick;
    }
  }
  return out;
}

TEST(UsPortfolioBacktest, SectorPoolMonthlyAndEveryTenDays) {
  const SectorPool& s = sectors();
  // The sample's sector tables end before SPY does: cut SPY to their last day.
  SectorPool cut = s;
  cut.spy = s.spy.asof(s.tables[5].index().timestamp(s.tables[5].rows() - 1));
  for (bool monthly : {true, false}) {
    SCOPED_TRACE(monthly);
    const Options o{.cash_df = share(cut.shy), .rebalance_freq = monthly ? "M" : "D"};
    const auto r = run_us_dual_momentum_portfolio_backtest(cut.pool(), cut.spy, o);
    const Replay want = replay(cut, monthly, o.fee_rate, o.slippage_rate);
    ASSERT_EQ(r.equity_series.size(), want.equity.size());
    for (std::size_t k = 0; k < want.equity.size(); ++k)
      ASSERT_NEAR(r.equity_series.values()[k], want.equity[k], 1e-8 * want.equity[k]) << k;
    ASSERT_EQ(r.rebalance_history.size(), want.selections.size());
    for (std::size_t k = 0; k < want.selections.size(); ++k) {
      EXPECT_EQ(r.rebalance_history[k].selected_symbols, want.selections[k]);
      EXPECT_EQ(r.rebalance_history[k].rebalance_date, want.signal_dates[k]);
    }
    EXPECT_GT(r.total_rebalances, monthly ? 60 : 120);
    // Metrics from the curve, worked out here.
    const auto& eq = want.equity;
    EXPECT_EQ(r.total_return_pct, round_half_even((eq.back() - 100000.0) / 1000.0, 2));
    double peak = eq[0], worst = 0.0;
    for (double v : eq) {
      peak = std::max(peak, v);
      worst = std::min(worst, v / peak - 1.0);
    }
    EXPECT_NEAR(r.max_drawdown_pct, -worst * 100.0, 0.006);
    EXPECT_GT(r.turnover_rate_annual, 0.0);
  }
}

}  // namespace
}  // namespace velora::us_playbook
