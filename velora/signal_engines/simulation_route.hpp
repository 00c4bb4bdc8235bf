#pragma once
// IWYU pragma: private, include "velora/signal_engines_simulation.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/signal_engines_simulation.hpp" instead.
// The engine simulation's routing and the conversion of delegated results (internal: the
// entry's sources and tests).
#include <string_view>

#include "velora/signal_engines/simulation_internal.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_reversion_pair.hpp"

namespace velora::signal_engines::detail {

// Where an engine text is simulated; texts are compared exactly as written.
enum class SimulationPath { MEAN_REVERSION, US_DUAL_CORE, US_ROUTED, LOCAL };
SimulationPath simulation_path(std::string_view engine_str);

// `options` with `timeframe` made exactly "weekly" or "daily" (the caller's text when
// non-empty, "weekly" in any case being weekly; else the bars' own frequency, monthly
// counted as weekly) and `min_window` set (15 weekly, 60 daily when not given).
EngineSimulationOptions resolve_simulation_options(const Frame& df, const EngineSimulationOptions& options);

// The record of a dual-core backtest: its trades as maps, its equity (or the initial
// capital alone), its figures rounded, the drawdown as a positive percent, fill rate 100.
EngineBacktestResult dual_core_record(const us_reversion_pair::USDualCoreBacktestResult& res,
                                      const EngineSimulationOptions& options, std::string_view engine_str);

// The record of a routed US backtest: the same conversion, every trade entered by "us_trend"
// and typed by its return alone, the engine's display name, "weekly" or "daily".
EngineBacktestResult routed_record(const us_playbook::USTrendBacktestResult& res, const EngineSimulationOptions& options,
                                   std::string_view engine_str, bool is_weekly);

}  // namespace velora::signal_engines::detail
