#pragma once
// IWYU pragma: private, include "velora/grid.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/grid.hpp" instead.
// Internals of the grid module shared by the plan builder and the backtest, and reached by
// the tests: resolved parameters, the plan computation over precomputed arrays, the lot and
// order book and the run of one backtest.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/numbers.hpp"
#include "velora/core/series.hpp"
#include "velora/grid.hpp"

namespace velora::grid {

// ---- helpers shared by the builder and the backtest, tested on their own --------------------

// The fixed list of required columns, in this order.
inline constexpr std::array<std::string_view, 5> _REQUIRED_COLUMNS = {"open", "high", "low", "close",
                                                                      "volume"};

// A clean copy of a bar table: the table's date column, when it has one, read by core into
// the index (velora/core/bar_dates.hpp; the column leaves the table), column names
// lower-cased, the five required columns and "amount" / "turnover" as numbers (unreadable
// text -> missing), infinities missing, rows with a missing required value or a price <= 0 or
// a volume < 0 dropped, rows whose index has no date dropped too, ascending by index.
// ValueError "missing required OHLCV columns: [...]" naming the missing ones; ValueError for
// a date column's cell that reads as no date and for a date repeated (in a date column,
// among all rows; in the index, among the rows kept); its message starts with `what`.
Frame _normalize_ohlcv(const Frame& df, std::string_view what = "bars");

// Traded value per bar: "amount" when it has a present value, else "turnover" when it has
// one, else close x volume. A chosen column keeps its gaps.
Series _turnover_series(const Frame& df);

// The library ATR of "high", "low", "close", its warm-up filled from the true range smoothed
// with weight 1 / period from the first row (the first value is the first high - low).
Series _calculate_atr_series(const Frame& df, std::int64_t period = 14);
inline Series _atr(const Frame& df, std::int64_t period = 14) { return _calculate_atr_series(df, period); }

// The nineteen checks both public operations share.
struct CommonParams {
  double capital;
  std::int64_t lookback;
  std::int64_t grid_count;
  double min_step_pct;
  double max_step_pct;
  std::int64_t atr_period;
  double atr_multiplier;
  double base_position_pct;
  double max_position_pct;
  double fee_rate;
  double slippage_rate;
  double min_commission;
  std::int64_t lot_size;
  std::int64_t min_bars;
  double breakdown_buffer_pct;
  double breakout_buffer_pct;
  std::int64_t max_grid_age_days;
  double atr_reset_threshold_pct;
  std::int64_t max_consecutive_buy_levels;
};
// ValueError with the message of the first broken rule. A real that is not finite breaks
// the rule it is checked by; a capital above MAX_CAPITAL breaks the capital rule ("capital
// must be positive"), a grid_count above MAX_GRID_COUNT gets "grid_count must be at most
// 1000", checked right after the lower bound.
void _validate_common_params(const CommonParams& p);

// Rounded to `digits` decimals (ties to even on the exact double); nullopt when not finite.
std::optional<double> _round_float(double value, int digits = 3);
// The same for a dynamic value: numbers and text that reads as a number; anything else
// (null, other text, lists, maps) gives nullopt.
std::optional<double> _round_float(const Value& value, int digits = 3);

// "%Y-%m-%d" of a row label (the number for a row-number index).
std::string _date_str(const Index& index, std::size_t row);

// max(quantity, 0) floored to whole lots (to a whole number when lot_size <= 0).
// ValueError for a quantity that is not finite.
std::int64_t _floor_to_lot(double quantity, std::int64_t lot_size);

// Named arguments of a refused plan.
struct EmptyPlanArgs {
  std::optional<std::string> symbol;
  std::optional<std::string> analysis_date;
  std::string state;
  std::string reason;
  std::optional<double> close;
  double capital;
  std::int64_t grid_count;
  double base_position_pct;
  double max_position_pct;
  std::int64_t lot_size;
  std::vector<std::string> risk_flags;
  const Value* context = nullptr;  // used when a non-empty map
  const Value* bounds = nullptr;   // used when a non-empty map
};
// A refused plan: the fifteen keys, empty grid (no step_pct), ten-key position map (no
// reserve_cash), no orders, absent triggers.
Value _empty_plan(const EmptyPlanArgs& args);

}  // namespace velora::grid

namespace velora::grid::detail {

// The bars of a symbol as a date error names them: "bars of 510300", or "bars" without one.
inline std::string bars_name(const std::optional<std::string>& symbol) {
  return symbol ? "bars of " + *symbol : std::string("bars");
}

// round_half_even(x, 3) without the decimal text round trip when x * 1000 lies clearly
// away from a halfway point (then the nearest integer k is certain and k / 1000 is the
// double nearest the decimal); the exact rule decides the rest. Results are identical.
inline double round3(double x) {
  const double y = x * 1000.0;
  const double ay = std::fabs(y);
  if (ay < 1e12) {
    const double fl = std::floor(y);
    const double f = y - fl;
    if (std::fabs(f - 0.5) > 1e-6 + ay * 1e-15) return (f < 0.5 ? fl : fl + 1) / 1000.0;
  }
  return round_half_even(x, 3);
}

// The short name the plan and the backtest round their prices and amounts by.
inline double r3(double x) { return round3(x); }

// Parameters of one plan or run after defaults are resolved and checks passed.
struct GridParams {
  // No defaults here: resolve_plan_params / resolve_backtest_params fill every field from the
  // public options, whose defaults are the only ones.
  double capital{};
  std::int64_t lookback{};
  std::int64_t grid_count{};
  double min_step_pct{};
  double max_step_pct{};
  std::int64_t atr_period{};
  double atr_multiplier{};
  double base_position_pct{};
  double max_position_pct{};
  double fee_rate{};
  double slippage_rate{};
  double min_commission{};
  std::string weekly_mode{};
  std::int64_t lot_size{};
  std::int64_t min_bars{};
  double min_avg_turnover{};
  std::optional<double> support;
  std::optional<double> resistance;
  std::optional<double> invalidation_level;
  double breakdown_buffer_pct{};
  double breakout_buffer_pct{};
  std::int64_t max_grid_age_days{};
  double atr_reset_threshold_pct{};
  std::int64_t max_consecutive_buy_levels{};
  std::int64_t min_effective_grid_count{};
  bool expand_range{};
  bool pyramid{};
  bool weekly{};
};

// Resolves lookback / min_bars and runs the checks shared by both operations (common
// rules, then min_effective_grid_count and allocation_style).
GridParams resolve_plan_params(const GridPlanOptions& o);
// The same plus the backtest's own checks (max_loss_pct, risk_free_rate,
// benchmark_exposure); the plan-only anchors stay empty.
GridParams resolve_backtest_params(const GridBacktestOptions& o);

// Names of the required columns a table lacks, in the fixed order.
std::vector<std::string> missing_required_columns(const Frame& df);
std::string missing_columns_message(const std::vector<std::string>& missing);

// Per-row inputs of the plan over a normalised table. Every value at row r depends on rows
// 0..r only, so one set serves the plan of every prefix of the table.
struct PlanBars {
  const Frame* work = nullptr;
  std::span<const double> close;
  std::vector<double> atr;          // _atr(work, atr_period)
  std::vector<double> recent_low;   // lowest low of the last `lookback` rows
  std::vector<double> recent_high;  // highest high of the last `lookback` rows
  // Mean of the present values among the last 20 rows of each turnover source; empty when
  // the column is absent. A source counts for a prefix once it has a present value in it.
  std::vector<double> avg_amount, avg_turnover, avg_close_volume;
  std::size_t first_amount = SIZE_MAX, first_turnover = SIZE_MAX;

  // 20-bar turnover of the prefix of `rows` rows (rows >= 1).
  double avg_turnover_20d(std::size_t rows) const;
};
PlanBars make_plan_bars(const Frame& work, std::int64_t atr_period, std::int64_t lookback);

// Why a plan was refused, in the order the builder tests.
enum class Refusal {
  None,
  MissingColumns,
  InsufficientData,
  InvalidAtr,
  LowLiquidity,
  InvalidBounds,
  AboveRange,
  BelowRange,
  OutsideRange,
  NearUpper,
  NearLower,
  TooFewGrids,
  StepTooSmall,
  NoUsableLevels,
  OrderSizeTooSmall,
};

// The numbers of one plan before rounding. Vectors keep their capacity between calls.
struct PlanCalc {
  Refusal refusal = Refusal::None;
  std::size_t rows = 0;
  double close = 0, atr = 0, atr_pct = 0, avg_turnover = 0, recent_low = 0, recent_high = 0;
  bool has_bounds = false;
  double step = 0, lower = 0, upper = 0, invalidation = 0, breakdown = 0;
  const char* source = "";
  bool has_close_position = false;
  double close_position = 0;
  double gross_step = 0, net_step = 0;
  std::vector<double> levels;        // grid_count + 1, ascending
  std::vector<std::size_t> chosen;   // chosen buy level positions, highest first
  std::size_t first_sell = 0;        // position of the lowest level above the close
  double adjusted_base = 0, base_cash = 0, grid_cash = 0, reserve_cash = 0, order_cash = 0;
  std::int64_t initial_base_qty = 0;
  struct Order {
    double trigger, target, cash;
    std::int64_t qty;
  };
  std::vector<Order> orders;
};

// The plan on the first `rows` rows of the bars (rows <= size).
void compute_plan(const PlanBars& bars, std::size_t rows, const GridParams& p, PlanCalc& out);
// The plan map of a computed plan.
Value plan_to_value(const PlanCalc& calc, const PlanBars& bars, const GridParams& p,
                    const std::optional<std::string>& symbol);

// ---- the lot and order book of one run --------------------------------------------------------

enum class LotStatus { Open, Closed };

struct Lot {
  std::int64_t lot_id = 0;
  std::size_t buy_bar = 0;
  std::optional<std::size_t> buy_signal_bar;
  std::optional<double> buy_level;
  std::optional<double> target_level;
  double buy_price = 0;  // rounded fill price
  double buy_fee = 0;    // rounded fee
  std::int64_t qty = 0;
  std::int64_t open_qty = 0;
  LotStatus status = LotStatus::Open;
  bool sell_pending = false;
  // Set when closed.
  std::size_t sell_bar = 0;
  std::optional<std::size_t> sell_signal_bar;
  std::optional<double> sell_price;
  double sell_fee = 0, net_pnl = 0, net_return_pct = 0;
  std::string_view exit_reason;
};

enum class Side { Buy, SellLot, ExitAll };
enum class Role { Grid, Base };

struct PendingOrder {
  std::int64_t execute_index = 0;
  std::size_t signal_bar = 0;  // the bar whose close decided it
  Side side = Side::Buy;
  Role role = Role::Grid;
  double cash = 0;
  std::optional<double> buy_level;
  std::optional<double> target_level;
  std::int64_t lot_id = 0;
  std::string_view reason;
};

// Base quantity plus the open quantity of every open lot.
std::int64_t _position_qty(std::int64_t base_qty, std::span<const Lot> lots);
// The first lot with that id, or nullptr.
Lot* _find_lot(std::vector<Lot>& lots, std::int64_t lot_id);
// An open lot or a pending grid buy already holds the level (compared at 3 decimals).
bool _has_open_or_pending_buy(double level, std::span<const Lot> lots,
                              std::span<const PendingOrder> pending_orders);
// Appends the order for bar execute_index unless that bar does not exist.
void _schedule_order(std::vector<PendingOrder>& pending_orders, std::int64_t execute_index,
                     std::size_t signal_bar, PendingOrder order, std::size_t total_bars);

// ---- one backtest run ---------------------------------------------------------------------------

struct Trade {
  enum class Kind { Buy, LotSell, ExitAll } kind = Kind::Buy;
  std::size_t bar = 0;
  std::optional<std::size_t> signal_bar;
  Role role = Role::Grid;
  std::optional<double> price;
  std::int64_t qty = 0;
  double gross = 0, fee = 0, net_pnl = 0, cash_after = 0;
  std::int64_t lot_id = 0;
  std::string_view reason;
};

struct RiskEvent {
  enum class Kind { LossStop, Breakdown, Pause, AgeReset, AtrReset } kind = Kind::LossStop;
  std::size_t bar = 0;
  std::optional<double> close;
  double a = 0, b = 0;  // equity, loss_pct | level | age | atr, base_atr
  std::optional<double> oa, ob;
};

struct DailyRow {
  double cash = 0;
  std::int64_t position_qty = 0;
  std::optional<double> close;
  double equity = 0;
  std::string_view state;
};

// What the backtest keeps of its active plan: the values as stored in the plan map.
struct ActivePlan {
  double upper = 0, breakdown_level = 0, atr = 0;
  std::vector<double> levels;
  double base_cash = 0, order_cash = 0;
  std::vector<std::pair<double, double>> order_cash_by_level;  // rounded trigger -> cash
};

// The state of one simulate_grid_strategy call and its fills.
class GridRun {
 public:
  GridRun(const Frame& work, const GridParams& p, std::optional<double> max_loss_pct);

  // Fills at the open of bar `bar`.
  void execute_buy(const PendingOrder& order, std::size_t bar);
  void execute_lot_sell(const PendingOrder& order, std::size_t bar);
  void execute_exit_all(const PendingOrder& order, std::size_t bar);
  void execute_pending(std::size_t bar);
  std::int64_t current_position_qty() const { return _position_qty(base_qty, lots); }

  const Frame& work;
  const GridParams& p;
  std::optional<double> max_loss_pct;
  // The equity the account loss stop measures its loss from: the capital, then the equity at
  // the latest stop, so that only a new loss of the configured size stops a re-planned grid.
  double loss_stop_base;
  std::span<const double> open, close;
  double cash;
  std::int64_t base_qty = 0;
  std::vector<Lot> lots;
  std::vector<Trade> trades;
  std::vector<DailyRow> daily_equity;
  std::vector<RiskEvent> grid_resets;
  struct PlanRecord {
    std::size_t bar;
    std::optional<double> lower, upper, atr;
    std::vector<double> levels;
  };
  std::vector<PlanRecord> plans;
  std::vector<PendingOrder> pending_orders;
  std::optional<ActivePlan> active_plan;
  std::optional<std::string_view> active_plan_state;
  std::optional<std::size_t> active_start_index;
  std::int64_t next_lot_id = 1;

 private:
  std::vector<PendingOrder> due_;  // reused by execute_pending
};

// Result-record maps.
Value trade_to_value(const Trade& t, const Index& index);
Value lot_to_value(const Lot& lot, const std::optional<std::string>& symbol, const Index& index);

}  // namespace velora::grid::detail
