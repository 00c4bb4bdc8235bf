#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"

namespace setup_radar_anomaly_test {

namespace sr = velora::setup_radar;
using velora::Frame;
using velora::Index;
using velora::Value;

namespace {

struct Bar {
  double o, h, l, c, v;
};

Frame table(const std::vector<Bar>& bars) {
  std::vector<double> o, h, l, c, v;
  for (const Bar& b : bars) {
    o.push_back(b.o), h.push_back(b.h), l.push_back(b.l), c.push_back(b.c), v.push_back(b.v);
  }
  return Frame(Index(velora::testing::dates_from("2024-01-01", bars.size())),
               {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// n - 1 quiet bars (close 200, true range 1, volume 1000, so ATR20 is exactly 1) and `last`.
constexpr Bar kQuiet{200.0, 200.5, 199.5, 200.0, 1000.0};
Frame quiet_then(std::size_t n, Bar last) {
  std::vector<Bar> bars(n - 1, kQuiet);
  bars.push_back(last);
  return table(bars);
}

// A rising bar: body 2 of range 4 (body ratio 0.5), upper shadow 2, no lower shadow, true
// range 4 (4 x ATR), close 199 = 0.995 x the prior high of 200 (exactly, in doubles).
constexpr Bar kBreakout{197.0, 201.0, 197.0, 199.0, 3000.0};

std::string kind(const Value& m) { return m.at("vol_anomaly_type").get<std::string>(); }

TEST(RadarAnomaly, ShortTablesAndWindows) {
  const Value neutral = sr::classify_volume_price_anomaly(Frame{});
  EXPECT_EQ(neutral, (Value{{"vol_anomaly_type", "NONE"}, {"vol_anomaly_cn", "正常量能"}, {"vol_zscore", 0.0},
                            {"vol_percentile", 50.0}, {"range_atr_ratio", 1.0}, {"body_ratio", 0.5}}));
  const Frame nine = quiet_then(9, kBreakout);
  EXPECT_EQ(sr::classify_volume_price_anomaly(nine, {.vol_ratio = 5.0}), neutral);

  // Ten rows: no z-score history, no ATR (ratio 1.0), prior high = the last close.
  sr::SetupRadarProfile loose;
  loose.anomaly_atr_expansion_min = 1.0;
  Frame ten = quiet_then(10, {197.0, 201.0, 197.0, 199.0, 1000.0});
  Value m = sr::classify_volume_price_anomaly(ten, {.cfg = &loose, .vol_ratio = 2.0, .change_pct = 1.5});
  EXPECT_EQ(m.at("vol_zscore"), 0.0);
  EXPECT_EQ(m.at("range_atr_ratio"), 1.0);
  EXPECT_EQ(m.at("body_ratio"), 0.5);
  EXPECT_EQ(kind(m), "BREAKOUT_EXPANSION");  // prior high is the close itself
  // Eleven rows: the ten closes before the last count; 200 > 199 / 0.995 is not cleared.
  std::vector<Bar> eleven(10, {200.0, 200.5, 199.5, 200.2, 1000.0});
  eleven.push_back({197.0, 201.0, 197.0, 199.0, 1000.0});
  const Frame t11 = table(eleven);
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(t11, {.cfg = &loose, .vol_ratio = 2.0, .change_pct = 1.5})),
            "REGULAR_SURGE");

  // 21 rows: the z-score still needs one more row, the ATR exists (its last value).
  const Frame t21 = quiet_then(21, kBreakout);
  m = sr::classify_volume_price_anomaly(t21);
  EXPECT_EQ(m.at("vol_zscore"), 0.0);
  EXPECT_EQ(m.at("range_atr_ratio"), 3.48);  // 4 / the last ATR20, (19 x 1 + 4) / 20
  // 22 rows: a flat history has deviation 0, raised to 0.15.
  const Frame t22 = quiet_then(22, kBreakout);
  m = sr::classify_volume_price_anomaly(t22);
  const double z = (std::log(3001.0) - std::log(1001.0)) / 0.15;
  EXPECT_NEAR(m.at("vol_zscore").get<double>(), std::round(z * 100) / 100, 1e-12);
  EXPECT_EQ(m.at("range_atr_ratio"), 4.0);
  // A shorter window needs fewer rows.
  sr::SetupRadarProfile w5;
  w5.vol_daily_window = 5;
  const Frame t10 = quiet_then(10, kBreakout);
  EXPECT_GT(sr::classify_volume_price_anomaly(t10, {.cfg = &w5}).at("vol_zscore").get<double>(), 7.0);
}

TEST(RadarAnomaly, ZScoreUsesLogVolumeAndPopulationDeviation) {
  // Volumes alternating 1000 / 3000 before the last bar: population deviation of the logs.
  std::vector<Bar> bars;
  for (int i = 0; i < 30; ++i) bars.push_back({200, 200.5, 199.5, 200, i % 2 ? 3000.0 : 1000.0});
  bars.push_back({200, 200.5, 199.5, 200, 5000.0});
  const Frame t = table(bars);
  const double a = std::log(1001.0), b = std::log(3001.0);
  const double mean = (a + b) / 2, sd = (b - a) / 2;
  const double z = (std::log(5001.0) - mean) / sd;
  EXPECT_NEAR(sr::classify_volume_price_anomaly(t).at("vol_zscore").get<double>(), std::round(z * 100) / 100, 1e-12);
}

TEST(RadarAnomaly, Percentile) {
  std::vector<Bar> bars;
  for (int i = 0; i < 150; ++i) bars.push_back({200, 200.5, 199.5, 200, 1000.0 + i});
  bars.push_back({200, 200.5, 199.5, 200, 5000.0});
  auto percentile = [](const std::vector<Bar>& b) {
    const Frame t = table(b);
    return sr::classify_volume_price_anomaly(t).at("vol_percentile").get<double>();
  };
  EXPECT_EQ(percentile(bars), 100.0);
  bars.back().v = 10.0;
  EXPECT_EQ(percentile(bars), 0.8);  // the lowest of the last 120: 1 / 120, rounded
  bars.resize(40);
  bars.back().v = 10.0;
  EXPECT_EQ(percentile(bars), 2.5);  // 1 / 40
  bars.back().v = 1020.0;
  EXPECT_EQ(percentile(bars), 55.0);  // 22 of 40 at or below it, itself included
}

TEST(RadarAnomaly, BreakoutBoundsAreInclusive) {
  const Frame t = quiet_then(40, kBreakout);
  sr::SetupRadarProfile at_bound;
  at_bound.anomaly_atr_expansion_min = 4.0;  // the bar's range is exactly 4 ATR
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(t, {.cfg = &at_bound, .change_pct = 1.5})), "BREAKOUT_EXPANSION");
  sr::SetupRadarProfile above = at_bound;
  above.anomaly_atr_expansion_min = 4.000001;
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(t, {.cfg = &above, .change_pct = 1.5})), "NONE");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(t, {.cfg = &at_bound, .change_pct = 1.49})), "NONE");
  // A close under 0.995 x the prior high, a smaller body, a quiet volume: no breakout.
  sr::SetupRadarProfile near_bound = at_bound;
  near_bound.anomaly_atr_expansion_min = 3.9;
  std::vector<Bar> higher(39, {200.01, 200.51, 199.51, 200.01, 1000.0});
  higher.push_back(kBreakout);
  const Frame higher_prior = table(higher);
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(higher_prior, {.cfg = &near_bound, .change_pct = 1.5})), "NONE");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(t, {.cfg = &near_bound, .change_pct = 1.5})), "BREAKOUT_EXPANSION");
  Frame small_body = quiet_then(40, {197.1, 201.0, 197.0, 199.0, 3000.0});
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(small_body, {.cfg = &at_bound, .change_pct = 1.5})), "NONE");
  Frame quiet_volume = quiet_then(40, {197.0, 201.0, 197.0, 199.0, 1000.0});
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(quiet_volume, {.cfg = &at_bound, .change_pct = 1.5})), "NONE");
  // Heavy volume by ratio alone: 1.1 x min_vol_ratio.
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(quiet_volume, {.cfg = &at_bound, .vol_ratio = 1.66, .change_pct = 1.5})),
            "BREAKOUT_EXPANSION");
}

TEST(RadarAnomaly, KindsAndTheirPriority) {
  // Hammer-like bar: long lower shadow (ratio 0.5), rising, heavy volume, body 0.25.
  const Frame hammer = quiet_then(40, {198.0, 199.0, 195.0, 198.5, 3000.0});
  struct Case {
    const char* what;
    sr::AnomalyOptions opt;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"below EMA with a lower shadow", {.dist_to_ema20 = -0.035}, "STOPPING_VOLUME"},
      {"a little closer to EMA", {.dist_to_ema20 = -0.0349}, "NONE"},
      {"oversold lets a bar above EMA count", {.dist_to_ema20 = 0.01, .oversold_status = "TRIGGERED"}, "STOPPING_VOLUME"},
      {"waiting daily counts too", {.oversold_status = "WAITING_DAILY"}, "STOPPING_VOLUME"},
      {"other status does not", {.oversold_status = "NONE"}, "NONE"},
  };
  for (const Case& c : cases) EXPECT_EQ(kind(sr::classify_volume_price_anomaly(hammer, c.opt)), c.want) << c.what;

  // Stopping volume outranks a breakout on the same bar (lower shadow 0.25 on a rising bar).
  sr::SetupRadarProfile loose;
  loose.anomaly_atr_expansion_min = 1.0;
  const Frame both = quiet_then(40, {198.0, 200.0, 197.0, 199.9, 3000.0});  // body .633, lower .333
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(both, {.cfg = &loose, .change_pct = 1.5})), "BREAKOUT_EXPANSION");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(both, {.cfg = &loose, .change_pct = 1.5, .dist_to_ema20 = -0.04})),
            "STOPPING_VOLUME");

  // Churning: high position, small change, long upper shadow; it outranks stopping volume.
  const Frame spinning = quiet_then(40, {199.0, 203.0, 197.0, 199.5, 3000.0});  // upper .583, lower .333
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(spinning, {.dist_to_ema20 = 0.035})), "CHURNING_STAGNATION");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(spinning, {.change_pct = 0.81, .dist_to_ema20 = 0.035})), "NONE");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(
                spinning, {.change_pct = -0.8, .dist_to_ema20 = 0.02, .side_state_code = "RIGHT_ACTIVE",
                            .oversold_status = "TRIGGERED"})),
            "CHURNING_STAGNATION");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(spinning, {.dist_to_ema20 = 0.02, .side_state_code = "RIGHT_CONFIRMED"})),
            "NONE");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(spinning, {.dist_to_ema20 = 0.02, .side_state_code = "RIGHT_EXTENDED"})),
            "CHURNING_STAGNATION");
  // A large falling body in a high position is churning too.
  const Frame red = quiet_then(40, {201.0, 201.5, 199.0, 199.5, 3000.0});  // body .6, lower .2
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(red, {.dist_to_ema20 = 0.04})), "CHURNING_STAGNATION");
  // Panic: a falling body of >= 0.55 closing near its low, change <= -1.8.
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(red, {.change_pct = -1.8})), "PANIC_BREAKDOWN");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(red, {.change_pct = -1.79})), "NONE");
  const Frame thin_red = quiet_then(40, {200.9, 201.5, 199.0, 199.6, 3000.0});  // body .52
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(thin_red, {.change_pct = -2.0})), "NONE");
}

TEST(RadarAnomaly, SurgeAndDryUp) {
  const Frame plain = quiet_then(40, kQuiet);
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(plain, {.vol_ratio = 1.5})), "REGULAR_SURGE");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(plain, {.vol_ratio = 1.49})), "NONE");
  // The lowest volume of the pool: z far below -1.8, percentile 1 / 40.
  const Frame dry = quiet_then(40, {200, 200.5, 199.5, 200, 100.0});
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(dry)), "VOLUME_DRY_UP");
  // The same volume with most of the history below it: percentile above 15, no dry-up.
  std::vector<Bar> bars(39, {200, 200.5, 199.5, 200, 100000.0});
  for (int i = 0; i < 19; ++i) bars[i].v = 50.0;
  bars.push_back({200, 200.5, 199.5, 200, 100.0});
  const Frame many_lower = table(bars);
  const Value m = sr::classify_volume_price_anomaly(many_lower);
  EXPECT_GT(m.at("vol_percentile").get<double>(), 15.0);
  EXPECT_LT(m.at("vol_zscore").get<double>(), -0.5);
  EXPECT_EQ(kind(m), "NONE");
  // Dry-up by the ratio alone.
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(plain, {.vol_ratio = 0.45})), "NONE");  // percentile 100
  std::vector<Bar> rising(39, kQuiet);
  for (int i = 0; i < 39; ++i) rising[i].v = 1000.0 + i;
  rising.push_back({200, 200.5, 199.5, 200, 1000.0});
  const Frame r = table(rising);
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(r, {.vol_ratio = 0.45})), "VOLUME_DRY_UP");
  EXPECT_EQ(kind(sr::classify_volume_price_anomaly(r, {.vol_ratio = 0.46})), "NONE");
}

TEST(RadarAnomaly, MissingColumnIsKeyError) {
  Frame t = quiet_then(30, kQuiet);
  t.drop("volume");
  EXPECT_THROW(sr::classify_volume_price_anomaly(t), velora::KeyError);
}

}  // namespace

}  // namespace setup_radar_anomaly_test
