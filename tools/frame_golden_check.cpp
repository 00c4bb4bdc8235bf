// frame_golden_check FILE...: compares the data-frame layer with reference files of computed
// operations. Prints each mismatching case and a closing "N passed, M failed" line; exits 0
// only when every case passes.
#include <cstdio>
#include <exception>

#include "tools/frame_golden.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  int passed = 0, failed = 0;
  for (int i = 1; i < argc; ++i) {
    try {
      for (const auto& r : velora::frame_golden::run_file(argv[i])) {
        if (r.passed) {
          ++passed;
        } else {
          ++failed;
          std::printf("FAIL %s: %s: %s\n", argv[i], r.label.c_str(), r.detail.c_str());
        }
      }
    } catch (const std::exception& e) {
      ++failed;
      std::printf("FAIL %s: %s\n", argv[i], e.what());
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
