// Per-ETF evaluation of the portfolio grid advisor: the as-of cut, weekly bars, the grid plan
// with side state and switch, and the process pool that runs evaluation jobs in children.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velora/_basis.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/json_io.hpp"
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
  Table table = df;
  if (!df->index().is_time()) {
    if (!df->has_column("date")) throw ValueError("OHLCV needs a DatetimeIndex or date column");
    Frame copy = *df;
    const std::vector<Timestamp> dates = read_dates(copy, "date", time::parse_general_date);
    for (std::size_t i = 0; i < dates.size(); ++i)
      if (is_nat(dates[i])) throw ValueError("unreadable date in column 'date': '" + copy.cell_text(i, "date") + "'");
    copy.set_index(Index(dates));
    table = std::make_shared<const Frame>(std::move(copy));
  }
  // Sorted, every row kept: a row without a date has no place in the order and is refused,
  // as a second bar on one day is.
  if (const auto rows = sorted_unique_rows(table->index(), "bars")) {
    if (rows->size() < table->rows()) {
      const auto& ts = table->index().timestamps();
      const auto row = std::find_if(ts.begin(), ts.end(), is_nat) - ts.begin();
      throw ValueError(fmt::format("bars: row {} has no date", row));
    }
    table = std::make_shared<const Frame>(table->take(*rows));
  }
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

namespace {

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
  return Value{{"error", Value{{"kind", kind}, {"message", e.what()}, {"key", key}}}};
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

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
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
    Value doc;
    try {
      doc = fn(job).to_value();
    } catch (const std::exception& e) {
      doc = error_document(e);
    }
    if (!write_all(fd, doc.dump(-1, ' ', false, Value::error_handler_t::replace))) code = 3;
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
};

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

// The module tables a job reads, built before the first fork so no child builds them.
void warm_tables() {
  (void)DEFAULT_MARKET_CONFIGS();
  (void)DEFAULT_PORTFOLIO_POLICIES();
  (void)_basis::STATE_LABELS();
  (void)grid_counsel::TREND_STATE_ZH();
  (void)grid_counsel::NET_STEP_FLOOR();
  (void)grid_counsel::ETF_WEEKLY_OPTIMAL_PARAMS();
}

}  // namespace

std::vector<EvaluationResult> _run_process_pool(const std::vector<EvaluationJob>& jobs, const JobFn& fn, int workers,
                                                double timeout_seconds) {
  warm_tables();
  const std::size_t n = jobs.size();
  std::vector<std::optional<EvaluationResult>> results(n);
  std::vector<Value> errors(n);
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
  const auto finish = [&](Child& c) {
    const int status = reap(c.pid);
    ::close(c.fd);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return fail_job(c.job, "WORKER_FAILED: " + failure_text(status));
    try {
      const Value doc = json_io::parse(c.out);  // the library's one reader, depth-bounded
      if (has(doc, "error")) errors[c.job] = doc.at("error");
      else results[c.job] = EvaluationResult::from_value(doc);
    } catch (const std::exception&) {
      fail_job(c.job, "WORKER_FAILED: malformed result");
    }
  };

  // A failure of the pool itself (no pipe, no fork) leaves no child behind.
  struct Reaper {
    std::vector<Child>& running;
    ~Reaper() {
      for (Child& c : running) {
        ::kill(c.pid, SIGKILL);
        reap(c.pid);
        ::close(c.fd);
      }
    }
  } reaper{running};

  while (next < n || !running.empty()) {
    while (next < n && static_cast<int>(running.size()) < std::max(workers, 1)) {
      int fds[2];
      if (::pipe(fds) != 0) throw OSError(std::string("pipe failed: ") + std::strerror(errno));
      const pid_t pid = ::fork();
      if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw OSError(std::string("fork failed: ") + std::strerror(errno));
      }
      if (pid == 0) {
        ::close(fds[0]);
        for (const Child& c : running) ::close(c.fd);
        child_main(fds[1], jobs[next], fn);
      }
      ::close(fds[1]);
      running.push_back(Child{next, pid, fds[0], {}, std::chrono::steady_clock::now() + limit});
      ++next;
    }

    std::vector<pollfd> pfds;
    auto soonest = running.front().deadline;
    for (const Child& c : running) {
      pfds.push_back(pollfd{c.fd, POLLIN, 0});
      soonest = std::min(soonest, c.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - std::chrono::steady_clock::now());
    const int rc = ::poll(pfds.data(), pfds.size(), static_cast<int>(std::max<long long>(0, wait.count() + 1)));
    if (rc < 0 && errno != EINTR) throw OSError(std::string("poll failed: ") + std::strerror(errno));

    std::vector<Child> still;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < running.size(); ++k) {
      Child& c = running[k];
      bool done = false;
      if (rc > 0 && (pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        const ssize_t got = ::read(c.fd, buf, sizeof buf);
        if (got > 0) c.out.append(buf, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR) done = true;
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
