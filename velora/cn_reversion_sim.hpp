#pragma once
// The reversion simulation's pieces (internal): its parameters, the weekly bars it grows day
// by day, and a hook that sees every decision of a run (tests compare each with the day-T
// signal on the same rows; the bench replays them).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velora/cn_reversion_internal.hpp"

namespace velora::cn_reversion::detail {

struct SimParams {
  std::string symbol = "TARGET";
  std::string name = "TARGET";
  std::string start_date = "2024-01-01";
  double initial_capital = 100000.0;
  std::int64_t min_window = 60;
  double fee_rate = 0.0002;
  double slippage_rate = 0.0005;
  NamedArgs options;  // everything else: the engine's options and the record's engine names
};
// The parameters taken out of the named arguments and checked (see run_cn_reversion_simulation).
SimParams sim_params(const NamedArgs& args);

// Saturday-to-Friday weeks of daily rows added in date order: the same bars as
// _resample_daily_to_weekly over the rows so far (open, high, low, close; the week in
// progress last), without rebuilding them.
class WeekBuilder {
 public:
  void reserve(std::size_t weeks);
  void add(Timestamp t, double open, double high, double low, double close);
  std::size_t size() const noexcept { return close_.size(); }
  std::span<const double> open() const noexcept { return open_; }
  std::span<const double> high() const noexcept { return high_; }
  std::span<const double> low() const noexcept { return low_; }
  std::span<const double> close() const noexcept { return close_; }

 private:
  std::vector<double> open_, high_, low_, close_;  // weeks kept so far, the current one last when kept
  std::size_t complete_ = 0;                       // kept weeks before the current one
  std::optional<Timestamp> label_;
  double o_ = 0, h_ = 0, l_ = 0, c_ = 0;  // the current week's aggregates
};

// One decision of a run: the bar, the dated table of the run, the position facts and closed
// trades the engine was given, and its signal.
struct DecisionView {
  std::size_t bar;
  const Frame& work;
  const Holding& position;
  const Value& trades;
  const CnReversionSignal& signal;
};
using DecisionObserver = std::function<void(const DecisionView&)>;

// The performance figures of a run, unrounded: percentages from the equity at each close from
// `start` on, the closed trades ("return_pct", "holding_days") and the table's closes and dates
// (buy and hold and the CAGR's calendar from `start`, or the last row when it lies beyond).
struct RunMetrics {
  double total_return_pct = 0, bh_return_pct = 0, max_drawdown_pct = 0, win_rate_pct = 0;
  double profit_loss_ratio = 0, avg_holding_days = 0, cagr_pct = 0, sharpe_ratio = 0;
};
RunMetrics run_metrics(std::span<const double> equity, const Value& trades, double initial_capital,
                       std::span<const double> closes, std::span<const Timestamp> dates, std::size_t start);

CnReversionBacktestResult simulate(const Frame* df, const SimParams& p, const DecisionObserver* observer = nullptr);

}  // namespace velora::cn_reversion::detail
