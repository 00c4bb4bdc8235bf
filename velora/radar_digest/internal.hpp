#pragma once
// IWYU pragma: private, include "velora/radar_digest.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/radar_digest.hpp" instead.
// Number cells shared by the terminal table and the Markdown report, and the score bins of the
// stratified summaries.
#include <optional>
#include <string>

#include "velora/core/value_fwd.hpp"

namespace velora::radar_digest {

// Fixed decimals, with "+" before a value that fixed() does not already sign ("+nan" too).
std::string signed_fixed(double x, int decimals, bool sign);
// The same for a Value cell: text is a ValueError, null and other kinds a TypeError.
std::string fixed_cell(const Value& v, int decimals, bool sign);

// The technical-score bin; a bound belongs to the bin above it. A NaN score has no bin.
std::optional<std::string> _get_score_bin(double score);

}  // namespace velora::radar_digest
