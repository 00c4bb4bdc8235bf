// Grid backtest: the lot and order book, fills at the open, risk exits, lot sells, grid
// buys, re-planning and the result with its metrics.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/grid.hpp"
#include "velora/grid/internal.hpp"

namespace velora::grid {

namespace {

using detail::r3;

// Turns an empty optional into null, so a price or level that had no rounded value appears as null
// in the records.
Value opt_value(const std::optional<double>& x) { return x ? Value(*x) : Value(nullptr); }

// Commission of one fill: the fee rate, never below the minimum commission.
double commission(double gross, const detail::GridParams& p) {
  // Example: a gross of 20000 at a fee_rate of 0.0001 gives 2.0, below a min_commission of 5, so 5
  // is charged.
  const double fee = gross * p.fee_rate;
  return fee > p.min_commission ? fee : p.min_commission;
}

// Default reason for lot sells. summary_of counts a completed grid round only for a closed lot
// with exactly this reason, so exits by breakdown, reset or loss stop never count.
constexpr std::string_view kGridTarget = "GRID_TARGET";

}  // namespace

namespace detail {

// ---- the book -----------------------------------------------------------------------------------

std::int64_t _position_qty(std::int64_t base_qty, std::span<const Lot> lots) {
  // Held quantity is the base position plus the open quantity of every open lot. Closed lots are
  // skipped, and their open_qty is already zero.
  std::int64_t qty = base_qty;
  for (const Lot& lot : lots)
    if (lot.status == LotStatus::Open) qty += lot.open_qty;
  return qty;
}

// Linear search by id. The returned pointer points into `lots` and stays valid only while the
// vector does not grow.
Lot* _find_lot(std::vector<Lot>& lots, std::int64_t lot_id) {
  for (Lot& lot : lots)
    if (lot.lot_id == lot_id) return &lot;
  return nullptr;
}

bool _has_open_or_pending_buy(double level, std::span<const Lot> lots, std::span<const PendingOrder> pending_orders) {
  // Levels are compared after the same rounding used to store buy_level on lots and orders, so
  // tiny float differences between plans do not create a second buy on one level. A level with no
  // rounded value is never treated as taken.
  const std::optional<double> key = _round_float(level);
  if (!key) return false;
  for (const Lot& lot : lots)
    if (lot.status == LotStatus::Open && lot.buy_level == key) return true;
  for (const PendingOrder& o : pending_orders)
    if (o.side == Side::Buy && o.buy_level == key) return true;
  return false;
}

void _schedule_order(std::vector<PendingOrder>& pending_orders, std::int64_t execute_index, std::size_t signal_bar,
                     PendingOrder order, std::size_t total_bars) {
  // A decision on the last bar has no next open: it is dropped.
  if (execute_index >= static_cast<std::int64_t>(total_bars)) return;
  order.execute_index = execute_index;
  order.signal_bar = signal_bar;
  pending_orders.push_back(order);
}

// ---- fills --------------------------------------------------------------------------------------

GridRun::GridRun(const Frame& w, const GridParams& params, std::optional<double> max_loss)
    : work(w), p(params), max_loss_pct(max_loss), loss_stop_base(params.capital), open(w.values("open")),
      close(w.values("close")), cash(params.capital) {}

void GridRun::execute_buy(const PendingOrder& order, std::size_t bar) {
  // Buys fill at the open of the execution bar, raised by the slippage rate.
  const double fill_price = open[bar] * (1 + p.slippage_rate);
  const double current_value = static_cast<double>(current_position_qty()) * fill_price;
  double headroom = p.capital * p.max_position_pct - current_value;
  // Headroom is what max_position_pct still allows at this fill price. A negative or NaN headroom
  // is clamped to zero, so a position already at or above the cap leaves no budget.
  if (!(headroom > 0)) headroom = 0.0;
  const double budget = std::min({order.cash, cash, headroom});
  // min_commission is reserved before sizing, so qty*price*(1+fee_rate) + min_commission stays
  // within the budget. Example: budget 10000, open 10, slippage 0.0005 gives 10.005;
  // (10000-5)/(10.005*1.0001) ≈ 998.9, which floors to 900 shares at a lot of 100. Gross is 9004.5
  // and the fee is 5.
  const std::int64_t qty = _floor_to_lot((budget - p.min_commission) / (fill_price * (1 + p.fee_rate)), p.lot_size);
  // A buy too small for one lot is dropped with no trade and no lot. For a grid level this leaves
  // the level free to be ordered again on a later cross.
  if (qty <= 0) return;
  const double gross = static_cast<double>(qty) * fill_price;
  const double fee = commission(gross, p);
  // The tolerance of 1e-9 absorbs float error in the cash comparison. A buy that still does not
  // fit the cash is skipped without a record.
  if (gross + fee > cash + 1e-9) return;
  cash -= gross + fee;
  Trade t{.kind = Trade::Kind::Buy,
          .bar = bar,
          .signal_bar = order.signal_bar,
          .role = order.role,
          .price = _round_float(fill_price),
          .qty = qty,
          .gross = r3(gross),
          .fee = r3(fee),
          .cash_after = r3(cash)};
  // A base buy only adds to base_qty: it opens no lot, has no cost basis and is never sold at a
  // target. A grid buy opens one lot carrying its buy level and the target level above it.
  if (order.role == Role::Base) {
    base_qty += qty;
  } else {
    Lot lot;
    lot.lot_id = next_lot_id;
    lot.buy_bar = bar;
    lot.buy_signal_bar = order.signal_bar;
    lot.buy_level = order.buy_level;
    lot.target_level = order.target_level;
    // The rounded price is stored and later used as the lot's cost basis. It becomes NaN when
    // rounding gives no value.
    lot.buy_price = _round_float(fill_price).value_or(kNaN);
    lot.buy_fee = r3(fee);
    lot.qty = qty;
    lot.open_qty = qty;
    lots.push_back(lot);
    // Only grid buys carry a lot id; trade_to_value writes lot_id for non-base buys only. Ids rise
    // by one per lot, starting from the value next_lot_id was initialised to.
    t.lot_id = next_lot_id;
    ++next_lot_id;
  }
  trades.push_back(t);
}

namespace {

// Closes a lot at a sell fill; returns its net result before rounding.
double close_lot(Lot& lot, std::size_t bar, std::size_t signal_bar, double fill_price, double fee,
                 std::string_view reason) {
  // The whole open quantity is sold; lots are never split.
  const auto qty = static_cast<double>(lot.open_qty);
  const double gross = fill_price * qty;
  // The stored (rounded) buy price and fee make the cost basis.
  const double cost = lot.buy_price * qty + lot.buy_fee;
  // Example: 900 shares bought at 10.005 with a fee of 5 cost 9009.5. Sold at
  // 10.5*(1-0.0005)=10.49475 for a gross of 9445.275 and a fee of 5, the net is 430.775, about
  // 4.781% of cost.
  const double net_pnl = gross - fee - cost;
  lot.sell_bar = bar;
  lot.sell_signal_bar = signal_bar;
  lot.sell_price = _round_float(fill_price);
  lot.sell_fee = r3(fee);
  lot.net_pnl = r3(net_pnl);
  // A zero cost gives a return of 0 instead of dividing by zero.
  lot.net_return_pct = cost > 0 ? r3(net_pnl / cost * 100) : 0.0;
  lot.open_qty = 0;
  lot.status = LotStatus::Closed;
  // Clearing sell_pending together with the status keeps a closed lot out of every later sell
  // scan.
  lot.sell_pending = false;
  lot.exit_reason = reason;
  return net_pnl;
}

}  // namespace

void GridRun::execute_lot_sell(const PendingOrder& order, std::size_t bar) {
  // An order whose lot is missing, already closed or empty fills nothing and leaves no trade.
  Lot* lot = _find_lot(lots, order.lot_id);
  if (!lot || lot->status != LotStatus::Open || lot->open_qty <= 0) return;
  // Sells fill at the open of the execution bar, lowered by the slippage rate.
  const double fill_price = open[bar] * (1 - p.slippage_rate);
  const std::int64_t qty = lot->open_qty;
  const double gross = fill_price * static_cast<double>(qty);
  const double fee = commission(gross, p);
  cash += gross - fee;
  // An order with no reason is recorded as a target sell.
  const std::string_view reason = order.reason.empty() ? kGridTarget : order.reason;
  const double net_pnl = close_lot(*lot, bar, order.signal_bar, fill_price, fee, reason);
  trades.push_back(Trade{.kind = Trade::Kind::LotSell,
                         .bar = bar,
                         .signal_bar = order.signal_bar,
                         .role = Role::Grid,
                         .price = _round_float(fill_price),
                         .qty = qty,
                         .gross = r3(gross),
                         .fee = r3(fee),
                         .net_pnl = r3(net_pnl),
                         .cash_after = r3(cash),
                         .lot_id = lot->lot_id,
                         .reason = reason});
}

void GridRun::execute_exit_all(const PendingOrder& order, std::size_t bar) {
  const double fill_price = open[bar] * (1 - p.slippage_rate);
  // Without a reason the exit is recorded as a breakdown.
  const std::string_view reason = order.reason.empty() ? GRID_STATE_FAILED_BREAKDOWN : order.reason;
  double total_gross = 0, total_fee = 0, realized_pnl = 0;
  std::int64_t sold_qty = 0;
  // Base shares and every open lot are sold at the same fill price. Only lots add to realized_pnl.
  if (base_qty > 0) {
    const double gross = fill_price * static_cast<double>(base_qty);
    const double fee = commission(gross, p);
    cash += gross - fee;
    total_gross += gross;
    total_fee += fee;
    sold_qty += base_qty;
    base_qty = 0;  // the base position has no cost basis: no realised result
  }
  for (Lot& lot : lots) {
    if (lot.status != LotStatus::Open || lot.open_qty <= 0) continue;
    const std::int64_t qty = lot.open_qty;
    const double gross = fill_price * static_cast<double>(qty);
    const double fee = commission(gross, p);  // each lot pays its own commission
    cash += gross - fee;
    total_gross += gross;
    total_fee += fee;
    realized_pnl += close_lot(lot, bar, order.signal_bar, fill_price, fee, reason);
    sold_qty += qty;
  }
  // When nothing was held, no trade is written, but the plan below is still cleared.
  if (sold_qty > 0) {
    trades.push_back(Trade{.kind = Trade::Kind::ExitAll,
                           .bar = bar,
                           .signal_bar = order.signal_bar,
                           .role = Role::Grid,
                           .price = _round_float(fill_price),
                           .qty = sold_qty,
                           .gross = r3(total_gross),
                           .fee = r3(total_fee),
                           .net_pnl = r3(realized_pnl),
                           .cash_after = r3(cash),
                           .reason = reason});
  }
  // The fill also clears active_plan_state. A STOP_LOSS or RESET_REQUIRED state set on the
  // decision bar therefore shows only on that bar's equity row; from the fill bar on, the row
  // reads NO_SETUP until a new plan starts.
  active_plan.reset();
  active_plan_state.reset();
  active_start_index.reset();
}

void GridRun::execute_pending(std::size_t bar) {
  // Due orders are moved out in the order they were scheduled, and the rest are compacted in place
  // with their order kept. Due orders then fill in scheduling order, so an ExitAll scheduled
  // before other orders on the same bar fills first.
  due_.clear();
  const auto index = static_cast<std::int64_t>(bar);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pending_orders.size(); ++i) {
    if (pending_orders[i].execute_index == index) {
      due_.push_back(pending_orders[i]);
    } else {
      pending_orders[kept++] = pending_orders[i];
    }
  }
  pending_orders.resize(kept);
  for (const PendingOrder& o : due_) {
    switch (o.side) {
      case Side::Buy: execute_buy(o, bar); break;
      case Side::SellLot: execute_lot_sell(o, bar); break;
      case Side::ExitAll: execute_exit_all(o, bar); break;
    }
  }
}

// ---- records ------------------------------------------------------------------------------------

namespace {

// Null when the trade or lot has no signal bar.
Value signal_date(const std::optional<std::size_t>& bar, const Index& index) {
  return bar ? Value(_date_str(index, *bar)) : Value(nullptr);
}

}  // namespace

// Lot sells and exit-all sells both have side SELL. They are told apart by role, GRID or EXIT_ALL,
// and only a lot sell names its lot.
Value trade_to_value(const Trade& t, const Index& index) {
  Value m = Value::object();
  m["date"] = _date_str(index, t.bar);
  m["signal_date"] = signal_date(t.signal_bar, index);
  switch (t.kind) {
    case Trade::Kind::Buy:
      m["side"] = "BUY";
      m["role"] = t.role == Role::Base ? "BASE" : "GRID";
      m["price"] = opt_value(t.price);
      m["qty"] = t.qty;
      m["gross"] = t.gross;
      m["fee"] = t.fee;
      m["cash_after"] = t.cash_after;
      if (t.role != Role::Base) m["lot_id"] = t.lot_id;
      break;
    case Trade::Kind::LotSell:
      m["side"] = "SELL";
      m["role"] = "GRID";
      m["lot_id"] = t.lot_id;
      m["price"] = opt_value(t.price);
      m["qty"] = t.qty;
      m["gross"] = t.gross;
      m["fee"] = t.fee;
      m["net_pnl"] = t.net_pnl;
      m["cash_after"] = t.cash_after;
      m["reason"] = t.reason;
      break;
    case Trade::Kind::ExitAll:
      m["side"] = "SELL";
      m["role"] = "EXIT_ALL";
      m["price"] = opt_value(t.price);
      m["qty"] = t.qty;
      m["gross"] = t.gross;
      m["fee"] = t.fee;
      m["net_pnl"] = t.net_pnl;
      m["cash_after"] = t.cash_after;
      m["reason"] = t.reason;
      break;
  }
  return m;
}

// Sell fields appear only on closed lots. An open lot shows its open_qty and whether a sell is
// already ordered.
Value lot_to_value(const Lot& lot, const std::optional<std::string>& symbol, const Index& index) {
  Value m = Value::object();
  m["lot_id"] = lot.lot_id;
  m["symbol"] = symbol ? Value(*symbol) : Value(nullptr);
  m["buy_date"] = _date_str(index, lot.buy_bar);
  m["buy_signal_date"] = signal_date(lot.buy_signal_bar, index);
  m["buy_level"] = opt_value(lot.buy_level);
  m["target_level"] = opt_value(lot.target_level);
  // A NaN buy price, left by a failed rounding, is written as null.
  m["buy_price"] = std::isfinite(lot.buy_price) ? Value(lot.buy_price) : Value(nullptr);
  m["buy_fee"] = lot.buy_fee;
  m["qty"] = lot.qty;
  m["open_qty"] = lot.open_qty;
  m["status"] = lot.status == LotStatus::Open ? "OPEN" : "CLOSED";
  m["sell_pending"] = lot.sell_pending;
  if (lot.status == LotStatus::Closed) {
    m["sell_date"] = _date_str(index, lot.sell_bar);
    m["sell_signal_date"] = signal_date(lot.sell_signal_bar, index);
    m["sell_price"] = opt_value(lot.sell_price);
    m["sell_fee"] = lot.sell_fee;
    m["net_pnl"] = lot.net_pnl;
    m["net_return_pct"] = lot.net_return_pct;
    m["exit_reason"] = lot.exit_reason;
  }
  return m;
}

}  // namespace detail

// ---- the run ------------------------------------------------------------------------------------

namespace {

using namespace detail;

// Result for a table with no usable bars. Its summary has the same nineteen keys summary_of
// writes, with end value equal to the capital, zero rates and counts, and a null Sharpe ratio.
// Every list is empty.
Value empty_result(const std::optional<std::string>& symbol, double capital) {
  Value summary = Value::object();
  summary["start_cash"] = r3(capital);
  summary["end_value"] = r3(capital);
  summary["return_pct"] = 0.0;
  summary["annual_return_pct"] = 0.0;
  summary["max_drawdown_pct"] = 0.0;
  summary["sharpe_ratio"] = nullptr;
  summary["trade_count"] = 0;
  summary["completed_grid_rounds"] = 0;
  summary["max_position_pct"] = 0.0;
  summary["buy_and_hold_return_pct"] = 0.0;
  summary["avg_capital_exposure_pct"] = 0.0;
  summary["benchmark_exposure_w"] = 0.0;
  summary["risk_free_rate_annual"] = 0.0;
  summary["risk_free_period_pct"] = 0.0;
  summary["adjusted_benchmark_return_pct"] = 0.0;
  summary["excess_return_vs_adjusted_pct"] = 0.0;
  summary["failure_count"] = 0;
  summary["loss_stop_count"] = 0;
  summary["reset_count"] = 0;
  Value result = Value::object();
  result["symbol"] = symbol ? Value(*symbol) : Value(nullptr);
  result["summary"] = std::move(summary);
  for (const char* key : {"trades", "lots", "daily_equity", "grid_resets", "plans"}) result[key] = Value::array();
  return result;
}

// A plan value that rounding leaves with no number stops the run with a TypeError naming the
// entry, rather than running a grid on it.
double as_real(const std::optional<double>& x, const char* what) {
  if (!x) throw TypeError(std::string("plan entry '") + what + "' is not a number");
  return *x;
}

// Copies the computed plan into the rounded form the bar loop trades on. Per-order cash is keyed
// by rounded trigger level. schedule_grid_buys looks levels up here and falls back to order_cash
// for a level with no entry.
ActivePlan active_from(const PlanCalc& c) {
  ActivePlan a;
  a.upper = as_real(_round_float(c.upper), "upper");
  a.breakdown_level = as_real(_round_float(c.breakdown), "breakdown_level");
  a.atr = as_real(_round_float(c.atr), "atr");
  a.levels.reserve(c.levels.size());
  for (double x : c.levels) a.levels.push_back(as_real(_round_float(x), "levels"));
  a.base_cash = r3(c.base_cash);
  a.order_cash = r3(c.order_cash);
  for (const auto& o : c.orders) {
    const double key = as_real(_round_float(o.trigger), "trigger_level");
    auto it = std::find_if(a.order_cash_by_level.begin(), a.order_cash_by_level.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it != a.order_cash_by_level.end()) {
      it->second = r3(o.cash);  // the later order's cash stands
    } else {
      a.order_cash_by_level.emplace_back(key, r3(o.cash));
    }
  }
  return a;
}

// Real part of the principal power, so a negative base does not give NaN.
double real_pow(double base, double exponent) {
  // For a negative base, |base|^e * cos(pi*e) is the real part of the principal power. Example:
  // base -0.5 with exponent 2 gives 0.25, and with exponent 0.5 gives about 0.
  if (base >= 0) return std::pow(base, exponent);
  return std::pow(-base, exponent) * std::cos(std::numbers::pi * exponent);
}

// Each event kind uses the free fields differently. A loss stop keeps equity in a and loss percent
// in b. A breakdown or pause keeps the level in a. An age reset keeps the age in bars in a. An ATR
// reset keeps both ATRs in oa and ob.
Value risk_event_to_value(const RiskEvent& e, const Index& index, const std::optional<double>& max_loss_pct) {
  Value m = Value::object();
  m["date"] = _date_str(index, e.bar);
  switch (e.kind) {
    case RiskEvent::Kind::LossStop:
      m["state"] = GRID_STATE_STOP_LOSS;
      // The threshold is shown as max_loss_pct*100 at one decimal, 0.12 giving 12.0. A disabled
      // stop would show 0.
      m["reason"] = "账户权益亏损超过单标的止损阈值(" + fixed(max_loss_pct.value_or(0.0) * 100, 1) + "%)";
      m["close"] = opt_value(e.close);
      m["equity"] = e.a;
      m["loss_pct"] = e.b;
      break;
    case RiskEvent::Kind::Breakdown:
      m["state"] = GRID_STATE_FAILED_BREAKDOWN;
      m["reason"] = "收盘价跌破失效位";
      m["close"] = opt_value(e.close);
      m["level"] = e.a;
      break;
    case RiskEvent::Kind::Pause:
      m["state"] = GRID_STATE_PAUSED_TREND_UP;
      m["reason"] = "收盘价向上突破网格上边界";
      m["close"] = opt_value(e.close);
      m["level"] = e.a;
      break;
    case RiskEvent::Kind::AgeReset:
      m["state"] = GRID_STATE_RESET_REQUIRED;
      m["reason"] = "网格运行时间超过上限";
      m["close"] = opt_value(e.close);
      m["age_days"] = static_cast<std::int64_t>(e.a);
      break;
    case RiskEvent::Kind::AtrReset:
      m["state"] = GRID_STATE_RESET_REQUIRED;
      m["reason"] = "ATR相对建网格时变化超过阈值";
      m["close"] = opt_value(e.close);
      m["atr"] = opt_value(e.oa);
      m["base_atr"] = opt_value(e.ob);
      break;
  }
  return m;
}

// ---- the bar loop -------------------------------------------------------------------------------

// One pass over the bars: each bar fills the orders due at its open, then takes the risk
// steps, the lot sells and grid buys, a re-plan and its equity row, in that order.
class GridLoop {
 public:
  // max_buys_ caps the number of grid buys ordered on one bar.
  GridLoop(GridRun& run, const PlanBars& bars, const GridParams& p, std::size_t n)
      : run_(run), bars_(bars), p_(p), n_(n), max_buys_(static_cast<std::size_t>(p.max_consecutive_buy_levels)) {}

  // The order matters. Fills come first, so every check on this close sees the position after this
  // open's fills. The loss stop comes next and drops the plan, which skips the plan steps on the
  // same bar.
  void bar(std::size_t i) {
    const double close = run_.close[i];
    run_.execute_pending(i);
    bool reset_today = stop_account_loss(i, close);
    // All four risk events return true, a pause included. A bar with any event therefore cannot
    // re-plan. The loss stop has already dropped the plan, so the risk step does not run after it.
    if (run_.active_plan && i > 0) reset_today = take_plan_risk_step(i, close) || reset_today;
    if (run_.active_plan && i > 0) {
      const double prev_close = run_.close[i - 1];
      // Lot sells are scheduled in every plan state. Lots of a paused or reset grid still leave at
      // their targets, while new buys need GRID_ACTIVE.
      schedule_lot_sells(i, prev_close, close);
      if (run_.active_plan_state == GRID_STATE_ACTIVE) {
        schedule_grid_buys(i, prev_close, close);
      } else if (run_.active_plan_state == GRID_STATE_PAUSED_TREND_UP ||
                 run_.active_plan_state == GRID_STATE_RESET_REQUIRED) {
        release_emptied_plan();
      }
    }
    // A re-plan needs no event today and no plan. It also needs at least min_bars bars seen (i+1
    // >= min_bars), a next bar to fill the base buy, and no open lot. A paused grid holding lots
    // therefore blocks a re-plan until they are sold.
    if (!reset_today && !run_.active_plan && static_cast<std::int64_t>(i) >= p_.min_bars - 1 && i + 1 < n_ &&
        !has_open_lot())
      replan(i, close);
    // The row is taken after every decision, valued at this close, with the state those decisions
    // left.
    record_day(close);
  }

 private:
  bool has_open_lot() const {
    return std::any_of(run_.lots.begin(), run_.lots.end(), [](const Lot& l) { return l.status == LotStatus::Open; });
  }
  void drop_pending_buys() {
    // Removes base and grid buys alike. Lot sells and exits stay.
    std::erase_if(run_.pending_orders, [](const PendingOrder& o) { return o.side == Side::Buy; });
  }
  // Decided on bar i, filled at the next open.
  void schedule(std::size_t i, PendingOrder order) {
    // Signal bar i fills at bar i+1. Orders on the last bar are dropped by _schedule_order.
    _schedule_order(run_.pending_orders, static_cast<std::int64_t>(i) + 1, i, order, n_);
  }
  void drop_plan() {
    // Only the plan and its start are cleared. The caller sets the state.
    run_.active_plan.reset();
    run_.active_start_index.reset();
  }
  // Every open position goes at the next open; the plan ends with `state` (none: no state).
  void exit_all(std::size_t i, std::string_view reason, std::optional<std::string_view> state) {
    // Pending buys are dropped so no new lot opens at the same open the position is sold. With a
    // nullopt state, as after a breakdown, the equity row of that bar reads NO_SETUP.
    drop_pending_buys();
    schedule(i, {.side = Side::ExitAll, .reason = reason});
    drop_plan();
    run_.active_plan_state = state;
  }

  // Account loss stop; it does not need a plan. The first is measured from the starting
  // capital, each later one from the equity at the stop before it: an account still below
  // the first threshold must not be stopped out again on every re-plan without a new loss.
  bool stop_account_loss(std::size_t i, double close) {
    const std::int64_t position_qty = run_.current_position_qty();
    // Equity is cash plus the whole position at this close.
    const double equity = run_.cash + static_cast<double>(position_qty) * close;
    // The stop needs the setting to be on, a bar after the first, a position held, equity at or
    // below the threshold, and no exit already ordered. Example: capital 100000 at 0.12 stops at
    // equity of 88000 or less. If it stops at 87500, the next stop needs 77000 or less.
    if (!(run_.max_loss_pct && i > 0 && position_qty > 0 && equity <= run_.loss_stop_base * (1 - *run_.max_loss_pct) &&
          std::none_of(run_.pending_orders.begin(), run_.pending_orders.end(),
                       [](const PendingOrder& o) { return o.side == Side::ExitAll; })))
      return false;
    // Every other pending order, buys and lot sells alike, is cancelled, so only the exit fills at
    // the next open.
    std::erase_if(run_.pending_orders, [](const PendingOrder& o) { return o.side != Side::ExitAll; });
    schedule(i, {.side = Side::ExitAll, .reason = GRID_STATE_STOP_LOSS});
    run_.grid_resets.push_back({.kind = RiskEvent::Kind::LossStop,
                                .bar = i,
                                .close = _round_float(close),
                                .a = r3(equity),
                                .b = r3((equity / p_.capital - 1) * 100)});
    run_.loss_stop_base = equity;
    drop_plan();
    run_.active_plan_state = GRID_STATE_STOP_LOSS;
    return true;
  }

  // At most one event per bar, in the order breakdown, pause, age, ATR; true when one fired.
  bool take_plan_risk_step(std::size_t i, double close) {
    const ActivePlan& plan = *run_.active_plan;
    const double current_atr = bars_.atr[i];
    // A plan taken into use on bar 0 ages from bar 0 like any other.
    const auto age = static_cast<std::int64_t>(i - run_.active_start_index.value_or(i));
    const bool active = run_.active_plan_state == GRID_STATE_ACTIVE;
    // A breakdown is checked in every plan state, so a paused or reset grid still exits when the
    // close falls below its breakdown level. The pause, age and ATR checks apply only to an active
    // grid.
    if (close < plan.breakdown_level) {
      const double level = plan.breakdown_level;
      run_.grid_resets.push_back({.kind = RiskEvent::Kind::Breakdown, .bar = i, .close = _round_float(close), .a = level});
      exit_all(i, GRID_STATE_FAILED_BREAKDOWN, std::nullopt);
    } else if (active && close > plan.upper * (1 + p_.breakout_buffer_pct)) {
      run_.active_plan_state = GRID_STATE_PAUSED_TREND_UP;
      run_.grid_resets.push_back({.kind = RiskEvent::Kind::Pause, .bar = i, .close = _round_float(close), .a = plan.upper});
    } else if (active && age >= p_.max_grid_age_days) {
      run_.grid_resets.push_back(
          {.kind = RiskEvent::Kind::AgeReset, .bar = i, .close = _round_float(close), .a = static_cast<double>(age)});
      exit_all(i, GRID_STATE_RESET_REQUIRED, GRID_STATE_RESET_REQUIRED);
    } else if (active && plan.atr > 0 && std::fabs(current_atr / plan.atr - 1) > p_.atr_reset_threshold_pct) {
      run_.grid_resets.push_back({.kind = RiskEvent::Kind::AtrReset,
                                  .bar = i,
                                  .close = _round_float(close),
                                  .oa = _round_float(current_atr),
                                  .ob = _round_float(plan.atr)});
      exit_all(i, GRID_STATE_RESET_REQUIRED, GRID_STATE_RESET_REQUIRED);
    } else {
      return false;
    }
    return true;
  }

  // Open lots whose target the close crossed upwards, lowest target first.
  void schedule_lot_sells(std::size_t i, double prev_close, double close) {
    sellable_.clear();
    for (Lot& lot : run_.lots) {
      // sell_pending stops a lot from being ordered twice before its sell fills.
      if (lot.status != LotStatus::Open || lot.sell_pending) continue;
      const double target = lot.target_level.value_or(kNaN);
      // Crossing up means the previous close was below the target and this close is at or above
      // it. A lot with no target has NaN here and never matches.
      if (prev_close < target && target <= close) sellable_.push_back(&lot);
    }
    std::stable_sort(sellable_.begin(), sellable_.end(), [](const Lot* a, const Lot* b) {
      const double ta = a->target_level.value_or(kNaN), tb = b->target_level.value_or(kNaN);
      return ta < tb || (ta == tb && a->lot_id < b->lot_id);
    });
    for (Lot* lot : sellable_) {
      // Orders follow the sorted order, lowest target first and then lot id. They all fill at the
      // same next open.
      lot->sell_pending = true;
      schedule(i, {.side = Side::SellLot, .lot_id = lot->lot_id, .reason = kGridTarget});
    }
  }

  // Levels the close crossed downwards, highest first, at most max_consecutive_buy_levels,
  // none already held or ordered.
  void schedule_grid_buys(std::size_t i, double prev_close, double close) {
    const ActivePlan& plan = *run_.active_plan;
    const auto& levels = plan.levels;
    buy_candidates_.clear();
    // The top level is never a buy level because it has no level above it to serve as a target.
    // Crossing down means the previous close was above the level and this close is at or below it.
    // Example: levels 9.6, 9.8, 10.0, 10.2 with closes 10.1 then 9.7 give 10.0 and 9.8.
    for (std::size_t k = 0; k + 1 < levels.size(); ++k)
      if (prev_close > levels[k] && levels[k] >= close) buy_candidates_.push_back(k);
    // Highest level first; equal levels keep their position order.
    std::stable_sort(buy_candidates_.begin(), buy_candidates_.end(),
                     [&](std::size_t a, std::size_t b) { return levels[a] > levels[b]; });
    // The cap applies before held levels are skipped, so a held level still uses up one of the
    // slots.
    if (buy_candidates_.size() > max_buys_) buy_candidates_.resize(max_buys_);
    std::size_t scheduled = 0;
    for (std::size_t idx : buy_candidates_) {
      const double level = levels[idx];
      // A level with an open lot or a pending buy is skipped. Each level holds at most one lot at
      // a time.
      if (_has_open_or_pending_buy(level, run_.lots, run_.pending_orders)) continue;
      if (scheduled >= max_buys_) break;
      const std::optional<double> key = _round_float(level);
      // Order cash comes from the plan's per-level cash for this rounded level, else from the
      // plan's single order_cash.
      double order_cash = plan.order_cash;
      for (const auto& [trigger, cash] : plan.order_cash_by_level)
        if (key && trigger == *key) order_cash = cash;
      schedule(i, {.side = Side::Buy,
                   .role = Role::Grid,
                   .cash = order_cash,
                   .buy_level = key,
                   .target_level = _round_float(levels[idx + 1])});
      ++scheduled;
    }
  }

  // A paused or reset grid is let go once its last lot is sold.
  void release_emptied_plan() {
    const bool pending_sells = std::any_of(run_.pending_orders.begin(), run_.pending_orders.end(),
                                           [](const PendingOrder& o) { return o.side == Side::SellLot; });
    // The plan is kept while any lot is open or a lot sell is still pending. Its state is cleared
    // with it, so the bar loop may re-plan from the next eligible bar.
    if (!has_open_lot() && !pending_sells) {
      drop_plan();
      run_.active_plan_state.reset();
    }
  }

  // A plan on the bars seen so far; when one is made, its base position is ordered.
  void replan(std::size_t i, double close) {
    // The plan sees only the first i+1 bars. calc_ is reused across calls.
    compute_plan(bars_, i + 1, p_, calc_);
    // A refused plan leaves no record and no plan, and the next bar tries again.
    if (calc_.refusal != Refusal::None) return;
    run_.plans.push_back({.bar = i,
                          .lower = _round_float(calc_.lower),
                          .upper = _round_float(calc_.upper),
                          .atr = _round_float(calc_.atr),
                          .levels = {}});
    for (double x : calc_.levels) run_.plans.back().levels.push_back(_round_float(x).value_or(kNaN));
    run_.active_plan = active_from(calc_);
    run_.active_plan_state = GRID_STATE_ACTIVE;
    run_.active_start_index = i;
    // The base buy tops the position up to base_cash at this close. Base shares kept from an
    // earlier grid count toward it: base_cash 30000 with 1000 shares held at 12 orders 18000.
    const double current_value = static_cast<double>(run_.current_position_qty()) * close;
    const double needed = std::max(run_.active_plan->base_cash - current_value, 0.0);
    if (needed > 0) schedule(i, {.side = Side::Buy, .role = Role::Base, .cash = needed});
  }

  void record_day(double close) {
    const std::int64_t position_qty = run_.current_position_qty();
    const double equity = run_.cash + static_cast<double>(position_qty) * close;
    run_.daily_equity.push_back({.cash = r3(run_.cash),
                                 .position_qty = position_qty,
                                 .close = _round_float(close),
                                 .equity = r3(equity),
                                 .state = run_.active_plan_state.value_or(GRID_STATE_NO_SETUP)});
  }

  GridRun& run_;
  const PlanBars& bars_;
  const GridParams& p_;
  const std::size_t n_;
  const std::size_t max_buys_;
  // Reused for every re-plan, so each call writes into the same PlanCalc.
  PlanCalc calc_;
  // Scratch kept across bars, so the loop allocates only when a list outgrows all before it.
  std::vector<std::size_t> buy_candidates_;
  std::vector<Lot*> sellable_;
};

// ---- the summary ------------------------------------------------------------------------------

struct EquityPath {
  double min_drawdown = 0.0;
  std::optional<double> sharpe;
};

// Deepest fall from the running peak, and the annualised Sharpe ratio of the daily returns
// (population deviation; none for fewer than two returns or no spread).
EquityPath equity_path(const std::vector<DailyRow>& daily) {
  // Needs at least one row, which the caller ensures by running one row per bar on a non-empty
  // table.
  EquityPath out;
  double running_max = daily.front().equity;
  double sum_r = 0, sum_r2 = 0;
  std::size_t n_r = 0;
  std::vector<double> returns;
  returns.reserve(daily.size());
  for (std::size_t i = 0; i < daily.size(); ++i) {
    const double eq = daily[i].equity;
    running_max = std::max(running_max, eq);
    // The drawdown is never above zero. A peak of 110000 followed by 99000 gives -0.1.
    out.min_drawdown = std::min(out.min_drawdown, eq / running_max - 1);
    if (i > 0) {
      returns.push_back(eq / daily[i - 1].equity - 1);
      sum_r += returns.back();
      ++n_r;
    }
  }
  if (n_r > 1) {
    const double mean = sum_r / static_cast<double>(n_r);
    for (double r : returns) sum_r2 += (r - mean) * (r - mean);
    // Population deviation divides by the number of returns. The daily Sharpe ratio is scaled by
    // sqrt(252), with no risk-free rate subtracted.
    const double sd = std::sqrt(sum_r2 / static_cast<double>(n_r));
    if (sd > 0) out.sharpe = mean / sd * std::sqrt(252.0);
  }
  return out;
}

// The largest position value as a share of the capital, over the days with a close.
double max_position_share(const std::vector<DailyRow>& daily, double capital) {
  double max_position_value = 0.0;
  bool any_close = false;
  for (const auto& row : daily) {
    // Days with no close are left out. With no such day at all, the result is 0.
    if (!row.close) continue;
    const double v = static_cast<double>(row.position_qty) * *row.close / capital;
    max_position_value = any_close ? std::max(max_position_value, v) : v;
    any_close = true;
  }
  return max_position_value;
}

// The mean share of the equity held in the position, over the days with positive equity.
double average_exposure(const std::vector<DailyRow>& daily) {
  double exposure_sum = 0;
  std::size_t exposure_n = 0;
  for (const auto& row : daily) {
    const double eq = row.equity;
    if (!(eq > 0)) continue;
    // A day with positive equity but no close counts as zero exposure.
    const double c = row.close.value_or(0.0);
    exposure_sum += static_cast<double>(row.position_qty) * c / eq;
    ++exposure_n;
  }
  return exposure_n ? exposure_sum / static_cast<double>(exposure_n) : 0.0;
}

Value summary_of(const GridRun& run, const GridParams& p, const GridBacktestOptions& options, std::size_t n) {
  const auto& daily = run.daily_equity;
  const double capital = p.capital;
  const double final_equity = daily.back().equity;
  const EquityPath path = equity_path(daily);
  const auto days = static_cast<double>(n);
  // Bars are taken as trading days. Example: 110000 from 100000 over 126 bars gives 1.1^2 - 1,
  // which is 21%.
  const double annual_return = real_pow(final_equity / capital, 252.0 / days) - 1;
  std::int64_t completed_rounds = 0;
  for (const Lot& lot : run.lots)
    if (lot.status == LotStatus::Closed && lot.exit_reason == kGridTarget) ++completed_rounds;
  const double first_close = run.close.front(), last_close = run.close.back();
  // Buy and hold runs from the first close to the last. A first close that is zero or below gives
  // 0.
  const double buy_hold_return_pct = first_close > 0 ? (last_close / first_close - 1) * 100 : 0.0;
  std::int64_t failures = 0, loss_stops = 0;
  for (const auto& e : run.grid_resets) {
    // failure_count counts breakdowns only. reset_count counts every event, pauses and loss stops
    // included.
    failures += e.kind == RiskEvent::Kind::Breakdown;
    loss_stops += e.kind == RiskEvent::Kind::LossStop;
  }

  Value summary = Value::object();
  summary["start_cash"] = r3(capital);
  summary["end_value"] = r3(final_equity);
  const double return_pct = r3((final_equity / capital - 1) * 100);
  summary["return_pct"] = return_pct;
  summary["annual_return_pct"] = r3(annual_return * 100);
  summary["max_drawdown_pct"] = r3(path.min_drawdown * 100);
  summary["sharpe_ratio"] = path.sharpe ? opt_value(_round_float(*path.sharpe)) : Value(nullptr);
  summary["trade_count"] = static_cast<std::int64_t>(run.trades.size());
  summary["completed_grid_rounds"] = completed_rounds;
  summary["max_position_pct"] = r3(max_position_share(daily, capital));
  summary["buy_and_hold_return_pct"] = r3(buy_hold_return_pct);
  summary["failure_count"] = failures;
  summary["loss_stop_count"] = loss_stops;
  summary["reset_count"] = static_cast<std::int64_t>(run.grid_resets.size());

  // The benchmark: the index's return at the run's exposure, the rest earning the risk-free rate.
  const double avg_exposure = average_exposure(daily);
  const double exposure_w = options.benchmark_exposure.value_or(avg_exposure);
  // The risk-free rate is compounded over the run's length. At 0.02 over 126 bars the result is
  // sqrt(1.02) - 1, about 0.995%.
  const double rf_period = std::pow(1 + options.risk_free_rate, days / 252.0) - 1;
  const double r_index = buy_hold_return_pct / 100;
  // Example: an index return of 10% at exposure 0.4 with 0.995% risk-free gives 0.04 +
  // 0.6*0.00995, about 4.597%.
  const double r_adj = r_index * exposure_w + (1 - exposure_w) * rf_period;
  const double adjusted_pct = r_adj * 100;
  summary["avg_capital_exposure_pct"] = r3(avg_exposure * 100);
  summary["benchmark_exposure_w"] = r3(exposure_w);
  summary["risk_free_rate_annual"] = r3(options.risk_free_rate);
  summary["risk_free_period_pct"] = r3(rf_period * 100);
  summary["adjusted_benchmark_return_pct"] = r3(adjusted_pct);
  // The rounded strategy return minus the unrounded benchmark, rounded again.
  summary["excess_return_vs_adjusted_pct"] = r3(return_pct - adjusted_pct);
  return summary;
}

// ---- the result records -------------------------------------------------------------------------

Value daily_equity_value(const std::vector<DailyRow>& daily, const Index& index) {
  Value out = Value::array();
  for (std::size_t i = 0; i < daily.size(); ++i) {
    const auto& row = daily[i];
    Value m = Value::object();
    // Row i belongs to bar i, since record_day writes exactly one row per bar.
    m["date"] = _date_str(index, i);
    m["cash"] = row.cash;
    m["position_qty"] = row.position_qty;
    m["close"] = opt_value(row.close);
    m["equity"] = row.equity;
    m["strategy_state"] = row.state;
    out.push_back(std::move(m));
  }
  return out;
}

Value plans_value(const std::vector<GridRun::PlanRecord>& records, const Index& index) {
  Value out = Value::array();
  for (const auto& rec : records) {
    Value m = Value::object();
    m["date"] = _date_str(index, rec.bar);
    // Only accepted plans are recorded, so every entry has the active state.
    m["state"] = GRID_STATE_ACTIVE;
    m["lower"] = opt_value(rec.lower);
    m["upper"] = opt_value(rec.upper);
    Value levels = Value::array();
    for (double x : rec.levels) levels.push_back(x);
    m["levels"] = std::move(levels);
    m["atr"] = opt_value(rec.atr);
    out.push_back(std::move(m));
  }
  return out;
}

Value result_of(const GridRun& run, const std::optional<std::string>& symbol, const GridBacktestOptions& options,
                Value summary) {
  const Index& index = run.work.index();
  Value result = Value::object();
  result["symbol"] = symbol ? Value(*symbol) : Value(nullptr);
  result["summary"] = std::move(summary);
  Value trades = Value::array();
  for (const auto& t : run.trades) trades.push_back(trade_to_value(t, index));
  result["trades"] = std::move(trades);
  Value lots = Value::array();
  for (const auto& lot : run.lots) lots.push_back(lot_to_value(lot, symbol, index));
  result["lots"] = std::move(lots);
  result["daily_equity"] = daily_equity_value(run.daily_equity, index);
  Value resets = Value::array();
  for (const auto& e : run.grid_resets) resets.push_back(risk_event_to_value(e, index, options.max_loss_pct));
  result["grid_resets"] = std::move(resets);
  result["plans"] = plans_value(run.plans, index);
  return result;
}

}  // namespace

Value simulate_grid_strategy(const Frame& df, const std::optional<std::string>& symbol,
                             const GridBacktestOptions& options) {
  // Parameters are resolved before the bars are read, so wrong parameters raise even when the
  // table turns out empty.
  const GridParams p = resolve_backtest_params(options);
  const Frame work = _normalize_ohlcv(df, bars_name(symbol));
  const std::size_t n = work.rows();
  // A table with no usable rows returns the empty result before any loop or metric runs.
  if (n == 0) return empty_result(symbol, p.capital);

  GridRun run(work, p, options.max_loss_pct);
  run.daily_equity.reserve(n);
  // ATR and bar data are built once over the whole table. Re-plans and the ATR risk check both
  // read them, with compute_plan limited to the bars seen.
  const PlanBars bars = make_plan_bars(work, p.atr_period, p.lookback);
  GridLoop loop(run, bars, p, n);
  // Bars run strictly in order: each bar fills what the previous bar decided.
  for (std::size_t i = 0; i < n; ++i) loop.bar(i);
  return result_of(run, symbol, options, summary_of(run, p, options, n));
}

}  // namespace velora::grid
