#include "velora/core/index.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "velora/core/error.hpp"

namespace velora {

Index Index::range(std::size_t n) {
  Index ix;
  ix.labels_.resize(n);
  std::iota(ix.labels_.begin(), ix.labels_.end(), std::int64_t{0});
  return ix;
}

Index Index::positions(std::vector<std::int64_t> labels) {
  Index ix;
  ix.labels_ = std::move(labels);
  return ix;
}

Index::Index(std::vector<Timestamp> times) : kind_(Kind::Time), times_(std::move(times)) {}

const std::vector<Timestamp>& Index::timestamps() const {
  if (kind_ != Kind::Time) throw TypeError("index holds row numbers, not timestamps");
  return times_;
}

Timestamp Index::timestamp(std::size_t i) const {
  if (kind_ != Kind::Time) throw TypeError("index holds row numbers, not timestamps");
  return times_.at(i);
}

const std::vector<std::int64_t>& Index::labels() const {
  if (kind_ != Kind::Range) throw TypeError("index holds timestamps, not row numbers");
  return labels_;
}

std::int64_t Index::label(std::size_t i) const {
  if (kind_ != Kind::Range) throw TypeError("index holds timestamps, not row numbers");
  return labels_.at(i);
}

std::string Index::label_text(std::size_t i, bool with_time) const {
  if (kind_ == Kind::Range) return std::to_string(labels_.at(i));
  Timestamp t = times_.at(i);
  if (is_nat(t)) return {};
  return with_time ? time::format_timestamp(t) : time::format_date(t);
}

bool Index::has_time_of_day() const {
  if (kind_ != Kind::Time) return false;
  return std::any_of(times_.begin(), times_.end(),
                     [](Timestamp t) { return !is_nat(t) && time::floor_day(t) != t; });
}

bool Index::is_monotonic_increasing() const {
  if (kind_ == Kind::Time) return std::is_sorted(times_.begin(), times_.end());
  return std::is_sorted(labels_.begin(), labels_.end());
}

bool Index::is_unique() const {
  if (is_monotonic_increasing()) {
    if (kind_ == Kind::Time) return std::adjacent_find(times_.begin(), times_.end()) == times_.end();
    return std::adjacent_find(labels_.begin(), labels_.end()) == labels_.end();
  }
  std::unordered_set<std::int64_t> seen;
  seen.reserve(size());
  if (kind_ == Kind::Time) {
    for (Timestamp t : times_)
      if (!seen.insert(t.time_since_epoch().count()).second) return false;
  } else {
    for (std::int64_t v : labels_)
      if (!seen.insert(v).second) return false;
  }
  return true;
}

bool Index::has_nat() const {
  return kind_ == Kind::Time && std::any_of(times_.begin(), times_.end(), is_nat);
}

std::size_t Index::searchsorted(Timestamp t) const {
  const auto& ts = timestamps();
  return static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), t) - ts.begin());
}

std::size_t Index::searchsorted_right(Timestamp t) const {
  const auto& ts = timestamps();
  return static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), t) - ts.begin());
}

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
  if (!pos) throw KeyError(is_nat(t) ? std::string("NaT") : time::format_timestamp(t));
  return *pos;
}

std::size_t Index::get_loc(std::int64_t label) const {
  auto pos = find(label);
  if (!pos) throw KeyError(std::to_string(label));
  return *pos;
}

std::size_t Index::position(std::ptrdiff_t pos) const {
  const auto n = static_cast<std::ptrdiff_t>(size());
  const std::ptrdiff_t p = pos < 0 ? pos + n : pos;
  if (p < 0 || p >= n) throw IndexError("single positional indexer is out-of-bounds");
  return static_cast<std::size_t>(p);
}

Index Index::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, size());
  begin = std::min(begin, end);
  Index ix;
  ix.kind_ = kind_;
  if (kind_ == Kind::Time)
    ix.times_.assign(times_.begin() + static_cast<std::ptrdiff_t>(begin),
                     times_.begin() + static_cast<std::ptrdiff_t>(end));
  else
    ix.labels_.assign(labels_.begin() + static_cast<std::ptrdiff_t>(begin),
                      labels_.begin() + static_cast<std::ptrdiff_t>(end));
  return ix;
}

Index Index::take(std::span<const std::size_t> rows) const {
  Index ix;
  ix.kind_ = kind_;
  if (kind_ == Kind::Time) {
    ix.times_.reserve(rows.size());
    for (std::size_t r : rows) ix.times_.push_back(times_.at(r));
  } else {
    ix.labels_.reserve(rows.size());
    for (std::size_t r : rows) ix.labels_.push_back(labels_.at(r));
  }
  return ix;
}

bool Index::operator==(const Index& other) const {
  if (kind_ != other.kind_) return size() == 0 && other.size() == 0;
  return kind_ == Kind::Time ? times_ == other.times_ : labels_ == other.labels_;
}

namespace {
std::vector<Timestamp> sorted_unique(const Index& ix) {
  std::vector<Timestamp> v = ix.timestamps();
  if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}
}  // namespace

Index index_union(const Index& a, const Index& b) {
  if (a.empty() && !a.is_time()) return Index(sorted_unique(b));
  if (b.empty() && !b.is_time()) return Index(sorted_unique(a));
  std::vector<Timestamp> x = sorted_unique(a), y = sorted_unique(b), out;
  out.reserve(x.size() + y.size());
  std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  return Index(std::move(out));
}

Index index_intersection(const Index& a, const Index& b) {
  std::vector<Timestamp> x = sorted_unique(a), y = sorted_unique(b), out;
  std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  return Index(std::move(out));
}

}  // namespace velora
