/*
 * Checks json_io end to end: the exact text dump gives at indent 2 and in compact form, the forms
 * of numbers and escapes, the nesting limit in both parse and read_file, a write-and-read round
 * trip, and the error type raised for each kind of bad input. The file tests work inside a
 * testing::TempDir per test, and slurp reads a written file back byte for byte so it can be
 * compared with dump.
 */
#include "velora/core/json_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace velora::json_io {
namespace {

// Binary mode, so the comparison with dump sees the exact bytes with no newline translation.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(JsonDump, IndentTwoKeyOrderAndUtf8Kept) {
  Value v;
  v["name"] = "沪深300";
  v["count"] = 3;
  v["horizons"] = Value::array({5, 10, 20});
  v["empty_list"] = Value::array();
  v["empty_map"] = Value::object();
  v["nested"] = {{"ok", true}, {"none", nullptr}};
  EXPECT_EQ(dump(v),
            "{\n"
            "  \"name\": \"沪深300\",\n"
            "  \"count\": 3,\n"
            "  \"horizons\": [\n"
            "    5,\n"
            "    10,\n"
            "    20\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"ok\": true,\n"
            "    \"none\": null\n"
            "  }\n"
            "}");
  // Compact form: ", " between items and ": " after keys, all on one line.
  EXPECT_EQ(dump(Value::array({1, "a"}), -1), "[1, \"a\"]");
  EXPECT_EQ(dump(Value{{"a", 1}, {"b", 2}}, -1), "{\"a\": 1, \"b\": 2}");
}

TEST(JsonDump, NumbersAndNonFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One value per number path: 25.0 keeps its decimal point as a real, 1e16 switches to an
  // exponent while 1e15 does not, -0.0 keeps its sign, the three non-finite values become null,
  // and the largest uint64 prints in full.
  Value v = Value::array({25.0, 2.5, 1e16, 1e15, 0.1 + 0.2, -0.0, nan, inf, -inf, -7, 18446744073709551615u});
  EXPECT_EQ(dump(v, -1),
            "[25.0, 2.5, 1e+16, 1000000000000000.0, 0.30000000000000004, -0.0, null, null, null, -7, "
            "18446744073709551615]");
}

TEST(JsonDump, EscapesAndInvalidBytes) {
  EXPECT_EQ(dump(Value("a\"b\\c\nd\x01")), "\"a\\\"b\\\\c\\nd\\u0001\"");
  // 0xff can never start a UTF-8 sequence, so it is replaced by the three bytes EF BF BD.
  EXPECT_EQ(dump(Value(std::string("ab\xff"))), "\"ab\xEF\xBF\xBD\"");  // U+FFFD
  EXPECT_EQ(dump(Value{{"键", "值"}}, -1), "{\"键\": \"值\"}");
}

// `levels` lists or maps around a 1, every opening bracket counted as a level.
std::string nested(int levels, bool maps) {
  // nested(2, false) gives [[1]], and nested(2, true) gives {"k": {"k": 1}}.
  std::string text;
  for (int i = 0; i < levels; ++i) text += maps ? "{\"k\": " : "[";
  text += "1";
  for (int i = 0; i < levels; ++i) text += maps ? "}" : "]";
  return text;
}

TEST(JsonParse, NestingIsBounded) {
  for (const bool maps : {false, true}) {
    // Exactly kMaxDepth levels must parse and survive a dump and a reparse unchanged.
    const Value deepest = parse(nested(kMaxDepth, maps));
    EXPECT_EQ(parse(dump(deepest)), deepest);
    // One level over the limit and a very deep document must both fail with a ValueError naming
    // 512.
    for (const int levels : {kMaxDepth + 1, 100000}) {
      try {
        parse(nested(levels, maps));
        ADD_FAILURE() << levels;
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("nested deeper than 512"), std::string::npos) << e.what();
      }
    }
  }
  // Depth is counted along one path: many siblings at a shallow level are fine.
  std::string wide = "[";
  // 2000 siblings, each 10 levels deep, sit at depth 11 inside the outer list, far below the
  // limit.
  for (int i = 0; i < 2000; ++i) wide += (i ? "," : "") + nested(10, i % 2 == 0);
  EXPECT_EQ(parse(wide + "]").size(), 2000u);
  testing::TempDir dir;
  const auto path = dir.path() / "deep.json";
  // read_file must refuse the same depth and put the file name in its message.
  std::ofstream(path) << nested(kMaxDepth + 1, false);
  try {
    read_file(path);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("deep.json"), std::string::npos) << e.what();
  }
}

// The file bytes must equal dump(v), keys must read back in written order ("zeta" before "alpha"),
// and 2.5 must stay a real.
TEST(JsonFiles, RoundTripKeepsOrderAndTypes) {
  testing::TempDir dir;
  auto path = dir.path() / "run_config.json";
  Value v = {{"zeta", 1}, {"alpha", 2.5}, {"label", "标签"}, {"list", Value::array({1, 2})}};
  write_file(path, v);
  EXPECT_EQ(slurp(path), dump(v));
  Value back = read_file(path);
  EXPECT_EQ(back, v);
  EXPECT_EQ(back.begin().key(), "zeta");
  EXPECT_TRUE(back["alpha"].is_number_float());
}

TEST(JsonFiles, Errors) {
  testing::TempDir dir;
  auto missing = dir.path() / "missing.json";
  try {
    read_file(missing);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos);
  }
  auto bad = dir.path() / "bad.json";
  std::ofstream(bad) << "{\"a\": 1,";
  try {
    read_file(bad);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos);
  }
  // A directory is an OSError, not a FileNotFoundError.
  EXPECT_THROW(read_file(dir.path()), OSError);
  // A NUL would cut the path short and reach bad.json, a file not named.
  const std::filesystem::path trick = bad.native() + std::string("\0x", 2);
  // Refused by the path check before anything is opened, for reading and for writing alike.
  EXPECT_THROW(read_file(trick), ValueError);
  EXPECT_THROW(write_file(trick, Value::object()), ValueError);
  EXPECT_THROW(parse("[1, 2"), ValueError);
  // Numbers beyond the double range are bad input too, in text and in files.
  for (const std::string text : {"1e400", "[-1e400]", "{\"a\": 1E+999}"}) {
    EXPECT_THROW(parse(text), ValueError) << text;
    std::ofstream(bad) << text;
    try {
      read_file(bad);
      ADD_FAILURE() << "no error: " << text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos);
    }
  }
  // The largest finite double still parses exactly, so the overflow check does not clip the top of
  // the range.
  EXPECT_EQ(parse("1.7976931348623157e308").get<double>(), 1.7976931348623157e308);
  // Parsing keeps key order: "b" stays before "a" in the library's own compact dump.
  EXPECT_EQ(parse("{\"b\": 1, \"a\": [true, null]}").dump(), "{\"b\":1,\"a\":[true,null]}");

  // Missing parent directories make the open fail, which must be an OSError naming the full path.
  auto no_dir = dir.path() / "no" / "such" / "dir.json";
  try {
    write_file(no_dir, Value::object());
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find(no_dir.string()), std::string::npos);
  }
}

}  // namespace
}  // namespace velora::json_io
