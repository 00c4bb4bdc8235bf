#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/oversold_basing/test_helpers.hpp"

namespace velora::oversold_basing {
namespace {

using namespace test;

Frame candles(const Bars& b) { return frame(dates("2024-01-01", b.close.size()), b); }

TEST(OversoldCandles, ShortTablesAndEngulfing) {
  Bars b;
  // A falling black candle, then a white candle engulfing it.
  b.open = {11.0, 10.5, 9.9};
  b.close = {10.6, 10.0, 10.7};
  b.high = {11.05, 10.55, 10.75};
  b.low = {10.55, 9.95, 9.85};
  b.volume = {1, 1, 1};
  Value r = detect_talib_bottom_patterns(candles(b));
  EXPECT_EQ(keys(r), (std::vector<std::string>{"patterns", "score", "strong_reversal"}));
  EXPECT_EQ(texts(r["patterns"]), std::vector<std::string>{"TALIB_BULLISH_ENGULFING"});
  EXPECT_EQ(r["score"], 2.5);
  EXPECT_EQ(r["strong_reversal"], true);

  Bars two = b;
  for (auto* v : {&two.open, &two.high, &two.low, &two.close, &two.volume}) v->erase(v->begin());
  Value empty = detect_talib_bottom_patterns(candles(two));
  EXPECT_TRUE(empty["patterns"].empty());
  EXPECT_EQ(empty["score"], 0.0);
  EXPECT_TRUE(detect_talib_bottom_patterns(Frame{})["patterns"].empty());

  // The mirror image (a black candle engulfing a white one) is bearish: nothing.
  Bars bear;
  bear.open = {10.0, 10.0, 10.7};
  bear.close = {10.4, 10.5, 9.9};
  bear.high = {10.45, 10.55, 10.75};
  bear.low = {9.95, 9.95, 9.85};
  bear.volume = {1, 1, 1};
  EXPECT_TRUE(detect_talib_bottom_patterns(candles(bear))["patterns"].empty());

  EXPECT_THROW(detect_talib_bottom_patterns(candles(b), -1), ValueError);
  // A window that ends before the engulfing bar sees nothing; lookback 0 scans everything.
  Bars longer = b;
  for (int i = 0; i < 3; ++i) {
    longer.open.push_back(10.7), longer.close.push_back(10.7), longer.high.push_back(10.71),
        longer.low.push_back(10.69), longer.volume.push_back(1);
  }
  EXPECT_TRUE(detect_talib_bottom_patterns(candles(longer), 3)["patterns"].empty());
  EXPECT_EQ(texts(detect_talib_bottom_patterns(candles(longer), 0)["patterns"]).front(), "TALIB_BULLISH_ENGULFING");
  EXPECT_EQ(texts(detect_talib_bottom_patterns(candles(longer), 50)["patterns"]).front(), "TALIB_BULLISH_ENGULFING");
}

TEST(OversoldCandles, AllMissingPricesAreSwallowed) {
  Bars b = from_closes(Values(10, kNaN));
  Value r = detect_talib_bottom_patterns(candles(b));
  EXPECT_TRUE(r["patterns"].empty());
  EXPECT_EQ(r["strong_reversal"], false);
}

// Tags, score and flag of a window computed from the recognisers' own outputs, with the
// groups and their exclusive pairs written out here.
struct Expected {
  std::vector<std::string> tags;
  double score = 0.0;
  bool strong = false;
};

TEST(OversoldCandles, GroupsOnAPseudoRandomWalk) {
  // A choppy walk with varied bodies and shadows, so that many recognisers fire.
  std::uint64_t s = 12345;
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(s >> 11) / double(1ULL << 53);
  };
  Bars b;
  double c = 10.0;
  for (int i = 0; i < 1500; ++i) {
    double o = c * (1.0 + (next() - 0.5) * 0.03);
    c = o * (1.0 + (next() - 0.5) * (next() < 0.2 ? 0.08 : 0.02));
    b.open.push_back(o);
    b.close.push_back(c);
    b.high.push_back(std::max(o, c) * (1.0 + next() * next() * 0.03));
    b.low.push_back(std::min(o, c) * (1.0 - next() * next() * 0.04));
    b.volume.push_back(1);
  }
  const Frame f = candles(b);
  using F = ta::Signals (*)(ta::In, ta::In, ta::In, ta::In);
  auto run = [&](F fn) { return fn(b.open, b.high, b.low, b.close); };
  const auto ms = ta::CDLMORNINGSTAR(b.open, b.high, b.low, b.close);
  const auto mds = ta::CDLMORNINGDOJISTAR(b.open, b.high, b.low, b.close);
  const std::vector<std::vector<ta::Signals>> raw = {
      {ms, mds},
      {run(&ta::CDL3STARSINSOUTH), run(&ta::CDLUNIQUE3RIVER), run(&ta::CDLLADDERBOTTOM)},
      {run(&ta::CDLHAMMER), run(&ta::CDLTAKURI), run(&ta::CDLDRAGONFLYDOJI)},
      {run(&ta::CDLINVERTEDHAMMER)},
      {run(&ta::CDLENGULFING)},
      {run(&ta::CDLPIERCING)},
      {run(&ta::CDLHARAMI), run(&ta::CDLHARAMICROSS)},
      {run(&ta::CDLMATCHINGLOW)},
      {run(&ta::CDL3WHITESOLDIERS), run(&ta::CDL3INSIDE), run(&ta::CDL3OUTSIDE)},
  };
  const char* tags[] = {"TALIB_MORNING_STAR",    "TALIB_ULTRA_BOTTOM", "TALIB_HAMMER_PINBAR",
                        "TALIB_INVERTED_HAMMER", "TALIB_BULLISH_ENGULFING", "TALIB_PIERCING",
                        "TALIB_BULLISH_HARAMI",  "TALIB_MATCHING_LOW", "TALIB_BULLISH_CONFIRMATION"};
  const double weights[] = {3.0, 2.8, 2.5, 2.0, 2.5, 2.0, 1.8, 1.5, 2.5};
  const bool strong[] = {true, true, false, false, true, false, false, false, true};

  int both_hammers = 0, multi = 0;
  for (std::size_t end = 8; end <= b.close.size(); end += 1) {
    const std::size_t begin = end - 8;
    bool fired[9];
    for (int g = 0; g < 9; ++g) {
      fired[g] = false;
      for (const auto& sig : raw[g])
        for (std::size_t i = begin; i < end; ++i) fired[g] = fired[g] || sig[i] > 0;
    }
    both_hammers += fired[2] && fired[3];
    Expected e;
    for (int g = 0; g < 9; ++g) {
      if (!fired[g] || (g == 3 && fired[2]) || (g == 5 && fired[4])) continue;
      e.tags.push_back(tags[g]);
      e.score = std::max(e.score, weights[g]);
      e.strong = e.strong || strong[g];
    }
    multi += e.tags.size() >= 2;
    const Frame head = f.head(end);
    const Value r = detect_talib_bottom_patterns(head, 8);
    ASSERT_EQ(texts(r["patterns"]), e.tags) << "end " << end;
    ASSERT_EQ(r["score"].get<double>(), e.score) << "end " << end;
    ASSERT_EQ(r["strong_reversal"].get<bool>(), e.strong) << "end " << end;
  }
  // The walk must have exercised the exclusive pairs and the maximum.
  EXPECT_GT(both_hammers, 0);
  EXPECT_GT(multi, 0);
}

TEST(OversoldCandles, EngulfingHidesPiercing) {
  // Ten small candles, a long black one, a white one piercing it from under its low, a small
  // black one and a white one engulfing that.
  Bars b;
  auto add = [&](double o, double c, double h, double l) {
    b.open.push_back(o), b.close.push_back(c), b.high.push_back(h), b.low.push_back(l), b.volume.push_back(1);
  };
  for (int i = 0; i < 10; ++i) add(11.0, 11.1, 11.15, 10.95);
  add(11.0, 10.0, 11.05, 9.95);
  add(9.8, 10.6, 10.65, 9.75);
  add(10.7, 10.5, 10.75, 10.45);
  add(10.4, 10.8, 10.85, 10.35);
  const auto piercing = ta::CDLPIERCING(b.open, b.high, b.low, b.close);
  const auto engulfing = ta::CDLENGULFING(b.open, b.high, b.low, b.close);
  ASSERT_GT(piercing[11], 0);
  ASSERT_GT(engulfing[13], 0);
  const auto tags = texts(detect_talib_bottom_patterns(candles(b), 3)["patterns"]);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "TALIB_BULLISH_ENGULFING"), tags.end());
  EXPECT_EQ(std::find(tags.begin(), tags.end(), "TALIB_PIERCING"), tags.end());
  // Without the engulfing candle the piercing one shows.
  const Frame f = candles(b);
  const auto before = texts(detect_talib_bottom_patterns(f.head(13), 3)["patterns"]);
  EXPECT_NE(std::find(before.begin(), before.end(), "TALIB_PIERCING"), before.end());
}

// Twelve small black bars falling 0.3 a bar (bodies 0.2, ranges 0.4), the ground the
// recognisers' 10-bar body and range averages are taken over, then the pattern's own bars.
struct Sequence {
  Bars b;
  Sequence() {
    for (int i = 0; i < 12; ++i) {
      const double p = 20.0 - 0.3 * i;
      add(p + 0.1, p - 0.1, p + 0.2, p - 0.2);
    }
  }
  void add(double o, double c, double h, double l) {
    b.open.push_back(o), b.close.push_back(c), b.high.push_back(h), b.low.push_back(l), b.volume.push_back(1);
  }
  double last_close() const { return b.close.back(); }
  double last_low() const { return b.low.back(); }
  int last(ta::Signals (*rec)(ta::In, ta::In, ta::In, ta::In)) const {
    return rec(b.open, b.high, b.low, b.close).back();
  }
};

struct GroupCase {
  const char* name;
  Sequence seq;
  ta::Signals (*recogniser)(ta::In, ta::In, ta::In, ta::In);  // the one the sequence is built for
  std::vector<std::string> tags;
  double score;
  bool strong;
  ta::Signals (*earlier)(ta::In, ta::In, ta::In, ta::In) = nullptr;  // fires on the bar before
};

std::vector<GroupCase> group_cases() {
  std::vector<GroupCase> out;
  const double P = 16.6;  // close of the last ground bar is P - 0.1 = 16.5, its low 16.4
  {
    // Long black, a small star whose body gaps under it, a white bar closing 0.6 into the
    // black body (more than the 30 % penetration).
    Sequence s;
    s.add(P, P - 1.0, P + 0.05, P - 1.05);
    s.add(P - 1.2, P - 1.15, P - 1.13, P - 1.22);
    s.add(P - 1.1, P - 0.5, P - 0.48, P - 1.12);
    out.push_back({"morning star", s, [](ta::In o, ta::In h, ta::In l, ta::In c) { return ta::CDLMORNINGSTAR(o, h, l, c); },
                   {"TALIB_MORNING_STAR"}, 3.0, true});
  }
  {
    // Unique three river: long black; a black harami-like bar (higher close, open not above)
    // with a lower low; a short white bar opening above that low.
    Sequence s;
    s.add(P, P - 1.0, P + 0.05, P - 1.05);
    s.add(P - 0.2, P - 0.8, P - 0.15, P - 1.5);
    s.add(P - 1.1, P - 1.0, P - 0.98, P - 1.12);
    out.push_back({"unique three river", s, &ta::CDLUNIQUE3RIVER, {"TALIB_ULTRA_BOTTOM"}, 2.8, true});
  }
  {
    // Hammer: a small white body at the previous low, no upper shadow, a lower shadow ten
    // times the body.
    Sequence s;
    const double l = s.last_low();
    s.add(l - 0.05, l, l, l - 0.5);
    out.push_back({"hammer", s, &ta::CDLHAMMER, {"TALIB_HAMMER_PINBAR"}, 2.5, false});
  }
  {
    // Inverted hammer: a small body gapping under the previous body, no lower shadow, a long
    // upper shadow.
    Sequence s;
    const double c = s.last_close();
    s.add(c - 0.2, c - 0.15, c + 0.15, c - 0.2);
    out.push_back({"inverted hammer", s, &ta::CDLINVERTEDHAMMER, {"TALIB_INVERTED_HAMMER"}, 2.0, false});
  }
  {
    // Bullish harami: long black, then a small white body strictly inside it.
    Sequence s;
    s.add(P, P - 1.0, P + 0.05, P - 1.05);
    s.add(P - 0.6, P - 0.5, P - 0.48, P - 0.62);
    out.push_back({"harami", s, &ta::CDLHARAMI, {"TALIB_BULLISH_HARAMI"}, 1.8, false});
  }
  {
    // Matching low: two black bars closing at the same price, the second's body too long for a
    // harami.
    Sequence s;
    s.add(P, P - 1.0, P + 0.05, P - 1.05);
    s.add(P - 0.5, P - 1.0, P - 0.45, P - 1.05);
    out.push_back({"matching low", s, &ta::CDLMATCHINGLOW, {"TALIB_MATCHING_LOW"}, 1.5, false});
  }
  {
    // Three inside up: the harami above, then a white bar closing above the black bar's open.
    Sequence s;
    s.add(P, P - 1.0, P + 0.05, P - 1.05);
    s.add(P - 0.6, P - 0.5, P - 0.48, P - 0.62);
    s.add(P - 0.5, P + 0.1, P + 0.12, P - 0.52);
    out.push_back({"three inside up", s, &ta::CDL3INSIDE, {"TALIB_BULLISH_CONFIRMATION"}, 2.5, true});
  }
  {
    // The inverted hammer above, then a hammer at its low: the pair shows as the hammer alone.
    Sequence s;
    const double c = s.last_close();
    s.add(c - 0.2, c - 0.15, c + 0.15, c - 0.2);
    const double l = s.last_low();
    s.add(l - 0.05, l, l, l - 0.5);
    out.push_back({"inverted hammer, then hammer", s, &ta::CDLHAMMER, {"TALIB_HAMMER_PINBAR"}, 2.5, false,
                   &ta::CDLINVERTEDHAMMER});
  }
  {
    // Long black, a small black harami inside it, then a black bar closing where the harami
    // closed: both tags, the larger weight, not strong.
    Sequence s;
    s.add(P, P - 1.0, P + 0.05, P - 1.05);
    s.add(P - 0.6, P - 0.7, P - 0.58, P - 0.72);
    s.add(P - 0.55, P - 0.7, P - 0.53, P - 0.72);
    out.push_back({"harami, then matching low", s, &ta::CDLMATCHINGLOW, {"TALIB_BULLISH_HARAMI", "TALIB_MATCHING_LOW"},
                   1.8, false, &ta::CDLHARAMI});
  }
  return out;
}

TEST(OversoldCandles, HandBuiltSequencePerGroup) {
  for (const auto& c : group_cases()) {
    // The recogniser the sequence is built for reads it as bullish on its last bar.
    ASSERT_GT(c.seq.last(c.recogniser), 0) << c.name;
    if (c.earlier) {
      const auto& b = c.seq.b;
      ASSERT_GT(c.earlier(b.open, b.high, b.low, b.close).end()[-2], 0) << c.name;
    }
    const Value r = detect_talib_bottom_patterns(candles(c.seq.b), c.earlier ? 2 : 1);
    EXPECT_EQ(texts(r["patterns"]), c.tags) << c.name;
    EXPECT_EQ(r["score"].get<double>(), c.score) << c.name;
    EXPECT_EQ(r["strong_reversal"].get<bool>(), c.strong) << c.name;
  }
  // The ground alone, a plain decline, shows nothing.
  EXPECT_TRUE(detect_talib_bottom_patterns(candles(Sequence().b), 0)["patterns"].empty());
}

// ---- MACD divergence ----------------------------------------------------------------------------

// Flat, a steep fall, a slow recovery, then the last three lows `dip` under the fall's low.
Frame divergence_table(double dip, std::size_t flat = 40) {
  Values c(flat, 10.0);
  for (int i = 1; i <= 20; ++i) c.push_back(10.0 - 0.1 * i);  // to 8.0
  for (int i = 1; i <= 12; ++i) c.push_back(8.0 + 0.03 * i);  // to 8.36
  for (int i = 0; i < 3; ++i) c.push_back(8.0);
  Bars b = from_closes(c);
  const double fall_low = *std::min_element(b.low.begin(), b.low.end() - 3);
  for (std::size_t i = c.size() - 3; i < c.size(); ++i) b.low[i] = fall_low * (1.0 - dip);
  return frame(dates("2023-01-02", c.size()), b);
}

TEST(OversoldDivergence, NewLowWithAShallowerTrough) {
  EXPECT_TRUE(detect_macd_divergence(divergence_table(0.02), 30));
  // A low only 0.5 % under the earlier one is no new low.
  EXPECT_FALSE(detect_macd_divergence(divergence_table(0.005), 30));
  // Windows of 1 to 3 bars leave no earlier window; 0 takes every earlier bar.
  for (int lb : {1, 2, 3}) EXPECT_FALSE(detect_macd_divergence(divergence_table(0.02), lb)) << lb;
  EXPECT_TRUE(detect_macd_divergence(divergence_table(0.02), 0));
  EXPECT_THROW(detect_macd_divergence(divergence_table(0.02), -1), ValueError);
}

TEST(OversoldDivergence, RowMinimum) {
  // 75 rows: a lookback of 70 needs exactly 75 and is tested, 71 needs 76 and is not.
  const Frame full = divergence_table(0.02, 40);
  ASSERT_EQ(full.rows(), 75u);
  EXPECT_TRUE(detect_macd_divergence(full, 70));
  EXPECT_FALSE(detect_macd_divergence(full, 71));
  // A missing column inside the guard gives false.
  Frame missing = full;
  missing.drop("low");
  EXPECT_FALSE(detect_macd_divergence(missing, 30));
}

// Flat at 10, a steady fall of 0.1 a bar to 7.0, flat at 7.0 for 15 bars, then three bars
// falling `drop` each. With a lookback of 20 the earlier window holds the end of the fall and
// the flat stretch: the histogram there is shallow (the line has caught up with its signal),
// the line near its low of the fall. The last three bars pull the histogram far deeper, so
// only the line can decide: a drop of 0.6 leaves it above its earlier low, one of 1.0 takes it
// below.
Frame line_only_table(double drop) {
  Values c(40, 10.0);
  for (int i = 1; i <= 30; ++i) c.push_back(10.0 - 0.1 * i);
  for (int i = 0; i < 15; ++i) c.push_back(7.0);
  for (int i = 1; i <= 3; ++i) c.push_back(7.0 - drop * i);
  return frame(dates("2023-01-02", c.size()), from_closes(c));
}

TEST(OversoldDivergence, OnlyTheMacdLineDecides) {
  for (double drop : {0.6, 1.0}) {
    const Frame f = line_only_table(drop);
    const std::size_t n = f.rows(), recent = n - 3, past = n - 20;
    // The fixture's standing: a new low, a histogram trough deeper than 80 % of the earlier one.
    const auto& low = f.values("low");
    ASSERT_LT(*std::min_element(low.begin() + recent, low.end()),
              0.99 * *std::min_element(low.begin() + past, low.begin() + recent));
    const ta::MacdResult m = ta::MACD(f.values("close"), {.fastperiod = 12, .slowperiod = 26, .signalperiod = 9});
    auto lowest = [](const auto& v, std::size_t b, std::size_t e) { return *std::min_element(v.begin() + b, v.begin() + e); };
    ASSERT_LE(lowest(m.hist, recent, n), 0.8 * lowest(m.hist, past, recent)) << drop;
    const bool line_higher = lowest(m.macd, recent, n) > lowest(m.macd, past, recent);
    ASSERT_EQ(line_higher, drop == 0.6) << drop;
    EXPECT_EQ(detect_macd_divergence(f, 20), line_higher) << drop;
  }
}

TEST(OversoldDivergence, OneBarEarlierWindowAndMissingLows) {
  // A lookback of 4 leaves one earlier bar, in the flat stretch: its histogram is above zero and
  // its line (about -0.31) already above the recent trough (about -0.50), so the table that
  // diverges over 20 bars does not over 4.
  EXPECT_TRUE(detect_macd_divergence(line_only_table(0.6), 20));
  EXPECT_FALSE(detect_macd_divergence(line_only_table(0.6), 4));
  // One missing low among the last three makes the plain minimum missing: no divergence.
  Frame f = divergence_table(0.02);
  Values low = to_vector(f.values("low"));
  low[low.size() - 2] = kNaN;
  f.set("low", low);
  EXPECT_FALSE(detect_macd_divergence(f, 30));
}

}  // namespace
}  // namespace velora::oversold_basing
