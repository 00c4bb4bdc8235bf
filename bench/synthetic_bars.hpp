#pragma once
// Daily bars for the benchmarks: a seeded random walk with realistic candles and volume on
// weekdays from 2015-01-05, so every program measures on the same kind of table.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"

namespace bench_bars {

struct Walk {
  std::uint64_t seed = 20240601;
  double drift = 0.0003;       // mean daily log return
  double volatility = 0.013;   // daily log-return deviation
  bool with_amount = false;    // add "amount" = volume x close
};

inline velora::Frame daily_walk(std::size_t n, const Walk& walk) {
  std::mt19937_64 rng(walk.seed);
  std::normal_distribution<double> step(walk.drift, walk.volatility);
  std::normal_distribution<double> wick(0.0, 0.004);
  std::lognormal_distribution<double> vol(18.0, 0.35);
  std::vector<velora::Timestamp> dates;
  std::vector<double> o(n), h(n), l(n), c(n), v(n), a(n);
  velora::Timestamp day = velora::time::parse_date("2015-01-05");
  double price = 3.0;
  for (std::size_t i = 0; i < n; ++i) {
    while (velora::time::weekday(day) >= 5) day += std::chrono::days(1);
    dates.push_back(day);
    day += std::chrono::days(1);
    const double open = price * (1.0 + wick(rng));
    price *= std::exp(step(rng));
    o[i] = open;
    c[i] = price;
    h[i] = std::max(open, price) * (1.0 + std::abs(wick(rng)));
    l[i] = std::min(open, price) * (1.0 - std::abs(wick(rng)));
    v[i] = vol(rng);
    a[i] = v[i] * price;
  }
  velora::Frame f(velora::Index::times(std::move(dates)),
                  {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
  if (walk.with_amount) f.set("amount", std::move(a));
  return f;
}

}  // namespace bench_bars
