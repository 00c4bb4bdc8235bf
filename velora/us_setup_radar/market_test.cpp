// The US radar on real bars (data/sample/bars): SPY as benchmark, SHY as cash, the other US
// ETFs as the pool, cut at every month end since 2020 and scanned daily and weekly through
// the unified entry. Each summary must hold together and each state must agree with the
// item's own fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_setup_radar.hpp"
#include "velora/us_setup_radar/internal.hpp"

namespace us_setup_radar_market_test {

namespace {

using namespace velora;
namespace usr = velora::us_setup_radar;
using usr::USRadarState;

// The scanned pool, apart from SPY as benchmark and SHY as cash; TLT, IEF, BIL and GLD are also in
// DEFENSIVE_ETF_SYMBOLS, so check_item takes its defensive branch for them.
const std::vector<std::string> kPool = {"QQQ", "IWM", "DIA", "TLT", "IEF", "BIL", "GLD", "XLK", "XLF",
                                        "XLE", "XLV", "XLY", "XLP", "XLI", "XLU", "XLB", "XLRE", "XLC"};

// Reads one symbol's sample bars from the source tree, file us.<symbol>.csv; each month end then
// cuts this full table.
Frame load(const std::string& symbol) {
  return Frame::read_csv(velora::testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

// Exact equality on purpose: a pullback score must be one of the listed values exactly, not merely
// close to one.
bool one_of(double x, std::initializer_list<double> allowed) {
  return std::find(allowed.begin(), allowed.end(), x) != allowed.end();
}

// The checks that hold for an item of either timeframe; `above_long` is its long-average flag.
template <class Item>
void check_item(const Item& it, bool above_long, double macro, const std::string& where) {
  SCOPED_TRACE(where + " " + it.symbol);
  EXPECT_TRUE(it.trend_score >= 0.0 && it.trend_score <= 4.0);
  // A zero remainder against 0.5 means the score sits on a half step: 3.5 passes, while 3.2 leaves
  // 0.2 and fails.
  EXPECT_EQ(std::fmod(it.trend_score, 0.5), 0.0);
  EXPECT_TRUE(it.momentum_score >= 0.0 && it.momentum_score <= 3.0);
  EXPECT_EQ(std::fmod(it.momentum_score, 0.5), 0.0);
  EXPECT_TRUE(one_of(it.pullback_score, {0.0, 0.5, 1.0, 2.0}));
  // The expected macro score comes from the summary's own snapshot, so every item of one scan
  // carries the same value.
  EXPECT_EQ(it.macro_score, macro);
  // The composite is the sum of the four parts rounded half-even to 2 places, for example 4 + 2 +
  // 0.5 + 0.2 = 6.7.
  EXPECT_EQ(it.composite_score,
            round_half_even(it.trend_score + it.momentum_score + it.pullback_score + it.macro_score, 2));
  // NaN stands for an unknown range position; any other value must lie in 0..100.
  EXPECT_TRUE(std::isnan(it.rs_percentile) || (it.rs_percentile >= 0.0 && it.rs_percentile <= 100.0));
  EXPECT_TRUE(it.er_efficiency >= 0.0 && it.er_efficiency <= 1.0);
  EXPECT_GE(it.volume_ratio, 0.0);
  EXPECT_EQ(it.name, it.symbol);

  // Defensive tickers may take only two states, and the offensive rules below do not apply to
  // them.
  const bool defensive = usr::DEFENSIVE_ETF_SYMBOLS.contains(it.symbol);
  if (defensive) {
    EXPECT_TRUE(it.radar_state == USRadarState::DEFENSIVE_HOLD || it.radar_state == USRadarState::LAGGING);
    return;
  }
  // Each offensive state must agree with the item's own fields; for example, SUPER_TREND needs EMA
  // bull alignment and a composite of at least 8.
  switch (it.radar_state) {
    case USRadarState::SUPER_TREND:
      EXPECT_TRUE(it.is_ema_bull_aligned);
      EXPECT_GE(it.composite_score, 8.0);
      break;
    case USRadarState::MOMENTUM_LEADER: EXPECT_TRUE(it.quadrant == "LEADING"); break;
    case USRadarState::PULLBACK_BUY:
      EXPECT_TRUE(above_long);
      EXPECT_GE(it.pullback_score, 1.5);
      break;
    case USRadarState::DEFENSIVE_HOLD: ADD_FAILURE() << "an offensive ticker in DEFENSIVE_HOLD"; break;
    case USRadarState::LAGGING:
      // A LAGGING item must not meet the SUPER_TREND condition of composite 8 or more with bull
      // alignment.
      EXPECT_FALSE(it.composite_score >= 8.0 && it.is_ema_bull_aligned);
      break;
  }
}

// The summary holds together: every item in all_items and in the one list of its state, all
// lists best first, dated by its snapshot.
template <class Summary>
void check_summary(const Summary& s, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(s.date, s.macro_snapshot.date);
  EXPECT_EQ(static_cast<std::size_t>(s.total_scanned), s.all_items.size());
  // Pairs each state list with its state; the pointer type is taken from all_items, so every list
  // must have the same item vector type.
  const std::vector<std::pair<const decltype(s.all_items)*, USRadarState>> lists = {
      {&s.super_trend_items, USRadarState::SUPER_TREND},   {&s.momentum_leaders, USRadarState::MOMENTUM_LEADER},
      {&s.pullback_buys, USRadarState::PULLBACK_BUY},      {&s.defensive_holds, USRadarState::DEFENSIVE_HOLD},
      {&s.lagging_items, USRadarState::LAGGING}};
  std::size_t filed = 0;
  for (const auto& [list, state] : lists) {
    for (const auto& it : *list) {
      EXPECT_EQ(it.radar_state, state) << it.symbol;
      // Each listed item must occur exactly once in all_items, which relies on item equality.
      EXPECT_EQ(std::count(s.all_items.begin(), s.all_items.end(), it), 1) << it.symbol;
    }
    filed += list->size();
    // The strict greater-than comparator lets is_sorted accept ties, so equal composites may sit
    // in either order.
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const auto& a, const auto& b) {
      return a.composite_score > b.composite_score;
    }));
  }
  // The per-item checks plus this total confirm that the five lists together hold as many items as
  // all_items.
  EXPECT_EQ(filed, s.all_items.size());
  EXPECT_TRUE(std::is_sorted(s.all_items.begin(), s.all_items.end(), [](const auto& a, const auto& b) {
    return a.composite_score > b.composite_score;
  }));
}

double macro_of(const us_regime::USRegimeSnapshot& s) {
  using R = us_regime::USMarketRegime;
  // RISK_OFF and INSUFFICIENT_DATA both give 0.2; a snapshot is always present here, so the
  // no-snapshot case is never expected.
  return s.regime == R::RISK_ON ? 1.0 : s.regime == R::VOL_PANIC ? 0.0 : 0.2;
}

TEST(UsRadarMarket, MonthEndScansSince2020) {
  const Frame spy = load("SPY"), shy = load("SHY");
  std::map<std::string, Frame> full;
  for (const auto& sym : kPool) full.emplace(sym, load(sym));

  std::map<std::string, int> daily_states, weekly_states;
  const Timestamp end = spy.index().timestamps().back();
  // Month ends from 2020-01-31: adding one day to a month end and taking its month end gives the
  // next one, for example 2020-02-29. The loop stops at the last month end not past the
  // benchmark's final date.
  for (Timestamp m = time::month_end(time::parse_date("2020-01-01")); m <= end;
       m = time::month_end(time::add_days(m, 1))) {
    const std::string where = time::format_date(m);
    const Frame bench = spy.asof(m), cash = shy.asof(m);
    usr::RotationPool pool;
    for (const auto& sym : kPool) pool.emplace_back(sym, std::make_shared<const Frame>(full.at(sym).asof(m)));

    // The unified entry's default timeframe gives the daily summary at variant 0.
    const auto daily = std::get<0>(usr::analyze_us_radar(pool, bench, &cash));
    check_summary(daily, "daily " + where);
    EXPECT_EQ(daily.date, time::format_date(bench.index().timestamps().back()));
    for (const auto& it : daily.all_items) {
      check_item(it, it.is_above_sma200, macro_of(daily.macro_snapshot), "daily " + where);
      // An item's date may be earlier than the summary's when its symbol's bars stop earlier.
      EXPECT_LE(it.date, daily.date);
      ++daily_states[std::string(us_radar_core::to_string(it.radar_state))];
    }

    // The leading space is part of the test: the entry strips and upper-cases the timeframe, so "
    // weekly" selects weekly.
    const auto weekly = std::get<1>(usr::analyze_us_radar(pool, bench, &cash, nullptr, " weekly"));
    check_summary(weekly, "weekly " + where);
    // The weekly scan is gated by the regime of the daily tables as given, so its snapshot equals
    // the daily one.
    EXPECT_EQ(weekly.macro_snapshot, daily.macro_snapshot);
    for (const auto& it : weekly.all_items) {
      check_item(it, it.is_above_sma40, macro_of(weekly.macro_snapshot), "weekly " + where);
      // Weekday 4 is Friday (Monday is 0), so every weekly item must be dated on a W-FRI label.
      EXPECT_EQ(time::weekday(time::parse_date(it.date)), 4) << it.symbol << " " << it.date;
      ++weekly_states[std::string(us_radar_core::to_string(it.radar_state))];
    }
    // Every table of 25 weeks or more is scored weekly: the benchmark covers them all.
    EXPECT_EQ(weekly.total_scanned,
              std::count_if(pool.begin(), pool.end(),
                            [](const auto& entry) { return usr::_resample_ohlcv_to_weekly(*entry.second).rows() >= 25; }))
        << where;
  }
  // Over six years of month ends every state shows up on both timeframes.
  for (USRadarState s : usr::US_RADAR_STATES) {
    // operator[] on the counters inserts 0 for a state that never appeared, so that state fails
    // the greater-than-zero check.
    const std::string name(us_radar_core::to_string(s));
    EXPECT_GT(daily_states[name], 0) << name;
    EXPECT_GT(weekly_states[name], 0) << name;
  }
}

}  // namespace

}  // namespace us_setup_radar_market_test
