/*
 * Checks the time functions against fixed cases: strict and general parsing, formatting, numeric
 * dates, weekday and Friday labels, month and year ends, day arithmetic, the pinned clock and
 * local wall-clock time. The helper at builds expected values from make_date plus a time of day,
 * so most expectations compare timestamps directly, and a POSIX TZ string pins the zone for the
 * wall-clock test.
 */
#include "velora/core/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "velora/core/error.hpp"

namespace velora::time {
namespace {

using namespace std::chrono;

// The clock fields are added without range checks, so an hour of 25 would roll into the next day.
Timestamp at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return make_date(y, m, d) + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(Time, ParseFormatRoundTrip) {
  for (const char* text : {"2024-02-29", "1999-12-31", "2000-01-01", "1969-07-20", "2025-06-30"}) {
    EXPECT_TRUE(is_iso_date(text));
    EXPECT_EQ(format_date(parse_date(text)), text);
  }
  EXPECT_EQ(parse_date("2024-03-01"), at(2024, 3, 1));
  EXPECT_EQ(format_date(at(2024, 3, 1, 15, 30)), "2024-03-01");
  EXPECT_EQ(format_timestamp(at(2024, 3, 1, 9, 5, 7)), "2024-03-01 09:05:07");
  // A date before 1970 checks that formatting floors to the right day from a negative epoch count.
  EXPECT_EQ(format_timestamp(at(1960, 1, 2, 23, 59, 59)), "1960-01-02 23:59:59");
}

TEST(Time, StrictParseRefusesEverythingElse) {
  // Each text is a near miss of the strict form: unpadded month, slash, impossible day, blanks, a
  // time, the compact form or a sign in the year.
  for (const char* text : {"", "2024-2-29", "2024/02/29", "2023-02-29", "2024-13-01", "2024-00-10",
                           "2024-01-32", "2024-01-01 ", " 2024-01-01", "2024-01-01T00:00", "20240101",
                           "abcd-ef-gh", "+024-01-01"}) {
    EXPECT_FALSE(is_iso_date(text)) << text;
    try {
      parse_date(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& e) {
      // The message must quote the rejected text in single quotes; for the empty text that is just
      // ''.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + text + "'"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(make_date(2023, 2, 29), ValueError);
}

TEST(Time, TryParseTimestampForms) {
  struct Case {
    const char* text;
    std::optional<Timestamp> want;
  };
  // Each row pairs a text with its wanted result; the nullopt rows cover out-of-range clock
  // fields, a missing minute, stray separators, zones (which only parse_general_date strips), and
  // compact forms of the wrong length or with the letter O in place of a zero.
  const Case cases[] = {
      {"2024-01-05", at(2024, 1, 5)},
      {"2024/01/05", at(2024, 1, 5)},
      {"2024-01-05 10:30", at(2024, 1, 5, 10, 30)},
      {"2024-01-05T10:30:15", at(2024, 1, 5, 10, 30, 15)},
      {"2024-01-05 10:30:15.250", at(2024, 1, 5, 10, 30, 15)},
      {"  2024-01-05\r", at(2024, 1, 5)},
      {"2024-01-05 23:59:59", at(2024, 1, 5, 23, 59, 59)},
      {"2024-01-05 24:00", std::nullopt},
      {"2024-01-05 10:60", std::nullopt},
      {"2024-01-05 10:30:60", std::nullopt},
      {"2024-01-05 10", std::nullopt},
      {"2024-01-05X10:30", std::nullopt},
      {"2024-01-05 10:30+08:00", std::nullopt},
      {"2024-01-05 10:30:15Z", std::nullopt},
      {"2024/01-05", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"not a date", std::nullopt},
      {"", std::nullopt},
      {"20240105", at(2024, 1, 5)},
      {" 20240229 ", at(2024, 2, 29)},
      {"20230229", std::nullopt},
      {"20241301", std::nullopt},
      {"2024010", std::nullopt},
      {"202401055", std::nullopt},
      {"2024O105", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(try_parse_timestamp(c.text), c.want) << "'" << c.text << "'";
}

TEST(Time, CompactDatesHeldAsNumbers) {
  EXPECT_EQ(date_from_number(20240105), at(2024, 1, 5));
  EXPECT_EQ(date_from_number(10000101), at(1000, 1, 1));
  EXPECT_EQ(date_from_number(99991231), at(9999, 12, 31));
  // Each value breaks one rule: a fraction, an impossible day, day 00, seven or nine digits, a
  // negative, zero, NaN and infinity.
  for (double v : {20240105.5, 20230229.0, 20240100.0, 2024010.0, 100000000.0, -20240105.0, 0.0,
                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(date_from_number(v), std::nullopt) << v;
}

TEST(Time, WeekdayAndFridayLabels) {
  // 2024-01-01 is a Monday.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(weekday(at(2024, 1, 1 + i, 13)), i);
  struct Case {
    Timestamp t;
    const char* friday;
  };
  const Case cases[] = {
      {at(2024, 1, 1), "2024-01-05"},      // Monday
      {at(2024, 1, 5, 15), "2024-01-05"},  // Friday afternoon: its own day
      {at(2024, 1, 6), "2024-01-12"},      // Saturday: next week's Friday
      {at(2024, 1, 7), "2024-01-12"},      // Sunday
      {at(2024, 12, 30), "2025-01-03"},    // across the year end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_date(week_ending_friday(c.t)), c.friday);
    // The label must be midnight: flooring it again changes nothing.
    EXPECT_EQ(week_ending_friday(c.t), floor_day(week_ending_friday(c.t)));  // midnight
  }
  // Every day from 1900 to 2100, first and last second, against the calendar's own weekday
  // and a walk to the next Friday: days before 1970 count back from a Thursday too.
  using namespace std::chrono;
  // Walks 73,049 days, so any slip in the modulo arithmetic for negative day counts shows up.
  for (sys_days d = sys_days{1900y / 1 / 1}; d < sys_days{2100y / 1 / 1}; d += days{1}) {
    // iso_encoding gives Monday 1 to Sunday 7; minus one matches the 0 to 6 scheme of weekday.
    const int want = static_cast<int>(std::chrono::weekday{d}.iso_encoding()) - 1;
    sys_days friday = d;
    while (std::chrono::weekday{friday} != Friday) friday += days{1};
    // The first and last second of a day must give the same answers.
    for (const Timestamp t : {Timestamp{d}, Timestamp{d} + seconds{86399}}) {
      // ASSERT stops at the first mismatch rather than reporting thousands of days.
      ASSERT_EQ(weekday(t), want) << format_timestamp(t);
      ASSERT_EQ(week_ending_friday(t), Timestamp{friday}) << format_timestamp(t);
    }
  }
}

TEST(Time, MonthAndYearEnds) {
  EXPECT_EQ(format_date(month_end(at(2024, 2, 10, 9))), "2024-02-29");
  EXPECT_EQ(format_date(month_end(at(2023, 2, 1))), "2023-02-28");
  // The last day of December at 23:00 is its own month end.
  EXPECT_EQ(format_date(month_end(at(2024, 12, 31, 23))), "2024-12-31");
  EXPECT_EQ(format_date(month_end(at(2024, 4, 1))), "2024-04-30");
  EXPECT_EQ(month_end(at(2024, 4, 1, 12)), at(2024, 4, 30));
  EXPECT_EQ(year_end(at(2024, 3, 3, 8)), at(2024, 12, 31));
}

TEST(Time, DayArithmetic) {
  EXPECT_EQ(add_days(at(2024, 2, 28), 2), at(2024, 3, 1));
  // 23:00 to 01:00 the next day is one calendar day apart.
  EXPECT_EQ(days_between(at(2024, 1, 1, 23), at(2024, 1, 2, 1)), 1);  // by calendar day
  EXPECT_EQ(days_between(at(2024, 3, 1), at(2024, 2, 1)), -29);
  EXPECT_DOUBLE_EQ(seconds_between(at(2024, 1, 1), at(2024, 1, 1, 0, 1, 30)), 90.0);
  // 18:00 on 1969-12-31 floors to that day, not to 1970-01-01.
  EXPECT_EQ(floor_day(at(1969, 12, 31, 18)), at(1969, 12, 31));
}

TEST(Time, ScopedClockOverridesAndNests) {
  // Read before any override, so the final checks show the system clock is back.
  const Timestamp real_before = now();
  {
    ScopedClock outer(at(2024, 5, 17, 14, 30));
    EXPECT_EQ(now(), at(2024, 5, 17, 14, 30));
    EXPECT_EQ(today(), at(2024, 5, 17));
    {
      ScopedClock inner(at(2020, 1, 2));
      EXPECT_EQ(today(), at(2020, 1, 2));
    }
    // The inner destructor restored the outer override, not the system clock.
    EXPECT_EQ(now(), at(2024, 5, 17, 14, 30));
  }
  EXPECT_GE(now(), real_before);
  // This holds only while the machine's clock is past the outer override's month.
  EXPECT_GT(now(), at(2024, 6, 1));
}

// Sets TZ for one test and restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv runs, since setenv may change what getenv pointed to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // tzset makes the C library reread TZ, so later localtime_r calls see the restored zone.
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Time, NowIsLocalWallClockTime) {
  // POSIX TZ strings invert the sign: "-8" means eight hours east of UTC.
  ScopedTz tz("CST-8");  // UTC+8 without daylight saving, no zone files needed
  const auto utc = floor<seconds>(system_clock::now());
  const auto local = now();
  const auto shift = (local - utc).count();
  // Five seconds of slack covers the clock ticking between the two reads.
  EXPECT_GE(shift, 8 * 3600 - 5);
  EXPECT_LE(shift, 8 * 3600 + 5);
  // today() must be the midnight of the same local time now() reports.
  EXPECT_EQ(today(), floor_day(local));
}

}  // namespace
}  // namespace velora::time
