// Trading-day alignment, the premium z-score and the weekly bull mask.
#include <algorithm>
#include <cmath>
#include <string>


#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/qdii_premium/internal.hpp"

namespace velora::qdii_premium {

namespace detail {

// Returns the bars sorted by date, either df itself or a copy built in storage, so the caller must
// keep storage alive as long as it uses the returned reference; `what` names the argument in the
// error.
const Frame& dated_bars(const Frame& df, std::optional<Frame>& storage, std::string_view what) {
  // Sorted, every row kept: a row without a date has no place in the order and is refused,
  // as a second bar on one day is (a day pairs with one bar of the other market).
  const Frame& dated = sorted_dated_bars(df, storage, what);
  // A time index means every row carried a date, so the sorted frame is returned as it is.
  if (dated.index().is_time()) return dated;
  // Rows are present but no time index came out, so their dates could not be read and the call
  // throws.
  if (df.rows() > 0) throw_no_dates(what);
  // An empty input still leaves with a time index, so the alignment below runs on zero rows
  // instead of failing.
  Frame& empty = storage.emplace(df);
  empty.set_index(Index(std::vector<Timestamp>{}));
  return empty;
}

// For each domestic date, counts the underlying's dates strictly earlier than it. Both indexes
// must be ascending, because k only moves forward and the walk passes once over each. Example: US
// dates Monday, Tuesday, Wednesday and a domestic Wednesday give 2, so a US bar on the same date
// is not counted.
std::vector<std::size_t> us_bars_before(const Index& cn_dates, const Index& us_dates) {
  std::vector<std::size_t> before(cn_dates.size());
  if (before.empty()) return before;
  const std::vector<Timestamp>& cn = cn_dates.timestamps();
  const std::size_t m = us_dates.size();
  std::size_t k = 0;
  for (std::size_t j = 0; j < cn.size(); ++j) {
    while (k < m && us_dates.timestamp(k) < cn[j]) ++k;
    before[j] = k;
  }
  return before;
}

// Fills out[j] with the last present value among us_col[0, before[j]), or NaN when there is none;
// a missing value leaves the older one in place. Example: us_col {1, NaN, 3} with before {0, 2, 3}
// gives {NaN, 1, 3}. out must be as long as before.
void align_column(std::span<const double> us_col, std::span<const std::size_t> before, std::span<double> out) {
  double last = kNaN;
  std::size_t k = 0;
  for (std::size_t j = 0; j < before.size(); ++j) {
    // k resumes where the previous date stopped, so before must be non-decreasing, as
    // us_bars_before returns it.
    for (; k < before[j]; ++k)
      if (!std::isnan(us_col[k])) last = us_col[k];
    out[j] = last;
  }
}

// A Double column is viewed in place; any other type is converted into storage, so that span stays
// valid only until storage is written again.
std::span<const double> numbers(const Frame& df, std::string_view name, std::vector<double>& storage) {
  if (df.column_type(name) == ColumnType::Double) return df.values(name);
  storage = numeric_values(df, name);
  return storage;
}

// Builds a frame on the domestic dates that holds every column of the underlying, each carried
// from the last earlier US bar. One storage serves all columns, since align_column has consumed
// each span before the next conversion.
Frame align_underlying(const Frame& cn, const Frame& us) {
  const std::vector<std::size_t> before = us_bars_before(cn.index(), us.index());
  Frame out(cn.index());
  std::vector<double> storage;
  for (const std::string& name : us.columns()) {
    std::vector<double> col(cn.rows(), kNaN);
    align_column(numbers(us, name, storage), before, col);
    out.set(name, std::move(col));
  }
  return out;
}

}  // namespace detail

// Both inputs are checked and sorted by date; the first frame returned is the sorted domestic
// table, moved out of storage when sorting made a copy and copied otherwise.
std::pair<Frame, Frame> align_cn_us_series(const Frame& cn_df, const Frame& us_df) {
  std::optional<Frame> cn_storage, us_storage;
  const Frame& cn = detail::dated_bars(cn_df, cn_storage, "cn_df");
  const Frame& us = detail::dated_bars(us_df, us_storage, "us_df");
  Frame aligned = detail::align_underlying(cn, us);
  return {cn_storage ? std::move(*cn_storage) : Frame(cn), std::move(aligned)};
}

// Computes the ratio of the domestic close to the aligned underlying close, its rolling mean, and
// the ratio's z-score against that mean, over the shorter of the two inputs.
PremiumZscore calculate_premium_zscore(std::span<const double> cn_close, std::span<const double> us_close_aligned,
                                       std::int64_t window) {
  // min_count is half the window rounded toward minus infinity, but at least 10: a window of 60
  // gives 30 and a window of 15 gives 10. Any window below 10, negative ones included, fails the
  // check below.
  const std::int64_t min_count = std::max<std::int64_t>(window >= 0 ? window / 2 : (window - 1) / 2, 10);
  if (window < min_count)
    throw ValueError("min_periods " + std::to_string(min_count) + " must be <= window " + std::to_string(window));
  const std::size_t n = std::min(cn_close.size(), us_close_aligned.size());
  PremiumZscore out;
  out.ratio.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double us = us_close_aligned[i];
    // A missing underlying close leaves the ratio missing, and closes under 1e-6, zero included,
    // are replaced by 1e-6 as the divisor. Example: 1.5 over 300 gives 0.005.
    out.ratio[i] = std::isnan(us) ? kNaN : cn_close[i] / std::max(us, 1e-6);
  }
  const auto w = static_cast<std::size_t>(window), minp = static_cast<std::size_t>(min_count);
  out.mean = ops::rolling_mean(out.ratio, w, minp);
  const std::vector<double> sd = ops::rolling_std(out.ratio, w, minp, 1);
  out.zscore.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A missing or near-zero deviation divides by 1, so a flat ratio yields the plain difference
    // and not an infinity.
    const double divisor = std::isnan(sd[i]) || sd[i] < 1e-6 ? 1.0 : sd[i];
    // Until min_count ratios are present the mean is missing, and the z-score then reads 0 and not
    // NaN.
    out.zscore[i] = std::isnan(out.mean[i]) ? 0.0 : (out.ratio[i] - out.mean[i]) / divisor;
  }
  return out;
}

namespace {

// With fewer daily rows than this, the mask passes every day.
constexpr std::size_t kMaskMinDailyRows = 50;
// With fewer weeks than this after resampling, the mask likewise passes every day.
constexpr std::size_t kMaskMinWeeks = 20;

// The weekly condition of each week row, shifted down one row: a week's label carries the
// verdict of the week before it (the first row none, i.e. false).
std::vector<double> shifted_weekly_condition(const Frame& weekly) {
  // A week is healthy when its close is above the 20-week EMA and either that EMA's 5-week
  // regression slope is positive or it sits above the 50-week EMA. Any comparison with a missing
  // average is false, so the early weeks read unhealthy.
  const std::span<const double> close = weekly.values("close");
  const ta::Reals ema20 = ta::EMA(close, 20);
  const ta::Reals ema50 = ta::EMA(close, 50);
  const ta::Reals slope = ta::LINEARREG_SLOPE(ema20, 5);
  std::vector<double> shifted(close.size(), 0.0);
  // The loop stops one week short, so the final week's own verdict is never used.
  for (std::size_t w = 0; w + 1 < close.size(); ++w) {
    const bool healthy = close[w] > ema20[w] && (slope[w] > 0.0 || ema20[w] > ema50[w]);
    shifted[w + 1] = healthy ? 1.0 : 0.0;
  }
  return shifted;
}

}  // namespace

// The raw table goes through DatedBars under the name us_df before the mask is built from it.
Series compute_weekly_bull_mask(const Frame& us_df) {
  const DatedBars bars(us_df, "us_df");
  return detail::weekly_bull_mask(bars);
}

Series detail::weekly_bull_mask(const Frame& us_df) {
  const Frame& daily = us_df;
  if (daily.rows() < kMaskMinDailyRows) return Series::constant(daily.index(), 1.0);
  static const std::vector<std::string> kCols = {"open", "high", "low", "close", "volume"};
  for (const auto& c : kCols) (void)daily.values(c);  // KeyError naming an absent column
  // Daily bars are grouped into weeks labelled W-FRI, taking the first open, highest high, lowest
  // low, last close and summed volume; weeks with any missing field are dropped.
  const Frame weekly = resample(daily, "W-FRI",
                                {{"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min},
                                 {"close", Agg::Last}, {"volume", Agg::Sum}})
                           .dropna();
  if (weekly.rows() < kMaskMinWeeks) return Series::constant(daily.index(), 1.0);

  const std::vector<double> verdict = shifted_weekly_condition(weekly);
  const std::vector<Timestamp>& labels = weekly.index().timestamps();
  const std::vector<Timestamp>& days = daily.index().timestamps();
  // Only a daily date equal to a Friday label takes that label's verdict; later days keep it.
  std::vector<double> mask(days.size(), 0.0);
  double carried = 0.0;
  std::size_t w = 0;
  for (std::size_t d = 0; d < days.size(); ++d) {
    while (w < labels.size() && labels[w] < days[d]) ++w;
    if (w < labels.size() && labels[w] == days[d]) carried = verdict[w];
    mask[d] = carried;
  }
  return Series(daily.index(), std::move(mask));
}

}  // namespace velora::qdii_premium
