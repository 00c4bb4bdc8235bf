// Momentum models, relative strength and quadrants of the US sector rotation. Expected values
// are computed here by other routes (closed forms, textbook regressions, a plain EMA).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_sector_rotor.hpp"

namespace us_sector_rotor_scores_test {

namespace {

using namespace velora::us_sector_rotor;
using Q = USRotationQuadrant;
using velora::kNaN;

// start × factor^i, so log closes rise by log(factor) per bar and a regression on them fits
// exactly (R² = 1).
std::vector<double> geometric(std::size_t n, double start, double factor) {
  std::vector<double> v(n);
  double x = start;
  for (auto& e : v) {
    e = x;
    x *= factor;
  }
  return v;
}

// Log steps are drawn from a normal distribution seeded with `seed`. The first close is already
// one step away from `start`.
std::vector<double> random_walk(std::size_t n, unsigned seed, double start = 100.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0005, 0.012);
  std::vector<double> v(n);
  double x = start;
  for (auto& e : v) {
    x *= std::exp(step(rng));
    e = x;
  }
  return v;
}

// ---- records and models ---------------------------------------------------------------------

TEST(UsSectorRotorRecords, DefaultsAndRequiredFields) {
  // A metric built from its symbol alone takes these field defaults.
  const USSectorMetric m("XLK");
  EXPECT_EQ(m.date, "");
  EXPECT_EQ(m.close_price, 0.0);
  EXPECT_EQ(m.momentum_score, 0.0);
  EXPECT_EQ(m.rs_pct, 50.0);
  EXPECT_EQ(m.rs_slope, 0.0);
  EXPECT_EQ(m.quadrant, Q::LAGGING);
  EXPECT_TRUE(m.trend_above_200);
  EXPECT_EQ(m.rank, 0);
  // These records must be built with their fields; none has a default constructor.
  static_assert(!std::is_default_constructible_v<USSectorTrade>);
  static_assert(!std::is_default_constructible_v<USSectorPortfolioPosition>);
  static_assert(!std::is_default_constructible_v<USSectorMetric>);

  const USSectorRotorBacktestResult empty;
  EXPECT_EQ(empty.total_trades, 0);
  EXPECT_TRUE(empty.trades.empty());
  EXPECT_TRUE(empty.equity_series.empty());
}

TEST(UsSectorRotorRecords, ModelTexts) {
  // A model compares equal to its exact member text.
  EXPECT_TRUE(USRotationModel::CLENOW_REGRESSION == "CLENOW_REGRESSION");
  EXPECT_FALSE(USRotationModel::CLENOW_REGRESSION == "FABER_COMPOSITE");
  EXPECT_EQ(parse_us_rotation_model("DUAL_MOMENTUM_12M"), USRotationModel::DUAL_MOMENTUM_12M);
  // Parsing is case-sensitive and throws on a miss.
  EXPECT_THROW(parse_us_rotation_model("clenow_regression"), velora::ValueError);
  EXPECT_EQ(RotationModelArg("QUARTERLY_MOMENTUM").member, USRotationModel::QUARTERLY_MOMENTUM);
  EXPECT_FALSE(RotationModelArg("MONTHLY").member.has_value());
}

// ---- regression score -----------------------------------------------------------------------

// Least squares of log price on 0..w-1 through the usual sums, R² as the squared correlation.
double textbook_clenow(const std::vector<double>& closes, std::size_t w) {
  // Only the last w closes enter the regression.
  const std::size_t off = closes.size() - w;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (std::size_t i = 0; i < w; ++i) {
    const double x = static_cast<double>(i), y = std::log(closes[off + i]);
    sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
  }
  const double n = static_cast<double>(w);
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double r = (n * sxy - sx * sy) / std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
  // pow(exp(slope), 252) equals exp(252 × slope) but has no clamp, so only unclamped cases can be
  // compared with it.
  return (std::pow(std::exp(slope), 252.0) - 1.0) * r * r;
}

TEST(UsSectorRotorMomentum, ClenowCases) {
  // The log slope is exactly 0.001 per bar and R² is 1.
  const std::vector<double> rising = geometric(90, 50.0, std::exp(0.001));
  EXPECT_NEAR(compute_clenow_momentum_score(rising), std::exp(0.252) - 1.0, 1e-9);
  EXPECT_NEAR(compute_clenow_momentum_score(rising), 0.2866, 1e-4);
  // 89 closes are fewer than the default window of 90, so the score is 0.
  EXPECT_EQ(compute_clenow_momentum_score(std::vector<double>(rising.begin() + 1, rising.end())), 0.0);  // 89

  // Only the last `window` closes count: a junk head changes nothing.
  std::vector<double> longer = {0.0, kNaN, -3.0};
  longer.insert(longer.end(), rising.begin(), rising.end());
  // Junk before the last 90 closes is never read, so the score is bit-for-bit the same.
  EXPECT_EQ(compute_clenow_momentum_score(longer), compute_clenow_momentum_score(rising));

  const std::vector<double> walk = random_walk(150, 7);
  EXPECT_NEAR(compute_clenow_momentum_score(walk), textbook_clenow(walk, 90), 1e-9);
  // Window 30 compares a shorter regression over the same walk.
  EXPECT_NEAR(compute_clenow_momentum_score(walk, 30), textbook_clenow(walk, 30), 1e-9);

  struct Case {
    const char* what;
    std::size_t at;  // position within the 90-bar slice to spoil, or 90 for none
    double value;
  };
  // `rising` has exactly 90 closes, so every index spoils the slice itself.
  for (const Case& k : {Case{"zero close", 40, 0.0}, Case{"NaN close", 89, kNaN}, Case{"negative", 0, -1.0}}) {
    std::vector<double> v = rising;
    v[k.at] = k.value;
    EXPECT_EQ(compute_clenow_momentum_score(v), 0.0) << k.what;
  }
  // A flat line has var_y of 0, hence R² of 0 and a score of 0.
  EXPECT_EQ(compute_clenow_momentum_score(std::vector<double>(90, 42.0)), 0.0);

  // A slope above 100/252 per bar is clipped at e^100 - 1 (times R² = 1).
  const std::vector<double> steep = geometric(90, 1.0, std::exp(0.5));
  // A slope of 0.5 × 252 = 126 is clamped to 100.
  EXPECT_NEAR(compute_clenow_momentum_score(steep) / (std::exp(100.0) - 1.0), 1.0, 1e-9);
  const double falling = compute_clenow_momentum_score(geometric(90, 100.0, std::exp(-0.002)));
  // A slope of −0.002 per bar annualises to −0.504.
  EXPECT_NEAR(falling, std::exp(-0.504) - 1.0, 1e-9);
  EXPECT_GT(falling, -1.0);

  // Window 1 must throw ValueError with "window" in its message.
  try {
    compute_clenow_momentum_score(rising, 1);
    FAIL() << "window 1 accepted";
  } catch (const velora::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("window"), std::string::npos);
  }
}

// ---- composite and dispatcher ---------------------------------------------------------------

TEST(UsSectorRotorMomentum, CompositeHorizons) {
  const std::vector<double> walk = random_walk(300, 11);
  auto ret = [](const std::vector<double>& v, std::size_t h) { return v.back() / v[v.size() - 1 - h] - 1.0; };
  // Returns the walk's last n closes.
  auto head = [&](std::size_t n) { return std::vector<double>(walk.end() - static_cast<std::ptrdiff_t>(n), walk.end()); };

  // 21 closes are too few; 22 allow only the 21-bar horizon.
  EXPECT_EQ(compute_composite_momentum_score(head(21)), 0.0);
  EXPECT_DOUBLE_EQ(compute_composite_momentum_score(head(22)), ret(head(22), 21));
  const auto h100 = head(100), h252 = head(252), h253 = head(253);
  EXPECT_DOUBLE_EQ(compute_composite_momentum_score(h100), (ret(h100, 21) + ret(h100, 63)) / 2);
  EXPECT_DOUBLE_EQ(compute_composite_momentum_score(h252), (ret(h252, 21) + ret(h252, 63) + ret(h252, 126)) / 3);
  EXPECT_DOUBLE_EQ(compute_composite_momentum_score(h253),
                   (ret(h253, 21) + ret(h253, 63) + ret(h253, 126) + ret(h253, 252)) / 4);

  std::vector<double> gap = walk;
  // The earlier close for the 63-bar horizon is NaN, so that horizon drops out of the average.
  gap[300 - 1 - 63] = kNaN;  // that horizon drops out
  EXPECT_DOUBLE_EQ(compute_composite_momentum_score(gap), (ret(walk, 21) + ret(walk, 126) + ret(walk, 252)) / 3);

  std::vector<double> last_nan = walk;
  last_nan.back() = kNaN;
  // A NaN last close gives 0 here, not NaN.
  EXPECT_EQ(compute_composite_momentum_score(last_nan), 0.0);

  // Every horizon's earlier close unusable: the first close stands in.
  std::vector<double> short_gap = head(30);
  // 30 closes offer only the 21-bar horizon. Zeroing its earlier close leaves none, so the first
  // close stands in until it too is NaN.
  short_gap[30 - 1 - 21] = 0.0;
  EXPECT_DOUBLE_EQ(compute_composite_momentum_score(short_gap), short_gap.back() / short_gap.front() - 1.0);
  short_gap.front() = kNaN;
  EXPECT_EQ(compute_composite_momentum_score(short_gap), 0.0);
}

TEST(UsSectorRotorMomentum, Dispatcher) {
  const std::vector<double> walk = random_walk(300, 5);
  const double c = walk.back();
  const std::vector<double> ten(walk.begin(), walk.begin() + 10);
  const std::vector<double> hundred(walk.begin(), walk.begin() + 100);

  for (auto m : {USRotationModel::QUARTERLY_MOMENTUM, USRotationModel::DUAL_MOMENTUM_12M,
                 USRotationModel::FABER_COMPOSITE, USRotationModel::CLENOW_REGRESSION})
    EXPECT_EQ(compute_single_momentum_score(std::vector<double>(walk.begin(), walk.begin() + 4), m), 0.0);

  // With no model given, 10 closes score ten.back() / ten.front() − 1: the 63-bar lookback capped
  // at 9.
  EXPECT_DOUBLE_EQ(compute_single_momentum_score(ten), ten.back() / ten.front() - 1.0);
  // 100 closes reach 63 bars back, to index 36.
  EXPECT_DOUBLE_EQ(compute_single_momentum_score(hundred), hundred.back() / hundred[99 - 63] - 1.0);
  // The 252-bar lookback is capped at 99, the first close.
  EXPECT_DOUBLE_EQ(compute_single_momentum_score(hundred, USRotationModel::DUAL_MOMENTUM_12M),
                   hundred.back() / hundred.front() - 1.0);
  EXPECT_DOUBLE_EQ(compute_single_momentum_score(walk, USRotationModel::DUAL_MOMENTUM_12M), c / walk[299 - 252] - 1.0);
  // Model names as text convert to the model argument.
  EXPECT_DOUBLE_EQ(compute_single_momentum_score(walk, "FABER_COMPOSITE"), compute_composite_momentum_score(walk));
  EXPECT_DOUBLE_EQ(compute_single_momentum_score(walk, USRotationModel::CLENOW_REGRESSION),
                   compute_clenow_momentum_score(walk, 90));
  EXPECT_EQ(compute_single_momentum_score(std::vector<double>(walk.begin(), walk.begin() + 89),
                                          USRotationModel::CLENOW_REGRESSION),
            0.0);
  // An unknown name scores 0 rather than throwing.
  EXPECT_EQ(compute_single_momentum_score(walk, "NOT_A_MODEL"), 0.0);

  std::vector<double> last_nan = walk;
  last_nan.back() = kNaN;
  // The simple returns let a NaN last close through, while the composite and regression models
  // check for it.
  EXPECT_TRUE(std::isnan(compute_single_momentum_score(last_nan, USRotationModel::QUARTERLY_MOMENTUM)));
  EXPECT_TRUE(std::isnan(compute_single_momentum_score(last_nan, USRotationModel::DUAL_MOMENTUM_12M)));
  EXPECT_EQ(compute_single_momentum_score(last_nan, USRotationModel::FABER_COMPOSITE), 0.0);
  EXPECT_EQ(compute_single_momentum_score(last_nan, USRotationModel::CLENOW_REGRESSION), 0.0);

  for (double bad : {0.0, -2.0, kNaN}) {
    std::vector<double> v = walk;
    // A bad earlier close at the lookback gives 0 for both simple models.
    v[299 - 63] = bad;
    EXPECT_EQ(compute_single_momentum_score(v), 0.0) << bad;
    v = walk;
    v[299 - 252] = bad;
    EXPECT_EQ(compute_single_momentum_score(v, USRotationModel::DUAL_MOMENTUM_12M), 0.0) << bad;
  }
  for (double last : {0.0, -2.0}) {
    std::vector<double> v = walk;
    v.back() = last;
    EXPECT_EQ(compute_single_momentum_score(v, "QUARTERLY_MOMENTUM"), 0.0) << last;
  }
}

// ---- relative strength ----------------------------------------------------------------------

// The library's EMA: an SMA seed at p-1, then alpha = 2 / (p + 1); NaN before the seed.
std::vector<double> plain_ema(const std::vector<double>& x, int p) {
  std::vector<double> out(x.size(), kNaN);
  // With fewer than p values, the whole output is NaN.
  if (x.size() < static_cast<std::size_t>(p)) return out;
  double v = 0;
  for (int i = 0; i < p; ++i) v += x[i];
  v /= p;
  out[p - 1] = v;
  const double a = 2.0 / (p + 1);
  for (std::size_t i = p; i < x.size(); ++i) out[i] = v = a * x[i] + (1 - a) * v;
  return out;
}

// (pct, slope, val) built step by step from the definitions.
std::tuple<double, double, double> reference_rs(const std::vector<double>& t, const std::vector<double>& b,
                                                int smooth = 5, int slope_p = 10, int window = 60) {
  // As in the code under test, the series are paired from their ends, and an invalid benchmark
  // price gives a ratio of 1.
  const std::size_t n = std::min(t.size(), b.size());
  std::vector<double> rs(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double bi = b[b.size() - n + i], ti = t[t.size() - n + i];
    rs[i] = (bi > 0) ? ti / bi : 1.0;
  }
  // Smoothing applies only with at least `smooth` rows. NaN before the seed then takes the first
  // ratio.
  std::vector<double> s = n >= static_cast<std::size_t>(smooth) ? plain_ema(rs, smooth) : rs;
  for (auto& v : s)
    if (std::isnan(v)) v = rs[0];
  double slope = 0.0;
  // A textbook least-squares slope over the last slope_p smoothed values.
  if (n >= static_cast<std::size_t>(slope_p)) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < slope_p; ++i) {
      const double y = s[n - slope_p + i];
      sx += i, sy += y, sxx += double(i) * i, sxy += i * y;
    }
    slope = (slope_p * sxy - sx * sy) / (slope_p * sxx - sx * sx);
  }
  // The percentile window starts pct_window rows from the end, or at row 0 if the line is shorter.
  const std::size_t from = n > static_cast<std::size_t>(window) ? n - window : 0;
  double count = 0;
  for (std::size_t i = from; i < n; ++i) count += s[i] <= s.back();
  return {window > 0 ? count / double(n - from) * 100.0 : 50.0, slope, s.back()};
}

// The percentile must match to a few ulps. Slope and value get 1e-12, since the library's sums can
// round differently.
void expect_rs(const std::tuple<double, double, double>& got, const std::tuple<double, double, double>& want) {
  EXPECT_DOUBLE_EQ(std::get<0>(got), std::get<0>(want));
  EXPECT_NEAR(std::get<1>(got), std::get<1>(want), 1e-12);
  EXPECT_NEAR(std::get<2>(got), std::get<2>(want), 1e-12);
}

TEST(UsSectorRotorStrength, MatchesDefinition) {
  // The benchmark's 250 closes set n, so pairing uses the target's last 250.
  const std::vector<double> t = random_walk(300, 21), b = random_walk(250, 22, 400.0);
  const auto got = compute_us_relative_strength(t, b);
  expect_rs(got, reference_rs(t, b));
  // Paired from the end: the first 50 target closes are never read.
  std::vector<double> spoiled = t;
  // These first 50 target closes lie outside the pairing and change nothing.
  for (std::size_t i = 0; i < 50; ++i) spoiled[i] = -1.0;
  EXPECT_EQ(compute_us_relative_strength(spoiled, b), got);

  struct Case {
    const char* what;
    int smooth, slope, window;
  };
  const std::vector<double> t40(t.end() - 40, t.end()), b40(b.end() - 40, b.end());
  // On 40 rows: a smoothing period of 41 leaves the raw ratio line; window 40 covers the whole
  // line; window 7 a short tail; and slope period 3 a short regression.
  for (const Case& k : {Case{"raw line", 41, 10, 60}, Case{"whole window", 5, 10, 40}, Case{"short window", 5, 10, 7},
                        Case{"slope 3", 5, 3, 60}})
    expect_rs(compute_us_relative_strength(t40, b40, k.smooth, k.slope, k.window),
              reference_rs(t40, b40, k.smooth, k.slope, k.window));
  // A slope period of 41 exceeds the 40 rows, so the slope stays 0.
  EXPECT_EQ(std::get<1>(compute_us_relative_strength(t40, b40, 5, 41, 60)), 0.0);
  // A window of 0 or less keeps the percentile at 50.
  for (int w : {0, -3}) EXPECT_EQ(std::get<0>(compute_us_relative_strength(t40, b40, 5, 10, w)), 50.0);
}

TEST(UsSectorRotorStrength, ShortAndDegenerateInputs) {
  const std::vector<double> t = random_walk(30, 3), b = random_walk(30, 4);
  const std::tuple<double, double, double> neutral{50.0, 0.0, 1.0};
  // 19 pairs give the neutral result; 20 are enough to compute.
  EXPECT_EQ(compute_us_relative_strength(std::vector<double>(t.end() - 19, t.end()), b), neutral);
  EXPECT_NE(compute_us_relative_strength(std::vector<double>(t.end() - 20, t.end()), b), neutral);

  // An invalid benchmark price gives the ratio 1.0 there (seen on the raw line's last value).
  for (double bad : {0.0, -5.0, kNaN}) {
    std::vector<double> bb = b;
    bb.back() = bad;
    // A smoothing period of 31 exceeds the 30 rows, so the last value is the raw ratio itself,
    // here 1.0.
    EXPECT_EQ(std::get<2>(compute_us_relative_strength(t, bb, 31)), 1.0) << bad;
  }
  // A missing target price enters the smoothing; the gaps it leaves take the first ratio.
  std::vector<double> tt = t;
  // The NaN at row 12 enters the EMA recursion, making every later value NaN. Those gaps take t[0]
  // / b[0], so the latest value equals it.
  tt[12] = kNaN;
  expect_rs(compute_us_relative_strength(tt, b), reference_rs(tt, b));
  EXPECT_EQ(std::get<2>(compute_us_relative_strength(tt, b)), t[0] / b[0]);

  const std::vector<double> flat(40, 50.0), twice(40, 100.0);
  // The ratio is 2 everywhere, so the slope is 0 and every value is at or below the latest, giving
  // 100.
  EXPECT_EQ(compute_us_relative_strength(twice, flat), (std::tuple<double, double, double>{100.0, 0.0, 2.0}));
}

// ---- quadrants ------------------------------------------------------------------------------

TEST(UsSectorRotorQuadrant, HysteresisTable) {
  struct Case {
    double pct, slope;
    QuadrantArg prev;
    Q want;
  };
  // As this table reads them, the default threshold is 30 and the default hysteresis 5. After
  // LEADING, 25.0 still counts as strong; after RECOVERING or LAGGING, 35.0 is needed. A slope of
  // 0 counts as not rising. Lower-case "lagging" names no member, so the bare 30 applies.
  const Case cases[] = {
      {30.0, 0.0, {}, Q::WEAKENING},
      {29.9, 0.01, {}, Q::RECOVERING},
      {30.0, 0.01, {}, Q::LEADING},
      {25.0, 0.01, Q::LEADING, Q::LEADING},
      {24.9, 0.01, Q::LEADING, Q::RECOVERING},
      {26.0, -0.01, Q::WEAKENING, Q::WEAKENING},
      {26.0, -0.01, {}, Q::LAGGING},
      {34.9, 0.01, Q::RECOVERING, Q::RECOVERING},
      {35.0, 0.01, Q::RECOVERING, Q::LEADING},
      {34.9, 0.01, Q::LAGGING, Q::RECOVERING},
      {35.0, 0.01, "LAGGING", Q::LEADING},
      {32.0, 0.01, "LAGGING", Q::RECOVERING},
      {32.0, 0.01, "lagging", Q::LEADING},  // no member's text: no previous quadrant
      {27.0, 0.01, "WEAKENING", Q::LEADING},
      {kNaN, 0.01, {}, Q::RECOVERING},
      {90.0, kNaN, {}, Q::WEAKENING},
  };
  for (const Case& k : cases)
    EXPECT_EQ(classify_us_quadrant(k.pct, k.slope, k.prev), k.want) << k.pct << " " << k.slope;
  // With threshold 40 and hysteresis 0.5, a sector after LAGGING needs 40.5, and one after LEADING
  // stays strong from 39.5.
  EXPECT_EQ(classify_us_quadrant(40.5, 1.0, Q::LAGGING, 40.0, 0.5), Q::LEADING);
  EXPECT_EQ(classify_us_quadrant(40.4, 1.0, Q::LAGGING, 40.0, 0.5), Q::RECOVERING);
  EXPECT_EQ(classify_us_quadrant(39.5, -1.0, Q::LEADING, 40.0, 0.5), Q::WEAKENING);
}

}  // namespace

}  // namespace us_sector_rotor_scores_test
