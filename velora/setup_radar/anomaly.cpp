// The volume-price anomaly of a bar table's last bar.
#include <algorithm>
#include <cmath>
#include <span>

#include "velora/core/bar_dates.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"
#include "velora/setup_radar/internal.hpp"

namespace velora::setup_radar {

namespace {

// Under 10 rows the classifier returns the neutral map before reading any column, so a missing
// column only raises KeyError from 10 rows up.
constexpr std::size_t kMinRows = 10;
// The percentile pool is the last 120 volumes, the last bar's own volume included.
constexpr std::size_t kPercentileBars = 120;
// The prior high is taken over the 10 closes just before the last bar.
constexpr std::size_t kPriorHighBars = 10;
constexpr int kAtrPeriod = 20;

// Builds the six-key result map and rounds half to even: z-score, ATR ratio and body to 2 places,
// percentile to 1. A code missing from ANOMALY_LABELS gets the "NONE" label.
Value anomaly_map(std::string_view code, double zscore, double percentile, double range_atr, double body) {
  const Value& labels = ANOMALY_LABELS();
  const auto it = labels.find(std::string(code));
  MapBuilder m(6);
  m.add("vol_anomaly_type") = std::string(code);
  m.add("vol_anomaly_cn") = it != labels.end() ? *it : labels.at("NONE");
  m.add("vol_zscore") = round_half_even(zscore, 2);
  m.add("vol_percentile") = round_half_even(percentile, 1);
  m.add("range_atr_ratio") = round_half_even(range_atr, 2);
  m.add("body_ratio") = round_half_even(body, 2);
  return m.take();
}

// z-score of ln(v + 1) against the w volumes before the last (population deviation, at
// least 0.15); 0.0 without w + 2 volumes.
double volume_zscore(std::span<const double> v, std::int64_t window) {
  const std::size_t n = v.size();
  // With the default window of 20 this needs 22 volumes. At 21 rows it still returns 0.0, and a
  // negative window always returns 0.0.
  if (window < 0 || n <= static_cast<std::size_t>(window) + 1) return 0.0;
  const std::size_t w = static_cast<std::size_t>(window);
  // The base is the w volumes ending just before the last bar, so the bar being scored never moves
  // its own mean or deviation.
  const auto base = v.subspan(n - 1 - w, w);
  double sum = 0.0;
  for (double x : base) sum += std::log(x + 1.0);
  const double mean = sum / static_cast<double>(w);
  double ss = 0.0;
  for (double x : base) {
    const double d = std::log(x + 1.0) - mean;
    ss += d * d;
  }
  double sd = std::sqrt(ss / static_cast<double>(w));
  // The floor keeps a flat history from dividing by zero. Flat 1000s followed by a 3000 give (ln
  // 3001 - ln 1001) / 0.15, about 7.3.
  if (sd < 0.15) sd = 0.15;
  return (std::log(v[n - 1] + 1.0) - mean) / sd;
}

// ATR20 before the last bar: the second-to-last value, the last when that is missing; 0.0
// with 20 rows or fewer or when the indicator fails.
double previous_atr(std::span<const double> h, std::span<const double> l, std::span<const double> c) {
  if (c.size() <= static_cast<std::size_t>(kAtrPeriod)) return 0.0;
  try {
    const ta::Reals atr = ta::ATR(h, l, c, kAtrPeriod);
    const double prev = atr[atr.size() - 2];
    // At exactly 21 rows the second-to-last ATR is NaN, and the last value already includes the
    // scored bar. Twenty ranges of 1 and a last range of 4 give 23 / 20 = 1.15, so the ratio is 4
    // / 1.15 = 3.48.
    return std::isnan(prev) ? atr.back() : prev;
  } catch (const std::exception&) {
    return 0.0;
  }
}

}  // namespace

Value classify_volume_price_anomaly(const Frame& df, const AnomalyOptions& options) {
  // The table goes through DatedBars before classifying. detail::classify_anomaly reads rows only
  // by position and treats the last row as the newest bar.
  const DatedBars bars(df);
  return detail::classify_anomaly(bars, options);
}

Value detail::classify_anomaly(const Frame& df, const AnomalyOptions& options) {
  const SetupRadarProfile& cfg = options.cfg != nullptr ? *options.cfg : DEFAULT_RADAR_PROFILE;
  // The neutral values are z 0, percentile 50, range/ATR 1 and body 0.5.
  if (df.rows() < kMinRows) return anomaly_map("NONE", 0.0, 50.0, 1.0, 0.5);

  const std::span<const double> close = df.values("close");
  const std::span<const double> open = df.values("open");
  const std::span<const double> high = df.values("high");
  const std::span<const double> low = df.values("low");
  const std::span<const double> vol = df.values("volume");
  const std::size_t n = close.size();
  // At least 10 rows are present here, so close[n - 2] below always exists.
  const double c = close[n - 1], o = open[n - 1], h = high[n - 1], l = low[n - 1], v = vol[n - 1];

  // The range is floored so a bar with high equal to low still divides cleanly. The body and
  // shadow ratios all divide by it.
  const double range = std::max(h - l, 0.000001);
  const double upper_shadow = std::max(h - std::max(c, o), 0.0);
  const double lower_shadow = std::max(std::min(c, o) - l, 0.0);

  const double zscore = volume_zscore(vol, cfg.vol_daily_window);

  // The percentile counts volumes at or below the last one, the last itself included, so it lies
  // in (0, 100]. With 40 rows and the lowest last volume it is 1 / 40 = 2.5.
  const std::size_t k = std::min(n, kPercentileBars);
  const auto recent = vol.subspan(n - k);
  const double percentile =
      static_cast<double>(std::count_if(recent.begin(), recent.end(), [v](double x) { return x <= v; })) /
      static_cast<double>(k) * 100.0;

  const double pc = close[n - 2];
  const double true_range = std::max({h - l, std::abs(h - pc), std::abs(l - pc)});
  const double atr = previous_atr(high, low, close);
  // Without a usable ATR the ratio falls back to 1.0, a normal range.
  const double range_atr = atr > 0.000001 ? true_range / atr : 1.0;

  const double vr = options.vol_ratio;
  const double chg = options.change_pct;
  const double dist = options.dist_to_ema20;

  // A dry-up needs a low z-score or a low ratio, and in both cases a percentile of 15 or less.
  const bool dry_up = (zscore <= cfg.anomaly_dry_up_zscore || vr <= cfg.anomaly_dry_up_ratio) && percentile <= 15.0;

  // With fewer than 11 rows the prior high is the last close itself, so the close test of the
  // breakout always passes. A NaN among the prior closes makes the prior high NaN, which fails
  // that test.
  double prior_high = c;
  if (n >= kPriorHighBars + 1) {
    const auto prior = close.subspan(n - 1 - kPriorHighBars, kPriorHighBars);
    prior_high = prior[0];
    for (double x : prior) prior_high = std::isnan(x) || std::isnan(prior_high) ? kNaN : std::max(prior_high, x);
  }

  const double body_ratio = std::abs(c - o) / range;
  const double lower_ratio = lower_shadow / range;
  const double upper_ratio = upper_shadow / range;

  // Heavy volume holds by z-score alone or by a ratio of at least 1.1 x min_vol_ratio.
  const bool heavy = zscore >= cfg.anomaly_zscore_threshold || vr >= cfg.min_vol_ratio * 1.1;
  // The 0.995 tolerance lets a close slightly under the prior high count. Close 199 against a
  // prior high of 200 passes exactly.
  const bool breakout = heavy && chg >= 1.5 && c > o && body_ratio >= 0.5 && range_atr >= cfg.anomaly_atr_expansion_min &&
                        c >= prior_high * 0.995;
  const std::string& os = options.oversold_status;
  const bool oversold = os == "TRIGGERED" || os == "WAITING_DAILY" || os == "OVERSOLD_ALERT";
  const bool stopping = heavy && (dist <= -0.035 || oversold) && (lower_ratio >= 0.38 || (c > o && lower_ratio >= 0.25));
  const std::string& side = options.side_state_code;
  const bool high_position = dist >= 0.035 || ((side == "RIGHT_ACTIVE" || side == "RIGHT_EXTENDED") && dist >= 0.02);
  const bool churning =
      heavy && high_position && std::abs(chg) <= 0.8 && (upper_ratio >= 0.38 || (c < o && body_ratio >= 0.5));
  const bool panic = heavy && chg <= -1.8 && c < o && lower_ratio <= 0.25 && body_ratio >= 0.55;

  // Each of these tests is checked in priority order and the first true one wins. Churning beats
  // panic, panic beats stopping, and stopping beats a breakout on the same bar. Dry-up and a plain
  // surge come last.
  std::string_view code = "NONE";
  if (churning) code = "CHURNING_STAGNATION";
  else if (panic) code = "PANIC_BREAKDOWN";
  else if (stopping) code = "STOPPING_VOLUME";
  else if (breakout) code = "BREAKOUT_EXPANSION";
  else if (dry_up) code = "VOLUME_DRY_UP";
  else if (vr >= cfg.min_vol_ratio) code = "REGULAR_SURGE";
  return anomaly_map(code, zscore, percentile, range_atr, body_ratio);
}

}  // namespace velora::setup_radar
