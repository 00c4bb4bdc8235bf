#pragma once
// The dates of a bar table as operations take them: ascending strictly, one bar a day, none
// missing. Many exports list the newest bar first or repeat a day; a table read as it stands
// keeps that order, and every rolling window, shift and "last bar" would then read it wrong.
// So each public operation that reads dated bars makes one of these checks at its entry (one
// pass, no copy of a table that is in order); the steps inside trust their caller.
//
//   require_ascending_dates   the rule: a ValueError naming the row without a date, the
//                             repeated date, or the first two rows out of order; for a table
//                             dated by a column, over that column's dates
//   sorted_unique_rows /      for the operations that put their bars in order themselves:
//   sorted_dated_bars         the rows sorted; a repeated date is still a ValueError (a second
//                             bar on one day is a data error), and so is a row without a date
//                             (it has no place in the order) unless the operation leaves such
//                             rows out
//
// Rows are counted from 0, as positions are. A row-number index has no dates to misread and
// passes as it stands. `what` starts the message ("bars of 510300", "benchmark").
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"

namespace velora {

void require_ascending_dates(const Index& index, std::string_view what = "bars");
inline void require_ascending_dates(const Frame& bars, std::string_view what = "bars") {
  require_ascending_dates(bars.index(), what);
}
// Over the dates the rows are read by: the index when it holds dates, else the first of
// `date_columns` the table has, read as dates (a cell that is no date is a row without one;
// the message names the column). Row numbers without such a column pass.
void require_ascending_dates(const Frame& bars, std::span<const std::string_view> date_columns,
                             std::string_view what = "bars");

enum class MissingDates { Refuse, LeaveOut };

// nullopt when the rows are in order already (none without a date, none repeated).
std::optional<std::vector<std::size_t>> sorted_unique_rows(const Index& index, std::string_view what = "bars",
                                                           MissingDates missing = MissingDates::Refuse);
// `bars` itself when in order already, else one copy of its rows in order, held in `storage`.
const Frame& sorted_dated_bars(const Frame& bars, std::optional<Frame>& storage, std::string_view what = "bars",
                               MissingDates missing = MissingDates::Refuse);

}  // namespace velora
