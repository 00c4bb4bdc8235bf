// The heat scores and the breadth read their tables as given: bars out of order, a day given
// twice or a row without a date are refused, never scored.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "velora/core/error.hpp"
#include "velora/us_mood.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::us_mood {
namespace {

using us_date_testing::sample_bars;
using us_date_testing::series_text;

TEST(UsMoodDates, EveryOperationRefusesMisorderedBars) {
  const Frame spy = sample_bars("SPY", 300);
  const Frame xlk = sample_bars("XLK", 280);
  const struct {
    const char* what;
    const Frame& bars;
    std::function<std::string(const Frame&)> answer;
  } cases[] = {
      {"compute_single_us_heat_score", spy,
       [](const Frame& t) { return series_text(compute_single_us_heat_score(t)); }},
      {"compute_us_regime_heat_temperature", spy,
       [](const Frame& t) { return series_text(compute_us_regime_heat_temperature(t)); }},
      {"compute_us_market_breadth, one member", xlk,
       [&](const Frame& t) {
         const PoolQuotes pool = {{"SPY", std::make_shared<const Frame>(spy)}, {"XLK", std::make_shared<const Frame>(t)}};
         return compute_us_market_breadth(pool).to_csv();
       }},
  };
  for (const auto& c : cases) testing::expect_date_rule(c.what, c.bars, c.answer);
}

TEST(UsMoodDates, TheMessageNamesTheTable) {
  const Frame spy = sample_bars("SPY", 60);
  const Frame twice = spy.take(std::vector<std::size_t>{0, 1, 2, 2, 3});
  const PoolQuotes pool = {{"QQQ", std::make_shared<const Frame>(spy.take(std::vector<std::size_t>(50, 0)))}};
  try {
    compute_us_market_breadth(pool);
    ADD_FAILURE() << "a day fifty times accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bars of QQQ: the date ", 0), 0u) << e.what();
  }
  EXPECT_THROW(compute_single_us_heat_score(twice), ValueError);
  // A table too short to be counted is not read, whatever its order.
  const PoolQuotes short_pool = {{"QQQ", std::make_shared<const Frame>(spy.take(std::vector<std::size_t>{3, 2, 1}))}};
  EXPECT_TRUE(compute_us_market_breadth(short_pool).empty());
}

}  // namespace
}  // namespace velora::us_mood
