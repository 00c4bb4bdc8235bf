// The rotation backtest: the pool walked over the benchmark's calendar, decisions at each
// close and fills at the next open.
//
// Two walks share every rule. The per-date walk evaluates each day from tables cut at the
// date, as a lone caller of the engine would. The fast walk feeds the engine's per-symbol
// step precomputed inputs: a symbol's relative strength is computed once over its paired
// history and reused while each new date only extends the pairing (every series is causal),
// the reversion decisions (their vezo veto included) come from indicators computed once per
// symbol, and the benchmark's weeks grow day by day. Neither walk copies a table per day.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "velora/cn_reversion/sim.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/sector_rotor/internal.hpp"

namespace velora::sector_rotor {

namespace detail {

namespace {

// The exit reason a queued sell carries when exit_decisions rotates a position out on its quadrant
// and slope rather than on the reversion signal's own sell; trades report it as exit_reason.
constexpr const char* kRotateOut = "轮动淘汰: 进入弱势滞后区 (Lagging) 且斜率负向加速";

// Refuses NaN, infinities, zero and negatives, so a fill or a mark falls back to the position's
// last close instead of taking a price that would make the equity non-finite or zero.
bool usable_price(double x) { return std::isfinite(x) && x > 0.0; }

// Counts calendar days between the two dates, flooring each timestamp to its day first so times of
// day never matter; a Tuesday fill and the next Monday give 6, which exit_decisions turns into
// week 0 by dividing by 7.
std::int64_t days_between(Timestamp from, Timestamp to) {
  return std::chrono::floor<std::chrono::days>(to).time_since_epoch().count() -
         std::chrono::floor<std::chrono::days>(from).time_since_epoch().count();
}

// The result when a run cannot start: nine keys, the six figures at 0.0, a trade count of 0 and
// two empty arrays, without the profit_loss_ratio and market_regime that figures adds to a run
// that walked the calendar.
Value empty_result() {
  Value r = Value::object();
  for (const char* k : {"total_return_pct", "bh_return_pct", "excess_return_pct", "max_drawdown_pct", "sharpe_ratio",
                        "win_rate_pct"})
    r[k] = 0.0;
  r["total_trades"] = 0;
  r["trades"] = Value::array();
  r["equity_curve"] = Value::array();
  return r;
}

// A sell decided at one close and filled by sell_fills at the next calendar day's open; reason
// becomes the trade's exit_reason.
struct SellOrder {
  std::string symbol, reason;
};
// A buy decided at one close; buy_fills opens the position at the next open with these stop and
// take-profit levels and this quadrant, which also counts toward the two-per-quadrant cap.
struct BuyOrder {
  std::string symbol, name;
  RotationQuadrant quadrant;
  double stop_loss, take_profit;
  std::string reason;
};

// A position with the timestamp of its fill day, kept beside the text entry_date because
// days_between and the holding-week count need a Timestamp.
struct Held {
  PortfolioPosition pos;
  Timestamp entry;
};

// The benchmark's Friday weeks (high, low, last close; a week missing any of them dropped),
// grown one daily row at a time: the same closes as resampling the rows so far.
class BenchWeeks {
 public:
  // A row whose Friday-ending week label differs from the current one closes that week: its close
  // is kept only when high, low and close were all seen, then the running values reset to NaN.
  // Within a week NaN cells are skipped, high and low take the extremes and the close the latest
  // value; closes 10, NaN, 11 leave 11.
  void add(Timestamp t, double high, double low, double close) {
    const Timestamp label = period_label(t, "W-FRI");
    if (!label_ || *label_ != label) {
      if (label_ && kept()) done_.push_back(c_);
      label_ = label;
      h_ = l_ = c_ = NAN;
    }
    if (!std::isnan(high)) h_ = std::isnan(h_) ? high : std::max(h_, high);
    if (!std::isnan(low)) l_ = std::isnan(l_) ? low : std::min(l_, low);
    if (!std::isnan(close)) c_ = close;
  }
  // With fewer daily rows than kMinWeeks every flag keeps its default. Otherwise the unfinished
  // current week, when complete, joins the finished ones for this one call and is popped again, so
  // later add calls keep growing the same week.
  RiskFlags flags(std::size_t daily_rows, double lagging_share) {
    if (daily_rows < kMinWeeks) return {};
    const bool current = kept();
    if (current) done_.push_back(c_);
    const RiskFlags f = risk_flags(done_, lagging_share);
    if (current) done_.pop_back();
    return f;
  }

 private:
  // Used both when a week closes and when flags looks at the current one, so both apply the same
  // rule.
  bool kept() const { return !std::isnan(h_) && !std::isnan(l_) && !std::isnan(c_); }
  // Closes of the finished weeks that were kept, oldest first, in the order risk_flags reads them.
  std::vector<double> done_;
  // The current week's label, empty until the first add so the first row always opens a week.
  std::optional<Timestamp> label_;
  // The current week's running high, low and latest close; NaN means no value seen yet this week.
  double h_ = NAN, l_ = NAN, c_ = NAN;
};

// The fast walk's per-symbol inputs.
class FastInputs {
 public:
  // Keeps a reference to the aligned tables and a span over the benchmark's close column, so both
  // must outlive this object; run_backtest holds all three in one scope.
  FastInputs(const UniverseDfs& aligned, const Frame& bench) : aligned_(aligned), bench_close_(bench.values("close")) {}

  // The engine's records of calendar position i (rows_upto: each symbol's rows up to day i).
  std::vector<SectorMetric> evaluate(SectorRotorEngine& engine, std::size_t i,
                                     const std::map<std::string, std::size_t>& rows_upto, const QuadrantMap& prev) {
    std::vector<SectorMetric> out;
    for (const std::string& symbol : engine.symbols()) {
      const auto it = aligned_.find(symbol);
      if (it == aligned_.end()) continue;
      const Frame& full = *it->second;
      const std::size_t rows = rows_upto.at(symbol);
      // The pairing length: the symbol's last n rows up to day i against the benchmark's rows
      // ending at i. With i = 99 and 98 symbol rows (two missing days), n = 98, s0 = 0 and b0 = 2;
      // while no new gap appears each day adds a row on both sides, s0 and b0 stay put and the
      // cached series is reused.
      const std::size_t n = std::min(i + 1, rows);
      // Too short a pairing, or too few rows, leaves the symbol out of the day's records.
      if (rows < kMinRows || n < kMinRows) continue;
      // The series cover every paired row from s0 and b0 on, but each value depends only on
      // earlier rows, so position n - 1 equals what the pairing cut at day i would give.
      const RelativeStrength& rs = strength(symbol, full, rows - n, i + 1 - n);
      // The record uses the last paired values and the label of the symbol's last row up to day i,
      // and passes the full table with that row count.
      out.push_back(evaluate_symbol(
          engine,
          {symbol, rs.rs_smooth[n - 1], rs.rs_slope[n - 1], rs.rs_pct[n - 1], full.index().label_text(rows - 1), full,
           rows},
          prev));
    }
    rank_records(out);
    return out;
  }

  // The reversion decision at the last of the first `rows` rows.
  CnReversionSignal signal(const ReversionQuery& q) {
    // One decider per symbol is built from the symbol's first query and fed bars in order, never
    // rewound; a later query only adds the bars it lacks, so a symbol's queries are taken to pass
    // the same table as its first one.
    auto& slot = deciders_[q.symbol];
    if (!slot) slot = std::make_unique<cn_reversion::detail::DayDecider>(q.bars, q.symbol, NamedArgs{});
    while (slot->bars_added() < q.rows) slot->add_bar(slot->bars_added());
    cn_reversion::detail::Holding h;
    // A held position passes its facts on; a flat one keeps a default-constructed Holding.
    if (q.held) {
      h = {.is_holding = true, .entry_price = q.held->entry_price, .holding_stage = q.held->holding_stage,
           .holding_weeks = q.held->holding_weeks, .current_stop_loss = q.held->current_stop_loss};
    }
    // Decides at the last of the query's rows, the day's close for that symbol.
    return slot->decide_at(q.rows - 1, h, nullptr);
  }

 private:
  // The pairing start a symbol's series were computed for, and the series themselves.
  struct Cached {
    std::size_t s0 = 0, b0 = 0;
    RelativeStrength rs;
  };
  // The series of the pairing that starts at symbol row s0 and benchmark row b0, over all the
  // rows both tables have from there.
  const RelativeStrength& strength(const std::string& symbol, const Frame& full, std::size_t s0, std::size_t b0) {
    // A new symbol or a moved pairing start (a missing day shifts b0) recomputes; otherwise the
    // series are reused. m is the overlap from the two starts: 160 closes from s0 = 0 against 160
    // benchmark closes from b0 = 2 give m = 158.
    auto [it, fresh] = cache_.try_emplace(symbol);
    Cached& c = it->second;
    if (fresh || c.s0 != s0 || c.b0 != b0) {
      const auto& close = full.values("close");
      const std::size_t m = std::min(close.size() - s0, bench_close_.size() - b0);
      c = {s0, b0, compute_relative_strength(std::span(close).subspan(s0, m), std::span(bench_close_).subspan(b0, m))};
    }
    return c.rs;
  }

  const UniverseDfs& aligned_;
  std::span<const double> bench_close_;
  // One cached pairing per symbol, replaced whenever its start moves.
  std::map<std::string, Cached> cache_;
  // Deciders live for the whole run, one per symbol queried.
  std::map<std::string, std::unique_ptr<cn_reversion::detail::DayDecider>> deciders_;
};

// Reads one number from a signal's details: the fallback when details is not an object or lacks
// the key, otherwise to_float of the stored value.
double detail_reading(const CnReversionSignal& s, const char* key, double fallback) {
  const Value& d = s.details();
  if (!d.is_object()) return fallback;
  const auto it = d.find(key);
  return it == d.end() ? fallback : to_float(*it, key);
}

// Ranks quadrants for buying: RECOVERING first, then LAGGING, LEADING and WEAKENING; queue_buys
// sorts higher numbers first.
int priority(RotationQuadrant q) {
  switch (q) {
    case RotationQuadrant::RECOVERING: return 3;
    case RotationQuadrant::LAGGING: return 2;
    case RotationQuadrant::LEADING: return 1;
    case RotationQuadrant::WEAKENING: return 0;
  }
  // Reached only by a value outside the four named ones, which then ranks with WEAKENING.
  return 0;
}

// The state of one run.
struct Walker {
  const BacktestOptions& opt;
  const Frame& bench;
  const UniverseDfs& aligned;
  const Index& calendar;
  // The first calendar position that fills orders, records equity and queues orders; earlier days
  // only build quadrant history.
  std::size_t start_idx;
  // Falls by exactly the allotment per buy and rises by shares times the fill price per sell.
  double cash;
  std::vector<Held> positions;  // in order of opening
  // Each symbol's quadrant from the latest evaluated day, handed to the next evaluation.
  QuadrantMap prev;
  // Set by a risk trigger and cleared only by a confirmed recovery; while set no buys are queued
  // or filled.
  bool risk_off = false;
  Value trades = Value::array();
  // One value per day from start_idx: cash plus each position at its last usable close.
  std::vector<double> equity;
  // Orders decided at one close, consumed and cleared by the next day's fills.
  std::vector<SellOrder> pending_sells;
  std::vector<BuyOrder> pending_buys;
  // Counts only grow, moved forward by advance_rows one day at a time.
  std::map<std::string, std::size_t> rows_upto;  // each pool table's rows up to the day

  bool held(const std::string& s) const {
    return std::any_of(positions.begin(), positions.end(), [&](const Held& h) { return h.pos.symbol == s; });
  }
  // The row of `symbol` labelled with day i, if it has one.
  std::optional<std::size_t> row_on(const std::string& symbol, std::size_t i) const {
    // The last row up to day i counts only when its timestamp is day i itself; a symbol without a
    // bar that day, or with no rows yet, gets none, and callers then fall back or skip.
    const auto it = rows_upto.find(symbol);
    if (it == rows_upto.end() || it->second == 0) return std::nullopt;
    const Frame& f = *aligned.at(symbol);
    if (f.index().timestamp(it->second - 1) != calendar.timestamp(i)) return std::nullopt;
    return it->second - 1;
  }
  // Moves each count past every row dated on or before day i; this relies on ascending timestamps
  // in each table and on days visited in order, since counts never go back.
  void advance_rows(std::size_t i) {
    const Timestamp d = calendar.timestamp(i);
    for (auto& [symbol, rows] : rows_upto) {
      const auto& ts = aligned.at(symbol)->index().timestamps();
      while (rows < ts.size() && ts[rows] <= d) ++rows;
    }
  }

  // Fills each pending sell whose symbol is still held, at the day's usable open or else the
  // position's last close, and records the trade; a second order for the same symbol finds nothing
  // and is dropped.
  void sell_fills(std::size_t i) {
    const Timestamp d = calendar.timestamp(i);
    for (const SellOrder& o : pending_sells) {
      const auto it = std::find_if(positions.begin(), positions.end(), [&](const Held& h) { return h.pos.symbol == o.symbol; });
      if (it == positions.end()) continue;
      double price = it->pos.last_close;
      if (const auto row = row_on(o.symbol, i)) {
        const double open = aligned.at(o.symbol)->values("open")[*row];
        if (usable_price(open)) price = open;  // a missing or zero open fills at the last close
      }
      const PortfolioPosition& p = it->pos;
      cash += p.shares * price;
      Value t = Value::object();
      t["symbol"] = p.symbol;
      t["name"] = p.name;
      t["entry_date"] = p.entry_date;
      t["entry_price"] = round_half_even(p.entry_price, 4);
      t["exit_date"] = time::format_date(d);
      t["exit_price"] = round_half_even(price, 4);
      // Rounded to 2 places, half to even: entry 10 and exit 10.0004 give 0.004 %, stored as 0.0,
      // which figures counts as a loss. An entry price that is not positive records 0.0.
      t["return_pct"] = p.entry_price > 0 ? round_half_even((price - p.entry_price) / p.entry_price * 100.0, 2) : 0.0;
      // Calendar days from the fill-day timestamp to this fill, weekends included.
      t["holding_days"] = days_between(it->entry, d);
      t["exit_reason"] = o.reason;
      t["holding_stage"] = p.holding_stage;
      trades.push_back(std::move(t));
      positions.erase(it);
    }
    // Orders for symbols no longer held are dropped with the rest.
    pending_sells.clear();
  }

  void buy_fills(std::size_t i) {
    // Slots left after the day's sells. Buys need risk off cleared, a free slot, an order and cash
    // strictly above 1000, so 1000.00 buys nothing and 1000.01 does.
    const std::int64_t slots = opt.max_positions - static_cast<std::int64_t>(positions.size());
    if (!risk_off && slots > 0 && !pending_buys.empty() && cash > 1000.0) {
      double value = cash;
      for (const Held& h : positions) value += h.pos.shares * h.pos.last_close;
      // One allotment for every fill of the day: cash split over the slots, capped at 30 % of the
      // portfolio marked at the last closes. Cash 100000 with 4 slots gives 25000; with 2 slots
      // min(50000, 30000) = 30000.
      const double alloc = std::min(cash / static_cast<double>(slots), 0.3 * value);
      // Only the first `slots` orders are looked at, and an order skipped below still uses one of
      // them: with one slot and a first order lacking a bar, the second is never tried.
      const std::size_t tried = std::min<std::size_t>(static_cast<std::size_t>(slots), pending_buys.size());
      for (std::size_t k = 0; k < tried; ++k) {  // a skipped order keeps its place
        const BuyOrder& o = pending_buys[k];
        const auto same = std::count_if(positions.begin(), positions.end(),
                                        [&](const Held& h) { return h.pos.quadrant == o.quadrant; });
        // A symbol already held, or two positions already in the order's quadrant, skips the
        // order.
        if (held(o.symbol) || same >= 2) continue;
        const auto row = row_on(o.symbol, i);
        if (!row) continue;
        const double price = aligned.at(o.symbol)->values("open")[*row];
        // A NaN, zero or negative open skips the order rather than filling at another price.
        if (!(price > 0)) continue;
        // Fractional shares, so the cash falls by exactly alloc.
        const double shares = alloc / price;
        cash -= shares * price;
        // The options' name map supplies the name when it has the symbol; otherwise the symbol
        // stands as its name.
        std::string name = o.symbol;
        if (opt.names && !opt.names->empty()) {
          if (const auto n = opt.names->find(o.symbol); n != opt.names->end()) name = n->second;
        }
        const Timestamp d = calendar.timestamp(i);
        // Opens at stage 1 with the fill price as both entry and last close, until mark reads the
        // day's close.
        positions.push_back({PortfolioPosition{o.symbol, name, shares, price, time::format_date(d), 1, o.stop_loss,
                                               o.take_profit, price, o.quadrant},
                             d});
      }
    }
    // Unfilled orders are dropped; a symbol whose signal still holds is queued again at the next
    // close.
    pending_buys.clear();
  }

  // Marks each position at the day's close when it has a usable one and otherwise keeps its last
  // close, then sums cash and holdings; days before start_idx are marked but not recorded.
  void mark(std::size_t i) {
    double eq = cash;
    for (Held& h : positions) {
      if (const auto row = row_on(h.pos.symbol, i)) {
        const double close = aligned.at(h.pos.symbol)->values("close")[*row];
        if (usable_price(close)) h.pos.last_close = close;  // an unusable close keeps the last one
      }
      eq += h.pos.shares * h.pos.last_close;
    }
    if (i >= start_idx) equity.push_back(eq);
  }

  // Asks the reversion source about each held position with its rows up to day i and its held
  // facts; stage and targets follow the answer. Holding weeks are whole weeks from the fill day: 6
  // days is week 0, 7 is week 1.
  void exit_decisions(std::size_t i, const std::vector<SectorMetric>& records, const ReversionSource& source) {
    const Timestamp d = calendar.timestamp(i);
    for (Held& h : positions) {
      PortfolioPosition& p = h.pos;
      const auto table = aligned.find(p.symbol);
      if (table == aligned.end()) continue;
      const HeldFacts facts{p.entry_price, p.holding_stage, std::max<std::int64_t>(0, days_between(h.entry, d) / 7),
                            p.current_stop_loss};
      const CnReversionSignal sig = source({*table->second, rows_upto.at(p.symbol), p.symbol, facts});
      p.holding_stage = sig.holding_stage();
      // A stop only rises: a 9.8 stop stays 9.8 when a later answer gives 9.5, and a non-positive
      // answer changes nothing.
      if (sig.stop_loss() > 0) p.current_stop_loss = std::max(p.current_stop_loss, sig.stop_loss());
      if (sig.take_profit() > 0) p.current_take_profit = sig.take_profit();
      const auto rec = std::find_if(records.begin(), records.end(), [&](const SectorMetric& m) { return m.symbol == p.symbol; });
      // Rotation uses the stage just returned, so an answer that moves the position to stage 2
      // keeps it; the record must also be LAGGING with a slope below -0.005.
      const bool rotate_out = rec != records.end() && rec->quadrant == RotationQuadrant::LAGGING &&
                              p.holding_stage == 1 && rec->rs_slope < -0.005;
      // The signal's own sell wins, carrying its reason or an empty one; a position queues at most
      // one sell per day.
      if (sig.sell_signal()) {
        pending_sells.push_back({p.symbol, sig.reason().value_or("")});
      } else if (rotate_out) {
        pending_sells.push_back({p.symbol, kRotateOut});
      }
    }
  }

  // Collects unheld, eligible symbols with a buy signal from the ranked records and queues them in
  // buying order for the next open.
  void queue_buys(const std::vector<SectorMetric>& records) {
    struct Candidate {
      const SectorMetric* m;
      int prio;
      double bonus;
    };
    std::vector<Candidate> cands;
    for (const SectorMetric& m : records) {
      if (held(m.symbol) || !m.reversion_signal || !m.reversion_signal->buy_signal() || !m.mr_eligible) continue;
      const CnReversionSignal& s = *m.reversion_signal;
      // The pattern weight plus a tenth of how far daily_rsi sits below 40: weight 1.5 and RSI 25
      // give 3.0; missing keys read as 0 and 40, so no bonus.
      const double bonus = detail_reading(s, "pattern_weight", 0.0) +
                           std::max(0.0, 40.0 - detail_reading(s, "daily_rsi", 40.0)) / 10.0;
      cands.push_back({&m, priority(m.quadrant), bonus});
    }
    // Quadrant priority first, then steeper slope, then higher bonus; the stable sort keeps the
    // records' composite order for full ties.
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      if (a.prio != b.prio) return a.prio > b.prio;
      if (a.m->rs_slope != b.m->rs_slope) return a.m->rs_slope > b.m->rs_slope;
      return a.bonus > b.bonus;
    });
    // Under risk off nothing is queued; pending_buys was already cleared by the day's fills, so
    // the next open buys nothing.
    if (risk_off) return;
    for (const Candidate& c : cands) {
      const CnReversionSignal& s = *c.m->reversion_signal;
      pending_buys.push_back({c.m->symbol, c.m->name, c.m->quadrant, s.stop_loss(), s.take_profit(), s.reason().value_or("")});
    }
  }
};

// Builds the result: total return from the last equity point (the capital when none was recorded),
// buy-and-hold from the benchmark close at start_idx to its last close, trade statistics,
// drawdown, Sharpe ratio, the curve and the final regime.
Value figures(const Walker& w, const Frame& bench, double initial_capital) {
  const double final_equity = w.equity.empty() ? initial_capital : w.equity.back();
  const double total = (final_equity - initial_capital) / initial_capital * 100.0;
  const auto& closes = bench.values("close");
  double bh = 0.0;
  if (!closes.empty()) {
    // start_idx can equal the row count, as with a 60-row benchmark and min_window 60, so it is
    // clamped to the last close and buy-and-hold is then 0.
    const std::size_t ref = std::min(w.start_idx, closes.size() - 1);
    bh = (closes.back() - closes[ref]) / closes[ref] * 100.0;
  }
  std::size_t wins = 0, losses = 0;
  double win_sum = 0.0, loss_sum = 0.0;
  for (const Value& t : w.trades) {
    const double r = t["return_pct"].get<double>();
    // Only a positive return wins; a return rounded to 0.0 counts as a loss.
    if (r > 0) {
      ++wins;
      win_sum += r;
    } else {
      ++losses;
      loss_sum += r;
    }
  }
  const std::size_t n = w.trades.size();
  const double avg_win = wins ? win_sum / static_cast<double>(wins) : 0.0;
  const double avg_loss = losses ? std::abs(loss_sum / static_cast<double>(losses)) : 0.0;
  Value r = Value::object();
  r["total_return_pct"] = round_half_even(total, 2);
  r["bh_return_pct"] = round_half_even(bh, 2);
  r["excess_return_pct"] = round_half_even(total - bh, 2);
  r["max_drawdown_pct"] = round_half_even(perf::max_drawdown(w.equity) * 100.0, 2);
  r["sharpe_ratio"] = round_half_even(perf::sharpe_ratio(w.equity, std::sqrt(250.0), 2, 0.0), 2);
  r["win_rate_pct"] = round_half_even(n ? static_cast<double>(wins) / static_cast<double>(n) * 100.0 : 0.0, 2);
  // Average win over average absolute loss; with no losses, or losses averaging 0, the ratio is
  // the average win: wins of 5.0 % and 5.4 % alone give 5.2, and a lone 0.0 trade gives 0.
  r["profit_loss_ratio"] = round_half_even(avg_loss > 0 ? avg_win / avg_loss : std::max(avg_win, 0.0), 2);
  r["total_trades"] = n;
  r["trades"] = w.trades;
  Value curve = Value::array();
  for (double e : w.equity) curve.push_back(e);
  r["equity_curve"] = std::move(curve);
  // The regime at the end of the walk, not whether risk off was ever set.
  r["market_regime"] = w.risk_off ? "RISK_OFF" : "NORMAL";
  return r;
}

}  // namespace

// Sorts by composite score, highest first; the stable sort leaves tied records in their incoming
// order.
void rank_records(std::vector<SectorMetric>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SectorMetric& a, const SectorMetric& b) { return a.composite_score > b.composite_score; });
}

// Checks the capital, aligns the pool to the benchmark's calendar, then walks the calendar once.
// Each day it advances row counts, fills the previous close's sells then buys at the open, marks
// at the close, evaluates the pool, decides exits, updates the risk regime and queues buys for the
// next open.
Value run_backtest(const UniverseDfs& universe_dfs, const Frame* benchmark_df, const std::vector<std::string>& symbols,
                   const BacktestOptions& opt, const WalkHooks& hooks) {
  if (!std::isfinite(opt.initial_capital) || !(opt.initial_capital > 0.0)) {
    throw ValueError("initial_capital must be a finite number above 0, not " + fixed(opt.initial_capital, 2));
  }
  // A missing benchmark, an empty pool or fewer benchmark rows than min_window gives the empty
  // result; capital is checked first, so a bad capital throws even then.
  if (benchmark_df == nullptr || universe_dfs.empty() ||
      static_cast<std::int64_t>(benchmark_df->rows()) < opt.min_window)
    return empty_result();
  std::optional<Frame> bench_storage;
  // normalised may build its result in bench_storage and bench can refer into it, so the storage
  // stays in scope for the whole run.
  const Frame& bench = normalised(*benchmark_df, bench_storage, "benchmark_df");
  const Index& calendar = bench.index();
  UniverseDfs aligned;
  for (const std::string& s : symbols) {
    const auto it = universe_dfs.find(s);
    // Requested symbols without a non-empty table are left out, and a symbol listed twice is
    // aligned once, getting one table and one row count.
    if (it == universe_dfs.end() || !it->second || it->second->rows() == 0 || aligned.count(s)) continue;
    std::optional<Frame> storage;
    const Frame& table = normalised(*it->second, storage, "universe_dfs['" + s + "']");
    // Rows after the calendar's last day are never read: indicators computed once per run
    // stop there. A table in order that ends in time is the caller's own, not a copy.
    const std::size_t used = calendar.empty() ? table.rows() : rows_asof(table, calendar, calendar.size() - 1, s);
    // Either the caller's own table or a new Frame holding the used rows or the normalised table,
    // so every table in aligned lives as long as the map.
    std::shared_ptr<const Frame> kept = it->second;
    if (used < table.rows()) kept = std::make_shared<const Frame>(table.head(used));
    else if (storage) kept = std::make_shared<const Frame>(std::move(*storage));
    aligned.emplace(s, std::move(kept));
  }
  const std::optional<Timestamp> start = time::parse_general_date(opt.start_date);
  if (!start) throw ValueError("could not parse start_date: '" + opt.start_date + "'");
  const auto& ts = calendar.timestamps();
  // The first calendar day on or after the start date; a start past the end gives the row count.
  const std::size_t first = static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), *start) - ts.begin());
  const std::size_t min_window = static_cast<std::size_t>(std::max<std::int64_t>(opt.min_window, 0));
  // A start beyond the calendar falls back to 0, then min_window raises it: with min_window 60,
  // starts in 2000 or in 2030 both give 60.
  const std::size_t start_idx = std::max(first < ts.size() ? first : 0, min_window);

  const bool fast = hooks.walk == Walk::Fast;
  FastInputs inputs(aligned, bench);
  // A source in the options serves both walks; otherwise the fast walk reads the cached deciders
  // and the per-date walk calls cn_reversion_source. The lambda holds inputs by reference, and
  // both live until the function returns.
  ReversionSource source = opt.source;
  if (!source) {
    if (fast) {
      source = [&inputs](const ReversionQuery& q) { return inputs.signal(q); };
    } else {
      source = cn_reversion_source;
    }
  }
  SectorRotorEngine engine(symbols, {.names = opt.names.value_or(NameMap{}),
                                     .benchmark_symbol = opt.benchmark_symbol,
                                     .max_positions = opt.max_positions,
                                     .source = source});
  // Cash starts at the capital; positions, orders, trades and equity start empty and risk off
  // false.
  Walker w{opt, bench, aligned, calendar, start_idx, opt.initial_capital};
  // Only aligned symbols get row counts; row_on and exit_decisions look them up by symbol.
  for (const auto& [s, f] : aligned) w.rows_upto.emplace(s, 0);
  BenchWeeks weeks;
  const auto &b_high = bench.values("high"), &b_low = bench.values("low"), &b_close = bench.values("close");

  // Sells fill before buys so their cash and slots serve the same day's buys, and fills precede
  // the evaluation so orders decided at close i - 1 take open i.
  for (std::size_t i = 0; i < ts.size(); ++i) {
    w.advance_rows(i);
    // Only the fast walk grows weeks; the per-date walk cuts the benchmark at each risk check
    // instead.
    if (fast) weeks.add(ts[i], b_high[i], b_low[i], b_close[i]);
    if (i >= start_idx) {
      w.sell_fills(i);
      w.buy_fills(i);
    }
    w.mark(i);
    // Runs after mark, so equity.back() is today's value; from start_idx on every day has one.
    if (hooks.on_day && i >= start_idx) {
      std::vector<PortfolioPosition> held;
      for (const Held& h : w.positions) held.push_back(h.pos);
      hooks.on_day({i, w.cash, w.equity.back(), held, w.risk_off});
    }
    // Before min_window nothing is evaluated, so prev starts empty.
    if (i < min_window) continue;
    const std::vector<SectorMetric> records =
        fast ? inputs.evaluate(engine, i, w.rows_upto, w.prev)
             : evaluate_dated_universe(engine, aligned, &bench, static_cast<std::int64_t>(i), &w.prev);
    if (hooks.on_records) hooks.on_records(i, records);
    // prev takes today's quadrants before any decision and is what the next evaluation sees.
    for (const SectorMetric& m : records) w.prev[m.symbol] = m.quadrant;
    // Days between min_window and start_idx only build quadrant history.
    if (i < start_idx) continue;
    w.exit_decisions(i, records, source);
    RiskFlags risk;
    if (fast) {
      // i + 1 is the benchmark's row count up to day i.
      risk = weeks.flags(i + 1, lagging_share(records));
    } else {
      const Frame cut = bench.head(i + 1);
      risk = _market_risk_snapshot(cut, records);
    }
    // Risk off is sticky: a trigger sets it and only a confirmed recovery while it is set clears
    // it; a day with neither keeps the state.
    if (risk.risk_off_triggered) {
      w.risk_off = true;
    } else if (w.risk_off && risk.recovery_confirmed) {
      w.risk_off = false;
    }
    // Runs after the regime update, so a trigger at close T already queues nothing for T + 1.
    w.queue_buys(records);
  }
  // Orders still pending after the last day never fill.
  return figures(w, bench, opt.initial_capital);
}

}  // namespace detail

// Runs the same backtest with default hooks, so no callbacks are called.
Value run_sector_rotor_backtest(const UniverseDfs& universe_dfs, const Frame* benchmark_df,
                                const std::vector<std::string>& symbols, const BacktestOptions& options) {
  return detail::run_backtest(universe_dfs, benchmark_df, symbols, options, {});
}

}  // namespace velora::sector_rotor
