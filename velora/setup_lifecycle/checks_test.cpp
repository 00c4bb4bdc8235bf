/*
 * Tests the lifecycle entry checks at their bounds: the volume-surge pullback, the trend and
 * market health gate, formation confirmation, first-spotted-bar search and the stage message
 * texts. Bars tables from the shared test helper are edited bar by bar with set(-k, open, high,
 * low, close, volume), and `below` steps a value one representable double down, so each threshold
 * is tested exactly at and just past its bound. The detector tests swap only the bullish_patterns
 * hook into the real services, counting calls and capturing the lookback and strength passed
 * through.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_lifecycle.hpp"
#include "velora/setup_lifecycle/internal.hpp"
#include "velora/setup_lifecycle/test_bars.hpp"

namespace setup_lifecycle_checks_test {

namespace sl = velora::setup_lifecycle;
using velora::Frame;
using velora::Value;
using velora::lifecycle_test::Bars;
using velora::lifecycle_test::surge_pullback_bars;
using sl::EntryCheck;
using sl::LifecycleStage;
using sl::ExitReason;

namespace {

// The next representable double toward minus infinity, one tick below x.
double below(double x) { return std::nextafter(x, -1e300); }

// ---- volume-surge pullback ----------------------------------------------------------------

TEST(VolumeSurgePullback, AbsentOrShortTablesAreNegative) {
  // An empty frame has 0 rows, under the 20-row minimum.
  EXPECT_EQ(sl::check_volume_surge_pullback_entry(Frame{}), EntryCheck{});
  Bars b = surge_pullback_bars(19);
  EXPECT_EQ(sl::check_volume_surge_pullback_entry(b.frame()), EntryCheck{});
}

TEST(VolumeSurgePullback, ConfirmedShapeReportsTheLatestRatio) {
  const Frame f = surge_pullback_bars().frame();
  const auto got = sl::check_volume_surge_pullback_entry(f);
  ASSERT_TRUE(got.is_confirmed);
  // Latest volume 90 over the mean of the last 20 volumes (17 x 100 + 300 + 120 + 90).
  const double v = 90.0 / ((17 * 100.0 + 300.0 + 120.0 + 90.0) / 20.0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  EXPECT_EQ(got.reason_desc, std::string("缩量回踩打桩支撑 (") + buf + "x量比)");
  // A lookback of 0 examines nothing; a surge one bar older than the lookback is not seen.
  EXPECT_FALSE(sl::check_volume_surge_pullback_entry(f, 0).is_confirmed);
  EXPECT_FALSE(sl::check_volume_surge_pullback_entry(f, 1).is_confirmed);
  EXPECT_TRUE(sl::check_volume_surge_pullback_entry(f, 2).is_confirmed);
}

TEST(VolumeSurgePullback, SurgeRatioBoundIsInclusive) {
  const Frame f = surge_pullback_bars().frame();
  // The surge bar's 20-bar mean: 19 flat volumes and its own 300.
  const double ratio = 300.0 / ((19 * 100.0 + 300.0) / 20.0);
  EXPECT_TRUE(sl::check_volume_surge_pullback_entry(f, 5, ratio).is_confirmed);
  EXPECT_FALSE(sl::check_volume_surge_pullback_entry(f, 5, std::nextafter(ratio, 10.0)).is_confirmed);
}

TEST(VolumeSurgePullback, LatestBarThresholdsAtTheirBounds) {
  // Support: latest close exactly 0.992 x the surge low passes, one tick less fails.
  Bars b = surge_pullback_bars();
  b.set(-2, 10.25, 10.28, 9.99, 10.0, 120.0);  // a down bar: not a surge candidate
  const double surge_low = 9.98;
  // The latest close is the very product the support test compares against, so it sits exactly on
  // the bound.
  b.set(-1, 10.0, 10.0, 0.992 * surge_low, 0.992 * surge_low, 90.0);
  {
    const Frame f = b.frame();
    EXPECT_TRUE(sl::check_volume_surge_pullback_entry(f).is_confirmed);
  }
  b.set(-1, 10.0, 10.0, below(0.992 * surge_low), below(0.992 * surge_low), 90.0);
  {
    const Frame f = b.frame();
    EXPECT_FALSE(sl::check_volume_surge_pullback_entry(f).is_confirmed);
  }
  // Stabilisation by the change alone: a close-at-low bar with a change of exactly -1.8 %.
  Bars c = surge_pullback_bars();
  const double prev = 10.15;
  c.set(-2, 10.25, 10.28, 10.1, prev, 120.0);
  // The close sits at the bar's low, so its range position is 0 and only the change can satisfy
  // stabilisation.
  c.set(-1, 10.1, 10.1, 0.982 * prev, 0.982 * prev, 90.0);
  // The change is computed the same way as in the check, so the expectation holds whichever way
  // rounding falls around -1.8%.
  const double change = (0.982 * prev - prev) / prev;
  const Frame cf = c.frame();
  EXPECT_EQ(sl::check_volume_surge_pullback_entry(cf).is_confirmed, change >= -0.018);
}

TEST(VolumeSurgePullback, HeavyLatestBarIsNeverTheSurge) {
  Bars b = Bars::flat(40);
  // Only the latest bar is heavy, and the scan starts one bar before it; the earlier bars all have
  // equal volume.
  b.set(-1, 10.0, 10.3, 9.98, 10.25, 400.0);
  const Frame f = b.frame();
  EXPECT_FALSE(sl::check_volume_surge_pullback_entry(f).is_confirmed);
}

// ---- health gate --------------------------------------------------------------------------

Frame closes_frame(const std::vector<double>& closes) {
  // Open, high, low and close all equal the given close, with volume 100, so only the closes
  // matter.
  Bars b;
  for (double c : closes) b.push(c, c, c, c, 100.0);
  return b.frame();
}

TEST(HealthGate, RowsAndTrendRules) {
  // An empty frame is unhealthy on both channels.
  EXPECT_FALSE(sl::is_trend_and_market_healthy(Frame{}));
  EXPECT_FALSE(sl::is_trend_and_market_healthy(Frame{}, true));
  std::vector<double> flat(19, 10.0);
  const Frame f19 = closes_frame(flat);
  EXPECT_FALSE(sl::is_trend_and_market_healthy(f19));
  EXPECT_FALSE(sl::is_trend_and_market_healthy(f19, true));
  flat.push_back(10.0);
  const Frame f20 = closes_frame(flat);
  // Twenty flat closes are the first length to pass, since no rule can reject a close equal to its
  // averages.
  EXPECT_TRUE(sl::is_trend_and_market_healthy(f20));

  // 20 to 52 rows: 0.975 x EMA20. After flat closes, EMA20 = a L + (1 - a) 10 with a = 2/21.
  for (double last : {9.75, 9.7}) {
    // For 9.75, EMA20 is 209.5 / 21, about 9.976, and the bound 0.975 times that is about 9.727,
    // so it is healthy. For 9.7, EMA20 is about 9.971 and the bound about 9.722, so it is not.
    std::vector<double> c(40, 10.0);
    c.push_back(last);
    const Frame f = closes_frame(c);
    const double e20 = 2.0 / 21.0 * last + 19.0 / 21.0 * 10.0;
    EXPECT_EQ(sl::is_trend_and_market_healthy(f), !(last < 0.975 * e20)) << last;
  }
}

TEST(HealthGate, LongTablesRejectOnlyACloseUnderAFallingAverage) {
  // A long decline: EMA20 under EMA53. 52 rows use the 0.975 rule, 53 the combined one.
  auto decline = [](std::size_t n, double last_drop) {
    std::vector<double> c;
    for (std::size_t i = 0; i + 1 < n; ++i) c.push_back(20.0 - 0.1 * static_cast<double>(i));
    c.push_back(c.back() * (1.0 - last_drop));
    return closes_frame(c);
  };
  const Frame d53 = decline(53, 0.02);
  // Fifty-two closes fall 0.1 per bar from 20.0 and the last drops a further 2%, under both
  // averages.
  EXPECT_FALSE(sl::is_trend_and_market_healthy(d53));  // under both averages, E20 < E53
  // 2 % under EMA20 after flat closes: healthy by the 0.975 rule at 52 rows; at 53 rows EMA20
  // has fallen under EMA53, so the combined rule rejects it.
  for (const auto& [n, healthy] : {std::pair{52u, true}, std::pair{53u, false}}) {
    // With 52 rows, EMA20 is about 9.979 and 9.78 clears its 97.5% bound of about 9.730. At 53
    // rows, EMA53 is about 9.992, above EMA20, and 9.78 is under 98.5% of EMA20 (about 9.829), so
    // the gate rejects it.
    std::vector<double> c(n - 1, 10.0);
    c.push_back(9.78);
    const Frame f = closes_frame(c);
    EXPECT_EQ(sl::is_trend_and_market_healthy(f), healthy) << n;
  }
  // A rise: EMA20 above EMA53, so even a close 3 % under EMA20 is healthy.
  std::vector<double> up;
  for (int i = 0; i < 59; ++i) up.push_back(10.0 + 0.05 * i);
  // A 5% drop after a steady rise leaves EMA20 above EMA53, so the combined rule cannot reject it.
  up.push_back(up.back() * 0.95);
  const Frame fu = closes_frame(up);
  EXPECT_TRUE(sl::is_trend_and_market_healthy(fu));
}

TEST(HealthGate, OversoldRuleAtItsBounds) {
  struct Case {
    std::vector<double> tail;
    bool healthy;
  };
  const double prev = 10.0;
  const Case cases[] = {
      {{10.0, 10.0, prev, 9.8}, false},          // a 2 % fall to a four-bar low
      {{9.7, 10.0, prev, 9.8}, true},            // an older close is lower
      {{10.0, 10.0, prev, 0.985 * prev}, true},  // exactly at the bound
      {{10.0, 10.0, prev, 9.84}, false},         // 1.6 %
      {{9.84, 10.0, prev, 9.84}, false},         // a tie with the lowest counts as the low
  };
  for (const auto& c : cases) {
    std::vector<double> closes(30, 20.0);  // far above: the averages play no part
    closes.insert(closes.end(), c.tail.begin(), c.tail.end());
    const Frame f = closes_frame(closes);
    // Thirty closes of 20.0 come before the four-bar tail, so at least 34 rows are present.
    EXPECT_EQ(sl::is_trend_and_market_healthy(f, true), c.healthy) << c.tail.back();
  }
}

// ---- formation confirmation ---------------------------------------------------------------

sl::LifecycleServices detector(std::function<Value(const Frame&, int, int)> fn) {
  // Every other service stays real; only the detector is scripted.
  auto s = sl::real_lifecycle_services();
  s.bullish_patterns = std::move(fn);
  return s;
}

TEST(FormationConfirmation, ScriptedDetectorResults) {
  const Frame f20 = Bars::flat(20).frame();
  const std::string tri = "SYMMETRICAL_TRIANGLE";
  struct Case {
    Value found;
    sl::FormationCheck want;
  };
  const Case cases[] = {
      {Value::array({{{"pattern", tri}}, {{"pattern", "DOUBLE_BOTTOM"}}}), {true, "DOUBLE_BOTTOM"}},
      {Value::array({{{"pattern", tri}}}), {false, ""}},
      {Value::array(), {false, ""}},
      {Value::array({{{"name_cn", "x"}}, {{"pattern", ""}}, {{"pattern", "RANGE_BREAKOUT"}}}),
       {true, "RANGE_BREAKOUT"}},
  };
  // The cases cover an excluded name skipped for the next entry, an excluded name alone, an empty
  // array, and an entry with no pattern key or an empty pattern skipped.
  for (const auto& c : cases) {
    int calls = 0, seen_lookback = 0, seen_strength = 0;
    // Captures the lookback and strength to check they reach the detector unchanged.
    const auto s = detector([&](const Frame&, int lookback, int strength) {
      ++calls;
      seen_lookback = lookback;
      seen_strength = strength;
      return c.found;
    });
    EXPECT_EQ(sl::confirm_bullish_formation(f20, 7, 3, s), c.want) << c.found.dump();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_lookback, 7);
    EXPECT_EQ(seen_strength, 3);
  }
  // Symmetrical triangle is the only excluded name.
  EXPECT_EQ(sl::_ADMISSION_EXCLUDED_PATTERNS(), std::vector<std::string>{tri});
}

TEST(FormationConfirmation, ShortTableSkipsTheDetectorAndFailuresAreNegative) {
  int calls = 0;
  const auto s = detector([&](const Frame&, int, int) -> Value {
    ++calls;
    throw std::runtime_error("detector broke");
  });
  const Frame f19 = Bars::flat(19).frame();
  // A 19-row or empty table returns before the detector, so the throwing detector is never
  // reached.
  EXPECT_EQ(sl::confirm_bullish_formation(f19, 5, 2, s), sl::FormationCheck{});
  EXPECT_EQ(sl::confirm_bullish_formation(Frame{}, 5, 2, s), sl::FormationCheck{});
  EXPECT_EQ(calls, 0);
  const Frame f20 = Bars::flat(20).frame();
  // At 20 rows the detector runs once and its exception reads as no formation.
  EXPECT_EQ(sl::confirm_bullish_formation(f20, 5, 2, s), sl::FormationCheck{});
  EXPECT_EQ(calls, 1);
}

TEST(FormationConfirmation, BarsOutOfOrderAreRefusedBeforeTheDetector) {
  // The guard stands for a failed detection; a reversed table is the caller's mistake.
  int calls = 0;
  const auto s = detector([&](const Frame&, int, int) {
    ++calls;
    return Value::array({{{"pattern", "RANGE_BREAKOUT"}}});
  });
  const Frame f = Bars::flat(25).frame();
  std::vector<std::size_t> newest_first(f.rows());
  // Reversed row indices put the newest bar first, so the dates descend.
  for (std::size_t i = 0; i < newest_first.size(); ++i) newest_first[i] = f.rows() - 1 - i;
  try {
    sl::confirm_bullish_formation(f.take(newest_first), 5, 2, s);
    FAIL() << "a reversed table confirmed or quietly denied";
  } catch (const velora::ValueError& e) {
    // The message must start with this prefix; rfind from position 0 tests exactly that.
    EXPECT_EQ(std::string(e.what()).rfind("df: dates must ascend, but row 1", 0), 0u) << e.what();
  }
  EXPECT_EQ(calls, 0);
}

// ---- first spotted bar --------------------------------------------------------------------

TEST(FirstSpottedBar, FallbacksOnShortTablesAndSpans) {
  // With 4 and with 20 rows, the expected answer is the latest bar: 0 bars ago, its close and its
  // label, even though its volume is heavy.
  for (std::size_t n : {4u, 20u}) {
    Bars b = Bars::flat(n);
    b.set(-1, 10.0, 10.1, 9.9, 10.07, 1000.0);
    const auto got = sl::_find_first_spotted_bar(b.frame());
    EXPECT_EQ(got.bars_ago, 0) << n;
    EXPECT_EQ(got.price, 10.07);
    EXPECT_EQ(got.date, b.frame().index().label_text(n - 1));
  }
  Bars b = Bars::flat(40);
  b.set(-3, 10.0, 10.1, 9.9, 10.05, 500.0);
  // A window of 0 or below yields 0 bars ago.
  EXPECT_EQ(sl::_find_first_spotted_bar(b.frame(), 0).bars_ago, 0);
  EXPECT_EQ(sl::_find_first_spotted_bar(b.frame(), -2).bars_ago, 0);
  // A window of 3 covers the heavy bar two bars back; a window of 2 does not.
  EXPECT_EQ(sl::_find_first_spotted_bar(b.frame(), 3).bars_ago, 2);
  EXPECT_EQ(sl::_find_first_spotted_bar(b.frame(), 2).bars_ago, 0);  // outside the span
  // A table with no rows raises IndexError rather than returning a default.
  EXPECT_THROW(sl::_find_first_spotted_bar(Bars::flat(0).frame()), velora::IndexError);
}

TEST(FirstSpottedBar, OldestQualifyingBarWins) {
  Bars b = Bars::flat(40);
  // Two qualifying bars: the older one, 10 bars ago at row 29 of 40, is expected to win.
  b.set(-11, 10.0, 10.1, 9.9, 10.02, 400.0);
  b.set(-4, 10.0, 10.1, 9.9, 10.03, 400.0);
  const Frame f = b.frame();
  const auto got = sl::_find_first_spotted_bar(f);
  EXPECT_EQ(got.bars_ago, 10);
  EXPECT_EQ(got.price, 10.02);
  EXPECT_EQ(got.date, f.index().label_text(29));
}

TEST(FirstSpottedBar, CandleFirmnessAndRatioBound) {
  // The window mean holds 19 volumes of 100 and the bar's own 400, so the ratio is 400 / 115,
  // about 3.478.
  const double ratio = 400.0 / ((19 * 100.0 + 400.0) / 20.0);
  struct Case {
    double o, h, l, c;
    double min_ratio;
    std::int64_t bars_ago;
  };
  const Case cases[] = {
      {10.5, 11.0, 9.0, 10.0, 1.5, 0},          // midpoint of a down bar: 0.49999975, not firm
      {10.5, 11.0, 9.0, 10.01, 1.5, 2},         // just above the midpoint
      {10.0, 10.1, 9.9, 10.0, ratio, 2},        // ratio exactly at the bound
      {10.0, 10.1, 9.9, 10.0, std::nextafter(ratio, 9.0), 0},
      {1.0, 0.0, 0.000001, 0.5, 1.5, 0},        // zero widened range: no position, not firm
  };
  for (const auto& c : cases) {
    Bars b = Bars::flat(40);
    b.set(-3, c.o, c.h, c.l, c.c, 400.0);
    // Each case puts a 400-volume bar three rows from the end (bars_ago 2) with a window of 30; 0
    // means nothing qualified.
    EXPECT_EQ(sl::_find_first_spotted_bar(b.frame(), 30, c.min_ratio).bars_ago, c.bars_ago) << c.c << " " << c.min_ratio;
  }
  // A window of zero volumes: ratio 1.0, which qualifies only for a bound of 1.0 or less.
  Bars z = Bars::flat(40);
  // Every volume is set to zero before the candle is placed.
  for (auto& v : z.volume) v = 0.0;
  z.set(-2, 10.0, 10.1, 9.9, 10.02, 0.0);
  // With a bound of 1.0, the expected answer is 19 bars ago rather than the candle placed at -2; a
  // bound of 1.01 leaves no qualifying bar, giving 0.
  EXPECT_EQ(sl::_find_first_spotted_bar(z.frame(), 30, 1.0).bars_ago, 19);
  EXPECT_EQ(sl::_find_first_spotted_bar(z.frame(), 30, 1.01).bars_ago, 0);
}

// ---- stage messages -----------------------------------------------------------------------

TEST(StageMessages, RowsInOrderWithTheirFigures) {
  struct Case {
    LifecycleStage stage;
    ExitReason reason;
    bool chasing;
    sl::StageMessages want;
  };
  const Case cases[] = {
      {LifecycleStage::STAGE_0_SPROUT, ExitReason::NONE, false,
       {"主力资金放量异动进场，列入重点蓄势前哨池", "🔥 放量异动·入池观察",
        "放量 1.8x 异动建仓，切勿急于追高，等待形态构筑或回踩均线。"}},
      {LifecycleStage::STAGE_1_SETUP, ExitReason::PROFIT_TAKEN, false,
       {"箱体蓄势磨底中，耐心等待右侧突破点火", "👀 缩量蓄势·等待突破",
        "距离 EMA20 乖离 -1.2%，处于底部清洗浮筹阶段，列入监控等待首发突破买点。"}},
      {LifecycleStage::STAGE_2_BREAKOUT, ExitReason::NONE, false,
       {"量化策略引擎确认突破，首发黄金击球点", "🚀 首发突破·策略买点",
        "右侧放量突破确立，建议按照交易计划开仓，止损位坚决锚定 2.500。"}},
      {LifecycleStage::STAGE_3_PULLBACK, ExitReason::NONE, false,
       {"主升浪中缩量回踩 EMA20，踏空者低吸良机", "🎯 黄金回踩·低吸买点",
        "价格回踩 EMA20 企稳且量能萎缩至 1.8x，盈亏比极高，最佳安全二次上车点。"}},
      {LifecycleStage::STAGE_4_RIDING, ExitReason::NONE, true,
       {"主升浪趋势强劲但乖离过大，持仓安心坐轿，空仓严禁追高", "⚠️ 趋势延续·严禁追高",
        "短线偏离 EMA20 达 -1.2%，已进入超买区，多看少动，空仓等待回踩均线。"}},
      {LifecycleStage::STAGE_4_RIDING, ExitReason::NONE, false,
       {"依托均线健康主升，持仓跟踪止盈", "🌊 趋势航行·持股待涨",
        "沿均线稳步走高，持仓者移动止盈线提高至 2.500，空仓不盲目抢筹。"}},
      {LifecycleStage::STAGE_X_INVALID, ExitReason::PROFIT_TAKEN, false,
       {"主升浪波段走完，止盈结案 (累计 +12.3%)", "💰 止盈结案·圆满出池",
        "触发主动止盈（累计达 10% 硬目标，或跌破动态吊灯线），落袋为安。"}},
      {LifecycleStage::STAGE_X_INVALID, ExitReason::TIME_EXPIRED, false,
       {"蓄势横盘耗尽且资金退潮 (7根K线)，沉寂超时出池", "⏳ 沉寂超时·移出活跃池",
        "横盘过久且量能萎缩，资金已离场，释放关注精力，移出活跃跟踪名单。"}},
      {LifecycleStage::STAGE_X_INVALID, ExitReason::NONE, false,
       {"跌破核心防守线，破位止损移出活跃池", "🛑 破位止损·移出活跃池",
        "跌破关键防守位 2.500，形态已瓦解，执行纪律离场，结束本次跟踪。"}},
  };
  // Every case passes volume 1.8, distance -0.012, level 2.5, gain 12.3 and bar count 7. The
  // expected texts show them as 1.8x, -1.2%, 2.500, +12.3% and 7; the chasing flag is set only in
  // the first STAGE_4_RIDING case.
  for (const auto& c : cases)
    EXPECT_EQ(sl::_resolve_semantic_messages(c.stage, c.reason, 1.8, -0.012, 2.5, c.chasing, 12.3, 7), c.want)
        << sl::to_string(c.stage) << " " << sl::to_string(c.reason);
  // A zero distance carries its plus sign; a positive one too.
  EXPECT_NE(sl::_resolve_semantic_messages(LifecycleStage::STAGE_1_SETUP, ExitReason::NONE, 1, 0.0, 1, false, 0, 0)
                .action_advice.find("乖离 +0.0%"),
            std::string::npos);
  // A distance of 0.034 is expected as "+3.4%", one decimal with an explicit sign.
  EXPECT_NE(sl::_resolve_semantic_messages(LifecycleStage::STAGE_1_SETUP, ExitReason::NONE, 1, 0.034, 1, false, 0, 0)
                .action_advice.find("乖离 +3.4%"),
            std::string::npos);
}

}  // namespace

}  // namespace setup_lifecycle_checks_test
