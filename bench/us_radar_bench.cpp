// The US opportunity radar on the 20 sample US ETFs (data/sample/bars, about 2,170 daily bars
// each) against SPY with SHY as cash: the daily pool scan, the weekly scan through the unified
// entry (resampling included), and one item. The pool and the history are scaled (copies of
// the pool under other tickers; the last half of each table) to show the cost linear in both.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/us_setup_radar.hpp"

namespace {

namespace usr = velora::us_setup_radar;
using velora::Frame;

const std::vector<std::string> kSymbols = {"SPY", "QQQ", "IWM", "DIA", "TLT", "IEF", "BIL", "SHY", "GLD", "XLK",
                                           "XLF", "XLE", "XLV", "XLY", "XLP", "XLI", "XLU", "XLB", "XLRE", "XLC"};

Frame load(const std::string& symbol) {
  return Frame::read_csv(std::string(VELORA_SOURCE_DIR) + "/data/sample/bars/us." + symbol + ".csv");
}

// The sample, whole or its last `share` of rows, with the pool repeated `copies` times.
struct Sample {
  Sample(std::size_t copies, double share) {
    for (const auto& s : kSymbols) {
      const Frame f = load(s);
      const auto rows = static_cast<std::size_t>(static_cast<double>(f.rows()) * share);
      tables.push_back(std::make_shared<const Frame>(f.tail(rows)));
    }
    bench = *tables[0];
    cash = *tables[7];
    for (std::size_t k = 0; k < copies; ++k)
      for (std::size_t i = 0; i < kSymbols.size(); ++i)
        pool.emplace_back(k == 0 ? kSymbols[i] : kSymbols[i] + "_" + std::to_string(k), tables[i]);
    for (const auto& t : tables) bars += static_cast<std::int64_t>(t->rows());
    bars *= static_cast<std::int64_t>(copies);
  }
  std::vector<std::shared_ptr<const Frame>> tables;
  Frame bench, cash;
  usr::RotationPool pool;
  std::int64_t bars = 0;
};

// range(0): pool copies; range(1): percent of the history kept.
void BM_DailyScan(benchmark::State& state) {
  const Sample s(static_cast<std::size_t>(state.range(0)), static_cast<double>(state.range(1)) / 100.0);
  for (auto _ : state) {
    auto summary = usr::analyze_us_setup_radar(s.pool, s.bench, &s.cash);
    benchmark::DoNotOptimize(summary);
  }
  state.SetItemsProcessed(state.iterations() * s.bars);
}
BENCHMARK(BM_DailyScan)->Args({1, 100})->Args({2, 100})->Args({1, 50})->Unit(benchmark::kMillisecond);

void BM_WeeklyScan(benchmark::State& state) {
  const Sample s(static_cast<std::size_t>(state.range(0)), static_cast<double>(state.range(1)) / 100.0);
  for (auto _ : state) {
    auto summary = usr::analyze_us_radar(s.pool, s.bench, &s.cash, nullptr, "W");
    benchmark::DoNotOptimize(summary);
  }
  state.SetItemsProcessed(state.iterations() * s.bars);
}
BENCHMARK(BM_WeeklyScan)->Args({1, 100})->Args({2, 100})->Args({1, 50})->Unit(benchmark::kMillisecond);

void BM_Item(benchmark::State& state) {
  const Sample s(1, static_cast<double>(state.range(0)) / 100.0);
  for (auto _ : state) {
    auto item = usr::evaluate_us_opportunity_item("XLK", *s.tables[9], s.bench);
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.tables[9]->rows()));
}
BENCHMARK(BM_Item)->Arg(100)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
