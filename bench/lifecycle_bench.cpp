// The opportunity lifecycle: one derivation on ten years of daily bars (with the real radar,
// and with a fixed radar answer to isolate the lifecycle's own work), the pool scan into a
// book, and the day-by-day replay of the sample A-share pool (with the real services, and
// with scripted ones to isolate the replay's own work).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/synthetic_bars.hpp"
#include "qfeed/qfeed.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_lifecycle.hpp"

namespace {

namespace sl = velora::setup_lifecycle;

// The sample A-share ETFs, 510300 first, each cut to the same last 250 trading days.
const sl::Pool& sample_pool() {
  static const sl::Pool pool = [] {
    const char* codes[] = {"510300", "510050", "510500", "512010", "512100", "512480", "512800", "512880",
                           "513100", "515030", "515220", "518880", "588000", "159915", "159949"};
    sl::Pool p;
    for (const char* code : codes) {
      auto bars = qfeed::get_any_ohlc(code);
      if (!bars || bars->rows() < 250) continue;
      p.push_back({code, {code, std::make_shared<const velora::Frame>(bars->tail(250))}});
    }
    return p;
  }();
  return pool;
}

const velora::Frame& ten_years() {
  static const velora::Frame df = bench_bars::daily_walk(2520, {});
  return df;
}

// A radar that answers at once: what is left is the lifecycle's own work.
sl::LifecycleServices fixed_radar() {
  auto s = sl::real_lifecycle_services();
  s.evaluate_radar_item = [](const velora::Frame&, const sl::RadarRequest&) {
    return velora::Value{{"tech_score", 5.0}, {"vol_ratio", 1.1}, {"change_pct", 0.4}};
  };
  return s;
}

void BM_TrackLifecycle_TenYears(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sl::track_setup_lifecycle(ten_years(), {.symbol = "510300"}));
}
BENCHMARK(BM_TrackLifecycle_TenYears)->Unit(benchmark::kMillisecond);

void BM_TrackLifecycle_TenYears_OwnWork(benchmark::State& state) {
  const auto services = fixed_radar();
  for (auto _ : state)
    benchmark::DoNotOptimize(sl::track_setup_lifecycle(ten_years(), {.symbol = "510300"}, services));
}
BENCHMARK(BM_TrackLifecycle_TenYears_OwnWork)->Unit(benchmark::kMillisecond);

// Books linear in symbols: the first k symbols of the pool.
void BM_ScanAndTrack_SamplePool(benchmark::State& state) {
  const auto& full = sample_pool();
  const sl::Pool pool(full.begin(), full.begin() + std::min<std::ptrdiff_t>(state.range(0), full.size()));
  for (auto _ : state) benchmark::DoNotOptimize(sl::scan_and_track_opportunities(pool));
  state.SetComplexityN(static_cast<std::int64_t>(pool.size()));
}
BENCHMARK(BM_ScanAndTrack_SamplePool)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond);

void BM_Replay_SamplePool(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sl::replay_opportunity_pool(sample_pool(), {.track_days = state.range(0)}));
}
BENCHMARK(BM_Replay_SamplePool)->Arg(7)->Arg(30)->Unit(benchmark::kMillisecond);

// The replay with a scan, gate and derivation that cost nothing: its cuts, counters, events
// and book alone. The gate admits every symbol of the day pool on the first day.
void BM_Replay_SamplePool_OwnWork(benchmark::State& state) {
  sl::ReplayServices services;
  auto items = std::make_shared<std::vector<velora::setup_radar::SetupRadarItem>>();
  for (const auto& [symbol, entry] : sample_pool()) items->emplace_back(symbol, entry.name);
  services.scan = [](const sl::Pool& day, const velora::setup_lifecycle_replay::ScanRequest&) {
    velora::setup_radar::SetupRadarDigest d;
    d.as_of_date = day.front().second.df->index().label_text(day.front().second.df->rows() - 1);
    return d;
  };
  services.gate = [items](const velora::setup_radar::SetupRadarDigest&, const sl::Pool&, std::int64_t) {
    std::vector<sl::Admission> out;
    for (auto& item : *items) out.push_back({item, ""});
    return out;
  };
  services.derive = [](const velora::Frame& df, const sl::LifecycleOptions& o) {
    sl::TrackedItemFields f;
    f.current_price = df.values("close").back();
    return sl::TrackedOpportunityItem(o.symbol, o.name, f);
  };
  for (auto _ : state)
    benchmark::DoNotOptimize(sl::replay_opportunity_pool(sample_pool(), {.track_days = state.range(0)}, services));
}
BENCHMARK(BM_Replay_SamplePool_OwnWork)->Arg(7)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace
