// Per-ETF evaluation of the portfolio grid advisor: the as-of cut, weekly bars, the grid plan
// with side state and switch, and the process pool that runs evaluation jobs in children.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "velora/_basis.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/json_io.hpp"
#include "velora/core/log.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/time.hpp"
#include "velora/grid.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/grid_tuning.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"
#include "velora/portfolio_grid_counsel/internal.hpp"
#include "velora/timeframes.hpp"

namespace velora::portfolio_grid_counsel {

using namespace detail;

// ---- as-of cut and weekly bars ----------------------------------------------------------------

Table _asof_frame(const Table& df, std::string_view asof_date) {
  if (!df) throw TypeError("OHLCV input must be a bar table");
  if (!df->index().is_time() && !date_column(*df)) throw ValueError("OHLCV needs a DatetimeIndex or date column");
  // On the dates core reads (a date column becomes the index), sorted, every row kept: a row
  // without a date has no place in the order and is refused, as a second bar on one day is.
  std::optional<Frame> storage;
  (void)sorted_dated_bars(*df, storage, "bars");
  const Table table = storage ? Table(std::move(*storage)) : df;
  const auto t = time::parse_general_date(asof_date);
  if (!t) throw ValueError("asof_date is not a readable date: '" + std::string(asof_date) + "'");
  const std::size_t keep = table->index().asof_count(*t);
  if (keep == table->rows()) return table;
  return std::make_shared<const Frame>(table->slice(0, keep));
}

Frame _to_weekly(const Frame& df) {
  std::vector<AggSpec> aggs = {{"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min},
                               {"close", Agg::Last}, {"volume", Agg::Sum}};
  for (const char* c : {"open", "high", "low", "close", "volume"})
    if (!df.has_column(c)) throw KeyError(c);
  if (df.has_column("amount")) aggs.push_back({"amount", Agg::Sum});
  if (df.has_column("turnover")) aggs.push_back({"turnover", Agg::Sum});
  const std::string rule = timeframes::get_timeframe_config(df).higher_tf_agg;
  if (df.rows() == 0) {
    Frame empty{Index(std::vector<Timestamp>{})};
    for (const AggSpec& a : aggs) empty.set(a.column, std::vector<double>{});
    return empty;
  }
  return resample(df, rule, aggs).dropna(Frame::How::Any, {"open", "high", "low", "close", "volume"});
}

// ---- single-ETF evaluation --------------------------------------------------------------------

namespace {

Value skipped_item(const std::string& symbol, const std::string& name, const std::string& reason) {
  return Value{{"symbol", symbol}, {"name", name}, {"reason", reason}};
}

EvaluationResult skipped(const std::string& symbol, const std::string& name, const std::string& reason) {
  EvaluationResult r;
  r.status = "skipped";
  r.item = skipped_item(symbol, name, reason);
  return r;
}

// The ten builder arguments, then the profile's entries; a profile key among the ten is the
// builder's "multiple values" TypeError.
Value builder_arguments(const EvaluationJob& job, double capital, const Value& profile, const Value& policy) {
  const bool daily = job.grid_timeframe == "daily";
  Value named{{"capital", capital},
              {"lookback", job.lookback},
              {"min_bars", job.min_bars},
              {"min_avg_turnover", to_float(req(*job.config, "min_avg_turnover_20d"), "min_avg_turnover_20d")},
              {"base_position_pct", req(policy, "base_position_pct")},
              {"max_position_pct", req(policy, "max_position_pct")},
              {"weekly_mode", daily ? "daily" : "weekly"},
              {"max_grid_age_days", job.max_grid_age_days},
              {"weekly", job.grid_timeframe == "weekly"}};
  for (const auto& [key, value] : profile.items()) {
    if (key == "symbol" || named.contains(key))
      throw TypeError("build_grid_plan() got multiple values for keyword argument '" + key + "'");
    named[key] = value;
  }
  return named;
}

}  // namespace

Value _plan_for(const EvaluationJob& job, const Frame& working, const std::string& symbol, double capital) {
  static const Value kNoOverrides;
  const Value& overrides = job.overrides ? *job.overrides : kNoOverrides;
  const auto [profile, policy] = grid_tuning::apply_etf_grid_overrides(symbol, *job.profile, *job.policy, &overrides);
  const Value named = builder_arguments(job, capital, profile, policy);
  if (job.plan_builder) return job.plan_builder(working, symbol, named);
  return grid::build_grid_plan(working, symbol, grid::grid_plan_options(named));
}

Table _working_of(const EvaluationJob& job) {
  Table daily = _asof_frame(job.ohlcv, job.asof_date);
  if (job.grid_timeframe == "daily") return daily;
  return std::make_shared<const Frame>(_to_weekly(*daily));
}

EvaluationResult _evaluate_single_etf(const EvaluationJob& job) {
  if (!job.etf.is_object()) kind_error("etf", "a map", job.etf);
  const std::string symbol = text_or(job.etf, "symbol", "");
  const std::string name = text_or(job.etf, "name", symbol);
  if (symbol.empty()) {
    EvaluationResult r;
    r.status = "skipped";
    r.item = Value{{"symbol", ""}, {"reason", "MISSING_SYMBOL"}};
    return r;
  }
  const std::string entry_market = has(job.etf, "market") ? upper(text_form(job.etf.at("market"))) : job.market;
  if (entry_market != job.market) return skipped(symbol, name, "MARKET_MISMATCH");
  if (!job.ohlcv) return skipped(symbol, name, "NO_DATA");
  try {
    const Table daily = _asof_frame(job.ohlcv, job.asof_date);
    Table weekly = std::make_shared<const Frame>(_to_weekly(*daily));
    if (daily->rows() == 0 || (job.grid_timeframe != "daily" && weekly->rows() == 0)) throw ValueError("NO_DATA");
    const double close = daily->at(daily->rows() - 1, "close");
    const Table working = job.grid_timeframe == "daily" ? daily : weekly;

    Value plan = _plan_for(job, *working, symbol, job.total_cash);
    const Value side = job.side_state ? job.side_state(*daily) : _basis::detect_side_state(*daily);
    if (!side.is_object()) throw AttributeError("side-state result is not a map");
    const std::string trend_state = has(side, "state") ? text_form(side.at("state")) : "UNKNOWN";
    plan["trend_state"] = trend_state;
    plan["trend_state_zh"] = _basis::get_state_label_cn(trend_state);
    const Value sw = grid_counsel::eval_grid_switch_mode(trend_state, *daily);
    plan["grid_switch_state"] = req(sw, "state");
    plan["grid_switch_reason"] = req(sw, "reason");
    plan["grid_action_advice"] = req(sw, "action_advice");
    plan["grid_switch_metrics"] = has(sw, "metrics") ? sw.at("metrics") : Value::object();
    plan["timeframe"] = job.grid_timeframe;

    EvaluationResult r;
    r.close = std::make_pair(symbol, close);
    if (truthy(req(plan, "is_grid_tradeable"))) {
      Value entry = job.etf;
      entry["symbol"] = symbol;
      entry["name"] = name;
      r.status = "plan";
      r.candidate = PlanCandidate{std::move(entry), std::move(plan), working};
    } else {
      r.status = "watchlist";
      r.item = Value{{"symbol", symbol}, {"name", name}, {"reason", req(plan, "reason")}, {"risk_flags", req(plan, "risk_flags")}};
    }
    return r;
  } catch (const ValueError& e) {
    return skipped(symbol, name, e.what());
  } catch (const TypeError& e) {
    return skipped(symbol, name, e.what());
  }
}

// ---- results as documents ---------------------------------------------------------------------

Value EvaluationResult::to_value() const {
  Value v = Value::object();
  v["status"] = status;
  if (candidate) v["item"] = Value{{"etf", candidate->etf}, {"plan", candidate->plan}};
  else v["item"] = item;
  v["close"] = close ? Value::array({close->first, close->second}) : Value();
  return v;
}

EvaluationResult EvaluationResult::from_value(const Value& v) {
  const auto bad = [] { return ValueError("malformed evaluation result"); };
  if (!v.is_object() || !v.contains("status") || !v.at("status").is_string() || !v.contains("item")) throw bad();
  EvaluationResult r;
  r.status = v.at("status").get<std::string>();
  const Value& item = v.at("item");
  if (r.status == "plan") {
    if (!has(item, "etf") || !has(item, "plan") || !item.at("plan").is_object()) throw bad();
    r.candidate = PlanCandidate{item.at("etf"), item.at("plan"), nullptr};
  } else if (r.status == "watchlist" || r.status == "skipped") {
    if (!item.is_object()) throw bad();
    r.item = item;
  } else {
    throw bad();
  }
  const Value c = v.value("close", Value());
  if (!c.is_null()) {
    if (!c.is_array() || c.size() != 2 || !c[0].is_string() || !c[1].is_number()) throw bad();
    r.close = std::make_pair(c[0].get<std::string>(), c[1].get<double>());
  }
  return r;
}

// ---- process pool -----------------------------------------------------------------------------

// A child's reply is one frame on its pipe: the document's length (8 bytes, this machine's
// order) and the document, {"result": ...} or {"error": ...}, with "log": the records its
// loggers wrote, [[level, logger, message], ...]. The length tells the parent the reply is
// whole without waiting for the end of the pipe, which a process forked meanwhile by another
// thread of the caller may keep open.

namespace {

constexpr std::size_t kFrameHeader = sizeof(std::uint64_t);

// The kind of a job's error, so the parent can raise the same kind.
Value error_document(const std::exception& e) {
  std::string kind = "RuntimeError";
  std::string key;
  if (const auto* k = dynamic_cast<const KeyError*>(&e)) kind = "KeyError", key = k->key();
  else if (dynamic_cast<const IndexError*>(&e)) kind = "IndexError";
  else if (dynamic_cast<const LookupError*>(&e)) kind = "LookupError";
  else if (dynamic_cast<const ValueError*>(&e)) kind = "ValueError";
  else if (dynamic_cast<const TypeError*>(&e)) kind = "TypeError";
  else if (dynamic_cast<const AttributeError*>(&e)) kind = "AttributeError";
  else if (dynamic_cast<const ZeroDivisionError*>(&e)) kind = "ZeroDivisionError";
  else if (dynamic_cast<const FileNotFoundError*>(&e)) kind = "FileNotFoundError";
  else if (dynamic_cast<const OSError*>(&e)) kind = "OSError";
  else if (dynamic_cast<const ImportError*>(&e)) kind = "ImportError";
  return Value{{"kind", kind}, {"message", e.what()}, {"key", key}};
}

[[noreturn]] void raise_error_document(const Value& err) {
  const std::string kind = text_or(err, "kind", "RuntimeError");
  const std::string msg = text_or(err, "message", "");
  if (kind == "KeyError") throw KeyError(text_or(err, "key", ""));
  if (kind == "IndexError") throw IndexError(msg);
  if (kind == "LookupError") throw LookupError(msg);
  if (kind == "ValueError") throw ValueError(msg);
  if (kind == "TypeError") throw TypeError(msg);
  if (kind == "AttributeError") throw AttributeError(msg);
  if (kind == "ZeroDivisionError") throw ZeroDivisionError(msg);
  if (kind == "FileNotFoundError") throw FileNotFoundError(msg);
  if (kind == "OSError") throw OSError(msg);
  if (kind == "ImportError") throw ImportError(msg);
  throw RuntimeError(msg);
}

Value log_document(const std::vector<log::Record>& records) {
  Value out = Value::array();
  for (const log::Record& r : records) out.push_back(Value::array({static_cast<int>(r.level), r.logger, r.message}));
  return out;
}

std::vector<log::Record> log_records(const Value& doc) {
  const auto bad = [] { return ValueError("malformed worker log"); };
  if (!doc.is_array()) throw bad();
  std::vector<log::Record> out;
  for (const Value& r : doc) {
    if (!r.is_array() || r.size() != 3 || !r[0].is_number_integer() || !r[1].is_string() || !r[2].is_string())
      throw bad();
    const auto level = r[0].get<int>();
    if (level < spdlog::level::trace || level > spdlog::level::critical) throw bad();
    out.push_back(log::Record{static_cast<spdlog::level::level_enum>(level), r[1].get<std::string>(),
                              r[2].get<std::string>()});
  }
  return out;
}

bool write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void child_main(int fd, const EvaluationJob& job, const JobFn& fn) {
  int code = 0;
  try {
    Value doc = Value::object();
    try {
      doc["result"] = fn(job).to_value();
    } catch (const std::exception& e) {
      doc["error"] = error_document(e);
    }
    doc["log"] = log_document(log::worker_records());
    const std::string text = doc.dump(-1, ' ', false, Value::error_handler_t::replace);
    const std::uint64_t size = text.size();
    char header[kFrameHeader];
    std::memcpy(header, &size, kFrameHeader);
    if (!write_all(fd, header, kFrameHeader) || !write_all(fd, text.data(), text.size())) code = 3;
  } catch (...) {
    code = 4;
  }
  ::close(fd);
  ::_exit(code);
}

struct Child {
  std::size_t job = 0;
  pid_t pid = -1;
  int fd = -1;
  std::string out;
  std::chrono::steady_clock::time_point deadline;
  std::optional<int> status;  // once reaped
};

// True once `out` holds a whole frame (or more than one: a malformed reply, also complete).
bool frame_complete(const std::string& out) {
  if (out.size() < kFrameHeader) return false;
  std::uint64_t size = 0;
  std::memcpy(&size, out.data(), kFrameHeader);
  return out.size() - kFrameHeader >= size;
}

// The document of a whole frame; a ValueError for anything else.
Value frame_document(const std::string& out) {
  if (!frame_complete(out)) throw ValueError("truncated worker reply");
  std::uint64_t size = 0;
  std::memcpy(&size, out.data(), kFrameHeader);
  if (out.size() - kFrameHeader != size) throw ValueError("worker reply longer than its frame");
  return json_io::parse(std::string_view(out).substr(kFrameHeader));  // the library's one reader, depth-bounded
}

// Reads what the pipe holds now; true once the child's end is closed (or reading failed).
bool drain(Child& c) {
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(c.fd, buf, sizeof buf);
    if (got > 0) {
      c.out.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
}

std::string failure_text(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The child's exit status when it has ended, without waiting.
std::optional<int> ended(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == pid) return status;
  return std::nullopt;
}

// The module tables a job reads, built before the first fork so no child builds them (a
// thread of the caller building one at the fork would leave its guard taken in the child).
void warm_tables() {
  (void)DEFAULT_MARKET_CONFIGS();
  (void)DEFAULT_PORTFOLIO_POLICIES();
  (void)_basis::STATE_LABELS();
  (void)grid_counsel::TREND_STATE_ZH();
  (void)grid_counsel::NET_STEP_FLOOR();
  (void)grid_counsel::ETF_WEEKLY_OPTIMAL_PARAMS();
}

// Forks the child of job `index`. The logging layer's lock is held across the fork and the
// child's loggers write only into its reply, so no lock a thread of the caller held at the
// fork is ever waited for in the child. Both ends of the pipe close on exec, so a program
// another thread starts meanwhile does not keep the child's pipe open.
Child start_child(const std::vector<EvaluationJob>& jobs, std::size_t index, const JobFn& fn,
                  const std::vector<Child>& running, std::chrono::steady_clock::duration limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError(std::string("pipe failed: ") + std::strerror(errno));
  pid_t pid;
  int fork_errno = 0;
  {
    log::ForkGuard guard;
    pid = ::fork();
    fork_errno = errno;
    if (pid == 0) {
      guard.in_child();
      ::close(fds[0]);
      for (const Child& c : running) ::close(c.fd);
      child_main(fds[1], jobs[index], fn);
    }
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw OSError(std::string("fork failed: ") + std::strerror(fork_errno));
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return Child{index, pid, fds[0], {}, std::chrono::steady_clock::now() + limit, std::nullopt};
}

// A child that has not ended is polled for at least this often: its end may stay open in a
// process another thread forked, so its exit does not always show on the pipe.
constexpr std::chrono::milliseconds kExitCheck{100};

}  // namespace

std::vector<EvaluationResult> _run_process_pool(const std::vector<EvaluationJob>& jobs, const JobFn& fn, int workers,
                                                double timeout_seconds) {
  warm_tables();
  const std::size_t n = jobs.size();
  std::vector<std::optional<EvaluationResult>> results(n);
  std::vector<Value> errors(n);
  // Once a job's error is in, the run ends with it: the jobs running finish, no other starts.
  // Jobs start in order, so every job before the failing one has started and will be read.
  bool failed = false;
  std::vector<Child> running;
  std::size_t next = 0;
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout_seconds > 0 ? timeout_seconds : 0.0));

  const auto fail_job = [&](std::size_t i, const std::string& reason) {
    const Value& etf = jobs[i].etf;
    const std::string symbol = text_or(etf, "symbol", "");
    results[i] = EvaluationResult{"skipped", skipped_item(symbol, text_or(etf, "name", symbol), reason), std::nullopt,
                                  std::nullopt};
  };
  // The reply of a child that has ended, or has sent it whole. Whatever a decode meets is
  // the job's failure here; nothing of the JSON reader's reaches the caller.
  const auto finish = [&](Child& c) {
    const int status = c.status ? *c.status : reap(c.pid);
    ::close(c.fd);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return fail_job(c.job, "WORKER_FAILED: " + failure_text(status));
    std::vector<log::Record> records;
    try {
      const Value doc = frame_document(c.out);
      if (!doc.is_object() || doc.contains("result") == doc.contains("error")) throw ValueError("malformed worker reply");
      records = log_records(doc.value("log", Value::array()));
      if (doc.contains("error")) {
        errors[c.job] = doc.at("error");
        failed = true;
      } else {
        results[c.job] = EvaluationResult::from_value(doc.at("result"));
      }
    } catch (const std::exception&) {
      fail_job(c.job, "WORKER_FAILED: malformed result");
    }
    log::replay(records);
  };

  // A failure of the pool itself (no pipe, no fork) leaves no child behind.
  struct Reaper {
    std::vector<Child>& running;
    ~Reaper() {
      for (Child& c : running) {
        if (!c.status) {
          ::kill(c.pid, SIGKILL);
          reap(c.pid);
        }
        ::close(c.fd);
      }
    }
  } reaper{running};

  while ((next < n && !failed) || !running.empty()) {
    while (next < n && !failed && static_cast<int>(running.size()) < std::max(workers, 1))
      running.push_back(start_child(jobs, next++, fn, running, limit));

    std::vector<pollfd> pfds;
    auto soonest = std::chrono::steady_clock::now() + kExitCheck;
    for (const Child& c : running) {
      pfds.push_back(pollfd{c.fd, POLLIN, 0});
      soonest = std::min(soonest, c.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - std::chrono::steady_clock::now());
    if (::poll(pfds.data(), pfds.size(), static_cast<int>(std::max<long long>(0, wait.count() + 1))) < 0 &&
        errno != EINTR)
      throw OSError(std::string("poll failed: ") + std::strerror(errno));

    std::vector<Child> still;
    const auto now = std::chrono::steady_clock::now();
    for (Child& c : running) {
      bool done = drain(c) || frame_complete(c.out);
      if (!done) {
        c.status = ended(c.pid);
        if (c.status) {
          drain(c);  // what it wrote before it ended
          done = true;
        }
      }
      if (done) {
        finish(c);
      } else if (now >= c.deadline) {
        ::kill(c.pid, SIGKILL);
        reap(c.pid);
        ::close(c.fd);
        fail_job(c.job, "WORKER_TIMEOUT");
      } else {
        still.push_back(std::move(c));
      }
    }
    running = std::move(still);
  }

  std::vector<EvaluationResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!errors[i].is_null()) raise_error_document(errors[i]);
    out.push_back(std::move(*results[i]));
  }
  return out;
}

}  // namespace velora::portfolio_grid_counsel
