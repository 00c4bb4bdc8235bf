#pragma once
// Calendar resampling and period grouping of time-indexed tables.
//
// resample(rule): rule "W-FRI" (Saturday-Friday weeks labelled with the Friday), "ME" (labelled
// with the month's last day), "Y" (labelled with Dec 31). Every bin from the first to the last
// row's bin is emitted, empty ones included (missing for first/last/max/min/mean, 0 for sum
// and count unless min_count asks otherwise).
//
// group_period(freq): freq "W-FRI", "M" or "Y"; only periods that have rows, each labelled with
// its last row's timestamp (the last real trading day).
//
// Input must have an ascending time index (ValueError otherwise). Missing values are skipped by
// every aggregation; first/last are the first/last present values.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"

namespace velora {

enum class Agg { First, Last, Max, Min, Sum, Mean, Count };

struct AggSpec {
  std::string column;  // source double column; the output column has the same name
  Agg agg;
  std::size_t min_count = 0;  // Sum: fewer present values than this gives NaN
};

Frame resample(const Frame& frame, std::string_view rule, const std::vector<AggSpec>& aggs);
Series resample(const Series& s, std::string_view rule, Agg agg, std::size_t min_count = 0);
Frame group_period(const Frame& frame, std::string_view freq, const std::vector<AggSpec>& aggs);
Series group_period(const Series& s, std::string_view freq, Agg agg, std::size_t min_count = 0);

// group_period in parts, for callers that keep the bars in their own memory. period_ends:
// the periods of ascending timestamps without missing ones, each as one past its last row
// (the labels are the timestamps just before). aggregate_periods: one aggregation of a
// column over those periods into `out` (one value per period; ValueError when the lengths
// do not fit).
std::vector<std::size_t> period_ends(std::span<const Timestamp> ts, std::string_view freq);
void aggregate_periods(std::span<const double> values, std::span<const std::size_t> ends, Agg agg,
                       std::span<double> out, std::size_t min_count = 0);
// group_period over periods already found (period_ends of the table's index, whose rows it
// takes in place): for a caller that aggregates more over the same periods.
Frame group_periods_of(const Frame& frame, std::span<const std::size_t> ends, const std::vector<AggSpec>& aggs);

// True when resample and group_period take the rows as they stand (dates in ascending order,
// none missing): their periods are then period_ends of the index, over the rows in place.
bool groups_rows_in_place(const Index& index);
// OHLCV: first open, max high, min low, last close, summed volume (and amount when present).
// Columns absent from the input are absent from the output.
Frame resample_ohlcv(const Frame& bars, std::string_view rule = "W-FRI");
Frame group_period_ohlcv(const Frame& bars, std::string_view freq = "W-FRI");

// The bin label of a timestamp under a rule ("W-FRI", "ME"/"M", "Y"); ValueError for others.
Timestamp period_label(Timestamp t, std::string_view rule);

}  // namespace velora
