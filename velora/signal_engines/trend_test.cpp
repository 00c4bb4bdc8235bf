/*
 * Exercises get_trend_breakout_signal on small synthetic daily frames and checks the event it
 * returns: tier, buy and sell flags, reason, state, stop and selected details. Helpers build a
 * flat base with chosen last bars (or a frame from a list of closes), a state map and the named
 * arguments. Each test passes them to the engine and compares against expected values, many worked
 * out from how an EMA moves after a flat base. The tests cover the state table, tech score lookup,
 * exits, stops, vetoes and their order, the benchmark filter, the auto-fetched benchmark and
 * argument errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "qfeed/in_memory_provider.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines_core.hpp"

namespace velora::signal_engines {
namespace {

// One OHLCV bar, written as a braced literal for the trailing bars of a frame.
struct Bar {
  double open, high, low, close, volume;
};

// `n` bars in all: flat bars at `base` (open = close, range +-0.05, volume 1e6), then the
// `last` bars, on consecutive days.
Frame flat_then(std::size_t n, double base, const std::vector<Bar>& last) {
  std::vector<double> o, h, l, c, v;
  // The condition is written as i + last.size() < n rather than i < n - last.size(), so nothing
  // underflows. When last holds n or more bars, no flat bars are added. The columns match the n
  // dates only when last.size() <= n.
  for (std::size_t i = 0; i + last.size() < n; ++i) {
    o.push_back(base);
    h.push_back(base + 0.05);
    l.push_back(base - 0.05);
    c.push_back(base);
    v.push_back(1e6);
  }
  for (const Bar& b : last) {
    o.push_back(b.open);
    h.push_back(b.high);
    l.push_back(b.low);
    c.push_back(b.close);
    v.push_back(b.volume);
  }
  // Dates are consecutive calendar days. For example, 59 rows run from 2023-01-02 to 2023-03-01,
  // which the no-data test checks.
  return Frame(Index(testing::dates_from("2023-01-02", n)),
               {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// Each bar's open equals its close, except the last bar, whose open is last_open. The high sits
// 0.01 above the larger of open and close, and the low sits 0.05 under the smaller. For example, a
// last close of 10.1 with an open of 10.0 gives high 10.11 and low 9.95, a green bar.
Frame from_closes(const std::vector<double>& closes, double last_open) {
  std::vector<double> o, h, l, c, v;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double x = closes[i];
    const double op = i + 1 == closes.size() ? last_open : x;
    o.push_back(op);
    h.push_back(std::max(op, x) + 0.01);
    l.push_back(std::min(op, x) - 0.05);
    c.push_back(x);
    v.push_back(1e6);
  }
  return Frame(Index(testing::dates_from("2023-01-02", closes.size())),
               {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// A right-side, tradeable RIGHT_CONFIRMED state with breakout level 10.0. The score feeds
// confidence_score, which the tech score test shows is divided by 10, so the default 30 gives 3.0,
// above the 2.5 L3 bound.
Value confirmed(double score = 30.0) {
  return {{"state", "RIGHT_CONFIRMED"}, {"in_right_side", true}, {"is_tradeable", true},
          {"breakout_level", 10.0}, {"confidence_score", score}};
}

// The state map goes under state_res and the support under current_support. The default support of
// 9.0 sits under every flat base at 10.
NamedArgs with_state(const Value& state, double support = 9.0) {
  NamedArgs a;
  a.set("state_res", state).set("current_support", support);
  return a;
}

// A clean green breakout bar 5 % above a flat base at 10, on heavy or normal volume.
const Bar kSurge{10.2, 10.55, 10.15, 10.5, 2e6};
// Same shape as kSurge, but the volume equals the base's 1e6, so the bar is not a surge. Both bars
// close at 10.5, exactly 5 % above the level 10.
const Bar kQuiet{10.2, 10.55, 10.15, 10.5, 1e6};
// Upper shadow 0.52 of the range, close above open.
const Bar kShadowy{10.2, 10.552, 10.052, 10.292, 2e6};
// Range 10.552 - 10.052 = 0.5 and upper shadow 10.552 - 10.292 = 0.26, a ratio of 0.52.
const Bar kShadowyQuiet{10.2, 10.552, 10.052, 10.292, 1e6};

// Each case appends one bar to a flat base at 10 and checks the full event, so every tier boundary
// is hit from both sides.
TEST(TrendBreakout, StateTableOverEveryBranchAndTier) {
  Value active = {{"state", "RIGHT_ACTIVE"}, {"in_right_side", true}, {"is_tradeable", false},
                  {"breakout_level", 10.0}};
  Value active_conflict = active;
  active_conflict["weekly_sync_state"] = "WEEKLY_CONFLICT";
  Value untradeable = confirmed();
  untradeable["is_tradeable"] = false;
  Value outside = confirmed();
  outside["in_right_side"] = false;
  const Value candidate_outside = {{"state", "CANDIDATE"}, {"in_right_side", false}};
  const Value no_setup = {{"state", "NO_SETUP"}, {"in_right_side", true}, {"is_tradeable", true}};
  const Value extended = {{"state", "RIGHT_EXTENDED"}, {"in_right_side", true}, {"is_tradeable", true}};

  struct Case {
    const char* name;
    Value state;
    Bar bar;
    Value options;  // added to the arguments
    const char* tier;  // nullptr: none
    bool buy;
    const char* reason;
  };
  // Expected reasons, compared verbatim: kL3 for the strong breakout, kL2 for the weaker one,
  // kPull for the active-trend pullback.
  const char* kL3 = "突破防守线且放量共振(均线顺势加固)";
  const char* kL2 = "突破防守线 (量能或得分偏弱)";
  const char* kPull = "右侧趋势缩量回踩企稳(黄金二买)";
  // The rows show the rules. L3 needs a tech score of at least 2.5. The distance bound is
  // inclusive at 0.05, since kSurge is exactly 5 % above 10. A negative bound drops L2 as well. A
  // pullback needs a tech score of at least 2.0, a distance within pullback_dist_max, no weekly
  // conflict and a green bar. A CANDIDATE outside the right side gets tier L1 without a buy.
  const std::vector<Case> cases = {
      {"volume breakout", confirmed(), kSurge, Value::object(), "L3", true, kL3},
      {"tech score 2.5 inclusive", confirmed(), kSurge, {{"tech_score", 2.5}}, "L3", true, kL3},
      {"tech score under 2.5: weaker breakout", confirmed(), kSurge, {{"tech_score", 2.49}}, "L2", true, kL2},
      {"distance at its bound", confirmed(), kSurge, {{"breakout_dist_max", 0.05}}, "L3", true, kL3},
      {"distance past the bound", confirmed(), kSurge, {{"breakout_dist_max", 0.0499}}, "L2", true, kL2},
      {"distance past the L2 bound too", confirmed(), kSurge, {{"breakout_dist_max", -0.0001}}, nullptr, false, ""},
      {"no surge: weaker breakout", confirmed(), kQuiet, Value::object(), "L2", true, kL2},
      {"surge with a long upper shadow: nothing", confirmed(), kShadowy, Value::object(), nullptr, false, ""},
      {"long upper shadow, no surge: relaxed candle", confirmed(), kShadowyQuiet, Value::object(), "L2", true, kL2},
      {"surge, but untradeable", untradeable, kSurge, Value::object(), nullptr, false, ""},
      {"confirmed outside the right side", outside, kSurge, Value::object(), nullptr, false, ""},
      {"candidate outside the right side", candidate_outside, kSurge, Value::object(), "L1", false, ""},
      {"pullback in an active trend", active, kQuiet, {{"tech_score", 2.0}, {"pullback_dist_max", 0.05}}, "L3", true,
       kPull},
      {"pullback a bit too far", active, kQuiet, {{"tech_score", 2.0}, {"pullback_dist_max", 0.0499}}, nullptr,
       false, ""},
      {"pullback with a low score", active, kQuiet, {{"tech_score", 1.99}, {"pullback_dist_max", 0.05}}, nullptr,
       false, ""},
      {"pullback under a weekly conflict", active_conflict, kQuiet,
       {{"tech_score", 2.0}, {"pullback_dist_max", 0.05}}, nullptr, false, ""},
      {"pullback on a red bar", active, {10.6, 10.65, 10.45, 10.5, 1e6},
       {{"tech_score", 2.0}, {"pullback_dist_max", 0.05}}, nullptr, false, ""},
      {"no setup", no_setup, kSurge, Value::object(), nullptr, false, ""},
      {"another code", extended, kSurge, Value::object(), nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 79 flat bars at 10 and the case bar, so every moving average still sits close to 10.
    const Frame df = flat_then(80, 10.0, {c.bar});
    NamedArgs args = with_state(c.state);
    // The vezo gauge would score these made-up bars itself; its own tests cover it.
    args.set("enable_vezo_filter", false);
    // The options are applied after the defaults, so a case can override any of them.
    for (const auto& [k, v] : c.options.items()) args.set(k, v);
    const auto ev = get_trend_breakout_signal(df, args);
    EXPECT_EQ(ev.signal_tier(), c.tier ? std::optional<std::string>(c.tier) : std::nullopt);
    EXPECT_EQ(ev.buy_signal(), c.buy);
    // No case closes under the base, so no exit fires anywhere in the table.
    EXPECT_FALSE(ev.sell_signal());
    EXPECT_EQ(ev.reason(), c.reason);
    // Without a veto, the event's state echoes the state passed in.
    EXPECT_EQ(ev.state(), c.state["state"].get<std::string>());
  }
}

// confidence_score / 10 wins over state_score even when it is 0. state_score alone gives
// state_score / 10. Neither key gives 0.
TEST(TrendBreakout, TechScoreFromTheStateMap) {
  const Frame df = flat_then(80, 10.0, {kQuiet});
  struct Case {
    Value state;
    double tech;
  };
  const std::vector<Case> cases = {
      {{{"state", "NO_SETUP"}, {"state_score", 30}}, 3.0},
      {{{"state", "NO_SETUP"}, {"confidence_score", 0}, {"state_score", 30}}, 0.0},
      {{{"state", "NO_SETUP"}, {"confidence_score", 45.0}}, 4.5},
      {{{"state", "NO_SETUP"}}, 0.0},
  };
  for (const auto& c : cases) {
    const auto ev = get_trend_breakout_signal(df, with_state(c.state));
    EXPECT_DOUBLE_EQ(ev.details()["tech_score"].get<double>(), c.tech) << c.state.dump();
  }
}

TEST(TrendBreakout, ExitsAtTheirBounds) {
  const Value none = {{"state", "NO_SETUP"}};
  const Value failed = {{"state", "FAILED"}};
  // Two closes under the flat EMA53 of 10.
  const Frame two_below = flat_then(80, 10.0, {{9.95, 10.0, 9.85, 9.9, 1e6}, {9.9, 9.95, 9.8, 9.85, 1e6}});
  auto ev = get_trend_breakout_signal(two_below, with_state(failed));
  EXPECT_TRUE(ev.sell_signal());
  EXPECT_EQ(ev.reason(), "跌破 EMA53 趋势生命线(保守确认)");  // the later exit wins
  EXPECT_EQ(ev.state(), "FAILED");

  // One close under EMA53 sells with the structural reason only for a FAILED state. NO_SETUP
  // holds.
  const Frame one_below = flat_then(80, 10.0, {{9.95, 10.0, 9.85, 9.9, 1e6}});
  ev = get_trend_breakout_signal(one_below, with_state(failed));
  EXPECT_TRUE(ev.sell_signal());
  EXPECT_EQ(ev.reason(), "结构失效(跌破前期筑底锚点)");
  ev = get_trend_breakout_signal(one_below, with_state(none));
  EXPECT_FALSE(ev.sell_signal());

  // A single close against 0.97 x EMA53 (EMA53 = 10 + (c - 10) * 2 / 54 after a flat base).
  const double a = 2.0 / 54.0;
  for (const double k : {0.9699, 0.9701}) {
    // Solving c = k * (10 + (c - 10) * a) gives this c. At k = 0.97, c ≈ 9.689, so 0.9699 falls
    // just under the 0.97 × EMA53 line and 0.9701 just over it.
    const double c = 10.0 * k * (1.0 - a) / (1.0 - k * a);
    const Frame df = flat_then(80, 10.0, {{c, c + 0.01, c - 0.01, c, 1e6}});
    ev = get_trend_breakout_signal(df, with_state(none));
    EXPECT_EQ(ev.sell_signal(), k < 0.97) << k;
  }

  // Profit lock: a close under EMA20 but above the life line.
  const Frame dip = flat_then(80, 10.0, {{9.95, 10.0, 9.85, 9.9, 1e6}});
  // The lock is inclusive at 0.15. A null pnl_max_pct turns the lock off. The dip close of 9.9 is
  // under EMA20 ≈ 9.9905 but well above 0.97 × EMA53.
  for (const auto& [pnl, sells] : std::vector<std::pair<Value, bool>>{{0.15, true}, {0.149, false}, {nullptr, false}}) {
    NamedArgs args = with_state(none);
    args.set("pnl_max_pct", pnl);
    ev = get_trend_breakout_signal(dip, args);
    EXPECT_EQ(ev.sell_signal(), sells) << pnl.dump();
    EXPECT_EQ(ev.reason(), sells ? "浮盈>15%跌破EMA20快速锁利" : "");
  }
}

TEST(TrendBreakout, SellAndBuyTogether) {
  // The bar before closed under its EMA53, this one under EMA53 but on the life line.
  const Frame df = flat_then(80, 10.0, {{9.85, 9.9, 9.75, 9.8, 1e6}, {9.8, 9.96, 9.79, 9.95, 2e6}});
  // Lowering the level to 9.9 makes the 9.95 close a breakout about 0.5 % past it on doubled
  // volume. The two closes under EMA53 still trigger the exit, and the buy's reason is the one
  // reported.
  Value state = confirmed();
  state["breakout_level"] = 9.9;
  const auto ev = get_trend_breakout_signal(df, with_state(state));
  EXPECT_TRUE(ev.sell_signal());
  EXPECT_TRUE(ev.buy_signal()) << ev.state().value_or("");
  EXPECT_EQ(ev.reason(), "突破防守线且放量共振(均线顺势加固)");
}

TEST(TrendBreakout, WorkedStops) {
  const Value pullback = {{"state", "RIGHT_ACTIVE"}, {"in_right_side", true}, {"breakout_level", 9.9}};
  auto buy_with = [&](double low, double support) {
    // A green bar closing at 10.0 on a base at 9.9, with its low as given and the open 0.05 above
    // that low.
    const Frame df = flat_then(80, 9.9, {{low + 0.05, 10.02, low, 10.0, 1e6}});
    NamedArgs args = with_state(pullback, support);
    args.set("tech_score", 2.0);
    return get_trend_breakout_signal(df, args);
  };
  // The expected ratios match a reward of 0.15 × close over the risk (close - stop): 1.5 / 0.25 =
  // 6.0 here, and 1.5 / 0.7 ≈ 2.14 in the next case.
  auto ev = buy_with(9.8, 9.7);
  ASSERT_TRUE(ev.buy_signal());
  EXPECT_DOUBLE_EQ(ev.stop_loss(), 9.75);
  EXPECT_DOUBLE_EQ(ev.details()["daily_strike_trigger"]["risk_reward_ratio"].get<double>(), 6.0);
  // A low of 9.0 with no support leaves the stop at its floor of 0.93 × close = 9.3.
  ev = buy_with(9.0, 0.0);
  ASSERT_TRUE(ev.buy_signal());
  EXPECT_DOUBLE_EQ(ev.stop_loss(), 9.3);
  EXPECT_DOUBLE_EQ(ev.details()["daily_strike_trigger"]["risk_reward_ratio"].get<double>(), 2.14);
  // A support between the structural stop and the close lifts it.
  ev = buy_with(9.8, 9.76);
  EXPECT_DOUBLE_EQ(ev.stop_loss(), 9.75);  // capped at 2.5 % under the close
  // The support and the low both equal 9.6, so the stop sits exactly on them.
  ev = buy_with(9.6, 9.6);
  EXPECT_DOUBLE_EQ(ev.stop_loss(), 9.6);

  const Value none = {{"state", "NO_SETUP"}};
  // The NO_SETUP stop is 0.98 × EMA53, rounded half-even to 4 places, adjusted by the support as
  // the cases show.
  auto no_buy = [&](double base, double close, double support) {
    const Frame df = flat_then(80, base, {{close, close + 0.02, close - 0.02, close, 1e6}});
    return get_trend_breakout_signal(df, with_state(none, support));
  };
  // EMA53 = 9 + 1 × 2 / 54 ≈ 9.037, so 0.98 × EMA53 ≈ 8.857, under the support of 9.5.
  ev = no_buy(9.0, 10.0, 9.5);  // 0.98 x EMA53 well under 9.3: raised to the support
  EXPECT_FALSE(ev.buy_signal());
  EXPECT_DOUBLE_EQ(ev.stop_loss(), 9.5);
  // EMA53 ≈ 9.9037, so 0.98 × EMA53 ≈ 9.7056, above the support of 9.5.
  ev = no_buy(9.9, 10.0, 9.5);  // 0.98 x EMA53 above the support: kept
  const double ema53 = 9.9 + 0.1 * 2.0 / 54.0;
  EXPECT_DOUBLE_EQ(ev.stop_loss(), round_half_even(0.98 * ema53, 4));
  ev = no_buy(9.9, 10.0, 9.65);  // support not under 0.96 x close
  EXPECT_DOUBLE_EQ(ev.stop_loss(), round_half_even(0.98 * ema53, 4));
  // A stop above the close floors the risk.
  ev = no_buy(10.2, 9.0, 0.0);
  const double high_ema53 = 10.2 - 1.2 * 2.0 / 54.0;
  EXPECT_DOUBLE_EQ(ev.stop_loss(), round_half_even(0.98 * high_ema53, 4));
  EXPECT_GT(ev.stop_loss(), 9.0);
  EXPECT_DOUBLE_EQ(ev.details()["daily_strike_trigger"]["risk_reward_ratio"].get<double>(), 13500.0);
}

// 250 rows (or 249): a slide from 15 to 10, a flat stretch, then a green rebound bar.
Frame below_annual(std::size_t n) {
  std::vector<double> closes;
  // 150 closes fall linearly from 15 to 10 in steps of 5 / 149.
  for (std::size_t i = 0; i < 150; ++i) closes.push_back(15.0 - 5.0 * static_cast<double>(i) / 149.0);
  while (closes.size() + 1 < n) closes.push_back(10.0);
  closes.push_back(10.1);
  return from_closes(closes, 10.0);
}

// The annual vetoes need 250 rows. At 249 they are skipped, and the vezo score of 90 rejects the
// buy instead.
TEST(TrendBreakout, AnnualVetoesAtTheRowBoundary) {
  const Value pullback = {{"state", "RIGHT_ACTIVE"}, {"in_right_side", true}, {"breakout_level", 10.0}};
  NamedArgs args = with_state(pullback);
  args.set("tech_score", 2.0).set("vezo_score", 90.0);
  Frame df = below_annual(249);
  auto ev = get_trend_breakout_signal(df, args);
  EXPECT_EQ(ev.state(), "REJECTED_BY_VEZO_GAUGE");  // the annual vetoes skipped, the vezo gauge decides

  df = below_annual(250);
  ev = get_trend_breakout_signal(df, args);
  EXPECT_FALSE(ev.buy_signal());
  EXPECT_EQ(ev.signal_tier(), std::nullopt);
  EXPECT_EQ(ev.state(), "REJECTED_BY_ANNUAL_MA");
  EXPECT_EQ(ev.reason(), "年线压制拦截(现价低于EMA250生命线)");
  EXPECT_TRUE(ev.details()["vezo_filter"].empty());  // neither later veto ran

  // Close above the annual EMA, which lies above EMA120: a fall from 10 to 8, then a jump.
  std::vector<double> closes(130, 10.0);
  while (closes.size() < 249) closes.push_back(8.0);
  // The jump to 10.5 opens at 8.0, so the bar is green and clears both averages.
  closes.push_back(10.5);
  df = from_closes(closes, 8.0);
  // A pullback bound of 1.0 admits the 10.5 close. Erasing vezo_score keeps the vezo gauge from
  // vetoing first.
  args.set("pullback_dist_max", 1.0).erase("vezo_score");
  ev = get_trend_breakout_signal(df, args);
  // With exactly 250 rows the annual EMA is the mean of every close; EMA120 is seeded with
  // the mean of the first 120 and smoothed by 2 / 121 after.
  double annual = 0.0;
  for (double c : closes) annual += c;
  annual /= 250.0;
  double ema120 = 0.0;
  for (std::size_t i = 0; i < 120; ++i) ema120 += closes[i];
  ema120 /= 120.0;
  for (std::size_t i = 120; i < 250; ++i) ema120 += (closes[i] - ema120) * 2.0 / 121.0;
  // Guards the premise: the bear alignment veto needs EMA120 under the annual EMA.
  ASSERT_GT(annual, ema120);
  EXPECT_EQ(ev.state(), "REJECTED_BY_BEAR_MA_ALIGNMENT");
  // Both averages appear in the reason with 3 decimals.
  EXPECT_EQ(ev.reason(), "宏观死叉压制拦截(半年线EMA120=" + fixed(ema120, 3) + " < 年线EMA250=" + fixed(annual, 3) + ")");
  // Off by option.
  args.set("enable_annual_filter", false);
  ev = get_trend_breakout_signal(df, args);
  EXPECT_TRUE(ev.buy_signal());
}

// The bearish veto runs before the vezo gauge. The gauge still records its own rejection in the
// details.
TEST(TrendBreakout, VetoPrecedence) {
  // Heavy volume without a 1 % rise: the bearish veto's volume test fires.
  const Frame df = flat_then(80, 10.0, {{9.98, 10.07, 9.97, 10.05, 2e6}});
  NamedArgs args = with_state(confirmed());
  auto ev = get_trend_breakout_signal(df, args);
  EXPECT_EQ(ev.state(), "REJECTED_BY_BEARISH");
  EXPECT_EQ(ev.reason(), "");

  args.set("vezo_score", 90.0);
  ev = get_trend_breakout_signal(df, args);
  EXPECT_EQ(ev.state(), "REJECTED_BY_BEARISH");
  EXPECT_EQ(ev.reason(), "");
  EXPECT_EQ(ev.details()["vezo_filter"]["vezo_rejected"], true);

  args.set("enable_bearish_rejection", false);
  ev = get_trend_breakout_signal(df, args);
  EXPECT_EQ(ev.state(), "REJECTED_BY_VEZO_GAUGE");
  EXPECT_EQ(ev.reason(), "韭菜指数拦截: 标的散户狂热站岗区(90.0分>=75)，严防高位加速诱多");
  EXPECT_FALSE(ev.buy_signal());
  EXPECT_EQ(ev.signal_tier(), std::nullopt);
  // A vetoed buy takes the no-buy stop.
  const double ema53 = 10.0 + 0.05 * 2.0 / 54.0;
  // 0.93 × 10.05 = 9.3465 and 0.98 × EMA53 ≈ 9.8018, so the larger value, 9.8018, is the stop.
  EXPECT_DOUBLE_EQ(ev.stop_loss(), round_half_even(std::max(0.93 * 10.05, 0.98 * ema53), 4));

  args.set("enable_vezo_filter", false);
  ev = get_trend_breakout_signal(df, args);
  EXPECT_TRUE(ev.buy_signal());
  EXPECT_EQ(ev.state(), "RIGHT_CONFIRMED");
}

// A benchmark of `n` rows: flat at 10, then a last close at k x its own EMA20.
std::shared_ptr<const Frame> benchmark(std::size_t n, double k) {
  // EMA20 after a flat 10 and a close c is 10 + (c - 10) × 2 / 21. Setting c = k × EMA20 gives
  // this formula. For k = 0.984, c ≈ 9.8235.
  const double c = 10.0 * k * 19.0 / (21.0 - 2.0 * k);
  return std::make_shared<const Frame>(flat_then(n, 10.0, {{c, c, c, c, 1e6}}));
}

// A benchmark close under 0.985 × its EMA20 holds the buy as WAITING_MARKET_TREND. The limit is
// inclusive, benchmarks under 20 rows are ignored, and enable_market_filter turns the check off.
TEST(TrendBreakout, BenchmarkFilter) {
  const Frame df = flat_then(80, 10.0, {kSurge});
  auto run = [&](auto&& set) {
    NamedArgs args = with_state(confirmed());
    set(args);
    return get_trend_breakout_signal(df, args);
  };
  auto ev = run([](NamedArgs& a) { a.set_table("market_df", benchmark(30, 0.984)); });
  EXPECT_EQ(ev.state(), "WAITING_MARKET_TREND");
  EXPECT_FALSE(ev.buy_signal());
  EXPECT_EQ(ev.reason(), "");
  ev = run([](NamedArgs& a) { a.set_table("market_df", benchmark(30, 0.986)); });
  EXPECT_TRUE(ev.buy_signal());
  // Exactly at the threshold: 20 rows, whose EMA20 is the mean of the closes (the average is
  // seeded with it), 10.0; the last close 9.85 is 0.985 x that and does not hold back.
  auto exact = [](double last) {
    // 18 flat bars and two bars at 10.15 and the last close make 20 rows. With last = 9.85, their
    // mean is exactly 10.0.
    Frame f = flat_then(20, 10.0, {{10.15, 10.15, 10.15, 10.15, 1e6}, {last, last, last, last, 1e6}});
    return std::make_shared<const Frame>(std::move(f));
  };
  ev = run([&](NamedArgs& a) { a.set_table("market_df", exact(9.85)); });
  EXPECT_TRUE(ev.buy_signal());
  ev = run([&](NamedArgs& a) { a.set_table("market_df", exact(9.849)); });
  EXPECT_EQ(ev.state(), "WAITING_MARKET_TREND");
  ev = run([](NamedArgs& a) { a.set_table("market_df", benchmark(19, 0.9)); });
  EXPECT_TRUE(ev.buy_signal());  // too short: ignored
  ev = run([](NamedArgs& a) { a.set_table("market_index_df", benchmark(30, 0.984)); });
  EXPECT_EQ(ev.state(), "WAITING_MARKET_TREND");
  ev = run([](NamedArgs& a) {
    a.set("market_df", nullptr);
    a.set_table("market_index_df", benchmark(30, 0.984));
  });
  EXPECT_TRUE(ev.buy_signal());  // a named market_df, even null, hides market_index_df
  ev = run([](NamedArgs& a) {
    a.set_table("market_df", benchmark(30, 0.984));
    a.set("enable_market_filter", false);
  });
  EXPECT_TRUE(ev.buy_signal());
}

// Copies the frame's dates and columns into qfeed::Bars so the in-memory provider can serve them
// as a fetched benchmark.
qfeed::Bars to_bars(const Frame& f) {
  qfeed::Bars b;
  b.dates = f.index().timestamps();
  b.open = to_vector(f.values("open"));
  b.high = to_vector(f.values("high"));
  b.low = to_vector(f.values("low"));
  b.close = to_vector(f.values("close"));
  b.volume = to_vector(f.values("volume"));
  return b;
}

// With auto_fetch_market set, each call asks the active provider for "510300" once, whether or not
// a buy fires. A failing or unknown source leaves the buy unfiltered.
TEST(TrendBreakout, AutoFetchedBenchmark) {
  const Frame df = flat_then(80, 10.0, {kSurge});
  NamedArgs args = with_state(confirmed());
  args.set("auto_fetch_market", true);
  auto mem = std::make_shared<qfeed::InMemoryProvider>();
  // Installs mem as the provider until the scope ends. The nested scope near the end replaces it
  // with an empty provider.
  qfeed::ScopedProvider scope(mem);
  // Same dates as the table: the weak benchmark is served.
  mem->add_bars("510300", to_bars(*benchmark(80, 0.984)));
  auto ev = get_trend_breakout_signal(df, args);
  // calls counts every request for the symbol, including failed ones.
  EXPECT_EQ(mem->calls("510300"), 1);
  EXPECT_EQ(ev.state(), "WAITING_MARKET_TREND");
  // A failing source leaves no benchmark and no error.
  mem->fail_next("510300", 1, qfeed::InMemoryProvider::FailureKind::Runtime);
  ev = get_trend_breakout_signal(df, args);
  EXPECT_EQ(mem->calls("510300"), 2);
  EXPECT_TRUE(ev.buy_signal());
  // Without a buy the fetch still happens.
  const Frame quiet = flat_then(80, 10.0, {{10.0, 10.02, 9.98, 10.0, 1e6}});
  NamedArgs none = with_state({{"state", "NO_SETUP"}});
  none.set("auto_fetch_market", true);
  get_trend_breakout_signal(quiet, none);
  EXPECT_EQ(mem->calls("510300"), 3);
  // An unknown symbol at the source: swallowed too.
  qfeed::ScopedProvider empty(std::make_shared<qfeed::InMemoryProvider>());
  ev = get_trend_breakout_signal(df, args);
  EXPECT_TRUE(ev.buy_signal());
}

// Under 60 rows, or an empty frame, yields a NO_DATA event with empty details and support 0.0.
TEST(TrendBreakout, NoDataAndArguments) {
  const Frame short_df = flat_then(59, 10.0, {});
  auto ev = get_trend_breakout_signal(short_df, {});
  EXPECT_EQ(ev.state(), "NO_DATA");
  EXPECT_EQ(ev.reason(), "数据不足 (<60根K线)");
  EXPECT_EQ(ev.strategy_id(), "S1_TREND_BREAKOUT");
  EXPECT_EQ(ev.symbol(), "TARGET");
  EXPECT_EQ(ev.date(), "2023-03-01");
  EXPECT_EQ(ev["support"], 0.0);
  EXPECT_TRUE(ev.details().empty());
  ev = get_trend_breakout_signal(Frame{}, {});
  EXPECT_EQ(ev.state(), "NO_DATA");
  EXPECT_EQ(ev.date(), "");

  const Frame df = flat_then(60, 10.0, {});
  NamedArgs args;
  // An empty symbol falls back to TARGET, just as a missing one does.
  args.set("symbol", "");
  ev = get_trend_breakout_signal(df, args);
  EXPECT_NE(ev.state(), "NO_DATA");
  EXPECT_EQ(ev.symbol(), "TARGET");
  EXPECT_EQ(ev.type_name(), "TrendBreakoutSignal");
  // The keys are compared in order, so adding or reordering a detail changes this list.
  const std::vector<std::string> keys = {"current_support", "current_resistance", "ema20", "ema53",
                                         "tech_score", "distance", "is_vol_surge", "in_right_side",
                                         "is_tradeable", "macro_weekly_inception", "daily_strike_trigger",
                                         "vezo_filter"};
  std::vector<std::string> got;
  for (const auto& [k, v] : ev.details().items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(ev.details()["macro_weekly_inception"]["weekly_sync_state"].is_string(), true);

  // A caller's support: no resistance is looked up.
  ev = get_trend_breakout_signal(df, with_state({{"state", "NO_SETUP"}}, 9.5));
  // When the caller gives a support, current_resistance stays at 0.0.
  EXPECT_EQ(ev.details()["current_resistance"], 0.0);
  EXPECT_EQ(ev["support"], 9.5);

  // Each argument of the wrong type must raise a TypeError whose message names that argument.
  // symbol gets an integer; the others get a string.
  for (const char* name : {"state_res", "current_support", "tech_score", "pnl_max_pct", "symbol"}) {
    NamedArgs bad;
    bad.set(name, name == std::string("symbol") ? Value(5) : Value("x"));
    try {
      get_trend_breakout_signal(df, bad);
      ADD_FAILURE() << name;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace velora::signal_engines
