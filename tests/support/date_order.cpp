/*
 * Builds the faulty orderings of a dated bar table and checks how an operation answers each one.
 * date_order_variants makes the reversed, shuffled, repeated, dateless and gapped copies, always
 * putting the gap last. expect_date_rule runs an operation on the in-order table and on each
 * variant, then decides per fault whether to expect the same text, the gap's text, a ValueError or
 * simply no error. sample_bars and on_row_numbers supply the tables: the first cuts cached sample
 * files, the second re-expresses dates as a text column.
 */
#include "date_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"

namespace velora::testing {
namespace {

// Copies the bars and swaps in a new index; the values keep their row positions.
Frame with_dates(const Frame& bars, std::vector<Timestamp> dates) {
  Frame out = bars;
  out.set_index(Index(std::move(dates)));
  return out;
}

// Gives the variant names shown in SCOPED_TRACE; "?" is only reached for a value outside the enum.
const char* fault_name(DateFault f) {
  switch (f) {
    case DateFault::Reversed: return "reversed";
    case DateFault::Shuffled: return "shuffled";
    case DateFault::Repeated: return "a repeated date";
    case DateFault::MissingDate: return "a missing date";
    case DateFault::Gap: return "a gap";
  }
  return "?";
}

}  // namespace

Frame sample_bars(const std::string& file, std::size_t rows, const std::string& until) {
  // Function-local cache, kept for the whole test process. It holds each whole file, and the until
  // cut is applied again on every call.
  static std::map<std::string, Frame> read;
  auto it = read.find(file);
  if (it == read.end())
    it = read.emplace(file, Frame::read_csv(source_path("data/sample/bars/" + file + ".csv"))).first;
  const Frame& all = it->second;
  // Keeps the rows dated up to the until date. For example, a 1000-bar file whose first 600 bars
  // fall on or before until, with rows 400, yields rows 200 to 599.
  const Frame upto = until.empty() ? all : all.head(all.index().asof_count(time::parse_date(until)));
  if (upto.rows() < rows) throw ValueError(file + " has " + std::to_string(upto.rows()) + " bars up to " + until);
  return upto.tail(rows);
}

std::string series_text(const Series& s) {
  return Frame(s.index(), {{"value", std::vector<double>(s.values().begin(), s.values().end())}}).to_csv();
}

// Every variant is built around the middle row mid = n / 2; for n = 10 that is row 5.
std::vector<DatedVariant> date_order_variants(const Frame& bars) {
  const std::size_t n = bars.rows();
  if (n < 4 || !bars.index().is_time()) throw ValueError("date_order_variants: needs 4 or more dated rows");
  const std::size_t mid = n / 2;
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  std::vector<DatedVariant> out;

  std::vector<std::size_t> reversed(rows.rbegin(), rows.rend());
  out.push_back({fault_name(DateFault::Reversed), DateFault::Reversed, bars.take(reversed)});

  std::vector<std::size_t> shuffled = rows;
  // A fixed seed gives the same permutation in every run. The loop reshuffles until the order is
  // not ascending, which for 4 rows has a 1 in 24 chance of being needed.
  std::mt19937 rng(20240102);
  while (std::is_sorted(shuffled.begin(), shuffled.end())) std::shuffle(shuffled.begin(), shuffled.end(), rng);
  out.push_back({fault_name(DateFault::Shuffled), DateFault::Shuffled, bars.take(shuffled)});

  std::vector<std::size_t> repeated = rows;
  // Inserting mid at position mid doubles that row next to itself; for n = 4 the order becomes 0,
  // 1, 2, 2, 3.
  repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(mid), mid);
  out.push_back({fault_name(DateFault::Repeated), DateFault::Repeated, bars.take(repeated)});

  std::vector<Timestamp> dates = bars.index().timestamps();
  // Only the date is blanked; the row's values stay in place.
  dates[mid] = kNaT;
  out.push_back({fault_name(DateFault::MissingDate), DateFault::MissingDate, with_dates(bars, std::move(dates))});

  std::vector<std::size_t> gap = rows;
  // Dropping row mid keeps the dates ascending (0, 1, 3 for n = 4). This variant must stay last,
  // because expect_date_rule takes it from variants.back().
  gap.erase(gap.begin() + static_cast<std::ptrdiff_t>(mid));
  out.push_back({fault_name(DateFault::Gap), DateFault::Gap, bars.take(gap)});
  return out;
}

Frame on_row_numbers(const Frame& bars, const std::string& column, DateText form) {
  Frame out = bars;
  std::vector<std::string> dates;
  dates.reserve(bars.rows());
  for (Timestamp d : bars.index().timestamps()) {
    if (is_nat(d)) {
      // A missing date becomes an empty string, which is the empty cell the header promises.
      dates.emplace_back();
    } else if (form == DateText::Iso) {
      dates.push_back(time::format_date(d));
    } else {
      // The short form drops leading zeros by printing the month and day as numbers, so 2024-01-05
      // becomes "2024/1/5".
      const auto ymd = time::ymd(d);
      dates.push_back(std::to_string(static_cast<int>(ymd.year())) + "/" +
                      std::to_string(static_cast<unsigned>(ymd.month())) + "/" +
                      std::to_string(static_cast<unsigned>(ymd.day())));
    }
  }
  // The index becomes 0..n-1 first; the dates survive only in the text column.
  out.set_index(Index::range(bars.rows()));
  out.set_text(column, std::move(dates));
  return out;
}

const std::vector<DateColumnForm>& date_column_forms() {
  static const std::vector<DateColumnForm> forms{{"column date", "date", DateText::Iso},
                                                 {"column datetime", "datetime", DateText::Iso},
                                                 {"column Date", "Date", DateText::Iso},
                                                 {"column date, short", "date", DateText::Short}};
  return forms;
}

void expect_date_rule(const std::string& what, const Frame& bars, const std::function<std::string(const Frame&)>& answer,
                      DateRule rule, bool drops_missing) {
  const std::string in_order = answer(bars);
  const std::vector<DatedVariant> variants = date_order_variants(bars);
  // Depends on date_order_variants putting the gap last.
  const Frame& gap = variants.back().bars;
  for (const DatedVariant& v : variants) {
    SCOPED_TRACE(what + ", " + v.name);
    // Under Strict neither flag is set, so every fault except a gap must throw.
    const bool sorted_back = rule == DateRule::Sorts && (v.fault == DateFault::Reversed || v.fault == DateFault::Shuffled);
    const bool left_out = rule == DateRule::Sorts && drops_missing && v.fault == DateFault::MissingDate;
    if (v.fault == DateFault::Gap) {
      EXPECT_NO_THROW(answer(v.bars));
    } else if (left_out) {
      // The dateless row is expected to be dropped. The gap variant lacks the same middle row, so
      // both answers must match.
      EXPECT_EQ(answer(v.bars), answer(gap));
    } else if (sorted_back) {
      EXPECT_EQ(answer(v.bars), in_order);
    } else {
      EXPECT_THROW(answer(v.bars), ValueError);
    }
  }
}

}  // namespace velora::testing
