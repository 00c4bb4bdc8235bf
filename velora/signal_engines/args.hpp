#pragma once
// IWYU pragma: private, include "velora/signal_engines.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/signal_engines.hpp" instead.
// Taking an engine's declared parameters out of its named-argument map (internal).
#include <optional>
#include <string>
#include <string_view>

#include "velora/core/named_args.hpp"
#include "velora/core/value_fwd.hpp"

namespace velora::signal_engines::detail {

// Each reads the name with the named-argument rules (a wrong kind is a TypeError naming the
// parameter; null gives nullopt), then removes it, so that the rest are the further options.
std::optional<double> take_optional_real(NamedArgs& args, std::string_view name);
std::optional<std::int64_t> take_optional_int(NamedArgs& args, std::string_view name);
std::optional<std::string> take_optional_text(NamedArgs& args, std::string_view name);
// The value's truth value; absent gives the fallback.
bool take_truthy(NamedArgs& args, std::string_view name, bool fallback);

// The text of a table's index label at a row, first ten characters ("YYYY-MM-DD" of a date).
std::string index_label10(const Frame& df, std::size_t row);

// max / min that give NaN when either operand is NaN (a missing price makes a missing stop).
double nan_max(double a, double b);
double nan_min(double a, double b);

}  // namespace velora::signal_engines::detail
