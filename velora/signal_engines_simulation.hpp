#pragma once
// velora::signal_engines — the engine simulation: one strategy engine replayed over one
// symbol's bar history, every decision on the close of bar T filled at the open of bar T+1,
// returned as one EngineBacktestResult.
//
// Three engine families are simulated elsewhere and their results converted into the common
// record: the A-share weekly mean reversion (also every engine-2 text) by
// cn_reversion::run_cn_reversion_simulation, the US dual core by
// us_reversion_pair::run_us_dual_core_strategy, the US trend texts by
// us_playbook::run_us_routed_backtest. Every other engine runs the local day-by-day loop with
// the execution matcher, the vezo veto and, for the combined family, the shakeout re-entry.
//
// Engine texts are routed exactly as written ("Engine1" is not "engine1" to the router); the
// local loop then tells the trend-breakout family apart on the trimmed, lower-cased text.
//
// Dates: every table is read on its dates as core reads them (the index, else the date
// column). The local loop takes the bars and market_df ascending strictly, unique, none
// missing (a ValueError before it runs), and so does the as-of market window; the delegated
// simulations take them by their own rule (the mean reversion sorts the bars, refusing a
// missing or repeated date).
//
// Nothing is kept between calls; the caller's tables are never changed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/signal_engines.hpp"
#include "velora/signal_engines_core.hpp"

namespace velora::signal_engines {

// ---------------------------------------------------------------------------------------
// Exit classification and the as-of market window
// ---------------------------------------------------------------------------------------

struct ExitMetadata {
  std::string exit_type;      // "PROFIT_LOCK", "TRAILING_STOP", "PARABOLIC_PROFIT", "HARD_STOP"
  std::string exit_tag;       // the engine family's emoji prefix and a "·" suffix
  std::string exit_category;  // a short Chinese category
  bool operator==(const ExitMetadata&) const = default;
};

// The labels of a closed trade from the engine that opened it (matched in lower case: trend
// breakout, then extreme reversal, then adaptive trend; none of them: by the return alone),
// the exit reason (case-sensitive words) and the return in percent. NaN passes no threshold.
ExitMetadata deduce_exit_metadata(std::string_view engine_str, std::string_view exit_reason, double ret_pct);

// The market table as of a bar date: its rows dated on or before `curr_date`, or nullptr
// when there are none, when the last of them is more than `max_staleness_days` whole days
// older than the bar, or when the table cannot be dated. Rows are dated as core dates a
// table: by a time index, else by the date column (the window carries those dates in its
// index); a row-number index without a date column cannot be dated. Those dates must ascend
// strictly, none missing: a table out of order, with a day twice or a row without a date is
// a ValueError naming the row, raised before any other answer (the cut would otherwise hand
// over rows after the bar, or none). An empty table (no rows or no columns) gives nullptr.
// `curr_date` is a timestamp or a date text; an unreadable one gives nullptr. `fallback_idx`
// is accepted for the callers' sake and no longer used: handing over rows by position could
// give an engine bars dated after the bar.
std::shared_ptr<const Frame> _get_asof_market_window(const Frame& market_df, Timestamp curr_date,
                                                     std::int64_t fallback_idx, std::int64_t max_staleness_days = 10);
std::shared_ptr<const Frame> _get_asof_market_window(const Frame& market_df, std::string_view curr_date,
                                                     std::int64_t fallback_idx, std::int64_t max_staleness_days = 10);

// ---------------------------------------------------------------------------------------
// The simulation
// ---------------------------------------------------------------------------------------

// The declared parameters after the engine and the table.
struct EngineSimulationOptions {
  std::string symbol = "TARGET";
  std::optional<std::string> name;       // display name; nullopt or "" shows the symbol
  std::optional<std::string> timeframe;  // "weekly" in any case: weekly; other text: daily;
                                         // nullopt or "": inferred from the bars (monthly
                                         // bars are treated as weekly)
  double initial_capital = 100000.0;     // finite and above 0
  double fee_rate = 0.0002;              // per side, a fraction of the amount; finite
  double slippage_rate = 0.0005;         // per side, a fraction of the price; finite
  std::optional<std::int64_t> min_window;  // warm-up bars, 0 or more; nullopt: 15 weekly, 60 daily
  SharedTable market_df;  // market / benchmark bars
  std::optional<std::string> start_date;  // first evaluated date, "YYYY-MM-DD"
};

// Backtests `engine_type` over `df`. `kwargs` holds the further named options: engine
// parameters, "eval_start_date" (evaluation start when start_date is empty), "macro_series",
// "benchmark_df", "min_score_threshold", "allow_unfiltered_macro" (US paths),
// "enable_vezo_filter", "is_us", "track_skipped_signals" (local loop).
//
// A table without rows: the record {error "数据为空", symbol, name,
// total_trades 0, trades [], equity_curve []}. Refused before any routing: a parameter of
// `options` repeated in `kwargs` (TypeError naming it), a non-finite initial_capital,
// fee_rate or slippage_rate or an initial_capital not above 0, a negative min_window
// (ValueError naming it). Refused before the local loop: an engine text no dispatcher route
// knows (the dispatcher's ValueError), an option named as a keyword the loop passes to the
// engines itself (symbol, market_df, use_multitimeframe, trade_history, pnl_max_pct,
// current_highest, trailing_stop, holding_bars, is_holding, entry_price, holding_stage,
// holding_weeks, current_stop_loss, strategy_type, reasons_list: TypeError naming it).
// Errors of the delegated simulations reach the caller.
EngineBacktestResult run_strategy_engine_simulation(const EngineSelector& engine_type, const Frame& df,
                                                    const EngineSimulationOptions& options = {},
                                                    const NamedArgs& kwargs = {});

}  // namespace velora::signal_engines
