// The router reads the benchmark and the defensive tables as given, once per evaluation:
// bars out of order, a day given twice or a row without a date are refused.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "velora/core/value.hpp"
#include "velora/us_regime_router.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::us_regime_router {
namespace {

using us_date_testing::sample_bars;
using us_date_testing::series_text;

std::string selection_text(const DefensiveSelection& s) {
  std::string out = s.symbol;
  for (const auto& r : s.rankings) out += "," + r.to_dict().dump();
  return out;
}

TEST(UsRegimeRouterDates, EveryReadingRefusesMisorderedBars) {
  const Frame spy = sample_bars("SPY", 260);
  const Frame tlt = sample_bars("TLT", 120);
  const Frame gld = sample_bars("GLD", 120);
  auto pool = [&](const Frame& t) {
    return DefensiveTables{{"GLD", std::make_shared<const Frame>(gld)}, {"TLT", std::make_shared<const Frame>(t)}};
  };
  const struct {
    const char* what;
    const Frame& bars;
    std::function<std::string(const Frame&)> answer;
  } cases[] = {
      {"evaluate_macro_regime, benchmark", spy,
       [&](const Frame& t) { return USRegimeRouter().evaluate_macro_regime(t, pool(tlt)).to_dict().dump(); }},
      {"evaluate_macro_regime, a defensive table", tlt,
       [&](const Frame& t) { return USRegimeRouter().evaluate_macro_regime(spy, pool(t)).to_dict().dump(); }},
      {"calculate_atr", spy, [](const Frame& t) { return series_text(USRegimeRouter().calculate_atr(t)); }},
      {"select_defensive_assets, benchmark", spy,
       [&](const Frame& t) { return selection_text(USRegimeRouter().select_defensive_assets(t, pool(tlt))); }},
      {"select_defensive_assets, a defensive table", tlt,
       [&](const Frame& t) { return selection_text(USRegimeRouter().select_defensive_assets(spy, pool(t))); }},
  };
  for (const auto& c : cases) testing::expect_date_rule(c.what, c.bars, c.answer);
}

TEST(UsRegimeRouterDates, ARefusedDayLeavesTheRouterAsItWas) {
  const Frame spy = sample_bars("SPY", 260);
  USRegimeRouter router;
  router.current_regime = MacroRegime::SOFT_DEFENSIVE;
  const Frame newest_first = spy.take(std::vector<std::size_t>{259, 258, 257});
  std::vector<std::size_t> rows(spy.rows());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = rows.size() - 1 - i;
  const Frame reversed = spy.take(rows);
  EXPECT_THROW(router.evaluate_macro_regime(reversed), ValueError);
  EXPECT_THROW(router.evaluate_macro_regime(newest_first), ValueError);
  EXPECT_EQ(router.current_regime, MacroRegime::SOFT_DEFENSIVE);
  EXPECT_EQ(router.consecutive_recovery_days(), 0);
  // Without a pool the benchmark is not read by the selection.
  EXPECT_EQ(router.select_defensive_assets(reversed).symbol, "SGOV");
  // A defensive table too short to be ranked is not read either.
  const DefensiveTables short_pool = {{"TLT", std::make_shared<const Frame>(newest_first)}};
  EXPECT_NO_THROW(router.select_defensive_assets(spy, short_pool));
}

}  // namespace
}  // namespace velora::us_regime_router
