// The rotation engine: one date of the pool into ranked records, with quadrant confirmation
// remembered between calls.
#include <algorithm>
#include <cmath>
#include <optional>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/sector_rotor/internal.hpp"

namespace velora::sector_rotor {

CnReversionSignal cn_reversion_source(const ReversionQuery& q) {
  NamedArgs args;
  args.set("symbol", q.symbol);
  if (q.held) {
    args.set("is_holding", true);
    args.set("entry_price", q.held->entry_price);
    args.set("holding_stage", q.held->holding_stage);
    args.set("holding_weeks", q.held->holding_weeks);
    args.set("current_stop_loss", q.held->current_stop_loss);
  }
  // The rows are cut from the bars as core reads them: a table dated by a column is cut on
  // those dates, never passed on with its dates in a column.
  const DatedBars bars(q.bars, "bars of " + q.symbol);
  // When the requested row count equals the whole table, the bars go to the signal uncut;
  // otherwise only the first q.rows rows are passed, so the signal never reads rows past the
  // evaluated date.
  if (q.rows == bars->rows()) return cn_reversion::get_cn_reversion_signal(bars, args);
  const Frame cut = bars->head(q.rows);
  return cn_reversion::get_cn_reversion_signal(cut, args);
}

// An empty config.source falls back to cn_reversion_source, so source_ always holds a callable.
SectorRotorEngine::SectorRotorEngine(std::vector<std::string> symbols, EngineConfig config)
    : symbols_(std::move(symbols)),
      names_(std::move(config.names)),
      benchmark_symbol_(std::move(config.benchmark_symbol)),
      max_positions_(config.max_positions),
      cash_reserve_ratio_(config.cash_reserve_ratio),
      rebalance_interval_days_(config.rebalance_interval_days),
      source_(config.source ? std::move(config.source) : ReversionSource(cn_reversion_source)) {}

// A quadrant change is accepted only after repeated calls ask for it. With no previous quadrant,
// or no change, any pending streak for the symbol is dropped. A different desired quadrant extends
// its streak, or restarts it at 1. RECOVERING and LAGGING need 3 calls in a row and the others
// need 2. Example: previous LEADING, desired WEAKENING: the first call stores {WEAKENING, 1} and
// returns LEADING; the second reaches count 2 and returns WEAKENING.
RotationQuadrant SectorRotorEngine::_confirm_quadrant(const std::string& symbol, RotationQuadrant desired,
                                                      std::optional<RotationQuadrant> previous) {
  if (!previous || desired == *previous) {
    pending_.erase(symbol);
    return desired;
  }
  const auto it = pending_.find(symbol);
  const int count = it != pending_.end() && it->second.first == desired ? it->second.second + 1 : 1;
  const int required = desired == RotationQuadrant::RECOVERING || desired == RotationQuadrant::LAGGING ? 3 : 2;
  if (count >= required) {
    pending_.erase(symbol);
    return desired;
  }
  pending_[symbol] = {desired, count};
  return *previous;
}

// The raw quadrant is classified against the previous one, then confirmed through the engine's
// pending streaks, so call order across dates matters. The reversion signal is queried as if
// nothing were held. The name falls back to the symbol. The stored values are rounded half-even:
// strength to 4 places, slope to 5, percentile to 1 and score to 2.
SectorMetric detail::evaluate_symbol(SectorRotorEngine& engine, const StepInput& in, const QuadrantMap& prev) {
  std::optional<RotationQuadrant> previous;
  if (const auto it = prev.find(in.symbol); it != prev.end()) previous = it->second;
  const RotationQuadrant raw = classify_quadrant(in.rs_pct, in.rs_slope, previous);
  const RotationQuadrant confirmed = EngineAccess::confirm_quadrant(engine, in.symbol, raw, previous);
  CnReversionSignal signal = EngineAccess::source(engine)(ReversionQuery{in.bars, in.rows, in.symbol, std::nullopt});
  const double score = composite_score(confirmed, signal);
  SectorMetric m;
  m.symbol = in.symbol;
  const auto name = engine.names().find(in.symbol);
  m.name = name != engine.names().end() ? name->second : in.symbol;
  m.date = in.date;
  m.rs_value = m.rs_smooth = round_half_even(in.rs_smooth, 4);
  m.rs_slope = round_half_even(in.rs_slope, 5);
  m.rs_percentile = round_half_even(in.rs_pct, 1);
  m.quadrant = confirmed;
  m.reversion_signal = std::move(signal);
  m.composite_score = round_half_even(score, 2);
  m.mr_eligible = is_cn_reversion_eligible(m);
  return m;
}

std::vector<SectorMetric> SectorRotorEngine::evaluate_universe(const UniverseDfs& universe_dfs,
                                                               const Frame* benchmark_df,
                                                               std::int64_t current_date_idx,
                                                               const QuadrantMap* prev_quadrants) {
  // The tables the evaluation reads, the benchmark and the members of the pool, as core reads
  // them; a new pool only when a member is dated by a column.
  const DatedBars benchmark(benchmark_df, "benchmark_df");
  std::optional<UniverseDfs> storage;
  // Only the engine's own symbols are checked and dated. Other entries in the pool pass through
  // untouched.
  const UniverseDfs& dated = read_pool_tables(universe_dfs, storage, [&](const std::string& symbol, const SharedTable& t) {
    if (std::find(symbols_.begin(), symbols_.end(), symbol) == symbols_.end()) return t;  // not read
    return checked_bars(t, "universe_dfs['" + symbol + "']");
  });
  return detail::evaluate_dated_universe(*this, dated, benchmark.get(), current_date_idx, prev_quadrants);
}

std::vector<SectorMetric> detail::evaluate_dated_universe(SectorRotorEngine& engine, const UniverseDfs& universe_dfs,
                                                          const Frame* benchmark_df, std::int64_t current_date_idx,
                                                          const QuadrantMap* prev_quadrants) {
  std::vector<SectorMetric> out;
  // A static empty map stands in when no previous quadrants are given, so every symbol is
  // classified without a previous quadrant.
  static const QuadrantMap kNone;
  const QuadrantMap& prev = prev_quadrants ? *prev_quadrants : kNone;
  // A missing benchmark, or an index at or past its end, yields no records rather than an error.
  if (benchmark_df == nullptr) return out;
  const auto n_bench = static_cast<std::int64_t>(benchmark_df->rows());
  if (current_date_idx >= n_bench) return out;
  // Negative indexes count from the end: with 220 benchmark rows, -1 gives 219. Anything below
  // -220 stays negative and throws.
  const std::int64_t at = current_date_idx < 0 ? current_date_idx + n_bench : current_date_idx;
  if (at < 0) throw IndexError("index " + std::to_string(current_date_idx) + " is out of bounds for the benchmark");
  const Index& calendar = benchmark_df->index();
  const auto& bench_close_all = benchmark_df->values("close");
  // The benchmark rows up to and including the evaluated date.
  const std::size_t bench_rows = static_cast<std::size_t>(at) + 1;
  for (const std::string& symbol : engine.symbols()) {
    const auto it = universe_dfs.find(symbol);
    if (it == universe_dfs.end() || !it->second) continue;
    const Frame& full = *it->second;
    // rows_asof gives the member's row count up to the benchmark's date at that position. Members
    // with fewer than kMinRows rows are skipped.
    const std::size_t rows = detail::rows_asof(full, calendar, static_cast<std::size_t>(at), symbol);
    if (rows < detail::kMinRows) continue;
    // The symbol's rows up to the date: the table itself when it ends there (no copy).
    std::optional<Frame> head;
    const Frame& cut = rows == full.rows() ? full : head.emplace(full.head(rows));
    const auto& close = cut.values("close");
    // Both series are trimmed to the shorter length. Example: 220 benchmark rows against 150
    // member rows compares the last 150 of each.
    const std::size_t n = std::min(bench_rows, rows);
    if (n < detail::kMinRows) continue;
    // Paired by position from the end, not by date; only the last row of each series is read.
    const RelativeStrength rs = detail::relative_strength(
        std::span(close).last(n), std::span(bench_close_all).first(bench_rows).last(n), {}, true);
    // An empty smoothed series yields no record for the symbol.
    if (rs.rs_smooth.empty()) continue;
    // The date label is read only from a time index; a table on row numbers gets an empty date.
    const std::string date = cut.index().is_time() ? cut.index().label_text(rows - 1) : std::string();
    out.push_back(evaluate_symbol(
        engine, {symbol, rs.rs_smooth.back(), rs.rs_slope.back(), rs.rs_pct.back(), date, cut, rows}, prev));
  }
  // The records are ranked in place after all symbols are evaluated.
  rank_records(out);
  return out;
}

}  // namespace velora::sector_rotor
