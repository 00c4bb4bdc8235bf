#pragma once
// velora::sector_rotor — A-share sector rotation ("板块轮动四象限"): the strength of each
// sector ETF relative to a benchmark ETF, its rotation quadrant with hysteresis and
// confirmation, the ranked cross-section of a pool at one date, and the rotation backtest
// that buys the pool's admitted weekly mean-reversion entries.
//
// Quadrant confirmation (per symbol; the caller keeps the confirmed quadrants):
//   raw == confirmed, or nothing confirmed   -> report raw, forget any pending switch
//   raw differs                              -> count consecutive observations of it
//   count reaches 2 (LEADING, WEAKENING) or 3 (RECOVERING, LAGGING) -> report raw
//   otherwise                                -> report the confirmed quadrant
//
// Mean-reversion signals come from one source, by default the cn_reversion engine's.
//
// Bars: every table is read on its dates as core reads them (core/bar_dates.hpp): its date
// index, else its date column ("date", "datetime" or "Date"), read into the index. The engine
// and the signal source take dates ascending strictly (a ValueError otherwise); the backtest
// puts its tables in date order itself, refusing a row without a date or a day given twice.
// The engine cuts a member at a benchmark row of its own kind only: a table on dates against
// a benchmark on row numbers, or the other way round, is a TypeError naming both.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/cn_reversion.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace velora::sector_rotor {

using cn_reversion::CnReversionSignal;

// ---- quadrants and records ------------------------------------------------------------------

// "板块轮动四象限"; each member's text is its own name.
enum class RotationQuadrant { LEADING, WEAKENING, LAGGING, RECOVERING };

std::string_view to_string(RotationQuadrant q) noexcept;
// The member whose text is `text` exactly; nullopt for any other text.
std::optional<RotationQuadrant> parse_quadrant(std::string_view text) noexcept;
inline bool operator==(RotationQuadrant q, std::string_view text) noexcept { return to_string(q) == text; }

// A quadrant argument: a member, its text, or none. An unrelated text acts as none.
struct QuadrantArg {
  std::optional<RotationQuadrant> value;
  QuadrantArg() = default;
  QuadrantArg(std::nullopt_t) {}
  QuadrantArg(RotationQuadrant q) : value(q) {}
  QuadrantArg(std::optional<RotationQuadrant> q) : value(q) {}
  QuadrantArg(std::string_view text) : value(parse_quadrant(text)) {}
  QuadrantArg(const char* text) : value(parse_quadrant(text)) {}
  QuadrantArg(const std::string& text) : value(parse_quadrant(text)) {}
};

// Display records keyed by the quadrant's text, in the order LEADING, RECOVERING, WEAKENING,
// LAGGING; each a map of "name", "emoji", "title", "desc".
const Value& QUADRANT_META();
// "获取板块轮动象限元数据（包含名称、Emoji、操作建议等）。" A copy of the quadrant's record, or
// the fallback record ("未分类") for none and any text that is no member's.
Value get_quadrant_meta(QuadrantArg quadrant);

// "单个板块/ETF 的截面指标快照"
struct SectorMetric {
  std::string symbol;
  std::string name;
  std::string date;
  double rs_value = 1.0;
  double rs_smooth = 1.0;
  double rs_slope = 0.0;
  double rs_percentile = 50.0;
  RotationQuadrant quadrant = RotationQuadrant::LAGGING;
  std::optional<CnReversionSignal> reversion_signal;
  bool mr_eligible = false;
  double composite_score = 0.0;
};

// "组合持仓明细"
struct PortfolioPosition {
  std::string symbol;
  std::string name;
  double shares;
  double entry_price;
  std::string entry_date;
  std::int64_t holding_stage = 1;
  double current_stop_loss = 0.0;
  double current_take_profit = 0.0;
  double last_close = 0.0;
  std::optional<RotationQuadrant> quadrant;
};

// ---- relative strength and classification --------------------------------------------------

struct RelativeStrength {
  std::vector<double> rs_raw, rs_smooth, rs_slope, rs_pct;
};
struct StrengthParams {
  int smooth_period = 5;
  int slope_period = 10;
  int pct_window = 60;
  int return_period = 20;
};
// Four series as long as the inputs (paired by position, oldest first): the ratio of the two
// return factors over return_period bars (1.0 before), its EMA, the EMA's regression slope per
// bar and its rolling percentile (ties count as not above). Zero prices clamp to the largest
// finite double. Inputs of different lengths, or empty: four empty series.
RelativeStrength compute_relative_strength(std::span<const double> target_close,
                                           std::span<const double> benchmark_close,
                                           const StrengthParams& params = {});

// The quadrant of one (percentile, slope) reading. The percentile bar is threshold_pct,
// lowered by the hysteresis after a strong quadrant and raised after a weak one; strong is
// percentile >= bar, rising is slope > slope_threshold. NaN is neither strong nor rising.
RotationQuadrant classify_quadrant(double rs_pct, double rs_slope, QuadrantArg prev_quadrant = {},
                                   double threshold_pct = 30.0, double hysteresis = 5.0,
                                   double slope_threshold = 0.001);

// ---- admission and market risk -------------------------------------------------------------

// Whether the metric's reversion signal may open a rotation entry: RECOVERING always (any
// signal, even a no-data one), LEADING with weekly RSI < 30, LAGGING with weekly RSI < 25,
// weekly CCI < -150 and pattern weight >= 1.5, WEAKENING never. No signal: false.
bool is_cn_reversion_eligible(const SectorMetric& metric);

struct RiskFlags {
  bool risk_off_triggered = false;
  bool recovery_confirmed = false;
  friend bool operator==(const RiskFlags&, const RiskFlags&) = default;
};
// ---- the engine -----------------------------------------------------------------------------

// Facts of a held position handed to the signal source.
struct HeldFacts {
  double entry_price = 0.0;
  std::int64_t holding_stage = 1;
  std::int64_t holding_weeks = 0;
  double current_stop_loss = 0.0;
};
// One question to the signal source: the decision on the close of row `rows` - 1 of `bars`
// (the rows before it are the history), for `symbol`, flat or held.
struct ReversionQuery {
  const Frame& bars;
  std::size_t rows;
  const std::string& symbol;
  std::optional<HeldFacts> held;
};
using ReversionSource = std::function<CnReversionSignal(const ReversionQuery&)>;
// The default source: get_cn_reversion_signal over the first `rows` rows, every threshold at
// its default.
CnReversionSignal cn_reversion_source(const ReversionQuery& query);

using UniverseDfs = std::map<std::string, SharedTable>;  // null: no frame
using QuadrantMap = std::map<std::string, RotationQuadrant>;
using NameMap = std::map<std::string, std::string>;

struct EngineConfig {
  NameMap names;
  std::string benchmark_symbol = "510300";
  std::int64_t max_positions = 3;
  double cash_reserve_ratio = 0.05;
  std::int64_t rebalance_interval_days = 1;
  ReversionSource source;  // empty: cn_reversion_source
};

namespace detail {
struct EngineAccess;  // the module's own steps that share the engine's confirmation and source
}

class SectorRotorEngine {
 public:
  explicit SectorRotorEngine(std::vector<std::string> symbols, EngineConfig config = {});

  // Configuration, held but never read by the engine's own operations.
  const std::vector<std::string>& symbols() const noexcept { return symbols_; }
  const NameMap& names() const noexcept { return names_; }
  const std::string& benchmark_symbol() const noexcept { return benchmark_symbol_; }
  std::int64_t max_positions() const noexcept { return max_positions_; }
  double cash_reserve_ratio() const noexcept { return cash_reserve_ratio_; }
  std::int64_t rebalance_interval_days() const noexcept { return rebalance_interval_days_; }
  // Switches observed but not yet confirmed: symbol -> (desired quadrant, count).
  const std::map<std::string, std::pair<RotationQuadrant, int>>& pending_quadrants() const noexcept {
    return pending_;
  }

  // The pool's records at benchmark row `current_date_idx` (negative counts from the end),
  // best composite score first, equal scores in the order of symbols(). Symbols without a
  // frame or with fewer than 30 rows (or aligned closes) up to the date are left out; every
  // call counts one observation per evaluated symbol. No benchmark, or a position at or past
  // its end: an empty list; a position before its start is an IndexError.
  std::vector<SectorMetric> evaluate_universe(const UniverseDfs& universe_dfs, const Frame* benchmark_df,
                                              std::int64_t current_date_idx,
                                              const QuadrantMap* prev_quadrants = nullptr);

 private:
  friend struct detail::EngineAccess;
  // The quadrant to report now for `symbol`; updates the pending switches.
  RotationQuadrant _confirm_quadrant(const std::string& symbol, RotationQuadrant desired,
                                     std::optional<RotationQuadrant> previous);

  std::vector<std::string> symbols_;
  NameMap names_;
  std::string benchmark_symbol_;
  std::int64_t max_positions_;
  double cash_reserve_ratio_;
  std::int64_t rebalance_interval_days_;
  ReversionSource source_;
  std::map<std::string, std::pair<RotationQuadrant, int>> pending_;
};

// ---- the backtest ---------------------------------------------------------------------------

struct BacktestOptions {
  std::optional<NameMap> names;
  std::string benchmark_symbol = "510300";
  std::string start_date = "2024-01-01";
  double initial_capital = 1000000.0;
  std::int64_t max_positions = 4;
  std::int64_t min_window = 60;
  ReversionSource source;  // empty: cn_reversion_source
};

// The pool walked day by day over the benchmark's calendar: decisions at each close, fills at
// the next open, no fees, fractional shares. Result map (11 keys): total_return_pct,
// bh_return_pct, excess_return_pct, max_drawdown_pct, sharpe_ratio, win_rate_pct,
// profit_loss_ratio, total_trades, trades, equity_curve, market_regime; the 9-key empty result
// without a benchmark, a pool, or min_window benchmark rows. An initial_capital that is not a
// finite number above 0, a table with neither a date index nor a date column, or an
// unreadable start_date is a ValueError naming it; so is a table with a row without a date or
// a repeated date.
Value run_sector_rotor_backtest(const UniverseDfs& universe_dfs, const Frame* benchmark_df,
                                const std::vector<std::string>& symbols, const BacktestOptions& options = {});

}  // namespace velora::sector_rotor
