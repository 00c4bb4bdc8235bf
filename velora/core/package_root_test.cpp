#include "velora/core/package_root.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support.hpp"

namespace velora {
namespace {
namespace fs = std::filesystem;

// An install tree: <prefix>/lib/libvelora_core.so.0 and, when asked, <prefix>/share/velora/data/.
fs::path make_install(const fs::path& prefix, bool with_data) {
  fs::create_directories(prefix / "lib");
  std::ofstream(prefix / "lib" / "libvelora_core.so.0") << "not a library";
  if (with_data) fs::create_directories(prefix / "share/velora/data/sample");
  return prefix / "lib" / "libvelora_core.so.0";
}

TEST(PackageRoot, InstalledDataBesideTheLibraryWins) {
  testing::TempDir dir;
  const fs::path lib = make_install(dir.path() / "prefix", true);
  EXPECT_EQ(detail::choose_package_root(lib, "../share/velora", "/src/velora"),
            fs::canonical(dir.path()) / "prefix/share/velora");
  // A deeper library folder (lib/x86_64-linux-gnu) with its own relative path.
  fs::create_directories(dir.path() / "prefix/lib/multiarch");
  EXPECT_EQ(detail::choose_package_root(dir.path() / "prefix/lib/multiarch/libvelora_core.so.0",
                                        "../../share/velora", "/src/velora"),
            fs::canonical(dir.path()) / "prefix/share/velora");
}

TEST(PackageRoot, SourceTreeWithoutInstalledData) {
  testing::TempDir dir;
  // A library in a build tree: nothing installed beside it.
  const fs::path lib = make_install(dir.path() / "build", false);
  EXPECT_EQ(detail::choose_package_root(lib, "../share/velora", "/src/velora"), fs::path("/src/velora"));
  // A share/velora without data/ is not an install of this package.
  fs::create_directories(dir.path() / "build/share/velora");
  EXPECT_EQ(detail::choose_package_root(lib, "../share/velora", "/src/velora"), fs::path("/src/velora"));
  // The library's own file unknown.
  EXPECT_EQ(detail::choose_package_root({}, "../share/velora", "/src/velora"), fs::path("/src/velora"));
}

TEST(PackageRoot, BuildTreeLibraryReadsTheSourceTree) {
  EXPECT_EQ(fs::canonical(package_root()), fs::canonical(VELORA_SOURCE_DIR));
  EXPECT_TRUE(fs::is_regular_file(package_root() / "data/etf.yaml"));
}

}  // namespace
}  // namespace velora
