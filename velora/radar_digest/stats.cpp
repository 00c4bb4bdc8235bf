// Outcome statistics, stratified summaries and the in-sample / out-of-sample split.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_digest.hpp"
#include "velora/radar_digest/internal.hpp"

namespace velora::radar_digest {

namespace {

// An empty vector gives 0/0, which is NaN; callers here only pass vectors that are known to be
// non-empty.
double mean(const std::vector<double>& xs) {
  double sum = 0.0;
  for (double x : xs) sum += x;
  return sum / static_cast<double>(xs.size());
}

// Linear interpolation between the order statistics of sorted values (NaN already handled).
double percentile_sorted(const std::vector<double>& sorted, double p) {
  // The vector must not be empty, since size() - 1 would wrap around. Example: sorted {1, 2, 3, 4}
  // with p = 75 gives pos 2.25, k 2, f 0.25, so the result is 3 + (4 - 3) * 0.25 = 3.25.
  const double pos = static_cast<double>(sorted.size() - 1) * p / 100.0;
  const auto k = static_cast<std::size_t>(pos);
  const double f = pos - static_cast<double>(k);
  // Covers exact order statistics and p = 100, where k is the last index and k + 1 would be out of
  // range.
  if (f == 0.0 || k + 1 >= sorted.size()) return sorted[k];
  return sorted[k] + (sorted[k + 1] - sorted[k]) * f;
}

double median_sorted(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  // With {1, 3} the median is (1 + 3) / 2 = 2; with {1, 3, 9} it is the middle value, 3.
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

// Turns a fraction into a percent with two decimals, e.g. 0.01234 gives 1.23.
double pct2(double fraction) { return round_half_even(fraction * 100.0, 2); }

// The divisor must be non-zero. Example: 2 of 3 gives 66.666… and is rounded to 66.7.
double rate1(std::size_t count, std::size_t of) {
  return round_half_even(static_cast<double>(count) / static_cast<double>(of) * 100.0, 1);
}

// Writes the keys in the same order as aggregate_radar_outcomes does; statistic_keys takes its
// column names from here, and stratum_table pairs those names with aggregate values by position.
Value empty_statistics() {
  Value m = Value::object();
  m["sample_count"] = 0;
  for (const char* k : {"avg_return", "median_return", "win_rate", "q25_return", "q75_return", "avg_win", "avg_loss"})
    m[k] = 0.0;
  m["profit_loss_ratio"] = nullptr;
  m["avg_mfe"] = 0.0;
  m["avg_mae"] = 0.0;
  m["avg_excess_return"] = nullptr;
  m["excess_win_rate"] = nullptr;
  m["invalidation_rate"] = nullptr;
  m["sample_tag"] = "INSUFFICIENT_SAMPLE";
  return m;
}

}  // namespace

Value aggregate_radar_outcomes(std::span<const RadarForwardOutcome* const> outcomes) {
  const std::size_t n = outcomes.size();
  if (n == 0) return empty_statistics();

  std::vector<double> r, mfe, mae, excess;
  r.reserve(n);
  mfe.reserve(n);
  mae.reserve(n);
  std::size_t flags = 0, invalidated = 0;
  // flags counts only the outcomes that carry an invalidation verdict, so outcomes without one do
  // not dilute the invalidation rate.
  for (const RadarForwardOutcome* o : outcomes) {
    r.push_back(o->forward_return);
    mfe.push_back(o->mfe);
    mae.push_back(o->mae);
    if (o->excess_return) excess.push_back(*o->excess_return);
    if (o->invalidated_first) {
      ++flags;
      if (*o->invalidated_first) ++invalidated;
    }
  }

  double win_sum = 0.0, loss_sum = 0.0;
  std::size_t wins = 0, losses = 0;
  // Returns of exactly zero are neither wins nor losses but still count in n. Example: {0.02, 0,
  // -0.01} gives 1 win of 3, so the win rate is 33.3.
  for (double x : r) {
    if (x > 0) {
      win_sum += x;
      ++wins;
    } else if (x < 0) {
      loss_sum += x;
      ++losses;
    }
  }
  const double w = wins ? win_sum / static_cast<double>(wins) : 0.0;
  const double l = losses ? loss_sum / static_cast<double>(losses) : 0.0;

  // One sort serves the median and both quartiles; a NaN makes all three NaN.
  const bool has_nan = std::any_of(r.begin(), r.end(), [](double x) { return std::isnan(x); });
  double median = NAN, q25 = NAN, q75 = NAN;
  if (!has_nan) {
    std::vector<double> sorted = r;
    std::sort(sorted.begin(), sorted.end());
    median = median_sorted(sorted);
    q25 = percentile_sorted(sorted, 25.0);
    q75 = percentile_sorted(sorted, 75.0);
  }

  Value m = Value::object();
  m["sample_count"] = static_cast<std::int64_t>(n);
  // Any NaN return also makes avg_return NaN, just as it does for the median and quartiles.
  m["avg_return"] = pct2(mean(r));
  m["median_return"] = pct2(median);
  m["win_rate"] = rate1(wins, n);
  m["q25_return"] = pct2(q25);
  m["q75_return"] = pct2(q75);
  m["avg_win"] = pct2(w);
  m["avg_loss"] = pct2(l);
  // Example: an average win of 0.02 and an average loss of -0.01 give a ratio of 2.0. With no
  // losses the ratio is null; with losses but no wins it is 0, which the report shows as "-".
  if (losses > 0 && std::fabs(l) > 1e-8)
    m["profit_loss_ratio"] = round_half_even(w / std::fabs(l), 2);
  else
    m["profit_loss_ratio"] = nullptr;
  m["avg_mfe"] = pct2(mean(mfe));
  m["avg_mae"] = pct2(mean(mae));
  if (excess.empty()) {
    m["avg_excess_return"] = nullptr;
    m["excess_win_rate"] = nullptr;
  } else {
    // The excess win rate is taken over the outcomes that have an excess return, not over all n.
    const auto excess_wins = static_cast<std::size_t>(std::count_if(excess.begin(), excess.end(), [](double x) { return x > 0; }));
    m["avg_excess_return"] = pct2(mean(excess));
    m["excess_win_rate"] = rate1(excess_wins, excess.size());
  }
  if (flags == 0)
    m["invalidation_rate"] = nullptr;
  else
    m["invalidation_rate"] = rate1(invalidated, flags);
  m["sample_tag"] = get_sample_tag(static_cast<std::int64_t>(n));
  return m;
}

// Builds a pointer view of the outcomes; the pointers are valid only for the duration of this
// call.
Value aggregate_radar_outcomes(std::span<const RadarForwardOutcome> outcomes) {
  std::vector<const RadarForwardOutcome*> ptrs;
  ptrs.reserve(outcomes.size());
  for (const auto& o : outcomes) ptrs.push_back(&o);
  return aggregate_radar_outcomes(std::span<const RadarForwardOutcome* const>(ptrs));
}

namespace {

using EventIndex = std::unordered_map<std::string_view, const RadarEvent*>;

// Later events with the same id replace earlier ones.
EventIndex index_events(std::span<const RadarEvent> events) {
  // Keys are views of each event's event_id, so the events must outlive the index.
  EventIndex index;
  index.reserve(events.size());
  for (const auto& e : events) index[e.event_id] = &e;
  return index;
}

struct Joined {
  const RadarForwardOutcome* outcome;
  const RadarEvent* event;
  std::optional<std::string> score_bin;
};

struct Stratum {
  const char* key;
  const char* column;
};

// The position of each stratum is the case number used in stratum_value, so reordering this table
// requires changing that switch as well.
constexpr Stratum kStrata[] = {{"summary_by_state", "radar_state"},
                               {"summary_by_tier", "signal_tier"},
                               {"summary_by_regime", "market_regime"},
                               {"summary_by_year", "year"},
                               {"summary_by_score_bin", "score_bin"}};

// The stratum value of a joined row, or nullopt when it has none.
std::optional<std::string_view> stratum_value(const Joined& j, std::size_t stratum) {
  switch (stratum) {
    case 0: return std::string_view(j.event->radar_state);
    case 1: return std::string_view(j.event->signal_tier);
    case 2: return std::string_view(j.event->market_regime);
    // The year is the first four characters of signal_date; a shorter date gives a shorter key.
    case 3: return std::string_view(j.event->signal_date).substr(0, 4);
    // An outcome whose event has no score bin is left out of this stratum only, not out of the
    // others.
    default: return j.score_bin ? std::optional<std::string_view>(*j.score_bin) : std::nullopt;
  }
}

// Built once in a function-local static, whose initialisation runs once even under concurrent
// calls.
const std::vector<std::string>& statistic_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    const Value empty = empty_statistics();
    for (const auto& [k, v] : empty.items()) out.push_back(k);
    return out;
  }();
  return keys;
}

SummaryTable stratum_table(const std::vector<Joined>& joined, std::size_t stratum) {
  struct Keyed {
    std::string_view value;
    std::int64_t horizon;
    const RadarForwardOutcome* outcome;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(joined.size());
  for (const Joined& j : joined)
    if (auto v = stratum_value(j, stratum)) keyed.push_back({*v, j.outcome->horizon, j.outcome});
  SummaryTable table;
  if (keyed.empty()) return table;
  // Stable, so each group keeps the outcomes' order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Sorts by the stratum value as text, then by numeric horizon, so groups sharing both values
    // sit next to each other.
    return a.value != b.value ? a.value < b.value : a.horizon < b.horizon;
  });

  table.columns = {kStrata[stratum].column, "horizon"};
  for (const auto& k : statistic_keys()) table.columns.push_back(k);
  std::vector<const RadarForwardOutcome*> group;
  for (std::size_t start = 0; start < keyed.size();) {
    std::size_t end = start;
    group.clear();
    // Extends the run while both the stratum value and the horizon match its first element; each
    // run becomes one table row.
    while (end < keyed.size() && keyed[end].value == keyed[start].value && keyed[end].horizon == keyed[start].horizon)
      group.push_back(keyed[end++].outcome);
    const Value stats = aggregate_radar_outcomes(std::span<const RadarForwardOutcome* const>(group));
    // The horizon is shown with a "d" suffix, e.g. 5 becomes "5d".
    std::vector<Value> row{Value(std::string(keyed[start].value)), Value(std::to_string(keyed[start].horizon) + "d")};
    for (const auto& [k, v] : stats.items()) row.push_back(v);
    table.rows.push_back(std::move(row));
    start = end;
  }
  return table;
}

}  // namespace

// Outcomes whose event_id matches no event are dropped. The result always has one entry per
// stratum, possibly with an empty table, which both the report and the export skip.
Summaries compute_stratified_summaries(std::span<const RadarEvent> events,
                                       std::span<const RadarForwardOutcome> outcomes) {
  const EventIndex index = index_events(events);
  std::vector<Joined> joined;
  joined.reserve(outcomes.size());
  for (const auto& o : outcomes) {
    const auto it = index.find(o.event_id);
    if (it == index.end()) continue;
    // The score bin is computed once per joined row and reused by stratum_table.
    joined.push_back({&o, it->second, _get_score_bin(it->second->tech_score)});
  }
  Summaries out;
  for (std::size_t s = 0; s < std::size(kStrata); ++s)
    out.emplace_back(kStrata[s].key, joined.empty() ? SummaryTable{} : stratum_table(joined, s));
  return out;
}

std::pair<std::vector<RadarForwardOutcome>, std::vector<RadarForwardOutcome>> split_is_oos(
    std::span<const RadarEvent> events, std::span<const RadarForwardOutcome> outcomes, std::string_view is_end_date) {
  const EventIndex index = index_events(events);
  std::pair<std::vector<RadarForwardOutcome>, std::vector<RadarForwardOutcome>> out;
  for (const auto& o : outcomes) {
    const auto it = index.find(o.event_id);
    if (it == index.end()) continue;
    (std::string_view(it->second->signal_date) <= is_end_date ? out.first : out.second).push_back(o);
  }
  return out;
}

}  // namespace velora::radar_digest
