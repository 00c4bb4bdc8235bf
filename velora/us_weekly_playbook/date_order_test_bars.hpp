#pragma once
// Real US bars for the date-order tests of the US modules (the project's sample bars), and
// the answers of their operations as comparable text: every operation that reads dated bars
// meets the same table of orders (tests/support/date_order.hpp) through these.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/series.hpp"
#include "velora/core/time.hpp"
#include "velora/us_weekly_playbook.hpp"

namespace velora::us_date_testing {

// The last day every US sample series has.
inline constexpr const char* kLastCommonDay = "2025-09-26";

// The last `rows` daily bars of data/sample/bars/us.<symbol>.csv up to `until`, dated by a
// time index.
inline Frame sample_bars(const std::string& symbol, std::size_t rows, const std::string& until = kLastCommonDay) {
  return testing::sample_bars("us." + symbol, rows, until);
}

using testing::series_text;

// Figures and trade dates of a backtest result: enough to tell any misread table apart.
template <class Result>
std::string backtest_text(const Result& r) {
  std::string out = shortest(r.total_return_pct) + "," + shortest(r.cagr) + "," + shortest(r.max_drawdown_pct) + "," +
                    std::to_string(r.trades.size()) + "\n";
  for (const auto& t : r.trades) out += t.entry_date + ">" + t.exit_date + " ";
  return out + "\n" + series_text(r.equity_series);
}

// A pool whose member `k` is replaced by `table` (the others as given).
inline us_weekly_playbook::RotationPool with_member(us_weekly_playbook::RotationPool pool, std::size_t k,
                                                    const Frame& table) {
  pool[k].second = std::make_shared<const Frame>(table);
  return pool;
}

}  // namespace velora::us_date_testing
