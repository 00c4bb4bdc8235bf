// The paper account over 120 real trading days of the sample's 15 A-share ETFs, with an
// executor that fills at the next open, part-fills, cancels and rejects: cash and holdings
// are conserved exactly, and threads, processes and a caller's executor agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/numbers.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"

namespace velora::portfolio_grid_counsel {
namespace {

const char* kSymbols[] = {"510300", "510500", "510050", "512100", "512880", "512800", "518880", "513100",
                          "588000", "515220", "512480", "512010", "515030", "159915", "159949"};

struct Sample {
  std::map<std::string, Table> bars;
  Value etfs = Value::array();
  // Day labels taken in row order from the fund's last 400 bars; every day index in the tests
  // counts along this list, and another symbol may have no bar on one of these days.
  std::vector<std::string> calendar;  // 510300's trading days
};

// Built once on first use: a function-local static initialised by a lambda, so every test shares
// the same frames and calendar. Each symbol keeps only its last 400 bars, and its etfs entry uses
// the code as its name.
const Sample& sample() {
  static const Sample s = [] {
    Sample out;
    for (const char* code : kSymbols) {
      // A code starting with '1' reads the "sz." file, any other the "sh." file.
      const std::string file = std::string(code[0] == '1' ? "sz." : "sh.") + code + ".csv";
      Frame f = Frame::read_csv(testing::source_path("data/sample/bars/" + file));
      out.bars[code] = std::make_shared<const Frame>(f.tail(400));  // enough history for every state
      out.etfs.push_back(Value{{"symbol", code}, {"name", code}});
    }
    const Frame& ref = *out.bars.at("510300");
    for (std::size_t i = 0; i < ref.rows(); ++i) out.calendar.push_back(ref.index().label_text(i));
    return out;
  }();
  return s;
}

// Byte-wise xor-then-multiply hash (FNV-1a form). It is deterministic, so the executor's choice
// for an operation id on a given day repeats across runs and across the three modes of the
// agreement test.
std::uint64_t fnv(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The executor: every pending operation gets a report dated the next trading day, filled at
// that day's open; one in eight part-filled, one in twelve cancelled, one in sixteen rejected.
struct PaperFiller {
  // One report per pending operation, decided by roll = hash(id + next day) % 48. Rolls 0..2
  // reject (3/48, one in sixteen), 3..6 cancel (4/48, one in twelve), 7..12 part-fill when at
  // least 200 units are ordered (6/48, one in eight), and the rest fill. Rejects and cancels are
  // reported even without a bar.
  Value reports_for(const Value& account, std::size_t next_day) const {
    const Sample& s = sample();
    Value out = Value::array();
    // A local copy of the held units. Several sells of one symbol are each capped by what the
    // earlier ones left, so the reports never sell more than is held.
    std::map<std::string, std::int64_t> held;
    for (const auto& [sym, h] : account["holdings"].items()) held[sym] = h["qty"].get<std::int64_t>();
    for (const Value& op : account["pending_operations"]) {
      const std::string id = op["operation_id"];
      const std::string sym = op["symbol"];
      const std::uint64_t roll = fnv(id + s.calendar[next_day]) % 48;
      Value r{{"operation_id", id}, {"external_order_id", "X" + std::to_string(roll)}};
      if (roll < 3) {
        r["status"] = "REJECTED";
      } else if (roll < 7) {
        r["status"] = "CANCELLED";
      } else {
        const Frame& bars = *s.bars.at(sym);
        const auto row = bars.index().find(time::parse_date(s.calendar[next_day]));
        // No report at all, so the operation stays pending for a later day.
        if (!row) continue;  // no bar that day: no report
        std::int64_t qty = op["order"]["qty"];
        const bool sell = op["order"]["side"] == "SELL";
        if (sell) qty = std::min(qty, held[sym]);
        const bool partial = roll < 13 && qty >= 200;
        // Half the order rounded down to hundreds: 700 gives 300, 250 gives 100. The qty >= 200
        // guard keeps a part-fill at 100 or more.
        if (partial) qty = qty / 200 * 100;
        // A sell whose cap left nothing gets no report.
        if (qty <= 0) continue;
        if (sell) held[sym] -= qty;
        const double price = bars.values("open")[*row];
        r["status"] = partial ? "PARTIALLY_FILLED" : "FILLED";
        r["filled_qty"] = qty;
        r["filled_price"] = price;
        // Fee is 0.01% of the gross at cents, half-even: price 4.0 × 1000 units gives 0.4.
        r["fee"] = round_half_even(price * static_cast<double>(qty) * 0.0001, 2);
        r["executed_at"] = s.calendar[next_day];
      }
      out.push_back(std::move(r));
    }
    return out;
  }
};

// Independent ledger of what fills should do to cash and units. It starts at the pool's total_cash
// of 1,000,000 so it can be compared with the advisor's account.
struct Books {
  double cash = 1000000.0;
  std::map<std::string, std::int64_t> qty;
  // Must be called with the account the reports were made from, before the next advice replaces
  // it. That account's pending list is the only place the side and symbol of each id are found.
  void apply(const Value& reports, const Value& account) {
    double batch = cash;
    for (const Value& r : reports) {
      if (r["status"] != "FILLED" && r["status"] != "PARTIALLY_FILLED") continue;
      const std::string id = r["operation_id"];
      std::string sym, side;
      for (const Value& op : account["pending_operations"])
        if (op["operation_id"] == id) sym = op["symbol"], side = op["order"]["side"];
      const double gross = r["filled_price"].get<double>() * r["filled_qty"].get<double>();
      const std::int64_t q = r["filled_qty"];
      if (side == "BUY") batch -= gross + r["fee"].get<double>(), qty[sym] += q;
      else batch += gross - r["fee"].get<double>(), qty[sym] -= q;
    }
    // Cash moves unrounded within a batch and is rounded half-even to cents once per batch. The
    // exact cash check in check_invariants requires the advisor to book a batch to the same
    // figure.
    cash = round_half_even(batch, 2);
  }
};

// The pool is held by pointer and must outlive the call. A null account runs without one, and the
// report then carries a fresh account that the first day's checks compare with 1,000,000.
AdviceRequest request(const std::string& date, const Value& pool, const Value* account, const Value* reports) {
  AdviceRequest rq;
  rq.market = "CN";
  rq.asof_date = date;
  rq.pool = &pool;
  rq.etfs = &sample().etfs;
  rq.ohlcv_by_symbol = sample().bars;
  rq.account_state = account;
  rq.execution_reports = reports;
  rq.start_date = date;
  return rq;
}

// Checks one day's report against the ledger. Cash must match exactly. Units must be non-negative
// and equal the ledger's. Equity must be within a cent of cash plus units × last_price, with a
// null price adding nothing. A held symbol needs an active plan or a pending EXIT_RISK. `applied`
// persists across days.
void check_invariants(const Value& report, const Books& books, std::int64_t max_active, std::set<std::string>& applied) {
  const Value& a = report["account_state"];
  EXPECT_DOUBLE_EQ(a["cash"].get<double>(), books.cash);
  double value = 0.0;
  for (const auto& [sym, h] : a["holdings"].items()) {
    const std::int64_t q = h["qty"];
    EXPECT_GE(q, 0) << sym;
    EXPECT_EQ(q, books.qty.count(sym) ? books.qty.at(sym) : 0) << sym;
    if (!h["last_price"].is_null()) value += static_cast<double>(q) * h["last_price"].get<double>();
    if (q <= 0) continue;
    bool exit_pending = false;
    for (const Value& op : a["pending_operations"])
      exit_pending = exit_pending || (op["symbol"] == sym && op["action"] == "EXIT_RISK");
    EXPECT_TRUE(a["active_plans"].contains(sym) || exit_pending) << sym << " on " << report["asof_date"];
  }
  EXPECT_NEAR(a["equity"].get<double>(), books.cash + value, 0.01 + 1e-9);
  EXPECT_LE(static_cast<std::int64_t>(a["active_plans"].size()), max_active);
  // Every applied report once; ids of live records unique.
  for (const Value& op : report["operations"]) {
    if (!op.contains("execution")) continue;
    // Keyed by id and execution date, so a part-fill and its completion on a later day count
    // separately. The same report applied twice fails.
    const std::string key = op["operation_id"].get<std::string>() + "@" + text_form(op["execution"].value("executed_at", Value()));
    EXPECT_TRUE(applied.insert(key).second) << key;
  }
  // Ids must be unique across the account's pending list and every plan's pending list taken
  // together.
  std::set<std::string> live;
  for (const Value& op : a["pending_operations"]) EXPECT_TRUE(live.insert(op["operation_id"]).second) << op["operation_id"];
  for (const auto& [sym, plan] : a["active_plans"].items())
    for (const Value& op : plan["pending_operations"]) EXPECT_TRUE(live.insert(op["operation_id"]).second) << op["operation_id"];
}

TEST(AdvisorOnMarketData, PaperAccountConservesCashAndHoldings) {
  const Sample& s = sample();
  const Value pool = Value::parse(R"({"total_cash": 1000000, "currency": "CNY", "max_active_symbols": 3,
                                      "grid_timeframe": "weekly", "max_operations_per_day": 6})");
  // d runs from size-121 while d + 1 < size: 120 days, each day's reports dated the following
  // trading day.
  const std::size_t first = s.calendar.size() - 121;
  Value account;
  Value reports = Value::array();
  Books books;
  PaperFiller ex;
  std::set<std::string> applied;
  std::size_t fills = 0, partials = 0, exits = 0, opened = 0, rejected = 0;
  for (std::size_t d = first; d + 1 < s.calendar.size(); ++d) {
    // On the first day there is no account and the report list is empty, so nothing is booked.
    if (!account.is_null()) books.apply(reports, account);
    const Value report = build_etf_grid_advice(request(s.calendar[d], pool, account.is_null() ? nullptr : &account, &reports));
    // Rebuilt from its JSON text, as a caller storing state between runs would hold it.
    account = Value::parse(report["account_state"].dump());
    check_invariants(report, books, 3, applied);
    for (const Value& op : report["operations"]) {
      fills += op["status"] == "FILLED";
      partials += op["status"] == "PARTIALLY_FILLED";
      exits += op["action"] == "EXIT_RISK" && op["status"] == "PENDING_EXECUTION";
      // Only recorded, not asserted.
      rejected += op["reason"] == "DAILY_OPERATION_LIMIT";
    }
    opened += report["selected"].size();
    // Made from the account just returned and applied by the next day's run.
    reports = ex.reports_for(account, d + 1);
  }
  // The days exercised what the invariants are about.
  EXPECT_GT(fills, 10u);
  EXPECT_GT(partials, 0u);
  EXPECT_GT(opened, 3u);
  EXPECT_GT(exits, 0u);
  RecordProperty("fills", static_cast<int>(fills));
  RecordProperty("rejected_by_limit", static_cast<int>(rejected));
}

// Each mode keeps its own account and report chain over the last 10 transitions. Mode 0 keeps the
// request's defaults, mode 1 uses a pool of 4 processes, and mode 2 runs the jobs one by one in
// order through a caller's executor. The full report text must match mode 0 each day.
TEST(AdvisorOnMarketData, ThreadsProcessesAndExecutorAgree) {
  const Sample& s = sample();
  const Value pool = Value::parse(R"({"total_cash": 1000000, "currency": "CNY", "max_active_symbols": 3})");
  Value accounts[3];
  Value reports[3] = {Value::array(), Value::array(), Value::array()};
  PaperFiller ex;
  const std::size_t first = s.calendar.size() - 11;
  for (std::size_t d = first; d + 1 < s.calendar.size(); ++d) {
    std::string dumps[3];
    for (int mode = 0; mode < 3; ++mode) {
      AdviceRequest rq = request(s.calendar[d], pool, accounts[mode].is_null() ? nullptr : &accounts[mode], &reports[mode]);
      if (mode == 1) rq.use_process_pool = true, rq.max_workers = 4;
      if (mode == 2)
        rq.executor = [](const JobFn& fn, const std::vector<EvaluationJob>& jobs) {
          std::vector<EvaluationResult> out;
          for (const EvaluationJob& j : jobs) out.push_back(fn(j));
          return out;
        };
      const Value report = build_etf_grid_advice(rq);
      dumps[mode] = report.dump();
      accounts[mode] = report["account_state"];
      // Identical accounts give identical reports, since the filler depends only on ids, dates and
      // the shared bars.
      reports[mode] = ex.reports_for(accounts[mode], d + 1);
    }
    EXPECT_EQ(dumps[1], dumps[0]) << s.calendar[d];
    EXPECT_EQ(dumps[2], dumps[0]) << s.calendar[d];
  }
}

// A paper account holds a grid of 512480. One day the feed returns only its last 10 bars (3
// weekly bars): the plan is refused for too few bars, but that is an outage of the feed, so
// the grid keeps its plan and units that day and is listed with the skips; the next day, with
// the full feed, the grid is still there. A young fund that is not held and has as few bars
// still goes to the watchlist.
TEST(AdvisorOnMarketData, ShortFeedKeepsAHeldGrid) {
  const auto semis = std::make_shared<const Frame>(Frame::read_csv(testing::data_path("market/512480.csv")));
  const auto young_source = std::make_shared<const Frame>(Frame::read_csv(testing::data_path("market/510300.csv")));
  const Frame& bars = *semis;
  const auto date_of = [&](std::size_t i) { return bars.index().label_text(i); };
  // The bars through row i inclusive.
  const auto upto = [&](std::size_t i) { return std::make_shared<const Frame>(bars.head(i + 1)); };
  const auto last10 = [](const Frame& f, const std::string& date) {
    // The rows up to the date, then only their last 10.
    const Frame cut = f.asof(time::parse_date(date));
    return std::make_shared<const Frame>(cut.tail(10));
  };
  const Value pool = Value::parse(R"({"total_cash": 1000000, "currency": "CNY"})");
  const Value etfs = Value::parse(R"([{"symbol": "512480", "name": "半导体ETF"}, {"symbol": "510300", "name": "沪深300ETF"}])");
  const auto run = [&](std::size_t i, std::map<std::string, Table> by_symbol, const Value* account, const Value* reports) {
    AdviceRequest rq;
    rq.market = "CN";
    rq.asof_date = date_of(i);
    rq.pool = &pool;
    rq.etfs = &etfs;
    rq.ohlcv_by_symbol = std::move(by_symbol);
    rq.account_state = account;
    rq.execution_reports = reports;
    rq.start_date = date_of(i);
    return build_etf_grid_advice(rq);
  };

  // The first day of 2024 on which the grid opens (510300 has no bars yet: it is not listed).
  std::size_t d = bars.index().searchsorted(time::parse_date("2024-01-02"));
  Value opened;
  // d + 3 < rows leaves room for the fill day, the short day and the recovery day. Each attempt
  // runs without an account, so nothing carries from one day to the next until a plan for 512480
  // appears.
  for (; d + 3 < bars.rows(); ++d) {
    opened = run(d, {{"512480", upto(d)}}, nullptr, nullptr);
    if (opened["account_state"]["active_plans"].contains("512480")) break;
  }
  ASSERT_LT(d + 3, bars.rows());
  const Value* base = nullptr;
  for (const Value& op : opened["operations"])
    if (op["action"] == "BUILD_BASE_POSITION") base = &op;
  ASSERT_NE(base, nullptr);
  // A hand-made full fill of the base order at the next day's open with no fee. The held units
  // then equal the order's quantity.
  Value report = Value::object();
  report["operation_id"] = (*base)["operation_id"];
  report["status"] = "FILLED";
  report["filled_qty"] = (*base)["order"]["qty"];
  report["filled_price"] = bars.values("open")[d + 1];
  report["fee"] = 0.0;
  report["executed_at"] = date_of(d + 1);
  Value fill = Value::array();
  fill.push_back(report);
  Value account = opened["account_state"];
  account = run(d + 1, {{"512480", upto(d + 1)}}, &account, &fill)["account_state"];
  const Value units = account["holdings"]["512480"]["qty"];
  ASSERT_GT(units.get<std::int64_t>(), 0);
  ASSERT_TRUE(account["active_plans"].contains("512480"));
  const Value plan = account["active_plans"]["512480"];

  const std::string short_day = date_of(d + 2);
  // Both symbols get only 10 bars and no execution reports. 510300 is held by no one.
  const Value r = run(d + 2, {{"512480", last10(bars, short_day)}, {"510300", last10(*young_source, short_day)}},
                      &account, nullptr);
  const Value& after = r["account_state"];
  ASSERT_TRUE(after["active_plans"].contains("512480"));
  EXPECT_EQ(after["active_plans"]["512480"]["plan_id"], plan["plan_id"]);
  EXPECT_EQ(after["holdings"]["512480"]["qty"], units);
  // Neither an exit sell nor a rotation: the short feed must not close the grid.
  for (const Value& op : r["operations"]) EXPECT_NE(op["action"], "EXIT_RISK") << op.dump();
  EXPECT_EQ(r["rotations"], Value::array());
  // 10 daily bars make 3 weekly bars, under the 20 a plan needs.
  const std::string too_few = "有效K线不足(3/20)";
  EXPECT_EQ(r["skipped"], Value::array({Value{{"symbol", "512480"}, {"name", "半导体ETF"}, {"reason", too_few}}}));
  ASSERT_EQ(r["watchlist"].size(), 1u);
  EXPECT_EQ(r["watchlist"][0]["symbol"], "510300");
  EXPECT_EQ(r["watchlist"][0]["reason"], too_few);
  EXPECT_EQ(r["watchlist"][0]["risk_flags"], Value::array({"INSUFFICIENT_DATA"}));

  // The full feed comes back from the short day's account, with 510300 left out. The units must be
  // unchanged.
  const Value next = run(d + 3, {{"512480", upto(d + 3)}}, &after, nullptr)["account_state"];
  ASSERT_TRUE(next["holdings"].contains("512480"));
  EXPECT_EQ(next["holdings"]["512480"]["qty"], units);
}

}  // namespace
}  // namespace velora::portfolio_grid_counsel
