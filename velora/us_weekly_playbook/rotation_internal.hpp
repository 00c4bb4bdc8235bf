#pragma once
// IWYU pragma: private, include "velora/us_weekly_playbook.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_weekly_playbook.hpp" instead.
// The rotation rule of the US modules, once: dual momentum and relative strength against a
// benchmark at its last bar under a parameter set (weekly here, daily in the US playbook).
// Included by the sources that instantiate it for their own metric record (internal).
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>

#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/us_weekly_playbook.hpp"
#include "velora/us_weekly_playbook/internal.hpp"

namespace velora::us_weekly_playbook {
namespace detail {

inline constexpr double kFloor = 1e-6;

// The "close" of `table` on the calendar's dates: exact date match, the last close carried
// forward; NaN before the first match. Repeated dates in the table are a ValueError. Two
// ascending indexes (the usual case) are matched in one merge walk; others through a hash
// of the table's dates.
inline std::vector<double> aligned_close(const Frame& table, const Index& table_dates, const Index& calendar) {
  const std::span<const double> close = table.values("close");
  const std::vector<Timestamp>& rows = table_dates.timestamps();
  const std::vector<Timestamp>& days = calendar.timestamps();
  std::vector<double> out(days.size(), kNaN);
  double last = kNaN;
  const bool sorted_rows = std::is_sorted(rows.begin(), rows.end());
  if (sorted_rows && std::adjacent_find(rows.begin(), rows.end()) != rows.end())
    throw ValueError("cannot align a table with repeated dates");
  if (sorted_rows && std::is_sorted(days.begin(), days.end())) {
    std::size_t r = 0;
    for (std::size_t i = 0; i < days.size(); ++i) {
      while (r < rows.size() && rows[r] < days[i]) ++r;
      if (r < rows.size() && rows[r] == days[i] && !std::isnan(close[r])) last = close[r];
      out[i] = last;
    }
    return out;
  }
  std::unordered_map<std::int64_t, std::size_t> row_of;
  row_of.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!row_of.emplace(rows[r].time_since_epoch().count(), r).second)
      throw ValueError("cannot align a table with repeated dates");
  for (std::size_t i = 0; i < days.size(); ++i) {
    auto it = row_of.find(days[i].time_since_epoch().count());
    if (it != row_of.end() && !std::isnan(close[it->second])) last = close[it->second];
    out[i] = last;
  }
  return out;
}

// Where a symbol stands against its benchmark: the last close-to-benchmark ratio, the slope
// of the ratio's EMA(ema_period) over slope_period bars (0.0 when undefined) and the last
// ratio's position in the range of the last range_window ratios, in percent (NaN when one of
// them is missing). `rs` is the caller's scratch, sized to the closes.
struct RsPosition {
  double ratio, slope, pct;
};
inline RsPosition rs_position(std::span<const double> close, std::span<const double> bench, int ema_period,
                              int slope_period, int range_window, std::vector<double>& rs) {
  const std::size_t n = close.size();
  rs.resize(n);
  for (std::size_t i = 0; i < n; ++i) rs[i] = close[i] / std::max(bench[i], kFloor);
  const double slope_last = ta::LINEARREG_SLOPE(ta::EMA(rs, ema_period), slope_period).back();
  const std::size_t w = std::min(n, static_cast<std::size_t>(range_window));
  double lo = rs[n - w], hi = rs[n - w];
  for (std::size_t i = n - w; i < n; ++i) {
    if (std::isnan(rs[i])) {
      lo = hi = kNaN;
      break;
    }
    lo = std::min(lo, rs[i]);
    hi = std::max(hi, rs[i]);
  }
  return {rs[n - 1], std::isnan(slope_last) ? 0.0 : slope_last, (rs[n - 1] - lo) / std::max(hi - lo, kFloor) * 100.0};
}

// The quadrant of a position: at 40 % of the range and above leading or weakening by the
// slope's sign; below it recovering on a rising slope; else (a missing position too) lagging.
template <class Q>
Q quadrant_of(double pct, double slope) {
  if (pct >= 40.0) return slope > 0 ? Q::LEADING : Q::WEAKENING;
  if (pct < 40.0 && slope > 0) return Q::RECOVERING;
  return Q::LAGGING;
}

}  // namespace detail

// The rule of compute_us_weekly_rotation_metrics under any parameter set.
template <class Metric>
RotationMap<Metric> compute_rotation_metrics(const RotationParams& P, const RotationPool& target_dfs,
                                             const Frame& benchmark_df, const Frame* cash_df,
                                             double annual_risk_free_rate, std::int64_t min_bars) {
  using QuadrantType = decltype(Metric::quadrant);
  RotationMap<Metric> out;
  if (target_dfs.empty() || benchmark_df.empty()) return out;
  // Every table is read as given, its last row the latest: each is checked once, as it is read,
  // and read on the dates core reads it by.
  const DatedBars bench(benchmark_df, "benchmark_df");
  const std::span<const double> b = bench->values("close");
  const Index& calendar = fills::dated_index(*bench, "benchmark_df");
  const std::size_t n = calendar.size();
  const std::string date_text = time::format_date(calendar.timestamp(n - 1));
  const std::size_t back12 = static_cast<std::size_t>(P.lookbacks[3]);

  double cash_return = (1.0 + annual_risk_free_rate) - 1.0;
  if (cash_df && !cash_df->empty()) {
    const DatedBars cash_bars(*cash_df, "cash_df");
    const std::vector<double> cash =
        detail::aligned_close(*cash_bars, fills::dated_index(*cash_bars, "cash_df"), calendar);
    const auto need = static_cast<std::size_t>(P.cash_history_bars);
    if (n >= need && n > back12) {
      const double then = cash[n - 1 - back12];
      if (then > 0) cash_return = (cash[n - 1] - then) / then;
    }
  }

  std::vector<double> rs(n);
  for (const auto& [symbol, table] : target_dfs) {
    if (!table || static_cast<std::int64_t>(table->rows()) < min_bars) continue;
    const std::string what = "bars of " + symbol;
    const SharedTable member = checked_bars(table, what);
    const Index& dates = fills::dated_index(*member, what);
    if (dates.empty()) continue;
    const long apart = time::days_between(dates.timestamp(dates.size() - 1), calendar.timestamp(n - 1));
    if (std::labs(apart) > P.staleness_days) continue;
    const std::vector<double> c = detail::aligned_close(*member, dates, calendar);
    if (std::isnan(c[n - 1])) continue;
    if (static_cast<std::int64_t>(n) < min_bars) continue;
    // The 12-month look-back needs its bar inside the calendar (also under a small min_bars).
    if (n <= back12 || !(c[n - 1 - back12] > 0)) continue;

    std::array<double, 4> r{};
    for (std::size_t k = 0; k < 4; ++k) {
      const double then = c[n - 1 - static_cast<std::size_t>(P.lookbacks[k])];
      r[k] = (c[n - 1] - then) / std::max(then, detail::kFloor);
    }
    const double composite = 0.4 * r[0] + 0.3 * r[1] + 0.2 * r[2] + 0.1 * r[3];

    const detail::RsPosition at = detail::rs_position(c, b, P.ema_period, P.slope_period, P.range_window, rs);
    const double slope = at.slope, pct = at.pct;
    const QuadrantType quadrant = detail::quadrant_of<QuadrantType>(pct, slope);

    out.emplace_back(symbol, Metric{symbol, date_text, round_half_even(composite * 100.0, 2),
                                    round_half_even(at.ratio, 4), round_half_even(slope * 1000.0, 3),
                                    round_half_even(pct, 1), quadrant, r[3] > cash_return,
                                    round_half_even(r[0] * 100.0, 2), round_half_even(r[1] * 100.0, 2),
                                    round_half_even(r[2] * 100.0, 2), round_half_even(r[3] * 100.0, 2)});
  }
  return out;
}

}  // namespace velora::us_weekly_playbook
