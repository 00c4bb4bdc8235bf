// The C interface: lookbacks, option defaults and ranges, index handling.
#include <gtest/gtest.h>
#include <ta_libc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Each row's lookback call runs while the array is built, and a rejected option must give -1
// rather than a count. The worked values follow a pattern. SMA 20 gives 20 - 1 = 19, and ADX 14
// gives 2 * 14 - 1 = 27. MACD 12/26/9 gives (26 - 1) + (9 - 1) = 33, and passing the two periods
// in either order gives the same 33.
TEST(TaLookback, DefaultsAndPeriods) {
  // Holds one check: a label for the failure message, the value the call returned, and the value
  // the row expects.
  struct Row {
    const char* what;
    int got;
    int expected;
  } rows[] = {
      {"EMA default 30", TA_EMA_Lookback(TA_INTEGER_DEFAULT), 29},
      {"SMA 20", TA_SMA_Lookback(20), 19},
      {"KAMA 10", TA_KAMA_Lookback(10), 10},
      {"RSI 14", TA_RSI_Lookback(14), 14},
      {"LINEARREG_SLOPE 5", TA_LINEARREG_SLOPE_Lookback(5), 4},
      {"BBANDS default 5", TA_BBANDS_Lookback(TA_INTEGER_DEFAULT, TA_REAL_DEFAULT,
                                              TA_REAL_DEFAULT, TA_MAType_SMA), 4},
      {"MACD 12/26/9", TA_MACD_Lookback(12, 26, 9), 33},
      {"MACD swapped periods", TA_MACD_Lookback(26, 12, 9), 33},
      {"STOCH 5/3/3", TA_STOCH_Lookback(5, 3, TA_MAType_SMA, 3, TA_MAType_SMA), 8},
      {"STOCH 14/1/1", TA_STOCH_Lookback(14, 1, TA_MAType_SMA, 1, TA_MAType_SMA), 13},
      {"ATR 14", TA_ATR_Lookback(14), 14},
      {"ATR 1", TA_ATR_Lookback(1), 1},
      {"ADX 14", TA_ADX_Lookback(14), 27},
      {"PLUS_DI 14", TA_PLUS_DI_Lookback(14), 14},
      {"MINUS_DI 1", TA_MINUS_DI_Lookback(1), 1},
      {"CCI 20", TA_CCI_Lookback(20), 19},
      {"MFI 14", TA_MFI_Lookback(14), 14},
      {"CDLHAMMER", TA_CDLHAMMER_Lookback(), 11},
      {"CDLENGULFING", TA_CDLENGULFING_Lookback(), 2},
      {"CDL3BLACKCROWS", TA_CDL3BLACKCROWS_Lookback(), 13},
      {"CDLLADDERBOTTOM", TA_CDLLADDERBOTTOM_Lookback(), 14},
      {"CDLMORNINGSTAR", TA_CDLMORNINGSTAR_Lookback(0.3), 12},
      {"CDLMATCHINGLOW", TA_CDLMATCHINGLOW_Lookback(), 6},
      // Options out of range.
      {"EMA 1", TA_EMA_Lookback(1), -1},
      {"SMA 100001", TA_SMA_Lookback(100001), -1},
      {"RSI 1", TA_RSI_Lookback(1), -1},
      {"ADX 1", TA_ADX_Lookback(1), -1},
      {"ATR 0", TA_ATR_Lookback(0), -1},
      {"MACD fast 1", TA_MACD_Lookback(1, 26, 9), -1},
      {"MACD signal 0", TA_MACD_Lookback(12, 26, 0), -1},
      {"BBANDS MA type 9", TA_BBANDS_Lookback(5, 2, 2, static_cast<TA_MAType>(9)), -1},
      {"STOCH fastk 0", TA_STOCH_Lookback(0, 3, TA_MAType_SMA, 3, TA_MAType_SMA), -1},
      {"MORNINGSTAR penetration -1", TA_CDLMORNINGSTAR_Lookback(-1.0), -1},
  };
  // The label is streamed into each failure so a broken row can be told apart from its neighbours.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
}

// Return codes for bad calls. A negative start, an end before the start, a null input, a period
// one below or one above its range, and a negative penetration are each rejected. An MA type that
// BBANDS does not handle gives TA_NOT_SUPPORTED instead of TA_BAD_PARAM.
TEST(TaCall, IndexAndOptionErrors) {
  const std::vector<double> x{1, 2, 3, 4, 5};
  std::vector<double> out(5);
  // Both are set to -1 so a call that never writes them would leave a visible value.
  int beg = -1, n = -1;
  EXPECT_EQ(TA_SMA(-1, 4, x.data(), 2, &beg, &n, out.data()), TA_OUT_OF_RANGE_START_INDEX);
  // An end of 2 before a start of 3 is reported as an end-index error, not a start-index one.
  EXPECT_EQ(TA_SMA(3, 2, x.data(), 2, &beg, &n, out.data()), TA_OUT_OF_RANGE_END_INDEX);
  EXPECT_EQ(TA_SMA(0, 4, nullptr, 2, &beg, &n, out.data()), TA_BAD_PARAM);
  // Period 1 is one below the smallest SMA period accepted, which is 2 (see PeriodBounds).
  EXPECT_EQ(TA_SMA(0, 4, x.data(), 1, &beg, &n, out.data()), TA_BAD_PARAM);
  // 100001 is one past the largest accepted period of 100000.
  EXPECT_EQ(TA_EMA(0, 4, x.data(), 100001, &beg, &n, out.data()), TA_BAD_PARAM);
  // Candlestick functions write int signals, so they need an int buffer rather than a double one.
  std::vector<int> signals(5);
  // The one series is passed as open, high, low and close alike; only the negative penetration of
  // -0.1 is at fault here.
  EXPECT_EQ(TA_CDLDARKCLOUDCOVER(0, 4, x.data(), x.data(), x.data(), x.data(), -0.1, &beg, &n,
                                 signals.data()),
            TA_BAD_PARAM);
  std::vector<double> up(5), mid(5), low(5);
  EXPECT_EQ(TA_BBANDS(0, 4, x.data(), 2, 2, 2, TA_MAType_WMA, &beg, &n, up.data(), mid.data(),
                      low.data()),
            TA_NOT_SUPPORTED);
}

// Shows where results begin and how many there are. Results always land from out[0], whatever
// startIdx is, while beg reports the input index of the first result.
TEST(TaCall, StartInsideDataAndTooShort) {
  const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<double> out(10, -1.0);
  int beg = -1, n = -1;
  // Start before the warm-up: moved to the lookback.
  ASSERT_EQ(TA_SMA(0, 9, x.data(), 4, &beg, &n, out.data()), TA_SUCCESS);
  // SMA 4 has lookback 3, so a start of 0 is moved to 3. That leaves 9 - 3 + 1 = 7 results: out[0]
  // is the mean of 1..4, which is 2.5, and out[6] is the mean of 7..10, which is 8.5.
  EXPECT_EQ(beg, 3);
  EXPECT_EQ(n, 7);
  EXPECT_DOUBLE_EQ(out[0], 2.5);
  EXPECT_DOUBLE_EQ(out[6], 8.5);
  // Start inside the data: the window reaches back before startIdx.
  ASSERT_EQ(TA_SMA(6, 8, x.data(), 4, &beg, &n, out.data()), TA_SUCCESS);
  // The result at index 6 averages x[3..6] = 4, 5, 6, 7, giving 5.5. The one at index 8 averages
  // 6..9, giving 7.5, and is stored in out[2].
  EXPECT_EQ(beg, 6);
  EXPECT_EQ(n, 3);
  EXPECT_DOUBLE_EQ(out[0], 5.5);
  EXPECT_DOUBLE_EQ(out[2], 7.5);
  // Not enough bars: success with nothing.
  ASSERT_EQ(TA_SMA(0, 2, x.data(), 4, &beg, &n, out.data()), TA_SUCCESS);
  // An end of 2 is below the lookback of 3, so the call succeeds with beg and n both 0.
  EXPECT_EQ(beg, 0);
  EXPECT_EQ(n, 0);
  // Prefilled with 7 so any write into the buffer would show.
  std::vector<int> signals(10, 7);
  // The hammer lookback of 11 exceeds the last index of 9, so no bar qualifies.
  ASSERT_EQ(TA_CDLHAMMER(0, 9, x.data(), x.data(), x.data(), x.data(), &beg, &n, signals.data()),
            TA_SUCCESS);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(signals[0], 7);  // nothing written
}

// Passing TA_INTEGER_DEFAULT for every MACD period must give the same result as passing 12/26/9
// explicitly.
TEST(TaCall, DefaultOptionsMatchExplicitOnes) {
  std::vector<double> x(60);
  // A smooth wave on a slow rise. Its 60 bars are enough for the lookback of 33, leaving 27
  // results.
  for (int i = 0; i < 60; ++i) x[i] = 100 + std::sin(i * 0.3) * 5 + i * 0.1;
  std::vector<double> a(60), b(60), c(60), d(60), e(60), f(60);
  int beg1, n1, beg2, n2;
  ASSERT_EQ(TA_MACD(0, 59, x.data(), TA_INTEGER_DEFAULT, TA_INTEGER_DEFAULT, TA_INTEGER_DEFAULT,
                    &beg1, &n1, a.data(), b.data(), c.data()),
            TA_SUCCESS);
  ASSERT_EQ(TA_MACD(0, 59, x.data(), 12, 26, 9, &beg2, &n2, d.data(), e.data(), f.data()),
            TA_SUCCESS);
  EXPECT_EQ(beg1, beg2);
  ASSERT_EQ(n1, n2);
  // Only the signal line is compared, and with exact equality.
  for (int i = 0; i < n1; ++i) EXPECT_EQ(b[i], e[i]);
}

// Synthetic bars: a wandering price with uneven ranges, some flat and some wide bars.
struct Bars {
  // Parallel series of open, high, low, close and volume, all indexed by bar.
  std::vector<double> o, h, l, c, v;
};

// The generator is seeded with a constant, so every call with the same n yields the same bars.
// Each open sits within 0.5 of the previous close, and each close within 1.5 of its open. On every
// seventh bar (i % 7 == 0) the high equals the body top exactly.
Bars make_bars(int n) {
  Bars b;
  std::uint32_t seed = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, so this step is well defined.
    seed = seed * 1664525u + 1013904223u;
    // Keeps the top 24 bits of the seed and divides by 2^24, giving a value in [0, 1).
    return (seed >> 8) / double(1u << 24);
  };
  double price = 50.0;
  for (int i = 0; i < n; ++i) {
    const double open = price + (next() - 0.5);
    const double close = open + (next() - 0.5) * 3.0;
    b.o.push_back(open);
    b.c.push_back(close);
    b.h.push_back(std::max(open, close) + next() * (i % 7 == 0 ? 0.0 : 1.5));
    b.l.push_back(std::min(open, close) - next() * 1.5);
    // Volumes fall in [1000, 1500).
    b.v.push_back(1000 + next() * 500);
    price = close;
  }
  return b;
}

// One function of the C interface on [s, e] of the given bars; the first output as doubles.
struct CFunction {
  // Label used in failure messages; SmallPricesScaleExactly also uses it to look up a row.
  const char* name;
  // The index of the first result when the call starts at 0. The sub-range test uses it to decide
  // which bars may be read.
  int lookback;
  // Runs the function on [s, e] of the bars, sizing the output to size, and returns the library's
  // code.
  std::function<TA_RetCode(int s, int e, const Bars& b, int* beg, int* n, int size,
                           std::vector<double>& out)>
      call;
};

// Adapter for functions that take one series: it feeds the closes.
template <class F>
CFunction real_fn(const char* name, int lookback, F f) {
  return {name, lookback,
          [f](int s, int e, const Bars& b, int* beg, int* n, int size, std::vector<double>& out) {
            // The -7.0 fill marks slots the library did not write, which the sub-range test checks
            // when nothing should be computed.
            out.assign(size, -7.0);
            return f(s, e, b.c.data(), beg, n, out.data());
          }};
}

// Adapter for functions that take high, low and close.
template <class F>
CFunction hlc_fn(const char* name, int lookback, F f) {
  return {name, lookback,
          [f](int s, int e, const Bars& b, int* beg, int* n, int size, std::vector<double>& out) {
            out.assign(size, -7.0);
            return f(s, e, b.h.data(), b.l.data(), b.c.data(), beg, n, out.data());
          }};
}

// Adapter for candlestick functions. Their int signals are prefilled with -7 and then copied to
// doubles, so the same bit comparison applies to them.
template <class F>
CFunction cdl_fn(const char* name, int lookback, F f) {
  return {name, lookback,
          [f](int s, int e, const Bars& b, int* beg, int* n, int size, std::vector<double>& out) {
            std::vector<int> signals(size, -7);
            const TA_RetCode rc =
                f(s, e, b.o.data(), b.h.data(), b.l.data(), b.c.data(), beg, n, signals.data());
            out.assign(signals.begin(), signals.end());
            return rc;
          }};
}

// Builds every function under test with its expected lookback. For example, RSI 14 has lookback
// 14, LINEARREG_SLOPE 14 has 13, ADX 14 has 2 * 14 - 1 = 27, and CCI 14 has 13.
std::vector<CFunction> all_functions() {
  using V = std::vector<double>;
  std::vector<CFunction> fns = {
      real_fn("SMA", 9, [](int s, int e, const double* x, int* b, int* n, double* o) {
        return TA_SMA(s, e, x, 10, b, n, o);
      }),
      real_fn("EMA", 9, [](int s, int e, const double* x, int* b, int* n, double* o) {
        return TA_EMA(s, e, x, 10, b, n, o);
      }),
      real_fn("KAMA", 10, [](int s, int e, const double* x, int* b, int* n, double* o) {
        return TA_KAMA(s, e, x, 10, b, n, o);
      }),
      real_fn("RSI", 14, [](int s, int e, const double* x, int* b, int* n, double* o) {
        return TA_RSI(s, e, x, 14, b, n, o);
      }),
      real_fn("LINEARREG_SLOPE", 13, [](int s, int e, const double* x, int* b, int* n, double* o) {
        return TA_LINEARREG_SLOPE(s, e, x, 14, b, n, o);
      }),
      {"BBANDS EMA", 9,
       [](int s, int e, const Bars& b, int* beg, int* n, int size, V& out) {
         V mid(size), low(size);
         out.assign(size, -7.0);
         const TA_RetCode rc = TA_BBANDS(s, e, b.c.data(), 10, 2.0, 1.5, TA_MAType_EMA, beg, n,
                                         out.data(), mid.data(), low.data());
         for (int i = 0; i < size; ++i) out[i] += 3 * mid[i] + 7 * low[i];
         return rc;
       }},
      {"BBANDS SMA", 4,
       [](int s, int e, const Bars& b, int* beg, int* n, int size, V& out) {
         V mid(size), low(size);
         out.assign(size, -7.0);
         const TA_RetCode rc = TA_BBANDS(s, e, b.c.data(), 5, 2.0, 2.0, TA_MAType_SMA, beg, n,
                                         mid.data(), out.data(), low.data());
         for (int i = 0; i < size; ++i) out[i] += 3 * mid[i] + 7 * low[i];
         return rc;
       }},
      {"MACD", 13,
       [](int s, int e, const Bars& b, int* beg, int* n, int size, V& out) {
         V sig(size), hist(size);
         out.assign(size, -7.0);
         const TA_RetCode rc =
             TA_MACD(s, e, b.c.data(), 5, 10, 5, beg, n, out.data(), sig.data(), hist.data());
         for (int i = 0; i < size; ++i) out[i] += 3 * sig[i] + 7 * hist[i];
         return rc;
       }},
      {"MACD signal 1", 9,
       [](int s, int e, const Bars& b, int* beg, int* n, int size, V& out) {
         V sig(size), hist(size);
         out.assign(size, -7.0);
         return TA_MACD(s, e, b.c.data(), 10, 5, 1, beg, n, out.data(), sig.data(), hist.data());
       }},
      {"STOCH", 8,
       [](int s, int e, const Bars& b, int* beg, int* n, int size, V& out) {
         V d(size);
         out.assign(size, -7.0);
         const TA_RetCode rc = TA_STOCH(s, e, b.h.data(), b.l.data(), b.c.data(), 5, 3,
                                        TA_MAType_SMA, 3, TA_MAType_EMA, beg, n, out.data(),
                                        d.data());
         for (int i = 0; i < size; ++i) out[i] += 3 * d[i];
         return rc;
       }},
      {"MFI", 14,
       [](int s, int e, const Bars& b, int* beg, int* n, int size, V& out) {
         out.assign(size, -7.0);
         return TA_MFI(s, e, b.h.data(), b.l.data(), b.c.data(), b.v.data(), 14, beg, n,
                       out.data());
       }},
      hlc_fn("ATR", 14, [](int s, int e, const double* h, const double* l, const double* c,
                           int* b, int* n, double* o) { return TA_ATR(s, e, h, l, c, 14, b, n, o); }),
      hlc_fn("ATR 1", 1, [](int s, int e, const double* h, const double* l, const double* c,
                            int* b, int* n, double* o) { return TA_ATR(s, e, h, l, c, 1, b, n, o); }),
      hlc_fn("ADX", 27, [](int s, int e, const double* h, const double* l, const double* c,
                           int* b, int* n, double* o) { return TA_ADX(s, e, h, l, c, 14, b, n, o); }),
      hlc_fn("PLUS_DI", 14,
             [](int s, int e, const double* h, const double* l, const double* c, int* b, int* n,
                double* o) { return TA_PLUS_DI(s, e, h, l, c, 14, b, n, o); }),
      hlc_fn("MINUS_DI 1", 1,
             [](int s, int e, const double* h, const double* l, const double* c, int* b, int* n,
                double* o) { return TA_MINUS_DI(s, e, h, l, c, 1, b, n, o); }),
      hlc_fn("CCI", 13, [](int s, int e, const double* h, const double* l, const double* c,
                           int* b, int* n, double* o) { return TA_CCI(s, e, h, l, c, 14, b, n, o); }),
  };
// Candlestick lookbacks are taken from the library's own lookback function, so the sub-range test
// holds each call to what that function reports.
#define VELORA_CDL_ROW(NAME) \
  fns.push_back(cdl_fn(#NAME, TA_##NAME##_Lookback(), TA_##NAME));
// The same adapter for patterns that take a penetration; TA_REAL_DEFAULT is passed to both the
// lookback and the call.
#define VELORA_CDL_PEN_ROW(NAME)                                                             \
  fns.push_back(cdl_fn(#NAME, TA_##NAME##_Lookback(TA_REAL_DEFAULT),                         \
                       [](int s, int e, const double* o, const double* h, const double* l,   \
                          const double* c, int* b, int* n, int* out) {                       \
                         return TA_##NAME(s, e, o, h, l, c, TA_REAL_DEFAULT, b, n, out);     \
                       }));
  VELORA_CDL_ROW(CDL3BLACKCROWS)
  VELORA_CDL_ROW(CDL3INSIDE)
  VELORA_CDL_ROW(CDL3OUTSIDE)
  VELORA_CDL_ROW(CDL3STARSINSOUTH)
  VELORA_CDL_ROW(CDL3WHITESOLDIERS)
  VELORA_CDL_PEN_ROW(CDLABANDONEDBABY)
  VELORA_CDL_PEN_ROW(CDLDARKCLOUDCOVER)
  VELORA_CDL_ROW(CDLDRAGONFLYDOJI)
  VELORA_CDL_ROW(CDLENGULFING)
  VELORA_CDL_PEN_ROW(CDLEVENINGDOJISTAR)
  VELORA_CDL_PEN_ROW(CDLEVENINGSTAR)
  VELORA_CDL_ROW(CDLGRAVESTONEDOJI)
  VELORA_CDL_ROW(CDLHAMMER)
  VELORA_CDL_ROW(CDLHANGINGMAN)
  VELORA_CDL_ROW(CDLHARAMI)
  VELORA_CDL_ROW(CDLHARAMICROSS)
  VELORA_CDL_ROW(CDLINVERTEDHAMMER)
  VELORA_CDL_ROW(CDLKICKING)
  VELORA_CDL_ROW(CDLLADDERBOTTOM)
  VELORA_CDL_ROW(CDLMATCHINGLOW)
  VELORA_CDL_PEN_ROW(CDLMORNINGDOJISTAR)
  VELORA_CDL_PEN_ROW(CDLMORNINGSTAR)
  VELORA_CDL_ROW(CDLPIERCING)
  VELORA_CDL_ROW(CDLSHOOTINGSTAR)
  VELORA_CDL_ROW(CDLTAKURI)
  VELORA_CDL_ROW(CDLUNIQUE3RIVER)
#undef VELORA_CDL_ROW
#undef VELORA_CDL_PEN_ROW
  return fns;
}

// Copies the inclusive bar range [from, to] of all five series.
Bars slice(const Bars& b, int from, int to) {
  auto cut = [&](const std::vector<double>& x) {
    return std::vector<double>(x.begin() + from, x.begin() + to + 1);
  };
  return {cut(b.o), cut(b.h), cut(b.l), cut(b.c), cut(b.v)};
}

// Compares the stored bytes, so -0.0 differs from +0.0 and two NaNs with the same bits match,
// unlike ==.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A call on [s, e] reads only bars s - lookback .. e and agrees bit for bit with a call on
// exactly those bars: the inputs end at e (so a read past it is an overflow), the bars before
// s - lookback are NaN (so a read of them shows in the result), and the outputs are exactly as
// long as the count of results.
TEST(TaCall, SubRangesReadOnlyTheirWindow) {
  const int size = 70;
  const Bars bars = make_bars(size);
  const struct {
    int s, e;
  } ranges[] = {{0, 69}, {0, 40}, {20, 69}, {30, 45}, {35, 35}, {69, 69}, {5, 30}, {0, 0}};
  for (const CFunction& f : all_functions()) {
    for (const auto& r : ranges) {
      const std::string what = std::string(f.name) + " [" + std::to_string(r.s) + ", " +
                               std::to_string(r.e) + "]";
      // The first result is at the later of s and the lookback. For example, RSI on [0, 40] gives
      // first = 14 and 27 results.
      const int first = std::max(r.s, f.lookback);
      const int expected = first > r.e ? 0 : r.e - first + 1;
      // The window stops at e, so any read past e leaves the vector.
      Bars window = slice(bars, 0, r.e);
      // The first bar the call is allowed to read. For example, SMA (lookback 9) on [30, 45] gives
      // from = 21, so bars 0..20 become NaN.
      const int from = first - f.lookback;
      // All five series are blanked, volume too. The i <= r.e bound keeps writes inside the window
      // when from lies beyond it, which can only happen when no result is expected.
      for (std::vector<double>* x : {&window.o, &window.h, &window.l, &window.c, &window.v})
        for (int i = 0; i < from && i <= r.e; ++i)
          (*x)[i] = std::numeric_limits<double>::quiet_NaN();
      int beg = -1, n = -1;
      std::vector<double> got;
      // At least one slot is allocated so got[0] exists for the untouched -7.0 check.
      ASSERT_EQ(f.call(r.s, r.e, window, &beg, &n, std::max(expected, 1), got), TA_SUCCESS)
          << what;
      ASSERT_EQ(n, expected) << what;
      // With nothing to compute the call must report beg 0 and leave the output alone.
      if (expected == 0) {
        EXPECT_EQ(beg, 0) << what;
        EXPECT_EQ(got[0], -7.0) << what << ": written with nothing to compute";
        continue;
      }
      EXPECT_EQ(beg, first) << what;
      // A copy holding only the bars the call may read. Run from its index 0, its first result
      // must land at the lookback and match the windowed run.
      const Bars own = slice(bars, from, r.e);
      int beg2 = -1, n2 = -1;
      std::vector<double> want;
      ASSERT_EQ(f.call(0, r.e - from, own, &beg2, &n2, expected, want), TA_SUCCESS) << what;
      ASSERT_EQ(beg2, f.lookback) << what;
      ASSERT_EQ(n2, expected) << what;
      for (int i = 0; i < n; ++i)
        EXPECT_TRUE(same_bits(got[i], want[i])) << what << " at " << i << ": " << got[i]
                                                << " vs " << want[i];
    }
  }
}

// Prices scaled by a power of two scale every price-level result by it exactly and leave the
// oscillators as they are: only true zeros may be treated as zero, not small prices. At 2^-36
// (prices near 1e-9) the ranges and moves are far below 1e-8 yet well above the library's
// epsilon; the bands are checked at 2^-17, since a variance below the epsilon is zero there.
TEST(TaCall, SmallPricesScaleExactly) {
  const int size = 70;
  const Bars bars = make_bars(size);
  const struct {
    const char* name;
    // When true, results scale with the prices; when false, the results are ratios and must come
    // out unchanged.
    bool price_level;
    int exponent;
  } rows[] = {
      {"SMA", true, -36},      {"EMA", true, -36},      {"KAMA", true, -36},
      {"RSI", false, -36},     {"LINEARREG_SLOPE", true, -36},
      {"BBANDS EMA", true, -17}, {"BBANDS SMA", true, -17}, {"MACD", true, -36},
      {"STOCH", false, -36},   {"ATR", true, -36},      {"ADX", false, -36},
      {"PLUS_DI", false, -36}, {"MINUS_DI 1", false, -36}, {"CCI", false, -36},
  };
  const std::vector<CFunction> fns = all_functions();
  for (const auto& row : rows) {
    const auto f = std::find_if(fns.begin(), fns.end(),
                                [&](const CFunction& c) { return std::string(c.name) == row.name; });
    ASSERT_NE(f, fns.end()) << row.name;
    // ldexp builds the power of two exactly. Multiplying a normal price by it is therefore exact,
    // so any difference in the results comes from the indicator itself.
    const double scale = std::ldexp(1.0, row.exponent);
    Bars small = bars;
    // Volume stays unscaled; none of the rows reads it.
    for (std::vector<double>* x : {&small.o, &small.h, &small.l, &small.c})
      for (double& v : *x) v *= scale;
    int beg1 = -1, n1 = -1, beg2 = -1, n2 = -1;
    std::vector<double> plain, scaled;
    ASSERT_EQ(f->call(0, size - 1, bars, &beg1, &n1, size, plain), TA_SUCCESS) << row.name;
    ASSERT_EQ(f->call(0, size - 1, small, &beg2, &n2, size, scaled), TA_SUCCESS) << row.name;
    ASSERT_EQ(beg1, beg2) << row.name;
    ASSERT_EQ(n1, n2) << row.name;
    for (int i = 0; i < n1; ++i) {
      // Price-level results are expected at exactly plain * scale, and oscillators at exactly
      // their unscaled bits.
      const double want = row.price_level ? plain[i] * scale : plain[i];
      EXPECT_TRUE(same_bits(scaled[i], want))
          << row.name << " at " << i << ": " << scaled[i] << " vs " << want;
    }
  }
}

// STOCH takes each window's extremes whole where no high or low is missing or zero and tracks
// them otherwise: both give the same bits. Prices on a coarse grid make many equal extremes;
// the sizes give blocks of both parities and more than one block.
TEST(TaStoch, WholeWindowsAndTrackedExtremesAgree) {
  // The three sizes are explained in the comment above.
  for (const int size : {40, 301, 600}) {
    std::vector<double> h(size), l(size), c(size);
    for (int i = 0; i < size; ++i) {
      // Midpoints lie on a 0.5 grid between 10 and 14. Highs add 0 to 1 above them and lows sit
      // 0.5 to 1.5 below, so equal extremes recur often. Every fourth close equals its high.
      const double mid = 10.0 + 0.5 * ((i * 7 + i / 5) % 9);
      h[i] = mid + 0.5 * (i % 3);
      l[i] = mid - 0.5 * ((i / 2) % 3) - 0.5;
      c[i] = i % 4 == 0 ? h[i] : mid;
    }
    // Covers the smallest period, even and odd periods, and 16 against 17.
    for (const int fastk : {1, 2, 5, 16, 17}) {
      for (const TA_MAType type : {TA_MAType_SMA, TA_MAType_EMA}) {
        // Labels every failure in this scope with the size, period and MA type.
        SCOPED_TRACE(testing::Message() << size << " bars, fast K " << fastk << ", type " << type);
        // Runs STOCH with both slow periods set to slow. Slow K uses the chosen type and slow D
        // uses SMA. It returns the count, and the outputs start zero-filled.
        auto stoch = [&](const std::vector<double>& low, int slow, std::vector<double>& k,
                         std::vector<double>& d) {
          k.assign(size, 0.0);
          d.assign(size, 0.0);
          int beg = -1, n = -1;
          EXPECT_EQ(TA_STOCH(0, size - 1, h.data(), low.data(), c.data(), fastk, slow, type, slow,
                             TA_MAType_SMA, &beg, &n, k.data(), d.data()),
                    TA_SUCCESS);
          return n;
        };
        // A missing last low sends the whole call through the tracking; only the last
        // window sees it.
        std::vector<double> gap = l;
        // Only the last bar's low is NaN, so only windows ending at the last bar contain it.
        gap[size - 1] = std::nan("");
        std::vector<double> k1, d1, k2, d2;
        const int n = stoch(l, 3, k1, d1);
        ASSERT_EQ(stoch(gap, 3, k2, d2), n);
        // Every result except the last must be bit-identical.
        for (int i = 0; i + 1 < n; ++i) {
          EXPECT_TRUE(same_bits(k1[i], k2[i])) << i << ": " << k1[i] << " vs " << k2[i];
          EXPECT_TRUE(same_bits(d1[i], d2[i])) << i << ": " << d1[i] << " vs " << d2[i];
        }
        // Unsmoothed, slow K is fast K: the window's plain extremes.
        const int raw = stoch(l, 1, k1, d1);
        ASSERT_EQ(raw, size - fastk + 1);
        for (int i = 0; i < raw; ++i) {
          // The window for result i covers bars i to i + fastk - 1, because results begin at k[0].
          const auto lo = std::min_element(l.begin() + i, l.begin() + i + fastk);
          const auto hi = std::max_element(h.begin() + i, h.begin() + i + fastk);
          const double scale = (*hi - *lo) / 100.0;
          // The expected value uses the same order of operations, (close - low) / ((high - low) /
          // 100), so the bits can match exactly. A zero range gives 0.
          const double want = scale != 0.0 ? (c[i + fastk - 1] - *lo) / scale : 0.0;
          EXPECT_TRUE(same_bits(k1[i], want)) << i << ": " << k1[i] << " vs " << want;
        }
      }
    }
  }
}

// Equal lows of opposite zero signs: the tracked low is the newer one when it comes in as a new
// low (-0.0 here), and close - low then is +0.0; the window's first zero would give -0.0.
TEST(TaStoch, SignedZeroLowFollowsTheTracking) {
  // Fast K 3 gives two windows. Bars 0..2 have low 0 and high 6 with close 1, giving 1 / (6 /
  // 100). Bars 1..3 have lows +0.0 and -0.0. The tracked low is -0.0, so close minus low is -0.0 -
  // (-0.0), which is +0.0.
  const double h[] = {6.0, 6.0, 6.0, 6.0}, l[] = {5.0, 0.0, 5.0, -0.0}, c[] = {1.0, 1.0, 1.0, -0.0};
  double k[4] = {}, d[4] = {};
  int beg = -1, n = -1;
  ASSERT_EQ(TA_STOCH(0, 3, h, l, c, 3, 1, TA_MAType_SMA, 1, TA_MAType_SMA, &beg, &n, k, d), TA_SUCCESS);
  // The first result is at fastk - 1 = 2.
  ASSERT_EQ(beg, 2);
  ASSERT_EQ(n, 2);
  EXPECT_TRUE(same_bits(k[0], 1.0 / (6.0 / 100.0)));
  EXPECT_TRUE(same_bits(k[1], 0.0)) << k[1];
}

// A missing low that comes in as a new bar is passed over, and the low found before it is kept
// while it stays in the window; the window taken whole from its first (missing) low would be
// missing.
TEST(TaStoch, MissingLowInsideTheWindowFollowsTheTracking) {
  // Window 0..2 has lows 3, NaN and 1, so the low is 1. With high 6 and close 2 that gives (2 - 1)
  // / (5 / 100). Window 1..3 (NaN, 1, 4) keeps the low of 1 and gives the same value.
  const double h[] = {6.0, 6.0, 6.0, 6.0}, l[] = {3.0, std::nan(""), 1.0, 4.0}, c[] = {2.0, 2.0, 2.0, 2.0};
  double k[4] = {}, d[4] = {};
  int beg = -1, n = -1;
  ASSERT_EQ(TA_STOCH(0, 3, h, l, c, 3, 1, TA_MAType_SMA, 1, TA_MAType_SMA, &beg, &n, k, d), TA_SUCCESS);
  ASSERT_EQ(n, 2);
  EXPECT_TRUE(same_bits(k[0], 1.0 / (5.0 / 100.0)));
  EXPECT_TRUE(same_bits(k[1], 1.0 / (5.0 / 100.0))) << k[1];
}

// Index checks come first, then a missing input, then options, then a missing output.
TEST(TaCall, ReversedRangeAndMissingPointers) {
  const Bars b = make_bars(20);
  std::vector<double> out(20), out2(20), out3(20);
  std::vector<int> sig(20);
  int beg = 0, n = 0;
  const double* c = b.c.data();
  const double* h = b.h.data();
  const double* l = b.l.data();
  const double* o = b.o.data();
  // Every call runs while the table is built, and only its return code is kept.
  const struct {
    const char* what;
    TA_RetCode got, expected;
  } rows[] = {
      {"EMA reversed", TA_EMA(5, 4, c, 3, &beg, &n, out.data()), TA_OUT_OF_RANGE_END_INDEX},
      {"EMA end < 0", TA_EMA(0, -1, c, 3, &beg, &n, out.data()), TA_OUT_OF_RANGE_END_INDEX},
      {"EMA reversed before bad option", TA_EMA(5, 4, c, 1, &beg, &n, out.data()),
       TA_OUT_OF_RANGE_END_INDEX},
      {"ADX reversed", TA_ADX(9, 8, h, l, c, 3, &beg, &n, out.data()), TA_OUT_OF_RANGE_END_INDEX},
      {"MACD reversed", TA_MACD(9, 8, c, 3, 5, 2, &beg, &n, out.data(), out2.data(), out3.data()),
       TA_OUT_OF_RANGE_END_INDEX},
      {"HAMMER reversed", TA_CDLHAMMER(9, 8, o, h, l, c, &beg, &n, sig.data()),
       TA_OUT_OF_RANGE_END_INDEX},
      {"MORNINGSTAR reversed", TA_CDLMORNINGSTAR(9, 8, o, h, l, c, 0.3, &beg, &n, sig.data()),
       TA_OUT_OF_RANGE_END_INDEX},
      {"HAMMER start < 0", TA_CDLHAMMER(-1, 8, o, h, l, c, &beg, &n, sig.data()),
       TA_OUT_OF_RANGE_START_INDEX},
      {"RSI no output", TA_RSI(0, 19, c, 3, &beg, &n, nullptr), TA_BAD_PARAM},
      {"KAMA no input", TA_KAMA(0, 19, nullptr, 3, &beg, &n, out.data()), TA_BAD_PARAM},
      {"ATR no low", TA_ATR(0, 19, h, nullptr, c, 3, &beg, &n, out.data()), TA_BAD_PARAM},
      {"MFI no volume", TA_MFI(0, 19, h, l, c, nullptr, 3, &beg, &n, out.data()), TA_BAD_PARAM},
      {"CCI no count", TA_CCI(0, 19, h, l, c, 3, &beg, nullptr, out.data()), TA_BAD_PARAM},
      {"BBANDS no lower band",
       TA_BBANDS(0, 19, c, 3, 2, 2, TA_MAType_SMA, &beg, &n, out.data(), out2.data(), nullptr),
       TA_BAD_PARAM},
      {"MACD no signal", TA_MACD(0, 19, c, 3, 5, 2, &beg, &n, out.data(), nullptr, out3.data()),
       TA_BAD_PARAM},
      {"STOCH no slow d",
       TA_STOCH(0, 19, h, l, c, 5, 3, TA_MAType_SMA, 3, TA_MAType_SMA, &beg, &n, out.data(),
                nullptr),
       TA_BAD_PARAM},
      {"ENGULFING no open", TA_CDLENGULFING(0, 19, nullptr, h, l, c, &beg, &n, sig.data()),
       TA_BAD_PARAM},
      {"DARKCLOUDCOVER no output",
       TA_CDLDARKCLOUDCOVER(0, 19, o, h, l, c, 0.5, &beg, &n, nullptr), TA_BAD_PARAM},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
}

// Each option's smallest and largest accepted value, and one step beyond.
TEST(TaLookback, PeriodBounds) {
  // The largest period accepted for any option here; one more is rejected.
  const int max = 100000;
  const struct {
    const char* what;
    int got, expected;
  } rows[] = {
      {"SMA 2", TA_SMA_Lookback(2), 1},           {"SMA max", TA_SMA_Lookback(max), max - 1},
      {"EMA max+1", TA_EMA_Lookback(max + 1), -1}, {"KAMA 2", TA_KAMA_Lookback(2), 2},
      {"KAMA 1", TA_KAMA_Lookback(1), -1},         {"KAMA max", TA_KAMA_Lookback(max), max},
      {"RSI 2", TA_RSI_Lookback(2), 2},            {"RSI max+1", TA_RSI_Lookback(max + 1), -1},
      {"CCI 1", TA_CCI_Lookback(1), -1},           {"CCI 2", TA_CCI_Lookback(2), 1},
      {"MFI 1", TA_MFI_Lookback(1), -1},           {"MFI max", TA_MFI_Lookback(max), max},
      {"ADX 2", TA_ADX_Lookback(2), 3},            {"ADX max", TA_ADX_Lookback(max), 2 * max - 1},
      {"ATR max+1", TA_ATR_Lookback(max + 1), -1}, {"PLUS_DI 0", TA_PLUS_DI_Lookback(0), -1},
      {"LINEARREG_SLOPE 1", TA_LINEARREG_SLOPE_Lookback(1), -1},
      {"LINEARREG_SLOPE max", TA_LINEARREG_SLOPE_Lookback(max), max - 1},
      {"MACD signal 1", TA_MACD_Lookback(12, 26, 1), 25},
      {"MACD slow max+1", TA_MACD_Lookback(12, max + 1, 9), -1},
      {"STOCH 1/1/1", TA_STOCH_Lookback(1, 1, TA_MAType_SMA, 1, TA_MAType_SMA), 0},
      {"STOCH slowd 0", TA_STOCH_Lookback(5, 3, TA_MAType_SMA, 0, TA_MAType_SMA), -1},
      {"STOCH defaults",
       TA_STOCH_Lookback(TA_INTEGER_DEFAULT, TA_INTEGER_DEFAULT,
                         static_cast<TA_MAType>(TA_INTEGER_DEFAULT), TA_INTEGER_DEFAULT,
                         static_cast<TA_MAType>(TA_INTEGER_DEFAULT)),
       8},
      {"BBANDS MA type -1", TA_BBANDS_Lookback(5, 2, 2, static_cast<TA_MAType>(-1)), -1},
      {"BBANDS deviation beyond range", TA_BBANDS_Lookback(5, 4e37, 2, TA_MAType_SMA), -1},
      {"BBANDS negative deviation", TA_BBANDS_Lookback(5, -1.0, -2.0, TA_MAType_SMA), 4},
      {"ABANDONEDBABY default", TA_CDLABANDONEDBABY_Lookback(TA_REAL_DEFAULT), 12},
      {"ABANDONEDBABY 0", TA_CDLABANDONEDBABY_Lookback(0.0), 12},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
  // TA_INTEGER_DEFAULT is each function's own default.
  const Bars b = make_bars(40);
  std::vector<double> x(40), y(40);
  int beg1, n1, beg2, n2;
  ASSERT_EQ(TA_RSI(0, 39, b.c.data(), TA_INTEGER_DEFAULT, &beg1, &n1, x.data()), TA_SUCCESS);
  ASSERT_EQ(TA_RSI(0, 39, b.c.data(), 14, &beg2, &n2, y.data()), TA_SUCCESS);
  EXPECT_EQ(beg1, beg2);
  EXPECT_EQ(n1, n2);
  // The whole 40-element buffers are compared, including the zero-filled slots past n.
  EXPECT_EQ(x, y);
  std::vector<int> s1(40), s2(40);
  // The default penetration must produce the same signals as 0.5.
  ASSERT_EQ(TA_CDLDARKCLOUDCOVER(0, 39, b.o.data(), b.h.data(), b.l.data(), b.c.data(),
                                 TA_REAL_DEFAULT, &beg1, &n1, s1.data()),
            TA_SUCCESS);
  ASSERT_EQ(TA_CDLDARKCLOUDCOVER(0, 39, b.o.data(), b.h.data(), b.l.data(), b.c.data(), 0.5,
                                 &beg2, &n2, s2.data()),
            TA_SUCCESS);
  EXPECT_EQ(s1, s2);
}

}  // namespace
