/*
 * Tests the US trend-momentum rule at two levels: decide_us_trend_day on hand-set TrendDay facts
 * derived from ride_day(), and get_us_trend_momentum_signal on flat synthetic tables and on sample
 * CSV histories. The decision tests change one fact at a time from a day that qualifies for L2 and
 * check tier, reasons, stops and state. The table tests cover the early return under 50 rows,
 * rounding of the stop, detail keys, routing of options to the heat check and argument errors. The
 * last test replays two years per symbol, feeding each day's stop into the next call as
 * trailing_stop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/trend_internal.hpp"

namespace us_playbook_trend_test {

namespace up = velora::us_playbook;
namespace ud = velora::us_playbook::detail;
using velora::Frame;
using velora::Index;
using velora::NamedArgs;
using velora::Value;

namespace {

using velora::kNaN;

// ---- the decision rule on chosen facts ------------------------------------------------------

// A ride above a rising EMA21 that touches it: every L2 condition holds, L3 does not (close
// below the channel, ER below 0.3), bias +0.8 %.
ud::TrendDay ride_day() {
  // Band is 0.5 x 2 = 1, so low 99.5 touches EMA21 100 and close 100.8 is within 100 - 1. The gap
  // of 0.8 stays under 3 x 2, and close 100.8 stays under the channel 102.
  return {.open = 100.0, .high = 101.0, .low = 99.5, .close = 100.8, .prev_close = 100.2, .volume = 1000.0,
          .ema10 = 100.5, .ema21 = 100.0, .ema21_3_back = 99.5, .ema50 = 98.0, .ema200 = 90.0, .atr14 = 2.0,
          .donchian_high_20 = 102.0, .er10 = 0.25, .vol_ma20 = 1000.0, .adx14 = 20.0};
}

// An open gate; kCool's null info is never read by decide_us_trend_day.
const up::GateResult kOpen{true, "ok"};
const up::HeatRejection kCool{false, "", nullptr};
// Bias (100.8 - 100) / 100 = 0.008, shown as +0.8.
const std::string kL2 = "顺势回踩EMA21生命线企稳(偏离=+0.8%)";
// Only matches the L3 case, which sets the channel to 100.8 and ER to 0.3.
const std::string kL3 = "突破20日通道高点(100.80)+高动量确认(ER=0.30)";
const std::string kL1 = "深度回踩EMA50均线获支撑反转";

TEST(UsTrendDecision, Tiers) {
  struct Case {
    const char* name;
    std::function<void(ud::TrendDay&)> change;
    const char* tier;  // nullptr: no buy
    std::string reason;
  };
  // Boundaries are inclusive: ADX 15, ER 0.1, volume 2500 and low 101.0 (= 100 + 1) all still
  // pass. ADX 14.99 disables the ride setups, so only lowering low to 98.5, within EMA50 98 ± 1,
  // gives L1. ATR 0.26 makes 3 x 0.26 = 0.78 < 0.8, so the day is overextended. Raising EMA200 to
  // 98.5 above EMA50 blocks every tier, even with the EMA50 touch.
  const std::vector<Case> cases = {
      {"ride touching EMA21", [](ud::TrendDay&) {}, "L2", kL2},
      {"close at the channel, ER 0.3 (L2 also holds)",
       [](ud::TrendDay& d) { d.donchian_high_20 = 100.8; d.er10 = 0.3; }, "L3", kL3},
      {"close at the channel, ER just below 0.3",
       [](ud::TrendDay& d) { d.donchian_high_20 = 100.8; d.er10 = 0.2999; }, "L2", kL2},
      {"close a cent below the channel", [](ud::TrendDay& d) { d.donchian_high_20 = 100.81; d.er10 = 0.9; }, "L2", kL2},
      {"ADX exactly 15", [](ud::TrendDay& d) { d.adx14 = 15.0; }, "L2", kL2},
      {"ADX below 15, no EMA50 touch", [](ud::TrendDay& d) { d.adx14 = 14.99; }, nullptr, "观望蓄势"},
      {"ADX below 15, touching EMA50", [](ud::TrendDay& d) { d.adx14 = 14.99; d.low = 98.5; }, "L1", kL1},
      {"ER exactly 0.1", [](ud::TrendDay& d) { d.er10 = 0.1; }, "L2", kL2},
      {"ER below 0.1", [](ud::TrendDay& d) { d.er10 = 0.0999; d.low = 98.5; }, nullptr, "观望蓄势"},
      {"EMA10 between EMA50 and EMA21", [](ud::TrendDay& d) { d.ema10 = 99.0; d.low = 98.5; }, "L1", kL1},
      {"volume exactly 2.5 x average", [](ud::TrendDay& d) { d.volume = 2500.0; }, "L2", kL2},
      {"volume spike", [](ud::TrendDay& d) { d.volume = 2500.5; }, nullptr, "观望蓄势"},
      {"volume average 0", [](ud::TrendDay& d) { d.vol_ma20 = 0.0; d.volume = 1e9; }, "L2", kL2},
      {"missing volume average", [](ud::TrendDay& d) { d.vol_ma20 = kNaN; d.volume = 1e9; }, "L2", kL2},
      {"missing volume", [](ud::TrendDay& d) { d.volume = kNaN; }, nullptr, "观望蓄势"},
      {"close below open", [](ud::TrendDay& d) { d.open = 100.9; }, nullptr, "观望蓄势"},
      {"close not above the day before", [](ud::TrendDay& d) { d.prev_close = 100.8; }, nullptr, "观望蓄势"},
      {"low above the EMA21 band", [](ud::TrendDay& d) { d.low = 101.01; d.high = 101.5; }, nullptr, "观望蓄势"},
      {"low at the EMA21 band", [](ud::TrendDay& d) { d.low = 101.0; d.high = 101.5; }, "L2", kL2},
      {"overextended", [](ud::TrendDay& d) { d.atr14 = 0.26; }, nullptr, "观望蓄势"},
      {"EMA21 flat over three rows", [](ud::TrendDay& d) { d.ema21_3_back = 100.0; }, nullptr, "观望蓄势"},
      {"EMA50 below EMA200", [](ud::TrendDay& d) { d.ema200 = 98.5; d.low = 98.5; }, nullptr, "观望蓄势"},
      {"missing ATR", [](ud::TrendDay& d) { d.atr14 = kNaN; }, nullptr, "观望蓄势"},
  };
  // Each case starts from a fresh ride_day, so the changes never accumulate.
  for (const Case& c : cases) {
    ud::TrendDay d = ride_day();
    c.change(d);
    // An empty position carries no stop, so no case can sell.
    const ud::TrendDecision got = ud::decide_us_trend_day(d, {}, kOpen, kOpen, kCool);
    EXPECT_EQ(got.tier, c.tier ? std::optional<std::string>(c.tier) : std::nullopt) << c.name;
    EXPECT_EQ(got.buy, c.tier != nullptr) << c.name;
    EXPECT_FALSE(got.sell) << c.name;
    // Maps no reasons to the same neutral text that joined() uses on tables.
    const std::string reason = got.reasons.empty() ? "观望蓄势" : got.reasons.front();
    EXPECT_EQ(reason, c.reason) << c.name;
    // With open gates and no heat, at most the single tier reason can appear.
    EXPECT_LE(got.reasons.size(), 1u) << c.name;
  }
}

TEST(UsTrendDecision, Stops) {
  // Day high 101, close 100.8, ATR 2.
  struct Case {
    const char* name;
    ud::TrendPosition pos;
    double chandelier;
    double active;
  };
  // Defaults: high 101 - 2.5 x 2 = 96, above 100.8 - 5 = 95.8. Entry 101 against 109 is 4 ATR,
  // giving 109 - 1.8 x 2. Entry 105 is 2 ATR, giving 109 - 4 = 105. Entry 105.0001 stays at 2.5,
  // giving 104. A carried 99.5 beats 96 and is kept; a carried 97 loses to 104.
  const std::vector<Case> cases = {
      {"no position facts: 2.5 ATR", {}, 96.0, 96.0},  // above the initial stop 100.8 - 5
      {"current high 0 is unknown", {.current_highest = 0.0}, 96.0, 96.0},
      {"current high below the day's", {.current_highest = 90.0}, 96.0, 96.0},
      {"current high above", {.current_highest = 109.0}, 104.0, 104.0},
      {"profit exactly 4 ATR", {.current_highest = 109.0, .entry_price = 101.0}, 109.0 - 3.6, 109.0 - 3.6},
      {"profit exactly 2 ATR", {.current_highest = 109.0, .entry_price = 105.0}, 105.0, 105.0},
      {"profit just under 2 ATR", {.current_highest = 109.0, .entry_price = 105.0001}, 104.0, 104.0},
      {"entry price 0", {.current_highest = 109.0, .entry_price = 0.0}, 104.0, 104.0},
      {"entry price below 0", {.current_highest = 109.0, .entry_price = -5.0}, 104.0, 104.0},
      {"carried stop above", {.trailing_stop = 99.5}, 96.0, 99.5},
      {"carried stop equal", {.trailing_stop = 96.0}, 96.0, 96.0},
      {"carried stop below", {.current_highest = 109.0, .trailing_stop = 97.0}, 104.0, 104.0},
      {"carried stop 0", {.trailing_stop = 0.0}, 96.0, 96.0},
      {"carried stop below 0", {.trailing_stop = -1.0}, 96.0, 96.0},
  };
  for (const Case& c : cases) {
    const ud::TrendDecision got = ud::decide_us_trend_day(ride_day(), c.pos, kOpen, kOpen, kCool);
    EXPECT_DOUBLE_EQ(got.chandelier_stop, c.chandelier) << c.name;
    EXPECT_DOUBLE_EQ(got.active_stop, c.active) << c.name;
    EXPECT_FALSE(got.sell) << c.name;
  }
  // ATR of 0: 2.5 whatever the profit (the stop is the high itself).
  ud::TrendDay flat = ride_day();
  // ATR 0 forces the 2.5 multiple, and 109 - 2.5 x 0 leaves the stop at the high.
  flat.atr14 = 0.0;
  EXPECT_EQ(ud::decide_us_trend_day(flat, {.current_highest = 109.0, .entry_price = 1.0}, kOpen, kOpen, kCool)
                .chandelier_stop,
            109.0);
}

// Gates shut and heat hot together show that the stop check comes first and still sets the
// overheat state.
TEST(UsTrendDecision, StopSellWinsOverEverything) {
  struct Case {
    const char* name;
    double stop;
    bool sell;
  };
  // Stop 100.8 equals the close, so there is no sell and the shut market's reason appears; stop
  // 100.81 is above the close, so the sell reason alone appears.
  for (const Case& c : std::vector<Case>{{"close equal to the stop", 100.8, false}, {"a cent above", 100.81, true}}) {
    const up::GateResult shut{false, "market shut"};
    const up::HeatRejection hot{true, "too hot", nullptr};
    const ud::TrendDecision got = ud::decide_us_trend_day(ride_day(), {.trailing_stop = c.stop}, shut, shut, hot);
    EXPECT_EQ(got.sell, c.sell) << c.name;
    EXPECT_FALSE(got.buy) << c.name;
    EXPECT_EQ(got.state, "REJECTED_BY_OVERHEAT") << c.name;
    const std::vector<std::string> want =
        c.sell ? std::vector<std::string>{"收盘价跌破美股动态吊灯止损线 (Close: 100.80 < Stop: 100.81)"}
               : std::vector<std::string>{"market shut"};
    EXPECT_EQ(got.reasons, want) << c.name;
  }
}

TEST(UsTrendDecision, GatesHeatAndState) {
  const up::GateResult market_no{false, "market no"}, weekly_no{false, "weekly no"};
  const up::HeatRejection hot{true, "标的抛物线赶顶竭尽(85.0分>=80)，严防流动性衰竭见顶", nullptr};
  struct Case {
    const char* name;
    up::GateResult market, weekly;
    up::HeatRejection heat;
    std::function<void(ud::TrendDay&)> change;
    bool buy;
    std::vector<std::string> reasons;
    const char* state;
  };
  const auto same = [](ud::TrendDay&) {};
  // Gates and heat leave the ride state as is, except that heat overrides it. With ER 0 no tier
  // fires, so the heat veto adds no reason. EMA10 set equal to EMA21 drops the ride state to
  // PULLBACK, and a close equal to EMA50 98 gives DEFENSE.
  const std::vector<Case> cases = {
      {"both gates refuse", market_no, weekly_no, kCool, same, false, {"market no"}, "BULL_RIDE"},
      {"market refuses", market_no, kOpen, kCool, same, false, {"market no"}, "BULL_RIDE"},
      {"weekly refuses", kOpen, weekly_no, kCool, same, false, {"weekly no"}, "BULL_RIDE"},
      {"heat veto of a tier", kOpen, kOpen, hot, same, false, {kL2, "美股狂热拦截: " + hot.reason}, "REJECTED_BY_OVERHEAT"},
      {"heat veto without tier", kOpen, kOpen, hot, [](ud::TrendDay& d) { d.er10 = 0.0; }, false, {},
       "REJECTED_BY_OVERHEAT"},
      {"heat veto and a gate", market_no, kOpen, hot, same, false, {"market no"}, "REJECTED_BY_OVERHEAT"},
      {"pullback state", kOpen, kOpen, kCool, [](ud::TrendDay& d) { d.ema10 = 100.0; d.er10 = 0.0; }, false, {},
       "PULLBACK"},
      {"defence state", kOpen, kOpen, kCool, [](ud::TrendDay& d) { d.close = 98.0; d.er10 = 0.0; }, false, {},
       "DEFENSE"},
  };
  for (const Case& c : cases) {
    ud::TrendDay d = ride_day();
    c.change(d);
    const ud::TrendDecision got = ud::decide_us_trend_day(d, {}, c.market, c.weekly, c.heat);
    EXPECT_EQ(got.buy, c.buy) << c.name;
    // A tier must never survive when buy is false, which checks the heat veto's reset.
    EXPECT_FALSE(got.tier.has_value() && !c.buy) << c.name;
    EXPECT_EQ(got.reasons, c.reasons) << c.name;
    EXPECT_EQ(got.state, c.state) << c.name;
  }
}

// Checks that the sign is added for zero and for values that round to zero.
TEST(UsTrendDecision, SignedPercentText) {
  EXPECT_EQ(ud::signed_one_decimal(0.8), "+0.8");
  EXPECT_EQ(ud::signed_one_decimal(0.0), "+0.0");
  EXPECT_EQ(ud::signed_one_decimal(0.04), "+0.0");
  EXPECT_EQ(ud::signed_one_decimal(-1.3), "-1.3");
}

// ---- the operation on tables ----------------------------------------------------------------

// Flat bars: close 100, high 101, low 99 (ATR exactly 2), on weekdays.
Frame flat_bars(std::size_t n) {
  // Every bar is identical, so the averages sit on the close and no setup or non-defence state can
  // arise.
  return Frame(Index(velora::testing::weekdays_from("2024-01-01", n)),
               {{"open", std::vector<double>(n, 100.0)},
                {"high", std::vector<double>(n, 101.0)},
                {"low", std::vector<double>(n, 99.0)},
                {"close", std::vector<double>(n, 100.0)},
                {"volume", std::vector<double>(n, 1000.0)}});
}
// Turns the heat filter off so that only the trend rule decides.
const NamedArgs kNoHeat = NamedArgs().set("enable_heat_filter", false);

TEST(UsTrendMomentumSignal, TooLittleData) {
  // One row short of the minimum.
  const Frame df = flat_bars(49);
  const up::USTrendMomentumSignal s = up::get_us_trend_momentum_signal(df, "", nullptr, std::nullopt, std::nullopt,
                                                                        std::nullopt, NamedArgs().set("strategy_type", "x"));
  EXPECT_EQ(s.symbol(), "TARGET");
  EXPECT_EQ(s.date(), df.index().label_text(48));
  EXPECT_EQ(s.state(), "INSUFFICIENT_DATA");
  EXPECT_EQ(s.reason(), "历史数据不足50根K线");
  EXPECT_FALSE(s.buy_signal());
  EXPECT_FALSE(s.sell_signal());
  EXPECT_EQ(s.stop_loss(), 0.0);
  EXPECT_EQ(s.details(), Value::object());
  EXPECT_EQ(s.strategy_id(), "US_TREND_MOMENTUM");

  // An empty frame with default arguments gives an empty date but keeps the given symbol.
  const up::USTrendMomentumSignal none = up::get_us_trend_momentum_signal(Frame(), "SPY");
  EXPECT_EQ(none.date(), "");
  EXPECT_EQ(none.symbol(), "SPY");
  EXPECT_EQ(none.state(), "INSUFFICIENT_DATA");
}

TEST(UsTrendMomentumSignal, FullDecisionOnFiftyRows) {
  const Frame df = flat_bars(50);
  // High 109.123456 beats 101 and, with no entry, the multiple is 2.5: 109.123456 - 5 =
  // 104.123456, above 100 - 5 = 95, and rounded to 104.1235.
  const up::USTrendMomentumSignal s =
      up::get_us_trend_momentum_signal(df, "QQQ", nullptr, 109.123456, std::nullopt, std::nullopt, kNoHeat);
  EXPECT_EQ(s.type_name(), "USTrendMomentumSignal");
  EXPECT_EQ(s.symbol(), "QQQ");
  EXPECT_EQ(s.date(), "2024-03-08");
  EXPECT_EQ(s.state(), "DEFENSE");  // flat: the close is on its averages, not above them
  EXPECT_EQ(s.reason(), "观望蓄势");
  EXPECT_EQ(s.signal_tier(), std::nullopt);
  EXPECT_EQ(s.take_profit(), 0.0);
  // Rounded stop, unrounded Chandelier stop in the details.
  EXPECT_EQ(s.stop_loss(), 104.1235);
  const Value& d = s.details();
  EXPECT_DOUBLE_EQ(d["chandelier_stop"].get<double>(), 109.123456 - 5.0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ema10", "ema21", "ema50", "atr14", "er10", "donchian_high_20",
                                            "bias_to_ema21", "market_ok", "weekly_ok", "chandelier_stop",
                                            "heat_filter"}));
  EXPECT_EQ(d["atr14"], 2.0);
  EXPECT_EQ(d["bias_to_ema21"], 0.0);
  EXPECT_EQ(d["market_ok"], true);
  EXPECT_EQ(d["weekly_ok"], true);
  // With the heat filter off, the heat details are an empty object.
  EXPECT_EQ(d["heat_filter"], Value::object());
}

TEST(UsTrendMomentumSignal, PositionFactsFromArgumentsAndOptions) {
  const Frame df = flat_bars(60);
  struct Case {
    const char* name;
    std::optional<double> highest, trailing;
    NamedArgs opts;
    double stop;
    bool sell;
  };
  // Close 100 and high 101 on each row: defaults give 101 - 5 = 96. Entry 101 gives 109 - 3.6 =
  // 105.4. A carried 99.87654 beats 96 and is rounded to 99.8765. A carried stop of 100.0 equals
  // the close, so there is no sell; a carried stop of 100.01 sells.
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, std::nullopt, kNoHeat, 96.0, false},
      {"entry 4 ATR below the high", 109.0, std::nullopt, NamedArgs(kNoHeat).set("entry_price", 101), 105.4, false},
      {"entry 2 ATR below", 109.0, std::nullopt, NamedArgs(kNoHeat).set("entry_price", 105.0), 105.0, false},
      {"carried stop", std::nullopt, 99.87654, kNoHeat, 99.8765, false},
      {"close equal to the carried stop", std::nullopt, 100.0, kNoHeat, 100.0, false},
      {"a cent below", std::nullopt, 100.01, kNoHeat, 100.01, true},
  };
  for (const Case& c : cases) {
    const up::USTrendMomentumSignal s =
        up::get_us_trend_momentum_signal(df, "SPY", nullptr, c.highest, std::nullopt, c.trailing, c.opts);
    EXPECT_DOUBLE_EQ(s.stop_loss(), c.stop) << c.name;
    EXPECT_EQ(s.sell_signal(), c.sell) << c.name;
  }
}

TEST(UsTrendMomentumSignal, HeatOptionsReachTheCheck) {
  const Frame df = flat_bars(60);
  // A heat score of 85 in the options makes the heat check reject. The sell still fires, and its
  // reason is the only one, since no tier exists to veto.
  const up::USTrendMomentumSignal s = up::get_us_trend_momentum_signal(
      df, "SPY", nullptr, std::nullopt, std::nullopt, 100.01, NamedArgs().set("heat_score", 85));
  EXPECT_TRUE(s.sell_signal());
  EXPECT_EQ(s.state(), "REJECTED_BY_OVERHEAT");
  EXPECT_EQ(s.reason(), "收盘价跌破美股动态吊灯止损线 (Close: 100.00 < Stop: 100.01)");
  EXPECT_EQ(s.details()["heat_filter"]["heat_score"], 85.0);
  EXPECT_EQ(s.details()["heat_filter"]["strategy_type"], "trend");
}

TEST(UsTrendMomentumSignal, ArgumentErrors) {
  const Frame df = flat_bars(60);
  struct Case {
    const char* option;
    const char* message;
  };
  // Names of explicit parameters are refused at entry with this function's name. strategy_type is
  // not on that list and is refused later by the heat check, which sets it itself.
  for (const Case& c : std::vector<Case>{
           {"strategy_type", "_check_us_heat_rejection() got multiple values for argument 'strategy_type'"},
           {"trailing_stop", "get_us_trend_momentum_signal() got multiple values for argument 'trailing_stop'"},
           {"symbol", "get_us_trend_momentum_signal() got multiple values for argument 'symbol'"}}) {
    try {
      up::get_us_trend_momentum_signal(df, "SPY", nullptr, std::nullopt, std::nullopt, std::nullopt,
                                       NamedArgs().set(c.option, "x"));
      ADD_FAILURE() << c.option;
    } catch (const velora::TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A non-numeric entry_price is refused as a TypeError when it is read as a real.
  EXPECT_THROW(up::get_us_trend_momentum_signal(df, "SPY", nullptr, std::nullopt, std::nullopt, std::nullopt,
                                                NamedArgs().set("entry_price", "high")),
               velora::TypeError);
  Frame no_open = df;
  no_open.drop("open");
  // Dropping a required price column surfaces as a KeyError.
  EXPECT_THROW(up::get_us_trend_momentum_signal(no_open), velora::KeyError);
}

// ---- real daily bars ------------------------------------------------------------------------

Frame sample(const std::string& symbol) {
  // Daily bars are read from the sample directory under the source tree, one CSV per symbol.
  return Frame::read_csv(velora::testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

// Two years of days, each decided on the history up to it with SPY cut at the same day as
// the market table. A position is entered on a buy (at the next open), carries its stop
// from each day's stop_loss to the next day's trailing_stop and leaves on a sell.
TEST(UsTrendMomentumSignal, RealHistoriesNeverThrowAndTheCarriedStopNeverFalls) {
  const Frame spy = sample("SPY");
  int buys = 0, sells = 0, held_days = 0;
  for (const char* symbol : {"SPY", "QQQ", "XLK", "TLT", "GLD", "SHY"}) {
    const Frame df = sample(symbol);
    const std::size_t n = df.rows();
    ASSERT_GT(n, 600u) << symbol;
    bool holding = false;
    double stop = 0.0, highest = 0.0, entry = 0.0;
    // n - 504 trading days back is about two years of decisions, each made on the rows up to day
    // t.
    for (std::size_t t = n - 504; t < n; ++t) {
      const Frame cut = df.head(t + 1);
      // SPY is cut at the same date so that the market gate sees no later rows.
      const Frame market = spy.asof(cut.index().timestamp(t));
      // Includes day t's high before the call, matching how the decision itself maxes with the day
      // high.
      if (holding) highest = std::max(highest, cut.values("high")[t]);
      NamedArgs opts;
      if (holding) opts.set("entry_price", entry);
      const up::USTrendMomentumSignal s = up::get_us_trend_momentum_signal(
          cut, symbol, &market, holding ? std::optional(highest) : std::nullopt, std::nullopt,
          holding ? std::optional(stop) : std::nullopt, opts);
      ASSERT_EQ(s.date(), cut.index().label_text(t));
      EXPECT_FALSE(s.buy_signal() && s.sell_signal());
      if (holding) {
        ++held_days;
        // The ratchet must hold: a carried stop is kept unless the Chandelier stop is strictly
        // higher.
        EXPECT_GE(s.stop_loss(), stop) << symbol << " " << s.date().value_or("");
        if (s.sell_signal()) {
          ++sells;
          holding = false;
          // On exit the stop is not updated; the next buy sets fresh values.
          continue;
        }
        stop = s.stop_loss();
      } else if (s.buy_signal() && t + 1 < n) {
        ++buys;
        holding = true;
        entry = df.values("open")[t + 1];
        // The position high starts at the entry open, and the stop starts from the buy day's
        // reported stop.
        highest = entry;
        stop = s.stop_loss();
      }
    }
  }
  // Lower bounds check that the replay actually trades and holds, not just that it runs.
  EXPECT_GT(buys, 5);
  EXPECT_GT(sells, 5);
  EXPECT_GT(held_days, 100);
}

}  // namespace

}  // namespace us_playbook_trend_test
