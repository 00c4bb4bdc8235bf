/*
 * Tests for the routed US signal, the trend sleeve and the dispatcher's US trend route. A symbol
 * passed to generate_routed_us_playbook_signal is normalised, looked up in a routing table and
 * handed to one sleeve generator, and the tests check the resulting state against calling that
 * sleeve directly. Other tests check that the trend sleeve repackages
 * get_us_trend_momentum_signal, walk two years of real days while carrying each stop into the next
 * call, and check how get_strategy_signal("us_trend") maps the caller's stop options. Sample bars
 * come from CSV files, and flat bars are built in memory.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/us_playbook.hpp"

namespace velora::us_playbook::route_test {
namespace {

// The path uses the symbol exactly as given, with no case change, so load("GLD") reads
// data/sample/bars/us.GLD.csv.
Frame load(const std::string& symbol) {
  return Frame::read_csv(testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

// Every bar is the same (open and close 100, high 101, low 99), so no sleeve sees a trend; dated
// bars run on weekdays from 2024-03-01, and undated ones get a row-number index 0..n-1.
Frame flat_bars(std::size_t n, bool dated = true) {
  std::vector<double> c(n, 100.0), h(n, 101.0), l(n, 99.0), v(n, 1e6);
  Index index = dated ? Index(testing::weekdays_from("2024-03-01", n)) : Index::range(n);
  return Frame(std::move(index), {{"open", c}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// ---- routing --------------------------------------------------------------------------------

TEST(UsRoutedSignal, RoutesByTheTable) {
  // 30 flat bars: the trend sleeve answers "INSUFFICIENT_DATA", each other sleeve its name.
  const Frame df = flat_bars(30);
  // Each case pairs a symbol as a caller might write it with the state it must produce.
  struct Case {
    std::string symbol;
    std::string state;
  };
  // Blanks, lower case and the us./US_ prefixes are removed before lookup, so " us.qqq " routes
  // like QQQ and "US.US_GLD" like GLD; the trend names get INSUFFICIENT_DATA because 30 bars is
  // under the 50 the short-history test requires.
  const std::vector<Case> cases = {
      {"spy", "INSUFFICIENT_DATA"},  {" us.qqq ", "INSUFFICIENT_DATA"}, {"US_TLT", "CN_REVERSION"},
      {"US.US_GLD", "CYCLE_CHANNEL"}, {"SHY", "LOW_VOL_GUARD"},         {"USHY", "LOW_VOL_GUARD"},
      {"XLE", "CYCLE_CHANNEL"},      {"HYG", "LOW_VOL_GUARD"},         {"\tvnq\n", "INSUFFICIENT_DATA"},
      {"ABCD", "REJECTED_UNKNOWN_ASSET"}, {"", "REJECTED_UNKNOWN_ASSET"}, {"XLRE", "REJECTED_UNKNOWN_ASSET"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.symbol);
    const auto ev = generate_routed_us_playbook_signal(df, k.symbol);
    EXPECT_EQ(ev.state(), k.state);
    // Every route, the refusal included, reports the generic symbol and strategy id instead of the
    // requested symbol.
    EXPECT_EQ(ev.symbol(), "TARGET");
    EXPECT_EQ(ev.strategy_id(), "STRATEGY_SIGNAL");
    // The event is dated by the last bar, row 29 of 30.
    EXPECT_EQ(ev.date(), df.index().label_text(29));
  }
  const auto unknown = generate_routed_us_playbook_signal(df, "abcd");
  // A lower-case request is quoted upper-cased, so the reason shows the normalised symbol.
  EXPECT_EQ(unknown.reason(), "标的 'ABCD' 不在事前资产路由表中，默认拒绝执行");
  EXPECT_FALSE(unknown.buy_signal());
  EXPECT_EQ(unknown.stop_loss(), 0.0);
  // A refusal carries no tier, a zero stop and empty details.
  EXPECT_EQ(unknown.signal_tier(), std::nullopt);
  EXPECT_TRUE(unknown.details().empty());
  EXPECT_EQ(generate_routed_us_playbook_signal(df, "").reason(), "标的 '' 不在事前资产路由表中，默认拒绝执行");
}

// A caller's table replaces the default one.
TEST(UsRoutedSignal, CustomTablesAndRefusals) {
  const Frame df = flat_bars(30);
  USRoutingConfig custom;
  // The lookup key is normalised to upper case while table keys stay as set, so "qqq" finds QQQ,
  // but the lower-case key "spy" is never matched.
  custom.routing_map.set("QQQ", "us_trend");
  custom.routing_map.set("spy", USAssetCategory::MOMENTUM_TREND);
  custom.routing_map.set("TLT", "us_bond");
  custom.routing_map.set("GLD", "US_CHANNEL");
  // A class given as text like "us_trend" is accepted.
  EXPECT_EQ(generate_routed_us_playbook_signal(df, "qqq", nullptr, &custom).state(), "INSUFFICIENT_DATA");
  EXPECT_EQ(generate_routed_us_playbook_signal(df, "spy", nullptr, &custom).state(), "REJECTED_UNKNOWN_ASSET");
  const auto bond = generate_routed_us_playbook_signal(df, "TLT", nullptr, &custom);
  // A text that names no known class gives UNSUPPORTED_CATEGORY rather than a refusal, and its
  // reason quotes the text exactly as stored.
  EXPECT_EQ(bond.state(), "UNSUPPORTED_CATEGORY");
  EXPECT_EQ(bond.reason(), "未支持的资产类别 'us_bond'");
  EXPECT_EQ(bond.date(), df.index().label_text(29));
  // Upper-case "US_CHANNEL" is not recognised, though lower-case "us_channel" routes elsewhere.
  EXPECT_EQ(generate_routed_us_playbook_signal(df, "GLD", nullptr, &custom).reason(), "未支持的资产类别 'US_CHANNEL'");
  // A default-constructed config routes nothing, so even SPY is refused.
  const USRoutingConfig empty;
  EXPECT_EQ(generate_routed_us_playbook_signal(df, "SPY", nullptr, &empty).state(), "REJECTED_UNKNOWN_ASSET");

  // Row-number index: the refusal's date is the label's number; no rows: IndexError.
  const Frame numbered = flat_bars(250, /*dated=*/false);
  // With a row-number index, the refusal's date is the last label as text, 249 for 250 rows.
  EXPECT_EQ(generate_routed_us_playbook_signal(numbered, "ABCD").date(), "249");
  const Frame no_rows;
  // Even a refusal needs a last bar to date it, so an empty frame throws IndexError.
  EXPECT_THROW(generate_routed_us_playbook_signal(no_rows, "ABCD"), IndexError);
  EXPECT_THROW(generate_routed_us_playbook_signal(Frame(), "ABCD"), IndexError);
  NamedArgs with_symbol;
  with_symbol.set("symbol", "QQQ");
  // Passing "symbol" again as a named option repeats the positional argument and is a TypeError.
  EXPECT_THROW(generate_routed_us_playbook_signal(df, "SPY", nullptr, nullptr, with_symbol), TypeError);
}

// What the router hands on: the sleeve's event unchanged, its declared names taken from the
// options, macro_series to the trend sleeve only (which does not read it).
TEST(UsRoutedSignal, SameAsTheSleeveCalledDirectly) {
  // Each sample is cut to its first 800 rows.
  const Frame gld = load("GLD").head(800), tlt = load("TLT").head(800), shy = load("SHY").head(800);
  const Frame qqq = load("QQQ").head(800), spy = load("SPY").head(800);
  const Frame macro = spy.select({"close"});
  // Comparing the full maps checks every field of an event at once.
  auto map_of = [](const signal_engines::StrategySignal& ev) { return ev.to_map(); };

  // A held position whose highest price puts the channel's line far above the close.
  NamedArgs held;
  // The router must take trailing_stop, current_highest and pnl_max_pct out of these options and
  // pass them positionally, leaving entry_price as a named option.
  held.set("entry_price", 100.0).set("trailing_stop", 10.0).set("current_highest", 1e4).set("pnl_max_pct", 0.2);
  const auto channel = generate_routed_us_playbook_signal(gld, "GLD", &macro, nullptr, held);
  EXPECT_GT(channel.stop_loss(), 9000.0);
  EXPECT_TRUE(channel.sell_signal());
  NamedArgs entry_only;
  entry_only.set("entry_price", 100.0);
  // The direct call gets the stop 10, the highest price 1e4 and pnl 0.2 positionally, with only
  // entry_price as a named option; equal maps show the router split held the same way.
  EXPECT_EQ(map_of(channel), map_of(generate_us_cycle_channel_signals(gld, "GLD", 10.0, 1e4, 0.2, entry_only)));
  EXPECT_EQ(map_of(generate_routed_us_playbook_signal(tlt, "TLT", &macro, nullptr, held)),
            map_of(generate_us_reversion_signals(tlt, "TLT", 10.0, 1e4, 0.2, entry_only)));
  // The guard's direct call takes only the trailing stop positionally and is given held whole.
  EXPECT_EQ(map_of(generate_routed_us_playbook_signal(shy, "SHY", &macro, nullptr, held)),
            map_of(generate_us_low_vol_guard_signals(shy, "SHY", 10.0, held)));

  NamedArgs trend_opts;
  // The market table is shared, the stop is 150 and the entry is 140.
  trend_opts.set_table("market_df", std::make_shared<const Frame>(spy)).set("trailing_stop", 150.0).set("entry_price", 140.0);
  const auto routed = generate_routed_us_playbook_signal(qqq, "QQQ", &macro, nullptr, trend_opts);
  // The routed call passed &macro while the direct one passed nullptr, and the next check routes
  // with nullptr, so the macro series changes nothing for the trend sleeve.
  EXPECT_EQ(map_of(routed), map_of(generate_us_trend_signals(qqq, "QQQ", nullptr, trend_opts)));
  EXPECT_EQ(map_of(routed), map_of(generate_routed_us_playbook_signal(qqq, "QQQ", nullptr, nullptr, trend_opts)));

  NamedArgs bad;
  // A text where a number belongs.
  bad.set("trailing_stop", "high");
  for (const char* symbol : {"GLD", "TLT", "SHY", "QQQ"}) {
    SCOPED_TRACE(symbol);
    // QQQ uses its own bars, and the other symbols reuse GLD's.
    const Frame& df = std::string(symbol) == "QQQ" ? qqq : gld;
    try {
      generate_routed_us_playbook_signal(df, symbol, nullptr, nullptr, bad);
      // This is reached only if no exception was thrown.
      ADD_FAILURE();
    } catch (const TypeError& e) {
      // Each sleeve's TypeError must name the option that was wrong.
      EXPECT_NE(std::string(e.what()).find("trailing_stop"), std::string::npos) << e.what();
    }
  }
}

// ---- the trend sleeve -------------------------------------------------------------------------

TEST(UsTrendSleeve, RepackagesTheDecision) {
  const Frame qqq = load("QQQ"), spy = load("SPY");
  const Frame macro = spy.select({"close"});
  // The three cut points are 300 and 120 bars before the end, and the full history.
  for (std::size_t end : {qqq.rows() - 300, qqq.rows() - 120, qqq.rows()}) {
    SCOPED_TRACE(end);
    const Frame df = qqq.head(end);
    // asof_count counts SPY rows at or before QQQ's last timestamp, so the market table ends on
    // the same day and never sees later bars.
    const auto market = std::make_shared<const Frame>(spy.head(spy.index().asof_count(df.index().timestamp(end - 1))));
    const double close = df.values("close").back();
    NamedArgs opts;
    // The stop is 97% of the last close, the entry 90% and the highest price 110%.
    opts.set_table("market_df", market).set("trailing_stop", close * 0.97).set("entry_price", close * 0.9);
    opts.set("current_highest", close * 1.1).set("pnl_max_pct", 0.1);
    // The engine takes the highest price, pnl and stop positionally and the entry as a named
    // option; the lambda builds that one-name option set.
    const auto direct = get_us_trend_momentum_signal(df, "QQQ", market.get(), close * 1.1, 0.1, close * 0.97,
                                                     [&] { NamedArgs e; e.set("entry_price", close * 0.9); return e; }());
    // With or without a macro series the event must match the engine's decision field by field.
    for (const Frame* m : {static_cast<const Frame*>(nullptr), &macro}) {
      const auto ev = generate_us_trend_signals(df, "QQQ", m, opts);
      EXPECT_EQ(ev.type_name(), "StrategySignalEvent");
      EXPECT_EQ(ev.strategy_id(), "STRATEGY_SIGNAL");
      EXPECT_EQ(ev.strategy_name(), "策略信号");
      EXPECT_EQ(ev.symbol(), "TARGET");
      EXPECT_EQ(ev.date(), direct.date());
      EXPECT_EQ(ev.buy_signal(), direct.buy_signal());
      EXPECT_EQ(ev.sell_signal(), direct.sell_signal());
      EXPECT_EQ(ev.signal_tier(), direct.signal_tier());
      EXPECT_EQ(ev.stop_loss(), direct.stop_loss());
      EXPECT_EQ(ev.take_profit(), direct.take_profit());
      EXPECT_EQ(ev.reason(), direct.reason());
      EXPECT_EQ(ev.state(), direct.state());
      EXPECT_EQ(ev.details(), direct.details());
      // A strategy signal event carries exactly 12 keys.
      EXPECT_EQ(ev.keys().size(), 12u);
    }
  }
  // Short history: the decision's "INSUFFICIENT_DATA", copied.
  const Frame short_df = qqq.head(49);
  const auto ev = generate_us_trend_signals(short_df, "QQQ");
  EXPECT_EQ(ev.state(), "INSUFFICIENT_DATA");
  EXPECT_EQ(ev.reason(), "历史数据不足50根K线");
  EXPECT_EQ(ev.date(), short_df.index().label_text(48));
  EXPECT_FALSE(ev.buy_signal() || ev.sell_signal());
  EXPECT_EQ(ev.stop_loss(), 0.0);
  EXPECT_TRUE(ev.details().empty());
  const Frame no_rows;
  // With no rows the trend sleeve returns an empty date instead of throwing, unlike the router's
  // refusal.
  EXPECT_EQ(generate_us_trend_signals(no_rows).date(), "");

  NamedArgs bad;
  // An array is not a number.
  bad.set("current_highest", Value::array({1}));
  EXPECT_THROW(generate_us_trend_signals(qqq, "QQQ", nullptr, bad), TypeError);
  NamedArgs twice;
  // macro_series is already a parameter, so also naming it as an option is a TypeError.
  twice.set("macro_series", nullptr);
  EXPECT_THROW(generate_us_trend_signals(qqq, "QQQ", nullptr, twice), TypeError);
}

// ---- two years of real days ---------------------------------------------------------------

// Every day of the last two years of each sample symbol through the router, SPY of the same
// day as the market, each day's stop carried into the next call as the trailing stop. No
// day throws; the trend sleeve's stop and a held channel's line never fall.
TEST(UsRoutedSignal, TwoYearsOfRealDays) {
  // SPY is loaded once and serves as every day's market.
  const Frame spy = load("SPY");
  for (const char* symbol : {"SPY", "QQQ", "XLK", "TLT", "GLD", "SHY"}) {
    SCOPED_TRACE(symbol);
    const Frame all = load(symbol);
    const std::string s = symbol;
    // These symbols route to the trend sleeve (SPY, QQQ, XLK) or to the channel (GLD), whose stop
    // must never fall; the TLT and SHY stops are not checked.
    const bool ratchets = s == "SPY" || s == "QQQ" || s == "XLK" || s == "GLD";
    std::optional<double> carried;
    // 504 trading days is about two years; first - 1 must exist, so each sample needs at least 505
    // rows.
    const std::size_t first = all.rows() - 504;
    // The close of the day before the walk is the fixed entry and also every day's highest price.
    const double entry = all.values("close")[first - 1];
    for (std::size_t end = first; end <= all.rows(); ++end) {
      const Frame df = all.head(end);
      NamedArgs opts;
      // The market is cut to the same day, as in the trend sleeve test.
      opts.set_table("market_df", std::make_shared<const Frame>(spy.head(spy.index().asof_count(df.index().timestamp(end - 1)))));
      opts.set("entry_price", entry).set("current_highest", entry);
      // The first day has no stop; after that, yesterday's stop_loss is the trailing stop.
      if (carried) opts.set("trailing_stop", *carried);
      signal_engines::StrategySignal ev;
      ASSERT_NO_THROW(ev = generate_routed_us_playbook_signal(df, symbol, nullptr, nullptr, opts))
          << df.index().label_text(end - 1);
      ASSERT_EQ(ev.date(), df.index().label_text(end - 1));
      if (ratchets && carried) {
        ASSERT_GE(ev.stop_loss(), *carried) << ev.date().value_or("");
      }
      // The stop is carried for every symbol, even where its rise is not checked.
      carried = ev.stop_loss();
    }
  }
}

// ---- the dispatcher's US trend route ---------------------------------------------------------

TEST(UsTrendRoute, TranslatesTheCallersOptions) {
  using signal_engines::get_strategy_signal;
  // The first 1500 rows of QQQ.
  const Frame qqq = load("QQQ").head(1500);
  const double close = qqq.values("close").back();
  // A benchmark in a slide, below its long average: the market gate refuses (and says so).
  Frame slide = load("SPY").head(1500);
  // Every price falls by 0.2 per row from 600, so the last close is 600 - 0.2 * 1499 = 300.2,
  // below any long average.
  for (std::size_t i = 0; i < slide.rows(); ++i)
    for (const char* col : {"open", "high", "low", "close"})
      slide.values(col)[i] = 600.0 - 0.2 * static_cast<double>(i);
  const auto market = std::make_shared<const Frame>(slide);
  const double above = close * 1.05, below = close * 0.9;  // a stop that sells, one that does not
  struct Case {
    const char* name;
    std::optional<double> trailing_stop;    // given to the dispatcher
    std::optional<double> current_stop_loss;
    std::optional<double> engine_stop;      // what the engine must see
  };
  // trailing_stop wins whenever it is given; current_stop_loss is used only without it, and with
  // neither the engine gets no stop.
  const std::vector<Case> cases = {
      {"current_stop_loss stands in", std::nullopt, above, above},
      {"trailing_stop wins", below, above, below},
      {"trailing_stop alone", above, std::nullopt, above},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NamedArgs opts;
    opts.set_table("market_df", market).set("current_highest", close * 1.02).set("entry_price", close * 0.95);
    if (k.trailing_stop) opts.set("trailing_stop", *k.trailing_stop);
    if (k.current_stop_loss) opts.set("current_stop_loss", *k.current_stop_loss);
    // The heat filter is off here and in the direct call, so only the stop and the market gate can
    // differ.
    opts.set("enable_heat_filter", false);
    // A copy to prove the call leaves the caller's options as they were.
    const NamedArgs before = opts;
    const auto ev = get_strategy_signal("us_trend", qqq, "QQQ", opts);
    // The dispatcher returns the engine's own event type and keeps the symbol, unlike the router's
    // generic "TARGET".
    EXPECT_EQ(ev.type_name(), "USTrendMomentumSignal");
    EXPECT_EQ(ev.symbol(), "QQQ");
    // Only the stop at 105% of the close sells; one at 90%, or none, does not.
    EXPECT_EQ(ev.sell_signal(), k.engine_stop == above);
    // The falling benchmark closes the market gate.
    EXPECT_FALSE(ev.details().at("market_ok").get<bool>());
    NamedArgs engine_opts;
    engine_opts.set("enable_heat_filter", false).set("entry_price", close * 0.95);
    // The highest price is passed positionally and pnl is not given; neither stop name reaches the
    // engine as a named option.
    const auto direct = get_us_trend_momentum_signal(qqq, "QQQ", market.get(), close * 1.02, std::nullopt,
                                                     k.engine_stop, engine_opts);
    EXPECT_EQ(ev.to_map(), direct.to_map());
    // The caller's options are as they were.
    EXPECT_EQ(opts.names(), before.names());
    for (const std::string& name : before.names()) {
      if (before.is_table(name)) {
        // A shared table is compared by the pointer it holds, so the same table must still be
        // there.
        EXPECT_EQ(opts.get_table(name)->get(), before.get_table(name)->get());
      } else {
        EXPECT_EQ(*opts.find(name), *before.find(name)) << name;
      }
    }
  }
  // No symbol, or an empty one: "TARGET".
  EXPECT_EQ(get_strategy_signal(signal_engines::StrategyEngine::US_TREND, qqq, std::nullopt).symbol(), "TARGET");
  // "us_trend_momentum" names the same route, and an empty symbol also becomes "TARGET".
  EXPECT_EQ(get_strategy_signal("us_trend_momentum", qqq, "").symbol(), "TARGET");
  NamedArgs bad;
  // A text as the stop is refused during translation.
  bad.set("current_stop_loss", "x");
  EXPECT_THROW(get_strategy_signal("us_trend", qqq, "QQQ", bad), TypeError);
}

}  // namespace
}  // namespace velora::us_playbook::route_test
