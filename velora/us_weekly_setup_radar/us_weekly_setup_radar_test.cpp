// The weekly US radar: its windows, texts and short-history consequences, and its pool scan
// with and without a snapshot of the caller's.
#include "velora/us_weekly_setup_radar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/us_radar_core/test_helpers.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_setup_radar.hpp"

namespace us_weekly_setup_radar_test {

namespace {

// Pools and options keep their tables shared; a test's tables are small, so a copy will do.
std::shared_ptr<const velora::Frame> share(const velora::Frame& table) {
  return std::make_shared<const velora::Frame>(table);
}

using namespace velora;
using namespace velora::us_weekly_setup_radar;
using velora::us_radar_testing::flat_benchmark;
using velora::us_radar_testing::line;
using velora::us_radar_testing::snapshot;
using R = USMarketRegime;

constexpr const char* kWeeklyBreak = "防守配置标的跌破周均线且宏观非避险，建议观望";
constexpr const char* kWeeklySuper = "超级多头主升浪，KAMA/EMA4 趋势持有，逢回踩加仓";

Frame weekly(const std::vector<double>& close) { return us_radar_testing::bars(close, "2020-01-03", 1.0, true); }

USSetupRadarItem score(const std::string& symbol, const Frame& df, const USRegimeSnapshot* snap = nullptr,
                       double rank = 50.0) {
  const Frame bench = flat_benchmark(df);
  auto item = evaluate_us_opportunity_item(symbol, df, bench, snap, "", rank);
  if (!item) throw std::runtime_error("no item for " + symbol);
  return *item;
}

TEST(UsWeeklySetupRadar, StatesAreTheDailyOnesAndTheItemHasItsOwnShape) {
  static_assert(std::is_same_v<USRadarState, us_setup_radar::USRadarState>);
  static_assert(!std::is_same_v<USSetupRadarItem, us_setup_radar::USSetupRadarItem>);
  static_assert(!std::is_same_v<USSetupRadarSummary, us_setup_radar::USSetupRadarSummary>);
  static_assert(std::is_same_v<decltype(USSetupRadarItem::quadrant), us_weekly_playbook::USWeeklyRotationQuadrant>);
  static_assert(std::is_same_v<decltype(USSetupRadarItem::is_above_sma40), bool>);
  EXPECT_TRUE(USRadarState::PULLBACK_BUY == "PULLBACK_BUY");
}

TEST(UsWeeklySetupRadar, TwentyFiveRowsAreTheMinimum) {
  const Frame df = weekly(line(25, 100.0, 1.0));
  const Frame bench = flat_benchmark(df);
  const Frame short_df = df.tail(24);
  EXPECT_FALSE(evaluate_us_opportunity_item("SPY", short_df, bench));
  const auto it = evaluate_us_opportunity_item("SPY", df, bench);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->date, time::format_date(df.index().timestamps().back()));
  // Under 28 rows the 14-week ADX is undefined: 15.0, adding nothing.
  EXPECT_EQ(it->adx_value, 15.0);
}

// Thirty weeks: no 40-week average, so the close is never above it and PULLBACK_BUY never
// applies; the rising closes still stand in bullish order.
TEST(UsWeeklySetupRadar, ThirtyWeeksWithoutTheLongAverage) {
  const Frame up = weekly(line(30, 100.0, 1.0));
  const std::span<const double> c = up.values("close");
  const USSetupRadarItem it = score("XLK", up);
  EXPECT_FALSE(it.is_above_sma40);
  EXPECT_TRUE(it.is_ema_bull_aligned);
  EXPECT_EQ(it.key_support, round_half_even(us_radar_testing::ema_last(c, 4), 2));
  EXPECT_EQ(it.trend_score, 4.0);  // bull 2 + efficiency 1 + ADX over 25
  // The 4-week volume base: the fifth week back is outside it.
  Frame vol = up;
  const std::span<double> v = vol.values("volume");
  v[v.size() - 6] = 1e9;
  v[v.size() - 5] = 3e6;
  v.back() = 3e6;
  EXPECT_EQ(score("XLK", vol).volume_ratio, 2.0);  // 3e6 / ((3e6 + 3 * 1e6) / 4)
  EXPECT_EQ(score("XLK", vol).change_pct_5d, round_half_even((c[29] - c[24]) / c[24] * 100.0, 2));

  const USRegimeSnapshot on = snapshot(R::RISK_ON);
  EXPECT_EQ(score("XLK", up, &on, 80).radar_state, USRadarState::SUPER_TREND);
  EXPECT_EQ(score("XLK", up, &on, 80).action_suggestion, kWeeklySuper);

  // A dip into the EMA4 band with a reversal: near support, but never PULLBACK_BUY here.
  Frame dip = up;
  const double prev = c[28];
  dip.values("open").back() = prev - 3.0;
  dip.values("low").back() = prev - 6.0;
  dip.values("close").back() = prev + 0.1;
  dip.values("high").back() = prev + 0.4;
  const USRegimeSnapshot panic = snapshot(R::VOL_PANIC);
  const USSetupRadarItem d = score("XLK", dip, &panic, 0);
  EXPECT_EQ(d.pullback_score, 1.0);  // the reversal only: no support term without SMA40
  EXPECT_NE(d.radar_state, USRadarState::PULLBACK_BUY);
  EXPECT_EQ(d.action_suggestion, "动量走弱或破位下行，建议减仓规避");  // not above the long average

  // Defensive tickers: TLT breaks down below a stand-in average, SHY holds.
  const USSetupRadarItem tlt = score("TLT", up, &on);
  EXPECT_EQ(tlt.radar_state, USRadarState::LAGGING);
  EXPECT_EQ(tlt.action_suggestion, kWeeklyBreak);
  EXPECT_EQ(score("SHY", up, &on).radar_state, USRadarState::DEFENSIVE_HOLD);
}

// With 40 rows and more the long average exists: PULLBACK_BUY opens, and SMA40 is in the test.
TEST(UsWeeklySetupRadar, FortyWeeksAndMore) {
  const Frame up = weekly(line(60, 100.0, 1.0));
  const std::span<const double> c = up.values("close");
  Frame dip = up;
  dip.values("open").back() = c[58] - 3.0;
  dip.values("low").back() = c[58] - 6.0;
  dip.values("close").back() = c[58] + 0.1;
  dip.values("high").back() = c[58] + 0.4;
  const USRegimeSnapshot panic = snapshot(R::VOL_PANIC);
  const USSetupRadarItem d = score("XLK", dip, &panic, 0);
  EXPECT_TRUE(d.is_above_sma40);
  EXPECT_EQ(d.pullback_score, 2.0);
  EXPECT_EQ(d.radar_state, USRadarState::PULLBACK_BUY);
  EXPECT_EQ(score("XLK", up).key_support, round_half_even(us_radar_testing::ema_last(c, 4), 2));
}

// The range of the ratio line: all of it under 60 weeks, the last 60 beyond.
TEST(UsWeeklySetupRadar, RangeWindowOfTheRatioLine) {
  for (std::size_t n : {45u, 80u}) {
    const Frame df = weekly(line(n, 100.0, 0.5));
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = 100.0 + 20.0 * std::sin(static_cast<double>(i) / 5.0);
    // The lowest ratio sits on the window's first week; a still lower one just before it.
    const std::size_t first = n - std::min<std::size_t>(n, 60);
    b[first] = 300.0;
    if (first > 0) b[first - 1] = 400.0;
    const Frame bench(df.index(), {{"close", b}});
    const auto it = evaluate_us_opportunity_item("XLK", df, bench);
    ASSERT_TRUE(it);
    const double want = us_radar_testing::range_position(velora::to_vector(df.values("close")), b, std::min<std::size_t>(n, 60));
    EXPECT_EQ(it->rs_percentile, round_half_even(want, 1)) << n;
  }
}

// ---- pool scan -------------------------------------------------------------------------------

// A ticker of 60 weeks that the weekly metrics measure gets its own percentile (the only one:
// 100); those of 40 and 25 weeks get 50.
TEST(UsWeeklySetupRadarScan, PercentileOnlyForMeasuredTickers) {
  const Frame bench = weekly(line(70, 300.0, 0.5));
  Frame a = weekly(line(70, 50.0, 0.5));
  a.set_index(bench.index());
  const Frame long_t = a.tail(60), young = a.tail(40), tiny = a.tail(24), edge = a.tail(25);
  const RotationPool p = {{"LONG", share(long_t)}, {"YOUNG", share(young)}, {"TINY", share(tiny)}, {"EDGE", share(edge)}};
  const USRegimeSnapshot on = snapshot(R::RISK_ON, "2021-01-01");
  const USSetupRadarSummary s = analyze_us_weekly_setup_radar(p, bench, nullptr, nullptr, &on);
  ASSERT_EQ(s.total_scanned, 3);  // 24 weeks are skipped, 25 scanned
  EXPECT_EQ(s.date, "2021-01-01");  // the passed snapshot's own date
  EXPECT_EQ(s.macro_snapshot, on);
  for (const auto& it : s.all_items) {
    ASSERT_EQ(it.quadrant, USRotationQuadrant::LEADING) << it.symbol;
    EXPECT_EQ(it.momentum_score, it.symbol == "LONG" ? 3.0 : 2.0) << it.symbol;
    EXPECT_EQ(it.macro_score, 1.0);
  }
}

// With a snapshot and no benchmark nothing fails: no snapshot is computed, no metrics, no item.
TEST(UsWeeklySetupRadarScan, PassedSnapshotAndNoBenchmark) {
  const Frame t = weekly(line(60, 50.0, 0.5));
  const USRegimeSnapshot s0 = snapshot(R::RISK_OFF, "2019-05-31");
  const USSetupRadarSummary s = analyze_us_weekly_setup_radar({{"A", share(t)}}, Frame(), nullptr, nullptr, &s0);
  EXPECT_EQ(s.total_scanned, 0);
  EXPECT_TRUE(s.all_items.empty() && s.defensive_holds.empty() && s.lagging_items.empty());
  EXPECT_EQ(s.date, "2019-05-31");
  // Without a snapshot the benchmark is required.
  EXPECT_THROW(analyze_us_weekly_setup_radar({{"A", share(t)}}, Frame()), ValueError);
}

// Without a snapshot of the caller's, the daily regime rules run on the weekly benchmark.
TEST(UsWeeklySetupRadarScan, OwnSnapshotFromTheWeeklyBenchmark) {
  const Frame bench = weekly(line(70, 300.0, 0.5));
  const Frame t = weekly(line(70, 50.0, 0.5));
  const USSetupRadarSummary s = analyze_us_weekly_setup_radar({{"A", share(t)}}, bench);
  EXPECT_EQ(s.macro_snapshot, us_regime::get_latest_us_regime_snapshot(bench));
  EXPECT_EQ(s.date, time::format_date(bench.index().timestamps().back()));
  ASSERT_EQ(s.total_scanned, 1);
}

}  // namespace

}  // namespace us_weekly_setup_radar_test
