// The A-share replay on real bars kept as a text fixture and compared to the last bit: the
// events of 510300 against the CSI 300 over 2022-2025.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exact_text.hpp"
#include "tests/support/test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_eventstudy.hpp"

namespace radar_eventstudy_identity_test {

namespace re = velora::radar_eventstudy;
using velora::Frame;

namespace {

TEST(ReplayIdentity, EventsOf510300MatchFixture) {
  const Frame bars = Frame::read_csv(velora::testing::source_path("data/sample/bars/sh.510300.csv"));
  const auto csi300 = std::make_shared<const Frame>(Frame::read_csv(velora::testing::source_path("data/sample/bars/sh.000300.csv")));
  const auto events = re::replay_single_symbol_events(
      bars, "510300",
      {.benchmark_df = csi300, .config = re::RadarEventstudyConfig{.start_date = "2022-01-01", .end_date = "2025-12-31"}});
  ASSERT_GT(events.size(), 20u);
  std::string text;
  for (std::size_t i = 0; i < events.size(); ++i)
    text += velora::testing::exact_text(events[i].to_dict(), "event" + std::to_string(i));
  velora::testing::expect_fixture_text(text, "radar_identity/replay_510300.txt");
}

}  // namespace

}  // namespace radar_eventstudy_identity_test
