#pragma once
// A table: one index and named columns in insertion order. Double columns carry analytics
// (NaN = missing); text and integer columns carry result tables. A daily bar table is a
// Frame indexed by Timestamp with double columns open, high, low, close, volume [, amount].
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velora/core/index.hpp"
#include "velora/core/column_values.hpp"
#include "velora/core/series.hpp"
#include "velora/core/shared_table.hpp"

namespace velora {

enum class ColumnType { Double, Int, Text };

// A text column stored as small codes into a shared list of its distinct texts: the form for
// columns that take few values (states, zones, regimes), 4 bytes a row instead of a string.
struct CodedText {
  using Code = std::uint32_t;
  std::vector<Code> codes;
  std::shared_ptr<const std::vector<std::string>> texts;  // never written once shared
};

// The shared texts of a coded column whose codes run 0..count-1, `text(code)` each: built once
// per column kind and kept in a static, so every table of that kind shares them.
template <class Text>
std::shared_ptr<const std::vector<std::string>> code_texts(std::size_t count, Text&& text) {
  auto texts = std::make_shared<std::vector<std::string>>();
  texts->reserve(count);
  for (std::size_t code = 0; code < count; ++code) texts->emplace_back(text(code));
  return texts;
}

namespace column_storage {

struct CodedColumn {
  ColumnValues<CodedText::Code> codes;
  std::shared_ptr<const std::vector<std::string>> texts;
};

}  // namespace column_storage

// A read-only view of a text column, whichever way it is stored. Valid while the column is
// neither replaced nor dropped and the Frame lives.
class TextView {
 public:
  using value_type = std::string;
  using size_type = std::size_t;
  using const_reference = const std::string&;
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    const_iterator() = default;
    const_iterator(const TextView& v, std::size_t i) : plain_(v.plain_), codes_(v.codes_), texts_(v.texts_), i_(i) {}
    reference operator*() const { return at(i_); }
    pointer operator->() const { return &at(i_); }
    reference operator[](difference_type k) const { return at(i_ + static_cast<std::size_t>(k)); }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { auto t = *this; --i_; return t; }
    const_iterator& operator+=(difference_type k) { i_ += static_cast<std::size_t>(k); return *this; }
    const_iterator& operator-=(difference_type k) { i_ -= static_cast<std::size_t>(k); return *this; }
    friend const_iterator operator+(const_iterator a, difference_type k) { return a += k; }
    friend const_iterator operator+(difference_type k, const_iterator a) { return a += k; }
    friend const_iterator operator-(const_iterator a, difference_type k) { return a -= k; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const std::string& at(std::size_t i) const { return plain_ ? plain_[i] : texts_[codes_[i]]; }
    // The view's pointers, not the view: an iterator outlives the view it came from.
    const std::string* plain_ = nullptr;
    const CodedText::Code* codes_ = nullptr;
    const std::string* texts_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;

  TextView() = default;
  explicit TextView(const std::vector<std::string>& plain) : plain_(plain.data()), size_(plain.size()) {}
  TextView(const CodedText::Code* codes, std::size_t size, const std::vector<std::string>& texts)
      : codes_(codes), texts_(texts.data()), size_(size) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::string& operator[](std::size_t i) const { return plain_ ? plain_[i] : texts_[codes_[i]]; }
  const std::string& front() const { return (*this)[0]; }
  const std::string& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {*this, 0}; }
  const_iterator end() const { return {*this, size_}; }
  std::vector<std::string> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const TextView& a, const TextView& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const TextView& a, const std::vector<std::string>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  const std::string* plain_ = nullptr;  // set for a column of strings
  const CodedText::Code* codes_ = nullptr;
  const std::string* texts_ = nullptr;
  std::size_t size_ = 0;
};

// A copy of a span's values (a column or a Series read out into a vector of one's own).
template <class T>
std::vector<std::remove_const_t<T>> to_vector(std::span<T> values) {
  return {values.begin(), values.end()};
}

class Frame {
 public:
  using Data = std::variant<column_storage::ColumnValues<double>, column_storage::ColumnValues<std::int64_t>,
                            std::vector<std::string>, column_storage::CodedColumn>;
  struct Column {
    std::string name;
    Data data;
    ColumnType type() const noexcept;
    // The values (TypeError when the column is of another type).
    std::span<const double> doubles() const;
    std::span<const std::int64_t> ints() const;
    TextView text() const;
    // True when the values are a slice of a block shared with sibling columns.
    bool in_block() const noexcept;
  };

  Frame() = default;
  explicit Frame(Index index);
  // Double columns in the order given; each must have the index's length (ValueError).
  Frame(Index index, std::vector<std::pair<std::string, std::vector<double>>> columns);

  // Shape.
  // Readers of a temporary table get the member itself, moved out: a reference would dangle.
  const Index& index() const& noexcept { return index_; }
  Index index() && noexcept { return std::move(index_); }
  void set_index(Index index);  // same length, else ValueError
  std::size_t rows() const noexcept { return index_.size(); }
  std::size_t num_columns() const noexcept { return columns_.size(); }
  bool empty() const noexcept { return rows() == 0 || columns_.empty(); }
  std::vector<std::string> columns() const;
  bool has_column(std::string_view name) const;
  ColumnType column_type(std::string_view name) const;  // KeyError when absent
  const std::vector<Column>& raw_columns() const& noexcept { return columns_; }
  std::vector<Column> raw_columns() && noexcept { return std::move(columns_); }

  // Columns. Setting adds at the end or replaces in place. Length must match rows()
  // (ValueError); a Series on another index is reindexed onto this one (exact labels).
  void set(std::string name, std::vector<double> values);
  void set(std::string name, const Series& s);
  void set_int(std::string name, std::vector<std::int64_t> values);
  void set_text(std::string name, std::vector<std::string> values);
  // Copies of another column's values.
  void set(std::string name, std::span<const double> values) { set(std::move(name), std::vector<double>(values.begin(), values.end())); }
  void set_int(std::string name, std::span<const std::int64_t> values) {
    set_int(std::move(name), std::vector<std::int64_t>(values.begin(), values.end()));
  }
  void set_text(std::string name, TextView values) { set_text(std::move(name), values.to_vector()); }
  // A coded text column: every code must index `texts` (ValueError).
  void set_text(std::string name, CodedText values);
  void drop(std::string_view name);  // KeyError when absent
  void rename(std::string_view from, std::string to);

  // Double column access (KeyError when absent, TypeError when not a double column).
  // A view is asked only of a living table: one of a temporary would dangle once the
  // expression ends, so those overloads are deleted (name the table first).
  std::span<const double> values(std::string_view name) const&;
  // Writes go through the elements; the span is const so that `t.values("x") = v`, which would
  // only rebind a temporary and leave the column as it was, does not compile (use set()).
  const std::span<double> values(std::string_view name) &;
  std::span<const double> values(std::string_view name) && = delete;
  Series operator[](std::string_view name) const;  // a copy with this index and the name
  Series col(std::string_view name) const { return (*this)[name]; }
  double at(std::size_t row, std::string_view name) const;
  std::span<const std::int64_t> ints(std::string_view name) const&;
  std::span<const std::int64_t> ints(std::string_view name) && = delete;
  TextView text(std::string_view name) const&;
  TextView text(std::string_view name) && = delete;
  // A cell of any type as text (shortest round-trip for doubles, "" for NaN).
  std::string cell_text(std::size_t row, std::string_view name) const;

  // Column and row selection (copies).
  Frame select(const std::vector<std::string>& names) const;  // KeyError for any absent
  Frame slice(std::size_t begin, std::size_t end) const;
  Frame head(std::size_t n) const;
  Frame tail(std::size_t n) const;
  Frame take(std::span<const std::size_t> rows) const;
  Frame iloc_row(std::ptrdiff_t pos) const;  // one-row frame, negative from the end
  Frame asof(Timestamp t) const;             // rows with index <= t
  Frame loc_range(Timestamp first, Timestamp last) const;  // first <= index <= last, ascending index

  // Cleaning.
  enum class How { Any, All };
  // Drops rows with missing doubles (only subset columns when given; text and int cells
  // are never missing).
  Frame dropna(How how = How::Any, const std::vector<std::string>& subset = {}) const;
  Frame sort_index() const;  // stable; missing timestamps first
  Frame drop_duplicate_index_keep_last() const;
  // Rows with a missing timestamp removed.
  Frame drop_nat() const;
  // Reads a column into a time index by read_dates (unreadable cells become kNaT) and
  // removes it.
  Frame with_date_index(std::string_view column = "date") const;

  // Applies fn to every double column, keeping other columns as they are.
  Frame map_columns(const std::function<Series(const Series&)>& fn) const;

  // Row-wise statistics over the double columns (NaN skipped).
  Series row_count() const;
  Series row_sum() const;  // 0 for an all-missing row
  Series row_mean() const;
  Series row_std(int ddof = 1) const;
  Series row_max() const;
  Series row_min() const;
  Series row_nlargest_mean(std::size_t n) const;  // mean of the n largest present values
  // Ranks within each row (axis = columns), average ties.
  Frame rank_rows(bool pct = false) const;

  // Text output. Index column named index_name; dates as "%Y-%m-%d", or with the time of
  // day when any label has one; numbers in shortest round-trip form; NaN as "" in CSV and
  // "nan" in Markdown.
  std::string to_csv(std::string_view index_name = "date", bool write_index = true) const;
  void to_csv_file(const std::filesystem::path& path, std::string_view index_name = "date",
                   bool write_index = true) const;
  std::string to_markdown(std::string_view index_name = "date", bool write_index = true) const;
  // Reads a CSV with a date column into the index, rows kept in file order (an unreadable
  // date becomes kNaT: see drop_nat / sort_index). A column whose every cell is a number or
  // empty becomes a double column (empty -> NaN); any other column stays text. A column
  // name that appears twice in the header is a ValueError.
  static Frame read_csv(const std::filesystem::path& path, std::string_view date_column = "date");
  static Frame from_csv_text(std::string_view text, std::string_view date_column = "date");

 private:
  friend class FrameBuilder;
  const Column* find_column(std::string_view name) const;
  Column* find_column(std::string_view name);
  const Column& column(std::string_view name) const;
  void check_length(std::size_t n, std::string_view name) const;

  Index index_;
  std::vector<Column> columns_;
};

// Makes a table whose columns share one block: room for `doubles` double, `ints` integer and
// `coded_texts` coded text columns of index.size() rows, taken in one allocation. Each add_*
// appends a column (in call order) and hands out its values to write; they start unset, so the
// caller writes every one. finish() hands the table over; every code must index its texts.
class FrameBuilder {
 public:
  FrameBuilder(Index index, std::size_t doubles, std::size_t ints, std::size_t coded_texts);
  std::span<double> add(std::string name);
  std::span<std::int64_t> add_int(std::string name);
  std::span<CodedText::Code> add_coded_text(std::string name, std::shared_ptr<const std::vector<std::string>> texts);
  Frame finish() &&;  // ValueError for a code without its text

 private:
  void check_new(const std::string& name, std::size_t& used, std::size_t room) const;
  Frame frame_;
  std::shared_ptr<double[]> block_;
  double* next_double_ = nullptr;  // the next free slot of each region
  double* next_int_ = nullptr;
  double* next_code_ = nullptr;
  std::size_t doubles_, ints_, coded_texts_;
  std::size_t used_doubles_ = 0, used_ints_ = 0, used_coded_texts_ = 0;
};

// The KeyError for a column a table lacks: the quoted name, then the columns the table has,
// "'date': the table has columns Date, Open, High, Low, Close, Volume" (a wide table's first
// twenty and their count). The message is built here, when thrown, never on a found column.
[[noreturn]] void throw_missing_column(std::string_view name, const std::vector<std::string>& columns);

// The dates of a column of any type: text through time::parse_general_date, numbers as compact
// YYYYMMDD dates (20240102); an unreadable cell is kNaT. KeyError when the column is absent.
// (Which column dates a table, and how an operation takes it: bar_dates.hpp.)
std::vector<Timestamp> read_dates(const Frame& df, std::string_view column);

// A table that may be missing, read in place: null reads as a table without rows (a shared
// empty one, never a copy of anything).
const Frame& table_or_empty(const Frame* table) noexcept;
// A table the caller keeps alive through the call, handed to an options struct that holds
// shared tables: a handle that owns nothing (no copy, no allocation). Null stays null.
inline std::shared_ptr<const Frame> borrowed_table(const Frame* table) noexcept {
  return std::shared_ptr<const Frame>(std::shared_ptr<const Frame>(), table);
}

// The numbers of a column of any type: doubles as they are, integers converted, text read as
// a CSV cell (csv::parse_double; an unreadable cell is NaN). KeyError when the column is absent.
std::vector<double> numeric_values(const Frame& df, std::string_view column);

// The rows of a time index in clean order: rows without a date left out, the rest ascending
// (stable), and unless `keep_repeated` only the last row of each repeated date. nullopt when
// that is every row in its own order, i.e. the index is clean already.
std::optional<std::vector<std::size_t>> clean_row_order(const Index& index, bool keep_repeated = false);
// A table on a clean time index (clean_row_order): `df` itself when it is clean already, else
// one copy of the clean rows, held in `storage`. A row-number index is a TypeError.
const Frame& clean_time_index(const Frame& df, std::optional<Frame>& storage, bool keep_repeated = false);

// Joins on the union of dates (outer) or their intersection (inner); columns in the order of
// the inputs, missing where a Series lacks the date. Series names are the column names.
Frame join_outer(const std::vector<Series>& columns);
Frame join_inner(const std::vector<Series>& columns);
// One column per symbol, outer-joined on dates, columns in the given order (KeyError for a
// symbol absent from the map).
Frame wide_table(const std::map<std::string, Series>& by_symbol, const std::vector<std::string>& order);

}  // namespace velora
