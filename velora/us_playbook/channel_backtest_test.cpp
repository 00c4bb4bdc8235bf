// The cycle-channel sleeve backtest on small built tables. Most cases set an ATR period
// longer than the table, so the ATR is missing everywhere and both stops are fixed shares of
// the entry fill (hard stop 5.5 % below it, trail 7 % of it below the highest price).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "velora/us_playbook/sleeve_test_bars.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_playbook.hpp"

namespace us_playbook_channel_backtest_test {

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
constexpr double kSlip = 0.0003, kFee = 0.0001;

up::USCycleChannelParams no_atr(up::USCycleChannelParams p = {}) {
  p.atr_period = 1000;
  return p;
}

up::USTrendBacktestResult run(const std::vector<Bar>& bars, up::USCycleChannelOptions opt = {}) {
  const velora::Frame df = bars_frame(bars);
  return up::run_us_cycle_channel_strategy(df, opt);
}

// Flat at 100 for 50 bars, then a close of 102 above the channel (100.5) and the EMA on bar
// 50, the first bar that may signal; the entry fills at bar 51's open of 102.5.
std::vector<Bar> breakout(std::size_t extra_flat = 0) {
  std::vector<Bar> bars = flat(50);
  bars.push_back({100, 102.2, 99.8, 102});
  for (std::size_t k = 0; k < extra_flat; ++k) bars.push_back({102, 102.5, 101.5, 102});
  return bars;
}
constexpr double kEntry = 102.5 * (1.0 + kSlip);

TEST(UsChannelBacktest, WarmUpAndSizes) {
  EXPECT_TRUE(run(flat(29)).equity_series.empty());
  EXPECT_EQ(run(flat(29)).symbol, "GLD");
  // 51 bars: the only signal is on the last bar and never fills.
  const auto r = run(breakout());
  EXPECT_EQ(r.equity_series.size(), 51u);
  EXPECT_EQ(r.total_trades, 0);
  EXPECT_EQ(r.profit_factor, 1.0);
  // The same breakout one bar earlier (bar 49) is before the trend EMA's period: no signal.
  std::vector<Bar> early = flat(49);
  early.push_back({100, 102.2, 99.8, 102});
  for (int k = 0; k < 5; ++k) early.push_back({101, 101.5, 100.5, 101});
  EXPECT_EQ(run(early).total_trades, 0);
}

TEST(UsChannelBacktest, ChandelierTrailSellsAtTheNextOpen) {
  std::vector<Bar> bars = breakout();
  bars.push_back({102.5, 104, 102, 103.5});  // 51: entry fill
  bars.push_back({103.5, 110, 103, 109});     // 52: highest 110
  bars.push_back({108, 108.5, 102, 102.5});   // 53: close below the trail
  bars.push_back({102, 102.5, 101.5, 102});   // 54: exit fill
  bars.push_back({102, 102.5, 101.5, 102});
  for (const double mult : {3.5, 3.0}) {
    SCOPED_TRACE(mult);
    up::USCycleChannelParams p = no_atr();
    p.trailing_atr_mult = mult;
    const auto r = run(bars, {.params = p});
    ASSERT_EQ(r.trades.size(), 1u);
    const auto& t = r.trades[0];
    const double line = 110.0 - mult * (kEntry * 0.02);
    EXPECT_EQ(t.signal_date, day(50));
    EXPECT_EQ(t.entry_date, day(51));
    EXPECT_EQ(t.exit_signal_date, day(53));
    EXPECT_EQ(t.exit_date, day(54));
    EXPECT_EQ(t.signal_type, USTrendSignalType::TRAILING_STOP);
    EXPECT_EQ(t.exit_reason, std::string("跌破 ") + (mult == 3.0 ? "3" : "3.5") + " ATR 周期通道吊灯止损线 (" + fixed(line, 2) + ")");
    EXPECT_EQ(t.hold_bars, 3);
    EXPECT_DOUBLE_EQ(t.entry_price, round_half_even(kEntry, 2));
    EXPECT_DOUBLE_EQ(t.exit_price, round_half_even(102.0 * (1.0 - kSlip), 2));
    EXPECT_DOUBLE_EQ(t.highest_profit_pct, round_half_even((110.0 - kEntry) / kEntry * 100.0, 2));
  }
  // The high of the entry bar counts towards the highest price.
  {
    std::vector<Bar> peak = breakout();
    peak.push_back({102.5, 112, 102, 111});
    peak.push_back({111, 111.5, 103, 103.5});
    peak.push_back({103, 103.5, 102.5, 103});
    const auto r = run(peak, {.params = no_atr()});
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].exit_reason, "跌破 3.5 ATR 周期通道吊灯止损线 (" + fixed(112.0 - 3.5 * (kEntry * 0.02), 2) + ")");
    EXPECT_EQ(r.trades[0].exit_date, day(53));
  }
  // A close exactly on the line keeps the position; the next close below it decides.
  std::vector<Bar> on_line = bars;
  on_line[53].c = 110.0 - 3.5 * (kEntry * 0.02);
  const auto kept = run(on_line, {.params = no_atr()});
  ASSERT_EQ(kept.trades.size(), 1u);
  EXPECT_EQ(kept.trades[0].exit_signal_date, day(54));
}

struct StopCase {
  const char* name;
  std::size_t bar;
  Bar stop_bar;
  bool fills_at_open;
};

TEST(UsChannelBacktest, IntradayHardStopFills) {
  const double stop = kEntry * (1.0 - 0.055);  // 3 x (2 % of the fill) is further away
  const StopCase cases[] = {
      {"intrabar", 52, {103, 103.5, 96, 97}, false},
      {"gap", 52, {95, 96, 94, 95.5}, true},
      {"nan open", 52, {kNaN, 96, 94, 95.5}, false},
      {"zero open", 52, {0.0, 96, 94, 95.5}, false},
      {"entry bar", 51, {102.5, 103, 96, 97}, false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bar> bars = breakout();
    bars.push_back({102.5, 104, 102, 103.5});
    bars.push_back({103.5, 105, 103, 104});
    bars.push_back({104, 104.5, 103.5, 104});
    bars[c.bar] = c.stop_bar;
    const auto r = run(bars, {.params = no_atr()});
    ASSERT_FALSE(r.trades.empty());
    const auto& t = r.trades[0];
    EXPECT_EQ(t.signal_type, USTrendSignalType::HARD_STOP);
    EXPECT_EQ(t.exit_reason, "触发大宗周期硬止损 (" + fixed(stop, 2) + ")");
    EXPECT_EQ(t.exit_signal_date, day(c.bar));
    EXPECT_EQ(t.exit_date, day(c.bar));
    EXPECT_EQ(t.hold_bars, static_cast<std::int64_t>(c.bar - 51));
    EXPECT_DOUBLE_EQ(t.exit_price, round_half_even((c.fills_at_open ? c.stop_bar.o : stop) * (1.0 - kSlip), 2));
    // Only closes with the position still open move the best profit.
    if (c.bar == 51) {
      EXPECT_EQ(t.highest_profit_pct, 0.0);
    }
  }
}

// A staircase whose every close breaks out (bar k >= 50 closes at 100 + k - 49); a crash bar
// reaches far below the hard stop while opening above it.
std::vector<Bar> staircase(std::size_t n, std::initializer_list<std::size_t> crashes) {
  std::vector<Bar> bars = flat(50);
  for (std::size_t k = 50; k < n; ++k) {
    const double c = 100.0 + static_cast<double>(k - 49);
    bars.push_back({c - 0.5, c + 0.1, c - 0.6, c});
  }
  for (const std::size_t k : crashes) bars[k].l = bars[k].c * 0.5;
  return bars;
}

TEST(UsChannelBacktest, CooldownAfterLosingExits) {
  struct Case {
    std::initializer_list<std::size_t> crashes;
    std::vector<std::size_t> entries;
  };
  const Case cases[] = {
      // One loss: the close of the losing bar may signal again.
      {{51}, {51, 52}},
      // Two in a row: 8 bars after the last (signal on 60, fill on 61).
      {{51, 52}, {51, 52, 61}},
      // Three in a row: 25 bars after the third (signal on 86).
      {{51, 52, 61}, {51, 52, 61, 87}},
  };
  for (const Case& c : cases) {
    const auto r = run(staircase(95, c.crashes), {.params = no_atr()});
    ASSERT_EQ(r.trades.size(), c.entries.size());
    for (std::size_t k = 0; k < c.entries.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(r.trades[k].entry_date, day(c.entries[k]));
      EXPECT_EQ(r.trades[k].signal_type,
                k + 1 < c.entries.size() ? USTrendSignalType::HARD_STOP : USTrendSignalType::TRAILING_STOP);
    }
  }
  // A trail exit that fills below the entry is a loss too: after the hard stop of bar 51
  // and the losing trail exit at bar 56's open, the next signal waits until bar 64.
  {
    std::vector<Bar> bars = staircase(80, {51});
    bars[55] = {104.5, 105.2, 97.2, 97.5};  // below the trail (105.2 - 7 % of the fill), above the stop
    bars[56].o = 98.0;
    const auto r = run(bars, {.params = no_atr()});
    ASSERT_EQ(r.trades.size(), 3u);
    EXPECT_EQ(r.trades[1].signal_type, USTrendSignalType::TRAILING_STOP);
    EXPECT_EQ(r.trades[1].exit_date, day(56));
    EXPECT_LT(r.trades[1].return_pct, 0.0);
    EXPECT_EQ(r.trades[2].signal_date, day(64));
  }
  // Longer tiers by parameter: two losses wait 3 bars.
  up::USCycleChannelParams p = no_atr();
  p.cooldown_bars_tier1 = 3;
  const auto r = run(staircase(70, {51, 52}), {.params = p});
  ASSERT_EQ(r.trades.size(), 3u);
  EXPECT_EQ(r.trades[2].signal_date, day(55));
}

TEST(UsChannelBacktest, StartDateAndUnusableOpens) {
  // A start on bar 60 of a staircase: the first signal is on bar 60.
  const auto started = run(staircase(70, {}), {.start_date = day(60), .params = no_atr()});
  ASSERT_EQ(started.trades.size(), 1u);
  EXPECT_EQ(started.trades[0].signal_date, day(60));
  EXPECT_EQ(started.equity_series.values().front(), 100000.0);

  // The entry decided on bar 50 lapses at bar 51's NaN open; bar 51's close decides again.
  std::vector<Bar> bars = staircase(60, {});
  bars[51].o = kNaN;
  auto r = run(bars, {.params = no_atr()});
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].signal_date, day(51));
  EXPECT_EQ(r.trades[0].entry_date, day(52));
  EXPECT_EQ(r.equity_series.values()[51], 100000.0);

  // A trail exit decided on bar 53 waits over a zero open and fills at bar 55's open.
  bars = breakout();
  bars.push_back({102.5, 104, 102, 103.5});
  bars.push_back({103.5, 110, 103, 109});
  bars.push_back({108, 108.5, 102, 102.5});
  bars.push_back({0.0, 102.5, 101.5, 102});
  bars.push_back({101, 102.5, 100.5, 102});
  bars.push_back({102, 102.5, 101.5, 102});
  r = run(bars, {.params = no_atr()});
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].exit_signal_date, day(53));
  EXPECT_EQ(r.trades[0].exit_date, day(55));
  EXPECT_EQ(r.trades[0].hold_bars, 4);
  EXPECT_DOUBLE_EQ(r.trades[0].exit_price, round_half_even(101.0 * (1.0 - kSlip), 2));
}

}  // namespace

}  // namespace us_playbook_channel_backtest_test
