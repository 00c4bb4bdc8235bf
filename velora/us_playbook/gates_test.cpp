#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/log.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/us_mood.hpp"
#include "velora/us_playbook.hpp"

namespace us_playbook_gates_test {

namespace up = velora::us_playbook;
using velora::Frame;
using velora::Index;
using velora::NamedArgs;
using velora::Value;

namespace {

using velora::kNaN;

// Bars on the given dates with these closes; high / low `spread` around the close.
Frame on_dates(const std::vector<velora::Timestamp>& dates, const std::vector<double>& close, double spread = 1.0,
               bool with_high_low = true) {
  std::vector<double> h(close.size()), l(close.size()), v(close.size(), 1000.0);
  for (std::size_t i = 0; i < close.size(); ++i) {
    h[i] = close[i] + spread;
    l[i] = close[i] - spread;
  }
  std::vector<std::pair<std::string, std::vector<double>>> cols = {{"open", close}};
  if (with_high_low) {
    cols.emplace_back("high", h);
    cols.emplace_back("low", l);
  }
  cols.emplace_back("close", close);
  cols.emplace_back("volume", v);
  return Frame(Index(dates), std::move(cols));
}
Frame daily(const std::vector<double>& close, double spread = 1.0, bool with_high_low = true) {
  return on_dates(velora::testing::weekdays_from("2023-01-02", close.size()), close, spread, with_high_low);
}

// The library's EMA: the mean of the first `p` values, then the recursion.
double ema_last(const std::vector<double>& x, int p) {
  double e = 0.0;
  for (int i = 0; i < p; ++i) e += x[static_cast<std::size_t>(i)] / p;
  const double a = 2.0 / (p + 1);
  for (std::size_t i = static_cast<std::size_t>(p); i < x.size(); ++i) e += a * (x[i] - e);
  return e;
}

// ---- weekly gate --------------------------------------------------------------------------

TEST(UsWeeklyTide, ShortHistoriesPass) {
  struct Case {
    std::size_t days;       // calendar days from a Saturday
    const char* reason;
  };
  const std::vector<Case> cases = {
      {49, "数据不足50根K线，跳过周线门禁"},
      {63, "已完成周K线样本不足10根，默认允许"},  // nine whole weeks
      {69, "已完成周K线样本不足10根，默认允许"},  // nine and a partial one, which is dropped
      {70, "周线大趋势健康"},                    // ten weeks, rising
  };
  for (const Case& c : cases) {
    std::vector<double> close(c.days);
    for (std::size_t i = 0; i < c.days; ++i) close[i] = 100.0 + static_cast<double>(i);
    const Frame df = on_dates(velora::testing::dates_from("2024-01-06", c.days), close);
    EXPECT_EQ(up::check_us_weekly_tide(df), up::GateResult(true, c.reason)) << c.days;
  }
  EXPECT_EQ(up::check_us_weekly_tide(Frame()), up::GateResult(true, "数据不足50根K线，跳过周线门禁"));
}

// Fifty Friday rows (one per week): 49 prior weekly closes, then the last chosen so that it
// sits at `ratio` times its own weekly EMA10.
struct WeeklyFixture {
  Frame df;
  double close, e10, e20;
};
WeeklyFixture weekly_at(double ratio, bool rising) {
  std::vector<double> c(49);
  for (std::size_t i = 0; i < 49; ++i) c[i] = rising ? 100.0 + static_cast<double>(i) : 148.0 - static_cast<double>(i);
  const double a = 2.0 / 11.0, e10p = ema_last(c, 10);
  // x = ratio * (e10p + a (x - e10p))  =>  x = ratio * e10p (1 - a) / (1 - ratio a)
  const double x = ratio * e10p * (1.0 - a) / (1.0 - ratio * a);
  c.push_back(x);
  WeeklyFixture f{on_dates(velora::testing::dates_from("2023-01-06", 50, 7), c), x, ema_last(c, 10), ema_last(c, 20)};
  return f;
}

TEST(UsWeeklyTide, Thresholds) {
  struct Case {
    double ratio;
    bool rising;  // rising: EMA10 above EMA20; falling: below
    bool allowed;
  };
  const std::vector<Case> cases = {
      {0.98 * (1 + 1e-9), true, true},  // at 0.98 x EMA10 (a hair above, for rounding)
      {0.98 * (1 - 1e-9), true, false}, // a hair below
      {0.97, true, false},
      {0.99, true, true},               // below EMA10, EMA10 >= EMA20
      {0.99, false, false},             // below EMA10, EMA10 < EMA20: the same text
      {1.0 + 1e-9, false, true},        // at or above EMA10 always passes
  };
  for (const Case& c : cases) {
    const WeeklyFixture f = weekly_at(c.ratio, c.rising);
    ASSERT_EQ(f.e10 > f.e20, c.rising) << c.ratio;
    const up::GateResult got = up::check_us_weekly_tide(f.df);
    const std::string blocked = "标的处于周线下行趋势 (周Close=" + velora::fixed(f.close, 2) + " < 周EMA10=" +
                                velora::fixed(f.e10, 2) + ")";
    EXPECT_EQ(got, up::GateResult(c.allowed, c.allowed ? "周线大趋势健康" : blocked)) << c.ratio << " " << c.rising;
  }
}

TEST(UsWeeklyTide, AsOfCutsTheHistory) {
  // Falling into the last week only: cut before it, the gate sees a healthy trend.
  const WeeklyFixture f = weekly_at(0.9, true);
  EXPECT_FALSE(up::check_us_weekly_tide(f.df).first);
  const std::string before_last = f.df.index().label_text(f.df.rows() - 2);
  // 49 daily rows remain after the cut, but the gate counts the table it is given.
  EXPECT_EQ(up::check_us_weekly_tide(f.df, before_last), up::GateResult(true, "周线大趋势健康"));
}

// ---- market gate --------------------------------------------------------------------------

TEST(UsMarketRegime, Cases) {
  std::vector<double> flat(60, 100.0);
  std::vector<double> crash = flat;
  crash.back() = 90.0;
  // 95 for ten rows, then 100, then a close of 99: above EMA200, below EMA50 less the mean
  // absolute change (1/14), above EMA50 less a true range of about 4.
  std::vector<double> dip(70, 100.0);
  for (std::size_t i = 0; i < 10; ++i) dip[i] = 95.0;
  dip.back() = 99.0;
  const double e200 = 100.0 - 10.0 * 2.0 / 201.0;
  struct Case {
    const char* name;
    Frame df;
    up::GateResult want;
  };
  const std::vector<Case> cases = {
      {"49 rows", daily(std::vector<double>(49, 100.0)), {true, "无大盘数据，默认允许"}},
      {"flat: equal to both lines", daily(flat, 0.0), {true, "美股大盘处于牛市结构上方，趋势健康"}},
      {"below EMA200 and EMA50-ATR",
       daily(crash),
       {false, "美股大盘跌破年线牛熊分界线 (90.00 < EMA200 " + velora::fixed(e200, 2) + ")，触发绝对防守冷冻"}},
      {"ATR of the bars", daily(dip, 2.0), {true, "美股大盘处于牛市结构上方，趋势健康"}},
      {"no high/low: mean absolute change",
       daily(dip, 2.0, false),
       {false, "美股大盘有效跌破EMA50 (99.00 < EMA50-1ATR)，触发中期防守冷冻"}},
  };
  for (const Case& c : cases) {
    const Frame before = c.df;
    EXPECT_EQ(up::check_us_market_regime(c.df), c.want) << c.name;
    EXPECT_EQ(velora::to_vector(c.df.values("close")), velora::to_vector(before.values("close"))) << c.name;
  }
  EXPECT_EQ(up::check_us_market_regime(Frame()), up::GateResult(true, "无大盘数据，默认允许"));
  // Fifty rows compute the EMA200 from the filled average and test it.
  std::vector<double> fifty(50, 100.0);
  fifty.back() = 99.0;
  const Frame fifty_rows = daily(fifty);
  EXPECT_FALSE(up::check_us_market_regime(fifty_rows).first);
}

TEST(UsMarketRegime, MissingCloseIsAKeyError) {
  Frame df = daily(std::vector<double>(60, 100.0));
  df.drop("close");
  EXPECT_THROW(up::check_us_market_regime(df), velora::KeyError);
}

// ---- heat check ---------------------------------------------------------------------------

// `rows` bars without an "open" column: the heat scorer fails on them, so a result that
// needed it shows as the guarded error.
Frame no_open(std::size_t rows) {
  Frame df = daily(std::vector<double>(rows, 100.0));
  df.drop("open");
  return df;
}
Frame with_heat_column(std::size_t rows, double last) {
  Frame df = no_open(rows);
  std::vector<double> heat(rows, 10.0);
  heat.back() = last;
  df.set("heat_score", heat);
  return df;
}

Value info_of(bool rejected, Value heat, Value temp, const std::string& reason, const std::string& type) {
  Value m = Value::object();
  m["heat_rejected"] = rejected;
  m["heat_score"] = std::move(heat);
  m["macro_heat_temp"] = std::move(temp);
  m["rejection_reason"] = reason;
  m["strategy_type"] = type;
  return m;
}

TEST(UsHeatRejection, Rules) {
  const Frame df = with_heat_column(30, kNaN);  // no stored reading, and no scorer can run
  struct Case {
    const char* type;
    Value heat;  // option heat_score (null: not given)
    Value temp;  // option macro_heat_temp (null: not given)
    bool rejected;
    std::string reason;
  };
  const Value none = nullptr;
  const std::vector<Case> cases = {
      {"trend", 85, none, true, "标的抛物线赶顶竭尽(85.0分>=80)，严防流动性衰竭见顶"},
      {"trend", 80, none, true, "标的抛物线赶顶竭尽(80.0分>=80)，严防流动性衰竭见顶"},
      {"trend", 79.9, none, false, ""},
      {"trend", 85, 85, true, "美股全市场宏观极度狂热(85.0度>=80)，暂停追高防冲顶踩踏"},
      {"trend", 10, 80, true, "美股全市场宏观极度狂热(80.0度>=80)，暂停追高防冲顶踩踏"},
      {"Momentum", 90, none, true, "标的抛物线赶顶竭尽(90.0分>=80)，严防流动性衰竭见顶"},
      {"BREAKOUT", none, 83.44, true, "美股全市场宏观极度狂热(83.4度>=80)，暂停追高防冲顶踩踏"},
      {"reversal", 40, none, false, ""},
      {"reversal", 40.01, none, true, "散户半山腰抄底热度偏高(40.0分>40)，未见恐慌出清"},
      {"oversold", 35, 45, true, "大盘未入恐慌冰点(当前水温45.0度>40)"},
      {"cn_reversion", 35, 40, false, ""},
      {"grid", 99, 99, false, ""},
  };
  for (const Case& c : cases) {
    NamedArgs opts;
    if (!c.heat.is_null()) opts.set("heat_score", c.heat);
    if (!c.temp.is_null()) opts.set("macro_heat_temp", c.temp);
    velora::log::CaptureLog capture("velora.us_playbook");
    const up::HeatRejection got = up::_check_us_heat_rejection(df, c.type, std::nullopt, nullptr, opts);
    EXPECT_EQ(got.rejected, c.rejected) << c.type << " " << c.heat;
    EXPECT_EQ(got.reason, c.reason) << c.type << " " << c.heat;
    const Value heat = c.heat.is_null() ? none : Value(velora::round_half_even(c.heat.get<double>(), 1));
    const Value temp = c.temp.is_null() ? none : Value(velora::round_half_even(c.temp.get<double>(), 1));
    EXPECT_EQ(*got.info, info_of(c.rejected, heat, temp, c.reason, c.type)) << c.type;
    EXPECT_TRUE(capture.records().empty()) << c.type;  // the scorer was never asked
  }
}

TEST(UsHeatRejection, ReversalWithoutScoreAssumesNeutralHeat) {
  const Frame df = with_heat_column(30, kNaN);
  const up::HeatRejection got = up::_check_us_heat_rejection(df, "reversal", std::nullopt, nullptr,
                                                             NamedArgs().set("macro_heat_temp", 30));
  EXPECT_TRUE(got.rejected);
  EXPECT_EQ(got.reason, "散户半山腰抄底热度偏高(50.0分>40)，未见恐慌出清");
  EXPECT_EQ(*got.info, info_of(true, nullptr, 30.0, got.reason, "reversal"));
}

TEST(UsHeatRejection, NoEvaluation) {
  const Frame hot = with_heat_column(30, 95.0);
  const Frame short_table = with_heat_column(19, 95.0);
  const Frame missing_last = with_heat_column(30, kNaN);
  const Frame no_rows;
  struct Case {
    const char* name;
    const Frame* df;
    NamedArgs opts;
  };
  const std::vector<Case> cases = {
      {"switched off", &hot, NamedArgs().set("enable_heat_filter", false)},
      {"switched off by 0", &hot, NamedArgs().set("enable_heat_filter", 0)},
      {"19 rows", &short_table, NamedArgs().set("heat_score", 95)},
      {"no rows", &no_rows, NamedArgs().set("heat_score", 95)},
      {"no reading", &missing_last, {}},
  };
  for (const Case& c : cases) {
    velora::log::CaptureLog capture("velora.us_playbook");
    const up::HeatRejection got = up::_check_us_heat_rejection(*c.df, "trend", std::nullopt, nullptr, c.opts);
    EXPECT_FALSE(got.rejected) << c.name;
    EXPECT_EQ(got.reason, "") << c.name;
    EXPECT_EQ(*got.info, Value::object()) << c.name;
    EXPECT_TRUE(capture.records().empty()) << c.name;
  }
  // Twenty rows are evaluated; the stored column gives the reading.
  const Frame twenty_rows = with_heat_column(20, 95.0);
  EXPECT_TRUE(up::_check_us_heat_rejection(twenty_rows, "trend").rejected);
}

TEST(UsHeatRejection, MarketTableReadings) {
  const Frame df = with_heat_column(30, kNaN);  // no symbol score
  std::vector<double> close(40);
  for (std::size_t i = 0; i < close.size(); ++i) close[i] = 100.0 + static_cast<double>(i) * 0.7;
  const Frame market = daily(close);
  const Frame short_market(market.head(19));
  const double want = velora::us_mood::compute_us_regime_heat_temperature(market).iloc(-1);
  ASSERT_FALSE(std::isnan(want));

  // 19 rows: ignored, so no reading at all.
  EXPECT_EQ(*up::_check_us_heat_rejection(df, "trend", std::nullopt, &short_market).info, Value::object());
  // 40 rows without a "heat_score" column: the temperature service.
  const up::HeatRejection got = up::_check_us_heat_rejection(df, "grid", std::nullopt, &market);
  EXPECT_EQ((*got.info)["macro_heat_temp"], velora::round_half_even(want, 1));
  // The option hides the table.
  const up::HeatRejection opt = up::_check_us_heat_rejection(df, "grid", std::nullopt, &market,
                                                             NamedArgs().set("macro_heat_temp", 12.34));
  EXPECT_EQ((*opt.info)["macro_heat_temp"], 12.3);
  // A stored column on the market table is read instead of the service.
  Frame marked = market;
  marked.set("heat_score", std::vector<double>(40, 88.0));
  EXPECT_EQ(up::_check_us_heat_rejection(df, "trend", std::nullopt, &marked).reason,
            "美股全市场宏观极度狂热(88.0度>=80)，暂停追高防冲顶踩踏");
}

TEST(UsHeatRejection, GuardLogsAndLetsTheBuyThrough) {
  struct Case {
    const char* name;
    NamedArgs opts;
    const char* message;
  };
  const Frame df = no_open(30);  // the scorer's KeyError on a table without "open"
  const std::vector<Case> cases = {
      {"scorer failure", {}, "_check_us_heat_rejection encountered an error: 'open'"},
      {"text heat score", NamedArgs().set("heat_score", "hot"), "_check_us_heat_rejection encountered an error: "},
  };
  for (const Case& c : cases) {
    velora::log::CaptureLog capture("velora.us_playbook");
    const up::HeatRejection got = up::_check_us_heat_rejection(df, "trend", "SPY", nullptr, c.opts);
    EXPECT_FALSE(got.rejected) << c.name;
    EXPECT_EQ(got.reason, "") << c.name;
    EXPECT_EQ(*got.info, Value::object()) << c.name;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].logger, "velora.us_playbook");
    EXPECT_EQ(records[0].message.rfind(c.message, 0), 0u) << records[0].message;
  }
}

TEST(UsHeatRejection, TablesOutOfOrderAreRefusedNotLetThrough) {
  // A reversed table is the caller's mistake: a ValueError naming the row, never the guard's
  // warning and a quiet pass on a misread score.
  const Frame df = no_open(30);
  std::vector<std::size_t> newest_first(df.rows());
  for (std::size_t i = 0; i < newest_first.size(); ++i) newest_first[i] = df.rows() - 1 - i;
  const Frame reversed = df.take(newest_first);
  velora::log::CaptureLog capture("velora.us_playbook");
  EXPECT_THROW(up::_check_us_heat_rejection(reversed, "trend"), velora::ValueError);
  EXPECT_THROW(up::_check_us_heat_rejection(df, "trend", std::nullopt, &reversed, NamedArgs().set("heat_score", 10)),
               velora::ValueError);
  EXPECT_TRUE(capture.records().empty());
  // Switched off or too short to read, the tables are not looked at.
  EXPECT_FALSE(up::_check_us_heat_rejection(reversed, "trend", std::nullopt, nullptr,
                                            NamedArgs().set("enable_heat_filter", false))
                   .rejected);
  EXPECT_FALSE(up::_check_us_heat_rejection(reversed.head(19), "trend").rejected);
}

TEST(UsHeatRejection, SymbolHasNoEffectAndOwnNamesCannotRepeat) {
  const Frame df = no_open(30);
  const NamedArgs hot = NamedArgs().set("heat_score", 85);
  const up::HeatRejection a = up::_check_us_heat_rejection(df, "trend", std::nullopt, nullptr, hot);
  const up::HeatRejection b = up::_check_us_heat_rejection(df, "trend", "QQQ", nullptr, hot);
  EXPECT_EQ(a.reason, b.reason);
  EXPECT_EQ(*a.info, *b.info);
  try {
    up::_check_us_heat_rejection(df, "trend", std::nullopt, nullptr, NamedArgs().set("strategy_type", "reversal"));
    FAIL();
  } catch (const velora::TypeError& e) {
    EXPECT_STREQ(e.what(), "_check_us_heat_rejection() got multiple values for argument 'strategy_type'");
  }
}

}  // namespace

}  // namespace us_playbook_gates_test
