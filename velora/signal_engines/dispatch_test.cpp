/*
 * Tests the strategy dispatcher from selector to event. They check how selectors resolve to routes
 * and their error text, and that a dispatched call equals the direct engine call, including symbol
 * handling. They trace the combined merge rules case by case. A sweep over sample ETF bars checks
 * the event shape, the date and the stop ranges. The helpers `rising` and `event` build synthetic
 * bars and hand-made events for these checks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/cn_reversion.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines/internal.hpp"

namespace velora::signal_engines {
namespace {

// Enum members and text keys must land on the same route; text keys match after trimming the ends
// and lower-casing, so "\tAdapTrend\n" routes like "adaptrend".
TEST(Dispatcher, SelectorTable) {
  using R = SignalRoute;
  struct Case {
    EngineSelector selector;
    R route;
  };
  const std::vector<Case> cases = {
      {StrategyEngine::ENGINE1_TREND, R::ENGINE1},      {StrategyEngine::TREND_BREAKOUT, R::ENGINE1},
      {StrategyEngine::ENGINE2_REVERSAL, R::MEAN_REVERSION}, {StrategyEngine::EXTREME_REVERSAL, R::MEAN_REVERSION},
      {StrategyEngine::ENGINE3, R::ENGINE3},            {StrategyEngine::CN_REVERSION, R::MEAN_REVERSION},
      {StrategyEngine::RADAR_COMBINED, R::COMBINED},    {StrategyEngine::US_MOMENTUM, R::US_TREND},
      {StrategyEngine::US_COMBINED, R::US_DUAL_CORE},
      {"engine1", R::ENGINE1}, {"s1", R::ENGINE1}, {"trend", R::ENGINE1}, {"trend_breakout", R::ENGINE1},
      {"breakout", R::ENGINE1}, {"engine2", R::MEAN_REVERSION}, {"s2", R::MEAN_REVERSION},
      {"reversal", R::MEAN_REVERSION}, {"extreme_reversal", R::MEAN_REVERSION}, {"oversold", R::MEAN_REVERSION},
      {"engine3", R::ENGINE3}, {"s3", R::ENGINE3}, {"adaptrend", R::ENGINE3}, {"adaptrend_trend", R::ENGINE3},
      {"adaptive", R::ENGINE3}, {"cn_reversion", R::MEAN_REVERSION}, {"mr", R::MEAN_REVERSION},
      {"weekly_cn_reversion", R::MEAN_REVERSION}, {"combined", R::COMBINED}, {"radar", R::COMBINED},
      {"radar_combined", R::COMBINED}, {"all", R::COMBINED}, {"us_trend", R::US_TREND},
      {"us_trend_momentum", R::US_TREND}, {"us_dual_core", R::US_DUAL_CORE}, {"us_combined", R::US_DUAL_CORE},
      {"  Engine1 ", R::ENGINE1}, {"\tAdapTrend\n", R::ENGINE3}, {"US_Dual_Core", R::US_DUAL_CORE},
  };
  for (const Case& c : cases) {
    // Labels each failing case with its normalised key, so a failure names the selector that
    // broke.
    SCOPED_TRACE(strategy_key(c.selector));
    EXPECT_EQ(resolve_strategy_route(c.selector), c.route);
  }
  EXPECT_EQ(strategy_key("  Engine1 "), "engine1");
  EXPECT_EQ(strategy_key(StrategyEngine::US_TREND), "us_trend");
  const std::string tail =
      "', 支持的枚举值为: StrategyEngine.ENGINE1_TREND, StrategyEngine.ENGINE2_REVERSAL, "
      "StrategyEngine.ENGINE3_ADAPTREND, StrategyEngine.CN_REVERSION, StrategyEngine.COMBINED, "
      "StrategyEngine.US_TREND_MOMENTUM, StrategyEngine.US_DUAL_CORE";
  // Each text must throw; `key` is the form the message quotes, trimmed at the ends and
  // lower-cased only, so the inner space of "engine 1" survives.
  for (const auto& [text, key] : std::vector<std::pair<std::string, std::string>>{
           {"ENGINE1_TREND", "engine1_trend"}, {" S4 ", "s4"}, {"", ""}, {"engine 1", "engine 1"}}) {
    try {
      resolve_strategy_route(text);
      // Reached only when resolution did not throw.
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      // The message is compared whole: the quoted key followed by the fixed list of supported
      // names in `tail`.
      EXPECT_EQ(std::string(e.what()), "未知策略类型: '" + key + tail);
    }
  }
}

// Builds n daily bars climbing 0.01 a bar, with a 0.05 bump every third bar; for i = 3, x = 10.08,
// giving open 10.06, high 10.12, low 10.03 and volume 1e6 + 3e4.
Frame rising(std::size_t n) {
  std::vector<double> o, h, l, c, v;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = 10.0 + 0.01 * static_cast<double>(i) + (i % 3 == 0 ? 0.05 : 0.0);
    o.push_back(x - 0.02);
    h.push_back(x + 0.04);
    l.push_back(x - 0.05);
    c.push_back(x);
    v.push_back(1e6 + 1e4 * static_cast<double>(i % 7));
  }
  return Frame(Index(testing::dates_from("2022-01-03", n)),
               {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// A dispatched call must equal the direct engine call given the same options plus "symbol", and an
// absent or empty symbol must become "TARGET".
TEST(Dispatcher, RoutesAndSymbols) {
  const Frame df = rising(120);
  NamedArgs opts;
  // These options pass through the dispatcher to engine 1 unchanged, so both calls see the same
  // inputs.
  opts.set("state_res", Value{{"state", "CANDIDATE"}}).set("current_support", 9.5);
  NamedArgs direct = opts;
  direct.set("symbol", "sh.510300");
  auto ev = get_strategy_signal(StrategyEngine::ENGINE1, df, "sh.510300", opts);
  EXPECT_EQ(ev.type_name(), "TrendBreakoutSignal");
  EXPECT_EQ(ev.to_map(), get_trend_breakout_signal(df, direct).to_map());
  EXPECT_EQ(ev.symbol(), "sh.510300");
  EXPECT_EQ(ev.signal_tier(), "L1");
  // Both std::nullopt and "" fall back to "TARGET".
  EXPECT_EQ(get_strategy_signal("trend", df, std::nullopt, opts).symbol(), "TARGET");
  EXPECT_EQ(get_strategy_signal("trend", df, "", opts).symbol(), "TARGET");

  NamedArgs single;
  single.set("use_multitimeframe", false);
  // Turning off use_multitimeframe selects the single-timeframe strategy id; the default call on
  // the next line yields the MTF id.
  ev = get_strategy_signal(" S3", df, "510300", single);
  EXPECT_EQ(ev.type_name(), "AdaptrendTrendSignal");
  EXPECT_EQ(ev.strategy_id(), "S3_ADAPTREND_TREND_SINGLE");
  EXPECT_EQ(ev.symbol(), "510300");
  EXPECT_EQ(get_strategy_signal("adaptrend", df).strategy_id(), "S3_ADAPTREND_TREND_MTF");

  NamedArgs with_symbol;
  with_symbol.set("symbol", "X");
  // Giving "symbol" inside the options as well as through the dispatcher is rejected with
  // TypeError.
  EXPECT_THROW(get_strategy_signal("engine1", df, std::nullopt, with_symbol), TypeError);
}

// Every engine-2 and mean-reversion selector, enum or text, must give the same CnReversionSignal
// map as a direct reversion call with symbol "TARGET".
TEST(Dispatcher, MeanReversionSelectorsReturnTheReversionSignal) {
  const Frame df = Frame::read_csv(testing::data_path("market/510300.csv")).head(400);
  NamedArgs opts;
  // bb_period is given as text "20", so the engine must accept a number written as text.
  opts.set("is_holding", true).set("entry_price", 4.0).set("bb_period", "20");
  NamedArgs direct = opts;
  direct.set("symbol", "TARGET");
  const Value want = cn_reversion::get_cn_reversion_signal(df, direct).to_map();
  for (const EngineSelector& sel : std::vector<EngineSelector>{StrategyEngine::ENGINE2_REVERSAL, "engine2", " S2",
                                                               "reversal", "extreme_reversal", "oversold",
                                                               StrategyEngine::CN_REVERSION, "MR", "weekly_cn_reversion"}) {
    // An absent symbol and an empty one are both tried for each selector, and both must match
    // `want`.
    for (const std::optional<std::string>& sym : {std::optional<std::string>(), std::optional<std::string>("")}) {
      const StrategySignalEvent ev = get_strategy_signal(sel, df, sym, opts);
      EXPECT_EQ(ev.type_name(), "CnReversionSignal") << strategy_key(sel);
      EXPECT_EQ(ev.to_map(), want) << strategy_key(sel);
    }
  }
  // An explicit symbol is kept on the reversion route.
  EXPECT_EQ(get_strategy_signal("mr", df, "sh.510300").symbol(), "sh.510300");
}

// Builds an event with only the fields the merge reads; every other field keeps its default.
StrategySignalEvent event(bool buy, bool sell, std::optional<std::string> tier, double stop, double tp,
                          std::string reason, std::string date) {
  return StrategySignalEvent({.buy_signal = buy,
                              .sell_signal = sell,
                              .signal_tier = std::move(tier),
                              .stop_loss = stop,
                              .take_profit = tp,
                              .reason = std::move(reason),
                              .date = std::move(date)});
}

// Each case traces one merge rule. In the third case, stops 0.0 and 9.5 give the highest positive,
// 9.5, and take-profits 12.0 and 0.0 give the lowest positive, 12.0. In the fifth, stops -1.0 and
// 0.0 have no positive value, so the result is 0.0.
TEST(Dispatcher, CombinedMergeOfTwoEvents) {
  using T = std::optional<std::string>;
  struct Case {
    const char* what;
    StrategySignalEvent e1, e2;
    bool buy, sell;
    T tier;
    double stop, tp;
    std::string reason, date;
  };
  // An empty optional, standing for an event without a tier.
  const T none;
  const std::vector<Case> cases = {
      {"E1 buys, E2 sells: the sell wins", event(true, false, "L2", 0, 0, "a", "2024-01-05"),
       event(false, true, "SELL", 0, 0, "b", "2024-01-05"), false, true, "L2", 0, 0, "a | b", "2024-01-05"},
      {"E2 alone buys", event(false, false, none, 0, 0, "", "2024-01-05"), event(true, false, "L3", 9.5, 0, "r", ""),
       true, false, "L3", 9.5, 0, "r", "2024-01-05"},
      {"L1 and L3 give L3; stops 0.0 and 9.5 give 9.5", event(true, false, "L1", 0.0, 12.0, "x", ""),
       event(false, false, "L3", 9.5, 0.0, "", "2024-01-08"), true, false, "L3", 9.5, 12.0, "x", "2024-01-08"},
      {"L2 and none give L2; stops 10.2 and 9.5 give 10.2; take-profits 12 and 11 give 11",
       event(false, false, "L2", 10.2, 12.0, "", "d"), event(false, false, none, 9.5, 11.0, "", "e"), false, false,
       "L2", 10.2, 11.0, "", "d"},
      {"none and none give none", event(false, false, none, -1.0, -2.0, "", "d"), event(false, false, none, 0, 0, "", "e"),
       false, false, none, 0.0, 0.0, "", "d"},
      {"equal grades: E1's; an unknown text ranks as none", event(false, false, "L9", 0, 0, "", "d"),
       event(false, false, "SELL", 0, 0, "", "e"), false, false, none, 0, 0, "", "d"},
      {"L2 against L2 keeps E1's", event(true, false, "L2", 0, 0, "", "d"), event(true, false, "L2", 0, 0, "", "e"), true,
       false, "L2", 0, 0, "", "d"},
      {"E2 sells alone", event(false, false, none, 0, 0, "", "d"), event(false, true, "SELL", 8.0, 0, "s", "e"), false,
       true, none, 8.0, 0, "s", "d"},
  };
  for (const Case& c : cases) {
    // The symbol passed here, not either event's, becomes the merged event's symbol.
    const StrategySignalEvent m = merge_combined_signals(c.e1, c.e2, "TARGET");
    EXPECT_EQ(m.strategy_id(), "COMBINED_DUAL_CORE") << c.what;
    EXPECT_EQ(m.strategy_name(), "双核综合策略") << c.what;
    EXPECT_EQ(m.state(), "COMBINED") << c.what;
    EXPECT_EQ(m.symbol(), "TARGET") << c.what;
    EXPECT_EQ(m.buy_signal(), c.buy) << c.what;
    EXPECT_EQ(m.sell_signal(), c.sell) << c.what;
    EXPECT_EQ(m.signal_tier(), c.tier) << c.what;
    EXPECT_EQ(m.stop_loss(), c.stop) << c.what;
    EXPECT_EQ(m.take_profit(), c.tp) << c.what;
    EXPECT_EQ(m.reason(), c.reason) << c.what;
    EXPECT_EQ(m.date(), c.date) << c.what;
    // Both source events are kept whole under details, so a caller can still read each engine's
    // own fields.
    EXPECT_EQ(m.details()["engine1"], c.e1.to_map()) << c.what;
    EXPECT_EQ(m.details()["engine2"], c.e2.to_map()) << c.what;
  }
}

// On real bars, the "combined" route must equal merging engine 1's event with the reversion
// engine's, both built with the market filter off.
TEST(Dispatcher, CombinedCallOnRealBars) {
  const Frame df = Frame::read_csv(testing::data_path("market/512480.csv")).head(500);
  NamedArgs opts;
  opts.set("enable_market_filter", false);
  NamedArgs e1_args = opts, e2_args = opts;
  // Engine 1 is built with a null symbol and the reversion engine with "TARGET"; the dispatched
  // result must match exactly this pair.
  e1_args.set("symbol", nullptr);
  e2_args.set("symbol", "TARGET");
  const StrategySignalEvent ev = get_strategy_signal("combined", df, std::nullopt, opts);
  const StrategySignalEvent e1 = get_trend_breakout_signal(df, e1_args);
  const StrategySignalEvent e2 = cn_reversion::get_cn_reversion_signal(df, e2_args);
  EXPECT_EQ(ev.type_name(), "StrategySignalEvent");
  EXPECT_EQ(ev.to_map(), merge_combined_signals(e1, e2, "TARGET").to_map());
  EXPECT_EQ(ev.details()["engine2"]["strategy_id"], Value("MR_CN_REVERSION"));
  EXPECT_EQ(ev.details()["engine1"]["strategy_id"], Value("S1_TREND_BREAKOUT"));
  EXPECT_EQ(ev.date(), time::format_date(df.index().timestamps().back()));
  // Twelve keys, the same standard set the sweep below checks in order.
  EXPECT_EQ(ev.keys().size(), 12u);
}

// Every month-end cut-off of the sample A-share ETFs, 510300 (cut at the same day) as the
// benchmark, through the dispatcher: whole events, dated on the last bar, buy stops within
// the bounds of each engine.
TEST(DispatcherOnRealBars, EveryMonthEndOfTheSampleEtfs) {
  const std::vector<std::string> etfs = {"sh.510300", "sh.510500", "sh.510050", "sh.512100", "sh.512880",
                                         "sh.512800", "sh.518880", "sh.513100", "sh.588000", "sh.515220",
                                         "sh.512480", "sh.512010", "sh.515030", "sz.159915", "sz.159949"};
  // The benchmark is read once, then cut to each tested date with `asof`, so no later bar reaches
  // the engine.
  const Frame market = Frame::read_csv(testing::source_path("data/sample/bars/sh.510300.csv"));
  const std::vector<std::string> standard = {"strategy_id", "strategy_name", "symbol",      "date",
                                             "buy_signal",  "sell_signal",   "signal_tier", "stop_loss",
                                             "take_profit", "reason",        "state",       "details"};
  std::size_t events = 0, buys1 = 0, buys3 = 0;
  for (const auto& sym : etfs) {
    const Frame all = Frame::read_csv(testing::source_path("data/sample/bars/" + sym + ".csv"));
    const auto& dates = all.index().timestamps();
    for (std::size_t i = 0; i < all.rows(); ++i) {
      // A row is a month end when it is the last row or the next row's month differs; testing i +
      // 1 == rows first keeps dates[i + 1] from being read past the end.
      const bool month_end = i + 1 == all.rows() || time::ymd(dates[i]).month() != time::ymd(dates[i + 1]).month();
      if (!month_end) continue;
      // Only the first i + 1 rows are kept, so the last bar seen by the engine is dates[i].
      const Frame df = all.head(i + 1);
      NamedArgs opts;
      opts.set_table("market_df", std::make_shared<const Frame>(market.asof(dates[i])));
      const double close = df.values("close").back();
      for (const char* engine : {"engine1", "engine3"}) {
        SCOPED_TRACE(sym + " " + time::format_date(dates[i]) + " " + engine);
        const StrategySignalEvent ev = get_strategy_signal(engine, df, sym, opts);
        ++events;
        const auto keys = ev.keys();
        // ASSERT rather than EXPECT, because the range on the next line needs at least 12 keys.
        ASSERT_GE(keys.size(), standard.size());
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 12), standard);
        EXPECT_EQ(ev.date(), time::format_date(dates[i]));
        // NO_DATA events carry no meaningful stop, so the range checks are skipped for them.
        if (ev.state() == "NO_DATA") continue;
        const double stop = ev.stop_loss();
        if (engine == std::string("engine1")) {
          if (ev.buy_signal()) {
            ++buys1;
            // Engine 1's buy stop must lie within 93 % to 97.5 % of the close; for close 4.00 that
            // is 3.72 to 3.90, and the 5e-5 margin absorbs rounding.
            EXPECT_GE(stop, 0.93 * close - 5e-5);
            EXPECT_LE(stop, 0.975 * close + 5e-5);
          }
        } else {
          if (ev.buy_signal()) ++buys3;
          // Engine 3's range, 94 % to 98 % of the close, is checked on every non-NO_DATA event,
          // not only on buys.
          EXPECT_GE(stop, 0.94 * close - 5e-5);
          EXPECT_LE(stop, 0.98 * close + 5e-5);
        }
      }
    }
  }
  // The sweep covers 15 ETFs, each month end and two engines, so it must produce well over 2000
  // events.
  EXPECT_GT(events, 2000u);
  // The sample years hold buys of both engines.
  EXPECT_GT(buys1, 0u);
  EXPECT_GT(buys3, 0u);
}

}  // namespace
}  // namespace velora::signal_engines
