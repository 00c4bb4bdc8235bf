// The ranked snapshot of a US ETF universe at one date. Each table is read in place up to the
// date (a binary search on its ascending index), so a rebalance copies no table; the public
// entry reads each table on its dates once (one copy only of a table dated by a column) and
// checks them, the backtest's rebalances trust its own sorted tables.
#include <algorithm>
#include <cmath>

#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_sector_rotor/internal.hpp"

namespace velora::us_sector_rotor {

namespace detail {

std::span<const double> double_column(const Frame& df, std::string_view name, std::vector<double>& storage) {
  if (df.column_type(name) == ColumnType::Double) return df.values(name);
  storage = numeric_values(df, name);
  return storage;
}

std::size_t row_of(const Index& index, Timestamp t) {
  const std::size_t at = index.searchsorted(t);
  return at < index.size() && index.timestamp(at) == t ? at : npos;
}

void rank_by_momentum(std::vector<USSectorMetric>& metrics) {
  std::stable_sort(metrics.begin(), metrics.end(), [](const USSectorMetric& a, const USSectorMetric& b) {
    if (std::isnan(a.momentum_score)) return false;
    return std::isnan(b.momentum_score) || a.momentum_score > b.momentum_score;
  });
  for (std::size_t i = 0; i < metrics.size(); ++i) metrics[i].rank = static_cast<std::int64_t>(i) + 1;
}

namespace {

// The closes of the rows dated on or before `asof`: a prefix of the column, its index
// ascending (checked by the caller).
std::span<const double> closes_asof(const Frame& df, Timestamp asof, std::vector<double>& column_storage) {
  const std::span<const double> close = double_column(df, "close", column_storage);
  return close.first(df.index().asof_count(asof));
}

// The last close at or above the mean of the last 200 closes (50 with 50 to 199 closes);
// fewer than 50 closes pass. A missing value fails.
bool above_trend(std::span<const double> closes) {
  const std::size_t n = closes.size();
  const std::size_t w = n >= 200 ? 200 : n >= 50 ? 50 : 0;
  if (w == 0) return true;
  double sum = 0.0;
  for (double c : closes.last(w)) sum += c;
  return closes.back() >= sum / static_cast<double>(w);
}

}  // namespace

}  // namespace detail

std::vector<USSectorMetric> evaluate_us_universe_metrics(const UniverseDfs& universe_dfs, const Frame& benchmark_df,
                                                         Timestamp asof_date, RotationModelArg rotation_model,
                                                         bool filter_sma200, const QuadrantMap* prev_quadrants) {
  // Each table is cut at the date as a prefix of its rows: one row a date, ascending strictly.
  // The universe as the snapshot reads it: every table of 20 rows or more on its dates,
  // ascending strictly; a new map only when some table is dated by a column.
  const DatedBars benchmark(benchmark_df, "benchmark_df");
  std::optional<UniverseDfs> storage;
  const UniverseDfs& dated = read_pool_tables(universe_dfs, storage, [](const std::string& symbol, const SharedTable& t) {
    return !t || t->rows() < detail::kMinRows ? t : checked_bars(t, "bars of " + symbol);
  });
  return detail::universe_metrics(dated, *benchmark, asof_date, rotation_model, filter_sma200, prev_quadrants);
}

std::vector<USSectorMetric> detail::universe_metrics(const UniverseDfs& universe_dfs, const Frame& benchmark_df,
                                                     Timestamp asof_date, RotationModelArg rotation_model,
                                                     bool filter_sma200, const QuadrantMap* prev_quadrants) {
  using namespace detail;
  std::vector<USSectorMetric> out;
  std::vector<double> bench_column, column;
  const std::span<const double> bench_close = closes_asof(benchmark_df, asof_date, bench_column);
  if (bench_close.size() < kMinRows) return out;

  const std::string date = time::format_date(asof_date);
  StrengthBuffers buffers;
  for (const auto& [symbol, table] : universe_dfs) {
    if (!table || table->rows() < kMinRows) continue;
    const std::span<const double> closes = closes_asof(*table, asof_date, column);
    if (closes.size() < kMinRows) continue;
    const double momentum = compute_single_momentum_score(closes, rotation_model);
    const bool trend = above_trend(closes);
    if (filter_sma200 && !trend) continue;
    const auto [rs_pct, rs_slope, rs_val] = relative_strength(closes, bench_close, 5, 10, 60, buffers);
    const QuadrantArg* prev = prev_quadrants ? prev_quadrants->find(symbol) : nullptr;

    USSectorMetric& m = out.emplace_back(symbol);
    m.date = date;
    m.close_price = round_half_even(closes.back(), 2);
    m.momentum_score = round_half_even(momentum, 4);
    m.rs_pct = round_half_even(rs_pct, 1);
    m.rs_slope = round_half_even(rs_slope, 5);
    m.quadrant = classify_us_quadrant(rs_pct, rs_slope, prev ? *prev : QuadrantArg{});
    m.trend_above_200 = trend;
  }
  rank_by_momentum(out);
  return out;
}

}  // namespace velora::us_sector_rotor
