#pragma once
// Strategy profiles of A-share ETFs for the extreme-reversal engine: each fund code
// belongs to one of three groups (or none) and gets that group's settings.
#include <array>
#include <string_view>
#include <utility>

#include "velora/core/value.hpp"


namespace velora::etf_profile {

// Six-digit exchange codes of each group; no code stands in two groups.
inline constexpr std::array<std::string_view, 8> DIVIDEND_VALUE = {
    "515220", "512890", "510880", "513630", "512800", "560280", "560710", "512200"};
inline constexpr std::array<std::string_view, 17> HIGH_BETA = {
    "588000", "512760", "159869", "512170", "589120", "588170", "159819", "159852", "159516",
    "515880", "159732", "561980", "513130", "513310", "513010", "561910", "515790"};
inline constexpr std::array<std::string_view, 9> BROAD_MARKET = {
    "510300", "510050", "510500", "512100", "563300", "563360", "159781", "159682", "515800"};

// Core benchmark ETFs with their display names, in this order. Independent of the groups.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> CORE_BENCHMARK_ETFS = {{
    {"510300", "沪深300ETF"},
    {"510500", "中证500ETF"},
    {"512100", "中证1000ETF"},
    {"159915", "创业板ETF"},
    {"512880", "证券ETF"},
    {"512800", "银行ETF"},
    {"518880", "黄金ETF"},
    {"513100", "纳指ETF"},
}};

// A new map {"asset_class", "drawdown_threshold" (number or null),
// "engine2_requires_bear_market", "vol_penalty_multiplier"} of the symbol's group.
// The symbol is trimmed and upper-cased, then matched exactly: "sh.510300" or
// "510300.SH" are no members and get the default profile, as does "".
Value get_etf_profile(std::string_view symbol);
// A null pointer is no symbol: refused at compile time.
Value get_etf_profile(std::nullptr_t) = delete;

// A new map holding the default profile ("Default", null, true, 0.8).
Value _default_config();

}  // namespace velora::etf_profile
