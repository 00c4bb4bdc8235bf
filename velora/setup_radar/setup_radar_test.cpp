/*
 * Exercises the setup_radar module's public pieces through gtest, each test building its own
 * values from scratch. It covers the default profile and its constants, and the tier, state and
 * quadrant lookup tables. It also covers market and asset-type inference from symbol text, the
 * SetupRadarItem's dictionary view, and the builder that makes an item from a Value map. The last
 * test checks how the digest lays out its columns when alerts are switched on or off.
 */
#include "velora/setup_radar.hpp"

#include <gtest/gtest.h>

#include "velora/_basis.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace setup_radar_test {

namespace sr = velora::setup_radar;
using velora::Value;

namespace {

TEST(RadarProfile, DefaultsAndCopies) {
  sr::SetupRadarProfile p;
  EXPECT_EQ(p, sr::DEFAULT_RADAR_PROFILE);
  EXPECT_EQ(p.min_bars_required, 20);
  EXPECT_EQ(p.stale_breakout_max_bars, 3);
  EXPECT_EQ(p.min_pct_change, 0.0);
  sr::SetupRadarProfile changed = sr::DEFAULT_RADAR_PROFILE;
  changed.min_vol_ratio = 2.0;
  EXPECT_EQ(sr::DEFAULT_RADAR_PROFILE.min_vol_ratio, 1.5);
  EXPECT_NE(changed, sr::DEFAULT_RADAR_PROFILE);
  // Multiplying and dividing by AMOUNT_DIVISOR leaves 2.5, so the default weekly amount floor is
  // expected to read exactly 2.5.
  EXPECT_EQ(2.5 * sr::AMOUNT_DIVISOR / sr::AMOUNT_DIVISOR, p.min_amount_ea_weekly);
}

TEST(RadarTables, LabelsAndSets) {
  EXPECT_EQ(sr::signal_tier_label(std::nullopt), "无信号");
  EXPECT_EQ(sr::signal_tier_label(std::string("L2")), "企稳/突破观察");
  EXPECT_EQ(sr::signal_tier_priority(std::nullopt), 0);
  EXPECT_LT(sr::signal_tier_priority(std::nullopt), sr::signal_tier_priority(std::string("L1")));
  const Value& prev = sr::RADAR_PREV_STATE_DEDUCTION();
  EXPECT_EQ(prev.size(), 11u);
  EXPECT_EQ(prev["RIGHT_ACTIVE"], "右侧确认");
  EXPECT_EQ(prev["FAILED"], "右侧确认");
  EXPECT_EQ(prev["RIGHT_CONFIRMED"], "筑底成熟");
  EXPECT_EQ(prev["STARTUP_PREHEAT"], "筑底成熟");
  EXPECT_EQ(prev["BOTTOM_FAILED"], "筑底观察");
  EXPECT_EQ(prev["CANDIDATE"], "筑底观察");
  EXPECT_FALSE(prev.contains("BASE"));
  EXPECT_EQ(sr::QUADRANT_SCORE_BOOST()["RECOVERING"], 2.0);
  EXPECT_EQ(sr::QUADRANT_SCORE_BOOST()["LEADING"], 1.5);
  EXPECT_TRUE(sr::is_us_core_etf("SPY"));
  EXPECT_FALSE(sr::is_us_core_etf("510300"));
  EXPECT_FALSE(sr::is_us_core_etf("SHOP"));
  EXPECT_EQ(sr::US_CORE_ETFS().size(), 23u);
  // The addresses are compared, so the radar's label table must be the very same object as
  // _basis's table, not a copy of it.
  EXPECT_EQ(&sr::RADAR_STATE_LABELS(), &velora::_basis::STATE_LABELS());
}

struct MarketCase {
  const char* symbol;
  std::optional<std::string_view> explicit_market;
  const char* want;
};

TEST(RadarInference, Market) {
  // An explicit market of "us" or "cn" in any case overrides inference, while "auto", "" and "HK"
  // fall back to it. Digit codes with or without exchange prefix or suffix, full-width digits, the
  // empty text, "BRK.B" and "BRK-B" are expected as CN. Letter tickers, including lower-case or
  // padded ones, and "贵州茅台" are expected as US.
  const MarketCase cases[] = {
      {"510300", {}, "CN"},     {"510300.SH", {}, "CN"}, {"SH.510300", {}, "CN"},   {"SZ000001", {}, "CN"},
      {"SH600519", {}, "CN"},   {"sh600519", {}, "CN"},  {"sz.000001", {}, "CN"},   {"12345", {}, "CN"},
      {"SH12345", {}, "CN"},    {"SPY", {}, "US"},       {"shop", {}, "US"},        {"US.SPY", {}, "US"},
      {"QQQ.US", {}, "US"},     {"贵州茅台", {}, "US"},  {"BRK.B", {}, "CN"},       {"BRK-B", {}, "CN"},
      {"", {}, "CN"},           {"５１０３００", {}, "CN"}, {" spy ", {}, "US"},
      {"510300", "us", "US"},   {"SPY", "cn", "CN"},     {"SPY", "auto", "US"},     {"510300", "", "CN"},
      {"SPY", "HK", "US"},
  };
  // The symbol and the explicit market, or "none", are streamed into the failure message so a
  // broken case can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(sr::infer_market_for_symbol(c.symbol, c.explicit_market), c.want)
        << c.symbol << " / " << c.explicit_market.value_or("none");
}

TEST(RadarInference, AssetType) {
  // A "stock." or "A股-" prefix forces stock, and an "ETF." or "etf" marker forces etf, whatever
  // the digits are. Otherwise six-digit codes such as 510300, 159915, 161725 and 180101 are etf,
  // and other six-digit codes are stock. US core ETFs are etf, while NVDA and SHY are stock. Five
  // digits, empty text and blanks all give stock.
  const std::pair<const char*, const char*> cases[] = {
      {"510300", "etf"},     {"sz.159915", "etf"},   {"159915.SZ", "etf"},  {"161725", "etf"},
      {"180101", "etf"},     {"SH600519", "stock"},  {"000001", "stock"},   {"430001", "stock"},
      {"stock.510300", "stock"}, {"A股-510300", "stock"}, {"ETF.600519", "etf"}, {"x美股etf-abc", "etf"},
      {"SPY", "etf"},        {"us.QQQ", "etf"},      {"QQQ.US", "etf"},     {"美股-TLT", "etf"},
      {"NVDA", "stock"},     {"SHY", "stock"},       {"12345", "stock"},    {"", "stock"},
      {"   ", "stock"},      {"５１０３００", "etf"},
  };
  for (const auto& [symbol, want] : cases) EXPECT_EQ(sr::infer_asset_type_from_symbol(symbol), want) << symbol;
}

TEST(RadarInference, StateLabels) {
  EXPECT_EQ(sr::get_radar_state_cn("FAILED"), velora::_basis::get_state_label_cn("FAILED"));
  EXPECT_EQ(sr::deduce_radar_prev_state_cn("RIGHT_ACTIVE"), velora::_basis::get_state_label_cn("右侧确认"));
  EXPECT_EQ(sr::deduce_radar_prev_state_cn("BASE"), velora::_basis::get_state_label_cn("观察阶段"));
}

TEST(RadarItem, DefaultsLookupsAndKeys) {
  // An empty market argument leaves the market to inference, which gives CN for 510300.
  sr::SetupRadarItem item("510300", "");
  EXPECT_EQ(item.frequency, "weekly");
  EXPECT_EQ(item.market, "CN");
  EXPECT_FALSE(item.signal_tier);
  EXPECT_EQ(item.signal_tier_cn, "无信号");
  EXPECT_EQ(item.quadrant, "UNKNOWN");
  EXPECT_EQ(item.quadrant_cn, "未分类");
  EXPECT_EQ(item.grade, "C");
  EXPECT_EQ(item.grade_dimension, "actionability");
  EXPECT_EQ(item.oversold_status, "NONE");
  EXPECT_EQ(item.vol_anomaly_type, "NONE");
  EXPECT_EQ(item.vol_anomaly_cn, "正常量能");
  EXPECT_EQ(item.vol_ratio, 1.0);
  EXPECT_EQ(item.daily_vol_ratio, 1.0);
  EXPECT_EQ(item.weekly_vol_ratio, 1.0);
  EXPECT_EQ(item.rs_percentile, 50.0);
  EXPECT_EQ(item.vol_percentile, 50.0);
  EXPECT_EQ(item.range_atr_ratio, 1.0);
  EXPECT_EQ(item.body_ratio, 0.5);
  EXPECT_FALSE(item.vezo_score);

  // Pushing onto one item's opp_sources must leave another item's list empty, so the default list
  // is not shared between items.
  sr::SetupRadarItem other("510500", "");
  item.opp_sources.push_back("ENGINE1");
  EXPECT_TRUE(other.opp_sources.empty());

  item.curr_state = "右侧确认";
  // curr_state_cn is a derived key that mirrors curr_state rather than a stored field.
  EXPECT_EQ(item.at("curr_state_cn"), item.at("curr_state"));
  EXPECT_TRUE(item.contains("curr_state_cn"));
  EXPECT_TRUE(item.to_dict().contains("curr_state_cn"));
  // take_profit is not an item key: at throws, get returns the fallback, and contains is false.
  EXPECT_THROW(item.at("take_profit"), velora::KeyError);
  EXPECT_EQ(item.get("take_profit", Value(0.0)), 0.0);
  EXPECT_FALSE(item.contains("take_profit"));
  // For a present key, get returns the stored null and ignores the fallback.
  EXPECT_TRUE(item.get("signal_tier", Value("L1")).is_null());
  // Key lookup is exact: case differences and leading blanks are not normalised.
  EXPECT_THROW(item.at("Symbol"), velora::KeyError);
  EXPECT_THROW(item.at(" symbol"), velora::KeyError);

  const auto keys = item.keys();
  // There are 73 keys in fixed order: "symbol" first and the two derived _cn keys last.
  ASSERT_EQ(keys.size(), 73u);
  EXPECT_EQ(keys.front(), "symbol");
  EXPECT_EQ(keys[71], "curr_state_cn");
  EXPECT_EQ(keys[72], "prev_state_cn");
  EXPECT_EQ(item.values().size(), 73u);

  // The to_dict snapshot must not follow later writes. grade sits at index 54 in values() and in
  // items().
  const Value before = item.to_dict();
  item.grade = "A";
  EXPECT_EQ(item.at("grade"), "A");
  EXPECT_EQ(item.get("grade"), "A");
  EXPECT_EQ(item.to_dict()["grade"], "A");
  EXPECT_EQ(item.values()[54], "A");
  EXPECT_EQ(item.items()[54].first, "grade");
  EXPECT_EQ(before["grade"], "C");
  EXPECT_EQ(before["opp_sources"], Value::array({"ENGINE1"}));
}

TEST(RadarItemBuilder, EmptyMapGivesDefaults) {
  // An empty object yields an item equal to one constructed with an empty symbol and an empty
  // market.
  const sr::SetupRadarItem item = sr::_build_radar_item(Value::object());
  sr::SetupRadarItem want("", "");
  EXPECT_EQ(item, want);
}

TEST(RadarItemBuilder, Conversions) {
  // This map mixes types on purpose. A null float becomes 0.0, the integer 7 becomes the text "7",
  // and "6.5" is parsed to a number. The truthy 1 becomes true and the empty text becomes false.
  // Null lists and null texts become empty. curr_state_cn takes precedence over curr_state, and
  // the unknown key side_state is dropped.
  Value map = {{"symbol", "510300"}, {"curr_state_cn", "右侧确认"}, {"curr_state", "RIGHT_ACTIVE"},
               {"prev_state", "CANDIDATE"}, {"oversold_drawdown", nullptr}, {"oversold_bottom_score", 0},
               {"opp_sources", {"ENGINE1", "ENGINE3"}}, {"frequency", 7}, {"tech_score", "6.5"},
               {"has_buy_signal", 1}, {"is_risk", ""}, {"signal_tier", "L3"}, {"vezo_score", 88},
               {"oversold_weekly_signals", nullptr}, {"oversold_entry_mode", nullptr},
               {"side_state", "RIGHT_ACTIVE"}, {"priority_score", 3}};
  const Value original = map;
  sr::SetupRadarItem item = sr::_build_radar_item(map);
  EXPECT_EQ(item.symbol, "510300");
  EXPECT_EQ(item.curr_state, "右侧确认");
  EXPECT_EQ(item.prev_state, "CANDIDATE");
  EXPECT_EQ(item.oversold_drawdown, 0.0);
  EXPECT_EQ(item.frequency, "7");
  EXPECT_EQ(item.tech_score, 6.5);
  EXPECT_TRUE(item.has_buy_signal);
  EXPECT_FALSE(item.is_risk);
  EXPECT_EQ(item.signal_tier, "L3");
  EXPECT_EQ(item.vezo_score, 88.0);
  EXPECT_EQ(item.priority_score, 3.0);
  EXPECT_TRUE(item.oversold_weekly_signals.empty());
  EXPECT_EQ(item.oversold_entry_mode, "");
  EXPECT_FALSE(item.contains("side_state"));
  item.opp_sources.push_back("ENGINE2");
  // The input map must be unchanged after the item is built and mutated, so the builder copies out
  // of it.
  EXPECT_EQ(map, original);
}

TEST(RadarItemBuilder, Failures) {
  EXPECT_THROW(sr::_build_radar_item(Value::array()), velora::TypeError);
  EXPECT_THROW(sr::_build_radar_item(Value{{"tech_score", nullptr}}), velora::TypeError);
  EXPECT_THROW(sr::_build_radar_item(Value{{"tech_score", "high"}}), velora::ValueError);
  EXPECT_THROW(sr::_build_radar_item(Value{{"opp_sources", nullptr}}), velora::TypeError);
}

TEST(RadarDigest, ColumnModes) {
  // With alerts included there are four column pointers, and alert_list is second. Turning alerts
  // off removes it, so opp_list moves into index 1.
  sr::SetupRadarDigest d{.as_of_date = "2024-01-05"};
  EXPECT_EQ(d.columns().size(), 4u);
  EXPECT_EQ(d.columns()[1], &d.alert_list);
  d.include_alerts = false;
  ASSERT_EQ(d.columns().size(), 3u);
  EXPECT_EQ(d.columns()[1], &d.opp_list);
}

}  // namespace

}  // namespace setup_radar_test
