// The US reversion scan over 2,500 and 10,000 daily bars, with a macro series computed from a
// second walk (benchmark closes, regime, temperature). Linear in bars: four times the history
// should take about four times as long. The per-bar entry score over its prefix is measured
// beside it, at the last bar, to show what the scan avoids by reading per-run indicators.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "synthetic_bars.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"

namespace {

namespace urp = velora::us_reversion_pair;

void BM_ReversionScan(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const velora::Frame bars = bench_bars::daily_walk(n, {.seed = 11, .drift = 0.0002, .volatility = 0.016});
  const velora::Frame spy = bench_bars::daily_walk(n, {.seed = 12});
  const auto macro = std::make_shared<const velora::Frame>(velora::us_regime::compute_us_regime_series(spy));
  std::size_t trades = 0;
  for (auto _ : state) {
    const urp::ReversionScanResult r =
        urp::generate_us_reversion_pair_signals(bars, "QQQ", {.macro_series = macro, .min_score_threshold = 4.0});
    trades = r.trades.size();
    benchmark::DoNotOptimize(r.signals.data());
  }
  state.counters["trades"] = static_cast<double>(trades);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReversionScan)->Arg(2500)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_ScoreDailyEntryLastBar(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const velora::Frame bars = bench_bars::daily_walk(n, {.seed = 11});
  const auto &o = bars.values("open"), &h = bars.values("high"), &l = bars.values("low"), &c = bars.values("close"),
             &v = bars.values("volume");
  for (auto _ : state) {
    const urp::EntryScore s = urp::score_daily_entry(o, h, l, c, v, static_cast<std::int64_t>(n - 1));
    benchmark::DoNotOptimize(s.score);
  }
}
BENCHMARK(BM_ScoreDailyEntryLastBar)->Arg(2500)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
