// The per-bar flags, the stops, the backtest's loop and the evaluation's decisions, on
// prepared arrays chosen bar by bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/qdii_premium/internal.hpp"

namespace qdii_premium_rules_test {

namespace qp = velora::qdii_premium;
namespace dt = velora::qdii_premium::detail;
using qp::OverseasSignalType;
namespace vt = velora::time;

namespace {

using velora::kNaN;

// n bars on consecutive days: a flat domestic price of 10 (EMA5 10, ATR 0.1, z 0) and an
// underlying with every value missing, so that no flag holds and nothing exits.
dt::Prepared neutral(std::size_t n) {
  dt::Prepared p;
  p.n = n;
  std::vector<velora::Timestamp> days;
  // Bar i falls i days after the first bar, so the dates the tests read back follow from the bar
  // number alone.
  for (std::size_t i = 0; i < n; ++i) days.push_back(vt::add_days(vt::parse_date("2024-01-01"), static_cast<long>(i)));
  p.dates = velora::Index(days);
  p.allocate(n);  // every array missing, the weekly mask true
  // All five domestic arrays share the value 10, so no bar is a down bar or under its EMA5 until a
  // test changes one of them.
  for (auto* a : {&p.cn_close, &p.cn_high, &p.cn_low, &p.cn_open, &p.cn_ema5}) std::ranges::fill(*a, 10.0);
  std::ranges::fill(p.cn_atr14, 0.1);
  // A z of 0 sits inside every limit of kLimits: premium safe, neither discount nor bubble.
  std::ranges::fill(p.zscore, 0.0);
  return p;
}

// The underlying on bar i: close 101 above the previous 20 highs (100), KAMA rising,
// efficiency above its average, above SMA200.
void breakout(dt::Prepared& p, std::size_t i) {
  p.us_close[i] = 101.0;
  // Open, high, low and close all equal 101, so the bar is neither up nor down; that is why every
  // breakout row in EachTermAtItsBound shows no pullback.
  p.us_high[i] = p.us_low[i] = p.us_open[i] = 101.0;
  // The close must lie strictly above this level: the row that sets the close to 100 loses the
  // breakout.
  p.donchian_high_us[i] = 100.0;
  // Writes bar i-1 as well, so i must be at least 1; KAMA must strictly rise, as the flat KAMA row
  // with 1 then 1 shows.
  p.kama_us[i - 1] = 1.0;
  p.kama_us[i] = 2.0;
  // 0.5 against a mean of 0.4; the row setting it to 0.4 fails, so the comparison is strict.
  p.er_us[i] = 0.5;
  p.sma60_er_us[i] = 0.4;
  // The close 101 must stay strictly above SMA200; 101 or a missing value removes the breakout.
  p.sma200_us[i] = 90.0;
}

// The underlying on bar i: an up bar in an uptrend touching its EMA20 band, on enough volume.
void pullback(dt::Prepared& p, std::size_t i) {
  // The close must rise from the previous bar; a repeated 101 counts as no new underlying bar.
  p.us_close[i - 1] = 99.0;
  p.us_close[i] = 101.0;
  // Open 100 below close 101 makes this an up bar.
  p.us_open[i] = 100.0;
  p.us_high[i] = 102.0;
  // The bar's range 95..102 overlaps the band 92..108; the bound rows show that touching either
  // edge still counts.
  p.us_low[i] = 95.0;
  p.sma200_us[i] = 90.0;
  p.ema20_us[i] = 100.0;
  // EMA20 100 above SMA50 98 is the uptrend term; at equality it fails.
  p.sma50_us[i] = 98.0;
  p.atr14_us[i] = 10.0;  // band 92 .. 108
  // Volume passes at 0.8 times its mean or more: 800 of 1000 passes, 799 fails.
  p.us_vol[i] = 1000.0;
  p.vol_sma20_us[i] = 1000.0;
}

// Per the flag cases, these act as the premium limit (z below 1.0 is safe), the bubble limit (z
// above 2.5) and the discount limit (z below -2.5), each compared strictly.
const dt::Thresholds kLimits{1.0, 2.5, -2.5};

}  // namespace

// ---- flags and stops ------------------------------------------------------------------------

TEST(QdiiFlags, EachTermAtItsBound) {
  // Each row names a change applied to a bar 60 already set up as a pullback, and the three flags
  // expected after it.
  const struct {
    const char* what;
    std::function<void(dt::Prepared&)> change;
    bool breakout, pullback, buy;
  } cases[] = {
      {"pullback as set", [](dt::Prepared&) {}, false, true, true},
      {"close at the previous high", [](dt::Prepared& p) { breakout(p, 60); p.us_close[60] = 100.0; }, false, false, false},
      {"breakout above the previous highs", [](dt::Prepared& p) { breakout(p, 60); }, true, false, true},
      {"breakout with flat KAMA", [](dt::Prepared& p) { breakout(p, 60); p.kama_us[60] = 1.0; }, false, false, false},
      {"breakout, efficiency at its mean", [](dt::Prepared& p) { breakout(p, 60); p.er_us[60] = 0.4; }, false, false, false},
      {"breakout below SMA200", [](dt::Prepared& p) { breakout(p, 60); p.sma200_us[60] = 101.0; }, false, false, false},
      {"breakout, missing SMA200", [](dt::Prepared& p) { breakout(p, 60); p.sma200_us[60] = kNaN; }, false, false, false},
      {"volume exactly 0.8 of its mean", [](dt::Prepared& p) { p.us_vol[60] = 800.0; }, false, true, true},
      {"volume below 0.8", [](dt::Prepared& p) { p.us_vol[60] = 799.0; }, false, false, false},
      {"low at the band's top", [](dt::Prepared& p) { p.us_low[60] = 108.0; p.us_close[60] = p.us_high[60] = 109.0; p.us_open[60] = 108.5; }, false, true, true},
      {"bar above the band", [](dt::Prepared& p) { p.us_low[60] = 108.5; p.us_close[60] = p.us_high[60] = 109.0; p.us_open[60] = 108.6; }, false, false, false},
      {"high at the band's bottom", [](dt::Prepared& p) { p.us_high[60] = 92.0; p.us_low[60] = 91.0; p.us_close[60] = 92.0; p.us_open[60] = 91.5; p.us_close[59] = 91.8; p.sma200_us[60] = 80.0; }, false, true, true},
      {"bar below the band", [](dt::Prepared& p) { p.us_high[60] = 91.9; p.us_low[60] = 91.0; p.us_close[60] = 91.9; p.us_open[60] = 91.5; p.us_close[59] = 91.8; p.sma200_us[60] = 80.0; }, false, false, false},
      {"no new US bar (close repeats)", [](dt::Prepared& p) { p.us_close[59] = 101.0; }, false, false, false},
      {"down bar", [](dt::Prepared& p) { p.us_open[60] = 101.5; }, false, false, false},
      {"EMA20 at SMA50", [](dt::Prepared& p) { p.sma50_us[60] = 100.0; }, false, false, false},
      {"weekly mask false", [](dt::Prepared& p) { p.weekly_bull[60] = false; }, false, true, false},
  };
  // Each case rebuilds its 61 bars from scratch, so no change leaks into the next row; bar 60 is
  // the bar judged and bar 59 its predecessor.
  for (const auto& c : cases) {
    dt::Prepared p = neutral(61);
    pullback(p, 60);
    c.change(p);
    // The last argument turns the weekly gate on: under a false weekly mask a pullback still flags
    // as a pullback but is no buy.
    const dt::BarFlags f = dt::bar_flags(p, 60, kLimits, true);
    EXPECT_EQ(f.us_breakout, c.breakout) << c.what;
    EXPECT_EQ(f.us_pullback, c.pullback) << c.what;
    EXPECT_EQ(f.is_us_buy, c.buy) << c.what;
  }
  // The same pullback under a false weekly mask, judged with the gate argument false.
  dt::Prepared p = neutral(61);
  pullback(p, 60);
  p.weekly_bull[60] = false;
  EXPECT_TRUE(dt::bar_flags(p, 60, kLimits, false).is_us_buy);  // the gate is off
}

TEST(QdiiFlags, PremiumDiscountBubbleAndWeakness) {
  // Each row sets bar 60's z, domestic close, open and EMA5 and expects the four premium and
  // weakness flags.
  const struct {
    double z, c_cn, o_cn, ema5;
    bool safe, discount, bubble, weak;
  } cases[] = {
      {0.99, 10, 10, 10, true, false, false, false},   {1.0, 10, 10, 10, false, false, false, false},
      {-2.5, 10, 10, 10, true, false, false, false},   {-2.51, 10, 10, 10, true, true, false, false},
      {2.5, 10, 10, 10, false, false, false, false},   {2.51, 10, 10, 10, false, false, true, false},
      {kNaN, 10, 10, 10, false, false, false, false},  {0.0, 9.9, 10, 9.8, true, false, false, true},
      {0.0, 10, 9.9, 10.1, true, false, false, true},
  };
  // The last two rows each make the bar weak through one term: 9.9 closes below its open 10, and
  // 10 closes below an EMA5 of 10.1 although the bar is up. A missing z clears all three premium
  // flags.
  for (const auto& c : cases) {
    dt::Prepared p = neutral(61);
    // Underlying close 101 above SMA200 100, a term the discount needs; the check after the loop
    // shows equality is not enough.
    p.us_close[60] = 101.0;
    p.sma200_us[60] = 100.0;
    p.zscore[60] = c.z;
    p.cn_close[60] = c.c_cn;
    p.cn_open[60] = c.o_cn;
    p.cn_ema5[60] = c.ema5;
    const dt::BarFlags f = dt::bar_flags(p, 60, kLimits, true);
    EXPECT_EQ(f.premium_safe, c.safe) << c.z;
    EXPECT_EQ(f.discount, c.discount) << c.z;
    EXPECT_EQ(f.bubble, c.bubble) << c.z;
    EXPECT_EQ(f.cn_weak, c.weak) << c.z << " " << c.c_cn;
  }
  dt::Prepared p = neutral(61);
  // Even z -3, far below the discount limit, gives no discount when the underlying close only
  // equals SMA200.
  p.zscore[60] = -3.0;
  p.us_close[60] = 100.0;
  p.sma200_us[60] = 100.0;  // not above
  EXPECT_FALSE(dt::bar_flags(p, 60, kLimits, true).discount);
}

TEST(QdiiStops, MultiplierFloorAndMissingAtr) {
  // The 3.5 multiplier goes to the three listed symbols exactly as written; lower case and any
  // other symbol get 2.5.
  EXPECT_EQ(dt::atr_stop_multiplier("XOP"), 3.5);
  EXPECT_EQ(dt::atr_stop_multiplier("XBI"), 3.5);
  EXPECT_EQ(dt::atr_stop_multiplier("IBB"), 3.5);
  EXPECT_EQ(dt::atr_stop_multiplier("xop"), 2.5);
  EXPECT_EQ(dt::atr_stop_multiplier("QQQ"), 2.5);
  // 10 - 2.5 x 0.1 = 9.75, above the floor of 10 x 0.94 = 9.4.
  EXPECT_DOUBLE_EQ(dt::initial_hard_stop(10.0, 0.1, 2.5), 9.75);
  EXPECT_DOUBLE_EQ(dt::initial_hard_stop(10.0, 1.0, 2.5), 9.4);  // never more than 6 % below
  // A missing ATR falls back to the same 6 % floor.
  EXPECT_DOUBLE_EQ(dt::initial_hard_stop(10.0, kNaN, 2.5), 9.4);
  dt::Prepared p = neutral(61);
  p.high_20d_us[60] = 120.0;
  p.atr20_us[60] = 5.0;
  // Chandelier line = 20-bar high - 3 x ATR20 = 120 - 15 = 105.
  EXPECT_DOUBLE_EQ(dt::chandelier_stop_us(p, 60), 105.0);
}

// ---- the backtest's loop ------------------------------------------------------------------

namespace {

// Runs the backtest with default options unless given, with every bar calm when no panic vector is
// passed, and with QQQ when no underlying symbol is set.
qp::OverseasBacktestResult walk(const dt::Prepared& p, const qp::QdiiStrategyOptions& o = {},
                                std::vector<bool> panic = {}) {
  // walk_backtest reads one panic flag per bar, so an empty vector is widened to p.n entries.
  if (panic.empty()) panic.assign(p.n, false);
  return dt::walk_backtest(p, panic, o.underlying_symbol.value_or("QQQ"), o);
}

// The equity series begins at bar 60 (n = 80 gives 20 points, n = 120 gives 60), so bar b sits at
// position b - 60; b must be at least 60.
double equity_at(const qp::OverseasBacktestResult& r, std::size_t bar) { return r.equity_series[bar - 60]; }

}  // namespace

TEST(QdiiBacktestLoop, LotSizingKeepsTheRestAsCash) {
  // Entry at 3.0 with 100000: 33300 shares, 100 left over; a bubble exit at 3.3 returns
  // both: 33300 x 3.3 + 100.
  dt::Prepared p = neutral(80);
  // Price 3.0 everywhere: 100000 / 3.0 = 33333 shares, rounded down to whole lots of 100 gives
  // 33300, costing 99900.
  for (auto* a : {&p.cn_close, &p.cn_high, &p.cn_low, &p.cn_open, &p.cn_ema5}) std::ranges::fill(*a, 3.0);
  // Entry signal on bar 61, with z 0.5 under the premium limit.
  breakout(p, 61);
  p.zscore[61] = 0.5;
  // Bars 62 to 69 close at 3.1 over an open and EMA5 of 3.0, so none is weak and none exits.
  for (std::size_t i = 62; i < 70; ++i) p.cn_close[i] = p.cn_high[i] = 3.1;
  p.cn_close[70] = 3.3;
  p.cn_open[70] = 3.4;  // a down bar
  p.cn_high[70] = 3.4;
  // z 2.6 above 2.5 on a down bar makes the bubble exit; the reason text shows z and the limit to
  // two decimals.
  p.zscore[70] = 2.6;
  const qp::OverseasBacktestResult r = walk(p);
  ASSERT_EQ(r.trades.size(), 1u);
  const qp::OverseasTrade& t = r.trades[0];
  EXPECT_EQ(t.entry_date, "2024-03-02");  // bar 61
  EXPECT_EQ(t.exit_date, "2024-03-11");
  // 9 = 70 - 61 bars held; the return is 3.3 / 3.0 - 1 = 10 %.
  EXPECT_EQ(t.hold_bars, 9);
  EXPECT_EQ(t.signal_type, OverseasSignalType::PREMIUM_BUBBLE_SELL);
  EXPECT_EQ(t.exit_reason, "触发极度高溢价泡沫破裂防范 (Z-Score=2.60 > 2.5)");
  EXPECT_EQ(t.entry_zscore, 0.5);
  EXPECT_EQ(t.exit_zscore, 2.6);
  EXPECT_EQ(t.return_pct, 10.0);
  EXPECT_EQ(t.highest_profit_pct, 13.33);  // the high of 3.4 on the exit bar
  // On the entry bar the book is 33300 x 3.0 + 100 = 100000, the starting capital.
  EXPECT_DOUBLE_EQ(equity_at(r, 61), 100000.0);
  EXPECT_DOUBLE_EQ(equity_at(r, 65), 100.0 + 33300.0 * 3.1);
  EXPECT_DOUBLE_EQ(equity_at(r, 70), 100.0 + 33300.0 * 3.3);
  // After the exit the cash stays unchanged to the last bar.
  EXPECT_DOUBLE_EQ(equity_at(r, 79), 100.0 + 33300.0 * 3.3);
  // Bars 60 to 79 give 20 points; the first carries bar 60's date.
  EXPECT_EQ(r.equity_series.size(), 20u);
  EXPECT_EQ(r.equity_series.index().label_text(0), "2024-03-01");
}

TEST(QdiiBacktestLoop, OneLotBelowTheEquityRunsCashNegative) {
  dt::Prepared p = neutral(70);
  breakout(p, 61);
  // Bar 65 closes 11 under an open of 11.5 with z 3: a bubble exit on a down bar.
  p.cn_close[65] = 11.0;
  p.cn_open[65] = p.cn_high[65] = 11.5;
  p.cn_ema5[65] = 10.0;
  p.zscore[65] = 3.0;
  qp::QdiiStrategyOptions o;
  // 500 cannot pay for one lot of 100 at 10 (1000), yet one lot is bought and cash goes to -500;
  // equity is that cash plus 100 shares at the close.
  o.initial_capital = 500.0;
  const qp::OverseasBacktestResult r = walk(p, o);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_DOUBLE_EQ(equity_at(r, 63), -500.0 + 100.0 * 10.0);
  EXPECT_DOUBLE_EQ(equity_at(r, 65), -500.0 + 100.0 * 11.0);
}

TEST(QdiiBacktestLoop, ExitOrderAndTexts) {
  // Entry at bar 61 (close 10, ATR 0.1, stop 9.75, underlying entry close 101); bar 65 tests.
  const struct {
    // Each row changes bar 65 only and names the exit expected there, or nullopt when the position
    // stays open to the end and so yields no trade.
    const char* what;
    std::function<void(dt::Prepared&)> bar65;
    bool panic;
    std::optional<OverseasSignalType> type;
    const char* reason;
  } cases[] = {
      {"bubble on a weak bar before panic",
       [](dt::Prepared& p) { p.zscore[65] = 2.7; p.cn_open[65] = 10.5; p.cn_high[65] = 10.5; }, true,
       OverseasSignalType::PREMIUM_BUBBLE_SELL, "触发极度高溢价泡沫破裂防范 (Z-Score=2.70 > 2.5)"},
      {"bubble on a strong bar: panic", [](dt::Prepared& p) { p.zscore[65] = 2.7; }, true,
       OverseasSignalType::US_REGIME_RISK_OFF, "美股宏观极速恐慌 (VOL_PANIC) 避险离场"},
      {"bubble on a strong bar, calm: held", [](dt::Prepared& p) { p.zscore[65] = 2.7; }, false, std::nullopt, ""},
      {"hard stop before the profit lock",
       [](dt::Prepared& p) { p.cn_close[65] = 9.7; p.us_high[65] = 140.0; p.us_close[65] = 120.0; p.ema20_us[65] = 125.0; },
       false, OverseasSignalType::US_HARD_STOP, "触发初始硬止损 (9.750)"},
      {"close at the stop holds", [](dt::Prepared& p) { p.cn_close[65] = 9.75; }, false, std::nullopt, ""},
      {"30 % under EMA20",
       [](dt::Prepared& p) { p.us_high[64] = 131.31; p.us_close[65] = 120.0; p.ema20_us[65] = 125.0; }, false,
       OverseasSignalType::US_PROFIT_LOCK, "底层美股高位浮盈 (>30%) 跌破 EMA20 锁定利润"},
      {"just under 30 %, above SMA50",
       [](dt::Prepared& p) { p.us_high[64] = 131.29; p.us_close[65] = 120.0; p.ema20_us[65] = 125.0; p.sma50_us[65] = 110.0; },
       false, std::nullopt, ""},
      {"15 % under SMA50",
       [](dt::Prepared& p) { p.us_high[64] = 116.2; p.us_close[65] = 110.0; p.ema20_us[65] = 105.0; p.sma50_us[65] = 111.0; },
       false, OverseasSignalType::US_PROFIT_LOCK, "底层美股中期浮盈 (>15%) 跌破 SMA50 保护离场"},
      {"under the chandelier line",
       [](dt::Prepared& p) { p.us_close[65] = 99.0; p.high_20d_us[65] = 110.0; p.atr20_us[65] = 3.5; }, false,
       OverseasSignalType::US_TRAILING_STOP, "底层美股跌破 20日 Chandelier 吊灯止损线 (99.50)"},
  };
  // The bubble rows show that a bubble on a down bar wins over panic, while without a weak bar
  // panic exits instead; the hard stop row shows the stop wins over an armed profit lock (high 140
  // is 38.6 % over 101, close 120 under EMA20 125); a close of exactly 9.75 holds, so the stop
  // needs a close strictly below it.
  for (const auto& c : cases) {
    dt::Prepared p = neutral(70);
    breakout(p, 61);
    // The profit locks compare a high of bar 64 with the entry close 101: 131.31 / 101 - 1 is just
    // over 30 %, 131.29 just under, 116.2 about 15.05 %. The chandelier row closes 99 under 110 -
    // 3 x 3.5 = 99.5.
    c.bar65(p);
    std::vector<bool> panic(70, false);
    // Only bar 65 can be a panic bar.
    panic[65] = c.panic;
    const qp::OverseasBacktestResult r = walk(p, {}, panic);
    if (!c.type) {
      EXPECT_TRUE(r.trades.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.trades.size(), 1u) << c.what;
    EXPECT_EQ(r.trades[0].signal_type, *c.type) << c.what;
    EXPECT_EQ(r.trades[0].exit_reason, c.reason) << c.what;
    // Each exit lands on bar 65, four bars after the entry on bar 61.
    EXPECT_EQ(r.trades[0].hold_bars, 4) << c.what;
  }
}

TEST(QdiiBacktestLoop, EntryRulesAndBlockedCount) {
  // Each row shapes bar 61 and expects the count of blocked high-premium buys and the hard stop
  // set at entry.
  const struct {
    const char* what;
    std::function<void(dt::Prepared&)> bar61;
    std::string underlying;
    bool panic;
    std::int64_t blocked;
    const char* stop;  // the hard stop, read from a stop exit at bar 65 (close 9.0); nullptr: no entry
    // Passed as discount_buy_zscore; only the row raising it to 2.0 departs from -2.5.
    double discount_limit = -2.5;
  } cases[] = {
      {"trend buy", [](dt::Prepared& p) { breakout(p, 61); }, "QQQ", false, 0, "9.750"},
      {"trend buy on XOP", [](dt::Prepared& p) { breakout(p, 61); }, "XOP", false, 0, "9.650"},
      {"discount buy on XOP", [](dt::Prepared& p) { p.us_close[61] = 101; p.sma200_us[61] = 100; p.zscore[61] = -2.6; },
       "XOP", false, 0, "9.750"},
      {"z at the limit: blocked", [](dt::Prepared& p) { breakout(p, 61); p.zscore[61] = 1.0; }, "QQQ", false, 1, nullptr},
      {"missing z: blocked", [](dt::Prepared& p) { breakout(p, 61); p.zscore[61] = kNaN; }, "QQQ", false, 1, nullptr},
      {"blocked trend never turns discount", [](dt::Prepared& p) { breakout(p, 61); p.zscore[61] = 1.5; }, "QQQ",
       false, 1, nullptr, 2.0},
      {"panic: no entry, no count", [](dt::Prepared& p) { breakout(p, 61); p.zscore[61] = 1.5; }, "QQQ", true, 0, nullptr},
      {"panic with a healthy buy", [](dt::Prepared& p) { breakout(p, 61); }, "QQQ", true, 0, nullptr},
      {"no entry at a close of 0", [](dt::Prepared& p) { breakout(p, 61); p.cn_close[61] = 0.0; }, "QQQ", false, 0, nullptr},
      {"weekly gate off the trend, discount passes",
       [](dt::Prepared& p) { breakout(p, 61); p.weekly_bull[61] = false; p.zscore[61] = -2.6; }, "QQQ", false, 0, "9.750"},
  };
  // Stops per row: QQQ trend 10 - 2.5 x 0.1 = 9.75, XOP trend 10 - 3.5 x 0.1 = 9.65, yet a
  // discount entry on XOP still gives 9.75. A blocked trend buy is counted once and not retried as
  // a discount, even when z 1.5 lies below a discount limit of 2.0; a panic bar prevents both the
  // entry and the count, and a close of 0 enters nothing.
  for (const auto& c : cases) {
    dt::Prepared p = neutral(70);
    c.bar61(p);
    // Below every stop above (9.65 and 9.75), so each entered position exits here with its stop in
    // the text.
    p.cn_close[65] = 9.0;
    std::vector<bool> panic(70, false);
    panic[61] = c.panic;
    qp::QdiiStrategyOptions o;
    o.underlying_symbol = c.underlying;
    o.discount_buy_zscore = c.discount_limit;
    const qp::OverseasBacktestResult r = walk(p, o, panic);
    EXPECT_EQ(r.blocked_high_premium_buys, c.blocked) << c.what;
    if (!c.stop) {
      EXPECT_TRUE(r.trades.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.trades.size(), 1u) << c.what;
    EXPECT_EQ(r.trades[0].exit_reason, std::string("触发初始硬止损 (") + c.stop + ")") << c.what;
  }
}

TEST(QdiiBacktestLoop, OpenPositionAtTheEndIsNoTrade) {
  dt::Prepared p = neutral(70);
  // Entry at 10 with 100000 buys 10000 shares with no cash left over; the last close of 10.5
  // values them at 105000.
  breakout(p, 61);
  p.cn_close[69] = 10.5;
  const qp::OverseasBacktestResult r = walk(p);
  // The position is never closed, so no trade is recorded, yet the total return follows the final
  // equity: 5 %.
  EXPECT_TRUE(r.trades.empty());
  EXPECT_DOUBLE_EQ(r.equity_series.values().back(), 10000.0 * 10.5);
  EXPECT_EQ(r.total_return_pct, 5.0);
}

TEST(QdiiBacktestLoop, MetricsOfTheCurveAndTrades) {
  // No trade: the fallbacks.
  {
    // 120 bars give 60 equity points from bar 60; with no trade each figure takes its fallback,
    // the profit factor 1 rather than 0.
    const qp::OverseasBacktestResult r = walk(neutral(120));
    EXPECT_EQ(r.equity_series.size(), 60u);
    EXPECT_EQ(r.win_rate, 0.0);
    EXPECT_EQ(r.profit_factor, 1.0);
    EXPECT_EQ(r.total_return_pct, 0.0);
    EXPECT_EQ(r.max_drawdown_pct, 0.0);
    EXPECT_EQ(r.sharpe_ratio, 0.0);
    EXPECT_EQ(r.cagr, 0.0);
  }
  // A loss (10 -> 9, stop) then a win (10 -> 12, bubble): figures from the curve by hand.
  dt::Prepared p = neutral(100);
  breakout(p, 61);
  p.cn_close[63] = 9.0;  // stop exit: 10000 shares, -10 %
  breakout(p, 70);       // entry at 10 with 90000: 9000 shares
  // Bars 71 to 79 climb by 0.2 with EMA5 equal to the close, so none is weak; the highest equity
  // before the exit is 9000 x 11.8 = 106200.
  for (std::size_t i = 71; i < 80; ++i) p.cn_close[i] = p.cn_high[i] = p.cn_ema5[i] = 10.0 + 0.2 * (i - 70);
  p.cn_close[80] = 12.0;
  p.cn_open[80] = p.cn_high[80] = 12.5;
  // Bar 80 closes 12 under its open of 12.5 with z 3: a bubble exit at +20 %.
  p.zscore[80] = 3.0;
  const qp::OverseasBacktestResult r = walk(p);
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].return_pct, -10.0);
  EXPECT_EQ(r.trades[1].return_pct, 20.0);
  EXPECT_EQ(r.total_trades, 2);
  EXPECT_EQ(r.win_trades, 1);
  EXPECT_EQ(r.win_rate, 50.0);
  // Taken from the trades' percentages, 20 / 10; the money amounts, 18000 won and 10000 lost,
  // would give 1.8.
  EXPECT_EQ(r.profit_factor, 2.0);
  const double last = 9000.0 * 12.0;
  EXPECT_DOUBLE_EQ(r.equity_series.values().back(), last);
  // Final equity 9000 x 12 = 108000 against the starting 100000.
  EXPECT_EQ(r.total_return_pct, 8.0);
  // 40 bars: 0.2 years (the floor); CAGR = 1.08 ^ 5 - 1.
  EXPECT_NEAR(r.cagr, std::round((std::pow(1.08, 5.0) - 1.0) * 10000.0) / 100.0, 1e-9);
  // The deepest fall is from 100000 to 90000 at the stop; the curve after it only rises.
  EXPECT_EQ(r.max_drawdown_pct, 10.0);
  // The Sharpe ratio is rebuilt from the curve: bar-to-bar returns, their mean over their sample
  // standard deviation (n - 1), times the square root of 252, rounded to two decimals.
  std::vector<double> ch;
  const auto& eq = r.equity_series.values();
  for (std::size_t i = 1; i < eq.size(); ++i) ch.push_back(eq[i] / eq[i - 1] - 1.0);
  double mean = 0, ss = 0;
  for (double c : ch) mean += c / ch.size();
  for (double c : ch) ss += (c - mean) * (c - mean);
  const double sharpe = mean / std::sqrt(ss / (ch.size() - 1)) * std::sqrt(252.0);
  EXPECT_NEAR(r.sharpe_ratio, std::round(sharpe * 100.0) / 100.0, 1e-9);

  // A winner and a trade at exactly 0 %: no loss, and the flat trade is no win.
  dt::Prepared w = neutral(80);
  breakout(w, 61);
  w.cn_close[65] = 11.0;
  w.cn_open[65] = w.cn_high[65] = 11.5;
  w.zscore[65] = 3.0;
  breakout(w, 70);
  // First trade: entry at 10, bubble exit at 11 on bar 65, +10 %; second: entry at 10 on bar 70,
  // exit on bar 72's down bar with z 3 at a close of 10, exactly 0 %.
  w.cn_open[72] = w.cn_high[72] = 10.5;
  w.zscore[72] = 3.0;
  const qp::OverseasBacktestResult wr = walk(w);
  ASSERT_EQ(wr.trades.size(), 2u);
  EXPECT_EQ(wr.trades[1].return_pct, 0.0);
  EXPECT_EQ(wr.win_trades, 1);
  EXPECT_EQ(wr.win_rate, 50.0);
  // With a winner and no losing trade the profit factor reports 99.
  EXPECT_EQ(wr.profit_factor, 99.0);
}

// ---- the evaluation's decisions ----------------------------------------------------------

namespace {

qp::OverseasOpportunityItem judge(const dt::Prepared& p, bool panic, qp::OverseasEvaluationOptions o = {},
                                  const std::string& underlying = "QQQ") {
  // evaluate_last_bar decides on the final bar only; with n = 61 that is bar 60, and the panic
  // flag applies to it.
  return dt::evaluate_last_bar(p, panic, underlying, o);
}

}  // namespace

TEST(QdiiEvaluation, FlatDecisions) {
  // Each row shapes bar 60 of a flat book and expects the action, signal type, stop and, where
  // given, the full reason text.
  const struct {
    const char* what;
    std::function<void(dt::Prepared&)> last;
    bool panic;
    std::string underlying;
    const char* action;
    std::optional<OverseasSignalType> type;
    double stop;
    const char* reason;
    // Only the row that raises this to 2.0 changes it.
    double discount_limit = -2.5;
  } cases[] = {
      {"panic over a healthy buy", [](dt::Prepared& p) { breakout(p, 60); }, true, "QQQ", "WATCH", std::nullopt, 0.0,
       "美股宏观极速恐慌 (VOL_PANIC)，空仓观望避险"},
      {"trend buy", [](dt::Prepared& p) { breakout(p, 60); p.zscore[60] = 0.123; }, false, "QQQ", "BUY",
       OverseasSignalType::TREND_BUY, 9.75,
       "底层美股(QQQ)趋势突破/回踩企稳共振，且国内溢价健康 (Z-Score=0.12 < 1.0)"},
      {"trend buy on XOP", [](dt::Prepared& p) { breakout(p, 60); }, false, "XOP", "BUY", OverseasSignalType::TREND_BUY,
       9.65, nullptr},
      {"z at the limit", [](dt::Prepared& p) { breakout(p, 60); p.zscore[60] = 1.0; }, false, "QQQ", "BLOCKED",
       std::nullopt, 0.0, "底层美股(QQQ)发出买点，但国内溢价过高阻断 (Z-Score=1.00 >= 1.0)"},
      {"missing z", [](dt::Prepared& p) { pullback(p, 60); p.zscore[60] = kNaN; }, false, "QQQ", "BLOCKED",
       std::nullopt, 0.0, "底层美股(QQQ)发出买点，但国内溢价过高阻断 (Z-Score=nan >= 1.0)"},
      {"weekly gate closed, discount", [](dt::Prepared& p) { breakout(p, 60); p.weekly_bull[60] = false; p.zscore[60] = -2.6; },
       false, "QQQ", "BUY", OverseasSignalType::DISCOUNT_BUY, 9.75,
       "底层美股处于多头通道，国内极端折价错杀 (Z-Score=-2.60 < -2.5) 触发左侧套利买入"},
      {"discount on XOP uses 2.5", [](dt::Prepared& p) { p.us_close[60] = 101; p.sma200_us[60] = 100; p.zscore[60] = -2.6; },
       false, "XOP", "BUY", OverseasSignalType::DISCOUNT_BUY, 9.75, nullptr},
      {"blocked never turns discount", [](dt::Prepared& p) { breakout(p, 60); p.zscore[60] = 1.2; }, false, "QQQ",
       "BLOCKED", std::nullopt, 0.0, nullptr, 2.0},
      {"missing ATR: the floor", [](dt::Prepared& p) { breakout(p, 60); p.cn_atr14[60] = kNaN; p.cn_close[60] = 10.007; },
       false, "QQQ", "BUY", OverseasSignalType::TREND_BUY, 9.407, nullptr},
      {"nothing, underlying above SMA200", [](dt::Prepared& p) { p.us_close[60] = 101; p.sma200_us[60] = 100; }, false,
       "QQQ", "WATCH", std::nullopt, 0.0, "暂无买点 (Z-Score=0.00, 美股多头=True)"},
      {"nothing, no SMA200", [](dt::Prepared& p) { p.us_close[60] = 101; }, false, "QQQ", "WATCH", std::nullopt, 0.0,
       "暂无买点 (Z-Score=0.00, 美股多头=False)"},
  };
  // Rows worth tracing: z 0.123 prints as 0.12; a missing z blocks and prints nan; a missing ATR
  // gives the floor 10.007 x 0.94 = 9.40658, shown as 9.407; a discount on XOP keeps the 2.5
  // multiplier, 9.75. The WATCH reasons print whether the underlying is above SMA200, and a
  // missing SMA200 prints False.
  for (const auto& c : cases) {
    dt::Prepared p = neutral(61);
    c.last(p);
    qp::OverseasEvaluationOptions o;
    o.discount_buy_zscore = c.discount_limit;
    const qp::OverseasOpportunityItem it = judge(p, c.panic, o, c.underlying);
    // A discount limit of 2.0 makes z 1.2 a discount: the flag is set, yet the action stays
    // BLOCKED.
    if (c.discount_limit > 0) { EXPECT_TRUE(it.is_discount_arbitrage) << c.what; }
    EXPECT_EQ(it.action, c.action) << c.what;
    EXPECT_EQ(it.signal_type, c.type) << c.what;
    // buy_signal follows a BUY action; a flat book never signals a sale.
    EXPECT_EQ(it.buy_signal, it.action == "BUY") << c.what;
    EXPECT_FALSE(it.sell_signal) << c.what;
    // Actions other than BUY carry a stop of 0.
    EXPECT_DOUBLE_EQ(it.stop_loss, c.stop) << c.what;
    if (c.reason) { EXPECT_EQ(it.reason, c.reason) << c.what; }
  }
}

TEST(QdiiEvaluation, HeldDecisions) {
  // Held since a domestic entry of 10 (ATR 0.1: stop 9.75); the last bar is bar 60.
  const struct {
    const char* what;
    std::function<void(dt::Prepared&)> last;
    bool panic;
    double entry_price, highest_profit_us;
    const char* action;
    std::optional<OverseasSignalType> type;
    const char* reason;
  } cases[] = {
      {"bubble on a down bar, panic", [](dt::Prepared& p) { p.zscore[60] = 2.7; p.cn_open[60] = 10.2; }, true, 10.0, 0.0,
       "SELL", OverseasSignalType::PREMIUM_BUBBLE_SELL, "触发高溢价泡沫破裂防范 (Z-Score=2.70 > 2.5)"},
      {"bubble on a firm bar, panic", [](dt::Prepared& p) { p.zscore[60] = 2.7; }, true, 10.0, 0.0, "SELL",
       OverseasSignalType::US_REGIME_RISK_OFF, "美股宏观极速恐慌 (VOL_PANIC) 避险离场"},
      {"hard stop", [](dt::Prepared& p) { p.cn_close[60] = p.cn_open[60] = p.cn_ema5[60] = 9.7; }, false, 10.0, 0.0,
       "SELL", OverseasSignalType::US_HARD_STOP, "触发初始硬止损位 (9.750)"},
      {"no entry price: no hard stop", [](dt::Prepared& p) { p.cn_close[60] = p.cn_open[60] = p.cn_ema5[60] = 1.0; },
       false, 0.0, 0.0, "HOLD", std::nullopt, nullptr},
      {"30 % lock", [](dt::Prepared& p) { p.us_close[60] = 120.0; p.ema20_us[60] = 121.0; }, false, 10.0, 0.3, "SELL",
       OverseasSignalType::US_PROFIT_LOCK, "底层美股高位浮盈 (>30%) 跌破 EMA20 锁定利润"},
      {"just under 30 %, above SMA50", [](dt::Prepared& p) { p.us_close[60] = 120.0; p.ema20_us[60] = 121.0; p.sma50_us[60] = 110.0; },
       false, 10.0, 0.2999, "HOLD", std::nullopt, "持仓中 (Z-Score=0.00, 底层价格=120.00)"},
      {"30 % above EMA20 falls to the 15 % lock",
       [](dt::Prepared& p) { p.us_close[60] = 120.0; p.ema20_us[60] = 119.0; p.sma50_us[60] = 121.0; }, false, 10.0, 0.35,
       "SELL", OverseasSignalType::US_PROFIT_LOCK, "底层美股中期浮盈 (>15%) 跌破 SMA50 保护离场"},
      {"chandelier", [](dt::Prepared& p) { p.us_close[60] = 99.0; p.high_20d_us[60] = 110.0; p.atr20_us[60] = 3.5; },
       false, 10.0, 0.0, "SELL", OverseasSignalType::US_TRAILING_STOP, "底层美股跌破 20日 Chandelier 吊灯止损线 (99.50)"},
  };
  // Traced rows: a bubble on a down bar sells as a bubble even under panic, while a firm bar under
  // panic sells for the panic; an entry price of 0 turns the hard stop off, so a close of 1 holds;
  // a best profit of 0.3 already arms the EMA20 lock, 0.2999 does not; above EMA20 with 0.35 the
  // 15 % lock under SMA50 takes over; 99 under 110 - 3 x 3.5 = 99.5 trips the chandelier.
  for (const auto& c : cases) {
    dt::Prepared p = neutral(61);
    c.last(p);
    qp::OverseasEvaluationOptions o;
    o.is_holding = true;
    o.entry_price = c.entry_price;
    o.highest_profit_us = c.highest_profit_us;
    const qp::OverseasOpportunityItem it = judge(p, c.panic, o);
    EXPECT_EQ(it.action, c.action) << c.what;
    EXPECT_EQ(it.signal_type, c.type) << c.what;
    EXPECT_EQ(it.sell_signal, it.action == "SELL") << c.what;
    EXPECT_FALSE(it.buy_signal) << c.what;
    // A held book reports no stop level in the item.
    EXPECT_EQ(it.stop_loss, 0.0) << c.what;
    if (c.reason) { EXPECT_EQ(it.reason, c.reason) << c.what; }
  }
}

TEST(QdiiEvaluation, FieldsNameAndIgnoredUsEntry) {
  dt::Prepared p = neutral(61);
  breakout(p, 60);
  // Values chosen to show the item's rounding: domestic close to three decimals, underlying close
  // and z to two.
  p.cn_close[60] = 1.23456;
  p.us_close[60] = 101.006;
  p.zscore[60] = -0.125;
  qp::OverseasEvaluationOptions o;
  o.symbol = "sh.513100";
  o.name = "";
  // Judged under panic, so the decision is WATCH, yet bar 60's flags are still filled in.
  const qp::OverseasOpportunityItem a = judge(p, true, o);
  EXPECT_EQ(a.symbol, "sh.513100");
  // An empty name falls back to the symbol.
  EXPECT_EQ(a.name, "sh.513100");
  EXPECT_EQ(a.date, "2024-03-01");
  EXPECT_EQ(a.close_cn, 1.235);
  EXPECT_EQ(a.close_us, 101.01);
  EXPECT_EQ(a.zscore, -0.12);
  EXPECT_TRUE(a.is_us_breakout);  // shown under the panic as well
  EXPECT_TRUE(a.is_premium_safe);
  EXPECT_TRUE(a.is_weekly_bull);
  o.name = "纳指ETF";
  // Without is_holding set, the underlying entry price plays no part: the item differs from the
  // first only by its name.
  o.us_entry_price = 12345.0;
  const qp::OverseasOpportunityItem b = judge(p, true, o);
  EXPECT_EQ(b.name, "纳指ETF");
  qp::OverseasOpportunityItem b_named_back = b;
  b_named_back.name = a.name;
  EXPECT_EQ(b_named_back, a);
}

TEST(QdiiRadarFiling, ListsAndStableOrder) {
  // Builds an item from a symbol, z, buy and bubble flags and an action; the symbol also ends the
  // date string, so the summary's date tells which item came last.
  auto make = [](const char* sym, double z, bool buy, bool bubble, const char* action) {
    return qp::OverseasOpportunityItem(sym, "QQQ", std::string("2024-05-") + sym, 1.0, 1.0, z, false, false, bubble,
                                       false, false, true, buy, false, std::nullopt, 0.0, "", action);
  };
  std::vector<qp::OverseasOpportunityItem> items = {
      make("10", 0.2, true, false, "BUY"),      make("11", 3.1, false, true, "BLOCKED"),
      make("12", -1.0, true, false, "BUY"),     make("13", 2.6, false, true, "WATCH"),
      make("14", 0.2, true, false, "BUY"),      make("15", 2.6, false, true, "BLOCKED"),
      make("16", 3.0, true, true, "BUY"),       make("17", 1.5, false, false, "BLOCKED"),
      make("18", kNaN, false, false, "BLOCKED"), make("19", 1.8, false, false, "BLOCKED"),
      make("20", kNaN, false, false, "WATCH"),  make("21", 0.5, false, false, "WATCH"),
      make("22", -0.5, false, false, "WATCH"),  make("23", kNaN, true, false, "BUY"),
      make("24", -2.0, true, false, "BUY"),     make("25", 0.0, false, false, "WATCH"),
  };
  // file_radar_items sorts each item into one list by its action and bubble flag.
  const qp::OverseasRadarSummary s = dt::file_radar_items(items);
  auto symbols = [](const std::vector<qp::OverseasOpportunityItem>& l) {
    std::string out;
    for (const auto& i : l) out += i.symbol + " ";
    return out;
  };
  // Buy items, bubble or not, in ascending z with ties in input order (10 before 14) and a missing
  // z last.
  EXPECT_EQ(symbols(s.opportunities), "24 12 10 14 16 23 ");
  // Bubble items that are not buys come here whatever their action, BLOCKED or WATCH, and appear
  // in neither of those lists.
  EXPECT_EQ(symbols(s.bubble_risks), "11 13 15 ");
  // Blocked items without a bubble, in descending z (1.8, 1.5), a missing z last.
  EXPECT_EQ(symbols(s.blocked_items), "19 17 18 ");
  // Watches without a bubble, in ascending z (-0.5, 0.0, 0.5), a missing z last.
  EXPECT_EQ(symbols(s.watches), "22 25 21 20 ");
  // all_items keeps the input order.
  EXPECT_EQ(symbols(s.all_items), symbols(items));
  EXPECT_EQ(s.total_scanned, 16);
  EXPECT_EQ(s.date, "2024-05-25");  // the last added, not the latest

  // An empty input gives empty lists, a count of 0 and an empty date.
  const qp::OverseasRadarSummary none = dt::file_radar_items({});
  EXPECT_EQ(none.date, "");
  EXPECT_EQ(none.total_scanned, 0);
  EXPECT_TRUE(none.opportunities.empty() && none.bubble_risks.empty() && none.watches.empty() &&
              none.blocked_items.empty() && none.all_items.empty());
}

}  // namespace qdii_premium_rules_test
