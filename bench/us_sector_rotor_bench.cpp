// The US sector rotation backtest: a synthetic pool of 10, 20 or 40 random-walk ETFs over ten
// years of daily bars (2,520) against a synthetic benchmark, rebalancing every 10 bars and
// every bar; and the sample's eleven sector ETFs under 20 tickers against SPY (2018 on).
// A plain bar costs the fills and stops of the held positions; a rebalance bar one snapshot,
// a few passes over each ETF's closes to the date, so twice the ETFs should take about twice
// the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "synthetic_bars.hpp"
#include "velora/core/frame.hpp"
#include "velora/us_sector_rotor.hpp"

namespace {

namespace usr = velora::us_sector_rotor;

struct Pool {
  velora::Frame bench;
  usr::UniverseDfs dfs;
  std::vector<std::string> symbols;
};

const Pool& synthetic(std::size_t etfs) {
  static std::vector<std::unique_ptr<Pool>> cache(64);
  auto& slot = cache.at(etfs);
  if (!slot) {
    slot = std::make_unique<Pool>();
    slot->bench = bench_bars::daily_walk(2520, {.seed = 1});
    for (std::uint64_t k = 0; k < etfs; ++k) {
      const std::string ticker = "ETF" + std::to_string(k);
      slot->dfs.set(ticker, std::make_shared<const velora::Frame>(bench_bars::daily_walk(2520, {.seed = 100 + k})));
      slot->symbols.push_back(ticker);
    }
  }
  return *slot;
}

const Pool& sample() {
  static const Pool p = [] {
    Pool out;
    const std::string dir = std::string(VELORA_SOURCE_DIR) + "/data/sample/bars/us.";
    out.bench = velora::Frame::read_csv(dir + "SPY.csv");
    const char* sectors[] = {"XLK", "XLF", "XLE", "XLV", "XLY", "XLP", "XLI", "XLU", "XLB", "XLRE", "XLC"};
    std::vector<std::shared_ptr<const velora::Frame>> tables;
    for (const char* s : sectors) tables.push_back(std::make_shared<const velora::Frame>(velora::Frame::read_csv(dir + s + ".csv")));
    for (std::size_t k = 0; k < 20; ++k) {
      const std::string ticker = std::string(sectors[k % 11]) + (k < 11 ? "" : "_2");
      out.dfs.set(ticker, tables[k % 11]);
      out.symbols.push_back(ticker);
    }
    return out;
  }();
  return p;
}

void run(benchmark::State& state, const Pool& p, std::int64_t interval, const char* start) {
  for (auto _ : state) {
    auto r = usr::run_us_sector_rotor_backtest(p.dfs, p.bench, p.symbols,
                                               {.start_date = start, .rebalance_interval_days = interval});
    benchmark::DoNotOptimize(r);
  }
  state.counters["bars"] = static_cast<double>(p.bench.rows());
}

// Args: ETFs, rebalance interval.
void BM_SyntheticPool(benchmark::State& state) {
  run(state, synthetic(static_cast<std::size_t>(state.range(0))), state.range(1), "2015-01-01");
}
BENCHMARK(BM_SyntheticPool)
    ->Args({10, 10})->Args({20, 10})->Args({40, 10})
    ->Args({10, 1})->Args({20, 1})->Args({40, 1})
    ->Unit(benchmark::kMillisecond);

// Arg: rebalance interval.
void BM_SampleSectors20(benchmark::State& state) { run(state, sample(), state.range(0), "2018-01-01"); }
BENCHMARK(BM_SampleSectors20)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
