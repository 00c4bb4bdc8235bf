// The US indicator set and completed weekly bars.
#include <algorithm>
#include <string>
#include <vector>

#include "velora/adaptrend.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/trend_internal.hpp"
#include "velora/us_weekly_playbook/internal.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::us_playbook {

namespace {

constexpr int kWindow = 14;             // ATR, RSI, ADX
// The fourteen-row window needs fifteen closes, so a table one row short gets fixed values and
// skips the library.
constexpr std::size_t kLibraryRows = 15; // fewer rows: neutral stand-ins, no library call
// The channel length is both the window and the minimum count, so with the one-row shift rows
// 0..19 stay missing and row 20 is the first defined value, covering rows 0..19.
constexpr std::size_t kChannel = 20;

// A column's numbers without a copy when it already holds doubles.
std::span<const double> numbers(const Frame& df, std::string_view name, std::vector<double>& storage) {
  // A column already holding doubles is viewed in place, so the span lives only as long as df. Any
  // other type is converted into the caller's storage, which must outlive the returned span.
  if (df.column_type(name) == ColumnType::Double) return df.values(name);
  storage = numeric_values(df, name);
  return storage;
}

Series on(const Index& index, std::vector<double> values) { return Series(index, std::move(values)); }
// Forward filling repeats the last value over later gaps but cannot fill rows before the first
// defined value, so warm-up rows stay missing.
Series filled(const Index& index, std::span<const double> values) { return on(index, ops::ffill(values)); }

// The extreme of the `kChannel` rows before each row (the row itself excluded), forward filled.
Series prior_channel(const Index& index, std::span<const double> x, bool highest) {
  // Shifting by one ends row i's window at row i-1. Because the minimum count equals the window, a
  // missing value anywhere in the window leaves that row's raw channel missing, and the fill then
  // repeats the previous channel.
  const std::vector<double> before = ops::shift(x, 1);
  std::vector<double> channel = highest ? ops::rolling_max(before, kChannel, kChannel)
                                        : ops::rolling_min(before, kChannel, kChannel);
  return filled(index, channel);
}

}  // namespace

namespace {

// adaptrend's ratio is this rule except that it leaves a series too short for one window
// missing; here every undefined ratio is 0.0.
Series efficiency_ratio(const Series& close_series, std::int64_t period) {
  // A window that touches a missing close also yields an undefined ratio, which becomes 0.0 here
  // like the warm-up rows.
  Series er = adaptrend::calculate_er(close_series, period);
  for (double& v : er.values())
    if (std::isnan(v)) v = 0.0;
  return er;
}

}  // namespace

Series calculate_us_efficiency_ratio(const Series& close_series, std::int64_t period) {
  // Only this public entry checks the date order; the indicator set calls the unchecked helper
  // directly.
  require_ascending_dates(close_series.index(), "close_series");
  return efficiency_ratio(close_series, period);
}

USIndicators calculate_us_indicators(const Frame& df) {
  const DatedBars bars(df, "df");
  // The indicators are computed on the table as DatedBars presents it, not on df as passed.
  return detail::us_indicators(*bars);
}

USIndicators detail::us_indicators(const Frame& df) {
  // These buffers back the spans below and must stay in scope until the last use of those spans.
  std::vector<double> close_store, high_store, low_store, volume_store;
  const std::span<const double> close_v = numbers(df, "close", close_store);
  const std::span<const double> high = numbers(df, "high", high_store);
  const std::span<const double> low = numbers(df, "low", low_store);
  const Index& index = df.index();
  // A copy of the closes on the frame's index, for the EMA and efficiency-ratio helpers that take
  // a Series.
  const Series close(index, std::vector<double>(close_v.begin(), close_v.end()));
  std::span<const double> volume;
  if (df.has_column("volume")) {
    volume = numbers(df, "volume", volume_store);
  } else {
    // Without a volume column every row counts as volume 1.0, so the 20-row average is 0.0 on rows
    // 0..18 and 1.0 from row 19.
    volume_store.assign(close.size(), 1.0);
    volume = volume_store;
  }

  USIndicators out;
  // The EMAs go through safe_ema whatever the length; the tests show every row defined even for
  // span 200 on 14 rows.
  out.ema10 = weekly_tide::detail::safe_ema(close, 10);
  out.ema21 = weekly_tide::detail::safe_ema(close, 21);
  out.ema50 = weekly_tide::detail::safe_ema(close, 50);
  out.ema120 = weekly_tide::detail::safe_ema(close, 120);
  out.ema200 = weekly_tide::detail::safe_ema(close, 200);

  if (close.size() >= kLibraryRows) {
    out.atr14 = filled(index, ta::ATR(high, low, close_v, kWindow));
    out.rsi14 = filled(index, ta::RSI(close_v, kWindow));
    out.adx14 = filled(index, ta::ADX(high, low, close_v, kWindow));
  } else {
    // Each row gets the same value: ATR missing, RSI 50.0, ADX 20.0.
    out.atr14 = Series::constant(index, kNaN);
    out.rsi14 = Series::constant(index, 50.0);
    out.adx14 = Series::constant(index, 20.0);
  }

  out.donchian_high_20 = prior_channel(index, high, true);
  out.donchian_low_20 = prior_channel(index, low, false);
  // The ratio has no gaps left to fill.
  out.er10 = efficiency_ratio(close, 10);
  // The 20-row volume average is forward filled, then its leading warm-up rows are set to 0.0, so
  // vol_ma20 never holds a missing value.
  out.vol_ma20 = on(index, ops::fillna(ops::ffill(ta::SMA(volume, 20)), 0.0));

  // Bands over 20 closes at two standard deviations each way; shorter tables leave all three bands
  // missing.
  const ta::BbandsResult bands = ta::BBANDS(close_v, {.timeperiod = 20, .nbdevup = 2.0, .nbdevdn = 2.0});
  out.bb_upper = filled(index, bands.upper);
  out.bb_mid = filled(index, bands.middle);
  out.bb_lower = filled(index, bands.lower);
  return out;
}

// ---- weekly bars --------------------------------------------------------------------------

namespace {

Timestamp decision_date(const AsOf& as_of) {
  // A timestamp is used as given. A string must parse or a ValueError names it. The no-date
  // alternative is handled by the caller and must not reach this function, since std::get would
  // throw.
  if (const auto* t = std::get_if<Timestamp>(&as_of)) return *t;
  const std::string& text = std::get<std::string>(as_of);
  if (auto t = time::parse_general_date(text)) return *t;
  throw ValueError("unreadable as_of date '" + text + "'");
}

}  // namespace

Frame aggregate_us_weekly_bars(const Frame& df, const AsOf& as_of, bool drop_incomplete) {
  return detail::weekly_bars(df, as_of, drop_incomplete, "df");
}

Frame detail::weekly_bars(const Frame& df, const AsOf& as_of, bool drop_incomplete, std::string_view what) {
  // An empty table returns a frame with no columns before any column lookup, so missing price
  // columns are not reported here.
  if (df.empty()) return Frame();

  // The working copy holds the aggregated columns only, in date order: the rest would be
  // dropped anyway.
  std::vector<AggSpec> aggs = {{"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min},
                               {"close", Agg::Last}, {"volume", Agg::Sum}};
  // amount and turnover are summed only when present; every other column is left out of the
  // result.
  for (std::string_view extra : {"amount", "turnover"})
    if (df.has_column(extra)) aggs.push_back({std::string(extra), Agg::Sum});
  std::vector<std::pair<std::string, std::vector<double>>> columns;
  columns.reserve(aggs.size());
  // numeric_values is asked for each required column, so a table without volume fails here with a
  // KeyError.
  for (const AggSpec& a : aggs) columns.emplace_back(a.column, numeric_values(df, a.column));
  // Grouped by the dates core reads (one pass over a date column, no copy of the table).
  const Index dates = us_weekly_playbook::fills::row_index(df, what);
  const std::optional<std::vector<std::size_t>> order = sorted_unique_rows(dates, dated_what(df, what));
  // Without an order the rows are used as they stand.
  if (order) {
    std::vector<double> sorted(order->size());
    for (auto& column : columns) {
      // One buffer is reused for every column: after the swap, the old values fill the buffer for
      // the next column. All columns have the same row count.
      for (std::size_t k = 0; k < sorted.size(); ++k) sorted[k] = column.second[(*order)[k]];
      column.second.swap(sorted);
    }
  }
  Frame work(order ? dates.take(*order) : dates, std::move(columns));

  // With no decision date, the last row's date decides whether the final week is complete.
  Timestamp decided = work.index().timestamp(work.rows() - 1);
  if (!std::holds_alternative<std::monostate>(as_of)) {
    decided = decision_date(as_of);
    // The count of rows dated on or before the decision date. For example, 2024-01-10 keeps rows
    // through Wednesday of week two, and a date before the first row keeps none.
    const std::size_t kept = work.index().asof_count(decided);
    if (kept == 0) return Frame();
    if (kept < work.rows()) work = work.head(kept);
  }

  // Each week is labelled by the Friday that ends it.
  Frame weekly = resample(work, "W-FRI", aggs);
  std::vector<std::size_t> usable;
  usable.reserve(weekly.rows());
  const auto& o = weekly.values("open");
  const auto& h = weekly.values("high");
  const auto& l = weekly.values("low");
  const auto& c = weekly.values("close");
  // A missing price fails the test as well: weeks without rows go with the non-positive ones.
  for (std::size_t i = 0; i < weekly.rows(); ++i)
    if (o[i] > 0 && h[i] > 0 && l[i] > 0 && c[i] > 0) usable.push_back(i);
  // Taking no rows still keeps the columns, so a table where every week fails comes back with zero
  // rows but its column names.
  if (usable.size() < weekly.rows()) weekly = weekly.take(usable);

  // The last week is dropped only while the decision day, floored to midnight, is before its
  // Friday label. A Friday at 09:00 keeps it. A Sunday decision keeps it too, even if the data
  // ends on Wednesday, because the decision date is not limited to the last row.
  if (drop_incomplete && weekly.rows() > 0) {
    const Timestamp friday = weekly.index().timestamp(weekly.rows() - 1);
    if (time::floor_day(decided) < time::floor_day(friday)) weekly = weekly.head(weekly.rows() - 1);
  }
  return weekly;
}

Frame resample_to_weekly(const Frame& df, bool drop_incomplete) {
  // A default-constructed AsOf is passed.
  return aggregate_us_weekly_bars(df, {}, drop_incomplete);
}

}  // namespace velora::us_playbook
