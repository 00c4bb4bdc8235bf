/*
 * Unicode-aware text helpers built on ICU. Character classes come from ICU properties. strip and
 * the all_* checks walk UTF-8 one code point at a time with ICU's U8_NEXT and U8_PREV macros. Case
 * mapping takes an ASCII fast path and otherwise uses ICU's full mapping through a UTF-16 string.
 * join, repr and the ascii_* functions work byte by byte.
 */
#include "velora/core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace velora::text {

bool is_space(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Control codes such as tab and line feed are not space separators; they count as white space
  // through their bidirectional class below.
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  switch (u_charDirection(c)) {
    case U_WHITE_SPACE_NEUTRAL:
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view strip(std::string_view s) {
  // Offsets are int32_t because the ICU macros index with it. The forward scan stops at the first
  // non-space or invalid sequence, where U8_NEXT yields a negative c.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  // The backward scan never passes begin, so all-space text ends with begin == end and an empty
  // view. Example: "  510300  " gives begin 2, end 8, substr(2, 6).
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, begin, prev, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_digit(char32_t cp) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  // Code points whose numeric type is only Numeric are not digits.
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_alpha(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

namespace {

template <class Pred>
bool all_code_points(std::string_view s, Pred pred) {
  // Empty text is false rather than vacuously true, and an invalid sequence fails like a
  // non-matching code point.
  if (s.empty()) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !pred(static_cast<char32_t>(c))) return false;
  }
  return true;
}

}  // namespace

bool all_digits(std::string_view s) { return all_code_points(s, is_digit); }
bool all_alpha(std::string_view s) { return all_code_points(s, is_alpha); }

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0x80) == 0; });
}

icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  // Pure ASCII skips the UTF-16 round trip; full mapping gives the same result for it.
  if (is_ascii(s)) return ascii_lower(s);
  std::string out;
  unicode(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string upper(std::string_view s) {
  if (is_ascii(s)) return ascii_upper(s);
  std::string out;
  unicode(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Single quotes unless only single quotes occur: it's becomes "it's", while a'b"c keeps single
  // quotes and escapes its single quote.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == q) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Remaining control bytes become \x and two lowercase hex digits, so 0x01 becomes \x01.
      // Bytes from 0x80 up are copied raw, so UTF-8 text passes unchanged.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  out += q;
  return out;
}

}  // namespace velora::text
