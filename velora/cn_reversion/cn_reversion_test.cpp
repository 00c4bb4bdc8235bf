/*
 * Tests for the weekly mean reversion engine's public pieces: the signal record with its fixed
 * identity, key order and holding-stage conversions; the candle tables; daily-to-weekly
 * resampling; and the last-bar candle scan. The weekly tests build daily tables from literal rows
 * and check week labels, aggregated prices, trading-day counts and the norm_ scaling, including
 * dropped weeks and input given through a date column. The scan tests either compare every table
 * entry against its recogniser run alone over real bars, or append hand-made candles to a steady
 * falling or rising run so that one chosen pattern stands on the last bar.
 */
#include "velora/cn_reversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::cn_reversion {
namespace {

using Strings = std::vector<std::string>;

// ---- record -------------------------------------------------------------------------------

TEST(CnReversionSignal, DefaultsInKeyOrderWithStageLast) {
  // A record built with no arguments: holding_stage is the last of its thirteen keys and reads
  // back as 1.
  const CnReversionSignal ev;
  EXPECT_EQ(ev.type_name(), "CnReversionSignal");
  EXPECT_EQ(ev.to_map(), Value::parse(R"({"strategy_id": "MR_CN_REVERSION",
      "strategy_name": "周线均值回归与趋势延续策略", "symbol": "TARGET", "date": "",
      "buy_signal": false, "sell_signal": false, "signal_tier": null, "stop_loss": 0.0,
      "take_profit": 0.0, "reason": "", "state": "NONE", "details": {}, "holding_stage": 1})"));
  EXPECT_EQ(ev.holding_stage(), 1);
}

TEST(CnReversionSignal, IdentityIsFixedAndExtrasComeBeforeTheStage) {
  const Value extras = Value::parse(R"({"zeta": 1, "alpha": [2]})");
  // The fields ask for another identity and a NaN stop loss; the constructor overrides the first
  // and stores the second as 0.0, while the stage 2.9 becomes 2.
  const CnReversionSignal ev({.strategy_id = "OTHER", .strategy_name = "x", .buy_signal = true, .stop_loss = kNaN},
                             2.9, &extras);
  EXPECT_EQ(ev.strategy_id(), "MR_CN_REVERSION");
  EXPECT_EQ(ev.strategy_name(), "周线均值回归与趋势延续策略");
  EXPECT_EQ(ev.stop_loss(), 0.0);  // NaN stored as 0.0
  const Strings keys = ev.keys();
  // Fifteen keys are the twelve base keys, the two extras and holding_stage.
  ASSERT_EQ(keys.size(), 15u);
  // The extras keep their given order (zeta before alpha, not sorted) and sit between details and
  // the stage.
  EXPECT_EQ(Strings(keys.end() - 4, keys.end()), (Strings{"details", "zeta", "alpha", "holding_stage"}));
  EXPECT_EQ(ev["holding_stage"], Value(2));  // truncated toward zero
  // Truncation toward zero: -2.9 gives -2, not the floor -3.
  EXPECT_EQ(CnReversionSignal({}, -2.9).holding_stage(), -2);
}

TEST(CnReversionSignal, RefusesWhatCannotBeAStageOrRepeatsAKey) {
  // The constructor takes only numbers: text "2" is refused even though holding_stage() would
  // parse it on read, and null is refused too.
  EXPECT_THROW(CnReversionSignal({}, Value("2")), TypeError);
  EXPECT_THROW(CnReversionSignal({}, Value()), TypeError);
  for (const char* key : {"strategy_id", "strategy_name", "holding_stage"}) {
    // A one-key extras map repeating a reserved key.
    const Value extras = {{key, 1}};
    EXPECT_THROW(CnReversionSignal({}, 1, &extras), TypeError) << key;
  }
}

TEST(CnReversionSignal, StageReadsAndWrites) {
  CnReversionSignal ev({}, 3);
  // 2.5 is truncated to 2 on write.
  ev.set_holding_stage(2.5);
  EXPECT_EQ(ev.holding_stage(), 2);
  // A text stage is refused and the stored 2 stays.
  EXPECT_THROW(ev.set_holding_stage(Value("3")), TypeError);
  EXPECT_EQ(ev["holding_stage"], Value(2));  // unchanged by the refused write
  // Writing by key skips the number check, so holding_stage() has to parse " 3 " with its spaces.
  ev.set("holding_stage", " 3 ");            // a write by key is not checked
  EXPECT_EQ(ev.holding_stage(), 3);
  ev.set("holding_stage", "three");
  // Unparseable text fails on read with ValueError, not TypeError.
  EXPECT_THROW(ev.holding_stage(), ValueError);
  ev.erase("holding_stage");
  // With the key erased the reader falls back to 1.
  EXPECT_EQ(ev.holding_stage(), 1);
}

TEST(CnReversionBacktestResult, IsTheEngineRecord) {
  // The extra parentheses keep the comma between the template arguments from splitting the macro
  // argument.
  EXPECT_TRUE((std::is_same_v<CnReversionBacktestResult, signal_engines::EngineBacktestResult>));
}

// ---- tables -------------------------------------------------------------------------------

TEST(CandleTables, EntriesInOrder) {
  Strings bottom;
  std::vector<double> weights;
  // Names and weights are gathered side by side, in table order.
  for (const auto& p : BOTTOM_PATTERNS) {
    bottom.emplace_back(p.name);
    weights.push_back(p.weight);
  }
  EXPECT_EQ(bottom, (Strings{"CDLHAMMER", "CDLINVERTEDHAMMER", "CDLENGULFING_BULL", "CDLMORNINGSTAR",
                             "CDLMORNINGDOJISTAR", "CDLPIERCING", "CDLHARAMI_BULL", "CDL3WHITESOLDIERS",
                             "CDLABANDONEDBABY_BULL", "CDLDRAGONFLYDOJI", "CDLKICKING_BULL"}));
  // Weights match the names above by position, e.g. CDLENGULFING_BULL 1.5 and CDLDRAGONFLYDOJI
  // 0.8.
  EXPECT_EQ(weights, (std::vector<double>{1.0, 0.8, 1.5, 1.5, 1.2, 1.0, 0.8, 1.5, 1.2, 0.8, 1.0}));
  EXPECT_EQ(Strings(TOP_PATTERNS_SEVERE.begin(), TOP_PATTERNS_SEVERE.end()),
            (Strings{"CDLEVENINGSTAR", "CDLEVENINGDOJISTAR", "CDLENGULFING_BEAR", "CDL3BLACKCROWS"}));
  EXPECT_EQ(Strings(TOP_PATTERNS_WARNING.begin(), TOP_PATTERNS_WARNING.end()),
            (Strings{"CDLSHOOTINGSTAR", "CDLDARKCLOUDCOVER", "CDLHANGINGMAN", "CDLGRAVESTONEDOJI",
                     "CDLHARAMI_BEAR"}));
}

// ---- weekly bars --------------------------------------------------------------------------

struct Day {
  const char* date;
  double open, high, low, close, volume;
};

// Builds a daily table indexed by the parsed dates, with open, high, low, close and volume columns
// and no amount.
Frame daily(const std::vector<Day>& days) {
  std::vector<Timestamp> ts;
  std::vector<double> o, h, l, c, v;
  for (const Day& d : days) {
    ts.push_back(time::parse_date(d.date));
    o.push_back(d.open);
    h.push_back(d.high);
    l.push_back(d.low);
    c.push_back(d.close);
    v.push_back(d.volume);
  }
  return Frame(Index(std::move(ts)), {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// Week labels as date text, for comparing against the expected Fridays.
std::vector<std::string> labels(const Frame& f) {
  std::vector<std::string> out;
  for (Timestamp t : f.index().timestamps()) out.push_back(time::format_date(t));
  return out;
}

TEST(WeeklyBars, AbsentOrEmptyGivesAnEmptyTable) {
  // Both a default Frame and a table with columns but no rows give an empty result; the second
  // keeps no columns either.
  EXPECT_TRUE(_resample_daily_to_weekly(Frame{}).empty());
  const Frame none = daily({});
  const Frame out = _resample_daily_to_weekly(none);
  EXPECT_EQ(out.rows(), 0u);
  EXPECT_EQ(out.num_columns(), 0u);
}

TEST(WeeklyBars, WeekInProgressHolidaySaturdayAndSixDayWeeks) {
  // 2024-01-01 is a Monday.
  const Frame d = daily({
      // Week to Fri 01-05, four trading days (a holiday on Thursday)
      {"2024-01-01", 10, 11, 9, 10.5, 100},
      {"2024-01-02", 10.5, 12, 10, 11, 200},
      {"2024-01-03", 11, 11.5, 8, 9, 300},
      {"2024-01-05", 9, 10, 8.5, 9.5, 400},
      // A Saturday bar opens the week to Fri 01-12, which has six rows
      {"2024-01-06", 9.5, 9.8, 9.4, 9.6, 60},
      {"2024-01-08", 9.6, 9.9, 9.5, 9.7, 60},
      {"2024-01-09", 9.7, 9.9, 9.5, 9.8, 60},
      {"2024-01-10", 9.8, 9.9, 9.5, 9.6, 60},
      {"2024-01-11", 9.6, 9.9, 9.5, 9.7, 60},
      {"2024-01-12", 9.7, 9.9, 9.5, 9.9, 60},
      // In progress: Monday to Wednesday of the week to Fri 01-19
      {"2024-01-15", 10, 10.4, 9.9, 10.2, 30},
      {"2024-01-16", 10.2, 10.6, 10.1, 10.5, 30},
      {"2024-01-17", 10.5, 10.7, 10.3, 10.4, 30},
  });
  // Worked numbers: week one sums 100+200+300+400 = 1000 over 4 days, factor 5/4 = 1.25, so 1250;
  // week two has the Saturday plus five weekdays, 6 x 60 = 360, and 5/6 is clipped up to 1; the
  // partial week is 90 x 5/3 = 150, labelled with its coming Friday.
  const Frame w = _resample_daily_to_weekly(d);
  // No amount column in, so neither amount nor norm_amount comes out.
  EXPECT_EQ(w.columns(), (Strings{"open", "high", "low", "close", "volume", "trading_days", "norm_volume"}));
  EXPECT_EQ(labels(w), (Strings{"2024-01-05", "2024-01-12", "2024-01-19"}));
  // Open is a week's first row and close its last; high and low are extremes, e.g. week one takes
  // 12 from 01-02 and 8 from 01-03.
  EXPECT_EQ(to_vector(w.values("open")), (std::vector<double>{10, 9.5, 10}));
  EXPECT_EQ(to_vector(w.values("high")), (std::vector<double>{12, 9.9, 10.7}));
  EXPECT_EQ(to_vector(w.values("low")), (std::vector<double>{8, 9.4, 9.9}));
  EXPECT_EQ(to_vector(w.values("close")), (std::vector<double>{9.5, 9.9, 10.4}));
  EXPECT_EQ(to_vector(w.values("volume")), (std::vector<double>{1000, 360, 90}));
  EXPECT_EQ(to_vector(w.ints("trading_days")), (std::vector<std::int64_t>{4, 6, 3}));
  const auto& nv = w.values("norm_volume");
  EXPECT_DOUBLE_EQ(nv[0], 1250.0);  // x 1.25
  EXPECT_DOUBLE_EQ(nv[1], 360.0);   // six days: factor 1, never less
  EXPECT_DOUBLE_EQ(nv[2], 150.0);   // x 5/3
}

TEST(WeeklyBars, DroppedWeeksAndZeroVolume) {
  // Week to 01-05 holds one day of volume 100, factor 5, so 500. The weeks to 01-12, 01-19 and
  // 02-09 go for NaN prices, a zero open and a negative low. The week to 01-26 has no rows, and
  // Tuesday 01-30 lands in the week to 02-02 with zero volume.
  const Frame d = daily({
      {"2024-01-02", 10, 11, 9, 10, 100},
      {"2024-01-09", kNaN, kNaN, kNaN, kNaN, 50},  // only missing prices: dropped
      {"2024-01-16", 0, 11, 9, 10, 100},           // zero open: dropped
      {"2024-01-30", 10, 11, 9, 10, 0},            // zero volume stays; the empty week before goes
      {"2024-02-06", 10, 11, -1, 10, 100},         // negative low: dropped
  });
  const Frame w = _resample_daily_to_weekly(d);
  EXPECT_EQ(labels(w), (Strings{"2024-01-05", "2024-02-02"}));
  EXPECT_EQ(to_vector(w.values("norm_volume")), (std::vector<double>{500, 0}));
}

TEST(WeeklyBars, DateColumnAmountAndUnsortedRows) {
  // Rows are given out of date order on purpose.
  Frame by_date = daily({{"2024-01-03", 11, 12, 10, 11.5, 20},
                         {"2024-01-02", 10, 11, 9, 10.5, 10},
                         {"2024-01-08", 12, 13, 11, 12.5, 30}});
  // Adding amount brings in amount and norm_amount columns.
  by_date.set("amount", std::vector<double>{200, 100, 300});
  const Frame w = _resample_daily_to_weekly(by_date);
  EXPECT_EQ(w.columns(), (Strings{"open", "high", "low", "close", "volume", "amount", "trading_days",
                                  "norm_volume", "norm_amount"}));
  // After sorting, the week to 01-05 opens at 10 (01-02) and closes at 11.5 (01-03); its amount
  // 300 over two days gives 300 x 2.5 = 750, and 01-08 alone gives 300 x 5 = 1500.
  EXPECT_EQ(to_vector(w.values("open")), (std::vector<double>{10, 12}));  // sorted by date first
  EXPECT_EQ(to_vector(w.values("close")), (std::vector<double>{11.5, 12.5}));
  EXPECT_EQ(to_vector(w.values("norm_amount")), (std::vector<double>{750, 1500}));

  // The same rows on row numbers with a "date" column give the same weeks.
  Frame by_rows(Index::range(3), {{"open", {11, 10, 12}},
                                  {"high", {12, 11, 13}},
                                  {"low", {10, 9, 11}},
                                  {"close", {11.5, 10.5, 12.5}},
                                  {"volume", {20, 10, 30}},
                                  {"amount", {200, 100, 300}}});
  // The dates come as a text column on a row-number index.
  by_rows.set_text("date", {"2024-01-03", "2024-01-02", "2024-01-08"});
  const Frame w2 = _resample_daily_to_weekly(by_rows);
  EXPECT_EQ(labels(w2), labels(w));
  for (const std::string& c : w.columns()) {
    // trading_days is an integer column, read through ints rather than values.
    if (c == "trading_days") {
      EXPECT_EQ(to_vector(w2.ints(c)), to_vector(w.ints(c)));
    } else {
      EXPECT_EQ(to_vector(w2.values(c)), to_vector(w.values(c))) << c;
    }
  }
  // Six columns plus date: the function does not remove the date column from its input.
  EXPECT_EQ(by_rows.num_columns(), 7u);  // the caller's table is untouched
}

TEST(WeeklyBars, NoVolumeColumnFails) {
  // A one-row table without volume fails in the aggregation with KeyError.
  Frame d = daily({{"2024-01-02", 10, 11, 9, 10, 1}});
  d.drop("volume");
  EXPECT_THROW(_resample_daily_to_weekly(d), KeyError);
}

// ---- candle scan --------------------------------------------------------------------------

struct Bars {
  std::vector<double> o, h, l, c;
  void add(double open, double high, double low, double close) {
    o.push_back(open);
    h.push_back(high);
    l.push_back(low);
    c.push_back(close);
  }
};

// Twelve falling bars with modest bodies and shadows: the trend the bottom patterns need.
Bars falling() {
  Bars b;
  double p = 20.0;
  for (int i = 0; i < 12; ++i) {
    // Each bar opens where the last closed, drops 0.5 and has 0.1 shadows, so the twelfth bar runs
    // from 14.5 down to 14.0.
    b.add(p, p + 0.1, p - 0.6, p - 0.5);
    p -= 0.5;
  }
  return b;
}
Bars rising() {
  Bars b;
  double p = 10.0;
  for (int i = 0; i < 12; ++i) {
    // The mirror run: from 10.0 up to a last close of 16.0.
    b.add(p, p + 0.6, p - 0.1, p + 0.5);
    p += 0.5;
  }
  return b;
}

// Shorthand for the array overload.
PatternScan scan(const Bars& b) { return scan_talib_patterns(b.o, b.h, b.l, b.c); }

// Every table entry reads its own recogniser: on real bars, each day's scan lists exactly the
// entries whose pattern, called alone over the days up to it, fires on that day with the
// entry's sign.
TEST(CandleScan, EachEntryReadsItsOwnPattern) {
  // The first 700 rows of the test market data.
  const Frame f = Frame::read_csv(testing::data_path("market/510300.csv")).head(700);
  using Alone = ta::Signals (*)(ta::In, ta::In, ta::In, ta::In);
  // Recognisers with extra defaulted parameters cannot bind to a four-argument function pointer,
  // so lambdas call them with their defaults.
  const std::map<std::string, Alone> alone = {
      {"CDLHAMMER", &ta::CDLHAMMER},
      {"CDLINVERTEDHAMMER", &ta::CDLINVERTEDHAMMER},
      {"CDLENGULFING", &ta::CDLENGULFING},
      {"CDLMORNINGSTAR", [](ta::In o, ta::In h, ta::In l, ta::In c) { return ta::CDLMORNINGSTAR(o, h, l, c); }},
      {"CDLMORNINGDOJISTAR", [](ta::In o, ta::In h, ta::In l, ta::In c) { return ta::CDLMORNINGDOJISTAR(o, h, l, c); }},
      {"CDLPIERCING", &ta::CDLPIERCING},
      {"CDLHARAMI", &ta::CDLHARAMI},
      {"CDL3WHITESOLDIERS", &ta::CDL3WHITESOLDIERS},
      {"CDLABANDONEDBABY", [](ta::In o, ta::In h, ta::In l, ta::In c) { return ta::CDLABANDONEDBABY(o, h, l, c); }},
      {"CDLDRAGONFLYDOJI", &ta::CDLDRAGONFLYDOJI},
      {"CDLKICKING", &ta::CDLKICKING},
      {"CDLEVENINGSTAR", [](ta::In o, ta::In h, ta::In l, ta::In c) { return ta::CDLEVENINGSTAR(o, h, l, c); }},
      {"CDLEVENINGDOJISTAR", [](ta::In o, ta::In h, ta::In l, ta::In c) { return ta::CDLEVENINGDOJISTAR(o, h, l, c); }},
      {"CDL3BLACKCROWS", &ta::CDL3BLACKCROWS},
      {"CDLSHOOTINGSTAR", &ta::CDLSHOOTINGSTAR},
      {"CDLDARKCLOUDCOVER", [](ta::In o, ta::In h, ta::In l, ta::In c) { return ta::CDLDARKCLOUDCOVER(o, h, l, c); }},
      {"CDLHANGINGMAN", &ta::CDLHANGINGMAN},
      {"CDLGRAVESTONEDOJI", &ta::CDLGRAVESTONEDOJI},
  };
  const auto o = f.values("open"), h = f.values("high"), l = f.values("low"), c = f.values("close");
  std::map<std::string, ta::Signals> values;
  for (const auto& [name, fn] : alone) values[name] = fn(o, h, l, c);
  // An entry's _BULL or _BEAR suffix is stripped to find its recogniser; sign +1 for bottom and -1
  // for top entries, so the product is above 0 only on the counted side.
  auto fires = [&](std::string_view entry, std::size_t day, int sign) {
    std::string name(entry);
    for (std::string_view suffix : {"_BULL", "_BEAR"})
      if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    return values.at(name)[day] * sign > 0;
  };
  std::size_t seen = 0;
  // 200 days are compared, 500 to 699; each scan sees only the bars up to that day, while the
  // expected values come from one run over all 700.
  for (std::size_t day = 500; day < f.rows(); ++day) {
    const PatternScan got = scan_talib_patterns(o.first(day + 1), h.first(day + 1), l.first(day + 1), c.first(day + 1));
    Strings bottom, severe, warning;
    for (const auto& p : BOTTOM_PATTERNS)
      if (fires(p.name, day, 1)) bottom.emplace_back(p.name);
    for (std::string_view name : TOP_PATTERNS_SEVERE)
      if (fires(name, day, -1)) severe.emplace_back(name);
    for (std::string_view name : TOP_PATTERNS_WARNING)
      if (fires(name, day, -1)) warning.emplace_back(name);
    EXPECT_EQ(got.bottom_hits, bottom) << day;
    EXPECT_EQ(got.top_severe_hits, severe) << day;
    EXPECT_EQ(got.top_warning_hits, warning) << day;
    seen += bottom.size() + severe.size() + warning.size();
  }
  // Guards against the comparison passing on days with no hits at all.
  EXPECT_GT(seen, 20u);  // the days compared have hits
}

TEST(CandleScan, TooFewBarsRunsNothing) {
  Bars b;
  // Four bars, one short of the five the scan needs.
  for (int i = 0; i < 4; ++i) b.add(10, 11, 9, 10);
  const PatternScan s = scan(b);
  EXPECT_TRUE(s.bottom_hits.empty() && s.top_severe_hits.empty() && s.top_warning_hits.empty());
  EXPECT_EQ(s.bottom_weight, 0.0);
  b.add(10, 11, 9, 10);
  // Five closes but four opens: the recognisers now run and reject the mismatch.
  b.o.pop_back();  // with five closes the recognisers run and refuse unequal lengths
  EXPECT_THROW(scan(b), ValueError);
}

TEST(CandleScan, TableAndArraysAgreeAndColumnsAreRequired) {
  Bars b = falling();
  b.add(13.6, 13.65, 12.2, 13.5);
  // The same bars as a table on row numbers.
  const Frame f(Index::range(b.c.size()), {{"open", b.o}, {"high", b.h}, {"low", b.l}, {"close", b.c}});
  const PatternScan a = scan(b);
  const PatternScan t = scan_talib_patterns(f);
  EXPECT_EQ(t.bottom_hits, a.bottom_hits);
  EXPECT_EQ(t.bottom_weight, a.bottom_weight);
  Frame no_low = f;
  no_low.drop("low");
  EXPECT_THROW(scan_talib_patterns(no_low), KeyError);
}

TEST(CandleScan, HammerAfterAFall) {
  Bars b = falling();
  // Opens and closes near the high with a lower shadow of about 1.3 below a 0.1 body.
  b.add(13.6, 13.65, 12.2, 13.5);  // small body at the top, long lower shadow
  ASSERT_GT(ta::CDLHAMMER(b.o, b.h, b.l, b.c).back(), 0);
  const PatternScan s = scan(b);
  EXPECT_EQ(s.bottom_hits, Strings{"CDLHAMMER"});
  EXPECT_DOUBLE_EQ(s.bottom_weight, 1.0);
  EXPECT_TRUE(s.top_severe_hits.empty());
}

TEST(CandleScan, HammerInsideAHaramiSumsBothWeights) {
  Bars b = falling();
  b.add(14.0, 14.05, 11.95, 12.0);   // long black body
  // The hammer's body, 12.05 to 12.25, sits inside the black body 12.0 to 14.0.
  b.add(12.05, 12.27, 11.0, 12.25);  // a hammer whose body sits inside it
  ASSERT_GT(ta::CDLHAMMER(b.o, b.h, b.l, b.c).back(), 0);
  ASSERT_GT(ta::CDLHARAMI(b.o, b.h, b.l, b.c).back(), 0);
  const PatternScan s = scan(b);
  EXPECT_EQ(s.bottom_hits, (Strings{"CDLHAMMER", "CDLHARAMI_BULL"}));
  // The two weights add up: 1.0 + 0.8 = 1.8.
  EXPECT_DOUBLE_EQ(s.bottom_weight, 1.8);
  EXPECT_TRUE(s.top_severe_hits.empty());
  EXPECT_TRUE(s.top_warning_hits.empty());
}

TEST(CandleScan, BullishHaramiAndEngulfingAreOneSide) {
  Bars harami = falling();
  harami.add(14.0, 14.05, 11.9, 12.0);  // long black body
  harami.add(12.6, 12.9, 12.5, 12.8);   // small white body inside it
  ASSERT_GT(ta::CDLHARAMI(harami.o, harami.h, harami.l, harami.c).back(), 0);
  const PatternScan s = scan(harami);
  // Hits are in table order, so CDLHARAMI_BULL coming last means no later bottom entry fired.
  EXPECT_EQ(s.bottom_hits.back(), "CDLHARAMI_BULL");
  EXPECT_TRUE(s.top_warning_hits.empty());

  Bars eng = rising();
  eng.add(16.0, 16.6, 15.9, 16.5);  // white
  eng.add(16.7, 16.8, 15.7, 15.8);  // black, engulfing it
  // The recogniser reports the bearish engulfing as negative.
  ASSERT_LT(ta::CDLENGULFING(eng.o, eng.h, eng.l, eng.c).back(), 0);
  const PatternScan e = scan(eng);
  EXPECT_EQ(e.top_severe_hits, Strings{"CDLENGULFING_BEAR"});
  // The negative reading never counts on the bullish side.
  for (const std::string& hit : e.bottom_hits) EXPECT_NE(hit, "CDLENGULFING_BULL");
}

TEST(CandleScan, GravestoneDojiReportedPositiveNeverWarns) {
  Bars b = rising();
  // A doji with a long upper shadow after the rise.
  b.add(16.0, 17.0, 16.0, 16.0);  // open = close = low, long upper shadow
  ASSERT_GT(ta::CDLGRAVESTONEDOJI(b.o, b.h, b.l, b.c).back(), 0);
  // The recogniser reads positive, but top entries count only below 0, so the warning list must
  // not name it.
  for (const std::string& hit : scan(b).top_warning_hits) EXPECT_NE(hit, "CDLGRAVESTONEDOJI");
}

}  // namespace
}  // namespace velora::cn_reversion
