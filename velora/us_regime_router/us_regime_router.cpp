/*
 * Decides each day which of three market regimes a benchmark is in, and what to hold in it.
 * evaluate_macro_regime first checks the dates of the benchmark and of the pool tables it will
 * read. It then computes moving averages and the average true range from the benchmark and steps a
 * state machine kept in current_regime and consecutive_recovery_days_. with_targets fills in
 * holdings: cash in HARD_PANIC, the best-ranked defensive symbol or cash in SOFT_DEFENSIVE,
 * nothing in RISK_ON. Settings come from constructor options and then an optional YAML file, which
 * is checked whole before any value is applied.
 */
#include "velora/us_regime_router.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/log.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/core/yaml.hpp"

namespace velora::us_regime_router {

namespace {

// Built on the first call and shared by every later call, so all of load_config's warnings and
// errors go to this one named logger.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("velora.us_regime_router");
  return instance;
}

// The single table behind to_string and parse_macro_regime; parsing matches these texts exactly,
// so a lowercase name is refused.
constexpr std::array<std::pair<MacroRegime, std::string_view>, 3> kRegimeNames{{
    {MacroRegime::RISK_ON, "RISK_ON"},
    {MacroRegime::SOFT_DEFENSIVE, "SOFT_DEFENSIVE"},
    {MacroRegime::HARD_PANIC, "HARD_PANIC"},
}};

// The defensive selection's look-backs, in rows of the symbol and in common dates.
constexpr std::size_t kSmaWindow = 60;
// These two count common dates with the benchmark, not rows: rs_mom_20 compares the last ratio
// with the one 20 common dates earlier, and rs_mom_60 with the one 60 earlier.
constexpr std::size_t kShortMomentum = 20;
constexpr std::size_t kLongMomentum = 60;

// Used by the constructor, by stage_config for the three window settings and by average_true_range
// for its period; anything below 1 raises ValueError.
void check_window(std::int64_t value, std::string_view name) {
  if (value < 1) throw ValueError(std::string(name) + " must be at least 1, got " + std::to_string(value));
}

// NaN or an infinity raises ValueError naming the setting and the value.
void check_finite(double value, std::string_view name) {
  if (!std::isfinite(value)) throw ValueError(std::string(name) + " must be a finite number, got " + shortest(value));
}

// Mean of the last `window` values; missing unless all of them are present.
double tail_mean(std::span<const double> x, std::size_t window) {
  // Example: values {1, 2, 3, 4} with window 2 average 3 and 4 to 3.5. A window of 0, or one
  // longer than the data, gives NaN rather than a partial mean.
  if (window == 0 || x.size() < window) return kNaN;
  double sum = 0.0;
  for (std::size_t i = x.size() - window; i < x.size(); ++i) {
    if (std::isnan(x[i])) return kNaN;
    sum += x[i];
  }
  return sum / static_cast<double>(window);
}

// Positions of the symbol's rows whose date the benchmark also has (first benchmark row of
// that date), in the symbol's order. Indexes of different kinds share no label.
std::vector<std::pair<std::size_t, std::size_t>> common_rows(const Index& symbol, const Index& benchmark) {
  // Pairs are (symbol row, benchmark row). An empty result makes the selection drop the symbol,
  // because it needs at least 20 pairs.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (symbol.kind() != benchmark.kind()) return out;
  std::unordered_map<std::int64_t, std::size_t> where;
  where.reserve(benchmark.size());
  // Time indexes are keyed by their tick count since the epoch and other indexes by their integer
  // label, so both kinds share one hash map type.
  const bool time = benchmark.is_time();
  auto key = [time](const Index& ix, std::size_t i) -> std::int64_t {
    return time ? ix.timestamp(i).time_since_epoch().count() : ix.label(i);
  };
  // emplace leaves an existing key alone, so a date repeated in the benchmark maps to its first
  // row.
  for (std::size_t i = 0; i < benchmark.size(); ++i) where.emplace(key(benchmark, i), i);
  out.reserve(symbol.size());
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    auto it = where.find(key(symbol, i));
    if (it != where.end()) out.emplace_back(i, it->second);
  }
  return out;
}

// ---- configuration ------------------------------------------------------------------------

// Every setting a file may carry, checked and converted; applied only when all are sound.
struct StagedConfig {
  // Each field stays empty unless the file names it; load_config copies only the fields that are
  // set and leaves every other setting at its current value.
  std::optional<std::string> benchmark_symbol;
  std::optional<std::vector<std::string>> defensive_symbols;
  std::optional<std::string> cash_equivalent;
  std::optional<std::int64_t> sma_short, sma_long, atr_period, recovery_confirm_days, cooldown_days;
  std::optional<double> atr_shock_multiplier, recovery_hysteresis;
};

const Value& expect_map(const Value& v, std::string_view key) {
  // Returns the same value so the caller can bind it in one step. Any non-mapping, including a
  // null such as a bare "benchmarks:", raises TypeError with the key in the message.
  if (!v.is_object()) throw TypeError(std::string(key) + ": expected a mapping, got " + std::string(type_name(v)));
  return v;
}

std::string symbol_value(const Value& v, std::string_view key) {
  if (!v.is_string()) throw TypeError(std::string(key) + ": expected a symbol text, got " + std::string(type_name(v)));
  std::string s = v.get<std::string>();
  // An empty text is refused here, whereas an empty symbol option at construction falls back to
  // the default.
  if (s.empty()) throw ValueError(std::string(key) + ": the symbol is empty");
  return s;
}

// A whole number: a YAML integer, or a real without a fraction. Text, booleans and
// fractions are refused rather than read loosely.
std::int64_t int_value(const Value& v, std::string_view key) {
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX would wrap on conversion, so it is refused before the
    // signed read.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw ValueError(std::string(key) + ": integer out of range");
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound, just under 2^63, keeps the cast within int64 range. So 150.0 becomes 150, while
    // 50.5, NaN or 1e19 raise ValueError.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    throw ValueError(std::string(key) + ": expected a whole number, got " + shortest(d));
  }
  throw TypeError(std::string(key) + ": expected an integer, got " + std::string(type_name(v)));
}

double real_value(const Value& v, std::string_view key) {
  // Integers pass is_number too, so a file's 3 is read as 3.0.
  if (!v.is_number()) throw TypeError(std::string(key) + ": expected a number, got " + std::string(type_name(v)));
  const double d = v.get<double>();
  if (!std::isfinite(d)) throw ValueError(std::string(key) + ": expected a finite number, got " + shortest(d));
  return d;
}

StagedConfig stage_config(const Value& document) {
  StagedConfig staged;
  // An empty document (or any empty or false top level) sets nothing.
  if (!truthy(document)) return staged;
  // A non-empty top level that is not a mapping, such as a list, raises TypeError, and the whole
  // file is then rejected.
  const Value& top = expect_map(document, "top level");

  // Only these four sections are read; other top-level keys and unknown keys inside them are
  // ignored.
  if (auto it = top.find("benchmarks"); it != top.end()) {
    const Value& b = expect_map(*it, "benchmarks");
    if (auto p = b.find("primary"); p != b.end()) staged.benchmark_symbol = symbol_value(*p, "benchmarks/primary");
  }
  if (auto it = top.find("defensive_pool"); it != top.end()) {
    if (!it->is_array())
      throw TypeError("defensive_pool: expected a list, got " + std::string(type_name(*it)));
    std::vector<std::string> pool;
    for (const Value& entry : *it) {
      const Value& e = expect_map(entry, "defensive_pool entry");
      // Entries without a symbol are notes of the file, not pool members.
      if (auto s = e.find("symbol"); s != e.end()) pool.push_back(symbol_value(*s, "defensive_pool/symbol"));
    }
    // An empty list is staged as an empty pool. Once applied, it leaves the router with no
    // defensive symbols, unlike an empty option at construction.
    staged.defensive_symbols = std::move(pool);
  }
  if (auto it = top.find("cash_equivalents"); it != top.end()) {
    const Value& c = expect_map(*it, "cash_equivalents");
    if (auto p = c.find("primary"); p != c.end()) staged.cash_equivalent = symbol_value(*p, "cash_equivalents/primary");
  }
  if (auto it = top.find("params"); it != top.end()) {
    const Value& params = expect_map(*it, "params");
    // Window settings must be whole numbers of at least 1. The two day counts read through
    // `integer` accept zero and negatives.
    auto window = [&](std::string_view key, std::optional<std::int64_t>& out) {
      if (auto p = params.find(std::string(key)); p != params.end()) {
        const std::string name = "params/" + std::string(key);
        out = int_value(*p, name);
        check_window(*out, name);
      }
    };
    auto integer = [&](std::string_view key, std::optional<std::int64_t>& out) {
      if (auto p = params.find(std::string(key)); p != params.end()) out = int_value(*p, "params/" + std::string(key));
    };
    auto real = [&](std::string_view key, std::optional<double>& out) {
      if (auto p = params.find(std::string(key)); p != params.end()) out = real_value(*p, "params/" + std::string(key));
    };
    // The first bad value throws out of stage_config, so nothing staged before it is kept.
    window("sma_short", staged.sma_short);
    window("sma_long", staged.sma_long);
    window("atr_period", staged.atr_period);
    real("atr_shock_multiplier", staged.atr_shock_multiplier);
    real("recovery_hysteresis", staged.recovery_hysteresis);
    integer("recovery_confirm_days", staged.recovery_confirm_days);
    integer("cooldown_days", staged.cooldown_days);
  }
  return staged;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

std::string_view to_string(MacroRegime regime) {
  // Throws for any value outside the three listed regimes, for instance one produced by a cast.
  for (const auto& [r, name] : kRegimeNames)
    if (r == regime) return name;
  throw ValueError("unknown MacroRegime");
}

MacroRegime parse_macro_regime(std::string_view text) {
  for (const auto& [r, name] : kRegimeNames)
    if (name == text) return r;
  throw ValueError("'" + std::string(text) + "' is not a valid MacroRegime");
}

// Keys are inserted in a fixed order, and the tests check that order.
Value IndicatorsSnapshot::to_dict() const {
  Value out = Value::object();
  out["close"] = close;
  out["sma50"] = sma50;
  out["sma200"] = sma200;
  out["dist_sma50_pct"] = dist_sma50_pct;
  out["dist_sma200_pct"] = dist_sma200_pct;
  out["daily_return_pct"] = daily_return_pct;
  out["atr"] = atr;
  out["atr_shock_multiple"] = atr_shock_multiple;
  return out;
}

Value DefensiveRanking::to_dict() const {
  Value out = Value::object();
  out["symbol"] = symbol;
  out["close"] = close;
  out["sma60"] = sma60;
  out["is_above_sma60"] = is_above_sma60;
  out["rs_mom_20"] = rs_mom_20;
  out["rs_mom_60"] = rs_mom_60;
  out["composite_score"] = composite_score;
  out["is_cooldown"] = is_cooldown;
  return out;
}

Value MacroStateResult::to_dict() const {
  Value out = Value::object();
  out["regime"] = std::string(to_string(regime));
  out["reason"] = reason;
  out["target_symbols"] = target_symbols;
  Value weights = Value::object();
  for (const auto& [symbol, weight] : target_weights) weights[symbol] = weight;
  out["target_weights"] = std::move(weights);
  // A result without indicators, as on a day with too little data, still carries the key, as an
  // empty object.
  out["indicators_snapshot"] = indicators_snapshot ? indicators_snapshot->to_dict() : Value::object();
  Value rankings = Value::array();
  for (const auto& row : defensive_rankings) rankings.push_back(row.to_dict());
  out["defensive_rankings"] = std::move(rankings);
  return out;
}

// ---- construction, configuration, cooldowns -----------------------------------------------

const std::vector<std::string>& USRegimeRouter::DEFAULT_DEFENSIVE_POOL() {
  // Built once and returned by reference. The constructor copies it into defensive_symbols, so
  // editing one router's pool leaves this list and other routers unchanged.
  static const std::vector<std::string> pool{"GLD", "TLT", "IEF", "XLU"};
  return pool;
}

USRegimeRouter::USRegimeRouter(const RouterOptions& options)
    : sma_short(options.sma_short),
      sma_long(options.sma_long),
      atr_period(options.atr_period),
      atr_shock_multiplier(options.atr_shock_multiplier),
      recovery_hysteresis(options.recovery_hysteresis),
      recovery_confirm_days(options.recovery_confirm_days),
      cooldown_days(options.cooldown_days) {
  // The windows and floats are checked before any symbol or file is read, so a bad value raises
  // ValueError from the constructor. recovery_confirm_days and cooldown_days are taken unchecked.
  check_window(sma_short, "sma_short");
  check_window(sma_long, "sma_long");
  check_window(atr_period, "atr_period");
  check_finite(atr_shock_multiplier, "atr_shock_multiplier");
  check_finite(recovery_hysteresis, "recovery_hysteresis");
  // A missing or empty option falls back to the default; for the pool, an empty list does too.
  benchmark_symbol = options.benchmark_symbol && !options.benchmark_symbol->empty() ? *options.benchmark_symbol
                                                                                    : std::string(DEFAULT_BENCHMARK);
  defensive_symbols = options.defensive_symbols && !options.defensive_symbols->empty() ? *options.defensive_symbols
                                                                                       : DEFAULT_DEFENSIVE_POOL();
  cash_equivalent = options.cash_equivalent && !options.cash_equivalent->empty() ? *options.cash_equivalent
                                                                                 : std::string(DEFAULT_CASH_EQUIVALENT);
  // The file is read last, so its values override the options above. A missing file or a bad one
  // only logs, and the options stand.
  if (options.config_path && !options.config_path->empty()) load_config(*options.config_path);
}

void USRegimeRouter::load_config(const std::filesystem::path& config_path) {
  std::error_code ec;
  // A path that does not exist, or is a directory, counts as not found. The error_code overload
  // keeps filesystem errors from throwing.
  if (!std::filesystem::is_regular_file(config_path, ec)) {
    logger()->warn("Config path {} not found. Using default macro settings.", config_path.string());
    return;
  }
  StagedConfig staged;
  // Parsing and staging both run inside the try. So a YAML syntax error, text that is not UTF-8 or
  // any single bad value logs one error and applies nothing.
  try {
    staged = stage_config(yaml::load_file(config_path));
  } catch (const std::exception& e) {
    logger()->error("Failed to parse config {}: {}. Retaining current defaults.", config_path.string(), e.what());
    return;
  }
  // All values are sound: apply them together.
  if (staged.benchmark_symbol) benchmark_symbol = std::move(*staged.benchmark_symbol);
  // Only settings are touched: current_regime, the recovery counter and the cooldown ledger keep
  // their values.
  if (staged.defensive_symbols) defensive_symbols = std::move(*staged.defensive_symbols);
  if (staged.cash_equivalent) cash_equivalent = std::move(*staged.cash_equivalent);
  if (staged.sma_short) sma_short = *staged.sma_short;
  if (staged.sma_long) sma_long = *staged.sma_long;
  if (staged.atr_period) atr_period = *staged.atr_period;
  if (staged.atr_shock_multiplier) atr_shock_multiplier = *staged.atr_shock_multiplier;
  if (staged.recovery_hysteresis) recovery_hysteresis = *staged.recovery_hysteresis;
  if (staged.recovery_confirm_days) recovery_confirm_days = *staged.recovery_confirm_days;
  if (staged.cooldown_days) cooldown_days = *staged.cooldown_days;
}

// With cooldown_days of 0 or less the entry is still stored, but is_in_cooldown reports false for
// it.
void USRegimeRouter::trigger_cooldown(std::string_view symbol) {
  // A second trigger restarts the full count.
  cooldown_tracker_[std::string(symbol)] = cooldown_days;
}

void USRegimeRouter::update_cooldowns() {
  // Entries at 1 or less are removed before the others count down, so none is left at 0. With 3
  // days the count goes 3, 2, 1, and the third call removes it.
  std::erase_if(cooldown_tracker_, [](const auto& entry) { return entry.second <= 1; });
  for (auto& entry : cooldown_tracker_) --entry.second;
}

bool USRegimeRouter::is_in_cooldown(std::string_view symbol) const {
  auto it = cooldown_tracker_.find(std::string(symbol));
  return it != cooldown_tracker_.end() && it->second > 0;
}

// ---- indicators ---------------------------------------------------------------------------

namespace {

// The router's average true range, on a table whose dates are checked.
Series average_true_range(const Frame& df, std::int64_t period) {
  // The period is checked before the columns, so a bad period fails even on a table that lacks
  // them.
  check_window(period, "period");
  const auto& high = df.values("high");
  const auto& low = df.values("low");
  const auto& close = df.values("close");
  const std::size_t n = df.rows();
  // An empty table would make tr[0] read past the end, so it raises IndexError before any
  // indexing.
  if (n == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
  std::vector<double> tr(n);
  // The first row has no previous close, so its true range is high minus low alone.
  tr[0] = high[0] - low[0];
  for (std::size_t i = 1; i < n; ++i) {
    const double a = high[i] - low[i];
    const double b = std::fabs(high[i] - close[i - 1]);
    const double c = std::fabs(low[i] - close[i - 1]);
    // A missing input leaves the row's true range missing, as a stacked maximum would.
    tr[i] = std::isnan(a) || std::isnan(b) || std::isnan(c) ? kNaN : std::max({a, b, c});
  }
  // The rolling mean needs only one value, so the first rows average what they have: with period
  // 20 and five rows, the last value is the mean of all five. Missing true ranges are left out of
  // the mean, as the tests show.
  return Series(df.index(), std::move(tr)).rolling(static_cast<std::size_t>(period), 1).mean();
}

// The defensive tables the selection reads (pool symbols with a table of 60 rows or more),
// each read as given, so each must have one row a date, ascending strictly: each as core
// reads it (checked, dated by its index). The caller's map itself when no table changes;
// else a copy of the map, held in `storage`, with the dated tables in place.
const DefensiveTables& checked_defensive(const USRegimeRouter& router, const DefensiveTables& defensive_dfs,
                                         std::optional<DefensiveTables>& storage) {
  // Only tables the selection will rank are checked. A null table, one under 60 rows, or a symbol
  // outside the router's pool is passed through as is, so its dates may be in any order.
  const auto& read = router.defensive_symbols;
  // The returned reference may point into storage, so storage must outlive every use of it. Each
  // caller declares it in its own scope for that reason.
  return read_pool_tables(defensive_dfs, storage, [&](const std::string& sym, const SharedTable& t) {
    if (!t || t->rows() < kSmaWindow || std::find(read.begin(), read.end(), sym) == read.end()) return t;
    return checked_bars(t, "bars of " + sym);
  });
}

// select_defensive_assets on tables whose dates are checked.
DefensiveSelection defensive_selection(const USRegimeRouter& router, const Frame& benchmark_df,
                                       const DefensiveTables& defensive_dfs) {
  // Cash gets the whole weight. Rankings passed in are kept, so a cash result can still show why
  // no symbol qualified.
  auto cash = [&router](std::vector<DefensiveRanking> rankings) {
    return DefensiveSelection{router.cash_equivalent, {{router.cash_equivalent, 1.0}}, std::move(rankings)};
  };
  // With no tables the benchmark's columns are never read, so even a benchmark without a close
  // column yields cash here.
  if (defensive_dfs.empty()) return cash({});

  const auto& bench_close = benchmark_df.values("close");
  std::vector<DefensiveRanking> rows;
  // Walking the router's pool, rather than the map, puts the rows in pool order, which the stable
  // sort below keeps for equal scores.
  for (const std::string& sym : router.defensive_symbols) {
    auto it = defensive_dfs.find(sym);
    if (it == defensive_dfs.end() || !it->second) continue;
    const Frame& df = *it->second;
    if (df.rows() < kSmaWindow) continue;
    const auto& close = df.values("close");

    DefensiveRanking row;
    row.symbol = sym;
    row.close = close.back();
    row.sma60 = tail_mean(close, kSmaWindow);
    // A close equal to its 60-row mean counts as above. A missing value makes the comparison
    // false.
    row.is_above_sma60 = row.close >= row.sma60;

    const auto common = common_rows(df.index(), benchmark_df.index());
    const std::size_t n = common.size();
    // With fewer than 20 shared dates there is no short momentum, so the symbol is dropped and
    // gets no ranking row at all.
    if (n < kShortMomentum) continue;
    // Relative strength is the symbol's close over the benchmark's close on the same date. A zero
    // divisor gives an infinite or NaN score, which the sort places last.
    auto rs = [&](std::size_t k) { return close[common[k].first] / bench_close[common[k].second]; };
    const double last = rs(n - 1);
    row.rs_mom_20 = last / rs(n - kShortMomentum) - 1.0;
    row.rs_mom_60 = n >= kLongMomentum ? last / rs(n - kLongMomentum) - 1.0 : row.rs_mom_20;
    // Example: ratios of 1.0 at the first of 60 common dates, 1.1 / 1.05 twenty dates before the
    // end, and 1.1 at the end give rs_mom_20 = 0.05 and rs_mom_60 = 0.10. The score is then 0.6 x
    // 0.05 + 0.4 x 0.10 = 0.07.
    row.composite_score = 0.6 * row.rs_mom_20 + 0.4 * row.rs_mom_60;
    row.is_cooldown = router.is_in_cooldown(sym);
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return cash({});

  // Best score first, ties in pool order; a score that is not finite ranks after all others.
  std::stable_sort(rows.begin(), rows.end(), [](const DefensiveRanking& a, const DefensiveRanking& b) {
    // When exactly one score is finite, returning fa puts that one first. Two non-finite scores
    // compare equal and keep pool order.
    const bool fa = std::isfinite(a.composite_score), fb = std::isfinite(b.composite_score);
    if (fa != fb) return fa;
    return fa && a.composite_score > b.composite_score;
  });
  for (const auto& row : rows) {
    // The first eligible row wins. A leader in cooldown or below its average passes the choice to
    // the next row while still heading the rankings.
    if (row.is_above_sma60 && !row.is_cooldown && std::isfinite(row.composite_score)) {
      std::string chosen = row.symbol;
      return DefensiveSelection{chosen, {{chosen, 1.0}}, std::move(rows)};
    }
  }
  return cash(std::move(rows));
}

}  // namespace

Series USRegimeRouter::calculate_atr(const Frame& df, std::int64_t period) const {
  // The table's dates are checked before any value is computed, so a misordered or repeated day is
  // refused rather than averaged.
  const DatedBars bars(df, "df");
  return average_true_range(*bars, period);
}

// ---- defensive selection ------------------------------------------------------------------

DefensiveSelection USRegimeRouter::select_defensive_assets(const Frame& benchmark_df,
                                                           const DefensiveTables& defensive_dfs) const {
  // The benchmark is read only when there is a pool to rank.
  if (defensive_dfs.empty()) return defensive_selection(*this, benchmark_df, defensive_dfs);
  // The benchmark is checked before the pool tables, with the same storage rule as
  // evaluate_macro_regime.
  const DatedBars benchmark(benchmark_df, "benchmark_df");
  std::optional<DefensiveTables> storage;
  return defensive_selection(*this, *benchmark, checked_defensive(*this, defensive_dfs, storage));
}

// ---- the daily step -----------------------------------------------------------------------

MacroStateResult USRegimeRouter::with_targets(MacroStateResult result, const Frame& benchmark_df,
                                              const DefensiveTables& defensive_dfs) const {
  // HARD_PANIC ignores the pool entirely, so its results carry no rankings.
  switch (result.regime) {
    case MacroRegime::HARD_PANIC:
      result.target_symbols = {cash_equivalent};
      result.target_weights = {{cash_equivalent, 1.0}};
      break;
    case MacroRegime::SOFT_DEFENSIVE: {
      // Any selection that returns the cash symbol, including one where no table could be ranked,
      // gets the below-SMA60 sentence.
      auto [symbol, weights, rankings] = defensive_selection(*this, benchmark_df, defensive_dfs);
      result.reason += symbol == cash_equivalent
                           ? " | All defensive assets below SMA60; fall back to cash " + cash_equivalent + "."
                           : " | Selected defensive leader: " + symbol + ".";
      result.target_symbols = {std::move(symbol)};
      result.target_weights = std::move(weights);
      result.defensive_rankings = std::move(rankings);
      break;
    }
    case MacroRegime::RISK_ON:
      break;
  }
  return result;
}

MacroStateResult USRegimeRouter::evaluate_macro_regime(const Frame& benchmark_given,
                                                       const DefensiveTables& defensive_given,
                                                       std::int64_t candidate_count) {
  // Once per day: the benchmark and every defensive table the step may read, as core reads them.
  const DatedBars benchmark(benchmark_given, "benchmark_df");
  // Every later read uses the checked table, so a refused date raises before the router's state is
  // read or changed.
  const Frame& benchmark_df = *benchmark;
  std::optional<DefensiveTables> storage;
  const DefensiveTables& defensive_dfs = checked_defensive(*this, defensive_given, storage);
  // need is the longer of the two windows: 200 rows with the defaults, 5 with windows of 3 and 5.
  const std::size_t need = static_cast<std::size_t>(std::max(sma_short, sma_long));
  // A table without columns counts as empty, whatever its row count.
  if (benchmark_df.empty() || benchmark_df.rows() < need) {
    // No step: report the regime the router is in (never a RISK_ON it does not hold).
    MacroStateResult held;
    held.regime = current_regime;
    held.reason = "Insufficient benchmark data; holding current regime " + std::string(to_string(current_regime)) + ".";
    // Without a close column the selection could not read the benchmark. So it gets no tables, and
    // the result falls back to cash instead of raising.
    const bool can_rank = benchmark_df.has_column("close");
    // This path returns before the commit at the end, so current_regime and the recovery counter
    // keep their values.
    return with_targets(std::move(held), benchmark_df, can_rank ? defensive_dfs : DefensiveTables{});
  }

  const auto& close = benchmark_df.values("close");
  const std::size_t n = close.size();
  const double curr_close = close[n - 1];
  // A single row uses its own close as the previous one, which gives a zero return and a zero
  // shock.
  const double prev_close = n > 1 ? close[n - 2] : curr_close;
  const double curr_sma50 = tail_mean(close, static_cast<std::size_t>(sma_short));
  const double curr_sma200 = tail_mean(close, static_cast<std::size_t>(sma_long));
  // The ATR runs over the whole table, and only its last value is used.
  const double curr_atr = average_true_range(benchmark_df, atr_period).iloc(-1);

  const double daily_ret = prev_close > 0 ? (curr_close - prev_close) / prev_close * 100.0 : 0.0;
  // Positive when the close fell. A previous close of 430, a close of 420 and an ATR of 4 give
  // (430 - 420) / 4 = 2.5, which meets the default multiplier; a rise gives a negative multiple.
  const double atr_drop_multiple = curr_atr > 0 ? (prev_close - curr_close) / curr_atr : 0.0;

  IndicatorsSnapshot snapshot;
  snapshot.close = curr_close;
  snapshot.sma50 = curr_sma50;
  snapshot.sma200 = curr_sma200;
  snapshot.dist_sma50_pct = curr_sma50 > 0 ? (curr_close / curr_sma50 - 1.0) * 100.0 : 0.0;
  snapshot.dist_sma200_pct = curr_sma200 > 0 ? (curr_close / curr_sma200 - 1.0) * 100.0 : 0.0;
  snapshot.daily_return_pct = daily_ret;
  snapshot.atr = curr_atr;
  snapshot.atr_shock_multiple = atr_drop_multiple;

  const bool is_below_sma200 = curr_close < curr_sma200;
  const bool is_death_cross = curr_sma50 < curr_sma200;
  const bool is_below_sma50 = curr_close < curr_sma50;
  // The comparison is inclusive, so a drop of exactly the multiplier counts as a shock.
  const bool is_atr_shock = atr_drop_multiple >= atr_shock_multiplier;
  const bool is_no_candidates = candidate_count <= 0;

  const std::int64_t c = consecutive_recovery_days_;
  const std::int64_t N = recovery_confirm_days;
  const double h = recovery_hysteresis;
  const std::string n_text = std::to_string(N);

  MacroRegime next = current_regime;
  std::int64_t counter = c;
  std::string reason;
  switch (current_regime) {
    case MacroRegime::HARD_PANIC:
      // The close must be strictly above the long average raised by the hysteresis. With a long
      // average of 100 and hysteresis 0.01 it must exceed 101, so a close of exactly 101 resets
      // the count.
      if (curr_close > curr_sma200 * (1.0 + h)) {
        // c + 1 >= N promotes on the day the count would reach N, so with N of 1 or less a single
        // day above is enough. HARD_PANIC steps only to SOFT_DEFENSIVE, never straight to RISK_ON.
        if (c + 1 >= N) {
          next = MacroRegime::SOFT_DEFENSIVE;
          counter = 0;
          reason = "Hard panic relieved: SPY held above SMA200+1% for " + n_text + " days.";
        } else {
          counter = c + 1;
          reason = "Hard panic recovering: day " + std::to_string(c + 1) + "/" + n_text + " above SMA200.";
        }
      } else {
        counter = 0;
        reason = "Hard panic active: SPY (" + fixed(curr_close, 2) + ") below SMA200 (" + fixed(curr_sma200, 2) + ").";
      }
      break;
    case MacroRegime::SOFT_DEFENSIVE:
      // A break of the long trend is checked before recovery, so it wins even on a day that would
      // also count as above the short average.
      if (is_below_sma200 || is_death_cross) {
        next = MacroRegime::HARD_PANIC;
        counter = 0;
        reason = "Defensive downgraded to HARD_PANIC: SPY broke SMA200 or SMA50 death-cross.";
      } else if (curr_close > curr_sma50 * (1.0 + h) && !is_atr_shock) {
        if (c + 1 >= N) {
          next = MacroRegime::RISK_ON;
          counter = 0;
          reason = "Risk-On restored: SPY held above SMA50+1% for " + n_text + " days.";
        } else {
          counter = c + 1;
          reason = "Soft defensive recovering: day " + std::to_string(c + 1) + "/" + n_text + " above SMA50.";
        }
      } else {
        counter = 0;
        reason = "Soft defensive active: SPY below SMA50 or ATR shock.";
      }
      break;
    case MacroRegime::RISK_ON:
      // Checks run in order of severity: a trend break, then a close below the short average, an
      // ATR shock, then no candidates. The first that holds decides the regime and the reason.
      if (is_below_sma200 || is_death_cross) {
        next = MacroRegime::HARD_PANIC;
        counter = 0;
        reason = "Triggered HARD_PANIC: SPY broke below SMA200 (" + fixed(curr_sma200, 2) + ").";
      } else if (is_below_sma50) {
        next = MacroRegime::SOFT_DEFENSIVE;
        counter = 0;
        reason = "Triggered SOFT_DEFENSIVE: SPY broke below SMA50 (" + fixed(curr_sma50, 2) + ").";
      } else if (is_atr_shock) {
        next = MacroRegime::SOFT_DEFENSIVE;
        counter = 0;
        reason = "Triggered SOFT_DEFENSIVE: ATR shock drop " + fixed(atr_drop_multiple, 2) + "x >= " +
                 shortest(atr_shock_multiplier) + "x.";
      } else if (is_no_candidates) {
        next = MacroRegime::SOFT_DEFENSIVE;
        counter = 0;
        reason = "Triggered SOFT_DEFENSIVE: 0 qualified momentum candidates in stock pool.";
      } else {
        // A healthy day leaves the counter as it was.
        reason = "Risk-On: SPY in healthy uptrend above SMA50 & SMA200.";
      }
      break;
  }

  MacroStateResult result;
  result.regime = next;
  result.reason = std::move(reason);
  result.indicators_snapshot = snapshot;
  result = with_targets(std::move(result), benchmark_df, defensive_dfs);
  // The step counts only once its result exists: a failure above leaves the state as it was.
  current_regime = next;
  consecutive_recovery_days_ = counter;
  return result;
}

}  // namespace velora::us_regime_router
