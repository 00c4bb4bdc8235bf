// One symbol scored into a radar result map: gathering (profile, market context, the core
// module, the four engines) and assembly (signals, vezo check, stops, tier and staleness,
// activity, state, anomaly, flags, advice, strike engine, the map).
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/text.hpp"
#include "velora/_basis/internal.hpp"
#include "velora/setup_radar/internal.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::setup_radar {

namespace detail {

namespace {

using signal_engines::StrategyEngine;

// Names an extra keyword may not take: the declared arguments and those the evaluation
// passes to the engines itself.
constexpr std::array<std::string_view, 12> kDeclared = {
    "df", "symbol", "name", "frequency", "market", "min_amount_ea", "min_vol_ratio", "min_pct_change",
    "weekly_mode", "market_context_df", "config", "quadrant_info"};
// Checked only after the bar-count test below, so a table too short to score returns the
// insufficient-data map even when kwargs carry one of these names. The evaluation sets each of
// them itself: state_res, current_support and tech_score for the breakout engine, asset_type for
// the oversold engine, use_multitimeframe for the adaptrend engine.
constexpr std::array<std::string_view, 5> kPassedOn = {"state_res", "current_support", "tech_score", "asset_type",
                                                        "use_multitimeframe"};

// One static empty object serves every fallback. Helpers can then return a const reference on a
// miss without it dangling, and no caller can change it.
const Value& empty_map() {
  static const Value m = Value::object();
  return m;
}

// The quadrant argument as a map: empty when absent, null or empty.
const Value& quadrant_map(const EvaluateOptions& o) {
  // Any other non-object value would be returned as it stands. gather_radar_evidence raises a
  // TypeError for such a value before any caller here reads it through evaluate_with.
  if (o.quadrant_info == nullptr || o.quadrant_info->is_null()) return empty_map();
  return *o.quadrant_info;
}

// The defaults stand for a quadrant map with no RS keys: a middle percentile of 50 and a flat
// slope.
struct QuadrantValues {
  std::string quadrant;
  std::string quadrant_cn;
  double rs_percentile = 50.0;
  double rs_slope = 0.0;
};

// A missing quadrant becomes "UNKNOWN", and a non-string one goes through text_form. Its label
// comes from QUADRANT_LABELS, with a fixed fallback label when the name is not listed there. The
// RS values are converted only when their keys are present; otherwise the struct defaults stay.
QuadrantValues quadrant_values(const Value& q) {
  QuadrantValues out;
  const auto it = q.find("quadrant");
  out.quadrant = it == q.end() ? std::string("UNKNOWN") : text_form(*it);
  const Value& labels = QUADRANT_LABELS();
  const auto lab = labels.find(out.quadrant);
  out.quadrant_cn = lab == labels.end() ? std::string("未分类") : lab->get<std::string>();
  if (auto p = q.find("rs_percentile"); p != q.end()) out.rs_percentile = to_float(*p, "rs_percentile");
  if (auto s = q.find("rs_slope"); s != q.end()) out.rs_slope = to_float(*s, "rs_slope");
  return out;
}

// A sub-map of the side-state result: empty when missing; another kind is a TypeError.
const Value& sub_map(const Value& m, const char* key) {
  // An absent key gives the shared empty map. A present null is not an object, so it raises the
  // TypeError as well.
  const auto it = m.find(key);
  if (it == m.end()) return empty_map();
  if (!it->is_object()) throw TypeError(std::string(key) + " must be a map, not " + std::string(type_name(*it)));
  return *it;
}

// The fallback applies only to an absent key. A present entry, null included, goes through
// to_float.
double real_or(const Value& m, const char* key, double fallback) {
  const auto it = m.find(key);
  return it == m.end() ? fallback : to_float(*it, key);
}

// Strings are taken verbatim and other kinds pass through text_form. An absent key yields the
// fallback.
std::string text_or(const Value& m, const char* key, std::string_view fallback) {
  const auto it = m.find(key);
  if (it == m.end()) return std::string(fallback);
  return it->is_string() ? it->get<std::string>() : text_form(*it);
}

// An event's raw entry, null when missing.
Value entry_or_null(const StrategySignalEvent& e, std::string_view key) {
  // Returns a copy of the raw entry, so the caller may move or keep it after the event is gone.
  const Value* v = e.find(key);
  return v != nullptr ? *v : Value(nullptr);
}

// An event's details: an empty map when missing, null or empty.
const Value& details_of(const StrategySignalEvent& e) {
  // Any non-object details value, such as null or a list, maps to the shared empty map. An empty
  // object is itself an object and is returned as it is.
  const Value& d = e.details();
  return d.is_object() ? d : empty_map();
}

// Numbers the map holds as a double where a false value (missing, none, zero) gives 0.0.
double falsy_real(const Value& m, const char* key) {
  // The truthiness test runs before conversion, so 0, false, null or an empty entry give 0.0
  // without calling to_float.
  const auto it = m.find(key);
  return it == m.end() || !truthy(*it) ? 0.0 : to_float(*it, key);
}
// Same rule for an entry already looked up on an event, where find returns a null pointer on a
// miss.
double falsy_real(const Value* v, const char* key) { return v == nullptr || !truthy(*v) ? 0.0 : to_float(*v, key); }

// A missing or falsy entry gives an empty list. A truthy non-array raises a TypeError, and each
// element is kept as text, with non-strings through text_form.
std::vector<std::string> text_list(const Value& m, const char* key) {
  std::vector<std::string> out;
  const auto it = m.find(key);
  if (it == m.end() || !truthy(*it)) return out;
  if (!it->is_array()) throw TypeError("'" + std::string(type_name(*it)) + "' object is not iterable (" + key + ")");
  out.reserve(it->size());
  for (const Value& x : *it) out.push_back(x.is_string() ? x.get<std::string>() : text_form(x));
  return out;
}

// A vezo score compared with a threshold: a score that is not a number is a TypeError.
bool at_least(const Value& score, double bound) {
  // Booleans pass the kind check along with numbers; strings, null, lists and maps raise. Callers
  // test the score for null before calling.
  if (!score.is_number() && !score.is_boolean())
    throw TypeError("'>=' not supported between instances of '" + std::string(type_name(score)) + "' and 'float'");
  return as_real(score, "vezo_score") >= bound;
}
// The vezo score written with one decimal for the reason texts; for example 80 gives "80.0".
std::string one_decimal(const Value& v) { return fixed(as_real(v, "vezo_score"), 1); }

// A sign is added unless the text already starts with '-'. Example: 0.034 gives "3.4" and then
// "+3.4%"; -0.02 gives "-2.0%".
std::string signed_percent(double x) {
  std::string s = fixed(x * 100.0, 1);
  if (s.empty() || s[0] != '-') s.insert(s.begin(), '+');
  return s + "%";
}

// NaN entries are skipped in both the sum and the count. Example: {2, NaN, 4} gives 3. An empty or
// all-NaN span gives NaN.
double mean_of_present(std::span<const double> x) {
  double sum = 0.0;
  std::size_t n = 0;
  for (double v : x)
    if (!std::isnan(v)) sum += v, ++n;
  return n ? sum / static_cast<double>(n) : kNaN;
}
// NaN entries are skipped, and an empty or all-NaN span sums to 0.
double sum_of_present(std::span<const double> x) {
  double sum = 0.0;
  for (double v : x)
    if (!std::isnan(v)) sum += v;
  return sum;
}

// The trend EMA at the last bar: the indicator over the filled closes, or the plain mean of
// the last `window` filled closes where the indicator has no value.
double trend_ema(std::span<const double> close, std::int64_t window) {
  // Filling forward and then backward gives interior gaps the previous close and leading gaps the
  // first present close. A column with no present value stays unfilled.
  const std::vector<double> filled = ops::bfill(ops::ffill(close));
  const ta::Reals ema = ta::EMA(filled, static_cast<int>(window));
  if (!ema.empty() && !std::isnan(ema.back())) return ema.back();
  // Fallback when the EMA's last value is NaN or it is empty. Example: 5 closes with a 20-bar
  // window average all 5 filled closes. An empty table gives NaN.
  const std::size_t w = window < 0 ? 0 : std::min(filled.size(), static_cast<std::size_t>(window));
  const auto tail = std::span<const double>(filled).last(w);
  double sum = 0.0;
  for (double v : tail) sum += v;
  return w ? sum / static_cast<double>(w) : kNaN;
}

// The trend EMA from the evaluation's book when the closes have no gap: the filled closes are
// then the closes themselves, whose library EMA the book has. Else none, and the item
// computes it.
std::optional<double> trend_ema_in(SeriesBook& book, std::span<const double> close, std::int64_t window) {
  // Scratch storage for library_ema_in. Without a book value assemble_radar_item falls back to
  // trend_ema over the frame's closes.
  std::vector<double> own;
  const auto ema = weekly_tide::detail::library_ema_in(&book, close, window, own);
  return ema ? std::optional<double>(ema->back()) : std::nullopt;
}

// ---- working values of one evaluation ------------------------------------------------------

struct Activity {
  // Neutral defaults: a ratio of 1, no change and no turnover.
  double daily_vol_ratio = 1.0, daily_change_pct = 0.0, daily_amount_ea = 0.0;
  double weekly_vol_ratio = 1.0, weekly_change_pct = 0.0, weekly_amount_ea = 0.0;
  double vol_ratio = 1.0, change_pct = 0.0, amount_ea = 0.0;
  bool is_vol_abnormal = false;
};

// Reads the last row unguarded, so the frame needs at least one row. The daily figures compare the
// last bar with the bars before it; the weekly figures compare the last vol_weekly_days bars with
// a longer base. The frequency then picks which set feeds vol_ratio, change_pct, amount_ea and the
// abnormal-volume test.
Activity activity(const Frame& df, const SetupRadarProfile& p, const std::string& frequency) {
  Activity a;
  const std::span<const double> close = df.values("close");
  const std::span<const double> vol = df.values("volume");
  const std::optional<std::span<const double>> amount =
      df.has_column("amount") ? std::optional(df.values("amount")) : std::nullopt;
  const std::size_t n = close.size();

  // The last bar against the vol_daily_window bars before it.
  const double last_vol = vol[n - 1];
  // Seeded with the last volume, so a one-row table gets a ratio of 1 when that volume is
  // positive. Example: n=30 and a window of 20 give from=9 and average bars 9..28. An all-NaN
  // window averages to NaN, fails the > 0 test, and gives a ratio of 1.
  double avg_vol = last_vol;
  if (n > 1) {
    const std::size_t w = p.vol_daily_window < 0 ? 0 : static_cast<std::size_t>(p.vol_daily_window);
    const std::size_t from = n - 1 > w ? n - 1 - w : 0;
    avg_vol = mean_of_present(vol.subspan(from, n - 1 - from));
  }
  a.daily_vol_ratio = avg_vol > 0 ? last_vol / avg_vol : 1.0;
  // A percent, not a fraction: closes 10 then 10.5 give 5.0.
  a.daily_change_pct = n > 1 ? (close[n - 1] - close[n - 2]) / close[n - 2] * 100.0 : 0.0;
  // Turnover scaled by AMOUNT_DIVISOR. The amount column is used when present; otherwise volume
  // times close stands in for it.
  a.daily_amount_ea = amount.has_value() ? (*amount)[n - 1] / AMOUNT_DIVISOR : last_vol * close[n - 1] / AMOUNT_DIVISOR;

  // The last week of daily bars against the earlier volume per five bars.
  const std::size_t w = std::min(n, p.vol_weekly_days < 0 ? std::size_t{0} : static_cast<std::size_t>(p.vol_weekly_days));
  const double week_vol = sum_of_present(vol.last(w));
  if (amount.has_value()) {
    a.weekly_amount_ea = sum_of_present(amount->last(w)) / AMOUNT_DIVISOR;
  } else {
    double turnover = 0.0;
    // Products that are NaN, from a missing volume or close, add nothing to the turnover.
    for (std::size_t i = n - w; i < n; ++i) {
      const double x = vol[i] * close[i];
      if (!std::isnan(x)) turnover += x;
    }
    a.weekly_amount_ea = turnover / AMOUNT_DIVISOR;
  }
  // Needs a close w bars before the last. With n <= w there is none, and the daily change is
  // reused.
  a.weekly_change_pct = n > w ? (close[n - 1] - close[n - 1 - w]) / close[n - 1 - w] * 100.0 : a.daily_change_pct;
  double base = 0.0;
  // With at least w+20 bars, the base is the earlier volume per five bars. Example: w=5, base days
  // 60 and n=100 give bars 35..94, count 60, divisor 12. The weekly ratio then compares the last 5
  // bars with an average 5-bar block. Shorter tables scale the daily average by 5 instead.
  if (n >= w + 20) {
    const std::size_t span_bars =
        (p.vol_weekly_base_days < 0 ? 0 : static_cast<std::size_t>(p.vol_weekly_base_days)) + w;
    const std::size_t from = n > span_bars ? n - span_bars : 0;
    const std::size_t to = n - w;
    const std::size_t count = to > from ? to - from : 0;
    base = sum_of_present(vol.subspan(from, count)) / std::max(static_cast<double>(count) / 5.0, 1.0);
  } else {
    base = avg_vol * 5.0;
  }
  a.weekly_vol_ratio = base > 0 ? week_vol / base : 1.0;

  // gather_radar_evidence accepts only "daily" or "weekly", so any non-daily value here is weekly.
  const bool daily = frequency == "daily";
  a.vol_ratio = daily ? a.daily_vol_ratio : a.weekly_vol_ratio;
  a.change_pct = daily ? a.daily_change_pct : a.weekly_change_pct;
  a.amount_ea = daily ? a.daily_amount_ea : a.weekly_amount_ea;
  const double floor = daily ? p.min_amount_ea_daily : p.min_amount_ea_weekly;
  // All three tests must hold. A min_pct_change of 0 or less switches the change test off;
  // otherwise the absolute change in percent must reach it, so -6 passes a floor of 5.
  a.is_vol_abnormal = a.amount_ea >= floor && a.vol_ratio >= p.min_vol_ratio &&
                      (p.min_pct_change <= 0.0 || std::abs(a.change_pct) >= p.min_pct_change);
  return a;
}

// score and macro_temp stay raw values, so a non-numeric score from kwargs reaches the comparisons
// unconverted.
struct Vezo {
  bool rejected = false;
  std::string reason;
  Value score;       // null: none
  Value macro_temp;  // null: none
};

// The rejection flag is set when any of the four events has state or status
// REJECTED_BY_VEZO_GAUGE. The filter details are taken from the first event, in the order given,
// whose vezo_filter is truthy. Keyword arguments override the details: vezo_score for the score,
// and for the temperature macro_vezo_temp before macro_temperature.
Vezo vezo_check(const std::array<const StrategySignalEvent*, 4>& events, const NamedArgs& kwargs) {
  Vezo z;
  for (const StrategySignalEvent* e : events) {
    const Value* state = e->find("state");
    const Value* status = e->find("status");
    if ((state != nullptr && is_text(*state, "REJECTED_BY_VEZO_GAUGE")) ||
        (status != nullptr && is_text(*status, "REJECTED_BY_VEZO_GAUGE"))) {
      z.rejected = true;
      break;
    }
  }
  // Stays on the shared empty map when no event carries filter details. A truthy non-map filter is
  // kept, and info_entry then answers null for every key.
  const Value* info = &empty_map();
  for (const StrategySignalEvent* e : events) {
    const Value& d = details_of(*e);
    const auto it = d.find("vezo_filter");
    if (it != d.end() && truthy(*it)) {
      info = &*it;
      break;
    }
  }
  auto info_entry = [&](const char* key) -> Value {
    if (!info->is_object()) return Value(nullptr);
    const auto it = info->find(key);
    return it == info->end() ? Value(nullptr) : *it;
  };
  if (kwargs.has("vezo_score")) z.score = *kwargs.find("vezo_score");
  else z.score = info_entry("vezo_score");
  if (kwargs.has("macro_vezo_temp")) z.macro_temp = *kwargs.find("macro_vezo_temp");
  else if (kwargs.has("macro_temperature")) z.macro_temp = *kwargs.find("macro_temperature");
  else z.macro_temp = info_entry("macro_vezo_temp");
  const Value reason = info_entry("rejection_reason");
  z.reason = reason.is_null() ? std::string() : reason.is_string() ? reason.get<std::string>() : text_form(reason);

  // A score of 75 or more rejects even when no event did. Example: score 80, no event rejection
  // and no reason give a rejection with a generated reason ending "(80.0分>=75)". An event
  // rejection keeps the reason from the details, which may be empty.
  if (!z.score.is_null() && at_least(z.score, 75.0) && !z.rejected) {
    z.rejected = true;
    if (z.reason.empty()) z.reason = "标的散户狂热站岗区(" + one_decimal(z.score) + "分>=75)";
  }
  return z;
}

struct Staleness {
  bool stale = false;
  std::string reason;
};

// Three tests run in order and the first hit returns: breakout age, distance above the EMA in
// ATRs, and gain from the anchor. Example: close 12, EMA 10 and ATR 0.5 give 4 ATRs, which is
// stale against a limit of 3. Anchor 10 and close 13 give 0.30, reported as "30%" against a limit
// of 0.25.
Staleness staleness(const StrategySignalEvent& breakout, const Value& right_side, const SetupRadarProfile& p,
                    double last_close, double ema, double anchor, double dist_to_anchor) {
  Staleness s;
  const double atr = real_or(right_side, "atr", 0.0);
  const auto bars_it = right_side.find("bars_since_confirmation");
  // A missing count defaults to -1, which never exceeds a non-negative bar limit.
  const Value bars = bars_it == right_side.end() ? Value(-1) : *bars_it;
  if (breakout.buy_signal()) {
    // The count is checked only when the breakout engine buys; without a buy a non-numeric count
    // is ignored.
    if (!bars.is_number() && !bars.is_boolean())
      throw TypeError("'>' not supported between instances of '" + std::string(type_name(bars)) + "' and 'int'");
    if (as_real(bars, "bars_since_confirmation") > static_cast<double>(p.stale_breakout_max_bars)) {
      s.stale = true;
      s.reason = "趋势突破信号已过" + text_form(bars) + "天（限制≤" + std::to_string(p.stale_breakout_max_bars) + "天）";
      return s;
    }
  }
  // A zero or negative ATR or EMA, or NaN in either, skips the distance test, since the comparison
  // is false.
  if (atr > 0 && ema > 0) {
    const double ratio = (last_close - ema) / atr;
    if (ratio > p.stale_ema20_atr_dist_max) {
      s.stale = true;
      s.reason = "价格偏离EMA" + std::to_string(p.ema_trend_window) + "达" + fixed(ratio, 1) + "倍ATR（限制≤" +
                 shortest(p.stale_ema20_atr_dist_max) + "）";
      return s;
    }
  }
  if (anchor > 0 && dist_to_anchor > p.stale_anchor_gain_max) {
    s.stale = true;
    s.reason = "距底部锚点已涨" + fixed(dist_to_anchor * 100.0, 0) + "%（限制≤" + fixed(p.stale_anchor_gain_max * 100.0, 0) +
               "%）";
  }
  return s;
}

struct Advice {
  // A short tag, an action text, and a text for a reader with no position.
  std::string tag, action, cash;
};

// Everything assembly works out before the map is written.
struct Verdict {
  // signals and stops
  bool has_buy = false, has_sell = false;
  Vezo vezo;
  double stop_loss = 0.0, take_profit = 0.0, last_close = 0.0, dist_to_support = 0.0;
  // tier, anchor, staleness
  double anchor = 0.0, dist_to_anchor = 0.0;
  // Taken as the engines report it, so it may be null or a value outside L1-L3.
  Value tier;
  Staleness stale;
  Activity act;
  // state
  std::string side_code, bottom_state, curr_state, oversold_status;
  bool right_flag = false;
  // assemble_radar_item sets ema20 before tier_and_staleness, whose staleness test reads it.
  double ema20 = 0.0, dist_to_ema20 = 0.0;
  // Filled by classify_anomaly before flags. flags and the result map read its keys with at.
  Value anomaly;
  double bottom_score = 0.0;
  bool qualified_oversold = false;
  bool is_opportunity = false, is_risk = false, is_observation = false, is_chasing = false, is_pullback = false;
  std::vector<std::string> risk_reasons, observation_reasons;
  // advice and strike
  QuadrantValues quad;
  Advice advice;
  std::vector<std::string> sources;
  std::string primary_source;
  // Set to an engine name only when some engine buys.
  Value strike_engine;  // null: none
  std::string strike_reason;
};

// Buy signals come from the breakout, reversal and adaptrend events, but sell signals only from
// breakout and adaptrend; the vezo check also reads the oversold event. The stop is the highest
// positive engine stop, for example 9.5, 0 and 9.8 give 9.8, else the support. The take-profit is
// the lowest positive one, else 0. sources_and_strike may later replace the stop.
void signals_and_stops(const RadarEvidence& ev, const NamedArgs& kwargs, const Frame& df, Verdict& v) {
  v.has_buy = ev.breakout.buy_signal() || ev.reversal.buy_signal() || ev.adaptrend.buy_signal();
  v.has_sell = ev.breakout.sell_signal() || ev.adaptrend.sell_signal();
  v.vezo = vezo_check({&ev.breakout, &ev.reversal, &ev.adaptrend, &ev.oversold}, kwargs);

  double stop = 0.0;
  bool any_stop = false;
  double take = 0.0;
  bool any_take = false;
  for (const StrategySignalEvent* e : {&ev.breakout, &ev.reversal, &ev.adaptrend}) {
    const double s = e->stop_loss();
    if (s > 0) stop = any_stop ? std::max(stop, s) : s, any_stop = true;
  }
  for (const StrategySignalEvent* e : {&ev.breakout, &ev.reversal, &ev.adaptrend}) {
    const double t = e->take_profit();
    if (t > 0) take = any_take ? std::min(take, t) : t, any_take = true;
  }
  v.stop_loss = any_stop ? stop : ev.support;
  v.take_profit = any_take ? take : 0.0;
  const std::span<const double> close = df.values("close");
  v.last_close = close.back();
  // A fraction of the support: close 11 over support 10 gives 0.1, and no support gives 0.
  v.dist_to_support = ev.support > 0 ? (v.last_close - ev.support) / ev.support : 0.0;
}

void tier_and_staleness(const RadarEvidence& ev, const SetupRadarProfile& p, const Value& right_side,
                        const Value& bottom, Verdict& v) {
  // The anchor prefers a positive breakout level. Otherwise anchor_low is clamped at 0, with NaN
  // read as 0, so a missing anchor leaves dist_to_anchor at 0.
  const double anchor_low = real_or(bottom, "anchor_low", 0.0);
  const double breakout_level = real_or(right_side, "breakout_level", 0.0);
  v.anchor = breakout_level > 0 ? breakout_level : (std::isnan(anchor_low) ? 0.0 : std::max(anchor_low, 0.0));
  v.dist_to_anchor = v.anchor > 0 ? (v.last_close - v.anchor) / v.anchor : 0.0;

  auto priority = [](const Value& t) -> int {
    if (is_text(t, "L3")) return 3;
    if (is_text(t, "L2")) return 2;
    if (is_text(t, "L1")) return 1;
    return 0;
  };
  // Starts from the breakout tier; the other two replace it only with a strictly higher rank. A
  // tie keeps the earlier one. Example: null, L1, L2 gives L2.
  v.tier = entry_or_null(ev.breakout, "signal_tier");
  for (const StrategySignalEvent* e : {&ev.reversal, &ev.adaptrend}) {
    Value t = entry_or_null(*e, "signal_tier");
    if (priority(t) > priority(v.tier)) v.tier = std::move(t);
  }
  // Staleness is checked only for L3 and demotes a stale L3 to L2. It reads last_close and ema20,
  // so both must be set before this call.
  if (is_text(v.tier, "L3")) {
    v.stale = staleness(ev.breakout, right_side, p, v.last_close, v.ema20, v.anchor, v.dist_to_anchor);
    if (v.stale.stale) v.tier = "L2";
  }
}

// A BASE side code defers to the bottom-tracking state, which may be empty. For BASE, DECLINING or
// NO_SETUP the oversold status then overrides: TRIGGERED becomes OVERSOLD_STABILIZED, while
// WAITING_DAILY and OVERSOLD_ALERT are copied. An empty bottom state is not in that list and stays
// empty.
void radar_state(const RadarEvidence& ev, const Value& bottom, Verdict& v) {
  v.side_code = text_or(ev.side_state, "state", "BASE");
  const auto rs = ev.side_state.find("in_right_side");
  v.right_flag = rs != ev.side_state.end() && truthy(*rs);
  v.bottom_state = text_or(bottom, "state", "");
  v.curr_state = v.side_code == "BASE" ? v.bottom_state : v.side_code;
  v.oversold_status = text_or(ev.oversold.map(), "status", "NONE");
  if (v.curr_state == "BASE" || v.curr_state == "DECLINING" || v.curr_state == "NO_SETUP") {
    if (v.oversold_status == "TRIGGERED") v.curr_state = "OVERSOLD_STABILIZED";
    else if (v.oversold_status == "WAITING_DAILY" || v.oversold_status == "OVERSOLD_ALERT")
      v.curr_state = v.oversold_status;
  }
}

// Needs side_code, oversold_status, tier, anomaly, act and dist_to_ema20 already set. A qualified
// oversold setup waives both the sell-signal and the tech-score conditions of an opportunity. Risk
// reasons make the item risky. Observation reasons count only when there is no risk.
void flags(const RadarEvidence& ev, const SetupRadarProfile& p, const Frame& df, Verdict& v) {
  v.bottom_score = falsy_real(details_of(ev.oversold), "weekly_bottom_score");
  const bool os_wait = v.oversold_status == "TRIGGERED" || v.oversold_status == "WAITING_DAILY";
  v.qualified_oversold = os_wait && v.bottom_score >= 5.0 && v.side_code != "FAILED" && v.side_code != "BOTTOM_FAILED";

  const bool setup = v.right_flag || v.side_code == "RIGHT_CONFIRMED" || v.side_code == "RIGHT_ACTIVE" ||
                     v.side_code == "CANDIDATE" || v.bottom_state == "BOTTOM_MATURE" ||
                     v.bottom_state == "STARTUP_PREHEAT" || v.oversold_status == "TRIGGERED" ||
                     v.oversold_status == "WAITING_DAILY" || v.oversold_status == "OVERSOLD_ALERT" ||
                     is_text(v.tier, "L1") || is_text(v.tier, "L2") || is_text(v.tier, "L3");
  v.is_opportunity = setup && (!v.has_sell || v.qualified_oversold) &&
                     (ev.tech_score >= p.tech_score_cutoff || v.qualified_oversold);

  // Extreme means rejected with a score of at least 85. Such a score counts as a risk; a lower
  // rejection is only an observation.
  const bool vezo_extreme = v.vezo.rejected && !v.vezo.score.is_null() && at_least(v.vezo.score, 85.0);
  if (v.has_sell && !v.qualified_oversold) v.risk_reasons.emplace_back("触发卖出信号");
  if (v.side_code == "FAILED" || v.side_code == "BOTTOM_FAILED") v.risk_reasons.emplace_back("结构失效/破位");
  if (vezo_extreme) v.risk_reasons.push_back("散户极度癫狂(韭菜度" + one_decimal(v.vezo.score) + "分>=85)");
  v.is_risk = !v.risk_reasons.empty();

  if (v.side_code == "CANDIDATE") v.observation_reasons.emplace_back("右侧候选，等待突破确认");
  if (v.side_code == "RIGHT_EXTENDED") v.observation_reasons.emplace_back("趋势过度延伸，避免追高");
  if (is_text(v.anomaly.at("vol_anomaly_type"), "CHURNING_STAGNATION"))
    v.observation_reasons.emplace_back("高位巨量滞涨，警惕主力派发");
  if (ev.tech_score < p.tech_score_cutoff) v.observation_reasons.emplace_back("技术评分偏弱，等待修复");
  if (v.vezo.rejected && !vezo_extreme) v.observation_reasons.push_back("韭菜指数风控拦截: " + v.vezo.reason);
  v.is_observation = !v.is_risk && !v.observation_reasons.empty();

  // Chasing is judged only for RIGHT_ACTIVE without any buy signal. It holds when price sits
  // beyond the EMA limit, or beyond the smaller limit after two successive rises.
  if (v.side_code == "RIGHT_ACTIVE" && !v.has_buy) {
    // Three rising closes need three rows; a shorter table has none.
    const std::span<const double> c = df.values("close");
    const std::size_t n = c.size();
    const bool rising = n >= 3 && c[n - 1] > c[n - 2] && c[n - 2] > c[n - 3];
    v.is_chasing = v.dist_to_ema20 > p.chasing_ema20_dist_max || (rising && v.dist_to_ema20 > p.chasing_consecutive_up_dist);
  }
  // Example: close 10.1 over EMA 10 is 1% away, inside the 1.5% band. With vol_ratio at most 1.25
  // and no sell, a right-side state counts as a pullback.
  v.is_pullback = (v.right_flag || v.side_code == "RIGHT_CONFIRMED" || v.side_code == "RIGHT_ACTIVE") && !v.has_sell &&
                  std::abs(v.dist_to_ema20) <= 0.015 && v.act.vol_ratio <= 1.25;
}

Advice advice(const RadarEvidence& ev, const std::string& market, const Verdict& v) {
  // Written from the preliminary stop, because assemble_radar_item calls advice before
  // sources_and_strike replaces the stop.
  const std::string stop = fixed(v.stop_loss, 3);
  const std::string ema = fixed(v.ema20, 3);
  // The first matching branch wins, in this order: risk, vezo rejection, oversold trigger or
  // reversal buy, pullback, fresh L3 buy, RIGHT_ACTIVE, stale, then the L2-like and L1-like codes
  // by quadrant, opportunity, and default. The code tests below compare side_code, not curr_state.
  if (v.is_risk) {
    if (v.vezo.rejected && !v.vezo.score.is_null() && at_least(v.vezo.score, 85.0)) {
      const std::string s = one_decimal(v.vezo.score);
      return {"🛑 散户癫狂·极度风险", "🛑 散户极度癫狂: 标的韭菜度达 " + s + " 分，高位站岗风险极高，坚决规避",
              "🛑 散户极度癫狂: 标的韭菜度达 " + s + " 分，高位加速诱多，空仓坚决不接飞刀"};
    }
    const std::string reason = v.risk_reasons.empty() ? std::string("结构破位") : v.risk_reasons.front();
    return {"🛑 风险破位·坚决避", "🛑 风险规避: " + reason + "，空仓坚决不接飞刀",
            "🛑 风险规避: 结构破位或触发卖出，空仓坚决不接飞刀"};
  }
  if (v.vezo.rejected) {
    const std::string reason = v.vezo.reason.empty() ? std::string("散户热度偏高") : v.vezo.reason;
    const std::string heat = v.vezo.score.is_null() ? std::string("过热") : one_decimal(v.vezo.score) + " 分";
    return {"🌋 情绪过热·防追高", "🌋 情绪过热: " + reason + "，空仓严禁追高，耐受降温",
            "🌋 情绪过热: 散户狂热度达 " + heat + "，空仓严禁追高，等待情绪降温或回踩均线支撑"};
  }
  if (v.oversold_status == "TRIGGERED" || ev.reversal.buy_signal()) {
    return {"⚡ 超跌反转买点", "⚡ 极限反转: 超跌底分型确立，左侧企稳狙击，建议止损位 " + stop,
            "⚡ 极限超跌反转: 指标深度超跌且底部形态确立，盈亏比极高，建议止损位 " + stop};
  }
  if (v.is_pullback) {
    return {"🌟 回踩企稳买点", "🌟 黄金二买: 缩量回踩 EMA20(" + ema + ") 企稳，可分批布局",
            "🌟 黄金第二买点: 缩量回踩 EMA20 企稳 (支撑价约 " + ema + ")，盈亏比优异，可分批布局"};
  }
  // A fresh L3 buy in market CN advises waiting for a pullback; other markets get a first-entry
  // buy with the stop.
  if (v.has_buy && is_text(v.tier, "L3") && !v.stale.stale) {
    if (market == "CN")
      return {"⏳ 突破确立·等回踩", "⏳ 突破确立: 放量突破确立，空仓严禁追高，等缩量回踩 EMA20(约" + ema + ")",
              "⏳ 突破确立: 放量突破确立，持仓者继续持股，空仓严禁追高，等待缩量回踩 EMA20(约" + ema + ")"};
    return {"🟢 首发突破买点", "🟢 首发买点: 突破确立，建议止损位 " + stop,
            "🟢 空仓首发买点: 触发 L3 突破买点，建议严格设置初始止损位 " + stop};
  }
  if (v.side_code == "RIGHT_ACTIVE") {
    // Example: close 10.3 over EMA 10 is 0.03, beyond 0.025, so the text reports "+3.0%".
    if (v.is_chasing || v.dist_to_ema20 > 0.025) {
      const std::string dev = signed_percent(v.dist_to_ema20);
      return {"⏳ 趋势在途·等回踩", "⏳ 趋势在途: 严禁追高(乖离" + dev + ")，空仓等回踩 EMA20(约" + ema + ")",
              "⚠️ 趋势虽好但空仓严禁追高: 乖离率偏大 (" + dev + ")，持仓者继续持股，空仓等待回踩 EMA20 (约 " + ema + ")"};
    }
    return {"⏳ 顺势跟踪·等回踩", "⏳ 顺势跟踪: 均线上方健康运行，空仓等待回踩 EMA20(约" + ema + ")",
            "⏳ 顺势跟踪: 均线上方健康运行，持仓者继续持有，空仓等待回踩 EMA20 (约 " + ema + ")"};
  }
  if (v.stale.stale) {
    return {"⏳ 信号钝化·防追高", "⏳ 信号钝化: 突破超期/延伸(" + v.stale.reason + ")，防追高，等新中枢",
            "⏳ 信号钝化老化: 突破已超期/偏离过大 (" + v.stale.reason + ")，防追高，等待新中枢"};
  }
  const std::string& q = v.quad.quadrant;
  if (is_text(v.tier, "L2") || v.side_code == "RIGHT_CONFIRMED" || v.side_code == "BOTTOM_MATURE" ||
      v.side_code == "OVERSOLD_STABILIZED") {
    if (q == "LEADING" || q == "RECOVERING")
      return {"👀 领涨蓄势·等突破", "👀 强势蓄势: 临近突破，加入自选等待放量点火 (首发一买)",
              "👀 强势蓄势: 相对大盘走强且形态临界，加入重点自选等待放量突破"};
    return {"⚠️ 弱势企稳·察后效", "⚠️ 弱势企稳: 底部反弹但板块偏弱，观察突破持续性",
            "⚠️ 弱势企稳: 虽有企稳形态但处于弱势象限，建议小仓位或观察放量确认"};
  }
  if (is_text(v.tier, "L1") || v.side_code == "CANDIDATE" || v.side_code == "STARTUP_PREHEAT" ||
      v.side_code == "WAITING_DAILY" || v.side_code == "OVERSOLD_ALERT") {
    // Inside the L1-like group, a qualified oversold setup takes precedence over the quadrant
    // branches.
    if (v.qualified_oversold) {
      const std::string s = fixed(v.bottom_score, 1);
      return {"⏳ 超跌筑底·等右侧", "⏳ 超跌筑底: 周线企稳(分值" + s + ")，耐磨底或等待右侧放量",
              "⏳ 超跌筑底: 周线筑底评分达标(" + s + "分)，耐心跟踪，等待右侧放量信号"};
    }
    if (q == "LEADING")
      return {"👀 领涨候选·等右侧", "👀 领涨候选: 相对大盘走强，列入自选等待放量突破",
              "👀 领涨候选: 处于领涨象限，技术形态初现，列入监控等待右侧确立"};
    if (q == "RECOVERING")
      return {"👀 改善转强·等突破", "👀 改善转强: 板块动能回升，监控右侧放量突破",
              "👀 改善转强: 轮动动能正在修复，关注形态构筑与突破节点"};
    return {"⏳ 弱势磨底·多观望", "⏳ 弱势磨底: 相对偏弱，耐磨底或等待右侧放量",
            "⏳ 弱势磨底: 处于弱势/衰退象限，震荡筑底中，建议多看少动"};
  }
  if (v.is_opportunity)
    return {"👀 重点关注", "👀 重点蓄势: 列入监控自选，等待放量突破或回踩确认",
            "👀 重点蓄势监控: 形态初现，列入监控自选，等待放量突破或回踩确认"};
  return {"⚪ 常规观望", "⚪ 常规观望: 暂无确定性买点，保持空仓", "⚪ 常规观望: 暂无确定性买点，保持空仓"};
}

// Sources and labels follow engine order 1, 2, 3. With no buy the primary source names a
// state-machine chance when an opportunity exists, else none. The strike preference is: reversal,
// then breakout with adaptrend, then adaptrend, then breakout.
void sources_and_strike(const RadarEvidence& ev, Verdict& v) {
  const bool b1 = ev.breakout.buy_signal();
  const bool b2 = ev.reversal.buy_signal();
  const bool b3 = ev.adaptrend.buy_signal();
  std::vector<std::string> labels;
  if (b1) v.sources.emplace_back("ENGINE1"), labels.emplace_back("Engine 1 (右侧突破)");
  if (b2) v.sources.emplace_back("ENGINE2"), labels.emplace_back("Engine 2 (周线均值回归)");
  if (b3) v.sources.emplace_back("ENGINE3"), labels.emplace_back("Engine 3 (Adaptrend趋势)");
  v.primary_source = labels.empty() ? std::string(v.is_opportunity ? "状态机机会" : "无机会") : text::join(labels, " + ");

  v.strike_engine = nullptr;
  // The recommended engine's own stop replaces the preliminary one, even an unset 0.0.
  if (b2) {
    v.strike_engine = "ENGINE2";
    v.strike_reason = "⚡ 左侧极限超跌拐点确立，盈亏比极高，优先执行左侧企稳狙击";
    v.stop_loss = ev.reversal.stop_loss();
  } else if (b3 && b1) {
    v.strike_engine = "ENGINE3";
    v.strike_reason = "🧭 右侧形态突破与 Adaptrend 自适应趋势共振，顺势主升浪启动";
    const double s1 = ev.breakout.stop_loss(), s3 = ev.adaptrend.stop_loss();
    // Example: breakout stop 9.6 and adaptrend stop 9.8 give 9.8, the higher of the two.
    v.stop_loss = s1 > s3 ? s1 : s3;
  } else if (b3) {
    v.strike_engine = "ENGINE3";
    v.strike_reason = "🧭 Adaptrend 多周期自适应趋势共振，优先执行右侧自适应顺势跟随";
    v.stop_loss = ev.adaptrend.stop_loss();
  } else if (b1) {
    v.strike_engine = "ENGINE1";
    v.strike_reason = "🧭 右侧放量形态突破确立，顺势主升浪启动";
    v.stop_loss = ev.breakout.stop_loss();
  } else {
    v.strike_reason = "暂无明确推荐出击引擎";
  }
}

// The comparison is case-insensitive, but the returned text keeps its case: "early_bird" gives
// "EARLY_BIRD", while "Manual" stays "Manual". A daily signal of EARLY_BIRD_SNIPE also gives
// "EARLY_BIRD". A missing or falsy mode gives "". A truthy non-list daily_signals raises through
// text_list.
std::string entry_mode(const Value& details) {
  const auto it = details.find("entry_mode");
  const std::string m = it == details.end() || !truthy(*it) ? std::string()
                        : it->is_string()                    ? it->get<std::string>()
                                                             : text_form(*it);
  std::string up = m;
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  bool snipe_signal = false;
  for (const std::string& s : text_list(details, "daily_signals")) snipe_signal = snipe_signal || s == "EARLY_BIRD_SNIPE";
  return up == "EARLY_BIRD" || up == "EARLY_BIRD_SNIPE" || snipe_signal ? std::string("EARLY_BIRD") : m;
}

// Whether a call of the bundle is still the given real operation (a test may replace it).
template <class Signature, class Real>
bool radar_call_is(const std::function<Signature>& call, Real* real) {
  // target yields a pointer only when the std::function holds exactly a function pointer of type
  // Real*. A lambda or another callable gives null and so false.
  Real* const* held = call.template target<Real*>();
  return held != nullptr && *held == real;
}

}  // namespace

// With no override the reference is to the config or the default profile itself. With any override
// it points into storage, which must outlive its use. One min_amount_ea override sets the general,
// daily and weekly floors together.
const SetupRadarProfile& profile_in_effect(const EvaluateOptions& o, std::optional<SetupRadarProfile>& storage) {
  const SetupRadarProfile& base = o.config != nullptr ? *o.config : DEFAULT_RADAR_PROFILE;
  if (!o.min_vol_ratio && !o.min_pct_change && !o.min_amount_ea) return base;
  storage = base;
  if (o.min_vol_ratio) storage->min_vol_ratio = *o.min_vol_ratio;
  if (o.min_pct_change) storage->min_pct_change = *o.min_pct_change;
  if (o.min_amount_ea) {
    storage->min_amount_ea = *o.min_amount_ea;
    storage->min_amount_ea_daily = *o.min_amount_ea;
    storage->min_amount_ea_weekly = *o.min_amount_ea;
  }
  return *storage;
}

std::optional<_basis::MarketMedians> market_context(const Frame* market_df, const SetupRadarProfile& p) {
  // Returns none without a market table or with fewer rows than market_context_min_bars.
  if (market_df == nullptr || static_cast<std::int64_t>(market_df->rows()) < p.market_context_min_bars)
    return std::nullopt;
  try {
    const std::span<const double> close = market_df->values("close");
    if (close.empty()) throw IndexError("single positional indexer is out-of-bounds");
    // The rolling extreme at the last row: NaN unless the window is full of present values.
    auto last_extreme = [&](std::int64_t window, bool high) {
      // Thrown inside the try, so a non-positive window gives no context rather than an error.
      if (window <= 0) throw ValueError("window must be an integer 0 or greater");
      const std::size_t w = static_cast<std::size_t>(window);
      if (close.size() < w) return kNaN;
      const auto tail = close.last(w);
      return (high ? ops::rolling_max(tail, w, w) : ops::rolling_min(tail, w, w)).back();
    };
    const double last = close.back();
    const double peak = last_extreme(p.market_drawdown_window, true);
    _basis::MarketMedians m;
    // Example: peak 100 and last 90 give a drawdown of 0.1. A NaN peak, from a window not yet
    // full, fails the test and gives 0.
    m.drawdown = peak > 0 ? (peak - last) / peak : 0.0;
    const double low = last_extreme(p.market_range_window, false);
    const double high = last_extreme(p.market_range_window, true);
    // Example: low 80, high 100 and last 90 give 0.5. A flat or NaN range also gives 0.5.
    m.close_60d_pct = high > low ? (last - low) / (high - low) : 0.5;
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace real {

// Thin forwarder. The filled SideBar is passed on to the pre-screen through its side option.
Value side_state(const Frame& df, const _basis::SideStateOptions& o, _basis::SideBar& last) {
  return _basis::detect_side_state(df, o, last);
}

Value pre_screen(const Frame& df, const _basis::PreScreenOptions& o) { return _basis::pre_screen_and_scan(df, o); }

double last_support(const Frame& df) { return _basis::detail::last_support(df); }

// gather_radar_evidence compares the bundle's call with this function's address. While it matches,
// it skips the call and reaches the detail entry with the shared vezo readings.
StrategySignalEvent strategy_signal(const signal_engines::EngineSelector& e, const Frame* df,
                                    const std::optional<std::string>& symbol, const NamedArgs& args) {
  return signal_engines::get_strategy_signal(e, table_or_empty(df), symbol, args);
}

StrategySignalEvent extreme_reversal(const Frame* df, const NamedArgs& args) {
  return signal_engines::get_extreme_reversal_signal(table_or_empty(df), args);
}

}  // namespace real

// Built once, on first use, and shared by every public evaluation.
const RadarCalls& RadarCalls::standard() {
  static const RadarCalls calls{};
  return calls;
}

// Returned when the table is missing or too short. It holds fixed neutral values plus the quadrant
// fields, with the same rounding as the full result. It has fewer keys: no advice, EMA, strike or
// vezo entries.
Value insufficient_data_result(std::string_view symbol, const EvaluateOptions& o, const std::string& market) {
  const QuadrantValues q = quadrant_values(quadrant_map(o));
  Value m = Value::object();
  m["symbol"] = std::string(symbol);
  m["name"] = o.name;
  m["market"] = market;
  m["tech_score"] = 0.0;
  m["side_state"] = Value::object();
  m["category"] = "INSUFFICIENT_DATA";
  m["frequency"] = o.frequency;
  m["vol_ratio"] = 1.0;
  m["change_pct"] = 0.0;
  m["amount_ea"] = 0.0;
  m["daily_vol_ratio"] = 1.0;
  m["daily_change_pct"] = 0.0;
  m["daily_amount_ea"] = 0.0;
  m["weekly_vol_ratio"] = 1.0;
  m["weekly_change_pct"] = 0.0;
  m["weekly_amount_ea"] = 0.0;
  m["has_buy_signal"] = false;
  m["has_sell_signal"] = false;
  m["signal_tier"] = nullptr;
  m["signal_tier_cn"] = "无信号";
  m["is_stale"] = false;
  m["stale_reason"] = "";
  m["dist_to_support"] = 0.0;
  m["dist_to_anchor"] = 0.0;
  m["fixed_anchor_price"] = 0.0;
  m["stop_loss"] = 0.0;
  m["take_profit"] = 0.0;
  m["opp_sources"] = Value::array();
  m["primary_opp_source"] = "无机会";
  m["is_vol_abnormal"] = false;
  m["is_opportunity"] = false;
  m["is_risk"] = false;
  m["is_observation"] = false;
  m["risk_reason"] = "";
  m["observation_reason"] = "数据不足";
  m["is_chasing"] = false;
  m["curr_state_cn"] = "数据不足";
  m["prev_state_cn"] = "无";
  m["oversold_status"] = "NONE";
  m["oversold_drawdown"] = 0.0;
  m["oversold_bottom_score"] = 0.0;
  m["oversold_rebound_from_low"] = 0.0;
  m["oversold_tier"] = nullptr;
  m["oversold_weekly_signals"] = Value::array();
  m["oversold_daily_signals"] = Value::array();
  m["oversold_entry_mode"] = "";
  m["sig_oversold_stabilized"] = false;
  m["vol_anomaly_type"] = "NONE";
  m["vol_anomaly_cn"] = ANOMALY_LABELS().at("NONE");
  m["vol_zscore"] = 0.0;
  m["vol_percentile"] = 50.0;
  m["range_atr_ratio"] = 1.0;
  m["body_ratio"] = 0.5;
  m["quadrant"] = q.quadrant;
  m["quadrant_cn"] = q.quadrant_cn;
  m["rs_percentile"] = round_half_even(q.rs_percentile, 2);
  m["rs_slope"] = round_half_even(q.rs_slope, 4);
  return m;
}

// The call order carries data. signals_and_stops sets last_close, and ema20 is set before
// tier_and_staleness. curr_state must exist before the anomaly, and act and the anomaly before
// flags. advice runs before sources_and_strike, so the advice texts show the preliminary stop
// while the map holds the strike engine's stop. ev is taken by value so its side state can be
// moved into the map.
Value assemble_radar_item(const Frame& df, std::string_view symbol, const EvaluateOptions& o,
                          const SetupRadarProfile& p, const std::string& market, RadarEvidence ev,
                          const NamedArgs& kwargs) {
  Verdict v;
  signals_and_stops(ev, kwargs, df, v);
  // Either sub-map raises a TypeError when present but not a map.
  const Value& right_side = sub_map(ev.side_state, "right_side");
  const Value& bottom = sub_map(ev.side_state, "bottom_tracking");
  // The book's value when gathering found one, else the EMA computed from the frame's closes.
  v.ema20 = ev.trend_ema ? *ev.trend_ema : trend_ema(df.values("close"), p.ema_trend_window);
  tier_and_staleness(ev, p, right_side, bottom, v);
  v.act = activity(df, p, o.frequency);
  radar_state(ev, bottom, v);
  v.dist_to_ema20 = v.ema20 > 0 ? (v.last_close - v.ema20) / v.ema20 : 0.0;
  v.anomaly = classify_anomaly(
      df, {.cfg = &p, .vol_ratio = v.act.vol_ratio, .change_pct = v.act.change_pct, .dist_to_ema20 = v.dist_to_ema20,
            .side_state_code = v.curr_state, .oversold_status = v.oversold_status});
  flags(ev, p, df, v);
  v.quad = quadrant_values(quadrant_map(o));
  v.advice = advice(ev, market, v);
  sources_and_strike(ev, v);

  const Value& od = details_of(ev.oversold);
  // The result's keys are all distinct: each is appended in order, without a search of the
  // keys before it.
  constexpr std::size_t kResultKeys = 77;
  Value m = Value::object();
  // Entries are appended to the object's container directly, so the map keeps this insertion order
  // and no key lookup is made.
  auto& entries = static_cast<Value::object_t::Container&>(m.get_ref<Value::object_t&>());
  entries.reserve(kResultKeys);
  auto put = [&entries](std::string_view key) -> Value& { return entries.emplace_back(key, nullptr).second; };
  put("symbol") = std::string(symbol);
  put("name") = o.name;
  put("market") = market;
  put("tech_score") = ev.tech_score;
  put("side_state") = std::move(ev.side_state);  // read above, not below
  put("curr_state_cn") = get_radar_state_cn(v.curr_state);
  put("prev_state_cn") = deduce_radar_prev_state_cn(v.curr_state);
  put("frequency") = o.frequency;
  put("vol_ratio") = v.act.vol_ratio;
  put("change_pct") = v.act.change_pct;
  put("amount_ea") = v.act.amount_ea;
  put("daily_vol_ratio") = round_half_even(v.act.daily_vol_ratio, 2);
  put("daily_change_pct") = round_half_even(v.act.daily_change_pct, 2);
  put("daily_amount_ea") = round_half_even(v.act.daily_amount_ea, 2);
  put("weekly_vol_ratio") = round_half_even(v.act.weekly_vol_ratio, 2);
  put("weekly_change_pct") = round_half_even(v.act.weekly_change_pct, 2);
  put("weekly_amount_ea") = round_half_even(v.act.weekly_amount_ea, 2);
  put("has_buy_signal") = v.has_buy;
  put("has_sell_signal") = v.has_sell;
  put("signal_tier") = v.tier;
  {
    const Value& labels = SIGNAL_TIER_LABELS();
    // Only a string tier is looked up. Null, non-string or unlisted tiers get the no-signal label.
    const auto it = v.tier.is_string() ? labels.find(v.tier.get<std::string>()) : labels.end();
    put("signal_tier_cn") = it == labels.end() ? Value("无信号") : *it;
  }
  put("is_stale") = v.stale.stale;
  put("stale_reason") = v.stale.reason;
  put("dist_to_support") = round_half_even(v.dist_to_support, 4);
  put("dist_to_anchor") = round_half_even(v.dist_to_anchor, 4);
  put("fixed_anchor_price") = round_half_even(v.anchor, 4);
  put("ema20_price") = round_half_even(v.ema20, 4);
  put("dist_to_ema20") = round_half_even(v.dist_to_ema20, 4);
  put("is_pullback") = v.is_pullback;
  put("cash_advice") = v.advice.cash;
  put("action_advice") = v.advice.action;
  put("action_tag") = v.advice.tag;
  // The stop after sources_and_strike, rounded to four places, so it may differ from the stop in
  // the advice text.
  put("stop_loss") = round_half_even(v.stop_loss, 4);
  put("take_profit") = round_half_even(v.take_profit, 4);
  put("sig_breakout") = ev.breakout.buy_signal();
  put("sig_oversold") = ev.reversal.buy_signal();
  put("sig_adaptrend") = ev.adaptrend.buy_signal();
  put("opp_sources") = Value(v.sources);
  put("primary_opp_source") = v.primary_source;
  put("recommended_strike_engine") = v.strike_engine;
  put("recommended_strike_reason") = v.strike_reason;
  {
    const Value* regime = ev.adaptrend.find("regime");
    const Value* action = ev.adaptrend.find("action");
    const Value* disparity = ev.adaptrend.find("disparity");
    const Value* multiplier = ev.adaptrend.find("position_multiplier");
    // Each adaptrend entry falls back to a neutral default when the event lacks it.
    put("adaptrend_regime") = regime != nullptr ? *regime : Value("NO_DATA");
    put("adaptrend_action") = action != nullptr ? *action : Value("STAND_ASIDE");
    put("adaptrend_stop_loss") = ev.adaptrend.stop_loss();
    put("adaptrend_disparity") = disparity != nullptr ? *disparity : Value(0.0);
    put("adaptrend_position_multiplier") = multiplier != nullptr ? *multiplier : Value(1.0);
  }
  put("is_vol_abnormal") = v.act.is_vol_abnormal;
  put("is_opportunity") = v.is_opportunity;
  put("is_risk") = v.is_risk;
  put("is_observation") = v.is_observation;
  put("risk_reason") = text::join(v.risk_reasons, " / ");
  put("observation_reason") = text::join(v.observation_reasons, " / ");
  put("is_chasing") = v.is_chasing;
  put("oversold_status") = v.oversold_status;
  // Read from the event's own entry, not its details; a falsy value gives 0.
  put("oversold_drawdown") = falsy_real(ev.oversold.find("drawdown_pct"), "drawdown_pct");
  put("oversold_bottom_score") = v.bottom_score;
  put("oversold_rebound_from_low") = falsy_real(od, "rebound_from_low");
  put("oversold_tier") = entry_or_null(ev.oversold, "signal_tier");
  put("oversold_weekly_signals") = Value(text_list(od, "weekly_signals"));
  put("oversold_daily_signals") = Value(text_list(od, "daily_signals"));
  put("oversold_entry_mode") = entry_mode(od);
  put("sig_oversold_stabilized") = ev.oversold.buy_signal();
  // Copies six anomaly keys with at, so classify_anomaly must supply each one.
  for (const char* key : {"vol_anomaly_type", "vol_anomaly_cn", "vol_zscore", "vol_percentile", "range_atr_ratio",
                          "body_ratio"})
    put(key) = v.anomaly.at(key);
  // Repeats sig_oversold: both read the reversal engine's buy signal. sig_oversold_stabilized
  // reads the oversold event instead.
  put("has_oversold_buy_signal") = ev.reversal.buy_signal();
  put("quadrant") = v.quad.quadrant;
  put("quadrant_cn") = v.quad.quadrant_cn;
  put("rs_percentile") = round_half_even(v.quad.rs_percentile, 2);
  put("rs_slope") = round_half_even(v.quad.rs_slope, 4);
  // Null when neither kwargs nor an event's filter details supplied a value.
  put("vezo_score") = v.vezo.score;
  put("macro_vezo_temp") = v.vezo.macro_temp;
  put("vezo_rejected") = v.vezo.rejected;
  put("vezo_rejection_reason") = v.vezo.reason;
  return m;
}

std::optional<RadarEvidence> gather_radar_evidence(const Frame* df, std::string_view symbol, const EvaluateOptions& o,
                                                   const NamedArgs& kwargs, const RadarCalls& calls,
                                                   signal_engines::detail::VezoPoolReading* pool) {
  // Argument checks come first and raise even when the table is too short to score.
  if (o.quadrant_info != nullptr && !o.quadrant_info->is_null() && !o.quadrant_info->is_object())
    throw TypeError("evaluate_setup_radar_item() argument 'quadrant_info' must be dict or None, not " +
                    std::string(type_name(*o.quadrant_info)));
  kwargs.reject_multiple(std::span<const std::string_view>(kDeclared), "evaluate_setup_radar_item");
  // Any other frequency raises, so activity sees only these two values.
  if (o.frequency != "weekly" && o.frequency != "daily") throw ValueError("frequency 必须是 'weekly' 或 'daily'");
  const std::string weekly_mode = o.weekly_mode.value_or("balanced");
  std::optional<SetupRadarProfile> storage;
  const SetupRadarProfile& p = profile_in_effect(o, storage);
  // A missing or short table yields no evidence, and finish_radar_item then returns the
  // insufficient-data map.
  if (df == nullptr || static_cast<std::int64_t>(df->rows()) < p.min_bars_required) return std::nullopt;
  kwargs.reject_multiple(std::span<const std::string_view>(kPassedOn), "evaluate_setup_radar_item");

  const std::optional<_basis::MarketMedians> context = market_context(o.market_context_df.get(), p);
  // The modules asked below read the same table: a series two of them compute alike (an
  // average of the close) is computed once, in this book.
  SeriesBook series(df);
  _basis::SideBar side_bar;
  // The trend engine reads the side-state map from its arguments, shared rather than copied.
  const auto side_state = std::make_shared<Value>(
      calls.side_state(*df, {.weekly_mode = weekly_mode, .market_medians = context, .series = &series}, side_bar));
  double tech_score = 0.0;
  {
    const Value screen = calls.pre_screen(*df, {.symbol = std::string(symbol),
                                                .mode = "all",
                                                .min_score = -10.0,
                                                .market_context_df = o.market_context_df,
                                                .side = &side_bar,
                                                .series = &series});
    // A non-map or empty screen leaves the tech score at 0, as does a screen without total_score.
    if (screen.is_object() && !screen.empty()) {
      const auto it = screen.find("total_score");
      tech_score = it == screen.end() ? 0.0 : as_real(*it, "total_score");
    }
  }
  // The latest support any bar has (0 when none): found from the end, not the whole table.
  const double last_support = calls.last_support(*df);
  // A NaN support is stored as 0, which the stop fallback and dist_to_support treat as no support.
  const double support = std::isnan(last_support) ? 0.0 : last_support;
  const std::optional<std::string> sym{std::string(symbol)};
  // The engines ask the vezo veto about the same table: its readings are made once here.
  signal_engines::detail::VezoTableReadings vezo_readings(*df, pool, &series);
  // Decided once for all three strategy engines. A replaced call, such as in a test, receives the
  // frame pointer and misses the shared vezo readings.
  const bool real_engines = radar_call_is(calls.strategy_signal, &real::strategy_signal);
  auto engine = [&](const signal_engines::EngineSelector& e, const NamedArgs& args) {
    return real_engines ? signal_engines::detail::strategy_signal(e, *df, sym, args, &vezo_readings)
                        : calls.strategy_signal(e, df, sym, args);
  };
  StrategySignalEvent breakout = [&] {
    NamedArgs args = kwargs;
    // Adds names that the kPassedOn check has just barred from kwargs, so they cannot clash.
    args.set_shared("state_res", side_state).set("current_support", support).set("tech_score", tech_score);
    return engine(StrategyEngine::ENGINE1_TREND, args);
  }();
  // The reversal engine gets kwargs unchanged.
  StrategySignalEvent reversal = engine(StrategyEngine::ENGINE2_REVERSAL, kwargs);
  StrategySignalEvent oversold = [&]() -> StrategySignalEvent {
    NamedArgs args = kwargs;
    // The oversold engine also gets the symbol and an asset type inferred from it.
    args.set("symbol", std::string(symbol)).set("asset_type", infer_asset_type_from_symbol(symbol));
    if (radar_call_is(calls.extreme_reversal, &real::extreme_reversal))
      return signal_engines::detail::extreme_reversal_signal(*df, args, &vezo_readings);
    return calls.extreme_reversal(df, args);
  }();
  StrategySignalEvent adaptrend = [&] {
    NamedArgs args = kwargs;
    // The adaptrend engine is always asked with multiple timeframes on.
    args.set("use_multitimeframe", true);
    return engine(StrategyEngine::ENGINE3_ADAPTREND, args);
  }();
  // Each piece was made in place and is moved in: default events would build maps only to be
  // thrown away.
  // Once the engines' arguments are gone the map is the evaluation's alone, and moved on.
  return RadarEvidence{.side_state = side_state.use_count() == 1 ? std::move(*side_state) : Value(*side_state),
                       .tech_score = tech_score,
                       .support = support,
                       .breakout = std::move(breakout),
                       .reversal = std::move(reversal),
                       .oversold = std::move(oversold),
                       .adaptrend = std::move(adaptrend),
                       .trend_ema = trend_ema_in(series, df->values("close"), p.ema_trend_window)};
}

// The market is inferred before the evidence check, because both result shapes carry it. The
// profile is built again from the same options with fresh storage, which gives the same values
// gathering used.
Value finish_radar_item(const Frame* df, std::string_view symbol, const EvaluateOptions& o, const NamedArgs& kwargs,
                        std::optional<RadarEvidence> evidence) {
  const std::string market = infer_market_for_symbol(symbol, o.market);
  if (!evidence) return insufficient_data_result(symbol, o, market);
  std::optional<SetupRadarProfile> storage;
  const SetupRadarProfile& p = profile_in_effect(o, storage);
  return assemble_radar_item(*df, symbol, o, p, market, std::move(*evidence), kwargs);
}

// Gathering's checks and exceptions come before any assembly. A failing check leaves no partial
// result.
Value evaluate_with(const Frame* df, std::string_view symbol, const EvaluateOptions& o, const NamedArgs& kwargs,
                    const RadarCalls& calls, signal_engines::detail::VezoPoolReading* pool) {
  return finish_radar_item(df, symbol, o, kwargs, gather_radar_evidence(df, symbol, o, kwargs, calls, pool));
}

}  // namespace detail

// The public entry. It wraps the bars and market table, folds the checked market frame into a copy
// of the options kept in storage, and evaluates with the standard call bundle.
Value evaluate_setup_radar_item(const Frame& df, std::string_view symbol, const EvaluateOptions& options,
                                const NamedArgs& kwargs) {
  const DatedBars bars(df, "bars of " + std::string(symbol));
  const SharedTable market = checked_bars(options.market_context_df, "market_context_df");
  std::optional<EvaluateOptions> storage;
  return detail::evaluate_with(bars.get(), symbol, detail::with_market_frame(options, market, storage), kwargs,
                               detail::RadarCalls::standard());
}

}  // namespace velora::setup_radar
