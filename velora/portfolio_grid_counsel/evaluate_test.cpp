// Per-ETF evaluation: the as-of cut, weekly bars, the evaluation outcomes and the process pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "velora/core/log.hpp"
#include "velora/grid.hpp"
#include "velora/portfolio_grid_counsel/test_helpers.hpp"

namespace velora::portfolio_grid_counsel {
namespace {

using test::bars;
using test::ranging;

Value J(const char* text) { return Value::parse(text); }

// ---- as-of cut and weekly bars ----------------------------------------------------------------

TEST(AsofCut, DateColumnUnsortedIndexAndBounds) {
  Frame by_column(Index::range(3), {{"close", {3.0, 1.0, 2.0}}});
  by_column.set_text("date", {"2024-01-05", "2024-01-03", "2024-01-04"});
  const Table cut = _asof_frame(std::make_shared<const Frame>(by_column), "2024-01-04");
  ASSERT_EQ(cut->rows(), 2u);
  EXPECT_EQ(to_vector(cut->values("close")), (std::vector<double>{1.0, 2.0}));
  // The date column is read into the index and leaves the table.
  EXPECT_EQ(cut->index(), testing::date_index({"2024-01-03", "2024-01-04"}));
  EXPECT_FALSE(cut->has_column("date"));

  const auto unsorted = std::make_shared<const Frame>(testing::date_index({"2024-01-05", "2024-01-03", "2024-01-04"}),
                                                      std::vector<std::pair<std::string, std::vector<double>>>{
                                                          {"close", {3.0, 1.0, 2.0}}});
  EXPECT_EQ(to_vector(_asof_frame(unsorted, "2024-01-05")->values("close")), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(_asof_frame(unsorted, "2024-01-02")->rows(), 0u);

  const Table sorted = bars(ranging(10, 1.0));
  EXPECT_EQ(_asof_frame(sorted, "2030-01-01").get(), sorted.get());  // nothing cut: no copy
  EXPECT_EQ(_asof_frame(sorted, "2024-01-03")->rows(), 3u);
  EXPECT_EQ(_asof_frame(sorted, "2024-01-03 00:00:01")->rows(), 3u);

  Frame no_dates(Index::range(1), {{"close", {1.0}}});
  EXPECT_THROW(_asof_frame(std::make_shared<const Frame>(no_dates), "2024-01-01"), ValueError);
  EXPECT_THROW(_asof_frame(sorted, "someday"), ValueError);
}

TEST(WeeklyBars, RunningWeekLabelledWithItsFriday) {
  const Table daily = _asof_frame(bars({1, 2, 3, 4, 5, 6, 7, 8}), "2024-01-10");  // Mon 1st .. Wed 10th
  const Frame w = _to_weekly(*daily);
  ASSERT_EQ(w.rows(), 2u);
  EXPECT_EQ(w.index().label_text(1), "2024-01-12");
  EXPECT_EQ(w.values("open")[1], 5.0);  // Monday's open: the Friday close before
  EXPECT_EQ(to_vector(w.values("close")), (std::vector<double>{5.0, 8.0}));
  EXPECT_EQ(w.values("volume")[1], 3e8);
  EXPECT_DOUBLE_EQ(w.values("high")[0], 5.0 * 1.003);  // Friday, an even bar
  EXPECT_DOUBLE_EQ(w.values("low")[0], 1.0 * 0.997);   // Tuesday, an odd bar

  // A gap week is dropped rather than carried as an empty bar.
  Frame gap(testing::date_index({"2024-01-02", "2024-01-16"}),
            {{"open", {1, 2}}, {"high", {1, 2}}, {"low", {1, 2}}, {"close", {1, 2}}, {"volume", {1, 1}}});
  EXPECT_EQ(_to_weekly(gap).rows(), 2u);
  Frame no_volume(testing::date_index({"2024-01-02"}), {{"open", {1}}, {"high", {1}}, {"low", {1}}, {"close", {1}}});
  EXPECT_THROW(_to_weekly(no_volume), KeyError);
}

// ---- single evaluation ------------------------------------------------------------------------

EvaluationJob job_for(const Value& etf, Table ohlcv, const test::Script& script, std::string timeframe = "weekly") {
  static const auto config = std::make_shared<const Value>(J(R"({"min_avg_turnover_20d": 50000000})"));
  static const auto policy = std::make_shared<const Value>(J(R"({"base_position_pct": 0.3, "max_position_pct": 0.8})"));
  static const auto profile = std::make_shared<const Value>(J(R"({"lot_size": 100})"));
  EvaluationJob job;
  job.etf = etf;
  job.ohlcv = std::move(ohlcv);
  job.market = "CN";
  job.asof_date = "2024-05-20";
  job.grid_timeframe = std::move(timeframe);
  job.total_cash = 100000;
  job.config = config;
  job.policy = policy;
  job.profile = profile;
  job.plan_builder = script.builder();
  job.side_state = [](const Frame&) { return J(R"({"state": "BOTTOM_BUILDING"})"); };
  return job;
}

TEST(Evaluation, Outcomes) {
  test::Script script;
  script.untradeable = {"W"};
  script.failing = {"F"};
  const Table t = bars(ranging(120, 1.0));
  struct Case {
    const char* etf;
    bool with_bars;
    const char* status;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"name": "x"})", true, "skipped", "MISSING_SYMBOL"},
      {R"({"symbol": ""})", true, "skipped", "MISSING_SYMBOL"},
      {R"({"symbol": "P", "market": "US"})", true, "skipped", "MARKET_MISMATCH"},
      {R"({"symbol": "P", "market": "cn"})", true, "plan", ""},
      {R"({"symbol": "P"})", false, "skipped", "NO_DATA"},
      {R"({"symbol": "F"})", true, "skipped", "scripted refusal"},
      {R"({"symbol": "W"})", true, "watchlist", "不可开网"},
  };
  for (const Case& c : cases) {
    const EvaluationResult r = _evaluate_single_etf(job_for(J(c.etf), c.with_bars ? t : nullptr, script));
    EXPECT_EQ(r.status, c.status) << c.etf;
    if (r.status != "plan") {
      EXPECT_EQ(r.item["reason"], c.reason) << c.etf;
    }
    EXPECT_EQ(r.close.has_value(), r.status != "skipped") << c.etf;
  }
  const EvaluationResult plan = _evaluate_single_etf(job_for(J(R"({"symbol": "P", "extra": 1})"), t, script));
  ASSERT_TRUE(plan.candidate);
  EXPECT_EQ(plan.candidate->etf, J(R"({"symbol": "P", "extra": 1, "name": "P"})"));
  EXPECT_EQ(plan.candidate->plan["grid_switch_state"], "SWITCH_ON");
  EXPECT_EQ(plan.candidate->plan["trend_state"], "BOTTOM_BUILDING");
  EXPECT_EQ(plan.candidate->plan["timeframe"], "weekly");
  EXPECT_TRUE(plan.candidate->plan["grid_switch_metrics"].is_object());
  EXPECT_DOUBLE_EQ(plan.close->second, t->values("close")[100]);  // 2024-05-20 is bar 100
  EXPECT_EQ(plan.candidate->working->rows(), 21u);                 // weekly bars
  const EvaluationResult daily = _evaluate_single_etf(job_for(J(R"({"symbol": "P"})"), t, script, "daily"));
  EXPECT_EQ(daily.candidate->working->rows(), 101u);
  // Before the first bar: nothing to plan on.
  EvaluationJob early = job_for(J(R"({"symbol": "P"})"), t, script);
  early.asof_date = "2023-12-29";
  EXPECT_EQ(_evaluate_single_etf(early).item["reason"], "NO_DATA");
}

TEST(Evaluation, BuilderArgumentsAndErrorsThatLeave) {
  test::Script script;
  Value seen;
  EvaluationJob job = job_for(J(R"({"symbol": "P"})"), bars(ranging(120, 1.0)), script, "monthly");
  job.plan_builder = [&](const Frame& w, const std::string& s, const Value& named) {
    seen = named;
    return script.builder()(w, s, named);
  };
  _evaluate_single_etf(job);
  EXPECT_EQ(seen, J(R"({"capital": 100000.0, "lookback": 20, "min_bars": 20, "min_avg_turnover": 50000000.0,
                        "base_position_pct": 0.3, "max_position_pct": 0.8, "weekly_mode": "weekly",
                        "max_grid_age_days": 140, "weekly": false, "lot_size": 100})"));
  // A profile key among the builder's own names is refused (and skips the ETF).
  job.profile = std::make_shared<const Value>(J(R"({"capital": 5})"));
  EXPECT_NE(_evaluate_single_etf(job).item["reason"].get<std::string>().find("multiple values"), std::string::npos);
  // Key errors leave the evaluation.
  EvaluationJob no_volume = job_for(J(R"({"symbol": "P"})"), nullptr, script);
  no_volume.ohlcv = std::make_shared<const Frame>(testing::date_index({"2024-01-02"}),
                                                  std::vector<std::pair<std::string, std::vector<double>>>{
                                                      {"open", {1}}, {"high", {1}}, {"low", {1}}, {"close", {1}}});
  EXPECT_THROW(_evaluate_single_etf(no_volume), KeyError);
  // The real builder through the job: a refused plan is a watch item, never an error.
  EvaluationJob real = job_for(J(R"({"symbol": "P"})"), bars(ranging(120, 1.0)), script);
  real.plan_builder = nullptr;
  real.profile = std::make_shared<const Value>(grid::get_grid_plan_defaults("CN_ETF"));
  const EvaluationResult r = _evaluate_single_etf(real);
  EXPECT_NE(r.status, "skipped") << r.item.dump();
}

// ---- process pool -----------------------------------------------------------------------------

std::vector<EvaluationJob> jobs_named(std::initializer_list<const char*> symbols) {
  std::vector<EvaluationJob> jobs;
  for (const char* s : symbols) {
    EvaluationJob j;
    j.etf = Value{{"symbol", s}, {"name", std::string("n") + s}};
    jobs.push_back(std::move(j));
  }
  return jobs;
}

bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The jobs of the pool tests: each symbol names what its child does.
EvaluationResult scripted_job(const EvaluationJob& job) {
  const std::string s = job.etf["symbol"];
  if (s == "abort") std::abort();
  if (s == "hang") std::this_thread::sleep_for(std::chrono::seconds(30));
  if (s == "exit") ::_exit(7);
  if (s == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EvaluationResult r;
  r.status = s == "odd" ? "odd" : "watchlist";
  r.item = Value{{"symbol", s}, {"blob", std::string(s == "big" ? 1 << 20 : 1, 'x')}};
  r.close = std::make_pair(s, 1.0 / 3.0);
  return r;
}

// The limit here only bounds a broken pool: every job ends long before it, however loaded
// the machine, so each outcome is the job's own.
TEST(ProcessPool, FailuresAndOrder) {
  const auto out = _run_process_pool(jobs_named({"slow", "abort", "big", "exit", "odd", "ok"}), scripted_job, 3, 60.0);
  ASSERT_EQ(out.size(), 6u);
  for (std::size_t i : {0u, 2u, 5u}) ASSERT_EQ(out[i].status, "watchlist") << i << ": " << out[i].item.dump();
  EXPECT_EQ(out[0].item, J(R"({"symbol": "slow", "blob": "x"})"));  // finished last of the first three, still first
  EXPECT_EQ(out[1].item, J(R"({"symbol": "abort", "name": "nabort", "reason": "WORKER_FAILED: signal 6"})"));
  EXPECT_EQ(out[2].item.value("blob", std::string()).size(), 1u << 20);
  EXPECT_EQ(out[3].item, J(R"({"symbol": "exit", "name": "nexit", "reason": "WORKER_FAILED: exit status 7"})"));
  // A document the parent cannot read back is the job's failure, never the JSON reader's.
  EXPECT_EQ(out[4].item, J(R"({"symbol": "odd", "name": "nodd", "reason": "WORKER_FAILED: malformed result"})"));
  ASSERT_TRUE(out[5].close);
  EXPECT_EQ(out[5].close->second, 1.0 / 3.0);  // doubles cross the pipe exactly
  for (std::size_t i : {1u, 3u, 4u}) EXPECT_FALSE(out[i].close) << i;
  EXPECT_TRUE(no_children_left());
}

// A job that never ends is killed at its limit and its slot goes to the next job; the jobs
// here can only time out, so the outcome does not depend on the machine's load.
TEST(ProcessPool, HungJobsTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  const auto out = _run_process_pool(jobs_named({"hang", "hang"}), scripted_job, 1, 0.3);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(out.size(), 2u);
  for (const EvaluationResult& r : out) {
    EXPECT_EQ(r.item, J(R"({"symbol": "hang", "name": "nhang", "reason": "WORKER_TIMEOUT"})"));
    EXPECT_FALSE(r.close);
  }
  EXPECT_GE(took, std::chrono::milliseconds(600));  // one after the other
  EXPECT_LT(took, std::chrono::seconds(20));        // killed, not waited for
  EXPECT_TRUE(no_children_left());
}

// A process that outlives a job's child keeps the child's end of the pipe open, as a program
// that another thread of the caller starts at that moment does. The reply is read whole all
// the same and a child that dies is seen dead; no job waits for its limit.
TEST(ProcessPool, RepliesWhileAnotherProcessHoldsThePipe) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const JobFn fn = [&hold](const EvaluationJob& job) {
    if (::fork() == 0) {  // keeps the child's descriptors until the test lets it go
      ::close(hold[1]);
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    return scripted_job(job);
  };
  const auto out = _run_process_pool(jobs_named({"ok", "abort", "big"}), fn, 3, 60.0);
  ::close(hold[1]);
  ::close(hold[0]);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].item, J(R"({"symbol": "ok", "blob": "x"})"));
  EXPECT_EQ(out[1].item["reason"], "WORKER_FAILED: signal 6");
  EXPECT_EQ(out[2].item.value("blob", std::string()).size(), 1u << 20);
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessPool, ErrorsOtherThanTypeOrValueAreRaisedAgain) {
  const JobFn fn = [](const EvaluationJob& job) -> EvaluationResult {
    if (job.etf["symbol"] == "k") throw KeyError("volume");
    if (job.etf["symbol"] == "r") throw RuntimeError("boom");
    EvaluationResult r;
    r.status = "skipped";
    r.item = Value::object();
    return r;
  };
  try {
    _run_process_pool(jobs_named({"a", "k", "r"}), fn, 2, 10.0);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "volume");
  }
  EXPECT_THROW(_run_process_pool(jobs_named({"r", "a"}), fn, 2, 10.0), RuntimeError);
  EXPECT_TRUE(no_children_left());
}

// Waits, at most 10 s, for `done` to hold.
template <class Done>
void await(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// When a job's error comes in, the jobs not yet started never run, as on the thread pool. Of
// 40 jobs on two workers the first fails once the second has started, and the second ends only
// once the pool has reaped the first, which it does as it reads the error: a slot frees after
// the error is in, whatever the machine's load, so exactly those two run. The error is the
// job's own.
TEST(ProcessPool, NoJobStartsAfterAnError) {
  velora::testing::TempDir started, pids;
  const JobFn fn = [&](const EvaluationJob& job) -> EvaluationResult {
    const std::string s = job.etf["symbol"];
    std::ofstream(started.path() / s).put('x');
    if (s == "0") {
      await([&] { return std::filesystem::exists(started.path() / "1"); });
      std::ofstream(pids.path() / "0") << ::getpid();
      throw KeyError("volume");
    }
    if (s == "1") {
      await([&] { return std::filesystem::exists(pids.path() / "0"); });
      pid_t first = 0;
      std::ifstream(pids.path() / "0") >> first;
      await([&] { return ::kill(first, 0) != 0; });  // gone once reaped
    }
    EvaluationResult r;
    r.status = "skipped";
    r.item = Value::object();
    return r;
  };
  std::vector<EvaluationJob> jobs;
  for (int i = 0; i < 40; ++i) jobs.push_back(jobs_named({std::to_string(i).c_str()}).front());
  try {
    _run_process_pool(jobs, fn, 2, 60.0);
    ADD_FAILURE() << "the job's error was not raised";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "volume");
  }
  std::set<std::string> ran;
  for (const auto& f : std::filesystem::directory_iterator(started.path())) ran.insert(f.path().filename().string());
  EXPECT_EQ(ran, (std::set<std::string>{"0", "1"}));
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessPool, ResultDocumentsRoundTrip) {
  EvaluationResult r;
  r.status = "plan";
  r.candidate = PlanCandidate{J(R"({"symbol": "A"})"), J(R"({"close": 1.25, "grid": {"count": 4}})"), nullptr};
  r.close = std::make_pair(std::string("A"), 1.25);
  const EvaluationResult back = EvaluationResult::from_value(Value::parse(r.to_value().dump()));
  EXPECT_EQ(back.candidate->plan, r.candidate->plan);
  EXPECT_EQ(back.close, r.close);
  for (const char* bad : {"[]", R"({"status": "plan", "item": {}})", R"({"status": "odd", "item": {}})",
                          R"({"status": "skipped", "item": {}, "close": [1, 2]})"})
    EXPECT_THROW(EvaluationResult::from_value(J(bad)), ValueError) << bad;
}

// A caller's sink that keeps its lock a while for every record, as a slow file does: with
// threads logging through it all the time, a fork nearly always finds the lock taken.
class SlowSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool saw(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Whether this program runs under the address sanitizer, whose allocator stands in for the C
// library's: the C library keeps malloc usable in a child forked from a threaded program, the
// sanitizer's allocator (clang 14) does not.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The pool inside a program with threads of its own: they allocate, make loggers and log
// through the library's loggers (a caller's sink and a capture attached) and through a
// logger of the caller's, all the while the pool forks. A child must not wait for a lock one
// of those threads held at the fork: every job comes back with its own result, and what the
// jobs logged reaches the caller's sinks.
TEST(ProcessPool, ThreadedCallerLoggingWhileThePoolForks) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer's allocator (clang 14) takes no care of fork: a child forked while "
                    "another thread allocates can wait for its lock for ever, whatever the pool does";
  const auto library = log::get("velora.portfolio_grid_counsel.pool_test");
  const auto slow = std::make_shared<SlowSink>();
  const auto own = std::make_shared<spdlog::logger>("caller.pool_test", std::make_shared<SlowSink>());
  log::CaptureLog capture;
  library->sinks().push_back(slow);
  const JobFn fn = [&library](const EvaluationJob& job) {
    const std::string s = job.etf["symbol"];
    library->info("evaluating {}", s);
    log::get("velora.portfolio_grid_counsel.pool_test." + s)->debug("first use in the worker");
    std::vector<double> squares;
    for (int k = 0; k <= std::stoi(s.substr(1)); ++k) squares.push_back(double(k) * k);
    EvaluationResult r;
    r.status = "watchlist";
    r.item = Value{{"symbol", s}, {"name", s}};
    r.close = std::make_pair(s, std::accumulate(squares.begin(), squares.end(), 0.0));
    return r;
  };
  std::vector<EvaluationJob> jobs(32);
  for (int i = 0; i < 32; ++i) jobs[i].etf = Value{{"symbol", "j" + std::to_string(i)}};

  std::vector<EvaluationResult> out;
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t)
      callers.emplace_back([&, t](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
          std::vector<std::string> noise(1 + i % 17, std::string(64 + i % 301, 'n'));
          library->info("caller {} tick {} ({} lines)", t, i, noise.size());
          own->info("caller {} tick {}", t, i);
        }
      });
    callers.emplace_back([](std::stop_token stop) {  // looks loggers up all the time
      for (int i = 0; !stop.stop_requested(); ++i) log::get("velora.portfolio_grid_counsel.pool_test.t" + std::to_string(i % 5));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every thread under way
    out = _run_process_pool(jobs, fn, 4, 10.0);
  }
  library->sinks().pop_back();

  ASSERT_EQ(out.size(), jobs.size());
  std::vector<std::string> wrong;
  for (int i = 0; i < 32; ++i) {
    const std::string s = "j" + std::to_string(i);
    const double sum_of_squares = double(i) * (i + 1) * (2 * i + 1) / 6;
    if (out[i].status != "watchlist" || out[i].close != std::make_pair(s, sum_of_squares))
      wrong.push_back(s + ": " + out[i].item.dump());
    if (!capture.contains("evaluating " + s) || !slow->saw("evaluating " + s)) wrong.push_back(s + ": log lost");
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace velora::portfolio_grid_counsel
