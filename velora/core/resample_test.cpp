/*
 * Tests that resampling maps time-indexed rows to calendar periods and aggregates each column per
 * period. resample and resample_ohlcv emit one row for every period from the first to the last,
 * labelled by the period's end, empty periods included. group_period labels each period with its
 * last present timestamp and emits only periods that hold rows. period_ends and aggregate_periods
 * are also checked on their own, and group_periods_of over those ends must rebuild group_period's
 * table.
 */
#include "velora/core/resample.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cmath>

#include "velora/core/error.hpp"

namespace velora::resample_test {
namespace {

// Shorthand for a missing value in expected vectors.
const double N = kNaN;
using V = std::vector<double>;

Timestamp d(const char* text) { return time::parse_date(text); }

Index days(std::initializer_list<const char*> texts) { return testing::date_index(texts); }

// The size ASSERT returns from the helper on mismatch, so the loop never indexes past got. A
// wanted NaN only requires got to be NaN, because EXPECT_DOUBLE_EQ never passes for NaN.
void expect_values(std::span<const double> got, const V& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": " << got[i];
    else
      EXPECT_DOUBLE_EQ(got[i], want[i]) << "at " << i;
  }
}

// Two trading weeks with an empty week between them; a Friday bar at 15:00 belongs to that
// Friday's week, not the next.
Frame daily() {
  std::vector<Timestamp> ts = {d("2024-03-04"), d("2024-03-06"), d("2024-03-08") + std::chrono::hours(15),
                               d("2024-03-18"), d("2024-03-19")};
  return Frame(Index(std::move(ts)), {{"open", {1, 2, 3, 4, 5}},
                                      {"high", {2, 9, 4, 6, 7}},
                                      {"low", {0.5, 1, N, 3, 2}},
                                      {"close", {1.5, N, 3.5, 4.5, 5.5}},
                                      {"volume", {10, 20, 30, 40, 50}},
                                      {"amount", {N, N, N, 1, 2}}});
}

TEST(Resample, WeeklyOhlcvEmitsEmptyWeeks) {
  Frame w = resample_ohlcv(daily(), "W-FRI");
  EXPECT_EQ(w.index(), days({"2024-03-08", "2024-03-15", "2024-03-22"}));
  EXPECT_EQ(w.columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume", "amount"}));
  // Week ending 03-08 holds rows 0 to 2: open first 1, high max(2, 9, 4) = 9, low skips the NaN
  // for 0.5, and close is the last present value 3.5. The empty week gives NaN prices but volume
  // 0.
  expect_values(w.values("open"), {1, N, 4});
  expect_values(w.values("high"), {9, N, 7});
  expect_values(w.values("low"), {0.5, N, 2});
  expect_values(w.values("close"), {3.5, N, 5.5});
  expect_values(w.values("volume"), {60, 0, 90});
  expect_values(w.values("amount"), {0, 0, 3});  // an all-missing sum is 0
}

// Close has 1.5, NaN, 3.5 in week one, so Count gives 2. Sum with min count 1 turns the
// all-missing amount weeks into NaN instead of 0. The mean of highs is (2+9+4)/3 = 5, then (6+7)/2
// = 6.5.
TEST(Resample, AggregationsAndMinCount) {
  Frame f = daily();
  Frame w = resample(f, "W-FRI",
                     {{"close", Agg::Count}, {"amount", Agg::Sum, 1}, {"high", Agg::Mean}, {"low", Agg::First}});
  expect_values(w.values("close"), {2, 0, 2});
  expect_values(w.values("amount"), {N, N, 3});
  expect_values(w.values("high"), {5, N, 6.5});
  expect_values(w.values("low"), {0.5, N, 3});
  Series last = resample(f["close"], "W-FRI", Agg::Last);
  expect_values(last.values(), {3.5, N, 5.5});
  EXPECT_EQ(last.name(), "close");
}

// No row falls in February 2024, yet it still gets a row labelled 02-29. The 2024 sum is 2 + 3 =
// 5.
TEST(Resample, MonthAndYearEnds) {
  Frame f(days({"2023-12-29", "2024-01-31", "2024-03-01"}), {{"close", {1, 2, 3}}});
  Frame m = resample(f, "ME", {{"close", Agg::Last}});
  EXPECT_EQ(m.index(), days({"2023-12-31", "2024-01-31", "2024-02-29", "2024-03-31"}));
  expect_values(m.values("close"), {1, 2, N, 3});
  Frame y = resample(f, "Y", {{"close", Agg::Sum}});
  EXPECT_EQ(y.index(), days({"2023-12-31", "2024-12-31"}));
  expect_values(y.values("close"), {1, 5});
}

// The label keeps the 15:00 time of the week's last bar, and the empty week between gives no row.
TEST(GroupPeriod, LabelsWithTheLastTradingDay) {
  Frame g = group_period_ohlcv(daily(), "W-FRI");
  ASSERT_EQ(g.rows(), 2u);
  EXPECT_EQ(g.index().timestamp(0), d("2024-03-08") + std::chrono::hours(15));
  EXPECT_EQ(g.index().timestamp(1), d("2024-03-19"));
  expect_values(g.values("volume"), {60, 90});
  Frame m = group_period(daily(), "M", {{"open", Agg::First}, {"close", Agg::Last}});
  EXPECT_EQ(m.index(), days({"2024-03-19"}));
  expect_values(m.values("open"), {1});
  Series y = group_period(daily()["high"], "Y", Agg::Max);
  expect_values(y.values(), {9});
}

TEST(GroupPeriod, InParts) {
  const Frame f = daily();
  const std::vector<Timestamp>& ts = f.index().timestamps();
  // Each entry is the exclusive end row of a period: rows 0 to 2 end at 3 and rows 3 to 4 end at
  // 5. In turn, December ends at 1, January at 3 and February at 4.
  EXPECT_EQ(period_ends(ts, "W-FRI"), (std::vector<std::size_t>{3, 5}));
  EXPECT_EQ(period_ends(ts, "M"), (std::vector<std::size_t>{5}));
  const std::vector<Timestamp> turn = {d("2023-12-29"), d("2024-01-02"), d("2024-01-31"), d("2024-02-01")};
  EXPECT_EQ(period_ends(turn, "M"), (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(period_ends(turn, "Y"), (std::vector<std::size_t>{1, 4}));
  EXPECT_TRUE(period_ends({}, "W-FRI").empty());
  EXPECT_THROW(period_ends(ts, "W-MON"), ValueError);

  // out needs one slot per end. A shorter out, or an end past the five rows, throws ValueError.
  const std::vector<std::size_t> ends = {3, 5};
  std::vector<double> out(2);
  aggregate_periods(f.values("close"), ends, Agg::Last, out);
  expect_values(out, {3.5, 5.5});
  aggregate_periods(f.values("low"), ends, Agg::Min, out);
  expect_values(out, {0.5, 2});
  aggregate_periods(f.values("amount"), ends, Agg::Sum, out, 1);
  expect_values(out, {N, 3});
  aggregate_periods(f.values("close"), ends, Agg::Count, out);
  expect_values(out, {2, 2});
  std::vector<double> short_out(1);
  EXPECT_THROW(aggregate_periods(f.values("close"), ends, Agg::Last, short_out), ValueError);
  const std::vector<std::size_t> too_far = {3, 6};
  EXPECT_THROW(aggregate_periods(f.values("close"), too_far, Agg::Last, out), ValueError);

  // Over periods found beforehand: the table group_period makes, labels included.
  const std::vector<AggSpec> aggs = {{"close", Agg::Last}, {"low", Agg::Min}, {"amount", Agg::Sum, 1}};
  // Ends found beforehand must give the same labels and values as letting group_period find them.
  const Frame whole = group_period(f, "W-FRI", aggs);
  const Frame parts = group_periods_of(f, ends, aggs);
  EXPECT_EQ(parts.index().timestamps(), whole.index().timestamps());
  for (const AggSpec& a : aggs) expect_values(to_vector(parts.values(a.column)), to_vector(whole.values(a.column)));
  EXPECT_THROW(group_periods_of(f, too_far, aggs), ValueError);
}

TEST(Resample, UnsortedInputAndErrors) {
  // Rows go in out of time order, yet the 03-04 value still lands in the first week.
  Frame f(days({"2024-03-19", "2024-03-04"}), {{"close", {2, 1}}});
  const Frame weekly = resample(f, "W-FRI", {{"close", Agg::First}});
  expect_values(weekly.values("close"), {1, N, 2});
  EXPECT_THROW(resample(f, "W-MON", {{"close", Agg::First}}), ValueError);
  EXPECT_THROW(resample(f, "W-FRI", {{"nope", Agg::First}}), KeyError);
  // A plain row index has no timestamps to resample by, so it gives TypeError. An empty time index
  // gives zero rows rather than an error.
  Frame rows(Index::range(2), {{"close", {1, 2}}});
  EXPECT_THROW(resample_ohlcv(rows), TypeError);
  EXPECT_EQ(resample_ohlcv(Frame(Index(std::vector<Timestamp>{}), {{"close", {}}})).rows(), 0u);
  // The day after Friday 03-08 belongs to the week ending the next Friday.
  EXPECT_EQ(period_label(d("2024-03-09"), "W-FRI"), d("2024-03-15"));
  EXPECT_EQ(period_label(d("2024-02-10"), "ME"), d("2024-02-29"));
}

}  // namespace
}  // namespace velora::resample_test
