// The strict grid candidate screen: a grid plan with the ETF's own parameters, judged by four
// strict checks (net step return, range position, turnover, switch).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "velora/_basis.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/value.hpp"
#include "velora/grid.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/grid_counsel/internal.hpp"
#include "velora/timeframes.hpp"

namespace velora::grid_counsel {
namespace {

// The bars of the next higher period: first open, highest high, lowest low, last close,
// summed volume, each dated by its last trading day. Other columns are not carried over, so
// the plan builder's turnover is close x volume.
Frame higher_period_bars(const Frame& df) {
  const std::string rule = timeframes::get_timeframe_config(df).higher_tf;
  return group_period(df, rule,
                      {{"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min}, {"close", Agg::Last},
                       {"volume", Agg::Sum}});
}

// A number of a plan map, or the fallback when the key is missing or holds no number.
double number_or(const Value& map, const char* key, double fallback) {
  if (!map.is_object()) return fallback;
  const auto it = map.find(key);
  return it != map.end() && it->is_number() ? it->get<double>() : fallback;
}

const Value& map_or_empty(const Value& map, const char* key) {
  static const Value empty = Value::object();
  if (!map.is_object()) return empty;
  const auto it = map.find(key);
  return it != map.end() && it->is_object() ? *it : empty;
}


// The side state code of the daily table; "UNKNOWN" when the result carries none.
std::string side_state_code(const Frame& df) {
  const Value side = _basis::detect_side_state(df);
  const auto it = side.find("state");
  if (it == side.end()) return "UNKNOWN";
  if (!it->is_string())
    throw TypeError(std::string("trend_state must be text, not ") + std::string(type_name(*it)));
  return it->get<std::string>();
}

}  // namespace

std::vector<std::string> _strict_fail_reasons(const Value& plan, double required_net_ret, double max_close_pos,
                                              double min_turnover) {
  std::vector<std::string> reasons;
  const Value& context = map_or_empty(plan, "context");
  const double recent_low = number_or(context, "recent_low", 1.0);
  const double recent_high = number_or(context, "recent_high", 1.0);
  const double avg_turnover = number_or(context, "avg_turnover_20d", 0.0);
  const double close = number_or(plan, "close", 1.0);
  const double net_step = number_or(map_or_empty(plan, "grid"), "net_step_return", 0.0);
  const double range_pos = recent_high > recent_low ? (close - recent_low) / (recent_high - recent_low) : 1.0;

  if (net_step < required_net_ret)
    reasons.push_back("单格净收益率 " + fixed(net_step * 100.0, 2) + "% < " + fixed(required_net_ret * 100.0, 2) +
                      "%");
  if (range_pos > max_close_pos)
    reasons.push_back("当前价格处于历史区间的 " + fixed(range_pos * 100.0, 1) + "% > " +
                      fixed(max_close_pos * 100.0, 1) + "%");
  if (avg_turnover < min_turnover)
    reasons.push_back("近20日均成交额 " + fixed(avg_turnover / 100000000.0, 2) + "亿 < " +
                      fixed(min_turnover / 100000000.0, 2) + "亿");
  if (plan.value("grid_switch_state", std::string()) == "SWITCH_OFF") {
    const auto why = plan.find("grid_switch_reason");
    const std::string text = why == plan.end() ? "" : why->is_string() ? why->get<std::string>() : why->dump();
    reasons.push_back("行情开关处于 SWITCH_OFF(强制防守/单边阴跌破位): " + text);
  }
  return reasons;
}

Value evaluate_strict_grid_candidate(const Frame& given, std::string_view symbol, double capital,
                                     std::int64_t grid_count, const StrictScreenOptions& options) {
  // The daily bars every step reads, read through core once: the plan, the weekly bars, the
  // side state and the switch all read this table, dated by its index.
  const DatedBars bars(given, "bars of " + std::string(symbol));
  const Frame& df = *bars;
  const bool weekly = options.is_weekly_grid;
  double max_close_pos = options.max_close_pos;
  double min_net_ret = options.min_net_ret;
  Frame grouped;
  if (weekly) {
    max_close_pos = std::max(max_close_pos, 0.45);
    min_net_ret = std::max(min_net_ret, 0.03);
    grouped = higher_period_bars(df);
  }
  const Frame& plan_table = weekly ? grouped : df;

  const std::string etf_type = classify_etf_volatility(symbol, options.name);
  Value params = get_etf_optimal_grid_tuning(symbol, weekly, options.name);

  // A built-in row chooses the count and position shares only when the caller left 8.
  std::int64_t count = grid_count;
  double base_pct = options.base_position_pct;
  double max_pct = options.max_position_pct;
  if (params.value("is_builtin", false) && grid_count == 8) {
    count = as_int(params.at("grid_count"), "grid_count");
    if (params.contains("base_position_pct")) base_pct = as_real(params.at("base_position_pct"), "base_position_pct");
    if (params.contains("max_position_pct")) max_pct = as_real(params.at("max_position_pct"), "max_position_pct");
  }

  const Value& floors = NET_STEP_FLOOR();
  const Value& class_floor = floors.contains(etf_type) ? floors.at(etf_type) : floors.at("SECTOR");
  const double floor = class_floor.at(weekly ? "weekly" : "daily").get<double>();
  const double required_net_ret = floor > min_net_ret ? floor : min_net_ret;

  Value settings = grid::get_grid_plan_defaults("CN_ETF");
  settings["capital"] = capital;
  settings["grid_count"] = count;
  settings["base_position_pct"] = base_pct;
  settings["max_position_pct"] = max_pct;
  settings["fee_rate"] = options.fee_rate;
  settings["slippage_rate"] = options.slippage_rate;
  settings["min_step_pct"] = params.at("min_step_pct");
  settings["max_step_pct"] = params.at("max_step_pct");
  settings["expand_range"] = true;
  settings["allocation_style"] = params.at("allocation_style");
  settings["weekly"] = weekly;
  Value plan = grid::build_grid_plan(plan_table, std::string(symbol), grid::grid_plan_options(settings));

  plan["etf_type"] = etf_type;
  plan["builtin_optimal_params"] = std::move(params);
  const std::string trend_state = side_state_code(df);
  plan["trend_state"] = trend_state;
  plan["trend_state_zh"] = _basis::get_state_label_cn(trend_state);

  Value sw = _grid_switch(trend_state, df);
  plan["grid_switch_state"] = std::move(sw.at("state"));
  plan["grid_switch_reason"] = std::move(sw.at("reason"));
  plan["grid_action_advice"] = std::move(sw.at("action_advice"));
  plan["grid_switch_metrics"] = sw.contains("metrics") ? std::move(sw.at("metrics")) : Value::object();

  std::vector<std::string> reasons;
  if (plan.value("is_grid_tradeable", false)) {
    reasons = _strict_fail_reasons(plan, required_net_ret, max_close_pos, options.min_turnover);
  } else {
    const auto it = plan.find("reason");
    const std::string own = it != plan.end() && it->is_string() ? it->get<std::string>() : std::string();
    reasons.push_back("底层网格计算不符合交易条件: " + own);
  }
  plan["is_strict_pass"] = reasons.empty() && plan.value("is_grid_tradeable", false);
  plan["strict_fail_reasons"] = reasons;
  return plan;
}

}  // namespace velora::grid_counsel
