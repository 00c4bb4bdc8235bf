#pragma once
// The exception kinds of the library. Catch sites catch exactly the kinds they mean.
#include <stdexcept>
#include <string>

namespace velora {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public Error {
 public:
  using Error::Error;
};

class TypeError : public Error {
 public:
  using Error::Error;
};

class LookupError : public Error {
 public:
  using Error::Error;
};

// what() quotes the key, as in 'df'; a detail saying where the key was looked for follows it
// after a colon ("'date': the table has columns Date, Open, ..."). key() is the bare key.
class KeyError : public LookupError {
 public:
  explicit KeyError(const std::string& key) : LookupError("'" + key + "'"), key_(key) {}
  KeyError(const std::string& key, const std::string& detail) : LookupError("'" + key + "': " + detail), key_(key) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

class IndexError : public LookupError {
 public:
  using LookupError::LookupError;
};

class RuntimeError : public Error {
 public:
  using Error::Error;
};

class OSError : public Error {
 public:
  using Error::Error;
};

class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};

class ImportError : public Error {
 public:
  using Error::Error;
};

class AttributeError : public Error {
 public:
  using Error::Error;
};

class ZeroDivisionError : public Error {
 public:
  using Error::Error;
};

}  // namespace velora
