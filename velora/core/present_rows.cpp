#include "velora/core/present_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora::ops {

PresentRows::PresentRows(std::initializer_list<std::span<const double>> columns) {
  for (auto col : columns) n_ = std::max(n_, col.size());
  rows_.reserve(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    bool ok = true;
    for (auto col : columns) ok = ok && (col.empty() || !std::isnan(col[i]));
    if (ok) rows_.push_back(i);
  }
  contiguous_ = rows_.empty() || (rows_.back() - rows_.front() + 1 == rows_.size() && rows_.back() + 1 == n_);
}

std::vector<double> PresentRows::take(std::span<const double> x) const {
  std::vector<double> out(rows_.size());
  for (std::size_t k = 0; k < rows_.size(); ++k) out[k] = x[rows_[k]];
  return out;
}

std::vector<double> PresentRows::spread(std::span<const double> values) const {
  std::vector<double> out(n_, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    const std::size_t end = k + 1 < rows_.size() ? rows_[k + 1] : n_;
    for (std::size_t i = rows_[k]; i < end; ++i) out[i] = values[k];
  }
  return out;
}

}  // namespace velora::ops
