// The grid switch: side state and trend regime into on, off or trend following.
#include <array>
#include <string>

#include "velora/_basis.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/grid_counsel/internal.hpp"

namespace velora::grid_counsel {
namespace {

// The trading permissions attached to each switch outcome, written by switch_result into
// action_advice.
struct Advice {
  bool allow_new_buy;
  bool allow_grid_sell;
  const char* mode_zh;
};
// Of the four, only kGridOn allows new buys. kOffSellAllowed is the one off mode that still allows
// grid sells.
constexpr Advice kDefensiveOff{false, false, "防守休眠模式/切断网格买入"};
constexpr Advice kGridOn{true, true, "经典均值回归网格套利模式"};
constexpr Advice kOffSellAllowed{false, true, "防守止盈模式/切断买入但允许卖出"};
constexpr Advice kTrendFollowing{false, false, "趋势跟随模式/暂停机械高抛卖飞"};

// Matching is exact and case-sensitive, so "declining" is not DECLINING.
template <std::size_t N>
bool is_one_of(std::string_view state, const std::array<std::string_view, N>& codes) {
  for (auto code : codes)
    if (state == code) return true;
  return false;
}

// These sets drive the rows of _grid_switch. kBase also blocks bull_regime, so a base state in a
// strong uptrend falls through to SWITCH_ON.
constexpr std::array<std::string_view, 3> kBreakdown = {"DECLINING", "FAILED", "BOTTOM_FAILED"};
constexpr std::array<std::string_view, 2> kRightTrend = {"RIGHT_ACTIVE", "RIGHT_CONFIRMED"};
constexpr std::array<std::string_view, 4> kBase = {"BOTTOM_BUILDING", "BOTTOM_MATURE", "STARTUP_PREHEAT",
                                                   "CANDIDATE"};

// Each part is tested in the order written and the first that fails ends the test.
bool bear_regime(const Value& m) {
  // ADX must exceed 25 strictly, so an ADX of exactly 25 gives no bear regime.
  return m.at("is_valid").get<bool>() && m.at("adx").get<double>() > 25.0 &&
         m.at("minus_di").get<double>() > m.at("plus_di").get<double>() && !m.at("close_gt_ma60").get<bool>();
}

bool bull_regime(const Value& m, std::string_view state) {
  // Beyond strict ADX and +DI over -DI, this needs MA20 over MA60, a close over MA60, and a state
  // outside kBase.
  return m.at("is_valid").get<bool>() && m.at("adx").get<double>() > 25.0 &&
         m.at("plus_di").get<double>() > m.at("minus_di").get<double>() && m.at("ma20_gt_ma60").get<bool>() &&
         m.at("close_gt_ma60").get<bool>() && !is_one_of(state, kBase);
}

// Builds the result with keys in a fixed order: state, reason, action_advice, metrics.
Value switch_result(const char* state, std::string reason, const Advice& advice, Value metrics) {
  Value a = Value::object();
  a["allow_new_buy"] = advice.allow_new_buy;
  a["allow_grid_sell"] = advice.allow_grid_sell;
  a["mode_zh"] = advice.mode_zh;
  Value r = Value::object();
  r["state"] = state;
  r["reason"] = std::move(reason);
  r["action_advice"] = std::move(a);
  r["metrics"] = std::move(metrics);
  return r;
}

}  // namespace

// Returns the side-state label table itself rather than a copy of its own.
const Value& TREND_STATE_ZH() { return _basis::STATE_LABELS(); }

Value eval_grid_switch_mode(std::string_view trend_state, const Frame& df) {
  // Wraps the table as dated bars before deciding, so callers can pass a plain frame.
  const DatedBars bars(df);
  return _grid_switch(trend_state, bars);
}

// Rows are tried in this order: breakdown, RIGHT_EXTENDED, bear regime, right trend, bull regime,
// base, then off. The first match wins.
Value _grid_switch(std::string_view trend_state, const Frame& df) {
  // Computed before any state is checked. A table the metrics cannot read therefore throws even
  // when the state alone would decide.
  Value metrics = _trend_regime_metrics(df, 14);
  const std::string label = _basis::get_state_label_cn(trend_state);
  // Read before any branch hands the map on.
  const std::string adx_text = shortest(metrics.at("adx").get<double>());

  if (is_one_of(trend_state, kBreakdown))
    return switch_result("SWITCH_OFF", "标的处于" + label + "状态，属于下跌破位风险区域，切断买入，不接飞刀",
                         kDefensiveOff, std::move(metrics));
  if (trend_state == "RIGHT_EXTENDED")
    return switch_result("SWITCH_OFF",
                         "标的处于" + label + "状态，涨幅严重过度延伸，切断买入（防追高），但允许网格逢高止盈",
                         kOffSellAllowed, std::move(metrics));
  // The bear regime comes before the right-trend codes, so RIGHT_ACTIVE or RIGHT_CONFIRMED in a
  // strong downtrend switches off.
  if (bear_regime(metrics))
    return switch_result("SWITCH_OFF",
                         "标的处于空头强趋势(ADX=" + adx_text + ">25 且 -DI>+DI 且价格低于60日线)，强制休眠防守",
                         kDefensiveOff, std::move(metrics));
  // Right-trend codes precede bull_regime. Both rows give SWITCH_TREND, but their reasons differ.
  if (is_one_of(trend_state, kRightTrend))
    return switch_result("SWITCH_TREND", "标的处于" + label + "阶段/趋势确认期，适合多头持筹或趋势跟随，暂停机械高抛",
                         kTrendFollowing, std::move(metrics));
  if (bull_regime(metrics, trend_state))
    return switch_result("SWITCH_TREND",
                         "标的处于多头强趋势(ADX=" + adx_text + ">25 且 +DI>-DI)，适宜多头趋势跟随，暂缓限价高抛",
                         kTrendFollowing, std::move(metrics));
  if (is_one_of(trend_state, kBase))
    return switch_result("SWITCH_ON",
                         "标的处于" + label + "阶段，中枢结构平稳且未发生典型单边强趋势，适宜网格低吸高抛", kGridOn,
                         std::move(metrics));
  // Everything else lands here, including UNKNOWN, empty text, lowercase codes and base-less
  // states in a weak or invalid regime.
  return switch_result("SWITCH_OFF", "标的处于" + label + "状态，行情结构不足以确认网格适用，按防守模式观望",
                       kDefensiveOff, std::move(metrics));
}

}  // namespace velora::grid_counsel
