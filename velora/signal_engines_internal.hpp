#pragma once
// Helpers shared by the signal_engines sources (and their tests); not part of the public face.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velora/core/frame.hpp"
#include "velora/core/value_fwd.hpp"

namespace velora::signal_engines::detail {

// The host language's float(), int() and str() of a stored value (core value_fwd.hpp).
using velora::text_form;
using velora::to_float;
using velora::to_integer;

// The vezo pool code of a symbol: its bare code ("510300.SH", "sh.510300" -> "510300"), else
// the symbol without its "sh."/"sz."/"sh"/"sz" marks.
std::string vezo_pool_code(const std::string& sym);

// The last entry of a column as a number, nullopt when it is missing (NaN, or empty text in
// a text column); text is read with to_float. KeyError when the column is absent.
std::optional<double> last_number(const Frame& df, std::string_view column);

// The bearish veto's working copy: df with an "obv" column (_basis::calculate_obv) added
// when it has none; an existing one is kept as it is.
Frame bearish_working_copy(const Frame& df);

}  // namespace velora::signal_engines::detail
