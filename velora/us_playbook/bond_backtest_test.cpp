// The bond mean-reversion sleeve backtest on small built tables. On a flat table (range 1
// around 100) the ATR is exactly 1, the RSI 0 and both bands sit on the close, so the entry
// rule holds from bar 25 on and the middle-band exit on every held close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "velora/us_playbook/sleeve_test_bars.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_playbook.hpp"

namespace us_playbook_bond_backtest_test {

namespace up = velora::us_playbook;
using sleeve_test::Bar;
using sleeve_test::bars_frame;
using sleeve_test::day;
using sleeve_test::flat;
using up::USTrendSignalType;
using velora::round_half_even;

namespace {

using velora::kNaN;
constexpr double kSlip = 0.0002, kFee = 0.0001;
// The fill of an entry at an open of 100 with the default slippage.
constexpr double kEntry = 100.0 * (1.0 + kSlip);

up::USTrendBacktestResult run(const std::vector<Bar>& bars, up::USReversionPairOptions opt = {}) {
  const velora::Frame df = bars_frame(bars);
  return up::run_us_reversion_pair_strategy(df, opt);
}

TEST(UsBondBacktest, TwentyNineRowsAreNoDataThirtyRun) {
  const auto short_run = run(flat(29));
  EXPECT_EQ(short_run.symbol, "TLT");
  EXPECT_EQ(short_run.profit_factor, 0.0);
  EXPECT_TRUE(short_run.equity_series.values().empty());
  EXPECT_EQ(up::run_us_reversion_pair_strategy(velora::Frame(), {.symbol = "ief"}).symbol, "ief");

  const auto r = run(flat(30));
  ASSERT_EQ(r.equity_series.size(), 30u);
  ASSERT_FALSE(r.trades.empty());
  // The first signal comes on bar 25 and fills on bar 26.
  EXPECT_EQ(r.trades[0].signal_date, day(25));
  EXPECT_EQ(r.trades[0].entry_date, day(26));
}

TEST(UsBondBacktest, FlatTableCyclesThroughTheMiddleBand) {
  // Entries fill on bars 26, 28, ..., 38; each close reaches the middle band, so each sells
  // at the next open. The signal of the last bar (39) never fills.
  const auto r = run(flat(40));
  ASSERT_EQ(r.trades.size(), 7u);
  const double exit_fill = 100.0 * (1.0 - kSlip);
  for (std::size_t k = 0; k < r.trades.size(); ++k) {
    const auto& t = r.trades[k];
    const std::size_t entry = 26 + 2 * k;
    SCOPED_TRACE(k);
    EXPECT_EQ(t.signal_date, day(entry - 1));
    EXPECT_EQ(t.entry_date, day(entry));
    EXPECT_EQ(t.exit_signal_date, day(entry));
    EXPECT_EQ(t.exit_date, day(entry + 1));
    EXPECT_EQ(t.signal_type, USTrendSignalType::PROFIT_LOCK);
    EXPECT_EQ(t.exit_reason, "触及布林中轨均值回归完成 (Close: 100.00 >= Mid: 100.00)");
    EXPECT_EQ(t.hold_bars, 1);
    EXPECT_DOUBLE_EQ(t.entry_price, 100.02);
    EXPECT_DOUBLE_EQ(t.exit_price, 99.98);
    EXPECT_DOUBLE_EQ(t.return_pct, round_half_even((exit_fill - kEntry) / kEntry * 100.0, 2));
    // The high of the entry bar counts.
    EXPECT_DOUBLE_EQ(t.highest_profit_pct, round_half_even((100.5 - kEntry) / kEntry * 100.0, 2));
  }
  // Seven round trips, each losing both slippages and both fees.
  const double trip = (1.0 - kFee) * (1.0 - kFee) * (1.0 - kSlip) / (1.0 + kSlip);
  EXPECT_NEAR(r.equity_series.values().back(), 100000.0 * std::pow(trip, 7), 1e-6);
  EXPECT_EQ(r.total_trades, 7);
  EXPECT_EQ(r.win_trades, 0);
  EXPECT_EQ(r.heat_rejected_count, 0);
}

TEST(UsBondBacktest, ExitSignalledOnTheLastBarIsReplacedBySettlement) {
  // 31 bars: the entry of bar 30 is the last bar; its middle-band exit never fills.
  const auto r = run(flat(31));
  ASSERT_EQ(r.trades.size(), 3u);
  const auto& t = r.trades.back();
  EXPECT_EQ(t.entry_date, day(30));
  EXPECT_EQ(t.exit_date, day(30));
  EXPECT_EQ(t.exit_signal_date, day(30));
  EXPECT_EQ(t.signal_type, USTrendSignalType::TRAILING_STOP);
  EXPECT_EQ(t.exit_reason, "回测期末未平仓结算");
  EXPECT_EQ(t.hold_bars, 0);
  EXPECT_DOUBLE_EQ(t.exit_price, 99.98);
  // Settled at the last close less slippage and fee, not marked at the close.
  const double shares = r.equity_series.values()[29] * (1.0 - kFee) / kEntry;
  EXPECT_NEAR(r.equity_series.values().back(), shares * 100.0 * (1.0 - kSlip) * (1.0 - kFee), 1e-6);
}

// The intraday stop of a position entered on bar 26 (at 100.02); bar 26 closes at 99.9, below
// the middle band, so the position is still held on bar 27 unless bar 26 stops it.
struct StopCase {
  const char* name;
  Bar bar26, bar27;
  std::size_t exit_bar;
  double true_range;  // of the stop bar, against the close before it
  bool fills_at_open;
};

TEST(UsBondBacktest, IntradayHardStopFills) {
  const StopCase cases[] = {
      // Opens above the stop and trades through it: the stop level.
      {"intrabar", {100, 100.5, 99.5, 99.9}, {99, 99.5, 97, 98}, 27, 2.9, false},
      // Opens below the stop: the open.
      {"gap", {100, 100.5, 99.5, 99.9}, {96, 96.5, 95.5, 96}, 27, 4.4, true},
      // An unusable open fills at the stop level.
      {"nan open", {100, 100.5, 99.5, 99.9}, {kNaN, 96.5, 95.5, 96}, 27, 4.4, false},
      {"zero open", {100, 100.5, 99.5, 99.9}, {0.0, 96.5, 95.5, 96}, 27, 4.4, false},
      // The bar of the entry fill: hold_bars 0 and no best profit yet.
      {"entry bar", {100, 100.5, 97, 99}, {99, 99.5, 98.5, 99}, 26, 3.5, false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bar> bars = flat(30);
    bars[26] = c.bar26;
    bars[27] = c.bar27;
    const auto r = run(bars);
    ASSERT_FALSE(r.trades.empty());
    const auto& t = r.trades[0];
    // Wilder's ATR after a run of true ranges of 1 (the bar before the stop bar has range 1).
    const double atr = (13.0 + c.true_range) / 14.0;
    const double stop = std::max(kEntry * (1.0 - 0.025), kEntry - 2.0 * atr);
    const double open = c.exit_bar == 26 ? c.bar26.o : c.bar27.o;
    EXPECT_EQ(t.signal_type, USTrendSignalType::HARD_STOP);
    EXPECT_EQ(t.exit_reason, "盘中跌破债券硬止损线 (" + velora::fixed(stop, 2) + ")");
    EXPECT_EQ(t.exit_date, day(c.exit_bar));
    EXPECT_EQ(t.exit_signal_date, day(c.exit_bar));
    EXPECT_EQ(t.hold_bars, static_cast<std::int64_t>(c.exit_bar - 26));
    EXPECT_DOUBLE_EQ(t.exit_price, round_half_even((c.fills_at_open ? open : stop) * (1.0 - kSlip), 2));
    if (c.exit_bar == 26) {
      EXPECT_EQ(t.highest_profit_pct, 0.0);
    }
    // The cash after the stop is what the equity shows on the stop bar.
    const double shares = 100000.0 * (1.0 - kFee) / kEntry;
    EXPECT_NEAR(r.equity_series.values()[c.exit_bar],
                shares * (c.fills_at_open ? open : stop) * (1.0 - kSlip) * (1.0 - kFee), 1e-6);
  }
}

TEST(UsBondBacktest, TimeStopAndCloseLossLine) {
  // Time: closes creep down by 0.01 from bar 26, below the middle band and far from the stop;
  // the close of bar 41 (15 bars after the fill) decides, the open of bar 42 fills.
  {
    std::vector<Bar> bars = flat(43);
    for (std::size_t k = 26; k < bars.size(); ++k) {
      const double c = 100.0 - 0.01 * static_cast<double>(k - 25);
      bars[k] = {k == 26 ? 100.0 : c + 0.01, c + 0.02, c - 0.02, c};
    }
    const auto r = run(bars);
    ASSERT_EQ(r.trades.size(), 1u);
    const auto& t = r.trades[0];
    EXPECT_EQ(t.signal_type, USTrendSignalType::TRAILING_STOP);
    EXPECT_EQ(t.exit_reason, "均值回归超期未达中轨 (持有已满 15 个交易日)");
    EXPECT_EQ(t.exit_signal_date, day(41));
    EXPECT_EQ(t.exit_date, day(42));
    EXPECT_EQ(t.hold_bars, 16);
  }
  // Loss line: a close 3 % below the fill on a bar without a low (no intraday stop there,
  // and the ATR is missing from then on).
  {
    std::vector<Bar> bars = flat(30);
    bars[26] = {100, 100.5, 99.5, 99.9};
    bars[27] = {99.9, 99.9, kNaN, 97.0};
    bars[28] = {97.2, 97.5, 96.9, 97.0};
    const auto r = run(bars, {.params = up::USReversionPairParams{.time_stop_bars = 40}});
    ASSERT_FALSE(r.trades.empty());
    const auto& t = r.trades[0];
    EXPECT_EQ(t.signal_type, USTrendSignalType::HARD_STOP);
    EXPECT_EQ(t.exit_reason, "收盘跌破 -2.5% 防守止损线");
    EXPECT_EQ(t.exit_signal_date, day(27));
    EXPECT_EQ(t.exit_date, day(28));
    EXPECT_DOUBLE_EQ(t.exit_price, round_half_even(97.2 * (1.0 - kSlip), 2));
  }
  // The loss line's text follows the parameter with one decimal.
  {
    std::vector<Bar> bars = flat(30);
    bars[26] = {100, 100.5, 99.5, 99.9};
    bars[27] = {99.9, 99.9, kNaN, 95.0};
    const auto r = run(bars, {.params = up::USReversionPairParams{.hard_stop_pct = 0.035}});
    ASSERT_FALSE(r.trades.empty());
    EXPECT_EQ(r.trades[0].exit_reason, "收盘跌破 -3.5% 防守止损线");
  }
}

TEST(UsBondBacktest, StartDateMovesTheFirstSignalNotTheWarmUp) {
  const auto r = run(flat(40), {.start_date = day(30)});
  ASSERT_EQ(r.equity_series.size(), 10u);
  EXPECT_EQ(velora::time::format_date(r.equity_series.index().timestamp(0)), day(30));
  EXPECT_EQ(r.equity_series.values()[0], 100000.0);
  ASSERT_EQ(r.trades.size(), 5u);
  EXPECT_EQ(r.trades[0].signal_date, day(30));
  EXPECT_EQ(r.trades[0].entry_date, day(31));
  EXPECT_EQ(r.trades.back().exit_reason, "回测期末未平仓结算");
  // A start after the last bar: the empty result.
  const auto late = run(flat(40), {.start_date = "2030-01-01"});
  EXPECT_TRUE(late.trades.empty());
  EXPECT_EQ(late.profit_factor, 0.0);
}

TEST(UsBondBacktest, NoFillAtAnUnusableOpen) {
  for (const double bad : {kNaN, 0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    // The buy decided on bar 25 lapses at bar 26's open with the cash kept; bar 26's close
    // decides again and bar 27 fills.
    std::vector<Bar> bars = flat(30);
    bars[26].o = bad;
    auto r = run(bars);
    ASSERT_FALSE(r.trades.empty());
    EXPECT_EQ(r.equity_series.values()[26], 100000.0);
    EXPECT_EQ(r.trades[0].signal_date, day(26));
    EXPECT_EQ(r.trades[0].entry_date, day(27));
    EXPECT_DOUBLE_EQ(r.trades[0].entry_price, 100.02);

    // The sell decided on bar 26 waits over bar 27's open and fills at bar 28's; the later
    // middle-band decision of bar 27 does not replace it.
    bars = flat(30);
    bars[27].o = bad;
    r = run(bars);
    ASSERT_FALSE(r.trades.empty());
    const auto& t = r.trades[0];
    EXPECT_EQ(t.entry_date, day(26));
    EXPECT_EQ(t.exit_signal_date, day(26));
    EXPECT_EQ(t.exit_date, day(28));
    EXPECT_EQ(t.hold_bars, 2);
    EXPECT_DOUBLE_EQ(t.exit_price, 99.98);
    EXPECT_NEAR(r.equity_series.values()[27], 100000.0 * (1.0 - kFee) / kEntry * 100.0, 1e-6);
  }
}

}  // namespace

}  // namespace us_playbook_bond_backtest_test
