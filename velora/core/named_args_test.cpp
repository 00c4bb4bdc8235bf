/*
 * Exercises NamedArgs from the outside: order and in-place replacement, values and tables shared
 * rather than copied, taking values out, building from an options map, value reads under the
 * Options rules, the three-way table read, and the checks for unknown and repeated names. Most
 * error checks compare the exact TypeError text.
 */
#include "velora/core/named_args.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace velora {
namespace {

// A two-row table with one column, enough for the pointer-identity checks.
std::shared_ptr<const Frame> small_table() {
  return std::make_shared<const Frame>(Index::range(2), std::vector<std::pair<std::string, std::vector<double>>>{
                                                            {"close", {1.0, 2.0}}});
}

// Runs fn and returns the TypeError message, or an empty string when nothing is thrown; any other
// exception escapes the test.
template <class Fn>
std::string type_error_of(Fn fn) {
  try {
    fn();
  } catch (const TypeError& e) {
    return e.what();
  }
  return "";
}

TEST(NamedArgs, KeepsInsertionOrderAndReplacesInPlace) {
  NamedArgs args;
  args.set("b", 1).set_table("market_df", small_table()).set("a", "x");
  args.set("b", 2.5);  // replaced where it stood
  EXPECT_EQ(args.names(), (std::vector<std::string>{"b", "market_df", "a"}));
  EXPECT_EQ(args.get_real("b", 0.0), 2.5);
  // A table entry erases like any other, and a second erase of it finds nothing.
  EXPECT_TRUE(args.erase("market_df"));
  EXPECT_FALSE(args.erase("market_df"));
  EXPECT_EQ(args.names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(args.size(), 2u);
}

// A shared value is read where it lies, by every copy of the arguments; a null pointer is a
// present null.
TEST(NamedArgs, SharedValuesAreReadInPlace) {
  const auto map = std::make_shared<const Value>(Value{{"state", "BASE"}});
  NamedArgs args;
  args.set("a", 1).set_shared("state_res", map).set_shared("none", nullptr);
  const NamedArgs copy = args;
  // Pointer equality: find returns the address of the shared Value itself, both in the original
  // and in the copy.
  EXPECT_EQ(args.find("state_res"), map.get());
  EXPECT_EQ(copy.find("state_res"), map.get());
  EXPECT_EQ(args.names(), (std::vector<std::string>{"a", "state_res", "none"}));
  EXPECT_TRUE(args.is_null("none"));
  args.set_shared("a", map);  // replaced where it stood
  EXPECT_EQ(args.names(), (std::vector<std::string>{"a", "state_res", "none"}));
  EXPECT_EQ(*args.find("a"), *map);
}

TEST(NamedArgs, TakeHandsBackTheValueAndRemovesIt) {
  NamedArgs args;
  args.set("a", 1).set("n", Value(nullptr)).set_table("market_df", small_table());
  const std::optional<Value> a = args.take("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, Value(1));
  EXPECT_FALSE(args.has("a"));
  const std::optional<Value> n = args.take("n");  // present and null is not absent
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->is_null());
  // The earlier take removed a, so a second take finds it absent.
  EXPECT_FALSE(args.take("a").has_value());
  // find refuses the table before erase runs, so the entry survives, as the next line checks.
  EXPECT_THROW(args.take("market_df"), TypeError);
  EXPECT_TRUE(args.has("market_df"));
}

TEST(NamedArgs, FromValueTakesAMapOrNull) {
  const Value map = Value::parse(R"({"z": 1, "y": null, "x": "t"})");
  NamedArgs args = NamedArgs::from_value(map);
  // Entries follow the map's order, z y x, not sorted order.
  EXPECT_EQ(args.names(), (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_TRUE(NamedArgs::from_value(Value(nullptr)).empty());
  EXPECT_THROW(NamedArgs::from_value(Value::array({1})), TypeError);
}

TEST(NamedArgs, ValueReadsFollowTheOptionsRules) {
  NamedArgs args;
  args.set("n", 14.9).set("s", "text").set("nothing", nullptr).set("flag", 0).set("list", Value::array());
  // 14.9 truncates toward zero to 14 instead of rounding to 15.
  EXPECT_EQ(args.get_int("n", 0), 14);
  EXPECT_EQ(args.get_int("absent", 7), 7);
  EXPECT_EQ(args.get_text("s", ""), "text");
  EXPECT_FALSE(args.get_bool("flag", true));
  // An empty array is falsy under truthy(), so the fallback true is not used.
  EXPECT_FALSE(args.get_truthy("list", true));
  EXPECT_TRUE(args.get_truthy("absent", true));
  // Absent and null differ.
  EXPECT_EQ(args.get_optional_real("absent", 3.0), 3.0);
  EXPECT_EQ(args.get_optional_real("nothing", 3.0), std::nullopt);
  EXPECT_TRUE(args.has("nothing"));
  EXPECT_TRUE(args.is_null("nothing"));
  EXPECT_FALSE(args.is_null("absent"));
  // Reading null with get_real is a TypeError whose text names the argument.
  EXPECT_NE(type_error_of([&] { args.get_real("nothing", 0.0); }).find("nothing"), std::string::npos);
  EXPECT_NE(type_error_of([&] { args.get_int("s", 0); }).find("s must be"), std::string::npos);
}

TEST(NamedArgs, TableReadsTellAbsentNullAndTableApart) {
  NamedArgs args;
  auto table = small_table();
  // benchmark_df is set from a null table, so it is stored as a present null value.
  args.set_table("market_df", table).set_table("benchmark_df", nullptr).set("macro_series", 5);
  ASSERT_TRUE(args.get_table("market_df").has_value());
  EXPECT_EQ(args.get_table("market_df")->get(), table.get());  // shared, not copied
  ASSERT_TRUE(args.get_table("benchmark_df").has_value());
  // Present and null: an engaged optional holding a null pointer.
  EXPECT_EQ(*args.get_table("benchmark_df"), nullptr);
  EXPECT_TRUE(args.is_null("benchmark_df"));
  // Never set, so the result is nullopt.
  EXPECT_FALSE(args.get_table("df_weekly").has_value());
  EXPECT_TRUE(args.is_table("market_df"));
  EXPECT_FALSE(args.is_table("benchmark_df"));
  // A non-null value is no table; the message gives the kind of the value 5 as integer.
  EXPECT_EQ(type_error_of([&] { args.get_table("macro_series"); }),
            "macro_series must be a table or null, got integer");
  // A table is no value.
  EXPECT_EQ(type_error_of([&] { args.get_real("market_df", 0.0); }), "market_df must not be a table");
  EXPECT_EQ(type_error_of([&] { args.get_truthy("market_df", false); }), "market_df must not be a table");
  // Copies share the tables.
  NamedArgs copy = args;
  EXPECT_EQ(copy.get_table("market_df")->get(), table.get());
}

TEST(NamedArgs, RefusesUnknownAndRepeatedNames) {
  NamedArgs args;
  args.set("vezo_score", 80).set("strategy_type", "trend");
  // Only strategy_type falls outside the allowed list.
  EXPECT_EQ(args.unknown_keys({"vezo_score"}), std::vector<std::string>{"strategy_type"});
  EXPECT_EQ(type_error_of([&] { args.reject_unknown({"vezo_score"}, "f"); }),
            "f() got an unexpected keyword argument 'strategy_type'");
  // reasons_list is absent, so strategy_type is the first clash found.
  EXPECT_EQ(type_error_of([&] { args.reject_multiple({"reasons_list", "strategy_type"}, "_check_vezo_rejection"); }),
            "_check_vezo_rejection() got multiple values for argument 'strategy_type'");
  // symbol is absent, so nothing is thrown and the helper returns an empty string.
  EXPECT_EQ(type_error_of([&] { args.reject_multiple({"symbol"}, "f"); }), "");
}

}  // namespace
}  // namespace velora
