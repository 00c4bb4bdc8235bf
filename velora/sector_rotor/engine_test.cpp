/*
 * Exercises the sector rotor engine: quadrant confirmation reached through EngineAccess, composite
 * scores through evaluate_symbol, and evaluate_universe's filters, tail pairing, ranking, position
 * handling and pending-switch state, with a last run over sample bar files. Signals come from
 * scripted sources that return fixed CnReversionSignal values and record each query's symbol and
 * row count. The pending map lives in the engine, so each test builds a fresh engine wherever a
 * clean count matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/sector_rotor.hpp"
#include "velora/sector_rotor/internal.hpp"

namespace velora::sector_rotor::engine_test {
namespace {

using Q = RotationQuadrant;

// A null tier leaves signal_tier unset, so a buy without a tier scores 2 points in composite_score
// rather than the 3 an "L3" buy gets.
CnReversionSignal scripted(bool buy, const char* tier, const char* state, const Value& details) {
  signal_engines::SignalFields f;
  f.buy_signal = buy;
  if (tier) f.signal_tier = tier;
  f.state = state;
  f.details = &details;
  return CnReversionSignal(f);
}

// Read together, the cases show the switch counts: two raw reports move LEADING to WEAKENING and
// LAGGING to LEADING, three move WEAKENING to LAGGING and LAGGING to RECOVERING, and any differing
// raw quadrant in between restarts the count.
TEST(SectorRotorEngine, ConfirmationTable) {
  struct Case {
    std::optional<Q> confirmed;
    std::vector<Q> raw;
    std::vector<Q> reported;
  };
  const std::vector<Case> cases = {
      {Q::LEADING, {Q::WEAKENING, Q::WEAKENING}, {Q::LEADING, Q::WEAKENING}},
      {Q::WEAKENING, {Q::LAGGING, Q::LAGGING, Q::LAGGING}, {Q::WEAKENING, Q::WEAKENING, Q::LAGGING}},
      {Q::LAGGING, {Q::RECOVERING, Q::LAGGING, Q::RECOVERING}, {Q::LAGGING, Q::LAGGING, Q::LAGGING}},
      {Q::LAGGING, {Q::RECOVERING, Q::LEADING, Q::LEADING}, {Q::LAGGING, Q::LAGGING, Q::LEADING}},
      {Q::LAGGING, {Q::RECOVERING, Q::RECOVERING, Q::RECOVERING}, {Q::LAGGING, Q::LAGGING, Q::RECOVERING}},
      {Q::LEADING, {Q::WEAKENING, Q::LAGGING, Q::WEAKENING, Q::LAGGING}, {Q::LEADING, Q::LEADING, Q::LEADING, Q::LEADING}},
      {std::nullopt, {Q::LAGGING, Q::RECOVERING}, {Q::LAGGING, Q::RECOVERING}},
  };
  for (const Case& c : cases) {
    SectorRotorEngine engine({"A"});
    for (std::size_t k = 0; k < c.raw.size(); ++k) {
      // The confirmed quadrant stays the same across steps, so only the engine's pending map
      // carries the count from one call to the next.
      const Q got = detail::EngineAccess::confirm_quadrant(engine, "A", c.raw[k], c.confirmed);
      EXPECT_EQ(got, c.reported[k]) << "step " << k;
      if (c.confirmed && got != *c.confirmed) break;  // confirmed: the caller would move on
    }
  }
  // A switch pending, then the confirmed quadrant again: the count starts over.
  SectorRotorEngine engine({"A"});
  // One WEAKENING report against a confirmed LEADING is stored as a pending pair holding the
  // target and a count of 1.
  detail::EngineAccess::confirm_quadrant(engine, "A", Q::WEAKENING, Q::LEADING);
  ASSERT_EQ(engine.pending_quadrants().at("A"), std::make_pair(Q::WEAKENING, 1));
  EXPECT_EQ(detail::EngineAccess::confirm_quadrant(engine, "A", Q::LEADING, Q::LEADING), Q::LEADING);
  EXPECT_TRUE(engine.pending_quadrants().empty());
  // This WEAKENING is reported as LEADING because the count was cleared and starts again at 1.
  EXPECT_EQ(detail::EngineAccess::confirm_quadrant(engine, "A", Q::WEAKENING, Q::LEADING), Q::LEADING);
  detail::EngineAccess::confirm_quadrant(engine, "A", Q::WEAKENING, std::nullopt);  // nothing confirmed drops it too
  EXPECT_TRUE(engine.pending_quadrants().empty());
}

// Each expected score is base plus signal points plus pattern weight capped at 2. For example
// RECOVERING 8 + L3 buy 3 + min(2.4, 2) = 13, LEADING 6 + 2 + 0.8 = 8.8, and LAGGING 1 + 0 +
// (-0.5) = 0.5, since a negative weight is not floored.
TEST(SectorRotorEngine, CompositeScores) {
  // A one-row table stands in for the symbol's bars. The scripted source below ignores the query,
  // so its content does not affect the score.
  const Frame bars(Index(testing::weekdays_from("2024-01-01", 1)), {{"close", {1.0}}});
  struct Case {
    double pct, slope;  // LEADING 50/0.01, RECOVERING 10/0.01, WEAKENING 50/0, LAGGING 10/0
    CnReversionSignal signal;
    double score;
    Q quadrant;
  };
  const std::vector<Case> cases = {
      {10.0, 0.0, scripted(false, nullptr, "NONE", {{"pattern_weight", 0.0}}), 1.0, Q::LAGGING},
      {10.0, 0.01, scripted(true, "L3", "TRIGGERED_BUY", {{"pattern_weight", 2.4}}), 13.0, Q::RECOVERING},
      {50.0, 0.01, scripted(true, "L2", "TRIGGERED_BUY", {{"pattern_weight", 0.8}}), 8.8, Q::LEADING},
      {50.0, 0.0, scripted(false, nullptr, "WAITING_DAILY_TRIGGER", {{"pattern_weight", 0.0}}), 4.0, Q::WEAKENING},
      {50.0, 0.0, scripted(true, nullptr, "TRIGGERED_BUY", Value::object()), 5.0, Q::WEAKENING},
      {10.0, 0.0, scripted(false, nullptr, "NO_DATA", {{"pattern_weight", -0.5}}), 0.5, Q::LAGGING},
  };
  for (const Case& c : cases) {
    // Every query gets this case's signal, whatever symbol or rows it asks for.
    SectorRotorEngine engine({"A"}, {.source = [&](const ReversionQuery&) { return c.signal; }});
    const std::string sym = "A";
    // The empty previous-quadrant map means the raw quadrant is reported at once, so the case's
    // percentile and slope alone decide the quadrant.
    const SectorMetric m =
        velora::sector_rotor::detail::evaluate_symbol(engine, {sym, 1.0, c.slope, c.pct, "2024-01-01", bars, 1}, {});
    EXPECT_EQ(m.quadrant, c.quadrant);
    EXPECT_EQ(m.composite_score, c.score) << to_string(c.quadrant);
    // None of these details carry weekly_rsi, so only RECOVERING rows are expected to be eligible.
    EXPECT_EQ(m.mr_eligible, c.quadrant == Q::RECOVERING);
  }
}

// A day-stamped table of closes on weekdays from 2023-01-02.
std::shared_ptr<const Frame> closes_table(const std::vector<double>& c, const char* first = "2023-01-02") {
  return std::make_shared<const Frame>(Index(testing::weekdays_from(first, c.size())), std::vector<std::pair<std::string, std::vector<double>>>{{"close", c}});
}

// Oscillates ±5 % around a level that grows by exp(drift) per row. For example, drift 0.002 over
// 80 rows lifts the level by exp(0.16) ≈ 1.17. Every value is at least 9.5 times that level, so no
// ratio divides by zero.
std::vector<double> wave(std::size_t n, double phase, double drift = 0.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    v[i] = 10.0 * std::exp(drift * x) * (1.0 + 0.05 * std::sin(0.2 * x + phase));
  }
  return v;
}

// Signals scripted by symbol, recording the rows each was asked with.
struct Script {
  std::map<std::string, CnReversionSignal> by_symbol;
  std::vector<std::pair<std::string, std::size_t>> asked;
  // The lambda captures this, so the Script must outlive every engine call made with the returned
  // source.
  ReversionSource source() {
    return [this](const ReversionQuery& q) {
      asked.emplace_back(q.symbol, q.rows);
      const auto it = by_symbol.find(q.symbol);
      // Unscripted symbols get a NONE signal with empty details, which adds nothing to the
      // quadrant's base score.
      if (it == by_symbol.end()) return scripted(false, nullptr, "NONE", Value::object());
      return it->second;
    };
  }
};

// Of the six pool symbols, C has 29 rows (one under the 30 an evaluation needs), D is null and F
// is absent from the tables. That leaves exactly A, B and E as records.
TEST(SectorRotorEngine, EvaluationFiltersPairsAndRanks) {
  const std::size_t n = 80;
  const auto bench = closes_table(wave(n, 0.0));
  UniverseDfs dfs;
  dfs["A"] = closes_table(wave(n, 0.5, 0.002));
  dfs["B"] = closes_table(wave(n - 50, 1.0), "2023-02-27");  // 30 rows up to the last date
  dfs["C"] = closes_table(wave(n - 51, 1.0), "2023-02-28");  // 29 rows
  dfs["D"] = nullptr;
  // E misses one date in the middle: paired by position from the end.
  std::vector<double> e = wave(n, 2.0, -0.001);
  std::vector<Timestamp> ets = testing::weekdays_from("2023-01-02", n);
  e.erase(e.begin() + 40);
  ets.erase(ets.begin() + 40);
  dfs["E"] = std::make_shared<const Frame>(Index(ets), std::vector<std::pair<std::string, std::vector<double>>>{{"close", e}});
  Script script;
  // Only A has a display name; B's record falls back to its symbol.
  SectorRotorEngine engine({"A", "B", "C", "D", "E", "F"}, {.names = {{"A", "甲"}}, .source = script.source()});
  const std::vector<SectorMetric> recs = engine.evaluate_universe(dfs, bench.get(), -1);
  ASSERT_EQ(recs.size(), 3u);
  std::map<std::string, const SectorMetric*> by;
  for (const auto& m : recs) by[m.symbol] = &m;
  ASSERT_TRUE(by.count("A") && by.count("B") && by.count("E"));
  EXPECT_EQ(by["A"]->name, "甲");
  EXPECT_EQ(by["B"]->name, "B");
  EXPECT_EQ(by["A"]->date, time::format_date(bench->index().timestamp(n - 1)));
  for (const auto& m : recs) EXPECT_EQ(m.rs_value, m.rs_smooth);
  // The records carry the last values of the series over the aligned tails, rounded.
  const auto check = [&](const std::string& sym, std::size_t pair) {
    const auto& c = dfs[sym]->values("close");
    const auto& b = bench->values("close");
    const RelativeStrength rs = compute_relative_strength(std::span(c).last(pair), std::span(b).last(pair));
    EXPECT_EQ(by[sym]->rs_smooth, round_half_even(rs.rs_smooth.back(), 4)) << sym;
    EXPECT_EQ(by[sym]->rs_slope, round_half_even(rs.rs_slope.back(), 5)) << sym;
    EXPECT_EQ(by[sym]->rs_percentile, round_half_even(rs.rs_pct.back(), 1)) << sym;
  };
  check("A", n);
  check("B", 30);
  check("E", n - 1);
  // The signal saw each symbol's rows up to the date.
  EXPECT_EQ(script.asked, (std::vector<std::pair<std::string, std::size_t>>{{"A", n}, {"B", 30}, {"E", n - 1}}));
  // Equal scores keep the pool's order; all three are equal here only when quadrants tie, so
  // check the ranking rule itself.
  for (std::size_t k = 1; k < recs.size(); ++k) EXPECT_GE(recs[k - 1].composite_score, recs[k].composite_score);
}

// The three series are identical, so every record has the same quadrant. Y's scripted L3 buy adds
// 3 points and puts it first, while Z and X tie and follow the pool order rather than sorting by
// name.
TEST(SectorRotorEngine, EqualScoresKeepThePoolOrder) {
  const std::size_t n = 60;
  const auto bench = closes_table(wave(n, 0.0));
  UniverseDfs dfs;
  for (const char* s : {"Z", "Y", "X"}) dfs[s] = closes_table(wave(n, 0.0));  // identical: equal records
  Script script;
  script.by_symbol.emplace("Y", scripted(true, "L3", "TRIGGERED_BUY", Value::object()));
  SectorRotorEngine engine({"Z", "Y", "X"}, {.source = script.source()});
  const auto recs = engine.evaluate_universe(dfs, bench.get(), n - 1);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].symbol, "Y");
  EXPECT_EQ(recs[1].symbol, "Z");
  EXPECT_EQ(recs[2].symbol, "X");
}

TEST(SectorRotorEngine, EmptyCasesAndPositions) {
  const std::size_t n = 40;
  const auto bench = closes_table(wave(n, 0.0));
  UniverseDfs dfs{{"A", closes_table(wave(n, 1.0))}};
  Script script;
  SectorRotorEngine engine({"A", "B"}, {.source = script.source()});
  const QuadrantMap prev{{"A", Q::LEADING}};
  // A null benchmark, a position one past the last row and an empty universe each return no
  // records. The checks below show they also leave the pending map and the signal source
  // untouched.
  EXPECT_TRUE(engine.evaluate_universe(dfs, nullptr, 0, &prev).empty());
  EXPECT_TRUE(engine.evaluate_universe(dfs, bench.get(), static_cast<std::int64_t>(n), &prev).empty());
  EXPECT_TRUE(engine.evaluate_universe({}, bench.get(), -1, &prev).empty());
  EXPECT_TRUE(engine.pending_quadrants().empty());
  EXPECT_TRUE(script.asked.empty());
  // A negative position counts from the end, so -n reaches the first row and -n-1 falls outside
  // the table.
  EXPECT_THROW(engine.evaluate_universe(dfs, bench.get(), -static_cast<std::int64_t>(n) - 1), IndexError);
  // -1 is the last bar; position 29 the first with 30 rows.
  EXPECT_EQ(engine.evaluate_universe(dfs, bench.get(), -1).at(0).date,
            engine.evaluate_universe(dfs, bench.get(), n - 1).at(0).date);
  // Position 29 gives exactly 30 rows, the minimum an evaluation needs; position 28 gives 29 rows
  // and no record.
  EXPECT_EQ(engine.evaluate_universe(dfs, bench.get(), 29).size(), 1u);
  EXPECT_TRUE(engine.evaluate_universe(dfs, bench.get(), 28).empty());
  // A table without dates: no date text.
  const auto plain = std::make_shared<const Frame>(Index::range(n), std::vector<std::pair<std::string, std::vector<double>>>{{"close", wave(n, 1.0)}});
  const auto plain_bench = std::make_shared<const Frame>(Index::range(n), std::vector<std::pair<std::string, std::vector<double>>>{{"close", wave(n, 0.0)}});
  EXPECT_EQ(engine.evaluate_universe({{"A", plain}}, plain_bench.get(), -1).at(0).date, "");
}

TEST(SectorRotorEngine, EveryCallCountsAndErrorsKeepPendingUpdates) {
  const std::size_t n = 60;
  const auto bench = closes_table(wave(n, 0.0));
  UniverseDfs dfs{{"A", closes_table(wave(n, 0.0))}, {"B", closes_table(wave(n, 0.0))}};
  // Identical to the benchmark: percentile 100, flat slope, so raw WEAKENING.
  Script script;
  SectorRotorEngine engine({"A", "B"}, {.source = script.source()});
  const QuadrantMap prev{{"A", Q::LAGGING}, {"B", Q::LAGGING}};
  auto recs = engine.evaluate_universe(dfs, bench.get(), -1, &prev);
  // With LAGGING as the previous quadrant, the first WEAKENING is held back and only recorded as
  // pending.
  EXPECT_EQ(recs.at(0).quadrant, Q::LAGGING);
  EXPECT_EQ(engine.pending_quadrants().at("A"), std::make_pair(Q::WEAKENING, 1));
  recs = engine.evaluate_universe(dfs, bench.get(), -1, &prev);  // the same date counts again
  EXPECT_EQ(recs.at(0).quadrant, Q::WEAKENING);
  EXPECT_TRUE(engine.pending_quadrants().empty());
  // Without previous quadrants every raw quadrant is reported at once.
  EXPECT_EQ(engine.evaluate_universe(dfs, bench.get(), -1).at(0).quadrant, Q::WEAKENING);
  EXPECT_TRUE(engine.pending_quadrants().empty());
  // A failing signal for B: A's and B's pending entries were already updated.
  SectorRotorEngine failing({"A", "B"}, {.source = [](const ReversionQuery& q) -> CnReversionSignal {
                                           if (q.symbol == "B") throw RuntimeError("no signal");
                                           return scripted(false, nullptr, "NONE", Value::object());
                                         }});
  EXPECT_THROW(failing.evaluate_universe(dfs, bench.get(), -1, &prev), RuntimeError);
  EXPECT_EQ(failing.pending_quadrants().size(), 2u);
}

// Uses the engine's default signal source on real sample files, so each CSV must hold at least 401
// rows for position 400 to exist.
TEST(SectorRotorEngine, RealSignalsOnSampleBars) {
  const auto load = [](const char* f) {
    return std::make_shared<const Frame>(Frame::read_csv(testing::source_path(std::string("data/sample/bars/") + f)));
  };
  const auto bench = load("sh.510300.csv");
  UniverseDfs dfs{{"512880", load("sh.512880.csv")}, {"159915", load("sz.159915.csv")}};
  SectorRotorEngine engine({"512880", "159915"});
  const auto recs = engine.evaluate_universe(dfs, bench.get(), 400);
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& m : recs) {
    ASSERT_TRUE(m.reversion_signal);
    EXPECT_EQ(m.reversion_signal->symbol(), m.symbol);
    EXPECT_EQ(m.reversion_signal->date(), m.date);
    EXPECT_EQ(m.date, time::format_date(bench->index().timestamp(400)));
  }
}

}  // namespace
}  // namespace velora::sector_rotor::engine_test
