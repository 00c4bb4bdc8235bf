/*
 * Checks by address that each name the package header re-exports is the family namespace's own
 * object or function. Callers using either name therefore reach one table and one function.
 */
#include "velora/radar_selectors/radar_selectors.hpp"

#include <gtest/gtest.h>

namespace radar_selectors_test {

namespace rs = velora::radar_selectors;

namespace {

TEST(RadarSelectorPackage, ReExportsAreTheFamiliesOwn) {
  // The boost tables are the actionable config's own members, not copies of them.
  EXPECT_EQ(&rs::ACTIONABLE_QUAD_BOOST_CN, &velora::radar_profile::ACTIONABLE_CONFIG.QUAD_BOOST_CN);
  EXPECT_EQ(&rs::ACTIONABLE_QUAD_BOOST_US, &velora::radar_profile::ACTIONABLE_CONFIG.QUAD_BOOST_US);
  EXPECT_EQ(&rs::select_top_actionable_opportunities, &rs::entry::select_top_actionable_opportunities);
  EXPECT_EQ(&rs::filter_top_actionable_candidates, &rs::entry::filter_top_actionable_candidates);
  EXPECT_EQ(&rs::get_golden_pullback_second_buys, &rs::entry::get_golden_pullback_second_buys);
  EXPECT_EQ(&rs::get_launch_breakouts, &rs::entry::get_launch_breakouts);
  EXPECT_EQ(&rs::get_volume_surges, &rs::watchlist_risk::get_volume_surges);
  EXPECT_EQ(&rs::get_high_quality_oversold_stabilized, &rs::oversold::get_high_quality_oversold_stabilized);
  // entry's own names for the oversold selectors it builds on.
  EXPECT_EQ(&rs::entry::filter_oversold, &rs::oversold::filter_oversold);
  // entry's early-bird list holds exactly one selector, the oversold family's.
  ASSERT_EQ(rs::entry::all_early_bird.size(), 1u);
  EXPECT_EQ(rs::entry::all_early_bird[0], &rs::oversold::get_oversold_early_birds);
}

}  // namespace

}  // namespace radar_selectors_test
