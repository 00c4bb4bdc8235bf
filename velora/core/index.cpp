/*
 * Implements Index, the row labels of a Series or Frame, held as either a shared immutable vector
 * of timestamps or one of row-number labels, with kind_ choosing which pointer is live. All reads
 * go through tv() and lv(), which fall back to static empty vectors when no vector is held, so a
 * default Index reads as an empty row-number index. Sub-indexes (slice, take) build new vectors
 * rather than changing the shared one, so copies can share storage. The free functions combine two
 * time indexes through sorted, deduplicated copies of their timestamps.
 */
#include "velora/core/index.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "velora/core/error.hpp"

namespace velora {

// A function-local static, so tv() can return a reference for an Index whose times_ was never set,
// without allocating on each call.
const std::vector<Timestamp>& Index::empty_times() noexcept {
  static const std::vector<Timestamp> empty;
  return empty;
}

const std::vector<std::int64_t>& Index::empty_labels() noexcept {
  static const std::vector<std::int64_t> empty;
  return empty;
}

// range(3) gives labels {0, 1, 2}, and range(0) an empty row-number index.
Index Index::range(std::size_t n) {
  std::vector<std::int64_t> labels(n);
  std::iota(labels.begin(), labels.end(), std::int64_t{0});
  return positions(std::move(labels));
}

Index Index::positions(std::vector<std::int64_t> labels) {
  Index ix;
  ix.labels_ = std::make_shared<const std::vector<std::int64_t>>(std::move(labels));
  return ix;
}

Index::Index(std::vector<Timestamp> times)
    : kind_(Kind::Time), times_(std::make_shared<const std::vector<Timestamp>>(std::move(times))) {}

// The kind check comes first, so a row-number index never hands out its empty timestamp vector as
// if it were a real answer.
const std::vector<Timestamp>& Index::timestamps() const& {
  if (kind_ != Kind::Time) throw TypeError("index holds row numbers, not timestamps");
  return tv();
}
// Reuses the checked const& path but returns by value, so a caller never holds a reference into a
// temporary that is about to die.
std::vector<Timestamp> Index::timestamps() && { return std::as_const(*this).timestamps(); }

// at() also checks bounds: an i beyond size throws std::out_of_range.
Timestamp Index::timestamp(std::size_t i) const {
  if (kind_ != Kind::Time) throw TypeError("index holds row numbers, not timestamps");
  return tv().at(i);
}

const std::vector<std::int64_t>& Index::labels() const& {
  if (kind_ != Kind::Range) throw TypeError("index holds timestamps, not row numbers");
  return lv();
}
std::vector<std::int64_t> Index::labels() && { return std::as_const(*this).labels(); }

std::int64_t Index::label(std::size_t i) const {
  if (kind_ != Kind::Range) throw TypeError("index holds timestamps, not row numbers");
  return lv().at(i);
}

// Works on both kinds without a TypeError: row labels print as their integer, and a missing
// timestamp as empty text.
std::string Index::label_text(std::size_t i, bool with_time) const {
  if (kind_ == Kind::Range) return std::to_string(lv().at(i));
  Timestamp t = tv().at(i);
  if (is_nat(t)) return {};
  return with_time ? time::format_timestamp(t) : time::format_date(t);
}

// NaT is skipped explicitly, so a missing stamp never counts as having a time of day.
bool Index::has_time_of_day() const {
  if (kind_ != Kind::Time) return false;
  return std::any_of(tv().begin(), tv().end(),
                     [](Timestamp t) { return !is_nat(t) && time::floor_day(t) != t; });
}

// Non-strict: equal neighbours still count as ascending, so [1, 2, 2] is monotonic.
bool Index::is_monotonic_increasing() const {
  if (kind_ == Kind::Time) return std::is_sorted(tv().begin(), tv().end());
  return std::is_sorted(lv().begin(), lv().end());
}

// Sorts positions, not labels, and leaves the index untouched: timestamps [3, 1, 3, 2] give order
// [1, 3, 0, 2], the two 3s keeping their original order.
std::vector<std::size_t> Index::sort_order() const {
  std::vector<std::size_t> order(size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (kind_ == Kind::Time) {
    const auto& ts = tv();
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ts[a] < ts[b]; });
  } else {
    const auto& ls = lv();
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ls[a] < ls[b]; });
  }
  return order;
}

bool Index::is_unique() const {
  // On sorted labels any duplicate must sit next to its twin, so one linear scan suffices without
  // hashing.
  if (is_monotonic_increasing()) {
    if (kind_ == Kind::Time) return std::adjacent_find(tv().begin(), tv().end()) == tv().end();
    return std::adjacent_find(lv().begin(), lv().end()) == lv().end();
  }
  // Otherwise a hash set of raw tick counts finds the first repeat; two missing timestamps share
  // one count and so count as duplicates.
  std::unordered_set<std::int64_t> seen;
  seen.reserve(size());
  if (kind_ == Kind::Time) {
    for (Timestamp t : tv())
      if (!seen.insert(t.time_since_epoch().count()).second) return false;
  } else {
    for (std::int64_t v : lv())
      if (!seen.insert(v).second) return false;
  }
  return true;
}

bool Index::has_nat() const {
  return kind_ == Kind::Time && std::any_of(tv().begin(), tv().end(), is_nat);
}

// Relies on ascending timestamps: on [1, 2, 2, 3] a t of 2 gives 1 here and 3 from
// searchsorted_right. A row-number index throws TypeError through timestamps().
std::size_t Index::searchsorted(Timestamp t) const {
  const auto& ts = timestamps();
  return static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), t) - ts.begin());
}

std::size_t Index::searchsorted_right(Timestamp t) const {
  const auto& ts = timestamps();
  return static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), t) - ts.begin());
}

// A linear scan, so it also works on an unsorted index and returns the first of duplicate labels.
std::optional<std::size_t> Index::find(Timestamp t) const {
  const auto& ts = timestamps();
  auto it = std::find(ts.begin(), ts.end(), t);
  if (it == ts.end()) return std::nullopt;
  return static_cast<std::size_t>(it - ts.begin());
}

std::optional<std::size_t> Index::find(std::int64_t label) const {
  const auto& ls = labels();
  auto it = std::find(ls.begin(), ls.end(), label);
  if (it == ls.end()) return std::nullopt;
  return static_cast<std::size_t>(it - ls.begin());
}

std::size_t Index::get_loc(Timestamp t) const {
  auto pos = find(t);
  // NaT is named as such in the KeyError rather than being passed to the timestamp formatter.
  if (!pos) throw KeyError(is_nat(t) ? std::string("NaT") : time::format_timestamp(t));
  return *pos;
}

std::size_t Index::get_loc(std::int64_t label) const {
  auto pos = find(label);
  if (!pos) throw KeyError(std::to_string(label));
  return *pos;
}

// With size 5, pos -1 gives 4, while pos -6 gives -1, which is out of range.
std::size_t Index::position(std::ptrdiff_t pos) const {
  const auto n = static_cast<std::ptrdiff_t>(size());
  const std::ptrdiff_t p = pos < 0 ? pos + n : pos;
  if (p < 0 || p >= n) throw IndexError("single positional indexer is out-of-bounds");
  return static_cast<std::size_t>(p);
}

// Clamping, e.g. size 5: slice(3, 10) keeps rows 3 and 4, and slice(7, 10) clamps begin to 5 and
// gives an empty index of the same kind.
Index Index::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, size());
  begin = std::min(begin, end);
  // The full range returns a copy that shares the same label vector, with no new allocation.
  if (begin == 0 && end == size()) return *this;
  const auto b = static_cast<std::ptrdiff_t>(begin), e = static_cast<std::ptrdiff_t>(end);
  if (kind_ == Kind::Time) return Index(std::vector<Timestamp>(tv().begin() + b, tv().begin() + e));
  return positions(std::vector<std::int64_t>(lv().begin() + b, lv().begin() + e));
}

// Rows may repeat or come in any order; a row beyond size throws std::out_of_range through at().
Index Index::take(std::span<const std::size_t> rows) const {
  if (kind_ == Kind::Time) {
    std::vector<Timestamp> out;
    out.reserve(rows.size());
    for (std::size_t r : rows) out.push_back(tv().at(r));
    return Index(std::move(out));
  }
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) out.push_back(lv().at(r));
  return positions(std::move(out));
}

// Indexes of different kinds are equal only when both are empty; within one kind, the pointer
// check skips the element comparison when both share one vector.
bool Index::operator==(const Index& other) const {
  if (kind_ != other.kind_) return size() == 0 && other.size() == 0;
  if (kind_ == Kind::Time) return times_ == other.times_ || tv() == other.tv();
  return labels_ == other.labels_ || lv() == other.lv();
}

namespace {
// Copies the timestamps (a TypeError for a row-number index), sorts only when needed, then drops
// duplicates: [3, 1, 3] becomes [1, 3].
std::vector<Timestamp> sorted_unique(const Index& ix) {
  std::vector<Timestamp> v = ix.timestamps();
  if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}
}  // namespace

// An empty row-number index on either side counts as no labels, so the other side's timestamps
// come back sorted and unique.
Index index_union(const Index& a, const Index& b) {
  if (a.empty() && !a.is_time()) return Index(sorted_unique(b));
  if (b.empty() && !b.is_time()) return Index(sorted_unique(a));
  // set_union needs both inputs sorted and unique: x = [1, 3] and y = [2, 3] give [1, 2, 3].
  std::vector<Timestamp> x = sorted_unique(a), y = sorted_unique(b), out;
  out.reserve(x.size() + y.size());
  std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  return Index(std::move(out));
}

// Same preparation as the union: x = [1, 3] and y = [2, 3] give [3].
Index index_intersection(const Index& a, const Index& b) {
  std::vector<Timestamp> x = sorted_unique(a), y = sorted_unique(b), out;
  std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  return Index(std::move(out));
}

}  // namespace velora
