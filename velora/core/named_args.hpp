#pragma once
// Named arguments that travel through a dispatcher to callees chosen at run time, when some
// of them are bar tables (a market frame, a benchmark, weekly bars, a macro series), which a
// Value cannot hold. An ordered map of names, each holding a Value or a shared const table.
//
// Value reads follow the Options rules (value_fwd.hpp): an absent name gives the fallback,
// integers accept reals and truncate, a wrong kind is a TypeError naming the argument, and
// get_* refuse a null that get_optional_* turn into nullopt. A table read tells absent,
// present-and-null and a table apart. Reading a table as a value, or a value other than
// null as a table, is a TypeError naming the argument.
//
// Entries are immutable and shared: copying the map copies pointers, never a table.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/shared_table.hpp"
#include "velora/core/value.hpp"

namespace velora {

class Frame;

class NamedArgs : public NamedReads<NamedArgs> {
 public:
  using Table = SharedTable;

  NamedArgs() = default;
  // The entries of an options map, in its order; null gives no entries; anything but a map
  // is a TypeError.
  static NamedArgs from_value(const Value& options);

  // Adds at the end, or replaces in place (the name keeps its position).
  NamedArgs& set(std::string name, const Value& value);
  // The same with `value` shared, not copied (a null pointer is a present null).
  NamedArgs& set_shared(std::string name, std::shared_ptr<const Value> value);
  // A null table is stored as a present-and-null entry.
  NamedArgs& set_table(std::string name, Table table);
  // Removes the name; false when it was absent.
  bool erase(std::string_view name);
  // Removes the name and hands back its raw value: nullopt when absent; a table is a
  // TypeError (as find) and stays.
  std::optional<Value> take(std::string_view name);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // Names in insertion order.
  std::vector<std::string> names() const;

  bool has(std::string_view name) const;      // present, null included
  bool is_null(std::string_view name) const;  // present and null
  bool is_table(std::string_view name) const;
  // The raw value, or nullptr when absent; a table is a TypeError.
  const Value* find(std::string_view name) const;

  // nullopt: absent; a null pointer: present and null; else the table.
  std::optional<Table> get_table(std::string_view name) const;

  // The truth value of any value (truthy()); absent gives the fallback.
  bool get_truthy(std::string_view name, bool fallback) const;

  // Names present that are not in `allowed`, in order.
  std::vector<std::string> unknown_keys(std::span<const std::string_view> allowed) const;
  using NamedReads<NamedArgs>::unknown_keys;
  // For a callee that receives some names explicitly as well: TypeError
  // "<operation>() got multiple values for argument '<name>'" for the first such name found
  // here, in the order of `explicit_names`.
  void reject_multiple(std::span<const std::string_view> explicit_names, std::string_view operation) const;
  void reject_multiple(std::initializer_list<std::string_view> explicit_names,
                       std::string_view operation) const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<const Value> value;  // exactly one of value, table is set
    Table table;
  };
  const Entry* entry(std::string_view name) const;
  NamedArgs& put(Entry e);

  std::vector<Entry> entries_;
};

}  // namespace velora
