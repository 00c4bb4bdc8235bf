#pragma once
// IWYU pragma: private, include "velora/setup_lifecycle.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/setup_lifecycle.hpp" instead.
// Shared steps of the lifecycle's source files.
#include <span>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/setup_lifecycle_models.hpp"

namespace velora::setup_lifecycle::detail {

// A column of `df` with gaps filled forward, then leading gaps backward (KeyError when absent).
std::vector<double> filled_column(const Frame& df, std::string_view name);
// The volume baseline of bar i: the 20-bar average when it is a positive number, else the
// mean of the volumes of bars max(0, i - 19) .. i.
double volume_baseline(std::span<const double> volume, std::span<const double> volume_ma, std::size_t i);
// volume[i] / baseline, or 1.0 when the baseline is not positive.
double volume_ratio(std::span<const double> volume, std::span<const double> volume_ma, std::size_t i);
// Position of the close in the bar's range, the range widened by 0.000001.
double range_position(double close, double high, double low);
// The date text of row i: "%Y-%m-%d" for a time label, else the first ten characters of the
// label's text.
std::string row_date(const Frame& df, std::size_t i);
// Sorts the five stage lists in place: sprouts by (vol_ratio, tech_score), the others by
// tech_score; descending, stable, NaN last.
void sort_stage_lists(setup_lifecycle_models::OpportunityTrackingBook& book);

}  // namespace velora::setup_lifecycle::detail
