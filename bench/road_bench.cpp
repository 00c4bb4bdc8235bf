// Whole roads over 1x, 4x and 16x of ten years of daily bars (2,520 rows), with the default
// allocator: the weekly trend evaluation, the core module's right-side state (last bar and
// per-bar form), the adaptive trend decision and the daily US macro regime series.
//
// The long tables chain the real bars of data/sample: the sample is replayed forwards, then
// backwards, then forwards again (so prices join without rescaling), on consecutive weekdays.
// Time per call should grow in step with the rows: the ratio of two sizes four times apart
// belongs near 4.
//
// Measure one road per process (--benchmark_filter='^BM_weekly_tide/'): glibc raises its
// mmap and trim thresholds to the largest mmapped block freed so far, so a road that frees a
// big block leaves every road run after it in the same process keeping its freed memory, and
// their figures then say more about the order of the runs than about the roads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "velora/_basis.hpp"
#include "velora/adaptrend.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/us_regime.hpp"
#include "velora/weekly_tide.hpp"

namespace {

using velora::Frame;
using velora::Timestamp;

constexpr std::size_t kTenYears = 2520;

// n consecutive weekdays from 1950-01-02 (a Monday).
std::vector<Timestamp> weekdays(std::size_t n) {
  std::vector<Timestamp> out;
  out.reserve(n);
  Timestamp day = velora::time::make_date(1950, 1, 2);
  while (out.size() < n) {
    if (velora::time::weekday(day) < 5) out.push_back(day);
    day = velora::time::add_days(day, 1);
  }
  return out;
}

// The sample file's columns replayed to n rows (forwards, backwards, forwards ...).
Frame chained(const std::string& symbol, std::size_t n) {
  const Frame src = Frame::read_csv(std::filesystem::path(VELORA_SOURCE_DIR) / "data/sample/bars" / (symbol + ".csv"));
  const std::size_t m = src.rows();
  Frame out{velora::Index(weekdays(n))};
  for (const std::string& name : src.columns()) {
    if (src.column_type(name) != velora::ColumnType::Double) continue;
    const std::span<const double> v = src.values(name);
    std::vector<double> col(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t cycle = i / m, k = i % m;
      col[i] = v[cycle % 2 == 0 ? k : m - 1 - k];
    }
    out.set(name, std::move(col));
  }
  return out;
}

// Tables built once per symbol and size.
const Frame& bars(const std::string& symbol, std::size_t n) {
  static std::map<std::pair<std::string, std::size_t>, Frame> cache;
  auto it = cache.find({symbol, n});
  if (it == cache.end()) it = cache.emplace(std::make_pair(symbol, n), chained(symbol, n)).first;
  return it->second;
}

// VIX closes (tests/data/regime) on the same weekdays.
const Frame& vix(std::size_t n) {
  static std::map<std::size_t, Frame> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const Frame src = Frame::read_csv(std::filesystem::path(VELORA_SOURCE_DIR) / "tests/data/regime/VIX_close.csv");
  const std::span<const double> v = src.values("close");
  const std::size_t m = v.size();
  std::vector<double> col(n);
  for (std::size_t i = 0; i < n; ++i) col[i] = v[(i / m) % 2 == 0 ? i % m : m - 1 - i % m];
  Frame out{velora::Index(weekdays(n))};
  out.set("close", std::move(col));
  return cache.emplace(n, std::move(out)).first->second;
}

std::size_t rows_of(const benchmark::State& state) { return kTenYears * static_cast<std::size_t>(state.range(0)); }

void per_bar(benchmark::State& state) {
  state.counters["per_bar"] = benchmark::Counter(static_cast<double>(rows_of(state)),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Runs the road; the "faults" counter is the minor page faults per call (fresh pages the
// allocator had handed back to the system), which is what makes a road grow faster than its
// rows on this machine.
template <class Fn>
void run(benchmark::State& state, Fn fn) {
  fn();  // first call outside the count: the allocator's thresholds settle on it
  const long before = minor_faults();
  for (auto _ : state) benchmark::DoNotOptimize(fn());
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - before),
                                                benchmark::Counter::kAvgIterations);
  per_bar(state);
}

void BM_weekly_tide(benchmark::State& state) {
  const Frame& df = bars("sh.510300", rows_of(state));
  const Frame& market = bars("sh.000300", rows_of(state));
  velora::weekly_tide::EvaluateOptions options;
  options.symbol = "510300";
  options.market_context_df = &market;
  run(state, [&] { return velora::weekly_tide::evaluate_weekly_tide(df, options); });
}

void BM_basis_right_side(benchmark::State& state) {
  const Frame& df = bars("sh.510300", rows_of(state));
  run(state, [&] { return velora::_basis::detect_right_side_state(df); });
}

void BM_basis_right_side_series(benchmark::State& state) {
  const Frame& df = bars("sh.510300", rows_of(state));
  run(state, [&] { return velora::_basis::detect_right_side_state_series(df); });
}

void BM_adaptrend(benchmark::State& state) {
  const Frame& df = bars("sh.510300", rows_of(state));
  run(state, [&] { return velora::adaptrend::evaluate_adaptrend_strategy(df); });
}

void BM_us_regime_series(benchmark::State& state) {
  const Frame& spy = bars("us.SPY", rows_of(state));
  const Frame& cash = bars("us.BIL", rows_of(state));
  const Frame& v = vix(rows_of(state));
  run(state, [&] { return velora::us_regime::compute_us_regime_series(spy, &cash, &v); });
}

#define ROAD(fn) BENCHMARK(fn)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)
ROAD(BM_weekly_tide);
ROAD(BM_basis_right_side);
ROAD(BM_basis_right_side_series);
ROAD(BM_adaptrend);
ROAD(BM_us_regime_series);

}  // namespace
