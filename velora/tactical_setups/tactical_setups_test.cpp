#include "velora/tactical_setups.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/tactical_setups/internal.hpp"

namespace tactical_setups_test {

namespace ts = velora::tactical_setups;
using velora::Frame;
using velora::Index;
using velora::Value;

namespace {

using velora::kNaN;

// A flat table: close and open `price`, high/low 2 % around it, volume `volume` on every bar.
// Cases then change the bars they are about.
struct Bars {
  std::vector<double> open, high, low, close, volume;

  Bars(std::size_t n, double price = 10.0, double volume_ = 1000.0)
      : open(n, price), high(n, price * 1.02), low(n, price * 0.98), close(n, price), volume(n, volume_) {}

  std::size_t size() const { return close.size(); }
  void last(double o, double h, double l, double c) {
    open.back() = o;
    high.back() = h;
    low.back() = l;
    close.back() = c;
  }
  // Every volume `base`, the last `last_volume`: with integers the 20-bar base is exact.
  void volumes(double base, double last_volume) {
    std::fill(volume.begin(), volume.end(), base);
    volume.back() = last_volume;
  }

  Frame frame(bool row_numbers = false) const {
    Index index = row_numbers ? Index::range(size())
                              : Index(velora::testing::weekdays_from("2024-01-01", size()));
    return Frame(std::move(index), {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
  }
};

// The 20-bar volume ratio of a table whose volumes are `base` but the last: computed here from
// its definition, not through the code under test.
double ratio(double base, double last_volume) { return 20.0 * last_volume / (19.0 * base + last_volume); }

// Reference EMA of span `period` seeded with the mean of the first `period` values.
std::vector<double> ref_ema(const std::vector<double>& x, std::size_t period) {
  std::vector<double> out(x.size(), kNaN);
  if (x.size() < period) return out;
  double seed = 0.0;
  for (std::size_t i = 0; i < period; ++i) seed += x[i];
  out[period - 1] = seed / static_cast<double>(period);
  const double k = 2.0 / (static_cast<double>(period) + 1.0);
  for (std::size_t i = period; i < x.size(); ++i) out[i] = out[i - 1] + k * (x[i] - out[i - 1]);
  return out;
}

ts::OversoldCheck scripted(Value result, int* calls = nullptr) {
  return [result, calls](const Frame&, const Frame*) {
    if (calls) ++*calls;
    return result;
  };
}

void expect_rejected(const ts::DetectorResult& r, double close, const std::string& reason, const char* what) {
  EXPECT_FALSE(r.hit) << what;
  EXPECT_EQ(r.entry_price, close) << what;
  EXPECT_EQ(r.stop_loss, 0.0) << what;
  ASSERT_EQ(r.reasons.size(), 1u) << what;
  EXPECT_EQ(r.reasons[0], reason) << what;
}

const ts::DetectorResult TOO_LITTLE{false, 0.0, 0.0, {"数据不足"}};

}  // namespace

// ---- types and averages ---------------------------------------------------------------------

TEST(TacticalTypes, PatternTexts) {
  const std::pair<ts::TacticalPatternType, const char*> members[] = {
      {ts::TacticalPatternType::BOTTOM_REVERSAL, "BOTTOM_REVERSAL"},
      {ts::TacticalPatternType::MOVING_AVERAGE_STARTUP, "MOVING_AVERAGE_STARTUP"},
      {ts::TacticalPatternType::VOLUME_BREAKOUT, "VOLUME_BREAKOUT"},
      {ts::TacticalPatternType::PULLBACK_LOW_ABSORB, "PULLBACK_LOW_ABSORB"},
  };
  for (const auto& [member, text] : members) {
    EXPECT_EQ(ts::to_string(member), text);
    EXPECT_EQ(ts::parse_tactical_pattern_type(text), member);
    EXPECT_TRUE(member == std::string_view(text));
  }
  EXPECT_THROW(ts::parse_tactical_pattern_type("bottom_reversal"), velora::ValueError);
}

TEST(TacticalAverages, FilledInputAndWarmUp) {
  // Shorter than the period: the filled input itself (leading gap from the first value,
  // inner gap from the last value before it).
  const std::vector<double> gappy = {kNaN, kNaN, 3.0, kNaN, 5.0};
  EXPECT_EQ(ts::_safe_ema(gappy, 10), (std::vector<double>{3.0, 3.0, 3.0, 3.0, 5.0}));
  EXPECT_EQ(ts::_safe_sma(gappy, 6), (std::vector<double>{3.0, 3.0, 3.0, 3.0, 5.0}));
  EXPECT_TRUE(ts::_safe_ema({}, 5).empty());

  // 20 values, period 20: 19 filled inputs, then the first average.
  std::vector<double> x(20);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.0 + static_cast<double>(i);
  x[4] = kNaN;  // filled with x[3] = 4.0
  std::vector<double> filled = x;
  filled[4] = 4.0;
  const auto ema = ts::_safe_ema(x, 20);
  const auto sma = ts::_safe_sma(x, 20);
  ASSERT_EQ(ema.size(), 20u);
  for (std::size_t i = 0; i < 19; ++i) {
    EXPECT_EQ(ema[i], filled[i]) << i;
    EXPECT_EQ(sma[i], filled[i]) << i;
  }
  double mean = 0.0;
  for (double v : filled) mean += v;
  mean /= 20.0;
  EXPECT_NEAR(ema[19], mean, 1e-12);
  EXPECT_NEAR(sma[19], mean, 1e-12);

  // Past the warm-up: the library's average of the filled input.
  std::vector<double> y(40);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = 10.0 + std::sin(static_cast<double>(i));
  y[25] = kNaN;
  std::vector<double> yf = y;
  yf[25] = yf[24];
  const auto want = ref_ema(yf, 10);
  const auto got = ts::_safe_ema(y, 10);
  for (std::size_t i = 9; i < y.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
  const auto got_sma = ts::_safe_sma(y, 5);
  EXPECT_NEAR(got_sma[30], (yf[26] + yf[27] + yf[28] + yf[29] + yf[30]) / 5.0, 1e-12);

  // Nothing to fill from: long enough, the library refuses it.
  EXPECT_THROW(ts::_safe_ema(std::vector<double>(30, kNaN), 10), velora::ValueError);
}

// ---- bottom reversal ------------------------------------------------------------------------

TEST(BottomReversal, QualificationAndCandle) {
  struct Case {
    const char* what;
    std::size_t rows;
    double o, h, l, c;  // the last bar
    double score;
    bool bypass;
    const char* first_reason;  // nullptr: rejected with `reject`
    const char* reject;
  };
  const Case cases[] = {
      {"score 3.0 qualifies", 20, 125, 127, 124, 126, 3.0, false, "超跌筑底质量达标(分值:3.0)", nullptr},
      {"score 2.99 short table", 59, 125, 127, 124, 126, 2.99, false, nullptr, "筑底评分未达标"},
      {"bypass", 20, 125, 127, 124, 126, 0.0, true, "超跌筑底质量达标(分值:0.0)", nullptr},
      // body exactly 0.8 % (1 / 125), no lower shadow
      {"body 0.8%", 20, 125, 126, 125, 126, 4.0, false, "超跌筑底质量达标(分值:4.0)", nullptr},
      {"body under 0.8%", 20, 125, 126, 125, 125.99, 4.0, false, nullptr, "缺少日线反转形态确认"},
      // lower shadow exactly 40 % of the range (2 / 5), falling body
      {"shadow 40%", 20, 12.5, 15, 10, 12, 4.0, false, "超跌筑底质量达标(分值:4.0)", nullptr},
      {"shadow under 40%", 20, 12.5, 15, 10.01, 12, 4.0, false, nullptr, "缺少日线反转形态确认"},
      {"high equals low", 20, 10, 10, 10, 10.05, 4.0, false, nullptr, "缺少日线反转形态确认"},
      // open 0: no body, and min(close, open) is the open, under the low: no shadow either
      {"open zero", 20, 0, 15, 10, 11, 4.0, false, nullptr, "缺少日线反转形态确认"},
  };
  for (const auto& c : cases) {
    Bars b(c.rows);
    b.last(c.o, c.h, c.l, c.c);
    const Frame df = b.frame();
    int calls = 0;
    const auto r = ts::detect_bottom_reversal(df, nullptr, c.score, c.bypass, scripted({{"status", "TRIGGERED"}}, &calls));
    EXPECT_EQ(calls, 0) << c.what;  // under 60 rows the check never runs
    if (c.reject) {
      expect_rejected(r, c.c, c.reject, c.what);
      continue;
    }
    EXPECT_TRUE(r.hit) << c.what;
    EXPECT_EQ(r.entry_price, c.c) << c.what;
    ASSERT_EQ(r.reasons.size(), 3u) << c.what;
    EXPECT_EQ(r.reasons[0], c.first_reason) << c.what;
    EXPECT_EQ(r.reasons[1], "日线收出止跌反转下影或实体阳线") << c.what;
  }
}

TEST(BottomReversal, StopUnderThreeBarLow) {
  // The lowest of the last three lows, wherever it stands among them.
  for (const auto& [third, second] : {std::pair{10.0, 9.5}, std::pair{9.5, 10.0}}) {
    Bars b(25);
    b.low[21] = 9.0;  // four bars back: outside the window
    b.low[22] = third;
    b.low[23] = second;
    b.last(9.9, 10.3, 9.8, 10.0);  // body 1.01 %
    const Frame df = b.frame();
    const auto r = ts::detect_bottom_reversal(df, nullptr, 5.0);
    ASSERT_TRUE(r.hit);
    EXPECT_EQ(r.stop_loss, 9.405) << third;
    EXPECT_EQ(r.reasons[2], "初始形态紧窄止损位绑定近3日低点(9.405)");
    EXPECT_EQ(r.reasons[0], "超跌筑底质量达标(分值:5.0)");
  }
}

TEST(BottomReversal, OversoldCheckScripted) {
  Bars b(60);
  b.last(125, 127, 124, 126);  // a qualifying candle
  const Frame df = b.frame();
  const Frame weekly = Bars(12).frame();
  struct Case {
    const char* what;
    Value result;
    const char* first_reason;  // nullptr: not qualified
  };
  const Case cases[] = {
      {"triggered, low score", {{"status", "TRIGGERED"}, {"weekly_bottom_score", 2.0}}, "超跌筑底质量达标(分值:2.0)"},
      {"waiting, score 3.5", {{"status", "WAITING_DAILY"}, {"weekly_bottom_score", 3.5}}, "超跌筑底质量达标(分值:3.5)"},
      {"score 3.0", {{"status", "NONE"}, {"weekly_bottom_score", 3.0}}, "超跌筑底质量达标(分值:3.0)"},
      {"numeric text score", {{"status", "NONE"}, {"weekly_bottom_score", "4.25"}}, "超跌筑底质量达标(分值:4.2)"},
      {"triggered, no score", {{"status", "TRIGGERED"}}, "超跌筑底质量达标(分值:0.0)"},
      {"alert, score 2.99", {{"status", "OVERSOLD_ALERT"}, {"weekly_bottom_score", 2.99}}, nullptr},
      {"lower-case status", {{"status", "triggered"}, {"weekly_bottom_score", 1.0}}, nullptr},
      {"not a map", Value::array({"TRIGGERED"}), nullptr},
      {"score not a number", {{"status", "TRIGGERED"}, {"weekly_bottom_score", "high"}}, nullptr},
      {"score null", {{"status", "TRIGGERED"}, {"weekly_bottom_score", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const auto r = ts::detect_bottom_reversal(df, &weekly, 0.0, false, scripted(c.result, &calls));
    EXPECT_EQ(calls, 1) << c.what;
    if (!c.first_reason) {
      expect_rejected(r, 126, "筑底评分未达标", c.what);
      continue;
    }
    ASSERT_TRUE(r.hit) << c.what;
    EXPECT_EQ(r.reasons[0], c.first_reason) << c.what;
  }

  // The check sees the caller's tables; a qualifying caller never asks it.
  const Frame* seen_weekly = nullptr;
  std::size_t seen_rows = 0;
  ts::detect_bottom_reversal(df, &weekly, 0.0, false, [&](const Frame& d, const Frame* w) {
    seen_rows = d.rows();
    seen_weekly = w;
    return Value{{"status", "NONE"}};
  });
  EXPECT_EQ(seen_rows, 60u);
  EXPECT_EQ(seen_weekly, &weekly);
  int calls = 0;
  ts::detect_bottom_reversal(df, nullptr, 0.0, true, scripted({{"status", "TRIGGERED"}}, &calls));
  ts::detect_bottom_reversal(df, nullptr, 3.0, false, scripted({{"status", "TRIGGERED"}}, &calls));
  EXPECT_EQ(calls, 0);

  // A check that fails in any way is "not qualified", never an error.
  const ts::OversoldCheck failing[] = {
      [](const Frame&, const Frame*) -> Value { throw velora::ValueError("boom"); },
      [](const Frame&, const Frame*) -> Value { throw std::runtime_error("boom"); },
      [](const Frame&, const Frame*) -> Value { throw velora::KeyError("close"); },
  };
  for (const auto& check : failing) expect_rejected(ts::detect_bottom_reversal(df, nullptr, 0.0, false, check), 126,
                                                    "筑底评分未达标", "failing check");
}

TEST(BottomReversal, TooLittleDataAndMissingColumns) {
  EXPECT_EQ(ts::detect_bottom_reversal(Frame{}), TOO_LITTLE);
  const Frame short_df = Bars(19).frame();
  EXPECT_EQ(ts::detect_bottom_reversal(short_df, nullptr, 9.0), TOO_LITTLE);
  Frame no_high = Bars(20).frame();
  no_high.drop("high");
  EXPECT_THROW(ts::detect_bottom_reversal(no_high, nullptr, 9.0), velora::KeyError);
}

// ---- moving-average startup -----------------------------------------------------------------

TEST(MaStartup, FlatBaseAndStops) {
  // Flat closes: EMA10 = EMA20 = 10 exactly, EMA20 level with two bars back, the close on it.
  struct Case {
    const char* what;
    double last_low_min;  // lowest low of the last five bars
    double stop;
    const char* stop_text;
  };
  const Case cases[] = {
      {"average wins", 9.8, 9.85, "9.850"},       // max(9.85, 9.702)
      {"five-bar low wins", 9.96, 9.8604, "9.860"},  // max(9.85, 9.8604)
  };
  for (const auto& c : cases) {
    Bars b(30);
    for (std::size_t i = 25; i < 30; ++i) b.low[i] = 9.99;
    b.low[26] = c.last_low_min;
    b.low[20] = 5.0;  // ten bars back: outside the window
    const Frame df = b.frame();
    const auto r = ts::detect_ma_startup(df);
    ASSERT_TRUE(r.hit) << c.what;
    EXPECT_EQ(r.entry_price, 10.0);
    EXPECT_EQ(r.stop_loss, c.stop) << c.what;
    EXPECT_EQ(r.reasons, (std::vector<std::string>{"EMA10与EMA20高度粘合(0.00%)后翘头向上", "价格温和站上EMA20且量比适中(1.00)",
                                                   std::string("初始止损锚定启动平台低点(") + c.stop_text + ")"}))
        << c.what;
  }
}

TEST(MaStartup, Rejections) {
  // Volume bounds with exact ratios: 361 / 380 = 0.95, 19 / 9.5 = 2.0.
  struct VolCase {
    double base, last;
    const char* reject;  // nullptr: passes
  };
  const VolCase vols[] = {
      {381, 361, nullptr},
      {381, 360, "量能不符合温和启动(量比:0.95)"},  // 0.9475
      {9, 19, nullptr},
      {9, 20, "量能不符合温和启动(量比:2.09)"},
      {0, 0, nullptr},  // no volume base: ratio 1.0
  };
  for (const auto& v : vols) {
    Bars b(30);
    b.volumes(v.base, v.last);
    const Frame df = b.frame();
    const auto r = ts::detect_ma_startup(df);
    if (v.reject) expect_rejected(r, 10.0, v.reject, v.reject);
    else EXPECT_TRUE(r.hit) << v.base << " " << v.last;
  }

  // EMA20 dipping below its value two bars back.
  {
    Bars b(30);
    b.close.back() = 9.99;
    const Frame df = b.frame();
    expect_rejected(ts::detect_ma_startup(df), 9.99, "EMA20尚未拐头向上", "dip");
  }
  // EMA20 below the previous bar's but above its value two bars back: the turn test passes
  // and the close, under the average, fails the next one.
  {
    Bars b(30);
    b.close[28] = 10.5;
    b.close.back() = 10.04;
    const Frame df = b.frame();
    const auto e20 = ref_ema(b.close, 20);
    ASSERT_LT(e20[29], e20[28]);
    ASSERT_GT(e20[29], e20[27]);
    expect_rejected(ts::detect_ma_startup(df), 10.04, "收盘未站稳EMA20或偏离过大", "turn against two bars back");
  }
  // An average of 0: ratio 1.0.
  {
    Bars b(30, 0.0);
    const Frame df = b.frame();
    expect_rejected(ts::detect_ma_startup(df), 0.0, "均线发散过大(100.00%)", "zero");
  }
  // Geometric growth g per bar settles EMA_n at close * a (1 + g) / (g + a), a = 2 / (n + 1),
  // so the close stands 9.5 g / (1 + g) above EMA20 and the averages apart by
  // g (a10 - a20) / (a20 (g + a10)). Over 300 bars the start is forgotten.
  auto growth = [](double g) {
    Bars b(300);
    for (std::size_t i = 0; i < b.size(); ++i) {
      const double p = 10.0 * std::pow(1.0 + g, static_cast<double>(i) - 299.0);
      b.open[i] = b.close[i] = p;
      b.high[i] = p * 1.01;
      b.low[i] = p * 0.99;
    }
    return b.frame();
  };
  const Frame g25 = growth(0.0025);  // 2.37 % above, 1.23 % apart: a hit
  const Frame g27 = growth(0.0027);  // 2.56 % above, 1.33 % apart
  const Frame g40 = growth(0.0040);  // 3.8 % above, 1.9 % apart
  EXPECT_TRUE(ts::detect_ma_startup(g25).hit);
  expect_rejected(ts::detect_ma_startup(g27), 10.0, "收盘未站稳EMA20或偏离过大", "2.56 % above");
  const double a10 = 2.0 / 11.0, a20 = 2.0 / 21.0, g = 0.004;
  const double squeeze = g * (a10 - a20) / (a20 * (g + a10));
  char text[64];
  std::snprintf(text, sizeof text, "均线发散过大(%.2f%%)", squeeze * 100.0);
  expect_rejected(ts::detect_ma_startup(g40), 10.0, text, "apart");

  // The averages come first: no volume column fails even a price rejection.
  Frame no_volume = g40;
  no_volume.drop("volume");
  EXPECT_THROW(ts::detect_ma_startup(no_volume), velora::KeyError);
  const Frame short_df = Bars(29).frame();
  EXPECT_EQ(ts::detect_ma_startup(short_df), TOO_LITTLE);
  EXPECT_EQ(ts::detect_ma_startup(Frame{}), TOO_LITTLE);
}

// ---- volume breakout ------------------------------------------------------------------------

namespace {
// 30 quiet bars (high 10.2) and a breakout bar: open 10.2, high 10.55, low 10.0, close 10.5,
// volume ratio exactly 1.45 (551 over a base of 371).
Bars breakout_bars() {
  Bars b(30, 10.0, 371);
  b.last(10.2, 10.55, 10.0, 10.5);
  b.volume.back() = 551;
  return b;
}
}  // namespace

TEST(VolumeBreakout, WorkedHit) {
  const Frame df = breakout_bars().frame();
  const auto r = ts::detect_volume_breakout(df);
  ASSERT_TRUE(r.hit);
  EXPECT_EQ(r.entry_price, 10.5);
  EXPECT_EQ(r.stop_loss, 9.95);
  EXPECT_EQ(r.reasons, (std::vector<std::string>{"有效放量突破前20日颈线平台(10.200)", "坚挺大阳线实体(2.94%)且量能爆发(1.45倍)",
                                                 "试探底仓(30%)，实体中轴(10.350)预警，大阳线低点(9.950)止损"}));
}

TEST(VolumeBreakout, Conditions) {
  struct Case {
    const char* what;
    void (*edit)(Bars&);
    const char* reject;  // nullptr: hit
  };
  const Case cases[] = {
      {"close equals the box high", [](Bars& b) { b.high[20] = 10.5; }, "未突破前20日高点"},
      {"box starts 20 bars back", [](Bars& b) { b.high[9] = 10.6; }, "未突破前20日高点"},
      {"21 bars back is outside", [](Bars& b) { b.high[8] = 12.0; }, nullptr},
      {"own high never counts", [](Bars& b) { b.high.back() = 10.5; }, nullptr},
      // body exactly 2 % (0.25 / 12.5), then 1.92 %
      {"body exactly 2%", [](Bars& b) { b.last(12.5, 12.8, 12.4, 12.75); }, nullptr},
      {"body under 2%", [](Bars& b) { b.last(12.5, 12.8, 12.4, 12.74); }, "突破实体不足2%(当前:1.92%)"},
      {"open zero", [](Bars& b) { b.open.back() = 0.0; }, "突破实体不足2%(当前:0.00%)"},
      // upper shadow exactly 35 % (7 of a 20 range), then 36 %
      {"shadow 35%", [](Bars& b) { b.last(22.0, 30.0, 10.0, 23.0); }, nullptr},
      {"shadow 36%", [](Bars& b) { b.last(22.0, 30.0, 10.0, 22.8); }, "冲高回落长上影滞涨风险"},
      {"high equals low skips shadow", [](Bars& b) { b.last(10.2, 10.5, 10.5, 10.5); }, nullptr},
      {"ratio 1.44", [](Bars& b) { b.volume.back() = 546; }, "突破量能不足1.5倍(量比:1.44)"},
      {"ratio 1.47", [](Bars& b) { b.volume.back() = 559; }, nullptr},
  };
  for (const auto& c : cases) {
    Bars b = breakout_bars();
    c.edit(b);
    const Frame df = b.frame();
    const auto r = ts::detect_volume_breakout(df);
    if (c.reject) expect_rejected(r, b.close.back(), c.reject, c.what);
    else EXPECT_TRUE(r.hit) << c.what << ": " << (r.reasons.empty() ? "" : r.reasons[0]);
  }
  // the ratio texts match their definition
  EXPECT_LT(ratio(371, 546), 1.45);
  EXPECT_GT(ratio(371, 559), 1.465);

  Frame no_volume = breakout_bars().frame();
  no_volume.drop("volume");
  EXPECT_THROW(ts::detect_volume_breakout(no_volume), velora::KeyError);
  const Frame short_df = Bars(29).frame();
  EXPECT_EQ(ts::detect_volume_breakout(short_df), TOO_LITTLE);
}

// ---- pullback low-absorb --------------------------------------------------------------------

TEST(PullbackLowAbsorb, FlatTrendHitAndStop) {
  Bars b(55);
  b.last(10.0, 10.1, 9.9, 10.0);
  const Frame df = b.frame();
  const auto r = ts::detect_pullback_low_absorb(df);
  ASSERT_TRUE(r.hit);
  EXPECT_EQ(r.stop_loss, 9.8208);  // min(9.9 x 0.992, 10 x 0.985)
  EXPECT_EQ(r.reasons, (std::vector<std::string>{"顺势站稳EMA53，回抽EMA20支撑区(偏离:0.00%)", "成交量极度萎缩至地量(1.00倍)，洗盘抛压衰竭",
                                                 "黄金第二买点(建议仓位70%)，初始防守止损位(9.821)"}));
  Bars high_low(55);
  high_low.last(10.0, 10.1, 9.95, 10.0);
  const Frame df2 = high_low.frame();
  EXPECT_EQ(ts::detect_pullback_low_absorb(df2).stop_loss, 9.85);  // the average wins
}

TEST(PullbackLowAbsorb, Conditions) {
  // Flat at 10 but the last close c: EMA_n = 10 + a_n (c - 10).
  auto ema_last = [](double c, double n) { return 10.0 + 2.0 / (n + 1.0) * (c - 10.0); };
  struct Case {
    const char* what;
    double close;
    double open;
    double base_volume, last_volume;
    std::string reject;  // empty: hit
  };
  const double d_up = (10.2 - ema_last(10.2, 20)) / ema_last(10.2, 20);
  char far_text[64];
  std::snprintf(far_text, sizeof far_text, "偏离EMA20过远(偏离:%.2f%%)", d_up * 100.0);
  const Case cases[] = {
      {"under EMA53 by more than 1.5%", 9.8, 9.8, 1000, 1000, "处于EMA53下方弱势趋势"},
      {"inside the 1.5% band", 9.86, 9.86, 1000, 1000, ""},
      {"too far above EMA20", 10.2, 10.2, 1000, 1000, far_text},
      {"just inside 1.8%", 10.19, 10.19, 1000, 1000, ""},
      {"ratio exactly 1.05", 10.0, 10.0, 379, 399, ""},
      {"ratio 1.06", 10.0, 10.0, 379, 403, "回踩未见地量(当前量比:1.06 > 1.0)"},
      {"no volume base", 10.0, 10.0, 0, 0, ""},
      {"open zero skips the body", 10.0, 0.0, 1000, 1000, ""},
  };
  for (const auto& c : cases) {
    Bars b(60);
    b.last(c.open, c.close * 1.01, c.close * 0.99, c.close);
    b.volumes(c.base_volume, c.last_volume);
    const Frame df = b.frame();
    const auto r = ts::detect_pullback_low_absorb(df);
    if (c.reject.empty()) {
      EXPECT_TRUE(r.hit) << c.what << ": " << (r.reasons.empty() ? "" : r.reasons[0]);
    }
    else expect_rejected(r, c.close, c.reject, c.what);
  }
  // the fixtures sit where their names say
  EXPECT_LT(9.8, 0.985 * ema_last(9.8, 53));
  EXPECT_GT(9.86, 0.985 * ema_last(9.86, 53));
  EXPECT_GT(d_up, 0.018);
  EXPECT_LT((10.19 - ema_last(10.19, 20)) / ema_last(10.19, 20), 0.018);
  EXPECT_NEAR(ratio(379, 403), 1.06, 0.001);

  // Far under a risen EMA20 while still over the slower EMA53: the distance counts both ways.
  {
    Bars b(60);
    for (std::size_t i = 45; i < 59; ++i) b.open[i] = b.close[i] = 11.0;
    b.open.back() = b.close.back() = 10.5;
    const Frame df = b.frame();
    const double e20 = ref_ema(b.close, 20).back();
    ASSERT_GT(10.5, 0.985 * ref_ema(b.close, 53).back());
    char text[64];
    std::snprintf(text, sizeof text, "偏离EMA20过远(偏离:%.2f%%)", (10.5 - e20) / e20 * 100.0);
    expect_rejected(ts::detect_pullback_low_absorb(df), 10.5, text, "under a risen EMA20");
  }
  // A falling body of exactly 1.8 % (2.25 / 125) passes; a little more fails.
  for (const auto& [close, reject] : {std::pair<double, const char*>{122.75, nullptr}, {122.74, "实体大阴线破位风险(-1.81%)"}}) {
    Bars b(60, 122.75);
    b.last(125.0, 125.5, 122.0, close);
    const Frame df = b.frame();
    const auto r = ts::detect_pullback_low_absorb(df);
    if (reject) expect_rejected(r, close, reject, "falling body");
    else EXPECT_TRUE(r.hit);
  }
  const Frame short_df = Bars(54).frame();
  EXPECT_EQ(ts::detect_pullback_low_absorb(short_df), TOO_LITTLE);
}

// ---- scan -----------------------------------------------------------------------------------

TEST(TacticalScan, RowLimitsOrderAndDetails) {
  int calls = 0;
  const auto none = scripted({{"status", "NONE"}, {"weekly_bottom_score", 0.0}}, &calls);

  // 29 rows: nothing runs.
  const Frame df29 = Bars(29).frame();
  EXPECT_TRUE(ts::scan_tactical_setups(df29, {.oversold_score = 9.0}, none).empty());
  EXPECT_TRUE(ts::scan_tactical_setups(Frame{}).empty());

  // A flat table hits the startup and (from 55 rows) the pullback; with a qualifying score the
  // bottom reversal too (its lower shadow is half the range).
  const Frame df40 = Bars(40).frame();
  const Frame df60 = Bars(60).frame();
  auto types = [](const std::vector<ts::TacticalSetupSignal>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.emplace_back(ts::to_string(x.pattern_type));
    return out;
  };
  EXPECT_EQ(types(ts::scan_tactical_setups(df40, {}, none)),
            (std::vector<std::string>{"MOVING_AVERAGE_STARTUP"}));
  EXPECT_EQ(types(ts::scan_tactical_setups(df60, {}, none)),
            (std::vector<std::string>{"MOVING_AVERAGE_STARTUP", "PULLBACK_LOW_ABSORB"}));
  EXPECT_EQ(calls, 1);  // only the 60-row table reaches the check

  const auto all = ts::scan_tactical_setups(df60, {.symbol = "510300", .oversold_score = 3.0}, none);
  ASSERT_EQ(types(all), (std::vector<std::string>{"BOTTOM_REVERSAL", "MOVING_AVERAGE_STARTUP", "PULLBACK_LOW_ABSORB"}));
  const auto br = ts::detect_bottom_reversal(df60, nullptr, 3.0);
  const ts::TacticalSetupSignal want_br{ts::TacticalPatternType::BOTTOM_REVERSAL, "🧱 底部反转 (抄底)", "510300",
                                        "2024-03-22", true, "L3", br.entry_price, br.stop_loss, 0.5, 8.5, br.reasons,
                                        {{"oversold_score", 3.0}}};
  EXPECT_EQ(all[0], want_br);
  EXPECT_EQ(all[0].stop_loss, 9.702);  // 9.8 x 0.99
  EXPECT_EQ(all[1].label, "✨ 均线启动 (初动)");
  EXPECT_EQ(all[1].signal_tier, "L2");
  EXPECT_EQ(all[1].suggested_weight_pct, 0.3);
  EXPECT_EQ(all[1].score, 7.8);
  EXPECT_TRUE(all[1].details.empty());
  EXPECT_EQ(all[2].label, "🎯 缩量回踩 (低吸二买)");
  EXPECT_EQ(all[2].signal_tier, "L3");
  EXPECT_EQ(all[2].suggested_weight_pct, 0.7);
  EXPECT_EQ(all[2].score, 9.0);
  for (const auto& s : all) {
    EXPECT_TRUE(s.is_triggered);
    EXPECT_EQ(s.entry_price, 10.0);
    EXPECT_EQ(s.reasons.size(), 3u);
  }

  // Qualified through the detector's own check: the details keep the caller's score.
  const auto own = ts::scan_tactical_setups(
      df60, {}, scripted({{"status", "TRIGGERED"}, {"weekly_bottom_score", 2.0}}));
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own[0].pattern_type, ts::TacticalPatternType::BOTTOM_REVERSAL);
  EXPECT_EQ(own[0].details, (std::vector<std::pair<std::string, double>>{{"oversold_score", 0.0}}));
  EXPECT_EQ(own[0].reasons[0], "超跌筑底质量达标(分值:2.0)");
  EXPECT_EQ(own[0].symbol, "TARGET");

  // The breakout's label, tier, weight and score.
  Bars b = breakout_bars();
  const Frame bo = b.frame();
  const auto sig = ts::scan_tactical_setups(bo, {}, none);
  ASSERT_EQ(types(sig), (std::vector<std::string>{"VOLUME_BREAKOUT"}));
  EXPECT_EQ(sig[0].label, "🚀 放量突破 (点火)");
  EXPECT_EQ(sig[0].signal_tier, "L3");
  EXPECT_EQ(sig[0].suggested_weight_pct, 0.3);
  EXPECT_EQ(sig[0].score, 8.2);
  EXPECT_EQ(sig[0].stop_loss, 9.95);
}

TEST(TacticalScan, DateForms) {
  const Frame by_row = Bars(35).frame(true);
  EXPECT_EQ(ts::scan_tactical_setups(by_row).at(0).date, "34");
  Frame timed = Bars(35).frame();
  auto stamps = velora::testing::weekdays_from("2024-01-01", 35);
  for (auto& t : stamps) t += std::chrono::hours(15);
  timed.set_index(Index(stamps));
  EXPECT_EQ(ts::scan_tactical_setups(timed).at(0).date, "2024-02-16");
}

TEST(TacticalScan, RealMarketsEveryFriday) {
  // Each table cut at every Friday from its 60th bar, the real oversold check included.
  for (const char* name : {"510300", "512480", "159915_2013_2015"}) {
    const Frame full = Frame::read_csv(velora::testing::data_path(std::string("market/") + name + ".csv"));
    const auto& stamps = full.index().timestamps();
    std::size_t hits = 0;
    for (std::size_t end = 60; end <= full.rows(); ++end) {
      if (velora::time::weekday(stamps[end - 1]) != 4) continue;
      const Frame cut = full.head(end);
      std::vector<ts::TacticalSetupSignal> signals;
      ASSERT_NO_THROW(signals = ts::scan_tactical_setups(cut, {.symbol = name})) << name << " " << end;
      int last_kind = -1;
      for (const auto& s : signals) {
        EXPECT_EQ(s.reasons.size(), 3u);
        EXPECT_LT(s.stop_loss, s.entry_price) << name << " " << s.date << " " << ts::to_string(s.pattern_type);
        EXPECT_GT(static_cast<int>(s.pattern_type), last_kind);
        last_kind = static_cast<int>(s.pattern_type);
        EXPECT_EQ(s.date, full.index().label_text(end - 1));
        ++hits;
      }
    }
    EXPECT_GT(hits, 0u) << name;
  }
}

// The detectors read the last bar and the bars before it by position, and the bottom
// reversal hands a given weekly table to the oversold check, which must not swallow its
// refusal: bars or weeks in any other order than their dates are refused, never judged.
TEST(TacticalDates, DetectorsOverBarsInEveryOrder) {
  const Frame daily = Frame::read_csv(velora::testing::data_path("market/510300.csv")).tail(150);
  std::vector<std::size_t> fridays;
  for (std::size_t i = 0; i < daily.rows(); ++i)
    if (velora::time::weekday(daily.index().timestamp(i)) == 4) fridays.push_back(i);
  const Frame weekly = daily.take(fridays);
  const auto text = [](const ts::DetectorResult& r) {
    std::string s = std::to_string(r.hit) + "," + std::to_string(r.entry_price) + "," + std::to_string(r.stop_loss);
    for (const auto& reason : r.reasons) s += "," + reason;
    return s;
  };
  const auto scan_text = [](const std::vector<ts::TacticalSetupSignal>& signals) {
    std::string s;
    for (const auto& sig : signals) s += std::string(ts::to_string(sig.pattern_type)) + sig.date + ";";
    return s;
  };
  using velora::testing::expect_date_rule;
  const struct {
    const char* name;
    std::function<std::string(const Frame&)> answer;
  } detectors[] = {
      {"detect_bottom_reversal", [&](const Frame& t) { return text(ts::detect_bottom_reversal(t)); }},
      {"detect_ma_startup", [&](const Frame& t) { return text(ts::detect_ma_startup(t)); }},
      {"detect_volume_breakout", [&](const Frame& t) { return text(ts::detect_volume_breakout(t)); }},
      {"detect_pullback_low_absorb", [&](const Frame& t) { return text(ts::detect_pullback_low_absorb(t)); }},
      {"scan_tactical_setups", [&](const Frame& t) { return scan_text(ts::scan_tactical_setups(t)); }},
  };
  for (const auto& d : detectors) expect_date_rule(d.name, daily, d.answer);
  // The weekly table, in turn.
  expect_date_rule("detect_bottom_reversal df_weekly", weekly,
                   [&](const Frame& w) { return text(ts::detect_bottom_reversal(daily, &w)); });
  expect_date_rule("scan_tactical_setups df_weekly", weekly, [&](const Frame& w) {
    return scan_text(ts::scan_tactical_setups(daily, {.df_weekly = std::make_shared<const Frame>(w)}));
  });
}

}  // namespace tactical_setups_test
