/*
 * Checks decide() and scan_stop_outs with tables of cases. Each hold or entry case copies a
 * baseline day and lets its setup lambda change the inputs, holding, options or trade list. finish
 * then builds the base details, and every field of the returned signal is compared. FakeHistory
 * answers the bar counts, EMAs and vezo check that decide() asks of a DayHistory, and counts vezo
 * calls. That count lets the tests require that holding never consults vezo and that entry
 * consults it exactly when a trigger fires. The stop-out scan is checked on oldest-first trade
 * lists, including inputs that must raise TypeError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velora/cn_reversion/internal.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::cn_reversion::detail {
namespace {

// A history whose answers the case sets.
struct FakeHistory final : DayHistory {
  // By default the stop-out lies one bar back, inside any cooldown; nullopt makes rows_after fail
  // as it does for rows without dates.
  std::optional<std::size_t> since = 1;
  // EMA(53) 12 sits above the calm close of 10, so a stop-out cools by default; EMA(10) 9 sits
  // below the close. NaN for either acts as too short a history.
  double ema53 = 12.0, ema10 = 9.0;
  // Not rejected, with an empty details object, so a buy records an empty vezo_filter.
  signal_engines::VezoCheck veto{false, "", std::make_shared<const Value>(Value::object())};
  // Mutable because vezo() is const; it counts every consultation.
  mutable int vezo_calls = 0;

  std::optional<std::size_t> rows_after(Timestamp, Timestamp) const override { return since; }
  // Any period but 53 gets ema10.
  double close_ema(int period) const override { return period == 53 ? ema53 : ema10; }
  signal_engines::VezoCheck vezo(const std::string&, const NamedArgs&) const override {
    ++vezo_calls;
    return veto;
  }
};

// A calm day: close 10 inside wide weekly bands, neutral oscillators, no candles.
DayInputs calm_day() {
  // wRSI 50 and wCCI 0 fail the oversold gate, and close 10 is far above 1.02 × the lower band 8
  // (8.16), so a flat calm day waits. Held from entry 10, its hard stop is 9.40. The structure
  // stop 9.5 × 0.97 = 9.215 is looser than the ATR stop, and the 6 % floor lifts it to 9.40.
  DayInputs in;
  in.date = "2024-06-19";
  WeeklyValues& w = in.weekly;
  w.bb_upper = 12.0;
  w.bb_mid = 11.0;
  w.bb_lower = 8.0;
  w.bb_width = 0.36;
  w.rsi = 50.0;
  w.cci = 0.0;
  w.adx = 20.0;
  w.ema10 = 9.0;
  w.ema20 = 8.5;
  w.ema10_slope = 0.0;
  w.low3 = 9.5;
  w.last_close = 10.0;
  DailyValues& d = in.daily;
  d.close = 10.0;
  d.open = 10.0;
  d.low = 9.9;
  // Not solidly bullish, so COMBO_C and both shakeout releases stay off until a case sets it.
  d.is_solid_bull = false;
  d.rsi = d.prev_rsi = 50.0;
  d.atr = 0.3;
  // Equal %K and %D, with an unchanged RSI at 50, give no golden cross and no COMBO_B.
  d.stoch_k = d.stoch_d = d.prev_stoch_k = d.prev_stoch_d = 50.0;
  d.mfi = d.prev_mfi = 50.0;
  d.ema5 = 9.95;
  return in;
}

// finish must run after setup, because base_details snapshots the final inputs and the holding's
// stage and weeks. That is why the stage-0 case's details keep 0. The hold cases then expect 22
// detail keys, so the hold rules only overwrite keys base_details already made.
DayInputs finish(DayInputs in, const Holding& h) {
  in.details = base_details(in.weekly, in.daily, in.scan, h.holding_stage, h.holding_weeks);
  return in;
}

// ---- holding -----------------------------------------------------------------------------

struct HoldCase {
  const char* what;
  std::function<void(DayInputs&, Holding&)> setup;
  std::int64_t stage;
  bool sell;
  // The expected reported stop, after rounding to 4 places.
  double stop;
  const char* anchor;
  std::string reason;  // exact
  // The details' holding_stage: the carried stage unless the day promotes it.
  Value details_stage;
};

TEST(HoldDecision, StagesStopsAndExits) {
  const std::vector<HoldCase> cases = {
      {"close at the middle band is stage 2 at once", [](DayInputs& in, Holding&) { in.daily.close = 11.0; }, 2, false,
       9.0, "WEEKLY_EMA10", "Stage 2 持仓跟踪中", 2},
      {"a cent below stays in stage 1", [](DayInputs& in, Holding&) { in.daily.close = 10.99; }, 1, false, 10.02,
       "BREAKEVEN_RATCHET", "Stage 1 持仓跟踪中", 1},
      {"at the upper band stage 1 goes to 3", [](DayInputs& in, Holding&) { in.daily.close = 12.0; }, 3, false, 8.5,
       "WEEKLY_EMA20", "Stage 3 持仓跟踪中", 3},
      {"a missing band promotes nothing",
       [](DayInputs& in, Holding&) {
         // With no middle band, the stage-2 test fails, so the upper-band test is never reached
         // despite close 12.5. The 25 % gain still ratchets the stop to 10.02.
         in.weekly.bb_mid = kNaN;
         in.daily.close = 12.5;
       },
       1, false, 10.02, "BREAKEVEN_RATCHET", "Stage 1 持仓跟踪中", 1},
      {"the looser of ATR and structure stops, floored at 6 %: 9.40", [](DayInputs&, Holding&) {}, 1, false, 9.4,
       "HARD_STOP", "Stage 1 持仓跟踪中", 1},
      {"a carried 9.50 is kept", [](DayInputs&, Holding& h) { h.current_stop_loss = 9.5; }, 1, false, 9.5,
       "HARD_STOP", "Stage 1 持仓跟踪中", 1},
      {"4 % up ratchets to break-even", [](DayInputs& in, Holding&) { in.daily.close = 10.40; }, 1, false, 10.02,
       "BREAKEVEN_RATCHET", "Stage 1 持仓跟踪中", 1},
      {"3.9 % up does not", [](DayInputs& in, Holding&) { in.daily.close = 10.39; }, 1, false, 9.4, "HARD_STOP",
       "Stage 1 持仓跟踪中", 1},
      {"a carried 10.02 is not replaced",
       [](DayInputs& in, Holding& h) {
         // Break-even 10.02 is not above the carried 10.02, so the anchor stays HARD_STOP.
         in.daily.close = 10.40;
         h.current_stop_loss = 10.02;
       },
       1, false, 10.02, "HARD_STOP", "Stage 1 持仓跟踪中", 1},
      {"take-profit near the band on a severe top",
       [](DayInputs& in, Holding& h) {
         // 10.81 is above 10 × 1.08 = 10.80 and above 11 × 0.97 = 10.67. The ratchet runs first,
         // so the reported stop is 10.02.
         in.daily.close = 10.81;
         in.scan.top_severe_hits = {"CDLEVENINGSTAR", "CDL3BLACKCROWS"};
         h.holding_weeks = 20;  // the take-profit wins over the time stop
       },
       1, true, 10.02, "BREAKEVEN_RATCHET", "Stage 1 触及中轨阻力区且出现强顶部形态 (CDLEVENINGSTAR,CDL3BLACKCROWS) 止盈出场",
       1},
      {"no severe top, no take-profit", [](DayInputs& in, Holding&) { in.daily.close = 10.81; }, 1, false, 10.02,
       "BREAKEVEN_RATCHET", "Stage 1 持仓跟踪中", 1},
      {"time stop at the limit, before the hard stop",
       [](DayInputs& in, Holding& h) {
         // 16 weeks is the limit in these inputs. Close 9.0 is also under the 9.40 stop, but the
         // time stop is tested first.
         h.holding_weeks = 16;
         in.daily.close = 9.0;
       },
       1, true, 9.4, "HARD_STOP", "Stage 1 超时止损 (持仓已达 16 周仍未回归中轨，假设失效)", 1},
      {"one week short of the limit", [](DayInputs&, Holding& h) { h.holding_weeks = 15; }, 1, false, 9.4, "HARD_STOP",
       "Stage 1 持仓跟踪中", 1},
      {"a close exactly at the stop holds",
       [](DayInputs& in, Holding& h) {
         // The comparison is strict: a close equal to the stop holds, and 0.0001 below it exits.
         h.current_stop_loss = 9.75;
         in.daily.close = 9.75;
       },
       1, false, 9.75, "HARD_STOP", "Stage 1 持仓跟踪中", 1},
      {"0.0001 below exits",
       [](DayInputs& in, Holding& h) {
         h.current_stop_loss = 9.75;
         in.daily.close = 9.7499;
       },
       1, true, 9.75, "HARD_STOP", "跌破硬止损防守位 (9.7500)", 1},
      {"stage 2 trails the weekly EMA10",
       [](DayInputs& in, Holding& h) {
         // Close 8.9 promotes nothing from stage 2. The stop rises to the weekly EMA(10) 9.0, and
         // 8.9 breaks it.
         h.holding_stage = 2;
         in.daily.close = 8.9;
       },
       2, true, 9.0, "WEEKLY_EMA10", "Stage 2 跌破 Weekly EMA10 动态跟踪止盈线 (9.0000)", 2},
      {"a warning top tightens to the daily EMA5",
       [](DayInputs& in, Holding& h) {
         // The warning lifts the stop to the daily EMA(5) 9.95, and 9.9 breaks it, though the
         // reason still names the weekly EMA10.
         h.holding_stage = 2;
         in.scan.top_warning_hits = {"CDLSHOOTINGSTAR"};
         in.daily.close = 9.9;
       },
       2, true, 9.95, "DAILY_EMA5_TIGHTEN", "Stage 2 跌破 Weekly EMA10 动态跟踪止盈线 (9.9500)", 2},
      {"stage 2 sells a severe top",
       [](DayInputs& in, Holding& h) {
         // Close 10 stays above the 9.0 stop; the severe top alone exits.
         h.holding_stage = 2;
         in.scan.top_severe_hits = {"CDLENGULFING_BEAR"};
       },
       2, true, 9.0, "WEEKLY_EMA10", "Stage 2 触发强顶部形态 (CDLENGULFING_BEAR) 止盈离场", 2},
      {"stage 2 never times out", [](DayInputs&, Holding& h) {
         // Forty weeks, far past the stage-1 limit, still holds in stage 2.
         h.holding_stage = 2;
         h.holding_weeks = 40;
       },
       2, false, 9.0, "WEEKLY_EMA10", "Stage 2 持仓跟踪中", 2},
      {"stage 3 RSI 75.0 and CCI 150.0 are not overbought: a severe top exits",
       [](DayInputs& in, Holding& h) {
         // Both thresholds are strict, so 75.0 and 150.0 are not overbought, and the severe top
         // exits with the stop at the EMA(20) 8.5.
         h.holding_stage = 3;
         in.weekly.rsi = 75.0;
         in.weekly.cci = 150.0;
         in.scan.top_severe_hits = {"CDLEVENINGSTAR"};
       },
       3, true, 8.5, "WEEKLY_EMA20", "Stage 3 遭遇强顶部形态 (CDLEVENINGSTAR) 锁定主升浪利润", 3},
      {"RSI 75.1 is: the severe top alone does not exit",
       [](DayInputs& in, Holding& h) {
         // RSI 75.1 is overbought. The stop rises to the EMA(10) 9.0, close 10 holds, and the
         // severe top is ignored.
         h.holding_stage = 3;
         in.weekly.rsi = 75.1;
         in.scan.top_severe_hits = {"CDLEVENINGSTAR"};
       },
       3, false, 9.0, "WEEKLY_EMA10_OVERBOUGHT", "Stage 3 持仓跟踪中", 3},
      {"overbought EMA10 break",
       [](DayInputs& in, Holding& h) {
         // CCI 150.04 is overbought and prints as 150.0 at one decimal; close 8.99 breaks the
         // EMA(10) 9.0.
         h.holding_stage = 3;
         in.weekly.cci = 150.04;
         in.daily.close = 8.99;
       },
       3, true, 9.0, "WEEKLY_EMA10_OVERBOUGHT",
       "Stage 3 周线极端超买 (Weekly RSI=50.0, CCI=150.0) 且跌破 Weekly EMA10 锁定主升浪利润", 3},
      {"stage 3 trend stop",
       [](DayInputs& in, Holding& h) {
         // Not overbought and no top: close 8.4 under the EMA(20) 8.5 exits.
         h.holding_stage = 3;
         in.daily.close = 8.4;
       },
       3, true, 8.5, "WEEKLY_EMA20", "Stage 3 跌破 Weekly EMA20 趋势保护线 (8.5000)", 3},
      {"stage 0 is stage 1; the details keep 0", [](DayInputs&, Holding& h) { h.holding_stage = 0; }, 1, false, 9.4,
       "HARD_STOP", "Stage 1 持仓跟踪中", 0},
      {"stage 4 has no rules",
       [](DayInputs& in, Holding& h) {
         // Stage 4 keeps the carried 9.1 with the HARD_STOP anchor, and never exits, even at close
         // 5.
         h.holding_stage = 4;
         h.current_stop_loss = 9.1;
         in.daily.close = 5.0;
       },
       4, false, 9.1, "HARD_STOP", "Stage 4 持仓跟踪中", 4},
  };
  const FakeHistory history;
  for (const HoldCase& c : cases) {
    DayInputs in = calm_day();
    // Every case starts from entry 10, stage 1 and two weeks held, unless its setup changes the
    // holding.
    Holding h{.is_holding = true, .entry_price = 10.0, .holding_stage = 1, .holding_weeks = 2};
    c.setup(in, h);
    // No trade history and no options are given; the hold branch reads neither.
    const CnReversionSignal sig = decide(finish(in, h), "510300", h, nullptr, {}, history);
    EXPECT_EQ(sig.holding_stage(), c.stage) << c.what;
    EXPECT_EQ(sig.state(), "HOLDING_STAGE_" + std::to_string(c.stage)) << c.what;
    EXPECT_EQ(sig.sell_signal(), c.sell) << c.what;
    EXPECT_FALSE(sig.buy_signal()) << c.what;
    EXPECT_EQ(sig.signal_tier(), c.sell ? std::optional<std::string>("SELL") : std::nullopt) << c.what;
    EXPECT_DOUBLE_EQ(sig.stop_loss(), c.stop) << c.what;
    EXPECT_EQ(sig.take_profit(), 0.0) << c.what;
    EXPECT_EQ(sig.reason(), c.reason) << c.what;
    EXPECT_EQ(sig.details()["trailing_stop_anchor"], Value(c.anchor)) << c.what;
    EXPECT_EQ(sig.details()["holding_stage"], c.details_stage) << c.what;
    EXPECT_EQ(sig.date(), "2024-06-19") << c.what;
    EXPECT_EQ(sig.details().size(), 22u) << c.what;
  }
  // One history serves all hold cases, so this checks that no held day consulted vezo.
  EXPECT_EQ(history.vezo_calls, 0);
}

// ---- entry -------------------------------------------------------------------------------

// Oversold weekly (RSI 30, CCI -100), nothing on the daily chart yet.
DayInputs oversold_day() {
  // wRSI 30 and wCCI -100 give two of the three weekly hits, so the gate passes. Daily RSI 40 is
  // under 48 for COMBO_A but above 35, so COMBO_B needs golden_cross.
  DayInputs in = calm_day();
  in.weekly.rsi = 30.0;
  in.weekly.cci = -100.0;
  in.daily.rsi = in.daily.prev_rsi = 40.0;
  return in;
}

struct EntryCase {
  const char* what;
  std::function<void(DayInputs&, FakeHistory&, NamedArgs&, Value&)> setup;
  const char* state;
  std::optional<std::string> tier;
  std::optional<std::string> entry_mode;
  // The stop is 0 on every flat signal; the reason is checked only when one is given.
  double stop = 0.0;
  std::string reason = "";  // exact when given
};

void pattern(DayInputs& in, std::vector<std::string> hits, double weight) {
  // Sets the bottom candles and their weight, which drive COMBO_A and the 1.5 rule for L3.
  in.scan.bottom_hits = std::move(hits);
  in.scan.bottom_weight = weight;
}

void golden_cross(DayInputs& in) {
  // RSI 30 is under 35 and rising from 29. %K starts equal to %D at 20, then crosses up to 44.9
  // over 30, just under 45.
  in.daily.rsi = 30.0;
  in.daily.prev_rsi = 29.0;
  in.daily.prev_stoch_k = in.daily.prev_stoch_d = 20.0;
  in.daily.stoch_k = 44.9;
  in.daily.stoch_d = 30.0;
}

void money_flow(DayInputs& in) {
  // Previous MFI 24.9 is under 25 and the MFI is now exactly 22, on a solid bullish day.
  in.daily.prev_mfi = 24.9;
  in.daily.mfi = 22.0;
  in.daily.open = 9.9;
  in.daily.is_solid_bull = true;
}

// A stop-out of the engine the day before, at 10.00; the close sits under the EMA(53).
Value one_stop_out() {
  // One family stop-out with a negative return and a reason carrying a stop marker. Its exit price
  // 10.00 is what the cooldown compares the low and close with; FakeHistory, not the dates, sets
  // the bar count.
  Value t = Value::object();
  t["entry_engine"] = "cn_reversion";
  t["return_pct"] = -4.2;
  t["exit_reason"] = "跌破硬止损防守位 (9.6000)";
  t["exit_date"] = "2024-06-18";
  t["exit_price"] = 10.0;
  return Value::array({t});
}

TEST(EntryDecision, GatesTriggersTierStopAndVeto) {
  const std::string waiting = "周线已超跌(wRSI=30.0)，等待日线形态或动量拐点触发";
  const std::vector<EntryCase> cases = {
      {"weekly gate: RSI alone is not enough",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         // Only RSI 38 hits, at the threshold. CCI -89.9 is above -90 and close 10 is far from the
         // band: one hit of the two needed.
         in.weekly.rsi = 38.0;
         in.weekly.cci = -89.9;
       },
       "WAITING_WEEKLY_OVERSOLD", std::nullopt, std::nullopt, 0.0, "周线未进入超跌区 (wRSI=38.0, wCCI=-89.9)"},
      {"RSI 38.0 and CCI -90.0 count",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         in.weekly.rsi = 38.0;
         in.weekly.cci = -90.0;
       },
       "WAITING_DAILY_TRIGGER", std::nullopt, std::nullopt, 0.0, "周线已超跌(wRSI=38.0)，等待日线形态或动量拐点触发"},
      {"RSI and the close at 1.02 x the lower band pass without the CCI",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         // 1.02 × 9.8 = 9.996. A close exactly there touches the band and, with RSI 30, makes two
         // hits.
         in.weekly.cci = 0.0;
         in.weekly.bb_lower = 9.8;
         in.daily.close = 9.8 * 1.02;
       },
       "WAITING_DAILY_TRIGGER", std::nullopt, std::nullopt},
      {"the week's close near the band counts too",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         in.weekly.cci = 0.0;
         in.weekly.bb_lower = 9.8;
         // The daily close 10.5 misses the band, but the week's last close 9.99 is under 9.996.
         in.weekly.last_close = 9.99;
         in.daily.close = 10.5;
       },
       "WAITING_DAILY_TRIGGER", std::nullopt, std::nullopt},
      {"thresholds from the options, as text",
       [](DayInputs& in, FakeHistory&, NamedArgs& o, Value&) {
         // Against the defaults of 38 and -90 neither value would hit; with 42, given as text, and
         // -75 both do.
         in.weekly.rsi = 41.0;
         in.weekly.cci = -80.0;
         o.set("w_rsi_threshold", "42").set("w_cci_threshold", -75);
       },
       "WAITING_DAILY_TRIGGER", std::nullopt, std::nullopt},
      {"no daily trigger", [](DayInputs&, FakeHistory&, NamedArgs&, Value&) {}, "WAITING_DAILY_TRIGGER", std::nullopt,
       std::nullopt, 0.0, waiting},
      {"weight 0.8 with RSI 47.9 is COMBO_A",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         // The weight is at the 0.8 minimum and RSI just under 48. With no B, no divergence and a
         // weight below 1.5, it stays L2 with the 9.40 stop around close 10.
         pattern(in, {"CDLHARAMI_BULL"}, 0.8);
         in.daily.rsi = 47.9;
       },
       "TRIGGERED_BUY", "L2", "COMBO_A", 9.4,
       "【周线均值回归触发】周线超跌触轨(wRSI=30.0) + 日线TA-Lib形态(CDLHARAMI_BULL, 权重=0.8)"},
      {"RSI 48.0 is not",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         pattern(in, {"CDLHARAMI_BULL"}, 0.8);
         // RSI 48 is not under 48, so A fails.
         in.daily.rsi = 48.0;
       },
       "WAITING_DAILY_TRIGGER", std::nullopt, std::nullopt},
      {"a waterfall vetoes a weight of 1.0",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         // A slope of -0.05 below -0.04 and close 10 under the weekly EMA(10) 10.5 make a
         // waterfall, which cancels A at weight 1.0.
         pattern(in, {"CDLHAMMER"}, 1.0);
         in.weekly.ema10_slope = -0.05;
         in.weekly.ema10 = 10.5;
       },
       "WAITING_DAILY_TRIGGER", std::nullopt, std::nullopt},
      {"not on a solid bullish day",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         pattern(in, {"CDLHAMMER"}, 1.0);
         in.weekly.ema10_slope = -0.05;
         in.weekly.ema10 = 10.5;
         // A solid bullish day lifts the waterfall veto; C stays off because the MFI is unchanged
         // at 50.
         in.daily.is_solid_bull = true;
       },
       "TRIGGERED_BUY", "L2", "COMBO_A", 9.4},
      {"not with a weekly divergence (which also makes L3 and a multi combo)",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         pattern(in, {"CDLHAMMER"}, 1.0);
         in.weekly.ema10_slope = -0.05;
         in.weekly.ema10 = 10.5;
         // The divergence lifts the veto and adds MACD_DIVERGENCE as a second combo.
         in.weekly.macd_bull_div = true;
       },
       "TRIGGERED_BUY", "L3", "MULTI_COMBO", 9.4,
       "【周线均值回归触发】周线超跌触轨(wRSI=30.0) + 日线TA-Lib形态(CDLHAMMER, 权重=1.0) + 周线MACD底背离"},
      {"a weight of 1.2 is not vetoed",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         // 1.2 is the weight at which the waterfall no longer cancels A.
         pattern(in, {"CDLMORNINGDOJISTAR"}, 1.2);
         in.weekly.ema10_slope = -0.05;
         in.weekly.ema10 = 10.5;
       },
       "TRIGGERED_BUY", "L2", "COMBO_A", 9.4},
      {"a slope of exactly -4 % is no waterfall",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         pattern(in, {"CDLHAMMER"}, 1.0);
         // The slope must be below -0.04, not equal to it.
         in.weekly.ema10_slope = -0.04;
         in.weekly.ema10 = 10.5;
       },
       "TRIGGERED_BUY", "L2", "COMBO_A", 9.4},
      {"golden cross under 45 with a turning RSI is COMBO_B", [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) { golden_cross(in); },
       "TRIGGERED_BUY", "L2", "COMBO_B", 9.4, "【周线均值回归触发】周线超跌触轨(wRSI=30.0) + 日线RSI超卖拐头+STOCH低位金叉"},
      {"%K at 45.0 is no golden cross",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         golden_cross(in);
         // %K must be strictly under 45.
         in.daily.stoch_k = 45.0;
       },
       "WAITING_DAILY_TRIGGER", std::nullopt, std::nullopt},
      {"a falling RSI is no turn",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         golden_cross(in);
         // RSI 30 under the previous 30.1 is falling, so B fails.
         in.daily.prev_rsi = 30.1;
       },
       "WAITING_DAILY_TRIGGER", std::nullopt, std::nullopt},
      {"COMBO_B with a divergence: multi combo, L3",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         golden_cross(in);
         in.weekly.macd_bull_div = true;
       },
       "TRIGGERED_BUY", "L3", "MULTI_COMBO", 9.4},
      {"COMBO_A alone with a weight of 1.5 is L3",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) { pattern(in, {"CDLENGULFING_BULL"}, 1.5); },
       "TRIGGERED_BUY", "L3", "COMBO_A", 9.4},
      {"COMBO_A with COMBO_B is L3",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         pattern(in, {"CDLHAMMER"}, 1.0);
         golden_cross(in);
       },
       "TRIGGERED_BUY", "L3", "MULTI_COMBO", 9.4},
      {"COMBO_C alone", [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) { money_flow(in); }, "TRIGGERED_BUY", "L2",
       "COMBO_C", 9.4, "【周线均值回归触发】周线超跌触轨(wRSI=30.0) + 日线MFI资金回升+实体阳线"},
      {"COMBO_B and COMBO_C are a multi combo of L2",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         golden_cross(in);
         money_flow(in);
       },
       "TRIGGERED_BUY", "L2", "MULTI_COMBO", 9.4},
      {"MFI from 25.0 is no recovery",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         money_flow(in);
         // A previous MFI of 25 is not under 25, so C fails.
         in.daily.prev_mfi = 25.0;
       },
       "WAITING_DAILY_TRIGGER", std::nullopt, std::nullopt},
      {"initial stop: ATR 9.50, structure 9.312, floor 9.40",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         // Around close 10, at the multiplier 2 that the label's 9.50 implies, the ATR stop is 10
         // - 2 × 0.25 = 9.50 and the structure stop 9.6 × 0.97 = 9.312. The looser 9.312 is lifted
         // to the 9.40 floor.
         money_flow(in);
         in.daily.atr = 0.25;
         in.weekly.low3 = 9.6;
       },
       "TRIGGERED_BUY", "L2", "COMBO_C", 9.4},
      {"the looser ATR stop above the floor",
       [](DayInputs& in, FakeHistory&, NamedArgs& o, Value&) {
         // The ATR stop is 10 - 1.5 × 0.2 = 9.70 and the structure stop 9.9 × 0.97 = 9.603. The
         // looser, 9.603, is above the floor and stands.
         money_flow(in);
         in.daily.atr = 0.2;
         in.weekly.low3 = 9.9;
         o.set("atr_sl_mult", 1.5);  // read with the day's inputs, not here
         in.atr_sl_mult = 1.5;
       },
       "TRIGGERED_BUY", "L2", "COMBO_C", 9.603},
      {"a missing structure level leaves the ATR stop",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value&) {
         money_flow(in);
         in.daily.atr = 0.2;
         // NaN low3 leaves the ATR stop, 10 - 2 × 0.2 = 9.6.
         in.weekly.low3 = kNaN;
       },
       "TRIGGERED_BUY", "L2", "COMBO_C", 9.6},
      {"the vezo veto keeps the trigger analysis",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value&) {
         // Rejection returns a flat signal without tier or stop, yet entry_mode COMBO_B and the
         // vezo details stay in the details.
         golden_cross(in);
         h.veto.rejected = true;
         h.veto.reason = "标的散户脉冲过热(70.0分>=68)，非冰点左侧环境";
         Value info = Value::object();
         info["vezo_rejected"] = true;
         h.veto.details = std::make_shared<const Value>(info);
       },
       "REJECTED_BY_VEZO_GAUGE", std::nullopt, "COMBO_B", 0.0, "韭菜指数拦截: 标的散户脉冲过热(70.0分>=68)，非冰点左侧环境"},
      // Cooldown after a stop-out the day before at 10.00, the close under the EMA(53).
      {"cooldown", [](DayInputs& in, FakeHistory&, NamedArgs&, Value& t) {
         // The default history gives one bar since the stop-out, close 10 under EMA(53) 12, no
         // solid bullish day, and low 9.9 within 3 % of 10.00. The golden cross is therefore
         // cooled at 1 of 10 bars.
         golden_cross(in);
         t = one_stop_out();
       },
       "COOLDOWN", std::nullopt, std::nullopt, 0.0, "单边熊市止损冷却中 (1/10天), 距前低10.00空间不足"},
      {"the ninth bar is still in it",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value& t) {
         golden_cross(in);
         t = one_stop_out();
         // Nine bars is still under the limit of ten.
         h.since = 9;
       },
       "COOLDOWN", std::nullopt, std::nullopt, 0.0, "单边熊市止损冷却中 (9/10天), 距前低10.00空间不足"},
      {"the tenth is not",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value& t) {
         golden_cross(in);
         t = one_stop_out();
         // Ten bars reaches the one-stop-out limit, so the buy goes through.
         h.since = 10;
       },
       "TRIGGERED_BUY", "L2", "COMBO_B", 9.4},
      {"a close above the EMA(53) is no falling market",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value& t) {
         golden_cross(in);
         t = one_stop_out();
         // Close 10 is not under EMA(53) 10.
         h.ema53 = 10.0;
       },
       "TRIGGERED_BUY", "L2", "COMBO_B", 9.4},
      {"fewer than 53 bars: no EMA(53), no cooldown",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value& t) {
         golden_cross(in);
         t = one_stop_out();
         // A NaN EMA(53) is taken as 0, which is under any positive close.
         h.ema53 = kNaN;
       },
       "TRIGGERED_BUY", "L2", "COMBO_B", 9.4},
      {"a solid day above the stop-out price releases it",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value& t) {
         // Close 10.01 above 10.00 on a solid bullish day releases the cooldown. EMA(10) 10.5 and
         // eight bars rule out the other release. The stop is the floor 10.01 × 0.94 = 9.4094.
         money_flow(in);
         in.daily.close = 10.01;
         t = one_stop_out();
         h.ema10 = 10.5;
         h.since = 8;
       },
       "TRIGGERED_BUY", "L2", "COMBO_C", 9.4094},
      {"so does a solid day within six bars at the EMA(10)",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value& t) {
         // Six bars, close 10 at EMA(10) 10, solid bullish: released, though close 10 is not above
         // 10.00, so relief alone would not release.
         money_flow(in);
         t = one_stop_out();
         h.ema10 = 10.0;
         h.since = 6;
       },
       "TRIGGERED_BUY", "L2", "COMBO_C", 9.4},
      {"but not on the seventh bar",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value& t) {
         // At seven bars only relief could release, and close 10 is not above 10.00.
         money_flow(in);
         t = one_stop_out();
         h.ema10 = 10.0;
         h.since = 7;
       },
       "COOLDOWN", std::nullopt, std::nullopt, 0.0, "单边熊市止损冷却中 (7/10天), 距前低10.00空间不足"},
      {"without shakeouts nothing releases it",
       [](DayInputs& in, FakeHistory& h, NamedArgs& o, Value& t) {
         // With shakeouts off, even the relief close 10.01 stays cooled.
         money_flow(in);
         in.daily.close = 10.01;
         t = one_stop_out();
         h.ema10 = 10.0;
         o.set("enable_shakeout", false);
       },
       "COOLDOWN", std::nullopt, std::nullopt},
      {"a low exactly 3 % under the stop-out price is still cooling",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value& t) {
         golden_cross(in);
         // 10.00 × 0.97 gives 9.70, and the low must fall below it to leave room.
         in.daily.low = 9.70;
         t = one_stop_out();
       },
       "COOLDOWN", std::nullopt, std::nullopt},
      {"9.69 has room",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value& t) {
         golden_cross(in);
         in.daily.low = 9.69;
         t = one_stop_out();
       },
       "TRIGGERED_BUY", "L2", "COMBO_B", 9.4},
      {"two stop-outs in a row make twenty bars",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value& t) {
         golden_cross(in);
         t = one_stop_out();
         // The older timed-out trade also carries a stop marker, so the run counts two and the
         // limit is 20. The date and price come from the newest trade.
         Value older = t[0];
         older["exit_reason"] = "Stage 1 超时止损 (持仓已达 16 周仍未回归中轨，假设失效)";
         older["exit_date"] = "2024-05-02";
         t.insert(t.begin(), older);
         h.since = 15;
       },
       "COOLDOWN", std::nullopt, std::nullopt, 0.0, "单边熊市止损冷却中 (15/20天), 距前低10.00空间不足"},
      {"cooldown off", [](DayInputs& in, FakeHistory&, NamedArgs& o, Value& t) {
         golden_cross(in);
         t = one_stop_out();
         // enable_cooldown 0 is falsy, so the stop-out scan is skipped entirely.
         o.set("enable_cooldown", 0);
       },
       "TRIGGERED_BUY", "L2", "COMBO_B", 9.4},
      {"no exit price abandons the cooldown",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value& t) {
         golden_cross(in);
         t = one_stop_out();
         // Without an exit price there is nothing to compare, so the cooldown is abandoned.
         t[0].erase("exit_price");
       },
       "TRIGGERED_BUY", "L2", "COMBO_B", 9.4},
      {"so does an unreadable exit date",
       [](DayInputs& in, FakeHistory&, NamedArgs&, Value& t) {
         golden_cross(in);
         t = one_stop_out();
         // An exit date that does not parse abandons the cooldown.
         t[0]["exit_date"] = "yesterday";
       },
       "TRIGGERED_BUY", "L2", "COMBO_B", 9.4},
      {"and rows without dates",
       [](DayInputs& in, FakeHistory& h, NamedArgs&, Value& t) {
         golden_cross(in);
         t = one_stop_out();
         // rows_after giving no answer abandons it too.
         h.since = std::nullopt;
       },
       "TRIGGERED_BUY", "L2", "COMBO_B", 9.4},
  };
  // Each case gets a fresh FakeHistory and options, so vezo_calls counts only its own decision. A
  // trade list left null is passed as no history.
  for (const EntryCase& c : cases) {
    DayInputs in = oversold_day();
    FakeHistory history;
    NamedArgs options;
    Value trades = nullptr;
    c.setup(in, history, options, trades);
    // A default Holding takes the entry branch.
    const Holding flat;
    const CnReversionSignal sig =
        decide(finish(in, flat), "510300", flat, trades.is_null() ? nullptr : &trades, options, history);
    EXPECT_EQ(sig.state(), c.state) << c.what;
    EXPECT_EQ(sig.buy_signal(), std::string(c.state) == "TRIGGERED_BUY") << c.what;
    EXPECT_FALSE(sig.sell_signal()) << c.what;
    EXPECT_EQ(sig.signal_tier(), c.tier) << c.what;
    EXPECT_DOUBLE_EQ(sig.stop_loss(), c.stop) << c.what;
    EXPECT_EQ(sig.holding_stage(), 1) << c.what;
    if (!c.reason.empty()) {
      EXPECT_EQ(sig.reason(), c.reason) << c.what;
    }
    const Value& det = sig.details();
    // entry_mode is set exactly when a trigger fires, and only then is vezo consulted, once.
    if (c.entry_mode) {
      EXPECT_EQ(det["entry_mode"], Value(*c.entry_mode)) << c.what;
      EXPECT_TRUE(det.contains("combos_hit") && det.contains("vezo_filter")) << c.what;
      EXPECT_EQ(history.vezo_calls, 1) << c.what;
    } else {
      EXPECT_FALSE(det.contains("entry_mode")) << c.what;
      EXPECT_EQ(history.vezo_calls, 0) << c.what;
    }
  }
}

// B, C and the divergence together check the three keys the entry appends after the 22 base ones.
// The test relies on the details keeping insertion order, and on combos listed in the order A, B,
// C, divergence are tested.
TEST(EntryDecision, DetailsOfATriggeredBuy) {
  DayInputs in = oversold_day();
  golden_cross(in);
  in.weekly.macd_bull_div = true;
  money_flow(in);
  FakeHistory history;
  Value info = Value::object();
  info["vezo_score"] = 12.5;
  history.veto.details = std::make_shared<const Value>(info);
  const Holding flat;
  const CnReversionSignal sig = decide(finish(in, flat), "X", flat, nullptr, {}, history);
  const Value& det = sig.details();
  std::vector<std::string> keys;
  for (const auto& [k, v] : det.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 25u);
  EXPECT_EQ(keys[22], "entry_mode");
  EXPECT_EQ(keys[23], "combos_hit");
  EXPECT_EQ(keys[24], "vezo_filter");
  EXPECT_EQ(det["combos_hit"], Value::array({"COMBO_B", "COMBO_C", "MACD_DIVERGENCE"}));
  EXPECT_EQ(det["vezo_filter"], info);
  EXPECT_EQ(sig.reason(),
            "【周线均值回归触发】周线超跌触轨(wRSI=30.0) + 日线RSI超卖拐头+STOCH低位金叉 + MFI资金回升+实体阳线 + 周线MACD底背离");
  EXPECT_EQ(sig.strategy_id(), "MR_CN_REVERSION");
}

// ---- stop-out scan -----------------------------------------------------------------------

Value trade(const char* engine, double ret, const char* reason, const char* date, double price) {
  // One trade map holding every field the stop-out scan reads.
  Value t = Value::object();
  t["entry_engine"] = engine;
  t["return_pct"] = ret;
  t["exit_reason"] = reason;
  t["exit_date"] = date;
  t["exit_price"] = price;
  return t;
}

TEST(StopOutScan, CountsTheFamilysStopOutsSinceItsLastWin) {
  const char* hard = "跌破硬止损防守位 (9.6000)";
  const char* time_stop = "Stage 1 超时止损 (持仓已达 16 周仍未回归中轨，假设失效)";
  const char* take_profit = "Stage 2 触发强顶部形态 (CDLEVENINGSTAR) 止盈离场";
  struct Case {
    const char* what;
    Value trades;  // oldest first
    std::int64_t count;
    Value date;
  };
  // engine1's win is skipped as another engine's trade. A reversal trade at 0.0 is a non-loss that
  // stops the scan after the newest. The engine2 loss closed on a take-profit reason is skipped
  // without ending the run, so the count and date come from the older trade. An empty exit_date is
  // a value, not null, so it is kept.
  const std::vector<Case> cases = {
      {"two stop-outs after a win; date from the newest",
       Value::array({trade("cn_reversion", 3.0, take_profit, "2024-01-05", 11.0),
                     trade("cn_reversion", -2.0, time_stop, "2024-03-01", 9.8),
                     trade("cn_reversion", -4.0, hard, "2024-04-01", 9.5)}),
       2, "2024-04-01"},
      {"another engine's win between changes nothing",
       Value::array({trade("cn_reversion", 3.0, take_profit, "2024-01-05", 11.0),
                     trade("cn_reversion", -2.0, time_stop, "2024-03-01", 9.8),
                     trade("engine1", 5.0, take_profit, "2024-03-15", 10.5),
                     trade("cn_reversion", -4.0, hard, "2024-04-01", 9.5)}),
       2, "2024-04-01"},
      {"a break-even reversal trade ends the scan",
       Value::array({trade("cn_reversion", -2.0, time_stop, "2024-03-01", 9.8),
                     trade("reversal", 0.0, hard, "2024-03-15", 10.0),
                     trade("cn_reversion", -4.0, hard, "2024-04-01", 9.5)}),
       1, "2024-04-01"},
      {"codes are lower-cased: MR and S2 count",
       Value::array({trade("MR", -2.0, hard, "2024-03-01", 9.8), trade("S2", -4.0, hard, "2024-04-01", 9.5)}), 2,
       "2024-04-01"},
      {"a loss without a stop word is skipped",
       Value::array({trade("engine2", -2.0, hard, "2024-03-01", 9.8),
                     trade("engine2", -1.0, "Stage 2 触发强顶部形态 (CDL3BLACKCROWS) 止盈离场", "2024-04-01", 9.9)}),
       1, "2024-03-01"},
      {"a missing date lets an older stop-out fill in",
       Value::array({trade("mr", -2.0, hard, "2024-03-01", 9.8), trade("mr", -4.0, hard, "", 9.5)}), 2, ""},
  };
  for (const Case& c : cases) {
    const StopOuts s = scan_stop_outs(c.trades);
    EXPECT_EQ(s.count, c.count) << c.what;
    EXPECT_EQ(s.last_date, c.date) << c.what;
  }
  // A date that is absent (not empty) is replaced by the older stop-out's date and price.
  Value absent = Value::array({trade("mr", -2.0, hard, "2024-03-01", 9.8), trade("mr", -4.0, hard, "x", 9.5)});
  // Erasing the key makes the newest stop-out's date null, so the older trade's date and its price
  // 9.8 fill in.
  absent[1].erase("exit_date");
  const StopOuts s = scan_stop_outs(absent);
  EXPECT_EQ(s.last_date, Value("2024-03-01"));
  EXPECT_EQ(s.last_price, Value(9.8));
  // Entries that are no maps, and results that cannot be compared with 0, are errors.
  EXPECT_THROW(scan_stop_outs(Value::array({1})), TypeError);
  Value text_ret = Value::array({trade("mr", -2.0, hard, "2024-03-01", 9.8)});
  // A return given as text cannot be compared with 0 and raises TypeError.
  text_ret[0]["return_pct"] = "-2";
  EXPECT_THROW(scan_stop_outs(text_ret), TypeError);
}

}  // namespace
}  // namespace velora::cn_reversion::detail
