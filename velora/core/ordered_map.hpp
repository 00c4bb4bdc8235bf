#pragma once
// A small string-keyed map that keeps insertion order: for the records whose keys' order
// decides visits, ties and the order of their plain-map forms. Lookups walk the entries,
// which suits the few dozen keys these maps hold.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora {

// Setting a present key replaces its value in place; erasing keeps the others' order.
template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& [k, v] : entries) set(k, v);
  }

  V& set(std::string key, V value) {
    if (V* v = find(key)) return *v = std::move(value);
    return entries_.emplace_back(std::move(key), std::move(value)).second;
  }
  const V* find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  V* find(std::string_view key) {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        entries_.erase(it);
        return true;
      }
    return false;
  }
  void clear() noexcept { entries_.clear(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  auto begin() noexcept { return entries_.begin(); }
  auto end() noexcept { return entries_.end(); }
  const std::vector<Entry>& entries() const& noexcept { return entries_; }
  std::vector<Entry> entries() && noexcept { return std::move(entries_); }

  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace velora
