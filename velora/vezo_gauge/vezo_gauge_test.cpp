/*
 * Tests the vezo gauge from its small parts up to a full day's snapshot. The parts are zone
 * classification, the midpoint-rank rolling quantile, the daily macro table and score table built
 * by compute_vezo_series, and the snapshot built by compute_vezo_snapshot for a chosen date.
 * Synthetic pools come from random_pool with fixed seeds, so every run sees the same prices.
 * prepared() hand-builds six days whose scores, premiums and quotes sit on rounding edges and
 * ties. ScopedClock fixes "today", which decides whether a snapshot fetches premiums and quotes
 * from the scoped provider. The last test runs the whole path on the sample pool.
 */
#include "velora/vezo_gauge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qfeed/in_memory_provider.hpp"
#include "qfeed/provider.hpp"
#include "date_order.hpp"
#include "test_support.hpp"
#include "vezo_sample.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/value.hpp"
#include "velora/core/time.hpp"

namespace velora::vezo_gauge {
namespace {

using Values = std::vector<double>;
using vezo_feed::PremiumMap;
using vezo_feed::QuoteMap;
using vezo_feed::ScaleMap;
using vezo_feed::VezoPremium;
using vezo_feed::VezoQuote;

// Builds an Index of n consecutive weekdays from first. With the default Monday 2024-01-01 and n =
// 30, six full weeks end on Friday 2024-02-09; the out-of-order message below quotes exactly those
// last two dates.
Index weekdays(std::size_t n, const char* first = "2024-01-01") { return Index(testing::weekdays_from(first, n)); }

// Returns the what() text of any std::exception that fn throws, or "(no error)" when it returns
// normally. A message comparison then fails with a readable diff instead of passing by accident.
// Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- zones and the rolling quantile ------------------------------------------------------------

TEST(VezoGaugeZones, ClassificationAndDescription) {
  // One classification probe: t is the temperature, zone the expected zone, shown the bracketed
  // text expected inside full_desc.
  struct Case {
    double t;
    VezoZone zone;
    const char* shown;
  };
  // The inputs sit on edges. 20.0 is still ICE_COLD, so the first upper bound is inclusive. 20.04
  // already leaves it while still printing as 20.0, so zones come from the unrounded value and
  // only the display rounds to one decimal. Below 0 stays in the first zone. 150 and NaN both land
  // in EUPHORIA_TOP, since NaN fails every bound comparison.
  for (const Case& c : {Case{20.0, VezoZone::ICE_COLD, "(20.0度)"}, Case{20.04, VezoZone::PANIC_DIP, "(20.0度)"},
                        Case{37.46, VezoZone::PANIC_DIP, "(37.5度)"}, Case{-5.0, VezoZone::ICE_COLD, "(-5.0度)"},
                        Case{150.0, VezoZone::EUPHORIA_TOP, "(150.0度)"},
                        Case{kNaN, VezoZone::EUPHORIA_TOP, "(nan度)"}}) {
    const VezoTemperatureClass k = classify_vezo_temperature(c.t);
    EXPECT_EQ(k.zone_name, vezo_types::display_name(c.zone)) << c.t;
    EXPECT_EQ(k.advice, vezo_types::advice(c.zone)) << c.t;
    // full_desc is always zone name, a space, the bracketed one-decimal temperature, " - ", then
    // the advice.
    EXPECT_EQ(k.full_desc, k.zone_name + " " + c.shown + " - " + k.advice) << c.t;
  }
  // Pins the zone table: five zones, the first ending at 20, the third being the neutral zone used
  // for warm-up rows, the last ending at 100.
  ASSERT_EQ(VEZO_ZONES.size(), 5u);
  EXPECT_EQ(VEZO_ZONES[0].upper_bound, 20.0);
  EXPECT_EQ(VEZO_ZONES[2].display_name, "☁️ 中性平衡震荡 (结构轮动)");
  EXPECT_EQ(VEZO_ZONES[4].upper_bound, 100.0);
}

TEST(VezoGaugeQuantile, MidpointRankWithItsThresholds) {
  Values up(300), flat(300, 7.0);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<double>(i);
  // The input is 0..299 rising, ranked over a 250-row window. A row's rank is (values below it +
  // half the values equal to it) / rows in the window.
  const Series q = _rolling_quantile(Series(weekdays(300), up), 250);
  // Until the window holds 26 readings, every row reads the neutral 0.5.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(q[i], 0.5) << i;
  // Row 25 is the first ranked: 25 values below and itself equal gives (25 + 0.5) / 26.
  EXPECT_DOUBLE_EQ(q[25], 25.5 / 26.0);
  // From row 249 the window is full and the newest value is its maximum: (249 + 0.5) / 250 =
  // 0.998.
  for (std::size_t i = 249; i < 300; ++i) EXPECT_DOUBLE_EQ(q[i], 0.998) << i;
  const Series flat_q = _rolling_quantile(Series(weekdays(300), flat), 250);
  // In a constant series every value equals all the others, so the rank is (0 + n/2) / n = 0.5 on
  // each row.
  for (double x : flat_q.values()) EXPECT_EQ(x, 0.5);
  // Thresholds: window 20 needs 10 values, 11 and 10 need 5, 52 needs 26.
  for (const auto& [window, needed] : std::vector<std::pair<int, std::size_t>>{{20, 10}, {11, 5}, {10, 5}, {52, 26}}) {
    // r[needed - 2] is the last row with one reading too few, so it must still be 0.5. r[needed -
    // 1] is the first row with enough readings, so it must differ.
    const Series r = _rolling_quantile(Series(weekdays(60), Values(up.begin(), up.begin() + 60)), window);
    EXPECT_EQ(r[needed - 2], 0.5) << window;
    EXPECT_NE(r[needed - 1], 0.5) << window;
  }
  // A gap inside the window counts in the divisor only; a missing reading ranks 0.5 (the
  // thermometer's rule would give it 0.0).
  Values gappy(up.begin(), up.begin() + 40);
  // A NaN at row 30 tests both the missing reading itself and its effect on later rows' divisors.
  gappy[30] = kNaN;
  const Series g = _rolling_quantile(Series(weekdays(40), gappy), 20);
  EXPECT_EQ(g[30], 0.5);
  // Row 31 with window 20 covers rows 12..31. Values 12..29 are 18 below 31, plus half for itself,
  // gives 18.5. The divisor stays 20 even though row 30 is empty.
  EXPECT_DOUBLE_EQ(g[31], 18.5 / 20.0);  // 18 below in 20 rows, one of them missing
}

TEST(VezoGaugeQuantile, DatesOutOfOrderAreRefusedRowNumbersPass) {
  // Newest first, a rising reading would rank as a falling one without a word.
  Values up(30);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<double>(i);
  const std::vector<Timestamp> dates = weekdays(30).timestamps();
  // Dates and values are both reversed, so each date keeps its value but the rows run newest
  // first.
  const Series reversed(Index(std::vector<Timestamp>(dates.rbegin(), dates.rend())), Values(up.rbegin(), up.rend()));
  // The check stops at the first pair out of order and names both rows and their dates.
  EXPECT_EQ(error_of([&] { _rolling_quantile(reversed, 10); }),
            "series: dates must ascend, but row 1 (2024-02-08) comes after row 0 (2024-02-09)");
  // Row numbers carry no dates: read as given.
  EXPECT_EQ(_rolling_quantile(Series(Index::range(30), up), 10).to_vector(),
            _rolling_quantile(Series(weekdays(30), up), 10).to_vector());
}

// ---- series ------------------------------------------------------------------------------------

struct Pool {
  // One column per code on the shared date index, filled by random_pool and read by
  // compute_vezo_series.
  Frame open, high, low, close, volume;
  // Market volume on the same dates as the frames, named "volume".
  Series index_volume;
  // The pool's universe entries: code, name, category, and a fourth value that the snapshot shows
  // as retail_beta.
  std::vector<VezoUniverseItem> members;
};

// Deterministic pool for a seed: each code follows a geometric random walk. Codes are numbered
// from 510000, so the first is "510000", which later tests look up by name.
Pool random_pool(std::size_t codes, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0, 0.02);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Index dates = weekdays(n, "2022-01-03");
  Pool p{Frame(dates), Frame(dates), Frame(dates), Frame(dates), Frame(dates), {}, {}};
  for (std::size_t k = 0; k < codes; ++k) {
    const std::string code = std::to_string(510000 + k);
    Values o(n), h(n), l(n), c(n), v(n);
    // Starting price is drawn uniformly in [5, 15).
    double price = 5.0 + 10.0 * unit(rng);
    for (std::size_t i = 0; i < n; ++i) {
      // Open is the previous close, so opens and closes differ only by one day's step.
      o[i] = price;
      // The daily log step is N(0, 0.02) plus a small sine drift shifted by k, so codes move out
      // of phase and the top scores change from day to day.
      price *= std::exp(step(rng) + 0.002 * std::sin(static_cast<double>(i + k) / 9.0));
      c[i] = price;
      // High and low widen the open-close range by up to 1 %, so low <= open, close <= high always
      // holds.
      h[i] = std::max(o[i], c[i]) * (1.0 + 0.01 * unit(rng));
      l[i] = std::min(o[i], c[i]) * (1.0 - 0.01 * unit(rng));
      v[i] = 1e6 * (0.3 + unit(rng));
    }
    p.open.set(code, o), p.high.set(code, h), p.low.set(code, l), p.close.set(code, c), p.volume.set(code, v);
    // Categories alternate between two values by parity, and every third code gets 1.2 instead of
    // 1.0 as its fourth value.
    p.members.emplace_back(code, "ETF" + code, k % 2 ? "宽基" : "行业", k % 3 == 0 ? 1.2 : 1.0);
  }
  Values iv(n);
  // Index volume is drawn uniformly between 0.5e10 and 1.5e10.
  for (std::size_t i = 0; i < n; ++i) iv[i] = 1e10 * (0.5 + unit(rng));
  p.index_volume = Series(dates, iv, "volume");
  return p;
}

// Runs compute_vezo_series on a pool with its opens and members. A null cfg leaves the defaults,
// whose quantile window is 250.
VezoSeries series_of(const Pool& p, const VezoGaugeConfig* cfg = nullptr) {
  return compute_vezo_series(p.close, p.high, p.low, &p.open, p.volume, p.index_volume,
                             {.universe_items = &p.members, .config = cfg});
}

TEST(VezoGaugeSeries, TableLayoutTopCrowdingAndTheNeutralStart) {
  // Pairs of pool size and the number of top scores averaged into top_crowding. Across these cases
  // the count falls from 5 to 3 as the pool shrinks, and a 4-code pool still uses 3.
  for (const auto& [codes, top_n] : std::vector<std::pair<std::size_t, std::size_t>>{{56, 5}, {40, 4}, {39, 3}, {4, 3}}) {
    const Pool p = random_pool(codes, 40, 3);
    const VezoSeries s = series_of(p);
    // The macro table's column order is part of the contract.
    ASSERT_EQ(s.macro_df.columns(), (std::vector<std::string>{"temp", "zone", "raw_macro", "top_crowding", "hhi",
                                                               "overbought_ratio", "market_volume_ratio"}));
    ASSERT_TRUE(s.macro_df.index() == p.close.index());
    for (std::size_t i = 0; i < 40; ++i) {
      Values row;
      for (const auto& code : s.scores_df.columns()) row.push_back(s.scores_df.values(code)[i]);
      // Sorting through reverse iterators puts the scores in descending order, so row[0..top_n)
      // are the highest.
      std::sort(row.rbegin(), row.rend());
      double sum = 0.0;
      for (std::size_t k = 0; k < top_n; ++k) sum += row[k];
      EXPECT_NEAR(s.macro_df.values("top_crowding")[i], sum / static_cast<double>(top_n), 1e-9) << codes;
    }
    // The default window of 250 leaves every quantile at 0.5 for 25 rows.
    for (std::size_t i = 0; i < 25; ++i) {
      // During warm-up every component quantile is 0.5, so raw_macro is their weighted sum, 0.5.
      // Its own quantile is also 0.5, giving a temperature of 50 and the neutral zone,
      // VEZO_ZONES[2].
      EXPECT_EQ(s.macro_df.values("temp")[i], 50.0);
      EXPECT_NEAR(s.macro_df.values("raw_macro")[i], 0.5, 1e-12);
      EXPECT_EQ(s.macro_df.text("zone")[i], "☁️ 中性平衡震荡 (结构轮动)");
    }
  }
}

TEST(VezoGaugeSeries, ConcentrationOverboughtAndMarketVolume) {
  Pool p = random_pool(4, 60, 5);
  const auto codes = p.close.columns();
  for (const auto& c : codes) {
    // HHI is taken over each day's traded amount. On row 30 only the first code trades, so its
    // share is 1 and the HHI is 1.
    p.volume.values(c)[30] = c == codes[0] ? 5e6 : 0.0;  // one ETF carries the amount
    // Volume = 1e7 / close makes each code's amount close × volume exactly 1e7, so the four shares
    // are 1/4 and the HHI is 4 × (1/4)² = 0.25.
    p.volume.values(c)[31] = 1e7 / p.close.values(c)[31];  // equal amounts
    // A day with nothing traded gives HHI 0 rather than NaN.
    p.volume.values(c)[32] = 0.0;                             // nothing traded
  }
  const std::span<double> iv = p.index_volume.values();
  // A flat base of 1e9 makes the ratio on each later row easy to trace by hand.
  for (std::size_t i = 0; i < 60; ++i) iv[i] = 1e9;
  iv[40] = 1e10;  // ten times its base
  iv[41] = 1e8;
  const VezoSeries s = series_of(p);
  const Frame& m = s.macro_df;
  EXPECT_DOUBLE_EQ(m.values("hhi")[30], 1.0);
  EXPECT_NEAR(m.values("hhi")[31], 0.25, 1e-12);
  EXPECT_EQ(m.values("hhi")[32], 0.0);
  // The ratio's base is the mean of the previous up-to-20 days and needs at least 5 of them, so
  // rows 0..4 have no base and read NaN.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(m.values("market_volume_ratio")[i])) << i;
  // Row 5 divides 1e9 by a base of 1e9 (plus 1e-6), which is 1 within tolerance.
  EXPECT_NEAR(m.values("market_volume_ratio")[5], 1.0, 1e-12);
  // Row 40 gives 1e10 / 1e9 = 10, clamped to 3.
  EXPECT_EQ(m.values("market_volume_ratio")[40], 3.0);
  // Row 41's base covers rows 21..40: (19 × 1e9 + 1e10) / 20 = 1.45e9. The ratio 1e8 / 1.45e9 ≈
  // 0.07 is clamped to 0.5, which is why an exact comparison holds.
  EXPECT_EQ(m.values("market_volume_ratio")[41], 0.5);
  // Overbought: close more than 6 % above its unadjusted 20-span EMA, strictly.
  for (std::size_t i = 0; i < 60; ++i) {
    double count = 0;
    for (const auto& c : codes) {
      const std::span<const double> x = p.close.values(c);
      // The EMA is seeded with the first close and uses alpha = 2 / (20 + 1) with no bias
      // adjustment. It is recomputed from scratch for each row i.
      double ema = x[0];
      for (std::size_t j = 1; j <= i; ++j) ema = 2.0 / 21.0 * x[j] + 19.0 / 21.0 * ema;
      // A close exactly 6 % above its EMA does not count.
      count += (x[i] - ema) / ema > 0.06;
    }
    // The ratio is the count of overbought codes over the pool of four.
    EXPECT_DOUBLE_EQ(m.values("overbought_ratio")[i], count / 4.0) << i;
  }
}

TEST(VezoGaugeSeries, MacroWeightsAndWindows) {
  const Pool p = random_pool(6, 120, 9);
  // Builds a config with the given macro weights and quantile window.
  auto with = [&](vezo_feed::Weights w, std::int64_t window) {
    return VezoGaugeConfig({.quantile_window = window, .macro_weights = std::move(w)});
  };
  const VezoGaugeConfig base = with({{"top_crowding", 0.4}, {"hhi_concentration", 0.2}, {"overbought_ratio", 0.2},
                                     {"market_volume", 0.2}},
                                    30);
  // Doubling every weight doubles raw_macro on every row. Ranking keeps the order, so temperature
  // and zone must not change.
  const VezoGaugeConfig doubled = with({{"top_crowding", 0.8}, {"hhi_concentration", 0.4}, {"overbought_ratio", 0.4},
                                        {"market_volume", 0.4}},
                                       30);
  // market_volume is left out. Since raw_macro then matches base exactly, the missing component
  // still weighs 0.2.
  const VezoGaugeConfig lacking = with({{"top_crowding", 0.4}, {"hhi_concentration", 0.2}, {"overbought_ratio", 0.2}},
                                       30);
  const VezoSeries a = series_of(p, &base), b = series_of(p, &doubled), c = series_of(p, &lacking);
  EXPECT_EQ(to_vector(a.macro_df.values("temp")), to_vector(b.macro_df.values("temp")));
  EXPECT_EQ(a.macro_df.text("zone"), b.macro_df.text("zone"));
  EXPECT_EQ(to_vector(a.macro_df.values("raw_macro")), to_vector(c.macro_df.values("raw_macro")));
  // raw_macro is the weighted sum of the components' quantiles over the configured window.
  const Frame& m = a.macro_df;
  // The config keys hhi_concentration and market_volume feed the table's hhi and
  // market_volume_ratio columns. Each component is ranked over the configured 30 rows before
  // weighting.
  const Series want = 0.4 * _rolling_quantile(m.col("top_crowding"), 30) + 0.2 * _rolling_quantile(m.col("hhi"), 30) +
                      0.2 * _rolling_quantile(m.col("overbought_ratio"), 30) +
                      0.2 * _rolling_quantile(m.col("market_volume_ratio"), 30);
  for (std::size_t i = 0; i < 120; ++i) EXPECT_NEAR(m.values("raw_macro")[i], want[i], 1e-12) << i;
  // The temperature is the quantile of raw_macro over the same window, times 100.
  const Series temp = _rolling_quantile(m.col("raw_macro"), 30) * 100.0;
  EXPECT_EQ(to_vector(m.values("temp")), temp.to_vector());
  // A weekly configuration ranks the readings over 52 rows; the scores keep their 250.
  const VezoGaugeConfig weekly({.freq = "W"});
  const VezoSeries w = series_of(p, &weekly);
  EXPECT_EQ(to_vector(w.macro_df.values("temp")), (_rolling_quantile(w.macro_df.col("raw_macro"), 52) * 100.0).to_vector());
  // Scores match the 30-window config, which shows the score table ignores quantile_window.
  EXPECT_EQ(to_vector(w.scores_df.values("510000")), to_vector(a.scores_df.values("510000")));
}

TEST(VezoGaugeSeries, MissingMarketVolumeReadsNeutral) {
  Pool p = random_pool(5, 80, 13);
  // A missing index volume on row 60 makes that row's ratio NaN.
  p.index_volume.values()[60] = kNaN;
  const VezoGaugeConfig cfg({.quantile_window = 30});
  const Frame m = series_of(p, &cfg).macro_df;
  EXPECT_TRUE(std::isnan(m.values("market_volume_ratio")[60]));
  const double others = 0.4 * _rolling_quantile(m.col("top_crowding"), 30)[60] +
                        0.2 * _rolling_quantile(m.col("hhi"), 30)[60] +
                        0.2 * _rolling_quantile(m.col("overbought_ratio"), 30)[60];
  // The NaN ratio ranks as the neutral 0.5, so its 0.2 weight contributes 0.1 to raw_macro.
  EXPECT_NEAR(m.values("raw_macro")[60], others + 0.2 * 0.5, 1e-12);
  // An index volume with a day the pool lacks: its ratio runs over the market's days, the
  // table keeps the pool's.
  Values longer_iv = p.index_volume.to_vector();
  // An extra market day, a Saturday, goes in at position 30, so from there on each market row is
  // one past the matching pool row.
  longer_iv.insert(longer_iv.begin() + 30, 9e9);
  std::vector<Timestamp> longer_dates = p.index_volume.index().timestamps();
  longer_dates.insert(longer_dates.begin() + 30, time::parse_date("2022-02-12"));  // a Saturday
  const Series longer(Index(longer_dates), longer_iv);
  const Frame lm = compute_vezo_series(p.close, p.high, p.low, &p.open, p.volume, longer,
                                       {.universe_items = &p.members, .config = &cfg})
                       .macro_df;
  ASSERT_TRUE(lm.index() == p.close.index());
  // The base is rebuilt the same way the series builds it: 20-row mean, at least 5 rows, shifted
  // one day.
  const Values base = ops::shift(ops::rolling_mean(longer_iv, 20, 5), 1);
  for (std::size_t i = 31; i < longer_iv.size(); ++i)
    if (!std::isnan(longer_iv[i])) {
      // Market row i maps to pool row i - 1. The extra Saturday sits in the base of later days
      // even though the table has no row for it.
      EXPECT_NEAR(lm.values("market_volume_ratio")[i - 1], std::clamp(longer_iv[i] / (base[i] + 1e-6), 0.5, 3.0), 1e-12)
          << i;
    }
}

// ---- snapshot ----------------------------------------------------------------------------------

TEST(VezoGaugeSnapshot, DateArgument) {
  // A missing, empty or blank date means "latest" and yields nullopt.
  EXPECT_EQ(_validate_date_argument(std::nullopt), std::nullopt);
  EXPECT_EQ(_validate_date_argument(""), std::nullopt);
  EXPECT_EQ(_validate_date_argument("   "), std::nullopt);
  // Surrounding spaces are trimmed and a time part is dropped. Eight digits in a row are read as
  // YYYYMMDD.
  EXPECT_EQ(_validate_date_argument(" 2024-03-05 "), "2024-03-05");
  EXPECT_EQ(_validate_date_argument("2024-03-05 14:30"), "2024-03-05");
  EXPECT_EQ(_validate_date_argument("20240305"), "2024-03-05");  // eight digits are a date
  // Six digits, alone or with a two-letter exchange mark before or after in either case, are
  // refused as a likely code. That includes "202403", which could otherwise pass as a year and
  // month. The message repeats the input as given, leading space included.
  for (const char* code : {"510300", "sh510300", "SH510300", " sz159915", "159915SZ", "202403", "510300sh"}) {
    const std::string msg = error_of([&] { (void)_validate_date_argument(code); });
    EXPECT_EQ(msg, std::string("参数错误: 输入 '") + code + "' 疑似证券代码！\n" +
                       "get_vezo_snapshot 的第一个参数是观测日期 date (格式: YYYY-MM-DD)。\n" +
                       "如需查看单标的韭菜度诊断，请先获取快照: snapshot = get_vezo_snapshot()，\n" +
                       "然后通过 snapshot.get_item('" + code + "') 检索；或在终端执行: vezo_tracker -s " + code)
        << code;
  }
  // A dotted code is no six-digit code: the date reader refuses it, with its error as cause.
  try {
    (void)_validate_date_argument(" 510300.SH");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("无效的日期参数: ' 510300.SH'，请传入标准日期格式 (如 'YYYY-MM-DD')。原异常: ", 0),
              0u)
        << e.what();
    // The outer ValueError carries the parser's error as a nested exception. rethrow_nested must
    // rethrow a ValueError.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), ValueError);
  }
  // The second argument is refused with ValueError before any data is loaded.
  EXPECT_THROW((void)get_vezo_snapshot(std::nullopt, "M"), ValueError);  // before anything is loaded
}

// A prepared day: series tables and every input, so the snapshot loads nothing.
struct Prepared {
  // Series tables for one prepared stretch of days, passed to the snapshot as if already computed.
  Frame macro, scores;
  std::vector<VezoUniverseItem> universe;
  // Per-code inputs for the snapshot's items. An empty premium or quote map is passed as null,
  // which lets the snapshot fetch live data for current days.
  ScaleMap scales;
  PremiumMap premiums;
  QuoteMap quotes;

  // The frames are copied into shared pointers, but universe, scales and the maps are passed by
  // address. This Prepared must therefore outlive the returned inputs.
  VezoSnapshotInputs inputs(std::optional<std::string> date) const {
    return {.date = std::move(date),
            .macro_df = std::make_shared<const Frame>(macro),
            .scores_df = std::make_shared<const Frame>(scores),
            .universe_items = &universe,
            .scales = &scales, .premiums = premiums.empty() ? nullptr : &premiums,
            .quotes = quotes.empty() ? nullptr : &quotes};
  }
};

// Dates: Mon 2024-03-04 .. Fri 2024-03-08, then Mon 2024-03-11.
Prepared prepared() {
  // Friday 03-08 is followed by Monday 03-11, so a Saturday request falls back across the gap.
  const Index dates(std::vector<Timestamp>{time::parse_date("2024-03-04"), time::parse_date("2024-03-05"),
                                           time::parse_date("2024-03-06"), time::parse_date("2024-03-07"),
                                           time::parse_date("2024-03-08"), time::parse_date("2024-03-11")});
  Prepared p;
  // Temperatures per day: 20.0 sits on the ICE_COLD bound, 80.04 shows as 80.0 yet classifies as
  // EUPHORIA_TOP, 37.46 shows as 37.5, and the last day is NaN.
  p.macro = Frame(dates, {{"temp", {50.0, 20.0, 80.04, 37.46, 61.25, kNaN}}});
  // Columns by day: 03-05 carries the distinct scores used for ranks and tags, 03-06 has no score
  // at all, and 03-07 ties everyone at 50. X9 has scores but no universe entry.
  p.scores = Frame(dates, {{"A1", {10.0, 75.0, kNaN, 50, 50, 50}},
                           {"A2", {20.0, 25.0, kNaN, 50, 51, 50}},
                           {"A3", {30.0, 55.0, kNaN, 50, 52, 50}},
                           {"A4", {40.0, 54.99, kNaN, 50, 53, 50}},
                           {"A5", {50.0, 60.0, kNaN, 50, 54, 50}},
                           {"A6", {60.0, 10.0, kNaN, 50, 55, 50}},
                           {"X9", {70.0, 30.0, kNaN, 50, 56, 50}}});
  // Universe entries with no fourth value read 1.0 as retail_beta. A2 gets 1.2 and A5 gets 0.75.
  p.universe = {{"A1", "一号", "宽基"}, {"A2", "二号", "宽基", 1.2}, {"A3", "三号", "行业"},
                {"A4", "四号", "行业"}, {"A5", "五号", "策略", 0.75}, {"A6", "六号", "行业"}};
  // Scales show with one decimal: 35.24 becomes 35.2 and 0.049 becomes 0.0.
  p.scales = {{"A1", 35.24}, {"A2", 0.049}};
  // Premium rates show with two decimals and iopv with four. A2's 0.496 rounds up to 0.5 while
  // A3's 0.494 stays at 0.49, and the tags below follow the rounded values.
  p.premiums = {{"A1", VezoPremium{0.2, 1.23456, 1.2, 1.24}}, {"A2", VezoPremium{0.496}},
                {"A3", VezoPremium{0.494}}, {"X9", VezoPremium{-0.3}}, {"A6", VezoPremium{0.6}}};
  // Turnover also rounds to two decimals: 9.996 becomes 10.0 and 9.994 becomes 9.99.
  p.quotes = {{"A5", VezoQuote{9.996}}, {"A3", VezoQuote{9.994}}};
  return p;
}

TEST(VezoGaugeSnapshot, ItemsTagsListsAndCategories) {
  // The clock is set to the last data day, so 03-05 counts as historical and nothing is fetched.
  const time::ScopedClock clock(time::parse_date("2024-03-11"));
  const Prepared p = prepared();
  const VezoSnapshot s = compute_vezo_snapshot(p.inputs("2024-03-05"));
  EXPECT_EQ(s.date(), "2024-03-05");
  EXPECT_EQ(s.temperature(), 20.0);
  EXPECT_EQ(s.zone(), VezoZone::ICE_COLD);
  EXPECT_EQ(s.full_desc(), classify_vezo_temperature(20.0).full_desc);
  struct Want {
    const char* code;
    std::int64_t rank;
    const char* tag;
  };
  // Scores 75, 60, 55, 54.99, 30, 25, 10 from highest to lowest.
  const Want wants[] = {{"A1", 1, "⚠️ 散户狂热站岗"}, {"A5", 2, "⚡ 极端换手博傻"},   // turnover 9.996 -> 10.0
                        {"A3", 3, "⚡ 短期拥挤追高"},  {"A4", 4, "❄️ 缩量洗盘沉淀"},    // 54.99
                        {"X9", 5, "💎 深度折价黄金坑"}, {"A2", 6, "⚠️ 高溢价狂热站岗"},  // premium 0.496 -> 0.5
                        {"A6", 7, "⚠️ 高溢价狂热站岗"}};                               // 0.6 before score 10
  ASSERT_EQ(s.all_items().size(), 7u);
  std::size_t k = 0;
  for (const auto& [code, item] : s.all_items()) {
    EXPECT_EQ(code, wants[k].code);
    EXPECT_EQ(item.rank(), wants[k].rank) << code;
    EXPECT_EQ(item.warning_tag(), wants[k].tag) << code;
    ++k;
  }
  // A1 is the first entry in all_items, and find also works by code.
  const VezoRankItem* first = s.all_items().find("A1");
  EXPECT_EQ(first->scale_billion(), 35.2);
  EXPECT_EQ(first->premium_rate(), 0.2);
  EXPECT_EQ(first->iopv(), 1.2346);
  EXPECT_EQ(first->name(), "一号");
  const VezoRankItem* x9 = s.all_items().find("X9");
  // A code outside the universe falls back to its own code as name, the fallback category, a
  // retail_beta of 1.0, and a scale of 20.0 in the absence of a scale entry.
  EXPECT_EQ(x9->name(), "X9");
  EXPECT_EQ(x9->category(), "其它");
  EXPECT_EQ(x9->retail_beta(), 1.0);
  EXPECT_EQ(x9->scale_billion(), 20.0);
  EXPECT_EQ(s.all_items().find("A2")->scale_billion(), 0.0);
  EXPECT_EQ(s.all_items().find("A3")->premium_rate(), 0.49);
  EXPECT_EQ(s.all_items().find("A3")->turnover_pct(), 9.99);
  EXPECT_EQ(s.all_items().find("A5")->retail_beta(), 0.75);
  // Top chasing traps are the five highest scores: A1, A5, A3, A4, X9.
  ASSERT_EQ(s.top_chasing_traps().size(), 5u);
  EXPECT_EQ(s.top_chasing_traps().front().code(), "A1");
  EXPECT_EQ(s.top_chasing_traps().back().code(), "X9");
  // Bottom bargains run from the lowest score up: A6 (10), A2 (25), X9 (30), A4 (54.99), A3 (55).
  ASSERT_EQ(s.bottom_bargains().size(), 5u);
  EXPECT_EQ(s.bottom_bargains().front().code(), "A6");
  EXPECT_EQ(s.bottom_bargains().back().code(), "A3");
  // Categories by mean: 策略 60, 宽基 50 (75, 25), 行业 (55 + 54.99 + 10) / 3, 其它 30.
  std::vector<std::string> cats;
  // Categories are ordered by the mean score of their members.
  for (const auto& [c, mean] : s.category_ranks()) cats.push_back(c);
  EXPECT_EQ(cats, (std::vector<std::string>{"策略", "宽基", "行业", "其它"}));
  // (55 + 54.99 + 10) / 3 = 39.996, shown as 40.0.
  EXPECT_EQ(*s.category_ranks().find("行业"), 40.0);
  EXPECT_EQ(s.all_scores().entries().front(), (std::pair<std::string, double>{"A1", 75.0}));
  // all_scores rounds to one decimal too: 54.99 becomes 55.0.
  EXPECT_EQ(*s.all_scores().find("A4"), 55.0);
  // A low score without a premium: the ice-point tag.
  const VezoSnapshot monday = compute_vezo_snapshot(p.inputs("2024-03-04"));
  // On 03-04 A1 has the lowest score, 10, with a premium of only 0.2. X9 keeps the discount tag
  // with its -0.3.
  EXPECT_EQ(monday.all_items().find("A1")->warning_tag(), "💎 绝望割肉冰点");
  EXPECT_EQ(monday.all_items().find("X9")->warning_tag(), "💎 深度折价黄金坑");
}

TEST(VezoGaugeSnapshot, TiesInCategoriesAndShortDays) {
  const time::ScopedClock clock(time::parse_date("2024-03-11"));
  Prepared p = prepared();
  // 2024-03-07: all seven tie at 50; categories then keep the order first met (宽基 first).
  const VezoSnapshot tie = compute_vezo_snapshot(p.inputs("2024-03-07"));
  std::vector<std::string> cats;
  for (const auto& [c, mean] : tie.category_ranks()) cats.push_back(c);
  EXPECT_EQ(cats, (std::vector<std::string>{"宽基", "行业", "策略", "其它"}));
  EXPECT_EQ(tie.zone(), VezoZone::PANIC_DIP);
  EXPECT_EQ(tie.temperature(), 37.5);
  // A day without any score: empty lists and maps, the temperature still given.
  const VezoSnapshot none = compute_vezo_snapshot(p.inputs("2024-03-06"));
  EXPECT_TRUE(none.top_chasing_traps().empty());
  EXPECT_TRUE(none.bottom_bargains().empty());
  EXPECT_TRUE(none.all_items().empty());
  EXPECT_TRUE(none.category_ranks().empty());
  EXPECT_EQ(none.temperature(), 80.0);
  // The temperature shows rounded while the zone still comes from the raw value.
  EXPECT_EQ(none.zone(), VezoZone::EUPHORIA_TOP);  // from the unrounded 80.04
  // Three scored ETFs: both lists hold all three.
  Frame three = p.scores.select({"A1", "A2", "A3"});
  p.scores = three;
  const VezoSnapshot s3 = compute_vezo_snapshot(p.inputs("2024-03-05"));
  ASSERT_EQ(s3.top_chasing_traps().size(), 3u);
  EXPECT_EQ(s3.top_chasing_traps()[0].code(), "A1");
  EXPECT_EQ(s3.bottom_bargains()[0].code(), "A2");
  EXPECT_EQ(s3.bottom_bargains()[2].code(), "A1");
}

TEST(VezoGaugeSnapshot, FallbackDays) {
  // Today is after the last row, so every date below is historical.
  const time::ScopedClock clock(time::parse_date("2024-03-20"));
  const Prepared p = prepared();
  // A date without a row falls back to the latest row on or before it.
  EXPECT_EQ(compute_vezo_snapshot(p.inputs("2024-03-09")).date(), "2024-03-08");  // Saturday
  EXPECT_EQ(compute_vezo_snapshot(p.inputs("2024-03-15")).date(), "2024-03-11");  // after the data
  EXPECT_EQ(compute_vezo_snapshot(p.inputs(std::nullopt)).date(), "2024-03-11");
  EXPECT_EQ(compute_vezo_snapshot(p.inputs(" ")).date(), "2024-03-11");
  // "2024/3/1" is still read as a date and normalised, but it lies before the first row, so the
  // call fails.
  EXPECT_EQ(error_of([&] { (void)compute_vezo_snapshot(p.inputs("2024/3/1")); }), "日期 2024-03-01 早于所有有效数据范围");
  // A NaN temperature: EUPHORIA_TOP and its texts (kept as the thermometer does).
  const VezoSnapshot nan_day = compute_vezo_snapshot(p.inputs("2024-03-11"));
  EXPECT_TRUE(std::isnan(nan_day.temperature()));
  EXPECT_EQ(nan_day.zone(), VezoZone::EUPHORIA_TOP);
}

// The series behind a snapshot: the cross-section's opens when it has them, else its closes
// in their place; a premium record without a rate keeps its ETF scored (at parity).
TEST(VezoGaugeSnapshot, CrossSectionWithoutOpensAndAPremiumWithoutRate) {
  const time::ScopedClock clock(time::parse_date("2022-12-30"));
  const Pool p = random_pool(6, 120, 31);
  const std::vector<std::string> codes = p.close.columns();
  // The index volume goes in as a "volume" column, which the snapshot reads as the market volume.
  const Frame index_df(p.close.index(), {{"volume", p.index_volume.to_vector()}});
  const mood_data::CrossSection without(index_df, p.close, p.high, p.low, p.volume, codes, {}, codes);
  // Same cross-section plus opens, so the two runs differ only in whether opens are present.
  mood_data::CrossSection with = without;
  with.open = p.open;
  const ScaleMap scales = {{codes[0], 50.0}};
  // codes[1] has an iopv but a NaN rate, and codes[2] has a rate of 1.5.
  const PremiumMap premiums = {{codes[1], VezoPremium{kNaN, 1.0}}, {codes[2], VezoPremium{1.5}}};
  const QuoteMap quotes = {{codes[0], VezoQuote{1.0}}};
  const VezoGaugeConfig cfg;
  // The rates the snapshot is expected to derive from the premium map, NaN kept. The expected
  // series is built from them directly.
  const vezo_micro::PremiumRates rates = {{codes[1], kNaN}, {codes[2], 1.5}};
  for (const bool has_open : {false, true}) {
    SCOPED_TRACE(has_open ? "opens" : "no opens");
    const VezoSnapshot s = compute_vezo_snapshot({.cross_section = has_open ? &with : &without,
                                                  .universe_items = &p.members, .config = &cfg, .scales = &scales,
                                                  .premiums = &premiums, .quotes = &quotes});
    // Without opens, the expected series takes the closes as opens.
    const VezoSeries want = compute_vezo_series(p.close, p.high, p.low, has_open ? &p.open : &p.close, p.volume,
                                                p.index_volume,
                                                {.universe_items = &p.members, .config = &cfg, .scales = &scales,
                                                 .premiums = rates});
    EXPECT_EQ(s.date(), time::format_date(p.close.index().timestamps().back()));
    // The snapshot shows the last row's temperature, rounded half-even to one decimal.
    EXPECT_EQ(s.temperature(), round_half_even(want.macro_df.values("temp").back(), 1));
    ASSERT_EQ(s.all_items().size(), 6u);
    for (const auto& code : codes)
      EXPECT_EQ(s.all_items().find(code)->vezo_score(), round_half_even(want.scores_df.values(code).back(), 1)) << code;
    // A NaN rate is shown as NaN and not replaced, and its iopv still comes through.
    EXPECT_TRUE(std::isnan(s.all_items().find(codes[1])->premium_rate()));
    EXPECT_EQ(s.all_items().find(codes[1])->iopv(), 1.0);
  }
  // The opens do matter: the two series differ.
  const VezoSeries a = compute_vezo_series(p.close, p.high, p.low, &p.open, p.volume, p.index_volume,
                                           {.universe_items = &p.members, .config = &cfg});
  const VezoSeries b = compute_vezo_series(p.close, p.high, p.low, &p.close, p.volume, p.index_volume,
                                           {.universe_items = &p.members, .config = &cfg});
  // This guards the previous loop: had opens no effect, both branches would pass trivially.
  EXPECT_NE(to_vector(a.scores_df.values(codes[0])), to_vector(b.scores_df.values(codes[0])));
}

// A provider with premiums and quotes, and a clock: what a current day fetches and a
// historical day does not.
TEST(VezoGaugeSnapshot, HistoricalDaysFetchNoLiveData) {
  // The provider serves premiums for A1 and A2 and a turnover for A3. These values reach a
  // snapshot only when it fetches.
  auto provider = std::make_shared<qfeed::InMemoryProvider>();
  Frame premiums(Index::range(2));
  premiums.set_text("code", {"A1", "A2"});
  premiums.set("premium_rate", Values{0.8, -0.5});
  premiums.set("iopv", Values{1.5, 2.5});
  provider->set_etf_premiums(premiums);
  Frame quotes(Index::range(1));
  quotes.set_text("code", {"A3"});
  quotes.set("turnover", Values{12.0});
  provider->set_quotes(quotes);
  // The provider stays installed for the rest of this test.
  const qfeed::ScopedProvider scoped{provider};

  Prepared p = prepared();
  // Emptied maps make inputs pass null, leaving the snapshot to fetch or not.
  p.premiums = {};
  p.quotes = {};
  {
    const time::ScopedClock clock(time::parse_date("2024-03-11"));
    // No date resolves to the last row, 03-11, which is also today, so live data is fetched.
    const VezoSnapshot current = compute_vezo_snapshot(p.inputs(std::nullopt));  // today: fetched
    EXPECT_EQ(current.date(), "2024-03-11");
    EXPECT_EQ(current.all_items().find("A1")->premium_rate(), 0.8);
    EXPECT_EQ(current.all_items().find("A1")->warning_tag(), "⚠️ 高溢价狂热站岗");
    EXPECT_EQ(current.all_items().find("A2")->iopv(), 2.5);
    EXPECT_EQ(current.all_items().find("A3")->turnover_pct(), 12.0);
    const VezoSnapshot today = compute_vezo_snapshot(p.inputs("2024-03-11"));  // today is not historical
    EXPECT_EQ(today.all_items().find("A1")->premium_rate(), 0.8);
    // 03-08 is before today, so nothing is fetched: premium, iopv and turnover read 0.0 on every
    // item.
    const VezoSnapshot past = compute_vezo_snapshot(p.inputs("2024-03-08"));
    for (const auto& [code, item] : past.all_items()) {
      EXPECT_EQ(item.premium_rate(), 0.0) << code;
      EXPECT_EQ(item.iopv(), 0.0) << code;
      EXPECT_EQ(item.turnover_pct(), 0.0) << code;
    }
  }
  {
    const time::ScopedClock clock(time::parse_date("2024-03-01"));
    // With the clock set earlier, 03-08 lies after today and is treated as current, so it fetches.
    const VezoSnapshot future = compute_vezo_snapshot(p.inputs("2024-03-08"));  // after today: fetched
    EXPECT_EQ(future.all_items().find("A2")->premium_rate(), -0.5);
  }
}

// ---- dates ---------------------------------------------------------------------------------------

// The pool's tables, the index volume, a premium table and the series tables a snapshot is
// handed take dates ascending, one row a day, none missing: each table in turn, the answer is
// the one for the tables in order or a refusal.
TEST(VezoGaugeDates, SeriesAndSnapshotTakeAscendingDates) {
  Pool pool = random_pool(4, 40, 17);
  // Premium rates as a dated frame, one column per code, for two of the four codes. This table is
  // checked for date order like the others.
  const Frame premiums(pool.close.index(), {{"510000", Values(40, 0.3)}, {"510002", Values(40, -0.4)}});
  // Renders both output tables as CSV so runs can be compared as text.
  auto series_text = [](const Pool& p, const Frame& rates) {
    const VezoSeries s = compute_vezo_series(p.close, p.high, p.low, &p.open, p.volume, p.index_volume,
                                             {.universe_items = &p.members, .premiums = rates});
    return s.macro_df.to_csv() + s.scores_df.to_csv();
  };
  for (const auto& [name, member] : std::vector<std::pair<const char*, Frame Pool::*>>{
           {"close", &Pool::close}, {"high", &Pool::high}, {"low", &Pool::low}, {"open_df", &Pool::open},
           {"volume", &Pool::volume}}) {
    // Each case swaps exactly one OHLCV member into a copy of the pool, leaving the others as
    // built.
    testing::expect_date_rule(std::string("compute_vezo_series, ") + name, pool.*member,
                              [&, member = member](const Frame& t) {
                                Pool p = pool;
                                p.*member = t;
                                return series_text(p, premiums);
                              });
  }
  // The helper takes a Frame, so the index volume is wrapped in a one-column table and unwrapped
  // inside the lambda.
  Frame index_volume(pool.index_volume.index());
  index_volume.set("volume", pool.index_volume);
  testing::expect_date_rule("compute_vezo_series, index_volume", index_volume, [&](const Frame& t) {
    Pool p = pool;
    p.index_volume = t["volume"];
    return series_text(p, premiums);
  });
  testing::expect_date_rule("compute_vezo_series, premiums", premiums,
                            [&](const Frame& t) { return series_text(pool, t); });

  // Today is after the prepared days, so 03-09, a Saturday, is historical and falls back to 03-08
  // without fetching.
  const time::ScopedClock clock(time::parse_date("2024-03-20"));
  const Prepared prep = prepared();
  for (const auto& [name, member] : std::vector<std::pair<const char*, Frame Prepared::*>>{
           {"macro_df", &Prepared::macro}, {"scores_df", &Prepared::scores}}) {
    testing::expect_date_rule(std::string("compute_vezo_snapshot, ") + name, prep.*member,
                              [&, member = member](const Frame& t) {
                                Prepared p = prep;
                                p.*member = t;
                                // The snapshot is compared as its serialised dictionary text.
                                return compute_vezo_snapshot(p.inputs("2024-03-09")).to_dict().dump();
                              });
  }
}

}  // namespace
}  // namespace velora::vezo_gauge

// ---- real data -------------------------------------------------------------------------------------
namespace velora::vezo_gauge {
namespace {

TEST(VezoGaugeRealData, SeriesAndSnapshotOfTheSamplePool) {
  // Sample provider with call counters, installed for the whole test.
  auto provider = testing::vezo_sample_provider();
  const qfeed::ScopedProvider scoped{provider};
  const std::string pool_path = testing::vezo_sample_pool_path().string();
  const std::vector<VezoUniverseItem> pool = vezo_feed::load_vezo_universe(pool_path);
  ASSERT_EQ(pool.size(), 15u);
  std::vector<std::string> codes;
  for (const auto& item : pool) codes.push_back(item.code());
  // The sample's Shenzhen index ends before its ETFs, so the market volume is Shanghai's.
  const mood_data::SentimentConfig sent({.combine_market_volume = false, .min_etf_per_day = 10});
  const mood_data::CrossSection cs =
      mood_data::load_cross_section(sent, {.start = "2023-01-01", .end = "2025-11-17", .codes = codes});
  ASSERT_EQ(cs.codes.size(), 15u);
  // The sample has opens, which the series below uses in place of closes.
  ASSERT_TRUE(cs.open.has_value());

  const VezoGaugeConfig cfg({.universe_path = pool_path});
  const vezo_feed::ScaleMap scales = vezo_feed::load_vezo_etf_scales(codes);
  // Empty premium rates: the series is computed without premium input.
  const VezoSeries s = compute_vezo_series(cs.close, cs.high, cs.low, &*cs.open, cs.volume, cs.index_df.col("volume"),
                                           {.universe_items = &pool, .config = &cfg, .scales = &scales,
                                            .premiums = vezo_micro::PremiumRates{}});
  const Frame& m = s.macro_df;
  ASSERT_EQ(m.rows(), cs.close.rows());
  for (std::size_t i = 0; i < m.rows(); ++i) {
    const double t = m.values("temp")[i];
    // Ranks lie in [0, 1], so temperatures stay within [0, 100] on every row, and each zone text
    // agrees with the classification of its own row.
    ASSERT_TRUE(t >= 0.0 && t <= 100.0) << i;
    EXPECT_EQ(m.text("zone")[i], classify_vezo_temperature(t).zone_name);
    // At least one code trades each day here, so HHI is positive and at most 1.
    EXPECT_TRUE(m.values("hhi")[i] > 0.0 && m.values("hhi")[i] <= 1.0) << i;
  }
  for (const auto& code : codes)
    for (double x : s.scores_df.values(code)) ASSERT_TRUE(x >= 0.0 && x <= 100.0) << code;
  // The temperature moves: the sample spans calm and hot markets.
  const Series temp = m.col("temp");
  // Over the last 400 rows the temperature reaches both below 30 and above 70.
  EXPECT_LT(temp.tail(400).min(), 30.0);
  EXPECT_GT(temp.tail(400).max(), 70.0);

  // A historical day (a Saturday: its Friday) from the loaded cross-section: premiums and
  // quotes are not fetched, scales are.
  const time::ScopedClock clock(time::parse_date("2025-11-20"));
  const VezoSnapshot snap =
      compute_vezo_snapshot({.date = "2025-11-15", .cross_section = &cs, .universe_items = &pool, .config = &cfg});
  EXPECT_EQ(snap.date(), "2025-11-14");
  // A historical day makes no premium or quote batch calls.
  EXPECT_EQ(provider->batch_calls(qfeed::InMemoryProvider::Batch::Premiums), 0);
  EXPECT_EQ(provider->batch_calls(qfeed::InMemoryProvider::Batch::Quotes), 0);
  const std::size_t row = m.index().get_loc(time::parse_date("2025-11-14"));
  EXPECT_EQ(snap.temperature(), round_half_even(m.values("temp")[row], 1));
  ASSERT_EQ(snap.all_items().size(), 15u);
  // The starting bound of 101 is above any score, so the first item passes. After that, scores
  // must not rise as rank increases.
  double previous = 101.0;
  std::int64_t rank = 0;
  for (const auto& [code, item] : snap.all_items()) {
    EXPECT_EQ(item.rank(), ++rank);
    EXPECT_EQ(item.vezo_score(), round_half_even(s.scores_df.values(code)[row], 1)) << code;
    EXPECT_LE(item.vezo_score(), previous);
    previous = item.vezo_score();
  }
  // Scales come from the provider, shown in billions with one decimal.
  EXPECT_EQ(snap.all_items().find("510300")->scale_billion(), 3700.0);
  EXPECT_EQ(snap.all_items().find("512880")->scale_billion(), 450.0);
  EXPECT_EQ(snap.top_chasing_traps().size(), 5u);
  // The bargain list starts at the lowest-ranked item, rank 15 of 15.
  EXPECT_EQ(snap.bottom_bargains().front().rank(), 15);
  EXPECT_EQ(snap.category_ranks().size(), 5u);
}

}  // namespace
}  // namespace velora::vezo_gauge
