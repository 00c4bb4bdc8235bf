/*
 * Wraps the TA-Lib C functions so each indicator takes inputs of equal length, skips the leading
 * bars where any input is NaN and returns results aligned bar for bar with the inputs. Every call
 * runs prepare to find that first complete bar, takes the library's lookback for the warm-up,
 * points the library's output at the slot its first result belongs in, and turns a failing return
 * code into a ValueError through check. Returned vectors start as NaN (or 0 for pattern signals),
 * caller arrays get NaN filled around what was written, and several outputs of one call share a
 * Block. Candlestick patterns can be asked for only their last bars.
 */
#include "velora/core/ta.hpp"

#include <ta_libc.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>

#include "velora/core/error.hpp"

namespace velora::ta {
namespace {

// The mark for a bar with no result; returned vectors start filled with it, so only the library's
// results need writing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Where the computation starts and ends within the inputs.
struct Window {
  // The library's input pointers are shifted by this, so its index 0 is this bar.
  std::size_t begin;  // first bar with every input present
  // The length shared by all inputs and every output.
  std::size_t size;   // input length
  // The library's endIdx: with 10 bars and begin 3 it is 10 - 3 - 1 = 6, so the shifted range 0..6
  // covers input bars 3..9.
  int end;            // last bar, relative to begin
};

// Dereferences the first input, so at least one must be given. Only leading NaN bars are skipped:
// a NaN after begin reaches the library as it is. Zero-length inputs never enter the loop and
// throw the all-NaN error.
Window prepare(std::initializer_list<In> inputs) {
  const std::size_t n = inputs.begin()->size();
  for (const In& in : inputs)
    if (in.size() != n) throw ValueError("input array lengths are different");
  // The window's end and the library's indices are ints, so n - i - 1 must fit one.
  if (n > static_cast<std::size_t>(INT_MAX)) throw ValueError("input arrays are too long");
  for (std::size_t i = 0; i < n; ++i) {
    bool present = true;
    for (const In& in : inputs)
      if (std::isnan(in[i])) {
        present = false;
        break;
      }
    // For n = 10 where bars 0..2 each hold a NaN in some input, this gives {3, 10, 6}.
    if (present) return {i, n, static_cast<int>(n - i - 1)};
  }
  throw ValueError("inputs are all NaN");
}

// Where the first result goes: after the skipped NaNs and the warm-up (clamped to the end;
// a negative lookback means a bad option, which the call itself reports without writing).
std::size_t first_at(const Window& w, int lookback) {
  // With begin 3 and lookback 5 the first result goes to bar 8; with only 6 bars it clamps to 6,
  // one past the last element.
  return lookback < 0 ? w.begin : std::min(w.size, w.begin + lookback);
}

// For returned vectors: the address where the library should write its first result.
template <class T>
T* first_out(std::vector<T>& out, const Window& w, int lookback) {
  return out.data() + first_at(w, lookback);
}

// The same for a caller's span, which has the input length through check_outputs or a Block of
// that size.
double* first_out(Out out, const Window& w, int lookback) {
  return out.data() + first_at(w, lookback);
}

// Caller-provided outputs must be as long as the inputs.
void check_outputs(const Window& w, std::initializer_list<Out> outs) {
  // Runs before the library call, so a wrong-length output throws with nothing written to any
  // output.
  for (const Out& out : outs)
    if (out.size() != w.size) throw ValueError("output array lengths are different");
}

// NaN where the call wrote nothing: the skipped bars and the warm-up (and, were the library
// ever to give fewer results than the bars left, the end).
void fill_missing(const Window& w, int lookback, int count, std::initializer_list<Out> outs) {
  // The same first slot the output pointer was given, so the NaN fill ends exactly where the
  // library began writing.
  const std::size_t first = first_at(w, lookback);
  // Example: size 10, begin 3, lookback 5, count 2 gives first 8 and last 10, so bars 0..7 become
  // NaN and nothing after is touched. first never exceeds size, so last >= first and both fills
  // are valid ranges.
  const std::size_t last = std::min(w.size, first + static_cast<std::size_t>(count));
  for (const Out& out : outs) {
    std::fill(out.begin(), out.begin() + first, kNaN);
    std::fill(out.begin() + last, out.end(), kNaN);
  }
}

// K outputs of n values in one allocation, left unwritten until the call fills them.
template <int K>
class Block {
 public:
  // make_shared_for_overwrite leaves the K * n doubles uninitialised: each slice must be fully
  // written by the library call plus fill_missing before column() hands it out.
  explicit Block(std::size_t n)
      : n_(n), values_(std::make_shared_for_overwrite<double[]>(K * n)) {}
  // Slice k starts at k * n, so with n = 4 slice 2 covers elements 8..11.
  Out out(int k) { return {values_.get() + k * n_, n_}; }
  // Uses shared_ptr's aliasing constructor: the Column points at slice k but shares ownership of
  // the whole block, which is freed only when the last of the K columns is gone.
  Column column(int k) const {
    return Column(std::shared_ptr<const double[]>(values_, values_.get() + k * n_), n_);
  }

 private:
  std::size_t n_;
  std::shared_ptr<double[]> values_;
};

// The message joins the function name, the numeric code and return_code_text for that code.
void check(const char* function, TA_RetCode rc) {
  if (rc != TA_SUCCESS)
    throw ValueError(std::string(function) + " function failed with error code " +
                     std::to_string(static_cast<int>(rc)) + ": " + return_code_text(rc));
}

// Shifts an input past its leading NaN bars, matching the 0..end range prepare computed.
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

// The same into a caller's array: NaN where the call wrote nothing.
template <class Lookback, class Fn>
void real_period_into(const char* name, In real, int period, Lookback lookback, Fn fn, Out out) {
  const Window w = prepare({real});
  check_outputs(w, {out});
  const int lb = lookback(period);
  int beg = 0, count = 0;
  check(name, fn(0, w.end, at(real, w), period, &beg, &count, first_out(out, w, lb)));
  fill_missing(w, lb, count, {out});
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

// The caller-array form of hlc_period, with NaN filled around the written results.
template <class Lookback, class Fn>
void hlc_period_into(const char* name, In high, In low, In close, int period, Lookback lookback,
                     Fn fn, Out out) {
  const Window w = prepare({high, low, close});
  check_outputs(w, {out});
  const int lb = lookback(period);
  int beg = 0, count = 0;
  check(name, fn(0, w.end, at(high, w), at(low, w), at(close, w), period, &beg, &count,
                 first_out(out, w, lb)));
  fill_missing(w, lb, count, {out});
}

// Patterns asked from bar `from` of the inputs on: that bar within the window (fromIdx), and
// where the outputs written from it begin.
struct Tail {
  // Bar `from` relative to the window's begin, passed to the library as its from index; 0 when
  // `from` is at or before begin.
  int from;
  // Absolute index in the outputs where the library's first written value goes.
  std::size_t first;
};
// Example with 10 bars, begin 2, lookback 3: from 7 gives rel 5 and first max(5, 7) = 7; from 1
// gives rel 0 and first max(5, 2) = 5; from 12 is clamped to 10, giving rel 8 and first 10, one
// past the end.
Tail tail_of(const Window& w, int lookback, std::size_t from) {
  const int rel = from > w.begin ? static_cast<int>(std::min(from, w.size) - w.begin) : 0;
  return {rel, std::max(first_at(w, lookback), w.begin + static_cast<std::size_t>(rel))};
}

// A pattern's outputs from bar `from` of the inputs on (0: all of them); fn is the library's
// TA_<NAME>_From with the options bound.
template <class Fn>
Signals pattern(const char* name, In open, In high, In low, In close, int lookback, std::size_t from, Fn fn) {
  // Signals start at 0, so bars before the tail, skipped NaN bars and the warm-up read as no
  // pattern; the library's results are written from t.first on.
  const Window w = prepare({open, high, low, close});
  const Tail t = tail_of(w, lookback, from);
  Signals out(w.size, 0);
  int beg = 0, count = 0;
  check(name, fn(0, w.end, t.from, at(open, w), at(high, w), at(low, w), at(close, w), &beg, &count,
                 out.data() + t.first));
  return out;
}

// Two patterns' outputs from one walk, as pattern() gives each; fn is the library's
// TA_<FIRST>_<SECOND>_From with the options bound.
template <class Fn>
SignalPair pattern_pair(const char* name, In open, In high, In low, In close, int lookback, std::size_t from,
                        Fn fn) {
  // Both outputs share one window, tail and lookback, which the pair macros take from the first
  // pattern of the pair; the pair forms exist only with a LastBars argument.
  const Window w = prepare({open, high, low, close});
  const Tail t = tail_of(w, lookback, from);
  SignalPair out{Signals(w.size, 0), Signals(w.size, 0)};
  int beg = 0, count = 0;
  check(name, fn(0, w.end, t.from, at(open, w), at(high, w), at(low, w), at(close, w), &beg, &count,
                 out.first.data() + t.first, out.second.data() + t.first));
  return out;
}

// Turns a count of last bars into the bar to start from: 100 bars with last 20 gives 80; a count
// of at least the size, as SIZE_MAX, gives 0, the whole series.
std::size_t last_bars_from(In close, LastBars last) {
  return close.size() > last.bars ? close.size() - last.bars : 0;
}

}  // namespace

// Maps the library's return codes to readable text for check's messages; any code not listed reads
// as an unknown error.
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

// Single-input indicators pass the library's lookback and function to real_period, which presets
// NaN and places the first result after the warm-up.
Reals SMA(In real, int timeperiod) {
  return real_period("TA_SMA", real, timeperiod, TA_SMA_Lookback, TA_SMA);
}
Reals EMA(In real, int timeperiod) {
  return real_period("TA_EMA", real, timeperiod, TA_EMA_Lookback, TA_EMA);
}
// The Out forms write into a caller's array of the input length and fill NaN where the library
// wrote nothing.
void SMA(In real, int timeperiod, Out out) {
  real_period_into("TA_SMA", real, timeperiod, TA_SMA_Lookback, TA_SMA, out);
}
void EMA(In real, int timeperiod, Out out) {
  real_period_into("TA_EMA", real, timeperiod, TA_EMA_Lookback, TA_EMA, out);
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

// The lookback depends on every option, including the moving-average type cast from p.matype, and
// all three bands start at the same slot and get the same NaN fill.
void BBANDS(In real, const BbandsParams& p, Out upper, Out middle, Out lower) {
  const Window w = prepare({real});
  check_outputs(w, {upper, middle, lower});
  const auto type = static_cast<TA_MAType>(p.matype);
  const int lb = TA_BBANDS_Lookback(p.timeperiod, p.nbdevup, p.nbdevdn, type);
  int beg = 0, count = 0;
  check("TA_BBANDS", TA_BBANDS(0, w.end, at(real, w), p.timeperiod, p.nbdevup, p.nbdevdn, type,
                               &beg, &count, first_out(upper, w, lb), first_out(middle, w, lb),
                               first_out(lower, w, lb)));
  fill_missing(w, lb, count, {upper, middle, lower});
}

// The Block is sized from the input, so its slices pass check_outputs; the three returned columns
// share that one allocation.
BbandsResult BBANDS(In real, const BbandsParams& p) {
  Block<3> b(real.size());
  BBANDS(real, p, b.out(0), b.out(1), b.out(2));
  return {b.column(0), b.column(1), b.column(2)};
}

// As BBANDS, with the lookback taken from the three periods together.
void MACD(In real, const MacdParams& p, Out macd, Out signal, Out hist) {
  const Window w = prepare({real});
  check_outputs(w, {macd, signal, hist});
  const int lb = TA_MACD_Lookback(p.fastperiod, p.slowperiod, p.signalperiod);
  int beg = 0, count = 0;
  check("TA_MACD", TA_MACD(0, w.end, at(real, w), p.fastperiod, p.slowperiod, p.signalperiod,
                           &beg, &count, first_out(macd, w, lb), first_out(signal, w, lb),
                           first_out(hist, w, lb)));
  fill_missing(w, lb, count, {macd, signal, hist});
}

// The returning form, built on a Block as BBANDS does.
MacdResult MACD(In real, const MacdParams& p) {
  Block<3> b(real.size());
  MACD(real, p, b.out(0), b.out(1), b.out(2));
  return {b.column(0), b.column(1), b.column(2)};
}

// Both moving-average types feed the lookback as well as the call, so changing either shifts where
// slowk and slowd start.
void STOCH(In high, In low, In close, const StochParams& p, Out slowk, Out slowd) {
  const Window w = prepare({high, low, close});
  check_outputs(w, {slowk, slowd});
  const auto k_type = static_cast<TA_MAType>(p.slowk_matype);
  const auto d_type = static_cast<TA_MAType>(p.slowd_matype);
  const int lb =
      TA_STOCH_Lookback(p.fastk_period, p.slowk_period, k_type, p.slowd_period, d_type);
  int beg = 0, count = 0;
  check("TA_STOCH", TA_STOCH(0, w.end, at(high, w), at(low, w), at(close, w), p.fastk_period,
                             p.slowk_period, k_type, p.slowd_period, d_type, &beg, &count,
                             first_out(slowk, w, lb), first_out(slowd, w, lb)));
  fill_missing(w, lb, count, {slowk, slowd});
}

// Sized from close; should high or low differ in length, prepare throws before the block is
// written.
StochResult STOCH(In high, In low, In close, const StochParams& p) {
  Block<2> b(close.size());
  STOCH(high, low, close, p, b.out(0), b.out(1));
  return {b.column(0), b.column(1)};
}

// ATR has both a returning and a caller-array form, through the high-low-close helpers.
Reals ATR(In high, In low, In close, int timeperiod) {
  return hlc_period("TA_ATR", high, low, close, timeperiod, TA_ATR_Lookback, TA_ATR);
}
void ATR(In high, In low, In close, int timeperiod, Out out) {
  hlc_period_into("TA_ATR", high, low, close, timeperiod, TA_ATR_Lookback, TA_ATR, out);
}
// One library call fills both series; each is placed by the lookback of its own period, and the
// reported begin and count pairs are not needed because both vectors start as NaN.
RealsPair ATR_PAIR(In high, In low, In close, int period1, int period2) {
  const Window w = prepare({high, low, close});
  RealsPair r{Reals(w.size, kNaN), Reals(w.size, kNaN)};
  int beg1 = 0, count1 = 0, beg2 = 0, count2 = 0;
  check("TA_ATR_PAIR",
        TA_ATR_PAIR(0, w.end, at(high, w), at(low, w), at(close, w), period1, period2, &beg1, &count1,
                    first_out(r.first, w, TA_ATR_Lookback(period1)), &beg2, &count2,
                    first_out(r.second, w, TA_ATR_Lookback(period2))));
  return r;
}
Reals ADX(In high, In low, In close, int timeperiod) {
  return hlc_period("TA_ADX", high, low, close, timeperiod, TA_ADX_Lookback, TA_ADX);
}
// The Block's slices go straight to the library, so they have the input length without
// check_outputs; fill_missing then covers the bars it did not write, which
// make_shared_for_overwrite left uninitialised. All three outputs share the ADX lookback. If
// prepare throws, the block is freed unused.
AdxDiResult ADX_DI(In high, In low, In close, int timeperiod) {
  Block<3> b(close.size());
  const Window w = prepare({high, low, close});
  const int lb = TA_ADX_Lookback(timeperiod);
  int beg = 0, count = 0;
  check("TA_ADX_DI", TA_ADX_DI(0, w.end, at(high, w), at(low, w), at(close, w), timeperiod, &beg, &count,
                               first_out(b.out(0), w, lb), first_out(b.out(1), w, lb), first_out(b.out(2), w, lb)));
  fill_missing(w, lb, count, {b.out(0), b.out(1), b.out(2)});
  return {b.column(0), b.column(1), b.column(2)};
}
// Each direction indicator uses its own lookback function.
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

// Volume joins the window, so the first result needs a bar where all four inputs are present, plus
// the MFI warm-up.
Reals MFI(In high, In low, In close, In volume, int timeperiod) {
  const Window w = prepare({high, low, close, volume});
  Reals out(w.size, kNaN);
  int beg = 0, count = 0;
  check("TA_MFI", TA_MFI(0, w.end, at(high, w), at(low, w), at(close, w), at(volume, w),
                         timeperiod, &beg, &count,
                         first_out(out, w, TA_MFI_Lookback(timeperiod))));
  return out;
}

// Each pattern name gets two overloads: without LastBars it passes SIZE_MAX, which last_bars_from
// turns into 0, the whole series. The name must match both a TA_<NAME>_Lookback taking no
// arguments and a TA_<NAME>_From.
#define VELORA_PATTERN(NAME)                                                                     \
  Signals NAME(In open, In high, In low, In close) {                                             \
    return NAME(open, high, low, close, LastBars{SIZE_MAX});                                     \
  }                                                                                              \
  Signals NAME(In open, In high, In low, In close, LastBars last) {                              \
    return pattern("TA_" #NAME, open, high, low, close, TA_##NAME##_Lookback(),                   \
                   last_bars_from(close, last), TA_##NAME##_From);                                \
  }
// Penetration changes the lookback, and is bound into a lambda so pattern() can call every _From
// function with the same argument list.
#define VELORA_PATTERN_PEN(NAME)                                                                 \
  Signals NAME(In open, In high, In low, In close, double penetration) {                        \
    return NAME(open, high, low, close, LastBars{SIZE_MAX}, penetration);                        \
  }                                                                                              \
  Signals NAME(In open, In high, In low, In close, LastBars last, double penetration) {          \
    return pattern("TA_" #NAME, open, high, low, close, TA_##NAME##_Lookback(penetration),       \
                   last_bars_from(close, last),                                                  \
                   [penetration](int s, int e, int f, const double* o, const double* h,          \
                                 const double* l, const double* c, int* b, int* n, int* out) {   \
                     return TA_##NAME##_From(s, e, f, o, h, l, c, penetration, b, n, out);       \
                   });                                                                           \
  }

// Each entry defines the two overloads of one pattern; the PEN entries also take a penetration.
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

#define VELORA_PATTERN_PAIR(NAME, FIRST)                                                        \
  SignalPair NAME(In open, In high, In low, In close, LastBars last) {                           \
    return pattern_pair("TA_" #NAME, open, high, low, close, TA_##FIRST##_Lookback(),           \
                        last_bars_from(close, last), TA_##NAME##_From);                           \
  }
#define VELORA_PATTERN_PAIR_PEN(NAME, FIRST)                                                    \
  SignalPair NAME(In open, In high, In low, In close, LastBars last, double penetration) {      \
    return pattern_pair("TA_" #NAME, open, high, low, close, TA_##FIRST##_Lookback(penetration), \
                        last_bars_from(close, last),                                             \
                        [penetration](int s, int e, int f, const double* o, const double* h,     \
                                      const double* l, const double* c, int* b, int* n, int* out, \
                                      int* out2) {                                               \
                          return TA_##NAME##_From(s, e, f, o, h, l, c, penetration, b, n, out, out2); \
                        });                                                                      \
  }
VELORA_PATTERN_PAIR(CDLHAMMER_HANGINGMAN, CDLHAMMER)
VELORA_PATTERN_PAIR(CDLINVERTEDHAMMER_SHOOTINGSTAR, CDLINVERTEDHAMMER)
VELORA_PATTERN_PAIR(CDLDRAGONFLYDOJI_GRAVESTONEDOJI, CDLDRAGONFLYDOJI)
VELORA_PATTERN_PAIR_PEN(CDLMORNINGSTAR_EVENINGSTAR, CDLMORNINGSTAR)
VELORA_PATTERN_PAIR_PEN(CDLMORNINGDOJISTAR_EVENINGDOJISTAR, CDLMORNINGDOJISTAR)
#undef VELORA_PATTERN_PAIR
#undef VELORA_PATTERN_PAIR_PEN

}  // namespace velora::ta
