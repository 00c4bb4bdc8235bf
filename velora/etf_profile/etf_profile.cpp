/*
 * Maps a fund symbol to its strategy profile. An empty symbol gets the default at once; otherwise
 * the symbol is trimmed with text::strip and its ASCII letters are upper-cased. The result is
 * matched exactly against the three group tables, and the default profile covers any miss.
 */
#include "velora/etf_profile.hpp"

#include <algorithm>
#include <string>

#include "velora/core/text.hpp"
#include "velora/core/value.hpp"

namespace velora::etf_profile {
namespace {

// Each call builds a fresh map, so callers may change the result without affecting later calls.
Value make_profile(const char* asset_class, Value drawdown_threshold, bool requires_bear_market,
                   double vol_penalty_multiplier) {
  Value profile = Value::object();
  profile["asset_class"] = asset_class;
  profile["drawdown_threshold"] = std::move(drawdown_threshold);
  profile["engine2_requires_bear_market"] = requires_bear_market;
  profile["vol_penalty_multiplier"] = vol_penalty_multiplier;
  return profile;
}


template <std::size_t N>
bool contains(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

Value _default_config() { return make_profile("Default", nullptr, true, 0.8); }

Value get_etf_profile(std::string_view symbol) {
  // An empty symbol skips trimming and matching.
  if (symbol.empty()) return _default_config();
  std::string code(text::strip(symbol));
  // Codes hold digits only, so upper-casing beyond ASCII could never make a match.
  for (char& ch : code)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  // The groups are tested in this order; since no code is listed in two groups, the order does not
  // change the result.
  if (contains(DIVIDEND_VALUE, code)) return make_profile("Dividend/Value", -0.15, true, 0.8);
  if (contains(HIGH_BETA, code)) return make_profile("High Beta/Tech", -0.3, false, 1.0);
  if (contains(BROAD_MARKET, code)) return make_profile("Broad Market", nullptr, true, 0.8);
  return _default_config();
}

}  // namespace velora::etf_profile
