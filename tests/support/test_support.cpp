/*
 * Implements the shared test helpers. These are a temporary directory owned by one object, date
 * builders on top of time::parse_date, a window filter that skips NaN, and an environment override
 * undone by its destructor.
 */
#include "test_support.hpp"

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace velora::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // Up to 100 random names are tried; create_directory returns false when a name already exists,
  // so a clash simply tries another.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("velora-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Index date_index(std::initializer_list<const char*> dates) {
  std::vector<Timestamp> ts;
  for (const char* d : dates) ts.push_back(time::parse_date(d));
  return Index(std::move(ts));
}

std::vector<Timestamp> dates_from(const char* first, std::size_t n, long step) {
  const Timestamp start = time::parse_date(first);
  std::vector<Timestamp> out;
  out.reserve(n);
  // With step 7 and first "2024-01-01", for example, this yields weekly dates 7 calendar days
  // apart.
  for (std::size_t i = 0; i < n; ++i) out.push_back(time::add_days(start, static_cast<long>(i) * step));
  return out;
}

std::vector<Timestamp> weekdays_from(const char* first, std::size_t n) {
  std::vector<Timestamp> out;
  out.reserve(n);
  for (Timestamp t = time::parse_date(first); out.size() < n; t = time::add_days(t, 1))
    if (time::weekday(t) < 5) out.push_back(t);
  return out;
}

std::vector<double> window_present(std::span<const double> x, std::size_t i, std::size_t w) {
  std::vector<double> out;
  // The window starts at i + 1 - w, clamped to 0; for i = 2 and w = 5 it covers positions 0 to 2.
  for (std::size_t j = i + 1 > w ? i + 1 - w : 0; j <= i; ++j)
    if (!std::isnan(x[j])) out.push_back(x[j]);
  return out;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Records the previous value, or its absence, so the destructor can restore it.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace velora::testing
