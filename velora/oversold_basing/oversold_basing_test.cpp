/*
 * Exercises check_oversold_stabilized end to end, along with a few detail stages called directly.
 * The end-to-end cases cover the early-return shape, preparation failures, the liquidity floors,
 * the weekly-bar minimums, the volatility-based drawdown threshold, named-argument parsing and the
 * text formatting of figures. expect_early checks the neutral early result. daily_flat and
 * daily_with_vol build the input frames. The threshold tests build a bare detail::Work by hand, so
 * only the stage under test runs.
 */
#include "velora/oversold_basing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing/internal.hpp"
#include "velora/oversold_basing/test_helpers.hpp"

namespace velora::oversold_basing {
namespace {

using namespace test;

// The exact key order of every early result. keys(r) is compared as a vector, so a reordered key
// fails the test just as a missing one does.
const std::vector<std::string> kEarlyKeys = {"status",        "is_oversold",    "is_weekly_stabilized",
                                             "weekly_bottom_score", "drawdown_pct", "weekly_signals",
                                             "daily_signals", "reasons",        "metadata"};

// Checks the neutral early-return shape: status NONE, not oversold, zero score and drawdown, no
// weekly signals, and exactly one reason equal to the given text. Metadata is left to each caller,
// because it varies by early exit.
void expect_early(const Value& r, const std::string& reason) {
  EXPECT_EQ(keys(r), kEarlyKeys);
  EXPECT_EQ(r["status"], "NONE");
  EXPECT_EQ(r["is_oversold"], false);
  EXPECT_EQ(r["weekly_bottom_score"], 0.0);
  EXPECT_EQ(r["drawdown_pct"], 0.0);
  EXPECT_TRUE(r["weekly_signals"].empty());
  EXPECT_EQ(texts(r["reasons"]), std::vector<std::string>{reason});
}

// Builds n rows with one constant close and one volume. Every window is flat, so no drawdown can
// arise, and only the row count, the dates and the amount decide the outcome.
Frame daily_flat(std::size_t n, double close = 10.0, double volume = 1e6, const char* first = "2024-01-01") {
  return frame(dates(first, n), from_closes(Values(n, close), volume));
}

// A default Frame and a frame with all five columns but zero rows must both take the empty-input
// exit, and the second must have empty metadata.
TEST(OversoldEntry, EmptyInputAndShortDailyHistory) {
  expect_early(check_oversold_stabilized(Frame{}), "输入数据为空");
  Frame empty(Index(std::vector<Timestamp>{}), {{"open", {}}, {"high", {}}, {"low", {}}, {"close", {}}, {"volume", {}}});
  Value r = check_oversold_stabilized(empty);
  expect_early(r, "输入数据为空");
  EXPECT_TRUE(r["metadata"].empty());

  // 25 rows of which 6 lie after asof: 19 usable rows.
  Frame d = daily_flat(25);
  // The asof date is that of row 18, so rows 19 to 24 are cut and 19 usable rows remain, one short
  // of 20.
  const std::string asof = time::format_date(d.index().timestamp(18));
  expect_early(check_oversold_stabilized(d, {.asof = asof}), "日线数据少于 20 天");
  // 20 usable rows go on (to the weekly-bar count here).
  Value r20 = check_oversold_stabilized(d, {.asof = time::format_date(d.index().timestamp(19))});
  EXPECT_NE(texts(r20["reasons"]).front(), "日线数据少于 20 天");
}

TEST(OversoldEntry, PreparationFailureKeepsTheMessage) {
  // Index::range gives a plain row index with no dates, so preparation fails. The reason must be
  // the fixed prefix followed by a non-empty underlying message.
  Frame no_dates(Index::range(30), {{"open", Values(30, 1.0)}, {"high", Values(30, 1.0)}, {"low", Values(30, 1.0)},
                                    {"close", Values(30, 1.0)}, {"volume", Values(30, 1.0)}});
  Value r = check_oversold_stabilized(no_dates);
  const std::string reason = texts(r["reasons"]).front();
  // rfind(prefix, 0) == 0 is the starts-with test: the prefix must sit at position 0.
  EXPECT_EQ(reason.rfind("日线数据预处理失败: ", 0), 0u) << reason;
  EXPECT_GT(reason.size(), std::string("日线数据预处理失败: ").size());
  EXPECT_TRUE(r["metadata"].empty());

  // Dropping volume makes preparation fail, and the message names the missing OHLCV columns.
  Frame missing = daily_flat(30);
  missing.drop("volume");
  const std::string m = texts(check_oversold_stabilized(missing)["reasons"]).front();
  EXPECT_NE(m.find("日线数据预处理失败: missing required OHLCV columns: "), std::string::npos) << m;
}

TEST(OversoldEntry, NegativeLookbackIsRefused) {
  // A negative lookback throws ValueError instead of returning an early result.
  EXPECT_THROW(check_oversold_stabilized(daily_flat(30), {.oversold_lookback_weeks = -1}), ValueError);
}

// ---- liquidity gate ---------------------------------------------------------------------------

TEST(OversoldLiquidity, FloorAtAndJustBelowTheLimit) {
  // With close 10 and volume 1, close times volume is tiny, so only the amount column decides. An
  // amount exactly equal to the 5,000,000 ETF floor passes. Forty weekdays make 8 weekly bars,
  // which is where the run stops.
  Frame d = daily_flat(40, 10.0, 1.0);
  d.set("amount", Values(40, 5'000'000.0));
  Value at = check_oversold_stabilized(d, {.asset_type = "etf"});
  EXPECT_EQ(texts(at["reasons"]).front(), "有效周线数据少于 15 根 (当前 8 根)");
  EXPECT_EQ(at["metadata"]["weekly_bars_count"], 8);
  // The bar count must be stored as an integer Value, not as a double.
  EXPECT_TRUE(at["metadata"]["weekly_bars_count"].is_number_integer());

  // The reason shows the mean rounded by grouped0 (4,999,999), while the metadata keeps the raw
  // mean 4,999,999.4.
  d.set("amount", Values(40, 4'999'999.4));
  Value below = check_oversold_stabilized(d, {.asset_type = "etf"});
  expect_early(below, "近20日均成交额(4,999,999元)未达流动性门槛(5,000,000元)");
  EXPECT_EQ(keys(below["metadata"]), (std::vector<std::string>{"avg_amount", "min_avg_amount"}));
  EXPECT_NEAR(below["metadata"]["avg_amount"].get<double>(), 4'999'999.4, 1e-6);
  EXPECT_EQ(below["metadata"]["min_avg_amount"], 5'000'000.0);

  // "ETF" in upper case is a stock: the 30,000,000 floor.
  d.set("amount", Values(40, 20'000'000.0));
  // The asset_type match is case-sensitive, so "ETF" takes the stock floor. 20,000,000 passes the
  // ETF floor but fails this one.
  EXPECT_EQ(texts(check_oversold_stabilized(d, {.asset_type = "ETF"})["reasons"]).front(),
            "近20日均成交额(20,000,000元)未达流动性门槛(30,000,000元)");
}

TEST(OversoldLiquidity, MissingAmountRowsCountCloseTimesVolume) {
  // Amount missing on the last 20 rows of a thin symbol: each such row counts close x volume
  // (10 x 1000), so the symbol is refused instead of waved through.
  Frame d = daily_flat(40, 10.0, 1000.0);
  // The first 20 rows hold 1e9 but fall outside the 20-day window, so they cannot lift the mean.
  Values amount(40, 1e9);
  for (std::size_t i = 20; i < 40; ++i) amount[i] = kNaN;
  d.set("amount", amount);
  Value r = check_oversold_stabilized(d);
  // Each of the 20 rows in the window counts 10 x 1000 = 10,000, so the mean is 10,000.
  expect_early(r, "近20日均成交额(10,000元)未达流动性门槛(30,000,000元)");
  // Rows with an amount keep it: half the window at 1e9 lifts the mean over the floor.
  for (std::size_t i = 20; i < 30; ++i) amount[i] = 1e9;
  // The window now holds 10 rows at 1e9 and 10 rows at 10,000, a mean of about 500,005,000, and
  // the run reaches the weekly-bar check.
  d.set("amount", amount);
  EXPECT_EQ(texts(check_oversold_stabilized(d)["reasons"]).front(), "有效周线数据少于 15 根 (当前 8 根)");
  // An amount column missing everywhere falls back in the same way.
  d.set("amount", Values(40, kNaN));
  // Every row falls back to 10 x 1000, so the mean is 10,000.
  EXPECT_EQ(check_oversold_stabilized(d)["metadata"]["avg_amount"], 10'000.0);
}

TEST(OversoldLiquidity, WeeklyInputFloorAndMinimumBars) {
  // Weekly bars as the main table: floor x 5, period "周", 12 bars needed.
  Frame w = frame(dates("2024-01-05", 13, false, 7), from_closes(Values(13, 10.0), 1e5));
  Value r = check_oversold_stabilized(w);
  expect_early(r, "近13周均成交额(1,000,000元)未达流动性门槛(150,000,000元)");
  EXPECT_EQ(r["metadata"]["min_avg_amount"], 150'000'000.0);
  // A caller floor is scaled by 5 on weekly input as well: 1,000,000 becomes 5,000,000.
  Value caller = check_oversold_stabilized(w, {.min_avg_amount = 1'000'000.0});
  EXPECT_EQ(caller["metadata"]["min_avg_amount"], 5'000'000.0);

  Frame w11 = frame(dates("2024-01-05", 11, false, 7), from_closes(Values(11, 10.0), 1e8));
  // With volume 1e8 the liquidity check passes, so only the 12-bar minimum refuses 11 bars. Twelve
  // bars get past it.
  expect_early(check_oversold_stabilized(w11), "有效周线数据少于 12 根 (当前 11 根)");
  Frame w12 = frame(dates("2024-01-05", 12, false, 7), from_closes(Values(12, 10.0), 1e8));
  EXPECT_NE(texts(check_oversold_stabilized(w12)["reasons"]).front(), "有效周线数据少于 12 根 (当前 12 根)");

  // Cut by asof to nothing: the mean of nothing passes, the count refuses.
  expect_early(check_oversold_stabilized(w12, {.asof = "2023-01-01"}), "有效周线数据少于 12 根 (当前 0 根)");
}

TEST(OversoldLiquidity, DailyInputNeedsFifteenWeeks) {
  // 14 full weeks (70 weekdays from a Monday) and then 15.
  Frame d14 = daily_flat(70, 10.0, 1e7);
  // Seventy daily rows make 14 weekly bars, one short of the 15 needed.
  expect_early(check_oversold_stabilized(d14), "有效周线数据少于 15 根 (当前 14 根)");
  Frame d15 = daily_flat(75, 10.0, 1e7);
  const auto reasons = texts(check_oversold_stabilized(d15)["reasons"]);
  EXPECT_NE(reasons.front(), "有效周线数据少于 15 根 (当前 15 根)");
}

TEST(OversoldLiquidity, UnfinishedWeekAndWeeklyInputRules) {
  // 14 full weeks and a Monday-Tuesday: the unfinished week counts as the 15th bar.
  EXPECT_EQ(texts(check_oversold_stabilized(daily_flat(72, 10.0, 1e7))["reasons"]).front(),
            "周线最大回撤 -1.0% (中期回撤 -1.0%) 未达到复合超跌阈值");

  // Weekly input: a given df_weekly is ignored (not even its order is looked at), and a
  // repeated date is refused: the weekly path keeps every row it sorts, and a week has one bar.
  Bars b = from_closes(Values(12, 10.0), 1e8);
  auto idx = dates("2024-01-05", 12, false, 7);
  const Frame w = frame(idx, b);
  // A three-row table in reverse order. If it were read, it would be refused on bar count, so the
  // matching result proves it was ignored.
  const Frame tiny =
      frame(dates("2024-01-05", 3, false, 7), from_closes(Values(3, 10.0))).take(std::vector<std::size_t>{2, 1, 0});
  const Value r = check_oversold_stabilized(w, {.df_weekly = std::make_shared<const Frame>(tiny)});
  EXPECT_EQ(texts(r["reasons"]).front(), "周线最大回撤 -1.0% (中期回撤 -1.0%) 未达到复合超跌阈值");
  // Identical dumps show that df_weekly had no effect on weekly input.
  EXPECT_EQ(check_oversold_stabilized(w).dump(), r.dump());
  // The last date copies the one before it, so rows 10 and 11 share a date and the bars check
  // throws.
  idx.back() = idx[idx.size() - 2];
  try {
    check_oversold_stabilized(frame(idx, b));
    ADD_FAILURE() << "a repeated weekly date accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bars: the date " + time::format_date(idx.back()) +
                                         " is repeated (rows 10 and 11); a day has one bar");
  }
}

// ---- threshold ----------------------------------------------------------------------------------

// Daily closes whose 252 returns alternate +x, -x with a sample deviation giving the
// annualised volatility `vol`.
Frame daily_with_vol(double vol) {
  // For m alternating returns of +x and -x, the mean is 0 and the sample deviation is
  // x*sqrt(m/(m-1)). Dividing that factor out makes the sample deviation times sqrt(252) equal
  // vol. The result has 253 closes.
  const std::size_t m = 252;
  const double x = vol / std::sqrt(252.0) / std::sqrt(double(m) / double(m - 1));
  Values c{100.0};
  for (std::size_t i = 0; i < m; ++i) c.push_back(c.back() * (1.0 + (i % 2 == 0 ? x : -x)));
  return frame(dates("2023-01-02", c.size()), from_closes(c));
}

// One threshold example. coef feeds vol_penalty_multiplier, caller feeds drawdown_threshold, and
// expected is the resulting w.threshold.
struct ThresholdCase {
  const char* asset;
  double vol;
  std::optional<double> coef;
  std::optional<double> caller;
  double expected;
};

TEST(OversoldThreshold, WorkedValues) {
  // The rows pin worked values. Zero volatility gives the fixed -0.15 for an ETF and -0.22 for a
  // stock. Raising the stock multiplier to 1.5 at 0.30 moves -0.30 to -0.45. A caller threshold of
  // -0.05 wins over any multiplier.
  const ThresholdCase cases[] = {
      {"etf", 0.10, {}, {}, -0.12},   {"etf", 0.20, {}, {}, -0.16},     {"etf", 0.50, {}, {}, -0.35},
      {"stock", 0.15, {}, {}, -0.18}, {"stock", 0.30, {}, {}, -0.30},   {"stock", 0.60, {}, {}, -0.50},
      {"stock", 0.30, 1.5, {}, -0.45}, {"etf", 0.0, {}, {}, -0.15},     {"stock", 0.0, {}, {}, -0.22},
      {"etf", 0.20, 3.0, -0.05, -0.05},
  };
  for (const auto& c : cases) {
    OversoldOptions o{.asset_type = c.asset, .drawdown_threshold = c.caller, .vol_penalty_multiplier = c.coef};
    // Only the fields the threshold stage reads are set: opt, is_etf and the daily frame through
    // own_daily.
    detail::Work w;
    w.opt = &o;
    w.is_etf = o.asset_type == "etf";
    w.own_daily(daily_with_vol(c.vol));
    detail::drawdown_threshold(w);
    // annual_vol must reproduce the built volatility, which confirms the sample deviation and the
    // sqrt(252) scaling.
    EXPECT_NEAR(w.annual_vol, c.vol, 1e-9) << c.asset << " " << c.vol;
    EXPECT_NEAR(w.threshold, c.expected, 1e-9) << c.asset << " " << c.vol;
  }
}

TEST(OversoldThreshold, WeeklyInputAnnualisesWithFiftyTwo) {
  Values c{100.0};
  // Sixty-one closes with 60 alternating returns of +2% and -2%.
  for (int i = 0; i < 60; ++i) c.push_back(c.back() * (i % 2 == 0 ? 1.02 : 0.98));
  OversoldOptions o;
  detail::Work w;
  w.opt = &o;
  // is_pure_weekly makes the stage read w.weekly and annualise with 52 instead of 252.
  w.is_pure_weekly = true;
  w.weekly = frame(dates("2023-01-06", c.size(), false, 7), from_closes(c));
  detail::drawdown_threshold(w);
  // The last 52 returns: 26 of +2 % and 26 of -2 %.
  const double sd = 0.02 * std::sqrt(52.0 / 51.0);
  EXPECT_NEAR(w.annual_vol, sd * std::sqrt(52.0), 1e-9);
}

// ---- named arguments ------------------------------------------------------------------------

TEST(OversoldNamedArgs, ReadsDeclaredNamesAndIgnoresOthers) {
  Frame d = daily_flat(40, 10.0, 1.0);
  d.set("amount", Values(40, 4'000'000.0));
  NamedArgs a;
  // An integer 3,000,000 is accepted as the floor, so the 4,000,000 mean passes. symbol is set as
  // well, and the check still reaches the weekly-bar count.
  a.set("asset_type", "etf").set("symbol", "510300").set("min_avg_amount", 3'000'000);
  EXPECT_EQ(texts(check_oversold_stabilized(d, a)["reasons"]).front(), "有效周线数据少于 15 根 (当前 8 根)");
  a.set("min_avg_amount", 4'500'000.0);
  // On daily input the caller floor is reported as given, with no scaling.
  EXPECT_EQ(check_oversold_stabilized(d, a)["metadata"]["min_avg_amount"], 4'500'000.0);

  // Each wrongly typed value throws TypeError. A negative integer lookback is a ValueError
  // instead.
  EXPECT_THROW(check_oversold_stabilized(d, NamedArgs().set("asset_type", nullptr)), TypeError);
  EXPECT_THROW(check_oversold_stabilized(d, NamedArgs().set("asset_type", 3)), TypeError);
  EXPECT_THROW(check_oversold_stabilized(d, NamedArgs().set("asof", 20240101)), TypeError);
  EXPECT_THROW(check_oversold_stabilized(d, NamedArgs().set("drawdown_threshold", "x")), TypeError);
  EXPECT_THROW(check_oversold_stabilized(d, NamedArgs().set("score_weights", Value::array())), TypeError);
  EXPECT_THROW(check_oversold_stabilized(d, NamedArgs().set("df_weekly", 1)), TypeError);
  EXPECT_THROW(check_oversold_stabilized(d, NamedArgs().set("oversold_lookback_weeks", -2)), ValueError);
  // Integers truncate: -0.9 becomes 0.
  EXPECT_NO_THROW(check_oversold_stabilized(d, NamedArgs().set("oversold_lookback_weeks", -0.9)));
  // A weekly table travels as a table: 14 weekly bars given.
  Frame d100 = daily_flat(100, 10.0, 1e7);
  auto weekly = std::make_shared<const Frame>(frame(dates("2024-01-05", 14, false, 7), from_closes(Values(14, 10.0))));
  // The given table replaces the weekly bars built from the 100 daily rows, so the count is its
  // 14.
  Value r = check_oversold_stabilized(d100, NamedArgs().set_table("df_weekly", weekly));
  EXPECT_EQ(texts(r["reasons"]).front(), "有效周线数据少于 15 根 (当前 14 根)");
  // With asof the given weekly table is cut too.
  Value cut = check_oversold_stabilized(d100, NamedArgs().set_table("df_weekly", weekly).set("asof", "2024-02-02"));
  EXPECT_EQ(texts(cut["reasons"]).front(), "有效周线数据少于 15 根 (当前 5 根)");
}

TEST(OversoldFormats, PercentAndGroupedFigures) {
  // pct1 gives one decimal with a percent sign. signed_pct1 adds "+" for zero and for positive
  // values.
  EXPECT_EQ(detail::pct1(-0.2312), "-23.1%");
  EXPECT_EQ(detail::pct1(0.0), "0.0%");
  EXPECT_EQ(detail::signed_pct1(0.0312), "+3.1%");
  EXPECT_EQ(detail::signed_pct1(0.0), "+0.0%");
  EXPECT_EQ(detail::signed_pct1(-0.05), "-5.0%");
  // grouped0 rounds to a whole number before grouping, so 999.6 becomes "1,000".
  EXPECT_EQ(detail::grouped0(4'999'999.4), "4,999,999");
  EXPECT_EQ(detail::grouped0(999.6), "1,000");
  EXPECT_EQ(detail::grouped0(150'000'000.0), "150,000,000");
  EXPECT_EQ(detail::grouped0(12.0), "12");
}

}  // namespace
}  // namespace velora::oversold_basing
