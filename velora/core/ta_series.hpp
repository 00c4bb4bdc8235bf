/*
 * Adapts the span-based indicators to Series by checking that the inputs share one index, calling
 * the array overload on their spans and putting the result back on that index. Single-output calls
 * move the returned vector into a Series. Pattern Signals are widened to doubles. Several-output
 * calls first take slices of one block from Series::sharing, then let the output-span overload
 * fill them in place.
 */
#pragma once
// velora::ta on Series: the same functions and options as ta.hpp, a Series in and a Series on
// the same index out (patterns as 100.0 / -100.0 / 0.0). Several inputs must share one index
// (ValueError "inputs have different indexes" otherwise).
#include <initializer_list>
#include <utility>

#include "velora/core/error.hpp"
#include "velora/core/series.hpp"
#include "velora/core/ta.hpp"

namespace velora::ta {

namespace series_detail {

// Needs at least one input, since it dereferences the first pointer unchecked. Indexes are
// compared only between inputs of equal size. Inputs of another length pass here and get the array
// call's "input array lengths are different" instead. The returned reference lives as long as the
// first Series.
inline const Index& common_index(std::initializer_list<const Series*> inputs) {
  const Series& first = **inputs.begin();
  // The first input is skipped, so a lone input, or the same Series passed twice, costs no index
  // comparison.
  for (const Series* s : inputs)
    if (s != &first && s->size() == first.size() && !(s->index() == first.index()))
      throw ValueError("inputs have different indexes");
  return first.index();
}

// The result vector is moved in, so wrapping adds no copy of the values.
inline Series wrap(const Index& index, Reals values) { return Series(index, std::move(values)); }

// Each signal is converted one by one, e.g. -100 becomes -100.0 and 80 becomes 80.0.
inline Series wrap(const Index& index, const Signals& values) {
  return Series(index, Reals(values.begin(), values.end()));
}

}  // namespace series_detail

struct BbandsSeries {
  Series upper, middle, lower;
};
struct MacdSeries {
  Series macd, signal, hist;
};
struct StochSeries {
  Series slowk, slowd;
};

// Re-declares each function for Series with its own default, which has to match ta.hpp's (30 for
// the averages, 14 for RSI and the slope). The inner call passes a span, so it resolves to the
// array overload, not back to this one.
#define VELORA_TA_SERIES_REAL(NAME, DEFAULT)                                              \
  inline Series NAME(const Series& real, int timeperiod = DEFAULT) {                      \
    return series_detail::wrap(real.index(), NAME(real.span(), timeperiod));              \
  }
VELORA_TA_SERIES_REAL(SMA, 30)
VELORA_TA_SERIES_REAL(EMA, 30)
VELORA_TA_SERIES_REAL(KAMA, 30)
VELORA_TA_SERIES_REAL(RSI, 14)
VELORA_TA_SERIES_REAL(LINEARREG_SLOPE, 14)
#undef VELORA_TA_SERIES_REAL

// The outputs of one call are slices of one block (Series::sharing): one allocation per call,
// written in place by the call.
inline BbandsSeries BBANDS(const Series& real, const BbandsParams& params = {}) {
  // The three outputs sit on the input's index as consecutive slices of one allocation. The
  // output-span overload writes every element, skipped bars and warm-up included, so nothing
  // uninitialised is left.
  auto [upper, middle, lower] = Series::sharing<3>(real.index());
  BBANDS(real.span(), params, upper.values(), middle.values(), lower.values());
  // Moving keeps each output on the shared block; a copied Series gets values of its own, as the
  // tests check.
  return {std::move(upper), std::move(middle), std::move(lower)};
}

inline MacdSeries MACD(const Series& real, const MacdParams& params = {}) {
  auto [macd, signal, hist] = Series::sharing<3>(real.index());
  MACD(real.span(), params, macd.values(), signal.values(), hist.values());
  return {std::move(macd), std::move(signal), std::move(hist)};
}

inline StochSeries STOCH(const Series& high, const Series& low, const Series& close,
                         const StochParams& params = {}) {
  // The index check runs before the block is allocated, so a mismatch throws without allocating.
  auto [slowk, slowd] = Series::sharing<2>(series_detail::common_index({&high, &low, &close}));
  STOCH(high.span(), low.span(), close.span(), params, slowk.values(), slowd.values());
  return {std::move(slowk), std::move(slowd)};
}

// All five HLC wrappers share the default period of 14.
#define VELORA_TA_SERIES_HLC(NAME)                                                              \
  inline Series NAME(const Series& high, const Series& low, const Series& close,                \
                     int timeperiod = 14) {                                                     \
    const Index& ix = series_detail::common_index({&high, &low, &close});                       \
    return series_detail::wrap(ix, NAME(high.span(), low.span(), close.span(), timeperiod));    \
  }
VELORA_TA_SERIES_HLC(ATR)
VELORA_TA_SERIES_HLC(ADX)
VELORA_TA_SERIES_HLC(PLUS_DI)
VELORA_TA_SERIES_HLC(MINUS_DI)
VELORA_TA_SERIES_HLC(CCI)
#undef VELORA_TA_SERIES_HLC

inline Series MFI(const Series& high, const Series& low, const Series& close,
                  const Series& volume, int timeperiod = 14) {
  // All four inputs, volume included, must share one index.
  const Index& ix = series_detail::common_index({&high, &low, &close, &volume});
  return series_detail::wrap(ix, MFI(high.span(), low.span(), close.span(), volume.span(), timeperiod));
}

#define VELORA_TA_SERIES_CDL(NAME)                                                          \
  inline Series NAME(const Series& open, const Series& high, const Series& low,             \
                     const Series& close) {                                                 \
    const Index& ix = series_detail::common_index({&open, &high, &low, &close});            \
    return series_detail::wrap(ix, NAME(open.span(), high.span(), low.span(), close.span())); \
  }
// Like the plain pattern wrapper, with the penetration option added. Its default is given per name
// (0.3, or 0.5 for dark cloud cover), matching ta.hpp.
#define VELORA_TA_SERIES_CDL_PEN(NAME, DEFAULT)                                                 \
  inline Series NAME(const Series& open, const Series& high, const Series& low,                 \
                     const Series& close, double penetration = DEFAULT) {                       \
    const Index& ix = series_detail::common_index({&open, &high, &low, &close});                \
    return series_detail::wrap(                                                                 \
        ix, NAME(open.span(), high.span(), low.span(), close.span(), penetration));             \
  }
VELORA_TA_SERIES_CDL(CDL3BLACKCROWS)
VELORA_TA_SERIES_CDL(CDL3INSIDE)
VELORA_TA_SERIES_CDL(CDL3OUTSIDE)
VELORA_TA_SERIES_CDL(CDL3STARSINSOUTH)
VELORA_TA_SERIES_CDL(CDL3WHITESOLDIERS)
VELORA_TA_SERIES_CDL_PEN(CDLABANDONEDBABY, 0.3)
VELORA_TA_SERIES_CDL_PEN(CDLDARKCLOUDCOVER, 0.5)
VELORA_TA_SERIES_CDL(CDLDRAGONFLYDOJI)
VELORA_TA_SERIES_CDL(CDLENGULFING)
VELORA_TA_SERIES_CDL_PEN(CDLEVENINGDOJISTAR, 0.3)
VELORA_TA_SERIES_CDL_PEN(CDLEVENINGSTAR, 0.3)
VELORA_TA_SERIES_CDL(CDLGRAVESTONEDOJI)
VELORA_TA_SERIES_CDL(CDLHAMMER)
VELORA_TA_SERIES_CDL(CDLHANGINGMAN)
VELORA_TA_SERIES_CDL(CDLHARAMI)
VELORA_TA_SERIES_CDL(CDLHARAMICROSS)
VELORA_TA_SERIES_CDL(CDLINVERTEDHAMMER)
VELORA_TA_SERIES_CDL(CDLKICKING)
VELORA_TA_SERIES_CDL(CDLLADDERBOTTOM)
VELORA_TA_SERIES_CDL(CDLMATCHINGLOW)
VELORA_TA_SERIES_CDL_PEN(CDLMORNINGDOJISTAR, 0.3)
VELORA_TA_SERIES_CDL_PEN(CDLMORNINGSTAR, 0.3)
VELORA_TA_SERIES_CDL(CDLPIERCING)
VELORA_TA_SERIES_CDL(CDLSHOOTINGSTAR)
VELORA_TA_SERIES_CDL(CDLTAKURI)
VELORA_TA_SERIES_CDL(CDLUNIQUE3RIVER)
#undef VELORA_TA_SERIES_CDL
#undef VELORA_TA_SERIES_CDL_PEN

}  // namespace velora::ta
