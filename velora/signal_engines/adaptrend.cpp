// Engine 3: the adaptive trend engine over one adaptive-trend evaluation of day T.
#include <cmath>
#include <memory>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/args.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::signal_engines {

namespace {

using detail::entry;
using detail::text_of;

using adaptrend::AdaptrendAction;

constexpr std::size_t kAdaptrendMinRows = 35;
constexpr std::size_t kAdaptrendMinRowsMultiTimeframe = 50;
constexpr std::size_t kLowWindow = 20;
constexpr double kFloor = 0.94, kCap = 0.98;
constexpr double kDisparityLimit = 3.0;

bool is(std::string_view action, AdaptrendAction member) { return action == adaptrend::to_string(member); }

bool is_buy_action(std::string_view action) {
  return is(action, AdaptrendAction::BUY_BREAKOUT) || is(action, AdaptrendAction::BUY_TREND_RESONANCE) ||
         is(action, AdaptrendAction::BUY_TREND_PULLBACK);
}

// The smallest present low of the last 20 rows; NaN when none is present.
double lowest_recent_low(const Frame& df) {
  const auto& low = df.values("low");
  // With 60 rows the window is rows 40 to 59. A frame of 20 rows or fewer is scanned whole, and an
  // empty one returns NaN.
  const std::size_t first = low.size() > kLowWindow ? low.size() - kLowWindow : 0;
  double out = kNaN;
  for (std::size_t i = first; i < low.size(); ++i)
    if (!std::isnan(low[i]) && (std::isnan(out) || low[i] < out)) out = low[i];
  return out;
}

// The exit text of the first rule that fires, "" when none does. Gains compare inclusively,
// prices strictly; a missing value fires nothing. The stop-loss and overheat rules read the
// daily evaluation's action.
std::string exit_reason(std::optional<double> gain, double close, double ema10, const AdaptrendEvaluation& e) {
  if (!gain) return "";
  // The rules are tried in this order. A: gain at least 0.20 and close under EMA10. B: gain in
  // [0.10, 0.20) and close under KAMA. C: overheated and gain at least 0.05. D: daily stop-loss
  // and gain at least 0.05. Because of B's upper bound, a gain of 0.25 with close above EMA10 but
  // under KAMA skips both A and B, and can only reach C or D.
  const double g = *gain;
  if (g >= 0.20 && close < ema10) return "浮盈>20%冲顶跌破EMA10快速锁利";
  if (g < 0.20 && g >= 0.10 && close < e.kama) return "浮盈>10%跌破KAMA自适应均线移动止盈";
  // There are three sources of overheat: the daily action TAKE_PROFIT, the PARABOLIC regime, or a
  // disparity of 3.0 or more (2.99 does not count). A NaN disparity compares false. C is tested
  // before D, so a STOP_LOSS day in a PARABOLIC regime gets the overheat text.
  const bool overheated =
      is(e.daily_action, AdaptrendAction::TAKE_PROFIT) || e.regime == "PARABOLIC" || e.disparity >= kDisparityLimit;
  if (overheated && g >= 0.05) return "价格极端过热(乖离率>=3ATR)抛物线止盈";
  if (is(e.daily_action, AdaptrendAction::STOP_LOSS) && g >= 0.05) return "跌破自适应吊灯跟踪止损线";
  return "";
}

// This is returned for short frames. The strategy id has no single or multi suffix, the extras
// hold no position_multiplier, and the details stay empty.
AdaptrendTrendSignal not_enough_data(const std::string& symbol, const std::string& date) {
  // The text names the 35-row minimum even though the multi-timeframe path needs 50 rows.
  const std::string reason = "K线数据不足 " + std::to_string(kAdaptrendMinRows) + " 根";
  const Value extras = {{"regime", "NO_DATA"},
                        {"action", "STAND_ASIDE"},
                        {"disparity", 0.0},
                        {"reasons", Value::array({reason})}};
  return AdaptrendTrendSignal({.strategy_id = "S3_ADAPTREND_TREND",
                               .strategy_name = "Adaptrend 趋势策略",
                               .reason = reason,
                               .state = "NO_DATA",
                               .symbol = symbol,
                               .date = date},
                              &extras);
}

}  // namespace

// Throws TypeError when mt is not a map. Each field from daily_result has a fallback. A missing
// daily_result reads as an empty map. The daily action falls back to resonance_action, regime to
// empty, kama to the passed close, disparity to 0 and position_multiplier to 1. Example: a map
// with only resonance_action HOLD_TREND and close 10.0 gives kama 10.0 and multiplier 1.0. With
// that same close, the strict close < kama exit cannot fire.
AdaptrendEvaluation adaptrend_evaluation_from_multitimeframe(Value mt, double close) {
  if (!mt.is_object()) throw TypeError("the multi-timeframe evaluation must be a map");
  AdaptrendEvaluation e;
  e.multitimeframe = true;
  e.action = text_of(mt.at("resonance_action"));
  const Value* daily = entry(mt, "daily_result");
  const Value empty = Value::object();
  const Value& d = daily ? *daily : empty;
  const Value* daily_action = entry(d, "action");
  // The daily action is kept apart from the resonance action. That way the stop-loss and overheat
  // exits still see the daily verdict when the resonance is STAND_ASIDE.
  e.daily_action = daily_action ? text_of(*daily_action) : e.action;
  const Value* regime = entry(d, "regime");
  e.regime = regime ? text_of(*regime) : "";
  const Value* kama = entry(d, "kama");
  e.kama = kama ? detail::to_float(*kama, "kama") : close;
  const Value* disparity = entry(d, "disparity");
  e.disparity = disparity ? detail::to_float(*disparity, "disparity") : 0.0;
  const Value* multiplier = entry(mt, "position_multiplier");
  e.position_multiplier = multiplier ? detail::to_float(*multiplier, "position_multiplier") : 1.0;
  if (const Value* reasons = entry(mt, "reasons"))
    for (const auto& r : *reasons) e.reasons.push_back(text_of(r));
  // The whole map moves into a shared pointer held only by this evaluation, so
  // decide_adaptrend_with can take it over without a copy. Its top-level weekly_kama_direction and
  // reasons are read again there.
  e.details = std::make_shared<Value>(std::move(mt));
  return e;
}

// In single-timeframe evaluations the action and daily action are equal and the multiplier is 1.
// The result's fields are wrapped under signal_result, which is where the reasons are rewritten
// after the vetoes.
AdaptrendEvaluation adaptrend_evaluation_from_result(const adaptrend::AdaptrendSignalResult& res) {
  AdaptrendEvaluation e;
  e.multitimeframe = false;
  e.action = std::string(adaptrend::to_string(res.action));
  e.daily_action = e.action;
  e.regime = std::string(adaptrend::to_string(res.regime));
  e.kama = res.kama;
  e.disparity = res.disparity;
  e.position_multiplier = 1.0;
  e.reasons = res.reasons;
  e.details = std::make_shared<Value>(Value{{"signal_result", res.fields()}});
  return e;
}

namespace {

// Declared ahead so the public decide_adaptrend_trend can forward to it. That entry passes a null
// shared. adaptrend_trend_signal passes its own shared on to the vezo check and the series book
// used for EMA10.
AdaptrendTrendSignal decide_adaptrend_with(const Frame& df, AdaptrendEvaluation eval, const std::string& symbol,
                                           std::optional<double> pnl_max_pct, const NamedArgs& options,
                                           detail::VezoTableReadings* shared);

}  // namespace

// This entry checks no row minimum. The frame still needs at least one row, because the last row
// is indexed directly.
AdaptrendTrendSignal decide_adaptrend_trend(const Frame& df, AdaptrendEvaluation eval, const std::string& symbol,
                                            std::optional<double> pnl_max_pct, const NamedArgs& options) {
  return decide_adaptrend_with(df, std::move(eval), symbol, pnl_max_pct, options, nullptr);
}

namespace {

AdaptrendTrendSignal decide_adaptrend_with(const Frame& df, AdaptrendEvaluation eval, const std::string& symbol,
                                           std::optional<double> pnl_max_pct, const NamedArgs& options,
                                           detail::VezoTableReadings* shared) {
  // rows() - 1 wraps for an empty frame, so every caller must supply at least one row.
  const std::size_t last = df.rows() - 1;
  const double close = df.values("close")[last];
  (void)df.values("high")[last];
  (void)df.values("open")[last];
  // The evaluation's map is taken over when nothing else holds it.
  Value details = !eval.details                 ? Value::object()
                  : eval.details.use_count() == 1 ? std::move(*eval.details)
                                                  : *eval.details;
  // This is an alias, not a copy. The vezo and bearish checks append to eval.reasons, and the
  // extras and details built below read the grown list.
  std::vector<std::string>& reasons = eval.reasons;
  // Room for the three keys added below: a full map would copy its keys as it grows.
  if (details.is_object()) details.get_ref<Value::object_t&>().reserve(details.size() + 3);

  // This runs for every action, before the buy branch, so its text reaches the reasons even for
  // non-buys. Its detail map, or an empty map, goes under vezo_filter.
  const VezoCheck vezo = detail::check_vezo_rejection(df, "trend", symbol, &reasons, options, shared);
  details["vezo_filter"] = vezo.details ? *vezo.details : Value::object();

  std::string action = eval.action;
  std::optional<std::string> tier;
  bool buy = false;
  bool vezo_vetoed = false;
  // Buys face the bearish veto first, then the vezo gauge, and the bearish check is consulted only
  // for buys. A rejected buy gets no tier, because the else-if chain never reaches the regime
  // tiers. Only the vezo veto sets vezo_vetoed_buy.
  if (is_buy_action(action)) {
    const bool bearish = detail::bearish_rejection(df, &reasons).rejected;
    if (bearish) {
      action = "REJECTED_BY_BEARISH";
    } else if (vezo.rejected) {
      action = "REJECTED_BY_VEZO_GAUGE";
      vezo_vetoed = true;
    } else {
      tier = "L3";
      buy = true;
    }
  } else if (is(action, AdaptrendAction::HOLD_TREND)) {
    // HOLD_TREND gets L2 in any regime. Other non-buys get L1 only in TREND_BULL, RANGE_GRID or
    // PARABOLIC, and no tier otherwise.
    tier = "L2";
  } else if (eval.regime == "TREND_BULL" || eval.regime == "RANGE_GRID" || eval.regime == "PARABOLIC") {
    tier = "L1";
  }

  // With close 10 the clamp range is [9.4, 9.8]. A recent low of 9.0 is raised to 9.4, 9.9 is
  // capped to 9.8, and 9.5 stays as it is.
  const double stop = detail::nan_min(detail::nan_max(lowest_recent_low(df), close * kFloor), close * kCap);
  std::vector<double> own;
  const double ema10 = detail::close_ema(df, 10, detail::series_book(shared), own).back();  // rows > 0: read above
  // The exit is computed for buys too, but a buy wins. Its reason is the joined reasons list, and
  // sell stays false.
  const std::string exit = exit_reason(pnl_max_pct, close, ema10, eval);
  bool sell = false;
  std::string reason;
  if (buy) {
    reason = text::join(reasons, "; ");
  } else if (!exit.empty()) {
    sell = true;
    reason = exit;
  } else {
    // With neither a buy nor an exit, the reason is the action itself. That may be
    // REJECTED_BY_BEARISH or REJECTED_BY_VEZO_GAUGE.
    reason = action;
  }

  // The vetoes wrote into the engine's reasons; the map that showed the list gets its texts.
  if (eval.multitimeframe) {
    if (details.contains("reasons")) details["reasons"] = Value(reasons);
  } else if (details.contains("signal_result") && details["signal_result"].is_object()) {
    details["signal_result"]["reasons"] = Value(reasons);
  }
  // Single-timeframe runs report SINGLE_TF. Multi-timeframe runs copy weekly_kama_direction from
  // the evaluator's map, or use UNKNOWN when the map lacks it.
  Value direction = "SINGLE_TF";
  if (eval.multitimeframe) {
    const Value* d = entry(details, "weekly_kama_direction");
    direction = d ? *d : Value("UNKNOWN");
  }
  details["macro_weekly_inception"] =
      MapBuilder(2).add("weekly_kama_direction", std::move(direction)).add("is_mtf_active", eval.multitimeframe).take();
  // Rounded once to 4 places, half to even, so the event's stop_loss and tactical_stop_loss hold
  // the same value.
  const double stop4 = round_half_even(stop, 4);
  // risk_reward_ratio is 15% of close divided by the distance to the stop, with the divisor
  // floored at 0.0001. Example: close 10 and stop 9.4 give 1.5 / 0.6 = 2.5. Unlike the extras,
  // disparity and kama are stored here unrounded.
  details["daily_strike_trigger"] =
      MapBuilder(6)
          .add("action", action)
          .add("regime", eval.regime)
          .add("disparity", eval.disparity)
          .add("kama", eval.kama)
          .add("tactical_stop_loss", stop4)
          .add("risk_reward_ratio", round_half_even(0.15 * close / detail::nan_max(close - stop, 0.0001), 2))
          .take();

  // The flat extras round disparity and position_multiplier to 2 places. They copy the final
  // reasons, so they match the rewritten list in the details.
  const Value extras = MapBuilder(5)
                           .add("regime", eval.regime)
                           .add("action", action)
                           .add("disparity", round_half_even(eval.disparity, 2))
                           .add("position_multiplier", round_half_even(eval.position_multiplier, 2))
                           .add("reasons", Value(reasons))
                           .take();
  // The state mirrors the regime and take_profit is always 0. The id and name depend only on
  // whether the evaluation came from the multi-timeframe map.
  AdaptrendTrendSignal event(
      {.strategy_id = eval.multitimeframe ? "S3_ADAPTREND_TREND_MTF" : "S3_ADAPTREND_TREND_SINGLE",
       .strategy_name = eval.multitimeframe ? "Adaptrend 趋势多周期共振策略" : "Adaptrend 趋势策略 (单周期)",
       .buy_signal = buy,
       .sell_signal = sell,
       .signal_tier = tier,
       .stop_loss = stop4,
       .take_profit = 0.0,
       .reason = reason,
       .state = eval.regime,
       .symbol = symbol,
       .date = _extract_date_str(df),
       .vezo_vetoed_buy = vezo_vetoed},
      &extras);
  // The details are moved in after construction, so the map built above is not copied again.
  detail::move_details_in(event, std::move(details));
  return event;
}

}  // namespace

AdaptrendTrendSignal get_adaptrend_trend_signal(const Frame& df, const NamedArgs& args) {
  // This public entry passes no shared readings.
  return detail::adaptrend_trend_signal(DatedBars(df, "bars"), args, nullptr);
}

AdaptrendTrendSignal detail::adaptrend_trend_signal(const Frame& df, const NamedArgs& args, VezoTableReadings* shared) {
  // The options are read from a copy because args is const. The same copy goes on to the vezo
  // check.
  NamedArgs options = args;
  // The options are read before the row check. So a badly typed symbol, pnl_max_pct or
  // holding_bars raises TypeError even when the frame is too short.
  const std::optional<std::string> symbol_arg = detail::take_optional_text(options, "symbol");
  const bool use_multitimeframe = detail::take_truthy(options, "use_multitimeframe", true);
  const std::optional<double> pnl_max_pct = detail::take_optional_real(options, "pnl_max_pct");
  detail::take_optional_int(options, "holding_bars");  // accepted; no effect

  // An absent or empty symbol becomes TARGET.
  const std::string symbol = symbol_arg && !symbol_arg->empty() ? *symbol_arg : "TARGET";
  // The date is read before the row check so NO_DATA still carries it. An empty frame gives an
  // empty date.
  const std::string date = _extract_date_str(df);
  if (df.rows() < kAdaptrendMinRows) return not_enough_data(symbol, date);

  const double close = df.values("close").back();
  const bool enable_grid = options.get_truthy("enable_grid", false);
  // At 50 rows or more, with the flag on (the default), the multi-timeframe evaluator runs with no
  // weekly frame. The last close is handed to the converter as the KAMA fallback.
  if (use_multitimeframe && df.rows() >= kAdaptrendMinRowsMultiTimeframe) {
    Value mt = adaptrend::evaluate_adaptrend_multitimeframe(
        df, {.weekly_df = nullptr, .symbol = symbol, .enable_grid = enable_grid, .series = detail::series_book(shared)});
    return decide_adaptrend_with(df, adaptrend_evaluation_from_multitimeframe(std::move(mt), close), symbol, pnl_max_pct,
                                 options, shared);
  }
  const auto res = adaptrend::evaluate_adaptrend_strategy(
      df, {.symbol = symbol, .enable_grid = enable_grid, .series = detail::series_book(shared)});
  return decide_adaptrend_with(df, adaptrend_evaluation_from_result(res), symbol, pnl_max_pct, options, shared);
}

}  // namespace velora::signal_engines
