/*
 * Exercises the YAML loader through load and load_file, one TEST per rule the header states:
 * scalar typing, key order and key text, nesting, documents, anchors and merges, the alias and
 * depth bounds, tags, error messages and file loading. The helpers turn each load into something
 * easy to check. error_of gives a message string, contains searches it, and expect_same compares
 * type as well as value. The file tests read fixtures located through data_path, so they hold only
 * while those fixtures keep the content the expectations spell out.
 */
#include "velora/core/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "test_support.hpp"
#include "velora/core/error.hpp"

namespace velora::yaml {
namespace {

using velora::testing::data_path;

// The ValueError message of loading `text`, or "" when it loads.
std::string error_of(const std::string& text, const Limits& limits = {}) {
  // Only ValueError is caught, so any other exception escapes and fails the test; an empty result
  // therefore means the text loaded.
  try {
    load(text, limits);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Same type and same value (nlohmann would call 1 and 1.0 equal; NaN equals NaN here).
void expect_same(const Value& got, const Value& want, const std::string& what) {
  // Comparing types first keeps 1 and 1.0, or an int64 and a uint64 of the same value, apart.
  EXPECT_EQ(got.type(), want.type()) << what << " got " << got.dump();
  // NaN never compares equal to itself, so a NaN expectation is checked by type and isnan instead
  // of EXPECT_EQ.
  if (want.is_number_float() && std::isnan(want.get<double>())) {
    EXPECT_TRUE(got.is_number_float() && std::isnan(got.get<double>())) << what;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

TEST(Yaml, ScalarTyping) {
  const double inf = std::numeric_limits<double>::infinity();
  // Boundary cases are chosen on purpose: one past the int64 maximum must come back as uint64,
  // while a 24-digit number stays text. "1e5" is text because the float form needs a dot, and
  // "000300.5" shows that leading zeros are allowed once there is a dot.
  const std::vector<std::pair<std::string, Value>> cases = {
      // null
      {"", nullptr}, {"~", nullptr}, {"null", nullptr}, {"Null", nullptr}, {"NULL", nullptr},
      {"nUll", "nUll"},
      // bool
      {"true", true}, {"True", true}, {"TRUE", true}, {"yes", true}, {"Yes", true}, {"YES", true},
      {"on", true}, {"On", true}, {"ON", true}, {"false", false}, {"False", false}, {"FALSE", false},
      {"no", false}, {"No", false}, {"NO", false}, {"off", false}, {"Off", false}, {"OFF", false},
      {"tRue", "tRue"}, {"y", "y"}, {"n", "n"},
      // int
      {"0", 0}, {"-0", 0}, {"+5", 5}, {"42", 42}, {"-17", -17}, {"1_000", 1000},
      {"510300", 510300}, {"0x1F", 31}, {"-0x1f", -31}, {"0b101", 5}, {"0x_", "0x_"},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::uint64_t{9223372036854775808ULL}},
      {"123456789012345678901234", "123456789012345678901234"},
      // leading zeros: codes, never octal
      {"000300", "000300"}, {"002415", "002415"}, {"0089", "0089"}, {"00", "00"},
      {"-0300", "-0300"}, {"0_1", "0_1"},
      // float
      {"1.5", 1.5}, {"-1.5", -1.5}, {"+1.5", 1.5}, {"1.", 1.0}, {"0.5", 0.5}, {".5", 0.5},
      {"1_000.25", 1000.25}, {"1.5e+3", 1500.0}, {"1.5E-2", 0.015}, {"000300.5", 300.5},
      {".inf", inf}, {"-.inf", -inf}, {"+.Inf", inf}, {".INF", inf},
      {".nan", std::nan("")}, {".NaN", std::nan("")}, {".NAN", std::nan("")},
      {".Nan", ".Nan"}, {"._", "._"}, {"1e5", "1e5"}, {"1.0e5", "1.0e5"},
      // text
      {"2024-01-05", "2024-01-05"}, {"9:30", "9:30"}, {"510300.SH", "510300.SH"},
      {"1,000", "1,000"}, {"=", "="}, {"<<", "<<"}, {"沪深300", "沪深300"},
      {"hello world", "hello world"},
      // quoted and block scalars are text
      {"'123'", "123"}, {"\"true\"", "true"}, {"'000300'", "000300"}, {"'~'", "~"}, {"''", ""},
      {"\"1.5\"", "1.5"}, {"|\n  123", "123\n"}, {">-\n  yes", "yes"},
  };
  for (const auto& [src, want] : cases) {
    // Each case is read as the value of key v with a trailing newline. For example, "|\n  123"
    // becomes a literal block that keeps its final newline (hence "123\n"), ">-" strips it, and
    // the empty case gives "v: " followed by the newline, a null value.
    const Value doc = load("v: " + src + "\n");
    ASSERT_TRUE(doc.is_object() && doc.contains("v")) << src;
    expect_same(doc["v"], want, "'" + src + "'");
  }
}

TEST(Yaml, KeysKeepOrderAndNonTextKeysBecomeTheirSourceText) {
  // The key 1.50 must stay "1.50" rather than "1.5", which shows the key is its source text and
  // not a reformatted number; 'q' loses its quotes, and 000300 keeps its zeros.
  const Value doc = load(
      "z: 1\n"
      "a: 2\n"
      "1: int\n"
      "true: bool\n"
      "~: null\n"
      "1.50: real\n"
      "'q': quoted\n"
      "000300: code\n"
      "z: 9\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // z comes first although its last value comes from the final line.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "1", "true", "~", "1.50", "q", "000300"}));
  EXPECT_EQ(doc["z"], 9);  // the later value, in the first place
  EXPECT_EQ(doc["true"], "bool");
  // The explicit "?" key in block style and a flow map used as a key must both fail with a message
  // that mentions the key.
  EXPECT_TRUE(contains(error_of("? [1, 2]\n: x\n"), "key"));
  EXPECT_TRUE(contains(error_of("{{a: 1}: x}"), "key"));
}

TEST(Yaml, NestedMapsAndLists) {
  const Value doc = load(
      "name: 沪深300ETF\n"
      "params:\n"
      "  windows: [5, 10, 20]\n"
      "  bands: {upper: 2.0, lower: -2.0}\n"
      "rules:\n"
      "  - id: 1\n"
      "    codes:\n"
      "      - '510300'\n"
      "      - 159915\n"
      "  - []\n"
      "  - {}\n");
  // Value::parse reads 2.0 as a float, and the EXPECT_EQ below would not tell 2 from 2.0, hence
  // the separate type check after it.
  const Value want = Value::parse(R"({
      "name": "沪深300ETF",
      "params": {"windows": [5, 10, 20], "bands": {"upper": 2.0, "lower": -2.0}},
      "rules": [{"id": 1, "codes": ["510300", 159915]}, [], {}]})");
  EXPECT_EQ(doc, want);
  EXPECT_TRUE(doc["params"]["bands"]["upper"].is_number_float());
}

TEST(Yaml, DocumentsAndEmptiness) {
  EXPECT_TRUE(load("").is_null());
  // A default string_view has no buffer at all, unlike the empty literal above it.
  EXPECT_TRUE(load(std::string_view{}).is_null());  // no buffer at all
  EXPECT_TRUE(load("# only a comment\n").is_null());
  EXPECT_TRUE(load("---\n").is_null());
  EXPECT_EQ(load("[]"), Value::array());
  EXPECT_EQ(load("- 510300\n- '000300'\n"), Value::parse(R"([510300, "000300"])"));
  EXPECT_EQ(load("\xEF\xBB\xBF" "a: 1\n"), Value::parse(R"({"a": 1})"));
  // A block mapping or list right after the mark: its later lines sit at column 0.
  EXPECT_EQ(load("\xEF\xBB\xBF" "etf:\n- '510300'\n"), Value::parse(R"({"etf": ["510300"]})"));
  EXPECT_EQ(load("\xEF\xBB\xBF" "a: 1\nb:\n  c: 2\n"), Value::parse(R"({"a": 1, "b": {"c": 2}})"));
  EXPECT_EQ(load("\xEF\xBB\xBF" "- 1\n- 2\n"), Value::parse("[1, 2]"));
  EXPECT_EQ(load("\xEF\xBB\xBF" "# note\netf:\n- '510300'\n"), Value::parse(R"({"etf": ["510300"]})"));
  EXPECT_TRUE(load("\xEF\xBB\xBF").is_null());
  EXPECT_EQ(load("---\na: 1\n...\n"), Value::parse(R"({"a": 1})"));
  // One document only: a second one, or anything unreadable after the first, is refused.
  EXPECT_THROW(load("a: 1\n---\nb: 2\n"), velora::ValueError);
  EXPECT_THROW(load("a: 1\n---\n[unclosed\n"), velora::ValueError);
}

TEST(Yaml, AnchorsAliasesAndMerges) {
  const Value doc = load(
      "base: &b {x: 1, y: [1, 2]}\n"
      "name: &n hello\n"
      "copy: *b\n"
      "names: [*n, *n]\n"
      "*n : by alias key\n"
      "derived:\n"
      "  z: 4\n"
      "  <<: *b\n"
      "  y: 3\n"
      "other: &o {x: 10, w: 20}\n"
      "both:\n"
      "  <<: [*o, *b]\n"
      "quoted: {'<<': plain}\n");
  // An alias is a full copy, so the copy equals the anchored map including its nested list.
  EXPECT_EQ(doc["copy"], doc["base"]);
  EXPECT_EQ(doc["names"], Value::parse(R"(["hello", "hello"])"));
  // The alias *n used as a key yields the anchored text "hello" as the key.
  EXPECT_EQ(doc["hello"], "by alias key");
  // Merged entries come first; the map's own keys win.
  EXPECT_EQ(doc["derived"].dump(), R"({"x":1,"y":3,"z":4})");
  // In a list of merges the earlier map wins.
  EXPECT_EQ(doc["both"]["x"], 10);
  // w exists only in *o and y only in *b, so both merged maps contribute entries.
  EXPECT_EQ(doc["both"]["w"], 20);
  EXPECT_EQ(doc["both"]["y"], Value::parse("[1, 2]"));
  // A quoted '<<' is an ordinary key, not a merge.
  EXPECT_EQ(doc["quoted"]["<<"], "plain");

  EXPECT_TRUE(contains(error_of("a: *nope\n"), "nope"));
  // The anchor a refers to itself from inside its own list, and the error quotes the alias as
  // "*a".
  EXPECT_TRUE(contains(error_of("a: &a [1, *a]\n"), "*a"));
  // Merging a scalar, directly or as an item of a merge list, is refused with a message naming
  // "<<".
  EXPECT_TRUE(contains(error_of("a: 1\n<<: 5\n"), "<<"));
  EXPECT_TRUE(contains(error_of("a: &a 1\nb:\n  <<: [*a]\n"), "<<"));
}

TEST(Yaml, AliasBombIsRefused) {
  // Each line aliases the previous one nine times, so the number of leaf strings grows ninefold
  // per level (9^9, about 387 million, under i), far past the default max_alias_nodes.
  const std::string bomb =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n"
      "b: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
      "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
      "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
      "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
      "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e]\n"
      "g: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f]\n"
      "h: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g]\n"
      "i: &i [*h,*h,*h,*h,*h,*h,*h,*h,*h]\n";
  EXPECT_TRUE(contains(error_of(bomb), "alias")) << error_of(bomb);
  // The bound counts expanded nodes exactly: a list of 3 aliased scalars...
  Limits tight;
  tight.max_alias_nodes = 3;
  // Three aliases of a scalar make exactly 3 expanded nodes, which equals the bound and passes; a
  // fourth alias makes 4 and fails.
  EXPECT_EQ(error_of("a: &x 1\nb: [*x, *x, *x]\n", tight), "");
  EXPECT_NE(error_of("a: &x 1\nb: [*x, *x, *x, *x]\n", tight), "");
  // ...and an aliased list counts itself and its items.
  EXPECT_EQ(error_of("a: &x [1, 2]\nb: *x\n", tight), "");
  EXPECT_NE(error_of("a: &x [1, 2, 3]\nb: *x\n", tight), "");
}

TEST(Yaml, AliasExpansionIsBoundedInBytes) {
  // Few nodes, much text: a 100 KB scalar copied 1000 times would be 100 MB.
  const std::string big = "a: &a " + std::string(100000, 'x') + "\nb: [" + [] {
    std::string items;
    for (int i = 0; i < 1000; ++i) items += "*a,";
    return items;
  }() + "]\n";
  EXPECT_TRUE(contains(error_of(big), "bytes")) << error_of(big);

  // Each alias counts its scalar and key bytes plus one per node.
  Limits tight;
  tight.alias_size_floor = 100;
  // A factor of 0 makes the bound exactly the 100-byte floor.
  tight.alias_size_factor = 0;
  auto aliases = [](const std::string& anchor, int n) {
    std::string doc = "a: &x " + anchor + "\nb: [";
    for (int i = 0; i < n; ++i) doc += "*x, ";
    return doc + "]\n";
  };
  // Each alias of the 9-digit scalar costs 9 bytes plus 1 node. 10 aliases make 100 bytes, which
  // fits; 11 make 110, which fails.
  EXPECT_EQ(error_of(aliases("123456789", 10), tight), "");  // 10 x (9 + 1)
  EXPECT_NE(error_of(aliases("123456789", 11), tight), "");
  EXPECT_EQ(error_of(aliases("[abcd, efgh]", 9), tight), "");  // 9 x (1 + 5 + 5)
  EXPECT_NE(error_of(aliases("[abcd, efgh]", 10), tight), "");
  // This case gives the same 11 per alias as the list: 9 aliases make 99, which fits, and 10 make
  // 110, which fails.
  EXPECT_EQ(error_of(aliases("{abcd: efgh}", 9), tight), "");  // keys count as text
  EXPECT_NE(error_of(aliases("{abcd: efgh}", 10), tight), "");

  // Past the floor, the bound grows with the document: factor times its size.
  Limits scaled;
  scaled.alias_size_floor = 0;
  scaled.alias_size_factor = 4;
  const std::string word(100, 'w');
  for (int n = 1; n <= 8; ++n) {
    const std::string doc = aliases(word, n);
    // Each alias costs 101 bytes, and the document is 113 + 4n bytes long. The test requires 101n
    // ≤ 452 + 16n, which holds for n = 1..5 and fails for n = 6..8.
    const bool fits = static_cast<std::size_t>(n) * 101 <= 4 * doc.size();
    EXPECT_EQ(error_of(doc, scaled).empty(), fits) << n;
  }
}

TEST(Yaml, NestingDepthIsBounded) {
  // nested(3) is "[[[]]]", which is three levels.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Limits limits;
  limits.max_depth = 64;
  EXPECT_EQ(error_of(nested(64), limits), "");
  // At 65 the error must state the limit, 64.
  EXPECT_TRUE(contains(error_of(nested(65), limits), "64"));
  // The 200000 unclosed brackets must come back as an error and not crash.
  EXPECT_NE(error_of(std::string(200000, '['), limits), "");  // no stack overflow
  // An alias counts with the depth of what it brings in.
  const std::string deep = "a: &d " + nested(40) + "\nb: " + std::string(30, '[') + "*d" +
                           std::string(30, ']') + "\n";
  EXPECT_NE(error_of(deep, limits), "");
  limits.max_depth = 80;
  EXPECT_EQ(error_of(deep, limits), "");
}

TEST(Yaml, TagsConstructNothing) {
  const std::vector<std::pair<std::string, Value>> read = {
      {"!!str 123", "123"},
      {"!!str 000300", "000300"},
      {"!!int '42'", 42},
      {"!!int 000300", 300},  // explicitly an integer: decimal, never octal
      {"!!float 1", 1.0},
      {"!!float '-.inf'", -std::numeric_limits<double>::infinity()},
      {"!!bool 'yes'", true},
      {"!!null x", nullptr},
      {"! 123", "123"},
      {"!!timestamp 2024-01-05", "2024-01-05"},
      {"!!binary aGk=", "aGk="},
      {"!!map {a: 1}", Value::parse(R"({"a": 1})")},
      {"!!set {a, b}", Value::parse(R"({"a": null, "b": null})")},
      {"!!omap [a: 1, b: 2]", Value::parse(R"([{"a": 1}, {"b": 2}])")},
      {"!!seq [1]", Value::parse("[1]")},
  };
  // The line has no trailing newline here, unlike the scalar cases, so a value that ends at the
  // end of input is also covered.
  for (const auto& [src, want] : read) expect_same(load("v: " + src)["v"], want, src);

  // Each case is a tag that must fail: a non-standard tag, an unconvertible !!int, !!float or
  // !!bool, or a standard tag placed on the wrong kind of node.
  for (const std::string bad : {
           "!!python/object/apply:os.system ['echo hi']",
           "!!python/name:os.system ''",
           "!foo bar",
           "!<tag:example.com,2024:thing> {a: 1}",
           "!!int abc",
           "!!float x1",
           "!!bool maybe",
           "!!seq {a: 1}",
           "!!map [1]",
           "!!str [1]",
       }) {
    EXPECT_NE(error_of("v: " + bad), "") << bad;
  }
}

TEST(Yaml, MalformedInputNamesProblemAndPosition) {
  const std::string e1 = error_of("a: 1\nkey: value: x\n");
  EXPECT_TRUE(contains(e1, "mapping values are not allowed")) << e1;
  EXPECT_TRUE(contains(e1, "line 2, column 11")) << e1;
  const std::string e2 = error_of("a: [1, 2\nb: 3\n");
  EXPECT_TRUE(contains(e2, "line ")) << e2;
  const std::string e3 = error_of("a: ok\nb: \xff\xfe\n");
  EXPECT_TRUE(contains(e3, "UTF-8")) << e3;
  EXPECT_TRUE(contains(e3, "line 2")) << e3;
  // The explicit length of 10 keeps the embedded NUL bytes, which a C string would end at.
  EXPECT_NE(error_of(std::string("\xff\xfe" "a\0:\0 \0" "1\0", 10)), "");  // UTF-16 is refused
  // The length of 7 keeps a NUL in the middle of a plain scalar, and this text must be refused.
  EXPECT_NE(error_of(std::string("a: x\0y\n", 7)), "");
}

TEST(Yaml, UniverseFiles) {
  const Value cn = load_file(data_path("yaml/universe_cn.yaml"));
  // In the expected value, codes with leading zeros or given as text come back as strings next to
  // plain integers.
  EXPECT_EQ(cn, Value::parse(R"({"etf": ["510300", "000300", 159915, "588000", "002415", 512880]})"));

  const Value sections = load_file(data_path("yaml/sections_cn.yaml"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : sections.items()) keys.push_back(k);
  // The sections must keep their file order, not alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"broad", "sector", "overseas"}));
  EXPECT_EQ(sections["broad"], Value::parse("[510300, 510500, 159915]"));
  EXPECT_EQ(sections["sector"], Value::parse(R"([512880, 512010, "000001"])"));
  EXPECT_EQ(sections["overseas"], Value::parse(R"([513100, "513500", 159941])"));
}

TEST(Yaml, FileErrorsNameThePath) {
  const auto missing = data_path("yaml/no_such_file.yaml");
  try {
    load_file(missing);
    // FAIL runs only if load_file returned, so the test requires a throw. An exception of another
    // type escapes and fails too.
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_TRUE(contains(e.what(), missing.string())) << e.what();
  }
  const auto bad = data_path("yaml/not_utf8.yaml");
  try {
    load_file(bad);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_TRUE(contains(e.what(), bad.string())) << e.what();
    EXPECT_TRUE(contains(e.what(), "line 3")) << e.what();
  }
  // A valid file's name followed by a NUL names no file.
  const std::filesystem::path trick = data_path("yaml/universe_cn.yaml").native() + std::string("\0x", 2);
  try {
    load_file(trick);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_TRUE(contains(e.what(), "null byte")) << e.what();
  }
}

}  // namespace
}  // namespace velora::yaml
