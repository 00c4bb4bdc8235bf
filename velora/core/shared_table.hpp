#pragma once
// The handle of a table kept by a pool, a map, an options struct or a named-argument map: a
// shared const table that owns what it holds. It is built from a table moved in, from a
// shared pointer (std::make_shared, or borrowed_table for a table the caller keeps alive), or
// null. The raw address of a table does not build one: a handle that deleted a table it never
// owned would free it twice, so the only borrowing form is the named borrowed_table. An
// lvalue table is not copied in silently either: the caller moves it or shares it.
//
// It reads like a pointer to const (*, ->, get(), a truth value, == nullptr) and hands out its
// shared pointer, so code that takes a std::shared_ptr<const Frame> takes it as it is.
#include <cstddef>
#include <memory>
#include <utility>

namespace velora {

class Frame;

class SharedTable {
 public:
  // Implicit on purpose: a pool entry or an options member is written as the table it holds.
  SharedTable() noexcept = default;
  SharedTable(std::nullptr_t) noexcept {}
  // Owns the table, moved in: one allocation, no copy of its columns.
  SharedTable(Frame&& table);
  SharedTable(std::shared_ptr<const Frame> table) noexcept : table_(std::move(table)) {}
  SharedTable(std::shared_ptr<Frame> table) noexcept : table_(std::move(table)) {}
  // An address owns nothing that could be shared: borrowed_table(&t) says the caller keeps
  // `t` alive; std::make_shared or a table moved in hands it over.
  SharedTable(const Frame* table) = delete;
  SharedTable(Frame* table) = delete;
  // A copy of a whole table is never implicit: std::move(t) or std::make_shared<const Frame>(t).
  SharedTable(const Frame& table) = delete;

  const Frame* get() const noexcept { return table_.get(); }
  const Frame& operator*() const noexcept { return *table_; }
  const Frame* operator->() const noexcept { return table_.get(); }
  explicit operator bool() const noexcept { return table_ != nullptr; }
  friend bool operator==(const SharedTable& a, std::nullptr_t) noexcept { return a.table_ == nullptr; }
  // The same table, as shared pointers compare.
  friend bool operator==(const SharedTable& a, const SharedTable& b) noexcept { return a.table_ == b.table_; }

  const std::shared_ptr<const Frame>& shared() const noexcept { return table_; }
  operator const std::shared_ptr<const Frame>&() const noexcept { return table_; }

 private:
  std::shared_ptr<const Frame> table_;
};

}  // namespace velora
