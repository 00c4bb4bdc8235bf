// Trend regime metrics: row thresholds, the plain-sum fallback, the moving-average fallbacks
// and the library path on real bars.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "velora/grid_counsel/test_helpers.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/grid_counsel/internal.hpp"

namespace velora::grid_counsel {
namespace {

using test::Values;

void expect_default(const Value& m) {
  const char* keys[] = {"adx", "plus_di", "minus_di", "close_gt_ma60", "ma20_gt_ma60", "close", "ma20", "ma60", "is_valid"};
  ASSERT_EQ(m.size(), 9u);
  std::size_t i = 0;
  for (const auto& [k, v] : m.items()) EXPECT_EQ(k, keys[i++]);
  for (const char* k : {"adx", "plus_di", "minus_di", "close", "ma20", "ma60"}) {
    EXPECT_TRUE(m.at(k).is_number_float()) << k;
    EXPECT_EQ(m.at(k).get<double>(), 0.0) << k;
  }
  EXPECT_TRUE(m.at("close_gt_ma60").get<bool>());
  EXPECT_TRUE(m.at("ma20_gt_ma60").get<bool>());
  EXPECT_FALSE(m.at("is_valid").get<bool>());
}

TEST(TrendRegime, TooLittleDataGivesTheDefaultMap) {
  expect_default(compute_trend_regime_adx(Frame{}));
  expect_default(compute_trend_regime_adx(Frame{}, -1));  // no table: the default whatever the period
  const Frame empty = test::hlc_frame({}, {}, {});
  expect_default(compute_trend_regime_adx(empty));
  const Frame fourteen = test::trend_frame(14, 100.0, 1.0);
  expect_default(compute_trend_regime_adx(fourteen, 14));
  const Frame twenty = test::trend_frame(20, 100.0, 1.0);
  expect_default(compute_trend_regime_adx(twenty, 20));
  EXPECT_TRUE(compute_trend_regime_adx(twenty, 19).at("is_valid").get<bool>());
}

TEST(TrendRegime, FifteenRowsAreValidWithEveryAverageOverAllRows) {
  const Frame df = test::trend_frame(15, 100.0, 1.0);  // closes 100..114
  const Value m = compute_trend_regime_adx(df);
  EXPECT_TRUE(m.at("is_valid").get<bool>());
  EXPECT_DOUBLE_EQ(m.at("ma20").get<double>(), 107.0);
  EXPECT_DOUBLE_EQ(m.at("ma60").get<double>(), 107.0);
  EXPECT_TRUE(m.at("ma20_gt_ma60").get<bool>());
  EXPECT_TRUE(m.at("close_gt_ma60").get<bool>());
  EXPECT_DOUBLE_EQ(m.at("close").get<double>(), 114.0);
  // Every bar after the first moves up by 1 with a true range of 2: +DI 50 over the last 14.
  EXPECT_DOUBLE_EQ(m.at("plus_di").get<double>(), 50.0);
  EXPECT_DOUBLE_EQ(m.at("minus_di").get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(m.at("adx").get<double>(), 100.0);
}

// H, L, C of four bars worked by hand (period 3):
//   TR 2, 3, 4, 3; +DM 0, 2, 0, 2; -DM 0, 0, 2, 0
//   sums bar1 (5, 2, 0) -> DX 100; bar2 (9, 2, 2) -> DX 0; bar3 (10, 4, 2) -> +DI 40, -DI 20, DX 33.3
const Values kH = {10, 12, 11, 13}, kL = {8, 9, 7, 10}, kC = {9, 11, 10, 12};

TEST(TrendRegimeFallback, HandWorkedBars) {
  struct Case {
    std::int64_t period;
    double adx, plus_di, minus_di;
  };
  const Case cases[] = {
      {3, (100.0 + 0.0 + 100.0 / 3.0) / 3.0, 40.0, 20.0},
      // Windows near the start hold the bars that exist: bar 0 alone (DX 0), bars 0-1, ...
      {4, (0.0 + 100.0 + 0.0 + 100.0 / 3.0) / 4.0, 100.0 * 4.0 / 12.0, 100.0 * 2.0 / 12.0},
      // Period 2: bar2 and bar3 both sum to (7, 2, 2): equal DIs, DX 0, ADX 0.
      {2, 0.0, 100.0 * 2.0 / 7.0, 100.0 * 2.0 / 7.0},
  };
  for (const auto& c : cases) {
    const FallbackAdx f = _fallback_adx(kH, kL, kC, c.period);
    EXPECT_NEAR(f.adx, c.adx, 1e-12) << c.period;
    EXPECT_NEAR(f.plus_di, c.plus_di, 1e-12) << c.period;
    EXPECT_NEAR(f.minus_di, c.minus_di, 1e-12) << c.period;
  }
}

TEST(TrendRegimeFallback, FirstBarUsesItsOwnCloseAndHasNoMove) {
  // A first close outside its own range: its true range is |low - close| = 6, not high - low.
  const FallbackAdx f = _fallback_adx(Values{10, 11}, Values{9, 10}, Values{15, 10.5}, 2);
  // bar1: prev close 15 -> TR 5; up 1 -> +DM 1. Sums (6 + 5, 1) -> +DI 100 / 11.
  EXPECT_NEAR(f.plus_di, 100.0 / 11.0, 1e-12);
  EXPECT_NEAR(f.minus_di, 0.0, 1e-12);
  EXPECT_NEAR(f.adx, (0.0 + 100.0) / 2.0, 1e-12);
}

TEST(TrendRegimeFallback, InsideBarHasNoMove) {
  // The high falls by 0.5 and the low rises by 1: "up" (-0.5) beats "down" (-1) but is no move.
  const FallbackAdx f = _fallback_adx(Values{10, 9.5}, Values{8, 9}, Values{9, 9.2}, 2);
  EXPECT_EQ(f.plus_di, 0.0);
  EXPECT_EQ(f.minus_di, 0.0);
  EXPECT_EQ(f.adx, 0.0);
}

TEST(TrendRegimeFallback, FlatBarsGiveZeros) {
  const Values flat(20, 5.0);
  const FallbackAdx f = _fallback_adx(flat, flat, flat, 14);
  EXPECT_EQ(f.adx, 0.0);
  EXPECT_EQ(f.plus_di, 0.0);
  EXPECT_EQ(f.minus_di, 0.0);
  const Frame df = test::hlc_frame(flat, flat, flat);
  const Value m = compute_trend_regime_adx(df);
  EXPECT_TRUE(m.at("is_valid").get<bool>());
  EXPECT_EQ(m.at("adx").get<double>(), 0.0);
  EXPECT_EQ(m.at("plus_di").get<double>(), 0.0);
}

// Below 2 x period rows the library has no ADX on the last bar and the plain sums decide;
// from 2 x period rows on the library's three values do.
TEST(TrendRegime, PathSwitchesAtTwicePeriod) {
  const Frame real = test::sample_bars("sh.510300");
  for (std::size_t n : {15u, 27u, 28u, 40u}) {
    const Frame df = real.slice(100, 100 + n);
    const Value m = compute_trend_regime_adx(df);
    const auto& h = df.values("high");
    const auto& l = df.values("low");
    const auto& c = df.values("close");
    double adx, pdi, mdi;
    if (n < 28) {
      const FallbackAdx f = _fallback_adx(h, l, c, 14);
      adx = f.adx, pdi = f.plus_di, mdi = f.minus_di;
    } else {
      adx = ta::ADX(h, l, c, 14).back(), pdi = ta::PLUS_DI(h, l, c, 14).back(), mdi = ta::MINUS_DI(h, l, c, 14).back();
      ASSERT_FALSE(std::isnan(adx));
    }
    EXPECT_EQ(m.at("adx").get<double>(), round_half_even(adx, 2)) << n;
    EXPECT_EQ(m.at("plus_di").get<double>(), round_half_even(pdi, 2)) << n;
    EXPECT_EQ(m.at("minus_di").get<double>(), round_half_even(mdi, 2)) << n;
  }
}

TEST(TrendRegime, LibraryValuesOnReal510300) {
  const Frame df = test::sample_bars("sh.510300");
  const Value m = compute_trend_regime_adx(df);
  const auto& c = df.values("close");
  const auto& h = df.values("high");
  const auto& l = df.values("low");
  // Independent last values: the mean of the last 20 / 60 closes.
  const double ma20 = std::accumulate(c.end() - 20, c.end(), 0.0) / 20.0;
  const double ma60 = std::accumulate(c.end() - 60, c.end(), 0.0) / 60.0;
  EXPECT_NEAR(m.at("ma20").get<double>(), ma20, 1e-4);
  EXPECT_NEAR(m.at("ma60").get<double>(), ma60, 1e-4);
  EXPECT_EQ(m.at("ma20").get<double>(), round_half_even(ta::SMA(c, 20).back(), 4));
  EXPECT_EQ(m.at("close").get<double>(), round_half_even(c.back(), 4));
  EXPECT_EQ(m.at("close_gt_ma60").get<bool>(), c.back() >= ma60);
  EXPECT_EQ(m.at("ma20_gt_ma60").get<bool>(), ma20 >= ma60);
  EXPECT_EQ(m.at("adx").get<double>(), round_half_even(ta::ADX(h, l, c, 14).back(), 2));
  EXPECT_EQ(m.at("plus_di").get<double>(), round_half_even(ta::PLUS_DI(h, l, c, 14).back(), 2));
  EXPECT_EQ(m.at("minus_di").get<double>(), round_half_even(ta::MINUS_DI(h, l, c, 14).back(), 2));
  EXPECT_TRUE(m.at("is_valid").get<bool>());
}

TEST(TrendRegime, MovingAverageFallbacks) {
  // 30 rows: MA20 is the library SMA, MA60 the mean of all 30 closes.
  const Frame df = test::trend_frame(30, 100.0, 1.0);  // closes 100..129
  const Value m = compute_trend_regime_adx(df);
  EXPECT_DOUBLE_EQ(m.at("ma20").get<double>(), 119.5);
  EXPECT_DOUBLE_EQ(m.at("ma60").get<double>(), 114.5);
  EXPECT_TRUE(m.at("ma20_gt_ma60").get<bool>());

  // A missing close inside the last 20: the SMA is missing there, so MA20 is the mean of the
  // 19 closes present.
  Values h = to_vector(df.values("high")), l = to_vector(df.values("low")), c = to_vector(df.values("close"));
  c[25] = kNaN;
  const Frame gap = test::hlc_frame(h, l, c);
  const Value g = compute_trend_regime_adx(gap);
  EXPECT_NEAR(g.at("ma20").get<double>(), round_half_even((119.5 * 20.0 - 125.0) / 19.0, 4), 1e-12);
  EXPECT_NEAR(g.at("ma60").get<double>(), round_half_even((114.5 * 30.0 - 125.0) / 29.0, 4), 1e-12);
}

TEST(TrendRegime, CloseEqualToMa60CountsAsAbove) {
  // 60 closes 9, 11, 9, 11, ... ending 10, 10: MA60 is exactly 10, the last close too.
  Values c;
  for (int i = 0; i < 58; ++i) c.push_back(i % 2 ? 11.0 : 9.0);
  c.push_back(10.0);
  c.push_back(10.0);
  Values h, l;
  for (double x : c) h.push_back(x + 0.5), l.push_back(x - 0.5);
  const Frame df = test::hlc_frame(h, l, c);
  const Value m = compute_trend_regime_adx(df);
  EXPECT_EQ(m.at("ma60").get<double>(), 10.0);
  EXPECT_TRUE(m.at("close_gt_ma60").get<bool>());
  c.back() = 9.999;
  const Frame below = test::hlc_frame(h, l, c);
  EXPECT_FALSE(compute_trend_regime_adx(below).at("close_gt_ma60").get<bool>());
}

TEST(TrendRegime, ErrorsOfColumnsAndPeriodReachTheCaller) {
  const Frame df = test::trend_frame(40, 100.0, 1.0);
  const Frame no_high = df.select({"open", "low", "close", "volume"});
  EXPECT_THROW(compute_trend_regime_adx(no_high), KeyError);
  EXPECT_THROW(compute_trend_regime_adx(df, 1), ValueError);
  EXPECT_THROW(compute_trend_regime_adx(df, 0), ValueError);
  // A period longer than the table is short data, not an error.
  expect_default(compute_trend_regime_adx(df, 200000));
}

}  // namespace
}  // namespace velora::grid_counsel
