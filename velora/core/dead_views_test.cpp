// A view of a table or series that dies at the end of the expression would read freed memory,
// so asking one of a temporary does not compile; the same reads of a living object do.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"

namespace core_dead_views_test {

namespace {

using velora::Frame;
using velora::Series;

template <class T>
concept ValuesOfColumn = requires(T&& t) { std::forward<T>(t).values(std::string_view("close")); };
template <class T>
concept IntsOfColumn = requires(T&& t) { std::forward<T>(t).ints(std::string_view("n")); };
template <class T>
concept TextOfColumn = requires(T&& t) { std::forward<T>(t).text(std::string_view("name")); };
template <class T>
concept SeriesValues = requires(T&& t) { std::forward<T>(t).values(); };
template <class T>
concept SeriesSpan = requires(T&& t) { std::forward<T>(t).span(); };
template <class T>
concept ColumnCopyValues = requires(const T& t) { t.col("close").values(); };
template <class T>
concept ColumnCopySpan = requires(const T& t) { t["close"].span(); };

// Dead owners: a temporary table (f().values("close")), a temporary series
// (Series(...).values(), t.col("close").values()).
static_assert(!ValuesOfColumn<Frame&&>);
static_assert(!ValuesOfColumn<Frame>);
static_assert(!IntsOfColumn<Frame&&>);
static_assert(!TextOfColumn<Frame&&>);
static_assert(!SeriesValues<Series&&>);
static_assert(!SeriesValues<Series>);
static_assert(!SeriesSpan<Series&&>);
static_assert(!ColumnCopyValues<Frame>);
static_assert(!ColumnCopySpan<Frame>);

// Living owners.
static_assert(ValuesOfColumn<Frame&>);
static_assert(ValuesOfColumn<const Frame&>);
static_assert(IntsOfColumn<const Frame&>);
static_assert(TextOfColumn<const Frame&>);
static_assert(SeriesValues<Series&>);
static_assert(SeriesValues<const Series&>);
static_assert(SeriesSpan<const Series&>);

TEST(DeadViews, ReadsOfANamedOwnerStillWork) {
  Frame t(velora::Index::range(3), {{"close", {1.0, 2.0, 3.0}}});
  const Series close = t.col("close");
  EXPECT_EQ(t.values("close")[2], 3.0);
  EXPECT_EQ(close.values()[1], 2.0);
  EXPECT_EQ(close.span().size(), 3u);
}

}  // namespace

}  // namespace core_dead_views_test
