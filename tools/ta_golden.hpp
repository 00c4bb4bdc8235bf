#pragma once
// Checks velora::ta against reference outputs of the indicator library: files holding an input
// table (open, high, low, close, volume) and cases (function name, option names of the C
// interface, the column used, the first bar with a value, full-length outputs with null before
// it). Used by the ta_golden_check tool and by the tests.
#include <filesystem>
#include <string>
#include <vector>

namespace velora::ta::golden {

struct Report {
  int passed = 0;
  int failed = 0;
  std::vector<std::string> failures;  // one line per failing case
};

// Runs every case of one file (gzip or plain JSON). Reals must agree to `rel_tol` relative,
// patterns exactly, warm-up positions exactly. An unreadable file is an OSError / ValueError.
Report check_file(const std::filesystem::path& path, double rel_tol = 1e-9);

}  // namespace velora::ta::golden
