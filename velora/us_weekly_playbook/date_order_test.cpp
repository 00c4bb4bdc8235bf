// The weekly backtest sorts its bars (refusing a day given twice or without a date); the
// macro series and the rotation's tables are read as given and must ascend.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "velora/core/numbers.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_weekly_playbook.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::us_weekly_playbook {
namespace {

using testing::DateRule;
using us_date_testing::backtest_text;
using us_date_testing::sample_bars;
using us_date_testing::with_member;

std::string rotation_text(const RotationMap<USWeeklyRotationMetric>& m) {
  std::string out;
  for (const auto& [symbol, r] : m)
    out += symbol + "," + r.date + "," + shortest(r.composite_momentum) + "," + shortest(r.rs_value) + "," +
           shortest(r.rs_slope) + "," + shortest(r.rs_percentile) + "," + std::string(r.quadrant.value()) + "\n";
  return out;
}

TEST(UsWeeklyPlaybookDates, TheBacktestSortsTheRotationReadsAsGiven) {
  // Daily sample bars stand in for weeks: nothing here looks at the spacing.
  const Frame spy = sample_bars("SPY", 300);
  const auto macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(sample_bars("SPY", 600)));
  const Frame macro_tail = macro->tail(300);
  const Frame qqq = sample_bars("QQQ", 120), xlk = sample_bars("XLK", 120), shy = sample_bars("SHY", 120);
  const Frame bench = spy.tail(120);
  const RotationPool pool = {{"QQQ", std::make_shared<const Frame>(qqq)}, {"XLK", std::make_shared<const Frame>(xlk)}};
  const struct {
    const char* what;
    const Frame& bars;
    DateRule rule;
    std::function<std::string(const Frame&)> answer;
  } cases[] = {
      {"run_us_weekly_super_trend_strategy", spy, DateRule::Sorts,
       [&](const Frame& t) {
         return backtest_text(run_us_weekly_super_trend_strategy(t, {.macro_series = macro}));
       }},
      {"run_us_weekly_super_trend_strategy, macro_series", macro_tail, DateRule::Strict,
       [&](const Frame& t) {
         return backtest_text(
             run_us_weekly_super_trend_strategy(spy, {.macro_series = std::make_shared<const Frame>(t)}));
       }},
      {"compute_us_weekly_rotation_metrics, a member", xlk, DateRule::Strict,
       [&](const Frame& t) { return rotation_text(compute_us_weekly_rotation_metrics(with_member(pool, 1, t), bench, &shy)); }},
      {"compute_us_weekly_rotation_metrics, benchmark", bench, DateRule::Strict,
       [&](const Frame& t) { return rotation_text(compute_us_weekly_rotation_metrics(pool, t, &shy)); }},
      {"compute_us_weekly_rotation_metrics, cash", shy, DateRule::Strict,
       [&](const Frame& t) { return rotation_text(compute_us_weekly_rotation_metrics(pool, bench, &t)); }},
  };
  for (const auto& c : cases) {
    testing::expect_date_rule(c.what, c.bars, c.answer, c.rule);
    // The backtest sorts by a date column too: the same bars on row numbers, in each order,
    // answer alike.
    if (c.rule == DateRule::Sorts)
      testing::expect_date_rule(std::string(c.what) + ", dated by a Date column", c.bars,
                                [&c](const Frame& t) { return c.answer(testing::on_row_numbers(t, "Date")); }, c.rule);
  }
  // The backtest trades on this table: the comparison above is of real figures.
  EXPECT_FALSE(run_us_weekly_super_trend_strategy(spy, {.macro_series = macro}).trades.empty());
  EXPECT_EQ(compute_us_weekly_rotation_metrics(pool, bench, &shy).size(), 2u);
}

}  // namespace
}  // namespace velora::us_weekly_playbook
