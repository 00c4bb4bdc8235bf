#pragma once
// IWYU pragma: private, include "velora/qdii_premium.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/qdii_premium.hpp" instead.
// The shared steps of the backtest and the evaluation: the date normaliser, the prepared
// per-bar arrays, the flag formulas of one bar and the stop lines, and the radar's filing.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/qdii_premium.hpp"

namespace velora::qdii_premium::detail {

// `df` as core reads its dates (its time index, else its date column), sorted: the table
// itself when it is so already, else a copy held in `storage` (core's sorted_dated_bars). A
// row without a date, a repeated date or a table with rows and no dates is a ValueError naming
// `what`.
const Frame& dated_bars(const Frame& df, std::optional<Frame>& storage, std::string_view what);

// compute_weekly_bull_mask on a table whose dates the caller checked.
Series weekly_bull_mask(const Frame& us_df);

// The alignment of two normalised tables: the US table's columns on the domestic dates.
Frame align_underlying(const Frame& cn, const Frame& us);
// How many US bars are dated strictly before each domestic bar (both ascending).
std::vector<std::size_t> us_bars_before(const Index& cn_dates, const Index& us_dates);
// out[j] = the latest present value of us_col among its first before[j] rows, else NaN.
void align_column(std::span<const double> us_col, std::span<const std::size_t> before, std::span<double> out);
// A column's numbers: the double column itself, else its values read as numbers into
// `storage`. KeyError when absent.
std::span<const double> numbers(const Frame& df, std::string_view name, std::vector<double>& storage);

// Everything the decisions read, one element per domestic bar. The arrays share one block,
// which the allocator keeps from call to call (separate whole-length arrays, freed together,
// would go back to the system and be faulted in afresh on every call). Move-only: the
// arrays point into the block.
struct Prepared {
  using Array = std::span<double>;

  Prepared() = default;
  Prepared(Prepared&&) = default;
  Prepared& operator=(Prepared&&) = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // n elements for every array, all missing; weekly_bull all true.
  void allocate(std::size_t rows);

  Index dates;  // the normalised domestic dates
  std::size_t n = 0;
  Array cn_close, cn_high, cn_low, cn_open;
  Array us_close, us_high, us_low, us_open, us_vol;
  Array zscore;
  Array cn_ema5, cn_atr14;
  Array kama_us, er_us, sma60_er_us, ema20_us, sma50_us, sma200_us;
  Array atr14_us, atr20_us, vol_sma20_us, donchian_high_us, high_20d_us;
  std::vector<bool> weekly_bull;  // the mask on the domestic dates, true before its first value

 private:
  std::vector<double> block_;
};

// Aligns and computes every array. `min_rows`: below it after the alignment the arrays are
// left empty (n is set). `read_cn_volume`: the backtest requires the domestic "volume".
Prepared prepare(const Frame& cn_df, const Frame& us_df, std::size_t min_rows, bool read_cn_volume);

struct Thresholds {
  double max_buy_zscore;
  double bubble_sell_zscore;
  double discount_buy_zscore;
};

// The flags of bar i (i >= 1); a comparison with a missing value is false.
struct BarFlags {
  bool us_breakout = false;
  bool us_bull = false;
  bool us_near_ema20 = false;
  bool us_reversal = false;
  bool us_pullback = false;
  bool weekly_gate = false;
  bool is_us_buy = false;
  bool premium_safe = false;
  bool discount = false;
  bool bubble = false;
  bool cn_weak = false;
};
BarFlags bar_flags(const Prepared& p, std::size_t i, const Thresholds& t, bool require_weekly_bull);

inline constexpr double kDiscountStopMultiplier = 2.5;
// 3.5 for the high-volatility underlyings XOP, XBI, IBB (exact text), else 2.5.
double atr_stop_multiplier(std::string_view underlying_symbol);
// max(close - m x atr, 0.94 x close); a missing ATR gives the floor.
double initial_hard_stop(double close, double atr, double multiplier);
// The underlying's 20-bar high (bar i included) less 3 ATR20.
double chandelier_stop_us(const Prepared& p, std::size_t i);
// An entry needs a domestic close that is a finite number above 0.
bool usable_entry_close(double close);

// The panic regime text.
bool is_panic(std::string_view regime);

// Per domestic bar: the macro series reads "VOL_PANIC" (exact date matches carried forward
// along the domestic dates, the first one back to the dates before). Its rows are matched by
// date, in any order; a row without a date matches none, a repeated date is a ValueError.
std::vector<bool> panic_by_bar(const Frame* macro_series, const Index& dates);

// The backtest's bar loop and metrics over prepared arrays (n >= 60).
OverseasBacktestResult walk_backtest(const Prepared& p, const std::vector<bool>& panic, const std::string& underlying,
                                     const QdiiStrategyOptions& options);

// The evaluation of the last prepared bar under one regime reading.
OverseasOpportunityItem evaluate_last_bar(const Prepared& p, bool panic, const std::string& underlying,
                                          const OverseasEvaluationOptions& options);

// Filing of the radar: the four lists of the summary, sorted, from items in scan order.
OverseasRadarSummary file_radar_items(std::vector<OverseasOpportunityItem> items);

}  // namespace velora::qdii_premium::detail
