/*
 * Judges four daily buy setups on the last bar of a price table and turns each hit into a signal.
 * The public entry points first read their tables on their dates through DatedBars, and a weekly
 * table too when one is given. They then call unchecked forms that the scan reuses on its own
 * already-read table. Each detector fills the close column once, takes its averages from that
 * filled column, and tests its conditions in a fixed order, returning the first failure. The
 * bottom reversal can also consult an injectable oversold check, which is the only outside call
 * that can change a verdict.
 */
#include "velora/tactical_setups.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <memory>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/tactical_setups/internal.hpp"

namespace velora::tactical_setups {

namespace {

// Kept in the enum's declaration order, because to_string and parse_tactical_pattern_type convert
// between text and member by array position; reordering either list breaks both directions.
constexpr std::array<std::string_view, 4> PATTERN_TEXTS = {"BOTTOM_REVERSAL", "MOVING_AVERAGE_STARTUP",
                                                           "VOLUME_BREAKOUT", "PULLBACK_LOW_ABSORB"};

const char* const TOO_LITTLE_DATA = "数据不足";

DetectorResult too_little_data() { return {false, 0.0, 0.0, {TOO_LITTLE_DATA}}; }
// A rejection still reports the last close as its entry, with a stop of 0 and the single failing
// reason.
DetectorResult rejected(double last_close, std::string reason) { return {false, last_close, 0.0, {std::move(reason)}}; }

// 0.0123 -> "1.23%".
std::string percent2(double fraction) { return fixed(fraction * 100.0, 2) + "%"; }

// Extremes of the last `n` values up to `end` (exclusive), missing values skipped; NaN when
// none is present.
double window_min(std::span<const double> x, std::size_t end, std::size_t n) {
  // Starting from NaN, the test !(x[i] >= out) holds for the first present value, so that value
  // seeds the minimum; a window {NaN, 9.5, 10} gives 9.5. min(n, end) keeps the start from
  // wrapping below zero on short inputs.
  double out = kNaN;
  for (std::size_t i = end - std::min(n, end); i < end; ++i)
    if (!std::isnan(x[i]) && !(x[i] >= out)) out = x[i];
  return out;
}
double window_max(std::span<const double> x, std::size_t end, std::size_t n) {
  // Mirror of window_min: the first present value seeds, and all-missing windows stay NaN, which
  // the breakout's comparison then treats as no breakout.
  double out = kNaN;
  for (std::size_t i = end - std::min(n, end); i < end; ++i)
    if (!std::isnan(x[i]) && !(x[i] <= out)) out = x[i];
  return out;
}

// The input filled forward, then backward (a leading gap takes the first present value).
std::vector<double> filled(std::span<const double> series) { return ops::bfill(ops::ffill(series)); }

// The average of an already filled column, so a detector fills each column once for all its
// averages.
std::vector<double> average_of_filled(const std::vector<double>& filled, std::int64_t period, bool exponential) {
  // Too short for the period: the library is never called, and the filled input is returned; 5
  // values with period 10 give the 5 filled values.
  if (static_cast<std::int64_t>(filled.size()) < period) return filled;
  std::vector<double> out(filled.size());
  const int p = static_cast<int>(period);
  if (exponential) ta::EMA(filled, p, out);
  else ta::SMA(filled, p, out);
  // The library leaves warm-up positions NaN; they take the filled input, so with period 20
  // positions 0 to 18 equal the input and 19 is the first average.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::isnan(out[i])) out[i] = filled[i];
  return out;
}

// Last volume over the last value of its 20-bar average; 1.0 when that base is not positive.
double volume_ratio(double last_volume, double base) { return base > 0.0 ? last_volume / base : 1.0; }
// The 20-bar base includes the last bar itself: 19 bars of 371 and a last of 551 average 380, and
// 551 / 380 = 1.45.
double volume_ratio(const Frame& df) {
  const auto& volume = df.values("volume");
  return volume_ratio(volume.back(), _safe_sma(volume, 20).back());
}

// Every stop is rounded to 4 decimals through this, so stops compare exactly in tests, e.g. 9.9 ×
// 0.992 = 9.8208.
double stop4(double x) { return round_half_even(x, 4); }

// The oversold check's verdict: qualified, and the score it reports. Any failure is "not
// qualified": the check is an enrichment and never ends the detector.
bool oversold_check_qualifies(const OversoldCheck& check, const Frame& df, const Frame* df_weekly, double& score) {
  try {
    const Value res =
        check ? check(df, df_weekly)
              : oversold_basing::check_oversold_stabilized(df, {.df_weekly = borrowed_table(df_weekly), .asset_type = "etf"});
    if (!res.is_object()) throw TypeError("oversold check result is not a map");
    const auto it = res.find("weekly_bottom_score");
    // A missing score counts as 0.0; numeric text such as "4.25" converts, while null or
    // non-numeric text throws and ends as not qualified.
    score = it == res.end() ? 0.0 : to_float(*it, "weekly_bottom_score");
    const auto status = res.find("status");
    // Either route qualifies: a score of 3.0 or more, or a status equal to exactly "TRIGGERED"; a
    // lower-case status does not.
    return score >= 3.0 || (status != res.end() && *status == "TRIGGERED");
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string_view to_string(TacticalPatternType type) { return PATTERN_TEXTS[static_cast<std::size_t>(type)]; }

TacticalPatternType parse_tactical_pattern_type(std::string_view text) {
  for (std::size_t i = 0; i < PATTERN_TEXTS.size(); ++i)
    if (PATTERN_TEXTS[i] == text) return static_cast<TacticalPatternType>(i);
  // Matching is exact and case-sensitive, so a lower-case member name is refused.
  throw ValueError("'" + std::string(text) + "' is not a valid TacticalPatternType");
}

std::vector<double> _safe_ema(std::span<const double> series, std::int64_t period) {
  return average_of_filled(filled(series), period, true);
}
std::vector<double> _safe_sma(std::span<const double> series, std::int64_t period) {
  return average_of_filled(filled(series), period, false);
}

DetectorResult detect_bottom_reversal(const Frame& df, const Frame* df_weekly, double oversold_score,
                                      bool has_pattern_bypass) {
  // The tables a detector reads are read on their dates at its public entry (a weekly table
  // whenever given); the steps behind it, and the scan's detectors, trust them.
  const DatedBars bars(df, "bars");
  // Built even when no weekly table is given, so both paths hand the same kind of pointer on.
  const DatedBars weekly(df_weekly, "df_weekly");
  return detect_bottom_reversal(bars, weekly.get(), oversold_score, has_pattern_bypass, OversoldCheck{});
}

DetectorResult detect_bottom_reversal(const Frame& df, const Frame* df_weekly, double oversold_score,
                                      bool has_pattern_bypass, const OversoldCheck& oversold_check) {
  // Under 60 rows the oversold check never runs, so only the caller's score or bypass can qualify
  // a 20- to 59-row table.
  if (df.rows() < 20) return too_little_data();
  const double close = df.values("close").back();
  const auto& lows = df.values("low");
  const double low = lows.back();
  const double open = df.values("open").back();
  const double high = df.values("high").back();

  bool qualified = oversold_score >= 3.0 || has_pattern_bypass;
  if (!qualified && df.rows() >= 60) qualified = oversold_check_qualifies(oversold_check, df, df_weekly, oversold_score);
  if (!qualified) return rejected(close, "筑底评分未达标");

  const double range = high - low;
  // Open 125, close 126: (126 − 125) / 125 = 0.008, just enough; 125.99 fails.
  const bool rising_body = open > 0.0 && (close - open) / open >= 0.008;
  // Open 12.5, close 12, low 10, high 15: (12 − 10) / 5 = 0.4 passes. A zero range skips this
  // test, leaving only the body.
  const bool long_lower_shadow = range > 0.0 && (std::min(close, open) - low) / range >= 0.4;
  if (!rising_body && !long_lower_shadow) return rejected(close, "缺少日线反转形态确认");

  // Lowest of the last three lows, whichever bar holds it; lows 10, 9.5, 9.8 give 9.5 × 0.99 =
  // 9.405.
  const double stop = stop4(window_min(lows, lows.size(), 3) * 0.99);
  return {true,
          close,
          stop,
          {"超跌筑底质量达标(分值:" + fixed(oversold_score, 1) + ")", "日线收出止跌反转下影或实体阳线",
           "初始形态紧窄止损位绑定近3日低点(" + fixed(stop, 3) + ")"}};
}

namespace {

DetectorResult ma_startup(const Frame& df) {
  if (df.rows() < 30) return too_little_data();
  const auto& closes = df.values("close");
  // Every average before any test: a missing volume column fails even a price rejection.
  const std::vector<double> close_filled = filled(closes);
  const std::vector<double> ema10 = average_of_filled(close_filled, 10, true);
  const std::vector<double> ema20 = average_of_filled(close_filled, 20, true);
  const std::vector<double> vol_ma20 = _safe_sma(df.values("volume"), 20);

  const double close = closes.back();
  const double curr_ema10 = ema10.back();
  const double curr_ema20 = ema20.back();
  // Three positions from the end counting the last bar, so EMA20 is compared with its value two
  // bars before the last.
  const double prev3_ema20 = ema20[ema20.size() - 3];

  // A non-positive EMA20 makes the squeeze 1.0, a rejection shown as 100.00%.
  const double squeeze = curr_ema20 > 0.0 ? std::fabs(curr_ema10 - curr_ema20) / curr_ema20 : 1.0;
  if (squeeze > 0.015) return rejected(close, "均线发散过大(" + percent2(squeeze) + ")");
  if (curr_ema20 < prev3_ema20) return rejected(close, "EMA20尚未拐头向上");
  // The close must stand between EMA20 and 2.5 % above it; a flat table at 10 sits exactly on it
  // and passes.
  if (close < curr_ema20 || (close - curr_ema20) / curr_ema20 > 0.025) return rejected(close, "收盘未站稳EMA20或偏离过大");

  const double vr = volume_ratio(df.values("volume").back(), vol_ma20.back());
  // Both bounds are inclusive: 361 over a base of 380 is 0.95 and passes.
  if (vr < 0.95 || vr > 2.0) return rejected(close, "量能不符合温和启动(量比:" + fixed(vr, 2) + ")");

  const auto& lows = df.values("low");
  const double a = curr_ema20 * 0.985;
  const double b = window_min(lows, lows.size(), 5) * 0.99;
  // The higher of the two floors: flat at 10 with a five-bar low of 9.96 gives max(9.85, 9.8604) =
  // 9.8604.
  const double stop = stop4(b > a ? b : a);
  return {true,
          close,
          stop,
          {"EMA10与EMA20高度粘合(" + percent2(squeeze) + ")后翘头向上", "价格温和站上EMA20且量比适中(" + fixed(vr, 2) + ")",
           "初始止损锚定启动平台低点(" + fixed(stop, 3) + ")"}};
}

DetectorResult volume_breakout(const Frame& df) {
  if (df.rows() < 30) return too_little_data();
  const double close = df.values("close").back();
  const double open = df.values("open").back();
  const auto& highs = df.values("high");
  const double high = highs.back();
  const double low = df.values("low").back();
  (void)df.values("volume");

  // The box: the 20 bars before the last; the breakout bar never raises its own bar.
  const double prior_20d_high = window_max(highs, highs.size() - 1, 20);
  // Strictly above: a close equal to the box high is rejected, as is a NaN box high.
  if (!(close > prior_20d_high)) return rejected(close, "未突破前20日高点");

  // A non-positive open counts as no body, which the 2 % test then rejects.
  const double body_pct = open > 0.0 ? (close - open) / open : 0.0;
  if (body_pct < 0.02) return rejected(close, "突破实体不足2%(当前:" + percent2(body_pct) + ")");

  const double range = high - low;
  // A zero range skips the shadow test; 7 of a 20 range (35 %) still passes.
  if (range > 0.0 && (high - close) / range > 0.35) return rejected(close, "冲高回落长上影滞涨风险");

  // The text says 1.5 times; the bar applied is 1.45.
  const double vr = volume_ratio(df);
  if (vr < 1.45) return rejected(close, "突破量能不足1.5倍(量比:" + fixed(vr, 2) + ")");

  // Low 10.0 gives 9.95; the body's midpoint is only reported in the text, not used as the stop.
  const double stop = stop4(low * 0.995);
  const double half_body = (close + open) * 0.5;
  return {true,
          close,
          stop,
          {"有效放量突破前20日颈线平台(" + fixed(prior_20d_high, 3) + ")",
           "坚挺大阳线实体(" + percent2(body_pct) + ")且量能爆发(" + fixed(vr, 2) + "倍)",
           "试探底仓(30%)，实体中轴(" + fixed(half_body, 3) + ")预警，大阳线低点(" + fixed(stop, 3) + ")止损"}};
}

DetectorResult pullback_low_absorb(const Frame& df) {
  // EMA53 needs 53 values; 55 rows leave a little past its warm-up.
  if (df.rows() < 55) return too_little_data();
  const auto& closes = df.values("close");
  const double close = closes.back();
  const double open = df.values("open").back();
  const double low = df.values("low").back();
  (void)df.values("volume");

  const std::vector<double> close_filled = filled(closes);
  const double curr_ema20 = average_of_filled(close_filled, 20, true).back();
  const double curr_ema53 = average_of_filled(close_filled, 53, true).back();
  // The close may sit up to 1.5 % under EMA53 and still count as in trend.
  if (close < curr_ema53 * 0.985) return rejected(close, "处于EMA53下方弱势趋势");

  // Signed distance; the absolute test rejects a close far under a risen EMA20 as well as one far
  // above it.
  const double dist = curr_ema20 > 0.0 ? (close - curr_ema20) / curr_ema20 : 0.0;
  if (std::fabs(dist) > 0.018) return rejected(close, "偏离EMA20过远(偏离:" + percent2(dist) + ")");

  // The text says 1.0; the bar applied is 1.05.
  const double vr = volume_ratio(df);
  if (vr > 1.05) return rejected(close, "回踩未见地量(当前量比:" + fixed(vr, 2) + " > 1.0)");

  // A non-positive open skips the falling-body test instead of dividing by it.
  if (open > 0.0) {
    const double body_pct = (close - open) / open;
    if (body_pct < -0.018) return rejected(close, "实体大阴线破位风险(" + percent2(body_pct) + ")");
  }

  const double a = low * 0.992;
  const double b = curr_ema20 * 0.985;
  // The lower of the two: low 9.9 gives min(9.8208, 9.85) = 9.8208; with low 9.95 the average's
  // 9.85 wins.
  const double stop = stop4(b < a ? b : a);
  return {true,
          close,
          stop,
          {"顺势站稳EMA53，回抽EMA20支撑区(偏离:" + percent2(dist) + ")",
           "成交量极度萎缩至地量(" + fixed(vr, 2) + "倍)，洗盘抛压衰竭",
           "黄金第二买点(建议仓位70%)，初始防守止损位(" + fixed(stop, 3) + ")"}};
}

}  // namespace

// Validates dates, then runs the same unchecked detector the scan calls.
DetectorResult detect_ma_startup(const Frame& df) {
  return ma_startup(DatedBars(df, "bars"));
}

DetectorResult detect_volume_breakout(const Frame& df) {
  return volume_breakout(DatedBars(df, "bars"));
}

DetectorResult detect_pullback_low_absorb(const Frame& df) {
  return pullback_low_absorb(DatedBars(df, "bars"));
}

std::vector<TacticalSetupSignal> scan_tactical_setups(const Frame& df, const ScanOptions& options) {
  const DatedBars bars(df, "bars");
  SharedTable weekly = checked_bars(options.df_weekly, "df_weekly");
  // When checked_bars hands back the same table, the options go on unchanged; otherwise a copy
  // carries the returned weekly table.
  if (weekly == options.df_weekly) return scan_tactical_setups(bars, options, OversoldCheck{});
  ScanOptions dated = options;
  dated.df_weekly = std::move(weekly);
  return scan_tactical_setups(bars, dated, OversoldCheck{});
}

std::vector<TacticalSetupSignal> scan_tactical_setups(const Frame& df, const ScanOptions& options,
                                                      const OversoldCheck& oversold_check) {
  std::vector<TacticalSetupSignal> signals;
  // The 30-row floor comes before any detector, so the bottom reversal's 20-row minimum never
  // applies inside the scan.
  if (df.rows() < 30) return signals;
  // A row-number index gives a label such as "34"; a timestamp index keeps only its date part.
  const std::string date = df.index().label_text(df.rows() - 1).substr(0, 10);

  struct Setup {
    TacticalPatternType type;
    const char* label;
    const char* tier;
    double weight;
    double score;
  };
  // Indexed together with `results` below and in enum order, so entry i of each describes the same
  // setup.
  static constexpr Setup SETUPS[] = {
      {TacticalPatternType::BOTTOM_REVERSAL, "🧱 底部反转 (抄底)", "L3", 0.5, 8.5},
      {TacticalPatternType::MOVING_AVERAGE_STARTUP, "✨ 均线启动 (初动)", "L2", 0.3, 7.8},
      {TacticalPatternType::VOLUME_BREAKOUT, "🚀 放量突破 (点火)", "L3", 0.3, 8.2},
      {TacticalPatternType::PULLBACK_LOW_ABSORB, "🎯 缩量回踩 (低吸二买)", "L3", 0.7, 9.0},
  };
  // All four detectors run every time; a missing column in any one of them throws out of the whole
  // scan.
  const DetectorResult results[] = {
      detect_bottom_reversal(df, options.df_weekly.get(), options.oversold_score, options.has_pattern_bypass,
                             oversold_check),
      ma_startup(df),
      volume_breakout(df),
      pullback_low_absorb(df),
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const DetectorResult& r = results[i];
    if (!r.hit) continue;
    const Setup& s = SETUPS[i];
    // Entry and stop come from the detector; label, tier, weight and score come from the table
    // above.
    TacticalSetupSignal sig{s.type, s.label, options.symbol, date, true, s.tier, r.entry_price, r.stop_loss, s.weight,
                            s.score, r.reasons, {}};
    // The caller's score, also when the detector's own check qualified the base.
    if (s.type == TacticalPatternType::BOTTOM_REVERSAL) sig.details.emplace_back("oversold_score", options.oversold_score);
    signals.push_back(std::move(sig));
  }
  return signals;
}

}  // namespace velora::tactical_setups
