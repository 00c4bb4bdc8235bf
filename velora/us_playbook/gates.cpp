// Pre-buy gates of the US signals: the symbol's weekly trend, the benchmark's trend and the
// heat check.
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "velora/core/bar_dates.hpp"
#include "velora/core/log.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/us_mood.hpp"
#include "velora/us_mood/internal.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/trend_internal.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::us_playbook {

// ---- weekly and market gates --------------------------------------------------------------

namespace {

constexpr std::size_t kGateRows = 50;
constexpr std::size_t kCompletedWeeks = 10;

}  // namespace

GateResult check_us_weekly_tide(const Frame& df, const AsOf& as_of) {
  if (df.rows() < kGateRows) return {true, "数据不足50根K线，跳过周线门禁"};
  const Frame weekly = aggregate_us_weekly_bars(df, as_of, true);
  if (weekly.rows() < kCompletedWeeks) return {true, "已完成周K线样本不足10根，默认允许"};
  const Series c = weekly["close"];
  const double close = c.values().back();
  const double e10 = weekly_tide::detail::safe_ema(c, 10).iloc(-1);
  const double e20 = weekly_tide::detail::safe_ema(c, 20).iloc(-1);
  // NaN fails both comparisons, so missing values let the buy through.
  if (close < e10 * 0.98 || (close < e10 && e10 < e20))
    return {false, "标的处于周线下行趋势 (周Close=" + fixed(close, 2) + " < 周EMA10=" + fixed(e10, 2) + ")"};
  return {true, "周线大趋势健康"};
}

GateResult check_us_market_regime(const Frame& market_df) {
  const DatedBars market(market_df, "market_df");
  return detail::market_regime_gate(*market);
}

GateResult detail::market_regime_gate(const Frame& market_df) {
  if (market_df.rows() < kGateRows) return {true, "无大盘数据，默认允许"};
  const Series c = market_df["close"];
  const double close = c.values().back();
  const double e50 = weekly_tide::detail::safe_ema(c, 50).iloc(-1);
  const double e200 = weekly_tide::detail::safe_ema(c, 200).iloc(-1);

  // Only the last value of the volatility series is read; filled backward it is still that
  // value (nothing follows it), and a missing one counts as 0.0.
  double atr = kNaN;
  if (market_df.has_column("high") && market_df.has_column("low")) {
    atr = ta::ATR(market_df.values("high"), market_df.values("low"), market_df.values("close"), 14).back();
  } else {
    const std::vector<double> moves = ops::diff(c.span(), 1);
    std::vector<double> abs_moves(moves.size());
    for (std::size_t i = 0; i < moves.size(); ++i) abs_moves[i] = std::fabs(moves[i]);
    atr = ops::rolling_mean(abs_moves, 14, 14).back();
  }
  if (std::isnan(atr)) atr = 0.0;

  if (close < e200)
    return {false, "美股大盘跌破年线牛熊分界线 (" + fixed(close, 2) + " < EMA200 " + fixed(e200, 2) + ")，触发绝对防守冷冻"};
  if (close < e50 - atr) return {false, "美股大盘有效跌破EMA50 (" + fixed(close, 2) + " < EMA50-1ATR)，触发中期防守冷冻"};
  return {true, "美股大盘处于牛市结构上方，趋势健康"};
}

// ---- heat check ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kHeatRows = 20;
constexpr double kFrenzy = 80.0;   // trend types: veto at or above
constexpr double kPanic = 40.0;    // reversion types: veto strictly above
constexpr double kNeutral = 50.0;  // symbol score assumed when only the temperature is known

std::shared_ptr<const Value> empty_info() { return std::make_shared<const Value>(Value::object()); }

// A reading given as an option (null counts as not given): as a real, a non-number being an
// error the guard catches.
std::optional<double> option_reading(const NamedArgs& options, std::string_view name) {
  const Value* v = options.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return as_real(*v, name);
}

std::optional<double> present(double x) { return std::isnan(x) ? std::nullopt : std::optional<double>(x); }

// The last value of a stored "heat_score" column, else of the scorer's series.
template <class Scorer>
std::optional<double> last_reading(const Frame& table, Scorer&& scorer) {
  if (table.has_column("heat_score")) return present(numeric_values(table, "heat_score").back());
  const Series s = scorer(table);
  if (s.empty()) return std::nullopt;
  return present(s.values().back());
}

Value rounded_or_null(const std::optional<double>& x) { return x ? Value(round_half_even(*x, 1)) : Value(nullptr); }

HeatRejection evaluate_heat(const Frame& df, std::string_view strategy_type, const Frame* market_df,
                            const NamedArgs& options) {
  std::optional<double> heat = option_reading(options, "heat_score");
  // The caller has checked both tables' dates.
  if (!heat) heat = last_reading(df, [](const Frame& t) { return us_mood::heat_score(t); });

  std::optional<double> temp = option_reading(options, "macro_heat_temp");
  if (!temp && market_df != nullptr && market_df->rows() >= kHeatRows)
    temp = last_reading(*market_df, [](const Frame& t) { return us_mood::regime_heat_temperature(t); });

  if (!heat && !temp) return {false, "", empty_info()};

  const double h = heat.value_or(kNeutral);
  const std::string st = text::lower(strategy_type);
  bool vetoed = false;
  std::string reason;
  if (st == "trend" || st == "breakout" || st == "momentum") {
    if (temp && *temp >= kFrenzy) {
      vetoed = true;
      reason = "美股全市场宏观极度狂热(" + fixed(*temp, 1) + "度>=80)，暂停追高防冲顶踩踏";
    } else if (h >= kFrenzy) {
      vetoed = true;
      reason = "标的抛物线赶顶竭尽(" + fixed(h, 1) + "分>=80)，严防流动性衰竭见顶";
    }
  } else if (st == "reversal" || st == "oversold" || st == "cn_reversion") {
    if (h > kPanic) {
      vetoed = true;
      reason = "散户半山腰抄底热度偏高(" + fixed(h, 1) + "分>40)，未见恐慌出清";
    } else if (temp && *temp > kPanic) {
      vetoed = true;
      reason = "大盘未入恐慌冰点(当前水温" + fixed(*temp, 1) + "度>40)";
    }
  }

  auto info = std::make_shared<Value>(Value::object());
  (*info)["heat_rejected"] = vetoed;
  (*info)["heat_score"] = rounded_or_null(heat);
  (*info)["macro_heat_temp"] = rounded_or_null(temp);
  (*info)["rejection_reason"] = reason;
  (*info)["strategy_type"] = std::string(strategy_type);
  return {vetoed, std::move(reason), std::move(info)};
}

// Steps 1 and 2 of the check: true when it reads its tables at all.
bool heat_check_reads(const Frame& df, const NamedArgs& options) {
  return options.get_truthy("enable_heat_filter", true) && df.rows() >= kHeatRows;
}

}  // namespace

HeatRejection _check_us_heat_rejection(const Frame& df, std::string_view strategy_type,
                                       const std::optional<std::string>& symbol, const Frame* market_df,
                                       const NamedArgs& options) {
  (void)symbol;  // accepted, no effect
  options.reject_multiple({"df", "strategy_type", "symbol", "market_df"}, "_check_us_heat_rejection");
  // Tables out of order are the caller's mistake, not a failed reading: refused here, ahead
  // of the guard that lets the buy through on every failed reading.
  if (!heat_check_reads(df, options)) return detail::heat_rejection(df, strategy_type, market_df, options);
  const DatedBars bars(df, "df");
  const DatedBars market(market_df, "market_df");
  return detail::heat_rejection(*bars, strategy_type, market.get(), options);
}

HeatRejection detail::heat_rejection(const Frame& df, std::string_view strategy_type, const Frame* market_df,
                                     const NamedArgs& options) {
  options.reject_multiple({"df", "strategy_type", "symbol", "market_df"}, "_check_us_heat_rejection");
  if (!heat_check_reads(df, options)) return {false, "", empty_info()};
  // An optional enrichment: whatever goes wrong from here on lets the buy through.
  try {
    return evaluate_heat(df, strategy_type, market_df, options);
  } catch (const std::exception& e) {
    log::get("velora.us_playbook")->warn("_check_us_heat_rejection encountered an error: {}", e.what());
    return {false, "", empty_info()};
  }
}

}  // namespace velora::us_playbook
