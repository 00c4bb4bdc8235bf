#include "velora/core/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "velora/core/error.hpp"

namespace velora {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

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
