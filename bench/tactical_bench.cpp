// The tactical setup scan on daily bars: up to ten years (2520 sessions), with the bottom
// reversal's own oversold check (the caller brings no score) and without it (the caller's score
// qualifies), at three lengths to show the cost grows with the bars.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>

#include "velora/core/frame.hpp"
#include "velora/tactical_setups.hpp"

#include "synthetic_bars.hpp"

namespace {

const velora::Frame& bars(std::size_t n) {
  static std::map<std::size_t, velora::Frame> cache;
  auto it = cache.find(n);
  if (it == cache.end())
    it = cache.emplace(n, bench_bars::daily_walk(n, {.seed = 20240611, .with_amount = true})).first;
  return it->second;
}

void run(benchmark::State& state, double oversold_score) {
  const velora::Frame& df = bars(static_cast<std::size_t>(state.range(0)));
  std::size_t signals = 0;
  for (auto _ : state) {
    auto out = velora::tactical_setups::scan_tactical_setups(df, {.symbol = "510300", .oversold_score = oversold_score});
    signals = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(state.range(0));
  state.counters["signals"] = static_cast<double>(signals);
}

void BM_TacticalScanWithOversoldCheck(benchmark::State& state) { run(state, 0.0); }
void BM_TacticalScanDetectorsOnly(benchmark::State& state) { run(state, 3.0); }

}  // namespace

BENCHMARK(BM_TacticalScanWithOversoldCheck)->Arg(630)->Arg(1260)->Arg(2520)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TacticalScanDetectorsOnly)->Arg(630)->Arg(1260)->Arg(2520)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
