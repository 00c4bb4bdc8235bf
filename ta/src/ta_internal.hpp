#pragma once
// Shared pieces of the indicator sources: option checks and the library's zero tests.
// The arithmetic of every function keeps the reference library's order of operations, so that
// results agree with it to the last bit rather than merely to a tolerance.
#include <cmath>

#include "ta_libc.h"

namespace velora_ta {

constexpr int kMaxPeriod = 100000;

// "Zero" as the reference library tests it: inside +-1e-14. (Its older releases used 1e-8,
// which turns RSI, the DI family, KAMA's efficiency and the band width into zeros on prices
// below about a cent.)
constexpr double kEpsilon = 0.00000000000001;
inline bool is_zero(double v) { return -kEpsilon < v && v < kEpsilon; }
inline bool is_zero_or_neg(double v) { return v < kEpsilon; }

// Applies the default and checks the range; false means TA_BAD_PARAM.
inline bool int_option(int& value, int fallback, int lo, int hi = kMaxPeriod) {
  if (value == TA_INTEGER_DEFAULT) {
    value = fallback;
    return true;
  }
  return value >= lo && value <= hi;
}

inline bool real_option(double& value, double fallback, double lo, double hi) {
  if (value == TA_REAL_DEFAULT) {
    value = fallback;
    return true;
  }
  return value >= lo && value <= hi;
}

inline bool ma_type_option(TA_MAType& type) {
  if (static_cast<int>(type) == TA_INTEGER_DEFAULT) {
    type = TA_MAType_SMA;
    return true;
  }
  return static_cast<int>(type) >= 0 && static_cast<int>(type) <= 8;
}

// The index checks every function makes before its options.
inline TA_RetCode check_range(int startIdx, int endIdx) {
  if (startIdx < 0) return TA_OUT_OF_RANGE_START_INDEX;
  if (endIdx < 0 || endIdx < startIdx) return TA_OUT_OF_RANGE_END_INDEX;
  return TA_SUCCESS;
}

inline TA_RetCode empty_result(int* outBegIdx, int* outNBElement) {
  *outBegIdx = 0;
  *outNBElement = 0;
  return TA_SUCCESS;
}

// Moving averages used inside other functions (SMA and EMA computed; the rest unsupported).
int ma_lookback(int period, TA_MAType type);
TA_RetCode ma(int startIdx, int endIdx, const double* in, int period, TA_MAType type,
              int* outBegIdx, int* outNBElement, double* out);
// EMA with an explicit smoothing factor, seeded by the simple average of its first window.
TA_RetCode ema_k(int startIdx, int endIdx, const double* in, int period, double k,
                 int* outBegIdx, int* outNBElement, double* out);

}  // namespace velora_ta
