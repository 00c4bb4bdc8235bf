// The 0 to 10 daily entry score: reversal candle, momentum turn, volume.
#include <algorithm>
#include <cmath>

#include "velora/core/numbers.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace velora::us_reversion_pair {

namespace detail {

namespace {

struct Component {
  double points = 0.0;
  std::string reason;  // empty when nothing fired
};

// The first candle rule that holds sets the form points; bearish outputs never count.
Component form_component(const EntryScoreSeries& s, std::size_t i, const ScoredBar& bar) {
  struct Rule {
    const ta::Signals* signals;
    double points;
    const char* name;
  };
  const Rule rules[] = {{&s.engulfing, 3.5, "看涨吞没(BullishEngulfing)"},
                        {&s.hammer, 3.0, "锤头线(Hammer)"},
                        {&s.piercing, 3.0, "刺透形态(Piercing)"},
                        {&s.harami, 2.5, "看涨孕线(Harami)"}};
  double points = 0.0;
  const char* name = nullptr;
  // A morning star completed on the bar before still counts.
  if (s.morning_star[i] > 0 || (i >= 1 && s.morning_star[i - 1] > 0)) {
    points = 4.0;
    name = "晨星(MorningStar)";
  } else {
    for (const Rule& r : rules)
      if ((*r.signals)[i] > 0) {
        points = r.points;
        name = r.name;
        break;
      }
  }
  if (name == nullptr) {
    // A long lower shadow on an up bar: the dip was bought back.
    const double body = bar.close - bar.open;
    const double range = std::max(bar.high - bar.low, 0.00001);
    const double lower_shadow = std::min(bar.open, bar.close) - bar.low;
    if (body > 0 && lower_shadow / range >= 0.4) {
      points = 2.0;
      name = "长下影探底反弹";
    }
  }
  if (name == nullptr) return {};
  return {points, "形态(+" + fixed(points, 1) + "): " + name};
}

Component momentum_component(const EntryScoreSeries& s, std::size_t i) {
  double points = 0.0;
  std::string names;
  if (i >= 1) {
    const double k = s.slowk[i], k_prev = s.slowk[i - 1], d = s.slowd[i], d_prev = s.slowd[i - 1];
    if (!std::isnan(k) && !std::isnan(d) && k_prev <= d_prev && k > d && k <= 35.0) {
      points = 1.5;
      names = "KD超卖金叉";
    }
  }
  if (i >= 2) {
    const double h1 = s.macd_hist[i], h2 = s.macd_hist[i - 1], h3 = s.macd_hist[i - 2];
    if (!std::isnan(h1) && !std::isnan(h2) && h1 > h2 && h2 >= h3) {
      points += 1.5;
      names += names.empty() ? "MACD绿柱连续收敛" : ",MACD绿柱连续收敛";
    }
  }
  points = std::min(points, 3.0);
  if (names.empty()) return {};
  return {points, "动量(+" + fixed(points, 1) + "): " + names};
}

// The bar's volume against the 5-bar mean that includes it.
Component volume_component(const EntryScoreSeries& s, std::size_t i, const ScoredBar& bar) {
  const double cur = bar.volume;
  const double avg = std::isnan(s.vol_ma5[i]) ? cur : s.vol_ma5[i];
  if (!(avg > 0)) return {};
  const double ratio = cur / avg;
  const std::string shown = fixed(ratio, 2) + ")";
  if (ratio <= 0.7) return {3.0, "量能(+3.0): 地量极致萎缩(量比=" + shown};
  if (ratio >= 1.25 && bar.close > bar.open) return {3.0, "量能(+3.0): 企稳放量拉升(量比=" + shown};
  if (ratio >= 1.0) return {1.5, "量能(+1.5): 温和放量(量比=" + shown};
  return {};
}

}  // namespace

EntryScoreSeries compute_entry_score_series(std::span<const double> open, std::span<const double> high,
                                            std::span<const double> low, std::span<const double> close,
                                            std::span<const double> volume) {
  EntryScoreSeries s;
  s.morning_star = ta::CDLMORNINGSTAR(open, high, low, close);
  s.engulfing = ta::CDLENGULFING(open, high, low, close);
  s.hammer = ta::CDLHAMMER(open, high, low, close);
  s.piercing = ta::CDLPIERCING(open, high, low, close);
  s.harami = ta::CDLHARAMI(open, high, low, close);
  const std::size_t n = close.size();
  s.slowk.resize(n);
  s.slowd.resize(n);
  ta::STOCH(high, low, close, {.fastk_period = 9, .slowk_period = 3, .slowd_period = 3}, s.slowk, s.slowd);
  // Only the histogram is read; the line and its signal share one scratch block.
  std::vector<double> lines(2 * n);
  s.macd_hist.resize(n);
  ta::MACD(close, {.fastperiod = 12, .slowperiod = 26, .signalperiod = 9}, std::span(lines).first(n),
           std::span(lines).subspan(n), s.macd_hist);
  s.vol_ma5 = ta::SMA(volume, 5);
  return s;
}

EntryScore score_entry_components(const EntryScoreSeries& series, std::size_t i, const ScoredBar& bar) {
  const Component f = form_component(series, i, bar);
  const Component m = momentum_component(series, i);
  const Component v = volume_component(series, i, bar);
  EntryScore out;
  out.score = round_half_even((f.points + m.points) + v.points, 1);
  for (const Component* c : {&f, &m, &v})
    if (!c->reason.empty()) out.reasons.push_back(c->reason);
  return out;
}

EntryScore score_entry_at(const EntryScoreSeries& series, std::size_t i, const ScoredBar& bar) {
  if (static_cast<std::int64_t>(i) < kScoreWarmupBars) return {};
  return score_entry_components(series, i, bar);
}

}  // namespace detail

EntryScore score_daily_entry(std::span<const double> open_arr, std::span<const double> high_arr,
                             std::span<const double> low_arr, std::span<const double> close_arr,
                             std::span<const double> vol_arr, std::int64_t idx) {
  if (idx < detail::kScoreWarmupBars) return {};
  // Bars 0..idx only (an array that is shorter is taken whole).
  auto prefix = [&](std::span<const double> a) { return a.first(std::min(a.size(), static_cast<std::size_t>(idx) + 1)); };
  const auto o = prefix(open_arr), h = prefix(high_arr), l = prefix(low_arr), c = prefix(close_arr),
             v = prefix(vol_arr);
  const detail::EntryScoreSeries series = detail::compute_entry_score_series(o, h, l, c, v);
  // The library refused arrays of unequal length already; the scored bar is the last one.
  const std::size_t i = c.size() - 1;
  return detail::score_entry_components(series, i, {o[i], h[i], l[i], c[i], v[i]});
}

}  // namespace velora::us_reversion_pair
