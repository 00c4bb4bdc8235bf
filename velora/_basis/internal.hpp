#pragma once
// IWYU pragma: private, include "velora/_basis.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/_basis.hpp" instead.
// Shared pieces of the _basis implementation files (not part of the public interface).
#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "velora/_basis.hpp"

namespace velora::ops {
class PresentRows;
}  // namespace velora::ops

namespace velora::_basis::detail {

inline bool present(double x) { return !std::isnan(x); }

// The public operations of the same names without the check of the dates, for a caller that
// has checked them already: a road asking several modules about one table, a replay or a
// simulation over the prefixes of a checked table (the check would make its loop quadratic).
// pre_screen_and_scan trusts its benchmark as well.
Value detect_right_side_state(const Frame& df, const RightSideOptions& options = {});
Frame detect_right_side_state_series(const Frame& df, const RightSideOptions& options = {});
Value detect_side_state(const Frame& df, const SideStateOptions& options, SideBar& last);
Frame calculate_support_resistance(const Frame& df);
Series calculate_obv(const Frame& df);
Value detect_volume_status(const Frame& df);
Frame detect_candle_patterns(const Frame& rows);
Value confirm_bearish_reversal(const Frame& df, std::ptrdiff_t position);
Value get_recent_bullish_patterns(const Frame& df, int lookback = 5, const BullishPatternOptions& options = {});
Value pre_screen_and_scan(const Frame& df, const PreScreenOptions& options = {});

// Indicator library calls: full-length outputs, NaN during warm-up; inputs too short give
// all-missing outputs. They run over the rows where every input is present and map the
// answer back (a missing row carries the last value), so they resume right after a gap.
// The ATR and the RSI are read from `book` when given.
std::vector<double> ta_ema(std::span<const double> x, int period);
std::vector<double> ta_atr(std::span<const double> h, std::span<const double> l,
                           std::span<const double> c, int period, SeriesBook* book = nullptr);
std::vector<double> ta_rsi(std::span<const double> x, int period, SeriesBook* book = nullptr);
// MACD histogram (12, 26, 9), read from `book` when given.
std::vector<double> ta_macd_hist(std::span<const double> x, SeriesBook* book = nullptr);

// The CDL recognisers of the candle catalogue, by member (bullish members ask the
// two-sided recogniser and keep its positive answers, bearish ones its negative answers).
std::vector<int> candle_hits(CandlePattern p, std::span<const double> o, std::span<const double> h,
                             std::span<const double> l, std::span<const double> c);

// The side-state machine's last bar (a default SideBar for an empty table); its averages are
// read from `series` when given.
SideBar last_side_bar(const Frame& df, const RightSideOptions& options = {}, SeriesBook* series = nullptr);

// ATR14 with the warm-up filled by the running mean of the true range (over present rows).
// `rows`: the present rows of h, l and c when the caller has them already.
std::vector<double> filled_atr(std::span<const double> h, std::span<const double> l,
                               std::span<const double> c, SeriesBook* book = nullptr,
                               const ops::PresentRows* rows = nullptr);
// Mean of the 20 volumes before each bar (at least 5 present), NaN where unknown.
std::vector<double> prior_volume_mean(std::span<const double> v, SeriesBook* book = nullptr);
// The box of the 40 present bars before each bar and whether it is tight (see the header).
struct Box {
  std::vector<double> high, low;
  std::vector<char> tight;
};
Box box_before(std::span<const double> h, std::span<const double> l, std::span<const double> c,
               std::span<const double> atr, const ops::PresentRows* rows = nullptr);

// Swing pivots: i is a pivot high when h[i] is the maximum of h[i-k .. i+k] and exceeds every
// later value in that window (the latest of equal tops); pivot lows alike.
struct Pivots {
  std::vector<std::size_t> highs, lows;  // ascending positions
};
Pivots find_pivots(std::span<const double> h, std::span<const double> l, std::size_t k);
std::vector<std::size_t> pivot_highs(std::span<const double> h, std::size_t k);
std::vector<std::size_t> pivot_lows(std::span<const double> l, std::size_t k);

// The support of calculate_support_resistance at the last bar that has one (NaN when no bar
// has), found from the end without the whole table: for a reader of the latest level.
double last_support(const Frame& df);

// A column that must exist (KeyError naming it otherwise).
std::span<const double> need(const Frame& df, std::string_view name);
// An optional column, empty when absent.
std::span<const double> maybe(const Frame& df, std::string_view name);

}  // namespace velora::_basis::detail
