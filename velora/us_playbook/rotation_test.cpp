#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_playbook.hpp"

namespace velora::us_playbook::rotation_test {
namespace {

// Pools and options keep their tables shared; a test's tables are small, so a copy will do.
std::shared_ptr<const velora::Frame> share(const velora::Frame& table) {
  return std::make_shared<const velora::Frame>(table);
}
using Q = USRotationQuadrant;

// A close-only table on `dates`.
Frame closes(const std::vector<Timestamp>& dates, std::vector<double> c) {
  return Frame(Index(dates), {{"close", std::move(c)}});
}

const USRotationMetric* find(const RotationMap<USRotationMetric>& m, const std::string& symbol) {
  for (const auto& [s, metric] : m)
    if (s == symbol) return &metric;
  return nullptr;
}

// The 5-bar EMA (seeded with the mean of the first five) and the least-squares slope of its
// last ten values, written out here.
double smoothed_slope(const std::vector<double>& rs) {
  std::vector<double> ema(rs.size(), kNaN);
  double seed = 0.0;
  for (int i = 0; i < 5; ++i) seed += rs[static_cast<std::size_t>(i)];
  ema[4] = seed / 5.0;
  for (std::size_t i = 5; i < rs.size(); ++i) ema[i] = ema[i - 1] + (rs[i] - ema[i - 1]) / 3.0;
  const std::size_t n = rs.size();
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int k = 0; k < 10; ++k) {
    const double y = ema[n - 10 + static_cast<std::size_t>(k)];
    sx += k;
    sy += y;
    sxx += k * k;
    sxy += k * y;
  }
  return (10 * sxy - sx * sy) / (10 * sxx - sx * sx);
}

TEST(UsRotationMetrics, ReturnsAndRelativeStrengthOfOneEtf) {
  const std::size_t n = 300;
  const auto dates = testing::weekdays_from("2023-01-02", n);
  std::vector<double> b(n), c(n), rs(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = 400.0 + 0.5 * static_cast<double>(i) + 3.0 * std::sin(0.2 * static_cast<double>(i));
    c[i] = 50.0 + 0.1 * static_cast<double>(i) + 1.5 * std::cos(0.13 * static_cast<double>(i));
    rs[i] = c[i] / b[i];
  }
  const Frame bench = closes(dates, b), etf = closes(dates, c);
  const auto m = compute_us_rotation_metrics({{"XLK", share(etf)}, {"TWIN", share(etf)}}, bench);
  ASSERT_EQ(m.size(), 2u);
  const USRotationMetric& r = m[0].second;
  auto ret = [&](std::size_t k) { return (c[n - 1] - c[n - 1 - k]) / c[n - 1 - k]; };
  EXPECT_EQ(r.symbol, "XLK");
  EXPECT_EQ(r.date, time::format_date(dates.back()));
  EXPECT_DOUBLE_EQ(r.return_1m, round_half_even(ret(21) * 100, 2));
  EXPECT_DOUBLE_EQ(r.return_3m, round_half_even(ret(63) * 100, 2));
  EXPECT_DOUBLE_EQ(r.return_6m, round_half_even(ret(126) * 100, 2));
  EXPECT_DOUBLE_EQ(r.return_12m, round_half_even(ret(251) * 100, 2));
  EXPECT_DOUBLE_EQ(r.composite_momentum,
                   round_half_even((0.4 * ret(21) + 0.3 * ret(63) + 0.2 * ret(126) + 0.1 * ret(251)) * 100, 2));
  EXPECT_DOUBLE_EQ(r.rs_value, round_half_even(rs.back(), 4));
  EXPECT_NEAR(r.rs_slope, round_half_even(smoothed_slope(rs) * 1000, 3), 1e-9);
  double lo = rs[n - 60], hi = rs[n - 60];
  for (std::size_t i = n - 60; i < n; ++i) lo = std::min(lo, rs[i]), hi = std::max(hi, rs[i]);
  const double pct = (rs.back() - lo) / (hi - lo) * 100;
  EXPECT_DOUBLE_EQ(r.rs_percentile, round_half_even(pct, 1));
  const bool rising = smoothed_slope(rs) > 0;
  EXPECT_EQ(r.quadrant, pct >= 40 ? (rising ? Q::LEADING : Q::WEAKENING) : (rising ? Q::RECOVERING : Q::LAGGING));
  EXPECT_EQ(r.is_absolute_momentum_pos, ret(251) > 0.04);
  // Identical closes, identical metrics but the symbol.
  USRotationMetric twin = m[1].second;
  EXPECT_EQ(twin.symbol, "TWIN");
  twin.symbol = "XLK";
  EXPECT_EQ(twin, r);
}

// Benchmark flat at 1.0, so the relative-strength line is the ETF's close itself: a line
// whose last 60 values span 0.5 (the first of them) to 1.125 and end at `last`, reached by 15 values moving
// from `from`.
Frame line_etf(const std::vector<Timestamp>& dates, double from, double last) {
  const std::size_t n = dates.size();
  std::vector<double> c(n, 0.8);
  c[n - 60] = 0.5;  // the window's first value
  c[n - 40] = 1.125;
  for (std::size_t k = 0; k < 15; ++k) c[n - 15 + k] = from + (last - from) * static_cast<double>(k) / 14.0;
  c[n - 1] = last;
  return closes(dates, c);
}

TEST(UsRotationMetrics, QuadrantCuts) {
  const auto dates = testing::weekdays_from("2023-01-02", 300);
  const Frame bench = closes(dates, std::vector<double>(300, 1.0));
  // 0.75 and 0.5 are exact in binary, so the average of a flat stretch is exactly flat.
  std::vector<double> flat(300, 0.75), flat_after_jump(300, 0.75);
  for (std::size_t i = 0; i < 240; ++i) flat_after_jump[i] = 0.5;
  struct Case {
    const char* name;
    Frame etf;
    double percentile;
    Q quadrant;
  };
  const std::vector<Case> cases = {
      {"percentile exactly 40, rising", line_etf(dates, 0.6, 0.75), 40.0, Q::LEADING},
      {"percentile exactly 40, falling", line_etf(dates, 0.9, 0.75), 40.0, Q::WEAKENING},
      {"just under 40, rising", line_etf(dates, 0.6, 0.7499), 40.0, Q::RECOVERING},
      {"just under 40, falling", line_etf(dates, 0.9, 0.7499), 40.0, Q::LAGGING},
      {"flat line: percentile 0, no slope", closes(dates, flat), 0.0, Q::LAGGING},
      {"flat last 60 after a jump: the average still rises", closes(dates, flat_after_jump), 0.0, Q::RECOVERING},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto m = compute_us_rotation_metrics({{"X", share(k.etf)}}, bench);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_DOUBLE_EQ(m[0].second.rs_percentile, k.percentile);
    EXPECT_EQ(m[0].second.quadrant, k.quadrant);
  }
}

TEST(UsRotationMetrics, Skips) {
  const std::size_t n = 300;
  const auto dates = testing::weekdays_from("2023-01-02", n);
  std::vector<double> b(n, 100.0), c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = 20.0 + 0.05 * static_cast<double>(i);
  const Frame bench = closes(dates, b), good = closes(dates, c);
  const Frame short_rows = good.tail(251);  // min_bars - 1 rows
  const Frame exact = good.tail(252);       // starts exactly 252 positions back
  Frame zero_back = good;
  zero_back.values("close")[n - 252] = 0.0;
  const auto m = compute_us_rotation_metrics(
      {{"NONE", nullptr},
       {"SHORT", share(short_rows)},
       {"ZERO", share(zero_back)},
       {"GOOD", share(good)},
       {"EXACT", share(exact)}},
      bench);
  std::vector<std::string> kept;
  for (const auto& [s, metric] : m) kept.push_back(s);
  EXPECT_EQ(kept, (std::vector<std::string>{"GOOD", "EXACT"}));

  // Under a smaller min_bars an ETF whose history starts after the fixed 252-position
  // look-back has no reference price and no record.
  const Frame late = good.tail(251), shorter = good.tail(199);
  const auto small = compute_us_rotation_metrics(
      {{"LATE", share(late)}, {"SHORTER", share(shorter)}, {"GOOD", share(good)}}, bench, nullptr, 0.04, 200);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].first, "GOOD");

  // Empty pool, no benchmark, a benchmark without rows.
  const Frame no_rows(Index(std::vector<Timestamp>{}), {{"close", {}}});
  EXPECT_TRUE(compute_us_rotation_metrics({}, bench).empty());
  EXPECT_TRUE(compute_us_rotation_metrics({{"GOOD", share(good)}}, Frame(), &good).empty());
  EXPECT_TRUE(compute_us_rotation_metrics({{"GOOD", share(good)}}, no_rows).empty());

  // A calendar shorter than the fixed 252-position look-back under a small min_bars skips
  // the ETF (it has no reference price) instead of reading outside the series.
  const Frame short_bench = bench.tail(150), short_etf = good.tail(150);
  EXPECT_TRUE(compute_us_rotation_metrics({{"GOOD", share(short_etf)}}, short_bench, nullptr, 0.04, 100).empty());
}

// A table is read as given, its last row the latest: rows out of order and repeated dates
// are refused.
TEST(UsRotationMetrics, RowOrderAndRepeatedDates) {
  const std::size_t n = 300;
  const auto dates = testing::weekdays_from("2023-01-02", n);
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = 30.0 + std::sin(0.05 * static_cast<double>(i)) + 0.01 * static_cast<double>(i);
  const Frame bench = closes(dates, std::vector<double>(n, 7.0)), etf = closes(dates, c);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i < n - 1 ? n - 2 - i : n - 1;  // reversed but the last
  const Frame backwards = etf.take(order);
  ASSERT_EQ(compute_us_rotation_metrics({{"X", share(etf)}}, bench).size(), 1u);
  // Read as given, rows out of order are refused (even with the latest row last), the first
  // two out of order named.
  try {
    compute_us_rotation_metrics({{"X", share(backwards)}}, bench);
    ADD_FAILURE() << "rows out of order accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bars of X: dates must ascend, but row 1 (" + time::format_date(dates[n - 3]) +
                                         ") comes after row 0 (" + time::format_date(dates[n - 2]) + ")");
  }
  for (bool sorted : {true, false}) {
    std::vector<Timestamp> twice = dates;
    twice[sorted ? 101 : 0] = twice[sorted ? 100 : 200];
    if (!sorted) std::swap(twice[5], twice[6]);
    const Frame repeated = closes(twice, c);
    EXPECT_THROW(compute_us_rotation_metrics({{"X", share(repeated)}}, bench), ValueError);
  }
}

TEST(UsRotationMetrics, StalenessInCalendarDays) {
  const std::size_t n = 300;
  const auto dates = testing::dates_from("2023-01-02", n);  // every calendar day
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = 10.0 + 0.01 * static_cast<double>(i);
  const Frame bench = closes(dates, std::vector<double>(n, 5.0));
  const Frame full = closes(dates, c);
  for (long days : {10L, 11L}) {
    for (bool after : {false, true}) {
      SCOPED_TRACE(std::to_string(days) + (after ? " after" : " before"));
      // Ends `days` before the benchmark, or runs `days` past it (the benchmark cut instead).
      const Frame etf = after ? full : full.head(n - static_cast<std::size_t>(days));
      const Frame b = after ? bench.head(n - static_cast<std::size_t>(days)) : bench;
      const auto m = compute_us_rotation_metrics({{"X", share(etf)}}, b, nullptr, 0.04, 200);
      ASSERT_EQ(m.size(), days == 10 ? 1u : 0u);
      if (!m.empty()) {
        EXPECT_EQ(m[0].second.date, time::format_date(b.index().timestamp(b.rows() - 1)));
      }
    }
  }
  // Carried forward: the record reads the ETF's last close on the benchmark's last date.
  const Frame cut = full.head(n - 10);
  const auto m = compute_us_rotation_metrics({{"X", share(cut)}}, bench, nullptr, 0.04, 200);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_DOUBLE_EQ(m[0].second.rs_value, round_half_even(c[n - 11] / 5.0, 4));
}

TEST(UsRotationMetrics, CashHurdle) {
  const std::size_t n = 300;
  const auto dates = testing::weekdays_from("2023-01-02", n);
  const Frame bench = closes(dates, std::vector<double>(n, 1.0));
  // 12-month return exactly 0.1 (10 -> 11) and exactly 0.25 (4 -> 5).
  std::vector<double> ten(n, 10.0), four(n, 4.0);
  ten.back() = 11.0;
  four.back() = 5.0;
  const Frame etf10 = closes(dates, ten), etf25 = closes(dates, four);
  std::vector<double> cash(n, 100.0);
  cash.back() = 110.0;  // hurdle 0.1
  const Frame cash10 = closes(dates, cash);
  std::vector<double> stopped(n - 100, 100.0);
  stopped.back() = 110.0;  // ends 100 bars early: its last price is carried forward
  const Frame cash_stopped = closes(std::vector<Timestamp>(dates.begin(), dates.end() - 100), stopped);
  std::vector<double> young_cash(n, kNaN);
  for (std::size_t i = n - 200; i < n; ++i) young_cash[i] = 100.0;
  young_cash.back() = 300.0;
  const Frame cash_young = closes(dates, young_cash);  // no price 252 back: the rate stays
  struct Case {
    const char* name;
    const Frame* cash;
    double rate;
    bool pos10, pos25;
  };
  const std::vector<Case> cases = {
      {"rate 0.04 unscaled", nullptr, 0.04, true, true},
      {"rate equal to the return is not above it", nullptr, 0.25, false, false},
      {"rate just under the return", nullptr, 0.2499, false, true},
      {"cash return 0.1", &cash10, 0.04, false, true},
      {"cash that stopped early still counts", &cash_stopped, 0.04, false, true},
      {"cash without a price 252 back: the rate", &cash_young, 0.04, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto m = compute_us_rotation_metrics({{"A", share(etf10)}, {"B", share(etf25)}}, bench, k.cash, k.rate);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].second.is_absolute_momentum_pos, k.pos10);
    EXPECT_EQ(m[1].second.is_absolute_momentum_pos, k.pos25);
  }
  // A calendar of exactly 252 rows is enough for the cash return.
  const Frame bench252 = bench.tail(252), etf252 = etf10.tail(252), cash252 = cash10.tail(252);
  const auto m = compute_us_rotation_metrics({{"A", share(etf252)}}, bench252, &cash252);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FALSE(m[0].second.is_absolute_momentum_pos);
}

TEST(UsRotationMetrics, BenchmarkGaps) {
  const std::size_t n = 300;
  const auto dates = testing::weekdays_from("2023-01-02", n);
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = 10.0 + 0.02 * static_cast<double>(i);
  const Frame etf = closes(dates, c);
  struct Case {
    const char* name;
    std::size_t gap;
    double value;
    bool rs_missing, pct_missing, slope_zero;
  };
  const std::vector<Case> cases = {
      {"missing on the last bar", n - 1, kNaN, true, true, true},
      {"missing inside the last 60", n - 30, kNaN, false, true, true},
      {"missing before the last 60", 100, kNaN, false, false, true},
      {"zero is floored to 1e-6", n - 1, 0.0, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<double> b(n, 2.0);
    b[k.gap] = k.value;
    const Frame bench = closes(dates, b);
    const auto m = compute_us_rotation_metrics({{"X", share(etf)}}, bench);
    ASSERT_EQ(m.size(), 1u);
    const USRotationMetric& r = m[0].second;
    EXPECT_EQ(std::isnan(r.rs_value), k.rs_missing);
    EXPECT_EQ(std::isnan(r.rs_percentile), k.pct_missing);
    if (k.slope_zero) {
      EXPECT_EQ(r.rs_slope, 0.0);
    }
    if (k.pct_missing) {
      EXPECT_EQ(r.quadrant, Q::LAGGING);
    }
    EXPECT_DOUBLE_EQ(r.return_1m, round_half_even((c[n - 1] - c[n - 22]) / c[n - 22] * 100, 2));
    if (k.value == 0.0) {
      EXPECT_DOUBLE_EQ(r.rs_value, round_half_even(c[n - 1] / 1e-6, 4));
    }
  }
}

// The sector pool of the sample against SPY (cut to the pool's last day) with SHY as cash (it
// ends earlier and is carried forward): an ETF cut to end 10 calendar days before SPY keeps
// its record, one cut 11 days before has none.
TEST(UsRotationMetrics, RealSectorPoolStaleness) {
  auto load = [](const std::string& s) { return Frame::read_csv(testing::source_path("data/sample/bars/us." + s + ".csv")); };
  const Frame shy = load("SHY");
  const std::vector<std::string> sectors = {"XLB", "XLC", "XLE", "XLF", "XLI", "XLK", "XLP", "XLRE", "XLU", "XLV", "XLY"};
  std::vector<Frame> tables;
  tables.reserve(sectors.size() + 2);
  for (const auto& s : sectors) tables.push_back(load(s));
  const Timestamp last = tables[5].index().timestamp(tables[5].rows() - 1);
  const Frame spy = load("SPY").asof(last);
  ASSERT_EQ(spy.index().timestamp(spy.rows() - 1), last);
  RotationPool whole;
  for (std::size_t k = 0; k < sectors.size(); ++k) whole.emplace_back(sectors[k], share(tables[k]));
  const std::size_t all = compute_us_rotation_metrics(whole, spy, &shy).size();
  ASSERT_GE(all, 10u);
  for (long days : {10L, 11L}) {
    SCOPED_TRACE(days);
    const Timestamp end = time::add_days(last, -days);
    const Frame& xlk = tables[5];
    const Frame cut = xlk.head(xlk.index().asof_count(end));
    ASSERT_EQ(cut.index().timestamp(cut.rows() - 1), end);  // a trading day
    RotationPool pool;
    for (std::size_t k = 0; k < sectors.size(); ++k)
      pool.emplace_back(sectors[k], k == 5 ? share(cut) : share(tables[k]));
    const auto m = compute_us_rotation_metrics(pool, spy, &shy);
    EXPECT_EQ(m.size(), days == 10 ? all : all - 1);
    const USRotationMetric* r = find(m, "XLK");
    EXPECT_EQ(r != nullptr, days == 10);
    if (r) {
      EXPECT_EQ(r->date, time::format_date(last));
    }
  }
}

// ---- the entry ----------------------------------------------------------------------------

TEST(UsRotation, Timeframes) {
  const std::size_t n = 600;
  const auto dates = testing::weekdays_from("2022-01-03", n);
  std::vector<double> b(n), c(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = 100.0 + 0.1 * static_cast<double>(i);
    c[i] = 50.0 + 0.07 * static_cast<double>(i) + std::sin(0.1 * static_cast<double>(i));
  }
  auto ohlc = [&](const std::vector<double>& x) {
    return Frame(Index(dates), {{"open", x}, {"high", x}, {"low", x}, {"close", x}, {"volume", std::vector<double>(n, 1.0)}});
  };
  const Frame bench = ohlc(b), etf = ohlc(c);
  const Frame empty_table;
  const RotationPool pool = {{"A", share(etf)}, {"NONE", nullptr}, {"EMPTY", share(empty_table)}};
  const Frame wb = aggregate_us_weekly_bars(bench), we = aggregate_us_weekly_bars(etf);
  const auto weekly = us_weekly_playbook::compute_us_weekly_rotation_metrics({{"A", share(we)}}, wb);
  const auto weekly_raw = us_weekly_playbook::compute_us_weekly_rotation_metrics({{"A", share(etf)}}, bench);
  const auto daily = compute_us_rotation_metrics({{"A", share(etf)}}, bench);
  ASSERT_EQ(weekly.size(), 1u);
  ASSERT_EQ(daily.size(), 1u);
  for (const char* t : {"W", "w", "Weekly", "  WEEK  ", "week\n", "\tweekly"}) {
    SCOPED_TRACE(t);
    const auto r = compute_us_rotation(pool, bench, nullptr, t);
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), weekly);
    const auto raw = compute_us_rotation(pool, bench, nullptr, t, false);
    EXPECT_EQ(std::get<1>(raw), weekly_raw);
  }
  for (const char* t : {"D", "WK", "1W", "", "M", "daily"}) {
    SCOPED_TRACE(t);
    for (bool resample : {true, false}) {
      const auto r = compute_us_rotation(pool, bench, nullptr, t, resample);
      ASSERT_EQ(r.index(), 0u);
      EXPECT_EQ(std::get<0>(r), daily);
    }
  }
  // An empty benchmark reaches the weekly rule as it is: an empty map.
  EXPECT_TRUE(std::get<1>(compute_us_rotation(pool, Frame(), nullptr, "W")).empty());
}

}  // namespace
}  // namespace velora::us_playbook::rotation_test

namespace velora::us_playbook::rotation_test {
namespace {

// The module offers the weekly playbook's adaptive average itself (one routine).
TEST(UsKama, TheWeeklyPlaybooksRoutine) {
  EXPECT_EQ(&calculate_kama, &us_weekly_playbook::calculate_kama);
  const auto [kama, er] = calculate_kama(std::vector<double>{1, 2, 3, 4}, 2);
  EXPECT_TRUE(std::isnan(kama[0]) && std::isnan(er[1]));
  EXPECT_DOUBLE_EQ(er[2], 1.0);
  EXPECT_DOUBLE_EQ(kama[1], 2.0);
  EXPECT_NEAR(kama[3], 3.135802469, 1e-9);
}

}  // namespace
}  // namespace velora::us_playbook::rotation_test
