#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/backtest_internal.hpp"
#include "velora/us_mood.hpp"
#include "velora/us_regime.hpp"

namespace us_playbook_super_trend_test {

namespace up = velora::us_playbook;
namespace st = velora::us_playbook::backtest::super_trend;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
using up::USSuperTrendOptions;
using up::USTrendBacktestResult;
using up::USTrendParams;
using up::USTrendSignalType;
using up::USTrendTrade;
using Gate = velora::us_weekly_playbook::fills::MacroGate;
namespace vt = velora::time;

namespace {

// Options keep their tables shared; a test's tables are small, so a copy will do.
std::shared_ptr<const velora::Frame> share(const velora::Frame& table) {
  return std::make_shared<const velora::Frame>(table);
}

using velora::kNaN;

// A steady climb: close 100 on bar 200, +0.25 a bar, each bar opening at the previous close
// with its high 0.125 above the close and its low `range` - 0.125 below, so every true range
// (and ATR) is exactly `range` and every close from bar 200 on is a breakout.
struct Climb {
  std::vector<Timestamp> dates;
  std::vector<double> open, high, low, close, volume;

  explicit Climb(std::size_t n, double range = 2.0) {
    dates = velora::testing::weekdays_from("2019-01-01", n);
    for (std::size_t k = 0; k < n; ++k) {
      const double c = 100.0 + 0.25 * (static_cast<double>(k) - 200.0);
      close.push_back(c);
      open.push_back(c - 0.25);
      high.push_back(c + 0.125);
      low.push_back(c - range + 0.125);
      volume.push_back(1e6);
    }
  }
  Frame frame() const {
    return Frame(Index(dates), {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
  }
  std::string day(std::size_t k) const { return vt::format_date(dates[k]); }
  // Per-bar regime texts as a macro table on the bar dates.
  Frame macro(const std::vector<std::pair<std::size_t, const char*>>& changes) const {
    std::vector<std::string> regime(dates.size(), "RISK_ON");
    for (auto [k, text] : changes) regime[k] = text;
    Frame m(Index(dates), {{"close", close}});
    m.set_text("regime", regime);
    return m;
  }
};

USTrendBacktestResult run(const Frame& df, USSuperTrendOptions opt = {}) {
  return up::run_us_super_trend_strategy(df, opt);
}

USSuperTrendOptions frictionless() {
  USSuperTrendOptions o;
  o.allow_unfiltered_macro = true;
  o.slippage_rate = 0.0;
  o.fee_rate = 0.0;
  return o;
}

// ---- preparation and guards ---------------------------------------------------------------

TEST(UsSuperTrend, FewerThan220RowsGiveTheEmptyResult) {
  const Climb short_table(219), enough(220);
  const USTrendBacktestResult r = run(short_table.frame(), frictionless());
  EXPECT_EQ(r, USTrendBacktestResult("SPY"));
  EXPECT_EQ(up::run_us_super_trend_strategy(Frame(), {.symbol = "us.qqq"}), USTrendBacktestResult("us.qqq"));
  const USTrendBacktestResult ran = run(enough.frame(), frictionless());
  EXPECT_EQ(ran.equity_series.size(), 20u);  // bars 200 to 219
  EXPECT_EQ(ran.total_trades, 1);            // bought on bar 201, settled on the last bar
}

TEST(UsSuperTrend, AccountArgumentsAreCheckedFirst) {
  for (double capital : {0.0, -5.0, kNaN}) {
    EXPECT_THROW(up::run_us_super_trend_strategy(Frame(), {.initial_capital = capital}), velora::ValueError);
  }
  EXPECT_THROW(up::run_us_super_trend_strategy(Frame(), {.slippage_rate = kNaN}), velora::ValueError);
  EXPECT_THROW(up::run_us_super_trend_strategy(Frame(), {.fee_rate = INFINITY}), velora::ValueError);
}

TEST(UsSuperTrend, DateColumnDescendingOrderAndTheCallersTable) {
  const Climb c(240);
  const Frame indexed = c.frame();
  Frame with_column(Index::range(240));
  std::vector<std::string> texts;
  for (std::size_t k = 0; k < 240; ++k) texts.push_back(c.day(239 - k));
  with_column.set_text("date", texts);
  for (const char* col : {"open", "high", "low", "close", "volume"}) {
    std::vector<double> v = velora::to_vector(indexed.values(col));
    std::reverse(v.begin(), v.end());
    with_column.set(col, v);
  }
  const Frame before = with_column;
  EXPECT_EQ(run(with_column, frictionless()), run(indexed, frictionless()));
  EXPECT_EQ(velora::to_vector(with_column.values("close")), velora::to_vector(before.values("close")));
  EXPECT_EQ(with_column.text("date"), before.text("date"));
  Frame no_volume = indexed;
  no_volume.drop("volume");
  EXPECT_THROW(run(no_volume, frictionless()), velora::KeyError);
}

TEST(UsSuperTrend, MacroRegimeGatesEntries) {
  const Climb c(240);
  USSuperTrendOptions o = frictionless();
  o.allow_unfiltered_macro = false;
  EXPECT_EQ(run(c.frame(), o).total_trades, 0);  // every bar INSUFFICIENT_DATA
  const Frame empty_macro(Index(std::vector<Timestamp>{}), {{"close", std::vector<double>{}}});
  o.macro_series = share(empty_macro);
  EXPECT_EQ(run(c.frame(), o).total_trades, 0);
  o.allow_unfiltered_macro = true;
  EXPECT_EQ(run(c.frame(), o).total_trades, 1);  // an empty table counts as none

  // Macro rows from bar 210 on only: entries wait for them; RISK_OFF on a flat bar blocks.
  Frame late = c.macro({{212, "RISK_OFF"}});
  late = late.slice(210, 240);
  o.macro_series = share(late);
  o.allow_unfiltered_macro = false;
  USTrendBacktestResult r = run(c.frame(), o);
  ASSERT_EQ(r.total_trades, 1);
  EXPECT_EQ(r.trades[0].signal_date, c.day(210));
  // A macro date missing from the table: the bar takes the regime of the bar before.
  Frame gappy = c.macro({{205, "RISK_OFF"}});
  std::vector<std::size_t> keep;
  for (std::size_t k = 0; k < 240; ++k)
    if (k < 206 || k > 208) keep.push_back(k);
  gappy = gappy.take(keep);
  o.macro_series = share(gappy);
  r = run(c.frame(), o);
  ASSERT_EQ(r.total_trades, 1);
  EXPECT_EQ(r.trades[0].signal_date, c.day(200));  // bought before 205; RISK_OFF held nothing back
  Frame blocked = c.macro({{200, "RISK_OFF"}});
  o.macro_series = share(blocked);
  r = run(c.frame(), o);
  EXPECT_EQ(r.trades.at(0).signal_date, c.day(201));
}

// ---- execution and stops ------------------------------------------------------------------

TEST(UsSuperTrend, TheInitialStopIsTheTighterOfTheAtrAndPercentLevels) {
  // A fill at 100.0 (bar 201 opens at the close of bar 200) with ATR 2.0 or 3.0.
  struct Case {
    double atr;
    double stop;
    const char* text;
  };
  for (const Case& k : {Case{2.0, 95.0, "盘中触发初始硬止损 (95.00)"}, Case{3.0, 93.5, "盘中触发初始硬止损 (93.50)"}}) {
    Climb c(230, k.atr);
    c.open[201] = 100.0;
    c.low[203] = k.stop - 0.01;  // through the stop inside bar 203
    const USTrendBacktestResult r = run(c.frame(), frictionless());
    ASSERT_GE(r.trades.size(), 1u);
    const USTrendTrade& t = r.trades[0];
    EXPECT_EQ(t.entry_date, c.day(201));
    EXPECT_EQ(t.signal_date, c.day(200));
    EXPECT_EQ(t.entry_price, 100.0);
    EXPECT_EQ(t.exit_price, k.stop);
    EXPECT_EQ(t.exit_reason, k.text);
    EXPECT_EQ(t.signal_type, USTrendSignalType::HARD_STOP);
    EXPECT_EQ(t.exit_date, c.day(203));
    EXPECT_EQ(t.exit_signal_date, c.day(203));
    EXPECT_EQ(t.hold_bars, 2);
    // The stop bar ends flat and may buy again on its own close (one loss: no cooldown).
    ASSERT_GE(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[1].signal_date, c.day(203));
  }
}

TEST(UsSuperTrend, GapAndIntradayStopsAndTheFillBar) {
  const double s = 0.001;
  USSuperTrendOptions o = frictionless();
  o.slippage_rate = s;
  {
    // Opens below the stop: the gap stop at the open, dated by the bar before.
    Climb c(230);
    c.open[203] = 94.0;
    c.low[203] = 93.0;
    const USTrendTrade t = run(c.frame(), o).trades.at(0);
    const double entry = 100.0 * (1 + s), stop = std::max(entry - 5.0, entry * 0.935);
    EXPECT_EQ(t.signal_type, USTrendSignalType::HARD_STOP);
    EXPECT_EQ(t.exit_reason, "次日开盘跳空跌破初始硬止损 (" + velora::fixed(stop, 2) + ")");
    EXPECT_EQ(t.exit_price, velora::round_half_even(94.0 * (1 - s), 2));
    EXPECT_EQ(t.exit_signal_date, c.day(202));
    EXPECT_EQ(t.exit_date, c.day(203));
  }
  {
    // Opens exactly at the stop, trades below it: the intraday stop at the stop level.
    Climb c(230);
    c.open[201] = 100.0;
    const double stop = 100.0 * (1 + s) - 5.0;
    c.open[203] = stop;
    c.low[203] = stop - 1.0;
    const USTrendTrade t = run(c.frame(), o).trades.at(0);
    EXPECT_EQ(t.exit_reason, "盘中触发初始硬止损 (" + velora::fixed(stop, 2) + ")");
    EXPECT_EQ(t.exit_price, velora::round_half_even(stop * (1 - s), 2));
  }
  {
    // The fill bar itself trades below its new stop: in and out on bar 201.
    Climb c(230);
    c.low[201] = 90.0;
    c.high[201] = c.open[201];
    const USTrendTrade t = run(c.frame(), o).trades.at(0);
    EXPECT_EQ(t.hold_bars, 0);
    EXPECT_EQ(t.entry_date, c.day(201));
    EXPECT_EQ(t.exit_date, c.day(201));
    EXPECT_EQ(t.exit_signal_date, c.day(201));
    EXPECT_EQ(t.signal_type, USTrendSignalType::HARD_STOP);
    // Its high is the open: a peak profit a little below 0.
    EXPECT_EQ(t.highest_profit_pct, velora::round_half_even((100.0 - 100.0 * (1 + s)) / (100.0 * (1 + s)) * 100, 2));
  }
}

TEST(UsSuperTrend, PendingSellsAndTheGapThatReplacesThem) {
  Climb c(230);
  c.open[201] = 100.0;
  const Frame panic = c.macro({{202, "VOL_PANIC"}});
  USSuperTrendOptions o = frictionless();
  o.macro_series = share(panic);
  {
    Climb d = c;
    d.open[203] = 101.0;
    const USTrendBacktestResult r = run(d.frame(), o);
    const USTrendTrade& t = r.trades.at(0);
    EXPECT_EQ(t.signal_type, USTrendSignalType::MACRO_RISK_OFF);
    EXPECT_EQ(t.exit_reason, "宏观极速恐慌 (VOL_PANIC) 避险离场");
    EXPECT_EQ(t.exit_signal_date, d.day(202));
    EXPECT_EQ(t.exit_date, d.day(203));
    EXPECT_EQ(t.exit_price, 101.0);
    EXPECT_EQ(t.return_pct, 1.0);
  }
  {
    Climb d = c;
    d.open[203] = 94.0;  // the gap stop comes first; the panic reason is lost
    const USTrendTrade t = run(d.frame(), o).trades.at(0);
    EXPECT_EQ(t.signal_type, USTrendSignalType::HARD_STOP);
    EXPECT_EQ(t.exit_reason, "次日开盘跳空跌破初始硬止损 (95.00)");
    EXPECT_EQ(t.exit_signal_date, d.day(202));
  }
}

TEST(UsSuperTrend, NoFillAtAnOpenThatIsNotAFinitePriceAboveZero) {
  for (double bad : {kNaN, 0.0, -3.0, double(INFINITY)}) {
    SCOPED_TRACE(bad);
    {
      // The buy of bar 200 lapses at bar 201 with the cash kept; bar 201 decides again.
      Climb c(230);
      c.open[201] = bad;
      const USTrendBacktestResult r = run(c.frame(), frictionless());
      const USTrendTrade& t = r.trades.at(0);
      EXPECT_EQ(t.signal_date, c.day(201));
      EXPECT_EQ(t.entry_date, c.day(202));
      EXPECT_EQ(r.equity_series.values()[1], 100000.0);  // bar 201 flat on its cash
      EXPECT_TRUE(std::isfinite(r.total_return_pct));
    }
    {
      // The panic sell of bar 202 waits through the unusable open of 203 to the open of 204.
      Climb c(230);
      c.open[201] = 100.0;
      c.open[203] = bad;
      const Frame panic = c.macro({{202, "VOL_PANIC"}});
      USSuperTrendOptions o = frictionless();
      o.macro_series = share(panic);
      const USTrendBacktestResult r = run(c.frame(), o);
      const USTrendTrade& t = r.trades.at(0);
      EXPECT_EQ(t.signal_type, USTrendSignalType::MACRO_RISK_OFF);
      EXPECT_EQ(t.exit_signal_date, c.day(202));
      EXPECT_EQ(t.exit_date, c.day(204));
      EXPECT_EQ(t.exit_price, c.open[204]);
      const double shares = 100000.0 / 100.0;
      EXPECT_DOUBLE_EQ(r.equity_series.values()[3], shares * c.close[203]);
      EXPECT_DOUBLE_EQ(r.equity_series.values()[4], shares * c.open[204]);
    }
  }
}

TEST(UsSuperTrend, CooldownAfterTwoAndThreeLosses) {
  // Losing intraday stops on bars 203, 206 and 216: one loss lets the stop bar buy again; two
  // losses wait 8 bars (first decision on 214), three wait 25 (first decision on 241).
  Climb c(260);
  for (std::size_t k : {203u, 206u, 216u}) c.low[k] = c.close[k] * 0.8;
  const USTrendBacktestResult r = run(c.frame(), frictionless());
  ASSERT_EQ(r.trades.size(), 4u);
  EXPECT_EQ(r.trades[0].exit_date, c.day(203));
  EXPECT_EQ(r.trades[1].signal_date, c.day(203));
  EXPECT_EQ(r.trades[1].exit_date, c.day(206));
  EXPECT_EQ(r.trades[2].signal_date, c.day(214));
  EXPECT_EQ(r.trades[2].exit_date, c.day(216));
  EXPECT_EQ(r.trades[3].signal_date, c.day(241));
  EXPECT_EQ(r.trades[3].exit_reason, "回测期末未平仓结算");

  USTrendParams cfg;
  EXPECT_EQ(st::cooldown_bars(1, cfg), 0);
  EXPECT_EQ(st::cooldown_bars(2, cfg), 8);
  EXPECT_EQ(st::cooldown_bars(3, cfg), 25);
  EXPECT_EQ(st::cooldown_bars(7, cfg), 25);
}

TEST(UsSuperTrend, APositiveSellEndsTheStreakButKeepsTheLossBar) {
  // Two stops (203, 206), then a profitable panic sale: the streak is 0 again, yet the bar
  // of the last loss still stands, so a single new loss needs no cooldown.
  Climb c(260);
  for (std::size_t k : {203u, 206u}) c.low[k] = c.close[k] * 0.8;
  const Frame panic = c.macro({{220, "VOL_PANIC"}});
  USSuperTrendOptions o = frictionless();
  o.macro_series = share(panic);
  c.low[224] = c.close[224] * 0.8;
  const USTrendBacktestResult r = run(c.frame(), o);
  ASSERT_GE(r.trades.size(), 5u);
  EXPECT_EQ(r.trades[2].signal_type, USTrendSignalType::MACRO_RISK_OFF);
  EXPECT_GT(r.trades[2].return_pct, 0);
  EXPECT_EQ(r.trades[3].signal_date, c.day(221));  // bar 220 held; bar 221 flat, no cooldown
  EXPECT_EQ(r.trades[3].exit_date, c.day(224));
  EXPECT_EQ(r.trades[4].signal_date, c.day(224));  // one loss since the reset
}

// ---- entry patterns -----------------------------------------------------------------------

st::EntryBar breakout_bar() {
  // Close 101 above a channel of 100, rising average, efficiency 0.5, above the 200 average.
  return {100.0, 101.5, 99.5, 101.0, 1000.0, 100.5, 99.0, 98.9, 0.5, 100.0, 95.0, 99.0, 98.0, 1.0, 1000.0};
}

TEST(UsSuperTrendDecisions, BreakoutComparisonsAreStrict) {
  const USTrendParams cfg;
  st::EntryBar x = breakout_bar();
  x.low = 103.0;  // far from the EMA band: no pullback either
  EXPECT_EQ(st::entry_pattern(x, cfg), USTrendSignalType::BREAKOUT_BUY);
  st::EntryBar at_channel = x;
  at_channel.donchian_high = 101.0;
  st::EntryBar flat_kama = x;
  flat_kama.prev_kama = flat_kama.kama;
  st::EntryBar er_at = x;
  er_at.er = 0.35;
  st::EntryBar under_trend = x;
  under_trend.sma200 = 101.0;
  st::EntryBar nan_channel = x;
  nan_channel.donchian_high = kNaN;
  for (const st::EntryBar& y : {at_channel, flat_kama, er_at, under_trend, nan_channel})
    EXPECT_EQ(st::entry_pattern(y, cfg), std::nullopt);
}

TEST(UsSuperTrendDecisions, PullbackEdgesAndTheBreakoutPriority) {
  const USTrendParams cfg;
  // Not a breakout (close under the channel), bull structure, a bar reaching the band.
  st::EntryBar x = breakout_bar();
  x.donchian_high = 102.0;
  x.ema20 = 99.0;
  x.sma50 = 98.0;
  x.atr14 = 1.25;
  x.low = 99.0 + 0.8 * 1.25;  // exactly the band's top
  x.volume = 800.0;           // exactly 0.8 x the average
  EXPECT_EQ(st::entry_pattern(x, cfg), USTrendSignalType::PULLBACK_BUY);
  st::EntryBar thin = x;
  thin.volume = 799.0;
  st::EntryBar high_low = x;
  high_low.low = 100.01;
  st::EntryBar down_bar = x;
  down_bar.open = 101.0;
  st::EntryBar lower_close = x;
  lower_close.prev_close = 101.0;
  st::EntryBar weak = x;
  weak.ema20 = 97.0;  // under the 50 average, band no longer touched either way
  weak.low = 97.0;
  for (const st::EntryBar& y : {thin, high_low, down_bar, lower_close, weak})
    EXPECT_EQ(st::entry_pattern(y, cfg), std::nullopt);
  st::EntryBar both = x;
  both.donchian_high = 100.0;
  EXPECT_EQ(st::entry_pattern(both, cfg), USTrendSignalType::BREAKOUT_BUY);
}

// ---- exit rules ---------------------------------------------------------------------------

velora::us_weekly_playbook::fills::LongPosition held(double entry, double highest) {
  velora::us_weekly_playbook::fills::LongPosition p;
  p.open = true;
  p.entry_price = entry;
  p.highest = highest;
  p.max_profit = (highest - entry) / entry;
  return p;
}

TEST(UsSuperTrendDecisions, BroadIndexCleaning) {
  for (const char* s : {"SPY", "us.qqq", "QQQ.US", " dia ", "US.VTI.US"}) EXPECT_TRUE(st::is_broad_index(s)) << s;
  for (const char* s : {"US_QQQ", "XLK", "SPY.X", "US.US.SPY"}) EXPECT_FALSE(st::is_broad_index(s)) << s;
}

TEST(UsSuperTrendDecisions, MoatOfALeader) {
  const USTrendParams cfg;
  // A non-index leader (EMA20 over SMA50) with 8 % peak profit: moat max(100.5, 99.0).
  const st::ExitBar bar{100.40, 101.0, 99.0, 110.0, 1.0, 1.0, Gate::Open};
  const auto d = st::exit_rule(bar, held(100.0, 108.0), cfg, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, USTrendSignalType::TRAILING_STOP);
  EXPECT_EQ(d->reason, "跌破主升浪均线护城河 SMA50 (99.00)");
  // Exactly 5 % is in the moat; 101.0 over the moat: no exit (the Chandelier line at
  // 106.6 is ignored while the close holds the 50 average).
  st::ExitBar above = bar;
  above.close = 100.6;
  EXPECT_FALSE(st::exit_rule(above, held(100.0, 105.0), cfg, false));
  EXPECT_TRUE(st::exit_rule(bar, held(100.0, 105.0), cfg, false));
  // The SMA50 over the entry: the same rule takes profit.
  st::ExitBar rising = bar;
  rising.sma50 = 100.45;
  rising.ema20 = 101.0;
  EXPECT_EQ(st::exit_rule(rising, held(100.0, 108.0), cfg, false)->kind, USTrendSignalType::PROFIT_LOCK);
  // Undefined SMA50: no moat, no leader; the Chandelier line (with the floor) applies.
  st::ExitBar unknown = bar;
  unknown.sma50 = kNaN;
  const auto c = st::exit_rule(unknown, held(100.0, 108.0), cfg, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason, "跌破 20日 Chandelier 吊灯止损/保本线 (106.60)");
}

TEST(UsSuperTrendDecisions, BreakEvenFloorOfAFollower) {
  const USTrendParams cfg;
  // Neither index nor leader: the Chandelier line 97.0 (100 - 3.4 x ~0.882) is raised to
  // 100.2 by a 5 % peak profit; a close of 100.1 breaks it as a profit lock.
  const double atr20 = 3.0 / 3.4;
  const st::ExitBar bar{100.1, 99.0, 99.5, 100.0, atr20, 10.0, Gate::Open};
  const auto d = st::exit_rule(bar, held(100.0, 105.0), cfg, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, USTrendSignalType::PROFIT_LOCK);
  EXPECT_EQ(d->reason, "跌破 20日 Chandelier 吊灯止损/保本线 (100.20)");
  // Below both triggers no floor: 97.0 holds.
  EXPECT_FALSE(st::exit_rule(bar, held(100.0, 103.0), cfg, false));
  // 1.5 ATR14 above the entry also sets it.
  st::ExitBar atr_trigger = bar;
  atr_trigger.atr14 = 2.0;
  EXPECT_TRUE(st::exit_rule(atr_trigger, held(100.0, 103.0), cfg, false));
  // A broad index never gets the floor.
  EXPECT_FALSE(st::exit_rule(bar, held(100.0, 103.0), cfg, true));
  // Under the entry the line is a trailing stop.
  st::ExitBar low = bar;
  low.close = 96.0;
  EXPECT_EQ(st::exit_rule(low, held(100.0, 101.0), cfg, false)->kind, USTrendSignalType::TRAILING_STOP);
}

TEST(UsSuperTrendDecisions, RuleOrderPanicFirstAndProfitLocks) {
  const USTrendParams cfg;
  // A close under EMA20 and SMA50 after 45 %: the high lock; with panic, the panic.
  st::ExitBar bar{140.0, 141.0, 142.0, 146.0, 1.0, 1.0, Gate::Open};
  auto d = st::exit_rule(bar, held(100.0, 145.0), cfg, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, "高位浮盈 (>40%) 跌破 EMA20 锁定利润");
  EXPECT_EQ(st::exit_rule(bar, held(100.0, 125.0), cfg, true)->reason, "中期浮盈 (>20%) 跌破 SMA50 保护离场");
  bar.gate = Gate::Panic;
  d = st::exit_rule(bar, held(100.0, 145.0), cfg, true);
  EXPECT_EQ(d->kind, USTrendSignalType::MACRO_RISK_OFF);
  bar.gate = Gate::Blocked;  // RISK_OFF while holding: no exit of its own
  bar.close = 143.0;
  bar.ema20 = 141.0;
  EXPECT_FALSE(st::exit_rule(bar, held(100.0, 145.0), cfg, true));
}

// ---- start date ---------------------------------------------------------------------------

TEST(UsSuperTrend, StartDateMovesTheWindowAndFiltersByParsedDay) {
  const Climb c(240);
  USSuperTrendOptions o = frictionless();
  struct Case {
    std::optional<std::string> start;
    std::size_t window;  // equity points
  };
  const std::string later = c.day(215);
  const Case cases[] = {{std::nullopt, 40}, {"", 40}, {"not a date", 40}, {"2000-01-01", 40}, {later, 25},
                        {"2030-01-01", 0}};
  for (const Case& k : cases) {
    o.start_date = k.start;
    const USTrendBacktestResult r = run(c.frame(), o);
    EXPECT_EQ(r.equity_series.size(), k.window) << k.start.value_or("<none>");
    if (k.window == 25) {
      EXPECT_EQ(r.trades.at(0).signal_date, later);
    }
  }
  // Written without leading zeros, the start date is still the same day.
  std::string loose = c.day(215);
  const auto y = vt::ymd(c.dates[215]);
  loose = std::to_string(static_cast<int>(y.year())) + "-" + std::to_string(static_cast<unsigned>(y.month())) + "-" +
          std::to_string(static_cast<unsigned>(y.day()));
  o.start_date = loose;
  const USTrendBacktestResult r = run(c.frame(), o);
  o.start_date = later;
  EXPECT_EQ(r, run(c.frame(), o));
}

TEST(UsSuperTrend, HeatFilterCountsOnlyBuysOtherwiseAllowed) {
  const Climb c(240);
  USSuperTrendOptions o = frictionless();
  USTrendParams cfg;
  cfg.enable_heat_filter = true;
  cfg.heat_overheat_threshold = 0.0;  // every score refuses
  o.params = cfg;
  const USTrendBacktestResult r = run(c.frame(), o);
  EXPECT_EQ(r.total_trades, 0);
  EXPECT_EQ(r.heat_rejected_count, 40);  // every flat breakout bar from 200 to 239
  cfg.enable_heat_filter = false;
  o.params = cfg;
  EXPECT_EQ(run(c.frame(), o).heat_rejected_count, 0);
  // Without macro data no bar passes the gate, so nothing is counted.
  cfg.enable_heat_filter = true;
  o.params = cfg;
  o.allow_unfiltered_macro = false;
  EXPECT_EQ(run(c.frame(), o).heat_rejected_count, 0);
}

}  // namespace

namespace {

// ---- real daily bars ----------------------------------------------------------------------

Frame sample_daily(const std::string& symbol) {
  return Frame::read_csv(velora::testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

TEST(UsSuperTrendRealBars, FillsEquityAndWindowFollowTheRules) {
  const Frame spy = sample_daily("SPY"), shy = sample_daily("SHY");
  const Frame macro = velora::us_regime::compute_us_regime_series(spy, &shy);
  for (const char* symbol : {"SPY", "QQQ", "XLK"}) {
    const Frame df = sample_daily(symbol);
    std::vector<std::string> dates;
    for (std::size_t i = 0; i < df.rows(); ++i) dates.push_back(df.index().label_text(i));
    auto pos = [&](const std::string& d) { return std::find(dates.begin(), dates.end(), d) - dates.begin(); };
    const std::span<const double> close = df.values("close");
    for (const char* start : {"", "2021-3-5"}) {
      SCOPED_TRACE(std::string(symbol) + " " + start);
      USSuperTrendOptions opt{.symbol = symbol, .macro_series = share(macro)};
      if (*start) opt.start_date = start;
      const USTrendBacktestResult r = up::run_us_super_trend_strategy(df, opt);
      ASSERT_GE(r.total_trades, 10);
      EXPECT_EQ(r.total_trades, static_cast<std::int64_t>(r.trades.size()));
      // The window: from bar 200, or the first bar on or after the start date.
      const std::size_t first = df.rows() - r.equity_series.size();
      EXPECT_EQ(first, *start ? static_cast<std::size_t>(pos("2021-03-05")) : 200u);
      const std::span<const double> eq = r.equity_series.values();
      auto at = [&](std::ptrdiff_t i) { return eq[static_cast<std::size_t>(i) - first]; };
      std::vector<bool> held(df.rows(), false);
      for (const USTrendTrade& t : r.trades) {
        const auto a = pos(t.entry_date), z = pos(t.exit_date);
        // Every fill one bar after its signal; stops fill on their bar (a gap names the bar before).
        EXPECT_EQ(a, pos(t.signal_date) + 1) << t.entry_date;
        EXPECT_GE(static_cast<std::size_t>(pos(t.signal_date)), first) << t.signal_date;
        if (t.exit_reason == "回测期末未平仓结算") {
          EXPECT_EQ(z, static_cast<std::ptrdiff_t>(df.rows()) - 1);
          EXPECT_EQ(t.exit_signal_date, t.exit_date);
        } else if (t.signal_type == USTrendSignalType::HARD_STOP) {
          EXPECT_EQ(z, pos(t.exit_signal_date) + (t.exit_reason.starts_with("次日") ? 1 : 0)) << t.exit_date;
        } else {
          EXPECT_EQ(z, pos(t.exit_signal_date) + 1) << t.exit_date;
        }
        // Held bars: one number of shares times the close.
        const double shares = at(a) / close[static_cast<std::size_t>(a)];
        for (auto i = a + 1; i < z; ++i) EXPECT_NEAR(at(i) / close[static_cast<std::size_t>(i)], shares, 1e-9 * shares);
        for (auto i = a; i < std::max(z, a + 1); ++i) held[static_cast<std::size_t>(i)] = true;  // a stop on the fill bar too
      }
      // Flat bars keep the cash of the bar before; before the first fill it is the capital.
      EXPECT_EQ(eq.front(), 100000.0);
      for (std::size_t i = first + 1; i < df.rows(); ++i)
        if (!held[i] && !held[i - 1]) {
          EXPECT_EQ(at(static_cast<std::ptrdiff_t>(i)), at(static_cast<std::ptrdiff_t>(i) - 1)) << dates[i];
        }
      // Buy-and-hold over the same window, on raw closes.
      EXPECT_EQ(r.bh_return_pct, velora::round_half_even((close.back() / close[first] - 1) * 100, 2));
    }
  }
}

}  // namespace

namespace {

// ---- relative strength ----------------------------------------------------------------------

TEST(UsSuperTrendDecisions, LaggingNeedsTwentyValuesALowPositionAndNoRise) {
  USTrendParams cfg;
  // A constant strength: range 0 gives position 0, the slope is exactly 0: lagging from
  // bar 19, the first with 20 values.
  const std::vector<double> one(40, 1.0);
  auto flags = st::lagging_flags(one, one, "XLK", cfg);
  EXPECT_EQ(std::find(flags.begin(), flags.end(), 1) - flags.begin(), 19);
  EXPECT_TRUE(std::all_of(flags.begin() + 19, flags.end(), [](auto f) { return f == 1; }));
  // SPY however written, a filter turned off, or no benchmark: nothing lags.
  for (const char* spy : {"SPY", " us.spy", "US_SPY ", "Us.Spy"}) {
    flags = st::lagging_flags(one, one, spy, cfg);
    EXPECT_TRUE(std::none_of(flags.begin(), flags.end(), [](auto f) { return f; })) << spy;
  }
  flags = st::lagging_flags(one, std::vector<double>{}, "XLK", cfg);
  EXPECT_TRUE(std::none_of(flags.begin(), flags.end(), [](auto f) { return f; }));
  cfg.enable_rs_filter = false;
  flags = st::lagging_flags(one, one, "XLK", cfg);
  EXPECT_TRUE(std::none_of(flags.begin(), flags.end(), [](auto f) { return f; }));
  flags = st::lagging_flags(one, one, "SPY.US", USTrendParams{});  // the suffix stays: not SPY
  EXPECT_EQ(flags[30], 1);

  // Strength 3 for 30 bars, 1 on bar 30, then 1.5: on bar 35 the position is exactly 25
  // and the smoothed line still falls.
  std::vector<double> close(40, 3.0);
  close[30] = 1.0;
  std::fill(close.begin() + 31, close.end(), 1.5);
  cfg = USTrendParams{};
  cfg.lagging_rs_pct_threshold = 25.0;
  EXPECT_EQ(st::lagging_flags(close, one, "XLK", cfg)[35], 0);
  cfg.lagging_rs_pct_threshold = 25.0001;
  EXPECT_EQ(st::lagging_flags(close, one, "XLK", cfg)[35], 1);

  // A benchmark that is missing, 0 or negative: strength 1.0 on those bars (the bottom of a
  // 1..2 range), 2.0 elsewhere.
  std::vector<double> two(40, 2.0), bench(40, 1.0);
  bench[30] = 0.0;
  bench[33] = -4.0;
  bench[36] = kNaN;
  flags = st::lagging_flags(two, bench, "XLK", USTrendParams{});
  EXPECT_EQ(flags[29], 1);  // constant so far
  EXPECT_EQ(flags[30], 1);
  EXPECT_EQ(flags[31], 0);  // back at the top of the range
  EXPECT_EQ(flags[33], 1);
  EXPECT_EQ(flags[36], 1);
  EXPECT_THROW(st::lagging_flags(two, bench, "XLK", USTrendParams{.rs_window_period = 10}), velora::ValueError);
}

TEST(UsSuperTrend, TheBenchmarkComesFromTheMacroCloseElseTheTable) {
  // The benchmark climbs four times as fast as the symbol: the strength sinks and every
  // breakout of XLK is lagging; SPY itself is never filtered.
  Climb c(240);
  std::vector<double> fast(c.close.size());
  for (std::size_t k = 0; k < fast.size(); ++k) fast[k] = 50.0 + 1.0 * static_cast<double>(k);
  USSuperTrendOptions o = frictionless();
  o.symbol = "XLK";
  Frame df = c.frame();
  EXPECT_EQ(run(df, o).total_trades, 1);  // no benchmark anywhere
  df.set("benchmark_close", fast);
  EXPECT_EQ(run(df, o).total_trades, 0);
  o.symbol = "us_spy";
  EXPECT_EQ(run(df, o).total_trades, 1);
  // A macro table without "close": still the table's column.
  o.symbol = "XLK";
  Frame regime_only(Index(c.dates));
  regime_only.set_text("regime", std::vector<std::string>(c.dates.size(), "RISK_ON"));
  o.macro_series = share(regime_only);
  EXPECT_EQ(run(df, o).total_trades, 0);
  // A macro "close" that climbs slower than the symbol wins over the table's column.
  Frame with_close = c.macro({});
  with_close.set("close", std::vector<double>(c.dates.size(), 80.0));
  o.macro_series = share(with_close);
  EXPECT_EQ(run(df, o).total_trades, 1);
}

}  // namespace

namespace {

TEST(UsSuperTrendRealBars, HeatScoresReachTheEntryDecision) {
  const Frame spy = sample_daily("SPY"), shy = sample_daily("SHY");
  const Frame macro = velora::us_regime::compute_us_regime_series(spy, &shy);
  const Frame qqq = sample_daily("QQQ");
  USSuperTrendOptions o{.symbol = "QQQ", .macro_series = share(macro)};
  const USTrendBacktestResult off = up::run_us_super_trend_strategy(qqq, o);
  USTrendParams cfg;
  cfg.enable_heat_filter = true;
  o.params = cfg;
  const USTrendBacktestResult on = up::run_us_super_trend_strategy(qqq, o);
  EXPECT_GT(on.heat_rejected_count, 0);
  // No signal bar of the filtered run has a score at or above the threshold.
  const velora::Series heat = velora::us_mood::compute_single_us_heat_score(qqq);
  for (const USTrendTrade& t : on.trades) {
    const std::size_t k = heat.index().find(vt::parse_date(t.signal_date)).value();
    EXPECT_LT(heat[k], 80.0) << t.signal_date;
  }
  // A threshold no score reaches: the run without the filter.
  cfg.heat_overheat_threshold = 100.5;
  o.params = cfg;
  EXPECT_EQ(up::run_us_super_trend_strategy(qqq, o), off);
}

}  // namespace

}  // namespace us_playbook_super_trend_test
