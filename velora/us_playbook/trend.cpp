// The US trend-momentum decision of day T ("美股动量趋势骑浪策略").
#include <cmath>
#include <string>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/trend_internal.hpp"

namespace velora::us_playbook {

namespace detail {

namespace {

// Profit of at least 2 ATR means (highest - entry) / ATR >= 2; with ATR 2 and entry 105 that is a
// high of 109 or more.
constexpr double kBaseMult = 2.5;    // profit below 2 ATR, or not measurable
constexpr double kMiddleMult = 2.0;  // profit of at least 2 ATR
constexpr double kTightMult = 1.8;   // profit of at least 4 ATR
// A close more than 3 ATR above EMA21 spoils ride_ok, so neither L3 nor L2 can fire; with ATR 2
// the gap may be at most 6.
constexpr double kOverextended = 3.0;
// A volume above 2.5 times its 20-day average makes the bar count as not bullish, which blocks
// both pullback tiers but not the breakout.
constexpr double kVolumeSpike = 2.5;
// ADX floor applies only to the ride setups (L3 and L2); the EMA50 pullback (L1) is checked
// without it.
constexpr double kAdxFloor = 15.0;
// Efficiency ratio needed for a breakout, on top of the 0.1 floor that both pullback tiers
// require.
constexpr double kBreakoutEr = 0.3;
constexpr double kPullbackEr = 0.1;
// Half an ATR either side of an average counts as touching it; with ATR 2 the band is ±1.
constexpr double kTouchBand = 0.5;

// The host language's max(a, b): a unless b is strictly larger, so a NaN b leaves a.
double first_unless_larger(double a, double b) { return b > a ? b : a; }

// Picks the Chandelier multiple from the profit measured in ATR: entry 101, highest 109, ATR 2
// gives 4 ATR and 1.8, so the stop sits 3.6 below the high.
double atr_multiple(double highest, const std::optional<double>& entry, double atr) {
  // Written as negated comparisons so that a NaN entry or ATR also falls back to 2.5, as does an
  // entry of 0 or below.
  if (!entry || !(*entry > 0) || !(atr > 0)) return kBaseMult;
  const double profit_atr = (highest - *entry) / atr;
  if (profit_atr >= 4.0) return kTightMult;
  if (profit_atr >= 2.0) return kMiddleMult;
  return kBaseMult;
}

// The tier of a buy day and its reason, or none.
std::optional<std::string> buy_tier(const TrendDay& d, double bias, std::vector<std::string>& reasons) {
  // Rising means strictly above the value three rows back; an equal value counts as flat and fails
  // trend_up.
  const bool ema21_rising = d.ema21 > d.ema21_3_back;
  // Shared by both ride and pullback setups, so a close or EMA50 under EMA200 rules out every
  // tier.
  const bool long_trend_ok = d.close >= d.ema200 && d.ema50 >= d.ema200;
  const bool trend_up = d.close >= d.ema50 && d.ema21 > d.ema50 && ema21_rising && long_trend_ok;
  const bool not_overextended = d.close - d.ema21 <= kOverextended * d.atr14;
  const bool ride_ok = d.close > d.ema21 && d.ema10 >= d.ema21 && not_overextended && trend_up;
  const bool pullback_ok = d.close >= d.ema50 && d.ema21 > d.ema50 && d.ema10 > d.ema50 && long_trend_ok;
  // A zero or NaN average skips the spike test (NaN > 0 is false); a NaN volume against a valid
  // average fails it, since NaN <= x is false.
  const bool vol_ok = d.vol_ma20 > 0 ? d.volume <= kVolumeSpike * d.vol_ma20 : true;
  const bool bullish_bar = d.close >= d.open && d.close > d.prev_close && vol_ok;
  const bool er_ok = d.er10 >= kPullbackEr;
  const bool adx_ok = d.adx14 >= kAdxFloor;
  // With a NaN ATR the band is NaN and every touch comparison below is false, so no tier can fire.
  const double band = kTouchBand * d.atr14;

  bool is_breakout = false, is_pullback_ema21 = false, is_pullback_ema50 = false;
  // Both ride setups are evaluated only when the ride and ADX conditions hold; otherwise both stay
  // false.
  if (ride_ok && adx_ok) {
    is_breakout = d.close >= d.donchian_high_20 && d.er10 >= kBreakoutEr;
    is_pullback_ema21 = d.low <= d.ema21 + band && d.close >= d.ema21 - band && bullish_bar && er_ok;
  }
  // L1 is tested only when neither higher setup holds, so it uses the same touch test around EMA50
  // instead of EMA21.
  if (pullback_ok && !is_breakout && !is_pullback_ema21)
    is_pullback_ema50 = d.low <= d.ema50 + band && d.close >= d.ema50 - band && bullish_bar && er_ok;

  // Precedence is L3, then L2, then L1; exactly one reason is appended for the tier returned and
  // none when there is no tier.
  if (is_breakout) {
    reasons.push_back("突破20日通道高点(" + fixed(d.donchian_high_20, 2) + ")+高动量确认(ER=" + fixed(d.er10, 2) + ")");
    return "L3";
  }
  if (is_pullback_ema21) {
    // bias is a fraction; times 100 it is shown as a percentage, e.g. 0.008 becomes "+0.8%".
    reasons.push_back("顺势回踩EMA21生命线企稳(偏离=" + signed_one_decimal(bias * 100.0) + "%)");
    return "L2";
  }
  if (is_pullback_ema50) {
    reasons.push_back("深度回踩EMA50均线获支撑反转");
    return "L1";
  }
  return std::nullopt;
}

}  // namespace

// fixed supplies the digits; a plus is prepended only when the text does not already start with a
// minus, so 0.04 becomes "+0.0".
std::string signed_one_decimal(double x) {
  std::string text = fixed(x, 1);
  return text.front() == '-' ? text : "+" + text;
}

TrendDecision decide_us_trend_day(const TrendDay& d, const TrendPosition& position, const GateResult& market,
                                  const GateResult& weekly, const HeatRejection& heat) {
  TrendDecision out;
  // Falls back to 0 when EMA21 is 0, negative or NaN, so a division by zero never reaches the
  // result.
  out.bias_to_ema21 = d.ema21 > 0 ? (d.close - d.ema21) / d.ema21 : 0.0;

  // Chandelier stop from the highest price since entry; the multiple tightens with the profit.
  const bool known_high = position.current_highest && *position.current_highest != 0.0;
  // Day high 101 with a carried high of 109 gives 109; a carried high of 90 gives 101; a 0 or
  // missing carried high means the day high alone.
  const double highest = known_high ? first_unless_larger(d.high, *position.current_highest) : d.high;
  const double mult = atr_multiple(highest, position.entry_price, d.atr14);
  out.chandelier_stop = highest - mult * d.atr14;
  // Measured from the close rather than the high; used only when no stop is carried, as a lower
  // bound for a fresh position.
  const double initial_stop = d.close - mult * d.atr14;
  const bool carried = position.trailing_stop && *position.trailing_stop > 0;
  // A carried stop only moves up: it stays unless the Chandelier stop is strictly above it.
  out.active_stop = carried ? first_unless_larger(*position.trailing_stop, out.chandelier_stop)
                            : first_unless_larger(out.chandelier_stop, initial_stop);

  // Strictly below: a close equal to the carried stop does not sell. A sell skips the setups and
  // the gate reasons entirely.
  if (carried && d.close < *position.trailing_stop) {
    out.sell = true;
    out.reasons.push_back("收盘价跌破美股动态吊灯止损线 (Close: " + fixed(d.close, 2) +
                          " < Stop: " + fixed(*position.trailing_stop, 2) + ")");
  } else if (market.first && weekly.first) {
    out.tier = buy_tier(d, out.bias_to_ema21, out.reasons);
  } else {
    // When both gates refuse, only the market's reason is reported.
    out.reasons.push_back(!market.first ? market.second : weekly.second);
  }

  // The heat veto drops a tier and explains why; with no tier it adds no reason, though the state
  // below still shows the rejection.
  if (out.tier && heat.rejected) {
    out.tier.reset();
    out.reasons.push_back("美股狂热拦截: " + heat.reason);
  }
  out.buy = out.tier.has_value();

  // The state ignores buy and sell: above EMA21 with EMA10 above it is a ride, else above EMA50 a
  // pullback, else defence.
  if (d.close > d.ema21 && d.ema10 > d.ema21) out.state = "BULL_RIDE";
  else if (d.close > d.ema50) out.state = "PULLBACK";
  else out.state = "DEFENSE";
  // Overrides every other state whenever heat rejects, even on a stop sell.
  if (heat.rejected) out.state = "REJECTED_BY_OVERHEAT";
  return out;
}

}  // namespace detail

namespace {

// At least 50 rows are required before any indicator is read; day_facts itself reads back as far
// as row n - 4.
constexpr std::size_t kTrendMinRows = 50;

// Takes the last row of the bars and indicators, the previous close, and EMA21 three rows earlier
// for the slope test.
detail::TrendDay day_facts(const Frame& df, const USIndicators& ind) {
  const std::size_t n = df.rows();
  const std::span<const double> close = df.values("close");
  return {.open = df.values("open")[n - 1],
          .high = df.values("high")[n - 1],
          .low = df.values("low")[n - 1],
          .close = close[n - 1],
          .prev_close = close[n - 2],
          .volume = df.has_column("volume") ? df.values("volume")[n - 1] : 1.0,
          .ema10 = ind.ema10[n - 1],
          .ema21 = ind.ema21[n - 1],
          .ema21_3_back = ind.ema21[n - 4],
          .ema50 = ind.ema50[n - 1],
          .ema200 = ind.ema200[n - 1],
          .atr14 = ind.atr14[n - 1],
          .donchian_high_20 = ind.donchian_high_20[n - 1],
          .er10 = ind.er10[n - 1],
          .vol_ma20 = ind.vol_ma20[n - 1],
          .adx14 = ind.adx14[n - 1]};
}

// No reasons at all yields the neutral waiting text; otherwise the reasons are joined with " | ".
std::string joined(const std::vector<std::string>& reasons) {
  return reasons.empty() ? "观望蓄势" : text::join(reasons, " | ");
}

}  // namespace

USTrendMomentumSignal get_us_trend_momentum_signal(const Frame& df, std::string_view symbol_arg,
                                                   const Frame* market_df, std::optional<double> current_highest,
                                                   std::optional<double> pnl_max_pct,
                                                   std::optional<double> trailing_stop, const NamedArgs& options) {
  // Options naming any of the explicit parameters raise TypeError, reported under this function's
  // name.
  options.reject_multiple({"df", "symbol", "market_df", "current_highest", "pnl_max_pct", "trailing_stop"},
                          "get_us_trend_momentum_signal");
  const DatedBars bars(df, "df");
  // market_df may be null; market.get() then passes the null on to trend_momentum_signal.
  const DatedBars market(market_df, "market_df");
  return detail::trend_momentum_signal(*bars, symbol_arg, market.get(), current_highest, pnl_max_pct, trailing_stop,
                                       options);
}

USTrendMomentumSignal detail::trend_momentum_signal(const Frame& df, std::string_view symbol_arg,
                                                    const Frame* market_df, std::optional<double> current_highest,
                                                    std::optional<double> pnl_max_pct,
                                                    std::optional<double> trailing_stop, const NamedArgs& options) {
  (void)pnl_max_pct;  // accepted; no output depends on it
  // An empty symbol is reported as "TARGET".
  const std::string symbol = symbol_arg.empty() ? "TARGET" : std::string(symbol_arg);
  const std::string date = signal_engines::_extract_date_str(df);
  // Short tables return early with only symbol, date, reason and state set, so the stop is 0 and
  // the details stay an empty object.
  if (df.rows() < kTrendMinRows)
    return USTrendMomentumSignal(
        {.symbol = symbol, .date = date, .reason = "历史数据不足50根K线", .state = "INSUFFICIENT_DATA"});

  const USIndicators ind = us_indicators(df);
  const detail::TrendDay day = day_facts(df, ind);
  // Without a market table the gate has no data and allows, as with a short one.
  const GateResult market = market_regime_gate(table_or_empty(market_df));
  const GateResult weekly = check_us_weekly_tide(df);
  // The entry price comes from options, not a parameter, so the profit-based multiple only
  // tightens when the caller sets it.
  const detail::TrendPosition position{current_highest, trailing_stop, options.get_optional_real("entry_price")};
  // The strategy type is passed as "trend" here, so an option of that name is refused inside the
  // heat check.
  const HeatRejection heat = detail::heat_rejection(df, "trend", market_df, options);
  const detail::TrendDecision decision = detail::decide_us_trend_day(day, position, market, weekly, heat);

  // Keys are inserted in this order, and the tests expect exactly this order from items().
  Value details = Value::object();
  details["ema10"] = day.ema10;
  details["ema21"] = day.ema21;
  details["ema50"] = day.ema50;
  details["atr14"] = day.atr14;
  details["er10"] = day.er10;
  details["donchian_high_20"] = day.donchian_high_20;
  details["bias_to_ema21"] = decision.bias_to_ema21;
  details["market_ok"] = market.first;
  details["weekly_ok"] = weekly.first;
  details["chandelier_stop"] = decision.chandelier_stop;
  details["heat_filter"] = *heat.info;
  return USTrendMomentumSignal({.symbol = symbol,
                                .date = date,
                                .buy_signal = decision.buy,
                                .sell_signal = decision.sell,
                                .signal_tier = decision.tier,
                                .stop_loss = round_half_even(decision.active_stop, 4),
                                .take_profit = 0.0,
                                .reason = joined(decision.reasons),
                                .state = decision.state,
                                .details = &details});
}

}  // namespace velora::us_playbook
