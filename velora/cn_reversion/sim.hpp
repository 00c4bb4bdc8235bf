#pragma once
// IWYU pragma: private, include "velora/cn_reversion.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/cn_reversion.hpp" instead.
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

#include "velora/cn_reversion/internal.hpp"
#include "velora/core/time.hpp"
#include "velora/signal_engines/internal.hpp"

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
  // Views of a living builder only (one of a temporary would dangle).
  std::span<const double> open() const& noexcept { return open_; }
  std::span<const double> high() const& noexcept { return high_; }
  std::span<const double> low() const& noexcept { return low_; }
  std::span<const double> close() const& noexcept { return close_; }
  std::span<const double> open() && = delete;
  std::span<const double> high() && = delete;
  std::span<const double> low() && = delete;
  std::span<const double> close() && = delete;

 private:
  std::vector<double> open_, high_, low_, close_;  // weeks kept so far, the current one last when kept
  std::size_t complete_ = 0;                       // kept weeks before the current one
  std::optional<Timestamp> label_;
  double o_ = 0, h_ = 0, l_ = 0, c_ = 0;  // the current week's aggregates
};

// The history a decision of the run reads: the run's own arrays, up to its bar.
class RunHistory final : public DayHistory {
 public:
  RunHistory(const Frame& work, const ta::Reals& ema53, const ta::Reals& ema10)
      : work_(work), ema53_(ema53), ema10_(ema10), vezo_(work) {}
  void at(std::size_t bar) { bar_ = bar; }

  std::optional<std::size_t> rows_after(Timestamp exit, Timestamp today) const override {
    const auto& ts = work_.index().timestamps();
    const auto first = ts.begin(), last = ts.begin() + static_cast<std::ptrdiff_t>(bar_ + 1);
    std::size_t n = 0;
    for (auto it = first; it != last; ++it) n += *it > exit && *it <= today;
    return n;
  }
  double close_ema(int period) const override { return (period == 53 ? ema53_ : ema10_)[bar_]; }
  signal_engines::VezoCheck vezo(const std::string& symbol, const NamedArgs& options) const override {
    return vezo_.check(bar_ + 1, "reversal", symbol, options);
  }

 private:
  const Frame& work_;
  const ta::Reals& ema53_;
  const ta::Reals& ema10_;
  mutable signal_engines::detail::VezoByRow vezo_;  // its whole-table readings fill on first use
  std::size_t bar_ = 0;
};

// The day-T decision at each bar of a dated table, from indicators computed once: equal to
// the day-T signal over the first i + 1 rows. `trades` may be null (no closed trades).
class DayDecider {
 public:
  // Keeps references to `work` and to its own arrays: neither copied nor moved.
  DayDecider(const Frame& work, std::string symbol, NamedArgs options)
      : work_(work),
        symbol_(std::move(symbol)),
        options_(std::move(options)),
        open_(work.values("open")),
        high_(work.values("high")),
        low_(work.values("low")),
        close_(work.values("close")) {
    weeks_.reserve(work.rows() / 4 + 2);
  }
  DayDecider(const DayDecider&) = delete;
  DayDecider& operator=(const DayDecider&) = delete;

  // Rows are added in order, each once; decide_at(i) needs rows 0..i added.
  std::size_t bars_added() const noexcept { return added_; }

  void add_bar(std::size_t i) {
    ++added_;
    weeks_.add(work_.index().timestamp(i), open_[i], high_[i], low_[i], close_[i]);
  }

  CnReversionSignal decide_at(std::size_t i, const Holding& position, const Value* trades) {
    if (i + 1 < kMinDailyRows) return no_data_signal(symbol_);
    if (!daily_) start_daily();
    std::string date = time::format_date(work_.index().timestamp(i));
    if (weeks_.size() < kMinWeeks) return no_weekly_data_signal(symbol_, date);
    if (!opts_) opts_ = read_day_options(options_);
    DayInputs in = day_inputs(std::move(date), weeks_.close(), weeks_.high(), weeks_.low(), *daily_, i, *opts_,
                              position.holding_stage, position.holding_weeks);
    history_->at(i);
    return decide(std::move(in), symbol_, position, trades, options_, *history_);
  }

 private:
  // The engine reads the volume with the prices: a table without it fails here, as the
  // day-T signal does.
  void start_daily() {
    const auto& close = work_.values("close");
    daily_.emplace(daily_indicators(work_.values("open"), work_.values("high"), work_.values("low"), close,
                                    work_.values("volume"), close.size()));  // every day is read
    ema53_ = ta::EMA(close, 53);
    ema10_ = ta::EMA(close, 10);
    history_.emplace(work_, ema53_, ema10_);
  }

  const Frame& work_;
  std::string symbol_;
  NamedArgs options_;
  std::size_t added_ = 0;
  std::span<const double> open_, high_, low_, close_;
  WeekBuilder weeks_;
  std::optional<DailyIndicators> daily_;
  std::optional<DayOptions> opts_;
  ta::Reals ema53_, ema10_;
  std::optional<RunHistory> history_;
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

CnReversionBacktestResult simulate(const Frame& df, const SimParams& p, const DecisionObserver* observer = nullptr);

}  // namespace velora::cn_reversion::detail
