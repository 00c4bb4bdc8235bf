#pragma once
// One labelled column of doubles; NaN is missing. Operations return new Series.
//
// Storage: a Series holds its values either in a vector of its own or as one slice of a block
// shared with sibling Series made together (Series::sharing: the outputs of one indicator call,
// one allocation however many outputs; separately freed large vectors are what glibc hands back
// to the system, to fault them in again on the next call). Either way the values are the
// Series' own:
// - slices of one block never overlap, and copying a Series copies its values into a vector of
//   the copy's own, so two Series never see each other's values and writing through values()
//   is safe;
// - moving a Series moves its vector or its slice, never the values;
// - the block is freed when the last of its slices goes (a shared count per block).
// values() is a span over them; to_vector() copies them out, std::move(s).release() hands over
// the Series' own vector without copying (a slice is copied out).
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/column_values.hpp"
#include "velora/core/index.hpp"
#include "velora/core/rolling.hpp"

namespace velora {

class Series;

// How reindex fills labels absent from the source.
enum class Fill { None, Forward, Backward };

// s.rolling(w, minp).mean() ... A Rolling refers to its Series: use it within the
// expression (or while the Series lives).
class Rolling {
 public:
  Rolling(const Series& s, std::size_t window, std::size_t min_periods);
  Series sum() const;
  Series mean() const;
  Series var(int ddof = 1) const;
  Series std(int ddof = 1) const;
  Series min() const;
  Series max() const;
  Series count() const;
  Series median() const;
  Series quantile(double q) const;
  Series rank_pct() const;  // percentile rank of the last value (average ties)
  Series corr(const Series& other) const;
  Series apply(const std::function<double(std::span<const double>)>& fn) const;

 private:
  const Series* s_;
  std::size_t window_;
  std::size_t min_periods_;
};

class Expanding {
 public:
  Expanding(const Series& s, std::size_t min_periods);
  Series sum() const;
  Series mean() const;
  Series var(int ddof = 1) const;
  Series std(int ddof = 1) const;
  Series min() const;
  Series max() const;

 private:
  const Series* s_;
  std::size_t min_periods_;
};

class Series {
 public:
  Series() = default;
  // Takes the vector over (no copy).
  Series(Index index, std::vector<double> values, std::string name = {});
  // Row-number index 0 .. n-1.
  explicit Series(std::vector<double> values, std::string name = {});
  static Series constant(Index index, double value, std::string name = {});
  // K Series on `index` whose values are consecutive slices of one new block. The values start
  // unset: the caller writes every one (through values()) before anything reads them.
  template <std::size_t K>
  static std::array<Series, K> sharing(const Index& index);

  Series(const Series& other) = default;
  // A moved-from Series is empty: no values and an empty index.
  Series(Series&& other) noexcept;
  Series& operator=(const Series& other) = default;
  Series& operator=(Series&& other) noexcept;
  ~Series() = default;

  // Access.
  // Readers of a temporary Series get the member itself, moved out: a reference would dangle.
  const Index& index() const& noexcept { return index_; }
  Index index() && noexcept { return std::move(index_); }
  // Views are asked only of a living Series: one of a temporary would dangle once the
  // expression ends, so those overloads are deleted (name the Series first).
  std::span<const double> values() const& noexcept { return values_.span(); }
  // const: `s.values() = other` would rebind a temporary span and leave the Series unchanged,
  // so it does not compile; writes go through the elements.
  const std::span<double> values() & noexcept { return values_.span(); }
  std::span<const double> values() && = delete;
  std::span<const double> span() const& noexcept { return values_.span(); }
  std::span<const double> span() && = delete;
  std::vector<double> to_vector() const { return {values_.data(), values_.data() + values_.size()}; }
  // The values as a vector, moved out when the Series owns one; the Series is left empty.
  std::vector<double> release() &&;
  const std::string& name() const& noexcept { return name_; }
  std::string name() && noexcept { return std::move(name_); }
  void set_name(std::string name) { name_ = std::move(name); }
  Series renamed(std::string name) const;
  std::size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.size() == 0; }
  double operator[](std::size_t i) const { return values_.data()[i]; }
  double& operator[](std::size_t i) { return values_.data()[i]; }
  double iloc(std::ptrdiff_t pos) const;  // negative from the end; IndexError out of range
  double loc(Timestamp t) const;          // KeyError when absent
  Timestamp time(std::size_t i) const { return index_.timestamp(i); }
  // Positions of the first / last present value.
  std::optional<std::size_t> first_valid() const;
  std::optional<std::size_t> last_valid() const;

  // Rows.
  Series slice(std::size_t begin, std::size_t end) const;
  Series head(std::size_t n) const;
  Series tail(std::size_t n) const;
  Series take(std::span<const std::size_t> rows) const;
  Series asof(Timestamp t) const;  // rows with index <= t
  Series dropna() const;
  Series sort_index() const;       // stable

  // Reductions, skipping missing values (NaN when nothing to reduce, except sum/count).
  std::size_t count() const;
  double sum(std::size_t min_count = 0) const;
  double mean() const;
  double var(int ddof = 1) const;
  double std(int ddof = 1) const;
  double min() const;
  double max() const;
  double median() const;
  double quantile(double q) const;

  // Sequence operations (see ops::).
  Series shift(long n = 1) const;
  Series diff(long n = 1) const;
  Series pct_change(long n = 1, bool fill = true) const;
  Series ffill(std::optional<std::size_t> limit = std::nullopt) const;
  Series bfill(std::optional<std::size_t> limit = std::nullopt) const;
  Series fillna(double value) const;
  Series clip(std::optional<double> lower, std::optional<double> upper) const;
  Series abs() const;
  Series cummax() const;
  Series cummin() const;
  Series cumsum() const;
  Series rank(bool pct = false) const;
  Series isna() const;   // 1.0 where missing, else 0.0
  Series notna() const;
  // Keeps values where cond is true (non-zero, not NaN), else other.
  Series where(const Series& cond, double other = kNaN) const;
  Series map(const std::function<double(double)>& fn) const;

  // Windows; min_periods defaults to the window.
  Rolling rolling(std::size_t window, std::optional<std::size_t> min_periods = std::nullopt) const;
  Expanding expanding(std::size_t min_periods = 1) const;
  Series ewm_mean(const ops::Ewm& options) const;

  // Onto another index: exact label match, or the last earlier / first later label's value.
  Series reindex(const Index& target, Fill fill = Fill::None) const;

 private:
  // A slice [offset, offset + index.size()) of block.
  Series(Index index, const std::shared_ptr<double[]>& block, std::size_t offset);
  static std::shared_ptr<double[]> new_block(std::size_t size);

  Index index_;
  column_storage::ColumnValues<double> values_;
  std::string name_;
};

template <std::size_t K>
std::array<Series, K> Series::sharing(const Index& index) {
  const std::size_t n = index.size();
  const std::shared_ptr<double[]> block = new_block(K * n);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Series, K>{Series(index, block, I * n)...};
  }(std::make_index_sequence<K>{});
}

// Element-wise arithmetic. Two Series on different indexes are aligned on the union of their
// labels first (missing where either side lacks the label). The result keeps the left name.
Series operator+(const Series& a, const Series& b);
Series operator-(const Series& a, const Series& b);
Series operator*(const Series& a, const Series& b);
Series operator/(const Series& a, const Series& b);
Series operator+(const Series& a, double b);
Series operator-(const Series& a, double b);
Series operator*(const Series& a, double b);
Series operator/(const Series& a, double b);
Series operator+(double a, const Series& b);
Series operator-(double a, const Series& b);
Series operator*(double a, const Series& b);
Series operator/(double a, const Series& b);
Series operator-(const Series& a);

// Comparisons give 1.0 / 0.0; any comparison with NaN is false (0.0), != with NaN is true.
Series operator<(const Series& a, const Series& b);
Series operator<=(const Series& a, const Series& b);
Series operator>(const Series& a, const Series& b);
Series operator>=(const Series& a, const Series& b);
Series operator<(const Series& a, double b);
Series operator<=(const Series& a, double b);
Series operator>(const Series& a, double b);
Series operator>=(const Series& a, double b);
Series eq(const Series& a, double b);
Series ne(const Series& a, double b);
// Logical and / or / not of 1.0/0.0 masks (NaN counts as false).
Series operator&(const Series& a, const Series& b);
Series operator|(const Series& a, const Series& b);
Series operator!(const Series& a);

// Element-wise max / min that carry NaN (either side missing -> missing).
Series maximum(const Series& a, const Series& b);
Series minimum(const Series& a, const Series& b);
Series maximum(const Series& a, double b);
Series minimum(const Series& a, double b);

}  // namespace velora
