#pragma once
// IWYU pragma: private, include "velora/adaptrend.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/adaptrend.hpp" instead.
// Steps of the decisions and the chart, shared by the module's sources and tests.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/adaptrend.hpp"

namespace velora::adaptrend {
namespace detail {

// The public evaluations of the same names without the check of the dates, for a caller that
// has checked them already (a road over one table, a simulation over a checked table's
// prefixes); the multi-timeframe one trusts a given weekly table as well.
AdaptrendSignalResult evaluate_adaptrend_strategy(const Frame& df, const StrategyOptions& options = {});
Value evaluate_adaptrend_multitimeframe(const Frame& daily_df, const MultiTimeframeOptions& options = {});

// Last-bar values the cascade reads (NaN = missing).
struct CascadeInputs {
  double close = kNaN, prev_close = kNaN;
  double atr = kNaN;  // already raised to 1e-6
  double adx = kNaN, plus_di = kNaN, minus_di = kNaN;
  double er = kNaN;
  double kama = kNaN, prev_kama = kNaN;
  double upper = kNaN, prev_upper = kNaN, lower = kNaN;
  double chandelier = kNaN;
  double disparity = kNaN;
  bool bearish_divergence = false;
  bool long_filter_passes = true;
  std::int64_t long_period = 60;
  // Variant parameters.
  double adx_threshold = 25.0;
  double parabolic_limit = 3.0;
  double breakout_ceiling = 2.5;
  double stop_floor = 0.95;
  bool enable_grid = true;
};

struct CascadeDecision {
  AdaptrendRegime regime;
  AdaptrendAction action;
  double trend_score;  // limited to 0..10
  bool is_breakout;
  bool is_stop_triggered;
  bool kama_up_cross;
  double effective_stop;
  std::vector<std::string> reasons;
};

CascadeDecision decide(const CascadeInputs& in);

// "UP", "DOWN" or "FLAT" from the last two coarse KAMA values.
std::string kama_direction(double cur, double prev);

struct GateDecision {
  AdaptrendAction action;
  double multiplier;
  std::optional<std::string> message;
};
GateDecision gate(std::string_view direction, const AdaptrendSignalResult& daily);

// A value axis of the chart over the data limits [lo, hi]: widened by 5% on each side; a flat
// range, or one too narrow for its magnitude to hold distinct ticks, gets 5% of the magnitude
// on each side instead; magnitudes under 1e-280 (denormal prices) count as zero and get
// [-1, 1]; no data (NaN limits) gives [0, 1]. Always finite, with hi > lo.
struct AxisRange {
  double lo, hi;
};
AxisRange value_range(double lo, double hi);

struct AxisTicks {
  std::vector<double> at;  // days since the epoch on the date axis, values on the others
  std::vector<std::string> labels;
};
// Ticks of a value axis over [lo, hi]: at most `bins` (1..9) intervals on steps of 1, 2, 2.5 or
// 5 times a power of ten, labelled in fixed point, or in scientific notation for steps under
// 1e-4 or values of 1e9 and more; none for a range that is not finite with hi > lo.
AxisTicks value_ticks(double lo, double hi, int bins, bool unicode_minus);

// Calendar ticks of the chart's date axis for days since the epoch in [lo, hi]: the finest of
// days, months or years that gives at most eight; none when no choice does.
AxisTicks date_ticks(double lo, double hi);

}  // namespace detail
}  // namespace velora::adaptrend
