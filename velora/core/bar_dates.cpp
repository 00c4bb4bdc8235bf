/*
 * Checks and reshapes the dates of a bar table. date_column finds where the dates live: a time
 * index wins, else the first of kDateColumns the table has. dated_table and checked_bars turn a
 * table dated by a column into one copy dated by its index, then require_ascending_dates scans
 * once and, only on a failure, tells a missing date, a repeat and a reversal apart.
 * sorted_unique_rows and sorted_dated_bars serve operations that order rows themselves, handing
 * back nullopt or the table itself when nothing must change. Every refusal is a ValueError whose
 * text starts with the caller's `what`.
 */
#include "velora/core/bar_dates.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "velora/core/error.hpp"

namespace velora {
namespace {

// A date as the message shows it: with its time of day only when it has one.
std::string date_text(Timestamp t) {
  // Midnight shows as a plain date (2024-01-04), while 15:00 on the same day shows with its time,
  // so two intraday bars of one day can be told apart in a message.
  return time::floor_day(t) == t ? time::format_date(t) : time::format_timestamp(t);
}

[[noreturn]] void missing_date(std::string_view what, std::size_t row) {
  throw ValueError(fmt::format("{}: row {} has no date", what, row));
}

[[noreturn]] void repeated_date(std::string_view what, Timestamp t, std::size_t first, std::size_t second) {
  throw ValueError(fmt::format("{}: the date {} is repeated (rows {} and {}); a day has one bar", what,
                               date_text(t), first, second));
}

// The first row that does not come strictly after the one before it (n when none does).
std::size_t first_out_of_order(const std::vector<Timestamp>& ts) {
  // Starts at 1, so an empty or one-row list gives a value >= n and counts as in order. For {a, c,
  // b, a} it stops at 2, because c < b fails.
  std::size_t i = 1;
  while (i < ts.size() && ts[i - 1] < ts[i]) ++i;
  return i;
}

}  // namespace

void require_ascending_dates(const Index& index, std::string_view what) {
  if (!index.is_time()) return;
  const std::vector<Timestamp>& ts = index.timestamps();
  const std::size_t n = ts.size();
  // The usual case decides in one pass of comparisons; only a failure looks closer.
  const std::size_t i = first_out_of_order(ts);
  // Checked before the early return because the scan only ever stops on a row from 1 on, so a
  // missing first date would otherwise never be looked at.
  if (n > 0 && is_nat(ts[0])) missing_date(what, 0);
  if (i >= n) return;
  // Row i is where the scan stopped: a missing date there is named first, then an equal neighbour
  // as a repeat, and only a strictly earlier date as out of order.
  if (is_nat(ts[i])) missing_date(what, i);
  if (ts[i - 1] == ts[i]) repeated_date(what, ts[i], i - 1, i);
  throw ValueError(fmt::format("{}: dates must ascend, but row {} ({}) comes after row {} ({})", what, i,
                               date_text(ts[i]), i - 1, date_text(ts[i - 1])));
}

std::optional<std::string_view> date_column(const Frame& table) {
  // A time index is the table's dates even when a date column is also present; that column is then
  // ignored.
  if (table.index().is_time()) return std::nullopt;
  for (std::string_view name : kDateColumns)
    if (table.has_column(name)) return name;
  return std::nullopt;
}

std::optional<std::vector<Timestamp>> row_dates(const Frame& table) {
  if (table.index().is_time()) return table.index().timestamps();
  if (const auto column = date_column(table)) return read_dates(table, *column);
  return std::nullopt;
}

// The reference returned names either the caller's table or the frame held in `storage`, so it
// lives only as long as the one it names; emplace replaces whatever storage held before.
const Frame& dated_table(const Frame& table, std::optional<Frame>& storage) {
  const auto column = date_column(table);
  if (!column) return table;
  Frame dated = table.with_date_index(*column);
  return storage.emplace(std::move(dated));
}

SharedTable dated_table(const SharedTable& table) {
  // A null handle finds no column and comes back null.
  const auto column = table ? date_column(*table) : std::nullopt;
  if (!column) return table;
  return SharedTable(table->with_date_index(*column));
}

std::string dated_what(const Frame& table, std::string_view what) {
  const auto column = date_column(table);
  if (!column) return std::string(what);
  return fmt::format("{} (column {})", what, *column);
}

void throw_no_dates(std::string_view what) {
  std::string names;
  // Joins the names with ", ", which gives "date, datetime, Date".
  for (std::string_view name : kDateColumns) names += fmt::format("{}{}", names.empty() ? "" : ", ", name);
  throw ValueError(fmt::format("{}: the rows have no dates (neither a date index nor a date column: {})", what, names));
}

void require_dates(const Frame& table, std::string_view what) {
  // A table without rows passes, since it has nothing to read.
  if (table.rows() > 0 && !table.index().is_time() && !date_column(table)) throw_no_dates(what);
}

void require_ascending_dates(const Frame& bars, std::string_view what) {
  const auto column = date_column(bars);
  if (!column) return require_ascending_dates(bars.index(), what);
  // Only the dates are read into a temporary index; the table itself is not copied, and the
  // message names the column.
  require_ascending_dates(Index(read_dates(bars, *column)), fmt::format("{} (column {})", what, *column));
}

const Frame& checked_bars(const Frame& bars, std::optional<Frame>& storage, std::string_view what) {
  const Frame& dated = dated_table(bars, storage);
  // The address shows whether dated_table made a copy: no copy means no date column, so `what`
  // needs no column name.
  if (&dated == &bars) require_ascending_dates(bars.index(), what);
  else require_ascending_dates(dated.index(), dated_what(bars, what));
  return dated;
}

SharedTable checked_bars(const SharedTable& bars, std::string_view what) {
  if (!bars) return bars;
  SharedTable dated = dated_table(bars);
  require_ascending_dates(dated->index(), dated_what(*bars, what));
  return dated;
}

// storage_ is declared before table_, so it already exists when checked_bars emplaces into it;
// table_ then points at storage_ or at the caller's table, which must outlive this object.
DatedBars::DatedBars(const Frame& bars, std::string_view what) : table_(&checked_bars(bars, storage_, what)) {}

DatedBars::DatedBars(const Frame* bars, std::string_view what)
    : table_(bars != nullptr ? &checked_bars(*bars, storage_, what) : nullptr) {}

std::optional<std::vector<std::size_t>> sorted_unique_rows(const Index& index, std::string_view what,
                                                           MissingDates missing) {
  if (!index.is_time()) return std::nullopt;
  const std::vector<Timestamp>& ts = index.timestamps();
  const std::size_t n = ts.size();
  // Fast path: strictly ascending dates with a dated first row need no reordering, so nullopt
  // tells the caller to keep its table.
  if (first_out_of_order(ts) >= n && (n == 0 || !is_nat(ts[0]))) return std::nullopt;

  std::vector<std::size_t> rows;
  rows.reserve(n);
  // With Refuse, the first missing date in row order throws; with LeaveOut, such rows are simply
  // not collected.
  for (std::size_t r = 0; r < n; ++r) {
    if (!is_nat(ts[r])) rows.push_back(r);
    else if (missing == MissingDates::Refuse) missing_date(what, r);
  }
  // The sort is stable, so equal dates keep their original order and the repeat message names the
  // earlier row first: {b, a, c, b} sorts to rows 1, 0, 3, 2 and reports rows 0 and 3.
  std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return ts[a] < ts[b]; });
  const auto twin = std::adjacent_find(rows.begin(), rows.end(),
                                       [&](std::size_t a, std::size_t b) { return ts[a] == ts[b]; });
  if (twin != rows.end()) repeated_date(what, ts[*twin], *twin, *std::next(twin));
  return rows;
}

const Frame& sorted_dated_bars(const Frame& bars, std::optional<Frame>& storage, std::string_view what,
                               MissingDates missing) {
  const auto column = date_column(bars);
  if (!column) {
    std::optional<std::vector<std::size_t>> rows = sorted_unique_rows(bars.index(), what, missing);
    if (!rows) return bars;
    return storage.emplace(bars.take(*rows));
  }
  // Dated by a column: the rows are taken once, in date order, and dated as they are taken.
  Index dates(read_dates(bars, *column));
  std::optional<std::vector<std::size_t>> rows = sorted_unique_rows(dates, dated_what(bars, what), missing);
  // Rows already in order are still copied here, because the date column has to become the index
  // and then be dropped.
  Frame& out = storage.emplace(rows ? bars.take(*rows) : bars);
  // Taking the same rows from the dates keeps each date beside its row's values.
  out.set_index(rows ? dates.take(*rows) : std::move(dates));
  out.drop(*column);
  return out;
}

}  // namespace velora
