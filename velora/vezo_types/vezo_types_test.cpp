/*
 * Checks the zone table, the two record types and code normalisation through their public
 * functions. The item helper fills nine rank-item fields and leaves the rest at their defaults.
 * The snapshot helper takes temperature and zone separately, so tests can pair them
 * inconsistently, and draws zone_name and advice from the table. Cases are kept in tables, and
 * each expectation streams its input on failure.
 */
#include "velora/vezo_types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace vezo_types_test {

namespace vt = velora::vezo_types;
using vt::VezoZone;

namespace {

TEST(VezoZone, FromTemperatureBoundsBelongToTheColderZone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Covers both sides of each bound: 20.0 stays ICE_COLD while 20.0001 moves up. Values below 0 or
  // above 100 fall into the end zones, and NaN goes to the hottest.
  const std::pair<double, VezoZone> cases[] = {
      {20.0, VezoZone::ICE_COLD},    {20.0001, VezoZone::PANIC_DIP}, {40.0, VezoZone::PANIC_DIP},
      {60.0, VezoZone::NEUTRAL},     {80.0, VezoZone::FOMO_RISING},  {80.0001, VezoZone::EUPHORIA_TOP},
      {-5.0, VezoZone::ICE_COLD},    {150.0, VezoZone::EUPHORIA_TOP}, {nan, VezoZone::EUPHORIA_TOP},
      {50, VezoZone::NEUTRAL},
  };
  for (const auto& [t, z] : cases) EXPECT_EQ(vt::from_temperature(t), z) << t;
}

TEST(VezoZone, MembersCarryTheirTextsAndBounds) {
  EXPECT_EQ(vt::to_string(VezoZone::NEUTRAL), "NEUTRAL");
  // Relies on the header's comparison of a zone with its enum text.
  EXPECT_TRUE(VezoZone::EUPHORIA_TOP == std::string_view("EUPHORIA_TOP"));
  EXPECT_EQ(vt::parse_vezo_zone("PANIC_DIP"), VezoZone::PANIC_DIP);
  // Parsing is case-sensitive, so the lower-case name fails.
  EXPECT_THROW(vt::parse_vezo_zone("neutral"), velora::ValueError);
  // The escaped code points must match the literal characters in the table byte for byte.
  EXPECT_EQ(vt::display_name(VezoZone::PANIC_DIP), "\u2744\uFE0F 恐慌阴跌探底 (筹码沉淀)");
  EXPECT_EQ(vt::display_name(VezoZone::NEUTRAL), "\u2601\uFE0F 中性平衡震荡 (结构轮动)");
  EXPECT_EQ(vt::advice(VezoZone::NEUTRAL),
            "【聚焦细分低吸】宏观方向分歧震荡，资金缺乏合力，重结构轻指数，遵循\u201c缩量低吸、放量不追\u201d。");
  const double bounds[] = {20.0, 40.0, 60.0, 80.0, 100.0};
  // Checks that VEZO_ZONE_MEMBERS order matches ascending bounds, which both row indexing and
  // from_temperature depend on.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(vt::upper_bound(vt::VEZO_ZONE_MEMBERS[i]), bounds[i]);
}

// Leaves bias20_pct, upper_shadow_pct, retail_beta and rank to the record's defaults, which are
// checked below as 0.0, 0.0, 1.0 and 0.
vt::VezoRankItem item(const std::string& code, double score) {
  return vt::VezoRankItem({.code = code,
                           .name = "N" + code,
                           .category = "宽基",
                           .vezo_score = score,
                           .scale_billion = 35.2,
                           .turnover_pct = 1.5,
                           .premium_rate = 0.25,
                           .iopv = 3.9,
                           .warning_tag = "tag"});
}

// Temperature and zone are taken as given, not derived from each other. The item map defaults to
// empty. Traps, bargains and scores are fixed so the map-view tests can index into them.
vt::VezoSnapshot snapshot(double temperature, VezoZone zone, vt::ItemMap items = {}) {
  return vt::VezoSnapshot(
      {.date = "2024-01-05",
       .temperature = temperature,
       .zone = zone,
       .zone_name = std::string(vt::display_name(zone)),
       .advice = std::string(vt::advice(zone)),
       .full_desc = "desc",
       .top_chasing_traps = std::vector<vt::VezoRankItem>{item("512480", 91.0), item("588000", 88.5)},
       .bottom_bargains = std::vector<vt::VezoRankItem>{item("512800", 12.0)},
       .category_ranks = vt::ScoreMap{{"行业", 55.0}, {"宽基", 41.5}},
       .all_scores = vt::ScoreMap{{"512480", 91.0}, {"512800", 12.0}},
       .all_items = std::move(items)});
}

TEST(VezoRankItem, DefaultsAndMapView) {
  const vt::VezoRankItem a = item("510300", 55.0);
  EXPECT_EQ(a.bias20_pct(), 0.0);
  EXPECT_EQ(a.upper_shadow_pct(), 0.0);
  EXPECT_EQ(a.retail_beta(), 1.0);
  EXPECT_EQ(a.rank(), 0);
  // Positional construction gives the same record.
  EXPECT_EQ(a, vt::VezoRankItem("510300", "N510300", "宽基", 55.0, 35.2, 1.5, 0.25, 3.9, "tag"));

  EXPECT_TRUE(a.contains("scale_billion"));
  EXPECT_FALSE(a.contains("zone"));
  EXPECT_EQ(a["scale_billion"], 35.2);
  EXPECT_EQ(a["rank"], 0);
  // Unknown keys: get returns null or the fallback without throwing, whereas operator[] throws
  // just below.
  EXPECT_TRUE(a.get("zone").is_null());
  EXPECT_EQ(a.get("zone", 7), 7);
  EXPECT_EQ(a.get("code", 7), "510300");
  try {
    (void)a["zone"];
    ADD_FAILURE() << "no KeyError";
  } catch (const velora::KeyError& e) {
    // KeyError::key() carries the whole message, prefix included.
    EXPECT_EQ(e.key(), "VezoRankItem 不存在属性: zone");
  }

  const velora::Value d = a.to_dict();
  std::vector<std::string> dict_keys;
  for (const auto& [k, v] : d.items()) dict_keys.push_back(k);
  // to_dict's key order must equal keys(), and both follow KEYS.
  EXPECT_EQ(dict_keys, a.keys());
  ASSERT_EQ(a.keys().size(), 13u);
  EXPECT_EQ(a.keys().front(), "code");
  EXPECT_EQ(a.keys().back(), "rank");
  EXPECT_EQ(d["premium_rate"], 0.25);
  EXPECT_EQ(d["warning_tag"], "tag");

  // The containers handed out are the caller's own.
  auto ks = a.keys();
  ks.clear();
  velora::Value d2 = a.to_dict();
  d2["code"] = "x";
  EXPECT_EQ(a.keys().size(), 13u);
  EXPECT_EQ(a.to_dict()["code"], "510300");
  // rfind at position 0 is a prefix test; doubles print with a trailing ".0".
  EXPECT_EQ(a.repr().rfind("VezoRankItem(code='510300', name='N510300', category='宽基', vezo_score=55.0, ", 0), 0u);
  EXPECT_TRUE(a.repr().ends_with("retail_beta=1.0, rank=0)"));
}

TEST(VezoSnapshot, ZoneTestsReadTheStoredFields) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double t;
    VezoZone z;
    bool hot, fomo, neutral, panic, cold;
  };
  // Rows pair zones with temperatures that disagree on purpose. 50.0 with EUPHORIA_TOP is hot by
  // zone alone, 85.0 with NEUTRAL is both hot and neutral, and with NaN only the zone decides.
  const Case cases[] = {
      {80.0, VezoZone::FOMO_RISING, true, true, false, false, false},
      {20.0, VezoZone::ICE_COLD, false, false, false, false, true},
      {50.0, VezoZone::EUPHORIA_TOP, true, false, false, false, false},
      {85.0, VezoZone::NEUTRAL, true, false, true, false, false},
      {15.0, VezoZone::PANIC_DIP, false, false, false, true, true},
      {nan, VezoZone::NEUTRAL, false, false, true, false, false},
      {nan, VezoZone::ICE_COLD, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const auto s = snapshot(c.t, c.z);
    EXPECT_EQ(s.is_extreme_overheated(), c.hot) << c.t;
    EXPECT_EQ(s.is_fomo_rising(), c.fomo) << c.t;
    EXPECT_EQ(s.is_neutral(), c.neutral) << c.t;
    EXPECT_EQ(s.is_panic_dip(), c.panic) << c.t;
    EXPECT_EQ(s.is_extreme_ice_cold(), c.cold) << c.t;
    // The flag is readable through operator[] even though contains does not list it.
    EXPECT_EQ(s["is_neutral"], c.neutral);
  }
}

TEST(VezoSnapshot, MapViewServesTheZoneAsItsDisplayText) {
  const auto s = snapshot(55.0, VezoZone::NEUTRAL);
  const std::string shown(vt::display_name(VezoZone::NEUTRAL));
  EXPECT_EQ(s["zone"], shown);
  EXPECT_EQ(s.get("zone"), shown);
  EXPECT_EQ(s.zone(), VezoZone::NEUTRAL);
  EXPECT_TRUE(s.contains("zone"));
  // zone_name is answered by operator[] and get, yet it is missing from contains and keys.
  EXPECT_FALSE(s.contains("zone_name"));
  EXPECT_EQ(s["zone_name"], shown);
  EXPECT_EQ(s.get("zone_name", 0), shown);
  EXPECT_FALSE(s.contains("is_neutral"));
  EXPECT_EQ(s["temperature"], 55.0);
  EXPECT_EQ(s["top_chasing_traps"][1]["code"], "588000");
  EXPECT_EQ(s["category_ranks"]["宽基"], 41.5);

  // Method names are not keys: each one throws with the key at the end of the message, and get
  // turns that throw into its fallback or null.
  for (const char* key : {"to_dict", "get_item", "has_code", "keys", "get", "nope"}) {
    try {
      (void)s[key];
      ADD_FAILURE() << key;
    } catch (const velora::KeyError& e) {
      EXPECT_EQ(e.key(), std::string("VezoSnapshot 不存在键值: ") + key);
    }
  }
  EXPECT_EQ(s.get("to_dict", 0), 0);
  EXPECT_TRUE(s.get("to_dict").is_null());

  const std::vector<std::string> expected = {"date",           "temperature",       "zone",
                                             "advice",         "full_desc",         "top_chasing_traps",
                                             "bottom_bargains", "category_ranks",    "all_scores",
                                             "all_items"};
  EXPECT_EQ(s.keys(), expected);
  // keys() hands out a copy, so popping from it leaves the next call intact.
  auto ks = s.keys();
  ks.pop_back();
  EXPECT_EQ(s.keys(), expected);
}

TEST(VezoSnapshot, PlainMapFormHoldsElevenKeysInOrder) {
  vt::ItemMap items;
  items.set("512480", item("512480", 91.0));
  items.set("512800", item("512800", 12.0));
  const auto s = snapshot(85.0, VezoZone::EUPHORIA_TOP, items);
  velora::Value d = s.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  const std::vector<std::string> expected = {"date",   "temperature", "zone",           "zone_enum",
                                             "advice", "full_desc",   "top_chasing_traps", "bottom_bargains",
                                             "category_ranks", "all_scores", "all_items"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(d["zone"], std::string(vt::display_name(VezoZone::EUPHORIA_TOP)));
  EXPECT_EQ(d["zone_enum"], "EUPHORIA_TOP");
  EXPECT_EQ(d["top_chasing_traps"].size(), 2u);
  EXPECT_EQ(d["top_chasing_traps"][0], item("512480", 91.0).to_dict());
  EXPECT_EQ(d["bottom_bargains"][0]["vezo_score"], 12.0);
  // Category and item maps keep their insertion order.
  EXPECT_EQ(d["category_ranks"].begin().key(), "行业");
  EXPECT_EQ(d["all_items"].begin().key(), "512480");
  EXPECT_EQ(d["all_items"]["512800"], item("512800", 12.0).to_dict());

  // Editing the returned Value, including erasing from the nested item map, must not reach the
  // snapshot.
  d["date"] = "changed";
  d["all_items"].erase("512480");
  EXPECT_EQ(s.to_dict()["date"], "2024-01-05");
  EXPECT_EQ(s.to_dict()["all_items"].size(), 2u);
  EXPECT_TRUE(s.repr().starts_with("VezoSnapshot(date='2024-01-05', temperature=85.0, "
                                   "zone=<VezoZone.EUPHORIA_TOP: 'EUPHORIA_TOP'>, "));
}

TEST(VezoSnapshot, ItemsAreFoundByTheNormalisedCode) {
  vt::ItemMap items;
  items.set("510300", item("510300", 40.0));
  items.set("159915", item("159915", 60.0));
  const auto s = snapshot(50.0, VezoZone::NEUTRAL, items);
  // Upper- and mixed-case prefixes and surrounding whitespace are accepted. Suffix and dotted
  // forms keep their dot after normalising, so they miss, and blank input misses either before or
  // after normalising.
  const std::pair<const char*, const char*> cases[] = {
      {"SH510300", "510300"}, {"510300", "510300"}, {" sz159915\t", "159915"}, {"Sh510300", "510300"},
      {"510300.SH", nullptr}, {"sh.510300", nullptr}, {"", nullptr},         {"   ", nullptr},
      {"510500", nullptr},
  };
  for (const auto& [code, found] : cases) {
    const vt::VezoRankItem* it = s.get_item(code);
    if (found == nullptr) {
      EXPECT_EQ(it, nullptr) << code;
      EXPECT_FALSE(s.has_code(code)) << code;
    } else {
      ASSERT_NE(it, nullptr) << code;
      EXPECT_EQ(it->code(), found);
      EXPECT_TRUE(s.has_code(code)) << code;
    }
  }
}

TEST(VezoSnapshot, BuiltWithoutItemsHasAnEmptyMapOfItsOwn) {
  // Ten arguments leave all_items at its default. The item map is then empty, yet it is still
  // rendered as an object rather than null.
  const auto a = vt::VezoSnapshot("2024-01-05", 30.0, VezoZone::PANIC_DIP, "z", "a", "d", {}, {}, {}, {});
  EXPECT_TRUE(a.all_items().empty());
  EXPECT_EQ(a.get_item("510300"), nullptr);
  EXPECT_TRUE(a.to_dict()["all_items"].is_object());
  EXPECT_TRUE(a.to_dict()["all_items"].empty());
}

TEST(VezoCodes, NormalisationRemovesExchangeLettersAnywhere) {
  // Removal happens anywhere and in a single pass: "sshh510300" loses the inner "sh" and keeps the
  // outer one. The ideographic space is stripped like ASCII whitespace, and empty input stays
  // empty.
  const std::pair<const char*, const char*> cases[] = {
      {" SH510300 ", "510300"}, {"sz159915", "159915"}, {"510300.SH", "510300."}, {"sh.510300", ".510300"},
      {"sshh510300", "sh510300"}, {"\u3000SZ159915", "159915"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vt::normalize_vezo_code(in), out) << in;
}

}  // namespace

}  // namespace vezo_types_test
