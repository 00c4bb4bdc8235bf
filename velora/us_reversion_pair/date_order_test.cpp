// The scan and the dual-core backtest sort their bars (refusing a day given twice or without
// a date); the weekly operations, the macro series and the benchmark read their tables as
// given and must ascend. So do tables dated by a column, in every form.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::us_reversion_pair {
namespace {

using testing::DateRule;
using us_date_testing::sample_bars;

std::string scan_text(const ReversionScanResult& r) {
  std::ostringstream out;
  for (const auto& s : r.signals) out << s << "\n";
  for (const auto& t : r.trades) out << t << "\n";
  return out.str();
}

std::string dual_text(const USDualCoreBacktestResult& r) {
  std::ostringstream out;
  out << r.total_return_pct << "," << r.bh_return_pct << "," << r.max_drawdown_pct << "\n";
  for (const auto& t : r.trades) out << t << "\n";
  return out.str();
}

TEST(UsReversionPairDates, TheRunsSortTheirBarsTheRestReadsAsGiven) {
  const Frame spy = sample_bars("SPY", 700);
  const Frame qqq = sample_bars("QQQ", 500);
  const auto macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(spy));
  const Frame macro_tail = macro->tail(500);
  const auto bench = std::make_shared<const Frame>(spy.tail(500));
  const struct {
    const char* what;
    const Frame& bars;
    DateRule rule;
    std::function<std::string(const Frame&)> answer;
  } cases[] = {
      {"aggregate_weekly_bars", qqq, DateRule::Strict, [](const Frame& t) { return aggregate_weekly_bars(t).to_csv(); }},
      {"compute_weekly_indicators_asof", qqq, DateRule::Strict,
       [](const Frame& t) { return compute_weekly_indicators_asof(t, "QQQ").to_csv(); }},
      {"generate_us_reversion_pair_signals", qqq, DateRule::Sorts,
       [&](const Frame& t) {
         return scan_text(generate_us_reversion_pair_signals(t, "QQQ", {.macro_series = macro, .min_score_threshold = 4.0}));
       }},
      {"generate_us_reversion_pair_signals, macro_series", macro_tail, DateRule::Strict,
       [&](const Frame& t) {
         return scan_text(generate_us_reversion_pair_signals(qqq, "QQQ", {.macro_series = std::make_shared<const Frame>(t)}));
       }},
      {"run_us_dual_core_strategy", qqq, DateRule::Sorts,
       [&](const Frame& t) {
         return dual_text(run_us_dual_core_strategy(t, {.symbol = "QQQ", .macro_series = macro, .benchmark_df = bench}));
       }},
      {"run_us_dual_core_strategy, macro_series", macro_tail, DateRule::Strict,
       [&](const Frame& t) {
         return dual_text(run_us_dual_core_strategy(
             qqq, {.symbol = "QQQ", .macro_series = std::make_shared<const Frame>(t), .benchmark_df = bench}));
       }},
      {"run_us_dual_core_strategy, benchmark_df", *bench, DateRule::Strict,
       [&](const Frame& t) {
         return dual_text(run_us_dual_core_strategy(
             qqq, {.symbol = "QQQ", .macro_series = macro, .benchmark_df = std::make_shared<const Frame>(t)}));
       }},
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
  // The runs trade on these bars: the comparisons above are of real figures.
  EXPECT_FALSE(run_us_dual_core_strategy(qqq, {.symbol = "QQQ", .macro_series = macro, .benchmark_df = bench}).trades.empty());
}

TEST(UsReversionPairDates, ARepeatedDayIsRefusedNotKept) {
  // Before, a repeated day stayed as a second bar and the dual core answered.
  const Frame qqq = sample_bars("QQQ", 300);
  std::vector<std::size_t> rows(qqq.rows());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  rows.insert(rows.begin() + 150, 150);
  const auto bench = std::make_shared<const Frame>(sample_bars("SPY", 300));
  try {
    run_us_dual_core_strategy(qqq.take(rows), {.symbol = "QQQ", .benchmark_df = bench});
    ADD_FAILURE() << "a repeated day accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "df: the date " + qqq.index().label_text(150) + " is repeated (rows 150 and 151); a day has one bar");
  }
}

}  // namespace
}  // namespace velora::us_reversion_pair
