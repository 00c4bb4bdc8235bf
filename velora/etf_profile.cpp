#include "velora/etf_profile.hpp"

#include <algorithm>
#include <string>

#include "velora/core/value.hpp"

namespace velora::etf_profile {
namespace {

Value make_profile(const char* asset_class, Value drawdown_threshold, bool requires_bear_market,
                   double vol_penalty_multiplier) {
  Value profile = Value::object();
  profile["asset_class"] = asset_class;
  profile["drawdown_threshold"] = std::move(drawdown_threshold);
  profile["engine2_requires_bear_market"] = requires_bear_market;
  profile["vol_penalty_multiplier"] = vol_penalty_multiplier;
  return profile;
}

// Length of the white-space character at the start of s (0 when there is none):
// ASCII white space and the Unicode space characters a pasted code may carry.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  // U+2000 .. U+200A
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}

std::string_view strip(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  // Trailing: try each possible character width ending at the back.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::size_t w = 1; w <= 3 && w <= s.size(); ++w) {
      if (space_at(s.substr(s.size() - w)) == w) {
        s.remove_suffix(w);
        again = true;
        break;
      }
    }
  }
  return s;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

Value _default_config() { return make_profile("Default", nullptr, true, 0.8); }

Value get_etf_profile(std::string_view symbol) {
  if (symbol.empty()) return _default_config();
  std::string code(strip(symbol));
  // Codes hold digits only, so upper-casing beyond ASCII could never make a match.
  for (char& ch : code)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (contains(DIVIDEND_VALUE, code)) return make_profile("Dividend/Value", -0.15, true, 0.8);
  if (contains(HIGH_BETA, code)) return make_profile("High Beta/Tech", -0.3, false, 1.0);
  if (contains(BROAD_MARKET, code)) return make_profile("Broad Market", nullptr, true, 0.8);
  return _default_config();
}

}  // namespace velora::etf_profile
