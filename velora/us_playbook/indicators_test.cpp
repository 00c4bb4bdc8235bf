/*
 * Tests the US indicator set, the efficiency ratio and the weekly bars through the public
 * functions only. Most cases are built on bars(), a deterministic weekday series starting Monday
 * 2024-01-01. The indicator tests pin the row-count threshold for the library indicators, the
 * warm-up rows of each series, the channel shift and gap filling, and key lookup. The weekly tests
 * pin how the decision date and drop_incomplete choose the last week, and how each column is
 * aggregated. They also cover dropping empty and non-positive weeks, reading dates from a column
 * and reordering descending rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_playbook.hpp"

namespace us_playbook_indicators_test {

namespace up = velora::us_playbook;
using velora::Frame;
using velora::Index;
using velora::Series;
using velora::Timestamp;
namespace vt = velora::time;

namespace {

using velora::kNaN;

// n daily bars on weekdays from 2024-01-01, close = 100 + a gentle zig-zag climb.
Frame bars(std::size_t n, bool with_volume = true) {
  std::vector<double> o(n), h(n), l(n), c(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Close climbs 0.5 a row, lowered 0.8 on every third row and raised 0.4 otherwise. For
    // example, row 0 is 99.2, row 1 is 100.9 and row 3 is 100.7.
    c[i] = 100.0 + 0.5 * static_cast<double>(i) + ((i % 3 == 0) ? -0.8 : 0.4);
    o[i] = c[i] - 0.2;
    // High sits 1.0 to 1.3 above close, cycling every four rows, and low sits 1.0 below close, so
    // every price stays positive.
    h[i] = c[i] + 1.0 + 0.1 * static_cast<double>(i % 4);
    l[i] = c[i] - 1.0;
    v[i] = 1000.0 + 10.0 * static_cast<double>(i);
  }
  std::vector<std::pair<std::string, std::vector<double>>> cols = {
      {"open", o}, {"high", h}, {"low", l}, {"close", c}};
  if (with_volume) cols.emplace_back("volume", v);
  // weekdays_from skips weekends, so 13 rows end on Wednesday 2024-01-17 and 15 rows end on Friday
  // 2024-01-19.
  return Frame(Index(velora::testing::weekdays_from("2024-01-01", n)), std::move(cols));
}

// An empty series counts as all missing, and as all equal for all_equal.
bool all_nan(const Series& s) {
  for (double x : s.values())
    if (!std::isnan(x)) return false;
  return true;
}
bool all_equal(const Series& s, double v) {
  for (double x : s.values())
    if (x != v) return false;
  return true;
}

// ---- indicator set ------------------------------------------------------------------------

TEST(UsIndicators, FourteenRowsTakeTheNeutralStandIns) {
  // Fourteen rows is one short of the threshold, so the fixed values are expected.
  const Frame df = bars(14);
  const up::USIndicators ind = up::calculate_us_indicators(df);
  EXPECT_TRUE(all_nan(ind.atr14));
  EXPECT_TRUE(all_equal(ind.rsi14, 50.0));
  EXPECT_TRUE(all_equal(ind.adx14, 20.0));
  for (const Series* s : {&ind.ema10, &ind.ema21, &ind.ema50, &ind.ema120, &ind.ema200}) {
    ASSERT_EQ(s->size(), 14u);
    // Every EMA is defined on every row, even the 200-row one.
    EXPECT_EQ(s->count(), 14u);
  }
  // Fourteen rows never reach the 20 prior rows a channel needs.
  EXPECT_TRUE(all_nan(ind.donchian_high_20));
  EXPECT_TRUE(all_nan(ind.donchian_low_20));
  // Rows 0..9 have no full 10-row window and read 0.0. Later rows are positive because the closes
  // rise net over each window.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ind.er10[i], 0.0) << i;
  for (std::size_t i = 10; i < 14; ++i) EXPECT_GT(ind.er10[i], 0.0) << i;
  // The volume average's warm-up rows are all set to 0.0.
  EXPECT_TRUE(all_equal(ind.vol_ma20, 0.0));
  EXPECT_TRUE(all_nan(ind.bb_upper));
  EXPECT_TRUE(all_nan(ind.bb_mid));
  EXPECT_TRUE(all_nan(ind.bb_lower));
  // Every series is laid on the input's own index.
  for (std::string_view key : up::USIndicators::KEYS) EXPECT_EQ(ind[key].index(), df.index()) << key;
}

TEST(UsIndicators, FifteenRowsAskTheLibrary) {
  const up::USIndicators ind = up::calculate_us_indicators(bars(15));
  // Warm-up rows stay missing: no stand-in value once the library is asked.
  for (std::size_t i = 0; i < 14; ++i) {
    // Rows 0..13 are the library's warm-up for ATR and RSI and stay missing.
    EXPECT_TRUE(std::isnan(ind.atr14[i])) << i;
    EXPECT_TRUE(std::isnan(ind.rsi14[i])) << i;
  }
  EXPECT_FALSE(std::isnan(ind.atr14[14]));
  EXPECT_FALSE(std::isnan(ind.rsi14[14]));
  EXPECT_TRUE(all_nan(ind.adx14));  // ADX 14 needs 28 rows
}

TEST(UsIndicators, WithoutVolumeTheAverageIsOneFromRowTwenty) {
  const up::USIndicators ind = up::calculate_us_indicators(bars(25, false));
  // Twenty ones are first available at row 19, so the average switches from 0.0 to 1.0 there.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(ind.vol_ma20[i], i < 19 ? 0.0 : 1.0) << i;
}

TEST(UsIndicators, ChannelsCoverThePriorTwentyRowsAndCarryOverGaps) {
  Frame df = bars(40);
  // The span views the frame's storage, so writes through it change df itself.
  const std::span<double> high = df.values("high");
  high[20] = 500.0;  // day T's own high is never in its channel
  const up::USIndicators ind = up::calculate_us_indicators(df);
  // The expected row-20 channel is the extreme of rows 0..19. The starting values 0.0 and 1e9 lie
  // outside any generated price.
  double want = 0.0, want_low = 1e9;
  for (std::size_t i = 0; i < 20; ++i) {
    want = std::max(want, high[i]);
    want_low = std::min(want_low, df.values("low")[i]);
  }
  // Row 19 has only 19 prior rows.
  EXPECT_TRUE(std::isnan(ind.donchian_high_20[19]));
  EXPECT_EQ(ind.donchian_high_20[20], want);
  EXPECT_EQ(ind.donchian_low_20[20], want_low);
  // Row 21's window, rows 1..20, holds the 500.0 spike.
  EXPECT_EQ(ind.donchian_high_20[21], 500.0);

  // A missing high leaves the raw channel missing while it is in the window: the last
  // channel value is repeated.
  high[30] = kNaN;
  const up::USIndicators gap = up::calculate_us_indicators(df);
  // Rows 31..39 all have row 30 inside their window, so each repeats row 30's channel. Row 30's
  // own window, rows 10..29, is untouched by the gap.
  for (std::size_t i = 31; i <= 40 - 1; ++i) EXPECT_EQ(gap.donchian_high_20[i], gap.donchian_high_20[30]) << i;
}

TEST(UsIndicators, LeavesTheTableUnchangedAndMapsEveryKey) {
  const Frame df = bars(60);
  // The copy is taken before the call so the columns and closes can be compared afterwards.
  const Frame before = df;
  const up::USIndicators ind = up::calculate_us_indicators(df);
  EXPECT_EQ(df.columns(), before.columns());
  EXPECT_EQ(velora::to_vector(df.values("close")), velora::to_vector(before.values("close")));
  // Lookup by key returns a reference to the named member itself.
  EXPECT_EQ(&ind["ema10"], &ind.ema10);
  EXPECT_EQ(&ind["bb_lower"], &ind.bb_lower);
  // A key outside the set throws a KeyError.
  EXPECT_THROW((void)ind["ema20"], velora::KeyError);
  EXPECT_EQ(up::USIndicators::KEYS.size(), 15u);
  // Rows 50+ have every series defined.
  for (std::string_view key : up::USIndicators::KEYS) EXPECT_FALSE(std::isnan(ind[key][59])) << key;
}

TEST(UsIndicators, MissingPriceColumnIsAKeyError) {
  Frame df = bars(20);
  df.drop("low");
  // Dropping any price column the set reads must raise a KeyError.
  EXPECT_THROW(up::calculate_us_indicators(df), velora::KeyError);
}

// ---- efficiency ratio ---------------------------------------------------------------------

TEST(UsEfficiencyRatio, Cases) {
  struct Case {
    const char* name;
    std::vector<double> close;
    std::vector<double> want;
  };
  // Eleven zig-zag closes give exactly one full 10-step window, at row 10.
  std::vector<double> rising(14), flat(11, 5.0), zig = {10, 11, 10, 12, 11, 13, 12, 14, 13, 15, 14};
  for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = 3.0 + static_cast<double>(i);
  // Net 4 over a path of 1+1+2+1+2+1+2+1+2+1 = 14.
  std::vector<double> zig_want(11, 0.0);
  // The net move from 10 to 14 is 4, over a path of 14, so the ratio is 4/14.
  zig_want[10] = 4.0 / 14.0;
  std::vector<double> rising_want(14, 0.0);
  // Steps of one give a net move equal to the path, 10 over 10, so every defined ratio is 1.0.
  for (std::size_t i = 10; i < 14; ++i) rising_want[i] = 1.0;
  const std::vector<Case> cases = {
      {"ten values", std::vector<double>(zig.begin(), zig.begin() + 10), std::vector<double>(10, 0.0)},
      {"eleven values", zig, zig_want},
      {"rising by one", rising, rising_want},
      {"flat", flat, std::vector<double>(11, 0.0)},
      {"gap in window", {1, 2, 3, 4, kNaN, 6, 7, 8, 9, 10, 11, 12}, std::vector<double>(12, 0.0)},
  };
  for (const Case& c : cases) {
    const Series er = up::calculate_us_efficiency_ratio(Series(c.close));
    ASSERT_EQ(er.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_DOUBLE_EQ(er[i], c.want[i]) << c.name << " row " << i;
  }
}

// ---- weekly bars --------------------------------------------------------------------------

// Daily rows from Monday 2024-01-01 through Wednesday 2024-01-17 (13 weekdays).
Frame three_weeks() { return bars(13); }

std::vector<std::string> labels(const Frame& f) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < f.rows(); ++i) out.push_back(f.index().label_text(i));
  return out;
}

TEST(UsWeeklyBars, DecisionDateDecidesTheLastWeek) {
  struct Case {
    up::AsOf as_of;
    bool drop_incomplete;
    std::vector<std::string> want;
  };
  const std::vector<std::string> two = {"2024-01-05", "2024-01-12"};
  const std::vector<std::string> three = {"2024-01-05", "2024-01-12", "2024-01-19"};
  // The third week, labelled 2024-01-19, is kept once the decision day reaches that Friday, or
  // when drop_incomplete is off. A cut inside week two also removes the later rows before
  // resampling.
  const std::vector<Case> cases = {
      {std::string("2024-01-17"), true, two},          // Wednesday
      {std::string("2024-01-18"), true, two},          // Thursday
      {std::string("2024-01-19"), true, three},        // Friday
      {std::string("2024-01-20"), true, three},        // Saturday
      {vt::parse_date("2024-01-21"), true, three},     // Sunday, as a timestamp
      {vt::parse_date("2024-01-19") + std::chrono::hours(9), true, three},  // Friday morning
      {std::monostate{}, true, two},                   // the last row, a Wednesday
      {std::monostate{}, false, three},                // the partial week stays
      {std::string("2024-01-10"), true, {"2024-01-05"}},  // cut inside week 2
      {std::string("2024-01-12"), true, two},
  };
  const Frame df = three_weeks();
  for (const Case& c : cases) {
    const Frame w = up::aggregate_us_weekly_bars(df, c.as_of, c.drop_incomplete);
    EXPECT_EQ(labels(w), c.want) << labels(w).size();
  }
}

TEST(UsWeeklyBars, AggregatesEachWeek) {
  Frame df = three_weeks();
  // amount and turnover must be summed per week; other must be dropped.
  df.set("amount", std::vector<double>(13, 2.0));
  df.set("turnover", std::vector<double>(13, 0.5));
  df.set("other", std::vector<double>(13, 9.0));
  const Frame w = up::aggregate_us_weekly_bars(df, {}, false);
  // The columns come out in the order the aggregations list them.
  EXPECT_EQ(w.columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume", "amount", "turnover"}));
  // Week 2: rows 5..9.
  const auto& o = df.values("open");
  const auto& h = df.values("high");
  const auto& l = df.values("low");
  const auto& c = df.values("close");
  const auto& v = df.values("volume");
  // Week two is rows 5..9, Monday Jan 8 through Friday Jan 12.
  EXPECT_EQ(w.at(1, "open"), o[5]);
  EXPECT_EQ(w.at(1, "high"), *std::max_element(h.begin() + 5, h.begin() + 10));
  EXPECT_EQ(w.at(1, "low"), *std::min_element(l.begin() + 5, l.begin() + 10));
  EXPECT_EQ(w.at(1, "close"), c[9]);
  EXPECT_EQ(w.at(1, "volume"), v[5] + v[6] + v[7] + v[8] + v[9]);
  // Five rows of 2.0 sum to 10.0.
  EXPECT_EQ(w.at(1, "amount"), 10.0);
  EXPECT_EQ(w.at(2, "turnover"), 1.5);  // the partial week: three rows
}

TEST(UsWeeklyBars, LastRowFridayOrHolidayThursday) {
  const Frame fri = bars(15);  // through Friday 2024-01-19
  EXPECT_EQ(up::resample_to_weekly(fri).rows(), 3u);
  const Frame thu = bars(14);  // through Thursday 2024-01-18: the Friday label decides
  EXPECT_EQ(up::resample_to_weekly(thu).rows(), 2u);
  // With drop_incomplete off, the Thursday-ending week stays.
  EXPECT_EQ(up::resample_to_weekly(thu, false).rows(), 3u);
}

TEST(UsWeeklyBars, EmptyResults) {
  const Frame df = three_weeks();
  // An empty table gives a frame with no columns at all.
  EXPECT_EQ(up::aggregate_us_weekly_bars(Frame()).num_columns(), 0u);
  const Frame none;
  EXPECT_EQ(up::aggregate_us_weekly_bars(none).num_columns(), 0u);
  // A decision date before the first row keeps no rows, so no columns are built either.
  const Frame early = up::aggregate_us_weekly_bars(df, std::string("2023-12-29"));
  EXPECT_EQ(early.rows(), 0u);
  EXPECT_EQ(early.num_columns(), 0u);

  // Every week unusable: the columns stay, the incomplete-week test is skipped.
  Frame zero = three_weeks();
  // A zero low makes every week fail the positivity test.
  std::fill_n(zero.values("low").begin(), 13, 0.0);
  const Frame w = up::aggregate_us_weekly_bars(zero);
  EXPECT_EQ(w.rows(), 0u);
  // The aggregated columns survive with no rows, and the incomplete-week check is skipped.
  EXPECT_EQ(w.columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume"}));
}

TEST(UsWeeklyBars, DropsGapsAndNonPositiveWeeks) {
  // Weeks of Jan 1, Jan 8 (dropped: a low of 0), Jan 15 (dropped: first open negative),
  // nothing in the week of Jan 22, then Jan 29.
  std::vector<Timestamp> days = velora::testing::weekdays_from("2024-01-01", 15);
  // The appended rows are Jan 29 through Friday Feb 2, so the last week is complete.
  for (Timestamp t : velora::testing::weekdays_from("2024-01-29", 5)) days.push_back(t);
  const std::size_t n = days.size();
  std::vector<double> o(n, 10.0), h(n, 11.0), l(n, 9.0), c(n, 10.0), v(n, 1.0);
  // Row 7 is Wednesday Jan 10, giving week two a low of 0.
  l[7] = 0.0;
  // Row 10 is Monday Jan 15, the first row of week three, so that week's open is -1.
  o[10] = -1.0;
  const Frame df(Index(days), {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
  // The empty week of Jan 22 has missing prices and is dropped like the non-positive weeks.
  EXPECT_EQ(labels(up::aggregate_us_weekly_bars(df)), (std::vector<std::string>{"2024-01-05", "2024-02-02"}));
}

TEST(UsWeeklyBars, DatesFromColumnsAndOrderOfRows) {
  const Frame asc = three_weeks();
  const Frame want = up::aggregate_us_weekly_bars(asc, {}, false);

  // Row-number index with a "date" text column: dates from the column, column not carried.
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < asc.rows(); ++i) texts.push_back(asc.index().label_text(i));
  // A row-number index is not a time index, so the dates must come from the text column.
  Frame by_column(Index::range(asc.rows()));
  for (const char* col : {"open", "high", "low", "close", "volume"}) by_column.set(col, asc.values(col));
  by_column.set_text("date", texts);
  const Frame before = by_column;
  const Frame from_column = up::aggregate_us_weekly_bars(by_column, {}, false);
  EXPECT_EQ(from_column.index(), want.index());
  EXPECT_EQ(velora::to_vector(from_column.values("close")), velora::to_vector(want.values("close")));
  // Only aggregated columns are copied into the working table, so the date column never reaches
  // the output.
  EXPECT_FALSE(from_column.has_column("date"));
  EXPECT_EQ(by_column.columns(), before.columns());  // the caller's table is unchanged
  EXPECT_FALSE(by_column.index().is_time());

  // "datetime" and "Date" are found too, in that order after "date".
  Frame by_datetime = before;
  by_datetime.rename("date", "Date");
  EXPECT_EQ(up::aggregate_us_weekly_bars(by_datetime, {}, false).index(), want.index());

  // A time index wins over a "date" column.
  Frame both = asc;
  // Column dates far from the index must be ignored when the index already holds times.
  both.set_text("date", std::vector<std::string>(asc.rows(), "2030-06-07"));
  EXPECT_EQ(up::aggregate_us_weekly_bars(both, {}, false).index(), want.index());

  // Descending rows give the same weeks.
  std::vector<std::size_t> rev(asc.rows());
  // Reversed rows must be put back in ascending date order before the weeks are formed.
  for (std::size_t i = 0; i < rev.size(); ++i) rev[i] = rev.size() - 1 - i;
  const Frame desc = asc.take(rev);
  const Frame from_desc = up::aggregate_us_weekly_bars(desc, {}, false);
  EXPECT_EQ(from_desc.index(), want.index());
  for (const char* col : {"open", "high", "low", "close", "volume"})
    EXPECT_EQ(velora::to_vector(from_desc.values(col)), velora::to_vector(want.values(col))) << col;

  // No dates at all, or a missing price column.
  Frame no_dates = before;
  no_dates.drop("date");
  // With neither a time index nor a date column there is nothing to group by, so a ValueError is
  // expected.
  EXPECT_THROW(up::aggregate_us_weekly_bars(no_dates), velora::ValueError);
  Frame no_volume = asc;
  no_volume.drop("volume");
  // Volume is a required aggregated column, so a missing volume is a KeyError.
  EXPECT_THROW(up::aggregate_us_weekly_bars(no_volume), velora::KeyError);
}

}  // namespace

}  // namespace us_playbook_indicators_test
