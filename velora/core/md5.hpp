#pragma once
// MD5 digests (cache keys, not security).
#include <string>
#include <string_view>

namespace velora {

// Lower-case hexadecimal MD5 of the bytes.
std::string md5_hex(std::string_view data);

}  // namespace velora
