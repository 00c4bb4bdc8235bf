// Bars in any order through the grid advice: each operation answers for bars whose dates
// ascend strictly and refuses any other, never with a figure read from a misordered table.
#include <gtest/gtest.h>

#include <string>

#include "date_order.hpp"
#include "velora/core/value.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/grid_counsel/test_helpers.hpp"

namespace velora::grid_counsel {
namespace {

TEST(GridCounselDates, EveryOperationTakesBarsInOrderOnly) {
  const Frame bars = test::sample_bars("sh.512880").tail(200);
  const struct {
    const char* what;
    std::function<std::string(const Frame&)> answer;
  } operations[] = {
      {"trend regime", [](const Frame& t) { return compute_trend_regime_adx(t).dump(); }},
      {"switch", [](const Frame& t) { return eval_grid_switch_mode("UNKNOWN", t).dump(); }},
      {"strict screen", [](const Frame& t) { return evaluate_strict_grid_candidate(t, "512880", 100000.0, 8).dump(); }},
      {"weekly strict screen",
       [](const Frame& t) {
         return evaluate_strict_grid_candidate(t, "512880", 100000.0, 8, {.is_weekly_grid = true}).dump();
       }},
  };
  for (const auto& op : operations) testing::expect_date_rule(op.what, bars, op.answer);
}

}  // namespace
}  // namespace velora::grid_counsel
