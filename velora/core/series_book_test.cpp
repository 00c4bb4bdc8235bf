#include "velora/core/series_book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/rolling.hpp"

namespace velora {
namespace {

int computed = 0;

// A running sum scaled by the parameter, counting its computations.
std::vector<double> scaled_sum(std::span<const double> x, std::int64_t k) {
  ++computed;
  std::vector<double> out(x.size());
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = (s += x[i]) * static_cast<double>(k);
  return out;
}
std::vector<double> shifted(std::span<const double> x, std::int64_t k) {
  ++computed;
  std::vector<double> out(x.begin(), x.end());
  for (double& v : out) v += static_cast<double>(k);
  return out;
}

// A series is computed once per function, parameter and input values, and reads as the
// function's own result; any copy of the values finds it, other values never do.
TEST(SeriesBook, ComputesASeriesOncePerFunctionParameterAndValues) {
  const std::vector<double> a{1, 2, 3, 4}, b{5, 6, 7, 8};
  SeriesBook book;
  computed = 0;
  const auto first = book.series(&scaled_sum, a, 2);
  EXPECT_EQ(std::vector<double>(first.begin(), first.end()), (std::vector<double>{2, 6, 12, 20}));
  EXPECT_EQ(book.series(&scaled_sum, a, 2).data(), first.data());
  EXPECT_EQ(computed, 1);

  // Another parameter, function or input is another series.
  EXPECT_EQ(book.series(&scaled_sum, a, 3)[3], 30);
  EXPECT_EQ(book.series(&shifted, a, 2)[0], 3);
  EXPECT_EQ(book.series(&scaled_sum, b, 2)[0], 10);
  EXPECT_EQ(computed, 4);

  // A copy of the values (a module's own table of them) finds the series, even once the
  // first values are gone; a prefix or one changed bit does not.
  std::vector<double> copy = a;
  EXPECT_EQ(book.series(&scaled_sum, copy, 2).data(), first.data());
  EXPECT_EQ(computed, 4);
  EXPECT_EQ(book.series(&scaled_sum, std::span<const double>(a).first(3), 2).size(), 3u);
  copy[2] = std::nextafter(copy[2], 10.0);
  EXPECT_NE(book.series(&scaled_sum, copy, 2).data(), first.data());
  EXPECT_EQ(book.series(&scaled_sum, std::span<const double>{}, 2).size(), 0u);
  EXPECT_EQ(computed, 7);
  EXPECT_EQ(book.series(&scaled_sum, a, 2).data(), first.data());  // still kept

  std::vector<double> alone;
  const auto lone = series_of(nullptr, &scaled_sum, b, 1, alone);
  EXPECT_EQ(lone.data(), alone.data());
  EXPECT_EQ(alone, (std::vector<double>{5, 11, 18, 26}));
  EXPECT_EQ(series_of(&book, &scaled_sum, b, 2, alone)[3], 52);
  EXPECT_EQ(computed, 8);
}

int computed3 = 0;
std::vector<double> spread(std::span<const double> h, std::span<const double> l, std::span<const double> c,
                           std::int64_t k) {
  ++computed3;
  std::vector<double> out(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) out[i] = (h[i] - l[i]) * static_cast<double>(k) + c[i];
  return out;
}

// A series of three inputs is known by all three, in their order.
TEST(SeriesBook, KnowsASeriesOfThreeInputsByAllThree) {
  const std::vector<double> h{5, 6}, l{1, 2}, c{3, 4};
  SeriesBook book;
  computed3 = 0;
  const auto first = book.series(&spread, h, l, c, 2);
  EXPECT_EQ(std::vector<double>(first.begin(), first.end()), (std::vector<double>{11, 12}));
  EXPECT_EQ(book.series(&spread, std::vector<double>(h), l, c, 2).data(), first.data());
  EXPECT_EQ(computed3, 1);
  EXPECT_EQ(book.series(&spread, l, h, c, 2)[0], -5);  // swapped inputs
  EXPECT_EQ(book.series(&spread, h, l, h, 2)[0], 13);  // another close
  EXPECT_EQ(computed3, 3);
  std::vector<double> own;
  const auto lone = series_of(nullptr, &spread, h, l, c, 1, own);
  EXPECT_EQ(lone.data(), own.data());
  EXPECT_EQ(own, (std::vector<double>{7, 8}));
}

// The rolling mean read through a book equals the lone call for every min_periods, gaps
// included; the book computes one series per window for all of them.
TEST(SeriesBook, RollingMeanOfEveryMinPeriodsFromOneSeries) {
  std::vector<double> v;
  for (int i = 0; i < 60; ++i) v.push_back(i % 7 == 3 ? std::nan("") : 100.0 + (i * 37 % 11) * 0.1);
  for (int i = 20; i < 27; ++i) v[i] = std::nan("");  // a long gap empties whole windows
  SeriesBook book;
  for (std::size_t window : {1u, 5u, 20u}) {
    for (std::size_t minp : {0u, 1u, 2u, 3u, 5u}) {
      if (minp > window) continue;
      std::vector<double> own;
      const auto got = rolling_mean_of(&book, v, window, minp, own);
      EXPECT_TRUE(own.empty());  // kept in the book, and found there again
      EXPECT_EQ(rolling_mean_of(&book, std::vector<double>(v), window, minp, own).data(), got.data());
      const std::vector<double> want = ops::rolling_mean(v, window, minp);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
          EXPECT_TRUE(std::isnan(got[i])) << window << " " << minp << " " << i;
        } else {
          EXPECT_EQ(got[i], want[i]) << window << " " << minp << " " << i;
        }
      }
    }
  }
  // Refused windows raise the lone call's error.
  std::vector<double> own;
  EXPECT_THROW(rolling_mean_of(&book, v, 0, 0, own), ValueError);
  EXPECT_THROW(rolling_mean_of(&book, v, 3, 4, own), ValueError);
}

}  // namespace
}  // namespace velora
