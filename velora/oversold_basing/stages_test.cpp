#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/oversold_basing/internal.hpp"
#include "velora/oversold_basing/test_helpers.hpp"

namespace velora::oversold_basing {
namespace {

using namespace test;
using detail::Work;

// Daily bars: closes alternating around `level` (so RSI stays near the middle), then a last
// bar whose close lies `dist` above the EMA20 and whose body is `body` of its open.
Bars daily_around(double level, std::size_t n, double dist, double body, double last_volume = 1e6) {
  Values c;
  for (std::size_t i = 0; i + 1 < n; ++i) c.push_back(level * (i % 2 == 0 ? 1.0 : 1.002));
  // EMA20 after the last close X: e + a (X - e), with e the EMA of the alternating closes.
  const double a = 2.0 / 21.0;
  double e = 0.0;
  for (std::size_t i = 0; i < 20; ++i) e += c[i] / 20.0;
  for (std::size_t i = 20; i < c.size(); ++i) e += a * (c[i] - e);
  const double x = e + dist * e / (1.0 - a * (1.0 + dist));
  c.push_back(x);
  Bars b = from_closes(c);
  b.open.back() = x / (1.0 + body);
  b.high.back() = std::max(b.open.back(), x) * 1.001;
  b.low.back() = std::min(b.open.back(), x) * 0.999;
  b.volume.back() = last_volume;
  return b;
}

// Weekly bars: a first bar reaching `high`, then closes from `first` to `last` in equal steps;
// the low of the last `recent` bars is `recent_low`.
Bars weekly_fall(std::size_t n, double high, double first, double last) {
  Values c;
  for (std::size_t i = 0; i < n; ++i) c.push_back(first + (last - first) * double(i) / double(n - 1));
  Bars b = from_closes(c);
  b.high[0] = high;
  return b;
}

struct Fixture {
  OversoldOptions opt;
  Work w;
  void set(const Bars& weekly, const Bars& daily, double threshold, double vol = kNaN) {
    w.opt = &opt;
    w.is_etf = opt.asset_type == "etf";
    w.weekly = frame(dates("2023-01-06", weekly.close.size(), false, 7), weekly);
    w.own_daily(frame(dates("2023-01-02", daily.close.size()), daily));
    w.threshold = threshold;
    w.annual_vol = vol;
  }
};

// ---- composite oversold test ------------------------------------------------------------------

struct ChaseCase {
  const char* asset;
  double annual_vol;
  double rebound;
  double dist;
  double body;
  bool within;
};

TEST(OversoldComposite, AntiChaseLimit) {
  const ChaseCase cases[] = {
      {"etf", kNaN, 0.125, 0.02, 0.0, false},    // beyond the ETF limit 0.12
      {"etf", kNaN, 0.125, 0.02, 0.03, true},    // initial breakout candle: limit 0.15
      {"etf", kNaN, 0.155, 0.02, 0.03, false},   // ... and beyond it
      {"etf", kNaN, 0.05, 0.036, 0.0, false},    // EMA20 deviation above 3.5 %
      {"etf", kNaN, 0.05, 0.034, 0.0, true},
      {"etf", kNaN, 0.05, 0.06, 0.03, true},     // breakout candle allows 6.5 %
      {"etf", kNaN, 0.05, 0.07, 0.03, false},    // no breakout candle beyond 6.5 %
      {"stock", 0.30, 0.149, 0.0, 0.0, true},    // stock limit 0.15
      {"stock", 0.30, 0.151, 0.0, 0.0, false},
      {"stock", 0.10, 0.121, 0.0, 0.0, false},   // limit 0.12
      {"stock", 0.50, 0.199, 0.0, 0.0, true},    // limit 0.20
      {"stock", kNaN, 0.179, 0.0, 0.0, true},    // limit 0.18
      {"stock", kNaN, 0.181, 0.0, 0.0, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.opt.asset_type = c.asset;
    f.opt.drawdown_threshold = -0.10;
    Bars wk = weekly_fall(12, 20.0, 12.0, 10.0);
    wk.low.back() = 10.0;
    wk.close.back() = 10.0 * (1.0 + c.rebound);
    wk.high.back() = wk.close.back();
    f.set(wk, daily_around(10.0, 40, c.dist, c.body), -0.10, c.annual_vol);
    auto r = detail::oversold_test(f.w);
    const std::string label = std::string(c.asset) + " rebound " + std::to_string(c.rebound) + " dist " +
                              std::to_string(c.dist) + " body " + std::to_string(c.body);
    EXPECT_EQ(f.w.is_within_rebound_limit, c.within) << label;
    EXPECT_EQ(r.has_value(), !c.within) << label;
    if (r) {
      EXPECT_EQ((*r)["is_oversold"], false) << label;
      EXPECT_EQ(texts((*r)["reasons"]).size(), 1u);
      EXPECT_EQ(texts((*r)["reasons"]).front().rfind("当前价格距离近期低点反弹幅度 ", 0), 0u);
    }
  }
}

TEST(OversoldComposite, ResultShapeAndReasonTexts) {
  Fixture f;
  f.opt.asset_type = "etf";
  f.opt.drawdown_threshold = -0.10;
  Bars wk = weekly_fall(12, 20.0, 12.0, 10.0);
  wk.low.back() = 10.0;
  wk.close.back() = 11.25;
  wk.high.back() = 11.25;
  f.set(wk, daily_around(10.0, 40, 0.02, 0.0), -0.10);
  Value r = *detail::oversold_test(f.w);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"status", "is_oversold", "is_weekly_stabilized", "weekly_bottom_score",
                                               "drawdown_pct", "rebound_from_low", "weekly_signals", "daily_signals",
                                               "reasons", "metadata"}));
  EXPECT_EQ(texts(r["reasons"]), std::vector<std::string>{"当前价格距离近期低点反弹幅度 12.5% (EMA20乖离 +2.0%) 超过防追高限制"});
  EXPECT_EQ(keys(r["metadata"]), (std::vector<std::string>{"max_high_52w", "recent_low_nw", "max_recent_drawdown",
                                                           "rebound_from_low", "current_weekly_close",
                                                           "drawdown_threshold"}));
  EXPECT_EQ(r["metadata"]["max_high_52w"], 20.0);
  EXPECT_EQ(r["metadata"]["recent_low_nw"], 10.0);
  EXPECT_EQ(r["drawdown_pct"], -0.4375);
  EXPECT_EQ(r["rebound_from_low"], 0.125);
  EXPECT_EQ(r["metadata"]["drawdown_threshold"], -0.10);

  // At the 52-week high with a caller's threshold: the drawdown text with 0.0 %.
  Fixture g;
  g.opt.drawdown_threshold = -0.10;
  Bars flat = from_closes(Values(12, 10.0));
  g.set(flat, daily_around(10.0, 40, 0.0, 0.0), -0.10);
  Value top = *detail::oversold_test(g.w);
  EXPECT_EQ(texts(top["reasons"]), std::vector<std::string>{"周线最大回撤 -1.0% (中期回撤 -1.0%) 未达到复合超跌阈值"});
}

TEST(OversoldComposite, MinorDimensionsStandInOnlyForADerivedThreshold) {
  // 16 falling weeks: drawdown -20 % (short of -30 %), mid-term -20 %, weekly RSI low.
  Bars wk = weekly_fall(16, 12.5, 12.4, 10.0);
  wk.high[0] = 12.5;
  Fixture derived;
  derived.set(wk, daily_around(10.0, 40, 0.0, 0.0), -0.30);
  EXPECT_FALSE(detail::oversold_test(derived.w).has_value());
  EXPECT_TRUE(derived.w.is_oversold);

  Fixture caller;
  caller.opt.drawdown_threshold = -0.30;
  caller.set(wk, daily_around(10.0, 40, 0.0, 0.0), -0.30);
  auto r = detail::oversold_test(caller.w);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["is_oversold"], false);
  // The highest high is the second bar's, 12.4 x 1.01: (10 - 12.524) / 12.524 = -20.15 %.
  EXPECT_EQ(texts((*r)["reasons"]).front(), "周线最大回撤 -20.2% (中期回撤 -20.2%) 未达到复合超跌阈值");

  // Only one minor dimension (a mid-term fall of 12 %, weekly closes rising before it).
  Bars mild = weekly_fall(16, 11.4, 9.0, 10.0);
  Fixture one;
  one.set(mild, daily_around(10.0, 40, 0.0, 0.0), -0.30);
  EXPECT_TRUE(detail::oversold_test(one.w).has_value());
}

TEST(OversoldComposite, WeeklyEma60Pressure) {
  // A spike to 100 then 60 weeks climbing from 50 to 70: oversold against -0.25 but far above
  // the weekly EMA60.
  Bars wk = weekly_fall(61, 100.0, 50.0, 70.0);
  wk.high[20] = 100.0;  // inside the last 52 weeks
  Fixture f;
  f.opt.drawdown_threshold = -0.25;
  f.set(wk, daily_around(70.0, 40, 0.0, 0.0), -0.25);
  auto r = detail::oversold_test(f.w);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["is_oversold"], true);
  EXPECT_EQ(texts((*r)["reasons"]), std::vector<std::string>{"周线未处于 EMA60 均线有效超跌压制下方"});

  // Failing both: the oversold text first.
  Fixture g;
  g.opt.drawdown_threshold = -0.25;
  g.set(wk, daily_around(70.0, 40, 0.05, 0.0), -0.25);
  auto both = detail::oversold_test(g.w);
  ASSERT_TRUE(both.has_value());
  const auto reasons = texts((*both)["reasons"]);
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0].rfind("当前价格距离近期低点反弹幅度 ", 0), 0u);
  EXPECT_EQ(reasons[1], "周线未处于 EMA60 均线有效超跌压制下方");
}

// ---- weekly score ---------------------------------------------------------------------------

// A Work ready for the score stage on the given weekly bars.
void ready_for_score(Fixture& f, const Bars& wk) {
  f.set(wk, daily_around(10.0, 40, 0.0, 0.0), -0.2);
  const std::size_t n = wk.close.size();
  f.w.lookback_w = std::min<std::size_t>(n, 52);
  f.w.current_weekly_close = wk.close.back();
  f.w.max_high_52w = 20.0;
}

TEST(OversoldScore, ConsolidationBoundary) {
  for (double factor : {1.0, 0.9999}) {
    Fixture f;
    f.opt.lower_shadow_ratio = 2.0;  // keep the shadow signal out
    Bars wk = from_closes(Values(12, 10.0), 1000.0);
    wk.low.back() = 10.0 * 0.99 * 0.98 * factor;
    ready_for_score(f, wk);
    auto r = detail::weekly_score(f.w);
    EXPECT_EQ(detail::contains(f.w.weekly_signals, "BOTTOM_CONSOLIDATION"), factor == 1.0);
    EXPECT_EQ(r.has_value(), factor != 1.0);  // consolidation alone passes the gate (score 2.5)
    if (factor == 1.0) {
      EXPECT_EQ(f.w.weekly_bottom_score, 2.5);
    }
  }
}

TEST(OversoldScore, VolumeSignals) {
  struct Case {
    double ratio, v_prev, v_last;
    bool exhaustion, expansion;
  };
  const Case cases[] = {
      {1.0, 1000.0, 1000.0, false, false},  // equal to the limit: no exhaustion
      {1.0, 999.0, 1000.0, true, false},    // the previous week alone
      {0.5, 100.0, 2000.0, true, true},     // both, component still 2.0
  };
  for (const auto& c : cases) {
    Fixture f;
    f.opt.vol_exhaustion_ratio = c.ratio;
    f.opt.lower_shadow_ratio = 2.0;
    Bars wk = from_closes(Values(12, 10.0), 1000.0);
    wk.low.back() = 9.0;  // no consolidation
    wk.volume[10] = c.v_prev;
    wk.volume[11] = c.v_last;
    ready_for_score(f, wk);
    detail::weekly_score(f.w);
    EXPECT_EQ(detail::contains(f.w.weekly_signals, "WEEKLY_VOLUME_EXHAUSTION"), c.exhaustion) << c.v_prev;
    EXPECT_EQ(detail::contains(f.w.weekly_signals, "WEEKLY_VOLUME_EXPANSION_UP"), c.expansion) << c.v_prev;
    EXPECT_EQ(f.w.score_volume, (c.exhaustion || c.expansion) ? 2.0 : 0.0);
  }
}

TEST(OversoldScore, ShadowAndTwoWeekReversal) {
  // Lower shadows of exactly the ratio in both last weeks: one signal; a bar with high == low
  // is skipped.
  Fixture f;
  Bars wk = from_closes(Values(12, 10.0), 1000.0);
  for (std::size_t i : {10, 11}) {
    wk.open[i] = wk.close[i] = 10.0;
    wk.high[i] = 10.5;
    wk.low[i] = 9.5;
  }
  ready_for_score(f, wk);
  detail::weekly_score(f.w);
  EXPECT_EQ(std::count(f.w.weekly_signals.begin(), f.w.weekly_signals.end(), "WEEKLY_LOWER_SHADOW"), 1);
  EXPECT_GE(f.w.score_pattern, 2.0);

  // Engulfing wins over piercing; piercing alone when the engulfing test fails.
  struct Case {
    double open, close;
    const char* expected;
    const char* absent;
  };
  for (const Case c : {Case{9.95, 10.6, "WEEKLY_BULLISH_ENGULFING", "WEEKLY_PIERCING_PATTERN"},
                       Case{9.8, 10.3, "WEEKLY_PIERCING_PATTERN", "WEEKLY_BULLISH_ENGULFING"}}) {
    Fixture g;
    g.opt.lower_shadow_ratio = 2.0;
    Bars b = from_closes(Values(12, 10.0), 1000.0);
    b.open[10] = 10.5, b.close[10] = 10.0, b.high[10] = 10.55, b.low[10] = 9.97;
    b.open[11] = c.open, b.close[11] = c.close, b.high[11] = c.close * 1.001, b.low[11] = c.open * 0.999;
    ready_for_score(g, b);
    detail::weekly_score(g.w);
    EXPECT_TRUE(detail::contains(g.w.weekly_signals, c.expected)) << c.expected;
    EXPECT_FALSE(detail::contains(g.w.weekly_signals, c.absent)) << c.expected;
  }
}

TEST(OversoldScore, WeightsGateAndCap) {
  // Volume exhaustion alone (2.0) weighted 1.5 reaches the gate's 3.0; 1.49 does not.
  for (double weight : {1.5, 1.49}) {
    Fixture f;
    f.opt.lower_shadow_ratio = 2.0;
    f.opt.score_weights = {{"volume", weight}, {"other", 100.0}};
    Bars wk = from_closes(Values(12, 10.0), 1000.0);
    wk.low.back() = 9.0;
    wk.volume[10] = 100.0;
    ready_for_score(f, wk);
    auto r = detail::weekly_score(f.w);
    EXPECT_NEAR(f.w.weekly_bottom_score, 2.0 * weight, 1e-12);
    EXPECT_EQ(r.has_value(), weight < 1.5);
    if (r) {
      EXPECT_EQ((*r)["status"], "OVERSOLD_ALERT");
      EXPECT_EQ(texts((*r)["reasons"]).front(),
                "满足周线超跌(得分 3.0/10)，触发超跌预警，正在等待周线企稳形态(不创新低+量价反转)");
      EXPECT_EQ(keys((*r)["metadata"]), (std::vector<std::string>{"max_high_52w", "min_low_52w", "recent_2w_low",
                                                                  "rebound_from_low", "weekly_bottom_score"}));
      EXPECT_EQ((*r)["metadata"]["min_low_52w"], 9.0);
    }
  }
  // Every weight 10: capped at 10.0.
  Fixture big;
  big.opt.score_weights = {{"structure", 10.0}, {"volume", 10.0}, {"pattern", 10.0}, {"macd", 10.0}, {"rsi", 10.0}};
  Bars wk = from_closes(Values(12, 10.0), 1000.0);
  wk.volume[10] = 100.0;
  ready_for_score(big, wk);
  detail::weekly_score(big.w);
  EXPECT_EQ(big.w.weekly_bottom_score, 10.0);
}

TEST(OversoldScore, FakeStabilisationVeto) {
  // 25 weeks falling 3 % a week, the last week only 0.5 % lower with a high low: the structure
  // looks like a base but the weekly EMA10 still drops steeply.
  Values c{100.0};
  for (int i = 1; i < 24; ++i) c.push_back(c.back() * 0.97);
  c.push_back(c.back() * 0.995);
  Bars wk = from_closes(c, 1000.0);
  wk.low.back() = c.back() * 0.999;
  for (bool neutral_macd : {true, false}) {
    Fixture f;
    f.opt.lower_shadow_ratio = 2.0;
    if (neutral_macd) f.opt.score_weights = {{"macd", 0.0}};
    ready_for_score(f, wk);
    auto r = detail::weekly_score(f.w);
    ASSERT_TRUE(detail::contains(f.w.weekly_signals, "BOTTOM_CONSOLIDATION"));
    EXPECT_EQ(f.w.is_fake_stabilization, f.w.score_macd < 1.0);
    if (f.w.is_fake_stabilization) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(texts((*r)["weekly_signals"]).back(), "FAKE_STABILIZATION_RISK");
    }
    if (neutral_macd) {
      EXPECT_TRUE(f.w.is_fake_stabilization);
    }
  }
}

// ---- confirmation -----------------------------------------------------------------------------

TEST(OversoldConfirm, WeeklyPath) {
  struct Case {
    double score, pattern, volume;
    double body;
    bool shadow, fast;
    bool break_ema;
    const char* status;
  };
  const Case cases[] = {
      {3.9, 1.4, 1.9, 0.01, false, false, true, "WAITING_DAILY"},   // no confirmation
      {4.0, 0.0, 0.0, 0.01, false, false, true, "TRIGGERED"},
      {3.0, 1.5, 0.0, 0.008, false, false, true, "TRIGGERED"},      // body 0.8 % is solid
      {3.0, 1.5, 0.0, 0.005, false, false, true, "WAITING_DAILY"},  // 0.5 % is not ...
      {3.0, 1.5, 0.0, 0.005, true, false, true, "TRIGGERED"},       // ... unless a lower shadow
      {3.0, 0.0, 2.0, 0.01, false, false, false, "WAITING_DAILY"},  // no EMA break
      {3.0, 0.0, 2.0, 0.01, false, true, false, "TRIGGERED"},       // fast trigger needs none
  };
  for (const auto& c : cases) {
    Fixture f;
    f.opt.fast_daily_trigger = c.fast;
    Values closes(30, 10.0);
    Bars wk = from_closes(closes);
    const double close = c.break_ema ? 10.5 : 9.0;
    wk.close.back() = close;
    wk.open.back() = close / (1.0 + c.body);
    f.set(wk, wk, -0.2);
    f.w.is_pure_weekly = true;
    f.w.weekly_bottom_score = c.score;
    f.w.score_pattern = c.pattern;
    f.w.score_volume = c.volume;
    f.w.weekly_signals = {"WEEKLY_MACD_BULLISH"};
    if (c.shadow) f.w.weekly_signals.push_back("WEEKLY_LOWER_SHADOW");
    Value r = detail::weekly_confirmation(f.w);
    EXPECT_EQ(r["status"], c.status) << c.score << " " << c.body;
    EXPECT_EQ(keys(r["metadata"]), (std::vector<std::string>{"max_high_52w", "current_weekly_close", "rebound_from_low",
                                                             "weekly_bottom_score", "drawdown_threshold"}));
    const std::string s = c.score == 3.9 ? "3.9" : c.score == 4.0 ? "4.0" : "3.0";
    EXPECT_EQ(texts(r["reasons"]).front(), std::string(r["status"] == "TRIGGERED"
                                                           ? "周线超跌企稳(筑底质量得分 " + s + "/10)，周K线阳线突破并获得动能确认"
                                                           : "满足周线超跌企稳(得分 " + s + "/10)，等待周K线实体转强突破"));
  }
}

TEST(OversoldConfirm, DailyLadder) {
  struct Case {
    double dist, body, volume;
    bool fast;
    double min_body;
    std::size_t n;  // 61: the bar before the last is an up bar; 60: a down bar it engulfs
    const char* status;
    const char* reason_start;
  };
  const Case cases[] = {
      // Below both EMAs, no volume: the observation pool.
      {-0.02, 0.0, 1e6, false, 0.015, 61, "WAITING_DAILY", "满足周线超跌+企稳(得分 3.0/10)，已进入观察池"},
      // Volume and a 3 % body above EMA10: the momentum fast track.
      {0.01, 0.03, 5e6, false, 0.015, 61, "TRIGGERED", "【⚡ V型暴力反转直通车】满足复合超跌，日线触发 放量大阳线强势破局 (涨幅 3.0%)"},
      // The same candle engulfing a down bar: a strong reversal names the pattern track.
      {0.01, 0.03, 5e6, false, 0.015, 60, "TRIGGERED", "【⚡ V型暴力反转直通车】满足复合超跌，日线触发 TA-Lib经典强反转形态+放量 (涨幅 3.0%)"},
      // 2.4 %: no fast track, the right-side trigger with a solid candle.
      {0.01, 0.024, 5e6, false, 0.015, 61, "TRIGGERED", "满足周线超跌企稳(筑底质量得分 3.0/10)，且日线已收大阳线右侧突破 EMA20"},
      // A solid body under a higher minimum: the fast track's own 2.5 % limit still applies.
      {0.01, 0.026, 5e6, false, 0.03, 61, "TRIGGERED", "【⚡ V型暴力反转直通车】"},
      // A weak body with breakout and volume.
      {0.01, 0.0123, 5e6, false, 0.015, 61, "WAITING_DAILY", "满足周线超跌企稳(得分 3.0/10)，突破日阳线实体较弱 (1.23% < 1.5%)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.opt.fast_daily_trigger = c.fast;
    f.opt.min_candle_body_pct = c.min_body;
    Bars d = daily_around(10.0, c.n, c.dist, c.body, c.volume);
    Bars wk = from_closes(Values(20, 10.0));
    f.set(wk, d, -0.2);
    f.w.weekly_bottom_score = 3.0;
    Value r = detail::daily_confirmation(f.w);
    const std::string reason = texts(r["reasons"]).front();
    EXPECT_EQ(r["status"], c.status) << reason;
    EXPECT_EQ(reason.rfind(c.reason_start, 0), 0u) << reason << " | " << r["daily_signals"].dump();
    EXPECT_EQ(keys(r["metadata"]),
              (std::vector<std::string>{"max_high_52w", "current_weekly_close", "current_daily_close", "ema20_daily",
                                        "rebound_from_low", "weekly_bottom_score", "drawdown_threshold"}));
  }
}

// Flat, a steep fall to 8.0, a slow recovery to 8.36, then a black bar back to 8.0, a doji at
// 8.0 and a last white bar 8.0 -> 8.125 (a body of exactly 1.5625 %). The last three lows sit at
// 7.8, more than 1 % under the fall's low of 7.92, while the MACD trough of the fall is far
// deeper than anything the recovery leaves: a bottom divergence. Both closes stay under EMA10
// and EMA20, no bar of the last two completes a strong reversal (the doji counts as white and
// does not gap under the black bar), and the body is under the momentum track's 2.5 %.
// With `engulf` the bar before the last is a small black one (8.05 -> 8.0) and the last bar
// engulfs it (7.98 -> 8.08, a body of 1.25 %): a strong reversal beside the divergence.
Bars divergence_daily(double last_volume, bool engulf = false) {
  Values c(40, 10.0);
  for (int i = 1; i <= 20; ++i) c.push_back(10.0 - 0.1 * i);
  for (int i = 1; i <= 12; ++i) c.push_back(8.0 + 0.03 * i);
  for (double x : {8.0, 8.0, engulf ? 8.08 : 8.125}) c.push_back(x);
  Bars b = from_closes(c);
  const std::size_t n = c.size();
  for (std::size_t i = n - 3; i < n; ++i) b.low[i] = 7.8;
  if (engulf) b.open[n - 2] = 8.05, b.open[n - 1] = 7.98;
  b.volume.back() = last_volume;
  return b;
}

TEST(OversoldConfirm, EarlyBird) {
  const std::string pool = "满足周线超跌+企稳(得分 3.0/10)，已进入观察池，正在等待日线右侧突破 EMA20 或左侧强底背离";
  struct Case {
    double min_body;
    double last_volume;  // 5e6 is far above 1.5 x the 20-bar average, 1e6 is the average itself
    bool engulf;
    const char* status;
    std::string reason;
  };
  const double body = 0.125 / 8.0;
  const Case cases[] = {
      // A solid candle (body exactly at the minimum), volume and the divergence: the early bird.
      {body, 5e6, false, "TRIGGERED", "【左侧早鸟狙击】满足周线超跌企稳(得分 3.0/10)，日线出现 底背离 并收真阳线，提前抢跑无需等EMA20"},
      // The minimum a hair above the body: not solid, no breakout either, so the watch list.
      {std::nextafter(body, 1.0), 5e6, false, "WAITING_DAILY", pool},
      // Solid and divergent but without volume.
      {body, 1e6, false, "WAITING_DAILY", pool},
      // A strong reversal too, its body under the pattern track's 1.5 %: the divergence names it.
      {0.01, 5e6, true, "TRIGGERED", "【左侧早鸟狙击】满足周线超跌企稳(得分 3.0/10)，日线出现 底背离 并收真阳线，提前抢跑无需等EMA20"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.opt.min_candle_body_pct = c.min_body;
    f.set(from_closes(Values(20, 10.0)), divergence_daily(c.last_volume, c.engulf), -0.2);
    f.w.weekly_bottom_score = 3.0;
    Value r = detail::daily_confirmation(f.w);
    const auto sig = texts(r["daily_signals"]);
    EXPECT_EQ(r["status"], c.status) << r["daily_signals"].dump();
    EXPECT_EQ(texts(r["reasons"]), std::vector<std::string>{c.reason});
    EXPECT_TRUE(detail::contains(sig, "MACD_DIVERGENCE_BOTTOM"));
    EXPECT_EQ(detail::contains(sig, "TALIB_BULLISH_ENGULFING"), c.engulf);
    EXPECT_FALSE(detail::contains(sig, "BREAK_EMA10"));
    EXPECT_FALSE(detail::contains(sig, "V_REVERSAL_FAST_TRACK"));
    EXPECT_EQ(detail::contains(sig, "EARLY_BIRD_SNIPE"), std::string(c.status) == "TRIGGERED");
    if (std::string(c.status) == "TRIGGERED") {
      EXPECT_EQ(sig.back(), "EARLY_BIRD_SNIPE");
    }
  }
}

TEST(OversoldConfirm, EarlyBirdOnAStrongReversalBelowTheFastTrackBody) {
  // A 1.4 % white candle engulfing the black bar before it, with volume and no divergence: the
  // pattern track needs 1.5 %, so under a 1 % minimum the early bird takes it; under the default
  // 1.5 % minimum the candle is not solid and the breakout waits for a stronger body.
  for (double min_body : {0.01, 0.015}) {
    Fixture f;
    f.opt.min_candle_body_pct = min_body;
    Bars d = daily_around(10.0, 60, 0.01, 0.014, 5e6);
    const std::size_t n = d.close.size();
    ASSERT_LT(d.close[n - 2], d.open[n - 2]);
    ASSERT_LT(d.open[n - 1], d.close[n - 2]);
    ASSERT_GT(d.close[n - 1], d.open[n - 2]);
    f.set(from_closes(Values(20, 10.0)), d, -0.2);
    f.w.weekly_bottom_score = 3.0;
    Value r = detail::daily_confirmation(f.w);
    const auto sig = texts(r["daily_signals"]);
    EXPECT_TRUE(detail::contains(sig, "TALIB_BULLISH_ENGULFING"));
    EXPECT_FALSE(detail::contains(sig, "MACD_DIVERGENCE_BOTTOM"));
    if (min_body == 0.01) {
      EXPECT_EQ(r["status"], "TRIGGERED");
      EXPECT_EQ(texts(r["reasons"]).front(),
                "【左侧早鸟狙击】满足周线超跌企稳(得分 3.0/10)，日线出现 TA-Lib强势反转形态 并收真阳线，提前抢跑无需等EMA20");
    } else {
      EXPECT_EQ(r["status"], "WAITING_DAILY");
      EXPECT_EQ(texts(r["reasons"]).front(),
                "满足周线超跌企稳(得分 3.0/10)，突破日阳线实体较弱 (1.40% < 1.5%)，等待真大阳线强力确认");
    }
  }
}

TEST(OversoldConfirm, FastTriggerBetweenTheAverages) {
  // A decline, then a last close above EMA10 but under EMA20.
  Values c;
  for (int i = 0; i < 40; ++i) c.push_back(12.0 - 0.05 * i);
  for (int i = 0; i < 5; ++i) c.push_back(c.back() * 0.995);
  c.push_back(c.back() * 1.03);
  Bars d = from_closes(c);
  for (bool fast : {true, false}) {
    Fixture f;
    f.opt.fast_daily_trigger = fast;
    f.set(from_closes(Values(20, 10.0)), d, -0.2);
    f.w.weekly_bottom_score = 3.0;
    Value r = detail::daily_confirmation(f.w);
    const auto sig = texts(r["daily_signals"]);
    ASSERT_TRUE(detail::contains(sig, "BREAK_EMA10"));
    EXPECT_FALSE(detail::contains(sig, "BREAK_EMA20"));
    EXPECT_EQ(detail::contains(sig, "BREAK_EMA10_FAST"), fast);
  }
}

}  // namespace
}  // namespace velora::oversold_basing
