#include "velora/timeframes.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace timeframes_test {

namespace tf = velora::timeframes;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
using velora::Value;
namespace vt = velora::time;

namespace {

Frame bars_at(std::vector<Timestamp> dates) {
  std::vector<double> close(dates.size(), 1.0);
  return Frame(Index(std::move(dates)), {{"close", std::move(close)}});
}

Timestamp day(const char* text) { return vt::parse_date(text); }

// Five dates ending at `last`, the first `span` before it (seconds), the rest in between.
Frame five_with_span(std::chrono::seconds span) {
  const Timestamp last = day("2024-06-28");
  const Timestamp first = last - span;
  std::vector<Timestamp> dates;
  for (int i = 0; i < 5; ++i) dates.push_back(first + span * i / 4);
  return bars_at(dates);
}

std::string freq_of(const Frame& f) { return tf::get_timeframe_config(f).freq; }

}  // namespace

TEST(Timeframes, SettingsOfEachFrequency) {
  const Value daily = tf::daily_config().to_map();
  EXPECT_EQ(daily.dump(), R"({"freq":"daily","higher_tf":"W-FRI","higher_tf_agg":"W-FRI","w60":60,"w40":40,)"
                          R"("w20":20,"w15":15,"w10":10,"w8":8,"w5":5,"w4":4,"w3":3,"w2":2})");
  EXPECT_EQ(tf::weekly_config().to_map().dump(),
            R"({"freq":"weekly","higher_tf":"M","higher_tf_agg":"ME","w60":12,"w40":8,)"
            R"("w20":4,"w15":3,"w10":2,"w8":2,"w5":1,"w4":1,"w3":1,"w2":1})");
  EXPECT_EQ(tf::monthly_config().to_map().dump(),
            R"({"freq":"monthly","higher_tf":"Y","higher_tf_agg":"Y","w60":3,"w40":2,)"
            R"("w20":1,"w15":1,"w10":1,"w8":1,"w5":1,"w4":1,"w3":1,"w2":1})");
  // Weekly and monthly counts are N/5 and N/20 rounded, never below 1.
  for (const auto& [cfg, divisor] : {std::pair{tf::weekly_config(), 5.0}, {tf::monthly_config(), 20.0}}) {
    for (auto key : tf::TimeframeConfig::keys) {
      if (key[0] != 'w') continue;
      const int n = std::stoi(std::string(key.substr(1)));
      EXPECT_EQ(cfg.window(key), std::max(1, static_cast<int>(std::nearbyint(n / divisor)))) << key;
    }
  }
}

TEST(Timeframes, ReadByKey) {
  const auto cfg = tf::weekly_config();
  EXPECT_EQ(cfg["freq"], "weekly");
  EXPECT_EQ(cfg["higher_tf_agg"], "ME");
  EXPECT_EQ(cfg["w8"], 2);
  EXPECT_EQ(cfg.window("w60"), 12);
  EXPECT_EQ(cfg.text("higher_tf"), "M");
  EXPECT_THROW(cfg["w30"], velora::KeyError);
  EXPECT_THROW(cfg.window("freq"), velora::KeyError);
  EXPECT_THROW(cfg.text("w2"), velora::KeyError);
  EXPECT_EQ(cfg.to_map().size(), 13u);
}

TEST(Timeframes, NoTableAndShortTablesAreDaily) {
  EXPECT_EQ(tf::get_timeframe_config(Frame{}), tf::daily_config());
  EXPECT_EQ(tf::get_timeframe_config(Frame()), tf::daily_config());
  // Four month ends are still too few rows to judge.
  EXPECT_EQ(freq_of(bars_at({day("2024-01-31"), day("2024-02-29"), day("2024-03-31"), day("2024-04-30")})), "daily");
  const Frame monthly = bars_at({day("2024-01-31"), day("2024-02-29"), day("2024-03-31"), day("2024-04-30"),
                                 day("2024-05-31")});
  EXPECT_EQ(tf::get_timeframe_config(monthly).freq, "monthly");
}

TEST(Timeframes, SpanOfTheLastFiveDates) {
  using std::chrono::days;
  using std::chrono::hours;
  using std::chrono::seconds;
  const std::vector<std::pair<seconds, const char*>> cases = {
      {days(6), "daily"},      // a trading week across a weekend
      {days(16), "daily"},     // average exactly 4.0
      {days(17), "weekly"},
      {days(17) - seconds(1), "daily"},  // fractions of a day are dropped: 16
      {days(28), "weekly"},    // one week apart
      {days(80), "weekly"},    // average exactly 20.0
      {days(81), "monthly"},
      {days(6) + hours(23), "daily"},
      {hours(5), "daily"},     // intraday bars
      {seconds(0), "daily"},
      {-days(120), "daily"},   // dates in descending order
  };
  for (const auto& [span, expected] : cases)
    EXPECT_EQ(freq_of(five_with_span(span)), expected) << span.count() << " s";
}

TEST(Timeframes, OnlyTheLastFiveRowsCount) {
  // Month ends followed by five daily bars: daily. Daily bars followed by a trading halt
  // of more than two weeks inside the last five rows: weekly.
  std::vector<Timestamp> dates = {day("2023-09-29"), day("2023-10-31"), day("2023-11-30"), day("2023-12-29")};
  for (auto d : {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"}) dates.push_back(day(d));
  EXPECT_EQ(freq_of(bars_at(dates)), "daily");
  dates = {day("2024-01-02"), day("2024-01-03"), day("2024-01-04"), day("2024-01-05"), day("2024-01-08"),
           day("2024-01-26"), day("2024-01-29")};
  EXPECT_EQ(freq_of(bars_at(dates)), "weekly");  // 2024-01-04 .. 2024-01-29: 25 days
}

TEST(Timeframes, NoDatesToMeasureIsDaily) {
  // Row numbers as the index (dates only in a column): never read.
  Frame numbered(Index::range(30), {{"close", std::vector<double>(30, 1.0)}});
  numbered.set_text("date", std::vector<std::string>(30, "2024-01-31"));
  EXPECT_EQ(freq_of(numbered), "daily");
  // A missing date at either end of the five.
  std::vector<Timestamp> dates = {day("2024-01-31"), day("2024-02-29"), day("2024-03-31"), day("2024-04-30"),
                                  velora::kNaT};
  EXPECT_EQ(freq_of(bars_at(dates)), "daily");
  dates = {velora::kNaT, day("2024-02-29"), day("2024-03-31"), day("2024-04-30"), day("2024-05-31")};
  EXPECT_EQ(freq_of(bars_at(dates)), "daily");
}

// A real daily series, its weekly bars (labelled by each week's last trading day) and its
// monthly bars, judged over every window of five rows of the whole history.
static void check_real_series(const Frame& daily) {
  ASSERT_GT(daily.rows(), 1000u);
  EXPECT_EQ(freq_of(daily), "daily");
  const auto& ts = daily.index().timestamps();
  std::size_t windows_not_daily = 0;  // holidays included
  for (std::size_t end = 5; end <= ts.size(); ++end)
    if (freq_of(daily.slice(end - 5, end)) != "daily") ++windows_not_daily;
  EXPECT_EQ(windows_not_daily, 0u);

  std::vector<std::size_t> week_last, month_last;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    const bool last_row = i + 1 == ts.size();
    if (last_row || vt::week_ending_friday(ts[i]) != vt::week_ending_friday(ts[i + 1])) week_last.push_back(i);
    if (last_row || vt::month_end(ts[i]) != vt::month_end(ts[i + 1])) month_last.push_back(i);
  }
  const Frame weekly = daily.take(week_last);
  const Frame monthly = daily.take(month_last);
  EXPECT_EQ(tf::get_timeframe_config(weekly), tf::weekly_config());
  EXPECT_EQ(tf::get_timeframe_config(monthly), tf::monthly_config());
  for (std::size_t end = 5; end <= weekly.rows(); ++end)
    ASSERT_EQ(freq_of(weekly.slice(end - 5, end)), "weekly") << weekly.index().label_text(end - 1);
  for (std::size_t end = 5; end <= monthly.rows(); ++end)
    ASSERT_EQ(freq_of(monthly.slice(end - 5, end)), "monthly") << monthly.index().label_text(end - 1);
}

TEST(Timeframes, RealSeriesDailyWeeklyMonthly) {
  for (const char* file : {"data/sample/bars/sh.510300.csv", "data/sample/bars/us.SPY.csv"}) {
    SCOPED_TRACE(file);
    check_real_series(Frame::read_csv(velora::testing::source_path(file)));
  }
}

}  // namespace timeframes_test
