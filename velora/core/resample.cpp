/*
 * Bins the rows of a time-indexed table by a calendar rule and aggregates each bin, by two routes
 * that share aggregate(). resample walks bin labels from the first row's bin to the last row's, so
 * empty bins appear too; period_ends cuts only runs of rows sharing a label, which
 * group_periods_of labels with each run's last timestamp. Both routes first pass the table through
 * prepared(), which yields the frame itself when its index is ascending with no missing timestamp,
 * else a cleaned, sorted copy. The Series and OHLCV forms wrap these with a one-column frame or a
 * fixed column-to-aggregation table.
 */
#include "velora/core/resample.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "velora/core/error.hpp"

namespace velora {

namespace {

enum class Rule { WeekFri, Month, Year };

Rule parse_rule(std::string_view rule) {
  if (rule == "W-FRI") return Rule::WeekFri;
  if (rule == "ME" || rule == "M") return Rule::Month;
  if (rule == "Y" || rule == "YE" || rule == "A") return Rule::Year;
  throw ValueError("Invalid frequency: " + std::string(rule));
}

Timestamp label_of(Timestamp t, Rule r) {
  const Timestamp d = time::floor_day(t);
  switch (r) {
    case Rule::WeekFri: return time::week_ending_friday(d);
    case Rule::Month: return time::month_end(d);
    case Rule::Year: return time::year_end(d);
  }
  return d;
}

// At least as many bins as a span of `days` days can touch: room reserved up front, so that
// a long daily series is not copied over and over while its bins are collected.
std::size_t bins_upper_bound(Timestamp first, Timestamp last, Rule r) {
  const auto days = std::chrono::duration_cast<std::chrono::days>(last - first).count();
  const long shortest = r == Rule::WeekFri ? 7 : (r == Rule::Month ? 28 : 365);
  // The + 2 covers the partly touched bins at both ends: 89 days under Month give 89 / 28 + 2 = 5
  // slots, above the at most four month ends such a span can reach.
  return static_cast<std::size_t>(days / shortest) + 2;
}

Timestamp next_label(Timestamp label, Rule r) {
  if (r == Rule::WeekFri) return time::add_days(label, 7);
  // A month or year label is that period's last day, so one day later is the first day of the next
  // period, and label_of gives that period's end.
  return label_of(time::add_days(label, 1), r);
}

// Aggregates rows [b, e) of one column; missing values skipped.
double aggregate(const double* v, std::size_t b, std::size_t e, Agg agg, std::size_t min_count) {
  switch (agg) {
    case Agg::First:
      for (std::size_t i = b; i < e; ++i)
        if (!std::isnan(v[i])) return v[i];
      return kNaN;
    case Agg::Last:
      for (std::size_t i = e; i-- > b;)
        if (!std::isnan(v[i])) return v[i];
      return kNaN;
    case Agg::Max: {
      double m = kNaN;
      for (std::size_t i = b; i < e; ++i)
        if (!std::isnan(v[i]) && !(v[i] <= m)) m = v[i];
      return m;
    }
    case Agg::Min: {
      double m = kNaN;
      for (std::size_t i = b; i < e; ++i)
        if (!std::isnan(v[i]) && !(v[i] >= m)) m = v[i];
      return m;
    }
    case Agg::Count: {
      std::size_t c = 0;
      for (std::size_t i = b; i < e; ++i) c += !std::isnan(v[i]);
      return static_cast<double>(c);
    }
    case Agg::Sum:
    case Agg::Mean: {
      // Compensated (Kahan) summation: comp keeps the low-order part lost when y was added to s,
      // and it is taken off the next value.
      double s = 0.0, comp = 0.0;
      std::size_t c = 0;
      for (std::size_t i = b; i < e; ++i) {
        if (std::isnan(v[i])) continue;
        ++c;
        const double y = v[i] - comp;
        const double t = s + y;
        comp = (t - s) - y;
        s = t;
      }
      // Mean ignores min_count and is NaN for a bin with no present value; Sum of such a bin is
      // 0.0 unless min_count is above 0.
      if (agg == Agg::Mean) return c == 0 ? kNaN : s / static_cast<double>(c);
      return c < min_count ? kNaN : s;
    }
  }
  return kNaN;
}

// Rows of a time-indexed frame made ready for binning: missing timestamps dropped, sorted.
// The frame itself when it already is (the usual case: no copy of its columns), else a
// cleaned copy held in `cleaned`.
const Frame& prepared(const Frame& frame, std::optional<Frame>& cleaned) {
  // Row numbers are refused only when there are rows; an empty row-number frame becomes an empty
  // time-indexed one.
  if (!frame.index().is_time() && !frame.index().empty())
    throw TypeError("resampling needs a time index, got row numbers");
  if (!frame.index().is_time()) return cleaned.emplace(Index(std::vector<Timestamp>{}));
  // The returned reference is either `frame` or the copy in `cleaned`, so the caller's optional
  // must outlive every use of it.
  if (groups_rows_in_place(frame.index())) return frame;
  return cleaned.emplace(frame.drop_nat().sort_index());
}

struct Bin {
  Timestamp label;
  std::size_t begin, end;  // row range
};

Frame aggregate_bins(const Frame& src, const std::vector<Bin>& bins, const std::vector<AggSpec>& aggs) {
  std::vector<Timestamp> labels;
  labels.reserve(bins.size());
  for (const auto& b : bins) labels.push_back(b.label);
  Frame out{Index(std::move(labels))};
  for (const auto& s : aggs) {
    const double* v = src.values(s.column).data();
    std::vector<double> col(bins.size());
    for (std::size_t k = 0; k < bins.size(); ++k)
      col[k] = aggregate(v, bins[k].begin, bins[k].end, s.agg, s.min_count);
    out.set(s.column, std::move(col));
  }
  return out;
}

std::vector<AggSpec> ohlcv_spec(const Frame& bars) {
  static const std::pair<const char*, Agg> kRules[] = {{"open", Agg::First}, {"high", Agg::Max},
                                                       {"low", Agg::Min},    {"close", Agg::Last},
                                                       {"volume", Agg::Sum}, {"amount", Agg::Sum}};
  std::vector<AggSpec> aggs;
  for (const auto& [name, agg] : kRules)
    if (bars.has_column(name)) aggs.push_back({name, agg, 0});
  return aggs;
}

Frame as_frame(const Series& s) {
  Frame f(s.index());
  // The column name "v" is the one the Series forms ask for in their AggSpec and read back from
  // the result.
  f.set("v", s.to_vector());
  return f;
}

}  // namespace

Timestamp period_label(Timestamp t, std::string_view rule) { return label_of(t, parse_rule(rule)); }

Frame resample(const Frame& frame, std::string_view rule, const std::vector<AggSpec>& aggs) {
  const Rule r = parse_rule(rule);
  std::optional<Frame> cleaned;
  const Frame& src = prepared(frame, cleaned);
  std::vector<Bin> bins;
  if (src.rows() > 0) {
    const auto& ts = src.index().timestamps();
    const Timestamp last = label_of(ts.back(), r);
    bins.reserve(bins_upper_bound(ts.front(), ts.back(), r));
    std::size_t row = 0;
    // Starting at the first row's own label means row 0 falls in the first bin, and stopping after
    // the last row's label leaves no row outside a bin.
    for (Timestamp label = label_of(ts.front(), r); label <= last; label = next_label(label, r)) {
      // Bins are contiguous: this one takes every remaining row before the day after its label.
      const Timestamp stop = time::add_days(label, 1);
      const std::size_t begin = row;
      while (row < ts.size() && ts[row] < stop) ++row;
      bins.push_back({label, begin, row});
    }
  }
  return aggregate_bins(src, bins, aggs);
}

Series resample(const Series& s, std::string_view rule, Agg agg, std::size_t min_count) {
  Frame f = resample(as_frame(s), rule, {{"v", agg, min_count}});
  return Series(f.index(), to_vector(f.values("v")), s.name());
}

Frame group_period(const Frame& frame, std::string_view freq, const std::vector<AggSpec>& aggs) {
  parse_rule(freq);  // a bad rule is reported before anything about the table
  std::optional<Frame> cleaned;
  const Frame& src = prepared(frame, cleaned);
  return group_periods_of(src, period_ends(src.index().timestamps(), freq), aggs);
}

Frame group_periods_of(const Frame& frame, std::span<const std::size_t> ends, const std::vector<AggSpec>& aggs) {
  const std::vector<Timestamp>& ts = frame.index().timestamps();
  if (!ends.empty() && ends.back() > ts.size()) throw ValueError("periods run past the rows");
  std::vector<Timestamp> labels(ends.size());
  // Each period's label is the timestamp of its last row: ends {3, 5} give ts[2] and ts[4].
  for (std::size_t k = 0; k < ends.size(); ++k) labels[k] = ts[ends[k] - 1];
  Frame out{Index(std::move(labels))};
  for (const auto& s : aggs) {
    std::vector<double> col(ends.size());
    aggregate_periods(frame.values(s.column), ends, s.agg, col, s.min_count);
    out.set(s.column, std::move(col));
  }
  return out;
}

bool groups_rows_in_place(const Index& index) {
  return index.is_time() && !index.has_nat() && index.is_monotonic_increasing();
}

std::vector<std::size_t> period_ends(std::span<const Timestamp> ts, std::string_view freq) {
  const Rule r = parse_rule(freq);
  std::vector<std::size_t> ends;
  if (ts.empty()) return ends;
  // Each period holds at least one row, so there are never more periods than timestamps.
  ends.reserve(std::min(ts.size(), bins_upper_bound(ts.front(), ts.back(), r)));
  std::size_t begin = 0;
  while (begin < ts.size()) {
    // The period runs through the whole label day; starting end at begin + 1 keeps at least one
    // row per period, so the loop always advances.
    const Timestamp stop = time::add_days(label_of(ts[begin], r), 1);
    std::size_t end = begin + 1;
    while (end < ts.size() && ts[end] < stop) ++end;
    ends.push_back(end);
    begin = end;
  }
  return ends;
}

void aggregate_periods(std::span<const double> values, std::span<const std::size_t> ends, Agg agg,
                       std::span<double> out, std::size_t min_count) {
  if (out.size() != ends.size()) throw ValueError("one output value per period is needed");
  if (!ends.empty() && ends.back() > values.size()) throw ValueError("periods run past the values");
  std::size_t begin = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    // Periods are consecutive: each starts where the previous one ended, and the first starts at
    // row 0.
    out[k] = aggregate(values.data(), begin, ends[k], agg, min_count);
    begin = ends[k];
  }
}

Series group_period(const Series& s, std::string_view freq, Agg agg, std::size_t min_count) {
  Frame f = group_period(as_frame(s), freq, {{"v", agg, min_count}});
  return Series(f.index(), to_vector(f.values("v")), s.name());
}

Frame resample_ohlcv(const Frame& bars, std::string_view rule) { return resample(bars, rule, ohlcv_spec(bars)); }

Frame group_period_ohlcv(const Frame& bars, std::string_view freq) {
  return group_period(bars, freq, ohlcv_spec(bars));
}

}  // namespace velora
