// Trend regime metrics of one bar table: ADX, +DI, -DI and the close and MA20 against MA60.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/grid_counsel/internal.hpp"

namespace velora::grid_counsel {
namespace {

Value default_metrics() {
  Value m = Value::object();
  m["adx"] = 0.0;
  m["plus_di"] = 0.0;
  m["minus_di"] = 0.0;
  m["close_gt_ma60"] = true;
  m["ma20_gt_ma60"] = true;
  m["close"] = 0.0;
  m["ma20"] = 0.0;
  m["ma60"] = 0.0;
  m["is_valid"] = false;
  return m;
}

// Mean of the closes present among the last min(n, window); NaN when none is.
double tail_mean(std::span<const double> close, std::size_t window) {
  const std::size_t n = close.size();
  const std::size_t from = n - std::min(n, window);
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = from; i < n; ++i) {
    if (!std::isnan(close[i])) {
      sum += close[i];
      ++count;
    }
  }
  return count ? sum / static_cast<double>(count) : std::nan("");
}

// The library SMA's last value when the table is long enough and it has one, else the tail mean.
double moving_average(std::span<const double> close, int window) {
  const std::size_t n = close.size();
  if (n >= static_cast<std::size_t>(window)) {
    const double last = ta::SMA(close, window).back();
    if (!std::isnan(last)) return last;
  }
  return tail_mean(close, static_cast<std::size_t>(window));
}

// The larger of two values, a missing one left out (NaN only when both are).
double max_present(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

FallbackAdx _fallback_adx(std::span<const double> high, std::span<const double> low,
                          std::span<const double> close, std::int64_t period) {
  const std::size_t n = close.size();
  std::vector<double> tr(n), plus_dm(n), minus_dm(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t prev = i ? i - 1 : 0;
    const double prev_close = close[prev];
    tr[i] = max_present(max_present(high[i] - low[i], std::fabs(high[i] - prev_close)),
                        std::fabs(low[i] - prev_close));
    const double up = high[i] - high[prev];
    const double down = low[prev] - low[i];
    plus_dm[i] = (up > down && up > 0.0) ? up : 0.0;
    minus_dm[i] = (down > up && down > 0.0) ? down : 0.0;
  }
  const auto w = static_cast<std::size_t>(period);
  const auto tr_sum = ops::rolling_sum(tr, w, 1);
  const auto plus_sum = ops::rolling_sum(plus_dm, w, 1);
  const auto minus_sum = ops::rolling_sum(minus_dm, w, 1);

  // DX only for the bars the ADX mean reads; the DIs of the last bar come out of the same loop.
  const std::size_t from = n - std::min(n, w);
  FallbackAdx out;
  double dx_sum = 0.0;
  for (std::size_t i = from; i < n; ++i) {
    const double plus_di = tr_sum[i] > 0.0 ? 100.0 * plus_sum[i] / tr_sum[i] : 0.0;
    const double minus_di = tr_sum[i] > 0.0 ? 100.0 * minus_sum[i] / tr_sum[i] : 0.0;
    const double di_sum = plus_di + minus_di;
    dx_sum += di_sum > 0.0 ? 100.0 * std::fabs(plus_di - minus_di) / di_sum : 0.0;
    out.plus_di = plus_di;
    out.minus_di = minus_di;
  }
  out.adx = n > from ? dx_sum / static_cast<double>(n - from) : 0.0;
  return out;
}

Value compute_trend_regime_adx(const Frame& df, std::int64_t period) {
  const DatedBars bars(df);
  return _trend_regime_metrics(bars, period);
}

Value _trend_regime_metrics(const Frame& df, std::int64_t period) {
  // No rows stands for no table: the default map whatever the period.
  if (df.rows() == 0) return default_metrics();
  const auto n = static_cast<std::int64_t>(df.rows());
  if (period >= INT64_MAX - 1 || n < period + 1) return default_metrics();

  const std::span<const double> high = df.values("high");
  const std::span<const double> low = df.values("low");
  const std::span<const double> close = df.values("close");

  // A period beyond int reaches the library as one it refuses, as it would have anyway.
  const int tp = period > INT_MAX || period < INT_MIN ? INT_MAX : static_cast<int>(period);
  const ta::Reals adx = ta::ADX(high, low, close, tp);
  const ta::Reals plus_di = ta::PLUS_DI(high, low, close, tp);
  const ta::Reals minus_di = ta::MINUS_DI(high, low, close, tp);

  const double last_close = close.back();
  const double ma20 = moving_average(close, 20);
  const double ma60 = moving_average(close, 60);

  FallbackAdx di{adx.back(), plus_di.back(), minus_di.back()};
  if (std::isnan(di.adx)) di = _fallback_adx(high, low, close, period);

  Value m = Value::object();
  m["adx"] = round_half_even(di.adx, 2);
  m["plus_di"] = round_half_even(di.plus_di, 2);
  m["minus_di"] = round_half_even(di.minus_di, 2);
  m["close_gt_ma60"] = last_close >= ma60;
  m["ma20_gt_ma60"] = ma20 >= ma60;
  m["close"] = round_half_even(last_close, 4);
  m["ma20"] = round_half_even(ma20, 4);
  m["ma60"] = round_half_even(ma60, 4);
  m["is_valid"] = true;
  return m;
}

}  // namespace velora::grid_counsel
