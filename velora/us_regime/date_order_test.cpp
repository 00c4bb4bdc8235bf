// The regime series sort the benchmark's rows themselves, but a day given twice or a row
// without a date is refused, not sorted in; the cash and VIX tables are matched by date as
// given and must ascend.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::us_regime {
namespace {

using us_date_testing::sample_bars;
using testing::DateRule;

std::string snapshot_text(const USRegimeSnapshot& s) {
  return s.date + "," + std::string(to_string(s.regime)) + "," + shortest(s.spy_close) + "," + shortest(s.sma200) +
         "," + shortest(s.momentum_10m) + "," + shortest(s.cash_momentum_10m) + "," + shortest(s.drawdown_5d) + "," +
         shortest(s.rolling_vol_20d) + "," + shortest(s.risk_score) + "," + shortest(s.macro_temperature);
}

TEST(UsRegimeDates, SeriesSortTheBenchmarkAndReadOtherTablesAsGiven) {
  const Frame spy = sample_bars("SPY", 320);
  const Frame shy = sample_bars("SHY", 300);
  const Frame vix = Frame::read_csv(testing::data_path("regime/VIX_close.csv"));
  const Frame vix_tail = vix.head(vix.index().asof_count(spy.index().timestamp(spy.rows() - 1))).tail(300);
  const struct {
    const char* what;
    const Frame& bars;
    DateRule rule;
    std::function<std::string(const Frame&)> answer;
  } cases[] = {
      {"compute_us_regime_series, benchmark", spy, DateRule::Sorts,
       [&](const Frame& t) { return compute_us_regime_series(t, &shy, &vix_tail).to_csv(); }},
      {"compute_us_regime_series, cash", shy, DateRule::Strict,
       [&](const Frame& t) { return compute_us_regime_series(spy, &t, &vix_tail).to_csv(); }},
      {"compute_us_regime_series, vix", vix_tail, DateRule::Strict,
       [&](const Frame& t) { return compute_us_regime_series(spy, &shy, &t).to_csv(); }},
      {"compute_us_weekly_macro_series, benchmark", spy, DateRule::Sorts,
       [&](const Frame& t) { return compute_us_weekly_macro_series(t, &shy).to_csv(); }},
      {"compute_us_weekly_macro_series, cash", shy, DateRule::Strict,
       [&](const Frame& t) { return compute_us_weekly_macro_series(spy, &t).to_csv(); }},
      {"get_latest_us_regime_snapshot, benchmark", spy, DateRule::Sorts,
       [&](const Frame& t) { return snapshot_text(get_latest_us_regime_snapshot(t, &shy)); }},
      {"get_latest_us_regime_snapshot, cash", shy, DateRule::Strict,
       [&](const Frame& t) { return snapshot_text(get_latest_us_regime_snapshot(spy, &t)); }},
  };
  for (const auto& c : cases) {
    testing::expect_date_rule(c.what, c.bars, c.answer, c.rule);
    // The benchmark is sorted by a date column too: the same bars on row numbers, in each
    // order, answer alike.
    if (c.rule == DateRule::Sorts)
      testing::expect_date_rule(std::string(c.what) + ", dated by a Date column", c.bars,
                                [&c](const Frame& t) { return c.answer(testing::on_row_numbers(t, "Date")); }, c.rule);
  }
}

TEST(UsRegimeDates, ARepeatedBenchmarkDayIsNoSecondBar) {
  // Before, the repeat was kept as a bar of its own: every later average moved by one row.
  const Frame spy = sample_bars("SPY", 260);
  std::vector<std::size_t> rows(spy.rows());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  rows.insert(rows.begin() + 100, 100);
  for (const Frame& t : {spy.take(rows), spy.take(std::vector<std::size_t>(rows.rbegin(), rows.rend()))}) {
    try {
      compute_us_regime_series(t);
      ADD_FAILURE() << "a repeated day accepted";
    } catch (const ValueError& e) {
      const std::string day = spy.index().label_text(100);
      EXPECT_NE(std::string(e.what()).find("spy_df: the date " + day + " is repeated"), std::string::npos) << e.what();
    }
  }
  // A dateless row is named.
  Frame no_date = spy;
  std::vector<Timestamp> ts = spy.index().timestamps();
  ts[7] = kNaT;
  no_date.set_index(Index(ts));
  EXPECT_THROW(compute_us_weekly_macro_series(no_date), ValueError);
  try {
    compute_us_weekly_macro_series(no_date);
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "spy_df_w: row 7 has no date");
  }
}

}  // namespace
}  // namespace velora::us_regime
