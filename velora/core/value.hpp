#pragma once
// The dynamic value of the library: string-keyed maps in insertion order, lists, scalars.
// A public header whose operations take or hand out a Value includes this one, so that its
// user can read them; internal headers that only pass values along can include
// "velora/core/value_fwd.hpp" instead.
#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "velora/core/value_fwd.hpp"

namespace velora {

using Value = nlohmann::ordered_json;

// A map built key by key, every key new to it: each is appended in order with its value moved
// in, with no search of the keys before it. The braced form copies every value and builds each
// pair as a two-element list first; operator[] searches the keys. `keys`: room to reserve.
class MapBuilder {
 public:
  explicit MapBuilder(std::size_t keys = 0) : map_(Value::object()) { entries().reserve(keys); }
  // The new key's value (null), to set.
  Value& add(std::string_view key) { return entries().emplace_back(key, nullptr).second; }
  MapBuilder& add(std::string_view key, Value value) {
    add(key) = std::move(value);
    return *this;
  }
  // The map built; the builder is left empty.
  Value take() { return std::move(map_); }

 private:
  Value::object_t::Container& entries() {
    return static_cast<Value::object_t::Container&>(map_.get_ref<Value::object_t&>());
  }
  Value map_;
};

}  // namespace velora
