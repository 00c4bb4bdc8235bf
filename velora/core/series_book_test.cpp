#include "velora/core/series_book.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"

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

// With the road's table, its columns are read in place: the column itself and any copy of it
// find the series, whichever came first; a prefix of a column is other values.
TEST(SeriesBook, ReadsTheTablesColumnsInPlace) {
  Frame t(Index::range(4));
  t.set("a", std::vector<double>{1, 2, 3, 4});
  t.set("b", std::vector<double>{5, 6, 7, 8});
  SeriesBook book(&t);
  computed = 0;
  const auto first = book.series(&scaled_sum, t.values("a"), 2);
  EXPECT_EQ(book.series(&scaled_sum, t.values("a"), 2).data(), first.data());
  EXPECT_EQ(book.series(&scaled_sum, to_vector(t.values("a")), 2).data(), first.data());
  EXPECT_EQ(computed, 1);
  // A copy first, then the column: the copy's entry serves the column too.
  const std::vector<double> b_copy = to_vector(t.values("b"));
  const auto from_copy = book.series(&scaled_sum, b_copy, 2);
  EXPECT_EQ(book.series(&scaled_sum, t.values("b"), 2).data(), from_copy.data());
  EXPECT_EQ(computed, 2);
  // A prefix of a column is other values.
  EXPECT_EQ(book.series(&scaled_sum, t.values("a").first(3), 2).size(), 3u);
  EXPECT_EQ(computed, 3);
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

// The MACD lines through a book are the library's three, kept together: a copy of the closes
// finds all three; a failing call keeps nothing and raises the library's error.
TEST(SeriesBook, MacdLinesAreTheLibrarysKeptTogether) {
  std::vector<double> close;
  for (int i = 0; i < 120; ++i) close.push_back(10.0 + 0.3 * std::sin(i * 0.37) + 0.01 * i);
  const ta::MacdResult want = ta::MACD(close, {.fastperiod = 5, .slowperiod = 13, .signalperiod = 4});
  SeriesBook book;
  std::array<std::vector<double>, 3> own;
  const MacdLines got = macd_of(&book, close, 5, 13, 4, own);
  auto same = [](std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
  };
  EXPECT_TRUE(same(got.macd, want.macd.span()));
  EXPECT_TRUE(same(got.signal, want.signal.span()));
  EXPECT_TRUE(same(got.hist, want.hist.span()));
  const MacdLines again = macd_of(&book, std::vector<double>(close), 5, 13, 4, own);
  EXPECT_EQ(again.macd.data(), got.macd.data());
  EXPECT_EQ(again.signal.data(), got.signal.data());
  EXPECT_EQ(again.hist.data(), got.hist.data());
  EXPECT_TRUE(own[0].empty());
  // Other periods are other lines; without a book the lines are computed into `own`.
  EXPECT_NE(macd_of(&book, close, 12, 26, 9, own).hist.data(), got.hist.data());
  const MacdLines lone = macd_of(nullptr, close, 5, 13, 4, own);
  EXPECT_EQ(lone.hist.data(), own[2].data());
  EXPECT_TRUE(same(lone.hist, want.hist.span()));
  EXPECT_THROW(macd_of(&book, close, 0, 13, 4, own), ValueError);
  EXPECT_THROW(macd_of(&book, close, 0, 13, 4, own), ValueError);  // nothing was kept
}

}  // namespace
}  // namespace velora
