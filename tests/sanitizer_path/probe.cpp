// Compiled by check.cmake for syntax only, never linked: it stops unless the translation unit
// takes the sanitizer path exactly as EXPECTED says, and both forms of the markers must parse.
#include "velora/core/forced_inlining.inc"

#if VELORA_SANITIZER_PATH != EXPECTED
#error "the sanitizer path does not follow the compiler's sanitizer flags"
#endif

VELORA_FORCE_INLINE int twice(int x) { return 2 * x; }

int sum_of_twice(const int* v) {
  int s = 0;
VELORA_UNROLL(4)
  for (int i = 0; i < 4; ++i) s += twice(v[i]);
  return s;
}
