#pragma once
// IWYU pragma: private, include "velora/radar_digest.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/radar_digest.hpp" instead.
// Number cells shared by the terminal table and the Markdown report.
#include <string>

#include "velora/core/value_fwd.hpp"

namespace velora::radar_digest {

// Fixed decimals, with "+" before a value that fixed() does not already sign ("+nan" too).
std::string signed_fixed(double x, int decimals, bool sign);
// The same for a Value cell: text is a ValueError, null and other kinds a TypeError.
std::string fixed_cell(const Value& v, int decimals, bool sign);

}  // namespace velora::radar_digest
