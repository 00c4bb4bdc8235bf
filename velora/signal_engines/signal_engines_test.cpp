/*
 * Tests the signal-engine surface: the signal event, the engine enumeration, the date-text helper,
 * the backtest record and the bare-code helper for symbols. The signal event is an ordered key
 * map. Its twelve standard keys come first and any extra keys follow in the order given. Typed
 * readers convert stored values or fall back to fixed defaults when a key is absent. Each
 * exception check goes through `error_of`, which compares the exception's message text. That way a
 * missing or different exception shows up as a failed equality instead of ending the test run.
 */
#include "velora/signal_engines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/internal.hpp"

namespace velora::signal_engines {
namespace {
// Positive infinity, used where a price is expected to pass through unchanged rather than being
// replaced the way NaN is.
const double kInf = std::numeric_limits<double>::infinity();

// The twelve standard keys in the order a freshly built event holds them; tests add extra keys
// after this list.
const std::vector<std::string> kStandardOrder = {"strategy_id", "strategy_name", "symbol",      "date",
                                                 "buy_signal",  "sell_signal",   "signal_tier", "stop_loss",
                                                 "take_profit", "reason",        "state",       "details"};

template <class E, class Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<none>";
}

// ---- event ---------------------------------------------------------------------------------

// The class name is a view into the event: asking it of a temporary event does not compile.
template <class T>
concept TypeNameOf = requires(T&& t) { std::forward<T>(t).type_name(); };
// A temporary event, whether named as an rvalue reference or by value, must not compile with
// `type_name()`, while a const lvalue must.
static_assert(!TypeNameOf<StrategySignalEvent&&>);
static_assert(!TypeNameOf<StrategySignalEvent>);
static_assert(TypeNameOf<const StrategySignalEvent&>);

TEST(StrategySignalEvent, DefaultsInKeyOrder) {
  const StrategySignalEvent ev;
  EXPECT_EQ(ev.keys(), kStandardOrder);
  EXPECT_EQ(ev.to_map(), Value::parse(R"({"strategy_id": "STRATEGY_SIGNAL", "strategy_name": "策略信号",
      "symbol": "TARGET", "date": "", "buy_signal": false, "sell_signal": false, "signal_tier": null,
      "stop_loss": 0.0, "take_profit": 0.0, "reason": "", "state": "NONE", "details": {}})"));
  // The price default must be stored as a float 0.0, not the integer 0, since later readers and
  // serialisers see the stored type.
  EXPECT_TRUE(ev["stop_loss"].is_number_float());
  EXPECT_EQ(ev.type_name(), "StrategySignalEvent");
  EXPECT_EQ(ev.strategy_id(), "STRATEGY_SIGNAL");
  EXPECT_EQ(ev.signal_tier(), std::nullopt);
  EXPECT_EQ(ev.details(), Value::object());
}

TEST(StrategySignalEvent, ExtrasFollowDetailsInTheirOrder) {
  const Value extras = Value::parse(R"({"zeta": [1, 2], "alpha": null, "mid": {"k": 1}})");
  // The extras map is passed by pointer and its keys go after "details" in their own order: zeta,
  // alpha, mid, not sorted.
  StrategySignalEvent ev({.strategy_id = "S1", .buy_signal = true, .signal_tier = "L3"}, &extras);
  std::vector<std::string> want = kStandardOrder;
  want.insert(want.end(), {"zeta", "alpha", "mid"});
  EXPECT_EQ(ev.keys(), want);
  EXPECT_EQ(ev["zeta"], Value::array({1, 2}));
  EXPECT_TRUE(ev["alpha"].is_null());
  ev.set("later", 1);  // a later write goes after them
  EXPECT_EQ(ev.keys().back(), "later");
  ev.set("strategy_id", "S2");  // replaced in place
  EXPECT_EQ(ev.keys().front(), "strategy_id");
  EXPECT_EQ(ev.strategy_id(), "S2");
  EXPECT_EQ(ev.signal_tier(), "L3");

  // An extra key that repeats a standard key is refused, and the message names the concrete
  // subclass being built.
  const Value repeated = Value::parse(R"({"state": "X"})");
  EXPECT_EQ(error_of<TypeError>([&] { TrendBreakoutSignal bad({}, &repeated); }),
            "TrendBreakoutSignal() got multiple values for argument 'state'");
  const Value list = Value::array();
  // Extras that are a list rather than a map are refused with a TypeError.
  EXPECT_THROW(StrategySignalEvent({}, &list), TypeError);
}

TEST(StrategySignalEvent, PricesAndFlagsAtConstruction) {
  struct Case {
    double given;
    double stored;
  };
  // NaN is stored as 0.0, while infinity and negative prices are kept; the integer 5 is stored as
  // the float 5.0.
  for (const Case& c : {Case{kNaN, 0.0}, Case{5, 5.0}, Case{kInf, kInf}, Case{-2.5, -2.5}}) {
    const StrategySignalEvent ev({.stop_loss = c.given, .take_profit = c.given});
    EXPECT_TRUE(ev["stop_loss"].is_number_float());
    EXPECT_EQ(ev["stop_loss"].get<double>(), c.stored) << c.given;
    EXPECT_EQ(ev.take_profit(), c.stored) << c.given;
  }
}

TEST(StrategySignalEvent, DetailsAreCopiedIn) {
  Value mine = Value::parse(R"({"a": 1})");
  StrategySignalEvent ev({.details = &mine});
  // After this line `mine` is {"a":1,"b":2}, but the event still holds only {"a":1}.
  mine["b"] = 2;  // the caller's later change does not reach the event
  EXPECT_EQ(ev.details(), Value::parse(R"({"a": 1})"));
  ev.at("details")["c"] = 3;  // the stored map is the event's own
  EXPECT_EQ(ev.details()["c"], 3);
  EXPECT_FALSE(mine.contains("c"));
  // Null details become an empty map, while text details are refused, and the message names the
  // received type as "text".
  const Value null_details(nullptr);
  EXPECT_EQ(StrategySignalEvent({.details = &null_details}).details(), Value::object());
  const Value text_details("x");
  EXPECT_EQ(error_of<TypeError>([&] { StrategySignalEvent({.details = &text_details}); }),
            "details must be a map or None, got text");
}

// The engines move their details in after construction: the map, its key order and the
// errors are those of details handed to the constructor.
TEST(StrategySignalEvent, DetailsMovedInEqualDetailsCopiedIn) {
  const Value details = Value::parse(R"({"b": {"x": [1, 2]}, "a": 1.5})");
  const Value extras = Value::parse(R"({"zeta": 1})");
  const ExtremeReversalSignal copied({.strategy_id = "S2", .details = &details}, &extras);
  ExtremeReversalSignal moved({.strategy_id = "S2"}, &extras);
  // Moving a copy of the same details in after construction must give the same map, the same key
  // order and the same dump text as passing them to the constructor.
  detail::move_details_in(moved, Value(details));
  EXPECT_EQ(moved.map(), copied.map());
  EXPECT_EQ(moved.keys(), copied.keys());
  EXPECT_EQ(moved.details().dump(), details.dump());

  StrategySignalEvent none;
  detail::move_details_in(none, Value(nullptr));
  EXPECT_EQ(none.details(), Value::object());
  EXPECT_EQ(error_of<TypeError>([&] { detail::move_details_in(none, Value("x")); }),
            "details must be a map or None, got text");
}

TEST(StrategySignalEvent, ReadsAfterWritesAndDeletions) {
  // After all twelve keys are erased, the readers return fixed fallbacks: "TARGET" for symbol,
  // "NONE" for state, false or 0.0 for flags and prices, and empty text elsewhere.
  StrategySignalEvent ev({.strategy_id = "X", .strategy_name = "名", .state = "S", .symbol = "510300"});
  // Deleted keys give the read fallbacks, which differ from the constructor defaults.
  for (const char* key : {"strategy_id", "strategy_name", "symbol", "date", "reason", "state", "signal_tier",
                          "buy_signal", "sell_signal", "stop_loss", "take_profit", "details"})
    ASSERT_TRUE(ev.erase(key)) << key;
  EXPECT_EQ(ev.strategy_id(), "");
  EXPECT_EQ(ev.strategy_name(), "");
  EXPECT_EQ(ev.symbol(), "TARGET");
  EXPECT_EQ(ev.date(), "");
  EXPECT_EQ(ev.reason(), "");
  EXPECT_EQ(ev.state(), "NONE");
  EXPECT_EQ(ev.signal_tier(), std::nullopt);
  EXPECT_FALSE(ev.buy_signal());
  EXPECT_EQ(ev.stop_loss(), 0.0);
  EXPECT_EQ(ev.details(), Value::object());
  EXPECT_FALSE(ev.contains("details"));  // the fallback map is not stored
  EXPECT_EQ(ev.size(), 0u);

  // Numbers under the price keys: reals, integers, numeric text; other text fails.
  struct Case {
    Value stored;
    double want;
  };
  // Price readers accept a bool (true reads as 1.0), text with surrounding spaces, exponent text
  // such as " -3e2 " giving -300.0, underscores between digits such as "1_000" giving 1000.0, and
  // "inf".
  const Case prices[] = {{Value(2.5), 2.5}, {Value(7), 7.0}, {Value(true), 1.0}, {Value("1.5"), 1.5},
                         {Value(" -3e2 "), -300.0}, {Value("1_000"), 1000.0}, {Value("inf"), kInf}};
  for (const auto& c : prices) {
    ev.set("stop_loss", c.stored);
    EXPECT_EQ(ev.stop_loss(), c.want) << c.stored.dump();
  }
  ev.set("stop_loss", "abc");
  EXPECT_EQ(error_of<ValueError>([&] { ev.stop_loss(); }), "could not convert string to float: 'abc'");
  // Each of these texts must raise ValueError: hex, a doubled or leading underscore, empty text,
  // and an exponent with no digits.
  for (const char* bad : {"0x10", "1__0", "_1", "", "1e"}) {
    ev.set("take_profit", bad);
    EXPECT_THROW(ev.take_profit(), ValueError) << bad;
  }
  // A null price raises TypeError, unlike unparsable text, which raises ValueError.
  ev.set("stop_loss", nullptr);
  EXPECT_THROW(ev.stop_loss(), TypeError);

  // A number under a text key; null is read as none.
  ev.set("reason", 3);
  EXPECT_EQ(error_of<TypeError>([&] { ev.reason(); }), "reason must be text, got integer");
  ev.set("signal_tier", 1.5);
  EXPECT_THROW(ev.signal_tier(), TypeError);
  // A stored null state reads as no value, while an absent state reads as "NONE".
  ev.set("state", nullptr);
  EXPECT_EQ(ev.state(), std::nullopt);
  ev.set("details", Value::array());
  EXPECT_THROW(ev.details(), TypeError);
  // A stored null under details is returned as null; only an absent key gives the empty-map
  // fallback.
  ev.set("details", nullptr);
  EXPECT_TRUE(ev.details().is_null());

  // Flags are read as stored values' truth values.
  ev.set("buy_signal", "yes");
  EXPECT_TRUE(ev.buy_signal());
  ev.set("buy_signal", Value::array());
  EXPECT_FALSE(ev.buy_signal());
}

TEST(StrategySignalEvent, SettersStoreTruthValues) {
  struct Case {
    Value given;
    bool stored;
  };
  // The setters store the truth value of what they get: NaN counts as true, while 0.0, empty text,
  // null and an empty list count as false.
  const Case cases[] = {{Value("sell"), true}, {Value(""), false}, {Value(nullptr), false}, {Value(1), true},
                        {Value::array(), false}, {Value(0.0), false}, {Value(kNaN), true}};
  for (const auto& c : cases) {
    StrategySignalEvent ev;
    ev.set_sell_signal(c.given);
    ev.set_buy_signal(c.given);
    EXPECT_EQ(ev["sell_signal"], Value(c.stored)) << c.given.dump();
    EXPECT_EQ(ev["buy_signal"], Value(c.stored)) << c.given.dump();
  }
}

TEST(StrategySignalEvent, MapAccess) {
  StrategySignalEvent ev;
  // The subscript operator throws KeyError with the quoted key as its message, and `find` returns
  // nullptr instead of throwing.
  EXPECT_EQ(error_of<KeyError>([&] { (void)ev["missing"]; }), "'missing'");
  EXPECT_THROW(ev.at("missing"), KeyError);
  EXPECT_EQ(ev.find("missing"), nullptr);
  EXPECT_TRUE(ev.contains("state"));
  EXPECT_FALSE(ev.erase("missing"));
  std::vector<std::string> iterated;
  for (const auto& [key, value] : ev.map().items()) iterated.push_back(key);
  EXPECT_EQ(iterated, kStandardOrder);
}

TEST(StrategySignalEvent, SubclassesKeepTheirIdentityThroughCopies) {
  const TrendBreakoutSignal t({.strategy_id = "S1_TREND_BREAKOUT"});
  // Copying into the base type still reports the subclass's `type_name` and keeps its stored
  // values.
  const StrategySignalEvent as_base = t;  // sliced to the base, by value
  EXPECT_EQ(as_base.type_name(), "TrendBreakoutSignal");
  EXPECT_EQ(as_base.strategy_id(), "S1_TREND_BREAKOUT");
  std::vector<StrategySignalEvent> held;
  held.push_back(ExtremeReversalSignal());
  held.push_back(AdaptrendTrendSignal());
  held.push_back(ShakeoutReentrySignal());
  // StrategySignal reports the base name "StrategySignalEvent", as the expected list shows.
  held.push_back(StrategySignal());
  std::vector<std::string_view> names;
  for (const auto& e : held) names.push_back(e.type_name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"ExtremeReversalSignal", "AdaptrendTrendSignal",
                                                  "ShakeoutReentrySignal", "StrategySignalEvent"}));
  // Copies are separate values.
  StrategySignalEvent a;
  // A copy and a copy-assignment give separate values: changing `b` leaves `a` as it was until `a
  // = b`.
  StrategySignalEvent b = a;
  b.set("reason", "changed");
  EXPECT_EQ(a.reason(), "");
  a = b;
  EXPECT_EQ(a.reason(), "changed");
}

// ---- enumeration ---------------------------------------------------------------------------

TEST(StrategyEngine, MembersAliasesAndLookups) {
  std::vector<std::string_view> values;
  // The seven members in declaration order, read through their values; aliases add no entries
  // here.
  for (StrategyEngine e : STRATEGY_ENGINES) values.push_back(value(e));
  EXPECT_EQ(values, (std::vector<std::string_view>{"engine1", "engine2", "engine3", "cn_reversion", "combined",
                                                   "us_trend", "us_dual_core"}));
  // US_COMBINED is an alias of the same member, checked at compile time.
  static_assert(StrategyEngine::US_COMBINED == StrategyEngine::US_DUAL_CORE);
  static_assert(std::is_same_v<EngineType, StrategyEngine>);
  EXPECT_EQ(name(StrategyEngine::ENGINE1), "ENGINE1_TREND");
  EXPECT_EQ(value(StrategyEngine::ENGINE1), "engine1");
  // Comparing a member with text compares against its value ("engine3"), never its name.
  EXPECT_TRUE(StrategyEngine::ENGINE3_ADAPTREND == "engine3");
  EXPECT_FALSE(StrategyEngine::ENGINE3_ADAPTREND == "ENGINE3_ADAPTREND");

  struct Alias {
    std::string_view name;
    StrategyEngine member;
  };
  // Short and descriptive aliases, with the name each one must resolve to through
  // `engine_from_name`.
  const Alias aliases[] = {{"ENGINE1", StrategyEngine::ENGINE1_TREND},
                           {"ENGINE2", StrategyEngine::ENGINE2_REVERSAL},
                           {"ENGINE3", StrategyEngine::ENGINE3_ADAPTREND},
                           {"TREND_BREAKOUT", StrategyEngine::ENGINE1_TREND},
                           {"EXTREME_REVERSAL", StrategyEngine::ENGINE2_REVERSAL},
                           {"ADAPTREND_TREND", StrategyEngine::ENGINE3_ADAPTREND},
                           {"RADAR_COMBINED", StrategyEngine::COMBINED},
                           {"US_TREND", StrategyEngine::US_TREND_MOMENTUM},
                           {"US_MOMENTUM", StrategyEngine::US_TREND_MOMENTUM},
                           {"US_COMBINED", StrategyEngine::US_DUAL_CORE}};
  for (const auto& a : aliases) EXPECT_EQ(engine_from_name(a.name), a.member) << a.name;
  for (StrategyEngine e : STRATEGY_ENGINES) {
    EXPECT_EQ(engine_from_name(name(e)), e);
    EXPECT_EQ(engine_from_value(value(e)), e);
  }
  // Seventeen names in total: the seven member names plus the ten aliases above.
  EXPECT_EQ(STRATEGY_ENGINE_NAMES.size(), 17u);
  EXPECT_EQ(engine_from_value("us_trend"), StrategyEngine::US_TREND_MOMENTUM);
  EXPECT_EQ(error_of<ValueError>([] { engine_from_value("s1"); }), "'s1' is not a valid StrategyEngine");
  // Lookup by value rejects names, and lookup by name rejects values, each with its own exception
  // type.
  EXPECT_THROW(engine_from_value("ENGINE1"), ValueError);  // names are not values
  EXPECT_THROW(engine_from_name("engine1"), KeyError);
}

// ---- date text -----------------------------------------------------------------------------

TEST(ExtractDateStr, LastRowLabel) {
  // A frame with no rows, or with rows but no columns, gives empty text.
  EXPECT_EQ(_extract_date_str(Frame{}), "");
  const Frame empty;
  EXPECT_EQ(_extract_date_str(empty), "");
  const Frame no_columns(Index::range(3));
  EXPECT_EQ(_extract_date_str(no_columns), "");

  // A timestamp with a time of day is written as its date only, so 15:00 on 2024-03-08 gives
  // "2024-03-08".
  const Timestamp with_time = time::parse_date("2024-03-08") + std::chrono::hours(15);
  const Frame timed(Index({time::parse_date("2024-03-07"), with_time}), {{"close", {1.0, 2.0}}});
  EXPECT_EQ(_extract_date_str(timed), "2024-03-08");

  const Frame numbered(Index::range(60), {{"close", std::vector<double>(60, 1.0)}});
  // On a plain row-number index with no date column, the last label is written as a number: 60
  // rows give "59".
  EXPECT_EQ(_extract_date_str(numbered), "59");

  // A not-a-time label cannot be written as a date and raises ValueError.
  const Frame missing_date(Index({kNaT}), {{"close", {1.0}}});
  EXPECT_THROW(_extract_date_str(missing_date), ValueError);

  // On row numbers with a date column, the last row's date as core reads that column.
  Frame by_column(Index::range(2), {{"close", {1.0, 2.0}}});
  // A "Date" column takes over from row numbers: "2024/3/8 15:00" becomes "2024-03-08", and an
  // unparsable last entry raises ValueError.
  by_column.set_text("Date", {"2024/3/7", "2024/3/8 15:00"});
  EXPECT_EQ(_extract_date_str(by_column), "2024-03-08");
  by_column.set_text("Date", {"2024/3/7", "not a date"});
  EXPECT_THROW(_extract_date_str(by_column), ValueError);
}

// ---- backtest record -----------------------------------------------------------------------

TEST(EngineBacktestResult, EdgeCases) {
  // A record with no entries answers every reader with a fallback: "TARGET" for symbol and name,
  // "daily" for timeframe, 0 for the figures, and 100.0 for the fill rate.
  const EngineBacktestResult empty;
  EXPECT_EQ(empty.symbol(), "TARGET");
  EXPECT_EQ(empty.name(), "TARGET");
  EXPECT_EQ(empty.engine(), "");
  EXPECT_EQ(empty.engine_name_zh(), "");
  EXPECT_EQ(empty.timeframe(), "daily");
  for (double x : {empty.total_return_pct(), empty.bh_return_pct(), empty.excess_return_pct(),
                   empty.max_drawdown_pct(), empty.win_rate_pct(), empty.profit_loss_ratio(),
                   empty.avg_holding_bars(), empty.cagr_pct(), empty.sharpe_ratio()})
    EXPECT_EQ(x, 0.0);
  EXPECT_EQ(empty.fill_rate_pct(), 100.0);
  EXPECT_EQ(empty.total_trades(), 0);
  EXPECT_EQ(empty.vezo_rejected_count(), 0);
  EXPECT_EQ(empty.trades(), Value::array());
  EXPECT_EQ(empty.unfilled_signals(), Value::array());
  EXPECT_EQ(empty.equity_curve(), Value::array());
  EXPECT_EQ(empty.execution_summary(), Value::object());
  EXPECT_EQ(empty.size(), 0u);  // nothing written back

  struct Case {
    const char* entries;
    std::function<Value(const EngineBacktestResult&)> read;
    Value want;
  };
  // Name falls back to symbol; non-text values are turned into text such as "7", "2.5", "True" and
  // "None"; integer counts truncate toward zero, so 3.9 gives 3 and -3.9 gives -3; numeric text is
  // parsed.
  const Case cases[] = {
      {R"({"symbol": "510300"})", [](const auto& r) { return Value(r.name()); }, Value("510300")},
      {R"({"symbol": 7})", [](const auto& r) { return Value(r.symbol()); }, Value("7")},
      {R"({"name": 2.5, "symbol": "X"})", [](const auto& r) { return Value(r.name()); }, Value("2.5")},
      {R"({"engine": true})", [](const auto& r) { return Value(r.engine()); }, Value("True")},
      {R"({"timeframe": null})", [](const auto& r) { return Value(r.timeframe()); }, Value("None")},
      {R"({"total_trades": 3.9})", [](const auto& r) { return Value(r.total_trades()); }, Value(3)},
      {R"({"total_trades": -3.9})", [](const auto& r) { return Value(r.total_trades()); }, Value(-3)},
      {R"({"vezo_rejected_count": "3"})", [](const auto& r) { return Value(r.vezo_rejected_count()); }, Value(3)},
      {R"({"win_rate_pct": 50})", [](const auto& r) { return Value(r.win_rate_pct()); }, Value(50.0)},
      {R"({"total_return_pct": "12.5"})", [](const auto& r) { return Value(r.total_return_pct()); }, Value(12.5)},
      {R"({"fill_rate_pct": 87.5})", [](const auto& r) { return Value(r.fill_rate_pct()); }, Value(87.5)},
      {R"({"equity_curve": null})", [](const auto& r) { return r.equity_curve(); }, Value(nullptr)},
      {R"({"trades": [{"a": 1}]})", [](const auto& r) { return r.trades(); }, Value::parse(R"([{"a": 1}])")},
  };
  for (const auto& c : cases) {
    const EngineBacktestResult r(Value::parse(c.entries));
    EXPECT_EQ(c.read(r), c.want) << c.entries;
  }

  // Each bad entry fails only when its reader is called, which lets one record carry all of them.
  Value bad_entries = Value::parse(R"({"equity_curve": "1,2", "execution_summary": [], "total_trades": "3.5",
      "sharpe_ratio": "x", "cagr_pct": null})");
  // Set after parsing, because the JSON text cannot hold a NaN.
  bad_entries["vezo_rejected_count"] = kNaN;
  const EngineBacktestResult bad(bad_entries);
  EXPECT_EQ(error_of<TypeError>([&] { bad.equity_curve(); }), "equity_curve must be a list, got text");
  EXPECT_EQ(error_of<TypeError>([&] { bad.execution_summary(); }), "execution_summary must be a map, got list");
  EXPECT_THROW(bad.total_trades(), ValueError);
  EXPECT_THROW(bad.sharpe_ratio(), ValueError);
  EXPECT_THROW(bad.cagr_pct(), TypeError);
  EXPECT_EQ(error_of<ValueError>([&] { bad.vezo_rejected_count(); }), "cannot convert float NaN to integer");
}

TEST(EngineBacktestResult, StoredListsAreReturnedAndAbsentOnesAreNotWritten) {
  EngineBacktestResult r(Value::parse(R"({"error": "数据为空", "symbol": "510300", "name": "沪深300ETF",
      "total_trades": 0, "trades": [], "equity_curve": []})"));
  EXPECT_EQ(&r.trades(), &r.get("trades"));  // the stored list itself
  r.at("trades").push_back(1);
  EXPECT_EQ(r.trades().size(), 1u);
  EXPECT_EQ(r.name(), "沪深300ETF");
  EXPECT_EQ(r.total_trades(), 0);
  // Keys outside the readers, such as "error", are kept and readable through `get`.
  EXPECT_EQ(r.get("error"), "数据为空");
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"error", "symbol", "name", "total_trades", "trades", "equity_curve"}));
  // An absent list reads as an empty array, but that array is not written into the record.
  EXPECT_EQ(r.unfilled_signals(), Value::array());
  EXPECT_FALSE(r.contains("unfilled_signals"));
  // A serialised record wraps back to an equal one.
  EXPECT_EQ(EngineBacktestResult(r.to_map()).to_map(), r.to_map());
  // Wrapping a list instead of a map is refused with a TypeError.
  EXPECT_THROW(EngineBacktestResult{Value::array()}, TypeError);
}

// ---- symbols -------------------------------------------------------------------------------

TEST(SymbolBareCode, ThroughTheNormaliser) {
  struct Case {
    const char* symbol;
    std::optional<std::string> want;
  };
  // Exchange prefixes and suffixes are stripped in either case, surrounding spaces are trimmed and
  // US tickers are uppercased; empty text, an inner space or a non-ASCII name give no code.
  const Case cases[] = {{"510300", "510300"},   {"sh.510300", "510300"}, {"SH510300", "510300"},
                        {"510300.SH", "510300"}, {"sz159915", "159915"},  {" 159915 ", "159915"},
                        {"spy", "SPY"},          {"us.QQQ", "QQQ"},       {"SPY.US", "SPY"},
                        {"", std::nullopt},      {"51 0300", std::nullopt}, {"中证500", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(symbol_bare_code(c.symbol), c.want) << c.symbol;
}

}  // namespace
}  // namespace velora::signal_engines
