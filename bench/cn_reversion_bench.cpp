// The reversion simulation over ten years of daily bars (2520 sessions) against the reference
// replay: the day-T signal called on every prefix of the same bars, with the position facts
// and closed trades the simulation handed the engine at that bar. The simulation computes the
// daily indicators and candle scans once and grows the weekly bars; the replay recomputes
// everything per bar. Compare the two times for the speed-up.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "velora/cn_reversion.hpp"
#include "velora/cn_reversion/sim.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

#include "synthetic_bars.hpp"

namespace {

namespace cr = velora::cn_reversion;

const velora::Frame& bars() {
  static const velora::Frame f =
      bench_bars::daily_walk(2520, {.seed = 20240611, .drift = 0.0001, .volatility = 0.016});
  return f;
}

velora::NamedArgs run_args() {
  velora::NamedArgs a;
  a.set("symbol", "510300").set("start_date", "2015-01-01");
  return a;
}

// The facts of each decision of one run, for the replay.
struct Fact {
  std::size_t bar;
  cr::detail::Holding position;
  std::size_t trades;
};

struct Recorded {
  std::vector<Fact> facts;
  velora::Value trades;
};

const Recorded& recorded() {
  static const Recorded r = [] {
    Recorded out;
    const cr::detail::DecisionObserver obs = [&](const cr::detail::DecisionView& v) {
      out.facts.push_back({v.bar, v.position, v.trades.size()});
    };
    const auto result = cr::detail::simulate(bars(), cr::detail::sim_params(run_args()), &obs);
    out.trades = result.trades();
    return out;
  }();
  return r;
}

void BM_ReversionSimulation(benchmark::State& state) {
  std::int64_t trades = 0;
  for (auto _ : state) {
    const auto r = cr::run_cn_reversion_simulation(bars(), run_args());
    benchmark::DoNotOptimize(r);
    trades = r.total_trades();
  }
  state.SetLabel(std::to_string(trades) + " trades");
}

void BM_ReversionReferenceReplay(benchmark::State& state) {
  const Recorded& rec = recorded();
  for (auto _ : state) {
    for (const Fact& f : rec.facts) {
      const velora::Frame prefix = bars().head(f.bar + 1);
      velora::Value history = velora::Value::array();
      for (std::size_t k = 0; k < f.trades; ++k) history.push_back(rec.trades[k]);
      velora::NamedArgs call;
      call.set("symbol", "510300")
          .set("is_holding", f.position.is_holding)
          .set("entry_price", f.position.entry_price)
          .set("holding_stage", f.position.holding_stage)
          .set("holding_weeks", f.position.holding_weeks)
          .set("current_stop_loss", f.position.current_stop_loss)
          .set("trade_history", history);
      auto sig = cr::get_cn_reversion_signal(prefix, call);
      benchmark::DoNotOptimize(sig);
    }
  }
  state.SetLabel(std::to_string(rec.facts.size()) + " decisions");
}

}  // namespace

BENCHMARK(BM_ReversionSimulation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReversionReferenceReplay)->Unit(benchmark::kMillisecond)->Iterations(2);
