#pragma once
// What the US sleeves share (internal): the date of the last bar and the held entry price.
#include <optional>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"

namespace velora::us_playbook::detail {

// The last index label of `df`: "%Y-%m-%d" for a date, the number's text for a row number.
// A table without rows, or none, is an IndexError (there is no last bar to date).
std::string last_bar_date(const Frame* df);

// The entry price of a held position, from the option entry_price: nullopt when it is
// absent, null, falsy or not above 0 (NaN included). A truthy value that cannot be compared
// with 0 (text, a list, a map) is a TypeError.
std::optional<double> held_entry_price(const NamedArgs& options);

// The reasons joined with "; ", or `idle` when there are none.
std::string join_reasons(const std::vector<std::string>& reasons, const char* idle);

}  // namespace velora::us_playbook::detail
