#pragma once
// IWYU pragma: private, include "velora/us_playbook.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_playbook.hpp" instead.
// The daily rotation rule read causally over one calendar: each pool table's closes are
// aligned to the whole calendar once, and the ranking inputs of any day are read from the
// prefix that ends there, which is what the rule gives on tables cut to that day (the
// alignment carries values forward only). Internal to the portfolio backtest and its test.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/index.hpp"
#include "velora/core/shared_table.hpp"
#include "velora/us_playbook.hpp"

namespace velora::us_playbook::portfolio {

// What the ranking reads of one ETF on one day.
struct RankInput {
  std::size_t pool_pos;  // position in the pool
  double composite_momentum;
  bool is_absolute_momentum_pos;
};

class CausalRotation {
 public:
  // `calendar`: the benchmark's dates, ascending. Pool tables and the cash table must have
  // one row a date, ascending strictly (ValueError naming the table); null tables are never
  // ranked.
  CausalRotation(const RotationPool& pool, const Index& calendar, const Frame* cash_df,
                 double annual_risk_free_rate);

  // The records compute_us_rotation_metrics gives, in pool order, for every table cut to
  // calendar[day] with the benchmark and cash cut the same way and min_bars = min(120, day + 1).
  std::vector<RankInput> at(std::size_t day) const;

  // Rows of pool table `pos` dated on or before calendar[day].
  std::size_t rows_upto(std::size_t pos, std::size_t day) const;
  // The dates of pool table `pos` (empty for a null table).
  const std::vector<Timestamp>& dates(std::size_t pos) const { return *members_[pos].dates; }
  // Pool table `pos` on those dates (null for a null table).
  const Frame* table(std::size_t pos) const { return members_[pos].table.get(); }

 private:
  struct Member {
    SharedTable table = nullptr;                    // as core reads it: dated by its index
    const std::vector<Timestamp>* dates = nullptr;  // the table's dates
    std::vector<double> close;                      // aligned to the calendar
  };
  const Index& calendar_;
  std::vector<Member> members_;
  std::vector<double> cash_;  // aligned to the calendar; empty without a cash table
  double annual_risk_free_rate_;
};

}  // namespace velora::us_playbook::portfolio
