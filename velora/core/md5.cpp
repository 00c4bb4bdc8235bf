/*
 * Computes an MD5 digest with OpenSSL's one-shot EVP_Digest and writes it as lower-case hex, two
 * characters per byte.
 */
#include "velora/core/md5.hpp"

#include <openssl/evp.h>

#include "velora/core/error.hpp"

namespace velora {

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw RuntimeError("MD5 digest is not available");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first: the byte 0xa5 gives 'a' then '5'.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace velora
