/*
 * Tests the three US sleeves (bond reversion, cycle channel and low-volatility guard) on frames
 * built from lists of closes. Each test checks the signal object a generator returns: the buy and
 * sell flags, the tier, the reason text, the stop loss, the take profit, the date and a fixed
 * identity. Expected band values come from band_of_last20, which is computed here rather than by
 * the code under test. slide_ending_near_band solves for a last close that sits a chosen fraction
 * above that band. Each table case runs under SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"

namespace velora::us_playbook {
namespace {

// Bars from closes: high = close + spread, low = close - spread, open = close.
Frame bars(const std::vector<double>& close, double spread = 1.0, bool dated = true) {
  // Open equals close and volume is a flat 1e6 per bar, so only the closes and the spread shape
  // each case.
  std::vector<double> o = close, h, l, v(close.size(), 1e6);
  for (double c : close) {
    h.push_back(c + spread);
    l.push_back(c - spread);
  }
  // Dated frames get consecutive weekday labels. Undated frames get a positional range, so the
  // date of a 12-row frame is the label "11".
  Index index = dated ? Index(testing::weekdays_from("2024-01-01", close.size())) : Index::range(close.size());
  return Frame(std::move(index), {{"open", o}, {"high", h}, {"low", l}, {"close", close}, {"volume", v}});
}

// Wraps the position as the single named argument. The cases below treat a null Value, 0, a
// negative price or NaN as holding nothing.
NamedArgs entry(const Value& price) {
  NamedArgs a;
  a.set("entry_price", price);
  return a;
}

// Every sleeve reports the same id, name and symbol "TARGET" whatever ticker is passed in (TLT,
// GLD, SHY), and no details. Only the state tells the sleeves apart.
void expect_sleeve_identity(const signal_engines::StrategySignal& ev, const char* state) {
  EXPECT_EQ(ev.strategy_id(), "STRATEGY_SIGNAL");
  EXPECT_EQ(ev.strategy_name(), "策略信号");
  EXPECT_EQ(ev.symbol(), "TARGET");
  EXPECT_EQ(ev.state(), state);
  EXPECT_TRUE(ev.details().empty());
}

// Population-deviation Bollinger lower band and middle of the last 20 closes, computed here.
std::pair<double, double> band_of_last20(std::span<const double> c) {
  // Precondition: c holds at least 20 values.
  const std::size_t n = c.size();
  double sum = 0.0;
  for (std::size_t i = n - 20; i < n; ++i) sum += c[i];
  const double mean = sum / 20.0;
  double ss = 0.0;
  for (std::size_t i = n - 20; i < n; ++i) ss += (c[i] - mean) * (c[i] - mean);
  // The variance divides by 20, not 19. Twenty closes of 100 give {100, 100}.
  return {mean - 2.0 * std::sqrt(ss / 20.0), mean};
}

// ---- bond reversion ------------------------------------------------------------------------

TEST(UsReversionSleeve, HoldingExits) {
  // 40 closes falling from 120 by 0.5: the middle band sits above the close.
  std::vector<double> falling;
  // The closes run 120, 119.5, …, 100.5. The last 20 span 110 down to 100.5, so their mean is
  // 105.25, above the last close.
  for (int i = 0; i < 40; ++i) falling.push_back(120.0 - 0.5 * i);
  const double last = falling.back();  // 100.5
  const double mid = band_of_last20(falling).second;
  struct Case {
    const char* name;
    std::vector<double> closes;
    Value entry_price;
    std::optional<double> trailing;
    bool sell;
    std::string reason;
  };
  const std::vector<double> flat(20, 100.0);
  // The 8 % target: 93 × 1.08 = 100.44 <= 100.5 exits, while 93.1 × 1.08 = 100.548 stays held. The
  // exit reason names the middle band either way. A trailing line of 0 is ignored. A line at 100.4
  // (below the close) holds, and one at 100.51 (above it) sells.
  const std::vector<Case> cases = {
      {"close at the middle band", flat, 95.0, std::nullopt, true, "触及布林中轨均值回归完成 (收盘价=100.00 >= 中轨=100.00)"},
      {"8 % over the entry, below the band", falling, 93.0, std::nullopt, true,
       "触及布林中轨均值回归完成 (收盘价=100.50 >= 中轨=" + fixed(mid, 2) + ")"},
      {"just under 8 % over the entry", falling, 93.1, std::nullopt, false, "均值回归通道观察中"},
      {"no line", falling, 100.0, std::nullopt, false, "均值回归通道观察中"},
      {"line 0.0", falling, 100.0, 0.0, false, "均值回归通道观察中"},
      {"line below the close", falling, 100.0, 100.4, false, "均值回归通道观察中"},
      {"line above the close", falling, 100.0, 100.51, true, "跌破跟踪防守线=100.51"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Frame df = bars(k.closes);
    // The trailing line is the third argument. The other two optionals stay empty here.
    const auto ev = generate_us_reversion_signals(df, "TLT", k.trailing, std::nullopt, std::nullopt, entry(k.entry_price));
    EXPECT_EQ(ev.sell_signal(), k.sell);
    EXPECT_FALSE(ev.buy_signal());
    EXPECT_EQ(ev.signal_tier(), std::nullopt);
    EXPECT_EQ(ev.reason(), k.reason);
    expect_sleeve_identity(ev, "CN_REVERSION");
  }
  (void)last;
}

// A close that sits `above` (a fraction) over the lower band of the window that ends with it,
// after a slide that leaves RSI deep: the last close is solved for by bisection.
std::vector<double> slide_ending_near_band(double above) {
  std::vector<double> c;
  // Forty closes wobble within ±0.3 of 100, then twelve drops of 1.2 drive RSI down. The appended
  // 0.0 is overwritten by the search below.
  for (int i = 0; i < 40; ++i) c.push_back(100.0 + 0.3 * std::sin(i));
  for (int i = 0; i < 12; ++i) c.push_back(c.back() - 1.2);
  c.push_back(0.0);
  // The search bracket runs from 20 below to 5 above the previous close. Two hundred halvings of
  // this 25-wide range go far past double precision.
  double lo = c[c.size() - 2] - 20.0, hi = c[c.size() - 2] + 5.0;
  // The lower band moves with x itself, so the code bisects rather than solving directly. It
  // lowers hi while x is above lower × (1 + above), and raises lo otherwise.
  for (int it = 0; it < 200; ++it) {
    const double x = 0.5 * (lo + hi);
    c.back() = x;
    (x - band_of_last20(c).first * (1.0 + above) > 0 ? hi : lo) = x;
  }
  c.back() = 0.5 * (lo + hi);
  return c;
}

TEST(UsReversionSleeve, EntryOnTheLowerBand) {
  struct Case {
    const char* name;
    double above;
    Value entry_price;
    bool buy;
  };
  // 0.5 % over the band is inside the 1 % tolerance the rule allows (see lower * 1.01 below); 1.2
  // % is outside it. A held price of 110 blocks the entry.
  const std::vector<Case> cases = {
      {"0.5 % over the band", 0.005, nullptr, true}, {"1.2 % over the band", 0.012, nullptr, false},
      {"entry price 0 is no position", 0.005, 0.0, true}, {"negative entry price", 0.005, -3.0, true},
      {"NaN entry price", 0.005, kNaN, true}, {"held: no entry", 0.005, 110.0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<double> c = slide_ending_near_band(k.above);
    const double rsi = ta::RSI(c, 14).back();
    // With RSI kept under 38, only the distance from the band decides buy or no buy.
    ASSERT_LT(rsi, 38.0);
    const Frame df = bars(c, 0.5);
    const auto ev = generate_us_reversion_signals(df, "TLT", std::nullopt, std::nullopt, std::nullopt, entry(k.entry_price));
    EXPECT_EQ(ev.buy_signal(), k.buy);
    EXPECT_FALSE(ev.sell_signal());
    const auto [lower, mid] = band_of_last20(c);
    if (k.buy) {
      EXPECT_EQ(ev.signal_tier(), "L2");
      EXPECT_EQ(ev.reason(), "布林下轨极端超跌 (收盘价=" + fixed(c.back(), 2) + " <= 下轨=" + fixed(lower, 2) +
                                 ", RSI=" + fixed(rsi, 1) + ")");
    } else {
      EXPECT_EQ(ev.reason(), "均值回归通道观察中");
    }
    // Take profit is the middle band rounded to cents. The tolerance allows a one-cent difference
    // from the generator's own rounding.
    EXPECT_NEAR(ev.take_profit(), round_half_even(mid, 2), 0.011);
    const double atr = ta::ATR(df.values("high"), df.values("low"), c, 14).back();
    // The stop is the close minus two ATR(14), rounded half-even to cents.
    EXPECT_DOUBLE_EQ(ev.stop_loss(), round_half_even(c.back() - 2.0 * atr, 2));
  }
}

// On two years of real TLT closes: without a position the buy is exactly the band-and-RSI
// rule, whose band is computed here.
TEST(UsReversionSleeve, RealBondDaysFollowTheRule) {
  const Frame all = Frame::read_csv(testing::source_path("data/sample/bars/us.TLT.csv"));
  // Over 600 rows leaves room for the 504-step walk plus the indicator warm-up.
  ASSERT_GT(all.rows(), 600u);
  int buys = 0;
  // Each step feeds a prefix one row longer, so the generator only ever sees data up to its last
  // bar.
  for (std::size_t end = all.rows() - 504; end <= all.rows(); ++end) {
    const Frame df = all.head(end);
    const std::span<const double> c = df.values("close");
    const double rsi = ta::RSI(c, 14).back();
    const double lower = band_of_last20(c).first;
    // The rule spelled out: close <= 1.01 × lower band and RSI <= 38.
    const bool expected = c.back() <= lower * 1.01 && rsi <= 38.0;
    const auto ev = generate_us_reversion_signals(df);
    ASSERT_EQ(ev.buy_signal(), expected) << df.index().label_text(end - 1);
    EXPECT_EQ(ev.date(), df.index().label_text(end - 1));
    buys += expected;
  }
  // At least one buy must occur, so the rule is actually exercised.
  EXPECT_GT(buys, 0);
}

TEST(UsReversionSleeve, ShortHistoriesAndFailures) {
  // Under 20 rows: no band, so no buy and take-profit 0.0; under 15 rows the ATR falls back
  // to 2 % of the close; the 8 % target still exits.
  std::vector<double> c(12, 50.0);
  // Eleven closes of 50 then 40, so the last bar has fallen by a fifth.
  c.back() = 40.0;
  const Frame short_df = bars(c, 1.0, /*dated=*/false);
  auto ev = generate_us_reversion_signals(short_df);
  EXPECT_FALSE(ev.buy_signal());
  EXPECT_EQ(ev.take_profit(), 0.0);
  // Under 15 rows the ATR is 2 % of 40 = 0.8, and the stop is 40 − 2 × 0.8.
  EXPECT_DOUBLE_EQ(ev.stop_loss(), 38.4);  // 40 x 0.96
  EXPECT_EQ(ev.date(), "11");
  ev = generate_us_reversion_signals(short_df, "TLT", std::nullopt, std::nullopt, std::nullopt, entry(37.0));
  EXPECT_TRUE(ev.sell_signal());
  // 37 × 1.08 = 39.96 <= 40 reaches the target. With under 20 rows the middle band is NaN and
  // prints as "nan".
  EXPECT_EQ(ev.reason(), "触及布林中轨均值回归完成 (收盘价=40.00 >= 中轨=nan)");

  const Frame empty;
  EXPECT_THROW(generate_us_reversion_signals(empty), IndexError);
  EXPECT_THROW(generate_us_reversion_signals(Frame()), IndexError);
  Frame no_high = bars(std::vector<double>(30, 10.0));
  no_high.drop("high");
  EXPECT_THROW(generate_us_reversion_signals(no_high), KeyError);
  const Frame df = bars(std::vector<double>(30, 10.0));
  // A price given as text that is not empty is rejected rather than parsed.
  EXPECT_THROW(generate_us_reversion_signals(df, "TLT", {}, {}, {}, entry("100")), TypeError);
  // An empty text is falsy: no position, no comparison.
  EXPECT_NO_THROW(generate_us_reversion_signals(df, "TLT", {}, {}, {}, entry("")));
}

// ---- cycle channel ---------------------------------------------------------------------------

TEST(UsCycleChannelSleeve, HeldPositionLine) {
  // Under 14 bars the ATR is 2 % of the close: 2.0 for a close of 100.
  std::vector<double> c(10, 100.0);
  const Frame df = bars(c);
  struct Case {
    const char* name;
    Value entry_price;
    std::optional<double> highest, trailing;
    bool sell;
    double stop;
  };
  // Traced: 110 − 6 = 104 is over 100 and sells; 106 − 6 = 100 equals the close, and the
  // comparison is strict, so it holds. With no highest (or 0) the close stands in: 100 − 6 = 94. A
  // trailing line of 100.5 overrides 94 and sells. Without a position the highest and trailing
  // values are ignored.
  const std::vector<Case> cases = {
      {"highest 110: line 104 over the close", 100.0, 110.0, std::nullopt, true, 104.0},
      {"highest 106: line on the close keeps it", 100.0, 106.0, std::nullopt, false, 100.0},
      {"highest below the close is used as given", 100.0, 90.0, std::nullopt, false, 84.0},
      {"no highest: the close", 100.0, std::nullopt, std::nullopt, false, 94.0},
      {"highest 0 counts as none", 100.0, 0.0, std::nullopt, false, 94.0},
      {"trailing above the line raises it", 100.0, std::nullopt, 100.5, true, 100.5},
      {"trailing below the line changes nothing", 100.0, 106.0, 99.0, false, 100.0},
      {"trailing 0 changes nothing", 100.0, 106.0, 0.0, false, 100.0},
      {"no position: close - 2.5 ATR", nullptr, 110.0, 120.0, false, 95.0},
      {"entry 0: no position", 0.0, 110.0, std::nullopt, false, 95.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto ev = generate_us_cycle_channel_signals(df, "GLD", k.trailing, k.highest, std::nullopt, entry(k.entry_price));
    EXPECT_EQ(ev.sell_signal(), k.sell);
    EXPECT_FALSE(ev.buy_signal());
    EXPECT_DOUBLE_EQ(ev.stop_loss(), k.stop);
    EXPECT_EQ(ev.take_profit(), 0.0);
    // The sell reason repeats the stop line to two decimals.
    EXPECT_EQ(ev.reason(), k.sell ? "跌破周期通道吊灯止损线 (" + fixed(k.stop, 2) + ")" : "周期商品通道跟踪中");
    expect_sleeve_identity(ev, "CYCLE_CHANNEL");
  }
}

TEST(UsCycleChannelSleeve, Breakout) {
  // Flat closes of 100 with highs of 101, then a last close; ATR from 14 bars on.
  auto make = [](std::size_t n, double last) {
    std::vector<double> c(n, 100.0);
    c.back() = last;
    return bars(c);
  };
  struct Case {
    const char* name;
    std::size_t n;
    double last;
    Value entry_price;
    bool buy;
  };
  // The channel is the highest high of the 20 bars before the last. Twenty bars leave that window
  // one bar short, while 21 bars give 101. A close of exactly 101 is no breakout.
  const std::vector<Case> cases = {
      {"20 bars: the channel reaches before the first bar", 20, 120.0, nullptr, false},
      {"21 bars: breakout", 21, 120.0, nullptr, true},
      {"close equal to the channel high", 21, 101.0, nullptr, false},
      {"a cent over it", 21, 101.01, nullptr, true},
      {"held: never an entry", 30, 130.0, 100.0, false},
      {"negative entry price: no position", 30, 130.0, -1.0, true},
      {"NaN entry price: no position", 30, 130.0, kNaN, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Frame df = make(k.n, k.last);
    const auto ev = generate_us_cycle_channel_signals(df, "GLD", std::nullopt, std::nullopt, std::nullopt, entry(k.entry_price));
    EXPECT_EQ(ev.buy_signal(), k.buy);
    EXPECT_EQ(ev.signal_tier(), k.buy ? std::optional<std::string>("L3") : std::nullopt);
    if (k.buy) {
      EXPECT_EQ(ev.reason(), "突破20日周期商品通道上轨 (101.00)");
    }
    // Only without a position is the stop close − 2.5 ATR(14), rounded to cents.
    if (k.entry_price.is_null()) {
      const double atr = ta::ATR(df.values("high"), df.values("low"), df.values("close"), 14).back();
      EXPECT_DOUBLE_EQ(ev.stop_loss(), round_half_even(k.last - 2.5 * atr, 2));
    }
  }
  // A missing high inside the 20 bars leaves no channel.
  Frame gap = make(30, 130.0);
  // With 30 bars the window for the last bar covers bars 9 to 28, so a NaN at 15 leaves no channel
  // while one at 8 does not matter.
  gap.values("high")[15] = kNaN;
  EXPECT_FALSE(generate_us_cycle_channel_signals(gap).buy_signal());
  gap.values("high")[8] = kNaN;  // outside the window
  gap.values("high")[15] = 101.0;
  EXPECT_TRUE(generate_us_cycle_channel_signals(gap).buy_signal());
}

TEST(UsCycleChannelSleeve, Failures) {
  const Frame empty;
  EXPECT_THROW(generate_us_cycle_channel_signals(empty), IndexError);
  Frame no_low = bars(std::vector<double>(30, 10.0));
  no_low.drop("low");
  EXPECT_THROW(generate_us_cycle_channel_signals(no_low), KeyError);
  const Frame df = bars(std::vector<double>(30, 10.0));
  // An array as the entry price is a type error.
  EXPECT_THROW(generate_us_cycle_channel_signals(df, "GLD", {}, {}, {}, entry(Value::array({1}))), TypeError);
}

// ---- low-volatility guard ------------------------------------------------------------------

TEST(UsLowVolGuardSleeve, Table) {
  std::vector<double> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(100.0 + i);  // mean 114.5, last 129
  std::vector<double> long_run(200, 10.0);
  for (int i = 150; i < 200; ++i) long_run[static_cast<std::size_t>(i)] = 20.0;  // last 50: 20
  // 0.998 × 19.9994 ≈ 19.959 < 19.97 < 19.9994, so there is neither an exit nor an entry.
  long_run.back() = 19.97;  // mean 19.9994: above 0.998 x the mean, below the mean
  std::vector<double> nan_inside(60, 10.0);
  nan_inside[40] = kNaN;
  nan_inside.back() = 9.2;
  struct Case {
    const char* name;
    std::vector<double> closes;
    Value entry_price;
    bool buy, sell;
    std::string reason;
    double stop;
  };
  const std::vector<Case> cases = {
      {"two bars 10, 12", {10.0, 12.0}, nullptr, true, false, "低波资产稳健站上均线，进入防守配置区间 (12.00 >= 11.00)", 11.94},
      {"close on the average enters", {19.0, 21.0, 20.0}, nullptr, true, false,
       "低波资产稳健站上均线，进入防守配置区间 (20.00 >= 20.00)", 19.9},
      {"held on exactly 0.998 x the average", {501.0, 499.0}, 1.0, false, false, "低波防守资产监控中", 496.5},
      {"held a cent under it", {501.0, 498.99}, 1.0, false, true, "低波防守标的跌破支撑均线 (500.00)", 496.5},
      {"held far above: no second entry", {10.0, 30.0}, 5.0, false, false, "低波防守资产监控中", 29.85},
      {"30 bars: the mean of all", thirty, nullptr, true, false, "低波资产稳健站上均线，进入防守配置区间 (129.00 >= 114.50)", 128.35},
      {"200 bars: the last 50, inside the band", long_run, nullptr, false, false, "低波防守资产监控中", 19.87},
      {"200 bars held inside the band", long_run, 3.0, false, false, "低波防守资产监控中", 19.87},
      {"NaN in the window: the close stands in", nan_inside, nullptr, true, false,
       "低波资产稳健站上均线，进入防守配置区间 (9.20 >= 9.20)", 9.15},
      {"NaN in the window, held: never exits", nan_inside, 9.5, false, false, "低波防守资产监控中", 9.15},
      {"entry 0 is no position", {10.0, 12.0}, 0.0, true, false, "低波资产稳健站上均线，进入防守配置区间 (12.00 >= 11.00)", 11.94},
      {"NaN last close", {10.0, kNaN}, nullptr, false, false, "低波防守资产监控中", 0.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Frame df = bars(k.closes);
    const auto ev = generate_us_low_vol_guard_signals(df, "SHY", 123.0, entry(k.entry_price));
    EXPECT_EQ(ev.buy_signal(), k.buy);
    EXPECT_EQ(ev.sell_signal(), k.sell);
    EXPECT_EQ(ev.signal_tier(), k.buy ? std::optional<std::string>("L1") : std::nullopt);
    EXPECT_EQ(ev.reason(), k.reason);
    EXPECT_DOUBLE_EQ(ev.stop_loss(), k.stop);
    EXPECT_EQ(ev.take_profit(), 0.0);
    // The date is the label of the last row.
    EXPECT_EQ(ev.date(), df.index().label_text(df.rows() - 1));
    expect_sleeve_identity(ev, "LOW_VOL_GUARD");
  }
}

TEST(UsLowVolGuardSleeve, ThinData) {
  const Frame one = bars({10.0});
  EXPECT_THROW(generate_us_low_vol_guard_signals(one), ValueError);  // an SMA of period 1
  const Frame empty;
  EXPECT_THROW(generate_us_low_vol_guard_signals(empty), IndexError);
  // Two rows are enough for the table's cases, so only the missing column fails here.
  Frame no_close = bars({10.0, 11.0});
  no_close.drop("close");
  EXPECT_THROW(generate_us_low_vol_guard_signals(no_close), KeyError);
}

}  // namespace
}  // namespace velora::us_playbook
