// The engines, the dispatcher and the engine simulation over bars in every order: each gives
// the answer of the bars in order or a ValueError, never a figure read from a misordered table.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines.hpp"
#include "velora/signal_engines/stop_out_test_history.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines_simulation.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::signal_engines {
namespace {

using testing::DateRule;
using testing::expect_date_rule;
using testing::on_row_numbers;

// A year and a quarter of real bars: enough for every engine's history (the annual filter's
// 250 bars, the reversion engine's 25 weeks), with 510300 as the benchmark of 512480.
const Frame& bars() {
  static const Frame f = Frame::read_csv(testing::data_path("market/512480.csv")).tail(320);
  return f;
}
const Frame& benchmark() {
  static const Frame f = Frame::read_csv(testing::data_path("market/510300.csv")).tail(320);
  return f;
}

// The vezo veto reads a pool file and an index of its own: left out, the engines stay quick.
NamedArgs quiet() { return NamedArgs().set("enable_vezo_filter", false); }

NamedArgs with_market(const Frame& market, const char* name = "market_df") {
  NamedArgs a = quiet();
  a.set_table(name, std::make_shared<const Frame>(market));
  return a;
}

std::string dump(const StrategySignalEvent& e) { return e.to_map().dump(); }

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

Value stop_out_history(const Frame& t) { return signal_engines_testing::stop_out_history(t, "512480"); }

TEST(EngineDates, EveryEngineAndRouteOverBarsInEveryOrder) {
  const NamedArgs market = with_market(benchmark());
  const NamedArgs named = NamedArgs(market).set("symbol", "512480");
  const Value history = stop_out_history(bars());
  const struct {
    const char* name;
    std::function<std::string(const Frame&)> answer;
  } ops[] = {
      {"get_trend_breakout_signal", [&](const Frame& t) { return dump(get_trend_breakout_signal(t, market)); }},
      {"get_extreme_reversal_signal",
       [&](const Frame& t) { return dump(get_extreme_reversal_signal(t, named)); }},
      {"get_oversold_stabilized_signal",
       [&](const Frame& t) { return dump(get_oversold_stabilized_signal(t, named)); }},
      {"get_adaptrend_trend_signal", [&](const Frame& t) { return dump(get_adaptrend_trend_signal(t, quiet())); }},
      {"get_shakeout_reentry_signal",
       [&](const Frame& t) {
         const auto s = get_shakeout_reentry_signal(t, history);
         return s ? dump(*s) : std::string("none");
       }},
      {"engine1", [&](const Frame& t) { return dump(get_strategy_signal("engine1", t, "512480", market)); }},
      {"engine3", [&](const Frame& t) { return dump(get_strategy_signal("engine3", t, "512480", market)); }},
      {"cn_reversion", [&](const Frame& t) { return dump(get_strategy_signal("cn_reversion", t, "512480", market)); }},
      {"combined", [&](const Frame& t) { return dump(get_strategy_signal("combined", t, "512480", market)); }},
      {"us_trend", [&](const Frame& t) { return dump(get_strategy_signal("us_trend", t, "512480", quiet())); }},
      {"us_dual_core", [&](const Frame& t) { return dump(get_strategy_signal("us_dual_core", t, "512480", quiet())); }},
      // The reversion engine's weeks follow a date column where the index holds no dates.
      {"cn_reversion on row numbers",
       [&](const Frame& t) { return dump(get_strategy_signal("cn_reversion", on_row_numbers(t), "512480", quiet())); }},
      {"combined on row numbers",
       [&](const Frame& t) { return dump(get_strategy_signal("combined", on_row_numbers(t), "512480", quiet())); }},
  };
  for (const auto& op : ops) expect_date_rule(op.name, bars(), op.answer);
}

TEST(EngineDates, TheBenchmarkAndTheEmaSeriesInEveryOrder) {
  const Frame& b = bars();
  const auto market_answer = [&](const char* route, const char* option) {
    return [&b, route, option](const Frame& m) {
      return dump(get_strategy_signal(route, b, "512480", with_market(m, option)));
    };
  };
  expect_date_rule("engine1 market_df", benchmark(), market_answer("engine1", "market_df"));
  expect_date_rule("engine1 market_index_df", benchmark(), market_answer("engine1", "market_index_df"));
  expect_date_rule("combined market_df", benchmark(), market_answer("combined", "market_df"));
  expect_date_rule("get_trend_breakout_signal market_df", benchmark(),
                   [&](const Frame& m) { return dump(get_trend_breakout_signal(b, with_market(m))); });
  expect_date_rule("get_extreme_reversal_signal market_index_df", benchmark(), [&](const Frame& m) {
    return dump(get_extreme_reversal_signal(b, with_market(m, "market_index_df")));
  });

  // The EMA series handed to the re-entry engine: its last entry is read as today's.
  Frame ema(b.index());
  ema.set("ema20", weekly_tide::_safe_ema(b["close"], 20));
  const Value history = stop_out_history(b);
  expect_date_rule("get_shakeout_reentry_signal ema20_series", ema, [&](const Frame& e) {
    const Series s = e["ema20"];
    const auto sig = get_shakeout_reentry_signal(b, history, &s);
    return sig ? dump(*sig) : std::string("none");
  });

  // A benchmark the route never reads is not checked: engine 3 has no market gate.
  const std::size_t n = benchmark().rows();
  const Frame reversed = benchmark().take(std::vector<std::size_t>{n - 1, n - 2, n - 3});
  EXPECT_NO_THROW(get_strategy_signal("engine3", b, "512480", with_market(reversed)));
  EXPECT_EQ(error_of([&] { get_strategy_signal("engine1", b, "512480", with_market(reversed)); }),
            "market_df: dates must ascend, but row 1 (2025-11-14) comes after row 0 (2025-11-17)");
}

// An export that lists the newest bar first, read as it stands, must not be answered for its
// oldest bar: it is refused, naming the first two rows out of order.
TEST(EngineDates, NewestFirstExportIsRefused) {
  std::ifstream in(testing::data_path("market/510300.csv"));
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  std::reverse(lines.begin(), lines.end());
  const testing::TempDir dir;
  const auto path = dir.path() / "510300_newest_first.csv";
  {
    std::ofstream out(path);
    out << header << "\n";
    for (const std::string& l : lines) out << l << "\n";
  }
  const Frame newest_first = Frame::read_csv(path);
  const Frame in_order = Frame::read_csv(testing::data_path("market/510300.csv"));
  ASSERT_EQ(newest_first.index().timestamp(0), in_order.index().timestamp(in_order.rows() - 1));

  EXPECT_EQ(get_strategy_signal("engine1", in_order, "510300").date(), "2025-11-17");
  EXPECT_EQ(error_of([&] { get_strategy_signal("engine1", newest_first, "510300"); }),
            "bars of 510300: dates must ascend, but row 1 (2025-11-14) comes after row 0 (2025-11-17)");
  EXPECT_EQ(error_of([&] { get_strategy_signal(StrategyEngine::ENGINE1_TREND, newest_first); }),
            "bars: dates must ascend, but row 1 (2025-11-14) comes after row 0 (2025-11-17)");
}

// ---- the engine simulation ---------------------------------------------------------------

std::string run(const EngineSelector& engine, const Frame& df, const std::shared_ptr<const Frame>& market = nullptr) {
  EngineSimulationOptions o;
  o.symbol = "512480";
  o.min_window = 60;
  o.market_df = market;
  return run_strategy_engine_simulation(engine, df, o, quiet()).to_map().dump();
}

// Engine 1 over the whole of 512880 reversed, shuffled or with a day repeated would report a
// figure far from that of the bars in order: each is refused instead.
TEST(EngineSimulationDates, Real512880InEveryOrder) {
  const Frame f = Frame::read_csv(testing::data_path("market/512880.csv"));
  EngineSimulationOptions o;
  o.symbol = "512880";
  EXPECT_GT(run_strategy_engine_simulation("engine1", f, o).total_trades(), 10);
  expect_date_rule("engine1 on 512880", f,
                   [&](const Frame& t) { return run_strategy_engine_simulation("engine1", t, o).to_map().dump(); });
  for (const auto& v : testing::date_order_variants(f)) {
    const std::string message = error_of([&] { run_strategy_engine_simulation("engine1", v.bars, o); });
    switch (v.fault) {
      case testing::DateFault::Reversed:
        EXPECT_EQ(message, "bars of 512880: dates must ascend, but row 1 (2025-11-14) comes after row 0 (2025-11-17)");
        break;
      case testing::DateFault::Repeated:
        EXPECT_EQ(message, "bars of 512880: the date 2021-03-26 is repeated (rows 1126 and 1127); a day has one bar");
        break;
      case testing::DateFault::MissingDate:
        EXPECT_EQ(message, "bars of 512880: row 1126 has no date");
        break;
      default:
        break;
    }
  }
}

TEST(EngineSimulationDates, EveryPathOverBarsInEveryOrder) {
  const Frame df = bars().tail(160);
  const auto market = std::make_shared<const Frame>(benchmark());
  // The local loop checks once, before it runs; the mean reversion family is handed to its
  // own simulation, which sorts the bars and refuses a missing or repeated date.
  expect_date_rule("engine1", df, [&](const Frame& t) { return run("engine1", t, market); });
  expect_date_rule("engine3", df, [&](const Frame& t) { return run("engine3", t, market); });
  expect_date_rule("combined", df, [&](const Frame& t) { return run("combined", t, market); });
  expect_date_rule("cn_reversion", df, [&](const Frame& t) { return run("cn_reversion", t); }, DateRule::Sorts);
  expect_date_rule("engine2", df, [&](const Frame& t) { return run(StrategyEngine::ENGINE2_REVERSAL, t); },
                   DateRule::Sorts);
  expect_date_rule("market_df", benchmark(), [&](const Frame& m) {
    return run("combined", df, std::make_shared<const Frame>(m));
  });
  // On row numbers, dated by a column in each form: the mean reversion family sorts by it, the
  // local loop checks the bars and its market table by it.
  for (const testing::DateColumnForm& form : testing::date_column_forms()) {
    const auto by_column = [&](const Frame& t) { return on_row_numbers(t, form.column, form.text); };
    expect_date_rule(
        "cn_reversion by " + form.name, df, [&](const Frame& t) { return run("cn_reversion", by_column(t)); },
        DateRule::Sorts);
    expect_date_rule("engine1 by " + form.name, df,
                     [&](const Frame& t) { return run("engine1", by_column(t), market); });
    expect_date_rule("market_df by " + form.name, benchmark(), [&](const Frame& m) {
      return run("engine1", df, std::make_shared<const Frame>(by_column(m)));
    });
  }
}

// Weekly bars on row numbers are weekly by the dates of their date column: the simulation
// runs them as it runs them on those dates (weekly window and record).
TEST(EngineSimulationDates, WeeklyBarsByTheirDateColumn) {
  const Frame weeks = weekly_tide::_completed_weekly(bars(), true);
  EngineSimulationOptions o;
  o.symbol = "512480";
  const EngineBacktestResult on_dates = run_strategy_engine_simulation("engine1", weeks, o, quiet());
  ASSERT_EQ(on_dates.timeframe(), "weekly");
  for (const testing::DateColumnForm& form : testing::date_column_forms()) {
    const Frame by_column = on_row_numbers(weeks, form.column, form.text);
    const EngineBacktestResult got = run_strategy_engine_simulation("engine1", by_column, o, quiet());
    EXPECT_EQ(got.to_map().dump(), on_dates.to_map().dump()) << form.name;
  }
}

// A missing date in the bars of the mean reversion path reached the weekly grouping; it is
// refused by its row, in the index or in the date column alike.
TEST(EngineSimulationDates, MissingDateOfTheReversionPathNamesItsRow) {
  Frame df = bars().tail(160);
  std::vector<Timestamp> dates = df.index().timestamps();
  dates[70] = kNaT;
  df.set_index(Index(dates));
  for (const char* engine : {"cn_reversion", "engine2", "mr"}) {
    EXPECT_EQ(error_of([&] { run(engine, df); }), "bars of 512480: row 70 has no date") << engine;
    EXPECT_EQ(error_of([&] { run(engine, on_row_numbers(df)); }), "bars of 512480 (column date): row 70 has no date")
        << engine;
  }
  EXPECT_EQ(error_of([&] { run("combined", on_row_numbers(df)); }), "bars of 512480 (column date): row 70 has no date");
}

}  // namespace
}  // namespace velora::signal_engines
