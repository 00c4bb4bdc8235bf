#pragma once
// IWYU pragma: private, include "velora/signal_engines_simulation.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/signal_engines_simulation.hpp" instead.
// The engine simulation's pieces shared by its sources and tests (internal): the entry
// resolves the arguments and routes; the local day-by-day loop is run_native_simulation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velora/signal_engines_simulation.hpp"

namespace velora::signal_engines {

// The engine query of the local loop: get_strategy_signal's shape. Tests swap in scripted
// engines; an empty function means the dispatcher without its date checks (the simulation
// checks the whole table once; every day's table is a head of it).
using EngineDecider = std::function<StrategySignalEvent(const EngineSelector& engine, const Frame& df,
                                                        const std::optional<std::string>& symbol,
                                                        const NamedArgs& options)>;

// The simulation with the engine query replaced.
EngineBacktestResult run_strategy_engine_simulation(const EngineSelector& engine_type, const Frame& df,
                                                    const EngineSimulationOptions& options, const NamedArgs& kwargs,
                                                    const EngineDecider& decide);

}  // namespace velora::signal_engines

namespace velora::signal_engines::detail {

// _get_asof_market_window without its date check: the local loop checked the market table
// once, before its first bar.
std::shared_ptr<const Frame> asof_market_window(const Frame& market_df, Timestamp curr_date,
                                                std::int64_t max_staleness_days = 10);

// The engine text: a member's value, a text as it is (neither trimmed nor case-folded).
std::string simulation_engine_text(const EngineSelector& engine);
// The combined family: "combined", "radar", "radar_combined", "all".
bool is_combined_engine_text(std::string_view engine_str);
// The Chinese display name: four engines have one, every other text is its own.
std::string simulation_engine_name_zh(std::string_view engine_str);

// The local path: set-up, the daily loop with next-open fills, the decisions and the record.
// The entry hands over the engine exactly as the caller gave it, the caller's table (its
// dates and the market table's checked), and
// `options` resolved: `timeframe` is exactly "weekly" or "daily", `min_window` is set (0 or
// more); initial_capital (finite, above 0), fee_rate and slippage_rate (finite) are checked,
// and `kwargs` holds none of the declared parameters nor a keyword the loop passes to the
// engines itself; the engine text is known to the dispatcher. `decide` is never empty.
// The engine text, its display name and the combined flag come from the helpers above.
EngineBacktestResult run_native_simulation(const EngineSelector& engine, const Frame& df,
                                           const EngineSimulationOptions& options, const NamedArgs& kwargs,
                                           const EngineDecider& decide);

}  // namespace velora::signal_engines::detail
