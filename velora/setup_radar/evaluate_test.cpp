// The item evaluation through its two halves: assembly on chosen side-state maps and scripted
// events, gathering with scripted core-module and engine calls.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/setup_radar/internal.hpp"

namespace setup_radar_evaluate_test {

namespace sr = velora::setup_radar;
namespace sd = velora::setup_radar::detail;
using sd::RadarEvidence;
using sd::StrategySignalEvent;
using velora::Frame;
using velora::Index;
using velora::NamedArgs;
using velora::Value;

namespace {

// Smoothing weight of a span-20 exponential average, 2 / (20 + 1). After flat closes of 10, one
// new close x moves the average to 10 + (x - 10) * kAlpha. The expected ema20_price values below
// are built from that.
constexpr double kAlpha = 2.0 / 21.0;  // EMA20

// n bars closing at 10 with volume 1e6 (prices 9.9..10.1), then `tail` closes.
Frame bars(std::size_t n, std::vector<double> tail = {}, double volume = 1e6) {
  // Open equals close, and high and low sit 0.1 either side of it. Only close and volume matter to
  // most expectations.
  std::vector<double> o, h, l, c, v;
  for (std::size_t i = 0; i < n; ++i) {
    // The last tail.size() rows take the tail values in order, for example n = 80 and tail {12}
    // puts 12 on row 79. The sum is compared before anything is subtracted, so the unsigned index
    // never wraps. If the tail is longer than n, its first entries are dropped.
    const double x = i + tail.size() >= n ? tail[i + tail.size() - n] : 10.0;
    // The comma operator fills all five columns in one statement, so every column keeps n rows.
    o.push_back(x), h.push_back(x + 0.1), l.push_back(x - 0.1), c.push_back(x), v.push_back(volume);
  }
  // The index comes from the test helper, with one entry per row. The column names are the ones
  // the assembly reads.
  return Frame(Index(velora::testing::dates_from("2024-01-01", n)),
               {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// The last close over flat 10s that puts it `d` above its EMA20.
double close_at_distance(double d) { return 10.0 + 10.0 * d / ((1.0 - kAlpha) - d * kAlpha); }

// Each pair is applied in order through set, so one call builds an event carrying only the keys a
// case needs.
StrategySignalEvent event(std::initializer_list<std::pair<const char*, Value>> entries) {
  StrategySignalEvent e;
  for (const auto& [k, v] : entries) e.set(k, v);
  return e;
}

// Bundles every input of one assembly call with neutral defaults: 80 flat bars, empty evidence,
// default options and profile, and market CN. Each case changes only the fields it is about and
// then calls run.
struct Scene {
  Frame df = bars(80);
  RadarEvidence ev;
  sr::EvaluateOptions o;
  sr::SetupRadarProfile p;
  std::string market = "CN";
  NamedArgs kw;
  Value quadrant;  // the quadrant information, null for none
  // Works on a copy of the options, so the quadrant pointer is never written into o. The pointer
  // targets this Scene's own member and stays valid for the whole call.
  Value run() const {
    sr::EvaluateOptions opts = o;
    // A null quadrant leaves opts.quadrant_info as o holds it, which is what the "no quadrant"
    // cases rely on.
    if (!quadrant.is_null()) opts.quadrant_info = &quadrant;
    return sd::assemble_radar_item(df, "510300", opts, p, market, ev, kw);
  }
};

// A null sub-map becomes an empty object, so state, in_right_side, right_side and bottom_tracking
// are always present and the assembly sees the full shape of a side-state map.
Value side(const char* state, bool right = false, Value right_side = nullptr, Value bottom = nullptr) {
  if (right_side.is_null()) right_side = Value::object();
  if (bottom.is_null()) bottom = Value::object();
  return Value{{"state", state}, {"in_right_side", right}, {"right_side", right_side}, {"bottom_tracking", bottom}};
}

// Reads a string entry of the result so that the text expectations compare std::string values.
std::string text(const Value& m, const char* key) { return m.at(key).get<std::string>(); }

// ---- engine signals, vezo, stops --------------------------------------------------------------

TEST(RadarAssembly, StopsTakeProfitAndSupport) {
  // Only breakout, reversal and adaptrend supply stops and targets here. The oversold event's 9.99
  // and 10.5 must not change either result.
  Scene s;
  s.ev.support = 9.0;
  s.ev.breakout = event({{"stop_loss", 9.5}, {"take_profit", 0.0}});
  s.ev.reversal = event({{"stop_loss", 0}, {"take_profit", 12.0}});
  s.ev.adaptrend = event({{"stop_loss", 9.8}, {"take_profit", 11.0}});
  s.ev.oversold = event({{"stop_loss", 9.99}, {"take_profit", 10.5}});  // takes no part
  Value m = s.run();
  // No event is buying, and of the positive stops 9.5 and 9.8 the result is 9.8. Reversal's zero
  // stop is not a candidate.
  EXPECT_EQ(m.at("stop_loss"), 9.8);
  // Breakout's 0.0 target is skipped, and 11.0 from adaptrend is reported rather than reversal's
  // 12.0.
  EXPECT_EQ(m.at("take_profit"), 11.0);
  // (close 10 - support 9) / 9 = 0.1111 after rounding to four places.
  EXPECT_EQ(m.at("dist_to_support"), 0.1111);
  // No positive stop: the support level.
  s.ev.adaptrend = event({{"stop_loss", -1.0}});
  s.ev.breakout = event({});
  m = s.run();
  EXPECT_EQ(m.at("stop_loss"), 9.0);
  EXPECT_EQ(m.at("take_profit"), 12.0);
  // A zero support gives a zero stop, and the distance is 0 instead of a division by zero.
  s.ev.support = 0.0;
  m = s.run();
  EXPECT_EQ(m.at("stop_loss"), 0.0);
  EXPECT_EQ(m.at("dist_to_support"), 0.0);
}

TEST(RadarAssembly, BuyAndSellFlags) {
  Scene s;
  // Reversal's sell signal and oversold's buy signal feed neither headline flag. The oversold buy
  // only sets sig_oversold_stabilized.
  s.ev.reversal = event({{"sell_signal", true}});
  s.ev.oversold = event({{"buy_signal", true}});
  Value m = s.run();
  EXPECT_FALSE(m.at("has_buy_signal").get<bool>());
  EXPECT_FALSE(m.at("has_sell_signal").get<bool>());
  EXPECT_TRUE(m.at("sig_oversold_stabilized").get<bool>());
  // The pointers into s serve only to tell the two members apart. The sell signal is written into
  // a fresh Scene t, so each engine is checked with nothing else set.
  for (auto* which : {&s.ev.breakout, &s.ev.adaptrend}) {
    Scene t;
    *(which == &s.ev.breakout ? &t.ev.breakout : &t.ev.adaptrend) = event({{"sell_signal", true}});
    EXPECT_TRUE(t.run().at("has_sell_signal").get<bool>());
  }
  // For each of breakout, reversal and adaptrend in turn, a lone buy sets has_buy_signal. A
  // reversal buy is what sig_oversold and has_oversold_buy_signal report, never
  // sig_oversold_stabilized.
  for (int i = 0; i < 3; ++i) {
    Scene t;
    StrategySignalEvent* e[] = {&t.ev.breakout, &t.ev.reversal, &t.ev.adaptrend};
    *e[i] = event({{"buy_signal", true}});
    const Value r = t.run();
    EXPECT_TRUE(r.at("has_buy_signal").get<bool>()) << i;
    EXPECT_EQ(r.at("sig_breakout").get<bool>(), i == 0);
    EXPECT_EQ(r.at("sig_oversold").get<bool>(), i == 1);
    EXPECT_EQ(r.at("has_oversold_buy_signal").get<bool>(), i == 1);
    EXPECT_EQ(r.at("sig_adaptrend").get<bool>(), i == 2);
    EXPECT_FALSE(r.at("sig_oversold_stabilized").get<bool>());
  }
}

TEST(RadarAssembly, VezoCheck) {
  // One row per case: a mutation of the Scene, plus the expected rejection flag, reason text,
  // vezo_score and macro_vezo_temp.
  struct Case {
    const char* what;
    std::function<void(Scene&)> set;
    bool rejected;
    const char* reason;
    Value score;
    Value macro;
  };
  // The shape an engine puts under details.vezo_filter. Its reason text is carried over unchanged
  // when a rejection comes from an engine.
  const Value info = {{"vezo_score", 60.0}, {"macro_vezo_temp", 40.0}, {"rejection_reason", "热度拦截"}};
  const std::vector<Case> cases = {
      {"nothing", [](Scene&) {}, false, "", nullptr, nullptr},
      {"score 75 from the keywords", [](Scene& s) { s.kw.set("vezo_score", 75.0); }, true, "标的散户狂热站岗区(75.0分>=75)",
       75.0, nullptr},
      {"score 74.9", [](Scene& s) { s.kw.set("vezo_score", 74.9); }, false, "", 74.9, nullptr},
      {"engine rejection keeps its reason",
       [&](Scene& s) {
         // The engine's REJECTED state rejects the item. The keyword score 80 replaces the map's
         // 60, while the map's reason and temperature 40 stay.
         s.ev.adaptrend = event({{"state", "REJECTED_BY_VEZO_GAUGE"}, {"details", {{"vezo_filter", info}}}});
         // A keyword score is reported even where an engine map carries its own score.
         s.kw.set("vezo_score", 80.0);
       },
       true, "热度拦截", 80.0, 40.0},
      {"oversold status rejection, map from a later event",
       [&](Scene& s) {
         // An oversold status of REJECTED also counts as a rejection. Reversal's empty map is
         // passed over, and adaptrend's map supplies score 60 and temperature 40.
         s.ev.oversold = event({{"status", "REJECTED_BY_VEZO_GAUGE"}});
         s.ev.reversal = event({{"details", {{"vezo_filter", Value::object()}}}});
         s.ev.adaptrend = event({{"details", {{"vezo_filter", info}}}});
       },
       true, "热度拦截", 60.0, 40.0},
      {"the map alone does not reject below 75", [&](Scene& s) { s.ev.breakout = event({{"details", {{"vezo_filter", info}}}}); },
       false, "热度拦截", 60.0, 40.0},
      {"present-and-null score hides the map's",
       [&](Scene& s) {
         // The map's fields are reported, but its score of 60 alone stays below the threshold of
         // 75, so there is no rejection.
         s.ev.breakout = event({{"details", {{"vezo_filter", info}}}});
         // A keyword that is present but null wins over the map's score, so vezo_score comes out
         // null.
         s.kw.set("vezo_score", nullptr);
       },
       false, "热度拦截", nullptr, 40.0},
      {"macro_temperature alone", [](Scene& s) { s.kw.set("macro_temperature", 55.0); }, false, "", nullptr, 55.0},
      {"macro_vezo_temp wins, even as null",
       [](Scene& s) { s.kw.set("macro_temperature", 55.0).set("macro_vezo_temp", nullptr); }, false, "", nullptr, nullptr},
  };
  // Every case starts from a fresh Scene, so no mutation leaks into the next case.
  for (const Case& c : cases) {
    Scene s;
    c.set(s);
    const Value m = s.run();
    EXPECT_EQ(m.at("vezo_rejected").get<bool>(), c.rejected) << c.what;
    EXPECT_EQ(text(m, "vezo_rejection_reason"), c.reason) << c.what;
    EXPECT_EQ(m.at("vezo_score"), c.score) << c.what;
    EXPECT_EQ(m.at("macro_vezo_temp"), c.macro) << c.what;
  }
  // A keyword score that is not a number raises TypeError from the assembly instead of being
  // ignored.
  Scene bad;
  bad.kw.set("vezo_score", "high");
  EXPECT_THROW(bad.run(), velora::TypeError);
}

TEST(RadarAssembly, VezoRiskOrObservation) {
  // 85 is the inclusive boundary between the risk wording and the observation wording for a
  // rejected item.
  for (double score : {85.0, 84.9}) {
    Scene s;
    // Breakout's REJECTED state with the map reason "R" makes every run here a rejection, so only
    // the score picks the branch.
    s.ev.breakout = event({{"state", "REJECTED_BY_VEZO_GAUGE"}, {"details", {{"vezo_filter", {{"rejection_reason", "R"}}}}}});
    s.kw.set("vezo_score", score);
    const Value m = s.run();
    // At 85 or above the rejection becomes a risk with a generated reason, and the observation
    // reason stays empty.
    if (score >= 85.0) {
      EXPECT_EQ(text(m, "risk_reason"), "散户极度癫狂(韭菜度85.0分>=85)");
      EXPECT_TRUE(m.at("is_risk").get<bool>());
      EXPECT_EQ(text(m, "observation_reason"), "");
      EXPECT_EQ(text(m, "action_tag"), "🛑 散户癫狂·极度风险");
      EXPECT_EQ(text(m, "action_advice"), "🛑 散户极度癫狂: 标的韭菜度达 85.0 分，高位站岗风险极高，坚决规避");
      EXPECT_EQ(text(m, "cash_advice"), "🛑 散户极度癫狂: 标的韭菜度达 85.0 分，高位加速诱多，空仓坚决不接飞刀");
    } else {
      EXPECT_EQ(text(m, "risk_reason"), "");
      EXPECT_EQ(text(m, "observation_reason"), "韭菜指数风控拦截: R");
      EXPECT_TRUE(m.at("is_observation").get<bool>());
      EXPECT_EQ(text(m, "action_tag"), "🌋 情绪过热·防追高");
      EXPECT_EQ(text(m, "action_advice"), "🌋 情绪过热: R，空仓严禁追高，耐受降温");
      EXPECT_EQ(text(m, "cash_advice"), "🌋 情绪过热: 散户狂热度达 84.9 分，空仓严禁追高，等待情绪降温或回踩均线支撑");
    }
  }
  // Not rejected: no vezo text, whatever the score in the events' map.
  Scene s;
  // A score of 99 inside an engine map, with no REJECTED state, is not a rejection. The null
  // keyword also hides that score.
  s.ev.breakout = event({{"details", {{"vezo_filter", {{"vezo_score", 99.0}}}}}});
  s.kw.set("vezo_score", nullptr);
  const Value m = s.run();
  EXPECT_EQ(text(m, "risk_reason"), "");
  EXPECT_EQ(text(m, "observation_reason"), "");
}

// ---- tier, staleness, activity, state, flags --------------------------------------------------

TEST(RadarAssembly, TierPicksTheStrongest) {
  struct Case {
    // t1, t2 and t3 go to breakout, reversal and adaptrend, and want is the tier the item should
    // report.
    Value t1, t2, t3, want;
  };
  // The expected rank is L3 over L2 over L1. The unknown code X9 loses to L1 but is reported when
  // no other event has a tier, and all null gives null.
  const std::vector<Case> cases = {{"L2", "L3", nullptr, "L3"}, {"L1", "L1", "L2", "L2"}, {nullptr, nullptr, nullptr, nullptr},
                                   {"L1", "X9", "L1", "L1"},   {"X9", nullptr, nullptr, "X9"}};
  for (const Case& c : cases) {
    Scene s;
    s.ev.breakout = event({{"signal_tier", c.t1}});
    s.ev.reversal = event({{"signal_tier", c.t2}});
    s.ev.adaptrend = event({{"signal_tier", c.t3}});
    // Oversold's L3 never takes part in signal_tier. It is reported separately as oversold_tier in
    // every case.
    s.ev.oversold = event({{"signal_tier", "L3"}});
    const Value m = s.run();
    EXPECT_EQ(m.at("signal_tier"), c.want) << c.t1 << c.t2 << c.t3;
    EXPECT_EQ(m.at("oversold_tier"), "L3");
  }
  Scene s;
  s.ev.breakout = event({{"signal_tier", "L1"}});
  // A lone L1 maps to its display text, and a missing tier maps to the "no signal" text.
  EXPECT_EQ(text(s.run(), "signal_tier_cn"), "超跌/候选预警");
  s.ev.breakout = event({});
  EXPECT_EQ(text(s.run(), "signal_tier_cn"), "无信号");
}

TEST(RadarAssembly, StalenessOfAnL3) {
  // Each row sets the side-state maps, breakout's tier and buy flag, and the last close. An empty
  // reason means the item is expected to be fresh.
  struct Case {
    const char* what;
    Value tier_from_breakout;
    bool breakout_buys;
    Value right_side;
    Value bottom;
    double last_close;
    const char* reason;  // "" when fresh
  };
  // Checks in turn: more than 3 bars since confirmation (only when breakout buys), distance from
  // EMA20 over 2.5 ATR, and gain from the anchor over 25 %. Close 11 gives (11 - 10.095) / 0.1 ≈
  // 9.05, printed 9.0. The anchor 7.9 gives 10 / 7.9 - 1 ≈ 26.6 %, printed 27 %. The anchor 8
  // gives exactly 25 %, so it is not stale.
  const std::vector<Case> cases = {
      {"bars at the limit", "L3", true, {{"bars_since_confirmation", 3}}, {}, 10.0, ""},
      {"one bar more", "L3", true, {{"bars_since_confirmation", 4}}, {}, 10.0, "趋势突破信号已过4天（限制≤3天）"},
      {"a real bar count prints as such", "L3", true, {{"bars_since_confirmation", 5.0}}, {}, 10.0,
       "趋势突破信号已过5.0天（限制≤3天）"},
      {"no breakout buy skips test 1", "L3", false, {{"bars_since_confirmation", 9}}, {}, 10.0, ""},
      {"ATR distance", "L3", false, {{"atr", 0.1}}, {}, 11.0, "价格偏离EMA20达9.0倍ATR（限制≤2.5）"},
      {"a fall never counts", "L3", false, {{"atr", 0.01}, {"breakout_level", 12.0}}, {}, 9.0, ""},
      {"anchor gain at the limit", "L3", false, {{"breakout_level", 8.0}}, {}, 10.0, ""},
      {"bottom anchor gain", "L3", false, {}, {{"anchor_low", 7.9}}, 10.0, "距底部锚点已涨27%（限制≤25%）"},
      {"an L2 is never stale", "L2", true, {{"bars_since_confirmation", 40}, {"atr", 0.01}}, {{"anchor_low", 1.0}}, 11.0, ""},
  };
  for (const Case& c : cases) {
    Scene s;
    s.df = bars(80, {c.last_close});
    // The case's null maps become empty objects, so only the fields a row names are present.
    s.ev.side_state = side("RIGHT_ACTIVE", true, c.right_side.is_null() ? Value::object() : c.right_side,
                           c.bottom.is_null() ? Value::object() : c.bottom);
    s.ev.breakout = event({{"signal_tier", c.tier_from_breakout}, {"buy_signal", c.breakout_buys}});
    const Value m = s.run();
    // The reason text alone marks a row as stale, which keeps the table to one expectation per
    // row.
    const bool stale = std::string(c.reason) != "";
    EXPECT_EQ(m.at("is_stale").get<bool>(), stale) << c.what;
    EXPECT_EQ(text(m, "stale_reason"), c.reason) << c.what;
    // A stale L3 is reported as L2. A fresh item keeps whatever tier breakout gave it.
    EXPECT_EQ(m.at("signal_tier"), stale ? Value("L2") : c.tier_from_breakout) << c.what;
  }
  // An L3 of the reversal event while the breakout event lacks buy_signal altogether.
  Scene s;
  // Nine bars since confirmation would be stale if breakout were buying.
  s.ev.side_state = side("RIGHT_ACTIVE", true, {{"bars_since_confirmation", 9}});
  // With buy_signal erased outright and reversal supplying the L3, the bar-count check is skipped,
  // just as it is for an explicit false.
  s.ev.breakout.erase("buy_signal");
  s.ev.reversal = event({{"signal_tier", "L3"}});
  EXPECT_FALSE(s.run().at("is_stale").get<bool>());
  // Ratio shown with one decimal, the limit in its shortest form.
  s.p.stale_ema20_atr_dist_max = 3.0;
  s.df = bars(80, {11.0});
  s.ev.side_state = side("RIGHT_ACTIVE", true, {{"atr", 0.3}});
  EXPECT_EQ(text(s.run(), "stale_reason"), "价格偏离EMA20达3.0倍ATR（限制≤3.0）");
}

TEST(RadarAssembly, AnchorAndEma) {
  Scene s;
  s.df = bars(80, {12.0});
  // A breakout level of 0 and a negative bottom anchor both count as no anchor, so the anchor
  // price and its distance are 0.
  s.ev.side_state = side("BASE", false, {{"breakout_level", 0.0}}, {{"anchor_low", -3.0}});
  Value m = s.run();
  EXPECT_EQ(m.at("fixed_anchor_price"), 0.0);
  EXPECT_EQ(m.at("dist_to_anchor"), 0.0);
  // Flat closes of 10 and a last close of 12 put the average at 10 + 2 * kAlpha ≈ 10.1905.
  const double ema = 10.0 + 2.0 * kAlpha;
  EXPECT_EQ(m.at("ema20_price"), velora::round_half_even(ema, 4));
  EXPECT_EQ(m.at("dist_to_ema20"), velora::round_half_even((12.0 - ema) / ema, 4));
  // With both a positive breakout level and a bottom anchor, 11.0 is used: (12 - 11) / 11 =
  // 0.0909.
  s.ev.side_state = side("BASE", false, {{"breakout_level", 11.0}}, {{"anchor_low", 9.0}});
  m = s.run();
  EXPECT_EQ(m.at("fixed_anchor_price"), 11.0);
  EXPECT_EQ(m.at("dist_to_anchor"), 0.0909);
  // Too few rows for the indicator: the plain mean of the closes.
  s.p.ema_trend_window = 30;
  s.p.min_bars_required = 5;
  s.df = bars(10, {12.0});
  EXPECT_EQ(s.run().at("ema20_price"), 10.2);
  // A gap in the closes is filled before the average.
  Frame gap = bars(80, {12.0});
  // A NaN in the middle of the flat closes must not change the average. Expecting the gap-free
  // value means the hole is filled with a neighbouring 10.
  gap.values("close")[40] = std::nan("");
  s.df = gap;
  // Resets the profile so that the default window and minimum apply to this run.
  s.p = {};
  EXPECT_EQ(s.run().at("ema20_price"), velora::round_half_even(ema, 4));
}

TEST(RadarAssembly, DailyAndWeeklyActivity) {
  // 25 rows: the base is the first 20 rows, per five bars.
  std::vector<double> v(25, 100.0);
  for (int i = 20; i < 25; ++i) v[i] = 200.0;
  Frame df = bars(25);
  df.set("volume", v);
  df.values("close")[19] = 8.0;  // five bars before the last
  Scene s;
  s.df = df;
  s.o.frequency = "weekly";
  Value m = s.run();
  // The last five rows sum to 1000 against the mean 500 of the four earlier sums, giving 2.0.
  EXPECT_EQ(m.at("weekly_vol_ratio"), 2.0);                 // 1000 / (2000 / 4)
  // The daily base is the 20 rows before the last one, rows 4 to 23: sixteen rows of 100 and four
  // of 200, mean 120, so 200 / 120 rounds to 1.67.
  EXPECT_EQ(m.at("daily_vol_ratio"), 1.67);                 // 200 / mean(16 x 100, 4 x 200)
  EXPECT_EQ(m.at("weekly_change_pct"), 25.0);               // 10 against 8
  EXPECT_EQ(m.at("daily_change_pct"), 0.0);
  EXPECT_EQ(m.at("daily_amount_ea"), 0.0);                  // 200 x 10 / 1e8, rounded
  // Under weekly frequency the headline ratio and change are the weekly values.
  EXPECT_EQ(m.at("vol_ratio"), 2.0);
  EXPECT_EQ(m.at("change_pct"), 25.0);
  s.o.frequency = "daily";
  Value d = s.run();
  // The daily headline keeps full precision, while daily_vol_ratio is rounded to 1.67.
  EXPECT_DOUBLE_EQ(d.at("vol_ratio").get<double>(), 200.0 / 120.0);  // unrounded headline
  // The per-period entries do not depend on the frequency option. Only the headline fields switch.
  for (const char* k : {"daily_vol_ratio", "weekly_vol_ratio", "weekly_change_pct", "weekly_amount_ea"})
    EXPECT_EQ(d.at(k), m.at(k)) << k;
  // Fewer than w + 20 rows and a constant volume: five times the daily average.
  s.df = bars(22);
  s.p.vol_weekly_days = 3;
  s.o.frequency = "weekly";
  // Three days of 1e6 against five times the daily mean of 1e6 gives 3 / 5 = 0.6.
  EXPECT_EQ(s.run().at("weekly_vol_ratio"), 0.6);
  // An amount column is the turnover.
  Frame with_amount = bars(30);
  // With an amount column, turnover is read from it: 2.5e8 / 1e8 = 2.5 per row, and 12.5 over the
  // five-row weekly window.
  with_amount.set("amount", std::vector<double>(30, 2.5e8));
  s.df = with_amount;
  s.p = {};
  m = s.run();
  EXPECT_EQ(m.at("daily_amount_ea"), 2.5);
  EXPECT_EQ(m.at("weekly_amount_ea"), 12.5);
}

TEST(RadarAssembly, ActivityGate) {
  // Daily: volume 3 x the average, amount 3e6 x 10 / 1e8 = 0.3 of the divisor, change +5 %.
  std::vector<double> vol(80, 1e6);
  // The last volume of 3e6 against a base of 1e6 gives a daily ratio of 3.0, and the last close
  // 10.5 against 10 gives +5 %.
  vol.back() = 3e6;
  Frame df = bars(80, {10.5});
  df.set("volume", vol);
  struct Case {
    const char* what;
    std::function<void(sr::SetupRadarProfile&)> set;
    bool want;
  };
  // Cases that change one floor at a time. Each inclusive bound is checked just at and just past
  // the value the frame produces.
  const std::vector<Case> cases = {
      {"amount under the daily floor", [](auto&) {}, false},
      {"floor lowered", [](auto& p) { p.min_amount_ea_daily = 0.3; }, true},
      {"weekly floor is not read daily", [](auto& p) { p.min_amount_ea_daily = 0.3, p.min_amount_ea_weekly = 99; }, true},
      {"ratio floor", [](auto& p) { p.min_amount_ea_daily = 0.3, p.min_vol_ratio = 3.01; }, false},
      {"change floor met", [](auto& p) { p.min_amount_ea_daily = 0.3, p.min_pct_change = 5.0; }, true},
      {"change floor missed", [](auto& p) { p.min_amount_ea_daily = 0.3, p.min_pct_change = 5.01; }, false},
  };
  for (const Case& c : cases) {
    Scene s;
    s.df = df;
    s.o.frequency = "daily";
    // Only the profile changes between cases. Frame, frequency and evidence stay fixed.
    c.set(s.p);
    EXPECT_EQ(s.run().at("is_vol_abnormal").get<bool>(), c.want) << c.what;
  }
  // An undefined change passes a switched-off change floor.
  Frame zero = bars(80, {0.0, 10.0});
  // The last volume is raised to 3e6 so that the volume ratio and the lowered amount floor are
  // met, leaving only the undefined change to decide the result.
  zero.values("volume").back() = 3e6;
  Scene s;
  s.df = zero;
  s.o.frequency = "daily";
  s.p.min_amount_ea_daily = 0.3;
  Value m = s.run();
  EXPECT_TRUE(std::isinf(m.at("daily_change_pct").get<double>()));
  EXPECT_TRUE(m.at("is_vol_abnormal").get<bool>());
}

TEST(RadarAssembly, RadarState) {
  struct Case {
    // Expected code of the current state for a side-state map and an oversold status. "" stands
    // for no state.
    Value side_state;
    const char* oversold;
    const char* curr;
  };
  // Expected outcomes per row: a right-side or bottom-tracking state wins; a TRIGGERED status
  // shows only over NO_SETUP, not over BASE; WAITING_DAILY and OVERSOLD_ALERT show over any side
  // state here; and WAITING_BEAR_MARKET_DIP leaves NO_SETUP.
  const std::vector<Case> cases = {
      {side("RIGHT_ACTIVE", true), "TRIGGERED", "RIGHT_ACTIVE"},
      {side("BASE", false, {}, {{"state", "BOTTOM_MATURE"}}), "TRIGGERED", "BOTTOM_MATURE"},
      {side("BASE"), "NONE", ""},
      {Value::object(), "TRIGGERED", ""},
      {side("NO_SETUP"), "TRIGGERED", "OVERSOLD_STABILIZED"},
      {side("BASE", false, {}, {{"state", ""}}), "TRIGGERED", ""},
      {side("DECLINING"), "WAITING_DAILY", "WAITING_DAILY"},
      {side("NO_SETUP"), "OVERSOLD_ALERT", "OVERSOLD_ALERT"},
      {side("NO_SETUP"), "WAITING_BEAR_MARKET_DIP", "NO_SETUP"},
  };
  for (const Case& c : cases) {
    Scene s;
    s.ev.side_state = c.side_state;
    s.ev.oversold = event({{"status", c.oversold}});
    const Value m = s.run();
    // The expected texts come from the library's own mapping functions, so these checks cover the
    // choice of state code, not the wording.
    EXPECT_EQ(text(m, "curr_state_cn"), sr::get_radar_state_cn(c.curr)) << c.curr;
    EXPECT_EQ(text(m, "prev_state_cn"), sr::deduce_radar_prev_state_cn(c.curr)) << c.curr;
    EXPECT_EQ(text(m, "oversold_status"), c.oversold);
  }
  Scene s;
  // A missing status is reported as NONE.
  s.ev.oversold.erase("status");
  EXPECT_EQ(text(s.run(), "oversold_status"), "NONE");
  // A right_side entry that is not an object raises TypeError.
  s.ev.side_state = Value{{"right_side", 3}};
  EXPECT_THROW(s.run(), velora::TypeError);
}

TEST(RadarAssembly, OpportunityRiskObservation) {
  struct Case {
    // Each row sets the side state, the oversold status with its weekly bottom score, breakout's
    // sell flag and the technical score, then expects the three flags and both reason texts.
    const char* what;
    Value side_state;
    const char* oversold;
    double bottom_score;
    bool sell;
    double tech;
    bool opp, risk, obs;
    const char* risk_reason;
    const char* obs_reason;
  };
  // Expected rules: a technical score below -5 adds the "weak" observation; a sell signal is a
  // risk; a TRIGGERED or WAITING oversold status with a bottom score of at least 5 is an
  // opportunity that hides the sell risk; and FAILED is a risk whose reasons are joined with " /
  // ".
  const std::vector<Case> cases = {
      {"nothing", side("NO_SETUP"), "NONE", 0, false, 0, false, false, false, "", ""},
      {"right side", side("BASE", true), "NONE", 0, false, 0, true, false, false, "", ""},
      {"weak score", side("RIGHT_ACTIVE"), "NONE", 0, false, -5.01, false, false, true, "", "技术评分偏弱，等待修复"},
      {"score at the cutoff", side("RIGHT_ACTIVE"), "NONE", 0, false, -5.0, true, false, false, "", ""},
      {"sell", side("RIGHT_ACTIVE"), "NONE", 0, true, 0, false, true, false, "触发卖出信号", ""},
      {"qualified oversold overrides sell and score", side("BASE"), "TRIGGERED", 5.0, true, -9, true, false, true, "",
       "技术评分偏弱，等待修复"},
      {"bottom score just short", side("BASE"), "WAITING_DAILY", 4.99, true, -9, false, true, false, "触发卖出信号",
       "技术评分偏弱，等待修复"},
      {"failed structure", side("FAILED"), "TRIGGERED", 8.0, true, 0, false, true, false, "触发卖出信号 / 结构失效/破位", ""},
      {"candidate", side("CANDIDATE"), "NONE", 0, false, 0, true, false, true, "", "右侧候选，等待突破确认"},
      {"extended", side("RIGHT_EXTENDED"), "NONE", 0, false, -6, false, false, true, "",
       "趋势过度延伸，避免追高 / 技术评分偏弱，等待修复"},
      {"bottom maturing", side("BASE", false, {}, {{"state", "BOTTOM_MATURE"}}), "NONE", 0, false, 0, true, false, false, "", ""},
      {"oversold alert shows a setup", side("BASE"), "OVERSOLD_ALERT", 0, false, 0, true, false, false, "", ""},
  };
  for (const Case& c : cases) {
    Scene s;
    s.ev.side_state = c.side_state;
    // The bottom score lives under details.weekly_bottom_score, which decides whether the oversold
    // setup counts as qualified.
    s.ev.oversold = event({{"status", c.oversold}, {"details", {{"weekly_bottom_score", c.bottom_score}}}});
    s.ev.breakout = event({{"sell_signal", c.sell}});
    s.ev.tech_score = c.tech;
    const Value m = s.run();
    EXPECT_EQ(m.at("is_opportunity").get<bool>(), c.opp) << c.what;
    EXPECT_EQ(m.at("is_risk").get<bool>(), c.risk) << c.what;
    EXPECT_EQ(m.at("is_observation").get<bool>(), c.obs) << c.what;
    EXPECT_EQ(text(m, "risk_reason"), c.risk_reason) << c.what;
    EXPECT_EQ(text(m, "observation_reason"), c.obs_reason) << c.what;
  }
  // The tier alone shows a setup.
  Scene s;
  s.ev.side_state = side("NO_SETUP");
  // NO_SETUP with no buy signals, yet an L1 tier from adaptrend alone makes the item an
  // opportunity.
  s.ev.adaptrend = event({{"signal_tier", "L1"}});
  EXPECT_TRUE(s.run().at("is_opportunity").get<bool>());
}

TEST(RadarAssembly, ChasingAndPullback) {
  const double d = 0.04;
  // Every run is a right-side item whose last rows are the given closes. Only the state and
  // breakout's buy flag vary.
  auto run = [&](const char* state, std::vector<double> tail, bool buy) {
    Scene s;
    s.df = bars(80, std::move(tail));
    s.ev.side_state = side(state, true);
    s.ev.breakout = event({{"buy_signal", buy}});
    return s.run();
  };
  // The close that sits d above EMA20 after flat 10s, which solves (x - ema) / ema = d with ema =
  // 10 + kAlpha (x - 10).
  const double x = close_at_distance(d);
  // Rising closes into x; the distance of x is d only over flat 10s, so check it.
  const Value rising = run("RIGHT_ACTIVE", {10.01, 10.02, x}, false);
  const double dist = rising.at("dist_to_ema20").get<double>();
  ASSERT_GT(dist, 0.03);
  ASSERT_LT(dist, 0.05);
  EXPECT_TRUE(rising.at("is_chasing").get<bool>());
  // The same last close after a dip is not chasing, and neither is a confirmed right side or a
  // buying breakout.
  EXPECT_FALSE(run("RIGHT_ACTIVE", {10.02, 10.01, x}, false).at("is_chasing").get<bool>());
  EXPECT_FALSE(run("RIGHT_CONFIRMED", {10.01, 10.02, x}, false).at("is_chasing").get<bool>());
  EXPECT_FALSE(run("RIGHT_ACTIVE", {10.01, 10.02, x}, true).at("is_chasing").get<bool>());
  // A single jump past a distance of 0.05 is chasing without any run of rising closes.
  EXPECT_TRUE(run("RIGHT_ACTIVE", {close_at_distance(0.051)}, false).at("is_chasing").get<bool>());
  // Two rows (a caller's profile allows it): no three rising closes, no error.
  Scene two;
  // A minimum of two rows lets the assembly run. Three rising closes cannot be checked, and no
  // error may come out of that.
  two.p.min_bars_required = 2;
  two.df = bars(2, {9.0, 9.6});
  two.ev.side_state = side("RIGHT_ACTIVE", true);
  const Value short_map = two.run();
  // With two rows EMA20 is their mean 9.3, so (9.6 - 9.3) / 9.3 ≈ 0.032 puts the item inside the
  // chasing distance.
  ASSERT_GT(short_map.at("dist_to_ema20").get<double>(), 0.03);  // EMA20 falls back to the mean
  EXPECT_FALSE(short_map.at("is_chasing").get<bool>());

  // Pullback: within 1.5 % of EMA20, headline volume ratio at most 1.25.
  struct Case {
    const char* what;
    Value side_state;
    double dist;
    double last_volume;
    bool sell;
    bool want;
  };
  // Each row changes one condition: the right-side flag or a confirmed state qualifies, the 1.5 %
  // band is checked on both sides, and a sell signal, a headline volume ratio of 2.3 or a
  // left-side state fails.
  const std::vector<Case> cases = {
      {"right side flag", side("BASE", true), 0.0149, 1e6, false, true},
      {"confirmed", side("RIGHT_CONFIRMED"), -0.0149, 1e6, false, true},
      {"too far", side("RIGHT_ACTIVE"), 0.0151, 1e6, false, false},
      {"sell", side("RIGHT_ACTIVE"), 0.0, 1e6, true, false},
      {"volume", side("RIGHT_ACTIVE"), 0.0, 2.3e6, false, false},
      {"left side", side("CANDIDATE"), 0.0, 1e6, false, false},
  };
  for (const Case& c : cases) {
    Scene s;
    // The last close sits at the wanted distance, and its volume is then set alone, so the daily
    // ratio against the 1e6 base equals last_volume / 1e6.
    s.df = bars(80, {close_at_distance(c.dist)});
    s.df.values("volume").back() = c.last_volume;
    s.o.frequency = "daily";
    s.ev.side_state = c.side_state;
    s.ev.adaptrend = event({{"sell_signal", c.sell}});
    EXPECT_EQ(s.run().at("is_pullback").get<bool>(), c.want) << c.what;
  }
  // The bounds themselves: volume ratio 1.25 exactly (daily).
  Scene s;
  s.df = bars(80);
  // 1.25e6 against the 1e6 base is exactly 1.25, and a flat close sits at distance 0.
  s.df.values("volume").back() = 1.25e6;
  s.o.frequency = "daily";
  s.ev.side_state = side("RIGHT_ACTIVE");
  EXPECT_TRUE(s.run().at("is_pullback").get<bool>());
}

// ---- advice, sources, strike engine -----------------------------------------------------------

TEST(RadarAssembly, AdviceBranches) {
  struct Case {
    // Each row mutates a NO_SETUP Scene and expects a tag and two texts. An empty text means that
    // text is not checked.
    const char* what;
    std::function<void(Scene&)> set;
    const char* tag;
    std::string action;
    std::string cash;
  };
  // Flat closes of 10 put EMA20 at exactly 10, printed with three decimals.
  const std::string ema = "10.000";
  const std::vector<Case> cases = {
      {"risk with the first reason",
       [](Scene& s) { s.ev.side_state = side("FAILED"); },
       "🛑 风险破位·坚决避", "🛑 风险规避: 结构失效/破位，空仓坚决不接飞刀", "🛑 风险规避: 结构破位或触发卖出，空仓坚决不接飞刀"},
      {"vezo rejection, no reason, no score",
       [](Scene& s) { s.ev.reversal = event({{"state", "REJECTED_BY_VEZO_GAUGE"}, {"buy_signal", true}}); },
       "🌋 情绪过热·防追高", "🌋 情绪过热: 散户热度偏高，空仓严禁追高，耐受降温",
       "🌋 情绪过热: 散户狂热度达 过热，空仓严禁追高，等待情绪降温或回踩均线支撑"},
      {"vezo score 80",
       [](Scene& s) { s.kw.set("vezo_score", 80); },
       "🌋 情绪过热·防追高", "🌋 情绪过热: 标的散户狂热站岗区(80.0分>=75)，空仓严禁追高，耐受降温",
       "🌋 情绪过热: 散户狂热度达 80.0 分，空仓严禁追高，等待情绪降温或回踩均线支撑"},
      {"oversold triggered, no engine buying",
       [](Scene& s) {
         // A TRIGGERED oversold status with no engine buying picks the reversal branch. Its stop
         // is the support, printed with three decimals as 9.123.
         s.ev.oversold = event({{"status", "TRIGGERED"}});
         s.ev.support = 9.1234;
       },
       "⚡ 超跌反转买点", "⚡ 极限反转: 超跌底分型确立，左侧企稳狙击，建议止损位 9.123",
       "⚡ 极限超跌反转: 指标深度超跌且底部形态确立，盈亏比极高，建议止损位 9.123"},
      {"pullback outranks a fresh L3",
       [](Scene& s) {
         // A flat close sits on EMA20 with unchanged volume, so the pullback branch is taken ahead
         // of breakout's fresh L3.
         s.ev.side_state = side("RIGHT_ACTIVE", true);
         s.ev.breakout = event({{"buy_signal", true}, {"signal_tier", "L3"}});
       },
       "🌟 回踩企稳买点", "🌟 黄金二买: 缩量回踩 EMA20(" + ema + ") 企稳，可分批布局",
       "🌟 黄金第二买点: 缩量回踩 EMA20 企稳 (支撑价约 " + ema + ")，盈亏比优异，可分批布局"},
      {"fresh L3 in CN",
       [](Scene& s) { s.ev.breakout = event({{"buy_signal", true}, {"signal_tier", "L3"}, {"stop_loss", 9.8}}); },
       "⏳ 突破确立·等回踩", "⏳ 突破确立: 放量突破确立，空仓严禁追高，等缩量回踩 EMA20(约" + ema + ")",
       "⏳ 突破确立: 放量突破确立，持仓者继续持股，空仓严禁追高，等待缩量回踩 EMA20(约" + ema + ")"},
      {"fresh L3 in US prints the preliminary stop",
       [](Scene& s) {
         // In the US market a fresh L3 gets the "first buy" wording. The printed stop is 9.800
         // from adaptrend, not breakout's 9.5.
         s.market = "US";
         s.ev.breakout = event({{"buy_signal", true}, {"stop_loss", 9.5}});
         s.ev.adaptrend = event({{"stop_loss", 9.8}, {"signal_tier", "L3"}});
       },
       "🟢 首发突破买点", "🟢 首发买点: 突破确立，建议止损位 9.800",
       "🟢 空仓首发买点: 触发 L3 突破买点，建议严格设置初始止损位 9.800"},
      {"right active at 2.5 %",
       [](Scene& s) {
         // 0.0249 and 0.0251 sit on either side of the 2.5 % deviation that separates the two
         // right-side tags.
         s.df = bars(80, {close_at_distance(0.0249)});
         s.ev.side_state = side("RIGHT_ACTIVE");
       },
       "⏳ 顺势跟踪·等回踩", "", ""},
      {"right active past 2.5 %",
       [](Scene& s) {
         s.df = bars(80, {close_at_distance(0.0251)});
         s.ev.side_state = side("RIGHT_ACTIVE");
       },
       "⏳ 趋势在途·等回踩", "", ""},
      {"stale L3 outside the active right side",
       [](Scene& s) {
         // Five bars since confirmation with breakout buying make the L3 stale. RIGHT_CONFIRMED
         // keeps it off the active right-side branch.
         s.df = bars(80, {close_at_distance(0.02)});
         s.ev.side_state = side("RIGHT_CONFIRMED", true, {{"bars_since_confirmation", 5}});
         s.ev.breakout = event({{"buy_signal", true}, {"signal_tier", "L3"}});
       },
       "⏳ 信号钝化·防追高", "", ""},
      {"L2 in a weak quadrant",
       [](Scene& s) { s.ev.reversal = event({{"signal_tier", "L2"}}); },
       "⚠️ 弱势企稳·察后效", "⚠️ 弱势企稳: 底部反弹但板块偏弱，观察突破持续性",
       "⚠️ 弱势企稳: 虽有企稳形态但处于弱势象限，建议小仓位或观察放量确认"},
      {"mature bottom code in a recovering quadrant",
       [](Scene& s) {
         // A BOTTOM_MATURE state in a RECOVERING quadrant picks the "leading build-up" wording.
         s.ev.side_state = side("BOTTOM_MATURE");
         s.quadrant = Value{{"quadrant", "RECOVERING"}};
       },
       "👀 领涨蓄势·等突破", "👀 强势蓄势: 临近突破，加入自选等待放量点火 (首发一买)",
       "👀 强势蓄势: 相对大盘走强且形态临界，加入重点自选等待放量突破"},
      {"L1 with a qualified oversold setup",
       [](Scene& s) {
         // A WAITING_DAILY status with a bottom score of 6 qualifies the oversold setup. Together
         // with adaptrend's L1 it picks the bottoming branch, and the score prints as 6.0.
         s.ev.oversold = event({{"status", "WAITING_DAILY"}, {"details", {{"weekly_bottom_score", 6}}}});
         s.ev.adaptrend = event({{"signal_tier", "L1"}});
       },
       "⏳ 超跌筑底·等右侧", "⏳ 超跌筑底: 周线企稳(分值6.0)，耐磨底或等待右侧放量",
       "⏳ 超跌筑底: 周线筑底评分达标(6.0分)，耐心跟踪，等待右侧放量信号"},
      {"candidate leading",
       [](Scene& s) {
         s.ev.side_state = side("CANDIDATE");
         s.quadrant = Value{{"quadrant", "LEADING"}};
       },
       "👀 领涨候选·等右侧", "👀 领涨候选: 相对大盘走强，列入自选等待放量突破",
       "👀 领涨候选: 处于领涨象限，技术形态初现，列入监控等待右侧确立"},
      {"preheat recovering",
       [](Scene& s) {
         s.ev.side_state = side("STARTUP_PREHEAT");
         s.quadrant = Value{{"quadrant", "RECOVERING"}};
       },
       "👀 改善转强·等突破", "👀 改善转强: 板块动能回升，监控右侧放量突破", "👀 改善转强: 轮动动能正在修复，关注形态构筑与突破节点"},
      {"L1 lagging",
       [](Scene& s) {
         s.ev.breakout = event({{"signal_tier", "L1"}});
         s.quadrant = Value{{"quadrant", "LAGGING"}};
       },
       "⏳ 弱势磨底·多观望", "⏳ 弱势磨底: 相对偏弱，耐磨底或等待右侧放量", "⏳ 弱势磨底: 处于弱势/衰退象限，震荡筑底中，建议多看少动"},
      {"nothing",
       [](Scene& s) { s.ev.side_state = side("NO_SETUP"); },
       "⚪ 常规观望", "⚪ 常规观望: 暂无确定性买点，保持空仓", "⚪ 常规观望: 暂无确定性买点，保持空仓"},
  };
  // Each case starts from NO_SETUP before its mutation, so a mutation that does not touch the side
  // state still has one.
  for (const Case& c : cases) {
    Scene s;
    s.ev.side_state = side("NO_SETUP");
    c.set(s);
    const Value m = s.run();
    // Empty expectations are skipped, so rows that only fix the tag do not pin the texts.
    if (*c.tag) {
      EXPECT_EQ(text(m, "action_tag"), c.tag) << c.what;
    }
    if (!c.action.empty()) {
      EXPECT_EQ(text(m, "action_advice"), c.action) << c.what;
    }
    if (!c.cash.empty()) {
      EXPECT_EQ(text(m, "cash_advice"), c.cash) << c.what;
    }
  }
}

TEST(RadarAssembly, AdviceTextsWithNumbers) {
  // Right side in transit: the deviation signed with one decimal, EMA20 with three.
  Scene s;
  // A deviation of 0.0251 prints as +2.5 % with its sign in both texts.
  s.df = bars(80, {close_at_distance(0.0251)});
  s.ev.side_state = side("RIGHT_ACTIVE");
  Value m = s.run();
  const double x = close_at_distance(0.0251);
  // The expected average after one close x over flat 10s, printed with three decimals like the
  // advice texts.
  const std::string ema = velora::fixed(10.0 + (x - 10.0) * kAlpha, 3);
  EXPECT_EQ(text(m, "action_advice"), "⏳ 趋势在途: 严禁追高(乖离+2.5%)，空仓等回踩 EMA20(约" + ema + ")");
  EXPECT_EQ(text(m, "cash_advice"),
            "⚠️ 趋势虽好但空仓严禁追高: 乖离率偏大 (+2.5%)，持仓者继续持股，空仓等待回踩 EMA20 (约 " + ema + ")");
  // Chasing with a small deviation still prints it; a negative one keeps its sign.
  s.df = bars(80, {10.01, 10.02, close_at_distance(0.04)});
  // With the distance floor lowered and the ceiling raised, the rising closes are flagged as
  // chasing, yet the tag stays the "in transit" one.
  s.p.chasing_consecutive_up_dist = 0.001;
  s.p.chasing_ema20_dist_max = 0.5;
  m = s.run();
  EXPECT_TRUE(m.at("is_chasing").get<bool>());
  EXPECT_EQ(text(m, "action_tag"), "⏳ 趋势在途·等回踩");
  s.df = bars(80, {close_at_distance(0.02)});
  // Back to the default profile, a single close 2 % above EMA20 gets the "healthy above the
  // average" wording.
  s.p = {};
  m = s.run();
  EXPECT_EQ(text(m, "action_tag"), "⏳ 顺势跟踪·等回踩");
  const double y = close_at_distance(0.02);
  const std::string ema2 = velora::fixed(10.0 + (y - 10.0) * kAlpha, 3);
  EXPECT_EQ(text(m, "action_advice"), "⏳ 顺势跟踪: 均线上方健康运行，空仓等待回踩 EMA20(约" + ema2 + ")");
  EXPECT_EQ(text(m, "cash_advice"), "⏳ 顺势跟踪: 均线上方健康运行，持仓者继续持有，空仓等待回踩 EMA20 (约 " + ema2 + ")");
  // Stale reason in both texts.
  Scene t;
  t.df = bars(80, {close_at_distance(0.02)});
  // Stale from five bars since confirmation. The stale reason text is quoted inside both advice
  // texts.
  t.ev.side_state = side("RIGHT_CONFIRMED", true, {{"bars_since_confirmation", 5}});
  t.ev.breakout = event({{"buy_signal", true}, {"signal_tier", "L3"}});
  m = t.run();
  EXPECT_EQ(text(m, "action_advice"), "⏳ 信号钝化: 突破超期/延伸(趋势突破信号已过5天（限制≤3天）)，防追高，等新中枢");
  EXPECT_EQ(text(m, "cash_advice"), "⏳ 信号钝化老化: 突破已超期/偏离过大 (趋势突破信号已过5天（限制≤3天）)，防追高，等待新中枢");
  // Opportunity without tier or listed code.
  Scene u;
  // An opportunity that comes only from the right-side flag, with no tier and no listed code, gets
  // the generic watch wording and the "state machine" source.
  u.ev.side_state = side("BASE", true);
  u.ev.oversold.set("status", "NONE");
  u.df = bars(80, {close_at_distance(0.02)});
  m = u.run();
  EXPECT_EQ(text(m, "action_tag"), "👀 重点关注");
  EXPECT_EQ(text(m, "action_advice"), "👀 重点蓄势: 列入监控自选，等待放量突破或回踩确认");
  EXPECT_EQ(text(m, "cash_advice"), "👀 重点蓄势监控: 形态初现，列入监控自选，等待放量突破或回踩确认");
  EXPECT_EQ(text(m, "primary_opp_source"), "状态机机会");
  // Risk outranks the vezo rejection, the rejection outranks a reversal buy.
  Scene v;
  v.ev.side_state = side("FAILED");
  // A FAILED state is a risk, and the keyword score 80 is a rejection. The risk tag is the one
  // shown.
  v.kw.set("vezo_score", 80.0);
  EXPECT_EQ(text(v.run(), "action_tag"), "🛑 风险破位·坚决避");
}

TEST(RadarAssembly, SourcesAndStrikeEngine) {
  struct Case {
    // Each row sets buy flags and stops for breakout, reversal and adaptrend, then expects the
    // strike engine, the stop, the primary source text and the list of buying engines.
    const char* what;
    bool b1, b2, b3;
    double s1, s2, s3;
    Value engine;
    double stop;
    const char* primary;
  };
  // Expected rules: any reversal buy makes ENGINE2 and its stop replace the others, even a stop of
  // 0. Breakout with adaptrend gives ENGINE3 with the higher of the two stops. With no buyer, the
  // stop is the highest positive one, 9.7.
  const std::vector<Case> cases = {
      {"all three", true, true, true, 9.5, 9.0, 9.8, "ENGINE2", 9.0,
       "Engine 1 (右侧突破) + Engine 2 (周线均值回归) + Engine 3 (Adaptrend趋势)"},
      {"breakout and adaptrend", true, false, true, 9.5, 0, 9.8, "ENGINE3", 9.8, "Engine 1 (右侧突破) + Engine 3 (Adaptrend趋势)"},
      {"breakout stop higher", true, false, true, 9.9, 0, 9.8, "ENGINE3", 9.9, ""},
      {"equal stops", true, false, true, 9.8, 0, 9.8, "ENGINE3", 9.8, ""},
      {"adaptrend alone", false, false, true, 9.5, 0, 9.7, "ENGINE3", 9.7, "Engine 3 (Adaptrend趋势)"},
      {"breakout alone", true, false, false, 9.4, 0, 9.7, "ENGINE1", 9.4, "Engine 1 (右侧突破)"},
      {"reversal with no stop replaces a positive one", false, true, false, 9.6, 0, 0, "ENGINE2", 0.0, ""},
      {"nobody", false, false, false, 9.6, 0, 9.7, nullptr, 9.7, "无机会"},
  };
  for (const Case& c : cases) {
    Scene s;
    s.ev.side_state = side("NO_SETUP");
    s.ev.breakout = event({{"buy_signal", c.b1}, {"stop_loss", c.s1}});
    s.ev.reversal = event({{"buy_signal", c.b2}, {"stop_loss", c.s2}});
    s.ev.adaptrend = event({{"buy_signal", c.b3}, {"stop_loss", c.s3}});
    const Value m = s.run();
    EXPECT_EQ(m.at("recommended_strike_engine"), c.engine) << c.what;
    EXPECT_EQ(m.at("stop_loss"), c.stop) << c.what;
    if (*c.primary) {
      EXPECT_EQ(text(m, "primary_opp_source"), c.primary) << c.what;
    }
    // The expected sources list buying engines in the fixed order ENGINE1, ENGINE2, ENGINE3.
    std::vector<std::string> want;
    if (c.b1) want.push_back("ENGINE1");
    if (c.b2) want.push_back("ENGINE2");
    if (c.b3) want.push_back("ENGINE3");
    EXPECT_EQ(m.at("opp_sources"), Value(want)) << c.what;
  }
  Scene s;
  const Value m = s.run();
  // Without buyers the strike reason is the "no engine" text. The lines after it check, in turn,
  // reversal alone, adaptrend alone, breakout with adaptrend, and breakout alone.
  EXPECT_EQ(text(m, "recommended_strike_reason"), "暂无明确推荐出击引擎");
  s.ev.reversal = event({{"buy_signal", true}});
  EXPECT_EQ(text(s.run(), "recommended_strike_reason"), "⚡ 左侧极限超跌拐点确立，盈亏比极高，优先执行左侧企稳狙击");
  s.ev.reversal = event({});
  s.ev.adaptrend = event({{"buy_signal", true}});
  EXPECT_EQ(text(s.run(), "recommended_strike_reason"), "🧭 Adaptrend 多周期自适应趋势共振，优先执行右侧自适应顺势跟随");
  s.ev.breakout = event({{"buy_signal", true}});
  EXPECT_EQ(text(s.run(), "recommended_strike_reason"), "🧭 右侧形态突破与 Adaptrend 自适应趋势共振，顺势主升浪启动");
  s.ev.adaptrend = event({});
  EXPECT_EQ(text(s.run(), "recommended_strike_reason"), "🧭 右侧放量形态突破确立，顺势主升浪启动");
}

// ---- the result map ---------------------------------------------------------------------------

const std::vector<std::string> kFullKeys = {
    "symbol", "name", "market", "tech_score", "side_state", "curr_state_cn", "prev_state_cn", "frequency", "vol_ratio",
    "change_pct", "amount_ea", "daily_vol_ratio", "daily_change_pct", "daily_amount_ea", "weekly_vol_ratio",
    "weekly_change_pct", "weekly_amount_ea", "has_buy_signal", "has_sell_signal", "signal_tier", "signal_tier_cn",
    "is_stale", "stale_reason", "dist_to_support", "dist_to_anchor", "fixed_anchor_price", "ema20_price",
    "dist_to_ema20", "is_pullback", "cash_advice", "action_advice", "action_tag", "stop_loss", "take_profit",
    "sig_breakout", "sig_oversold", "sig_adaptrend", "opp_sources", "primary_opp_source", "recommended_strike_engine",
    "recommended_strike_reason", "adaptrend_regime", "adaptrend_action", "adaptrend_stop_loss", "adaptrend_disparity",
    "adaptrend_position_multiplier", "is_vol_abnormal", "is_opportunity", "is_risk", "is_observation", "risk_reason",
    "observation_reason", "is_chasing", "oversold_status", "oversold_drawdown", "oversold_bottom_score",
    "oversold_rebound_from_low", "oversold_tier", "oversold_weekly_signals", "oversold_daily_signals",
    "oversold_entry_mode", "sig_oversold_stabilized", "vol_anomaly_type", "vol_anomaly_cn", "vol_zscore",
    "vol_percentile", "range_atr_ratio", "body_ratio", "has_oversold_buy_signal", "quadrant", "quadrant_cn",
    "rs_percentile", "rs_slope", "vezo_score", "macro_vezo_temp", "vezo_rejected", "vezo_rejection_reason"};

// Entries of the reduced map built for insufficient data. It adds category and leaves out the
// advice, EMA, strike-engine, adaptrend and vezo entries of the full map.
const std::vector<std::string> kShortKeys = {
    "symbol", "name", "market", "tech_score", "side_state", "category", "frequency", "vol_ratio", "change_pct",
    "amount_ea", "daily_vol_ratio", "daily_change_pct", "daily_amount_ea", "weekly_vol_ratio", "weekly_change_pct",
    "weekly_amount_ea", "has_buy_signal", "has_sell_signal", "signal_tier", "signal_tier_cn", "is_stale",
    "stale_reason", "dist_to_support", "dist_to_anchor", "fixed_anchor_price", "stop_loss", "take_profit",
    "opp_sources", "primary_opp_source", "is_vol_abnormal", "is_opportunity", "is_risk", "is_observation",
    "risk_reason", "observation_reason", "is_chasing", "curr_state_cn", "prev_state_cn", "oversold_status",
    "oversold_drawdown", "oversold_bottom_score", "oversold_rebound_from_low", "oversold_tier",
    "oversold_weekly_signals", "oversold_daily_signals", "oversold_entry_mode", "sig_oversold_stabilized",
    "vol_anomaly_type", "vol_anomaly_cn", "vol_zscore", "vol_percentile", "range_atr_ratio", "body_ratio", "quadrant",
    "quadrant_cn", "rs_percentile", "rs_slope"};

// Keys in the order items() yields them, so comparing with the lists checks both the set of
// entries and their order.
std::vector<std::string> keys_of(const Value& m) {
  std::vector<std::string> k;
  for (const auto& [key, v] : m.items()) k.push_back(key);
  return k;
}

TEST(RadarResultMap, KeysRoundingsAndDerivedEntries) {
  Scene s;
  s.ev.side_state = side("BASE", false, {{"breakout_level", 9.12345}});
  s.ev.tech_score = 3.14159;
  s.ev.support = 9.80004;
  // rs_percentile is given as a string and must be parsed, then rounded to two places: 83.46.
  // rs_slope is rounded to four places.
  s.quadrant = Value{{"quadrant", "LEADING"}, {"rs_percentile", "83.456"}, {"rs_slope", 0.123456}};
  // A reference to the Scene's member, so the later assignments to q change what run passes as
  // quadrant information.
  Value& q = s.quadrant;
  s.o.name = "沪深300ETF";
  // Adaptrend's zero stop is skipped, so the stop is the support 9.80004, rounded to 9.8.
  s.ev.adaptrend = event({{"stop_loss", 0.0}});
  Value m = s.run();
  EXPECT_EQ(keys_of(m), kFullKeys);
  EXPECT_FALSE(m.contains("category"));
  EXPECT_EQ(m.at("stop_loss"), 9.8);
  EXPECT_EQ(m.at("fixed_anchor_price"), 9.1235);  // 9.12345 is stored just above the half
  // The technical score is passed through without rounding.
  EXPECT_EQ(m.at("tech_score"), 3.14159);
  EXPECT_EQ(m.at("rs_percentile"), 83.46);
  EXPECT_EQ(m.at("rs_slope"), 0.1235);
  EXPECT_EQ(text(m, "quadrant_cn"), "领涨象限");
  EXPECT_EQ(m.at("side_state"), s.ev.side_state);
  // An adaptrend event without these keys yields NO_DATA, STAND_ASIDE, 0 disparity, multiplier 1
  // and stop 0.
  EXPECT_EQ(text(m, "adaptrend_regime"), "NO_DATA");
  EXPECT_EQ(text(m, "adaptrend_action"), "STAND_ASIDE");
  EXPECT_EQ(m.at("adaptrend_disparity"), 0.0);
  EXPECT_EQ(m.at("adaptrend_position_multiplier"), 1.0);
  EXPECT_EQ(m.at("adaptrend_stop_loss"), 0.0);
  s.ev.adaptrend = event({{"regime", "TREND"}, {"action", "HOLD"}, {"disparity", 3}, {"position_multiplier", 0.5},
                          {"stop_loss", 9.0}});
  m = s.run();
  EXPECT_EQ(m.at("adaptrend_regime"), "TREND");
  EXPECT_EQ(m.at("adaptrend_disparity"), 3);
  EXPECT_TRUE(m.at("adaptrend_disparity").is_number_integer());  // as stored
  EXPECT_EQ(m.at("adaptrend_stop_loss"), 9.0);
  // Unknown quadrant code, quadrant information without a quadrant.
  q = Value{{"quadrant", "SIDEWAYS"}};
  EXPECT_EQ(text(s.run(), "quadrant_cn"), "未分类");
  // A null rs_slope raises TypeError, and an unparsable rs_percentile string raises ValueError.
  q = Value{{"rs_slope", nullptr}};
  EXPECT_THROW(s.run(), velora::TypeError);
  q = Value{{"rs_percentile", "n/a"}};
  EXPECT_THROW(s.run(), velora::ValueError);
  // With no quadrant information the code is UNKNOWN and the percentile is the neutral 50.
  q = nullptr;
  m = s.run();
  EXPECT_EQ(text(m, "quadrant"), "UNKNOWN");
  EXPECT_EQ(m.at("rs_percentile"), 50.0);
}

TEST(RadarResultMap, OversoldEntries) {
  struct Case {
    Value details;
    Value drawdown;
    const char* mode;
    double bottom;
  };
  // Expected handling of entry_mode: any case of early_bird, including longer forms, becomes
  // EARLY_BIRD; an exact "STANDARD" and a lowercase "standard" are kept as given; an empty mode
  // becomes EARLY_BIRD when a daily signal reads EARLY_BIRD_SNIPE; null or missing gives "".
  const std::vector<Case> cases = {
      {{{"entry_mode", "early_bird"}}, 12.5, "EARLY_BIRD", 0.0},
      {{{"entry_mode", "Early_Bird_Snipe"}}, nullptr, "EARLY_BIRD", 0.0},
      {{{"entry_mode", "STANDARD"}, {"weekly_bottom_score", 6}}, 0, "STANDARD", 6.0},
      {{{"entry_mode", "standard"}}, 0, "standard", 0.0},
      {{{"entry_mode", ""}, {"daily_signals", {"A", "EARLY_BIRD_SNIPE"}}}, 0, "EARLY_BIRD", 0.0},
      {{{"entry_mode", nullptr}}, 0, "", 0.0},
      {Value::object(), 0, "", 0.0},
  };
  for (const Case& c : cases) {
    Scene s;
    s.ev.oversold = event({{"drawdown_pct", c.drawdown}, {"details", c.details}});
    const Value m = s.run();
    EXPECT_EQ(text(m, "oversold_entry_mode"), c.mode) << c.details;
    EXPECT_EQ(m.at("oversold_bottom_score"), c.bottom) << c.details;
    // A drawdown that is null or missing is reported as 0.0.
    EXPECT_EQ(m.at("oversold_drawdown"), c.drawdown.is_number() ? c.drawdown.get<double>() : 0.0);
  }
  Scene s;
  // A null daily list becomes an empty array, and the string "0.25" is parsed into a number.
  s.ev.oversold = event({{"details", {{"weekly_signals", {"W1"}}, {"daily_signals", nullptr}, {"rebound_from_low", "0.25"}}}});
  Value m = s.run();
  EXPECT_EQ(m.at("oversold_weekly_signals"), Value({"W1"}));
  EXPECT_EQ(m.at("oversold_daily_signals"), Value::array());
  EXPECT_EQ(m.at("oversold_rebound_from_low"), 0.25);
  // The result holds its own copy of the signal list, so changing it leaves the event's details as
  // they were.
  m["oversold_weekly_signals"].push_back("X");
  EXPECT_EQ(s.ev.oversold.details().at("weekly_signals"), Value({"W1"}));
  // A non-numeric bottom score raises ValueError. A signal list that is a number raises TypeError.
  s.ev.oversold = event({{"details", {{"weekly_bottom_score", "high"}}}});
  EXPECT_THROW(s.run(), velora::ValueError);
  s.ev.oversold = event({{"details", {{"weekly_signals", 3}}}});
  EXPECT_THROW(s.run(), velora::TypeError);
}

// ---- gathering ----------------------------------------------------------------------------------

// ---- gathering ----------------------------------------------------------------------------------

// Scripted core-module and engine calls that record what they were given.
struct Script {
  // Names of the calls in the order the gathering made them.
  std::vector<std::string> order;
  velora::_basis::SideStateOptions side_options;
  velora::_basis::PreScreenOptions screen_options;
  std::optional<velora::_basis::SideState> screen_side;
  std::vector<NamedArgs> args;  // engine 1, 2, extreme reversal, engine 3
  std::vector<std::optional<std::string>> symbols;
  Value side_map = side("RIGHT_ACTIVE", true, {{"bars_since_confirmation", 1}});
  Value screen = Value{{"total_score", 4.25}};
  // The scripted support is the latest non-NaN entry, here 9.4. An all-NaN script returns NaN.
  std::vector<double> support = {std::nan(""), 9.2, 9.4, std::nan("")};

  // The lambdas capture this, so the Script must outlive every use of the returned calls. The
  // order of the lambdas follows the fields of RadarCalls.
  sd::RadarCalls calls() {
    namespace se = velora::signal_engines;
    return sd::RadarCalls{
        [this](const Frame&, const velora::_basis::SideStateOptions& o, velora::_basis::SideBar& last) {
          order.push_back("side");
          last.state = velora::_basis::SideState::RIGHT_ACTIVE;
          side_options = o;
          return side_map;
        },
        [this](const Frame&, const velora::_basis::PreScreenOptions& o) {
          order.push_back("screen");
          screen_options = o;
          // Records the state of the bar handed over, or nullopt when the pre-screen got none.
          screen_side = o.side != nullptr ? std::optional(o.side->state) : std::nullopt;
          return screen;
        },
        [this](const Frame&) {
          order.push_back("support");
          // The latest present level of the script's last bars.
          const auto last = std::find_if(support.rbegin(), support.rend(), [](double x) { return !std::isnan(x); });
          return last == support.rend() ? std::nan("") : *last;
        },
        [this](const se::EngineSelector& e, const Frame*, const std::optional<std::string>& sym, const NamedArgs& a) {
          order.push_back(std::string(se::value(std::get<se::StrategyEngine>(e.value()))));
          args.push_back(a);
          symbols.push_back(sym);
          return StrategySignalEvent{};
        },
        [this](const Frame*, const NamedArgs& a) {
          order.push_back("extreme");
          args.push_back(a);
          symbols.push_back(std::nullopt);
          return StrategySignalEvent{};
        },
    };
  }
};

TEST(RadarGathering, CallsAndWhatTheyReceive) {
  Script sc;
  const Frame df = bars(80);
  // 60 rows ending at 11 give a drawdown of 0 and a last close at the top of the range, so
  // close_60d_pct is 1.0.
  const auto market = std::make_shared<const Frame>(bars(60, {11.0}));
  NamedArgs kw;
  kw.set("enable_vezo_filter", false);
  sr::EvaluateOptions o;
  // Without a weekly mode the side-state call receives balanced.
  o.weekly_mode = std::nullopt;
  o.market_context_df = market;
  const Value m = sd::evaluate_with(&df, "510300", o, kw, sc.calls());
  // The expected order: side state, pre-screen, support, then engines 1, 2, extreme reversal and
  // 3.
  EXPECT_EQ(sc.order, (std::vector<std::string>{"side", "screen", "support", "engine1", "engine2", "extreme", "engine3"}));
  EXPECT_EQ(sc.side_options.weekly_mode, "balanced");
  ASSERT_TRUE(sc.side_options.market_medians.has_value());
  EXPECT_EQ(sc.side_options.market_medians->drawdown, 0.0);
  EXPECT_EQ(sc.side_options.market_medians->close_60d_pct, 1.0);
  EXPECT_EQ(sc.screen_options.symbol, "510300");
  EXPECT_EQ(sc.screen_options.mode, "all");
  // The pre-screen is asked for every mode with a floor of -10, and gets the same market frame
  // object that was passed in.
  EXPECT_EQ(sc.screen_options.min_score, -10.0);
  EXPECT_EQ(sc.screen_options.market_context_df.get(), market.get());
  EXPECT_EQ(sc.screen_side, velora::_basis::SideState::RIGHT_ACTIVE);  // the side-state call's bar, shared
  ASSERT_EQ(sc.args.size(), 4u);
  const NamedArgs& e1 = sc.args[0];
  // Engine 1 receives the side-state map, the support 9.4 and the pre-screen total_score 4.25 as
  // its extra arguments.
  EXPECT_EQ(*e1.find("state_res"), sc.side_map);
  EXPECT_EQ(*e1.find("current_support"), 9.4);
  EXPECT_EQ(*e1.find("tech_score"), 4.25);
  // Engine 2 gets nothing beyond the caller's keywords.
  EXPECT_EQ(sc.args[1].names(), std::vector<std::string>{"enable_vezo_filter"});
  EXPECT_EQ(*sc.args[2].find("symbol"), "510300");
  // The six-digit code 510300 goes to the extreme-reversal engine as an ETF.
  EXPECT_EQ(*sc.args[2].find("asset_type"), "etf");
  EXPECT_EQ(*sc.args[3].find("use_multitimeframe"), true);
  // The caller's enable_vezo_filter reaches all four engine calls.
  for (const NamedArgs& a : sc.args) EXPECT_EQ(*a.find("enable_vezo_filter"), false);
  EXPECT_EQ(sc.symbols[0], std::optional<std::string>("510300"));
  EXPECT_EQ(sc.symbols[3], std::optional<std::string>("510300"));
  EXPECT_EQ(m.at("tech_score"), 4.25);
  // (10 - 9.4) / 9.4 rounded to four places.
  EXPECT_EQ(m.at("dist_to_support"), velora::round_half_even(0.6 / 9.4, 4));
  EXPECT_EQ(m.size(), 77u);
  EXPECT_EQ(m.at("side_state"), sc.side_map);

  // A stock code goes to the extreme-reversal engine as a stock; an empty pre-screen is 0.0.
  Script st;
  // A pre-screen map without total_score gives a technical score of 0. An all-NaN support gives a
  // support distance of 0.
  st.screen = Value::object();
  st.support = {std::nan("")};
  // Without a market frame no medians are passed on, and an explicit strict mode is passed through
  // unchanged.
  const Value s2 = sd::evaluate_with(&df, "600519", {.weekly_mode = "strict"}, {}, st.calls());
  EXPECT_EQ(*st.args[2].find("asset_type"), "stock");
  EXPECT_EQ(st.side_options.weekly_mode, "strict");
  EXPECT_FALSE(st.side_options.market_medians.has_value());
  EXPECT_EQ(s2.at("tech_score"), 0.0);
  EXPECT_EQ(s2.at("dist_to_support"), 0.0);
}

TEST(RadarGathering, InsufficientData) {
  Script sc;
  // 19 rows are too few under the default profile, so this frame is treated like a missing one.
  const Frame short_df = bars(19);
  Value q{{"quadrant", "LEADING"}, {"rs_percentile", 83.456}, {"rs_slope", 0.123456}};
  for (const Frame* df : {static_cast<const Frame*>(nullptr), &short_df}) {
    // Both inputs must give the reduced map. The quadrant information is still rounded and
    // translated, and the market comes out as US for SPY.
    const Value m = sd::evaluate_with(df, "SPY", {.name = "标普", .frequency = "daily", .quadrant_info = &q}, {}, sc.calls());
    EXPECT_EQ(keys_of(m), kShortKeys);
    EXPECT_EQ(text(m, "category"), "INSUFFICIENT_DATA");
    EXPECT_EQ(text(m, "market"), "US");
    EXPECT_EQ(text(m, "name"), "标普");
    EXPECT_EQ(text(m, "frequency"), "daily");
    EXPECT_EQ(text(m, "curr_state_cn"), "数据不足");
    EXPECT_EQ(text(m, "observation_reason"), "数据不足");
    EXPECT_EQ(text(m, "prev_state_cn"), "无");
    EXPECT_EQ(text(m, "primary_opp_source"), "无机会");
    EXPECT_EQ(text(m, "vol_anomaly_cn"), "正常量能");
    EXPECT_EQ(text(m, "quadrant_cn"), "领涨象限");
    EXPECT_EQ(m.at("rs_percentile"), 83.46);
    EXPECT_EQ(m.at("rs_slope"), 0.1235);
    EXPECT_EQ(m.at("side_state"), Value::object());
  }
  // No scripted call ran, so the reduced map is built before any gathering.
  EXPECT_TRUE(sc.order.empty());
  // Defaults for the reduced map: an UNKNOWN quadrant with percentile 50 and slope 0, and weekly
  // frequency.
  const Value m = sd::evaluate_with(nullptr, "510300", {}, {}, sc.calls());
  EXPECT_EQ(text(m, "quadrant"), "UNKNOWN");
  EXPECT_EQ(text(m, "quadrant_cn"), "未分类");
  EXPECT_EQ(m.at("rs_percentile"), 50.0);
  EXPECT_EQ(m.at("rs_slope"), 0.0);
  EXPECT_EQ(text(m, "frequency"), "weekly");
  // The profile in effect decides what is too short.
  sr::SetupRadarProfile p;
  // A minimum of 19 lets the same 19 rows through, and all seven calls then run.
  p.min_bars_required = 19;
  sd::evaluate_with(&short_df, "510300", {.config = &p}, {}, sc.calls());
  EXPECT_EQ(sc.order.size(), 7u);
  // The public entry point with an empty frame returns the reduced map of 57 entries.
  EXPECT_EQ(velora::setup_radar::evaluate_setup_radar_item(Frame{}, "510300").size(), 57u);
}

TEST(RadarGathering, ArgumentErrors) {
  Script sc;
  const Frame df = bars(80);
  EXPECT_THROW(
      {
        try {
          // A frequency other than weekly or daily raises ValueError with this message. The inner
          // catch checks the text and rethrows it for the outer check.
          sd::evaluate_with(nullptr, "510300", {.frequency = "monthly"}, {}, sc.calls());
        } catch (const velora::ValueError& e) {
          EXPECT_STREQ(e.what(), "frequency 必须是 'weekly' 或 'daily'");
          throw;
        }
      },
      velora::ValueError);
  const Value list = Value::array();
  // Quadrant information that is an array raises TypeError.
  EXPECT_THROW(sd::evaluate_with(nullptr, "510300", {.quadrant_info = &list}, {}, sc.calls()), velora::TypeError);
  // Keywords that clash with arguments the evaluation sets itself raise TypeError naming the
  // argument.
  for (const char* name : {"name", "config", "state_res", "current_support", "tech_score", "asset_type", "use_multitimeframe"}) {
    NamedArgs kw;
    kw.set(name, 1);
    try {
      sd::evaluate_with(&df, "510300", {}, kw, sc.calls());
      ADD_FAILURE() << name;
    } catch (const velora::TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("got multiple values for argument '" + std::string(name) + "'"), std::string::npos)
          << e.what();
    }
  }
  // None of the argument errors made any scripted call, so all of them are raised before gathering
  // starts.
  EXPECT_TRUE(sc.order.empty());
}

TEST(RadarGathering, ProfileInEffect) {
  std::optional<sr::SetupRadarProfile> storage;
  // With no overrides the shared default profile itself is returned, and storage stays empty.
  EXPECT_EQ(&sd::profile_in_effect({}, storage), &sr::DEFAULT_RADAR_PROFILE);
  sr::SetupRadarProfile mine;
  mine.min_vol_ratio = 2.0;
  EXPECT_EQ(&sd::profile_in_effect({.config = &mine}, storage), &mine);
  EXPECT_FALSE(storage.has_value());
  // Zero is an override like any other: a copy even when the base holds it already.
  const sr::SetupRadarProfile& z = sd::profile_in_effect({.min_pct_change = 0.0, .config = &mine}, storage);
  EXPECT_NE(&z, &mine);
  EXPECT_EQ(z, mine);
  // min_amount_ea also sets the daily and the weekly floor. Fields that are not overridden keep
  // their default values, such as 3 bars.
  const sr::SetupRadarProfile& a =
      sd::profile_in_effect({.min_amount_ea = 3, .min_vol_ratio = 1.1, .min_pct_change = 0.5}, storage);
  EXPECT_EQ(a.min_amount_ea, 3.0);
  EXPECT_EQ(a.min_amount_ea_daily, 3.0);
  EXPECT_EQ(a.min_amount_ea_weekly, 3.0);
  EXPECT_EQ(a.min_vol_ratio, 1.1);
  EXPECT_EQ(a.min_pct_change, 0.5);
  EXPECT_EQ(a.stale_breakout_max_bars, 3);
  EXPECT_EQ(sr::DEFAULT_RADAR_PROFILE, sr::SetupRadarProfile{});
  // The caller's profile is never changed by an override.
  EXPECT_EQ(mine.min_vol_ratio, 2.0);
}

TEST(RadarGathering, MarketContextWindows) {
  const sr::SetupRadarProfile p;
  EXPECT_FALSE(sd::market_context(nullptr, p).has_value());
  // 59 rows are below the default minimum for a market context.
  EXPECT_FALSE(sd::market_context(&(const Frame&)bars(59), p).has_value());
  // 60 rows: a high of 12 fifteen bars back, the low of 8 thirty bars back, last 10.
  std::vector<double> c(60, 10.0);
  c[45] = 12.0;
  c[30] = 8.0;
  Frame m = bars(60);
  m.set("close", c);
  auto ctx = sd::market_context(&m, p);
  ASSERT_TRUE(ctx.has_value());
  // The peak of 12 to the last close of 10 is a drawdown of 2 / 12. The range 8 to 12 puts the
  // last close at (10 - 8) / 4 = 0.5.
  EXPECT_DOUBLE_EQ(ctx->drawdown, 2.0 / 12.0);
  EXPECT_DOUBLE_EQ(ctx->close_60d_pct, 0.5);
  // The high falls out of a shorter drawdown window; the low out of a shorter range window.
  sr::SetupRadarProfile narrow;
  // A 10-row drawdown window covers only rows 50 to 59, all at 10, so the drawdown is 0. A 20-row
  // range window covers rows 40 to 59, which hold the 12 but not the 8, so (10 - 10) / (12 - 10) =
  // 0.
  narrow.market_drawdown_window = 10;
  narrow.market_range_window = 20;
  ctx = sd::market_context(&m, narrow);
  EXPECT_EQ(ctx->drawdown, 0.0);
  EXPECT_DOUBLE_EQ(ctx->close_60d_pct, 0.0 / 2.0);
  // Windows longer than the frame: no peak (drawdown 0), no range (0.5).
  sr::SetupRadarProfile wide;
  // Windows longer than the frame give no peak and no range, so drawdown 0 and the mid value 0.5.
  wide.market_drawdown_window = 61;
  wide.market_range_window = 61;
  ctx = sd::market_context(&m, wide);
  EXPECT_EQ(ctx->drawdown, 0.0);
  EXPECT_EQ(ctx->close_60d_pct, 0.5);
  // A missing close inside the window leaves the extreme undefined.
  m.values("close")[55] = std::nan("");
  ctx = sd::market_context(&m, p);
  EXPECT_EQ(ctx->drawdown, 0.0);
  EXPECT_EQ(ctx->close_60d_pct, 0.5);
  // A flat market sits mid-range; a frame without closes gives no context.
  EXPECT_EQ(sd::market_context(&(const Frame&)bars(60), p)->close_60d_pct, 0.5);
  Frame no_close = bars(60);
  // Without a close column there is no context at all.
  no_close.drop("close");
  EXPECT_FALSE(sd::market_context(&no_close, p).has_value());
  sr::SetupRadarProfile fewer;
  // A lower minimum lets a 10-row frame give a context.
  fewer.market_context_min_bars = 10;
  EXPECT_TRUE(sd::market_context(&(const Frame&)bars(10), fewer).has_value());
}


}  // namespace

}  // namespace setup_radar_evaluate_test
