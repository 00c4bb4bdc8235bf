#pragma once
// Errors of the market-data library. They stand outside velora's own error family on
// purpose: callers tell a failed fetch apart from their own value and runtime errors.
#include <stdexcept>
#include <string>

namespace qfeed {

class QFeedError : public std::runtime_error {
 public:
  explicit QFeedError(const std::string& message) : std::runtime_error(message) {}
};

// The data could not be had: unknown symbol, missing or unreadable file, a provider failure.
class QFeedFetchError : public QFeedError {
 public:
  explicit QFeedFetchError(const std::string& message) : QFeedError(message) {}
};

// The request itself is wrong: a malformed date, a refused symbol, a bad argument.
class QFeedParamError : public QFeedError {
 public:
  explicit QFeedParamError(const std::string& message) : QFeedError(message) {}
};

}  // namespace qfeed
