#include "velora/core/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "velora/core/error.hpp"

namespace velora {
namespace {
const double kInf = std::numeric_limits<double>::infinity();

// The text-free rounding against the printing one: exact ties (binary fractions), the
// doubles on either side of them, decimal-looking values stored just off a tie, and random
// values from 1e-12 to 1e17, positive and negative, at every precision from 0 to 25.
TEST(RoundHalfEven, TextFreeFormAgreesWithPrintingEverywhere) {
  std::vector<double> values = {0.0, -0.0, 2.675, 1.005, 0.285, 0.045, 1.0 / 3.0, 5e-324, 1e-310, 0.5, 1.5,
                                4503599627370495.5, 4503599627370496.0, 9007199254740993.0, 1e22, 1.7e308};
  for (int k = 1; k <= 12; ++k)  // ties at k binary places: (2m + 1) / 2^k
    for (double m : {0.0, 1.0, 2.0, 7.0, 123.0, 4096.0, 1e6, 3e9})
      values.push_back((2 * m + 1) / std::ldexp(1.0, k));
  for (double cents = 0; cents < 2000; ++cents) values.push_back(cents / 1000 + 0.0005);  // decimal near-ties
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(-12, 17), mantissa(1, 10);
  for (int i = 0; i < 20000; ++i) values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
  const std::size_t base = values.size();
  for (std::size_t i = 0; i < base; ++i) {
    values.push_back(std::nextafter(values[i], kInf));
    values.push_back(std::nextafter(values[i], -kInf));
  }
  for (std::size_t i = 0, n = values.size(); i < n; ++i) values.push_back(-values[i]);
  std::size_t mismatches = 0;
  for (double x : values)
    for (int n = 0; n <= 25; ++n) {
      const double got = round_half_even(x, n), want = round_half_even_by_text(x, n);
      if (!(got == want && std::signbit(got) == std::signbit(want)) && ++mismatches <= 10)
        ADD_FAILURE() << std::hexfloat << x << " to " << n << ": " << got << " vs " << want;
    }
  EXPECT_EQ(mismatches, 0u);
}

TEST(RoundHalfEven, JudgesTheExactDouble) {
  struct Case {
    double x;
    int n;
    double want;
  };
  const Case cases[] = {
      {2.675, 2, 2.67},    // stored as 2.67499999...
      {1.005, 2, 1.0},     // stored as 1.00499999...
      {0.125, 2, 0.12},    // exact tie: even digit
      {0.375, 2, 0.38},    // exact tie: even digit upward
      {2.5, 0, 2.0},       {3.5, 0, 4.0},
      {-2.5, 0, -2.0},     {-0.125, 2, -0.12},
      {0.285, 2, 0.28},    // stored below the tie
      {1.0 / 3.0, 3, 0.333},
      {123.456, 0, 123.0}, {12.34567, 4, 12.3457},
      {1e300, 2, 1e300},   {5e-324, 2, 0.0},
      {0.1, 20, 0.1},      // more digits than the double holds: unchanged
      {5e-324, 1074, 5e-324}, {1.5e-300, 1 << 30, 1.5e-300},
      {1.5e-300, std::numeric_limits<int>::max(), 1.5e-300},
  };
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.x, c.n), c.want) << c.x << " to " << c.n;
}

TEST(RoundHalfEven, NonFiniteAndSignedZero) {
  EXPECT_TRUE(std::isnan(round_half_even(kNaN, 2)));
  EXPECT_EQ(round_half_even(kInf, 2), kInf);
  EXPECT_EQ(round_half_even(-kInf, 2), -kInf);
  EXPECT_TRUE(std::signbit(round_half_even(-0.001, 2)));
  EXPECT_THROW(round_half_even(1.5, -1), ValueError);
}

// The scaled rounding is the scale-by-pow form to the last bit, at every precision the table
// covers and past it on both sides; it rounds the stored double, not the exact one.
TEST(RoundScaled, SameAsScalingByPow) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-12, 17);
  for (int i = 0; i < 20000; ++i) {
    const double x = mantissa(rng) * std::pow(10.0, exponent(rng));
    for (int d = -3; d <= 25; ++d) {
      const double f = std::pow(10.0, d);
      const double want = std::nearbyint(x * f) / f;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(round_scaled(x, d)), std::bit_cast<std::uint64_t>(want)) << x << " " << d;
    }
  }
  EXPECT_EQ(round_scaled(2.675, 2), 2.68);  // the stored double times 100 rounds up
  EXPECT_EQ(round_scaled(0.125, 2), 0.12);  // an exact tie goes to even
  EXPECT_EQ(round_scaled(1250.0, -2), 1200.0);
  EXPECT_TRUE(std::isnan(round_scaled(kNaN, 3)));
  EXPECT_EQ(round_scaled(-kInf, 1), -kInf);
}

TEST(RoundWhole, TiesToEven) {
  struct Case {
    double x, want;
  };
  const Case cases[] = {{62.5, 62}, {87.5, 88}, {0.5, 0}, {1.5, 2}, {-0.5, -0.0}, {-1.5, -2},
                        {62.49999999999999, 62}, {62.50000000000001, 63}, {-7.2, -7}};
  for (const auto& c : cases) EXPECT_EQ(round_whole(c.x), c.want) << c.x;
  EXPECT_TRUE(std::isnan(round_whole(kNaN)));
}

TEST(Fixed, DecimalsAndNonFinite) {
  EXPECT_EQ(fixed(3.14159, 2), "3.14");
  EXPECT_EQ(fixed(2.675, 2), "2.67");
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(-1.5, 0), "-2");
  EXPECT_EQ(fixed(7, 3), "7.000");
  EXPECT_EQ(fixed(kNaN, 2), "nan");
  EXPECT_EQ(fixed(-kNaN, 2), "nan");
  EXPECT_EQ(fixed(kInf, 1), "inf");
  EXPECT_EQ(fixed(-kInf, 1), "-inf");
}

TEST(Shortest, HostReprForms) {
  struct Case {
    double x;
    const char* want;
  };
  const Case cases[] = {
      {25.0, "25.0"},
      {2.5, "2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3.75, "-3.75"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e22, "1e+22"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123456.0, "123456.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortest(c.x), c.want);
    EXPECT_EQ(std::strtod(shortest(c.x).c_str(), nullptr), c.x) << c.want;
  }
}

TEST(Shortest, NonFinite) {
  EXPECT_EQ(shortest(kNaN), "nan");
  EXPECT_EQ(shortest(-kNaN), "nan");
  EXPECT_EQ(shortest(std::copysign(kNaN, -1.0)), "nan");
  EXPECT_EQ(shortest(kInf), "inf");
  EXPECT_EQ(shortest(-kInf), "-inf");
}

}  // namespace
}  // namespace velora
