#pragma once
// IWYU pragma: private, include "velora/us_sector_rotor.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_sector_rotor.hpp" instead.
// Shared by the us_sector_rotor sources: the relative strength over reusable buffers, the
// momentum order, and column access without copies.
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "velora/us_sector_rotor.hpp"

namespace velora::us_sector_rotor::detail {

inline constexpr std::size_t kMinRows = 20;  // rows a snapshot needs (benchmark and ETF)

// Buffers of one snapshot, reused from ETF to ETF.
struct StrengthBuffers {
  std::vector<double> ratio, smooth;
};

// compute_us_relative_strength, writing into `buffers`.
std::tuple<double, double, double> relative_strength(std::span<const double> target_close,
                                                     std::span<const double> bench_close, int smooth_period,
                                                     int slope_period, int pct_window, StrengthBuffers& buffers);

// Best momentum first; NaN scores after every number; ties keep their order. Sets rank.
void rank_by_momentum(std::vector<USSectorMetric>& metrics);

// A column as doubles: the column itself when it holds doubles, else its numbers kept in
// `storage`. KeyError when absent.
std::span<const double> double_column(const Frame& df, std::string_view name, std::vector<double>& storage);

// Row of `t` in an ascending time index (first match), or npos.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t row_of(const Index& index, Timestamp t);

// The result of a run: the equity values of the test bars (dated by `dates`), the trades,
// the benchmark's whole close column and the first test bar's calendar position.
USSectorRotorBacktestResult backtest_figures(std::span<const double> equity, std::span<const Timestamp> dates,
                                             std::vector<USSectorTrade> trades, std::span<const double> bench_close,
                                             std::size_t start_idx, double initial_capital);

}  // namespace velora::us_sector_rotor::detail
