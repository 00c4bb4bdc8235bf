// The rotation backtest on small hand-built universes, its figures, and the sample's eleven
// sector ETFs against SPY.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_sector_rotor.hpp"
#include "velora/us_sector_rotor/internal.hpp"

namespace us_sector_rotor_backtest_test {

namespace {

using namespace velora;
using namespace velora::us_sector_rotor;
using velora::kNaN;

// Built once on first use and shared by every test: 300 consecutive weekdays starting 2023-01-02,
// so any slice asked for here must end at or before index 299.
const std::vector<Timestamp>& days() {
  static const std::vector<Timestamp> d = velora::testing::weekdays_from("2023-01-02", 300);
  return d;
}
// The text form of a calendar day, matching how trades report their entry and exit dates.
std::string day(std::size_t i) { return time::format_date(days()[i]); }

// Bars from days()[first] on: open = close, high 1 % above, low 1 % below.
std::shared_ptr<const Frame> bars(const std::vector<double>& close, std::size_t first = 0) {
  // The rows take days()[first] through days()[first + close.size() - 1], so first + close.size()
  // must not exceed 300.
  std::vector<Timestamp> ts(days().begin() + static_cast<std::ptrdiff_t>(first),
                            days().begin() + static_cast<std::ptrdiff_t>(first + close.size()));
  // The band is ±1 % of the close: for a close of 100, high is 101 and low is 99, so a stop within
  // 1 % of the close can be touched by the low.
  std::vector<double> hi(close), lo(close);
  for (auto& v : hi) v *= 1.01;
  for (auto& v : lo) v *= 0.99;
  return std::make_shared<const Frame>(
      Index(std::move(ts)),
      std::vector<std::pair<std::string, std::vector<double>>>{{"open", close}, {"high", hi}, {"low", lo}, {"close", close}});
}

// Compounds from `start`: growth(3, 0.01) gives 100, 101, 102.01.
std::vector<double> growth(std::size_t n, double rate, double start = 100.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start * std::pow(1.0 + rate, static_cast<double>(i));
  return v;
}

// ---- the day loop ---------------------------------------------------------------------------

// 80 benchmark bars; the test runs on bars 60..79.
struct SmallRun : ::testing::Test {
  // A benchmark rising 0.1 % a day from 400 stays above its own means, so it never blocks buying.
  std::shared_ptr<const Frame> bench = bars(growth(80, 0.001, 400));
  // A compounds at 1 % a day and B at 0.5 %, so with top_k = 1 the ranking always picks A.
  UniverseDfs pool{{"A", bars(growth(80, 0.01))}, {"B", bars(growth(80, 0.005))}};
  // The start date precedes every bar, so the run begins at the first bar the backtest allows,
  // which the test below expects to be bar 60.
  BacktestOptions opts{.start_date = "2000-01-01", .top_k = 1};
};

TEST_F(SmallRun, FirstBarHoldsNothingAndEntriesFollowTheRebalance) {
  const auto r = run_us_sector_rotor_backtest(pool, *bench, {"A", "B"}, opts);
  // One equity value per test bar: bars 60 through 79 give 20.
  ASSERT_EQ(r.equity_series.size(), 20u);
  EXPECT_EQ(r.equity_series.index().timestamp(0), days()[60]);
  // The first test bar only decides; nothing is bought yet, so equity is the default capital.
  EXPECT_EQ(r.equity_series.values()[0], 100000.0);
  ASSERT_EQ(r.trades.size(), 1u);
  const USSectorTrade& t = r.trades[0];
  EXPECT_EQ(t.symbol, "A");
  // The rebalance on bar 60 queues the buy, and it fills at the open of bar 61.
  EXPECT_EQ(t.entry_date, day(61));
  EXPECT_EQ(t.exit_date, day(79));
  // Counted in bars: 79 - 61 = 18.
  EXPECT_EQ(t.holding_days, 18);
  EXPECT_EQ(t.exit_reason, "回测期末未平仓结算");
  // Open equals close in these bars, so the fill price is A's close on that bar.
  const double a61 = 100 * std::pow(1.01, 61), a79 = 100 * std::pow(1.01, 79);
  EXPECT_EQ(t.entry_price, round_half_even(a61, 2));
  EXPECT_EQ(t.exit_price, round_half_even(a79, 2));
  EXPECT_EQ(t.return_pct, round_half_even((a79 - a61) / a61 * 100, 2));
  // Settlement moves no cash: the last equity value already holds the position.
  EXPECT_NEAR(r.equity_series.values().back(), 100000.0 / a61 * a79, 1e-6);
  // Percent of the 100000 start, so dividing the gain by 1000 gives the same figure.
  EXPECT_EQ(r.total_return_pct, round_half_even((100000.0 / a61 * a79 - 100000.0) / 1000.0, 2));
  EXPECT_EQ(r.total_trades, 1);
}

// LATE's rows cover bars 44 to 79; rising 5 % a day, it ranks first once it has enough rows.
TEST_F(SmallRun, RebalanceClock) {
  // LATE has 20 rows on bar 63 and ranks first from then on.
  pool.set("LATE", bars(growth(36, 0.05), 44));
  // Three slots for three tickers, so LATE's entry depends only on when a rebalance first sees it.
  opts.top_k = 3;
  struct Case {
    std::int64_t interval;
    std::size_t late_entry;
  };
  // Interval 10 rebalances on bars 60 and 70, so LATE buys on 71; interval 4 on 60 and 64, so it
  // buys on 65; intervals 1, 0 and -5 rebalance on every bar, so the first eligible bar 63 gives
  // entry on 64.
  for (const Case& k : {Case{10, 71}, Case{4, 65}, Case{1, 64}, Case{0, 64}, Case{-5, 64}}) {
    opts.rebalance_interval_days = k.interval;
    const auto r = run_us_sector_rotor_backtest(pool, *bench, {"A", "B", "LATE"}, opts);
    std::set<std::string> seen;
    for (const auto& t : r.trades) {
      seen.insert(t.symbol);
      if (t.symbol == "LATE") {
        EXPECT_EQ(t.entry_date, day(k.late_entry)) << k.interval;
      }
      else EXPECT_EQ(t.entry_date, day(61)) << k.interval << " " << t.symbol;
    }
    // Each of the three tickers traded at least once under every interval.
    EXPECT_EQ(seen, (std::set<std::string>{"A", "B", "LATE"})) << k.interval;
  }
}

TEST_F(SmallRun, NormalisesDatesAndOrder) {
  const auto want = run_us_sector_rotor_backtest(pool, *bench, {"A", "B"}, opts);
  // The same rows in descending date order.
  auto reversed = [](const Frame& f) {
    std::vector<std::size_t> rows(f.rows());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = rows.size() - 1 - i;
    return f.take(rows);
  };
  // The same bars on a row-number index, their dates moved into a text column named "date".
  auto dated_by_column = [](const Frame& f) {
    Frame g(Index::range(f.rows()));
    std::vector<std::string> dates;
    for (std::size_t i = 0; i < f.rows(); ++i) dates.push_back(f.index().label_text(i));
    g.set_text("date", dates);
    for (const char* c : {"open", "high", "low", "close"}) g.set(c, f.values(c));
    return g;
  };
  // Both reversed and dated by a column, for the benchmark.
  const Frame bench_by_column = dated_by_column(reversed(*bench));
  // B comes in reversed, A dated by a column, and X with no table at all; the map's order differs
  // from the symbol list's.
  const UniverseDfs turned{{"B", std::make_shared<const Frame>(reversed(*pool.find("B")->get()))},
                           {"A", std::make_shared<const Frame>(dated_by_column(*pool.find("A")->get()))},
                           {"X", nullptr}};
  // The result equals the plain run, so the null entry X and the repeated A change nothing.
  EXPECT_EQ(run_us_sector_rotor_backtest(turned, bench_by_column, {"A", "B", "X", "A"}, opts), want);
  // The caller's tables are not changed.
  EXPECT_FALSE(bench_by_column.index().is_time());
}

TEST(UsSectorRotorBacktest, TargetsNeedAPositiveScoreAndRotationSells) {
  // Flat at 100, then on bar 60 four quarterly returns: 0.0812, 0.0311, 0.0, -0.0205. On bar 70
  // P2 falls to 99 (a negative return): it is sold at the next open, P1 (now 110) is kept.
  std::vector<double> p1(80, 100.0), p2(80, 100.0), p3(80, 100.0), p4(80, 100.0);
  // P1 and P2 step up on bar 60 and shift again on bar 70; P4 steps down; P3 stays flat.
  for (std::size_t i = 60; i < 80; ++i) p1[i] = i < 70 ? 108.12 : 110.0, p2[i] = i < 70 ? 103.11 : 99.0, p4[i] = 97.95;
  // The map's order is not the ranking's.
  const UniverseDfs pool{{"P3", bars(p3)}, {"P4", bars(p4)}, {"P2", bars(p2)}, {"P1", bars(p1)}};
  const auto bench = bars(growth(80, 0.001, 400));
  // With only rotation able to sell, every exit here comes from a rebalance or from the end of the
  // run.
  const auto r = run_us_sector_rotor_backtest(pool, *bench, {"P3", "P4", "P2", "P1"},
                                              {.start_date = "2000-01-01",
                                               .top_k = 4,
                                               .enable_chandelier = false,
                                               .filter_sma200 = false});
  // Four slots, but P3 (score zero) and P4 (negative) are never bought, so only P1 and P2 trade.
  ASSERT_EQ(r.trades.size(), 2u);
  // Bought on bar 61 after the bar-60 rebalance and sold on bar 71 after the bar-70 rebalance: 10
  // bars held.
  EXPECT_EQ(r.trades[0], USSectorTrade("P2", day(61), 103.11, day(71), 99.0,
                                       round_half_even((99.0 - 103.11) / 103.11 * 100, 2), 10,
                                       "轮动重平衡: 动量排名跌出前列轮换"));
  EXPECT_EQ(r.trades[1].symbol, "P1");
  EXPECT_EQ(r.trades[1].entry_date, day(61));
  EXPECT_EQ(r.trades[1].exit_reason, "回测期末未平仓结算");
  // P1 closes at 110, above its 108.12 entry, and P2 at a loss: one winner of two.
  EXPECT_EQ(r.win_rate_pct, 50.0);
}

TEST(UsSectorRotorBacktest, RiskOffGate) {
  // The benchmark rises for 255 bars, crashes on bar 120 (only 121 closes: the gate stays
  // open) and from bar 255 on (below its 200-bar mean: risk off on the rebalance bar 255).
  std::vector<double> b = growth(262, 0.003, 100);
  // A single collapsed close that must not trip the gate, since too few closes exist to form the
  // mean.
  b[120] = 10.0;
  // About 214 before this point, the benchmark drops to 100, well under the mean of the prior 200
  // closes.
  for (std::size_t i = 255; i < b.size(); ++i) b[i] = 100.0;
  // Both keep rising, so neither would leave by ranking.
  std::vector<double> a = growth(262, 0.004), c = growth(262, 0.002);
  // On bar 255 A's low touches its stop: its stop order stands, the gate adds none for it.
  auto a_bars = std::make_shared<Frame>(*bars(a));
  // Half the close sits far below the 1 % band, so the low crosses A's stop on the same bar the
  // gate turns.
  a_bars->values("low")[255] = a[255] * 0.5;
  const UniverseDfs pool{{"A", a_bars}, {"C", bars(c)}};
  // Interval 5 makes bar 255 a rebalance bar: (255 - 60) / 5 = 39.
  const auto r = run_us_sector_rotor_backtest(pool, *bars(b), {"A", "C"},
                                              {.start_date = "2000-01-01", .top_k = 2, .rebalance_interval_days = 5});
  // Both were bought on bar 61 and both sold at the open of bar 256, for different reasons.
  ASSERT_EQ(r.trades.size(), 2u);
  for (const auto& t : r.trades) {
    EXPECT_EQ(t.entry_date, day(61)) << t.symbol;
    EXPECT_EQ(t.exit_date, day(256)) << t.symbol;
  }
  EXPECT_EQ(r.trades[0].symbol, "A");
  // rfind at position 0 tests a prefix; the rest of the reason carries the stop level.
  EXPECT_EQ(r.trades[0].exit_reason.rfind("跌破动态吊灯风控线=", 0), 0u) << r.trades[0].exit_reason;
  EXPECT_EQ(r.trades[1].symbol, "C");
  EXPECT_EQ(r.trades[1].exit_reason, "宏观守门员: 标普500击穿年线(Risk-Off)全面避险");
  // All cash after the exits: the equity stays flat to the end.
  const auto& eq = r.equity_series.values();
  // Position 196 in the equity series is bar 256.
  EXPECT_EQ(eq.back(), eq[256 - 60]);
}

TEST(UsSectorRotorBacktest, UnusableBarsKeepTheEquityFinite) {
  std::vector<double> a = growth(90, 0.01);
  auto a_bars = std::make_shared<Frame>(*bars(a));
  // A missing close partway through an open position.
  a_bars->values("close")[70] = kNaN;
  const UniverseDfs pool{{"A", a_bars}};
  const auto r = run_us_sector_rotor_backtest(pool, *bars(growth(90, 0.001, 400)), {"A"},
                                              {.start_date = "2000-01-01", .top_k = 1});
  const auto& eq = r.equity_series.values();
  // The missing close must not spread into the equity values.
  for (double v : eq) EXPECT_TRUE(std::isfinite(v));
  // Bar 70 values the position at bar 69's close.
  EXPECT_DOUBLE_EQ(eq[70 - 60] / eq[69 - 60], 1.0);
}

TEST(UsSectorRotorBacktest, EmptyRunsAndRefusals) {
  const UniverseDfs pool{{"A", bars(growth(80, 0.01))}};
  const auto bench = bars(growth(80, 0.002, 400));
  // Both cases leave no test bar: a start after the last date, or a benchmark whose 60 bars end
  // before the first test bar 60.
  for (const auto& [what, table, start] : {std::tuple{"start after the last date", bench, "2030-01-01"},
                                           std::tuple{"60 benchmark bars", bars(growth(60, 0.002, 400)), "2000-01-01"}}) {
    const auto r = run_us_sector_rotor_backtest(pool, *table, {"A"}, {.start_date = start});
    // The benchmark return is still reported, from its first close of 400 to its last.
    const double b = round_half_even((table->values("close").back() - 400.0) / 400.0 * 100.0, 2);
    EXPECT_TRUE(r.equity_series.empty()) << what;
    EXPECT_TRUE(r.trades.empty()) << what;
    EXPECT_EQ(r.total_return_pct, 0.0);
    EXPECT_EQ(r.cagr, 0.0);
    EXPECT_EQ(r.max_drawdown_pct, 0.0);
    EXPECT_EQ(r.sharpe_ratio, 0.0);
    EXPECT_EQ(r.benchmark_return_pct, b) << what;
    // With no equity, excess is just the benchmark return negated.
    EXPECT_EQ(r.excess_return_pct, -b) << what;
  }

  // Zero, negative, NaN and infinite capital are each refused, with a message naming the field.
  for (double capital : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    try {
      run_us_sector_rotor_backtest(pool, *bench, {"A"}, {.initial_capital = capital});
      // Reached only when the call does not throw.
      ADD_FAILURE() << capital;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("initial_capital"), std::string::npos);
    }
  }
  EXPECT_THROW(run_us_sector_rotor_backtest(pool, *bench, {"A"}, {.top_k = 0}), ValueError);
  EXPECT_THROW(run_us_sector_rotor_backtest(pool, *bench, {"A"}, {.start_date = "someday"}), ValueError);
  // A benchmark with no rows raises IndexError rather than ValueError.
  const Frame no_rows(Index(std::vector<Timestamp>{}), {{"close", {}}});
  EXPECT_THROW(run_us_sector_rotor_backtest(pool, no_rows, {"A"}), IndexError);
}

// ---- figures --------------------------------------------------------------------------------

TEST(UsSectorRotorBacktest, Figures) {
  // Only the return matters to these figures; the other fields are filler.
  auto trade = [](double ret) { return USSectorTrade("T", "d", 1, "d", 1, ret, 1, "r"); };
  // A flat curve that jumps on its last value, for CAGR without drawdown.
  auto flat_to = [](std::size_t n, double last) {
    std::vector<double> v(n, 100.0);
    v.back() = last;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<double> equity;
    std::vector<double> returns;
    double cagr, mdd, sharpe, pf, wr;
  };
  // CAGR = ratio^(1/years) - 1 in percent: 1.05^2 gives 10.25 and 1.21^(1/2) gives 10.0. Drawdown
  // 120 to 90 is -25 %. Profit factor is wins over losses, or the sum of wins when nothing loses
  // (5 + 3 = 8); 6 / 3 = 2 and 1 / 2 = 0.5. A zero return is not a win: 1 of 3 is 33.3 %. NaN
  // marks a figure left unchecked.
  const Case cases[] = {
      {"100 bars to 1.05: half a year", flat_to(100, 105), {}, 10.25, 0.0, kNaN, 0.0, 0.0},
      {"504 bars to 1.21: two years", flat_to(504, 121), {}, 10.0, 0.0, kNaN, 0.0, 0.0},
      {"drawdown", {100, 120, 90, 130}, {}, kNaN, -25.0, kNaN, 0.0, 0.0},
      {"constant curve", std::vector<double>(10, 100.0), {}, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"one bar", {100.0}, {}, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"two winners", {100.0}, {5.0, 3.0}, kNaN, kNaN, kNaN, 8.0, 100.0},
      {"a winner and a loser", {100.0}, {6.0, -3.0}, kNaN, kNaN, kNaN, 2.0, 50.0},
      {"losses only", {100.0}, {-1.0, -2.0}, kNaN, kNaN, kNaN, 0.0, 0.0},
      {"one winner of three", {100.0}, {1.0, 0.0, -2.0}, kNaN, kNaN, kNaN, 0.5, 33.3},
  };
  for (const Case& k : cases) {
    std::vector<double> eq = k.equity;
    // For the 504-bar curve the dates run past the 300 available, so the tail repeats the last
    // day.
    std::vector<Timestamp> dates(days().begin(), days().begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(eq.size(), 300)));
    dates.resize(eq.size(), days().back());
    std::vector<USSectorTrade> trades;
    for (double x : k.returns) trades.push_back(trade(x));
    const std::vector<double> bench{1.0, 2.0};
    // Start at calendar position 0, with the first equity value as the capital.
    const auto r = detail::backtest_figures(eq, dates, trades, bench, 0, eq.front());
    if (!std::isnan(k.cagr)) {
      EXPECT_EQ(r.cagr, k.cagr) << k.what;
    }
    if (!std::isnan(k.mdd)) {
      EXPECT_EQ(r.max_drawdown_pct, k.mdd) << k.what;
    }
    if (!std::isnan(k.sharpe)) {
      EXPECT_EQ(r.sharpe_ratio, k.sharpe) << k.what;
    }
    EXPECT_EQ(r.profit_factor, k.pf) << k.what;
    EXPECT_EQ(r.win_rate_pct, k.wr) << k.what;
    EXPECT_EQ(r.total_trades, static_cast<std::int64_t>(k.returns.size()));
  }
  // Sharpe of a varying curve: mean / sample deviation of the changes x sqrt(252).
  const std::vector<double> eq{100, 101, 100.5, 102, 103};
  // Mean of the four bar-to-bar changes.
  double m = 0, ss = 0;
  for (std::size_t i = 1; i < eq.size(); ++i) m += (eq[i] / eq[i - 1] - 1) / 4;
  // Sum of squared deviations; dividing by 3 (n - 1) gives the sample variance.
  for (std::size_t i = 1; i < eq.size(); ++i) ss += std::pow(eq[i] / eq[i - 1] - 1 - m, 2);
  const std::vector<Timestamp> d5(days().begin(), days().begin() + 5);
  EXPECT_EQ(detail::backtest_figures(eq, d5, {}, std::vector<double>{1.0}, 0, 100).sharpe_ratio,
            round_half_even(m / std::sqrt(ss / 3) * std::sqrt(252.0), 2));

  // Total and benchmark return from unrounded values; the benchmark runs from start_idx.
  const std::vector<double> b{50.0, 100.0, 105.004};
  // Equity gains 10.006 % and the benchmark, from b[1] = 100, gains 5.004 %; excess 5.002 rounds
  // to 5.0, whereas the two rounded figures would give 5.01.
  const auto r = detail::backtest_figures(std::vector<double>{100000, 110006}, std::vector<Timestamp>(d5.begin(), d5.begin() + 2),
                                          {}, b, 1, 100000);
  EXPECT_EQ(r.total_return_pct, 10.01);
  EXPECT_EQ(r.benchmark_return_pct, 5.0);
  EXPECT_EQ(r.excess_return_pct, 5.0);
  // A start past the benchmark's closes measures from its first close.
  EXPECT_EQ(detail::backtest_figures({}, {}, {}, b, 7, 100).benchmark_return_pct, round_half_even((105.004 - 50.0) / 50.0 * 100.0, 2));
}

// ---- the sample's sector ETFs ---------------------------------------------------------------

TEST(UsSectorRotorBacktest, SampleSectorEtfsAgainstSpy) {
  const std::vector<std::string> sectors{"XLK", "XLF", "XLE", "XLV", "XLY", "XLP", "XLI", "XLU", "XLB", "XLRE", "XLC"};
  UniverseDfs pool;
  // Each ETF's bars come from the sample CSV files.
  for (const auto& s : sectors)
    pool.set(s, std::make_shared<const Frame>(Frame::read_csv(velora::testing::source_path("data/sample/bars/us." + s + ".csv"))));
  const Frame spy = Frame::read_csv(velora::testing::source_path("data/sample/bars/us.SPY.csv"));
  // SPY's dates serve as the run's calendar.
  const auto& calendar = spy.index().timestamps();

  for (const char* start : {"2020-01-01", "2024-01-01"}) {
    for (auto model : {USRotationModel::QUARTERLY_MOMENTUM, USRotationModel::DUAL_MOMENTUM_12M,
                       USRotationModel::FABER_COMPOSITE, USRotationModel::CLENOW_REGRESSION}) {
      const std::string what = std::string(start) + " " + std::string(to_string(model));
      const auto r = run_us_sector_rotor_backtest(pool, spy, sectors, {.start_date = start, .rotation_model = model});
      // The first SPY bar at or after the start date.
      const std::size_t first = spy.index().searchsorted(time::parse_date(start));
      // One equity value per calendar bar from that bar to the end.
      ASSERT_EQ(r.equity_series.size(), calendar.size() - first) << what;
      EXPECT_EQ(r.equity_series.index().timestamp(0), calendar[first]) << what;
      EXPECT_EQ(r.equity_series.values()[0], 100000.0) << what;
      EXPECT_EQ(r.total_trades, static_cast<std::int64_t>(r.trades.size()));
      ASSERT_FALSE(r.trades.empty()) << what;

      // Number of positions open on each calendar bar.
      std::vector<int> held(calendar.size(), 0);
      for (const auto& t : r.trades) {
        const std::size_t in = spy.index().searchsorted(time::parse_date(t.entry_date));
        const std::size_t out = spy.index().searchsorted(time::parse_date(t.exit_date));
        // Every trade must last at least one bar.
        ASSERT_LT(in, out) << what << " " << t.symbol;
        // Counts the bars from entry up to, but not including, exit.
        for (std::size_t i = in; i < out; ++i) ++held[i];
        // Bought on the bar after a rebalance bar (every 10th test bar), on a bar of its own.
        EXPECT_EQ((in - first) % 10, 1u) << what << " " << t.symbol << " " << t.entry_date;
        // The ETF's own table, to confirm the entry day is one of its dates.
        const Frame& own = **pool.find(t.symbol);
        EXPECT_TRUE(own.index().find(time::parse_date(t.entry_date)).has_value()) << what << " " << t.entry_date;
      }
      // Positions open at once never exceed 4, under either start date or any of the four models.
      EXPECT_LE(*std::max_element(held.begin(), held.end()), 4) << what;
      // The full-sample run must also yield only finite equity values.
      for (double v : r.equity_series.values()) ASSERT_TRUE(std::isfinite(v)) << what;
    }
  }
}

}  // namespace

}  // namespace us_sector_rotor_backtest_test
