// Every operation of the US playbook that reads dated bars, through the table of orders: the
// signals, gates, indicators and rotation metrics read their tables as given and refuse bars
// out of order; the weekly aggregation and the backtests sort their bars, and refuse a day
// given twice or a row without a date all the same.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "velora/core/error.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::us_playbook {
namespace {

using testing::DateRule;
using us_date_testing::backtest_text;
using us_date_testing::sample_bars;
using us_date_testing::series_text;
using us_date_testing::with_member;

// One row of the table of orders: a label for failure messages, the bars to reorder, the rule they
// must keep, and a function that turns the operation's answer on a given table into text that can
// be compared. The bars are held by reference, so each case must run while the Frame it names is
// still alive; every test here builds its cases from frames that live until its run_cases call
// returns.
struct DateCase {
  std::string what;
  const Frame& bars;
  DateRule rule;
  std::function<std::string(const Frame&)> answer;
};

// Every case goes through expect_date_rule once. A Sorts case goes a second time with its answer
// wrapped so the table is first moved onto row numbers with a "Date" column. This checks the sort
// by that column as well as by the index. The wrapper holds c by reference and is used only inside
// this iteration's call.
void run_cases(const std::vector<DateCase>& cases) {
  for (const DateCase& c : cases) {
    testing::expect_date_rule(c.what, c.bars, c.answer, c.rule);
    // What sorts its bars sorts them by a date column too: the same bars on row numbers, in
    // each order, answer alike.
    if (c.rule == DateRule::Sorts)
      testing::expect_date_rule(c.what + ", dated by a Date column", c.bars,
                                [&c](const Frame& t) { return c.answer(testing::on_row_numbers(t, "Date")); }, c.rule);
  }
}

// The whole event map is dumped, so a difference in any field, not just the action, shows up as a
// mismatch.
std::string signal_text(const StrategySignalEvent& e) { return e.to_map().dump(); }

// Both the verdict (g.first) and its reason (g.second) go into the text, so a reordered table must
// reproduce the same reason string, not only the same allow or block.
std::string gate_text(const GateResult& g) { return (g.first ? "allow:" : "block:") + g.second; }

// The series are joined in the fixed order of USIndicators::KEYS, so the text changes if any one
// indicator changes.
std::string indicators_text(const USIndicators& ind) {
  std::string out;
  for (std::string_view key : USIndicators::KEYS) out += series_text(ind[key]);
  return out;
}

// One line per symbol, in the map's own iteration order, with the metric's date, its numbers in
// shortest form, the quadrant and the sign of the absolute momentum. Any member whose figures move
// on reordering changes the text.
template <class Metric>
std::string rotation_text(const RotationMap<Metric>& m) {
  std::string out;
  for (const auto& [symbol, r] : m)
    out += symbol + "," + r.date + "," + shortest(r.composite_momentum) + "," + shortest(r.rs_value) + "," +
           shortest(r.rs_slope) + "," + shortest(r.rs_percentile) + "," + std::string(r.quadrant.value()) + "," +
           (r.is_absolute_momentum_pos ? "pos" : "neg") + "\n";
  return out;
}

// The rotation result is a variant over maps of different metric types; the generic visitor hands
// whichever map it holds to rotation_text.
std::string rotation_result_text(const USRotationResult& r) {
  return std::visit([](const auto& m) { return rotation_text(m); }, r);
}

// The headline figures come first, then each rebalance as "rebalance date > execution date:
// selected symbols", then the equity series. A sort that shifted one execution day would show even
// if the totals matched.
std::string portfolio_text(const USPortfolioBacktestResult& r) {
  std::string out = shortest(r.total_return_pct) + "," + shortest(r.max_drawdown_pct) + "," +
                    std::to_string(r.total_rebalances) + "\n";
  for (const auto& e : r.rebalance_history) {
    out += e.rebalance_date + ">" + e.execution_date + ":";
    for (const auto& s : e.selected_symbols) out += s + " ";
    out += "\n";
  }
  return out + us_date_testing::series_text(r.equity_series);
}

// The playbook result is a variant over backtest result types, each of which backtest_text
// accepts.
std::string playbook_text(const USPlaybookResult& r) {
  return std::visit([](const auto& x) { return backtest_text(x); }, r);
}

// Everything here reads its bars as given, so each case is Strict. The efficiency ratio takes a
// Series rather than a Frame, so its case reorders a one-column frame of SPY's closes and rebuilds
// the Series from it.
TEST(UsPlaybookDates, SignalsGatesAndIndicatorsReadTheirBarsAsGiven) {
  const Frame spy = sample_bars("SPY", 260);
  const Frame qqq = sample_bars("QQQ", 260);
  const Frame tlt = sample_bars("TLT", 260);
  const Frame gld = sample_bars("GLD", 260);
  const Frame shy = sample_bars("SHY", 260);
  const Series close(spy.index(), std::vector<double>(spy.values("close").begin(), spy.values("close").end()));
  const Frame close_frame(spy.index(), {{"close", std::vector<double>(close.values().begin(), close.values().end())}});
  // The market table goes in as the "market_df" named table. make_shared copies the frame, so the
  // NamedArgs keeps its own copy of whatever table the case passes in.
  auto with_market = [](const Frame& market) {
    NamedArgs o;
    o.set_table("market_df", std::make_shared<const Frame>(market));
    return o;
  };
  // The reversion signal receives an entry_price of 1.0 through these named arguments, alongside
  // its positional numbers.
  NamedArgs held;
  held.set("entry_price", 1.0);
  run_cases({
      {"calculate_us_efficiency_ratio", close_frame, DateRule::Strict,
       [](const Frame& t) {
         // The Series is rebuilt from the reordered frame's index and closes, so the dates it
         // carries follow the order under test.
         const Series s(t.index(), std::vector<double>(t.values("close").begin(), t.values("close").end()));
         return series_text(calculate_us_efficiency_ratio(s));
       }},
      {"calculate_us_indicators", spy, DateRule::Strict,
       [](const Frame& t) { return indicators_text(calculate_us_indicators(t)); }},
      {"check_us_market_regime", spy, DateRule::Strict, [](const Frame& t) { return gate_text(check_us_market_regime(t)); }},
      {"get_us_trend_momentum_signal, df", qqq, DateRule::Strict,
       [&](const Frame& t) { return signal_text(get_us_trend_momentum_signal(t, "QQQ", &spy)); }},
      {"get_us_trend_momentum_signal, market_df", spy, DateRule::Strict,
       [&](const Frame& t) { return signal_text(get_us_trend_momentum_signal(qqq, "QQQ", &t)); }},
      {"generate_us_trend_signals, df", qqq, DateRule::Strict,
       [&](const Frame& t) { return signal_text(generate_us_trend_signals(t, "QQQ", nullptr, with_market(spy))); }},
      {"generate_us_trend_signals, market_df", spy, DateRule::Strict,
       [&](const Frame& t) { return signal_text(generate_us_trend_signals(qqq, "QQQ", nullptr, with_market(t))); }},
      {"generate_us_reversion_signals", tlt, DateRule::Strict,
       [&](const Frame& t) { return signal_text(generate_us_reversion_signals(t, "TLT", 1.0, 2.0, 0.1, held)); }},
      {"generate_us_cycle_channel_signals", gld, DateRule::Strict,
       [](const Frame& t) { return signal_text(generate_us_cycle_channel_signals(t)); }},
      {"generate_us_low_vol_guard_signals", shy, DateRule::Strict,
       [](const Frame& t) { return signal_text(generate_us_low_vol_guard_signals(t)); }},
  });
  // The routed signal checks once for every road, the refusal of an unknown ticker included.
  std::vector<DateCase> routed;
  // Five roads, each ticker paired with the bars it reads; ZZZ reuses SPY's bars. The symbol
  // pointer is captured by value so each case keeps its own ticker. Everything else is captured by
  // reference and lives until run_cases below returns.
  for (const auto& road : {std::pair<const char*, const Frame*>{"QQQ", &qqq}, {"TLT", &tlt}, {"GLD", &gld},
                            {"SHY", &shy}, {"ZZZ", &spy}}) {
    const char* symbol = road.first;
    routed.push_back({std::string("generate_routed_us_playbook_signal, ") + symbol, *road.second, DateRule::Strict,
                      [&, symbol](const Frame& t) {
                        return signal_text(generate_routed_us_playbook_signal(t, symbol, nullptr, nullptr, with_market(spy)));
                      }});
  }
  run_cases(routed);
}

// The rows are numbered and dated only by a "date" column. Reversing them breaks the date order
// while the index stays ascending, so a refusal here can only come from reading the column.
TEST(UsPlaybookDates, ATableDatedByItsDateColumnIsCheckedByThatColumn) {
  // Row numbers with a "date" column: the weekly gate dates the rows by the column, the daily
  // indicators read them by position, so the entry checks go by the column's dates.
  Frame spy = sample_bars("SPY", 260);
  std::vector<std::string> dates;
  // The column takes the first ten characters of each index label, the day part of its text.
  for (std::size_t i = 0; i < spy.rows(); ++i) dates.push_back(spy.index().label_text(i).substr(0, 10));
  spy.set_text("date", dates);
  spy.set_index(Index::range(spy.rows()));
  // The reversed table is newest first by the column: row i holds original row rows-1-i.
  std::vector<std::size_t> newest_first(spy.rows());
  for (std::size_t i = 0; i < newest_first.size(); ++i) newest_first[i] = spy.rows() - 1 - i;
  Frame reversed = spy.take(newest_first);
  // Renumbering after take keeps the index ascending, so only the date column is out of order.
  reversed.set_index(Index::range(reversed.rows()));
  // In the reversed table row 0 holds the newest day and row 1 the one before it, so the first
  // descending pair is rows 0 and 1. With 260 bars that is dates[259] at row 0 and dates[258] at
  // row 1.
  const std::string refusal = "df (column date): dates must ascend, but row 1 (" + dates[dates.size() - 2] +
                              ") comes after row 0 (" + dates.back() + ")";
  const std::vector<std::pair<std::string, std::function<void(const Frame&)>>> entries = {
      {"get_us_trend_momentum_signal", [](const Frame& t) { get_us_trend_momentum_signal(t, "SPY"); }},
      {"generate_us_trend_signals", [](const Frame& t) { generate_us_trend_signals(t, "SPY"); }},
      {"generate_routed_us_playbook_signal", [](const Frame& t) { generate_routed_us_playbook_signal(t, "SPY"); }},
      {"calculate_us_indicators", [](const Frame& t) { calculate_us_indicators(t); }},
      {"generate_us_low_vol_guard_signals", [](const Frame& t) { generate_us_low_vol_guard_signals(t); }},
  };
  for (const auto& [name, call] : entries) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(call(spy));
    // The call must throw ValueError with exactly the expected text. Returning normally is
    // reported as a failure, and any other exception type escapes the catch and fails the test.
    try {
      call(reversed);
      ADD_FAILURE() << "newest first by the date column, read without a word";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), refusal);
    }
  }
}

TEST(UsPlaybookDates, WeeklyBarsAndTheWeeklyGateSortTheirDays) {
  const Frame spy = sample_bars("SPY", 300);
  run_cases({
      {"aggregate_us_weekly_bars", spy, DateRule::Sorts,
       [](const Frame& t) { return aggregate_us_weekly_bars(t, std::string("2025-09-10")).to_csv(); }},
      {"resample_to_weekly", spy, DateRule::Sorts, [](const Frame& t) { return resample_to_weekly(t, false).to_csv(); }},
      {"check_us_weekly_tide", spy, DateRule::Sorts, [](const Frame& t) { return gate_text(check_us_weekly_tide(t)); }},
  });
  // Newest first, the aggregation still decides on the latest day.
  std::vector<std::size_t> newest_first(spy.rows());
  for (std::size_t i = 0; i < newest_first.size(); ++i) newest_first[i] = spy.rows() - 1 - i;
  EXPECT_EQ(resample_to_weekly(spy.take(newest_first)).to_csv(), resample_to_weekly(spy).to_csv());
}

TEST(UsPlaybookDates, RotationReadsItsTablesAsGivenUnlessItResamples) {
  const Frame spy = sample_bars("SPY", 300);
  const Frame qqq = sample_bars("QQQ", 300), xlk = sample_bars("XLK", 300), shy = sample_bars("SHY", 300);
  const RotationPool pool = {{"QQQ", std::make_shared<const Frame>(qqq)}, {"XLK", std::make_shared<const Frame>(xlk)}};
  // Daily-with-resample, weekly-with-resample and weekly-as-given each get a member, a benchmark
  // and a cash case: nine cases, plus one for the metrics.
  std::vector<DateCase> cases;
  for (const char* timeframe : {"D", "W"}) {
    for (const bool resample : {true, false}) {
      // Daily without resampling is skipped, so three of the four timeframe and resample pairs are
      // run.
      if (std::string(timeframe) == "D" && !resample) continue;
      // Only the weekly road that resamples sorts its tables; the other two must refuse disorder.
      const DateRule rule = std::string(timeframe) == "W" && resample ? DateRule::Sorts : DateRule::Strict;
      const std::string road = std::string("compute_us_rotation ") + timeframe + (resample ? "" : " as given");
      // timeframe, resample and pool are copied into each case. spy and shy are referenced and
      // outlive run_cases.
      cases.push_back({road + ", a member", xlk, rule, [=, &spy, &shy](const Frame& t) {
                         return rotation_result_text(compute_us_rotation(with_member(pool, 1, t), spy, &shy, timeframe, resample));
                       }});
      cases.push_back({road + ", benchmark", spy, rule, [=, &shy](const Frame& t) {
                         return rotation_result_text(compute_us_rotation(pool, t, &shy, timeframe, resample));
                       }});
      cases.push_back({road + ", cash", shy, rule, [=, &spy](const Frame& t) {
                         return rotation_result_text(compute_us_rotation(pool, spy, &t, timeframe, resample));
                       }});
    }
  }
  cases.push_back({"compute_us_rotation_metrics, a member", xlk, DateRule::Strict, [&](const Frame& t) {
                     return rotation_text(compute_us_rotation_metrics(with_member(pool, 1, t), spy, &shy));
                   }});
  run_cases(cases);
  // On the unaltered pool the metrics hold two entries, one per member, so the compared texts
  // cover both QQQ and XLK.
  EXPECT_EQ(compute_us_rotation_metrics(pool, spy, &shy).size(), 2u);
}

TEST(UsPlaybookDates, RotationOfARepeatedBenchmarkDayIsRefused) {
  // A repeated benchmark day used to shift every look-back by one row and answer.
  const Frame spy = sample_bars("SPY", 300);
  const RotationPool pool = {{"QQQ", std::make_shared<const Frame>(sample_bars("QQQ", 300))}};
  // Row indices 0..n-1 with 200 inserted again at position 200: the taken table has day 200 at
  // rows 200 and 201, which the expected message names.
  std::vector<std::size_t> rows(spy.rows());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  rows.insert(rows.begin() + 200, 200);
  try {
    compute_us_rotation_metrics(pool, spy.take(rows));
    ADD_FAILURE() << "a repeated benchmark day accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "benchmark_df: the date " + spy.index().label_text(200) +
                                         " is repeated (rows 200 and 201); a day has one bar");
  }
}

TEST(UsPlaybookDates, BacktestsSortTheirBars) {
  const Frame qqq = sample_bars("QQQ", 300), tlt = sample_bars("TLT", 300), gld = sample_bars("GLD", 300),
              shy = sample_bars("SHY", 300);
  // The macro series is computed from 600 SPY bars and shared by every case. Its last 300 rows
  // form the table reordered in the macro_series case, which is Strict while the price bars sort.
  const auto macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(sample_bars("SPY", 600)));
  const Frame macro_tail = macro->tail(300);
  run_cases({
      {"run_us_super_trend_strategy", qqq, DateRule::Sorts,
       [&](const Frame& t) { return backtest_text(run_us_super_trend_strategy(t, {.symbol = "QQQ", .macro_series = macro})); }},
      {"run_us_super_trend_strategy, macro_series", macro_tail, DateRule::Strict,
       [&](const Frame& t) {
         return backtest_text(
             run_us_super_trend_strategy(qqq, {.symbol = "QQQ", .macro_series = std::make_shared<const Frame>(t)}));
       }},
      {"run_us_reversion_pair_strategy", tlt, DateRule::Sorts,
       [](const Frame& t) { return backtest_text(run_us_reversion_pair_strategy(t)); }},
      {"run_us_cycle_channel_strategy", gld, DateRule::Sorts,
       [](const Frame& t) { return backtest_text(run_us_cycle_channel_strategy(t)); }},
      {"run_us_low_vol_guard_strategy", shy, DateRule::Sorts,
       [](const Frame& t) { return backtest_text(run_us_low_vol_guard_strategy(t)); }},
  });
  std::vector<DateCase> routed;
  // Routed backtests follow the same five tickers as the signals, ZZZ again borrowing another
  // symbol's bars, here QQQ's.
  for (const auto& road : {std::pair<const char*, const Frame*>{"QQQ", &qqq}, {"TLT", &tlt}, {"GLD", &gld},
                            {"SHY", &shy}, {"ZZZ", &qqq}}) {
    const char* symbol = road.first;
    routed.push_back({std::string("run_us_routed_backtest, ") + symbol, *road.second, DateRule::Sorts, [&, symbol](const Frame& t) {
                        return backtest_text(run_us_routed_backtest(t, {.symbol = symbol, .macro_series = macro}));
                      }});
  }
  // The two playbook cases join the routed list so a single run_cases covers them all.
  routed.push_back({"run_us_playbook, daily without routing", qqq, DateRule::Sorts, [&](const Frame& t) {
                      return playbook_text(run_us_playbook(t, {.symbol = "QQQ", .macro_series = macro, .use_routing = false}));
                    }});
  routed.push_back({"run_us_playbook, weekly", qqq, DateRule::Sorts, [&](const Frame& t) {
                      return playbook_text(
                          run_us_playbook(t, {.symbol = "QQQ", .macro_series = macro, .timeframe = "W", .allow_unfiltered_macro = true}));
                    }});
  run_cases(routed);
  // The runs trade: the comparisons above are of real figures.
  EXPECT_FALSE(run_us_super_trend_strategy(qqq, {.symbol = "QQQ", .macro_series = macro}).trades.empty());
  EXPECT_FALSE(run_us_low_vol_guard_strategy(shy).trades.empty());
}

// Only the benchmark's calendar is sorted; a pool member or the cash table given out of order must
// be refused.
TEST(UsPlaybookDates, ThePortfolioSortsItsCalendarAndReadsThePoolAsGiven) {
  const Frame spy = sample_bars("SPY", 320);
  const Frame qqq = sample_bars("QQQ", 320), xlk = sample_bars("XLK", 320);
  const auto shy = std::make_shared<const Frame>(sample_bars("SHY", 320));
  const RotationPool pool = {{"QQQ", std::make_shared<const Frame>(qqq)}, {"XLK", std::make_shared<const Frame>(xlk)}};
  // Top 1 with daily rebalancing gives many rebalance entries, so any reordering effect on
  // selection shows in portfolio_text.
  const USPortfolioBacktestOptions options{.cash_df = shy, .top_k = 1, .rebalance_freq = "D"};
  run_cases({
      {"run_us_dual_momentum_portfolio_backtest, benchmark", spy, DateRule::Sorts,
       [&](const Frame& t) { return portfolio_text(run_us_dual_momentum_portfolio_backtest(pool, t, options)); }},
      {"run_us_dual_momentum_portfolio_backtest, a member", xlk, DateRule::Strict,
       [&](const Frame& t) { return portfolio_text(run_us_dual_momentum_portfolio_backtest(with_member(pool, 1, t), spy, options)); }},
      {"run_us_dual_momentum_portfolio_backtest, cash", *shy, DateRule::Strict,
       [&](const Frame& t) {
         // The options are copied and only cash_df is swapped for the reordered table, so the
         // other settings match the benchmark and member cases.
         USPortfolioBacktestOptions o = options;
         o.cash_df = std::make_shared<const Frame>(t);
         return portfolio_text(run_us_dual_momentum_portfolio_backtest(pool, spy, o));
       }},
  });
  // At least one rebalance happens on the ascending data, so the comparisons above include a
  // non-empty rebalance history.
  EXPECT_GT(run_us_dual_momentum_portfolio_backtest(pool, spy, options).total_rebalances, 0);
}

}  // namespace
}  // namespace velora::us_playbook
