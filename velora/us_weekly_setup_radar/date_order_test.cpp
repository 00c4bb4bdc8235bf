// The weekly radar: an item sorts its own bars; the benchmark, the cash table and every
// member of a scan are read as given and must ascend. So for tables dated by a column, in
// every form.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "velora/core/numbers.hpp"
#include "velora/us_weekly_setup_radar.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::us_weekly_setup_radar {
namespace {

using testing::DateRule;
using us_date_testing::sample_bars;
using us_date_testing::with_member;

std::string weekly_item_text(const std::optional<USSetupRadarItem>& item) {
  if (!item) return "none";
  return item->symbol + "," + item->date + "," + std::string(us_radar_core::to_string(item->radar_state)) + "," +
         shortest(item->composite_score) + "," + shortest(item->rs_percentile) + "," + shortest(item->adx_value);
}

std::string weekly_summary_text(const USSetupRadarSummary& s) {
  std::string out = s.date + "," + std::to_string(s.total_scanned) + "\n";
  for (const auto& item : s.all_items) out += weekly_item_text(item) + "\n";
  return out;
}

TEST(UsWeeklySetupRadarDates, ItemsSortTheirBarsScansReadAsGiven) {
  // Daily sample bars stand in for weeks: nothing here looks at the spacing.
  const Frame spy = sample_bars("SPY", 120);
  const Frame qqq = sample_bars("QQQ", 100), xlk = sample_bars("XLK", 100), shy = sample_bars("SHY", 100);
  const Frame xlk_short = sample_bars("XLK", 40);
  const RotationPool pool = {{"QQQ", std::make_shared<const Frame>(qqq)}, {"XLK", std::make_shared<const Frame>(xlk)}};
  const struct {
    const char* what;
    const Frame& bars;
    DateRule rule;
    std::function<std::string(const Frame&)> answer;
  } cases[] = {
      {"evaluate_us_opportunity_item, df", xlk, DateRule::Sorts,
       [&](const Frame& t) { return weekly_item_text(evaluate_us_opportunity_item("XLK", t, spy)); }},
      {"evaluate_us_opportunity_item, benchmark", spy, DateRule::Strict,
       [&](const Frame& t) { return weekly_item_text(evaluate_us_opportunity_item("XLK", xlk, t)); }},
      {"analyze_us_weekly_setup_radar, a member", xlk, DateRule::Strict,
       [&](const Frame& t) { return weekly_summary_text(analyze_us_weekly_setup_radar(with_member(pool, 1, t), spy, &shy)); }},
      {"analyze_us_weekly_setup_radar, benchmark", spy, DateRule::Strict,
       [&](const Frame& t) { return weekly_summary_text(analyze_us_weekly_setup_radar(pool, t, &shy)); }},
      {"analyze_us_weekly_setup_radar, cash", shy, DateRule::Strict,
       [&](const Frame& t) { return weekly_summary_text(analyze_us_weekly_setup_radar(pool, spy, &t)); }},
      // Too short for the rotation metrics, long enough to be scored: the scan's own check.
      {"analyze_us_weekly_setup_radar, a member scored only", xlk_short, DateRule::Strict,
       [&](const Frame& t) { return weekly_summary_text(analyze_us_weekly_setup_radar(with_member(pool, 1, t), spy, &shy)); }},
  };
  for (const auto& c : cases) testing::expect_date_rule(c.what, c.bars, c.answer, c.rule);
  // The same bars on row numbers, dated by a column in each form: the same answer, the same rules.
  for (const testing::DateColumnForm& form : testing::date_column_forms()) {
    for (const auto& c : cases) {
      const auto by_column = [&](const Frame& t) { return c.answer(testing::on_row_numbers(t, form.column, form.text)); };
      EXPECT_EQ(by_column(c.bars), c.answer(c.bars)) << c.what << ", " << form.name;
      testing::expect_date_rule(std::string(c.what) + ", " + form.name, c.bars, by_column, c.rule);
    }
  }
  EXPECT_EQ(analyze_us_weekly_setup_radar(pool, spy, &shy).total_scanned, 2);
}

}  // namespace
}  // namespace velora::us_weekly_setup_radar
