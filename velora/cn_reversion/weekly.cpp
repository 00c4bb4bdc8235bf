// Weekly bars for the reversion engine: Saturday-to-Friday weeks with their trading-day count
// and a volume scaled to a full five-day week, so a week in progress compares with whole ones.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/cn_reversion.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/resample.hpp"
#include "velora/cn_reversion/internal.hpp"

namespace velora::cn_reversion {

namespace {

constexpr std::string_view kRule = "W-FRI";

// A missing price compares false, so an empty week or a week without volume goes too.
bool kept_week(double open, double high, double low, double close, double volume) {
  return open > 0 && high > 0 && low > 0 && close > 0 && volume == volume;
}

}  // namespace

Frame _resample_daily_to_weekly(const Frame& df) {
  if (df.rows() == 0) return Frame();
  // The weeks are built from the rows in date order (reversed rows come out as in order); a
  // day given twice would count twice in its week, and a row without a date belongs to none.
  std::optional<Frame> storage;
  return detail::resample_daily_to_weekly(sorted_dated_bars(df, storage, "df"));
}

Frame detail::resample_daily_to_weekly(const Frame& df) {
  if (df.rows() == 0) return Frame();
  const bool has_amount = df.has_column("amount");

  std::vector<AggSpec> aggs = {
      {"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min}, {"close", Agg::Last}, {"volume", Agg::Sum}};
  if (has_amount) aggs.push_back({"amount", Agg::Sum});
  const Frame weeks = resample(df, kRule, aggs);
  // The counts come from the same bins as the bars, so every kept week has its count.
  const Series counts = resample(df["close"], kRule, Agg::Count);

  const auto& open = weeks.values("open");
  const auto& high = weeks.values("high");
  const auto& low = weeks.values("low");
  const auto& close = weeks.values("close");
  const auto& volume = weeks.values("volume");
  std::vector<std::size_t> kept;
  kept.reserve(weeks.rows());
  for (std::size_t i = 0; i < weeks.rows(); ++i)
    if (kept_week(open[i], high[i], low[i], close[i], volume[i])) kept.push_back(i);
  Frame out = weeks.take(kept);

  std::vector<std::int64_t> days(kept.size());
  std::vector<double> factor(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const double n = counts.values()[kept[k]];
    days[k] = n == n ? static_cast<std::int64_t>(n) : 5;
    factor[k] = 5.0 / std::clamp(static_cast<double>(days[k]), 1.0, 5.0);
  }
  out.set_int("trading_days", std::move(days));
  auto scaled = [&](std::string_view col) {
    std::vector<double> v = to_vector(out.values(col));
    for (std::size_t k = 0; k < v.size(); ++k) v[k] *= factor[k];
    return v;
  };
  out.set("norm_volume", scaled("volume"));
  if (has_amount) out.set("norm_amount", scaled("amount"));
  return out;
}

}  // namespace velora::cn_reversion

namespace velora::cn_reversion::detail {

// The weeks with bars are the resampler's non-empty bins, in order and over the same rows, so
// their values are the same; the empty bins it adds are never kept.
WeeklyPrices weekly_prices(const Frame& df) {
  WeeklyPrices out;
  const Index& index = df.index();
  if (df.rows() == 0 || !groups_rows_in_place(index)) {
    const Frame weeks = resample_daily_to_weekly(df);
    if (weeks.rows() == 0) return out;
    out.close = to_vector(weeks.values("close"));
    out.high = to_vector(weeks.values("high"));
    out.low = to_vector(weeks.values("low"));
    return out;
  }
  const std::vector<std::size_t> ends = period_ends(index.timestamps(), kRule);
  const std::size_t n = ends.size();
  std::vector<double> open(n), high(n), low(n), close(n), volume(n);
  aggregate_periods(df.values("open"), ends, Agg::First, open);
  aggregate_periods(df.values("high"), ends, Agg::Max, high);
  aggregate_periods(df.values("low"), ends, Agg::Min, low);
  aggregate_periods(df.values("close"), ends, Agg::Last, close);
  aggregate_periods(df.values("volume"), ends, Agg::Sum, volume);
  out.close.reserve(n);
  out.high.reserve(n);
  out.low.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!kept_week(open[i], high[i], low[i], close[i], volume[i])) continue;
    out.close.push_back(close[i]);
    out.high.push_back(high[i]);
    out.low.push_back(low[i]);
  }
  return out;
}

}  // namespace velora::cn_reversion::detail
