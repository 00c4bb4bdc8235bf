// Per-ETF evaluation: the as-of cut, weekly bars, the evaluation outcomes and the process pool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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
  EXPECT_TRUE(cut->has_column("date"));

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

TEST(ProcessPool, FailuresTimeoutsAndOrder) {
  const JobFn fn = [](const EvaluationJob& job) {
    const std::string s = job.etf["symbol"];
    if (s == "abort") std::abort();
    if (s == "hang") std::this_thread::sleep_for(std::chrono::seconds(30));
    if (s == "exit") ::_exit(7);
    if (s == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EvaluationResult r;
    r.status = "watchlist";
    r.item = Value{{"symbol", s}, {"blob", std::string(s == "big" ? 1 << 20 : 1, 'x')}};
    r.close = std::make_pair(s, 1.0 / 3.0);
    return r;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto out = _run_process_pool(jobs_named({"slow", "abort", "hang", "big", "exit", "ok"}), fn, 3, 1.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].item["symbol"], "slow");  // finished last of the first three, still first
  EXPECT_EQ(out[1].item, J(R"({"symbol": "abort", "name": "nabort", "reason": "WORKER_FAILED: signal 6"})"));
  EXPECT_EQ(out[2].item["reason"], "WORKER_TIMEOUT");
  EXPECT_EQ(out[3].item["blob"].get<std::string>().size(), 1u << 20);
  EXPECT_EQ(out[4].item["reason"], "WORKER_FAILED: exit status 7");
  EXPECT_EQ(out[5].close->second, 1.0 / 3.0);  // doubles cross the pipe exactly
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

}  // namespace
}  // namespace velora::portfolio_grid_counsel
