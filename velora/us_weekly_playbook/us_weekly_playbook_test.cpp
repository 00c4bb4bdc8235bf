/*
 * Tests for the US weekly playbook: reading bar dates, the text-valued enumerations and records,
 * the adaptive average, the fill helpers, the weekly super-trend backtest, the metric helpers and
 * the rotation metrics. `weekly` builds a steady climb with a chosen tail, and `macro_for` puts a
 * regime column on the same dates. `run` attaches that macro table and zeroes slippage and fees,
 * so every fill is the raw price written in a bar. The last tests replay daily sample files
 * resampled to Friday weeks and check rules that must hold on any data, not exact numbers.
 */
#include "velora/us_weekly_playbook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/time.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_weekly_playbook/internal.hpp"

namespace us_weekly_playbook_test {

namespace uw = velora::us_weekly_playbook;
using uw::USWeeklyRotationQuadrant;
using uw::USWeeklyTideSignalType;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
namespace vt = velora::time;

namespace {

using velora::kNaN;

// ---- bar dates ------------------------------------------------------------------------------

TEST(UsBarDates, IndexOrDateColumnOfAnyKind) {
  // A frame already indexed by dates comes back with exactly that index.
  const Index days = velora::testing::date_index({"2020-01-03", "2020-01-10"});
  const Frame dated(days, {{"close", std::vector<double>{1, 2}}});
  EXPECT_EQ(uw::us_bar_dates(dated), days);

  // Index::range gives no time index, so the "date" column is parsed; slashed dates without
  // padding work, and a clock time is kept (09:30 is 570 minutes after midnight).
  Frame text(Index::range(2));
  text.set_text("date", {"2020/1/3", "2020-01-10 09:30"});
  EXPECT_EQ(uw::us_bar_dates(text).timestamp(0), vt::parse_date("2020-01-03"));
  EXPECT_EQ(uw::us_bar_dates(text).timestamp(1), vt::parse_date("2020-01-10") + std::chrono::minutes(570));
  // Whole numbers in yyyymmdd form are read as dates, whether stored as integers or as doubles.
  Frame ints(Index::range(2));
  ints.set_int("date", {20200103, 20200110});
  EXPECT_EQ(uw::us_bar_dates(ints), days);
  Frame reals(Index::range(2));
  reals.set("date", std::vector<double>{20200103, 20200110});
  EXPECT_EQ(uw::us_bar_dates(reals), days);
  // Any of core's date columns, the first one present deciding.
  for (const char* name : {"datetime", "Date"}) {
    Frame named(Index::range(2));
    named.set_text(name, {"2020-01-03", "2020/1/10"});
    EXPECT_EQ(uw::us_bar_dates(named), days) << name;
  }
  // "datetime" is looked up before "Date", so the 1999 dates are never read.
  Frame both(Index::range(2));
  both.set_text("Date", {"1999-01-01", "1999-01-02"});
  both.set_text("datetime", {"2020-01-03", "2020-01-10"});
  EXPECT_EQ(uw::us_bar_dates(both), days);

  // An unreadable cell, a real number with a fraction, and a table with neither a time index nor a
  // date column all end in ValueError.
  Frame bad(Index::range(2));
  bad.set_text("date", {"2020-01-03", "soon"});
  EXPECT_THROW(uw::us_bar_dates(bad), velora::ValueError);
  reals.set("date", std::vector<double>{20200103, 20200110.5});
  EXPECT_THROW(uw::us_bar_dates(reals), velora::ValueError);
  EXPECT_THROW(uw::us_bar_dates(Frame(Index::range(2), {{"close", std::vector<double>{1, 2}}})), velora::ValueError);
}

// ---- records and enumerations ------------------------------------------------------------

TEST(UsWeeklyRecords, EnumerationsAreTextValuedAndKeepTheirOwnNames) {
  // Members compare equal to their own text, and parse is case-sensitive ("leading" is refused).
  // repr takes the form TypeName.MEMBER.
  EXPECT_TRUE(USWeeklyRotationQuadrant(USWeeklyRotationQuadrant::LEADING) == "LEADING");
  EXPECT_EQ(USWeeklyRotationQuadrant::parse("RECOVERING"), USWeeklyRotationQuadrant::RECOVERING);
  EXPECT_THROW(USWeeklyRotationQuadrant::parse("leading"), velora::ValueError);
  EXPECT_EQ(USWeeklyTideSignalType::parse("MACRO_RISK_OFF").value(), "MACRO_RISK_OFF");
  EXPECT_EQ(USWeeklyTideSignalType(USWeeklyTideSignalType::HARD_STOP).repr(), "USWeeklyTideSignalType.HARD_STOP");
  EXPECT_EQ(USWeeklyRotationQuadrant(USWeeklyRotationQuadrant::LAGGING).repr(), "USWeeklyRotationQuadrant.LAGGING");
}

TEST(UsWeeklyRecords, DefaultsAndEquality) {
  // A fresh result holds only its symbol: zero counts, a profit factor of 0.0, no equity points,
  // and a trade list of its own, so pushing into `a` leaves `b` empty.
  uw::USWeeklyTideBacktestResult a("QQQ"), b("QQQ");
  EXPECT_EQ(a.total_trades, 0);
  EXPECT_EQ(a.profit_factor, 0.0);
  EXPECT_TRUE(a.equity_series.values().empty());
  // Ten brace values leave signal_date and exit_signal_date at their empty defaults.
  a.trades.push_back({"QQQ", "2024-01-05", 1, "2024-01-12", 2, USWeeklyTideSignalType::HARD_STOP, "x", 100, 1, 0});
  EXPECT_TRUE(b.trades.empty());
  EXPECT_EQ(a.trades[0].signal_date, "");
  EXPECT_EQ(a.trades[0].exit_signal_date, "");
  // Metric equality covers the quadrant, so changing that field alone makes the copies unequal.
  const uw::USWeeklyRotationMetric m{"XLK", "2024-01-05", 1, 1, 1, 50, USWeeklyRotationQuadrant::LEADING, true, 1, 2, 3, 4};
  uw::USWeeklyRotationMetric m2 = m;
  EXPECT_EQ(m, m2);
  m2.quadrant = USWeeklyRotationQuadrant::LAGGING;
  EXPECT_NE(m, m2);
}

// ---- calculate_kama ---------------------------------------------------------------------

void expect_same(const std::vector<double>& got, const std::vector<double>& want, double tol = 1e-7) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A NaN is matched only by a NaN; any other point must lie within tol.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    }
    else EXPECT_NEAR(got[i], want[i], tol) << i;
  }
}

TEST(CalculateKama, WorkedExamples) {
  // c = {1,2,3,4}, p = 2: every window is a straight move, so the ratio is 1 and sc = 4/9. That
  // gives k[2] = 2 + 4/9 and k[3] = k[2] + 4/9 × (4 − k[2]) ≈ 3.135802.
  auto [k1, e1] = uw::calculate_kama(std::vector<double>{1, 2, 3, 4}, 2);
  expect_same(e1, {kNaN, kNaN, 1.0, 1.0});
  expect_same(k1, {kNaN, 2.0, 2.0 + 4.0 / 9.0, 2.0 + 4.0 / 9.0 + 4.0 / 9.0 * (4 - 2.0 - 4.0 / 9.0)}, 1e-12);
  EXPECT_NEAR(k1[3], 3.135802, 1e-6);
  // The zigzag returns to where it started, so the change and the ratio are 0. The default slow
  // constant squared, (2/31)² ≈ 0.0041623, gives k[2] = 11 − 0.0041623 = 10.9958377.
  auto [k2, e2] = uw::calculate_kama(std::vector<double>{10, 11, 10, 11, 10}, 2);
  expect_same(e2, {kNaN, kNaN, 0.0, 0.0, 0.0});
  expect_same(k2, {kNaN, 11.0, 10.9958377, 10.9958550, 10.9917099});
}

TEST(CalculateKama, ShortConstantMonotonicAndNaN) {
  // Called with only the series, the default period is 10 (the inline note: n == period), so ten
  // points are all NaN.
  EXPECT_TRUE(uw::calculate_kama(std::vector<double>{}).first.empty());
  auto [k, e] = uw::calculate_kama(std::vector<double>(10, 5.0));  // n == period
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(std::isnan(k[i]) && std::isnan(e[i]));
  std::vector<double> flat(15, 7.0);
  // A flat series has a zero path, so the ratio is 0. The average stays at the seed 7 from index p
  // − 1 = 2 on.
  std::tie(k, e) = uw::calculate_kama(flat, 3);
  for (std::size_t i = 3; i < 15; ++i) EXPECT_EQ(e[i], 0.0);
  for (std::size_t i = 2; i < 15; ++i) EXPECT_EQ(k[i], 7.0);
  std::vector<double> falling;
  for (int i = 0; i < 20; ++i) falling.push_back(100.0 - 1.5 * i);
  // A steady fall makes the change equal to the path, so the ratio is 1. The first step moves 4/9
  // of the gap from the seed at index 3.
  std::tie(k, e) = uw::calculate_kama(falling, 4);
  for (std::size_t i = 4; i < 20; ++i) EXPECT_NEAR(e[i], 1.0, 1e-12);
  EXPECT_NEAR(k[4], falling[3] + 4.0 / 9.0 * (falling[4] - falling[3]), 1e-12);
  // A NaN at bar m >= p: ER 0.0 on every window touching it, the average NaN from m on.
  std::vector<double> gap = {1, 2, 3, 4, 5, 6, 7, 8};
  gap[4] = kNaN;
  std::tie(k, e) = uw::calculate_kama(gap, 2);
  expect_same(e, {kNaN, kNaN, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0});
  for (std::size_t i = 4; i < 8; ++i) EXPECT_TRUE(std::isnan(k[i])) << i;
  EXPECT_FALSE(std::isnan(k[3]));
  // p = 1: a path of exactly 1e-6 is flat (the test is strictly greater); kama[0] = c[0].
  std::tie(k, e) = uw::calculate_kama(std::vector<double>{0.0, 1e-6, 1.0}, 1);
  expect_same(e, {kNaN, 0.0, 1.0}, 0.0);
  EXPECT_EQ(k[0], 0.0);
  // fast_p −1 is refused when there is work to do. With 2 points and period 10 the call returns
  // before the check, so no error.
  EXPECT_THROW(uw::calculate_kama(falling, 10, -1, 30), velora::ZeroDivisionError);
  EXPECT_NO_THROW(uw::calculate_kama(std::vector<double>{1, 2}, 10, -1, -1));
}

// ---- fills ------------------------------------------------------------------------------

TEST(UsWeeklyFills, HardStopAndFeeExamples) {
  // The second argument 1.0 gives a higher stop than 2.0, and NaN gives the same stop as 2.0.
  EXPECT_DOUBLE_EQ(uw::fills::initial_hard_stop(100.0, 2.0), 96.5);
  EXPECT_DOUBLE_EQ(uw::fills::initial_hard_stop(100.0, 1.0), 97.5);
  EXPECT_DOUBLE_EQ(uw::fills::initial_hard_stop(100.0, kNaN), 96.5);
  // The fee is charged on both entry and exit, so the cash ends at 1000 × (1 − fee) × 1.1 × (1 −
  // fee). The 10% return is worked out from the prices alone, and the signal date is the date
  // given to enter.
  for (double fee : {0.0, 0.0002}) {
    uw::fills::LongPosition pos;
    double cash = 1000.0;
    pos.enter(3, 100.0, 0.0, fee, cash, "2024-01-05");
    EXPECT_EQ(cash, 0.0);
    const auto t = uw::fills::close_position(pos, "SPY", "2024-01-12", "2024-02-02", 110.0,
                                             USWeeklyTideSignalType(USWeeklyTideSignalType::PROFIT_LOCK), "r", 3,
                                             "2024-01-26", fee, cash);
    EXPECT_NEAR(cash, 1000.0 * (1 - fee) * 1.1 * (1 - fee), 1e-9);
    EXPECT_EQ(t.return_pct, 10.0);
    EXPECT_EQ(t.signal_date, "2024-01-05");
    EXPECT_FALSE(pos.open);
  }
}

// ---- hand-built weekly tables ---------------------------------------------------------------

struct Bar { double o, h, l, c, v = 1000; };

// Bars 0..40 climb one point a week (o = c - 0.5, range c +- 1): on bar 40 the pullback
// entry holds (bull structure, touching the EMA4 band, up bar), so a buy fills at bar 41's
// open; ATR10 is 2 throughout. `tail` replaces bars from 41 on.
Frame weekly(const std::vector<Bar>& tail, std::size_t n_steady = 41) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < n_steady; ++i) {
    const double c = 100.0 + static_cast<double>(i);
    bars.push_back({c - 0.5, c + 1, c - 1, c});
  }
  bars.insert(bars.end(), tail.begin(), tail.end());
  std::vector<double> o, h, l, c, v;
  for (const auto& b : bars) {
    o.push_back(b.o); h.push_back(b.h); l.push_back(b.l); c.push_back(b.c); v.push_back(b.v);
  }
  // Bars are seven days apart from 2019-01-04, so bar 40 falls on 2019-10-11.
  Index idx(velora::testing::dates_from("2019-01-04", bars.size(), 7));
  return Frame(idx, {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// Dates are formatted the way trade records store them, so they can be compared as text.
std::string day(const Frame& f, std::size_t i) { return f.index().label_text(i); }

// A macro series on the bar dates: RISK_ON, "VOL_PANIC" on the bars listed.
Frame macro_for(const Frame& bars, std::initializer_list<std::size_t> panic = {}) {
  // RISK_ON gates as Open and VOL_PANIC as Panic; the macro frame shares the bars' index, so every
  // bar matches its own row.
  std::vector<std::string> regime(bars.rows(), "RISK_ON");
  for (auto i : panic) regime[i] = "VOL_PANIC";
  Frame m(bars.index());
  m.set_text("regime", regime);
  return m;
}

// The pool and options keep their tables shared; a test's tables are small, so a copy will do.
std::shared_ptr<const Frame> share(const Frame& table) { return std::make_shared<const Frame>(table); }

// Slippage and fee are zeroed after the caller's options are copied, so they always override what
// the caller passed.
uw::USWeeklyTideBacktestResult run(const Frame& bars, const Frame* macro, uw::SuperTrendOptions opt = {}) {
  if (macro) opt.macro_series = share(*macro);
  opt.slippage_rate = 0.0;
  opt.fee_rate = 0.0;
  return uw::run_us_weekly_super_trend_strategy(bars, opt);
}

const Bar kSteady41{140.5, 142, 140, 141};  // bar 41 continuing the climb; the stop is 135.58

TEST(UsWeeklySuperTrend, StopInsideTheFillBar) {
  // Bar 41 fills at its open, 140.5, and its low of 130 dips under the 135.58 stop. The exit comes
  // on that same bar at the stop price, so hold_bars is 0.
  const Frame bars = weekly({{140.5, 142, 130, 141}, {141.5, 143, 141, 142}, {142.5, 144, 142, 143}, {143, 145, 142, 144}, {144, 146, 143, 145}});
  const Frame macro = macro_for(bars);
  const auto r = run(bars, &macro);
  ASSERT_FALSE(r.trades.empty());
  const auto& t = r.trades[0];
  EXPECT_EQ(t.signal_type, USWeeklyTideSignalType::HARD_STOP);
  EXPECT_EQ(t.exit_reason, "盘中触发初始硬止损 (135.58)");
  EXPECT_EQ(t.hold_bars, 0);
  EXPECT_EQ(t.signal_date, day(bars, 40));
  EXPECT_EQ(t.entry_date, day(bars, 41));
  EXPECT_EQ(t.exit_date, day(bars, 41));
  EXPECT_EQ(t.exit_signal_date, day(bars, 41));
  EXPECT_EQ(t.exit_price, 135.58);
}

// One exit scenario: bar 42's prices, the bars marked VOL_PANIC, and the exit kind and reason
// expected from bar 42's close.
struct ExitCase {
  const char* name;
  Bar b42;
  std::initializer_list<std::size_t> panic;
  USWeeklyTideSignalType::Member kind;
  const char* reason;
};

TEST(UsWeeklySuperTrend, ExitRulesInTheirOrder) {
  const ExitCase cases[] = {
      {"panic beats the 30% lock", {141, 190, 136, 137}, {42}, USWeeklyTideSignalType::MACRO_RISK_OFF,
       "宏观极速恐慌 (VOL_PANIC) 避险离场"},
      {"30% lock beats Chandelier", {141, 190, 136, 137}, {}, USWeeklyTideSignalType::PROFIT_LOCK,
       "高位浮盈 (>30%) 跌破 EMA4 锁定利润"},
      {"15% lock beats Chandelier", {141, 170, 136, 136.5}, {}, USWeeklyTideSignalType::PROFIT_LOCK,
       "中期浮盈 (>15%) 跌破 SMA10 保护离场"},
      {"Chandelier", {141, 150, 136, 137}, {}, USWeeklyTideSignalType::TRAILING_STOP,
       "跌破 10周 Chandelier 吊灯止损线 (140.40)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Bar 43 opens at 139, where every sell decided on bar 42 fills, two bars after the entry.
    const Frame bars = weekly({kSteady41, k.b42, {139, 140, 138, 139}, {139, 140, 138, 138.5}, {138, 139, 137, 138}});
    const Frame macro = macro_for(bars, k.panic);
    const auto r = run(bars, &macro);
    ASSERT_FALSE(r.trades.empty());
    const auto& t = r.trades[0];
    EXPECT_EQ(t.signal_type, k.kind);
    EXPECT_EQ(t.exit_reason, k.reason);
    EXPECT_EQ(t.exit_signal_date, day(bars, 42));
    EXPECT_EQ(t.exit_date, day(bars, 43));
    EXPECT_EQ(t.exit_price, 139.0);
    EXPECT_EQ(t.hold_bars, 2);
  }
}

TEST(UsWeeklySuperTrend, GapBelowTheStopWinsOverAPendingSell) {
  // Bar 42 sets a trailing sell, but bar 43 opens at 130, under the 135.58 hard stop. The gap exit
  // takes precedence and fills at that open.
  const Frame bars = weekly({kSteady41, {141, 150, 136, 137}, {130, 131, 128, 129}, {129, 130, 128, 129.5}, {129, 130, 128, 129.8}});
  const Frame macro = macro_for(bars);
  const auto r = run(bars, &macro);
  ASSERT_FALSE(r.trades.empty());
  const auto& t = r.trades[0];
  EXPECT_EQ(t.signal_type, USWeeklyTideSignalType::HARD_STOP);
  EXPECT_EQ(t.exit_reason, "次周开盘跳空跌破初始硬止损 (135.58)");
  EXPECT_EQ(t.exit_signal_date, day(bars, 42));
  EXPECT_EQ(t.exit_price, 130.0);
  // (140.5 -> 150) is the peak profit through bar 42.
  EXPECT_EQ(t.highest_profit_pct, 6.76);
}

TEST(UsWeeklySuperTrend, SellDecidedOnTheLastBarIsSettledAtTheClose) {
  // Only the fee is zeroed. Slippage keeps its default, which the expected prices show as 0.0005
  // on each side.
  uw::SuperTrendOptions opt;
  // Held from bar 41; bar 44, the last, closes under the Chandelier line (153 - 3 x 3.2).
  const Frame bars = weekly({{143.5, 153, 139, 140}}, 44);
  const Frame macro = macro_for(bars);
  opt.macro_series = share(macro);
  opt.fee_rate = 0.0;
  const auto r = uw::run_us_weekly_super_trend_strategy(bars, opt);
  ASSERT_EQ(r.trades.size(), 1u);
  const auto& t = r.trades[0];
  EXPECT_EQ(t.signal_type, USWeeklyTideSignalType::TRAILING_STOP);
  EXPECT_EQ(t.exit_reason, "回测期末未平仓结算");
  EXPECT_EQ(t.hold_bars, 3);
  EXPECT_EQ(t.exit_date, day(bars, 44));
  EXPECT_EQ(t.exit_signal_date, day(bars, 44));
  EXPECT_EQ(t.exit_price, 139.93);  // 140 x 0.9995
  // The default capital of 100000 buys at the entry open plus slippage; the shares are then held
  // unchanged.
  const double shares = 100000.0 / (140.5 * 1.0005);
  EXPECT_NEAR(r.equity_series.values().back(), shares * 140 * 0.9995, 1e-6);
  // The equity series starts at bar 40, so index 2 is bar 42.
  EXPECT_NEAR(r.equity_series.values()[2], shares * 142, 1e-6);  // bar 42: shares x close
}

TEST(UsWeeklySuperTrend, GuardsAndMacroGate) {
  // 44 bars, or an empty frame, give only the symbol-only result; without a symbol option the
  // symbol is SPY.
  const Frame bars = weekly({}, 44);
  EXPECT_EQ(uw::run_us_weekly_super_trend_strategy(bars, {.symbol = "IWM"}), uw::USWeeklyTideBacktestResult("IWM"));
  EXPECT_EQ(uw::run_us_weekly_super_trend_strategy(Frame()), uw::USWeeklyTideBacktestResult("SPY"));
  // No macro data: every bar undecided, no trade, a flat account; metrics of a flat account.
  const Frame bars50 = weekly({}, 50);
  const auto r = uw::run_us_weekly_super_trend_strategy(bars50);
  EXPECT_TRUE(r.trades.empty());
  // 50 bars give 10 equity points, bars 40 to 49, and all of them equal the untouched capital.
  EXPECT_EQ(r.equity_series.to_vector(), std::vector<double>(10, 100000.0));
  // With no trades, the profit factor takes its empty-case value of 1.0.
  EXPECT_EQ(r.profit_factor, 1.0);
  EXPECT_EQ(r.sharpe_ratio, 0.0);
  EXPECT_EQ(r.cagr, 0.0);
  EXPECT_EQ(r.max_drawdown_pct, 0.0);
  // Allowing unfiltered macro opens every gate, so the same bars now trade.
  EXPECT_FALSE(uw::run_us_weekly_super_trend_strategy(bars50, {.allow_unfiltered_macro = true}).trades.empty());
}

TEST(UsWeeklySuperTrend, RefusesUnusableMoneyArguments) {
  const Frame bars = weekly({}, 50);
  struct Case { uw::SuperTrendOptions opt; const char* name; };
  const double inf = std::numeric_limits<double>::infinity();
  // The capital must be positive and finite, and the rates must not be NaN or infinite. Each case
  // is refused even with an empty frame, and the message names the argument.
  const Case cases[] = {{{.initial_capital = 0.0}, "initial_capital"},  {{.initial_capital = -5.0}, "initial_capital"},
                        {{.initial_capital = kNaN}, "initial_capital"}, {{.initial_capital = inf}, "initial_capital"},
                        {{.slippage_rate = kNaN}, "slippage_rate"},     {{.fee_rate = inf}, "fee_rate"}};
  for (const auto& k : cases) {
    try {
      uw::run_us_weekly_super_trend_strategy(Frame(), k.opt);
      ADD_FAILURE() << k.name;
    } catch (const velora::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(k.name), std::string::npos) << e.what();
    }
  }
}

TEST(UsWeeklySuperTrend, NoFillAtAnUnusableOpen) {
  // A pending buy at a NaN open lapses with the cash kept; the close may decide again.
  {
    // The buy decided on bar 40 meets a NaN open on bar 41 and lapses. Bar 41 is also no up bar,
    // so bar 42 decides again and bar 43 fills at 142.5.
    const Frame bars = weekly({{kNaN, 142, 140, 141}, {141.5, 143, 141, 142}, {142.5, 144, 142, 143}, {143, 145, 142.5, 144}});
    const Frame macro = macro_for(bars);
    const auto r = run(bars, &macro);
    ASSERT_FALSE(r.trades.empty());
    // Bar 41's close is no up bar against a missing open; bar 42 decides, bar 43 fills.
    EXPECT_EQ(r.trades[0].entry_date, day(bars, 43));
    EXPECT_EQ(r.trades[0].signal_date, day(bars, 42));
    EXPECT_EQ(r.trades[0].entry_price, 142.5);
    EXPECT_EQ(r.equity_series.values()[1], 100000.0);  // bar 41: flat, cash untouched
  }
  // A pending sell waits over a zero and a NaN open, and the gap exit does not fire there.
  {
    // Bar 42 decides a trailing sell. The opens of 0 and NaN on bars 43 and 44 are skipped without
    // a gap exit, though 0 is below the stop, and the sell fills at bar 45's 138.5.
    const Frame bars = weekly({kSteady41, {141, 150, 136, 137}, {0.0, 140, 137, 138}, {kNaN, 140, 137, 138}, {138.5, 140, 137, 138}, {138, 139, 137, 138}});
    const Frame macro = macro_for(bars);
    const auto r = run(bars, &macro);
    ASSERT_FALSE(r.trades.empty());
    const auto& t = r.trades[0];
    EXPECT_EQ(t.signal_type, USWeeklyTideSignalType::TRAILING_STOP);
    EXPECT_EQ(t.exit_signal_date, day(bars, 42));
    EXPECT_EQ(t.exit_date, day(bars, 45));
    EXPECT_EQ(t.exit_price, 138.5);
    // Bars with an unusable open never value the account at that price.
    for (double v : r.equity_series.values()) EXPECT_TRUE(std::isfinite(v) && v > 0);
  }
}

TEST(UsWeeklySuperTrend, StartDateInAnyFormKeepsTheTradesItShaped) {
  const Frame bars = weekly({kSteady41, {141, 150, 136, 137}, {139, 140, 138, 139}, {139, 140, 138, 138.5}, {138, 139, 137, 138}});
  const Frame macro = macro_for(bars);
  // 280 days after 2019-01-04 is 2019-10-11, the bar whose close decides the entry.
  const std::string iso = day(bars, 40);  // 2019-10-11
  ASSERT_EQ(iso, "2019-10-11");
  // Starting on the deciding bar keeps its entry and starts the equity series at that date.
  const auto by_iso = run(bars, &macro, {.start_date = iso});
  ASSERT_FALSE(by_iso.trades.empty());
  EXPECT_EQ(by_iso.equity_series.index().label_text(0), iso);
  // Slashed, ISO, compact and timed forms of the same day all give the identical result.
  for (const char* form : {"2019/10/11", "2019-10-11", "20191011", "2019/10/11 09:30"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(run(bars, &macro, {.start_date = form}), by_iso);
  }
  // One bar later: the entry decided on bar 40 is not taken.
  const auto later = run(bars, &macro, {.start_date = "2019/10/18"});
  for (const auto& t : later.trades) EXPECT_GE(t.signal_date, "2019-10-18");
  // Unreadable: as if absent.
  EXPECT_EQ(run(bars, &macro, {.start_date = "soon"}), run(bars, &macro));
  // After the last bar: the symbol-only result.
  EXPECT_EQ(run(bars, &macro, {.start_date = "2030-01-01"}), uw::USWeeklyTideBacktestResult("SPY"));
}

TEST(UsWeeklySuperTrend, DateColumnAndUnsortedRows) {
  const Frame bars = weekly({kSteady41, {141, 150, 136, 137}, {139, 140, 138, 139}});
  const Frame macro = macro_for(bars);
  // The rows are reversed and dated by a yyyymmdd integer column under a range index, yet the
  // result matches the sorted, time-indexed bars.
  std::vector<std::size_t> reversed;
  for (std::size_t i = bars.rows(); i-- > 0;) reversed.push_back(i);
  Frame shuffled = bars.take(reversed);
  std::vector<std::int64_t> compact;
  for (std::size_t i = 0; i < shuffled.rows(); ++i) {
    const auto ymd = vt::ymd(shuffled.index().timestamp(i));
    compact.push_back(static_cast<int>(ymd.year()) * 10000 + static_cast<unsigned>(ymd.month()) * 100 +
                      static_cast<unsigned>(ymd.day()));
  }
  shuffled.set_int("date", compact);
  shuffled.set_index(Index::range(shuffled.rows()));
  EXPECT_EQ(run(shuffled, &macro), run(bars, &macro));
}

// ---- metrics helper ---------------------------------------------------------------------

TEST(UsWeeklyMetrics, CagrSharpeAndProfitFactorCases) {
  // 1.21 over 730 days is about 10.01% a year. In the second case a span of 1 day counts as the
  // third argument, 0.1 years, so growth compounds to the tenth power.
  EXPECT_NEAR(velora::perf::cagr(1.21, 730, 0.1) * 100, 10.01, 0.005);
  EXPECT_NEAR(velora::perf::cagr(1.01, 1, 0.1), std::pow(1.01, 10.0) - 1, 1e-12);
  const std::vector<double> five = {1, 1.01, 1.0, 1.02, 1.01, 1.03};
  // The third argument is a minimum number of returns: 5 points give 4 returns, and 6 points give
  // 5. That passes a minimum of 5 but not 6, and a result of 0.0 is returned when the minimum is
  // not met.
  EXPECT_EQ(velora::perf::sharpe_ratio(std::span(five).first(5), std::sqrt(52.0), 6, 1e-6), 0.0);
  EXPECT_NE(velora::perf::sharpe_ratio(five, std::sqrt(52.0), 5, 1e-6), 0.0);
  EXPECT_EQ(velora::perf::sharpe_ratio(five, std::sqrt(52.0), 6, 1e-6), 0.0);
  const std::vector<double> seven = {100, 101, 100, 102, 101, 103, 104};
  // Independent sample deviation of the six changes.
  std::vector<double> r;
  for (std::size_t i = 1; i < seven.size(); ++i) r.push_back(seven[i] / seven[i - 1] - 1);
  double mean = 0; for (double x : r) mean += x; mean /= 6;
  double ss = 0; for (double x : r) ss += (x - mean) * (x - mean);
  // The sample deviation divides by n − 1 = 5, and the ratio is scaled by √52 for weekly data.
  EXPECT_NEAR(velora::perf::sharpe_ratio(seven, std::sqrt(52.0), 6, 1e-6), mean / std::sqrt(ss / 5) * std::sqrt(52.0), 1e-12);
  // The worst fall is from 120 to 90, which is 25%; the later fall from 130 to 117 is only 10%.
  EXPECT_NEAR(velora::perf::max_drawdown(std::vector<double>{100, 120, 90, 130, 117}), 0.25, 1e-15);
  struct PF { std::vector<double> r; double want; };
  // With no returns, or only a zero, the result is the empty value 1.0. Wins alone are capped at
  // 99, losses alone give 0, and 10 against 5 gives 2.
  for (const auto& k : {PF{{}, 1.0}, PF{{3, 4}, 99.0}, PF{{-3, -4}, 0.0}, PF{{10, -5}, 2.0}, PF{{0.0}, 1.0}})
    EXPECT_EQ(velora::perf::profit_factor(k.r, 0.0001, 99.0, 1.0), k.want);
}

// ---- rotation -----------------------------------------------------------------------------

Frame closes(const std::vector<Timestamp>& dates, const std::vector<double>& c) {
  return Frame(Index(dates), {{"close", c}});
}

// 60 Friday dates with the benchmark flat at 100, so a symbol's relative-strength value is its
// close divided by 100.
struct Pool {
  std::vector<Timestamp> cal = velora::testing::dates_from("2022-01-07", 60, 7);
  Frame bench = closes(cal, std::vector<double>(60, 100.0));
};

std::vector<double> ramp(std::size_t n, double first, double step) {
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(first + step * static_cast<double>(i));
  return v;
}

TEST(UsWeeklyRotation, MetricsOfOneSymbol) {
  Pool p;
  // The look-backs are 4, 13, 26 and 52 bars: 109 against 105, 96, 83 and 57, weighted 0.4, 0.3,
  // 0.2 and 0.1. The last value is the highest in its window, so the percentile is 100.
  const std::vector<double> c = ramp(60, 50.0, 1.0);  // 50 .. 109
  const Frame sym = closes(p.cal, c);
  const auto out = uw::compute_us_weekly_rotation_metrics({{"XLK", share(sym)}}, p.bench);
  ASSERT_EQ(out.size(), 1u);
  const auto& m = out[0].second;
  EXPECT_EQ(m.date, vt::format_date(p.cal.back()));
  EXPECT_EQ(m.return_1m, velora::round_half_even((109.0 - 105.0) / 105.0 * 100, 2));
  EXPECT_EQ(m.return_12m, velora::round_half_even((109.0 - 57.0) / 57.0 * 100, 2));
  const double comp = 0.4 * (4.0 / 105) + 0.3 * (13.0 / 96) + 0.2 * (26.0 / 83) + 0.1 * (52.0 / 57);
  EXPECT_EQ(m.composite_momentum, velora::round_half_even(comp * 100, 2));
  EXPECT_EQ(m.rs_value, 1.09);
  EXPECT_EQ(m.rs_percentile, 100.0);
  // A line rising 0.01 a week: EMA(2) and its slope follow it.
  EXPECT_NEAR(m.rs_slope, 10.0, 1e-9);
  EXPECT_EQ(m.quadrant, USWeeklyRotationQuadrant::LEADING);
  EXPECT_TRUE(m.is_absolute_momentum_pos);
}

TEST(UsWeeklyRotation, SkipsAndOrder) {
  Pool p;
  const std::vector<double> up = ramp(60, 50.0, 1.0);
  // Last bar 14 days before the benchmark's: kept (close carried); 15 days: skipped.
  std::vector<Timestamp> d14(p.cal.begin(), p.cal.end() - 2);
  std::vector<Timestamp> d15(p.cal.begin(), p.cal.end() - 3);
  d15.push_back(vt::add_days(p.cal[57], -1));
  const Frame s14 = closes(d14, std::vector<double>(up.begin(), up.end() - 2));
  const Frame s15 = closes(d15, std::vector<double>(up.begin(), up.end() - 2));
  // Labelled on Thursdays: never meets the calendar.
  std::vector<Timestamp> thu;
  for (auto t : p.cal) thu.push_back(vt::add_days(t, -1));
  const Frame thursday = closes(thu, up);
  std::vector<double> zero = up;
  // The close 52 bars before the last is 0, so the 12-month return has no base and the symbol is
  // skipped.
  zero[60 - 1 - 52] = 0.0;
  const Frame zero52 = closes(p.cal, zero);
  // Only 52 bars, one short of a 52-bar look-back.
  const Frame short52 = closes(std::vector<Timestamp>(p.cal.end() - 52, p.cal.end()), ramp(52, 50, 1));
  const Frame same = p.bench;
  const auto out = uw::compute_us_weekly_rotation_metrics(
      {{"ZZZ", share(same)},
       {"D15", share(s15)},
       {"THU", share(thursday)},
       {"NUL", nullptr},
       {"D14", share(s14)},
       {"Z52", share(zero52)},
       {"S52", share(short52)}},
      p.bench);
  // Survivors keep the pool's order: ZZZ comes before D14, and nothing is sorted by name.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "ZZZ");
  EXPECT_EQ(out[1].first, "D14");
  // up[57] = 107 is D14's last close, carried to cal[59].
  EXPECT_EQ(out[1].second.rs_value, 1.07);  // 107 carried to the last date
  // Equal RS values: percentile 0.0, slope 0, LAGGING.
  EXPECT_EQ(out[0].second.rs_percentile, 0.0);
  EXPECT_EQ(out[0].second.rs_slope, 0.0);
  EXPECT_EQ(out[0].second.quadrant, USWeeklyRotationQuadrant::LAGGING);
  // Empty answers.
  EXPECT_TRUE(uw::compute_us_weekly_rotation_metrics({{"ZZZ", share(same)}}, Frame()).empty());
  EXPECT_TRUE(uw::compute_us_weekly_rotation_metrics({}, p.bench).empty());
  const Frame bench52 = closes(std::vector<Timestamp>(p.cal.begin(), p.cal.begin() + 52), std::vector<double>(52, 100));
  EXPECT_TRUE(uw::compute_us_weekly_rotation_metrics({{"ZZZ", share(same)}}, bench52).empty());
  // A minimum below 53 with a calendar shorter than 53 bars skips the symbol (no error).
  const Frame bench30 = closes(std::vector<Timestamp>(p.cal.begin(), p.cal.begin() + 30), std::vector<double>(30, 100));
  const Frame s30 = closes(std::vector<Timestamp>(p.cal.begin(), p.cal.begin() + 30), ramp(30, 50, 1));
  EXPECT_TRUE(uw::compute_us_weekly_rotation_metrics({{"S30", share(s30)}}, bench30, nullptr, 0.04, 10).empty());
}

TEST(UsWeeklyRotation, PercentileBoundaryMissingBenchmarkAndCash) {
  Pool p;
  // RS over the last 12 bars: range 1 .. 3.5, last 2.0 -> exactly 40.0 (high); rising -> LEADING.
  std::vector<double> c(60, 100.0);
  // The last 12 RS values run from 1.0 to 3.5 and end at 2.0: (2.0 − 1.0) / (3.5 − 1.0) × 100 =
  // 40.
  const double tail[12] = {350, 300, 250, 100, 110, 120, 130, 140, 150, 160, 180, 200};
  for (int k = 0; k < 12; ++k) c[48 + k] = tail[k];
  const Frame sym = closes(p.cal, c);
  auto out = uw::compute_us_weekly_rotation_metrics({{"X", share(sym)}}, p.bench);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second.rs_percentile, 40.0);
  EXPECT_EQ(out[0].second.quadrant, USWeeklyRotationQuadrant::LEADING);
  // A missing benchmark close inside the window: percentile missing, LAGGING.
  std::vector<double> b(60, 100.0);
  // Bar 55 lies inside the last 12 bars, so one RS value there is missing.
  b[55] = kNaN;
  const Frame bench_gap = closes(p.cal, b);
  out = uw::compute_us_weekly_rotation_metrics({{"X", share(sym)}}, bench_gap);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::isnan(out[0].second.rs_percentile));
  EXPECT_EQ(out[0].second.quadrant, USWeeklyRotationQuadrant::LAGGING);
  // Cash: its own 52-bar return replaces the rate; equal returns are not above cash.
  const Frame up = closes(p.cal, ramp(60, 50.0, 1.0));  // 12m return 52/57
  // A cash series identical to the symbol gives equal 12-month returns, and equal does not count
  // as positive momentum.
  const Frame cash_same = closes(p.cal, ramp(60, 50.0, 1.0));
  out = uw::compute_us_weekly_rotation_metrics({{"U", share(up)}}, p.bench, &cash_same);
  EXPECT_FALSE(out[0].second.is_absolute_momentum_pos);
  out = uw::compute_us_weekly_rotation_metrics({{"U", share(up)}}, p.bench, nullptr, 52.0 / 57.0 + 1e-9);
  EXPECT_FALSE(out[0].second.is_absolute_momentum_pos);
  // Set just below the symbol's 52/57 return, the cash rate lets the symbol pass; just above, it
  // does not.
  out = uw::compute_us_weekly_rotation_metrics({{"U", share(up)}}, p.bench, nullptr, 52.0 / 57.0 - 1e-9);
  EXPECT_TRUE(out[0].second.is_absolute_momentum_pos);
}

// ---- real weekly bars -----------------------------------------------------------------------

// Daily bars of the sample up to the last day every US file of the pool covers.
Frame sample_daily(const std::string& symbol) {
  // Each file is cut at the same day so the symbols share a calendar end.
  return Frame::read_csv(velora::testing::source_path("data/sample/bars/us." + symbol + ".csv"))
      .asof(vt::make_date(2025, 9, 26));
}

TEST(UsWeeklyRealBars, FillsAndEquityFollowTheRules) {
  const Frame spy = sample_daily("SPY"), shy = sample_daily("SHY");
  const Frame macro = velora::us_regime::compute_us_regime_series(spy, &shy);
  for (const char* symbol : {"SPY", "QQQ", "TLT", "GLD", "XLK", "XLE"}) {
    SCOPED_TRACE(symbol);
    // Daily bars become Friday-ending weekly OHLCV bars before the backtest.
    const Frame w = velora::resample_ohlcv(sample_daily(symbol), "W-FRI");
    for (const char* start : {"", "2021/3/5"}) {
      uw::SuperTrendOptions opt{.symbol = symbol, .macro_series = share(macro)};
      if (*start) opt.start_date = start;
      const auto r = uw::run_us_weekly_super_trend_strategy(w, opt);
      std::vector<std::string> dates;
      for (std::size_t i = 0; i < w.rows(); ++i) dates.push_back(w.index().label_text(i));
      auto pos = [&](const std::string& d) { return std::find(dates.begin(), dates.end(), d) - dates.begin(); };
      const std::span<const double> close = w.values("close");
      // The equity series covers only the last bars, so `first` is the row of its first point.
      const std::size_t first = w.rows() - r.equity_series.values().size();
      auto eq = [&](std::ptrdiff_t i) { return r.equity_series.values()[static_cast<std::size_t>(i) - first]; };
      for (const auto& t : r.trades) {
        // Every entry fills at the open of the bar after the one that signalled it.
        EXPECT_EQ(pos(t.entry_date), pos(t.signal_date) + 1) << t.entry_date;
        if (*start) {
          EXPECT_GE(t.signal_date, "2021-03-05");
        }
        // Apart from last-bar settlements and hard stops, which can exit on the bar that triggers
        // them, exits also fill on the next bar.
        if (t.exit_reason != "回测期末未平仓结算" && t.signal_type != USWeeklyTideSignalType::HARD_STOP) {
          EXPECT_EQ(pos(t.exit_date), pos(t.exit_signal_date) + 1);
        }
        // Held bars: one number of shares times the close.
        const auto a = pos(t.entry_date), z = pos(t.exit_date);
        for (auto i = a + 1; i < z; ++i) {
          if (static_cast<std::size_t>(i) >= first && static_cast<std::size_t>(a) >= first) {
            EXPECT_NEAR(eq(i) / close[i], eq(a) / close[a], 1e-9 * eq(a) / close[a]);
          }
        }
      }
      // Flat stretches keep the cash.
      std::vector<bool> held(w.rows(), false);
      for (const auto& t : r.trades)
        for (auto i = pos(t.entry_date); i <= pos(t.exit_date); ++i) held[i] = true;
      for (std::size_t i = first + 1; i < w.rows(); ++i) {
        if (!held[i] && !held[i - 1]) {
          EXPECT_EQ(eq(i), eq(i - 1)) << dates[i];
        }
      }
      if (*start) {
        EXPECT_EQ(r.equity_series.index().label_text(0), "2021-03-05");
      } else {
        // Without a start date each sample symbol trades at least once.
        EXPECT_FALSE(r.trades.empty());
      }
    }
  }
}

TEST(UsWeeklyRealBars, RotationOfTheSamplePool) {
  const Frame spy = velora::resample_ohlcv(sample_daily("SPY"), "W-FRI");
  const Frame shy = velora::resample_ohlcv(sample_daily("SHY"), "W-FRI");
  std::vector<Frame> tables;
  const std::vector<std::string> names = {"XLK", "XLE", "XLF", "XLV", "TLT", "GLD", "QQQ"};
  for (const auto& s : names) tables.push_back(velora::resample_ohlcv(sample_daily(s), "W-FRI"));
  uw::RotationPool pool;
  for (std::size_t k = 0; k < names.size(); ++k) pool.emplace_back(names[k], share(tables[k]));
  // Every sample symbol survives, in pool order. Its RS value is close to the ratio of last
  // closes, and its percentile lies between 0 and 100.
  const auto out = uw::compute_us_weekly_rotation_metrics(pool, spy, &shy);
  ASSERT_EQ(out.size(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto& m = out[k].second;
    EXPECT_EQ(out[k].first, names[k]);
    const auto& c = tables[k].values("close");
    const auto& b = spy.values("close");
    EXPECT_NEAR(m.rs_value, c.back() / b.back(), 5e-5);
    EXPECT_GE(m.rs_percentile, 0.0);
    EXPECT_LE(m.rs_percentile, 100.0);
  }
}

}  // namespace

}  // namespace us_weekly_playbook_test
