/*
 * Holds the process-wide provider registry: one shared_ptr guarded by a mutex. set_provider and
 * set_data_dir install it, ScopedProvider swaps it for a scope, and current_provider reads it,
 * falling back to a new LocalFolderProvider on the default folder when none is installed. Also
 * defines DateRange's day-based test and Provider's base feeds, which throw.
 */
#include "qfeed/provider.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "qfeed/errors.hpp"
#include "qfeed/local_folder_provider.hpp"
#include "velora/core/package_root.hpp"
#include "velora/core/value.hpp"

namespace qfeed {
namespace {

// Function-local statics are built on first use, so callers in other translation units can reach
// them during static initialisation.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Provider>& installed() {
  static std::shared_ptr<Provider> p;
  return p;
}

}  // namespace

bool DateRange::contains(velora::Timestamp t) const {
  // Both sides are floored to the day, so a timestamp later on the end day is still inside; with
  // end 2024-01-04, 2024-01-04 15:00 passes.
  const auto day = velora::time::floor_day(t);
  if (start && day < velora::time::floor_day(*start)) return false;
  if (end && day > velora::time::floor_day(*end)) return false;
  return true;
}

velora::Value Provider::etf_scales(const std::vector<std::string>&) {
  throw QFeedFetchError("qfeed: this provider serves no fund scales");
}

std::optional<velora::Frame> Provider::etf_premiums(const std::vector<std::string>&) {
  throw QFeedFetchError("qfeed: this provider serves no ETF premiums");
}

std::optional<velora::Frame> Provider::quotes(const std::vector<std::string>&) {
  throw QFeedFetchError("qfeed: this provider serves no quotes");
}

std::filesystem::path default_data_dir() {
  // A variable set to the empty string counts as unset.
  if (const char* env = std::getenv("QFEED_DATA_DIR"); env != nullptr && *env != '\0') {
    return std::filesystem::path(env);
  }
  return velora::package_root() / "data" / "sample";
}

std::shared_ptr<Provider> current_provider() {
  {
    std::lock_guard lock(registry_mutex());
    // A copy of the pointer is returned while the lock is held, so the caller keeps the provider
    // alive even if another thread replaces it.
    if (installed()) return installed();
  }
  // No provider installed: the default folder, looked up afresh so that QFEED_DATA_DIR
  // set after start-up still counts. The provider holds only a path.
  return std::make_shared<LocalFolderProvider>(default_data_dir());
}

void set_provider(std::shared_ptr<Provider> provider) {
  std::lock_guard lock(registry_mutex());
  installed() = std::move(provider);
}

void set_data_dir(const std::filesystem::path& folder) {
  set_provider(std::make_shared<LocalFolderProvider>(folder));
}

ScopedProvider::ScopedProvider(std::shared_ptr<Provider> provider) {
  std::lock_guard lock(registry_mutex());
  // The destructor puts this saved provider back, replacing whatever was installed meanwhile,
  // including a provider installed by set_data_dir.
  previous_ = std::exchange(installed(), std::move(provider));
}

ScopedProvider::~ScopedProvider() {
  std::lock_guard lock(registry_mutex());
  installed() = std::move(previous_);
}

}  // namespace qfeed
