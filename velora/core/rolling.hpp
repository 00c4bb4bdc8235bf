#pragma once
// Window and sequence kernels over contiguous doubles (NaN = missing). Each returns a new
// vector of the input's length and makes one pass over the input. Series and Frame wrap
// these; indicator code may call them directly on raw arrays.
//
// Rolling windows count positions (a window of w covers the last w rows, present or not);
// a result needs at least min_periods present values in its window, else it is NaN.
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "velora/core/numbers.hpp"

namespace velora {

namespace ops {

using Values = std::vector<double>;
using Window = std::span<const double>;

Values rolling_sum(Window x, std::size_t window, std::size_t min_periods);
Values rolling_mean(Window x, std::size_t window, std::size_t min_periods);
Values rolling_var(Window x, std::size_t window, std::size_t min_periods, int ddof = 1);
Values rolling_std(Window x, std::size_t window, std::size_t min_periods, int ddof = 1);
Values rolling_min(Window x, std::size_t window, std::size_t min_periods);
Values rolling_max(Window x, std::size_t window, std::size_t min_periods);
Values rolling_count(Window x, std::size_t window);  // present values in each window
Values rolling_median(Window x, std::size_t window, std::size_t min_periods);
// Linear interpolation between order statistics, q in [0, 1].
Values rolling_quantile(Window x, std::size_t window, std::size_t min_periods, double q);
// Percentile rank of the window's last value among the window's present values (average
// ties, rank / count); NaN when the last value is missing.
Values rolling_rank_pct(Window x, std::size_t window, std::size_t min_periods);
// rolling_rank_pct(x, window, min_periods).back() from the last window alone, for a caller
// that reads only the last row (NaN for an empty x).
double last_rank_pct(Window x, std::size_t window, std::size_t min_periods);
// Pearson correlation over windows where both are present.
Values rolling_corr(Window x, Window y, std::size_t window, std::size_t min_periods);
// fn sees the window's values as stored (NaN included), called once min_periods present
// values are in the window.
Values rolling_apply(Window x, std::size_t window, std::size_t min_periods,
                     const std::function<double(std::span<const double>)>& fn);

Values expanding_sum(Window x, std::size_t min_periods);
Values expanding_mean(Window x, std::size_t min_periods);
Values expanding_var(Window x, std::size_t min_periods, int ddof = 1);
Values expanding_std(Window x, std::size_t min_periods, int ddof = 1);
Values expanding_min(Window x, std::size_t min_periods);
Values expanding_max(Window x, std::size_t min_periods);

// Exponentially weighted mean. Exactly one of span (>= 1), com (>= 0), alpha (0 < a <= 1).
struct Ewm {
  std::optional<double> span = std::nullopt;
  std::optional<double> com = std::nullopt;
  std::optional<double> alpha = std::nullopt;
  bool adjust = true;
  bool ignore_na = false;
  std::size_t min_periods = 0;

  double resolved_alpha() const;  // ValueError unless exactly one valid parameter is given
};
Values ewm_mean(Window x, const Ewm& options);

// Sequence operations. Positive n looks back, negative n looks ahead.
Values shift(Window x, long n);
Values diff(Window x, long n = 1);
// x[i] / x[i-n] - 1; with fill, missing values are forward-filled first (the result is still
// computed at those rows, so a filled row after a price yields 0).
Values pct_change(Window x, long n = 1, bool fill = true);
// limit: at most this many consecutive missing values filled (nullopt = no limit).
Values ffill(Window x, std::optional<std::size_t> limit = std::nullopt);
Values bfill(Window x, std::optional<std::size_t> limit = std::nullopt);
Values fillna(Window x, double value);
// Running extremes and sum skipping missing values; missing input stays missing.
Values cummax(Window x);
Values cummin(Window x);
Values cumsum(Window x);
// Ranks 1..n of present values, ties averaged; pct divides by the number of present values.
Values rank(Window x, bool pct = false);

}  // namespace ops
}  // namespace velora
