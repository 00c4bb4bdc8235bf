// A handle built from the raw address of a table would free a table it does not own, and one
// built from an lvalue table would copy it whole without a word: neither compiles. A table
// moved in, a shared pointer, borrowed_table and null do, and read as the table they hold.
#include "velora/core/shared_table.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"

namespace core_shared_table_test {

namespace {

using velora::Frame;
using velora::NamedArgs;
using velora::SharedTable;

// Direct initialisation is what a container's emplace does, so an explicit constructor from an
// address would count here as well as an implicit one.
template <class From>
concept Builds = std::constructible_from<SharedTable, From>;
template <class From>
concept Converts = std::convertible_to<From, SharedTable>;
template <class From>
concept Assigns = requires(SharedTable table, From from) { table = std::forward<From>(from); };
template <class From>
concept SetsTable = requires(NamedArgs args, From table) { args.set_table("market_df", std::forward<From>(table)); };

static_assert(!Builds<const Frame*>);
static_assert(!Builds<Frame*>);
static_assert(!Converts<const Frame*>);
static_assert(!Assigns<const Frame*>);
static_assert(!Assigns<Frame*>);
static_assert(!SetsTable<const Frame*>);
static_assert(!SetsTable<Frame*>);
// An lvalue table is moved or shared by name, never copied in silently.
static_assert(!Builds<const Frame&>);
static_assert(!Builds<Frame&>);
static_assert(!Assigns<Frame&>);

static_assert(Converts<Frame&&>);
static_assert(Converts<Frame>);
static_assert(Converts<std::shared_ptr<const Frame>>);
static_assert(Converts<std::shared_ptr<Frame>>);
static_assert(Converts<decltype(velora::borrowed_table(nullptr))>);
static_assert(Converts<std::nullptr_t>);
static_assert(Assigns<std::shared_ptr<const Frame>> && Assigns<Frame&&> && Assigns<std::nullptr_t>);
static_assert(SetsTable<std::shared_ptr<const Frame>>);
static_assert(SetsTable<Frame&&>);
// Code that takes the shared pointer takes the handle as it is.
static_assert(std::convertible_to<const SharedTable&, const std::shared_ptr<const Frame>&>);

Frame closes(std::vector<double> values) {
  const std::size_t n = values.size();
  return Frame(velora::Index::range(n), {{"close", std::move(values)}});
}

TEST(SharedTable, OwnsATableMovedInWithoutCopyingItsColumns) {
  Frame table = closes({1.0, 2.0, 3.0});
  const double* column = table.values("close").data();
  const SharedTable owned = std::move(table);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->values("close").data(), column);
  EXPECT_EQ((*owned).values("close")[2], 3.0);
  const std::shared_ptr<const Frame>& shared = owned;
  EXPECT_EQ(shared.get(), owned.get());
  EXPECT_EQ(shared.use_count(), 1);
  const SharedTable copy = owned;  // the handle is shared, the table is not copied
  EXPECT_EQ(copy, owned);
  EXPECT_EQ(owned.shared().use_count(), 2);
}

TEST(SharedTable, BorrowsOnlyThroughBorrowedTableAndKeepsNull) {
  const Frame table = closes({4.0, 5.0});
  {
    const SharedTable borrowed = velora::borrowed_table(&table);
    EXPECT_EQ(borrowed.get(), &table);
    EXPECT_EQ(borrowed.shared().use_count(), 0);  // owns nothing: its end frees nothing
  }
  EXPECT_EQ(table.values("close")[1], 5.0);
  const auto made = std::make_shared<const Frame>(closes({6.0}));
  const SharedTable from_shared = made;
  EXPECT_EQ(from_shared.get(), made.get());
  EXPECT_EQ(made.use_count(), 2);
  for (const SharedTable& none : {SharedTable(), SharedTable(nullptr), SharedTable(velora::borrowed_table(nullptr))}) {
    EXPECT_FALSE(none);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(none.get(), nullptr);
  }
}

}  // namespace

}  // namespace core_shared_table_test
