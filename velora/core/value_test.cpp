/*
 * Unit tests that hold the dynamic-value helpers to the host language's rules: text_form and
 * truthy over each kind of value, the typed as_* reads with their truncation, range limits and
 * TypeError wording, and the Options reader over a caller's Value map. The table-driven cases loop
 * over a local Case array and stream the failing value's dump() into the failure message.
 * type_error_of compares error messages exactly, so any change to the wording of a TypeError
 * breaks these tests. Each Options test first builds a named Value and keeps it alive for the
 * reader, because Options refers to that Value and does not own it.
 */
#include "velora/core/value.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"

namespace velora::value_test {
namespace {
const double kInf = std::numeric_limits<double>::infinity();

// The message of the TypeError that `fn` throws, or "" when it throws none.
template <class Fn>
std::string type_error_of(Fn fn) {
  // Only TypeError is caught. A ValueError or any other exception escapes and fails the test, so
  // an empty result means fn returned normally.
  try {
    fn();
  } catch (const TypeError& e) {
    return e.what();
  }
  return "";
}

TEST(TextForm, FollowsTheHostRules) {
  EXPECT_EQ(text_form(Value(nullptr)), "None");
  EXPECT_EQ(text_form(Value(true)), "True");
  EXPECT_EQ(text_form(Value(false)), "False");
  EXPECT_EQ(text_form(Value(7)), "7");
  // A whole real keeps its ".0", so 2.0 reads differently from the integer 7. The case 0.1 checks
  // the shortest round-trip form rather than full precision.
  EXPECT_EQ(text_form(Value(2.0)), "2.0");
  EXPECT_EQ(text_form(Value(0.1)), "0.1");
  EXPECT_EQ(text_form(Value("L3")), "L3");
}

TEST(Truthy, FollowsTheHostRules) {
  struct Case {
    Value v;
    bool want;
  };
  // The signed 0 and the unsigned 0u are separate JSON number kinds, so each is checked. Negative
  // zero is false and NaN is true. The text "0" is true because only emptiness counts for text. A
  // list holding 0 and a map holding a null are still true.
  const Case cases[] = {
      {Value(nullptr), false},       {Value(true), true},
      {Value(false), false},         {Value(0), false},
      {Value(-3), true},             {Value(0u), false},
      {Value(7u), true},             {Value(0.0), false},
      {Value(-0.0), false},          {Value(0.25), true},
      {Value(kNaN), true},           {Value(kInf), true},
      {Value(""), false},            {Value("0"), true},
      {Value::array(), false},       {Value::array({0}), true},
      {Value::object(), false},      {Value::object({{"a", nullptr}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.want) << c.v.dump();
}

TEST(TypedReads, IntegersTruncateTowardZero) {
  struct Case {
    Value v;
    std::int64_t want;
  };
  // Truncation goes toward zero, so -14.9 gives -14 (not -15) and -0.5 gives 0. The value 1e15 is
  // exact in a double, so the exact integer is expected. Every case also passes through
  // as_optional_int, which must agree for non-null values.
  const Case cases[] = {
      {Value(14), 14},   {Value(14.9), 14},   {Value(-14.9), -14}, {Value(-0.5), 0},
      {Value(true), 1},  {Value(false), 0},   {Value(3u), 3},      {Value(1e15), 1000000000000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_int(c.v, "timeperiod"), c.want) << c.v.dump();
    EXPECT_EQ(as_optional_int(c.v, "timeperiod"), c.want) << c.v.dump();
  }
}

TEST(TypedReads, IntegerRefusesNonNumbersNamingTheParameter) {
  // The message has the form "<name> must be an integer, got <type_name>". The optional read adds
  // "or null" after the kind.
  EXPECT_EQ(type_error_of([] { as_int(Value("14"), "timeperiod"); }),
            "timeperiod must be an integer, got text");
  EXPECT_EQ(type_error_of([] { as_int(Value(nullptr), "timeperiod"); }),
            "timeperiod must be an integer, got null");
  EXPECT_EQ(type_error_of([] { as_int(Value::array({1}), "timeperiod"); }),
            "timeperiod must be an integer, got list");
  EXPECT_EQ(type_error_of([] { as_optional_int(Value::object(), "n"); }),
            "n must be an integer or null, got map");
  EXPECT_EQ(as_optional_int(Value(nullptr), "n"), std::nullopt);
}

TEST(TypedReads, IntegerRefusesValuesWithoutAnInteger) {
  EXPECT_THROW(as_int(Value(kNaN), "n"), ValueError);
  EXPECT_THROW(as_int(Value(kInf), "n"), ValueError);
  // 1e19 is above the int64 maximum of about 9.22e18. The uint64 maximum is refused too, even
  // though it is an integer.
  EXPECT_THROW(as_int(Value(1e19), "n"), ValueError);
  EXPECT_THROW(as_int(Value(std::numeric_limits<std::uint64_t>::max()), "n"), ValueError);
  // -9223372036854775808.0 is exactly -2^63, which a double holds exactly and which is also the
  // int64 minimum, so this boundary value is accepted.
  EXPECT_EQ(as_int(Value(-9223372036854775808.0), "n"), std::numeric_limits<std::int64_t>::min());
}

TEST(TypedReads, RealsAndBools) {
  // as_real accepts integers and bools (true gives 1.0), but not text that looks numeric.
  EXPECT_DOUBLE_EQ(as_real(Value(3), "x"), 3.0);
  EXPECT_DOUBLE_EQ(as_real(Value(2.5), "x"), 2.5);
  EXPECT_DOUBLE_EQ(as_real(Value(true), "x"), 1.0);
  EXPECT_TRUE(std::isnan(as_real(Value(kNaN), "x")));
  EXPECT_EQ(type_error_of([] { as_real(Value("2.5"), "x"); }), "x must be a number, got text");
  EXPECT_EQ(as_optional_real(Value(nullptr), "x"), std::nullopt);

  EXPECT_TRUE(as_bool(Value(true), "flag"));
  EXPECT_FALSE(as_bool(Value(0), "flag"));
  // as_bool treats a number as a test against zero, so 2.0 is true. Text and null are refused even
  // where truthy would accept them.
  EXPECT_TRUE(as_bool(Value(2.0), "flag"));
  EXPECT_EQ(type_error_of([] { as_bool(Value("yes"), "flag"); }), "flag must be a bool, got text");
  EXPECT_EQ(type_error_of([] { as_bool(Value(nullptr), "flag"); }), "flag must be a bool, got null");
  EXPECT_EQ(as_optional_bool(Value(nullptr), "flag"), std::nullopt);
}

TEST(TypedReads, TextRefusesEveryOtherKind) {
  EXPECT_EQ(as_text(Value("510300"), "symbol"), "510300");
  EXPECT_EQ(as_optional_text(Value(nullptr), "symbol"), std::nullopt);
  // Empty text is a value, not none, so "" comes back as "" rather than nullopt.
  EXPECT_EQ(as_optional_text(Value(""), "symbol"), "");
  // The number 510300 is refused even though its digits match the text case above: no read
  // converts a value to text.
  for (const Value& v : {Value(510300), Value(1.5), Value(true), Value::array({"a"})}) {
    EXPECT_THROW(as_text(v, "symbol"), TypeError) << v.dump();
  }
  EXPECT_EQ(type_error_of([] { as_text(Value(510300), "symbol"); }), "symbol must be text, got integer");
  EXPECT_EQ(type_error_of([] { as_optional_text(Value(false), "symbol"); }),
            "symbol must be text or null, got bool");
  EXPECT_EQ(type_error_of([] { as_text(Value(nullptr), "symbol"); }), "symbol must be text, got null");
}

TEST(Options, AbsentGivesTheDefaultAndNullDiffers) {
  // One entry for each case: a real to truncate, text, an explicit null, and an integer read as a
  // bool.
  const Value raw = {{"period", 20.7}, {"market", "CN_ETF"}, {"limit", nullptr}, {"strict", 1}};
  const Options opts(raw);
  EXPECT_TRUE(opts.has("limit"));
  EXPECT_TRUE(opts.is_null("limit"));
  EXPECT_FALSE(opts.has("absent"));
  EXPECT_FALSE(opts.is_null("absent"));
  EXPECT_EQ(opts.find("absent"), nullptr);
  ASSERT_NE(opts.find("market"), nullptr);

  // 20.7 read as an integer truncates to 20. The fallback 14 is used only when the name is absent.
  EXPECT_EQ(opts.get_int("period", 14), 20);
  EXPECT_EQ(opts.get_int("absent", 14), 14);
  EXPECT_DOUBLE_EQ(opts.get_real("period", 0.0), 20.7);
  EXPECT_EQ(opts.get_text("market", "US"), "CN_ETF");
  EXPECT_EQ(opts.get_text("absent", "US"), "US");
  EXPECT_TRUE(opts.get_bool("strict", false));
  EXPECT_FALSE(opts.get_bool("absent", false));

  // Null is a value: refused where none is not allowed, none where it is.
  EXPECT_THROW(opts.get_int("limit", 5), TypeError);
  // A present null gives nullopt and not the fallback 5. Only an absent name yields the fallback.
  EXPECT_EQ(opts.get_optional_int("limit", 5), std::nullopt);
  EXPECT_EQ(opts.get_optional_int("absent", 5), 5);
  EXPECT_EQ(opts.get_optional_real("limit", 1.0), std::nullopt);
  EXPECT_EQ(opts.get_optional_text("limit", "x"), std::nullopt);
  EXPECT_EQ(opts.get_optional_text("absent", "x"), "x");
  EXPECT_EQ(opts.get_optional_bool("limit", true), std::nullopt);

  EXPECT_EQ(type_error_of([&] { opts.get_int("market", 0); }), "market must be an integer, got text");
  EXPECT_EQ(type_error_of([&] { opts.get_text("period", ""); }), "period must be text, got real");
}

TEST(Options, NullMeansNoOptionsAndOtherKindsAreRefused) {
  // A default-constructed Value is null, which Options treats as no options at all, so every name
  // reads as absent.
  const Value none;
  const Options opts(none);
  EXPECT_FALSE(opts.has("x"));
  EXPECT_EQ(opts.get_int("x", 3), 3);
  EXPECT_TRUE(opts.unknown_keys({"a"}).empty());
  const Value list = Value::array({1});
  // The constructor itself throws, before anything is read.
  EXPECT_EQ(type_error_of([&] { Options{list}; }), "options must be a map, got list");
}

TEST(Options, UnknownKeysInMapOrder) {
  // The keys are deliberately out of alphabetical order. The ordered map keeps insertion order, so
  // the unknown names come back as zeta before alpha.
  const Value raw = {{"zeta", 1}, {"period", 2}, {"alpha", 3}};
  const Options opts(raw);
  EXPECT_EQ(opts.unknown_keys({"period"}), (std::vector<std::string>{"zeta", "alpha"}));
  // A std::array goes through the span overloads, while the braced lists elsewhere go through the
  // initializer_list overloads.
  static constexpr std::array<std::string_view, 3> kAll{"alpha", "period", "zeta"};
  EXPECT_TRUE(opts.unknown_keys(kAll).empty());
  EXPECT_NO_THROW(opts.reject_unknown(kAll, "calculate_kama"));
  // Only the first unknown name, zeta, appears in the message, even though alpha is allowed here.
  EXPECT_EQ(type_error_of([&] { opts.reject_unknown({"period", "alpha"}, "calculate_kama"); }),
            "calculate_kama() got an unexpected keyword argument 'zeta'");
}

}  // namespace
}  // namespace velora::value_test
