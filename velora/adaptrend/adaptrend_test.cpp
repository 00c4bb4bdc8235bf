/*
 * Unit tests for the adaptive trend module, from single indicators through the decision cascade,
 * the weekly gate, the one-table and multi-timeframe evaluations, sizing, correlation filtering,
 * chart rendering and the date-order rule. Two real daily tables are read from CSV once each and
 * shared by reference, and small synthetic tables are built by `business_days` and `correlated`
 * where exact numbers are needed. Most checks recompute an expected value with the `ta` library or
 * by hand and compare to the bit. Only the chart-settings test changes process-wide state, and it
 * restores the settings before it asserts anything.
 */
#include "velora/adaptrend.hpp"
#include "velora/core/series_book.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/adaptrend/internal.hpp"

namespace velora::adaptrend {
namespace {

// The function-local static reads the CSV on first use and keeps it for the whole process, so
// every test shares one copy. Callers get a const reference and cut it with `head`, `tail` or
// `select`, which leaves the cached table unchanged.
const Frame& daily_510300() {
  static const Frame f = Frame::read_csv(testing::data_path("market/510300.csv"));
  return f;
}
const Frame& daily_512480() {
  static const Frame f = Frame::read_csv(testing::data_path("market/512480.csv"));
  return f;
}

// A bar table on business days from `first` (a Monday), with high/low around the close.
Frame business_days(const std::vector<double>& close, Timestamp first = time::make_date(2024, 1, 1)) {
  // Dates are collected until there is one per close, so the table always has exactly
  // `close.size()` rows. Example: seven closes from a Monday get Monday to Friday, then the next
  // Monday and Tuesday.
  std::vector<Timestamp> dates;
  Timestamp d = first;
  while (dates.size() < close.size()) {
    // Weekday values 5 and 6 are skipped; a gap over the weekend is what a real daily table looks
    // like.
    if (time::weekday(d) < 5) dates.push_back(d);
    d = time::add_days(d, 1);
  }
  // Open equals close and volume is a constant 1000, so only the close, high and low can steer an
  // indicator built on this table.
  std::vector<double> open(close), high(close), low(close), vol(close.size(), 1000.0);
  for (std::size_t i = 0; i < close.size(); ++i) {
    // High and low sit 1% either side of the close, e.g. close 10 gives 10.1 and 9.9, so ATR is
    // never zero here. Tests that need zero range overwrite both columns.
    high[i] = close[i] * 1.01;
    low[i] = close[i] * 0.99;
  }
  return Frame(Index(dates), {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", vol}});
}

// The field values are chosen to show the rounding in `to_dict`: 0.123456 and 1.23456 have digits
// past the fourth place, 25.678 and -3.14159 past the second, and `kama` is NaN so that NaN
// passing through is checked.
AdaptrendSignalResult sample_record() {
  return AdaptrendSignalResult{.symbol = "510300",
                               .date = "2024-05-17",
                               .close = 12.3,
                               .regime = AdaptrendRegime::TREND_BULL,
                               .action = AdaptrendAction::HOLD_TREND,
                               .er = 0.123456,
                               .adx = 25.678,
                               .kama = kNaN,
                               .keltner_upper = 1.23456,
                               .keltner_lower = 1.0,
                               .chandelier_stop = 2.5,
                               .disparity = -3.14159,
                               .trend_score = 7.5,
                               .is_breakout = false,
                               .is_stop_triggered = true};
}

// ---- vocabulary ---------------------------------------------------------------------------------

TEST(AdaptrendVocabulary, MembersAreTheirNamesInDeclaredOrder) {
  const std::vector<std::string> actions = {"BUY_BREAKOUT",       "HOLD_TREND",         "TAKE_PROFIT",
                                            "STOP_LOSS",          "GRID_RANGE_BUY",     "GRID_RANGE_SELL",
                                            "BUY_TREND_RESONANCE", "BUY_TREND_PULLBACK", "BUY_REBOUND_CAPPED",
                                            "REJECT_DOWNTREND",   "STAND_ASIDE"};
  // The size check comes first so the index loop below cannot read past the end of
  // `kAdaptrendActions`.
  ASSERT_EQ(kAdaptrendActions.size(), actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(to_string(kAdaptrendActions[i]), actions[i]);
    // Each action's text must parse back to the same member; together with the line above this is
    // a round trip in declared order.
    EXPECT_EQ(parse_adaptrend_action(actions[i]), kAdaptrendActions[i]);
  }
  const std::vector<std::string> regimes = {"RANGE_GRID", "TREND_BULL", "TREND_BEAR", "PARABOLIC"};
  ASSERT_EQ(kAdaptrendRegimes.size(), regimes.size());
  for (std::size_t i = 0; i < regimes.size(); ++i) EXPECT_EQ(to_string(kAdaptrendRegimes[i]), regimes[i]);
  // Comparing a member with a string is case-sensitive, and so is parsing: lower-case text is
  // refused with a ValueError, as is an empty string.
  EXPECT_TRUE(AdaptrendAction::BUY_BREAKOUT == "BUY_BREAKOUT");
  EXPECT_FALSE(AdaptrendAction::BUY_BREAKOUT == "buy_breakout");
  EXPECT_EQ(parse_adaptrend_regime("PARABOLIC"), AdaptrendRegime::PARABOLIC);
  EXPECT_THROW(parse_adaptrend_regime("parabolic"), ValueError);
  EXPECT_THROW(parse_adaptrend_action(""), ValueError);
}

TEST(AdaptrendRecord, MapFormKeysRoundingAndOwnLists) {
  AdaptrendSignalResult r = sample_record();
  r.reasons = {"a"};
  // `to_dict` builds a separate map with rounded numbers; `fields()` further down gives the same
  // keys with the stored values.
  const Value m = r.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  // The key order is fixed by the record, not alphabetical. `divergence` comes last and is present
  // even though the sample never sets it.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "date", "close", "regime", "action", "er", "adx", "kama",
                                            "keltner_upper", "keltner_lower", "chandelier_stop", "disparity",
                                            "trend_score", "is_breakout", "is_stop_triggered", "reasons",
                                            "divergence"}));
  EXPECT_EQ(m["regime"], "TREND_BULL");
  EXPECT_EQ(m["action"], "HOLD_TREND");
  // Worked rounding: `er` 0.123456 keeps four decimals as 0.1235, `adx` 25.678 keeps two as 25.68,
  // `disparity` -3.14159 keeps two as -3.14, and `keltner_upper` 1.23456 keeps four as 1.2346.
  EXPECT_EQ(m["er"].get<double>(), 0.1235);
  EXPECT_EQ(m["adx"].get<double>(), 25.68);
  EXPECT_EQ(m["disparity"].get<double>(), -3.14);
  EXPECT_EQ(m["close"].get<double>(), 12.3);
  EXPECT_EQ(m["keltner_upper"].get<double>(), 1.2346);
  EXPECT_TRUE(std::isnan(m["kama"].get<double>()));
  EXPECT_EQ(m["is_stop_triggered"], true);
  // A default divergence maps to two false flags and a zero slope, with no `details` key; the
  // short-input case in the divergence tests adds that key.
  EXPECT_EQ(m["divergence"], Value::object({{"has_bearish_divergence", false},
                                            {"has_bullish_divergence", false},
                                            {"macd_hist_slope", 0.0}}));
  // The map is the caller's: changing it leaves the record alone.
  Value copy = m;
  // Appending to the copied map's list must not grow the record's `reasons`, which stays at its
  // single entry.
  copy["reasons"].push_back("b");
  EXPECT_EQ(r.reasons.size(), 1u);
  // The unrounded field map keeps the stored numbers.
  EXPECT_EQ(r.fields()["er"].get<double>(), 0.123456);

  // Two records from the same factory must not share their reason lists: a push to one leaves the
  // other empty.
  AdaptrendSignalResult a = sample_record(), b = sample_record();
  a.reasons.push_back("only a");
  EXPECT_TRUE(b.reasons.empty());
}

TEST(AdaptrendSettings, ProcessWideChartSettingsStartAsSetUp) {
  // These are the defaults the chart test further down changes and then restores; if a test left
  // them changed, this check would depend on test order.
  const PlotSettings s = plot_settings();
  EXPECT_EQ(s.backend, "Agg");
  EXPECT_EQ(s.sans_serif, (std::vector<std::string>{"Arial Unicode MS", "SimHei", "DejaVu Sans"}));
  EXPECT_FALSE(s.unicode_minus);
}

// ---- indicators ---------------------------------------------------------------------------------

std::vector<double> ramp(int n, double start = 1.0) {
  // Consecutive integers from `start`: every step is +1, so once a window is full the efficiency
  // ratio is exactly 1.
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(start + i);
  return v;
}

TEST(AdaptrendIndicators, EfficiencyRatioCases) {
  // With period 10 a value needs 11 closes. Ten closes give a series of full length with no
  // defined value at all.
  const Series ten = calculate_er(ramp(10), 10);
  EXPECT_EQ(ten.count(), 0u);
  EXPECT_EQ(ten.size(), 10u);
  const Series eleven = calculate_er(ramp(11), 10);
  // With eleven closes, the ten bars before the first full window read 0.0 rather than NaN, and
  // bar 10 reads 1.0.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(eleven[i], 0.0);
  EXPECT_EQ(eleven[10], 1.0);
  const Series flat = calculate_er(std::vector<double>(15, 5.0), 10);
  for (double v : flat.values()) EXPECT_EQ(v, 0.0);
  const Series up = calculate_er(ramp(30), 10);
  EXPECT_FALSE(up.index().is_time());
  EXPECT_EQ(up.index().label(29), 29);
  for (int i = 10; i < 30; ++i) EXPECT_EQ(up[i], 1.0);
  // Worked case with period 2: at bar 3 the net move is |12 - 11| = 1 and the path is |10 - 11| +
  // |12 - 10| = 3, so ER is 1/3. At bar 2 the net move |10 - 10| is 0, so ER is 0.
  const Series two = calculate_er(std::vector<double>{10, 11, 10, 12}, 2);
  EXPECT_EQ(two.to_vector(), (std::vector<double>{0.0, 0.0, 0.0, 1.0 / 3.0}));
  // A gap makes every window that touches it 0.0.
  std::vector<double> gap = ramp(20);
  // With period 3 the window of bar i covers bars i-3 to i, so bars 12 to 15 all include the
  // missing bar 12 and read 0.0; bar 16 covers 13 to 16 and is back to 1.0.
  gap[12] = kNaN;
  const Series g = calculate_er(gap, 3);
  EXPECT_EQ(g[12], 0.0);
  EXPECT_EQ(g[15], 0.0);
  EXPECT_EQ(g[16], 1.0);
  EXPECT_THROW(calculate_er(ramp(5), 0), ValueError);
}

// A period below 1 is refused with the name the caller used, also when it is handed on to an
// indicator that calls its own parameter differently.
TEST(AdaptrendIndicators, PeriodBelowOneNamesTheCallersParameter) {
  const Frame& f = daily_510300();
  const Series c = f["close"], h = f["high"], l = f["low"];
  // Each pair is the parameter name the error must start with and a call that passes an invalid
  // period under that name. `calculate_kama` is tried under both of its spellings.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"period", [&] { calculate_er(c, 0); }},
      {"period", [&] { calculate_kama(c, {.period = 0}); }},
      {"timeperiod", [&] { calculate_kama(c, {.timeperiod = -3}); }},
      {"kama_period", [&] { calculate_kama_disparity(c, h, l, 0); }},
      {"er_period", [&] { calculate_adaptive_rsi(c, {.er_period = 0}); }},
      {"er_period", [&] { calculate_adaptive_macd(c, 0); }},
      {"er_period", [&] { evaluate_adaptrend_strategy(f, {.er_period = 0}); }},
      {"kama_period", [&] { evaluate_adaptrend_strategy(f, {.kama_period = 0}); }},
      {"keltner_ema", [&] { evaluate_adaptrend_strategy(f, {.keltner_ema = 0}); }},
      {"chandelier_period", [&] { evaluate_adaptrend_strategy(f, {.chandelier_period = 0}); }},
  };
  for (const auto& [name, call] : cases) {
    try {
      call();
      ADD_FAILURE() << name << " accepted";
    } catch (const ValueError& e) {
      // `rfind(x, 0) == 0` is a prefix test: the message must begin with the name followed by "
      // must be".
      EXPECT_EQ(std::string(e.what()).rfind(name + " must be", 0), 0u) << e.what();
    }
  }
}

TEST(AdaptrendIndicators, KamaWarmUpAndOptionNames) {
  // Default KAMA period 30: neither 29 nor 30 ramp values give a defined value.
  EXPECT_EQ(calculate_kama(ramp(29)).count(), 0u);
  const Series k30 = calculate_kama(ramp(30));
  EXPECT_EQ(k30.count(), 0u);  // the library's warm-up is the period itself
  const Series close = daily_510300()["close"];
  const Series a = calculate_kama(close, {.timeperiod = 10});
  // `b` sets `timeperiod` 30, odd fast and slow limits, and `period` 10, yet matches `a` from bar
  // 10 on. So `period` wins over `timeperiod`, and the limits do not change the result.
  const Series b = calculate_kama(close, {.timeperiod = 30, .fastlimit = 7, .slowlimit = 3, .period = 10});
  EXPECT_EQ(a.values().size(), b.values().size());
  for (std::size_t i = 10; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]);
  EXPECT_TRUE(std::isnan(a[9]));
  EXPECT_TRUE(a.index() == close.index());
  const std::vector<double> lib = ta::KAMA(close.span(), 10);
  // The values are the `ta` library's KAMA at the same period, checked at one bar well past the
  // warm-up.
  EXPECT_EQ(a[500], lib[500]);
}

TEST(AdaptrendIndicators, KeltnerOnFlatBarsAndGridBoundsOrder) {
  const Frame flat = business_days(std::vector<double>(40, 10.0));
  Frame bars = flat;
  bars.set("high", std::vector<double>(40, 10.0));
  bars.set("low", std::vector<double>(40, 10.0));
  // With high = low = close = 10 the range is zero, so the bands collapse onto the middle line.
  // The middle line's first value is at bar 19, the 20-bar warm-up, and before that all three
  // lines are NaN.
  const KeltnerChannels k = calculate_keltner_channels(bars["high"], bars["low"], bars["close"]);
  EXPECT_TRUE(std::isnan(k.middle[18]));
  EXPECT_TRUE(std::isnan(k.upper[18]));
  for (int i = 19; i < 40; ++i) {
    EXPECT_EQ(k.middle[i], 10.0);
    EXPECT_EQ(k.upper[i], 10.0);
    EXPECT_EQ(k.lower[i], 10.0);
  }
  const Frame& real = daily_510300();
  // The explicit 20, 10 and 2.0 are the settings the grid bounds must use, since the bounds are
  // compared with this channel's last values.
  const KeltnerChannels r = calculate_keltner_channels(real["high"], real["low"], real["close"], 20, 10, 2.0);
  const GridBounds g = get_keltner_grid_bounds(real);
  EXPECT_EQ(g.lower, r.lower.values().back());
  EXPECT_EQ(g.upper, r.upper.values().back());
  EXPECT_EQ(g.middle, r.middle.values().back());
  EXPECT_LT(g.lower, g.middle);
  EXPECT_LT(g.middle, g.upper);
  // Five rows are too few for any band, so all three bounds are NaN. Zero rows throw, and a table
  // without high and low throws KeyError.
  const GridBounds shortg = get_keltner_grid_bounds(real.head(5));
  EXPECT_TRUE(std::isnan(shortg.lower) && std::isnan(shortg.upper) && std::isnan(shortg.middle));
  EXPECT_ANY_THROW(get_keltner_grid_bounds(real.head(0)));
  EXPECT_THROW(get_keltner_grid_bounds(real.select({"open", "close"})), KeyError);
}

TEST(AdaptrendIndicators, ChandelierDirectionsAndWarmUp) {
  const Frame& f = daily_510300();
  const Series h = f["high"], l = f["low"], c = f["close"];
  // Default long exit: 22 bars and an ATR multiple of 3.0.
  const Series lng = calculate_chandelier_exit(h, l, c);
  const Series shrt = calculate_chandelier_exit(h, l, c, 22, 3.0, "short");
  // Only the exact text "long" selects the long exit; "LONG", an empty string and "up" all give
  // the short exit. NaN is compared on its own because NaN never equals NaN.
  for (const char* other : {"LONG", "", "up"}) {
    const Series s = calculate_chandelier_exit(h, l, c, 22, 3.0, other);
    for (std::size_t i = 0; i < s.size(); ++i)
      ASSERT_TRUE(s[i] == shrt[i] || (std::isnan(s[i]) && std::isnan(shrt[i])));
  }
  // The first 22 bars are NaN, the warm-up of the 22-bar ATR.
  for (int i = 0; i < 22; ++i) EXPECT_TRUE(std::isnan(lng[i]));
  const std::vector<double> atr = ta::ATR(h.span(), l.span(), c.span(), 22);
  const std::size_t i = 400;
  double hh = -INFINITY, ll = INFINITY;
  // The window ends at bar i and covers 22 bars (i-21 to i). The long exit is the highest high
  // minus 3 ATR, and the short exit is the lowest low plus 3 ATR.
  for (std::size_t j = i - 21; j <= i; ++j) hh = std::max(hh, h[j]), ll = std::min(ll, l[j]);
  EXPECT_DOUBLE_EQ(lng[i], hh - 3.0 * atr[i]);
  EXPECT_DOUBLE_EQ(shrt[i], ll + 3.0 * atr[i]);
}

TEST(AdaptrendIndicators, DisparityZeroWhereUndefined) {
  const Frame flat = business_days(std::vector<double>(50, 10.0));
  Frame bars = flat;
  bars.set("high", std::vector<double>(50, 10.0));
  bars.set("low", std::vector<double>(50, 10.0));
  // On flat bars ATR is 0, so the disparity (close - KAMA) / ATR has no value; every bar is
  // reported as 0.0 instead.
  const Series flat_d = calculate_kama_disparity(bars["close"], bars["high"], bars["low"]);
  for (double v : flat_d.values()) EXPECT_EQ(v, 0.0);
  const Frame& f = daily_510300();
  // Twenty-five rows are fewer than the default KAMA period of 30, so KAMA is undefined throughout
  // and the disparity is again 0.0 everywhere.
  const Frame few = f.head(25);
  const Series few_d = calculate_kama_disparity(few["close"], few["high"], few["low"]);
  for (double v : few_d.values()) EXPECT_EQ(v, 0.0);
  const Series d = calculate_kama_disparity(f["close"], f["high"], f["low"]);
  const Series kama = calculate_kama(f["close"]);
  const std::vector<double> atr = ta::ATR(f.values("high"), f.values("low"), f.values("close"), 10);
  // Where both parts exist the disparity is exactly (close - KAMA(30)) / ATR(10).
  EXPECT_DOUBLE_EQ(d[700], (f["close"][700] - kama[700]) / atr[700]);
}

TEST(AdaptrendIndicators, DonchianSmallCase) {
  const Series high(std::vector<double>{1, 3, 2}), low(std::vector<double>{0, 1, 1});
  // Worked case with period 2: upper is max(1, 3) = 3 and then max(3, 2) = 3; lower is min(0, 1) =
  // 0 and then min(1, 1) = 1; middle is their mean, 1.5 and then 2. Bar 0 lacks a full window and
  // is NaN.
  const DonchianChannels d = calculate_donchian_channels(high, low, 2);
  EXPECT_TRUE(std::isnan(d.upper[0]) && std::isnan(d.lower[0]) && std::isnan(d.middle[0]));
  EXPECT_EQ(d.upper[1], 3);
  EXPECT_EQ(d.upper[2], 3);
  EXPECT_EQ(d.lower[1], 0);
  EXPECT_EQ(d.lower[2], 1);
  EXPECT_EQ(d.middle[1], 1.5);
  EXPECT_EQ(d.middle[2], 2);
}

// ---- divergence -----------------------------------------------------------------------------

TEST(AdaptrendDivergence, LengthGuardAndEmptyWindow) {
  const Frame& f = daily_510300();
  const Frame s64 = f.head(64), s65 = f.head(65);
  // Sixty-four rows fall below the detector's minimum, so it returns both flags false, a zero
  // slope and a `details` text. At 65 rows the detector runs and `details` is absent.
  const MacdDivergence shortm = detect_macd_divergence(s64["close"], s64["high"], s64["low"]);
  EXPECT_EQ(shortm.to_map(), Value::object({{"has_bearish_divergence", false},
                                            {"has_bullish_divergence", false},
                                            {"macd_hist_slope", 0.0},
                                            {"details", "数据不足"}}));
  const MacdDivergence full = detect_macd_divergence(s65["close"], s65["high"], s65["low"]);
  EXPECT_FALSE(full.details.has_value());
  ASSERT_TRUE(full.curr_hist.has_value());
  const ta::MacdResult m = ta::MACD(s65.values("close"));
  // `curr_hist` is the last MACD histogram value rounded half-even to four places. The slope
  // compares it with the value two bars earlier, bar 62, also rounded to four places.
  EXPECT_EQ(*full.curr_hist, round_half_even(m.hist[64], 4));
  EXPECT_EQ(full.macd_hist_slope, round_half_even(m.hist[64] - m.hist[62], 4));
  // A window of one bar cannot show a divergence, but the current histogram is still reported.
  const MacdDivergence one = detect_macd_divergence(s65["close"], s65["high"], s65["low"], {.lookback = 1});
  EXPECT_FALSE(one.has_bearish_divergence || one.has_bullish_divergence);
  EXPECT_TRUE(one.curr_hist.has_value());
  // Highs or lows that are not the close's own bars cannot be read by position.
  const Frame s100 = f.head(100);
  // High or low shorter than the close (65 against 100 rows) is refused, because they are matched
  // to the close by position.
  EXPECT_THROW(detect_macd_divergence(s100["close"], s65["high"], s100["low"]), ValueError);
  EXPECT_THROW(detect_macd_divergence(s100["close"], s100["high"], s65["low"]), ValueError);
}

// Every bar of a real series, checked against the rule's facts: a top divergence needs a close
// above the previous 29 highs and a positive histogram below 85% of the window's peak; both
// kinds occur, which they could not if the last bar were part of its own window.
TEST(AdaptrendDivergence, FlagsOnRealSeriesFollowTheWindowRule) {
  const Frame& f = daily_512480();
  // The histogram is computed once over the full table and read at bar j < n for every cut of n
  // rows; this relies on bar j's value not depending on later bars.
  const ta::MacdResult m = ta::MACD(f.values("close"));
  int bearish = 0, bullish = 0;
  for (std::size_t n = 65; n <= f.rows(); n += 1) {
    const Frame p = f.head(n);
    const Series ph = p["high"], pl = p["low"];
    const MacdDivergence d = detect_macd_divergence(p["close"], ph, pl);
    double hh = -INFINITY, ll = INFINITY, pos = 0, neg = 0;
    // The window is the 29 bars before the last one (n-30 to n-2), so the current bar is never
    // compared with itself. `pos` and `neg` start at 0, so a window with no positive or no
    // negative histogram cannot flag.
    for (std::size_t j = n - 30; j < n - 1; ++j) {
      hh = std::max(hh, ph[j]);
      ll = std::min(ll, pl[j]);
      pos = std::max(pos, m.hist[j]);
      neg = std::min(neg, m.hist[j]);
    }
    const double c = p["close"][n - 1], h = m.hist[n - 1];
    // Worked case: a window peak histogram of 1.0 and a current 0.8, which is below 0.85, give a
    // top divergence if the close is also above every high in the window.
    ASSERT_EQ(d.has_bearish_divergence, c > hh && h > 0 && pos > 0 && h < 0.85 * pos) << n;
    ASSERT_EQ(d.has_bullish_divergence, c < ll && h < 0 && neg < 0 && h > 0.85 * neg) << n;
    bearish += d.has_bearish_divergence;
    bullish += d.has_bullish_divergence;
    // Past 400 rows the loop advances four rows per pass, the extra three added here and one by
    // the loop.
    if (n > 400) n += 3;  // keep the run short
  }
  EXPECT_GT(bearish, 0);
  EXPECT_GT(bullish, 0);
}

// ---- adaptive RSI and MACD ----------------------------------------------------------------------

TEST(AdaptrendAdaptive, RsiPeriodFollowsEachBarsRatio) {
  const Series close = daily_510300()["close"];
  const Series er = calculate_er(close, 10);
  const Series rsi = calculate_adaptive_rsi(close);
  // `plain` is indexed by the period itself, so slots 0 to 9 stay empty and slots 10 to 20 hold
  // the RSI at that period.
  std::vector<std::vector<double>> plain(21);
  for (int p = 10; p <= 20; ++p) plain[p] = ta::RSI(close.span(), p);
  for (std::size_t i = 0; i < close.size(); ++i) {
    // Nearest period, halves to even (the default rounding mode of nearbyint).
    const int p = std::isnan(er[i]) ? 20 : static_cast<int>(std::clamp(std::nearbyint(20 - er[i] * 10), 10.0, 20.0));
    const double want = plain[p][i];
    ASSERT_TRUE(rsi[i] == want || (std::isnan(rsi[i]) && std::isnan(want))) << i;
  }
  // Short input: the ratio is missing everywhere and the longest period applies.
  const Series few = close.head(10);
  // Ten bars are too few for a 10-bar ER, so the ratio is missing throughout and every bar uses
  // the maximum period, here 5.
  const Series r10 = calculate_adaptive_rsi(few, {.min_period = 2, .max_period = 5});
  const std::vector<double> p5 = ta::RSI(few.span(), 5);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(r10[i] == p5[i] || (std::isnan(r10[i]) && std::isnan(p5[i])));
  // Equal bounds: the plain RSI.
  const Series same = calculate_adaptive_rsi(close, {.min_period = 14, .max_period = 14});
  const std::vector<double> p14 = ta::RSI(close.span(), 14);
  for (std::size_t i = 14; i < close.size(); ++i) ASSERT_EQ(same[i], p14[i]);
  // A minimum above the maximum is refused with a KeyError on real input. An empty input returns
  // an empty series before that check is reached.
  EXPECT_THROW(calculate_adaptive_rsi(close, {.min_period = 21, .max_period = 20}), KeyError);
  EXPECT_EQ(calculate_adaptive_rsi(close.head(0), {.min_period = 21, .max_period = 20}).size(), 0u);
}

TEST(AdaptrendAdaptive, RsiPeriodTiesGoToTheEvenPeriod) {
  // Whole-number closes, so the ratio is exact. The ten moves into bar 39 are five ups and three
  // downs of 1 and two flat days: net 2 over a path of 8, ER 0.25, raw period 17.5 -> 18. The
  // ten moves into bar 59 are seven ups, one down and two flat days: net 6 over 8, ER 0.75,
  // raw period 12.5 -> 12.
  std::vector<double> close{100};
  // Appends closes by the given steps from the current last close, so the bar numbers in the
  // comments follow the order of the calls.
  const auto move = [&](std::initializer_list<int> steps) {
    for (int s : steps) close.push_back(close.back() + s);
  };
  // Filler with steps of -2, +1, +1 so that RSI has history before bar 39.
  for (int k = 0; k < 29; ++k) move({k % 3 == 0 ? -2 : 1});  // bars 1..29
  move({1, 1, -1, 1, -1, 1, 0, 0, -1, 1});                    // bars 30..39
  for (int k = 0; k < 10; ++k) move({k % 2 == 0 ? 3 : -2});   // bars 40..49
  move({1, 1, 1, -1, 1, 0, 1, 1, 0, 1});                      // bars 50..59
  const Series s(close);
  const Series er = calculate_er(s, 10);
  ASSERT_EQ(er[39], 0.25);
  ASSERT_EQ(er[59], 0.75);
  const Series rsi = calculate_adaptive_rsi(s);
  const auto rsi_of = [&](int period, std::size_t i) { return ta::RSI(close, period)[i]; };
  // The ties are checked in both directions: 17.5 must go up to 18 and 12.5 must go down to 12. A
  // rule that always rounds halves up would pick 13 at bar 59 and fail here.
  EXPECT_EQ(rsi[39], rsi_of(18, 39));
  EXPECT_NE(rsi[39], rsi_of(17, 39));
  EXPECT_EQ(rsi[59], rsi_of(12, 59));
  EXPECT_NE(rsi[59], rsi_of(13, 59));
}

TEST(AdaptrendAdaptive, MacdPicksOneSetPerBar) {
  const Series close = daily_510300()["close"];
  const Series er = calculate_er(close, 10);
  const ta::MacdSeries a = calculate_adaptive_macd(close);
  // Three fixed parameter sets: fast (8, 17), the library default, and slow (15, 30).
  const ta::MacdResult t = ta::MACD(close.span(), {.fastperiod = 8, .slowperiod = 17});
  const ta::MacdResult m = ta::MACD(close.span());
  const ta::MacdResult n = ta::MACD(close.span(), {.fastperiod = 15, .slowperiod = 30});
  int seen[3] = {0, 0, 0};
  for (std::size_t i = 40; i < close.size(); ++i) {
    // ER of 0.6 or more takes the fast set, 0.2 or less the slow set, and anything else the
    // default set. The comparison starts at bar 40, after every set's warm-up.
    const ta::MacdResult& want = er[i] >= 0.6 ? t : er[i] <= 0.2 ? n : m;
    // `seen` counts how often each set is taken, so the checks below fail if the real series never
    // reaches one of the three branches.
    seen[&want == &t ? 0 : &want == &n ? 2 : 1]++;
    ASSERT_EQ(a.macd[i], want.macd[i]);
    ASSERT_EQ(a.signal[i], want.signal[i]);
    ASSERT_EQ(a.hist[i], want.hist[i]);
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
  // Shorter than the ratio's window: the middle set everywhere.
  const Series few = close.head(40);
  // With a 50-bar ER on 40 bars the ratio never exists, so every bar takes the default set. Bar 32
  // is still in that set's warm-up and is NaN, while bar 39 has a value.
  const ta::MacdSeries f = calculate_adaptive_macd(few, 50);
  const ta::MacdResult fm = ta::MACD(few.span());
  EXPECT_EQ(f.hist[39], fm.hist[39]);
  EXPECT_TRUE(std::isnan(f.hist[32]));
}

// ---- decision cascade -----------------------------------------------------------------------------

detail::CascadeInputs neutral() {
  // Baseline inputs that fall through to "inside the channel": ADX 15 is below the 25 trend
  // threshold, the close of 10 lies between bands 9.5 and 10.5, and both closes sit above a rising
  // KAMA (9.79 to 9.8), so there is no up-cross. ER 0.4 is between 0.2 and 0.6, so no ER reason is
  // added.
  detail::CascadeInputs in;
  in.close = 10.0;
  in.prev_close = 9.9;
  in.atr = 0.2;
  in.adx = 15.0;
  in.plus_di = 25.0;
  in.minus_di = 15.0;
  in.er = 0.4;
  in.kama = 9.8;
  in.prev_kama = 9.79;
  in.upper = 10.5;
  in.prev_upper = 10.5;
  in.lower = 9.5;
  // The chandelier at 9.4 is below the close, so the stop is not triggered unless a case raises
  // it.
  in.chandelier = 9.4;
  // A disparity of 1.0 is below both the 2.5 breakout limit and the 3.0 parabolic limit seen in
  // the cases.
  in.disparity = 1.0;
  return in;
}

struct CascadeCase {
  const char* name;
  // A plain function pointer works because each case's lambda captures nothing; it edits a copy of
  // the neutral inputs.
  void (*set)(detail::CascadeInputs&);
  AdaptrendRegime regime;
  AdaptrendAction action;
  double score;
  std::vector<std::string> reasons;
};

TEST(AdaptrendCascade, EveryBranch) {
  using R = AdaptrendRegime;
  using A = AdaptrendAction;
  // How the cases trigger: the upper band moved to 9.95 with the previous close at 9.9 makes a
  // breakout (10 > 9.95 and 9.9 <= 9.95). A previous close of 9.5 is a 0.5 move, 2.5 ATR at ATR
  // 0.2. A previous close of 9.7 lies below the previous KAMA 9.79 while the close is above 9.8,
  // which is an up-cross. A close equal to a band counts as touching it. An ER reason, when
  // present, comes before the action's reason.
  const std::vector<CascadeCase> cases = {
      {"parabolic at the limit", [](auto& in) { in.disparity = 3.0; }, R::PARABOLIC, A::TAKE_PROFIT, 3.0,
       {"价格过度延伸 (乖离率 3.00 ATR >= 3.0)，触发抛物线减仓/止盈"}},
      {"parabolic with high ER", [](auto& in) { in.disparity = 3.5, in.er = 0.6; }, R::PARABOLIC, A::TAKE_PROFIT, 4.0,
       {"效率比率 ER=0.60 >= 0.6 (平滑低噪音主趋势加分)", "价格过度延伸 (乖离率 3.50 ATR >= 3.0)，触发抛物线减仓/止盈"}},
      {"top divergence", [](auto& in) { in.bearish_divergence = true, in.er = 0.2; }, R::TREND_BULL, A::TAKE_PROFIT,
       2.5,
       {"效率比率 ER=0.20 <= 0.2 (高噪音随机波动减分)", "价格创新高但 MACD 柱未创新高，出现顶背离预警，提示减仓"}},
      {"bear: -DI above +DI", [](auto& in) { in.adx = 25.0, in.plus_di = 10.0; }, R::TREND_BEAR, A::STAND_ASIDE, 1.0,
       {"强空头趋势 (ADX=25.0, -DI > +DI, KAMA向下)，保持空仓"}},
      {"bear: flat KAMA", [](auto& in) { in.adx = 30.0, in.prev_kama = 9.8; }, R::TREND_BEAR, A::STAND_ASIDE, 1.0,
       {"强空头趋势 (ADX=30.0, -DI > +DI, KAMA向下)，保持空仓"}},
      {"stop loss", [](auto& in) { in.adx = 30.0, in.chandelier = 10.2; }, R::TREND_BULL, A::STOP_LOSS, 2.0,
       {"跌破吊灯移动止损线 (10.000 < 10.200)，执行趋势止损"}},
      {"breakout overheated", [](auto& in) { in.adx = 30.0, in.upper = 9.95, in.prev_upper = 9.95, in.prev_close = 9.5; },
       R::TREND_BULL, A::STAND_ASIDE, 5.0, {"单周期暴涨 2.5x ATR 过热，防范追高被套，等待回踩KAMA确认"}},
      {"breakout under a falling long average",
       [](auto& in) { in.adx = 30.0, in.upper = 9.95, in.prev_upper = 9.95, in.long_filter_passes = false,
                      in.long_period = 60; },
       R::TREND_BULL, A::STAND_ASIDE, 5.0, {"大周期处于空头下行通道(MA60均线仍下行)，拒绝逆势做多假突破"}},
      {"breakout too far from KAMA",
       [](auto& in) { in.adx = 30.0, in.upper = 9.95, in.prev_upper = 9.95, in.disparity = 2.5; }, R::TREND_BULL,
       A::STAND_ASIDE, 5.0, {"突破肯特纳/KAMA但乖离率偏高 (2.50 ATR)，防范高位震荡回踩"}},
      {"breakout in noise", [](auto& in) { in.adx = 30.0, in.upper = 9.95, in.prev_upper = 9.95, in.er = 0.15; },
       R::TREND_BULL, A::STAND_ASIDE, 4.0,
       {"效率比率 ER=0.15 <= 0.2 (高噪音随机波动减分)", "突破但效率比率 ER=0.15 过低(噪音市假突破风险)"}},
      {"Keltner breakout buy", [](auto& in) { in.adx = 30.0, in.upper = 9.95, in.prev_upper = 9.95, in.er = 0.8; },
       R::TREND_BULL, A::BUY_BREAKOUT, 10.0,
       {"效率比率 ER=0.80 >= 0.6 (平滑低噪音主趋势加分)", "带量突破肯特纳通道上轨且均线向上，确认主升浪启动"}},
      {"KAMA up-cross buy without ADX, -DI above, below the stop",
       [](auto& in) { in.adx = kNaN, in.prev_close = 9.7, in.plus_di = 5.0, in.chandelier = 10.1; }, R::TREND_BULL,
       A::BUY_BREAKOUT, 8.8, {"价格有效上穿KAMA自适应均线且均线向上，确认主升浪启动"}},
      {"hold", [](auto& in) { in.adx = 30.0; }, R::TREND_BULL, A::HOLD_TREND, 7.3,
       {"稳居 KAMA 均线之上且未破止损线，顺势持仓"}},
      {"below KAMA in a trend", [](auto& in) { in.adx = 30.0, in.close = 9.75, in.prev_close = 9.7; }, R::TREND_BULL,
       A::STAND_ASIDE, 4.0, {"虽处强趋势但跌破短期 KAMA，暂作观望"}},
      {"grid buy on the lower band", [](auto& in) { in.close = 9.5; }, R::RANGE_GRID, A::GRID_RANGE_BUY, 7.0,
       {"震荡市 (ADX=15.0 < 25.0) 触及肯特纳通道下轨，网格买点"}},
      {"grid buy wins on collapsed bands", [](auto& in) { in.upper = in.lower = 10.0, in.kama = 10.0; }, R::RANGE_GRID,
       A::GRID_RANGE_BUY, 7.0, {"震荡市 (ADX=15.0 < 25.0) 触及肯特纳通道下轨，网格买点"}},
      {"grid sell on the upper band", [](auto& in) { in.close = 10.5, in.prev_close = 10.6, in.kama = 10.6; },
       R::RANGE_GRID, A::GRID_RANGE_SELL, 3.0, {"震荡市 (ADX=15.0 < 25.0) 触及肯特纳通道上轨，网格卖点"}},
      {"inside the channel", [](auto& in) { in.prev_close = 10.0, in.prev_kama = 9.9; }, R::RANGE_GRID,
       A::STAND_ASIDE, 5.0, {"震荡市通道内部运行，维持网格挂单状态"}},
      {"grid off at a band",
       [](auto& in) { in.close = 9.5, in.enable_grid = false, in.adx_threshold = 20.0, in.adx = kNaN; },
       R::RANGE_GRID, A::STAND_ASIDE, 5.0, {"震荡市 (ADX=nan < 20.0)，当前未开启网格交易，保持观望"}},
  };
  for (const auto& c : cases) {
    detail::CascadeInputs in = neutral();
    c.set(in);
    // `decide` reads only the inputs it is given, so each case starts from a fresh copy of the
    // neutral inputs.
    const detail::CascadeDecision d = detail::decide(in);
    EXPECT_EQ(d.regime, c.regime) << c.name;
    EXPECT_EQ(d.action, c.action) << c.name;
    // A tolerance rather than equality, because the score is a sum of fractional parts.
    EXPECT_NEAR(d.trend_score, c.score, 1e-12) << c.name;
    EXPECT_EQ(d.reasons, c.reasons) << c.name;
  }
}

TEST(AdaptrendCascade, FlagsAndEffectiveStop) {
  // ADX is missing and the previous close of 9.7 is below KAMA, so the up-cross fires. A
  // chandelier at 10.1 is above the close of 10.
  detail::CascadeInputs in = neutral();
  in.adx = kNaN;
  in.prev_close = 9.7;  // KAMA up-cross
  in.chandelier = 10.1;
  detail::CascadeDecision d = detail::decide(in);
  EXPECT_TRUE(d.kama_up_cross);
  EXPECT_TRUE(d.is_stop_triggered);  // reported even though the up-cross suppresses the stop
  // The effective stop is capped at 95% of the close: the chandelier 10.1 lies above 10 x 0.95 =
  // 9.5, so 9.5 is used.
  EXPECT_EQ(d.effective_stop, 10.0 * 0.95);
  in.long_filter_passes = false;
  // A failing long filter cancels the up-cross even with the same prices.
  EXPECT_FALSE(detail::decide(in).kama_up_cross);
  in = neutral();
  in.chandelier = kNaN;
  // A missing chandelier gives a missing effective stop, not the floor value.
  EXPECT_TRUE(std::isnan(detail::decide(in).effective_stop));
  in.chandelier = 9.0;
  in.stop_floor = 0.93;
  // Worked case: with a floor of 0.93 the cap is 10 x 0.93 = 9.3, and a chandelier of 9.0 is below
  // it, so the lower value 9.0 is kept.
  EXPECT_EQ(detail::decide(in).effective_stop, 9.0);
  in.upper = 9.95;
  in.prev_upper = 9.95;
  in.prev_close = 9.96;  // already above the band the bar before: no breakout
  EXPECT_FALSE(detail::decide(in).is_breakout);
}

// ---- single-timeframe evaluation ------------------------------------------------------------------

TEST(AdaptrendStrategy, MinimumRows) {
  const Frame& f = daily_510300();
  // The default minimum is 35 rows; 34 gives exactly this message, with the row count and the
  // minimum filled in.
  EXPECT_NO_THROW(evaluate_adaptrend_strategy(f.head(35)));
  try {
    evaluate_adaptrend_strategy(f.head(34));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "数据行数不足 (34 根), 至少需要 35 根 K 线。");
  }
  struct Case {
    StrategyOptions o;
    std::size_t minimum;
  };
  // Each minimum is the KAMA or chandelier period plus 5 when that is more than 35: 50 gives 55
  // and 40 gives 45. Raising the ER period or the Keltner EMA to 60 leaves the minimum at 35.
  const std::vector<Case> cases = {{{.kama_period = 50}, 55}, {{.chandelier_period = 40}, 45},
                                   {{.er_period = 60}, 35},  {{.keltner_ema = 60}, 35}};
  for (const auto& c : cases) {
    EXPECT_THROW(evaluate_adaptrend_strategy(f.head(c.minimum - 1), c.o), ValueError) << c.minimum;
    EXPECT_NO_THROW(evaluate_adaptrend_strategy(f.head(c.minimum), c.o)) << c.minimum;
  }
  // Forty rows are enough, but a missing close column is refused with a KeyError.
  EXPECT_THROW(evaluate_adaptrend_strategy(f.select({"open", "high", "low"}).head(40)), KeyError);
}

TEST(AdaptrendStrategy, WeeklyVariant) {
  // Weekly bars ending Friday, with incomplete weeks dropped.
  const Frame weekly = resample_ohlcv(daily_510300(), "W-FRI").dropna();
  const Frame w15 = weekly.head(15);
  // Fifteen weekly rows are accepted even though the options ask for KAMA 50 and chandelier 40,
  // because the weekly variant uses its own periods and a minimum of 15.
  const AdaptrendSignalResult r = evaluate_adaptrend_strategy(w15, {.kama_period = 50, .chandelier_period = 40});
  // Weekly periods: KAMA 12, Chandelier 10, stop floor 93%.
  EXPECT_EQ(r.kama, calculate_kama(w15["close"], {.timeperiod = 12}).iloc(-1));
  EXPECT_LE(r.chandelier_stop, r.close * 0.93);
  try {
    evaluate_adaptrend_strategy(weekly.head(14));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "数据行数不足 (14 根), 至少需要 15 根 K 线。");
  }
}

TEST(AdaptrendStrategy, DateOfTheLastBarWithoutTimeOfDay) {
  // The record's `date` field is the last bar's calendar date, even when that bar carries a time
  // of day.
  Frame f = daily_510300().tail(60);
  std::vector<Timestamp> dates = f.index().timestamps();
  // The last bar stamped at 15:00 of its own day (so the dates still ascend).
  ASSERT_EQ(time::format_date(dates.back()), "2025-11-17");
  dates.back() += std::chrono::hours(15);
  f.set_index(Index(dates));
  EXPECT_EQ(evaluate_adaptrend_strategy(f).date, "2025-11-17");
}

// The whole evaluation over many cut-offs of two real series: the record's invariants hold and
// the cascade reaches its main outcomes.
TEST(AdaptrendStrategy, RealSeriesInvariants) {
  std::set<std::string> actions;
  for (const Frame* f : {&daily_510300(), &daily_512480()}) {
    // Cuts every seventh row from 70 rows up, over both real tables.
    for (std::size_t n = 70; n <= f->rows(); n += 7) {
      const Frame cut = f->head(n);
      const AdaptrendSignalResult r = evaluate_adaptrend_strategy(cut, {.symbol = "X"});
      actions.insert(std::string(to_string(r.action)));
      ASSERT_EQ(r.date, cut.index().label_text(n - 1));
      ASSERT_EQ(r.close, cut["close"][n - 1]);
      // The reported stop is never above 95% of the close, the daily floor.
      ASSERT_LE(r.chandelier_stop, r.close * 0.95);
      // One reason for the action, plus one more when ER adds its bonus or penalty note.
      ASSERT_TRUE(r.reasons.size() == 1 || r.reasons.size() == 2);
      ASSERT_GE(r.trend_score, 0.0);
      ASSERT_LE(r.trend_score, 10.0);
      // The stop flag compares the close with the raw 22-bar chandelier exit, not with the floored
      // stop reported in the record.
      ASSERT_EQ(r.is_stop_triggered, r.close < calculate_chandelier_exit(cut["high"], cut["low"], cut["close"]).iloc(-1));
      if (r.action == AdaptrendAction::BUY_BREAKOUT) {
        ASSERT_EQ(r.regime, AdaptrendRegime::TREND_BULL);
      }
      if (r.regime == AdaptrendRegime::RANGE_GRID) {
        ASSERT_LT(r.adx, 25.0);
      }
    }
  }
  // Each of these actions must occur somewhere across the cuts; the breakout and parabolic
  // outcomes are not required.
  for (const char* a : {"HOLD_TREND", "STAND_ASIDE", "GRID_RANGE_BUY", "GRID_RANGE_SELL", "STOP_LOSS"})
    EXPECT_TRUE(actions.count(a)) << a;
}

// The record's bands, disparity and stop flag are the series forms' last values to the bit, on
// daily cut-offs (chandelier over 22 bars) and weekly tables (over 10, the ATR(10) shared);
// the stop is the exit itself where it lies under the floor.
TEST(AdaptrendStrategy, LastBarsAreTheSeriesFormsLastValues) {
  const StrategyOptions o;
  // The periods are passed in because daily and weekly tables use different ones; the ATR period
  // for the Keltner and disparity lines is 10 in both.
  auto check = [&](const Frame& cut, std::int64_t kama_p, std::int64_t kelt_p, std::int64_t chand_p) {
    const AdaptrendSignalResult r = evaluate_adaptrend_strategy(cut, o);
    const KeltnerChannels k = calculate_keltner_channels(cut["high"], cut["low"], cut["close"], kelt_p, 10, o.keltner_atr_mult);
    ASSERT_EQ(r.keltner_upper, k.upper.iloc(-1)) << cut.rows();
    ASSERT_EQ(r.keltner_lower, k.lower.iloc(-1)) << cut.rows();
    // A breakout means the close is above the last upper band while the previous close was at or
    // below the previous upper band.
    ASSERT_EQ(r.is_breakout, r.close > k.upper.iloc(-1) && cut["close"].iloc(-2) <= k.upper.iloc(-2)) << cut.rows();
    ASSERT_EQ(r.disparity, calculate_kama_disparity(cut["close"], cut["high"], cut["low"], kama_p, 10).iloc(-1)) << cut.rows();
    const double stop = calculate_chandelier_exit(cut["high"], cut["low"], cut["close"], chand_p, o.chandelier_mult).iloc(-1);
    ASSERT_EQ(r.is_stop_triggered, r.close < stop) << cut.rows();
    // The equality is checked only where the exit is below 93% of the close: there the floor
    // cannot be lower than the exit, so the exit itself is reported.
    if (!std::isnan(stop) && stop < r.close * 0.93) {
      ASSERT_EQ(r.chandelier_stop, stop) << cut.rows();  // under the floor
    }
  };
  for (const Frame* f : {&daily_510300(), &daily_512480()})
    for (std::size_t n = 60; n <= f->rows(); n += 11) check(f->head(n), o.kama_period, o.keltner_ema, o.chandelier_period);
  const Frame weekly = resample_ohlcv(daily_510300(), "W-FRI").dropna();
  // Weekly tables use KAMA 12, Keltner 10 and chandelier 10.
  for (std::size_t n = 15; n <= weekly.rows(); n += 3) check(weekly.head(n), 12, 10, 10);
}

// ---- multi-timeframe ------------------------------------------------------------------------

TEST(AdaptrendMultiTimeframe, KamaDirectionThresholds) {
  // A change of exactly 1 on 1000 (0.1%) is still FLAT, while 1.1 in either direction counts as UP
  // or DOWN. A missing value on either side gives FLAT.
  EXPECT_EQ(detail::kama_direction(1000.0, 999.0), "FLAT");
  EXPECT_EQ(detail::kama_direction(1000.0, 998.9), "UP");
  EXPECT_EQ(detail::kama_direction(1000.0, 1001.0), "FLAT");
  EXPECT_EQ(detail::kama_direction(1000.0, 1001.1), "DOWN");
  EXPECT_EQ(detail::kama_direction(kNaN, 1000.0), "FLAT");
  EXPECT_EQ(detail::kama_direction(1000.0, kNaN), "FLAT");
}

TEST(AdaptrendMultiTimeframe, GateTable) {
  using A = AdaptrendAction;
  // Baseline daily record: close equal to KAMA at 10 and no stop triggered, so only the action, ER
  // and ADX differ between cases.
  auto daily = [](A action, double er, double adx) {
    AdaptrendSignalResult r = sample_record();
    r.action = action;
    r.er = er;
    r.adx = adx;
    r.is_stop_triggered = false;
    r.kama = 10.0;
    r.close = 10.0;
    return r;
  };
  struct Case {
    const char* name;
    std::string direction;
    AdaptrendSignalResult r;
    A action;
    double multiplier;
    std::optional<std::string> message;
  };
  AdaptrendSignalResult pull = daily(A::HOLD_TREND, 0.5, 30);
  // A close 3% above KAMA still counts as a pullback, but 3.1% is too far.
  pull.close = 10.0 * 1.03;
  AdaptrendSignalResult too_far = pull;
  too_far.close = 10.0 * 1.031;
  AdaptrendSignalResult diverging = daily(A::BUY_BREAKOUT, 0.5, 30);
  diverging.divergence.has_bearish_divergence = true;
  AdaptrendSignalResult flat_break = daily(A::HOLD_TREND, 0.5, 30);
  flat_break.is_breakout = true;
  AdaptrendSignalResult range = daily(A::GRID_RANGE_BUY, 0.5, 30);
  range.regime = AdaptrendRegime::RANGE_GRID;
  // Gate outcomes: under UP a breakout needs ER of at least 0.35 and ADX of at least 20, and no
  // top divergence; ADX is printed to one decimal, so 22.456 shows as 22.5. A pullback buy scales
  // the position to 0.8. Under FLAT a breakout flag blocks with multiplier 0, and a stop loss is
  // turned into standing aside. Under DOWN a stop loss passes and a breakout is rejected with
  // multiplier 0.
  const std::vector<Case> cases = {
      {"resonance at the bounds", "UP", daily(A::BUY_BREAKOUT, 0.35, 20.0), A::BUY_TREND_RESONANCE, 1.0,
       "周线 KAMA 向上 + 日线高信度突破(ER>=0.35, ADX>=20)，触发多周期共振标准买点"},
      {"weak breakout", "UP", daily(A::BUY_BREAKOUT, 0.30, 22.456), A::STAND_ASIDE, 1.0,
       "多周期保护拦截: 日线突破但效率比率不足或存在顶背离(ER=0.30, ADX=22.5)，宁缺毋滥保持观望"},
      {"divergent breakout", "UP", diverging, A::STAND_ASIDE, 1.0,
       "多周期保护拦截: 日线突破但效率比率不足或存在顶背离(ER=0.50, ADX=30.0)，宁缺毋滥保持观望"},
      {"pullback at 1.03", "UP", pull, A::BUY_TREND_PULLBACK, 0.8,
       "周线多头背景下，日线高效率回踩 KAMA 支撑位且未破位，触发顺势加仓点"},
      {"pullback too far", "UP", too_far, A::STAND_ASIDE, 1.0, std::nullopt},
      {"range under UP", "UP", range, A::STAND_ASIDE, 1.0, std::nullopt},
      {"flat stop loss", "FLAT", daily(A::STOP_LOSS, 0.5, 30), A::STAND_ASIDE, 1.0, std::nullopt},
      {"flat with breakout flag", "FLAT", flat_break, A::STAND_ASIDE, 0.0,
       "周线走平震荡无主升浪，多周期保护机制触发拦截，拒绝假突破试错"},
      {"down stop loss passes", "DOWN", daily(A::STOP_LOSS, 0.5, 30), A::STOP_LOSS, 1.0, std::nullopt},
      {"down breakout rejected", "DOWN", daily(A::BUY_BREAKOUT, 0.5, 30), A::REJECT_DOWNTREND, 0.0,
       "周线 KAMA 处于明显下行通道，拦截日线假突破信号 (拒绝接飞刀)"},
  };
  for (const auto& c : cases) {
    const detail::GateDecision g = detail::gate(c.direction, c.r);
    EXPECT_EQ(g.action, c.action) << c.name;
    EXPECT_EQ(g.multiplier, c.multiplier) << c.name;
    EXPECT_EQ(g.message, c.message) << c.name;
  }
}

// Map keys in the map's own order, used to check the order of result fields.
std::vector<std::string> keys_of(const Value& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  return keys;
}

// Weekly closes of weeks ending on Friday, worked out by hand: 1970-01-01 was a Thursday, so
// (day + 3) mod 7 is the weekday (Monday 0) and a day's week ends (4 - weekday) mod 7 days
// later. A week's close is the close of its last trading day. Dates ascending, from 1970.
std::vector<double> friday_week_closes(const Frame& f) {
  const auto& dates = f.index().timestamps();
  const auto& close = f.values("close");
  std::vector<double> out;
  std::int64_t current = -1;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    // Dividing by 86400 treats the timestamp count as seconds. Worked case: day 0 gives (0 + 3)
    // mod 7 = 3, then (4 - 3 + 7) mod 7 = 1, so that week ends on day 1.
    const std::int64_t day = dates[i].time_since_epoch().count() / 86400;
    const std::int64_t friday = day + (4 - (day + 3) % 7 + 7) % 7;
    // A new week starts a new entry; the line after overwrites it on every bar, so each week keeps
    // its last close.
    if (friday != current) out.push_back(close[i]);
    out.back() = close[i];
    current = friday;
  }
  return out;
}

TEST(AdaptrendMultiTimeframe, FullResultOnRealDailyBars) {
  const Frame& f = daily_510300();
  // Full result keys, in order. The short fallback further down has a different set and order.
  const Value r = evaluate_adaptrend_multitimeframe(f, {.symbol = "510300"});
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"symbol", "weekly_kama_direction", "weekly_kama", "weekly_slope",
                                                  "daily_result", "resonance_action", "position_multiplier",
                                                  "reasons"}));
  // Weekly bars ending Friday, the unfinished last week included; KAMA over 20 weeks (the
  // series has far more than 30 weeks). Every bar is complete, so no week drops out.
  for (const char* column : {"open", "high", "low", "close", "volume"})
    for (double v : f.values(column)) ASSERT_TRUE(std::isfinite(v)) << column;
  const std::vector<double> weekly = friday_week_closes(f);
  ASSERT_GT(weekly.size(), 300u);
  // 2019-01-02 (Wednesday) to 2019-01-04 (Friday) is the first week; the next one starts Monday.
  EXPECT_EQ(weekly[0], f.values("close")[2]);
  EXPECT_EQ(weekly[1], f.values("close")[7]);
  // The weekly KAMA period is 20 because there are far more than 30 weekly bars.
  const Series kama = calculate_kama(weekly, {.timeperiod = 20});
  const double cur = kama.values().back(), prev = kama.values()[kama.size() - 2];
  // The weekly KAMA is rounded to four places and the slope, the last minus the previous value, to
  // six.
  EXPECT_EQ(r["weekly_kama"].get<double>(), round_half_even(cur, 4));
  EXPECT_EQ(r["weekly_slope"].get<double>(), round_half_even(cur - prev, 6));
  EXPECT_EQ(r["weekly_kama_direction"], detail::kama_direction(cur, prev));
  const AdaptrendSignalResult daily = evaluate_adaptrend_strategy(f, {.symbol = "510300"});
  // The daily part equals the one-table evaluation's own map, so the gate must not write its
  // message into it.
  EXPECT_EQ(r["daily_result"], daily.to_dict());
  // The gate's message, if any, follows the daily reasons; the daily map keeps its own.
  const auto& reasons = r["reasons"];
  ASSERT_GE(reasons.size(), daily.reasons.size());
  for (std::size_t i = 0; i < daily.reasons.size(); ++i) EXPECT_EQ(reasons[i], daily.reasons[i]);
  EXPECT_EQ(r["daily_result"]["reasons"].size(), daily.reasons.size());
}

TEST(AdaptrendMultiTimeframe, ShortResultCountsAnUnfinishedWeek) {
  // Eight full weeks and Monday to Wednesday of a ninth: nine weekly bars.
  const Series all = daily_510300()["close"];
  // Forty-three business days from a Monday: eight full weeks of five and three days of a ninth,
  // so nine weekly bars, one below the ten the full result needs.
  std::vector<double> close(all.values().begin(), all.values().begin() + 43);
  const Frame f = business_days(close, time::make_date(2024, 1, 1));
  const Value r = evaluate_adaptrend_multitimeframe(f);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"symbol", "daily_result", "weekly_kama_direction",
                                                  "resonance_action", "position_multiplier", "reasons"}));
  EXPECT_EQ(r["symbol"], "TARGET");
  EXPECT_EQ(r["weekly_kama_direction"], "UNKNOWN");
  EXPECT_EQ(r["position_multiplier"].get<double>(), 1.0);
  EXPECT_EQ(r["reasons"], Value::array({"周线数据不足 9 根，回退至单日线研判"}));
  EXPECT_EQ(r["resonance_action"], r["daily_result"]["action"]);
  // Two more days finish the ninth week and start a tenth: the full result.
  close.push_back(close.back());
  close.push_back(close.back());
  close.push_back(close.back());
  EXPECT_TRUE(evaluate_adaptrend_multitimeframe(business_days(close)).contains("weekly_kama"));
}

TEST(AdaptrendMultiTimeframe, GivenCoarseTableAndKamaPeriodByRows) {
  const Frame& f = daily_510300();
  // A given coarse table is used as it is. The KAMA period depends on its row count: under 15 rows
  // gives 8, 15 to 29 gives 12, and 30 or more gives 20. Ten rows is the least accepted, since
  // nine fall back.
  for (const auto& [rows, period] : std::vector<std::pair<std::size_t, std::int64_t>>{
           {10, 8}, {14, 8}, {15, 12}, {29, 12}, {30, 20}, {40, 20}}) {
    const Frame coarse = f.tail(rows);  // used as given: daily rows, no resampling
    const Value r = evaluate_adaptrend_multitimeframe(f, {.weekly_df = std::make_shared<const Frame>(coarse)});
    const Series kama = calculate_kama(coarse["close"], {.timeperiod = period});
    EXPECT_EQ(r["weekly_kama"].get<double>(), round_half_even(kama.values().back(), 4)) << rows;
  }
  const Frame nine = f.tail(9);
  EXPECT_EQ(evaluate_adaptrend_multitimeframe(f, {.weekly_df = std::make_shared<const Frame>(nine)})["reasons"][0],
            "周线数据不足 9 根，回退至单日线研判");
}

TEST(AdaptrendMultiTimeframe, WeeklyInputIsGatedByMonths) {
  // When the input is already weekly, the coarse table is built from calendar months ("ME") and
  // uses the same period rule as above.
  const Frame weekly = resample_ohlcv(daily_510300(), "W-FRI").dropna().select({"open", "high", "low", "close", "volume"});
  const Value r = evaluate_adaptrend_multitimeframe(weekly);
  const Frame monthly = resample(weekly, "ME",
                                 {{"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min},
                                  {"close", Agg::Last}, {"volume", Agg::Sum}})
                            .dropna();
  const Series kama = calculate_kama(monthly["close"], {.timeperiod = monthly.rows() >= 30 ? 20 : 12});
  EXPECT_EQ(r["weekly_kama"].get<double>(), round_half_even(kama.values().back(), 4));
  // Without a volume column the evaluation is refused with a KeyError.
  EXPECT_THROW(evaluate_adaptrend_multitimeframe(daily_510300().select({"open", "high", "low", "close"})), KeyError);
}

// ---- sizing and correlation -------------------------------------------------------------------------

TEST(AdaptrendSizing, InverseAtrWithOneCapPass) {
  // Worked case: inverse ATRs of 1 and 0.5 normalise to 2/3 and 1/3. A's 2/3 is capped at 0.4,
  // then both are renormalised once, giving 0.4/(0.4 + 1/3), about 0.545. A single cap pass can
  // therefore leave A above 0.4.
  const Value two = volatility_adjusted_position_sizing(Value{{"A", 1.0}, {"B", 2.0}});
  EXPECT_NEAR(two["A"].get<double>(), 0.4 / (0.4 + 1.0 / 3.0), 1e-12);
  EXPECT_NEAR(two["B"].get<double>(), (1.0 / 3.0) / (0.4 + 1.0 / 3.0), 1e-12);
  EXPECT_EQ(keys_of(volatility_adjusted_position_sizing(Value{{"Z", 1.0}, {"A", 1.0}})),
            (std::vector<std::string>{"Z", "A"}));
  EXPECT_EQ(volatility_adjusted_position_sizing(Value{{"A", 1.5}})["A"].get<double>(), 1.0);
  // ATRs of zero, below zero or NaN are dropped; only D is sized, and an input with no valid ATR
  // gives an empty map.
  const Value invalid = volatility_adjusted_position_sizing(Value{{"A", 0.0}, {"B", -1.0}, {"C", kNaN}, {"D", 2.0}});
  EXPECT_EQ(keys_of(invalid), std::vector<std::string>{"D"});
  EXPECT_TRUE(volatility_adjusted_position_sizing(Value{{"A", 0.0}}).empty());
  Value thirty = Value::object();
  // Thirty equal ATRs give 1/30 each, below the cap, so nothing is clipped.
  for (int i = 0; i < 30; ++i) thirty[std::to_string(i) + "S"] = 1.0;
  const Value spread = volatility_adjusted_position_sizing(thirty);
  for (const auto& [k, v] : spread.items()) EXPECT_NEAR(v.get<double>(), 1.0 / 30, 1e-12);
  // With a capital amount the weights become money and sum to it; a capital of 0 gives zero
  // amounts.
  const Value cash = volatility_adjusted_position_sizing(Value{{"A", 1.0}, {"B", 2.0}, {"C", 3.0}}, {.total_capital = 100000});
  double sum = 0;
  for (const auto& [k, v] : cash.items()) sum += v.get<double>();
  EXPECT_NEAR(sum, 100000, 1e-6);
  const Value zero = volatility_adjusted_position_sizing(Value{{"A", 1.0}, {"B", 2.0}}, {.total_capital = 0});
  EXPECT_EQ(zero["A"].get<double>(), 0.0);
  // A non-object input and a text ATR are both refused with TypeError.
  EXPECT_THROW(volatility_adjusted_position_sizing(Value::array({1.0})), TypeError);
  EXPECT_THROW(volatility_adjusted_position_sizing(Value{{"A", "1.0"}}), TypeError);
}

// Columns with exact correlations: u and v are orthogonal, zero-mean +-1 patterns.
Frame correlated(std::size_t rows, const std::vector<std::pair<std::string, std::pair<double, double>>>& mix) {
  std::vector<std::pair<std::string, std::vector<double>>> cols;
  for (const auto& [name, ab] : mix) {
    std::vector<double> c(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      // u alternates +1, -1 and v goes +1, +1, -1, -1. Over any multiple of four rows both sum to
      // zero and u·v = 0, so a column (a, b) correlates with (c, d) exactly as (ac + bd) / (|(a,
      // b)| |(c, d)|).
      const double u = i % 2 == 0 ? 1.0 : -1.0, v = (i / 2) % 2 == 0 ? 1.0 : -1.0;
      c[i] = ab.first * u + ab.second * v;
    }
    cols.emplace_back(name, std::move(c));
  }
  return Frame(Index::range(rows), std::move(cols));
}

TEST(AdaptrendCorrelation, GreedyByScore) {
  // A-B and B-C about 0.92, A-C 0.7: B goes, and being excluded it cannot drop C.
  const Frame f = correlated(20, {{"A", {1, 0}}, {"B", {1, 0.42}}, {"C", {1, 1}}});
  // A-B is 1/sqrt(1.1764), about 0.92, and A-C is 1/sqrt(2), about 0.71. Going by score, A is
  // kept, B is dropped against A, and C is compared only with the kept A, so it stays.
  EXPECT_EQ(filter_correlated_assets(f, Value{{"A", 3}, {"B", 2}, {"C", 1}}), (std::vector<std::string>{"A", "C"}));
  // Exactly 0.8 drops; a strong negative correlation drops nothing.
  const Frame g = correlated(20, {{"A", {1, 0}}, {"B", {4, 3}}, {"C", {-3, 1}}});
  // A against B(4, 3) is 4/5 = 0.8, and that drops B, so the threshold includes its own value. A
  // against C(-3, 1) is about -0.95, yet C stays.
  EXPECT_EQ(filter_correlated_assets(g, Value{{"B", 1}, {"A", 2}}), std::vector<std::string>{"A"});
  EXPECT_EQ(filter_correlated_assets(g, Value{{"C", 1}, {"A", 2}}), (std::vector<std::string>{"A", "C"}));
  // Equal scores: the first in the map stays.
  EXPECT_EQ(filter_correlated_assets(f, Value{{"B", 1}, {"A", 1}}), std::vector<std::string>{"B"});
  // Symbols without a column are left out; one candidate comes back whatever the data.
  EXPECT_EQ(filter_correlated_assets(f, Value{{"X", 9}, {"C", 1}}), std::vector<std::string>{"C"});
  // Fewer than 10 usable rows: unfiltered, in the map's order.
  EXPECT_EQ(filter_correlated_assets(f, Value{{"B", 1}, {"A", 3}}, {.lookback = 9}),
            (std::vector<std::string>{"B", "A"}));
  // A column with nothing but missing values never correlates and stays.
  Frame h = f;
  h.set("N", std::vector<double>(20, kNaN));
  EXPECT_EQ(filter_correlated_assets(h, Value{{"A", 3}, {"N", 1}, {"B", 2}}), (std::vector<std::string>{"A", "N"}));
  EXPECT_THROW(filter_correlated_assets(f, Value::array({"A"})), TypeError);
}

// ---- chart ---------------------------------------------------------------------------------

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes; the binary mode keeps the PNG's CR and LF bytes as they are.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads four bytes as a big-endian unsigned integer, the byte order of PNG chunk fields.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Opens the file the way an image viewer would: the system's cairo decodes it.
std::pair<int, int> decode_png(const std::string& path) {
  // Cairo is loaded at run time; when the library is missing both sizes come back as -1 and the
  // size checks fail.
  void* lib = dlopen("libcairo.so.2", RTLD_NOW);
  if (lib == nullptr) return {-1, -1};
  using Create = void* (*)(const char*);
  using Status = int (*)(void*);
  using Dim = int (*)(void*);
  using Destroy = void (*)(void*);
  auto create = reinterpret_cast<Create>(dlsym(lib, "cairo_image_surface_create_from_png"));
  auto status = reinterpret_cast<Status>(dlsym(lib, "cairo_surface_status"));
  auto width = reinterpret_cast<Dim>(dlsym(lib, "cairo_image_surface_get_width"));
  auto height = reinterpret_cast<Dim>(dlsym(lib, "cairo_image_surface_get_height"));
  auto destroy = reinterpret_cast<Destroy>(dlsym(lib, "cairo_surface_destroy"));
  void* s = create(path.c_str());
  std::pair<int, int> out{-1, -1};
  // A status of 0 is cairo's success code; any other status leaves the size at -1, -1.
  if (status(s) == 0) out = {width(s), height(s)};
  destroy(s);
  return out;
}

TEST(AdaptrendChart, RendersThreePanelPngFromRealSeries) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "510300 chart.png").string();
  const AdaptrendFigure fig = plot_adaptrend_system(daily_510300().tail(250), {.symbol = "510300", .save_path = path});
  EXPECT_EQ(fig.title(), "510300");
  const std::string png = read_file(path);
  // A real three-panel chart at 300 dpi is well over 100 kB.
  ASSERT_GT(png.size(), 100000u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Bytes 16 and 20 are the width and height in the header chunk, after the 8-byte signature and
  // the chunk's length and type.
  const std::uint32_t w = be32(png, 16), h = be32(png, 20);
  // 14 x 10 inches at 300 dpi, cropped to the drawing plus 0.1 inch.
  EXPECT_GT(w, 3900u);
  EXPECT_LE(w, 4200u);
  EXPECT_GT(h, 2800u);
  EXPECT_LE(h, 3000u);
  // The header chunk ends at byte 33, so the next chunk's type is at 37 and its first value at 41.
  // 300 dpi divided by 0.0254 m per inch is 11811 pixels per metre.
  EXPECT_EQ(png.substr(37, 4), "pHYs");
  EXPECT_EQ(be32(png, 41), 11811u);  // 300 dpi in pixels per metre
  const auto [dw, dh] = decode_png(path);
  EXPECT_EQ(dw, static_cast<int>(w));
  EXPECT_EQ(dh, static_cast<int>(h));
  // The plotted series, aligned to the table: the ADX band is drawn where ADX >= 25.
  const Frame& s = fig.series();
  EXPECT_EQ(s.columns(), (std::vector<std::string>{"close", "kama", "keltner_upper", "keltner_lower",
                                                   "chandelier_stop", "adx", "er"}));
  EXPECT_EQ(s.rows(), 250u);
}

TEST(AdaptrendChart, NothingWrittenWithoutPathAndErrorsForBadPath) {
  testing::TempDir dir;
  const Frame bars = daily_510300().tail(120);
  // An empty save path writes nothing, and with no symbol the title is "Target Asset".
  const AdaptrendFigure fig = plot_adaptrend_system(bars, {.save_path = ""});
  EXPECT_EQ(fig.title(), "Target Asset");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_NO_THROW(plot_adaptrend_system(bars, {.show = true}));
  // Saving into a directory that does not exist is a FileNotFoundError.
  EXPECT_THROW(fig.savefig((dir.path() / "missing" / "c.png").string()), FileNotFoundError);
  // Fonts the machine lacks fall back to the installed CJK font; negative labels still draw.
  const PlotSettings before = plot_settings();
  set_plot_settings({.sans_serif = {"No Such Font"}, .unicode_minus = true});
  const std::string path = (dir.path() / "small.png").string();
  // The settings are changed only around this save and restored before any assertion, so later
  // tests see the defaults. At 50 dpi with the third argument false the image is exactly 14 x 10
  // inches, 700 x 500 pixels.
  fig.savefig(path, 50.0, false);
  set_plot_settings(before);
  const auto [w, h] = decode_png(path);
  EXPECT_EQ(w, 700);
  EXPECT_EQ(h, 500);
  EXPECT_THROW(plot_adaptrend_system(bars.select({"close"})), KeyError);
}

TEST(AdaptrendChart, DrawsTheLastBarsOfAWholeHistoryComputation) {
  const Frame& full = daily_510300();
  const std::size_t n = full.rows();
  // Indicators are computed over the whole table and only the last 250 rows are kept for drawing.
  const AdaptrendFigure fig = plot_adaptrend_system(full, {.last_bars = 250});
  const Frame& s = fig.series();
  ASSERT_EQ(s.rows(), 250u);
  EXPECT_EQ(s.index().timestamps(), full.tail(250).index().timestamps());
  // Values of the computation over the whole table, not over the drawn window: no warm-up.
  const Series kama = calculate_kama(full["close"], {.timeperiod = 30});
  const Series er = calculate_er(full["close"], 10);
  for (std::size_t i = 0; i < 250; ++i) {
    ASSERT_EQ(s.values("kama")[i], kama[n - 250 + i]) << i;
    ASSERT_EQ(s.values("er")[i], er[n - 250 + i]) << i;
    ASSERT_TRUE(std::isfinite(s.values("chandelier_stop")[i])) << i;
  }
  // The first drawn ER is already positive, which it could not be if the drawn window had its own
  // warm-up.
  EXPECT_GT(s.values("er")[0], 0.0);
  // More bars asked than there are: all of them.
  EXPECT_EQ(plot_adaptrend_system(full.tail(40), {.last_bars = 250}).series().rows(), 40u);
}

TEST(AdaptrendChart, RowsWithoutADateAreRefused) {
  testing::TempDir dir;
  // One unreadable date in the middle, as the CSV reader keeps it: the bar has no place on the
  // date axis, and its neighbours' indicators would read it as a bar of some day.
  std::string csv = "date,high,low,close\n";
  const Frame& real = daily_510300();
  for (std::size_t i = 0; i < 80; ++i)
    csv += (i == 50 ? std::string("2024-13-45") : real.index().label_text(i)) + "," + shortest(real.values("high")[i]) +
           "," + shortest(real.values("low")[i]) + "," + shortest(real.values("close")[i]) + "\n";
  const Frame bars = Frame::from_csv_text(csv);
  ASSERT_TRUE(is_nat(bars.index().timestamp(50)));
  const std::string path = (dir.path() / "c.png").string();
  try {
    plot_adaptrend_system(bars, {.symbol = "510300", .save_path = path});
    ADD_FAILURE() << "a row without a date accepted";
  } catch (const ValueError& e) {
    // The message names the table by symbol and gives the row's position, and no file is created.
    EXPECT_EQ(std::string(e.what()), "bars of 510300: row 50 has no date");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Degenerate prices draw on axes with sensible ticks: never a tick step that is not a finite
// number above zero (an infinite step was once cast to int). Only a table without one price
// is refused, by the indicator library.
TEST(AdaptrendChart, DegeneratePricesDrawWithTicks) {
  testing::TempDir dir;
  // The smallest positive subnormal double.
  const double denormal = 5e-324;
  std::vector<double> mixed(60);
  // A repeating pattern of missing, subnormal and 1e300 prices.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = i % 3 == 0 ? kNaN : i % 3 == 1 ? denormal : 1e300;
  const struct {
    const char* name;
    std::vector<double> close;
    const char* error;  // "" when the chart draws
  } cases[] = {
      {"denormal prices", std::vector<double>(60, denormal), ""},
      {"equal prices", std::vector<double>(60, 4.2), ""},
      {"prices of 1e300", std::vector<double>(60, 1e300), ""},
      {"the largest double", std::vector<double>(60, std::numeric_limits<double>::max()), ""},
      {"a mix of missing, denormal and huge prices", mixed, ""},
      {"no price at all", std::vector<double>(60, kNaN), "inputs are all NaN"},
  };
  const std::string path = (dir.path() / "c.png").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `error` means the chart must draw at 700 x 500. Otherwise the ValueError text must
    // equal it; a draw that succeeds where an error is expected fails on the EXPECT_STREQ.
    try {
      const AdaptrendFigure fig = plot_adaptrend_system(business_days(c.close));
      EXPECT_EQ(fig.series().rows(), 60u);
      fig.savefig(path, 50.0, false);
      EXPECT_EQ(decode_png(path), std::make_pair(700, 500));
      EXPECT_STREQ(c.error, "");
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A single bar on a row number far beyond the doubles' integers: the x axis has room still.
  const Frame one(Index::positions({std::int64_t{1} << 62}), {{"high", {2.0}}, {"low", {1.0}}, {"close", {1.5}}});
  plot_adaptrend_system(one).savefig(path, 50.0, false);
  EXPECT_EQ(decode_png(path), std::make_pair(700, 500));
}

// The value axes: ranges always proper and finite, ticks on 1, 2, 2.5, 5 x 10^k inside them,
// labels that tell the ticks apart.
TEST(AdaptrendChart, ValueAxesOfDegenerateRanges) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const struct {
    const char* name;
    double lo, hi;
    double range_lo, range_hi;
  } ranges[] = {
      {"an ordinary range, 5% each side", 10.0, 20.0, 9.5, 20.5},
      {"equal prices: 5% of the price", 4.0, 4.0, 3.8, 4.2},
      {"zero: a unit each side", 0.0, 0.0, -1.0, 1.0},
      {"denormal prices count as zero", 5e-324, 1e-323, -1.0, 1.0},
      {"too narrow for its magnitude: 5% of it", 1e6, 1e6 + 1e-7, 0.95e6, 1e6 + 1e-7 + 0.05e6},
      {"1e300", 1e300, 1e300, 0.95e300, 1.05e300},
      {"beyond the doubles: held at the largest", -kMax, kMax, -kMax, kMax},
      {"no data", kNaN, kNaN, 0.0, 1.0},
      {"infinite data", -INFINITY, 1.0, 0.0, 1.0},
  };
  for (const auto& r : ranges) {
    const detail::AxisRange got = detail::value_range(r.lo, r.hi);
    // Tolerances are relative to the expected value, so huge and tiny ranges are checked alike.
    EXPECT_NEAR(got.lo, r.range_lo, std::fabs(r.range_lo) * 1e-12) << r.name;
    EXPECT_NEAR(got.hi, r.range_hi, std::fabs(r.range_hi) * 1e-12) << r.name;
  }

  const struct {
    const char* name;
    double lo, hi;
    int bins;
    std::vector<std::string> labels;
  } ticks[] = {
      {"ordinary", 9.5, 20.5, 3, {"10", "15", "20"}},
      {"steps of 2.5 take a decimal more", 0.0, 10.0, 4, {"0.0", "2.5", "5.0", "7.5", "10.0"}},
      {"small steps in fixed point", 0.0011, 0.00181, 4, {"0.0012", "0.0014", "0.0016", "0.0018"}},
      {"steps under 1e-4 in scientific notation", 3.75e-5, 4.25e-5, 4, {"3.8e-05", "4.0e-05", "4.2e-05"}},
      {"1e300", 0.95e300, 1.05e300, 4, {"9.500e+299", "9.750e+299", "1.000e+300", "1.025e+300", "1.050e+300"}},
      {"across the whole doubles", -kMax, kMax, 4, {"-1e+308", "0e+00", "1e+308"}},
      {"negative, the typographic minus", -2.0, 0.0, 2, {"\u22122", "\u22121", "0"}},
  };
  for (const auto& t : ticks) {
    // Only the case whose name contains "minus" asks for the typographic minus sign.
    const bool typographic_minus = std::string(t.name).find("minus") != std::string::npos;
    const detail::AxisTicks got = detail::value_ticks(t.lo, t.hi, t.bins, typographic_minus);
    EXPECT_EQ(got.labels, t.labels) << t.name;
    ASSERT_EQ(got.at.size(), got.labels.size()) << t.name;
    // Every tick must lie inside the range, give or take a relative 1e-12.
    for (double at : got.at) {
      EXPECT_GE(at, t.lo - std::fabs(t.lo) * 1e-12) << t.name;
      EXPECT_LE(at, t.hi + std::fabs(t.hi) * 1e-12) << t.name;
    }
  }
  // A range that is no range has no ticks (and no step to divide by).
  for (const auto& [lo, hi] : std::vector<std::pair<double, double>>{
           {1.0, 1.0}, {2.0, 1.0}, {kNaN, 1.0}, {0.0, INFINITY}, {5e-324, 1e-323}, {0.0, 5e-324}})
    EXPECT_TRUE(detail::value_ticks(lo, hi, 5, false).at.empty()) << lo << " " << hi;
}

// ---- dates ----------------------------------------------------------------------------------

std::string numbers_text(const Series& s) {
  // Prints each value with `shortest` into one string so two series can be compared as text, NaN
  // included.
  std::string out;
  for (double v : s.values()) out += shortest(v) + ",";
  return out;
}

// Every operation that reads dated bars or dated series answers for them in order or refuses
// them: newest first, shuffled, a date given twice or without one is a ValueError; a gap of
// days is no fault.
TEST(AdaptrendDates, EveryOperationTakesDatesInOrderOnly) {
  const Frame bars = daily_510300().tail(260);
  const Frame other = daily_512480().tail(260);
  // Builds close-to-close returns: column A from the table under test and B from the second real
  // table, with row 0 always NaN.
  const auto returns = [&](const Frame& t) {
    Frame r(t.index());
    for (const auto& [name, src] : {std::pair<const char*, const Frame*>{"A", &t}, {"B", &other}}) {
      const std::span<const double> c = src->values("close");
      std::vector<double> v(t.rows(), kNaN);
      for (std::size_t i = 1; i < t.rows() && i < c.size(); ++i) v[i] = c[i] / c[i - 1] - 1.0;  // a repeated day makes t a row longer than other
      r.set(name, std::move(v));
    }
    return r;
  };
  const struct {
    const char* what;
    std::function<std::string(const Frame&)> answer;
  } operations[] = {
      {"calculate_er", [](const Frame& t) { return numbers_text(calculate_er(t["close"])); }},
      {"calculate_kama", [](const Frame& t) { return numbers_text(calculate_kama(t["close"])); }},
      {"calculate_keltner_channels",
       [](const Frame& t) { return numbers_text(calculate_keltner_channels(t["high"], t["low"], t["close"]).upper); }},
      {"calculate_chandelier_exit",
       [](const Frame& t) { return numbers_text(calculate_chandelier_exit(t["high"], t["low"], t["close"])); }},
      {"calculate_kama_disparity",
       [](const Frame& t) { return numbers_text(calculate_kama_disparity(t["close"], t["high"], t["low"])); }},
      {"calculate_donchian_channels",
       [](const Frame& t) { return numbers_text(calculate_donchian_channels(t["high"], t["low"]).middle); }},
      {"get_keltner_grid_bounds",
       [](const Frame& t) {
         const GridBounds g = get_keltner_grid_bounds(t);
         return shortest(g.lower) + shortest(g.upper) + shortest(g.middle);
       }},
      {"detect_macd_divergence",
       [](const Frame& t) { return detect_macd_divergence(t["close"], t["high"], t["low"]).to_map().dump(); }},
      {"calculate_adaptive_rsi", [](const Frame& t) { return numbers_text(calculate_adaptive_rsi(t["close"])); }},
      {"calculate_adaptive_macd", [](const Frame& t) { return numbers_text(calculate_adaptive_macd(t["close"]).hist); }},
      {"evaluate_adaptrend_strategy", [](const Frame& t) { return evaluate_adaptrend_strategy(t).fields().dump(); }},
      {"evaluate_adaptrend_multitimeframe", [](const Frame& t) { return evaluate_adaptrend_multitimeframe(t).dump(); }},
      {"evaluate_adaptrend_multitimeframe's weekly_df",
       [&](const Frame& t) {
         return evaluate_adaptrend_multitimeframe(bars, {.weekly_df = std::make_shared<const Frame>(t)}).dump();
       }},
      {"filter_correlated_assets",
       [&](const Frame& t) {
         const std::vector<std::string> kept =
             filter_correlated_assets(returns(t), Value{{"A", 2}, {"B", 1}}, {.threshold = 0.3});
         std::string s;
         for (const auto& k : kept) s += k + ",";
         return s;
       }},
      {"plot_adaptrend_system", [](const Frame& t) { return plot_adaptrend_system(t).series().to_csv(); }},
  };
  // Each operation is handed to the shared date-rule helper with the ordered bars and a function
  // that turns its answer into text.
  for (const auto& op : operations) testing::expect_date_rule(op.what, bars, op.answer);

  // Each dated price series of a call is checked, not the close alone; the message names it.
  const Frame reversed = bars.take(std::vector<std::size_t>{2, 1, 0});
  const Series h = bars["high"].head(3), l = bars["low"].head(3), c = bars["close"].head(3);
  const struct {
    const char* name;
    std::function<void()> call;
  } one_reversed[] = {
      {"high", [&] { calculate_keltner_channels(reversed["high"], l, c); }},
      {"low", [&] { calculate_chandelier_exit(h, reversed["low"], c); }},
      {"close", [&] { calculate_kama_disparity(reversed["close"], h, l); }},
      {"low", [&] { calculate_donchian_channels(h, reversed["low"]); }},
      {"high", [&] { detect_macd_divergence(c, reversed["high"], l); }},
  };
  // Each call passes one reversed series among ordered ones, and the message must start with that
  // argument's name and ": dates must ascend".
  for (const auto& k : one_reversed) {
    try {
      k.call();
      ADD_FAILURE() << k.name << " reversed accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(k.name) + ": dates must ascend", 0), 0u) << e.what();
    }
  }
  // The tables are named as the caller knows them.
  const auto message = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const auto weekly_reversed = std::make_shared<const Frame>(reversed);
  EXPECT_EQ(message([&] { evaluate_adaptrend_strategy(reversed, {.symbol = "510300"}); }).rfind("bars of 510300: ", 0), 0u);
  EXPECT_EQ(message([&] { evaluate_adaptrend_multitimeframe(bars, {.weekly_df = weekly_reversed, .symbol = "510300"}); })
                .rfind("weekly bars of 510300: ", 0),
            0u);
  // Plain sequences and tables on row numbers have no dates to misread.
  EXPECT_NO_THROW(calculate_er(std::vector<double>{3, 1, 2}, 1));
  EXPECT_NO_THROW(filter_correlated_assets(correlated(20, {{"A", {1, 0}}, {"B", {1, 1}}}), Value{{"A", 1}, {"B", 2}}));
  // The evaluations behind the checks answer as the checked ones do.
  EXPECT_EQ(detail::evaluate_adaptrend_strategy(bars).fields(), evaluate_adaptrend_strategy(bars).fields());
  EXPECT_EQ(detail::evaluate_adaptrend_multitimeframe(bars), evaluate_adaptrend_multitimeframe(bars));
}

// Days since the epoch of a calendar date.
double day_of(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // `sys_days` counts days from the epoch, negative before it, which is the unit `date_ticks`
  // takes.
  return static_cast<double>(sys_days(year(y) / month(m) / day(d)).time_since_epoch().count());
}

TEST(AdaptrendChart, DateTicksCountBeforeTheyBuild) {
  struct Case {
    const char* name;
    double lo, hi;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases{
      {"six days, daily", day_of(2024, 1, 1), day_of(2024, 1, 6),
       {"2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-06"}},
      {"55 days, weekly from the first", day_of(2024, 1, 15), day_of(2024, 3, 10),
       {"2024-01-15", "2024-01-22", "2024-01-29", "2024-02-05", "2024-02-12", "2024-02-19", "2024-02-26",
        "2024-03-04"}},
      {"a year, every second month", day_of(2024, 1, 1) - 0.5, day_of(2024, 12, 31) + 0.5,
       {"2024-01", "2024-03", "2024-05", "2024-07", "2024-09", "2024-11"}},
      {"nine months: one monthly tick too many", day_of(2024, 1, 1), day_of(2024, 9, 30),
       {"2024-01", "2024-03", "2024-05", "2024-07", "2024-09"}},
      {"before the epoch, from the first whole month", day_of(1960, 1, 2), day_of(1960, 12, 31),
       {"1960-03", "1960-05", "1960-07", "1960-09", "1960-11"}},
      {"34 years, every fifth", day_of(1990, 6, 1), day_of(2024, 6, 1),
       {"1995", "2000", "2005", "2010", "2015", "2020"}},
      {"five centuries: nothing fits", day_of(1900, 1, 1), day_of(2400, 1, 1), {}},
      // A missing date read as days: about 1e14 days before the epoch.
      {"a missing date's range", -1.0675e14, day_of(2024, 6, 1), {}},
      {"reversed", day_of(2024, 6, 1), day_of(2024, 1, 1), {}},
  };
  for (const Case& c : cases) {
    // Ticks step daily, then weekly, every second month or every fifth year, whichever fits the
    // span. Five centuries, a missing date's range and a reversed range give none.
    const detail::AxisTicks t = detail::date_ticks(c.lo, c.hi);
    EXPECT_EQ(t.labels, c.labels) << c.name;
    ASSERT_EQ(t.at.size(), t.labels.size()) << c.name;
  }
  const detail::AxisTicks months = detail::date_ticks(day_of(2024, 1, 1), day_of(2024, 12, 31));
  ASSERT_EQ(months.at.size(), 6u);
  // Tick positions are day numbers, so the second bimonthly tick is the first day of the third
  // month.
  EXPECT_EQ(months.at[1], day_of(2024, 3, 1));
}

TEST(AdaptrendChart, PathWithNulByteRefused) {
  testing::TempDir dir;
  const Frame bars = daily_510300().tail(60);
  std::string path = (dir.path() / "chart").string();
  // The path has a NUL byte inside it; it must be refused, not cut short at the NUL.
  path += std::string("\0.png", 5);
  EXPECT_THROW(plot_adaptrend_system(bars, {.save_path = path}), ValueError);
  const AdaptrendFigure fig = plot_adaptrend_system(bars);
  EXPECT_THROW(fig.savefig(path), ValueError);
  // The directory stays empty, so no file named by the part before the NUL was written.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace velora::adaptrend

namespace velora::adaptrend {
namespace {

// Through a road's book the strategy decides as alone, to the bit, on every tail of real bars
// (the book's EMA and MACD serve the bands and the divergence); the book then holds them.
TEST(AdaptrendBook, StrategyThroughABookIsTheLoneStrategy) {
  const Frame all = Frame::read_csv(testing::data_path("market/510300.csv"));
  for (const std::size_t rows : {std::size_t{60}, std::size_t{300}, all.rows()}) {
    const Frame df = all.tail(rows);
    // The book holds a pointer to `df`, which lives in the same loop pass and so outlives each use
    // of the book.
    SeriesBook book(&df);
    const Value lone = evaluate_adaptrend_strategy(df, {}).fields();
    const Value shared = evaluate_adaptrend_strategy(df, {.series = &book}).fields();
    // The dumped text of the shared and lone evaluations must match exactly, for the one-table
    // fields and for the multi-timeframe map alike.
    EXPECT_EQ(shared.dump(), lone.dump()) << rows;
    const Value mt_lone = evaluate_adaptrend_multitimeframe(df, {});
    const Value mt_shared = evaluate_adaptrend_multitimeframe(df, {.series = &book});
    EXPECT_EQ(mt_shared.dump(), mt_lone.dump()) << rows;
  }
}

}  // namespace
}  // namespace velora::adaptrend
