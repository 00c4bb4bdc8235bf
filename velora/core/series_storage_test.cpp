// How a Series holds its values: a vector of its own or a slice of a block shared with
// siblings; either way copies are independent and the values live as long as the Series.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "velora/core/series.hpp"

// Under the address sanitizer its allocator stands in for malloc's, whose counts then stay 0.
#if defined(__SANITIZE_ADDRESS__)
#define VELORA_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELORA_ASAN_HEAP 1
#endif
#endif
#if defined(VELORA_ASAN_HEAP)
#include <sanitizer/allocator_interface.h>
#endif

namespace velora {
namespace {

using V = std::vector<double>;

V values_of(const Series& s) { return s.to_vector(); }

// Three sibling Series on a row-number index, each filled with its own pattern.
std::array<Series, 3> three_filled(std::size_t n) {
  auto s = Series::sharing<3>(Index::range(n));
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < n; ++i) s[k].values()[i] = 100.0 * static_cast<double>(k) + static_cast<double>(i);
  return s;
}

V pattern(std::size_t k, std::size_t n) {
  V v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 100.0 * static_cast<double>(k) + static_cast<double>(i);
  return v;
}

// Assigning to what values() returns would only rebind a temporary span: it must not compile,
// while writing an element must.
static_assert(!std::is_assignable_v<decltype(std::declval<Series&>().values()), std::span<double>>);
static_assert(std::is_assignable_v<decltype(std::declval<Series&>().values()[0]), double>);

TEST(SeriesStorage, SiblingsAreDisjointSlicesOfOneBlock) {
  const auto s = three_filled(4);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(values_of(s[k]), pattern(k, 4)) << "sibling " << k;
    EXPECT_EQ(s[k].index(), Index::range(4));
    EXPECT_EQ(s[k].size(), 4u);
  }
  // One allocation: the slices follow one another.
  EXPECT_EQ(s[1].values().data(), s[0].values().data() + 4);
  EXPECT_EQ(s[2].values().data(), s[1].values().data() + 4);
}

TEST(SeriesStorage, ConstructingFromAVectorTakesItsBuffer) {
  V v{1.0, 2.0, 3.0};
  const double* buffer = v.data();
  const Series s(Index::range(3), std::move(v));
  EXPECT_EQ(s.values().data(), buffer);
  V w{4.0, 5.0};
  const double* buffer2 = w.data();
  const Series moved(std::move(w));
  EXPECT_EQ(moved.values().data(), buffer2);
}

// Copies own their values, whatever the source holds; writing to either side leaves the other.
TEST(SeriesStorage, CopiesAreIndependentOfTheirSource) {
  auto s = three_filled(3);
  Series owned(V{7.0, 8.0, 9.0}, "own");
  for (Series* source : {&s[1], &owned}) {
    const V before = values_of(*source);
    Series copy = *source;
    Series assigned;
    assigned = *source;
    EXPECT_EQ(values_of(copy), before);
    EXPECT_EQ(values_of(assigned), before);
    EXPECT_EQ(copy.name(), source->name());
    EXPECT_NE(copy.values().data(), source->values().data());
    copy[0] = -1.0;
    assigned.values()[1] = -2.0;
    EXPECT_EQ(values_of(*source), before);
    source->values()[2] = -3.0;
    EXPECT_EQ(copy[2], before[2]);
    EXPECT_EQ(assigned[2], before[2]);
  }
  // The siblings of the slice that was written saw nothing of it.
  EXPECT_EQ(values_of(s[0]), pattern(0, 3));
  EXPECT_EQ(values_of(s[2]), pattern(2, 3));
  // Copy-assigning a Series to itself keeps its values.
  Series& alias = owned;
  owned = alias;
  EXPECT_EQ(values_of(owned), (V{7.0, 8.0, -3.0}));
}

TEST(SeriesStorage, MovingKeepsTheValuesWhereTheyAre) {
  auto s = three_filled(3);
  Series owned(V{1.0, 2.0}, "x");
  for (Series* source : {&s[2], &owned}) {
    const double* where = source->values().data();
    const V before = values_of(*source);
    Series moved = std::move(*source);
    EXPECT_EQ(moved.values().data(), where);
    EXPECT_EQ(values_of(moved), before);
    EXPECT_TRUE(source->empty());
    EXPECT_EQ(source->index().size(), 0u);
    Series target(V{0.0});
    target = std::move(moved);
    EXPECT_EQ(target.values().data(), where);
    EXPECT_EQ(values_of(target), before);
    EXPECT_TRUE(moved.empty());
    // A moved-from Series takes new values like any other.
    *source = Series(V{5.0});
    EXPECT_EQ(values_of(*source), V{5.0});
  }
}

TEST(SeriesStorage, ReleaseHandsOverItsOwnVectorAndCopiesASlice) {
  V v{1.0, 2.0, 3.0};
  const double* buffer = v.data();
  Series owned(std::move(v));
  const V out = std::move(owned).release();
  EXPECT_EQ(out.data(), buffer);
  EXPECT_EQ(out, (V{1.0, 2.0, 3.0}));
  EXPECT_TRUE(owned.empty());
  EXPECT_EQ(owned.index().size(), 0u);

  auto s = three_filled(3);
  const V slice = std::move(s[1]).release();
  EXPECT_EQ(slice, pattern(1, 3));
  EXPECT_TRUE(s[1].empty());
  EXPECT_EQ(values_of(s[2]), pattern(2, 3));  // the rest of the block is untouched

  const Series kept(V{4.0, 5.0});
  const V copy = kept.to_vector();
  EXPECT_EQ(copy, (V{4.0, 5.0}));
  EXPECT_NE(copy.data(), kept.values().data());
}

// Block sizes below the allocator's mmap threshold, so the heap reuses freed blocks at once.
constexpr std::size_t kBars = 1000;

TEST(SeriesStorage, ASliceKeepsTheBlockAfterItsSiblingsAreGone) {
  Series survivor;
  {
    auto s = three_filled(kBars);
    survivor = std::move(s[1]);
  }
  // Allocations of the freed block's size would land on it were it freed.
  std::vector<V> scribbles;
  for (int i = 0; i < 8; ++i) scribbles.emplace_back(3 * kBars + 2, -7.0);
  EXPECT_EQ(values_of(survivor), pattern(1, kBars));
}

// Bytes the program holds on the heap, from whichever allocator serves it.
std::size_t heap_in_use() {
#if defined(VELORA_ASAN_HEAP)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(SeriesStorage, TheBlockIsFreedWithItsLastSlice) {
  const std::size_t before = heap_in_use();
  {
    Series survivor;
    {
      auto s = three_filled(kBars);
      survivor = std::move(s[0]);
    }
    EXPECT_GE(heap_in_use(), before + 3 * kBars * sizeof(double));
  }
  EXPECT_LT(heap_in_use(), before + kBars * sizeof(double));
}

}  // namespace
}  // namespace velora

#undef VELORA_ASAN_HEAP
