#include "velora/us_mood.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/us_mood/internal.hpp"

namespace velora::us_mood {
namespace {

using Values = std::vector<double>;

Index business_days(std::size_t n, const char* first = "2024-01-01") {
  std::vector<Timestamp> t;
  Timestamp d = time::parse_date(first);
  while (t.size() < n) {
    if (time::weekday(d) < 5) t.push_back(d);
    d = time::add_days(d, 1);
  }
  return Index(std::move(t));
}

Frame bars(const Values& open, const Values& high, const Values& low, const Values& close,
           const Values* volume = nullptr) {
  Frame df(business_days(close.size()), {{"open", open}, {"high", high}, {"low", low}, {"close", close}});
  if (volume) df.set("volume", *volume);
  return df;
}

// Bars around a close path: open at the previous close, a range of 1 % on either side.
Frame bars_from_closes(const Values& close, const Values* volume = nullptr) {
  Values o(close.size()), h(close.size()), l(close.size());
  for (std::size_t i = 0; i < close.size(); ++i) {
    o[i] = i ? close[i - 1] : close[i];
    h[i] = std::max(o[i], close[i]) * 1.01;
    l[i] = std::min(o[i], close[i]) * 0.99;
  }
  return bars(o, h, l, close, volume);
}

Frame sample_us(const std::string& symbol) {
  return Frame::read_csv(testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

// ---- zones ------------------------------------------------------------------------------------

TEST(USHeatZone, BandsPutEachEdgeInTheHotterZone) {
  const struct {
    double temp;
    USHeatZone zone;
  } cases[] = {
      {80.0, USHeatZone::EXTREME_GREED}, {79.99, USHeatZone::GREED}, {65.0, USHeatZone::GREED},
      {64.99, USHeatZone::NEUTRAL},      {40.0, USHeatZone::NEUTRAL}, {39.99, USHeatZone::FEAR},
      {25.0, USHeatZone::FEAR},          {24.99, USHeatZone::EXTREME_FEAR}, {120, USHeatZone::EXTREME_GREED},
      {-5, USHeatZone::EXTREME_FEAR},    {kNaN, USHeatZone::EXTREME_FEAR}, {65, USHeatZone::GREED},
  };
  for (const auto& c : cases) EXPECT_EQ(from_temperature(c.temp), c.zone) << c.temp;
}

TEST(USHeatZone, TextValuesAreTheMemberNames) {
  for (USHeatZone z : US_HEAT_ZONES) {
    EXPECT_EQ(parse_us_heat_zone(to_string(z)), z);
    EXPECT_TRUE(z == to_string(z));
  }
  EXPECT_EQ(to_string(USHeatZone::EXTREME_FEAR), "EXTREME_FEAR");
  EXPECT_TRUE(USHeatZone::GREED == std::string_view("GREED"));
  EXPECT_FALSE(USHeatZone::GREED == std::string_view("greed"));
  EXPECT_THROW(parse_us_heat_zone("HOT"), ValueError);
}

TEST(USHeatZone, TitlesCarryTheirExactCharacters) {
  const std::string neutral(display_name(USHeatZone::NEUTRAL));
  EXPECT_EQ(neutral.substr(0, 7), "\u2601\uFE0F ");  // emoji, variation selector, blank
  EXPECT_EQ(std::string(display_name(USHeatZone::EXTREME_FEAR)).substr(0, 7), "\u2744\uFE0F ");
  EXPECT_EQ(std::string(display_name(USHeatZone::GREED)), "\U0001F525 强势动量\u00B7警惕过热");
  for (USHeatZone z : US_HEAT_ZONES) {
    EXPECT_NE(std::string(display_name(z)).find("\u00B7"), std::string::npos);
    EXPECT_NE(std::string(action_advice(z)).find("\uFF0C"), std::string::npos);
    EXPECT_EQ(std::string(action_advice(z)).find(","), std::string::npos);
  }
}

TEST(ClassifyUsHeatTemperature, JoinsTitleRoundedTemperatureAndAdvice) {
  const auto d = classify_us_heat_temperature(72.25);
  EXPECT_EQ(d.zone_title, display_name(USHeatZone::GREED));
  EXPECT_EQ(d.action_advice, action_advice(USHeatZone::GREED));
  EXPECT_EQ(d.full_description, d.zone_title + " (72.2度) - " + d.action_advice);
  EXPECT_EQ(classify_us_heat_temperature(80).full_description,
            std::string(display_name(USHeatZone::EXTREME_GREED)) + " (80.0度) - " +
                std::string(action_advice(USHeatZone::EXTREME_GREED)));

  const auto nan = classify_us_heat_temperature(kNaN);
  EXPECT_EQ(nan.zone_title, display_name(USHeatZone::EXTREME_FEAR));
  EXPECT_NE(nan.full_description.find(" (nan度) - "), std::string::npos);
}

// ---- rolling percentile rank ------------------------------------------------------------------

Series ranks(const Values& v, int window = 250, int min_history = 20) {
  return _rolling_rank_pct(Series(business_days(v.size()), v), window, min_history);
}

TEST(RollingRankPct, EmptyAndShortSeries) {
  EXPECT_TRUE(ranks({}).empty());
  const Series four = ranks({3, 1, 2, 5});
  EXPECT_EQ(four.to_vector(), Values(4, 0.5));
}

TEST(RollingRankPct, RisingSeriesRanksFirstOnceWarm) {
  Values v(300);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  const Series r = ranks(v);
  for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(r[i], i < 19 ? 0.5 : 1.0) << i;
}

TEST(RollingRankPct, ConstantSeriesAveragesTies) {
  const Series r = ranks(Values(300, 7.0));
  for (std::size_t i = 0; i < 19; ++i) EXPECT_EQ(r[i], 0.5);
  EXPECT_DOUBLE_EQ(r[19], 0.525);
  for (std::size_t i = 19; i < 249; ++i) EXPECT_DOUBLE_EQ(r[i], (i + 2.0) / (2.0 * (i + 1.0))) << i;
  for (std::size_t i = 249; i < 300; ++i) EXPECT_DOUBLE_EQ(r[i], 251.0 / 500.0) << i;
}

TEST(RollingRankPct, MissingValuesTakeNoRankAndFillHalf) {
  // 30 rows: minimum count min(20, max(5, 7)) = 7.
  Values v(30);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  v[10] = kNaN;
  v[29] = 5.5;
  const Series r = ranks(v);
  EXPECT_EQ(r[5], 0.5);   // 6 values: below the minimum
  EXPECT_EQ(r[6], 1.0);   // 7 values
  EXPECT_EQ(r[10], 0.5);  // its own value missing
  EXPECT_DOUBLE_EQ(r[11], 1.0);
  // 29 present values; 5.5 sits above 0..5: rank 7 of 29.
  EXPECT_DOUBLE_EQ(r[29], 7.0 / 29.0);
  // The input is left as it was.
  EXPECT_TRUE(std::isnan(v[10]));
}

TEST(RollingRankPct, WindowBelowTheMinimumCountFails) {
  EXPECT_THROW(ranks(Values(44, 1.0), 10), ValueError);  // minimum 11 > window 10
  EXPECT_EQ(ranks(Values(43, 1.0), 10).size(), 43u);
  // A short window slides: a new window maximum ranks 1.0.
  Values v(43);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 12);
  const Series r = ranks(v, 10);
  EXPECT_DOUBLE_EQ(r[11], 1.0);
  EXPECT_DOUBLE_EQ(r[12], 1.0 / 10.0);  // 0 is the smallest of 3..11, 0
}

// ---- single-symbol heat score -----------------------------------------------------------------

TEST(SingleUsHeatScore, EmptyTableGivesEmptySeries) {
  EXPECT_TRUE(compute_single_us_heat_score(Frame()).empty());
  const Frame no_rows(Index(std::vector<Timestamp>{}), {{"close", {}}});
  EXPECT_TRUE(compute_single_us_heat_score(no_rows).empty());
}

TEST(SingleUsHeatScore, MissingPriceColumnIsAKeyError) {
  Frame df = bars_from_closes({1, 2, 3, 4, 5, 6});
  df.drop("open");
  try {
    compute_single_us_heat_score(df);
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "open");
  }
}

TEST(SingleUsHeatScore, ShortTableScoresNeutralExceptSolidUpBars) {
  // Every percentile is 0.5 below five rows; a solid up bar (close above open, upper shadow at
  // most 20 % of the range) has its blend damped from 0.5 to 0.425.
  const Frame df = bars({10, 10, 10, 10}, {11, 11, 11, 11}, {9, 9, 9, 9}, {10.9, 9.5, 10, 10.5});
  const Series s = compute_single_us_heat_score(df);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_DOUBLE_EQ(s[0], 47.75);  // body to 10.9, shadow 0.1 of 2.0
  EXPECT_DOUBLE_EQ(s[1], 50.0);   // down bar
  EXPECT_DOUBLE_EQ(s[2], 50.0);   // doji
  EXPECT_DOUBLE_EQ(s[3], 50.0);   // up bar with a 25 % upper shadow
  EXPECT_TRUE(s.index() == df.index());
}

TEST(SingleUsHeatScore, MissingVolumeIsUnitVolume) {
  Frame df = sample_us("QQQ").tail(400);
  Frame constant = df;
  constant.set("volume", Values(df.rows(), 5e6));
  df.drop("volume");
  const Series a = compute_single_us_heat_score(df);
  const Series b = compute_single_us_heat_score(constant);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_DOUBLE_EQ(a[i], b[i]) << i;
}

TEST(SingleUsHeatScore, ChurningBarGetsAtLeastPointEightInVolume) {
  // Volume growing 10 % a bar: every bar from 29 on has a relative volume near 2.9 against its
  // 30-bar average; the last bar repeats the previous volume, so its relative volume (~2.6,
  // still above 1.8) is the lowest of those and its rank is 30 / 60 = 0.5. Only the open of the
  // last bar differs between the two tables, which changes no dimension but volume churning.
  const std::size_t n = 60;
  Values close(n), vol(n);
  for (std::size_t i = 0; i < n; ++i) {
    close[i] = 100.0 + std::sin(static_cast<double>(i));
    vol[i] = i + 1 < n ? 1e6 * std::pow(1.1, static_cast<double>(i)) : 0.0;
  }
  vol[n - 1] = vol[n - 2];
  Frame full_body = bars_from_closes(close, &vol);
  Frame doji = full_body;
  const std::span<double> high = full_body.values("high");
  const std::span<double> low = full_body.values("low");
  low[n - 1] = close[n - 1];
  high[n - 1] = close[n - 1] + 2.0;
  doji.values("low")[n - 1] = low[n - 1];
  doji.values("high")[n - 1] = high[n - 1];
  full_body.values("open")[n - 1] = high[n - 1];  // bearish full body: no upper shadow
  doji.values("open")[n - 1] = close[n - 1];      // the whole range is upper shadow

  const Series a = compute_single_us_heat_score(full_body);
  const Series b = compute_single_us_heat_score(doji);
  for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_DOUBLE_EQ(a[i], b[i]) << i;
  EXPECT_NEAR(b[n - 1] - a[n - 1], 0.25 * (0.8 - 0.5) * 100.0, 1e-9);
}

TEST(SingleUsHeatScore, ParabolicRunScoresHot) {
  // A year of sideways noise, then a steep accelerating run on rising volume.
  Values close, vol;
  for (int i = 0; i < 260; ++i) {
    close.push_back(100.0 + 2.0 * std::sin(i * 0.7));
    vol.push_back(1e6 * (1.0 + 0.3 * std::cos(i * 1.3)));
  }
  for (int i = 1; i <= 15; ++i) {
    close.push_back(close.back() * (1.0 + 0.01 * i));
    vol.push_back(1e6 * (1.0 + 0.2 * i));
  }
  const Series hot = compute_single_us_heat_score(bars_from_closes(close, &vol));
  EXPECT_GT(hot.iloc(-1), 85.0);
}

TEST(SingleUsHeatScore, RealSeriesKeepsIndexAndRange) {
  for (const char* symbol : {"SPY", "DIA", "XLC"}) {
    const Frame df = sample_us(symbol);
    const Series s = compute_single_us_heat_score(df);
    ASSERT_EQ(s.size(), df.rows()) << symbol;
    EXPECT_TRUE(s.index() == df.index());
    for (double x : s.values()) {
      ASSERT_FALSE(std::isnan(x)) << symbol;
      ASSERT_GE(x, 0.0);
      ASSERT_LE(x, 100.0);
    }
    // A calm market and an overheated one are both seen in several years of history.
    EXPECT_LT(s.min(), 25.0) << symbol;
    EXPECT_GT(s.max(), 80.0) << symbol;
  }
}

TEST(SingleUsHeatScore, IndexWithGapsIsKept) {
  Frame df = sample_us("SPY").head(80);
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < df.rows(); ++i)
    if (i % 7 != 3) keep.push_back(i);
  df = df.take(keep);
  const Series s = compute_single_us_heat_score(df);
  EXPECT_TRUE(s.index() == df.index());
}

TEST(SingleUsHeatScore, ShortWindowRefusedOnLongTables) {
  const Frame df = sample_us("SPY");
  EXPECT_THROW(compute_single_us_heat_score(df.head(44), 10), ValueError);
  EXPECT_EQ(compute_single_us_heat_score(df.head(43), 10).size(), 43u);
}

// ---- macro heat temperature -------------------------------------------------------------------

TEST(UsRegimeHeatTemperature, ShortTables) {
  const Frame spy = sample_us("SPY");
  EXPECT_TRUE(compute_us_regime_heat_temperature(Frame()).empty());
  EXPECT_TRUE(compute_us_regime_heat_temperature(spy.head(19)).empty());
  const Series t20 = compute_us_regime_heat_temperature(spy.head(20));
  EXPECT_EQ(t20.to_vector(), compute_single_us_heat_score(spy.head(20)).to_vector());
}

TEST(UsRegimeHeatTemperature, DampsDeepBearsAndFloorsStrongBulls) {
  const Frame spy = sample_us("SPY");
  const Series base = compute_single_us_heat_score(spy);
  const Series temp = compute_us_regime_heat_temperature(spy);
  ASSERT_EQ(temp.size(), spy.rows());
  EXPECT_TRUE(temp.index() == spy.index());
  const auto& c = spy.values("close");
  const auto e50 = ta::EMA(c, 50);
  const auto e200 = ta::EMA(c, 200);
  int bear = 0, bull = 0, between = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i < 199) {
      ASSERT_EQ(temp[i], base[i]) << i;
    } else if (c[i] < e50[i] && c[i] < e200[i]) {
      ++bear;
      ASSERT_DOUBLE_EQ(temp[i], base[i] * 0.9) << i;
    } else if (c[i] > e50[i] && c[i] > e200[i]) {
      ++bull;
      ASSERT_EQ(temp[i], std::max(base[i], 50.0)) << i;
      ASSERT_GE(temp[i], 50.0);
    } else {
      ++between;
      ASSERT_EQ(temp[i], base[i]) << i;
    }
  }
  // The 2018-2026 SPY history holds all three cases (the 2022 bear market among them).
  EXPECT_GT(bear, 50);
  EXPECT_GT(bull, 500);
  EXPECT_GT(between, 20);
}

// ---- market breadth ---------------------------------------------------------------------------

Frame closes(std::size_t n, double first, double step, const char* start = "2024-01-01") {
  Values c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = first + step * static_cast<double>(i);
  return Frame(business_days(n, start), {{"close", c}});
}

std::shared_ptr<const Frame> shared(Frame f) { return std::make_shared<const Frame>(std::move(f)); }

TEST(UsMarketBreadth, NothingQualifiesGivesEmptyTable) {
  EXPECT_TRUE(compute_us_market_breadth(PoolQuotes{}).empty());
  auto no_close = std::make_shared<Frame>(closes(60, 10, 1));
  no_close->rename("close", "adj_close");
  const Frame r = compute_us_market_breadth(
      PoolQuotes{{"A", nullptr}, {"B", std::make_shared<const Frame>(closes(49, 10, 1))}, {"C", no_close}});
  EXPECT_EQ(r.rows(), 0u);
  EXPECT_EQ(r.num_columns(), 0u);
}

TEST(UsMarketBreadth, SharesOverTheSymbolsOfEachDate) {
  // 60 rows each: rising closes stand above both averages from row 49 on, falling and flat ones
  // never do (a close equal to its average is not above it).
  const PoolQuotes pool = {{"UP1", shared(closes(60, 10, 1))},
                           {"UP2", shared(closes(60, 50, 0.5))},
                           {"DOWN", shared(closes(60, 100, -1))},
                           {"FLAT", shared(closes(60, 20, 0))}};
  const Frame r = compute_us_market_breadth(pool);
  ASSERT_EQ(r.rows(), 60u);
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"pct_above_ema50", "pct_above_ema200", "breadth_score"}));
  EXPECT_EQ(r.at(48, "pct_above_ema50"), 0.0);  // no average yet: counted as not above
  EXPECT_EQ(r.at(48, "breadth_score"), 0.0);
  EXPECT_EQ(r.at(49, "pct_above_ema50"), 50.0);
  EXPECT_EQ(r.at(59, "pct_above_ema200"), 50.0);  // under 200 rows: the EMA50 flags
  EXPECT_EQ(r.at(59, "breadth_score"), 50.0);
}

TEST(UsMarketBreadth, ThreeSymbolsShareAndLongHistories) {
  // 250 rows: the EMA200 flags exist from row 199; before it every symbol is not above.
  const PoolQuotes pool = {
      {"A", shared(closes(250, 10, 1))}, {"B", shared(closes(250, 20, 1))}, {"C", shared(closes(250, 300, -1))}};
  const Frame r = compute_us_market_breadth(pool);
  EXPECT_EQ(r.at(100, "pct_above_ema50"), 2.0 / 3.0 * 100.0);
  EXPECT_EQ(r.at(100, "pct_above_ema50"), 66.66666666666666);
  EXPECT_EQ(r.at(198, "pct_above_ema200"), 0.0);
  EXPECT_EQ(r.at(199, "pct_above_ema200"), 66.66666666666666);
  EXPECT_DOUBLE_EQ(r.at(150, "breadth_score"), 0.5 * 66.66666666666666);
}

TEST(UsMarketBreadth, DatesOfOneSymbolAloneDecideByThatSymbol) {
  // B starts 10 business days after A and ends 10 after it; rows form the union of the dates.
  const auto a = shared(closes(60, 10, 1, "2024-01-01"));
  const auto b = shared(closes(60, 100, -1, "2024-01-15"));
  const Frame r = compute_us_market_breadth(PoolQuotes{{"A", a}, {"B", b}});
  ASSERT_EQ(r.rows(), 70u);
  EXPECT_EQ(r.index().timestamp(0), a->index().timestamp(0));
  EXPECT_EQ(r.index().timestamp(69), b->index().timestamp(59));
  EXPECT_EQ(r.at(59, "pct_above_ema50"), 50.0);   // both: A above, B below
  EXPECT_EQ(r.at(60, "pct_above_ema50"), 0.0);    // B alone, falling
  EXPECT_EQ(r.at(69, "breadth_score"), 0.0);
  const Frame up = compute_us_market_breadth(PoolQuotes{{"A", a}, {"B2", nullptr}});
  EXPECT_EQ(up.at(59, "breadth_score"), 100.0);
}

TEST(UsMarketBreadth, ATableWithoutASingleCloseHasNoReading) {
  // A falling symbol alone is below both averages: 0 on every date. A blank table beside it,
  // on dates of its own too, neither raises nor adds dates or votes.
  const auto down = shared(closes(60, 100, -1, "2024-01-01"));
  for (const std::size_t n : {std::size_t{50}, std::size_t{250}}) {
    auto blank = std::make_shared<Frame>(closes(n, 10, 1, "2023-06-01"));
    blank->set("close", Values(n, kNaN));
    const Frame alone = compute_us_market_breadth(PoolQuotes{{"BLANK", blank}});
    EXPECT_EQ(alone.rows(), 0u) << n;
    EXPECT_EQ(alone.num_columns(), 0u) << n;
    const Frame r = compute_us_market_breadth(PoolQuotes{{"A", blank}, {"DOWN", down}});
    ASSERT_EQ(r.rows(), 60u) << n;
    EXPECT_EQ(r.index(), down->index()) << n;
    for (const char* col : {"pct_above_ema50", "pct_above_ema200", "breadth_score"})
      for (double x : r.values(col)) ASSERT_EQ(x, 0.0) << n << " " << col;
  }
}

TEST(UsMarketBreadth, SamplePoolStaysInRange) {
  PoolQuotes pool;
  for (const char* s : {"SPY", "QQQ", "IWM", "DIA", "XLK", "XLE", "XLC"}) pool.emplace(s, shared(sample_us(s)));
  const Frame r = compute_us_market_breadth(pool);
  EXPECT_EQ(r.rows(), pool.at("SPY")->rows());  // SPY and QQQ span the whole history
  for (const char* col : {"pct_above_ema50", "pct_above_ema200", "breadth_score"})
    for (double x : r.values(col)) {
      ASSERT_GE(x, 0.0);
      ASSERT_LE(x, 100.0);
    }
}

}  // namespace
}  // namespace velora::us_mood
