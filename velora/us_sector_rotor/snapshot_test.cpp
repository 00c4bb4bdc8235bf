// The universe snapshot: cuts at the as-of date, the trend test, the order and the roundings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_sector_rotor.hpp"

namespace us_sector_rotor_snapshot_test {

namespace {

using namespace velora;
using namespace velora::us_sector_rotor;
using Q = USRotationQuadrant;
using velora::kNaN;

// Built once and shared by every fixture: 400 consecutive weekdays, so row i of a table starting
// at offset 0 is dated days()[i].
const std::vector<Timestamp>& days() {
  static const std::vector<Timestamp> d = velora::testing::weekdays_from("2022-01-03", 400);
  return d;
}

// Bars on the first closes.size() weekdays from `first` (an offset into days()).
std::shared_ptr<const Frame> bars(const std::vector<double>& closes, std::size_t first = 0) {
  // first + closes.size() must not pass 400, or the slice runs off the end of days().
  std::vector<Timestamp> ts(days().begin() + static_cast<std::ptrdiff_t>(first),
                            days().begin() + static_cast<std::ptrdiff_t>(first + closes.size()));
  // Open, high and low all copy the closes, and there is no volume column; the snapshot reads only
  // "close".
  return std::make_shared<const Frame>(
      Index(std::move(ts)),
      std::vector<std::pair<std::string, std::vector<double>>>{
          {"open", closes}, {"high", closes}, {"low", closes}, {"close", closes}});
}

// A geometric random walk. Each close is the previous one times exp of a normal step (mean 0.0004,
// sd 0.01), so prices stay positive. The fixed seed makes every run identical. The first value is
// already start times one step.
std::vector<double> walk(std::size_t n, unsigned seed, double start = 100.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0004, 0.01);
  std::vector<double> v(n);
  double x = start;
  for (auto& e : v) e = x *= std::exp(step(rng));
  return v;
}

// `n` closes: `head` values of `a`, then the rest at `b`, the last one `last`.
std::vector<double> steps(std::size_t n, std::size_t head, double a, double b, double last) {
  // Example: steps(5, 2, 1.0, 2.0, 9.0) gives 1, 1, 2, 2, 9. `last` overwrites the final slot even
  // when head reaches it.
  std::vector<double> v(n, b);
  for (std::size_t i = 0; i < head; ++i) v[i] = a;
  v.back() = last;
  return v;
}

std::vector<std::string> symbols_of(const std::vector<USSectorMetric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.symbol);
  return out;
}

// 400 rows from day 0 cover every cut date used below, so the benchmark never limits a pool table
// except in the late_bench case.
const std::shared_ptr<const Frame>& bench() {
  static const auto b = bars(walk(400, 99, 400.0));
  return b;
}

TEST(UsSectorRotorSnapshot, RowLimitsAtTheCut) {
  // A has 25 rows from day 100: 19 of them up to day 118, 20 up to day 119.
  const UniverseDfs pool{{"A", bars(walk(25, 1), 100)}, {"B", bars(walk(200, 2))}, {"NONE", nullptr}};
  // A starts on day 100, so a cut at day 118 keeps rows of days 100 to 118, which is 19, under the
  // 20-row minimum; only B survives. At day 119 A has exactly 20.
  EXPECT_EQ(symbols_of(evaluate_us_universe_metrics(pool, *bench(), days()[118], "QUARTERLY_MOMENTUM", false)),
            std::vector<std::string>{"B"});
  const auto both = evaluate_us_universe_metrics(pool, *bench(), days()[119], "QUARTERLY_MOMENTUM", false);
  EXPECT_EQ(both.size(), 2u);
  // Benchmark with 19 rows up to the date: nothing, whatever the pool holds.
  const auto late_bench = bars(walk(300, 98), 100);
  // late_bench also starts on day 100, so at day 118 it has 19 closes up to the cut and the call
  // returns empty before any pool table is read.
  EXPECT_TRUE(evaluate_us_universe_metrics(pool, *late_bench, days()[118], "QUARTERLY_MOMENTUM", false).empty());
  EXPECT_EQ(evaluate_us_universe_metrics(pool, *late_bench, days()[119], "QUARTERLY_MOMENTUM", false).size(), 2u);
  // A table that is short in all is skipped before the cut.
  EXPECT_TRUE(evaluate_us_universe_metrics(UniverseDfs{{"S", bars(walk(19, 3))}}, *bench(), days()[300]).empty());
}

TEST(UsSectorRotorSnapshot, TrendTestWindows) {
  struct Case {
    const char* what;
    std::vector<double> closes;
    bool above;
  };
  std::vector<double> gap = steps(120, 70, 50.0, 100.0, 100.0);
  // Index 100 lies in the last-50 window (rows 70 to 119), so the window mean is NaN and the >=
  // comparison is false.
  gap[100] = kNaN;
  // Worked windows: in "last 50 only" the last 50 are 49 closes of 100 and one of 99, mean 99.98,
  // and 99 fails. In "all of them" the mean of 150 at 200 and 50 at 100 is 175, above 100. In "the
  // last 200" the 50 closes at 1000 fall outside the window.
  const Case cases[] = {
      {"49 closes pass at any price", steps(49, 48, 100.0, 100.0, 1.0), true},
      {"120: the last 50, equal passes", steps(120, 70, 200.0, 100.0, 100.0), true},
      {"120: the last 50 only", steps(120, 70, 50.0, 100.0, 99.0), false},
      {"200: all of them", steps(200, 150, 200.0, 100.0, 100.0), false},
      {"250: the last 200", steps(250, 50, 1000.0, 100.0, 100.0), true},
      {"a gap in the window", gap, false},
  };
  for (const Case& k : cases) {
    const UniverseDfs pool{{"X", bars(k.closes)}};
    const Timestamp asof = days()[k.closes.size() - 1];
    // Each cut is the case's own last day, so all rows are kept. The defaults filter on the trend,
    // which `on` shows by dropping the failing cases, while `off` keeps them and reports the flag.
    const auto on = evaluate_us_universe_metrics(pool, *bench(), asof);
    const auto off = evaluate_us_universe_metrics(pool, *bench(), asof, USRotationModel::QUARTERLY_MOMENTUM, false);
    EXPECT_EQ(on.size(), k.above ? 1u : 0u) << k.what;
    ASSERT_EQ(off.size(), 1u) << k.what;
    EXPECT_EQ(off[0].trend_above_200, k.above) << k.what;
  }
}

TEST(UsSectorRotorSnapshot, OrderTiesAndRoundedScores) {
  // Quarterly returns 0.12341 and 0.12344 agree to 4 places: pool order decides.
  auto jump = [](double last) { return steps(64, 63, 100.0, 100.0, last); };
  const UniverseDfs pool{{"LOW", bars(jump(112.341))},
                         {"HIGH", bars(jump(112.344))},
                         {"TOP", bars(jump(130.0))},
                         {"DOWN", bars(jump(95.0))},
                         {"GAP", bars(steps(64, 63, 100.0, 100.0, kNaN))}};
  const auto ms =
      evaluate_us_universe_metrics(pool, *bench(), days()[63], USRotationModel::QUARTERLY_MOMENTUM, false);
  // Scores are rounded before ranking, so LOW and HIGH tie and the stable sort keeps their pool
  // order. GAP's NaN score sorts last; it is kept because the trend filter is off.
  EXPECT_EQ(symbols_of(ms), (std::vector<std::string>{"TOP", "LOW", "HIGH", "DOWN", "GAP"}));
  for (std::size_t i = 0; i < ms.size(); ++i) EXPECT_EQ(ms[i].rank, static_cast<std::int64_t>(i) + 1);
  EXPECT_EQ(ms[1].momentum_score, 0.1234);
  EXPECT_EQ(ms[2].momentum_score, 0.1234);
  EXPECT_TRUE(std::isnan(ms[4].momentum_score));

  // Swapping the pool order swaps the result, so ties follow the pool's insertion order, not the
  // symbols.
  const UniverseDfs swapped{{"HIGH", *pool.find("HIGH")}, {"LOW", *pool.find("LOW")}};
  EXPECT_EQ(symbols_of(evaluate_us_universe_metrics(swapped, *bench(), days()[63])),
            (std::vector<std::string>{"HIGH", "LOW"}));
}

TEST(UsSectorRotorSnapshot, FieldsAreRoundedFromTheCutHistories) {
  const std::vector<double> closes = walk(300, 5, 57.0);
  // The ETF ends on day 249 while the cut is day 280: it keeps all 250 rows, and the benchmark
  // keeps rows 0 to 280, 281 closes.
  const auto etf = bars(std::vector<double>(closes.begin(), closes.begin() + 250));  // ends on day 249
  const Timestamp asof = days()[280];
  const auto ms = evaluate_us_universe_metrics(UniverseDfs{{"XLE", etf}}, *bench(), asof,
                                               USRotationModel::CLENOW_REGRESSION, false);
  ASSERT_EQ(ms.size(), 1u);
  const USSectorMetric& m = ms[0];
  const std::vector<double> cut(closes.begin(), closes.begin() + 250);
  const std::span<const double> b = bench()->values("close");
  const std::vector<double> bcut(b.begin(), b.begin() + 281);
  const auto [pct, slope, val] = compute_us_relative_strength(cut, bcut);
  EXPECT_EQ(m.symbol, "XLE");
  EXPECT_EQ(m.date, time::format_date(asof));
  EXPECT_EQ(m.close_price, round_half_even(cut.back(), 2));
  EXPECT_EQ(m.momentum_score, round_half_even(compute_clenow_momentum_score(cut), 4));
  EXPECT_EQ(m.rs_pct, round_half_even(pct, 1));
  EXPECT_EQ(m.rs_slope, round_half_even(slope, 5));
  EXPECT_EQ(m.quadrant, classify_us_quadrant(pct, slope));
  // Both closes and scores carry more digits than the rounding keeps, so these checks show the
  // stored fields are the rounded ones.
  EXPECT_NE(m.close_price, cut.back());  // the rounding did something
  EXPECT_NE(m.momentum_score, compute_clenow_momentum_score(cut));

  // A table in descending row order is refused, naming it: cut as a prefix of its rows, the
  // last row read would be the oldest close (the backtest sorts its tables first).
  const std::vector<double> all = walk(300, 5, 57.0);
  std::vector<std::size_t> rev(300);
  // Reversed rows put day 299 at row 0 and day 298 at row 1. With 300 rows, far above the minimum,
  // the table goes through the check, which names it "bars of XLE".
  for (std::size_t i = 0; i < rev.size(); ++i) rev[i] = rev.size() - 1 - i;
  const auto desc = std::make_shared<const Frame>(bars(all)->take(rev));
  try {
    evaluate_us_universe_metrics(UniverseDfs{{"XLE", desc}}, *bench(), days()[120], USRotationModel::QUARTERLY_MOMENTUM,
                                 false);
    ADD_FAILURE() << "a table newest first accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bars of XLE: dates must ascend, but row 1 (" + time::format_date(days()[298]) +
                                         ") comes after row 0 (" + time::format_date(days()[299]) + ")");
  }
}

TEST(UsSectorRotorSnapshot, PreviousQuadrants) {
  // A target whose ratio to a flat benchmark falls for a long time and has just turned up:
  // find the turn whose percentile lies in the hysteresis band, rising.
  const auto flat = bars(std::vector<double>(200, 100.0));
  std::shared_ptr<const Frame> etf;
  double pct = 0, slope = 0;
  // Tries rise lengths 1 to 39 and keeps the first whose percentile against the flat benchmark
  // lies in [25, 30) with a positive slope.
  for (std::size_t up = 1; up < 40 && !etf; ++up) {
    std::vector<double> c(120);
    // Rows before 120-up fall by 1 from 200; from 120-up they climb 3 per row. E.g. up=5: row 114
    // is 86, row 115 is 85, row 119 is 97.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = i < 120 - up ? 200.0 - i : 200.0 - (120 - up) + 3.0 * (i - (120 - up));
    std::tie(pct, slope, std::ignore) = compute_us_relative_strength(c, std::vector<double>(120, 100.0));
    if (pct >= 25.0 && pct < 30.0 && slope > 0) etf = bars(c);
  }
  ASSERT_TRUE(etf) << "no fixture in the band";
  // The cut at day 119 keeps all 120 ETF rows and 120 of the flat benchmark's 200, matching the
  // direct computation above.
  const Timestamp asof = days()[119];
  auto quadrant = [&](const QuadrantMap* prev) {
    const auto ms = evaluate_us_universe_metrics(UniverseDfs{{"XLK", etf}}, *flat, asof,
                                                 USRotationModel::QUARTERLY_MOMENTUM, false, prev);
    return ms.at(0).quadrant;
  };
  const QuadrantMap leading{{"XLK", Q::LEADING}}, as_text{{"XLK", "WEAKENING"}}, other{{"XLF", Q::LEADING}},
      empty;
  // With no previous quadrant the band gives RECOVERING. A previous entry for XLK, given as the
  // enum or as text, turns it to LEADING. An entry for another symbol, or an empty map, acts like
  // none.
  EXPECT_EQ(quadrant(nullptr), Q::RECOVERING);
  EXPECT_EQ(quadrant(&leading), Q::LEADING);
  EXPECT_EQ(quadrant(&as_text), Q::LEADING);
  EXPECT_EQ(quadrant(&other), Q::RECOVERING);
  EXPECT_EQ(quadrant(&empty), Q::RECOVERING);
}

}  // namespace

}  // namespace us_sector_rotor_snapshot_test
