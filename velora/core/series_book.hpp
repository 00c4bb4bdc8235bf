#pragma once
// A road's book of series over one bar table. A road that asks several modules about the same
// table (the radar evaluating one symbol) hands each of them one book, and a series that two of
// them compute with the same function and parameter from the same column is computed once. A
// module called alone has no book and computes its own, as it always does.
//
// The book keeps a series only when its values are one of the table's double columns, whole:
// the table is the caller's and const for the road, so the same function of them is the same
// series, to the bit. Other values (a copy, a prefix, another table) are computed afresh into
// the caller's own vector. One road, one thread: a book is never shared between threads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velora {

class Frame;

class SeriesBook {
 public:
  // A series of a column and one parameter (a period).
  using Fn = std::vector<double> (*)(std::span<const double> values, std::int64_t param);

  explicit SeriesBook(const Frame& table) : table_(table) {}
  SeriesBook(const SeriesBook&) = delete;
  SeriesBook& operator=(const SeriesBook&) = delete;

  const Frame& table() const noexcept { return table_; }
  // fn(values, param): kept in the book when `values` are one of the table's columns (the span
  // then lives as long as the book), else computed into `own`.
  std::span<const double> series(Fn fn, std::span<const double> values, std::int64_t param,
                                 std::vector<double>& own);

 private:
  struct Entry {
    Fn fn;
    const double* data;
    std::int64_t param;
    std::vector<double> values;  // its buffer stays put when the entries grow
  };
  bool is_column(std::span<const double> values) const;

  const Frame& table_;
  std::vector<Entry> entries_;
};

// fn(values, param) from `book` when there is one, else computed into `own`.
inline std::span<const double> series_of(SeriesBook* book, SeriesBook::Fn fn, std::span<const double> values,
                                         std::int64_t param, std::vector<double>& own) {
  if (book != nullptr) return book->series(fn, values, param, own);
  own = fn(values, param);
  return own;
}

}  // namespace velora
