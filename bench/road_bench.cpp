// Whole roads over 1x, 4x and 16x of ten years of daily bars (2,520 rows), with the default
// allocator: the weekly trend evaluation, the core module's right-side state (last bar and
// per-bar form), the adaptive trend decision and the daily US macro regime series.
//
// The long tables chain the real bars of data/sample: the sample is replayed forwards, then
// backwards, then forwards again (so prices join without rescaling), on consecutive weekdays.
// Each road takes four symbols in turn: called again and again on one short table, the
// processor learns the road's branches on the data by heart, and the small sizes would look
// faster than they are.
// Time per call should grow in step with the rows: the ratio of two sizes four times apart
// belongs near 4.
//
// Measure one road per process (--benchmark_filter='^BM_weekly_tide/'): glibc raises its
// mmap and trim thresholds to the largest mmapped block freed so far, so a road that frees a
// big block leaves every road run after it in the same process keeping its freed memory, and
// their figures then say more about the order of the runs than about the roads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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
constexpr std::size_t kTables = 4;  // tables per size, taken in turn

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

// The sample file's number columns replayed to n rows (forwards, backwards, forwards ...).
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

using Symbols = std::array<std::string_view, kTables>;
using Tables = std::array<const Frame*, kTables>;

constexpr Symbols kFunds = {"sh.510300", "sh.510050", "sh.510500", "sz.159915"};
constexpr Symbols kMarkets = {"sh.000300", "sh.000001", "sh.000905", "sz.399001"};  // the funds' markets
constexpr Symbols kUsFunds = {"us.SPY", "us.QQQ", "us.DIA", "us.IWM"};
constexpr Symbols kCash = {"us.BIL", "us.BIL", "us.BIL", "us.BIL"};

// The symbols' tables of n rows, made once (and kept as long as the program).
Tables tables(const Symbols& symbols, std::size_t n) {
  static std::map<std::pair<std::string, std::size_t>, Frame> cache;
  Tables out;
  for (std::size_t t = 0; t < kTables; ++t) {
    const auto key = std::make_pair(std::string(symbols[t]), n);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, chained(key.first, n)).first;
    out[t] = &it->second;
  }
  return out;
}

// VIX closes (tests/data/regime) on the same weekdays, replayed as the symbols.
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

// Runs the road on its four symbols in turn (road(t) for symbol t); the "faults" counter is
// the minor page faults per call (fresh pages the allocator had handed back to the system),
// which is what makes a road grow faster than its rows on this machine.
template <class Road>
void run(benchmark::State& state, Road road) {
  // First calls outside the count: the allocator's thresholds settle on them.
  for (std::size_t t = 0; t < kTables; ++t) benchmark::DoNotOptimize(road(t));
  const long before = minor_faults();
  std::size_t t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(road(t++ % kTables));
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - before),
                                                benchmark::Counter::kAvgIterations);
  per_bar(state);
}

void BM_weekly_tide(benchmark::State& state) {
  const Tables df = tables(kFunds, rows_of(state)), market = tables(kMarkets, rows_of(state));
  velora::weekly_tide::EvaluateOptions options;
  run(state, [&](std::size_t t) {
    options.symbol = std::string(kFunds[t].substr(3));
    // The cached table, borrowed (no owner to share).
    options.market_context_df = velora::borrowed_table(market[t]);
    return velora::weekly_tide::evaluate_weekly_tide(*df[t], options);
  });
}

void BM_basis_right_side(benchmark::State& state) {
  const Tables df = tables(kFunds, rows_of(state));
  run(state, [&](std::size_t t) { return velora::_basis::detect_right_side_state(*df[t]); });
}

void BM_basis_right_side_series(benchmark::State& state) {
  const Tables df = tables(kFunds, rows_of(state));
  run(state, [&](std::size_t t) { return velora::_basis::detect_right_side_state_series(*df[t]); });
}

void BM_adaptrend(benchmark::State& state) {
  const Tables df = tables(kFunds, rows_of(state));
  run(state, [&](std::size_t t) { return velora::adaptrend::evaluate_adaptrend_strategy(*df[t]); });
}

void BM_us_regime_series(benchmark::State& state) {
  const Tables spy = tables(kUsFunds, rows_of(state)), cash = tables(kCash, rows_of(state));
  const Frame& v = vix(rows_of(state));
  run(state, [&](std::size_t t) { return velora::us_regime::compute_us_regime_series(*spy[t], cash[t], &v); });
}

#define ROAD(fn) BENCHMARK(fn)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)
ROAD(BM_weekly_tide);
ROAD(BM_basis_right_side);
ROAD(BM_basis_right_side_series);
ROAD(BM_adaptrend);
ROAD(BM_us_regime_series);

}  // namespace
