/*
 * Table-driven checks of normalize_symbol: accepted spellings and their canonical text, the split
 * into market and code, inputs that must be refused with QFeedParamError, and an error message
 * that quotes the input. Compile-time checks pin the shape of the error class family.
 */
#include "qfeed/symbols.hpp"

#include <gtest/gtest.h>

#include "qfeed/errors.hpp"
#include "velora/core/error.hpp"

namespace qfeed {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(QfeedNormalizeSymbol, AcceptedFormsGiveTheCanonicalSymbol) {
  const Case cases[] = {
      {"sh.000001", "sh.000001"}, {"SH.000001", "sh.000001"}, {"000001.SH", "sh.000001"},
      {"SH000001", "sh.000001"},  {"sz.399001", "sz.399001"}, {"510300", "sh.510300"},
      {"SH510300", "sh.510300"},  {"sh510300", "sh.510300"},  {"510300.SH", "sh.510300"},
      {"510300.sh", "sh.510300"}, {"sz159915", "sz.159915"},  {"159915", "sz.159915"},
      {"159915.SZ", "sz.159915"}, {" 588000\t", "sh.588000"}, {"600519", "sh.600519"},
      {"900901", "sh.900901"},    {"000001", "sz.000001"},    {"300750", "sz.300750"},
      {"200002", "sz.200002"},    {"830799", "bj.830799"},    {"430047", "bj.430047"},
      {"SPY", "us.SPY"},          {"spy", "us.SPY"},          {"us.SPY", "us.SPY"},
      {"US.spy", "us.SPY"},       {"SPY.US", "us.SPY"},       {"BRK.B", "us.BRK.B"},
      {"us.BRK.B", "us.BRK.B"},   {"BF-B", "us.BF-B"},        {"SHY", "us.SHY"},
      {"XLRE", "us.XLRE"},
  };
  // EXPECT_EQ keeps going after a mismatch, and the streamed input names the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_symbol(c.input).text(), c.expected) << "input: '" << c.input << "'";
  }
}

TEST(QfeedNormalizeSymbol, MarketAndCodeAreSeparate) {
  const Symbol s = normalize_symbol("510300.SH");
  EXPECT_EQ(s.market, Market::SH);
  EXPECT_EQ(s.code, "510300");
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(normalize_symbol("us.QQQ"), (Symbol{Market::US, "QQQ"}));
}

TEST(QfeedNormalizeSymbol, RefusedSymbolsAreParamErrors) {
  // The refused inputs cover path-like text, wrong-length codes, empty prefixes, blanks and shell
  // characters inside a symbol, a leading '_' or '-', and a non-ASCII byte.
  const char* refused[] = {
      "",          "   ",        "../etc/passwd", "a/b",     "..",       ".",      "...",
      "sh..",      "us..",       "us.",           "sh.",     "sh.51030", "sh.5103000",
      "sz.ABCDEF", "510300.SZX", "7",             "700001",  "12345",    "1234567",
      "SPY;rm",    "SPY US",     "a\\b",          "$HOME",   "_x",       "-x",
      ".hidden",   "us.-SPY",    "sh.000001/..",  "C:x",     "SP\xC3\xA9",
  };
  for (const char* s : refused) {
    EXPECT_THROW(normalize_symbol(s), QFeedParamError) << "input: '" << s << "'";
  }
}

TEST(QfeedNormalizeSymbol, ErrorNamesTheSymbol) {
  try {
    normalize_symbol("../etc/passwd");
    // Reached only when no exception was thrown.
    FAIL() << "no error";
  } catch (const QFeedParamError& e) {
    // The message has to contain the input exactly as passed.
    EXPECT_NE(std::string(e.what()).find("../etc/passwd"), std::string::npos) << e.what();
  }
}

TEST(QfeedErrors, FormTheirOwnFamily) {
  static_assert(std::is_base_of_v<std::runtime_error, QFeedError>);
  static_assert(std::is_base_of_v<QFeedError, QFeedFetchError>);
  static_assert(std::is_base_of_v<QFeedError, QFeedParamError>);
  // The two error kinds are siblings, so catching one never catches the other.
  static_assert(!std::is_base_of_v<QFeedFetchError, QFeedParamError>);
  // Not part of velora's error family, so a handler for velora::Error does not take these.
  static_assert(!std::is_base_of_v<velora::Error, QFeedError>);
  // The assertions act at compile time; SUCCEED records the run.
  SUCCEED();
}

}  // namespace
}  // namespace qfeed
