/*
 * Reduces a symbol written in any accepted form to a Symbol of market and code. normalize_symbol
 * trims blanks and refuses any character outside letters, digits, '.', '_' and '-'. It then tries,
 * in order, a market before the first dot, a market after the last dot, a two-letter exchange
 * glued to six digits, a bare six-digit code placed by its first digit, and finally a US ticker.
 * make checks the code for the chosen market, and every error quotes the input as given.
 */
#include "qfeed/symbols.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "qfeed/errors.hpp"
#include "velora/core/text.hpp"

namespace qfeed {
namespace {

bool is_symbol_char(char c) {
  // The cast to unsigned char keeps bytes above 127 from being passed to isalnum as negative
  // values.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

bool is_six_digits(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using velora::text::ascii_lower;
using velora::text::ascii_upper;

std::optional<Market> market_of(std::string_view prefix) {
  // Lower-casing makes "SH", "sh" and "Sh" the same prefix.
  const std::string p = ascii_lower(prefix);
  if (p == "sh") return Market::SH;
  if (p == "sz") return Market::SZ;
  if (p == "bj") return Market::BJ;
  if (p == "us") return Market::US;
  return std::nullopt;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// original serves only the error messages.
Symbol make(Market market, std::string_view code, std::string_view original) {
  // A '_' passes the character check but not this one, so "_x" is refused here; "us.-SPY" fails on
  // its first character.
  if (market == Market::US) {
    // A ticker starts with a letter; dots and hyphens mark share classes (BRK.B, BF-B).
    const bool ok = !code.empty() && std::isalpha(static_cast<unsigned char>(code.front())) &&
                    std::all_of(code.begin(), code.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
                    });
    if (!ok) throw QFeedParamError("qfeed: not a US ticker: " + quoted(original));
    // Upper-casing makes "spy" and "SPY" one symbol.
    return Symbol{Market::US, ascii_upper(code)};
  }
  // "sh.51030" and "sz.ABCDEF" are refused here.
  if (!is_six_digits(code)) {
    throw QFeedParamError("qfeed: an exchange code must be six digits: " + quoted(original));
  }
  return Symbol{market, std::string(code)};
}

}  // namespace

std::string_view market_prefix(Market m) {
  switch (m) {
    case Market::SH: return "sh";
    case Market::SZ: return "sz";
    case Market::BJ: return "bj";
    case Market::US: return "us";
  }
  // Reached only with a value outside the four enumerators.
  return "sh";
}

std::string Symbol::text() const { return std::string(market_prefix(market)) + "." + code; }

Symbol normalize_symbol(std::string_view symbol) {
  // Kept before trimming, so errors show the input exactly as passed.
  const std::string_view original = symbol;
  while (!symbol.empty() && std::isspace(static_cast<unsigned char>(symbol.front()))) symbol.remove_prefix(1);
  while (!symbol.empty() && std::isspace(static_cast<unsigned char>(symbol.back()))) symbol.remove_suffix(1);
  // A symbol of blanks only ends up empty here.
  if (symbol.empty()) throw QFeedParamError("qfeed: empty symbol");
  if (!std::all_of(symbol.begin(), symbol.end(), is_symbol_char)) {
    throw QFeedParamError("qfeed: refused symbol " + quoted(original) +
                          " (only letters, digits, '.', '_' and '-' are allowed)");
  }

  // "sh.510300", "us.SPY": prefix before the first dot.
  if (const auto dot = symbol.find('.'); dot != std::string_view::npos) {
    // "us.BRK.B" splits at its first dot into us and BRK.B; a text before the dot that is no
    // market, as in "BRK.B", falls through to the next form.
    if (auto m = market_of(symbol.substr(0, dot))) return make(*m, symbol.substr(dot + 1), original);
  }
  // "510300.SH", "SPY.US": suffix after the last dot.
  if (const auto dot = symbol.rfind('.'); dot != std::string_view::npos) {
    // "510300.SH" matches here; "510300.SZX" matches no form and fails as a US ticker starting
    // with a digit.
    if (auto m = market_of(symbol.substr(dot + 1))) return make(*m, symbol.substr(0, dot), original);
  }
  // "SH510300", "sz159915": a glued exchange prefix before six digits.
  if (symbol.size() == 8 && is_six_digits(symbol.substr(2))) {
    // A glued "us" is not taken, so "US123456" passes on and becomes the US ticker US123456.
    if (auto m = market_of(symbol.substr(0, 2)); m && *m != Market::US) {
      return make(*m, symbol.substr(2), original);
    }
  }
  // A bare six-digit code: a fund or stock, placed by its first digit.
  if (is_six_digits(symbol)) {
    // A first digit of 7 matches no case, so "700001" is refused.
    switch (symbol.front()) {
      case '5': case '6': case '9': return Symbol{Market::SH, std::string(symbol)};
      case '0': case '1': case '2': case '3': return Symbol{Market::SZ, std::string(symbol)};
      case '4': case '8': return Symbol{Market::BJ, std::string(symbol)};
      default:
        throw QFeedParamError("qfeed: cannot tell the exchange of " + quoted(original) +
                              "; write it with its prefix, as in sh.000001");
    }
  }
  // "12345" and "1234567" reach this line and fail because they start with a digit.
  return make(Market::US, symbol, original);
}

}  // namespace qfeed
