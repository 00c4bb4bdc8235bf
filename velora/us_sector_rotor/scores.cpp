// Momentum score models, relative strength and quadrants of the US sector rotation.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "velora/core/error.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_sector_rotor/internal.hpp"

namespace velora::us_sector_rotor {

namespace {

// Index i names the enum member of value i. model_named casts the index and to_string indexes by
// the member, so the order must follow the enum.
constexpr std::array<std::string_view, 4> kModelNames = {"QUARTERLY_MOMENTUM", "DUAL_MOMENTUM_12M",
                                                         "FABER_COMPOSITE", "CLENOW_REGRESSION"};

// Exact, case-sensitive match. Any other text gives no model.
std::optional<USRotationModel> model_named(std::string_view text) {
  for (std::size_t i = 0; i < kModelNames.size(); ++i)
    if (kModelNames[i] == text) return static_cast<USRotationModel>(i);
  return std::nullopt;
}

// The same lookup over the quadrant's own name table.
std::optional<USRotationQuadrant> quadrant_named(std::string_view text) {
  const auto& names = USRotationQuadrant::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return USRotationQuadrant(static_cast<USRotationQuadrant::Member>(i));
  return std::nullopt;
}

// c / (the close `lookback` bars before the last) - 1, 0.0 unless that close is above 0.
double simple_return(std::span<const double> c, std::size_t lookback) {
  // Callers keep lookback below c.size(). An earlier close of 0, negative or NaN fails the test
  // and gives 0.0, while a NaN last close passes through as NaN.
  const double last = c.back();
  const double earlier = c[c.size() - 1 - lookback];
  return earlier > 0.0 ? last / earlier - 1.0 : 0.0;
}

}  // namespace

std::string_view to_string(USRotationModel m) noexcept { return kModelNames[static_cast<std::size_t>(m)]; }

// Unlike RotationModelArg, an unknown name is an error here.
USRotationModel parse_us_rotation_model(std::string_view text) {
  if (auto m = model_named(text)) return *m;
  throw ValueError("'" + std::string(text) + "' is not a valid USRotationModel");
}

// Unknown text leaves `member` empty, which compute_single_momentum_score turns into a score of 0.
RotationModelArg::RotationModelArg(std::string_view text) : member(model_named(text)) {}
QuadrantArg::QuadrantArg(std::string_view text) : member(quadrant_named(text)) {}

// ---- momentum -------------------------------------------------------------------------------

double compute_clenow_momentum_score(std::span<const double> close_arr, int window) {
  // With one point, the x variance (w² − 1) / 12 would be 0 and the slope a division by zero.
  if (window < 2) throw ValueError("window must be at least 2, got " + std::to_string(window));
  const auto w = static_cast<std::size_t>(window);
  if (close_arr.size() < w) return 0.0;
  const std::span<const double> slice = close_arr.last(w);
  // `!(c > 0.0)` also catches NaN, so one bad close in the window zeroes the score.
  for (double c : slice)
    if (!(c > 0.0)) return 0.0;  // a close <= 0 or missing

  const double wd = static_cast<double>(w);
  // For x = 0..w−1, the mean is (w − 1) / 2 and the population variance is (w² − 1) / 12. For w =
  // 90 these are 44.5 and 674.9167.
  const double x_mean = (wd - 1.0) / 2.0;
  const double var_x = (wd * wd - 1.0) / 12.0;
  double cov = 0.0, y_sum = 0.0;
  for (std::size_t i = 0; i < w; ++i) {
    const double y = std::log(slice[i]);
    // Because Σ(x − x̄) = 0, weighting raw log prices gives the same sum as weighting centred
    // ones, so y's mean is not needed yet.
    cov += (static_cast<double>(i) - x_mean) * y;
    y_sum += y;
  }
  cov /= wd;
  const double y_mean = y_sum / wd;
  double ss = 0.0;
  for (double c : slice) {
    const double d = std::log(c) - y_mean;
    ss += d * d;
  }
  const double var_y = ss / wd;
  const double slope = cov / var_x;
  // R² is the squared correlation. A flat line (var_y near 0) counts as no fit, so its score is 0.
  const double r2 = var_y > 1e-12 ? cov * cov / (var_x * var_y) : 0.0;
  // The per-bar log slope is annualised over 252 bars and clamped so exp cannot overflow. A slope
  // of 0.001 per bar gives e^0.252 − 1 ≈ 0.2866, and a falling line stays above −1.
  const double annualised = std::exp(std::clamp(slope * 252.0, -100.0, 100.0)) - 1.0;
  return annualised * r2;
}

double compute_composite_momentum_score(std::span<const double> close_arr) {
  const std::size_t n = close_arr.size();
  if (n < 22) return 0.0;
  const double c = close_arr.back();
  if (c <= 0.0 || std::isnan(c)) return 0.0;
  double sum = 0.0;
  int count = 0;
  // A horizon counts only with at least h + 1 closes and an earlier close above 0. 100 closes use
  // 21 and 63; 253 use all four.
  for (std::size_t h : {21u, 63u, 126u, 252u}) {
    if (n > h && close_arr[n - 1 - h] > 0.0) {
      sum += c / close_arr[n - 1 - h] - 1.0;
      ++count;
    }
  }
  // When no horizon counted, the return over the whole series stands in, provided the first close
  // is above 0.
  if (count == 0 && close_arr.front() > 0.0) {
    sum = c / close_arr.front() - 1.0;
    count = 1;
  }
  return count == 0 ? 0.0 : sum / count;
}

double compute_single_momentum_score(std::span<const double> close_arr, RotationModelArg model) {
  const std::size_t n = close_arr.size();
  // A NaN last close is not ≤ 0, so it gets past this check.
  if (n < 5 || close_arr.back() <= 0.0) return 0.0;
  if (!model.member) return 0.0;
  switch (*model.member) {
    // The lookback is capped at n − 1, so 10 closes give the return from the first close.
    case USRotationModel::QUARTERLY_MOMENTUM: return simple_return(close_arr, std::min<std::size_t>(n - 1, 63));
    case USRotationModel::DUAL_MOMENTUM_12M: return simple_return(close_arr, std::min<std::size_t>(n - 1, 252));
    case USRotationModel::FABER_COMPOSITE: return compute_composite_momentum_score(close_arr);
    case USRotationModel::CLENOW_REGRESSION: return compute_clenow_momentum_score(close_arr, 90);
  }
  // Reached only for a value outside the four members.
  return 0.0;
}

// ---- relative strength ----------------------------------------------------------------------

namespace detail {

namespace {

// The last value of the regression slope over `period` of `line`, as the indicator library
// gives it on the whole line. Each output of that slope is computed from its own window
// alone, so a window without gaps is asked for on its own; any other case goes through the
// whole line (which also raises the library's errors).
double last_slope(std::span<const double> line, int period) {
  // line.last(period) needs period ≤ line.size(). relative_strength calls this only when n ≥
  // period.
  if (period >= 2) {
    const std::span<const double> tail = line.last(static_cast<std::size_t>(period));
    if (std::none_of(tail.begin(), tail.end(), [](double v) { return std::isnan(v); }))
      return ta::LINEARREG_SLOPE(tail, period).back();
  }
  return ta::LINEARREG_SLOPE(line, period).back();
}

}  // namespace

std::tuple<double, double, double> relative_strength(std::span<const double> target_close,
                                                     std::span<const double> bench_close, int smooth_period,
                                                     int slope_period, int pct_window, StrengthBuffers& buffers) {
  // The series are paired from their ends: the shorter length decides, and the longer series' head
  // is never read. Fewer than 20 pairs give the neutral (50, 0, 1).
  const std::size_t n = std::min(target_close.size(), bench_close.size());
  if (n < 20) return {50.0, 0.0, 1.0};
  const std::span<const double> t = target_close.last(n), b = bench_close.last(n);

  std::vector<double>& rs = buffers.ratio;
  rs.resize(n);
  for (std::size_t i = 0; i < n; ++i) rs[i] = (b[i] > 0.0) ? t[i] / b[i] : 1.0;  // NaN is not > 0

  std::vector<double>& s = buffers.smooth;
  s.resize(n);
  // The EMA runs only with enough rows; non-positive periods are handed to the library as they
  // are. Shorter lines keep the raw ratios.
  if (smooth_period <= 0 || n >= static_cast<std::size_t>(smooth_period))
    ta::EMA(rs, smooth_period, s);
  else
    std::copy(rs.begin(), rs.end(), s.begin());
  // Gaps take the first ratio; infinities the largest finite doubles of their sign.
  constexpr double kMax = std::numeric_limits<double>::max();
  for (double& v : s) {
    if (std::isnan(v))
      v = rs[0];
    else if (std::isinf(v))
      v = v > 0 ? kMax : -kMax;
  }

  // Too few rows for the slope period leave the slope at 0, and a NaN slope also becomes 0.
  double slope = 0.0;
  if (slope_period <= 0 || n >= static_cast<std::size_t>(slope_period)) {
    slope = last_slope(s, slope_period);
    if (std::isnan(slope)) slope = 0.0;
  }

  const double latest = s.back();
  double pct = 50.0;
  // The result is the percent of the last pct_window smoothed values, the latest included, that
  // are at or below the latest. Because the latest counts itself, the floor is 100 / (n − from). A
  // window ≤ 0 keeps 50.
  if (pct_window > 0) {
    const std::size_t from = n > static_cast<std::size_t>(pct_window) ? n - static_cast<std::size_t>(pct_window) : 0;
    std::size_t at_or_below = 0;
    for (std::size_t i = from; i < n; ++i)
      if (s[i] <= latest) ++at_or_below;
    pct = static_cast<double>(at_or_below) / static_cast<double>(n - from) * 100.0;
  }
  // The tuple order is (percentile, slope, latest smoothed ratio).
  return {pct, slope, latest};
}

}  // namespace detail

std::tuple<double, double, double> compute_us_relative_strength(std::span<const double> target_close,
                                                                std::span<const double> bench_close,
                                                                int smooth_period, int slope_period, int pct_window) {
  // Fresh buffers on each call; detail::relative_strength lets a caller reuse its buffers across
  // calls.
  detail::StrengthBuffers buffers;
  return detail::relative_strength(target_close, bench_close, smooth_period, slope_period, pct_window, buffers);
}

USRotationQuadrant classify_us_quadrant(double rs_pct, double rs_slope, QuadrantArg prev_quadrant,
                                        double threshold_pct, double hysteresis) {
  // A sector that was LEADING or WEAKENING stays strong down to threshold − hysteresis; any other
  // previous quadrant must reach threshold + hysteresis; no previous quadrant uses the bare
  // threshold. With 40 and 0.5, a sector after LAGGING needs 40.5.
  double threshold = threshold_pct;
  if (prev_quadrant.member) {
    const USRotationQuadrant p = *prev_quadrant.member;
    if (p == USRotationQuadrant::LEADING || p == USRotationQuadrant::WEAKENING)
      threshold = threshold_pct - hysteresis;
    else
      threshold = threshold_pct + hysteresis;
  }
  // A NaN percentile is never strong and a NaN slope never rising. A slope of exactly 0 counts as
  // not rising.
  const bool strong = rs_pct >= threshold;
  const bool rising = rs_slope > 0.0;
  if (strong) return rising ? USRotationQuadrant::LEADING : USRotationQuadrant::WEAKENING;
  return rising ? USRotationQuadrant::RECOVERING : USRotationQuadrant::LAGGING;
}

}  // namespace velora::us_sector_rotor
