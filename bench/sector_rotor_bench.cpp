// The sector rotation over the sample's 15 A-share ETFs (510300 as benchmark, the other 14 as
// the pool): one engine evaluation on the last date with five years of bars; the backtest
// over five years (2020 on, trading from 2020-04-01); and the per-date walk, which cuts every
// table at every date and recomputes relative strength and signals, over one year for the
// ratio. The Years argument scales the calendar to check how the walks grow with it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/sector_rotor.hpp"
#include "velora/sector_rotor/internal.hpp"

namespace {

namespace sr = velora::sector_rotor;

const char* const kPool[] = {"sh.510050", "sh.510500", "sh.512010", "sh.512100", "sh.512480", "sh.512800", "sh.512880",
                             "sh.513100", "sh.515030", "sh.515220", "sh.518880", "sh.588000", "sz.159915", "sz.159949"};

struct Market {
  std::shared_ptr<const velora::Frame> bench;
  sr::UniverseDfs dfs;
  std::vector<std::string> symbols;
};

std::shared_ptr<const velora::Frame> load(const std::string& code) {
  const auto f = velora::Frame::read_csv(std::string(VELORA_SOURCE_DIR) + "/data/sample/bars/" + code + ".csv");
  return std::make_shared<const velora::Frame>(
      f.loc_range(velora::time::make_date(2020, 1, 1), f.index().timestamps().back()));
}

const Market& market() {
  static const Market m = [] {
    Market out;
    out.bench = load("sh.510300");
    for (const char* c : kPool) {
      const std::string code = std::string(c).substr(3);
      out.dfs[code] = load(c);
      out.symbols.push_back(code);
    }
    return out;
  }();
  return m;
}

// The benchmark cut to about `years` years from 2020.
velora::Frame calendar(double years) {
  const auto& b = *market().bench;
  return b.head(std::min<std::size_t>(b.rows(), static_cast<std::size_t>(years * 243)));
}

void BM_EvaluateUniverse(benchmark::State& state) {
  const Market& m = market();
  for (auto _ : state) {
    sr::SectorRotorEngine engine(m.symbols);
    benchmark::DoNotOptimize(engine.evaluate_universe(m.dfs, m.bench.get(), -1));
  }
}
BENCHMARK(BM_EvaluateUniverse)->Unit(benchmark::kMillisecond);

void walk(benchmark::State& state, sr::detail::Walk how) {
  const Market& m = market();
  const velora::Frame bench = calendar(static_cast<double>(state.range(0)));
  const sr::BacktestOptions opt{.start_date = "2020-04-01"};
  std::int64_t trades = 0;
  for (auto _ : state) {
    const velora::Value r = sr::detail::run_backtest(m.dfs, &bench, m.symbols, opt, {.walk = how});
    trades = r["total_trades"].get<std::int64_t>();
  }
  state.counters["days"] = static_cast<double>(bench.rows());
  state.counters["trades"] = static_cast<double>(trades);
}

void BM_Backtest(benchmark::State& state) { walk(state, sr::detail::Walk::Fast); }
BENCHMARK(BM_Backtest)->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_BacktestPerDate(benchmark::State& state) { walk(state, sr::detail::Walk::PerDate); }
BENCHMARK(BM_BacktestPerDate)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
