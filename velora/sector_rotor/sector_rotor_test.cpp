/*
 * Tests the sector rotor end to end: quadrant display records and parsing, record defaults, the
 * relative-strength series (raw ratio, smoothing, slope, rolling percentile), quadrant
 * classification with hysteresis, mean-reversion eligibility and the market-risk snapshot. Most
 * cases build short series by hand so each expected value can be traced through the arithmetic,
 * and one test reads sample bar files to check the smoothing and slope against their formulas. The
 * helpers fridays, weekdays, pool, rising and seeded build the benchmark frames and metric pools
 * that the risk table feeds to _market_risk_snapshot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/sector_rotor.hpp"
#include "velora/sector_rotor/internal.hpp"

namespace velora::sector_rotor {
namespace {

using Q = RotationQuadrant;

// ---- quadrants and records --------------------------------------------------------------------

TEST(SectorRotorQuadrants, DisplayRecordsHaveTheirExactTexts) {
  // Each case pairs a quadrant argument (an enumeration member, a text or none) with the exact
  // name, emoji and title its record must carry.
  struct Case {
    QuadrantArg arg;
    const char* name;
    const char* emoji;
    const char* title;
  };
  // Members and their exact upper-case texts reach the same record; lower-case text, empty text
  // and nullopt all fall back to the unclassified record.
  const std::vector<Case> cases = {
      {Q::LEADING, "领涨区", "\xF0\x9F\x94\xA5", "\xF0\x9F\x94\xA5 领涨区 (LEADING)"},
      {"RECOVERING", "复苏区", "\xF0\x9F\x8C\xB1", "\xF0\x9F\x8C\xB1 复苏区 (RECOVERING)"},
      {Q::WEAKENING, "衰退区", "\xE2\x9A\xA0\xEF\xB8\x8F", "\xE2\x9A\xA0\xEF\xB8\x8F 衰退区 (WEAKENING)"},
      {"WEAKENING", "衰退区", "\xE2\x9A\xA0\xEF\xB8\x8F", "\xE2\x9A\xA0\xEF\xB8\x8F 衰退区 (WEAKENING)"},
      {Q::LAGGING, "滞后区", "\xE2\x9D\x84\xEF\xB8\x8F", "\xE2\x9D\x84\xEF\xB8\x8F 滞后区 (LAGGING)"},
      {"weakening", "未分类", "\xE2\x9A\xAA", "\xE2\x9A\xAA 未分类"},
      {"", "未分类", "\xE2\x9A\xAA", "\xE2\x9A\xAA 未分类"},
      {std::nullopt, "未分类", "\xE2\x9A\xAA", "\xE2\x9A\xAA 未分类"},
  };
  for (const Case& c : cases) {
    const Value m = get_quadrant_meta(c.arg);
    // Every record has exactly four keys, and the iterator walk checks their stored order, not
    // just that they are present.
    ASSERT_EQ(m.size(), 4u);
    auto it = m.begin();
    EXPECT_EQ(it.key(), "name");
    EXPECT_EQ((++it).key(), "emoji");
    EXPECT_EQ((++it).key(), "title");
    EXPECT_EQ((++it).key(), "desc");
    EXPECT_EQ(m["name"], c.name);
    EXPECT_EQ(m["emoji"], c.emoji);
    EXPECT_EQ(m["title"], c.title);
  }
  EXPECT_EQ(get_quadrant_meta(Q::LEADING)["desc"], "强势上涨\xEF\xBC\x8C强者恒强\xEF\xBC\x8C建议持仓或顺势加仓");
  // Any unknown text gets the fallback description.
  EXPECT_EQ(get_quadrant_meta("x")["desc"], "暂无明确象限特征");
  // The table's order differs from the enumeration's.
  std::vector<std::string> keys;
  // The loop walks the table itself rather than going through get_quadrant_meta, so the check is
  // on the stored key order.
  for (auto it = QUADRANT_META().begin(); it != QUADRANT_META().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"LEADING", "RECOVERING", "WEAKENING", "LAGGING"}));
}

TEST(SectorRotorQuadrants, MembersCompareWithTheirTexts) {
  // Comparison with a text needs the exact spelling, and parse_quadrant is case-sensitive, so
  // lower case yields nullopt.
  EXPECT_TRUE(Q::LAGGING == "LAGGING");
  EXPECT_FALSE(Q::LAGGING == "LEADING");
  EXPECT_EQ(parse_quadrant("RECOVERING"), Q::RECOVERING);
  EXPECT_EQ(parse_quadrant("recovering"), std::nullopt);
}

TEST(SectorRotorQuadrants, RecordDefaults) {
  // Only the symbol is given; the remaining fields default to a neutral ratio of 1, a mid
  // percentile of 50 and the LAGGING quadrant.
  const SectorMetric m{"512880"};
  EXPECT_EQ(m.name, "");
  EXPECT_EQ(m.date, "");
  EXPECT_EQ(m.rs_value, 1.0);
  EXPECT_EQ(m.rs_smooth, 1.0);
  EXPECT_EQ(m.rs_slope, 0.0);
  EXPECT_EQ(m.rs_percentile, 50.0);
  EXPECT_EQ(m.quadrant, Q::LAGGING);
  EXPECT_FALSE(m.reversion_signal);
  EXPECT_FALSE(m.mr_eligible);
  EXPECT_EQ(m.composite_score, 0.0);
  // With the five leading fields given, holding_stage starts at 1, the stop and last close at 0,
  // and the quadrant is unset.
  const PortfolioPosition p{"512880", "证券", 100.0, 1.0, "2024-01-02"};
  EXPECT_EQ(p.holding_stage, 1);
  EXPECT_EQ(p.current_stop_loss, 0.0);
  EXPECT_EQ(p.last_close, 0.0);
  EXPECT_FALSE(p.quadrant);
}

// ---- relative strength ------------------------------------------------------------------------

// One date's relative strength (the last percentile alone) is the whole computation's last
// row, to the bit, on wandering series with missing prices, at every length.
TEST(SectorRotorStrength, LastRowAloneIsTheWholeLastRow) {
  // Slow and fast sines mixed, so the ratio, its smoothing and its percentile change from bar to
  // bar.
  std::vector<double> t(300), b(300);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double x = static_cast<double>(i);
    t[i] = 10.0 + std::sin(0.07 * x) + 0.3 * std::sin(1.3 * x);
    b[i] = 20.0 + std::cos(0.05 * x) + 0.2 * std::sin(2.1 * x);
  }
  // Bars 30 and 31 are consecutive missing prices; 150 and 290 are isolated ones.
  for (std::size_t i : {30u, 31u, 150u, 290u}) t[i] = std::nan("");
  // Every prefix length from 1 to 300 is tried, which covers lengths shorter than each of the
  // return, smoothing, slope and percentile windows.
  for (std::size_t n = 1; n <= t.size(); ++n) {
    const auto tn = std::span(t).first(n), bn = std::span(b).first(n);
    const RelativeStrength whole = compute_relative_strength(tn, bn);
    // Called with its last flag true; the smoothed and slope series must still match the whole
    // computation in full, while the percentile is compared only at its last element.
    const RelativeStrength last = velora::sector_rotor::detail::relative_strength(tn, bn, {}, true);
    ASSERT_EQ(last.rs_smooth, whole.rs_smooth) << n;
    ASSERT_EQ(last.rs_slope, whole.rs_slope) << n;
    // memcmp compares bit patterns, so a NaN or a signed zero in the last percentile must match
    // too, which an equality test on doubles cannot check.
    ASSERT_EQ(std::memcmp(&last.rs_pct.back(), &whole.rs_pct.back(), sizeof(double)), 0) << n;
  }
}

TEST(SectorRotorStrength, ShapesOfTheFourSeries) {
  // Lengths 30 and 29 differ; mismatched lengths give four empty series instead of an error.
  const std::vector<double> a(30, 2.0), b(29, 2.0);
  const RelativeStrength mismatched = compute_relative_strength(a, b);
  EXPECT_TRUE(mismatched.rs_raw.empty() && mismatched.rs_smooth.empty() && mismatched.rs_slope.empty() &&
              mismatched.rs_pct.empty());
  EXPECT_TRUE(compute_relative_strength({}, {}).rs_pct.empty());

  // Identical series: ratio 1 everywhere; the percentile counts ties as not above.
  std::vector<double> t(80);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = 10.0 + std::sin(0.3 * static_cast<double>(i));
  const RelativeStrength same = compute_relative_strength(t, t);
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(same.rs_raw[i], 1.0);
    EXPECT_EQ(same.rs_smooth[i], 1.0);
    EXPECT_EQ(same.rs_slope[i], 0.0);
    // Bar 0 has only itself in its window and reads the neutral 50; from bar 1 on, every earlier
    // value ties the current one, giving 100.
    EXPECT_EQ(same.rs_pct[i], i == 0 ? 50.0 : 100.0);
  }

  // 20 bars: no ratio yet; 21 bars: only the last.
  std::vector<double> bench(21);
  for (std::size_t i = 0; i < bench.size(); ++i) bench[i] = 5.0 + 0.1 * static_cast<double>(i);
  // With the default return period of 20, no bar among 20 has a close 20 bars back, so every raw
  // ratio is the neutral 1.
  const RelativeStrength twenty = compute_relative_strength(std::span(t).first(20), std::span(bench).first(20));
  for (double r : twenty.rs_raw) EXPECT_EQ(r, 1.0);
  const RelativeStrength twentyone = compute_relative_strength(std::span(t).first(21), bench);
  // Bar 20 is the first with a 20-bar return: the target's return divided by the benchmark's.
  EXPECT_DOUBLE_EQ(twentyone.rs_raw[20], (t[20] / t[0]) / (bench[20] / bench[0]));
  EXPECT_EQ(twentyone.rs_raw[19], 1.0);

  // Four bars with the default periods: the smoothing and the slope have nothing to work on.
  const std::vector<double> four = {1, 2, 3, 4};
  // Six bars' worth of defaults exceed four bars: the smoothing (seeded over five) passes the raw
  // ratio through, and the ten-bar slope is zero.
  const RelativeStrength tiny = compute_relative_strength(four, four, {.return_period = 1});
  EXPECT_EQ(tiny.rs_smooth, tiny.rs_raw);
  EXPECT_EQ(tiny.rs_slope, std::vector<double>(4, 0.0));
}

TEST(SectorRotorStrength, ZeroPricesClampAndMissingRatiosBecomeOne) {
  const double big = std::numeric_limits<double>::max();
  // return_period 1 and periods longer than the data: the raw ratio is all there is.
  const StrengthParams p{.smooth_period = 100, .slope_period = 100, .pct_window = 100, .return_period = 1};
  const std::vector<double> target = {1.0, 2.0, 0.0, 0.0, 3.0, 1.0};
  const std::vector<double> bench = {1.0, 1.0, 1.0, 1.0, 1.0, 0.0};
  const RelativeStrength rs = compute_relative_strength(target, bench, p);
  // 2/1; 0/2; 0/0 is missing; 3/0 is infinite; (1/3) / (0/1) is infinite.
  EXPECT_EQ(rs.rs_raw, (std::vector<double>{1.0, 2.0, 0.0, 1.0, big, big}));
  EXPECT_EQ(rs.rs_pct.back(), 100.0);  // the ETF ranks on top
}

TEST(SectorRotorStrength, PercentileWindowCountsTiesAsNotAbove) {
  // Raw ratios 1, 2, 0.5, 2, 2 (a flat benchmark), unsmoothed, windows of three.
  const std::vector<double> target = {1.0, 2.0, 1.0, 2.0, 4.0};
  const std::vector<double> bench(5, 7.0);
  const StrengthParams p{.smooth_period = 100, .slope_period = 100, .pct_window = 3, .return_period = 1};
  const RelativeStrength rs = compute_relative_strength(target, bench, p);
  EXPECT_EQ(rs.rs_raw, (std::vector<double>{1.0, 2.0, 0.5, 2.0, 2.0}));
  EXPECT_EQ(rs.rs_pct[0], 50.0);
  EXPECT_EQ(rs.rs_pct[1], 100.0);
  // Bar 2's window is 1, 2, 0.5; only 0.5 itself is not above 0.5, so 1 of 3 gives 33.3. Bars 3
  // and 4 have no value above 2 in their windows, giving 100.
  EXPECT_DOUBLE_EQ(rs.rs_pct[2], 100.0 / 3.0);
  EXPECT_EQ(rs.rs_pct[3], 100.0);
  EXPECT_EQ(rs.rs_pct[4], 100.0);
  const RelativeStrength one = compute_relative_strength(target, bench, {.smooth_period = 100, .slope_period = 100,
                                                                         .pct_window = 1, .return_period = 1});
  // A one-value window always holds only the current ratio, which reads 50 just as bar 0 does.
  EXPECT_EQ(one.rs_pct, std::vector<double>(5, 50.0));
}

TEST(SectorRotorStrength, SmoothingAndSlopeFollowTheirDefinitions) {
  // The first 150 closes of two sample bar files serve as target and benchmark.
  const Frame bars = Frame::read_csv(testing::source_path("data/sample/bars/sh.512880.csv"));
  const Frame bench = Frame::read_csv(testing::source_path("data/sample/bars/sh.510300.csv"));
  const std::size_t n = 150;
  const auto t = std::span(bars.values("close")).first(n);
  const auto b = std::span(bench.values("close")).first(n);
  const RelativeStrength rs = compute_relative_strength(t, b);
  // EMA(5) seeded with the mean of its first five values; before that the raw ratio.
  double ema = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double raw = i >= 20 ? (t[i] / t[i - 20]) / (b[i] / b[i - 20]) : 1.0;
    EXPECT_DOUBLE_EQ(rs.rs_raw[i], raw);
    if (i < 4) {
      EXPECT_EQ(rs.rs_smooth[i], raw);
      ema += raw;
      continue;
    }
    // At bar 4 the EMA is seeded with the mean of bars 0 to 4; after that it moves a third of the
    // gap each bar, the usual 2 / (5 + 1) weight.
    ema = i == 4 ? (ema + raw) / 5.0 : ema + (raw - ema) / 3.0;
    EXPECT_NEAR(rs.rs_smooth[i], ema, 1e-12);
  }
  // Least-squares slope of the last ten smoothed values.
  for (std::size_t i = 0; i < n; ++i) {
    if (i < 9) {
      EXPECT_EQ(rs.rs_slope[i], 0.0);
      continue;
    }
    // Ordinary least squares over x = 0 to 9 against the last ten smoothed values; bars before 9
    // lack a full window and read 0.
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (std::size_t k = 0; k < 10; ++k) {
      const double x = static_cast<double>(k), y = rs.rs_smooth[i - 9 + k];
      sx += x, sy += y, sxy += x * y, sxx += x * x;
    }
    // The closed-form slope, n Σxy − Σx Σy over n Σxx − (Σx)², with n = 10.
    EXPECT_NEAR(rs.rs_slope[i], (10 * sxy - sx * sy) / (10 * sxx - sx * sx), 1e-12);
  }
}

// ---- classification ---------------------------------------------------------------------------

TEST(SectorRotorClassify, HysteresisTable) {
  // NaN stands for a missing percentile or slope.
  const double nan = std::nan("");
  struct Case {
    double pct, slope;
    QuadrantArg prev;
    Q want;
  };
  // With no previous quadrant the split is at percentile 30 and slope above 0.001. After LEADING
  // or WEAKENING the strong side holds down to 25; after LAGGING or RECOVERING the move to LEADING
  // needs 35. A NaN percentile counts as low and a NaN slope as not rising.
  const std::vector<Case> cases = {
      {30.0, 0.002, {}, Q::LEADING},
      {29.99, 0.002, {}, Q::RECOVERING},
      {30.0, 0.001, {}, Q::WEAKENING},  // the slope must exceed the threshold
      {25.0, 0.0, Q::LEADING, Q::WEAKENING},
      {24.99, 0.0, Q::LEADING, Q::LAGGING},
      {25.0, 0.0, Q::WEAKENING, Q::WEAKENING},
      {34.99, 0.01, Q::LAGGING, Q::RECOVERING},
      {35.0, 0.01, Q::LAGGING, Q::LEADING},
      {34.99, 0.01, "RECOVERING", Q::RECOVERING},
      {35.0, 0.01, "RECOVERING", Q::LEADING},
      {30.0, 0.01, "RECOVERING", Q::RECOVERING},
      {30.0, 0.01, "recovering", Q::LEADING},  // an unrelated text acts as none
      {25.0, 0.0, "LEADING", Q::WEAKENING},
      {nan, 0.01, {}, Q::RECOVERING},
      {50.0, nan, {}, Q::WEAKENING},
      {10.0, nan, {}, Q::LAGGING},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_quadrant(c.pct, c.slope, c.prev), c.want) << c.pct << " " << c.slope;
  }
  // The optional arguments move the split: a centre of 45 makes 40 low, a band of 5 after LEADING
  // keeps 40 strong, and a slope threshold of 0.03 makes 0.02 not rising.
  EXPECT_EQ(classify_quadrant(40.0, 0.0, {}, 45.0), Q::LAGGING);
  EXPECT_EQ(classify_quadrant(40.0, 0.0, Q::LEADING, 45.0, 5.0), Q::WEAKENING);
  EXPECT_EQ(classify_quadrant(40.0, 0.02, {}, 30.0, 5.0, 0.03), Q::WEAKENING);
}

// ---- admission ---------------------------------------------------------------------------------

CnReversionSignal signal_with(const Value& details) {
  // Wraps the given details into a reversion signal whose other fields keep their defaults.
  signal_engines::SignalFields f;
  f.details = &details;
  return CnReversionSignal(f);
}

TEST(SectorRotorEligibility, QuadrantRules) {
  const Value empty = Value::object();
  struct Case {
    Q quadrant;
    Value details;
    bool want;
  };
  // RECOVERING is eligible with no readings. LEADING needs weekly RSI below 30, and a missing RSI
  // reads 100. LAGGING needs RSI below 25, CCI below −150 and pattern weight at least 1.5.
  // WEAKENING never qualifies. Numeric texts are parsed, and "nan" fails the comparison.
  const std::vector<Case> cases = {
      {Q::RECOVERING, empty, true},
      {Q::LEADING, empty, false},  // weekly RSI defaults to 100
      {Q::LAGGING, empty, false},
      {Q::LEADING, {{"weekly_rsi", 29.99}}, true},
      {Q::LEADING, {{"weekly_rsi", 30.0}}, false},
      {Q::LEADING, {{"weekly_rsi", "12.5"}}, true},  // read as a number
      {Q::LAGGING, {{"weekly_rsi", 24.0}, {"weekly_cci", -160.0}, {"pattern_weight", 1.5}}, true},
      {Q::LAGGING, {{"weekly_rsi", 24.0}, {"weekly_cci", -160.0}, {"pattern_weight", 1.49}}, false},
      {Q::LAGGING, {{"weekly_rsi", 24.0}, {"weekly_cci", -150.0}, {"pattern_weight", 1.5}}, false},
      {Q::LAGGING, {{"weekly_rsi", 25.0}, {"weekly_cci", -160.0}, {"pattern_weight", 1.5}}, false},
      {Q::LAGGING, {{"weekly_rsi", "nan"}, {"weekly_cci", -160.0}, {"pattern_weight", 1.5}}, false},
      // The first failing reading ends the test: a later unreadable one is never read.
      {Q::LAGGING, {{"weekly_rsi", 26.0}, {"weekly_cci", "oops"}}, false},
      {Q::WEAKENING, {{"weekly_rsi", 1.0}, {"weekly_cci", -500.0}, {"pattern_weight", 9.0}}, false},
  };
  for (const Case& c : cases) {
    SectorMetric m{"512880"};
    m.quadrant = c.quadrant;
    m.reversion_signal = signal_with(c.details);
    EXPECT_EQ(is_cn_reversion_eligible(m), c.want) << to_string(c.quadrant) << " " << c.details.dump();
  }
  // Without a reversion signal no metric is eligible, whatever its quadrant.
  for (Q q : {Q::LEADING, Q::WEAKENING, Q::LAGGING, Q::RECOVERING}) {
    SectorMetric m{"512880"};
    m.quadrant = q;
    EXPECT_FALSE(is_cn_reversion_eligible(m));
  }
  SectorMetric bad{"512880"};
  bad.quadrant = Q::LEADING;
  bad.reversion_signal = signal_with({{"weekly_rsi", "oops"}});
  // An unparseable RSI that the test does reach throws ValueError instead of counting as a failed
  // reading.
  EXPECT_THROW(is_cn_reversion_eligible(bad), ValueError);
}

// ---- market risk -------------------------------------------------------------------------------

// One bar per Friday (so the weekly bars are the rows), closes as given; high and low 1 % off.
Frame fridays(const std::vector<double>& closes, std::size_t skip_week = SIZE_MAX) {
  std::vector<Timestamp> ts;
  std::vector<double> c, h, l;
  Timestamp t = time::make_date(2023, 1, 6);
  // i counts calendar weeks and k counts closes; a skipped week advances the date without using a
  // close, leaving a one-week gap.
  for (std::size_t i = 0, k = 0; k < closes.size(); ++i, t += std::chrono::days(7)) {
    if (i == skip_week) continue;
    ts.push_back(t);
    c.push_back(closes[k]);
    // High and low sit 1 % above and below the close.
    h.push_back(closes[k] * 1.01);
    l.push_back(closes[k] * 0.99);
    ++k;
  }
  return Frame(Index(ts), {{"high", h}, {"low", l}, {"close", c}});
}

// Falling weekday closes.
Frame weekdays(std::size_t n) {
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = 200.0 - static_cast<double>(i);
  // The closes fall by 1 a day from 200, with high, low and close equal.
  return Frame(Index(testing::weekdays_from("2023-01-02", n)), {{"high", c}, {"low", c}, {"close", c}});
}

// The first `lagging` metrics are LAGGING and the rest LEADING, with symbols S0, S1 and so on.
std::vector<SectorMetric> pool(int lagging, int others) {
  std::vector<SectorMetric> v;
  for (int i = 0; i < lagging + others; ++i) {
    SectorMetric m{"S" + std::to_string(i)};
    m.quadrant = i < lagging ? Q::LAGGING : Q::LEADING;
    v.push_back(m);
  }
  return v;
}

std::vector<double> rising(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 100.0 + static_cast<double>(i);
  return v;
}

// A seed of 14 weekly changes with gains g and losses l, then a flat tail: the RSI keeps
// 100 g / (g + l) and the band collapses onto the close.
std::vector<double> seeded(double gains, double losses, std::size_t n = 30) {
  // For gains 1 and losses 4 the changes are +1 and −4, then twelve zeros to fill 14, so the RSI
  // is 100 · 1 / 5 = 20.
  std::vector<double> v = {100.0, 100.0 + gains, 100.0 + gains - losses};
  while (v.size() < 15) v.push_back(v.back());
  while (v.size() < n) v.push_back(v.back());
  return v;
}

TEST(SectorRotorRisk, SnapshotTable) {
  std::vector<double> falling(30);
  // 30 weekly closes falling by 1 from 100 to 71.
  for (std::size_t i = 0; i < falling.size(); ++i) falling[i] = 100.0 - static_cast<double>(i);
  // Alternating weeks around 100, then a fall of 6 in the last week: under the band, RSI ~34.
  std::vector<double> drop(30);
  for (std::size_t i = 0; i < drop.size(); ++i) drop[i] = i % 2 ? 100.5 : 99.5;
  // Bar 28 is 99.5, so the last close becomes 93.5.
  drop.back() = drop[drop.size() - 2] - 6.0;
  struct Case {
    const char* what;
    Frame bench;
    std::vector<SectorMetric> metrics;
    RiskFlags want;
  };
  // As the rows show, fewer than 25 weekly rows give no flags, even when the rows are falling, and
  // a dropped week does not change the outcome. A falling benchmark, a fully lagging pool, an RSI
  // under 20 or a close under the band set the first flag. A rising benchmark with a pool that is
  // not fully lagging, or an RSI above 30, sets the second. The RSI bounds are strict.
  const std::vector<Case> cases = {
      {"24 rows", fridays(rising(24)), {}, {false, false}},
      {"110 falling weekdays: 22 weeks", weekdays(110), {}, {false, false}},
      {"25 falling Fridays", fridays(std::vector<double>(falling.begin(), falling.begin() + 25)), {}, {true, false}},
      {"25 falling Fridays around a holiday week",
       fridays(std::vector<double>(falling.begin(), falling.begin() + 25), 3), {}, {true, false}},
      {"rising, empty pool", fridays(rising(30)), {}, {false, true}},
      {"rising, 4 of 5 lagging", fridays(rising(30)), pool(4, 1), {false, true}},
      {"rising, 5 of 5 lagging", fridays(rising(30)), pool(5, 0), {true, false}},
      {"falling", fridays(falling), {}, {true, false}},
      {"falling, holiday week dropped", fridays(falling, 12), {}, {true, false}},
      {"under the band, RSI above 30", fridays(drop), {}, {true, true}},
      {"RSI exactly 20", fridays(seeded(1.0, 4.0)), {}, {false, false}},
      {"RSI just under 20", fridays(seeded(1.0, 4.001)), {}, {true, false}},
      {"RSI exactly 30", fridays(seeded(3.0, 7.0, 35)), {}, {false, false}},
      {"RSI just over 30", fridays(seeded(3.0, 6.999)), {}, {false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_market_risk_snapshot(c.bench, c.metrics), c.want) << c.what;
  }
  // An empty frame with an empty pool gives default flags.
  EXPECT_EQ(_market_risk_snapshot(Frame{}, {}), RiskFlags{});
  // The fixtures' RSI is what the names say.
  EXPECT_EQ(ta::RSI(seeded(1.0, 4.0)).back(), 20.0);
  EXPECT_EQ(ta::RSI(seeded(3.0, 7.0, 35)).back(), 30.0);
  const double drop_rsi = ta::RSI(drop).back();
  EXPECT_GT(drop_rsi, 30.0);
  EXPECT_LT(drop_rsi, 40.0);
}

}  // namespace
}  // namespace velora::sector_rotor
