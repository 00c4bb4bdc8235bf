/*
 * Tests run_file two ways: on the stored reference file, where every case must pass, and on a
 * small file written at test time. There the checker must pass an exact match, fail a wrong value,
 * a wrong missing position and an unknown op, and throw for a missing file instead of returning
 * cases.
 */
#include "tools/frame_golden.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "velora/core/error.hpp"

namespace velora::frame_golden {
namespace {

TEST(FrameGolden, EveryReferenceCaseMatches) {
  const auto results = run_file(testing::data_path("golden/frame/pandas_ops.json"));
  // The floor stops a file that yields few or no cases from passing with almost nothing checked.
  ASSERT_GE(results.size(), 60u);
  for (const auto& r : results) EXPECT_TRUE(r.passed) << r.label << ": " << r.detail;
}

// The checker itself must notice a wrong value, a wrong missing position and an unknown op.
TEST(FrameGolden, ReportsMismatches) {
  testing::TempDir dir;
  // Position 1 of x is null, so ffill gives 1, 1, 3. Case two is off by about 3.3e-8 relative, far
  // above 1e-12, and case three wrongly expects the filled position to stay missing.
  nlohmann::json doc = {
      {"x", {{"index", {"2024-01-01", "2024-01-02", "2024-01-03"}}, {"values", {1.0, nullptr, 3.0}}}},
      {"cases",
       {{{"op", "ffill"}, {"params", nlohmann::json::object()}, {"output", {1.0, 1.0, 3.0}}},
        {{"op", "ffill"}, {"params", nlohmann::json::object()}, {"output", {1.0, 1.0, 3.0000001}}},
        {{"op", "ffill"}, {"params", nlohmann::json::object()}, {"output", {1.0, nullptr, 3.0}}},
        {{"op", "no_such_op"}, {"params", nlohmann::json::object()}, {"output", {1.0, 1.0, 3.0}}}}}};
  const auto path = dir.path() / "ops.json";
  std::ofstream(path) << doc.dump();
  const auto results = run_file(path);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].passed);
  EXPECT_FALSE(results[1].passed);
  EXPECT_FALSE(results[2].passed);
  EXPECT_FALSE(results[3].passed);
  EXPECT_NE(results[3].detail.find("no_such_op"), std::string::npos);
  EXPECT_THROW(run_file(dir.path() / "absent.json"), FileNotFoundError);
}

}  // namespace
}  // namespace velora::frame_golden
