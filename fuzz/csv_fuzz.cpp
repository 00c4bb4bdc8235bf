// CSV reading: any input parses or is a ValueError, and what it parses to is written and
// read back unchanged, in every write form.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "velora/core/csv.hpp"
#include "velora/core/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace csv = velora::csv;
  csv::Table table;
  try {
    table = csv::parse(velora::fuzz::text_of(data, size));
  } catch (const velora::ValueError&) {
    return 0;
  }
  for (const bool bom : {false, true}) {
    for (const char* line_end : {"\n", "\r\n"}) {
      const csv::Table back = csv::parse(csv::format(table, {bom, line_end}));
      FUZZ_CHECK(back.header == table.header);
      FUZZ_CHECK(back.rows == table.rows);
    }
  }
  (void)csv::first_repeat(table.header);
  for (const auto& row : table.rows) {
    for (const auto& cell : row) {
      double v = 0.0;
      (void)csv::parse_double(cell, v);
    }
  }
  return 0;
}
