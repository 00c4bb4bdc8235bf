/*
 * Checks get_etf_profile against fixed expected profiles. Trimming covers ASCII and wide spaces,
 * and matching is exact, so prefixed, suffixed, shortened or zero-padded codes fall back to the
 * default. Every listed code gets its group, no code is listed twice, and the benchmark table
 * keeps its content and order.
 */
#include "velora/etf_profile.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "velora/core/value.hpp"

namespace etf_profile_test {

namespace ep = velora::etf_profile;
using velora::Value;

namespace {

// One expected profile; the threshold is a Value so that both a number and null can be expressed.
struct Expected {
  const char* asset_class;
  Value drawdown_threshold;
  bool requires_bear_market;
  double vol_penalty_multiplier;
};

const Expected kDividend{"Dividend/Value", -0.15, true, 0.8};
const Expected kHighBeta{"High Beta/Tech", -0.3, false, 1.0};
const Expected kBroad{"Broad Market", nullptr, true, 0.8};
const Expected kDefault{"Default", nullptr, true, 0.8};

// Checks the exact key list and key order, then every value. The multiplier, and a non-null
// threshold, must be stored as a float, so 1.0 must not come back as the integer 1.
void expect_profile(const Value& p, const Expected& e, const std::string& symbol) {
  SCOPED_TRACE("symbol '" + symbol + "'");
  ASSERT_TRUE(p.is_object());
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"asset_class", "drawdown_threshold",
                                            "engine2_requires_bear_market",
                                            "vol_penalty_multiplier"}));
  EXPECT_EQ(p["asset_class"], e.asset_class);
  EXPECT_EQ(p["drawdown_threshold"], e.drawdown_threshold);
  EXPECT_EQ(p["engine2_requires_bear_market"], e.requires_bear_market);
  ASSERT_TRUE(p["vol_penalty_multiplier"].is_number_float());
  EXPECT_EQ(p["vol_penalty_multiplier"].get<double>(), e.vol_penalty_multiplier);
  if (!e.drawdown_threshold.is_null()) {
    EXPECT_TRUE(p["drawdown_threshold"].is_number_float());
  }
}

}  // namespace

TEST(EtfProfile, ProfilesByCode) {
  // Each symbol paired with the profile it must produce, covering both padded matches and near
  // misses.
  const std::vector<std::pair<std::string, const Expected*>> cases = {
      {"510300", &kBroad},
      {" 588000 ", &kHighBeta},
      {"\t512800\n", &kDividend},
      {"\xe3\x80\x80" "515220" "\xc2\xa0", &kDividend},  // ideographic / no-break spaces
      {"159781", &kBroad},
      {"515790", &kHighBeta},
      {"512200", &kDividend},
      {"", &kDefault},
      {"   ", &kDefault},
      {"sh.510300", &kDefault},
      {"510300.SH", &kDefault},
      {"510300.sh", &kDefault},
      {"SH510300", &kDefault},
      {"10300", &kDefault},   // no leading zero added
      {"0510300", &kDefault},
      {"159915", &kDefault},  // a benchmark fund outside every group
      {"SPY", &kDefault},
  };
  for (const auto& [symbol, expected] : cases) expect_profile(ep::get_etf_profile(symbol), *expected, symbol);
  expect_profile(ep::_default_config(), kDefault, "<default>");
}

TEST(EtfProfile, EveryListedCodeGetsItsGroup) {
  for (auto c : ep::DIVIDEND_VALUE) expect_profile(ep::get_etf_profile(c), kDividend, std::string(c));
  for (auto c : ep::HIGH_BETA) expect_profile(ep::get_etf_profile(c), kHighBeta, std::string(c));
  for (auto c : ep::BROAD_MARKET) expect_profile(ep::get_etf_profile(c), kBroad, std::string(c));
  // The set drops duplicates, so its size equals 8 + 17 + 9 = 34 only when no code is listed in
  // two groups.
  std::set<std::string_view> all;
  all.insert(ep::DIVIDEND_VALUE.begin(), ep::DIVIDEND_VALUE.end());
  all.insert(ep::HIGH_BETA.begin(), ep::HIGH_BETA.end());
  all.insert(ep::BROAD_MARKET.begin(), ep::BROAD_MARKET.end());
  EXPECT_EQ(all.size(), 8u + 17u + 9u) << "a code stands in two groups";
}

TEST(EtfProfile, CoreBenchmarks) {
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"510300", "沪深300ETF"}, {"510500", "中证500ETF"}, {"512100", "中证1000ETF"}, {"159915", "创业板ETF"},
      {"512880", "证券ETF"},    {"512800", "银行ETF"},    {"518880", "黄金ETF"},     {"513100", "纳指ETF"}};
  // Compared as vectors, so the order of the table matters as well as its content.
  EXPECT_EQ(std::vector(ep::CORE_BENCHMARK_ETFS.begin(), ep::CORE_BENCHMARK_ETFS.end()), expected);
  // The table is independent of the groups.
  EXPECT_EQ(ep::get_etf_profile("512800")["asset_class"], "Dividend/Value");
  // 518880 is a benchmark but belongs to no group, so it gets the default; 512800 is in both the
  // benchmark table and the dividend group.
  EXPECT_EQ(ep::get_etf_profile("518880")["asset_class"], "Default");
}

}  // namespace etf_profile_test
