/*
 * Computes trend indicators over dated price series and turns the last bars of a bar table into
 * one trading decision. The indicators are the efficiency ratio, KAMA, Keltner and Donchian bands,
 * chandelier exits, KAMA disparity, MACD divergence, and an adaptive RSI and MACD. The
 * single-timeframe path reads the last one or two values of each indicator into a CascadeInputs
 * record, and detail::decide walks a fixed cascade over it to pick a regime, an action, a 0-10
 * score and reason texts. The multi-timeframe path builds or accepts coarser bars and reads the
 * direction of their KAMA; detail::gate then confirms, vetoes or passes through the daily action
 * together with a position multiplier. Portfolio helpers size positions by inverse ATR and drop
 * assets whose returns correlate with a higher-scored pick, and plot settings live in one
 * mutex-guarded static.
 */
#include "velora/adaptrend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/timeframes.hpp"
#include "velora/adaptrend/internal.hpp"
#include "velora/core/series_book.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::adaptrend {
namespace {

// to_string indexes these names by the enum's numeric value, and the parsers return the enum at
// the matching position, so each array must list its names in the same order as the enum values
// and as kAdaptrendRegimes / kAdaptrendActions.
constexpr std::array<std::string_view, 4> kRegimeNames = {"RANGE_GRID", "TREND_BULL", "TREND_BEAR", "PARABOLIC"};
constexpr std::array<std::string_view, 11> kActionNames = {
    "BUY_BREAKOUT",        "HOLD_TREND",         "TAKE_PROFIT",        "STOP_LOSS",
    "GRID_RANGE_BUY",      "GRID_RANGE_SELL",    "BUY_TREND_RESONANCE", "BUY_TREND_PULLBACK",
    "BUY_REBOUND_CAPPED",  "REJECT_DOWNTREND",   "STAND_ASIDE"};

// Periods reach the indicator library as int; anything beyond that range is refused there
// anyway, so say it plainly here.
int as_period(std::int64_t p, std::string_view name) {
  // Example: 0 or 100001 throws a ValueError that names the parameter; 14 passes and comes back as
  // int 14.
  if (p < 1 || p > 100000) throw ValueError(std::string(name) + " must be between 1 and 100000, got " + std::to_string(p));
  return static_cast<int>(p);
}

// The price series of one call, each on dates in order (row numbers pass as they are).
void require_dated_prices(const Series& high, const Series& low, const Series& close) {
  require_ascending_dates(high.index(), "high");
  require_ascending_dates(low.index(), "low");
  require_ascending_dates(close.index(), "close");
}

// Puts computed values on the dates of another series, so each result carries the same index as
// the input it came from.
Series on(const Series& like, std::vector<double> values) { return Series(like.index(), std::move(values)); }

// Function-local statics give one lazily built mutex and one settings object for the whole
// program; every read and write goes through plot_settings or set_plot_settings under this lock.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
PlotSettings& settings_storage() {
  static PlotSettings s;
  return s;
}

}  // namespace

// ---- vocabulary -------------------------------------------------------------------------------

std::string_view to_string(AdaptrendRegime regime) { return kRegimeNames[static_cast<std::size_t>(regime)]; }
std::string_view to_string(AdaptrendAction action) { return kActionNames[static_cast<std::size_t>(action)]; }

// A linear search by exact, case-sensitive text; text matching no name throws ValueError.
AdaptrendRegime parse_adaptrend_regime(std::string_view text) {
  for (std::size_t i = 0; i < kRegimeNames.size(); ++i)
    if (kRegimeNames[i] == text) return kAdaptrendRegimes[i];
  throw ValueError("'" + std::string(text) + "' is not a valid AdaptrendRegime");
}

AdaptrendAction parse_adaptrend_action(std::string_view text) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i)
    if (kActionNames[i] == text) return kAdaptrendActions[i];
  throw ValueError("'" + std::string(text) + "' is not a valid AdaptrendAction");
}

// Optional fields are written only when present, so a missing curr_hist or details leaves the key
// out of the map rather than storing a null.
Value MacdDivergence::to_map() const {
  MapBuilder m(5);  // every key below is new to the map
  m.add("has_bearish_divergence") = has_bearish_divergence;
  m.add("has_bullish_divergence") = has_bullish_divergence;
  m.add("macd_hist_slope") = macd_hist_slope;
  if (curr_hist) m.add("curr_hist") = *curr_hist;
  if (details) m.add("details") = *details;
  return m.take();
}

namespace {
// Shared by to_dict and fields. When rounded is set, prices, ER, KAMA and band values keep 4
// decimals and ADX, disparity and score keep 2, through round_half_even; otherwise the raw doubles
// are written.
Value record_map(const AdaptrendSignalResult& r, bool rounded) {
  auto num = [rounded](double v, int n) { return rounded ? round_half_even(v, n) : v; };
  MapBuilder m(17);  // every key below is new to the map
  m.add("symbol") = r.symbol;
  m.add("date") = r.date;
  m.add("close") = num(r.close, 4);
  m.add("regime") = std::string(to_string(r.regime));
  m.add("action") = std::string(to_string(r.action));
  m.add("er") = num(r.er, 4);
  m.add("adx") = num(r.adx, 2);
  m.add("kama") = num(r.kama, 4);
  m.add("keltner_upper") = num(r.keltner_upper, 4);
  m.add("keltner_lower") = num(r.keltner_lower, 4);
  m.add("chandelier_stop") = num(r.chandelier_stop, 4);
  m.add("disparity") = num(r.disparity, 2);
  m.add("trend_score") = num(r.trend_score, 2);
  m.add("is_breakout") = r.is_breakout;
  m.add("is_stop_triggered") = r.is_stop_triggered;
  m.add("reasons") = r.reasons;
  m.add("divergence") = r.divergence.to_map();
  return m.take();
}
}  // namespace

Value AdaptrendSignalResult::to_dict() const { return record_map(*this, true); }
Value AdaptrendSignalResult::fields() const { return record_map(*this, false); }

// Hands back a copy taken under the lock, so a later set_plot_settings call does not change what a
// caller already holds.
PlotSettings plot_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_storage();
}

void set_plot_settings(PlotSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_storage() = std::move(settings);
}

// ---- indicators ---------------------------------------------------------------------------------

// The indicators work on the columns' own values; the Series functions below and the
// single-timeframe evaluation (which reads only the last bars of each) share them.
namespace {

using Values = std::vector<double>;
using Span = std::span<const double>;

// last and prev yield NaN on spans too short for them instead of reading out of range.
double last(Span s) { return s.empty() ? kNaN : s.back(); }
double prev(Span s) { return s.size() < 2 ? kNaN : s[s.size() - 2]; }

// ER at bar i is |c[i] - c[i-p]| divided by the sum of the p one-bar moves ending at i, so 1 means
// a straight path and values near 0 a choppy one. With p=2, closes 10, 11, 10 give moves 1 and 1
// (sum 2) and a net change of 0, so ER is 0; closes 10, 11, 12 give 2/2 = 1. With fewer than p + 1
// bars every value is NaN; otherwise the bars before p are 0.
Values er_values(Span c, std::size_t p) {
  const std::size_t n = c.size();
  if (n < p + 1) return Values(n, kNaN);
  // Absolute one-bar changes, summed over the last p bars (a window with a gap is missing);
  // the ratio is then written over the sums.
  Values path;
  {
    Values moves(n, kNaN);
    for (std::size_t i = 1; i < n; ++i) moves[i] = std::fabs(c[i] - c[i - 1]);
    path = ops::rolling_sum(moves, p, p);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i < p) {
      path[i] = 0.0;
      continue;
    }
    const double net = std::fabs(c[i] - c[i - p]);
    // A window with no movement, or a NaN close, gives 0 rather than NaN.
    const double ratio = path[i] == 0.0 ? kNaN : net / path[i];
    path[i] = std::isnan(ratio) ? 0.0 : ratio;
  }
  return path;
}

// Fewer closes than the period yields an all-NaN column without calling the library; name is the
// label used if the period is out of range.
Values kama_values(Span c, std::int64_t period, const char* name) {
  if (static_cast<std::int64_t>(c.size()) < period) return Values(c.size(), kNaN);
  return ta::KAMA(c, as_period(period, name));
}

struct KeltnerValues {
  Values middle, upper, lower;
};

// The bands, the exit and the disparity at one bar, for the whole series and for the
// strategy, which reads their last bars.
double keltner_upper(double middle, double atr, double multiplier) { return middle + multiplier * atr; }

// The Keltner middle (the EMA of the closes) at the last two bars, from the book when it has
// the library's EMA there (both bars past the warm-up).
std::pair<double, double> keltner_middle(Span close, int period, SeriesBook* book) {
  // At least two closes are needed, because the previous bar is read at t - 1.
  const std::size_t t = close.size() - 1;
  std::vector<double> own;
  // The book is consulted only past the warm-up, when there are more closes than the period;
  // otherwise, or when the book has nothing, the EMA is computed here in full.
  if (close.size() > static_cast<std::size_t>(period))
    if (const auto e = weekly_tide::detail::library_ema_in(book, close, period, own)) return {(*e)[t], (*e)[t - 1]};
  const Values middle = ta::EMA(close, period);
  return {middle[t], middle[t - 1]};
}
double keltner_lower(double middle, double atr, double multiplier) { return middle - multiplier * atr; }
// Long exits sit multiplier ATRs below the extreme and short exits above it. A peak of 100 with
// ATR 2 and multiplier 3 gives 94 long; a trough of 100 gives 106 short.
double chandelier_at(double extreme, double atr, double multiplier, bool is_long) {
  return extreme + (is_long ? -multiplier : multiplier) * atr;
}
// Measures how far the close is from the KAMA, in ATRs: close 105, KAMA 100 and ATR 2 give 2.5. A
// zero ATR or any NaN input yields 0.
double disparity_at(double close, double kama, double atr) {  // 0 where there is none
  const double d = atr == 0.0 ? kNaN : (close - kama) / atr;
  return std::isnan(d) ? 0.0 : d;
}

KeltnerValues keltner_values(Span high, Span low, Span close, std::int64_t ema_period, std::int64_t atr_period,
                             double multiplier) {
  KeltnerValues k;
  k.middle = ta::EMA(close, as_period(ema_period, "ema_period"));
  // The ATR is written into the upper band's array and replaced there: no column of its own.
  k.upper.resize(k.middle.size());
  k.lower.resize(k.middle.size());
  ta::ATR(high, low, close, as_period(atr_period, "atr_period"), k.upper);
  // Each bar's ATR is read into a local before its slot is overwritten with the upper band, so the
  // lower band still sees the true ATR.
  for (std::size_t i = 0; i < k.middle.size(); ++i) {
    const double atr = k.upper[i];
    k.upper[i] = keltner_upper(k.middle[i], atr, multiplier);
    k.lower[i] = keltner_lower(k.middle[i], atr, multiplier);
  }
  return k;
}

Values chandelier_values(Span high, Span low, Span close, std::int64_t period, double multiplier,
                         std::string_view direction) {
  const int p = as_period(period, "period");
  const Values atr = ta::ATR(high, low, close, p);
  // Any direction other than exactly "long" is treated as short: it uses the rolling low of the
  // lows and places the exit above it.
  const bool is_long = direction == "long";
  // The rolling extreme uses the same window and minimum count as the ER sums, so the first p - 1
  // bars have no extreme.
  Values out = is_long ? ops::rolling_max(high, p, p) : ops::rolling_min(low, p, p);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = chandelier_at(out[i], atr[i], multiplier, is_long);
  return out;
}

Values disparity_values(Span c, Span high, Span low, std::int64_t kama_period, std::int64_t atr_period) {
  // Checked here so an out-of-range value is reported as kama_period, not under the "timeperiod"
  // label that kama_values passes on.
  as_period(kama_period, "kama_period");
  const Values kama = kama_values(c, kama_period, "timeperiod");
  // The ATR is written into the result's array and replaced there bar by bar.
  Values out(c.size());
  ta::ATR(high, low, c, as_period(atr_period, "atr_period"), out);
  for (std::size_t i = 0; i < c.size(); ++i) out[i] = disparity_at(c[i], kama[i], out[i]);
  return out;
}

MacdDivergence divergence_of(Span close, Span high, Span low, const DivergenceOptions& o, SeriesBook* book) {
  const std::int64_t n = static_cast<std::int64_t>(close.size());
  // The window reads high and low by position: they must be the close's own bars.
  if (high.size() != close.size() || low.size() != close.size())
    throw ValueError("close, high and low must have the same length, got " + std::to_string(close.size()) + ", " +
                     std::to_string(high.size()) + " and " + std::to_string(low.size()));
  MacdDivergence out;
  // The check needs slowperiod + signalperiod + lookback bars. With fewer, both flags keep their
  // defaults, details carries the shortage note, and no MACD is computed.
  if (n < o.slowperiod + o.signalperiod + o.lookback) {
    out.details = "数据不足";
    return out;
  }
  const int fast = as_period(o.fastperiod, "fastperiod");
  const int slow = as_period(o.slowperiod, "slowperiod");
  const int signal = as_period(o.signalperiod, "signalperiod");
  std::array<std::vector<double>, 3> own;
  // own is declared before H so that any arrays macd_of fills into it stay alive while H is read.
  const std::span<const double> H = macd_of(book, close, fast, slow, signal, own).hist;  // read in place
  const double c = close[n - 1];
  const double h = H[n - 1];
  // Reference window: the lookback - 1 bars before the last one (empty for a lookback below 2).
  const std::int64_t begin = std::max<std::int64_t>(0, n - o.lookback);
  const std::int64_t end = o.lookback >= 1 ? n - 1 : begin;  // exclusive
  double max_high = kNaN, min_low = kNaN, max_pos = kNaN, min_neg = kNaN;
  for (std::int64_t i = begin; i < end; ++i) {
    const double hi = high[i], lo = low[i], v = H[i];
    // The negated comparisons let the first non-NaN value replace the NaN start, since any
    // comparison with NaN is false; NaN highs, lows and histogram values are skipped.
    if (!std::isnan(hi) && !(hi <= max_high)) max_high = hi;
    if (!std::isnan(lo) && !(lo >= min_low)) min_low = lo;
    if (v > 0 && !(v <= max_pos)) max_pos = v;
    if (v < 0 && !(v >= min_neg)) min_neg = v;
  }
  const bool window = end > begin;
  // Bearish needs the close above every high in the window and a positive histogram below 85% of
  // the window's largest positive bar, e.g. a peak of 1.0 and a current 0.8. Bullish mirrors this
  // with lows and negative bars, e.g. -0.8 against a trough of -1.0.
  out.has_bearish_divergence = window && c > max_high && h > 0 && !std::isnan(max_pos) && h < 0.85 * max_pos;
  out.has_bullish_divergence = window && c < min_low && h < 0 && !std::isnan(min_neg) && h > 0.85 * min_neg;
  // The change of the histogram over the last two bars, rounded to 4 decimals.
  out.macd_hist_slope = n >= 3 ? round_half_even(H[n - 1] - H[n - 3], 4) : 0.0;
  out.curr_hist = std::isnan(h) ? 0.0 : round_half_even(h, 4);
  return out;
}

}  // namespace

Series calculate_er(const Series& close, std::int64_t period) {
  require_ascending_dates(close.index(), "close");
  return on(close, er_values(close.span(), static_cast<std::size_t>(as_period(period, "period"))));
}

Series calculate_er(const std::vector<double>& close, std::int64_t period) {
  return calculate_er(Series(close), period);
}

Series calculate_kama(const Series& close, const KamaOptions& options) {
  require_ascending_dates(close.index(), "close");
  // An explicit period takes precedence over timeperiod, and a range error names whichever of the
  // two was used.
  const std::int64_t period = options.period.value_or(options.timeperiod);
  return on(close, kama_values(close.span(), period, options.period ? "period" : "timeperiod"));
}

Series calculate_kama(const std::vector<double>& close, const KamaOptions& options) {
  return calculate_kama(Series(close), options);
}

KeltnerChannels calculate_keltner_channels(const Series& high, const Series& low, const Series& close,
                                           std::int64_t ema_period, std::int64_t atr_period, double multiplier) {
  require_dated_prices(high, low, close);
  KeltnerValues k = keltner_values(high.span(), low.span(), close.span(), ema_period, atr_period, multiplier);
  return {on(close, std::move(k.middle)), on(close, std::move(k.upper)), on(close, std::move(k.lower))};
}

Series calculate_chandelier_exit(const Series& high, const Series& low, const Series& close, std::int64_t period,
                                 double multiplier, std::string_view direction) {
  require_dated_prices(high, low, close);
  return on(close, chandelier_values(high.span(), low.span(), close.span(), period, multiplier, direction));
}

Series calculate_kama_disparity(const Series& close, const Series& high, const Series& low, std::int64_t kama_period,
                                std::int64_t atr_period) {
  require_dated_prices(high, low, close);
  return on(close, disparity_values(close.span(), high.span(), low.span(), kama_period, atr_period));
}

DonchianChannels calculate_donchian_channels(const Series& high, const Series& low, std::int64_t period) {
  require_ascending_dates(high.index(), "high");
  require_ascending_dates(low.index(), "low");
  const std::size_t p = static_cast<std::size_t>(as_period(period, "period"));
  Series upper(high.index(), ops::rolling_max(high.span(), p, p));
  Series lower(low.index(), ops::rolling_min(low.span(), p, p));
  // Each middle value is the average of that bar's upper and lower band, so it is missing wherever
  // either band is.
  Series middle = (upper + lower) / 2.0;
  return {std::move(upper), std::move(lower), std::move(middle)};
}

GridBounds get_keltner_grid_bounds(const Frame& df, std::int64_t ema_period, std::int64_t atr_period,
                                   double multiplier) {
  const DatedBars bars(df);
  const Span high = bars->values("high"), low = bars->values("low"), close = bars->values("close");
  const KeltnerValues k = keltner_values(high, low, close, ema_period, atr_period, multiplier);
  // The bands are computed over every row first. An empty table then raises IndexError here;
  // otherwise only the last bar of each band is returned, in the order lower, upper, middle.
  if (close.empty()) throw IndexError("single positional indexer is out-of-bounds");
  return {k.lower.back(), k.upper.back(), k.middle.back()};
}

MacdDivergence detect_macd_divergence(const Series& close, const Series& high, const Series& low,
                                      const DivergenceOptions& o) {
  require_dated_prices(high, low, close);
  // No series book is passed here, so the MACD is always computed from the closes themselves.
  return divergence_of(close.span(), high.span(), low.span(), o, nullptr);
}

Series calculate_adaptive_rsi(const Series& close, const AdaptiveRsiOptions& o) {
  require_ascending_dates(close.index(), "close");
  const Values er = er_values(close.span(), static_cast<std::size_t>(as_period(o.er_period, "er_period")));
  const std::size_t n = close.size();
  // With min_period above max_period, an empty series returns empty and any other raises KeyError
  // carrying max_period.
  if (o.min_period > o.max_period) {
    if (n == 0) return on(close, {});
    throw KeyError(std::to_string(o.max_period));
  }
  const int lo = as_period(o.min_period, "min_period");
  const int hi = as_period(o.max_period, "max_period");
  std::vector<std::vector<double>> table;
  table.reserve(static_cast<std::size_t>(hi - lo + 1));
  // One full RSI column is computed per period from min to max, so the cost grows with the width
  // of that range.
  for (int p = lo; p <= hi; ++p) table.push_back(ta::RSI(close.span(), p));
  std::vector<double> out(n, kNaN);
  for (std::size_t i = 0; i < n; ++i) {
    int p = hi;
    if (!std::isnan(er[i])) {
      // A higher ER picks a shorter period. With min 6 and max 14, ER 0.5 gives 14 - 4 = 10, ER 1
      // gives 6 and ER 0 gives 14; the early bars, where er_values writes 0, also use max_period.
      const double raw = round_whole(static_cast<double>(hi) - er[i] * static_cast<double>(hi - lo));
      p = static_cast<int>(std::min<double>(std::max<double>(raw, lo), hi));
    }
    out[i] = table[static_cast<std::size_t>(p - lo)][i];
  }
  return on(close, std::move(out));
}

// Three fixed MACD sets are computed in full, and each bar copies its line, signal and histogram
// from the one set its ER selects.
ta::MacdSeries calculate_adaptive_macd(const Series& close, std::int64_t er_period) {
  require_ascending_dates(close.index(), "close");
  const Values er = er_values(close.span(), static_cast<std::size_t>(as_period(er_period, "er_period")));
  const ta::MacdResult trend = ta::MACD(close.span(), {.fastperiod = 8, .slowperiod = 17, .signalperiod = 9});
  const ta::MacdResult middle = ta::MACD(close.span(), {.fastperiod = 12, .slowperiod = 26, .signalperiod = 9});
  const ta::MacdResult noise = ta::MACD(close.span(), {.fastperiod = 15, .slowperiod = 30, .signalperiod = 9});
  const std::size_t n = close.size();
  std::vector<double> line(n), signal(n), hist(n);
  for (std::size_t i = 0; i < n; ++i) {
    // ER of at least 0.6 selects the fast set (8, 17, 9), at most 0.2 the slow set (15, 30, 9),
    // and anything between the standard set (12, 26, 9). A NaN ER fails both tests and lands on
    // the standard set.
    const ta::MacdResult& set = er[i] >= 0.6 ? trend : er[i] <= 0.2 ? noise : middle;
    line[i] = set.macd[i];
    signal[i] = set.signal[i];
    hist[i] = set.hist[i];
  }
  return {on(close, std::move(line)), on(close, std::move(signal)), on(close, std::move(hist))};
}

// ---- single-timeframe decision ------------------------------------------------------------------

namespace detail {

// Tests, in order, parabolic extension, bearish divergence, a trend (ADX at the threshold or a
// KAMA up-cross) and otherwise the range branch. The first test that applies sets the regime, the
// action and the score, with its reason appended after any ER note.
CascadeDecision decide(const CascadeInputs& in) {
  CascadeDecision d{};
  // A NaN chandelier, which occurs when there are too few bars for its window, makes this false.
  d.is_stop_triggered = in.close < in.chandelier;
  // A breakout needs a cross: above the upper band now and at or below it one bar earlier, so
  // staying above the band does not count again.
  d.is_breakout = in.close > in.upper && in.prev_close <= in.prev_upper;
  // The KAMA must be rising and the long filter must pass, so a filter veto blocks the up-cross as
  // well. The caller floors atr above zero, so only the sign of the KAMA change matters here.
  d.kama_up_cross = in.close > in.kama && in.prev_close <= in.prev_kama && (in.kama - in.prev_kama) / in.atr > 0 &&
                    in.long_filter_passes;
  if (std::isnan(in.chandelier)) {
    d.effective_stop = kNaN;
  } else {
    const double floor_stop = in.close * in.stop_floor;
    // The lower of the two stops is kept. With close 100 and floor 0.95 the floor stop is 95, so a
    // chandelier of 97 gives 95 while a chandelier of 90 stays 90.
    d.effective_stop = floor_stop < in.chandelier ? floor_stop : in.chandelier;
  }

  // The base score is 5, moved to 6 or 4 by the ER before the cascade adjusts it.
  double score = 5.0;
  if (in.er >= 0.6) {
    score = 6.0;
    d.reasons.push_back("效率比率 ER=" + fixed(in.er, 2) + " >= 0.6 (平滑低噪音主趋势加分)");
  } else if (in.er <= 0.2) {
    score = 4.0;
    d.reasons.push_back("效率比率 ER=" + fixed(in.er, 2) + " <= 0.2 (高噪音随机波动减分)");
  }

  auto set = [&](AdaptrendRegime r, AdaptrendAction a, std::string reason) {
    d.regime = r;
    d.action = a;
    d.reasons.push_back(std::move(reason));
  };
  using R = AdaptrendRegime;
  using A = AdaptrendAction;

  if (in.disparity >= in.parabolic_limit) {
    set(R::PARABOLIC, A::TAKE_PROFIT,
        "价格过度延伸 (乖离率 " + fixed(in.disparity, 2) + " ATR >= " + shortest(in.parabolic_limit) +
            ")，触发抛物线减仓/止盈");
    // Parabolic cuts the score by 2 with a floor of 1: 6 becomes 4 and 4 becomes 2.
    score = std::max(score - 2.0, 1.0);
  } else if (in.bearish_divergence) {
    set(R::TREND_BULL, A::TAKE_PROFIT, "价格创新高但 MACD 柱未创新高，出现顶背离预警，提示减仓");
    // Divergence cuts the score by 1.5 with a floor of 2: 5 becomes 3.5 and 4 becomes 2.5.
    score = std::max(score - 1.5, 2.0);
  } else if (in.adx >= in.adx_threshold || d.kama_up_cross) {
    // Without an up-cross, bullish needs +DI at least -DI and a one-bar KAMA rise above 0.05% of
    // its value, so a KAMA of 100 must gain more than 0.05.
    const bool bull = d.kama_up_cross || (in.plus_di >= in.minus_di && in.kama - in.prev_kama > 0.0005 * in.kama);
    // Among bullish cases, the stop test is skipped when the KAMA was crossed upward, so a bar
    // that crosses above KAMA while still under the chandelier is not a stop.
    if (!bull) {
      set(R::TREND_BEAR, A::STAND_ASIDE, "强空头趋势 (ADX=" + fixed(in.adx, 1) + ", -DI > +DI, KAMA向下)，保持空仓");
      score = 1.0;
    } else if (in.close < in.chandelier && !d.kama_up_cross) {
      set(R::TREND_BULL, A::STOP_LOSS,
          "跌破吊灯移动止损线 (" + fixed(in.close, 3) + " < " + fixed(in.chandelier, 3) + ")，执行趋势止损");
      score = 2.0;
    } else if (d.is_breakout || d.kama_up_cross) {
      // The bar's gain in ATRs. A close from 104 to 110 with ATR 2 is 3, which is overheated if
      // disparity is 1.8 or more or the close is above the upper band.
      const double gain = (in.close - in.prev_close) / in.atr;
      if (gain >= 2.0 && (in.disparity >= 1.8 || in.close > in.upper)) {
        set(R::TREND_BULL, A::STAND_ASIDE, "单周期暴涨 " + fixed(gain, 1) + "x ATR 过热，防范追高被套，等待回踩KAMA确认");
      } else if (!in.long_filter_passes) {
        set(R::TREND_BULL, A::STAND_ASIDE,
            "大周期处于空头下行通道(MA" + std::to_string(in.long_period) + "均线仍下行)，拒绝逆势做多假突破");
      } else if (in.disparity >= in.breakout_ceiling) {
        set(R::TREND_BULL, A::STAND_ASIDE,
            "突破肯特纳/KAMA但乖离率偏高 (" + fixed(in.disparity, 2) + " ATR)，防范高位震荡回踩");
      } else if (in.er < 0.2) {
        set(R::TREND_BULL, A::STAND_ASIDE, "突破但效率比率 ER=" + fixed(in.er, 2) + " 过低(噪音市假突破风险)");
      } else {
        set(R::TREND_BULL, A::BUY_BREAKOUT,
            std::string(d.is_breakout ? "带量突破肯特纳通道上轨" : "价格有效上穿KAMA自适应均线") +
                "且均线向上，确认主升浪启动");
        // Buy score example: ER 0.7 gives 6 + 3 + 1.4 = 10.4, capped at 10; ER 0.3 gives 5 + 3 +
        // 0.6 = 8.6.
        score = std::min(score + 3.0 + 2.0 * in.er, 10.0);
      }
    } else if (in.close >= in.kama) {
      set(R::TREND_BULL, A::HOLD_TREND, "稳居 KAMA 均线之上且未破止损线，顺势持仓");
      // Hold score example: ER 0.4 gives 5 + 1.5 + 0.8 = 7.3.
      score = std::min(score + 1.5 + 2.0 * in.er, 10.0);
    } else {
      set(R::TREND_BULL, A::STAND_ASIDE, "虽处强趋势但跌破短期 KAMA，暂作观望");
      // A fixed 4, whatever the ER adjustment was.
      score = 4.0;
    }
  } else {
    const std::string adx_text = "震荡市 (ADX=" + fixed(in.adx, 1) + " < " + shortest(in.adx_threshold) + ")";
    // The grid acts only when enable_grid is set: a close at or below the lower band is a buy
    // scoring 7, and at or above the upper band a sell scoring 3.
    if (in.enable_grid && in.close <= in.lower) {
      set(R::RANGE_GRID, A::GRID_RANGE_BUY, adx_text + " 触及肯特纳通道下轨，网格买点");
      score = 7.0;
    } else if (in.enable_grid && in.close >= in.upper) {
      set(R::RANGE_GRID, A::GRID_RANGE_SELL, adx_text + " 触及肯特纳通道上轨，网格卖点");
      score = 3.0;
    } else {
      set(R::RANGE_GRID, A::STAND_ASIDE,
          in.enable_grid ? std::string("震荡市通道内部运行，维持网格挂单状态") : adx_text + "，当前未开启网格交易，保持观望");
      score = 5.0;
    }
  }
  // A missing ER (fewer bars than er_period + 1) leaves a hold or buy score missing; it stays so.
  d.trend_score = std::min(std::max(score, 0.0), 10.0);
  return d;
}

}  // namespace detail

AdaptrendSignalResult evaluate_adaptrend_strategy(const Frame& df, const StrategyOptions& o) {
  // The public form checks the table through DatedBars, naming the symbol in errors, and then
  // evaluates it through the detail form.
  const DatedBars bars(df, "bars of " + o.symbol);
  return detail::evaluate_adaptrend_strategy(bars, o);
}

AdaptrendSignalResult detail::evaluate_adaptrend_strategy(const Frame& df, const StrategyOptions& o) {
  // The indicators name their own parameters; a caller should hear about the one it passed.
  as_period(o.er_period, "er_period");
  as_period(o.kama_period, "kama_period");
  as_period(o.keltner_ema, "keltner_ema");
  as_period(o.chandelier_period, "chandelier_period");
  // On weekly bars the KAMA period is capped at 12 and the Keltner EMA and chandelier periods at
  // 10; several thresholds further down change as well.
  const bool weekly = timeframes::get_timeframe_config(df).freq == "weekly";
  const std::int64_t kama_p = weekly ? std::min<std::int64_t>(o.kama_period, 12) : o.kama_period;
  const std::int64_t kelt_p = weekly ? std::min<std::int64_t>(o.keltner_ema, 10) : o.keltner_ema;
  const std::int64_t chand_p = weekly ? std::min<std::int64_t>(o.chandelier_period, 10) : o.chandelier_period;
  // Daily bars need 5 more rows than the largest of kama_period, chandelier_period and 30, so 10
  // and 22 give 35; weekly bars always need 15. Either minimum keeps the t - 1 and size - 4 reads
  // below in range.
  const std::int64_t min_rows = weekly ? 15 : std::max({o.kama_period, o.chandelier_period, std::int64_t{30}}) + 5;
  const std::int64_t rows = static_cast<std::int64_t>(df.rows());
  if (rows < min_rows)
    throw ValueError("数据行数不足 (" + std::to_string(rows) + " 根), 至少需要 " + std::to_string(min_rows) +
                     " 根 K 线。");

  // Each indicator is read for its last bars and dropped before the next is made: the
  // columns are read in place and few whole-length arrays live at once.
  const Span high = df.values("high"), low = df.values("low"), close = df.values("close");

  detail::CascadeInputs in;
  in.close = last(close);
  in.prev_close = prev(close);
  in.er = last(er_values(close, static_cast<std::size_t>(o.er_period)));
  // The KAMA and the ATR(10) serve the cascade, the bands and the disparity, whose last bars
  // are read from them (the series forms above give the same values).
  const std::size_t t = close.size() - 1;
  const Values kama = kama_values(close, kama_p, "timeperiod");
  in.kama = last(kama);
  in.prev_kama = prev(kama);
  // The chandelier's ATR comes from the same walk when its period is not 10.
  const int chand_period = as_period(chand_p, "period");
  // ATR(10) is always made. A different chandelier period gets its ATR from the paired call;
  // otherwise the second vector stays empty and atr10 is reused.
  ta::RealsPair atrs = chand_period == 10 ? ta::RealsPair{ta::ATR(high, low, close, 10), {}}
                                          : ta::ATR_PAIR(high, low, close, 10, chand_period);
  const Values& atr10 = atrs.first;
  in.atr = atr10.back();
  // Floored so that the divisions by in.atr in decide and in the long filter stay finite; the
  // bands and the disparity use the unfloored atr10.
  if (in.atr < 0.000001) in.atr = 0.000001;
  {
    const auto [middle, prev_middle] = keltner_middle(close, as_period(kelt_p, "ema_period"), o.series);
    in.upper = keltner_upper(middle, atr10[t], o.keltner_atr_mult);
    in.prev_upper = keltner_upper(prev_middle, atr10[t - 1], o.keltner_atr_mult);
    in.lower = keltner_lower(middle, atr10[t], o.keltner_atr_mult);
  }
  {
    // The highest high of the last chand_p bars: an extreme, exact from those bars alone.
    const int p = chand_period;
    const double atr = p == 10 ? atr10[t] : atrs.second[t];
    const auto w = static_cast<std::size_t>(p);
    // With fewer closes than the window, the peak is NaN, so the chandelier and the effective stop
    // are NaN and no stop triggers.
    const double peak = close.size() >= w ? ops::rolling_max(high.last(w), w, w).back() : kNaN;
    in.chandelier = chandelier_at(peak, atr, o.chandelier_mult, true);
  }
  in.disparity = disparity_at(close[t], kama[t], atr10[t]);
  {
    const ta::AdxDiResult dmi = ta::ADX_DI(high, low, close, 14);  // one walk for the three
    in.adx = last(dmi.adx);
    in.plus_di = last(dmi.plus_di);
    in.minus_di = last(dmi.minus_di);
  }
  // Default MACD periods with a 30-bar lookback; only the bearish flag feeds decide, while the
  // whole result is returned with the signal.
  const MacdDivergence divergence = divergence_of(close, high, low, {.lookback = 30}, o.series);
  in.bearish_divergence = divergence.has_bearish_divergence;

  // Long-average filter: a falling long SMA (over three bars, in ATRs) vetoes up-crosses and
  // breakouts.
  in.long_period = std::min<std::int64_t>(rows, weekly ? 20 : 60);
  {
    // A window longer than the rows would leave every value missing, so the period is bounded by
    // rows just above.
    const Values sma = ta::SMA(close, static_cast<int>(in.long_period));
    // Compares the SMA now with three bars earlier, in ATRs. A move from 100 to 99.4 with ATR 2 is
    // -0.6 / 6 = -0.1, below 0, so the filter fails; a missing value at either end lets it pass.
    const double sma_last = sma.back(), sma_before = sma[sma.size() - 4];
    in.long_filter_passes =
        std::isnan(sma_last) || std::isnan(sma_before) || !((sma_last - sma_before) / (3.0 * in.atr) < 0.0);
  }

  // Weekly bars use fixed values: ADX 20, a parabolic limit and breakout ceiling of 2.0, and a
  // stop floor of 0.93. Daily bars take the options' ADX and disparity limits, a 2.5 ceiling and a
  // 0.95 floor.
  in.adx_threshold = weekly ? 20.0 : o.adx_trend_threshold;
  in.parabolic_limit = weekly ? 2.0 : o.disparity_limit;
  in.breakout_ceiling = weekly ? 2.0 : 2.5;
  in.stop_floor = weekly ? 0.93 : 0.95;
  in.enable_grid = o.enable_grid;

  detail::CascadeDecision d = detail::decide(in);
  // The date is the first 10 characters of the last row's label text.
  const std::string label = df.index().label_text(df.rows() - 1, true);
  return AdaptrendSignalResult{
      .symbol = o.symbol,
      .date = label.substr(0, 10),
      .close = in.close,
      .regime = d.regime,
      .action = d.action,
      .er = in.er,
      .adx = in.adx,
      .kama = in.kama,
      .keltner_upper = in.upper,
      .keltner_lower = in.lower,
      .chandelier_stop = d.effective_stop,
      .disparity = in.disparity,
      .trend_score = d.trend_score,
      .is_breakout = d.is_breakout,
      .is_stop_triggered = d.is_stop_triggered,
      .reasons = std::move(d.reasons),
      .divergence = divergence,
  };
}

// ---- multi-timeframe evaluation -----------------------------------------------------------------

namespace detail {

// The slope must exceed 0.1% of the current value, so a KAMA of 100 needs a move above 0.1 to be
// UP or below -0.1 to be DOWN. A NaN value gives FLAT.
std::string kama_direction(double cur, double prev) {
  const double slope = cur - prev;
  if (slope > cur * 0.001) return "UP";
  if (slope < cur * -0.001) return "DOWN";
  return "FLAT";
}

// Any direction other than "UP" or "FLAT" takes the downtrend branch at the end. The multiplier
// scales the position: 0 blocks it and 0.8 trims it.
GateDecision gate(std::string_view direction, const AdaptrendSignalResult& daily) {
  using A = AdaptrendAction;
  const bool breakout_attempt = daily.action == A::BUY_BREAKOUT || daily.is_breakout;
  // Strong means ER of at least 0.35, ADX of at least 20 and no bearish divergence.
  const bool strong = daily.er >= 0.35 && daily.adx >= 20 && !daily.divergence.has_bearish_divergence;
  if (direction == "UP") {
    if (daily.action == A::BUY_BREAKOUT && strong)
      return {A::BUY_TREND_RESONANCE, 1.0,
              "周线 KAMA 向上 + 日线高信度突破(ER>=0.35, ADX>=20)，触发多周期共振标准买点"};
    // A pullback is a bull-regime bar that is strong, neither stopped nor standing aside, and
    // closes within 98% to 103% of the daily KAMA (98 to 103 for a KAMA of 100). It gets a 0.8
    // multiplier.
    if (!daily.is_stop_triggered && daily.action != A::STOP_LOSS && daily.action != A::TAKE_PROFIT &&
        daily.action != A::STAND_ASIDE && strong && daily.close >= daily.kama * 0.98 &&
        daily.close <= daily.kama * 1.03 && daily.regime == AdaptrendRegime::TREND_BULL)
      return {A::BUY_TREND_PULLBACK, 0.8, "周线多头背景下，日线高效率回踩 KAMA 支撑位且未破位，触发顺势加仓点"};
    if (breakout_attempt)
      return {A::STAND_ASIDE, 1.0,
              "多周期保护拦截: 日线突破但效率比率不足或存在顶背离(ER=" + fixed(daily.er, 2) +
                  ", ADX=" + fixed(daily.adx, 1) + ")，宁缺毋滥保持观望"};
    // In an up week, any other daily action is replaced by STAND_ASIDE with a full multiplier and
    // no message.
    return {A::STAND_ASIDE, 1.0, std::nullopt};
  }
  if (direction == "FLAT") {
    // Flat weeks zero the multiplier only for breakout attempts; everything else stands aside at
    // 1.0.
    if (breakout_attempt) return {A::STAND_ASIDE, 0.0, "周线走平震荡无主升浪，多周期保护机制触发拦截，拒绝假突破试错"};
    return {A::STAND_ASIDE, 1.0, std::nullopt};
  }
  // Breakout attempts against a falling week are rejected with a zero multiplier; any other daily
  // action passes through unchanged.
  if (breakout_attempt) return {A::REJECT_DOWNTREND, 0.0, "周线 KAMA 处于明显下行通道，拦截日线假突破信号 (拒绝接飞刀)"};
  return {daily.action, 1.0, std::nullopt};
}

}  // namespace detail

namespace {

// Coarse bars of the next higher timeframe: first open, highest high, lowest low, last close,
// summed volume; periods without a complete bar are dropped, an unfinished last one is kept.
Frame coarse_bars(const Frame& daily_df) {
  // A table on dates is grouped as it stands; only row numbers need a copy with dates.
  std::optional<Frame> dated;
  // A table already on dates skips the copy; only a row-numbered table is re-indexed before
  // grouping.
  if (!daily_df.index().is_time()) {
    // Row numbers read as dates are nanoseconds after the epoch: all on its first day.
    std::vector<Timestamp> times;
    times.reserve(daily_df.rows());
    for (std::int64_t label : daily_df.index().labels())
      times.push_back(Timestamp(std::chrono::seconds(label / 1000000000)));
    dated.emplace(daily_df).set_index(Index(std::move(times)));
  }
  const Frame& src = dated ? *dated : daily_df;
  // The grouping rule comes from the timeframe config of the possibly re-dated table.
  const std::string rule = timeframes::get_timeframe_config(src).higher_tf_agg;
  const Frame bars = resample(src, rule,
                              {{"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min},
                               {"close", Agg::Last}, {"volume", Agg::Sum}});
  // Any row holding a missing value is dropped here.
  return bars.dropna();
}

}  // namespace

Value evaluate_adaptrend_multitimeframe(const Frame& daily_df, const MultiTimeframeOptions& o) {
  const DatedBars daily(daily_df, "bars of " + o.symbol);
  SharedTable weekly = checked_bars(o.weekly_df, "weekly bars of " + o.symbol);
  // When the check hands back the very table that was given, the options pass on unchanged;
  // otherwise a copy carries the checked table, leaving the caller's options untouched.
  if (weekly == o.weekly_df) return detail::evaluate_adaptrend_multitimeframe(daily, o);
  MultiTimeframeOptions dated = o;
  dated.weekly_df = std::move(weekly);
  return detail::evaluate_adaptrend_multitimeframe(daily, dated);
}

Value detail::evaluate_adaptrend_multitimeframe(const Frame& daily_df, const MultiTimeframeOptions& o) {
  std::optional<Frame> built;
  // Coarse bars are resampled from the daily ones only when no weekly table is supplied; built
  // keeps them alive for the reference coarse.
  if (o.weekly_df == nullptr) built = coarse_bars(daily_df);
  const Frame& coarse = o.weekly_df != nullptr ? *o.weekly_df : *built;

  // Only the symbol, the grid switch and the series book come from o; every other strategy option
  // stays at its default here.
  const AdaptrendSignalResult daily = detail::evaluate_adaptrend_strategy(
      daily_df, {.symbol = o.symbol, .enable_grid = o.enable_grid, .series = o.series});

  const std::size_t n = coarse.rows();
  // Every key below is new to the map; the room left over is for the keys a trend engine adds.
  MapBuilder out(11);
  out.add("symbol") = o.symbol;
  // With fewer than 10 coarse bars, the daily action stands with multiplier 1 and direction
  // UNKNOWN, and the weekly KAMA keys are left out.
  if (n < 10) {
    out.add("daily_result") = daily.to_dict();
    out.add("weekly_kama_direction") = "UNKNOWN";
    out.add("resonance_action") = std::string(to_string(daily.action));
    out.add("position_multiplier") = 1.0;
    out.add("reasons") = Value::array({"周线数据不足 " + std::to_string(n) + " 根，回退至单日线研判"});
    return out.take();
  }

  // The coarse KAMA period follows the bar count: 10-14 bars use 8, 15-29 use 12 and 30 or more
  // use 20, so the period never exceeds the bars available.
  const std::int64_t period = n < 15 ? 8 : n < 30 ? 12 : 20;
  const Values kama = kama_values(coarse.values("close"), period, "timeperiod");
  const double cur = last(kama);
  const double before = kama.size() >= 2 ? prev(kama) : cur;
  const std::string direction = detail::kama_direction(cur, before);
  const detail::GateDecision g = detail::gate(direction, daily);

  // The daily reasons come first, and the gate's message is appended when there is one.
  std::vector<std::string> reasons = daily.reasons;
  if (g.message) reasons.push_back(*g.message);

  out.add("weekly_kama_direction") = direction;
  out.add("weekly_kama") = round_half_even(cur, 4);
  out.add("weekly_slope") = round_half_even(cur - before, 6);
  out.add("daily_result") = daily.to_dict();
  out.add("resonance_action") = std::string(to_string(g.action));
  out.add("position_multiplier") = g.multiplier;
  out.add("reasons") = std::move(reasons);
  return out.take();
}

// ---- portfolio helpers ---------------------------------------------------------------------

Value volatility_adjusted_position_sizing(const Value& atr_dict, const SizingOptions& o) {
  if (!atr_dict.is_object())
    throw TypeError("atr_dict must be a string-keyed map, not " + std::string(type_name(atr_dict)));
  // Sizes by inverse ATR, so a symbol with half the ATR gets twice the raw capital, then bounds
  // each amount and rescales the set to the total capital.
  const double C = o.total_capital;
  std::vector<std::pair<std::string, double>> inv;
  double S = 0.0;
  for (const auto& [symbol, v] : atr_dict.items()) {
    const double atr = as_real(v, "atr_dict[" + symbol + "]");
    // Non-positive ATRs are skipped, and so are NaN ones, since the comparison fails; such symbols
    // get no entry in the result.
    if (atr > 0) {
      inv.emplace_back(symbol, 1.0 / atr);
      S += 1.0 / atr;
    }
  }
  Value out = Value::object();
  if (inv.empty()) return out;
  std::vector<double> raw(inv.size()), capped(inv.size());
  double T = 0.0;
  for (std::size_t i = 0; i < inv.size(); ++i) {
    // With capital 1000 and ATRs 1 and 4, the inverses 1 and 0.25 sum to 1.25, giving raw 800 and
    // 200. Bounds of 0.1 and 0.6 of capital cap these to 600 and 200, a total of 800, which
    // rescales to 750 and 250.
    raw[i] = inv[i].second / S * C;
    capped[i] = std::min(std::max(raw[i], C * o.min_weight), C * o.max_weight);
    T += capped[i];
  }
  // Rescaling makes the amounts sum to the capital whenever the capped total is positive;
  // otherwise the raw amounts are used.
  for (std::size_t i = 0; i < inv.size(); ++i) out[inv[i].first] = T > 0 ? capped[i] / T * C : raw[i];
  return out;
}

namespace {

// Pearson correlation over the rows where both are present; NaN with no spread.
double pair_corr(std::span<const double> x, std::span<const double> y) {
  double n = 0, mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!std::isnan(x[i]) && !std::isnan(y[i])) {
      n += 1;
      mx += x[i];
      my += y[i];
    }
  // With no row where both values are present there is no mean, so the result is NaN.
  if (n < 1) return kNaN;
  mx /= n;
  my /= n;
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!std::isnan(x[i]) && !std::isnan(y[i])) {
      const double dx = x[i] - mx, dy = y[i] - my;
      sxy += dx * dy;
      sxx += dx * dx;
      syy += dy * dy;
    }
  const double div = std::sqrt(sxx * syy);
  if (div == 0.0) return kNaN;
  // Clamped so that rounding cannot push the ratio outside [-1, 1].
  return std::clamp(sxy / div, -1.0, 1.0);
}

}  // namespace

// Keeps a greedy set of assets. The best-scored remaining candidate is always kept, and every
// lower or later candidate correlated with it at or above the threshold is excluded before the
// next pick.
std::vector<std::string> filter_correlated_assets(const Frame& returns_df, const Value& scores,
                                                  const CorrelationOptions& o) {
  const DatedBars returns(returns_df, "returns_df");
  if (!scores.is_object()) throw TypeError("scores must be a string-keyed map, not " + std::string(type_name(scores)));
  std::vector<std::string> candidates;
  std::vector<double> score;
  // Candidates keep the scores map's iteration order and include only symbols with a returns
  // column; other scored symbols are dropped without error.
  for (const auto& [symbol, v] : scores.items()) {
    double s = as_real(v, "scores[" + symbol + "]");
    if (std::isnan(s)) s = -std::numeric_limits<double>::infinity();  // ranks last, keeps the sort sound
    if (returns->has_column(symbol)) {
      candidates.push_back(symbol);
      score.push_back(s);
    }
  }
  // One candidate or none is returned as it is, with no correlation check.
  if (candidates.size() <= 1) return candidates;

  // A negative lookback is treated as 0 rows.
  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(o.lookback, 0));
  // Only the last lookback rows of the candidates' columns are used, and rows where every
  // candidate is missing are dropped.
  const Frame window = returns->select(candidates).tail(keep).dropna(Frame::How::All);
  // With fewer than 10 usable rows there is no filtering, and every candidate is returned.
  if (window.rows() < 10) return candidates;

  const std::size_t k = candidates.size();
  // The diagonal stays NaN and is never read, because a symbol is never compared with itself.
  std::vector<std::vector<double>> corr(k, std::vector<double>(k, kNaN));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j)
      corr[i][j] = corr[j][i] = pair_corr(window.values(candidates[i]), window.values(candidates[j]));

  std::vector<std::size_t> rank(k);
  for (std::size_t i = 0; i < k; ++i) rank[i] = i;
  // The sort is stable, so equal scores keep map order, and NaN scores, turned into -infinity
  // above, come last.
  std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });

  std::vector<bool> excluded(k, false), selected(k, false);
  std::vector<std::string> out;
  // Example with threshold 0.8 and scores A 0.9, B 0.8, C 0.7: if corr(A,B) is 0.95, A is kept and
  // B excluded, and C is kept when corr(A,C) is below 0.8. The output is in score order.
  for (std::size_t s : rank) {
    if (excluded[s]) continue;
    selected[s] = true;
    out.push_back(candidates[s]);
    for (std::size_t other : rank) {
      if (other == s || excluded[other] || selected[other]) continue;
      // A NaN correlation fails the comparison, so pairs with no shared rows or no spread never
      // exclude each other.
      if (corr[s][other] >= o.threshold) excluded[other] = true;
    }
  }
  return out;
}

}  // namespace velora::adaptrend
