/*
 * Tests the batch precompute two ways. Hand-built state tables fed through
 * _precompute_engine1_from_states pin each buy rule, the stop's clamp, the annual filter's reach
 * and the handling of partial or missing state columns, with only the last bar set up so every
 * earlier bar must stay unbought. Real market series are then checked bar by bar against
 * reference_at, which rebuilds each bar's answer from its prefix with the single-bar detector.
 * Further tests show the result ignores the market table and unknown options, keeps earlier rows
 * when bars are appended, and refuses bars out of date order.
 */
#include "velora/batch_signals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/_basis.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/core/numbers.hpp"
#include "velora/batch_signals/internal.hpp"

namespace batch_signals_test {

namespace bs = velora::batch_signals;
using velora::Frame;
using velora::Index;
using velora::Value;

namespace {

using velora::kNaN;

// The result's exact column order; each shape test compares the whole list.
const std::vector<std::string> kResultColumns = {
    "ema20",          "ema53",      "support",           "resistance",      "state",
    "in_right_side",  "is_tradeable", "confidence_score", "breakout_level", "anchor_low",
    "invalidation_level", "base_buy_signal", "base_stop_loss"};

// Bars from closes (and opens, when given): high / low a little outside the body.
Frame bars(const std::vector<double>& close, const std::vector<double>* open = nullptr) {
  const std::size_t n = close.size();
  // Volume is a constant 1e6 and high and low sit 0.05 outside the body; open only becomes a
  // column when given, so the pullback cases choose whether c > o can pass at all.
  std::vector<double> o = open ? *open : close, h(n), l(n), v(n, 1e6);
  for (std::size_t i = 0; i < n; ++i) {
    h[i] = std::max(o[i], close[i]) + 0.05;
    l[i] = std::min(o[i], close[i]) - 0.05;
  }
  std::vector<std::pair<std::string, std::vector<double>>> cols;
  if (open) cols.emplace_back("open", o);
  cols.emplace_back("high", h);
  cols.emplace_back("low", l);
  cols.emplace_back("close", close);
  cols.emplace_back("volume", v);
  return Frame(Index::range(n), std::move(cols));
}

struct StateRow {
  std::size_t row;
  std::string state;
  std::int64_t tradeable;
  double level;
  double invalidation;
};

// A detector stand-in: NO_SETUP everywhere except the given rows.
Frame states(std::size_t n, const std::vector<StateRow>& rows) {
  // Only the listed rows differ from NO_SETUP; each gets confidence 55 and an anchor at 0.9 of its
  // level, and in_right_side is set for any state starting with RIGHT_.
  Frame f(Index::range(n));
  std::vector<std::string> state(n, "NO_SETUP");
  std::vector<std::int64_t> in_right(n, 0), tradeable(n, 0);
  std::vector<double> conf(n, 0.0), level(n, 0.0), anchor(n, 0.0), inval(n, 0.0);
  for (const auto& r : rows) {
    state[r.row] = r.state;
    in_right[r.row] = r.state.starts_with("RIGHT_");
    tradeable[r.row] = r.tradeable;
    level[r.row] = r.level;
    inval[r.row] = r.invalidation;
    conf[r.row] = 55.0;
    anchor[r.row] = r.level * 0.9;
  }
  f.set_text("state", state);
  f.set_int("in_right_side", in_right);
  f.set_int("is_tradeable", tradeable);
  f.set("confidence_score", conf);
  f.set("breakout_level", level);
  f.set("anchor_low", anchor);
  f.set("invalidation_level", inval);
  return f;
}

std::vector<double> repeat(double value, std::size_t n) { return std::vector<double>(n, value); }

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// n evenly spaced values with both ends included; e.g. line(20, 10, 248) steps down by 10/247 per
// bar. It needs n of at least 2.
std::vector<double> line(double from, double to, std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + (to - from) * static_cast<double>(i) / static_cast<double>(n - 1);
  return v;
}

// Reads market/<name>.csv from the test data directory into a frame.
Frame load_market(const std::string& name) {
  return Frame::read_csv(velora::testing::data_path("market/" + name + ".csv"));
}

}  // namespace

// ---- the decision on chosen states ---------------------------------------------------------

TEST(BatchSignals, DecisionTable) {
  // The state row's index is ignored here and set to the table's last bar in the loop; stop is
  // checked only when a buy is expected.
  struct Case {
    const char* what;
    std::vector<double> close;
    std::optional<std::vector<double>> open;  // none: the table has no "open"
    StateRow last;                            // row is set to the last bar
    bs::Engine1BatchOptions options;
    bool buy;
    double stop;  // on a buy
  };
  // 59 flat bars at 10 plus one final close make a 60-bar table whose earlier bars leave both
  // averages at 10.
  const auto flat10 = repeat(10.0, 59);
  // E.g. the first case: close 11.5 over level 10 gives dist 0.15, equal to the l1 limit, and is
  // above averages built on 10, so it buys with the floor stop 0.93 x 11.5 = 10.695 since the
  // invalidation 0 is under it; at 12.1 dist 0.21 passes neither 0.15 nor 0.20.
  const std::vector<Case> cases = {
      {"confirmed at dist 0.15 (l1 boundary)", concat(flat10, {11.5}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 0.0},
       {}, true, 0.93 * 11.5},
      // ema53 high from an older level, ema20 low: only the l1 term can pass.
      {"l1 alone at dist 0.15", concat(concat(repeat(14.0, 30), repeat(10.0, 29)), {11.5}), {},
       {0, "RIGHT_CONFIRMED", 1, 10.0, 0.0}, {}, true, 0.93 * 11.5},
      {"l1 alone at dist 0.152", concat(concat(repeat(14.0, 30), repeat(10.0, 29)), {11.52}), {},
       {0, "RIGHT_CONFIRMED", 1, 10.0, 0.0}, {}, false, 0},
      {"confirmed at dist 0.20 over ema53 (l2)", concat(flat10, {12.0}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 11.5},
       {}, true, 11.5},
      {"dist 0.20 under ema53", concat(repeat(13.0, 59), {12.0}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 11.5}, {},
       false, 0},
      {"dist 0.21 is too far", concat(flat10, {12.1}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 0.0}, {}, false, 0},
      {"dist 0.18 with a tighter limit", concat(flat10, {11.8}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 0.0},
       {.breakout_dist_max = 0.10}, false, 0},
      {"dist 0.18 with the default limit", concat(flat10, {11.8}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 0.0}, {},
       true, 0.93 * 11.8},
      {"not tradeable", concat(flat10, {11.0}), {}, {0, "RIGHT_CONFIRMED", 0, 10.0, 0.0}, {}, false, 0},
      {"under the level (negative dist)", concat(repeat(9.0, 59), {9.5}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 9.0},
       {}, true, 9.0},
      {"close under both averages", concat(repeat(10.5, 59), {10.2}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 0.0},
       {}, false, 0},
      {"no level", concat(flat10, {10.5}), {}, {0, "RIGHT_CONFIRMED", 1, 0.0, 0.0}, {}, false, 0},
      {"missing level", concat(flat10, {10.5}), {}, {0, "RIGHT_CONFIRMED", 1, kNaN, 0.0}, {}, false, 0},
      {"extended", concat(flat10, {10.5}), {}, {0, "RIGHT_EXTENDED", 1, 10.0, 0.0}, {}, false, 0},
      {"active pullback, untradeable", concat(flat10, {10.5}), concat(flat10, {10.2}),
       {0, "RIGHT_ACTIVE", 0, 10.0, 10.0}, {}, true, 10.0},
      {"active, red bar", concat(flat10, {10.5}), concat(flat10, {10.6}), {0, "RIGHT_ACTIVE", 1, 10.0, 0.0}, {},
       false, 0},
      {"active, close not over the previous", concat(repeat(10.6, 59), {10.5}), concat(flat10, {10.2}),
       {0, "RIGHT_ACTIVE", 1, 10.0, 0.0}, {}, false, 0},
      {"active, dist 0.10", concat(flat10, {11.0}), concat(flat10, {10.2}), {0, "RIGHT_ACTIVE", 1, 10.0, 0.0}, {},
       false, 0},
      {"active, dist 0.10 with a wider pullback", concat(flat10, {11.0}), concat(flat10, {10.2}),
       {0, "RIGHT_ACTIVE", 1, 10.0, 0.0}, {.pullback_dist_max = 0.12}, true, 0.93 * 11.0},
      {"active without an open column", concat(flat10, {10.5}), {}, {0, "RIGHT_ACTIVE", 1, 10.0, 0.0}, {}, false,
       0},
      {"active, first bar", {10.5}, std::vector<double>{10.2}, {0, "RIGHT_ACTIVE", 1, 10.0, 0.0}, {}, false, 0},
      {"active, deep under ema53", concat(repeat(12.0, 58), {10.3, 10.5}), concat(flat10, {10.2}),
       {0, "RIGHT_ACTIVE", 1, 10.0, 0.0}, {}, false, 0},
      // Stops around a close of 10.0: between 0.93 and 0.975 of the close.
      {"stop from 9.0", concat(repeat(9.8, 59), {10.0}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 9.0}, {}, true, 9.3},
      {"stop at 9.5", concat(repeat(9.8, 59), {10.0}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 9.5}, {}, true, 9.5},
      {"stop from 9.9", concat(repeat(9.8, 59), {10.0}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 9.9}, {}, true, 9.75},
      {"stop from 0", concat(repeat(9.8, 59), {10.0}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, 0.0}, {}, true, 9.3},
      {"missing invalidation", concat(repeat(9.8, 59), {10.0}), {}, {0, "RIGHT_CONFIRMED", 1, 10.0, kNaN}, {}, true,
       kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case without an open gets a table with no open column at all, not one equal to the close.
    const Frame df = c.open ? bars(c.close, &*c.open) : bars(c.close);
    StateRow last = c.last;
    last.row = c.close.size() - 1;
    // Passing the states directly skips the detector and the date check, so each case fixes the
    // last bar's state exactly.
    const Frame r = bs::_precompute_engine1_from_states(df, states(df.rows(), {last}), c.options);
    ASSERT_EQ(r.columns(), kResultColumns);
    const auto& buy = r.ints("base_buy_signal");
    const auto& stop = r.values("base_stop_loss");
    // All earlier rows are NO_SETUP, so each must stay unbought with a stop of 0.0.
    for (std::size_t i = 0; i + 1 < r.rows(); ++i) {
      EXPECT_EQ(buy[i], 0);
      EXPECT_EQ(stop[i], 0.0);
    }
    EXPECT_EQ(buy.back(), c.buy ? 1 : 0) << r.values("ema20").back() << " " << r.values("ema53").back();
    if (!c.buy) {
      EXPECT_EQ(stop.back(), 0.0);
    } else if (std::isnan(c.stop)) {
      EXPECT_TRUE(std::isnan(stop.back()));
    } else {
      EXPECT_DOUBLE_EQ(stop.back(), c.stop);
    }
    // The state columns are carried unchanged.
    EXPECT_EQ(r.text("state").back(), c.last.state);
    EXPECT_EQ(r.ints("is_tradeable").back(), c.last.tradeable);
    // 55 comes from the states helper, showing the confidence column is copied, not recomputed.
    EXPECT_EQ(r.values("confidence_score").back(), 55.0);
  }
}

TEST(BatchSignals, WithoutStatesNothingIsBought) {
  const Frame df = bars(concat(repeat(10.0, 59), {11.0}));
  // A state table with rows but no state column takes the default path: every state column is
  // filled with NO_SETUP and zeros.
  Frame no_state(df.index());
  no_state.set("something", repeat(1.0, df.rows()));
  const Frame r = bs::_precompute_engine1_from_states(df, no_state);
  ASSERT_EQ(r.columns(), kResultColumns);
  for (std::size_t i = 0; i < r.rows(); ++i) {
    EXPECT_EQ(r.text("state")[i], "NO_SETUP");
    EXPECT_EQ(r.ints("in_right_side")[i], 0);
    EXPECT_EQ(r.ints("is_tradeable")[i], 0);
    EXPECT_EQ(r.values("confidence_score")[i], 0.0);
    EXPECT_EQ(r.values("breakout_level")[i], 0.0);
    EXPECT_EQ(r.values("anchor_low")[i], 0.0);
    EXPECT_EQ(r.values("invalidation_level")[i], 0.0);
    EXPECT_EQ(r.ints("base_buy_signal")[i], 0);
    EXPECT_EQ(r.values("base_stop_loss")[i], 0.0);
  }
}

TEST(BatchSignals, StateTableMustBeWhole) {
  const Frame df = bars(concat(repeat(10.0, 59), {11.0}));
  Frame partial = states(df.rows(), {});
  // With state present the other six columns are required, so dropping one is a KeyError from the
  // copy.
  partial.drop("invalidation_level");
  EXPECT_THROW(bs::_precompute_engine1_from_states(df, partial), velora::KeyError);
  // One row short of the bars is refused before any copy.
  EXPECT_THROW(bs::_precompute_engine1_from_states(df, states(df.rows() - 1, {})), velora::ValueError);
  // Flags given as doubles combine the same way; a missing flag is false.
  Frame doubles = states(df.rows(), {{59, "RIGHT_CONFIRMED", 1, 10.0, 0.0}});
  std::vector<double> t(df.rows(), 0.0);
  // A double flag of 1.0 is true; the next run sets it to NaN, which counts as false and drops the
  // buy at bar 59.
  t[59] = 1.0;
  doubles.set("is_tradeable", t);
  const Frame kept = bs::_precompute_engine1_from_states(df, doubles);
  EXPECT_EQ(kept.ints("base_buy_signal")[59], 1);
  t[59] = kNaN;
  doubles.set("is_tradeable", t);
  const Frame dropped = bs::_precompute_engine1_from_states(df, doubles);
  EXPECT_EQ(dropped.ints("base_buy_signal")[59], 0);
}

TEST(BatchSignals, AnnualFilter) {
  // A long decline: the annual average sits far above the last closes, whose jump up makes
  // them breakouts over ema20 and ema53.
  const std::vector<double> falling = concat(line(20.0, 10.0, 248), {10.6, 11.2});
  const std::vector<double> rising = concat(line(10.0, 20.0, 248), {21.0, 22.0});
  // Each setup puts the level at close / 1.05, so dist is 0.05 on both set bars: inside every
  // breakout limit, leaving the annual filter to decide.
  const auto setups = [](const std::vector<double>& c, std::size_t first) {
    std::vector<StateRow> rows;
    for (std::size_t i = first; i < c.size(); ++i) rows.push_back({i, "RIGHT_CONFIRMED", 1, c[i] / 1.05, 0.0});
    return rows;
  };
  const auto buys = [&](const std::vector<double>& c, bs::Engine1BatchOptions o) {
    const Frame df = bars(c);
    const Frame r = bs::_precompute_engine1_from_states(df, states(c.size(), setups(c, c.size() - 2)), o);
    const auto& b = r.ints("base_buy_signal");
    // Only the last two bars, 248 and 249 of a 250-bar series, carry setups.
    return std::vector<std::int64_t>(b.end() - 2, b.end());
  };
  using V = std::vector<std::int64_t>;
  // 250 bars: bar 248 is before the filter's first judged bar; bar 249 fails it.
  EXPECT_EQ(buys(falling, {}), (V{1, 0}));
  EXPECT_EQ(buys(falling, {.enable_annual_filter = false}), (V{1, 1}));
  // 249 bars: no filter at all.
  EXPECT_EQ(buys(std::vector<double>(falling.begin() + 1, falling.end()), {}), (V{1, 1}));
  // Over a rising annual trend the filter passes.
  EXPECT_EQ(buys(rising, {}), (V{1, 1}));
  // A shorter annual period judges earlier bars.
  EXPECT_EQ(buys(falling, {.annual_period = 200}), (V{0, 0}));
}

TEST(BatchSignals, OptionsFromNamedValues) {
  // 60.9 truncates to 60, the int 0 becomes the real 0.0, an empty string is false, and
  // eval_start_date is an unknown name left unread.
  const Value named = {{"ema53_period", 60.9},        {"breakout_dist_max", 0.2}, {"pullback_dist_max", 0},
                       {"enable_annual_filter", ""}, {"annual_period", 120},      {"eval_start_date", "2020-01-01"}};
  const auto o = bs::Engine1BatchOptions::from_value(named);
  EXPECT_EQ(o.ema53_period, 60);
  EXPECT_EQ(o.breakout_dist_max, 0.2);
  EXPECT_EQ(o.pullback_dist_max, 0.0);
  EXPECT_FALSE(o.enable_annual_filter);
  EXPECT_EQ(o.annual_period, 120);
  // A null value yields all defaults.
  const auto d = bs::Engine1BatchOptions::from_value(Value());
  EXPECT_EQ(d.ema53_period, 53);
  EXPECT_EQ(d.breakout_dist_max, 0.15);
  EXPECT_EQ(d.pullback_dist_max, 0.08);
  EXPECT_TRUE(d.enable_annual_filter);
  EXPECT_EQ(d.annual_period, 250);
  // Text where a number is wanted, or an array, is a TypeError.
  EXPECT_THROW(bs::Engine1BatchOptions::from_value(Value{{"annual_period", "250"}}), velora::TypeError);
  EXPECT_THROW(bs::Engine1BatchOptions::from_value(Value{{"breakout_dist_max", Value::array()}}),
               velora::TypeError);
}

TEST(BatchSignals, BadInput) {
  // Each call breaks one input: no close, no rows, or a zero period.
  const Frame df = load_market("510300").head(80);
  EXPECT_THROW(bs::precompute_engine1_signals(df.select({"open", "high", "low", "volume"})), velora::KeyError);
  EXPECT_THROW(bs::precompute_engine1_signals(df.head(0)), velora::ValueError);
  EXPECT_THROW(bs::precompute_engine1_signals(df, nullptr, {.ema53_period = 0}), velora::ValueError);
  EXPECT_THROW(bs::precompute_engine1_signals(df, nullptr, {.annual_period = 0}), velora::ValueError);
  // The averages come before the levels and the detector: a bad period is reported first.
  const Frame no_range = df.select({"open", "close", "volume"});
  // Without high and low the levels cannot be computed, a KeyError; with a bad period as well, the
  // ValueError wins because the averages run first.
  EXPECT_THROW(bs::precompute_engine1_signals(no_range), velora::KeyError);
  EXPECT_THROW(bs::precompute_engine1_signals(no_range, nullptr, {.ema53_period = 0}), velora::ValueError);
}

// ---- real series against a bar-by-bar reference -----------------------------------------------

namespace {

// What the engine sees on the close of bar t, computed from bars 0..t alone, one bar at a
// time: the detector's last-bar map, averages of the prefix, the plain rules.
struct Reference {
  // The values the batch must match at each bar; state also tells confirmed buys from pullbacks.
  bool buy;
  double stop;
  std::string state;
  double ema20, ema53;
};

Reference reference_at(const Frame& df, std::size_t t, const bs::Engine1BatchOptions& o) {
  // Each bar rebuilds its prefix and reruns the single-bar detector and both averages, so the cost
  // grows with the square of the series length.
  const Frame prefix = df.head(t + 1);
  const std::span<const double> c = prefix.values("close");
  const std::span<const double> op = prefix.values("open");
  const Value st = velora::_basis::detect_right_side_state(prefix);
  const std::string state = st["state"].get<std::string>();
  const bool tradeable = st["is_tradeable"].get<bool>();
  const double level = st["breakout_level"].get<double>();
  const double invalidation = st["invalidation_level"].get<double>();
  const double close = c[t];
  const double ema20 = velora::_basis::_safe_ema(c, 20).back();
  const double ema53 = velora::_basis::_safe_ema(c, o.ema53_period).back();

  bool buy = false;
  // A level of zero or NaN fails level > 0, so no rule can buy, as with the batch's has_level.
  if (level > 0.0) {
    const double dist = (close - level) / level;
    if (state == "RIGHT_CONFIRMED" && tradeable) {
      if (dist <= o.breakout_dist_max && close > ema20) buy = true;
      if (dist <= o.breakout_dist_max + 0.05 && close > ema53) buy = true;
    }
    // The first bar has no previous close; the batch reaches the same false through prev = ci.
    if (state == "RIGHT_ACTIVE" && dist <= o.pullback_dist_max && t > 0 && close > op[t] && close > c[t - 1] &&
        close > 0.98 * ema53)
      buy = true;
  }
  // t + 1 >= annual_period is the batch's i >= annual_period - 1, and on any judged bar it also
  // implies the history holds annual_period bars.
  if (buy && o.enable_annual_filter && static_cast<std::int64_t>(t + 1) >= o.annual_period) {
    const double annual = velora::_basis::_safe_ema(c, o.annual_period).back();
    const double ema120 = velora::_basis::_safe_ema(c, 120).back();
    buy = close >= annual && ema120 >= annual;
  }
  double stop = 0.0;
  if (buy) {
    stop = std::max(invalidation, 0.93 * close);
    stop = std::min(stop, 0.975 * close);
  }
  return {buy, stop, state, ema20, ema53};
}

void compare_with_reference(const std::string& name, const bs::Engine1BatchOptions& o, std::size_t min_buys) {
  SCOPED_TRACE(name);
  const Frame df = load_market(name);
  const Frame r = bs::precompute_engine1_signals(df, nullptr, o);
  ASSERT_EQ(r.columns(), kResultColumns);
  ASSERT_EQ(r.rows(), df.rows());
  EXPECT_TRUE(r.index() == df.index());

  std::size_t buys = 0, confirmed = 0, pullbacks = 0;
  const auto& buy = r.ints("base_buy_signal");
  const auto& stop = r.values("base_stop_loss");
  // ASSERT stops at the first mismatching bar, which the SCOPED_TRACE names.
  for (std::size_t t = 0; t < df.rows(); ++t) {
    const Reference ref = reference_at(df, t, o);
    SCOPED_TRACE("bar " + std::to_string(t));
    ASSERT_EQ(buy[t] == 1, ref.buy);
    ASSERT_DOUBLE_EQ(stop[t], ref.stop);
    ASSERT_EQ(r.text("state")[t], ref.state);
    ASSERT_DOUBLE_EQ(r.values("ema20")[t], ref.ema20);
    ASSERT_DOUBLE_EQ(r.values("ema53")[t], ref.ema53);
    if (ref.buy) {
      ++buys;
      (ref.state == "RIGHT_CONFIRMED" ? confirmed : pullbacks) += 1;
      // 1e-12 absorbs rounding in 0.93 c and 0.975 c.
      EXPECT_LE(stop[t], 0.975 * df.values("close")[t] + 1e-12);
      EXPECT_GE(stop[t], 0.93 * df.values("close")[t] - 1e-12);
    }
  }
  // The comparison must have met buys of both kinds.
  EXPECT_GE(buys, min_buys);
  EXPECT_GT(confirmed, 0u);
  EXPECT_GT(pullbacks, 0u);

  // Support and resistance are the core's, whole.
  const Frame levels = velora::_basis::calculate_support_resistance(df);
  // Every 97th bar is sampled; a NaN level must stay NaN, any other must match exactly.
  for (std::size_t t = 0; t < df.rows(); t += 97) {
    const double s = levels.values("support")[t], rs = levels.values("resistance")[t];
    if (std::isnan(s)) {
      EXPECT_TRUE(std::isnan(r.values("support")[t]));
    } else {
      EXPECT_EQ(r.values("support")[t], s);
    }
    if (std::isnan(rs)) {
      EXPECT_TRUE(std::isnan(r.values("resistance")[t]));
    } else {
      EXPECT_EQ(r.values("resistance")[t], rs);
    }
  }
}

}  // namespace

TEST(BatchSignals, RealSeriesMatchBarByBarReference) {
  compare_with_reference("510300", {}, 20);
  compare_with_reference("512480", {}, 20);
}

TEST(BatchSignals, RealSeriesOtherSettings) {
  // Tighter limits and a 120-bar annual period, which brings the annual filter into play earlier.
  compare_with_reference("512480", {.ema53_period = 40, .breakout_dist_max = 0.08, .pullback_dist_max = 0.05,
                                    .annual_period = 120},
                         20);
}

TEST(BatchSignals, MarketTableAndUnknownOptionsChangeNothing) {
  const Frame df = load_market("510300").tail(400);
  const Frame spy = load_market("SPY");
  // Unknown option names are ignored and the market table is never read, so both runs must write
  // identical CSV.
  const Frame a = bs::precompute_engine1_signals(df);
  const Frame b = bs::precompute_engine1_signals(
      df, &spy, bs::Engine1BatchOptions::from_value(Value{{"enable_vezo_filter", false}, {"min_window", 9}}));
  EXPECT_EQ(a.to_csv(), b.to_csv());
}

TEST(BatchSignals, CausalAppendingBarsKeepsEarlierAnswers) {
  // The annual filter's reach depends on the history length; switch it off here.
  const Frame df = load_market("512480");
  const bs::Engine1BatchOptions o{.enable_annual_filter = false};
  const Frame whole = bs::precompute_engine1_signals(df, nullptr, o);
  const Frame part = bs::precompute_engine1_signals(df.head(900), nullptr, o);
  // Bars 0..899 see the same data in both runs, so a causal computation gives identical rows.
  EXPECT_EQ(whole.head(900).to_csv(), part.to_csv());
}

// Each bar reads the bars before it by position: bars in any other order than their dates
// are refused, never precomputed.
TEST(Engine1Batch, BarsInEveryOrder) {
  const Frame real = Frame::read_csv(velora::testing::data_path("market/510300.csv")).tail(300);
  // The result is rendered as CSV so the helper can compare runs as text.
  velora::testing::expect_date_rule("precompute_engine1_signals", real,
                                    [](const Frame& t) { return bs::precompute_engine1_signals(t).to_csv(); });
  // The market table is not read, so not checked.
  const Frame reversed = real.take(std::vector<std::size_t>{2, 1, 0});
  EXPECT_EQ(bs::precompute_engine1_signals(real, &reversed).to_csv(), bs::precompute_engine1_signals(real).to_csv());
}

}  // namespace batch_signals_test
