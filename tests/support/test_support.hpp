#pragma once
// Helpers shared by every test program.
#include <filesystem>
#include <optional>
#include <string>

namespace velora::testing {

// A file under tests/data of the source tree.
inline std::filesystem::path data_path(const std::string& relative) {
  return std::filesystem::path(VELORA_TEST_DATA_DIR) / relative;
}

// A file under the source tree (data/sample, data/etf, ...).
inline std::filesystem::path source_path(const std::string& relative) {
  return std::filesystem::path(VELORA_SOURCE_DIR) / relative;
}

// A fresh, empty directory for one test, removed when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, for nullopt, unsets) an environment variable for a scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velora::testing
