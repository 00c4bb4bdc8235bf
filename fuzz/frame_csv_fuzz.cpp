// Frame CSV reading: any input reads or is one of the library's errors (a missing date
// column is a KeyError), and a frame written as CSV reads back to the same CSV.
#include "fuzz_check.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velora::Frame;
  std::string written;
  try {
    const Frame f = Frame::from_csv_text(velora::fuzz::text_of(data, size));
    written = f.to_csv();
    (void)f.drop_nat().sort_index();
  } catch (const velora::Error&) {
    return 0;
  }
  const Frame again = Frame::from_csv_text(written);
  FUZZ_CHECK(again.to_csv() == written);
  return 0;
}
