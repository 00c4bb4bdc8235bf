/*
 * Maps the MarketIndex enumeration to its text names and its library symbols. name gives each
 * member's text, and find_market_index and market_index scan kMarketIndexMembers for an exact
 * match. index_symbol reads the table built once by market_index_codes.
 */
#include "qfeed/markets.hpp"

#include "qfeed/errors.hpp"

namespace qfeed::markets {

std::string_view name(MarketIndex index) {
  switch (index) {
    case MarketIndex::SH: return "SH";
    case MarketIndex::SZ: return "SZ";
    case MarketIndex::CYB: return "CYB";
    case MarketIndex::KC50: return "KC50";
    case MarketIndex::KCZZ: return "KCZZ";
    case MarketIndex::HS300: return "HS300";
    case MarketIndex::ZZ500: return "ZZ500";
  }
  // Every enumerator returns inside the switch, so this line is reached only by a value outside
  // them, for example a cast integer.
  return "SH";
}

std::optional<MarketIndex> find_market_index(std::string_view text) {
  for (MarketIndex m : kMarketIndexMembers) {
    // An exact, case-sensitive comparison of each member's name, in member order.
    if (name(m) == text) return m;
  }
  return std::nullopt;
}

MarketIndex market_index(std::string_view text) {
  if (auto m = find_market_index(text)) return *m;
  // Builds "SH, SZ, CYB, KC50, KCZZ, HS300, ZZ500" in member order for the error message.
  std::string names;
  for (MarketIndex m : kMarketIndexMembers) {
    if (!names.empty()) names += ", ";
    names += name(m);
  }
  throw QFeedParamError("qfeed: unknown market index '" + std::string(text) + "', known: " + names);
}

const std::map<MarketIndex, std::string>& market_index_codes() {
  // A function-local static, built once on the first call; the language makes that initialisation
  // thread-safe.
  static const std::map<MarketIndex, std::string> codes = {
      {MarketIndex::SH, "sh.000001"},   {MarketIndex::SZ, "sz.399001"},
      {MarketIndex::CYB, "sz.399006"},  {MarketIndex::KC50, "sh.000688"},
      {MarketIndex::KCZZ, "sh.000680"}, {MarketIndex::HS300, "sh.000300"},
      {MarketIndex::ZZ500, "sh.000905"},
  };
  return codes;
}

std::string index_symbol(MarketIndex index, std::string_view fallback) {
  const auto& codes = market_index_codes();
  const auto it = codes.find(index);
  // With all seven members in the table, the fallback is returned only for a value outside the
  // enumerators.
  return it == codes.end() ? std::string(fallback) : it->second;
}

}  // namespace qfeed::markets
