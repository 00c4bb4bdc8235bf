#include "velora/core/ta.hpp"

#include <ta_libc.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "velora/core/error.hpp"

namespace velora::ta {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Where the computation starts and ends within the inputs.
struct Window {
  std::size_t begin;  // first bar with every input present
  std::size_t size;   // input length
  int end;            // last bar, relative to begin
};

Window prepare(std::initializer_list<In> inputs) {
  const std::size_t n = inputs.begin()->size();
  for (const In& in : inputs)
    if (in.size() != n) throw ValueError("input array lengths are different");
  if (n > static_cast<std::size_t>(INT_MAX)) throw ValueError("input arrays are too long");
  for (std::size_t i = 0; i < n; ++i) {
    bool present = true;
    for (const In& in : inputs)
      if (std::isnan(in[i])) {
        present = false;
        break;
      }
    if (present) return {i, n, static_cast<int>(n - i - 1)};
  }
  throw ValueError("inputs are all NaN");
}

// Where the first result goes: after the skipped NaNs and the warm-up (clamped to the end;
// a negative lookback means a bad option, which the call itself reports without writing).
template <class T>
T* first_out(std::vector<T>& out, const Window& w, int lookback) {
  const std::size_t at = lookback < 0 ? w.begin : std::min(w.size, w.begin + lookback);
  return out.data() + at;
}

void check(const char* function, TA_RetCode rc) {
  if (rc != TA_SUCCESS)
    throw ValueError(std::string(function) + " function failed with error code " +
                     std::to_string(static_cast<int>(rc)) + ": " + return_code_text(rc));
}

const double* at(In in, const Window& w) { return in.data() + w.begin; }

// One real input, one period.
template <class Lookback, class Fn>
Reals real_period(const char* name, In real, int period, Lookback lookback, Fn fn) {
  const Window w = prepare({real});
  Reals out(w.size, kNaN);
  int beg = 0, count = 0;
  check(name, fn(0, w.end, at(real, w), period, &beg, &count,
                 first_out(out, w, lookback(period))));
  return out;
}

// High, low, close and one period.
template <class Lookback, class Fn>
Reals hlc_period(const char* name, In high, In low, In close, int period, Lookback lookback,
                 Fn fn) {
  const Window w = prepare({high, low, close});
  Reals out(w.size, kNaN);
  int beg = 0, count = 0;
  check(name, fn(0, w.end, at(high, w), at(low, w), at(close, w), period, &beg, &count,
                 first_out(out, w, lookback(period))));
  return out;
}

template <class Fn>
Signals pattern(const char* name, In open, In high, In low, In close, int lookback, Fn fn) {
  const Window w = prepare({open, high, low, close});
  Signals out(w.size, 0);
  int beg = 0, count = 0;
  check(name, fn(0, w.end, at(open, w), at(high, w), at(low, w), at(close, w), &beg, &count,
                 first_out(out, w, lookback)));
  return out;
}

}  // namespace

std::string return_code_text(int code) {
  switch (code) {
    case TA_SUCCESS: return "Success";
    case TA_LIB_NOT_INITIALIZE: return "Library Not Initialized (TA_LIB_NOT_INITIALIZE)";
    case TA_BAD_PARAM: return "Bad Parameter (TA_BAD_PARAM)";
    case TA_ALLOC_ERR: return "Allocation Error (TA_ALLOC_ERR)";
    case TA_GROUP_NOT_FOUND: return "Group Not Found (TA_GROUP_NOT_FOUND)";
    case TA_FUNC_NOT_FOUND: return "Function Not Found (TA_FUNC_NOT_FOUND)";
    case TA_INVALID_HANDLE: return "Invalid Handle (TA_INVALID_HANDLE)";
    case TA_INVALID_PARAM_HOLDER: return "Invalid Parameter Holder (TA_INVALID_PARAM_HOLDER)";
    case TA_INVALID_PARAM_HOLDER_TYPE:
      return "Invalid Parameter Holder Type (TA_INVALID_PARAM_HOLDER_TYPE)";
    case TA_INVALID_PARAM_FUNCTION:
      return "Invalid Parameter Function (TA_INVALID_PARAM_FUNCTION)";
    case TA_INPUT_NOT_ALL_INITIALIZE:
      return "Input Not All Initialized (TA_INPUT_NOT_ALL_INITIALIZE)";
    case TA_OUTPUT_NOT_ALL_INITIALIZE:
      return "Output Not All Initialized (TA_OUTPUT_NOT_ALL_INITIALIZE)";
    case TA_OUT_OF_RANGE_START_INDEX:
      return "Out-of-Range Start Index (TA_OUT_OF_RANGE_START_INDEX)";
    case TA_OUT_OF_RANGE_END_INDEX: return "Out-of-Range End Index (TA_OUT_OF_RANGE_END_INDEX)";
    case TA_INVALID_LIST_TYPE: return "Invalid List Type (TA_INVALID_LIST_TYPE)";
    case TA_BAD_OBJECT: return "Bad Object (TA_BAD_OBJECT)";
    case TA_NOT_SUPPORTED: return "Not Supported (TA_NOT_SUPPORTED)";
    case TA_INTERNAL_ERROR: return "Internal Error (TA_INTERNAL_ERROR)";
    default: return "Unknown Error (TA_UNKNOWN_ERR)";
  }
}

Reals SMA(In real, int timeperiod) {
  return real_period("TA_SMA", real, timeperiod, TA_SMA_Lookback, TA_SMA);
}
Reals EMA(In real, int timeperiod) {
  return real_period("TA_EMA", real, timeperiod, TA_EMA_Lookback, TA_EMA);
}
Reals KAMA(In real, int timeperiod) {
  return real_period("TA_KAMA", real, timeperiod, TA_KAMA_Lookback, TA_KAMA);
}
Reals RSI(In real, int timeperiod) {
  return real_period("TA_RSI", real, timeperiod, TA_RSI_Lookback, TA_RSI);
}
Reals LINEARREG_SLOPE(In real, int timeperiod) {
  return real_period("TA_LINEARREG_SLOPE", real, timeperiod, TA_LINEARREG_SLOPE_Lookback,
                     TA_LINEARREG_SLOPE);
}

BbandsResult BBANDS(In real, const BbandsParams& p) {
  const Window w = prepare({real});
  BbandsResult r{Reals(w.size, kNaN), Reals(w.size, kNaN), Reals(w.size, kNaN)};
  const auto type = static_cast<TA_MAType>(p.matype);
  const int lb = TA_BBANDS_Lookback(p.timeperiod, p.nbdevup, p.nbdevdn, type);
  int beg = 0, count = 0;
  check("TA_BBANDS", TA_BBANDS(0, w.end, at(real, w), p.timeperiod, p.nbdevup, p.nbdevdn, type,
                               &beg, &count, first_out(r.upper, w, lb),
                               first_out(r.middle, w, lb), first_out(r.lower, w, lb)));
  return r;
}

MacdResult MACD(In real, const MacdParams& p) {
  const Window w = prepare({real});
  MacdResult r{Reals(w.size, kNaN), Reals(w.size, kNaN), Reals(w.size, kNaN)};
  const int lb = TA_MACD_Lookback(p.fastperiod, p.slowperiod, p.signalperiod);
  int beg = 0, count = 0;
  check("TA_MACD", TA_MACD(0, w.end, at(real, w), p.fastperiod, p.slowperiod, p.signalperiod,
                           &beg, &count, first_out(r.macd, w, lb), first_out(r.signal, w, lb),
                           first_out(r.hist, w, lb)));
  return r;
}

StochResult STOCH(In high, In low, In close, const StochParams& p) {
  const Window w = prepare({high, low, close});
  StochResult r{Reals(w.size, kNaN), Reals(w.size, kNaN)};
  const auto k_type = static_cast<TA_MAType>(p.slowk_matype);
  const auto d_type = static_cast<TA_MAType>(p.slowd_matype);
  const int lb =
      TA_STOCH_Lookback(p.fastk_period, p.slowk_period, k_type, p.slowd_period, d_type);
  int beg = 0, count = 0;
  check("TA_STOCH", TA_STOCH(0, w.end, at(high, w), at(low, w), at(close, w), p.fastk_period,
                             p.slowk_period, k_type, p.slowd_period, d_type, &beg, &count,
                             first_out(r.slowk, w, lb), first_out(r.slowd, w, lb)));
  return r;
}

Reals ATR(In high, In low, In close, int timeperiod) {
  return hlc_period("TA_ATR", high, low, close, timeperiod, TA_ATR_Lookback, TA_ATR);
}
Reals ADX(In high, In low, In close, int timeperiod) {
  return hlc_period("TA_ADX", high, low, close, timeperiod, TA_ADX_Lookback, TA_ADX);
}
Reals PLUS_DI(In high, In low, In close, int timeperiod) {
  return hlc_period("TA_PLUS_DI", high, low, close, timeperiod, TA_PLUS_DI_Lookback, TA_PLUS_DI);
}
Reals MINUS_DI(In high, In low, In close, int timeperiod) {
  return hlc_period("TA_MINUS_DI", high, low, close, timeperiod, TA_MINUS_DI_Lookback,
                    TA_MINUS_DI);
}
Reals CCI(In high, In low, In close, int timeperiod) {
  return hlc_period("TA_CCI", high, low, close, timeperiod, TA_CCI_Lookback, TA_CCI);
}

Reals MFI(In high, In low, In close, In volume, int timeperiod) {
  const Window w = prepare({high, low, close, volume});
  Reals out(w.size, kNaN);
  int beg = 0, count = 0;
  check("TA_MFI", TA_MFI(0, w.end, at(high, w), at(low, w), at(close, w), at(volume, w),
                         timeperiod, &beg, &count,
                         first_out(out, w, TA_MFI_Lookback(timeperiod))));
  return out;
}

#define VELORA_PATTERN(NAME)                                                                \
  Signals NAME(In open, In high, In low, In close) {                                       \
    return pattern("TA_" #NAME, open, high, low, close, TA_##NAME##_Lookback(), TA_##NAME); \
  }
#define VELORA_PATTERN_PEN(NAME)                                                            \
  Signals NAME(In open, In high, In low, In close, double penetration) {                   \
    return pattern("TA_" #NAME, open, high, low, close, TA_##NAME##_Lookback(penetration),  \
                   [penetration](int s, int e, const double* o, const double* h,           \
                                 const double* l, const double* c, int* b, int* n, int* out) { \
                     return TA_##NAME(s, e, o, h, l, c, penetration, b, n, out);           \
                   });                                                                      \
  }

VELORA_PATTERN(CDL3BLACKCROWS)
VELORA_PATTERN(CDL3INSIDE)
VELORA_PATTERN(CDL3OUTSIDE)
VELORA_PATTERN(CDL3STARSINSOUTH)
VELORA_PATTERN(CDL3WHITESOLDIERS)
VELORA_PATTERN_PEN(CDLABANDONEDBABY)
VELORA_PATTERN_PEN(CDLDARKCLOUDCOVER)
VELORA_PATTERN(CDLDRAGONFLYDOJI)
VELORA_PATTERN(CDLENGULFING)
VELORA_PATTERN_PEN(CDLEVENINGDOJISTAR)
VELORA_PATTERN_PEN(CDLEVENINGSTAR)
VELORA_PATTERN(CDLGRAVESTONEDOJI)
VELORA_PATTERN(CDLHAMMER)
VELORA_PATTERN(CDLHANGINGMAN)
VELORA_PATTERN(CDLHARAMI)
VELORA_PATTERN(CDLHARAMICROSS)
VELORA_PATTERN(CDLINVERTEDHAMMER)
VELORA_PATTERN(CDLKICKING)
VELORA_PATTERN(CDLLADDERBOTTOM)
VELORA_PATTERN(CDLMATCHINGLOW)
VELORA_PATTERN_PEN(CDLMORNINGDOJISTAR)
VELORA_PATTERN_PEN(CDLMORNINGSTAR)
VELORA_PATTERN(CDLPIERCING)
VELORA_PATTERN(CDLSHOOTINGSTAR)
VELORA_PATTERN(CDLTAKURI)
VELORA_PATTERN(CDLUNIQUE3RIVER)
#undef VELORA_PATTERN
#undef VELORA_PATTERN_PEN

}  // namespace velora::ta
