// The grid switch: every row of the decision table and its precedence, on bars built to give
// a bull, bear, weak or invalid regime.
#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "velora/grid_counsel/test_helpers.hpp"
#include "velora/_basis.hpp"
#include "velora/core/value.hpp"
#include "velora/grid_counsel.hpp"

namespace velora::grid_counsel {
namespace {

using test::Values;

// BearAtMa60 is a strong falling regime whose close sits exactly on MA60.
enum class Regime { Bull, Bear, Weak, Invalid, BearAtMa60 };

// Falling highs and lows (a strong -DI) under constant closes: the close sits exactly on MA60.
Frame bear_at_ma60(double last_close) {
  Values h, l, c;
  // Over 80 bars the highs and lows step down 0.5 each bar while every close is 10, so every close
  // average is 10.
  for (int i = 0; i < 80; ++i) {
    h.push_back(100.0 - 0.5 * i);
    l.push_back(98.0 - 0.5 * i);
    c.push_back(10.0);
  }
  // last_close moves only the final close. At 10 it sits exactly on the MA60 of ten-valued closes.
  c.back() = last_close;
  return test::hlc_frame(h, l, c);
}

// Each fixture is built once. Invalid gets a 10-bar trend, which the fixture test shows yields
// invalid metrics.
const Frame& regime_frame(Regime r) {
  static const Frame bull = test::trend_frame(80, 100.0, 1.0);
  static const Frame bear = test::trend_frame(80, 200.0, -1.0);
  static const Frame weak = test::zigzag_frame(80);
  static const Frame at_ma60 = bear_at_ma60(10.0);
  static const Frame none = test::trend_frame(10, 100.0, 1.0);
  switch (r) {
    case Regime::Bull: return bull;
    case Regime::Bear: return bear;
    case Regime::Weak: return weak;
    case Regime::BearAtMa60: return at_ma60;
    case Regime::Invalid: break;
  }
  return none;
}

// Checks each fixture's metrics before the decision table relies on them. The BearAtMa60 fixture
// has a strong -DI and ADX over 25, yet its close equals MA60.
TEST(GridSwitch, FixturesGiveTheRegimesTheyAreNamedFor) {
  const Value bull = compute_trend_regime_adx(regime_frame(Regime::Bull));
  EXPECT_GT(bull.at("adx").get<double>(), 25.0);
  EXPECT_GT(bull.at("plus_di").get<double>(), bull.at("minus_di").get<double>());
  EXPECT_TRUE(bull.at("ma20_gt_ma60").get<bool>() && bull.at("close_gt_ma60").get<bool>());
  const Value bear = compute_trend_regime_adx(regime_frame(Regime::Bear));
  EXPECT_GT(bear.at("adx").get<double>(), 25.0);
  EXPECT_GT(bear.at("minus_di").get<double>(), bear.at("plus_di").get<double>());
  EXPECT_FALSE(bear.at("close_gt_ma60").get<bool>());
  const Value at = compute_trend_regime_adx(regime_frame(Regime::BearAtMa60));
  EXPECT_GT(at.at("adx").get<double>(), 25.0);
  EXPECT_GT(at.at("minus_di").get<double>(), at.at("plus_di").get<double>());
  EXPECT_EQ(at.at("close").get<double>(), at.at("ma60").get<double>());
  EXPECT_LE(compute_trend_regime_adx(regime_frame(Regime::Weak)).at("adx").get<double>(), 25.0);
  EXPECT_FALSE(compute_trend_regime_adx(regime_frame(Regime::Invalid)).at("is_valid").get<bool>());
}

// The ADX as the reasons write it: shortest text that reads back, ".0" kept for whole numbers.
std::string adx_text(double adx) {
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back. A whole number has no
  // '.', so ".0" is appended: 30 gives "30.0".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, adx);
  std::string s(buf, end);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Rows are numbered from 1 in _grid_switch's precedence order; the number appears in each case's
// trace.
enum class Row { Breakdown = 1, Extended, Bear, RightTrend, Bull, Base, Other };

// Rebuilds each reason text from the row, state label and ADX, independently of switch.cpp.
std::string expected_reason(Row row, const std::string& state, double adx) {
  const std::string label = _basis::get_state_label_cn(state);
  switch (row) {
    case Row::Breakdown: return "标的处于" + label + "状态，属于下跌破位风险区域，切断买入，不接飞刀";
    case Row::Extended: return "标的处于" + label + "状态，涨幅严重过度延伸，切断买入（防追高），但允许网格逢高止盈";
    case Row::Bear:
      return "标的处于空头强趋势(ADX=" + adx_text(adx) + ">25 且 -DI>+DI 且价格低于60日线)，强制休眠防守";
    case Row::RightTrend: return "标的处于" + label + "阶段/趋势确认期，适合多头持筹或趋势跟随，暂停机械高抛";
    case Row::Bull: return "标的处于多头强趋势(ADX=" + adx_text(adx) + ">25 且 +DI>-DI)，适宜多头趋势跟随，暂缓限价高抛";
    case Row::Base: return "标的处于" + label + "阶段，中枢结构平稳且未发生典型单边强趋势，适宜网格低吸高抛";
    case Row::Other: return "标的处于" + label + "状态，行情结构不足以确认网格适用，按防守模式观望";
  }
  return {};
}

// The test's own copy of the advice table, so a change to the switch's constants shows up as a
// failure.
struct Advice {
  bool buy, sell;
  const char* mode;
};
const Advice kOff{false, false, "防守休眠模式/切断网格买入"};
const Advice kOn{true, true, "经典均值回归网格套利模式"};
const Advice kOffSell{false, true, "防守止盈模式/切断买入但允许卖出"};
const Advice kTrend{false, false, "趋势跟随模式/暂停机械高抛卖飞"};

struct Case {
  const char* state;
  Regime regime;
  Row row;
};

const char* state_of(Row r) {
  switch (r) {
    case Row::Breakdown: case Row::Extended: case Row::Bear: case Row::Other: return "SWITCH_OFF";
    case Row::RightTrend: case Row::Bull: return "SWITCH_TREND";
    case Row::Base: return "SWITCH_ON";
  }
  return "";
}

// Every row not named gets kOff: breakdown, bear and other.
const Advice& advice_of(Row r) {
  switch (r) {
    case Row::Extended: return kOffSell;
    case Row::RightTrend: case Row::Bull: return kTrend;
    case Row::Base: return kOn;
    default: return kOff;
  }
}

TEST(GridSwitch, DecisionTable) {
  // Several cases pair a state with a regime that a later row would also match, to show
  // precedence. DECLINING with Bull is a breakdown, BOTTOM_MATURE with Bear hits the bear row, and
  // lowercase "candidate" with Bull is bull, since it is not in kBase.
  const Case cases[] = {
      {"DECLINING", Regime::Bull, Row::Breakdown},
      {"FAILED", Regime::Invalid, Row::Breakdown},
      {"BOTTOM_FAILED", Regime::Weak, Row::Breakdown},
      {"RIGHT_EXTENDED", Regime::Bull, Row::Extended},
      {"RIGHT_EXTENDED", Regime::Bear, Row::Extended},
      {"RIGHT_ACTIVE", Regime::Bear, Row::Bear},
      {"BOTTOM_MATURE", Regime::Bear, Row::Bear},
      {"UNKNOWN", Regime::Bear, Row::Bear},
      {"RIGHT_ACTIVE", Regime::BearAtMa60, Row::RightTrend},
      {"UNKNOWN", Regime::BearAtMa60, Row::Other},
      {"RIGHT_ACTIVE", Regime::Weak, Row::RightTrend},
      {"RIGHT_CONFIRMED", Regime::Invalid, Row::RightTrend},
      {"RIGHT_CONFIRMED", Regime::Bull, Row::RightTrend},
      {"UNKNOWN", Regime::Bull, Row::Bull},
      {"BASE", Regime::Bull, Row::Bull},
      {"NO_SETUP", Regime::Bull, Row::Bull},
      {"candidate", Regime::Bull, Row::Bull},
      {"CANDIDATE", Regime::Bull, Row::Base},
      {"BOTTOM_BUILDING", Regime::Bull, Row::Base},
      {"BOTTOM_MATURE", Regime::Invalid, Row::Base},
      {"STARTUP_PREHEAT", Regime::Weak, Row::Base},
      {"UNKNOWN", Regime::Weak, Row::Other},
      {"UNKNOWN", Regime::Invalid, Row::Other},
      {"declining", Regime::Weak, Row::Other},
      {"Right_Active", Regime::Invalid, Row::Other},
      {"BOTTOM_WATCH", Regime::Weak, Row::Other},
      {"", Regime::Invalid, Row::Other},
      {"NOT_A_CODE", Regime::Weak, Row::Other},
  };
  // Invalid cases use this empty frame rather than the 10-bar fixture.
  const Frame kNoTable;  // no bars at all: invalid metrics
  for (const auto& c : cases) {
    const Frame& df = regime_frame(c.regime);
    const Frame& table = c.regime == Regime::Invalid ? kNoTable : df;
    const Value r = eval_grid_switch_mode(c.state, table);
    // The expected metrics are computed separately. Their ADX feeds the expected reason, and the
    // whole map must equal the result's metrics.
    const Value metrics = compute_trend_regime_adx(table);
    SCOPED_TRACE(std::string(c.state) + " row " + std::to_string(static_cast<int>(c.row)));
    ASSERT_EQ(r.size(), 4u);
    auto key = r.items().begin();
    // Checks the order of the result's four keys, not just their presence.
    for (const char* k : {"state", "reason", "action_advice", "metrics"}) EXPECT_EQ((key++).key(), k);
    EXPECT_EQ(r.at("state"), state_of(c.row));
    EXPECT_EQ(r.at("reason"), expected_reason(c.row, c.state, metrics.at("adx").get<double>()));
    const Value& a = r.at("action_advice");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.begin().key(), "allow_new_buy");
    EXPECT_EQ(a.at("allow_new_buy").get<bool>(), advice_of(c.row).buy);
    EXPECT_EQ(a.at("allow_grid_sell").get<bool>(), advice_of(c.row).sell);
    EXPECT_EQ(a.at("mode_zh"), advice_of(c.row).mode);
    EXPECT_EQ(r.at("metrics"), metrics);
  }
}

TEST(GridSwitch, AdxTextKeepsAFractionalPart) {
  EXPECT_EQ(adx_text(30.0), "30.0");
  EXPECT_EQ(adx_text(31.25), "31.25");
  // The bull fixture's ADX is a whole 100: its reason shows "100.0".
  const Value r = eval_grid_switch_mode("UNKNOWN", regime_frame(Regime::Bull));
  // The bull fixture's ADX is exactly 100.0, which makes a whole-number case certain.
  ASSERT_EQ(r.at("metrics").at("adx").get<double>(), 100.0);
  EXPECT_NE(r.at("reason").get<std::string>().find("(ADX=100.0>25"), std::string::npos);
}

// 15 bars (the plain-sum path at period 14): flat bars, one move of 1 against the trend on
// bar 11, then the trend's move on bar 14. The DX of bars 11..13 is 100 and that of bar 14 is
// 100 x (move - 1) / (move + 1), so a move of 3 gives ADX (3 x 100 + 50) / 14 = 25 exactly.
Frame exact_regime_bars(bool bull, double move) {
  Values h(15, 11.0), l(15, 9.0), c(15, 10.0);
  // From bar 11 the bull case lowers lows to 8 and the bear case raises highs to 12: the one
  // counter-move, then flat bars.
  for (int i = 11; i < 15; ++i) (bull ? l[i] : h[i]) = bull ? 8.0 : 12.0;
  if (bull) {
    h[14] = 11.0 + move;
    c[14] = 12.0;  // above the mean of the 15 closes, which is also MA20 and MA60
  } else {
    l[14] = 9.0 - move;
    c[14] = 8.0;
  }
  return test::hlc_frame(h, l, c);
}

// At ADX exactly 25 neither regime holds, so UNKNOWN stays off. At a move of 4 the bull trends.
// The bear stays off through the bear row, which also overrides RIGHT_ACTIVE; at 25 RIGHT_ACTIVE
// reaches its own trend row.
TEST(GridSwitch, AdxOfExactly25IsNoRegime) {
  for (bool bull : {true, false}) {
    const Frame at25 = exact_regime_bars(bull, 3.0);
    const Frame above = exact_regime_bars(bull, 4.0);
    const Value m = compute_trend_regime_adx(at25);
    ASSERT_EQ(m.at("adx").get<double>(), 25.0);
    ASSERT_EQ(m.at("plus_di").get<double>() > m.at("minus_di").get<double>(), bull);
    ASSERT_EQ(m.at("close_gt_ma60").get<bool>(), bull);
    EXPECT_EQ(eval_grid_switch_mode("UNKNOWN", at25).at("state"), "SWITCH_OFF") << bull;
    ASSERT_GT(compute_trend_regime_adx(above).at("adx").get<double>(), 25.0);
    EXPECT_EQ(eval_grid_switch_mode("UNKNOWN", above).at("state"), bull ? "SWITCH_TREND" : "SWITCH_OFF");
    EXPECT_EQ(eval_grid_switch_mode("RIGHT_ACTIVE", above).at("state"), bull ? "SWITCH_TREND" : "SWITCH_OFF");
    EXPECT_EQ(eval_grid_switch_mode("RIGHT_ACTIVE", at25).at("state"), "SWITCH_TREND");
  }
}

TEST(GridSwitch, TrendStateLabelsAreTheSideStateTable) {
  // Compares addresses, so both names must return the very same table object.
  EXPECT_EQ(&TREND_STATE_ZH(), &_basis::STATE_LABELS());
}

TEST(GridSwitch, AnUnreadableTableFailsEvenWhenTheStateDecides) {
  // Drops "high". The metrics read the table before the DECLINING state is checked, so the call
  // throws.
  const Frame df = regime_frame(Regime::Bull).select({"open", "low", "close", "volume"});
  EXPECT_ANY_THROW(eval_grid_switch_mode("DECLINING", df));
}

}  // namespace
}  // namespace velora::grid_counsel
