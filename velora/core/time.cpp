/*
 * Turns date text and YYYYMMDD numbers into second-resolution timestamps, formats them back, does
 * calendar arithmetic and supplies a local clock that tests can pin. The strict reader
 * (parse_date, is_iso_date) and try_parse_timestamp both rest on date_part for the fixed-width
 * date. parse_general_date first tries try_parse_timestamp, then reads unpadded or compact dates
 * itself, strips any zone from the time of day and hands a rebuilt zero-padded string back to
 * try_parse_timestamp. now() and today() read clock_override under clock_mutex; ScopedClock sets
 * it on construction and restores the previous value on destruction, so nested overrides unwind in
 * reverse order.
 */
#include "velora/core/time.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "velora/core/error.hpp"

namespace velora::time {

using namespace std::chrono;

namespace {

// Reads exactly n ASCII digits from pos into out; false if the text is too short or any character
// is not a digit, and out is then left untouched. Callers ask for at most eight digits, so the int
// cannot overflow.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::optional<sys_days> date_part(std::string_view s, char sep) {
  int y = 0, m = 0, d = 0;
  // Fixed layout YYYY?MM?DD with sep at offsets 4 and 7; characters past offset 10 are not looked
  // at here, so callers check the length or the tail themselves.
  if (s.size() < 10 || s[4] != sep || s[7] != sep) return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return std::nullopt;
  year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // year_month_day::ok rejects impossible days such as 2023-02-29, month 13 or day 00.
  if (!date.ok()) return std::nullopt;
  return sys_days{date};
}

// Shared by now() and ScopedClock; an empty override means the system clock is used.
std::mutex clock_mutex;
std::optional<Timestamp> clock_override;

// Blanks around a date cell (and a carriage return a CRLF file leaves behind) are not part of it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// The exact length rules out a tail that date_part alone would ignore, e.g. "2024-01-01T00:00".
bool is_iso_date(std::string_view text) { return text.size() == 10 && date_part(text, '-').has_value(); }

Timestamp parse_date(std::string_view text) {
  if (!is_iso_date(text)) {
    throw ValueError("invalid date '" + std::string(text) + "': expected YYYY-MM-DD");
  }
  // The dereference is valid because is_iso_date has just run the same date_part call.
  return Timestamp{*date_part(text, '-')};
}

std::optional<Timestamp> try_parse_timestamp(std::string_view text) {
  text = trim_blanks(text);
  // Eight characters after trimming can only be the compact form: "20240105" is read as the number
  // 20240105 and split by date_from_number.
  if (text.size() == 8) {
    int compact = 0;
    if (!digits(text, 0, 8, compact)) return std::nullopt;
    return date_from_number(compact);
  }
  if (text.size() < 10) return std::nullopt;
  // The separator is taken from offset 4 and date_part demands the same one at offset 7, so a
  // mixed "2024/01-05" fails.
  auto date = date_part(text, text[4] == '/' ? '/' : '-');
  if (!date) return std::nullopt;
  Timestamp t{*date};
  if (text.size() == 10) return t;
  if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  // digits fails by itself when the text is too short for HH, and the size check comes before
  // text[13] so the index stays in range.
  if (!digits(text, 11, 2, hh) || text.size() < 16 || text[13] != ':' || !digits(text, 14, 2, mm))
    return std::nullopt;
  size_t end = 16;
  // Seconds are optional: "10:30" ends at 16, "10:30:15" at 19.
  if (text.size() >= 19 && text[16] == ':') {
    if (!digits(text, 17, 2, ss)) return std::nullopt;
    end = 19;
  }
  // Fractions of a second are dropped; nothing else may follow.
  if (end < text.size()) {
    // Only a dot and digits may follow, e.g. ".250"; a zone such as "Z" or "+08:00" makes the
    // whole text nullopt here.
    if (text[end] != '.') return std::nullopt;
    for (size_t i = end + 1; i < text.size(); ++i)
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // Rejects "24:00" and a leap second ":60".
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return t + hours{hh} + minutes{mm} + seconds{ss};
}

std::optional<Timestamp> date_from_number(double value) {
  // The negated range test also rejects NaN, since every comparison with NaN is false; the floor
  // check rejects fractions such as 20240105.5.
  if (!(value >= 10000101.0 && value <= 99991231.0) || value != std::floor(value)) return std::nullopt;
  const auto whole = static_cast<long>(value);
  // 20240105 splits as year 20240105/10000 = 2024, month 20240105/100%100 = 1, day 20240105%100 =
  // 5.
  const year_month_day date{year{static_cast<int>(whole / 10000)}, month{static_cast<unsigned>(whole / 100 % 100)},
                            day{static_cast<unsigned>(whole % 100)}};
  if (!date.ok()) return std::nullopt;
  return Timestamp{sys_days{date}};
}

namespace {

// A time of day without the zone a stamp may end in: "Z", or a UTC offset "+08:00", "+0800",
// "+08" (after a blank too). The stamp is read as written, so a daily bar keeps its day.
std::string_view without_zone(std::string_view tod) {
  // A trailing Z is dropped together with any blanks before it.
  if (!tod.empty() && (tod.back() == 'Z' || tod.back() == 'z')) return trim_blanks(tod.substr(0, tod.size() - 1));
  // A sign before index 5 would sit inside "HH:MM" itself, so only a later one can start an
  // offset.
  const std::size_t sign = tod.find_last_of("+-");
  if (sign == std::string_view::npos || sign < 5) return tod;  // an offset follows at least "HH:MM"
  std::string_view offset = tod.substr(sign + 1);
  int hh = 0, mm = 0;
  // Accepts "08", "0800" or "08:00" after the sign; the offset is only checked, never applied to
  // the time.
  const bool read = (offset.size() == 2 && digits(offset, 0, 2, hh)) ||
                    (offset.size() == 4 && digits(offset, 0, 2, hh) && digits(offset, 2, 2, mm)) ||
                    (offset.size() == 5 && offset[2] == ':' && digits(offset, 0, 2, hh) && digits(offset, 3, 2, mm));
  // Text not read as an offset is returned whole, so the strict reader later refuses it.
  if (!read || hh > 23 || mm > 59) return tod;
  return trim_blanks(tod.substr(0, sign));
}

}  // namespace

std::optional<Timestamp> parse_general_date(std::string_view text) {
  // Strict forms go first, so zero-padded dates and plain times never reach the looser code below.
  if (auto t = try_parse_timestamp(text)) return t;
  text = trim_blanks(text);
  // Split off a time of day, then read the date part in its short or compact form.
  const std::size_t cut = text.find_first_of("T ");
  const std::string_view day_text = text.substr(0, cut);
  int y = 0, m = 0, d = 0;
  auto number = [](std::string_view s, std::size_t from, std::size_t len, int& out) {
    if (len == 0 || from + len > s.size()) return false;
    return digits(s, from, len, out);
  };
  const bool compact =
      day_text.size() == 8 && number(day_text, 0, 4, y) && number(day_text, 4, 2, m) && number(day_text, 6, 2, d);
  if (!compact) {
    if (day_text.size() < 8 || (day_text[4] != '-' && day_text[4] != '/') || !number(day_text, 0, 4, y)) return std::nullopt;
    const char sep = day_text[4];
    const std::size_t second = day_text.find(sep, 5);
    // Month and day are one or two digits each: the second separator must sit at offset 6 or 7, so
    // "2020-1-5" gives month "1" and day "5"; the number lambda refuses an empty field such as
    // "2020--5".
    if (second == std::string_view::npos || second - 5 > 2 || day_text.size() - second - 1 > 2 ||
        !number(day_text, 5, second - 5, m) || !number(day_text, second + 1, day_text.size() - second - 1, d))
      return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  // No time part: midnight of the date.
  if (cut == std::string_view::npos) return Timestamp{sys_days{date}};
  // The time of day is read by the strict reader on the zero-padded form of the date.
  const std::string_view tod = without_zone(text.substr(cut + 1));
  // A separator followed by nothing, or by only a zone, is refused.
  if (tod.empty()) return std::nullopt;
  // Rebuilding "2020-01-05" plus the original separator plus the time lets the strict reader check
  // the clock fields, so "2020-1-5 9:30" still fails because the hour needs two digits.
  return try_parse_timestamp(format_date(Timestamp{sys_days{date}}) + text[cut] + std::string(tod));
}

std::string format_date(Timestamp t) {
  // floor rounds toward earlier time, so a timestamp before 1970 keeps its own day instead of
  // moving to the next.
  year_month_day d{floor<days>(t)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string format_timestamp(Timestamp t) {
  auto day = floor<days>(t);
  // t - day lies in [0, 86400) seconds, so the hour stays below 24.
  hh_mm_ss<seconds> tod{t - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %02ld:%02ld:%02ld", format_date(t).c_str(),
                static_cast<long>(tod.hours().count()), static_cast<long>(tod.minutes().count()),
                static_cast<long>(tod.seconds().count()));
  return buf;
}

Timestamp make_date(int y, unsigned m, unsigned d) {
  year_month_day date{year{y}, month{m}, day{d}};
  if (!date.ok()) throw ValueError("invalid calendar date");
  return Timestamp{sys_days{date}};
}

// A missing date (the smallest timestamp) stays missing: its day in seconds would overflow.
Timestamp floor_day(Timestamp t) {
  // floor<days> of the minimum would round below the range Timestamp can hold.
  if (t == Timestamp::min()) return t;
  return Timestamp{floor<days>(t)};
}

year_month_day ymd(Timestamp t) { return year_month_day{floor<days>(t)}; }

Timestamp month_end(Timestamp t) {
  auto d = ymd(t);
  // last resolves to 28, 29, 30 or 31 by the calendar; the time of day is dropped.
  return Timestamp{sys_days{d.year() / d.month() / last}};
}

Timestamp year_end(Timestamp t) {
  auto d = ymd(t);
  return Timestamp{sys_days{d.year() / December / 31}};
}

Timestamp add_days(Timestamp t, long n) { return t + days{n}; }

long days_between(Timestamp a, Timestamp b) {
  // Both ends are floored to their day first, so 23:00 to 01:00 the next day counts 1, not 0.
  return static_cast<long>((floor<days>(b) - floor<days>(a)).count());
}

double seconds_between(Timestamp a, Timestamp b) { return static_cast<double>((b - a).count()); }

Timestamp now() {
  {
    std::lock_guard lock(clock_mutex);
    // With an override set, neither the system clock nor the timezone is consulted.
    if (clock_override) return *clock_override;
  }
  // Naive local time: the instant shifted by the zone's offset at that instant.
  const auto utc = floor<seconds>(system_clock::now());
  const std::time_t raw = system_clock::to_time_t(utc);
  std::tm local{};
  // If the local conversion fails, UTC is returned unshifted.
  if (localtime_r(&raw, &local) == nullptr) return utc;
  // tm_gmtoff is the zone's offset east of UTC in seconds, e.g. 28800 for UTC+8, taken at this
  // instant so daylight saving is included.
  return utc + seconds{local.tm_gmtoff};
}

Timestamp today() { return floor_day(now()); }

ScopedClock::ScopedClock(Timestamp fixed) {
  std::lock_guard lock(clock_mutex);
  // The earlier override, possibly empty, is saved for the destructor; nesting works only if
  // scopes end in reverse order.
  previous_ = clock_override;
  clock_override = fixed;
}

ScopedClock::~ScopedClock() {
  std::lock_guard lock(clock_mutex);
  clock_override = previous_;
}

}  // namespace velora::time
