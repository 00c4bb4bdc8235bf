// The oversold check over the real histories of data/sample (credited in its README).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/oversold_basing/test_helpers.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::oversold_basing {
namespace {

using namespace test;

std::vector<std::string> expected_keys(const Value& r) {
  std::vector<std::string> k = {"status", "is_oversold", "is_weekly_stabilized", "weekly_bottom_score", "drawdown_pct"};
  if (r.contains("rebound_from_low")) k.push_back("rebound_from_low");
  for (const char* s : {"weekly_signals", "daily_signals", "reasons", "metadata"}) k.push_back(s);
  return k;
}

void expect_consistent(const Value& r, const std::string& label) {
  ASSERT_EQ(keys(r), expected_keys(r)) << label;
  const std::string status = r["status"];
  const bool oversold = r["is_oversold"], stabilised = r["is_weekly_stabilized"];
  if (status == "TRIGGERED" || status == "WAITING_DAILY") {
    EXPECT_TRUE(oversold && stabilised) << label;
    EXPECT_TRUE(r.contains("rebound_from_low")) << label;
  } else if (status == "OVERSOLD_ALERT") {
    EXPECT_TRUE(oversold && !stabilised) << label;
  } else {
    ASSERT_EQ(status, "NONE") << label;
    EXPECT_FALSE(stabilised) << label;
  }
  EXPECT_LE(r["drawdown_pct"].get<double>(), 0.0) << label;
  EXPECT_LE(r["weekly_bottom_score"].get<double>(), 10.0) << label;
  EXPECT_EQ(r["reasons"].size(), 1u + (status == "NONE" && r["reasons"].size() == 2)) << label;
}

class OversoldMarket : public ::testing::TestWithParam<const char*> {};

TEST_P(OversoldMarket, EveryFridayIsWellFormedAndAsofEqualsTheCut) {
  const Frame bars = Frame::read_csv(velora::testing::source_path(std::string("data/sample/bars/") + GetParam() + ".csv"));
  const auto& idx = bars.index().timestamps();
  int seen[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (time::weekday(idx[i]) != 4) continue;
    const std::string asof = time::format_date(idx[i]);
    const Value r = check_oversold_stabilized(bars, {.asset_type = "etf", .asof = asof});
    const std::string label = std::string(GetParam()) + " " + asof;
    expect_consistent(r, label);
    const Frame cut = bars.head(i + 1);
    const Value c = check_oversold_stabilized(cut, {.asset_type = "etf"});
    ASSERT_EQ(r.dump(), c.dump()) << label;
    const std::string s = r["status"];
    seen[s == "NONE" ? 0 : s == "OVERSOLD_ALERT" ? 1 : s == "WAITING_DAILY" ? 2 : 3] += 1;
  }
  // Seven years of an A-share ETF pass through more than one state.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1] + seen[2] + seen[3], 0);
}

INSTANTIATE_TEST_SUITE_P(SampleEtfs, OversoldMarket,
                         ::testing::Values("sh.510300", "sh.512480", "sh.515220", "sh.588000", "sz.159915"));

TEST(OversoldMarketWeekly, WeeklyBarsAsTheMainTable) {
  const Frame daily = Frame::read_csv(velora::testing::source_path("data/sample/bars/sh.510300.csv"));
  const Frame bars = weekly_tide::_completed_weekly(weekly_tide::_prepare_daily(daily, std::nullopt), true);
  const auto& idx = bars.index().timestamps();
  for (std::size_t i = 12; i < idx.size(); ++i) {
    const Value r = check_oversold_stabilized(bars.head(i + 1), {.asset_type = "etf"});
    const std::string label = time::format_date(idx[i]);
    expect_consistent(r, label);
    for (const auto& code : r["daily_signals"]) {
      EXPECT_NE(code, "V_REVERSAL_FAST_TRACK") << label;
      EXPECT_NE(code, "EARLY_BIRD_SNIPE") << label;
    }
    EXPECT_FALSE(r["metadata"].contains("ema20_daily")) << label;
  }
}

}  // namespace
}  // namespace velora::oversold_basing
