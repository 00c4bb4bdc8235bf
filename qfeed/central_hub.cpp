/*
 * Passes profile requests to whichever provider is installed at the time of the call. It also
 * turns that provider's category names into a list of {"category": name} maps, sorted by name and
 * without repeats.
 */
#include "qfeed/central_hub.hpp"

#include <algorithm>

#include "qfeed/provider.hpp"
#include "velora/core/value.hpp"

namespace qfeed::central_hub {

std::string fetch_etf_profile(std::string_view category) {
  return current_provider()->etf_profile(category);
}

std::vector<velora::Value> list_etf_profiles() {
  std::vector<std::string> names = current_provider()->etf_profile_categories();
  std::sort(names.begin(), names.end());
  // std::unique drops only adjacent repeats, so the sort must run first: {"us","cn","us"} sorts to
  // {"cn","us","us"} and then becomes {"cn","us"}.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<velora::Value> out;
  out.reserve(names.size());
  for (auto& n : names) {
    velora::Value entry = velora::Value::object();
    entry["category"] = std::move(n);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qfeed::central_hub
