#pragma once
// Where the library finds its bundled data/ folder (the universe files and the sample bars).
#include <filesystem>

namespace velora {

// The folder that holds data/: beside an installed library (<prefix>/share/velora, found from
// the location of the loaded library file), else the source tree the library was built from
// (a build-tree or add_subdirectory use). Looked up once.
std::filesystem::path package_root();

namespace detail {
// The rule behind package_root(): `library_file`'s folder joined with `installed_root` when
// that holds a data/ folder, else `source_root`.
std::filesystem::path choose_package_root(const std::filesystem::path& library_file,
                                          const std::filesystem::path& installed_root,
                                          const std::filesystem::path& source_root);
}  // namespace detail

}  // namespace velora
