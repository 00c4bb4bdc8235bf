// Support and resistance, on-balance volume and the volume status.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "velora/_basis.hpp"
#include "velora/_basis/internal.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/value.hpp"

namespace velora::_basis {

using detail::present;

namespace {
constexpr std::size_t kPivotSpan = 5;
constexpr std::size_t kPivotMemory = 250;

// A pivot becomes known kPivotSpan bars after it prints, and counts for kPivotMemory bars.
bool known_at(std::size_t pivot, std::size_t t) { return pivot + kPivotSpan <= t; }
bool too_old_at(std::size_t pivot, std::size_t t) { return pivot + kPivotMemory < t; }

// The level of bar t from the pivots [first, known) (those known and recent enough): the
// highest pivot low under the close, or the lowest pivot high over it; NaN when none.
double best_support(std::span<const double> l, const std::vector<std::size_t>& lows, std::size_t first,
                    std::size_t known, double close) {
  double best = kNaN;
  for (std::size_t i = first; i < known; ++i) {
    const double p = l[lows[i]];
    if (p < close && !(p <= best)) best = p;
  }
  return best;
}

double best_resistance(std::span<const double> h, const std::vector<std::size_t>& highs, std::size_t first,
                       std::size_t known, double close) {
  double best = kNaN;
  for (std::size_t i = first; i < known; ++i) {
    const double p = h[highs[i]];
    if (p > close && !(p >= best)) best = p;
  }
  return best;
}

}  // namespace

Frame calculate_support_resistance(const Frame& df) {
  const DatedBars bars(df);
  return detail::calculate_support_resistance(bars);
}

Frame detail::calculate_support_resistance(const Frame& df) {
  const auto h = detail::need(df, "high");
  const auto l = detail::need(df, "low");
  const auto c = detail::need(df, "close");
  const std::size_t n = c.size();
  std::vector<double> support(n, kNaN), resistance(n, kNaN);
  const detail::Pivots piv = detail::find_pivots(h, l, kPivotSpan);
  // Walk both lists with a moving window [first, known) of the pivots that count at bar t.
  std::size_t hi_first = 0, hi_known = 0, lo_first = 0, lo_known = 0;
  for (std::size_t t = 0; t < n; ++t) {
    while (hi_known < piv.highs.size() && known_at(piv.highs[hi_known], t)) ++hi_known;
    while (lo_known < piv.lows.size() && known_at(piv.lows[lo_known], t)) ++lo_known;
    while (hi_first < hi_known && too_old_at(piv.highs[hi_first], t)) ++hi_first;
    while (lo_first < lo_known && too_old_at(piv.lows[lo_first], t)) ++lo_first;
    if (!present(c[t])) continue;
    support[t] = best_support(l, piv.lows, lo_first, lo_known, c[t]);
    resistance[t] = best_resistance(h, piv.highs, hi_first, hi_known, c[t]);
  }
  Frame out(df.index());
  out.set("support", std::move(support));
  out.set("resistance", std::move(resistance));
  return out;
}

namespace {

// The support of the latest bar at or after `lowest` that has one, from the pivots given;
// none when no such bar has one.
std::optional<double> latest_support(std::span<const double> l, std::span<const double> c,
                                     const std::vector<std::size_t>& lows, std::size_t lowest) {
  for (std::size_t t = c.size(); t-- > lowest;) {
    if (!present(c[t])) continue;
    // The pivots that count at t, [first, known) of the list in bar order.
    const auto at = [&](auto rule) {
      return static_cast<std::size_t>(
          std::partition_point(lows.begin(), lows.end(), [&](std::size_t p) { return rule(p, t); }) - lows.begin());
    };
    const std::size_t known = at(known_at);
    const std::size_t first = std::min(known, at(too_old_at));
    const double s = best_support(l, lows, first, known, c[t]);
    if (!std::isnan(s)) return s;
  }
  return std::nullopt;
}

// How far before the tail's exact pivots the search from the last bar may go before the whole
// table's pivots are needed.
constexpr std::size_t kTailSlack = 32;

}  // namespace

double detail::last_support(const Frame& df) {
  need(df, "high");  // the table's columns are checked as the whole table's are
  const auto l = need(df, "low");
  const auto c = need(df, "close");
  // A bar's support reads the pivots of the kPivotMemory bars before it, and a pivot found on
  // a tail of the lows is the whole table's when its window lies in the tail. The search from
  // the last bar, which mostly ends at once, reads the pivots of a tail; a search that goes
  // further back reads the whole table's.
  const std::size_t tail = kPivotMemory + 2 * kPivotSpan + kTailSlack;
  if (c.size() > tail) {
    const std::size_t start = c.size() - tail;
    std::vector<std::size_t> lows = pivot_lows(l.subspan(start), kPivotSpan);
    for (std::size_t& p : lows) p += start;
    if (const auto s = latest_support(l, c, lows, start + kPivotSpan + kPivotMemory)) return *s;
  }
  return latest_support(l, c, pivot_lows(l, kPivotSpan), 0).value_or(kNaN);
}

Series calculate_obv(const Frame& df) {
  const DatedBars bars(df);
  return detail::calculate_obv(bars);
}

Series detail::calculate_obv(const Frame& df) {
  const auto c = detail::need(df, "close");
  const auto v = detail::need(df, "volume");
  const std::size_t n = c.size();
  std::vector<double> obv(n, kNaN);
  double acc = 0.0;
  double prev = kNaN;
  for (std::size_t i = 0; i < n; ++i) {
    const double vol = present(v[i]) ? v[i] : 0.0;
    if (i == 0) {
      acc = vol;
    } else if (present(c[i]) && present(prev)) {
      if (c[i] > prev) acc += vol;
      else if (c[i] < prev) acc -= vol;
    }
    if (present(c[i])) prev = c[i];
    obv[i] = acc;
  }
  return Series(df.index(), std::move(obv), "obv");
}

Value detect_volume_status(const Frame& df) {
  const DatedBars bars(df);
  return detail::detect_volume_status(bars);
}

Value detail::detect_volume_status(const Frame& df) {
  const auto c = detail::need(df, "close");
  const auto v = detail::need(df, "volume");
  const auto h_in = detail::maybe(df, "high");
  const auto l_in = detail::maybe(df, "low");
  const auto h = h_in.empty() ? c : h_in;
  const auto l = l_in.empty() ? c : l_in;
  const std::size_t n = c.size();

  double ratio = kNaN, ma = kNaN, change = kNaN, position = kNaN, stretch = kNaN;
  if (n >= 2) {
    const std::size_t last = n - 1;
    const std::vector<double> mean = detail::prior_volume_mean(v);
    ma = mean[last];
    if (ma > 0 && present(v[last])) ratio = v[last] / ma;
    if (c[last - 1] > 0 && present(c[last])) change = (c[last] / c[last - 1] - 1.0) * 100.0;
    const std::size_t from = n > 60 ? n - 60 : 0;
    double hi = -INFINITY, lo = INFINITY;
    for (std::size_t i = from; i < n; ++i) {
      if (present(h[i])) hi = std::max(hi, h[i]);
      if (present(l[i])) lo = std::min(lo, l[i]);
    }
    if (hi > lo && present(c[last])) position = (c[last] - lo) / (hi - lo);
    // How far the close runs above its EMA20, in ATR14: a climax ends an extended run, while
    // a first heavy-volume close above a base sits near the average.
    const double atr = detail::filled_atr(h, l, c)[last];
    const double ema20 = _safe_ema(c, 20)[last];
    if (atr > 0 && present(c[last]) && present(ema20)) stretch = (c[last] - ema20) / atr;
  }

  std::string type;
  if (!present(ratio) || !present(change)) {
    type = "数据不足";
  } else if (ratio >= 2.5 && position >= 0.8 && stretch >= 3.0) {
    type = "高潮量";
  } else if (ratio >= 1.5) {
    type = change >= 1.0 ? "放量上涨" : change <= -2.0 ? "放量下跌" : "放量不涨";
  } else if (ratio <= 0.6) {
    type = change >= 0 ? "缩量上涨" : "缩量回调";
  } else {
    type = "正常";
  }
  auto num = [](double x) { return present(x) ? Value(round_scaled(x, 4)) : Value(nullptr); };
  Value m = Value::object();
  m["vr_type"] = type;
  m["vol_ratio"] = num(ratio);
  m["vol_ma20"] = present(ma) ? Value(ma) : Value(nullptr);
  m["change_pct"] = num(change);
  m["price_position"] = num(position);
  m["is_volume_surge"] = ratio >= 1.5;
  m["is_volume_shrink"] = ratio <= 0.6;
  m["ema20_atr_stretch"] = num(stretch);
  return m;
}

}  // namespace velora::_basis
