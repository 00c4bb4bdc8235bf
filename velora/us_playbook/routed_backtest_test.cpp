#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/routed_internal.hpp"

namespace velora::us_playbook::routed_backtest_test {
namespace {

// Options keep their tables shared; a test's tables are small, so a copy will do.
std::shared_ptr<const velora::Frame> share(const velora::Frame& table) {
  return std::make_shared<const velora::Frame>(table);
}

using routed::SleeveCall;
namespace uw = us_weekly_playbook;

// Sleeves that record what they were called with and return a result naming themselves.
struct Recorder {
  std::vector<std::pair<std::size_t, SleeveCall>> calls;
  std::vector<std::vector<std::string>> extra_names;
  routed::Sleeves sleeves() {
    routed::Sleeves s;
    for (std::size_t k = 0; k < 4; ++k)
      s[k] = [this, k](const SleeveCall& c) {
        calls.emplace_back(k, c);
        extra_names.push_back(c.extra ? c.extra->names() : std::vector<std::string>{});
        USTrendBacktestResult r(c.symbol);
        r.total_trades = static_cast<std::int64_t>(k) + 100;
        return r;
      };
    return s;
  }
};

Frame load(const std::string& s) { return Frame::read_csv(testing::source_path("data/sample/bars/us." + s + ".csv")); }

const Frame& spy() {
  static const Frame f = load("SPY");
  return f;
}

constexpr std::size_t TREND = 0, BOND = 1, CHANNEL = 2, GUARD = 3;

// The routed symbol, its sleeve and the costs it runs with, given or by class.
TEST(UsRoutedBacktest, RoutingAndClassCosts) {
  struct Case {
    const char* symbol;
    std::optional<double> slippage, fee;
    std::size_t sleeve;
    const char* routed;
    double want_slippage, want_fee;
  };
  const Case cases[] = {
      {" us.gld ", {}, {}, CHANNEL, "GLD", 0.0003, 0.0001},
      {"US_TLT", {}, {}, BOND, "TLT", 0.0002, 0.0001},
      {"uso", {}, {}, CHANNEL, "USO", 0.0003, 0.0001},
      {"usHY", {}, {}, GUARD, "USHY", 0.0001, 0.00005},
      {"US.US_SPY", {}, {}, TREND, "SPY", 0.0002, 0.0001},
      {"SPY", 0.001, {}, TREND, "SPY", 0.001, 0.0001},
      {"shy", {}, 0.0, GUARD, "SHY", 0.0001, 0.0},
      {"qqq", 0.0, 0.0003, TREND, "QQQ", 0.0, 0.0003},
  };
  const auto macro = share(spy().head(10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    Recorder rec;
    const auto r = routed::run_routed(spy(),
                                      {.symbol = c.symbol,
                                       .macro_series = macro,
                                       .initial_capital = 5000.0,
                                       .start_date = "2020-01-02",
                                       .allow_unfiltered_macro = true,
                                       .slippage_rate = c.slippage,
                                       .fee_rate = c.fee},
                                      rec.sleeves());
    ASSERT_EQ(rec.calls.size(), 1u);
    const auto& [sleeve, call] = rec.calls[0];
    EXPECT_EQ(sleeve, c.sleeve);
    EXPECT_EQ(r.total_trades, static_cast<std::int64_t>(c.sleeve) + 100);  // the sleeve's result, unchanged
    EXPECT_EQ(call.symbol, c.routed);
    EXPECT_EQ(&call.df, &spy());
    EXPECT_EQ(call.slippage_rate, c.want_slippage);
    EXPECT_EQ(call.fee_rate, c.want_fee);
    EXPECT_EQ(call.initial_capital, 5000.0);
    EXPECT_EQ(call.start_date, "2020-01-02");
    // The macro inputs reach the trend sleeve only.
    EXPECT_EQ(call.macro_series, c.sleeve == TREND ? macro : nullptr);
    EXPECT_EQ(call.allow_unfiltered_macro, c.sleeve == TREND);
  }
}

// An unlisted symbol is not run: no trades and the capital as one equity point on df's last
// date, or at the clock's now() without rows.
TEST(UsRoutedBacktest, RefusalLabel) {
  const Frame df = spy().head(300);
  const Timestamp fixed = time::parse_date("2031-05-06") + std::chrono::hours(13);
  time::ScopedClock clock(fixed);
  const Frame no_rows;
  struct Case {
    const Frame* df;
    Timestamp label;
  };
  const Frame one_row = spy().head(1);
  for (const auto& c : {Case{&df, df.index().timestamp(299)}, Case{&one_row, one_row.index().timestamp(0)},
                        Case{&no_rows, fixed}}) {
    Recorder rec;
    const auto r = routed::run_routed(*c.df, {.symbol = " zzz ", .initial_capital = 7000.0}, rec.sleeves());
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(r.symbol, "ZZZ");
    EXPECT_EQ(r.total_trades, 0);
    EXPECT_TRUE(r.trades.empty());
    ASSERT_EQ(r.equity_series.size(), 1u);
    EXPECT_EQ(r.equity_series.values()[0], 7000.0);
    EXPECT_EQ(r.equity_series.index().timestamp(0), c.label);
    EXPECT_EQ(r.profit_factor, 0.0);
  }
  // A row-number table keeps its last label.
  const Frame rows(Index::range(4), {{"close", {1, 2, 3, 4}}});
  const auto r = run_us_routed_backtest(rows, {.symbol = "ZZZ"});
  EXPECT_EQ(r.equity_series.index().label(0), 3);
  // A custom table without SPY refuses SPY; its own entries route, plain texts as members.
  USRoutingConfig cfg;
  cfg.routing_map.set("XLK", "us_channel");
  cfg.routing_map.set("ODD", "us_bond");
  Recorder rec;
  const auto refused = routed::run_routed(df, {.symbol = "SPY", .routing_config = &cfg}, rec.sleeves());
  EXPECT_EQ(refused.equity_series.size(), 1u);
  EXPECT_TRUE(rec.calls.empty());
  routed::run_routed(df, {.symbol = "xlk", .routing_config = &cfg}, rec.sleeves());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].first, CHANNEL);
  // A class outside the four: the symbol-only result, nothing run.
  const auto odd = routed::run_routed(df, {.symbol = "ODD", .routing_config = &cfg}, rec.sleeves());
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(odd, USTrendBacktestResult("ODD"));
}

// Further names: the trend sleeve refuses them, the others ignore them (they arrive there);
// a parameter record reaches its own sleeve, another sleeve's record is a TypeError naming
// params; a further name repeating an argument is a TypeError.
TEST(UsRoutedBacktest, FurtherNamesAndParams) {
  NamedArgs extra;
  extra.set("foo", Value(1)).set("bar", Value("x"));
  for (const char* symbol : {"SPY", "TLT", "GLD", "SHY"}) {
    SCOPED_TRACE(symbol);
    Recorder rec;
    const USRoutedBacktestOptions o{.symbol = symbol, .extra = extra};
    if (std::string(symbol) == "SPY") {
      try {
        routed::run_routed(spy(), o, rec.sleeves());
        ADD_FAILURE() << "no error";
      } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "run_us_super_trend_strategy() got an unexpected keyword argument 'foo'");
      }
      EXPECT_TRUE(rec.calls.empty());
      continue;
    }
    routed::run_routed(spy(), o, rec.sleeves());
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.extra_names[0], (std::vector<std::string>{"foo", "bar"}));
  }
  const USSleeveParams records[] = {USTrendParams{.donchian_period = 30}, USReversionPairParams{.bb_period = 15},
                                    USCycleChannelParams{.atr_period = 10}, USLowVolGuardParams{.sma_trend_period = 40}};
  const char* symbols[] = {"SPY", "TLT", "GLD", "SHY"};
  for (std::size_t s = 0; s < 4; ++s)
    for (std::size_t p = 0; p < 4; ++p) {
      SCOPED_TRACE(std::string(symbols[s]) + " " + std::to_string(p));
      Recorder rec;
      const USRoutedBacktestOptions o{.symbol = symbols[s], .params = records[p]};
      if (s == p) {
        routed::run_routed(spy(), o, rec.sleeves());
        ASSERT_EQ(rec.calls.size(), 1u);
        ASSERT_NE(rec.calls[0].second.params, nullptr);
        EXPECT_EQ(*rec.calls[0].second.params, records[p]);
      } else {
        try {
          routed::run_routed(spy(), o, rec.sleeves());
          ADD_FAILURE() << "no error";
        } catch (const TypeError& e) {
          EXPECT_NE(std::string(e.what()).find("'params'"), std::string::npos) << e.what();
        }
      }
    }
  NamedArgs repeat;
  repeat.set("slippage_rate", Value(0.1));
  EXPECT_THROW(run_us_routed_backtest(spy(), {.symbol = "TLT", .extra = repeat}), TypeError);
}

// A capital that is not finite and above 0 and non-finite rates are refused before any work,
// the refusal of an unlisted symbol included; on both entries.
TEST(UsRoutedBacktest, RefusedMoney) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double capital;
    std::optional<double> slippage, fee;
    const char* name;
  };
  const Case cases[] = {{0.0, {}, {}, "initial_capital"},  {-1.0, {}, {}, "initial_capital"},
                        {kNaN, {}, {}, "initial_capital"}, {inf, {}, {}, "initial_capital"},
                        {1e5, kNaN, {}, "slippage_rate"},  {1e5, {}, inf, "fee_rate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* symbol : {"ZZZ", "SPY"}) {
      Recorder rec;
      try {
        routed::run_routed(spy(), {.symbol = symbol, .initial_capital = c.capital, .slippage_rate = c.slippage, .fee_rate = c.fee},
                           rec.sleeves());
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      }
      EXPECT_TRUE(rec.calls.empty());
    }
    for (const char* tf : {"D", "W"})
      EXPECT_THROW(run_us_playbook(spy(), {.initial_capital = c.capital, .timeframe = tf, .slippage_rate = c.slippage,
                                            .fee_rate = c.fee}),
                   ValueError);
  }
}

// ---- the unified entry ---------------------------------------------------------------------

// Weekly texts (any case, blanks around) take the weekly road: more than 100 rows are made
// completed Friday weeks first; 100 rows, or auto_resample off, go as they are.
TEST(UsPlaybook, WeeklyRoadAndRowThreshold) {
  const Frame d500 = spy().head(500), d100 = spy().head(100), d600 = spy().head(600);
  const Frame w500 = aggregate_us_weekly_bars(d500, {}, true);
  ASSERT_GT(w500.rows(), 95u);
  ASSERT_LT(w500.rows(), 105u);
  const uw::SuperTrendOptions wo{.symbol = "SPY", .initial_capital = 100000.0};
  for (const char* tf : {" weekly ", "W", "week", "WEEKLY", "\tw\n"}) {
    SCOPED_TRACE(tf);
    const auto r = run_us_playbook(d500, {.timeframe = tf});
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), uw::run_us_weekly_super_trend_strategy(w500, wo));
  }
  const auto at100 = run_us_playbook(d100, {.timeframe = "W"});
  EXPECT_EQ(std::get<1>(at100), uw::run_us_weekly_super_trend_strategy(d100, wo));
  const auto raw = run_us_playbook(d600, {.timeframe = "W", .auto_resample = false});
  EXPECT_EQ(std::get<1>(raw), uw::run_us_weekly_super_trend_strategy(d600, wo));
  const Frame d101 = spy().head(101), w101 = aggregate_us_weekly_bars(d101, {}, true);
  EXPECT_EQ(std::get<1>(run_us_playbook(d101, {.timeframe = "W"})), uw::run_us_weekly_super_trend_strategy(w101, wo));
  // The arguments it hands on, and rates when given.
  Frame macro = d500.select({"close"});
  macro.set_text("regime", std::vector<std::string>(macro.rows(), "RISK_ON"));
  const auto with = run_us_playbook(d500, {.symbol = "ivv", .macro_series = share(macro), .initial_capital = 900.0,
                                           .timeframe = "W", .start_date = "2019-06-03", .allow_unfiltered_macro = true,
                                           .slippage_rate = 0.001, .fee_rate = 0.0});
  EXPECT_EQ(std::get<1>(with), uw::run_us_weekly_super_trend_strategy(
                                   w500, {.symbol = "ivv", .macro_series = share(macro), .initial_capital = 900.0,
                                           .allow_unfiltered_macro = true, .start_date = "2019-06-03",
                                           .slippage_rate = 0.001, .fee_rate = 0.0}));
}

// The weekly backtest takes no routing table, no parameter record and no further name; a
// table without rows is too short either way.
TEST(UsPlaybook, WeeklyRejectsNames) {
  const Frame d = spy().head(300);
  const USRoutingConfig cfg;
  NamedArgs extra;
  extra.set("foo", Value(1));
  struct Case {
    USPlaybookOptions o;
    const char* name;
  };
  const Case cases[] = {{{.timeframe = "W", .routing_config = &cfg}, "routing_config"},
                        {{.timeframe = "W", .params = USTrendParams{}}, "params"},
                        {{.timeframe = "W", .extra = extra}, "foo"}};
  for (const auto& c : cases) {
    try {
      run_us_playbook(d, c.o);
      ADD_FAILURE() << c.name;
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("run_us_weekly_super_trend_strategy() got an unexpected keyword argument '") + c.name + "'");
    }
  }
  for (const bool resample : {true, false}) {
    const auto r = run_us_playbook(Frame(), {.symbol = "IVV", .timeframe = "W", .auto_resample = resample});
    EXPECT_EQ(std::get<1>(r), uw::USWeeklyTideBacktestResult("IVV")) << resample;
  }
}

// Every other text is the daily road: routed (symbol handed on as given, normalised there),
// or the super-trend for any symbol under its own costs when routing is off.
TEST(UsPlaybook, DailyRoads) {
  const Frame d = spy().head(300);
  for (const char* tf : {"D", "M", "", "DAILY", "WK", "1W"}) {
    SCOPED_TRACE(tf);
    Recorder rec;
    const auto r = routed::run_playbook(d, {.symbol = "us.tlt", .timeframe = tf}, rec.sleeves());
    ASSERT_EQ(r.index(), 0u);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].first, BOND);
    EXPECT_EQ(rec.calls[0].second.symbol, "TLT");
  }
  Recorder rec;
  const auto macro = share(spy().head(20));
  routed::run_playbook(d, {.symbol = "us.tlt", .macro_series = macro, .use_routing = false}, rec.sleeves());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].first, TREND);
  EXPECT_EQ(rec.calls[0].second.symbol, "us.tlt");
  EXPECT_EQ(rec.calls[0].second.slippage_rate, 0.0005);
  EXPECT_EQ(rec.calls[0].second.fee_rate, 0.0002);
  EXPECT_EQ(rec.calls[0].second.macro_series, macro);
  // The router's costs and table travel on the routed road.
  USRoutingConfig cfg;
  cfg.routing_map.set("TLT", USAssetCategory::LOW_VOL_GUARD);
  routed::run_playbook(d, {.symbol = "TLT", .routing_config = &cfg, .fee_rate = 0.0}, rec.sleeves());
  EXPECT_EQ(rec.calls[1].first, GUARD);
  EXPECT_EQ(rec.calls[1].second.slippage_rate, 0.0001);
  EXPECT_EQ(rec.calls[1].second.fee_rate, 0.0);
  // The plain super-trend refuses a routing table, further names and another sleeve's record.
  NamedArgs extra;
  extra.set("foo", Value(1));
  EXPECT_THROW(routed::run_playbook(d, {.use_routing = false, .routing_config = &cfg}, rec.sleeves()), TypeError);
  EXPECT_THROW(routed::run_playbook(d, {.use_routing = false, .extra = extra}, rec.sleeves()), TypeError);
  EXPECT_THROW(routed::run_playbook(d, {.use_routing = false, .params = USLowVolGuardParams{}}, rec.sleeves()),
               TypeError);
  EXPECT_EQ(rec.calls.size(), 2u);
}

// ---- the module's own sleeves --------------------------------------------------------------

// An equity ETF runs the super-trend under the trend class's costs; the entry without
// routing runs it under the sleeve's own.
TEST(UsRoutedBacktest, TrendSleeveOnRealBars) {
  const Frame& df = spy();
  const USTrendParams params{.donchian_period = 30};
  const auto routed = run_us_routed_backtest(df, {.symbol = "us.spy", .allow_unfiltered_macro = true, .params = params});
  const auto direct = run_us_super_trend_strategy(
      df, {.symbol = "SPY", .allow_unfiltered_macro = true, .slippage_rate = 0.0002, .fee_rate = 0.0001, .params = params});
  EXPECT_EQ(routed, direct);
  EXPECT_GT(direct.total_trades, 0);
  const auto plain = run_us_playbook(df, {.allow_unfiltered_macro = true, .use_routing = false});
  EXPECT_EQ(std::get<0>(plain), run_us_super_trend_strategy(df, {.allow_unfiltered_macro = true}));
}

// Bond, channel and guard ETFs run their sleeves under their class costs, with the caller's
// parameter record, and ignore a further name; a macro series changes nothing there.
TEST(UsRoutedBacktest, OtherSleevesOnRealBars) {
  NamedArgs extra;
  extra.set("foo", Value(1));
  const Frame macro = spy().select({"close"});
  {
    const Frame df = load("TLT");
    const USReversionPairParams params{.rsi_oversold_threshold = 40.0};
    const auto r =
        run_us_routed_backtest(df, {.symbol = "US_TLT", .macro_series = share(macro), .params = params, .extra = extra});
    EXPECT_EQ(r, run_us_reversion_pair_strategy(df, {.symbol = "TLT", .params = params}));
    EXPECT_GT(r.total_trades, 0);
  }
  {
    const Frame df = load("GLD");
    const auto r = run_us_routed_backtest(df, {.symbol = " us.gld ", .slippage_rate = 0.001, .extra = extra});
    EXPECT_EQ(r, run_us_cycle_channel_strategy(df, {.symbol = "GLD", .slippage_rate = 0.001, .fee_rate = 0.0001}));
    EXPECT_GT(r.total_trades, 0);
  }
  {
    const Frame df = load("SHY");
    const auto r = run_us_routed_backtest(df, {.symbol = "shy", .start_date = "2021-01-04"});
    EXPECT_EQ(r, run_us_low_vol_guard_strategy(df, {.symbol = "SHY", .start_date = "2021-01-04"}));
    const auto costly = run_us_low_vol_guard_strategy(df, {.symbol = "SHY", .start_date = "2021-01-04", .slippage_rate = 0.0005});
    EXPECT_GT(r.total_trades, 0);
    EXPECT_NE(r.total_return_pct, costly.total_return_pct);
  }
}

}  // namespace
}  // namespace velora::us_playbook::routed_backtest_test
