// Forward outcomes of radar events and the per-symbol cooldown filter.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/radar_eventstudy.hpp"
#include "velora/radar_eventstudy/internal.hpp"

namespace velora::radar_eventstudy {

namespace {


// A prepared table reduced to what the outcomes read: dates and four price columns.
struct PriceTable {
  // Dates come out of `prepared_bars` sorted and each present once. The four price vectors are
  // parallel to `dates`.
  std::vector<Timestamp> dates;
  std::vector<double> open, high, low, close;

  // Position of exactly `t`, or nullopt.
  std::optional<std::size_t> find(Timestamp t) const {
    // `lower_bound` needs the sorted dates. Only an exact date match counts, so a benchmark must
    // share the target's dates.
    const auto it = std::lower_bound(dates.begin(), dates.end(), t);
    if (it == dates.end() || *it != t) return std::nullopt;
    return static_cast<std::size_t>(it - dates.begin());
  }
};

// `label` only appears in error messages: `"bars of A"` for a target and `"benchmark_df"` for the
// benchmark.
PriceTable price_table(const Frame& df, std::string_view label) {
  // Sorted, each date once (a repeated one is refused): lookups by date find one bar.
  const Frame p = prepared_bars(df, label);
  PriceTable t;
  t.dates = p.index().timestamps();
  t.open = numeric_values(p, "open");
  t.high = numeric_values(p, "high");
  t.low = numeric_values(p, "low");
  t.close = numeric_values(p, "close");
  return t;
}

// This rejects NaN, infinities, zero and negative prices.
bool positive_price(double x) { return std::isfinite(x) && x > 0.0; }

// The symbols are searched in order and the first matching name wins. `found` tells a symbol with
// a null table (`found` true, nullptr returned) apart from a symbol that is absent.
const Frame* table_of(const SymbolTables& tables, const std::string& symbol, bool& found) {
  for (const auto& [name, table] : tables)
    if (name == symbol) {
      found = true;
      return table.get();
    }
  found = false;
  return nullptr;
}

// Highest of the present values of [first, last]; NaN when none is present.
double window_max(const std::vector<double>& x, std::size_t first, std::size_t last) {
  // The search starts at NaN so that missing values are skipped. For highs {NaN, 12} over [0, 1]
  // the result is 12, and the range includes `last`.
  double m = kNaN;
  for (std::size_t i = first; i <= last; ++i)
    if (!std::isnan(x[i]) && (std::isnan(m) || x[i] > m)) m = x[i];
  return m;
}
double window_min(const std::vector<double>& x, std::size_t first, std::size_t last) {
  double m = kNaN;
  for (std::size_t i = first; i <= last; ++i)
    if (!std::isnan(x[i]) && (std::isnan(m) || x[i] < m)) m = x[i];
  return m;
}

// Entry position of an event on `t`'s dates, or nullopt when it has no bar to enter on.
std::optional<std::size_t> entry_position(const PriceTable& t, Timestamp signal) {
  // `pos` is the first date at or after the signal. A Saturday signal after Friday bar 4 gives
  // `pos` 5, so the entry is bar 6. A signal before the first bar gives `pos` 0, so the entry is
  // bar 1.
  const std::size_t pos =
      static_cast<std::size_t>(std::lower_bound(t.dates.begin(), t.dates.end(), signal) - t.dates.begin());
  // pos is the signal bar itself, or the first later bar standing in for it.
  if (pos >= t.dates.size()) return std::nullopt;
  // Entry is always one bar after `pos`. When a signal falls on the last bar, no bar is left to
  // enter on.
  const std::size_t entry = pos + 1;
  if (entry >= t.dates.size()) return std::nullopt;
  return entry;
}

}  // namespace

std::vector<RadarForwardOutcome> compute_forward_outcomes(const std::vector<RadarEvent>& events,
                                                          const SymbolTables& target_dfs, const Frame* benchmark_df,
                                                          const std::vector<int>& horizons, double cost_bps) {
  // An empty benchmark means no benchmark, since `prepared_bars` would throw on it. A non-empty
  // benchmark is prepared once, and repeated dates in it throw.
  std::optional<PriceTable> bench;
  if (benchmark_df != nullptr && !benchmark_df->empty()) bench = price_table(*benchmark_df, "benchmark_df");
  // The cost is charged on both sides: 10 bps gives 0.001 + 0.001 = 0.002 off each forward return.
  const double cost = cost_bps / 10000.0 + cost_bps / 10000.0;
  // Each target table is prepared on the first event of its symbol and kept for later events. A
  // broken table only throws when an event refers to it.
  std::map<std::string, PriceTable, std::less<>> prepared;
  std::vector<RadarForwardOutcome> out;

  for (const RadarEvent& ev : events) {
    bool found = false;
    const Frame* table = table_of(target_dfs, ev.symbol, found);
    // Events whose symbol has no entry in `target_dfs` are skipped, and the loop goes on.
    if (!found) continue;
    auto it = prepared.find(ev.symbol);
    if (it == prepared.end())  // a null entry reads as an empty table
      it = prepared.emplace(ev.symbol, price_table(table_or_empty(table), "bars of " + ev.symbol)).first;
    const PriceTable& t = it->second;

    const std::optional<Timestamp> signal = time::parse_general_date(ev.signal_date);
    // An unreadable signal date throws instead of dropping the event.
    if (!signal) throw ValueError("cannot read the signal date '" + ev.signal_date + "'");
    const std::optional<std::size_t> entry = entry_position(t, *signal);
    if (!entry) continue;
    const double entry_price = t.open[*entry];
    // `!(x > 0)` catches both NaN and zero. A bad entry open drops every horizon of the event.
    if (!(entry_price > 0.0)) continue;
    const std::optional<std::size_t> bench_entry = bench ? bench->find(t.dates[*entry]) : std::nullopt;
    // Invalidation is only checked for a positive price. Otherwise `invalidated_first` stays
    // unset.
    const bool check_invalidation = ev.invalidation_price && *ev.invalidation_price > 0.0;

    for (const int h : horizons) {
      if (h <= 0) continue;
      // Horizon 1 exits on the close of the entry bar itself. For entry 4 and `h` 3, the exit is
      // bar 6.
      const std::size_t exit = *entry + static_cast<std::size_t>(h) - 1;
      // Horizons are judged one at a time and in the given order. Too long ones are skipped, and
      // repeated ones give repeated records.
      if (exit >= t.dates.size()) continue;
      const double exit_price = t.close[exit];
      if (!(exit_price > 0.0)) continue;
      // The return is computed from the unrounded prices, and the stored fields are rounded
      // separately.
      const double forward = exit_price / entry_price - 1.0 - cost;

      RadarForwardOutcome o;
      o.event_id = ev.event_id;
      o.horizon = h;
      o.entry_date = time::format_date(t.dates[*entry]);
      o.entry_price = round_half_even(entry_price, 4);
      o.exit_date = time::format_date(t.dates[exit]);
      o.exit_price = round_half_even(exit_price, 4);
      o.forward_return = round_half_even(forward, 6);
      if (bench_entry) {
        // The benchmark needs bars on both the target's entry date and its exit date.
        if (const std::optional<std::size_t> bench_exit = bench->find(t.dates[exit])) {
          const double b_entry = bench->open[*bench_entry];
          const double b_exit = bench->close[*bench_exit];
          // A missing exit close would turn every average holding this outcome into NaN:
          // it counts as no benchmark, like a missing date.
          if (b_entry > 0.0 && positive_price(b_exit)) {
            // The benchmark return carries no cost, so the excess return is `forward` net of cost
            // minus `b_ret`.
            const double b_ret = b_exit / b_entry - 1.0;
            o.benchmark_return = round_half_even(b_ret, 6);
            o.excess_return = round_half_even(forward - b_ret, 6);
          }
        }
      }
      // The excursions are taken over bars entry through exit inclusive, relative to the entry
      // open. Bars with NaN are skipped.
      o.mfe = round_half_even(window_max(t.high, *entry, exit) / entry_price - 1.0, 6);
      o.mae = round_half_even(window_min(t.low, *entry, exit) / entry_price - 1.0, 6);
      if (check_invalidation) {
        bool touched = false;
        // A low at or below the invalidation price counts as a touch, and the scan stops at the
        // first one.
        for (std::size_t i = *entry; i <= exit && !touched; ++i) touched = t.low[i] <= *ev.invalidation_price;
        o.invalidated_first = touched;
      }
      out.push_back(std::move(o));
    }
  }
  return out;
}

std::vector<RadarEvent> filter_events_by_cooldown(const std::vector<RadarEvent>& events, std::int64_t cooldown_bars) {
  // The events are returned unchanged in input order, and their dates are not parsed.
  if (cooldown_bars <= 0 || events.empty()) return events;
  std::vector<const RadarEvent*> sorted;
  sorted.reserve(events.size());
  for (const RadarEvent& e : events) sorted.push_back(&e);
  // The sort is stable, so for the same symbol and date the earlier input comes first. The later
  // one is then 0 days away and is dropped.
  std::stable_sort(sorted.begin(), sorted.end(), [](const RadarEvent* a, const RadarEvent* b) {
    return std::tie(a->symbol, a->signal_date) < std::tie(b->symbol, b->signal_date);
  });
  // Bars are turned into calendar days at 1.4 days per bar: 5 bars give 7 days, and 3 bars give
  // 4.2 days.
  const double threshold = static_cast<double>(cooldown_bars) * 1.4;
  std::map<std::string, Timestamp, std::less<>> last_date;
  std::vector<const RadarEvent*> kept;
  for (const RadarEvent* e : sorted) {
    // This throws `ValueError` on a date it cannot read, such as `2024/03/01`.
    const Timestamp date = time::parse_date(e->signal_date);
    const auto it = last_date.find(e->symbol);
    if (it == last_date.end()) {
      last_date.emplace(e->symbol, date);
      kept.push_back(e);
    } else if (static_cast<double>(time::days_between(it->second, date)) >= threshold) {
      it->second = date;
      kept.push_back(e);
    }
  }
  // Events are put back in order of date, then symbol.
  std::stable_sort(kept.begin(), kept.end(), [](const RadarEvent* a, const RadarEvent* b) {
    return std::tie(a->signal_date, a->symbol) < std::tie(b->signal_date, b->symbol);
  });
  std::vector<RadarEvent> out;
  out.reserve(kept.size());
  for (const RadarEvent* e : kept) out.push_back(*e);
  return out;
}

}  // namespace velora::radar_eventstudy
