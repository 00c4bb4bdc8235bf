// Bars in any order through the grid: the plan and the backtest put their bars in date order,
// leave a row without a date out with the other unusable rows, and refuse a day given twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "date_order.hpp"
#include "tests/support/test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/grid.hpp"

namespace grid_dates_test {

namespace grid = velora::grid;
using velora::Frame;
using velora::testing::DateRule;
using velora::testing::expect_date_rule;

TEST(GridDates, PlanAndBacktestSortAndRefuseARepeatedDay) {
  const Frame bars =
      Frame::read_csv(velora::testing::source_path("data/sample/bars/sh.512880.csv")).tail(250);
  const auto plan = [](const Frame& t) { return grid::build_grid_plan(t, "512880").dump(); };
  const grid::GridBacktestOptions options{.lookback = 20, .min_bars = 30};
  const auto backtest = [&](const Frame& t) { return grid::simulate_grid_strategy(t, "512880", options).dump(); };
  // The backtest trades on these bars: its answer reads their order.
  EXPECT_GT(grid::simulate_grid_strategy(bars, "512880", options).at("trades").size(), 0u);
  expect_date_rule("plan", bars, plan, DateRule::Sorts, /*drops_missing=*/true);
  expect_date_rule("backtest", bars, backtest, DateRule::Sorts, /*drops_missing=*/true);
  // A day given twice names the day.
  Frame twice = bars.take(std::vector<std::size_t>{0, 1, 2, 2, 3});
  try {
    grid::build_grid_plan(twice, "512880");
    ADD_FAILURE() << "a repeated day accepted";
  } catch (const velora::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bars of 512880: the date " + bars.index().label_text(2) +
                                         " is repeated (rows 2 and 3); a day has one bar");
  }
}

}  // namespace grid_dates_test
