#pragma once
// Shared pieces of the indicator sources: option checks and the library's zero tests.
// The arithmetic of every function keeps the reference library's order of operations, so that
// results agree with it to the last bit rather than merely to a tolerance.
#include <cmath>
#include <optional>
#include <type_traits>

#include "ta_libc.h"

namespace velora_ta {

constexpr int kMaxPeriod = 100000;

// "Zero" as the reference library tests it: inside +-1e-14. (Its older releases used 1e-8,
// which turns RSI, the DI family, KAMA's efficiency and the band width into zeros on prices
// below about a cent.)
constexpr double kEpsilon = 0.00000000000001;
inline bool is_zero(double v) { return -kEpsilon < v && v < kEpsilon; }
inline bool is_zero_or_neg(double v) { return v < kEpsilon; }

// How every function takes an option, in one place: the marker (TA_INTEGER_DEFAULT, or
// TA_REAL_DEFAULT for a real option) stands for the option's default, any other value must lie
// in [lo, hi]. The value to use is handed back, never written into the argument: a helper that
// settled a copy of the argument once left its caller computing with the marker itself.
template <class T>
struct Option {
  T fallback;
  T lo;
  T hi;

  // The value to use; nothing for a value out of range (TA_BAD_PARAM, -1 from _Lookback).
  [[nodiscard]] constexpr std::optional<T> operator()(T value) const {
    if (value == marker()) return fallback;
    if (value >= lo && value <= hi) return value;  // and never NaN
    return std::nullopt;
  }

  static constexpr T marker() {
    if constexpr (std::is_floating_point_v<T>)
      return TA_REAL_DEFAULT;
    else
      return static_cast<T>(TA_INTEGER_DEFAULT);
  }
};

constexpr Option<int> period_option(int fallback, int lo) { return {fallback, lo, kMaxPeriod}; }
// The moving-average type: every type is accepted, SMA by default (most are not computed).
constexpr Option<TA_MAType> kMATypeOption{TA_MAType_SMA, TA_MAType_SMA, TA_MAType_T3};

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
