// Tiers, thresholds, records and the trade-list evaluation of us_reversion_pair.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace us_reversion_pair_types_test {

namespace urp = velora::us_reversion_pair;
using urp::OversoldThresholdConfig;
using urp::USAssetTier;
using urp::USDualCoreTrade;
using urp::USReversionPairStage;
using urp::USReversionPairTrade;

namespace {

using velora::kNaN;

// ---- tiers -------------------------------------------------------------------------------------

TEST(UsReversionPairTiers, LookupUpperCasesAndFallsBackToBroadIndex) {
  // One input symbol and the tier that lookup_asset_tier must return for it.
  struct Case {
    const char* symbol;
    USAssetTier tier;
  };
  // Mixes table hits in each tier with lower-case forms that upper-casing repairs; XLE and KRE sit
  // in the TECH_GROWTH rows.
  const Case cases[] = {
      {"XLE", USAssetTier::TECH_GROWTH},     {"KRE", USAssetTier::TECH_GROWTH},
      {"xlk", USAssetTier::TECH_GROWTH},     {"GLD", USAssetTier::DEFENSIVE_BOND},
      {"SLV", USAssetTier::DEFENSIVE_BOND},  {"XLU", USAssetTier::DEFENSIVE_BOND},
      {"XLP", USAssetTier::DEFENSIVE_BOND},  {"XLV", USAssetTier::DEFENSIVE_BOND},
      {"tlt", USAssetTier::DEFENSIVE_BOND},  {"VOO", USAssetTier::BROAD_INDEX},
      {"VTI", USAssetTier::BROAD_INDEX},     {"QQQ", USAssetTier::BROAD_INDEX},
      // Outside the table, and decorated forms that only upper-casing cannot clean.
      {"HYG", USAssetTier::BROAD_INDEX},     {"US.TLT", USAssetTier::BROAD_INDEX},
      {" TLT", USAssetTier::BROAD_INDEX},    {"", USAssetTier::BROAD_INDEX},
  };
  for (const Case& c : cases) EXPECT_EQ(urp::lookup_asset_tier(c.symbol), c.tier) << c.symbol;
  // The exact look-up does not change case.
  EXPECT_EQ(urp::find_symbol_tier("XLK"), USAssetTier::TECH_GROWTH);
  // find_symbol_tier compares the text as given, so the lower-case form misses.
  EXPECT_EQ(urp::find_symbol_tier("xlk"), std::nullopt);
}

// Pins the table's order at four positions and its size per tier: 6 + 11 + 11 = 28 rows with no
// symbol twice.
TEST(UsReversionPairTiers, MapRowsInOrderAndPerTier) {
  const auto& map = urp::DEFAULT_SYMBOL_TIER_MAP;
  EXPECT_EQ(map.front().symbol, "SPY");
  EXPECT_EQ(map[6].symbol, "XLK");
  EXPECT_EQ(map[17].symbol, "TLT");
  EXPECT_EQ(map.back().symbol, "XLV");
  std::set<std::string_view> seen;
  int per_tier[3] = {0, 0, 0};
  for (const auto& row : map) {
    // std::set::insert returns false in its second member for a repeat, so a duplicated symbol
    // fails here and is named.
    EXPECT_TRUE(seen.insert(row.symbol).second) << row.symbol;
    // Indexes the counters by the enumerator value, which relies on the tiers being 0, 1 and 2.
    ++per_tier[static_cast<int>(row.tier)];
  }
  EXPECT_EQ(per_tier[0], 6);
  EXPECT_EQ(per_tier[1], 11);
  EXPECT_EQ(per_tier[2], 11);
}

// Each tier's expected band width, RSI level and whether both conditions are required; period 20
// and RSI period 14 are common to all three.
TEST(UsReversionPairTiers, ThresholdsPerTierAndFallback) {
  struct Case {
    USAssetTier tier;
    double dev, rsi;
    bool both;
  };
  const Case cases[] = {{USAssetTier::BROAD_INDEX, 2.0, 35.0, false},
                        {USAssetTier::TECH_GROWTH, 2.2, 30.0, true},
                        {USAssetTier::DEFENSIVE_BOND, 1.8, 40.0, false}};
  for (const Case& c : cases) {
    const OversoldThresholdConfig& cfg = urp::threshold_config_for(c.tier);
    EXPECT_EQ(cfg.bb_period, 20);
    EXPECT_EQ(cfg.rsi_period, 14);
    EXPECT_EQ(cfg.bb_dev_mult, c.dev);
    EXPECT_EQ(cfg.rsi_oversold, c.rsi);
    EXPECT_EQ(cfg.require_both_bb_and_rsi, c.both);
  }
  // The broad-index entry equals a default-constructed config, so the static fallback and
  // BROAD_INDEX agree.
  EXPECT_EQ(urp::TIER_THRESHOLD_CONFIGS.at(USAssetTier::BROAD_INDEX), OversoldThresholdConfig{});
  // A table without the tier falls back to its broad-index entry.
  std::map<USAssetTier, OversoldThresholdConfig> partial = {
      {USAssetTier::BROAD_INDEX, {.bb_period = 10, .rsi_oversold = 20.0}}};
  // TECH_GROWTH is absent, so the BROAD_INDEX entry with bb_period 10 is used, not the default 20.
  EXPECT_EQ(urp::threshold_config_for(USAssetTier::TECH_GROWTH, partial).bb_period, 10);
  // With an empty map both look-ups miss and the static default comes back.
  EXPECT_EQ(urp::threshold_config_for(USAssetTier::TECH_GROWTH, {}), OversoldThresholdConfig{});
}

TEST(UsReversionPairTiers, EnumerationValues) {
  EXPECT_TRUE(USAssetTier::DEFENSIVE_BOND == std::string_view("DEFENSIVE_BOND"));
  EXPECT_FALSE(USAssetTier::DEFENSIVE_BOND == std::string_view("defensive_bond"));
  for (USAssetTier t : urp::US_ASSET_TIERS) EXPECT_EQ(urp::parse_us_asset_tier(urp::to_string(t)), t);
  EXPECT_THROW(urp::parse_us_asset_tier("BOND"), velora::ValueError);
  // Stages compare with their integer value, 2 for the EMA10 trail.
  EXPECT_TRUE(USReversionPairStage::STAGE_2_EMA10_TRAIL == 2);
  EXPECT_EQ(urp::to_int(USReversionPairStage::STAGE_3_SUPER_TREND), 3);
  EXPECT_EQ(urp::to_string(USReversionPairStage::NONE), "NONE");
}

// ---- records -----------------------------------------------------------------------------------

TEST(UsReversionPairRecords, DefaultsAndPrintedForm) {
  // Nine arguments leave the trailing ones at their defaults: stage 1, not partial, fraction 1.0
  // and TRAILING_STOP.
  const USDualCoreTrade d("SPY", "E1_TREND", "2024-01-02", 100.0, "2024-01-10", 104.0, 4.0, 6, "x");
  EXPECT_EQ(d.stage_reached, 1);
  EXPECT_FALSE(d.is_partial);
  EXPECT_EQ(d.exit_fraction, 1.0);
  EXPECT_EQ(d.exit_type, "TRAILING_STOP");
  // Here stage 2 is passed while is_partial, fraction and exit type still take their defaults.
  const USReversionPairTrade r("QQQ", "2024-01-02", 100.0, "2024-01-10", 104.0, 4.0, 6, "y", 5.0, -3.0, 2);
  EXPECT_EQ(r.stage_reached, 2);
  EXPECT_EQ(r.exit_type, "TRAILING_STOP");
  std::ostringstream os;
  os << r;
  // Doubles use the shortest text and keep .0, strings are quoted, integers are bare and the flag
  // prints False.
  EXPECT_EQ(os.str(),
            "USReversionPairTrade(symbol='QQQ', entry_date='2024-01-02', entry_price=100.0, "
            "exit_date='2024-01-10', exit_price=104.0, return_pct=4.0, holding_days=6, exit_reason='y', "
            "max_floating_profit_pct=5.0, max_drawdown_pct=-3.0, stage_reached=2, is_partial=False, "
            "exit_fraction=1.0, exit_type='TRAILING_STOP')");
  // Two results built from the symbol alone own their lists and curves.
  urp::USReversionPairBacktestResult a{.symbol = "A"}, b{.symbol = "B"};
  // Filling one result must leave the other's trade list and curve untouched, and an unset profit
  // factor reads 0.
  a.trades.push_back(r);
  a.equity_series = velora::Series(std::vector<double>{1.0});
  EXPECT_TRUE(b.trades.empty());
  EXPECT_TRUE(b.equity_series.empty());
  EXPECT_EQ(b.profit_factor, 0.0);
}

// ---- trade-list evaluation -----------------------------------------------------------------------

USReversionPairTrade rtrade(double ret, std::int64_t days = 5, bool partial = false, double fraction = 1.0) {
  // Entry 100 and exit 100 + ret make ret both the price move and the percent return; partial
  // exits are tagged stage 2, full exits stage 1.
  return USReversionPairTrade("QQQ", "2024-01-02", 100.0, "2024-01-09", 100.0 + ret, ret, days, "r", 0.0, 0.0,
                              partial ? 2 : 1, partial, fraction);
}

// With no trades the return is 0, so excess is 0 - 10 = -10, and no equity curve is built, not
// even the starting point.
TEST(UsReversionPairEvaluate, EmptyListCarriesOnlyBuyAndHold) {
  const auto res = urp::evaluate_us_reversion_pair_backtest("QQQ", {}, 100000.0, 10.0);
  EXPECT_EQ(res.symbol, "QQQ");
  EXPECT_EQ(res.bh_return_pct, 10.0);
  EXPECT_EQ(res.excess_return_pct, -10.0);
  EXPECT_EQ(res.total_trades, 0);
  EXPECT_EQ(res.profit_factor, 0.0);
  EXPECT_EQ(res.cagr, 0.0);
  EXPECT_TRUE(res.equity_series.empty());
}

// A half exit and the full exit after it both apply to the capital the position opened with,
// 100000, before the next trade compounds on 103000.
TEST(UsReversionPairEvaluate, PartialExitsShareTheirPositionsCapital) {
  const std::vector<USReversionPairTrade> trades = {rtrade(4.0, 5, true, 0.5), rtrade(2.0, 8, false, 0.5),
                                                    rtrade(10.0, 10)};
  const auto res = urp::evaluate_us_reversion_pair_backtest("QQQ", trades);
  // 100000 -> +4 % of 100000 on half -> +2 % of 100000 on half -> +10 % of 103000.
  EXPECT_EQ(res.equity_series.to_vector(), (std::vector<double>{100000.0, 102000.0, 103000.0, 113300.0}));
  EXPECT_EQ(res.total_trades, 3);
  EXPECT_EQ(res.win_trades, 3);
  EXPECT_EQ(res.total_return_pct, 13.3);
  EXPECT_EQ(res.trades.size(), 3u);
  // The curve is labelled by position: the fourth point carries label 3.
  EXPECT_EQ(res.equity_series.index().label(3), 3);
  // A curve that never falls has no drawdown (not a negative zero).
  EXPECT_EQ(res.max_drawdown_pct, 0.0);
  EXPECT_FALSE(std::signbit(res.max_drawdown_pct));
}

// The expected figures fit these rules: profit factor is gross gains over gross losses of
// return_pct, 999 with no loss; CAGR counts 252 holding days a year with at least half a year, so
// 60 days ending at +21 % give 1.21^2 - 1 = 46.41 %; Sharpe is the mean over the population
// deviation of the trade returns times about 5.02, so 0.02 and -0.01 give 0.005 / 0.015 * 5.02 =
// 1.67.
TEST(UsReversionPairEvaluate, MetricTable) {
  struct Case {
    const char* name;
    std::vector<USReversionPairTrade> trades;
    std::int64_t wins;
    double win_rate, total, pf, cagr, sharpe, mdd;
  };
  // Expected figures worked out by hand from the compounding rule.
  const std::vector<Case> cases = {
      {"two full +10", {rtrade(10, 30), rtrade(10, 30)}, 2, 100.0, 21.0, 999.0, 46.41, 0.0, 0.0},
      {"one zero", {rtrade(0.0)}, 0, 0.0, 0.0, 999.0, 0.0, 0.0, 0.0},
      {"only losses", {rtrade(-5, 63), rtrade(-5, 63)}, 0, 0.0, -9.75, 0.0, -18.55, 0.0, -9.75},
      {"loss of exactly 1e-6", {rtrade(3.0), rtrade(-1e-6)}, 1, 50.0, 3.0, 999.0, 6.09, 5.02, 0.0},
      {"half +10, rest -4", {rtrade(10, 5, true, 0.5), rtrade(-4, 5, false, 0.5)}, 1, 50.0, 3.0, 2.5, 6.09, 2.15,
       -1.9},
      {"100 days, +10 %", {rtrade(10, 100)}, 1, 100.0, 10.0, 999.0, 21.0, 0.0, 0.0},
      {"504 days, +21 %", {rtrade(10, 252), rtrade(10, 252)}, 2, 100.0, 21.0, 999.0, 10.0, 0.0, 0.0},
      {"sample 0.02, -0.01", {rtrade(2), rtrade(-1)}, 1, 50.0, 0.98, 2.0, 1.97, 1.67, -1.0},
      {"2 of 3", {rtrade(2), rtrade(2), rtrade(-1)}, 2, 66.7, 3.0, 4.0, 6.09, 3.55, -1.0},
      {"fall of 20 %", {rtrade(10), rtrade(-20)}, 1, 50.0, -12.0, 0.5, -22.56, -1.67, -20.0},
  };
  for (const Case& c : cases) {
    const auto res = urp::evaluate_us_reversion_pair_backtest("QQQ", c.trades, 100000.0, 1.0);
    EXPECT_EQ(res.total_trades, static_cast<std::int64_t>(c.trades.size())) << c.name;
    EXPECT_EQ(res.win_trades, c.wins) << c.name;
    // Win rate is rounded to one place, 2 of 3 giving 66.7.
    EXPECT_EQ(res.win_rate, c.win_rate) << c.name;
    // Totals come back rounded to two places: the tiny loss leaves 2.99999897 yet 3.0 is expected
    // within 1e-9.
    EXPECT_NEAR(res.total_return_pct, c.total, 1e-9) << c.name;
    EXPECT_NEAR(res.excess_return_pct, c.total - 1.0, 1e-9) << c.name;
    EXPECT_NEAR(res.profit_factor, c.pf, 1e-9) << c.name;
    EXPECT_NEAR(res.cagr, c.cagr, 1e-9) << c.name;
    EXPECT_NEAR(res.sharpe_ratio, c.sharpe, 1e-9) << c.name;
    // Drawdown is measured on the equity curve: in the half +10 case 105000 falls to 103000, and
    // 2000 / 105000 rounds to -1.9 %.
    EXPECT_NEAR(res.max_drawdown_pct, c.mdd, 1e-9) << c.name;
    EXPECT_EQ(res.bh_return_pct, 1.0) << c.name;
  }
}

// Each refused capital must raise ValueError naming initial_capital; ADD_FAILURE marks a call that
// returns instead.
TEST(UsReversionPairEvaluate, CapitalRefusedAndRuinedAccount) {
  for (double capital : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    try {
      urp::evaluate_us_reversion_pair_backtest("QQQ", {rtrade(1.0)}, capital);
      ADD_FAILURE() << capital;
    } catch (const velora::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("initial_capital"), std::string::npos);
    }
  }
  // Refused even with no trades, so the capital check comes before any trade work.
  EXPECT_THROW(urp::evaluate_us_reversion_pair_backtest("QQQ", {}, 0.0), velora::ValueError);
  // An account that ends at or below zero: -100 % a year.
  EXPECT_EQ(urp::evaluate_us_reversion_pair_backtest("QQQ", {rtrade(-100.0)}).cagr, -100.0);
  EXPECT_EQ(urp::evaluate_us_reversion_pair_backtest("QQQ", {rtrade(-150.0)}).cagr, -100.0);
}

TEST(UsReversionPairEvaluate, DualCoreRecordsShareTheStatistics) {
  const std::vector<USDualCoreTrade> trades = {
      USDualCoreTrade("SPY", "E2_REVERSION", "d", 100, "e", 110, 10.0, 5, "x", 2, true, 0.5),
      USDualCoreTrade("SPY", "E2_REVERSION", "d", 100, "e", 96, -4.0, 5, "y", 2, false, 0.5)};
  // The generic evaluator takes dual-core records too; these give the same 10 and -4 half exits as
  // the reversion table, so 3 % total, a 2.5 factor and 3 - 2 = 1 excess.
  const auto res = urp::detail::evaluate_trade_list<USDualCoreTrade>("SPY", trades, 100000.0, 2.0);
  EXPECT_EQ(res.total_trades, 2);
  EXPECT_EQ(res.win_rate, 50.0);
  EXPECT_EQ(res.profit_factor, 2.5);
  EXPECT_EQ(res.total_return_pct, 3.0);
  EXPECT_EQ(res.excess_return_pct, 1.0);
  EXPECT_EQ(res.trades, trades);
}

}  // namespace

}  // namespace us_reversion_pair_types_test
