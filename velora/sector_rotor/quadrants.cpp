// Quadrant texts, their display records, the relative-strength series and the classifier.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/sector_rotor.hpp"

namespace velora::sector_rotor {

namespace {

// to_string indexes this array by the enum's integer value and parse_quadrant casts the index
// back, so the order here must match the enumerators' values 0 to 3.
constexpr std::array<std::string_view, 4> kNames = {"LEADING", "WEAKENING", "LAGGING", "RECOVERING"};

Value display(const char* name, const char* emoji, const char* title, const char* desc) {
  Value v = Value::object();
  v["name"] = name;
  v["emoji"] = emoji;
  v["title"] = title;
  v["desc"] = desc;
  return v;
}

}  // namespace

std::string_view to_string(RotationQuadrant q) noexcept { return kNames[static_cast<std::size_t>(q)]; }

// Exact, case-sensitive match; any other text, including lower case, gives nullopt.
std::optional<RotationQuadrant> parse_quadrant(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<RotationQuadrant>(i);
  }
  return std::nullopt;
}

const Value& QUADRANT_META() {
  // The table is built once, on the first call, and reused afterwards.
  static const Value table = [] {
    Value t = Value::object();
    t["LEADING"] = display("领涨区", "\U0001F525", "\U0001F525 领涨区 (LEADING)", "强势上涨，强者恒强，建议持仓或顺势加仓");
    t["RECOVERING"] =
        display("复苏区", "\U0001F331", "\U0001F331 复苏区 (RECOVERING)", "低位拐头向上，动能正在积聚，建议关注或潜伏");
    t["WEAKENING"] = display("衰退区", "\u26A0\uFE0F", "\u26A0\uFE0F 衰退区 (WEAKENING)", "高位动能衰竭，相对走弱，建议减仓或防守");
    t["LAGGING"] = display("滞后区", "\u2744\uFE0F", "\u2744\uFE0F 滞后区 (LAGGING)", "弱势下行通道，未见企稳，建议规避");
    return t;
  }();
  return table;
}

Value get_quadrant_meta(QuadrantArg quadrant) {
  if (quadrant.value) return QUADRANT_META().at(std::string(to_string(*quadrant.value)));
  // With no quadrant, a fresh unclassified record is built on each call instead of being read from
  // the table.
  return display("未分类", "\u26AA", "\u26AA 未分类", "暂无明确象限特征");
}

// ---- relative strength --------------------------------------------------------------------

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kLowest = std::numeric_limits<double>::lowest();

// Replaces infinities from a zero denominator with the largest finite values, so the EMA and slope
// stay finite.
double clamp_inf(double x) { return x == INFINITY ? kMax : x == -INFINITY ? kLowest : x; }

// The share (in %) of the present values of v[i]'s window at or below it, written to out[i]
// when the window holds two or more present values.
void percentile_at(const std::vector<double>& v, std::size_t w, std::size_t i, std::vector<double>& out) {
  // The window covers the w rows ending at i, or fewer near the start: with w = 5, i = 2 starts at
  // 0 and i = 7 starts at 3. For values 1, 3, 2 at i = 2, the count is 2 of 3 present values,
  // giving 66.7.
  const std::size_t first = i + 1 >= w ? i + 1 - w : 0;
  std::size_t present = 0, at_or_below = 0;
  for (std::size_t j = first; j <= i; ++j) {
    if (std::isnan(v[j])) continue;
    ++present;
    at_or_below += v[j] <= v[i];
  }
  if (present >= 2) out[i] = 100.0 * static_cast<double>(at_or_below) / static_cast<double>(present);
}

// The percentiles of rows `from` on (the others keep what `out` holds).
void rolling_percentile(const std::vector<double>& v, int window, std::vector<double>& out, std::size_t from) {
  // A window of one or less leaves every percentile at its default of 50.
  if (window <= 1) return;
  for (std::size_t i = from; i < v.size(); ++i) percentile_at(v, static_cast<std::size_t>(window), i, out);
}

}  // namespace

RelativeStrength detail::relative_strength(std::span<const double> target, std::span<const double> bench,
                                           const StrengthParams& p, bool last_percentile_only) {
  RelativeStrength rs;
  const std::size_t n = target.size();
  // Empty input or mismatched lengths give empty series. This also guarantees n ≥ 1 for the n - 1
  // start used below.
  if (n == 0 || bench.size() != n) return rs;
  rs.rs_raw.assign(n, 1.0);
  const std::size_t rp = static_cast<std::size_t>(p.return_period);
  if (n > rp) {
    for (std::size_t i = rp; i < n; ++i) {
      // A ratio of the two returns over return_period rows. For example, target 10→11 (1.1)
      // against bench 10→10.5 (1.05) gives 1.0476. The first rp rows keep 1.0, as do undefined
      // ratios.
      const double r = (target[i] / target[i - rp]) / (bench[i] / bench[i - rp]);
      rs.rs_raw[i] = std::isnan(r) ? 1.0 : clamp_inf(r);
    }
  }
  if (n >= static_cast<std::size_t>(p.smooth_period)) {
    rs.rs_smooth = ta::EMA(rs.rs_raw, p.smooth_period);
    for (std::size_t i = 0; i < n; ++i) {
      // The EMA's warm-up rows take the raw ratio, so the smoothed series has no gaps.
      rs.rs_smooth[i] = std::isnan(rs.rs_smooth[i]) ? rs.rs_raw[i] : clamp_inf(rs.rs_smooth[i]);
    }
  } else {
    rs.rs_smooth = rs.rs_raw;
  }
  if (n >= static_cast<std::size_t>(p.slope_period)) {
    rs.rs_slope = ta::LINEARREG_SLOPE(rs.rs_smooth, p.slope_period);
    // Warm-up rows, and every row when the series is shorter than slope_period, get a slope of 0,
    // which classify_quadrant reads as not rising.
    for (double& s : rs.rs_slope) s = std::isnan(s) ? 0.0 : clamp_inf(s);
  } else {
    rs.rs_slope.assign(n, 0.0);
  }
  rs.rs_pct.assign(n, 50.0);
  // The percentile fills from row 0, or only from the last row when a single date is read; all
  // other rows stay at 50.
  rolling_percentile(rs.rs_smooth, p.pct_window, rs.rs_pct, last_percentile_only ? n - 1 : 0);
  return rs;
}

RelativeStrength compute_relative_strength(std::span<const double> target, std::span<const double> bench,
                                           const StrengthParams& p) {
  return detail::relative_strength(target, bench, p, false);
}

RotationQuadrant classify_quadrant(double rs_pct, double rs_slope, QuadrantArg prev, double threshold_pct,
                                   double hysteresis, double slope_threshold) {
  // Hysteresis makes leaving a side harder. With threshold 50 and hysteresis 5, a previous LEADING
  // stays strong down to 45, while a previous LAGGING needs 55. With no previous quadrant, the bar
  // stays at 50.
  double bar = threshold_pct;
  if (prev.value == RotationQuadrant::LEADING || prev.value == RotationQuadrant::WEAKENING) {
    bar = threshold_pct - hysteresis;
  } else if (prev.value == RotationQuadrant::LAGGING || prev.value == RotationQuadrant::RECOVERING) {
    bar = threshold_pct + hysteresis;
  }
  const bool strong = rs_pct >= bar;
  // A slope equal to the threshold counts as not rising.
  const bool rising = rs_slope > slope_threshold;
  if (strong) return rising ? RotationQuadrant::LEADING : RotationQuadrant::WEAKENING;
  return rising ? RotationQuadrant::RECOVERING : RotationQuadrant::LAGGING;
}

}  // namespace velora::sector_rotor
