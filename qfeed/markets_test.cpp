/*
 * Checks that the member list, the names, the lookups and the symbol table all agree in one fixed
 * order, and that a failed lookup either returns nullopt or throws a QFeedParamError quoting the
 * bad text and listing every known name.
 */
#include "qfeed/markets.hpp"

#include <gtest/gtest.h>

#include "qfeed/errors.hpp"

namespace qfeed::markets {
namespace {

TEST(QfeedMarketIndexTable, MembersNamesAndSymbolsInOrder) {
  const std::pair<const char*, const char*> expected[] = {
      {"SH", "sh.000001"},   {"SZ", "sz.399001"},    {"CYB", "sz.399006"}, {"KC50", "sh.000688"},
      {"KCZZ", "sh.000680"}, {"HS300", "sh.000300"}, {"ZZ500", "sh.000905"},
  };
  ASSERT_EQ(kMarketIndexMembers.size(), std::size(expected));
  for (std::size_t i = 0; i < kMarketIndexMembers.size(); ++i) {
    const MarketIndex m = kMarketIndexMembers[i];
    EXPECT_EQ(name(m), expected[i].first);
    // Round trip: each member's name leads back to the same member.
    EXPECT_EQ(market_index(expected[i].first), m);
    EXPECT_EQ(_MARKET_INDEX_CODE.at(m), expected[i].second);
    EXPECT_EQ(index_symbol(m), expected[i].second);
  }
  EXPECT_EQ(_MARKET_INDEX_CODE.size(), 7u);
}

TEST(QfeedMarketIndexTable, LookupByName) {
  EXPECT_EQ(find_market_index("HS300"), MarketIndex::HS300);
  // Lookup is case-sensitive, so a lower-case name is not found.
  EXPECT_FALSE(find_market_index("hs300").has_value());
  EXPECT_FALSE(find_market_index("ALL").has_value());
  try {
    market_index("XYZ");
    FAIL() << "no error";
  } catch (const QFeedParamError& e) {
    EXPECT_NE(std::string(e.what()).find("'XYZ'"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("SH, SZ, CYB, KC50, KCZZ, HS300, ZZ500"), std::string::npos);
  }
}

}  // namespace
}  // namespace qfeed::markets
