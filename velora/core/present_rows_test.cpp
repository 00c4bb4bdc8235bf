#include "velora/core/present_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velora::ops {
namespace {

const double nan = std::nan("");

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

TEST(PresentRows, ContiguousWhenNoRowAfterTheFirstPresentIsMissing) {
  struct Case {
    std::vector<double> x;
    bool contiguous;
  };
  const Case cases[] = {
      {{1, 2, 3}, true},      {{nan, nan, 3, 4}, true}, {{}, true},       {{nan, nan}, true},
      {{1, nan, 3}, false},   {{1, 2, nan}, false},     {{nan, 2, nan, 4}, false},
  };
  for (const Case& k : cases) EXPECT_EQ(PresentRows({k.x}).contiguous(), k.contiguous) << k.x.size();
}

TEST(PresentRows, TakesThePresentRowsAndSpreadsBackCarrying) {
  const std::vector<double> a = {nan, 1, 2, 3, 4, 5};
  const std::vector<double> b = {7, 8, nan, 9, 10, nan};
  const PresentRows rows({a, b});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.row(0), 1u);
  EXPECT_EQ(rows.row(2), 4u);
  EXPECT_FALSE(rows.contiguous());
  EXPECT_EQ(rows.take(a), (std::vector<double>{1, 3, 4}));
  EXPECT_EQ(rows.take(b), (std::vector<double>{8, 9, 10}));
  // Before the first present row NaN, then each value until the next present row.
  EXPECT_TRUE(same(rows.spread(std::vector<double>{10, 30, 40}), {nan, 10, 10, 30, 40, 40}));
  // An empty column takes no part.
  const std::vector<double> none;
  EXPECT_EQ(PresentRows({b, none}).size(), 4u);
}

}  // namespace
}  // namespace velora::ops
