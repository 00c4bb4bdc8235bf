#pragma once
// The row labels of a Series or Frame: timestamps (time of day kept) or plain row numbers.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velora/core/time.hpp"

namespace velora {

// A missing timestamp (an unreadable date). Sorts before every real one.
inline constexpr Timestamp kNaT = Timestamp::min();

inline bool is_nat(Timestamp t) noexcept { return t == kNaT; }

class Index {
 public:
  enum class Kind { Range, Time };

  // Empty row-number index.
  Index() = default;
  // Row numbers 0 .. n-1.
  static Index range(std::size_t n);
  // Explicit row numbers (kept when rows are selected, as a row-number label would be).
  static Index positions(std::vector<std::int64_t> labels);
  // Timestamps, in the order given (no sorting, duplicates allowed).
  explicit Index(std::vector<Timestamp> times);
  static Index times(std::vector<Timestamp> times) { return Index(std::move(times)); }

  Kind kind() const noexcept { return kind_; }
  bool is_time() const noexcept { return kind_ == Kind::Time; }
  std::size_t size() const noexcept { return kind_ == Kind::Time ? tv().size() : lv().size(); }
  bool empty() const noexcept { return size() == 0; }

  // Time index only; a row-number index is a TypeError. A temporary index gives a copy: its
  // labels may die with it.
  const std::vector<Timestamp>& timestamps() const&;
  std::vector<Timestamp> timestamps() &&;
  Timestamp timestamp(std::size_t i) const;
  // Row-number index only; a time index is a TypeError.
  const std::vector<std::int64_t>& labels() const&;
  std::vector<std::int64_t> labels() &&;
  std::int64_t label(std::size_t i) const;

  // "%Y-%m-%d" (or "%Y-%m-%d %H:%M:%S" when with_time), the number for a row-number label,
  // "" for a missing timestamp.
  std::string label_text(std::size_t i, bool with_time = false) const;
  // True when any timestamp has a time of day other than midnight.
  bool has_time_of_day() const;

  // Strictly or weakly ascending; unique labels. Missing timestamps count as smallest.
  bool is_monotonic_increasing() const;
  bool is_unique() const;
  bool has_nat() const;

  // Positions in ascending label order; equal labels keep their order (stable).
  std::vector<std::size_t> sort_order() const;

  // Insertion points on an ascending time index: first i with index[i] >= t (left),
  // first i with index[i] > t (right).
  std::size_t searchsorted(Timestamp t) const;
  std::size_t searchsorted_right(Timestamp t) const;
  // Number of leading rows with index <= t (an as-of cut); a date means its midnight,
  // so an intraday stamp on that date is excluded.
  std::size_t asof_count(Timestamp t) const { return searchsorted_right(t); }

  // Position of a label: the first match, or nullopt / KeyError naming the label.
  std::optional<std::size_t> find(Timestamp t) const;
  std::optional<std::size_t> find(std::int64_t label) const;
  std::size_t get_loc(Timestamp t) const;
  std::size_t get_loc(std::int64_t label) const;

  // A position counted from the end when negative; out of range is an IndexError.
  std::size_t position(std::ptrdiff_t pos) const;

  // Sub-indexes.
  Index slice(std::size_t begin, std::size_t end) const;  // clamped to size
  Index head(std::size_t n) const { return slice(0, n); }
  Index tail(std::size_t n) const { return slice(size() > n ? size() - n : 0, size()); }
  Index take(std::span<const std::size_t> rows) const;

  bool operator==(const Index& other) const;

 private:
  // Labels are immutable and shared: copying an Index (as every Series result does) is cheap.
  const std::vector<Timestamp>& tv() const noexcept { return times_ ? *times_ : empty_times(); }
  const std::vector<std::int64_t>& lv() const noexcept { return labels_ ? *labels_ : empty_labels(); }
  static const std::vector<Timestamp>& empty_times() noexcept;
  static const std::vector<std::int64_t>& empty_labels() noexcept;

  Kind kind_ = Kind::Range;
  std::shared_ptr<const std::vector<Timestamp>> times_;
  std::shared_ptr<const std::vector<std::int64_t>> labels_;
};

// Union (sorted, unique) and intersection (sorted, unique) of two ascending time indexes.
Index index_union(const Index& a, const Index& b);
Index index_intersection(const Index& a, const Index& b);

}  // namespace velora
