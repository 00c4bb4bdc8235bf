// Indicator calls, the gap-safe EMA and the small shared helpers of the _basis module.
#include <algorithm>
#include <cmath>
#include <string>

#include "ta_libc.h"
#include "velora/_basis_internal.hpp"
#include "velora/core/error.hpp"
#include "velora/core/rolling.hpp"

namespace velora::_basis::detail {

namespace {

// First position from which every input is present; n when none is.
std::size_t first_present(std::initializer_list<std::span<const double>> xs) {
  const std::size_t n = xs.begin()->size();
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = true;
    for (auto x : xs) ok = ok && present(x[i]);
    if (ok) return i;
  }
  return n;
}

template <class Call>
std::vector<double> run_real(std::size_t n, std::size_t start, Call&& call) {
  std::vector<double> out(n, kNaN);
  if (start >= n) return out;
  std::vector<double> buf(n - start);
  int beg = 0, nb = 0;
  // The library numbers its output from its own input, offset by beg: with n 10, start 2, beg 2
  // and nb 6, buf[0..5] lands in out[4..9].
  const TA_RetCode rc = call(static_cast<int>(n - start - 1), &beg, &nb, buf.data());
  // Any code other than success becomes a ValueError that carries the code; nothing falls back
  // here.
  if (rc != TA_SUCCESS) throw ValueError("indicator call failed with code " + std::to_string(rc));
  for (int i = 0; i < nb; ++i) out[start + static_cast<std::size_t>(beg + i)] = buf[static_cast<std::size_t>(i)];
  return out;
}

}  // namespace

std::vector<double> ta_ema(std::span<const double> x, int period) {
  // Leading missing values are skipped by handing the library the data from the first present row
  // on.
  const std::size_t s = first_present({x});
  return run_real(x.size(), s, [&](int end, int* beg, int* nb, double* out) {
    return TA_EMA(0, end, x.data() + s, period, beg, nb, out);
  });
}

std::vector<double> ta_rsi(std::span<const double> x, int period) {
  const std::size_t s = first_present({x});
  return run_real(x.size(), s, [&](int end, int* beg, int* nb, double* out) {
    return TA_RSI(0, end, x.data() + s, period, beg, nb, out);
  });
}

std::vector<double> ta_atr(std::span<const double> h, std::span<const double> l,
                           std::span<const double> c, int period) {
  // ATR starts at the first row where high, low and close are all present; sizes are taken from
  // the high column.
  const std::size_t s = first_present({h, l, c});
  return run_real(c.size(), s, [&](int end, int* beg, int* nb, double* out) {
    return TA_ATR(0, end, h.data() + s, l.data() + s, c.data() + s, period, beg, nb, out);
  });
}

std::vector<double> ta_macd_hist(std::span<const double> x) {
  const std::size_t n = x.size();
  const std::size_t s = first_present({x});
  std::vector<double> out(n, kNaN);
  if (s >= n) return out;
  const std::size_t m = n - s;
  std::vector<double> macd(m), sig(m), hist(m);
  int beg = 0, nb = 0;
  // The periods are fixed at 12, 26 and 9, and only the histogram of the three output buffers is
  // kept.
  const TA_RetCode rc = TA_MACD(0, static_cast<int>(m - 1), x.data() + s, 12, 26, 9, &beg, &nb,
                                macd.data(), sig.data(), hist.data());
  if (rc != TA_SUCCESS) throw ValueError("indicator call failed with code " + std::to_string(rc));
  for (int i = 0; i < nb; ++i) out[s + static_cast<std::size_t>(beg + i)] = hist[static_cast<std::size_t>(i)];
  return out;
}

std::vector<int> candle_hits(CandlePattern p, std::span<const double> o, std::span<const double> h,
                             std::span<const double> l, std::span<const double> c) {
  using Plain = TA_RetCode (*)(int, int, const double[], const double[], const double[],
                               const double[], int*, int*, int[]);
  using Pen = TA_RetCode (*)(int, int, const double[], const double[], const double[],
                             const double[], double, int*, int*, int[]);
  Plain plain = nullptr;
  Pen pen = nullptr;
  int sign = 0;  // +1 keeps positive answers, -1 negative ones, 0 any non-zero answer
  switch (p) {
    case CandlePattern::MORNING_STAR: pen = TA_CDLMORNINGSTAR; sign = 1; break;
    case CandlePattern::MORNING_DOJI_STAR: pen = TA_CDLMORNINGDOJISTAR; sign = 1; break;
    case CandlePattern::THREE_WHITE_SOLDIERS: plain = TA_CDL3WHITESOLDIERS; sign = 1; break;
    case CandlePattern::BULLISH_ENGULFING: plain = TA_CDLENGULFING; sign = 1; break;
    case CandlePattern::PIERCING: plain = TA_CDLPIERCING; sign = 1; break;
    case CandlePattern::BULLISH_HARAMI: plain = TA_CDLHARAMI; sign = 1; break;
    case CandlePattern::HAMMER: plain = TA_CDLHAMMER; break;
    case CandlePattern::INVERTED_HAMMER: plain = TA_CDLINVERTEDHAMMER; break;
    case CandlePattern::DRAGONFLY_DOJI: plain = TA_CDLDRAGONFLYDOJI; break;
    case CandlePattern::EVENING_STAR: pen = TA_CDLEVENINGSTAR; sign = -1; break;
    case CandlePattern::EVENING_DOJI_STAR: pen = TA_CDLEVENINGDOJISTAR; sign = -1; break;
    case CandlePattern::THREE_BLACK_CROWS: plain = TA_CDL3BLACKCROWS; sign = -1; break;
    case CandlePattern::BEARISH_ENGULFING: plain = TA_CDLENGULFING; sign = -1; break;
    case CandlePattern::DARK_CLOUD_COVER: pen = TA_CDLDARKCLOUDCOVER; sign = -1; break;
    case CandlePattern::BEARISH_HARAMI: plain = TA_CDLHARAMI; sign = -1; break;
    case CandlePattern::SHOOTING_STAR: plain = TA_CDLSHOOTINGSTAR; break;
    case CandlePattern::HANGING_MAN: plain = TA_CDLHANGINGMAN; break;
    case CandlePattern::GRAVESTONE_DOJI: plain = TA_CDLGRAVESTONEDOJI; break;
    case CandlePattern::NONE: break;
  }
  const std::size_t n = c.size();
  std::vector<int> hits(n, 0);
  // NONE leaves both pointers null, so it gives all-zero hits, as does an empty table.
  if (n == 0 || (plain == nullptr && pen == nullptr)) return hits;
  const std::size_t s = first_present({o, h, l, c});
  if (s >= n) return hits;
  std::vector<int> buf(n - s);
  int beg = 0, nb = 0;
  const int end = static_cast<int>(n - s - 1);
  // The recognisers held in pen take an extra penetration argument, which is passed as the library
  // default.
  const TA_RetCode rc =
      plain ? plain(0, end, o.data() + s, h.data() + s, l.data() + s, c.data() + s, &beg, &nb, buf.data())
            : pen(0, end, o.data() + s, h.data() + s, l.data() + s, c.data() + s, TA_REAL_DEFAULT,
                  &beg, &nb, buf.data());
  if (rc != TA_SUCCESS) throw ValueError("candle recogniser failed with code " + std::to_string(rc));
  for (int i = 0; i < nb; ++i) {
    const int v = buf[static_cast<std::size_t>(i)];
    const bool hit = sign > 0 ? v > 0 : sign < 0 ? v < 0 : v != 0;
    hits[s + static_cast<std::size_t>(beg + i)] = hit ? 1 : 0;
  }
  return hits;
}

std::vector<double> filled_atr(std::span<const double> h, std::span<const double> l,
                               std::span<const double> c) {
  const std::size_t n = c.size();
  // This is the period-14 ATR; its warm-up rows stay NaN and are filled from the running mean of
  // true range below.
  std::vector<double> atr = ta_atr(h, l, c, 14);
  // True range for the warm-up fill: the first bar's is its range.
  std::vector<double> tr(n, kNaN);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || !present(c[i - 1])) {
      tr[i] = h[i] - l[i];
    } else {
      tr[i] = std::max({h[i] - l[i], std::fabs(h[i] - c[i - 1]), std::fabs(l[i] - c[i - 1])});
    }
  }
  // The running mean needs one value and starts from bar 0. True ranges 2 and 4 give 2, then 3, so
  // warm-up rows get a value from the first bar on.
  const std::vector<double> mean = ops::expanding_mean(tr, 1);
  for (std::size_t i = 0; i < n; ++i)
    if (!present(atr[i])) atr[i] = mean[i];
  return atr;
}

std::vector<double> prior_volume_mean(std::span<const double> v) {
  if (v.empty()) return {};
  // This is a 20-bar mean that needs at least 5 values, shifted one row so that row t reads only
  // volumes up to t-1.
  return ops::shift(ops::rolling_mean(v, 20, 5), 1);
}

Box box_before(std::span<const double> h, std::span<const double> l, std::span<const double> c,
               std::span<const double> atr) {
  Box b;
  // Each row's box covers the 40 bars that end one bar earlier, so a bar never widens its own box;
  // the first 40 rows stay NaN.
  b.high = ops::shift(ops::rolling_max(h, 40, 40), 1);
  b.low = ops::shift(ops::rolling_min(l, 40, 40), 1);
  const std::size_t n = c.size();
  b.tight.assign(n, 0);
  for (std::size_t t = 1; t < n; ++t) {
    const double hi = b.high[t], lo = b.low[t];
    // A NaN box edge or ATR, or a low or close that is not above 0, leaves the row at 0. t starts
    // at 1 because the prior bar's close and ATR are read.
    if (!(lo > 0) || !present(hi) || !(c[t - 1] > 0) || !present(atr[t - 1])) continue;
    // For example, ATR 2 on a close of 100 gives a limit of 0.2. A box from 95 to 110 is 15/95,
    // about 0.158, so it counts as tight.
    const double limit = std::clamp(10.0 * atr[t - 1] / c[t - 1], 0.10, 0.30);
    b.tight[t] = (hi - lo) / lo <= limit ? 1 : 0;
  }
  return b;
}

Pivots find_pivots(std::span<const double> h, std::span<const double> l, std::size_t k) {
  Pivots p;
  const std::size_t n = h.size();
  // With fewer bars than one full window of 2k+1, both lists are empty.
  if (n < 2 * k + 1) return p;
  const std::size_t w = 2 * k + 1;
  const auto hmax = ops::rolling_max(h, w, w);
  const auto hright = ops::rolling_max(h, k, k);
  const auto lmin = ops::rolling_min(l, w, w);
  const auto lright = ops::rolling_min(l, k, k);
  // With k 2, bar 2 is checked against the window 0..4 that ends at e 4 and against the right
  // window 3..4. Because the test is strict, a later equal extreme rules bar i out, so the latest
  // of equal extremes is the one kept.
  for (std::size_t i = k; i + k < n; ++i) {
    const std::size_t e = i + k;  // window end
    if (present(hmax[e]) && h[i] == hmax[e] && h[i] > hright[e]) p.highs.push_back(i);
    if (present(lmin[e]) && l[i] == lmin[e] && l[i] < lright[e]) p.lows.push_back(i);
  }
  return p;
}

std::span<const double> need(const Frame& df, std::string_view name) {
  // Reads the column through Frame::values, with no check here.
  return df.values(name);
}

std::span<const double> maybe(const Frame& df, std::string_view name) {
  // An absent column, or one that is not double, gives an empty span that callers can test for.
  if (!df.has_column(name) || df.column_type(name) != ColumnType::Double) return {};
  return df.values(name);
}

double round_to(double x, int decimals) {
  if (!present(x)) return x;
  // nearbyint follows the current rounding mode, which rounds ties to even by default: 0.125 at 2
  // decimals becomes 12.5, rounds to 12, and gives 0.12.
  const double f = std::pow(10.0, decimals);
  return std::nearbyint(x * f) / f;
}

}  // namespace velora::_basis::detail

namespace velora::_basis {

std::vector<double> _safe_ema(std::span<const double> values, int period) {
  // A period below 1 is refused before the library is tried.
  if (period < 1) throw ValueError("_safe_ema: period must be at least 1, got " + std::to_string(period));
  std::vector<double> out;
  bool failed = false;
  try {
    out = detail::ta_ema(values, period);
  } catch (const std::exception&) {
    failed = true;  // a period the library rejects (1) or any other failure: the fallback decides
  }
  // A library result with no NaN is returned as it is. Any NaN, whether from leading gaps or
  // warm-up, sends the result through the fallback.
  if (!failed && std::none_of(out.begin(), out.end(), [](double x) { return std::isnan(x); })) return out;
  // The fallback is the exponential mean with span set to the period and adjust off, computed over
  // the raw values; it is used only where the library gave no answer.
  ops::Ewm e;
  e.span = static_cast<double>(period);
  e.adjust = false;
  const std::vector<double> fill = ops::ewm_mean(values, e);
  // If the library call threw, the fallback alone is the answer.
  if (failed) return fill;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::isnan(out[i])) out[i] = fill[i];
  return out;
}

Series _safe_ema(const Series& series, int period) {
  // The input's index and name are kept; only the values are replaced.
  return Series(series.index(), _safe_ema(series.span(), period), series.name());
}

}  // namespace velora::_basis
