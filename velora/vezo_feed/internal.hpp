#pragma once
// IWYU pragma: private, include "velora/vezo_feed.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/vezo_feed.hpp" instead.
#include <optional>
#include <string_view>

#include "velora/vezo_feed.hpp"

namespace velora::vezo_feed {

// For tests only: empties the cache, so the next whitelist call reads the pool file again.
// References handed out before become invalid.
void _reset_vezo_codes_cache();

// The first member of the pool file whose code is `code`, as load_vezo_universe lists it,
// without building the others; nullopt when none is. The same errors as load_vezo_universe
// (an unreadable file, a file without any member).
std::optional<VezoUniverseItem> _find_vezo_universe_item(std::string_view code,
                                                         std::string_view config_path = DEFAULT_VEZO_UNIVERSE_FILE);

}  // namespace velora::vezo_feed
