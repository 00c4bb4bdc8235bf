/*
 * Tests the weekly tide module from its smallest helpers up to batch evaluation: the gap-safe
 * averages and indicators, daily preparation, completed weekly bars, the small helpers, relative
 * strength, the daily trigger, the state decision, whole evaluations and batches. Helpers at the
 * top build synthetic OHLCV frames and reference averages worked out from their definitions, and
 * many tests compare the module's output with these or with the library's values. Hand-built
 * weekly tables go straight to detail::evaluate_weekly_table, while real daily CSV tables are
 * loaded once and shared by the public-operation tests. The benchmark-fetch test installs an
 * in-memory provider for its own scope only. The last tests pin the rules on date order, duplicate
 * days and missing dates that every entry point follows.
 */
#include "velora/weekly_tide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "qfeed/in_memory_provider.hpp"
#include "qfeed/provider.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::weekly_tide {
namespace {

using Values = std::vector<double>;

// Turns a date text into a Timestamp, for index labels the tests compare with.
Timestamp day(const char* text) { return time::parse_date(text); }

// n weekdays from `first`, or with `weekdays` false n dates `step` calendar days apart.
std::vector<Timestamp> dates_from(const char* first, std::size_t n, bool weekdays = true, long step = 1) {
  return weekdays ? testing::weekdays_from(first, n) : testing::dates_from(first, n, step);
}

// Builds an OHLCV frame in which each bar opens at the previous close (the first at its own
// close), and high and low widen the open/close range by the fraction `band`. Example: closes {10,
// 11} with band 0.01 give bar 1 open 10, high 11 × 1.01 = 11.11 and low 10 × 0.99 = 9.9. A band of
// 0 on constant closes gives bars whose four prices are equal.
Frame bars(std::vector<Timestamp> dates, const Values& close, double band = 0.01, double volume = 1000.0) {
  const std::size_t n = close.size();
  Values open(n), high(n), low(n), vol(n, volume);
  for (std::size_t i = 0; i < n; ++i) {
    // Opening at the previous close puts each close-to-close move inside the bar, so the true
    // range never needs the previous close to exceed high minus low.
    open[i] = i == 0 ? close[i] : close[i - 1];
    high[i] = std::max(open[i], close[i]) * (1 + band);
    low[i] = std::min(open[i], close[i]) * (1 - band);
  }
  return Frame(Index(std::move(dates)),
               {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", vol}});
}

// Compounding series start × (1 + step)^i; geometric(100, 0.01, 3) is 100, 101, 102.01.
Values geometric(double start, double step, std::size_t n) {
  Values v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start * std::pow(1 + step, static_cast<double>(i));
  return v;
}

// Straight-line series start + step × i; linear(10, 0.5, 3) is 10, 10.5, 11.
Values linear(double start, double step, std::size_t n) {
  Values v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return v;
}

// The module's own averages, written out from their definitions.
Values recursive_ema(const Values& x, int period) {
  // Smoothing factor 2 / (period + 1); period 10 gives about 0.1818, period 1 gives 1, so each
  // present value replaces the average outright.
  const double a = 2.0 / (period + 1.0);
  Values out(x.size(), NAN);
  double prev = NAN;
  int gap = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // A missing value repeats the last average and lengthens the gap; leading missing values stay
    // NaN because no average exists yet.
    if (std::isnan(x[i])) {
      ++gap;
      out[i] = prev;
      continue;
    }
    // The first present value seeds the average unchanged.
    if (std::isnan(prev)) {
      prev = x[i];
    } else {
      // Over a gap the old average decays by (1 - a) once per skipped step and is renormalised.
      // With no gap w + a is 1, the plain EMA step. With period 3 (a = 0.5) and one missing value,
      // w = 0.25 and the new average is (0.25 × prev + 0.5 × x) / 0.75 = prev / 3 + 2x / 3.
      const double w = std::pow(1 - a, gap + 1);
      prev = (w * prev + a * x[i]) / (w + a);
    }
    gap = 0;
    out[i] = prev;
  }
  return out;
}

// Mean of the present values among the last `period` positions; early positions use the shorter
// window, and a position stays NaN only when its whole window is missing.
Values running_mean(const Values& x, std::size_t period) {
  Values out(x.size(), NAN);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double sum = 0;
    int count = 0;
    // The window start is computed without subtracting below zero on the unsigned index: for i = 2
    // and period 10 it starts at 0, for i = 12 at 3.
    for (std::size_t j = i + 1 > period ? i + 1 - period : 0; j <= i; ++j)
      if (!std::isnan(x[j])) sum += x[j], ++count;
    if (count) out[i] = sum / count;
  }
  return out;
}

// Two NaNs count as equal and one NaN against a number fails; numbers must agree to a relative
// 1e-9, measured against at least 1 so values near zero get an absolute tolerance.
void expect_same(double a, double b, const std::string& where) {
  if (std::isnan(a) || std::isnan(b)) {
    EXPECT_EQ(std::isnan(a), std::isnan(b)) << where << ": " << a << " vs " << b;
  } else {
    EXPECT_NEAR(a, b, 1e-9 * std::max(1.0, std::abs(b))) << where;
  }
}

// A wave with a slow upward drift, with no missing values and no two equal neighbours, so every
// average and RSI step has both gains and losses to work on.
Values sample_closes(std::size_t n) {
  Values v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 10 + std::sin(0.7 * static_cast<double>(i)) + 0.05 * static_cast<double>(i);
  return v;
}

// ---- gap-safe averages ----------------------------------------------------------------------

TEST(SafeAverages, WarmUpFromOwnAverageThenLibrary) {
  // For period 10 the library's first value sits at position 9, so positions 0 to 8 must match the
  // own averages and later positions the library's.
  const Values x = sample_closes(30);
  const Series s(x, "close");
  const Series ema = _safe_ema(s, 10);
  const Series sma = _safe_sma(s, 10);
  const Values lib_ema = ta::EMA(x, 10);
  const Values lib_sma = ta::SMA(x, 10);
  const Values own_ema = recursive_ema(x, 10);
  const Values own_sma = running_mean(x, 10);
  ASSERT_EQ(ema.size(), 30u);
  EXPECT_EQ(ema.name(), "close");
  for (std::size_t i = 0; i < 30; ++i) {
    expect_same(ema[i], i < 9 ? own_ema[i] : lib_ema[i], "ema " + std::to_string(i));
    expect_same(sma[i], i < 9 ? own_sma[i] : lib_sma[i], "sma " + std::to_string(i));
  }
  // The library's seed is the mean of the first ten values; nothing smooths the seam.
  EXPECT_NE(ema[9], own_ema[9]);
}

// Six values never reach the library's first position for period 10, so both averages come from
// the own definitions at every position.
TEST(SafeAverages, ShorterThanPeriodIsOwnAverageThroughout) {
  const Values x = sample_closes(6);
  const Series ema = _safe_ema(Series(x), 10);
  const Series sma = _safe_sma(Series(x), 10);
  const Values own_ema = recursive_ema(x, 10), own_sma = running_mean(x, 10);
  for (std::size_t i = 0; i < x.size(); ++i) {
    expect_same(ema[i], own_ema[i], "ema");
    expect_same(sma[i], own_sma[i], "sma");
  }
}

// With alpha 1 the EMA after the gap takes the next value whole: at position 3 the decay weight is
// 0^2 = 0, so the average is (0 × 2 + 1 × 4) / 1 = 4.
TEST(SafeAverages, PeriodOneIsRefusedByLibraryAndFallsBack) {
  const Values x = {1, 2, NAN, 4, 5};
  const Series sma = _safe_sma(Series(x), 1);
  const Series ema = _safe_ema(Series(x), 1);
  EXPECT_TRUE(std::isnan(sma[2]));  // a one-position window of a missing value
  EXPECT_DOUBLE_EQ(sma[3], 4);
  EXPECT_DOUBLE_EQ(ema[1], 2);
  EXPECT_DOUBLE_EQ(ema[2], 2);  // alpha 1 carries the last present value
  EXPECT_DOUBLE_EQ(ema[4], 5);
}

// An all-missing input keeps its length with every value NaN, and an empty input gives an empty
// result, for both averages.
TEST(SafeAverages, AllMissingAndEmptyInputs) {
  const Values nan3(3, NAN);
  for (const Series& r : {_safe_ema(Series(nan3), 5), _safe_sma(Series(nan3), 5)}) {
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(std::all_of(r.values().begin(), r.values().end(), [](double v) { return std::isnan(v); }));
  }
  EXPECT_TRUE(_safe_ema(Series(Values{}), 5).empty());
  EXPECT_TRUE(_safe_sma(Series(Values{}), 5).empty());
}

// One missing close in the middle: wherever the library delivers a value the result equals it, and
// every other position takes the own gap-aware EMA.
TEST(SafeAverages, GapsKeepLibraryValuesAndFillTheRest) {
  Values x = sample_closes(40);
  x[20] = NAN;
  const Values lib = ta::EMA(x, 5);
  const Values own = recursive_ema(x, 5);
  const Series ema = _safe_ema(Series(x), 5);
  std::size_t from_lib = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const bool delivered = !std::isnan(lib[i]);
    from_lib += delivered;
    expect_same(ema[i], delivered ? lib[i] : own[i], "position " + std::to_string(i));
  }
  // Guards that the comparison above is not satisfied by the own EMA alone: the library must still
  // supply more than ten positions.
  EXPECT_GT(from_lib, 10u);
  EXPECT_FALSE(std::isnan(ema[20]));  // carried over the gap
}

// Periods of zero and below are refused up front with ValueError, before any library call.
TEST(SafeAverages, PeriodBelowOneIsAValueError) {
  const Series s(sample_closes(10));
  for (std::int64_t p : {0, -3}) {
    EXPECT_THROW(_safe_ema(s, p), ValueError);
    EXPECT_THROW(_safe_sma(s, p), ValueError);
  }
}

// Both averages return a Series on the input's own dated index, not on row numbers.
TEST(SafeAverages, KeepTheInputIndex) {
  const auto dates = dates_from("2024-01-01", 12);
  const Series s(Index(dates), sample_closes(12), "c");
  EXPECT_EQ(_safe_ema(s, 3).index(), s.index());
  EXPECT_EQ(_safe_sma(s, 3).index(), s.index());
}

// Weekly dates seven calendar days apart; the first 33 positions are the library's MACD warm-up
// and must stay missing in all three outputs rather than be filled from own versions.
TEST(SafeMacd, LibraryWarmUpStaysMissing) {
  const Frame f = bars(dates_from("2020-01-03", 50, false, 7), sample_closes(50));
  const auto [line, signal, hist] = _safe_macd(f);
  ASSERT_EQ(line.size(), 50u);
  EXPECT_EQ(line.index(), f.index());
  for (std::size_t i = 0; i < 33; ++i) EXPECT_TRUE(std::isnan(line[i]) && std::isnan(signal[i]) && std::isnan(hist[i]));
  // After the warm-up the histogram is exactly the line minus the signal.
  for (std::size_t i = 33; i < 50; ++i) EXPECT_NEAR(hist[i], line[i] - signal[i], 1e-12);

  // A table of exactly 33 rows never leaves the warm-up, so the whole line is missing.
  const auto [l33, s33, h33] = _safe_macd(bars(dates_from("2020-01-03", 33, false, 7), sample_closes(33)));
  EXPECT_TRUE(std::all_of(l33.values().begin(), l33.values().end(), [](double v) { return std::isnan(v); }));
}

TEST(SafeMacd, AllMissingClosesFallBackAndMissingCloseIsKeyError) {
  // All closes missing: the fallback still returns full-length outputs, missing at the end.
  const Frame f = bars(dates_from("2020-01-03", 40, false, 7), Values(40, NAN));
  const auto [line, signal, hist] = _safe_macd(f);
  EXPECT_EQ(line.size(), 40u);
  EXPECT_TRUE(std::isnan(line[39]) && std::isnan(signal[39]) && std::isnan(hist[39]));

  Frame no_close = bars(dates_from("2020-01-03", 40, false, 7), sample_closes(40));
  no_close.drop("close");
  // The missing column must surface as KeyError carrying the column name, with a message that
  // starts by quoting it before listing the table's columns.
  try {
    _safe_macd(no_close);
    FAIL() << "expected a KeyError";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "close");
    // rfind with start position 0 tests only for a prefix: it returns 0 exactly when the message
    // begins with the text.
    EXPECT_EQ(std::string(e.what()).rfind("'close': the table has columns ", 0), 0u) << e.what();
  }
}

// ---- ATR, RSI, ADX --------------------------------------------------------------------------

TEST(Indicators, WarmUpFilledFromOwnVersions) {
  // Checks ATR, RSI and ADX against the library after its warm-up and against own versions before
  // it: ATR from position 14, RSI from 14, ADX from 27, the first position at which the library
  // delivers ADX for period 14.
  const Values c = sample_closes(40);
  const Frame f = bars(dates_from("2020-01-03", 40, false, 7), c, 0.02);
  const std::span<const double> h = f.values("high");
  const std::span<const double> l = f.values("low");
  const Series atr = _atr(f);
  const Series rsi = _rsi(f["close"]);
  const Series adx = _adx(f);
  const Values lib_atr = ta::ATR(h, l, c, 14);
  const Values lib_rsi = ta::RSI(c, 14);
  const Values lib_adx = ta::ADX(h, l, c, 14);

  // True range: high minus low on the first bar, then the largest of high minus low and the
  // distances from high and from low to the previous close.
  Values tr(40);
  for (std::size_t i = 0; i < 40; ++i)
    tr[i] = i == 0 ? h[0] - l[0]
                   : std::max({h[i] - l[i], std::abs(h[i] - c[i - 1]), std::abs(l[i] - c[i - 1])});
  // The own ATR is the running mean of the true range over up to 14 bars, so position 3 averages
  // the first four ranges.
  const Values own_atr = running_mean(tr, 14);
  for (std::size_t i = 0; i < 40; ++i) {
    expect_same(atr[i], i < 14 ? own_atr[i] : lib_atr[i], "atr " + std::to_string(i));
    if (i >= 14) expect_same(rsi[i], lib_rsi[i], "rsi " + std::to_string(i));
    if (i >= 27) expect_same(adx[i], lib_adx[i], "adx " + std::to_string(i));
  }
  // The warm-up starts from neutral values: RSI 50 and ADX 0 on the first bar, and ADX is never
  // missing during its warm-up.
  EXPECT_DOUBLE_EQ(rsi[0], 50.0);
  EXPECT_DOUBLE_EQ(adx[0], 0.0);
  for (std::size_t i = 0; i < 27; ++i) EXPECT_FALSE(std::isnan(adx[i]));
  // Own RSI at position 5: rolling mean gain / loss of the changes so far.
  double gain = 0, loss = 0;
  // Five changes, summed as gains and losses separately; with average gain 0.4 and average loss
  // 0.2 the ratio is 2 and the RSI 100 - 100 / 3, about 66.67.
  for (std::size_t i = 1; i <= 5; ++i) {
    const double d = c[i] - c[i - 1];
    gain += std::max(d, 0.0), loss += std::max(-d, 0.0);
  }
  EXPECT_NEAR(rsi[5], 100 - 100 / (1 + (gain / 5) / (loss / 5)), 1e-9);
}

TEST(Indicators, RsiOfOneWayCloses) {
  // Closes rising by 0.5 every step have no losses: the own RSI, used for the first 14 positions,
  // returns 50 when the ratio is undefined, and the library's 100 applies from position 14.
  const Series up(linear(10, 0.5, 30));
  const Series rsi_up = _rsi(up);
  for (std::size_t i = 0; i < 14; ++i) EXPECT_DOUBLE_EQ(rsi_up[i], 50.0) << i;  // no loss: undefined
  for (std::size_t i = 14; i < 30; ++i) EXPECT_DOUBLE_EQ(rsi_up[i], 100.0) << i;

  // Falling closes have no gains, so from the second position the ratio is 0 and the RSI 0; only
  // the first, with no change yet, is 50.
  const Series rsi_down = _rsi(Series(linear(30, -0.5, 30)));
  EXPECT_DOUBLE_EQ(rsi_down[0], 50.0);
  for (std::size_t i = 1; i < 30; ++i) EXPECT_DOUBLE_EQ(rsi_down[i], 0.0) << i;

  // Period 1 is refused by the library: the own RSI alone (every rising window is 50).
  const Series rsi_one = _rsi(up, 1);
  for (double v : rsi_one.values()) EXPECT_DOUBLE_EQ(v, 50.0);
}

TEST(Indicators, FlatBarsGiveZeroAtrAndAdx) {
  // Constant closes with band 0 make every true range and every directional move zero, so both ATR
  // and ADX must be exactly 0.0 rather than NaN from a zero division.
  const Frame f = bars(dates_from("2020-01-03", 40, false, 7), Values(40, 5.0), 0.0);
  const Series atr = _atr(f), adx = _adx(f);
  for (double v : atr.values()) EXPECT_DOUBLE_EQ(v, 0.0);
  for (double v : adx.values()) EXPECT_DOUBLE_EQ(v, 0.0);
}

TEST(Indicators, AtrFallsBackWhenTheLibraryRefusesAllMissingHighs) {
  Frame f = bars(dates_from("2020-01-03", 20, false, 7), sample_closes(20));
  // Every high missing makes the library refuse ATR; the own version then builds each true range
  // from the parts that are present.
  f.set("high", Values(20, NAN));
  const std::span<const double> l = f.values("low");
  const std::span<const double> c = f.values("close");
  const Series atr = _atr(f, 5);
  // Only |low - previous close| is present after the first bar.
  Values tr(20, NAN);
  for (std::size_t i = 1; i < 20; ++i) tr[i] = std::abs(l[i] - c[i - 1]);
  const Values expected = running_mean(tr, 5);
  for (std::size_t i = 0; i < 20; ++i) expect_same(atr[i], expected[i], "atr " + std::to_string(i));
  // ADX falls back too: no directional move is defined, so it is 0.0 throughout.
  const Series adx = _adx(f, 5);
  for (double v : adx.values()) EXPECT_DOUBLE_EQ(v, 0.0);
}

// A period of 0 is a ValueError for RSI and ATR alike; a dropped high column is a KeyError naming
// it, for ATR and for ADX.
TEST(Indicators, MissingColumnsAndBadPeriods) {
  Frame f = bars(dates_from("2020-01-03", 20, false, 7), sample_closes(20));
  EXPECT_THROW(_rsi(f["close"], 0), ValueError);
  EXPECT_THROW(_atr(f, 0), ValueError);
  f.drop("high");
  try {
    _atr(f);
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "high");
    EXPECT_EQ(std::string(e.what()).rfind("'high': the table has columns ", 0), 0u) << e.what();
  }
  EXPECT_THROW(_adx(f), KeyError);
}

// ---- daily preparation ----------------------------------------------------------------------

Frame text_dated(const std::vector<std::string>& dates, const Values& close) {
  // A table with row-number index and dates only in a text "date" column; all four prices equal
  // the close and volume is 100 per row.
  Frame f(Index::range(dates.size()));
  f.set_text("date", dates);
  f.set("open", close);
  f.set("high", close);
  f.set("low", close);
  f.set("close", close);
  f.set("volume", Values(close.size(), 100));
  return f;
}

TEST(PrepareDaily, DateColumnBecomesTheIndex) {
  // The row with an unreadable date is dropped, the rest are sorted by date and of the two rows on
  // one date the later one in the input (close 4) survives, leaving 2 rows.
  const Frame f = text_dated({"2024-01-03", "2024-01-02", "bad", "2024-01-03"}, {3, 2, 9, 4});
  const Frame d = _prepare_daily(f, std::nullopt);
  EXPECT_FALSE(d.has_column("date"));
  ASSERT_EQ(d.rows(), 2u);
  EXPECT_EQ(d.index().timestamp(0), day("2024-01-02"));
  EXPECT_DOUBLE_EQ(d.at(1, "close"), 4);  // of two rows with one date the later survives
}

TEST(PrepareDaily, TimeIndexKeepsADateColumnAsAnOrdinaryColumn) {
  // Once the index already holds times, a "date" column is ordinary data and stays in the result
  // untouched.
  Frame f = bars(dates_from("2024-01-01", 3), {1, 2, 3});
  f.set_text("date", {"x", "y", "z"});
  const Frame d = _prepare_daily(f, std::nullopt);
  EXPECT_TRUE(d.has_column("date"));
  EXPECT_EQ(d.rows(), 3u);
}

TEST(PrepareDaily, UnreadableNumbersDropRowsExceptInOtherColumns) {
  // "n/a" in the open column drops its row and the column becomes numeric; "n/a" in the extra
  // amount column keeps its row and the column stays text, so rows 0 and 2 remain with opens 1 and
  // 3.
  Frame f(Index(dates_from("2024-01-01", 3)));
  f.set_text("open", {"1", "n/a", "3"});
  f.set("high", Values{1, 2, 3});
  f.set("low", Values{1, 2, 3});
  f.set("close", Values{1, 2, 3});
  f.set("volume", Values{1, 2, 3});
  f.set_text("amount", {"10", "20", "n/a"});
  const Frame d = _prepare_daily(f, std::nullopt);
  ASSERT_EQ(d.rows(), 2u);
  EXPECT_EQ(d.column_type("open"), ColumnType::Double);
  EXPECT_DOUBLE_EQ(d.at(1, "open"), 3);
  EXPECT_EQ(d.text("amount"), (std::vector<std::string>{"10", "n/a"}));
}

TEST(PrepareDaily, AsofCuts) {
  // Two midnight bars and one at 15:00; a date-only asof means midnight of that day, so the
  // afternoon bar is kept only by an asof at or after its own time, and an asof before every bar
  // leaves no rows.
  auto f = bars({day("2024-01-02"), day("2024-01-03"), time::make_date(2024, 1, 5) + std::chrono::hours(15)},
                {1, 2, 3});
  EXPECT_EQ(_prepare_daily(f, "2024-01-03").rows(), 2u);
  EXPECT_EQ(_prepare_daily(f, "2024-01-04").rows(), 2u);
  EXPECT_EQ(_prepare_daily(f, "2024-01-05").rows(), 2u);  // a bar later that day is cut
  EXPECT_EQ(_prepare_daily(f, "2024-01-05 15:00").rows(), 3u);
  EXPECT_EQ(_prepare_daily(f, "2023-12-31").rows(), 0u);
  EXPECT_THROW(_prepare_daily(f, "not a date"), ValueError);
}

TEST(PrepareDaily, Refusals) {
  // With close and volume dropped the message lists both missing names in the required OHLCV
  // order.
  Frame f = bars(dates_from("2024-01-01", 3), {1, 2, 3});
  f.drop("close");
  f.drop("volume");
  try {
    _prepare_daily(f, std::nullopt);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "missing required OHLCV columns: ['close', 'volume']");
  }
  // A table with no rows is still refused when there is neither a time index nor a date column;
  // adding an empty date column makes the same table valid and empty.
  Frame no_dates(Index::range(0));
  for (const char* c : {"open", "high", "low", "close", "volume"}) no_dates.set(c, Values{});
  try {
    _prepare_daily(no_dates, std::nullopt);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "df must have a DatetimeIndex or a date column");
  }
  no_dates.set_text("date", std::vector<std::string>{});
  EXPECT_EQ(_prepare_daily(no_dates, std::nullopt).rows(), 0u);
}

// ---- completed weekly bars ------------------------------------------------------------------

TEST(CompletedWeekly, EmptyDailyTableGivesFiveColumns) {
  // An empty daily table still yields the five OHLCV columns, so callers can read column names
  // without checking for rows.
  const Frame w = _completed_weekly(bars({}, {}));
  EXPECT_EQ(w.rows(), 0u);
  EXPECT_EQ(w.columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume"}));
}

// Weeks here run from Saturday to Friday: the Saturday row joins the following week, giving four
// weeks of 1, 3, 5 and 6 days, each labelled by its last trading day.
TEST(CompletedWeekly, TradingDaysAndNormalisedVolume) {
  // Weeks of 1 (Fri), 3 (Mon-Wed, labelled Wed... kept by the later weeks), 5 and 6 (Sat-Fri) days.
  std::vector<Timestamp> d = {day("2024-01-05"),
                              day("2024-01-08"), day("2024-01-09"), day("2024-01-10"),
                              day("2024-01-15"), day("2024-01-16"), day("2024-01-17"), day("2024-01-18"), day("2024-01-19"),
                              day("2024-01-20"), day("2024-01-22"), day("2024-01-23"), day("2024-01-24"), day("2024-01-25"), day("2024-01-26")};
  Frame f = bars(d, linear(10, 1, d.size()));
  // An extra amount column is aggregated and normalised alongside volume, appearing after the
  // OHLCV columns and before the derived columns.
  f.set("amount", Values(d.size(), 2.0));
  const Frame w = _completed_weekly(f);
  EXPECT_EQ(w.columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume", "amount",
                                                   "trading_days", "norm_volume", "norm_amount"}));
  ASSERT_EQ(w.rows(), 4u);
  EXPECT_EQ(to_vector(w.ints("trading_days")), (std::vector<std::int64_t>{1, 3, 5, 6}));
  EXPECT_EQ(w.index().timestamp(1), day("2024-01-10"));
  const std::span<const double> nv = w.values("norm_volume");
  // Short weeks are scaled up to five days: 1000 × 5 / 1 = 5000 and 3000 × 5 / 3 = 5000, while the
  // five- and six-day weeks keep their raw sums 5000 and 6000, so a longer week is never scaled
  // down.
  EXPECT_DOUBLE_EQ(nv[0], 1000 * 5);
  EXPECT_DOUBLE_EQ(nv[1], 3000 * 5.0 / 3);
  EXPECT_DOUBLE_EQ(nv[2], 5000);
  EXPECT_DOUBLE_EQ(nv[3], 6000);
  // Amount 2.0 per day over a one-day week normalises to 2 × 5 = 10.
  EXPECT_DOUBLE_EQ(w.values("norm_amount")[0], 10);
  // A weekly bar opens at its first day's open, closes at its last day's close and takes the
  // highest high among its days.
  EXPECT_DOUBLE_EQ(w.at(1, "open"), f.at(1, "open"));
  EXPECT_DOUBLE_EQ(w.at(1, "close"), f.at(3, "close"));
  EXPECT_DOUBLE_EQ(w.at(1, "high"), std::max({f.at(1, "high"), f.at(2, "high"), f.at(3, "high")}));
}

// The days counted are the closes present, the same whether the grouping reads the table in
// place or must sort it first (an unchecked caller's table); the public operation refuses a
// table out of order.
TEST(CompletedWeekly, TradingDaysCountPresentClosesInAnyRowOrder) {
  // Fifteen weekdays starting on a Monday make three full weeks; one missing close in the second
  // week leaves 4 trading days there.
  const std::vector<Timestamp> d = dates_from("2024-03-04", 15);
  Frame f = bars(d, linear(10, 1, d.size()));
  Values close = to_vector(f.values("close"));
  close[6] = kNaN;  // the second week's Tuesday
  f.set("close", close);
  const Frame w = _completed_weekly(f);
  EXPECT_EQ(to_vector(w.ints("trading_days")), (std::vector<std::int64_t>{5, 4, 5}));
  std::vector<std::size_t> order(d.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Swapping rows 2 and 7 puts a day of the first week among the second week's rows and the
  // reverse, while the final row keeps the latest date.
  std::swap(order[2], order[7]);  // out of order inside, the last day still last
  const Frame swapped = detail::completed_weekly(f.take(order), false);
  EXPECT_EQ(to_vector(swapped.ints("trading_days")), (std::vector<std::int64_t>{5, 4, 5}));
  EXPECT_EQ(to_vector(swapped.values("norm_volume")), to_vector(w.values("norm_volume")));
  // The public operation checks order and refuses the shuffled table, whereas the detail call
  // above accepts it and groups it after sorting.
  EXPECT_THROW(_completed_weekly(f.take(order)), ValueError);
}

TEST(CompletedWeekly, UnfinishedFinalWeek) {
  // Two full weeks, then a week that ends on the Thursday before a Friday holiday.
  auto thursday_end = bars(dates_from("2024-03-04", 14), linear(10, 1, 14));
  ASSERT_EQ(thursday_end.index().timestamp(13), day("2024-03-21"));
  // By default the last week counts as finished only once an asof after its Thursday is given; an
  // asof on the Thursday itself is not enough.
  EXPECT_EQ(_completed_weekly(thursday_end).rows(), 2u);
  EXPECT_EQ(_completed_weekly(thursday_end, false, "2024-03-21").rows(), 2u);
  const Frame kept = _completed_weekly(thursday_end, false, "2024-03-22");
  ASSERT_EQ(kept.rows(), 3u);
  EXPECT_EQ(kept.index().timestamp(2), day("2024-03-21"));  // labelled with its last trading day
  EXPECT_EQ(_completed_weekly(thursday_end, false, day("2024-03-25")).rows(), 3u);
  // With the second argument true the unfinished week is kept and the asof is never parsed, so
  // even an unreadable one passes.
  EXPECT_EQ(_completed_weekly(thursday_end, true).rows(), 3u);
  EXPECT_EQ(_completed_weekly(thursday_end, true, "never").rows(), 3u);  // asof not needed
  // With the second argument false an unreadable asof is a ValueError.
  EXPECT_THROW(_completed_weekly(thursday_end, false, "never"), ValueError);

  // A week that ends on its Friday is complete with or without an asof.
  auto friday_end = bars(dates_from("2024-03-04", 15), linear(10, 1, 15));
  EXPECT_EQ(_completed_weekly(friday_end).rows(), 3u);
  EXPECT_EQ(_completed_weekly(friday_end, false, "2024-03-22").rows(), 3u);

  auto wednesday_end = bars(dates_from("2024-03-04", 13), linear(10, 1, 13));
  EXPECT_EQ(_completed_weekly(wednesday_end, false, "2024-03-25").rows(), 3u);

  // A Saturday row after a full week begins a new week; even with an asof weeks later that one-row
  // week is dropped unless the unfinished week is kept.
  std::vector<Timestamp> sat = dates_from("2024-03-04", 15);
  sat.push_back(day("2024-03-23"));
  auto saturday_end = bars(sat, linear(10, 1, 16));
  EXPECT_EQ(_completed_weekly(saturday_end, false, "2024-04-30").rows(), 3u);  // its new week dropped
  EXPECT_EQ(_completed_weekly(saturday_end, true).rows(), 4u);
}

TEST(CompletedWeekly, LongHaltReadsAsWeeklyAndGroupsByMonth) {
  // The last five rows span 21 days: the table reads as weekly, so bars are calendar months.
  std::vector<Timestamp> d = dates_from("2024-01-02", 30);  // to 2024-02-12
  // Weekly-spaced rows after the daily run make the table read as weekly, so the grouping switches
  // to calendar months.
  for (const char* extra : {"2024-02-19", "2024-02-26", "2024-03-04", "2024-03-11"}) d.push_back(day(extra));
  const Frame w = _completed_weekly(bars(d, linear(10, 1, d.size())), true);
  ASSERT_EQ(w.rows(), 3u);
  // The January bar is labelled with the last January trading day, and February counts its eight
  // weekdays plus the two weekly rows.
  EXPECT_EQ(w.index().timestamp(0), day("2024-01-31"));
  EXPECT_EQ(w.ints("trading_days")[1], 8 + 2);
}

// ---- small helpers --------------------------------------------------------------------------

TEST(Helpers, AsDateClampRatingDisplay) {
  // _as_date keeps only the date part of a text, maps an empty optional and NaT to an empty result
  // and refuses unreadable text.
  EXPECT_EQ(_as_date(std::optional<std::string>("2024-01-05 15:30")), "2024-01-05");
  EXPECT_EQ(_as_date(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(_as_date(kNaT), std::nullopt);
  EXPECT_THROW(_as_date(std::optional<std::string>("soon")), ValueError);

  EXPECT_DOUBLE_EQ(_clamp(150, 0, 100), 100.0);
  EXPECT_DOUBLE_EQ(_clamp(-3, 0, 100), 0.0);
  // When the lower bound exceeds the upper one the result is the upper bound; a NaN passes through
  // unclamped.
  EXPECT_DOUBLE_EQ(_clamp(5, 10, 0), 0.0);
  EXPECT_TRUE(std::isnan(_clamp(NAN, 0, 100)));

  // Each band is checked at both edges: S from 85, A 75 to 84, B 65 to 74, C 50 to 64, D 35 to 49,
  // E below.
  const std::vector<std::pair<std::int64_t, std::string>> bands = {
      {85, "S"}, {84, "A"}, {75, "A"}, {74, "B"}, {65, "B"}, {64, "C"},
      {50, "C"}, {49, "D"}, {35, "D"}, {34, "E"}, {0, "E"}};
  for (const auto& [score, letter] : bands) EXPECT_EQ(_rating(score), letter) << score;
  // The cast truncates 84.9 to 84 before rating, so the result is A, not S.
  EXPECT_EQ(_rating(static_cast<std::int64_t>(84.9)), "A");

  EXPECT_EQ(display_state("WEEKLY_PULLBACK"), "周线趋势回踩");
  // An unknown state name is a KeyError, not a fallback text.
  EXPECT_THROW(display_state("SIDEWAYS"), KeyError);
}

TEST(Helpers, EmptyResult) {
  // The empty result carries the given warning as its only warning and a score breakdown with a
  // zero raw score, the insufficient-data cap and no penalties; symbol, name and dates are null
  // when not given.
  const Value r = _empty_result(std::nullopt, std::nullopt, std::nullopt, "w");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "symbol", "name", "analysis_date", "weekly_reference_date", "timeframe", "trend_state",
                      "display_state", "evaluation_state", "score_mode", "weekly_tide_score",
                      "weekly_tide_score_10", "rating", "confidence", "is_weekly_positive", "is_overextended",
                      "needs_daily_confirmation", "score_breakdown", "reasons", "warnings"}));
  EXPECT_EQ(r["warnings"], Value::array({"w"}));
  EXPECT_EQ(r["score_breakdown"].dump(), R"({"raw_score":0,"caps":["INSUFFICIENT_DATA_CAP"],"penalties":[]})");
  EXPECT_EQ(r["display_state"], "数据不足");
  EXPECT_TRUE(r["symbol"].is_null());
}

// ---- relative strength ----------------------------------------------------------------------

TEST(RelativeStrength, NoBenchmarkAndUnusableBenchmark) {
  // Without a benchmark the relative-strength score is the neutral 4, every measure is null and
  // the trend neutral, with one reason explaining the neutral score.
  const Frame daily = bars(dates_from("2024-01-01", 80), linear(10, 0.1, 80));
  auto [score, detail, reasons] = _relative_strength(daily, nullptr, std::nullopt);
  EXPECT_DOUBLE_EQ(score, 4.0);
  EXPECT_EQ(detail.dump(), R"({"benchmark":null,"rs_20d":null,"rs_60d":null,"rs_trend":"neutral"})");
  EXPECT_EQ(reasons, std::vector<std::string>{"缺少市场基准，相对强度使用中性分"});

  Frame no_volume = daily;
  no_volume.drop("volume");
  // A benchmark without volume and one of 60 rows are both unusable here: the detail names the
  // benchmark but the measures stay null and the reason differs from the missing-benchmark one.
  // The computed case below works with 61 rows.
  const Frame short_history = bars(dates_from("2024-01-01", 60), linear(10, 0.1, 60));
  for (const Frame* bench : {static_cast<const Frame*>(&no_volume), &short_history}) {
    auto [s, d, r] = _relative_strength(daily, bench, std::nullopt);
    EXPECT_DOUBLE_EQ(s, 4.0);
    EXPECT_EQ(d.dump(), R"({"benchmark":"market_context_df","rs_20d":null,"rs_60d":null,"rs_trend":"neutral"})");
    EXPECT_EQ(r, std::vector<std::string>{"市场基准数据不足，相对强度使用中性分"});
  }
}

TEST(RelativeStrength, ComputedRoad) {
  // Asset +10 % and benchmark +4 % over the last 20 rows; 61 common rows.
  Values asset(61, 100.0), bench(61, 100.0);
  // Both series sit at 100 through row 40 and then rise linearly: at row 60 the asset reaches 100
  // × (1 + 0.10) = 110 and the benchmark 104.
  for (std::size_t i = 41; i < 61; ++i) {
    asset[i] = 100.0 * (1 + 0.10 * static_cast<double>(i - 40) / 20);
    bench[i] = 100.0 * (1 + 0.04 * static_cast<double>(i - 40) / 20);
  }
  const auto d = dates_from("2024-01-01", 61);
  const Frame a = bars(d, asset), b = bars(d, bench);
  auto [score, detail, reasons] = _relative_strength(a, &b, std::nullopt);
  // rs_20d is the difference of the two returns in percentage points: 10 % - 4 % = 6; rs_60d spans
  // rows 0 to 60, where both series stand at the same starting 100, so it is also 6.
  EXPECT_DOUBLE_EQ(detail["rs_20d"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(detail["rs_60d"].get<double>(), 6.0);
  EXPECT_EQ(detail["rs_trend"], "improving");
  EXPECT_DOUBLE_EQ(score, 8.0);  // the rising market is above its EMA20 as well
  EXPECT_TRUE(reasons.empty());

  // A flat pair: equal ratio now and ten rows before is not improving; a flat market
  // equals its average, which counts as up.
  const Frame flat = bars(d, Values(61, 50.0));
  // The same flat table as both asset and benchmark: an unchanged ratio reads as weakening, and
  // the score of 2 comes from the market term alone, since a flat market equals its EMA20.
  auto [s2, d2, r2] = _relative_strength(flat, &flat, std::nullopt);
  EXPECT_EQ(d2["rs_trend"], "weakening");
  EXPECT_DOUBLE_EQ(s2, 2.0);
}

// ---- daily trigger --------------------------------------------------------------------------

TEST(DailyTrigger, WeeklyOnlyIsNeutral) {
  // With the weekly-only flag the daily table is not read at all, so even an empty frame gives the
  // neutral 6 points, a null detail and no reasons.
  auto [points, detail, reasons] = _daily_trigger(Frame(), true);
  EXPECT_DOUBLE_EQ(points, 6.0);
  EXPECT_TRUE(detail.is_null());
  EXPECT_TRUE(reasons.empty());
}

TEST(DailyTrigger, AllChecksAndNoChecks) {
  // Steady rise on steady volume: every check holds (volume equal to its average counts).
  Frame up = bars(dates_from("2024-01-01", 60), linear(10, 0.1, 60), 0.1);
  auto [p_up, d_up, r_up] = _daily_trigger(up, false);
  EXPECT_DOUBLE_EQ(p_up, 12.0);
  EXPECT_EQ(d_up.dump(), R"({"state":"RIGHT_ACTIVE","entered_right_side":false,"in_right_side":true,"confidence_score":100})");
  EXPECT_TRUE(r_up.empty());

  // Falling, then a crash on thin volume: nothing holds.
  Values c = linear(20, -0.05, 60);
  c.back() = 10;
  Frame down = bars(dates_from("2024-01-01", 60), c, 0.005);
  down.values("volume").back() = 10;
  auto [p_down, d_down, r_down] = _daily_trigger(down, false);
  EXPECT_DOUBLE_EQ(p_down, 2.0);
  EXPECT_EQ(d_down["state"], "FAILED");
  EXPECT_EQ(d_down["confidence_score"], 17);
  EXPECT_EQ(d_down["in_right_side"], false);
}

TEST(DailyTrigger, NeedsTwentyOneRows) {
  // The trigger reads back across 21 rows: 20 rows raise IndexError instead of returning a partial
  // answer.
  EXPECT_NO_THROW(_daily_trigger(bars(dates_from("2024-01-01", 21), linear(10, 0.1, 21)), false));
  EXPECT_THROW(_daily_trigger(bars(dates_from("2024-01-01", 20), linear(10, 0.1, 20)), false), IndexError);
}

// ---- state decision -------------------------------------------------------------------------

TEST(DecideState, OrderCapsAndScore) {
  using detail::StateInputs;
  // Each case sets flags on the state inputs and states the expected trend state, evaluation
  // state, caps in the order they are reported, and final integer score.
  struct Case {
    StateInputs in;
    std::string state, evaluation;
    std::vector<std::string> caps;
    std::int64_t score;
  };
  // Starts from default inputs with a raw score of 90, so a cap shows as a lowered score and an
  // uncapped case keeps 90.
  auto with = [](auto set) {
    StateInputs s;
    s.raw_score = 90;
    set(s);
    return s;
  };
  const std::vector<Case> cases = {
      {with([](StateInputs& s) { s.downtrend = s.base = true; }), "WEEKLY_DOWNTREND", "STAND_ASIDE",
       {"WEEKLY_DOWNTREND_CAP_45"}, 45},
      {with([](StateInputs& s) { s.overextension = s.positive_trend = true; }), "WEEKLY_OVEREXTENDED",
       "AVOID_CHASING", {"WEEKLY_OVEREXTENDED_CAP_82"}, 82},
      {with([](StateInputs& s) { s.pullback = s.structure_break = true; }), "WEEKLY_PULLBACK", "WATCH_PULLBACK",
       {"STRUCTURE_BREAK_CAP_55", "WEEKLY_PULLBACK_CAP_55"}, 55},
      {with([](StateInputs& s) { s.downtrend = s.structure_break = true; }), "WEEKLY_DOWNTREND", "STAND_ASIDE",
       {"STRUCTURE_BREAK_CAP_55", "WEEKLY_DOWNTREND_CAP_45"}, 45},
      {with([](StateInputs& s) { s.weakening = s.base = true; }), "WEEKLY_WEAKENING", "STAND_ASIDE",
       {"WEEKLY_WEAKENING_CAP_55"}, 55},
      {with([](StateInputs& s) { s.base = s.early_uptrend = true; }), "WEEKLY_BASE", "WATCH_BASE", {}, 90},
      {with([](StateInputs& s) { s.early_uptrend = true; }), "WEEKLY_EARLY_UPTREND", "WAIT_DAILY_CONFIRMATION", {}, 90},
      {with([](StateInputs& s) { s.positive_trend = true; }), "WEEKLY_UPTREND", "TRACK_TREND", {}, 90},
      {with([](StateInputs&) {}), "WEEKLY_WEAKENING", "STAND_ASIDE", {"WEEKLY_WEAKENING_CAP_55"}, 55},
      {with([](StateInputs& s) { s.positive_trend = true, s.raw_score = -4; }), "WEEKLY_UPTREND", "TRACK_TREND", {}, 0},
      // Ties to even; promotion needs 85, relative strength 6, momentum 14, volume 10.
      {with([](StateInputs& s) { s.positive_trend = true, s.raw_score = 84.5, s.relative_strength = 8,
                                  s.momentum = 18, s.volume = 14; }),
       "WEEKLY_UPTREND", "TRACK_TREND", {}, 84},
      {with([](StateInputs& s) { s.positive_trend = true, s.raw_score = 85.5, s.relative_strength = 6,
                                  s.momentum = 14, s.volume = 10; }),
       "WEEKLY_STRONG_UPTREND", "TRACK_TREND", {}, 86},
      {with([](StateInputs& s) { s.positive_trend = true, s.raw_score = 95, s.relative_strength = 4,
                                  s.momentum = 18, s.volume = 14; }),
       "WEEKLY_UPTREND", "TRACK_TREND", {}, 95},
      {with([](StateInputs& s) { s.positive_trend = true, s.raw_score = 120; }), "WEEKLY_UPTREND", "TRACK_TREND", {}, 100},
  };
  // Cases run through one loop with their index in every message, so a failure names the case to
  // look at.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto d = detail::decide_state(cases[i].in);
    EXPECT_EQ(d.trend_state, cases[i].state) << "case " << i;
    EXPECT_EQ(d.evaluation_state, cases[i].evaluation) << "case " << i;
    EXPECT_EQ(d.caps, cases[i].caps) << "case " << i;
    EXPECT_EQ(d.score, cases[i].score) << "case " << i;
  }
}

// ---- evaluation on hand-built weekly tables -------------------------------------------------

Frame weekly_table(const Values& closes, double band, Values volume = {}) {
  // Weekly bars on Fridays seven days apart, each marked as five trading days; the normalised
  // volume is copied from the volume at this point, so a later change to raw volume leaves it as
  // it was.
  Frame w = bars(dates_from("2019-01-04", closes.size(), false, 7), closes, band);
  if (!volume.empty()) w.set("volume", volume);
  w.set_int("trading_days", std::vector<std::int64_t>(closes.size(), 5));
  w.set("norm_volume", w.values("volume"));
  return w;
}

Value evaluate_table(const Frame& weekly) {
  // A one-row daily table on the last week's date and close, enough for the evaluation to read a
  // close; with the weekly-only option the daily trigger is the neutral 6 and, with no benchmark,
  // relative strength is the neutral 4.
  const Frame daily = bars({weekly.index().timestamp(weekly.rows() - 1)}, {weekly.values("close").back()});
  EvaluateOptions o;
  o.symbol = "T";
  o.weekly_only = true;
  return detail::evaluate_weekly_table(weekly, daily, nullptr, o, "2024-01-01");
}

Values concat(std::initializer_list<Values> parts) {
  // Joins the parts in order into one series, for closes built from segments.
  Values out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WeeklyTable, HealthyUptrend) {
  // A steady 1 % weekly rise with a 3 % band: wide bars keep the ATR large, so the distance to the
  // averages measured in ATRs stays short of overextension.
  const Value r = evaluate_table(weekly_table(geometric(100, 0.01, 60), 0.03));
  EXPECT_EQ(r["trend_state"], "WEEKLY_UPTREND") << r.dump(1);
  EXPECT_EQ(r["evaluation_state"], "TRACK_TREND");
  EXPECT_EQ(r["display_state"], "周线健康上升");
  EXPECT_EQ(r["score_breakdown"]["weekly_structure"], 28.0);  // higher highs and lows, no breakout, ADX
  EXPECT_EQ(r["score_breakdown"]["daily_trigger"], 6.0);
  EXPECT_EQ(r["score_breakdown"]["relative_strength"], 4.0);
  EXPECT_EQ(r["reasons"], Value::array({"周收盘站上 EMA10/EMA30，均线斜率向上", "周线高低点结构抬高"}));
  EXPECT_EQ(r["is_weekly_positive"], true);
  EXPECT_EQ(r["confidence"], "HIGH");
  EXPECT_EQ(r["score_mode"], "weekly_primary_neutral_daily");
  EXPECT_TRUE(r["daily_context"].is_null());
  EXPECT_EQ(r["score_breakdown"]["caps"], Value::array());
  const auto& b = r["score_breakdown"];
  // The raw score is the four weekly parts plus 10, the neutral daily trigger 6 and the neutral
  // relative strength 4; the reported score truncates min(raw, 100) to an integer.
  const double raw = b["weekly_structure"].get<double>() + b["weekly_momentum"].get<double>() +
                     b["weekly_volume"].get<double>() + b["weekly_risk_position"].get<double>() + 10;
  EXPECT_DOUBLE_EQ(b["raw_score"].get<double>(), raw);
  EXPECT_EQ(r["weekly_tide_score"], static_cast<std::int64_t>(std::min(raw, 100.0)));
}

TEST(WeeklyTable, OverextendedUptrend) {
  // The same rise with a 1 % band gives a smaller ATR, so the same price distance counts as more
  // ATRs and trips overextension, capping the score at 82.
  const Value r = evaluate_table(weekly_table(geometric(100, 0.01, 60), 0.01));
  EXPECT_EQ(r["trend_state"], "WEEKLY_OVEREXTENDED") << r.dump(1);
  EXPECT_EQ(r["evaluation_state"], "AVOID_CHASING");
  EXPECT_EQ(r["is_overextended"], true);
  EXPECT_EQ(r["score_breakdown"]["caps"], Value::array({"WEEKLY_OVEREXTENDED_CAP_82"}));
  EXPECT_LE(r["weekly_tide_score"].get<int>(), 82);
  EXPECT_EQ(r["warnings"].back(), "周线价格相对均线过度延伸，避免追高");
}

TEST(WeeklyTable, DowntrendBreakingItsBox) {
  // A 4 % weekly fall triggers both the structure-break cap of 55 and the downtrend cap of 45, and
  // the lower one bounds the score.
  const Value r = evaluate_table(weekly_table(geometric(100, -0.04, 40), 0.03));
  EXPECT_EQ(r["trend_state"], "WEEKLY_DOWNTREND") << r.dump(1);
  EXPECT_EQ(r["score_breakdown"]["caps"], Value::array({"STRUCTURE_BREAK_CAP_55", "WEEKLY_DOWNTREND_CAP_45"}));
  EXPECT_LE(r["weekly_tide_score"].get<int>(), 45);
  EXPECT_EQ(r["warnings"].back(), "周线收盘跌破近期箱体下沿");
  EXPECT_EQ(r["confidence"], "LOW");
  EXPECT_EQ(r["is_weekly_positive"], false);
}

TEST(WeeklyTable, PullbackBelowItsBox) {
  // A plateau, a step up held for 21 weeks, then a close back between the averages.
  const Value r = evaluate_table(weekly_table(concat({Values(40, 100.0), Values(21, 120.0), {117.0}}), 0.004));
  EXPECT_EQ(r["trend_state"], "WEEKLY_PULLBACK") << r.dump(1);
  EXPECT_EQ(r["evaluation_state"], "WATCH_PULLBACK");
  EXPECT_EQ(r["score_breakdown"]["caps"], Value::array({"STRUCTURE_BREAK_CAP_55", "WEEKLY_PULLBACK_CAP_55"}));
  EXPECT_LE(r["weekly_tide_score"].get<int>(), 55);
}

TEST(WeeklyTable, Base) {
  Values c(60, 100.0);
  // A close 0.3 above a long flat run is above both averages yet still inside the box, which
  // decides the base state.
  c.back() = 100.3;  // above both averages, inside the box
  const Value r = evaluate_table(weekly_table(c, 0.005));
  EXPECT_EQ(r["trend_state"], "WEEKLY_BASE") << r.dump(1);
  EXPECT_EQ(r["evaluation_state"], "WATCH_BASE");
}

TEST(WeeklyTable, WeakeningAfterADipAndRecovery) {
  // Below both averages without lower lows or a falling EMA10: not a downtrend, but the close
  // sits under EMA10 with ten-week momentum negative.
  const Value r = evaluate_table(weekly_table(concat({Values(40, 100.0), Values(5, 80.0), Values(4, 100.0), {93.0}}), 0.01));
  EXPECT_EQ(r["trend_state"], "WEEKLY_WEAKENING") << r.dump(1);
  EXPECT_EQ(r["evaluation_state"], "STAND_ASIDE");
  EXPECT_EQ(r["score_breakdown"]["caps"], Value::array({"WEEKLY_WEAKENING_CAP_55"}));
  EXPECT_LE(r["weekly_tide_score"].get<int>(), 55);
  EXPECT_LT(r["weekly_metrics"]["roc10"].get<double>(), 0);
}

TEST(WeeklyTable, EarlyUptrendOnABreakout) {
  // After 60 weeks of 1 % declines a 25 % jump clears the recent box, giving an early uptrend that
  // asks for daily confirmation.
  Values c = geometric(200, -0.01, 60);
  c.push_back(c.back() * 1.25);
  const Value r = evaluate_table(weekly_table(c, 0.01));
  EXPECT_EQ(r["trend_state"], "WEEKLY_EARLY_UPTREND") << r.dump(1);
  EXPECT_EQ(r["needs_daily_confirmation"], true);
  EXPECT_EQ(r["reasons"].back(), "周线收盘突破近期箱体");
}

TEST(WeeklyTable, VolumeStallPenalty) {
  // A steady rise, ten flat weeks (the RSI stays high), then a week that closes low in its
  // range on triple volume.
  Values c = concat({geometric(100, 0.02, 50), Values(9, 100 * std::pow(1.02, 49))});
  c.push_back(c.back() * 1.005);
  Frame w = weekly_table(c, 0.01);
  // The last bar spans the previous close × 0.99 to its own close × 1.03, so the close stands at
  // about (1.005 - 0.99) / (1.035 - 0.99), about a third of the range, on three times the usual
  // volume: the stall penalty of -8.
  w.values("high").back() = c.back() * 1.03;
  w.values("volume").back() = 3000;
  w.set("norm_volume", w.values("volume"));
  const Value r = evaluate_table(w);
  EXPECT_EQ(r["score_breakdown"]["penalties"], Value::array({"VOLUME_STALL:-8"})) << r.dump(1);
  EXPECT_NE(std::find(r["warnings"].begin(), r["warnings"].end(), "放量但收盘位于周振幅下半部，存在滞涨风险"),
            r["warnings"].end());
}

TEST(WeeklyTable, ResultKeysInOrder) {
  // Pins the order of result keys and nested keys; the result keeps keys in the order they were
  // set.
  const Value r = evaluate_table(weekly_table(geometric(100, 0.01, 60), 0.03));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "symbol", "name", "analysis_date", "weekly_reference_date", "timeframe", "trend_state",
                      "display_state", "evaluation_state", "score_mode", "weekly_tide_score",
                      "weekly_tide_score_10", "rating", "confidence", "is_weekly_positive", "is_overextended",
                      "needs_daily_confirmation", "close", "weekly_close", "levels", "score_breakdown",
                      "weekly_metrics", "relative_strength", "reasons", "warnings", "daily_context"}));
  std::vector<std::string> sub;
  for (const auto& [k, v] : r["score_breakdown"].items()) sub.push_back(k);
  EXPECT_EQ(sub, (std::vector<std::string>{"weekly_structure", "weekly_momentum", "weekly_volume",
                                           "weekly_risk_position", "daily_trigger", "relative_strength",
                                           "raw_score", "caps", "penalties"}));
  sub.clear();
  for (const auto& [k, v] : r["weekly_metrics"].items()) sub.push_back(k);
  EXPECT_EQ(sub, (std::vector<std::string>{"ema10", "ema30", "atr14", "adx14", "rsi14", "roc10", "roc20",
                                           "dist_to_ema10_atr", "dist_to_ema30_atr"}));
  sub.clear();
  for (const auto& [k, v] : r["levels"].items()) sub.push_back(k);
  EXPECT_EQ(sub, (std::vector<std::string>{"weekly_support", "weekly_resistance", "weekly_invalidation", "nearest_ema"}));
  // The reference date is the last weekly label, the sixtieth Friday from the first.
  EXPECT_EQ(r["weekly_reference_date"], time::format_date(dates_from("2019-01-04", 60, false, 7).back()));
  // The ten-point score is the integer score divided by ten.
  EXPECT_DOUBLE_EQ(r["weekly_tide_score_10"].get<double>(), r["weekly_tide_score"].get<double>() / 10);
}

TEST(WeeklyTable, LevelsAndMetricsReadTheirWindows) {
  // A rising wave with wide weeks just outside the windows (t - 20 and t - 10), so that a
  // window one week too long changes the answer.
  Values c(60);
  // A sine wave on a rising line, so highs and lows differ from week to week.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = 100 + 8 * std::sin(0.45 * static_cast<double>(i)) + 0.4 * static_cast<double>(i);
  Frame w = weekly_table(c, 0.02);
  // With t = 59, row 39 is t - 20, just outside the 20-week window (rows 40 to 59), and row 49 is
  // t - 10, outside the 10-week window but inside the 20-week one; a window one week too long
  // would pick up the extreme values.
  w.values("high")[39] = 200;
  w.values("low")[39] = 40;
  w.values("low")[49] = 50;
  const Value r = evaluate_table(w);
  const std::span<const double> H = w.values("high");
  const std::span<const double> L = w.values("low");
  const double e10 = _safe_ema(w["close"], 10).iloc(-1);
  const double e30 = _safe_ema(w["close"], 30).iloc(-1);
  const double atr = _atr(w).iloc(-1);
  const double low10 = *std::min_element(L.end() - 10, L.end());
  const double low20 = *std::min_element(L.end() - 20, L.end());
  const double high20 = *std::max_element(H.end() - 20, H.end());
  const Value& levels = r["levels"];
  // Support is the lower of EMA10 and the 10-week low, invalidation the lower of the 20-week low
  // and EMA30, and resistance the 20-week high; price levels round to 4 decimals half to even.
  EXPECT_DOUBLE_EQ(levels["weekly_support"].get<double>(), round_half_even(std::min(e10, low10), 4));
  EXPECT_DOUBLE_EQ(levels["weekly_resistance"].get<double>(), round_half_even(high20, 4));
  EXPECT_DOUBLE_EQ(levels["weekly_invalidation"].get<double>(), round_half_even(std::min(low20, e30), 4));
  EXPECT_DOUBLE_EQ(levels["nearest_ema"].get<double>(), round_half_even(e10, 4));
  const Value& m = r["weekly_metrics"];
  EXPECT_DOUBLE_EQ(m["ema30"].get<double>(), round_half_even(e30, 4));
  EXPECT_DOUBLE_EQ(m["atr14"].get<double>(), round_half_even(atr, 4));
  // ADX, RSI, rates of change and ATR distances round to 2 decimals; ROC10 compares with row 49
  // and ROC20 with row 39.
  EXPECT_DOUBLE_EQ(m["adx14"].get<double>(), round_half_even(_adx(w).iloc(-1), 2));
  EXPECT_DOUBLE_EQ(m["rsi14"].get<double>(), round_half_even(_rsi(w["close"]).iloc(-1), 2));
  EXPECT_DOUBLE_EQ(m["roc10"].get<double>(), round_half_even((c[59] / c[49] - 1) * 100, 2));
  EXPECT_DOUBLE_EQ(m["roc20"].get<double>(), round_half_even((c[59] / c[39] - 1) * 100, 2));
  EXPECT_DOUBLE_EQ(m["dist_to_ema10_atr"].get<double>(), round_half_even((c[59] - e10) / atr, 2));
  EXPECT_DOUBLE_EQ(m["dist_to_ema30_atr"].get<double>(), round_half_even((c[59] - e30) / atr, 2));
  EXPECT_DOUBLE_EQ(r["weekly_close"].get<double>(), round_half_even(c[59], 4));
}

TEST(WeeklyTable, DailyConflictPenaltyAndWarningOrder) {
  // An overextended weekly uptrend whose daily chart is falling (EMA5 under EMA10, close
  // under EMA20): the daily conflict costs 6 points unless the evaluation is weekly only.
  const Frame weekly = weekly_table(geometric(100, 0.01, 60), 0.01);
  // Daily closes falling 0.05 a day put EMA5 below EMA10 and the close below EMA20, so the daily
  // trigger fails against the overextended weekly trend.
  const Frame daily = bars(dates_from("2024-01-01", 60), linear(20, -0.05, 60), 0.005);
  EvaluateOptions o;
  const Value r = detail::evaluate_weekly_table(weekly, daily, nullptr, o, "2024-03-22");
  EXPECT_EQ(r["daily_context"]["state"], "FAILED") << r.dump(1);
  EXPECT_EQ(r["score_breakdown"]["penalties"], Value::array({"DAILY_CONFLICT:-6"}));
  // Warnings come in this order: the relative-strength one first, then the daily conflict, then
  // overextension.
  EXPECT_EQ(r["warnings"], Value::array({"缺少市场基准，相对强度使用中性分", "日线短期结构走弱，降低时机质量",
                                         "周线价格相对均线过度延伸，避免追高"}));
  const Value& b = r["score_breakdown"];
  double parts = 0;
  for (const char* k : {"weekly_structure", "weekly_momentum", "weekly_volume", "weekly_risk_position",
                        "daily_trigger", "relative_strength"})
    parts += b[k].get<double>();
  // The conflict penalty is taken off the sum of all six parts, so the raw score is that sum minus
  // 6.
  EXPECT_DOUBLE_EQ(b["raw_score"].get<double>(), parts - 6);
  EXPECT_EQ(r["score_mode"], "weekly_primary");

  // With weekly_only the daily table is ignored: no conflict penalty, a neutral trigger of 6, a
  // null daily context and the neutral-daily score mode.
  o.weekly_only = true;
  const Value neutral = detail::evaluate_weekly_table(weekly, daily, nullptr, o, "2024-03-22");
  EXPECT_EQ(neutral["score_breakdown"]["penalties"], Value::array());
  EXPECT_EQ(neutral["score_breakdown"]["daily_trigger"], 6.0);
  EXPECT_TRUE(neutral["daily_context"].is_null());
  EXPECT_EQ(neutral["score_mode"], "weekly_primary_neutral_daily");
}

TEST(WeeklyTable, StrongUptrendNeedsTheScoreRelativeStrengthMomentumAndVolume) {
  // A healthy weekly uptrend with one quiet down week, a daily chart with every check
  // holding and a benchmark that rises more slowly: relative strength 8 lifts the score
  // past 85.
  Values closes = geometric(100, 0.01, 60), volume(60, 1000.0);
  // One week 0.5 % lower on half the volume gives the volume measures a down week to compare
  // against.
  closes[50] = closes[49] * 0.995;
  volume[50] = 500;
  const Frame weekly = weekly_table(closes, 0.03, volume);
  const auto days = dates_from("2024-01-01", 80);
  // The asset's daily closes rise 0.1 a day and the benchmark's 0.02, so the asset outperforms and
  // relative strength reaches 8.
  const Frame daily = bars(days, linear(10, 0.1, 80), 0.1);
  const Frame market = bars(days, linear(10, 0.02, 80), 0.1);
  EvaluateOptions o;
  const Value strong = detail::evaluate_weekly_table(weekly, daily, &market, o, "2024-04-19");
  const Value& b = strong["score_breakdown"];
  // These are assertions, since the promotion checked below is meaningless unless each threshold
  // is met.
  ASSERT_EQ(b["relative_strength"], 8.0) << strong.dump(1);
  ASSERT_GE(b["weekly_momentum"].get<double>(), 14);
  ASSERT_GE(b["weekly_volume"].get<double>(), 10);
  ASSERT_GE(strong["weekly_tide_score"].get<int>(), 85);
  EXPECT_EQ(strong["trend_state"], "WEEKLY_STRONG_UPTREND");
  EXPECT_EQ(strong["display_state"], "周线强趋势");
  EXPECT_EQ(strong["evaluation_state"], "TRACK_TREND");
  EXPECT_EQ(strong["is_weekly_positive"], true);
  EXPECT_EQ(strong["rating"], "S");

  // Without the benchmark the relative strength is neutral (4): no promotion.
  const Value plain = detail::evaluate_weekly_table(weekly, daily, nullptr, o, "2024-04-19");
  EXPECT_EQ(plain["trend_state"], "WEEKLY_UPTREND") << plain.dump(1);
}

// ---- evaluation on real daily bars ----------------------------------------------------------

const Frame& etf() {
  // A function-local static reads the CSV once, on first use, and the reference stays valid for
  // the whole run; tests copy the table before changing it.
  static const Frame f = Frame::read_csv(testing::data_path("market/weekly_510300.csv"));
  return f;
}
const Frame& coal() {
  static const Frame f = Frame::read_csv(testing::data_path("market/weekly_515220.csv"));
  return f;
}
const Frame& index300() {
  static const Frame f = Frame::read_csv(testing::data_path("market/weekly_000300.csv"));
  return f;
}

TEST(EvaluateWeeklyTide, RealSeriesWithBenchmark) {
  // Both real tables evaluated against the index benchmark give 25 keys, a score within 0 to 100
  // whose rating agrees with _rating, and a reference date of the last finished week, since the
  // final week is incomplete.
  for (const Frame* df : {&etf(), &coal()}) {
    EvaluateOptions o;
    o.symbol = "X";
    o.market_context_df = std::make_shared<const Frame>(index300());
    const Value r = evaluate_weekly_tide(*df, o);
    ASSERT_EQ(r.size(), 25u);
    const auto score = r["weekly_tide_score"].get<std::int64_t>();
    EXPECT_GE(score, 0);
    EXPECT_LE(score, 100);
    EXPECT_EQ(r["rating"], _rating(score));
    EXPECT_EQ(r["analysis_date"], "2025-11-17");
    EXPECT_EQ(r["weekly_reference_date"], "2025-11-14");  // the Monday week is unfinished
    EXPECT_EQ(r["relative_strength"]["benchmark"], "market_context_df");
    EXPECT_FALSE(r["relative_strength"]["rs_20d"].is_null());
    EXPECT_EQ(r["confidence"], "HIGH");
    EXPECT_TRUE(r["daily_context"].is_object());
    EXPECT_EQ(r["score_mode"], "weekly_primary");
    // The reported close is the last daily close rounded to 4 decimals.
    EXPECT_DOUBLE_EQ(r["close"].get<double>(), round_half_even(df->values("close").back(), 4));
  }
}

TEST(EvaluateWeeklyTide, AsofCutsAndFinishesTheWeek) {
  // The asof cuts the daily bars, and the week ending before the asof becomes the reference;
  // without the daily context the key itself is left out, giving 24 keys.
  EvaluateOptions o;
  o.asof = "2024-09-30";
  o.include_daily_context = false;
  const Value r = evaluate_weekly_tide(etf(), o);
  EXPECT_EQ(r["analysis_date"], "2024-09-30");
  EXPECT_EQ(r["weekly_reference_date"], "2024-09-27");
  EXPECT_FALSE(r.contains("daily_context"));
  EXPECT_EQ(r.size(), 24u);
  // No benchmark and no symbol: the neutral relative strength.
  EXPECT_EQ(r["score_breakdown"]["relative_strength"], 4.0);
  EXPECT_EQ(r["warnings"][0], "缺少市场基准，相对强度使用中性分");
  // The same call gives the same answer.
  EXPECT_EQ(evaluate_weekly_tide(etf(), o), r);
}

TEST(EvaluateWeeklyTide, SymbolWithoutReachableBenchmarkStillEvaluates) {
  // A symbol alone, with no benchmark table given, still yields a full 25-key result.
  EvaluateOptions o;
  o.symbol = "510300";
  const Value r = evaluate_weekly_tide(etf(), o);
  EXPECT_EQ(r["symbol"], "510300");
  EXPECT_EQ(r.size(), 25u);
}

TEST(EvaluateWeeklyTide, FetchesTheMarketBenchmarkOnlyWhenNoneIsGiven) {
  const Frame& idx = index300();
  // Copies the index table into the provider's bar form, column by column in row order.
  qfeed::Bars b;
  for (std::size_t i = 0; i < idx.rows(); ++i) {
    b.dates.push_back(idx.index().timestamp(i));
    b.open.push_back(idx.values("open")[i]);
    b.high.push_back(idx.values("high")[i]);
    b.low.push_back(idx.values("low")[i]);
    b.close.push_back(idx.values("close")[i]);
    b.volume.push_back(idx.values("volume")[i]);
  }
  auto provider = std::make_shared<qfeed::InMemoryProvider>();
  provider->add_bars("sh.000300", b);
  // The scope object installs the in-memory provider until the end of this test.
  const qfeed::ScopedProvider scope(provider);

  EvaluateOptions own;
  own.symbol = "510300";
  // No benchmark given but a symbol: the evaluation fetches the market series once under the
  // benchmark key.
  const Value fetched = evaluate_weekly_tide(etf(), own);
  EXPECT_EQ(provider->calls("sh.000300"), 1);
  EXPECT_EQ(fetched["relative_strength"]["benchmark"], "market_context_df");
  EXPECT_FALSE(fetched["relative_strength"]["rs_20d"].is_null());

  // The fetch covers the daily table's first to last date (the index runs on to the year
  // end, which would move the market's EMA20); a caller's table is used as it is.
  const Frame daily = _prepare_daily(etf(), std::nullopt);
  const Frame cut = idx.loc_range(daily.index().timestamp(0), daily.index().timestamp(daily.rows() - 1));
  EvaluateOptions given = own;
  given.market_context_df = std::make_shared<const Frame>(cut);
  // A caller's benchmark cut to the daily table's date range gives exactly the fetched result, and
  // the provider is not called again.
  EXPECT_EQ(evaluate_weekly_tide(etf(), given), fetched);
  EXPECT_EQ(provider->calls("sh.000300"), 1);

  // No market for the symbol, an empty symbol or a failing fetch: no benchmark.
  provider->fail_next("sh.000300", 1, qfeed::InMemoryProvider::FailureKind::Fetch);
  for (const char* symbol : {"??", "", "510300"}) {
    EvaluateOptions o;
    o.symbol = symbol;
    const Value r = evaluate_weekly_tide(etf(), o);
    EXPECT_TRUE(r["relative_strength"]["benchmark"].is_null()) << symbol;
    EXPECT_EQ(r["warnings"][0], "缺少市场基准，相对强度使用中性分") << symbol;
  }
  EXPECT_EQ(provider->calls("sh.000300"), 2);
}

TEST(EvaluateWeeklyTide, ShortRoads) {
  EvaluateOptions before;
  before.asof = "2021-06-30";
  // An asof before the first daily bar leaves no daily data: an empty result with its one warning,
  // still dated by the asof.
  const Value empty = evaluate_weekly_tide(etf(), before);
  EXPECT_EQ(empty["warnings"], Value::array({"没有可用的日线 OHLCV 数据"}));
  EXPECT_EQ(empty["analysis_date"], "2021-06-30");

  // Three days of one unfinished week give no completed week at all.
  const Frame this_week = bars(dates_from("2024-03-04", 3), {1, 2, 3});
  EXPECT_EQ(evaluate_weekly_tide(this_week)["warnings"], Value::array({"没有可用的已完成周线"}));

  // 29 completed weeks from 2022-01-04: a partial score; 30: a full evaluation.
  const Frame first = etf().head(200);
  // Uses the completed weeks of the first 200 rows so the asof can be set on the 29th and 30th
  // weekly labels.
  const auto weeks = _completed_weekly(_prepare_daily(first, std::nullopt)).index();
  EvaluateOptions at29;
  at29.asof = time::format_date(weeks.timestamp(28));
  const Value r29 = evaluate_weekly_tide(first, at29);
  EXPECT_EQ(r29["trend_state"], "INSUFFICIENT_DATA");
  // Twenty-nine weeks give the partial score 29 × 40 / 30, truncated to 38, and a raw score of 0.
  EXPECT_EQ(r29["weekly_tide_score"], 38);
  EXPECT_EQ(r29["weekly_tide_score_10"], 3.8);
  EXPECT_EQ(r29["rating"], "D");
  EXPECT_EQ(r29["score_breakdown"]["raw_score"], 0);
  EXPECT_EQ(r29["weekly_reference_date"], at29.asof);
  EXPECT_EQ(r29["warnings"], Value::array({"有效周线少于 30 根"}));
  EvaluateOptions at30;
  at30.asof = time::format_date(weeks.timestamp(29));
  EXPECT_NE(evaluate_weekly_tide(first, at30)["trend_state"], "INSUFFICIENT_DATA");
}

TEST(EvaluateWeeklyTide, WeeklyOnlyIgnoresTheDailyChart) {
  // With weekly_only on a real table the trigger is the neutral 6 and the conflict penalty never
  // appears.
  EvaluateOptions o;
  o.weekly_only = true;
  const Value r = evaluate_weekly_tide(coal(), o);
  EXPECT_EQ(r["score_breakdown"]["daily_trigger"], 6.0);
  EXPECT_TRUE(r["daily_context"].is_null());
  for (const auto& p : r["score_breakdown"]["penalties"]) EXPECT_NE(p, "DAILY_CONFLICT:-6");
}

TEST(EvaluateWeeklyTide, BadTablesAreValueErrors) {
  // A real table without volume fails preparation with ValueError.
  Frame f = etf();
  f.drop("volume");
  EXPECT_THROW(evaluate_weekly_tide(f), ValueError);
}

// ---- the evaluation's own weekly bars -------------------------------------------------------

// The evaluation builds the weekly bars it reads itself; they must score as the table of
// _completed_weekly does for the same prepared daily bars.
Value evaluate_through_table(const Frame& df, const EvaluateOptions& o) {
  // The reference route: prepare and cut the daily bars, build the finished weeks with
  // _completed_weekly, and with at least 30 of them score the table directly, dated by the last
  // daily bar.
  const Frame daily = _prepare_daily(df, o.asof);
  const Frame weekly = _completed_weekly(daily, false, o.asof);
  const auto date = _as_date(daily.index().timestamp(daily.rows() - 1));
  if (weekly.rows() >= 30) return detail::evaluate_weekly_table(weekly, daily, o.market_context_df.get(), o, date);
  // Short roads: the partial score of the weeks there are.
  Value r = Value::object();
  r["weekly_reference_date"] = weekly.rows() > 0 ? Value(*_as_date(weekly.index().timestamp(weekly.rows() - 1))) : Value(nullptr);
  // The partial score of a short route is weeks × 40 / 30 in integer arithmetic, capped at 40; 15
  // weeks give 600 / 30 = 20.
  r["weekly_tide_score"] = std::min<std::int64_t>(40, static_cast<std::int64_t>(weekly.rows() * 40 / 30));
  return r;
}

void expect_scored_as_table(const Frame& df, const EvaluateOptions& o) {
  const Value got = evaluate_weekly_tide(df, o);
  const Value want = evaluate_through_table(df, o);
  // The short route builds only two keys, so a full comparison is made only when the reference
  // produced a full result.
  if (want.size() > 2) {
    EXPECT_EQ(got, want) << o.asof.value_or("last day");
  } else {
    EXPECT_EQ(got["weekly_reference_date"], want["weekly_reference_date"]) << o.asof.value_or("last day");
    EXPECT_EQ(got["weekly_tide_score"], want["weekly_tide_score"]) << o.asof.value_or("last day");
  }
}

TEST(EvaluateWeeklyTide, ScoresItsWeeksAsTheCompletedWeeklyTable) {
  // Every seventh trading day of the real tables as the evaluation date: every weekday ends a
  // road, holiday weeks are short, the benchmark is there or not.
  for (const Frame* df : {&etf(), &coal()}) {
    const std::vector<Timestamp>& ts = df->index().timestamps();
    // Stepping seven trading days moves the asof two weekdays each time in a normal week, so over
    // the run every weekday ends a route.
    for (std::size_t k = 100; k < ts.size(); k += 7) {
      EvaluateOptions o;
      o.asof = time::format_date(ts[k]);
      // Even steps add the benchmark, and every third step is weekly only, so the options combine
      // in every pairing.
      if (k % 2 == 0) o.market_context_df = std::make_shared<const Frame>(index300());
      o.weekly_only = k % 3 == 0;
      expect_scored_as_table(*df, o);
    }
  }
}

TEST(EvaluateWeeklyTide, ScoresMonthsAsTheCompletedTable) {
  // Three years of weekdays, then a halt after which the last rows come a week apart: the
  // table reads as weekly and its bars are calendar months (the last one unfinished).
  std::vector<Timestamp> d = dates_from("2021-01-04", 800);
  // Each added row is seven calendar days after the previous one.
  for (int week = 1; week <= 5; ++week) d.push_back(time::add_days(d.back(), 7));
  Values close = geometric(10, 0.001, d.size());
  // A slow sine wave of plus and minus 5 % on a gentle compounding rise, so months differ.
  for (std::size_t i = 0; i < close.size(); ++i) close[i] *= 1 + 0.05 * std::sin(static_cast<double>(i) / 9);
  const Frame df = bars(d, close, 0.02);
  // The monthly bars must number at least 30, for a full evaluation, and fewer than 60, so that
  // grouping by weeks would have given a different count.
  ASSERT_GE(_completed_weekly(df).rows(), 30u);
  ASSERT_LT(_completed_weekly(df).rows(), 60u);
  expect_scored_as_table(df, {});
}

// ---- batch ----------------------------------------------------------------------------------

WeeklyTideJob job(const Frame* df, std::optional<std::string> symbol, std::optional<std::string> name = {},
                  std::optional<std::string> asof = {}) {
  WeeklyTideJob j;
  // A null frame leaves the job without a table, which the batch reports as an error row rather
  // than evaluating.
  if (df) j.df = std::make_shared<const Frame>(*df);
  j.symbol = std::move(symbol);
  j.name = std::move(name);
  j.asof = std::move(asof);
  return j;
}

std::vector<WeeklyTideJob> sample_jobs() {
  // Six jobs cover a normal table, a missing table, a table missing close, an asof cut, an asof
  // too early for 30 weeks and a repeat of the first job.
  Frame bad = coal();
  bad.drop("close");
  return {job(&etf(), "510300", "沪深300ETF"),       job(nullptr, "NODF", "无数据"),
          job(&bad, "BAD"),                          job(&coal(), "515220", {}, "2024-06-28"),
          job(&coal(), "SHORT", {}, "2022-05-31"),   job(&etf(), "AGAIN", "沪深300ETF")};
}

TEST(Batch, ErrorRowsOrderAndWorkers) {
  const auto jobs = sample_jobs();
  BatchOptions o;
  o.market_context_df = std::make_shared<const Frame>(index300());
  // Rows are sorted by score, highest first, with equal scores in job order, and the two error
  // rows placed last in job order.
  const std::vector<Value> rows = evaluate_weekly_tides(jobs, o);
  ASSERT_EQ(rows.size(), 6u);
  // Best score first; the two identical jobs keep their order; error rows last in job order.
  EXPECT_EQ(rows[rows.size() - 2].dump(), R"({"symbol":"NODF","name":"无数据","error":"'df'"})");
  EXPECT_EQ(rows.back()["symbol"], "BAD");
  EXPECT_EQ(rows.back()["error"], "missing required OHLCV columns: ['close']");
  // With six rows, the last two errors, the bound i + 3 < 6 compares only the four scored rows.
  for (std::size_t i = 0; i + 3 < rows.size(); ++i)
    EXPECT_GE(rows[i]["weekly_tide_score"].get<int>(), rows[i + 1]["weekly_tide_score"].get<int>());
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["symbol"]);
  EXPECT_LT(std::find(order.begin(), order.end(), "510300"), std::find(order.begin(), order.end(), "AGAIN"));

  // Three workers must give the same rows in the same order as the serial run.
  o.max_workers = 3;
  EXPECT_EQ(evaluate_weekly_tides(jobs, o), rows);
}

TEST(Batch, FiltersKeepErrorRows) {
  const auto jobs = sample_jobs();
  BatchOptions all;
  const auto rows = evaluate_weekly_tides(jobs, all);
  const auto short_row = std::find_if(rows.begin(), rows.end(), [](const Value& r) { return r["symbol"] == "SHORT"; });
  ASSERT_NE(short_row, rows.end());
  // Too few weeks gives an ordinary scored row in the insufficient-data state, not an error row.
  EXPECT_EQ((*short_row)["trend_state"], "INSUFFICIENT_DATA");  // an ordinary row

  BatchOptions by_score;
  // One point above the short row's score must remove it, while error rows survive any score
  // filter.
  by_score.min_score = (*short_row)["weekly_tide_score"].get<std::int64_t>() + 1;
  for (const auto& r : evaluate_weekly_tides(jobs, by_score))
    EXPECT_TRUE(r.contains("error") || r["weekly_tide_score"].get<std::int64_t>() >= *by_score.min_score);

  BatchOptions none;
  // An empty state list keeps no scored rows, leaving only the two error rows.
  none.states = std::vector<std::string>{};
  const auto errors_only = evaluate_weekly_tides(jobs, none);
  ASSERT_EQ(errors_only.size(), 2u);
  EXPECT_TRUE(errors_only[0].contains("error") && errors_only[1].contains("error"));

  BatchOptions one;
  one.states = std::vector<std::string>{"INSUFFICIENT_DATA"};
  const auto filtered = evaluate_weekly_tides(jobs, one);
  // Filtering on the insufficient-data state keeps the short row first and the two error rows
  // after it.
  ASSERT_EQ(filtered.size(), 3u);
  EXPECT_EQ(filtered[0]["symbol"], "SHORT");

  EXPECT_TRUE(evaluate_weekly_tides({}, by_score).empty());
}

TEST(Batch, JobBenchmarkOverridesTheBatchOne) {
  BatchOptions o;
  o.market_context_df = std::make_shared<const Frame>(index300());
  std::vector<WeeklyTideJob> jobs = {job(&etf(), "A"), job(&etf(), std::nullopt, "B")};
  // Setting the job's own benchmark to null overrides the batch's table for that job alone, so row
  // B has no benchmark while row A uses the batch's one.
  jobs[1].market_context_df = nullptr;  // present and empty: no benchmark table
  const auto rows = evaluate_weekly_tides(jobs, o);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    const bool with_batch_benchmark = r["symbol"] == "A";
    EXPECT_EQ(r["relative_strength"]["benchmark"].is_null(), !with_batch_benchmark) << r.dump();
  }
}

// ---- compact dates ----------------------------------------------------------------------------

// The real table with its dates moved into a "date" column made by `cell`.
template <class Cell>
Frame with_date_column(const Frame& src, Cell cell) {
  // Copies every column as numbers onto a row-number index, then lets `cell` turn the original
  // timestamps into a "date" column.
  Frame f(Index::range(src.rows()));
  for (const std::string& c : src.columns()) f.set(c, src.values(c));
  cell(f, src.index().timestamps());
  return f;
}

double compact(Timestamp t) {
  // Packs a date into one number as year × 10000 + month × 100 + day, so month 3, day 5 gives the
  // last four digits 0305.
  const auto d = time::ymd(t);
  return static_cast<int>(d.year()) * 10000.0 + static_cast<unsigned>(d.month()) * 100.0 +
         static_cast<unsigned>(d.day());
}

TEST(EvaluateWeeklyTide, CompactEightDigitDatesReadAsDates) {
  EvaluateOptions o;
  o.symbol = "510300";
  o.market_context_df = std::make_shared<const Frame>(index300());
  const Value want = evaluate_weekly_tide(etf(), o);
  // The reference result must be a full evaluation, so that comparing the three date forms with it
  // tests the whole scoring.
  ASSERT_EQ(want["trend_state"].get<std::string>().rfind("WEEKLY_", 0), 0u) << want.dump();

  const Frame as_numbers = with_date_column(etf(), [](Frame& f, const std::vector<Timestamp>& ts) {
    Values v;
    for (Timestamp t : ts) v.push_back(compact(t));
    f.set("date", v);
  });
  const Frame as_text = with_date_column(etf(), [](Frame& f, const std::vector<Timestamp>& ts) {
    std::vector<std::string> v;
    for (Timestamp t : ts) v.push_back(std::to_string(static_cast<long>(compact(t))));
    f.set_text("date", v);
  });
  const Frame as_ints = with_date_column(etf(), [](Frame& f, const std::vector<Timestamp>& ts) {
    std::vector<std::int64_t> v;
    for (Timestamp t : ts) v.push_back(static_cast<std::int64_t>(compact(t)));
    f.set_int("date", v);
  });
  // Numbers, text and integers in that eight-digit form are all read as dates: the prepared index
  // equals the original dated index and the column is removed.
  for (const Frame* f : {&as_numbers, &as_text, &as_ints}) {
    EXPECT_EQ(evaluate_weekly_tide(*f, o), want);
    const Frame d = _prepare_daily(*f, std::nullopt);
    EXPECT_EQ(d.index(), etf().index());
    EXPECT_FALSE(d.has_column("date"));
  }
}

TEST(PrepareDaily, ADateColumnWithoutOneReadableDateNamesTheColumn) {
  const auto dates = dates_from("2024-01-01", 3);
  Frame f = bars(dates, {1, 2, 3});
  f.set_index(Index::range(3));
  // No usable date: small integers, a fraction, a seven-digit number, month 13 or all missing;
  // each must be refused with a message that quotes the column name.
  const std::vector<Values> unreadable = {{1, 2, 3}, {20240101.5, 2024010, 20241301}, {NAN, NAN, NAN}};
  for (const Values& v : unreadable) {
    f.set("date", v);
    try {
      _prepare_daily(f, std::nullopt);
      ADD_FAILURE() << "accepted " << v[0];
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("'date'"), std::string::npos) << e.what();
    }
  }
  f.set_text("date", {"x", "y", "z"});
  EXPECT_THROW(_prepare_daily(f, std::nullopt), ValueError);
  // One readable date is enough: the other rows are dropped as before.
  f.set("date", Values{1, 20240103, 3});
  const Frame d = _prepare_daily(f, std::nullopt);
  ASSERT_EQ(d.rows(), 1u);
  EXPECT_EQ(d.index().timestamp(0), day("2024-01-03"));
  EXPECT_DOUBLE_EQ(d.at(0, "close"), 2);
}

TEST(PrepareDaily, CleanTableComesBackEqualAndUnchanged) {
  const Frame& src = etf();
  // A table already sorted, dated and numeric comes back with equal index and values.
  const Frame d = _prepare_daily(src, std::nullopt);
  EXPECT_EQ(d.index(), src.index());
  for (const std::string& c : src.columns()) EXPECT_EQ(to_vector(d.values(c)), to_vector(src.values(c))) << c;
  std::optional<Frame> storage;
  // The view function returns the input itself and leaves the storage empty when nothing changes;
  // given an asof it fills the storage and returns the cut copy, ending on the asof day.
  EXPECT_EQ(&prepare_daily_view(src, std::nullopt, storage), &src);  // nothing to change: no copy
  EXPECT_FALSE(storage.has_value());
  const Frame& cut = prepare_daily_view(src, "2024-06-28", storage);
  EXPECT_NE(&cut, &src);
  EXPECT_EQ(cut.index().timestamps().back(), day("2024-06-28"));
}

// ---- faults a one-line change would bring ---------------------------------------------------

TEST(Batch, MinScoreKeepsAnEqualScore) {
  const auto jobs = sample_jobs();
  // Finds the lowest score among the scored rows and how many rows share it.
  const auto rows = evaluate_weekly_tides(jobs, {});
  std::int64_t lowest = 100;
  std::size_t at_lowest = 0, scored = 0;
  for (const auto& r : rows) {
    if (r.contains("error")) continue;
    ++scored;
    lowest = std::min(lowest, r["weekly_tide_score"].get<std::int64_t>());
  }
  for (const auto& r : rows) at_lowest += !r.contains("error") && r["weekly_tide_score"] == lowest;
  BatchOptions equal;
  equal.min_score = lowest;
  // A minimum equal to the lowest score keeps every row; one above drops exactly the rows at the
  // lowest.
  EXPECT_EQ(evaluate_weekly_tides(jobs, equal).size(), rows.size());
  BatchOptions above;
  above.min_score = lowest + 1;
  EXPECT_EQ(evaluate_weekly_tides(jobs, above).size(), rows.size() - at_lowest);
  // Ensures at least one scored row lies above the lowest, so the second filter both keeps and
  // drops rows.
  EXPECT_GT(scored, at_lowest);
}

TEST(RelativeStrength, MarketTrendReadsEveryBenchmarkRow) {
  // The symbol stops trading after 100 days; the market goes on and falls for ten more days.
  // Over the common dates the market rises; its last close is below its EMA20 all the same.
  const auto d = dates_from("2024-01-01", 110);
  Values asset = linear(100, 0.5, 100), bench = linear(100, 0.1, 110);
  // After the asset's last day the market falls: at the final row it stands at 0.8 times its
  // row-99 value.
  for (std::size_t i = 100; i < 110; ++i) bench[i] = bench[99] * (1 - 0.02 * static_cast<double>(i - 99));
  const Frame a = bars(std::vector<Timestamp>(d.begin(), d.begin() + 100), asset);
  const Frame b = bars(d, bench);
  auto [score, detail, reasons] = _relative_strength(a, &b, std::nullopt);
  EXPECT_EQ(detail["rs_trend"], "improving");
  EXPECT_GT(detail["rs_20d"].get<double>(), 0);
  EXPECT_GT(detail["rs_60d"].get<double>(), 0);
  // Over the common dates the asset beats the market, but the market term reads the benchmark's
  // own last rows, below its EMA20, so only it is lost and the score is 6.
  EXPECT_DOUBLE_EQ(score, 6.0);  // everything but the market trend
}

TEST(DailyTrigger, AveragesAreThoseOfTheLastBar) {
  // A long fall, then a rise over the last fifteen days: only at the last bar are the close
  // above its EMA20 and the EMA5 above the EMA10 (the market's trend likewise).
  const Values c = concat({linear(100, -40.0 / 64, 65), linear(60 + 10.0 / 15, 10.0 / 15, 15)});
  const Frame daily = bars(dates_from("2024-01-01", c.size()), c);
  auto [points, detail, reasons] = _daily_trigger(daily, false);
  EXPECT_EQ(detail["state"], "RIGHT_ACTIVE");
  auto [score, rs, rs_reasons] = _relative_strength(daily, &daily, std::nullopt);
  // The table as its own benchmark makes the relative measures zero, so only the market-trend term
  // scores, worth 2.
  EXPECT_DOUBLE_EQ(score, 2.0);  // the same closes: only the market trend scores
}

TEST(DailyTrigger, TwoPercentBelowTheTenDayHigh) {
  // A flat month, then a climb to 100 on the day before the last: only the last close moves.
  Values c = concat({Values(40, 50.0), linear(55, 5, 9), {100.0, 0.0}});
  auto points = [&](double last) {
    c.back() = last;
    return std::get<0>(_daily_trigger(bars(dates_from("2024-01-01", c.size()), c), false));
  };
  // The threshold is 98 % of 100, so 98.1 and 98 are within and 97.9 beyond, and only the last
  // close varies between calls.
  const double within = points(98.1), edge = points(0.98 * 100.0), beyond = points(97.9);
  EXPECT_DOUBLE_EQ(within - beyond, 2.0);  // 3.0 against 1.0
  EXPECT_DOUBLE_EQ(edge, within);          // the boundary itself is within
}

using detail::score_risk_position;
using detail::StateInputs;
using detail::trend_conditions;
using detail::WeekFacts;

WeekFacts rising_facts() {
  // Facts of a clean uptrend: close above EMA10 above EMA30, both slopes positive, distances of 1
  // and 2 ATR, ATR equal to its 10-week mean and a shallow drawdown, so each test moves one field
  // away from a positive trend.
  WeekFacts f;
  f.close = 110;
  f.ema10 = 105;
  f.ema30 = 100;
  f.slope10 = 1;
  f.slope30 = 1;
  f.dist10 = 1;
  f.dist30 = 2;
  f.roc10 = 5;
  f.atr = 2;
  f.atr_mean10 = 2;
  f.drawdown10 = -2;
  f.box_low = 90;
  f.low5 = 104;
  f.low5_before = 100;
  f.high20 = 111;
  f.low20 = 95;
  f.high20_q80 = 109;
  return f;
}

TEST(WeekConditions, OverextensionOnEitherDistance) {
  struct Case {
    double dist10, dist30;
    bool over;
  };
  // Overextension holds when dist10 exceeds 2.5 or dist30 exceeds 4; both limits are strict, so
  // 2.5 and 4.0 do not count.
  const Case cases[] = {{1.0, 4.1, true}, {1.0, 4.0, false}, {2.6, 1.0, true}, {2.5, 1.0, false}, {2.5, 4.0, false}};
  for (const auto& c : cases) {
    WeekFacts f = rising_facts();
    f.dist10 = c.dist10;
    f.dist30 = c.dist30;
    const StateInputs in = trend_conditions(f);
    EXPECT_TRUE(in.positive_trend);
    EXPECT_EQ(in.overextension, c.over) << c.dist10 << " / " << c.dist30;
  }
}

TEST(WeekConditions, TheThirtyWeekAverageGatesEachCondition) {
  // Each case moves EMA30 alone (or the close against it) so that only its term decides.
  WeekFacts base = rising_facts();
  // The unchanged facts must give a positive trend, so each change below alone decides the
  // outcome.
  const StateInputs up = trend_conditions(base);
  EXPECT_TRUE(up.positive_trend);
  WeekFacts above10 = base;  // EMA10 below EMA30: no positive trend
  // An EMA30 of 106 above the EMA10 of 105 alone removes the positive trend.
  above10.ema30 = 106;
  EXPECT_FALSE(trend_conditions(above10).positive_trend);

  WeekFacts falling = base;  // falling EMA10, close above EMA30: no downtrend
  falling.slope10 = -1;
  falling.close = 101;
  EXPECT_FALSE(trend_conditions(falling).downtrend);
  falling.close = 99;  // below it: a downtrend
  EXPECT_TRUE(trend_conditions(falling).downtrend);

  // A close of 102 between EMA30 100 and EMA10 105 is a pullback; below EMA30 it no longer is.
  WeekFacts dip = base;  // between the averages: a pullback, below EMA30: none
  dip.close = 102;
  EXPECT_TRUE(trend_conditions(dip).pullback);
  dip.close = 99.9;
  EXPECT_FALSE(trend_conditions(dip).pullback);

}

TEST(WeekConditions, RiskPositionLines) {
  struct Case {
    double dist10, dist30, atr, drawdown10, close;
    double want;
  };
  // EMA30 100, box low 90, mean ATR 2.
  const Case cases[] = {
      {1.0, 2.0, 2.0, -2, 110, 5 + 4 + 3 + 3 + 3},
      {1.0, 2.0, 2.0, -2, 99, 5 + 4 + 3 + 0 + 3},   // below EMA30: no shallow-pullback points
      {1.0, 2.0, 2.0, -9, 110, 5 + 4 + 3 + 0 + 3},  // too deep a pullback
      {1.0, 2.0, 2.0, -8, 100, 5 + 4 + 3 + 3 + 3},  // both bounds inclusive
      {3.6, 4.5, 2.6, -2, 110, 0 + 2 + 1 + 3 + 3},
      {-1.0, 0.4, 2.5, -2, 89, 2 + 2 + 3 + 0 + 0},
  };
  // Each case overwrites five fields and expects the sum of five terms written out in the case
  // list; the fourth term needs both a drawdown of no more than 8 and a close at or above EMA30,
  // and the last needs a close above the box low of 90.
  for (const auto& c : cases) {
    WeekFacts f = rising_facts();
    f.dist10 = c.dist10;
    f.dist30 = c.dist30;
    f.atr = c.atr;
    f.drawdown10 = c.drawdown10;
    f.close = c.close;
    EXPECT_DOUBLE_EQ(score_risk_position(f), c.want) << c.dist10 << " " << c.close << " " << c.drawdown10;
  }
}

TEST(WeeklyTable, VolumeIsScoredOnItsNormalisedForm) {
  // Short holiday weeks: raw volume falls, the five-day normalised volume does not. Only the
  // normalised column may move the result.
  Frame w = weekly_table(geometric(100, 0.01, 60), 0.03);
  // Raw volume is cut to a fifth in the last three weeks and raised fivefold ten weeks back, while
  // the normalised column keeps its earlier values; the result must be unchanged.
  const Value want = evaluate_table(w);
  Values raw = velora::to_vector(w.values("volume"));
  for (std::size_t i = raw.size() - 3; i < raw.size(); ++i) raw[i] /= 5;
  raw[raw.size() - 10] *= 5;
  w.set("volume", raw);
  EXPECT_EQ(evaluate_table(w), want);
}

TEST(WeeklyTable, MacdWarmUpEarnsNoMomentum) {
  // Rising weeks: ROC10, ROC20, RSI above 70 and a rising EMA10 give 3 + 2 + 2 + 4. The MACD
  // lines are missing for the first 33 weeks and count as 0.0; from week 34 they add 3 + 2.
  for (std::size_t n : {30u, 33u}) {
    // With 30 or 33 weeks the MACD lines are still missing, so momentum is only the 11 points of
    // the other terms; at 34 weeks they exist and add 5, giving 16.
    const Value r = evaluate_table(weekly_table(geometric(100, 0.01, n), 0.03));
    EXPECT_EQ(r["score_breakdown"]["weekly_momentum"], 11.0) << n;
  }
  const Value r34 = evaluate_table(weekly_table(geometric(100, 0.01, 34), 0.03));
  EXPECT_EQ(r34["score_breakdown"]["weekly_momentum"], 16.0);
}

TEST(WeeklyTable, VolumeIsMeasuredAgainstItsOwnAverage) {
  // Rising weeks on a constant volume score 8 volume points (see below) whatever the volume's
  // scale against the prices.
  for (double volume : {0.5, 1000.0, 1e9}) {
    // The same constant volume at very different scales gives 8 volume points every time.
    const Value r = evaluate_table(weekly_table(geometric(100, 0.01, 60), 0.03, Values(60, volume)));
    EXPECT_EQ(r["score_breakdown"]["weekly_volume"], 8.0) << volume;
  }
}

TEST(WeeklyTable, MomentumComparesTheMacdLineWithItsSignal) {
  // A long rise that stalls and eases: the MACD line is still above zero but below its signal.
  Values c = concat({geometric(100, 0.02, 50), geometric(100 * std::pow(1.02, 49), -0.004, 8)});
  // The library's MACD on the same closes confirms the line is positive but below its signal, so
  // only the above-zero term scores.
  const ta::MacdResult macd = ta::MACD(c);
  const double line = macd.macd[c.size() - 1], signal = macd.signal[c.size() - 1];
  ASSERT_GT(line, 0);
  ASSERT_LT(line, signal);
  // The other momentum terms from the library's values and the closes.
  const std::size_t t = c.size() - 1;
  const Values ema10 = ta::EMA(c, 10);
  const double rsi = ta::RSI(c, 14)[t];
  // Each comparison adds its points when true, the bool converting to 1 or 0; RSI adds 4 in 50 to
  // 70, 2 above 70, 1 in 40 to 50 and 0 otherwise, and the total is capped at 18.
  double want = 3.0 * (c[t] / c[t - 10] > 1) + 2.0 * (c[t] / c[t - 20] > 1) + 3.0 /* line above zero */ +
                4.0 * (ema10[t] > ema10[t - 3]);
  want += (rsi >= 50 && rsi <= 70) ? 4 : rsi > 70 ? 2 : (rsi >= 40 && rsi < 50) ? 1 : 0;
  EXPECT_EQ(evaluate_table(weekly_table(c, 0.03))["score_breakdown"]["weekly_momentum"], std::min(want, 18.0));
}

TEST(WeeklyTable, NoDownWeekMeansNoVolumeBalancePoints) {
  // Never a falling week: down volume is missing, so up volume >= down volume does not hold.
  // Points: 5-week mean at its average 2, OBV rising 3, no stall 3.
  const Value rising = evaluate_table(weekly_table(geometric(100, 0.01, 60), 0.03));
  EXPECT_EQ(rising["score_breakdown"]["weekly_volume"], 8.0);
  // One falling week long ago on the same volume: now the balance holds (equal means).
  Values c = geometric(100, 0.01, 60);
  // One week 0.5 % lower gives a down-week volume to compare with: the balance term adds 2, from 8
  // to 10.
  c[20] = c[19] * 0.995;
  const Value dipped = evaluate_table(weekly_table(c, 0.03));
  EXPECT_EQ(dipped["score_breakdown"]["weekly_volume"], 10.0);
}

// The table with one more row before its last: the last bar's date with prices half as high
// again, as a second export of the day might give.
Frame with_earlier_twin(const Frame& bars) {
  const std::size_t n = bars.rows();
  // Row numbers with the last one repeated before the final row; for 3 rows this is {0, 1, 2, 2}.
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  rows.insert(rows.end() - 1, n - 1);
  Frame out = bars.take(rows);
  for (const char* column : {"open", "high", "low", "close"}) {
    Values v = to_vector(out.values(column));
    // Scales the twin's prices by 1.5 so that letting it count would change the answer; its volume
    // stays equal.
    v[n - 1] *= 1.5;
    out.set(column, std::move(v));
  }
  return out;
}

// Daily bars and the benchmark are put in order here: any order gives the answer of the bars
// in order, a row without a date is left out, and of a date given twice the later row counts.
TEST(EvaluateWeeklyTide, BarsInAnyOrderAnswerAsInOrder) {
  // The last 400 rows of the daily and benchmark tables are each reordered and damaged, and the
  // answers compared as JSON text.
  const auto bench = std::make_shared<const Frame>(index300().tail(400));
  const Frame daily = etf().tail(400);
  const auto evaluate = [](const Frame& df, std::shared_ptr<const Frame> benchmark) {
    EvaluateOptions o;
    o.symbol = "X";
    o.market_context_df = std::move(benchmark);
    return evaluate_weekly_tide(df, o).dump();
  };
  const struct {
    const char* what;
    const Frame* bars;
    std::function<std::string(const Frame&)> answer;
  } tables[] = {
      {"daily bars", &daily, [&](const Frame& t) { return evaluate(t, bench); }},
      {"benchmark", bench.get(), [&](const Frame& t) { return evaluate(daily, std::make_shared<const Frame>(t)); }},
      {"a batch job", &daily,
       [&](const Frame& t) {
         WeeklyTideJob job;
         job.df = std::make_shared<const Frame>(t);
         job.symbol = "X";
         // The batch route with the benchmark set on the batch options, taking the single row it
         // returns.
         return evaluate_weekly_tides({job}, {.market_context_df = bench}).front().dump();
       }},
  };
  for (const auto& table : tables) {
    const std::string in_order = table.answer(*table.bars);
    const std::vector<testing::DatedVariant> variants = testing::date_order_variants(*table.bars);
    // The answer for the final variant is the reference for variants that lose a date, since
    // dropping a row is expected to read like a gap in the dates.
    const std::string gap = table.answer(variants.back().bars);
    for (const testing::DatedVariant& v : variants) {
      SCOPED_TRACE(std::string(table.what) + ", " + v.name);
      if (v.fault == testing::DateFault::MissingDate) {
        EXPECT_EQ(table.answer(v.bars), gap);
      } else if (v.fault != testing::DateFault::Gap) {
        EXPECT_EQ(table.answer(v.bars), in_order);
      }
    }
  }
  // Of two bars on one day the later row counts, newest first or not: an earlier twin far off
  // the real bar changes nothing.
  const Frame twice = with_earlier_twin(daily);
  EXPECT_EQ(evaluate_weekly_tide(twice), evaluate_weekly_tide(daily));
  std::vector<std::size_t> newest_first(twice.rows());
  // Filling through reverse iterators writes the row numbers in descending order, so position 0
  // takes the last row, the real bar, and position 1 the twin before it.
  std::iota(newest_first.rbegin(), newest_first.rend(), std::size_t{0});
  // After the swap the twin comes first and the real bar second, so the later of the two rows
  // remains the real bar.
  std::swap(newest_first[0], newest_first[1]);  // the twins stay in their given order
  EXPECT_EQ(evaluate_weekly_tide(twice.take(newest_first)), evaluate_weekly_tide(daily));
}

// The indicator helpers and the components read their input by position, oldest first: a
// dated input out of order, with a day twice or without a date is refused, naming the row,
// never answered; a row-number index passes.
TEST(WeeklyTideDates, HelpersTakeDatesInOrderOnly) {
  const Frame daily = etf().tail(200);
  const Frame bench = index300().tail(200);
  // Wraps a Series into a one-column frame on its index and writes it as CSV, so results and their
  // dates compare as text.
  const auto series = [](const Series& s) {
    Frame f(s.index());
    f.set("v", s);
    return f.to_csv();
  };
  const struct {
    const char* what;
    std::function<std::string(const Frame&)> answer;
  } operations[] = {
      {"_safe_ema", [&](const Frame& t) { return series(_safe_ema(t["close"], 20)); }},
      {"_safe_sma", [&](const Frame& t) { return series(_safe_sma(t["volume"], 20)); }},
      {"_rsi", [&](const Frame& t) { return series(_rsi(t["close"], 14)); }},
      {"_safe_macd", [&](const Frame& t) { return series(std::get<2>(_safe_macd(t))); }},
      {"_atr", [&](const Frame& t) { return series(_atr(t, 14)); }},
      {"_adx", [&](const Frame& t) { return series(_adx(t, 14)); }},
      {"_completed_weekly", [](const Frame& t) { return _completed_weekly(t, true).to_csv(); }},
      {"_daily_trigger", [](const Frame& t) { return std::get<1>(_daily_trigger(t, false)).dump(); }},
      {"_relative_strength",
       [&](const Frame& t) {
         const auto [score, details, reasons] = _relative_strength(t, &bench, std::nullopt);
         return shortest(score) + details.dump();
       }},
  };
  // Each operation is run through the shared date checks on the last 200 daily rows.
  for (const auto& op : operations) testing::expect_date_rule(op.what, daily, op.answer);

  // The message names the input and the row; the symbol's closes are refused ahead of the
  // guard that turns an unusable benchmark into the neutral score.
  const Frame reversed = daily.take(std::vector<std::size_t>{2, 1, 0});
  const auto message = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The expected text quotes the reversed rows' labels: row 1 carries the original row 1's date
  // and row 0 the original row 2's.
  const std::string after = " comes after row 0 (" + daily.index().label_text(2) + ")";
  const std::string row1 = "dates must ascend, but row 1 (" + daily.index().label_text(1) + ")" + after;
  // Each message starts with the name of the input being checked, which differs by operation.
  EXPECT_EQ(message([&] { _safe_ema(reversed["close"], 2); }), "series: " + row1);
  EXPECT_EQ(message([&] { _rsi(reversed["close"], 2); }), "close: " + row1);
  EXPECT_EQ(message([&] { _atr(reversed, 2); }), "weekly: " + row1);
  EXPECT_EQ(message([&] { _completed_weekly(reversed); }), "daily: " + row1);
  EXPECT_EQ(message([&] { _relative_strength(reversed, &bench, std::nullopt); }), "daily: " + row1);
  // Tables the call does not read are not looked at.
  EXPECT_EQ(std::get<0>(_daily_trigger(reversed, true)), 6.0);
  EXPECT_EQ(std::get<0>(_relative_strength(reversed, nullptr, std::nullopt)), 4.0);
  // Row numbers have no dates to misread.
  const Series numbered(to_vector(reversed.values("close")));
  EXPECT_EQ(_safe_ema(numbered, 2).size(), 3u);
}

}  // namespace
}  // namespace velora::weekly_tide
