// Booking execution reports on a paper account: any JSON, read as {"account", "reports",
// "limit"} (or as a list of reports against a small seed account), is either refused with a
// velora error or booked so that cash, units and average cost match a ledger kept here from
// the reports alone, every figure of the account is finite (it reads back from JSON equal),
// and the same reports sent again change nothing.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "velora/core/error.hpp"
#include "velora/core/json_io.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/portfolio_grid_counsel.hpp"
#include "velora/portfolio_grid_counsel/internal.hpp"

namespace {

using velora::Value;

const Value& seed_account() {
  static const Value account = velora::json_io::parse(R"({
    "account_id": "CN-PAPER-GRID-001", "market": "CN", "currency": "CNY", "created_at": "2025-01-02",
    "last_processed_date": "2025-01-10", "cash": 100000.0, "reserved_cash": 0.0, "market_value": 1000.0,
    "equity": 101000.0,
    "holdings": {"510300": {"symbol": "510300", "name": "a", "qty": 1000, "avg_cost": 1.0, "market_value": 1000.0,
                            "last_price": 1.0, "holding_days": 3}},
    "active_plans": {"510300": {"plan_id": "CN-510300-20250106-GRID", "symbol": "510300", "levels": [0.95, 1.0, 1.05],
                                "active_lots": [{"lot_id": "510300-LOT-1", "symbol": "510300", "buy_date": "2025-01-06",
                                                 "buy_price": 1.0, "qty": 1000, "open_qty": 1000, "target_level": 1.05,
                                                 "status": "OPEN"}],
                                "pending_operations": []}},
    "pending_operations": [
      {"operation_id": "B1", "symbol": "510300", "name": "a", "asof_date": "2025-01-10",
       "order": {"side": "BUY", "qty": 300, "lot_size": 100}, "grid_context": {"target_level": 1.1}},
      {"operation_id": "S1", "symbol": "510300", "name": "a", "asof_date": "2025-01-10",
       "order": {"side": "SELL", "qty": 500}, "grid_context": {"lot_id": "510300-LOT-1"}},
      {"operation_id": "B2", "symbol": "159915", "name": "b", "order": {"side": "BUY", "qty": 200}}],
    "operation_history_tail": [], "applied_report_ids": ["OLD"], "processed_dates": ["2025-01-10"]})");
  return account;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool given(const Value& m, const char* key) { return m.is_object() && m.contains(key) && !m.at(key).is_null(); }

// The books as the reports should leave them, worked out from the reports alone.
struct Ledger {
  double cash = 0.0;
  std::map<std::string, std::int64_t> units;
  std::map<std::string, double> avg_cost;
  std::vector<std::pair<std::optional<std::string>, Value>> pending;  // id, operation; in list order
  std::set<std::string> applied;
  std::size_t booked = 0;  // reports that took effect

  explicit Ledger(const Value& account) {
    cash = velora::to_float(account.at("cash"), "cash");
    if (account.contains("holdings"))
      for (const auto& [sym, h] : account.at("holdings").items()) {
        units[sym] = given(h, "qty") ? velora::to_integer(h.at("qty"), "qty") : 0;
        avg_cost[sym] = given(h, "avg_cost") ? velora::to_float(h.at("avg_cost"), "avg_cost") : 0.0;
      }
    for (const Value& op : account.at("pending_operations"))
      pending.emplace_back(op.contains("operation_id") ? std::optional(velora::text_form(op.at("operation_id"))) : std::nullopt, op);
    if (given(account, "applied_report_ids"))
      for (const Value& id : account.at("applied_report_ids")) applied.insert(velora::text_form(id));
  }

  void book(const Value& report) {
    if (!given(report, "operation_id")) return;
    const std::string id = velora::text_form(report.at("operation_id"));
    if (id.empty() || applied.count(id)) return;
    const std::string status = upper(given(report, "status") ? velora::text_form(report.at("status")) : "");
    bool partial = status == "PARTIALLY_FILLED";
    // A partial report without its time is refused when its operation is pending; in a run
    // that was booked, it has none and is skipped below.
    const bool timed = given(report, "executed_at");
    const std::string key = partial && timed ? id + "@" + velora::text_form(report.at("executed_at")) : id;
    if (applied.count(key)) return;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (pending[i].first == id) at = i;
    if (!at) return;
    Value op = pending[*at].second;
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*at));
    const std::int64_t filled = given(report, "filled_qty") ? velora::to_integer(report.at("filled_qty"), "q") : 0;
    if (status == "FILLED" || partial) {
      const std::int64_t ordered = velora::to_integer(op.at("order").at("qty"), "q");
      const double price = velora::to_float(report.at("filled_price"), "p");
      const double fee = given(report, "fee") ? velora::to_float(report.at("fee"), "f") : 0.0;
      const std::string sym = velora::text_form(op.at("symbol"));
      std::int64_t& held = units[sym];
      double& avg = avg_cost[sym];
      if (op.at("order").at("side") == "BUY") {
        const double cost = avg * static_cast<double>(held) + price * static_cast<double>(filled) + fee;
        held += filled;
        avg = velora::round_half_even(cost / static_cast<double>(held), 6);
        cash = cash - (price * static_cast<double>(filled) + fee);
      } else {
        held -= filled;
        if (held == 0) avg = 0.0;
        cash = cash + (price * static_cast<double>(filled) - fee);
      }
      if (partial && filled == ordered) partial = false;
      if (partial) {
        op["order"]["qty"] = ordered - filled;
        op["status"] = "PENDING_EXECUTION";
        pending.emplace_back(id, op);
      }
    }
    applied.insert(partial ? key : id);
    ++booked;
  }
};

// Every real number in the value is finite.
bool all_finite(const Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object())
    for (const Value& item : v)
      if (!all_finite(item)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pgc = velora::portfolio_grid_counsel;
  Value input;
  try {
    input = velora::json_io::parse(velora::fuzz::text_of(data, size));
  } catch (const velora::ValueError&) {
    return 0;
  }
  const bool framed = input.is_object() && (input.contains("account") || input.contains("reports"));
  Value account = framed && input.contains("account") ? input.at("account") : seed_account();
  const Value reports = framed ? input.value("reports", Value::array()) : input;
  std::int64_t limit = 3;
  if (framed && input.contains("limit") && input.at("limit").is_number_integer())
    limit = input.at("limit").get<std::int64_t>();

  Value result;
  try {
    result = pgc::_apply_execution_reports(account, reports, limit);
  } catch (const velora::Error&) {
    return 0;  // refused; the run drops its working copy
  }

  // Accepted: the account was whole, so the ledger can read it as it was given.
  const Value given_account = framed && input.contains("account") ? input.at("account") : seed_account();
  Ledger ledger(given_account);
  for (const Value& report : reports) ledger.book(report);
  ledger.cash = velora::round_half_even(ledger.cash, 2);
  FUZZ_CHECK(result.size() == ledger.booked);
  FUZZ_CHECK(account.at("cash").get<double>() == ledger.cash);
  for (const auto& [sym, held] : ledger.units) {
    FUZZ_CHECK(account.at("holdings").contains(sym));
    const Value& h = account.at("holdings").at(sym);
    FUZZ_CHECK((given(h, "qty") ? velora::to_integer(h.at("qty"), "qty") : 0) == held);
    FUZZ_CHECK(held >= 0);
    if (ledger.avg_cost[sym] != 0.0 || h.contains("avg_cost"))
      FUZZ_CHECK(velora::to_float(h.at("avg_cost"), "avg_cost") == ledger.avg_cost[sym]);
  }
  const Value& pending = account.at("pending_operations");
  FUZZ_CHECK(pending.size() == ledger.pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) FUZZ_CHECK(pending[i] == ledger.pending[i].second);

  FUZZ_CHECK(all_finite(account) && all_finite(result));
  FUZZ_CHECK(velora::json_io::parse(velora::json_io::dump(account, -1)) == account);

  // Resent whole, the reports book nothing more. A report skipped for a key the history has
  // since dropped meets the status check again, which comes before the pending look-up.
  const Value booked = account;
  try {
    const Value again = pgc::_apply_execution_reports(account, reports, limit);
    FUZZ_CHECK(again.empty());
    FUZZ_CHECK(account == booked);
  } catch (const velora::ValueError& e) {
    FUZZ_CHECK(std::string_view(e.what()).starts_with("unsupported execution report status"));
  }
  return 0;
}
