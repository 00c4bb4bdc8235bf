#include "velora/us_regime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/time.hpp"
#include "velora/us_mood.hpp"

namespace us_regime_test {

namespace ur = velora::us_regime;
using ur::USMarketRegime;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
namespace vt = velora::time;

namespace {

std::vector<Timestamp> days_from(const char* first, std::size_t n, long step = 1) {
  return velora::testing::dates_from(first, n, step);
}

// Daily bars on consecutive days from `first`: open at the close, a 1 % range around it.
Frame bars(const std::vector<double>& close, const char* first = "2019-01-01", long step = 1) {
  std::vector<double> high(close.size()), low(close.size());
  for (std::size_t i = 0; i < close.size(); ++i) {
    high[i] = close[i] * 1.01;
    low[i] = close[i] * 0.99;
  }
  return Frame(Index(days_from(first, close.size(), step)),
               {{"open", close}, {"high", high}, {"low", low}, {"close", close}, {"volume", std::vector<double>(close.size(), 1e6)}});
}

// 211 daily closes whose last row has a 200-bar average of 100 (to rounding), a close of
// `last` held for the last 61 rows, and a 210-bar momentum base of `base`.
std::vector<double> gate_closes(double last, double base) {
  std::vector<double> c(11, base);
  const double mid = (20000.0 - 61.0 * last) / 139.0;
  c.insert(c.end(), 139, mid);
  c.insert(c.end(), 61, last);
  return c;
}

// A VIX table of constant `level` on the first `n` of the benchmark's dates.
Frame vix_table(double level, std::size_t n, const char* first = "2019-01-01") {
  return Frame(Index(days_from(first, n)), {{"close", std::vector<double>(n, level)}});
}

const double kCashConstant = 0.03322391409182335;

std::string last_regime(const Frame& t) { return t.text("regime").back(); }

Frame sample(const std::string& symbol) {
  return Frame::read_csv(velora::testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

}  // namespace

// ---- types ------------------------------------------------------------------------------------

TEST(USRegime, RegimeTexts) {
  EXPECT_EQ(ur::parse_us_market_regime("VOL_PANIC"), USMarketRegime::VOL_PANIC);
  EXPECT_TRUE(USMarketRegime::RISK_ON == "RISK_ON");
  EXPECT_THROW(ur::parse_us_market_regime("risk_on"), velora::ValueError);
  std::vector<std::string> names;
  for (auto r : ur::US_MARKET_REGIMES) names.emplace_back(ur::to_string(r));
  EXPECT_EQ(names, (std::vector<std::string>{"RISK_ON", "RISK_OFF", "VOL_PANIC", "INSUFFICIENT_DATA"}));
}

TEST(USRegime, SnapshotRecordDefaultsAndValueSemantics) {
  ur::USRegimeSnapshot a("2024-01-02", USMarketRegime::RISK_ON, 470.0, 440.0, true, 0.2, 0.03, true, 0.12, -0.01,
                         8.86, 1.0);
  EXPECT_EQ(a.macro_temperature, 50.0);
  EXPECT_EQ(a.heat_zone, "NEUTRAL");
  EXPECT_EQ(a.defensive_symbols, (std::vector<std::string>{"SHY", "TLT", "GLD"}));
  ur::USRegimeSnapshot b = a;
  EXPECT_EQ(a, b);
  a.defensive_symbols.push_back("BIL");
  EXPECT_EQ(b.defensive_symbols.size(), 3u);
  EXPECT_NE(a, b);
}

// ---- daily series -----------------------------------------------------------------------------

TEST(USRegime, DailyWorkedScoresAndThresholds) {
  struct Case {
    double last, base;
    std::optional<double> vix;
    const char* regime;
    double score, ratio;
  };
  const std::vector<Case> cases{
      {105.0, 50.0, 18.0, "RISK_ON", 8.5, 1.0},
      {105.0, 50.0, 30.0, "RISK_ON", 7.5, 1.0},
      {101.0, 50.0, 30.0, "RISK_ON", 7.0, 1.0},   // 7.7 - 1.0 clamped up
      {112.5, 50.0, std::nullopt, "RISK_ON", 10.0, 1.0},
      {140.0, 50.0, std::nullopt, "RISK_ON", 10.0, 1.0},
      {90.0, 50.0, std::nullopt, "RISK_OFF", 4.0, 0.2},
      {83.3, 50.0, std::nullopt, "RISK_OFF", 3.0, 0.2},
      {60.0, 50.0, std::nullopt, "RISK_OFF", 3.0, 0.2},
      {102.0, 102.0, std::nullopt, "RISK_OFF", 5.8, 0.2},  // momentum 0 does not beat cash
      {105.0, 105.0, std::nullopt, "RISK_OFF", 6.0, 0.2},  // 6.25 clamped down
      {105.0, 50.0, 25.0, "RISK_ON", 8.5, 1.0},   // 25 exactly takes no point off
      {105.0, 50.0, 25.01, "RISK_ON", 7.5, 1.0},
      {105.0, 50.0, 35.0, "RISK_ON", 7.5, 1.0},   // 35 exactly is no panic
      {105.0, 50.0, 35.01, "VOL_PANIC", 2.0, 0.0},
  };
  for (const auto& c : cases) {
    const Frame spy = bars(gate_closes(c.last, c.base));
    const Frame vix = c.vix ? vix_table(*c.vix, spy.rows()) : Frame();
    const Frame t = ur::compute_us_regime_series(spy, nullptr, c.vix ? &vix : nullptr);
    const std::string label = std::to_string(c.last) + " / " + std::to_string(c.base);
    EXPECT_NEAR(t.values("sma200").back(), 100.0, 1e-9) << label;
    EXPECT_EQ(last_regime(t), c.regime) << label;
    EXPECT_DOUBLE_EQ(t.values("risk_score").back(), c.score) << label;
    EXPECT_EQ(t.values("suggested_equity_ratio").back(), c.ratio) << label;
  }
}

TEST(USRegime, DailyPanicEdges) {
  // A drawdown of exactly -0.07 from the 5-bar high is no panic; just beyond it is.
  for (auto [last, panic] : {std::pair{93.0, false}, std::pair{92.99, true}}) {
    auto c = gate_closes(100.0, 50.0);
    c.back() = last;
    const Frame t = ur::compute_us_regime_series(bars(c));
    EXPECT_EQ(last_regime(t) == "VOL_PANIC", panic) << last;
  }
  // VIX data that stop early stand for every later day.
  const Frame spy = bars(gate_closes(105.0, 50.0));
  const Frame vix = vix_table(40.0, 100);
  const Frame t = ur::compute_us_regime_series(spy, nullptr, &vix);
  EXPECT_EQ(last_regime(t), "VOL_PANIC");
  EXPECT_EQ(t.values("vix").back(), 40.0);
  // Without VIX data the column is empty throughout.
  const Frame plain = ur::compute_us_regime_series(spy);
  EXPECT_TRUE(std::all_of(plain.values("vix").begin(), plain.values("vix").end(), [](double v) { return std::isnan(v); }));
  // A 20-bar volatility burst: alternating 6 % swings.
  auto swings = gate_closes(100.0, 50.0);
  for (std::size_t i = swings.size() - 20; i < swings.size(); ++i) swings[i] = i % 2 ? 106.0 : 100.0;
  const Frame v = ur::compute_us_regime_series(bars(swings));
  EXPECT_GT(v.values("vol_20d").back(), 0.38);
  EXPECT_EQ(last_regime(v), "VOL_PANIC");
}

// The first 210 rows have no momentum: they are INSUFFICIENT_DATA with score and ratio 0.
TEST(USRegime, DailyInsufficientDataPrefix) {
  EXPECT_THROW(
      {
        try {
          ur::compute_us_regime_series(bars(std::vector<double>(49, 100.0)));
        } catch (const velora::ValueError& e) {
          EXPECT_STREQ(e.what(), "SPY 行情数据不足，无法计算宏观状态序列");
          throw;
        }
      },
      velora::ValueError);
  EXPECT_THROW(ur::compute_us_regime_series(Frame()), velora::ValueError);

  const Frame fifty = ur::compute_us_regime_series(bars(std::vector<double>(50, 100.0)));
  ASSERT_EQ(fifty.rows(), 50u);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(fifty.text("regime")[i], "INSUFFICIENT_DATA");
    EXPECT_EQ(fifty.values("risk_score")[i], 0.0);
    EXPECT_TRUE(std::isnan(fifty.values("mom_10m")[i]));
  }

  const Frame t = ur::compute_us_regime_series(bars(gate_closes(105.0, 50.0)));
  ASSERT_EQ(t.rows(), 211u);
  for (std::size_t i = 0; i < 210; ++i) {
    ASSERT_EQ(t.text("regime")[i], "INSUFFICIENT_DATA") << i;
    ASSERT_EQ(t.values("suggested_equity_ratio")[i], 0.0) << i;
  }
  EXPECT_EQ(t.text("regime")[210], "RISK_ON");
  EXPECT_TRUE(std::isnan(t.values("sma200")[198]));
  EXPECT_FALSE(std::isnan(t.values("sma200")[199]));
  EXPECT_TRUE(std::isnan(t.values("drawdown_5d")[3]));
  EXPECT_TRUE(std::isnan(t.values("vol_20d")[18]));
  EXPECT_FALSE(std::isnan(t.values("vol_20d")[19]));
  EXPECT_EQ(t.columns(), (std::vector<std::string>{"close", "sma200", "mom_10m", "cash_mom_10m", "drawdown_5d",
                                                   "vol_20d", "vix", "macro_temp", "heat_zone", "regime",
                                                   "risk_score", "suggested_equity_ratio"}));
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const double temp = t.values("macro_temp")[i];
    ASSERT_TRUE(temp >= 0.0 && temp <= 100.0) << i;
    ASSERT_EQ(t.text("heat_zone")[i], velora::us_mood::to_string(velora::us_mood::from_temperature(temp))) << i;
  }
}

TEST(USRegime, DailyCashMomentum) {
  const Frame spy = bars(gate_closes(105.0, 50.0));
  const Frame none = ur::compute_us_regime_series(spy);
  for (double v : none.values("cash_mom_10m")) ASSERT_EQ(v, kCashConstant);
  const Frame zero = ur::compute_us_regime_series(spy, nullptr, nullptr, 0.0);
  for (double v : zero.values("cash_mom_10m")) ASSERT_EQ(v, 0.0);

  // Cash starting five rows after the benchmark: the constant until both ends exist.
  std::vector<double> long_closes = gate_closes(105.0, 50.0);
  long_closes.insert(long_closes.end(), 20, 105.0);
  const Frame spy2 = bars(long_closes);
  std::vector<double> cash_close(spy2.rows() - 5);
  for (std::size_t i = 0; i < cash_close.size(); ++i) cash_close[i] = 100.0 + 0.01 * static_cast<double>(i);
  const Frame cash(Index(days_from("2019-01-06", cash_close.size())), {{"close", cash_close}});
  const Frame t = ur::compute_us_regime_series(spy2, &cash);
  EXPECT_EQ(t.values("cash_mom_10m")[214], kCashConstant);
  EXPECT_NEAR(t.values("cash_mom_10m")[215], 2.1 / 100.0, 1e-12);
  // The benchmark's 7 % still beats cash's 2 %.
  EXPECT_EQ(last_regime(t), "RISK_ON");

  // Cash dated on none of the benchmark's dates: the constant throughout.
  const Frame elsewhere(Index(days_from("2010-01-01", 300)), {{"close", std::vector<double>(300, 1.0)}});
  const Frame unmatched = ur::compute_us_regime_series(spy, &elsewhere);
  for (double v : unmatched.values("cash_mom_10m")) ASSERT_EQ(v, kCashConstant);

  // A benchmark week without its own cash close takes the last aligned one before it.
  std::vector<Timestamp> gappy = days_from("2019-01-01", spy.rows(), 2);  // every other day
  const Frame cash_gaps(Index(gappy), {{"close", std::vector<double>(spy.rows(), 7.0)}});
  const Frame g = ur::compute_us_regime_series(spy, &cash_gaps);
  EXPECT_EQ(g.values("cash_mom_10m").back(), 0.0);  // 7 against 7, filled on the odd days

  // Repeated cash dates cannot be aligned.
  std::vector<Timestamp> dup = days_from("2019-01-01", 3);
  dup[2] = dup[1];
  const Frame cash_dup(Index(dup), {{"close", {1.0, 2.0, 3.0}}});
  EXPECT_THROW(ur::compute_us_regime_series(spy, &cash_dup), velora::ValueError);
  EXPECT_THROW(ur::compute_us_regime_series(spy, nullptr, nullptr, std::nan("")), velora::ValueError);
}

// The cash return is taken in the aligned closes' own array: every row must still read the
// close a look-back (210 rows) earlier as it was aligned (a missing close carries the one
// before it).
TEST(USRegime, DailyCashMomentumReadsUnchangedEarlierCloses) {
  std::vector<double> closes = gate_closes(105.0, 50.0);
  closes.insert(closes.end(), 220, 105.0);
  const Frame spy = bars(closes);
  const std::size_t n = spy.rows();
  std::vector<double> cash_close(n);
  for (std::size_t i = 0; i < n; ++i) cash_close[i] = 100.0 + 0.01 * static_cast<double>(i);
  cash_close[7] = std::nan("");
  const Frame cash(Index(days_from("2019-01-01", n)), {{"close", cash_close}});
  const Frame t = ur::compute_us_regime_series(spy, &cash);
  const std::span<const double> m = t.values("cash_mom_10m");
  ASSERT_EQ(m.size(), n);
  for (std::size_t i : {0UL, 7UL, 209UL}) EXPECT_EQ(m[i], kCashConstant) << i;  // before a look-back
  // (c[i] - c[i-210]) / c[i-210] with c[k] = 100 + 0.01 k: 2.1 / (100 + 0.01 (i-210)) ...
  for (std::size_t i : {210UL, 216UL, 218UL, 420UL, n - 1})
    EXPECT_NEAR(m[i], 2.1 / (100.0 + 0.01 * static_cast<double>(i - 210)), 1e-12) << i;
  // ... and where the earlier close is the carried one of row 6: 2.11 / 100.06.
  EXPECT_NEAR(m[217], 2.11 / 100.06, 1e-12);
}

TEST(USRegime, DailyDatesAndColumns) {
  const Frame spy = bars(gate_closes(105.0, 50.0));
  const Frame asc = ur::compute_us_regime_series(spy);

  // Rows given in descending order come back ascending, with the same values.
  std::vector<std::size_t> rev(spy.rows());
  for (std::size_t i = 0; i < rev.size(); ++i) rev[i] = rev.size() - 1 - i;
  const Frame desc = ur::compute_us_regime_series(spy.take(rev));
  EXPECT_EQ(desc.index(), asc.index());
  EXPECT_EQ(desc.text("regime"), asc.text("regime"));
  EXPECT_EQ(velora::to_vector(desc.values("risk_score")), velora::to_vector(asc.values("risk_score")));

  // Dates in a "date" column of a row-numbered table.
  Frame plain(Index::range(spy.rows()));
  std::vector<std::string> dates;
  for (std::size_t i = 0; i < spy.rows(); ++i) dates.push_back(spy.index().label_text(i));
  plain.set_text("date", dates);
  for (const char* col : {"open", "high", "low", "close"}) plain.set(col, spy.values(col));
  const Frame from_column = ur::compute_us_regime_series(plain);
  EXPECT_EQ(from_column.index(), asc.index());
  EXPECT_FALSE(from_column.has_column("date"));
  EXPECT_EQ(from_column.text("regime"), asc.text("regime"));

  dates[7] = "not a date";
  plain.set_text("date", dates);
  EXPECT_THROW(ur::compute_us_regime_series(plain), velora::ValueError);
  plain.drop("date");
  EXPECT_THROW(ur::compute_us_regime_series(plain), velora::ValueError);

  EXPECT_THROW(ur::compute_us_regime_series(spy.select({"open", "high", "low"})), velora::KeyError);
  EXPECT_THROW(ur::compute_us_regime_series(spy.select({"open", "low", "close"})), velora::KeyError);
}

// ---- weekly series ----------------------------------------------------------------------------

namespace {

// 44 weekly closes: momentum base `base`, a 40-week average of exactly 100 on the last row
// (20 weeks at 200 - last, 20 at `last`).
std::vector<double> weekly_closes(double last, double base) {
  std::vector<double> c(4, base);
  c.insert(c.end(), 20, 200.0 - last);
  c.insert(c.end(), 20, last);
  return c;
}

Frame weekly(const std::vector<double>& close) {
  return Frame(Index(days_from("2020-01-03", close.size(), 7)), {{"close", close}});
}

}  // namespace

TEST(USRegime, WeeklyWorkedScoresAndPrefix) {
  struct Case {
    double last, base, rate;
    const char* regime;
    double score;
  };
  const std::vector<Case> cases{
      {105.0, 50.0, 0.04, "RISK_ON", 8.5},   {112.5, 50.0, 0.04, "RISK_ON", 10.0},
      {90.0, 50.0, 0.04, "RISK_OFF", 4.0},   {83.3, 50.0, 0.04, "RISK_OFF", 3.0},
      {102.0, 102.0, 0.04, "RISK_OFF", 5.8}, {105.0, 105.0, 0.04, "RISK_OFF", 6.0},
      {100.0, 50.0, 0.04, "RISK_OFF", 5.5},  // close exactly on the average
      {105.0, 105.0, 0.0, "RISK_OFF", 6.0},  // momentum exactly equal to cash
      {101.0, 100.0, 0.0, "RISK_ON", 7.7},   // with no rate, any gain beats cash
  };
  for (const auto& c : cases) {
    const Frame t = ur::compute_us_weekly_macro_series(weekly(weekly_closes(c.last, c.base)), nullptr, c.rate);
    const std::string label = std::to_string(c.last) + " / " + std::to_string(c.base);
    EXPECT_NEAR(t.values("sma40").back(), 100.0, 1e-12) << label;
    EXPECT_EQ(last_regime(t), c.regime) << label;
    EXPECT_DOUBLE_EQ(t.values("risk_score").back(), c.score) << label;
    EXPECT_EQ(t.values("suggested_equity_ratio").back(), std::string(c.regime) == "RISK_ON" ? 1.0 : 0.2) << label;
  }

  const Frame t = ur::compute_us_weekly_macro_series(weekly(weekly_closes(105.0, 50.0)));
  EXPECT_EQ(t.columns(), (std::vector<std::string>{"close", "sma40", "mom_43w", "cash_mom_43w", "regime", "risk_score",
                                                   "suggested_equity_ratio"}));
  for (std::size_t i = 0; i < 43; ++i) ASSERT_EQ(t.text("regime")[i], "INSUFFICIENT_DATA") << i;
  EXPECT_EQ(t.text("regime")[43], "RISK_ON");
  for (double v : t.values("cash_mom_43w")) ASSERT_EQ(v, 0.032964178931277344);

  const Frame short43 = ur::compute_us_weekly_macro_series(weekly(std::vector<double>(43, 100.0)));
  for (double v : short43.values("mom_43w")) ASSERT_TRUE(std::isnan(v));
  const Frame ten = ur::compute_us_weekly_macro_series(weekly(std::vector<double>(10, 100.0)));
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(ten.text("regime")[i], "INSUFFICIENT_DATA");
    ASSERT_TRUE(std::isnan(ten.values("sma40")[i]));
  }
  try {
    ur::compute_us_weekly_macro_series(weekly(std::vector<double>(9, 100.0)));
    ADD_FAILURE() << "no error";
  } catch (const velora::ValueError& e) {
    EXPECT_STREQ(e.what(), "SPY 周线行情数据不足，无法计算周线宏观状态序列");
  }
}

TEST(USRegime, WeeklyCashAlignment) {
  const Frame spy = weekly(weekly_closes(105.0, 50.0));
  // Cash on the same Fridays rising 150 % over 43 weeks beats the benchmark's 110 %: the
  // gate turns defensive.
  std::vector<double> cash(44);
  for (std::size_t i = 0; i < cash.size(); ++i) cash[i] = 10.0 + 15.0 * static_cast<double>(i) / 43.0;
  const Frame cash_w(spy.index(), {{"close", cash}});
  const Frame t = ur::compute_us_weekly_macro_series(spy, &cash_w);
  EXPECT_DOUBLE_EQ(t.values("cash_mom_43w").back(), 1.5);
  EXPECT_EQ(last_regime(t), "RISK_OFF");

  // Cash labelled on Thursdays matches no Friday: the rate constant stays.
  const Frame thursdays(Index(days_from("2020-01-02", 44, 7)), {{"close", cash}});
  const Frame macro = ur::compute_us_weekly_macro_series(spy, &thursdays);
  EXPECT_EQ(macro.values("cash_mom_43w").back(), 0.032964178931277344);
}

// ---- snapshot -----------------------------------------------------------------------------

TEST(USRegime, SnapshotOnShortAndLongTables) {
  EXPECT_THROW(ur::get_latest_us_regime_snapshot(bars(std::vector<double>(49, 100.0))), velora::ValueError);

  // 50 to 199 rows: nothing decided yet.
  auto s = ur::get_latest_us_regime_snapshot(bars(std::vector<double>(120, 100.0)));
  EXPECT_EQ(s.date, "2019-04-30");
  EXPECT_EQ(s.regime, USMarketRegime::INSUFFICIENT_DATA);
  EXPECT_EQ(s.sma200, 0.0);
  EXPECT_FALSE(s.is_above_sma200);
  EXPECT_EQ(s.momentum_10m, 0.0);
  EXPECT_EQ(s.cash_momentum_10m, kCashConstant);
  EXPECT_FALSE(s.is_absolute_momentum_pos);
  EXPECT_EQ(s.risk_score, 0.0);
  EXPECT_EQ(s.suggested_equity_ratio, 0.0);
  EXPECT_EQ(s.defensive_symbols, (std::vector<std::string>{"SHY", "TLT", "GLD"}));
  EXPECT_EQ(s.heat_zone, velora::us_mood::to_string(velora::us_mood::from_temperature(s.macro_temperature)));

  // 200 to 210 rows: the average exists, the momentum does not.
  std::vector<double> rising(205);
  for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = 100.0 + 0.1 * static_cast<double>(i);
  s = ur::get_latest_us_regime_snapshot(bars(rising));
  EXPECT_EQ(s.regime, USMarketRegime::INSUFFICIENT_DATA);
  EXPECT_GT(s.sma200, 0.0);
  EXPECT_TRUE(s.is_above_sma200);
  EXPECT_EQ(s.momentum_10m, 0.0);

  // Long tables: the flags come from the values, not from the regime.
  struct Case {
    double last;
    std::optional<double> vix;
    USMarketRegime regime;
    bool above, abs_pos;
    double ratio;
  };
  for (const auto& c : std::vector<Case>{{105.0, 40.0, USMarketRegime::VOL_PANIC, true, true, 0.0},
                                         {90.0, std::nullopt, USMarketRegime::RISK_OFF, false, true, 0.2},
                                         {105.0, std::nullopt, USMarketRegime::RISK_ON, true, true, 1.0}}) {
    const Frame spy = bars(gate_closes(c.last, 50.0));
    const Frame vix = c.vix ? vix_table(*c.vix, spy.rows()) : Frame();
    s = ur::get_latest_us_regime_snapshot(spy, nullptr, c.vix ? &vix : nullptr);
    EXPECT_EQ(s.regime, c.regime) << c.last;
    EXPECT_EQ(s.is_above_sma200, c.above) << c.last;
    EXPECT_EQ(s.is_absolute_momentum_pos, c.abs_pos) << c.last;
    EXPECT_EQ(s.suggested_equity_ratio, c.ratio) << c.last;
    EXPECT_EQ(s.spy_close, c.last);
    EXPECT_EQ(s.date, "2019-07-30");
  }

  // Descending input: the latest date, not the first row's.
  const Frame spy = bars(gate_closes(105.0, 50.0));
  std::vector<std::size_t> rev(spy.rows());
  for (std::size_t i = 0; i < rev.size(); ++i) rev[i] = rev.size() - 1 - i;
  EXPECT_EQ(ur::get_latest_us_regime_snapshot(spy.take(rev)).date, "2019-07-30");
}

// ---- real market data -----------------------------------------------------------------------

TEST(USRegime, RealSpyShyAndVix) {
  const Frame spy = sample("SPY");
  const Frame shy = sample("SHY");
  const Frame vix = Frame::read_csv(velora::testing::data_path("regime/VIX_close.csv"));
  const Frame t = ur::compute_us_regime_series(spy, &shy, &vix);
  ASSERT_EQ(t.rows(), spy.rows());
  const auto& regime = t.text("regime");
  const auto& score = t.values("risk_score");
  for (std::size_t i = 0; i < t.rows(); ++i) {
    ASSERT_EQ(regime[i] == "INSUFFICIENT_DATA", i < 210) << i;
    const double s = score[i];
    if (regime[i] == "RISK_ON") {
      ASSERT_TRUE(s >= 7.0 && s <= 10.0) << i;
    } else if (regime[i] == "RISK_OFF") {
      ASSERT_TRUE(s >= 3.0 && s <= 6.0) << i;
    } else if (regime[i] == "VOL_PANIC") {
      ASSERT_EQ(s, 2.0) << i;
    }
  }
  auto on = [&](const char* date) { return regime[t.index().get_loc(vt::parse_date(date))]; };
  EXPECT_EQ(on("2020-03-16"), "VOL_PANIC");  // VIX at 82.69
  EXPECT_EQ(on("2021-06-30"), "RISK_ON");
  EXPECT_EQ(on("2022-06-16"), "RISK_OFF");   // far below the average, VIX under 35

  // SHY's own ten-month return replaces the rate wherever it exists.
  const std::size_t row = t.index().get_loc(vt::parse_date("2021-06-30"));
  EXPECT_NE(t.values("cash_mom_10m")[row], kCashConstant);

  const auto snap = ur::get_latest_us_regime_snapshot(spy, &shy, &vix);
  EXPECT_EQ(snap.date, vt::format_date(spy.index().timestamps().back()));
  EXPECT_EQ(ur::to_string(snap.regime), regime.back());
  EXPECT_EQ(snap.risk_score, score.back());
  EXPECT_EQ(snap.macro_temperature, t.values("macro_temp").back());

  // Weekly bars of the same history.
  const Frame w = velora::group_period_ohlcv(spy, "W-FRI");
  const Frame wt = ur::compute_us_weekly_macro_series(w);
  for (std::size_t i = 0; i < 43; ++i) ASSERT_EQ(wt.text("regime")[i], "INSUFFICIENT_DATA");
  auto week = [&](const char* date) { return wt.text("regime")[wt.index().get_loc(vt::parse_date(date))]; };
  EXPECT_EQ(week("2020-03-20"), "RISK_OFF");
  EXPECT_EQ(week("2021-06-25"), "RISK_ON");
}

// Cash and VIX aligned by one merge pass: the same as looking every benchmark date up in the
// other table (then carrying the last value forward), whatever the other table's row order;
// the benchmark's dates may come as compact YYYYMMDD numbers.
TEST(USRegime, AlignmentMatchesALookUpOnRealData) {
  const Frame spy = sample("SPY");
  const Frame cash = sample("BIL");
  const Frame vix = Frame::read_csv(velora::testing::data_path("regime/VIX_close.csv"));
  const Frame t = ur::compute_us_regime_series(spy, &cash, &vix);

  std::map<Timestamp, double> vix_by_date;
  for (std::size_t i = 0; i < vix.rows(); ++i) vix_by_date[vix.index().timestamp(i)] = vix.values("close")[i];
  double last = std::nan("");
  std::size_t matched = 0;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto it = vix_by_date.find(t.index().timestamp(i));
    if (it != vix_by_date.end() && !std::isnan(it->second)) last = it->second, ++matched;
    const double got = t.values("vix")[i];
    ASSERT_TRUE(got == last || (std::isnan(got) && std::isnan(last))) << i;
  }
  EXPECT_GT(matched, 1000u);

  auto reversed = [](const Frame& f) {
    std::vector<std::size_t> rev(f.rows());
    for (std::size_t i = 0; i < rev.size(); ++i) rev[i] = rev.size() - 1 - i;
    return f.take(rev);
  };
  // The cash and VIX tables are read as given: newest first is refused, naming the table.
  const Frame cash_r = reversed(cash), vix_r = reversed(vix);
  for (const auto& [cash_in, vix_in, name] : {std::tuple{&cash_r, &vix, "cash_df"}, std::tuple{&cash, &vix_r, "vix_df"}}) {
    try {
      ur::compute_us_regime_series(spy, cash_in, vix_in);
      ADD_FAILURE() << name << " newest first accepted";
    } catch (const velora::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(name) + ": dates must ascend, but row 1 (", 0), 0u) << e.what();
    }
  }

  Frame compact(Index::range(spy.rows()));
  std::vector<double> numbers;
  for (std::size_t i = 0; i < spy.rows(); ++i) {
    const auto d = vt::ymd(spy.index().timestamp(i));
    numbers.push_back(static_cast<int>(d.year()) * 10000.0 + static_cast<unsigned>(d.month()) * 100.0 +
                      static_cast<unsigned>(d.day()));
  }
  compact.set("date", numbers);
  for (const char* col : {"open", "high", "low", "close", "volume"}) compact.set(col, spy.values(col));
  const Frame c = ur::compute_us_regime_series(compact, &cash, &vix);
  EXPECT_EQ(c.index(), t.index());
  EXPECT_EQ(c.text("regime"), t.text("regime"));
  EXPECT_EQ(velora::to_vector(c.values("risk_score")), velora::to_vector(t.values("risk_score")));
}

}  // namespace us_regime_test
