// Bars in any order through the rotation: the engine takes dates ascending strictly; the
// backtest puts its tables in date order itself and refuses a row without a date (whose day
// no weekly label could read) and a day given twice, in the benchmark and in a member alike.
// A table on row numbers with a date column is read on that column's dates alike.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/sector_rotor.hpp"

namespace velora::sector_rotor {
namespace {

std::shared_ptr<const Frame> recent(const std::string& file) {
  return std::make_shared<const Frame>(
      Frame::read_csv(testing::source_path("data/sample/bars/" + file + ".csv")).tail(220));
}

std::string records_text(const std::vector<SectorMetric>& records) {
  std::string out;
  for (const SectorMetric& m : records)
    out += m.symbol + " " + m.date + " " + std::string(to_string(m.quadrant)) + " " + std::to_string(m.rs_smooth) +
           " " + std::to_string(m.composite_score) + "\n";
  return out;
}

TEST(SectorRotorDates, EngineStrictBacktestSortsAndRefusesMissingOrRepeatedDays) {
  const auto bench = recent("sh.510300");
  const std::vector<std::string> symbols{"512880", "512480", "512800"};
  UniverseDfs pool;
  for (const std::string& s : symbols) pool[s] = recent("sh." + s);
  const auto with = [&](const std::string& symbol, const Frame& t) {
    UniverseDfs out = pool;
    out[symbol] = std::make_shared<const Frame>(t);
    return out;
  };
  const auto evaluate = [&](const UniverseDfs& dfs, const Frame& benchmark) {
    SectorRotorEngine engine(symbols);
    return records_text(engine.evaluate_universe(dfs, &benchmark, -1));
  };
  const BacktestOptions options{.start_date = bench->index().label_text(100), .max_positions = 2};
  const auto backtest = [&](const UniverseDfs& dfs, const Frame& benchmark) {
    return run_sector_rotor_backtest(dfs, &benchmark, symbols, options).dump();
  };
  EXPECT_FALSE(evaluate(pool, *bench).empty());
  using testing::DateRule;
  const struct {
    const char* what;
    const Frame& bars;
    std::function<std::string(const Frame&)> answer;
    DateRule rule;
  } operations[] = {
      {"engine, the benchmark", *bench, [&](const Frame& t) { return evaluate(pool, t); }, DateRule::Strict},
      {"engine, a member", *pool.at("512480"), [&](const Frame& t) { return evaluate(with("512480", t), *bench); },
       DateRule::Strict},
      {"backtest, the benchmark", *bench, [&](const Frame& t) { return backtest(pool, t); }, DateRule::Sorts},
      {"backtest, a member", *pool.at("512480"), [&](const Frame& t) { return backtest(with("512480", t), *bench); },
       DateRule::Sorts},
  };
  for (const auto& op : operations) testing::expect_date_rule(op.what, op.bars, op.answer, op.rule);
  // The same tables on row numbers with their dates in a column, in each form core reads: in
  // order the answer on dates; out of order sorted or refused as above.
  for (const auto& form : testing::date_column_forms()) {
    for (const auto& op : operations) {
      const auto by_column = [&](const Frame& t) { return op.answer(testing::on_row_numbers(t, form.column, form.text)); };
      EXPECT_EQ(by_column(op.bars), op.answer(op.bars)) << op.what << ", " << form.name;
      testing::expect_date_rule(std::string(op.what) + ", " + form.name, op.bars, by_column, op.rule);
    }
  }
  // A member's row without a date is named, as the member is.
  std::vector<Timestamp> dates = pool.at("512880")->index().timestamps();
  dates[7] = kNaT;
  Frame missing = *pool.at("512880");
  missing.set_index(Index(dates));
  try {
    backtest(with("512880", missing), *bench);
    ADD_FAILURE() << "a row without a date accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "universe_dfs['512880']: row 7 has no date");
  }
}

// A table on row numbers without a date column has no dates: the engine cannot cut it at a
// benchmark date, nor a dated member at a benchmark row number, and says which two tables
// disagree; the backtest, which reads the calendar's dates, refuses it naming it.
TEST(SectorRotorDates, TablesWithoutDatesAreNamed) {
  const auto bench = recent("sh.510300");
  const std::vector<std::string> symbols{"512880", "512480"};
  UniverseDfs pool;
  for (const std::string& s : symbols) pool[s] = recent("sh." + s);
  const auto undated = [](const Frame& t) {
    Frame out = t;
    out.set_index(Index::range(t.rows()));
    return std::make_shared<const Frame>(std::move(out));
  };
  const auto message = [](const std::function<void()>& fn) -> std::string {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  SectorRotorEngine engine(symbols);
  EXPECT_EQ(message([&] { engine.evaluate_universe(pool, undated(*bench).get(), -1); }),
            "universe_dfs['512880'] is on dates, but benchmark_df is on row numbers: neither can be cut at a row of "
            "the other");
  UniverseDfs one_undated = pool;
  one_undated["512880"] = undated(*pool.at("512880"));
  EXPECT_EQ(message([&] { engine.evaluate_universe(one_undated, bench.get(), -1); }),
            "universe_dfs['512880'] is on row numbers, but benchmark_df is on dates: neither can be cut at a row of "
            "the other");
  EXPECT_EQ(message([&] { run_sector_rotor_backtest(one_undated, bench.get(), symbols); }),
            "universe_dfs['512880']: the rows have no dates (neither a date index nor a date column: date, datetime, Date)");
  EXPECT_EQ(message([&] { run_sector_rotor_backtest(pool, undated(*bench).get(), symbols); }),
            "benchmark_df: the rows have no dates (neither a date index nor a date column: date, datetime, Date)");
}

}  // namespace
}  // namespace velora::sector_rotor
