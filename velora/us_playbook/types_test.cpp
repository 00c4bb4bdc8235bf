/*
 * Checks the US playbook's public types: the default routing table and its aliases, map lookup and
 * update rules, the routing config record, the category and trend enums, the trade and portfolio
 * records, the parameter defaults and the trend-momentum event. Routing maps are compared by full
 * entry lists, so both content and insertion order are pinned. Records and parameter sets are
 * compared field by field, and copies are shown to own their histories and maps. Parsing accepts
 * only each enum's text values and throws ValueError on anything else.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"

namespace us_playbook_types_test {

namespace up = velora::us_playbook;
using up::USAssetCategory;
using velora::Value;

namespace {

// ---- routing table ------------------------------------------------------------------------

TEST(UsRoutingMap, DefaultHoldsTheFortyEightTickersInTableOrder) {
  // The whole vector is compared at once, so a changed ticker, category or position among the 48
  // entries fails the test.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"SPY", "us_trend"},      {"QQQ", "us_trend"},     {"DIA", "us_trend"},     {"IWM", "us_trend"},
      {"VTI", "us_trend"},      {"XLK", "us_trend"},     {"VGT", "us_trend"},     {"SMH", "us_trend"},
      {"BOTZ", "us_trend"},     {"CIBR", "us_trend"},    {"XLF", "us_trend"},     {"XLI", "us_trend"},
      {"XLY", "us_trend"},      {"XLC", "us_trend"},     {"ITA", "us_trend"},     {"PAVE", "us_trend"},
      {"AIQ", "us_trend"},      {"DRAM", "us_trend"},    {"IBIT", "us_trend"},    {"ARKK", "us_trend"},
      {"ICLN", "us_trend"},     {"XBI", "us_trend"},     {"KRE", "us_trend"},     {"XLV", "us_trend"},
      {"DRIV", "us_trend"},     {"VNQ", "us_trend"},     {"XLP", "us_trend"},     {"XLU", "us_trend"},
      {"XLB", "us_trend"},      {"TLT", "us_reversion"}, {"IEF", "us_reversion"}, {"VGIT", "us_reversion"},
      {"AGG", "us_reversion"},  {"TIP", "us_reversion"}, {"VTIP", "us_reversion"}, {"BND", "us_reversion"},
      {"GLD", "us_channel"},    {"SLV", "us_channel"},   {"USO", "us_channel"},   {"COPX", "us_channel"},
      {"GDX", "us_channel"},    {"URA", "us_channel"},   {"XLE", "us_channel"},   {"SHY", "us_guard"},
      {"BIL", "us_guard"},      {"VGSH", "us_guard"},    {"HYG", "us_guard"},     {"USHY", "us_guard"}};
  EXPECT_EQ(up::DEFAULT_US_ROUTING_MAP.entries(), want);

  // Counts entries per category text: 29 + 7 + 7 + 5 = 48, which matches the table length above.
  std::map<std::string, int> per_class;
  for (const auto& [ticker, category] : up::DEFAULT_US_ROUTING_MAP) ++per_class[category];
  EXPECT_EQ(per_class, (std::map<std::string, int>{
                           {"us_trend", 29}, {"us_reversion", 7}, {"us_channel", 7}, {"us_guard", 5}}));
}

// Address comparisons show the names alias one object rather than holding equal copies;
// effective_to has no value, so no end date is set.
TEST(UsRoutingMap, OneObjectUnderThreeNames) {
  EXPECT_EQ(&up::DEFAULT_US_ROUTING_MAP, &up::US_ETF_ROUTING_MAP);
  EXPECT_EQ(&up::DEFAULT_US_ROUTING_MAP, &up::DEFAULT_US_ROUTING_CONFIG.routing_map);
  EXPECT_EQ(&up::DEFAULT_US_ROUTING_CONFIG, &up::default_us_routing_config());
  EXPECT_EQ(up::DEFAULT_US_ROUTING_CONFIG.version, "v1.0-canonical");
  EXPECT_EQ(up::DEFAULT_US_ROUTING_CONFIG.effective_from, "2020-01-01");
  EXPECT_FALSE(up::DEFAULT_US_ROUTING_CONFIG.effective_to.has_value());
}

// A nullptr category marks a ticker that must not be found.
TEST(UsRoutingMap, LookupsAreExactAndCaseSensitive) {
  struct Case {
    const char* ticker;
    const char* category;  // nullptr: not a key
  };
  // The negative cases show lookups do no case folding and strip no "US." or "US_" prefix, and
  // that the empty string is not a key.
  for (const Case& c : std::vector<Case>{{"SPY", "us_trend"},
                                         {"TLT", "us_reversion"},
                                         {"XLE", "us_channel"},
                                         {"USHY", "us_guard"},
                                         {"spy", nullptr},
                                         {"US.SPY", nullptr},
                                         {"US_SPY", nullptr},
                                         {"XLRE", nullptr},
                                         {"", nullptr}}) {
    // find yields a pointer to the stored category text, or nullptr when the ticker is absent.
    const std::string* found = up::DEFAULT_US_ROUTING_MAP.find(c.ticker);
    if (c.category == nullptr) {
      EXPECT_EQ(found, nullptr) << c.ticker;
    } else {
      // ASSERT rather than EXPECT, so a missing key stops the case before the dereference below.
      ASSERT_NE(found, nullptr) << c.ticker;
      EXPECT_EQ(*found, c.category) << c.ticker;
    }
  }
}

TEST(UsRoutingMap, SetAppendsOrReplacesInPlaceAndKeepsCustomTexts) {
  // Entries given as enum members are stored as their value texts, as the expected entries below
  // show.
  up::USRoutingMap m{{"SPY", USAssetCategory::MOMENTUM_TREND}, {"TLT", USAssetCategory::CN_REVERSION}};
  m.set("BNDX", "us_bond");  // a text no member has is stored as it is
  // Replacing an existing key keeps its slot: SPY stays first with its new text "us_guard", while
  // the new key BNDX is appended after TLT.
  m.set("SPY", USAssetCategory::LOW_VOL_GUARD);
  EXPECT_EQ(m.entries(), (std::vector<up::USRoutingMap::Entry>{
                             {"SPY", "us_guard"}, {"TLT", "us_reversion"}, {"BNDX", "us_bond"}}));
  EXPECT_EQ(*m.find("BNDX"), "us_bond");
  // The map keeps any text, but parsing it back into the enum rejects a text that no member has.
  EXPECT_THROW(up::parse_us_asset_category(*m.find("BNDX")), velora::ValueError);
}

// A default-constructed config has the canonical version and start date but an empty map, unlike
// DEFAULT_US_ROUTING_CONFIG.
TEST(UsRoutingConfig, DefaultRecordsOwnTheirMapsAndCompareEqual) {
  up::USRoutingConfig a, b;
  EXPECT_EQ(a.version, "v1.0-canonical");
  EXPECT_EQ(a.effective_from, "2020-01-01");
  EXPECT_EQ(a.effective_to, std::nullopt);
  EXPECT_TRUE(a.routing_map.empty());
  EXPECT_EQ(a, b);
  // Changing a's map leaves b's map empty, so each record owns its map, and equality includes the
  // map.
  a.routing_map.set("SPY", USAssetCategory::MOMENTUM_TREND);
  EXPECT_TRUE(b.routing_map.empty());
  EXPECT_NE(a, b);
}

// ---- enumerations -------------------------------------------------------------------------

TEST(UsAssetCategory, ValuesNamesAndLookups) {
  // Cases are listed in declaration order, so index i must match US_ASSET_CATEGORIES[i].
  struct Case {
    USAssetCategory member;
    const char* name;
    const char* value;
  };
  const std::vector<Case> cases = {{USAssetCategory::MOMENTUM_TREND, "MOMENTUM_TREND", "us_trend"},
                                   {USAssetCategory::CN_REVERSION, "CN_REVERSION", "us_reversion"},
                                   {USAssetCategory::CYCLE_CHANNEL, "CYCLE_CHANNEL", "us_channel"},
                                   {USAssetCategory::LOW_VOL_GUARD, "LOW_VOL_GUARD", "us_guard"}};
  ASSERT_EQ(up::US_ASSET_CATEGORIES.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(up::US_ASSET_CATEGORIES[i], c.member);
    EXPECT_EQ(up::name(c.member), c.name);
    EXPECT_EQ(up::value(c.member), c.value);
    // Comparing a member with text matches its value, not its name; parse follows the same rule,
    // so parsing a name throws.
    EXPECT_TRUE(c.member == std::string_view(c.value));
    EXPECT_FALSE(c.member == std::string_view(c.name));
    EXPECT_EQ(up::parse_us_asset_category(c.value), c.member);
    EXPECT_THROW(up::parse_us_asset_category(c.name), velora::ValueError) << c.name;
  }
  // The message quotes the rejected input and names the enum type.
  try {
    up::parse_us_asset_category("LOW_VOL_GUARD");
    FAIL();
  } catch (const velora::ValueError& e) {
    EXPECT_STREQ(e.what(), "'LOW_VOL_GUARD' is not a valid USAssetCategory");
  }
}

TEST(UsTrendEnums, TextValuesAreTheNames) {
  // For these enums the text is the member name itself, and repr prefixes the type name and a dot.
  EXPECT_TRUE(up::USTrendSignalType(up::USTrendSignalType::HARD_STOP) == std::string_view("HARD_STOP"));
  EXPECT_EQ(up::USTrendSignalType::parse("MACRO_RISK_OFF"), up::USTrendSignalType::MACRO_RISK_OFF);
  EXPECT_EQ(up::USTrendSignalType(up::USTrendSignalType::PROFIT_LOCK).repr(), "USTrendSignalType.PROFIT_LOCK");
  EXPECT_EQ(up::USRotationQuadrant::parse("RECOVERING"), up::USRotationQuadrant::RECOVERING);
  EXPECT_EQ(up::USRotationQuadrant(up::USRotationQuadrant::LEADING).repr(), "USRotationQuadrant.LEADING");
  // Parsing is case sensitive: "leading" is not the member LEADING.
  EXPECT_THROW(up::USRotationQuadrant::parse("leading"), velora::ValueError);
}

// ---- records ------------------------------------------------------------------------------

TEST(UsRecords, TradeSignalDatesDefaultEmpty) {
  // Fields are given in declaration order; the two signal-date fields are left out and default to
  // empty text.
  const up::USTrendTrade t{"SPY", "2024-01-02", 470.0, "2024-02-01", 480.0,
                           up::USTrendSignalType::TRAILING_STOP, "吊灯止损", 2.13, 22, 4.0};
  EXPECT_EQ(t.signal_date, "");
  EXPECT_EQ(t.exit_signal_date, "");
  // A copy compares equal, and changing one field breaks equality, so == compares field by field.
  up::USTrendTrade u = t;
  EXPECT_EQ(t, u);
  u.exit_signal_date = "2024-01-31";
  EXPECT_NE(t, u);
}

TEST(UsRecords, PortfolioResultsOwnTheirHistories) {
  // turnover_rate_annual is not given and defaults to 0.0; the equity series holds a NaN to test
  // equality on missing values.
  up::USPortfolioBacktestResult a{"M", 3, 100000.0, velora::Series(std::vector<double>{1.0, std::nan("")}),
                                  5.0, 0.1, 1.2, -8.0, 12};
  up::USPortfolioBacktestResult b = a;
  EXPECT_EQ(a.turnover_rate_annual, 0.0);
  EXPECT_EQ(a, b);  // a missing equity value equals itself
  // The rebalance history is copied with the record, so appending to a leaves b empty.
  a.rebalance_history.push_back({"2024-01-31", "2024-02-01", {"XLK"}, {{"XLK", 1.0}}, 0.0, 1.0});
  EXPECT_TRUE(b.rebalance_history.empty());
  EXPECT_NE(a, b);
}

// ---- parameter sets -----------------------------------------------------------------------

TEST(UsParams, DefaultsAndFieldWiseEquality) {
  // Default parameters; the designated initializer below changes only trailing_atr_mult and is
  // enough to make the sets unequal.
  const up::USTrendParams t;
  EXPECT_EQ(t.donchian_period, 20);
  EXPECT_EQ(t.ema_fast_period, 20);
  EXPECT_EQ(t.sma_mid_period, 50);
  EXPECT_EQ(t.sma_trend_period, 200);
  EXPECT_EQ(t.trailing_atr_mult, 3.4);
  EXPECT_TRUE(t.enable_rs_filter);
  EXPECT_FALSE(t.enable_heat_filter);
  EXPECT_EQ(t, up::USTrendParams{});
  EXPECT_NE(t, up::USTrendParams{.trailing_atr_mult = 3.0});

  const up::USCycleChannelParams c;
  EXPECT_EQ(c.donchian_period, t.donchian_period);
  EXPECT_EQ(c.trailing_atr_mult, 3.5);
  // The cycle-channel cooldown tiers equal the trend defaults, and the values are 2, 8, 3 and 25.
  EXPECT_EQ((std::array{c.cooldown_loss_tier1, c.cooldown_bars_tier1, c.cooldown_loss_tier2, c.cooldown_bars_tier2}),
            (std::array{t.cooldown_loss_tier1, t.cooldown_bars_tier1, t.cooldown_loss_tier2, t.cooldown_bars_tier2}));
  EXPECT_EQ((std::array<std::int64_t, 4>{2, 8, 3, 25}),
            (std::array{c.cooldown_loss_tier1, c.cooldown_bars_tier1, c.cooldown_loss_tier2, c.cooldown_bars_tier2}));

  // The first field is sma_trend_period; the other fields keep their defaults.
  const up::USLowVolGuardParams g{100};
  EXPECT_EQ(g.sma_trend_period, 100);
  EXPECT_EQ(g.sma_filter_period, 20);
  EXPECT_EQ(g.rebalance_tolerance_pct, 0.002);

  EXPECT_EQ(up::USReversionPairParams{}.lower_band_buffer, 1.005);
}

// ---- the trend-momentum event -------------------------------------------------------------

TEST(UsTrendMomentumSignal, DefaultsAreItsOwnIdentity) {
  // A default event carries its own strategy identity, a fixed list of 12 keys in this order, and
  // neutral values.
  const up::USTrendMomentumSignal s;
  EXPECT_EQ(s.type_name(), "USTrendMomentumSignal");
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"strategy_id", "strategy_name", "symbol", "date", "buy_signal",
                                                "sell_signal", "signal_tier", "stop_loss", "take_profit", "reason",
                                                "state", "details"}));
  EXPECT_EQ(s.strategy_id(), "US_TREND_MOMENTUM");
  EXPECT_EQ(s.strategy_name(), "美股动量趋势骑浪策略");
  EXPECT_EQ(s.symbol(), "TARGET");
  EXPECT_EQ(s.date(), "");
  EXPECT_FALSE(s.buy_signal());
  EXPECT_FALSE(s.sell_signal());
  // An unset tier is nullopt through its accessor and reads as null through the key lookup.
  EXPECT_EQ(s.signal_tier(), std::nullopt);
  EXPECT_TRUE(s["signal_tier"].is_null());
  EXPECT_EQ(s.stop_loss(), 0.0);
  EXPECT_EQ(s.take_profit(), 0.0);
  EXPECT_EQ(s.reason(), "");
  EXPECT_EQ(s.state(), "NONE");
  EXPECT_EQ(s.details(), Value::object());
}

TEST(UsTrendMomentumSignal, ConstructionCases) {
  const Value empty = Value::object();
  // details is held by the event, not aliased: its address differs from the argument's.
  const up::USTrendMomentumSignal a({.details = &empty});
  EXPECT_NE(&a.details(), &empty);
  EXPECT_EQ(a.details(), Value::object());

  // A NaN stop_loss is stored as 0.0, and the integer take_profit 105 is stored as a float.
  const up::USTrendMomentumSignal b({.stop_loss = std::numeric_limits<double>::quiet_NaN(), .take_profit = 105});
  EXPECT_EQ(b.stop_loss(), 0.0);
  EXPECT_TRUE(b["take_profit"].is_number_float());
  EXPECT_EQ(b.take_profit(), 105.0);

  const Value details = {{"ema10", 1.5}};
  const Value extras = {{"note", "x"}};
  // Extra keys are appended after the 12 fixed keys.
  const up::USTrendMomentumSignal c({.symbol = "QQQ", .signal_tier = "L2", .details = &details}, &extras);
  EXPECT_EQ(c.symbol(), "QQQ");
  EXPECT_EQ(c.signal_tier(), "L2");
  EXPECT_EQ(c.details(), details);
  EXPECT_EQ(c.keys().back(), "note");

  // details must be an object; an array throws a TypeError whose message names "details".
  const Value list = Value::array();
  try {
    up::USTrendMomentumSignal bad({.details = &list});
    FAIL();
  } catch (const velora::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("details"), std::string::npos) << e.what();
  }
  // Extras may not repeat a fixed key; the message names the repeated argument.
  const Value twice = {{"state", "X"}};
  try {
    up::USTrendMomentumSignal bad({}, &twice);
    FAIL();
  } catch (const velora::TypeError& e) {
    EXPECT_STREQ(e.what(), "USTrendMomentumSignal() got multiple values for argument 'state'");
  }
}

}  // namespace

}  // namespace us_playbook_types_test
