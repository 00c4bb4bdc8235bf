// The radar on real markets: the sample's 15 A-share ETFs with 510300 as market frame, cut at
// month ends since 2021, and a US pool of SPY, QQQ and the sector ETFs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "velora/_basis.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"

namespace setup_radar_market_test {

namespace sr = velora::setup_radar;
using velora::Frame;
using velora::Timestamp;
using velora::Value;

namespace {

const char* const kCn[] = {"sh.510050", "sh.510300", "sh.510500", "sh.512010", "sh.512100",
                           "sh.512480", "sh.512800", "sh.512880", "sh.513100", "sh.515030",
                           "sh.515220", "sh.518880", "sh.588000", "sz.159915", "sz.159949"};
const char* const kUs[] = {"us.SPY", "us.QQQ", "us.XLK", "us.XLF", "us.XLE", "us.XLV",
                           "us.XLY", "us.XLP", "us.XLI", "us.XLU", "us.XLB"};

// Reads one sample CSV into a shared, read-only frame, so a table can go into pools and
// evaluations by handle.
std::shared_ptr<const Frame> load(const std::string& file) {
  return std::make_shared<const Frame>(
      Frame::read_csv(velora::testing::source_path("data/sample/bars/" + file + ".csv")));
}

// Each table is loaded once, on the first call, and keyed by its symbol without the
// three-character exchange prefix ("sh.510300" becomes "510300"). Being a std::map, it iterates in
// symbol order, so "159915" and "159949" come before the "51..." codes, not in kCn order.
const std::map<std::string, std::shared_ptr<const Frame>>& cn_tables() {
  static const auto t = [] {
    std::map<std::string, std::shared_ptr<const Frame>> out;
    for (const char* f : kCn) out[std::string(f).substr(3)] = load(f);
    return out;
  }();
  return t;
}

// The last trading day of every month from January 2021 on, by the 510300 calendar.
std::vector<Timestamp> month_ends() {
  // The month ends follow the 510300 trading calendar, not the calendar month.
  const auto& dates = cn_tables().at("510300")->index().timestamps();
  std::vector<Timestamp> out;
  const Timestamp from = velora::time::make_date(2021, 1, 1);
  // Stopping at i + 1 < size means the table's final date is never taken, since it has no next
  // date to compare with; the last month in the data counts only once a later month has begun.
  for (std::size_t i = 0; i + 1 < dates.size(); ++i) {
    if (dates[i] < from) continue;
    // A date is a month end when the first seven characters of its formatted form differ from
    // those of the next trading date.
    if (velora::time::format_date(dates[i]).substr(0, 7) != velora::time::format_date(dates[i + 1]).substr(0, 7))
      out.push_back(dates[i]);
  }
  return out;
}

bool rounded(const Value& m, const char* key, int decimals) {
  const double x = m.at(key).get<double>();
  return std::isnan(x) || velora::round_half_even(x, decimals) == x;
}

// A complete result map that holds together.
void expect_well_formed(const Value& m, const std::string& where) {
  // 77 keys is the full result map; the short map of a table too short to judge carries "category"
  // instead (see the 20-row case below).
  ASSERT_EQ(m.size(), 77u) << where;
  EXPECT_FALSE(m.contains("category")) << where;
  for (const char* k : {"daily_vol_ratio", "daily_change_pct", "daily_amount_ea", "weekly_vol_ratio",
                        "weekly_change_pct", "weekly_amount_ea", "rs_percentile", "vol_zscore", "range_atr_ratio",
                        "body_ratio"})
    EXPECT_TRUE(rounded(m, k, 2)) << where << " " << k;
  for (const char* k : {"dist_to_support", "dist_to_anchor", "fixed_anchor_price", "ema20_price", "dist_to_ema20",
                        "stop_loss", "take_profit", "rs_slope"})
    EXPECT_TRUE(rounded(m, k, 4)) << where << " " << k;
  EXPECT_TRUE(rounded(m, "vol_percentile", 1)) << where;

  // Each flag must agree with its reason text: risk exactly when risk_reason is non-empty,
  // observation only for a non-risk item with a reason, and stale exactly when stale_reason is
  // non-empty, with a stale item at tier L2.
  const bool risk = m.at("is_risk").get<bool>();
  EXPECT_EQ(risk, !m.at("risk_reason").get<std::string>().empty()) << where;
  EXPECT_EQ(m.at("is_observation").get<bool>(), !risk && !m.at("observation_reason").get<std::string>().empty()) << where;
  const bool stale = m.at("is_stale").get<bool>();
  EXPECT_EQ(stale, !m.at("stale_reason").get<std::string>().empty()) << where;
  if (stale) {
    EXPECT_EQ(m.at("signal_tier"), "L2") << where;
  }
  // The three buy signals drive four derived keys: has_buy_signal is their OR, and opp_sources has
  // one entry per true signal.
  const bool b1 = m.at("sig_breakout").get<bool>(), b2 = m.at("sig_oversold").get<bool>(),
             b3 = m.at("sig_adaptrend").get<bool>();
  EXPECT_EQ(m.at("has_buy_signal").get<bool>(), b1 || b2 || b3) << where;
  // Adding the bools counts the true ones: breakout and adaptrend true with oversold false gives
  // 2.
  EXPECT_EQ(m.at("opp_sources").size(), static_cast<std::size_t>(b1) + b2 + b3) << where;
  EXPECT_EQ(m.at("recommended_strike_engine").is_null(), !(b1 || b2 || b3)) << where;
  EXPECT_EQ(m.at("has_oversold_buy_signal"), b2) << where;
  const Value& tier = m.at("signal_tier");
  EXPECT_TRUE(tier.is_null() || tier == "L1" || tier == "L2" || tier == "L3") << where;
  // A null tier has its own fixed label; any other tier must read as signal_tier_label gives it.
  EXPECT_EQ(m.at("signal_tier_cn"), tier.is_null() ? "无信号" : sr::signal_tier_label(tier.get<std::string>())) << where;
  EXPECT_FALSE(m.at("action_tag").get<std::string>().empty()) << where;
  // Chasing and a buy signal exclude each other, as do a pullback and a sell signal.
  if (m.at("is_chasing").get<bool>()) {
    EXPECT_FALSE(m.at("has_buy_signal").get<bool>()) << where;
  }
  if (m.at("is_pullback").get<bool>()) {
    EXPECT_FALSE(m.at("has_sell_signal").get<bool>()) << where;
  }
  // Every sample table is an A-share ETF, so the inferred market is CN.
  EXPECT_EQ(m.at("market"), "CN") << where;
}

TEST(RadarMarket, EvaluationsAtMonthEnds) {
  const auto ends = month_ends();
  // More than 40 month ends since 2021 keeps the sweep over a wide spread of market states.
  ASSERT_GT(ends.size(), 40u);
  std::set<std::string> tags, states;
  std::size_t opportunities = 0, risks = 0, stale = 0, buys = 0;
  for (const Timestamp t : ends) {
    // The market frame is cut at the same date as each symbol, so no evaluation sees market bars
    // after its own last bar.
    const auto market_shared = std::make_shared<const Frame>(cn_tables().at("510300")->asof(t));
    const Frame& market = *market_shared;
    for (const auto& [code, table] : cn_tables()) {
      const Frame df = table->asof(t);
      const Value m = sr::evaluate_setup_radar_item(df, code, {.frequency = "daily", .market_context_df = market_shared});
      // Under 20 rows the evaluation gives the short map, which the well-formedness checks do not
      // apply to.
      if (df.rows() < 20) {
        EXPECT_EQ(m.at("category"), "INSUFFICIENT_DATA");
        continue;
      }
      expect_well_formed(m, code + "@" + velora::time::format_date(t));
      // The pre-screen shares the evaluation's side-state pass and scores as it does alone.
      const Value alone = velora::_basis::pre_screen_and_scan(
          df, {.symbol = code, .min_score = -10.0, .market_context_df = std::make_shared<const Frame>(market)});
      EXPECT_EQ(m.at("tech_score"), alone.empty() ? Value(0.0) : alone.at("total_score")) << code;
      tags.insert(m.at("action_tag").get<std::string>());
      states.insert(m.at("curr_state_cn").get<std::string>());
      opportunities += m.at("is_opportunity").get<bool>();
      risks += m.at("is_risk").get<bool>();
      stale += m.at("is_stale").get<bool>();
      buys += m.at("has_buy_signal").get<bool>();
    }
  }
  // Real markets visit many branches.
  EXPECT_GE(tags.size(), 6u);
  EXPECT_GE(states.size(), 5u);
  EXPECT_GT(opportunities, 0u);
  EXPECT_GT(risks, 0u);
  EXPECT_GT(buys, 0u);
  (void)stale;
}

// Each member is cut as of `t` and named "ETF <code>", in the map's symbol order.
sr::RadarPool pool_at(Timestamp t) {
  sr::RadarPool pool;
  for (const auto& [code, table] : cn_tables())
    pool.push_back({code, {"ETF " + code, std::make_shared<const Frame>(table->asof(t))}});
  return pool;
}

// Two scans build separate item objects, so columns are compared by their item contents, not by
// their pointers.
std::vector<sr::SetupRadarItem> deref(const std::vector<sr::RadarItemPtr>& v) {
  std::vector<sr::SetupRadarItem> out;
  for (const auto& p : v) out.push_back(*p);
  return out;
}

void expect_same(const sr::SetupRadarDigest& a, const sr::SetupRadarDigest& b) {
  EXPECT_EQ(a.as_of_date, b.as_of_date);
  EXPECT_EQ(deref(a.vol_list), deref(b.vol_list));
  EXPECT_EQ(deref(a.alert_list), deref(b.alert_list));
  EXPECT_EQ(deref(a.hq_alert_list), deref(b.hq_alert_list));
  EXPECT_EQ(deref(a.routine_alert_list), deref(b.routine_alert_list));
  EXPECT_EQ(deref(a.opp_list), deref(b.opp_list));
  EXPECT_EQ(deref(a.risk_list), deref(b.risk_list));
  EXPECT_EQ(deref(a.all_items), deref(b.all_items));
}

// Columns exclusive, every symbol once in all_items (the column's own object), sorts and split.
void expect_consistent(const sr::SetupRadarDigest& d, const sr::RadarPool& pool) {
  // Counts each symbol across the four columns. The find compares pointers, so each column entry
  // must be the very object held in all_items.
  std::map<std::string, int> seen;
  for (const auto* col : {&d.vol_list, &d.alert_list, &d.opp_list, &d.risk_list})
    for (const auto& i : *col) {
      ++seen[i->symbol];
      EXPECT_NE(std::find(d.all_items.begin(), d.all_items.end(), i), d.all_items.end());
    }
  // No symbol may sit in two columns. This holds here because the sample pool has no repeated
  // symbol.
  for (const auto& [s, n] : seen) EXPECT_EQ(n, 1) << s;
  ASSERT_EQ(d.all_items.size(), pool.size());
  // all_items follows pool order one to one, placed or not.
  for (std::size_t i = 0; i < pool.size(); ++i) EXPECT_EQ(d.all_items[i]->symbol, pool[i].first);
  // The risk column rises by priority score; the other three fall, matching the scan's sort keys.
  for (std::size_t i = 1; i < d.risk_list.size(); ++i)
    EXPECT_LE(d.risk_list[i - 1]->priority_score, d.risk_list[i]->priority_score);
  for (const auto* col : {&d.vol_list, &d.alert_list, &d.opp_list})
    for (std::size_t i = 1; i < col->size(); ++i) EXPECT_GE((*col)[i - 1]->priority_score, (*col)[i]->priority_score);
  EXPECT_EQ(d.hq_alert_list.size() + d.routine_alert_list.size(), d.alert_list.size());
  // The high-quality alerts and the routine alerts together make up the alert column, and no
  // high-quality alert is stale or chasing.
  for (const auto& i : d.hq_alert_list) EXPECT_FALSE(i->is_stale || i->is_chasing);
  for (const auto& i : d.vol_list) EXPECT_TRUE(i->is_vol_abnormal && !i->is_risk);
  for (const auto& i : d.risk_list) EXPECT_TRUE(i->is_risk);
  // With alerts off, every item that would have been an alert is either left out or goes to the
  // opportunity column.
  if (!d.include_alerts) {
    EXPECT_TRUE(d.alert_list.empty());
  }
  // An item placed in no column is never graded, and it must carry grade "C".
  for (const auto& i : d.all_items)
    if (!seen.count(i->symbol)) {
      EXPECT_EQ(i->grade, "C");
    }
}

TEST(RadarMarket, ScansAgreeAcrossWorkers) {
  const auto ends = month_ends();
  std::size_t placed = 0, quadrants = 0;
  // Every sixth month end keeps the run short while still spanning the years.
  for (std::size_t k = 0; k < ends.size(); k += 6) {
    const sr::RadarPool pool = pool_at(ends[k]);
    const auto market = std::make_shared<const Frame>(cn_tables().at("510300")->asof(ends[k]));
    for (bool four : {false, true}) {
      const sr::SetupRadarDigest one =
          sr::analyze_setup_radar(pool, {.frequency = "daily", .market_context_df = market, .include_alerts = four});
      const sr::SetupRadarDigest many = sr::analyze_setup_radar(
          pool, {.frequency = "daily", .market_context_df = market, .include_alerts = four, .workers = 4});
      // One worker and four workers must give the same report item for item, with and without
      // alerts.
      expect_same(one, many);
      expect_consistent(one, pool);
      EXPECT_EQ(one.as_of_date, velora::time::format_date(ends[k]));
      placed += one.vol_list.size() + one.alert_list.size() + one.opp_list.size() + one.risk_list.size();
      for (const auto& i : one.all_items) quadrants += i->quadrant != "UNKNOWN";
    }
  }
  EXPECT_GT(placed, 0u);
  // With 510300 as the market frame, the quadrant step must give at least one symbol a known
  // quadrant.
  EXPECT_GT(quadrants, 0u);
}

TEST(RadarMarket, UsPool) {
  sr::RadarPool pool;
  for (const char* f : kUs) pool.push_back({std::string(f).substr(3), {f, load(f)}});
  // There is no market frame here, so the quadrant benchmark falls back to the pool's SPY, the
  // first of 510300, SPY and QQQ that the pool holds. Items are named by their file name
  // ("us.SPY").
  const sr::SetupRadarDigest d = sr::analyze_setup_radar(pool, {.include_alerts = true, .workers = 2});
  expect_consistent(d, pool);
  std::size_t with_quadrant = 0;
  for (const auto& i : d.all_items) {
    EXPECT_EQ(i->market, "US");
    with_quadrant += i->quadrant != "UNKNOWN";
  }
  EXPECT_GT(with_quadrant, 5u);  // SPY in the pool is the benchmark
  // pool[2] is XLK, evaluated alone and without a market frame.
  const Value m = sr::evaluate_setup_radar_item(*pool[2].second.df, "XLK", {.frequency = "daily"});
  EXPECT_EQ(m.at("market"), "US");
  EXPECT_EQ(m.size(), 77u);
}

TEST(RadarMarket, UsEvaluation) {
  for (const char* f : kUs) {
    const auto df = load(f);
    const Value m = sr::evaluate_setup_radar_item(*df, std::string(f).substr(3), {.frequency = "daily"});
    ASSERT_EQ(m.size(), 77u) << f;
    EXPECT_EQ(m.at("market"), "US") << f;
  }
}

}  // namespace

}  // namespace setup_radar_market_test
