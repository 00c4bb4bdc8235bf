#pragma once
// The US sample bars as the US families of the table take them.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "date_cases.hpp"
#include "velora/us_weekly_playbook.hpp"
#include "velora/us_weekly_playbook/date_order_test_bars.hpp"

namespace velora::date_cases {

// The US sample bars up to their last common day (velora/us_weekly_playbook/date_order_test_bars.hpp).
inline Frame us_bars(const std::string& symbol, std::size_t rows,
                     const std::string& until = us_date_testing::kLastCommonDay) {
  return us_date_testing::sample_bars(symbol, rows, until);
}

// The daily macro series of SPY's last 700 bars, computed once: the backtests' macro gate.
const std::shared_ptr<const Frame>& us_macro();

// A pool of `symbols` of `rows` bars each, the one at `k` given as `member` when there is one.
inline us_weekly_playbook::RotationPool us_pool(const std::vector<std::string>& symbols, std::size_t rows,
                                                std::size_t k = 0, const Frame* member = nullptr) {
  us_weekly_playbook::RotationPool pool;
  for (std::size_t i = 0; i < symbols.size(); ++i)
    pool.emplace_back(symbols[i], shared(i == k && member ? *member : us_bars(symbols[i], rows)));
  return pool;
}

}  // namespace velora::date_cases
