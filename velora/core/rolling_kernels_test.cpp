// Randomized checks of the order-based rolling kernels against a direct computation over each
// window: long series (many blocks and buffer turnovers), missing runs, ties, signed zeros and
// infinities, windows longer than the series.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "velora/core/rolling.hpp"
#include "velora/core/rolling_paths.hpp"

namespace velora::ops {
namespace {

using V = std::vector<double>;
const double N = kNaN;

// Values drawn from a small set (ties), with single gaps, missing runs, both zeros, infinities.
V nasty(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(-6, 6);
  std::uniform_real_distribution<double> u(0, 1);
  V x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = u(rng);
    if (r < 0.08) {
      x[i] = N;
    } else if (r < 0.10) {
      x[i] = r < 0.09 ? 0.0 : -0.0;
    } else if (r < 0.105) {
      x[i] = r < 0.1025 ? INFINITY : -INFINITY;
    } else {
      x[i] = level(rng) / 2.0 + (u(rng) < 0.3 ? u(rng) : 0.0);
    }
  }
  for (std::size_t i = n / 3; i < std::min(n, n / 3 + 40); ++i) x[i] = N;  // longer than some windows
  return x;
}

V present_in_window(const V& x, std::size_t i, std::size_t w) { return testing::window_present(x, i, w); }

// Same value, or both NaN; signed zeros are told apart.
::testing::AssertionResult same(double got, double want) {
  if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
  if (std::memcmp(&got, &want, sizeof got) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " want " << want;
}

struct Shape {
  std::size_t n, window, min_periods;
};

const Shape kShapes[] = {{700, 1, 0}, {700, 2, 1}, {700, 3, 3},    {2000, 7, 2},  {2000, 20, 20},
                         {2000, 64, 10}, {3000, 250, 1}, {3000, 250, 250}, {90, 200, 5}, {1, 5, 1}};

TEST(RollingKernels, ExtremesMatchDirectScanAndKeepTheLatestOfEqualValues) {
  for (const auto& s : kShapes) {
    const V x = nasty(s.n, static_cast<unsigned>(s.n + s.window));
    const V mx = rolling_max(x, s.window, s.min_periods);
    const V mn = rolling_min(x, s.window, s.min_periods);
    for (std::size_t i = 0; i < s.n; ++i) {
      SCOPED_TRACE("n=" + std::to_string(s.n) + " w=" + std::to_string(s.window) + " i=" + std::to_string(i));
      const V win = present_in_window(x, i, s.window);
      double hi = N, lo = N;
      if (!win.empty() && win.size() >= s.min_periods) {
        hi = lo = win[0];
        for (double v : win) {
          if (v >= hi) hi = v;  // later equal values (0.0 after -0.0) take over
          if (v <= lo) lo = v;
        }
      }
      EXPECT_TRUE(same(mx[i], hi));
      EXPECT_TRUE(same(mn[i], lo));
    }
  }
}


// Equal values (either zero for a zero), or both NaN.
::testing::AssertionResult equal(double got, double want) {
  if ((std::isnan(got) && std::isnan(want)) || got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " want " << want;
}

TEST(RollingKernels, OrderStatisticsAndRankMatchASortedCopyOfEachWindow) {
  for (const auto& s : kShapes) {
    const V x = nasty(s.n, static_cast<unsigned>(3 * s.n + s.window));
    const V med = rolling_median(x, s.window, s.min_periods);
    const V q0 = rolling_quantile(x, s.window, s.min_periods, 0.0);
    const V q8 = rolling_quantile(x, s.window, s.min_periods, 0.8);
    const V q1 = rolling_quantile(x, s.window, s.min_periods, 1.0);
    const V rk = rolling_rank_pct(x, s.window, s.min_periods);
    for (std::size_t i = 0; i < s.n; ++i) {
      SCOPED_TRACE("n=" + std::to_string(s.n) + " w=" + std::to_string(s.window) + " i=" + std::to_string(i));
      V win = present_in_window(x, i, s.window);
      if (win.empty() || win.size() < s.min_periods) {
        for (const V* r : {&med, &q0, &q8, &q1, &rk}) EXPECT_TRUE(std::isnan((*r)[i]));
        continue;
      }
      std::sort(win.begin(), win.end());
      const std::size_t m = win.size();
      const auto quantile = [&](double q) {
        const double pos = q * static_cast<double>(m - 1);
        const auto lo = static_cast<std::size_t>(pos);
        if (static_cast<double>(lo) == pos) return win[lo];
        return win[lo] + (win[lo + 1] - win[lo]) * (pos - static_cast<double>(lo));
      };
      EXPECT_TRUE(equal(med[i], m % 2 ? win[m / 2] : (win[m / 2] + win[m / 2 - 1]) / 2.0));
      EXPECT_TRUE(equal(q0[i], quantile(0.0)));
      EXPECT_TRUE(equal(q8[i], quantile(0.8)));
      EXPECT_TRUE(equal(q1[i], quantile(1.0)));
      double want = N;
      if (!std::isnan(x[i])) {
        const auto less = std::lower_bound(win.begin(), win.end(), x[i]) - win.begin();
        const auto le = std::upper_bound(win.begin(), win.end(), x[i]) - win.begin();
        want = (static_cast<double>(less) + 1.0 + static_cast<double>(le)) / 2.0 / static_cast<double>(m);
      }
      EXPECT_TRUE(equal(rk[i], want));
    }
  }
}


// A trending walk with scattered gaps and a missing run: new values keep landing at one end
// of the window's order.
V walk(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> z(0.001, 0.01);
  V x(n);
  double p = 100;
  for (std::size_t i = 0; i < n; ++i) x[i] = (p *= std::exp(z(rng)));
  for (std::size_t i = 5; i < n; i += 97) x[i] = N;
  for (std::size_t i = n / 2; i < std::min(n, n / 2 + 300); ++i) x[i] = N;
  return x;
}

// Long stretches of one value (longer than any block of a sorted window), between walks.
V plateaus(std::size_t n) {
  V x = walk(n, 3);
  for (std::size_t i = 0; i < n; ++i)
    if ((i / 400) % 3 == 1) x[i] = (i / 1200) % 2 ? 0.0 : -0.0;
  return x;
}

// Every instruction-set path of the order kernels gives the portable path's results bit for
// bit (signed zeros included), on windows below, at and above the short-window kernel's
// reach, on data with ties, on trending data and on plateaus of one value.
TEST(RollingKernels, LastRankFromItsWindowAloneIsTheRollingRowBitForBit) {
  for (const auto& s : kShapes) {
    const V x = nasty(s.n, static_cast<unsigned>(7 * s.n + s.window));
    const V rk = rolling_rank_pct(x, s.window, s.min_periods);
    // Early rows (a window not yet full), rows around the window's length, and the last rows.
    for (std::size_t i = 0; i < s.n; i += (i < s.window + 3 || i + 40 > s.n) ? 1 : 37) {
      const double last = last_rank_pct(std::span<const double>(x).first(i + 1), s.window, s.min_periods);
      ASSERT_TRUE(equal(last, rk[i])) << "n=" << s.n << " w=" << s.window << " i=" << i;
    }
  }
  EXPECT_TRUE(std::isnan(last_rank_pct({}, 5, 1)));
  const V ties = {2.0, 1.0, 2.0, kNaN, 2.0};
  EXPECT_EQ(last_rank_pct(ties, 5, 1), 3.0 / 4.0);  // ranks 2, 3, 4 of 4 averaged: 3 / 4
  EXPECT_TRUE(std::isnan(last_rank_pct(ties, 5, 5)));  // four present values, five needed
  EXPECT_THROW((void)last_rank_pct(ties, 0, 0), ValueError);
  EXPECT_THROW((void)last_rank_pct(ties, 3, 4), ValueError);
}

TEST(RollingKernels, EveryPathGivesThePortableResultsBitForBit) {
  using paths::Isa;
  const Shape shapes[] = {{3000, 1, 0},  {3000, 2, 1},   {3000, 5, 5},     {5000, 20, 20}, {5000, 20, 3},
                          {5000, 31, 7}, {5000, 32, 32}, {5000, 33, 10},   {4000, 250, 1}, {4000, 250, 250},
                          {50, 20, 1},   {17, 32, 2},    {0, 20, 1}};
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (!paths::supported(isa)) {
      std::printf("path %d not run: the processor lacks it\n", static_cast<int>(isa));
      continue;
    }
    for (const auto& s : shapes) {
      SCOPED_TRACE("isa=" + std::to_string(static_cast<int>(isa)) + " n=" + std::to_string(s.n) +
                   " w=" + std::to_string(s.window) + " minp=" + std::to_string(s.min_periods));
      const auto expect_same = [&](const V& got, const V& want, const char* what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (std::size_t i = 0; i < got.size(); ++i)
          ASSERT_TRUE(same(got[i], want[i])) << what << " at " << i;
      };
      for (const V& x : {nasty(s.n, static_cast<unsigned>(5 * s.n + s.window)), walk(s.n, static_cast<unsigned>(s.window)),
                         plateaus(s.n)}) {
        expect_same(paths::rolling_median(isa, x, s.window, s.min_periods),
                    paths::rolling_median(Isa::portable, x, s.window, s.min_periods), "median");
        for (double q : {0.0, 0.1, 0.5, 0.8, 1.0})
          expect_same(paths::rolling_quantile(isa, x, s.window, s.min_periods, q),
                      paths::rolling_quantile(Isa::portable, x, s.window, s.min_periods, q), "quantile");
        expect_same(paths::rolling_rank_pct(isa, x, s.window, s.min_periods),
                    paths::rolling_rank_pct(Isa::portable, x, s.window, s.min_periods), "rank");
      }
    }
  }
}

// Values crowded together far from an outlier (radix buckets cannot part them), values a few
// last-bit steps apart, runs of missing values as long as a window, stretches of one value.
V crowded(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  V x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = u(rng);
    x[i] = r < 0.01 ? 1e300 : r < 0.02 ? -INFINITY : r < 0.1 ? N : 1.0 + 1e-12 * std::floor(u(rng) * 50);
  }
  for (std::size_t i = n / 4; i < std::min(n, n / 4 + 600); ++i) x[i] = N;
  for (std::size_t i = n / 2; i < std::min(n, n / 2 + 500); ++i) x[i] = 7.0;
  for (std::size_t i = 3 * n / 4; i < std::min(n, 3 * n / 4 + 800); ++i)  // a few thousand steps of the last bit apart
    x[i] = 1.0 + std::floor(u(rng) * 3000) * 0x1p-52;
  return x;
}

// Values a few levels apart about a base that changes now and then (ties within a block and
// across two): ordinary prices, numbers about zero of either sign (both zeros among them),
// numbers next to either infinity (the infinity among them); missing values; and now and then a
// value a given count of last-bit steps above its neighbours, so that a block's or a pair's
// keys span about 2^53 to 2^56 steps.
V close_by(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> level(-4, 4), base(0, 3), span(40, 700), far(53, 56);
  V x(n);
  int mode = 0, left = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (left-- == 0) mode = base(rng), left = span(rng);
    const int l = level(rng);
    double v = 0;
    switch (mode) {
      case 0: v = 100.0 + 0.25 * l; break;
      case 1: v = l == 0 ? (u(rng) < 0.5 ? 0.0 : -0.0) : l * 5e-324; break;
      case 2: v = l == 4 ? INFINITY : 1e308 + l * 1e306; break;
      default: v = l == -4 ? -INFINITY : -1e308 + l * 1e306; break;
    }
    const double r = u(rng);
    if (r < 0.06) {
      v = N;
    } else if (r < 0.064 && v > 0 && v < 1e300) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      bits += (std::uint64_t{1} << far(rng)) - (u(rng) < 0.5 ? 1 : 0);
      std::memcpy(&v, &bits, sizeof v);
    }
    x[i] = v;
  }
  return x;
}

// The percentile rank of windows above the short-window kernel's reach, counted by blocks of
// the series, gives the portable results bit for bit: series ending just before, at and just
// after a block's edge, windows around vector and bitset word sizes, at the edge of sorting
// blocks in whole words, at the edge between counting ranks and counting bits and far beyond,
// windows longer than the series, on each path the processor has.
TEST(RollingKernels, RankByBlocksGivesThePortableResultsAtBlockEdges) {
  using paths::Isa;
  std::mt19937 rng(11);
  std::vector<Shape> shapes;
  for (std::size_t w : {33u, 47u, 48u, 63u, 64u, 65u, 127u, 128u, 250u, 255u, 256u, 257u, 511u, 512u, 513u, 700u, 1024u,
                        1025u, 3000u}) {
    std::uniform_int_distribution<std::size_t> minp(0, w);
    for (std::size_t blocks : {1u, 2u, 5u})
      for (long edge : {-1L, 0L, 1L})
        shapes.push_back({static_cast<std::size_t>(static_cast<long>(blocks * w) + edge), w, minp(rng) % 4 ? 1 : minp(rng)});
  }
  for (std::size_t k = 0; k < 12; ++k) {  // windows and lengths of no particular size
    const std::size_t w = std::uniform_int_distribution<std::size_t>(33, 900)(rng);
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 4 * w)(rng);
    shapes.push_back({n, w, std::uniform_int_distribution<std::size_t>(0, w)(rng)});
  }
  shapes.push_back({5000, 100000, 3});  // the window is the whole series so far
  shapes.push_back({0, 250, 1});
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (!paths::supported(isa)) continue;
    for (const auto& s : shapes) {
      SCOPED_TRACE("isa=" + std::to_string(static_cast<int>(isa)) + " n=" + std::to_string(s.n) +
                   " w=" + std::to_string(s.window) + " minp=" + std::to_string(s.min_periods));
      const auto seed = static_cast<unsigned>(s.n * 31 + s.window);
      for (const V& x : {nasty(s.n, seed), walk(s.n, seed), plateaus(s.n), crowded(s.n, seed), close_by(s.n, seed)}) {
        const V got = paths::rolling_rank_pct(isa, x, s.window, s.min_periods);
        const V want = paths::rolling_rank_pct(Isa::portable, x, s.window, s.min_periods);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << "at " << i;
      }
    }
  }
}

// A huge value passing through a window leaves no residue in the sums after it: the errors
// of every update are carried exactly, not only the last one's.
TEST(RollingKernels, SumsRecoverAfterAHugeValueLeaves) {
  std::mt19937 rng(4);
  std::normal_distribution<double> z(0, 1);
  V x(3000);
  for (auto& v : x) v = z(rng);
  for (std::size_t i = 100; i < x.size(); i += 700) x[i] = 1e15;
  for (std::size_t w : {2u, 3u, 20u, 250u}) {
    const V sum = rolling_sum(x, w, 1);
    const V mean = rolling_mean(x, w, 1);
    for (std::size_t i = 0; i < x.size(); ++i) {
      long double s = 0;
      bool huge = false;
      for (std::size_t j = i + 1 > w ? i + 1 - w : 0; j <= i; ++j) s += x[j], huge |= x[j] > 1e14;
      if (huge) continue;
      const double want = static_cast<double>(s);
      const auto count = static_cast<double>(std::min(i + 1, w));
      EXPECT_NEAR(sum[i], want, 1e-12 * std::max(1.0, std::fabs(want))) << "w=" << w << " i=" << i;
      EXPECT_NEAR(mean[i], want / count, 1e-12) << "w=" << w << " i=" << i;
    }
  }
}

}  // namespace
}  // namespace velora::ops
