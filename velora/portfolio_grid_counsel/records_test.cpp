// The advisor's tables, account records, execution reports, promotion, mark-to-market, exit
// sells, candidate score, rebalance calendar and report assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/portfolio_grid_counsel/internal.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"

namespace velora::portfolio_grid_counsel::records_test {
namespace {

// Exercises the paper-account bookkeeping of the grid advisor by building Values from literal JSON
// text through J and checking what each helper leaves in the account. The sections cover, in turn,
// pool settings lookup, the default market and policy tables, new account records and operation
// ids, the history tail, the booking of execution reports (fills, partial fills, resends and
// refusals), promotion of triggered operations, mark-to-market, exit sells, the candidate score,
// the rebalance calendar and report assembly. The helpers pending_op, account_with, plan_record
// and waiting build fresh fixtures for each case, so no test shares state with another. Several
// tests compare the whole account with a copy taken before the call, to show that a refused call
// changes nothing.
Value J(const char* text) { return Value::parse(text); }

// ---- pool settings ----------------------------------------------------------------------------

TEST(PoolPolicy, LookupOrder) {
  // One pool document and, as JSON text, the value the lookup must return for max_active_symbols.
  struct Case {
    const char* pool;
    const char* expected;
  };
  // A max_active_symbols key inside a portfolio_policy object wins, even when it holds null.
  // Otherwise the top-level key is used, and the default 1 applies last. A portfolio_policy that
  // is a string or a list is ignored rather than refused.
  const Case cases[] = {
      {R"({"portfolio_policy": {"max_active_symbols": 3}, "max_active_symbols": 5})", "3"},
      {R"({"max_active_symbols": 5})", "5"},
      {R"({})", "1"},
      {R"({"portfolio_policy": {"other": 1}, "max_active_symbols": 5})", "5"},
      {R"({"portfolio_policy": {"other": 1}})", "1"},
      {R"({"portfolio_policy": "x", "max_active_symbols": 5})", "5"},
      {R"({"portfolio_policy": [1], "max_active_symbols": 5})", "5"},
      {R"({"portfolio_policy": {"max_active_symbols": null}, "max_active_symbols": 5})", "null"},
  };
  // The expected text goes through J too, so "3" compares as the number 3 and "null" as a null
  // Value.
  for (const Case& c : cases) EXPECT_EQ(_get_pool_policy(J(c.pool), "max_active_symbols", 1), J(c.expected)) << c.pool;
  // A pool that is not a map is a TypeError, not a fallback to the default.
  EXPECT_THROW(_get_pool_policy(J("[1]"), "k", 1), TypeError);
}

TEST(Tables, MarketsAndPolicies) {
  EXPECT_EQ(DEFAULT_MARKET_CONFIGS().at("US").at("currency"), "USD");
  EXPECT_EQ(DEFAULT_MARKET_CONFIGS().at("US").at("min_avg_turnover_20d"), 20000000);
  EXPECT_EQ(DEFAULT_MARKET_CONFIGS().at("CN").at("min_avg_turnover_20d"), 50000000);
  EXPECT_EQ(DEFAULT_PORTFOLIO_POLICIES().at("aggressive"), J(R"({"base_position_pct": 0.4, "max_position_pct": 0.9})"));
  // Pins that iteration over the policy table starts at the conservative entry.
  EXPECT_EQ(DEFAULT_PORTFOLIO_POLICIES().begin().key(), "conservative");
}

// ---- records ----------------------------------------------------------------------------------

TEST(Records, NewAccount) {
  // The cash of 100000.004 is stored as 100000.0, so the opening amount is rounded to two places.
  // Equity starts equal to that rounded cash.
  const Value a = _new_account("CN", "CNY", 100000.004, "2025-01-02");
  // Compares the whole new record, including the null last_processed_date and every empty list and
  // map.
  EXPECT_EQ(a.dump(),
            J(R"({"account_id": "CN-PAPER-GRID-001", "market": "CN", "currency": "CNY", "created_at": "2025-01-02",
                 "last_processed_date": null, "cash": 100000.0, "reserved_cash": 0.0, "market_value": 0.0,
                 "equity": 100000.0, "holdings": {}, "active_plans": {}, "pending_operations": [],
                 "operation_history_tail": [], "applied_report_ids": [], "processed_dates": []})")
                .dump());
}

TEST(Records, OperationIds) {
  // The id is market, symbol, date without its dashes, action and a sequence number zero-padded to
  // three digits.
  EXPECT_EQ(_operation_id("CN", "510300", "2025-01-10", "BUILD_BASE_POSITION", 1),
            "CN-510300-20250110-BUILD_BASE_POSITION-001");
  EXPECT_EQ(_operation_id("CN", "510300", "2025-01-10", "X", 12), "CN-510300-20250110-X-012");
  // A sequence past three digits is written in full, not truncated.
  EXPECT_EQ(_operation_id("CN", "510300", "2025-01-10", "X", 1234), "CN-510300-20250110-X-1234");
  EXPECT_EQ(_operation_id("CN", "510300", "20250110", "X", 1), "CN-510300-20250110-X-001");
  // Only dashes are removed from the date, so a slash-separated date appears unchanged in the id.
  EXPECT_EQ(_operation_id("CN", "510300", "2025/01/10", "X", 1), "CN-510300-2025/01/10-X-001");
}

// With a limit of 3, appending a fourth entry drops the oldest, leaving entries 2, 3 and 4.
TEST(Records, HistoryKeepsTheNewestCopies) {
  Value a = _new_account("CN", "CNY", 1000, "2025-01-02");
  for (int i = 1; i <= 3; ++i) _append_history(a, Value{{"n", i}}, 3);
  Value op{{"n", 4}};
  _append_history(a, op, 3);
  // Changing op after the append leaves the stored entry at 4, so the history holds its own copy.
  op["n"] = 99;
  EXPECT_EQ(a["operation_history_tail"], J(R"([{"n": 2}, {"n": 3}, {"n": 4}])"));
  Value bare = Value::object();
  // An account map without operation_history_tail fails with KeyError instead of creating the
  // list.
  EXPECT_THROW(_append_history(bare, op, 3), KeyError);
}

// ---- execution reports ------------------------------------------------------------------------

Value pending_op(const char* id, const char* side, int qty, const char* extra_context = "{}") {
  // Builds a PENDING_EXECUTION operation for 510300 in the CN paper account. The action follows
  // the side, with BUILD_BASE_POSITION for BUY and EXIT_RISK for anything else. extra_context
  // becomes grid_context, so a test can pass a lot_id or target_level through it.
  Value op{{"operation_id", id},
           {"account_id", "CN-PAPER-GRID-001"},
           {"market", "CN"},
           {"symbol", "510300"},
           {"name", "沪深300ETF"},
           {"asof_date", "2025-01-10"},
           {"action", std::string(side) == "BUY" ? "BUILD_BASE_POSITION" : "EXIT_RISK"},
           {"status", "PENDING_EXECUTION"},
           {"priority", 1},
           {"reason", "r"},
           {"trigger", Value{{"type", "PLAN_OPEN"}, {"price", 1.0}, {"source", "grid_plan"}}},
           {"order", Value{{"side", side}, {"order_type", "EXTERNAL"}, {"qty", qty}, {"estimated_cash", 1.0},
                           {"currency", "CNY"}, {"lot_size", 100}}},
           {"grid_context", J(extra_context)},
           {"risk_flags", Value::array()}};
  return op;
}

// A fresh CN account holding the given operations in pending_operations, with 10000 in cash unless
// a test asks for more.
Value account_with(std::initializer_list<Value> pending, double cash = 10000.0) {
  Value a = _new_account("CN", "CNY", cash, "2025-01-02");
  for (const Value& p : pending) a["pending_operations"].push_back(p);
  return a;
}

// A grid plan for 510300 with no lots and no waiting take-profits. Its levels are the candidates
// for a bought lot's target level.
Value plan_record(const char* levels = "[0.95, 1.0, 1.05, 1.1]") {
  return Value{{"plan_id", "CN-510300-20250110-GRID"}, {"symbol", "510300"}, {"levels", J(levels)},
               {"active_lots", Value::array()}, {"pending_operations", Value::array()}};
}

// Buys 100 at 1.0 with fee 5. Cash is 10000 - 100 - 5 = 9895, and avg_cost is (100 + 5) / 100 =
// 1.05, so the fee is folded into the cost.
TEST(Reports, BuyFillBooksCashHoldingLotAndTakeProfit) {
  Value a = account_with({pending_op("B1", "BUY", 100)});
  a["active_plans"]["510300"] = plan_record();
  const Value applied = _apply_execution_reports(
      a, J(R"([{"operation_id": "B1", "status": "filled", "filled_qty": 100, "filled_price": 1.0, "fee": 5,
                "executed_at": "2025-01-13 10:00:00", "external_order_id": "X9"}])"),
      500);
  EXPECT_DOUBLE_EQ(a["cash"].get<double>(), 9895.0);
  EXPECT_EQ(a["holdings"]["510300"]["qty"], 100);
  EXPECT_DOUBLE_EQ(a["holdings"]["510300"]["avg_cost"].get<double>(), 1.05);
  ASSERT_EQ(applied.size(), 1u);
  // The report's lower-case "filled" comes back upper-cased in the applied operation.
  EXPECT_EQ(applied[0]["status"], "FILLED");
  EXPECT_EQ(applied[0]["execution"],
            J(R"({"external_order_id": "X9", "filled_qty": 100, "filled_price": 1.0, "fee": 5,
                  "executed_at": "2025-01-13 10:00:00"})"));
  EXPECT_TRUE(a["pending_operations"].empty());
  EXPECT_EQ(a["operation_history_tail"][0]["status"], "FILLED");
  const Value& lot = a["active_plans"]["510300"]["active_lots"][0];
  EXPECT_EQ(lot["lot_id"], "510300-LOT-1");
  EXPECT_EQ(lot["buy_date"], "2025-01-13 10:00:00");
  // The lot's target is the first plan level strictly above the fill price, 1.05 for a fill at
  // 1.0.
  EXPECT_DOUBLE_EQ(lot["target_level"].get<double>(), 1.05);  // 1.00 is not strictly above
  const Value& tp = a["active_plans"]["510300"]["pending_operations"][0];
  // The take-profit id takes its date from executed_at and its sequence from the lot number, 1.
  EXPECT_EQ(tp["operation_id"], "CN-510300-20250113-PLACE_SELL_ORDER-001");
  EXPECT_EQ(tp["asof_date"], "2025-01-13");
  EXPECT_EQ(tp["status"], "PENDING_TRIGGER");
  EXPECT_EQ(tp["priority"], 2);
  // The take-profit's estimated cash is its 100 units at the 1.05 target.
  EXPECT_DOUBLE_EQ(tp["order"]["estimated_cash"].get<double>(), 105.0);
  EXPECT_EQ(tp["grid_context"]["plan_id"], "CN-510300-20250110-GRID");
  // A final fill is remembered under the bare operation id.
  EXPECT_EQ(a["applied_report_ids"], J(R"(["B1"])"));
}

// Each case gives a grid_context, a fill price and the target level the new lot must get.
TEST(Reports, TargetLevels) {
  struct Case {
    const char* context;
    double price;
    double target;
  };
  // At 1.12 no level is above the price, so the target is the price times 1.05. At 0.97 the next
  // level up, 1.0, is used. A target_level in grid_context overrides both.
  const Case cases[] = {{"{}", 1.12, 1.12 * 1.05}, {"{}", 0.97, 1.0}, {R"({"target_level": 1.3})", 1.0, 1.3}};
  for (const Case& c : cases) {
    Value a = account_with({pending_op("B1", "BUY", 100, c.context)});
    a["active_plans"]["510300"] = plan_record();
    // The upper-case FILLED status and no fee or executed_at are the minimal fields a booked fill
    // needs here.
    Value r = J(R"([{"operation_id": "B1", "status": "FILLED", "filled_qty": 100}])");
    r[0]["filled_price"] = c.price;
    _apply_execution_reports(a, r, 500);
    EXPECT_DOUBLE_EQ(a["active_plans"]["510300"]["active_lots"][0]["target_level"].get<double>(), c.target) << c.price;
  }
}

// Three lots already exist, one of them CLOSED, so the new lot becomes number 4. Lot numbering
// counts every lot whatever its status.
TEST(Reports, FourthLotNumbering) {
  Value a = account_with({pending_op("B1", "BUY", 100)});
  a["active_plans"]["510300"] = plan_record();
  // The first pushed lot is CLOSED (i is 0) and the other two are OPEN.
  for (int i = 0; i < 3; ++i) a["active_plans"]["510300"]["active_lots"].push_back(Value{{"status", i ? "OPEN" : "CLOSED"}});
  _apply_execution_reports(a, J(R"([{"operation_id": "B1", "status": "FILLED", "filled_qty": 100, "filled_price": 1.0}])"), 500);
  EXPECT_EQ(a["active_plans"]["510300"]["active_lots"][3]["lot_id"], "510300-LOT-4");
  // No executed_at: the operation's own date names the take-profit.
  EXPECT_EQ(a["active_plans"]["510300"]["pending_operations"][0]["operation_id"],
            "CN-510300-20250110-PLACE_SELL_ORDER-004");
}

// Sells 150 of a 300-unit holding at 2.0 with fee 1.5, once with a lot_id in grid_context and once
// without.
TEST(Reports, SellsCloseTheirLotOrEveryOpenLot) {
  const auto setup = [](const char* context) {
    Value a = account_with({pending_op("S1", "SELL", 150, context)});
    a["holdings"]["510300"] = Value{{"symbol", "510300"}, {"name", "n"}, {"qty", 300}, {"avg_cost", 1.0}};
    Value plan = plan_record();
    plan["active_lots"] = J(R"([{"lot_id": "510300-LOT-1", "qty": 100, "open_qty": 100, "status": "OPEN"},
                                {"lot_id": "510300-LOT-2", "qty": 200, "open_qty": 200, "status": "OPEN"},
                                {"lot_id": "510300-LOT-3", "qty": 100, "open_qty": 0, "status": "CLOSED"}])");
    a["active_plans"]["510300"] = plan;
    _apply_execution_reports(a, J(R"([{"operation_id": "S1", "status": "FILLED", "filled_qty": 150,
                                       "filled_price": 2.0, "fee": 1.5, "executed_at": "2025-01-15"}])"),
                             500);
    return a;
  };
  // With a lot_id, only that lot is closed and stamped, here LOT-3, which was already CLOSED. The
  // two open lots stay OPEN.
  Value one = setup(R"({"lot_id": "510300-LOT-3"})");
  const Value& lots1 = one["active_plans"]["510300"]["active_lots"];
  EXPECT_EQ(lots1[0]["status"], "OPEN");
  EXPECT_EQ(lots1[2]["sell_date"], "2025-01-15");  // closed again, whatever it was
  // Cash rises by 150 × 2.0 minus the fee. The sold units leave the holding, but avg_cost stays
  // 1.0 because a sale does not reprice the remainder.
  EXPECT_DOUBLE_EQ(one["cash"].get<double>(), 10000.0 + 300.0 - 1.5);
  EXPECT_EQ(one["holdings"]["510300"]["qty"], 150);
  EXPECT_DOUBLE_EQ(one["holdings"]["510300"]["avg_cost"].get<double>(), 1.0);

  // Without a lot_id, the 150 sold units are taken from open lots in order. LOT-1 gives all its
  // 100 and closes, and LOT-2 gives 50 and keeps 50 open. The lot already CLOSED is not touched.
  Value all = setup("{}");
  const Value& lots = all["active_plans"]["510300"]["active_lots"];
  EXPECT_EQ(lots[0]["status"], "CLOSED");
  EXPECT_EQ(lots[0]["open_qty"], 0);
  EXPECT_EQ(lots[1]["open_qty"], 50);
  EXPECT_DOUBLE_EQ(lots[1]["sell_price"].get<double>(), 2.0);
  EXPECT_FALSE(lots[2].contains("sell_price"));
}

// Selling every unit leaves a zero-quantity holding with its avg_cost reset from 1.3 to 0.0.
TEST(Reports, SellToZeroResetsTheCost) {
  Value a = account_with({pending_op("S1", "SELL", 100)});
  a["holdings"]["510300"] = Value{{"symbol", "510300"}, {"name", "n"}, {"qty", 100}, {"avg_cost", 1.3}};
  _apply_execution_reports(a, J(R"([{"operation_id": "S1", "status": "FILLED", "filled_qty": 100, "filled_price": 1.0}])"), 500);
  EXPECT_EQ(a["holdings"]["510300"]["qty"], 0);
  EXPECT_EQ(a["holdings"]["510300"]["avg_cost"], 0.0);
}

// A partial fill of 300 out of 1000 re-queues the operation with its remaining 700 as
// PENDING_EXECUTION. The report is remembered under the id joined to its executed_at.
TEST(Reports, PartialFillRemainderIsBookedWhenItFills) {
  Value a = account_with({pending_op("B1", "BUY", 1000)}, 100000.0);
  const Value part = J(R"([{"operation_id": "B1", "status": "PARTIALLY_FILLED", "filled_qty": 300,
                            "filled_price": 1.0, "executed_at": "2025-01-13"}])");
  _apply_execution_reports(a, part, 500);
  EXPECT_EQ(a["operation_history_tail"][0]["status"], "PARTIALLY_FILLED");
  ASSERT_EQ(a["pending_operations"].size(), 1u);
  EXPECT_EQ(a["pending_operations"][0]["order"]["qty"], 700);
  EXPECT_EQ(a["pending_operations"][0]["status"], "PENDING_EXECUTION");
  EXPECT_EQ(a["applied_report_ids"], J(R"(["B1@2025-01-13"])"));

  // The same partial report again changes nothing; a second partial and the final fill book.
  _apply_execution_reports(a, part, 500);
  EXPECT_EQ(a["holdings"]["510300"]["qty"], 300);
  // A second partial of 200 at 1.0 and a final 500 at 2.0 complete the 1000 units. Cash falls by
  // 300 + 200 at 1.0 and 500 at 2.0, that is 1500.
  _apply_execution_reports(a, J(R"([{"operation_id": "B1", "status": "PARTIALLY_FILLED", "filled_qty": 200,
                                     "filled_price": 1.0, "executed_at": "2025-01-14"},
                                    {"operation_id": "B1", "status": "FILLED", "filled_qty": 500,
                                     "filled_price": 2.0, "executed_at": "2025-01-15"}])"),
                           500);
  EXPECT_EQ(a["holdings"]["510300"]["qty"], 1000);
  EXPECT_DOUBLE_EQ(a["cash"].get<double>(), 100000.0 - 500.0 - 1000.0);
  EXPECT_TRUE(a["pending_operations"].empty());
  EXPECT_EQ(a["applied_report_ids"], J(R"(["B1@2025-01-13", "B1@2025-01-14", "B1"])"));
  // A final report of an id already closed is skipped.
  const Value again = _apply_execution_reports(
      a, J(R"([{"operation_id": "B1", "status": "FILLED", "filled_qty": 500, "filled_price": 2.0}])"), 500);
  EXPECT_TRUE(again.empty());
}

// Each case gives a report overlay, the operation's side and text the error message must contain.
TEST(Reports, RefusedBeforeAnythingChanges) {
  struct Case {
    const char* report;
    const char* side;
    const char* words;  // expected in the message
  };
  // An unknown or missing status, a partial fill without executed_at, a zero quantity, more than
  // the 100 ordered, and a price that is not positive and finite are all refused. A negative or
  // non-finite fee, an executed_at that is not a date, and a 100-unit sell against the 60 held are
  // refused as well.
  const Case cases[] = {
      {R"({"status": "DONE"})", "BUY", "unsupported execution report status: 'DONE'"},
      {R"({})", "BUY", "unsupported execution report status: ''"},
      {R"({"status": "PARTIALLY_FILLED", "filled_qty": 1, "filled_price": 1.0})", "BUY", "executed_at"},
      {R"({"status": "FILLED", "filled_qty": 0, "filled_price": 1.0})", "BUY", "filled_qty (0) must be positive"},
      {R"({"status": "FILLED", "filled_qty": 101, "filled_price": 1.0})", "BUY", "no greater than operation qty (100)"},
      {R"({"status": "FILLED", "filled_qty": 100, "filled_price": 0})", "BUY", "B1: filled_price"},
      {R"({"status": "FILLED", "filled_qty": 100, "filled_price": -1.0})", "BUY", "B1: filled_price"},
      {R"({"status": "FILLED", "filled_qty": 100, "filled_price": "inf"})", "BUY", "B1: filled_price"},
      {R"({"status": "FILLED", "filled_qty": 100, "filled_price": "nan"})", "BUY", "B1: filled_price"},
      {R"({"status": "FILLED", "filled_qty": 100, "filled_price": 1.0, "fee": -0.01})", "BUY", "B1: fee"},
      {R"({"status": "FILLED", "filled_qty": 100, "filled_price": 1.0, "fee": "nan"})", "BUY", "B1: fee"},
      {R"({"status": "FILLED", "filled_qty": 100, "filled_price": 1.0, "executed_at": "soon"})", "BUY", "B1: executed_at"},
      {R"({"status": "FILLED", "filled_qty": 100, "filled_price": 1.0})", "SELL", "exceeds the held quantity 60"},
  };
  for (const Case& c : cases) {
    Value a = account_with({pending_op("B1", c.side, 100)});
    // Every case gets a 60-unit holding so that the SELL case can exceed it.
    a["holdings"]["510300"] = Value{{"symbol", "510300"}, {"name", "n"}, {"qty", 60}, {"avg_cost", 1.0}};
    // Snapshot used at the end of the loop to show that a refused list leaves the account
    // untouched.
    const Value before = a;
    Value report = J(c.report);
    report["operation_id"] = "B1";
    try {
      _apply_execution_reports(a, Value::array({report}), 500);
      // Reached only when no error was raised, which fails the case.
      ADD_FAILURE() << c.report;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
    // Validation runs before any booking, so cash, holdings, pending operations and remembered ids
    // must all be as before.
    EXPECT_EQ(a, before) << c.report;
  }
}

TEST(Reports, SkipsAndClosingStatuses) {
  Value a = account_with({pending_op("B1", "BUY", 100), pending_op("B2", "BUY", 100)});
  // Reports with an unknown, missing or empty id are skipped, including an unknown partial fill. A
  // lower-case "cancelled" closes B1 and ignores its filled_qty of 7.9. The later FILLED report of
  // B1 is then skipped because B1 is no longer pending.
  const Value applied = _apply_execution_reports(
      a, J(R"([{"operation_id": "NOPE", "status": "FILLED"}, {"status": "FILLED"}, {"operation_id": ""},
              {"operation_id": "NOPE", "status": "PARTIALLY_FILLED", "filled_qty": 1, "filled_price": 1.0},
              {"operation_id": "B1", "status": "cancelled", "filled_qty": 7.9},
              {"operation_id": "B1", "status": "FILLED", "filled_qty": 100, "filled_price": 1.0}])"),
      500);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["status"], "CANCELLED");
  // No fill was booked, so cash stays 10000 and only B2 is still pending.
  EXPECT_EQ(a["cash"], 10000.0);
  EXPECT_EQ(a["pending_operations"].size(), 1u);
  EXPECT_EQ(a["applied_report_ids"], J(R"(["B1"])"));  // unknown ids are not recorded
  // A report that is not a map fails the whole call with TypeError.
  EXPECT_THROW(_apply_execution_reports(a, J("[1]"), 500), TypeError);
}

TEST(Reports, AppliedIdsNewestKept) {
  Value a = account_with({pending_op("C", "BUY", 1), pending_op("A", "BUY", 1), pending_op("B", "BUY", 1)});
  // Cash of 10.004 comes out as 10.0, so applying reports also rounds the account's cash to two
  // places.
  a["cash"] = 10.004;
  a["applied_report_ids"] = J(R"(["Z"])");
  // A limit of 2 caps both the remembered report ids and the history tail.
  _apply_execution_reports(a, J(R"([{"operation_id": "C", "status": "EXPIRED"}, {"operation_id": "A", "status": "REJECTED"},
                                    {"operation_id": "B", "status": "CANCELLED"}])"),
                           2);
  // The newest two by the order applied, not the two that sort last.
  EXPECT_EQ(a["applied_report_ids"], J(R"(["A", "B"])"));
  EXPECT_EQ(a["operation_history_tail"].size(), 2u);
  EXPECT_EQ(a["cash"], 10.0);
  // A limit of 0 is refused with ValueError, even for an empty report list.
  EXPECT_THROW(_apply_execution_reports(a, Value::array(), 0), ValueError);
}

// The key of a partial fill whose remainder still waits is kept however many reports follow,
// so the broker's resend of it is recognised.
TEST(Reports, PendingRemainderKeysOutliveTheCut) {
  // The limit of 1 is smaller than the number of reports that follow P's partial fill.
  Value a = account_with({pending_op("P", "BUY", 300), pending_op("X1", "BUY", 1), pending_op("X2", "BUY", 1)});
  const Value part = J(R"([{"operation_id": "P", "status": "PARTIALLY_FILLED", "filled_qty": 100,
                            "filled_price": 1.0, "executed_at": "2025-01-09"}])");
  _apply_execution_reports(a, part, 1);
  _apply_execution_reports(a, J(R"([{"operation_id": "X1", "status": "CANCELLED"}, {"operation_id": "X2", "status": "CANCELLED"}])"), 1);
  // P's key survives next to X2 although the limit is one, because P's remainder is still pending.
  // X1's key was trimmed.
  EXPECT_EQ(a["applied_report_ids"], J(R"(["P@2025-01-09", "X2"])"));
  // Resending the partial books nothing, and the holding stays at 100.
  EXPECT_TRUE(_apply_execution_reports(a, part, 1).empty());
  EXPECT_EQ(a["holdings"]["510300"]["qty"], 100);
  // Once the remainder is closed, its keys are trimmed like any other.
  _apply_execution_reports(a, J(R"([{"operation_id": "P", "status": "FILLED", "filled_qty": 200, "filled_price": 1.0}])"), 1);
  // After the final fill of the other 200, only the bare id "P" is kept under the limit of one.
  EXPECT_EQ(a["applied_report_ids"], J(R"(["P"])"));
  // The old partial, resent again, is still not booked, so the holding is exactly the 300 ordered.
  EXPECT_TRUE(_apply_execution_reports(a, part, 1).empty());
  EXPECT_EQ(a["holdings"]["510300"]["qty"], 300);
}

// Many runs with a history of two, each run's ids sorting before every older one; the broker
// sends each run's new fills and resends everything it sent before. Cash and units follow a
// ledger of the distinct fills only.
TEST(Reports, ResentReportsOverManyRunsBookOnce) {
  // Thirty BUY operations, each for 300 units, named OP-900 down to OP-871 so that each run's id
  // sorts before every older one. They alternate between two symbols.
  const int runs = 30;
  Value a = account_with({}, 1000000.0);
  for (int k = 0; k < runs; ++k) {
    a["pending_operations"].push_back(pending_op(("OP-" + std::to_string(900 - k)).c_str(), "BUY", 300));
    a["pending_operations"].back()["symbol"] = k % 2 ? "159915" : "510300";
  }
  Value sent = Value::array();
  double ledger_cash = 1000000.0;
  std::map<std::string, std::int64_t> ledger_units;
  // Records one report in the list sent to the broker, and applies its cost plus the 0.5 fee and
  // its units to the independent ledger. executed_at is the day run + 1, zero-padded, so each
  // run's partial of an operation has its own key.
  const auto fill = [&](int k, const char* status, int qty, double price, int run) {
    const std::string id = "OP-" + std::to_string(900 - k);
    Value r{{"operation_id", id}, {"status", status}, {"filled_qty", qty}, {"filled_price", price}, {"fee", 0.5},
            {"executed_at", "2025-01-" + std::string(run < 9 ? "0" : "") + std::to_string(run + 1)}};
    sent.push_back(r);
    ledger_cash -= price * qty + 0.5;
    ledger_units[k % 2 ? "159915" : "510300"] += qty;
  };
  // Each operation is filled 100 units per run over three runs: a partial at 1.25, a partial at
  // 1.5 and the final fill at 2.0.
  for (int run = 0; run < runs; ++run) {
    fill(run, "PARTIALLY_FILLED", 100, 1.25, run);               // a third of today's operation
    if (run >= 1) fill(run - 1, "PARTIALLY_FILLED", 100, 1.5, run);  // a second third of yesterday's
    if (run >= 2) fill(run - 2, "FILLED", 100, 2.0, run);            // the rest of the day before
    // The whole history of reports is resent each run with a limit of two remembered ids, so
    // duplicate detection must not depend on the trimmed list alone.
    _apply_execution_reports(a, sent, 2);  // everything ever sent, this run's reports last
    // Rounded to two places each run to match the rounding the account applies to its own cash.
    ledger_cash = round_half_even(ledger_cash, 2);
    ASSERT_DOUBLE_EQ(a["cash"].get<double>(), ledger_cash) << "run " << run;
    for (const auto& [sym, units] : ledger_units) ASSERT_EQ(a["holdings"][sym]["qty"], units) << "run " << run;
  }
  // After the last run, only the two newest operations, still awaiting their later thirds, remain
  // pending.
  EXPECT_EQ(a["pending_operations"].size(), 2u);
}

// Damaged accounts and hostile reports are refused with the field named, before anything
// changes, by the booking step and by the run, which leaves the caller's account as it was.
TEST(Reports, HostileReportsAndAccountsAreRefused) {
  // The base report: a complete fill of B1's 100 units at 1.0, which each case overlays.
  const char* fill = R"({"status": "FILLED", "filled_qty": 100, "filled_price": 1.0})";
  struct Case {
    const char* account;  // laid over the account, key by key
    const char* report;   // laid over a fill of B1
    const char* side;
    const char* kind;
    const char* words;
  };
  // A fill at 1e308 overflows the buy's cost and the sell's proceeds. Other cases use
  // near-overflow cash, a last price that makes equity infinite, or a plan level that makes
  // take-profit cash infinite. The rest are wrong JSON types, a side other than upper-case BUY or
  // SELL, non-finite or non-numeric cash and equity, fractional or negative quantities, a negative
  // last price, a cost product that overflows, and containers of the wrong kind.
  const Case cases[] = {
      {"{}", R"({"filled_price": 1e308})", "BUY", "ValueError", "B1: booking it would make the cost not a finite"},
      {"{}", R"({"filled_price": 1e308})", "SELL", "ValueError", "B1: booking it would make the cash not a finite"},
      {R"({"cash": -1e308})", R"({"filled_price": 1e306})", "BUY", "ValueError", "the cash not a finite"},
      {R"({"holdings": {"510300": {"qty": 100, "avg_cost": 1.0, "last_price": 1e306}}})", "{}", "BUY", "ValueError",
       "the equity not a finite"},
      {R"({"active_plans": {"510300": {"levels": [1e307]}}})", "{}", "BUY", "ValueError", "take-profit cash not a finite"},
      {"{}", R"({"filled_price": true})", "BUY", "TypeError", "filled_price"},
      {"{}", R"({"filled_qty": true})", "BUY", "TypeError", "filled_qty"},
      {"{}", R"({"fee": false})", "BUY", "TypeError", "fee"},
      {"{}", R"({"filled_price": [1.0]})", "BUY", "TypeError", "filled_price"},
      {"{}", R"({"executed_at": 20250113})", "BUY", "TypeError", "executed_at"},
      {"{}", "{}", "buy", "ValueError", "order side of operation B1 must be 'BUY' or 'SELL', got buy"},
      {"{}", "{}", "HOLD", "ValueError", "order side of operation B1"},
      {R"({"cash": "nan"})", "{}", "BUY", "ValueError", "cash must be a finite number"},
      {R"({"cash": "inf"})", "{}", "BUY", "ValueError", "cash must be a finite number"},
      {R"({"cash": true})", "{}", "BUY", "TypeError", "cash must be a number"},
      {R"({"equity": null})", "{}", "BUY", "TypeError", "equity must be a number"},
      {R"({"holdings": {"510300": {"qty": 1.5, "avg_cost": 1.0}}})", "{}", "BUY", "ValueError", "holdings.510300.qty"},
      {R"({"holdings": {"510300": {"qty": -100, "avg_cost": 1.0}}})", "{}", "BUY", "ValueError", "holdings.510300.qty"},
      {R"({"holdings": {"510300": {"qty": 100, "avg_cost": 1.0, "last_price": -0.5}}})", "{}", "BUY", "ValueError",
       "holdings.510300.last_price must not be negative"},
      {R"({"holdings": {"510300": {"qty": 10000000000, "avg_cost": 1e300}}})", "{}", "BUY", "ValueError",
       "holdings.510300: qty times avg_cost"},
      {R"({"holdings": []})", "{}", "BUY", "TypeError", "holdings must be a map"},
      {R"({"holdings": {"510300": [1]}})", "{}", "BUY", "TypeError", "holdings.510300 must be a map"},
      {R"({"pending_operations": {}})", "{}", "BUY", "TypeError", "pending_operations must be a list"},
      {R"({"pending_operations": [1]})", "{}", "BUY", "TypeError", "pending_operations[] must be a map"},
      {R"({"active_plans": []})", "{}", "BUY", "TypeError", "active_plans must be a map"},
      {R"({"active_plans": {"510300": {"active_lots": {}}}})", "{}", "BUY", "TypeError",
       "active_plans.510300.active_lots must be a list"},
      {R"({"active_plans": {"510300": {"active_lots": [{"open_qty": 0.5}]}}})", "{}", "BUY", "ValueError",
       "active_plans.510300.active_lots[].open_qty"},
      {R"({"operation_history_tail": {}})", "{}", "BUY", "TypeError", "operation_history_tail must be a list"},
      {R"({"processed_dates": {}})", "{}", "BUY", "TypeError", "processed_dates must be a list"},
      {R"({"applied_report_ids": {}})", "{}", "BUY", "TypeError", "applied_report_ids must be a list"},
  };
  // The smallest pool, ETF list and market configuration the full advice run accepts, so that only
  // the damaged account or report can cause the failure.
  const Value pool = J(R"({"total_cash": 100000, "currency": "CNY"})");
  const Value etfs = Value::array();
  const Value config = J(R"({"etf_grid_tuning": {}})");
  for (const Case& c : cases) {
    Value a = account_with({pending_op("B1", c.side, 100)});
    a["holdings"]["510300"] = Value{{"symbol", "510300"}, {"name", "n"}, {"qty", 100}, {"avg_cost", 1.0}};
    const Value account_patch = J(c.account), report_patch = J(c.report);
    // Each key of the account overlay replaces that whole field of the account.
    for (const auto& [k, v] : account_patch.items()) a[k] = v;
    Value report = J(fill);
    for (const auto& [k, v] : report_patch.items()) report[k] = v;
    report["operation_id"] = "B1";
    const Value reports = Value::array({report});
    const Value before = a;
    // Runs a call that must throw. It checks that the error is of the expected kind and that its
    // message names the field in words.
    const auto expect_refused = [&](const std::function<void()>& call, const char* where) {
      try {
        call();
        ADD_FAILURE() << where << ": no error for " << c.account << " " << c.report;
      } catch (const TypeError& e) {
        EXPECT_STREQ(c.kind, "TypeError") << where << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << where << ": " << e.what();
      } catch (const ValueError& e) {
        EXPECT_STREQ(c.kind, "ValueError") << where << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << where << ": " << e.what();
      }
    };
    // First through the booking step alone, then through build_etf_grid_advice with the same
    // account and reports.
    expect_refused([&] { _apply_execution_reports(a, reports, 500); }, "booking");
    EXPECT_EQ(a, before) << c.account << " " << c.report;
    AdviceRequest rq;
    rq.market = "CN";
    rq.asof_date = "2025-01-20";
    rq.pool = &pool;
    rq.etfs = &etfs;
    rq.market_config = &config;
    rq.account_state = &a;
    rq.execution_reports = &reports;
    expect_refused([&] { build_etf_grid_advice(rq); }, "run");
    // The run reads the account through a pointer and must also leave it equal to the snapshot
    // after refusing.
    EXPECT_EQ(a, before) << c.account << " " << c.report;
  }
}

// A partial fill of the whole quantity is the complete fill: nothing is re-queued and later
// reports of the operation are skipped rather than failing the run.
TEST(Reports, PartialFillOfTheWholeQuantityCompletes) {
  // B1's partial fill covers all 100 units ordered, so it is booked as the complete fill.
  Value a = account_with({pending_op("B1", "BUY", 100), pending_op("B2", "BUY", 100)});
  const Value applied = _apply_execution_reports(
      a, J(R"([{"operation_id": "B1", "status": "PARTIALLY_FILLED", "filled_qty": 100, "filled_price": 1.0,
                "executed_at": "2025-01-13"},
               {"operation_id": "B1", "status": "PARTIALLY_FILLED", "filled_qty": 50, "filled_price": 1.0,
                "executed_at": "2025-01-14"},
               {"operation_id": "B2", "status": "FILLED", "filled_qty": 100, "filled_price": 2.0}])"),
      500);
  // The follow-up partial of 50 is skipped rather than refused, so only B1 and B2 are applied.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0]["status"], "FILLED");
  EXPECT_EQ(a["pending_operations"].size(), 0u);
  EXPECT_EQ(a["holdings"]["510300"]["qty"], 200);
  // 100 units at 1.0 for B1 and 100 at 2.0 for B2; the skipped 50 cost nothing.
  EXPECT_DOUBLE_EQ(a["cash"].get<double>(), 10000.0 - 100.0 - 200.0);
  // The complete partial is remembered under the bare id, like any final fill.
  EXPECT_EQ(a["applied_report_ids"], J(R"(["B1", "B2"])"));
}

// Operations are found by id however long the pending list: the later of two with one id, a
// re-queued remainder in place of its original, and the rest left in their order.
TEST(Reports, PendingFoundByIdKeepsTheOrder) {
  // Two pending operations share the id D. The first is renamed so that the test can tell the two
  // apart.
  Value first = pending_op("D", "BUY", 100);
  first["name"] = "first";
  Value a = account_with({pending_op("A", "BUY", 100), first, pending_op("B", "BUY", 300), pending_op("D", "BUY", 100),
                          pending_op("C", "BUY", 100)});
  const Value applied = _apply_execution_reports(
      a, J(R"([{"operation_id": "B", "status": "PARTIALLY_FILLED", "filled_qty": 100, "filled_price": 1.0,
                "executed_at": "2025-01-13"},
               {"operation_id": "D", "status": "CANCELLED"},
               {"operation_id": "B", "status": "PARTIALLY_FILLED", "filled_qty": 100, "filled_price": 1.0,
                "executed_at": "2025-01-14"}])"),
      500);
  ASSERT_EQ(applied.size(), 3u);
  // The cancelled D is the later one, which still carries the name pending_op gives it.
  EXPECT_EQ(applied[1]["name"], "沪深300ETF");  // the later "D"
  std::vector<std::string> ids;
  for (const Value& op : a["pending_operations"]) ids.push_back(op["operation_id"].get<std::string>() + ":" + op["order"]["qty"].dump());
  // B's remainder, 300 less two fills of 100, ends up last. The later D is gone, and A, the first
  // D and C keep their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"A:100", "D:100", "C:100", "B:100"}));
  EXPECT_EQ(a["pending_operations"][1]["name"], "first");
}

// ---- promotion and mark-to-market -------------------------------------------------------------

Value waiting(const char* side, double price, const char* action) {
  // The id joins the action with the shortest text of the trigger price, for example
  // PLACE_BUY_ORDER1.0. That lets a test find which trigger was promoted.
  return Value{{"operation_id", std::string(action) + shortest(price)},
               {"symbol", "510300"},
               {"action", action},
               {"status", "PENDING_TRIGGER"},
               {"trigger", Value{{"price", price}}},
               {"order", Value{{"side", side}}}};
}

// A BUY promotes when the close is at or below its trigger, and a SELL when the close is at or
// above it. A HOLD is never promoted.
TEST(Promotion, TriggersAtOrBeyondThePrice) {
  struct Case {
    const char* side;
    double trigger;
    double close;
    bool promoted;
  };
  const Case cases[] = {{"BUY", 1.0, 1.0, true},    {"BUY", 1.0, 1.001, false}, {"SELL", 1.05, 1.05, true},
                        {"SELL", 1.05, 1.049, false}, {"HOLD", 1.0, 1.0, false}};
  for (const Case& c : cases) {
    Value a = _new_account("CN", "CNY", 1000, "2025-01-02");
    // Every case uses the PLACE_SELL_ORDER action, so the check below also shows how a promotion
    // renames it.
    a["active_plans"]["510300"] = Value{{"pending_operations", Value::array({waiting(c.side, c.trigger, "PLACE_SELL_ORDER")})}};
    const Value out = _promote_triggered_operations(a, Value{{"510300", c.close}});
    EXPECT_EQ(out.size(), c.promoted ? 1u : 0u) << c.side << c.close;
    EXPECT_EQ(a["pending_operations"].size(), c.promoted ? 1u : 0u);
    if (c.promoted) {
      EXPECT_EQ(a["pending_operations"][0]["status"], "PENDING_EXECUTION");
      // A promoted SELL is renamed TAKE_PROFIT_SELL, and a promoted BUY keeps its action.
      EXPECT_EQ(a["pending_operations"][0]["action"], std::string(c.side) == "SELL" ? "TAKE_PROFIT_SELL" : "PLACE_SELL_ORDER");
    }
  }
}

TEST(Promotion, OrderCopiesAndMissingCloses) {
  Value a = _new_account("CN", "CNY", 1000, "2025-01-02");
  a["pending_operations"].push_back(Value{{"operation_id", "OLD"}});
  a["active_plans"]["510300"] = Value{{"pending_operations", Value::array({waiting("BUY", 1.0, "PLACE_BUY_ORDER"),
                                                                           waiting("BUY", 0.5, "PLACE_BUY_ORDER"),
                                                                           waiting("BUY", 0.9, "PLACE_BUY_ORDER")})}};
  a["active_plans"]["159915"] = Value{{"pending_operations", Value::array({waiting("BUY", 9.0, "PLACE_BUY_ORDER")})}};
  // At a close of 0.9, the BUY triggers at 1.0 and 0.9 fire and the one at 0.5 waits. 159915 has
  // no close, so its trigger is not checked.
  const Value out = _promote_triggered_operations(a, Value{{"510300", 0.9}});
  ASSERT_EQ(out.size(), 2u);
  // Promoted operations are appended after the existing OLD entry, in the plan's order.
  EXPECT_EQ(a["pending_operations"][1]["operation_id"], "PLACE_BUY_ORDER1.0");
  EXPECT_EQ(a["pending_operations"][2]["operation_id"], "PLACE_BUY_ORDER0.9");
  EXPECT_EQ(a["active_plans"]["510300"]["pending_operations"].size(), 1u);
  EXPECT_EQ(a["active_plans"]["159915"]["pending_operations"].size(), 1u);
  // Changing the account's copy leaves the returned list unchanged, so the two hold separate
  // copies.
  a["pending_operations"][1]["status"] = "X";
  EXPECT_EQ(out[0]["status"], "PENDING_EXECUTION");
}

TEST(MarkToMarket, ValuesAndHoldingDays) {
  Value a = _new_account("CN", "CNY", 1000.0, "2025-01-02");
  // A has a null last price to be replaced by its close. B and C have no units, but only B keeps a
  // plan. D has no holding_days yet and a price that rounds.
  a["holdings"] = J(R"({"A": {"qty": 200, "last_price": null, "holding_days": 4},
                        "B": {"qty": 0, "last_price": 2.0, "holding_days": 4},
                        "C": {"qty": 0, "last_price": 2.0, "holding_days": 4},
                        "D": {"qty": 3, "last_price": 0.3333335}})");
  a["active_plans"]["B"] = Value::object();
  _mark_to_market(a, J(R"({"A": 1.5, "D": 0.3333335})"));
  // 200 units at the 1.5 close give 300.0.
  EXPECT_EQ(a["holdings"]["A"]["market_value"], 300.0);
  EXPECT_EQ(a["holdings"]["A"]["holding_days"], 5);
  EXPECT_EQ(a["holdings"]["B"]["holding_days"], 5);  // plan alive
  // A holding with no units and no active plan has its day count reset to 0.
  EXPECT_EQ(a["holdings"]["C"]["holding_days"], 0);
  EXPECT_EQ(a["holdings"]["D"]["holding_days"], 1);
  // 3 × 0.3333335 = 1.0000005, stored rounded as 1.0.
  EXPECT_DOUBLE_EQ(a["holdings"]["D"]["market_value"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(a["market_value"].get<double>(), 301.0);
  // Equity is the 1000 cash plus the 301 market value.
  EXPECT_DOUBLE_EQ(a["equity"].get<double>(), 1301.0);
  Value empty = _new_account("CN", "CNY", 10.006, "2025-01-02");
  empty["cash"] = 10.006;
  _mark_to_market(empty, Value::object());
  // With no holdings, equity is the cash 10.006 rounded to 10.01.
  EXPECT_EQ(empty["equity"], 10.01);
  EXPECT_EQ(empty["market_value"], 0.0);
}

// ---- exit sells -------------------------------------------------------------------------------

TEST(ExitSell, SellsTheHoldingAndReplacesItsPending) {
  // Exit-sells a 300-unit SPY holding last priced at 10.0. Three operations are already in ops,
  // and pending_operations holds one SPY entry, one QQQ entry and one entry without a symbol.
  Value a = _new_account("US", "USD", 1000, "2025-01-02");
  a["holdings"]["SPY"] = J(R"({"qty": 300, "last_price": 10.0, "name": "S&P"})");
  a["active_plans"]["SPY"] = J(R"({"active_lots": [{"status": "OPEN", "open_qty": 100}, {"status": "CLOSED"}]})");
  a["pending_operations"] = J(R"([{"symbol": "SPY", "n": 1}, {"symbol": "QQQ", "n": 2}, {"n": 3}])");
  Value ops = J("[1, 2, 3]");
  _execute_sell_position(a, "SPY", Value::object(), 0.5, 0.001, "2025-01-10", "US", "USD", "why", "EXIT_RISK", ops,
                         "PAPER_ACCOUNT");
  ASSERT_EQ(ops.size(), 4u);
  const Value& op = ops[3];
  // The sequence 004 is one past the three operations already in ops.
  EXPECT_EQ(op["operation_id"], "US-SPY-20250110-EXIT_RISK-004");
  EXPECT_EQ(op["name"], "S&P");
  EXPECT_EQ(op["status"], "PENDING_EXECUTION");
  // The trigger is the last price less the 0.001 rate: 10 × 0.999 = 9.99.
  EXPECT_DOUBLE_EQ(op["trigger"]["price"].get<double>(), 9.99);
  // The estimated cash is the whole 300 units at the 9.99 trigger.
  EXPECT_DOUBLE_EQ(op["order"]["estimated_cash"].get<double>(), 2997.0);
  EXPECT_EQ(op["order"]["lot_size"], 100);
  EXPECT_FALSE(op.contains("grid_context"));
  EXPECT_EQ(op["risk_flags"], J(R"(["EXIT_RISK"])"));
  // The OPEN lot is closed at the trigger price with no units left open. The already CLOSED lot is
  // not touched.
  EXPECT_DOUBLE_EQ(a["active_plans"]["SPY"]["active_lots"][0]["sell_price"].get<double>(), 9.99);
  EXPECT_EQ(a["active_plans"]["SPY"]["active_lots"][0]["open_qty"], 0);
  EXPECT_FALSE(a["active_plans"]["SPY"]["active_lots"][1].contains("sell_price"));
  // The SPY pending entry is replaced, the QQQ entry and the entry without a symbol stay, and the
  // new sell is appended last.
  ASSERT_EQ(a["pending_operations"].size(), 3u);
  EXPECT_EQ(a["pending_operations"][0]["n"], 2);
  EXPECT_EQ(a["pending_operations"][1]["n"], 3);
  EXPECT_EQ(a["pending_operations"][2], op);
  // Rejecting the returned copy does not change the account's pending copy.
  ops[3]["status"] = "REJECTED";
  EXPECT_EQ(a["pending_operations"][2]["status"], "PENDING_EXECUTION");
}

TEST(ExitSell, NothingToSell) {
  struct Case {
    const char* holding;
    const char* closes;
    double lot_price;
  };
  // No holding, a holding with no units, and a holding with a zero last price each leave nothing
  // to sell. The lots are still closed, at the close, the last price or zero.
  const Case cases[] = {{"null", R"({"SPY": 4.0})", 4.0},
                        {R"({"qty": 0, "last_price": 5.0})", "{}", 5.0},
                        {R"({"qty": 100, "last_price": 0})", "{}", 0.0}};
  for (const Case& c : cases) {
    Value a = _new_account("US", "USD", 1000, "2025-01-02");
    if (!J(c.holding).is_null()) a["holdings"]["SPY"] = J(c.holding);
    a["active_plans"]["SPY"] = J(R"({"active_lots": [{"status": "OPEN"}]})");
    a["pending_operations"] = J(R"([{"symbol": "SPY"}])");
    Value ops = Value::array();
    _execute_sell_position(a, "SPY", J(c.closes), 0, 0, "2025-01-10", "US", "USD", "r", "EXIT_RISK", ops, "SIM_LIVE");
    // No operation is added, and the existing SPY pending entry is left in place.
    EXPECT_TRUE(ops.empty()) << c.holding;
    EXPECT_EQ(a["pending_operations"].size(), 1u);
    EXPECT_EQ(a["active_plans"]["SPY"]["active_lots"][0]["status"], "CLOSED");
    EXPECT_EQ(a["active_plans"]["SPY"]["active_lots"][0]["sell_price"], c.lot_price);
  }
  // A one-unit holding without a name or plan still sells. The symbol serves as the name, and the
  // SIM_LIVE mode marks the operation PROPOSED.
  Value a = _new_account("US", "USD", 1000, "2025-01-02");
  a["holdings"]["SPY"] = J(R"({"qty": 1})");
  Value ops = Value::array();
  _execute_sell_position(a, "SPY", J(R"({"SPY": 2.0})"), 0, 0, "2025-01-10", "US", "USD", "r", "EXIT_RISK", ops, "SIM_LIVE");
  EXPECT_EQ(ops[0]["status"], "PROPOSED");
  EXPECT_EQ(ops[0]["name"], "SPY");
}

// ---- score and calendar -----------------------------------------------------------------------

TEST(CandidateScore, Examples) {
  struct Case {
    const char* plan;
    double close;
    double score;
  };
  // An empty plan scores 25. A weekly timeframe lowers the score against daily (28.5 against 50 at
  // a 0.01 step), and the timeframe is read without regard to case. The trend state is matched
  // exactly, so a lower-case "right_confirmed" scores like an empty plan.
  const Case cases[] = {
      {R"({"context": {"recent_low": 1.0, "recent_high": 2.0}, "grid": {"net_step_return": 0.06},
          "timeframe": "weekly", "trend_state": "RIGHT_CONFIRMED"})", 1.25, 86.0},
      {"{}", 1.0, 25.0},
      {R"({"context": {"recent_low": 1.0, "recent_high": 2.0}})", 2.0, 10.0},
      {R"({"context": {"recent_low": 1.0, "recent_high": 2.0}})", 0.0, 15.0},
      {R"({"context": {"recent_low": 0, "recent_high": 100}})", 15.0, 40.0},
      {R"({"context": {"recent_low": 0, "recent_high": 100}})", 50.0, 40.0},
      {R"({"context": {"recent_low": 0, "recent_high": 100}})", 14.0, 39.0},
      {R"({"context": {"recent_low": 0, "recent_high": 100}})", 60.0, 34.0},
      {R"({"context": {"recent_low": 1.0, "recent_high": 1.0}})", 1.01, 10.0},
      {R"({"grid": {"net_step_return": 0.01}, "timeframe": "weekly"})", 1.0, 28.5},
      {R"({"grid": {"net_step_return": 0.01}, "timeframe": "daily"})", 1.0, 50.0},
      {R"({"grid": {"net_step_return": 0.01}, "timeframe": "WEEKLY"})", 1.0, 28.5},
      {R"({"grid": {"net_step_return": 0.01}, "timeframe": "monthly"})", 1.0, 50.0},
      {R"({"grid": {"net_step_return": 0.01}, "grid_timeframe": "daily"})", 1.0, 50.0},
      {R"({"grid": {"net_step_return": -0.01}})", 1.0, 25.0},
      {R"({"grid": {"net_step_return": 0.2}})", 1.0, 60.0},
      {R"({"trend_state": "STARTUP_PREHEAT"})", 1.0, 50.0},
      {R"({"trend_state": "BOTTOM_MATURE"})", 1.0, 50.0},
      {R"({"trend_state": "BOTTOM_WATCH"})", 1.0, 35.0},
      {R"({"trend_state": "BOTTOM_BUILDING"})", 1.0, 35.0},
      {R"({"trend_state": "right_confirmed"})", 1.0, 25.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(compute_candidate_score(J(c.plan), c.close), c.score) << c.plan << c.close;
  // A plan that is not a map is a TypeError.
  EXPECT_THROW(compute_candidate_score(J("[]"), 1.0), TypeError);
}

TEST(RebalanceDay, Calendar) {
  struct Case {
    const char* date;
    const char* freq;
    const char* day;
    bool yes;
  };
  // WEEKLY accepts an upper-case day name or a number from 1 to 7: 2025-01-12 matches 7 and
  // 2025-01-13 matches 1. A lower-case "fri" never matches. Any other frequency is always a
  // rebalance day without the date being read.
  const Case cases[] = {{"2025-01-10", "WEEKLY", "FRI", true}, {"2025-01-09", "WEEKLY", "FRI", false},
                        {"2025-01-10", "WEEKLY", "5", true},   {"2025-01-09", "WEEKLY", "5", false},
                        {"2025-01-12", "WEEKLY", "7", true},   {"2025-01-13", "WEEKLY", "1", true},
                        {"2025-01-10", "WEEKLY", "fri", false}, {"garbage", "DAILY", "FRI", true},
                        {"garbage", "MONTHLY", "FRI", true},   {"garbage", "", "FRI", true}};
  for (const Case& c : cases) EXPECT_EQ(_is_rebalance_day(c.date, c.freq, c.day), c.yes) << c.date << c.freq << c.day;
  // WEEKLY must parse the date, so an unreadable date is a ValueError.
  EXPECT_THROW(_is_rebalance_day("garbage", "WEEKLY", "FRI"), ValueError);
}

// ---- report -----------------------------------------------------------------------------------

TEST(Report, MarketActionAndSnapshot) {
  struct Case {
    int max_active;
    int held;      // active plans in the account after the run
    int selected;
    const char* action;
  };
  // The market action follows from the active-symbol limit, the plans held after the run and the
  // plans selected. For example, with a limit of 3, one held and one selected gives
  // PARTIAL_DEPLOY, while two held gives DEPLOY. Nothing held and nothing selected gives
  // STAND_ASIDE, and a held plan with nothing selected gives REVIEW_EXISTING.
  const Case cases[] = {{3, 1, 1, "PARTIAL_DEPLOY"}, {3, 2, 1, "DEPLOY"},         {1, 1, 1, "DEPLOY"},
                        {3, 0, 0, "STAND_ASIDE"},    {3, 1, 0, "REVIEW_EXISTING"}, {3, 2, 2, "DEPLOY"}};
  for (const Case& c : cases) {
    Value account = _new_account("CN", "CNY", 1000, "2025-01-02");
    for (int i = 0; i < c.held; ++i) account["active_plans"][std::to_string(i)] = Value::object();
    Value selected = Value::array();
    for (int i = 0; i < c.selected; ++i) selected.push_back(i);
    const Value pool{{"max_active_symbols", c.max_active}};
    const Value r = _report("CN", "CNY", "2025-01-10", "PAPER_ACCOUNT", "UPDATED", pool, account, 2, J("[1]"), J("[2, 3]"),
                            J("[]"), selected, Value(), Value());
    EXPECT_EQ(r["market_action"], c.action) << c.max_active << c.held << c.selected;
    // The expected 5 equals the count of 2 plus the one item and two items of the next two lists.
    EXPECT_EQ(r["summary"]["input_count"], 5);
    EXPECT_EQ(r["summary"]["active_plan_count"], c.held);
  }
  // SIM_LIVE: no account, two of three slots filled.
  const Value sim = _report("CN", "CNY", "d", "SIM_LIVE", "UPDATED", J(R"({"max_active_symbols": 3})"), Value(), 0, J("[]"),
                            J("[]"), J("[]"), J("[1, 2]"), J("[]"), Value());
  EXPECT_EQ(sim["market_action"], "PARTIAL_DEPLOY");
  EXPECT_TRUE(sim["account_state"].is_null());
  EXPECT_TRUE(sim["daily_snapshots"].empty());
  EXPECT_TRUE(sim["rotations"].is_array());
  EXPECT_TRUE(sim["waiting_queue"].is_array());
  // An empty account map: zeros; holdings without units are not counted.
  const Value empty = _report("CN", "CNY", "d", "PAPER_ACCOUNT", "UPDATED", J("{}"), J("{}"), 0, J("[]"), J("[]"),
                              J("[]"), Value(), Value(), Value());
  // An empty account map still yields one snapshot for the date, with every amount and count zero.
  EXPECT_EQ(empty["daily_snapshots"][0], J(R"({"date": "d", "cash": 0.0, "market_value": 0.0, "equity": 0.0,
                                               "active_plan_count": 0, "holding_count": 0})"));
  Value acc = _new_account("CN", "CNY", 1000, "2025-01-02");
  // Only C has units, so holdings with zero or missing qty are left out of holding_count.
  acc["holdings"] = J(R"({"A": {"qty": 0}, "B": {}, "C": {"qty": 5}})");
  EXPECT_EQ(_report("CN", "CNY", "d", "PAPER_ACCOUNT", "UPDATED", J("{}"), acc, 0, J("[]"), J("[]"), J("[]"), Value(),
                    Value(), Value())["daily_snapshots"][0]["holding_count"],
            1);
}

}  // namespace
}  // namespace velora::portfolio_grid_counsel::records_test
