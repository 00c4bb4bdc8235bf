#pragma once
// IWYU pragma: private, include "velora/us_mood.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_mood.hpp" instead.
// The module's private steps: the rolling percentile rank behind every heat dimension, and
// the two scores on tables whose dates are checked already.
#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"

namespace velora::us_mood {

// Percentile rank of each value among the present values of its trailing window (the row and
// up to window - 1 rows before it), ties averaged, rank / count. Rows it cannot rank (fewer
// than min(min_history, max(5, n / 4)) present values in the window, or a missing value of
// their own) are 0.5. An empty series comes back empty. That minimum count above `window` is
// a ValueError (window 10 on 44 rows or more), as is a window below 1 or a negative
// min_history.
Series _rolling_rank_pct(const Series& series, int window = 250, int min_history = 20);

// compute_single_us_heat_score and compute_us_regime_heat_temperature on a table whose dates
// the caller has checked (or sorted) already: the library's own callers, which must not
// check a table twice.
Series heat_score(const Frame& df, int window = 250);
Series regime_heat_temperature(const Frame& spy_df, int window = 250);

}  // namespace velora::us_mood
