// The pool scan: placement, grading, sorting, the alert split, the as-of date and all items
// on chosen result maps with a scripted grader; the benchmark choice and the quadrant step.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/setup_radar/internal.hpp"

namespace setup_radar_scan_test {

namespace sr = velora::setup_radar;
namespace sd = velora::setup_radar::detail;
using velora::Frame;
using velora::Index;
using velora::Value;

namespace {

// A result map with every flag false and the given entries on top.
Value result(const std::string& symbol, std::initializer_list<std::pair<const char*, Value>> entries) {
  Value m{{"symbol", symbol},     {"name", symbol},        {"market", "CN"},      {"tech_score", 0.0},
          {"is_vol_abnormal", false}, {"is_risk", false},  {"is_opportunity", false}, {"is_observation", false},
          {"is_stale", false},    {"signal_tier", nullptr}, {"vol_ratio", 1.0},     {"change_pct", 0.0}};
  for (const auto& [k, v] : entries) m[k] = v;
  return m;
}

sr::RadarPool pool_of(const std::vector<Value>& results) {
  sr::RadarPool pool;
  for (const Value& r : results) pool.push_back({r.at("symbol").get<std::string>(), {"", nullptr}});
  return pool;
}

// Writes a chosen score (default 5.0) and records the calls.
struct ScriptedGrader {
  std::map<std::string, double> scores;
  std::vector<std::string> calls;
  sd::Grader grader() {
    return [this](sr::SetupRadarItem& item, std::string_view column) {
      calls.push_back(item.symbol + ":" + std::string(column));
      const auto it = scores.find(item.symbol);
      item.priority_score = it == scores.end() ? 5.0 : it->second;
      item.grade = "B";
      item.grade_dimension = std::string(column);
    };
  }
};

std::vector<std::string> symbols(const std::vector<sr::RadarItemPtr>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i->symbol);
  return out;
}

std::string column_of(const sr::SetupRadarDigest& d, const std::string& symbol) {
  const std::pair<const char*, const std::vector<sr::RadarItemPtr>*> cols[] = {
      {"vol", &d.vol_list}, {"alert", &d.alert_list}, {"opp", &d.opp_list}, {"risk", &d.risk_list}};
  std::string found = "none";
  for (const auto& [name, list] : cols)
    for (const auto& i : *list)
      if (i->symbol == symbol) found = found == "none" ? name : found + "+" + name;
  return found;
}

TEST(RadarScan, PlacementInBothModes) {
  struct Case {
    const char* what;
    Value map;
    const char* three;
    const char* four;
  };
  const std::vector<Case> cases = {
      {"anomaly and risk", result("a", {{"is_vol_abnormal", true}, {"is_risk", true}}), "risk", "risk"},
      {"anomaly and opportunity", result("b", {{"is_vol_abnormal", true}, {"is_opportunity", true}}), "vol", "vol"},
      {"A-share L1 opportunity", result("c", {{"is_opportunity", true}, {"signal_tier", "L1"}}), "opp", "alert"},
      {"A-share fresh L3 alone", result("d", {{"signal_tier", "L3"}}), "none", "alert"},
      {"with a pullback", result("e", {{"signal_tier", "L3"}, {"is_pullback", true}}), "none", "opp"},
      {"with the reversal buy", result("f", {{"signal_tier", "L3"}, {"sig_oversold", true}}), "none", "opp"},
      {"with the reversal flag only", result("g", {{"signal_tier", "L3"}, {"has_oversold_buy_signal", true}}), "none", "opp"},
      {"US fresh L3", result("h", {{"signal_tier", "L3"}, {"market", "US"}}), "none", "opp"},
      {"US fresh L3 opportunity", result("i", {{"signal_tier", "L3"}, {"market", "US"}, {"is_opportunity", true}}), "opp", "opp"},
      {"stale L3", result("j", {{"signal_tier", "L3"}, {"is_stale", true}}), "none", "alert"},
      {"observation beats a fresh L3", result("k", {{"signal_tier", "L3"}, {"market", "US"}, {"is_observation", true}}),
       "none", "alert"},
      {"L2 without opportunity", result("l", {{"signal_tier", "L2"}}), "none", "alert"},
      {"nothing", result("m", {}), "none", "none"},
      {"market missing counts as CN", result("n", {{"signal_tier", "L3"}, {"market", nullptr}}), "none", "alert"},
      {"risk beats observation", result("o", {{"is_risk", true}, {"is_observation", true}}), "risk", "risk"},
      {"lower-case tier is no tier", result("p", {{"signal_tier", "l3"}}), "none", "none"},
  };
  std::vector<Value> results;
  for (const Case& c : cases) results.push_back(c.map);
  results[13].erase("market");
  const sr::RadarPool pool = pool_of(results);
  for (bool four : {false, true}) {
    ScriptedGrader g;
    const sr::SetupRadarDigest d = sd::build_radar_digest(pool, results, "daily", four, g.grader());
    EXPECT_EQ(d.include_alerts, four);
    EXPECT_EQ(d.frequency, "daily");
    for (const Case& c : cases)
      EXPECT_EQ(column_of(d, c.map.at("symbol").get<std::string>()), four ? c.four : c.three) << c.what << " four=" << four;
    if (!four) {
      EXPECT_TRUE(d.alert_list.empty());
      EXPECT_TRUE(d.hq_alert_list.empty());
      EXPECT_TRUE(d.routine_alert_list.empty());
    }
  }
}

TEST(RadarScan, GradingOrderAndAllItems) {
  const std::vector<Value> results = {
      result("r1", {{"is_risk", true}}),
      result("v1", {{"is_vol_abnormal", true}}),
      result("x1", {}),
      result("a1", {{"signal_tier", "L2"}}),
      result("o1", {{"signal_tier", "L3"}, {"is_pullback", true}}),
      result("v2", {{"is_vol_abnormal", true}}),
  };
  const sr::RadarPool pool = pool_of(results);
  ScriptedGrader g;
  const sr::SetupRadarDigest d = sd::build_radar_digest(pool, results, "weekly", true, g.grader());
  EXPECT_EQ(g.calls, (std::vector<std::string>{"v1:vol", "v2:vol", "a1:alert", "o1:opp", "r1:risk"}));
  ASSERT_EQ(d.all_items.size(), 6u);
  EXPECT_EQ(symbols(d.all_items), (std::vector<std::string>{"r1", "v1", "x1", "a1", "o1", "v2"}));
  EXPECT_EQ(d.all_items[0], d.risk_list[0]);
  EXPECT_EQ(d.all_items[1], d.vol_list[0]);
  EXPECT_EQ(d.all_items[3], d.alert_list[0]);
  EXPECT_EQ(d.all_items[4], d.opp_list[0]);
  EXPECT_EQ(d.all_items[3]->grade_dimension, "alert");
  // The unplaced symbol is built from its map and not graded.
  EXPECT_EQ(d.all_items[2]->grade, "C");
  EXPECT_EQ(d.all_items[2]->priority_score, 0.0);
  EXPECT_EQ(d.all_items[2]->grade_dimension, "actionability");
  // The alert column's items are the same objects in the split.
  ASSERT_EQ(d.routine_alert_list.size(), 1u);
  EXPECT_EQ(d.routine_alert_list[0], d.alert_list[0]);
}

// Items made beforehand (as the scan's workers make them) are the ones placed and graded;
// a null one is made from its map.
TEST(RadarScan, DigestOfItemsMadeBeforehand) {
  const std::vector<Value> results = {result("r1", {{"is_risk", true}}), result("v1", {{"is_vol_abnormal", true}}),
                                      result("x1", {}), result("a1", {{"signal_tier", "L2"}})};
  const sr::RadarPool pool = pool_of(results);
  std::vector<sr::RadarItemPtr> items;
  for (const Value& r : results) items.push_back(std::make_shared<sr::SetupRadarItem>(sr::_build_radar_item(r)));
  items[2] = nullptr;
  const std::vector<sr::RadarItemPtr> given = items;
  ScriptedGrader g, h;
  const sr::SetupRadarDigest made = sd::build_radar_digest(pool, results, items, "weekly", true, g.grader());
  const sr::SetupRadarDigest plain = sd::build_radar_digest(pool, results, "weekly", true, h.grader());
  EXPECT_EQ(g.calls, h.calls);
  ASSERT_EQ(made.all_items.size(), 4u);
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(made.all_items[i], given[i]) << i;
  EXPECT_EQ(made.all_items[2]->symbol, "x1");
  EXPECT_EQ(symbols(made.risk_list), symbols(plain.risk_list));
  EXPECT_EQ(symbols(made.vol_list), symbols(plain.vol_list));
  EXPECT_EQ(symbols(made.alert_list), symbols(plain.alert_list));
  EXPECT_EQ(made.all_items[3]->grade_dimension, "alert");
}

TEST(RadarScan, Sorting) {
  // Anomaly: score, then volume ratio, then the absolute change, all descending.
  std::vector<Value> results = {
      result("v1", {{"is_vol_abnormal", true}, {"vol_ratio", 2.0}, {"change_pct", 1.0}}),
      result("v2", {{"is_vol_abnormal", true}, {"vol_ratio", 3.0}, {"change_pct", 1.0}}),
      result("v3", {{"is_vol_abnormal", true}, {"vol_ratio", 2.0}, {"change_pct", -4.0}}),
      result("v4", {{"is_vol_abnormal", true}, {"vol_ratio", 0.5}}),
      result("v5", {{"is_vol_abnormal", true}, {"vol_ratio", 2.0}, {"change_pct", 1.0}}),
      // Risk: score ascending, then tech score ascending.
      result("r1", {{"is_risk", true}, {"tech_score", 2.0}}),
      result("r2", {{"is_risk", true}, {"tech_score", -1.0}}),
      result("r3", {{"is_risk", true}, {"tech_score", 0.0}}),
      // Opportunity: score, tier rank, buy flag, volume ratio.
      result("o1", {{"is_opportunity", true}, {"signal_tier", "L1"}, {"vol_ratio", 9.0}}),
      result("o2", {{"is_opportunity", true}, {"signal_tier", "L2"}, {"vol_ratio", 1.0}}),
      result("o3", {{"is_opportunity", true}, {"signal_tier", "L2"}, {"has_buy_signal", true}}),
      result("o4", {{"is_opportunity", true}, {"signal_tier", "L2"}, {"has_buy_signal", true}, {"vol_ratio", 1.5}}),
      result("o5", {{"is_opportunity", true}}),
  };
  const sr::RadarPool pool = pool_of(results);
  ScriptedGrader g;
  g.scores = {{"v4", 9.0}, {"r1", 1.0}, {"r2", 3.0}, {"r3", 1.0}, {"o5", 6.0}};
  sr::SetupRadarDigest d = sd::build_radar_digest(pool, results, "weekly", false, g.grader());
  EXPECT_EQ(symbols(d.vol_list), (std::vector<std::string>{"v4", "v2", "v3", "v1", "v5"}));
  EXPECT_EQ(symbols(d.risk_list), (std::vector<std::string>{"r3", "r1", "r2"}));
  EXPECT_EQ(symbols(d.opp_list), (std::vector<std::string>{"o5", "o4", "o3", "o2", "o1"}));

  // Alerts: score, tier rank, volume ratio (four-column mode).
  results = {
      result("a1", {{"signal_tier", "L1"}, {"vol_ratio", 5.0}}),
      result("a2", {{"signal_tier", "L2"}, {"vol_ratio", 1.0}}),
      result("a3", {{"signal_tier", "L2"}, {"vol_ratio", 2.0}}),
      result("a4", {{"is_stale", true}}),
      result("a5", {{"signal_tier", "L1"}, {"vol_ratio", 5.0}}),
  };
  ScriptedGrader h;
  h.scores = {{"a4", 7.0}};
  d = sd::build_radar_digest(pool_of(results), results, "weekly", true, h.grader());
  EXPECT_EQ(symbols(d.alert_list), (std::vector<std::string>{"a4", "a3", "a2", "a1", "a5"}));
}

TEST(RadarScan, AlertSplit) {
  struct Case {
    const char* what;
    Value map;
    bool hq;
  };
  const std::vector<Case> cases = {
      {"L3", result("s1", {{"signal_tier", "L3"}}), true},
      {"L2 at 4.5", result("s2", {{"signal_tier", "L2"}, {"tech_score", 4.5}}), true},
      {"L2 below", result("s3", {{"signal_tier", "L2"}, {"tech_score", 4.49}}), false},
      {"L1 at 5.5", result("s4", {{"signal_tier", "L1"}, {"tech_score", 5.5}}), true},
      {"L1 recovering at 5.0", result("s5", {{"signal_tier", "L1"}, {"tech_score", 5.0}, {"quadrant", "RECOVERING"}}), true},
      {"L1 leading just under", result("s6", {{"signal_tier", "L1"}, {"tech_score", 4.99}, {"quadrant", "LEADING"}}), false},
      {"L1 weakening at 5.4", result("s7", {{"signal_tier", "L1"}, {"tech_score", 5.4}, {"quadrant", "WEAKENING"}}), false},
      {"stale", result("s8", {{"signal_tier", "L2"}, {"tech_score", 9.0}, {"is_stale", true}}), false},
      {"chasing", result("s9", {{"signal_tier", "L3"}, {"is_chasing", true}, {"is_observation", true}}), false},
      {"no tier", result("s10", {{"is_observation", true}, {"tech_score", 9.0}}), false},
  };
  std::vector<Value> results;
  for (const Case& c : cases) results.push_back(c.map);
  ScriptedGrader g;
  const sr::SetupRadarDigest d = sd::build_radar_digest(pool_of(results), results, "weekly", true, g.grader());
  ASSERT_EQ(d.alert_list.size(), cases.size());
  // Both lists keep the sorted alert column's order (tier rank first here, scores being equal).
  std::map<std::string, bool> want;
  for (const Case& c : cases) want[c.map.at("symbol").get<std::string>()] = c.hq;
  std::vector<std::string> hq, routine;
  for (const std::string& s : symbols(d.alert_list)) (want[s] ? hq : routine).push_back(s);
  EXPECT_EQ(hq, (std::vector<std::string>{"s1", "s2", "s4", "s5"}));
  EXPECT_EQ(symbols(d.hq_alert_list), hq);
  EXPECT_EQ(symbols(d.routine_alert_list), routine);
}

TEST(RadarScan, AsOfDateAndRequiredKeys) {
  std::vector<Value> results = {result("a", {}), result("b", {}), result("c", {})};
  sr::RadarPool pool = pool_of(results);
  ScriptedGrader g;
  EXPECT_EQ(sd::build_radar_digest(pool, results, "weekly", false, g.grader()).as_of_date, "");
  pool[0].second.df = std::make_shared<const Frame>(Index(std::vector<velora::Timestamp>{}),
                                                    std::vector<std::pair<std::string, std::vector<double>>>{{"close", {}}});
  const auto dates = velora::testing::dates_from("2024-06-26", 3);
  pool[1].second.df = std::make_shared<const Frame>(Index(dates), std::vector<std::pair<std::string, std::vector<double>>>{
                                                                      {"close", {1.0, 2.0, 3.0}}});
  pool[2].second.df = std::make_shared<const Frame>(Index(velora::testing::dates_from("2025-01-01", 1)),
                                                    std::vector<std::pair<std::string, std::vector<double>>>{{"close", {1.0}}});
  EXPECT_EQ(sd::build_radar_digest(pool, results, "weekly", false, g.grader()).as_of_date, "2024-06-28");
  EXPECT_EQ(sd::build_radar_digest({}, {}, "daily", true, g.grader()).all_items.size(), 0u);
  results[1].erase("is_risk");
  EXPECT_THROW(sd::build_radar_digest(pool, results, "weekly", false, g.grader()), velora::KeyError);
}

Frame flat_bars(std::size_t n) {
  std::vector<double> x(n, 10.0), v(n, 1e6);
  return Frame(Index(velora::testing::dates_from("2024-01-01", n)),
               {{"open", x}, {"high", x}, {"low", x}, {"close", x}, {"volume", v}});
}

TEST(RadarScan, BenchmarkChoice) {
  auto spy = std::make_shared<const Frame>(flat_bars(40));
  auto qqq = std::make_shared<const Frame>(flat_bars(41));
  auto a = std::make_shared<const Frame>(flat_bars(42));
  const Frame market = flat_bars(43);
  bool found = false;
  sr::RadarPool pool = {{"QQQ", {"q", qqq}}, {"SPY", {"s", spy}}, {"XLK", {"x", a}}};
  EXPECT_EQ(sd::quadrant_benchmark(pool, nullptr, found), spy.get());
  EXPECT_TRUE(found);
  EXPECT_EQ(sd::quadrant_benchmark(pool, &market, found), &market);
  pool.push_back({"510300", {"hs300", nullptr}});
  EXPECT_EQ(sd::quadrant_benchmark(pool, nullptr, found), nullptr);  // the first candidate decides
  EXPECT_TRUE(found);
  EXPECT_EQ(sd::quadrant_benchmark(pool, &market, found), &market);
  sr::RadarPool none = {{"XLK", {"x", a}}};
  EXPECT_EQ(sd::quadrant_benchmark(none, nullptr, found), nullptr);
  EXPECT_FALSE(found);
}

TEST(RadarScan, QuadrantStepIsOptional) {
  auto a = std::make_shared<const Frame>(flat_bars(80));
  auto b = std::make_shared<const Frame>(flat_bars(80));
  // No benchmark row at all: the engine fails, the step gives nothing and raises nothing.
  const Frame empty(Index(std::vector<velora::Timestamp>{}),
                    std::vector<std::pair<std::string, std::vector<double>>>{{"close", {}}});
  EXPECT_EQ(sd::quadrant_information({{"A", {"a", a}}, {"B", {"b", b}}}, &empty), Value::object());
  // One symbol: skipped even with a benchmark.
  EXPECT_EQ(sd::quadrant_information({{"A", {"a", a}}}, a.get()), Value::object());
  // A working step: every symbol with enough rows gets the three entries.
  const Value q = sd::quadrant_information({{"A", {"a", a}}, {"B", {"b", b}}, {"C", {"c", nullptr}}}, a.get());
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.at("A").at("quadrant"), "WEAKENING");  // flat: percentile 100, slope 0
  EXPECT_EQ(q.at("A").size(), 3u);
  EXPECT_TRUE(q.at("B").at("rs_slope").is_number());
}


// One pass does the quadrant step and the evaluations: a step failing for any member leaves
// every member evaluated without a quadrant, however the jobs fall on the workers; the first
// failed evaluation in member order raises.
TEST(RadarScan, QuadrantsAndEvaluationsInOnePass) {
  constexpr std::size_t n = 9;
  auto quadrant_of = [](std::optional<std::size_t> failing) {
    return sd::QuadrantOf([failing](std::size_t i) -> std::optional<Value> {
      if (failing && i == *failing) throw velora::ValueError("no benchmark row");
      if (i == 4) return std::nullopt;  // no metric for this one
      return Value{{"q", static_cast<std::int64_t>(i)}};
    });
  };
  std::atomic<int> calls{0};
  const sd::EvaluateMember evaluate = [&](std::size_t i, const Value* quadrant) {
    ++calls;
    return Value{{"i", static_cast<std::int64_t>(i)}, {"q", quadrant ? *quadrant : Value(nullptr)}};
  };
  for (int workers : {1, 4}) {
    const auto whole = sd::evaluate_with_quadrants(n, quadrant_of(std::nullopt), evaluate, workers);
    ASSERT_EQ(whole.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(whole[i].at("i"), Value(static_cast<std::int64_t>(i)));
      if (i == 4) EXPECT_TRUE(whole[i].at("q").is_null());
      else EXPECT_EQ(whole[i].at("q"), Value({{"q", static_cast<std::int64_t>(i)}})) << i;
    }
    for (std::size_t failing : {std::size_t{0}, std::size_t{5}, n - 1}) {
      calls = 0;
      const auto failed = sd::evaluate_with_quadrants(n, quadrant_of(failing), evaluate, workers);
      ASSERT_EQ(failed.size(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(failed[i].at("q").is_null()) << workers << " " << i;
      EXPECT_LE(calls.load(), static_cast<int>(2 * n));
    }
    EXPECT_EQ(sd::evaluate_with_quadrants(n, nullptr, evaluate, workers)[3].at("q"), Value(nullptr));
    const sd::EvaluateMember failing = [](std::size_t i, const Value*) -> Value {
      if (i == 3 || i == 7) throw velora::ValueError("bad table " + std::to_string(i));
      return Value::object();
    };
    try {
      sd::evaluate_with_quadrants(n, nullptr, failing, workers);
      ADD_FAILURE() << "no error";
    } catch (const velora::ValueError& e) {
      EXPECT_STREQ(e.what(), "bad table 3");
    }
  }
}

TEST(RadarScan, WholeScanEdges) {
  // An empty pool: nothing evaluated, not even a bad frequency.
  const sr::SetupRadarDigest e = sr::analyze_setup_radar({}, {.frequency = "monthly", .include_alerts = true});
  EXPECT_EQ(e.as_of_date, "");
  EXPECT_EQ(e.frequency, "monthly");
  EXPECT_TRUE(e.include_alerts);
  EXPECT_TRUE(e.all_items.empty());
  EXPECT_FALSE(sr::analyze_setup_radar({}).include_alerts);

  auto a = std::make_shared<const Frame>(flat_bars(80));
  EXPECT_THROW(sr::analyze_setup_radar({{"510500", {"a", a}}}, {.frequency = "monthly"}), velora::ValueError);

  // One symbol: no quadrant step, even with a market frame.
  sr::SetupRadarDigest d = sr::analyze_setup_radar({{"510500", {"a", a}}}, {.market_context_df = a});
  EXPECT_EQ(d.all_items.at(0)->quadrant, "UNKNOWN");
  EXPECT_EQ(d.as_of_date, "2024-03-20");
  // 510300 listed with no table decides the benchmark: the step is skipped, and 510300 itself
  // is too short to judge and lands in no column.
  d = sr::analyze_setup_radar({{"510500", {"a", a}}, {"SPY", {"s", a}}, {"510300", {"hs", nullptr}}},
                              {.include_alerts = true});
  for (const auto& i : d.all_items) EXPECT_EQ(i->quadrant, "UNKNOWN") << i->symbol;
  EXPECT_EQ(column_of(d, "510300"), "none");
  EXPECT_EQ(d.all_items.at(2)->curr_state, "数据不足");
  // Without 510300, SPY's table serves; an empty market frame makes the step fail silently.
  d = sr::analyze_setup_radar({{"510500", {"a", a}}, {"SPY", {"s", a}}});
  EXPECT_EQ(d.all_items.at(0)->quadrant, "WEAKENING");
  const auto no_rows = std::make_shared<const Frame>(flat_bars(80).head(0));
  d = sr::analyze_setup_radar({{"510500", {"a", a}}, {"SPY", {"s", a}}}, {.market_context_df = no_rows});
  EXPECT_EQ(d.all_items.at(0)->quadrant, "UNKNOWN");
}

TEST(RadarScan, FailingEvaluationEndsTheScan) {
  auto good = std::make_shared<const Frame>(flat_bars(80));
  Frame f1 = flat_bars(80);
  f1.drop("volume");
  Frame f2 = flat_bars(80);
  f2.drop("high");
  const sr::RadarPool pool = {{"510500", {"a", good}},
                              {"512880", {"b", std::make_shared<const Frame>(f1)}},
                              {"512480", {"c", good}},
                              {"159915", {"d", std::make_shared<const Frame>(f2)}},
                              {"510050", {"e", good}}};
  for (int workers : {1, 4}) {
    try {
      sr::analyze_setup_radar(pool, {.workers = workers});
      ADD_FAILURE() << workers;
    } catch (const velora::KeyError& err) {
      EXPECT_NE(std::string(err.what()).find("volume"), std::string::npos) << workers << err.what();
    }
  }
}

}  // namespace

}  // namespace setup_radar_scan_test
