#pragma once
// The order kernels (median, quantile, percentile rank) by instruction set. The rolling_*
// functions of rolling.hpp take the best path the processor runs; these entry points choose
// one, so that tests can hold every path to the same results.
#include <cstddef>

#include "velora/core/rolling.hpp"

namespace velora::ops::paths {

enum class Isa { portable, avx2, avx512 };  // avx512: AVX-512 F and DQ; both with popcnt

bool supported(Isa isa);  // the processor runs this path
Isa best();               // the path the rolling_* functions take

// As rolling_median, rolling_quantile and rolling_rank_pct, on the given path (a path the
// processor does not run falls back to the portable one).
Values rolling_median(Isa isa, Window x, std::size_t window, std::size_t min_periods);
Values rolling_quantile(Isa isa, Window x, std::size_t window, std::size_t min_periods, double q);
Values rolling_rank_pct(Isa isa, Window x, std::size_t window, std::size_t min_periods);

}  // namespace velora::ops::paths
