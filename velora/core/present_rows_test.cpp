#include "velora/core/present_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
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

// Against a row-by-row reference, on random tables of two or three columns (one sometimes
// empty) with leading runs of different lengths, all-missing columns and gaps anywhere.
TEST(PresentRows, SameRowsAsARowByRowReference) {
  // A gap in one column just where another's leading run ends: the rows start after it.
  const std::vector<double> a = {nan, nan, 1, 1}, b = {1, 1, nan, 1};
  const PresentRows gap({a, b});
  EXPECT_TRUE(gap.contiguous());
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(gap.row(0), 3u);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> len(0, 12), lead(0, 14), coin(0, 9);
  for (int trial = 0; trial < 4000; ++trial) {
    const std::size_t n = static_cast<std::size_t>(len(rng));
    std::vector<std::vector<double>> cols(2 + trial % 2, std::vector<double>(n, 1.0));
    for (auto& c : cols) {
      const int l = lead(rng);
      for (std::size_t i = 0; i < n; ++i)
        if (static_cast<int>(i) < l || (trial % 3 == 0 && coin(rng) == 0)) c[i] = nan;
    }
    if (trial % 7 == 0) cols.back().clear();
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < n; ++i) {
      bool all = true;
      for (const auto& c : cols) all = all && (c.empty() || !std::isnan(c[i]));
      if (all) want.push_back(i);
    }
    const PresentRows rows = cols.size() == 2 ? PresentRows({cols[0], cols[1]}) : PresentRows({cols[0], cols[1], cols[2]});
    ASSERT_EQ(rows.size(), want.size()) << trial;
    for (std::size_t k = 0; k < want.size(); ++k) ASSERT_EQ(rows.row(k), want[k]) << trial;
    // No row missing after the first present one (nor any present row at all).
    const bool contiguous = want.empty() || (want.back() + 1 == n && want.back() - want.front() + 1 == want.size());
    ASSERT_EQ(rows.contiguous(), contiguous) << trial;
  }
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
