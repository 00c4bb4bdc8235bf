/*
 * Checks the regime router through its public calls on small hand-built bar tables, whose
 * averages, ATR and scores are worked out in the comments, and on a day-by-day run over sample
 * market data. Helpers build daily tables from close, high and low vectors, and small_windows
 * shrinks the windows so that five rows are enough for a step. The groups cover regime texts and
 * records, construction defaults, cooldown counting, ATR, every regime transition, the ranking and
 * eligibility of defensive symbols, and the YAML configuration. Several tests check that a bad
 * file or a failing step leaves the router unchanged.
 */
#include "velora/us_regime_router.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

#include <spdlog/spdlog.h>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/log.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace us_regime_router_test {

namespace rr = velora::us_regime_router;
using rr::MacroRegime;
using rr::USRegimeRouter;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
using velora::Value;
namespace vt = velora::time;

namespace {

std::vector<Timestamp> days_from(const char* first, std::size_t n) { return velora::testing::dates_from(first, n); }

// Daily bars from 2020-01-01; high and low default to the close (zero range).
Frame bars(std::vector<double> close, std::vector<double> high = {}, std::vector<double> low = {},
           const char* first = "2020-01-01") {
  if (high.empty()) high = close;
  if (low.empty()) low = close;
  const std::size_t n = close.size();
  // Columns go in as high, low and close on consecutive daily dates starting at `first`. The pool
  // tables below rely on that spacing to line their dates up with a benchmark.
  return Frame(Index(days_from(first, n)), {{"high", std::move(high)}, {"low", std::move(low)}, {"close", std::move(close)}});
}

// A table of `n` default-window rows whose last step is the worked example: previous close
// 430, close `last`, short average 400, long average 380, ATR(20) 4.0 when last is 420.
Frame worked_step(double last = 420.0) {
  // 200 rows: the long average is 76000 / 200 = 380, and the last 50 rows (29 x 381, 361, 19 x
  // 430, 420) sum to 20000, an average of 400. In the last 20 rows the true ranges are 69 for the
  // jump from 361 to 430, 1 for row 181 and 10 for the final fall, the rest 0, so the ATR is 80 /
  // 20 = 4.
  std::vector<double> close;
  close.insert(close.end(), 100, 373.0);
  close.insert(close.end(), 50, 374.0);
  close.insert(close.end(), 29, 381.0);
  close.push_back(361.0);
  close.insert(close.end(), 19, 430.0);
  close.push_back(last);
  std::vector<double> high = close, low = close;
  high[181] = 430.5;  // one bar with a range of 1 in the ATR window
  low[181] = 429.5;
  return bars(close, high, low);
}

// Five-row tables for small windows (short 3, long 5, ATR 3).
const std::vector<double> kUp{100, 100, 100, 100, 110};        // healthy, above both thresholds
// The close of 90 is below the long average of (4 x 100 + 90) / 5 = 98, which drives HARD_PANIC
// from either of the other regimes.
const std::vector<double> kCrash{100, 100, 100, 100, 90};      // below the long average (98)
// The short average is (110 + 110 + 106) / 3 = 108.67 and the long one 97.2. So the close of 106
// is below the first only, and there is no death cross.
const std::vector<double> kDip{80, 80, 110, 110, 106};         // below the short average only
// Zero-range bars give true ranges of 0, 0, 0, 50 and 10, so ATR(3) is 20, and the 10-point fall
// is 0.5 ATR, exactly the multiplier. The close of 140 stays above both averages, 130 and 110.
const std::vector<double> kShockAbove{100, 100, 100, 150, 140};  // 0.5 ATR fall above the threshold
// The long average is (4 x 99.75 + 101) / 5 = 100, so the close equals the hysteresis threshold
// and must not count as above it.
const std::vector<double> kAtThreshold{99.75, 99.75, 99.75, 99.75, 101};  // close == 100 x 1.01

// Windows of 3 and 5 make five rows enough for a step, and the 0.5 multiplier lets kShockAbove
// trip the shock.
rr::RouterOptions small_windows() {
  rr::RouterOptions o;
  o.sma_short = 3;
  o.sma_long = 5;
  o.atr_period = 3;
  o.atr_shock_multiplier = 0.5;
  return o;
}

// with_targets appends this text whenever the selection falls back to SGOV, including when no pool
// tables are passed at all.
const std::string kCashSuffix = " | All defensive assets below SMA60; fall back to cash SGOV.";

void write_file(const std::filesystem::path& p, const std::string& text) {
  // Binary mode writes the bytes as given, so newlines and the non-UTF-8 bytes reach the parser
  // unchanged.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace

// ---- records and construction ---------------------------------------------------------------

TEST(USRegimeRouter, RegimeTextsAndRecordDict) {
  EXPECT_TRUE(MacroRegime::SOFT_DEFENSIVE == "SOFT_DEFENSIVE");
  EXPECT_EQ(rr::parse_macro_regime("HARD_PANIC"), MacroRegime::HARD_PANIC);
  EXPECT_THROW(rr::parse_macro_regime("risk_on"), velora::ValueError);

  // Only regime and reason are set: every collection is empty, and the missing snapshot still
  // appears as an empty object.
  rr::MacroStateResult r{MacroRegime::HARD_PANIC, "why"};
  const Value d = r.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"regime", "reason", "target_symbols", "target_weights",
                                            "indicators_snapshot", "defensive_rankings"}));
  EXPECT_EQ(d["regime"], "HARD_PANIC");
  EXPECT_TRUE(d["target_symbols"].is_array() && d["target_symbols"].empty());
  EXPECT_TRUE(d["target_weights"].is_object() && d["target_weights"].empty());
  EXPECT_TRUE(d["indicators_snapshot"].is_object() && d["indicators_snapshot"].empty());
  EXPECT_TRUE(d["defensive_rankings"].is_array() && d["defensive_rankings"].empty());
}

TEST(USRegimeRouter, DefaultsAndEmptyArguments) {
  USRegimeRouter a;
  EXPECT_EQ(a.sma_short, 50);
  EXPECT_EQ(a.sma_long, 200);
  EXPECT_EQ(a.atr_period, 20);
  EXPECT_EQ(a.atr_shock_multiplier, 2.5);
  EXPECT_EQ(a.recovery_hysteresis, 0.01);
  EXPECT_EQ(a.recovery_confirm_days, 2);
  EXPECT_EQ(a.cooldown_days, 3);
  EXPECT_EQ(a.benchmark_symbol, "SPY");
  EXPECT_EQ(a.defensive_symbols, (std::vector<std::string>{"GLD", "TLT", "IEF", "XLU"}));
  EXPECT_EQ(a.cash_equivalent, "SGOV");
  EXPECT_EQ(a.current_regime, MacroRegime::RISK_ON);
  EXPECT_EQ(a.consecutive_recovery_days(), 0);
  EXPECT_TRUE(a.cooldown_tracker().empty());

  // Empty texts and an empty pool fall back to the defaults. Appending to b's pool then leaves a's
  // pool and the shared default untouched.
  USRegimeRouter b({.benchmark_symbol = "", .defensive_symbols = std::vector<std::string>{}, .cash_equivalent = ""});
  EXPECT_EQ(b.benchmark_symbol, "SPY");
  EXPECT_EQ(b.defensive_symbols.size(), 4u);
  EXPECT_EQ(b.cash_equivalent, "SGOV");
  b.defensive_symbols.push_back("BIL");
  EXPECT_EQ(a.defensive_symbols.size(), 4u);
  EXPECT_EQ(USRegimeRouter::DEFAULT_DEFENSIVE_POOL().size(), 4u);

  USRegimeRouter c({.benchmark_symbol = "QQQ", .defensive_symbols = std::vector<std::string>{"TLT"},
                    .cash_equivalent = "BIL"});
  EXPECT_EQ(c.benchmark_symbol, "QQQ");
  EXPECT_EQ(c.defensive_symbols, std::vector<std::string>{"TLT"});
  EXPECT_EQ(c.cash_equivalent, "BIL");

  // Zero and negative windows and a NaN multiplier are refused at construction.
  EXPECT_THROW(USRegimeRouter({.sma_short = 0}), velora::ValueError);
  EXPECT_THROW(USRegimeRouter({.atr_period = -1}), velora::ValueError);
  EXPECT_THROW(USRegimeRouter({.atr_shock_multiplier = std::nan("")}), velora::ValueError);
}

// ---- cooldowns ------------------------------------------------------------------------------

TEST(USRegimeRouter, CooldownCountsUpdateCalls) {
  USRegimeRouter r;
  EXPECT_FALSE(r.is_in_cooldown("TLT"));
  r.update_cooldowns();  // empty ledger: nothing happens
  r.trigger_cooldown("TLT");
  // Pairs are (ledger count, in cooldown) after 0 to 3 updates. The third update removes the entry
  // at 1 instead of leaving a 0.
  const std::vector<std::pair<std::int64_t, bool>> expected{{3, true}, {2, true}, {1, true}, {0, false}};
  for (std::size_t step = 0; step < expected.size(); ++step) {
    if (step > 0) r.update_cooldowns();
    const auto& ledger = r.cooldown_tracker();
    const std::int64_t count = ledger.count("TLT") ? ledger.at("TLT") : 0;
    EXPECT_EQ(count, expected[step].first) << "after " << step << " updates";
    EXPECT_EQ(r.is_in_cooldown("TLT"), expected[step].second) << "after " << step << " updates";
  }
  EXPECT_TRUE(r.cooldown_tracker().empty());

  r.trigger_cooldown("GLD");
  r.update_cooldowns();
  // Retriggering after one update sets 3 again rather than adding to the 2 that remained.
  r.trigger_cooldown("GLD");  // restarts the full count
  EXPECT_EQ(r.cooldown_tracker().at("GLD"), 3);
}

TEST(USRegimeRouter, CooldownOfOneZeroAndNegativeDays) {
  // With one day the symbol is in cooldown until the first update removes it. With zero or
  // negative days the entry is kept but never counts as cooldown, and the first update removes it.
  for (std::int64_t days : {1, 0, -2}) {
    USRegimeRouter r({.cooldown_days = days});
    r.trigger_cooldown("IEF");
    EXPECT_EQ(r.is_in_cooldown("IEF"), days > 0) << days;
    EXPECT_EQ(r.cooldown_tracker().count("IEF"), 1u);
    r.update_cooldowns();
    EXPECT_FALSE(r.is_in_cooldown("IEF"));
    EXPECT_TRUE(r.cooldown_tracker().empty());
  }
}

// ---- ATR --------------------------------------------------------------------------------------

TEST(USRegimeRouter, AverageTrueRange) {
  USRegimeRouter r;
  // A single row's true range is high minus low: 12 - 9 = 3.
  const Frame one = bars({10.0}, {12.0}, {9.0});
  const auto atr1 = r.calculate_atr(one, 20);
  ASSERT_EQ(atr1.size(), 1u);
  EXPECT_DOUBLE_EQ(atr1[0], 3.0);

  // Row 0: h-l = 2; row 1 gap up from 10: |13-10| = 3; row 2: range 4; row 3 gap down to
  // 5 from 11: |low 5 - 11| = 6; row 4: |high 12 - close 6| = 6.
  const Frame f = bars({10, 12, 11, 6, 11}, {11, 13, 13, 7, 12}, {9, 11, 9, 5, 10});
  const auto atr = r.calculate_atr(f, 20);
  EXPECT_DOUBLE_EQ(atr[4], (2.0 + 3.0 + 4.0 + 6.0 + 6.0) / 5.0);
  // Period 2 averages the last two true ranges, 6 and 6.
  EXPECT_DOUBLE_EQ(r.calculate_atr(f, 2)[4], 6.0);
  EXPECT_EQ(atr.index(), f.index());

  // A missing close leaves the next row's true range missing; the mean skips it.
  const Frame gap = bars({10, std::nan(""), 10}, {11, 11, 11}, {9, 9, 9});
  const auto g = r.calculate_atr(gap, 3);
  // The true ranges are 2, 2 and missing (the row after the missing close), so the mean over the
  // two present values is 2.
  EXPECT_DOUBLE_EQ(g[2], 2.0);

  // No rows raises IndexError, a period of 0 raises ValueError, and a table with only a close
  // column raises KeyError.
  EXPECT_THROW(r.calculate_atr(bars({}), 20), velora::IndexError);
  EXPECT_THROW(r.calculate_atr(f, 0), velora::ValueError);
  EXPECT_THROW(r.calculate_atr(Frame(f.index(), {{"close", velora::to_vector(f.values("close"))}}), 20), velora::KeyError);
}

// ---- the daily step ---------------------------------------------------------------------------

TEST(USRegimeRouter, WorkedStepFromRiskOn) {
  USRegimeRouter r;
  // Default windows on the worked table, from RISK_ON: the close stays above both averages, so the
  // 2.5 ATR drop alone triggers SOFT_DEFENSIVE, and with no pool tables the target is cash.
  const auto res = r.evaluate_macro_regime(worked_step());
  ASSERT_TRUE(res.indicators_snapshot);
  const auto& s = *res.indicators_snapshot;
  EXPECT_DOUBLE_EQ(s.close, 420.0);
  EXPECT_DOUBLE_EQ(s.sma50, 400.0);
  EXPECT_DOUBLE_EQ(s.sma200, 380.0);
  EXPECT_DOUBLE_EQ(s.atr, 4.0);
  EXPECT_NEAR(s.dist_sma50_pct, 5.0, 1e-9);
  // The distances follow as 420 / 380 - 1 = 10.53%, and the return as (420 - 430) / 430 = -2.33%.
  EXPECT_NEAR(s.dist_sma200_pct, 10.526315789, 1e-8);
  EXPECT_NEAR(s.daily_return_pct, -2.325581395, 1e-8);
  EXPECT_DOUBLE_EQ(s.atr_shock_multiple, 2.5);
  EXPECT_EQ(res.regime, MacroRegime::SOFT_DEFENSIVE);
  EXPECT_EQ(res.reason, "Triggered SOFT_DEFENSIVE: ATR shock drop 2.50x >= 2.5x." + kCashSuffix);
  EXPECT_EQ(res.target_symbols, std::vector<std::string>{"SGOV"});
  EXPECT_EQ(res.target_weights, (std::map<std::string, double>{{"SGOV", 1.0}}));
  EXPECT_TRUE(res.defensive_rankings.empty());
  EXPECT_EQ(r.current_regime, MacroRegime::SOFT_DEFENSIVE);

  const Value d = res.to_dict();
  std::vector<std::string> keys;
  for (auto it = d["indicators_snapshot"].begin(); it != d["indicators_snapshot"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"close", "sma50", "sma200", "dist_sma50_pct", "dist_sma200_pct",
                                            "daily_return_pct", "atr", "atr_shock_multiple"}));

  // A fall just short of 2.5 ATR is no shock.
  USRegimeRouter calm;
  // With a close of 420.0001 the ATR is 79.9999 / 20 and the drop is 9.9999, a multiple just under
  // 2.5, so the router stays RISK_ON with no targets.
  const auto res2 = calm.evaluate_macro_regime(worked_step(420.0001));
  EXPECT_LT(res2.indicators_snapshot->atr_shock_multiple, 2.5);
  EXPECT_EQ(res2.regime, MacroRegime::RISK_ON);
  EXPECT_EQ(res2.reason, "Risk-On: SPY in healthy uptrend above SMA50 & SMA200.");
  EXPECT_TRUE(res2.target_symbols.empty());
  EXPECT_TRUE(res2.target_weights.empty());
}

TEST(USRegimeRouter, ShockTextFollowsTheMultiplier) {
  // The reason prints the configured multiplier in its shortest form. The confirm days play no
  // part in a step from RISK_ON.
  USRegimeRouter r({.atr_shock_multiplier = 2.0, .recovery_confirm_days = 3});
  const auto res = r.evaluate_macro_regime(worked_step());
  EXPECT_EQ(res.reason, "Triggered SOFT_DEFENSIVE: ATR shock drop 2.50x >= 2.0x." + kCashSuffix);
}

// One router driven through a sequence of days: every row of the three transition tables,
// the counter and the reasons.
TEST(USRegimeRouter, TransitionsThroughASequenceOfDays) {
  USRegimeRouter r(small_windows());
  struct Step {
    std::vector<double> closes;
    MacroRegime regime;
    std::int64_t counter;
    std::string reason;
  };
  // Day 2 counts one day above 102 x 1.01, and day 3 resets at the exact threshold. Day 5 has four
  // rows, so the held counter of 1 survives and day 6 completes the two days. Day 8's shock resets
  // the SOFT_DEFENSIVE count, and from day 11 the dip, then the crash, step back down.
  const std::vector<Step> steps{
      {kUp, MacroRegime::RISK_ON, 0, "Risk-On: SPY in healthy uptrend above SMA50 & SMA200."},
      {kCrash, MacroRegime::HARD_PANIC, 0, "Triggered HARD_PANIC: SPY broke below SMA200 (98.00)."},
      {kUp, MacroRegime::HARD_PANIC, 1, "Hard panic recovering: day 1/2 above SMA200."},
      {kAtThreshold, MacroRegime::HARD_PANIC, 0, "Hard panic active: SPY (101.00) below SMA200 (100.00)."},
      {kUp, MacroRegime::HARD_PANIC, 1, "Hard panic recovering: day 1/2 above SMA200."},
      {{100, 100, 100, 110}, MacroRegime::HARD_PANIC, 1, "Insufficient benchmark data; holding current regime HARD_PANIC."},
      {kUp, MacroRegime::SOFT_DEFENSIVE, 0, "Hard panic relieved: SPY held above SMA200+1% for 2 days." + kCashSuffix},
      {kUp, MacroRegime::SOFT_DEFENSIVE, 1, "Soft defensive recovering: day 1/2 above SMA50." + kCashSuffix},
      {kShockAbove, MacroRegime::SOFT_DEFENSIVE, 0, "Soft defensive active: SPY below SMA50 or ATR shock." + kCashSuffix},
      {kUp, MacroRegime::SOFT_DEFENSIVE, 1, "Soft defensive recovering: day 1/2 above SMA50." + kCashSuffix},
      {kUp, MacroRegime::RISK_ON, 0, "Risk-On restored: SPY held above SMA50+1% for 2 days."},
      {kDip, MacroRegime::SOFT_DEFENSIVE, 0, "Triggered SOFT_DEFENSIVE: SPY broke below SMA50 (108.67)." + kCashSuffix},
      {kCrash, MacroRegime::HARD_PANIC, 0, "Defensive downgraded to HARD_PANIC: SPY broke SMA200 or SMA50 death-cross."},
      {kCrash, MacroRegime::HARD_PANIC, 0, "Hard panic active: SPY (90.00) below SMA200 (98.00)."},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto res = r.evaluate_macro_regime(bars(steps[i].closes));
    EXPECT_EQ(res.regime, steps[i].regime) << "day " << i;
    EXPECT_EQ(r.current_regime, steps[i].regime) << "day " << i;
    EXPECT_EQ(r.consecutive_recovery_days(), steps[i].counter) << "day " << i;
    EXPECT_EQ(res.reason, steps[i].reason) << "day " << i;
    switch (res.regime) {
      case MacroRegime::RISK_ON:
        EXPECT_TRUE(res.target_symbols.empty() && res.target_weights.empty()) << "day " << i;
        break;
      case MacroRegime::HARD_PANIC:
      case MacroRegime::SOFT_DEFENSIVE:  // no defensive tables: cash
        EXPECT_EQ(res.target_symbols, std::vector<std::string>{"SGOV"}) << "day " << i;
        EXPECT_EQ(res.target_weights, (std::map<std::string, double>{{"SGOV", 1.0}})) << "day " << i;
        break;
    }
  }
}

TEST(USRegimeRouter, RiskOnFallsOnShockAndOnNoCandidates) {
  USRegimeRouter a(small_windows());
  EXPECT_EQ(a.evaluate_macro_regime(bars(kShockAbove)).reason,
            "Triggered SOFT_DEFENSIVE: ATR shock drop 0.50x >= 0.5x." + kCashSuffix);
  USRegimeRouter b(small_windows());
  // kUp passes every average test, so the zero candidate count is the only trigger.
  const auto res = b.evaluate_macro_regime(bars(kUp), {}, 0);
  EXPECT_EQ(res.regime, MacroRegime::SOFT_DEFENSIVE);
  EXPECT_EQ(res.reason, "Triggered SOFT_DEFENSIVE: 0 qualified momentum candidates in stock pool." + kCashSuffix);
  // The candidate count plays no part once defensive.
  EXPECT_EQ(b.evaluate_macro_regime(bars(kUp), {}, 0).reason,
            "Soft defensive recovering: day 1/2 above SMA50." + kCashSuffix);
}

// Too little data is no step, and never reports RISK_ON for a router that is defensive.
TEST(USRegimeRouter, InsufficientDataKeepsAndReportsTheCurrentRegime) {
  USRegimeRouter fresh;
  // 199 rows is one short of the default long window of 200, so there is no step and no snapshot;
  // the 200th row added below allows one.
  std::vector<double> closes(199, 100.0);
  auto res = fresh.evaluate_macro_regime(bars(closes));
  EXPECT_EQ(res.regime, MacroRegime::RISK_ON);
  EXPECT_EQ(res.reason, "Insufficient benchmark data; holding current regime RISK_ON.");
  EXPECT_TRUE(res.target_symbols.empty());
  EXPECT_FALSE(res.indicators_snapshot);
  EXPECT_EQ(fresh.evaluate_macro_regime(Frame()).regime, MacroRegime::RISK_ON);
  // Dates without any column are as empty as no rows.
  res = fresh.evaluate_macro_regime(Frame(Index(days_from("2020-01-01", 300))));
  EXPECT_EQ(res.reason, "Insufficient benchmark data; holding current regime RISK_ON.");
  closes.push_back(100.0);
  EXPECT_EQ(fresh.evaluate_macro_regime(bars(closes)).reason,
            "Risk-On: SPY in healthy uptrend above SMA50 & SMA200.");

  USRegimeRouter panic(small_windows());
  ASSERT_EQ(panic.evaluate_macro_regime(bars(kCrash)).regime, MacroRegime::HARD_PANIC);
  // Two rows is under the five-row minimum, so the HARD_PANIC router holds and still targets cash.
  res = panic.evaluate_macro_regime(bars({100, 110}));
  EXPECT_EQ(res.regime, MacroRegime::HARD_PANIC);
  EXPECT_EQ(res.reason, "Insufficient benchmark data; holding current regime HARD_PANIC.");
  EXPECT_EQ(res.target_symbols, std::vector<std::string>{"SGOV"});
  EXPECT_EQ(panic.current_regime, MacroRegime::HARD_PANIC);
}

// A failing step (the defensive selection or the benchmark's columns) changes nothing, so a
// retry of the same day counts once.
TEST(USRegimeRouter, StateIsCommittedOnlyWithAResult) {
  USRegimeRouter r(small_windows());
  ASSERT_EQ(r.evaluate_macro_regime(bars(kDip)).regime, MacroRegime::SOFT_DEFENSIVE);

  // The GLD table has 60 rows and GLD is in the default pool, so its dates are checked and the
  // selection reads it. Having no close column, the step raises KeyError after the regime is
  // decided but before anything is stored.
  const Frame pool = bars(std::vector<double>(60, 50.0));
  auto no_close = std::make_shared<Frame>(pool.index());
  no_close->set("open", velora::to_vector(pool.values("close")));
  EXPECT_THROW(r.evaluate_macro_regime(bars(kUp), {{"GLD", no_close}}), velora::KeyError);
  EXPECT_EQ(r.current_regime, MacroRegime::SOFT_DEFENSIVE);
  EXPECT_EQ(r.consecutive_recovery_days(), 0);

  const Frame up = bars(kUp);
  // A benchmark without high and low fails in the ATR step, and the counter still reads 0.
  EXPECT_THROW(r.evaluate_macro_regime(Frame(up.index(), {{"close", velora::to_vector(up.values("close"))}})), velora::KeyError);
  EXPECT_EQ(r.consecutive_recovery_days(), 0);

  // The retry counts once: the counter moves to 1 only now.
  EXPECT_EQ(r.evaluate_macro_regime(up).regime, MacroRegime::SOFT_DEFENSIVE);
  EXPECT_EQ(r.consecutive_recovery_days(), 1);
}

// ---- defensive selection ----------------------------------------------------------------------

namespace {

// A pool table on the same dates as `bench` (or its last `n` dates).
std::shared_ptr<const Frame> pool_table(const std::vector<double>& close, const char* first = "2020-01-01") {
  return std::make_shared<const Frame>(bars(close, {}, {}, first));
}

// Gives n evenly spaced values, the first equal to `from` and the last to `to`.
std::vector<double> ramp(std::size_t n, double from, double to) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + (to - from) * static_cast<double>(i) / static_cast<double>(n - 1);
  return v;
}

}  // namespace

TEST(USRegimeRouter, SelectionScoresAndCash) {
  USRegimeRouter r({.defensive_symbols = std::vector<std::string>{"AAA"}});
  const Frame bench = bars(std::vector<double>(80, 100.0));
  // RS over 60 common dates: first 100, position 40 at 110 / 1.05, last 110.
  std::vector<double> c(60, 100.0);
  for (std::size_t i = 40; i < 59; ++i) c[i] = 110.0 / 1.05;
  c[59] = 110.0;
  // Against a flat benchmark of 100, the ratios at common positions 0, 40 and 59 are 1.0, 1.1 /
  // 1.05 and 1.1. That gives a short momentum of 0.05, a long momentum of 0.10 and a score of
  // 0.07.
  const auto [sym, w, rows] = r.select_defensive_assets(bench, {{"AAA", pool_table(c)}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NEAR(rows[0].rs_mom_20, 0.05, 1e-12);
  EXPECT_NEAR(rows[0].rs_mom_60, 0.10, 1e-12);
  EXPECT_NEAR(rows[0].composite_score, 0.07, 1e-12);
  EXPECT_TRUE(rows[0].is_above_sma60);
  EXPECT_EQ(sym, "AAA");
  EXPECT_EQ(w, (std::map<std::string, double>{{"AAA", 1.0}}));

  // No tables, or none usable: cash with no rankings, the benchmark not even read.
  const rr::DefensiveSelection cash{"SGOV", {{"SGOV", 1.0}}, {}};
  EXPECT_EQ(r.select_defensive_assets(Frame()), cash);
  // 59 rows is one short of the 60 the average needs, and BBB is not in the pool; both give cash.
  EXPECT_EQ(r.select_defensive_assets(bench, {{"AAA", pool_table(std::vector<double>(59, 1.0))}}), cash);
  EXPECT_EQ(r.select_defensive_assets(bench, {{"BBB", pool_table(c)}}), cash);
  EXPECT_EQ(r.select_defensive_assets(bench, {{"AAA", nullptr}}), cash);  // a null table is absent
  // 60 rows but only 19 dates shared with the benchmark.
  EXPECT_EQ(r.select_defensive_assets(bench, {{"AAA", pool_table(c, "2020-03-02")}}), cash);
  // With no pool symbols nothing is ranked, even when a table for a default symbol is passed.
  USRegimeRouter empty_pool;
  empty_pool.defensive_symbols.clear();
  EXPECT_EQ(empty_pool.select_defensive_assets(bench, {{"GLD", pool_table(c)}}), cash);

  // Exactly 20 common dates: the long momentum is the short one.
  const auto twenty = r.select_defensive_assets(bench, {{"AAA", pool_table(ramp(60, 90, 100), "2020-03-01")}});
  // The 80 benchmark days run to 2020-03-20, so a table from 2020-03-01 shares exactly the last 20
  // of them.
  ASSERT_EQ(twenty.rankings.size(), 1u);
  EXPECT_EQ(twenty.rankings[0].rs_mom_60, twenty.rankings[0].rs_mom_20);

  // A close exactly on its 60-bar average counts as above.
  const auto flat = r.select_defensive_assets(bench, {{"AAA", pool_table(std::vector<double>(60, 7.0))}});
  // Sixty equal closes make the close and its average both 7. That tie counts as above, and the
  // flat ratio's score of 0 is still eligible.
  EXPECT_TRUE(flat.rankings.at(0).is_above_sma60);
  EXPECT_EQ(flat.symbol, "AAA");
}

TEST(USRegimeRouter, SelectionEligibilityAndOrder) {
  USRegimeRouter r({.defensive_symbols = std::vector<std::string>{"GLD", "TLT", "IEF", "XLU"}});
  const Frame bench = bars(std::vector<double>(60, 100.0));
  // Against a flat benchmark each score follows the ramp's end. GLD, up 30%, leads; TLT and IEF
  // tie and keep pool order; XLU falls to 80 while its average is 90.
  rr::DefensiveTables t{{"GLD", pool_table(ramp(60, 100, 130))},   // best momentum
                        {"TLT", pool_table(ramp(60, 100, 110))},
                        {"IEF", pool_table(ramp(60, 100, 110))},   // ties TLT
                        {"XLU", pool_table(ramp(60, 100, 80))}};   // below its average
  auto sel = r.select_defensive_assets(bench, t);
  EXPECT_EQ(sel.symbol, "GLD");
  std::vector<std::string> order;
  for (const auto& row : sel.rankings) order.push_back(row.symbol);
  EXPECT_EQ(order, (std::vector<std::string>{"GLD", "TLT", "IEF", "XLU"}));

  // The leader in cooldown: the next one is chosen, the leader still heads the rankings.
  r.trigger_cooldown("GLD");
  // GLD in cooldown is skipped for the choice, but it stays first in the rankings with its flag
  // set.
  sel = r.select_defensive_assets(bench, t);
  EXPECT_EQ(sel.symbol, "TLT");
  EXPECT_EQ(sel.rankings[0].symbol, "GLD");
  EXPECT_TRUE(sel.rankings[0].is_cooldown);

  // Every ranked symbol below its average: cash, all rows kept in score order.
  rr::DefensiveTables down{{"TLT", pool_table(ramp(60, 100, 90))}, {"GLD", pool_table(ramp(60, 100, 95))}};
  // Both ramps fall, so each close is below its average. GLD falls less and ranks first, and the
  // result is cash with both rows kept.
  sel = r.select_defensive_assets(bench, down);
  EXPECT_EQ(sel.symbol, "SGOV");
  ASSERT_EQ(sel.rankings.size(), 2u);
  EXPECT_EQ(sel.rankings[0].symbol, "GLD");
  EXPECT_FALSE(sel.rankings[0].is_above_sma60);
}

// A zero in the relative-strength ratio gives an infinite score: never chosen, ranked last.
TEST(USRegimeRouter, NonFiniteScoreIsIneligibleAndLast) {
  USRegimeRouter r({.defensive_symbols = std::vector<std::string>{"ZERO", "TLT", "NAN"}});
  const Frame bench = bars(std::vector<double>(60, 100.0));
  // Zeroing position 40 makes the 20-date base ratio 0, so the short momentum and the score are
  // infinite, while the last close of 110 still sits above its average.
  std::vector<double> zero = ramp(60, 100, 110);
  zero[40] = 0.0;  // the short momentum's base
  std::vector<double> both_zero(60, 0.0);  // 0 / 0
  // An all-zero table gives 0 / 0 ratios, so its score is NaN. Both non-finite rows rank after
  // TLT, with ZERO before NAN by pool order.
  const auto sel = r.select_defensive_assets(
      bench, {{"ZERO", pool_table(zero)}, {"TLT", pool_table(ramp(60, 100, 101))}, {"NAN", pool_table(both_zero)}});
  EXPECT_EQ(sel.symbol, "TLT");
  ASSERT_EQ(sel.rankings.size(), 3u);
  EXPECT_EQ(sel.rankings[0].symbol, "TLT");
  EXPECT_EQ(sel.rankings[1].symbol, "ZERO");
  EXPECT_TRUE(std::isinf(sel.rankings[1].composite_score));
  EXPECT_TRUE(sel.rankings[1].is_above_sma60);
  EXPECT_EQ(sel.rankings[2].symbol, "NAN");
  EXPECT_TRUE(std::isnan(sel.rankings[2].composite_score));

  // Alone, such a symbol gives way to cash.
  const auto alone = r.select_defensive_assets(bench, {{"ZERO", pool_table(zero)}});
  // A lone non-finite score leaves no eligible row, so the result is cash, with the row still
  // reported.
  EXPECT_EQ(alone.symbol, "SGOV");
  EXPECT_EQ(alone.rankings.size(), 1u);
}

TEST(USRegimeRouter, SoftDefenseNamesItsLeader) {
  auto o = small_windows();
  o.defensive_symbols = std::vector<std::string>{"TLT"};
  USRegimeRouter r(o);
  const Frame bench = bars(kDip);
  // Pool table dated so its last 5 dates are the benchmark's.
  std::vector<double> c = ramp(60, 80, 100);
  // A pool table of 60 days from 2019-11-07 ends on 2020-01-05, so it shares only the benchmark's
  // five dates.
  const auto res = r.evaluate_macro_regime(bench, {{"TLT", pool_table(c, "2019-11-07")}});
  ASSERT_EQ(res.regime, MacroRegime::SOFT_DEFENSIVE);
  // Only 5 common dates: TLT is not ranked, so cash.
  EXPECT_EQ(res.target_symbols, std::vector<std::string>{"SGOV"});

  // Padding the benchmark to 60 rows with 100s leaves kDip as the last five rows, so the small
  // windows see the same dip. TLT, rising from 80 to 100 on the same 60 dates, ranks and is
  // chosen.
  std::vector<double> long_bench(55, 100.0);
  long_bench.insert(long_bench.end(), kDip.begin(), kDip.end());
  USRegimeRouter r2(o);
  const auto res2 = r2.evaluate_macro_regime(bars(long_bench), {{"TLT", pool_table(c)}});
  EXPECT_EQ(res2.regime, MacroRegime::SOFT_DEFENSIVE);
  EXPECT_EQ(res2.reason, "Triggered SOFT_DEFENSIVE: SPY broke below SMA50 (108.67). | Selected defensive leader: TLT.");
  EXPECT_EQ(res2.target_symbols, std::vector<std::string>{"TLT"});
  ASSERT_EQ(res2.defensive_rankings.size(), 1u);
  const Value row = res2.to_dict()["defensive_rankings"][0];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "close", "sma60", "is_above_sma60", "rs_mom_20", "rs_mom_60",
                                            "composite_score", "is_cooldown"}));
}

// ---- configuration file -----------------------------------------------------------------------

namespace {

// Holds every setting load_config can change, compared as one value so a test can assert that
// nothing at all changed.
struct Settings {
  std::int64_t sma_short, sma_long, atr_period;
  double atr_shock_multiplier, recovery_hysteresis;
  std::int64_t recovery_confirm_days, cooldown_days;
  std::string benchmark_symbol;
  std::vector<std::string> defensive_symbols;
  std::string cash_equivalent;
  bool operator==(const Settings&) const = default;
};

Settings settings_of(const USRegimeRouter& r) {
  return {r.sma_short, r.sma_long, r.atr_period, r.atr_shock_multiplier, r.recovery_hysteresis,
          r.recovery_confirm_days, r.cooldown_days, r.benchmark_symbol, r.defensive_symbols, r.cash_equivalent};
}

}  // namespace

TEST(USRegimeRouter, ConfigFileRoundTrip) {
  velora::testing::TempDir dir;
  const auto path = dir.path() / "router.yaml";
  // The file covers the accepted forms: 150.0 read as a whole number, 3 read as a real, a pool
  // entry without a symbol skipped, and unknown keys and sections ignored.
  write_file(path, R"(benchmarks:
  primary: QQQ
  secondary: SPY
defensive_pool:
  - symbol: TLT
    note: long bonds
  - name: no symbol here
  - symbol: GLD
cash_equivalents:
  primary: BIL
params:
  sma_short: 30
  sma_long: 150.0
  atr_period: 14
  atr_shock_multiplier: 3
  recovery_hysteresis: 0.02
  recovery_confirm_days: 3
  cooldown_days: 5
  unknown_key: whatever
other: ignored
)");
  velora::log::CaptureLog log("velora.us_regime_router");
  // The file is read after the options, so its 30 and QQQ replace the given 40 and DIA.
  USRegimeRouter r({.config_path = path, .sma_short = 40, .benchmark_symbol = "DIA"});
  EXPECT_EQ(settings_of(r), (Settings{30, 150, 14, 3.0, 0.02, 3, 5, "QQQ", {"TLT", "GLD"}, "BIL"}));
  EXPECT_TRUE(log.messages().empty());

  // Settings only: regime and ledger untouched; a file setting one key changes only it.
  r.trigger_cooldown("TLT");
  write_file(path, "params:\n  cooldown_days: 7\n");
  r.load_config(path);
  Settings expected{30, 150, 14, 3.0, 0.02, 3, 7, "QQQ", {"TLT", "GLD"}, "BIL"};
  EXPECT_EQ(settings_of(r), expected);
  // Loading touches settings only, so the TLT entry keeps the 5 days it got while cooldown_days
  // was 5.
  EXPECT_EQ(r.cooldown_tracker().at("TLT"), 5);

  // An explicit empty list empties the pool, unlike an empty pool option at construction.
  write_file(path, "defensive_pool: []\n");
  r.load_config(path);
  EXPECT_TRUE(r.defensive_symbols.empty());

  // An empty file, a YAML null, an empty mapping and a file holding only a comment all leave the
  // defaults and log nothing.
  for (const char* empty : {"", "~\n", "{}\n", "# only a comment\n"}) {
    write_file(path, empty);
    USRegimeRouter d;
    d.load_config(path);
    EXPECT_EQ(settings_of(d), settings_of(USRegimeRouter())) << empty;
  }
  EXPECT_TRUE(log.messages().empty());
}

TEST(USRegimeRouter, ConfigPathMissingOrEmpty) {
  velora::testing::TempDir dir;
  velora::log::CaptureLog log("velora.us_regime_router");
  // An empty path skips loading without a log line.
  USRegimeRouter none({.config_path = std::filesystem::path(), .sma_short = 40});
  EXPECT_EQ(none.sma_short, 40);
  EXPECT_TRUE(log.messages().empty());

  const auto missing = dir.path() / "absent.yaml";
  USRegimeRouter r({.config_path = missing, .sma_short = 40});
  EXPECT_EQ(r.sma_short, 40);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Config path " + missing.string() +
                                                     " not found. Using default macro settings."});
  log.clear();
  // A directory fails the regular-file check and logs one warning.
  r.load_config(dir.path());  // a directory is no file
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, spdlog::level::warn);
}

// A file with any bad value applies nothing and logs one error.
TEST(USRegimeRouter, ConfigFileWithBadValuesAppliesNothing) {
  // Each text has one bad part. The first two also hold a valid pool, which must not be applied
  // either.
  const std::vector<std::string> bad{
      "defensive_pool:\n  - symbol: TLT\nparams:\n  sma_short: \"50\"\n",  // quoted number
      "defensive_pool:\n  - symbol: TLT\nparams: [1, 2]\n",               // params not a mapping
      "benchmarks:\n",                                                      // null
      "benchmarks:\n  primary: 5\n",
      "cash_equivalents:\n  primary: \"\"\n",
      "defensive_pool: GLD\n",
      "defensive_pool:\n  - GLD\n",
      "defensive_pool:\n  - symbol: [GLD]\n",
      "params:\n  sma_long: 0\n",
      "params:\n  sma_short: 50.5\n",
      "params:\n  cooldown_days: true\n",
      "params:\n  atr_shock_multiplier: .nan\n",
      "params:\n  recovery_hysteresis: high\n",
      "- a\n- b\n",
      "params: {sma_short: 1\n",  // syntax error
  };
  velora::testing::TempDir dir;
  const auto path = dir.path() / "bad.yaml";
  velora::log::CaptureLog log("velora.us_regime_router");
  for (const auto& text : bad) {
    write_file(path, text);
    log.clear();
    USRegimeRouter r({.sma_short = 40});
    const Settings before = settings_of(r);
    r.load_config(path);
    EXPECT_EQ(settings_of(r), before) << text;
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(records[0].level, spdlog::level::err) << text;
    const std::string& m = records[0].message;
    const std::string head = "Failed to parse config " + path.string() + ": ";
    const std::string tail = ". Retaining current defaults.";
    EXPECT_EQ(m.substr(0, head.size()), head) << m;
    ASSERT_GE(m.size(), head.size() + tail.size()) << m;
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;
  }

  // Not UTF-8.
  write_file(path, "benchmarks:\n  primary: \xff\xfe\n");
  log.clear();
  USRegimeRouter r;
  // Bytes that are not UTF-8 make the load fail and log the parse error.
  r.load_config(path);
  EXPECT_EQ(r.benchmark_symbol, "SPY");
  EXPECT_TRUE(log.contains("Failed to parse config"));
}

// ---- real market data -------------------------------------------------------------------------

namespace {

Frame sample(const std::string& symbol) {
  // Reads one symbol's bars from the repository's sample CSV data.
  return Frame::read_csv(velora::testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

}  // namespace

// SPY from 2018 with the default pool, evaluated day by day on the history up to each day.
TEST(USRegimeRouter, RealSpyHistoryDayByDay) {
  // The benchmark keeps only the columns the router reads, and the pool keeps only the closes,
  // which is all the selection needs.
  const Frame spy = sample("SPY").select({"high", "low", "close"});
  rr::DefensiveTables full;
  for (const char* s : {"GLD", "TLT", "IEF", "XLU"})
    full.emplace(s, std::make_shared<const Frame>(sample(s).select({"close"})));

  USRegimeRouter r;
  std::map<std::string, MacroRegime> on;
  std::size_t leaders = 0;
  MacroRegime prev = r.current_regime;
  // Starting at 200 rows gives every day a full default long window, so every result carries a
  // snapshot.
  for (std::size_t n = 200; n <= spy.rows(); ++n) {
    const Frame day = spy.head(n);
    const Timestamp t = day.index().timestamp(n - 1);
    rr::DefensiveTables pool;
    for (const auto& [s, f] : full) pool.emplace(s, std::make_shared<const Frame>(f->asof(t)));
    const auto res = r.evaluate_macro_regime(day, pool);
    const std::string date = vt::format_date(t);
    on[date] = res.regime;
    // HARD_PANIC steps only to SOFT_DEFENSIVE, so a jump straight to RISK_ON on any day fails the
    // run.
    ASSERT_FALSE(prev == MacroRegime::HARD_PANIC && res.regime == MacroRegime::RISK_ON) << date;
    prev = res.regime;
    ASSERT_TRUE(res.indicators_snapshot);
    EXPECT_DOUBLE_EQ(res.indicators_snapshot->close, day.values("close").back());
    if (res.regime == MacroRegime::RISK_ON) {
      EXPECT_TRUE(res.target_symbols.empty()) << date;
      continue;
    }
    ASSERT_EQ(res.target_symbols.size(), 1u) << date;
    EXPECT_EQ(res.target_weights.at(res.target_symbols[0]), 1.0) << date;
    if (res.regime == MacroRegime::SOFT_DEFENSIVE && res.target_symbols[0] != "SGOV") {
      ++leaders;
      // The leader is the best eligible row.
      for (const auto& row : res.defensive_rankings) {
        if (row.is_above_sma60 && !row.is_cooldown) {
          EXPECT_EQ(row.symbol, res.target_symbols[0]) << date;
          break;
        }
      }
    }
  }
  // The March 2020 crash put SPY below its 200-day average; the 2021 uptrend was risk-on.
  EXPECT_EQ(on.at("2020-03-16"), MacroRegime::HARD_PANIC);
  EXPECT_EQ(on.at("2021-06-30"), MacroRegime::RISK_ON);
  EXPECT_GT(leaders, 0u);
}

}  // namespace us_regime_router_test
