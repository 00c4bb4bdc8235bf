#pragma once
// IWYU pragma: private, include "velora/radar_selectors/primitives.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/radar_selectors/primitives.hpp" instead.
// The selectors' private reads, criteria merge and sort-key builder, shared by the families
// (and by the grading and the lifecycle replay, which read items alike).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/value_fwd.hpp"
#include "velora/radar_selectors/primitives.hpp"

namespace velora::radar_selectors {

// A record's field or a map's key; else `fallback`. A present null stays null.
Value _get_val(ItemRef item, std::string_view key, const Value& fallback);
// A float for any value: numbers and bools as numbers, numeric text parsed; else `fallback`.
double _as_float(const Value& v, double fallback = 0.0);
// Stripped upper-case text form; null gives "".
std::string _norm_upper(const Value& v);

// Conjunctive merge: an extra criterion only tightens. Flags or'd, bounds the stricter, sets
// intersected, equality tests all kept.
RadarCriteria _merge_criteria(const RadarCriteria& base, const RadarCriteria& extra);

using KeyFunc = std::function<SortKey(ItemRef)>;
// The named fields' numbers (lenient, 0.0 when missing), in order.
KeyFunc _sort_key_func(std::vector<std::string> fields);

}  // namespace velora::radar_selectors
