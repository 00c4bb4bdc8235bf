// A member read from a temporary table, series, index or ordered map is handed out by value,
// moved out of it: a reference would dangle once the owner dies at the end of the
// expression. The same reads of a living owner still give a reference, without a copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/index.hpp"
#include "velora/core/ordered_map.hpp"
#include "velora/core/series.hpp"

namespace core_rvalue_members_test {

namespace {

using velora::Frame;
using velora::Index;
using velora::OrderedMap;
using velora::Series;
using velora::Timestamp;

// One row per accessor: of a temporary owner it gives V, of a living one const V&.
#define VELORA_READ_BY_VALUE_OF_TEMPORARY(Owner, call, V)                                   \
  static_assert(std::is_same_v<decltype(std::declval<Owner&&>().call), V>);                 \
  static_assert(std::is_same_v<decltype(std::declval<Owner>().call), V>);                   \
  static_assert(std::is_same_v<decltype(std::declval<Owner&>().call), const V&>);           \
  static_assert(std::is_same_v<decltype(std::declval<const Owner&>().call), const V&>)

VELORA_READ_BY_VALUE_OF_TEMPORARY(Frame, index(), Index);
VELORA_READ_BY_VALUE_OF_TEMPORARY(Frame, raw_columns(), std::vector<Frame::Column>);
VELORA_READ_BY_VALUE_OF_TEMPORARY(Series, index(), Index);
VELORA_READ_BY_VALUE_OF_TEMPORARY(Series, name(), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(Index, timestamps(), std::vector<Timestamp>);
VELORA_READ_BY_VALUE_OF_TEMPORARY(Index, labels(), std::vector<std::int64_t>);
VELORA_READ_BY_VALUE_OF_TEMPORARY(OrderedMap<double>, entries(), std::vector<OrderedMap<double>::Entry>);

#undef VELORA_READ_BY_VALUE_OF_TEMPORARY

Frame two_day_table() {
  return Frame(Index::times({velora::time::parse_date("2024-01-02"), velora::time::parse_date("2024-01-03")}),
               {{"close", {1.0, 2.0}}});
}

TEST(RvalueMembers, ReadsOfATemporaryHoldTheMembersData) {
  // Bound to a reference, iterated and copied: each keeps the temporary's member alive.
  const Index& idx = two_day_table().index();
  EXPECT_EQ(idx.size(), 2u);
  std::vector<Timestamp> seen;
  for (const Timestamp& t : two_day_table().index().timestamps()) seen.push_back(t);
  EXPECT_EQ(seen, (std::vector<Timestamp>{velora::time::parse_date("2024-01-02"), velora::time::parse_date("2024-01-03")}));
  const std::string& name = two_day_table().col("close").name();
  EXPECT_EQ(name, "close");
  const Index& labels_owner = two_day_table().col("close").index();
  EXPECT_EQ(labels_owner.timestamp(1), velora::time::parse_date("2024-01-03"));
  std::vector<std::int64_t> rows;
  for (std::int64_t r : Index::range(3).labels()) rows.push_back(r);
  EXPECT_EQ(rows, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(RvalueMembers, AMovedOutIndexIsTheOwnersOwn) {
  // Moving out keeps the labels shared, not copied: the index of a temporary is that index.
  Frame t = two_day_table();
  const Index kept = t.index();
  Index moved = std::move(t).index();
  EXPECT_EQ(moved, kept);
  EXPECT_EQ(&moved.timestamps(), &kept.timestamps());
}

}  // namespace

}  // namespace core_rvalue_members_test
