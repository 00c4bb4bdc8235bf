// The tuned per-ETF grid table and the override rule.
#include "velora/grid_tuning.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace velora::grid_tuning {
namespace {

// Parses a new profile on every call, so a test can compare an input afterwards against an
// untouched copy.
Value profile() {
  return Value::parse(R"({"grid_count": 4, "min_step_pct": 0.06, "max_step_pct": 0.12, "fee_rate": 0.0001})");
}
Value policy() { return Value::parse(R"({"base_position_pct": 0.3, "max_position_pct": 0.8, "max_symbols": 5})"); }

TEST(GridOverrides, Cases) {
  struct Case {
    const char* what;
    const char* symbol;
    const char* overrides;  // nullptr: absent
    const char* profile;    // expected
    const char* policy;     // expected
  };
  // The cases hold raw c_str() pointers into p and q, so both strings must stay alive for the
  // whole loop.
  const std::string p = profile().dump(), q = policy().dump();
  const Case cases[] = {
      {"absent", "512800", nullptr, p.c_str(), q.c_str()},
      {"null", "512800", "null", p.c_str(), q.c_str()},
      {"empty map", "512800", "{}", p.c_str(), q.c_str()},
      {"no entry", "510300", R"({"512800": {"grid_count": 9}})", p.c_str(), q.c_str()},
      {"suffix not stripped", "512800.SH", R"({"512800": {"grid_count": 9}})", p.c_str(), q.c_str()},
      {"prefix not stripped", "sh.512800", R"({"512800": {"grid_count": 9}})", p.c_str(), q.c_str()},
      {"empty entry", "512800", R"({"512800": {}})", p.c_str(), q.c_str()},
      {"blanks stripped", " 512800\t", R"({"512800": {"grid_count": 9}})",
       R"({"grid_count": 9, "min_step_pct": 0.06, "max_step_pct": 0.12, "fee_rate": 0.0001})", q.c_str()},
      {"position keys go to the policy only", "512800",
       R"({"512800": {"base_position_pct": 0.2, "max_position_pct": 0.7}})", p.c_str(),
       R"({"base_position_pct": 0.2, "max_position_pct": 0.7, "max_symbols": 5})"},
      {"a key the profile lacks is added, in key order", "512800",
       R"({"512800": {"lot_size": 10, "atr_period": 30, "name": "x", "step_name": "y", "other": 1}})",
       R"({"grid_count": 4, "min_step_pct": 0.06, "max_step_pct": 0.12, "fee_rate": 0.0001, "atr_period": 30, "lot_size": 10})",
       q.c_str()},
      {"values pass unchecked", "512800", R"({"512800": {"grid_count": "many", "max_position_pct": 7}})",
       R"({"grid_count": "many", "min_step_pct": 0.06, "max_step_pct": 0.12, "fee_rate": 0.0001})",
       R"({"base_position_pct": 0.3, "max_position_pct": 7, "max_symbols": 5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These inputs are compared against fresh copies at the end of each case, which checks that
    // apply_etf_grid_overrides builds new values and leaves its arguments as they were.
    const Value in_profile = profile(), in_policy = policy();
    Value ov;
    // With no overrides text, ov stays default and a nullptr is passed. The "null" case instead
    // passes a pointer to a parsed null, so both forms of absence are covered.
    if (c.overrides) ov = Value::parse(c.overrides);
    const auto [out_profile, out_policy] =
        apply_etf_grid_overrides(c.symbol, in_profile, in_policy, c.overrides ? &ov : nullptr);
    // Comparing dump() text rather than the values makes key order part of the expectation. The
    // "added, in key order" case depends on this.
    EXPECT_EQ(out_profile.dump(), Value::parse(c.profile).dump());
    EXPECT_EQ(out_policy.dump(), Value::parse(c.policy).dump());
    EXPECT_EQ(in_profile, profile());
    EXPECT_EQ(in_policy, policy());
  }
}

// Runs two codes through the loaded tuned table. The profile must gain the tuned step and grid
// values plus allocation_style and expand_range, but no position keys or name. The policy takes
// the position pair and keeps max_symbols from its input.
TEST(GridOverrides, TunedTable) {
  const Value tuned = load_etf_grid_best_params();
  struct Case {
    const char* symbol;
    int grid_count;
    double min_step, max_step, base, max;
  };
  // Each Case lists the expected grid_count, min and max step, then base and max position, for one
  // code of the tuned table.
  for (const Case& c : {Case{"515790", 6, 0.08, 0.13, 0.3, 0.8}, Case{"159852", 6, 0.1, 0.16, 0.2, 0.7}}) {
    const auto [pr, po] = apply_etf_grid_overrides(c.symbol, profile(), policy(), &tuned);
    EXPECT_EQ(pr.at("grid_count"), c.grid_count);
    EXPECT_EQ(pr.at("min_step_pct"), c.min_step);
    EXPECT_EQ(pr.at("max_step_pct"), c.max_step);
    EXPECT_EQ(pr.at("allocation_style"), "pyramid");
    EXPECT_EQ(pr.at("expand_range"), true);
    EXPECT_FALSE(pr.contains("base_position_pct"));
    EXPECT_FALSE(pr.contains("name"));
    EXPECT_EQ(po.at("base_position_pct"), c.base);
    EXPECT_EQ(po.at("max_position_pct"), c.max);
    EXPECT_EQ(po.at("max_symbols"), 5);
  }
}

TEST(GridOverrides, WrongKindsAreTypeErrors) {
  const Value list = Value::array();
  const Value ok = Value::object();
  const Value bad_entry = Value::parse(R"({"512800": [1]})");
  const Value text = "x";
  // Returns the TypeError text, or "no TypeError" when the call does not throw, so a missing throw
  // shows up as a failed comparison. Any other exception type escapes and fails the test.
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const TypeError& e) {
      return std::string(e.what());
    }
    return std::string("no TypeError");
  };
  EXPECT_EQ(message([&] { apply_etf_grid_overrides("512800", list, ok); }),
            "apply_etf_grid_overrides() argument 'profile' must be a map, not list");
  EXPECT_EQ(message([&] { apply_etf_grid_overrides("512800", ok, text); }),
            "apply_etf_grid_overrides() argument 'policy' must be a map, not text");
  // A non-null pointer to a list, as opposed to nullptr, which means absent.
  EXPECT_EQ(message([&] { apply_etf_grid_overrides("512800", ok, ok, &list); }),
            "apply_etf_grid_overrides() argument 'overrides' must be a map or absent, not list");
  EXPECT_EQ(message([&] { apply_etf_grid_overrides("512800", ok, ok, &bad_entry); }),
            "apply_etf_grid_overrides() entry '512800' of argument 'overrides' must be a map, not list");
  // Checked before the early return of an absent map.
  EXPECT_THROW(apply_etf_grid_overrides("512800", list, ok, nullptr), TypeError);
}

// Scans the two numbers that follow the first '(' of the label. Both stay -1 when there is no
// parenthesis or the scan fails, so EXPECT_NEAR then fails against the preset. For example,
// "(8%~13%)" gives {8, 13}, which matches a preset pair {0.08, 0.13} once that pair is scaled by
// 100.
std::pair<double, double> label_percents(const std::string& label, const char* format) {
  const auto open = label.find('(');
  double a = -1, b = -1;
  if (open != std::string::npos) std::sscanf(label.c_str() + open, format, &a, &b);
  return {a, b};
}

TEST(TunedTable, RowsAgreeWithTheirPresets) {
  for (const auto& s : STEP_NAME_MAP) {
    // Step labels separate the two percents with '~' and position labels with '/'. Each format
    // must match its map or the -1 values fail.
    const auto pct = label_percents(std::string(s.label), "(%lf%%~%lf%%)");
    EXPECT_NEAR(pct.first, s.first * 100.0, 1e-9) << s.label;
    EXPECT_NEAR(pct.second, s.second * 100.0, 1e-9) << s.label;
  }
  for (const auto& s : POS_NAME_MAP) {
    const auto pct = label_percents(std::string(s.label), "(%lf%%/%lf%%)");
    EXPECT_NEAR(pct.first, s.first * 100.0, 1e-9) << s.label;
    EXPECT_NEAR(pct.second, s.second * 100.0, 1e-9) << s.label;
  }
  // A linear search by exact label. It returns nullptr when no preset has that label, so the
  // ASSERT_NE below stops checking the row.
  auto find = [](const auto& map, const std::string& label) -> const PresetPair* {
    for (const auto& p : map)
      if (p.label == label) return &p;
    return nullptr;
  };
  const Value t = load_etf_grid_best_params();
  ASSERT_EQ(t.size(), 44u);
  for (const auto& [code, row] : t.items()) {
    SCOPED_TRACE(code);
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    // items() is expected to give keys in stored order, so this fixes both the set of keys and
    // their sequence in every row.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "grid_count", "min_step_pct", "max_step_pct",
                                              "base_position_pct", "max_position_pct", "allocation_style",
                                              "expand_range", "step_name", "pos_name"}));
    const PresetPair* step = find(STEP_NAME_MAP, row.at("step_name"));
    ASSERT_NE(step, nullptr);
    // Exact double equality: a row's step and position values must be the very numbers of the
    // preset named by step_name or pos_name.
    EXPECT_EQ(row.at("min_step_pct").get<double>(), step->first);
    EXPECT_EQ(row.at("max_step_pct").get<double>(), step->second);
    const PresetPair* pos = find(POS_NAME_MAP, row.at("pos_name"));
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(row.at("base_position_pct").get<double>(), pos->first);
    EXPECT_EQ(row.at("max_position_pct").get<double>(), pos->second);
    const int count = row.at("grid_count").get<int>();
    EXPECT_TRUE(count >= 4 && count <= 6);
  }
}

// Checks the table's row order at the first, second, 24th and last positions, then changes a
// loaded copy to show that each load returns its own table.
TEST(TunedTable, OrderAndIndependentCopies) {
  Value t = load_etf_grid_best_params();
  std::vector<std::string> codes;
  for (const auto& [k, v] : t.items()) codes.push_back(k);
  EXPECT_EQ(codes.front(), "513310");
  EXPECT_EQ(codes[1], "512200");
  EXPECT_EQ(codes[23], "512070");
  EXPECT_EQ(codes.back(), "515220");
  EXPECT_EQ(t.at("512070").at("name"), "易方达沪深300非银");
  // Edits, an insertion and an erase on this copy. The second load below must show none of them:
  // grid_count is still 4, "999999" is absent and there are still 44 rows.
  t["513310"]["grid_count"] = 99;
  t["999999"] = Value::object();
  t.erase("515220");
  const Value again = load_etf_grid_best_params();
  EXPECT_EQ(again.at("513310").at("grid_count"), 4);
  EXPECT_FALSE(again.contains("999999"));
  EXPECT_EQ(again.size(), 44u);
}

}  // namespace
}  // namespace velora::grid_tuning
