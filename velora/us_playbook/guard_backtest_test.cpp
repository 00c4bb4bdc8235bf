// The low-volatility guard sleeve backtest on small built tables (closes at 100 unless a
// case moves one; the averages are computed here from the closes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "velora/us_playbook/sleeve_test_bars.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_playbook.hpp"

namespace us_playbook_guard_backtest_test {

namespace up = velora::us_playbook;
using sleeve_test::Bar;
using sleeve_test::bars_frame;
using sleeve_test::day;
using sleeve_test::flat;
using up::USTrendSignalType;
using velora::fixed;
using velora::round_half_even;

namespace {

using velora::kNaN;
constexpr double kSlip = 0.0001, kFee = 0.00005;
constexpr double kEntry = 100.0 * (1.0 + kSlip);

up::USTrendBacktestResult run(const std::vector<Bar>& bars, up::USLowVolGuardOptions opt = {}) {
  const velora::Frame df = bars_frame(bars);
  return up::run_us_low_vol_guard_strategy(df, opt);
}

// Mean of the p closes ending at bar i.
double sma(const std::vector<Bar>& bars, std::size_t i, std::size_t p) {
  double s = 0.0;
  for (std::size_t k = i + 1 - p; k <= i; ++k) s += bars[k].c;
  return s / static_cast<double>(p);
}

TEST(UsGuardBacktest, ShortTablesSignalOnlyOnTheirLastBar) {
  EXPECT_TRUE(run(flat(29)).equity_series.empty());
  EXPECT_EQ(run(flat(29)).symbol, "SHY");
  // 40 rising bars: the 50-bar average shrinks to 40 and exists only on the last bar.
  std::vector<Bar> bars;
  for (int k = 0; k < 40; ++k) bars.push_back({100 + 0.1 * k, 100 + 0.1 * k, 100 + 0.1 * k, 100 + 0.1 * k});
  const auto r = run(bars);
  EXPECT_EQ(r.total_trades, 0);
  EXPECT_EQ(r.profit_factor, 1.0);
  EXPECT_EQ(r.total_return_pct, 0.0);
  EXPECT_DOUBLE_EQ(r.bh_return_pct, round_half_even((bars.back().c - 100.0) / 100.0 * 100.0, 2));
  EXPECT_DOUBLE_EQ(r.excess_return_pct, -r.bh_return_pct);
}

TEST(UsGuardBacktest, ExitBelowTheBandAndReentryOnTheSameClose) {
  // A close exactly on both averages buys (bar 49, the first with a 50-bar average).
  std::vector<Bar> bars = flat(60);
  bars[52].c = 100.5;
  bars[55].c = 99.7;
  bars[56].c = 100.1;
  const auto r = run(bars);
  ASSERT_EQ(r.trades.size(), 2u);
  const auto& t = r.trades[0];
  EXPECT_EQ(t.signal_date, day(49));
  EXPECT_EQ(t.entry_date, day(50));
  EXPECT_EQ(t.exit_signal_date, day(55));
  EXPECT_EQ(t.exit_date, day(56));
  EXPECT_EQ(t.signal_type, USTrendSignalType::TRAILING_STOP);
  EXPECT_EQ(t.exit_reason, "跌破低波资产支撑均线 (" + fixed(sma(bars, 55, 50), 2) + ")");
  EXPECT_EQ(t.hold_bars, 6);
  EXPECT_DOUBLE_EQ(t.entry_price, round_half_even(kEntry, 2));
  EXPECT_DOUBLE_EQ(t.exit_price, round_half_even(100.0 * (1.0 - kSlip), 2));
  // The best close (bar 52), not the highs.
  EXPECT_DOUBLE_EQ(t.highest_profit_pct, round_half_even((100.5 - kEntry) / kEntry * 100.0, 2));
  // The sell's bar closes back on its averages: a new buy fills at the next open and is
  // settled at the end.
  EXPECT_EQ(r.trades[1].signal_date, day(56));
  EXPECT_EQ(r.trades[1].entry_date, day(57));
  EXPECT_EQ(r.trades[1].exit_reason, "回测期末未平仓结算");
  EXPECT_EQ(r.trades[1].signal_type, USTrendSignalType::TRAILING_STOP);
  EXPECT_EQ(r.trades[1].highest_profit_pct, 0.0);  // never negative
}

TEST(UsGuardBacktest, BandEdges) {
  struct Case {
    const char* name;
    std::size_t bar;
    double close;
    std::optional<std::size_t> exit_bar;  // none: held to the end
  };
  const Case cases[] = {
      {"between the band and the average", 55, 99.9, std::nullopt},
      {"below the band", 55, 99.7, 56},
      // The bar of the buy fill already tests the exit.
      {"on the fill bar", 50, 99.0, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bar> bars = flat(60);
    bars[c.bar].c = c.close;
    const auto r = run(bars);
    ASSERT_FALSE(r.trades.empty());
    EXPECT_EQ(r.trades[0].entry_date, day(50));
    if (c.exit_bar) {
      EXPECT_EQ(r.trades[0].exit_date, day(*c.exit_bar));
      EXPECT_EQ(r.trades[0].hold_bars, static_cast<std::int64_t>(*c.exit_bar - 50));
    } else {
      EXPECT_EQ(r.trades[0].exit_reason, "回测期末未平仓结算");
    }
  }
  // A wider band keeps a close that the default band sells.
  std::vector<Bar> bars = flat(60);
  bars[55].c = 99.7;
  const auto wide = run(bars, {.params = up::USLowVolGuardParams{.rebalance_tolerance_pct = 0.01}});
  ASSERT_EQ(wide.trades.size(), 1u);
  EXPECT_EQ(wide.trades[0].exit_reason, "回测期末未平仓结算");
}

TEST(UsGuardBacktest, StartDateLeavesTheWindowAtTheCapital) {
  const auto r = run(flat(60), {.start_date = day(52)});
  ASSERT_EQ(r.equity_series.size(), 8u);
  EXPECT_EQ(r.equity_series.values().front(), 100000.0);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].signal_date, day(52));
  EXPECT_EQ(r.trades[0].entry_date, day(53));
}

TEST(UsGuardBacktest, NoFillAtAnUnusableOpen) {
  for (const double bad : {kNaN, 0.0, -100.0}) {
    SCOPED_TRACE(bad);
    std::vector<Bar> bars = flat(60);
    bars[50].o = bad;
    auto r = run(bars);
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].signal_date, day(50));
    EXPECT_EQ(r.trades[0].entry_date, day(51));
    EXPECT_EQ(r.equity_series.values()[50], 100000.0);

    // When that close does not decide again, the lapsed buy stays lapsed.
    bars = flat(60);
    bars[50].o = bad;
    bars[50].c = 99.0;
    r = run(bars);
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].signal_date, day(51));
    EXPECT_EQ(r.trades[0].entry_date, day(52));

    bars = flat(60);
    bars[55].c = 99.7;
    bars[56].o = bad;
    r = run(bars);
    ASSERT_EQ(r.trades.size(), 2u);
    EXPECT_EQ(r.trades[0].exit_signal_date, day(55));
    EXPECT_EQ(r.trades[0].exit_date, day(57));
    EXPECT_EQ(r.trades[0].hold_bars, 7);
    const double shares = 100000.0 * (1.0 - kFee) / kEntry;
    EXPECT_NEAR(r.equity_series.values()[56], shares * 100.0, 1e-6);
    EXPECT_EQ(r.trades[1].entry_date, day(58));
  }
}

}  // namespace

}  // namespace us_playbook_guard_backtest_test
