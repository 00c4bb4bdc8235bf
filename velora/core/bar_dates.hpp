#pragma once
// The dates of a bar table as operations take them: ascending strictly, one bar a day, none
// missing. Many exports list the newest bar first or repeat a day; a table read as it stands
// keeps that order, and every rolling window, shift and "last bar" would then read it wrong.
// So each public operation that reads dated bars makes one of these checks at its entry (one
// pass, no copy of a table that is in order); the steps inside trust their caller.
//
// Where a table's dates are. The index, when it holds dates. Else its date column: the first
// of kDateColumns it has, every cell read by time::parse_general_date (an unreadable cell is a
// row without a date). A table on row numbers without such a column has no dates to misread
// and is read as it stands. This is the one reading: an entry turns a table dated by a column
// into the same table dated by its index, so no step behind it can read the dates otherwise.
//
//   date_column / dated_table the column a table is dated by; the table on those dates (one
//                             copy, made only for a table dated by a column)
//   require_ascending_dates   the rule: a ValueError naming the row without a date, the
//                             repeated date, or the first two rows out of order (and the
//                             column, for a table dated by one)
//   require_dates             for the operations that need dates: a table with rows and none
//   checked_bars / DatedBars  dated_table, then the rule: the table an operation reads
//   read_pool_tables          a pool's tables each read so, the pool copied only if one changes
//   sorted_unique_rows /      for the operations that put their bars in order themselves:
//   sorted_dated_bars         the rows sorted; a repeated date is still a ValueError (a second
//                             bar on one day is a data error), and so is a row without a date
//                             (it has no place in the order) unless the operation leaves such
//                             rows out
//
// Rows are counted from 0, as positions are, in the caller's table. `what` starts the message
// ("bars of 510300", "benchmark").
#include <array>
#include <cstddef>
#include <iterator>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/shared_table.hpp"

namespace velora {

// The names a date column goes by, looked for in this order.
inline constexpr std::array<std::string_view, 3> kDateColumns{"date", "datetime", "Date"};

// The column a table's rows are dated by: nullopt when its index holds dates or it has none
// of kDateColumns.
std::optional<std::string_view> date_column(const Frame& table);

// The dates a table's rows are read by: its index's when that holds dates, else its date
// column's, else none (row numbers).
std::optional<std::vector<Timestamp>> row_dates(const Frame& table);

// `table` itself when it has no date column to read; else one copy dated by that column (read
// into the index and left out of the columns), held in `storage`. Rows keep their order.
const Frame& dated_table(const Frame& table, std::optional<Frame>& storage);
// The same for a shared table: the handle itself, or a new one holding the copy.
SharedTable dated_table(const SharedTable& table);

// What a message calls a table: `what`, and for a table dated by a column, that column
// ("bars of 510300 (column date)").
std::string dated_what(const Frame& table, std::string_view what);

void require_ascending_dates(const Index& index, std::string_view what = "bars");
// Over the dates the rows are read by (row_dates); no copy.
void require_ascending_dates(const Frame& bars, std::string_view what = "bars");

// For an operation that cannot read a table without dates: a table with rows on row numbers
// and no date column is a ValueError naming it ("<what>: the rows have no dates (neither a date
// index nor a date column: date, datetime, Date)"); a table without rows has none to read.
void require_dates(const Frame& table, std::string_view what);
[[noreturn]] void throw_no_dates(std::string_view what);

// dated_table, then the rule.
const Frame& checked_bars(const Frame& bars, std::optional<Frame>& storage, std::string_view what = "bars");
SharedTable checked_bars(const SharedTable& bars, std::string_view what = "bars");  // null stays null

// A table held as its entry reads it (checked_bars), under one name:
//   const DatedBars bars(df, "bars of " + symbol);   ...  bars->values("close"), step(*bars)
// A null table stays null. It holds the copy it may make, so it is neither copied nor moved.
class DatedBars {
 public:
  explicit DatedBars(const Frame& bars, std::string_view what = "bars");
  explicit DatedBars(const Frame* bars, std::string_view what = "bars");
  DatedBars(const DatedBars&) = delete;
  DatedBars& operator=(const DatedBars&) = delete;

  const Frame* get() const noexcept { return table_; }
  const Frame& operator*() const noexcept { return *table_; }
  const Frame* operator->() const noexcept { return table_; }
  operator const Frame&() const noexcept { return *table_; }

 private:
  std::optional<Frame> storage_;
  const Frame* table_ = nullptr;
};

// The tables of a pool (a map or list of (name, entry) pairs, in its own order) as its
// operation reads them: `read(name, table)` hands back each entry's table handle as read
// (checked_bars, or the handle itself for one it leaves alone); `table_of(entry)` names an
// entry's handle when the entry is more than one. One copy of the pool, with every changed
// handle in place, is made at the first change and held in `storage`; a pool whose tables all
// come back as given (dated by their index) is handed back as it is.
template <class Pool, class Read, class TableOf>
const Pool& read_pool_tables(const Pool& pool, std::optional<Pool>& storage, Read read, TableOf table_of) {
  std::optional<decltype(std::declval<Pool&>().begin())> copy;  // the copy's entry, in step with the pool's
  std::ptrdiff_t at = 0;
  for (const auto& entry : pool) {
    const SharedTable& given = table_of(entry.second);
    SharedTable table = read(entry.first, given);
    if (!(table == given)) {
      if (!copy) copy = std::next(storage.emplace(pool).begin(), at);
      table_of((*copy)->second) = std::move(table);
    }
    if (copy) ++*copy;
    ++at;
  }
  return storage ? *storage : pool;
}
template <class Pool, class Read>
const Pool& read_pool_tables(const Pool& pool, std::optional<Pool>& storage, Read read) {
  return read_pool_tables(pool, storage, read, [](auto& table) -> auto& { return table; });
}

enum class MissingDates { Refuse, LeaveOut };

// nullopt when the rows are in order already (none without a date, none repeated).
std::optional<std::vector<std::size_t>> sorted_unique_rows(const Index& index, std::string_view what = "bars",
                                                           MissingDates missing = MissingDates::Refuse);
// `bars` itself when dated by its index and in order already, else one copy of its rows dated
// (dated_table) and in order, held in `storage`.
const Frame& sorted_dated_bars(const Frame& bars, std::optional<Frame>& storage, std::string_view what = "bars",
                               MissingDates missing = MissingDates::Refuse);

}  // namespace velora
