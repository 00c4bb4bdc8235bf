#pragma once
// IWYU pragma: private, include "velora/us_playbook.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_playbook.hpp" instead.
// The routed backtest and the unified entry over a set of sleeve runners, so that the
// routing, the class costs and the argument rules can be checked against recording sleeves
// (internal).
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velora/us_playbook.hpp"

namespace velora::us_playbook::routed {

// What a sleeve backtest receives, by name: the routed symbol, the costs after the class
// defaults, the macro inputs (trend sleeve only; nullptr / false for the others) and the
// parameter record, already checked to be the sleeve's own.
struct SleeveCall {
  const Frame& df;
  std::string symbol;
  std::shared_ptr<const Frame> macro_series = nullptr;
  double initial_capital = 100000.0;
  std::optional<std::string> start_date;
  bool allow_unfiltered_macro = false;
  double slippage_rate = 0.0;
  double fee_rate = 0.0;
  const USSleeveParams* params = nullptr;
  const NamedArgs* extra = nullptr;  // the caller's further names (the trend sleeve gets none)
};

using SleeveRunner = std::function<USTrendBacktestResult(const SleeveCall&)>;
// In the order of USAssetCategory (trend, bond, channel, guard).
using Sleeves = std::array<SleeveRunner, 4>;

// The four sleeve backtests of this module.
const Sleeves& module_sleeves();

USTrendBacktestResult run_routed(const Frame& df, const USRoutedBacktestOptions& options, const Sleeves& sleeves);
USPlaybookResult run_playbook(const Frame& df, const USPlaybookOptions& options, const Sleeves& sleeves);

}  // namespace velora::us_playbook::routed
