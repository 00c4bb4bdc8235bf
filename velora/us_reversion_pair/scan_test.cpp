// The reversion scan of us_reversion_pair: gates, ladder, cooldowns, the relative-strength
// rule, and whole real histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace us_reversion_pair_scan_test {

namespace urp = velora::us_reversion_pair;
namespace detail = velora::us_reversion_pair::detail;
using urp::ReversionScanOptions;
using urp::ReversionScanResult;
using urp::USReversionPairStage;
using velora::Frame;
using velora::Index;
using velora::round_half_even;

namespace {

// Options keep their tables shared; a test's tables are small, so a copy will do.
std::shared_ptr<const velora::Frame> share(const velora::Frame& table) {
  return std::make_shared<const velora::Frame>(table);
}

using velora::kNaN;

struct Daily {
  std::vector<double> o, h, l, c, v;
  void add(double open, double high, double low, double close, double volume = 1000.0) {
    o.push_back(open);
    h.push_back(high);
    l.push_back(low);
    c.push_back(close);
    v.push_back(volume);
  }
  void set(std::size_t i, double open, double high, double low, double close) {
    o[i] = open;
    h[i] = high;
    l[i] = low;
    c[i] = close;
  }
  std::size_t size() const { return c.size(); }
  Index dates() const { return Index(velora::testing::weekdays_from("2023-01-02", size())); }
  Frame frame() const { return Frame(dates(), {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}}); }
  Daily head(std::size_t n) const {
    Daily d = *this;
    for (auto* x : {&d.o, &d.h, &d.l, &d.c, &d.v}) x->resize(n);
    return d;
  }
  std::string date(std::size_t i) const { return dates().label_text(i); }
  std::size_t index_of(const std::string& date) const {
    const Index ix = dates();
    for (std::size_t i = 0; i < ix.size(); ++i)
      if (ix.label_text(i) == date) return i;
    ADD_FAILURE() << "no bar dated " << date;
    return 0;
  }
};

// A steady decline: the daily RSI sits at the bottom, so every bar is deeply oversold.
Daily decline(std::size_t n, double step = 0.5) {
  Daily d;
  for (std::size_t i = 0; i < n; ++i) {
    const double close = 200.0 - step * static_cast<double>(i);
    d.add(close + step / 2, close + step / 2 + 0.25, close - 0.25, close);
  }
  return d;
}

// A macro table on the bars' dates; empty vectors leave their column out.
Frame macro_on(const Index& dates, const std::vector<std::string>& regime, const std::vector<double>& temp,
               const std::vector<double>& close = {}) {
  Frame m(dates);
  if (!close.empty()) m.set("close", close);
  if (!temp.empty()) m.set("macro_temp", temp);
  if (!regime.empty()) m.set_text("regime", regime);
  return m;
}

std::vector<std::size_t> buy_bars(const Daily& d, const ReversionScanResult& r) {
  std::vector<std::size_t> out;
  for (const auto& s : r.signals)
    if (s.buy_signal) out.push_back(d.index_of(s.date));
  return out;
}

// ---- window, gates, cooldowns ---------------------------------------------------------------------

TEST(UsReversionPairScan, TooShortAndTheBarsScanned) {
  const ReversionScanOptions any{.min_score_threshold = 0.0};
  EXPECT_TRUE(urp::generate_us_reversion_pair_signals(decline(59).frame(), "SPY", any).signals.empty());
  const Daily d = decline(60);
  const ReversionScanResult r = urp::generate_us_reversion_pair_signals(d.frame(), "SPY", any);
  ASSERT_FALSE(r.signals.empty());
  EXPECT_EQ(r.signals.front().date, d.date(40));
  for (const auto& s : r.signals) EXPECT_LE(d.index_of(s.date), 58u);
}

// In a steady decline every position is stopped out at a loss: the first loss blocks 10
// bars after its fill bar, every further loss in a row 20.
TEST(UsReversionPairScan, LossesStartCooldowns) {
  const Daily d = decline(300);
  const ReversionScanResult r = urp::generate_us_reversion_pair_signals(d.frame(), "SPY", {.min_score_threshold = 0.0});
  ASSERT_GE(r.trades.size(), 4u);
  ASSERT_EQ(r.signals.size() % 2, 0u);
  for (std::size_t k = 0; k + 1 < r.signals.size(); k += 2) {
    ASSERT_TRUE(r.signals[k].buy_signal);
    ASSERT_TRUE(r.signals[k + 1].sell_signal);
    const auto& t = r.trades[k / 2];
    EXPECT_EQ(t.exit_type, "HARD_STOP");
    EXPECT_LT(t.return_pct, 0.0);
    if (k + 2 < r.signals.size()) {
      const std::size_t sold = d.index_of(r.signals[k + 1].date), next = d.index_of(r.signals[k + 2].date);
      EXPECT_EQ(next - sold, k == 0 ? 12u : 22u) << "after position " << k / 2;
    }
  }
  const ReversionScanResult short_cd = urp::generate_us_reversion_pair_signals(
      d.frame(), "SPY", {.min_score_threshold = 0.0, .cooldown_single_loss = 3, .cooldown_consecutive_losses = 5});
  EXPECT_EQ(d.index_of(short_cd.signals[2].date) - d.index_of(short_cd.signals[1].date), 5u);
  EXPECT_EQ(d.index_of(short_cd.signals[4].date) - d.index_of(short_cd.signals[3].date), 7u);
}

TEST(UsReversionPairScan, TierPanicAndStabilisingGates) {
  const Daily d = decline(120);
  const Frame bars = d.frame();
  const Frame panic = macro_on(d.dates(), std::vector<std::string>(d.size(), "VOL_PANIC"), {});
  const Frame missing_regime = macro_on(d.dates(), std::vector<std::string>(d.size(), ""), {});
  struct Case {
    const char* symbol;
    const Frame* macro;
    bool enters;
  };
  const Case cases[] = {
      {"SPY", nullptr, true},
      // Every bar closes under its open and under the previous close: no tech entry.
      {"XLK", nullptr, false},
      {"SPY", &panic, false},
      {"TLT", &panic, true},
      {"tlt", &panic, true},
      {"US.TLT", &panic, false},
      {"SPY", &missing_regime, true},
  };
  for (const Case& c : cases) {
    const auto r =
        urp::generate_us_reversion_pair_signals(bars, c.symbol, {.macro_series = c.macro ? share(*c.macro) : nullptr, .min_score_threshold = 0.0});
    EXPECT_EQ(!r.signals.empty(), c.enters) << c.symbol << (c.macro ? " with macro" : "");
    for (const auto& s : r.signals) EXPECT_EQ(s.asset_tier, urp::lookup_asset_tier(c.symbol));
  }
  // A given tier wins over the symbol's.
  EXPECT_TRUE(urp::generate_us_reversion_pair_signals(
                  bars, "SPY", {.asset_tier = urp::USAssetTier::TECH_GROWTH, .min_score_threshold = 0.0})
                  .signals.empty());
}

// A benchmark that only starts on bar 100, rising while the ETF falls: the falling-knife
// veto needs 60 bars of true relative strength, so bars 100 to 159 may still enter.
TEST(UsReversionPairScan, FallingKnifeWaitsForSixtyBarsOfBenchmark) {
  const Daily d = decline(260, 0.3);
  std::vector<double> bench(d.size(), kNaN);
  for (std::size_t i = 100; i < d.size(); ++i) bench[i] = 400.0 + 0.5 * static_cast<double>(i);
  const Frame macro = macro_on(d.dates(), {}, {}, bench);
  for (const char* symbol : {"SPY", "TLT"}) {
    const auto r = urp::generate_us_reversion_pair_signals(d.frame(), symbol,
                                                           {.macro_series = share(macro), .min_score_threshold = 0.0});
    const std::vector<std::size_t> buys = buy_bars(d, r);
    const bool in_window = std::any_of(buys.begin(), buys.end(), [](std::size_t b) { return b >= 100 && b < 160; });
    const bool after = std::any_of(buys.begin(), buys.end(), [](std::size_t b) { return b >= 160; });
    EXPECT_TRUE(in_window) << symbol;
    EXPECT_EQ(after, std::string(symbol) == "TLT") << symbol;  // defensive funds are never vetoed
  }
}

TEST(UsReversionPairScan, RelativeStrengthNeedsTheBenchmarkAtBothEnds) {
  const std::size_t n = 130;
  std::vector<double> close(n, 50.0), bench(n, kNaN);
  for (std::size_t i = 10; i < n; ++i) bench[i] = 100.0;  // the benchmark starts on bar 10
  bench[65] = 0.0;    // not above 0: no benchmark
  bench[120] = kNaN;  // a gap
  bench[124] = 250.0;
  bench[125] = 200.0;  // looks back to bar 65
  close[126] = kNaN;
  const std::vector<double> rs = detail::relative_strength_60(close, bench);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 124) {
      EXPECT_DOUBLE_EQ(rs[i], (50.0 / 250.0) / (50.0 / 100.0) - 1.0);
    }
    else if (i == 126) EXPECT_TRUE(std::isnan(rs[i]));  // a missing close stays missing
    else EXPECT_EQ(rs[i], 0.0) << i;  // bars 60-69, 120 and 125 lack a benchmark at one end
  }
}

TEST(UsReversionPairScan, AlignmentCarriesOnlyForward) {
  const Index days = Index(velora::testing::weekdays_from("2024-01-01", 6));  // Mon 1 .. Mon 8
  // The macro table holds Tue 2 (missing value), Wed 3, Sat 6 and Mon 8.
  Frame macro(Index({velora::time::parse_date("2024-01-02"), velora::time::parse_date("2024-01-03"),
                     velora::time::parse_date("2024-01-06"), velora::time::parse_date("2024-01-08")}));
  macro.set("macro_temp", std::vector<double>{kNaN, 30.0, 99.0, 40.0});
  macro.set_text("regime", {"RISK_ON", "", "VOL_PANIC", "RISK_OFF"});
  const std::vector<double> t = detail::align_values(macro, "macro_temp", days);
  const std::vector<std::string> r = detail::align_texts(macro, "regime", days);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_TRUE(std::isnan(t[0]));  // before the first match
  EXPECT_TRUE(std::isnan(t[1]));  // a missing value stays missing
  EXPECT_EQ(t[2], 30.0);
  EXPECT_EQ(t[3], 30.0);  // Thu, Fri carry Wed (Saturday is no bar date)
  EXPECT_EQ(t[4], 30.0);
  EXPECT_EQ(t[5], 40.0);
  EXPECT_EQ(r, (std::vector<std::string>{"", "RISK_ON", "", "", "", "RISK_OFF"}));
  // A source without dates matches nothing.
  Frame by_row(Index::range(4));
  by_row.set("close", std::vector<double>{1, 2, 3, 4});
  for (double x : detail::align_values(by_row, "close", days)) EXPECT_TRUE(std::isnan(x));
}

// ---- the ladder on a built history -----------------------------------------------------------------

// Quiet bars around 100, a plunge on bar kEntry that closes far under the daily lower band,
// then bars around 96 by default. Entries are allowed on bar kEntry only (a panic regime on
// every other bar), with any score.
constexpr std::size_t kEntry = 150, kBars = 200;

struct Ladder {
  Daily d;
  Ladder() {
    double prev = 100.0;
    for (std::size_t i = 0; i < kEntry; ++i) {
      const double close = 100.0 + 0.3 * std::sin(0.7 * static_cast<double>(i));
      d.add(prev, std::max(prev, close) + 0.2, std::min(prev, close) - 0.2, close);
      prev = close;
    }
    d.add(99.8, 99.9, 94.8, 95.0);
    while (d.size() < kBars) d.add(96.0, 96.4, 95.8, 96.1);
  }
  ReversionScanResult run(std::size_t n = kBars) const {
    const Daily cut = d.head(n);
    const Frame m = macro_for(cut);
    return urp::generate_us_reversion_pair_signals(cut.frame(), "SPY", {.macro_series = share(m), .min_score_threshold = 0.0});
  }
  Frame macro_for(const Daily& cut) const {
    std::vector<std::string> regime(cut.size(), "VOL_PANIC");
    regime[kEntry] = "RISK_ON";
    return macro_on(cut.dates(), regime, {});
  }
  // The position's stop at the fill: under the fill by 2 ATR, or 1.5 % under the 3-bar low.
  double entry_stop() const {
    const auto atr = velora::ta::ATR(d.h, d.l, d.c, 14);
    const double low3 = std::min({d.l[kEntry - 2], d.l[kEntry - 1], d.l[kEntry]});
    return std::max(d.o[kEntry + 1] - 2.0 * atr[kEntry], low3 * 0.985);
  }
  double w_mid(std::size_t i) const { return urp::compute_weekly_indicators_asof(d.frame(), "SPY").at(i, "w_bb_mid"); }
};

TEST(UsReversionPairLadder, EntryAndHardStopFills) {
  Ladder base;
  const double stop = base.entry_stop();
  ASSERT_GT(stop, 93.0);
  ASSERT_LT(stop, 95.8);
  struct Case {
    const char* name;
    double next_open;
  };
  for (const Case& c : {Case{"next open above the stop", 96.0}, Case{"gap under the stop", stop - 1.0}}) {
    Ladder lad;
    lad.d.set(kEntry + 3, 96.0, 96.2, stop - 0.5, 96.0);
    lad.d.set(kEntry + 4, c.next_open, 96.4, std::min(c.next_open, 95.8), 96.1);
    const ReversionScanResult r = lad.run();
    ASSERT_EQ(r.signals.size(), 2u) << c.name;
    const auto& buy = r.signals[0];
    EXPECT_EQ(buy.date, lad.d.date(kEntry));
    EXPECT_EQ(buy.stage, USReversionPairStage::STAGE_1_REVERSION);
    EXPECT_NE(buy.reason.find("触发(RSI="), std::string::npos) << buy.reason;
    EXPECT_NE(buy.reason.find(">=0.0 ("), std::string::npos) << buy.reason;
    const auto& sell = r.signals[1];
    EXPECT_EQ(sell.date, lad.d.date(kEntry + 3));
    EXPECT_EQ(sell.reason, "触发止损线=" + velora::fixed(stop, 2) + " (当前Stage=1)");
    EXPECT_EQ(sell.sell_fraction, 1.0);
    ASSERT_EQ(r.trades.size(), 1u);
    const auto& t = r.trades[0];
    const double fill = std::min(c.next_open, stop);
    EXPECT_EQ(t.exit_type, "HARD_STOP") << c.name;
    EXPECT_EQ(t.entry_date, lad.d.date(kEntry + 1));
    EXPECT_EQ(t.exit_date, lad.d.date(kEntry + 4));
    EXPECT_EQ(t.exit_price, round_half_even(fill, 2)) << c.name;
    EXPECT_EQ(t.return_pct, round_half_even((fill - 96.0) / 96.0 * 100.0, 2)) << c.name;
    EXPECT_EQ(t.holding_days, 3);
    EXPECT_EQ(t.stage_reached, 1);
    EXPECT_FALSE(t.is_partial);
  }
}

TEST(UsReversionPairLadder, FillUnderTheRecentLowStopsOnTheFillBar) {
  Ladder lad;
  lad.d.set(kEntry + 1, 92.0, 92.5, 91.8, 92.2);
  const ReversionScanResult r = lad.run();
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.signals[1].date, lad.d.date(kEntry + 1));
  EXPECT_EQ(r.trades[0].exit_type, "HARD_STOP");
  EXPECT_EQ(r.trades[0].holding_days, 1);
  EXPECT_GT(r.signals[1].stop_loss, 92.0);  // the stop sits above the fill price
}

TEST(UsReversionPairLadder, TimeStopAfterFortyBarsUnlessTheStopFires) {
  const double stop = Ladder{}.entry_stop();
  for (bool stop_hit : {false, true}) {
    Ladder lad;
    if (stop_hit) lad.d.set(kEntry + 41, 96.0, 96.2, stop - 0.3, 96.0);
    const ReversionScanResult r = lad.run();
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.signals[1].date, lad.d.date(kEntry + 41));  // holding bars 40 on bar entry + 40
    EXPECT_EQ(r.trades[0].exit_type, stop_hit ? "HARD_STOP" : "TIME_STOP");
    if (!stop_hit) {
      EXPECT_EQ(r.trades[0].exit_reason, "Stage 1 潜伏超时(40日未触及中轨)，强制清仓");
      EXPECT_EQ(r.trades[0].exit_price, 96.0);
    }
  }
  const ReversionScanResult r = [] {
    Ladder lad;
    const Daily cut = lad.d;
    const Frame m = lad.macro_for(cut);
    return urp::generate_us_reversion_pair_signals(
        cut.frame(), "SPY", {.macro_series = share(m), .min_score_threshold = 0.0, .stage1_max_holding_days = 5});
  }();
  EXPECT_EQ(r.signals[1].date, Ladder{}.d.date(kEntry + 6));
}

TEST(UsReversionPairLadder, HalfExitAtTheMiddleBandThenBreakEven) {
  Ladder lad;
  const double mid = lad.w_mid(kEntry + 5);
  ASSERT_GT(mid, 97.0);
  ASSERT_LT(mid, 104.0);
  lad.d.set(kEntry + 5, 96.0, 105.0, 95.9, 96.2);  // touches the band
  lad.d.set(kEntry + 6, 99.0, 99.2, 95.8, 96.0);   // half filled at 99; the low breaks even
  const ReversionScanResult r = lad.run();
  ASSERT_EQ(r.signals.size(), 3u);
  const auto& half = r.signals[1];
  EXPECT_EQ(half.reason, "Stage 1 触及周线中轨=" + velora::fixed(mid, 2) + "，平半仓保本锁定利润");
  EXPECT_EQ(half.sell_fraction, 0.5);
  EXPECT_EQ(half.stage, USReversionPairStage::STAGE_2_EMA10_TRAIL);
  EXPECT_EQ(half.stop_loss, 96.0);  // break-even
  ASSERT_EQ(r.trades.size(), 2u);
  const auto& t1 = r.trades[0];
  EXPECT_EQ(t1.exit_type, "PROFIT_LOCK");
  EXPECT_TRUE(t1.is_partial);
  EXPECT_EQ(t1.exit_fraction, 0.5);
  EXPECT_EQ(t1.exit_price, 99.0);
  EXPECT_EQ(t1.return_pct, 3.12);  // 3.125 to even
  EXPECT_EQ(t1.stage_reached, 2);
  EXPECT_EQ(t1.max_drawdown_pct, 0.0);
  EXPECT_EQ(t1.max_floating_profit_pct, round_half_even((105.0 - 96.0) / 96.0 * 100.0, 2));
  const auto& t2 = r.trades[1];
  EXPECT_EQ(t2.exit_type, "HARD_STOP");
  EXPECT_EQ(t2.exit_reason, "触发止损线=96.00 (当前Stage=2)");
  EXPECT_FALSE(t2.is_partial);
  EXPECT_EQ(t2.exit_fraction, 0.5);
  EXPECT_EQ(t2.return_pct, 0.0);
  // Realised +1.56 %: no loss, so no cooldown; a losing second half would have counted.
}

// A half exit filled at or under the entry price (96): the break-even stop was gapped through.
TEST(UsReversionPairLadder, HalfExitGappingUnderTheEntryIsRelabelled) {
  for (double fill : {95.9, 96.0}) {
    Ladder lad;
    lad.d.set(kEntry + 5, 96.0, 105.0, 95.9, 96.2);
    lad.d.set(kEntry + 6, fill, 96.3, 95.5, 96.0);
    const ReversionScanResult r = lad.run();
    ASSERT_GE(r.trades.size(), 1u);
    EXPECT_EQ(r.signals[1].reason.rfind("Stage 1 触及周线中轨=", 0), 0u);  // the signal keeps its reason
    const auto& t = r.trades[0];
    EXPECT_EQ(t.exit_type, "TRAILING_STOP") << fill;
    EXPECT_EQ(t.exit_reason, "触发跟踪止损线=96.00 (低开破位)") << fill;
    EXPECT_TRUE(t.is_partial);
    EXPECT_EQ(t.exit_fraction, 0.5);
    ASSERT_EQ(r.trades.size(), 2u);  // the rest goes on in stage 2, stopped at break-even
    EXPECT_EQ(r.trades[1].stage_reached, 2);
    EXPECT_EQ(r.trades[1].exit_type, "HARD_STOP");
  }
}

TEST(UsReversionPairLadder, StageTwoTrailsUnderEmaTen) {
  Ladder lad;
  for (std::size_t i = kEntry + 1; i < kEntry + 5; ++i) lad.d.set(i, 98.5, 98.8, 98.2, 98.5);
  lad.d.set(kEntry + 1, 96.0, 98.8, 95.9, 98.5);  // the fill stays at 96
  lad.d.set(kEntry + 5, 98.5, 105.0, 98.3, 98.6);
  lad.d.set(kEntry + 6, 98.0, 98.2, 96.5, 97.0);  // above break-even, under EMA10
  lad.d.set(kEntry + 7, 97.2, 97.4, 96.9, 97.1);
  const ReversionScanResult r = lad.run();
  const auto ema10 = velora::ta::EMA(lad.d.c, 10);
  ASSERT_GT(ema10[kEntry + 6], 97.0);
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.signals[2].date, lad.d.date(kEntry + 6));
  const auto& t = r.trades[1];
  EXPECT_EQ(t.exit_type, "TRAILING_STOP");
  EXPECT_EQ(t.exit_reason, "Stage 2 跌破日线EMA10=" + velora::fixed(ema10[kEntry + 6], 2) + "跟踪线止盈");
  EXPECT_EQ(t.exit_price, 97.2);
  // The stop was raised to EMA10, above the entry: a positive "drawdown".
  EXPECT_EQ(t.max_drawdown_pct, round_half_even((ema10[kEntry + 6] - 96.0) / 96.0 * 100.0, 2));
  EXPECT_GT(t.max_drawdown_pct, 0.0);
}

TEST(UsReversionPairLadder, BandTouchBelowTheStopIsAHardStop) {
  Ladder lad;
  const double stop = lad.entry_stop();
  lad.d.set(kEntry + 5, 96.0, 105.0, stop - 0.2, 96.2);
  const ReversionScanResult r = lad.run();
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].exit_type, "HARD_STOP");
  EXPECT_EQ(r.trades[0].exit_fraction, 1.0);
  EXPECT_EQ(r.trades[0].stage_reached, 1);
}

TEST(UsReversionPairLadder, OpenAtTheEnd) {
  Ladder lad;
  lad.d.set(kEntry + 5, 96.0, 105.0, 95.9, 96.2);
  lad.d.set(kEntry + 6, 99.0, 99.2, 98.8, 99.0);
  // The half exit is decided on the second-to-last bar: a trade for the half only.
  const ReversionScanResult half = lad.run(kEntry + 7);
  ASSERT_EQ(half.signals.size(), 2u);
  ASSERT_EQ(half.trades.size(), 1u);
  EXPECT_TRUE(half.trades[0].is_partial);
  // An entry decided on the second-to-last bar: its buy signal, no trade.
  const ReversionScanResult fresh = lad.run(kEntry + 2);
  ASSERT_EQ(fresh.signals.size(), 1u);
  EXPECT_TRUE(fresh.signals[0].buy_signal);
  EXPECT_TRUE(fresh.trades.empty());
}

// ---- thresholds in a cold market ---------------------------------------------------------------------

// A long decline (weekly oversold) ending in a morning star that scores at least 5.
TEST(UsReversionPairScan, ColdMarketLowersTheThresholdToFive) {
  Daily d = decline(197, 0.3);
  const double last = d.c.back();
  d.add(last + 0.5, last + 0.6, last - 2.6, last - 2.5);
  d.add(last - 3.1, last - 2.9, last - 3.5, last - 3.3);
  d.add(last - 2.9, last + 0.2, last - 3.0, last);
  d.add(last, last + 0.3, last - 0.3, last + 0.1);
  const std::size_t star = 199;
  ASSERT_GT(velora::ta::CDLMORNINGSTAR(d.o, d.h, d.l, d.c)[star], 0);
  const double score = urp::score_daily_entry(d.o, d.h, d.l, d.c, d.v, star).score;
  ASSERT_GE(score, 5.0);
  std::vector<std::string> regime(d.size(), "VOL_PANIC");
  regime[star] = "RISK_ON";
  // Above 5 but above the score: only a cold market lets the star in, at 5.0.
  const double high_bar = score + 0.5;
  struct Case {
    double temp, min_score;
    const char* shown;  // nullptr: no entry
  };
  const Case cases[] = {{10.0, high_bar, ">=5.0"}, {50.0, high_bar, nullptr}, {kNaN, high_bar, nullptr},
                        {10.0, 4.0, ">=4.0"},      {50.0, 4.0, ">=4.0"}};
  for (const Case& c : cases) {
    const Frame macro = macro_on(d.dates(), regime, std::vector<double>(d.size(), c.temp));
    const auto r = urp::generate_us_reversion_pair_signals(d.frame(), "SPY",
                                                           {.macro_series = share(macro), .min_score_threshold = c.min_score});
    if (c.shown == nullptr) {
      EXPECT_TRUE(r.signals.empty()) << c.temp << " " << c.min_score;
      continue;
    }
    ASSERT_FALSE(r.signals.empty()) << c.temp << " " << c.min_score;
    EXPECT_EQ(r.signals[0].date, d.date(star));
    EXPECT_EQ(r.signals[0].reason.rfind("周线超跌触发(RSI=", 0), 0u) << r.signals[0].reason;
    EXPECT_NE(r.signals[0].reason.find(velora::fixed(score, 1) + c.shown + " (形态(+4.0): 晨星(MorningStar); "),
              std::string::npos)
        << r.signals[0].reason;
    EXPECT_EQ(r.signals[0].score, score);
  }
}

// ---- real histories ---------------------------------------------------------------------------------

class UsReversionPairRealScan : public ::testing::TestWithParam<const char*> {};

TEST_P(UsReversionPairRealScan, ExitsFillOnTheNextBar) {
  const auto path = [](const std::string& s) { return velora::testing::source_path("data/sample/bars/us." + s + ".csv"); };
  const Frame spy = Frame::read_csv(path("SPY"));
  const Frame macro = velora::us_regime::compute_us_regime_series(spy);
  const Frame bars = Frame::read_csv(path(GetParam()));
  std::map<std::string, std::size_t> row;
  for (std::size_t i = 0; i < bars.rows(); ++i) row[bars.index().label_text(i)] = i;
  const auto& open = bars.values("open");
  // The default threshold, and none at all so that the stricter tech tier trades too.
  for (double min_score : {6.0, 0.0}) {
    const ReversionScanResult r = urp::generate_us_reversion_pair_signals(
        bars, GetParam(), {.macro_series = share(macro), .min_score_threshold = min_score});
    if (min_score == 0.0) {
      ASSERT_FALSE(r.trades.empty()) << GetParam();
    }
    std::size_t t = 0;
    bool holding = false;
    for (const auto& s : r.signals) {
      ASSERT_NE(s.buy_signal, s.sell_signal);
      if (s.buy_signal) {
        ASSERT_FALSE(holding) << s.date;
        EXPECT_GE(s.score, min_score > 5.0 ? 5.0 : min_score) << s.date;
        holding = true;
        continue;
      }
      ASSERT_TRUE(holding) << s.date;
      ASSERT_LT(t, r.trades.size());
      const auto& trade = r.trades[t++];
      const std::size_t decided = row.at(s.date);
      EXPECT_EQ(trade.exit_date, bars.index().label_text(decided + 1));
      const double fill = trade.exit_type == "HARD_STOP" ? std::min(open[decided + 1], s.stop_loss) : open[decided + 1];
      EXPECT_EQ(trade.exit_price, round_half_even(fill, 2)) << s.date;
      if (!trade.is_partial) holding = false;
    }
    EXPECT_EQ(t, r.trades.size());
    const auto res = urp::evaluate_us_reversion_pair_backtest(GetParam(), r.trades);
    EXPECT_EQ(res.total_trades, static_cast<std::int64_t>(r.trades.size()));
    EXPECT_EQ(res.equity_series.size(), r.trades.empty() ? 0 : r.trades.size() + 1);
  }
}

// With decide_last_bar, a history cut at day T ends with the scan's own decision on bar T, as
// a scan over the longer history records it (buys and exits alike, half exits included); the
// records before it and the trades are the scan's without the option. No decision on T: the
// cut history's records are the plain scan's.
TEST_P(UsReversionPairRealScan, LastBarDecidesAsTheLongerScanDoes) {
  const auto path = [](const std::string& s) { return velora::testing::source_path("data/sample/bars/us." + s + ".csv"); };
  const Frame spy = Frame::read_csv(path("SPY"));
  const Frame macro = velora::us_regime::compute_us_regime_series(spy);
  const Frame bars = Frame::read_csv(path(GetParam()));
  const ReversionScanOptions plain{.macro_series = share(macro), .min_score_threshold = 0.0};
  ReversionScanOptions last = plain;
  last.decide_last_bar = true;
  const ReversionScanResult full = urp::generate_us_reversion_pair_signals(bars, GetParam(), plain);
  std::map<std::string, const urp::USReversionPairSignal*> on;
  std::map<std::string, std::size_t> row;
  for (std::size_t i = 0; i < bars.rows(); ++i) row[bars.index().label_text(i)] = i;
  // Every tenth day, and every day the longer scan decided something on.
  std::set<std::size_t> days;
  for (std::size_t i = 200; i < bars.rows(); i += 10) days.insert(i);
  for (const auto& s : full.signals) {
    on[s.date] = &s;
    if (row.at(s.date) >= 200) days.insert(row.at(s.date));
  }
  std::size_t buys = 0, sells = 0, quiet = 0;
  for (const std::size_t i : days) {
    const Frame cut = bars.head(i + 1);
    const std::string date = bars.index().label_text(i);
    const ReversionScanResult with = urp::generate_us_reversion_pair_signals(cut, GetParam(), last);
    const ReversionScanResult without = urp::generate_us_reversion_pair_signals(cut, GetParam(), plain);
    EXPECT_EQ(with.trades, without.trades) << date;
    const auto it = on.find(date);
    if (it == on.end()) {
      ++quiet;
      EXPECT_EQ(with.signals, without.signals) << date;
      continue;
    }
    ASSERT_EQ(with.signals.size(), without.signals.size() + 1) << date;
    EXPECT_TRUE(std::equal(without.signals.begin(), without.signals.end(), with.signals.begin())) << date;
    EXPECT_EQ(with.signals.back(), *it->second) << date;
    (it->second->buy_signal ? buys : sells) += 1;
  }
  EXPECT_GT(buys, 0u) << GetParam();
  EXPECT_GT(sells, 0u) << GetParam();
  EXPECT_GT(quiet, 100u) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Sample, UsReversionPairRealScan, ::testing::Values("QQQ", "XLK", "TLT", "GLD", "SPY"));

}  // namespace

}  // namespace us_reversion_pair_scan_test
