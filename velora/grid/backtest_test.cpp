// Grid backtest: the book, the fills, each exit path on built bars, metrics, a real series.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/grid.hpp"
#include "velora/grid/internal.hpp"

namespace velora::grid {
namespace {

using namespace detail;

std::vector<Timestamp> days(std::size_t n) {
  std::vector<Timestamp> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(time::add_days(time::make_date(2024, 1, 1), static_cast<long>(i)));
  return out;
}

// One bar: open, close and the half width of its range around the close.
struct Bar {
  double open, close, half = 0.5;
};
Frame make_bars(const std::vector<Bar>& bars) {
  std::vector<double> o, h, l, c;
  for (const Bar& b : bars) {
    o.push_back(b.open);
    c.push_back(b.close);
    h.push_back(b.close + b.half);
    l.push_back(b.close - b.half);
  }
  return Frame(Index(days(bars.size())), {{"open", o}, {"high", h}, {"low", l}, {"close", c},
                                          {"volume", std::vector<double>(bars.size(), 1e6)}});
}

// Five quiet bars at 10 build the plan on bar 4: bounds 9.5 / 10.5, levels 9.5, 9.741,
// 9.987, 10.241, 10.5, ATR 1, base buy at the open of bar 5.
std::vector<Bar> setup(std::size_t quiet = 6) { return std::vector<Bar>(quiet, Bar{10, 10}); }

GridBacktestOptions small_grid() {
  GridBacktestOptions o;
  o.grid_count = 4;
  o.min_step_pct = 0.05;
  o.max_step_pct = 0.05;
  o.lookback = 5;
  o.min_bars = 5;
  o.atr_period = 2;
  o.slippage_rate = 0.0;
  return o;
}

std::vector<std::string> states(const Value& result) {
  std::vector<std::string> out;
  for (const auto& row : result.at("daily_equity")) out.push_back(row.at("strategy_state").get<std::string>());
  return out;
}

std::vector<std::string> keys(const Value& m) {
  std::vector<std::string> out;
  for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
  return out;
}

// ---- book --------------------------------------------------------------------------------------

Lot open_lot(std::int64_t id, double buy_level, std::int64_t qty) {
  Lot lot;
  lot.lot_id = id;
  lot.buy_level = buy_level;
  lot.qty = lot.open_qty = qty;
  return lot;
}

TEST(GridBook, PositionLookupAndLevelTests) {
  EXPECT_EQ(_position_qty(0, {}), 0);
  std::vector<Lot> lots = {open_lot(1, 1.234, 100), open_lot(2, 1.5, 200), open_lot(3, 1.234, 400)};
  lots[2].status = LotStatus::Closed;
  lots[2].open_qty = 0;
  EXPECT_EQ(_position_qty(300, lots), 600);
  EXPECT_EQ(_find_lot(lots, 3), &lots[2]);  // closed lots are found too
  EXPECT_EQ(_find_lot(lots, 9), nullptr);

  EXPECT_TRUE(_has_open_or_pending_buy(1.23449, lots, {}));
  EXPECT_FALSE(_has_open_or_pending_buy(1.2351, lots, {}));
  std::vector<Lot> closed_only = {lots[2]};
  EXPECT_FALSE(_has_open_or_pending_buy(1.234, closed_only, {}));
  const std::vector<PendingOrder> pending = {{.side = Side::Buy, .role = Role::Base, .cash = 1},
                                             {.side = Side::Buy, .role = Role::Grid, .buy_level = 0.5}};
  EXPECT_TRUE(_has_open_or_pending_buy(0.5, {}, pending));
  EXPECT_FALSE(_has_open_or_pending_buy(0.7, {}, pending));  // a base buy blocks no level
}

TEST(GridBook, ScheduleDropsOrdersPastTheLastBar) {
  std::vector<PendingOrder> pending;
  _schedule_order(pending, 10, 9, {.side = Side::ExitAll}, 10);
  EXPECT_TRUE(pending.empty());
  _schedule_order(pending, 9, 8, {.side = Side::ExitAll}, 10);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].execute_index, 9);
  EXPECT_EQ(pending[0].signal_bar, 8u);
}

// ---- fills -------------------------------------------------------------------------------------

struct RunFixture {
  explicit RunFixture(GridParams params, std::vector<Bar> bars = std::vector<Bar>(4, Bar{10, 10}))
      : work(make_bars(bars)), p(std::move(params)), run(work, p, 0.12) {}
  Frame work;
  GridParams p;
  GridRun run;
};

GridParams plain() {
  GridParams p = resolve_backtest_params({});
  p.fee_rate = 0;
  p.slippage_rate = 0;
  p.min_commission = 0;
  return p;
}

TEST(GridFills, BuySizingAndRefusals) {
  {
    RunFixture f(plain());
    f.run.execute_buy({.signal_bar = 0, .side = Side::Buy, .role = Role::Grid, .cash = 19999, .buy_level = 9.9,
                       .target_level = 10.2},
                      1);
    ASSERT_EQ(f.run.lots.size(), 1u);
    EXPECT_EQ(f.run.lots[0].qty, 1900);  // 1999.9 shares floored to lots
    EXPECT_EQ(f.run.cash, 100000 - 19000);
    const Value t = trade_to_value(f.run.trades[0], f.work.index());
    EXPECT_EQ(keys(t), (std::vector<std::string>{"date", "signal_date", "side", "role", "price", "qty", "gross", "fee",
                                                 "cash_after", "lot_id"}));
    EXPECT_EQ(t.at("date"), "2024-01-02");
    EXPECT_EQ(t.at("signal_date"), "2024-01-01");
    EXPECT_EQ(t.at("lot_id"), 1);
    // A second grid buy gets the next id.
    f.run.execute_buy({.side = Side::Buy, .cash = 5000, .buy_level = 9.5}, 2);
    EXPECT_EQ(f.run.lots.back().lot_id, 2);
    EXPECT_EQ(f.run.trades.back().lot_id, 2);
  }
  {
    // A base buy raises the base quantity, makes no lot and its record has no lot id.
    RunFixture f(plain());
    f.run.execute_buy({.side = Side::Buy, .role = Role::Base, .cash = 30000}, 1);
    EXPECT_EQ(f.run.base_qty, 3000);
    EXPECT_TRUE(f.run.lots.empty());
    const Value t = trade_to_value(f.run.trades[0], f.work.index());
    EXPECT_EQ(t.at("role"), "BASE");
    EXPECT_FALSE(t.contains("lot_id"));
    // Position cap: 80000 of 100000; 3000 shares held leave 50000 of headroom.
    f.run.execute_buy({.side = Side::Buy, .role = Role::Base, .cash = 1e9}, 2);
    EXPECT_EQ(f.run.base_qty, 8000);
    const std::size_t trades = f.run.trades.size();
    f.run.execute_buy({.side = Side::Buy, .role = Role::Base, .cash = 1e9}, 3);
    EXPECT_EQ(f.run.trades.size(), trades);  // no headroom left
  }
  {
    // A budget at or below the minimum commission buys nothing; above it the fee is the minimum.
    GridParams p = plain();
    p.min_commission = 5;
    p.fee_rate = 0.0001;
    RunFixture f(p);
    f.run.execute_buy({.side = Side::Buy, .cash = 5}, 1);
    EXPECT_TRUE(f.run.trades.empty());
    f.run.execute_buy({.side = Side::Buy, .cash = 1010}, 1);
    ASSERT_EQ(f.run.trades.size(), 1u);
    EXPECT_EQ(f.run.trades[0].qty, 100);
    EXPECT_EQ(f.run.trades[0].fee, 5.0);
  }
}

TEST(GridFills, LotSellBooksItsResult) {
  GridParams p = plain();
  p.min_commission = 5;
  p.fee_rate = 0.0001;
  p.slippage_rate = 0.001;
  RunFixture f(p, {{10, 10}, {10, 10}, {11, 11}, {11, 11}});
  f.run.execute_buy({.signal_bar = 0, .side = Side::Buy, .cash = 10100, .buy_level = 10, .target_level = 11}, 1);
  const Lot bought = f.run.lots[0];
  EXPECT_EQ(bought.buy_price, 10.01);
  EXPECT_EQ(bought.qty, 1000);
  f.run.execute_lot_sell({.signal_bar = 1, .side = Side::SellLot, .lot_id = 1}, 2);
  const Lot& lot = f.run.lots[0];
  EXPECT_EQ(lot.status, LotStatus::Closed);
  EXPECT_EQ(lot.open_qty, 0);
  EXPECT_EQ(lot.sell_price.value(), 10.989);
  const double gross = 11 * 0.999 * 1000, fee = 5, cost = 10.01 * 1000 + 5;
  EXPECT_NEAR(lot.net_pnl, gross - fee - cost, 1e-9);
  EXPECT_NEAR(lot.net_return_pct, round_half_even((gross - fee - cost) / cost * 100, 3), 1e-12);
  EXPECT_EQ(lot.exit_reason, "GRID_TARGET");
  const Value lv = lot_to_value(lot, std::string("510300"), f.work.index());
  EXPECT_EQ(keys(lv), (std::vector<std::string>{"lot_id", "symbol", "buy_date", "buy_signal_date", "buy_level",
                                                "target_level", "buy_price", "buy_fee", "qty", "open_qty", "status",
                                                "sell_pending", "sell_date", "sell_signal_date", "sell_price", "sell_fee",
                                                "net_pnl", "net_return_pct", "exit_reason"}));
  const Value t = trade_to_value(f.run.trades.back(), f.work.index());
  EXPECT_EQ(keys(t), (std::vector<std::string>{"date", "signal_date", "side", "role", "lot_id", "price", "qty", "gross",
                                               "fee", "net_pnl", "cash_after", "reason"}));
  // Selling it again, or a lot that does not exist, does nothing.
  const std::size_t trades = f.run.trades.size();
  f.run.execute_lot_sell({.side = Side::SellLot, .lot_id = 1}, 3);
  f.run.execute_lot_sell({.side = Side::SellLot, .lot_id = 7}, 3);
  EXPECT_EQ(f.run.trades.size(), trades);

  // A lot with no cost basis reports a return of 0.
  f.run.lots.push_back(open_lot(9, 10, 100));
  f.run.execute_lot_sell({.side = Side::SellLot, .lot_id = 9}, 3);
  EXPECT_EQ(f.run.lots.back().net_return_pct, 0.0);
}

TEST(GridFills, ExitAllSellsBaseAndLotsInOneRecord) {
  GridParams p = plain();
  p.min_commission = 5;
  RunFixture f(p, {{10, 10}, {10, 10}, {12, 12}, {12, 12}});
  f.run.base_qty = 200;
  f.run.execute_buy({.side = Side::Buy, .cash = 1005, .buy_level = 10, .target_level = 11}, 1);
  f.run.execute_buy({.side = Side::Buy, .cash = 2005, .buy_level = 9.5, .target_level = 10}, 1);
  ASSERT_EQ(f.run.lots.size(), 2u);
  f.run.active_plan = ActivePlan{};
  f.run.active_plan_state = GRID_STATE_RESET_REQUIRED;
  f.run.active_start_index = 1;
  const double cash_before = f.run.cash;
  f.run.execute_exit_all({.signal_bar = 1, .side = Side::ExitAll}, 2);
  const Trade& t = f.run.trades.back();
  EXPECT_EQ(t.kind, Trade::Kind::ExitAll);
  EXPECT_EQ(t.qty, 200 + 100 + 200);
  EXPECT_EQ(t.fee, 15.0);  // every part pays at least the minimum
  EXPECT_EQ(t.gross, 500 * 12.0);
  EXPECT_EQ(t.reason, "FAILED_BREAKDOWN");
  // The base position has no cost basis: only the lots' results count.
  EXPECT_NEAR(t.net_pnl, f.run.lots[0].net_pnl + f.run.lots[1].net_pnl, 1e-9);
  EXPECT_NEAR(f.run.lots[0].net_pnl, 100 * 12.0 - 5 - (1000 + 5), 1e-9);
  EXPECT_EQ(f.run.cash, cash_before + 6000 - 15);
  EXPECT_EQ(f.run.base_qty, 0);
  for (const Lot& lot : f.run.lots) EXPECT_EQ(lot.exit_reason, "FAILED_BREAKDOWN");
  EXPECT_FALSE(f.run.active_plan);
  EXPECT_FALSE(f.run.active_plan_state);
  EXPECT_FALSE(f.run.active_start_index);
  const Value tv = trade_to_value(t, f.work.index());
  EXPECT_EQ(keys(tv), (std::vector<std::string>{"date", "signal_date", "side", "role", "price", "qty", "gross", "fee",
                                                "net_pnl", "cash_after", "reason"}));
  EXPECT_EQ(tv.at("role"), "EXIT_ALL");

  // Nothing held: no record, but the plan is still dropped.
  const std::size_t trades = f.run.trades.size();
  f.run.active_plan_state = GRID_STATE_STOP_LOSS;
  f.run.execute_exit_all({.side = Side::ExitAll, .reason = GRID_STATE_STOP_LOSS}, 3);
  EXPECT_EQ(f.run.trades.size(), trades);
  EXPECT_FALSE(f.run.active_plan_state);
}

TEST(GridFills, DueOrdersRunInQueueOrder) {
  GridParams p = plain();
  RunFixture f(p);
  f.run.lots.push_back(open_lot(1, 10, 100));
  f.run.lots[0].buy_price = 10;
  f.run.pending_orders = {{.execute_index = 2, .side = Side::ExitAll, .reason = GRID_STATE_STOP_LOSS},
                          {.execute_index = 3, .side = Side::Buy, .cash = 1000},
                          {.execute_index = 2, .side = Side::SellLot, .lot_id = 1, .reason = "GRID_TARGET"}};
  f.run.execute_pending(2);
  ASSERT_EQ(f.run.pending_orders.size(), 1u);
  EXPECT_EQ(f.run.pending_orders[0].execute_index, 3);
  ASSERT_EQ(f.run.trades.size(), 1u);  // the lot sell came after the exit: a no-op
  EXPECT_EQ(f.run.lots[0].exit_reason, "STOP_LOSS");
}

// ---- the run on built bars -----------------------------------------------------------------------

TEST(GridBacktest, GridRoundTrip) {
  auto bars = setup();
  bars.push_back({10, 9.9});   // bar 6: crosses 9.987 down -> grid buy
  bars.push_back({9.9, 10.3});  // bar 7: the lot (bought at this open) crosses its target 10.241
  bars.push_back({10.3, 10.3});  // bar 8: lot sold at this open
  bars.push_back({10.3, 10.2});
  const Value r = simulate_grid_strategy(make_bars(bars), "T", small_grid());
  EXPECT_EQ(keys(r), (std::vector<std::string>{"symbol", "summary", "trades", "lots", "daily_equity", "grid_resets", "plans"}));
  ASSERT_EQ(r.at("plans").size(), 1u) << r.dump(1);
  const Value& plan = r.at("plans")[0];
  EXPECT_EQ(plan.at("date"), "2024-01-05");
  EXPECT_EQ(plan.at("levels"), (Value::array({9.5, 9.741, 9.987, 10.241, 10.5})));
  EXPECT_EQ(plan.at("atr").get<double>(), 1.0);

  const Value& trades = r.at("trades");
  ASSERT_EQ(trades.size(), 3u) << trades.dump(1);
  EXPECT_EQ(trades[0].at("role"), "BASE");
  EXPECT_EQ(trades[0].at("date"), "2024-01-06");
  EXPECT_EQ(trades[0].at("signal_date"), "2024-01-05");
  EXPECT_EQ(trades[0].at("qty"), 2900);  // 30000 budget less a commission, in lots of 100
  EXPECT_EQ(trades[1].at("role"), "GRID");
  EXPECT_EQ(trades[1].at("date"), "2024-01-08");
  EXPECT_EQ(trades[1].at("qty"), 1600);  // 50000 / 3 levels at 9.9
  EXPECT_EQ(trades[2].at("side"), "SELL");
  EXPECT_EQ(trades[2].at("reason"), "GRID_TARGET");
  EXPECT_EQ(trades[2].at("date"), "2024-01-09");
  const Value& lot = r.at("lots")[0];
  EXPECT_EQ(lot.at("buy_level").get<double>(), 9.987);
  EXPECT_EQ(lot.at("target_level").get<double>(), 10.241);
  EXPECT_EQ(lot.at("status"), "CLOSED");
  EXPECT_GT(lot.at("net_pnl").get<double>(), 0);

  const Value& s = r.at("summary");
  EXPECT_EQ(s.at("completed_grid_rounds"), 1);
  EXPECT_EQ(s.at("trade_count"), 3);
  EXPECT_EQ(s.at("reset_count"), 0);
  EXPECT_EQ(states(r), (std::vector<std::string>{"NO_SETUP", "NO_SETUP", "NO_SETUP", "NO_SETUP", "GRID_ACTIVE",
                                                 "GRID_ACTIVE", "GRID_ACTIVE", "GRID_ACTIVE", "GRID_ACTIVE", "GRID_ACTIVE"}));
  EXPECT_EQ(r.at("daily_equity").size(), bars.size());
  EXPECT_EQ(keys(r.at("daily_equity")[0]),
            (std::vector<std::string>{"date", "cash", "position_qty", "close", "equity", "strategy_state"}));
}

TEST(GridBacktest, FailedBreakdownSellsEverything) {
  auto bars = setup();
  bars.push_back({10, 9.0});  // below the breakdown level 9.357
  bars.push_back({9.1, 9.1});
  bars.push_back({9.1, 9.1});
  const Value r = simulate_grid_strategy(make_bars(bars), std::nullopt, small_grid());
  ASSERT_EQ(r.at("grid_resets").size(), 1u);
  const Value& e = r.at("grid_resets")[0];
  EXPECT_EQ(keys(e), (std::vector<std::string>{"date", "state", "reason", "close", "level"}));
  EXPECT_EQ(e.at("state"), "FAILED_BREAKDOWN");
  EXPECT_EQ(e.at("reason"), "收盘价跌破失效位");
  EXPECT_EQ(e.at("level").get<double>(), 9.357);
  const Value& exit = r.at("trades")[1];
  EXPECT_EQ(exit.at("role"), "EXIT_ALL");
  EXPECT_EQ(exit.at("date"), "2024-01-08");
  EXPECT_EQ(exit.at("net_pnl").get<double>(), 0.0);  // the base position books no result
  EXPECT_EQ(r.at("daily_equity")[7].at("position_qty"), 0);
  EXPECT_EQ(r.at("summary").at("failure_count"), 1);
  EXPECT_EQ(states(r)[6], "NO_SETUP");
}

TEST(GridBacktest, UpwardBreakoutPausesAndReleases) {
  // With no lot open a pause is released on its own bar.
  auto bars = setup();
  bars.push_back({10, 11.0});  // above 10.5 x 1.015
  bars.push_back({11, 11.0});
  Value r = simulate_grid_strategy(make_bars(bars), std::nullopt, small_grid());
  ASSERT_GE(r.at("grid_resets").size(), 1u);
  EXPECT_EQ(r.at("grid_resets")[0].at("state"), "PAUSED_TREND_UP");
  EXPECT_EQ(r.at("grid_resets")[0].at("reason"), "收盘价向上突破网格上边界");
  EXPECT_EQ(r.at("grid_resets")[0].at("level").get<double>(), 10.5);
  EXPECT_EQ(states(r)[6], "NO_SETUP");
  EXPECT_GT(r.at("daily_equity")[6].at("position_qty").get<int>(), 0);  // the base stays held

  // A paused grid with a lot keeps selling it at its target, buys nothing, and is released
  // on the bar whose open fills the last lot sell.
  bars = setup();
  bars.push_back({10, 9.9});    // bar 6: grid buy at 9.987
  bars.push_back({9.9, 9.95});  // bar 7: the lot is held
  bars.push_back({9.95, 11.0});  // bar 8: pause; the lot's target 10.241 is crossed
  bars.push_back({11, 11.0});   // bar 9: the lot is sold at this open
  bars.push_back({11, 11.0});
  r = simulate_grid_strategy(make_bars(bars), std::nullopt, small_grid());
  const auto st = states(r);
  EXPECT_EQ(st[8], "PAUSED_TREND_UP");
  EXPECT_NE(st[9], "PAUSED_TREND_UP");
  const Value& lot = r.at("lots")[0];
  EXPECT_EQ(lot.at("exit_reason"), "GRID_TARGET");
  EXPECT_EQ(lot.at("sell_date"), "2024-01-10");
  EXPECT_EQ(r.at("summary").at("reset_count"), 1);
  EXPECT_EQ(r.at("summary").at("failure_count"), 0);
}

TEST(GridBacktest, AgeAndAtrResets) {
  {
    GridBacktestOptions o = small_grid();
    o.max_grid_age_days = 3;
    const Value r = simulate_grid_strategy(make_bars(setup(10)), std::nullopt, o);
    const Value& e = r.at("grid_resets")[0];
    EXPECT_EQ(e.at("state"), "RESET_REQUIRED");
    EXPECT_EQ(e.at("reason"), "网格运行时间超过上限");
    EXPECT_EQ(e.at("age_days"), 3);
    EXPECT_EQ(e.at("date"), "2024-01-08");  // plan on bar 4, reset on bar 7
    const auto st = states(r);
    EXPECT_EQ(st[7], "RESET_REQUIRED");
    EXPECT_EQ(st[8], "GRID_ACTIVE");  // the exit fills at bar 8's open; the same bar re-plans
    EXPECT_EQ(r.at("plans").size(), 2u);
    EXPECT_EQ(r.at("trades")[1].at("reason"), "RESET_REQUIRED");
  }
  {
    auto bars = setup();
    bars.push_back({10, 10, 2.0});  // true range 4 against the plan's ATR of 1
    bars.push_back({10, 10});
    const Value r = simulate_grid_strategy(make_bars(bars), std::nullopt, small_grid());
    const Value& e = r.at("grid_resets")[0];
    EXPECT_EQ(keys(e), (std::vector<std::string>{"date", "state", "reason", "close", "atr", "base_atr"}));
    EXPECT_EQ(e.at("reason"), "ATR相对建网格时变化超过阈值");
    EXPECT_EQ(e.at("atr").get<double>(), 2.5);
    EXPECT_EQ(e.at("base_atr").get<double>(), 1.0);
  }
}

TEST(GridBacktest, PlanFromBarZeroAges) {
  GridBacktestOptions o = small_grid();
  o.min_bars = 1;
  o.max_grid_age_days = 3;
  const Value r = simulate_grid_strategy(make_bars(setup(6)), std::nullopt, o);
  ASSERT_FALSE(r.at("plans").empty());
  EXPECT_EQ(r.at("plans")[0].at("date"), "2024-01-01");
  ASSERT_FALSE(r.at("grid_resets").empty());
  EXPECT_EQ(r.at("grid_resets")[0].at("age_days"), 3);
  EXPECT_EQ(r.at("grid_resets")[0].at("date"), "2024-01-04");
}

TEST(GridBacktest, AccountLossStop) {
  GridBacktestOptions o = small_grid();
  o.max_loss_pct = 0.01;
  auto bars = setup();
  bars.push_back({10, 9.6});  // the base position loses more than 1% of capital
  for (int k = 0; k < 8; ++k) bars.push_back({9.6, 9.6});
  const Value r = simulate_grid_strategy(make_bars(bars), std::nullopt, o);
  const Value& e = r.at("grid_resets")[0];
  EXPECT_EQ(keys(e), (std::vector<std::string>{"date", "state", "reason", "close", "equity", "loss_pct"}));
  EXPECT_EQ(e.at("state"), "STOP_LOSS");
  EXPECT_EQ(e.at("reason"), "账户权益亏损超过单标的止损阈值(1.0%)");
  EXPECT_LT(e.at("loss_pct").get<double>(), -1.0);
  EXPECT_EQ(states(r)[6], "STOP_LOSS");
  EXPECT_EQ(r.at("trades")[1].at("role"), "EXIT_ALL");
  EXPECT_EQ(r.at("trades")[1].at("reason"), "STOP_LOSS");
  // The run re-plans and buys its base again, still below the first threshold, but no new
  // loss of 1% follows: one stop only.
  EXPECT_GE(r.at("plans").size(), 2u);
  EXPECT_EQ(r.at("summary").at("loss_stop_count"), 1);
  EXPECT_EQ(r.at("daily_equity").back().at("strategy_state"), "GRID_ACTIVE");

  // Switched off: no stop.
  o.max_loss_pct = std::nullopt;
  EXPECT_EQ(simulate_grid_strategy(make_bars(bars), std::nullopt, o).at("summary").at("loss_stop_count"), 0);
}

TEST(GridBacktest, LossStopAfterAStopMeasuresFromItsEquity) {
  // Without costs. Bar 5 buys the base, 3000 at 10; bar 6 closes at 9.6: equity 98800, 1.2%
  // below the capital, stops (threshold 99000). Bar 7 sells at 9.6 and re-plans (range
  // 9.1 to 10.5); bar 8 buys the base again, 3100 at 9.6 (cash 69040), equity 98800, below
  // the first threshold yet no new loss. The next stop needs 98800 x 0.99 = 97812: a close
  // of 9.28 on bar 9 gives 97808 and stops, 9.29 gives 97839 and does not (the same loss
  // counted in money, 1000 below 98800, would stop neither).
  GridBacktestOptions o = small_grid();
  o.max_loss_pct = 0.01;
  o.fee_rate = 0;
  o.min_commission = 0;
  struct Case {
    double close;
    std::vector<std::string> dates;
    std::vector<double> equities;
  };
  for (const Case& c : {Case{9.29, {"2024-01-07"}, {98800.0}},
                        Case{9.28, {"2024-01-07", "2024-01-10"}, {98800.0, 97808.0}}}) {
    SCOPED_TRACE(c.close);
    auto bars = setup();
    bars.push_back({10, 9.6});
    bars.push_back({9.6, 9.6});
    bars.push_back({9.6, 9.6});
    bars.push_back({9.6, c.close});
    const Value r = simulate_grid_strategy(make_bars(bars), std::nullopt, o);
    const Value& trades = r.at("trades");
    ASSERT_GE(trades.size(), 3u) << trades.dump(1);
    EXPECT_EQ(trades[0].at("qty"), 3000);
    EXPECT_EQ(trades[2].at("role"), "BASE");
    EXPECT_EQ(trades[2].at("date"), "2024-01-09");
    EXPECT_EQ(trades[2].at("qty"), 3100);
    EXPECT_EQ(trades[2].at("cash_after").get<double>(), 69040.0);
    std::vector<std::string> dates;
    std::vector<double> equities;
    for (const auto& ev : r.at("grid_resets")) {
      if (ev.at("state") != "STOP_LOSS") continue;
      dates.push_back(ev.at("date").get<std::string>());
      equities.push_back(ev.at("equity").get<double>());
    }
    EXPECT_EQ(dates, c.dates);
    EXPECT_EQ(equities, c.equities);
    EXPECT_EQ(r.at("summary").at("loss_stop_count").get<std::size_t>(), c.dates.size());
    EXPECT_EQ(r.at("summary").at("reset_count").get<std::size_t>(), c.dates.size());
  }
}

TEST(GridBacktest, ParameterChecks) {
  const Frame bars = make_bars(setup());
  const std::vector<std::pair<std::function<void(GridBacktestOptions&)>, std::string>> cases = {
      {[](auto& o) { o.max_loss_pct = 0.0; }, "max_loss_pct must be between 0 and 1 or None"},
      {[](auto& o) { o.max_loss_pct = 1.0; }, "max_loss_pct must be between 0 and 1 or None"},
      {[](auto& o) { o.max_loss_pct = kNaN; }, "max_loss_pct must be between 0 and 1 or None"},
      {[](auto& o) { o.risk_free_rate = -0.01; }, "risk_free_rate must be non-negative"},
      {[](auto& o) { o.risk_free_rate = kNaN; }, "risk_free_rate must be non-negative"},
      {[](auto& o) { o.benchmark_exposure = 1.01; }, "benchmark_exposure must be between 0 and 1 or None"},
      {[](auto& o) { o.benchmark_exposure = kNaN; }, "benchmark_exposure must be between 0 and 1 or None"},
      {[](auto& o) { o.min_effective_grid_count = 0; o.capital = 0; }, "capital must be positive"},
      {[](auto& o) { o.capital = kNaN; }, "capital must be positive"},
      // Lots of a capital this large would not count in 64 bits: refused before any bar.
      {[](auto& o) { o.capital = 1e20; }, "capital must be positive"},
      // 2^40 levels would not fit in memory.
      {[](auto& o) { o.grid_count = std::int64_t{1} << 40; }, "grid_count must be at most 1000"},
      {[](auto& o) { o.fee_rate = kNaN; }, "fee_rate and slippage_rate must be non-negative"},
  };
  for (const auto& [change, message] : cases) {
    GridBacktestOptions o = small_grid();
    change(o);
    try {
      simulate_grid_strategy(bars, std::nullopt, o);
      ADD_FAILURE() << message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  for (auto change : std::vector<std::function<void(GridBacktestOptions&)>>{
           [](auto& o) { o.max_loss_pct = 0.5; }, [](auto& o) { o.max_loss_pct = std::nullopt; },
           [](auto& o) { o.benchmark_exposure = 0.0; }, [](auto& o) { o.benchmark_exposure = 1.0; },
           [](auto& o) { o.risk_free_rate = 0.0; }}) {
    GridBacktestOptions o = small_grid();
    change(o);
    EXPECT_NO_THROW(simulate_grid_strategy(bars, std::nullopt, o));
  }
}

TEST(GridBacktest, EmptyAndOneBarHistories) {
  const Value empty = simulate_grid_strategy(make_bars({{-1, -1}}), "E");
  EXPECT_EQ(empty.at("symbol"), "E");
  const Value& s = empty.at("summary");
  EXPECT_EQ(keys(s), (std::vector<std::string>{
                         "start_cash", "end_value", "return_pct", "annual_return_pct", "max_drawdown_pct",
                         "sharpe_ratio", "trade_count", "completed_grid_rounds", "max_position_pct",
                         "buy_and_hold_return_pct", "avg_capital_exposure_pct", "benchmark_exposure_w",
                         "risk_free_rate_annual", "risk_free_period_pct", "adjusted_benchmark_return_pct",
                         "excess_return_vs_adjusted_pct", "failure_count", "loss_stop_count", "reset_count"}));
  EXPECT_EQ(s.at("end_value").get<double>(), 100000.0);
  EXPECT_TRUE(s.at("sharpe_ratio").is_null());
  EXPECT_EQ(s.at("risk_free_rate_annual").get<double>(), 0.0);
  EXPECT_TRUE(empty.at("daily_equity").empty());

  const Value one = simulate_grid_strategy(make_bars({{10, 10}}));
  const Value& o = one.at("summary");
  EXPECT_EQ(keys(o), (std::vector<std::string>{
                         "start_cash", "end_value", "return_pct", "annual_return_pct", "max_drawdown_pct",
                         "sharpe_ratio", "trade_count", "completed_grid_rounds", "max_position_pct",
                         "buy_and_hold_return_pct", "failure_count", "loss_stop_count", "reset_count",
                         "avg_capital_exposure_pct", "benchmark_exposure_w", "risk_free_rate_annual",
                         "risk_free_period_pct", "adjusted_benchmark_return_pct", "excess_return_vs_adjusted_pct"}));
  EXPECT_EQ(o.at("end_value"), o.at("start_cash"));
  EXPECT_EQ(o.at("annual_return_pct").get<double>(), 0.0);
  EXPECT_TRUE(o.at("sharpe_ratio").is_null());
  EXPECT_EQ(o.at("risk_free_rate_annual").get<double>(), 0.02);
  EXPECT_EQ(o.at("risk_free_period_pct").get<double>(), 0.008);
  EXPECT_EQ(o.at("adjusted_benchmark_return_pct").get<double>(), 0.008);
  EXPECT_EQ(o.at("excess_return_vs_adjusted_pct").get<double>(), -0.008);
}

TEST(GridBacktest, MetricsOnAKnownPath) {
  // 253 bars rising 20% with the grid never admitted (min_bars beyond the history):
  // no position, so the adjusted benchmark is the buy-and-hold at the chosen exposure
  // plus the risk-free rate on the rest.
  std::vector<Bar> bars;
  for (int i = 0; i < 253; ++i) {
    const double c = 10 * (1 + 0.2 * i / 252.0);
    bars.push_back({c, c});
  }
  GridBacktestOptions o;
  o.min_bars = 1000;
  o.benchmark_exposure = 0.5;
  const Value s = simulate_grid_strategy(make_bars(bars), std::nullopt, o).at("summary");
  EXPECT_EQ(s.at("buy_and_hold_return_pct").get<double>(), 20.0);
  EXPECT_EQ(s.at("return_pct").get<double>(), 0.0);
  EXPECT_EQ(s.at("max_position_pct").get<double>(), 0.0);
  EXPECT_EQ(s.at("avg_capital_exposure_pct").get<double>(), 0.0);
  const double rf_period = std::pow(1.02, 253 / 252.0) - 1;
  EXPECT_EQ(s.at("risk_free_period_pct").get<double>(), round_half_even(rf_period * 100, 3));
  EXPECT_EQ(s.at("adjusted_benchmark_return_pct").get<double>(), round_half_even((0.1 + 0.5 * rf_period) * 100, 3));
}

// ---- a real series ---------------------------------------------------------------------------------

// An independent reading of a run's records against the bars, with nothing of the module but
// the result: every fill priced at its bar's open with slippage and charged max(gross x fee
// rate, minimum commission) per piece (an exit pays it on the base and on each lot); cash and
// shares carried from fill to fill and from day to day; no lot or base share sold that was not
// held; each loss stop a new loss of max_loss_pct from the equity of the stop before; and the
// summary recomputed from the daily rows and the trades.
void check_run_books(const Frame& df, const Value& r, const GridBacktestOptions& o) {
  const auto& open = df.values("open");
  const auto& close = df.values("close");
  const Value& daily = r.at("daily_equity");
  ASSERT_EQ(daily.size(), df.rows());
  std::map<std::string, std::size_t> row_of;
  for (std::size_t i = 0; i < df.rows(); ++i) row_of[df.index().label_text(i)] = i;
  const double capital = o.capital;
  auto commission = [&](double gross) { return std::max(gross * o.fee_rate, o.min_commission); };

  // Fill by fill.
  double cash = capital;
  std::int64_t base = 0;
  std::map<std::int64_t, std::int64_t> open_lots, lot_qty;  // lot id -> shares
  std::map<std::string, std::pair<double, std::int64_t>> after_day;  // date -> cash, shares
  std::int64_t rounds = 0;
  for (const auto& t : r.at("trades")) {
    SCOPED_TRACE(t.dump());
    const std::string date = t.at("date").get<std::string>();
    ASSERT_TRUE(row_of.count(date));
    const double bar_open = open[row_of.at(date)];
    const auto qty = t.at("qty").get<std::int64_t>();
    ASSERT_GT(qty, 0);
    const std::string role = t.at("role").get<std::string>();
    double fill = 0, gross = 0, fee = 0;
    if (t.at("side") == "BUY") {
      EXPECT_EQ(qty % o.lot_size, 0);
      fill = bar_open * (1 + o.slippage_rate);
      gross = static_cast<double>(qty) * fill;
      fee = commission(gross);
      cash -= gross + fee;
      if (role == "BASE") {
        base += qty;
      } else {
        const auto id = t.at("lot_id").get<std::int64_t>();
        EXPECT_FALSE(lot_qty.count(id)) << "lot id used twice";
        lot_qty[id] = open_lots[id] = qty;
      }
    } else {
      fill = bar_open * (1 - o.slippage_rate);
      gross = static_cast<double>(qty) * fill;
      if (role == "GRID") {
        const auto it = open_lots.find(t.at("lot_id").get<std::int64_t>());
        ASSERT_NE(it, open_lots.end()) << "a lot sold that is not held";
        EXPECT_EQ(qty, it->second);
        open_lots.erase(it);
        fee = commission(gross);
        if (t.at("reason") == "GRID_TARGET") ++rounds;
      } else {
        ASSERT_EQ(role, "EXIT_ALL");
        std::int64_t held = base;
        fee = base > 0 ? commission(static_cast<double>(base) * fill) : 0.0;
        for (const auto& [id, q] : open_lots) {
          held += q;
          fee += commission(static_cast<double>(q) * fill);
        }
        EXPECT_EQ(qty, held) << "an exit sells exactly what is held";
        base = 0;
        open_lots.clear();
      }
      cash += gross - fee;
    }
    EXPECT_NEAR(t.at("price").get<double>(), fill, 0.0005 + 1e-12);
    EXPECT_NEAR(t.at("gross").get<double>(), gross, 0.001);
    EXPECT_NEAR(t.at("fee").get<double>(), fee, 0.001);
    EXPECT_GE(t.at("fee").get<double>(), o.min_commission);
    EXPECT_NEAR(t.at("cash_after").get<double>(), cash, 0.001);
    std::int64_t shares = base;
    for (const auto& [id, q] : open_lots) shares += q;
    after_day[date] = {cash, shares};
  }

  // The lot records agree with the fills.
  for (const auto& lot : r.at("lots")) {
    const auto id = lot.at("lot_id").get<std::int64_t>();
    ASSERT_TRUE(lot_qty.count(id));
    EXPECT_EQ(lot.at("qty").get<std::int64_t>(), lot_qty.at(id));
    EXPECT_EQ(lot.at("status") == "OPEN", open_lots.count(id) == 1) << id;
    EXPECT_EQ(lot.at("open_qty").get<std::int64_t>(), open_lots.count(id) ? lot_qty.at(id) : 0);
  }
  EXPECT_EQ(r.at("lots").size(), lot_qty.size());

  // Day by day: cash and shares carried over the days without fills; equity at the close.
  double day_cash = capital;
  std::int64_t day_shares = 0;
  for (std::size_t i = 0; i < daily.size(); ++i) {
    const Value& row = daily[i];
    const std::string date = df.index().label_text(i);
    ASSERT_EQ(row.at("date"), date);
    if (const auto it = after_day.find(date); it != after_day.end()) std::tie(day_cash, day_shares) = it->second;
    EXPECT_NEAR(row.at("cash").get<double>(), day_cash, 0.001) << date;
    EXPECT_GE(day_cash, -1e-6) << date;
    EXPECT_EQ(row.at("position_qty").get<std::int64_t>(), day_shares) << date;
    EXPECT_NEAR(row.at("close").get<double>(), close[i], 0.0005 + 1e-12) << date;
    EXPECT_NEAR(row.at("equity").get<double>(), day_cash + static_cast<double>(day_shares) * close[i], 0.001) << date;
  }

  // Loss stops: each one a fresh loss of max_loss_pct from the last stop's equity.
  std::int64_t loss_stops = 0, failures = 0;
  double stop_base = capital;
  for (const auto& e : r.at("grid_resets")) {
    if (e.at("state") == "FAILED_BREAKDOWN") ++failures;
    if (e.at("state") != "STOP_LOSS") continue;
    ++loss_stops;
    ASSERT_TRUE(o.max_loss_pct.has_value());
    const double equity = e.at("equity").get<double>();
    EXPECT_LE(equity, stop_base * (1 - *o.max_loss_pct) + 0.001) << e.dump();
    stop_base = equity;
  }

  // The summary from the daily rows and the trades.
  const Value& s = r.at("summary");
  const auto n = daily.size();
  std::vector<double> equity;
  for (const auto& row : daily) equity.push_back(row.at("equity").get<double>());
  double peak = equity[0], deepest = 0, max_position = 0, exposure_sum = 0;
  std::size_t exposure_n = 0;
  std::vector<double> returns;
  for (std::size_t i = 0; i < n; ++i) {
    peak = std::max(peak, equity[i]);
    deepest = std::min(deepest, equity[i] / peak - 1);
    if (i > 0) returns.push_back(equity[i] / equity[i - 1] - 1);
    const double invested = daily[i].at("position_qty").get<double>() * daily[i].at("close").get<double>();
    max_position = std::max(max_position, invested / capital);
    if (equity[i] > 0) {
      exposure_sum += invested / equity[i];
      ++exposure_n;
    }
  }
  double mean = 0, var = 0;
  for (double x : returns) mean += x;
  mean /= static_cast<double>(returns.size());
  for (double x : returns) var += (x - mean) * (x - mean);
  const double sd = std::sqrt(var / static_cast<double>(returns.size()));
  const double end = equity.back();
  const double return_pct = (end / capital - 1) * 100;
  const double exposure = exposure_sum / static_cast<double>(exposure_n);
  const double w = o.benchmark_exposure.value_or(exposure);
  const double buy_hold = (close.back() / close.front() - 1) * 100;
  const double rf_period = std::pow(1 + o.risk_free_rate, static_cast<double>(n) / 252) - 1;
  const double adjusted = (buy_hold / 100 * w + (1 - w) * rf_period) * 100;
  constexpr double kR3 = 0.0005 + 1e-9;  // a figure rounded to 3 decimals
  EXPECT_EQ(s.at("end_value").get<double>(), end);
  EXPECT_NEAR(s.at("return_pct").get<double>(), return_pct, kR3);
  EXPECT_NEAR(s.at("annual_return_pct").get<double>(), (std::pow(end / capital, 252.0 / static_cast<double>(n)) - 1) * 100, kR3);
  EXPECT_NEAR(s.at("max_drawdown_pct").get<double>(), deepest * 100, kR3);
  EXPECT_NEAR(s.at("sharpe_ratio").get<double>(), mean / sd * std::sqrt(252.0), kR3);
  EXPECT_EQ(s.at("trade_count").get<std::size_t>(), r.at("trades").size());
  EXPECT_EQ(s.at("completed_grid_rounds").get<std::int64_t>(), rounds);
  EXPECT_NEAR(s.at("max_position_pct").get<double>(), max_position, kR3);
  EXPECT_NEAR(s.at("buy_and_hold_return_pct").get<double>(), buy_hold, kR3);
  EXPECT_EQ(s.at("failure_count").get<std::int64_t>(), failures);
  EXPECT_EQ(s.at("loss_stop_count").get<std::int64_t>(), loss_stops);
  EXPECT_EQ(s.at("reset_count").get<std::size_t>(), r.at("grid_resets").size());
  EXPECT_NEAR(s.at("avg_capital_exposure_pct").get<double>(), exposure * 100, kR3);
  EXPECT_NEAR(s.at("benchmark_exposure_w").get<double>(), w, kR3);
  EXPECT_NEAR(s.at("risk_free_period_pct").get<double>(), rf_period * 100, kR3);
  EXPECT_NEAR(s.at("adjusted_benchmark_return_pct").get<double>(), adjusted, kR3);
  EXPECT_NEAR(s.at("excess_return_vs_adjusted_pct").get<double>(), s.at("return_pct").get<double>() - adjusted, kR3);
}

TEST(GridBacktest, RealEtfSeries) {
  const Frame df = Frame::read_csv(testing::data_path("market/510300.csv"));
  GridBacktestOptions o;
  o.grid_count = 6;
  o.min_step_pct = 0.01;
  o.max_step_pct = 0.04;
  const Value r = simulate_grid_strategy(df, "510300", o);
  const Value& s = r.at("summary");
  EXPECT_GT(r.at("plans").size(), 1u);
  EXPECT_GT(s.at("completed_grid_rounds").get<int>(), 0);
  check_run_books(df, r, o);
  // A short run, where a metric's small-sample terms (the Sharpe ratio's divisor) show.
  const Frame head = df.head(160);
  check_run_books(head, simulate_grid_strategy(head, "510300", o), o);
  for (const auto& row : r.at("daily_equity")) {
    const double qty = row.at("position_qty").get<double>();
    EXPECT_LE(qty * row.at("close").get<double>(), 1.5 * 100000 * 0.8);  // capped near 80% of capital at the fills
  }
  // Lots: ids ascending from 1, closed lots carry their sell keys, grid targets one level up.
  std::int64_t id = 0;
  for (const auto& lot : r.at("lots")) {
    EXPECT_EQ(lot.at("lot_id").get<std::int64_t>(), ++id);
    EXPECT_GT(lot.at("target_level").get<double>(), lot.at("buy_level").get<double>());
    if (lot.at("status") == "CLOSED") {
      EXPECT_EQ(lot.at("open_qty"), 0);
      EXPECT_TRUE(lot.contains("exit_reason"));
    }
  }
  // Every plan the run took into use is the plan of the bars seen so far.
  const Frame work = _normalize_ohlcv(df);
  GridPlanOptions po;
  po.grid_count = 6;
  po.min_step_pct = 0.01;
  po.max_step_pct = 0.04;
  po.min_commission = 5.0;
  for (const auto& rec : r.at("plans")) {
    const std::size_t row = work.index().get_loc(time::parse_date(rec.at("date").get<std::string>()));
    const Value plan = build_grid_plan(work.head(row + 1), "510300", po);
    ASSERT_TRUE(plan.at("is_grid_tradeable").get<bool>()) << rec.dump();
    EXPECT_EQ(plan.at("bounds").at("lower"), rec.at("lower"));
    EXPECT_EQ(plan.at("bounds").at("upper"), rec.at("upper"));
    EXPECT_EQ(plan.at("grid").at("levels"), rec.at("levels"));
    EXPECT_EQ(plan.at("context").at("atr"), rec.at("atr"));
  }
}

TEST(GridBacktest, LargestCapitalRunsToTheEnd) {
  // The largest capital the checks take sizes whole lots that still count in 64 bits, on the
  // cheapest real series at hand (512480 starts near 0.5).
  const Frame df = Frame::read_csv(testing::data_path("market/512480.csv"));
  GridBacktestOptions o;
  o.capital = MAX_CAPITAL;
  const Value r = simulate_grid_strategy(df, "512480", o);
  ASSERT_EQ(r.at("daily_equity").size(), df.rows());
  ASSERT_FALSE(r.at("trades").empty());
  EXPECT_GT(r.at("trades")[0].at("qty").get<double>(), 1e14);
}

TEST(GridBacktest, RealSeriesWithLossStopsAtDefaults) {
  // 512480 over its whole history with the backtest's defaults: the account falls through the
  // 12% stop twice, the second time 12% below the equity of the first, and is not stopped out
  // again on the re-plans in between (hundreds of stops when each was measured from the
  // starting capital).
  const Frame df = Frame::read_csv(testing::data_path("market/512480.csv"));
  const GridBacktestOptions o;
  const Value r = simulate_grid_strategy(df, "512480", o);
  check_run_books(df, r, o);
  std::vector<std::string> stops;
  for (const auto& e : r.at("grid_resets"))
    if (e.at("state") == "STOP_LOSS") stops.push_back(e.at("date").get<std::string>());
  EXPECT_EQ(stops, (std::vector<std::string>{"2023-08-28", "2024-01-29"}));
  EXPECT_GT(r.at("summary").at("completed_grid_rounds").get<int>(), 0);
}

}  // namespace
}  // namespace velora::grid
