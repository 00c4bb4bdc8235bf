/*
 * Checks md5_hex against fixed input and digest pairs, from the empty string to an 80-character
 * input and a string holding a NUL byte.
 */
#include "velora/core/md5.hpp"

#include <gtest/gtest.h>

namespace velora {
namespace {

TEST(Md5, KnownDigests) {
  struct Case {
    std::string input;
    const char* want;
  };
  // The length 3 is passed so that the NUL stays inside the string; built from the literal alone,
  // the string would stop at it.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},  // embedded NUL counts
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace velora
