/*
 * Pins down the error hierarchy: KeyError's quoted message and bare key, KeyError and IndexError
 * as siblings under LookupError, and every kind deriving from Error without the kinds catching one
 * another.
 */
#include "velora/core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace velora {
namespace {

TEST(Errors, KeyErrorQuotesTheKey) {
  KeyError e("df");
  // what() wraps the key in single quotes, while key() returns it bare.
  EXPECT_STREQ(e.what(), "'df'");
  EXPECT_EQ(e.key(), "df");
  // A detail says where the key was looked for; the key stays bare and quoted first.
  KeyError detailed("date", "the table has columns Date, Close");
  EXPECT_STREQ(detailed.what(), "'date': the table has columns Date, Close");
  EXPECT_EQ(detailed.key(), "date");
}

TEST(Errors, LookupCatchesKeyAndIndexButTheyAreSiblings) {
  // Returns true only when the thrown error is caught as a LookupError.
  auto lookup_catches = [](auto thrower) {
    try {
      thrower();
    } catch (const LookupError&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(lookup_catches([] { throw KeyError("close"); }));
  EXPECT_TRUE(lookup_catches([] { throw IndexError("index out of range"); }));
  static_assert(!std::is_base_of_v<KeyError, IndexError>);
  static_assert(!std::is_base_of_v<IndexError, KeyError>);
  // The KeyError handler comes first, so an IndexError that reaches the second handler shows the
  // two do not catch each other.
  try {
    throw IndexError("i");
  } catch (const KeyError&) {
    FAIL() << "an IndexError is not a KeyError";
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "i");
  }
}

TEST(Errors, OneHierarchyUnderError) {
  static_assert(std::is_base_of_v<std::runtime_error, Error>);
  static_assert(std::is_base_of_v<Error, ValueError>);
  static_assert(std::is_base_of_v<Error, TypeError>);
  static_assert(std::is_base_of_v<Error, RuntimeError>);
  static_assert(std::is_base_of_v<Error, ImportError>);
  static_assert(std::is_base_of_v<Error, AttributeError>);
  static_assert(std::is_base_of_v<Error, ZeroDivisionError>);
  static_assert(std::is_base_of_v<OSError, FileNotFoundError>);
  // TypeError and LookupError are not ValueErrors, so a ValueError handler lets them pass.
  static_assert(!std::is_base_of_v<ValueError, TypeError>);
  static_assert(!std::is_base_of_v<ValueError, LookupError>);
  try {
    throw FileNotFoundError("No such file or directory: 'x.yaml'");
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory: 'x.yaml'");
  }
  try {
    // The ValueError handler must be skipped, since ZeroDivisionError derives only from Error.
    throw ZeroDivisionError("division by zero");
  } catch (const ValueError&) {
    FAIL() << "kinds must not catch each other";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "division by zero");
  }
}

}  // namespace
}  // namespace velora
