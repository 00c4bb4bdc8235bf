#pragma once
// IWYU pragma: private, include "velora/vezo_feed.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/vezo_feed.hpp" instead.
#include "velora/vezo_feed.hpp"

namespace velora::vezo_feed {

// For tests only: empties the cache, so the next whitelist call reads the pool file again.
// References handed out before become invalid.
void _reset_vezo_codes_cache();

}  // namespace velora::vezo_feed
