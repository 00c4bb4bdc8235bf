#include "velora/core/present_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora::ops {

namespace {

// Whether x holds a NaN from `from` on: one branch-free count over the column.
bool any_missing(std::span<const double> x, std::size_t from) {
  std::size_t missing = 0;
  for (std::size_t i = from; i < x.size(); ++i) missing += x[i] != x[i];
  return missing != 0;
}

}  // namespace

PresentRows::PresentRows(std::initializer_list<std::span<const double>> columns) {
  for (auto col : columns) n_ = std::max(n_, col.size());
  // The usual table has no gap: each column missing only in a leading run. Then the first row
  // where all are present is the end of the longest run (before it that column is missing),
  // and no row list is kept.
  std::size_t start = 0;
  for (auto col : columns) {
    std::size_t lead = 0;
    while (lead < col.size() && std::isnan(col[lead])) ++lead;
    start = std::max(start, lead);
  }
  const bool gapless = std::none_of(columns.begin(), columns.end(), [&](std::span<const double> col) {
    return !col.empty() && any_missing(col, start);
  });
  if (gapless) {
    first_ = std::min(start, n_);
    count_ = n_ - first_;
    return;
  }
  auto present = [&](std::size_t i) {
    for (auto col : columns)
      if (!col.empty() && std::isnan(col[i])) return false;
    return true;
  };
  first_ = 0;
  while (first_ < n_ && !present(first_)) ++first_;
  std::size_t i = first_;
  while (i < n_ && present(i)) ++i;
  count_ = i - first_;
  contiguous_ = i == n_;
  if (contiguous_) return;
  rows_.reserve(n_ - first_);
  for (std::size_t r = first_; r < n_; ++r)
    if (present(r)) rows_.push_back(r);
  count_ = rows_.size();
}

std::vector<double> PresentRows::take(std::span<const double> x) const {
  std::vector<double> out(count_);
  for (std::size_t k = 0; k < count_; ++k) out[k] = x[row(k)];
  return out;
}

std::vector<double> PresentRows::spread(std::span<const double> values) const {
  std::vector<double> out(n_, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t k = 0; k < count_; ++k) {
    const std::size_t end = k + 1 < count_ ? row(k + 1) : n_;
    for (std::size_t i = row(k); i < end; ++i) out[i] = values[k];
  }
  return out;
}

}  // namespace velora::ops
