// The daily advice run: validation, the account's life over several days, ranking, exits,
// rotation, opening and the daily limit, with a scripted plan builder and side state.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "velora/portfolio_grid_counsel/test_helpers.hpp"

namespace velora::portfolio_grid_counsel::run_test {
namespace {

using test::bars;
using test::day;
using test::ranging;

// Parses a JSON literal into a Value, so fixtures and expected results can be written as text.
Value J(const char* text) { return Value::parse(text); }

// The four symbols every test below draws on; the daily-limit test maps them back to the letters
// B, C, D or A when it collects rejected records.
const char* A = "510300";
const char* B = "159915";
const char* C = "512880";
const char* D = "588000";

// Shared inputs for one run; tests change its fields first and then call request, which builds the
// request from whatever the fields hold at that moment.
struct Harness {
  test::Script script;
  std::map<std::string, Table> by_symbol;
  // Defaults give 100000 CNY, a daily limit of 20 operations and no minimum holding period, so
  // rotation is blocked by holding days only where a test raises this value.
  Value pool = J(R"({"total_cash": 100000, "currency": "CNY", "max_operations_per_day": 20, "min_holding_days": 0})");
  Value etfs = Value::array();
  // An empty tuning object passes validation; the validation test swaps in a string here to get a
  // TypeError.
  Value config = J(R"({"etf_grid_tuning": {}})");

  // Each call also appends the symbol to etfs, so the order of add calls is the etfs order that
  // results are later merged in.
  void add(const char* sym, std::vector<double> closes) {
    by_symbol[sym] = bars(closes);
    etfs.push_back(Value{{"symbol", sym}, {"name", std::string("ETF ") + sym}});
  }
  // The request of bar i; pointers refer to the harness and to the caller's values.
  AdviceRequest request(std::size_t i, const Value* account = nullptr, const Value* reports = nullptr) const {
    AdviceRequest rq;
    rq.market = "cn";
    // The start date equals the advice date, so a run without an account opens a new paper account
    // on the bar being advised.
    rq.asof_date = day(i);
    rq.pool = &pool;
    rq.etfs = &etfs;
    rq.ohlcv_by_symbol = by_symbol;
    rq.market_config = &config;
    // Both stay null unless given, which lets the first run of a day sequence open the account
    // itself.
    rq.account_state = account;
    rq.execution_reports = reports;
    rq.start_date = day(i);
    // The builder and side state come from the script at call time, so script changes must be made
    // before request is called.
    rq.plan_builder = script.builder();
    rq.side_state = script.side_state(by_symbol);
    return rq;
  }
};

// Returns the first operation with this action and symbol, as a pointer into ops, or nullptr when
// none matches.
const Value* find_op(const Value& ops, const std::string& action, const std::string& symbol) {
  for (const Value& op : ops)
    if (op["action"] == action && op["symbol"] == symbol) return &op;
  return nullptr;
}

// ---- validation -------------------------------------------------------------------------------

TEST(AdviceRun, ValidationOrder) {
  Harness h;
  h.add(A, ranging(120, 1.0));
  const Value us_account = _new_account("US", "USD", 1000, "2024-01-01");
  const Value bad_tuning = J(R"({"etf_grid_tuning": "x"})");
  const Value nan_fee = Value{{"fee_rate", std::numeric_limits<double>::quiet_NaN()}};
  const Value inf_slip = Value{{"slippage_rate", std::numeric_limits<double>::infinity()}};
  const Value no_cash = J(R"({"currency": "CNY"})");
  const Value inf_cash = Value{{"currency", "CNY"}, {"total_cash", std::numeric_limits<double>::infinity()}};
  const Value nan_cash = Value{{"currency", "CNY"}, {"total_cash", std::numeric_limits<double>::quiet_NaN()}};
  const Value text_cash = J(R"({"currency": "CNY", "total_cash": "abc"})");
  const Value no_currency = J(R"({"total_cash": 10})");
  const Value null_etf = J("[null]");
  const Value int_etf = J("[1]");
  const Value map_etfs = J("{}");
  // One invalid request: a label, the change applied to a valid request, the expected exception
  // kind and a fragment its message must contain.
  struct Case {
    const char* what;
    std::function<void(AdviceRequest&)> change;
    const char* kind;
    const char* words;
  };
  // Most cases set two faults and expect only the one checked first. For example, "market" also
  // sets run_mode "live" yet reports the market, so market is checked before run mode. The third
  // case shows that a wrong type (etfs as a map) wins over a bad value (market "xx"). Market and
  // run mode are echoed upper-cased, while the risk profile is echoed as given.
  const Case cases[] = {
      {"pool absent", [](AdviceRequest& r) { r.pool = nullptr; }, "TypeError", "'pool'"},
      {"etfs a map", [&](AdviceRequest& r) { r.etfs = &map_etfs; }, "TypeError", "'etfs'"},
      {"bad kinds come before bad values", [&](AdviceRequest& r) { r.market = "xx"; r.etfs = &map_etfs; }, "TypeError", "'etfs'"},
      {"market", [](AdviceRequest& r) { r.market = "xx"; r.run_mode = "live"; }, "ValueError", "unsupported market: 'XX'"},
      {"run mode", [](AdviceRequest& r) { r.run_mode = "live"; r.risk_profile = "x"; }, "ValueError", "unsupported run_mode: 'LIVE'"},
      {"risk profile", [](AdviceRequest& r) { r.risk_profile = "Aggressive"; r.max_history_operations = 0; }, "ValueError",
       "unsupported risk_profile: 'Aggressive'"},
      {"history", [](AdviceRequest& r) { r.max_history_operations = 0; r.asof_date = "x"; }, "ValueError",
       "max_history_operations must be positive"},
      {"unreadable date", [](AdviceRequest& r) { r.asof_date = "2024-13-45"; }, "ValueError", "asof_date"},
      {"tuning", [&](AdviceRequest& r) { r.market_config = &bad_tuning; r.pool = &no_cash; }, "TypeError", "etf_grid_tuning"},
      {"cash missing", [&](AdviceRequest& r) { r.pool = &no_cash; }, "ValueError", "pool.total_cash must be positive"},
      {"cash infinite", [&](AdviceRequest& r) { r.pool = &inf_cash; }, "ValueError", "pool.total_cash must be positive"},
      {"cash nan", [&](AdviceRequest& r) { r.pool = &nan_cash; }, "ValueError", "pool.total_cash must be positive"},
      {"cash text", [&](AdviceRequest& r) { r.pool = &text_cash; }, "ValueError", "could not convert"},
      {"currency", [&](AdviceRequest& r) { r.pool = &no_currency; r.start_date.reset(); }, "ValueError",
       "pool.currency must match market currency"},
      {"us pool in CNY", [](AdviceRequest& r) { r.market = "US"; }, "ValueError", "pool.currency must match market currency"},
      {"start date", [](AdviceRequest& r) { r.start_date = ""; r.account_state = nullptr; }, "ValueError",
       "start_date is required when initializing PAPER_ACCOUNT"},
      {"account", [&](AdviceRequest& r) { r.account_state = &us_account; }, "ValueError",
       "account_state market or currency does not match request"},
      {"fee", [&](AdviceRequest& r) { r.market_config = &nan_fee; }, "ValueError", "fee_rate"},
      {"slippage", [&](AdviceRequest& r) { r.market_config = &inf_slip; }, "ValueError", "slippage_rate"},
      {"null etf", [&](AdviceRequest& r) { r.etfs = &null_etf; }, "AttributeError", ""},
      {"etf not a map", [&](AdviceRequest& r) { r.etfs = &int_etf; }, "TypeError", ""},
  };
  // Every case starts from a fresh valid request at bar 100, so only that case's changes differ.
  for (const Case& c : cases) {
    AdviceRequest rq = h.request(100);
    c.change(rq);
    // If no exception is thrown, kind stays "none" and the case's first expectation fails.
    std::string kind = "none", msg;
    try {
      build_etf_grid_advice(rq);
    } catch (const TypeError& e) {
      kind = "TypeError", msg = e.what();
    } catch (const ValueError& e) {
      kind = "ValueError", msg = e.what();
    } catch (const AttributeError& e) {
      kind = "AttributeError", msg = e.what();
    }
    EXPECT_EQ(kind, c.kind) << c.what << ": " << msg;
    // An empty fragment is found at position 0 of any message, so the last two cases check only
    // the exception kind.
    EXPECT_NE(msg.find(c.words), std::string::npos) << c.what << ": " << msg;
  }
  // SIM_LIVE needs neither account nor start date.
  AdviceRequest sim = h.request(100);
  // A lower-case mode is accepted, as are the lower-case market and run mode values in the cases
  // above.
  sim.run_mode = "sim_live";
  sim.start_date.reset();
  EXPECT_EQ(build_etf_grid_advice(sim)["status"], "UPDATED");
}

// ---- a paper account over days ----------------------------------------------------------------

TEST(AdviceRun, PaperAccountOverDays) {
  Harness h;
  std::vector<double> a = ranging(130, 1.0), b = ranging(130, 2.0);
  a[101] = 0.995;  // the grid buy at 0.995 x 1.001 triggers
  a[103] = 1.002;  // the take-profit at 1.001 triggers
  h.add(A, a);
  h.add(B, b);
  // A's step score is higher than B's, so A takes the slot on day 99 and B waits.
  h.script.step_score = {{A, 10.0}, {B, 5.0}};
  test::PaperExecutor ex{h.by_symbol};
  // Copied so the run can be shown to leave the market config it was given unchanged.
  const Value market_config_before = h.config;

  // Cash is tracked on the side from the reports: a buy subtracts price times quantity plus fee, a
  // sale adds price times quantity minus fee, and the total is rounded half-even to two decimals
  // each day.
  double expected_cash = 100000.0;
  Value account;  // null: the first run opens it
  const auto run = [&](std::size_t i, const Value& reports) {
    for (const Value& r : reports) {
      if (r["status"] != "FILLED" && r["status"] != "PARTIALLY_FILLED") continue;
      const double gross = r["filled_price"].get<double>() * r["filled_qty"].get<double>();
      // Buys are recognised only by BUY or BASE in the operation id; every other filled report
      // counts as a sale.
      const bool buy = r["operation_id"].get<std::string>().find("BUY") != std::string::npos ||
                       r["operation_id"].get<std::string>().find("BASE") != std::string::npos;
      expected_cash += buy ? -(gross + r["fee"].get<double>()) : gross - r["fee"].get<double>();
    }
    expected_cash = round_half_even(expected_cash, 2);
    // A null account is passed as nullptr, so the first call opens the account and later calls
    // continue it.
    AdviceRequest rq = h.request(i, account.is_null() ? nullptr : &account, &reports);
    const Value report = build_etf_grid_advice(rq);
    account = Value::parse(report["account_state"].dump());  // stored as text between runs
    EXPECT_DOUBLE_EQ(account["cash"].get<double>(), expected_cash) << day(i);
    return report;
  };

  // Day 99: a new account opens the better grid; the other waits.
  Value r = run(99, Value::array());
  EXPECT_EQ(r["status"], "INITIALIZED");
  EXPECT_EQ(r["market_action"], "DEPLOY");
  ASSERT_EQ(r["selected"].size(), 1u);
  EXPECT_EQ(r["selected"][0]["symbol"], A);
  EXPECT_EQ(r["waiting_queue"][0]["symbol"], B);
  EXPECT_EQ(r["waiting_queue"][0]["queue_rank"], 1);
  const Value base = *find_op(r["operations"], "BUILD_BASE_POSITION", A);
  // 30000 / 1.001 is about 29970, which rounds down to 299 lots.
  EXPECT_EQ(base["order"]["qty"], 29900);  // 30 % of 100000 at 1.001 in lots of 100
  EXPECT_EQ(base["status"], "PENDING_EXECUTION");
  // Before the base buy fills, the plan already holds its first grid buy as a pending operation.
  EXPECT_EQ(account["active_plans"][A]["pending_operations"][0]["action"], "PLACE_BUY_ORDER");
  EXPECT_EQ(account["processed_dates"], Value::array({day(99)}));
  EXPECT_EQ(h.config, market_config_before);

  // Day 100: the base buy filled at the next open.
  Value reports = Value::array({ex.fill(base, 100, "FILLED", -1, 5.0)});
  r = run(100, reports);
  EXPECT_EQ(r["status"], "UPDATED");
  EXPECT_EQ(account["holdings"][A]["qty"], 29900);
  // The base is the plan's first lot, with a take-profit at the next level above its price.
  const Value& plan = account["active_plans"][A];
  EXPECT_EQ(plan["active_lots"][0]["qty"], 29900);
  // 1.001 × 1.005 gives a target of 1.006005 for the base lot.
  EXPECT_DOUBLE_EQ(plan["active_lots"][0]["target_level"].get<double>(), 1.001 * 1.005);
  // Index 1 is the base lot's take-profit; index 0 is still the grid buy.
  EXPECT_EQ(plan["pending_operations"][1]["action"], "PLACE_SELL_ORDER");
  // The same date again: NO_NEW_BAR, nothing applied twice, the date not repeated.
  const Value again = build_etf_grid_advice(h.request(100, &account, &reports));
  EXPECT_EQ(again["status"], "NO_NEW_BAR");
  EXPECT_TRUE(again["selected"].empty());
  EXPECT_EQ(again["market_action"], "REVIEW_EXISTING");
  EXPECT_EQ(again["account_state"]["holdings"][A]["qty"], 29900);
  EXPECT_EQ(again["account_state"]["processed_dates"], account["processed_dates"]);

  // Day 101: the close crosses the grid line; the grid buy becomes executable.
  r = run(101, Value::array());
  const Value grid_buy = *find_op(r["operations"], "PLACE_BUY_ORDER", A);
  EXPECT_EQ(grid_buy["status"], "PENDING_EXECUTION");
  // Once the grid buy becomes executable it leaves the plan's pending list.
  ASSERT_EQ(account["active_plans"][A]["pending_operations"].size(), 1u);  // the base's take-profit

  // Day 102: the grid buy fills: a lot and its take-profit wait in the plan.
  r = run(102, Value::array({ex.fill(grid_buy, 102)}));
  // 29900 from the base plus the one-lot grid buy gives 30000.
  EXPECT_EQ(account["holdings"][A]["qty"], 30000);
  EXPECT_EQ(account["active_plans"][A]["active_lots"][1]["lot_id"], "510300-LOT-2");
  // The new lot's take-profit sits at 1.001, the level above its buy.
  EXPECT_EQ(account["active_plans"][A]["pending_operations"][1]["trigger"]["price"], 1.001);

  // Day 103: the close reaches the take-profit.
  r = run(103, Value::array());
  const Value tp = *find_op(r["operations"], "TAKE_PROFIT_SELL", A);
  EXPECT_EQ(tp["priority"], 2);
  EXPECT_EQ(tp["grid_context"]["lot_id"], "510300-LOT-2");
  // Only the triggered take-profit leaves the plan; the base lot's take-profit stays pending.
  EXPECT_EQ(account["active_plans"][A]["pending_operations"].size(), 1u);  // the base's stays

  // Day 104 and 105: the take-profit fills in two parts; both parts are booked.
  r = run(104, Value::array({ex.fill(tp, 104, "PARTIALLY_FILLED", 40)}));
  EXPECT_EQ(account["holdings"][A]["qty"], 29960);
  r = run(105, Value::array({ex.fill(tp, 105, "FILLED", 60)}));
  EXPECT_EQ(account["holdings"][A]["qty"], 29900);
  EXPECT_EQ(account["active_plans"][A]["active_lots"][1]["status"], "CLOSED");
  EXPECT_EQ(account["active_plans"][A]["active_lots"][1]["open_qty"], 0);
  EXPECT_EQ(account["active_plans"][A]["active_lots"][0]["status"], "OPEN");
  // The account-level pending list empties only after the sale is fully filled.
  EXPECT_TRUE(account["pending_operations"].empty());

  // Day 109, a Friday: the waiting grid leads by 20 points and takes the slot.
  h.script.step_score[B] = 30.0;
  r = run(109, Value::array());
  ASSERT_EQ(r["rotations"].size(), 1u);
  EXPECT_EQ(r["rotations"][0]["reason"], "定期调仓(分差+20.0 >= 15.0)");
  EXPECT_EQ(r["rotations"][0]["rotated_in"], B);
  const Value exit_a = *find_op(r["operations"], "EXIT_RISK", A);
  EXPECT_EQ(exit_a["order"]["qty"], 29900);
  const Value base_b = *find_op(r["operations"], "BUILD_BASE_POSITION", B);
  // A's plan is removed in the rotation run itself, before its exit has filled.
  EXPECT_FALSE(account["active_plans"].contains(A));
  EXPECT_EQ(account["rotation_history"].size(), 1u);

  // Day 110: A's exit fills; B no longer qualifies before its base buy filled: its plan goes,
  // the buy stays pending with the executor.
  h.script.untradeable = {A, B};
  // On this day A's exit is the only report; B's base buy has not been reported yet.
  r = run(110, Value::array({ex.fill(exit_a, 110)}));
  EXPECT_EQ(account["holdings"][A]["qty"], 0);
  EXPECT_TRUE(account["active_plans"].empty());
  EXPECT_EQ(r["rotations"][0]["reason"], "EXIT_RISK: 标的不再符合网格条件平仓调出");
  // B holds no units yet, so no exit order is issued for it, only its plan is dropped.
  EXPECT_EQ(find_op(r["operations"], "EXIT_RISK", B), nullptr);
  // The pending operation left is B's base buy, still waiting for the executor.
  ASSERT_EQ(account["pending_operations"].size(), 1u);

  // Day 111: the late base buy of B fills; its units have no plan, so they are sold out and B
  // is not opened again in this run although it qualifies once more.
  h.script.untradeable.clear();
  r = run(111, Value::array({ex.fill(base_b, 111)}));
  const Value* leftover = find_op(r["operations"], "EXIT_RISK", B);
  ASSERT_NE(leftover, nullptr);
  EXPECT_EQ((*leftover)["reason"], "EXIT_RISK: 标的不再符合网格条件平仓调出");
  // The sale covers exactly the units the late fill brought in.
  EXPECT_EQ((*leftover)["order"]["qty"], account["holdings"][B]["qty"]);
  EXPECT_EQ(r["rotations"].size(), 1u);
  ASSERT_EQ(r["selected"].size(), 1u);
  // A, no longer held, qualifies again and takes the free slot.
  EXPECT_EQ(r["selected"][0]["symbol"], A);

  // Day 112: the leftover sale fills; no second exit is issued while one is pending or after.
  r = run(112, Value::array({ex.fill(*leftover, 112)}));
  EXPECT_EQ(account["holdings"][B]["qty"], 0);
  // Every B operation in this report must be the filled sale; an extra exit would show up with
  // another status.
  for (const Value& op : r["operations"])
    if (op["symbol"] == B) {
      EXPECT_EQ(op["status"], "FILLED") << op.dump();  // the reported sale only
    }
  // Days 99 to 105 and 109 to 112 make 11 dates; the repeated run of day 100 added none.
  EXPECT_EQ(account["processed_dates"].size(), 11u);
}

// ---- outages and exits ------------------------------------------------------------------------

// One held grid of A opened on bar 99 and its base bought on bar 100.
Value held_account(Harness& h) {
  // The first run opens A; its base buy is then filled on bar 100 and booked by the second run.
  const Value first = build_etf_grid_advice(h.request(99));
  Value account = first["account_state"];
  test::PaperExecutor ex{h.by_symbol};
  const Value reports = Value::array({ex.fill(*find_op(first["operations"], "BUILD_BASE_POSITION", A), 100)});
  return build_etf_grid_advice(h.request(100, &account, &reports))["account_state"];
}

TEST(AdviceRun, HeldSymbolWithoutDataKeepsItsGrid) {
  // Missing bars and a builder error keep the grid and record a skip; removal from the pool, loss
  // of tradeability and a switched-off state close it with an exit.
  struct Case {
    const char* what;
    std::function<void(Harness&)> change;
    bool exited;
    const char* reason;  // the skip reason or the exit reason
  };
  const Case cases[] = {
      {"no bars", [](Harness& h) { h.by_symbol.erase(A); }, false, "NO_DATA"},
      {"builder error", [](Harness& h) { h.script.failing = {A}; }, false, "scripted refusal"},
      {"out of the pool", [](Harness& h) { h.etfs.erase(0); }, true, "EXIT_RISK: 标的不再符合网格条件平仓调出"},
      {"not tradeable", [](Harness& h) { h.script.untradeable = {A}; }, true, "EXIT_RISK: 标的不再符合网格条件平仓调出"},
      {"switched off", [](Harness& h) { h.script.state[A] = "DECLINING"; }, true, "EXIT_RISK: 行情开关 SWITCH_OFF 平仓调出"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.add(A, ranging(130, 1.0));
    h.add(B, ranging(130, 2.0));
    // B fails at the budget step, so A's grid is the only one involved.
    h.script.untradeable_at_budget = {B};  // B never opens
    const Value account = held_account(h);
    ASSERT_EQ(account["holdings"][A]["qty"], 29900);
    // The change is applied after the account is built, so it affects only the run on bar 101.
    c.change(h);
    const Value r = build_etf_grid_advice(h.request(101, &account));
    const Value& after = r["account_state"];
    EXPECT_EQ(after["active_plans"].contains(A), !c.exited) << c.what;
    const Value* exit = find_op(r["operations"], "EXIT_RISK", A);
    EXPECT_EQ(exit != nullptr, c.exited) << c.what;
    if (c.exited) {
      EXPECT_EQ((*exit)["reason"], c.reason) << c.what;
    } else {
      ASSERT_EQ(r["skipped"].size(), 1u) << c.what;
      EXPECT_EQ(r["skipped"][0]["reason"], c.reason) << c.what;
      // A kept grid keeps its holding untouched.
      EXPECT_EQ(after["holdings"][A]["qty"], 29900);
    }
    // A held symbol switched off is not put on the watchlist.
    if (std::string(c.reason).find("SWITCH_OFF") != std::string::npos) {
      for (const Value& w : r["watchlist"]) EXPECT_NE(w["symbol"], A) << c.what;
    }
  }
}

TEST(AdviceRun, SwitchedOffCandidatesAndTrendFlag) {
  Harness h;
  h.add(A, ranging(120, 1.0));
  h.add(B, ranging(120, 2.0));
  h.add(C, ranging(120, 3.0));
  // A's DECLINING state switches its grid off; B's RIGHT_ACTIVE still opens, but carries a
  // trend-hold flag. C has no state and gets no flags.
  h.script.state = {{A, "DECLINING"}, {B, "RIGHT_ACTIVE"}};
  h.pool["max_active_symbols"] = 3;
  const Value r = build_etf_grid_advice(h.request(100));
  ASSERT_EQ(r["watchlist"].size(), 1u);
  EXPECT_EQ(r["watchlist"][0]["symbol"], A);
  EXPECT_EQ(r["watchlist"][0]["risk_flags"], J(R"(["GRID_SWITCH_OFF"])"));
  // An rfind at position 0 checks that the reason starts with the switch-off prefix; the next line
  // requires more text after it.
  EXPECT_EQ(r["watchlist"][0]["reason"].get<std::string>().rfind("行情开关 SWITCH_OFF：", 0), 0u);
  EXPECT_GT(r["watchlist"][0]["reason"].get<std::string>().size(), std::string("行情开关 SWITCH_OFF：").size());
  ASSERT_EQ(r["selected"].size(), 2u);
  for (const Value& s : r["selected"])
    EXPECT_EQ(s["risk_flags"], s["symbol"] == B ? J(R"(["GRID_SWITCH_TREND_HOLD"])") : J("[]")) << s["symbol"];
  // A goes to the watchlist, so two of the three inputs count as tradeable.
  EXPECT_EQ(r["summary"]["tradeable_count"], 2);
  EXPECT_EQ(r["summary"]["input_count"], 3);
  EXPECT_EQ(r["market_action"], "DEPLOY");  // 2 opened + 2 active reach the 3 slots
}

// ---- rotation ---------------------------------------------------------------------------------

TEST(AdviceRun, RotationWeakestFirstAgainstTheBestCandidate) {
  // Days already held, the required score gap, how many rotations to expect and the expected
  // reason.
  struct Case {
    std::int64_t held_days;
    double gap;
    std::size_t rotations;
    const char* reason;
  };
  // Held scores 50 (A) and 60 (B); candidates 90 (C) and 72 (D).
  const Case cases[] = {{30, 15.0, 1, "定期调仓(分差+40.0 >= 15.0)"},
                        {19, 15.0, 0, ""},
                        {20, 15.0, 1, "定期调仓(分差+40.0 >= 15.0)"},
                        {30, 40.0, 1, "定期调仓(分差+40.0 >= 40.0)"},
                        {30, 40.1, 0, ""}};
  for (const Case& c : cases) {
    Harness h;
    h.add(A, ranging(120, 1.0));
    h.add(B, ranging(120, 2.0));
    h.add(C, ranging(120, 3.0));
    h.add(D, ranging(120, 4.0));
    h.pool["max_active_symbols"] = 2;
    h.pool["min_holding_days"] = 20;
    h.pool["min_switch_score_gap"] = c.gap;
    h.script.step_score = {{A, 0.0}, {B, 10.0}, {C, 25.0}, {D, 22.0}};
    h.script.state = {{C, "STARTUP_PREHEAT"}};
    // The account is built directly, with two plans and empty holdings, instead of being opened by
    // a run.
    Value account = _new_account("CN", "CNY", 100000, "2024-01-01");
    for (const char* s : {A, B}) {
      account["active_plans"][s] = Value{{"plan_id", "x"}, {"pending_operations", Value::array()}};
      // One day is added by the run's first revaluation.
      account["holdings"][s] = Value{{"symbol", s}, {"name", s}, {"qty", 0}, {"avg_cost", 0.0}, {"market_value", 0.0},
                                     {"last_price", nullptr}, {"holding_days", c.held_days - 1}};
    }
    const Value r = build_etf_grid_advice(h.request(104, &account));  // a Friday
    ASSERT_EQ(r["rotations"].size(), c.rotations) << c.held_days << " " << c.gap;
    if (c.rotations) {
      EXPECT_EQ(r["rotations"][0]["rotated_out"], A);
      EXPECT_EQ(r["rotations"][0]["rotated_in"], C);
      EXPECT_EQ(r["rotations"][0]["rotated_out_score"], 50.0);
      EXPECT_EQ(r["rotations"][0]["reason"], c.reason);
      EXPECT_EQ(r["selected"][0]["symbol"], C);
      // The rotations of the run are also written to the account's history.
      EXPECT_EQ(r["account_state"]["rotation_history"], r["rotations"]);
    } else {
      EXPECT_FALSE(r["account_state"].contains("rotation_history"));
    }
    // Not a Friday: nothing rotates.
    EXPECT_TRUE(build_etf_grid_advice(h.request(103, &account))["rotations"].empty());
  }
}

// ---- opening ----------------------------------------------------------------------------------

TEST(AdviceRun, BudgetWatchlistAtBudgetAndPriorities) {
  Harness h;
  h.add(A, ranging(120, 1.0));
  h.add(B, ranging(120, 2.0));
  h.add(C, ranging(120, 3.0));
  h.add(D, ranging(120, 4.0));
  h.script.step_score = {{A, 30.0}, {B, 20.0}, {C, 10.0}, {D, 0.0}};
  // B fails at the budget step, so it moves to the watchlist instead of taking a slot.
  h.script.untradeable_at_budget = {B};
  h.pool["max_active_symbols"] = 3;
  h.pool["reserve_cash_pct"] = 0.1;
  h.pool["max_symbol_weight"] = 0.25;
  AdviceRequest rq = h.request(100);
  // In SIM_LIVE no account is kept, so operations are only proposed and carry no account id.
  rq.run_mode = "SIM_LIVE";
  const Value r = build_etf_grid_advice(rq);
  ASSERT_EQ(r["selected"].size(), 2u);
  // 25000 is the 25% weight cap applied to 100000 cash.
  EXPECT_EQ(r["selected"][0]["allocated_cash"], 25000.0);
  EXPECT_EQ(r["selected"][0]["priority"], 1);
  EXPECT_EQ(r["selected"][1]["symbol"], C);
  // Priorities are numbered in rank order before B drops out, so C keeps 3 and there is no 2.
  EXPECT_EQ(r["selected"][1]["priority"], 3);  // B kept its number
  EXPECT_EQ(r["watchlist"][0]["symbol"], B);
  EXPECT_EQ(r["waiting_queue"].size(), 1u);
  EXPECT_EQ(r["waiting_queue"][0]["symbol"], D);
  const Value& op = r["operations"][0];
  EXPECT_EQ(op["status"], "PROPOSED");
  EXPECT_TRUE(op["account_id"].is_null());
  // 25000 × 0.3 = 7500, and 7500 / 0.999 is about 7507.5, which is 75 whole lots, so 7500 units.
  EXPECT_EQ(op["order"]["qty"], static_cast<std::int64_t>(std::floor(25000 * 0.3 / 0.999 / 100)) * 100);
  // Four symbols give five inputs because B appears both as a candidate and as a watch item.
  EXPECT_EQ(r["summary"]["input_count"], 5);  // B counted as candidate and watch item
  EXPECT_TRUE(r["account_state"].is_null());
}

// ---- daily operation limit --------------------------------------------------------------------

TEST(AdviceRun, DailyLimitRanksByPriorityThenScore) {
  struct Case {
    std::int64_t limit;
    const char* rejected;  // symbols whose records are rejected, in operations order
  };
  // Across these cases A's exit is never rejected and a limit of 4 covers all four records. Limit
  // 2 rejects B and D, limit 0 rejects B, C and D, a limit of -1 rejects only B, and -9 rejects
  // the same as 0.
  const Case cases[] = {{2, "BD"}, {4, ""}, {0, "BCD"}, {-1, "B"}, {-9, "BCD"}};
  for (const Case& c : cases) {
    Harness h;
    h.add(B, ranging(120, 2.0));
    h.add(C, ranging(120, 3.0));
    h.add(D, ranging(120, 4.0));
    h.script.step_score = {{B, 10.0}, {C, 30.0}, {D, 20.0}};  // 60, 80, 70
    h.pool["max_active_symbols"] = 3;
    // Held: A (no longer in the pool, sold out) and B with a take-profit about to trigger.
    Value account = _new_account("CN", "CNY", 100000, "2024-01-01");
    // A is held but is not in etfs, so the run sells it out.
    account["holdings"][A] = J(R"({"symbol": "510300", "name": "a", "qty": 100, "avg_cost": 1.0, "last_price": 1.0})");
    account["active_plans"][A] = J(R"({"plan_id": "x", "pending_operations": []})");
    // B's plan holds a take-profit at 1.0 that is pending a trigger and has priority 2; the run
    // promotes it.
    account["active_plans"][B] = Value{
        {"plan_id", "y"},
        {"pending_operations",
         Value::array({Value{{"operation_id", "TP"}, {"symbol", B}, {"action", "PLACE_SELL_ORDER"}, {"status", "PENDING_TRIGGER"},
                             {"priority", 2}, {"trigger", Value{{"price", 1.0}}}, {"order", Value{{"side", "SELL"}}}}})}};
    h.pool["max_operations_per_day"] = c.limit;
    const Value r = build_etf_grid_advice(h.request(100, &account));
    const Value& ops = r["operations"];
    // The records are B's take-profit, A's exit and the two new grids of C and D.
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0]["symbol"], B);  // promotions come before exits
    EXPECT_EQ(ops[1]["symbol"], A);
    std::string rejected;
    for (const Value& op : ops)
      if (op["status"] == "REJECTED") {
        EXPECT_EQ(op["reason"], "DAILY_OPERATION_LIMIT");
        rejected += op["symbol"] == B ? "B" : op["symbol"] == C ? "C" : op["symbol"] == D ? "D" : "A";
      }
    EXPECT_EQ(rejected, c.rejected) << c.limit;
    // The account's own copies stay pending.
    for (const Value& op : r["account_state"]["pending_operations"]) EXPECT_EQ(op["status"], "PENDING_EXECUTION");
  }
}

// ---- evaluation through the run ---------------------------------------------------------------

TEST(AdviceRun, ExecutorResultsMergeInEtfOrder) {
  Harness h;
  h.add(A, ranging(120, 1.0));
  h.add(B, ranging(120, 2.0));
  h.add(C, ranging(120, 3.0));
  // A symbol with no bars is skipped as NO_DATA, and an entry without a symbol is skipped as
  // MISSING_SYMBOL.
  h.etfs.push_back(J(R"({"symbol": "999999"})"));
  h.etfs.push_back(J(R"({"name": "no symbol"})"));
  h.script.untradeable = {B};
  AdviceRequest rq = h.request(100);
  std::vector<std::string> run_order;
  // This executor runs jobs last to first but writes each result at its job's index, so the run
  // has to restore etfs order from positions and not from completion order.
  rq.executor = [&](const JobFn& fn, const std::vector<EvaluationJob>& jobs) {
    std::vector<EvaluationResult> out(jobs.size());
    // The post-decrement condition counts i down from jobs.size() - 1 to 0 and stops without
    // wrapping the unsigned index.
    for (std::size_t i = jobs.size(); i-- > 0;) {  // finish last job first
      // A missing symbol is read as an empty string, so the symbol-less entry, added last, is the
      // first one run.
      run_order.push_back(text_form(jobs[i].etf.value("symbol", Value(""))));
      out[i] = fn(jobs[i]);
    }
    return out;
  };
  const Value r = build_etf_grid_advice(rq);
  EXPECT_EQ(run_order.front(), "");
  // Skips follow etfs order. The 999999 entry has no name, so its name repeats the symbol, and the
  // record for the entry without a symbol carries no name.
  EXPECT_EQ(r["skipped"], J(R"([{"symbol": "999999", "name": "999999", "reason": "NO_DATA"},
                               {"symbol": "", "reason": "MISSING_SYMBOL"}])"));
  EXPECT_EQ(r["watchlist"][0]["symbol"], B);
  EXPECT_EQ(r["selected"][0]["symbol"], A);
  EXPECT_EQ(r["waiting_queue"][0]["symbol"], C);
}

}  // namespace
}  // namespace velora::portfolio_grid_counsel::run_test
