/*
 * GoogleTest cases for the text helpers, checking outputs for inputs that mix ASCII, CJK text,
 * non-ASCII white space and invalid UTF-8.
 */
#include "velora/core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace core_text_test {

namespace {

// Only leading and trailing white space goes; inner spaces and non-space characters beside spaces
// stay.
TEST(TextStrip, TrimsTheHostLanguagesWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  510300  ", "510300"},
      {"\t510300\r\n", "510300"},
      {"\xe3\x80\x80" "510300" "\xc2\xa0", "510300"},       // ideographic and no-break space
      {"\xe2\x80\x83" "a b" "\xe2\x80\xa8", "a b"},          // em space, line separator
      {"\x1c" "x" "\x1f", "x"},                              // file and unit separators
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},              // zero-width space is no white space
      {"", ""},
      {" \xe3\x80\x80 ", ""},
      {"\xff" " ", "\xff"},                                  // an invalid byte stays
  };
  // Streaming c.in names the failing input.
  for (const auto& c : cases) EXPECT_EQ(velora::text::strip(c.in), c.out) << c.in;
}

}  // namespace

namespace {

TEST(TextCase, FullUnicodeAndAscii) {
  using namespace velora::text;
  // Full mapping can change length, since one ligature code point becomes two letters; CJK
  // characters pass through unchanged.
  EXPECT_EQ(lower("ÜS"), "üs");
  EXPECT_EQ(upper("\xef\xac\x86"), "ST");  // the ligature U+FB06
  EXPECT_EQ(upper("*st中国"), "*ST中国");
  // The ASCII variants leave non-ASCII letters alone.
  EXPECT_EQ(ascii_lower("CN_ETF Ü"), "cn_etf Ü");
  EXPECT_EQ(ascii_upper("us.spy ü"), "US.SPY ü");
}

// Covers the choice of quote, escaping of the quote and backslash, named and hex escapes, and raw
// UTF-8.
TEST(TextRepr, QuotesAsTheHostLanguage) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"df", "'df'"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"tab\there\n", "'tab\\there\\n'"},
      {"\x01" "x\\", "'\\x01x\\\\'"},
      {"沪深300", "'沪深300'"},
  };
  for (const auto& c : cases) EXPECT_EQ(velora::text::repr(c.in), c.out) << c.in;
}

TEST(Text, UnicodeDigitsAndLetters) {
  // Each tuple is the input, then the expected all_digits and all_alpha results. Full-width digits
  // count as digits, while a dot, mixed letters and digits, or empty text fail both.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"510300", true, false}, {"５１０３００", true, false}, {"SPY", false, true}, {"贵州茅台", false, true},
      {"BRK.B", false, false}, {"", false, false},        {"a1", false, false}, {"\xff", false, false},
  };
  for (const auto& [s, digits, letters] : cases) {
    EXPECT_EQ(velora::text::all_digits(s), digits) << s;
    EXPECT_EQ(velora::text::all_alpha(s), letters) << s;
  }
}

TEST(Text, JoinPutsTheSeparatorBetweenParts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(velora::text::join(V{}, "; "), "");
  EXPECT_EQ(velora::text::join(V{"a"}, "; "), "a");
  // An empty part still gets a separator on each side.
  EXPECT_EQ(velora::text::join(V{"a", "", "c"}, " + "), "a +  + c");
  EXPECT_EQ(velora::text::join(V{"超跌", "企稳"}, ""), "超跌企稳");
}

}  // namespace

}  // namespace core_text_test
