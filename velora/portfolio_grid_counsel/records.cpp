// Tables, account records, execution reports, promotion, mark-to-market, exit sells, the
// candidate score, the rebalance calendar and the report of the portfolio grid advisor.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velora/core/time.hpp"
#include "velora/portfolio_grid_counsel.hpp"
#include "velora/portfolio_grid_counsel/internal.hpp"

namespace velora::portfolio_grid_counsel {

using namespace detail;

// ---- tables -----------------------------------------------------------------------------------

const Value& DEFAULT_MARKET_CONFIGS() {
  // Built by the lambda on the first call and then handed out by reference, so every caller reads
  // the same table. Each market gives its currency, price tick, minimum average 20-day turnover
  // and the two exclusion flags.
  static const Value table = [] {
    Value t = Value::object();
    t["CN"] = Value{{"currency", "CNY"},
                    {"price_tick", 0.001},
                    {"min_avg_turnover_20d", std::int64_t{50000000}},
                    {"exclude_leveraged", true},
                    {"exclude_inverse", true}};
    t["US"] = Value{{"currency", "USD"},
                    {"price_tick", 0.01},
                    {"min_avg_turnover_20d", std::int64_t{20000000}},
                    {"exclude_leveraged", true},
                    {"exclude_inverse", true}};
    return t;
  }();
  return table;
}

// Built once like the market table. For each policy name, base_position_pct stays below
// max_position_pct: 0.2 and 0.6, 0.3 and 0.8, 0.4 and 0.9.
const Value& DEFAULT_PORTFOLIO_POLICIES() {
  static const Value table = [] {
    Value t = Value::object();
    t["conservative"] = Value{{"base_position_pct", 0.2}, {"max_position_pct", 0.6}};
    t["balanced"] = Value{{"base_position_pct", 0.3}, {"max_position_pct", 0.8}};
    t["aggressive"] = Value{{"base_position_pct", 0.4}, {"max_position_pct", 0.9}};
    return t;
  }();
  return table;
}

// Looks for `key` in this order: the pool's portfolio_policy map, then the pool itself, then
// `fallback`. With pool {"max_active_symbols": 3, "portfolio_policy": {"max_active_symbols": 2}}
// the result is 2. A portfolio_policy that is not a map is passed over, not refused. The value is
// returned by value.
Value _get_pool_policy(const Value& pool, std::string_view key, const Value& fallback) {
  if (!pool.is_object()) kind_error("pool", "a map", pool);
  const std::string k(key);
  if (has(pool, "portfolio_policy")) {
    const Value& pp = pool.at("portfolio_policy");
    if (pp.is_object() && pp.contains(k)) return pp.at(k);
  }
  if (pool.contains(k)) return pool.at(k);
  return fallback;
}

// ---- records ----------------------------------------------------------------------------------

Value _new_account(std::string_view market, std::string_view currency, double total_cash, std::string_view start_date) {
  // Cash and equity both start at r2 of total_cash because nothing is held yet. Every container
  // starts empty, and last_processed_date starts null.
  Value a = Value::object();
  // The id is the market plus a fixed suffix, so every account of one market gets the same id.
  a["account_id"] = std::string(market) + "-PAPER-GRID-001";
  a["market"] = std::string(market);
  a["currency"] = std::string(currency);
  a["created_at"] = std::string(start_date);
  a["last_processed_date"] = nullptr;
  a["cash"] = r2(total_cash);
  a["reserved_cash"] = 0.0;
  a["market_value"] = 0.0;
  a["equity"] = r2(total_cash);
  a["holdings"] = Value::object();
  a["active_plans"] = Value::object();
  a["pending_operations"] = Value::array();
  a["operation_history_tail"] = Value::array();
  a["applied_report_ids"] = Value::array();
  a["processed_dates"] = Value::array();
  return a;
}

// Builds market-symbol-date-action-sequence. The hyphens are dropped from asof_date, so a
// ten-character dashed date becomes eight digits. The sequence is zero-padded to at least three
// digits: 7 becomes "007", and 1234 stays "1234".
std::string _operation_id(std::string_view market, std::string_view symbol, std::string_view asof_date,
                          std::string_view action, std::int64_t sequence) {
  std::string date;
  for (char c : asof_date)
    if (c != '-') date.push_back(c);
  // 32 bytes hold any long long in this format.
  char seq[32];
  std::snprintf(seq, sizeof seq, "%03lld", static_cast<long long>(sequence));
  return std::string(market) + "-" + std::string(symbol) + "-" + date + "-" + std::string(action) + "-" + seq;
}

// Appends the operation and then keeps only the newest `limit` entries, in order. With limit 3 and
// three entries already stored, the push makes four and indices 1 to 3 are kept. A limit of zero
// or less leaves the tail empty.
void _append_history(Value& account, const Value& operation, std::int64_t limit) {
  Value& tail = req(account, "operation_history_tail");
  tail.push_back(operation);
  const auto n = static_cast<std::int64_t>(tail.size());
  if (n > limit) {
    Value kept = Value::array();
    // The kept entries are moved out of the old tail, which is replaced straight after, so nothing
    // reads the moved-from values.
    for (std::int64_t i = std::max<std::int64_t>(0, n - limit); i < n; ++i) kept.push_back(std::move(tail[static_cast<std::size_t>(i)]));
    tail = std::move(kept);
  }
}

// ---- execution reports ------------------------------------------------------------------------

namespace {

// Exact, case-sensitive match against _REPORT_STATUSES, so callers upper-case the status first.
bool is_report_status(std::string_view s) {
  return std::find(_REPORT_STATUSES.begin(), _REPORT_STATUSES.end(), s) != _REPORT_STATUSES.end();
}

// Reports and stored accounts come from outside, so every number they give is read by these:
// a number or number text; a bool, null, list or map is a TypeError, unreadable text a
// ValueError, both naming `field`.
double number_field(const Value& v, const std::string& field) {
  // The kind is checked before parsing, so to_float only ever sees a number or text. Its
  // ValueError is rethrown with the field name in front.
  if (!v.is_number() && !v.is_string()) kind_error(field, "a number", v);
  try {
    return to_float(v, field);
  } catch (const ValueError& e) {
    throw ValueError(field + ": " + e.what());
  }
}

// Only values that parse can reach the finiteness check. NaN and both infinities are refused. A
// negative value is refused only when non_negative is set.
double finite_field(const Value& v, const std::string& field, bool non_negative) {
  const double x = number_field(v, field);
  if (!std::isfinite(x)) throw ValueError(field + " must be a finite number, got " + shortest(x));
  if (non_negative && x < 0.0) throw ValueError(field + " must not be negative, got " + shortest(x));
  return x;
}

// Held units: a whole number, not negative (100.0 is whole; 1.5 is not).
std::int64_t units_field(const Value& v, const std::string& field) {
  // A float value is tested for wholeness here, before to_integer runs: 100.0 passes as 100, and
  // 1.5 or an infinity is refused. Text goes straight to to_integer. A negative result is refused
  // after conversion.
  if (!v.is_number() && !v.is_string()) kind_error(field, "a whole number", v);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) throw ValueError(field + " must be a whole number, got " + shortest(d));
  }
  std::int64_t n = 0;
  try {
    n = to_integer(v, field);
  } catch (const ValueError& e) {
    throw ValueError(field + ": " + e.what());
  }
  if (n < 0) throw ValueError(field + " must not be negative, got " + std::to_string(n));
  return n;
}

// With nullable set, null passes as an absent list. Callers then iterate it, and iterating null
// gives nothing.
void require_list(const Value& v, const std::string& field, bool nullable) {
  if (v.is_array() || (nullable && v.is_null())) return;
  kind_error(field, nullable ? "a list or None" : "a list", v);
}

void require_map(const Value& v, const std::string& field) {
  if (!v.is_object()) kind_error(field, "a map", v);
}

// What the account holds besides cash: units times last price over the holdings. Kept up to
// date through the fills so that a booking is judged on the equity it would leave.
struct Books {
  // Starts at zero and is summed by check_account. Afterwards check_fill and settle keep it
  // current, one fill at a time.
  double held_value = 0.0;
};

// A holding whose last_price is not given counts at price 0, so it adds nothing to held_value.
double last_price_of(const Value& holding) {
  return given(holding, "last_price") ? to_float(holding.at("last_price"), "last_price") : 0.0;
}

// Checks only the shapes a fill touches. levels and pending_operations may be lists or null, and
// each pending operation must be a map. Each lot must be a map whose given qty and open_qty are
// whole and not negative.
void check_plan(const Value& plan, const std::string& field) {
  require_map(plan, field);
  if (has(plan, "levels")) require_list(plan.at("levels"), field + ".levels", true);
  if (has(plan, "pending_operations")) {
    require_list(plan.at("pending_operations"), field + ".pending_operations", true);
    for (const Value& op : plan.at("pending_operations")) require_map(op, field + ".pending_operations[]");
  }
  if (!has(plan, "active_lots")) return;
  require_list(plan.at("active_lots"), field + ".active_lots", true);
  for (const Value& lot : plan.at("active_lots")) {
    require_map(lot, field + ".active_lots[]");
    for (const char* k : {"qty", "open_qty"})
      if (given(lot, k)) units_field(lot.at(k), field + ".active_lots[]." + k);
  }
}

// The stored account as the books need it, judged before anything is booked: containers of
// the right kind, cash and the figures finite, units whole and not negative, prices not
// negative, and cash plus the holdings' value finite. Absent keys are left to the steps that
// need them (a KeyError there).
Books check_account(const Value& account) {
  // Only the keys that are present are checked. Negative values pass here, because non_negative is
  // false.
  for (const char* k : {"cash", "reserved_cash", "market_value", "equity"})
    if (has(account, k)) finite_field(account.at(k), k, false);
  Books books;
  if (has(account, "holdings")) {
    const Value& holdings = account.at("holdings");
    require_map(holdings, "holdings");
    for (const auto& [sym, h] : holdings.items()) {
      const std::string field = "holdings." + sym;
      require_map(h, field);
      // A holding with no qty counts as zero units, and one with no avg_cost counts at cost 0.
      const std::int64_t qty = has(h, "qty") ? units_field(h.at("qty"), field + ".qty") : 0;
      const double avg = has(h, "avg_cost") ? finite_field(h.at("avg_cost"), field + ".avg_cost", true) : 0.0;
      if (has(h, "market_value")) finite_field(h.at("market_value"), field + ".market_value", false);
      const double last = given(h, "last_price") ? finite_field(h.at("last_price"), field + ".last_price", true) : 0.0;
      // The product is not summed anywhere, but a later buy computes avg_cost times held. Refusing
      // it here keeps that line finite: qty 10^18 at avg_cost 10^300 overflows and is refused.
      if (!std::isfinite(avg * static_cast<double>(qty)))
        throw ValueError(field + ": qty times avg_cost is not a finite number");
      // This running total is what Books carries into the first fill of the batch.
      books.held_value += last * static_cast<double>(qty);
      if (!std::isfinite(books.held_value)) throw ValueError(field + ": qty times last_price is not a finite number");
    }
  }
  // Cash alone is already finite, but adding a large held value could still overflow. This is the
  // equity check_fill later compares against.
  if (has(account, "cash") && !std::isfinite(to_float(account.at("cash"), "cash") + books.held_value))
    throw ValueError("cash plus the holdings' value is not a finite number");
  // Each plan gets the shape check that the lot booking in settle relies on.
  if (has(account, "active_plans")) {
    require_map(account.at("active_plans"), "active_plans");
    for (const auto& [sym, plan] : account.at("active_plans").items()) check_plan(plan, "active_plans." + sym);
  }
  if (has(account, "pending_operations")) {
    require_list(account.at("pending_operations"), "pending_operations", false);
    for (const Value& op : account.at("pending_operations")) require_map(op, "pending_operations[]");
  }
  // These two must be real lists. The next two may also be null, which the loaders read as empty.
  for (const char* k : {"operation_history_tail", "processed_dates"})
    if (has(account, k)) require_list(account.at(k), k, false);
  for (const char* k : {"applied_report_ids", "rotation_history"})
    if (has(account, k)) require_list(account.at(k), k, true);
  return books;
}

// The execution map: the report's own values of the keys it holds, in a fixed order.
Value execution_of(const Value& report) {
  Value e = Value::object();
  for (const char* k : {"external_order_id", "filled_qty", "filled_price", "fee", "executed_at", "reason"})
    if (report.contains(k)) e[k] = report.at(k);
  return e;
}

// Text shorter than ten characters is returned whole, so a date-only string passes unchanged.
std::string first10(const std::string& s) { return s.substr(0, std::min<std::size_t>(10, s.size())); }

// Uses operator[] only after has() has confirmed the key, so no empty plan is ever inserted. The
// pointer stays valid only while the plans map is not changed.
Value* active_plan_of(Value& account, const std::string& symbol) {
  if (!has(account, "active_plans")) return nullptr;
  Value& plans = account["active_plans"];
  if (!has(plans, symbol)) return nullptr;
  return &plans[symbol];
}

// A checked fill: every figure a fill books, worked out and judged before the account changes.
struct Fill {
  // The pending operation's id. It is used in error messages and as the applied key.
  std::string op_id;
  // The operation's symbol, read as text. It picks the holding and the plan the fill books
  // against.
  std::string symbol;
  // Set from the order side, which must be BUY or SELL.
  bool buy = false;
  std::int64_t qty = 0;        // filled
  std::int64_t order_qty = 0;  // the operation's
  double price = 0.0;
  double fee = 0.0;
  // Present only when the report gives a readable date text. Lots use it for buy_date and
  // sell_date.
  std::optional<std::string> executed_at;
  // After the fill.
  double cash = 0.0;
  // Units held after the fill.
  std::int64_t held = 0;
  // Average cost after the fill. On a sell it matters only when no units are left.
  double avg_cost = 0.0;
  // The Books value after the fill. settle copies it back only once the whole fill has passed its
  // checks.
  double held_value = 0.0;
  std::optional<double> target;  // the new lot's take-profit level, when the symbol has a plan
};

// The take-profit level of a buy fill: the operation's own target, else the lowest plan level
// strictly above the fill price, else 5 % above it.
double target_level(const Value& plan, const Value& op, const std::string& sym, double price) {
  // An explicit grid_context.target_level wins, even when it lies below the fill price. Otherwise,
  // with levels 1.0, 1.1 and 1.2, a fill at 1.05 targets 1.1. A fill at 1.25 finds no level above
  // it and targets 1.3125. A level equal to the price is never chosen.
  if (has(op, "grid_context")) {
    const Value& gc = op.at("grid_context");
    if (given(gc, "target_level")) return number_field(gc.at("target_level"), "grid_context.target_level");
  }
  double target = 0.0;
  bool found = false;
  if (has(plan, "levels") && plan.at("levels").is_array())
    for (const Value& l : plan.at("levels")) {
      const double level = number_field(l, "active_plans." + sym + ".levels");
      if (level > price && (!found || level < target)) {
        target = level;
        found = true;
      }
    }
  return found ? target : price * 1.05;
}

// `where` already ends in ": ", so the message reads as one sentence.
void check_figures(const std::string& where, std::initializer_list<std::pair<const char*, double>> figures) {
  for (const auto& [name, x] : figures)
    if (!std::isfinite(x)) throw ValueError(where + "booking it would make the " + name + " not a finite number");
}

// The report's own numbers; 7.9 units are 7, as the executor's quantities are read everywhere.
std::int64_t reported_qty(const Value& report, const std::string& where) {
  // A missing filled_qty reads as 0, which check_fill then refuses as not positive. This runs for
  // every status of a pending operation, so a non-numeric filled_qty is refused even on a report
  // that books nothing.
  if (!given(report, "filled_qty")) return 0;
  const Value& v = report.at("filled_qty");
  if (!v.is_number() && !v.is_string()) kind_error(where + "filled_qty", "a number", v);
  try {
    return to_integer(v, "filled_qty");
  } catch (const ValueError& e) {
    throw ValueError(where + "filled_qty: " + e.what());
  }
}

// Reads and checks everything before any write, so a refused report leaves the account untouched.
// `account` is non-const only for active_plan_of, which inserts nothing.
Fill check_fill(Value& account, const Books& books, const Value& op, const Value& report, const std::string& op_id,
                std::int64_t filled_qty) {
  const std::string where = "execution report of " + op_id + ": ";
  const Value& order = req(op, "order");
  if (!order.is_object()) kind_error("order of operation " + op_id, "a map", order);
  Fill f;
  f.order_qty = to_integer(req(order, "qty"), "qty");
  // With an order of 300, a filled_qty of 0 or 301 is refused, and any value from 1 to 300 passes.
  if (filled_qty < 1 || filled_qty > f.order_qty)
    throw ValueError("filled_qty (" + std::to_string(filled_qty) + ") must be positive and no greater than operation qty (" +
                     std::to_string(f.order_qty) + "), op_id=" + op_id +
                     ", op=" + op.dump(-1, ' ', false, Value::error_handler_t::replace));
  f.op_id = op_id;
  f.qty = filled_qty;
  // An executed fill must give a price, so a missing one is a KeyError rather than a default.
  if (!has(report, "filled_price")) throw KeyError("filled_price");
  f.price = number_field(report.at("filled_price"), where + "filled_price");
  f.fee = given(report, "fee") ? number_field(report.at("fee"), where + "fee") : 0.0;
  if (!std::isfinite(f.price) || f.price <= 0.0)
    throw ValueError(where + "filled_price must be finite and above 0, got " + shortest(f.price));
  if (!std::isfinite(f.fee) || f.fee < 0.0)
    throw ValueError(where + "fee must be finite and not negative, got " + shortest(f.fee));
  // A given executed_at must be text that time::parse_general_date can read. It later becomes lot
  // dates and the id date of the take-profit sell.
  if (given(report, "executed_at")) {
    const Value& at = report.at("executed_at");
    if (!at.is_string()) kind_error(where + "executed_at", "a text", at);
    f.executed_at = at.get<std::string>();
    if (!time::parse_general_date(*f.executed_at))
      throw ValueError(where + "executed_at is not a readable date: '" + *f.executed_at + "'");
  }
  // The symbol and name must be present now, because holding_of and open_lot read both after the
  // account has started to change.
  f.symbol = text_form(req(op, "symbol"));
  req(op, "name");
  const Value& side = req(order, "side");
  if (side != "BUY" && side != "SELL")
    throw ValueError("order side of operation " + op_id + " must be 'BUY' or 'SELL', got " + text_form(side));
  f.buy = side == "BUY";

  const Value& holdings = req(account, "holdings");
  std::int64_t held = 0;
  double avg = 0.0, last = 0.0;
  // A symbol not held yet starts at zero units, zero cost and no last price. avg_cost is read only
  // for a buy, since a sell keeps the stored one.
  if (has(holdings, f.symbol)) {
    const Value& h = holdings.at(f.symbol);
    held = to_integer(req(h, "qty"), "qty");
    if (f.buy) avg = to_float(req(h, "avg_cost"), "avg_cost");
    last = last_price_of(h);
  }
  const double cash = to_float(req(account, "cash"), "cash");
  const double gross = f.price * static_cast<double>(f.qty);
  if (f.buy) {
    // The units are checked before adding, so the sum never overflows the integer type.
    if (held > std::numeric_limits<std::int64_t>::max() - f.qty)
      throw ValueError(where + "booking it would take the units held beyond the largest whole number");
    // This is a weighted average with the fee folded into cost. Holding 100 at 2.0 and buying 100
    // at 2.2 with fee 1 gives cost 421 over 200 units, so the new average is 2.105.
    const double cost = avg * static_cast<double>(held) + gross + f.fee;
    f.held = held + f.qty;
    f.cash = cash - (gross + f.fee);
    f.avg_cost = r6(cost / static_cast<double>(f.held));
    check_figures(where, {{"cost", cost}, {"average cost", f.avg_cost}});
    // A take-profit level is worked out only when the symbol has an active plan, which is exactly
    // when settle opens a lot.
    if (Value* plan = active_plan_of(account, f.symbol)) {
      f.target = target_level(*plan, op, f.symbol, f.price);
      check_figures(where, {{"take-profit level", *f.target},
                            {"take-profit cash", static_cast<double>(f.qty) * *f.target}});
    }
  } else {
    // Both this and the buy guard are checked against the holding before the fill, so one fill can
    // never take the units below zero.
    if (filled_qty > held)
      throw ValueError(where + "filled_qty " + std::to_string(filled_qty) + " of a sell exceeds the held quantity " +
                       std::to_string(held));
    f.held = held - f.qty;
    f.cash = cash + (gross - f.fee);
    // For a sell, avg was not read and stays 0 here. settle writes avg_cost only when the fill
    // empties the holding, so a partial sell keeps the stored average.
    f.avg_cost = f.held == 0 ? 0.0 : avg;
  }
  // Only the change in units is priced, at the holding's last price. Holding value 5000 with a
  // sell of 100 at last price 2.5 gives 4750. A first buy of an unpriced symbol adds nothing.
  f.held_value = books.held_value + static_cast<double>(f.held - held) * last;
  // Equity here is cash plus every holding's value at its last price, as Books tracks it.
  check_figures(where, {{"cash", f.cash}, {"equity", f.cash + f.held_value}});
  return f;
}

// A new holding starts with zero units and costs and a null last_price, and takes its name from
// the operation. settle overwrites qty and avg_cost straight away.
Value& holding_of(Value& account, const Value& op, const std::string& symbol) {
  Value& holdings = req(account, "holdings");
  if (!has(holdings, symbol)) {
    holdings[symbol] = Value{{"symbol", symbol},
                             {"name", op.at("name")},
                             {"qty", std::int64_t{0}},
                             {"avg_cost", 0.0},
                             {"market_value", 0.0},
                             {"last_price", nullptr}};
  }
  return holdings[symbol];
}

// A lot and its take-profit sell on the plan of a buy fill.
void open_lot(Value& account, Value& plan, const Value& op, const Fill& f) {
  // A null active_lots becomes an empty list, so the first lot of a plan can be stored.
  Value& lots = plan["active_lots"];
  if (lots.is_null()) lots = Value::array();
  // Closed lots still count, so the third buy on a plan gives lot SYM-LOT-3. The same number is
  // the sequence of the sell operation's id.
  const std::size_t seq = lots.size() + 1;
  const std::string lot_id = f.symbol + "-LOT-" + std::to_string(seq);
  // Set by check_fill whenever the symbol has a plan, and open_lot is only called in that case.
  const double target = *f.target;

  // The buy date prefers the execution time, then the operation's asof_date. It stays empty when
  // neither is given.
  std::string buy_date;
  if (f.executed_at) buy_date = *f.executed_at;
  else if (given(op, "asof_date")) buy_date = text_form(op.at("asof_date"));

  lots.push_back(Value{{"lot_id", lot_id},
                       {"symbol", f.symbol},
                       {"buy_date", buy_date},
                       {"buy_price", f.price},
                       {"qty", f.qty},
                       {"open_qty", f.qty},
                       {"target_level", target},
                       {"status", "OPEN"}});

  // The id date uses the first ten characters of the same source as the buy date. When neither
  // source is given it falls back to a fixed literal, while the sell's asof_date stays empty.
  std::string id_date = "2026-01-01", date;
  if (f.executed_at) id_date = date = first10(*f.executed_at);
  else if (given(op, "asof_date")) id_date = date = first10(text_form(op.at("asof_date")));
  // A missing market reads as CN and a missing currency as CNY.
  const std::string market = given(account, "market") ? text_form(account.at("market")) : "CN";
  const std::string currency = given(account, "currency") ? text_form(account.at("currency")) : "CNY";
  const Value& order = op.at("order");
  // plan_id is dropped from the context when the plan has none, rather than stored as null.
  Value context{{"plan_id", nullptr}, {"lot_id", lot_id}, {"target_level", target}, {"buy_price", f.price}};
  if (has(plan, "plan_id")) context["plan_id"] = plan.at("plan_id");
  else context.erase("plan_id");
  // The take-profit sell waits on the plan as PENDING_TRIGGER until _promote_triggered_operations
  // sees a close at or above its target. Its estimated cash is the units times the target: 100
  // units at 1.1 gives 110.
  Value sell{{"operation_id", _operation_id(market, f.symbol, id_date, "PLACE_SELL_ORDER", static_cast<std::int64_t>(seq))},
             {"account_id", req(account, "account_id")},
             {"market", market},
             {"symbol", f.symbol},
             {"name", op.at("name")},
             {"asof_date", date},
             {"action", "PLACE_SELL_ORDER"},
             {"status", "PENDING_TRIGGER"},
             {"priority", std::int64_t{2}},
             {"reason", "等待收盘价上穿止盈网格线"},
             {"trigger", Value{{"type", "CLOSE_CROSS_UP"}, {"price", target}, {"source", "grid_level"}}},
             {"order", Value{{"side", "SELL"},
                             {"order_type", "EXTERNAL"},
                             {"qty", f.qty},
                             {"estimated_cash", r2(static_cast<double>(f.qty) * target)},
                             {"currency", currency},
                             {"lot_size", has(order, "lot_size") ? order.at("lot_size") : Value(std::int64_t{100})}}},
             {"grid_context", std::move(context)},
             {"risk_flags", Value::array()}};
  // A null pending list becomes an empty list, as active_lots does above.
  Value& waiting = plan["pending_operations"];
  if (waiting.is_null()) waiting = Value::array();
  waiting.push_back(std::move(sell));
}

void close_lots(Value& plan, const Value& op, const Fill& f) {
  // Plans with no lot list are left alone. Holdings, cash and Books are already booked by settle.
  if (!has(plan, "active_lots") || !plan.at("active_lots").is_array()) return;
  std::optional<std::string> target;
  if (has(op, "grid_context")) {
    const Value& gc = op.at("grid_context");
    // A lot_id in the operation's context closes only that lot. Without one, every OPEN lot is
    // closed.
    if (given(gc, "lot_id")) target = text_form(gc.at("lot_id"));
  }
  const auto close = [&](Value& lot) {
    // Open units are read from open_qty, else qty, else 0. The fill's whole quantity is subtracted
    // from each lot, with a floor of zero.
    std::int64_t open = 0;
    if (given(lot, "open_qty")) open = to_integer(lot.at("open_qty"), "open_qty");
    else if (given(lot, "qty")) open = to_integer(lot.at("qty"), "qty");
    lot["status"] = "CLOSED";
    lot["sell_price"] = f.price;
    // The sell date is left empty when the report gives no executed_at.
    lot["sell_date"] = f.executed_at.value_or("");
    lot["open_qty"] = std::max<std::int64_t>(0, open - f.qty);
  };
  for (Value& lot : plan["active_lots"]) {
    // The lot is matched by id whatever its status, and the loop stops at the first match. In the
    // untargeted branch, open lots of 100 and 200 under a sell of 100 are both marked CLOSED, with
    // open_qty 0 and 100.
    if (target) {
      if (has(lot, "lot_id") && text_form(lot.at("lot_id")) == *target) {
        close(lot);
        return;
      }
    } else if (has(lot, "status") && lot.at("status") == "OPEN") {
      close(lot);
    }
  }
}

// Books a checked fill: the figures check_fill worked out, then the lots of the symbol's plan.
void settle(Value& account, Books& books, const Value& op, const Fill& f) {
  // Runs only after check_fill has accepted every figure. Holding and cash are written first, then
  // Books, so the next report in the batch is judged on the updated totals.
  Value& holding = holding_of(account, op, f.symbol);
  holding["qty"] = f.held;
  // A partial sell keeps the stored average cost. An emptied holding resets it to 0.
  if (f.buy || f.held == 0) holding["avg_cost"] = f.avg_cost;
  account["cash"] = f.cash;
  books.held_value = f.held_value;
  if (Value* plan = active_plan_of(account, f.symbol)) {
    if (f.buy) open_lot(account, *plan, op, f);
    else close_lots(*plan, op, f);
  }
}

// The account's pending list, found by operation id. Reported operations are only marked
// gone while the reports are applied and leave the list in one pass at the end, so a long
// batch costs one look-up per report rather than a scan and a shift.
class PendingBook {
 public:
  // gone_ mirrors the list's positions, so a removal only flags an entry and every stored index
  // stays valid until close.
  explicit PendingBook(Value& list) : list_(list), gone_(list.size(), false) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (has(list[i], "operation_id")) index_[text_form(list[i].at("operation_id"))] = i;  // the later one wins
  }
  // Removed ids are erased from the index, so once an operation is booked its id is found only
  // again if a remainder is appended.
  std::optional<std::size_t> find(const std::string& id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
  // The reference is into the account's list. append can reallocate that list, so callers copy
  // what they need before appending.
  const Value& at(std::size_t i) const { return list_[i]; }
  // Only flags the entry and drops its id from the index. The entry itself stays in place until
  // close.
  void remove(std::size_t i, const std::string& id) {
    gone_[i] = true;
    ++removed_;
    index_.erase(id);
  }
  void append(Value op, const std::string& id) {
    list_.push_back(std::move(op));
    gone_.push_back(false);
    // The id now points at the appended remainder, so a later partial report of the same operation
    // books against the reduced quantity.
    index_[id] = list_.size() - 1;
  }
  // Drops the removed operations from the account's list, keeping the order of the rest.
  void close() {
    // Nothing was removed, so the list is left exactly as stored.
    if (removed_ == 0) return;
    Value kept = Value::array();
    for (std::size_t i = 0; i < list_.size(); ++i)
      if (!gone_[i]) kept.push_back(std::move(list_[i]));
    list_ = std::move(kept);
    // After the rebuild every entry is live again, so the flags are reset to match the new
    // positions.
    gone_.assign(list_.size(), false);
    removed_ = 0;
  }
  // Ids of the operations still pending (after close).
  std::unordered_set<std::string> ids() const {
    // Scans the whole list, so it is meant for after close, when flagged entries are gone.
    std::unordered_set<std::string> out;
    for (const Value& op : list_)
      if (has(op, "operation_id")) out.insert(text_form(op.at("operation_id")));
    return out;
  }

 private:
  // The account's own pending list. The book must not outlive it.
  Value& list_;
  // One flag per position of list_.
  std::vector<bool> gone_;
  // Counts the flags set, so close can skip the rebuild when nothing was removed.
  std::size_t removed_ = 0;
  // Maps an operation id to its live position in list_.
  std::unordered_map<std::string, std::size_t> index_;
};

// The keys of applied reports (operation ids, and "<id>@<executed_at>" for partial fills) in
// the order they were applied, so that trimming keeps the newest, however they sort as text.
class AppliedKeys {
 public:
  // Keys already stored load first, in their stored order, and repeated keys are kept once.
  explicit AppliedKeys(const Value& account) {
    if (given(account, "applied_report_ids"))
      for (const Value& key : account.at("applied_report_ids")) add(text_form(key));
  }
  bool contains(const std::string& key) const { return set_.count(key) > 0; }
  void add(const std::string& key) {
    // Only a key's first insertion enters order_, so adding it again does not move it among the
    // newest.
    if (set_.insert(key).second) order_.push_back(key);
  }
  // The newest `limit` keys, and every key of an operation still pending (the remainder of a
  // partial fill): its resent report must stay recognised however many reports follow.
  Value kept(std::int64_t limit, const std::unordered_set<std::string>& pending) const {
    const std::size_t n = order_.size();
    // With five keys and a limit of 3, newest is 2 and indices 2 to 4 are kept. A limit at least
    // the key count keeps every key.
    const std::size_t newest = static_cast<std::uint64_t>(limit) >= n ? 0 : n - static_cast<std::size_t>(limit);
    Value out = Value::array();
    for (std::size_t i = 0; i < n; ++i)
      if (i >= newest || of_pending(order_[i], pending)) out.push_back(order_[i]);
    return out;
  }

 private:
  static bool of_pending(const std::string& key, const std::unordered_set<std::string>& pending) {
    // A key survives if it is a pending id itself, or if any prefix before one of its '@' signs
    // is. For "A@x@y" the prefixes tried are "A" and then "A@x".
    if (pending.count(key)) return true;
    for (std::size_t at = key.find('@'); at != std::string::npos; at = key.find('@', at + 1))
      if (pending.count(key.substr(0, at))) return true;
    return false;
  }
  std::unordered_set<std::string> set_;
  std::vector<std::string> order_;
};

// One report: the applied operation, or nothing when the report is skipped.
std::optional<Value> apply_report(Value& account, Books& books, PendingBook& pending, AppliedKeys& applied,
                                  const Value& report, std::int64_t max_history_operations) {
  if (!report.is_object()) kind_error("execution report", "a map", report);
  // A report without an operation id is skipped silently, not refused.
  if (!given(report, "operation_id")) return std::nullopt;
  const std::string id = text_form(report.at("operation_id"));
  // An operation that has been booked in full is recorded under its plain id, so every later
  // report for it is skipped.
  if (id.empty() || applied.contains(id)) return std::nullopt;
  // A missing status is read as empty text, and it must still pass the status check.
  std::string status = upper(given(report, "status") ? text_form(report.at("status")) : "");
  if (!is_report_status(status)) throw ValueError("unsupported execution report status: '" + status + "'");
  bool partial = status == "PARTIALLY_FILLED";
  std::string key = id;
  // A partial fill is known by its time as well. Without one it is refused, but only once its
  // operation is found pending: a report of no pending operation is skipped, whatever it holds
  // beyond its status.
  const bool timed = given(report, "executed_at");
  if (partial && timed) {
    key = id + "@" + text_form(report.at("executed_at"));
    // The same partial fill sent twice carries the same executed_at, so the second copy is
    // skipped.
    if (applied.contains(key)) return std::nullopt;
  }
  const std::optional<std::size_t> pos = pending.find(id);
  // A report for an operation that is not pending is skipped before the executed_at rule below is
  // applied.
  if (!pos) return std::nullopt;
  if (partial && !timed) throw ValueError("a PARTIALLY_FILLED report needs executed_at, op_id=" + id);

  const Value& original = pending.at(*pos);
  // The order must be present before filled_qty is judged against it.
  req(original, "order");
  const std::int64_t filled_qty = reported_qty(report, "execution report of " + id + ": ");
  std::optional<Fill> fill;
  // Only FILLED and PARTIALLY_FILLED book a fill. Any other accepted status removes the operation
  // and records it without touching cash or holdings.
  if (status == "FILLED" || partial) fill = check_fill(account, books, original, report, id, filled_qty);
  // A partial fill of the whole quantity leaves nothing to wait for: it is the complete fill.
  if (partial && fill->qty == fill->order_qty) {
    partial = false;
    status = "FILLED";
    key = id;
  }
  // Both copies are taken here, before settle, remove and append can change the pending list that
  // `original` points into.
  Value op = original;
  op["status"] = status;
  op["execution"] = execution_of(report);
  Value rest;
  if (partial) {
    rest = original;
    // After a partial fill of 100 on an order of 300, the remainder waits for 200 units under the
    // same operation id.
    rest["order"]["qty"] = fill->order_qty - fill->qty;
    rest["status"] = "PENDING_EXECUTION";
  }
  // The booked copy is passed, so settle reads the name and the lot context from the operation as
  // reported.
  if (fill) settle(account, books, op, *fill);
  // Removal comes before append, so the index ends up pointing at the remainder, not at the booked
  // entry.
  pending.remove(*pos, id);
  _append_history(account, op, max_history_operations);
  if (partial) pending.append(std::move(rest), id);
  applied.add(key);
  return op;
}

}  // namespace

Value _apply_execution_reports(Value& account, const Value& reports, std::int64_t max_history_operations) {
  if (!account.is_object()) kind_error("account", "a map", account);
  if (!reports.is_array()) kind_error("reports", "a list", reports);
  // Without room for one id, every resent report would be booked again.
  if (max_history_operations < 1) throw ValueError("max_history_operations must be positive");
  // The account is checked before any report is applied, and the same check yields the held value
  // that the fills are judged on.
  Books books = check_account(account);
  AppliedKeys applied(account);
  // The pending list must exist, or req throws before anything is booked.
  PendingBook pending(req(account, "pending_operations"));
  Value result = Value::array();
  try {
    for (const Value& report : reports)
      if (auto op = apply_report(account, books, pending, applied, report, max_history_operations))
        result.push_back(std::move(*op));
  } catch (...) {
    // On the failing path, the operations marked gone by earlier reports still leave the list
    // before the error propagates.
    pending.close();
    throw;
  }
  pending.close();
  // Cash is rounded once at the end, so the fills in between are booked at full precision.
  account["cash"] = r2(to_float(req(account, "cash"), "cash"));
  // The ids are taken after close, so the keys of remainders still pending survive the trim.
  Value kept = applied.kept(max_history_operations, pending.ids());
  account["applied_report_ids"] = std::move(kept);
  return result;
}

// ---- promotion and mark-to-market -------------------------------------------------------------

Value _promote_triggered_operations(Value& account, const Value& closes) {
  // For each plan with waiting operations and a close for its symbol: a BUY is hit at a close at
  // or below its trigger price, and a SELL at a close at or above it. A take-profit at 1.10 is hit
  // by a close of exactly 1.10.
  if (!account.is_object()) kind_error("account", "a map", account);
  if (!closes.is_object()) kind_error("closes", "a map", closes);
  Value out = Value::array();
  Value& plans = req(account, "active_plans");
  for (auto& [sym, plan] : plans.items()) {
    // A plan whose pending list is null or absent is skipped, and so is a symbol with no close.
    if (!given(plan, "pending_operations")) continue;
    if (!closes.contains(sym)) continue;
    const double close = to_float(closes.at(sym), "close");
    Value& waiting = plan["pending_operations"];
    Value kept = Value::array();
    for (Value& op : waiting) {
      const std::string side = text_form(req(req(op, "order"), "side"));
      const double price = to_float(req(req(op, "trigger"), "price"), "price");
      const bool hit = (side == "BUY" && close <= price) || (side == "SELL" && close >= price);
      if (!hit) {
        kept.push_back(std::move(op));
        continue;
      }
      // A hit operation leaves the plan and joins the account's pending list, ready for execution
      // reports. A take-profit placement becomes TAKE_PROFIT_SELL.
      op["status"] = "PENDING_EXECUTION";
      if (side == "SELL" && has(op, "action") && op.at("action") == "PLACE_SELL_ORDER") op["action"] = "TAKE_PROFIT_SELL";
      // The copy goes to the returned list before the operation is moved into the account.
      out.push_back(op);
      req(account, "pending_operations").push_back(std::move(op));
    }
    // Operations that were not hit stay on the plan in their original order.
    waiting = std::move(kept);
  }
  return out;
}

void _mark_to_market(Value& account, const Value& closes) {
  if (!account.is_object()) kind_error("account", "a map", account);
  if (!closes.is_object()) kind_error("closes", "a map", closes);
  double total = 0.0;
  // The static empty map stands in when there are no plans, so the has() test below needs no
  // branch.
  static const Value kNoPlans = Value::object();
  const Value& plans = account.contains("active_plans") ? account.at("active_plans") : kNoPlans;
  for (auto& [sym, h] : req(account, "holdings").items()) {
    // A symbol without a close today keeps its previous last price.
    if (closes.contains(sym)) h["last_price"] = r6(to_float(closes.at(sym), "close"));
    // A missing or zero last price values the holding at 0, so it adds nothing to the total.
    if (given(h, "last_price") && to_float(h.at("last_price"), "last_price") != 0.0) {
      const auto qty = to_integer(req(h, "qty"), "qty");
      h["market_value"] = r2(static_cast<double>(qty) * to_float(h.at("last_price"), "last_price"));
    } else {
      h["market_value"] = 0.0;
    }
    const std::int64_t qty = given(h, "qty") ? to_integer(h.at("qty"), "qty") : 0;
    // Days count up while units are held or a plan is active. With holding_days at 4, qty 0 and a
    // plan still active, the result is 5. With neither units nor a plan, it resets to 0.
    if (qty > 0 || has(plans, sym))
      h["holding_days"] = (given(h, "holding_days") ? to_integer(h.at("holding_days"), "holding_days") : 0) + 1;
    else
      h["holding_days"] = std::int64_t{0};
    total += to_float(h.at("market_value"), "market_value");
  }
  const double cash = to_float(req(account, "cash"), "cash");
  account["market_value"] = r2(total);
  // Equity uses the stored cash, which is not re-rounded here, plus the rounded total.
  account["equity"] = r2(cash + total);
}

// ---- exit sells -------------------------------------------------------------------------------

void _execute_sell_position(Value& account, std::string_view sym, const Value& closes, double /*fee_rate*/,
                            double slippage_rate, std::string_view asof_date, std::string_view market,
                            std::string_view currency, std::string_view reason, std::string_view action,
                            Value& operations, std::string_view run_mode) {
  if (!account.is_object()) kind_error("account", "a map", account);
  if (!closes.is_object()) kind_error("closes", "a map", closes);
  if (!operations.is_array()) kind_error("operations", "a list", operations);
  const std::string s(sym);
  const Value& holdings = req(account, "holdings");
  // The holding is copied, so the account can be changed below without affecting it. A symbol not
  // held reads as an empty map with zero units.
  const Value holding = has(holdings, s) ? holdings.at(s) : Value::object();
  const std::int64_t qty = given(holding, "qty") ? to_integer(holding.at("qty"), "qty") : 0;
  // The price is the nonzero last price, else today's close, else 0.
  double price = 0.0;
  if (given(holding, "last_price") && to_float(holding.at("last_price"), "last_price") != 0.0)
    price = to_float(holding.at("last_price"), "last_price");
  else if (closes.contains(s))
    price = to_float(closes.at(s), "close");

  // Every open lot of the symbol's plan is closed at the slippage-adjusted price. This happens
  // even when no sell follows: with no price, the lots close at 0.
  if (has(account, "active_plans") && has(account.at("active_plans"), s)) {
    Value& plan = account["active_plans"][s];
    if (truthy(plan) && has(plan, "active_lots")) {
      const double lot_price = price > 0.0 ? price * (1.0 - slippage_rate) : 0.0;
      for (Value& lot : plan["active_lots"]) {
        if (!has(lot, "status") || lot.at("status") != "OPEN") continue;
        lot["status"] = "CLOSED";
        lot["sell_price"] = r6(lot_price);
        lot["sell_date"] = std::string(asof_date);
        lot["open_qty"] = std::int64_t{0};
      }
    }
  }
  // The lots are already closed, but an operation is made only when units are held and the price
  // is positive.
  if (qty <= 0 || !(price > 0.0)) return;

  // Price 10 with slippage 0.002 gives 9.98, and 300 units give estimated cash 2994.
  const double est = price * (1.0 - slippage_rate);
  // The sequence is one past the operations already collected, so exit sells in one list get
  // different ids.
  Value op{{"operation_id", _operation_id(market, s, asof_date, action, static_cast<std::int64_t>(operations.size()) + 1)},
           {"account_id", req(account, "account_id")},
           {"market", std::string(market)},
           {"symbol", s},
           {"name", given(holding, "name") ? holding.at("name") : Value(s)},
           {"asof_date", std::string(asof_date)},
           {"action", std::string(action)},
           {"status", run_mode == "PAPER_ACCOUNT" ? "PENDING_EXECUTION" : "PROPOSED"},
           {"priority", std::int64_t{1}},
           {"reason", std::string(reason)},
           {"trigger", Value{{"type", "IMMEDIATE"}, {"price", r4(est)}, {"source", "exit_risk"}}},
           {"order", Value{{"side", "SELL"},
                           {"order_type", "EXTERNAL"},
                           {"qty", qty},
                           {"estimated_cash", r2(est * static_cast<double>(qty))},
                           {"currency", std::string(currency)},
                           {"lot_size", std::int64_t{100}}}},
           {"risk_flags", Value::array({std::string(action)})}};
  operations.push_back(op);
  // Every pending operation of this symbol is replaced by the exit sell, and entries without a
  // symbol are kept.
  Value kept = Value::array();
  if (has(account, "pending_operations"))
    for (Value& p : account["pending_operations"])
      if (!has(p, "symbol") || text_form(p.at("symbol")) != s) kept.push_back(std::move(p));
  kept.push_back(std::move(op));
  account["pending_operations"] = std::move(kept);
}

// ---- score and calendar -----------------------------------------------------------------------

double compute_candidate_score(const Value& plan, double close_price) {
  // Three parts are summed: a range score from 5 to 35, a step score from 0 to 35 and a trend
  // score of 5, 15 or 30. For finite inputs the total therefore lies between 10 and 100.
  if (!plan.is_object()) kind_error("plan", "a map", plan);
  const Value context = plan.value("context", Value::object());
  if (!context.is_object()) kind_error("context", "a map", context);
  const double low = context.contains("recent_low") ? to_float(context.at("recent_low"), "recent_low") : close_price;
  const double high = context.contains("recent_high") ? to_float(context.at("recent_high"), "recent_high") : close_price;
  // The span is floored at 0.001, so a flat range does not divide by zero. With recent_low and
  // recent_high missing, pos is 0 and the range score is 20.
  const double pos = (close_price - low) / std::max(high - low, 0.001);
  double range_score = 35.0;
  // pos inside 0.15 to 0.5 keeps 35. pos 0.05 gives 25, and pos 0.8 gives 17.
  if (pos < 0.15) range_score = std::max(10.0, 35.0 - 100.0 * (0.15 - pos));
  else if (pos > 0.5) range_score = std::max(5.0, 35.0 - 60.0 * (pos - 0.5));

  std::string tf = "weekly";
  // timeframe takes precedence over grid_timeframe. The weekly test ignores case.
  if (plan.contains("timeframe")) tf = text_form(plan.at("timeframe"));
  else if (plan.contains("grid_timeframe")) tf = text_form(plan.at("grid_timeframe"));
  const double multiplier = lower(tf) == "weekly" ? 350.0 : 2500.0;
  const Value grid = plan.value("grid", Value::object());
  if (!grid.is_object()) kind_error("grid", "a map", grid);
  const double net = grid.contains("net_step_return") ? to_float(grid.at("net_step_return"), "net_step_return") : 0.0;
  // With a weekly timeframe, a net step return of 0.05 gives 17.5. With any other timeframe, 0.01
  // gives 25. Negative returns score 0.
  const double step_score = std::min(35.0, std::max(0.0, net * multiplier));

  const std::string state = plan.contains("trend_state") ? text_form(plan.at("trend_state")) : "";
  double trend_score = 5.0;
  for (const char* s : {"RIGHT_CONFIRMED", "RIGHT_ACTIVE", "CANDIDATE", "STARTUP_PREHEAT", "BOTTOM_MATURE"})
    if (state == s) trend_score = 30.0;
  if (state == "BOTTOM_WATCH" || state == "BOTTOM_BUILDING") trend_score = 15.0;
  return r2(range_score + step_score + trend_score);
}

bool _is_rebalance_day(std::string_view asof_date, std::string_view rebalance_frequency,
                       std::string_view rebalance_weekday) {
  // Any frequency other than exactly "WEEKLY" makes every day a rebalance day. The date is then
  // not read at all.
  if (rebalance_frequency != "WEEKLY") return true;
  const auto t = time::parse_general_date(asof_date);
  if (!t) throw ValueError("asof_date is not a readable date: '" + std::string(asof_date) + "'");
  static constexpr std::array<std::string_view, 7> kNames = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};
  const int wd = time::weekday(*t);  // Monday = 0
  // The weekday may be given as an upper-case three-letter name or as a number counted from Monday
  // = 1. Friday matches "FRI" or "5".
  return rebalance_weekday == kNames[static_cast<std::size_t>(wd)] || rebalance_weekday == std::to_string(wd + 1);
}

// ---- report -----------------------------------------------------------------------------------

Value _report(std::string_view market, std::string_view currency, std::string_view asof_date,
              std::string_view run_mode, std::string_view status, const Value& pool, Value account,
              std::size_t plan_count, Value watchlist, Value skipped, Value operations, Value selected,
              Value rotations, Value waiting_queue) {
  // Anything that is not a non-empty list becomes a fresh empty list.
  const auto list_or_empty = [](Value v) { return v.is_array() && !v.empty() ? v : Value::array(); };
  selected = list_or_empty(std::move(selected));
  // max_active_symbols defaults to 1 when neither the pool nor its policy gives it.
  const std::int64_t max_active = to_integer(_get_pool_policy(pool, "max_active_symbols", 1), "max_active_symbols");
  const bool with_account = !account.is_null();
  std::int64_t active = 0;
  // A null account gives no snapshot, and an empty map counts zero active plans without needing
  // active_plans.
  if (with_account && !account.empty()) active = static_cast<std::int64_t>(req(account, "active_plans").size());
  const auto n = static_cast<std::int64_t>(selected.size());
  std::string action;
  // With max_active 3 and no active plans, two selections give PARTIAL_DEPLOY. With one active
  // plan, the same two reach 3 and give DEPLOY. With no selections, the action depends only on
  // whether plans are active.
  if (n > 0) action = (n < max_active && active + n < max_active) ? "PARTIAL_DEPLOY" : "DEPLOY";
  else action = active > 0 ? "REVIEW_EXISTING" : "STAND_ASIDE";

  Value snapshots = Value::array();
  if (with_account) {
    // Only holdings with positive units count toward holding_count.
    std::int64_t holding_count = 0;
    if (has(account, "holdings"))
      for (const auto& [sym, h] : account.at("holdings").items())
        if ((given(h, "qty") ? to_integer(h.at("qty"), "qty") : 0) > 0) ++holding_count;
    snapshots.push_back(Value{{"date", std::string(asof_date)},
                              {"cash", account.value("cash", Value(0.0))},
                              {"market_value", account.value("market_value", Value(0.0))},
                              {"equity", account.value("equity", Value(0.0))},
                              {"active_plan_count", active},
                              {"holding_count", holding_count}});
  }
  // input_count adds the tradeable plans to the watchlist and skipped entries.
  Value summary{{"input_count", static_cast<std::int64_t>(plan_count + watchlist.size() + skipped.size())},
                {"tradeable_count", static_cast<std::int64_t>(plan_count)},
                {"selected_count", n},
                {"new_operation_count", static_cast<std::int64_t>(operations.size())},
                {"active_plan_count", active}};
  Value r = Value::object();
  r["version"] = "0.2";
  r["run_mode"] = std::string(run_mode);
  r["market"] = std::string(market);
  r["currency"] = std::string(currency);
  r["asof_date"] = std::string(asof_date);
  r["status"] = std::string(status);
  r["market_action"] = action;
  r["summary"] = std::move(summary);
  r["pool"] = pool;
  // The account is moved in as it stands. selected, rotations and waiting_queue are normalised to
  // lists, while the other lists are stored as given.
  r["account_state"] = std::move(account);
  r["selected"] = std::move(selected);
  r["watchlist"] = std::move(watchlist);
  r["skipped"] = std::move(skipped);
  r["operations"] = std::move(operations);
  r["rotations"] = list_or_empty(std::move(rotations));
  r["waiting_queue"] = list_or_empty(std::move(waiting_queue));
  r["daily_snapshots"] = std::move(snapshots);
  r["risk_notes"] = Value::array();
  return r;
}

}  // namespace velora::portfolio_grid_counsel
