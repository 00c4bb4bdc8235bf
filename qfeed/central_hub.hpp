#pragma once
// ETF universes by category ("cn", "us", "overseas"), as YAML texts, from the installed
// provider (for the local folder: profiles/<category>.yaml).
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/value.hpp"

namespace qfeed::central_hub {

// The YAML text of the category's universe. A category outside [0-9A-Za-z._-] is a
// QFeedParamError; one the provider does not serve is a QFeedFetchError naming it.
std::string fetch_etf_profile(std::string_view category);

// One map per category served, {"category": <name>}, sorted by name.
std::vector<velora::Value> list_etf_profiles();

}  // namespace qfeed::central_hub
