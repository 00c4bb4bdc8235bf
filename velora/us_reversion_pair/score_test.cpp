// The daily entry score of us_reversion_pair: the rules on built series, the public score on
// candle fixtures, and the per-run components against the per-prefix score on real series.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace us_reversion_pair_score_test {

namespace urp = velora::us_reversion_pair;
namespace detail = velora::us_reversion_pair::detail;
using urp::EntryScore;
using velora::Frame;

namespace {

using velora::kNaN;
using Strings = std::vector<std::string>;

// ---- the rules on built series --------------------------------------------------------------------

// Series of three bars with nothing firing; the scored bar is the last (index 2).
detail::EntryScoreSeries quiet_series() {
  detail::EntryScoreSeries s;
  s.morning_star = s.engulfing = s.hammer = s.piercing = s.harami = {0, 0, 0};
  s.slowk = {50, 50, 50};
  s.slowd = {50, 50, 50};
  s.macd_hist = {0.3, 0.2, 0.1};
  s.vol_ma5 = {100, 100, 100};
  return s;
}
// A down bar with a short lower shadow and a volume ratio of 0.9: nothing from form or volume.
constexpr detail::ScoredBar kQuietBar{.open = 10.0, .high = 10.2, .low = 9.5, .close = 9.6, .volume = 90.0};

TEST(UsReversionPairScore, FormRules) {
  struct Case {
    const char* name;
    std::vector<int> detail::EntryScoreSeries::*pattern;
    std::size_t at;
    int value;
    detail::ScoredBar bar;
    double score;
    Strings reasons;
  };
  using S = detail::EntryScoreSeries;
  const Case cases[] = {
      {"morning star", &S::morning_star, 2, 100, kQuietBar, 4.0, {"形态(+4.0): 晨星(MorningStar)"}},
      {"morning star the bar before", &S::morning_star, 1, 100, kQuietBar, 4.0, {"形态(+4.0): 晨星(MorningStar)"}},
      {"morning star two bars before", &S::morning_star, 0, 100, kQuietBar, 0.0, {}},
      {"engulfing", &S::engulfing, 2, 100, kQuietBar, 3.5, {"形态(+3.5): 看涨吞没(BullishEngulfing)"}},
      {"bearish engulfing", &S::engulfing, 2, -100, kQuietBar, 0.0, {}},
      {"engulfing the bar before", &S::engulfing, 1, 100, kQuietBar, 0.0, {}},
      {"hammer", &S::hammer, 2, 100, kQuietBar, 3.0, {"形态(+3.0): 锤头线(Hammer)"}},
      {"piercing", &S::piercing, 2, 100, kQuietBar, 3.0, {"形态(+3.0): 刺透形态(Piercing)"}},
      {"harami", &S::harami, 2, 100, kQuietBar, 2.5, {"形态(+2.5): 看涨孕线(Harami)"}},
      // Lower shadow exactly 40 % of the range on an up bar (volume ratio 1.0 adds 1.5).
      {"long shadow", &S::harami, 2, 0, {.open = 2, .high = 5, .low = 0, .close = 3, .volume = 100}, 3.5,
       {"形态(+2.0): 长下影探底反弹", "量能(+1.5): 温和放量(量比=1.00)"}},
      {"long shadow on a down bar", &S::harami, 2, 0, {.open = 3, .high = 5, .low = 0, .close = 2, .volume = 90}, 0.0,
       {}},
      {"flat bar", &S::harami, 2, 0, {.open = 5, .high = 5, .low = 5, .close = 5, .volume = 90}, 0.0, {}},
  };
  for (const Case& c : cases) {
    detail::EntryScoreSeries s = quiet_series();
    (s.*c.pattern)[c.at] = c.value;
    const EntryScore got = detail::score_entry_components(s, 2, c.bar);
    EXPECT_EQ(got.score, c.score) << c.name;
    EXPECT_EQ(got.reasons, c.reasons) << c.name;
  }
  // The morning star wins over a hammer on the same bar.
  detail::EntryScoreSeries s = quiet_series();
  s.morning_star[2] = 100;
  s.hammer[2] = 100;
  EXPECT_EQ(detail::score_entry_components(s, 2, kQuietBar).reasons, Strings{"形态(+4.0): 晨星(MorningStar)"});
  // A range below 0.00001 counts as 0.00001: this shadow is 2/3 of the true range but only
  // 0.2 of the floor.
  const detail::ScoredBar dip{.open = 5.000002, .high = 5.000003, .low = 5.0, .close = 5.000003, .volume = 90};
  EXPECT_EQ(detail::score_entry_components(quiet_series(), 2, dip).score, 0.0);
}

TEST(UsReversionPairScore, MomentumRules) {
  struct Case {
    const char* name;
    std::vector<double> k, d, hist;
    double score;
    Strings reasons;
  };
  const Case cases[] = {
      {"kd cross at 35", {20, 30, 35}, {25, 34, 34}, {0.3, 0.2, 0.1}, 1.5, {"动量(+1.5): KD超卖金叉"}},
      {"kd above 35", {20, 30, 35.1}, {25, 34, 34}, {0.3, 0.2, 0.1}, 0.0, {}},
      {"kd equal before", {20, 30, 31}, {25, 30, 30}, {0.3, 0.2, 0.1}, 1.5, {"动量(+1.5): KD超卖金叉"}},
      {"kd no cross", {20, 31, 32}, {25, 30, 30}, {0.3, 0.2, 0.1}, 0.0, {}},
      {"kd previous missing", {20, kNaN, 32}, {25, 30, 30}, {0.3, 0.2, 0.1}, 0.0, {}},
      {"hist h2 equal h3", {50, 50, 50}, {50, 50, 50}, {-0.2, -0.2, -0.1}, 1.5, {"动量(+1.5): MACD绿柱连续收敛"}},
      {"hist h1 equal h2", {50, 50, 50}, {50, 50, 50}, {-0.3, -0.2, -0.2}, 0.0, {}},
      {"hist rising above zero", {50, 50, 50}, {50, 50, 50}, {0.1, 0.2, 0.3}, 1.5, {"动量(+1.5): MACD绿柱连续收敛"}},
      {"hist h3 missing", {50, 50, 50}, {50, 50, 50}, {kNaN, 0.2, 0.3}, 0.0, {}},
      {"both", {20, 30, 35}, {25, 34, 34}, {0.1, 0.2, 0.3}, 3.0, {"动量(+3.0): KD超卖金叉,MACD绿柱连续收敛"}},
  };
  for (const Case& c : cases) {
    detail::EntryScoreSeries s = quiet_series();
    s.slowk = c.k;
    s.slowd = c.d;
    s.macd_hist = c.hist;
    const EntryScore got = detail::score_entry_components(s, 2, kQuietBar);
    EXPECT_EQ(got.score, c.score) << c.name;
    EXPECT_EQ(got.reasons, c.reasons) << c.name;
  }
}

TEST(UsReversionPairScore, VolumeRules) {
  struct Case {
    const char* name;
    double volume, ma5, open, close, score;
    Strings reasons;
  };
  const Case cases[] = {
      {"ratio 0.7", 70, 100, 10, 9.9, 3.0, {"量能(+3.0): 地量极致萎缩(量比=0.70)"}},
      {"ratio 1.25 up bar", 125, 100, 10, 10.1, 3.0, {"量能(+3.0): 企稳放量拉升(量比=1.25)"}},
      {"ratio 1.25 flat bar", 125, 100, 10, 10, 1.5, {"量能(+1.5): 温和放量(量比=1.25)"}},
      {"ratio 1.0", 100, 100, 10, 9.9, 1.5, {"量能(+1.5): 温和放量(量比=1.00)"}},
      {"ratio 0.99", 99, 100, 10, 9.9, 0.0, {}},
      {"missing mean", 80, kNaN, 10, 9.9, 1.5, {"量能(+1.5): 温和放量(量比=1.00)"}},
      {"no volume", 0, 0, 10, 9.9, 0.0, {}},
  };
  for (const Case& c : cases) {
    detail::EntryScoreSeries s = quiet_series();
    s.vol_ma5[2] = c.ma5;
    const detail::ScoredBar bar{.open = c.open, .high = 10.2, .low = 9.95, .close = c.close, .volume = c.volume};
    const EntryScore got = detail::score_entry_components(s, 2, bar);
    EXPECT_EQ(got.score, c.score) << c.name;
    EXPECT_EQ(got.reasons, c.reasons) << c.name;
  }
}

TEST(UsReversionPairScore, EverythingAtOnceScoresTen) {
  detail::EntryScoreSeries s = quiet_series();
  s.morning_star[2] = 100;
  s.slowk = {20, 30, 35};
  s.slowd = {25, 34, 34};
  s.macd_hist = {0.1, 0.2, 0.3};
  const EntryScore got = detail::score_entry_components(s, 2, {.open = 10, .high = 10.2, .low = 9.9, .close = 9.95, .volume = 50});
  EXPECT_EQ(got.score, 10.0);
  EXPECT_EQ(got.reasons, (Strings{"形态(+4.0): 晨星(MorningStar)", "动量(+3.0): KD超卖金叉,MACD绿柱连续收敛",
                                  "量能(+3.0): 地量极致萎缩(量比=0.50)"}));
}

// ---- the public score on candle fixtures ---------------------------------------------------------

struct Bars {
  std::vector<double> open, high, low, close, volume;
  void add(double o, double h, double l, double c, double v = 1000.0) {
    open.push_back(o);
    high.push_back(h);
    low.push_back(l);
    close.push_back(c);
    volume.push_back(v);
  }
  EntryScore score(std::int64_t idx) const { return urp::score_daily_entry(open, high, low, close, volume, idx); }
};

// Ordinary bars first, so that the candle recognisers' body and shadow averages exist.
Bars ordinary(std::size_t n) {
  Bars b;
  for (std::size_t i = 0; i < n; ++i) {
    const double base = 100.0 + (i % 2 == 0 ? 0.3 : -0.3);
    if (i % 2 == 0) b.add(base - 0.25, base + 0.5, base - 0.5, base + 0.25);
    else b.add(base + 0.25, base + 0.5, base - 0.5, base - 0.25);
  }
  return b;
}

// A long black bar, a small star gapping down, a long white bar deep into the first body.
void add_morning_star(Bars& b) {
  b.add(101.0, 101.2, 97.8, 98.0);
  b.add(97.4, 97.6, 97.0, 97.2);
  b.add(97.6, 100.7, 97.5, 100.5);
}

TEST(UsReversionPairScore, WarmUpAndMorningStarOnTheBarBefore) {
  Bars b = ordinary(40);
  add_morning_star(b);
  const std::size_t star = b.close.size() - 1;  // 42
  const auto ms = velora::ta::CDLMORNINGSTAR(b.open, b.high, b.low, b.close);
  ASSERT_GT(ms[star], 0) << "fixture is no morning star";
  b.add(100.5, 101.0, 100.0, 100.4);  // a quiet down bar after it
  const EntryScore at_star = b.score(static_cast<std::int64_t>(star));
  ASSERT_FALSE(at_star.reasons.empty());
  EXPECT_EQ(at_star.reasons.front(), "形态(+4.0): 晨星(MorningStar)");
  const EntryScore after = b.score(static_cast<std::int64_t>(star + 1));
  ASSERT_FALSE(after.reasons.empty());
  EXPECT_EQ(after.reasons.front(), "形态(+4.0): 晨星(MorningStar)");
  // Bars after the scored one play no part.
  Bars cut = b;
  for (auto* v : {&cut.open, &cut.high, &cut.low, &cut.close, &cut.volume}) v->resize(star + 1);
  EXPECT_EQ(cut.score(static_cast<std::int64_t>(star)), at_star);

  // Warm-up: bar 34 scores nothing whatever it holds, bar 35 is scored.
  Bars w = ordinary(34);
  add_morning_star(w);  // star completes on bar 36
  w.add(100.5, 101.0, 97.0, 100.9);
  EXPECT_EQ(w.score(34), EntryScore{});
  EXPECT_EQ(w.score(37).reasons.front(), "形态(+4.0): 晨星(MorningStar)");
  // Constant volume: every scored bar has a volume ratio of 1.00.
  EXPECT_EQ(w.score(35).reasons.back(), "量能(+1.5): 温和放量(量比=1.00)");
}

TEST(UsReversionPairScore, BearishEngulfingFallsThrough) {
  Bars b = ordinary(40);
  b.add(100.0, 100.6, 99.9, 100.5);
  b.add(100.8, 100.9, 99.2, 99.4);  // black body engulfing the white one
  const std::size_t i = b.close.size() - 1;
  ASSERT_LT(velora::ta::CDLENGULFING(b.open, b.high, b.low, b.close)[i], 0);
  for (const std::string& r : b.score(static_cast<std::int64_t>(i)).reasons) EXPECT_EQ(r.rfind("形态", 0), std::string::npos) << r;
}

// The shadow rule's own proportions (low 0, open 2, close 3, high 5) at a fifth of the size
// on ordinary bars, with a quarter of the usual volume; no candle recogniser fires.
TEST(UsReversionPairScore, LongLowerShadowOnCandleFixture) {
  Bars b = ordinary(40);
  b.add(99.4, 100.0, 99.0, 99.6, 250.0);
  const std::size_t i = b.close.size() - 1;
  namespace ta = velora::ta;
  for (const auto& sig : {ta::CDLMORNINGSTAR(b.open, b.high, b.low, b.close), ta::CDLENGULFING(b.open, b.high, b.low, b.close),
                          ta::CDLHAMMER(b.open, b.high, b.low, b.close), ta::CDLPIERCING(b.open, b.high, b.low, b.close),
                          ta::CDLHARAMI(b.open, b.high, b.low, b.close)})
    ASSERT_LE(sig[i], 0) << "fixture matches a candle rule";
  const EntryScore got = b.score(static_cast<std::int64_t>(i));
  ASSERT_FALSE(got.reasons.empty());
  EXPECT_EQ(got.reasons.front(), "形态(+2.0): 长下影探底反弹");
  // Volume 250 against the mean of 1000, 1000, 1000, 1000 and 250 (850).
  EXPECT_EQ(got.reasons.back(), "量能(+3.0): 地量极致萎缩(量比=0.29)");
}

// ---- per-run components against the per-prefix score on real series ---------------------------------

class UsReversionPairScoreAgreement : public ::testing::TestWithParam<const char*> {};

TEST_P(UsReversionPairScoreAgreement, EveryBar) {
  const Frame bars = Frame::read_csv(velora::testing::source_path(std::string("data/sample/bars/us.") + GetParam() + ".csv"));
  const auto &o = bars.values("open"), &h = bars.values("high"), &l = bars.values("low"), &c = bars.values("close"),
             &v = bars.values("volume");
  const detail::EntryScoreSeries run = detail::compute_entry_score_series(o, h, l, c, v);
  // The momentum rules read straight from the library's outputs, as a check of the wiring.
  const auto kd = velora::ta::STOCH(h, l, c, {.fastk_period = 9, .slowk_period = 3, .slowd_period = 3});
  const auto hist = velora::ta::MACD(c).hist;
  int scored = 0, kd_crosses = 0, macd_turns = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const EntryScore once = detail::score_entry_at(run, i, {o[i], h[i], l[i], c[i], v[i]});
    const EntryScore prefix = urp::score_daily_entry(o, h, l, c, v, static_cast<std::int64_t>(i));
    ASSERT_EQ(once, prefix) << GetParam() << " bar " << i;
    scored += once.score > 0;
    if (i < 35) continue;
    const bool kd_cross = kd.slowk[i - 1] <= kd.slowd[i - 1] && kd.slowk[i] > kd.slowd[i] && kd.slowk[i] <= 35.0;
    const bool macd_turn = hist[i] > hist[i - 1] && hist[i - 1] >= hist[i - 2];
    std::string all;
    for (const std::string& r : once.reasons) all += r;
    EXPECT_EQ(all.find("KD超卖金叉") != std::string::npos, kd_cross) << GetParam() << " bar " << i;
    EXPECT_EQ(all.find("MACD绿柱连续收敛") != std::string::npos, macd_turn) << GetParam() << " bar " << i;
    kd_crosses += kd_cross;
    macd_turns += macd_turn;
  }
  EXPECT_GT(kd_crosses, 10);
  EXPECT_GT(macd_turns, 100);
  EXPECT_GT(scored, 100);
}

INSTANTIATE_TEST_SUITE_P(Sample, UsReversionPairScoreAgreement, ::testing::Values("QQQ", "XLK", "TLT", "GLD", "SPY"));

}  // namespace

}  // namespace us_reversion_pair_score_test
