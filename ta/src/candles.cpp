// Candlestick patterns. A bar's body, shadows or range is "long", "short", "near" ... when
// compared with the mean of the same measure over the bars before it (the candle settings
// below); those means are kept as running totals, one per setting and bar offset.
#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "ta_internal.hpp"

namespace velora_ta {
namespace {

enum class Measure { RealBody, HighLow, Shadows };

struct CandleSetting {
  Measure measure;
  int period;  // bars averaged; 0 compares with the bar's own measure
  double factor;
};

// The reference library's default candle settings, the whole table (two serve no pattern here).
constexpr CandleSetting kBodyLong{Measure::RealBody, 10, 1.0};
[[maybe_unused]] constexpr CandleSetting kBodyVeryLong{Measure::RealBody, 10, 3.0};
constexpr CandleSetting kBodyShort{Measure::RealBody, 10, 1.0};
constexpr CandleSetting kBodyDoji{Measure::HighLow, 10, 0.1};
constexpr CandleSetting kShadowLong{Measure::RealBody, 0, 1.0};
constexpr CandleSetting kShadowVeryLong{Measure::RealBody, 0, 2.0};
[[maybe_unused]] constexpr CandleSetting kShadowShort{Measure::Shadows, 10, 1.0};
constexpr CandleSetting kShadowVeryShort{Measure::HighLow, 10, 0.1};
constexpr CandleSetting kNear{Measure::HighLow, 5, 0.2};
constexpr CandleSetting kFar{Measure::HighLow, 5, 0.6};
constexpr CandleSetting kEqual{Measure::HighLow, 5, 0.05};

struct Bars {
  const double* o;
  const double* h;
  const double* l;
  const double* c;

  double body(int i) const { return std::fabs(c[i] - o[i]); }
  double range(int i) const { return h[i] - l[i]; }
  // Close when white (close >= open), else open; with a missing price exactly as that
  // comparison decides. Single max/min instructions: left to itself the compiler tests the
  // colour once and branches, and the colour of the next bar is a coin toss.
  double body_top(int i) const {
#ifdef __SSE2__
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(c[i]), _mm_set_sd(o[i])));  // c > o ? c : o
#else
    return std::max(o[i], c[i]);
#endif
  }
  double body_bottom(int i) const {
#ifdef __SSE2__
    return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(o[i]), _mm_set_sd(c[i])));  // o < c ? o : c
#else
    return std::min(c[i], o[i]);
#endif
  }
  // The same as plain max/min, for loops the compiler vectorises (there they become packed
  // max/min instructions, which the single-value forms above would prevent).
  double packed_body_top(int i) const { return std::max(o[i], c[i]); }
  double packed_body_bottom(int i) const { return std::min(c[i], o[i]); }
  double upper(int i) const { return h[i] - body_top(i); }
  double lower(int i) const { return body_bottom(i) - l[i]; }
  int color(int i) const { return c[i] >= o[i] ? 1 : -1; }
  bool white(int i) const { return c[i] >= o[i]; }
  bool black(int i) const { return c[i] < o[i]; }
  // Bodies that do not overlap: bar b's body entirely above / below bar a's.
  bool body_gap_up(int b, int a) const { return std::min(o[b], c[b]) > std::max(o[a], c[a]); }
  bool body_gap_down(int b, int a) const { return std::max(o[b], c[b]) < std::min(o[a], c[a]); }
  // Whole candles that do not overlap.
  bool gap_up(int b, int a) const { return l[b] > h[a]; }
  bool gap_down(int b, int a) const { return h[b] < l[a]; }

  double measure(const CandleSetting& s, int i) const {
    switch (s.measure) {
      case Measure::RealBody:
        return body(i);
      case Measure::HighLow:
        return range(i);
      case Measure::Shadows:
        return upper(i) + lower(i);
    }
    return 0.0;
  }
};

// The mean of a setting's measure over the `period` bars before bar i - lag, scaled by the
// setting's factor. Construct at the first bar, call at(i) for bar i, then step(i).
template <CandleSetting S>
class Average {
 public:
  Average(int lag, const Bars& bars, int start)
      : lag_(lag), bars_(bars), trailing_(start - lag - S.period) {
    for (int i = trailing_; i < start - lag; ++i) total_ += bars_.measure(S, i);
  }

  double at(int i) const {
    const double mean = S.period != 0 ? total_ / S.period : bars_.measure(S, i - lag_);
    return S.factor * mean / (S.measure == Measure::Shadows ? 2.0 : 1.0);
  }

  void step(int i) {
    if constexpr (S.period != 0) {
      total_ += bars_.measure(S, i - lag_) - bars_.measure(S, trailing_);
      ++trailing_;
    }
  }

 private:
  int lag_;
  const Bars& bars_;
  int trailing_;
  double total_ = 0.0;
};

// Every condition evaluated, none skipped: on market data the outcome of each test is close
// to a coin flip, and plain flag arithmetic beats a chain of mispredicted branches.
template <class... B>
constexpr bool all(B... conditions) {
  return (static_cast<bool>(conditions) & ...);
}
template <class... B>
constexpr bool any(B... conditions) {
  return (static_cast<bool>(conditions) | ...);
}

template <class... A>
void step_all(int i, A&... averages) {
  (averages.step(i), ...);
}

// The checks and the start of every pattern; false when nothing is to be computed
// (the outputs are then already set). The running means start at startIdx whatever `from`
// is; outputs are written from `from` on (never before startIdx).
inline bool pattern_start(TA_RetCode& rc, int& startIdx, int endIdx, int& from, const double* o,
                          const double* h, const double* l, const double* c, int* outBegIdx,
                          int* outNBElement, const int* out, int lookback) {
  rc = check_range(startIdx, endIdx);
  if (rc != TA_SUCCESS) return false;
  if (!o || !h || !l || !c || !out || !outBegIdx || !outNBElement) {
    rc = TA_BAD_PARAM;
    return false;
  }
  if (startIdx < lookback) startIdx = lookback;
  from = std::max(from, startIdx);
  if (from > endIdx) {
    rc = empty_result(outBegIdx, outNBElement);
    return false;
  }
  *outBegIdx = from;
  *outNBElement = endIdx - from + 1;
  return true;
}

constexpr int max_period(std::initializer_list<CandleSetting> settings) {
  int m = 0;
  for (const auto& s : settings) m = std::max(m, s.period);
  return m;
}

// How far into the first candle's body the last one must close; any share from 0 up.
constexpr Option<double> penetration_option(double fallback) {
  return {fallback, 0.0, TA_REAL_MAX};
}

}  // namespace
}  // namespace velora_ta

using namespace velora_ta;

// The run of a pattern once its options are read: the checks, then the body with b (the bars)
// and out in scope.
#define VELORA_CDL_RUN(LOOKBACK, ...)                                                         \
  TA_RetCode rc;                                                                              \
  int from = fromIdx;                                                                         \
  if (!pattern_start(rc, startIdx, endIdx, from, inOpen, inHigh, inLow, inClose, outBegIdx,   \
                     outNBElement, outInteger, (LOOKBACK)))                                   \
    return rc;                                                                                \
  const Bars b{inOpen, inHigh, inLow, inClose};                                               \
  int* out = outInteger;                                                                      \
  __VA_ARGS__                                                                                 \
  return TA_SUCCESS;

// A pattern without options: NAME, its lookback, and a body that fills out[] from `from` to
// endIdx with b (the bars) in scope, its running means advanced from startIdx. TA_NAME is
// TA_NAME_From with the outputs from startIdx.
#define VELORA_CDL(NAME, LOOKBACK, ...)                                                             \
  int TA_##NAME##_Lookback(void) { return (LOOKBACK); }                                             \
  TA_RetCode TA_##NAME##_From(int startIdx, int endIdx, int fromIdx, const double inOpen[],         \
                              const double inHigh[], const double inLow[], const double inClose[],  \
                              int* outBegIdx, int* outNBElement, int outInteger[]) {                \
    VELORA_CDL_RUN((LOOKBACK), __VA_ARGS__)                                                         \
  }                                                                                                 \
  TA_RetCode TA_##NAME(int startIdx, int endIdx, const double inOpen[], const double inHigh[],      \
                       const double inLow[], const double inClose[], int* outBegIdx,                \
                       int* outNBElement, int outInteger[]) {                                       \
    return TA_##NAME##_From(startIdx, endIdx, startIdx, inOpen, inHigh, inLow, inClose, outBegIdx, \
                            outNBElement, outInteger);                                              \
  }

// A pattern with a penetration option (DEFAULT when TA_REAL_DEFAULT is passed).
#define VELORA_CDL_PEN(NAME, DEFAULT, LOOKBACK, ...)                                                \
  int TA_##NAME##_Lookback(double optInPenetration) {                                               \
    if (!penetration_option(DEFAULT)(optInPenetration)) return -1;                                  \
    return (LOOKBACK);                                                                              \
  }                                                                                                 \
  TA_RetCode TA_##NAME##_From(int startIdx, int endIdx, int fromIdx, const double inOpen[],         \
                              const double inHigh[], const double inLow[], const double inClose[],  \
                              double optInPenetration, int* outBegIdx, int* outNBElement,           \
                              int outInteger[]) {                                                   \
    if (TA_RetCode r = check_range(startIdx, endIdx)) return r;                                     \
    if (!inOpen || !inHigh || !inLow || !inClose) return TA_BAD_PARAM;                              \
    const auto option = penetration_option(DEFAULT)(optInPenetration);                              \
    if (!option) return TA_BAD_PARAM;                                                               \
    const double pen = *option;                                                                     \
    VELORA_CDL_RUN((LOOKBACK), __VA_ARGS__)                                                         \
  }                                                                                                 \
  TA_RetCode TA_##NAME(int startIdx, int endIdx, const double inOpen[], const double inHigh[],      \
                       const double inLow[], const double inClose[], double optInPenetration,       \
                       int* outBegIdx, int* outNBElement, int outInteger[]) {                       \
    return TA_##NAME##_From(startIdx, endIdx, startIdx, inOpen, inHigh, inLow, inClose,            \
                            optInPenetration, outBegIdx, outNBElement, outInteger);                 \
  }

// Two patterns of one shape (mirror images) that read the same running means, from one walk:
// NAME is FIRST_SECOND, the lookback the one both have, and the body fills out[] (FIRST's
// outputs) and out2[] (SECOND's) as each pattern's own run would.
#define VELORA_CDL_PAIR(NAME, LOOKBACK, ...)                                                      \
  TA_RetCode TA_##NAME##_From(int startIdx, int endIdx, int fromIdx, const double inOpen[],      \
                              const double inHigh[], const double inLow[], const double inClose[], \
                              int* outBegIdx, int* outNBElement, int outFirst[], int outSecond[]) { \
    if (TA_RetCode r = check_range(startIdx, endIdx)) return r;                                  \
    if (!outSecond) return TA_BAD_PARAM;                                                         \
    int* outInteger = outFirst;                                                                  \
    int* out2 = outSecond;                                                                       \
    VELORA_CDL_RUN((LOOKBACK), __VA_ARGS__)                                                      \
  }
#define VELORA_CDL_PAIR_PEN(NAME, DEFAULT, LOOKBACK, ...)                                         \
  TA_RetCode TA_##NAME##_From(int startIdx, int endIdx, int fromIdx, const double inOpen[],      \
                              const double inHigh[], const double inLow[], const double inClose[], \
                              double optInPenetration, int* outBegIdx, int* outNBElement,       \
                              int outFirst[], int outSecond[]) {                                 \
    if (TA_RetCode r = check_range(startIdx, endIdx)) return r;                                  \
    if (!inOpen || !inHigh || !inLow || !inClose || !outSecond) return TA_BAD_PARAM;            \
    const auto option = penetration_option(DEFAULT)(optInPenetration);                           \
    if (!option) return TA_BAD_PARAM;                                                            \
    const double pen = *option;                                                                  \
    int* outInteger = outFirst;                                                                  \
    int* out2 = outSecond;                                                                       \
    VELORA_CDL_RUN((LOOKBACK), __VA_ARGS__)                                                      \
  }

// A pattern's walk from startIdx: the body after MEANS (writing out[k], and out2[k] for a
// pair) at each bar i from `from` on, the running means MEANS (a list in parentheses)
// advanced at every bar.
#define VELORA_LIST(...) __VA_ARGS__
#define VELORA_WALK(MEANS, ...)                     \
  for (int i = startIdx, k = 0; i <= endIdx; ++i) { \
    if (i >= from) {                                \
      __VA_ARGS__;                                  \
      ++k;                                          \
    }                                               \
    step_all(i, VELORA_LIST MEANS);                 \
  }

extern "C" {

// ---- one-candle patterns -----------------------------------------------------------------

// Small body at the top of a long lower shadow, after a fall to here (the hammer); the same
// shape at the top, near the prior bar's high (the hanging man).
#define VELORA_HAMMER_MEANS                       \
  Average<kBodyShort> body(0, b, startIdx);       \
  Average<kShadowLong> shadow(0, b, startIdx);    \
  Average<kShadowVeryShort> tiny(0, b, startIdx); \
  Average<kNear> near(1, b, startIdx);
#define VELORA_HAMMER_SHAPE all(b.body(i) < body.at(i), b.lower(i) > shadow.at(i), b.upper(i) < tiny.at(i))
#define VELORA_HAMMER 100 * all(VELORA_HAMMER_SHAPE, b.body_bottom(i) <= b.l[i - 1] + near.at(i))
#define VELORA_HANGINGMAN -100 * all(VELORA_HAMMER_SHAPE, b.body_bottom(i) >= b.h[i - 1] - near.at(i))
constexpr int kHammerLookback = max_period({kBodyShort, kShadowLong, kShadowVeryShort, kNear}) + 1;
VELORA_CDL(CDLHAMMER, kHammerLookback, {VELORA_HAMMER_MEANS VELORA_WALK((body, shadow, tiny, near), out[k] = VELORA_HAMMER)})
VELORA_CDL(CDLHANGINGMAN, kHammerLookback,
           {VELORA_HAMMER_MEANS VELORA_WALK((body, shadow, tiny, near), out[k] = VELORA_HANGINGMAN)})
VELORA_CDL_PAIR(CDLHAMMER_HANGINGMAN, kHammerLookback, {
  VELORA_HAMMER_MEANS
  VELORA_WALK((body, shadow, tiny, near), out[k] = VELORA_HAMMER; out2[k] = VELORA_HANGINGMAN)
})
#undef VELORA_HAMMER_MEANS
#undef VELORA_HAMMER_SHAPE
#undef VELORA_HAMMER
#undef VELORA_HANGINGMAN

// Small body under a long upper shadow, its body gapping below the prior one (the inverted
// hammer), or above it (the shooting star).
#define VELORA_INVERTED_MEANS                     \
  Average<kBodyShort> body(0, b, startIdx);       \
  Average<kShadowLong> shadow(0, b, startIdx);    \
  Average<kShadowVeryShort> tiny(0, b, startIdx);
#define VELORA_INVERTED_SHAPE all(b.body(i) < body.at(i), b.upper(i) > shadow.at(i), b.lower(i) < tiny.at(i))
#define VELORA_INVERTEDHAMMER 100 * all(VELORA_INVERTED_SHAPE, b.body_gap_down(i, i - 1))
#define VELORA_SHOOTINGSTAR -100 * all(VELORA_INVERTED_SHAPE, b.body_gap_up(i, i - 1))
constexpr int kInvertedLookback = max_period({kBodyShort, kShadowLong, kShadowVeryShort}) + 1;
VELORA_CDL(CDLINVERTEDHAMMER, kInvertedLookback,
           {VELORA_INVERTED_MEANS VELORA_WALK((body, shadow, tiny), out[k] = VELORA_INVERTEDHAMMER)})
VELORA_CDL(CDLSHOOTINGSTAR, kInvertedLookback,
           {VELORA_INVERTED_MEANS VELORA_WALK((body, shadow, tiny), out[k] = VELORA_SHOOTINGSTAR)})
VELORA_CDL_PAIR(CDLINVERTEDHAMMER_SHOOTINGSTAR, kInvertedLookback, {
  VELORA_INVERTED_MEANS
  VELORA_WALK((body, shadow, tiny), out[k] = VELORA_INVERTEDHAMMER; out2[k] = VELORA_SHOOTINGSTAR)
})
#undef VELORA_INVERTED_MEANS
#undef VELORA_INVERTED_SHAPE
#undef VELORA_INVERTEDHAMMER
#undef VELORA_SHOOTINGSTAR

// A doji with a long lower shadow and next to no upper one (dragonfly), or the reverse
// (gravestone).
#define VELORA_DOJI_MEANS                    \
  Average<kBodyDoji> doji(0, b, startIdx);   \
  Average<kShadowVeryShort> tiny(0, b, startIdx);
#define VELORA_DRAGONFLY 100 * all(b.body(i) <= doji.at(i), b.upper(i) < tiny.at(i), b.lower(i) > tiny.at(i))
#define VELORA_GRAVESTONE 100 * all(b.body(i) <= doji.at(i), b.lower(i) < tiny.at(i), b.upper(i) > tiny.at(i))
constexpr int kDojiLookback = max_period({kBodyDoji, kShadowVeryShort});
VELORA_CDL(CDLDRAGONFLYDOJI, kDojiLookback, {VELORA_DOJI_MEANS VELORA_WALK((doji, tiny), out[k] = VELORA_DRAGONFLY)})
VELORA_CDL(CDLGRAVESTONEDOJI, kDojiLookback, {VELORA_DOJI_MEANS VELORA_WALK((doji, tiny), out[k] = VELORA_GRAVESTONE)})
VELORA_CDL_PAIR(CDLDRAGONFLYDOJI_GRAVESTONEDOJI, kDojiLookback, {
  VELORA_DOJI_MEANS
  VELORA_WALK((doji, tiny), out[k] = VELORA_DRAGONFLY; out2[k] = VELORA_GRAVESTONE)
})
#undef VELORA_DOJI_MEANS
#undef VELORA_DRAGONFLY
#undef VELORA_GRAVESTONE

// A dragonfly doji whose lower shadow is very long.
VELORA_CDL(CDLTAKURI, max_period({kBodyDoji, kShadowVeryShort, kShadowVeryLong}), {
  Average<kBodyDoji> doji(0, b, startIdx);
  Average<kShadowVeryShort> tiny(0, b, startIdx);
  Average<kShadowVeryLong> very_long(0, b, startIdx);
  VELORA_WALK((doji, tiny, very_long),
    const bool hit =
        all(b.body(i) <= doji.at(i), b.upper(i) < tiny.at(i), b.lower(i) > very_long.at(i));
    out[k] = 100 * hit;
  )
})

// ---- two-candle patterns -----------------------------------------------------------------

// A body that swallows the prior opposite-coloured body; +-80 when an edge is only equal.
// For a white bar the body runs from open up to close, for a black one from close up to open,
// so both directions reduce to one test on body tops and bottoms.
VELORA_CDL(CDLENGULFING, 2, {
  for (int i = from, k = 0; i <= endIdx; ++i) {
    const bool up = b.white(i), prev_up = b.white(i - 1);
    const double top = b.packed_body_top(i), bottom = b.packed_body_bottom(i);
    const double prev_top = b.packed_body_top(i - 1), prev_bottom = b.packed_body_bottom(i - 1);
    const bool engulfs = all(up != prev_up, any(all(top >= prev_top, bottom < prev_bottom),
                                                all(top > prev_top, bottom <= prev_bottom)));
    const int strength = all(top != prev_top, bottom != prev_bottom) ? 100 : 80;
    out[k++] = engulfs ? (up ? strength : -strength) : 0;
  }
})

// A long body followed by a short one inside it; +-80 when an edge is only equal.
#define VELORA_HARAMI_BODY(SECOND)                                                  \
  Average<kBodyLong> first(1, b, startIdx);                                         \
  Average<SECOND> second(0, b, startIdx);                                           \
  VELORA_WALK((first, second),                                                      \
    const double top = b.body_top(i), bottom = b.body_bottom(i);                    \
    const double prev_top = b.body_top(i - 1), prev_bottom = b.body_bottom(i - 1);  \
    const bool shape = all(b.body(i - 1) > first.at(i), b.body(i) <= second.at(i)); \
    const int side = -b.color(i - 1);                                               \
    int v = 0;                                                                      \
    if (all(shape, top<prev_top, bottom> prev_bottom))                              \
      v = side * 100;                                                               \
    else if (all(shape, top <= prev_top, bottom >= prev_bottom))                    \
      v = side * 80;                                                                \
    out[k] = v;                                                                     \
  )

VELORA_CDL(CDLHARAMI, max_period({kBodyShort, kBodyLong}) + 1, {VELORA_HARAMI_BODY(kBodyShort)})
VELORA_CDL(CDLHARAMICROSS, max_period({kBodyDoji, kBodyLong}) + 1, {VELORA_HARAMI_BODY(kBodyDoji)})
#undef VELORA_HARAMI_BODY

// Long black, then a long white opening below its low and closing above its midpoint.
VELORA_CDL(CDLPIERCING, kBodyLong.period + 1, {
  Average<kBodyLong> first(1, b, startIdx);
  Average<kBodyLong> second(0, b, startIdx);
  VELORA_WALK((first, second),
    const bool hit =
        all(b.black(i - 1), b.body(i - 1) > first.at(i), b.white(i), b.body(i) > second.at(i),
            b.o[i] < b.l[i - 1], b.c[i]<b.o[i - 1], b.c[i]> b.c[i - 1] + b.body(i - 1) * 0.5);
    out[k] = 100 * hit;
  )
})

// Long white, then a black opening above its high and closing deep into its body.
VELORA_CDL_PEN(CDLDARKCLOUDCOVER, 0.5, kBodyLong.period + 1, {
  Average<kBodyLong> first(1, b, startIdx);
  VELORA_WALK((first),
    const bool hit =
        all(b.white(i - 1), b.body(i - 1) > first.at(i), b.black(i), b.o[i] > b.h[i - 1],
            b.c[i] > b.o[i - 1], b.c[i] < b.c[i - 1] - b.body(i - 1) * pen);
    out[k] = -100 * hit;
  )
})

// Two long marubozu of opposite colours with a gap between them.
VELORA_CDL(CDLKICKING, max_period({kShadowVeryShort, kBodyLong}) + 1, {
  Average<kShadowVeryShort> tiny1(1, b, startIdx);
  Average<kShadowVeryShort> tiny0(0, b, startIdx);
  Average<kBodyLong> long1(1, b, startIdx);
  Average<kBodyLong> long0(0, b, startIdx);
  VELORA_WALK((tiny1, tiny0, long1, long0),
    const bool hit = all(
        b.color(i - 1) == -b.color(i), b.body(i - 1) > long1.at(i), b.upper(i - 1) < tiny1.at(i),
        b.lower(i - 1) < tiny1.at(i), b.body(i) > long0.at(i), b.upper(i) < tiny0.at(i),
        b.lower(i) < tiny0.at(i),
        any(all(b.black(i - 1), b.gap_up(i, i - 1)), all(b.white(i - 1), b.gap_down(i, i - 1))));
    out[k] = hit ? b.color(i) * 100 : 0;
  )
})

// Two black candles closing at (nearly) the same price.
VELORA_CDL(CDLMATCHINGLOW, kEqual.period + 1, {
  Average<kEqual> equal(1, b, startIdx);
  VELORA_WALK((equal),
    const double eq = equal.at(i);
    const bool hit =
        all(b.black(i - 1), b.black(i), b.c[i] <= b.c[i - 1] + eq, b.c[i] >= b.c[i - 1] - eq);
    out[k] = 100 * hit;
  )
})

// ---- three-candle and longer patterns ----------------------------------------------------

// Long black, a short body gapping below it, then a white closing well into the first body
// (mirrored for the evening stars; a doji in the middle for the doji stars).
#define VELORA_STAR_MEANS(MIDDLE)                \
  Average<kBodyLong> first(2, b, startIdx);      \
  Average<MIDDLE> middle(1, b, startIdx);        \
  Average<kBodyShort> last(0, b, startIdx);
#define VELORA_STAR_SHAPE all(b.body(i - 2) > first.at(i), b.body(i - 1) <= middle.at(i), b.body(i) > last.at(i))
#define VELORA_MORNING                                                                                \
  100 * all(VELORA_STAR_SHAPE, b.black(i - 2), b.body_gap_down(i - 1, i - 2), b.white(i),          \
            b.c[i] > b.c[i - 2] + b.body(i - 2) * pen)
#define VELORA_EVENING                                                                                \
  -100 * all(VELORA_STAR_SHAPE, b.white(i - 2), b.body_gap_up(i - 1, i - 2), b.black(i),           \
             b.c[i] < b.c[i - 2] - b.body(i - 2) * pen)
// A star family: the morning star, the evening star and the two from one walk.
#define VELORA_STARS(MORNING, EVENING, PAIR, MIDDLE, LOOKBACK)                                          \
  VELORA_CDL_PEN(MORNING, 0.3, LOOKBACK,                                                              \
                 {VELORA_STAR_MEANS(MIDDLE) VELORA_WALK((first, middle, last), out[k] = VELORA_MORNING)}) \
  VELORA_CDL_PEN(EVENING, 0.3, LOOKBACK,                                                              \
                 {VELORA_STAR_MEANS(MIDDLE) VELORA_WALK((first, middle, last), out[k] = VELORA_EVENING)}) \
  VELORA_CDL_PAIR_PEN(PAIR, 0.3, LOOKBACK, {                                                          \
    VELORA_STAR_MEANS(MIDDLE)                                                                         \
    VELORA_WALK((first, middle, last), out[k] = VELORA_MORNING; out2[k] = VELORA_EVENING)             \
  })
VELORA_STARS(CDLMORNINGSTAR, CDLEVENINGSTAR, CDLMORNINGSTAR_EVENINGSTAR, kBodyShort,
             max_period({kBodyShort, kBodyLong}) + 2)
VELORA_STARS(CDLMORNINGDOJISTAR, CDLEVENINGDOJISTAR, CDLMORNINGDOJISTAR_EVENINGDOJISTAR, kBodyDoji,
             max_period({kBodyDoji, kBodyLong, kBodyShort}) + 2)
#undef VELORA_STARS
#undef VELORA_STAR_MEANS
#undef VELORA_STAR_SHAPE
#undef VELORA_MORNING
#undef VELORA_EVENING

// Long body, a doji gapping away from it (whole candles), a body gapping back the other way.
VELORA_CDL_PEN(CDLABANDONEDBABY, 0.3, max_period({kBodyDoji, kBodyLong, kBodyShort}) + 2, {
  Average<kBodyLong> first(2, b, startIdx);
  Average<kBodyDoji> doji(1, b, startIdx);
  Average<kBodyShort> last(0, b, startIdx);
  VELORA_WALK((first, doji, last),
    const bool shape =
        all(b.body(i - 2) > first.at(i), b.body(i - 1) <= doji.at(i), b.body(i) > last.at(i));
    const bool top = all(b.white(i - 2), b.black(i), b.c[i] < b.c[i - 2] - b.body(i - 2) * pen,
                         b.gap_up(i - 1, i - 2), b.gap_down(i, i - 1));
    const bool bottom = all(b.black(i - 2), b.white(i), b.c[i] > b.c[i - 2] + b.body(i - 2) * pen,
                            b.gap_down(i - 1, i - 2), b.gap_up(i, i - 1));
    out[k] = (shape && (top || bottom)) ? b.color(i) * 100 : 0;
  )
})

// Three rising whites, each opening within the prior body, short upper shadows, no
// shrinking bodies.
VELORA_CDL(CDL3WHITESOLDIERS, max_period({kShadowVeryShort, kBodyShort, kFar, kNear}) + 2, {
  Average<kShadowVeryShort> tiny2(2, b, startIdx);
  Average<kShadowVeryShort> tiny1(1, b, startIdx);
  Average<kShadowVeryShort> tiny0(0, b, startIdx);
  Average<kNear> near2(2, b, startIdx);
  Average<kNear> near1(1, b, startIdx);
  Average<kFar> far2(2, b, startIdx);
  Average<kFar> far1(1, b, startIdx);
  Average<kBodyShort> body(0, b, startIdx);
  const double* o = b.o;
  const double* c = b.c;
  VELORA_WALK((tiny2, tiny1, tiny0, near2, near1, far2, far1, body),
    const bool hit = all(b.white(i - 2), b.upper(i - 2) < tiny2.at(i), b.white(i - 1),
                         b.upper(i - 1) < tiny1.at(i), b.white(i), b.upper(i) < tiny0.at(i),
                         c[i] > c[i - 1], c[i - 1] > c[i - 2], o[i - 1] > o[i - 2],
                         o[i - 1] <= c[i - 2] + near2.at(i), o[i] > o[i - 1],
                         o[i] <= c[i - 1] + near1.at(i), b.body(i - 1) > b.body(i - 2) - far2.at(i),
                         b.body(i) > b.body(i - 1) - far1.at(i), b.body(i) > body.at(i));
    out[k] = 100 * hit;
  )
})

// After a white candle, three falling blacks each opening inside the prior body and closing
// near its low.
VELORA_CDL(CDL3BLACKCROWS, kShadowVeryShort.period + 3, {
  Average<kShadowVeryShort> tiny2(2, b, startIdx);
  Average<kShadowVeryShort> tiny1(1, b, startIdx);
  Average<kShadowVeryShort> tiny0(0, b, startIdx);
  const double* o = b.o;
  const double* c = b.c;
  VELORA_WALK((tiny2, tiny1, tiny0),
    const bool hit =
        all(b.white(i - 3), b.black(i - 2), b.lower(i - 2) < tiny2.at(i), b.black(i - 1),
            b.lower(i - 1) < tiny1.at(i), b.black(i), b.lower(i) < tiny0.at(i),
            o[i - 1]<o[i - 2], o[i - 1]> c[i - 2], o[i]<o[i - 1], o[i]> c[i - 1],
            b.h[i - 3] > c[i - 2], c[i - 2] > c[i - 1], c[i - 1] > c[i]);
    out[k] = -100 * hit;
  )
})

// A harami confirmed by a third candle closing beyond the first one's open.
VELORA_CDL(CDL3INSIDE, max_period({kBodyShort, kBodyLong}) + 2, {
  Average<kBodyLong> first(2, b, startIdx);
  Average<kBodyShort> second(1, b, startIdx);
  VELORA_WALK((first, second),
    const bool hit =
        all(b.body(i - 2) > first.at(i), b.body(i - 1) <= second.at(i),
            b.body_top(i - 1) < b.body_top(i - 2), b.body_bottom(i - 1) > b.body_bottom(i - 2),
            any(all(b.white(i - 2), b.black(i), b.c[i] < b.o[i - 2]),
                all(b.black(i - 2), b.white(i), b.c[i] > b.o[i - 2])));
    out[k] = hit ? -b.color(i - 2) * 100 : 0;
  )
})

// An engulfing pair confirmed by a third candle closing further in its direction.
VELORA_CDL(CDL3OUTSIDE, 3, {
  const double* o = b.o;
  const double* c = b.c;
  for (int i = from, k = 0; i <= endIdx; ++i) {
    const bool hit = any(
        all(b.white(i - 1), b.black(i - 2), c[i - 1] > o[i - 2], o[i - 1]<c[i - 2], c[i]> c[i - 1]),
        all(b.black(i - 1), b.white(i - 2), o[i - 1] > c[i - 2], c[i - 1] < o[i - 2],
            c[i] < c[i - 1]));
    out[k++] = hit ? b.color(i - 1) * 100 : 0;
  }
})

// Three blacks of shrinking size and range, the last a small marubozu inside the second.
VELORA_CDL(CDL3STARSINSOUTH, max_period({kShadowVeryShort, kShadowLong, kBodyLong, kBodyShort}) + 2,
           {
             Average<kBodyLong> long2(2, b, startIdx);
             Average<kShadowLong> shadow2(2, b, startIdx);
             Average<kShadowVeryShort> tiny1(1, b, startIdx);
             Average<kShadowVeryShort> tiny0(0, b, startIdx);
             Average<kBodyShort> short0(0, b, startIdx);
             const double* o = b.o;
             const double* h = b.h;
             const double* l = b.l;
             const double* c = b.c;
             VELORA_WALK((long2, shadow2, tiny1, tiny0, short0),
               const bool hit =
                   all(b.black(i - 2), b.black(i - 1), b.black(i), b.body(i - 2) > long2.at(i),
                       b.lower(i - 2) > shadow2.at(i), b.body(i - 1) < b.body(i - 2),
                       o[i - 1] > c[i - 2], o[i - 1] <= h[i - 2],
                       l[i - 1]<c[i - 2], l[i - 1] >= l[i - 2], b.lower(i - 1)> tiny1.at(i),
                       b.body(i) < short0.at(i), b.lower(i) < tiny0.at(i), b.upper(i) < tiny0.at(i),
                       l[i] > l[i - 1], h[i] < h[i - 1]);
               out[k] = 100 * hit;
             )
           })

// Long black, a black harami-like candle with a lower low, then a small white above that low.
VELORA_CDL(CDLUNIQUE3RIVER, max_period({kBodyShort, kBodyLong}) + 2, {
  Average<kBodyLong> first(2, b, startIdx);
  Average<kBodyShort> last(0, b, startIdx);
  VELORA_WALK((first, last),
    const bool hit =
        all(b.body(i - 2) > first.at(i), b.black(i - 2), b.black(i - 1), b.c[i - 1] > b.c[i - 2],
            b.o[i - 1] <= b.o[i - 2],
            b.l[i - 1]<b.l[i - 2], b.body(i) < last.at(i), b.white(i), b.o[i]> b.l[i - 1]);
    out[k] = 100 * hit;
  )
})

// Three falling blacks, a black with an upper shadow, then a white gapping above it.
VELORA_CDL(CDLLADDERBOTTOM, kShadowVeryShort.period + 4, {
  Average<kShadowVeryShort> tiny1(1, b, startIdx);
  const double* o = b.o;
  const double* c = b.c;
  VELORA_WALK((tiny1),
    const bool hit =
        all(b.black(i - 4), b.black(i - 3), b.black(i - 2), o[i - 4] > o[i - 3],
            o[i - 3] > o[i - 2], c[i - 4] > c[i - 3], c[i - 3] > c[i - 2], b.black(i - 1),
            b.upper(i - 1) > tiny1.at(i), b.white(i), o[i] > o[i - 1], c[i] > b.h[i - 1]);
    out[k] = 100 * hit;
  )
})

}  // extern "C"
