// The dual-core backtest over 2,500 and 10,000 daily bars: a technology ETF against a
// benchmark walk, with a macro series whose temperature swings through fear and greed.
// Linear in bars: four times the history should take about four times as long.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "synthetic_bars.hpp"
#include "velora/core/frame.hpp"
#include "velora/us_reversion_pair.hpp"

namespace {

namespace urp = velora::us_reversion_pair;

struct Inputs {
  velora::Frame bars, bench, macro;
};

Inputs inputs(std::size_t n) {
  Inputs in;
  in.bars = bench_bars::daily_walk(n, {.seed = 7, .drift = 0.0004, .volatility = 0.018});
  in.bench = bench_bars::daily_walk(n, {.seed = 11, .drift = 0.0003, .volatility = 0.011});
  in.macro = velora::Frame(in.bars.index());
  std::vector<double> temp(n);
  std::vector<std::string> regime(n);
  for (std::size_t i = 0; i < n; ++i) {
    temp[i] = 50.0 + 40.0 * std::sin(static_cast<double>(i) / 45.0);
    regime[i] = temp[i] < 15.0 ? "VOL_PANIC" : temp[i] < 30.0 ? "RISK_OFF" : "RISK_ON";
  }
  in.macro.set("macro_temp", std::move(temp));
  in.macro.set_text("regime", std::move(regime));
  return in;
}

void BM_DualCore(benchmark::State& state) {
  const Inputs in = inputs(static_cast<std::size_t>(state.range(0)));
  const urp::USDualCoreOptions opt{.symbol = "XLK",
                                   .macro_series = std::make_shared<const velora::Frame>(in.macro),
                                   .benchmark_df = std::make_shared<const velora::Frame>(in.bench)};
  std::size_t trades = 0;
  for (auto _ : state) {
    auto r = urp::run_us_dual_core_strategy(in.bars, opt);
    trades = r.trades.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["trades"] = static_cast<double>(trades);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DualCore)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
