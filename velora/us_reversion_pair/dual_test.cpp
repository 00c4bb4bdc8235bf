#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "qfeed/in_memory_provider.hpp"
#include "qfeed/provider.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/log.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"

namespace velora::us_reversion_pair {
namespace {

// Options keep their tables shared; a test's tables are small, so a copy will do.
std::shared_ptr<const velora::Frame> share(const velora::Frame& table) {
  return std::make_shared<const velora::Frame>(table);
}

// ---- fixtures -----------------------------------------------------------------------------------

// Daily bars written one at a time: each opens at the previous close (unless told otherwise)
// and spans `range` from its low to its high, so the true range and the ATR are `range`.
struct Script {
  std::vector<double> open, high, low, close, volume;

  Script& bar(double c, double range = 2.0, std::optional<double> o = std::nullopt) {
    const double op = o.value_or(close.empty() ? c : close.back());
    const double pad = std::max(0.0, (range - std::abs(c - op)) / 2.0);
    open.push_back(op);
    high.push_back(std::max(op, c) + pad);
    low.push_back(std::min(op, c) - pad);
    close.push_back(c);
    volume.push_back(1000.0);
    return *this;
  }
  std::size_t size() const { return close.size(); }
  Frame frame(const char* first = "2021-01-04") const {
    return Frame(Index(testing::weekdays_from(first, size())),
                 {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
  }
};

// A steady fall of 1.0 a bar from 140: bar 40, the first decision bar, closes at 100 deep in
// oversold territory (RSI 0), so with a zero score threshold E2 buys there and fills at 100.
Script falling(std::size_t n = 71, double range = 2.0) {
  Script s;
  for (std::size_t t = 0; t < n; ++t) s.bar(140.0 - static_cast<double>(t), range);
  return s;
}

// Reversion only, any score enough.
USDualCoreOptions e2_only(std::string symbol = "SPY") {
  return {.symbol = std::move(symbol), .min_score_threshold = 0.0, .enable_e1 = false};
}

std::string day(const Frame& df, std::size_t i) { return df.index().label_text(i); }

// ---- options --------------------------------------------------------------------------------------

TEST(UsDualCoreOptions, NamedArgumentsReadByTheirRules) {
  const auto macro = std::make_shared<const Frame>(falling().frame());
  NamedArgs args;
  args.set("symbol", "us.qqq")
      .set_table("macro_series", macro)
      .set("benchmark_df", nullptr)
      .set("start_date", "2021-03-01")
      .set("initial_capital", 5000)
      .set("min_score_threshold", 4.5)
      .set("trailing_atr_mult", nullptr)
      .set("recent_bo_window", 20.9)
      .set("ema20_slope_bars", -3.7)
      .set("enable_profit_ratchet", 0)
      .set("enable_rs_filter", "")
      .set("enable_pullback", "no")  // non-empty text is true
      .set("enable_e1", Value::array())
      .set("enable_e2", 2)
      .set("engine_name", "whatever");  // unknown: ignored
  const USDualCoreOptions o = read_us_dual_core_options(args);
  EXPECT_EQ(o.symbol, "us.qqq");
  EXPECT_EQ(o.macro_series, macro);
  EXPECT_EQ(o.benchmark_df, nullptr);
  EXPECT_EQ(o.start_date, "2021-03-01");
  EXPECT_EQ(o.initial_capital, 5000.0);
  EXPECT_EQ(o.min_score_threshold, 4.5);
  EXPECT_EQ(o.trailing_atr_mult, std::nullopt);
  EXPECT_EQ(o.recent_bo_window, 20);
  EXPECT_EQ(o.ema20_slope_bars, -3);
  EXPECT_FALSE(o.enable_profit_ratchet);
  EXPECT_FALSE(o.enable_rs_filter);
  EXPECT_TRUE(o.enable_pullback);
  EXPECT_FALSE(o.enable_e1);
  EXPECT_TRUE(o.enable_e2);

  const USDualCoreOptions d = read_us_dual_core_options(NamedArgs());
  EXPECT_EQ(d.symbol, "SPY");
  EXPECT_EQ(d.trailing_atr_mult, 3.0);
  EXPECT_EQ(d.recent_bo_window, 20);
  EXPECT_EQ(d.initial_capital, 100000.0);
  EXPECT_TRUE(d.enable_e1 && d.enable_e2 && d.enable_rs_filter && d.enable_pullback && d.enable_profit_ratchet);

  // Wrong kinds are refused, naming the argument.
  for (const char* name : {"initial_capital", "recent_bo_window", "trailing_atr_mult"}) {
    NamedArgs bad;
    bad.set(name, "2");
    try {
      read_us_dual_core_options(bad);
      ADD_FAILURE() << name;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  NamedArgs no_symbol;
  no_symbol.set("symbol", nullptr);
  EXPECT_THROW(read_us_dual_core_options(no_symbol), TypeError);
}

// ---- short runs, capital, empty and terminal results ----------------------------------------------

TEST(UsDualCore, FiftyNineRowsGiveTheSymbolAloneSixtyRunTheLoop) {
  const USDualCoreBacktestResult short_run = run_us_dual_core_strategy(falling(59).frame(), e2_only("us.spy"));
  EXPECT_EQ(short_run.symbol, "us.spy");
  EXPECT_TRUE(short_run.trades.empty());
  EXPECT_EQ(short_run.bh_return_pct, 0.0);
  EXPECT_TRUE(short_run.equity_series.empty());

  const USDualCoreBacktestResult run = run_us_dual_core_strategy(falling(60).frame(), e2_only("us.spy"));
  ASSERT_FALSE(run.trades.empty());
  EXPECT_EQ(run.trades.front().entry_date, day(falling(60).frame(), 41));
  EXPECT_EQ(run.trades.front().symbol, "us.spy");
}

TEST(UsDualCore, CapitalMustBeFiniteAndAboveZeroBeforeAnyWork) {
  for (double capital : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    for (std::size_t rows : {10u, 71u}) {
      try {
        run_us_dual_core_strategy(falling(rows).frame(), {.initial_capital = capital});
        ADD_FAILURE() << capital;
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("initial_capital"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(UsDualCore, NoTradeGivesBuyAndHoldAndItsNegationOnly) {
  const Script s = falling();
  const Frame df = s.frame();
  const auto r = run_us_dual_core_strategy(df, {.enable_e1 = false, .enable_e2 = false});
  EXPECT_TRUE(r.trades.empty());
  EXPECT_EQ(r.total_trades, 0);
  // From the first loop bar (40, close 100) to the last close (70).
  EXPECT_DOUBLE_EQ(r.bh_return_pct, -30.0);
  EXPECT_DOUBLE_EQ(r.excess_return_pct, 30.0);
  EXPECT_EQ(r.profit_factor, 0.0);
  EXPECT_EQ(r.win_rate, 0.0);
  EXPECT_TRUE(r.equity_series.empty());

  // A start date inside the first 40 bars starts buy and hold there; one after the last bar
  // measures from the first close; one on the last bar gives 0.
  const auto early = run_us_dual_core_strategy(df, {.start_date = day(df, 10), .enable_e1 = false, .enable_e2 = false});
  EXPECT_DOUBLE_EQ(early.bh_return_pct, round_half_even((70.0 - 130.0) / 130.0 * 100.0, 2));
  const auto late = run_us_dual_core_strategy(df, {.start_date = "2030-01-01"});
  EXPECT_TRUE(late.trades.empty());
  EXPECT_DOUBLE_EQ(late.bh_return_pct, -50.0);
  EXPECT_DOUBLE_EQ(run_us_dual_core_strategy(df, {.start_date = day(df, 70)}).bh_return_pct, 0.0);
  EXPECT_THROW(run_us_dual_core_strategy(df, {.start_date = "someday"}), ValueError);
}

TEST(UsDualCore, PositionFilledOnTheLastBarClosesAtItsClose) {
  Script s = falling();
  // The last bar opens at the previous close, 71, and climbs to 73.
  s.close.back() = 73.0;
  s.high.back() = 73.5;
  const Frame df = s.frame();
  auto opt = e2_only();
  opt.start_date = day(df, 69);  // the only decision bar is 69
  const auto r = run_us_dual_core_strategy(df, opt);
  ASSERT_EQ(r.trades.size(), 1u);
  const USDualCoreTrade& t = r.trades[0];
  EXPECT_EQ(t.engine, "E2_REVERSION");
  EXPECT_EQ(t.entry_date, day(df, 70));
  EXPECT_EQ(t.exit_date, day(df, 70));
  EXPECT_DOUBLE_EQ(t.entry_price, 71.0);
  EXPECT_DOUBLE_EQ(t.exit_price, 73.0);
  EXPECT_DOUBLE_EQ(t.return_pct, round_half_even(2.0 / 71.0 * 100.0, 2));
  EXPECT_EQ(t.holding_days, 1);
  EXPECT_EQ(t.exit_reason, "回测期末未平仓结算");
  EXPECT_EQ(t.exit_type, "TERMINAL_CLOSE");
  EXPECT_EQ(t.stage_reached, 1);
  EXPECT_FALSE(t.is_partial);
  EXPECT_EQ(t.exit_fraction, 1.0);
  EXPECT_EQ(r.total_trades, 1);
  EXPECT_EQ(r.win_trades, 1);
  EXPECT_EQ(r.profit_factor, 999.0);
  ASSERT_EQ(r.equity_series.size(), 2u);
  EXPECT_DOUBLE_EQ(r.equity_series[1], 100000.0 * (1.0 + t.return_pct / 100.0));
  // Buy and hold from the start date's bar (close 71).
  EXPECT_DOUBLE_EQ(r.bh_return_pct, round_half_even((73.0 - 71.0) / 71.0 * 100.0, 2));

  // A last close of 0 loses everything: the CAGR is -100 rather than undefined.
  s.close.back() = 0.0;
  s.low.back() = 0.0;
  s.high.back() = 71.0;
  const auto wiped = run_us_dual_core_strategy(s.frame(), opt);
  ASSERT_EQ(wiped.trades.size(), 1u);
  EXPECT_DOUBLE_EQ(wiped.trades[0].return_pct, -100.0);
  EXPECT_DOUBLE_EQ(wiped.total_return_pct, -100.0);
  EXPECT_DOUBLE_EQ(wiped.cagr, -100.0);
}

// ---- the stop example and reversion exits ----------------------------------------------------------

struct StopCase {
  double range;         // the bars' true range, hence the signal bar's ATR
  std::size_t gap_bar;  // a bar opening at 94 instead of the previous close (0: none)
  double stop;          // max(100 - 2.5 ATR, 92)
  std::size_t exit_bar;
  double fill;
};

class UsDualCoreStop : public ::testing::TestWithParam<StopCase> {};

// Fill at 100 with ATR 2 gets the ATR stop 95; with ATR 4 the 8 % floor 92. The stop fills on
// its own bar at the lower of the stop and the open, so a gap below it fills at the open.
TEST_P(UsDualCoreStop, HardStopOfAReversionPosition) {
  const StopCase c = GetParam();
  Script s;
  for (std::size_t t = 0; t < 90; ++t) {
    const double close = 140.0 - static_cast<double>(t);
    if (t == c.gap_bar && t > 0)
      s.bar(close, c.range, 94.0);
    else
      s.bar(close, c.range);
  }
  const Frame df = s.frame();
  const auto r = run_us_dual_core_strategy(df, e2_only());
  ASSERT_GE(r.trades.size(), 3u);
  const USDualCoreTrade& t = r.trades[0];
  EXPECT_EQ(t.symbol, "SPY");
  EXPECT_EQ(t.engine, "E2_REVERSION");
  EXPECT_EQ(t.entry_date, day(df, 41));
  EXPECT_DOUBLE_EQ(t.entry_price, 100.0);
  EXPECT_EQ(t.exit_type, "HARD_STOP");
  EXPECT_EQ(t.exit_reason, "触发硬止损防守线=" + fixed(c.stop, 2));
  EXPECT_EQ(t.exit_date, day(df, c.exit_bar));
  EXPECT_NEAR(t.exit_price, c.fill, 1e-9);
  EXPECT_EQ(t.holding_days, static_cast<std::int64_t>(c.exit_bar - 41));
  EXPECT_EQ(t.stage_reached, 1);
  EXPECT_EQ(t.exit_fraction, 1.0);
  // A loss worse than 2 %: bars up to exit bar + 6 open nothing; the next signal fills a bar later.
  EXPECT_EQ(r.trades[1].entry_date, day(df, c.exit_bar + 8));
  // A second such loss in a row blocks 5 bars more.
  ASSERT_EQ(r.trades[1].exit_type, "HARD_STOP");
  const std::size_t second_exit = df.index().get_loc(time::parse_date(r.trades[1].exit_date));
  EXPECT_EQ(r.trades[2].entry_date, day(df, second_exit + 13));
}

INSTANTIATE_TEST_SUITE_P(Cases, UsDualCoreStop,
                         ::testing::Values(StopCase{2.0, 0, 95.0, 45, 95.0},     // low 94.5 on bar 45, open 96
                                           StopCase{4.0, 0, 92.0, 47, 92.0},     // low 91.5 on bar 47, open 94
                                           StopCase{2.0, 44, 95.0, 44, 94.0}));  // bar 44 opens at 94

TEST(UsDualCore, ReversionTimeStopAfterFortyBarsWithoutTheMiddleBand) {
  Script s = falling(41);  // bar 40 closes at 100
  for (int t = 0; t < 60; ++t) s.bar(100.0);
  const Frame df = s.frame();
  const auto r = run_us_dual_core_strategy(df, e2_only());
  ASSERT_FALSE(r.trades.empty());
  const USDualCoreTrade& t = r.trades[0];
  EXPECT_EQ(t.entry_date, day(df, 41));
  EXPECT_EQ(t.exit_type, "TIME_STOP");
  EXPECT_EQ(t.exit_reason, "E2 均值回归潜伏超时(40日未达中轨)，强制离场");
  // Decided on bar 81 (40 bars after the fill bar), filled at bar 82's open.
  EXPECT_EQ(t.exit_date, day(df, 82));
  EXPECT_EQ(t.holding_days, 41);
  EXPECT_DOUBLE_EQ(t.exit_price, 100.0);
  EXPECT_DOUBLE_EQ(t.return_pct, 0.0);
}

// ---- trend entries and exits ---------------------------------------------------------------------

// A slow climb of 0.2 a bar from 100 (no bar closes above the 20 highs before it), then on
// bar 60 a jump of 2.0 to 113.8: E1's channel breakout, filled at bar 61's open, 113.8, with
// the stop 113.8 - 2.5 x 2.0 = 108.8 (the disaster line is 8 % down, 104.70).
Script breakout() {
  Script s;
  for (int t = 0; t < 60; ++t) s.bar(100.0 + 0.2 * t);
  s.bar(s.close.back() + 2.0);
  return s;
}

// No benchmark can be fetched: relative strength stays 0.0.
class UsDualCoreTrend : public ::testing::Test {
 protected:
  qfeed::ScopedProvider no_feed_{std::make_shared<qfeed::InMemoryProvider>()};
};

TEST_F(UsDualCoreTrend, TrailingLineBelowTheEntryIsATrailingStop) {
  Script s = breakout();
  for (int t = 0; t < 10; ++t) s.bar(s.close.back() - 1.5);  // 112.3, 110.8, 109.3, 107.8 ...
  const Frame df = s.frame();
  const auto r = run_us_dual_core_strategy(df, {.symbol = "XLF", .enable_e2 = false});
  ASSERT_FALSE(r.trades.empty());
  const USDualCoreTrade& t = r.trades[0];
  EXPECT_EQ(t.engine, "E1_TREND");
  EXPECT_EQ(t.entry_date, day(df, 61));
  EXPECT_NEAR(t.entry_price, 113.8, 1e-9);
  // Bar 64 closes at 107.8, below the stop: filled at bar 65's open.
  EXPECT_EQ(t.exit_reason, "收盘跌破动态跟踪吊灯线=108.80");
  EXPECT_EQ(t.exit_type, "TRAILING_STOP");
  EXPECT_EQ(t.exit_date, day(df, 65));
  EXPECT_NEAR(t.exit_price, 107.8, 1e-9);
  EXPECT_EQ(t.holding_days, 4);
  EXPECT_EQ(t.stage_reached, 3);
  EXPECT_DOUBLE_EQ(t.return_pct, round_half_even((107.8 - 113.8) / 113.8 * 100.0, 2));
}

TEST_F(UsDualCoreTrend, DisasterLineFillsOnItsOwnBar) {
  struct Case {
    std::size_t crash_bar;  // opens at `open`, trades down to 100
    double open;
    double fill;  // the lower of the stop and the open
    std::int64_t held;
  };
  // On bar 61 (high 114.85) the chandelier lifts the stop to 114.85 - 3 x 2.0 = 108.85; a
  // crash on the fill bar itself meets the entry stop, 108.8.
  for (const Case& c : {Case{62, 110.0, 108.85, 1}, Case{63, 103.0, 103.0, 2}, Case{61, 113.8, 108.8, 1}}) {
    Script s = breakout();
    while (s.size() < c.crash_bar) s.bar(s.close.back() + 0.1);
    s.bar(101.0, 2.0, c.open);
    s.low.back() = 100.0;
    for (int t = 0; t < 5; ++t) s.bar(101.0);
    const Frame df = s.frame();
    const auto r = run_us_dual_core_strategy(df, {.symbol = "XLF", .enable_e2 = false});
    ASSERT_FALSE(r.trades.empty());
    const USDualCoreTrade& t = r.trades[0];
    EXPECT_EQ(t.exit_reason, "盘中触发底层硬止损防守线=104.70") << c.crash_bar;
    EXPECT_EQ(t.exit_type, "HARD_STOP");
    EXPECT_EQ(t.exit_date, day(df, c.crash_bar));
    EXPECT_NEAR(t.exit_price, c.fill, 1e-9);
    EXPECT_EQ(t.holding_days, c.held);
  }
}

TEST_F(UsDualCoreTrend, RoutesGatedBySymbolAndMarketHeat) {
  Script s = breakout();
  for (int t = 0; t < 10; ++t) s.bar(s.close.back() - 1.5);
  const Frame df = s.frame();
  // The seven pure bonds never use E1; the other defensive funds do.
  for (const char* bond : {"TLT", "us.ief", "SHY", "AGG", "TIP", "BND", "BIL"})
    EXPECT_TRUE(run_us_dual_core_strategy(df, {.symbol = bond, .enable_e2 = false}).trades.empty()) << bond;
  for (const char* other : {"GLD", "HYG", "SLV", "USO", "XLU"})
    EXPECT_FALSE(run_us_dual_core_strategy(df, {.symbol = other, .enable_e2 = false}).trades.empty()) << other;
  EXPECT_TRUE(run_us_dual_core_strategy(df, {.symbol = "XLF", .enable_e1 = false, .enable_e2 = false}).trades.empty());
  // Extreme greed (80 and up) cancels E1 on the breakout bar.
  for (const double temp : {80.0, 79.9}) {
    Frame macro(df.index());
    std::vector<double> temps(df.rows(), 50.0);
    temps[60] = temp;
    macro.set("macro_temp", temps);
    const auto r = run_us_dual_core_strategy(df, {.symbol = "XLF", .macro_series = share(macro), .enable_e2 = false});
    EXPECT_EQ(r.trades.empty(), temp >= 80.0) << temp;
  }
}

// The trend exits in their order. After the breakout entry (113.8, ATR 2.0) the close rises
// 1.5 a bar for `rally` bars, then one bar closes at `drop` and the price stays there; the
// macro temperature from the fill bar on is `temp`. `expect` is the reason of the exit decided
// on the drop bar, or empty when the position is held on it.
TEST_F(UsDualCoreTrend, TrendExitsInTheirOrder) {
  struct Case {
    const char* symbol;
    int rally;
    double drop;
    double temp;
    std::string expect;
  };
  const std::vector<Case> cases = {
      // Extreme fear holds a position above its disaster line; 25.0 is no longer extreme.
      {"XLF", 0, 107.8, 24.9, ""},
      {"XLF", 0, 107.8, 25.0, "收盘跌破动态跟踪吊灯线=108.80"},
      // Peak 13.4 %: the stop (129.05 - 3 ATR = 123.05) is above 1.005 x the entry, and a
      // close at 121 is below it but above SMA50: a leader holds, another symbol locks.
      {"QQQ", 10, 121.0, 50.0, ""},
      {"XLF", 10, 121.0, 50.0, "收盘跌破动态跟踪吊灯线=123.05"},
      // Peak 4.2 %: the break-even step (1.002 x the entry) is for other symbols only; the
      // exit's fill below the entry relabels it.
      {"XLF", 3, 113.5, 50.0, "触发跟踪止盈线=114.03 (低开破位)"},
      {"QQQ", 3, 113.5, 50.0, ""},
      // Peak 5.5 %: a leader's close below 1.005 x the entry breaks its moat.
      {"QQQ", 4, 114.0, 50.0, "跌破主升浪均线护城河 SMA50="},
      // Overheated market: a 5 % winner exits on 2 ATR below its high (120.05 - 2 x 2.2).
      {"XLF", 4, 115.0, 80.0, "大盘极热狂热(水温=80.0°C)收紧吊灯线止盈"},
      {"XLF", 4, 115.0, 79.9, ""},
      // Peak above 20 %: a close below SMA50 (114.6); above 35 %: a close below EMA20 first.
      {"QQQ", 16, 114.0, 50.0, "中期浮盈 (>20%) 跌破 SMA50 保护离场"},
      {"QQQ", 27, 139.0, 50.0, "高位浮盈 (>35%) 跌破 EMA20 锁定利润"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " rally " + std::to_string(c.rally) + " temp " + fixed(c.temp, 1));
    Script s = breakout();
    for (int t = 0; t < c.rally; ++t) s.bar(s.close.back() + 1.5);
    const std::size_t drop_bar = s.size();
    s.bar(c.drop);
    for (int t = 0; t < 4; ++t) s.bar(c.drop);
    const Frame df = s.frame();
    Frame macro(df.index());
    std::vector<double> temps(df.rows(), 50.0);
    std::fill(temps.begin() + 61, temps.end(), c.temp);
    macro.set("macro_temp", temps);
    // A leader would already buy the climb's up candles by its pullback route: trade from 60.
    const auto r = run_us_dual_core_strategy(
        df, {.symbol = c.symbol, .macro_series = share(macro), .start_date = day(df, 60), .enable_e2 = false});
    ASSERT_FALSE(r.trades.empty());
    const USDualCoreTrade& t = r.trades[0];
    EXPECT_EQ(t.entry_date, day(df, 61));
    if (c.expect.empty()) {
      EXPECT_NE(t.exit_date, day(df, drop_bar + 1)) << t.exit_reason;
      continue;
    }
    std::string expect = c.expect;
    if (expect.ends_with("SMA50=")) expect += fixed(ta::SMA(s.close, 50)[drop_bar], 2);
    EXPECT_EQ(t.exit_reason, expect);
    EXPECT_EQ(t.exit_date, day(df, drop_bar + 1));
    EXPECT_DOUBLE_EQ(t.exit_price, c.drop);
    EXPECT_EQ(t.exit_type, t.return_pct > 0.0 ? "PROFIT_LOCK" : "TRAILING_STOP");
  }
}

// After the break-even step (peak profit 4 %) the stop, 120.05 - 3 ATR = 114.05, lies above
// the entry: a close below it locks the profit at the next open, unless that open gaps below
// the entry, which relabels the exit a trailing stop.
TEST_F(UsDualCoreTrend, ProfitLockAndItsGapDownRelabel) {
  struct Case {
    std::optional<double> next_open;
    const char* type;
    const char* reason;
    double fill;
  };
  for (const Case& c : {Case{std::nullopt, "PROFIT_LOCK", "收盘跌破动态跟踪吊灯线=", 114.0},
                        Case{112.0, "TRAILING_STOP", "触发跟踪止盈线=", 112.0}}) {
    Script s = breakout();
    for (int t = 0; t < 4; ++t) s.bar(s.close.back() + 1.5);  // up to 119.8, high 120.05
    s.bar(114.0);
    s.bar(113.0, 2.0, c.next_open);
    for (int t = 0; t < 3; ++t) s.bar(113.0);
    const Frame df = s.frame();
    const double stop = s.high[64] - 3.0 * ta::ATR(s.high, s.low, s.close, 14)[64];
    const auto r = run_us_dual_core_strategy(df, {.symbol = "XLF", .enable_e2 = false});
    ASSERT_FALSE(r.trades.empty());
    const USDualCoreTrade& t = r.trades[0];
    EXPECT_EQ(t.exit_type, std::string(c.type));
    EXPECT_EQ(t.exit_reason, c.reason + fixed(stop, 2) + (c.next_open ? " (低开破位)" : ""));
    EXPECT_EQ(t.exit_date, day(df, 66));
    EXPECT_NEAR(t.exit_price, c.fill, 1e-9);
  }
}

// A benchmark that starts late (as a fetched one does) at four times the close: the true
// ratio never changes, so rs60 is 0.0 on every bar and the run equals one without benchmark.
// Compared with a stand-in ratio of 1.0 before the benchmark starts, rs60 would read -75 %
// for 60 bars and refuse the breakout of bar 60.
TEST_F(UsDualCoreTrend, RelativeStrengthNeedsTheBenchmarkOnBothBars) {
  Script s = breakout();
  for (int t = 0; t < 60; ++t) s.bar(s.close.back() + (t % 10 < 6 ? 0.4 : -0.5));
  const Frame df = s.frame();
  const Frame late = df.slice(30, df.rows()).select({"close"}).map_columns([](const Series& c) { return c * 4.0; });
  const auto alone = run_us_dual_core_strategy(df, {.symbol = "XLF"});
  const auto with_bench = run_us_dual_core_strategy(df, {.symbol = "XLF", .benchmark_df = share(late)});
  ASSERT_FALSE(alone.trades.empty());
  EXPECT_EQ(alone.trades[0].entry_date, day(df, 61));
  ASSERT_EQ(with_bench.trades.size(), alone.trades.size());
  for (std::size_t k = 0; k < alone.trades.size(); ++k) EXPECT_EQ(with_bench.trades[k], alone.trades[k]);
  // A benchmark on row numbers matches no date: no relative strength and no fetch.
  const Frame numbered(Index::range(df.rows()), {{"close", std::vector<double>(df.rows(), 1.0)}});
  const auto unmatched = run_us_dual_core_strategy(df, {.symbol = "XLF", .benchmark_df = share(numbered)});
  ASSERT_EQ(unmatched.trades.size(), alone.trades.size());
}

// Trading from bar 61: the breakout of bar 60 is remembered from before the loop. Five down
// bars pull back toward EMA20, then bar 66 is an up candle on quiet volume: the pullback
// route, open for recent_bo_window bars after the breakout (inclusive) and only with
// enable_pullback.
TEST_F(UsDualCoreTrend, PullbackWithinTheBreakoutWindow) {
  Script s = breakout();
  for (int t = 0; t < 5; ++t) s.bar(s.close.back() - 0.8);
  s.bar(111.0, 2.0, 110.0);
  for (int t = 0; t < 5; ++t) s.bar(111.0);
  const Frame df = s.frame();
  struct Case {
    bool pullback;
    std::int64_t window;
    bool buys;
  };
  for (const Case& c : {Case{true, 20, true}, Case{true, 6, true}, Case{true, 5, false}, Case{false, 20, false}}) {
    const auto r = run_us_dual_core_strategy(df, {.symbol = "XLF",
                                                  .start_date = day(df, 61),
                                                  .recent_bo_window = c.window,
                                                  .enable_pullback = c.pullback,
                                                  .enable_e2 = false});
    ASSERT_EQ(!r.trades.empty(), c.buys) << c.window << " " << c.pullback;
    if (c.buys) {
      EXPECT_EQ(r.trades[0].engine, "E1_TREND");
      EXPECT_EQ(r.trades[0].entry_date, day(df, 67));
    }
  }
}

// 200 bars at 90, a step to 100 on bar 200 (a breakout before the first decision bar, 221)
// and a plateau jittering on down candles, neither oversold nor a pullback buy. Bar 228 drops
// to 99.5 on a panic day (no E2); bar 229 is an up candle at 99.55 just above it: near EMA20
// for the leader route of E1 (SPY), and below the narrow lower band for E2.
TEST_F(UsDualCoreTrend, ReversionTakesPrecedenceWhenBothEnginesFire) {
  Script s;
  for (int t = 0; t < 200; ++t) s.bar(90.0);
  for (int t = 200; t < 228; ++t) {
    const double c = t % 2 == 0 ? 100.0 : 100.1;
    s.bar(c, 2.0, c + 0.05);
  }
  s.bar(99.5, 2.0, 99.6);
  s.bar(99.55, 2.0, 99.4);
  for (int t = 0; t < 8; ++t) s.bar(99.6);
  const Frame df = s.frame();
  Frame macro(df.index());
  std::vector<std::string> regime(df.rows(), "RISK_ON");
  regime[228] = "VOL_PANIC";
  macro.set_text("regime", regime);
  USDualCoreOptions opt{
      .symbol = "SPY", .macro_series = share(macro), .start_date = day(df, 221), .min_score_threshold = 0.0};
  const auto both = run_us_dual_core_strategy(df, opt);
  ASSERT_FALSE(both.trades.empty());
  EXPECT_EQ(both.trades[0].engine, "E2_REVERSION");
  EXPECT_EQ(both.trades[0].entry_date, day(df, 230));
  opt.enable_e2 = false;
  const auto trend = run_us_dual_core_strategy(df, opt);
  ASSERT_FALSE(trend.trades.empty());
  EXPECT_EQ(trend.trades[0].engine, "E1_TREND");
  EXPECT_EQ(trend.trades[0].entry_date, day(df, 230));
  // Not a leader without relative strength: that route is closed.
  opt.symbol = "XLF";
  EXPECT_TRUE(run_us_dual_core_strategy(df, opt).trades.empty());
  opt.enable_e2 = true;
  const auto reversion = run_us_dual_core_strategy(df, opt);
  ASSERT_FALSE(reversion.trades.empty());
  EXPECT_EQ(reversion.trades[0].entry_date, day(df, 230));
}

// ---- the reversion ladder on weekly bands ----------------------------------------------------------

// 150 bars swinging around 100 give the weekly bands; on bar 150 (the start date) a drop of
// 7.5 buys through E2, a rally lifts the high to the weekly middle band (half out, stop to
// break-even), then `peak_steps` more rising bars and a slide.
Script ladder(int peak_steps) {
  Script s;
  for (int t = 0; t < 150; ++t) s.bar(100.0 + 4.0 * std::sin(t * 2.0 * 3.141592653589793 / 40.0));
  s.bar(s.close.back() - 7.5);
  for (int t = 0; t < 3; ++t) s.bar(s.close.back());
  for (int t = 0; t < 12 + peak_steps; ++t) s.bar(s.close.back() + 1.2);
  for (int t = 0; t < 12; ++t) s.bar(s.close.back() - 1.0);
  return s;
}

TEST(UsDualCoreLadder, HalfOutAtTheMiddleBandThenOutBelowEma10) {
  const Script s = ladder(0);
  const Frame df = s.frame();
  auto opt = e2_only();
  opt.start_date = day(df, 150);
  const auto r = run_us_dual_core_strategy(df, opt);
  ASSERT_GE(r.trades.size(), 2u);
  const USDualCoreTrade& half = r.trades[0];
  const USDualCoreTrade& rest = r.trades[1];
  const std::size_t e = df.index().get_loc(time::parse_date(half.entry_date));
  ASSERT_GE(e, 151u);
  ASSERT_LE(e, 156u);
  // The first bar after the fill bar's own whose high reaches the weekly middle band.
  const Frame w = compute_weekly_indicators_asof(df, "SPY");
  const auto& mid = w.values("w_bb_mid");
  std::size_t j = e;
  while (j < df.rows() && !(mid[j] > 0.0 && s.high[j] >= mid[j])) ++j;
  ASSERT_LT(j + 1, df.rows());
  EXPECT_EQ(half.exit_reason, "E2 触及周线布林中轨=" + fixed(mid[j], 2) + "，平半仓保本锁定首期利润");
  EXPECT_EQ(half.exit_type, "PROFIT_LOCK");
  EXPECT_TRUE(half.is_partial);
  EXPECT_EQ(half.exit_fraction, 0.5);
  EXPECT_EQ(half.stage_reached, 2);
  EXPECT_EQ(half.exit_date, day(df, j + 1));
  EXPECT_DOUBLE_EQ(half.exit_price, round_half_even(s.open[j + 1], 2));
  // Then the first close below EMA10 (the weekly upper band is out of reach).
  const ta::Reals ema10 = ta::EMA(s.close, 10);
  std::size_t k = j + 1;
  while (k < df.rows() && !(s.close[k] < ema10[k])) ++k;
  ASSERT_LT(k + 1, df.rows());
  EXPECT_EQ(rest.exit_reason, "Stage 2 跌破EMA10=" + fixed(ema10[k], 2) + "跟踪止盈");
  EXPECT_EQ(rest.exit_type, "TRAILING_STOP");
  EXPECT_FALSE(rest.is_partial);
  EXPECT_EQ(rest.exit_fraction, 0.5);
  EXPECT_EQ(rest.stage_reached, 2);
  EXPECT_EQ(rest.entry_date, half.entry_date);
  EXPECT_EQ(rest.exit_date, day(df, k + 1));
  // Both halves earn on the same capital.
  ASSERT_EQ(r.equity_series.size(), r.trades.size() + 1);
  EXPECT_NEAR(r.equity_series[2] - 100000.0, 100000.0 * 0.5 * (half.return_pct + rest.return_pct) / 100.0, 1e-6);
}

// After the half exit the stop sits at the entry price: a later low through it closes the
// rest on that bar at the lower of the entry price and the open, even above EMA10.
TEST(UsDualCoreLadder, HalfExitMovesTheStopToBreakEven) {
  Script s = ladder(0);
  const Frame full = s.frame();
  auto opt = e2_only();
  opt.start_date = day(full, 150);
  const auto first = run_us_dual_core_strategy(full, opt);
  ASSERT_GE(first.trades.size(), 1u);
  const USDualCoreTrade half = first.trades[0];
  ASSERT_TRUE(half.is_partial);
  const std::size_t j = full.index().get_loc(time::parse_date(half.exit_date)) - 1;
  const double entry = half.entry_price;
  for (auto* col : {&s.open, &s.high, &s.low, &s.close, &s.volume}) col->resize(j + 2);
  s.bar(s.close.back() + 0.3);
  s.low.back() = entry - 0.5;
  for (int t = 0; t < 5; ++t) s.bar(s.close.back() + 0.5);
  const Frame df = s.frame();
  const auto r = run_us_dual_core_strategy(df, opt);
  ASSERT_GE(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0], half);
  const USDualCoreTrade& rest = r.trades[1];
  EXPECT_EQ(rest.exit_reason, "触发硬止损防守线=" + fixed(entry, 2));
  EXPECT_EQ(rest.exit_type, "HARD_STOP");
  EXPECT_EQ(rest.exit_date, day(df, j + 2));
  EXPECT_NEAR(rest.exit_price, entry, 0.005);
  EXPECT_EQ(rest.exit_fraction, 0.5);
  EXPECT_EQ(rest.stage_reached, 2);
  EXPECT_FALSE(rest.is_partial);
}

// A rally through the weekly upper band hands the remaining half to the trend rules: it is
// no longer sold below EMA10 but on the trailing line, still labelled E2 and now stage 3.
TEST(UsDualCoreLadder, UpperBandHandsTheRestToTheTrendRules) {
  const Script s = ladder(14);
  const Frame df = s.frame();
  auto opt = e2_only();
  opt.start_date = day(df, 150);
  const auto r = run_us_dual_core_strategy(df, opt);
  ASSERT_GE(r.trades.size(), 2u);
  EXPECT_TRUE(r.trades[0].is_partial);
  const USDualCoreTrade& rest = r.trades[1];
  EXPECT_EQ(rest.engine, "E2_REVERSION");
  EXPECT_EQ(rest.stage_reached, 3);
  EXPECT_FALSE(rest.exit_reason.starts_with("Stage 2")) << rest.exit_reason;
  EXPECT_EQ(rest.exit_fraction, 0.5);
}

// ---- macro gates and the defensive lists -------------------------------------------------------------

// A macro series on the fixture's dates with one regime and temperature, and a close.
Frame macro_on(const Frame& df, const char* regime, double temp) {
  Frame m(df.index());
  m.set("close", std::vector<double>(df.rows(), 400.0));
  m.set("macro_temp", std::vector<double>(df.rows(), temp));
  m.set_text("regime", std::vector<std::string>(df.rows(), regime));
  return m;
}

TEST(UsDualCore, PanicShutsReversionOutExceptForDefensiveSymbols) {
  const Frame df = falling().frame();
  const Frame panic = macro_on(df, "VOL_PANIC", 50.0);
  const Frame calm = macro_on(df, "RISK_ON", 50.0);
  struct Case {
    const char* symbol;
    bool trades_in_panic;
  };
  // XLU is DEFENSIVE_BOND by the tier table but not on the defensive list; HYG, BIL and USO
  // are on the list though not in the table.
  for (const Case& c : {Case{"SPY", false}, Case{"XLU", false}, Case{"qqq.us", false}, Case{"GLD", true},
                        Case{"TLT", true}, Case{"HYG", true}, Case{"bil", true}, Case{" us.USO ", true}}) {
    auto opt = e2_only(c.symbol);
    opt.macro_series = share(panic);
    EXPECT_EQ(!run_us_dual_core_strategy(df, opt).trades.empty(), c.trades_in_panic) << c.symbol;
    opt.macro_series = share(calm);
    EXPECT_FALSE(run_us_dual_core_strategy(df, opt).trades.empty()) << c.symbol;
  }
  // A regime missing on a bar (the series starts late) is no panic: the first bars trade.
  Frame late = panic.slice(45, panic.rows());
  auto opt = e2_only("SPY");
  opt.macro_series = share(late);
  const auto r = run_us_dual_core_strategy(df, opt);
  ASSERT_FALSE(r.trades.empty());
  EXPECT_EQ(r.trades[0].entry_date, day(df, 41));
}

// ---- the benchmark fetch ------------------------------------------------------------------------------

// The in-memory provider, remembering the date range of every request.
class RecordingProvider : public qfeed::InMemoryProvider {
 public:
  qfeed::Bars daily_bars(const qfeed::Symbol& symbol, const qfeed::DateRange& range) override {
    ranges.push_back(range);
    return InMemoryProvider::daily_bars(symbol, range);
  }
  std::vector<qfeed::DateRange> ranges;
};

qfeed::Bars spy_bars(const Frame& df) {
  qfeed::Bars b;
  for (std::size_t i = 0; i < df.rows(); ++i) {
    b.dates.push_back(df.index().timestamp(i));
    for (auto* col : {&b.open, &b.high, &b.low, &b.close}) col->push_back(400.0);
    b.volume.push_back(1.0);
  }
  return b;
}

TEST(UsDualCoreFetch, OneRequestFromTwentyTwentyThreeForSymbolsThatNeedIt) {
  // 71 weekdays from 2022-11-01: the request is clamped to start on 2023-01-01.
  const Frame df = falling().frame("2022-11-01");
  auto provider = std::make_shared<RecordingProvider>();
  provider->add_bars("us.SPY", spy_bars(df));
  qfeed::ScopedProvider scope(provider);
  struct Case {
    const char* symbol;
    int requests;
  };
  for (const Case& c : {Case{"us.qqq", 1}, Case{"QQQ.US", 1}, Case{"US.QQQ.US", 1}, Case{"XLU", 1}, Case{"XLV", 1},
                        Case{" spy ", 0}, Case{"SPY", 0}, Case{"us.spy", 0}, Case{"HYG", 0}, Case{"BIL", 0},
                        Case{"USO", 0}, Case{"GLD", 0}, Case{"TLT", 0}}) {
    provider->ranges.clear();
    const auto r = run_us_dual_core_strategy(df, e2_only(c.symbol));
    EXPECT_EQ(static_cast<int>(provider->ranges.size()), c.requests) << c.symbol;
    for (const auto& t : r.trades) EXPECT_EQ(t.symbol, c.symbol);
    if (c.requests == 1) {
      ASSERT_TRUE(provider->ranges[0].start && provider->ranges[0].end);
      EXPECT_EQ(time::format_date(*provider->ranges[0].start), "2023-01-01");
      EXPECT_EQ(time::format_date(*provider->ranges[0].end), day(df, df.rows() - 1));
    }
  }
  // A benchmark table or a macro series with closes supplies the benchmark: no request.
  provider->ranges.clear();
  const Frame bench = macro_on(df, "RISK_ON", 50.0).select({"close"});
  auto opt = e2_only("QQQ");
  opt.benchmark_df = share(bench);
  run_us_dual_core_strategy(df, opt);
  opt.benchmark_df = nullptr;
  const Frame macro = macro_on(df, "RISK_ON", 50.0);
  opt.macro_series = share(macro);
  run_us_dual_core_strategy(df, opt);
  EXPECT_TRUE(provider->ranges.empty());
  // Without closes in the macro series the benchmark is fetched.
  const Frame no_close = macro.select({"regime", "macro_temp"});
  opt.macro_series = share(no_close);
  run_us_dual_core_strategy(df, opt);
  EXPECT_EQ(provider->ranges.size(), 1u);
  // A history that starts after 2023-01-01 asks from its own first day.
  provider->ranges.clear();
  const Frame later = falling().frame("2023-03-01");
  run_us_dual_core_strategy(later, e2_only("QQQ"));
  ASSERT_EQ(provider->ranges.size(), 1u);
  EXPECT_EQ(time::format_date(*provider->ranges[0].start), "2023-03-01");
}

TEST(UsDualCoreFetch, AFailedFetchIsLoggedAndTheRunGoesOnWithoutBenchmark) {
  const Frame df = falling().frame("2022-11-01");
  auto provider = std::make_shared<qfeed::InMemoryProvider>();
  qfeed::ScopedProvider scope(provider);
  // No SPY bars at all: the provider's fetch error.
  const auto expected = [&] {
    auto p = std::make_shared<qfeed::InMemoryProvider>();
    p->add_bars("us.SPY", qfeed::Bars{});
    qfeed::ScopedProvider empty(p);
    return run_us_dual_core_strategy(df, e2_only("us.qqq"));
  }();
  for (auto kind : {qfeed::InMemoryProvider::FailureKind::Fetch, qfeed::InMemoryProvider::FailureKind::Value}) {
    provider->add_bars("us.SPY", spy_bars(df));
    provider->fail_next("us.SPY", 1, kind, "feed down");
    log::CaptureLog capture("velora.us_reversion_pair");
    const auto r = run_us_dual_core_strategy(df, e2_only("us.qqq"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    EXPECT_EQ(records[0].message, "[us.qqq] 获取 SPY 基准行情失败: feed down");
    EXPECT_EQ(provider->calls("us.SPY"), 1);
    ASSERT_EQ(r.trades.size(), expected.trades.size());
    for (std::size_t k = 0; k < r.trades.size(); ++k) EXPECT_EQ(r.trades[k], expected.trades[k]);
    provider = std::make_shared<qfeed::InMemoryProvider>();
    qfeed::set_provider(provider);
  }
}

// ---- real ETFs ----------------------------------------------------------------------------------------

Frame sample(const std::string& symbol) {
  return Frame::read_csv(testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

// The number after the last "=" of a reason text.
double level_in(const std::string& reason) {
  const auto eq = reason.rfind('=');
  return std::stod(reason.substr(eq + 1));
}

TEST(UsDualCoreRealData, EveryFillLiesOnItsDecisionBarOrTheNext) {
  const Frame spy = sample("SPY");
  const Frame shy = sample("SHY");
  const Frame macro = us_regime::compute_us_regime_series(spy, &shy);
  // No request may leave the process: the macro series supplies the benchmark.
  auto provider = std::make_shared<qfeed::InMemoryProvider>();
  qfeed::ScopedProvider scope(provider);
  int total = 0;
  for (const char* symbol : {"QQQ", "XLK", "TLT", "GLD", "SPY"}) {
    const Frame df = sample(symbol);
    const auto r = run_us_dual_core_strategy(df, {.symbol = symbol, .macro_series = share(macro)});
    EXPECT_EQ(provider->calls("us.SPY"), 0);
    ASSERT_FALSE(r.trades.empty()) << symbol;
    total += static_cast<int>(r.trades.size());
    EXPECT_EQ(r.total_trades, static_cast<std::int64_t>(r.trades.size()));
    ASSERT_EQ(r.equity_series.size(), r.trades.size() + 1);
    const auto& open = df.values("open");
    const auto& low = df.values("low");
    const auto& close = df.values("close");
    for (const USDualCoreTrade& t : r.trades) {
      SCOPED_TRACE(std::string(symbol) + " " + t.entry_date + " " + t.exit_reason);
      const std::size_t e = df.index().get_loc(time::parse_date(t.entry_date));
      const std::size_t x = df.index().get_loc(time::parse_date(t.exit_date));
      EXPECT_GE(e, 41u);
      EXPECT_DOUBLE_EQ(t.entry_price, round_half_even(open[e], 2));
      EXPECT_GE(x, e);
      if (t.engine == "E1_TREND") {
        EXPECT_EQ(t.stage_reached, 3);
      }
      if (symbol == std::string("TLT")) {
        EXPECT_EQ(t.engine, "E2_REVERSION");
      }
      const bool intraday =
          t.exit_reason.starts_with("盘中触发底层硬止损防守线=") || t.exit_reason.starts_with("触发硬止损防守线=");
      if (t.exit_type == "TERMINAL_CLOSE") {
        EXPECT_EQ(x, df.rows() - 1);
        EXPECT_DOUBLE_EQ(t.exit_price, round_half_even(close[x], 2));
        EXPECT_EQ(t.holding_days, static_cast<std::int64_t>(x - e + 1));
      } else if (intraday) {
        // Decided and filled on bar x: its low reached the line, the fill is at most its open.
        EXPECT_EQ(t.exit_type, "HARD_STOP");
        EXPECT_LE(low[x], level_in(t.exit_reason) + 0.005);
        EXPECT_LE(t.exit_price, round_half_even(open[x], 2));
        EXPECT_EQ(t.holding_days, std::max<std::int64_t>(static_cast<std::int64_t>(x - e), 1));
      } else {
        // Decided on bar x - 1, filled at bar x's open.
        EXPECT_GT(x, e);
        EXPECT_DOUBLE_EQ(t.exit_price, round_half_even(open[x], 2));
        EXPECT_EQ(t.holding_days, static_cast<std::int64_t>(x - e));
      }
      EXPECT_NEAR(t.return_pct, (open[e] > 0 ? 100.0 * (t.exit_price - t.entry_price) / t.entry_price : 0.0), 0.02);
    }
  }
  EXPECT_GT(total, 20);
}

}  // namespace
}  // namespace velora::us_reversion_pair
