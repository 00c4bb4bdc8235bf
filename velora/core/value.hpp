#pragma once
// The dynamic value of the library: string-keyed maps in insertion order, lists, scalars.
#include <nlohmann/json.hpp>

namespace velora {

using Value = nlohmann::ordered_json;

}  // namespace velora
