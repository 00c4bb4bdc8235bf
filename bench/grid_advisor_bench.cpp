// The portfolio grid advisor on the sample's 15 A-share ETFs: one run, the steps after the
// evaluation alone, the evaluation against the pool's bars, 60 consecutive paper-account
// days with an executor filling at the next open, the cost of one worker process, and the
// booking of a long batch of execution reports.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/portfolio_grid_counsel/internal.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"

namespace pgc = velora::portfolio_grid_counsel;
using velora::Frame;
using velora::Value;

namespace {

// These are exchange-prefixed file names. load drops the first three characters ("sh." or "sz.")
// to get the code that keys the pool.
const char* kSymbols[] = {"sh.510300", "sh.510500", "sh.510050", "sh.512100", "sh.512880",
                          "sh.512800", "sh.518880", "sh.513100", "sh.588000", "sh.515220",
                          "sh.512480", "sh.512010", "sh.515030", "sz.159915", "sz.159949"};

// The bars map is keyed by code. etfs holds one {symbol, name} object per loaded file. calendar
// lists the dates of 510300 alone. total_bars sums the rows after any cut.
struct Pool {
  std::map<std::string, pgc::Table> bars;
  Value etfs = Value::array();
  std::vector<std::string> calendar;
  std::size_t total_bars = 0;
};

// The pool with each table cut to its last `rows` bars (0: all).
Pool load(std::size_t rows = 0) {
  Pool p;
  for (const char* file : kSymbols) {
    Frame f = Frame::read_csv(std::string(VELORA_SOURCE_DIR) + "/data/sample/bars/" + file + ".csv");
    // A table is cut only when it is longer than rows. rows == 0 keeps every table whole.
    if (rows && f.rows() > rows) f = f.tail(rows);
    const std::string code = std::string(file).substr(3);
    p.total_bars += f.rows();
    p.bars[code] = std::make_shared<const Frame>(std::move(f));
    p.etfs.push_back(Value{{"symbol", code}, {"name", code}});
  }
  // at() throws if 510300 is missing, so that file must be among kSymbols.
  const Frame& ref = *p.bars.at("510300");
  for (std::size_t i = 0; i < ref.rows(); ++i) p.calendar.push_back(ref.index().label_text(i));
  return p;
}

const Pool& full_pool() {
  static const Pool p = load();
  return p;
}

// The settings are parsed once and held in a static. request stores only a pointer to them, so
// they must outlive every request.
const Value& pool_settings() {
  static const Value v = Value::parse(
      R"({"total_cash": 1000000, "currency": "CNY", "max_active_symbols": 3, "grid_timeframe": "weekly"})");
  return v;
}

// The request keeps raw pointers to the settings, the etfs array, the account and the reports. The
// caller's objects must stay alive until the advisor call returns. A null account or reports
// pointer passes nothing.
pgc::AdviceRequest request(const Pool& p, const std::string& date, const Value* account, const Value* reports,
                           int workers, bool processes) {
  pgc::AdviceRequest rq;
  rq.market = "CN";
  rq.asof_date = date;
  rq.pool = &pool_settings();
  rq.etfs = &p.etfs;
  rq.ohlcv_by_symbol = p.bars;
  rq.account_state = account;
  rq.execution_reports = reports;
  rq.start_date = date;
  rq.max_workers = workers;
  rq.use_process_pool = processes;
  return rq;
}

// Every pending operation filled in full at the next day's open.
Value fills(const Pool& p, const Value& account, const std::string& next) {
  Value out = Value::array();
  for (const Value& op : account.at("pending_operations")) {
    const Frame& b = *p.bars.at(op.at("symbol").get<std::string>());
    const auto row = b.index().find(velora::time::parse_date(next));
    // A symbol whose table has no row for that date gets no report, so its operation stays
    // pending.
    if (!row) continue;
    out.push_back(Value{{"operation_id", op.at("operation_id")}, {"status", "FILLED"},
                        {"filled_qty", op.at("order").at("qty")}, {"filled_price", b.values("open")[*row]},
                        {"fee", 0.0}, {"executed_at", next}});
  }
  return out;
}

// args: workers, processes (0/1).
void BM_OneRun(benchmark::State& state) {
  const Pool& p = full_pool();
  // The advice is asked for the last date of the 510300 calendar.
  const std::string date = p.calendar.back();
  for (auto _ : state) {
    const Value r = pgc::build_etf_grid_advice(
        request(p, date, nullptr, nullptr, static_cast<int>(state.range(0)), state.range(1) != 0));
    benchmark::DoNotOptimize(r);
  }
  state.counters["etfs"] = static_cast<double>(p.etfs.size());
}
BENCHMARK(BM_OneRun)->Args({2, 0})->Args({8, 0})->Args({2, 1})->Args({8, 1})->Unit(benchmark::kMillisecond);

// The evaluation alone, on one thread, against the pool's bars per ETF.
void BM_Evaluation(benchmark::State& state) {
  // Each size loads its own pool, with every table cut to range(0) bars.
  const Pool p = load(static_cast<std::size_t>(state.range(0)));
  std::vector<pgc::EvaluationJob> jobs;
  std::vector<pgc::EvaluationResult> results;
  pgc::AdviceRequest rq = request(p, p.calendar.back(), nullptr, nullptr, 2, false);
  // This executor only records the jobs and answers "skipped" for each one. The single untimed
  // advisor call below therefore just produces the job list, and the timed loop evaluates each job
  // directly on this thread.
  rq.executor = [&](const pgc::JobFn&, const std::vector<pgc::EvaluationJob>& js) {
    jobs = js;
    return std::vector<pgc::EvaluationResult>(js.size(), pgc::EvaluationResult{"skipped", Value::object(), {}, {}});
  };
  pgc::build_etf_grid_advice(rq);
  for (auto _ : state)
    for (const auto& j : jobs) benchmark::DoNotOptimize(pgc::_evaluate_single_etf(j));
  state.counters["bars"] = static_cast<double>(p.total_bars);
  // This uses the same inverted-rate trick as elsewhere: total bars per iteration, inverted, gives
  // seconds per bar.
  state.counters["ns_per_bar"] =
      benchmark::Counter(static_cast<double>(p.total_bars), benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_Evaluation)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// Everything but the evaluation: an executor hands back results computed once.
void BM_AfterEvaluation(benchmark::State& state) {
  const Pool& p = full_pool();
  const std::string date = p.calendar.back();
  std::vector<pgc::EvaluationResult> cached;
  pgc::AdviceRequest rq = request(p, date, nullptr, nullptr, 2, false);
  // fn runs only while the cache is empty. The untimed warm-up call below fills the cache, so
  // every timed call gets the stored results and skips evaluation.
  rq.executor = [&](const pgc::JobFn& fn, const std::vector<pgc::EvaluationJob>& jobs) {
    if (cached.empty())
      for (const auto& j : jobs) cached.push_back(fn(j));
    return cached;
  };
  pgc::build_etf_grid_advice(rq);
  for (auto _ : state) benchmark::DoNotOptimize(pgc::build_etf_grid_advice(rq));
}
BENCHMARK(BM_AfterEvaluation)->Unit(benchmark::kMillisecond);

// 60 consecutive days of one paper account; args: workers, processes (0/1).
void BM_SixtyDays(benchmark::State& state) {
  const Pool& p = full_pool();
  // first is 61 days before the end, and d stops while d + 1 is still in range. That makes exactly
  // 60 advice days, each filled at the next day's open. The calendar must hold at least 61 dates.
  const std::size_t first = p.calendar.size() - 61;
  for (auto _ : state) {
    // The account starts null, so the first day passes nullptr. reports starts as an empty array.
    Value account, reports = Value::array();
    for (std::size_t d = first; d + 1 < p.calendar.size(); ++d) {
      const Value r = pgc::build_etf_grid_advice(request(p, p.calendar[d], account.is_null() ? nullptr : &account,
                                                         &reports, static_cast<int>(state.range(0)),
                                                         state.range(1) != 0));
      // The account returned each day is passed back the next day, together with the fills priced
      // on that next day's bars.
      account = r.at("account_state");
      reports = fills(p, account, p.calendar[d + 1]);
    }
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK(BM_SixtyDays)->Args({2, 0})->Args({8, 0})->Args({2, 1})->Args({8, 1})->Unit(benchmark::kMillisecond)->Iterations(1);

// What one worker process costs: fork, a trivial job, its document through the pipe, reaping.
void BM_ProcessPerJob(benchmark::State& state) {
  // There are 15 jobs, one per symbol index. fn returns at once, so the time is almost all process
  // overhead.
  std::vector<pgc::EvaluationJob> jobs(15);
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].etf = Value{{"symbol", std::to_string(i)}};
  const pgc::JobFn fn = [](const pgc::EvaluationJob& j) {
    return pgc::EvaluationResult{"skipped", j.etf, {}, {}};
  };
  for (auto _ : state) benchmark::DoNotOptimize(pgc::_run_process_pool(jobs, fn, static_cast<int>(state.range(0)), 60.0));
  // The value is jobs / 1e6, so the inverted rate comes out as microseconds per job. Example: 30
  // ms per iteration over 15 jobs gives 0.030 / 15 × 1e6 = 2000.
  state.counters["per_job_us"] = benchmark::Counter(static_cast<double>(jobs.size()) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessPerJob)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

// Booking a batch of n reports against n pending operations (half filled, half cancelled,
// in reverse order): one look-up per report, one pass over the pending list at the end.
void BM_ApplyReports(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Value account = pgc::_new_account("CN", "CNY", 1e9, "2025-01-02");
  Value reports = Value::array();
  for (std::size_t i = 0; i < n; ++i) {
    // The ids share one prefix and differ only by index, so each report matches exactly one
    // pending operation.
    const std::string id = "CN-510300-20250110-PLACE_BUY_ORDER-" + std::to_string(i);
    account["pending_operations"].push_back(
        Value{{"operation_id", id}, {"symbol", "510300"}, {"name", "n"}, {"order", Value{{"side", "BUY"}, {"qty", 100}}}});
  }
  // i runs down from n-1 to 0, so the reports arrive in reverse order of the pending list. Odd i
  // is cancelled and even i is filled. Example with n = 4: 3 C, 2 F, 1 C, 0 F.
  for (std::size_t i = n; i-- > 0;) {
    const std::string id = "CN-510300-20250110-PLACE_BUY_ORDER-" + std::to_string(i);
    reports.push_back(i % 2 ? Value{{"operation_id", id}, {"status", "CANCELLED"}}
                            : Value{{"operation_id", id}, {"status", "FILLED"}, {"filled_qty", 100}, {"filled_price", 1.0}});
  }
  for (auto _ : state) {
    // Booking changes the account it is given, so each iteration works on a fresh copy. Pausing
    // keeps that copy out of the timing.
    state.PauseTiming();
    Value a = account;
    state.ResumeTiming();
    benchmark::DoNotOptimize(pgc::_apply_execution_reports(a, reports, 500));
  }
  // Each item is one report.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ApplyReports)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
