#pragma once
// IWYU pragma: private, include "velora/cn_reversion.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/cn_reversion.hpp" instead.
// Shared by the cn_reversion sources: the candle recognisers computed once over a whole run
// and read at any bar (each value depends only on the bars up to it, so reading bar i of the
// full arrays equals scanning the first i + 1 bars).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <variant>

#include "velora/cn_reversion.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/series_book.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines.hpp"

namespace velora::cn_reversion::detail {

// The eighteen recognisers the three tables name (engulfing and harami serve both sides).
inline constexpr std::size_t kRecognisers = 18;

struct CandleValues {
  std::size_t bars = 0;
  std::size_t from = 0;                          // the first bar computed (those before read 0)
  std::array<ta::Signals, kRecognisers> values;  // empty when bars < 5
};

// The recognisers over the last `last_bars` bars (a reader of one day asks for 1): the same
// values as over the whole table, whose candle means they still carry from the first bar.
CandleValues compute_candles(std::span<const double> open, std::span<const double> high,
                             std::span<const double> low, std::span<const double> close, std::size_t last_bars);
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
  double low3 = 0.0;        // lowest of the last three weekly lows (the stops' structure level)
  double last_close = 0.0;  // the week so far's close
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
// The candles of the last `candle_bars` bars only (see compute_candles); the RSI and the ATR
// are read from `book` when given.
DailyIndicators daily_indicators(std::span<const double> open, std::span<const double> high,
                                 std::span<const double> low, std::span<const double> close,
                                 std::span<const double> volume, std::size_t candle_bars,
                                 SeriesBook* book = nullptr);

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

// The options the day's values depend on, read in this order.
struct DayOptions {
  std::int64_t bb_period = 20;
  double bb_std = 2.0;
  double atr_sl_mult = 2.0;
  std::int64_t holding_weeks_limit = 16;
};
DayOptions read_day_options(const NamedArgs& options);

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

// The text date of the last row: the index date ("%Y-%m-%d") on dates, else "" (a table
// dated by a column is read on its dates at the public entry).
std::string last_row_date(const Frame& df);

// The two data-shortage results.
CnReversionSignal no_data_signal(const std::string& symbol);
CnReversionSignal no_weekly_data_signal(const std::string& symbol, const std::string& date);
inline constexpr std::size_t kMinDailyRows = 40;
inline constexpr std::size_t kMinWeeks = 25;

// Day `bar`'s inputs from the weeks up to it (their last row the week holding the day) and
// the daily indicators of a table that has at least bar + 1 rows.
DayInputs day_inputs(std::string date, std::span<const double> w_close, std::span<const double> w_high,
                     std::span<const double> w_low, const DailyIndicators& daily, std::size_t bar,
                     const DayOptions& opt, std::int64_t holding_stage, std::int64_t holding_weeks);

// _resample_daily_to_weekly without its date check, for callers that checked the table: the
// rows are taken in the order the resampler puts them.
Frame resample_daily_to_weekly(const Frame& df);

// The weekly close, high and low of _resample_daily_to_weekly(df), without the rest of its
// table: on a sorted date index, from one grouping of the bars by week; otherwise read off
// the whole table.
struct WeeklyPrices {
  std::vector<double> close, high, low;
};
WeeklyPrices weekly_prices(const Frame& df);

// The checks and values before the decision: fewer than 40 daily rows (or no table) gives the
// "NO_DATA" signal, fewer than 25 weekly bars the "NO_WEEKLY_DATA" signal; otherwise the
// day's inputs. The options bb_period, bb_std, atr_sl_mult and holding_weeks_limit are read
// after the weekly check, so a bad one fails every call that gets that far.
std::variant<CnReversionSignal, DayInputs> prepare_day(const Frame& df, const std::string& symbol,
                                                       std::int64_t holding_stage, std::int64_t holding_weeks,
                                                       const NamedArgs& options, SeriesBook* book = nullptr);

}  // namespace velora::cn_reversion::detail

namespace velora::cn_reversion::detail {

// ---- the decision ---------------------------------------------------------------------------

// The open position's facts as the caller carries them.
struct Holding {
  bool is_holding = false;
  double entry_price = 0.0;
  std::int64_t holding_stage = 1;
  std::int64_t holding_weeks = 0;
  double current_stop_loss = 0.0;
};

// What the entry decision reads of the daily history beyond day T's values, only on its rare
// paths (a stop-out cooldown, the vezo veto); a single call reads the table, a simulation its
// precomputed arrays.
class DayHistory {
 public:
  virtual ~DayHistory() = default;
  // Daily rows dated after `exit` and not after `today`; nullopt when the rows carry no dates.
  virtual std::optional<std::size_t> rows_after(Timestamp exit, Timestamp today) const = 0;
  // Day T's entry of the EMA(period) of the daily closes, NaN when it has none.
  virtual double close_ema(int period) const = 0;
  // The vezo veto of day T as a reversal-family buy.
  virtual signal_engines::VezoCheck vezo(const std::string& symbol, const NamedArgs& options) const = 0;
};

// The stop-outs of the reversal family since its last trade that did not lose, newest first.
struct StopOuts {
  std::int64_t count = 0;
  Value last_date;   // null while absent
  Value last_price;  // null while absent
};
StopOuts scan_stop_outs(const Value& trade_history);

// Holding: stages, stop and exits. Flat: cooldown, weekly gate, daily triggers, tier, stop,
// vezo veto. `trade_history` may be null (no cooldown).
CnReversionSignal decide(DayInputs in, const std::string& symbol, const Holding& position,
                         const Value* trade_history, const NamedArgs& options, const DayHistory& history);

// The decision of day T over a whole daily table (the public signal without its argument
// checks): prepare_day, then decide.
CnReversionSignal signal_for_table(const Frame& df, const std::string& symbol, const Holding& position,
                                   const Value* trade_history, const NamedArgs& options, SeriesBook* book = nullptr);

// get_cn_reversion_signal with the series of a road's book (see SeriesBook).
CnReversionSignal reversion_signal(const Frame& df, const NamedArgs& args, SeriesBook* book);

}  // namespace velora::cn_reversion::detail
