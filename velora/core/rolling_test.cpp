/*
 * Checks the window, expanding, exponential, sequence and rank functions of velora::ops against
 * small direct recomputations. The main test sweeps window lengths and min_periods over a seeded
 * series with gaps and ties, and builds each expected value from the present values of one window.
 * The other tests cover argument errors, exact results on constant data, accuracy over a long
 * series, pairwise deletion in correlation, and hand-worked cases whose numbers are written into
 * the expectations.
 */
#include "velora/core/rolling.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "velora/core/error.hpp"

namespace velora::ops::rolling_test {
namespace {

using V = std::vector<double>;
// Shorthand for the missing-value marker in expected vectors.
const double N = kNaN;

// NaN positions equal, values within rel (absolute near zero).
void expect_close(const V& got, const V& want, double rel = 1e-12) {
  // A size mismatch aborts this helper, since the element loop would otherwise read past the
  // shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // If either side is NaN, only the position is checked: both must be missing, so a NaN where a
    // number is expected fails.
    if (std::isnan(want[i]) || std::isnan(got[i])) {
      EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i])) << "at " << i << " got " << got[i] << " want " << want[i];
    } else if (got[i] != want[i]) {
      // The tolerance is relative above magnitude 1 and absolute below it: with rel 1e-12, want
      // 5000 allows 5e-9 and want 0.001 allows 1e-12.
      EXPECT_NEAR(got[i], want[i], rel * std::max(1.0, std::fabs(want[i]))) << "at " << i;
    }
  }
}

// A series with a late start, single gaps, a long gap and ties.
V gappy(std::size_t n, unsigned seed) {
  // A fixed seed gives every run the same series, so a failure reproduces.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  V x(n);
  // Values are multiples of 0.25 in [-10, 10], only 81 distinct ones, so a 120-point series
  // repeats values inside most windows.
  for (std::size_t i = 0; i < n; ++i) x[i] = std::round(u(rng) * 40) / 4.0;  // many ties
  // The first two points are missing, so the earliest windows hold fewer present values than their
  // length; n must be at least 2.
  x[0] = x[1] = N;
  // Single gaps at 7, 18, 29, 40 and every 11 after.
  for (std::size_t i = 7; i < n; i += 11) x[i] = N;
  // Together with the single gap at 29, this makes an eight-point hole from 29 to 36, so windows
  // up to eight long can hold no present value at all.
  for (std::size_t i = 30; i < std::min<std::size_t>(n, 37); ++i) x[i] = N;
  return x;
}

// Present values of the window ending at i.
V window_values(const V& x, std::size_t i, std::size_t w) { return velora::testing::window_present(x, i, w); }

// Linear interpolation at position q*(n-1) of the sorted values: for four values and q = 0.8, pos
// is 2.4, giving v[2] + 0.4*(v[3]-v[2]). An integral position returns the element directly, which
// also keeps q = 1 from reading v[n]. The vector must be non-empty.
double naive_quantile(V v, double q) {
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  auto lo = static_cast<std::size_t>(pos);
  if (static_cast<double>(lo) == pos) return v[lo];
  return v[lo] + (v[lo + 1] - v[lo]) * (pos - static_cast<double>(lo));
}

// Two-pass variance with divisor n - ddof; each caller's min_obs keeps that divisor positive.
double naive_var(const V& v, int ddof) {
  double m = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double s = 0;
  for (double a : v) s += (a - m) * (a - m);
  return s / static_cast<double>(static_cast<long>(v.size()) - ddof);
}

// One operation under test: fast runs the library function on the whole series, and slow
// recomputes one output from the present values of its window and the series value at that row.
struct Naive {
  const char* name;
  std::size_t min_obs;  // a result also needs this many present values
  std::function<V(const V&, std::size_t, std::size_t)> fast;
  // Null for apply, whose reference is computed inline because apply also sees the missing values.
  std::function<double(const V& window, double last)> slow;
};

TEST(Rolling, MatchesDirectComputationWithGapsAndTies) {
  const V x = gappy(120, 7);
  const std::vector<Naive> ops = {
      {"sum", 0, rolling_sum, [](const V& v, double) { return std::accumulate(v.begin(), v.end(), 0.0); }},
      {"mean", 1, rolling_mean,
       [](const V& v, double) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }},
      {"var", 2, [](const V& a, std::size_t w, std::size_t m) { return rolling_var(a, w, m); },
       [](const V& v, double) { return naive_var(v, 1); }},
      {"std0", 1, [](const V& a, std::size_t w, std::size_t m) { return rolling_std(a, w, m, 0); },
       [](const V& v, double) { return std::sqrt(naive_var(v, 0)); }},
      {"min", 1, rolling_min, [](const V& v, double) { return *std::min_element(v.begin(), v.end()); }},
      {"max", 1, rolling_max, [](const V& v, double) { return *std::max_element(v.begin(), v.end()); }},
      {"median", 1, rolling_median, [](const V& v, double) { return naive_quantile(v, 0.5); }},
      {"q0", 1, [](const V& a, std::size_t w, std::size_t m) { return rolling_quantile(a, w, m, 0.0); },
       [](const V& v, double) { return naive_quantile(v, 0.0); }},
      {"q0.8", 1, [](const V& a, std::size_t w, std::size_t m) { return rolling_quantile(a, w, m, 0.8); },
       [](const V& v, double) { return naive_quantile(v, 0.8); }},
      {"q1", 1, [](const V& a, std::size_t w, std::size_t m) { return rolling_quantile(a, w, m, 1.0); },
       [](const V& v, double) { return naive_quantile(v, 1.0); }},
      {"rank_pct", 1, rolling_rank_pct,
       [](const V& v, double last) {
         // A missing current value gives NaN even when the window has other present values.
         if (std::isnan(last)) return N;
         double less = 0, eq = 0;
         // The current value lies in the window, so eq counts it, and (eq + 1) / 2 adds its
         // average rank among ties. For window {1, 2, 2, 3} and last 2: less 1, eq 2, giving (1 +
         // 1.5) / 4 = 0.625.
         for (double a : v) less += a < last, eq += a == last;
         return (less + (eq + 1) / 2.0) / static_cast<double>(v.size());
       }},
      {"apply", 1,
       [](const V& a, std::size_t w, std::size_t m) {
         return rolling_apply(a, w, m, [](std::span<const double> s) {
           double acc = 0;
           // Missing values count as 100, as in the inline reference, so a result that matches
           // shows apply passed the raw window with its NaN.
           for (double v : s) acc += std::isnan(v) ? 100.0 : v;  // sees missing values too
           return acc;
         });
       },
       nullptr},
  };
  // Windows of 1 and 2 test the edges; 200 is longer than the 120-point series, so every window
  // there starts at index 0.
  for (std::size_t w : {1u, 2u, 5u, 20u, 200u}) {
    for (std::size_t minp : {std::size_t{0}, std::size_t{1}, std::max<std::size_t>(w / 2, 1), w}) {
      for (const auto& op : ops) {
        SCOPED_TRACE(std::string(op.name) + " w=" + std::to_string(w) + " minp=" + std::to_string(minp));
        V want(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
          V win = window_values(x, i, w);
          // A result needs as many present values as both min_periods and the operation require;
          // only an operation with min_obs 0 may report on an empty window.
          const bool enough = win.size() >= std::max(minp, op.min_obs) && (win.size() > 0 || op.min_obs == 0);
          if (!op.slow) {
            double acc = 0;
            // The window spans max(0, i+1-w) through i, missing points included, summed the same
            // way as the apply callback.
            for (std::size_t j = i + 1 > w ? i + 1 - w : 0; j <= i; ++j) acc += std::isnan(x[j]) ? 100.0 : x[j];
            // apply reports only when at least one value is present, even with min_periods 0.
            want[i] = win.size() >= std::max<std::size_t>(minp, 1) ? acc : N;
          } else if (op.min_obs == 0) {  // sum: an empty window is 0 when allowed
            // With min_periods 0, the sum of an all-missing window is 0, not NaN.
            want[i] = win.size() >= minp ? (win.empty() ? 0.0 : op.slow(win, x[i])) : N;
          } else {
            want[i] = enough ? op.slow(win, x[i]) : N;
          }
        }
        expect_close(op.fast(x, w, minp), want, 1e-12);
      }
    }
  }
}

// Window 0, min_periods above the window, a quantile outside [0, 1] and a negative ddof each
// throw; an empty series is not an error and yields an empty result.
TEST(Rolling, BadWindowsAreErrors) {
  const V x = {1, 2, 3};
  EXPECT_THROW(rolling_mean(x, 0, 0), ValueError);
  EXPECT_THROW(rolling_max(x, 2, 3), ValueError);
  EXPECT_THROW(rolling_quantile(x, 2, 1, 1.5), ValueError);
  EXPECT_THROW(rolling_var(x, 2, 1, -1), ValueError);
  EXPECT_TRUE(rolling_median(V{}, 3, 1).empty());
}

TEST(Rolling, ConstantWindowsAreExact) {
  V x(50, 0.1);
  x[10] = 7.3;  // leaves the window again
  const V var = rolling_var(x, 5, 5);
  const V mean = rolling_mean(x, 5, 5);
  // From 20 on no five-point window reaches the spike at 10, so both results must equal the
  // constant exactly; any residue left by adding and removing 7.3 would show as a non-zero
  // variance or a mean off in its last bit.
  for (std::size_t i = 20; i < x.size(); ++i) {
    EXPECT_EQ(var[i], 0.0);
    EXPECT_EQ(mean[i], 0.1);
  }
}

// Long series with a volatile stretch followed by a calm one at a high level: incremental
// updates must not leave drift behind.
TEST(Rolling, StaysAccurateOverAMillionPoints) {
  const std::size_t n = 1'000'000;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> z(0, 1);
  V x(n);
  double level = 5000;
  for (std::size_t i = 0; i < n; ++i) {
    // The first half moves by about 50 per step and the second by 0.001 around a level near 5000,
    // so variance state carried over from the volatile half would swamp the calm half's tiny
    // variance.
    const double vol = i < n / 2 ? 50.0 : 0.001;
    level += z(rng) * vol * 0.01;
    x[i] = level + z(rng) * vol;
  }
  const std::size_t w = 250;
  const V mean = rolling_mean(x, w, w);
  const V std = rolling_std(x, w, w);
  // Checkpoints 1000 points after the switch (the 250-point window lies wholly in the calm
  // stretch), deep in that stretch, and at the last point.
  for (std::size_t i : {std::size_t{n / 2 + 1000}, std::size_t{n - 12345}, std::size_t{n - 1}}) {
    V win(x.begin() + static_cast<std::ptrdiff_t>(i + 1 - w), x.begin() + static_cast<std::ptrdiff_t>(i + 1));
    // The reference sums in long double and uses a two-pass variance, so it does not share the
    // drift it is checking for.
    long double s = 0;
    for (double a : win) s += a;
    const long double m = s / w;
    long double ss = 0;
    for (double a : win) ss += (a - m) * (a - m);
    const double true_std = static_cast<double>(std::sqrt(ss / (w - 1)));
    EXPECT_NEAR(mean[i], static_cast<double>(m), 1e-12 * std::fabs(static_cast<double>(m))) << i;
    // With a standard deviation near 0.001, this allows only about 1e-15 of absolute error.
    EXPECT_NEAR(std[i], true_std, 1e-12 * true_std) << i;
  }
}

TEST(Rolling, CorrelationUsesRowsWhereBothArePresent) {
  const V x = gappy(80, 11);
  V y(x.size());
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = (std::isnan(x[i]) ? 0.0 : x[i]) * 0.5 + u(rng);
  // A gap in y alone, so a row must be dropped when either series is missing there.
  y[20] = N;
  const std::size_t w = 10;
  const V got = rolling_corr(x, y, w, 5);
  for (std::size_t i = 0; i < x.size(); ++i) {
    V a, b;
    for (std::size_t j = i + 1 > w ? i + 1 - w : 0; j <= i; ++j)
      if (!std::isnan(x[j]) && !std::isnan(y[j])) a.push_back(x[j]), b.push_back(y[j]);
    // min_periods 5 counts rows where both values are present, not rows of the window.
    if (a.size() < 5) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
      continue;
    }
    double ma = std::accumulate(a.begin(), a.end(), 0.0) / a.size();
    double mb = std::accumulate(b.begin(), b.end(), 0.0) / b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
      sab += (a[k] - ma) * (b[k] - mb), saa += (a[k] - ma) * (a[k] - ma), sbb += (b[k] - mb) * (b[k] - mb);
    EXPECT_NEAR(got[i], sab / std::sqrt(saa * sbb), 1e-10) << i;
  }
}

TEST(Expanding, CountsPresentValues) {
  const V x = {N, 3, N, 1, 5};
  expect_close(expanding_max(x, 1), {N, 3, 3, 3, 5});
  // min_periods 2 holds the result back until the second present value, at index 3.
  expect_close(expanding_min(x, 2), {N, N, N, 1, 1});
  expect_close(expanding_sum(x, 1), {N, 3, 3, 4, 9});
  expect_close(expanding_mean(x, 1), {N, 3, 3, 2, 3});
  // ddof 1 on one present value gives NaN despite min_periods 1; {3, 1} has sample variance 2 and
  // {3, 1, 5} has 4.
  expect_close(expanding_std(x, 1), {N, N, N, std::sqrt(2.0), 2});
  // ddof 0 gives 0 for a single value and (0 + 4 + 4) / 3 for {3, 1, 5}.
  expect_close(expanding_var(x, 1, 0), {N, 0, 0, 1, 8.0 / 3});
}

TEST(Ewm, GapRuleAdjustAndIgnoreNa) {
  // alpha 0.5; x = 1, NaN, 3.
  const V x = {1, N, 3};
  // adjust: weights of 1 after one gap are (1-a)^2 = 0.25 against 1 for the new value.
  expect_close(ewm_mean(x, {.alpha = 0.5}), {1, 1, (0.25 * 1 + 3) / 1.25});
  // not adjusted: (1-a)^2 * 1 + a * 3 over the weights' sum.
  expect_close(ewm_mean(x, {.alpha = 0.5, .adjust = false}), {1, 1, (0.25 + 0.5 * 3) / 0.75});
  // ignore_na: the gap does not age the average.
  expect_close(ewm_mean(x, {.alpha = 0.5, .adjust = false, .ignore_na = true}), {1, 1, 2});
  // With adjust and ignore_na the old value's weight is (1-a) = 0.5 once, giving (0.5*1 + 3) /
  // 1.5.
  expect_close(ewm_mean(x, {.alpha = 0.5, .ignore_na = true}), {1, 1, (0.5 + 3) / 1.5});
  // Leading missing values and min_periods counted on present values.
  expect_close(ewm_mean(V{N, 2, 4, 6}, {.span = 3, .adjust = false, .min_periods = 2}), {N, N, 3, 4.5});
  // com and span name the same alpha.
  expect_close(ewm_mean(V{1, 2, 3}, {.com = 1}), ewm_mean(V{1, 2, 3}, {.span = 3}));
  EXPECT_TRUE(ewm_mean(V{}, {.span = 3}).empty());
}

TEST(Ewm, ParametersAreValidated) {
  const V x = {1, 2};
  // Giving no smoothing parameter, or more than one, is an error; so are span below 1, negative
  // com, and alpha outside (0, 1].
  EXPECT_THROW(ewm_mean(x, {}), ValueError);
  EXPECT_THROW(ewm_mean(x, {.span = 3, .alpha = 0.5}), ValueError);
  EXPECT_THROW(ewm_mean(x, {.span = 0.5}), ValueError);
  EXPECT_THROW(ewm_mean(x, {.com = -1}), ValueError);
  EXPECT_THROW(ewm_mean(x, {.alpha = 0}), ValueError);
  EXPECT_THROW(ewm_mean(x, {.alpha = 1.5}), ValueError);
  // alpha 1 keeps only the newest value, so the input comes back unchanged.
  expect_close(ewm_mean(x, {.alpha = 1}), {1, 2});
}

TEST(Sequence, ShiftDiffPctChange) {
  const V x = {1, 2, N, 4, 8};
  expect_close(shift(x, 2), {N, N, 1, 2, N});
  expect_close(shift(x, -1), {2, N, 4, 8, N});
  expect_close(shift(x, 9), {N, N, N, N, N});
  expect_close(diff(x, 1), {N, 1, N, N, 4});
  // A negative period compares each value with a later one: x[0] - x[1] = -1.
  expect_close(diff(x, -1), {-1, N, N, -4, N});
  // Default fill: the gap takes the last price, so the change across it lands after it.
  expect_close(pct_change(x, 1, true), {N, 1, 0, 1, 1});
  // Without fill, any change that touches the gap is NaN.
  expect_close(pct_change(x, 1, false), {N, 1, N, N, 1});
  // A leading gap has nothing earlier to fill it from, so index 1 stays NaN.
  expect_close(pct_change(V{N, 2, 3}, 1, true), {N, N, 0.5});
  expect_close(pct_change(x, 5, true), {N, N, N, N, N});
  expect_close(pct_change(V{0, 1}, 1, false), {N, INFINITY});
}

TEST(Sequence, FillsWithLimits) {
  const V x = {N, 1, N, N, N, 5, N};
  expect_close(ffill(x), {N, 1, 1, 1, 1, 5, 5});
  // With limit 2, the third point of the three-point gap stays missing.
  expect_close(ffill(x, 2), {N, 1, 1, 1, N, 5, 5});
  // A trailing gap has no later value, so bfill leaves it NaN.
  expect_close(bfill(x), {1, 1, 5, 5, 5, 5, N});
  expect_close(bfill(x, 1), {1, 1, N, N, 5, 5, N});
  expect_close(fillna(x, 0), {0, 1, 0, 0, 0, 5, 0});
}

TEST(Sequence, CumulativeSkipMissing) {
  const V x = {N, 2, 1, N, 3};
  // Missing rows stay missing, but the running value carries past them.
  expect_close(cummax(x), {N, 2, 2, N, 3});
  expect_close(cummin(x), {N, 2, 1, N, 1});
  expect_close(cumsum(x), {N, 2, 3, N, 6});
}

TEST(Rank, AverageTiesAndPercent) {
  const V x = {3, N, 1, 3, 2, -0.0, 0.0};
  // -0.0 and 0.0 compare equal and share ranks 1 and 2, averaging 1.5; the two 3s share ranks 5
  // and 6.
  expect_close(rank(x), {5.5, N, 3, 5.5, 4, 1.5, 1.5});
  // pct divides by the 6 present values, not by the length of 7.
  expect_close(rank(x, true), {5.5 / 6, N, 0.5, 5.5 / 6, 4.0 / 6, 0.25, 0.25});
  expect_close(rank(V{N, N}, true), {N, N});
}

TEST(Rank, LargeInputsAgreeWithDirectRanking) {
  // Large enough for the radix path; values with many ties and both signs.
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> d(-500, 500);
  V x(20000);
  // Dividing integers in [-500, 500] by 7 gives 1001 distinct values over 20000 points, about 20
  // copies of each, with both signs.
  for (auto& v : x) v = d(rng) / 7.0;
  x[5] = N;
  x[6] = -INFINITY;
  x[7] = INFINITY;
  const V got = rank(x, true);
  V sorted;
  for (double v : x)
    if (!std::isnan(v)) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < x.size(); i += 37) {
    if (std::isnan(x[i])) {
      EXPECT_TRUE(std::isnan(got[i]));
      continue;
    }
    // lo and hi bracket the run of equal values, so their average 1-based rank is (lo + 1 + hi) /
    // 2: lo 4 and hi 7 cover ranks 5, 6 and 7, giving 6.
    auto lo = std::lower_bound(sorted.begin(), sorted.end(), x[i]) - sorted.begin();
    auto hi = std::upper_bound(sorted.begin(), sorted.end(), x[i]) - sorted.begin();
    EXPECT_DOUBLE_EQ(got[i], (lo + 1 + hi) / 2.0 / static_cast<double>(sorted.size())) << i;
  }
  // -inf is the single smallest value, so it gets rank 1; +inf is the single largest, so its share
  // is 1.
  EXPECT_DOUBLE_EQ(got[6], 1.0 / static_cast<double>(sorted.size()));
  EXPECT_DOUBLE_EQ(got[7], 1.0);
}

}  // namespace
}  // namespace velora::ops::rolling_test
