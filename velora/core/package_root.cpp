#include "velora/core/package_root.hpp"

#include <dlfcn.h>

#include <system_error>

// Both come from the build: the install layout relative to the library folder
// (e.g. "../share/velora") and the source tree's root.
#ifndef VELORA_INSTALLED_ROOT
#define VELORA_INSTALLED_ROOT "../share/velora"
#endif
#ifndef VELORA_SOURCE_ROOT
#define VELORA_SOURCE_ROOT "."
#endif

namespace velora {
namespace fs = std::filesystem;

namespace detail {

fs::path choose_package_root(const fs::path& library_file, const fs::path& installed_root,
                             const fs::path& source_root) {
  if (!library_file.empty()) {
    std::error_code ec;
    fs::path candidate = library_file.parent_path() / installed_root;
    if (fs::is_directory(candidate / "data", ec)) {
      fs::path resolved = fs::weakly_canonical(candidate, ec);
      return ec ? candidate.lexically_normal() : resolved;
    }
  }
  return source_root;
}

}  // namespace detail

namespace {

// The file this code was loaded from: the shared library, or the program when linked statically.
fs::path own_library_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&package_root), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  fs::path file = fs::weakly_canonical(fs::path(info.dli_fname), ec);
  return ec ? fs::path(info.dli_fname) : file;
}

}  // namespace

fs::path package_root() {
  static const fs::path root =
      detail::choose_package_root(own_library_file(), VELORA_INSTALLED_ROOT, VELORA_SOURCE_ROOT);
  return root;
}

}  // namespace velora
