#pragma once
// Grid parameters tuned for 44 A-share ETFs (weekly bars, 2024-01-01 to 2026-01-01) and the
// rule that lays one symbol's overrides over a grid profile and a portfolio policy.
//
// The tuned table is reached only through load_etf_grid_best_params, which hands out a new
// copy on every call. Overrides pass values through unchanged (no conversion, range check or
// clamping): the plan builder and the advisor judge them. The labels of the tables are display
// text that never sets a value.
#include <array>
#include <string_view>
#include <utility>

#include "velora/core/value.hpp"

namespace velora::grid_tuning {

struct PresetPair {
  std::string_view label;
  double first;   // min_step_pct / base_position_pct
  double second;  // max_step_pct / max_position_pct
};

// Weekly step presets: label -> (min_step_pct, max_step_pct).
inline constexpr std::array<PresetPair, 7> STEP_NAME_MAP = {{
    {"周线窄网(2.5%~4.5%)", 0.025, 0.045},
    {"周线稳定(3.0%~5.0%)", 0.03, 0.05},
    {"周线微波(4.0%~6.5%)", 0.04, 0.065},
    {"周线波段(5.0%~8.0%)", 0.05, 0.08},
    {"周线中网(6.5%~10.0%)", 0.065, 0.1},
    {"周线大网(8.0%~13.0%)", 0.08, 0.13},
    {"周线深网(10.0%~16.0%)", 0.1, 0.16},
}};

// Position presets: label -> (base_position_pct, max_position_pct).
inline constexpr std::array<PresetPair, 3> POS_NAME_MAP = {{
    {"稳健配置(20%/70%)", 0.2, 0.7},
    {"均衡配置(30%/80%)", 0.3, 0.8},
    {"进取配置(40%/90%)", 0.4, 0.9},
}};

// The grid profile keys an override may set, in the order they are applied. The two
// position keys are not among them: they belong to the portfolio policy.
inline constexpr std::array<std::string_view, 10> PROFILE_KEYS = {
    "grid_count",    "min_step_pct", "max_step_pct", "atr_period",       "atr_multiplier",
    "fee_rate",      "slippage_rate", "lot_size",    "allocation_style", "expand_range"};

// A new map code -> entry of the tuned table, in its order; each entry {name, grid_count,
// min_step_pct, max_step_pct, base_position_pct, max_position_pct, allocation_style,
// expand_range, step_name, pos_name}. The caller may change it freely.
Value load_etf_grid_best_params();

// (profile, policy) with the override entry of `symbol` (blanks around it removed, nothing
// else normalised: "512800.SH" finds no "512800") laid over copies: the PROFILE_KEYS it holds
// into the profile, base_position_pct and max_position_pct into the policy, every other key
// ignored. Without an override map (nullptr or null), with an empty one, without an entry or
// with an empty entry, the two maps come back equal to the inputs. A profile or policy that
// is not a map, an override map that is neither a map nor null, or an entry that is not a
// map is a TypeError naming the argument, the kind expected and the kind given.
std::pair<Value, Value> apply_etf_grid_overrides(std::string_view symbol, const Value& profile, const Value& policy,
                                                 const Value* overrides = nullptr);

}  // namespace velora::grid_tuning
