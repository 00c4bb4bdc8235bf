// The daily US radar: item scoring rule by rule on small synthetic tables, the pool scan,
// the unified entry and its weekly resampling.
#include "velora/us_setup_radar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/us_radar_core/test_helpers.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/time.hpp"
#include "velora/us_radar_core/internal.hpp"
#include "velora/us_setup_radar/internal.hpp"

namespace us_setup_radar_test {

namespace {

// Pools and options keep their tables shared; a test's tables are small, so a copy will do.
std::shared_ptr<const velora::Frame> share(const velora::Frame& table) {
  return std::make_shared<const velora::Frame>(table);
}

using namespace velora;
using namespace velora::us_setup_radar;
using velora::us_radar_testing::bars;
using velora::us_radar_testing::flat_benchmark;
using velora::us_radar_testing::line;
using velora::us_radar_testing::snapshot;
using R = USMarketRegime;

constexpr const char* kBreakdown = "动量走弱或破位下行，建议减仓规避";
constexpr const char* kRange = "震荡蓄势中，观察能否重回均线上方";
constexpr const char* kDefHold = "宏观避险/固收配置标的，处于防守保护区间";
constexpr const char* kDefBreak = "防守配置标的跌破均线且宏观非避险，建议观望";
constexpr const char* kSuper = "超级多头主升浪，KAMA/EMA20 趋势持有，逢回踩加仓";
constexpr const char* kLeader = "截面动量领跑行业，相对强度极高，积极进攻配置";
constexpr const char* kPullback = "强势均线支撑位缩量回踩企稳，盈亏比极佳的低吸买点";

// A steady rise: bull-aligned, relative strength at the top of its range and rising
// (LEADING), efficiency 1 and a strong ADX: trend 4. The last bar closes above its open but
// far above EMA20: pullback 0.5.
Frame rising(std::size_t n = 220) { return bars(line(n, 100.0, 0.5)); }
// A steady fall: below every average, relative strength at its low.
Frame falling(std::size_t n = 220) { return bars(line(n, 200.0, -0.5)); }

// The rising table whose last bar dips into the EMA20 band and closes above its open and
// the previous close (reversal) or, with `reversal` false, below its open.
Frame dipping(bool reversal) {
  Frame df = rising();
  const std::size_t last = df.rows() - 1;
  const double prev = df.values("close")[last - 1];
  df.values("open")[last] = reversal ? prev - 3.0 : prev + 0.3;
  df.values("low")[last] = prev - 5.0;
  df.values("close")[last] = prev + 0.1;
  df.values("high")[last] = prev + 0.4;
  return df;
}

USSetupRadarItem score(const std::string& symbol, const Frame& df, const USRegimeSnapshot* snap = nullptr,
                       double rank = 50.0) {
  const Frame bench = flat_benchmark(df);
  auto item = evaluate_us_opportunity_item(symbol, df, bench, snap, "", rank);
  if (!item) throw std::runtime_error("no item for " + symbol);
  return *item;
}

// ---- records ------------------------------------------------------------------------------

TEST(UsSetupRadarRecords, StatesCompareWithTheirTextsAndTheDefensiveSetHoldsUpperCaseTickers) {
  const std::vector<std::string> texts = {"SUPER_TREND", "MOMENTUM_LEADER", "PULLBACK_BUY", "DEFENSIVE_HOLD",
                                          "LAGGING"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(US_RADAR_STATES[i] == texts[i]);
    EXPECT_EQ(us_radar_core::to_string(US_RADAR_STATES[i]), texts[i]);
  }
  EXPECT_FALSE(USRadarState::LAGGING == "DEFENSIVE_HOLD");
  EXPECT_EQ(DEFENSIVE_ETF_SYMBOLS, (std::set<std::string, std::less<>>{"SHY", "TLT", "IEF", "BIL", "GLD", "AGG",
                                                                        "TIP", "BND"}));
  EXPECT_FALSE(DEFENSIVE_ETF_SYMBOLS.contains("shy"));
  EXPECT_FALSE(DEFENSIVE_ETF_SYMBOLS.contains("SPY"));
  static_assert(std::is_same_v<USRadarItem, USSetupRadarItem> && std::is_same_v<USRadarSummary, USSetupRadarSummary>);
}

TEST(UsSetupRadarRecords, SummariesBuiltWithoutListsShareNone) {
  USSetupRadarSummary a{"2024-01-02", snapshot(R::RISK_ON), 0};
  const USSetupRadarSummary b{"2024-01-02", snapshot(R::RISK_ON), 0};
  a.all_items.push_back(score("SPY", rising()));
  EXPECT_TRUE(b.all_items.empty());
  EXPECT_NE(a, b);
}

// ---- item: refusals, dates and the benchmark -------------------------------------------------

TEST(UsSetupRadarItem, TwoHundredRowsAreTheMinimumAndEmptyTablesGiveNothing) {
  const Frame full = rising(200);
  const Frame bench = flat_benchmark(full);
  const Frame short_df = full.tail(199);
  EXPECT_FALSE(evaluate_us_opportunity_item("SPY", short_df, bench));
  EXPECT_TRUE(evaluate_us_opportunity_item("SPY", full, bench));
  EXPECT_FALSE(evaluate_us_opportunity_item("SPY", Frame(), bench));
  const Frame empty;
  EXPECT_FALSE(evaluate_us_opportunity_item("SPY", full, empty));
}

TEST(UsSetupRadarItem, TheBenchmarkMustCoverEveryDateOfTheSymbol) {
  const Frame df = rising();
  const std::vector<double> b = line(df.rows(), 100.0, 0.1);
  const Frame bench(df.index(), {{"close", b}});
  const auto base = evaluate_us_opportunity_item("XLK", df, bench);
  ASSERT_TRUE(base);

  // Starting one day late, or on row numbers: nothing.
  const Frame late = bench.tail(bench.rows() - 1);
  EXPECT_FALSE(evaluate_us_opportunity_item("XLK", df, late));
  const Frame numbered(Index::range(df.rows()), {{"close", b}});
  EXPECT_FALSE(evaluate_us_opportunity_item("XLK", df, numbered));

  // Gaps are filled forward along the symbol's own dates: a benchmark on every calendar day
  // that lacks some Mondays lends those Mondays the Friday close, not the Sunday one.
  const std::vector<Timestamp> days = velora::testing::dates_from("2019-01-01", 330);
  std::vector<Timestamp> kept_days;
  std::vector<double> kept_close;
  std::set<Timestamp> dropped;
  for (std::size_t k = 0; k < days.size(); ++k) {
    const bool drop = time::weekday(days[k]) == 0 && k % 3 == 0;
    if (drop) dropped.insert(days[k]);
    else {
      kept_days.push_back(days[k]);
      kept_close.push_back(100.0 + 10.0 * std::sin(static_cast<double>(k) / 9.0));
    }
  }
  ASSERT_FALSE(dropped.empty());
  const Frame gapped(Index(kept_days), {{"close", kept_close}});
  std::vector<double> on_symbol_dates;
  for (Timestamp t : df.index().timestamps()) {
    if (dropped.contains(t)) on_symbol_dates.push_back(on_symbol_dates.back());
    else on_symbol_dates.push_back(kept_close[gapped.index().get_loc(t)]);
  }
  const Frame filled(df.index(), {{"close", on_symbol_dates}});
  const auto g = evaluate_us_opportunity_item("XLK", df, gapped);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, *evaluate_us_opportunity_item("XLK", df, filled));
  EXPECT_EQ(g->rs_percentile, round_half_even(us_radar_testing::range_position(velora::to_vector(df.values("close")), on_symbol_dates, 60), 1));

  // A longer benchmark serves as well; read as given, it must ascend (newest first is refused).
  Frame wide(Index(velora::testing::weekdays_from("2018-06-01", df.rows() + 200)),
             {{"close", line(df.rows() + 200, 100.0, 0.0)}});
  const Frame flat = flat_benchmark(df);
  EXPECT_EQ(*evaluate_us_opportunity_item("XLK", df, wide), *evaluate_us_opportunity_item("XLK", df, flat));
  std::vector<std::size_t> reversed(wide.rows());
  for (std::size_t i = 0; i < reversed.size(); ++i) reversed[i] = reversed.size() - 1 - i;
  EXPECT_THROW(evaluate_us_opportunity_item("XLK", df, wide.take(reversed)), ValueError);

  // Repeated dates and a missing close are errors.
  std::vector<std::size_t> twice(bench.rows());
  for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = i;
  twice.push_back(5);
  const Frame repeated = bench.take(twice);
  EXPECT_THROW(evaluate_us_opportunity_item("XLK", df, repeated), ValueError);
  const Frame no_close(df.index(), {{"open", b}});
  EXPECT_THROW(evaluate_us_opportunity_item("XLK", df, no_close), KeyError);
}

TEST(UsSetupRadarItem, DatesComeFromTheIndexOrElseTheDateColumnAndRowsAreReadInDateOrder) {
  const Frame df = rising();
  const Frame bench = flat_benchmark(df);
  const USSetupRadarItem expected = *evaluate_us_opportunity_item("SPY", df, bench);
  EXPECT_EQ(expected.date, time::format_date(df.index().timestamps().back()));

  // A "date" column on row numbers, rows reversed.
  std::vector<std::size_t> reversed(df.rows());
  for (std::size_t i = 0; i < reversed.size(); ++i) reversed[i] = reversed.size() - 1 - i;
  Frame by_column = df.take(reversed);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < by_column.rows(); ++i) texts.push_back(by_column.index().label_text(i));
  by_column.set_text("date", texts);
  by_column.set_index(Index::range(by_column.rows()));
  EXPECT_EQ(*evaluate_us_opportunity_item("SPY", by_column, bench), expected);

  // A date index wins over a "date" column that says otherwise.
  Frame both = df;
  both.set_text("date", std::vector<std::string>(df.rows(), "1999-01-01"));
  EXPECT_EQ(*evaluate_us_opportunity_item("SPY", both, bench), expected);

  // A missing price column is the table's KeyError.
  Frame no_volume = df;
  no_volume.drop("volume");
  EXPECT_THROW(evaluate_us_opportunity_item("SPY", no_volume, bench), KeyError);
}

// ---- item: the fields ----------------------------------------------------------------------

TEST(UsSetupRadarItem, FieldsOfASteadyRise) {
  Frame df = rising();
  const std::span<double> v = df.values("volume");
  const std::size_t n = df.rows();
  v[n - 22] = 50e6;  // outside the 20-bar base
  v[n - 21] = 3e6;   // inside it
  v[n - 1] = 2.2e6;
  const std::span<const double> c = df.values("close");
  const USSetupRadarItem it = score("XLK", df);
  EXPECT_EQ(it.symbol, "XLK");
  EXPECT_EQ(it.name, "XLK");
  EXPECT_EQ(it.close, round_half_even(c[n - 1], 2));
  EXPECT_EQ(it.change_pct_1d, round_half_even((c[n - 1] - c[n - 2]) / c[n - 2] * 100.0, 2));
  EXPECT_EQ(it.change_pct_5d, round_half_even((c[n - 1] - c[n - 6]) / c[n - 6] * 100.0, 2));
  EXPECT_EQ(it.volume_ratio, 2.0);  // 2.2e6 / ((19e6 + 3e6) / 20)
  EXPECT_TRUE(it.is_above_sma200);
  EXPECT_TRUE(it.is_ema_bull_aligned);
  EXPECT_EQ(it.key_support, round_half_even(us_radar_testing::ema_last(c, 20), 2));
  EXPECT_EQ(it.er_efficiency, 1.0);
  EXPECT_GT(it.adx_value, 25.0);
  EXPECT_EQ(it.rs_percentile, 100.0);
  EXPECT_EQ(it.quadrant, USRotationQuadrant::LEADING);
  EXPECT_EQ(it.trend_score, 4.0);
  EXPECT_EQ(it.momentum_score, 2.0);  // LEADING 1.5 + default percentile 50: 0.5
  EXPECT_EQ(it.pullback_score, 0.5);
  EXPECT_EQ(it.macro_score, 0.5);
  EXPECT_EQ(it.composite_score, 7.0);

  // A name shows; the pool percentile moves the momentum score only.
  const Frame bench = flat_benchmark(df);
  const USSetupRadarItem named = *evaluate_us_opportunity_item("XLK", df, bench, nullptr, "科技", 0.0);
  EXPECT_EQ(named.name, "科技");
  EXPECT_EQ(named.momentum_score, 1.5);
  EXPECT_EQ(named.rs_percentile, it.rs_percentile);
}

TEST(UsSetupRadarItem, FieldsOfASteadyFall) {
  const Frame df = falling();
  const std::span<const double> c = df.values("close");
  const USSetupRadarItem it = score("XLE", df, nullptr, 100.0);
  EXPECT_FALSE(it.is_above_sma200);
  EXPECT_FALSE(it.is_ema_bull_aligned);
  EXPECT_EQ(it.key_support, round_half_even(us_radar_testing::mean_last(c, 50), 2));
  EXPECT_EQ(it.rs_percentile, 0.0);
  EXPECT_EQ(it.quadrant, USRotationQuadrant::LAGGING);
  EXPECT_EQ(it.trend_score, 2.0);     // efficiency and ADX only
  EXPECT_EQ(it.momentum_score, 1.5);  // LAGGING 0 + percentile 100
  EXPECT_EQ(it.pullback_score, 0.0);  // closes below its open
  EXPECT_EQ(it.radar_state, USRadarState::LAGGING);
  EXPECT_EQ(it.action_suggestion, kBreakdown);
}

TEST(UsSetupRadarItem, MacroScoreByRegime) {
  const Frame df = rising();
  struct Case {
    std::optional<R> regime;
    double score;
  };
  for (const Case& k : {Case{std::nullopt, 0.5}, Case{R::RISK_ON, 1.0}, Case{R::RISK_OFF, 0.2},
                        Case{R::INSUFFICIENT_DATA, 0.2}, Case{R::VOL_PANIC, 0.0}}) {
    const std::optional<USRegimeSnapshot> s = k.regime ? std::optional(snapshot(*k.regime)) : std::nullopt;
    const USSetupRadarItem it = score("XLK", df, s ? &*s : nullptr);
    EXPECT_EQ(it.macro_score, k.score);
    EXPECT_EQ(it.composite_score, round_half_even(6.5 + k.score, 2));
  }
}

// The ratio line: a NaN within the last 60 ratios leaves the range position unknown and the
// quadrant LAGGING; a symbol that is always twice its benchmark sits at 0 with no slope.
TEST(UsSetupRadarItem, RelativeStrengthEdges) {
  Frame gap = rising();
  gap.values("close")[gap.rows() - 30] = std::nan("");
  const USSetupRadarItem g = score("XLK", gap);
  EXPECT_TRUE(std::isnan(g.rs_percentile));
  EXPECT_EQ(g.quadrant, USRotationQuadrant::LAGGING);

  const Frame df = rising();
  std::vector<double> half = velora::to_vector(df.values("close"));
  for (double& x : half) x /= 2.0;
  const Frame bench(df.index(), {{"close", half}});
  const USSetupRadarItem twice = *evaluate_us_opportunity_item("XLK", df, bench);
  EXPECT_EQ(twice.rs_percentile, 0.0);
  EXPECT_EQ(twice.quadrant, USRotationQuadrant::LAGGING);

  // The quadrant turns LEADING at a range position of 40 with a rising line: ratios 1.0 and
  // 2.25 bound the last 60, and the line climbs from 1.0 to 1.5 (exactly 40) or just short.
  for (const double last : {150.0, 149.9}) {
    std::vector<double> c(220, 200.0);
    c[170] = 225.0;
    const std::vector<double> climb = line(30, 100.0, 49.0 / 29.0);
    std::copy(climb.begin(), climb.end(), c.end() - 30);
    c.back() = last;
    const USSetupRadarItem q = score("XLK", bars(c));
    EXPECT_EQ(q.quadrant, last == 150.0 ? USRotationQuadrant::LEADING : USRotationQuadrant::RECOVERING) << last;
    EXPECT_EQ(q.rs_percentile, last == 150.0 ? 40.0 : 39.9);
  }

  // Elsewhere the range position is that of the last 60 ratios.
  std::vector<double> wave(df.rows());
  for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = 100.0 + 10.0 * std::sin(static_cast<double>(i) / 9.0);
  wave[wave.size() - 60] = 300.0;  // the lowest ratio on the window's first bar
  wave[wave.size() - 61] = 400.0;  // a lower one just outside
  const Frame wavy(df.index(), {{"close", wave}});
  const USSetupRadarItem w = *evaluate_us_opportunity_item("XLK", df, wavy);
  EXPECT_EQ(w.rs_percentile, round_half_even(us_radar_testing::range_position(velora::to_vector(df.values("close")), wave, 60), 1));
}

// An ADX (and ATR) made NaN by a missing high counts as 15.0 and adds nothing.
TEST(UsSetupRadarItem, MissingAdxFallsBackTo15) {
  Frame df = rising();
  df.values("high")[100] = std::nan("");
  const USSetupRadarItem it = score("XLK", df);
  EXPECT_EQ(it.adx_value, 15.0);
  EXPECT_EQ(it.trend_score, 3.0);  // bull 2 + efficiency 1
}

// Only an infinite close leaves the efficiency ratio undefined at the last bar (a NaN close
// gives a path that is not above the floor, so a ratio of 0): it counts as 0.3 and adds 0.5.
TEST(UsSetupRadarItem, UndefinedEfficiencyRatioCountsAsPointThree) {
  Frame df = rising();
  df.values("close").back() = std::numeric_limits<double>::infinity();
  const USSetupRadarItem it = score("XLK", df);
  EXPECT_EQ(it.er_efficiency, 0.3);
  EXPECT_FALSE(it.is_ema_bull_aligned);
  EXPECT_FALSE(it.is_above_sma200);
  const double adx_term = it.adx_value > 25 ? 1.0 : it.adx_value > 18 ? 0.5 : 0.0;
  EXPECT_EQ(it.trend_score, 0.5 + adx_term);  // no base, efficiency 0.5
}

TEST(UsSetupRadarItem, VolumeBaseGuard) {
  struct Case {
    double last;
    double ratio;
  };
  for (const Case& k : {Case{5e5, 1.0}, Case{0.5, 0.5}, Case{0.0, 0.0}}) {
    Frame df = rising();
    const std::span<double> v = df.values("volume");
    for (std::size_t i = v.size() - 21; i < v.size() - 1; ++i) v[i] = 0.0;
    v.back() = k.last;
    EXPECT_EQ(score("XLK", df).volume_ratio, k.ratio) << k.last;
  }
}

// ---- item: the state rules ---------------------------------------------------------------------

struct StateCase {
  const char* symbol;
  Frame (*table)();
  std::optional<R> regime;
  double rank;
  USRadarState state;
  const char* text;
};

Frame constant() { return bars(std::vector<double>(220, 100.0)); }
Frame rising_table() { return rising(); }
Frame falling_table() { return falling(); }
Frame dip_reversal() { return dipping(true); }
Frame dip_no_reversal() { return dipping(false); }
// 180 bars down from 200 to 100, then 40 up to 130: a rising leader still below its SMA200.
Frame v_shape() {
  std::vector<double> c = line(180, 200.0, -100.0 / 179.0);
  for (double x : line(40, 100.75, 0.75)) c.push_back(x);
  return bars(c);
}

TEST(UsSetupRadarItem, StateRulesInOrder) {
  const std::vector<StateCase> cases = {
      // Defensive tickers, any case; SHY and BIL never break down.
      {"TLT", falling_table, R::RISK_ON, 50, USRadarState::LAGGING, kDefBreak},
      {"TLT", falling_table, std::nullopt, 50, USRadarState::LAGGING, kDefBreak},
      {"tlt", falling_table, R::INSUFFICIENT_DATA, 50, USRadarState::LAGGING, kDefBreak},
      {"TLT", falling_table, R::RISK_OFF, 50, USRadarState::DEFENSIVE_HOLD, kDefHold},
      {"ief", falling_table, R::VOL_PANIC, 50, USRadarState::DEFENSIVE_HOLD, kDefHold},
      {"shy", falling_table, R::RISK_ON, 50, USRadarState::DEFENSIVE_HOLD, kDefHold},
      {"BIL", falling_table, std::nullopt, 50, USRadarState::DEFENSIVE_HOLD, kDefHold},
      {"GLD", rising_table, R::RISK_ON, 100, USRadarState::DEFENSIVE_HOLD, kDefHold},
      {"TLT", constant, R::RISK_ON, 50, USRadarState::LAGGING, kDefBreak},  // close == SMA200
      {"TLT", dip_reversal, R::RISK_ON, 50, USRadarState::DEFENSIVE_HOLD, kDefHold},
      // Offensive tickers.
      {"XLK", rising_table, R::RISK_ON, 80, USRadarState::SUPER_TREND, kSuper},         // 8.5
      {"XLK", rising_table, std::nullopt, 80, USRadarState::SUPER_TREND, kSuper},       // 8.0
      {"XLK", rising_table, R::RISK_OFF, 80, USRadarState::MOMENTUM_LEADER, kLeader},   // 7.7
      {"XLK", rising_table, std::nullopt, 75, USRadarState::MOMENTUM_LEADER, kLeader},  // 7.5
      {"XLK", rising_table, std::nullopt, 74.9, USRadarState::LAGGING, kRange},         // 7.5
      {"XLK", dip_reversal, R::VOL_PANIC, 0, USRadarState::PULLBACK_BUY, kPullback},    // 7.5
      {"XLK", dip_no_reversal, R::VOL_PANIC, 0, USRadarState::LAGGING, kRange},         // 6.5
      {"XLK", falling_table, R::RISK_ON, 100, USRadarState::LAGGING, kBreakdown},
      {"XLK", constant, R::RISK_ON, 100, USRadarState::LAGGING, kBreakdown},
      {"XLK", v_shape, R::RISK_ON, 75, USRadarState::MOMENTUM_LEADER, kLeader},  // not bull-aligned
      {"XLK", v_shape, R::RISK_ON, 74.9, USRadarState::LAGGING, kBreakdown},     // 6.0, below SMA200
  };
  for (const StateCase& k : cases) {
    const std::optional<USRegimeSnapshot> s = k.regime ? std::optional(snapshot(*k.regime)) : std::nullopt;
    const USSetupRadarItem it = score(k.symbol, k.table(), s ? &*s : nullptr, k.rank);
    EXPECT_EQ(it.radar_state, k.state) << k.symbol << " " << k.rank << " composite " << it.composite_score;
    EXPECT_EQ(it.action_suggestion, k.text) << k.symbol << " " << k.rank;
  }
}

TEST(UsSetupRadarItem, PullbackScoreNeedsSupportAndReversal) {
  const USSetupRadarItem yes = score("XLK", dipping(true));
  EXPECT_EQ(yes.pullback_score, 2.0);
  EXPECT_TRUE(yes.is_ema_bull_aligned);
  const USSetupRadarItem no = score("XLK", dipping(false));
  EXPECT_EQ(no.pullback_score, 1.0);
  // Flat closes sit on their averages (near support, not above SMA200): a close equal to its
  // open is no reversal, a close equal to the previous one is.
  Frame flat = constant();
  EXPECT_EQ(score("XLK", flat).pullback_score, 0.0);
  flat.values("open").back() = 99.9;
  EXPECT_EQ(score("XLK", flat).pullback_score, 1.0);
}


// ---- pool scan ---------------------------------------------------------------------------------

namespace pool {

// A benchmark of 300 weekdays (enough for the rotation metrics and the snapshot).
Frame benchmark(std::size_t n = 300) { return bars(line(n, 300.0, 0.2)); }

// The last n rows of `shape` (a close path of 300 values) on the benchmark's last n dates.
Frame table(const Frame& bench, const std::vector<double>& shape, std::size_t n) {
  Frame df = bars(shape);
  df.set_index(bench.index());
  return df.tail(n);
}

}  // namespace pool

TEST(UsSetupRadarScan, PercentilesOfCompositeMomentum) {
  using us_radar_core::momentum_percentiles;
  const auto p = momentum_percentiles({{"A", 0.1}, {"B", 0.2}, {"C", 0.2}, {"D", 0.5}});
  EXPECT_EQ(p.at("A"), 25.0);
  EXPECT_EQ(p.at("B"), 75.0);
  EXPECT_EQ(p.at("C"), 75.0);
  EXPECT_EQ(p.at("D"), 100.0);
  EXPECT_EQ(momentum_percentiles({{"A", -3.0}}).at("A"), 100.0);
  const auto q = momentum_percentiles({{"A", std::nan("")}, {"B", 1.0}, {"C", -1.0}});
  EXPECT_EQ(q.at("A"), 0.0);
  EXPECT_DOUBLE_EQ(q.at("B"), 200.0 / 3.0);
  EXPECT_DOUBLE_EQ(q.at("C"), 100.0 / 3.0);
  EXPECT_TRUE(momentum_percentiles({}).empty());
}

// Ten tickers: two without a table, one of 150 rows, one that starts before the benchmark,
// six scored; among those, two identical tables keep pool order in every list, and a
// 220-row table the rotation leaves out is scanned at percentile 50.
TEST(UsSetupRadarScan, TheTenTickerPool) {
  const Frame bench = pool::benchmark();
  const std::vector<double> up = line(300, 50.0, 0.3), down = line(300, 200.0, -0.3), flat(300, 80.0);
  const Frame t_up = pool::table(bench, up, 300), t_down = pool::table(bench, down, 300);
  const Frame t_flat = pool::table(bench, flat, 300), t_short = pool::table(bench, up, 150);
  const Frame t_young = pool::table(bench, up, 200);  // exactly the minimum
  Frame t_early = bars(line(310, 50.0, 0.3), "2018-12-01");  // dates before the benchmark's first
  const RotationPool p = {{"NONE1", nullptr}, {"UP1", share(t_up)},       {"SHORT", share(t_short)}, {"DOWN", share(t_down)},
                          {"EARLY", share(t_early)}, {"UP2", share(t_up)},      {"NONE2", nullptr},  {"TLT", share(t_down)},
                          {"FLAT", share(t_flat)},   {"YOUNG", share(t_young)}};
  const NameMap names = {{"UP1", "上涨一号"}, {"OTHER", "x"}};
  const USSetupRadarSummary s = analyze_us_setup_radar(p, bench, nullptr, &names);
  EXPECT_EQ(s.total_scanned, 6);
  ASSERT_EQ(s.all_items.size(), 6u);
  EXPECT_EQ(s.date, time::format_date(bench.index().timestamps().back()));
  EXPECT_EQ(s.macro_snapshot, us_regime::get_latest_us_regime_snapshot(bench));

  // Every item is in all_items and in exactly the list of its state; lists best first.
  std::size_t in_lists = 0;
  auto check = [&](const std::vector<USSetupRadarItem>& list, USRadarState state) {
    for (const auto& it : list) {
      EXPECT_EQ(it.radar_state, state) << it.symbol;
      EXPECT_NE(std::find(s.all_items.begin(), s.all_items.end(), it), s.all_items.end());
    }
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].composite_score, list[i].composite_score);
    in_lists += list.size();
  };
  check(s.super_trend_items, USRadarState::SUPER_TREND);
  check(s.momentum_leaders, USRadarState::MOMENTUM_LEADER);
  check(s.pullback_buys, USRadarState::PULLBACK_BUY);
  check(s.defensive_holds, USRadarState::DEFENSIVE_HOLD);
  check(s.lagging_items, USRadarState::LAGGING);
  EXPECT_EQ(in_lists, 6u);
  for (std::size_t i = 1; i < s.all_items.size(); ++i)
    EXPECT_GE(s.all_items[i - 1].composite_score, s.all_items[i].composite_score);

  std::vector<std::string> order;
  for (const auto& it : s.all_items) order.push_back(it.symbol);
  // UP1 and UP2 tie (identical tables and percentiles) and keep pool order.
  const auto up1 = std::find(order.begin(), order.end(), "UP1"), up2 = std::find(order.begin(), order.end(), "UP2");
  ASSERT_NE(up2, order.end());
  EXPECT_EQ(up2 - up1, 1);
  EXPECT_EQ(s.all_items[static_cast<std::size_t>(up1 - order.begin())].name, "上涨一号");
  EXPECT_EQ(s.all_items[static_cast<std::size_t>(up2 - order.begin())].name, "UP2");

  // Among the measured tickers the two rising ones share the top percentile, 100; YOUNG is
  // too short for the rotation metrics and gets 50.
  auto item = [&](const std::string& sym) { return s.all_items[static_cast<std::size_t>(
                                                std::find(order.begin(), order.end(), sym) - order.begin())]; };
  ASSERT_EQ(item("UP1").quadrant, USRotationQuadrant::LEADING);
  ASSERT_EQ(item("YOUNG").quadrant, USRotationQuadrant::LEADING);
  EXPECT_EQ(item("UP1").momentum_score, 3.0);    // 1.5 + 1.5
  EXPECT_EQ(item("YOUNG").momentum_score, 2.0);  // 1.5 + 0.5
  EXPECT_EQ(item("TLT").radar_state, USRadarState::LAGGING);  // defensive, falling, RISK_ON or no defence
}

TEST(UsSetupRadarScan, EmptyPoolAndEmptyBenchmark) {
  const Frame bench = pool::benchmark();
  const USSetupRadarSummary s = analyze_us_setup_radar({}, bench);
  EXPECT_EQ(s.total_scanned, 0);
  EXPECT_TRUE(s.all_items.empty() && s.super_trend_items.empty() && s.lagging_items.empty());
  EXPECT_EQ(s.date, time::format_date(bench.index().timestamps().back()));
  try {
    analyze_us_setup_radar({}, Frame());
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "SPY 行情数据不足，无法计算宏观状态序列");
  }
}

TEST(UsSetupRadarScan, SummaryDateIsTheBenchmarksEvenWhenATargetEndsEarlier) {
  const Frame bench = pool::benchmark();
  const Frame older = pool::table(bench, line(300, 50.0, 0.3), 300).head(280);
  const USSetupRadarSummary s = analyze_us_setup_radar({{"OLD", share(older)}}, bench);
  ASSERT_EQ(s.total_scanned, 1);
  EXPECT_EQ(s.date, time::format_date(bench.index().timestamps().back()));
  EXPECT_EQ(s.all_items[0].date, time::format_date(older.index().timestamps().back()));
}

// ---- unified entry -------------------------------------------------------------------------------

TEST(UsSetupRadarEntry, TimeframeTexts) {
  const Frame bench = pool::benchmark();
  const Frame t = pool::table(bench, line(300, 50.0, 0.3), 300);
  const RotationPool p = {{"UP", share(t)}};
  for (const char* tf : {" w ", "Weekly", "WEEK", "w"})
    EXPECT_EQ(analyze_us_radar(p, bench, nullptr, nullptr, tf).index(), 1u) << tf;
  for (const char* tf : {"day", "DAILY", " d", "D"})
    EXPECT_EQ(analyze_us_radar(p, bench, nullptr, nullptr, tf).index(), 0u) << tf;
  EXPECT_EQ(std::get<0>(analyze_us_radar(p, bench)), analyze_us_setup_radar(p, bench));
  // A bad text fails before anything is computed: the missing benchmark is never reached.
  for (const char* tf : {"M", "", "weeks"}) {
    try {
      analyze_us_radar(p, Frame(), nullptr, nullptr, tf);
      ADD_FAILURE() << tf;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "timeframe 必须是 D/daily 或 W/weekly") << tf;
    }
  }
}

// Weekly: dated and gated by the daily snapshot of the tables as given; items on Friday labels.
TEST(UsSetupRadarEntry, WeeklyThroughTheEntry) {
  const Frame bench = pool::benchmark();  // ends on a weekday that is not always a Friday
  const Frame t = pool::table(bench, line(300, 50.0, 0.3), 300);
  const RotationPool p = {{"UP", share(t)}};
  const USRegimeSnapshot daily = us_regime::get_latest_us_regime_snapshot(bench);
  const auto w = std::get<1>(analyze_us_radar(p, bench, nullptr, nullptr, "W"));
  EXPECT_EQ(w.macro_snapshot, daily);
  EXPECT_EQ(w.date, daily.date);
  ASSERT_EQ(w.total_scanned, 1);
  const Timestamp last = bench.index().timestamps().back();
  EXPECT_EQ(w.all_items[0].date, time::format_date(period_label(last, "W-FRI")));

  const Frame wb = _resample_ohlcv_to_weekly(bench), wt = _resample_ohlcv_to_weekly(t);
  EXPECT_EQ(w, us_weekly_setup_radar::analyze_us_weekly_setup_radar({{"UP", share(wt)}}, wb, nullptr, nullptr, &daily));

  // Without resampling the caller's tables go as they are: daily bars counted as weeks.
  const auto raw = std::get<1>(analyze_us_radar(p, bench, nullptr, nullptr, "weekly", false));
  EXPECT_EQ(raw, us_weekly_setup_radar::analyze_us_weekly_setup_radar(p, bench, nullptr, nullptr, &daily));
  EXPECT_EQ(raw.all_items[0].date, time::format_date(last));
}

// ---- weekly resampling ---------------------------------------------------------------------------

TEST(UsSetupRadarResample, FridayWeeksOfTheFiveColumns) {
  // Monday 2024-01-01 .. Wednesday 2024-01-10, an "amount" column that does not survive.
  Frame d(Index(velora::testing::dates_from("2024-01-01", 10)),
          {{"open", line(10, 10.0, 1.0)},
           {"high", line(10, 20.0, 1.0)},
           {"low", line(10, 5.0, 1.0)},
           {"close", line(10, 11.0, 1.0)},
           {"volume", line(10, 100.0, 10.0)},
           {"amount", line(10, 1.0, 0.0)}});
  const Frame w = _resample_ohlcv_to_weekly(d);
  EXPECT_EQ(w.columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume"}));
  ASSERT_EQ(w.rows(), 2u);
  EXPECT_EQ(w.index().label_text(0), "2024-01-05");
  EXPECT_EQ(w.index().label_text(1), "2024-01-12");
  // Week one: Mon-Fri rows 0-4 (the weekend rows 5, 6 belong to the second week).
  EXPECT_EQ(w.at(0, "open"), 10.0);
  EXPECT_EQ(w.at(0, "high"), 24.0);
  EXPECT_EQ(w.at(0, "low"), 5.0);
  EXPECT_EQ(w.at(0, "close"), 15.0);
  EXPECT_EQ(w.at(0, "volume"), 100.0 + 110 + 120 + 130 + 140);
  EXPECT_EQ(w.at(1, "open"), 15.0);
  EXPECT_EQ(w.at(1, "close"), 20.0);

  // Dates only in a "date" column, rows shuffled: the same weeks.
  std::vector<std::size_t> rev(10);
  for (std::size_t i = 0; i < 10; ++i) rev[i] = 9 - i;
  Frame by_column = d.take(rev);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 10; ++i) texts.push_back(by_column.index().label_text(i));
  by_column.set_text("date", texts);
  by_column.set_index(Index::range(10));
  const Frame by_column_weekly = _resample_ohlcv_to_weekly(by_column);
  EXPECT_EQ(to_vector(by_column_weekly.values("close")), to_vector(w.values("close")));
  EXPECT_EQ(by_column_weekly.index(), w.index());
  // A date index stays whatever the "date" column says.
  Frame both = d;
  both.set_text("date", std::vector<std::string>(10, "2030-01-01"));
  EXPECT_EQ(_resample_ohlcv_to_weekly(both).index(), w.index());
}

TEST(UsSetupRadarResample, EmptyWeeksAndWeeksWithAMissingValueAreDropped) {
  // Three weeks of weekdays with the middle week missing, then a week whose opens are missing.
  std::vector<Timestamp> days = velora::testing::weekdays_from("2024-01-01", 5);
  for (Timestamp t : velora::testing::weekdays_from("2024-01-15", 10)) days.push_back(t);
  std::vector<double> open(15, 1.0);
  for (std::size_t i = 10; i < 15; ++i) open[i] = std::nan("");
  std::vector<double> volume(15, 1.0);
  volume[5] = std::nan("");
  const Frame d(Index(days), {{"open", open},
                              {"high", std::vector<double>(15, 2.0)},
                              {"low", std::vector<double>(15, 0.5)},
                              {"close", std::vector<double>(15, 1.5)},
                              {"volume", volume}});
  const Frame w = _resample_ohlcv_to_weekly(d);
  ASSERT_EQ(w.rows(), 2u);
  EXPECT_EQ(w.index().label_text(0), "2024-01-05");
  EXPECT_EQ(w.index().label_text(1), "2024-01-19");
  EXPECT_EQ(w.at(1, "volume"), 4.0);  // a missing volume is skipped by the sum
  const Frame empty;
  EXPECT_TRUE(_resample_ohlcv_to_weekly(empty).empty());
  Frame no_low = d;
  no_low.drop("low");
  EXPECT_THROW(_resample_ohlcv_to_weekly(no_low), KeyError);
}

}  // namespace

}  // namespace us_setup_radar_test
