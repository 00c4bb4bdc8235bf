// Volatility class, grid parameter lookup and the built-in weekly table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "velora/core/value.hpp"
#include "velora/grid_counsel.hpp"

namespace velora::grid_counsel {
namespace {

// Every case passes the same symbol, so only the name decides; the cases mix names holding a
// keyword, names without one, the empty name, and sector funds whose names happen to contain a
// keyword ("沪深300非银").
TEST(VolatilityClass, ByNameSubstring) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"沪深300ETF", "BROAD"},       {"有色金属ETF", "SECTOR"},   {"", "SECTOR"},
      {"易方达沪深300非银", "BROAD"}, {"科创50", "BROAD"},         {"中证1000ETF", "BROAD"},
      {"国证2000", "BROAD"},         {"创业板ETF", "BROAD"},      {"宽基指数", "BROAD"},
      {"红利低波", "BROAD"},         {"深证综指", "BROAD"},       {"恒生科技", "BROAD"},
      {"中证500ETF", "BROAD"},       {"半导体ETF", "SECTOR"},     {"华宝中证银行ETF", "SECTOR"},
      {"5G通信", "SECTOR"},
  };
  // The streamed name labels which case failed.
  for (const auto& c : cases) EXPECT_EQ(classify_etf_volatility("510300", c.name), c.expected) << c.name;
  // The symbol plays no part.
  EXPECT_EQ(classify_etf_volatility("沪深300", "有色金属ETF"), "SECTOR");
}

// Lists keys in iteration order, which the tests use to pin the insertion order of each result
// map.
std::vector<std::string> keys_of(const Value& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m.items()) out.push_back(k);
  return out;
}

TEST(GridTuning, BuiltInRowWithTheClassOfTheCallersName) {
  // With only the symbol given, the lookup takes the weekly path (the result carries
  // best_return_pct, which only built-in rows have) and uses a default name holding no keyword, so
  // the class is SECTOR.
  const Value r = get_etf_optimal_grid_tuning("515880");
  // The twelve row keys come first in weekly_row_value's order, and etf_type is appended last.
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"name", "grid_count", "min_step_pct", "max_step_pct",
                                                  "base_position_pct", "max_position_pct", "allocation_style",
                                                  "step_name", "pos_name", "best_return_pct", "hold_return_pct",
                                                  "is_builtin", "etf_type"}));
  EXPECT_EQ(r.at("name"), "国泰中证全指通信设备");
  EXPECT_EQ(r.at("grid_count"), 6);
  EXPECT_EQ(r.at("min_step_pct"), 0.05);
  EXPECT_EQ(r.at("max_step_pct"), 0.08);
  EXPECT_EQ(r.at("best_return_pct"), 59.0);
  EXPECT_EQ(r.at("hold_return_pct"), 140.25);
  EXPECT_EQ(r.at("is_builtin"), true);
  EXPECT_EQ(r.at("etf_type"), "SECTOR");

  // The caller's name contains "50", so the class is BROAD; the same symbol without that name
  // gives SECTOR just below.
  const Value b = get_etf_optimal_grid_tuning("510050", true, "华夏上证50ETF");
  EXPECT_EQ(b.at("grid_count"), 12);
  EXPECT_EQ(b.at("best_return_pct"), 10.92);
  EXPECT_EQ(b.at("etf_type"), "BROAD");
  // The class comes from the caller's name, not the stored one.
  EXPECT_EQ(get_etf_optimal_grid_tuning("510050").at("etf_type"), "SECTOR");
}

// Each case misses the built-in table, either by being daily or by a decorated symbol, so the
// default set of its class and timeframe comes back.
TEST(GridTuning, DefaultSets) {
  struct Case {
    const char* symbol;
    bool weekly;
    const char* name;
    const char* etf_type;
    int grid_count;
    double min_step, max_step;
    const char* style;
    const char* step_name;
  };
  const Case cases[] = {
      {"515880", false, "", "SECTOR", 10, 0.06, 0.1, "equal", "日线行业常规(6.0%~10.0%)"},
      {"sh.515880", true, "", "SECTOR", 8, 0.1, 0.15, "pyramid", "周线行业深网(10.0%~15.0%)"},
      {"510300", false, "沪深300ETF", "BROAD", 10, 0.04, 0.06, "equal", "日线宽基常规(4.0%~6.0%)"},
      {"510300", true, "沪深300ETF", "BROAD", 6, 0.05, 0.08, "pyramid", "周线宽基波段(5.0%~8.0%)"},
      {"512800.SH", true, "银行", "SECTOR", 8, 0.1, 0.15, "pyramid", "周线行业深网(10.0%~15.0%)"},
  };
  for (const auto& c : cases) {
    const Value r = get_etf_optimal_grid_tuning(c.symbol, c.weekly, c.name);
    SCOPED_TRACE(c.symbol);
    // Default sets put etf_type before is_builtin, the reverse of built-in rows.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"name", "grid_count", "min_step_pct", "max_step_pct",
                                                    "base_position_pct", "max_position_pct", "allocation_style",
                                                    "step_name", "pos_name", "etf_type", "is_builtin"}));
    // The name is the caller's argument, even when it is empty.
    EXPECT_EQ(r.at("name"), c.name);
    EXPECT_EQ(r.at("grid_count"), c.grid_count);
    EXPECT_EQ(r.at("min_step_pct"), c.min_step);
    EXPECT_EQ(r.at("max_step_pct"), c.max_step);
    EXPECT_EQ(r.at("base_position_pct"), 0.3);
    EXPECT_EQ(r.at("max_position_pct"), 0.8);
    EXPECT_EQ(r.at("allocation_style"), c.style);
    EXPECT_EQ(r.at("step_name"), c.step_name);
    EXPECT_EQ(r.at("pos_name"), "均衡配置(30%/80%)");
    EXPECT_EQ(r.at("etf_type"), c.etf_type);
    EXPECT_EQ(r.at("is_builtin"), false);
  }
}

// Editing a returned map must not reach the static table, neither through the changed grid_count
// nor through the etf_type added to the copy.
TEST(GridTuning, ReturnedMapsAreCopies) {
  Value r = get_etf_optimal_grid_tuning("515880");
  r["grid_count"] = 99;
  r["extra"] = 1;
  EXPECT_EQ(ETF_WEEKLY_OPTIMAL_PARAMS().at("515880").at("grid_count"), 6);
  EXPECT_FALSE(ETF_WEEKLY_OPTIMAL_PARAMS().at("515880").contains("etf_type"));
  // A fresh lookup after the edit still sees the stored 6.
  EXPECT_EQ(get_etf_optimal_grid_tuning("515880").at("grid_count"), 6);
}

TEST(NetStepFloor, Values) {
  const Value& f = NET_STEP_FLOOR();
  EXPECT_EQ(f.at("BROAD").at("daily"), 0.038);
  EXPECT_EQ(f.at("BROAD").at("weekly"), 0.048);
  EXPECT_EQ(f.at("SECTOR").at("daily"), 0.055);
  EXPECT_EQ(f.at("SECTOR").at("weekly"), 0.095);
}

// "周线稳定(3.0%~6.0%)" -> (3.0, 6.0); "进取配置(40%/90%)" -> (40, 90).
std::pair<double, double> label_percents(const std::string& label, const char* format) {
  // Reads the two numbers after the first '(' with the given sscanf format; with no '(' or a scan
  // that stops early, the unread values stay -1 and the comparisons fail.
  const auto open = label.find('(');
  double a = -1, b = -1;
  if (open != std::string::npos) std::sscanf(label.c_str() + open, format, &a, &b);
  return {a, b};
}

TEST(WeeklyOptimalParams, RowsAgreeWithTheirLabelsAndOrder) {
  const Value& t = ETF_WEEKLY_OPTIMAL_PARAMS();
  // A size of 44 also shows that no two rows shared a code, since a repeated code would have left
  // fewer keys.
  ASSERT_EQ(t.size(), 44u);
  // First and last keys match the first and last rows, so the table keeps row order.
  EXPECT_EQ(t.begin().key(), "515880");
  EXPECT_EQ((--t.end()).key(), "512690");
  double previous = 1e9;
  for (const auto& [code, row] : t.items()) {
    SCOPED_TRACE(code);
    EXPECT_EQ(code.size(), 6u);
    // Twelve keys: the ten stored fields other than code, plus allocation_style and is_builtin.
    EXPECT_EQ(row.size(), 12u);
    const auto step = label_percents(row.at("step_name"), "(%lf%%~%lf%%)");
    // Labels hold percents and fields hold fractions, so each field is scaled by 100 before the
    // comparison.
    EXPECT_NEAR(step.first, row.at("min_step_pct").get<double>() * 100.0, 1e-9);
    EXPECT_NEAR(step.second, row.at("max_step_pct").get<double>() * 100.0, 1e-9);
    const auto pos = label_percents(row.at("pos_name"), "(%lf%%/%lf%%)");
    EXPECT_NEAR(pos.first, row.at("base_position_pct").get<double>() * 100.0, 1e-9);
    EXPECT_NEAR(pos.second, row.at("max_position_pct").get<double>() * 100.0, 1e-9);
    EXPECT_EQ(row.at("allocation_style"), "pyramid");
    EXPECT_EQ(row.at("is_builtin"), true);
    // grid_count must be stored as an integer and best_return_pct as a float, so a whole value
    // such as 59.0 must stay a double.
    EXPECT_TRUE(row.at("grid_count").is_number_integer());
    EXPECT_TRUE(row.at("best_return_pct").is_number_float());
    // previous starts at 1e9 so the first row always passes; each later row may not exceed the one
    // before, so the rows must run in descending best_return_pct.
    EXPECT_LE(row.at("best_return_pct").get<double>(), previous);
    previous = row.at("best_return_pct").get<double>();
  }
}

}  // namespace
}  // namespace velora::grid_counsel
