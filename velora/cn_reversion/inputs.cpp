// The day-T inputs of the reversion decision: option reads, weekly and daily indicator values
// with their fallbacks, and the details map they start.
#include <algorithm>
#include <cmath>
#include <string>

#include "velora/cn_reversion/internal.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::cn_reversion::detail {

namespace {

// NaN is the only value treated as missing here; an infinity counts as a number.
bool is_num(double x) { return !std::isnan(x); }

// The last entry of an indicator array when it is a number, else the fallback.
template <class A>
double last_or(const A& a, double fallback) {
  // An empty array and a NaN last entry both give the fallback. For example, RSI over too few
  // weeks ends in NaN, and the caller then reads 50.
  return a.size() > 0 && is_num(a[a.size() - 1]) ? a[a.size() - 1] : fallback;
}
template <class A>
double at_or(const A& a, std::size_t i, double fallback) {
  // An index at or past the end gives the fallback instead of reading out of range, so a bar
  // beyond an indicator array counts as missing.
  return i < a.size() && is_num(a[i]) ? a[i] : fallback;
}

// Position of the smallest of n values from `first`, the earliest on ties.
std::size_t argmin(std::span<const double> v, std::size_t first, std::size_t n) {
  // The result is an offset from `first`, not an absolute position, and callers add `first` back.
  // The strict `<` keeps the earliest position on ties.
  std::size_t best = 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (v[first + k] < v[first + best]) best = k;
  }
  return best;
}

}  // namespace

// An absent option gives the fallback. Text is parsed as a whole number, so " 20 " gives 20 while
// "2.5" and "x" throw ValueError. Other values go through as_int, which turns 2.9 into 2.
std::int64_t option_int(const NamedArgs& options, std::string_view name, std::int64_t fallback) {
  const Value* v = options.find(name);
  if (!v) return fallback;
  return v->is_string() ? to_integer(*v, name) : as_int(*v, name);
}

// Works like option_int, but text may hold a fraction, such as "2.5". An array throws TypeError.
double option_real(const NamedArgs& options, std::string_view name, double fallback) {
  const Value* v = options.find(name);
  if (!v) return fallback;
  return v->is_string() ? to_float(*v, name) : as_real(*v, name);
}

// Compares the lowest low of the last ten weeks with the lowest low of the ten weeks before. A
// lower low paired with a higher MACD histogram at those two weeks counts as bullish divergence.
// Both inputs need at least 20 entries.
bool weekly_macd_bull_divergence(std::span<const double> w_low, std::span<const double> w_macd_hist) {
  const std::size_t n = w_low.size();
  if (n < 20 || w_macd_hist.size() < 20) return false;
  // `recent` counts from the start of the last ten weeks. With n = 22 the window is 12..21, so an
  // offset of 5 is index 17, four weeks before the current week.
  const std::size_t recent = argmin(w_low, n - 10, 10);
  if (recent < 5) return false;  // the low is not within the last five weeks
  const std::size_t r = n - 10 + recent;
  // `p` is the absolute position of the lowest low in weeks n-20 to n-11.
  const std::size_t p = n - 20 + argmin(w_low, n - 20, 10);
  // NaN histogram entries compare false: no divergence.
  return w_low[r] < w_low[p] && w_macd_hist[r] > w_macd_hist[p];
}

WeeklyValues weekly_values(std::span<const double> w_close, std::span<const double> w_high,
                           std::span<const double> w_low, std::int64_t bb_period, double bb_std) {
  WeeklyValues w{};
  const ta::BbandsResult bb = ta::BBANDS(
      w_close, {.timeperiod = static_cast<int>(bb_period), .nbdevup = bb_std, .nbdevdn = bb_std});
  // The bands fall back to NaN, so a band period longer than the history leaves them missing
  // instead of inventing a level.
  const double nan = std::nan("");
  w.bb_upper = last_or(bb.upper, nan);
  w.bb_mid = last_or(bb.middle, nan);
  w.bb_lower = last_or(bb.lower, nan);
  // A NaN middle fails `> 0`, so the width becomes 0.0. For example, 30-week bands over 25 weeks
  // give NaN bands with a width of 0.
  w.bb_width = w.bb_mid > 0 ? (w.bb_upper - w.bb_lower) / w.bb_mid : 0.0;
  // Neutral fallbacks are used when an oscillator has no value yet: RSI 50, CCI 0 and ADX 0.
  w.rsi = last_or(ta::RSI(w_close, 14), 50.0);
  w.cci = last_or(ta::CCI(w_high, w_low, w_close, 14), 0.0);
  w.adx = last_or(ta::ADX(w_high, w_low, w_close, 14), 0.0);
  const ta::MacdResult macd = ta::MACD(w_close, {.fastperiod = 12, .slowperiod = 26, .signalperiod = 9});
  w.macd_bull_div = weekly_macd_bull_divergence(w_low, macd.hist);
  const ta::Reals ema10 = ta::EMA(w_close, 10);
  // The EMAs fall back to the band middle, which can itself be NaN.
  w.ema10 = last_or(ema10, w.bb_mid);
  w.ema20 = last_or(ta::EMA(w_close, 20), w.bb_mid);
  w.ema10_slope = 0.0;
  // The slope is the relative change over the last two steps. With e3 = 10 and a last value of
  // 10.2 it is 0.02. It stays 0 when fewer than three entries exist or e3 is missing or not
  // positive.
  if (ema10.size() >= 3) {
    const double e3 = ema10[ema10.size() - 3];
    if (is_num(e3) && e3 > 0) w.ema10_slope = (ema10.back() - e3) / e3;
  }
  // Callers hold at least 25 weeks; fewer leave the level missing.
  const std::size_t n = w_low.size();
  w.low3 = n >= 3 ? std::min({w_low[n - 3], w_low[n - 2], w_low[n - 1]}) : std::nan("");
  w.last_close = n > 0 ? w_close[n - 1] : std::nan("");
  return w;
}

bool solid_bull(double open, double close) {
  // An open of 0 with a higher close gives an infinite ratio: solid.
  return close > open && (close - open) / open >= 0.003;
}

// Indicators cover the whole series. Candles are computed only for the last `candle_bars` bars, so
// scanning an earlier bar throws IndexError.
DailyIndicators daily_indicators(std::span<const double> open, std::span<const double> high,
                                 std::span<const double> low, std::span<const double> close,
                                 std::span<const double> volume, std::size_t candle_bars, SeriesBook* book) {
  DailyIndicators ind{open, high, low, close, volume};
  ind.rsi = series_values(book, &shared_series::rsi, close, 14);
  ind.atr = series_values(book, &shared_series::atr, high, low, close, 14);
  const ta::StochResult st = ta::STOCH(high, low, close, {.fastk_period = 9, .slowk_period = 3, .slowd_period = 3});
  ind.stoch_k = st.slowk;
  ind.stoch_d = st.slowd;
  ind.mfi = ta::MFI(high, low, close, volume, 14);
  ind.ema5 = ta::EMA(close, 5);
  ind.candles = compute_candles(open, high, low, close, candle_bars);
  return ind;
}

// `bar` must lie within the price arrays. Only the indicator reads fall back.
DailyValues daily_values_at(const DailyIndicators& ind, std::size_t bar) {
  DailyValues d{};
  d.close = ind.close[bar];
  d.open = ind.open[bar];
  d.low = ind.low[bar];
  d.is_solid_bull = solid_bull(d.open, d.close);
  // Read at `bar` as the last entry of the prefix; day T-1 exists from the second bar on.
  auto last = [&](const auto& a, double fallback) { return at_or(a, bar, fallback); };
  // Bar 0 has no day before, so the current value is reused. The same happens when the earlier
  // entry is NaN: at bar 14, where RSI(14) starts, prev_rsi equals rsi.
  auto prev = [&](const auto& a, double fallback) { return bar >= 1 ? at_or(a, bar - 1, fallback) : fallback; };
  d.rsi = last(ind.rsi, 50.0);
  d.prev_rsi = prev(ind.rsi, d.rsi);
  // ATR falls back to 2 % of the close, so a close of 10 gives 0.2.
  d.atr = last(ind.atr, d.close * 0.02);
  d.stoch_k = last(ind.stoch_k, 50.0);
  d.stoch_d = last(ind.stoch_d, 50.0);
  d.prev_stoch_k = prev(ind.stoch_k, d.stoch_k);
  d.prev_stoch_d = prev(ind.stoch_d, d.stoch_d);
  d.mfi = last(ind.mfi, 50.0);
  d.prev_mfi = prev(ind.mfi, d.mfi);
  // EMA(5) falls back to the close itself.
  d.ema5 = last(ind.ema5, d.close);
  return d;
}

// Builds 22 keys in a fixed order. Price levels are rounded to 4 places and oscillators to 2, so
// 1.234567 becomes 1.2346.
Value base_details(const WeeklyValues& w, const DailyValues& d, const PatternScan& scan, std::int64_t holding_stage,
                   std::int64_t holding_weeks) {
  // round_half_even passes NaN through, so a missing value stays missing.
  const auto r = round_half_even;
  MapBuilder out(22);  // every key below is new to the map
  out.add("weekly_bb_lower") = r(w.bb_lower, 4);
  out.add("weekly_bb_middle") = r(w.bb_mid, 4);
  out.add("weekly_bb_upper") = r(w.bb_upper, 4);
  out.add("weekly_bb_width") = r(w.bb_width, 4);
  out.add("weekly_rsi") = r(w.rsi, 2);
  out.add("weekly_cci") = r(w.cci, 2);
  out.add("weekly_adx") = r(w.adx, 2);
  out.add("weekly_macd_divergence") = w.macd_bull_div;
  out.add("weekly_ema10") = r(w.ema10, 4);
  out.add("weekly_ema20") = r(w.ema20, 4);
  out.add("daily_rsi") = r(d.rsi, 2);
  out.add("daily_atr") = r(d.atr, 4);
  out.add("daily_stoch_k") = r(d.stoch_k, 2);
  out.add("daily_stoch_d") = r(d.stoch_d, 2);
  out.add("daily_mfi") = r(d.mfi, 2);
  out.add("bottom_patterns") = scan.bottom_hits;
  out.add("top_severe_patterns") = scan.top_severe_hits;
  out.add("top_warning_patterns") = scan.top_warning_hits;
  out.add("pattern_weight") = r(scan.bottom_weight, 2);
  out.add("holding_stage") = holding_stage;
  out.add("holding_weeks") = holding_weeks;
  out.add("trailing_stop_anchor") = "HARD_STOP";
  return out.take();
}

}  // namespace velora::cn_reversion::detail

namespace velora::cn_reversion::detail {

std::string last_row_date(const Frame& df) {
  // A row-number index gives an empty date even when the table has a date column.
  if (df.rows() == 0 || !df.index().is_time()) return "";
  return time::format_date(df.index().timestamp(df.rows() - 1));
}

// Defaults: 20-week bands at 2 deviations, a 2.0 ATR stop multiple and a 16-week holding limit.
DayOptions read_day_options(const NamedArgs& options) {
  DayOptions o;
  o.bb_period = option_int(options, "bb_period", 20);
  o.bb_std = option_real(options, "bb_std", 2.0);
  o.atr_sl_mult = option_real(options, "atr_sl_mult", 2.0);
  o.holding_weeks_limit = option_int(options, "holding_weeks_limit", 16);
  return o;
}

// The signal carries no date, because the table may have no rows.
CnReversionSignal no_data_signal(const std::string& symbol) {
  return CnReversionSignal({.reason = "数据不足 (<40根日K线)", .state = "NO_DATA", .symbol = symbol});
}

CnReversionSignal no_weekly_data_signal(const std::string& symbol, const std::string& date) {
  return CnReversionSignal(
      {.reason = "周线数据不足 (<25根周K线)", .state = "NO_WEEKLY_DATA", .symbol = symbol, .date = date});
}

// Weekly, daily and scan values are filled before the details, which read all three.
DayInputs day_inputs(std::string date, std::span<const double> w_close, std::span<const double> w_high,
                     std::span<const double> w_low, const DailyIndicators& daily, std::size_t bar,
                     const DayOptions& opt, std::int64_t holding_stage, std::int64_t holding_weeks) {
  DayInputs in;
  in.date = std::move(date);
  in.atr_sl_mult = opt.atr_sl_mult;
  in.holding_weeks_limit = opt.holding_weeks_limit;
  in.weekly = weekly_values(w_close, w_high, w_low, opt.bb_period, opt.bb_std);
  in.daily = daily_values_at(daily, bar);
  in.scan = scan_at(daily.candles, bar);
  in.details = base_details(in.weekly, in.daily, in.scan, holding_stage, holding_weeks);
  return in;
}

// Checks run in this order: daily row count, then week count, then options. A bad option therefore
// throws only once the data suffices, and a missing price column throws KeyError.
std::variant<CnReversionSignal, DayInputs> prepare_day(const Frame& df, const std::string& symbol,
                                                       std::int64_t holding_stage, std::int64_t holding_weeks,
                                                       const NamedArgs& options, SeriesBook* book) {
  if (df.rows() < kMinDailyRows) return no_data_signal(symbol);
  std::string date = last_row_date(df);
  const auto& close = df.values("close");
  const auto& open = df.values("open");
  const auto& high = df.values("high");
  const auto& low = df.values("low");
  const auto& volume = df.values("volume");

  const WeeklyPrices weeks = weekly_prices(df);
  // Weeks whose bars are all unpriced are dropped by weekly_prices. For example, 120 weekdays give
  // 24 weeks, which is still too few.
  if (weeks.close.size() < kMinWeeks) return no_weekly_data_signal(symbol, date);
  const DayOptions opt = read_day_options(options);
  // The day read is the last: its candles are the only ones computed.
  const DailyIndicators ind = daily_indicators(open, high, low, close, volume, 1, book);
  // The day is the last row, and its date comes from that row.
  return day_inputs(std::move(date), weeks.close, weeks.high, weeks.low, ind,
                    df.rows() - 1, opt, holding_stage, holding_weeks);
}

}  // namespace velora::cn_reversion::detail
