#pragma once
// Helpers shared by every test program.
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velora/core/index.hpp"
#include "velora/core/time.hpp"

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

// A time index of "YYYY-MM-DD" dates.
Index date_index(std::initializer_list<const char*> dates);

// n dates from `first`, `step` calendar days apart.
std::vector<Timestamp> dates_from(const char* first, std::size_t n, long step = 1);
// n weekdays (Monday to Friday) from `first` on.
std::vector<Timestamp> weekdays_from(const char* first, std::size_t n);

// The present (non-NaN) values of the window of w values ending at position i.
std::vector<double> window_present(std::span<const double> x, std::size_t i, std::size_t w);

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
