// What every run of the module prepares once: dated bars, aligned macro and benchmark
// columns, the 60-bar relative strength and the daily indicators.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace velora::us_reversion_pair::detail {

namespace {


constexpr std::size_t kRsBars = 60;

constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// For each date of `dates` (row order), the source row whose date matches exactly, or the
// previous date's row; kNoRow before the first match. The first source row of a repeated
// date wins. Both indexes in date order (the usual case) take one merge pass; otherwise the
// source is searched in sorted order.
std::vector<std::size_t> aligned_rows(const Index& source, const Index& dates) {
  std::vector<std::size_t> rows(dates.size(), kNoRow);
  if (!source.is_time() || !dates.is_time() || source.empty()) return rows;
  const auto& st = source.timestamps();
  const auto& dt = dates.timestamps();
  std::size_t carried = kNoRow;
  if (source.is_monotonic_increasing() && dates.is_monotonic_increasing()) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < dt.size(); ++i) {
      while (j < st.size() && st[j] < dt[i]) ++j;
      if (j < st.size() && st[j] == dt[i]) carried = j;
      rows[i] = carried;
    }
    return rows;
  }
  const std::vector<std::size_t> order = source.sort_order();
  for (std::size_t i = 0; i < dt.size(); ++i) {
    auto it = std::lower_bound(order.begin(), order.end(), dt[i],
                               [&](std::size_t r, Timestamp t) { return st[r] < t; });
    if (it != order.end() && st[*it] == dt[i]) carried = *it;
    rows[i] = carried;
  }
  return rows;
}

// Row labels read as YYYYMMDD numbers: the dates of a table on row numbers without a date
// column.
Index label_dates(const Frame& df) {
  std::vector<Timestamp> ts;
  ts.reserve(df.rows());
  for (std::int64_t label : df.index().labels())
    ts.push_back(time::date_from_number(static_cast<double>(label)).value_or(kNaT));
  if (auto bad = std::find_if(ts.begin(), ts.end(), is_nat); bad != ts.end())
    throw ValueError("unreadable date in row " + std::to_string(bad - ts.begin()) + " of the index");
  return Index(std::move(ts));
}

}  // namespace

Index bar_dates(const Frame& df) {
  if (std::optional<std::vector<Timestamp>> dates = row_dates(df)) return Index(std::move(*dates));
  return label_dates(df);
}

const Frame& prepare_bars(const Frame& df, std::optional<Frame>& storage) {
  if (df.index().is_time() || date_column(df)) return sorted_dated_bars(df, storage, "df");
  Index dates = label_dates(df);
  const std::optional<std::vector<std::size_t>> order = sorted_unique_rows(dates, "df");
  Frame& out = storage.emplace(order ? df.take(*order) : df);
  out.set_index(order ? dates.take(*order) : std::move(dates));
  return out;
}

std::span<const double> double_column(const Frame& df, std::string_view name, std::vector<double>& storage) {
  if (df.column_type(name) == ColumnType::Double) return df.values(name);
  storage = numeric_values(df, name);
  return storage;
}

std::string date_text(const Index& index, std::size_t i) { return index.label_text(i); }

std::vector<double> align_values(const Frame& source, std::string_view column, const Index& dates) {
  const std::vector<std::size_t> rows = aligned_rows(source.index(), dates);
  std::vector<double> out(dates.size(), kNaN);
  if (std::all_of(rows.begin(), rows.end(), [](std::size_t r) { return r == kNoRow; })) return out;
  std::vector<double> storage;
  const std::span<const double> values = double_column(source, column, storage);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i] != kNoRow) out[i] = values[rows[i]];
  return out;
}

std::vector<std::string> align_texts(const Frame& source, std::string_view column, const Index& dates) {
  const std::vector<std::size_t> rows = aligned_rows(source.index(), dates);
  std::vector<std::string> out(dates.size());
  const std::optional<TextView> texts =
      source.column_type(column) == ColumnType::Text ? std::optional(source.text(column)) : std::nullopt;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == kNoRow) continue;
    out[i] = texts ? (*texts)[rows[i]] : source.cell_text(rows[i], column);
  }
  return out;
}

std::vector<double> relative_strength_60(std::span<const double> close, std::span<const double> bench_close) {
  const std::size_t n = close.size();
  std::vector<double> rs(n, 0.0);
  auto valid = [&](std::size_t i) { return i < bench_close.size() && bench_close[i] > 0.0; };
  for (std::size_t i = kRsBars; i < n; ++i) {
    const std::size_t j = i - kRsBars;
    if (!valid(i) || !valid(j)) continue;
    rs[i] = (close[i] / bench_close[i]) / (close[j] / bench_close[j]) - 1.0;
  }
  return rs;
}

DailyIndicators compute_daily_indicators(std::span<const double> high, std::span<const double> low,
                                         std::span<const double> close) {
  DailyIndicators d;
  d.atr = ta::ATR(high, low, close, 14);
  d.ema10 = ta::EMA(close, 10);
  d.ema20 = ta::EMA(close, 20);
  // Short histories stand EMA20 in for the 200-day average.
  d.sma200 = close.size() >= 200 ? ta::SMA(close, 200) : d.ema20;
  d.bb_lower = ta::BBANDS(close, {.timeperiod = 20, .nbdevup = 2.2, .nbdevdn = 2.2}).lower;
  d.rsi = ta::RSI(close, 14);
  return d;
}

}  // namespace velora::us_reversion_pair::detail
