/*
 * Implements Frame, a table of named columns that share one Index. Each column holds doubles,
 * 64-bit integers, plain strings, or coded text whose codes index a shared, immutable list of
 * texts. Row selections such as slice and take rebuild every column through remake in its own
 * storage form, and head, tail, dropna, sort_index, asof and the other row filters are built on
 * those two calls. FrameBuilder places a table's double, integer and code columns in one shared
 * block and hands out spans for callers to fill, and finish checks the codes. Free functions read
 * dates and numbers out of columns, order rows by time, compute row-wise statistics over double
 * columns and join Series on their indexes.
 */
#include "velora/core/frame.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <type_traits>

#include "velora/core/csv.hpp"
#include "velora/core/error.hpp"

namespace velora {

namespace {

// Copies the listed positions in the order given, repeats allowed; every position must be below
// v.size(), since span indexing is unchecked.
template <class T>
std::vector<T> pick(std::span<const T> v, std::span<const std::size_t> rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) out.push_back(v[r]);
  return out;
}

// Copies [b, e); the caller keeps b <= e <= v.size(), which slice ensures by clamping first.
template <class T>
std::vector<T> part(std::span<const T> v, std::size_t b, std::size_t e) {
  return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(b), v.begin() + static_cast<std::ptrdiff_t>(e));
}

// A column of its own, in the same form, holding `select(values)` of another (a coded column
// keeps sharing its immutable texts).
template <class Select>
Frame::Data remake(const Frame::Data& d, Select&& select) {
  // Strings become a plain vector, coded columns get new codes but keep the same texts pointer,
  // and numeric columns wrap the selected vector in their own column type.
  return std::visit(
      [&](const auto& v) -> Frame::Data {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          return select(std::span<const std::string>(v));
        } else if constexpr (std::is_same_v<V, column_storage::CodedColumn>) {
          return column_storage::CodedColumn{select(v.codes.span()), v.texts};
        } else {
          return V(select(v.span()));
        }
      },
      d);
}

Frame::Data take_data(const Frame::Data& d, std::span<const std::size_t> rows) {
  return remake(d, [&](auto v) { return pick(v, rows); });
}

Frame::Data slice_data(const Frame::Data& d, std::size_t b, std::size_t e) {
  return remake(d, [&](auto v) { return part(v, b, e); });
}

std::string str(std::string_view s) { return std::string(s); }

}  // namespace

Frame::Frame(Index index) : index_(std::move(index)) {}

// Each pair goes through set, so every length is checked against the index, and a repeated name
// replaces the earlier column in place.
Frame::Frame(Index index, std::vector<std::pair<std::string, std::vector<double>>> columns)
    : index_(std::move(index)) {
  for (auto& [name, values] : columns) set(std::move(name), std::move(values));
}

// Only a frame without columns may take an index of another length; an empty frame accepts any
// index.
void Frame::set_index(Index index) {
  if (index.size() != rows() && !columns_.empty())
    throw ValueError("Length mismatch: Expected axis has " + std::to_string(rows()) +
                     " elements, new values have " + std::to_string(index.size()) + " elements");
  index_ = std::move(index);
}

std::vector<std::string> Frame::columns() const {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const auto& c : columns_) names.push_back(c.name);
  return names;
}

// Linear search in insertion order, returning the first column of that name or null.
const Frame::Column* Frame::find_column(std::string_view name) const {
  for (const auto& c : columns_)
    if (c.name == name) return &c;
  return nullptr;
}

Frame::Column* Frame::find_column(std::string_view name) {
  for (auto& c : columns_)
    if (c.name == name) return &c;
  return nullptr;
}

// A missing name throws a KeyError that lists the table's columns.
const Frame::Column& Frame::column(std::string_view name) const {
  const Column* c = find_column(name);
  if (!c) throw_missing_column(name, columns());
  return *c;
}

bool Frame::has_column(std::string_view name) const { return find_column(name) != nullptr; }

ColumnType Frame::column_type(std::string_view name) const { return column(name).type(); }

// Relies on the variant's order: alternative 0 holds doubles, 1 holds integers, and every later
// one is a text form.
ColumnType Frame::Column::type() const noexcept {
  switch (data.index()) {
    case 0:
      return ColumnType::Double;
    case 1:
      return ColumnType::Int;
    default:
      return ColumnType::Text;
  }
}

// Only double storage qualifies; an integer column is a TypeError here and is never converted.
std::span<const double> Frame::Column::doubles() const {
  if (auto* v = std::get_if<column_storage::ColumnValues<double>>(&data)) return v->span();
  throw TypeError("column '" + name + "' is not numeric");
}

std::span<const std::int64_t> Frame::Column::ints() const {
  if (auto* v = std::get_if<column_storage::ColumnValues<std::int64_t>>(&data)) return v->span();
  throw TypeError("column '" + name + "' is not an integer column");
}

// Gives one view over both text forms, so readers handle plain and coded columns alike.
TextView Frame::Column::text() const {
  if (auto* v = std::get_if<std::vector<std::string>>(&data)) return TextView(*v);
  if (auto* c = std::get_if<column_storage::CodedColumn>(&data)) return TextView(c->codes.data(), c->codes.size(), *c->texts);
  throw TypeError("column '" + name + "' is not a text column");
}

// Plain string columns are never in a block; every other form asks its storage.
bool Frame::Column::in_block() const noexcept {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          return false;
        } else if constexpr (std::is_same_v<V, column_storage::CodedColumn>) {
          return v.codes.in_block();
        } else {
          return v.in_block();
        }
      },
      data);
}

void Frame::check_length(std::size_t n, std::string_view name) const {
  if (n != rows())
    throw ValueError("Length of values (" + std::to_string(n) + ") does not match length of index (" +
                     std::to_string(rows()) + ") for column '" + str(name) + "'");
}

namespace {
// An existing column keeps its position and name and only its data changes; a new one is appended
// at the end.
template <class V>
void put(std::vector<Frame::Column>& cols, Frame::Column* existing, std::string name, V values) {
  if (existing)
    existing->data = std::move(values);
  else
    cols.push_back({std::move(name), std::move(values)});
}

// Every code of a coded column must index its texts (none without texts).
void check_codes(const std::string& name, std::span<const CodedText::Code> codes, const std::vector<std::string>* texts) {
  // With null texts nothing is distinct, so any code fails while an empty code list passes; with 3
  // texts, code 3 throws.
  const std::size_t distinct = texts ? texts->size() : 0;
  for (CodedText::Code c : codes)
    if (c >= distinct) throw ValueError("column '" + name + "': a text code without its text");
}
}  // namespace

void Frame::set(std::string name, std::vector<double> values) {
  check_length(values.size(), name);
  Column* existing = find_column(name);  // before name is moved from
  put(columns_, existing, std::move(name), std::move(values));
}

// A series on the same index is copied as it stands; any other is first aligned to this frame's
// index through reindex.
void Frame::set(std::string name, const Series& s) {
  if (s.index() == index_) {
    set(std::move(name), s.to_vector());
  } else {
    set(std::move(name), s.reindex(index_).release());
  }
}

void Frame::set_int(std::string name, std::vector<std::int64_t> values) {
  check_length(values.size(), name);
  Column* existing = find_column(name);  // before name is moved from
  put(columns_, existing, std::move(name), std::move(values));
}

void Frame::set_text(std::string name, std::vector<std::string> values) {
  check_length(values.size(), name);
  Column* existing = find_column(name);  // before name is moved from
  put(columns_, existing, std::move(name), std::move(values));
}

// Codes are checked before null texts are replaced by an empty shared list, so null texts pass
// only with no codes, and text() always has a list to read.
void Frame::set_text(std::string name, CodedText values) {
  check_length(values.codes.size(), name);
  check_codes(name, values.codes, values.texts.get());
  if (!values.texts) values.texts = std::make_shared<const std::vector<std::string>>();
  Column* existing = find_column(name);  // before name is moved from
  put(columns_, existing, std::move(name), column_storage::CodedColumn{std::move(values.codes), std::move(values.texts)});
}

// Erases the first column of that name; a missing name throws a KeyError.
void Frame::drop(std::string_view name) {
  auto it = std::find_if(columns_.begin(), columns_.end(), [&](const Column& c) { return c.name == name; });
  if (it == columns_.end()) throw_missing_column(name, columns());
  columns_.erase(it);
}

// Renaming a column to its own name is allowed; taking another column's name is a ValueError.
void Frame::rename(std::string_view from, std::string to) {
  Column* c = find_column(from);
  if (!c) throw_missing_column(from, columns());
  if (from != to && has_column(to)) throw ValueError("column '" + to + "' already exists");
  c->name = std::move(to);
}

std::span<const double> Frame::values(std::string_view name) const& { return column(name).doubles(); }

const std::span<double> Frame::values(std::string_view name) & {
  // The values are this Frame's own, and it is not const here.
  const std::span<const double> v = column(name).doubles();
  return {const_cast<double*>(v.data()), v.size()};
}

// Copies the values into a new Series named after the column; a non-double column throws a
// TypeError.
Series Frame::operator[](std::string_view name) const {
  std::span<const double> v = values(name);
  return Series(index_, std::vector<double>(v.begin(), v.end()), str(name));
}

// The row is checked against the column's length, and a non-double column throws a TypeError
// first.
double Frame::at(std::size_t row, std::string_view name) const {
  std::span<const double> v = values(name);
  if (row >= v.size()) throw std::out_of_range("Frame::at: row " + std::to_string(row) + " of " + std::to_string(v.size()));
  return v[row];
}

std::span<const std::int64_t> Frame::ints(std::string_view name) const& { return column(name).ints(); }

TextView Frame::text(std::string_view name) const& { return column(name).text(); }

// Copies the named columns in the order given; any missing name throws a KeyError.
Frame Frame::select(const std::vector<std::string>& names) const {
  Frame out(index_);
  for (const auto& n : names) out.columns_.push_back(column(n));
  return out;
}

// Clamped rather than checked: on 10 rows, slice(8, 20) gives rows 8 and 9, and slice(12, 20)
// gives no rows.
Frame Frame::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, rows());
  begin = std::min(begin, end);
  Frame out(index_.slice(begin, end));
  out.columns_.reserve(columns_.size());
  for (const auto& c : columns_) out.columns_.push_back({c.name, slice_data(c.data, begin, end)});
  return out;
}

Frame Frame::head(std::size_t n) const { return slice(0, n); }
// On 10 rows tail(3) is slice(7, 10), and any n of 10 or more gives every row.
Frame Frame::tail(std::size_t n) const { return slice(rows() > n ? rows() - n : 0, rows()); }

// The parameter's trailing underscore keeps rows() reachable; each column picks the listed
// positions, repeats included.
Frame Frame::take(std::span<const std::size_t> rows_) const {
  Frame out(index_.take(rows_));
  out.columns_.reserve(columns_.size());
  for (const auto& c : columns_) out.columns_.push_back({c.name, take_data(c.data, rows_)});
  return out;
}

// index_.position turns pos into a row, and the result is a one-row frame.
Frame Frame::iloc_row(std::ptrdiff_t pos) const {
  std::size_t p = index_.position(pos);
  return slice(p, p + 1);
}

// Keeps the first asof_count(t) rows.
Frame Frame::asof(Timestamp t) const { return slice(0, index_.asof_count(t)); }

// For an ascending index this keeps rows from first through last, both ends included: the left
// search for first and the right search for last.
Frame Frame::loc_range(Timestamp first, Timestamp last) const {
  return slice(index_.searchsorted(first), index_.searchsorted_right(last));
}

// Only double columns hold missing cells. Any drops a row with a NaN in a considered double
// column; All drops it only when every considered column is double and NaN there. For subset {a,
// b} with a NaN and b 1, Any drops the row and All keeps it.
Frame Frame::dropna(How how, const std::vector<std::string>& subset) const {
  std::vector<const double*> cols;
  if (subset.empty()) {
    for (const auto& c : columns_)
      if (c.type() == ColumnType::Double) cols.push_back(c.doubles().data());
  } else {
    for (const auto& n : subset) {
      const Column& c = column(n);
      if (c.type() == ColumnType::Double) cols.push_back(c.doubles().data());
    }
  }
  // Text and integer cells are never missing: with how=all, a frame holding any of them in the
  // considered columns keeps every row.
  std::size_t considered = subset.empty() ? columns_.size() : subset.size();
  bool has_non_double = cols.size() != considered;
  std::vector<std::size_t> keep;
  keep.reserve(rows());
  for (std::size_t r = 0; r < rows(); ++r) {
    std::size_t missing = 0;
    for (const double* v : cols) missing += std::isnan(v[r]);
    bool drop = how == How::Any ? missing > 0 : (!has_non_double && missing == cols.size() && considered > 0);
    if (!drop) keep.push_back(r);
  }
  // When nothing is dropped the frame is returned as a copy, without take.
  if (keep.size() == rows()) return *this;
  return take(keep);
}

Frame Frame::sort_index() const {
  if (index_.is_monotonic_increasing()) return *this;
  return take(index_.sort_order());
}

// On an ascending index a row is kept when the next label differs, so each run keeps its last row:
// labels 1, 1, 2 keep rows 1 and 2.
Frame Frame::drop_duplicate_index_keep_last() const {
  if (index_.is_unique()) return *this;
  std::vector<std::size_t> keep;
  if (index_.is_monotonic_increasing()) {
    const auto& ts = index_.timestamps();
    for (std::size_t r = 0; r < rows(); ++r)
      if (r + 1 == rows() || ts[r + 1] != ts[r]) keep.push_back(r);
  } else {
    // Keep each label's last row, in original order.
    std::vector<std::size_t> order(rows());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort key is the timestamp's tick count for a time index, otherwise the row's label.
    auto key = [&](std::size_t r) {
      return index_.is_time() ? index_.timestamp(r).time_since_epoch().count() : index_.label(r);
    };
    // The stable sort keeps equal keys in row order, so the last of each group is its last row;
    // the sort at the end restores the original row order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    for (std::size_t i = 0; i < order.size(); ++i)
      if (i + 1 == order.size() || key(order[i + 1]) != key(order[i])) keep.push_back(order[i]);
    std::sort(keep.begin(), keep.end());
  }
  return take(keep);
}

// Drops rows whose index is NaT and keeps the rest in order.
Frame Frame::drop_nat() const {
  if (!index_.has_nat()) return *this;
  std::vector<std::size_t> keep;
  for (std::size_t r = 0; r < rows(); ++r)
    if (!is_nat(index_.timestamp(r))) keep.push_back(r);
  return take(keep);
}

// The column is read as dates, with unreadable cells becoming NaT, becomes the index, and is left
// out of the copied columns.
Frame Frame::with_date_index(std::string_view column_name) const {
  std::vector<Timestamp> ts = read_dates(*this, column_name);
  Frame out(Index(std::move(ts)));
  out.columns_.reserve(columns_.size());
  for (const auto& c : columns_)
    if (c.name != column_name) out.columns_.push_back(c);
  return out;
}

// Lists up to 20 names: 25 columns read "the table has 25 columns: " followed by the first 20
// names and ", ...".
void throw_missing_column(std::string_view name, const std::vector<std::string>& columns) {
  constexpr std::size_t kShown = 20;  // a wide table of a whole pool is named by its first codes
  std::string detail;
  if (columns.empty()) {
    detail = "the table has no columns";
  } else {
    detail = columns.size() <= kShown ? "the table has columns "
                                      : "the table has " + std::to_string(columns.size()) + " columns: ";
    const std::size_t shown = std::min(columns.size(), kShown);
    for (std::size_t i = 0; i < shown; ++i) detail += (i ? ", " : "") + columns[i];
    if (shown < columns.size()) detail += ", ...";
  }
  throw KeyError(std::string(name), detail);
}

// One Timestamp per row: text goes through parse_general_date, numbers through date_from_number,
// and failures become NaT.
std::vector<Timestamp> read_dates(const Frame& df, std::string_view column) {
  std::vector<Timestamp> ts;
  ts.reserve(df.rows());
  switch (df.column_type(column)) {
    case ColumnType::Text:
      for (const auto& c : df.text(column)) ts.push_back(time::parse_general_date(c).value_or(kNaT));
      break;
    case ColumnType::Double:
      for (double v : df.values(column)) ts.push_back(time::date_from_number(v).value_or(kNaT));
      break;
    case ColumnType::Int:
      for (std::int64_t v : df.ints(column))
        ts.push_back(time::date_from_number(static_cast<double>(v)).value_or(kNaT));
      break;
  }
  return ts;
}

// A null table maps to a static frame with no rows, whose reference stays valid for the whole
// program.
const Frame& table_or_empty(const Frame* table) noexcept {
  static const Frame no_rows;
  return table != nullptr ? *table : no_rows;
}

// Doubles are copied, integers converted to double (beyond 2^53 they round), and text parsed with
// csv::parse_double, where an unparsed cell stays NaN.
std::vector<double> numeric_values(const Frame& df, std::string_view column) {
  switch (df.column_type(column)) {
    case ColumnType::Double: {
      const std::span<const double> v = df.values(column);
      return std::vector<double>(v.begin(), v.end());
    }
    case ColumnType::Int: {
      const std::span<const std::int64_t> ints = df.ints(column);
      return std::vector<double>(ints.begin(), ints.end());
    }
    case ColumnType::Text: {
      const TextView cells = df.text(column);
      std::vector<double> out(cells.size(), std::numeric_limits<double>::quiet_NaN());
      for (std::size_t i = 0; i < cells.size(); ++i) {
        double v = 0.0;
        if (csv::parse_double(cells[i], v)) out[i] = v;
      }
      return out;
    }
  }
  return {};
}

// Returns nullopt when ts[0] is not NaT and every pair ascends (strictly unless keep_repeated).
// Otherwise it drops NaT rows, stable-sorts by time and, without keep_repeated, keeps each time's
// last row: times 3, 1, 3 sort to rows 1, 0, 2 and keep rows 1 and 2.
std::optional<std::vector<std::size_t>> clean_row_order(const Index& index, bool keep_repeated) {
  if (!index.is_time()) throw TypeError("a clean row order needs a time index, got row numbers");
  const std::vector<Timestamp>& ts = index.timestamps();
  const std::size_t n = ts.size();
  // One pass decides the usual case: already ascending, without gaps in the dates or repeats.
  bool clean = n == 0 || !is_nat(ts[0]);
  for (std::size_t i = 1; i < n && clean; ++i) clean = keep_repeated ? ts[i - 1] <= ts[i] : ts[i - 1] < ts[i];
  if (clean) return std::nullopt;

  std::vector<std::size_t> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!is_nat(ts[i])) rows.push_back(i);
  std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return ts[a] < ts[b]; });
  if (!keep_repeated) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (i + 1 == rows.size() || ts[rows[i + 1]] != ts[rows[i]]) rows[kept++] = rows[i];
    rows.resize(kept);
  }
  return rows;
}

// Returns df itself when it is already clean, else a reordered copy held in storage; the reference
// lives only as long as whichever of the two it names.
const Frame& clean_time_index(const Frame& df, std::optional<Frame>& storage, bool keep_repeated) {
  std::optional<std::vector<std::size_t>> rows = clean_row_order(df.index(), keep_repeated);
  if (!rows) return df;
  return storage.emplace(df.take(*rows));
}

// ---- One-block tables ------------------------------------------------------------------------

namespace {
// Starts the lifetimes of `count` objects of T in a block's doubles (same size or smaller, no
// stricter alignment, nothing to destroy) and points at the first.
template <class T>
T* start_lifetimes(double* at, std::size_t count) {
  static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= alignof(double));
  // Default-initialising placement new leaves each value indeterminate, so the caller must write
  // every element; launder yields a pointer that reaches the new objects.
  T* first = reinterpret_cast<T*>(at);
  for (std::size_t i = 0; i < count; ++i) ::new (static_cast<void*>(first + i)) T;
  return std::launder(first);
}

// Rounds up to whole doubles: if a code were 4 bytes, 5 codes would take 20 bytes, so 3 doubles.
std::size_t code_slots(std::size_t n) {
  return (n * sizeof(CodedText::Code) + sizeof(double) - 1) / sizeof(double);
}
}  // namespace

// Lays out one block: every double column's n slots first, then the integer columns, then each
// coded column's code slots. For 100 rows, 2 doubles, 1 int and 1 coded column of 4-byte codes
// that is 300 + 50 = 350 doubles; the counts cap how many columns of each kind can be added.
FrameBuilder::FrameBuilder(Index index, std::size_t doubles, std::size_t ints, std::size_t coded_texts)
    : frame_(std::move(index)), doubles_(doubles), ints_(ints), coded_texts_(coded_texts) {
  const std::size_t n = frame_.rows();
  const std::size_t slots = (doubles + ints) * n + coded_texts * code_slots(n);
  // With zero slots no block is made, and the three cursors stay null, advancing by zero.
  if (slots > 0) block_ = std::make_shared_for_overwrite<double[]>(slots);
  next_double_ = block_.get();
  next_int_ = next_double_ + doubles * n;
  next_code_ = next_int_ + ints * n;
}

// Room is checked before the name, and the count rises only once both checks pass.
void FrameBuilder::check_new(const std::string& name, std::size_t& used, std::size_t room) const {
  if (used == room) throw ValueError("column '" + name + "': no room left for a column of its type");
  if (frame_.has_column(name)) throw ValueError("column '" + name + "' already exists");
  ++used;
}

// Takes the next n doubles of the block; the column shares ownership of the block, which therefore
// lives as long as any column built from it.
std::span<double> FrameBuilder::add(std::string name) {
  check_new(name, used_doubles_, doubles_);
  const std::size_t n = frame_.rows();
  double* p = std::exchange(next_double_, next_double_ + n);
  frame_.columns_.push_back({std::move(name), column_storage::ColumnValues<double>(block_, p, n)});
  return {p, n};
}

std::span<std::int64_t> FrameBuilder::add_int(std::string name) {
  check_new(name, used_ints_, ints_);
  const std::size_t n = frame_.rows();
  std::int64_t* p = start_lifetimes<std::int64_t>(std::exchange(next_int_, next_int_ + n), n);
  frame_.columns_.push_back({std::move(name), column_storage::ColumnValues<std::int64_t>(block_, p, n)});
  return {p, n};
}

std::span<CodedText::Code> FrameBuilder::add_coded_text(std::string name,
                                                        std::shared_ptr<const std::vector<std::string>> texts) {
  if (!texts) throw ValueError("column '" + name + "': a coded text column needs its texts");
  check_new(name, used_coded_texts_, coded_texts_);
  const std::size_t n = frame_.rows();
  // The cursor moves by whole doubles, so the next coded column starts double-aligned.
  CodedText::Code* p = start_lifetimes<CodedText::Code>(std::exchange(next_code_, next_code_ + code_slots(n)), n);
  frame_.columns_.push_back(
      {std::move(name), column_storage::CodedColumn{column_storage::ColumnValues<CodedText::Code>(block_, p, n), std::move(texts)}});
  return {p, n};
}

// Codes are checked only here, since callers fill them after add_coded_text returns; the rvalue
// qualifier consumes the builder.
Frame FrameBuilder::finish() && {
  for (const auto& c : frame_.columns_)
    if (const auto* coded = std::get_if<column_storage::CodedColumn>(&c.data)) check_codes(c.name, coded->codes.span(), coded->texts.get());
  return std::move(frame_);
}

// fn receives a copy of each double column, its result is aligned back to this index if fn changed
// it, and other columns are copied unchanged.
Frame Frame::map_columns(const std::function<Series(const Series&)>& fn) const {
  Frame out(index_);
  for (const auto& c : columns_) {
    if (c.type() == ColumnType::Double) {
      const std::span<const double> v = c.doubles();
      Series r = fn(Series(index_, std::vector<double>(v.begin(), v.end()), c.name));
      if (!(r.index() == index_)) r = r.reindex(index_);
      out.columns_.push_back({c.name, std::move(r).release()});
    } else {
      out.columns_.push_back(c);
    }
  }
  return out;
}

// ---- Row-wise -------------------------------------------------------------------------------

namespace {
// The row-wise statistics read only double columns, in column order, and ignore integer and text
// ones.
std::vector<const double*> double_columns(const std::vector<Frame::Column>& cols) {
  std::vector<const double*> out;
  for (const auto& c : cols)
    if (c.type() == ColumnType::Double) out.push_back(c.doubles().data());
  return out;
}
}  // namespace

// Counts non-NaN cells per row; with no double columns every row counts 0.
Series Frame::row_count() const {
  auto cols = double_columns(columns_);
  std::vector<double> out(rows(), 0.0);
  for (const double* c : cols)
    for (std::size_t r = 0; r < rows(); ++r) out[r] += !std::isnan(c[r]);
  return Series(index_, std::move(out));
}

// NaN cells are skipped, so a row with only NaN sums to 0, not NaN.
Series Frame::row_sum() const {
  auto cols = double_columns(columns_);
  std::vector<double> out(rows(), 0.0);
  for (const double* c : cols)
    for (std::size_t r = 0; r < rows(); ++r)
      if (!std::isnan(c[r])) out[r] += c[r];
  return Series(index_, std::move(out));
}

// The row 1, NaN, 3 gives 2; a row without any number gives NaN.
Series Frame::row_mean() const {
  auto cols = double_columns(columns_);
  std::vector<double> sum(rows(), 0.0), n(rows(), 0.0);
  for (const double* c : cols)
    for (std::size_t r = 0; r < rows(); ++r)
      if (!std::isnan(c[r])) sum[r] += c[r], n[r] += 1.0;
  for (std::size_t r = 0; r < rows(); ++r) sum[r] = n[r] > 0 ? sum[r] / n[r] : kNaN;
  return Series(index_, std::move(sum));
}

// Spreads around row_mean's result: values 1 and 3 with ddof 1 give sqrt(2 / 1) ≈ 1.414, and NaN
// where fewer than ddof + 1 values remain.
Series Frame::row_std(int ddof) const {
  auto cols = double_columns(columns_);
  Series mean = row_mean();
  std::vector<double> ss(rows(), 0.0), n(rows(), 0.0);
  for (const double* c : cols)
    for (std::size_t r = 0; r < rows(); ++r)
      if (!std::isnan(c[r])) {
        double d = c[r] - mean[r];
        ss[r] += d * d;
        n[r] += 1.0;
      }
  for (std::size_t r = 0; r < rows(); ++r)
    ss[r] = n[r] - ddof > 0 ? std::sqrt(ss[r] / (n[r] - ddof)) : kNaN;
  return Series(index_, std::move(ss));
}

// The comparison is true while out is still NaN, so the first number replaces it.
Series Frame::row_max() const {
  auto cols = double_columns(columns_);
  std::vector<double> out(rows(), kNaN);
  for (const double* c : cols)
    for (std::size_t r = 0; r < rows(); ++r)
      if (!std::isnan(c[r]) && !(c[r] <= out[r])) out[r] = c[r];
  return Series(index_, std::move(out));
}

Series Frame::row_min() const {
  auto cols = double_columns(columns_);
  std::vector<double> out(rows(), kNaN);
  for (const double* c : cols)
    for (std::size_t r = 0; r < rows(); ++r)
      if (!std::isnan(c[r]) && !(c[r] >= out[r])) out[r] = c[r];
  return Series(index_, std::move(out));
}

// Averages each row's n largest numbers, or fewer if fewer exist: 5, 1, 4 with n 2 gives 4.5; with
// n 0 or no numbers the row stays NaN.
Series Frame::row_nlargest_mean(std::size_t n) const {
  auto cols = double_columns(columns_);
  std::vector<double> out(rows(), kNaN), buf;
  buf.reserve(cols.size());
  for (std::size_t r = 0; r < rows(); ++r) {
    buf.clear();
    for (const double* c : cols)
      if (!std::isnan(c[r])) buf.push_back(c[r]);
    std::size_t k = std::min(n, buf.size());
    if (k == 0) continue;
    std::partial_sort(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k), buf.end(), std::greater<>());
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) s += buf[i];
    out[r] = s / static_cast<double>(k);
  }
  return Series(index_, std::move(out));
}

// Ranks each row's double cells across columns with ops::rank; the result holds only the double
// columns.
Frame Frame::rank_rows(bool pct) const {
  auto cols = double_columns(columns_);
  std::vector<std::string> names;
  for (const auto& c : columns_)
    if (c.type() == ColumnType::Double) names.push_back(c.name);
  std::vector<std::vector<double>> out(cols.size(), std::vector<double>(rows(), kNaN));
  std::vector<double> row(cols.size());
  for (std::size_t r = 0; r < rows(); ++r) {
    for (std::size_t j = 0; j < cols.size(); ++j) row[j] = cols[j][r];
    std::vector<double> rk = ops::rank(row, pct);
    for (std::size_t j = 0; j < cols.size(); ++j) out[j][r] = rk[j];
  }
  Frame f(index_);
  for (std::size_t j = 0; j < cols.size(); ++j) f.columns_.push_back({names[j], std::move(out[j])});
  return f;
}

// ---- Joins ----------------------------------------------------------------------------------

namespace {
// The index starts from the first series' index, then is unioned (outer) or intersected (inner)
// with each later one; each series is reindexed when its index differs, and a repeated name is a
// ValueError. An empty list gives an empty time index without columns.
Frame join_on(const std::vector<Series>& columns, bool outer) {
  if (columns.empty()) return Frame(Index(std::vector<Timestamp>{}));
  Index ix = Index(std::vector<Timestamp>{});
  bool first = true;
  for (const auto& s : columns) {
    if (first) {
      ix = index_union(s.index(), Index(std::vector<Timestamp>{}));
      first = false;
    } else {
      ix = outer ? index_union(ix, s.index()) : index_intersection(ix, s.index());
    }
  }
  Frame f(ix);
  for (const auto& s : columns) {
    if (f.has_column(s.name())) throw ValueError("columns overlap: '" + s.name() + "'");
    f.set(s.name(), s.index() == ix ? s.to_vector() : s.reindex(ix).release());
  }
  return f;
}
}  // namespace

Frame join_outer(const std::vector<Series>& columns) { return join_on(columns, true); }
Frame join_inner(const std::vector<Series>& columns) { return join_on(columns, false); }

// Series come in the given order, and a missing symbol is a KeyError; an unsorted or repeated
// index is sorted through a one-column frame named "v" that keeps each label's last row, then the
// series is renamed to its symbol and outer-joined.
Frame wide_table(const std::map<std::string, Series>& by_symbol, const std::vector<std::string>& order) {
  std::vector<Series> cols;
  cols.reserve(order.size());
  for (const auto& sym : order) {
    auto it = by_symbol.find(sym);
    if (it == by_symbol.end()) throw KeyError(sym);
    Series s = it->second;
    if (!s.index().is_monotonic_increasing() || !s.index().is_unique()) {
      s = s.sort_index();
      Frame tmp(s.index());
      tmp.set("v", std::move(s).release());
      tmp = tmp.drop_duplicate_index_keep_last();
      s = tmp["v"];
    }
    s.set_name(sym);
    cols.push_back(std::move(s));
  }
  return join_outer(cols);
}

}  // namespace velora
