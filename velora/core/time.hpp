#pragma once
// Timestamps (seconds, time of day kept), "%Y-%m-%d" text, calendar arithmetic
// and the one injectable "today" clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora {

using Timestamp = std::chrono::sys_seconds;
using Days = std::chrono::sys_days;

namespace time {

// Strict "YYYY-MM-DD"; anything else is a ValueError naming the text.
Timestamp parse_date(std::string_view text);

// The general date reader. Accepts "YYYY-MM-DD", optionally followed by 'T' or ' ' and
// "HH:MM" or "HH:MM:SS", "YYYY/MM/DD", and the compact "YYYYMMDD" that many exports write.
// Returns nullopt for anything unreadable or an impossible date.
std::optional<Timestamp> try_parse_timestamp(std::string_view text);
// A date held as a number: an eight-digit whole number read as YYYYMMDD (20240102). Anything
// else (fractions, other magnitudes, impossible dates, NaN) is nullopt.
std::optional<Timestamp> date_from_number(double value);

// The general date reader, the one every table's dates are read by (a date column, a file's
// dates) and the one for dates that callers type: everything try_parse_timestamp reads, plus
// month and day without leading zeros ("2020-1-5", "2020/1/5") and the compact "YYYYMMDD", each
// optionally followed by a time of day after 'T' or ' ', which may end in "Z" or a UTC offset
// ("+08:00", "+0800", "+08"): read as the date and time written, so a daily bar keeps its day.
// nullopt otherwise.
std::optional<Timestamp> parse_general_date(std::string_view text);

// True when text is a valid "YYYY-MM-DD" date.
bool is_iso_date(std::string_view text);

std::string format_date(Timestamp t);        // "%Y-%m-%d"
std::string format_timestamp(Timestamp t);   // "%Y-%m-%d %H:%M:%S"

Timestamp make_date(int year, unsigned month, unsigned day);
Timestamp floor_day(Timestamp t);            // midnight of the same day
std::chrono::year_month_day ymd(Timestamp t);

// Monday = 0 ... Sunday = 6. Inline: weekly steps ask it of every bar.
inline int weekday(Timestamp t) {
  const std::int64_t day = std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
  return static_cast<int>((day % 7 + 10) % 7);  // 1970-01-01 was a Thursday
}
// The Friday on or after the day of t (midnight): the "W-FRI" label.
inline Timestamp week_ending_friday(Timestamp t) {
  return Timestamp{std::chrono::floor<std::chrono::days>(t) + std::chrono::days{(11 - weekday(t)) % 7}};
}
// Last day of t's month / year (midnight).
Timestamp month_end(Timestamp t);
Timestamp year_end(Timestamp t);

Timestamp add_days(Timestamp t, long days);
// Whole days from a to b (b - a), by calendar day of each.
long days_between(Timestamp a, Timestamp b);
// Seconds from a to b as a real number.
double seconds_between(Timestamp a, Timestamp b);

// Current local wall-clock time as a naive timestamp (the way bar dates are kept), and
// today's local date at midnight, both honouring an override. For ages of files (epoch
// seconds) use the system clock itself.
Timestamp now();
Timestamp today();

// While alive, now() and today() return the given instant. Nests; restores on destruction.
class ScopedClock {
 public:
  explicit ScopedClock(Timestamp fixed);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::optional<Timestamp> previous_;
};

}  // namespace time
}  // namespace velora
