#pragma once
// Text helpers shared by the modules: white-space trimming with the host language's notion of
// white space (pasted codes and names often carry ideographic or no-break spaces).
#include <string_view>

namespace velora::text {

// True for a code point the host language's str.isspace() accepts: Unicode space separators
// and the characters of bidirectional class whitespace, paragraph or segment separator.
bool is_space(char32_t cp);

// s without leading and trailing white space (UTF-8; an invalid byte is not white space).
std::string_view strip(std::string_view s);

}  // namespace velora::text
