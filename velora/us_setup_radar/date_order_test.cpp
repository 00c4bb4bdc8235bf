// An item sorts its own bars; the benchmark, and in a pool scan every member, are read as
// given and must ascend. The weekly road of the unified entry sorts what it resamples. A day
// given twice or a row without a date is refused everywhere. So for tables dated by a column,
// in every form.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_setup_radar.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::us_setup_radar {
namespace {

using testing::DateRule;
using us_date_testing::sample_bars;
using us_date_testing::with_member;

template <class Item>
std::string item_text(const std::optional<Item>& item) {
  if (!item) return "none";
  return item->symbol + "," + item->date + "," + std::string(us_radar_core::to_string(item->radar_state)) + "," +
         shortest(item->composite_score) + "," + shortest(item->rs_percentile) + "," + shortest(item->adx_value) + "," +
         shortest(item->change_pct_5d) + "," + std::string(item->quadrant.value());
}

template <class Summary>
std::string summary_text(const Summary& s) {
  std::string out = s.date + "," + std::to_string(s.total_scanned) + "\n";
  for (const auto& item : s.all_items) out += item_text(std::optional(item)) + "\n";
  return out;
}

std::string radar_text(const USRadarResult& r) {
  return std::visit([](const auto& s) { return summary_text(s); }, r);
}

TEST(UsSetupRadarDates, ItemsSortTheirBarsScansReadAsGiven) {
  const Frame spy = sample_bars("SPY", 320);
  const Frame qqq = sample_bars("QQQ", 300), xlk = sample_bars("XLK", 300), shy = sample_bars("SHY", 300);
  const Frame xlk_short = sample_bars("XLK", 220);
  const RotationPool pool = {{"QQQ", std::make_shared<const Frame>(qqq)}, {"XLK", std::make_shared<const Frame>(xlk)}};
  std::vector<std::tuple<std::string, const Frame*, DateRule, std::function<std::string(const Frame&)>>> cases = {
      {"evaluate_us_opportunity_item, df", &xlk, DateRule::Sorts,
       [&](const Frame& t) { return item_text(evaluate_us_opportunity_item("XLK", t, spy)); }},
      {"evaluate_us_opportunity_item, benchmark", &spy, DateRule::Strict,
       [&](const Frame& t) { return item_text(evaluate_us_opportunity_item("XLK", xlk, t)); }},
      {"analyze_us_setup_radar, a member", &xlk, DateRule::Strict,
       [&](const Frame& t) { return summary_text(analyze_us_setup_radar(with_member(pool, 1, t), spy, &shy)); }},
      {"analyze_us_setup_radar, benchmark", &spy, DateRule::Strict,
       [&](const Frame& t) { return summary_text(analyze_us_setup_radar(pool, t, &shy)); }},
      {"analyze_us_setup_radar, cash", &shy, DateRule::Strict,
       [&](const Frame& t) { return summary_text(analyze_us_setup_radar(pool, spy, &t)); }},
      // Too short for the rotation metrics, long enough to be scored: the scan's own check.
      {"analyze_us_setup_radar, a member scored only", &xlk_short, DateRule::Strict,
       [&](const Frame& t) { return summary_text(analyze_us_setup_radar(with_member(pool, 1, t), spy, &shy)); }},
  };
  // The unified entry: the daily road and the weekly road as given read as given; the weekly
  // road that resamples sorts the pool and the benchmark (the cash still meets the daily
  // snapshot as given).
  for (const auto& [timeframe, resample] : {std::pair<const char*, bool>{"D", true}, {"W", false}, {"W", true}}) {
    const DateRule rule = resample && std::string(timeframe) == "W" ? DateRule::Sorts : DateRule::Strict;
    const std::string road = std::string("analyze_us_radar ") + timeframe + (resample ? "" : " as given");
    const char* tf = timeframe;
    const bool rs = resample;
    cases.emplace_back(road + ", a member", &xlk, rule, [&, tf, rs](const Frame& t) {
      return radar_text(analyze_us_radar(with_member(pool, 1, t), spy, &shy, nullptr, tf, rs));
    });
    cases.emplace_back(road + ", benchmark", &spy, rule, [&, tf, rs](const Frame& t) {
      return radar_text(analyze_us_radar(pool, t, &shy, nullptr, tf, rs));
    });
    cases.emplace_back(road + ", cash", &shy, DateRule::Strict, [&, tf, rs](const Frame& t) {
      return radar_text(analyze_us_radar(pool, spy, &t, nullptr, tf, rs));
    });
  }
  for (const auto& [what, bars, rule, answer] : cases) testing::expect_date_rule(what, *bars, answer, rule);
  // The same bars on row numbers, dated by a column in each form: the same answer, the same rules.
  for (const testing::DateColumnForm& form : testing::date_column_forms()) {
    for (const auto& c : cases) {
      const std::string what = std::get<0>(c) + ", " + form.name;
      const Frame& bars = *std::get<1>(c);
      const std::function<std::string(const Frame&)>& answer = std::get<3>(c);
      const auto by_column = [&](const Frame& t) { return answer(testing::on_row_numbers(t, form.column, form.text)); };
      EXPECT_EQ(by_column(bars), answer(bars)) << what;
      testing::expect_date_rule(what, bars, by_column, std::get<2>(c));
    }
  }
  // Both members are scored: the comparisons above are of real items.
  EXPECT_EQ(analyze_us_setup_radar(pool, spy, &shy).total_scanned, 2);
}

// Rows on row numbers without a date column have no dates to read: each road that reads them
// refuses the table by name rather than score rows by position.
TEST(UsSetupRadarDates, ATableWithoutDatesIsRefusedNamingIt) {
  const Frame spy = sample_bars("SPY", 320);
  const Frame qqq = sample_bars("QQQ", 300), shy = sample_bars("SHY", 300);
  Frame undated = sample_bars("XLK", 300);
  undated.set_index(Index::range(undated.rows()));
  const RotationPool pool = {{"QQQ", std::make_shared<const Frame>(qqq)}, {"XLK", std::make_shared<const Frame>(undated)}};
  const std::vector<std::pair<std::string, std::function<void()>>> roads = {
      {"df", [&] { evaluate_us_opportunity_item("XLK", undated, spy); }},
      {"bars of XLK", [&] { analyze_us_setup_radar(pool, spy, &shy); }},
      {"bars of XLK", [&] { analyze_us_radar(pool, spy, &shy, nullptr, "W", true); }},
      {"bars of XLK", [&] { analyze_us_radar(pool, spy, &shy, nullptr, "W", false); }},
  };
  for (const auto& [what, road] : roads) {
    try {
      road();
      ADD_FAILURE() << what << ": a table without dates read";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), what + ": the rows have no dates (neither a date index nor a date column: date, datetime, Date)");
    }
  }
}

}  // namespace
}  // namespace velora::us_setup_radar
