// Weekly bars and the as-of weekly gate of us_reversion_pair.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/us_reversion_pair.hpp"

namespace us_reversion_pair_weekly_test {

namespace urp = velora::us_reversion_pair;
using urp::OversoldThresholdConfig;
using urp::USAssetTier;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
namespace vt = velora::time;

namespace {

using velora::kNaN;

Frame bars_on(std::vector<Timestamp> dates, const std::vector<double>& close) {
  std::vector<double> open = close, high = close, low = close, volume(close.size(), 1000.0);
  for (std::size_t i = 0; i < close.size(); ++i) {
    high[i] += 1.0;
    low[i] -= 1.0;
    open[i] = close[i] - 0.5;
  }
  return Frame(Index(std::move(dates)),
               {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
}

// `weeks` full Monday-to-Friday weeks from Monday 2024-01-01, a wave with a slow drift.
std::vector<double> wave(std::size_t n, double drift = -0.05) {
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = 100.0 + 6.0 * std::sin(static_cast<double>(i) / 9.0) + drift * i;
  return c;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// ---- weekly bars --------------------------------------------------------------------------------

TEST(UsReversionPairWeekly, WeeksEndOnFridayIncludingSaturdayRowsAndGaps) {
  // Thu 4, Fri 5, Sat 6 (belongs to the week of Fri 12), Mon 8; then nothing until Mon 22
  // (the week of Fri 19 has no row); Tue 23 (its Friday, 26, lies after the data).
  const Frame daily = bars_on({vt::parse_date("2024-01-04"), vt::parse_date("2024-01-05"), vt::parse_date("2024-01-06"),
                               vt::parse_date("2024-01-08"), vt::parse_date("2024-01-22"), vt::parse_date("2024-01-23")},
                              {10, 11, 12, 13, 14, 15});
  const Frame w = urp::aggregate_weekly_bars(daily);
  ASSERT_EQ(w.rows(), 3u);
  EXPECT_EQ(w.index().label_text(0), "2024-01-05");
  EXPECT_EQ(w.index().label_text(1), "2024-01-12");
  EXPECT_EQ(w.index().label_text(2), "2024-01-26");
  EXPECT_EQ(w.columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume"}));
  EXPECT_EQ(velora::to_vector(w.values("open")), (std::vector<double>{9.5, 11.5, 13.5}));
  EXPECT_EQ(velora::to_vector(w.values("close")), (std::vector<double>{11, 13, 15}));
  EXPECT_EQ(velora::to_vector(w.values("high")), (std::vector<double>{12, 14, 16}));
  EXPECT_EQ(velora::to_vector(w.values("low")), (std::vector<double>{9, 11, 13}));
  EXPECT_EQ(velora::to_vector(w.values("volume")), (std::vector<double>{2000, 2000, 2000}));
}

TEST(UsReversionPairWeekly, AmountOnlyWhenPresentAndMissingVolumeSumsToZero) {
  Frame daily = bars_on({vt::parse_date("2024-01-08"), vt::parse_date("2024-01-09"), vt::parse_date("2024-01-16")},
                        {10, 11, 12});
  daily.set("volume", std::vector<double>{kNaN, kNaN, 5.0});
  EXPECT_FALSE(urp::aggregate_weekly_bars(daily).has_column("amount"));
  daily.set("amount", std::vector<double>{1.0, 2.0, 3.0});
  const Frame w = urp::aggregate_weekly_bars(daily);
  EXPECT_EQ(velora::to_vector(w.values("volume")), (std::vector<double>{0.0, 5.0}));
  EXPECT_EQ(velora::to_vector(w.values("amount")), (std::vector<double>{3.0, 3.0}));
  daily.drop("volume");
  EXPECT_THROW(urp::aggregate_weekly_bars(daily), velora::KeyError);
}

// ---- the as-of gate ------------------------------------------------------------------------------

// Full weeks of weekdays: the expected values come from the weekly closes (every fifth close)
// run through the indicator library directly, then placed by the completed-week rule.
TEST(UsReversionPairWeekly, CompletedWeekRuleOnFullWeeks) {
  const std::size_t weeks = 40, n = weeks * 5;
  const std::vector<double> close = wave(n);
  const Frame daily = bars_on(velora::testing::weekdays_from("2024-01-01", n), close);
  std::vector<double> wclose;
  for (std::size_t j = 0; j < weeks; ++j) wclose.push_back(close[j * 5 + 4]);
  const auto bands = velora::ta::BBANDS(wclose, {.timeperiod = 20, .nbdevup = 2.0, .nbdevdn = 2.0});
  const auto rsi = velora::ta::RSI(wclose, 14);

  const Frame g = urp::compute_weekly_indicators_asof(daily, "SPY");
  ASSERT_EQ(g.rows(), n);
  EXPECT_EQ(g.columns(), (std::vector<std::string>{"w_bb_upper", "w_bb_mid", "w_bb_lower", "w_rsi", "w_oversold_flag"}));
  EXPECT_EQ(g.index(), daily.index());
  int flagged = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const long week = static_cast<long>(i / 5);
    // Friday rows carry the week before; Monday to Thursday the week two Fridays back.
    const long src = (i % 5 == 4) ? week - 1 : week - 2;
    const double up = src < 0 ? kNaN : bands.upper[src], lo = src < 0 ? kNaN : bands.lower[src];
    const double r = src < 0 ? kNaN : rsi[src];
    EXPECT_TRUE(same(g.at(i, "w_bb_upper"), up)) << i;
    EXPECT_TRUE(same(g.at(i, "w_bb_lower"), lo)) << i;
    EXPECT_TRUE(same(g.at(i, "w_rsi"), r)) << i;
    const bool flag = src >= 0 && (wclose[src] <= lo || r <= 35.0);
    EXPECT_EQ(g.ints("w_oversold_flag")[i], flag ? 1 : 0) << i;
    flagged += flag;
  }
  EXPECT_GT(flagged, 0);
  // RSI first reaches the rows dated on or after the 16th label, the bands the 21st.
  EXPECT_TRUE(std::isnan(g.at(15 * 5 + 3, "w_rsi")));
  EXPECT_FALSE(std::isnan(g.at(15 * 5 + 4, "w_rsi")));
  EXPECT_TRUE(std::isnan(g.at(20 * 5 + 3, "w_bb_mid")));
  EXPECT_FALSE(std::isnan(g.at(20 * 5 + 4, "w_bb_mid")));
}

TEST(UsReversionPairWeekly, MissingWeekHandsOnTheLastWeekWithARow) {
  // 30 full weeks, then one calendar week without rows, then two more weeks.
  std::vector<Timestamp> dates = velora::testing::weekdays_from("2024-01-01", 150);
  for (Timestamp t : velora::testing::weekdays_from("2024-08-05", 10)) dates.push_back(t);
  ASSERT_EQ(vt::format_date(dates[149]), "2024-07-26");
  const std::vector<double> close = wave(160);
  const Frame g = urp::compute_weekly_indicators_asof(bars_on(dates, close), "SPY");
  std::vector<double> wclose;
  for (std::size_t j = 0; j < 32; ++j) wclose.push_back(close[j * 5 + 4]);
  const auto rsi = velora::ta::RSI(wclose, 14);
  // Monday 2024-08-05 (row 150): latest label on or before it is Fri 07-26 (week 29), so it
  // carries week 28; Friday 08-09 (row 154) carries week 29, the last week before the gap.
  EXPECT_EQ(g.at(150, "w_rsi"), rsi[28]);
  EXPECT_EQ(g.at(154, "w_rsi"), rsi[29]);
  EXPECT_EQ(g.at(155, "w_rsi"), rsi[29]);
  EXPECT_EQ(g.at(159, "w_rsi"), rsi[30]);
}

TEST(UsReversionPairWeekly, ShortHistoryGivesTheEmptyGateOnTheCallersIndex) {
  for (std::size_t weeks : {24u, 25u}) {
    const std::size_t n = weeks * 5;
    Frame daily = bars_on(velora::testing::weekdays_from("2024-01-01", n), wave(n));
    // A "date" column beside a row-number index.
    std::vector<std::string> text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(daily.index().label_text(i));
    daily.set_index(Index::range(n));
    daily.set_text("date", text);
    const Frame g = urp::compute_weekly_indicators_asof(daily, "SPY");
    ASSERT_EQ(g.rows(), n);
    bool any_value = false;
    for (std::size_t i = 0; i < n; ++i) any_value |= !std::isnan(g.at(i, "w_rsi"));
    if (weeks == 24) {
      EXPECT_FALSE(any_value);
      EXPECT_FALSE(g.index().is_time());
      for (auto f : g.ints("w_oversold_flag")) EXPECT_EQ(f, 0);
    } else {
      EXPECT_TRUE(any_value);
      EXPECT_EQ(g.index().label_text(0), "2024-01-01");
    }
    EXPECT_TRUE(daily.has_column("date"));  // the caller's table is untouched
  }
  // No rows at all: an empty table with the five columns.
  const Frame empty(Index::range(0), {{"open", {}}, {"high", {}}, {"low", {}}, {"close", {}}, {"volume", {}}});
  const Frame g = urp::compute_weekly_indicators_asof(empty, "SPY");
  EXPECT_EQ(g.rows(), 0u);
  EXPECT_EQ(g.num_columns(), 5u);
}

// A steady weekly decline: the RSI is oversold while the close stays inside the bands; a
// final plunge puts the close under the lower band too.
TEST(UsReversionPairWeekly, TierDecidesWhetherBothConditionsAreNeeded) {
  const std::size_t weeks = 40, n = weeks * 5;
  std::vector<double> close(n);
  for (std::size_t i = 0; i < n; ++i) close[i] = 200.0 - 0.3 * static_cast<double>(i);
  for (std::size_t i = n - 10; i < n; ++i) close[i] -= 30.0;  // the last two weeks plunge
  const Frame daily = bars_on(velora::testing::weekdays_from("2024-01-01", n), close);
  // The Friday of week 37 carries week 36 (decline only); the last Friday carries week 38,
  // the first plunge week.
  const std::size_t decline_row = 37 * 5 + 4, plunge_row = 39 * 5 + 4;
  struct Case {
    const char* symbol;
    std::optional<USAssetTier> tier;
    std::optional<OversoldThresholdConfig> cfg;
    int at_decline, at_plunge;
  };
  const Case cases[] = {
      {"SPY", std::nullopt, std::nullopt, 1, 1},
      {"TLT", std::nullopt, std::nullopt, 1, 1},
      {"ZZZZ", std::nullopt, std::nullopt, 1, 1},
      {"XLK", std::nullopt, std::nullopt, 0, 1},
      {"xlk", std::nullopt, std::nullopt, 0, 1},
      {"SPY", USAssetTier::TECH_GROWTH, std::nullopt, 0, 1},
      // An explicit record replaces the tier's thresholds entirely.
      {"XLK", std::nullopt, OversoldThresholdConfig{}, 1, 1},
      {"SPY", std::nullopt, OversoldThresholdConfig{.rsi_oversold = -1.0}, 0, 1},
  };
  for (const Case& c : cases) {
    const Frame g = urp::compute_weekly_indicators_asof(daily, c.symbol, c.tier, c.cfg);
    EXPECT_EQ(g.ints("w_oversold_flag")[decline_row], c.at_decline) << c.symbol;
    EXPECT_EQ(g.ints("w_oversold_flag")[plunge_row], c.at_plunge) << c.symbol;
  }
}

TEST(UsReversionPairWeekly, ThresholdsCountWhenEqual) {
  const std::size_t n = 40 * 5;
  const Frame daily = bars_on(velora::testing::weekdays_from("2024-01-01", n), wave(n, 0.0));
  const Frame base = urp::compute_weekly_indicators_asof(daily, "SPY", std::nullopt,
                                                         OversoldThresholdConfig{.bb_dev_mult = 50.0, .rsi_oversold = -1.0});
  const std::size_t row = 35 * 5 + 4;
  const double r = base.at(row, "w_rsi");
  ASSERT_FALSE(std::isnan(r));
  EXPECT_EQ(base.ints("w_oversold_flag")[row], 0);
  const OversoldThresholdConfig at{.bb_dev_mult = 50.0, .rsi_oversold = r};
  const OversoldThresholdConfig below{.bb_dev_mult = 50.0, .rsi_oversold = std::nextafter(r, 0.0)};
  const auto flagged = urp::compute_weekly_indicators_asof(daily, "SPY", std::nullopt, at);
  EXPECT_EQ(flagged.ints("w_oversold_flag")[row], 1);
  const auto unflagged = urp::compute_weekly_indicators_asof(daily, "SPY", std::nullopt, below);
  EXPECT_EQ(unflagged.ints("w_oversold_flag")[row], 0);
}

}  // namespace

}  // namespace us_reversion_pair_weekly_test
