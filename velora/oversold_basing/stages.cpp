// The composite oversold test and the weekly bottom-quality score of the oversold check.
#include <algorithm>
#include <cmath>

#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/oversold_basing/internal.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::oversold_basing::detail {

namespace {

// Returns NaN on an empty span. ratio_change then treats a NaN base as non-positive and yields 0.
double last(std::span<const double> v) { return v.empty() ? kNaN : v.back(); }
double last(const Series& s) { return last(s.values()); }

// Start of the last k positions of n, the host language's slice [-k:] (k = 0: everything).
std::size_t tail_begin(std::size_t n, std::size_t k) { return (k == 0 || k >= n) ? 0 : n - k; }

// Relative change of a from base, or 0 when base is zero, negative or NaN. For example, a=9 and
// base=10 give -0.1.
double ratio_change(double a, double base) { return base > 0.0 ? (a - base) / base : 0.0; }

}  // namespace

// ---- composite oversold test ------------------------------------------------------------

std::optional<Value> oversold_test(Work& w) {
  // Computes weekly drawdowns, the daily anti-chase check and four oversold dimensions, and stores
  // them in w. It returns nullopt only when the bars are oversold and under the long EMA, and a
  // NONE result otherwise. weekly_score later reads lookback_w, max_high_52w, weekly_rsi,
  // drawdown_pct and rebound_from_low from w. It also needs w.threshold and w.annual_vol already
  // set.
  const OversoldOptions& o = *w.opt;
  const std::span<const double> wh = w.weekly.values("high");
  const std::span<const double> wl = w.weekly.values("low");
  const std::span<const double> wc = w.weekly.values("close");
  const std::size_t n = w.weekly.rows();

  // Weekly measures.
  w.lookback_w = std::min<std::size_t>(n, 52);
  // The 52-week high covers the last lookback_w rows. With fewer than 52 rows it starts at row 0.
  w.max_high_52w = nan_max(wh, n - w.lookback_w, n);
  w.current_weekly_close = wc.back();
  // A lookback of 0 makes tail_begin return 0, so the recent low then spans the whole table.
  const auto recent_w = std::min<std::size_t>(n, static_cast<std::size_t>(o.oversold_lookback_weeks));
  w.recent_low_nw = nan_min(wl, tail_begin(n, recent_w), n);
  // For example, close 8 against a high of 10 gives -0.2, and a low of 7.5 gives a maximum recent
  // drawdown of -0.25.
  w.drawdown_pct = ratio_change(w.current_weekly_close, w.max_high_52w);
  w.max_recent_drawdown = ratio_change(w.recent_low_nw, w.max_high_52w);
  // The mid-term drawdown uses the 26-week high.
  const double max_high_mid = nan_max(wh, n - std::min<std::size_t>(n, 26), n);
  w.mid_drawdown_pct = ratio_change(w.current_weekly_close, max_high_mid);
  w.rebound_from_low = ratio_change(w.current_weekly_close, w.recent_low_nw);

  // Last daily bar.
  const std::span<const double> dc = w.daily().values("close");
  const double daily_close = dc.back();
  const double daily_open = w.daily().values("open").back();
  // body is the last day's open-to-close move, or 0 without a positive open.
  const double body = daily_open > 0.0 ? (daily_close - daily_open) / daily_open : 0.0;
  std::vector<double> own_ema20;
  const std::span<const double> daily_ema20 = weekly_tide::detail::gap_safe_ema_from(o.series, dc, 20, own_ema20);
  // With no EMA values, the close stands in for the EMA, so the distance is 0.
  const double ema20 = daily_ema20.empty() ? daily_close : daily_ema20.back();
  w.dist_to_daily_ema20 = ratio_change(daily_close, ema20);
  // An initial breakout is an up day of at least 2.5% that still closes within 6.5% of the daily
  // EMA20.
  const bool initial_breakout = body >= 0.025 && w.dist_to_daily_ema20 <= 0.065;

  // Anti-chase limit.
  double max_rebound;
  // The cap comes from the caller, else 0.12 for an ETF, else 0.18 when volatility is zero or NaN,
  // else half the volatility clamped to 0.12 to 0.20. For example, a volatility of 0.30 gives
  // 0.15, and 0.50 gives 0.20.
  if (o.max_rebound_from_low) max_rebound = *o.max_rebound_from_low;
  else if (w.is_etf) max_rebound = 0.12;
  else if (!(w.annual_vol > 0.0)) max_rebound = 0.18;
  else max_rebound = std::min(std::max(0.5 * w.annual_vol, 0.12), 0.20);
  // A breakout day gets more room: up to 6.5% above the EMA and 3 extra points of rebound, against
  // 3.5% otherwise.
  const bool overbought = initial_breakout
                              ? (w.dist_to_daily_ema20 > 0.065 || w.rebound_from_low > max_rebound + 0.03)
                              : (w.dist_to_daily_ema20 > 0.035 || w.rebound_from_low > max_rebound);
  w.is_within_rebound_limit = !overbought;

  // Dimensions.
  const double t = w.threshold;
  // The threshold is negative. The current drawdown qualifies on its own, while a deep recent low
  // qualifies only when the price has not run away from it.
  const bool dim1 = w.drawdown_pct <= t || (w.max_recent_drawdown <= t && w.is_within_rebound_limit);
  const bool dim2 = w.mid_drawdown_pct <= -0.12;
  bool dim3 = false;
  // The EMA20 bias and the 20-week Bollinger band need 20 bars. A close within 1% above the lower
  // band counts as below it.
  if (n >= 20) {
    const double ema20w = last(weekly_tide::detail::safe_ema(w.weekly["close"], 20));
    const double bias20 = ratio_change(w.current_weekly_close, ema20w);
    const double lower = last(ta::BBANDS(wc, {.timeperiod = 20, .nbdevup = 2.0, .nbdevdn = 2.0}).lower);
    const bool below_bb = wl.back() <= lower || w.current_weekly_close <= lower * 1.01;
    dim3 = bias20 <= -0.08 || below_bb;
  }
  w.weekly_rsi.clear();
  // The weekly RSI is kept in w for score_macd_and_rsi, and it stays empty under 14 bars.
  if (n >= 14) w.weekly_rsi = weekly_tide::detail::rsi(w.weekly["close"], 14).release();
  std::vector<double> daily_rsi;
  if (w.daily().rows() >= 14) daily_rsi = weekly_tide::detail::gap_safe_rsi(o.series, dc, 14);
  // True if the weekly RSI was at or under 35 in the last 5 weeks, or the daily RSI at or under 28
  // in the last 3 days.
  const bool dim4 =
      (!w.weekly_rsi.empty() &&
       nan_min(w.weekly_rsi, tail_begin(w.weekly_rsi.size(), 5), w.weekly_rsi.size()) <= 35.0) ||
      (!daily_rsi.empty() && nan_min(daily_rsi, tail_begin(daily_rsi.size(), 3), daily_rsi.size()) <= 28.0);
  const int minor = int(dim2) + int(dim3) + int(dim4);

  // With a caller threshold only dim1 counts. Otherwise two of the three minor dimensions can
  // stand in for it. The rebound limit is required either way.
  w.is_oversold = o.drawdown_threshold ? (dim1 && w.is_within_rebound_limit)
                                       : ((dim1 || minor >= 2) && w.is_within_rebound_limit);

  // Under 60 bars there is no EMA60, so the check passes.
  w.is_below_long_ema = true;
  if (n >= 60) {
    const double ema60 = last(weekly_tide::detail::safe_ema(w.weekly["close"], 60));
    w.is_below_long_ema = w.current_weekly_close <= ema60 * 1.08 || w.recent_low_nw <= ema60 * 1.02;
  }
  if (w.is_oversold && w.is_below_long_ema) return std::nullopt;

  std::vector<std::string> reasons;
  // Only one of the two reasons about being oversold is given. The rebound limit takes priority
  // over the drawdown.
  if (!w.is_oversold) {
    if (!w.is_within_rebound_limit)
      reasons.push_back("当前价格距离近期低点反弹幅度 " + pct1(w.rebound_from_low) + " (EMA20乖离 " +
                        signed_pct1(w.dist_to_daily_ema20) + ") 超过防追高限制");
    else
      reasons.push_back("周线最大回撤 " + pct1(w.drawdown_pct) + " (中期回撤 " + pct1(w.mid_drawdown_pct) +
                        ") 未达到复合超跌阈值");
  }
  if (!w.is_below_long_ema) reasons.push_back("周线未处于 EMA60 均线有效超跌压制下方");

  MapBuilder meta(6);
  meta.add("max_high_52w") = round4(w.max_high_52w);
  meta.add("recent_low_nw") = round4(w.recent_low_nw);
  meta.add("max_recent_drawdown") = round4(w.max_recent_drawdown);
  meta.add("rebound_from_low") = round4(w.rebound_from_low);
  meta.add("current_weekly_close") = round4(w.current_weekly_close);
  // The threshold is reported unrounded, unlike the measures.
  meta.add("drawdown_threshold") = w.threshold;
  return detector_result({.status = "NONE",
                          .oversold = w.is_oversold,
                          .drawdown = round4(w.drawdown_pct),
                          .rebound = round4(w.rebound_from_low),
                          .reasons = text_list(reasons),
                          .metadata = meta.take()});
}

// ---- weekly bottom-quality score ------------------------------------------------------------

namespace {

void add_once(std::vector<std::string>& list, const char* code) {
  if (!contains(list, code)) list.emplace_back(code);
}

void score_structure_and_volume(Work& w) {
  const std::size_t n = w.weekly.rows();
  // sub is the first row of the 52-week window. prior_low covers that window without its last row.
  const std::size_t sub = n - w.lookback_w;  // first row of weekly_sub
  const std::span<const double> wl = w.weekly.values("low");
  const double prior_low = nan_min(wl, sub, n - 1);
  const double recent_1w_low = wl.back();
  w.min_low_52w = (recent_1w_low < prior_low) ? recent_1w_low : prior_low;
  w.recent_2w_low = nan_min(wl, std::max(sub, n - 2), n);
  // The latest low may sit at most 2% under the prior low. For example, a prior low of 10 and a
  // latest low of 9.8 qualify.
  if (recent_1w_low >= prior_low * 0.98) {
    w.weekly_signals.emplace_back("BOTTOM_CONSOLIDATION");
    w.score_structure = 2.5;
  }

  const std::span<const double> vol = w.weekly.values("volume");
  const double ma10 = last(weekly_tide::detail::safe_sma(w.weekly["volume"], 10));
  const double v1 = vol[n - 1], v2 = vol[n - 2];
  const double limit = w.opt->vol_exhaustion_ratio * ma10;
  // Either of the last two weeks below vol_exhaustion_ratio times the 10-week volume average
  // counts.
  if (v1 < limit || v2 < limit) {
    w.weekly_signals.emplace_back("WEEKLY_VOLUME_EXHAUSTION");
    w.score_volume = 2.0;
  }
  // A volume above 1.1 times MA10 on a week that closed at or above its open. std::max keeps the
  // score at 2 if exhaustion already set it.
  if (v1 > ma10 * 1.1 && w.current_weekly_close >= w.weekly.values("open").back()) {
    w.weekly_signals.emplace_back("WEEKLY_VOLUME_EXPANSION_UP");
    w.score_volume = std::max(w.score_volume, 2.0);
  }
}

void score_patterns(Work& w) {
  // Tags from bottom_patterns are appended, and its score is used only if it beats the current
  // one.
  const Value res = detail::bottom_patterns(w.weekly, 3);
  if (!res["patterns"].empty()) {
    for (const auto& tag : res["patterns"]) w.weekly_signals.push_back(tag.get<std::string>());
    const double s = res["score"].get<double>();
    if (s > w.score_pattern) w.score_pattern = s;
  }

  const std::size_t n = w.weekly.rows();
  const auto& op = w.weekly.values("open");
  const auto& hi = w.weekly.values("high");
  const auto& lo = w.weekly.values("low");
  const auto& cl = w.weekly.values("close");
  // Checks the latest week, then the one before, and stops at the first hit, so the tag is added
  // once. A zero or NaN range is skipped.
  for (std::size_t i : {n - 1, n - 2}) {  // latest first
    const double range = hi[i] - lo[i];
    if (!(range > 0.0)) continue;
    // The lower shadow as a share of the range. For example, high 11, low 9 and a body bottom of
    // 10.6 give 0.8.
    const double shadow = (std::min(op[i], cl[i]) - lo[i]) / range;
    if (shadow >= w.opt->lower_shadow_ratio) {
      add_once(w.weekly_signals, "WEEKLY_LOWER_SHADOW");
      w.score_pattern = std::max(w.score_pattern, 2.0);
      break;
    }
  }

  const double co = op[n - 1], cc = cl[n - 1], po = op[n - 2], pc = cl[n - 2];
  // A down week followed by an up week. It is engulfing within 0.5% tolerances, or else piercing
  // if the close reaches the midpoint of the prior body.
  if (pc < po && cc > co) {
    if (cc >= po * 0.995 && co <= pc * 1.005) {
      add_once(w.weekly_signals, "WEEKLY_BULLISH_ENGULFING");
      w.score_pattern = std::max(w.score_pattern, 2.0);
    } else if (cc >= (po + pc) / 2.0) {
      add_once(w.weekly_signals, "WEEKLY_PIERCING_PATTERN");
      w.score_pattern = std::max(w.score_pattern, 1.5);
    }
  }
}

void score_macd_and_rsi(Work& w) {
  const std::size_t n = w.weekly.rows();
  // MACD needs 15 bars. Each later signal overwrites score_macd with a larger value, so the score
  // is the highest signal hit: 1.2, 1.8 or 2.0.
  if (n >= 15) {
    const auto [m_w, s_w, h_w] = weekly_tide::detail::safe_macd(w.weekly);
    const auto& h = h_w.values();
    const auto& m = m_w.values();
    const double curr_h = h[h.size() - 1], prev_h = h[h.size() - 2];
    if (curr_h < 0.0 && curr_h > prev_h) {
      w.weekly_signals.emplace_back("WEEKLY_MACD_CONVERGENCE");
      w.score_macd = 1.2;
    }
    if (curr_h >= 0.0 || m.back() >= s_w.values().back()) {
      w.weekly_signals.emplace_back("WEEKLY_MACD_BULLISH");
      w.score_macd = 1.8;
    }
    const auto& cl = w.weekly.values("close");
    // Compares the last 4 weeks with the 4 before them: a price low no more than 1% above the
    // earlier one while the MACD low is higher. With n=15, r0 is 11 and p0 is 7.
    const std::size_t r0 = n - 4, p0 = n >= 8 ? n - 8 : 0;
    const double recent_close_min = nan_min(cl, r0, n), prior_close_min = nan_min(cl, p0, r0);
    const double recent_m_min = nan_min(m, r0, n), prior_m_min = nan_min(m, p0, r0);
    if (recent_close_min <= prior_close_min * 1.01 && recent_m_min > prior_m_min) {
      w.weekly_signals.emplace_back("WEEKLY_MACD_DIVERGENCE");
      w.score_macd = 2.0;
    }
  }
  if (!w.weekly_rsi.empty()) {
    const auto& r = w.weekly_rsi;
    const double curr = r.back();
    const double recent_min = nan_min(r, tail_begin(r.size(), 5), r.size());
    // The RSI must have touched 35 or less in 5 weeks and now stand more than 2 points above that
    // low.
    if (recent_min <= 35.0 && curr > recent_min + 2.0) {
      w.weekly_signals.emplace_back("WEEKLY_RSI_REBOUND");
      w.score_rsi = 1.5;
    }
  }
}

void apply_weights(Work& w) {
  const auto& sw = w.opt->score_weights;
  // An empty map leaves the scores as they are, and a missing key weighs 1.0.
  if (sw.empty()) return;
  auto weight = [&](const char* key) {
    auto it = sw.find(key);
    return it == sw.end() ? 1.0 : it->second;
  };
  w.score_structure *= weight("structure");
  w.score_volume *= weight("volume");
  w.score_pattern *= weight("pattern");
  w.score_macd *= weight("macd");
  w.score_rsi *= weight("rsi");
}

// The weekly EMA10 still falls steeply, the close is under it and nothing (shadow,
// engulfing, MACD, volume) argues for a turn: a pause, not a bottom.
void fake_stabilisation_veto(Work& w) {
  w.is_fake_stabilization = false;
  if (w.weekly.rows() < 20) return;
  const std::vector<double> ema10 = weekly_tide::detail::safe_ema(w.weekly["close"], 10).release();
  const double val = ema10.back();
  // The slope over two bars, relative to the current EMA. For example, 9.6 against 10 gives -4.2%,
  // which is steep.
  const double earlier = ema10[ema10.size() - 3];
  // A zero EMA has no slope: the slope test is then false.
  const bool steep_fall = val != 0.0 && (val - earlier) / val < -0.03;
  if (w.current_weekly_close < val && steep_fall && !contains(w.weekly_signals, "WEEKLY_LOWER_SHADOW") &&
      !contains(w.weekly_signals, "WEEKLY_BULLISH_ENGULFING") && w.score_macd < 1.0 && w.score_volume < 1.0) {
    w.weekly_signals.emplace_back("FAKE_STABILIZATION_RISK");
    w.is_fake_stabilization = true;
  }
}

}  // namespace

std::optional<Value> weekly_score(Work& w) {
  // Resets all signals and partial scores, so the result depends only on this call and on the
  // fields oversold_test set.
  w.weekly_signals.clear();
  w.score_structure = w.score_volume = w.score_pattern = w.score_macd = w.score_rsi = 0.0;
  score_structure_and_volume(w);
  score_patterns(w);
  score_macd_and_rsi(w);
  apply_weights(w);

  // The sum is rounded half-even to 2 decimals and capped at 10. For example, consolidation 2.5
  // plus an RSI rebound 1.5 gives 4.0, which counts as stabilised.
  const double total =
      round_half_even(w.score_structure + w.score_volume + w.score_pattern + w.score_macd + w.score_rsi, 2);
  w.weekly_bottom_score = total < 10.0 ? total : 10.0;

  // The veto runs after scoring, so its tag lands in the alert's signals without changing the
  // score.
  fake_stabilisation_veto(w);
  const bool named = contains(w.weekly_signals, "WEEKLY_LOWER_SHADOW") ||
                     contains(w.weekly_signals, "WEEKLY_BULLISH_ENGULFING") ||
                     contains(w.weekly_signals, "BOTTOM_CONSOLIDATION");
  // A score of at least 3 or one named signal is enough unless vetoed. Being stabilised returns
  // nullopt, and otherwise the result is an OVERSOLD_ALERT.
  w.is_weekly_stabilized = (w.weekly_bottom_score >= 3.0 || named) && !w.is_fake_stabilization;
  if (w.is_weekly_stabilized) return std::nullopt;

  MapBuilder meta(5);
  meta.add("max_high_52w") = round4(w.max_high_52w);
  meta.add("min_low_52w") = round4(w.min_low_52w);
  meta.add("recent_2w_low") = round4(w.recent_2w_low);
  meta.add("rebound_from_low") = round4(w.rebound_from_low);
  meta.add("weekly_bottom_score") = w.weekly_bottom_score;
  return detector_result({.status = "OVERSOLD_ALERT",
                          .oversold = true,
                          .bottom_score = w.weekly_bottom_score,
                          .drawdown = round4(w.drawdown_pct),
                          .rebound = round4(w.rebound_from_low),
                          .weekly_signals = text_list(w.weekly_signals),
                          .reasons = Value::array({"满足周线超跌(得分 " + fixed(w.weekly_bottom_score, 1) +
                                                   "/10)，触发超跌预警，正在等待周线企稳形态(不创新低+量价反转)"}),
                          .metadata = meta.take()});
}

}  // namespace velora::oversold_basing::detail
