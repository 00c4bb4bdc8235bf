#pragma once
// The A-share market indices the library knows, and their symbols.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qfeed::markets {

enum class MarketIndex { SH, SZ, CYB, KC50, KCZZ, HS300, ZZ500 };

// Every member, in the enumeration's fixed order.
inline constexpr std::array<MarketIndex, 7> kMarketIndexMembers = {
    MarketIndex::SH,   MarketIndex::SZ,    MarketIndex::CYB,  MarketIndex::KC50,
    MarketIndex::KCZZ, MarketIndex::HS300, MarketIndex::ZZ500};

// The member's name: "SH", "SZ", "CYB", "KC50", "KCZZ", "HS300", "ZZ500".
std::string_view name(MarketIndex index);
// The member with exactly that name (case-sensitive), or nullopt.
std::optional<MarketIndex> find_market_index(std::string_view name);
// The member with that name; anything else is a QFeedParamError listing the names.
MarketIndex market_index(std::string_view name);

// Member -> library symbol: SH "sh.000001" (SSE Composite), SZ "sz.399001" (SZSE
// Component), CYB "sz.399006" (ChiNext), KC50 "sh.000688" (STAR 50), KCZZ "sh.000680"
// (STAR Composite), HS300 "sh.000300" (CSI 300), ZZ500 "sh.000905" (CSI 500).
const std::map<MarketIndex, std::string>& market_index_codes();
inline const std::map<MarketIndex, std::string>& _MARKET_INDEX_CODE = market_index_codes();

// The symbol of the member, or `fallback` when the table has none.
std::string index_symbol(MarketIndex index, std::string_view fallback = {});

}  // namespace qfeed::markets
