// Radar report statistics on 100,000 forward outcomes of 20,000 events: the statistics of
// the whole list, the five stratified summaries and the in-sample / out-of-sample split.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "velora/radar_digest.hpp"

namespace {

namespace rd = velora::radar_digest;

// Each event carries five outcomes, one per horizon and joined to it by event_id, so the 20,000
// events give the 100,000 outcomes.
struct Study {
  std::vector<rd::RadarEvent> events;
  std::vector<rd::RadarForwardOutcome> outcomes;
};

const Study& study() {
  // Built once, on the first call, from a fixed seed (7), so every run and every benchmark reads
  // the same study, and the build stays outside the timed loops.
  static const Study s = [] {
    Study out;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> ret(0.002, 0.03);
    std::uniform_real_distribution<double> score(-1.0, 9.0);
    const char* states[] = {"SUPER_TREND", "MOMENTUM_LEADER", "PULLBACK_BUY", "DEFENSIVE_HOLD"};
    const char* tiers[] = {"L1", "L2", "L3", "NONE"};
    const char* regimes[] = {"RISK_ON", "NEUTRAL", "RISK_OFF"};
    const int horizons[] = {1, 5, 10, 20, 60};
    for (int i = 0; i < 20000; ++i) {
      rd::RadarEvent e;
      // The id mixes one of forty symbol numbers (i % 40) with the event number i, so each id is
      // unique while symbols repeat.
      e.event_id = "us:X" + std::to_string(i % 40) + ":" + std::to_string(i);
      // Dates cycle over ten years, for example i = 13 gives 2018-06-15, which gives the in-sample
      // / out-of-sample split years on both sides.
      e.signal_date = std::to_string(2015 + i % 10) + "-06-15";
      e.radar_state = states[i % 4];
      // The tier changes every fourth event while the state changes each event, so every state
      // meets every tier; for example i = 5 is MOMENTUM_LEADER, L2, RISK_OFF.
      e.signal_tier = tiers[(i / 4) % 4];
      e.market_regime = regimes[i % 3];
      e.tech_score = score(rng);
      for (int h : horizons) {
        rd::RadarForwardOutcome o;
        o.event_id = e.event_id;
        o.horizon = h;
        o.forward_return = ret(rng);
        // The favourable excursion always lies 0.01 above the absolute return, and the adverse one
        // is fixed.
        o.mfe = std::abs(o.forward_return) + 0.01;
        o.mae = -0.01;
        // Every fifth event (i % 5 == 0) keeps a default excess return and every third keeps a
        // default invalidation flag; the flag is set true only when i is a multiple of 7 but not
        // of 3, for example i = 7.
        if (i % 5) o.excess_return = o.forward_return - 0.001;
        if (i % 3) o.invalidated_first = (i % 7) == 0;
        out.outcomes.push_back(std::move(o));
      }
      out.events.push_back(std::move(e));
    }
    return out;
  }();
  return s;
}

void BM_aggregate(benchmark::State& state) {
  const Study& s = study();
  for (auto _ : state) benchmark::DoNotOptimize(rd::aggregate_radar_outcomes(s.outcomes));
}
BENCHMARK(BM_aggregate)->Unit(benchmark::kMillisecond);

void BM_stratified_summaries(benchmark::State& state) {
  const Study& s = study();
  for (auto _ : state) benchmark::DoNotOptimize(rd::compute_stratified_summaries(s.events, s.outcomes));
}
BENCHMARK(BM_stratified_summaries)->Unit(benchmark::kMillisecond);

void BM_split(benchmark::State& state) {
  const Study& s = study();
  for (auto _ : state) benchmark::DoNotOptimize(rd::split_is_oos(s.events, s.outcomes));
}
BENCHMARK(BM_split)->Unit(benchmark::kMillisecond);

}  // namespace
