#pragma once
// Checks the data-frame layer against a reference file of computed operations: series `x`
// (and `y`), `cases` of {op, params, on, output}, and a `weekly` block of OHLCV aggregations.
// Shared by the test suite and the frame_golden_check tool.
#include <filesystem>
#include <string>
#include <vector>

namespace velora::frame_golden {

struct CaseResult {
  std::string label;   // op and params, e.g. rolling_mean {"min_periods":1,"window":5}
  bool passed = false;
  std::string detail;  // first mismatch, or the error raised
};

// Tolerance: relative 1e-12 (absolute near zero); missing positions must match exactly.
// A file that cannot be read or parsed is an Error.
std::vector<CaseResult> run_file(const std::filesystem::path& path, double rel_tol = 1e-12);

}  // namespace velora::frame_golden
