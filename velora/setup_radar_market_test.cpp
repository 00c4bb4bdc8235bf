// The radar on real markets: the sample's 15 A-share ETFs with 510300 as market frame, cut at
// month ends since 2021, and a US pool of SPY, QQQ and the sector ETFs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"

namespace sr = velora::setup_radar;
using velora::Frame;
using velora::Timestamp;
using velora::Value;

namespace {

// The tables are keyed by code with the three-character exchange prefix removed, so "sh.510050"
// becomes "510050".
const char* const kCn[] = {"sh.510050", "sh.510300", "sh.510500", "sh.512010", "sh.512100",
                           "sh.512480", "sh.512800", "sh.512880", "sh.513100", "sh.515030",
                           "sh.515220", "sh.518880", "sh.588000", "sz.159915", "sz.159949"};
const char* const kUs[] = {"us.SPY", "us.QQQ", "us.XLK", "us.XLF", "us.XLE", "us.XLV",
                           "us.XLY", "us.XLP", "us.XLI", "us.XLU", "us.XLB"};

// Each call reads the CSV from disk again. Callers that need reuse go through cn_tables.
std::shared_ptr<const Frame> load(const std::string& file) {
  return std::make_shared<const Frame>(
      Frame::read_csv(velora::testing::source_path("data/sample/bars/" + file + ".csv")));
}

const std::map<std::string, std::shared_ptr<const Frame>>& cn_tables() {
  // The function-local static loads all fifteen CN tables once, on the first call. Every later
  // call returns the same map.
  static const auto t = [] {
    std::map<std::string, std::shared_ptr<const Frame>> out;
    for (const char* f : kCn) out[std::string(f).substr(3)] = load(f);
    return out;
  }();
  return t;
}

// The last trading day of every month from January 2021 on, by the 510300 calendar.
std::vector<Timestamp> month_ends() {
  // Month ends come from the 510300 calendar alone. at throws if that table is missing.
  const auto& dates = cn_tables().at("510300")->index().timestamps();
  std::vector<Timestamp> out;
  const Timestamp from = velora::time::make_date(2021, 1, 1);
  // The last row is never taken, because a month end is only known once the next date starts a new
  // "YYYY-MM". For example, 2021-01-29 followed by 2021-02-01 adds 2021-01-29.
  for (std::size_t i = 0; i + 1 < dates.size(); ++i) {
    if (dates[i] < from) continue;
    if (velora::time::format_date(dates[i]).substr(0, 7) != velora::time::format_date(dates[i + 1]).substr(0, 7))
      out.push_back(dates[i]);
  }
  return out;
}

// The check is true when the value already equals its half-even rounding at the given decimals, so
// it proves the producer rounded. NaN is accepted.
bool rounded(const Value& m, const char* key, int decimals) {
  const double x = m.at(key).get<double>();
  return std::isnan(x) || velora::round_half_even(x, decimals) == x;
}

// A complete result map that holds together.
void expect_well_formed(const Value& m, const std::string& where) {
  ASSERT_EQ(m.size(), 77u) << where;
  EXPECT_FALSE(m.contains("category")) << where;
  for (const char* k : {"daily_vol_ratio", "daily_change_pct", "daily_amount_ea", "weekly_vol_ratio",
                        "weekly_change_pct", "weekly_amount_ea", "rs_percentile", "vol_zscore", "range_atr_ratio",
                        "body_ratio"})
    EXPECT_TRUE(rounded(m, k, 2)) << where << " " << k;
  for (const char* k : {"dist_to_support", "dist_to_anchor", "fixed_anchor_price", "ema20_price", "dist_to_ema20",
                        "stop_loss", "take_profit", "rs_slope"})
    EXPECT_TRUE(rounded(m, k, 4)) << where << " " << k;
  EXPECT_TRUE(rounded(m, "vol_percentile", 1)) << where;

  // Each flag must agree with its reason text. An observation additionally requires that the item
  // is not a risk.
  const bool risk = m.at("is_risk").get<bool>();
  EXPECT_EQ(risk, !m.at("risk_reason").get<std::string>().empty()) << where;
  EXPECT_EQ(m.at("is_observation").get<bool>(), !risk && !m.at("observation_reason").get<std::string>().empty()) << where;
  const bool stale = m.at("is_stale").get<bool>();
  EXPECT_EQ(stale, !m.at("stale_reason").get<std::string>().empty()) << where;
  // A stale item must carry tier L2.
  if (stale) EXPECT_EQ(m.at("signal_tier"), "L2") << where;
  const bool b1 = m.at("sig_breakout").get<bool>(), b2 = m.at("sig_oversold").get<bool>(),
             b3 = m.at("sig_adaptrend").get<bool>();
  // The three engine signals drive has_buy_signal, the count of opp_sources, the null state of the
  // recommended engine, and the oversold buy flag.
  EXPECT_EQ(m.at("has_buy_signal").get<bool>(), b1 || b2 || b3) << where;
  EXPECT_EQ(m.at("opp_sources").size(), static_cast<std::size_t>(b1) + b2 + b3) << where;
  EXPECT_EQ(m.at("recommended_strike_engine").is_null(), !(b1 || b2 || b3)) << where;
  EXPECT_EQ(m.at("has_oversold_buy_signal"), b2) << where;
  const Value& tier = m.at("signal_tier");
  EXPECT_TRUE(tier.is_null() || tier == "L1" || tier == "L2" || tier == "L3") << where;
  EXPECT_EQ(m.at("signal_tier_cn"), tier.is_null() ? "无信号" : sr::signal_tier_label(tier.get<std::string>())) << where;
  EXPECT_FALSE(m.at("action_tag").get<std::string>().empty()) << where;
  // Chasing excludes a buy signal, and a pullback excludes a sell signal.
  if (m.at("is_chasing").get<bool>()) EXPECT_FALSE(m.at("has_buy_signal").get<bool>()) << where;
  if (m.at("is_pullback").get<bool>()) EXPECT_FALSE(m.at("has_sell_signal").get<bool>()) << where;
  EXPECT_EQ(m.at("market"), "CN") << where;
}

TEST(RadarMarket, EvaluationsAtMonthEnds) {
  const auto ends = month_ends();
  // More than 40 month ends are needed for the sweep to mean anything.
  ASSERT_GT(ends.size(), 40u);
  std::set<std::string> tags, states;
  std::size_t opportunities = 0, risks = 0, stale = 0, buys = 0;
  for (const Timestamp t : ends) {
    // asof cuts each table at t, so no later bars leak into the evaluation. The cut 510300 table
    // serves as market context.
    const Frame market = cn_tables().at("510300")->asof(t);
    for (const auto& [code, table] : cn_tables()) {
      const Frame df = table->asof(t);
      const Value m = sr::evaluate_setup_radar_item(&df, code, {.frequency = "daily", .market_context_df = &market});
      // Below 20 rows the result is only a category marker, so the well-formed checks are skipped.
      if (df.rows() < 20) {
        EXPECT_EQ(m.at("category"), "INSUFFICIENT_DATA");
        continue;
      }
      expect_well_formed(m, code + "@" + velora::time::format_date(t));
      tags.insert(m.at("action_tag").get<std::string>());
      states.insert(m.at("curr_state_cn").get<std::string>());
      opportunities += m.at("is_opportunity").get<bool>();
      risks += m.at("is_risk").get<bool>();
      stale += m.at("is_stale").get<bool>();
      buys += m.at("has_buy_signal").get<bool>();
    }
  }
  // Real markets visit many branches.
  EXPECT_GE(tags.size(), 6u);
  EXPECT_GE(states.size(), 5u);
  EXPECT_GT(opportunities, 0u);
  EXPECT_GT(risks, 0u);
  EXPECT_GT(buys, 0u);
  (void)stale;
}

TEST(RadarMarket, UsEvaluation) {
  for (const char* f : kUs) {
    const auto df = load(f);
    // US symbols are evaluated without a market context table, and each must still give a full
    // 77-key map marked US.
    const Value m = sr::evaluate_setup_radar_item(df.get(), std::string(f).substr(3), {.frequency = "daily"});
    ASSERT_EQ(m.size(), 77u) << f;
    EXPECT_EQ(m.at("market"), "US") << f;
  }
}

}  // namespace
