#pragma once
// A synthetic US sector pool for the rotation and portfolio benchmarks: 20 random-walk ETFs
// of ten years of daily bars, a benchmark and a quiet cash ETF, all on one calendar.
#include <cstdint>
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
  std::vector<velora::Frame> tables;
  velora::us_playbook::RotationPool pool;

  UsSectorPool() {
    tables.reserve(kEtfs);
    for (std::uint64_t k = 0; k < kEtfs; ++k) tables.push_back(daily_walk(kBars, {.seed = 100 + k}));
    for (std::size_t k = 0; k < tables.size(); ++k) pool.emplace_back("ETF" + std::to_string(k), &tables[k]);
  }
};

}  // namespace bench_bars
