// ta_golden_check FILE...: runs every case of the indicator reference files through velora::ta.
// Prints one line per failing case and a closing "N passed, M failed"; exit 0 only if all pass.
#include <cstdio>
#include <exception>

#include "tools/ta_golden.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ta_golden_check FILE...\n");
    return 2;
  }
  int passed = 0, failed = 0;
  for (int i = 1; i < argc; ++i) {
    try {
      const auto report = velora::ta::golden::check_file(argv[i]);
      for (const auto& line : report.failures) std::printf("%s\n", line.c_str());
      passed += report.passed;
      failed += report.failed;
    } catch (const std::exception& e) {
      std::printf("%s: %s\n", argv[i], e.what());
      ++failed;
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
