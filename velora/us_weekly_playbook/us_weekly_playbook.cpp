// Records, the shared date helper and the adaptive moving average.
#include "velora/us_weekly_playbook.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_weekly_playbook/internal.hpp"

namespace velora::us_weekly_playbook {

// Equal only when every scalar and the trade list match, and the equity series has the same index
// and element-by-element equal values (ranges::equal also requires the same length).
bool USWeeklyTideBacktestResult::operator==(const USWeeklyTideBacktestResult& o) const {
  return symbol == o.symbol && trades == o.trades && total_trades == o.total_trades && win_trades == o.win_trades &&
         win_rate == o.win_rate && total_return_pct == o.total_return_pct && cagr == o.cagr &&
         sharpe_ratio == o.sharpe_ratio && max_drawdown_pct == o.max_drawdown_pct &&
         profit_factor == o.profit_factor && equity_series.index() == o.equity_series.index() &&
         std::ranges::equal(equity_series.values(), o.equity_series.values());
}

// A time index wins outright; only when there is none are the dates read from a date column. Every
// date must be present: the first NaT stops the call, and the ValueError names its zero-based row.
Index us_bar_dates(const Frame& table) {
  if (table.index().is_time()) return table.index();
  // A date column's cell that is no date is refused here; an index is handed back as it is.
  Index dates = fills::row_index(table, "a table");
  const std::vector<Timestamp>& ts = dates.timestamps();
  if (auto bad = std::find_if(ts.begin(), ts.end(), is_nat); bad != ts.end())
    throw ValueError(dated_what(table, "a table") + ": row " + std::to_string(bad - ts.begin()) + " has no date");
  return dates;
}

// Returns (average, efficiency ratio), both n long and NaN where undefined: the ratio from index p
// on, the average from p − 1, seeded with c[p − 1]. For c = {1,2,3,4}, p = 2 and fast_p 2: er[2] =
// |3 − 1| / (1 + 1) = 1, sc = (2/3)² = 4/9, kama[2] = 2 + 4/9 × (3 − 2).
std::pair<std::vector<double>, std::vector<double>> calculate_kama(std::span<const double> c, int period,
                                                                   int fast_p, int slow_p) {
  if (period < 1) throw ValueError("calculate_kama: period must be at least 1");
  const std::size_t n = c.size(), p = static_cast<std::size_t>(period);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> kama(n, nan), er(n, nan);
  // With no more points than the period, nothing is defined, and the divisor check below is
  // skipped: ten points with period 10 come back all NaN.
  if (n <= p) return {std::move(kama), std::move(er)};
  // A period of −1 would make the smoothing constant's denominator zero, so it is refused with the
  // same error a float division would raise.
  if (fast_p + 1 == 0 || slow_p + 1 == 0) throw ZeroDivisionError("float division");
  const double fast_sc = 2.0 / (fast_p + 1.0);
  const double slow_sc = 2.0 / (slow_p + 1.0);
  // The path of each window is a fresh sum of its p moves: exact, and a NaN move stays inside
  // the windows that touch it instead of poisoning a running sum.
  kama[p - 1] = c[p - 1];
  for (std::size_t i = p; i < n; ++i) {
    double path = 0.0;
    for (std::size_t j = i - p; j < i; ++j) path += std::fabs(c[j + 1] - c[j]);
    const double change = std::fabs(c[i] - c[i - p]);
    // A NaN move makes the path NaN, and the comparison is then false, so the ratio is 0 rather
    // than NaN. A path of exactly 1e-6 also counts as flat.
    const double ratio = path > 1e-6 ? change / path : 0.0;
    er[i] = ratio;
    // The ratio picks a point between the slow and fast constants, which is then squared. Ratio 0
    // with slow_p 30 gives (2/31)² ≈ 0.00416, so a choppy window barely moves the average.
    const double sc = (ratio * (fast_sc - slow_sc) + slow_sc) * (ratio * (fast_sc - slow_sc) + slow_sc);
    // The recursion carries any NaN forward, so once c[i] is NaN every later average is NaN too.
    kama[i] = kama[i - 1] + sc * (c[i] - kama[i - 1]);
  }
  return {std::move(kama), std::move(er)};
}

namespace fills {

// Turns the table's row dates into an index; a table where no dates can be found ends in
// throw_no_dates with the caller's label.
Index row_index(const Frame& table, std::string_view what) {
  std::optional<std::vector<Timestamp>> dates = row_dates(table);
  if (!dates) throw_no_dates(what);
  return Index(std::move(*dates));
}

// Only a frame already indexed by time passes. The returned reference belongs to that frame and
// lives only as long as it does.
const Index& dated_index(const Frame& dated, std::string_view what) {
  if (!dated.index().is_time()) throw_no_dates(what);
  return dated.index();
}

// For each bar, gives the macro row whose date equals that bar's date, or else carries forward the
// last row matched so far; bars before any match get −1. Example: macro rows on d0 and d2, bars
// d0..d3 → {0, 0, 1, 1}. A macro row whose date matches no bar is never used, and of two rows on
// one date the later one wins.
std::vector<std::ptrdiff_t> matched_rows(std::span<const Timestamp> bar_dates, const Frame& table) {
  const Index dates = row_index(table, "macro_series");
  // The backtests read their macro table here alone: its dates are checked where they are read.
  require_ascending_dates(dates, dated_what(table, "macro_series"));
  std::unordered_map<std::int64_t, std::ptrdiff_t> row_of;
  row_of.reserve(dates.size());
  for (std::size_t r = 0; r < dates.size(); ++r)
    row_of[dates.timestamp(r).time_since_epoch().count()] = static_cast<std::ptrdiff_t>(r);
  std::vector<std::ptrdiff_t> out(bar_dates.size(), -1);
  std::ptrdiff_t last = -1;
  for (std::size_t i = 0; i < bar_dates.size(); ++i) {
    // Dates match only when their tick counts are exactly equal, so a macro row stamped at a
    // different time of day never matches.
    if (auto it = row_of.find(bar_dates[i].time_since_epoch().count()); it != row_of.end()) last = it->second;
    out[i] = last;
  }
  return out;
}

// Bars with no macro row stay Blocked. VOL_PANIC gives Panic, RISK_OFF and INSUFFICIENT_DATA give
// Blocked, and any other regime text gives Open.
std::vector<MacroGate> macro_gates(std::span<const std::ptrdiff_t> rows, const Frame& macro) {
  const TextView regime = macro.text("regime");
  std::vector<MacroGate> out(rows.size(), MacroGate::Blocked);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] < 0) continue;
    const std::string& r = regime[static_cast<std::size_t>(rows[i])];
    out[i] = r == "VOL_PANIC"                                   ? MacroGate::Panic
             : (r == "RISK_OFF" || r == "INSUFFICIENT_DATA") ? MacroGate::Blocked
                                                              : MacroGate::Open;
  }
  return out;
}

// With no macro table, or an empty one, every bar gets the same gate: Open only when
// allow_unfiltered is set, Blocked otherwise.
std::vector<MacroGate> macro_gates(std::span<const Timestamp> bar_dates, const Frame* macro, bool allow_unfiltered) {
  if (!macro || macro->empty())
    return std::vector<MacroGate>(bar_dates.size(), allow_unfiltered ? MacroGate::Open : MacroGate::Blocked);
  return macro_gates(matched_rows(bar_dates, *macro), *macro);
}

}  // namespace fills

}  // namespace velora::us_weekly_playbook
