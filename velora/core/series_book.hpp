#pragma once
// A road's book of series. A road that asks several modules about the same bars (the radar
// evaluating one symbol) hands each of them one book, and a series that two of them compute
// with the same function and parameter from the same values is computed once. A module called
// alone has no book and computes its own, as it always does.
//
// The book knows a series by its function, its parameter and its input values, compared to the
// bit: a module's own copy of a column finds the series another module computed from the
// column itself. Equal inputs to the same function give the same series, to the bit, so what
// the book hands out is what the module would have computed. The book keeps a copy of each
// input to recognise it again, except the columns of the road's table: the road holds that
// table unchanged while the book lives, so its columns are read in place, and a request with
// the very column needs no comparison. It is meant for one road over one table, not as a
// cache. One road, one thread: a book is never shared between threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velora {

class Frame;

class SeriesBook {
 public:
  // A series of one input and one parameter (a period), or of high, low and close.
  using Fn = std::vector<double> (*)(std::span<const double> values, std::int64_t param);
  using Fn3 = std::vector<double> (*)(std::span<const double> high, std::span<const double> low,
                                      std::span<const double> close, std::int64_t param);

  // `table`: the road's bars, unchanged while the book lives (null: every input is copied).
  explicit SeriesBook(const Frame* table = nullptr) : table_(table) {}
  SeriesBook(const SeriesBook&) = delete;
  SeriesBook& operator=(const SeriesBook&) = delete;

  // fn(inputs..., param), computed on the first request; the span lives as long as the book.
  std::span<const double> series(Fn fn, std::span<const double> values, std::int64_t param);
  std::span<const double> series(Fn3 fn, std::span<const double> high, std::span<const double> low,
                                 std::span<const double> close, std::int64_t param);
  // The series `key` names for these values and parameter, made by make() on the first
  // request: for a series made from another series of the book.
  template <class Make>
  std::span<const double> series_made(const void* key, std::span<const double> values, std::int64_t param,
                                      Make&& make) {
    const Inputs in{values, {}, {}};
    if (const Entry* e = find(key, param, in)) return e->values;
    return keep(key, param, in, make());
  }

 private:
  using Inputs = std::array<std::span<const double>, 3>;
  struct Entry {
    const void* fn;
    std::int64_t param;
    Inputs inputs;               // the table's own columns, or views of `copies`
    std::vector<double> copies;  // the other inputs end to end; its buffer moves with the entry
    std::vector<double> values;  // its buffer stays put when the entries grow
  };
  bool is_column(std::span<const double> values) const;
  const Entry* find(const void* fn, std::int64_t param, const Inputs& in) const;
  std::span<const double> keep(const void* fn, std::int64_t param, const Inputs& in, std::vector<double> values);

  const Frame* table_;
  std::vector<Entry> entries_;
};

// fn(values, param) from `book` when there is one, else computed into `own`.
inline std::span<const double> series_of(SeriesBook* book, SeriesBook::Fn fn, std::span<const double> values,
                                         std::int64_t param, std::vector<double>& own) {
  if (book != nullptr) return book->series(fn, values, param);
  own = fn(values, param);
  return own;
}
inline std::span<const double> series_of(SeriesBook* book, SeriesBook::Fn3 fn, std::span<const double> high,
                                         std::span<const double> low, std::span<const double> close,
                                         std::int64_t param, std::vector<double>& own) {
  if (book != nullptr) return book->series(fn, high, low, close, param);
  own = fn(high, low, close, param);
  return own;
}

// The same as a vector of the caller's own: copied from `book` when there is one.
inline std::vector<double> series_values(SeriesBook* book, SeriesBook::Fn fn, std::span<const double> values,
                                         std::int64_t param) {
  if (book == nullptr) return fn(values, param);
  const std::span<const double> kept = book->series(fn, values, param);
  return {kept.begin(), kept.end()};
}
inline std::vector<double> series_values(SeriesBook* book, SeriesBook::Fn3 fn, std::span<const double> high,
                                         std::span<const double> low, std::span<const double> close,
                                         std::int64_t param) {
  if (book == nullptr) return fn(high, low, close, param);
  const std::span<const double> kept = book->series(fn, high, low, close, param);
  return {kept.begin(), kept.end()};
}

// The series modules share through a book, one function per rule: two modules asking for the
// same series must name the same function to find each other's.
namespace shared_series {
std::vector<double> rsi(std::span<const double> close, std::int64_t period);  // ta::RSI
std::vector<double> atr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                        std::int64_t period);  // ta::ATR
// ops::rolling_mean(values, window, 1): a mean wherever the window holds a present value.
std::vector<double> rolling_mean(std::span<const double> values, std::int64_t window);
}  // namespace shared_series

// The MACD lines of the values (ta::MACD with these periods), the three kept together in
// `book`, else computed into `own`. The library's errors pass through, and nothing is kept.
struct MacdLines {
  std::span<const double> macd, signal, hist;
};
MacdLines macd_of(SeriesBook* book, std::span<const double> values, int fast, int slow, int signal,
                  std::array<std::vector<double>, 3>& own);

// ops::rolling_mean(values, window, min_periods) through `book` (its rows with fewer present
// values than min_periods missing), else computed into `own`.
std::span<const double> rolling_mean_of(SeriesBook* book, std::span<const double> values, std::size_t window,
                                        std::size_t min_periods, std::vector<double>& own);

}  // namespace velora
