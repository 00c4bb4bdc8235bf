#include "velora/mood_thermometer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qfeed/in_memory_provider.hpp"
#include "qfeed/local_folder_provider.hpp"
#include "qfeed/provider.hpp"
#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/mood_data/internal.hpp"

namespace velora::mood_thermometer {
namespace {

namespace fs = std::filesystem;
using Values = std::vector<double>;
using mood_data::SentimentConfigFields;
using testing::TempDir;

std::vector<Timestamp> weekdays(const char* first, std::size_t n) {
  std::vector<Timestamp> out;
  for (Timestamp t = time::parse_date(first); out.size() < n; t = time::add_days(t, 1))
    if (time::weekday(t) < 5) out.push_back(t);
  return out;
}

std::vector<Timestamp> weekdays_between(const char* first, const char* last) {
  std::vector<Timestamp> out;
  for (Timestamp t = time::parse_date(first); t <= time::parse_date(last); t = time::add_days(t, 1))
    if (time::weekday(t) < 5) out.push_back(t);
  return out;
}

template <class Fn>
Series series_of(std::size_t n, Fn fn) {
  Values v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = fn(i);
  return Series(Index(weekdays("2024-01-01", n)), std::move(v));
}

// ---- weights ------------------------------------------------------------------------------

SentimentConfig with_weights(mood_data::Weights w) {
  SentimentConfigFields f;
  f.weights = std::move(w);
  return SentimentConfig(f);
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no ValueError";
}

TEST(ValidateWeights, KeysInAnyOrderAndSumWithinTolerance) {
  EXPECT_NO_THROW(_validate_weights(DEFAULT_CONFIG));
  EXPECT_NO_THROW(_validate_weights(with_weights(
      {{"positioning", 0.1}, {"volatility", 0.2}, {"turnover", 0.3}, {"momentum", 0.2}, {"breadth", 0.2}})));
  EXPECT_NO_THROW(_validate_weights(with_weights(
      {{"breadth", 0.5 + 5e-10}, {"momentum", 0.5}, {"turnover", 0}, {"volatility", 0}, {"positioning", 0}})));
  // Single weights are not examined.
  EXPECT_NO_THROW(_validate_weights(with_weights(
      {{"breadth", 1.5}, {"momentum", -0.5}, {"turnover", 0}, {"volatility", 0}, {"positioning", 0}})));
}

TEST(ValidateWeights, Messages) {
  EXPECT_EQ(error_of([] {
              _validate_weights(with_weights({{"breadth", 0.4}, {"momentum", 0.3}, {"turnover", 0.2}, {"positioning", 0.1}}));
            }),
            "weights 键必须为 ('breadth', 'momentum', 'turnover', 'volatility', 'positioning'),"
            "实际 ['breadth', 'momentum', 'positioning', 'turnover']");
  EXPECT_NE(error_of([] {
              _validate_weights(with_weights({{"breadth", 0.4}, {"momentum", 0.3}, {"turnover", 0.2},
                                              {"volatility", 0.0}, {"positioning", 0.1}, {"extra", 0.0}}));
            }).find("'extra'"),
            std::string::npos);
  EXPECT_EQ(error_of([] {
              _validate_weights(with_weights(
                  {{"breadth", 0.0}, {"momentum", 1.000001}, {"turnover", 0}, {"volatility", 0}, {"positioning", 0}}));
            }),
            "weights 之和必须为 1.0,实际 1.000001");
}

// ---- zones ----------------------------------------------------------------------------------

TEST(TemperatureZones, ZoneDescriptionAndStateAtTheEdges) {
  const struct {
    double temp;
    std::size_t zone_row;
    std::string_view state;
  } cases[] = {
      {20.0, 0, "ICE_COLD"}, {20.01, 1, "COLD"},     {40.0, 1, "COLD"},      {60.0, 2, "NEUTRAL"},
      {79.99, 3, "HOT"},     {80.0, 4, "HOT"},       {80.01, 4, "OVERHEAT"}, {-3.0, 0, "ICE_COLD"},
      {130.0, 4, "OVERHEAT"}, {kNaN, 4, "OVERHEAT"},
  };
  for (const auto& c : cases) {
    const ZoneDescription d = get_sentiment_zone_desc(c.temp);
    EXPECT_EQ(d.zone_title, SENTIMENT_ZONES[c.zone_row].zone_title) << c.temp;
    EXPECT_EQ(d.action_advice, SENTIMENT_ZONES[c.zone_row].action_advice) << c.temp;
    EXPECT_EQ(classify_temperature(c.temp), c.state) << c.temp;
  }
}

TEST(TemperatureZones, FullDescriptionRoundsFromTheExactDouble) {
  EXPECT_EQ(get_sentiment_zone_desc(12.25).full_description,
            std::string(SENTIMENT_ZONES[0].zone_title) + " (12.2度) - " + std::string(SENTIMENT_ZONES[0].action_advice));
  EXPECT_NE(get_sentiment_zone_desc(0.05).full_description.find(" (0.1度) - "), std::string::npos);
  EXPECT_NE(get_sentiment_zone_desc(kNaN).full_description.find(" (nan度) - "), std::string::npos);
  EXPECT_EQ(std::string(SENTIMENT_ZONES[2].zone_title).substr(0, 7), "\u2601\uFE0F ");
  EXPECT_EQ(SENTIMENT_ZONES[4].upper_bound, 100.0);
}

TEST(TemperatureZones, ThresholdsAreUsedAsGiven) {
  EXPECT_EQ(classify_temperature(75, {10, 30, 70, 90}), "HOT");
  EXPECT_EQ(get_sentiment_zone_desc(75).zone_title, SENTIMENT_ZONES[3].zone_title);
  EXPECT_EQ(classify_temperature(85, {10, 30, 70, 90}), "HOT");
  EXPECT_EQ(classify_temperature(50, {80, 60, 40, 20}), "ICE_COLD");
}

// ---- rolling quantile -----------------------------------------------------------------------

TEST(RollingQuantile, ConstantAndRisingSeries) {
  const Series flat = _rolling_quantile(series_of(300, [](std::size_t) { return 3.0; }), 250);
  for (double x : flat.values()) ASSERT_EQ(x, 0.5);

  const Series up = _rolling_quantile(series_of(300, [](std::size_t i) { return double(i); }), 250);
  for (std::size_t t = 0; t < 25; ++t) EXPECT_EQ(up[t], 0.5) << t;
  EXPECT_DOUBLE_EQ(up[25], 25.5 / 26);
  for (std::size_t t = 25; t < 250; ++t) EXPECT_DOUBLE_EQ(up[t], (t + 0.5) / (t + 1)) << t;
  for (std::size_t t = 250; t < 300; ++t) EXPECT_DOUBLE_EQ(up[t], 249.5 / 250) << t;
}

TEST(RollingQuantile, MissingRowsCountInTheDivisor) {
  const Series late = _rolling_quantile(series_of(300, [](std::size_t i) { return i < 240 ? kNaN : double(i); }), 250);
  for (std::size_t t = 0; t <= 264; ++t) EXPECT_EQ(late[t], 0.5) << t;
  EXPECT_DOUBLE_EQ(late[265], 25.5 / 250);
  EXPECT_DOUBLE_EQ(late[266], 26.5 / 250);
  EXPECT_DOUBLE_EQ(late[299], 59.5 / 250);

  // A missing value of its own, with enough values around: neither below nor equal.
  const Series gap = _rolling_quantile(series_of(60, [](std::size_t i) { return i == 50 ? kNaN : double(i % 7); }), 250);
  EXPECT_EQ(gap[50], 0.0);
  // Row 51 (value 2) among rows 0..51 with 51 present: 15 below (0 and 1, the missing row 50
  // held a 1), 8 equal, 52 rows.
  EXPECT_DOUBLE_EQ(gap[51], (15 + 0.5 * 8) / 52);
}

TEST(RollingQuantile, ShortWindowsWarmUpOverFiveValues) {
  const Series r = _rolling_quantile(series_of(20, [](std::size_t i) { return double(i); }), 10);
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(r[t], 0.5);
  EXPECT_DOUBLE_EQ(r[4], 4.5 / 5);
  EXPECT_DOUBLE_EQ(r[15], 9.5 / 10);
  const Series w40 = _rolling_quantile(series_of(30, [](std::size_t i) { return double(i); }), 40);
  EXPECT_EQ(w40[18], 0.5);  // 19 values, 20 needed
  EXPECT_DOUBLE_EQ(w40[19], 19.5 / 20);
  EXPECT_THROW(_rolling_quantile(series_of(5, [](std::size_t) { return 1.0; }), 0), ValueError);
}

TEST(RollingQuantile, DatesOutOfOrderAreRefusedRowNumbersPass) {
  // Each row ranks against the rows before it: newest first, a rising series would read as a
  // falling one without a word.
  const Series up = series_of(30, [](std::size_t i) { return double(i); });
  std::vector<Timestamp> dates = up.index().timestamps();
  Values values = up.to_vector();
  const Series reversed(Index(std::vector<Timestamp>(dates.rbegin(), dates.rend())),
                        Values(values.rbegin(), values.rend()));
  EXPECT_EQ(error_of([&] { _rolling_quantile(reversed, 10); }),
            "s: dates must ascend, but row 1 (2024-02-08) comes after row 0 (2024-02-09)");
  dates[3] = dates[2];
  EXPECT_EQ(error_of([&] { _rolling_quantile(Series(Index(dates), values), 10); }),
            "s: the date 2024-01-03 is repeated (rows 2 and 3); a day has one bar");
  // Row numbers carry no dates: read as given.
  const Series numbered(Index::range(30), values);
  EXPECT_EQ(_rolling_quantile(numbered, 10).to_vector(), _rolling_quantile(up, 10).to_vector());
}

// ---- raw factors ------------------------------------------------------------------------------

// Three ETFs over 30 weekdays: A rises by 1 a day from 10, B falls by 1 a day from 50, C stays
// at 20 and has no bar on row 10. Highs and lows 1 % around the close; volume
// 1000, with a surge of A on row 25.
struct Pool {
  Frame close, high, low, volume;
  Series index_volume;
};

Pool small_pool() {
  const std::size_t n = 30;
  const Index dates(weekdays("2024-01-01", n));
  Values a(n), b(n), c(n, 20.0);
  for (std::size_t i = 0; i < n; ++i) a[i] = 10.0 + double(i), b[i] = 50.0 - double(i);
  c[10] = kNaN;
  auto scaled = [](const Values& v, double f) {
    Values out(v);
    for (double& x : out) x *= f;
    return out;
  };
  Pool p;
  p.close = Frame(dates, {{"A", a}, {"B", b}, {"C", c}});
  p.high = Frame(dates, {{"A", scaled(a, 1.01)}, {"B", scaled(b, 1.01)}, {"C", scaled(c, 1.01)}});
  p.low = Frame(dates, {{"A", scaled(a, 0.99)}, {"B", scaled(b, 0.99)}, {"C", scaled(c, 0.99)}});
  Values va(n, 1000.0), vb(n, 1000.0), vc(n, 1000.0);
  va[25] = 5000.0;
  vc[10] = kNaN;
  p.volume = Frame(dates, {{"A", va}, {"B", vb}, {"C", vc}});
  // The index starts on row 5 and has one date after the pool's last; its volume doubles on
  // row 27 and triples on row 28.
  std::vector<Timestamp> idx(dates.timestamps().begin() + 5, dates.timestamps().end());
  idx.push_back(time::add_days(idx.back(), 3));
  Values iv(idx.size(), 1e6);
  iv[27 - 5] = 2e6;
  iv[28 - 5] = 3e6;
  p.index_volume = Series(Index(idx), iv);
  return p;
}

double sample_sd(const Values& v) {
  double m = 0;
  for (double x : v) m += x;
  m /= double(v.size());
  double ss = 0;
  for (double x : v) ss += (x - m) * (x - m);
  return std::sqrt(ss / double(v.size() - 1));
}

TEST(FactorRaws, FirstRowsAndWarmUps) {
  const Pool p = small_pool();
  const FactorSeries f = compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_volume);
  ASSERT_EQ(f.items.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(f.items[k].first, FACTOR_KEYS[k]);
  EXPECT_EQ(f.at("breadth")[0], 0.0);
  EXPECT_EQ(f.at("momentum")[0], 0.0);
  EXPECT_TRUE(std::isnan(f.at("volatility")[13]));
  EXPECT_FALSE(std::isnan(f.at("volatility")[14]));
  EXPECT_TRUE(std::isnan(f.at("positioning")[18]));
  EXPECT_FALSE(std::isnan(f.at("positioning")[19]));
  EXPECT_THROW(f.at("mood"), KeyError);
}

TEST(FactorRaws, BreadthAndMomentumShares) {
  const Pool p = small_pool();
  const FactorSeries f = compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_volume);
  // Row 1: A +10 %, B -2 %, C 0: one of three up.
  const Values r1 = {0.1, 49.0 / 50.0 - 1.0, 0.0};
  const double mean1 = (r1[0] + r1[1] + r1[2]) / 3.0;
  EXPECT_NEAR(f.at("breadth")[1], 0.7 / 3.0 + 0.3 * std::clamp(mean1 / sample_sd(r1), -2.0, 2.0), 1e-12);
  // Row 10: C has no bar (counts as not up, left out of the mean); row 11 compares with it.
  for (std::size_t row : {10u, 11u}) {
    const Values r = {1.0 / (9.0 + row), (50.0 - row) / (51.0 - row) - 1.0};
    const double m = (r[0] + r[1]) / 2.0;
    EXPECT_NEAR(f.at("breadth")[row], 0.7 / 3.0 + 0.3 * std::clamp(m / sample_sd(r), -2.0, 2.0), 1e-12) << row;
  }
  // Momentum: only A is up over 5 and 20 rows, once those changes exist.
  EXPECT_EQ(f.at("momentum")[4], 0.0);
  EXPECT_DOUBLE_EQ(f.at("momentum")[5], 0.4 / 3.0);
  EXPECT_DOUBLE_EQ(f.at("momentum")[20], 0.4 / 3.0 + 0.6 / 3.0);
}

TEST(FactorRaws, SingleChangeOfTheDayGivesNoDispersion) {
  Pool p = small_pool();
  p.close.values("B")[3] = kNaN;  // row 3: only A has a change
  p.close.values("C")[3] = kNaN;
  const FactorSeries f = compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_volume);
  EXPECT_DOUBLE_EQ(f.at("breadth")[3], 0.7 / 3.0);
}

TEST(FactorRaws, TurnoverSpansTheIndexDatesAndCapsMarketVolume) {
  const Pool p = small_pool();
  const Series t = compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_volume).at("turnover");
  ASSERT_EQ(t.size(), 31u);  // the pool's 30 dates and the index's extra one
  EXPECT_TRUE(std::isnan(t[24]));  // the index mean needs 20 earlier rows: from pool row 25
  EXPECT_TRUE(std::isnan(t[30]));  // no pool row on the index's extra date
  // Row 25: market volume at its mean; A surges (5000 > 1.5 x 1200) while rising.
  EXPECT_DOUBLE_EQ(t[25], 0.3 / 3.0 + 0.3 / 3.0);
  EXPECT_DOUBLE_EQ(t[26], 0.0);
  EXPECT_DOUBLE_EQ(t[27], 0.4);  // twice the mean
  EXPECT_DOUBLE_EQ(t[28], 0.4);  // capped
}

TEST(FactorRaws, TurnoverTermsAddUpLeftToRight) {
  // Market volume 1.1 x its mean on row 25, where A surges while rising: the three terms are
  // added in the formula's order, which at 1.1 differs from adding the two shares first.
  Pool p = small_pool();
  p.index_volume.values()[25 - 5] = 1.1e6;
  const Series t = compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_volume).at("turnover");
  const double share = 1.0 / 3.0;
  EXPECT_EQ(t[25], 0.4 * std::clamp(1.1e6 / 1e6 - 1.0, 0.0, 1.0) + 0.3 * share + 0.3 * share);
}

TEST(FactorRaws, VolatilityAndPositioningSkipTheGappedEtf) {
  const Pool p = small_pool();
  const FactorSeries f = compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_volume);
  const Values atr_a = ta::ATR(p.high.values("A"), p.low.values("A"), p.close.values("A"), 14);
  const Values atr_b = ta::ATR(p.high.values("B"), p.low.values("B"), p.close.values("B"), 14);
  for (std::size_t i = 14; i < 30; ++i)
    EXPECT_NEAR(f.at("volatility")[i], (atr_a[i] / p.close.at(i, "A") + atr_b[i] / p.close.at(i, "B")) / 2.0, 1e-15);
  // Row 19: A stands at its high (dd = 1/1.01 - 1) and above its mean; B is below both; C's
  // window holds its gap.
  const double dd_a = 1.0 / 1.01 - 1.0;
  const double dd_b = p.close.at(19, "B") / (p.close.at(0, "B") * 1.01) - 1.0;
  EXPECT_NEAR(f.at("positioning")[19], 0.5 * std::clamp(1.0 + (dd_a + dd_b) / 2.0 / 0.2, 0.0, 1.0) + 0.5 / 3.0, 1e-12);
  // C's 20-row windows hold its gap up to the last row, so it stays out; B's window high is
  // now row 10's.
  EXPECT_NEAR(f.at("positioning")[29],
              0.5 * std::clamp(1.0 + (dd_a + p.close.at(29, "B") / (p.close.at(10, "B") * 1.01) - 1.0) / 2.0 / 0.2, 0.0, 1.0) +
                  0.5 / 3.0,
              1e-12);
}

TEST(FactorRaws, MissingColumnAndBadWeights) {
  Pool p = small_pool();
  Frame high = p.high;
  high.drop("B");
  EXPECT_THROW(compute_factor_raws(p.close, high, p.low, p.volume, p.index_volume), KeyError);
  EXPECT_THROW(compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_volume,
                                   with_weights({{"breadth", 1.0}})),
               ValueError);
}

// ---- generated pool -----------------------------------------------------------------------

// 40 ETFs from 2023-01-02 to 2024-06-28: random walks with a common market drift; ETF k starts
// k rows late for k < 5 (four late starters) and ETF 7 has no bar on 2024-03-15. Index bars for SH and SZ.
struct Generated {
  std::vector<std::string> codes;
  std::vector<qfeed::Bars> etfs;
  qfeed::Bars sh, sz;
};

qfeed::Bars walk(const std::vector<Timestamp>& dates, std::mt19937& rng, const std::vector<double>& market,
                 double start, double volume) {
  std::normal_distribution<double> noise(0.0, 0.01);
  std::uniform_real_distribution<double> spread(0.002, 0.015);
  qfeed::Bars b;
  b.dates = dates;
  double c = start;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    const double o = c;
    c = c * (1.0 + market[i] + noise(rng));
    b.open.push_back(o);
    b.close.push_back(c);
    b.high.push_back(std::max(o, c) * (1.0 + spread(rng)));
    b.low.push_back(std::min(o, c) * (1.0 - spread(rng)));
    b.volume.push_back(volume * (1.0 + 0.5 * std::abs(noise(rng)) * 100.0));
  }
  return b;
}

const Generated& generated() {
  static const Generated g = [] {
    Generated out;
    std::mt19937 rng(7);
    const auto dates = weekdays_between("2023-01-02", "2024-06-28");
    std::vector<double> market(dates.size());
    for (std::size_t i = 0; i < dates.size(); ++i) market[i] = 0.004 * std::sin(double(i) / 25.0);
    for (int k = 0; k < 40; ++k) {
      std::vector<Timestamp> d(dates.begin() + (k < 5 ? k : 0), dates.end());
      if (k == 7) d.erase(std::find(d.begin(), d.end(), time::parse_date("2024-03-15")));
      std::vector<double> m(market.end() - static_cast<long>(d.size()), market.end());
      char code[8];
      std::snprintf(code, sizeof code, "5100%02d", k + 1);
      out.codes.push_back(code);
      out.etfs.push_back(walk(d, rng, m, 1.0 + 0.1 * k, 1e6));
    }
    out.sh = walk(dates, rng, market, 3000.0, 3e10);
    out.sz = walk(dates, rng, market, 9000.0, 4e10);
    return out;
  }();
  return g;
}

std::shared_ptr<qfeed::InMemoryProvider> generated_provider() {
  auto p = std::make_shared<qfeed::InMemoryProvider>();
  const Generated& g = generated();
  std::string yaml = "etf:\n";
  for (std::size_t k = 0; k < g.codes.size(); ++k) {
    p->add_bars(g.codes[k], g.etfs[k]);
    yaml += "- '" + g.codes[k] + "'\n";
  }
  p->add_bars("sh.000001", g.sh);
  p->add_bars("sz.399001", g.sz);
  p->set_profile("cn", yaml);
  return p;
}

// Wide tables of the generated pool on the union of dates.
Pool generated_tables(std::size_t rows = 0, std::size_t drop_on_last = 0) {
  const Generated& g = generated();
  std::map<std::string, Series> c, h, l, v;
  for (std::size_t k = 0; k < g.codes.size(); ++k) {
    const auto& b = g.etfs[k];
    const Index ix(b.dates);
    c.emplace(g.codes[k], Series(ix, b.close));
    h.emplace(g.codes[k], Series(ix, b.high));
    l.emplace(g.codes[k], Series(ix, b.low));
    v.emplace(g.codes[k], Series(ix, b.volume));
  }
  Pool p{wide_table(c, g.codes), wide_table(h, g.codes), wide_table(l, g.codes), wide_table(v, g.codes),
         Series(Index(g.sh.dates), g.sh.volume)};
  if (rows) {
    p.close = p.close.head(rows), p.high = p.high.head(rows), p.low = p.low.head(rows), p.volume = p.volume.head(rows);
    for (std::size_t k = 0; k < drop_on_last; ++k) p.close.values(g.codes[k])[rows - 1] = kNaN;
  }
  return p;
}

// ---- thermometer series -----------------------------------------------------------------------

TEST(SentimentSeries, TableLayoutOnThePoolDates) {
  const Pool p = generated_tables();
  const Frame s = compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_volume);
  EXPECT_EQ(s.columns(), (std::vector<std::string>{"temp", "state", "direction", "confidence", "n_etf", "breadth",
                                                   "momentum", "turnover", "volatility", "positioning"}));
  EXPECT_TRUE(s.index() == p.close.index());
  EXPECT_EQ(s.ints("n_etf")[0], 36);  // four ETFs start late
  EXPECT_EQ(s.ints("n_etf").back(), 40);
  std::set<std::string> directions;
  for (std::size_t i = 0; i < s.rows(); ++i) {
    const double t = s.at(i, "temp");
    ASSERT_GE(t, 0.0);
    ASSERT_LE(t, 100.0);
    ASSERT_EQ(t, round_half_even(t, 1));
    directions.insert(s.text("direction")[i]);
    for (std::string_view k : FACTOR_KEYS) {
      ASSERT_GE(s.at(i, k), 0.0);
      ASSERT_LT(s.at(i, k), 100.0);
    }
  }
  EXPECT_EQ(directions, (std::set<std::string>{"cooling", "flat", "warming"}));
  // The first rows are warm-up: every factor scores 50 and so does the temperature.
  for (std::string_view k : FACTOR_KEYS) EXPECT_EQ(s.at(0, k), 50.0) << k;
  EXPECT_EQ(s.at(0, "temp"), 50.0);
  EXPECT_EQ(s.text("state")[0], "NEUTRAL");
}

TEST(SentimentSeries, ShortPoolReadsFiftyWithConfidence) {
  // 125 rows under the 250-row window, 30 of 40 closes on the last row: 0.75 x 0.5 = 0.375,
  // reported as 0.38 (halves to even at two decimals).
  const Pool p = generated_tables(125, 10);
  SentimentConfigFields f;
  f.min_history = 126;
  const Frame s = compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_volume, SentimentConfig(f));
  for (std::size_t i = 0; i < s.rows(); ++i) {
    ASSERT_EQ(s.at(i, "temp"), 50.0);
    ASSERT_EQ(s.text("state")[i], "NEUTRAL");
    ASSERT_EQ(s.text("direction")[i], "flat");
  }
  EXPECT_EQ(s.ints("n_etf").back(), 30);
  EXPECT_EQ(s.values("confidence").back(), 0.38);
  // Factor scores are still computed.
  bool moved = false;
  for (double x : s.values("breadth")) moved |= x != 50.0;
  EXPECT_TRUE(moved);

  // With exactly min_history rows the weighted sum is used.
  f.min_history = 125;
  const Frame w = compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_volume, SentimentConfig(f));
  moved = false;
  for (double x : w.values("temp")) moved |= x != 50.0;
  EXPECT_TRUE(moved);
}

TEST(SentimentSeries, TemperatureIsTheWeightedScoreSum) {
  const Pool p = generated_tables();
  const Frame s = compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_volume);
  // Default weights 0.35, 0.25, 0.2, 0, 0.2 over scores rounded to one decimal.
  for (std::size_t i = 0; i < s.rows(); ++i) {
    const double sum = 0.35 * s.at(i, "breadth") + 0.25 * s.at(i, "momentum") + 0.2 * s.at(i, "turnover") +
                       0.2 * s.at(i, "positioning");
    ASSERT_NEAR(s.at(i, "temp"), sum, 0.1) << i;
    // The state is decided before rounding, so only a rounded value on an edge may differ.
    const double t = s.at(i, "temp");
    if (t != 20.0 && t != 40.0 && t != 60.0 && t != 80.0) {
      ASSERT_EQ(s.text("state")[i], classify_temperature(t)) << i;
    }
  }
}

TEST(SentimentSeries, SmoothingWithSpanTwo) {
  const Pool p = generated_tables();
  SentimentConfigFields f;
  const Frame raw = compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_volume, SentimentConfig(f));
  f.smooth_span = 2;
  const Frame smooth = compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_volume, SentimentConfig(f));
  // Each value is a third of the previous plus two thirds of the new raw one; both tables are
  // rounded to one decimal, so the recursion holds within rounding.
  EXPECT_EQ(smooth.at(0, "temp"), raw.at(0, "temp"));
  for (std::size_t i = 1; i < raw.rows(); ++i)
    ASSERT_NEAR(smooth.at(i, "temp"), smooth.at(i - 1, "temp") / 3.0 + 2.0 * raw.at(i, "temp") / 3.0, 0.1) << i;
}

TEST(SentimentSeries, BadWeightsEndTheCall) {
  const Pool p = generated_tables(30);
  EXPECT_THROW(compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_volume,
                                        with_weights({{"breadth", 0.5}, {"momentum", 0.5}})),
               ValueError);
}

// ---- snapshot ---------------------------------------------------------------------------------

using velora::testing::ScopedEnv;

// A temporary VX_HOME, the generated pool behind qfeed and today fixed at 2024-06-28.
class Snapshot : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp.path() / "user").string()};
  ScopedEnv vx_home{"VX_HOME", (tmp.path() / "vx").string()};
  ScopedEnv vx_cache{"VX_CACHE_DIR", std::nullopt};
  time::ScopedClock clock{time::parse_date("2024-06-28") + std::chrono::hours(16)};
  std::shared_ptr<qfeed::InMemoryProvider> provider = generated_provider();
  qfeed::ScopedProvider scoped{provider};

  fs::path cache_csv(const SentimentConfig& cfg = DEFAULT_CONFIG) {
    return mood_data::_series_cache_files(cfg).csv;
  }
  std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(Snapshot, ComputesStoresAndReusesTheSeries) {
  const Value r = compute_sentiment_snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "temperature", "state", "direction", "factors", "confidence", "n_etf"}));
  EXPECT_EQ(r["date"], "2024-06-28");
  EXPECT_EQ(r["n_etf"], 40);
  EXPECT_TRUE(r["n_etf"].is_number_integer());
  EXPECT_EQ(r["confidence"], 1.0);
  const double t = r["temperature"].get<double>();
  EXPECT_EQ(r["state"], classify_temperature(t));
  std::vector<std::string> factor_names;
  for (const auto& [k, v] : r["factors"].items()) {
    factor_names.push_back(k);
    EXPECT_TRUE(v.is_number_integer());
  }
  EXPECT_EQ(factor_names, std::vector<std::string>(FACTOR_KEYS.begin(), FACTOR_KEYS.end()));
  ASSERT_TRUE(fs::exists(cache_csv()));
  EXPECT_EQ(cache_csv().parent_path().parent_path(), tmp.path() / "vx" / "sentiment");

  // A second call is served by the cache: the market-data library is not asked again.
  const int calls = provider->calls("sh.510001");
  const Value again = compute_sentiment_snapshot();
  EXPECT_EQ(again, r);
  EXPECT_EQ(provider->calls("sh.510001"), calls);
  // An earlier day of the cached table too, read as its own row.
  const Value earlier = compute_sentiment_snapshot({.date = "2024-05-06"});
  EXPECT_EQ(earlier["date"], "2024-05-06");
  EXPECT_EQ(provider->calls("sh.510001"), calls);
}

TEST_F(Snapshot, CacheDirectoryWithANulByteIsRefused) {
  const fs::path bad = tmp.path() / std::string("cache\0more", 10);
  EXPECT_THROW(compute_sentiment_snapshot({.cache_dir = bad}), ValueError);
  EXPECT_FALSE(fs::exists(tmp.path() / "cache"));
  EXPECT_EQ(provider->calls("sh.510001"), 0);  // refused before any load
}

TEST_F(Snapshot, CacheMissReloadsAndRewrites) {
  compute_sentiment_snapshot({.date = "2024-06-20"});  // the load ends on the date asked about
  const auto cached = mood_data::_load_series_cache(DEFAULT_CONFIG);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->index().label_text(cached->rows() - 1), "2024-06-20");
  const int calls = provider->calls("sh.510001");
  const Value r = compute_sentiment_snapshot();  // today is not in the cached table
  EXPECT_EQ(r["date"], "2024-06-28");
  EXPECT_GT(provider->calls("sh.510001"), calls);
  EXPECT_EQ(mood_data::_load_series_cache(DEFAULT_CONFIG)->rows(), cached->rows() + 6);
}

TEST_F(Snapshot, CacheOffOrAnotherPoolLeavesTheFileAlone) {
  compute_sentiment_snapshot();
  const std::string before = file_text(cache_csv());
  const Value off = compute_sentiment_snapshot({.date = "2024-06-21", .use_cache = false});
  EXPECT_EQ(off["date"], "2024-06-21");
  EXPECT_EQ(file_text(cache_csv()), before);
  // A run over other codes neither reads the cached table of the configured pool nor replaces it.
  SentimentConfigFields f;
  f.min_etf_per_day = 5;
  const SentimentConfig cfg(f);
  compute_sentiment_snapshot({.config = cfg});
  const std::string pool_file = file_text(cache_csv(cfg));
  const Generated& g = generated();
  const Value few = compute_sentiment_snapshot(
      {.config = cfg, .codes = std::vector<std::string>(g.codes.begin() + 30, g.codes.end())});
  EXPECT_EQ(few["n_etf"], 10);
  EXPECT_EQ(file_text(cache_csv(cfg)), pool_file);
}

TEST_F(Snapshot, DailyDateMustBeATradingDay) {
  try {
    compute_sentiment_snapshot({.date = "2024-06-29"});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "2024-06-29 不是交易日 (数据范围 2023-01-02 ~ 2024-06-28)") << e.what();
  }
}

// A two-row thermometer table given by the caller.
Frame given_table(double n_etf, double breadth) {
  Frame t(Index(std::vector<Timestamp>{time::parse_date("2024-03-04"), time::parse_date("2024-03-05")}));
  t.set("temp", Values{61.25, 44.35});
  t.set_text("state", {"HOT", "NEUTRAL"});
  t.set_text("direction", {"warming", "flat"});
  t.set("confidence", Values{0.9, 0.95});
  t.set("n_etf", Values{40, n_etf});
  t.set("breadth", Values{42.5, breadth});
  t.set("momentum", Values{43.5, 50});
  t.set("turnover", Values{0.4, 99.5});
  t.set("volatility", Values{50, 50});
  t.set("positioning", Values{50, 50});
  return t;
}

TEST_F(Snapshot, WeeklyDateMovesToTheWeekOnOrBeforeIt) {
  SentimentConfigFields f;
  f.freq = "W";
  const SentimentConfig weekly(f);
  EXPECT_EQ(compute_sentiment_snapshot({.date = "2024-06-26", .config = weekly})["date"], "2024-06-21");
  // Another spelling of the date never matches a row but is read as a date.
  EXPECT_EQ(compute_sentiment_snapshot({.date = "2024-6-29", .config = weekly, .end = "2024-06-28"})["date"],
            "2024-06-28");
  const Frame two = given_table(40, 10);
  try {
    compute_sentiment_snapshot({.date = "2024-03-01", .series = std::make_shared<const Frame>(two), .config = weekly});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "2024-03-01 早于最小周线交易日 (数据范围 2024-03-04 ~ 2024-03-05)");
  }
}

TEST_F(Snapshot, GivenTableIsReadAsIs) {
  const Frame t = given_table(35, 10);
  const Value r = compute_sentiment_snapshot({.date = "2024-03-04", .series = std::make_shared<const Frame>(t)});
  EXPECT_EQ(r["temperature"], 61.2);
  EXPECT_EQ(r["state"], "HOT");
  EXPECT_EQ(r["factors"]["breadth"], 42);
  EXPECT_EQ(r["factors"]["momentum"], 44);
  EXPECT_EQ(r["factors"]["turnover"], 0);
  EXPECT_EQ(r["confidence"], 0.9);
  EXPECT_FALSE(fs::exists(cache_csv()));
  EXPECT_EQ(provider->calls("sh.510001"), 0);
  // Without a date: the last row.
  const Value last = compute_sentiment_snapshot({.series = std::make_shared<const Frame>(t)});
  EXPECT_EQ(last["date"], "2024-03-05");
  EXPECT_EQ(last["factors"]["turnover"], 100);
  // The temperature is rounded from the exact double: 4.35 and 0.35 lie just below their ties.
  for (const auto& [temp, shown] : {std::pair{4.35, 4.3}, {0.35, 0.3}, {44.35, 44.4}, {0.25, 0.2}}) {
    Frame other = t;
    other.values("temp")[1] = temp;
    EXPECT_EQ(compute_sentiment_snapshot({.series = std::make_shared<const Frame>(other)})["temperature"], shown)
        << temp;
  }
}

TEST_F(Snapshot, RowRefusals) {
  const Frame few = given_table(12, 10);
  try {
    compute_sentiment_snapshot({.series = std::make_shared<const Frame>(few), .end = "2024-03-08"});
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "2024-03-08 有效 ETF 仅 12 只,低于最低要求 30");
  }
  const Frame empty_factor = given_table(40, kNaN);
  EXPECT_THROW(compute_sentiment_snapshot({.series = std::make_shared<const Frame>(empty_factor)}), ValueError);
  // Numbers no integer can hold are refused, not converted.
  const Frame huge_factor = given_table(40, 1e300);
  EXPECT_THROW(compute_sentiment_snapshot({.series = std::make_shared<const Frame>(huge_factor)}), ValueError);
  const Frame huge_count = given_table(1e20, 10);
  EXPECT_THROW(compute_sentiment_snapshot({.series = std::make_shared<const Frame>(huge_count)}), ValueError);
}

TEST(SnapshotSample, BundledSamplePool) {
  TempDir tmp;
  ScopedEnv vx_home{"VX_HOME", (tmp.path() / "vx").string()};
  ScopedEnv vx_cache{"VX_CACHE_DIR", std::nullopt};
  qfeed::ScopedProvider scoped(std::make_shared<qfeed::LocalFolderProvider>(testing::source_path("data/sample")));
  SentimentConfigFields f;
  f.min_etf_per_day = 12;
  // The SZ index file ends on 2024-11-18, so the combined market volume ends there too.
  const Value r = compute_sentiment_snapshot({.date = "2024-11-15", .config = SentimentConfig(f)});
  EXPECT_EQ(r["date"], "2024-11-15");
  EXPECT_EQ(r["n_etf"], 14);
  const double t = r["temperature"].get<double>();
  EXPECT_GT(t, 0.0);
  EXPECT_LT(t, 100.0);
  EXPECT_EQ(r["state"], classify_temperature(t));
  const auto table = mood_data::_load_series_cache(SentimentConfig(f));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->index().label_text(0), "2023-01-03");
}

// With its defaults the thermometer loads the configured pool and the market index from the
// start of display; the sample's Shenzhen index ends 2024-11-18, so the combined market volume
// cannot be had, and the refusal says which index ends where.
TEST(SnapshotSample, DefaultsOnTheSampleNameTheIndexThatEndsEarly) {
  TempDir tmp;
  ScopedEnv vx_home{"VX_HOME", (tmp.path() / "vx").string()};
  ScopedEnv vx_cache{"VX_CACHE_DIR", std::nullopt};
  const time::ScopedClock clock(time::parse_date("2025-11-17") + std::chrono::hours(16));
  qfeed::ScopedProvider scoped(std::make_shared<qfeed::LocalFolderProvider>(testing::source_path("data/sample")));
  try {
    compute_sentiment_snapshot();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "沪深两市成交额日期无法对齐，拒绝使用不完整的全市场成交额: 指数 SZ (sz.399001) lacks 242 of the 453 "
                 "dates of 指数 SH (sh.000001), the first 2024-11-19 (指数 SZ runs 2024-01-02 to 2024-11-18, "
                 "指数 SH 2024-01-02 to 2025-11-17)");
  }
}

// ---- dates ------------------------------------------------------------------------------------

std::string text_of(const Series& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += s.index().label_text(i) + "=" + shortest(s[i]) + ",";
  return out;
}

std::string text_of(const FactorSeries& f) {
  std::string out;
  for (const auto& [name, s] : f.items) out += name + ":" + text_of(s) + "\n";
  return out;
}

// Windows short enough for the small pool to score.
SentimentConfig small_pool_config() {
  SentimentConfigFields f;
  f.quantile_window = 20;
  f.min_history = 10;
  f.min_etf_per_day = 1;
  return SentimentConfig(f);
}

// The pool's tables, the index volume and a given thermometer table take dates ascending, one
// row a day, none missing: each operation answers for them in order or refuses them.
TEST(ThermometerDates, PoolTablesAndGivenSeriesTakeAscendingDates) {
  const Pool pool = small_pool();
  const SentimentConfig cfg = small_pool_config();
  using Compute = std::function<std::string(const Pool&)>;
  const std::vector<std::pair<const char*, Compute>> operations = {
      {"compute_factor_raws",
       [&](const Pool& p) {
         return text_of(compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_volume, cfg));
       }},
      {"compute_sentiment_series",
       [&](const Pool& p) {
         return compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_volume, cfg).to_csv();
       }},
  };
  const std::vector<std::pair<const char*, Frame Pool::*>> tables = {
      {"close", &Pool::close}, {"high", &Pool::high}, {"low", &Pool::low}, {"volume", &Pool::volume}};
  for (const auto& [op, compute] : operations) {
    for (const auto& [name, member] : tables)
      testing::expect_date_rule(std::string(op) + ", " + name, pool.*member,
                                [&, member = member, &compute = compute](const Frame& t) {
        Pool p = pool;
        p.*member = t;
        return compute(p);
      });
    Frame index_volume(pool.index_volume.index());
    index_volume.set("volume", pool.index_volume);
    testing::expect_date_rule(std::string(op) + ", index_volume", index_volume, [&, &compute = compute](const Frame& t) {
      Pool p = pool;
      p.index_volume = t["volume"];
      return compute(p);
    });
  }
  const Frame table = compute_sentiment_series(pool.close, pool.high, pool.low, pool.volume, pool.index_volume, cfg);
  testing::expect_date_rule("compute_sentiment_snapshot, series", table, [&](const Frame& t) {
    return compute_sentiment_snapshot({.series = std::make_shared<const Frame>(t), .config = cfg}).dump();
  });
}

// A file whose last line is an empty line of commas reads as a last row without a date. The
// refusal names that row as the caller counts it, the file's last, whether the file's dates
// are read into the index or stay a column on row numbers: no step reorders the rows first.
TEST(ThermometerDates, AFileEndingInAnEmptyLineNamesItsLastRow) {
  const Pool pool = small_pool();
  const SentimentConfig cfg = small_pool_config();
  const std::vector<std::pair<std::string, Frame Pool::*>> tables = {
      {"close", &Pool::close}, {"high", &Pool::high}, {"low", &Pool::low}, {"volume", &Pool::volume}};
  for (const auto& [name, member] : tables) {
    const Frame& given = pool.*member;
    // The table as a file: its rows, then one line of commas only.
    const Frame file = Frame::from_csv_text(given.to_csv() + std::string(given.num_columns(), ',') + "\n");
    ASSERT_EQ(file.rows(), given.rows() + 1);
    const std::string last = std::to_string(given.rows());
    const std::vector<std::pair<std::string, Frame>> forms = {
        {name + ": row " + last + " has no date", file},
        {name + " (column date): row " + last + " has no date", testing::on_row_numbers(file, "date")}};
    for (const auto& [message, table] : forms) {
      SCOPED_TRACE(message);
      Pool p = pool;
      p.*member = table;
      EXPECT_EQ(error_of([&] { compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_volume, cfg); }),
                message);
      EXPECT_EQ(error_of([&] { compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_volume, cfg); }),
                message);
    }
  }
}

}  // namespace
}  // namespace velora::mood_thermometer
