/*
 * Checks that the shared family profiles equal default-built records, that each
 * ActionableFamilyConfig owns its own bonus tables, and that quad_boost returns a table's bonus or
 * 0.0 for an absent key. It also checks that the entry selectors hand out the profile's own table
 * objects, compared by address.
 */
#include "velora/radar_profile.hpp"

#include <gtest/gtest.h>

#include "velora/radar_selectors/entry.hpp"

namespace radar_profile_test {

namespace rp = velora::radar_profile;

namespace {

TEST(RadarFamilyProfiles, Defaults) {
  EXPECT_EQ(rp::OversoldFamilyConfig{}, rp::OVERSOLD_CONFIG);
  EXPECT_EQ(rp::OVERSOLD_CONFIG.DEFAULT_STAGES,
            (std::vector<std::string>{"OVERSOLD_ALERT", "WAITING_DAILY", "TRIGGERED"}));
  EXPECT_EQ(rp::WATCH_CONFIG.STRONG_QUADRANTS, (std::vector<std::string>{"LEADING", "RECOVERING"}));
  // Designated initialisation changes only DEFAULT_TOP_N; setting it back to 3 makes the record
  // equal the shared one again, since the defaulted equality compares every member, bonus tables
  // included.
  rp::ActionableFamilyConfig five{.DEFAULT_TOP_N = 5};
  EXPECT_NE(five, rp::ACTIONABLE_CONFIG);
  five.DEFAULT_TOP_N = 3;
  EXPECT_EQ(five, rp::ACTIONABLE_CONFIG);
  EXPECT_EQ(rp::WYCKOFF_CONFIG.DEFAULT_BREAKOUT_MIN_ZSCORE, 1.5);
  EXPECT_EQ(rp::WYCKOFF_CONFIG.DEFAULT_VOLUME_SURGE_RATIO, 1.5);
}

TEST(RadarFamilyProfiles, BonusMaps) {
  const rp::ActionableFamilyConfig a, b;
  // Two default-built records hold distinct vectors with equal contents, so the tables are
  // per-record members rather than one shared object.
  EXPECT_NE(&a.QUAD_BOOST_CN, &b.QUAD_BOOST_CN);
  EXPECT_EQ(a.QUAD_BOOST_CN, b.QUAD_BOOST_CN);
  const std::tuple<const char*, double, double> cases[] = {
      {"LEADING", 2.0, 2.5}, {"RECOVERING", 1.5, 1.5}, {"WEAKENING", -1.0, -1.0},
      {"LAGGING", -2.0, -2.5}, {"UNKNOWN", 0.0, 0.0},  {"ELSEWHERE", 0.0, 0.0}};
  // ELSEWHERE is in neither table, so both lookups fall back to 0.0.
  for (const auto& [quadrant, cn, us] : cases) {
    EXPECT_EQ(rp::quad_boost(a.QUAD_BOOST_CN, quadrant), cn) << quadrant;
    EXPECT_EQ(rp::quad_boost(a.QUAD_BOOST_US, quadrant), us) << quadrant;
  }
  // The table keeps insertion order, so LEADING stays first.
  EXPECT_EQ(a.QUAD_BOOST_CN.front().first, "LEADING");
  // entry's tables are the profile's own maps.
  EXPECT_EQ(&velora::radar_selectors::entry::ACTIONABLE_QUAD_BOOST_CN, &rp::ACTIONABLE_CONFIG.QUAD_BOOST_CN);
  EXPECT_EQ(&velora::radar_selectors::entry::ACTIONABLE_QUAD_BOOST_US, &rp::ACTIONABLE_CONFIG.QUAD_BOOST_US);
}

}  // namespace

}  // namespace radar_profile_test
