/*
 * Exercises the extreme reversal engine: synthetic tables from `bars` and a hand-made detector map
 * go through decide_extreme_reversal so that each gate, tier, exit branch, stop and veto fires at
 * exact prices, while get_extreme_reversal_signal and extreme_reversal_setup are checked for row
 * limits, argument kinds and symbol handling. Expected numbers mostly follow from flat histories
 * at 10, where each average sits at a known level. `market` builds benchmarks whose last close is
 * a chosen ratio of its own EMA20. A last test runs the whole path on sample ETF bars at each
 * month end and checks properties any result must keep.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/etf_profile.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines/internal.hpp"

namespace velora::signal_engines::reversal_test {
namespace {

// n - 1 flat bars (open = close = 10, high 10.05, low `prior_low`, volume 1e6), then day T
// with a small green body closing at `close`, low `last_low` and volume `last_volume`; `step` days apart. Over a flat
// history the library's EMA of span p ends at 10 + (close - 10) x 2 / (p + 1).
Frame bars(std::size_t n, double close, double last_low, double prior_low = 9.95, long step = 1,
           double last_volume = 1e6) {
  // Every column starts flat and only the last row is rewritten, so the lows before day T all
  // equal prior_low and day T alone carries last_low.
  std::vector<double> o(n, 10.0), h(n, 10.05), l(n, prior_low), c(n, 10.0), v(n, 1e6);
  o[n - 1] = close - 0.01;  // a small green body: no bearish bar
  c[n - 1] = close;
  h[n - 1] = close + 0.01;
  l[n - 1] = last_low;
  v[n - 1] = last_volume;
  return Frame(Index(testing::dates_from("2023-01-02", n, step)),
               {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// Mirrors the flat-history formula above, e.g. ema_over_flat(10.1, 53) = 10 + 0.1 x 2 / 54 =
// 10.0037, the EMA53 the bear-market test compares with.
double ema_over_flat(double close, int span) { return 10.0 + (close - 10.0) * 2.0 / (span + 1); }

// Holds every entry the engine reads; the two reasons make a surviving trigger's reason "r1; r2",
// and the metadata lets the tests see it moved into details.
Value detector(const char* status, double drawdown = -0.30, Value daily_signals = Value::array()) {
  return Value{{"status", status},           {"is_oversold", true},
               {"is_weekly_stabilized", true}, {"weekly_bottom_score", 5},
               {"drawdown_pct", drawdown},    {"rebound_from_low", nullptr},
               {"weekly_signals", {"W1"}},     {"daily_signals", daily_signals},
               {"reasons", {"r1", "r2"}},     {"metadata", {{"k", 1}}}};
}

// Profiles with the bear-market requirement on and off; kBearProfile is decide's default.
const Value kBearProfile = {{"engine2_requires_bear_market", true}};
const Value kNoBearProfile = {{"engine2_requires_bear_market", false}};

// Default options for decide, with the vezo filter switched off by its option so the gates alone
// move the verdict; the Vetoes test passes its own options instead.
NamedArgs quiet() { return NamedArgs().set("enable_vezo_filter", false); }

// Feeds a ready detector straight to the decision under symbol "510300", so no detector runs and
// the profile is whatever the test passes.
ExtremeReversalSignal decide(const Frame& df, Value det, std::optional<double> pnl = std::nullopt,
                             std::optional<std::int64_t> holding = std::nullopt, const NamedArgs& opts = quiet(),
                             const Value& profile = kBearProfile) {
  return decide_extreme_reversal(df, std::move(det), "510300", profile, pnl, holding, opts);
}

TEST(ReversalEngine, NoDataForDailyAndWeeklyTables) {
  // The first twelve keys are the standard event fields; the last four are the engine's extras,
  // present in NO_DATA events too.
  const std::vector<std::string> keys = {"strategy_id", "strategy_name", "symbol", "date", "buy_signal",
                                         "sell_signal", "signal_tier", "stop_loss", "take_profit", "reason",
                                         "state", "details", "status", "drawdown_pct", "sell_reason",
                                         "waiting_signal"};
  struct Case {
    std::size_t rows;
    long step;
    bool no_data;
    const char* reason;
  };
  // 59 or 60 daily rows straddle the 60-row limit; 14 or 15 rows seven days apart straddle the
  // weekly limit of 15; 30-day steps also count as non-daily, so 14 rows stay short with the
  // 15-row reason.
  for (const Case& c : std::vector<Case>{{59, 1, true, "数据不足 (<60根K线)"},
                                         {60, 1, false, ""},
                                         {14, 7, true, "数据不足 (<15根K线)"},
                                         {15, 7, false, ""},
                                         {14, 30, true, "数据不足 (<15根K线)"}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "/" + std::to_string(c.step));
    const Frame df = bars(c.rows, 10.0, 9.95, 9.95, c.step);
    const auto ev = get_extreme_reversal_signal(df, quiet());
    EXPECT_EQ(ev.keys(), keys);
    EXPECT_EQ(ev.date(), time::format_date(df.index().timestamps().back()));
    // No symbol was given, so the setup's placeholder shows.
    EXPECT_EQ(ev.symbol(), "TARGET");
    if (c.no_data) {
      EXPECT_EQ(ev.state(), "NO_DATA");
      EXPECT_EQ(ev["status"], "NO_DATA");
      EXPECT_EQ(ev.reason(), c.reason);
      EXPECT_EQ(ev["sell_reason"], "NO_DATA");
      EXPECT_EQ(ev.stop_loss(), 0.0);
      EXPECT_EQ(ev["drawdown_pct"], 0.0);
      EXPECT_EQ(ev["waiting_signal"], false);
      EXPECT_FALSE(ev.signal_tier());
      EXPECT_TRUE(ev.details().empty());
    } else {
      EXPECT_NE(ev.state(), "NO_DATA");
      EXPECT_EQ(ev.details().size(), 15u);
    }
  }
  // An empty frame counts as daily and has no last bar to take a date from.
  const auto none = get_oversold_stabilized_signal(Frame{}, {});
  EXPECT_EQ(none.type_name(), "ExtremeReversalSignal");
  EXPECT_EQ(none.reason(), "数据不足 (<60根K线)");
  EXPECT_EQ(none.date(), "");
}

TEST(ReversalEngine, ArgumentKinds) {
  const Frame df = bars(60, 10.0, 9.95);
  // Each wrong kind must raise TypeError whose message names the offending key.
  for (const auto& [name, bad] : std::vector<std::pair<std::string, Value>>{{"asset_type", nullptr},
                                                                           {"asset_type", 3},
                                                                           {"drawdown_threshold", "x"},
                                                                           {"pnl_max_pct", "x"},
                                                                           {"holding_bars", "x"},
                                                                           {"symbol", 5}}) {
    NamedArgs args = quiet();
    args.set(name, bad);
    try {
      get_extreme_reversal_signal(df, args);
      ADD_FAILURE() << name;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  NamedArgs clash = quiet();
  clash.set("df_daily", 1);
  // df_daily is refused on its way to the detector.
  EXPECT_THROW(get_extreme_reversal_signal(df, clash), TypeError);
  // A short table returns before any of the detector's options is looked at.
  const Frame short_df = bars(59, 10.0, 9.95);
  EXPECT_EQ(get_extreme_reversal_signal(short_df, clash).state(), "NO_DATA");
  // The alias is the same engine.
  NamedArgs args = quiet();
  args.set("symbol", "sh.510300").set("holding_bars", 3.7);
  // holding_bars 3.7 goes through both calls; the test only asks that the alias produce the same
  // map.
  EXPECT_EQ(get_oversold_stabilized_signal(df, args).to_map(), get_extreme_reversal_signal(df, args).to_map());
}

// Each case traces extreme_reversal_setup with "caller" as the incoming asset type, so a result of
// "caller" means no code rule matched.
TEST(ReversalEngine, SymbolAssetTypeAndProfile) {
  const double high_beta = etf_profile::get_etf_profile("588000")["drawdown_threshold"].get<double>();
  struct Case {
    std::optional<std::string> symbol;
    std::string out_symbol, code, asset_type, asset_class;
  };
  const std::string dflt = etf_profile::_default_config()["asset_class"].get<std::string>();
  // sh.510300 keeps its exchange prefix in code (SH.510300) yet gets the Broad Market profile
  // through its bare code; us.SPY misses the exact US list, while spy, uppercased, is in it.
  const std::vector<Case> cases = {
      {std::nullopt, "TARGET", "", "caller", dflt},
      {"", "TARGET", "", "caller", dflt},
      {"A股-510300", "A股-510300", "510300", "etf", "Broad Market"},
      {" etf.510300 ", " etf.510300 ", "510300", "etf", "Broad Market"},
      {"sh.510300", "sh.510300", "SH.510300", "etf", "Broad Market"},
      {"美股ETF-QQQ", "美股ETF-QQQ", "QQQ", "etf", dflt},
      {"美股-AAPL", "美股-AAPL", "AAPL", "caller", dflt},
      {"sh.600519", "sh.600519", "SH.600519", "stock", dflt},
      {"NVDA", "NVDA", "NVDA", "caller", dflt},
      {"us.SPY", "us.SPY", "US.SPY", "caller", dflt},
      {"spy", "spy", "SPY", "etf", dflt},
      {"sh.588000", "sh.588000", "SH.588000", "etf", "High Beta/Tech"},
      {"A股-588000", "A股-588000", "588000", "etf", "High Beta/Tech"},
      {"588000.SH", "588000.SH", "588000.SH", "etf", "High Beta/Tech"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol.value_or("<none>"));
    const ExtremeReversalSetup s = extreme_reversal_setup(c.symbol, "caller", std::nullopt);
    EXPECT_EQ(s.symbol, c.out_symbol);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.asset_type, c.asset_type);
    EXPECT_EQ((*s.profile)["asset_class"], c.asset_class);
    const Value& profile_threshold = (*s.profile)["drawdown_threshold"];
    // The profile's threshold is expected exactly when a symbol was given and the profile has one;
    // without a symbol none is filled in.
    if (c.symbol && !c.symbol->empty() && !profile_threshold.is_null())
      EXPECT_EQ(s.drawdown_threshold, profile_threshold.get<double>());
    else
      EXPECT_FALSE(s.drawdown_threshold);
  }
  // The High Beta profile's threshold reaches the detector for the prefixed code; a threshold
  // the caller gave is never replaced.
  EXPECT_EQ(extreme_reversal_setup("sh.588000", "stock", std::nullopt).drawdown_threshold, high_beta);
  // Caller thresholds win over the High Beta profile's, with and without a symbol.
  EXPECT_EQ(extreme_reversal_setup("sh.588000", "stock", -0.4).drawdown_threshold, -0.4);
  EXPECT_EQ(extreme_reversal_setup(std::nullopt, "stock", -0.4).drawdown_threshold, -0.4);
  // ... and its exemption from the bear-market gate reaches the decision.
  EXPECT_EQ((*extreme_reversal_setup("A股-588000", "stock", std::nullopt).profile)["engine2_requires_bear_market"],
            false);
}

TEST(ReversalEngine, BearMarketGate) {
  struct Case {
    double close, drawdown;
    const Value* profile;
    bool demoted;
  };
  // A close of 10.1 lies above EMA53 (10.004), 9.9 below it.
  for (const Case& c : std::vector<Case>{{10.1, -0.20, &kBearProfile, true},
                                         {10.1, -0.2499, &kBearProfile, true},
                                         {10.1, -0.25, &kBearProfile, false},
                                         {10.1, -0.30, &kBearProfile, false},
                                         {9.9, -0.20, &kBearProfile, false},
                                         {10.1, -0.20, &kNoBearProfile, false}}) {
    SCOPED_TRACE(std::to_string(c.close) + " " + std::to_string(c.drawdown));
    // The drawdown test is strict at -0.25: -0.2499 is demoted, -0.25 is not; a close below EMA53
    // or the exemption turned on demotes nothing.
    const Frame df = bars(60, c.close, 9.95);
    const auto ev = decide(df, detector("TRIGGERED", c.drawdown), std::nullopt, std::nullopt, quiet(), *c.profile);
    EXPECT_EQ(ev.buy_signal(), !c.demoted);
    EXPECT_EQ(ev["waiting_signal"], c.demoted);
    EXPECT_EQ(ev.state(), c.demoted ? "WAITING_BEAR_MARKET_DIP" : "TRIGGERED");
    EXPECT_EQ(ev.signal_tier(), c.demoted ? std::nullopt : std::optional<std::string>("L3"));
    EXPECT_EQ(ev["drawdown_pct"], c.drawdown);
  }
  // An absent entry asks for a bear market.
  const Frame df = bars(60, 10.1, 9.95);
  // An empty profile has no exemption entry, so the gate applies.
  EXPECT_EQ(decide(df, detector("TRIGGERED", -0.2), std::nullopt, std::nullopt, quiet(), Value::object()).state(),
            "WAITING_BEAR_MARKET_DIP");
  // 40 weekly rows: EMA53 stands at 0.0, so even a close below the average's level is above it.
  const Frame weekly = bars(40, 9.9, 9.95, 9.95, 7);
  const auto ev = decide(weekly, detector("TRIGGERED", -0.2));
  // current_ema53 reports the 0.0 fallback, not an average.
  EXPECT_EQ(ev.details()["current_ema53"], 0.0);
  EXPECT_EQ(ev.state(), "WAITING_BEAR_MARKET_DIP");
}

// A benchmark of `rows` flat bars at 10 whose last close is `ratio` x its own EMA20.
std::shared_ptr<const Frame> market(double ratio, std::size_t rows = 100) {
  // With a = 2/21 over a flat 10, EMA20 = (1 - a) x 10 + a x last; setting last = ratio x EMA20
  // and solving gives the formula below, so ratio 0.98 puts the last close at about 9.7794.
  const double a = 2.0 / 21.0;
  const double last = ratio * 10.0 * (1.0 - a) / (1.0 - ratio * a);
  std::vector<double> c(rows, 10.0);
  c.back() = last;
  return std::make_shared<const Frame>(Index(testing::dates_from("2023-01-02", rows)),
                                       std::vector<std::pair<std::string, std::vector<double>>>{{"close", c}});
}

TEST(ReversalEngine, MarketGate) {
  const Frame df = bars(60, 10.0, 9.95);
  struct Case {
    std::string what;
    NamedArgs opts;
    Value signals;
    bool demoted;
  };
  // Ratios around 0.985 probe the strict limit; 19 and 20 rows probe kMarketMinRows; a null
  // market_df keeps the index table out; only the strong daily signals skip the gate, not any
  // signal.
  const std::vector<Case> cases = {
      {"0.99", quiet().set_table("market_df", market(0.99)), Value::array(), false},
      {"0.9851", quiet().set_table("market_df", market(0.9851)), Value::array(), false},
      {"0.9849", quiet().set_table("market_df", market(0.9849)), Value::array(), true},
      {"0.98", quiet().set_table("market_df", market(0.98)), Value::array(), true},
      {"index table", quiet().set_table("market_index_df", market(0.98)), Value::array(), true},
      {"null market_df hides the index table",
       quiet().set_table("market_df", nullptr).set_table("market_index_df", market(0.98)), Value::array(), false},
      {"19 rows", quiet().set_table("market_df", market(0.98, 19)), Value::array(), false},
      {"20 rows", quiet().set_table("market_df", market(0.98, 20)), Value::array(), true},
      {"solid green candle", quiet().set_table("market_df", market(0.98)), Value::array({"SOLID_GREEN_CANDLE"}),
       false},
      {"fast track", quiet().set_table("market_df", market(0.98)), Value::array({"V_REVERSAL_FAST_TRACK"}), false},
      {"other signal", quiet().set_table("market_df", market(0.98)), Value::array({"VOLUME_BREAK"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ev = decide(df, detector("TRIGGERED", -0.3, c.signals), std::nullopt, std::nullopt, c.opts);
    EXPECT_EQ(ev.state(), c.demoted ? "WAITING_MARKET_STABILIZATION" : "TRIGGERED");
    EXPECT_EQ(ev.buy_signal(), !c.demoted);
    EXPECT_EQ(ev["waiting_signal"], c.demoted);
  }
  // The bear-market gate, when it demotes first, names the state.
  const Frame above = bars(60, 10.1, 9.95);
  EXPECT_EQ(decide(above, detector("TRIGGERED", -0.2), std::nullopt, std::nullopt,
                   quiet().set_table("market_df", market(0.98)))
                .state(),
            "WAITING_BEAR_MARKET_DIP");
}

TEST(ReversalEngine, ExtensionGateAndEarlyBird) {
  struct Case {
    double close, last_low, prior_low;
    bool extended;
  };
  // EMA20 over the flat history: (close - EMA20) / EMA20 passes 12 % between 11.34 and 11.35
  // (the recent low 9.7 keeps the other test under 18 %); the recent-low test passes 18 %
  // between lows of 8.56 and 8.55 for a close of 10.1.
  for (const Case& c : std::vector<Case>{{11.34, 11.0, 9.7, false},
                                         {11.35, 11.0, 9.7, true},
                                         {10.1, 10.0, 8.56, false},
                                         {10.1, 10.0, 8.55, true}}) {
    SCOPED_TRACE(std::to_string(c.close) + " " + std::to_string(c.prior_low));
    // Day T's own low sits above the prior lows, so the recent-low anchor is the prior_low of the
    // rows before, as the details show.
    const Frame df = bars(60, c.close, c.last_low, c.prior_low);
    const double ema20 = ema_over_flat(c.close, 20);
    const auto ev = decide(df, detector("TRIGGERED", -0.3), std::nullopt, std::nullopt, quiet(), kNoBearProfile);
    EXPECT_NEAR(ev.details()["current_ema20"].get<double>(), ema20, 1e-9);
    EXPECT_EQ(ev.state(), c.extended ? "EXTENDED_WAITING_PULLBACK" : "TRIGGERED");
    EXPECT_EQ(ev["waiting_signal"], c.extended);
    EXPECT_EQ(ev.details()["entry_mode"], "STANDARD");
    EXPECT_EQ(ev.details()["recent_low_anchor"], c.prior_low);
  }
  // Early bird: no extension gate, no market gate, the recent low over three bars.
  std::vector<double> l(60, 8.0), o(60, 10.0), h(60, 10.05), c(60, 10.0), v(60, 1e6);
  // Lows of 8.0 everywhere but the last three rows, 9.8, 9.7 and 9.9, so a three-bar window finds
  // 9.7 and a twenty-bar one 8.0.
  l[57] = 9.8;
  l[58] = 9.7;
  l[59] = 9.9;
  // A close of 12 is about 17.8 % over EMA20 (10.19), past the 12 % limit, yet the early bird
  // skips the extension gate; the 0.98 market table would demote it too, but EARLY_BIRD_SNIPE
  // skips that gate as well.
  c[59] = 12.0;
  h[59] = 12.05;
  const Frame df(Index(testing::dates_from("2023-01-02", 60)),
                 {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
  const NamedArgs opts = quiet().set_table("market_df", market(0.98));
  const auto ev = decide(df, detector("TRIGGERED", -0.3, {"EARLY_BIRD_SNIPE"}), std::nullopt, std::nullopt, opts,
                         kNoBearProfile);
  EXPECT_EQ(ev.state(), "TRIGGERED");
  EXPECT_TRUE(ev.buy_signal());
  EXPECT_EQ(ev.details()["entry_mode"], "EARLY_BIRD");
  EXPECT_EQ(ev.details()["recent_low_anchor"], 9.7);
  EXPECT_EQ(ev.details()["daily_strike_trigger"]["entry_mode"], "EARLY_BIRD");
  // The standard window would reach the older 8.0 lows and call the same close extended.
  const auto standard = decide(df, detector("TRIGGERED", -0.3), std::nullopt, std::nullopt, quiet(), kNoBearProfile);
  EXPECT_EQ(standard.details()["recent_low_anchor"], 8.0);
  EXPECT_EQ(standard.state(), "EXTENDED_WAITING_PULLBACK");
}

// A close of 10 equals every average, so no gate demotes and each status passes through unchanged.
TEST(ReversalEngine, TiersByState) {
  const Frame df = bars(60, 10.0, 9.95);
  struct Case {
    const char* status;
    std::optional<std::string> tier;
    bool waiting;
  };
  for (const Case& c : std::vector<Case>{{"TRIGGERED", "L3", false},
                                         {"WAITING_DAILY", "L2", true},
                                         {"OVERSOLD_ALERT", "L1", false},
                                         {"NONE", std::nullopt, false},
                                         {"SOMETHING_ELSE", std::nullopt, false}}) {
    SCOPED_TRACE(c.status);
    const auto ev = decide(df, detector(c.status));
    EXPECT_EQ(ev.signal_tier(), c.tier);
    EXPECT_EQ(ev["waiting_signal"], c.waiting);
    EXPECT_EQ(ev.state(), c.status);
    EXPECT_EQ(ev.reason(), std::string(c.status) == "TRIGGERED" ? "r1; r2" : c.status);
  }
  // An empty detector yields NONE and the default of each entry details reads.
  const auto absent = decide(df, Value::object());
  EXPECT_EQ(absent.state(), "NONE");
  EXPECT_EQ(absent.details()["reasons"], Value::array());
  EXPECT_EQ(absent.details()["metadata"], Value::object());
  EXPECT_EQ(absent.details()["is_oversold"], false);
  EXPECT_EQ(absent.details()["weekly_bottom_score"], 0.0);
}

TEST(ReversalEngine, ExitLadder) {
  // Close 9.97 over prior lows of 9.95: under EMA10, KAMA, EMA20 and EMA53 (all between the
  // close and 10), above the prior lows, so no hard stop.
  struct Case {
    std::optional<double> pnl;
    std::optional<std::int64_t> holding;
    const char* reason;
  };
  const char* kEma10 = "浮盈>25%冲顶跌破EMA10快速锁利";
  const char* kKama = "浮盈>12%跌破KAMA自适应生命线锁利";
  const char* kEma20 = "反弹未达预期跌破EMA20及早止损";
  const Frame df = bars(60, 9.97, 9.96);
  // pnl 0.25 and 0.12 are inclusive limits; pnl 0.1199 without holding examines no branch, holding
  // 1 is under the two-bar limit, and pnl 0.1199 with holding 2 reaches EMA20.
  for (const Case& c : std::vector<Case>{{0.25, std::nullopt, kEma10},
                                         {0.2499, std::nullopt, kKama},
                                         {0.12, std::nullopt, kKama},
                                         {0.1199, std::nullopt, ""},
                                         {std::nullopt, 1, ""},
                                         {std::nullopt, 2, kEma20},
                                         {std::nullopt, 20, kEma20},
                                         {0.1199, 2, kEma20}}) {
    SCOPED_TRACE(std::to_string(c.pnl.value_or(-1)) + " " + std::to_string(c.holding.value_or(-1)));
    const auto ev = decide(df, detector("NONE"), c.pnl, c.holding);
    EXPECT_EQ(ev.sell_signal(), std::string(c.reason) != "");
    EXPECT_EQ(ev["sell_reason"], c.reason);
    EXPECT_EQ(ev.reason(), std::string(c.reason) != "" ? c.reason : "NONE");
  }
  // Above the averages nothing fires.
  const Frame up = bars(60, 10.03, 10.0);
  for (const auto& [pnl, holding] : std::vector<std::pair<std::optional<double>, std::optional<std::int64_t>>>{
           {0.3, std::nullopt}, {0.15, std::nullopt}, {std::nullopt, 2}, {std::nullopt, 20}})
    EXPECT_FALSE(decide(up, detector("NONE"), pnl, holding).sell_signal());

  // After a fall from 12 the close of 10.3 lies between a lower EMA20 and a higher EMA53: with
  // 20 bars held the EMA20 branch is the one examined, and it holds nothing.
  std::vector<double> c(60, 12.0), o, h, l;
  // Rows 34..58 close at 10 after the 12s and day T at 10.3, so EMA20 has settled near 10 while
  // EMA53 still carries the 12s.
  for (std::size_t i = 34; i < 59; ++i) c[i] = 10.0;
  c[59] = 10.3;
  for (double x : c) {
    o.push_back(x);
    h.push_back(x + 0.05);
    l.push_back(x - 0.05);
  }
  const Frame fell(Index(testing::dates_from("2023-01-02", 60)),
                   {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", std::vector<double>(60, 1e6)}});
  const auto ev = decide(fell, detector("NONE"), std::nullopt, 20);
  ASSERT_LT(ev.details()["current_ema20"].get<double>(), 10.3);
  ASSERT_GT(ev.details()["current_ema53"].get<double>(), 10.3);
  EXPECT_FALSE(ev.sell_signal());
}

TEST(ReversalEngine, HardStopUnderThePriorLows) {
  const char* kHard = "跌破筑底前低硬止损";
  struct Case {
    double close, last_low;
    std::optional<double> pnl;
    std::optional<std::int64_t> holding;
    bool sell;
    const char* reason;
  };
  // Prior lows 9.95. Day T's own low (9.85) lies under its close and no longer hides the stop.
  for (const Case& c : std::vector<Case>{{9.9, 9.85, std::nullopt, std::nullopt, true, kHard},
                                         {9.95, 9.85, std::nullopt, std::nullopt, false, ""},
                                         {9.9, 9.85, 0.15, std::nullopt, true, kHard},
                                         {9.9, 9.85, std::nullopt, 5, true, kHard},
                                         {9.9, 9.85, 0.3, std::nullopt, true, "浮盈>25%冲顶跌破EMA10快速锁利"}}) {
    SCOPED_TRACE(c.close);
    // Close 9.9 under 9.95 fires the hard stop; 9.95 is not strictly below, so nothing fires; pnl
    // 0.15 keeps the hard reason as the KAMA branch is guarded, while pnl 0.3 replaces it with the
    // EMA10 text.
    const Frame df = bars(60, c.close, c.last_low);
    const auto ev = decide(df, detector("NONE"), c.pnl, c.holding);
    EXPECT_EQ(ev.sell_signal(), c.sell);
    EXPECT_EQ(ev["sell_reason"], c.reason);
    // The anchor keeps day T's low.
    EXPECT_EQ(ev.details()["recent_low_anchor"], 9.85);
  }
  // The window is the L rows before day T: a low 21 rows back is outside it, 20 rows back inside.
  for (const auto& [pos, fires] : std::vector<std::pair<std::size_t, bool>>{{38, true}, {39, false}}) {
    // Daily, 60 rows: the prior window is rows 39..58, so a 9.8 low at row 39 shelters the 9.9
    // close and one at row 38 does not.
    std::vector<double> o(60, 10.0), h(60, 10.05), l(60, 9.95), c(60, 10.0), v(60, 1e6);
    l[pos] = 9.8;
    c[59] = 9.9;
    l[59] = 9.88;
    const Frame df(Index(testing::dates_from("2023-01-02", 60)),
                   {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
    EXPECT_EQ(decide(df, detector("NONE")).sell_signal(), fires) << pos;
  }
  // Weekly bars: ten rows before day T.
  for (const auto& [pos, fires] : std::vector<std::pair<std::size_t, bool>>{{18, true}, {19, false}}) {
    // Weekly, 30 rows: the window is min(30, 10) = 10, rows 19..28 before day T.
    std::vector<double> o(30, 10.0), h(30, 10.05), l(30, 9.95), c(30, 10.0), v(30, 1e6);
    l[pos] = 9.8;
    c[29] = 9.9;
    l[29] = 9.88;
    const Frame df(Index(testing::dates_from("2023-01-02", 30, 7)),
                   {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
    EXPECT_EQ(decide(df, detector("NONE")).sell_signal(), fires) << pos;
  }
}

TEST(ReversalEngine, SameDayBuyCancelsTheSell) {
  // Close 9.9 under the 9.95 prior lows sells, while the TRIGGERED detector's buy survives every
  // gate and cancels it.
  const Frame df = bars(60, 9.9, 9.85);
  const auto ev = decide(df, detector("TRIGGERED"), std::nullopt, 5);
  ASSERT_EQ(ev.state(), "TRIGGERED");
  EXPECT_TRUE(ev.buy_signal());
  EXPECT_FALSE(ev.sell_signal());
  EXPECT_EQ(ev["sell_reason"], "");
  EXPECT_EQ(ev.reason(), "r1; r2");
  // Without the trigger the same day sells.
  EXPECT_TRUE(decide(df, detector("WAITING_DAILY"), std::nullopt, 5).sell_signal());
}

TEST(ReversalEngine, Stops) {
  struct Case {
    std::optional<double> pnl;
    std::optional<std::int64_t> holding;
    long step;
    double stop, rr;
  };
  // Close 10 over lows of 9.5 (KAMA and the EMAs at 10): the worked example first.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, 1, 9.4525, 2.19},  // base 9.3, anchor 9.4525
                                         {std::nullopt, 1, 1, 9.4525, 2.19},
                                         {std::nullopt, 2, 1, 9.5, 2.4},  // base = recent low
                                         {0.25, std::nullopt, 1, 9.85, 8.0},   // max(EMA10, low), capped
                                         {0.12, std::nullopt, 1, 9.85, 8.0},   // max(KAMA, low), capped
                                         {std::nullopt, std::nullopt, 7, 9.4525, 2.19}}) {  // weekly: base 9.0
    SCOPED_TRACE(std::to_string(c.pnl.value_or(-1)) + " " + std::to_string(c.holding.value_or(-1)));
    // Flat at 10 with every low 9.5: base 0.93 x 10 = 9.3 loses to 9.5 x 0.995 = 9.4525; with the
    // weekly step f is 0.90, so the base is 9.0 and the anchor still wins; the pnl cases give 10,
    // capped to 9.85.
    const Frame df = bars(60, 10.0, 9.5, 9.5, c.step);
    const auto ev = decide(df, detector("NONE"), c.pnl, c.holding);
    EXPECT_DOUBLE_EQ(ev.stop_loss(), c.stop);
    EXPECT_DOUBLE_EQ(ev.details()["daily_strike_trigger"]["tactical_stop_loss"].get<double>(), c.stop);
    EXPECT_DOUBLE_EQ(ev.details()["daily_strike_trigger"]["risk_reward_ratio"].get<double>(), c.rr);
    // take_profit is always 0.0 for this engine.
    EXPECT_EQ(ev.take_profit(), 0.0);
  }
  // Weekly with the recent low far down: the base 0.90 x close wins over the anchor.
  const Frame weekly = bars(30, 10.0, 8.0, 8.0, 7);
  // Weekly: 10-row window, anchor 8.0 x 0.995 = 7.96, so the base 9.0 wins; the daily twin gives
  // 0.93 x 10 = 9.3.
  EXPECT_DOUBLE_EQ(decide(weekly, detector("NONE")).stop_loss(), 9.0);
  const Frame daily = bars(60, 10.0, 8.0, 8.0);
  EXPECT_DOUBLE_EQ(decide(daily, detector("NONE")).stop_loss(), 9.3);
}

TEST(ReversalEngine, Vetoes) {
  // Heavy volume on a bar that does not rise: the bearish veto rejects it.
  const Frame heavy = bars(60, 10.0, 9.95, 9.95, 1, 3e6);
  // Day T volume of 3e6 against 1e6 before, on a bar rising only 0.01, is what the bearish check
  // rejects; the calm table differs only in that volume.
  ASSERT_TRUE(_check_bearish_rejection(heavy).rejected);
  const Frame calm = bars(60, 10.0, 9.95);
  ASSERT_FALSE(_check_bearish_rejection(calm).rejected);
  // By these expectations a vezo_score of 90 rejects and 10 does not; neither option turns the
  // filter off.
  const NamedArgs hot = NamedArgs().set("vezo_score", 90.0);
  const NamedArgs mild = NamedArgs().set("vezo_score", 10.0);

  auto ev = decide(heavy, detector("TRIGGERED"), std::nullopt, std::nullopt, hot);
  EXPECT_EQ(ev.state(), "REJECTED_BY_BEARISH");
  EXPECT_FALSE(ev.buy_signal());
  EXPECT_FALSE(ev.signal_tier());
  EXPECT_EQ(ev["waiting_signal"], false);
  EXPECT_EQ(ev.reason(), "REJECTED_BY_BEARISH");
  EXPECT_EQ(ev.details()["daily_strike_trigger"]["status"], "REJECTED_BY_BEARISH");
  EXPECT_EQ(ev.details()["daily_strike_trigger"]["buy_signal"], false);
  const Value& reasons = ev.details()["reasons"];
  ASSERT_EQ(reasons.size(), 4u);  // r1, r2, the vezo text, the bearish text
  EXPECT_EQ(reasons[2].get<std::string>().rfind("韭菜指数拦截: ", 0), 0u);

  ev = decide(calm, detector("TRIGGERED"), std::nullopt, std::nullopt, hot);
  EXPECT_EQ(ev.state(), "REJECTED_BY_VEZO_GAUGE");
  EXPECT_FALSE(ev.buy_signal());
  EXPECT_FALSE(ev.signal_tier());

  // The mild score lets a calm trigger through but not a heavy-volume one, as the bearish veto
  // does not depend on the score.
  EXPECT_EQ(decide(calm, detector("TRIGGERED"), std::nullopt, std::nullopt, mild).state(), "TRIGGERED");
  EXPECT_EQ(decide(heavy, detector("TRIGGERED"), std::nullopt, std::nullopt, mild).state(), "REJECTED_BY_BEARISH");

  // A day without a trigger still asks the vezo veto, whose text shows in the reasons.
  ev = decide(calm, detector("WAITING_DAILY"), std::nullopt, std::nullopt, hot);
  EXPECT_EQ(ev.state(), "WAITING_DAILY");
  EXPECT_EQ(ev.signal_tier(), "L2");
  // r1, r2 and the vezo text: the gauge still speaks on a waiting day but takes nothing away.
  EXPECT_EQ(ev.details()["reasons"].size(), 3u);
  // The bearish veto only looks at a trigger.
  EXPECT_EQ(decide(heavy, detector("WAITING_DAILY"), std::nullopt, std::nullopt, mild).details()["reasons"].size(), 2u);
}

TEST(ReversalEngine, DetailsMirrorTheDetector) {
  const Frame df = bars(60, 10.0, 9.95);
  // SOLID_GREEN_CANDLE here only shows up in the lists; with no market table the gate is skipped
  // anyway.
  Value det = detector("TRIGGERED", -0.3, {"SOLID_GREEN_CANDLE"});
  det["rebound_from_low"] = 0.07;
  const auto ev = decide(df, det);
  const Value& d = ev.details();
  std::vector<std::string> keys;
  for (const auto& [k, _] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"is_oversold", "is_weekly_stabilized", "weekly_bottom_score",
                                            "rebound_from_low", "entry_mode", "weekly_signals", "daily_signals",
                                            "reasons", "recent_low_anchor", "current_kama", "current_ema20",
                                            "current_ema53", "metadata", "macro_weekly_inception",
                                            "daily_strike_trigger"}));
  // The integer score 5 comes back as 5.0, since number_or reads it as a double.
  EXPECT_EQ(d["weekly_bottom_score"], 5.0);
  EXPECT_EQ(d["rebound_from_low"], 0.07);
  EXPECT_EQ(d["weekly_signals"], Value::array({"W1"}));
  EXPECT_EQ(d["daily_signals"], Value::array({"SOLID_GREEN_CANDLE"}));
  EXPECT_EQ(d["metadata"], (Value{{"k", 1}}));
  EXPECT_EQ(d["macro_weekly_inception"],
            (Value{{"is_oversold", true},
                   {"is_weekly_stabilized", true},
                   {"weekly_bottom_score", 5.0},
                   {"weekly_signals", {"W1"}},
                   {"drawdown_pct", -0.3}}));
  EXPECT_EQ(d["daily_strike_trigger"]["signal_tier"], "L3");
  EXPECT_EQ(d["daily_strike_trigger"]["daily_signals"], Value::array({"SOLID_GREEN_CANDLE"}));
  EXPECT_EQ(ev.strategy_id(), "S2_EXTREME_REVERSAL");
  EXPECT_EQ(ev.strategy_name(), "超跌企稳双级别确认策略");
  // status in the extras repeats the state.
  EXPECT_EQ(ev["status"], ev["state"]);
  // A false rebound reads as 0.0.
  det["rebound_from_low"] = false;
  EXPECT_EQ(decide(df, det).details()["rebound_from_low"], 0.0);
}

// Every month-end cut-off of the sample A-share ETFs, 510300 cut at the same day as the
// benchmark: whole events dated on the last bar; without a position the stop lies between
// 0.93 and 0.985 of the close.
TEST(ReversalEngineOnRealBars, EveryMonthEndOfTheSampleEtfs) {
  const std::vector<std::string> etfs = {"sh.510300", "sh.510500", "sh.510050", "sh.512100", "sh.512880",
                                         "sh.512800", "sh.518880", "sh.513100", "sh.588000", "sh.515220",
                                         "sh.512480", "sh.512010", "sh.515030", "sz.159915", "sz.159949"};
  const Frame market_all = Frame::read_csv(testing::source_path("data/sample/bars/sh.510300.csv"));
  const std::vector<std::string> standard = {"strategy_id", "strategy_name", "symbol",      "date",
                                             "buy_signal",  "sell_signal",   "signal_tier", "stop_loss",
                                             "take_profit", "reason",        "state",       "details"};
  std::size_t events = 0, evaluated = 0, buys = 0, waiting = 0;
  for (const auto& sym : etfs) {
    const Frame all = Frame::read_csv(testing::source_path("data/sample/bars/" + sym + ".csv"));
    const auto& dates = all.index().timestamps();
    for (std::size_t i = 0; i < all.rows(); ++i) {
      // A row is a month end when it is the last row or the next row falls in another month.
      const bool month_end = i + 1 == all.rows() || time::ymd(dates[i]).month() != time::ymd(dates[i + 1]).month();
      if (!month_end) continue;
      SCOPED_TRACE(sym + " " + time::format_date(dates[i]));
      // head(i + 1) cuts the table at that day and asof cuts the benchmark at the same date, so no
      // later bar is seen.
      const Frame df = all.head(i + 1);
      NamedArgs opts;
      opts.set("symbol", sym).set("asset_type", "etf").set("vezo_score", 50.0);
      opts.set_table("market_df", std::make_shared<const Frame>(market_all.asof(dates[i])));
      const ExtremeReversalSignal ev = get_extreme_reversal_signal(df, opts);
      ++events;
      const auto keys = ev.keys();
      ASSERT_GE(keys.size(), standard.size());
      // Extras may follow, but the twelve standard fields come first and in this order.
      EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 12), standard);
      EXPECT_EQ(ev.date(), time::format_date(dates[i]));
      EXPECT_EQ(ev.symbol(), sym);
      // Early month ends still have fewer than 60 rows and return NO_DATA; they count only as
      // events.
      if (ev.state() == "NO_DATA") continue;
      ++evaluated;
      const double close = df.values("close").back();
      const double stop = ev.stop_loss();
      // Without a position the daily stop is at least 0.93 x close and at most 0.985 x close; 5e-5
      // covers the rounding to four places.
      EXPECT_GE(stop, 0.93 * close - 5e-5);
      EXPECT_LE(stop, 0.985 * close + 5e-5);
      // A same-day buy cancels the sell, so both flags are never true together.
      EXPECT_FALSE(ev.buy_signal() && ev.sell_signal());
      if (ev.buy_signal()) {
        ++buys;
        // A buy only survives as TRIGGERED, since every gate and veto that touches it also changes
        // the state.
        EXPECT_EQ(ev.state(), "TRIGGERED");
        EXPECT_EQ(ev.signal_tier(), "L3");
      }
      if (ev["waiting_signal"].get<bool>()) ++waiting;
    }
  }
  // More than a thousand evaluated month ends show the checks above ran over a real body of sample
  // data.
  EXPECT_GT(evaluated, 1000u);
  std::printf("engine 2 on month ends: %zu events, %zu evaluated, %zu buys, %zu waiting\n", events, evaluated, buys,
              waiting);
}

}  // namespace
}  // namespace velora::signal_engines::reversal_test
