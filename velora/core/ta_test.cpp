#include "velora/core/ta.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "tools/ta_golden.hpp"
#include "velora/core/ta_series.hpp"
#include "velora/core/numbers.hpp"

namespace velora::ta {
namespace {

// ---- reference outputs -----------------------------------------------------------------------

class TaGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(TaGolden, EveryCaseAgrees) {
  const auto report = golden::check_file(velora::testing::data_path("golden/ta/" + GetParam()));
  EXPECT_EQ(report.failed, 0);
  EXPECT_GT(report.passed, 0);
  for (const auto& line : report.failures) ADD_FAILURE() << line;
}

INSTANTIATE_TEST_SUITE_P(Files, TaGolden,
                         ::testing::Values("talib_syn7.json.gz", "talib_spy.json.gz",
                                           "talib_pat1.json.gz", "talib_pat2.json.gz"));

TEST(TaGoldenCheck, ReportsADifferenceAndReadsPlainJson) {
  // A plain (not gzipped) file whose expected EMA is off in one place.
  velora::testing::TempDir dir;
  const auto path = dir.path() / "one.json";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"input": {"open": [1,2,3,4], "high": [1,2,3,4], "low": [1,2,3,4],
      "close": [1,2,3,4], "volume": [1,1,1,1]},
      "cases": [
        {"fn": "EMA", "params": {"optInTimePeriod": 2}, "input": "close", "begIndex": 1,
         "outputs": {"outReal": [null, 1.5, 2.5, 3.6]}},
        {"fn": "SMA", "params": {"optInTimePeriod": 2}, "input": "close", "begIndex": 1,
         "outputs": {"outReal": [null, 1.5, 2.5, 3.5]}}]})",
               f);
    std::fclose(f);
  }
  const auto report = golden::check_file(path);
  EXPECT_EQ(report.passed, 1);
  ASSERT_EQ(report.failed, 1);
  EXPECT_NE(report.failures[0].find("EMA"), std::string::npos);
  EXPECT_NE(report.failures[0].find("outReal[3]"), std::string::npos);
}

// ---- hand-computed values -------------------------------------------------------------------

void expect_reals(const Reals& got, const std::vector<double>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(expected[i]))
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": " << got[i];
    else
      EXPECT_NEAR(got[i], expected[i], 1e-12) << "at " << i;
  }
}

TEST(TaValues, MovingAverages) {
  const std::vector<double> x{1, 2, 3, 4, 5};
  expect_reals(SMA(x, 3), {kNaN, kNaN, 2, 3, 4});
  // Seeded by the mean of the first three, then alpha = 2 / (3 + 1).
  expect_reals(EMA(x, 3), {kNaN, kNaN, 2, 3, 4});
  const std::vector<double> y{2, 4, 6, 2, 10};
  expect_reals(EMA(y, 3), {kNaN, kNaN, 4, 3, 6.5});
}

TEST(TaValues, RsiAtrSlope) {
  // Two rises of 1 and 2 then a fall of 3: average gain 1.5, loss 0 -> 100; then Wilder's
  // smoothing: gain 0.75, loss 1.5 -> 33.33.
  expect_reals(RSI(std::vector<double>{1, 2, 4, 1}, 2), {kNaN, kNaN, 100, 100.0 / 3.0});
  // True ranges 2 (the bar's range), 4 (from the prior close), 1: the first ATR(2) is
  // (2 + 4) / 2, then (3 * 1 + 1) / 2.
  const std::vector<double> high{10, 11, 14, 13}, low{9, 9, 12, 12}, close{10, 10, 13, 12.5};
  expect_reals(ATR(high, low, close, 2), {kNaN, kNaN, 3, 2});
  std::vector<double> line(10);
  for (int i = 0; i < 10; ++i) line[i] = 3.0 * i - 7.0;
  const Reals slope = LINEARREG_SLOPE(line, 4);
  for (int i = 3; i < 10; ++i) EXPECT_NEAR(slope[i], 3.0, 1e-12);
}

TEST(TaValues, BollingerBandsAroundAnExponentialAverage) {
  // With an EMA middle band the width is still the window's population deviation.
  const std::vector<double> x{1, 3, 2, 6, 4, 8, 5};
  const BbandsResult r = BBANDS(x, {.timeperiod = 3, .nbdevup = 1.5, .nbdevdn = 1.0,
                                    .matype = MA_EMA});
  expect_reals(r.middle, EMA(x, 3));
  for (std::size_t i = 2; i < x.size(); ++i) {
    const double mean = (x[i - 2] + x[i - 1] + x[i]) / 3;
    double var = 0;
    for (std::size_t j = i - 2; j <= i; ++j) var += (x[j] - mean) * (x[j] - mean) / 3;
    EXPECT_NEAR(r.upper[i] - r.middle[i], 1.5 * std::sqrt(var), 1e-12) << i;
    EXPECT_NEAR(r.middle[i] - r.lower[i], std::sqrt(var), 1e-12) << i;
  }
}

TEST(TaValues, MacdSeedsBothAveragesAtTheSignalWindow) {
  // The fast average starts from the mean of the 12 bars ending at bar 25, not at bar 11.
  std::vector<double> x(40);
  for (int i = 0; i < 40; ++i) x[i] = 50 + (i % 7) * 1.5 - (i % 3);
  auto ema_from = [&](int period, int seed_end, int to) {
    double sum = 0;
    for (int i = seed_end - period + 1; i <= seed_end; ++i) sum += x[i];
    double e = sum / period;
    for (int i = seed_end + 1; i <= to; ++i) e = (x[i] - e) * (2.0 / (period + 1)) + e;
    return e;
  };
  const MacdResult r = MACD(x);
  EXPECT_TRUE(std::isnan(r.macd[32]));
  EXPECT_NEAR(r.macd[33], ema_from(12, 25, 33) - ema_from(26, 25, 33), 1e-12);
  EXPECT_NEAR(r.hist[39], r.macd[39] - r.signal[39], 1e-12);
}

TEST(TaValues, EngulfingStrongAndEqualEdged) {
  // Bar 2 is a white body swallowing bar 1's black one; bar 4 swallows bar 3 with an equal open.
  const std::vector<double> open{10, 11, 9.5, 11, 10};
  const std::vector<double> close{10.5, 10, 11.5, 10, 11.5};
  const std::vector<double> high{11, 11.2, 11.8, 11.2, 11.8};
  const std::vector<double> low{9.8, 9.8, 9.4, 9.8, 9.8};
  const Signals s = CDLENGULFING(open, high, low, close);
  EXPECT_EQ(s, (Signals{0, 0, 100, 0, 80}));
}

// ---- the call rules ----------------------------------------------------------------------------

TEST(TaRules, AllNaNOrEmptyInputIsAnError) {
  const std::vector<double> nan3{kNaN, kNaN, kNaN}, empty;
  for (const auto& in : {nan3, empty}) {
    try {
      EMA(in, 2);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "inputs are all NaN");
    }
  }
  // Several inputs: the first bar where all are present; none here.
  const std::vector<double> a{1, kNaN}, b{kNaN, 1};
  EXPECT_THROW(ATR(a, b, a, 1), ValueError);
  EXPECT_THROW(CDLHAMMER(a, a, b, a), ValueError);
}

TEST(TaRules, DifferentLengthsAreAnError) {
  const std::vector<double> a{1, 2, 3}, b{1, 2};
  try {
    ADX(a, a, b);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "input array lengths are different");
  }
}

TEST(TaRules, ShortInputGivesAllMissing) {
  const std::vector<double> x{1, 2, 3};
  for (double v : SMA(x, 5)) EXPECT_TRUE(std::isnan(v));
  for (double v : MACD(x).signal) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(CDLMORNINGSTAR(x, x, x, x), (Signals{0, 0, 0}));
}

// A random walk of candles (a fifth of them dojis, a third without one of the wicks) whose
// first three opens are missing: the patterns' window starts at bar 3.
struct Candles {
  std::vector<double> o, h, l, c;
};
Candles random_candles(std::size_t n) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 0.012);
  std::uniform_real_distribution<double> body(0.0, 1.0), wick(0.0, 0.01);
  Candles k{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    k.o[i] = price * (1.0 + step(rng) * 0.3);
    const double u = body(rng);
    k.c[i] = k.o[i] * (1.0 + (u < 0.2 ? 0.0 : step(rng) * (u < 0.5 ? 0.3 : 2.0)));
    k.h[i] = std::max(k.o[i], k.c[i]) * (1.0 + (body(rng) < 0.3 ? 0.0 : wick(rng)));
    k.l[i] = std::min(k.o[i], k.c[i]) * (1.0 - (body(rng) < 0.3 ? 0.0 : wick(rng)));
    price = k.c[i];
  }
  for (std::size_t i = 0; i < 3; ++i) k.o[i] = kNaN;
  return k;
}

// A pattern asked for its last bars gives the whole call's values there, to the last bit, and
// 0 before; leading NaNs, a tail longer than the data and an empty tail included. The bars
// are a random walk with bodies from dojis to long ones, so that every pattern fires.
TEST(TaRules, LastBarsAreTheWholeCallsLastBars) {
  const std::size_t n = 4000;
  // Named references, not a structured binding: clang 14 lets no lambda capture one.
  const Candles k = random_candles(n);
  const auto &o = k.o, &h = k.h, &l = k.l, &c = k.c;
  using Whole = std::function<Signals()>;
  using Tail = std::function<Signals(LastBars)>;
#define VELORA_BOTH(NAME) \
  {#NAME, [&] { return NAME(o, h, l, c); }, [&](LastBars t) { return NAME(o, h, l, c, t); }}
  const std::vector<std::tuple<std::string, Whole, Tail>> patterns = {
      VELORA_BOTH(CDL3BLACKCROWS),   VELORA_BOTH(CDL3INSIDE),        VELORA_BOTH(CDL3OUTSIDE),
      VELORA_BOTH(CDL3STARSINSOUTH), VELORA_BOTH(CDL3WHITESOLDIERS), VELORA_BOTH(CDLABANDONEDBABY),
      VELORA_BOTH(CDLDARKCLOUDCOVER), VELORA_BOTH(CDLDRAGONFLYDOJI), VELORA_BOTH(CDLENGULFING),
      VELORA_BOTH(CDLEVENINGDOJISTAR), VELORA_BOTH(CDLEVENINGSTAR),  VELORA_BOTH(CDLGRAVESTONEDOJI),
      VELORA_BOTH(CDLHAMMER),        VELORA_BOTH(CDLHANGINGMAN),     VELORA_BOTH(CDLHARAMI),
      VELORA_BOTH(CDLHARAMICROSS),   VELORA_BOTH(CDLINVERTEDHAMMER), VELORA_BOTH(CDLKICKING),
      VELORA_BOTH(CDLLADDERBOTTOM),  VELORA_BOTH(CDLMATCHINGLOW),    VELORA_BOTH(CDLMORNINGDOJISTAR),
      VELORA_BOTH(CDLMORNINGSTAR),   VELORA_BOTH(CDLPIERCING),       VELORA_BOTH(CDLSHOOTINGSTAR),
      VELORA_BOTH(CDLTAKURI),        VELORA_BOTH(CDLUNIQUE3RIVER)};
#undef VELORA_BOTH
  int firing = 0;
  for (const auto& [name, whole, tail] : patterns) {
    const Signals all = whole();
    if (std::count_if(all.end() - 1000, all.end(), [](int v) { return v != 0; }) > 0) ++firing;
    for (std::size_t bars : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{250},
                             std::size_t{1000}, n - 5, n, n + 10}) {
      const Signals got = tail(LastBars{bars});
      ASSERT_EQ(got.size(), n) << name;
      const std::size_t from = n - std::min(bars, n);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], i < from ? 0 : all[i]) << name << " last " << bars << " bar " << i;
    }
  }
  EXPECT_GE(firing, 20);  // the comparison sees hits, not only zeros
  // A bad option is still an error, whatever the tail.
  EXPECT_THROW(CDLMORNINGSTAR(o, h, l, c, LastBars{0}, -0.5), ValueError);
}

// A pair of mirror-image patterns from one walk gives each pattern's own outputs, whatever the
// tail and the penetration.
TEST(TaRules, PairsAreTheirTwoPatterns) {
  const std::size_t n = 3000;
  // Named references, not a structured binding: clang 14 lets no lambda capture one.
  const Candles k = random_candles(n);
  const auto &o = k.o, &h = k.h, &l = k.l, &c = k.c;
  using Tail = std::function<Signals(LastBars)>;
  using PairTail = std::function<SignalPair(LastBars)>;
  struct Case {
    const char* name;
    PairTail pair;
    Tail first, second;
  };
#define VELORA_PAIR(PAIR, FIRST, SECOND)                                      \
  Case {                                                                      \
    #PAIR, [&](LastBars t) { return PAIR(o, h, l, c, t); },                  \
        [&](LastBars t) { return FIRST(o, h, l, c, t); },                     \
        [&](LastBars t) { return SECOND(o, h, l, c, t); }                     \
  }
#define VELORA_PAIR_PEN(PAIR, FIRST, SECOND, PEN)                             \
  Case {                                                                      \
    #PAIR, [&](LastBars t) { return PAIR(o, h, l, c, t, PEN); },             \
        [&](LastBars t) { return FIRST(o, h, l, c, t, PEN); },                \
        [&](LastBars t) { return SECOND(o, h, l, c, t, PEN); }                \
  }
  const std::vector<Case> cases = {
      VELORA_PAIR(CDLHAMMER_HANGINGMAN, CDLHAMMER, CDLHANGINGMAN),
      VELORA_PAIR(CDLINVERTEDHAMMER_SHOOTINGSTAR, CDLINVERTEDHAMMER, CDLSHOOTINGSTAR),
      VELORA_PAIR(CDLDRAGONFLYDOJI_GRAVESTONEDOJI, CDLDRAGONFLYDOJI, CDLGRAVESTONEDOJI),
      VELORA_PAIR_PEN(CDLMORNINGSTAR_EVENINGSTAR, CDLMORNINGSTAR, CDLEVENINGSTAR, 0.3),
      VELORA_PAIR_PEN(CDLMORNINGSTAR_EVENINGSTAR, CDLMORNINGSTAR, CDLEVENINGSTAR, 0.05),
      VELORA_PAIR_PEN(CDLMORNINGDOJISTAR_EVENINGDOJISTAR, CDLMORNINGDOJISTAR, CDLEVENINGDOJISTAR, 0.3),
      VELORA_PAIR_PEN(CDLMORNINGDOJISTAR_EVENINGDOJISTAR, CDLMORNINGDOJISTAR, CDLEVENINGDOJISTAR, 0.05)};
#undef VELORA_PAIR
#undef VELORA_PAIR_PEN
  for (const Case& k : cases) {
    int hits_first = 0, hits_second = 0;
    for (std::size_t bars : {std::size_t{1}, std::size_t{3}, std::size_t{500}, n}) {
      const SignalPair got = k.pair(LastBars{bars});
      EXPECT_EQ(got.first, k.first(LastBars{bars})) << k.name << " last " << bars;
      EXPECT_EQ(got.second, k.second(LastBars{bars})) << k.name << " last " << bars;
      hits_first = static_cast<int>(std::count_if(got.first.begin(), got.first.end(), [](int v) { return v != 0; }));
      hits_second = static_cast<int>(std::count_if(got.second.begin(), got.second.end(), [](int v) { return v != 0; }));
    }
    EXPECT_GT(hits_first, 0) << k.name;  // the comparison sees hits on both sides
    EXPECT_GT(hits_second, 0) << k.name;
  }
  EXPECT_THROW(CDLMORNINGSTAR_EVENINGSTAR(o, h, l, c, LastBars{1}, -0.5), ValueError);
}

// ADX with its DIs from one walk: ADX, PLUS_DI and MINUS_DI to the bit from ADX's first bar,
// NaN before; on real bars, with leading NaNs, after a flat start (no range: the DIs are 0),
// too short, and with a bad period.
TEST(TaRules, AdxWithItsDisIsTheThreeCalls) {
  const Frame bars = Frame::read_csv(velora::testing::data_path("market/510300.csv"));
  std::vector<double> h = to_vector(bars.values("high")), l = to_vector(bars.values("low")),
                      c = to_vector(bars.values("close"));
  for (std::size_t i = 0; i < 2; ++i) h[i] = kNaN;
  for (std::size_t i = 2; i < 120; ++i) h[i] = l[i] = c[i] = 4.0;  // a flat start: no range at all
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  for (const int period : {2, 14, 30}) {
    const AdxDiResult r = ADX_DI(h, l, c, period);
    const Reals adx = ADX(h, l, c, period), plus = PLUS_DI(h, l, c, period), minus = MINUS_DI(h, l, c, period);
    const std::size_t first = 2 + static_cast<std::size_t>(2 * period - 1);
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
      ASSERT_EQ(bits(r.adx[i]), bits(adx[i])) << period << " " << i;
      ASSERT_EQ(bits(r.plus_di[i]), bits(i < first ? kNaN : plus[i])) << period << " " << i;
      ASSERT_EQ(bits(r.minus_di[i]), bits(i < first ? kNaN : minus[i])) << period << " " << i;
      zeros += r.plus_di[i] == 0.0 && r.minus_di[i] == 0.0;
    }
    EXPECT_GT(zeros, 0u) << period;  // the flat start's bars have no range
  }
  const std::vector<double> few{1, 2, 3};
  for (double v : ADX_DI(few, few, few).plus_di) EXPECT_TRUE(std::isnan(v));
  try {
    ADX_DI(h, l, c, 1);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "TA_ADX_DI function failed with error code 2: Bad Parameter (TA_BAD_PARAM)");
  }
}

// Two ATRs from one walk: each is its own ATR call to the bit, whichever period starts first,
// with equal periods, a period of 1, leading NaNs, a gap, too few bars for one or both.
TEST(TaRules, AtrPairIsTheTwoCalls) {
  const Frame bars = Frame::read_csv(velora::testing::data_path("market/510300.csv"));
  std::vector<double> h = to_vector(bars.values("high")), l = to_vector(bars.values("low")),
                      c = to_vector(bars.values("close"));
  for (std::size_t i = 0; i < 3; ++i) h[i] = kNaN;
  c[500] = kNaN;  // the library carries it on; both sides alike
  auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  const std::pair<int, int> periods[] = {{10, 22}, {22, 10}, {5, 60}, {14, 14}, {1, 20}, {20, 1}, {2, 3}};
  for (const std::size_t n : {c.size(), std::size_t{40}, std::size_t{12}, std::size_t{5}}) {
    const std::span<const double> hs(h.data(), n), ls(l.data(), n), cs(c.data(), n);
    for (const auto& [p1, p2] : periods) {
      const RealsPair got = ATR_PAIR(hs, ls, cs, p1, p2);
      const Reals a = ATR(hs, ls, cs, p1), b = ATR(hs, ls, cs, p2);
      ASSERT_EQ(got.first.size(), n);
      ASSERT_EQ(got.second.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits(got.first[i]), bits(a[i])) << p1 << " " << p2 << " " << n << " " << i;
        ASSERT_EQ(bits(got.second[i]), bits(b[i])) << p1 << " " << p2 << " " << n << " " << i;
      }
    }
  }
  try {
    ATR_PAIR(h, l, c, 14, 0);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "TA_ATR_PAIR function failed with error code 2: Bad Parameter (TA_BAD_PARAM)");
  }
}

TEST(TaRules, LeadingNaNsDelayTheWarmUp) {
  const std::vector<double> x{kNaN, kNaN, 1, 2, 3, 4, 5};
  expect_reals(SMA(x, 3), {kNaN, kNaN, kNaN, kNaN, 2, 3, 4});
  // Across inputs, the first bar where all of them are present.
  const std::vector<double> high{kNaN, 11, 14, 13, 14}, low{9, kNaN, 12, 12, 13},
      close{10, 10, 13, 12.5, 13.5};
  const Reals atr = ATR(high, low, close, 1);
  EXPECT_TRUE(std::isnan(atr[2]));
  EXPECT_DOUBLE_EQ(atr[3], 1.0);
}

// Bars that are missing at the start change nothing but the position: every function gives
// the result it gives without them, shifted, for one input or several, one output or three.
TEST(TaRules, LeadingNaNsOnlyShiftTheResult) {
  const std::size_t n = 60, skip = 4;
  std::vector<double> o, h, l, c, v;
  for (std::size_t i = 0; i < n; ++i) {
    const double mid = 100 + 6 * std::sin(i * 0.37) + 0.2 * i;
    o.push_back(mid - std::cos(i * 1.3));
    c.push_back(mid + std::cos(i * 0.9));
    h.push_back(std::max(o.back(), c.back()) + 0.5 + 0.3 * std::sin(i * 2.1));
    l.push_back(std::min(o.back(), c.back()) - 0.4 - 0.2 * std::cos(i * 1.7));
    v.push_back(1000 + 100 * std::sin(i * 0.5));
  }
  auto pad = [&](const std::vector<double>& x, std::size_t missing) {
    std::vector<double> out(skip, kNaN);
    out.insert(out.end(), x.begin(), x.end());
    for (std::size_t i = skip; i < skip + missing; ++i) out[i] = kNaN;
    return out;
  };
  // The close is missing one bar longer than the others: the start is where all are present.
  const std::vector<double> po = pad(o, 0), ph = pad(h, 0), pl = pad(l, 0), pc = pad(c, 1),
                            pv = pad(v, 0);
  const std::vector<double> c1(c.begin() + 1, c.end()), o1(o.begin() + 1, o.end()),
      h1(h.begin() + 1, h.end()), l1(l.begin() + 1, l.end()), v1(v.begin() + 1, v.end());
  const struct {
    const char* what;
    std::function<Reals()> padded, plain;
  } rows[] = {
      {"EMA", [&] { return EMA(pc, 5); }, [&] { return EMA(c1, 5); }},
      {"KAMA", [&] { return KAMA(pc, 10); }, [&] { return KAMA(c1, 10); }},
      {"MACD hist", [&] { return MACD(pc, {5, 10, 4}).hist; },
       [&] { return MACD(c1, {5, 10, 4}).hist; }},
      {"BBANDS lower", [&] { return BBANDS(pc).lower; }, [&] { return BBANDS(c1).lower; }},
      {"STOCH slowd", [&] { return STOCH(ph, pl, pc).slowd; },
       [&] { return STOCH(h1, l1, c1).slowd; }},
      {"ADX", [&] { return ADX(ph, pl, pc, 5); }, [&] { return ADX(h1, l1, c1, 5); }},
      {"MFI", [&] { return MFI(ph, pl, pc, pv, 5); }, [&] { return MFI(h1, l1, c1, v1, 5); }},
      {"CDLENGULFING",
       [&] {
         const Signals s = CDLENGULFING(po, ph, pl, pc);
         return Reals(s.begin(), s.end());
       },
       [&] {
         const Signals s = CDLENGULFING(o1, h1, l1, c1);
         return Reals(s.begin(), s.end());
       }},
  };
  for (const auto& r : rows) {
    const Reals got = r.padded(), want = r.plain();
    ASSERT_EQ(got.size(), want.size() + skip + 1) << r.what;
    const bool pattern = std::string(r.what).rfind("CDL", 0) == 0;
    for (std::size_t i = 0; i <= skip; ++i)
      EXPECT_TRUE(pattern ? got[i] == 0.0 : std::isnan(got[i])) << r.what << " at " << i;
    bool any_value = false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const double a = got[i + skip + 1], b = want[i];
      any_value |= !std::isnan(b);
      EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || a == b)
          << r.what << " at " << i << ": " << a << " vs " << b;
    }
    EXPECT_TRUE(any_value) << r.what;
  }
}

TEST(TaRules, NaNInsideTheDataPropagates) {
  const std::vector<double> x{1, 2, 3, kNaN, 5, 6, 7, 8};
  const Reals sma = SMA(x, 2);
  EXPECT_DOUBLE_EQ(sma[2], 2.5);
  // The running sum carries the NaN on, as the reference library's does.
  for (std::size_t i = 3; i < x.size(); ++i) EXPECT_TRUE(std::isnan(sma[i])) << i;
  const Reals ema = EMA(x, 2);
  EXPECT_FALSE(std::isnan(ema[2]));
  EXPECT_TRUE(std::isnan(ema[7]));
}

TEST(TaRules, OptionsOutOfRangeNameTheFunctionAndCode) {
  const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { EMA(x, 1); }, "TA_EMA function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      {[&] { SMA(x, 0); }, "TA_SMA function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      {[&] { RSI(x, 1); }, "TA_RSI function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      {[&] { ATR(x, x, x, 0); },
       "TA_ATR function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      {[&] { MACD(x, {.fastperiod = 1}); },
       "TA_MACD function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      {[&] { BBANDS(x, {.timeperiod = 1}); },
       "TA_BBANDS function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      {[&] { STOCH(x, x, x, {.slowk_matype = 9}); },
       "TA_STOCH function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      {[&] { BBANDS(x, {.matype = -1}); },
       "TA_BBANDS function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      {[&] { CDLMORNINGSTAR(x, x, x, x, -0.5); },
       "TA_CDLMORNINGSTAR function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      // Checked even when the input is shorter than the warm-up would be.
      {[&] { KAMA(std::vector<double>{1.0}, 1); },
       "TA_KAMA function failed with error code 2: Bad Parameter (TA_BAD_PARAM)"},
      {[&] { BBANDS(x, {.matype = MA_WMA}); },
       "TA_BBANDS function failed with error code 16: Not Supported (TA_NOT_SUPPORTED)"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// ---- outputs of several columns ---------------------------------------------------------------

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
           return std::memcmp(&x, &y, sizeof x) == 0;
         });
}

// The overloads with output arrays give what the returned columns hold, whatever the arrays
// held before (the skipped bars and the warm-up are set to NaN), and refuse arrays of another
// length; a column outlives the result it came from and converts to Reals.
TEST(TaColumns, OutputArraysAndColumnsAgree) {
  std::vector<double> x(60);
  for (int i = 0; i < 60; ++i) x[i] = i < 3 ? kNaN : 100 + std::sin(i * 0.4) * 4 + i * 0.05;
  const MacdResult m = MACD(x, {.fastperiod = 5, .slowperiod = 10, .signalperiod = 4});
  Reals a(60, 7.0), b(60, 7.0), c(60, 7.0);
  MACD(x, {.fastperiod = 5, .slowperiod = 10, .signalperiod = 4}, a, b, c);
  EXPECT_TRUE(same_bits(a, m.macd) && same_bits(b, m.signal) && same_bits(c, m.hist));
  EXPECT_TRUE(std::isnan(a[3 + 11]) && !std::isnan(a[3 + 12]));  // lookback 12

  const BbandsResult r = BBANDS(x, {.timeperiod = 7});
  MACD(x, {.slowperiod = 55}, a, b, c);  // 57 bars, lookback 62: all missing
  EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](double v) { return std::isnan(v); }));
  BBANDS(x, {.timeperiod = 7}, a, b, c);
  EXPECT_TRUE(same_bits(a, r.upper) && same_bits(b, r.middle) && same_bits(c, r.lower));

  std::vector<double> h(x), l(x);
  for (double& v : h) v += 1.0;
  for (double& v : l) v -= 1.5;
  Column slowd;
  {
    const StochResult st = STOCH(h, l, x);
    slowd = st.slowd;
    STOCH(h, l, x, {}, a, b);
    EXPECT_TRUE(same_bits(a, st.slowk) && same_bits(b, st.slowd));
  }
  const Reals copied = slowd;
  EXPECT_TRUE(same_bits(copied, b));

  Reals short_out(59);
  EXPECT_THROW(MACD(x, {}, a, short_out, c), ValueError);
  EXPECT_THROW(STOCH(h, l, x, {}, short_out, b), ValueError);
}

// The one-output overloads likewise: the same bits as the returned arrays over leading gaps,
// a warm-up longer than the bars, and a refused period; arrays of another length refused.
TEST(TaColumns, SingleOutputArraysAgree) {
  std::vector<double> x(40), h(40), l(40);
  for (int i = 0; i < 40; ++i) {
    x[i] = i < 4 ? kNaN : 50 + std::cos(i * 0.7) * 3 + i * 0.1;
    h[i] = x[i] + 1.0 + (i % 3) * 0.25;
    l[i] = x[i] - 0.75;
  }
  for (int period : {2, 5, 36, 37}) {
    SCOPED_TRACE(period);
    Reals out(40, 7.0);
    SMA(x, period, out);
    EXPECT_TRUE(same_bits(out, SMA(x, period)));
    std::fill(out.begin(), out.end(), 7.0);
    EMA(x, period, out);
    EXPECT_TRUE(same_bits(out, EMA(x, period)));
    std::fill(out.begin(), out.end(), 7.0);
    ATR(h, l, x, period, out);
    EXPECT_TRUE(same_bits(out, ATR(h, l, x, period)));
  }
  Reals out(40, 7.0);
  EMA(x, 5, out);
  EXPECT_TRUE(std::isnan(out[4 + 3]) && !std::isnan(out[4 + 4]));  // lookback 4 after 4 gaps
  ATR(h, l, x, 36, out);  // 36 bars left, lookback 36: all missing
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return std::isnan(v); }));
  EXPECT_THROW(EMA(x, 0, out), ValueError);
  Reals short_out(39), long_out(41);
  EXPECT_THROW(SMA(x, 5, short_out), ValueError);
  EXPECT_THROW(EMA(x, 5, long_out), ValueError);
  EXPECT_THROW(ATR(h, l, x, 5, short_out), ValueError);
}

// ---- Series -----------------------------------------------------------------------------------

TEST(TaSeries, SameIndexOutAndIndexesMustAgree) {
  const Index ix = Index::positions({10, 11, 12, 13, 14});
  const Series close(ix, {1, 2, 3, 4, 5}, "close");
  const Series sma = SMA(close, 3);
  EXPECT_TRUE(sma.index() == ix);
  EXPECT_DOUBLE_EQ(sma[4], 4.0);
  const MacdSeries macd = MACD(close, {.fastperiod = 2, .slowperiod = 3, .signalperiod = 2});
  EXPECT_TRUE(macd.hist.index() == ix);
  const Series signals = CDLENGULFING(close, close, close, close);
  EXPECT_EQ(signals.size(), 5u);
  const Series other(Index::positions({0, 1, 2, 3, 4}), {1, 2, 3, 4, 5});
  EXPECT_THROW(ATR(close, other, close), ValueError);
}

// The several-output calls on Series: the bits of the array calls, on the input's index, the
// outputs one block; a copy of one output is its own.
TEST(TaSeries, SeveralOutputsShareOneBlock) {
  std::vector<double> x(60), h(60), l(60);
  for (int i = 0; i < 60; ++i) {
    x[i] = i < 3 ? kNaN : 40 + std::sin(i * 0.45) * 4 + i * 0.05;
    h[i] = x[i] + 0.5 + (i % 4) * 0.2;
    l[i] = x[i] - 0.6 - (i % 3) * 0.1;
  }
  const Index ix = Index::positions([] {
    std::vector<std::int64_t> v(60);
    for (int i = 0; i < 60; ++i) v[i] = 100 + 2 * i;
    return v;
  }());
  const Series close(ix, x), high(ix, h), low(ix, l);
  auto one_block = [&](std::initializer_list<const Series*> outs, std::initializer_list<In> want) {
    const double* next = (*outs.begin())->values().data();
    auto w = want.begin();
    for (const Series* s : outs) {
      EXPECT_TRUE(s->index() == ix);
      EXPECT_EQ(s->values().data(), next);
      next += s->size();
      EXPECT_TRUE(same_bits(s->values(), *w));
      ++w;
    }
  };
  const BbandsParams bp{.timeperiod = 7, .nbdevup = 1.5, .nbdevdn = 2.5};
  const BbandsSeries bb = BBANDS(close, bp);
  const BbandsResult bbc = BBANDS(x, bp);
  one_block({&bb.upper, &bb.middle, &bb.lower}, {bbc.upper, bbc.middle, bbc.lower});
  const MacdParams mp{.fastperiod = 4, .slowperiod = 9, .signalperiod = 3};
  const MacdSeries macd = MACD(close, mp);
  const MacdResult macdc = MACD(x, mp);
  one_block({&macd.macd, &macd.signal, &macd.hist}, {macdc.macd, macdc.signal, macdc.hist});
  const StochParams sp{.fastk_period = 6, .slowk_period = 2, .slowd_period = 4, .slowd_matype = MA_EMA};
  StochSeries st = STOCH(high, low, close, sp);
  const StochResult stc = STOCH(h, l, x, sp);
  one_block({&st.slowk, &st.slowd}, {stc.slowk, stc.slowd});

  Series k = st.slowk;
  k[40] = -1.0;
  EXPECT_EQ(st.slowk[40], stc.slowk[40]);
  st.slowd[41] = -2.0;
  EXPECT_EQ(st.slowk[41], stc.slowk[41]);
  EXPECT_EQ(k[41], stc.slowk[41]);
}

}  // namespace
}  // namespace velora::ta
