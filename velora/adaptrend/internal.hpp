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

// Calendar ticks of the chart's date axis for days since the epoch in [lo, hi]: the finest of
// days, months or years that gives at most eight; none when no choice does.
struct AxisTicks {
  std::vector<double> at;  // days since the epoch
  std::vector<std::string> labels;
};
AxisTicks date_ticks(double lo, double hi);

}  // namespace detail
}  // namespace velora::adaptrend
