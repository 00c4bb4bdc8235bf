// Weekly bars for the reversion engine: Saturday-to-Friday weeks with their trading-day count
// and a volume scaled to a full five-day week, so a week in progress compares with whole ones.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "velora/cn_reversion.hpp"
#include "velora/core/resample.hpp"

namespace velora::cn_reversion {

namespace {

constexpr std::string_view kRule = "W-FRI";

// A table on dates: the caller's own when indexed by dates; otherwise the first date column
// found read into the index, carrying only the columns the weeks are built from (the
// resampler sorts by date itself, so no sorted copy is made here).
const Frame& dated(const Frame& df, std::optional<Frame>& storage) {
  if (df.index().is_time()) return df;
  for (std::string_view name : {"date", "datetime", "Date"}) {
    if (!df.has_column(name)) continue;
    Frame out{Index(read_dates(df, name))};
    for (std::string_view col : {"open", "high", "low", "close", "volume", "amount"}) {
      if (df.has_column(col)) out.set(std::string(col), df.values(col));
    }
    return storage.emplace(std::move(out));
  }
  return df;  // row numbers stay; the resampler refuses them
}

}  // namespace

Frame _resample_daily_to_weekly(const Frame& df) {
  if (df.rows() == 0) return Frame();
  std::optional<Frame> storage;
  const Frame& work = dated(df, storage);
  const bool has_amount = work.has_column("amount");

  std::vector<AggSpec> aggs = {
      {"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min}, {"close", Agg::Last}, {"volume", Agg::Sum}};
  if (has_amount) aggs.push_back({"amount", Agg::Sum});
  const Frame weeks = resample(work, kRule, aggs);
  // The counts come from the same bins as the bars, so every kept week has its count.
  const Series counts = resample(work["close"], kRule, Agg::Count);

  const auto& open = weeks.values("open");
  const auto& high = weeks.values("high");
  const auto& low = weeks.values("low");
  const auto& close = weeks.values("close");
  const auto& volume = weeks.values("volume");
  std::vector<std::size_t> kept;
  kept.reserve(weeks.rows());
  for (std::size_t i = 0; i < weeks.rows(); ++i) {
    // A missing price compares false, so an empty week or a week without volume goes too.
    const bool priced = open[i] > 0 && high[i] > 0 && low[i] > 0 && close[i] > 0;
    if (priced && volume[i] == volume[i]) kept.push_back(i);
  }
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
