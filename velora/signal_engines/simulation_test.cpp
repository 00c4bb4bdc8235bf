// The engine simulation's entry: exit labels, the as-of market window, argument refusals,
// routing and the delegated simulations with their conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"
#include "velora/cn_reversion.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/core/numbers.hpp"
#include "velora/signal_engines_simulation.hpp"
#include "velora/signal_engines/simulation_route.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"

namespace velora::signal_engines::simulation_test {
namespace {

namespace urp = us_reversion_pair;
using detail::SimulationPath;
// Infinities feed the refusal cases for capital and rates.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The parse result is dereferenced unchecked, so only fixed, valid date texts are passed here.
Timestamp ts(const char* text) { return *time::try_parse_timestamp(text); }

// ---- exit labels -------------------------------------------------------------------------------

struct ExitCase {
  const char* engine;
  const char* reason;
  double ret;
  ExitMetadata want;
};

// Each case maps an engine text, an exit reason and a return in percent to the expected exit type,
// label and tag. For example, engine1 with a return of 10.0 locks profit, while 9.99 falls back to
// the hard stop unless the reason words say otherwise.
TEST(DeduceExitMetadata, FamiliesReasonsAndThresholds) {
  const std::string e1 = "🚀 趋势突破", e2 = "⚡ 极限反转", e3 = "🧭 自适应趋势";
  const ExitMetadata e1_lock{"PROFIT_LOCK", e1 + "·大波段锁利", "盈利锁利"};
  const ExitMetadata e1_life{"TRAILING_STOP", e1 + "·生命线平仓", "趋势终结"};
  const ExitMetadata e1_stop{"HARD_STOP", e1 + "·结构破位止损", "纪律止损"};
  const ExitMetadata e2_lock{"PROFIT_LOCK", e2 + "·阶梯止盈", "抄底获利"};
  const ExitMetadata e2_stop{"HARD_STOP", e2 + "·底线及早止损", "试错切断"};
  const ExitMetadata e3_para{"PARABOLIC_PROFIT", e3 + "·抛物线止盈", "冲顶兑现"};
  const ExitMetadata e3_trail{"TRAILING_STOP", e3 + "·移动跟踪止损", "动态止盈"};
  const ExitMetadata e3_stop{"HARD_STOP", e3 + "·底线硬止损", "纪律止损"};
  const ExitMetadata win{"PROFIT_LOCK", "🟢 策略盈利锁利", "盈利出场"};
  const ExitMetadata loss{"HARD_STOP", "🔴 策略风控止损", "止损出场"};
  const ExitCase cases[] = {
      {"engine1", "止损 (1.234)", -3.2, e1_stop},
      {"engine1", "止损 (1.234)", 10.0, e1_lock},  // from 10 inclusive
      {"engine1", "止损 (1.234)", 9.99, e1_stop},
      {"engine1", "浮盈>15%跌破EMA20快速锁利", 9.99, e1_lock},
      {"engine1", "跌破EMA20", -1.0, e1_lock},
      {"engine1", "跌破EMA53防守线", 2.0, e1_life},
      {"engine1", "跌破生命线", -2.0, e1_life},
      {"engine1", "ema53", -2.0, e1_stop},  // reason words are case-sensitive
      {"s1", "x", -1.0, e1_stop},
      {"Trend", "x", -1.0, e1_stop},
      {"breakout", "x", 12.0, e1_lock},
      {"us_trend", "x", -1.0, e1_stop},
      {"trend_reversal", "x", 1.0, e1_stop},  // "trend" is tested first
      {"adaptrend_trend", "x", -1.0, e1_stop},  // a "trend" outside "adaptrend"
      {"ENGINE2", "止损 (1.000)", 0.0, e2_stop},  // 0 is no gain
      {"engine2", "x", 0.1, e2_lock},
      {"oversold", "止盈 (2.000)", -1.0, e2_lock},
      {"reversal", "阶梯锁利", -1.0, e2_lock},
      {"s2", "x", -0.1, e2_stop},
      {"engine3", "策略离场", 0.5, e3_trail},
      {"engine3", "策略离场", -0.5, e3_stop},
      {"engine3", "策略离场", 0.0, e3_stop},
      {"engine3", "乖离率过大", -3.0, e3_para},
      {"engine3", "过热离场", 3.0, e3_para},
      {"adaptrend", "抛物线加速", -3.0, e3_para},
      {"adaptrend", "跌破KAMA", -3.0, e3_trail},
      {"adaptive", "吊灯止损", -3.0, e3_trail},
      {"S3", "x", -3.0, e3_stop},
      {"cn_reversion", "x", 2.5, win},
      {"cn_reversion", "x", -2.5, loss},
      {"cn_reversion", "x", 0.0, loss},
      {"combined", "止盈 (1.0)", 2.5, win},
      {"combined", "x", -2.5, loss},
      {"", "x", 1.0, win},
      // A missing return passes no threshold: the reason words alone decide.
      {"engine1", "x", kNaN, e1_stop},
      {"engine1", "锁利", kNaN, e1_lock},
      {"engine2", "止盈", kNaN, e2_lock},
      {"engine3", "x", kNaN, e3_stop},
      {"cn_reversion", "x", kNaN, loss},
  };
  // The trace names the engine, reason and return, so a failure points to its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " / " + c.reason + " / " + std::to_string(c.ret));
    EXPECT_EQ(deduce_exit_metadata(c.engine, c.reason, c.ret), c.want);
  }
}

// ---- as-of market window -------------------------------------------------------------------------

Frame market_days(std::vector<const char*> dates) {
  std::vector<Timestamp> t;
  std::vector<double> close;
  for (const char* d : dates) {
    t.push_back(ts(d));
    // Closes number the rows 1, 2, 3 in order, so the rows a cut keeps can be read from the close
    // values.
    close.push_back(static_cast<double>(close.size() + 1));
  }
  return Frame(Index(std::move(t)), {{"close", close}});
}

// The dates of a window, "" for none.
std::string window_dates(const std::shared_ptr<const Frame>& w) {
  // A null window becomes "", so "no window" compares as text like any other result.
  if (!w) return "";
  std::string out;
  // The index labels are joined with commas, such as "2024-01-02,2024-01-03".
  for (std::size_t i = 0; i < w->rows(); ++i) out += (i ? "," : "") + w->index().label_text(i);
  return out;
}

TEST(AsofMarketWindow, CutsAtTheBarDateAndWithholdsStaleMarkets) {
  const Frame m = market_days({"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"});
  struct Case {
    const char* when;
    std::int64_t staleness;
    const char* want;
  } cases[] = {
      {"2024-01-03", 10, "2024-01-02,2024-01-03"},
      {"2024-01-03 12:00", 10, "2024-01-02,2024-01-03"},
      {"2024-01-05", 10, "2024-01-02,2024-01-03,2024-01-04,2024-01-05"},
      {"2024-01-15", 10, "2024-01-02,2024-01-03,2024-01-04,2024-01-05"},  // 10 days still count
      {"2024-01-15 23:59", 10, "2024-01-02,2024-01-03,2024-01-04,2024-01-05"},  // 10 whole days
      {"2024-01-16", 10, ""},  // 11 days
      {"2024-01-01", 10, ""},  // before the first market date
      {"2024-01-05", 0, "2024-01-02,2024-01-03,2024-01-04,2024-01-05"},
      {"2024-01-06", 0, ""},
      {"2024-01-08", 3, "2024-01-02,2024-01-03,2024-01-04,2024-01-05"},
      {"2024-01-09", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.when) + " / " + std::to_string(c.staleness));
    EXPECT_EQ(window_dates(_get_asof_market_window(m, ts(c.when), 2, c.staleness)), c.want);
    // The same cut is checked with the bar date given as a Timestamp and as text; both forms must
    // agree.
    EXPECT_EQ(window_dates(_get_asof_market_window(m, std::string_view(c.when), 2, c.staleness)), c.want);
  }
  const auto w = _get_asof_market_window(m, ts("2024-01-04"), 0);
  ASSERT_TRUE(w);
  // With the default staleness, the cut at 2024-01-04 keeps the first three rows, shown by closes
  // 1, 2, 3.
  EXPECT_EQ(to_vector(w->values("close")), (std::vector<double>{1, 2, 3}));
}

// A cut that cannot be made gives no window, never rows taken by position, which could be
// dated after the bar; a table whose dates are out of order or missing is refused, naming the
// row, rather than answered with no window.
TEST(AsofMarketWindow, FailedCutsGiveNoWindow) {
  const Frame dated = market_days({"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"});
  // These rows are numbered, with no date column, so no date cut is possible.
  const Frame numbered(Index::range(4), {{"close", {1, 2, 3, 4}}});
  const Frame unsorted = market_days({"2024-01-03", "2024-01-02", "2024-01-04", "2024-01-05"});
  Frame bad_date_col(Index::range(3), {{"close", {1, 2, 3}}});
  bad_date_col.set_text("date", {"2024-01-02", "not a date", "2024-01-04"});
  const Frame empty;
  // The table has a date index but zero rows.
  const Frame no_rows(Index(std::vector<Timestamp>{}), {{"close", {}}});
  const Frame no_columns(Index(std::vector<Timestamp>{ts("2024-01-02")}));
  struct Case {
    const char* what;
    const Frame* market;
    std::int64_t fallback_idx;
  } cases[] = {
      {"empty", &empty, 0},
      {"no rows", &no_rows, 0},
      {"no columns", &no_columns, 0},
      {"row numbers without a date column", &numbered, 1},
      {"row numbers, large fallback", &numbered, 10},
  };
  // Every case must give nullptr; even a fallback of 10 past four rows returns nothing rather than
  // rows by position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_get_asof_market_window(*c.market, ts("2024-01-04"), c.fallback_idx), nullptr);
  }
  // The lambda returns the ValueError's message, or "no refusal" when nothing is thrown. Other
  // exception types escape and fail the test.
  const auto refusal = [](const Frame& market, const auto& when) {
    try {
      _get_asof_market_window(market, when, 1);
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  // The bad table is refused even when the bar date cannot be read, so the market dates are
  // checked before the bar date is used.
  for (const auto& when : {std::string("2024-01-04"), std::string("not a date")}) {
    SCOPED_TRACE(when);
    EXPECT_EQ(refusal(unsorted, std::string_view(when)),
              "market_df: dates must ascend, but row 1 (2024-01-02) comes after row 0 (2024-01-03)");
    EXPECT_EQ(refusal(bad_date_col, std::string_view(when)), "market_df (column date): row 1 has no date");
  }
  // A missing bar date (kNaT) does not skip that check either.
  EXPECT_EQ(refusal(unsorted, kNaT), "market_df: dates must ascend, but row 1 (2024-01-02) comes after row 0 (2024-01-03)");
  const Frame twice = market_days({"2024-01-02", "2024-01-03", "2024-01-03", "2024-01-04"});
  // The repeated date is caught even though the bar date lies after both copies.
  EXPECT_EQ(refusal(twice, ts("2024-01-04")),
            "market_df: the date 2024-01-03 is repeated (rows 1 and 2); a day has one bar");
  // On a well-formed table, an unreadable bar date gives no window instead of a refusal.
  EXPECT_EQ(_get_asof_market_window(dated, std::string_view("04/01/2024x"), 1), nullptr);
  // A missing bar date on the same table also gives no window.
  EXPECT_EQ(_get_asof_market_window(dated, kNaT, 1), nullptr);
}

// A table dated by a column is cut on those dates, which the window carries in its index.
TEST(AsofMarketWindow, DateColumnDatesTheRows) {
  Frame m(Index::range(4), {{"close", {1, 2, 3, 4}}});
  // The column's slash dates are parsed and become the window's index.
  m.set_text("Date", {"2024/1/2", "2024/1/3", "2024/1/4", "2024/1/5"});
  const auto w = _get_asof_market_window(m, ts("2024-01-03"), 3);
  ASSERT_TRUE(w);
  EXPECT_EQ(window_dates(w), "2024-01-02,2024-01-03");
  // The date column is consumed into the index and does not reappear as data.
  EXPECT_FALSE(w->has_column("Date"));
  EXPECT_EQ(to_vector(w->values("close")), (std::vector<double>{1, 2}));
  EXPECT_EQ(m.rows(), 4u);  // the caller's table is untouched
  EXPECT_EQ(m.text("Date")[0], "2024/1/2");
}

// ---- routing ---------------------------------------------------------------------------------

TEST(SimulationRouting, EngineTextsToPaths) {
  // Each case gives a selector, its expected text, its route, whether it counts as combined, and
  // its display name. A text with no known display name is shown as itself.
  struct Case {
    EngineSelector engine;
    const char* text;
    SimulationPath path;
    bool combined;
    const char* name_zh;
  } cases[] = {
      {StrategyEngine::ENGINE2_REVERSAL, "engine2", SimulationPath::MEAN_REVERSION, false, "engine2"},
      {StrategyEngine::EXTREME_REVERSAL, "engine2", SimulationPath::MEAN_REVERSION, false, "engine2"},
      {StrategyEngine::CN_REVERSION, "cn_reversion", SimulationPath::MEAN_REVERSION, false, "cn_reversion"},
      {"s2", "s2", SimulationPath::MEAN_REVERSION, false, "s2"},
      {"reversal", "reversal", SimulationPath::MEAN_REVERSION, false, "reversal"},
      {"extreme_reversal", "extreme_reversal", SimulationPath::MEAN_REVERSION, false, "extreme_reversal"},
      {"oversold", "oversold", SimulationPath::MEAN_REVERSION, false, "oversold"},
      {"mr", "mr", SimulationPath::MEAN_REVERSION, false, "mr"},
      {"weekly_cn_reversion", "weekly_cn_reversion", SimulationPath::MEAN_REVERSION, false, "weekly_cn_reversion"},
      {StrategyEngine::US_DUAL_CORE, "us_dual_core", SimulationPath::US_DUAL_CORE, false, "us_dual_core"},
      {StrategyEngine::US_COMBINED, "us_dual_core", SimulationPath::US_DUAL_CORE, false, "us_dual_core"},
      {"us_combined", "us_combined", SimulationPath::US_DUAL_CORE, false, "us_combined"},
      {StrategyEngine::US_MOMENTUM, "us_trend", SimulationPath::US_ROUTED, false,
       "美股动量趋势骑浪 (US Trend Momentum)"},
      {"us_trend_momentum", "us_trend_momentum", SimulationPath::US_ROUTED, false, "us_trend_momentum"},
      {StrategyEngine::RADAR_COMBINED, "combined", SimulationPath::LOCAL, true, "机会雷达: 全域双核综合机会"},
      {"radar", "radar", SimulationPath::LOCAL, true, "radar"},
      {"radar_combined", "radar_combined", SimulationPath::LOCAL, true, "radar_combined"},
      {"all", "all", SimulationPath::LOCAL, true, "all"},
      {StrategyEngine::TREND_BREAKOUT, "engine1", SimulationPath::LOCAL, false, "Engine 1 (右侧突破)"},
      {StrategyEngine::ADAPTREND_TREND, "engine3", SimulationPath::LOCAL, false, "Engine 3 (Adaptrend趋势)"},
      {"s1", "s1", SimulationPath::LOCAL, false, "s1"},
      // Exact comparison: other spellings are not the delegated families.
      {"Engine1", "Engine1", SimulationPath::LOCAL, false, "Engine1"},
      {"ENGINE2", "ENGINE2", SimulationPath::LOCAL, false, "ENGINE2"},
      {" engine2", " engine2", SimulationPath::LOCAL, false, " engine2"},
      {"US_TREND", "US_TREND", SimulationPath::LOCAL, false, "US_TREND"},
      {"Combined", "Combined", SimulationPath::LOCAL, false, "Combined"},
      {"1", "1", SimulationPath::LOCAL, false, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The route is decided from the text alone. Members such as EXTREME_REVERSAL and
    // ENGINE2_REVERSAL both become "engine2" before routing.
    const std::string text = detail::simulation_engine_text(c.engine);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(detail::simulation_path(text), c.path);
    EXPECT_EQ(detail::is_combined_engine_text(text), c.combined);
    EXPECT_EQ(detail::simulation_engine_name_zh(text), c.name_zh);
  }
}

Frame bars(const std::vector<Timestamp>& dates) {
  std::vector<double> o, h, l, c, v;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    // Prices cycle with a period of 7 bars, between 10.0 and 10.6. High and low sit 0.2 above and
    // below, so each bar is internally consistent.
    const double x = 10.0 + 0.1 * static_cast<double>(i % 7);
    o.push_back(x);
    h.push_back(x + 0.2);
    l.push_back(x - 0.2);
    c.push_back(x + 0.05);
    v.push_back(1e6);
  }
  return Frame(Index(dates), {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

TEST(SimulationRouting, TimeframeAndWarmUp) {
  // The daily bars are weekdays, the weekly bars are 7 days apart and the monthly bars 30 days
  // apart.
  const Frame daily = bars(testing::weekdays_from("2024-01-01", 30));
  const Frame weekly = bars(testing::dates_from("2024-01-05", 30, 7));
  const Frame monthly = bars(testing::dates_from("2024-01-31", 30, 30));
  struct Case {
    const char* what;
    const Frame* df;
    std::optional<std::string> timeframe;
    std::optional<std::int64_t> min_window;
    const char* want_tf;
    std::int64_t want_window;
  } cases[] = {
      {"WEEKLY on daily bars", &daily, "WEEKLY", std::nullopt, "weekly", 15},
      {"W is daily", &weekly, "W", std::nullopt, "daily", 60},
      {"week is daily", &weekly, "week", std::nullopt, "daily", 60},
      {"inferred weekly", &weekly, std::nullopt, std::nullopt, "weekly", 15},
      {"empty text infers", &weekly, "", std::nullopt, "weekly", 15},
      {"inferred daily", &daily, std::nullopt, std::nullopt, "daily", 60},
      {"monthly bars are treated as weekly", &monthly, std::nullopt, std::nullopt, "weekly", 15},
      {"window 0 stays", &daily, std::nullopt, 0, "daily", 0},
      {"window 30 stays", &weekly, std::nullopt, 30, "weekly", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSimulationOptions o;
    o.timeframe = c.timeframe;
    o.min_window = c.min_window;
    // An explicit window, 0 included, is kept; only an absent window gets the 15 or 60 default.
    const EngineSimulationOptions r = detail::resolve_simulation_options(*c.df, o);
    EXPECT_EQ(r.timeframe, std::optional<std::string>(c.want_tf));
    EXPECT_EQ(r.min_window, std::optional<std::int64_t>(c.want_window));
  }
}

TEST(SimulationEntry, EmptyDataRecord) {
  const Frame no_rows(Index(std::vector<Timestamp>{}), {{"close", {}}});
  const Frame empty;
  // A frame with no index and a frame with zero rows give the same record.
  for (const Frame* df : {&empty, &no_rows}) {
    for (const auto& [name, want_name] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "510300"},
                                          {"", "510300"},
                                          {"沪深300", "沪深300"}}) {
      EngineSimulationOptions o;
      o.symbol = "510300";
      o.name = name;
      // The engine plays no part, even one that no route knows.
      const EngineBacktestResult r = run_strategy_engine_simulation("no_such_engine", *df, o);
      Value want = Value::object();
      want["error"] = "数据为空";
      want["symbol"] = "510300";
      want["name"] = want_name;
      want["total_trades"] = 0;
      want["trades"] = Value::array();
      // Unlike the insufficient-data record, the empty-data curve holds no points, and the engine
      // keys are absent.
      want["equity_curve"] = Value::array();
      EXPECT_EQ(r.to_map(), want);
    }
  }
}

// ---- refusals -------------------------------------------------------------------------------

template <class E>
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

TEST(SimulationEntry, RefusesBadArgumentsBeforeRouting) {
  const Frame df = bars(testing::weekdays_from("2024-01-01", 80));
  struct Case {
    const char* name;
    EngineSimulationOptions o;
  };
  // Each case starts from default options and changes one field.
  auto with = [](auto set) {
    EngineSimulationOptions o;
    set(o);
    return o;
  };
  const Case cases[] = {
      {"initial_capital", with([](auto& o) { o.initial_capital = 0.0; })},
      {"initial_capital", with([](auto& o) { o.initial_capital = -5.0; })},
      {"initial_capital", with([](auto& o) { o.initial_capital = kNaN; })},
      {"initial_capital", with([](auto& o) { o.initial_capital = kInf; })},
      {"fee_rate", with([](auto& o) { o.fee_rate = kNaN; })},
      {"fee_rate", with([](auto& o) { o.fee_rate = -kInf; })},
      {"slippage_rate", with([](auto& o) { o.slippage_rate = kInf; })},
      {"min_window", with([](auto& o) { o.min_window = -1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every path, the empty-data answer included, is refused alike.
    for (const EngineSelector& e : {EngineSelector("engine2"), EngineSelector("us_dual_core"),
                                    EngineSelector("us_trend"), EngineSelector("engine1")}) {
      // The empty Frame is refused too, so validation comes before the empty-data record.
      for (const Frame& table : {df, Frame{}}) {
        const std::string msg = refusal<ValueError>([&] { run_strategy_engine_simulation(e, table, c.o); });
        // The message must name the offending field and come as a ValueError.
        EXPECT_NE(msg.find(c.name), std::string::npos) << msg;
        EXPECT_EQ(msg.find("wrong kind"), std::string::npos) << msg;
      }
    }
  }
}

TEST(SimulationEntry, RefusesADeclaredParameterAmongTheOptions) {
  const Frame df = bars(testing::weekdays_from("2024-01-01", 80));
  // Each declared parameter name, when passed again among the options, must raise the exact
  // TypeError message.
  for (const char* declared : {"engine_type", "df", "symbol", "name", "timeframe", "initial_capital", "fee_rate",
                               "slippage_rate", "min_window", "market_df", "start_date"}) {
    SCOPED_TRACE(declared);
    NamedArgs kw;
    kw.set(declared, Value("x"));
    const std::string msg = refusal<TypeError>([&] { run_strategy_engine_simulation("engine2", df, {}, kw); });
    EXPECT_EQ(msg, std::string("run_strategy_engine_simulation() got multiple values for argument '") + declared + "'");
  }
}

// Engine texts and options that would fail every engine query of the local loop are refused
// before it runs, instead of a record without trades.
TEST(SimulationEntry, RefusesWhatWouldFailEveryEngineQuery) {
  const Frame df = bars(testing::weekdays_from("2024-01-01", 80));
  // Unknown texts, including "US TREND" with a space, must fail with the unknown-strategy prefix
  // at position 0.
  for (const char* engine : {"nope", "engine9", "US TREND"}) {
    const std::string msg = refusal<ValueError>([&] { run_strategy_engine_simulation(engine, df); });
    EXPECT_EQ(msg.rfind("未知策略类型: '", 0), 0u) << msg;
  }
  // Every listed option must be refused with a TypeError naming it, for each local engine tried.
  for (const char* keyword : {"use_multitimeframe", "trade_history", "pnl_max_pct", "current_highest",
                              "trailing_stop", "holding_bars", "is_holding", "entry_price", "holding_stage",
                              "holding_weeks", "current_stop_loss", "strategy_type", "reasons_list"}) {
    SCOPED_TRACE(keyword);
    NamedArgs kw;
    kw.set(keyword, Value(true));
    for (const EngineSelector& e : {EngineSelector("engine1"), EngineSelector("engine3"), EngineSelector("radar")}) {
      const std::string msg = refusal<TypeError>([&] { run_strategy_engine_simulation(e, df, {}, kw); });
      EXPECT_NE(msg.find(std::string("'") + keyword + "'"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("wrong kind"), std::string::npos) << msg;
    }
  }
}

// ---- the mean reversion delegation -----------------------------------------------------------

const Frame& cn_bars() {
  // The table is read once and shared by every reversion test in the process.
  static const Frame df = Frame::read_csv(testing::data_path("market/510300.csv"));
  return df;
}

// The arguments built here are the ones the entry is expected to hand on. Extra options are set
// last, so they can overwrite a default.
EngineBacktestResult direct_reversion(const std::string& symbol, const std::string& start, const NamedArgs& extra = {}) {
  NamedArgs a;
  a.set("symbol", symbol).set("name", symbol).set("initial_capital", 100000.0).set("start_date", start);
  for (const std::string& n : extra.names()) a.set(n, *extra.find(n));
  return cn_reversion::run_cn_reversion_simulation(cn_bars(), a);
}

TEST(SimulationMeanReversion, DefaultCallRunsFrom2024WithTheSymbolAsName) {
  EngineSimulationOptions o;
  o.symbol = "510300";
  const EngineBacktestResult r = run_strategy_engine_simulation("engine2", cn_bars(), o);
  const EngineBacktestResult want = direct_reversion("510300", "2024-01-01");
  EXPECT_EQ(r.to_map(), want.to_map());
  EXPECT_EQ(r.name(), "510300");
  EXPECT_EQ(r.engine(), "cn_reversion");
  EXPECT_EQ(r.engine_name_zh(), "周线均值回归");
  // A positive trade count ensures the comparison is not between two empty runs.
  EXPECT_GT(r.total_trades(), 0);  // the comparison is not between two empty runs
  EXPECT_FALSE(r.contains("error"));

  // Every alias of the family runs the same simulation; the caller's costs, window,
  // timeframe and market frame do not reach it.
  o.fee_rate = 0.001;
  o.slippage_rate = 0.01;
  o.min_window = 5;
  o.timeframe = "weekly";
  o.market_df = std::make_shared<const Frame>(cn_bars());
  for (const EngineSelector& e : {EngineSelector(StrategyEngine::ENGINE2_REVERSAL), EngineSelector("oversold"),
                                  EngineSelector("mr"), EngineSelector(StrategyEngine::CN_REVERSION)}) {
    // Each alias must match the default run exactly, despite the changed costs, window, timeframe
    // and market frame.
    EXPECT_EQ(run_strategy_engine_simulation(e, cn_bars(), o).to_map(), want.to_map());
  }
}

TEST(SimulationMeanReversion, EvaluationStartAndOptionsAreHandedOn) {
  EngineSimulationOptions o;
  o.symbol = "510300";
  o.name = "沪深300ETF";
  NamedArgs kw;
  kw.set("eval_start_date", "2022-06-01").set("atr_sl_mult", 3.0);
  const EngineBacktestResult r = run_strategy_engine_simulation("reversal", cn_bars(), o, kw);

  NamedArgs a;
  a.set("symbol", "510300").set("name", "沪深300ETF").set("initial_capital", 100000.0).set("start_date", "2022-06-01");
  // The option serves as start_date and is also handed on under its own name.
  a.set("eval_start_date", "2022-06-01").set("atr_sl_mult", 3.0);
  EXPECT_EQ(r.to_map(), cn_reversion::run_cn_reversion_simulation(cn_bars(), a).to_map());
  // The result differs from the 2024 default, so the date had an effect.
  EXPECT_NE(r.to_map(), direct_reversion("510300", "2024-01-01").to_map());

  // start_date wins over the option.
  o.start_date = "2023-03-01";
  NamedArgs b = a;
  b.set("start_date", "2023-03-01");
  EXPECT_EQ(run_strategy_engine_simulation("reversal", cn_bars(), o, kw).to_map(),
            cn_reversion::run_cn_reversion_simulation(cn_bars(), b).to_map());
}

// ---- the US dual-core delegation -----------------------------------------------------------

Frame us_sample(const std::string& symbol) {
  return Frame::read_csv(testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

// The exit price is derived from the return: a return of -2 gives 100.5 × 0.98 = 98.49.
urp::USDualCoreTrade dc_trade(std::int64_t days, double ret, bool partial, double fraction, std::string type) {
  return urp::USDualCoreTrade("QQQ", "E2_REVERSION", "2024-03-01", 100.5, "2024-03-08", 100.5 * (1 + ret / 100), ret,
                              days, "reason " + std::to_string(days), 2, partial, fraction, std::move(type));
}

TEST(SimulationDualCore, ConversionOfABuiltResult) {
  urp::USDualCoreBacktestResult res{"QQQ"};
  res.trades = {dc_trade(3, 10.0, false, 1.0, "TRAILING_STOP"), dc_trade(4, -2.0, true, 0.5, "TRAILING_STOP"),
                dc_trade(4, 0.0, false, 1.0, "TERMINAL_CLOSE")};
  // The trades hold 3, 4 and 4 bars, with returns 10, -2 and 0.
  res.total_trades = 3;
  res.win_rate = 57.14285;
  res.total_return_pct = 12.3456;
  res.bh_return_pct = 5.005;      // stored just below 5.005: 5.0
  res.excess_return_pct = 7.3406;
  res.max_drawdown_pct = -7.456;  // the source's sign; the record's is positive
  res.profit_factor = 2.125;      // an exact tie: to even
  res.cagr = 0.135;               // stored just above 0.135: 0.14
  res.sharpe_ratio = 1.2349;
  res.equity_series = Series(Index(testing::weekdays_from("2024-03-01", 3)), {100000.0, 101000.5, 99999.25});

  EngineSimulationOptions o;
  o.symbol = "QQQ";
  o.name = "";
  // Because the name is empty, the symbol is expected in its place.
  const EngineBacktestResult r = detail::dual_core_record(res, o, "us_combined");
  const Value& m = r.map();
  std::vector<std::string> keys;
  // The key order of the record is checked as well as its values.
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "name", "engine", "engine_name_zh", "timeframe", "total_trades",
                                            "win_rate_pct", "total_return_pct", "bh_return_pct", "excess_return_pct",
                                            "max_drawdown_pct", "profit_loss_ratio", "avg_holding_bars", "cagr_pct",
                                            "sharpe_ratio", "trades", "unfilled_signals", "execution_summary",
                                            "fill_rate_pct", "equity_curve"}));
  EXPECT_EQ(m["name"], "QQQ");
  EXPECT_EQ(m["engine"], "us_combined");
  EXPECT_EQ(m["engine_name_zh"], "美股全雷达双核体系 (E1 趋势 + E2 均值回归)");
  EXPECT_EQ(m["timeframe"], "daily");
  EXPECT_EQ(m["total_trades"], 3);
  // The win rate keeps one decimal and the other figures two: 57.14285 gives 57.1.
  EXPECT_EQ(m["win_rate_pct"].get<double>(), 57.1);
  EXPECT_EQ(m["total_return_pct"].get<double>(), 12.35);
  EXPECT_EQ(m["bh_return_pct"].get<double>(), 5.0);
  EXPECT_EQ(m["excess_return_pct"].get<double>(), 7.34);
  EXPECT_EQ(m["max_drawdown_pct"].get<double>(), 7.46);
  EXPECT_EQ(m["profit_loss_ratio"].get<double>(), 2.12);
  EXPECT_EQ(m["avg_holding_bars"].get<double>(), 3.7);  // (3 + 4 + 4) / 3
  EXPECT_EQ(m["cagr_pct"].get<double>(), 0.14);
  EXPECT_EQ(m["sharpe_ratio"].get<double>(), 1.23);
  EXPECT_EQ(m["unfilled_signals"], Value::array());
  EXPECT_EQ(m["execution_summary"], Value::parse(R"({"fill_rate_pct": 100.0, "total_signals": 3})"));
  EXPECT_EQ(m["fill_rate_pct"].get<double>(), 100.0);
  EXPECT_EQ(m["equity_curve"], Value::parse("[100000.0, 101000.5, 99999.25]"));
  EXPECT_FALSE(r.contains("vezo_rejected_count"));

  const Value want_partial = Value::parse(R"({"entry_date": "2024-03-01", "exit_date": "2024-03-08",
      "entry_price": 100.5, "exit_price": 98.49, "return_pct": -2.0, "holding_bars": 4,
      "exit_reason": "reason 4", "entry_engine": "E2_REVERSION", "exit_type": "TRAILING_STOP",
      "is_partial": true, "exit_fraction": 0.5})");
  Value got = m["trades"][1];
  // The derived exit price is compared within 1e-12 and then replaced, so the remaining fields
  // compare exactly.
  EXPECT_NEAR(got["exit_price"].get<double>(), 98.49, 1e-12);
  got["exit_price"] = 98.49;
  EXPECT_EQ(got, want_partial);
  EXPECT_EQ(m["trades"][2]["exit_type"], "TERMINAL_CLOSE");
  EXPECT_EQ(m["trades"][2]["exit_fraction"].get<double>(), 1.0);
}

TEST(SimulationDualCore, EmptyForeignResult) {
  EngineSimulationOptions o;
  o.symbol = "TLT";
  o.name = "国债";
  o.initial_capital = 5000.0;
  // An empty result still gives a curve of the 5000 capital alone, zero drawdown and a 100 fill
  // rate.
  const EngineBacktestResult r = detail::dual_core_record(urp::USDualCoreBacktestResult{"TLT"}, o, "us_dual_core");
  EXPECT_EQ(r.name(), "国债");
  EXPECT_EQ(r.trades(), Value::array());
  EXPECT_EQ(r.avg_holding_bars(), 0.0);
  EXPECT_EQ(r.max_drawdown_pct(), 0.0);
  EXPECT_EQ(r.execution_summary()["total_signals"], 0);
  EXPECT_EQ(r.fill_rate_pct(), 100.0);
  EXPECT_EQ(r.equity_curve(), Value::parse("[5000.0]"));
}

urp::USDualCoreBacktestResult direct_dual_core(const Frame& df, urp::USDualCoreOptions o) {
  return urp::run_us_dual_core_strategy(df, o);
}

TEST(SimulationDualCore, RealRunsWithTheMarketFrameAndOptions) {
  const Frame spy = us_sample("SPY");
  const Frame qqq = us_sample("QQQ");
  const Frame iwm = us_sample("IWM");
  const Frame macro = us_regime::compute_us_regime_series(spy);

  // The market frame is the benchmark and the source of the macro series.
  EngineSimulationOptions o;
  o.symbol = "QQQ";
  o.market_df = std::make_shared<const Frame>(spy);
  o.start_date = "2022-01-03";
  o.fee_rate = 0.01;  // the dual core has costs of its own
  urp::USDualCoreOptions d;
  d.symbol = "QQQ";
  d.macro_series = std::make_shared<const Frame>(macro);
  d.benchmark_df = std::make_shared<const Frame>(spy);
  d.start_date = "2022-01-03";
  // The US_COMBINED member becomes the text "us_dual_core", so the record carries that engine.
  const EngineBacktestResult r = run_strategy_engine_simulation(StrategyEngine::US_COMBINED, qqq, o);
  const urp::USDualCoreBacktestResult want = direct_dual_core(qqq, d);
  EXPECT_GT(want.total_trades, 0);
  // The entry's record must equal the conversion of a direct run that takes SPY as both benchmark
  // and macro source.
  EXPECT_EQ(r.to_map(), detail::dual_core_record(want, o, "us_dual_core").to_map());
  EXPECT_EQ(r.engine(), "us_dual_core");
  EXPECT_GE(r.max_drawdown_pct(), 0.0);
  ASSERT_EQ(r.equity_curve().size(), want.equity_series.size());

  // A benchmark option wins over the market frame; the macro series still comes from it.
  // Threshold and tuning options are handed on; eval_start_date serves without start_date.
  o.start_date.reset();
  NamedArgs kw;
  kw.set_table("benchmark_df", std::make_shared<const Frame>(iwm));
  kw.set("min_score_threshold", 7.5).set("trailing_atr_mult", 3.5).set("eval_start_date", "2022-01-03");
  d.benchmark_df = std::make_shared<const Frame>(iwm);
  d.min_score_threshold = 7.5;
  d.trailing_atr_mult = 3.5;
  EXPECT_EQ(run_strategy_engine_simulation("us_combined", qqq, o, kw).to_map(),
            detail::dual_core_record(direct_dual_core(qqq, d), o, "us_combined").to_map());

  // Without a market frame or options: neither benchmark nor macro series (SPY needs none).
  EngineSimulationOptions plain;
  plain.symbol = "SPY";
  urp::USDualCoreOptions bare;
  bare.symbol = "SPY";
  EXPECT_EQ(run_strategy_engine_simulation("us_dual_core", spy, plain).to_map(),
            detail::dual_core_record(direct_dual_core(spy, bare), plain, "us_dual_core").to_map());
}

// ---- the US routed delegation ---------------------------------------------------------------

us_playbook::USTrendTrade routed_trade(double ret, std::int64_t bars) {
  // Fields are positional; the exit price is derived from the return as in dc_trade, and the
  // return is passed twice.
  return us_playbook::USTrendTrade{"SPY",
                                   "2024-02-01",
                                   480.25,
                                   "2024-02-20",
                                   480.25 * (1 + ret / 100),
                                   us_playbook::USTrendSignalType::parse("TRAILING_STOP"),
                                   "trail",
                                   ret,
                                   bars,
                                   ret};
}

TEST(SimulationUsRouted, ConversionOfABuiltResult) {
  us_playbook::USTrendBacktestResult res{"SPY"};
  // The trades hold 5 and 8 bars, which averages to 6.5. Their returns of 0 and 1.5 exercise the
  // stop and the profit lock.
  res.trades = {routed_trade(0.0, 5), routed_trade(1.5, 8)};
  res.total_trades = 2;
  res.win_rate = 50.0;
  res.total_return_pct = 3.14159;
  res.max_drawdown_pct = 2.335;  // stored just below: 2.33
  res.profit_factor = 99.0;
  EngineSimulationOptions o;
  o.symbol = "SPY";
  o.initial_capital = 2500.0;
  // The first case is "us_trend", daily with its display name. The second is "us_trend_momentum"
  // with the weekly flag, shown under its own text.
  for (const auto& [engine, weekly, name_zh, tf] :
       {std::tuple<const char*, bool, const char*, const char*>{"us_trend", false,
                                                                "美股动量趋势骑浪 (US Trend Momentum)", "daily"},
        {"us_trend_momentum", true, "us_trend_momentum", "weekly"}}) {
    SCOPED_TRACE(engine);
    const EngineBacktestResult r = detail::routed_record(res, o, engine, weekly);
    EXPECT_EQ(r.engine(), engine);
    EXPECT_EQ(r.engine_name_zh(), name_zh);
    EXPECT_EQ(r.timeframe(), tf);
    EXPECT_EQ(r.total_return_pct(), 3.14);
    EXPECT_EQ(r.max_drawdown_pct(), 2.33);
    EXPECT_EQ(r.profit_loss_ratio(), 99.0);
    EXPECT_EQ(r.avg_holding_bars(), 6.5);
    // The equity series is empty, so the curve falls back to the 2500 capital.
    EXPECT_EQ(r.equity_curve(), Value::parse("[2500.0]"));  // an empty series
    EXPECT_EQ(r.execution_summary(), Value::parse(R"({"fill_rate_pct": 100.0, "total_signals": 2})"));
    const Value want0 = Value::parse(R"({"entry_date": "2024-02-01", "exit_date": "2024-02-20",
        "entry_price": 480.25, "exit_price": 480.25, "return_pct": 0.0, "holding_bars": 5,
        "exit_reason": "trail", "entry_engine": "us_trend", "exit_type": "HARD_STOP"})");
    EXPECT_EQ(r.trades()[0], want0);  // a return of exactly 0 is a stop
    EXPECT_EQ(r.trades()[1]["exit_type"], "PROFIT_LOCK");
    EXPECT_EQ(r.trades()[1]["holding_bars"], 8);
  }
}

us_playbook::USRoutedBacktestOptions routed_options(const std::string& symbol, const Frame* macro, bool allow,
                                                    std::optional<std::string> start) {
  us_playbook::USRoutedBacktestOptions a;
  a.symbol = symbol;
  // The macro frame is copied into shared ownership only when one is given.
  if (macro) a.macro_series = std::make_shared<const Frame>(*macro);
  a.allow_unfiltered_macro = allow;
  a.start_date = std::move(start);
  a.slippage_rate = 0.0005;  // the caller's costs, never the classes' own
  a.fee_rate = 0.0002;
  return a;
}

TEST(SimulationUsRouted, RealRunsWithAndWithoutTheMarketFrame) {
  const Frame spy = us_sample("SPY");
  const Frame qqq = us_sample("QQQ");
  const Frame macro = us_regime::compute_us_regime_series(spy);

  // With a market frame: its macro series, no unfiltered trading. Options other than the
  // routed backtest's own have no effect.
  EngineSimulationOptions o;
  o.symbol = "QQQ";
  o.market_df = std::make_shared<const Frame>(spy);
  o.start_date = "2021-01-04";
  // These options belong to the dual core; the routed path must ignore them.
  NamedArgs noise;
  noise.set_table("benchmark_df", std::make_shared<const Frame>(qqq));
  noise.set("min_score_threshold", 9.0);
  // The direct run uses SPY's macro series and does not allow unfiltered trading.
  const auto with_market = us_playbook::run_us_routed_backtest(qqq, routed_options("QQQ", &macro, false, "2021-01-04"));
  EXPECT_GT(with_market.total_trades, 0);
  const EngineBacktestResult r = run_strategy_engine_simulation(StrategyEngine::US_TREND, qqq, o, noise);
  // The record is compared with is_weekly false, so these bars count as daily.
  EXPECT_EQ(r.to_map(), detail::routed_record(with_market, o, "us_trend", false).to_map());
  EXPECT_EQ(r.trades().size(), static_cast<std::size_t>(with_market.total_trades));

  // Without one: unfiltered trading, unless the option says otherwise.
  EngineSimulationOptions plain;
  plain.symbol = "QQQ";
  // With no market frame, unfiltered trading is allowed, and no start date is set.
  const auto unfiltered = us_playbook::run_us_routed_backtest(qqq, routed_options("QQQ", nullptr, true, std::nullopt));
  EXPECT_EQ(run_strategy_engine_simulation("us_trend", qqq, plain).to_map(),
            detail::routed_record(unfiltered, plain, "us_trend", false).to_map());
  NamedArgs strict;
  // The option forbids unfiltered trading, and eval_start_date supplies the start when start_date
  // is absent.
  strict.set("allow_unfiltered_macro", false).set("eval_start_date", "2021-01-04");
  const auto filtered = us_playbook::run_us_routed_backtest(qqq, routed_options("QQQ", nullptr, false, "2021-01-04"));
  EXPECT_EQ(run_strategy_engine_simulation("us_trend_momentum", qqq, plain, strict).to_map(),
            detail::routed_record(filtered, plain, "us_trend_momentum", false).to_map());
  // Different trade counts show the flag changed the run rather than matching by chance.
  EXPECT_NE(filtered.total_trades, unfiltered.total_trades);

  // A macro series option is used as given, even beside a market frame.
  NamedArgs given;
  // The macro series is computed from QQQ, not from the SPY market frame, so a match shows the
  // option took precedence.
  given.set_table("macro_series", std::make_shared<const Frame>(us_regime::compute_us_regime_series(qqq)));
  const Frame own_macro = us_regime::compute_us_regime_series(qqq);
  EXPECT_EQ(run_strategy_engine_simulation("us_trend", qqq, o, given).to_map(),
            detail::routed_record(us_playbook::run_us_routed_backtest(
                                      qqq, routed_options("QQQ", &own_macro, false, "2021-01-04")),
                                  o, "us_trend", false)
                .to_map());
}

// A short table is the routed backtest's to judge: no insufficient-data answer here.
TEST(SimulationUsRouted, ShortTablesAreHandedOn) {
  // The last 10 SPY bars are far too few for the local warm-up, yet the table is handed on all the
  // same.
  const Frame ten = us_sample("SPY").tail(10);
  EngineSimulationOptions o;
  o.symbol = "SPY";
  const EngineBacktestResult r = run_strategy_engine_simulation("us_trend", ten, o);
  EXPECT_FALSE(r.contains("error"));
  // The routed backtest returns zero trades and no error key for the short table.
  EXPECT_EQ(r.total_trades(), 0);
  EXPECT_EQ(r.engine(), "us_trend");
}

}  // namespace
}  // namespace velora::signal_engines::simulation_test
