#pragma once
// Fixtures for the advisor's run tests: bars with scripted closes, a scripted plan builder and
// side state, and a paper executor that fills operations at the next bar's open.
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/portfolio_grid_counsel/internal.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"

namespace velora::portfolio_grid_counsel::test {

// Weekday bars from Monday 2024-01-01: open = the previous close, high and low a little
// around the bar, alternating so that up and down moves balance (no directional trend unless
// the closes make one), volume 1e8.
inline Table bars(const std::vector<double>& close) {
  std::vector<double> open(close.size()), high(close.size()), low(close.size());
  for (std::size_t i = 0; i < close.size(); ++i) {
    open[i] = i ? close[i - 1] : close[i];
    high[i] = std::max(open[i], close[i]) * (i % 2 ? 1.002 : 1.003);
    low[i] = std::min(open[i], close[i]) * (i % 2 ? 0.997 : 0.998);
  }
  return std::make_shared<const Frame>(Index(testing::weekdays_from("2024-01-01", close.size())),
                                       std::vector<std::pair<std::string, std::vector<double>>>{
                                           {"open", open}, {"high", high}, {"low", low}, {"close", close},
                                           {"volume", std::vector<double>(close.size(), 1e8)}});
}

// Closes alternating a little around `level` (a range without trend), n bars.
inline std::vector<double> ranging(std::size_t n, double level) {
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = level * (i % 2 ? 1.001 : 0.999);
  return c;
}

inline std::string day(std::size_t i) {
  return time::format_date(testing::weekdays_from("2024-01-01", i + 1).back());
}

// What the scripted builder and side state answer per symbol.
struct Script {
  std::map<std::string, double> step_score;   // the score's step part; default 10
  std::map<std::string, std::string> state;   // side state; default BOTTOM_BUILDING (switch on)
  std::set<std::string> untradeable;          // refused plans
  std::set<std::string> untradeable_at_budget;  // refused when planned below the pool's cash
  std::set<std::string> failing;              // the builder raises a ValueError
  double total_cash = 100000.0;

  // Levels 0.99 .. 1.01 x close; one grid buy at 0.995 x close targeting the close; a base of
  // capital x base share in lots of 100; context so that the range part of the score is 35.
  PlanBuilder builder() const {
    return [this](const Frame& working, const std::string& symbol, const Value& named) {
      if (failing.count(symbol)) throw ValueError("scripted refusal");
      const double c = working.values("close").back();
      const double capital = named.at("capital").get<double>();
      const bool ok = !untradeable.count(symbol) && !(untradeable_at_budget.count(symbol) && capital < total_cash);
      const double step = step_score.count(symbol) ? step_score.at(symbol) : 10.0;
      const double base = named.at("base_position_pct").get<double>();
      const auto lot = named.at("lot_size").get<std::int64_t>();
      const std::int64_t base_qty = static_cast<std::int64_t>(std::floor(capital * base / c / lot)) * lot;
      Value plan{{"symbol", symbol},
                 {"state", ok ? "GRID_ACTIVE" : "NO_SETUP"},
                 {"is_grid_tradeable", ok},
                 {"reason", ok ? "" : "不可开网"},
                 {"close", c},
                 {"bounds", Value{{"lower", c * 0.85}, {"upper", c * 1.15}, {"invalidation_level", c * 0.8}}},
                 {"grid", Value{{"count", 5}, {"levels", Value::array({c * 0.99, c * 0.995, c, c * 1.005, c * 1.01})},
                                {"net_step_return", step / 350.0}}},
                 {"position", Value{{"initial_base_qty", base_qty}}},
                 {"orders", Value::array({Value{{"trigger_level", c * 0.995}, {"target_level", c}, {"qty", 100},
                                                {"cash", 99.5 * c}}})},
                 {"next_triggers", Value{{"buy", c * 0.995}, {"sell", c * 1.005}}},
                 {"risk_flags", ok ? Value::array() : Value::array({"NO_SETUP"})},
                 {"context", Value{{"recent_low", c * 0.9}, {"recent_high", c * 1.3}}}};
      return plan;
    };
  }
  SideStateFn side_state(const std::map<std::string, Table>& by_symbol) const {
    // The table itself tells which symbol it is: its first close is unique per symbol.
    std::map<double, std::string> first;
    for (const auto& [sym, t] : by_symbol) first[t->values("close").front()] = sym;
    return [this, first](const Frame& daily) {
      const auto it = first.find(daily.values("close").front());
      const std::string sym = it == first.end() ? "" : it->second;
      return Value{{"state", state.count(sym) ? state.at(sym) : "BOTTOM_BUILDING"}};
    };
  }
};

// Fills operations at the next bar's open; `fill_share` of the quantity (whole lots of 100)
// on "PARTIALLY_FILLED", the rest of the statuses as asked.
struct PaperExecutor {
  std::map<std::string, Table> bars;

  Value fill(const Value& op, std::size_t next_bar, const char* status = "FILLED", std::int64_t qty = -1,
             double fee = 0.0) const {
    const double open = bars.at(op.at("symbol").get<std::string>())->at(next_bar, "open");
    Value r{{"operation_id", op.at("operation_id")}, {"status", status}};
    if (std::string(status) == "FILLED" || std::string(status) == "PARTIALLY_FILLED") {
      r["filled_qty"] = qty >= 0 ? qty : op.at("order").at("qty").get<std::int64_t>();
      r["filled_price"] = open;
      r["fee"] = fee;
      r["executed_at"] = day(next_bar);
    }
    return r;
  }
};

}  // namespace velora::portfolio_grid_counsel::test
