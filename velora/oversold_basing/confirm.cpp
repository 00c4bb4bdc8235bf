// Weekly and daily confirmation of an oversold, stabilised symbol, and the two detectors.
#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/oversold_basing/internal.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::oversold_basing {

namespace detail {

namespace {

// Builds the result shared by both confirmation paths: oversold and stabilised are always true
// here, drawdown and rebound are rounded to four places, and `triggered` alone picks "TRIGGERED"
// over "WAITING_DAILY".
Value confirmed_result(const Work& w, bool triggered, const std::vector<std::string>& signals,
                       const std::string& reason, Value meta) {
  return detector_result({.status = triggered ? "TRIGGERED" : "WAITING_DAILY",
                          .oversold = true,
                          .stabilized = true,
                          .bottom_score = w.weekly_bottom_score,
                          .drawdown = round4(w.drawdown_pct),
                          .rebound = round4(w.rebound_from_low),
                          .weekly_signals = text_list(w.weekly_signals),
                          .daily_signals = text_list(signals),
                          .reasons = Value::array({reason}),
                          .metadata = std::move(meta)});
}

}  // namespace

// Confirms on the weekly chart. It triggers only when a breakout, a momentum confirmation and a
// solid candle all hold on the last weekly bar. The breakout is a close at or above either weekly
// EMA, or `fast_daily_trigger`. The confirmation is a momentum tag backed by a bottom score of at
// least 4, a pattern score of at least 1.5 or a volume score of at least 2.
Value weekly_confirmation(const Work& w) {
  const double ema10 = weekly_tide::detail::safe_ema(w.weekly["close"], 10).iloc(-1);
  const double ema20 = weekly_tide::detail::safe_ema(w.weekly["close"], 20).iloc(-1);
  const double open = w.weekly.values("open").back();
  const double close = w.weekly.values("close").back();
  // A body of at least 0.8 % of the open counts as solid, e.g. open 10.00 and close 10.08 gives
  // exactly 0.008. So does any rising bar when the weekly signals hold the lower-shadow tag. A
  // non-positive open skips the first test.
  const bool solid = (open > 0.0 && (close - open) / open >= 0.008) ||
                     (close > open && contains(w.weekly_signals, "WEEKLY_LOWER_SHADOW"));

  std::vector<std::string> exec;
  if (close >= ema10 || close >= ema20) exec.emplace_back("BREAK_WEEKLY_EMA");
  if (contains(w.weekly_signals, "WEEKLY_VOLUME_EXPANSION_UP") || contains(w.weekly_signals, "WEEKLY_MACD_BULLISH") ||
      contains(w.weekly_signals, "WEEKLY_MACD_CONVERGENCE"))
    exec.emplace_back("MOMENTUM_CONFIRMED");
  if (solid) exec.emplace_back("SOLID_GREEN_CANDLE");

  // `fast_daily_trigger` stands in for the EMA break even with the close under both EMAs. Momentum
  // and a solid candle are still required.
  const bool breakout = contains(exec, "BREAK_WEEKLY_EMA") || w.opt->fast_daily_trigger;
  const bool confirmation = contains(exec, "MOMENTUM_CONFIRMED") &&
                            (w.weekly_bottom_score >= 4.0 || w.score_pattern >= 1.5 || w.score_volume >= 2.0);
  const bool triggered = breakout && confirmation && solid;
  const std::string s = fixed(w.weekly_bottom_score, 1);
  const std::string reason = triggered ? "周线超跌企稳(筑底质量得分 " + s + "/10)，周K线阳线突破并获得动能确认"
                                       : "满足周线超跌企稳(得分 " + s + "/10)，等待周K线实体转强突破";
  // Metadata keys appear in the order they are added.
  MapBuilder meta(5);
  meta.add("max_high_52w") = round4(w.max_high_52w);
  meta.add("current_weekly_close") = round4(w.current_weekly_close);
  meta.add("rebound_from_low") = round4(w.rebound_from_low);
  meta.add("weekly_bottom_score") = w.weekly_bottom_score;
  meta.add("drawdown_threshold") = w.threshold;
  return confirmed_result(w, triggered, exec, reason, meta.take());
}

// Confirms on the daily chart. Signals gather in `sig`, then a ladder picks the outcome in a fixed
// order: the fast tracks, then the early bird, then a breakout with confirmation and a solid body,
// then a weak-bodied breakout, and otherwise waiting. Only the first three trigger.
Value daily_confirmation(const Work& w) {
  const OversoldOptions& o = *w.opt;
  const std::span<const double> closes = w.daily().values("close");
  std::vector<double> own10, own20;
  // `own10` and `own20` are handed over as storage when the book has no series, and they live to
  // the end of the function alongside the spans.
  const std::span<const double> ema10 = weekly_tide::detail::gap_safe_ema_from(o.series, closes, 10, own10);
  const std::span<const double> ema20 = weekly_tide::detail::gap_safe_ema_from(o.series, closes, 20, own20);
  const double close = closes.back();
  const double e10 = ema10.back(), e20 = ema20.back();
  const bool break10 = close >= e10, break20 = close >= e20;
  // The slope is EMA20 now minus EMA20 two bars back, or 0 (flat) with fewer than three values.
  // `flat_or_up` tolerates a fall of up to 0.1 % of the close, e.g. close 20 allows a slope down
  // to -0.02.
  const double slope = ema20.size() >= 3 ? e20 - ema20[ema20.size() - 3] : 0.0;
  const bool flat_or_up = slope >= -0.001 * close;

  std::vector<std::string> sig;
  if (break10) sig.emplace_back("BREAK_EMA10");
  // With the fast trigger an EMA20 break needs no slope test, and an EMA10-only break still yields
  // BREAK_EMA10_FAST. Without the fast trigger, EMA20 counts only on a flat or rising slope.
  if (o.fast_daily_trigger) {
    if (break20) sig.emplace_back("BREAK_EMA20");
    else if (break10) sig.emplace_back("BREAK_EMA10_FAST");
  } else if (break20 && flat_or_up) {
    sig.emplace_back("BREAK_EMA20");
  }

  // Volume: one of the last three bars above 1.5 x its own 20-bar average.
  const std::span<const double> vol = w.daily().values("volume");
  const std::vector<double> vol_ma = weekly_tide::detail::safe_sma(w.daily()["volume"], 20).release();
  bool vol_ok = false;
  // This scans the last three bars, or every bar when there are fewer. A comparison against a NaN
  // average is false, so such a bar never confirms volume.
  for (std::size_t i = vol.size() >= 3 ? vol.size() - 3 : 0; i < vol.size(); ++i)
    if (vol[i] > 1.5 * vol_ma[i]) vol_ok = true;
  if (vol_ok) sig.emplace_back("VOLUME_CONFIRMED");

  const auto [macd_last, signal_last] = weekly_tide::detail::gap_safe_macd_last(o.series, closes);
  const bool macd_bullish = macd_last > signal_last;
  const std::vector<double> rsi = weekly_tide::detail::gap_safe_rsi(o.series, closes, 14);
  // The latest RSI must be above 30 while the minimum of the last three values is below 30, i.e. a
  // cross back over 30 within three bars. For example, 28, 29, 31 passes.
  const bool rsi_rebound = rsi.size() >= 3 && rsi.back() > 30.0 && nan_min(rsi, rsi.size() - 3, rsi.size()) < 30.0;
  if (macd_bullish || rsi_rebound) sig.emplace_back("MOMENTUM_CONFIRMED");

  // Only the last two daily bars are scanned for reversal candles. The found tags go into `sig`
  // ahead of CANDLE_BOTTOM_CONFIRMED.
  const Value talib = detail::bottom_patterns(w.daily(), 2);
  const bool strong = talib.value("strong_reversal", false);
  if (!talib.at("patterns").empty()) {
    for (const auto& tag : talib.at("patterns")) sig.push_back(tag.get<std::string>());
    sig.emplace_back("CANDLE_BOTTOM_CONFIRMED");
  }
  // Divergence is checked over 30 earlier bars, reusing the caller's book of series.
  const bool divergence = detail::macd_divergence(w.daily(), 30, o.series);
  if (divergence) sig.emplace_back("MACD_DIVERGENCE_BOTTOM");

  const double open = w.daily().values("open").back();
  // The body is a fraction of the open, e.g. open 10, close 10.2 gives 0.02. A non-positive open
  // gives 0, which never reaches a positive minimum body.
  const double body = open > 0.0 ? (close - open) / open : 0.0;
  const bool solid = body >= o.min_candle_body_pct;
  if (solid) sig.emplace_back("SOLID_GREEN_CANDLE");

  const bool has_breakout = contains(sig, "BREAK_EMA20") || (o.fast_daily_trigger && contains(sig, "BREAK_EMA10_FAST"));
  const bool has_confirmation = contains(sig, "VOLUME_CONFIRMED") || contains(sig, "MOMENTUM_CONFIRMED") ||
                                contains(sig, "CANDLE_BOTTOM_CONFIRMED");
  // The fast tracks keep their own body limits, whatever min_candle_body_pct says.
  const bool pattern_fast = strong && vol_ok && body >= 0.015;
  // This needs the close at or above EMA10, a body of at least 2.5 % (open 10, close 10.25) and
  // volume. No EMA20 break is required.
  const bool momentum_fast = break10 && body >= 0.025 && vol_ok;
  // The early bird uses the configured minimum body, volume, and a strong reversal or a
  // divergence. It needs no EMA break at all.
  const bool early_bird = solid && vol_ok && (strong || divergence);

  const std::string s = fixed(w.weekly_bottom_score, 1);
  // Only the last two branches clear this flag.
  bool triggered = true;
  std::string reason;
  // Branch order decides precedence: a fast track wins over the early bird, and the early bird
  // wins over the plain breakout. Only the first two branches add a tag of their own.
  if (pattern_fast || momentum_fast) {
    sig.emplace_back("V_REVERSAL_FAST_TRACK");
    const char* track = pattern_fast ? "TA-Lib经典强反转形态+放量" : "放量大阳线强势破局";
    reason = std::string("【⚡ V型暴力反转直通车】满足复合超跌，日线触发 ") + track + " (涨幅 " +
             fixed(100.0 * body, 1) + "%)，立即确立企稳买点";
  } else if (early_bird) {
    sig.emplace_back("EARLY_BIRD_SNIPE");
    reason = "【左侧早鸟狙击】满足周线超跌企稳(得分 " + s + "/10)，日线出现 " +
             (divergence ? "底背离" : "TA-Lib强势反转形态") + " 并收真阳线，提前抢跑无需等EMA20";
  } else if (has_breakout && has_confirmation && solid) {
    reason = "满足周线超跌企稳(筑底质量得分 " + s + "/10)，且日线已收大阳线右侧突破 EMA20 并获得资金/动能确认";
  } else if (has_breakout && has_confirmation) {
    triggered = false;
    reason = "满足周线超跌企稳(得分 " + s + "/10)，突破日阳线实体较弱 (" + fixed(100.0 * body, 2) + "% < " +
             fixed(100.0 * o.min_candle_body_pct, 1) + "%)，等待真大阳线强力确认";
  } else {
    triggered = false;
    reason = "满足周线超跌+企稳(得分 " + s + "/10)，已进入观察池，正在等待日线右侧突破 EMA20 或左侧强底背离";
  }

  MapBuilder meta(7);
  meta.add("max_high_52w") = round4(w.max_high_52w);
  meta.add("current_weekly_close") = round4(w.current_weekly_close);
  meta.add("current_daily_close") = round4(close);
  meta.add("ema20_daily") = round4(e20);
  meta.add("rebound_from_low") = round4(w.rebound_from_low);
  meta.add("weekly_bottom_score") = w.weekly_bottom_score;
  meta.add("drawdown_threshold") = w.threshold;
  return confirmed_result(w, triggered, sig, reason, meta.take());
}

}  // namespace detail

// ---- detectors ------------------------------------------------------------------------------

namespace {

using Recogniser = ta::Signals (*)(ta::In, ta::In, ta::In, ta::In, ta::LastBars);

// `tag` is emitted at most once per group, and `weight` feeds the maximum score. `strong` sets
// `strong_reversal` whenever the group is reported.
struct CandleGroup {
  const char* tag;
  double weight;
  bool strong;
  std::vector<Recogniser> recognisers;
};

// The seventeen recognisers in their groups. Morning stars use the library's default
// penetration; a lambda keeps the signature of the others.
const std::vector<CandleGroup>& candle_groups() {
  // This function-local static is built on first use and shared by every later call.
  static const std::vector<CandleGroup> groups = {
      {"TALIB_MORNING_STAR", 3.0, true,
       {[](ta::In o, ta::In h, ta::In l, ta::In c, ta::LastBars t) { return ta::CDLMORNINGSTAR(o, h, l, c, t); },
        [](ta::In o, ta::In h, ta::In l, ta::In c, ta::LastBars t) { return ta::CDLMORNINGDOJISTAR(o, h, l, c, t); }}},
      {"TALIB_ULTRA_BOTTOM", 2.8, true, {&ta::CDL3STARSINSOUTH, &ta::CDLUNIQUE3RIVER, &ta::CDLLADDERBOTTOM}},
      {"TALIB_HAMMER_PINBAR", 2.5, false, {&ta::CDLHAMMER, &ta::CDLTAKURI, &ta::CDLDRAGONFLYDOJI}},
      {"TALIB_INVERTED_HAMMER", 2.0, false, {&ta::CDLINVERTEDHAMMER}},
      {"TALIB_BULLISH_ENGULFING", 2.5, true, {&ta::CDLENGULFING}},
      {"TALIB_PIERCING", 2.0, false, {&ta::CDLPIERCING}},
      {"TALIB_BULLISH_HARAMI", 1.8, false, {&ta::CDLHARAMI, &ta::CDLHARAMICROSS}},
      {"TALIB_MATCHING_LOW", 1.5, false, {&ta::CDLMATCHINGLOW}},
      {"TALIB_BULLISH_CONFIRMATION", 2.5, true, {&ta::CDL3WHITESOLDIERS, &ta::CDL3INSIDE, &ta::CDL3OUTSIDE}},
  };
  return groups;
}

// Groups that are called together before the first of them is tested (3a/3b, 4a/4b, 5/6),
// and the pairs where the second is tested only when the first found nothing.
constexpr std::size_t kStage[] = {0, 1, 2, 2, 3, 3, 4, 4, 5};
// Groups sharing a `kStage` value are all computed before any of them is reported. The `true`
// entries suppress the inverted hammer (index 3) when the hammer group (2) fired, and the piercing
// group (5) when the engulfing group (4) fired.
constexpr bool kOnlyIfPreviousEmpty[] = {false, false, false, true, false, true, false, false, false};

}  // namespace

// `DatedBars` first reads the table on its dates, as described in the header.
Value detect_talib_bottom_patterns(const Frame& df, std::int64_t lookback) {
  return detail::bottom_patterns(DatedBars(df), lookback);
}

// The result always carries its three keys in this order, including the early return for fewer
// than three rows.
Value detail::bottom_patterns(const Frame& df, std::int64_t lookback) {
  if (lookback < 0) throw ValueError("lookback must not be negative, got " + std::to_string(lookback));
  Value out = Value::object();
  out["patterns"] = Value::array();
  out["score"] = 0.0;
  out["strong_reversal"] = false;
  if (df.rows() < 3) return out;

  const auto& o = df.values("open");
  const auto& h = df.values("high");
  const auto& l = df.values("low");
  const auto& c = df.values("close");
  const std::size_t n = df.rows();
  // The lookback is clipped to the row count: lookback 50 on 6 rows scans all 6, and lookback 0
  // also gives `begin` 0.
  const std::size_t lb = std::min<std::size_t>(n, static_cast<std::size_t>(lookback));
  const std::size_t begin = lb == 0 ? 0 : n - lb;

  const auto& groups = candle_groups();
  std::vector<bool> fired(groups.size(), false);
  double max_score = 0.0;
  bool strong = false;
  try {
    std::size_t g = 0;
    while (g < groups.size()) {
      // Call every recogniser of this stage before testing any of its groups.
      std::size_t end = g;
      while (end < groups.size() && kStage[end] == kStage[g]) ++end;
      for (std::size_t k = g; k < end; ++k) {
        for (Recogniser rec : groups[k].recognisers) {
          // Only the bars looked at are tested; the candle means still run from the first.
          const ta::Signals s = rec(o, h, l, c, ta::LastBars{n - begin});
          if (std::any_of(s.begin() + static_cast<std::ptrdiff_t>(begin), s.end(), [](int v) { return v > 0; }))
            fired[k] = true;
        }
      }
      for (std::size_t k = g; k < end; ++k) {
        // A paired group's partner at `k - 1` is in the same stage, so its flag is already final
        // here. Index 0 is never paired, so `k - 1` never underflows.
        if (!fired[k] || (kOnlyIfPreviousEmpty[k] && fired[k - 1])) continue;
        out["patterns"].push_back(groups[k].tag);
        max_score = std::max(max_score, groups[k].weight);
        if (groups[k].strong) strong = true;
      }
      g = end;
    }
  } catch (const std::exception&) {
    // A recogniser that cannot run ends the scan with what was found so far.
  }
  // The score is rounded half-even to two places, and stays 0.0 when no group was reported.
  out["score"] = round_half_even(max_score, 2);
  out["strong_reversal"] = strong;
  return out;
}

bool detect_macd_divergence(const Frame& df, std::int64_t lookback) {
  // Before the guard: bars out of order are refused, not answered with false.
  return detail::macd_divergence(DatedBars(df), lookback, nullptr);
}

bool detail::macd_divergence(const Frame& df, std::int64_t lookback, SeriesBook* book) {
  if (lookback < 0) throw ValueError("lookback must not be negative, got " + std::to_string(lookback));
  const std::size_t n = df.rows();
  // For example, lookback 30 needs 35 rows. Short tables answer false before any MACD is computed.
  if (static_cast<std::int64_t>(n) < lookback + 5) return false;
  try {
    const auto& close = df.values("close");
    const auto& low = df.values("low");
    std::array<std::vector<double>, 3> own;
    // The book's series are used when given. Otherwise `own` serves as storage for the computed
    // lines.
    const MacdLines m = macd_of(book, close, 12, 26, 9, own);
    // The earlier window is [-lookback, -3) (lookback 0: from the first bar); the recent one
    // the last 3 bars.
    const std::size_t past_begin = lookback == 0 ? 0 : n - static_cast<std::size_t>(lookback);
    const std::size_t recent = n - 3;
    // A lookback of 1 to 3 puts `past_begin` at or after `recent`, e.g. 75 rows with lookback 3
    // gives 72 for both.
    if (past_begin >= recent) return false;  // no earlier window
    double recent_lo = low[recent], past_lo = low[past_begin];
    // Once a NaN low is met the running minimum stays NaN, because `low[i] < NaN` is false. So any
    // missing low in a window makes the next check return false.
    for (std::size_t i = recent; i < n; ++i) recent_lo = std::isnan(low[i]) || low[i] < recent_lo ? low[i] : recent_lo;
    for (std::size_t i = past_begin; i < recent; ++i) past_lo = std::isnan(low[i]) || low[i] < past_lo ? low[i] : past_lo;
    if (std::isnan(recent_lo) || std::isnan(past_lo)) return false;
    // The recent low must sit more than 1 % under the earlier one: an earlier low of 8.0 needs a
    // recent low below 7.92.
    if (!(recent_lo < past_lo * 0.99)) return false;
    const double past_hist = detail::nan_min(m.hist, past_begin, recent);
    const double recent_hist = detail::nan_min(m.hist, recent, n);
    const double past_macd = detail::nan_min(m.macd, past_begin, recent);
    const double recent_macd = detail::nan_min(m.macd, recent, n);
    // With an earlier histogram trough of -0.10, a recent trough above -0.08 already counts.
    // Otherwise a higher MACD-line trough decides.
    return recent_hist > past_hist * 0.8 || recent_macd > past_macd;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velora::oversold_basing
