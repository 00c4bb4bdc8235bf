/*
 * Keeps named arguments as a vector of entries, searched linearly by name, each holding a shared
 * Value or a shared table. Every setter goes through put, which keeps names unique and positions
 * stable. The setters that take pointers store a null pointer as a null Value, so an entry without
 * a table always has a value. find, and every reader built on it, raises a TypeError on a table;
 * get_table accepts a table or a null value.
 */
#include "velora/core/named_args.hpp"

#include <algorithm>
#include <utility>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace velora {

namespace {

// Shared by find and the methods that go through it, so a table read as a value always gives the
// same message.
[[noreturn]] void table_not_value(std::string_view name) {
  throw TypeError(std::string(name) + " must not be a table");
}

}  // namespace

NamedArgs NamedArgs::from_value(const Value& options) {
  if (!options.is_object() && !options.is_null())
    throw TypeError("options must be a map, got " + std::string(type_name(options)));
  NamedArgs out;
  // Null passed the check above and gives no entries; otherwise the entries follow the order of
  // items().
  if (options.is_object())
    for (const auto& [key, value] : options.items()) out.set(key, value);
  return out;
}

// A match is overwritten whole, so a name first set to a table and then to a value drops the
// table; a new name goes last.
NamedArgs& NamedArgs::put(Entry e) {
  for (auto& existing : entries_) {
    if (existing.name == e.name) {
      existing = std::move(e);
      return *this;
    }
  }
  entries_.push_back(std::move(e));
  return *this;
}

NamedArgs& NamedArgs::set(std::string name, const Value& value) {
  return put({std::move(name), std::make_shared<const Value>(value), nullptr});
}

NamedArgs& NamedArgs::set_shared(std::string name, std::shared_ptr<const Value> value) {
  // A null pointer becomes a present null, so the entry keeps a value that get_table and is_null
  // can dereference.
  if (!value) return set(std::move(name), Value(nullptr));
  return put({std::move(name), std::move(value), nullptr});
}

NamedArgs& NamedArgs::set_table(std::string name, Table table) {
  if (!table) return set(std::move(name), Value(nullptr));
  return put({std::move(name), nullptr, std::move(table)});
}

bool NamedArgs::erase(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::optional<Value> NamedArgs::take(std::string_view name) {
  const Value* v = find(name);
  if (v == nullptr) return std::nullopt;
  // The value is copied before erase, because erase drops the entry's shared_ptr and may free the
  // Value that v points at.
  std::optional<Value> out(*v);
  erase(name);
  return out;
}

std::vector<std::string> NamedArgs::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

const NamedArgs::Entry* NamedArgs::entry(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

bool NamedArgs::has(std::string_view name) const { return entry(name) != nullptr; }

bool NamedArgs::is_null(std::string_view name) const {
  const Entry* e = entry(name);
  return e != nullptr && e->value && e->value->is_null();
}

bool NamedArgs::is_table(std::string_view name) const {
  const Entry* e = entry(name);
  return e != nullptr && e->table != nullptr;
}

const Value* NamedArgs::find(std::string_view name) const {
  const Entry* e = entry(name);
  if (e == nullptr) return nullptr;
  if (e->table) table_not_value(name);
  return e->value.get();
}

std::optional<NamedArgs::Table> NamedArgs::get_table(std::string_view name) const {
  const Entry* e = entry(name);
  if (e == nullptr) return std::nullopt;
  if (e->table) return e->table;
  // A null value reads as present and null: an engaged optional holding an empty table.
  if (e->value->is_null()) return Table{};
  throw TypeError(std::string(name) + " must be a table or null, got " + std::string(type_name(*e->value)));
}

bool NamedArgs::get_truthy(std::string_view name, bool fallback) const {
  const Value* v = find(name);
  return v ? truthy(*v) : fallback;
}

// Each entry is looked up in allowed by linear search, and the result keeps entry order.
std::vector<std::string> NamedArgs::unknown_keys(std::span<const std::string_view> allowed) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (std::find(allowed.begin(), allowed.end(), std::string_view(e.name)) == allowed.end())
      out.push_back(e.name);
  return out;
}

void NamedArgs::reject_multiple(std::span<const std::string_view> explicit_names,
                                std::string_view operation) const {
  // The loop walks explicit_names, not the entries, so when several names clash the one reported
  // is the first in the caller's list.
  for (std::string_view name : explicit_names)
    if (has(name))
      throw TypeError(std::string(operation) + "() got multiple values for argument '" + std::string(name) + "'");
}

void NamedArgs::reject_multiple(std::initializer_list<std::string_view> explicit_names,
                                std::string_view operation) const {
  // The span views the initializer list's array, which lives until this call returns.
  reject_multiple(std::span<const std::string_view>(explicit_names.begin(), explicit_names.size()), operation);
}

}  // namespace velora
