// YAML reading: any input loads or is a ValueError, and what aliases bring in stays within
// the documented bound.
#include <algorithm>

#include "fuzz_check.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/core/yaml.hpp"

namespace {

// Text bytes of every string and key plus one per node, counted on the result.
std::size_t measure(const velora::Value& v) {
  std::size_t total = 1;
  if (v.is_string()) total += v.get_ref<const std::string&>().size();
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) total += key.size() + measure(item);
  } else if (v.is_array()) {
    for (const auto& item : v) total += measure(item);
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velora::fuzz::text_of(data, size);
  const velora::yaml::Limits limits;
  try {
    const velora::Value v = velora::yaml::load(text, limits);
    // Without aliases a value holds at most a few bytes per byte of its document (escapes
    // such as \L grow, empty entries add nodes); aliases add at most their bound.
    const std::size_t alias_bound = std::max(limits.alias_size_floor, limits.alias_size_factor * size);
    FUZZ_CHECK(measure(v) <= alias_bound + 4 * size + 16);
  } catch (const velora::ValueError&) {
  }
  return 0;
}
