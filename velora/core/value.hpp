#pragma once
// The dynamic value of the library: string-keyed maps in insertion order, lists, scalars.
// Headers that only pass values along can include "velora/core/value_fwd.hpp" instead.
#include <nlohmann/json.hpp>

#include "velora/core/value_fwd.hpp"

namespace velora {

using Value = nlohmann::ordered_json;

}  // namespace velora
