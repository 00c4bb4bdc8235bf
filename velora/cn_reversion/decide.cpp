// The decision of day T from its inputs: a held position is promoted through its three
// stages and tested for its exits; a flat symbol goes through the stop-out cooldown, the
// weekly oversold gate, the daily triggers, the tier and stop of a buy, and the vezo veto.
// The single-day signal and the simulation both call decide(), so the rules live here once.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "velora/cn_reversion/internal.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/internal.hpp"

namespace velora::cn_reversion::detail {

namespace {

// The larger of a and b, keeping a unless b > a: a missing candidate never replaces a stop.
double raise_to(double a, double b) { return b > a ? b : a; }

// The stage-1 hard stop around a reference price: the looser of the ATR stop and the
// structure stop under the recent weekly lows, never more than 6 % below the reference.
double hard_stop(double reference, double atr, double atr_sl_mult, double low3) {
  // With reference 10, ATR 0.25, multiplier 2 and low3 9.6: the ATR stop is 9.50 and the structure
  // stop is 9.312. The looser is 9.312, which the floor lifts to 9.40. With multiplier 1.5, ATR
  // 0.2 and low3 9.9, the looser is 9.603; it is above the floor and stands.
  const double atr_sl = reference - atr_sl_mult * atr;
  const double struct_sl = low3 * 0.97;
  const double looser = struct_sl < atr_sl ? struct_sl : atr_sl;  // a missing structure stop leaves the ATR stop
  return std::max(looser, reference * 0.94);
}

// ---- holding ------------------------------------------------------------------------------

struct Exit {
  // A default Exit means hold; reason is read only when sell is true.
  bool sell = false;
  std::string reason;
};

// Stage 1 only ever raises the stop. It first lifts it to the hard stop around the entry price,
// then to 0.2 % above entry once the close is 4 % up. The exits are then tested in a fixed order,
// so a take-profit outranks the time stop and both outrank the hard stop. The stop and details are
// written in place for hold_decision to report.
Exit stage1_rules(const DayInputs& in, const Holding& h, double& stop, Value& details) {
  // The anchor names the rule that last raised the stop; it stays HARD_STOP when neither raise
  // changed the carried stop.
  details["trailing_stop_anchor"] = "HARD_STOP";
  const double close = in.daily.close;
  const double calc_sl = hard_stop(h.entry_price, in.daily.atr, in.atr_sl_mult, in.weekly.low3);
  // A NaN hard stop (for a missing ATR) compares false and leaves the carried stop.
  if (calc_sl > stop) stop = calc_sl;
  // Entry 10 with a close of 10.40 gives exactly 0.04 and ratchets to 10.02; 10.39 does not. A
  // non-positive entry price skips the ratchet.
  if (h.entry_price > 0 && (close - h.entry_price) / h.entry_price >= 0.04) {
    const double breakeven = h.entry_price * 1.002;
    if (breakeven > stop) {
      stop = breakeven;
      details["trailing_stop_anchor"] = "BREAKEVEN_RATCHET";
    }
  }
  const auto& severe = in.scan.top_severe_hits;
  // Take-profit needs all three: more than 8 % above entry, a close no lower than 3 % under the
  // weekly middle band, and a severe top candle. Entry 10 and middle band 11 give 10.80 and 10.67,
  // so a close of 10.81 qualifies.
  if (close > h.entry_price * 1.08 && close >= in.weekly.bb_mid * 0.97 && !severe.empty())
    return {true, "Stage 1 触及中轨阻力区且出现强顶部形态 (" + text::join(severe, ",") + ") 止盈出场"};
  // Reaching the limit, not passing it, times out: a limit of 16 exits at 16 held weeks.
  if (h.holding_weeks >= in.holding_weeks_limit)
    return {true, "Stage 1 超时止损 (持仓已达 " + std::to_string(h.holding_weeks) + " 周仍未回归中轨，假设失效)"};
  // Strictly below: a close equal to the stop holds.
  if (close < stop) return {true, "跌破硬止损防守位 (" + fixed(stop, 4) + ")"};
  return {};
}

// Stage 2 has no time stop. The stop rises to the weekly EMA(10), and a top warning candle
// tightens it further to the daily EMA(5). A severe top exits before the stop break is checked.
Exit stage2_rules(const DayInputs& in, double& stop, Value& details) {
  details["trailing_stop_anchor"] = "WEEKLY_EMA10";
  stop = raise_to(stop, in.weekly.ema10);
  if (!in.scan.top_warning_hits.empty()) {
    stop = raise_to(stop, in.daily.ema5);
    details["trailing_stop_anchor"] = "DAILY_EMA5_TIGHTEN";
  }
  if (!in.scan.top_severe_hits.empty())
    return {true, "Stage 2 触发强顶部形态 (" + text::join(in.scan.top_severe_hits, ",") + ") 止盈离场"};
  // The reason names the weekly EMA10 even when the daily EMA5 raised the stop; the printed figure
  // is the stop actually broken.
  if (in.daily.close < stop) return {true, "Stage 2 跌破 Weekly EMA10 动态跟踪止盈线 (" + fixed(stop, 4) + ")"};
  return {};
}

// Stage 3 trails the weekly EMA(20). When the week is overbought (RSI above 75 or CCI above 150,
// both strict), it also raises the stop to the EMA(10) and ignores top candles.
Exit stage3_rules(const DayInputs& in, double& stop, Value& details) {
  details["trailing_stop_anchor"] = "WEEKLY_EMA20";
  stop = raise_to(stop, in.weekly.ema20);
  const WeeklyValues& w = in.weekly;
  if (w.rsi > 75.0 || w.cci > 150.0) {
    stop = raise_to(stop, w.ema10);
    details["trailing_stop_anchor"] = "WEEKLY_EMA10_OVERBOUGHT";
    // Overbought: only the EMA(10) break exits; a top candle alone does not.
    if (in.daily.close < stop)
      return {true, "Stage 3 周线极端超买 (Weekly RSI=" + fixed(w.rsi, 1) + ", CCI=" + fixed(w.cci, 1) +
                        ") 且跌破 Weekly EMA10 锁定主升浪利润"};
    return {};
  }
  // Not overbought: a severe top exits first, then the EMA(20) break is tested.
  if (!in.scan.top_severe_hits.empty())
    return {true, "Stage 3 遭遇强顶部形态 (" + text::join(in.scan.top_severe_hits, ",") + ") 锁定主升浪利润"};
  if (in.daily.close < stop) return {true, "Stage 3 跌破 Weekly EMA20 趋势保护线 (" + fixed(stop, 4) + ")"};
  return {};
}

// Any carried stage below 2 is read as stage 1, then promoted by the day's close. It goes to 2 at
// the weekly middle band and, in the same call, on to 3 at the upper band, so a stage-1 close at
// the upper band lands in stage 3. A missing band compares false and promotes nothing. The
// holding_stage detail is overwritten only on promotion, so an unpromoted stage 0 still reports 0.
CnReversionSignal hold_decision(DayInputs& in, const std::string& symbol, const Holding& h) {
  std::int64_t stage = h.holding_stage > 1 ? h.holding_stage : 1;
  const double close = in.daily.close;
  if (stage == 1 && close >= in.weekly.bb_mid) {
    stage = 2;
    in.details["holding_stage"] = 2;
  }
  if (stage == 2 && close >= in.weekly.bb_upper) {
    stage = 3;
    in.details["holding_stage"] = 3;
  }
  // The stage rules start from the carried stop and can only raise it.
  double stop = h.current_stop_loss;
  Exit exit;
  // Stages of 4 or more have no rules: the carried stop, the "HARD_STOP" anchor, no exit.
  if (stage == 1) exit = stage1_rules(in, h, stop, in.details);
  else if (stage == 2) exit = stage2_rules(in, stop, in.details);
  else if (stage == 3) exit = stage3_rules(in, stop, in.details);

  const std::string stage_text = std::to_string(stage);
  // The stop is reported rounded half-to-even at 4 places; take_profit is always 0 for a held
  // position.
  SignalFields f{.buy_signal = false,
                 .sell_signal = exit.sell,
                 .stop_loss = round_half_even(stop, 4),
                 .take_profit = 0.0,
                 .reason = exit.sell ? exit.reason : "Stage " + stage_text + " 持仓跟踪中",
                 .state = "HOLDING_STAGE_" + stage_text,
                 .symbol = symbol,
                 .date = in.date};
  if (exit.sell) f.signal_tier = "SELL";
  CnReversionSignal signal(std::move(f), Value(stage));
  // The day's details map is moved into the signal, so in.details is empty afterwards.
  signal_engines::detail::move_details_in(signal, std::move(in.details));
  return signal;
}

// ---- entry --------------------------------------------------------------------------------

bool in_reversal_family(const std::string& eng) {
  // Matches exact codes only; scan_stop_outs lower-cases the engine first, so MR and S2 qualify.
  for (std::string_view code : {"engine2", "s2", "reversal", "cn_reversion", "mr"})
    if (eng == code) return true;
  return false;
}

// A trade's "return_pct" compared with 0: numbers (bools as 0 / 1) only.
double return_sign_value(const Value& trade) {
  // An absent return_pct reads as 0, which scan_stop_outs takes as a non-loss that ends the run.
  const Value* r = trade.contains("return_pct") ? &trade["return_pct"] : nullptr;
  if (r == nullptr) return 0.0;
  if (r->is_number() || r->is_boolean()) return as_real(*r, "return_pct");
  // Text, null or any other kind raises TypeError instead of comparing.
  throw TypeError("'<' not supported between instances of '" + std::string(type_name(*r)) + "' and 'int'");
}

bool is_stop_out_reason(const Value& trade) {
  // A trade without exit_reason is no stop-out; a non-text one raises TypeError.
  if (!trade.contains("exit_reason")) return false;
  const Value& r = trade["exit_reason"];
  if (!r.is_string()) throw TypeError("exit_reason must be text, not " + std::string(type_name(r)));
  const std::string& s = r.get_ref<const std::string&>();
  // Either marker counts. Of the exits in this file, the stage-1 time stop and hard stop and the
  // stage-2 and stage-3 break reasons carry one; the take-profit reasons carry neither.
  return s.find("止损") != std::string::npos || s.find("跌破") != std::string::npos;
}

Value entry_or_null(const Value& trade, std::string_view key) {
  const auto it = trade.find(key);
  // An absent key gives null, which scan_stop_outs treats as not yet filled.
  return it == trade.end() ? Value(nullptr) : *it;
}

std::optional<Timestamp> date_of(const Value& v) {
  // A non-text date gives nullopt; text is stripped of surrounding whitespace before parsing.
  if (!v.is_string()) return std::nullopt;
  return time::parse_general_date(text::strip(v.get_ref<const std::string&>()));
}

// Takes the day's details map over.
CnReversionSignal flat_signal(DayInputs& in, const std::string& symbol, std::string reason, std::string state,
                              bool vezo_vetoed = false) {
  // Only reason, state, symbol, date and the veto flag are set; every other field keeps
  // SignalFields' defaults.
  CnReversionSignal signal({.reason = std::move(reason),
                            .state = std::move(state),
                            .symbol = symbol,
                            .date = in.date,
                            .vezo_vetoed_buy = vezo_vetoed});
  signal_engines::detail::move_details_in(signal, std::move(in.details));
  return signal;
}

// The cooldown text when day T falls in a stop-out cooldown, nullopt otherwise. Whatever
// cannot be read (a date, the exit price, an index without dates) abandons the cooldown.
std::optional<std::string> cooldown_reason(const DayInputs& in, const StopOuts& stops, bool enable_shakeout,
                                           const DayHistory& history) {
  // No counted stop-out, or no usable last date, means no cooldown.
  if (stops.count <= 0 || !truthy(stops.last_date)) return std::nullopt;
  const std::optional<Timestamp> exit_dt = date_of(stops.last_date);
  const std::optional<Timestamp> curr_dt = time::parse_general_date(in.date);
  if (!exit_dt || !curr_dt) return std::nullopt;
  // The count is in bars of the history between the exit and day T, and it is what cd_len limits;
  // nullopt abandons the cooldown.
  const std::optional<std::size_t> since = history.rows_after(*exit_dt, *curr_dt);
  if (!since) return std::nullopt;
  const auto days = static_cast<std::int64_t>(*since);
  // One stop-out cools for 10 bars, two or more in a row for 20.
  const std::int64_t cd_len = stops.count <= 1 ? 10 : 20;
  double ema53 = history.close_ema(53);
  // Too short a history gives NaN. Taken as 0, it makes the close-under-EMA(53) test false, so
  // there is no cooldown.
  if (std::isnan(ema53)) ema53 = 0.0;
  const DailyValues& d = in.daily;
  // Cooling needs both fewer than cd_len bars since the exit and a close under the EMA(53). With
  // one stop-out, 9 bars cools and 10 does not.
  if (!(days < cd_len && d.close < ema53)) return std::nullopt;
  double ema10 = history.close_ema(10);
  // A missing EMA(10) becomes the close, so the close >= ema10 shakeout test passes.
  if (std::isnan(ema10)) ema10 = d.close;
  if (!stops.last_price.is_number()) return std::nullopt;  // no price to compare with
  const double price = stops.last_price.get<double>();
  const bool relief = d.close > price && d.is_solid_bull;
  // Shakeout release applies only when enabled. Either a solid bullish close above the stop-out
  // price releases, or, within the first seven bars (0 to 6), a solid bullish close at or above
  // the EMA(10).
  const bool shakeout = enable_shakeout && (relief || (days < 7 && d.close >= ema10 && d.is_solid_bull));
  // A low more than 3 % under the stop-out price also ends the cooldown: with a price of 10.00, a
  // low of 9.70 still cools and 9.69 does not.
  if (shakeout || !(d.low >= price * 0.97)) return std::nullopt;
  return "单边熊市止损冷却中 (" + std::to_string(days) + "/" + std::to_string(cd_len) + "天), 距前低" +
         fixed(price, 2) + "空间不足";
}

struct Triggers {
  bool a = false, b = false, c = false;
};

// A: a bottom candle weight of at least 0.8 with daily RSI under 48. B: RSI under 35 and not
// falling, with a stochastic golden cross whose %K is under 45. C: a previous MFI under 25
// recovering to at least 22 on a solid bullish day.
Triggers daily_triggers(const DayInputs& in) {
  const DailyValues& d = in.daily;
  const WeeklyValues& w = in.weekly;
  const double weight = in.scan.bottom_weight;
  Triggers t;
  t.a = weight >= 0.8 && d.rsi < 48.0;
  // A weekly waterfall (EMA(10) slope below -4 % and the close under the weekly EMA(10)) cancels
  // A. It does not when the weight is at least 1.2, the weekly MACD diverges or the day is solidly
  // bullish.
  const bool waterfall = w.ema10_slope < -0.04 && d.close < w.ema10;
  if (waterfall && weight < 1.2 && !w.macd_bull_div && !d.is_solid_bull) t.a = false;
  const bool golden_cross = d.prev_stoch_k <= d.prev_stoch_d && d.stoch_k > d.stoch_d && d.stoch_k < 45.0;
  t.b = d.rsi < 35.0 && d.rsi >= d.prev_rsi && golden_cross;
  t.c = d.prev_mfi < 25.0 && d.mfi >= 22.0 && d.is_solid_bull;
  return t;
}

// The gates run in order, each returning a flat signal: cooldown, weekly oversold, daily triggers,
// then the vezo veto. Vezo is consulted only after a trigger fires, and only a day that passes all
// gates buys.
CnReversionSignal entry_decision(DayInputs& in, const std::string& symbol, const Value* trade_history,
                                 const NamedArgs& options, const DayHistory& history) {
  const bool enable_cooldown = options.get_truthy("enable_cooldown", true);
  const bool enable_shakeout = options.get_truthy("enable_shakeout", true);
  if (enable_cooldown && trade_history != nullptr && trade_history->is_array() && !trade_history->empty()) {
    // scan_stop_outs sits outside the try, so its TypeErrors reach the caller; only the Errors of
    // cooldown_reason are swallowed.
    const StopOuts stops = scan_stop_outs(*trade_history);
    std::optional<std::string> cooling;
    try {
      cooling = cooldown_reason(in, stops, enable_shakeout, history);
    } catch (const Error&) {
      cooling.reset();  // the cooldown abandons itself on what it cannot read
    }
    if (cooling) return flat_signal(in, symbol, std::move(*cooling), "COOLDOWN");
  }

  const double rsi_threshold = option_real(options, "w_rsi_threshold", 38.0);
  const double cci_threshold = option_real(options, "w_cci_threshold", -90.0);
  const WeeklyValues& w = in.weekly;
  const DailyValues& d = in.daily;
  // Two of three weekly conditions pass the gate: the daily close or the week's last close at most
  // 2 % above the lower band, wRSI at or under its threshold (38 by default), and wCCI at or under
  // its threshold (-90 by default). RSI 38 with CCI -89.9 and a close far from the band is one hit
  // and waits.
  const bool touch_lower = d.close <= w.bb_lower * 1.02 || w.last_close <= w.bb_lower * 1.02;
  const int hits = int(touch_lower) + int(w.rsi <= rsi_threshold) + int(w.cci <= cci_threshold);
  if (hits < 2) {
    return flat_signal(in, symbol, "周线未进入超跌区 (wRSI=" + fixed(w.rsi, 1) + ", wCCI=" + fixed(w.cci, 1) + ")",
                       "WAITING_WEEKLY_OVERSOLD");
  }

  const Triggers t = daily_triggers(in);
  if (!t.a && !t.b && !t.c) {
    return flat_signal(in, symbol, "周线已超跌(wRSI=" + fixed(w.rsi, 1) + ")，等待日线形态或动量拐点触发",
                       "WAITING_DAILY_TRIGGER");
  }

  std::vector<std::string> reasons, combos;
  if (t.a) {
    combos.emplace_back("COMBO_A");
    reasons.push_back("TA-Lib形态(" + text::join(in.scan.bottom_hits, ",") + ", 权重=" + fixed(in.scan.bottom_weight, 1) +
                      ")");
  }
  if (t.b) {
    combos.emplace_back("COMBO_B");
    reasons.emplace_back("RSI超卖拐头+STOCH低位金叉");
  }
  if (t.c) {
    combos.emplace_back("COMBO_C");
    reasons.emplace_back("MFI资金回升+实体阳线");
  }
  // The divergence never triggers alone, but it adds a combo, so with one trigger it makes
  // MULTI_COMBO, and it lifts the tier to L3.
  if (w.macd_bull_div) {
    combos.emplace_back("MACD_DIVERGENCE");
    reasons.emplace_back("周线MACD底背离");
  }
  // combos is not empty here, because the no-trigger return above leaves at least one of A, B or
  // C.
  in.details["entry_mode"] = combos.size() >= 2 ? std::string("MULTI_COMBO") : combos.front();
  in.details["combos_hit"] = combos;
  const std::string full_reason = "【周线均值回归触发】周线超跌触轨(wRSI=" + fixed(w.rsi, 1) + ") + 日线" + text::join(reasons, " + ");
  // For a new entry, the hard stop is taken around the day's close instead of an entry price.
  const double init_sl = hard_stop(d.close, d.atr, in.atr_sl_mult, w.low3);
  // L3 needs A with B, a divergence, or a bottom weight of at least 1.5; B with C alone stays L2.
  const bool strong = (t.a && t.b) || w.macd_bull_div || in.scan.bottom_weight >= 1.5;

  const signal_engines::VezoCheck veto = history.vezo(symbol, options);
  // The vezo details are recorded before the veto is applied, so a rejected signal still carries
  // them, together with entry_mode and combos_hit.
  in.details["vezo_filter"] = veto.details ? *veto.details : Value::object();
  if (veto.rejected) return flat_signal(in, symbol, "韭菜指数拦截: " + veto.reason, "REJECTED_BY_VEZO_GAUGE", true);

  CnReversionSignal signal({.buy_signal = true,
                            .signal_tier = strong ? "L3" : "L2",
                            .stop_loss = round_half_even(init_sl, 4),
                            .take_profit = 0.0,
                            .reason = full_reason,
                            .state = "TRIGGERED_BUY",
                            .symbol = symbol,
                            .date = in.date});
  signal_engines::detail::move_details_in(signal, std::move(in.details));
  return signal;
}

}  // namespace

StopOuts scan_stop_outs(const Value& trade_history) {
  StopOuts out;
  // The scan walks from the last entry (the newest) back to the oldest. count is therefore the run
  // of family stop-outs since the family's latest non-losing trade.
  for (std::size_t k = trade_history.size(); k-- > 0;) {
    const Value& trade = trade_history[k];
    // Only entries reached before the run ends are checked; a non-map among them raises TypeError.
    if (!trade.is_object()) {
      throw TypeError("trade_history entries must be maps, not " + std::string(type_name(trade)));
    }
    const std::string eng =
        text::lower(trade.contains("entry_engine") ? signal_engines::detail::text_form(trade["entry_engine"]) : "");
    // Trades of other engines, and those without entry_engine, are skipped: they neither end nor
    // extend the run.
    if (!in_reversal_family(eng)) continue;
    const double ret = return_sign_value(trade);
    if (ret >= 0) break;  // a trade that did not lose ends the run of stop-outs
    if (!(ret < 0) || !is_stop_out_reason(trade)) continue;  // a missing result is neither
    ++out.count;
    // An absent date lets an older stop-out fill in both.
    if (out.last_date.is_null()) {
      out.last_date = entry_or_null(trade, "exit_date");
      out.last_price = entry_or_null(trade, "exit_price");
    }
  }
  return out;
}

// in is taken by value because both branches move its details map into the signal. trade_history
// may be null, and only the flat branch reads it.
CnReversionSignal decide(DayInputs in, const std::string& symbol, const Holding& position,
                         const Value* trade_history, const NamedArgs& options, const DayHistory& history) {
  if (position.is_holding) return hold_decision(in, symbol, position);
  return entry_decision(in, symbol, trade_history, options, history);
}

}  // namespace velora::cn_reversion::detail
