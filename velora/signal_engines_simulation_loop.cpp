// Placeholder for the local day-by-day loop of the engine simulation.
#include "velora/core/error.hpp"
#include "velora/signal_engines_simulation_internal.hpp"

namespace velora::signal_engines::detail {

EngineBacktestResult run_native_simulation(const EngineSelector&, const Frame&, const EngineSimulationOptions&,
                                           const NamedArgs&, const EngineDecider&) {
  throw ValueError("native simulation not built");
}

}  // namespace velora::signal_engines::detail
