#include "velora/core/series_book.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "velora/core/frame.hpp"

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

Frame table(std::vector<double> a, std::vector<double> b) {
  const std::size_t n = a.size();
  Frame f(Index::range(n));
  f.set("a", std::move(a));
  f.set("b", std::move(b));
  f.set_int("n", std::vector<std::int64_t>(n, 1));
  return f;
}

// A column's series is computed once per function and parameter, and reads as the function's
// own result; values that are not a whole column of the table are computed every time.
TEST(SeriesBook, ComputesAColumnsSeriesOnce) {
  const Frame t = table({1, 2, 3, 4}, {5, 6, 7, 8});
  const Frame other = table({1, 2, 3, 4}, {5, 6, 7, 8});
  SeriesBook book(t);
  std::vector<double> own;
  computed = 0;
  const auto first = book.series(&scaled_sum, t.values("a"), 2, own);
  EXPECT_EQ(std::vector<double>(first.begin(), first.end()), (std::vector<double>{2, 6, 12, 20}));
  const auto again = book.series(&scaled_sum, t.values("a"), 2, own);
  EXPECT_EQ(again.data(), first.data());
  EXPECT_EQ(computed, 1);
  EXPECT_TRUE(own.empty());

  // Another parameter, function or column is another series.
  EXPECT_EQ(book.series(&scaled_sum, t.values("a"), 3, own)[3], 30);
  EXPECT_EQ(book.series(&shifted, t.values("a"), 2, own)[0], 3);
  EXPECT_EQ(book.series(&scaled_sum, t.values("b"), 2, own)[0], 10);
  EXPECT_EQ(computed, 4);
  EXPECT_EQ(book.series(&scaled_sum, t.values("a"), 2, own).data(), first.data());  // still kept
  EXPECT_EQ(computed, 4);

  // Equal values elsewhere, a prefix, an empty span: computed into `own` each time.
  const std::vector<double> copy = to_vector(t.values("a"));
  for (int round = 0; round < 2; ++round) {
    const auto from_copy = book.series(&scaled_sum, copy, 2, own);
    EXPECT_EQ(from_copy.data(), own.data());
    EXPECT_EQ(own, (std::vector<double>{2, 6, 12, 20}));
    const auto from_other = book.series(&scaled_sum, other.values("a"), 2, own);
    EXPECT_EQ(from_other.data(), own.data());
    EXPECT_EQ(book.series(&scaled_sum, t.values("a").first(3), 2, own).size(), 3u);
  }
  EXPECT_EQ(computed, 10);

  std::vector<double> alone;
  const auto lone = series_of(nullptr, &scaled_sum, t.values("b"), 1, alone);
  EXPECT_EQ(lone.data(), alone.data());
  EXPECT_EQ(alone, (std::vector<double>{5, 11, 18, 26}));
  EXPECT_EQ(series_of(&book, &scaled_sum, t.values("b"), 2, alone)[3], 52);
  EXPECT_EQ(computed, 11);
}

}  // namespace
}  // namespace velora
