#pragma once
// Computing over the present rows of a table and mapping the answer back. The indicator
// library carries one missing input forward to the end of its output; run over the rows
// where every input is present instead, a smoothing resumes right after a gap.
#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

namespace velora::ops {

class PresentRows {
 public:
  // The rows where every column is present (the columns have one length; empty columns
  // are ignored).
  explicit PresentRows(std::initializer_list<std::span<const double>> columns);

  // No row after the first present one is missing: a computation on the columns themselves
  // is then the same, so callers skip the copies.
  bool contiguous() const noexcept { return contiguous_; }
  std::size_t size() const noexcept { return count_; }
  // Position of the k-th present row.
  std::size_t row(std::size_t k) const { return contiguous_ ? first_ + k : rows_[k]; }

  // The column's values on the present rows, in order.
  std::vector<double> take(std::span<const double> x) const;
  // A full-length column from one value per present row: a missing row carries the value
  // of the last present row before it (NaN before the first).
  std::vector<double> spread(std::span<const double> values) const;

 private:
  std::vector<std::size_t> rows_;  // listed only when not contiguous
  std::size_t n_ = 0, first_ = 0, count_ = 0;
  bool contiguous_ = true;
};

}  // namespace velora::ops
