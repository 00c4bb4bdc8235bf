// The entry checks of the lifecycle: the volume-surge pullback, the trend and market health
// gate and the bullish formation confirmation.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_lifecycle/internal.hpp"
#include "velora/setup_lifecycle/operations.hpp"

namespace velora::setup_lifecycle {

// A linear scan that returns the address of the first entry with a matching symbol, or nullptr;
// the pointer stays valid only while the pool is unchanged.
const PoolEntry* find_in_pool(const Pool& pool, std::string_view symbol) {
  for (const auto& [sym, entry] : pool)
    if (sym == symbol) return &entry;
  return nullptr;
}

// Built once as a function-local static. confirm_bullish_formation skips any formation whose name
// appears here.
const std::vector<std::string>& _ADMISSION_EXCLUDED_PATTERNS() {
  static const std::vector<std::string> excluded{std::string(_basis::to_string(_basis::ChartFormation::SYMMETRICAL_TRIANGLE))};
  return excluded;
}

namespace detail {

// Fills NaNs forward from the last real value, then backward for any leading NaNs: [NaN, 5, NaN,
// 7] becomes [5, 5, 5, 7]. An all-NaN column stays NaN.
std::vector<double> filled_column(const Frame& df, std::string_view name) {
  std::vector<double> v = to_vector(df.values(name));
  double last = NAN;
  for (double& x : v) {
    if (std::isnan(x)) x = last;
    else last = x;
  }
  double next = NAN;
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    if (std::isnan(*it)) *it = next;
    else next = *it;
  }
  return v;
}

// Uses the 20-bar SMA when it is a positive number. Otherwise it averages the up to 20 volumes
// ending at i, so i = 5 averages rows 0 to 5.
double volume_baseline(std::span<const double> volume, std::span<const double> volume_ma, std::size_t i) {
  const double ma = volume_ma[i];
  if (!std::isnan(ma) && ma > 0.0) return ma;
  const std::size_t first = i >= 19 ? i - 19 : 0;
  double sum = 0.0;
  for (std::size_t k = first; k <= i; ++k) sum += volume[k];
  return sum / static_cast<double>(i - first + 1);
}

// A zero baseline gives 1.0 instead of dividing by zero.
double volume_ratio(std::span<const double> volume, std::span<const double> volume_ma, std::size_t i) {
  const double base = volume_baseline(volume, volume_ma, i);
  return base > 0.0 ? volume[i] / base : 1.0;
}

// The tiny term keeps a flat bar from dividing by zero. When high equals low, a close at the low
// gives 0.
double range_position(double close, double high, double low) { return (close - low) / (high - low + 0.000001); }


}  // namespace detail

// ---- volume-surge pullback ----------------------------------------------------------------

EntryCheck check_volume_surge_pullback_entry(const Frame& given, std::int64_t lookback, double min_vol_ratio) {
  // Fewer than 20 rows gives the default, unconfirmed check.
  if (given.rows() < 20) return {};
  const DatedBars bars(given, "df");
  const Frame& df = *bars;
  const auto close = detail::filled_column(df, "close");
  const auto open = detail::filled_column(df, "open");
  const auto high = detail::filled_column(df, "high");
  const auto low = detail::filled_column(df, "low");
  const auto& volume = df.values("volume");
  const auto volume_ma = ta::SMA(volume, 20);
  const auto ema20 = ta::EMA(close, 20);
  const auto n = static_cast<std::int64_t>(close.size());

  // The most recent heavy-volume bullish bar among the `lookback` before the latest, never
  // within the first 15 rows.
  std::int64_t surge = -1;
  // k starts at 1, so the latest bar is never the surge, and k < n - 15 keeps j at 15 or above.
  // With n = 60 and lookback 5, rows 58 down to 54 are examined; lookback 0 examines none.
  const std::int64_t stop = std::min(lookback + 1, n - 15);
  for (std::int64_t k = 1; k < stop; ++k) {
    const auto j = static_cast<std::size_t>(n - 1 - k);
    const double ratio = detail::volume_ratio(volume, volume_ma, j);
    const double change = (close[j] - close[j - 1]) / close[j - 1];
    // A pile is a non-falling candle that gains at least 1.2% on the previous close or closes in
    // the top 40% of its range.
    const bool pile = close[j] >= open[j] &&
                      (change >= 0.012 || detail::range_position(close[j], high[j], low[j]) >= 0.6);
    if (ratio >= min_vol_ratio && pile) {
      surge = static_cast<std::int64_t>(j);
      break;
    }
  }
  if (surge < 0) return {};

  const auto s = static_cast<std::size_t>(surge);
  const auto last = static_cast<std::size_t>(n - 1);
  // The latest bar's ratio is both tested and quoted in the reason.
  const double v = detail::volume_ratio(volume, volume_ma, last);
  const double e = std::isnan(ema20[last]) ? close[last] : ema20[last];
  const double c = close[last];
  // The latest close must hold 99.2% of the surge bar's low and 98.5% of EMA20; when EMA20 is NaN,
  // the close stands in for it.
  const bool support_held = c >= 0.992 * low[s] && c >= 0.985 * e;
  // Volume counts as shrunk at a ratio of 1.35 or less, or at 80% of the surge bar's volume or
  // less.
  const bool volume_shrunk = v <= 1.35 || volume[last] <= 0.8 * volume[s];
  // The bar counts as stable if it fell no more than 1.8% from the previous close, or closed at
  // least 35% up its range.
  const bool stabilised = (c - close[last - 1]) / close[last - 1] >= -0.018 ||
                          detail::range_position(c, high[last], low[last]) >= 0.35;
  if (support_held && volume_shrunk && stabilised) return {true, "缩量回踩打桩支撑 (" + fixed(v, 1) + "x量比)"};
  return {};
}

// ---- health gate --------------------------------------------------------------------------

bool is_trend_and_market_healthy(const Frame& df, bool is_oversold_channel) {
  // Fewer than 20 rows is never healthy, on either channel.
  if (df.rows() < 20) return false;
  const DatedBars bars(df, "df");
  const auto close = detail::filled_column(*bars, "close");
  const std::size_t n = close.size();
  const double last = close[n - 1];
  const auto ema20 = ta::EMA(close, 20);
  const double e20 = std::isnan(ema20[n - 1]) ? last : ema20[n - 1];

  if (is_oversold_channel) {
    // The oversold channel rejects only a close that is the four-bar low (ties count) and more
    // than 1.5% under the previous close.
    const double low4 = std::min({close[n - 4], close[n - 3], close[n - 2], close[n - 1]});
    return !(last == low4 && last < 0.985 * close[n - 2]);
  }
  // With 53 or more rows, a close under 98.5% of EMA20 is rejected only while EMA20 is below
  // EMA53. A NaN EMA53 falls back to EMA20, which makes that comparison false.
  if (n >= 53) {
    const auto ema53 = ta::EMA(close, 53);
    const double e53 = std::isnan(ema53[n - 1]) ? e20 : ema53[n - 1];
    return !(last < 0.985 * e20 && e20 < e53);
  }
  // From 20 to 52 rows, the only rule is a close under 97.5% of EMA20.
  return !(last < 0.975 * e20);
}

// ---- formation confirmation ---------------------------------------------------------------

FormationCheck confirm_bullish_formation(const Frame& df, std::int64_t lookback, std::int64_t min_strength,
                                         const LifecycleServices& services) {
  if (df.rows() < 20) return {};
  // Bars out of order are the caller's mistake, not a detector that failed: refused here,
  // ahead of the guard that turns a failed detection into "no formation".
  const DatedBars bars(df, "df");
  Value found;
  // Any standard exception from the detector reads as no formation; non-standard throws propagate.
  try {
    found = services.bullish_patterns(*bars, static_cast<int>(lookback), static_cast<int>(min_strength));
  } catch (const std::exception&) {
    return {};
  }
  if (found.is_null()) return {};
  const auto& excluded = _ADMISSION_EXCLUDED_PATTERNS();
  for (const auto& entry : found) {
    // A non-map entry is an error, not a skipped entry.
    if (!entry.is_object()) throw TypeError("a formation entry must be a map, not " + std::string(type_name(entry)));
    const auto it = entry.find("pattern");
    const std::string pattern = it == entry.end() ? std::string() : text_form(*it);
    // The first entry with a non-empty, non-excluded name wins; later entries are not looked at.
    if (pattern.empty() || std::find(excluded.begin(), excluded.end(), pattern) != excluded.end()) continue;
    return {true, pattern};
  }
  return {};
}

}  // namespace velora::setup_lifecycle
