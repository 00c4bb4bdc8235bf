/*
 * Runs track_setup_lifecycle end to end on built flat bars, with the radar service swapped for a
 * scripted one that answers a fixed map and records each request. Most tests give all three
 * spotted facts through `given`, so no search runs, set a few radar keys, and check stage, exit
 * reason, support, channel and texts. The scripted services capture the ScriptedRadar by pointer,
 * so it must outlive the services copy, and assigning `map` between calls changes the later
 * answers without rebuilding the services.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_lifecycle.hpp"
#include "velora/setup_lifecycle/test_bars.hpp"

namespace setup_lifecycle_track_test {

namespace sl = velora::setup_lifecycle;
using velora::Frame;
using velora::Value;
using velora::lifecycle_test::Bars;
using sl::EntryChannel;
using sl::ExitReason;
using sl::LifecycleStage;

namespace {

// Returns the next double below x, to check that a boundary holds exactly and breaks one step
// under it.
double below(double x) { return std::nextafter(x, -1e300); }

// A scripted radar: every evaluation answers `map` and records its request.
struct ScriptedRadar {
  // Starts as an empty object, so read_radar falls back to every default.
  Value map = Value::object();
  std::vector<sl::RadarRequest> requests;
  sl::LifecycleServices services() {
    auto s = sl::real_lifecycle_services();
    // Only the radar evaluation is replaced; the other services stay the real ones.
    s.evaluate_radar_item = [this](const Frame&, const sl::RadarRequest& r) {
      requests.push_back(r);
      return map;
    };
    return s;
  }
};

// Spotted facts given in full, so no search runs.
sl::LifecycleOptions given(std::int64_t bars_ago, double price, sl::ChannelArg channel = {}) {
  // The date is the first row's label, and bars_ago and price are independent of it.
  return {.symbol = "510300",
          .name = "沪深300",
          .first_spotted_date = "2023-01-02",
          .spotted_bars_ago = bars_ago,
          .spotted_price = price,
          .entry_channel = std::move(channel)};
}

TEST(TrackLifecycle, FrequencyDefaultsOfSearchAndExpiry) {
  Bars b = Bars::flat(60);
  // Row 49 has volume 400 against 100 elsewhere, and its close equals its open, so it counts as
  // firm.
  b.set(-11, 10.0, 10.05, 9.95, 10.0, 400.0);  // a surge 10 bars back
  const Frame f = b.frame();
  ScriptedRadar radar;
  radar.map = {{"vol_ratio", 0.65}};
  auto s = radar.services();
  // Daily: the search spans 30 bars and finds the surge; weekly spans 4 and falls back.
  EXPECT_EQ(sl::track_setup_lifecycle(f, {}, s).spotted_bars_ago(), 10);
  EXPECT_EQ(sl::track_setup_lifecycle(f, {.frequency = "weekly"}, s).spotted_bars_ago(), 0);
  // Expiry limit 15 daily, 4 otherwise; the radar request carries no frequency.
  auto daily = sl::track_setup_lifecycle(f, given(4, 10.0), s);
  EXPECT_EQ(daily.stage(), LifecycleStage::STAGE_1_SETUP);
  EXPECT_EQ(daily.stage_age_bars(), 4);
  auto o = given(4, 10.0);
  o.frequency = "weekly";
  auto weekly = sl::track_setup_lifecycle(f, o, s);
  EXPECT_EQ(weekly.exit_reason(), ExitReason::TIME_EXPIRED);
  EXPECT_EQ(weekly.exit_reason_cn(), "沉寂超时");
  EXPECT_EQ(weekly.frequency(), "weekly");
  // At 15 bars daily: 0.65 expires, 0.66 does not.
  EXPECT_EQ(sl::track_setup_lifecycle(f, given(15, 10.0), s).exit_reason(), ExitReason::TIME_EXPIRED);
  radar.map = {{"vol_ratio", 0.66}};
  EXPECT_EQ(sl::track_setup_lifecycle(f, given(15, 10.0), s).exit_reason(), ExitReason::NONE);
  ASSERT_FALSE(radar.requests.empty());
  EXPECT_EQ(radar.requests.back().symbol, "510300");
  EXPECT_EQ(radar.requests.back().market, "auto");
  // The request's config points to the default profile, because the options give none.
  EXPECT_EQ(*radar.requests.back().config, velora::setup_radar::DEFAULT_RADAR_PROFILE);
}

TEST(TrackLifecycle, OneAbsentSpottedFactMeansTheSearchGivesAllThree) {
  Bars b = Bars::flat(60);
  // Row 54 is 5 bars back; the given 2 bars and price 9.0 are dropped once the price is reset.
  b.set(-6, 10.0, 10.05, 9.95, 10.01, 400.0);
  const Frame f = b.frame();
  ScriptedRadar radar;
  auto o = given(2, 9.0);
  o.spotted_price.reset();
  const auto item = sl::track_setup_lifecycle(f, o, radar.services());
  EXPECT_EQ(item.spotted_bars_ago(), 5);
  EXPECT_EQ(item.first_spotted_date(), f.index().label_text(54));
  EXPECT_DOUBLE_EQ(item.cumulative_return(), (10.0 - 10.01) / 10.01 * 100.0);
}

TEST(TrackLifecycle, ProfitTargetAndBreakdownBounds) {
  ScriptedRadar radar;
  auto s = radar.services();
  // Hard target: cumulative return exactly 10 % from the spotted price.
  {
    // Flat 11 against a spotted price of 10 gives exactly 10 %. The assertion pins that value
    // against the target constant.
    const Frame f = Bars::flat(60, 11.0).frame();
    const double cum = (11.0 - 10.0) / 10.0 * 100.0;
    ASSERT_GE(cum, sl::PROFIT_TAKEN_HARD_TARGET_PCT);
    const auto item = sl::track_setup_lifecycle(f, given(3, 10.0), s);
    EXPECT_EQ(item.stage(), LifecycleStage::STAGE_X_INVALID);
    EXPECT_EQ(item.exit_reason(), ExitReason::PROFIT_TAKEN);
    EXPECT_EQ(item.exit_reason_cn(), "止盈结案");
    EXPECT_EQ(item.stage_cn(), "退出出池");
  }
  // Breakdown: close exactly at support x 0.985 holds, one tick under breaks.
  radar.map = {{"fixed_anchor_price", 10.0}};
  // The anchor makes the support 10. A close at 9.85 holds and the next double down breaks.
  for (const auto& [last, broken] : {std::pair{10.0 * 0.985, false}, std::pair{below(10.0 * 0.985), true}}) {
    Bars b = Bars::flat(60);
    b.set(-1, 10.0, 10.0, last, last, 100.0);
    const auto item = sl::track_setup_lifecycle(b.frame(), given(2, 10.0), s);
    EXPECT_EQ(item.support_price(), 10.0);
    EXPECT_EQ(item.exit_reason(), broken ? ExitReason::BREAKDOWN_STOP : ExitReason::NONE) << last;
  }
  // A false anchor falls to the stop loss; neither positive falls to the trend average.
  radar.map = {{"fixed_anchor_price", 0.0}, {"stop_loss", 9.5}};
  // A zero anchor is false, so stop_loss 9.5 is used.
  EXPECT_EQ(sl::track_setup_lifecycle(Bars::flat(60).frame(), given(2, 10.0), s).support_price(), 9.5);
  radar.map = Value::object();
  // With no support keys, the flat 10 average becomes the support.
  EXPECT_EQ(sl::track_setup_lifecycle(Bars::flat(60).frame(), given(2, 10.0), s).support_price(), 10.0);
}

TEST(TrackLifecycle, SellSignalDegradesAboveTheAverageAndBreaksBelowIt) {
  ScriptedRadar radar;
  radar.map = {{"has_sell_signal", true}};
  auto s = radar.services();
  // The close equals the average, so the sell flag only adds the note to the invalidation text.
  const auto above = sl::track_setup_lifecycle(Bars::flat(60).frame(), given(2, 10.0), s);
  EXPECT_EQ(above.stage(), LifecycleStage::STAGE_1_SETUP);
  EXPECT_EQ(above.invalidation_condition(),
            "收盘跌破防守位 10.000 (或跌穿 EMA53: 10.000)；引擎已发卖出信号（仅降级观察，不单独出池）");
  Bars b = Bars::flat(60);
  // A close of 9.98 is under the average of about 9.998, so together with the sell flag it stops.
  b.set(-1, 10.0, 10.0, 9.98, 9.98, 100.0);
  const auto under = sl::track_setup_lifecycle(b.frame(), given(2, 10.0), s);
  EXPECT_EQ(under.exit_reason(), ExitReason::BREAKDOWN_STOP);
  EXPECT_EQ(under.exit_reason_cn(), "破位止损");
  radar.map = Value::object();
  const auto plain = sl::track_setup_lifecycle(Bars::flat(60, 2.0).frame(), given(2, 2.0), s);
  EXPECT_EQ(plain.invalidation_condition(), "收盘跌破防守位 2.000 (或跌穿 EMA53: 2.000)");
}

TEST(TrackLifecycle, ChandelierExitDependsOnTheSpottedPrice) {
  // A rally to 11 and a fall back to 10.2: the peak gain arms the chandelier line and the
  // close lies far under it.
  Bars b = Bars::flat(60);
  // Spotted 4 bars back is row 55. The peak of 11.0 at row 57 is 10 % above a spotted price of 10,
  // and the last close is 10.2.
  b.set(-4, 10.2, 10.6, 10.2, 10.5, 100.0);
  b.set(-3, 10.5, 11.0, 10.5, 10.9, 100.0);
  b.set(-2, 10.9, 10.9, 10.4, 10.4, 100.0);
  b.set(-1, 10.4, 10.4, 10.2, 10.2, 100.0);
  const Frame f = b.frame();
  ScriptedRadar radar;
  auto s = radar.services();
  const auto profit = sl::track_setup_lifecycle(f, given(4, 10.0), s);
  EXPECT_EQ(profit.exit_reason(), ExitReason::PROFIT_TAKEN);
  // 10.2 is not above 10.2, so the same chandelier hit counts as a stop.
  const auto stop = sl::track_setup_lifecycle(f, given(4, 10.2), s);  // close not above the spotted price
  EXPECT_EQ(stop.exit_reason(), ExitReason::BREAKDOWN_STOP);
  // Below the activation the line is not armed.
  const auto calm = sl::track_setup_lifecycle(f, given(4, 10.6), s);
  EXPECT_EQ(calm.stage(), LifecycleStage::STAGE_1_SETUP);
}

TEST(TrackLifecycle, PreIncubationFadeAtResistance) {
  // Closes flat at 10 then a last close 0.5 % under the trend average, 2.5 % above the spotted price.
  Bars b = Bars::flat(60);
  const auto ema_of = [](const Bars& bars) {
    return velora::ta::EMA(bars.close, 20).back();
  };
  // Find the last close that sits 0.5 % under EMA20 (EMA20 = a L + (1 - a) 10).
  const double a = 2.0 / 21.0;
  // Solving L = 0.995 (a L + (1 - a) 10) gives about 9.9448, with an average near 9.9948.
  const double last = 0.995 * (1.0 - a) * 10.0 / (1.0 - 0.995 * a);
  b.set(-1, last, last, last, last, 100.0);
  const double ema = ema_of(b);
  // Not stably above the average, yet within 0.8 % under it, which counts as hitting resistance.
  ASSERT_LT(last, ema * 1.005);
  ASSERT_GE(last, ema * 0.992);
  // The spotted price is 2.6 % under the last close, so it is above the 2.5 % floor and also under
  // the average.
  const double spotted = last / 1.026;
  ASSERT_GE((last - spotted) / spotted * 100.0, 2.5);
  ScriptedRadar radar;
  auto s = radar.services();
  // A tech score of 5.9 is under 6, and a ratio of 1.0 is at most 1.05, so the bar counts as
  // stagnant.
  radar.map = {{"tech_score", 5.9}, {"vol_ratio", 1.0}};
  const auto taken = sl::track_setup_lifecycle(b.frame(), given(3, spotted, EntryChannel::LEVEL_0_PRE_INCUBATION), s);
  EXPECT_EQ(taken.exit_reason(), ExitReason::PROFIT_TAKEN);
  EXPECT_EQ(taken.entry_channel(), EntryChannel::LEVEL_0_PRE_INCUBATION);
  EXPECT_EQ(taken.entry_channel_cn(), "前瞻潜伏");
  // A score of exactly 6.0 counts as strong rotation, so no profit is taken.
  radar.map = {{"tech_score", 6.0}, {"vol_ratio", 1.0}};
  EXPECT_EQ(sl::track_setup_lifecycle(b.frame(), given(3, spotted, EntryChannel::LEVEL_0_PRE_INCUBATION), s)
                .exit_reason(),
            ExitReason::NONE);
  // Not stagnant: heavier volume on an up bar.
  radar.map = {{"tech_score", 5.9}, {"vol_ratio", 1.06}};
  EXPECT_EQ(sl::track_setup_lifecycle(b.frame(), given(3, spotted, EntryChannel::LEVEL_0_PRE_INCUBATION), s)
                .exit_reason(),
            ExitReason::NONE);
}

TEST(TrackLifecycle, ExpiryRules) {
  ScriptedRadar radar;
  auto s = radar.services();
  const Frame f = Bars::flat(60).frame();
  struct Case {
    Value map;
    std::int64_t bars_ago;
    const char* channel;
    ExitReason reason;
    std::string status;
  };
  const std::string decay = "异动动能衰减耗尽 (T+5未突破且缩量)";
  // These cases pin surge decay at 5 bars but not at 4, blocked by a buy signal or a non-surge
  // channel. Stale expiry holds at ratio 0.85 after 3 bars, but not at 0.86 or after 2 bars.
  const Case cases[] = {
      {{{"vol_ratio", 0.7}}, 5, "LEVEL_1_VOLUME_SURGE", ExitReason::TIME_EXPIRED, decay},
      {{{"vol_ratio", 0.7}}, 4, "LEVEL_1_VOLUME_SURGE", ExitReason::NONE, "跟踪中"},
      {{{"vol_ratio", 0.7}, {"has_buy_signal", true}}, 5, "LEVEL_1_VOLUME_SURGE", ExitReason::NONE, "跟踪中"},
      {{{"vol_ratio", 0.7}}, 5, "LEVEL_2_BREAKOUT", ExitReason::NONE, "跟踪中"},
      {{{"vol_ratio", 0.85}, {"is_stale", true}}, 3, "LEVEL_2_BREAKOUT", ExitReason::TIME_EXPIRED, "沉寂超时"},
      {{{"vol_ratio", 0.86}, {"is_stale", true}}, 3, "LEVEL_2_BREAKOUT", ExitReason::NONE, "跟踪中"},
      {{{"vol_ratio", 0.85}, {"is_stale", true}}, 2, "LEVEL_2_BREAKOUT", ExitReason::NONE, "跟踪中"},
  };
  for (const auto& c : cases) {
    radar.map = c.map;
    const auto item = sl::track_setup_lifecycle(f, given(c.bars_ago, 10.0, c.channel), s);
    EXPECT_EQ(item.exit_reason(), c.reason) << c.map.dump() << c.bars_ago;
    EXPECT_EQ(item.exit_reason_cn(), c.status);
  }
  // Breakdown wins over expiry.
  radar.map = {{"vol_ratio", 0.85}, {"is_stale", true}, {"fixed_anchor_price", 11.0}};
  EXPECT_EQ(sl::track_setup_lifecycle(f, given(3, 10.0, "LEVEL_2_BREAKOUT"), s).exit_reason(),
            ExitReason::BREAKDOWN_STOP);
}

TEST(TrackLifecycle, StageRowsInOrder) {
  ScriptedRadar radar;
  auto s = radar.services();
  const Frame f = Bars::flat(60).frame();
  struct Case {
    Value map;
    std::int64_t bars_ago;
    const char* channel;
    LifecycleStage stage;
    std::int64_t age;
    std::string radar_type;
  };
  // The rows follow decide's order. A stale buy signal falls through to setup aged 2, riding on
  // flat bars ages 20, and sprout needs bars_ago 0 with no chasing.
  const Case cases[] = {
      {{{"is_pullback", true}, {"has_buy_signal", true}}, 2, "", LifecycleStage::STAGE_3_PULLBACK, 1,
       "GOLDEN_PULLBACK"},
      {{{"has_buy_signal", true}}, 2, "", LifecycleStage::STAGE_2_BREAKOUT, 1, "NONE"},
      {{{"has_buy_signal", true}, {"is_stale", true}}, 2, "", LifecycleStage::STAGE_1_SETUP, 2, "SETUP_COMPRESSION"},
      {{{"curr_state_cn", "右侧确认"}}, 2, "", LifecycleStage::STAGE_4_RIDING, 20, "NONE"},
      {{}, 0, "LEVEL_1_VOLUME_SURGE", LifecycleStage::STAGE_0_SPROUT, 1, "VOLUME_SURGE"},
      {{{"is_chasing", true}}, 0, "LEVEL_1_VOLUME_SURGE", LifecycleStage::STAGE_1_SETUP, 1, "SETUP_COMPRESSION"},
      {{{"is_vol_abnormal", true}}, 0, "", LifecycleStage::STAGE_0_SPROUT, 1, "VOLUME_SURGE"},
      {{{"is_vol_abnormal", true}}, 1, "", LifecycleStage::STAGE_1_SETUP, 1, "SETUP_COMPRESSION"},
      {{}, 7, "", LifecycleStage::STAGE_1_SETUP, 7, "SETUP_COMPRESSION"},
  };
  for (const auto& c : cases) {
    // A case with an empty map holds a null Value, which is replaced by an empty object.
    radar.map = c.map.is_null() ? Value::object() : c.map;
    const auto item =
        sl::track_setup_lifecycle(f, given(c.bars_ago, 10.0, *c.channel ? sl::ChannelArg(c.channel) : sl::ChannelArg()), s);
    EXPECT_EQ(item.stage(), c.stage) << c.map.dump();
    EXPECT_EQ(item.stage_age_bars(), c.age) << c.map.dump();
    EXPECT_EQ(item.radar_type(), c.radar_type) << c.map.dump();
    EXPECT_EQ(item.is_radar_spotted(), c.radar_type != "NONE");
    EXPECT_EQ(item.stage_cn(), sl::LIFECYCLE_STAGE_LABELS.at(c.stage));
    EXPECT_EQ(item.exit_reason(), ExitReason::NONE);
  }
}

TEST(TrackLifecycle, RidingAgeCountsTheLastTwentyClosesAtOrAboveTheAverage) {
  Bars b = Bars::flat(60);
  // Rows 40..59 take a close of 9.8 on every third row and 10.3 on the others, so some closes sit
  // under the average.
  for (int i = 0; i < 20; ++i) {
    const double c = i % 3 == 0 ? 9.8 : 10.3;
    b.set(40 + i, c, c, c, c, 100.0);
  }
  const auto ema = velora::ta::EMA(b.close, 20);
  std::int64_t expected = 0;
  // The expected age is recounted here from raw closes and a 20-bar average, in the same way
  // riding_age counts.
  for (std::size_t i = 40; i < 60; ++i) expected += b.close[i] >= ema[i] ? 1 : 0;
  ScriptedRadar radar;
  radar.map = {{"curr_state_cn", "右侧延续"}};
  const auto item = sl::track_setup_lifecycle(b.frame(), given(1, 10.3), radar.services());
  ASSERT_EQ(item.stage(), LifecycleStage::STAGE_4_RIDING);
  EXPECT_EQ(item.stage_age_bars(), expected);
  EXPECT_GT(expected, 0);
  EXPECT_LT(expected, 20);
}

TEST(TrackLifecycle, ChannelResolutionAndSurgeSupport) {
  ScriptedRadar radar;
  auto s = radar.services();
  const Frame f = Bars::flat(60).frame();
  struct Case {
    sl::ChannelArg arg;
    EntryChannel channel;
    std::string label;
  };
  // Both the absent text and the unknown text resolve to the volume-surge channel and its label.
  const Case cases[] = {{{}, EntryChannel::LEVEL_1_VOLUME_SURGE, "放量异动"},
                        {"LEVEL_3_PULLBACK", EntryChannel::LEVEL_3_PULLBACK, "黄金回踩"},
                        {EntryChannel::LEVEL_2_BREAKOUT, EntryChannel::LEVEL_2_BREAKOUT, "突破击球"},
                        {"junk", EntryChannel::LEVEL_1_VOLUME_SURGE, "放量异动"}};
  for (const auto& c : cases) {
    const auto item = sl::track_setup_lifecycle(f, given(2, 10.0, c.arg), s);
    EXPECT_EQ(item.entry_channel(), c.channel);
    EXPECT_EQ(item.entry_channel_cn(), c.label);
  }
  // The surge channel defends the larger of 0.985 x EMA20 and 0.99 x the spotted low, ignoring
  // the radar's anchor.
  radar.map = {{"fixed_anchor_price", 5.0}};
  const auto item = sl::track_setup_lifecycle(f, given(2, 10.0, "LEVEL_1_VOLUME_SURGE"), s);
  // max(9.85, 9.8505) is 9.8505, and the anchor of 5 is ignored.
  EXPECT_EQ(item.support_price(), std::max(10.0 * 0.985, 10.0 * 0.995 * 0.99));
  // An absent channel neither decays as a surge nor defends like one.
  radar.map = {{"fixed_anchor_price", 5.0}, {"vol_ratio", 0.7}};
  // Without a channel, the anchor of 5 is used as support, and 5 bars at ratio 0.7 do not decay;
  // normal expiry would need 15 bars.
  const auto none = sl::track_setup_lifecycle(f, given(5, 10.0), s);
  EXPECT_EQ(none.support_price(), 5.0);
  EXPECT_EQ(none.exit_reason(), ExitReason::NONE);
}

TEST(TrackLifecycle, RecordCopiesTheRadarFacts) {
  ScriptedRadar radar;
  radar.map = {{"tech_score", 6.5},          {"vol_ratio", 1.3},        {"change_pct", 2.1},
               {"has_buy_signal", true},     {"is_chasing", false},     {"recommended_strike_engine", "engine1"},
               {"signal_tier", nullptr}};
  const auto item = sl::track_setup_lifecycle(Bars::flat(60).frame(), given(2, 9.9), radar.services());
  // The buy signal with no stale or pullback flag gives breakout, and its headline follows from
  // that.
  EXPECT_EQ(item.stage(), LifecycleStage::STAGE_2_BREAKOUT);
  EXPECT_EQ(item.tech_score(), 6.5);
  EXPECT_EQ(item.vol_ratio(), 1.3);
  EXPECT_EQ(item.change_pct(), 2.1);
  EXPECT_TRUE(item.has_execution_signal());
  EXPECT_EQ(item.engine_name(), std::optional<std::string>("engine1"));
  EXPECT_EQ(item.signal_tier(), std::nullopt);
  // The price and date come from the last row, while the first spotted date is the given one.
  EXPECT_EQ(item.current_price(), 10.0);
  EXPECT_EQ(item.first_spotted_date(), "2023-01-02");
  EXPECT_EQ(item.date(), Bars::flat(60).frame().index().label_text(59));
  EXPECT_EQ(item.headline(), "量化策略引擎确认突破，首发黄金击球点");
}

TEST(TrackLifecycle, NegativeSpottedBarsAgoIsRefused) {
  ScriptedRadar radar;
  auto o = given(-1, 10.0);
  try {
    sl::track_setup_lifecycle(Bars::flat(60).frame(), o, radar.services());
    FAIL();
  } catch (const velora::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("spotted_bars_ago"), std::string::npos);
  }
  // No request was recorded, which shows the refusal came before the radar call.
  EXPECT_TRUE(radar.requests.empty());
}

}  // namespace

}  // namespace setup_lifecycle_track_test
