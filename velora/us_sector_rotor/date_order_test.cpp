// The snapshot cuts each table at a date as a prefix of its rows, so it reads them as given
// and refuses bars out of order; the backtest sorts its tables, refusing a day given twice or
// without a date all the same. So for tables dated by a column, in every form.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_sector_rotor.hpp"
#include "velora/us_sector_rotor/metrics_test_text.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::us_sector_rotor {
namespace {

using testing::DateRule;
using us_date_testing::backtest_text;
using us_date_testing::sample_bars;

using us_sector_rotor_testing::metrics_text;

UniverseDfs with_xlk(const UniverseDfs& universe, const Frame& xlk) {
  UniverseDfs out = universe;
  out.set("XLK", std::make_shared<const Frame>(xlk));
  return out;
}

TEST(UsSectorRotorDates, TheSnapshotReadsAsGivenTheBacktestSorts) {
  const Frame spy = sample_bars("SPY", 400);
  const Frame xlk = sample_bars("XLK", 400);
  UniverseDfs universe;
  for (const char* s : {"QQQ", "XLK", "XLU", "GLD"}) universe.set(s, std::make_shared<const Frame>(sample_bars(s, 400)));
  const Timestamp asof = spy.index().timestamp(350);
  const std::vector<std::string> symbols = {"QQQ", "XLK", "XLU", "GLD"};
  const BacktestOptions options{.start_date = spy.index().label_text(200), .top_k = 2};
  const struct {
    const char* what;
    const Frame& bars;
    DateRule rule;
    std::function<std::string(const Frame&)> answer;
  } cases[] = {
      {"evaluate_us_universe_metrics, a member", xlk, DateRule::Strict,
       [&](const Frame& t) { return metrics_text(evaluate_us_universe_metrics(with_xlk(universe, t), spy, asof)); }},
      {"evaluate_us_universe_metrics, benchmark", spy, DateRule::Strict,
       [&](const Frame& t) { return metrics_text(evaluate_us_universe_metrics(universe, t, asof)); }},
      {"run_us_sector_rotor_backtest, a member", xlk, DateRule::Sorts,
       [&](const Frame& t) {
         return backtest_text(run_us_sector_rotor_backtest(with_xlk(universe, t), spy, symbols, options));
       }},
      {"run_us_sector_rotor_backtest, benchmark", spy, DateRule::Sorts,
       [&](const Frame& t) { return backtest_text(run_us_sector_rotor_backtest(universe, t, symbols, options)); }},
  };
  for (const auto& c : cases) testing::expect_date_rule(c.what, c.bars, c.answer, c.rule);
  // The same bars on row numbers, dated by a column in each form: the same answer, the same rules.
  for (const testing::DateColumnForm& form : testing::date_column_forms()) {
    for (const auto& c : cases) {
      const auto by_column = [&](const Frame& t) { return c.answer(testing::on_row_numbers(t, form.column, form.text)); };
      EXPECT_EQ(by_column(c.bars), c.answer(c.bars)) << c.what << ", " << form.name;
      testing::expect_date_rule(std::string(c.what) + ", " + form.name, c.bars, by_column, c.rule);
    }
  }
  // The backtest trades and the snapshot ranks the whole universe: real figures compared.
  EXPECT_FALSE(run_us_sector_rotor_backtest(universe, spy, symbols, options).trades.empty());
  EXPECT_EQ(evaluate_us_universe_metrics(universe, spy, asof, USRotationModel::QUARTERLY_MOMENTUM, false).size(), 4u);
}

// The backtest sorts its tables by their dates: one on row numbers without a date column has
// none, and is refused by name rather than read by position.
TEST(UsSectorRotorDates, TheBacktestRefusesATableWithoutDates) {
  UniverseDfs universe;
  for (const char* s : {"QQQ", "XLK"}) universe.set(s, std::make_shared<const Frame>(sample_bars(s, 300)));
  const Frame spy = sample_bars("SPY", 300);
  Frame undated_spy = spy;
  undated_spy.set_index(Index::range(spy.rows()));
  Frame undated_xlk = *universe.find("XLK")->get();
  undated_xlk.set_index(Index::range(undated_xlk.rows()));
  const BacktestOptions options{.start_date = spy.index().label_text(100), .top_k = 1};
  const std::vector<std::string> symbols = {"QQQ", "XLK"};
  const std::vector<std::pair<std::string, std::function<void()>>> runs = {
      {"benchmark_df", [&] { run_us_sector_rotor_backtest(universe, undated_spy, symbols, options); }},
      {"bars of XLK", [&] { run_us_sector_rotor_backtest(with_xlk(universe, undated_xlk), spy, symbols, options); }},
  };
  for (const auto& [what, run] : runs) {
    try {
      run();
      ADD_FAILURE() << what << ": a table without dates read";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), what + ": the rows have no dates (neither a date index nor a date column: date, datetime, Date)");
    }
  }
}

}  // namespace
}  // namespace velora::us_sector_rotor
