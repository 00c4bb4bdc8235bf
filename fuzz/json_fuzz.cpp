// JSON reading: any input parses or is a ValueError, and what it parses to is written and
// read back equal, compact and indented.
#include "fuzz_check.hpp"
#include "velora/core/error.hpp"
#include "velora/core/json_io.hpp"
#include "velora/core/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json_io = velora::json_io;
  velora::Value v;
  try {
    v = json_io::parse(velora::fuzz::text_of(data, size));
  } catch (const velora::ValueError&) {
    return 0;
  }
  for (const int indent : {-1, 2}) {
    const velora::Value back = json_io::parse(json_io::dump(v, indent));
    FUZZ_CHECK(back == v);
  }
  return 0;
}
