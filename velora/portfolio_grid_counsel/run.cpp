// The daily advice run of the portfolio grid advisor, as named steps over one Run record.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "velora/core/thread_pool.hpp"
#include "velora/core/time.hpp"
#include "velora/grid.hpp"
#include "velora/grid_tuning.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"
#include "velora/portfolio_grid_counsel/internal.hpp"

namespace velora::portfolio_grid_counsel {

using namespace detail;

namespace {

inline constexpr std::string_view kExitSwitchOff = "EXIT_RISK: 行情开关 SWITCH_OFF 平仓调出";
inline constexpr std::string_view kExitNoLonger = "EXIT_RISK: 标的不再符合网格条件平仓调出";

// A plan candidate and the job it came from (its bars are rebuilt from the job when a worker
// process evaluated it).
struct Candidate {
  PlanCandidate c;
  // Index into Run::jobs, set by evaluate from the result's position; open_one uses it to reach
  // the job's bars and settings when it sizes the plan again.
  std::size_t job = 0;
  // Both accessors read the plan map on every call; score() returns the value that rank writes, so
  // any ordering made after rank uses the recomputed score.
  std::string symbol() const { return text_form(req(c.etf, "symbol")); }
  double score() const { return to_float(req(c.plan, "score"), "score"); }
};

// An absent request field is bound to one static null Value, so each reference member of Run stays
// valid and validation treats an absent field and a null one alike.
const Value& or_null(const Value* v) {
  static const Value kNull;
  return v ? *v : kNull;
}

// One advice run: references into the request, settings filled by the steps, and lists each step
// appends to; build_etf_grid_advice passes it through the steps in a fixed order.
struct Run {
  explicit Run(const AdviceRequest& r)
      : rq(r),
        pool(or_null(r.pool)),
        etfs(or_null(r.etfs)),
        market_config(or_null(r.market_config)),
        account_state(or_null(r.account_state)),
        execution_reports(or_null(r.execution_reports)) {}
  // Held by reference, so the request must outlive the Run; this holds because
  // build_etf_grid_advice keeps the Run as a local.
  const AdviceRequest& rq;
  const Value& pool;
  const Value& etfs;
  const Value& market_config;
  const Value& account_state;
  const Value& execution_reports;

  std::string market, run_mode, currency;
  // True only for PAPER_ACCOUNT; every step that reads or writes the account checks this first,
  // because a SIM_LIVE run leaves account null.
  bool paper = true;
  // The default config for the market with each top-level key of market_config laid over it; a
  // nested map in market_config replaces the default map whole.
  Value config;
  // Built once in read_settings and handed to every job, so all jobs point at the same merged
  // config, tuning, profile and policy.
  std::shared_ptr<const Value> config_p, overrides_p, profile_p, policy_p;
  double total_cash = 0.0;
  Value account;  // null without a paper account
  // Operations reported for the day, in this order: applied execution reports, promoted triggers,
  // exits, then base buys; daily_limit may mark some of them REJECTED.
  Value operations = Value::array();

  // These defaults are overwritten by read_settings, which falls back to the same values.
  std::string rebalance_frequency, rebalance_weekday, grid_timeframe;
  std::int64_t lookback = 20, min_bars = 20, max_grid_age_days = 140;
  double fee_rate = 0.0001, slippage_rate = 0.0;

  std::vector<EvaluationJob> jobs;
  // After rank, only switched-on plans remain here, sorted from best to worst score.
  std::vector<Candidate> plans;
  // closes maps each symbol to the close reported by its evaluation; exits, leftover checks and
  // mark-to-market use it to price positions.
  Value watchlist = Value::array(), skipped = Value::array(), closes = Value::object();

  // Pool policies filled by read_ranking_settings; the fallbacks it uses match these defaults.
  std::int64_t max_active = 1, min_holding_days = 20, max_new = 2;
  double max_symbol_weight = 1.0, reserve_cash_pct = 0.0, min_gap = 15.0;
  // Slots for new grids: max_active minus the active plans, never below zero.
  std::int64_t remaining_slots = 0;
  Value selected = Value::array(), rotations = Value::array(), waiting_queue = Value::array();
  std::set<std::string> not_opened;  // units sold out this run as leftovers of a closed plan
};

// A null value passes only when nullable; otherwise it must be an object (map) or an array (list),
// and anything else goes to kind_error with wording such as "a map or None".
void require_kind(const Value& v, std::string_view arg, bool map, bool nullable) {
  if (nullable && v.is_null()) return;
  if (map ? v.is_object() : v.is_array()) return;
  kind_error("argument '" + std::string(arg) + "'", std::string(map ? "a map" : "a list") + (nullable ? " or None" : ""), v);
}

// ---- validation and configuration (steps 1 to 8) ----------------------------------------------

void validate(Run& run) {
  const AdviceRequest& rq = run.rq;
  // pool and etfs are required, while the last three may be null.
  require_kind(run.pool, "pool", true, false);
  require_kind(run.etfs, "etfs", false, false);
  require_kind(run.market_config, "market_config", true, true);
  require_kind(run.account_state, "account_state", true, true);
  require_kind(run.execution_reports, "execution_reports", false, true);

  // Market and run mode are upper-cased before the checks, so they match case-insensitively;
  // risk_profile is not folded and must match a policy key exactly.
  run.market = upper(rq.market);
  run.run_mode = upper(rq.run_mode);
  if (!DEFAULT_MARKET_CONFIGS().contains(run.market)) throw ValueError("unsupported market: '" + run.market + "'");
  if (run.run_mode != "SIM_LIVE" && run.run_mode != "PAPER_ACCOUNT")
    throw ValueError("unsupported run_mode: '" + run.run_mode + "'");
  if (!DEFAULT_PORTFOLIO_POLICIES().contains(rq.risk_profile))
    throw ValueError("unsupported risk_profile: '" + rq.risk_profile + "'");
  // Zero is rejected along with negative values.
  if (rq.max_history_operations < 1) throw ValueError("max_history_operations must be positive");
  // An unreadable date would skip every ETF and exit every held grid in a run that looks normal.
  if (!time::parse_general_date(rq.asof_date))
    throw ValueError("asof_date is not a readable date: '" + rq.asof_date + "'");
  // Every run mode other than the two accepted above has already been rejected, so false here
  // means SIM_LIVE.
  run.paper = run.run_mode == "PAPER_ACCOUNT";

  run.config = DEFAULT_MARKET_CONFIGS().at(run.market);
  if (run.market_config.is_object())
    for (const auto& [k, v] : run.market_config.items()) run.config[k] = v;
  // When the merged config gives etf_grid_tuning, it must be a map and it replaces the loaded best
  // parameters entirely.
  if (given(run.config, "etf_grid_tuning")) {
    const Value& tuning = run.config.at("etf_grid_tuning");
    if (!tuning.is_object()) kind_error("etf_grid_tuning", "a map or None", tuning);
    run.overrides_p = std::make_shared<const Value>(tuning);
  } else {
    run.overrides_p = std::make_shared<const Value>(grid_tuning::load_etf_grid_best_params());
  }
  run.currency = text_form(req(run.config, "currency"));

  // A missing total_cash becomes 0.0 and so fails the next check; NaN and infinity fail it too.
  run.total_cash = has(run.pool, "total_cash") ? to_float(run.pool.at("total_cash"), "total_cash") : 0.0;
  if (!std::isfinite(run.total_cash) || run.total_cash <= 0.0) throw ValueError("pool.total_cash must be positive");
  // The currencies are compared as Values, so the pool's currency must equal the config's value
  // exactly, with no case folding.
  if (!has(run.pool, "currency") || run.pool.at("currency") != req(run.config, "currency"))
    throw ValueError("pool.currency must match market currency");
  // Only a paper run with no saved state opens a new account, so only that case needs start_date.
  if (run.paper && run.account_state.is_null() && (!rq.start_date || rq.start_date->empty()))
    throw ValueError("start_date is required when initializing PAPER_ACCOUNT");
}

// ---- account set-up (step 9) ------------------------------------------------------------------

void set_up_account(Run& run) {
  // A SIM_LIVE run keeps account null; held() and free_slots depend on this.
  if (!run.paper) return;
  const AdviceRequest& rq = run.rq;
  // A supplied state is used as given; otherwise a fresh account starts with total_cash on
  // start_date, which validate has already checked.
  run.account = run.account_state.is_null() ? _new_account(run.market, run.currency, run.total_cash, *rq.start_date)
                                           : run.account_state;
  // The check also covers supplied state, so an account saved for another market or currency is
  // refused.
  if (req(run.account, "market") != Value(run.market) || req(run.account, "currency") != req(run.config, "currency"))
    throw ValueError("account_state market or currency does not match request");
  // Null execution reports become an empty list, so report application still runs on the account.
  const Value reports = run.execution_reports.is_array() ? run.execution_reports : Value::array();
  for (Value& op : _apply_execution_reports(run.account, reports, rq.max_history_operations))
    run.operations.push_back(std::move(op));
}

// ---- settings, profile, jobs (steps 10 to 15) -------------------------------------------------

std::int64_t config_int(const Value& config, std::string_view key, std::int64_t fallback) {
  return has(config, key) ? to_integer(config.at(std::string(key)), key) : fallback;
}

// Reads a rate from the config or falls back to the default, and rejects NaN and infinity; for
// example, an absent fee_rate gives 0.0001.
double config_rate(const Value& config, std::string_view key, double fallback) {
  const double v = has(config, key) ? to_float(config.at(std::string(key)), key) : fallback;
  if (!std::isfinite(v)) throw ValueError(std::string(key) + " must be a finite number, got " + shortest(v));
  return v;
}

void read_settings(Run& run) {
  const Value& pool = run.pool;
  // The pool policy defaults are WEEKLY and FRI; the timeframe is lower-cased, so the WEEKLY
  // default becomes "weekly" and only "daily" switches to daily_lookback.
  run.rebalance_frequency = upper(text_form(_get_pool_policy(pool, "rebalance_frequency", "WEEKLY")));
  run.rebalance_weekday = upper(text_form(_get_pool_policy(pool, "rebalance_weekday", "FRI")));
  run.grid_timeframe = lower(text_form(_get_pool_policy(pool, "grid_timeframe", "WEEKLY")));

  const Value& c = run.config;
  // The lookback chain is the timeframe-specific key, then lookback, then 20. For example, a daily
  // timeframe with lookback 30 and no daily_lookback gives 30.
  const std::int64_t plain = config_int(c, "lookback", 20);
  run.lookback = config_int(c, run.grid_timeframe == "daily" ? "daily_lookback" : "weekly_lookback", plain);
  run.min_bars = config_int(c, "min_bars", 20);
  run.max_grid_age_days = config_int(c, "max_grid_age_days", 140);
  run.fee_rate = config_rate(c, "fee_rate", 0.0001);
  run.slippage_rate = config_rate(c, "slippage_rate", 0.0);

  // Grid defaults for the market's ETF profile, with any of the eight listed keys replaced when
  // the merged config gives them.
  Value profile = grid::get_grid_plan_defaults(run.market + "_ETF");
  for (const char* k : {"grid_count", "min_step_pct", "max_step_pct", "atr_period", "atr_multiplier", "fee_rate",
                        "slippage_rate", "lot_size"})
    if (given(c, k)) profile[k] = c.at(k);
  run.profile_p = std::make_shared<const Value>(std::move(profile));
  // The shared policy is only read; jobs refer to the table's own entry.
  run.policy_p = std::shared_ptr<const Value>(&DEFAULT_PORTFOLIO_POLICIES().at(run.rq.risk_profile), [](const Value*) {});
  // Snapshot of the config taken after all merges, so every job sees the final config.
  run.config_p = std::make_shared<const Value>(run.config);
}

void build_jobs(Run& run) {
  const AdviceRequest& rq = run.rq;
  run.jobs.reserve(run.etfs.size());
  // Jobs follow the order of etfs, so job i belongs to the i-th ETF and to the i-th evaluation
  // result.
  for (const Value& etf : run.etfs) {
    // A null element raises AttributeError, while any other non-map element goes to kind_error.
    if (etf.is_null()) throw AttributeError("an element of etfs is None, not an ETF map");
    if (!etf.is_object()) kind_error("an element of etfs", "a map", etf);
    // A missing symbol becomes "" and is looked up like any other; a symbol with no bars leaves
    // job.ohlcv null.
    const std::string symbol = text_or(etf, "symbol", "");
    const auto it = rq.ohlcv_by_symbol.find(symbol);
    EvaluationJob job;
    job.etf = etf;
    job.ohlcv = it == rq.ohlcv_by_symbol.end() ? nullptr : it->second;
    job.market = run.market;
    job.asof_date = rq.asof_date;
    job.grid_timeframe = run.grid_timeframe;
    job.total_cash = run.total_cash;
    job.lookback = run.lookback;
    job.min_bars = run.min_bars;
    job.max_grid_age_days = run.max_grid_age_days;
    job.config = run.config_p;
    job.policy = run.policy_p;
    job.profile = run.profile_p;
    job.overrides = run.overrides_p;
    job.plan_builder = rq.plan_builder;
    job.side_state = rq.side_state;
    run.jobs.push_back(std::move(job));
  }
}

// ---- evaluation and merge (step 16) -----------------------------------------------------------

// A plan refused for want of bars or columns says nothing about the fund, only about the feed.
bool refused_for_data(const Value& item) {
  // A missing or non-list risk_flags never counts as a data refusal.
  if (!has(item, "risk_flags") || !item.at("risk_flags").is_array()) return false;
  for (const Value& flag : item.at("risk_flags"))
    if (flag == "INSUFFICIENT_DATA" || flag == "MISSING_OHLCV_COLUMNS") return true;
  return false;
}

// A grid of the account, or units of it.
bool held(const Run& run, const std::string& sym) {
  // SIM_LIVE has no account, so nothing is held.
  if (run.account.is_null()) return false;
  // An active plan counts as held even before any units are filled.
  if (has(req(run.account, "active_plans"), sym)) return true;
  const Value& holdings = req(run.account, "holdings");
  // Without a plan, a symbol counts as held only with a given qty above zero.
  return has(holdings, sym) && given(holdings.at(sym), "qty") && to_integer(holdings.at(sym).at("qty"), "qty") > 0;
}

// A held symbol whose plan was refused for a data shortage is reported with the skips, like
// a symbol without bars, so the risk exits treat it as an outage and keep its grid that day;
// a fund that is not held goes to the watchlist as before (a young fund has too few bars).
void merge_watchlist_item(Run& run, Value item) {
  // A symbol without a "symbol" field is checked as "", which is not held unless the account uses
  // that key.
  const std::string sym = text_or(item, "symbol", "");
  if (refused_for_data(item) && held(run, sym)) {
    run.skipped.push_back(Value{{"symbol", sym}, {"name", req(item, "name")}, {"reason", req(item, "reason")}});
    return;
  }
  run.watchlist.push_back(std::move(item));
}

void evaluate(Run& run) {
  const AdviceRequest& rq = run.rq;
  // Each job is evaluated by the single-ETF evaluator, whether it runs on threads, in worker
  // processes or through the caller's executor.
  const JobFn fn = [](const EvaluationJob& job) { return _evaluate_single_etf_job(job); };
  std::vector<EvaluationResult> results;
  if (rq.executor) {
    // A caller's executor must return one result per job, in job order; the count is checked here,
    // and the order is relied on because i becomes Candidate::job.
    results = rq.executor(fn, run.jobs);
    if (results.size() != run.jobs.size())
      throw RuntimeError("executor returned " + std::to_string(results.size()) + " results for " +
                         std::to_string(run.jobs.size()) + " jobs");
  } else {
    // An absent or zero max_workers gives 2, and the value is clamped to 2..1024; for example, 1
    // gives 2, 5000 gives 1024 and -3 gives 2.
    const std::int64_t asked = rq.max_workers && *rq.max_workers != 0 ? *rq.max_workers : 2;
    const int workers = static_cast<int>(std::clamp<std::int64_t>(asked, 2, 1024));
    results = rq.use_process_pool ? _run_process_pool(run.jobs, fn, workers, rq.job_timeout_seconds)
                                  : map_ordered(run.jobs, fn, workers);
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    EvaluationResult& r = results[i];
    if (r.status == "plan" && r.candidate) run.plans.push_back(Candidate{std::move(*r.candidate), i});
    else if (r.status == "watchlist") merge_watchlist_item(run, std::move(r.item));
    else if (r.status == "skipped") run.skipped.push_back(std::move(r.item));
    // A close is recorded for a result of any status, so held symbols that were skipped or put on
    // the watchlist can still be priced for exits and mark-to-market.
    if (r.close) run.closes[r.close->first] = r.close->second;
  }
}

// Moves the account and the lists out of the run, so it is called once, at the end. An incomplete
// report passes null for the selection, rotations and queue.
Value report(Run& run, std::string_view status, bool complete) {
  return _report(run.market, run.currency, run.rq.asof_date, run.run_mode, status, run.pool, std::move(run.account),
                 run.plans.size(), std::move(run.watchlist), std::move(run.skipped), std::move(run.operations),
                 complete ? std::move(run.selected) : Value(), complete ? std::move(run.rotations) : Value(),
                 complete ? std::move(run.waiting_queue) : Value());
}

// ---- ranking, risk exits, rotation (steps 18 to 20) -------------------------------------------

void read_ranking_settings(Run& run) {
  const Value& pool = run.pool;
  // Each policy is converted strictly, so a value that cannot be converted raises instead of
  // falling back to its default.
  run.max_active = to_integer(_get_pool_policy(pool, "max_active_symbols", 1), "max_active_symbols");
  run.max_symbol_weight = to_float(_get_pool_policy(pool, "max_symbol_weight", 1.0), "max_symbol_weight");
  run.reserve_cash_pct = to_float(_get_pool_policy(pool, "reserve_cash_pct", 0.0), "reserve_cash_pct");
  run.min_gap = to_float(_get_pool_policy(pool, "min_switch_score_gap", 15.0), "min_switch_score_gap");
  run.min_holding_days = to_integer(_get_pool_policy(pool, "min_holding_days", 20), "min_holding_days");
  run.max_new = to_integer(_get_pool_policy(pool, "max_new_symbols_per_rebalance", 2), "max_new_symbols_per_rebalance");
}

// Linear search by symbol that returns the first match; because rank sorts plans, that match is
// also the best-scored entry.
const Candidate* find_candidate(const std::vector<Candidate>& list, const std::string& symbol) {
  for (const Candidate& c : list)
    if (c.symbol() == symbol) return &c;
  return nullptr;
}

// Risk exits use "-" as the rotated-in symbol and 0.0 for both scores.
Value rotation_record(const Run& run, const std::string& out, double out_score, const std::string& in, double in_score,
                      std::string_view reason) {
  return Value{{"date", run.rq.asof_date}, {"rotated_out", out}, {"rotated_out_score", out_score},
               {"rotated_in", in},         {"rotated_in_score", in_score}, {"reason", std::string(reason)}};
}

// Sells the whole position at the available price with action EXIT_RISK and appends the sell
// operation to run.operations.
void exit_symbol(Run& run, const std::string& sym, std::string_view reason) {
  _execute_sell_position(run.account, sym, run.closes, run.fee_rate, run.slippage_rate, run.rq.asof_date, run.market,
                         run.currency, reason, "EXIT_RISK", run.operations, run.run_mode);
}

// Symbols whose evaluation failed for want of data or by an error: a held grid among them
// keeps its plan and units for the day rather than being sold on an outage.
std::set<std::string> outage_symbols(const Run& run) {
  // MISSING_SYMBOL and MARKET_MISMATCH skips are not treated as outages, so a held grid skipped
  // for either reason is still exited.
  std::set<std::string> out;
  for (const Value& item : run.skipped) {
    const std::string reason = text_or(item, "reason", "");
    if (reason != "MISSING_SYMBOL" && reason != "MARKET_MISMATCH") out.insert(text_or(item, "symbol", ""));
  }
  return out;
}

bool has_pending_exit(const Value& account, const std::string& sym) {
  for (const Value& op : req(account, "pending_operations"))
    if (text_or(op, "symbol", "") == sym && has(op, "action") && op.at("action") == "EXIT_RISK") return true;
  return false;
}

// The holding's own last_price is tried first, then today's close; without a positive price the
// leftovers are left unsold rather than sold at zero.
bool has_exit_price(const Run& run, const Value& holding, const std::string& sym) {
  if (given(holding, "last_price") && to_float(holding.at("last_price"), "last_price") > 0.0) return true;
  return run.closes.contains(sym) && to_float(run.closes.at(sym), "close") > 0.0;
}

// Units held without a plan and without a pending exit (a plan closed before its base buy
// filled): sold out like a risk exit, and not opened again in this run.
void sell_leftover_units(Run& run, const std::set<std::string>& exited, const std::set<std::string>& outage) {
  std::vector<std::string> leftovers;
  const Value& plans = req(run.account, "active_plans");
  for (const auto& [sym, h] : req(run.account, "holdings").items()) {
    const std::int64_t qty = given(h, "qty") ? to_integer(h.at("qty"), "qty") : 0;
    // Units are skipped when the symbol has a plan, was exited just before, is in an outage, has
    // an exit already pending, or cannot be priced.
    if (qty <= 0 || has(plans, sym) || exited.count(sym) || outage.count(sym)) continue;
    if (has_pending_exit(run.account, sym) || !has_exit_price(run, h, sym)) continue;
    leftovers.push_back(sym);
  }
  for (const std::string& sym : leftovers) {
    exit_symbol(run, sym, kExitNoLonger);
    run.rotations.push_back(rotation_record(run, sym, 0.0, "-", 0.0, kExitNoLonger));
    // Stops select_and_open and rotate from opening a new grid on a symbol being sold out in this
    // same run.
    run.not_opened.insert(sym);
  }
}

void rank(Run& run, std::vector<Candidate>& switched_off) {
  // The score is recomputed from the plan and its close, replacing any score the evaluator set.
  for (Candidate& c : run.plans)
    c.c.plan["score"] = compute_candidate_score(c.c.plan, to_float(req(c.c.plan, "close"), "close"));
  // The sort is stable and descending, so equal scores keep job order, which is the order of etfs.
  std::stable_sort(run.plans.begin(), run.plans.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score() > b.score(); });
  std::vector<Candidate> on;
  for (Candidate& c : run.plans) {
    // Switched-off plans are moved out of plans, so they can never be selected, rotated in or
    // counted as a held plan's candidate.
    const bool off = has(c.c.plan, "grid_switch_state") && c.c.plan.at("grid_switch_state") == "SWITCH_OFF";
    (off ? switched_off : on).push_back(std::move(c));
  }
  run.plans = std::move(on);
}

void risk_exits(Run& run, const std::vector<Candidate>& switched_off) {
  const std::set<std::string> outage = outage_symbols(run);
  std::vector<std::pair<std::string, std::string_view>> to_remove;
  // A held plan with a switched-on candidate stays. A switched-off candidate exits as SWITCH_OFF.
  // No plan at all exits as no longer eligible unless the symbol is an outage, which keeps its
  // grid for the day.
  for (const auto& [sym, plan] : req(run.account, "active_plans").items()) {
    if (find_candidate(run.plans, sym)) continue;
    if (find_candidate(switched_off, sym)) to_remove.emplace_back(sym, kExitSwitchOff);
    else if (!outage.count(sym)) to_remove.emplace_back(sym, kExitNoLonger);
  }
  std::set<std::string> exited;
  // Exits are collected first and sold afterwards, so erasing from active_plans never changes the
  // map while the loop above walks it.
  for (const auto& [sym, reason] : to_remove) {
    exit_symbol(run, sym, reason);
    run.account["active_plans"].erase(sym);
    run.rotations.push_back(rotation_record(run, sym, 0.0, "-", 0.0, reason));
    exited.insert(sym);
  }
  // Runs after plan exits, so units just sold are not sold twice and units of a plan removed in an
  // earlier run are caught.
  sell_leftover_units(run, exited, outage);
}

// For example, new 82.34, old 60 and gap 15 give a reason ending in "+22.3 >= 15)".
std::string rotation_reason(double new_score, double old_score, double gap) {
  return "定期调仓(分差+" + fixed(new_score - old_score, 1) + " >= " + shortest(gap) + ")";
}

// Rotation only sells: each swap removes the weakest eligible held plan, and select_and_open later
// opens candidates with the same filter and order as cands here.
void rotate(Run& run) {
  Value& active = req(run.account, "active_plans");
  std::vector<std::pair<std::string, double>> held;
  for (const auto& [sym, plan] : active.items()) {
    const Candidate* c = find_candidate(run.plans, sym);
    // A held symbol without a switched-on candidate scores 0 here; risk_exits removed such symbols
    // unless they were outages.
    held.emplace_back(sym, c ? c->score() : 0.0);
  }
  // Held plans are sorted from weakest to strongest, and cands stays in rank order with the
  // strongest first, so each swap pairs the weakest remaining holding with the best remaining
  // candidate.
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<const Candidate*> cands;
  for (const Candidate& c : run.plans)
    if (!has(active, c.symbol()) && !run.not_opened.count(c.symbol())) cands.push_back(&c);
  std::int64_t swapped = 0;
  const Value& holdings = req(run.account, "holdings");
  for (const auto& [old_sym, old_score] : held) {
    if (swapped >= run.max_new || cands.empty()) break;
    // When holding_days is unknown, the holding counts as held long enough.
    std::int64_t days = 999;
    if (has(holdings, old_sym) && given(holdings.at(old_sym), "holding_days"))
      days = to_integer(holdings.at(old_sym).at("holding_days"), "holding_days");
    if (days < run.min_holding_days) continue;
    const Candidate& best = *cands.front();
    const double new_score = best.score();
    // With gap 15, holdings A at 50 and B at 70, and candidates X at 80 and Y at 60: A is swapped
    // for X since 80 >= 65, and B stays since 60 < 85. A failed check moves on to the next holding
    // without stopping.
    if (!(new_score >= old_score + run.min_gap)) continue;
    const std::string reason = rotation_reason(new_score, old_score, run.min_gap);
    exit_symbol(run, old_sym, reason);
    run.account["active_plans"].erase(old_sym);
    cands.erase(cands.begin());
    ++swapped;
    run.rotations.push_back(rotation_record(run, old_sym, old_score, best.symbol(), new_score, reason));
  }
}

std::int64_t free_slots(const Run& run) {
  // SIM_LIVE counts no active plans, so it always has max_active slots; for example, max_active 3
  // with 2 active plans leaves 1.
  const std::int64_t existing = run.paper ? static_cast<std::int64_t>(req(run.account, "active_plans").size()) : 0;
  return std::max<std::int64_t>(0, run.max_active - existing);
}

// Order matters: rank splits off switched-off plans, held plans are captured before exits remove
// them, and exits run before slots are counted so freed slots can be refilled today.
void rank_exit_rotate(Run& run) {
  read_ranking_settings(run);
  std::vector<Candidate> switched_off;
  rank(run, switched_off);
  std::set<std::string> held_before;
  if (run.paper)
    for (const auto& [sym, plan] : req(run.account, "active_plans").items()) held_before.insert(sym);
  if (run.paper) risk_exits(run, switched_off);
  for (const Candidate& c : switched_off) {
    const std::string sym = c.symbol();
    // A switched-off symbol that was held already has an exit rotation record, so it is not also
    // put on the watchlist.
    if (held_before.count(sym)) continue;
    const std::string why = has(c.c.plan, "grid_switch_reason") ? text_form(c.c.plan.at("grid_switch_reason")) : "";
    run.watchlist.push_back(Value{{"symbol", sym},
                                  {"name", req(c.c.etf, "name")},
                                  {"reason", "行情开关 SWITCH_OFF：" + why},
                                  {"risk_flags", Value::array({"GRID_SWITCH_OFF"})}});
  }
  run.remaining_slots = free_slots(run);
  const std::int64_t existing = run.paper ? static_cast<std::int64_t>(req(run.account, "active_plans").size()) : 0;
  // Rotation is considered only when the account is full and the date is a rebalance day;
  // otherwise free slots are simply filled by select_and_open.
  if (run.paper && existing >= run.max_active &&
      _is_rebalance_day(run.rq.asof_date, run.rebalance_frequency, run.rebalance_weekday)) {
    rotate(run);
    run.remaining_slots = free_slots(run);
  }
  // Exits and swaps are appended to the account's rotation history, which is created on first use.
  if (run.paper && !run.rotations.empty()) {
    Value& history = run.account["rotation_history"];
    if (history.is_null()) history = Value::array();
    for (const Value& r : run.rotations) history.push_back(r);
  }
}

// ---- selection and grid opening (steps 21, 22) ------------------------------------------------

Value base_buy_record(const Run& run, const std::string& sym, const Value& name, std::int64_t seq, std::int64_t qty,
                      const Value& plan, const std::string& plan_id) {
  // Base buy: the status is PENDING_EXECUTION in a paper account and PROPOSED in SIM_LIVE. The
  // estimated cash is qty times close, rounded by r2; for example, 300 at 1.234 gives 370.2.
  const Value& bounds = req(plan, "bounds");
  const double close = to_float(req(plan, "close"), "close");
  return Value{{"operation_id", _operation_id(run.market, sym, run.rq.asof_date, "BUILD_BASE_POSITION", seq)},
               {"account_id", run.paper ? req(run.account, "account_id") : Value()},
               {"market", run.market},
               {"symbol", sym},
               {"name", name},
               {"asof_date", run.rq.asof_date},
               {"action", "BUILD_BASE_POSITION"},
               {"status", run.paper ? "PENDING_EXECUTION" : "PROPOSED"},
               {"priority", seq},
               {"reason", "建立周线网格底仓"},
               {"trigger", Value{{"type", "PLAN_OPEN"}, {"price", req(plan, "close")}, {"source", "grid_plan"}}},
               {"order", Value{{"side", "BUY"},
                               {"order_type", "EXTERNAL"},
                               {"qty", qty},
                               {"estimated_cash", r2(static_cast<double>(qty) * close)},
                               {"currency", run.currency},
                               {"lot_size", req(*run.profile_p, "lot_size")}}},
               {"grid_context", Value{{"plan_id", plan_id},
                                      {"lower", req(bounds, "lower")},
                                      {"upper", req(bounds, "upper")},
                                      {"net_step_return", req(req(plan, "grid"), "net_step_return")}}},
               {"risk_flags", Value::array()}};
}

// Grid buys are built only for paper accounts; the operation id uses the order's 1-based index,
// and the buy waits until a close crosses below the order's trigger level.
Value grid_buy_record(const Run& run, const std::string& sym, const Value& name, std::int64_t seq, std::int64_t index,
                      const Value& order, const Value& plan, const std::string& plan_id) {
  return Value{{"operation_id", _operation_id(run.market, sym, run.rq.asof_date, "PLACE_BUY_ORDER", index)},
               {"account_id", req(run.account, "account_id")},
               {"market", run.market},
               {"symbol", sym},
               {"name", name},
               {"asof_date", run.rq.asof_date},
               {"action", "PLACE_BUY_ORDER"},
               {"status", "PENDING_TRIGGER"},
               {"priority", seq},
               {"reason", "等待收盘价下穿网格线"},
               {"trigger", Value{{"type", "CLOSE_CROSS_DOWN"}, {"price", req(order, "trigger_level")}, {"source", "grid_level"}}},
               {"order", Value{{"side", "BUY"},
                               {"order_type", "EXTERNAL"},
                               {"qty", req(order, "qty")},
                               {"estimated_cash", req(order, "cash")},
                               {"currency", run.currency},
                               {"lot_size", req(*run.profile_p, "lot_size")}}},
               {"grid_context", Value{{"plan_id", plan_id},
                                      {"target_level", req(order, "target_level")},
                                      {"net_step_return", req(req(plan, "grid"), "net_step_return")}}},
               {"risk_flags", Value::array()}};
}

void open_one(Run& run, const Candidate& cand, std::int64_t seq, double budget) {
  const std::string sym = cand.symbol();
  const Value& name = req(cand.c.etf, "name");
  // A symbol that already has an active plan is never opened twice.
  if (run.paper && has(req(run.account, "active_plans"), sym)) return;
  // The candidate's working table is used when present; otherwise it is rebuilt from the
  // candidate's job.
  const Table working = cand.c.working ? cand.c.working : _working_of(run.jobs[cand.job]);
  // The plan is built again for this budget, and the new sizing can leave it not tradeable.
  Value plan = _plan_for(run.jobs[cand.job], *working, sym, budget);
  const Value switch_state = cand.c.plan.value("grid_switch_state", Value());
  const Value advice = cand.c.plan.value("grid_action_advice", Value());
  // An untradeable plan goes to the watchlist and takes its slot without the next queued candidate
  // being opened in its place.
  if (!truthy(req(plan, "is_grid_tradeable"))) {
    run.watchlist.push_back(
        Value{{"symbol", sym}, {"name", name}, {"reason", req(plan, "reason")}, {"risk_flags", req(plan, "risk_flags")}});
    return;
  }
  const std::int64_t base_qty = to_integer(req(req(plan, "position"), "initial_base_qty"), "initial_base_qty");
  std::string date;
  // The plan id uses asof_date with its dashes removed.
  for (char ch : run.rq.asof_date)
    if (ch != '-') date.push_back(ch);
  const std::string plan_id = run.market + "-" + sym + "-" + date + "-GRID";
  Value ids = Value::array();
  // With no base quantity there is no base buy, and the selection lists no operation ids.
  if (base_qty > 0) {
    Value op = base_buy_record(run, sym, name, seq, base_qty, plan, plan_id);
    ids.push_back(op.at("operation_id"));
    // In a paper account, the base buy is also kept among the account's pending operations, so
    // later runs can apply its execution report.
    if (run.paper) req(run.account, "pending_operations").push_back(op);
    run.operations.push_back(std::move(op));
  }
  run.selected.push_back(Value{{"market", run.market},
                               {"symbol", sym},
                               {"name", name},
                               {"currency", run.currency},
                               {"action", "OPEN_GRID"},
                               {"priority", seq},
                               {"allocated_cash", r2(budget)},
                               {"close", req(plan, "close")},
                               {"bounds", req(plan, "bounds")},
                               {"position", req(plan, "position")},
                               {"next_triggers", req(plan, "next_triggers")},
                               {"operation_ids", std::move(ids)},
                               {"grid_switch_state", switch_state},
                               {"grid_action_advice", advice},
                               {"risk_flags", switch_state == "SWITCH_TREND" ? Value::array({"GRID_SWITCH_TREND_HOLD"})
                                                                               : Value::array()}});
  // SIM_LIVE stops after the selection record and keeps no plan state.
  if (!run.paper) return;
  Value waiting = Value::array();
  std::int64_t index = 0;
  for (const Value& order : req(plan, "orders")) waiting.push_back(grid_buy_record(run, sym, name, seq, ++index, order, plan, plan_id));
  const Value& bounds = req(plan, "bounds");
  const Value& grid = req(plan, "grid");
  // Recording the plan takes one of max_active's slots in later runs and gives risk_exits and
  // rotate a holding to judge.
  req(run.account, "active_plans")[sym] = Value{{"plan_id", plan_id},
                                                {"symbol", sym},
                                                {"created_at", run.rq.asof_date},
                                                {"state", req(plan, "state")},
                                                {"lower", req(bounds, "lower")},
                                                {"upper", req(bounds, "upper")},
                                                {"invalidation_level", req(bounds, "invalidation_level")},
                                                {"grid_count", req(grid, "count")},
                                                {"levels", req(grid, "levels")},
                                                {"base_qty", base_qty},
                                                {"active_lots", Value::array()},
                                                {"pending_operations", std::move(waiting)}};
}

void select_and_open(Run& run) {
  std::vector<const Candidate*> fresh;
  for (const Candidate& c : run.plans) {
    const std::string sym = c.symbol();
    // In a paper account, symbols already held and symbols sold out as leftovers today are left
    // out of both the openings and the queue.
    if (run.paper && (has(req(run.account, "active_plans"), sym) || run.not_opened.count(sym))) continue;
    fresh.push_back(&c);
  }
  // The first open_count fresh candidates are opened; the rest are queued, ranked from 1.
  const auto open_count = static_cast<std::size_t>(std::max<std::int64_t>(0, run.remaining_slots));
  for (std::size_t i = open_count; i < fresh.size(); ++i) {
    const Candidate& c = *fresh[i];
    run.waiting_queue.push_back(Value{{"symbol", req(c.c.etf, "symbol")},
                                      {"name", req(c.c.etf, "name")},
                                      {"score", req(c.c.plan, "score")},
                                      {"trend_state_zh", c.c.plan.value("trend_state_zh", Value("未知"))},
                                      {"queue_rank", static_cast<std::int64_t>(i - open_count + 1)},
                                      {"status", "WAITING"}});
  }
  // Budget per grid is the smaller of the cash after reserve split over max_active and the
  // per-symbol cap. For example, 100000 cash, reserve 0.1, max_active 3 and weight 0.25 give
  // min(30000, 25000) = 25000.
  const double budget = std::min(run.total_cash * std::max(1.0 - run.reserve_cash_pct, 0.0) /
                                     static_cast<double>(std::max<std::int64_t>(run.max_active, 1)),
                                 run.total_cash * run.max_symbol_weight);
  for (std::size_t i = 0; i < std::min(open_count, fresh.size()); ++i)
    open_one(run, *fresh[i], static_cast<std::int64_t>(i + 1), budget);
}

// ---- daily operation limit (step 23) ----------------------------------------------------------

void daily_limit(Run& run) {
  // The default limit is 6; when there are no more operations than the limit, nothing changes.
  const std::int64_t limit = to_integer(_get_pool_policy(run.pool, "max_operations_per_day", 6), "max_operations_per_day");
  Value& ops = run.operations;
  const auto n = static_cast<std::int64_t>(ops.size());
  if (n <= limit) return;
  // Ranking key: lower priority first, with 5.0 when absent, then higher candidate score;
  // operations for symbols without a switched-on plan rank with score 0.
  const auto key = [&](const Value& op) {
    const double priority = has(op, "priority") ? to_float(op.at("priority"), "priority") : 5.0;
    const Candidate* c = find_candidate(run.plans, text_or(op, "symbol", ""));
    return std::make_pair(priority, -(c ? c->score() : 0.0));
  };
  std::vector<std::pair<std::pair<double, double>, std::size_t>> order;
  for (std::size_t i = 0; i < ops.size(); ++i) order.emplace_back(key(ops[i]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A negative limit counts from the end of the ranking.
  const std::int64_t start = limit >= 0 ? limit : std::max<std::int64_t>(0, n + limit);
  // Operations ranked past the limit lose only pending or proposed status; exits are never
  // rejected, and operations in other states are left alone. For example, limit 6 with 9
  // operations checks ranks 7 to 9.
  for (std::int64_t k = start; k < n; ++k) {
    Value& op = ops[order[static_cast<std::size_t>(k)].second];
    if (has(op, "action") && op.at("action") == "EXIT_RISK") continue;
    const std::string status = text_form(req(op, "status"));
    if (status == "PENDING_EXECUTION" || status == "PROPOSED" || status == "PENDING_TRIGGER") {
      op["status"] = "REJECTED";
      op["reason"] = "DAILY_OPERATION_LIMIT";
    }
  }
}

void close_account(Run& run) {
  // Marking the date as processed makes a rerun for the same date return NO_NEW_BAR.
  run.account["last_processed_date"] = run.rq.asof_date;
  // Marked to market again so the values include today's exits and new positions.
  _mark_to_market(run.account, run.closes);
  Value& dates = run.account["processed_dates"];
  if (dates.is_null()) dates = Value::array();
  // The date is added once, so reruns never add it twice.
  if (std::find(dates.begin(), dates.end(), Value(run.rq.asof_date)) == dates.end()) dates.push_back(run.rq.asof_date);
}

}  // namespace

Value build_etf_grid_advice(const AdviceRequest& request) {
  // Steps run in this order: each step reads settings or lists that the earlier steps filled.
  Run run(request);
  validate(run);
  set_up_account(run);
  read_settings(run);
  build_jobs(run);
  evaluate(run);
  if (run.paper) {
    // Triggered orders are promoted before the account is marked, so the valuation includes them.
    for (Value& op : _promote_triggered_operations(run.account, run.closes)) run.operations.push_back(std::move(op));
    _mark_to_market(run.account, run.closes);
    // On a rerun for an already processed date, the report keeps the promotions and valuation but
    // skips ranking, exits, rotation and opening.
    if (has(run.account, "last_processed_date") && run.account.at("last_processed_date") == Value(request.asof_date))
      return report(run, "NO_NEW_BAR", false);
  }
  rank_exit_rotate(run);
  select_and_open(run);
  daily_limit(run);
  if (run.paper) close_account(run);
  // INITIALIZED only when this run created a paper account from no saved state.
  const bool initialized = run.paper && run.account_state.is_null();
  return report(run, initialized ? "INITIALIZED" : "UPDATED", true);
}

}  // namespace velora::portfolio_grid_counsel
