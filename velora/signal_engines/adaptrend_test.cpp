/*
 * Drives the adaptrend engine through its two public entries. get_adaptrend_trend_signal runs on
 * synthetic bar frames, and decide_adaptrend_trend takes hand-built evaluations, so each exit,
 * tier and veto rule can be set directly without the evaluators. bars() builds a flat zigzag base,
 * and each test chooses the last bar and the lowest low. eval() builds an evaluation whose details
 * map has the shape of either mode, so the engine's reason rewrite has a place to land. The checks
 * cover row thresholds and mode choice, stop and risk-reward arithmetic, each exit rule's
 * boundaries, multi-timeframe map parsing, tiers, both vetoes and argument typing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines/internal.hpp"

namespace velora::signal_engines {
namespace {

// `n` rows: a gentle zigzag around 10 (volume 1e6), then one last bar.
Frame bars(std::size_t n, double last_close, double lowest_low = 9.95, double last_volume = 1e6) {
  std::vector<double> o, h, l, c, v;
  // The first n - 1 rows close alternately at 10.01 and 9.99 with lows of 9.95. The last bar opens
  // at 10 and extends 0.02 beyond both its open and its close. n must be at least 5 for the
  // overwrite at n - 5.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double x = 10.0 + (i % 2 == 0 ? 0.01 : -0.01);
    o.push_back(10.0);
    h.push_back(10.05);
    l.push_back(9.95);
    c.push_back(x);
    v.push_back(1e6);
  }
  o.push_back(10.0);
  h.push_back(std::max(10.0, last_close) + 0.02);
  l.push_back(std::min(10.0, last_close) - 0.02);
  c.push_back(last_close);
  v.push_back(last_volume);
  // The default of 9.95 equals the base low, so only a smaller value moves the stop. The last
  // bar's own low, min(10, last_close) - 0.02, can still be lower.
  l[n - 5] = lowest_low;  // inside the last 20 rows
  return Frame(Index(testing::dates_from("2024-01-01", n)),
               {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// daily_action copies action and the reasons are first and second. The mtf map carries
// weekly_kama_direction DOWN and top-level reasons, while the single map nests reasons under
// signal_result. These match the two places the engine rewrites.
AdaptrendEvaluation eval(std::string action, std::string regime = "TREND_BULL", double kama = 9.0,
                         double disparity = 0.5, bool mtf = false) {
  AdaptrendEvaluation e;
  e.multitimeframe = mtf;
  e.action = action;
  e.daily_action = action;
  e.regime = regime;
  e.kama = kama;
  e.disparity = disparity;
  e.reasons = {"first", "second"};
  e.details = std::make_shared<Value>(mtf ? Value{{"weekly_kama_direction", "DOWN"}, {"reasons", {"first", "second"}}}
                                          : Value{{"signal_result", {{"reasons", {"first", "second"}}}}});
  return e;
}

// An empty frame and a 34-row frame both give NO_DATA. 35 and 49 rows run single-timeframe, and 50
// rows switch to multi-timeframe by default. Setting use_multitimeframe to false forces single
// even at 60 rows.
TEST(AdaptrendEngine, RowMinimumsAndModes) {
  auto ev = get_adaptrend_trend_signal(Frame{}, {});
  EXPECT_EQ(ev.state(), "NO_DATA");
  EXPECT_EQ(ev.date(), "");
  const Frame df34 = bars(34, 10.0);
  ev = get_adaptrend_trend_signal(df34, {});
  EXPECT_EQ(ev.strategy_id(), "S3_ADAPTREND_TREND");
  EXPECT_EQ(ev.strategy_name(), "Adaptrend 趋势策略");
  EXPECT_EQ(ev.reason(), "K线数据不足 35 根");
  EXPECT_EQ(ev.state(), "NO_DATA");
  EXPECT_EQ(ev["regime"], "NO_DATA");
  EXPECT_EQ(ev["action"], "STAND_ASIDE");
  EXPECT_EQ(ev["reasons"], Value::array({"K线数据不足 35 根"}));
  // The short-data extras have no position_multiplier and the details stay empty.
  EXPECT_FALSE(ev.contains("position_multiplier"));
  EXPECT_TRUE(ev.details().empty());

  for (const auto& [rows, mtf] : std::vector<std::pair<std::size_t, bool>>{{35, false}, {49, false}, {50, true}}) {
    const Frame df = bars(rows, 10.0);
    ev = get_adaptrend_trend_signal(df, {});
    SCOPED_TRACE(rows);
    EXPECT_EQ(ev.strategy_id(), mtf ? "S3_ADAPTREND_TREND_MTF" : "S3_ADAPTREND_TREND_SINGLE");
    EXPECT_EQ(ev.details()["macro_weekly_inception"]["is_mtf_active"], mtf);
    if (!mtf) {
      EXPECT_EQ(ev.details()["macro_weekly_inception"]["weekly_kama_direction"], "SINGLE_TF");
      EXPECT_TRUE(ev.details()["signal_result"]["regime"].is_string());
    } else {
      EXPECT_TRUE(ev.details().contains("daily_result"));
    }
    // The state always mirrors the regime field in the extras.
    EXPECT_EQ(ev.state(), ev["regime"]);
    EXPECT_EQ(ev.symbol(), "TARGET");
  }
  NamedArgs single;
  single.set("use_multitimeframe", false);
  const Frame df = bars(60, 10.0);
  EXPECT_EQ(get_adaptrend_trend_signal(df, single).strategy_id(), "S3_ADAPTREND_TREND_SINGLE");
}

TEST(AdaptrendEngine, StructuralStops) {
  struct Case {
    double lowest, stop, rr;
  };
  // Close 10 clamps the stop into [9.4, 9.8]. A low of 9.0 gives 9.4 and a ratio of 1.5 / 0.6 =
  // 2.5. A low of 9.9 gives 9.8 and 1.5 / 0.2 = 7.5. A low of 9.5 stays and gives 1.5 / 0.5 = 3.0.
  for (const Case& c : std::vector<Case>{{9.0, 9.4, 2.5}, {9.9, 9.8, 7.5}, {9.5, 9.5, 3.0}}) {
    const Frame df = bars(60, 10.0, c.lowest);
    const auto ev = decide_adaptrend_trend(df, eval("STAND_ASIDE"), "X", std::nullopt);
    EXPECT_DOUBLE_EQ(ev.stop_loss(), c.stop) << c.lowest;
    EXPECT_DOUBLE_EQ(ev.details()["daily_strike_trigger"]["tactical_stop_loss"].get<double>(), c.stop);
    EXPECT_DOUBLE_EQ(ev.details()["daily_strike_trigger"]["risk_reward_ratio"].get<double>(), c.rr);
  }
}

TEST(AdaptrendEngine, ExitRulesThroughTheSeam) {
  // Close 9.9 after a base at 10 lies under EMA10; close 10.1 above it.
  const Frame below_ema10 = bars(60, 9.9, 9.5);
  const Frame above_ema10 = bars(60, 10.1, 9.5);
  struct Case {
    const char* name;
    const Frame* df;
    std::optional<double> gain;
    AdaptrendEvaluation e;
    const char* exit;  // nullptr: no sell
  };
  // gated and gated_hot mimic multi-timeframe results where the resonance action is STAND_ASIDE
  // but the daily action is STOP_LOSS or TAKE_PROFIT. They show that the exits read the daily
  // action.
  AdaptrendEvaluation gated = eval("STAND_ASIDE", "TREND_BEAR", 9.0, -1.0, true);
  gated.daily_action = "STOP_LOSS";
  AdaptrendEvaluation gated_hot = eval("STAND_ASIDE", "TREND_BULL", 9.0, 0.5, true);
  gated_hot.daily_action = "TAKE_PROFIT";
  // The cases straddle each rule's boundary. A and B are inclusive at 0.20 and 0.10, C and D need
  // 0.05, and a disparity of 3.0 overheats while 2.99 does not. At gain 0.25, with close above
  // EMA10 but under KAMA 10.5, A misses and B is capped below 0.20. With no gain nothing sells,
  // even though stop-loss, PARABOLIC and disparity 4.0 would all fire.
  const std::vector<Case> cases = {
      {"A: peak gain 25 % under EMA10", &below_ema10, 0.25, eval("HOLD_TREND"), "浮盈>20%冲顶跌破EMA10快速锁利"},
      {"A at 0.20", &below_ema10, 0.20, eval("HOLD_TREND"), "浮盈>20%冲顶跌破EMA10快速锁利"},
      {"no KAMA exit above 20 %", &above_ema10, 0.25, eval("HOLD_TREND", "TREND_BULL", 10.5), nullptr},
      {"B: 15 % under KAMA", &above_ema10, 0.15, eval("HOLD_TREND", "TREND_BULL", 10.5), "浮盈>10%跌破KAMA自适应均线移动止盈"},
      {"B at 0.10", &above_ema10, 0.10, eval("HOLD_TREND", "TREND_BULL", 10.5), "浮盈>10%跌破KAMA自适应均线移动止盈"},
      {"under 10 %: no KAMA exit", &above_ema10, 0.099, eval("HOLD_TREND", "TREND_BULL", 10.5), nullptr},
      {"D needs 5 %", &above_ema10, 0.04, eval("STOP_LOSS"), nullptr},
      {"D", &above_ema10, 0.05, eval("STOP_LOSS"), "跌破自适应吊灯跟踪止损线"},
      {"C by disparity", &above_ema10, 0.06, eval("HOLD_TREND", "TREND_BULL", 9.0, 3.0), "价格极端过热(乖离率>=3ATR)抛物线止盈"},
      {"C disparity just under", &above_ema10, 0.06, eval("HOLD_TREND", "TREND_BULL", 9.0, 2.99), nullptr},
      {"C by regime", &above_ema10, 0.06, eval("HOLD_TREND", "PARABOLIC"), "价格极端过热(乖离率>=3ATR)抛物线止盈"},
      {"C by action", &above_ema10, 0.06, eval("TAKE_PROFIT"), "价格极端过热(乖离率>=3ATR)抛物线止盈"},
      {"no gain: no sell", &below_ema10, std::nullopt, eval("STOP_LOSS", "PARABOLIC", 10.5, 4.0), nullptr},
      {"gated daily stop-loss still exits", &above_ema10, 0.06, gated, "跌破自适应吊灯跟踪止损线"},
      {"gated daily take-profit still exits", &above_ema10, 0.06, gated_hot, "价格极端过热(乖离率>=3ATR)抛物线止盈"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ev = decide_adaptrend_trend(*c.df, c.e, "X", c.gain);
    EXPECT_EQ(ev.sell_signal(), c.exit != nullptr);
    // When no rule fires the reason falls back to the action. The action in the extras is never
    // replaced by the exit text.
    EXPECT_EQ(ev.reason(), c.exit ? std::string(c.exit) : c.e.action);
    EXPECT_EQ(ev["action"], c.e.action);  // the event keeps the tradable action
  }
}

TEST(AdaptrendEngine, MultiTimeframeMapFeedsTheDailyAction) {
  const Value mt = {{"symbol", "X"},
                    {"weekly_kama_direction", "UP"},
                    {"weekly_kama", 10.0},
                    {"weekly_slope", 0.01},
                    {"daily_result", {{"regime", "TREND_BEAR"}, {"action", "STOP_LOSS"}, {"kama", 10.5}, {"disparity", -1.25}}},
                    {"resonance_action", "STAND_ASIDE"},
                    {"position_multiplier", 0.0},
                    {"reasons", {"weekly up"}}};
  // The map mirrors the evaluator's shape. The resonance and daily fields land in action and
  // daily_action respectively.
  const AdaptrendEvaluation e = adaptrend_evaluation_from_multitimeframe(mt, 10.0);
  EXPECT_EQ(e.action, "STAND_ASIDE");
  EXPECT_EQ(e.daily_action, "STOP_LOSS");
  EXPECT_EQ(e.regime, "TREND_BEAR");
  EXPECT_DOUBLE_EQ(e.kama, 10.5);
  EXPECT_DOUBLE_EQ(e.disparity, -1.25);
  const Frame df = bars(60, 10.1, 9.5);
  // A daily STOP_LOSS under a STAND_ASIDE resonance, with gain 0.06 and close 10.1, sells through
  // rule D. TREND_BEAR is not a tier regime, so the signal has no tier.
  const auto ev = decide_adaptrend_trend(df, e, "X", 0.06);
  EXPECT_TRUE(ev.sell_signal());
  EXPECT_EQ(ev.reason(), "跌破自适应吊灯跟踪止损线");
  EXPECT_EQ(ev["action"], "STAND_ASIDE");
  EXPECT_EQ(ev.signal_tier(), std::nullopt);
  // The weekly direction comes from the map's top level, and a position_multiplier of 0.0 passes
  // through unchanged.
  EXPECT_EQ(ev.details()["macro_weekly_inception"]["weekly_kama_direction"], "UP");
  EXPECT_EQ(ev["position_multiplier"], 0.0);

  // The short map: fallbacks.
  const Value short_map = {{"symbol", "X"}, {"resonance_action", "HOLD_TREND"}};
  // Without daily_result, regime falls back to empty, kama to the close of 10.0 and the multiplier
  // to 1.0. Without weekly_kama_direction the direction is UNKNOWN.
  const AdaptrendEvaluation s = adaptrend_evaluation_from_multitimeframe(short_map, 10.0);
  EXPECT_EQ(s.regime, "");
  EXPECT_DOUBLE_EQ(s.kama, 10.0);
  EXPECT_DOUBLE_EQ(s.position_multiplier, 1.0);
  EXPECT_EQ(decide_adaptrend_trend(df, s, "X", std::nullopt).details()["macro_weekly_inception"]["weekly_kama_direction"],
            "UNKNOWN");
}

TEST(AdaptrendEngine, TiersAndBuys) {
  // Close 9.9 under EMA10 with gain 0.25 fires exit A in every case. So every non-buy sells, and
  // each buy shows the buy taking precedence, with the joined reasons as its reason.
  const Frame df = bars(60, 9.9, 9.5);
  struct Case {
    const char* action;
    const char* regime;
    const char* tier;
    bool buy;
  };
  // BUY_REBOUND_CAPPED is not a buy and TREND_BEAR is not a tier regime, so it gets no tier.
  // REJECT_DOWNTREND and GRID_RANGE_BUY still get L1 from their regimes, and HOLD_TREND gets L2
  // even in TREND_BEAR.
  for (const Case& c : std::vector<Case>{{"BUY_BREAKOUT", "TREND_BULL", "L3", true},
                                         {"BUY_TREND_RESONANCE", "TREND_BEAR", "L3", true},
                                         {"BUY_TREND_PULLBACK", "RANGE_GRID", "L3", true},
                                         {"BUY_REBOUND_CAPPED", "TREND_BEAR", nullptr, false},
                                         {"HOLD_TREND", "TREND_BEAR", "L2", false},
                                         {"STAND_ASIDE", "TREND_BEAR", nullptr, false},
                                         {"STAND_ASIDE", "RANGE_GRID", "L1", false},
                                         {"GRID_RANGE_BUY", "PARABOLIC", "L1", false},
                                         {"REJECT_DOWNTREND", "TREND_BULL", "L1", false}}) {
    SCOPED_TRACE(c.action);
    const auto ev = decide_adaptrend_trend(df, eval(c.action, c.regime), "X", 0.25);
    EXPECT_EQ(ev.signal_tier(), c.tier ? std::optional<std::string>(c.tier) : std::nullopt);
    EXPECT_EQ(ev.buy_signal(), c.buy);
    if (c.buy) {
      EXPECT_FALSE(ev.sell_signal());  // the exit that would fire is ignored
      EXPECT_EQ(ev.reason(), "first; second");
    } else {
      EXPECT_TRUE(ev.sell_signal());
    }
    EXPECT_EQ(ev.state(), c.regime);
  }
  // A multi-timeframe buy passes its multiplier of 0.8 into the extras and uses the MTF strategy
  // id.
  AdaptrendEvaluation pull = eval("BUY_TREND_PULLBACK", "TREND_BULL", 9.0, 0.5, true);
  pull.position_multiplier = 0.8;
  const auto ev = decide_adaptrend_trend(df, pull, "X", std::nullopt);
  EXPECT_TRUE(ev.buy_signal());
  EXPECT_EQ(ev["position_multiplier"], 0.8);
  EXPECT_EQ(ev.strategy_id(), "S3_ADAPTREND_TREND_MTF");
}

TEST(AdaptrendEngine, BothVetoOutcomes) {
  const Frame quiet = bars(60, 10.1, 9.5);
  NamedArgs hot;
  // A vezo_score of 90 in the options makes the gauge reject. Bars closing at 10.1 on default
  // volume pass the bearish check.
  hot.set("vezo_score", 90.0);
  auto ev = decide_adaptrend_trend(quiet, eval("BUY_BREAKOUT", "TREND_BULL", 9.0, 0.5, true), "X", std::nullopt, hot);
  EXPECT_FALSE(ev.buy_signal());
  EXPECT_EQ(ev["action"], "REJECTED_BY_VEZO_GAUGE");
  EXPECT_EQ(ev.reason(), "REJECTED_BY_VEZO_GAUGE");
  EXPECT_EQ(ev.signal_tier(), std::nullopt);
  EXPECT_EQ(ev.state(), "TREND_BULL");
  EXPECT_EQ(ev.details()["daily_strike_trigger"]["action"], "REJECTED_BY_VEZO_GAUGE");
  const Value& reasons = ev["reasons"];
  // The list holds the two evaluation reasons plus the gauge's text, which starts with a fixed
  // prefix. The same list replaces the reasons in the multi-timeframe details map.
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_EQ(reasons[2].get<std::string>().rfind("韭菜指数拦截: ", 0), 0u);
  EXPECT_EQ(ev.details()["reasons"], reasons);  // the map that showed the list has its texts
  EXPECT_EQ(ev.details()["vezo_filter"]["vezo_rejected"], true);

  // Not a buy: the vezo gauge still runs and writes its text.
  ev = decide_adaptrend_trend(quiet, eval("HOLD_TREND"), "X", std::nullopt, hot);
  // The gauge leaves a non-buy action unchanged. Its text still reaches both the extras and the
  // single-mode signal_result reasons.
  EXPECT_EQ(ev["action"], "HOLD_TREND");
  EXPECT_EQ(ev["reasons"].size(), 3u);
  EXPECT_EQ(ev.details()["signal_result"]["reasons"], ev["reasons"]);

  // Heavy volume without a 1 % rise: the bearish veto decides before the vezo gauge.
  const Frame heavy = bars(60, 10.05, 9.5, 2.2e6);
  ev = decide_adaptrend_trend(heavy, eval("BUY_BREAKOUT"), "X", std::nullopt, hot);
  EXPECT_EQ(ev["action"], "REJECTED_BY_BEARISH");
  EXPECT_EQ(ev["reasons"].size(), 4u);  // both vetoes wrote
  // Without the hot score only the bearish veto fires, and the reason is the rejected action.
  ev = decide_adaptrend_trend(heavy, eval("BUY_BREAKOUT"), "X", std::nullopt);
  EXPECT_EQ(ev["action"], "REJECTED_BY_BEARISH");
  EXPECT_EQ(ev.reason(), "REJECTED_BY_BEARISH");
  // Passing both.
  ev = decide_adaptrend_trend(quiet, eval("BUY_BREAKOUT"), "X", std::nullopt);
  EXPECT_TRUE(ev.buy_signal());
  EXPECT_EQ(ev["action"], "BUY_BREAKOUT");
}

TEST(AdaptrendEngine, Arguments) {
  const Frame df = bars(40, 10.0);
  // Each badly typed option raises a TypeError whose message names it. symbol gets a number and
  // the other two get a string.
  for (const char* name : {"symbol", "pnl_max_pct", "holding_bars"}) {
    NamedArgs bad;
    bad.set(name, name == std::string("symbol") ? Value(3) : Value("x"));
    try {
      get_adaptrend_trend_signal(df, bad);
      ADD_FAILURE() << name;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  NamedArgs ok;
  // An integer holding_bars is accepted, the symbol passes through, and take_profit stays 0.
  ok.set("holding_bars", 12).set("symbol", "sh.510300");
  const auto ev = get_adaptrend_trend_signal(df, ok);
  EXPECT_EQ(ev.symbol(), "sh.510300");
  EXPECT_EQ(ev.take_profit(), 0.0);
  NamedArgs collide;
  // An option named reasons_list is expected to raise TypeError.
  collide.set("reasons_list", Value::array());
  EXPECT_THROW(get_adaptrend_trend_signal(df, collide), TypeError);
}

}  // namespace
}  // namespace velora::signal_engines
