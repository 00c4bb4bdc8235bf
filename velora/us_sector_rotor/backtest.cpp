// The US sector rotation backtest: fills at the open, stops at the close, the equity, then the
// rebalance decision, bar by bar over the benchmark's calendar.
//
// A plain bar looks up each order's and position's row by binary search and allocates
// nothing; a rebalance bar takes one snapshot, which reads every table in place up to the bar.
#include <algorithm>
#include <cmath>
#include <limits>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/us_sector_rotor/internal.hpp"

namespace velora::us_sector_rotor {

// Every scalar field is compared with plain ==, so a NaN figure makes two results unequal; the
// equity series must match in both its index and its values.
bool USSectorRotorBacktestResult::operator==(const USSectorRotorBacktestResult& o) const {
  return total_return_pct == o.total_return_pct && cagr == o.cagr && benchmark_return_pct == o.benchmark_return_pct &&
         excess_return_pct == o.excess_return_pct && max_drawdown_pct == o.max_drawdown_pct &&
         sharpe_ratio == o.sharpe_ratio && win_rate_pct == o.win_rate_pct && profit_factor == o.profit_factor &&
         total_trades == o.total_trades && trades == o.trades && equity_series.index() == o.equity_series.index() &&
         std::ranges::equal(equity_series.values(), o.equity_series.values());
}

namespace detail {

namespace {

using Positions = TickerMap<USSectorPortfolioPosition>;

// Exit reasons written into each trade. The stop reason is a prefix: the stop level, formatted to
// two decimals, is appended to it when a low touches the stop.
constexpr const char* kStopReason = "跌破动态吊灯风控线=";
constexpr const char* kRiskOffReason = "宏观守门员: 标普500击穿年线(Risk-Off)全面避险";
constexpr const char* kRotateReason = "轮动重平衡: 动量排名跌出前列轮换";
constexpr const char* kSettleReason = "回测期末未平仓结算";

// Buys start only while cash exceeds this amount, and stop once cash falls under it.
constexpr double kMinCash = 100.0;
// The first tested bar is never earlier than this benchmark row, whatever start_date says.
constexpr std::size_t kWarmupBars = 60;
constexpr std::size_t kGateBars = 200;
constexpr int kAtrPeriod = 14;

// An open or close that a fill or a valuation can use.
bool usable_price(double x) { return std::isfinite(x) && x > 0.0; }

// The ticker's table and the row of `t` in it, or {nullptr, npos} when it has no bar then.
struct Bar {
  const Frame* df = nullptr;
  std::size_t row = npos;
  explicit operator bool() const { return df != nullptr; }
};
// Empty when the ticker is not in the map, maps to a null table, or row_of finds no row for t;
// callers then skip fills, stops and valuation updates for that ticker on that bar.
Bar bar_of(const UniverseDfs& dfs, std::string_view symbol, Timestamp t) {
  const auto* table = dfs.find(symbol);
  if (!table || !*table) return {};
  const std::size_t row = row_of((*table)->index(), t);
  return row == npos ? Bar{} : Bar{table->get(), row};
}

// ATR vectors are built from the same sorted table as aligned_dfs, so `row` indexes both. A ticker
// without a vector is a KeyError, and a row past its end is an IndexError.
double atr_at(const AtrMaps& atr_maps, const std::string& symbol, std::size_t row) {
  const std::vector<double>* atr = atr_maps.find(symbol);
  if (!atr) throw KeyError("'" + symbol + "'");
  if (row >= atr->size()) throw IndexError("index " + std::to_string(row) + " is out of bounds for the ATR of " + symbol);
  return (*atr)[row];
}

// Percent return, e.g. entry 50 and exit 55 give 10.0. A non-positive entry gives 0.0 instead of
// dividing by it.
double pct_return(double exit, double entry) { return entry > 0.0 ? (exit - entry) / entry * 100.0 : 0.0; }

}  // namespace

double _execute_next_open_orders(Timestamp curr_dt, std::int64_t curr_idx, double cash, Positions& positions,
                                 const UniverseDfs& aligned_dfs, const AtrMaps& atr_maps,
                                 std::vector<SellOrder>& pending_sells, std::vector<std::string>& pending_buys,
                                 std::int64_t top_k, double trailing_atr_mult, std::vector<USSectorTrade>& trades) {
  // Sells first, so their proceeds fund the buys. Orders that wait keep their order.
  std::size_t waiting = 0;
  // In-place compaction. Orders that cannot fill are moved to the front in their original order,
  // and the tail is erased afterwards. For example, with A, B, C where only B lacks an open, B
  // moves to slot 0, waiting ends at 1, and A and C are gone.
  for (std::size_t k = 0; k < pending_sells.size(); ++k) {
    SellOrder& order = pending_sells[k];
    const USSectorPortfolioPosition* pos = positions.find(order.symbol);
    // Skipped without being moved into a waiting slot, so the erase below discards the order.
    if (!pos) continue;  // not held (sold already): dropped
    const Bar bar = bar_of(aligned_dfs, order.symbol, curr_dt);
    const double exec_p = bar ? bar.df->at(bar.row, "open") : std::numeric_limits<double>::quiet_NaN();
    if (!usable_price(exec_p)) {  // no bar, or no price to sell at: wait for the next bar
      if (waiting != k) pending_sells[waiting] = std::move(order);
      ++waiting;
      continue;
    }
    cash += pos->shares * exec_p;
    // holding_days is the difference of calendar positions, so it counts benchmark bars, not days
    // on the clock.
    trades.emplace_back(order.symbol, pos->entry_date, round_half_even(pos->entry_price, 2), time::format_date(curr_dt),
                        round_half_even(exec_p, 2), round_half_even(pct_return(exec_p, pos->entry_price), 2),
                        curr_idx - pos->entry_idx, order.reason);
    positions.erase(order.symbol);
  }
  pending_sells.erase(pending_sells.begin() + static_cast<std::ptrdiff_t>(waiting), pending_sells.end());

  // Counted after the sells, so slots freed at this open can be refilled at the same open.
  const std::int64_t free_slots = top_k - static_cast<std::int64_t>(positions.size());
  if (free_slots > 0 && !pending_buys.empty() && cash > kMinCash) {
    // Held positions are valued at their last close, not today's open. For example, cash 40000,
    // two positions worth 30000 each and top_k 4 give a target of 25000 per slot.
    double total_val = cash;
    for (const auto& [symbol, pos] : positions) total_val += pos.shares * pos.last_close;
    const double target_per_slot = total_val / static_cast<double>(top_k);
    for (const std::string& symbol : pending_buys) {
      // The entry test needs cash above kMinCash, but the loop stops only once cash drops under
      // it.
      if (static_cast<std::int64_t>(positions.size()) >= top_k || cash < kMinCash) break;
      if (positions.contains(symbol)) continue;
      const Bar bar = bar_of(aligned_dfs, symbol, curr_dt);
      if (!bar) continue;
      const double exec_p = bar.df->at(bar.row, "open");
      // A NaN or non-positive open skips the buy. The order is not kept, because every pending buy
      // is cleared below.
      if (!(exec_p > 0.0)) continue;
      // Each buy takes the smaller of the slot target and the remaining cash, so the last buy may
      // be partial.
      const double alloc_cash = target_per_slot < cash ? target_per_slot : cash;
      const double shares = alloc_cash / exec_p;
      cash -= shares * exec_p;
      const double val_atr = atr_at(atr_maps, symbol, bar.row);
      // When the ATR is NaN or non-positive, 2 % of the fill stands in for it. Example: fill 100,
      // ATR 2, multiplier 3 gives an initial stop of 94; a NaN ATR also gives 2.0, and so 94.
      const double init_atr = (!std::isnan(val_atr) && val_atr > 0.0) ? val_atr : exec_p * 0.02;
      positions.set(symbol, USSectorPortfolioPosition(symbol, shares, exec_p, time::format_date(curr_dt), curr_idx,
                                                      exec_p, exec_p - trailing_atr_mult * init_atr, exec_p));
    }
  }
  // Buys that did not fill are dropped; only a later rebalance can queue them again.
  pending_buys.clear();
  return cash;
}

namespace {

// The stop after the profit ratchet's three tiers, each applied when the high-water gain
// reaches it; a candidate replaces the stop only when greater.
double ratchet_stop(const USSectorPortfolioPosition& pos, double stop, double atr) {
  const double entry = pos.entry_price, high = pos.highest_price;
  // The gain is measured from the high-water price. Example: entry 100, high 120 (pnl 0.20) gives
  // the candidates 100.5, 110 and 108, so the stop becomes at least 110. A high of 130 adds 119.5
  // and 130 - 2×ATR.
  const double pnl = entry > 0.0 ? (high - entry) / entry : 0.0;
  auto raise = [&stop](double candidate) {
    if (candidate > stop) stop = candidate;
  };
  if (pnl >= 0.08) raise(entry * 1.005);
  if (pnl >= 0.15) {
    raise(entry + (high - entry) * 0.5);
    raise(entry * 1.08);
  }
  if (pnl >= 0.25) {
    raise(entry + (high - entry) * 0.65);
    raise(high - atr * 2.0);
  }
  return stop;
}

}  // namespace

// Returns the value of all positions at their last usable closes. A position without a bar on this
// date keeps its close, high and stop unchanged but is still counted.
double _update_positions_and_stops(Timestamp curr_dt, Positions& positions, const UniverseDfs& aligned_dfs,
                                   const AtrMaps& atr_maps, double trailing_atr_mult, bool enable_chandelier,
                                   bool enable_profit_ratchet, std::vector<SellOrder>& pending_sells) {
  double mkt_val = 0.0;
  for (auto& [symbol, pos] : positions) {
    if (const Bar bar = bar_of(aligned_dfs, symbol, curr_dt)) {
      const double c_close = bar.df->at(bar.row, "close");
      const double c_high = bar.df->at(bar.row, "high");
      const double c_low = bar.df->at(bar.row, "low");
      if (usable_price(c_close)) pos.last_close = c_close;  // else the last usable close values it
      // A NaN high never raises the high-water price, because the comparison is false.
      if (c_high > pos.highest_price) pos.highest_price = c_high;
      // With the chandelier off, no stop is checked at all, and the ratchet, which runs only
      // inside this branch, is off too.
      if (enable_chandelier) {
        double c_atr = atr_at(atr_maps, symbol, bar.row);
        // When the ATR is unusable, 2 % of the close replaces it. If the close is NaN as well, the
        // candidate is NaN and the stop stays unchanged.
        if (std::isnan(c_atr) || c_atr <= 0.0) c_atr = c_close * 0.02;
        const double candidate = pos.highest_price - c_atr * trailing_atr_mult;
        if (candidate > pos.current_stop) pos.current_stop = candidate;
        if (enable_profit_ratchet) pos.current_stop = ratchet_stop(pos, pos.current_stop, c_atr);
        // The sell fills at the next bar's open (or a later one), not at the stop price.
        if (c_low <= pos.current_stop) pending_sells.push_back({symbol, kStopReason + fixed(pos.current_stop, 2)});
      }
    }
    mkt_val += pos.shares * pos.last_close;
  }
  return mkt_val;
}

namespace {

// A table on a strictly ascending time index, as core reads its dates and sorts them: the
// caller's own when it is one already, else one sorted copy. A row without a date or a date
// given twice is a ValueError naming the table (`what`), and so is a table with rows but no
// dates; an empty one has none to read.
SharedTable dated_ascending(const SharedTable& table, const std::string& what) {
  std::optional<Frame> storage;
  const Frame& sorted = sorted_dated_bars(*table, storage, what);
  // With storage empty, the caller's table was already dated and ascending and is shared as it is;
  // otherwise the sorted copy is moved into a new table.
  if (sorted.index().is_time()) return storage ? SharedTable(std::move(*storage)) : table;
  if (sorted.rows() > 0) throw_no_dates(what);
  // An empty table keeps its columns but gets an empty time index, so lookups by date find no row.
  Frame empty = sorted;
  empty.set_index(Index(std::vector<Timestamp>{}));
  return SharedTable(std::move(empty));
}

// One value per row, so rows match the table. More than 14 rows use ta::ATR; shorter tables use 2
// % of each close, e.g. ten closes of 50 give ten values of 1.0.
std::vector<double> atr_of(const Frame& df) {
  std::vector<double> hs, ls, cs;
  const std::span<const double> high = double_column(df, "high", hs), low = double_column(df, "low", ls),
                                close = double_column(df, "close", cs);
  if (df.rows() > static_cast<std::size_t>(kAtrPeriod)) return ta::ATR(high, low, close, kAtrPeriod);
  std::vector<double> out(close.begin(), close.end());
  for (double& v : out) v *= 0.02;
  return out;
}

// Risk off: the latest of the benchmark's closes so far under the mean of the last 200 (the
// latest included). Fewer than 200 closes, or a missing one, keep the gate open.
bool risk_off(std::span<const double> bench_close) {
  // Example: the last 200 closes average 400 and the latest is 390, so risk is off. A NaN in the
  // window makes the sum NaN, the comparison false, and the gate stays open.
  if (bench_close.size() < kGateBars) return false;
  double sum = 0.0;
  for (double c : bench_close.last(kGateBars)) sum += c;
  return bench_close.back() < sum / static_cast<double>(kGateBars);
}

// Keeps a ticker that already has a waiting sell from getting a second one from the rebalance.
bool has_order(const std::vector<SellOrder>& orders, std::string_view symbol) {
  return std::any_of(orders.begin(), orders.end(), [&](const SellOrder& o) { return o.symbol == symbol; });
}

// State carried across bars. bench, calendar and o are references to objects the caller owns, and
// bench_close may point into the caller's storage, so none of them may outlive it. last_rebal_idx
// starts negative so the first tested bar rebalances.
struct Run {
  const Frame& bench;
  const std::vector<Timestamp>& calendar;
  std::span<const double> bench_close;
  UniverseDfs aligned_dfs;
  AtrMaps atr_maps;
  const BacktestOptions& o;

  double cash;
  Positions positions;
  QuadrantMap prev_quadrants;
  std::vector<USSectorTrade> trades;
  std::vector<double> equity;
  std::vector<SellOrder> pending_sells;
  std::vector<std::string> pending_buys;
  std::int64_t last_rebal_idx = -999;

  void rebalance(std::size_t i);
  void settle();
};

// Risk off: sell everything held. Otherwise rank, sell what left the targets, queue the rest.
void Run::rebalance(std::size_t i) {
  const Timestamp t = calendar[i];
  last_rebal_idx = static_cast<std::int64_t>(i);
  // The gate sees only benchmark closes dated on or before t.
  if (risk_off(bench_close.first(bench.index().asof_count(t)))) {
    for (const auto& [symbol, pos] : positions)
      if (!has_order(pending_sells, symbol)) pending_sells.push_back({symbol, kRiskOffReason});
    return;
  }
  const std::vector<USSectorMetric> metrics =
      universe_metrics(aligned_dfs, bench, t, o.rotation_model, o.filter_sma200, &prev_quadrants);
  // The quadrants found here become the previous quadrants of the next rebalance, so hysteresis
  // carries from one snapshot to the next.
  for (const USSectorMetric& m : metrics) prev_quadrants.set(m.symbol, m.quadrant);

  std::vector<std::string> targets;
  // Only the first top_k ranked records are considered, and non-positive scores are dropped, not
  // replaced. With top_k 4 and scores 0.10, 0.05, -0.02, 0.03 the targets are the first, second
  // and fourth.
  const std::size_t slots = std::min(metrics.size(), static_cast<std::size_t>(o.top_k));
  for (std::size_t k = 0; k < slots; ++k)
    if (metrics[k].momentum_score > 0.0) targets.push_back(metrics[k].symbol);
  auto is_target = [&](std::string_view s) { return std::find(targets.begin(), targets.end(), s) != targets.end(); };

  for (const auto& [symbol, pos] : positions)
    if (!is_target(symbol) && !has_order(pending_sells, symbol)) pending_sells.push_back({symbol, kRotateReason});
  // A ticker is queued at most once and only when it is not held. Its buy fills at the next open,
  // after that bar's sells.
  for (const std::string& symbol : targets)
    if (!positions.contains(symbol) &&
        std::find(pending_buys.begin(), pending_buys.end(), symbol) == pending_buys.end())
      pending_buys.push_back(symbol);
}

// Positions still open at the end become trades at their last close; no cash moves.
void Run::settle() {
  // Exit price is the last usable close and holding_days counts to the last calendar position.
  // Cash is untouched, so the equity curve is unaffected.
  const std::string last_date = time::format_date(calendar.back());
  const auto last_idx = static_cast<std::int64_t>(calendar.size()) - 1;
  for (const auto& [symbol, pos] : positions)
    trades.emplace_back(symbol, pos.entry_date, round_half_even(pos.entry_price, 2), last_date,
                        round_half_even(pos.last_close, 2), round_half_even(pct_return(pos.last_close, pos.entry_price), 2),
                        last_idx - pos.entry_idx, kSettleReason);
}

}  // namespace

USSectorRotorBacktestResult backtest_figures(std::span<const double> equity, std::span<const Timestamp> dates,
                                             std::vector<USSectorTrade> trades, std::span<const double> bench_close,
                                             std::size_t start_idx, double initial_capital) {
  const double final_equity = equity.empty() ? initial_capital : equity.back();
  const double total_ret = (final_equity - initial_capital) / initial_capital * 100.0;
  // Years are equity values / 252, at least half a year; the helper counts calendar days.
  const double days = static_cast<double>(equity.size()) / 252.0 * 365.25;
  const double cagr = perf::cagr(final_equity / initial_capital, days, 0.5) * 100.0;
  const double mdd = 0.0 - perf::max_drawdown(equity) * 100.0;
  const double sharpe = perf::sharpe_ratio(equity, std::sqrt(252.0), 2, 1e-6);

  if (bench_close.empty()) throw IndexError("index 0 is out of bounds: the benchmark has no closes");
  // A start_idx past the end falls back to the first close for the buy-and-hold reference.
  const double bh_ref = bench_close.size() > start_idx ? bench_close[start_idx] : bench_close[0];
  const double bh_ret = bh_ref > 0.0 ? (bench_close.back() - bh_ref) / bh_ref * 100.0 : 0.0;

  // Settlement trades count too. Only strictly positive returns are wins and add to the gross
  // profit.
  std::vector<double> returns;
  returns.reserve(trades.size());
  double wins = 0.0, gross_p = 0.0;
  for (const USSectorTrade& t : trades) {
    returns.push_back(t.return_pct);
    if (t.return_pct > 0.0) {
      wins += 1.0;
      gross_p += t.return_pct;
    }
  }
  const double wr = trades.empty() ? 0.0 : wins / static_cast<double>(trades.size()) * 100.0;

  USSectorRotorBacktestResult r;
  r.total_return_pct = round_half_even(total_ret, 2);
  r.cagr = round_half_even(cagr, 2);
  r.benchmark_return_pct = round_half_even(bh_ret, 2);
  r.excess_return_pct = round_half_even(total_ret - bh_ret, 2);
  r.max_drawdown_pct = round_half_even(mdd, 2);
  r.sharpe_ratio = round_half_even(sharpe, 2);
  r.win_rate_pct = round_half_even(wr, 1);
  r.profit_factor = round_half_even(perf::profit_factor(returns, 1e-5, gross_p, 0.0), 2);
  r.total_trades = static_cast<std::int64_t>(trades.size());
  r.trades = std::move(trades);
  r.equity_series = Series(Index(std::vector<Timestamp>(dates.begin(), dates.end())),
                           std::vector<double>(equity.begin(), equity.end()));
  return r;
}

}  // namespace detail

USSectorRotorBacktestResult run_us_sector_rotor_backtest(const UniverseDfs& universe_dfs, const Frame& benchmark_df,
                                                         const std::vector<std::string>& symbols,
                                                         const BacktestOptions& o) {
  using namespace detail;
  // Checks run in this order: capital, then top_k, then start_date, and all before any table is
  // read.
  if (!(std::isfinite(o.initial_capital) && o.initial_capital > 0.0))
    throw ValueError("initial_capital must be a finite number above 0, got " + shortest(o.initial_capital));
  if (o.top_k < 1) throw ValueError("top_k must be at least 1, got " + std::to_string(o.top_k));
  const std::optional<Timestamp> start = time::parse_general_date(o.start_date);
  if (!start) throw ValueError("start_date is not a date: '" + o.start_date + "'");

  const SharedTable bench = dated_ascending(borrowed_table(&benchmark_df), "benchmark_df");
  std::vector<double> bench_storage;
  // Aggregate initialisation follows the field order of Run. bench_storage is declared before run
  // because the close span may point into it.
  Run run{*bench, bench->index().timestamps(), double_column(*bench, "close", bench_storage), {}, {}, o,
          o.initial_capital, {}, {}, {}, {}, {}, {}};
  for (const std::string& symbol : symbols) {
    const auto* table = universe_dfs.find(symbol);
    // A symbol is skipped when it is absent, null or empty, or when it was already loaded because
    // it appears twice in `symbols`.
    if (!table || !*table || (*table)->empty() || run.aligned_dfs.contains(symbol)) continue;
    SharedTable df = dated_ascending(*table, "bars of " + symbol);
    run.atr_maps.set(symbol, atr_of(*df));
    run.aligned_dfs.set(symbol, std::move(df));
  }

  const std::vector<Timestamp>& calendar = run.calendar;
  // Example: a start_date before every bar gives searchsorted 0, so testing begins at row 60.
  const std::size_t start_idx = std::max(bench->index().searchsorted(*start), kWarmupBars);
  if (start_idx < calendar.size()) run.equity.reserve(calendar.size() - start_idx);
  for (std::size_t i = start_idx; i < calendar.size(); ++i) {
    const Timestamp t = calendar[i];
    const auto idx = static_cast<std::int64_t>(i);
    run.cash = _execute_next_open_orders(t, idx, run.cash, run.positions, run.aligned_dfs, run.atr_maps,
                                         run.pending_sells, run.pending_buys, o.top_k, o.trailing_atr_mult, run.trades);
    const double mkt_val =
        _update_positions_and_stops(t, run.positions, run.aligned_dfs, run.atr_maps, o.trailing_atr_mult,
                                    o.enable_chandelier, o.enable_profit_ratchet, run.pending_sells);
    run.equity.push_back(run.cash + mkt_val);
    const bool last_bar = i + 1 == calendar.size();
    // With an interval of 10, a rebalance at bar 60 is followed by one at 70. There is no
    // rebalance on the last bar, because its orders could never fill.
    if (!last_bar && (idx - run.last_rebal_idx >= o.rebalance_interval_days || run.last_rebal_idx < 0))
      run.rebalance(i);
  }
  // With an empty calendar nothing settles, and backtest_figures then raises the IndexError for a
  // benchmark without closes.
  if (!calendar.empty()) run.settle();
  // The tested dates start at start_idx, one for each equity value pushed in the loop.
  const std::span<const Timestamp> tested =
      std::span<const Timestamp>(calendar).subspan(std::min(start_idx, calendar.size()));
  return backtest_figures(run.equity, tested, std::move(run.trades), run.bench_close, start_idx, o.initial_capital);
}

}  // namespace velora::us_sector_rotor
