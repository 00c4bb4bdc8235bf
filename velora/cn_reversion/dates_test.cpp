// The reversion engine's operations over bars in every order: the day-T signal and the candle
// scan refuse bars out of order; the simulation sorts them, and refuses a bar without a date
// or a day given twice. Never a figure read from a misordered table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/cn_reversion.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::cn_reversion {
namespace {

using testing::DateRule;
using testing::expect_date_rule;
using testing::on_row_numbers;

// A year and a half of real bars: the engine's 40 days and 25 weeks, and a simulation that
// trades after its 60-bar warm-up.
const Frame& bars() {
  static const Frame f = Frame::read_csv(testing::data_path("market/510300.csv")).tail(380);
  return f;
}

NamedArgs quiet() { return NamedArgs().set("symbol", "510300").set("enable_vezo_filter", false); }

std::string scan_text(const PatternScan& s) {
  std::string out = std::to_string(s.bottom_weight);
  for (const auto* hits : {&s.bottom_hits, &s.top_severe_hits, &s.top_warning_hits})
    for (const std::string& h : *hits) out += "," + h;
  return out;
}

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(ReversionDates, EveryOperationOverBarsInEveryOrder) {
  const auto signal = [](const Frame& t) { return get_cn_reversion_signal(t, quiet()).to_map().dump(); };
  const auto simulation = [](const Frame& t) {
    return run_cn_reversion_simulation(t, NamedArgs(quiet()).set("start_date", "2024-09-01")).to_map().dump();
  };
  expect_date_rule("get_cn_reversion_signal", bars(), signal);
  expect_date_rule("scan_talib_patterns", bars(), [](const Frame& t) { return scan_text(scan_talib_patterns(t)); });
  expect_date_rule("run_cn_reversion_simulation", bars(), simulation, DateRule::Sorts);
  // Without a date index the rows are dated by the date column, in each form it comes in:
  // the signal checks those dates, the simulation sorts by them.
  for (const testing::DateColumnForm& form : testing::date_column_forms()) {
    const auto by_column = [&](const Frame& t) { return on_row_numbers(t, form.column, form.text); };
    expect_date_rule("get_cn_reversion_signal by " + form.name, bars(),
                     [&](const Frame& t) { return signal(by_column(t)); });
    expect_date_rule("run_cn_reversion_simulation by " + form.name, bars(),
                     [&](const Frame& t) { return simulation(by_column(t)); }, DateRule::Sorts);
  }
}

// The weeks are built from the rows in date order: bars newest first or shuffled give the
// weeks of the bars in order; a day given twice would count twice in its week and is
// refused, as is a row without a date, by the index or by the date column.
TEST(ReversionDates, WeeklyBarsSortTheRowsAndRefuseARepeatedDay) {
  const auto weeks = [](const Frame& t) { return _resample_daily_to_weekly(t).to_csv(); };
  expect_date_rule("_resample_daily_to_weekly", bars(), weeks, DateRule::Sorts);
  expect_date_rule("_resample_daily_to_weekly by date", bars(),
                   [&](const Frame& t) { return weeks(on_row_numbers(t)); }, DateRule::Sorts);

  const Frame twice = bars().take(std::vector<std::size_t>{3, 0, 1, 2, 3, 4});
  const std::string day = time::format_date(bars().index().timestamp(3));
  EXPECT_EQ(error_of([&] { _resample_daily_to_weekly(twice); }),
            "df: the date " + day + " is repeated (rows 0 and 4); a day has one bar");
  EXPECT_EQ(error_of([&] { _resample_daily_to_weekly(on_row_numbers(twice)); }),
            "df (column date): the date " + day + " is repeated (rows 0 and 4); a day has one bar");
}

// The simulation keeps every row: a bar without a date is not left out but refused by its
// row, before it could reach the weekly grouping; a day given twice likewise.
TEST(ReversionDates, SimulationNamesTheRowsItRefuses) {
  Frame df = bars();
  std::vector<Timestamp> dates = df.index().timestamps();
  std::swap(dates[0], dates[5]);  // out of order as well: the missing date is found first
  dates[200] = kNaT;
  df.set_index(Index(dates));
  EXPECT_EQ(error_of([&] { run_cn_reversion_simulation(df, quiet()); }), "bars of 510300: row 200 has no date");
  Frame by_column = on_row_numbers(df);
  EXPECT_EQ(error_of([&] { run_cn_reversion_simulation(by_column, quiet()); }),
            "bars of 510300 (column date): row 200 has no date");
  // A short table too: the dates are looked at before the window is.
  const NamedArgs long_window = NamedArgs().set("symbol", "X").set("min_window", 500);
  EXPECT_EQ(error_of([&] { run_cn_reversion_simulation(df.tail(190), long_window); }), "bars of X: row 10 has no date");

  const Frame twice = bars().take(std::vector<std::size_t>{3, 0, 1, 2, 3, 4});
  EXPECT_EQ(error_of([&] { run_cn_reversion_simulation(twice, NamedArgs().set("min_window", 2)); }),
            "bars of TARGET: the date " + time::format_date(bars().index().timestamp(3)) +
                " is repeated (rows 0 and 4); a day has one bar");
  // The signal reads rows as given: its message names the first fault met.
  EXPECT_EQ(error_of([&] { get_cn_reversion_signal(by_column, quiet()); }),
            "bars (column date): dates must ascend, but row 1 (" + time::format_date(dates[1]) +
                ") comes after row 0 (" + time::format_date(dates[0]) + ")");
}

}  // namespace
}  // namespace velora::cn_reversion
