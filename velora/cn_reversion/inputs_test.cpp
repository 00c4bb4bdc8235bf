#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velora/cn_reversion/internal.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "test_support.hpp"

namespace velora::cn_reversion::detail {
namespace {

TEST(ReversionOptions, NumbersAndNumericText) {
  NamedArgs o;
  o.set("a", 2.9).set("b", " 20 ").set("c", "2.5").set("d", "x").set("e", Value::array()).set("f", "2.5");
  EXPECT_EQ(option_int(o, "a", 0), 2);
  EXPECT_EQ(option_int(o, "b", 0), 20);
  EXPECT_EQ(option_int(o, "missing", 16), 16);
  EXPECT_DOUBLE_EQ(option_real(o, "c", 0), 2.5);
  EXPECT_DOUBLE_EQ(option_real(o, "b", 0), 20.0);
  EXPECT_DOUBLE_EQ(option_real(o, "missing", -90), -90.0);
  EXPECT_THROW(option_int(o, "f", 0), ValueError);  // whole numbers only
  EXPECT_THROW(option_int(o, "d", 0), ValueError);
  EXPECT_THROW(option_real(o, "d", 0), ValueError);
  EXPECT_THROW(option_real(o, "e", 0), TypeError);
}

TEST(SolidBull, BodyOfAtLeastThreeTenthsOfAPercent) {
  EXPECT_TRUE(solid_bull(10.0, 10.05));
  EXPECT_FALSE(solid_bull(10.0, 10.02));
  EXPECT_FALSE(solid_bull(10.0, 10.0));
  EXPECT_FALSE(solid_bull(10.0, 9.0));
  EXPECT_TRUE(solid_bull(100.0, 100.3) == ((100.3 - 100.0) / 100.0 >= 0.003));  // no tolerance
}

// Twenty weeks of lows: the ten before hold their low at position `prev`, the last ten at
// position `recent`; the histogram is -1 everywhere except the recent low's week.
struct DivCase {
  std::size_t prev, recent;
  double prev_low, recent_low, recent_hist;
  bool want;
};

TEST(WeeklyDivergence, PositionsAndStrictComparisons) {
  const std::vector<DivCase> cases = {
      {3, 5, 8.0, 7.5, -0.5, true},    // low four weeks before the current week qualifies
      {3, 4, 8.0, 7.5, -0.5, false},   // five weeks before does not
      {3, 9, 8.0, 7.5, -0.5, true},    // the current week itself
      {3, 7, 8.0, 8.0, -0.5, false},   // an equal low is not a lower low
      {3, 7, 8.0, 7.5, -1.0, false},   // an equal histogram is not a higher one
      {3, 7, 8.0, 7.5, kNaN, false},   // a missing histogram entry
  };
  for (const DivCase& c : cases) {
    std::vector<double> low(22, 10.0), hist(22, -1.0);  // two older weeks ahead of the twenty
    low[2 + c.prev] = c.prev_low;
    low[12 + c.recent] = c.recent_low;
    hist[12 + c.recent] = c.recent_hist;
    EXPECT_EQ(weekly_macd_bull_divergence(low, hist), c.want) << c.prev << " " << c.recent;
  }
  // Equal lows in the recent ten resolve to the earliest: position 4 hides a later one.
  std::vector<double> low(20, 10.0), hist(20, -1.0);
  low[2] = 8.0;
  low[14] = 7.0;
  low[18] = 7.0;
  hist[18] = 0.0;
  EXPECT_FALSE(weekly_macd_bull_divergence(low, hist));
  EXPECT_FALSE(weekly_macd_bull_divergence(std::span(low).subspan(1), std::span(hist).subspan(1)));
}

std::vector<double> walk(std::size_t n, unsigned seed, double start = 10.0) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> step(0.0, 0.02);
  std::vector<double> out(n);
  double p = start;
  for (double& x : out) {
    p *= std::exp(step(gen));
    x = p;
  }
  return out;
}

TEST(WeeklyValues, TwentyFiveWeeksHaveNoAdxOrHistogramYet) {
  const std::vector<double> close = walk(25, 7);
  std::vector<double> high(close), low(close);
  for (std::size_t i = 0; i < close.size(); ++i) {
    high[i] *= 1.02;
    low[i] *= 0.98;
  }
  const WeeklyValues w = weekly_values(close, high, low, 20, 2.0);
  EXPECT_EQ(w.adx, 0.0);
  EXPECT_FALSE(w.macd_bull_div);
  EXPECT_FALSE(std::isnan(w.bb_mid));
  // The middle band is the mean of the last twenty closes.
  double sum = 0;
  for (std::size_t i = 5; i < 25; ++i) sum += close[i];
  EXPECT_NEAR(w.bb_mid, sum / 20, 1e-9);
  EXPECT_NE(w.rsi, 50.0);
  EXPECT_NE(w.cci, 0.0);
  // EMA(20): seeded with the mean of the first twenty closes, then k = 2 / 21.
  double ema = 0;
  for (std::size_t i = 0; i < 20; ++i) ema += close[i] / 20;
  for (std::size_t i = 20; i < 25; ++i) ema += (close[i] - ema) * 2.0 / 21.0;
  EXPECT_NEAR(w.ema20, ema, 1e-9);

  const WeeklyValues wide = weekly_values(close, high, low, 30, 2.0);
  EXPECT_TRUE(std::isnan(wide.bb_upper) && std::isnan(wide.bb_mid) && std::isnan(wide.bb_lower));
  EXPECT_EQ(wide.bb_width, 0.0);
  EXPECT_TRUE(std::isnan(wide.ema10) == false);  // EMA(10) has values; only EMA fallbacks read the band
  const PatternScan none;
  const Value det = base_details(wide, DailyValues{}, none, 2, 3);
  EXPECT_TRUE(std::isnan(det["weekly_bb_lower"].get<double>()));
  EXPECT_EQ(det["weekly_bb_width"], Value(0.0));
}

TEST(DailyValues, ReadAtABarEqualsTheComputationOnThatPrefix) {
  const std::size_t n = 120;
  const std::vector<double> close = walk(n, 11);
  std::vector<double> open(n), high(n), low(n), volume(n);
  for (std::size_t i = 0; i < n; ++i) {
    open[i] = i ? close[i - 1] : close[i];
    high[i] = std::max(open[i], close[i]) * 1.01;
    low[i] = std::min(open[i], close[i]) * 0.99;
    volume[i] = 1000.0 + 10.0 * static_cast<double>(i % 7);
  }
  const DailyIndicators full = daily_indicators(open, high, low, close, volume, n);
  for (std::size_t bar : {0u, 1u, 4u, 13u, 14u, 15u, 40u, 119u}) {
    const std::size_t m = bar + 1;
    auto pre = [m](const std::vector<double>& v) { return std::span(v).first(m); };
    // The prefix's candles of its last day only, as a one-day reader asks for them.
    const DailyIndicators prefix = daily_indicators(pre(open), pre(high), pre(low), pre(close), pre(volume), 1);
    const PatternScan sa = scan_at(full.candles, bar), sb = scan_at(prefix.candles, bar);
    EXPECT_EQ(sa.bottom_hits, sb.bottom_hits) << bar;
    EXPECT_EQ(sa.top_severe_hits, sb.top_severe_hits) << bar;
    EXPECT_EQ(sa.top_warning_hits, sb.top_warning_hits) << bar;
    EXPECT_EQ(sa.bottom_weight, sb.bottom_weight) << bar;
    if (bar > 0) {
      EXPECT_THROW(scan_at(prefix.candles, bar - 1), IndexError) << bar;  // not computed
    }
    const DailyValues a = daily_values_at(full, bar);
    const DailyValues b = daily_values_at(prefix, bar);
    EXPECT_EQ(a.rsi, b.rsi) << bar;
    EXPECT_EQ(a.prev_rsi, b.prev_rsi) << bar;
    EXPECT_EQ(a.atr, b.atr) << bar;
    EXPECT_EQ(a.stoch_k, b.stoch_k) << bar;
    EXPECT_EQ(a.prev_stoch_d, b.prev_stoch_d) << bar;
    EXPECT_EQ(a.mfi, b.mfi) << bar;
    EXPECT_EQ(a.ema5, b.ema5) << bar;
  }
  // Fallbacks before the indicators start: RSI 50 (its day before too), ATR 2 % of the close.
  const DailyValues first = daily_values_at(full, 0);
  EXPECT_EQ(first.rsi, 50.0);
  EXPECT_EQ(first.prev_rsi, 50.0);
  EXPECT_DOUBLE_EQ(first.atr, close[0] * 0.02);
  EXPECT_EQ(first.ema5, close[0]);
  const DailyValues at14 = daily_values_at(full, 14);  // RSI(14) starts here; the day before is missing
  EXPECT_NE(at14.rsi, 50.0);
  EXPECT_EQ(at14.prev_rsi, at14.rsi);
  const DailyValues d39 = daily_values_at(full, 39), d40 = daily_values_at(full, 40);
  EXPECT_EQ(d40.prev_rsi, d39.rsi);
  EXPECT_EQ(d40.prev_stoch_k, d39.stoch_k);
  EXPECT_EQ(d40.prev_stoch_d, d39.stoch_d);
  EXPECT_EQ(d40.prev_mfi, d39.mfi);
  EXPECT_NE(d40.prev_rsi, d40.rsi);
}

TEST(BaseDetails, KeysInOrderAndRounding) {
  WeeklyValues w{};
  w.bb_lower = 1.234567;
  w.rsi = 33.335;
  w.macd_bull_div = true;
  DailyValues d{};
  d.atr = 0.123456;
  PatternScan s;
  s.bottom_hits = {"CDLHAMMER", "CDLHARAMI_BULL"};
  s.bottom_weight = 1.8000000000000003;
  const Value det = base_details(w, d, s, 2, 5);
  std::vector<std::string> keys;
  for (const auto& [k, v] : det.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "weekly_bb_lower", "weekly_bb_middle", "weekly_bb_upper", "weekly_bb_width", "weekly_rsi",
                      "weekly_cci", "weekly_adx", "weekly_macd_divergence", "weekly_ema10", "weekly_ema20",
                      "daily_rsi", "daily_atr", "daily_stoch_k", "daily_stoch_d", "daily_mfi", "bottom_patterns",
                      "top_severe_patterns", "top_warning_patterns", "pattern_weight", "holding_stage",
                      "holding_weeks", "trailing_stop_anchor"}));
  EXPECT_EQ(det["weekly_bb_lower"], Value(1.2346));
  EXPECT_EQ(det["daily_atr"], Value(0.1235));
  EXPECT_EQ(det["pattern_weight"], Value(1.8));
  EXPECT_EQ(det["weekly_macd_divergence"], Value(true));
  EXPECT_EQ(det["bottom_patterns"], Value::array({"CDLHAMMER", "CDLHARAMI_BULL"}));
  EXPECT_EQ(det["holding_stage"], Value(2));
  EXPECT_EQ(det["holding_weeks"], Value(5));
  EXPECT_EQ(det["trailing_stop_anchor"], Value("HARD_STOP"));
}

// Weekday bars from Monday 2024-01-01, a random walk.
Frame weekdays(std::size_t n) {
  const std::vector<double> close = walk(n, 5);
  std::vector<Timestamp> ts;
  std::vector<double> open(n), high(n), low(n), volume(n, 1000.0);
  Timestamp t = time::parse_date("2024-01-01");
  for (std::size_t i = 0; i < n; ++i) {
    while (time::weekday(t) >= 5) t = time::add_days(t, 1);
    ts.push_back(t);
    t = time::add_days(t, 1);
    open[i] = i ? close[i - 1] : close[i];
    high[i] = std::max(open[i], close[i]) * 1.01;
    low[i] = std::min(open[i], close[i]) * 0.99;
  }
  return Frame(Index(std::move(ts)), {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
}

TEST(PrepareDay, DataShortageResults) {
  const NamedArgs none;
  const auto no_table = prepare_day(Frame{}, "510300", 1, 0, none);
  const Frame f39 = weekdays(39);
  const auto short39 = prepare_day(f39, "510300", 1, 0, none);
  for (const auto* r : {&no_table, &short39}) {
    const auto& sig = std::get<CnReversionSignal>(*r);
    EXPECT_EQ(sig.state(), "NO_DATA");
    EXPECT_EQ(sig.reason(), "数据不足 (<40根日K线)");
    EXPECT_EQ(sig.date(), "");
    EXPECT_EQ(sig.symbol(), "510300");
    EXPECT_EQ(sig.details(), Value::object());
  }
  // 40 rows pass the daily check; 120 weekdays are exactly 24 weeks, still too few.
  for (std::size_t n : {40u, 120u}) {
    const Frame f = weekdays(n);
    const auto r = prepare_day(f, "X", 1, 0, none);
    const auto& sig = std::get<CnReversionSignal>(r);
    EXPECT_EQ(sig.state(), "NO_WEEKLY_DATA") << n;
    EXPECT_EQ(sig.reason(), "周线数据不足 (<25根周K线)");
    EXPECT_EQ(sig.date(), time::format_date(f.index().timestamp(n - 1)));
    EXPECT_EQ(sig.holding_stage(), 1);
  }
  // A bad option fails only past the weekly check.
  NamedArgs bad;
  bad.set("holding_weeks_limit", "many");
  const Frame f120 = weekdays(120), f121 = weekdays(121);
  EXPECT_NO_THROW(prepare_day(f120, "X", 1, 0, bad));
  EXPECT_THROW(prepare_day(f121, "X", 1, 0, bad), ValueError);
}

TEST(PrepareDay, InputsOfTheLastRow) {
  Frame f = weekdays(123);  // 25 weeks, the last one Monday to Wednesday
  NamedArgs opts;
  opts.set("atr_sl_mult", "2.5").set("bb_period", 30);
  const auto r = prepare_day(f, "X", 2, 3, opts);
  const auto& in = std::get<DayInputs>(r);
  EXPECT_EQ(in.date, "2024-06-19");  // a Wednesday
  EXPECT_EQ(in.atr_sl_mult, 2.5);
  EXPECT_EQ(in.holding_weeks_limit, 16);
  EXPECT_TRUE(std::isnan(in.weekly.bb_mid));  // 30-week bands over 25 weeks
  EXPECT_EQ(in.daily.close, f.values("close").back());
  EXPECT_EQ(in.details["holding_stage"], Value(2));
  EXPECT_EQ(in.details["holding_weeks"], Value(3));
  EXPECT_EQ(in.details.size(), 22u);

  // On row numbers the step has no date, a date column or not: the public entry reads that
  // column into the index first, and then the day is the last row's date.
  Frame rows = f;
  rows.set_index(Index::range(f.rows()));
  EXPECT_EQ(last_row_date(rows), "");
  std::vector<std::string> dates;
  for (Timestamp t : f.index().timestamps()) dates.push_back(time::format_date(t));
  rows.set_text("Date", dates);
  EXPECT_EQ(last_row_date(rows), "");
  EXPECT_EQ(get_cn_reversion_signal(rows, NamedArgs().set("enable_vezo_filter", false)).date(), "2024-06-19");

  f.drop("volume");
  EXPECT_THROW(prepare_day(f, "X", 1, 0, {}), KeyError);
}


// The day's weekly prices are the kept weeks of the whole weekly table, to the bit: on real
// bars (a holiday week leaves a bin empty), with a priced day missing inside a week, a week
// whose every bar lacks its open, a week without volume, and on tables the resampler must
// sort or read dates for first.
TEST(WeeklyPrices, TheWholeWeeklyTablesPrices) {
  auto same_bits = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
  Frame real = Frame::read_csv(testing::data_path("market/510300.csv"));
  Frame holes = weekdays(200);
  std::vector<double> open = to_vector(holes.values("open")), close = to_vector(holes.values("close"));
  std::vector<double> volume = to_vector(holes.values("volume"));
  close[17] = kNaN;                                           // inside a week
  for (std::size_t i = 40; i < 45; ++i) open[i] = kNaN;       // a whole week unpriced
  for (std::size_t i = 60; i < 65; ++i) volume[i] = kNaN;     // a week without volume
  close[199] = kNaN;                                          // the last day
  holes.set("open", open);
  holes.set("close", close);
  holes.set("volume", volume);
  Frame shuffled = holes.take(std::vector<std::size_t>{1, 0, 2, 3, 4, 5, 6, 7, 8, 9});
  Frame on_rows = holes;
  std::vector<std::string> dates;
  for (Timestamp t : holes.index().timestamps()) dates.push_back(time::format_date(t));
  on_rows.set_index(Index::range(holes.rows()));
  on_rows.set_text("date", dates);

  for (const Frame* f : std::initializer_list<const Frame*>{&real, &holes, &shuffled, &on_rows}) {
    const Frame whole = _resample_daily_to_weekly(*f);
    // The step reads a table on its dates, as the entries hand it over.
    std::optional<Frame> storage;
    const WeeklyPrices w = weekly_prices(dated_table(*f, storage));
    ASSERT_EQ(w.close.size(), whole.rows());
    for (std::size_t i = 0; i < whole.rows(); ++i) {
      EXPECT_TRUE(same_bits(w.close[i], whole.values("close")[i])) << i;
      EXPECT_TRUE(same_bits(w.high[i], whole.values("high")[i])) << i;
      EXPECT_TRUE(same_bits(w.low[i], whole.values("low")[i])) << i;
    }
  }
  // 40 weeks, the unpriced one dropped; missing volume sums to 0, so that week stays.
  EXPECT_EQ(weekly_prices(holes).close.size(), 39u);
  EXPECT_TRUE(weekly_prices(Frame{}).close.empty());
  Frame no_volume = holes;
  no_volume.drop("volume");
  EXPECT_THROW(weekly_prices(no_volume), KeyError);
}

}  // namespace
}  // namespace velora::cn_reversion::detail
