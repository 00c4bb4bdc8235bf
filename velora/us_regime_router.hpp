#pragma once
// The US regime router: a long-lived, three-level macro state machine on a benchmark
// (RISK_ON, SOFT_DEFENSIVE, HARD_PANIC) with a ranked defensive pool, a cash equivalent as
// the last refuge and per-symbol cooldowns. A user creates one router, keeps it from one
// trading day to the next and evaluates it once per day with the benchmark's history up to
// that day. Nothing of it is saved; a new router starts in RISK_ON. It places no orders and
// is driven by one caller at a time (no locks). Bar tables (the benchmark, the defensive
// tables read) are taken as given: one row a date, dates ascending strictly; a date out of
// order, repeated or missing is a ValueError. A table's dates are those core reads
// (velora/core/bar_dates.hpp): its time index, else its date column.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/core/value.hpp"

namespace velora::us_regime_router {

enum class MacroRegime : std::uint8_t { RISK_ON, SOFT_DEFENSIVE, HARD_PANIC };

// "RISK_ON", "SOFT_DEFENSIVE", "HARD_PANIC"; parse is exact and case-sensitive (ValueError).
std::string_view to_string(MacroRegime regime);
MacroRegime parse_macro_regime(std::string_view text);
inline bool operator==(MacroRegime regime, std::string_view text) { return to_string(regime) == text; }

// The benchmark readings of one evaluation. Keys of to_dict in this order; "SMA50"/"SMA200"
// name the short and long averages whatever their windows.
struct IndicatorsSnapshot {
  double close = kNaN;
  double sma50 = kNaN;
  double sma200 = kNaN;
  double dist_sma50_pct = 0.0;
  double dist_sma200_pct = 0.0;
  double daily_return_pct = 0.0;
  double atr = kNaN;
  double atr_shock_multiple = 0.0;

  bool operator==(const IndicatorsSnapshot&) const = default;
  Value to_dict() const;
};

// One ranked defensive symbol.
struct DefensiveRanking {
  std::string symbol;
  double close = kNaN;
  double sma60 = kNaN;
  bool is_above_sma60 = false;
  double rs_mom_20 = kNaN;
  double rs_mom_60 = kNaN;
  double composite_score = kNaN;
  bool is_cooldown = false;

  bool operator==(const DefensiveRanking&) const = default;
  Value to_dict() const;
};

// The choice of the defensive selection: one symbol with the whole weight, and the ranking
// rows of every ranked symbol (best first). Unpacks as auto [symbol, weights, rankings].
struct DefensiveSelection {
  std::string symbol;
  std::map<std::string, double> weights;
  std::vector<DefensiveRanking> rankings;

  bool operator==(const DefensiveSelection&) const = default;
};

struct MacroStateResult {
  MacroRegime regime = MacroRegime::RISK_ON;
  std::string reason;
  std::vector<std::string> target_symbols;
  std::map<std::string, double> target_weights;
  std::optional<IndicatorsSnapshot> indicators_snapshot;  // nullopt: the empty map
  std::vector<DefensiveRanking> defensive_rankings;

  bool operator==(const MacroStateResult&) const = default;
  // {"regime", "reason", "target_symbols", "target_weights", "indicators_snapshot",
  //  "defensive_rankings"}, the regime as its text.
  Value to_dict() const;
};

// Defensive tables by symbol; an empty map means none were given, a null table counts as
// absent.
using DefensiveTables = std::map<std::string, SharedTable>;

struct RouterOptions {
  // Read last, so the file's values replace the arguments; empty means no file.
  std::optional<std::filesystem::path> config_path = std::nullopt;
  std::int64_t sma_short = 50;
  std::int64_t sma_long = 200;
  std::int64_t atr_period = 20;
  double atr_shock_multiplier = 2.5;
  double recovery_hysteresis = 0.01;
  std::int64_t recovery_confirm_days = 2;
  std::int64_t cooldown_days = 3;
  // Absent or empty text / an empty list take the class defaults.
  std::optional<std::string> benchmark_symbol = std::nullopt;
  std::optional<std::vector<std::string>> defensive_symbols = std::nullopt;
  std::optional<std::string> cash_equivalent = std::nullopt;
};

class USRegimeRouter {
 public:
  static constexpr std::string_view DEFAULT_BENCHMARK = "SPY";
  static constexpr std::string_view DEFAULT_CASH_EQUIVALENT = "SGOV";
  static const std::vector<std::string>& DEFAULT_DEFENSIVE_POOL();  // GLD, TLT, IEF, XLU

  // ValueError for a window (sma_short, sma_long, atr_period) below 1 or a multiplier or
  // hysteresis that is not finite.
  USRegimeRouter() : USRegimeRouter(RouterOptions{}) {}
  explicit USRegimeRouter(const RouterOptions& options);

  // Settings (public, as load_config may change them).
  std::int64_t sma_short;
  std::int64_t sma_long;
  std::int64_t atr_period;
  double atr_shock_multiplier;
  double recovery_hysteresis;
  std::int64_t recovery_confirm_days;
  std::int64_t cooldown_days;
  std::string benchmark_symbol;  // informational: the caller passes the benchmark's bars
  std::vector<std::string> defensive_symbols;
  std::string cash_equivalent;
  // The regime decided last; only evaluate_macro_regime moves it.
  MacroRegime current_regime = MacroRegime::RISK_ON;

  std::int64_t consecutive_recovery_days() const noexcept { return consecutive_recovery_days_; }
  const std::map<std::string, std::int64_t>& cooldown_tracker() const noexcept { return cooldown_tracker_; }

  // Reads the YAML configuration (keys benchmarks/primary, defensive_pool[*]/symbol,
  // cash_equivalents/primary, params/<setting>). A path that names no regular file logs a
  // warning and changes nothing. Every value is checked and converted before any is
  // applied: on any error (unreadable file, bad YAML, a value of the wrong kind or range)
  // the error is logged on "velora.us_regime_router" and nothing changes. Never throws for
  // the file's content. Never touches the regime state or the cooldown ledger.
  void load_config(const std::filesystem::path& config_path);

  // Cooldown ledger, counted in calls of update_cooldowns (one per trading cycle).
  void trigger_cooldown(std::string_view symbol);
  void update_cooldowns();
  bool is_in_cooldown(std::string_view symbol) const;

  // One daily step on the benchmark's bars up to the evaluated day (columns high, low,
  // close). With fewer rows than the larger window the state is not moved and the result
  // holds the current regime, its targets and an insufficient-data reason. The router's
  // state is committed only once the whole result is built, so a failure (a missing
  // column, a failing defensive selection) leaves the router as it was.
  MacroStateResult evaluate_macro_regime(const Frame& benchmark_df, const DefensiveTables& defensive_dfs = {},
                                         std::int64_t candidate_count = 1);

  // Plain moving mean of the true range over the last `period` rows (fewer at the start,
  // missing values skipped); row 0's true range is high - low. IndexError for a table
  // without rows, ValueError for a period below 1.
  Series calculate_atr(const Frame& df, std::int64_t period = 20) const;

  // Ranks the defensive pool by relative-strength momentum against the benchmark and picks
  // the best symbol at or above its 60-bar average and out of cooldown; the cash
  // equivalent when none qualifies. A symbol whose score is not finite (a zero close in
  // the ratio) is never chosen and ranks last. Changes nothing in the router.
  DefensiveSelection select_defensive_assets(const Frame& benchmark_df,
                                             const DefensiveTables& defensive_dfs = {}) const;

 private:
  MacroStateResult with_targets(MacroStateResult result, const Frame& benchmark_df,
                                const DefensiveTables& defensive_dfs) const;

  std::int64_t consecutive_recovery_days_ = 0;
  std::map<std::string, std::int64_t> cooldown_tracker_;
};

}  // namespace velora::us_regime_router
