#pragma once
// A synthetic US sector pool for the rotation and portfolio benchmarks: 20 random-walk ETFs
// of ten years of daily bars, a benchmark and a quiet cash ETF, all on one calendar.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "synthetic_bars.hpp"
#include "velora/us_playbook.hpp"

namespace bench_bars {

struct UsSectorPool {
  static constexpr std::size_t kBars = 2520;
  static constexpr std::size_t kEtfs = 20;

  velora::Frame bench = daily_walk(kBars, {.seed = 1});
  velora::Frame cash = daily_walk(kBars, {.seed = 2, .drift = 0.0001, .volatility = 0.001});
  std::shared_ptr<const velora::Frame> shared_cash = std::make_shared<const velora::Frame>(cash);
  velora::us_playbook::RotationPool pool;

  UsSectorPool() {
    pool.reserve(kEtfs);
    for (std::uint64_t k = 0; k < kEtfs; ++k)
      pool.emplace_back("ETF" + std::to_string(k),
                        std::make_shared<const velora::Frame>(daily_walk(kBars, {.seed = 100 + k})));
  }
};

}  // namespace bench_bars
