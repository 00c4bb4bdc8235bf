// Indicator calls, the gap-safe EMA and the small shared helpers of the _basis module.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "velora/_basis/internal.hpp"
#include "velora/core/error.hpp"
#include "velora/core/present_rows.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::_basis::detail {

namespace {

// The library refuses empty and all-missing inputs; here they simply have no values.
bool any_present(std::initializer_list<std::span<const double>> xs) {
  const std::size_t n = xs.begin()->size();
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = true;
    for (auto x : xs) ok = ok && present(x[i]);
    if (ok) return true;
  }
  return false;
}

}  // namespace

// The library carries a missing input forward to the end of its output: every indicator
// here runs over the present rows and maps the answer back (a missing row carries the last
// value), so it resumes right after a gap. A table without interior gaps is used as it is.
template <class F>
std::vector<double> on_present(std::span<const double> x, F&& f) {
  const ops::PresentRows rows({x});
  if (rows.contiguous()) return f(x);
  const std::vector<double> cx = rows.take(x);
  return rows.spread(f(std::span<const double>(cx)));
}

template <class F>
std::vector<double> on_present(const ops::PresentRows& rows, std::span<const double> h, std::span<const double> l,
                               std::span<const double> c, F&& f) {
  if (rows.contiguous()) return f(h, l, c);
  const std::vector<double> ch = rows.take(h), cl = rows.take(l), cc = rows.take(c);
  return rows.spread(f(std::span<const double>(ch), std::span<const double>(cl), std::span<const double>(cc)));
}

template <class F>
std::vector<double> on_present(std::span<const double> h, std::span<const double> l, std::span<const double> c,
                               F&& f) {
  return on_present(ops::PresentRows({h, l, c}), h, l, c, std::forward<F>(f));
}

std::vector<double> ta_ema(std::span<const double> x, int period) {
  return on_present(x, [&](std::span<const double> xs) {
    if (!any_present({xs})) return std::vector<double>(xs.size(), kNaN);
    return ta::EMA(xs, period);
  });
}

std::vector<double> ta_rsi(std::span<const double> x, int period, SeriesBook* book) {
  return on_present(x, [&](std::span<const double> xs) {
    if (!any_present({xs})) return std::vector<double>(xs.size(), kNaN);
    return series_values(book, &shared_series::rsi, xs, period);
  });
}

namespace {

// The ATR of rows on_present has handed over: they have no gap, so another pass of
// on_present over them would hand them on unchanged.
std::vector<double> dense_atr(std::span<const double> hs, std::span<const double> ls, std::span<const double> cs,
                              int period, SeriesBook* book) {
  if (!any_present({hs, ls, cs})) return std::vector<double>(cs.size(), kNaN);
  return series_values(book, &shared_series::atr, hs, ls, cs, period);
}

}  // namespace

std::vector<double> ta_atr(std::span<const double> h, std::span<const double> l,
                           std::span<const double> c, int period, SeriesBook* book) {
  return on_present(h, l, c, [&](std::span<const double> hs, std::span<const double> ls, std::span<const double> cs) {
    return dense_atr(hs, ls, cs, period, book);
  });
}

std::vector<double> ta_macd_hist(std::span<const double> x, SeriesBook* book) {
  return on_present(x, [&](std::span<const double> xs) -> std::vector<double> {
    if (!any_present({xs})) return std::vector<double>(xs.size(), kNaN);
    if (book == nullptr) return ta::MACD(xs).hist;
    const ta::MacdParams p;
    std::array<std::vector<double>, 3> own;
    return to_vector(macd_of(book, xs, p.fastperiod, p.slowperiod, p.signalperiod, own).hist);
  });
}

namespace {

std::vector<int> candle_hits_over(CandlePattern p, std::span<const double> o, std::span<const double> h,
                                  std::span<const double> l, std::span<const double> c) {
  const std::size_t n = c.size();
  std::vector<int> hits(n, 0);
  if (!any_present({o, h, l, c})) return hits;
  ta::Signals sig;
  int sign = 0;  // +1 keeps positive answers, -1 negative ones, 0 any non-zero answer
  switch (p) {
    case CandlePattern::MORNING_STAR: sig = ta::CDLMORNINGSTAR(o, h, l, c); sign = 1; break;
    case CandlePattern::MORNING_DOJI_STAR: sig = ta::CDLMORNINGDOJISTAR(o, h, l, c); sign = 1; break;
    case CandlePattern::THREE_WHITE_SOLDIERS: sig = ta::CDL3WHITESOLDIERS(o, h, l, c); sign = 1; break;
    case CandlePattern::BULLISH_ENGULFING: sig = ta::CDLENGULFING(o, h, l, c); sign = 1; break;
    case CandlePattern::PIERCING: sig = ta::CDLPIERCING(o, h, l, c); sign = 1; break;
    case CandlePattern::BULLISH_HARAMI: sig = ta::CDLHARAMI(o, h, l, c); sign = 1; break;
    case CandlePattern::HAMMER: sig = ta::CDLHAMMER(o, h, l, c); break;
    case CandlePattern::INVERTED_HAMMER: sig = ta::CDLINVERTEDHAMMER(o, h, l, c); break;
    case CandlePattern::DRAGONFLY_DOJI: sig = ta::CDLDRAGONFLYDOJI(o, h, l, c); break;
    case CandlePattern::EVENING_STAR: sig = ta::CDLEVENINGSTAR(o, h, l, c); sign = -1; break;
    case CandlePattern::EVENING_DOJI_STAR: sig = ta::CDLEVENINGDOJISTAR(o, h, l, c); sign = -1; break;
    case CandlePattern::THREE_BLACK_CROWS: sig = ta::CDL3BLACKCROWS(o, h, l, c); sign = -1; break;
    case CandlePattern::BEARISH_ENGULFING: sig = ta::CDLENGULFING(o, h, l, c); sign = -1; break;
    case CandlePattern::DARK_CLOUD_COVER: sig = ta::CDLDARKCLOUDCOVER(o, h, l, c); sign = -1; break;
    case CandlePattern::BEARISH_HARAMI: sig = ta::CDLHARAMI(o, h, l, c); sign = -1; break;
    case CandlePattern::SHOOTING_STAR: sig = ta::CDLSHOOTINGSTAR(o, h, l, c); break;
    case CandlePattern::HANGING_MAN: sig = ta::CDLHANGINGMAN(o, h, l, c); break;
    case CandlePattern::GRAVESTONE_DOJI: sig = ta::CDLGRAVESTONEDOJI(o, h, l, c); break;
    case CandlePattern::NONE: return hits;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int v = sig[i];
    hits[i] = (sign > 0 ? v > 0 : sign < 0 ? v < 0 : v != 0) ? 1 : 0;
  }
  return hits;
}

}  // namespace

std::vector<int> candle_hits(CandlePattern p, std::span<const double> o, std::span<const double> h,
                             std::span<const double> l, std::span<const double> c) {
  // Over the present bars, so a missing bar does not silence the recognisers after it; a
  // missing bar has no pattern.
  const ops::PresentRows rows({o, h, l, c});
  if (rows.contiguous()) return candle_hits_over(p, o, h, l, c);
  const std::vector<double> co = rows.take(o), ch = rows.take(h), cl = rows.take(l), cc = rows.take(c);
  const std::vector<int> dense = candle_hits_over(p, co, ch, cl, cc);
  std::vector<int> hits(c.size(), 0);
  for (std::size_t k = 0; k < rows.size(); ++k) hits[rows.row(k)] = dense[k];
  return hits;
}

std::vector<double> filled_atr(std::span<const double> h, std::span<const double> l,
                               std::span<const double> c, SeriesBook* book, const ops::PresentRows* rows) {
  const std::optional<ops::PresentRows> own = rows ? std::nullopt : std::optional(ops::PresentRows({h, l, c}));
  return on_present(rows ? *rows : *own, h, l, c, [&](std::span<const double> hs, std::span<const double> ls, std::span<const double> cs) {
    std::vector<double> atr = dense_atr(hs, ls, cs, 14, book);
    // The running mean at a row reads only the rows up to it: the fill runs as far as the
    // last missing ATR (the warm-up), not over the whole table.
    std::size_t n = atr.size();
    while (n > 0 && present(atr[n - 1])) --n;
    if (n == 0) return atr;
    // True range for the warm-up fill: the first bar's is its range.
    std::vector<double> tr(n, kNaN);
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0 || !present(cs[i - 1])) {
        tr[i] = hs[i] - ls[i];
      } else {
        tr[i] = std::max({hs[i] - ls[i], std::fabs(hs[i] - cs[i - 1]), std::fabs(ls[i] - cs[i - 1])});
      }
    }
    const std::vector<double> mean = ops::expanding_mean(tr, 1);
    for (std::size_t i = 0; i < n; ++i)
      if (!present(atr[i])) atr[i] = mean[i];
    return atr;
  });
}

namespace {

// x shifted one row later in its own storage (the first row missing), as ops::shift(x, 1)
// gives it without a second whole-length array.
std::vector<double> shifted_one(std::vector<double> x) {
  if (x.empty()) return x;
  std::copy_backward(x.begin(), x.end() - 1, x.end());
  x[0] = kNaN;
  return x;
}

}  // namespace

std::vector<double> prior_volume_mean(std::span<const double> v, SeriesBook* book) {
  if (v.empty()) return {};
  std::vector<double> own;
  const std::span<const double> mean = rolling_mean_of(book, v, 20, 5, own);
  if (mean.data() != own.data()) own.assign(mean.begin(), mean.end());
  return shifted_one(std::move(own));
}

namespace {

Box box_over(std::span<const double> h, std::span<const double> l, std::span<const double> c,
             std::span<const double> atr) {
  Box b;
  b.high = shifted_one(ops::rolling_max(h, 40, 40));
  b.low = shifted_one(ops::rolling_min(l, 40, 40));
  const std::size_t n = c.size();
  b.tight.assign(n, 0);
  for (std::size_t t = 1; t < n; ++t) {
    const double hi = b.high[t], lo = b.low[t];
    if (!(lo > 0) || !present(hi) || !(c[t - 1] > 0) || !present(atr[t - 1])) continue;
    const double limit = std::clamp(10.0 * atr[t - 1] / c[t - 1], 0.10, 0.30);
    // A box of zero height (a flat table) is no base.
    b.tight[t] = hi > lo && (hi - lo) / lo <= limit ? 1 : 0;
  }
  return b;
}

}  // namespace

Box box_before(std::span<const double> h, std::span<const double> l, std::span<const double> c,
               std::span<const double> atr, const ops::PresentRows* given) {
  // The 40 present bars before each bar: a missing bar neither blanks nor shrinks the box.
  const std::optional<ops::PresentRows> own = given ? std::nullopt : std::optional(ops::PresentRows({h, l, c}));
  const ops::PresentRows& rows = given ? *given : *own;
  if (rows.contiguous()) return box_over(h, l, c, atr);
  const std::vector<double> ch = rows.take(h), cl = rows.take(l), cc = rows.take(c), ca = rows.take(atr);
  const Box dense = box_over(ch, cl, cc, ca);
  Box b;
  b.high = rows.spread(dense.high);
  b.low = rows.spread(dense.low);
  b.tight.assign(c.size(), 0);
  for (std::size_t k = 0; k < rows.size(); ++k) b.tight[rows.row(k)] = dense.tight[k];
  return b;
}

// Bars i whose value is the extreme of the k bars each side and strictly beats the k after it
// (the latest of equal extremes); `better` is the strict comparison.
template <class Extreme, class Better>
std::vector<std::size_t> pivots_of(std::span<const double> x, std::size_t k, Extreme extreme, Better better) {
  std::vector<std::size_t> out;
  const std::size_t n = x.size();
  if (n < 2 * k + 1) return out;
  const auto whole = extreme(x, 2 * k + 1);
  const auto right = extreme(x, k);
  for (std::size_t i = k; i + k < n; ++i) {
    const std::size_t e = i + k;  // window end
    if (present(whole[e]) && x[i] == whole[e] && better(x[i], right[e])) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> pivot_highs(std::span<const double> h, std::size_t k) {
  return pivots_of(h, k, [](std::span<const double> x, std::size_t w) { return ops::rolling_max(x, w, w); },
                   [](double a, double b) { return a > b; });
}

std::vector<std::size_t> pivot_lows(std::span<const double> l, std::size_t k) {
  return pivots_of(l, k, [](std::span<const double> x, std::size_t w) { return ops::rolling_min(x, w, w); },
                   [](double a, double b) { return a < b; });
}

Pivots find_pivots(std::span<const double> h, std::span<const double> l, std::size_t k) {
  return {pivot_highs(h, k), pivot_lows(l, k)};
}

std::span<const double> need(const Frame& df, std::string_view name) {
  return df.values(name);
}

std::span<const double> maybe(const Frame& df, std::string_view name) {
  if (!df.has_column(name) || df.column_type(name) != ColumnType::Double) return {};
  return df.values(name);
}


}  // namespace velora::_basis::detail

namespace velora::_basis {

// One gap-safe EMA for the package: weekly_tide's, which has the same rules.
Series _safe_ema(const Series& series, std::int64_t period) { return weekly_tide::_safe_ema(series, period); }

std::vector<double> _safe_ema(std::span<const double> values, std::int64_t period) {
  return weekly_tide::detail::gap_safe_ema(values, period);
}

}  // namespace velora::_basis
