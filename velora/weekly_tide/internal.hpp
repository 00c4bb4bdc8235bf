#pragma once
// IWYU pragma: private, include "velora/weekly_tide.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/weekly_tide.hpp" instead.
// Steps of the weekly evaluation, shared by its sources, its tests and the core module's
// gap-safe average.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series_book.hpp"
#include "velora/core/value_fwd.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::weekly_tide {

// The same table without copying what is clean already: `df` itself when nothing needs to
// change (time index ascending without repeats or missing dates, numeric prices without
// gaps, no row after `asof`), else one copy held in `storage`. A date column (as core reads
// a table) that holds rows but not one readable date is a ValueError naming the column.
const Frame& prepare_daily_view(const Frame& df, const std::optional<std::string>& asof, std::optional<Frame>& storage);

namespace detail {

// The public operations of the same names without their date checks, for callers that
// checked their tables (or put them in order) at their own entry.
Series safe_ema(const Series& series, std::int64_t period);
Series safe_sma(const Series& series, std::int64_t period);
Series rsi(const Series& close, std::int64_t period);
std::tuple<Series, Series, Series> safe_macd(const Frame& weekly);
Frame completed_weekly(const Frame& daily, bool allow_partial, const std::optional<std::string>& asof = std::nullopt);

struct StateInputs {
  bool downtrend = false;
  bool overextension = false;
  bool pullback = false;
  bool weakening = false;
  bool base = false;
  bool early_uptrend = false;
  bool positive_trend = false;
  bool structure_break = false;  // the last close below the low of the 20 weeks before it
  double raw_score = 0;          // after penalties
  double relative_strength = 0;
  double momentum = 0;
  double volume = 0;
};

struct StateDecision {
  std::string trend_state;
  std::string evaluation_state;
  int cap = 100;
  std::vector<std::string> caps;
  std::int64_t score = 0;
};

// Trend state by the fixed order of the conditions, caps, the final score and the promotion
// to a strong uptrend.
StateDecision decide_state(const StateInputs& in);

// The last week's quantities that the risk position and the trend conditions read (missing
// values make every comparison false).
struct WeekFacts {
  double close = 0, ema10 = 0, ema30 = 0, slope10 = 0, slope30 = 0;
  double dist10 = 0, dist30 = 0;  // distance of the close to EMA10 / EMA30 in ATRs
  double roc10 = 0, macd_line = 0, macd_signal = 0;
  double atr = 0, atr_mean10 = 0, drawdown10 = 0;
  double box_low = 0;  // lowest low of the 20 weeks before the last
  bool breakout = false;
  double low5 = 0, low5_before = 0;  // lowest low of the last 5 weeks / the 5 before them
  double high20 = 0, low20 = 0, high20_q80 = 0;  // of the last 20 weeks' highs and lows
};
// Weekly risk position, 0 to 18.
double score_risk_position(const WeekFacts& f);
// The trend conditions (and the structure break) of the state table; the score fields of
// the result stay zero.
StateInputs trend_conditions(const WeekFacts& f);

// The gap-safe EMA on plain values (what _safe_ema gives, without a Series around it).
std::vector<double> gap_safe_ema(std::span<const double> values, std::int64_t period);
// The same, read from a road's book when there is one (see SeriesBook), else computed into `own`.
inline std::span<const double> gap_safe_ema_from(SeriesBook* book, std::span<const double> values,
                                                 std::int64_t period, std::vector<double>& own) {
  return series_of(book, &gap_safe_ema, values, period, own);
}

// The library's EMA (ta::EMA) of closes without a gap, read from the book's gap-safe EMA: that
// one only fills the library's warm-up, so from index period - 1 on it is the library's, to the
// bit. None without a book, for a period under 2, or for closes shorter than the period or with
// a gap.
std::optional<std::span<const double>> library_ema_in(SeriesBook* book, std::span<const double> close,
                                                      std::int64_t period, std::vector<double>& own);

// The gap-safe RSI on plain values (what _rsi gives), its library part read from `book` when
// there is one.
std::vector<double> gap_safe_rsi(SeriesBook* book, std::span<const double> close, std::int64_t period);

// The last MACD line and signal values of _safe_macd over these closes, the library's lines
// read from `book` when given.
std::pair<double, double> gap_safe_macd_last(SeriesBook* book, std::span<const double> close);

// The evaluation from a completed weekly table (at least 30 rows) and the prepared daily table.
Value evaluate_weekly_table(const Frame& weekly, const Frame& daily, const Frame* benchmark,
                            const EvaluateOptions& options, const std::optional<std::string>& analysis_date);

}  // namespace detail
}  // namespace velora::weekly_tide
