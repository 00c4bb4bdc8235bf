#pragma once
// Bar tables in the orders a user hands them over: for the tests that every operation reading
// dated bars answers for the bars in order or refuses them, never a figure from a misread table.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"

namespace velora::testing {

enum class DateFault {
  Reversed,     // newest bar first, as many exports list them
  Shuffled,     // rows in no order (a fixed permutation, never the ascending one)
  Repeated,     // one bar given twice, its date repeated
  MissingDate,  // one row without a date (an unreadable date cell)
  Gap,          // one bar left out: no fault, the dates still ascend
};

struct DatedVariant {
  std::string name;
  DateFault fault;
  Frame bars;
};

// Daily bars of the bundled sample (data/sample/bars/<file>.csv, e.g. "sh.510300", "us.SPY"):
// the last `rows` bars up to and including `until` ("" for the last bar), on their dates. Each
// file is read once; too few bars is a ValueError.
Frame sample_bars(const std::string& file, std::size_t rows, const std::string& until = "");

// A series as comparable text: its dates and values, one row a line.
std::string series_text(const Series& s);

// The variants of a table whose dates ascend (at least 4 rows): each fault above, at a middle row.
std::vector<DatedVariant> date_order_variants(const Frame& bars);

// How a date column writes its dates: "2024-01-05", or short, "2024/1/5", as spreadsheets in
// Chinese locales save them.
enum class DateText { Iso, Short };

// The same rows numbered 0, 1, ... with their dates as text in `column` (a missing date as an
// empty cell), as exports without a date index hand them over.
Frame on_row_numbers(const Frame& bars, const std::string& column = "date", DateText form = DateText::Iso);

// The forms a table dated by a column comes in: row numbers with a "date", "datetime" or
// "Date" column of ISO dates, and a "date" column of short dates.
struct DateColumnForm {
  std::string name;  // "column date", "column date, short"
  std::string column;
  DateText text;
};
const std::vector<DateColumnForm>& date_column_forms();

// How an operation takes the faults: Strict refuses every fault but a gap; Sorts puts reversed
// and shuffled bars in order (and, with `drops_missing`, leaves a dateless row out), refusing
// a repeated date all the same.
enum class DateRule { Strict, Sorts };

// Runs `answer` (the operation's result as comparable text, e.g. a Value's dump) on the table
// in order and on each variant, and checks each variant: the in-order answer where the rule
// sorts it, a ValueError where the rule refuses it, an answer without error for a gap, and for
// a dateless row left out the gap's answer (the same row is missing from both). Reports
// through gtest, naming the variant and `what`.
void expect_date_rule(const std::string& what, const Frame& bars, const std::function<std::string(const Frame&)>& answer,
                      DateRule rule = DateRule::Strict, bool drops_missing = false);

}  // namespace velora::testing
