/*
 * Checks the zone table through its public functions. Temperatures on and around each bound must
 * map to the colder zone, and each member's enum text, display name, advice and upper bound must
 * come back as stored, with case-sensitive parsing.
 */
#include "velora/vezo_types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace vt = velora::vezo_types;
using vt::VezoZone;

namespace {

TEST(VezoZone, FromTemperatureBoundsBelongToTheColderZone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 20.0 and 80.0 stay in the colder zone, 20.0001 and 80.0001 move up, and NaN lands in
  // EUPHORIA_TOP.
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
  EXPECT_TRUE(VezoZone::EUPHORIA_TOP == std::string_view("EUPHORIA_TOP"));
  EXPECT_EQ(vt::parse_vezo_zone("PANIC_DIP"), VezoZone::PANIC_DIP);
  EXPECT_THROW(vt::parse_vezo_zone("neutral"), velora::ValueError);
  EXPECT_EQ(vt::display_name(VezoZone::PANIC_DIP), "\u2744\uFE0F 恐慌阴跌探底 (筹码沉淀)");
  EXPECT_EQ(vt::display_name(VezoZone::NEUTRAL), "\u2601\uFE0F 中性平衡震荡 (结构轮动)");
  EXPECT_EQ(vt::advice(VezoZone::NEUTRAL),
            "【聚焦细分低吸】宏观方向分歧震荡，资金缺乏合力，重结构轻指数，遵循\u201c缩量低吸、放量不追\u201d。");
  const double bounds[] = {20.0, 40.0, 60.0, 80.0, 100.0};
  // Members are listed coldest first, with ascending bounds.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(vt::upper_bound(vt::VEZO_ZONE_MEMBERS[i]), bounds[i]);
}

}  // namespace
