#pragma once
// Small bar tables for the US radar tests: closes given, the rest derived so that each rule
// can be steered from the closes and the last bar alone.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/us_regime.hpp"

namespace velora::us_radar_testing {

// open = the previous close (the first: its own close), high / low one `spread` beyond the
// body, volume 1e6; weekday dates from `first`, or Fridays when `weekly`.
inline Frame bars(const std::vector<double>& close, const char* first = "2019-01-01", double spread = 1.0,
                  bool weekly = false) {
  const std::size_t n = close.size();
  std::vector<double> open(n), high(n), low(n), volume(n, 1e6);
  for (std::size_t i = 0; i < n; ++i) {
    open[i] = i == 0 ? close[i] : close[i - 1];
    high[i] = std::max(open[i], close[i]) + spread;
    low[i] = std::min(open[i], close[i]) - spread;
  }
  Index index = weekly ? Index(testing::dates_from(first, n, 7)) : Index(testing::weekdays_from(first, n));
  return Frame(std::move(index), {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
}

// a + step * i for i in [0, n).
inline std::vector<double> line(std::size_t n, double a, double step) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = a + step * static_cast<double>(i);
  return out;
}

// A constant benchmark on the same dates as `df`.
inline Frame flat_benchmark(const Frame& df, double level = 100.0) {
  return Frame(df.index(), {{"close", std::vector<double>(df.rows(), level)}});
}

inline us_regime::USRegimeSnapshot snapshot(us_regime::USMarketRegime regime, std::string date = "2020-01-01") {
  return us_regime::USRegimeSnapshot(std::move(date), regime, 100.0, 90.0, true, 0.1, 0.02, true, 0.01, 0.0, 5.0,
                                     1.0);
}

// Independent references: the last n-window simple mean, and an SMA-seeded EMA.
inline double mean_last(std::span<const double> x, std::size_t w) {
  double s = 0.0;
  for (std::size_t i = x.size() - w; i < x.size(); ++i) s += x[i];
  return s / static_cast<double>(w);
}
inline double ema_last(std::span<const double> x, std::size_t p) {
  double e = 0.0;
  for (std::size_t i = 0; i < p; ++i) e += x[i];
  e /= static_cast<double>(p);
  const double a = 2.0 / (static_cast<double>(p) + 1.0);
  for (std::size_t i = p; i < x.size(); ++i) e = a * x[i] + (1.0 - a) * e;
  return e;
}
// Position of the last close/benchmark ratio in the range of the last w ratios, percent.
inline double range_position(const std::vector<double>& c, const std::vector<double>& b, std::size_t w) {
  double lo = 1e300, hi = -1e300;
  for (std::size_t i = c.size() - w; i < c.size(); ++i) {
    lo = std::min(lo, c[i] / b[i]);
    hi = std::max(hi, c[i] / b[i]);
  }
  return (c.back() / b.back() - lo) / std::max(hi - lo, 1e-6) * 100.0;
}

}  // namespace velora::us_radar_testing
