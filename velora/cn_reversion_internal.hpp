#pragma once
// Shared by the cn_reversion sources: the candle recognisers computed once over a whole run
// and read at any bar (each value depends only on the bars up to it, so reading bar i of the
// full arrays equals scanning the first i + 1 bars).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "velora/cn_reversion.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"

namespace velora::cn_reversion::detail {

// The eighteen recognisers the three tables name (engulfing and harami serve both sides).
inline constexpr std::size_t kRecognisers = 18;

struct CandleValues {
  std::size_t bars = 0;
  std::array<ta::Signals, kRecognisers> values;  // empty when bars < 5
};

CandleValues compute_candles(std::span<const double> open, std::span<const double> high,
                             std::span<const double> low, std::span<const double> close);
// The scan of the first `bar` + 1 bars, from the arrays of compute_candles.
PatternScan scan_at(const CandleValues& candles, std::size_t bar);

}  // namespace velora::cn_reversion::detail

namespace velora::cn_reversion::detail {

// ---- options ------------------------------------------------------------------------------
// Engine options accept numeric text as well as numbers ("20", " 2.5 "): an integer option
// truncates a number toward zero and reads text as the host's int(); a real option reads text
// as the host's float() (to_integer, to_float). Other text is a ValueError, other kinds a TypeError; absent gives
// the fallback.
std::int64_t option_int(const NamedArgs& options, std::string_view name, std::int64_t fallback);
double option_real(const NamedArgs& options, std::string_view name, double fallback);

// ---- the day-T inputs of the decision ----------------------------------------------------

// Values of the weekly bars up to the week holding day T (its last row is the week so far).
struct WeeklyValues {
  double bb_upper, bb_mid, bb_lower;  // NaN while fewer weeks than the period
  double bb_width;                    // 0.0 without a positive middle band
  double rsi, cci, adx;               // fallbacks 50, 0, 0
  bool macd_bull_div = false;
  double ema10, ema20;  // fallback: the middle band
  double ema10_slope;   // over the last three EMA(10) entries; 0.0 fallback
};
WeeklyValues weekly_values(std::span<const double> w_close, std::span<const double> w_high,
                           std::span<const double> w_low, std::int64_t bb_period, double bb_std);

// The histogram's bullish divergence: the lowest of the last ten weekly lows lies in the last
// five weeks, is strictly below the lowest of the ten weeks before, while its histogram
// entry is strictly above that week's. Fewer than 20 weeks: false.
bool weekly_macd_bull_divergence(std::span<const double> w_low, std::span<const double> w_macd_hist);

// Day T's candle: a close at least 0.3 % above the open.
bool solid_bull(double open, double close);

// The daily indicators over a whole table: each entry depends only on the bars up to it, so
// one computation serves every day of a run.
struct DailyIndicators {
  std::span<const double> open, high, low, close, volume;
  ta::Reals rsi, atr, mfi, ema5;
  ta::Column stoch_k, stoch_d;
  CandleValues candles;
};
DailyIndicators daily_indicators(std::span<const double> open, std::span<const double> high,
                                 std::span<const double> low, std::span<const double> close,
                                 std::span<const double> volume);

struct DailyValues {
  double close, open, low;
  bool is_solid_bull;
  double rsi, prev_rsi, atr;
  double stoch_k, stoch_d, prev_stoch_k, prev_stoch_d;
  double mfi, prev_mfi, ema5;
};
// Day `bar`'s values with their fallbacks (50 for the oscillators, 2 % of the close for the
// ATR, the close for EMA(5); a missing day-before value is the day's own).
DailyValues daily_values_at(const DailyIndicators& ind, std::size_t bar);

// The 22-key details map every decision starts from.
Value base_details(const WeeklyValues& w, const DailyValues& d, const PatternScan& scan, std::int64_t holding_stage,
                   std::int64_t holding_weeks);

}  // namespace velora::cn_reversion::detail

namespace velora::cn_reversion::detail {

// Everything the decision reads for day T (the last row of the daily table).
struct DayInputs {
  std::string date;
  WeeklyValues weekly;
  DailyValues daily;
  PatternScan scan;
  Value details;  // the 22-key map, completed by the decision
  double atr_sl_mult = 2.0;
  std::int64_t holding_weeks_limit = 16;
};

// The text date of the last row: the index date ("%Y-%m-%d") on dates, else the cell of its
// "date" column, else of its "datetime" column, else "".
std::string last_row_date(const Frame& df);

// The checks and values before the decision: fewer than 40 daily rows (or no table) gives the
// "NO_DATA" signal, fewer than 25 weekly bars the "NO_WEEKLY_DATA" signal; otherwise the
// day's inputs. The options bb_period, bb_std, atr_sl_mult and holding_weeks_limit are read
// after the weekly check, so a bad one fails every call that gets that far.
std::variant<CnReversionSignal, DayInputs> prepare_day(const Frame* df, const std::string& symbol,
                                                       std::int64_t holding_stage, std::int64_t holding_weeks,
                                                       const NamedArgs& options);

}  // namespace velora::cn_reversion::detail
