#pragma once
// Test-only: every function of the C interface in one table, and a call of any of them the
// way the tightest caller makes it. The inputs hold only the bars the call may read (from
// startIdx less the lookback to endIdx, behind a pointer offset so that the caller's indices
// still apply) and each output only the results the lookback says the call writes. Under
// AddressSanitizer any access beyond them stops the program; elsewhere a checked fence
// follows each output. Shared by the option sweep test and the fuzz target (fuzz/ta_fuzz.cpp).
#include <ta_libc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VELORA_TA_EXACT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELORA_TA_EXACT_ASAN 1
#endif
#endif

namespace velora_ta::exact {

#ifdef VELORA_TA_EXACT_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

enum class Kind { Period, Real, MAType };

// An option as TA-Lib documents it: its default and the range it accepts.
struct OptionRange {
  const char* name;
  Kind kind;
  double fallback;
  double lo, hi;
};

inline OptionRange period(const char* name, int fallback, int lo) {
  return {name, Kind::Period, double(fallback), double(lo), 100000.0};
}
inline OptionRange real(const char* name, double fallback, double lo) {
  return {name, Kind::Real, fallback, lo, TA_REAL_MAX};
}
inline OptionRange ma_type(const char* name) {
  return {name, Kind::MAType, double(TA_MAType_SMA), double(TA_MAType_SMA), double(TA_MAType_T3)};
}

// The value that stands for an option's default.
inline double marker(Kind kind) {
  return kind == Kind::Real ? TA_REAL_DEFAULT : double(TA_INTEGER_DEFAULT);
}

// Options as a caller passes them, markers included, in the order of the function's
// parameters. An integer option holds an int, which a double keeps exactly.
using Options = std::array<double, 5>;

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bars of one length; volume only for the functions that read it.
struct Series {
  std::vector<double> open, high, low, close, volume;
  int size() const { return static_cast<int>(close.size()); }
};

enum class Inputs { Close, HLC, HLCV, OHLC };

// One call's arguments: input pointers indexed as the caller's arrays, and per group of
// outputs (each group has its own begin and count) its arrays.
struct Call {
  int start, end, from;
  const double *open, *high, *low, *close, *volume;
  Options opt;
  int* beg[2];
  int* count[2];
  double* real[2][3];
  int* integer[2][3];
};

struct Function {
  const char* name;
  Inputs inputs;
  bool integer;  // outputs are ints (the candle patterns)
  int arrays;    // output arrays per group
  int groups;    // groups of outputs with a begin and count of their own
  bool from;     // takes fromIdx (the _From functions)
  std::vector<OptionRange> options;
  int (*lookback)(const Options&, int group);
  TA_RetCode (*call)(const Call&);
};

inline int int_of(double v) { return static_cast<int>(v); }
inline TA_MAType ma_of(double v) { return static_cast<TA_MAType>(static_cast<int>(v)); }

// The table. Only append to it: the fuzz corpus picks functions by their place here.
inline const std::vector<Function>& functions() {
#define VELORA_EXACT_REAL(NAME, FALLBACK, LO)                                                    \
  Function{#NAME, Inputs::Close, false, 1, 1, false, {period("period", FALLBACK, LO)},          \
           [](const Options& o, int) { return TA_##NAME##_Lookback(int_of(o[0])); },             \
           [](const Call& c) {                                                                   \
             return TA_##NAME(c.start, c.end, c.close, int_of(c.opt[0]), c.beg[0], c.count[0],   \
                              c.real[0][0]);                                                     \
           }}
#define VELORA_EXACT_HLC(NAME, FALLBACK, LO)                                                     \
  Function{#NAME, Inputs::HLC, false, 1, 1, false, {period("period", FALLBACK, LO)},            \
           [](const Options& o, int) { return TA_##NAME##_Lookback(int_of(o[0])); },             \
           [](const Call& c) {                                                                   \
             return TA_##NAME(c.start, c.end, c.high, c.low, c.close, int_of(c.opt[0]), c.beg[0], \
                              c.count[0], c.real[0][0]);                                         \
           }}
#define VELORA_EXACT_CDL(NAME)                                                                   \
  Function{#NAME, Inputs::OHLC, true, 1, 1, false, {},                                           \
           [](const Options&, int) { return TA_##NAME##_Lookback(); },                           \
           [](const Call& c) {                                                                   \
             return TA_##NAME(c.start, c.end, c.open, c.high, c.low, c.close, c.beg[0],          \
                              c.count[0], c.integer[0][0]);                                      \
           }},                                                                                   \
      Function{#NAME "_From", Inputs::OHLC, true, 1, 1, true, {},                                \
               [](const Options&, int) { return TA_##NAME##_Lookback(); },                       \
               [](const Call& c) {                                                               \
                 return TA_##NAME##_From(c.start, c.end, c.from, c.open, c.high, c.low, c.close, \
                                         c.beg[0], c.count[0], c.integer[0][0]);                 \
               }}
#define VELORA_EXACT_CDL_PEN(NAME, FALLBACK)                                                     \
  Function{#NAME, Inputs::OHLC, true, 1, 1, false, {real("penetration", FALLBACK, 0.0)},         \
           [](const Options& o, int) { return TA_##NAME##_Lookback(o[0]); },                     \
           [](const Call& c) {                                                                   \
             return TA_##NAME(c.start, c.end, c.open, c.high, c.low, c.close, c.opt[0], c.beg[0], \
                              c.count[0], c.integer[0][0]);                                      \
           }},                                                                                   \
      Function{#NAME "_From", Inputs::OHLC, true, 1, 1, true,                                    \
               {real("penetration", FALLBACK, 0.0)},                                             \
               [](const Options& o, int) { return TA_##NAME##_Lookback(o[0]); },                 \
               [](const Call& c) {                                                               \
                 return TA_##NAME##_From(c.start, c.end, c.from, c.open, c.high, c.low, c.close, \
                                         c.opt[0], c.beg[0], c.count[0], c.integer[0][0]);       \
               }}
#define VELORA_EXACT_CDL_PAIR(NAME, FIRST)                                                       \
  Function{#NAME "_From", Inputs::OHLC, true, 2, 1, true, {},                                    \
           [](const Options&, int) { return TA_##FIRST##_Lookback(); },                          \
           [](const Call& c) {                                                                   \
             return TA_##NAME##_From(c.start, c.end, c.from, c.open, c.high, c.low, c.close,     \
                                     c.beg[0], c.count[0], c.integer[0][0], c.integer[0][1]);    \
           }}
#define VELORA_EXACT_CDL_PAIR_PEN(NAME, FIRST, FALLBACK)                                         \
  Function{#NAME "_From", Inputs::OHLC, true, 2, 1, true, {real("penetration", FALLBACK, 0.0)},  \
           [](const Options& o, int) { return TA_##FIRST##_Lookback(o[0]); },                    \
           [](const Call& c) {                                                                   \
             return TA_##NAME##_From(c.start, c.end, c.from, c.open, c.high, c.low, c.close,     \
                                     c.opt[0], c.beg[0], c.count[0], c.integer[0][0],            \
                                     c.integer[0][1]);                                           \
           }}
  static const std::vector<Function> table = {
      VELORA_EXACT_REAL(SMA, 30, 2),
      VELORA_EXACT_REAL(EMA, 30, 2),
      VELORA_EXACT_REAL(KAMA, 30, 2),
      VELORA_EXACT_REAL(RSI, 14, 2),
      VELORA_EXACT_REAL(LINEARREG_SLOPE, 14, 2),
      Function{"BBANDS", Inputs::Close, false, 3, 1, false,
               {period("period", 5, 2), real("deviations up", 2.0, TA_REAL_MIN),
                real("deviations down", 2.0, TA_REAL_MIN), ma_type("MA type")},
               [](const Options& o, int) {
                 return TA_BBANDS_Lookback(int_of(o[0]), o[1], o[2], ma_of(o[3]));
               },
               [](const Call& c) {
                 return TA_BBANDS(c.start, c.end, c.close, int_of(c.opt[0]), c.opt[1], c.opt[2],
                                  ma_of(c.opt[3]), c.beg[0], c.count[0], c.real[0][0],
                                  c.real[0][1], c.real[0][2]);
               }},
      Function{"MACD", Inputs::Close, false, 3, 1, false,
               {period("fast period", 12, 2), period("slow period", 26, 2),
                period("signal period", 9, 1)},
               [](const Options& o, int) {
                 return TA_MACD_Lookback(int_of(o[0]), int_of(o[1]), int_of(o[2]));
               },
               [](const Call& c) {
                 return TA_MACD(c.start, c.end, c.close, int_of(c.opt[0]), int_of(c.opt[1]),
                                int_of(c.opt[2]), c.beg[0], c.count[0], c.real[0][0],
                                c.real[0][1], c.real[0][2]);
               }},
      VELORA_EXACT_HLC(ATR, 14, 1),
      VELORA_EXACT_HLC(ADX, 14, 2),
      VELORA_EXACT_HLC(PLUS_DI, 14, 1),
      VELORA_EXACT_HLC(MINUS_DI, 14, 1),
      VELORA_EXACT_HLC(CCI, 14, 2),
      // Either period out of range refuses the whole call, so both groups' lookbacks.
      Function{"ATR_PAIR", Inputs::HLC, false, 1, 2, false,
               {period("period 1", 14, 1), period("period 2", 14, 1)},
               [](const Options& o, int group) {
                 const int first = TA_ATR_Lookback(int_of(o[0]));
                 const int second = TA_ATR_Lookback(int_of(o[1]));
                 if (first < 0 || second < 0) return -1;
                 return group == 0 ? first : second;
               },
               [](const Call& c) {
                 return TA_ATR_PAIR(c.start, c.end, c.high, c.low, c.close, int_of(c.opt[0]),
                                    int_of(c.opt[1]), c.beg[0], c.count[0], c.real[0][0],
                                    c.beg[1], c.count[1], c.real[1][0]);
               }},
      Function{"ADX_DI", Inputs::HLC, false, 3, 1, false, {period("period", 14, 2)},
               [](const Options& o, int) { return TA_ADX_Lookback(int_of(o[0])); },
               [](const Call& c) {
                 return TA_ADX_DI(c.start, c.end, c.high, c.low, c.close, int_of(c.opt[0]),
                                  c.beg[0], c.count[0], c.real[0][0], c.real[0][1],
                                  c.real[0][2]);
               }},
      Function{"MFI", Inputs::HLCV, false, 1, 1, false, {period("period", 14, 2)},
               [](const Options& o, int) { return TA_MFI_Lookback(int_of(o[0])); },
               [](const Call& c) {
                 return TA_MFI(c.start, c.end, c.high, c.low, c.close, c.volume, int_of(c.opt[0]),
                               c.beg[0], c.count[0], c.real[0][0]);
               }},
      Function{"STOCH", Inputs::HLC, false, 2, 1, false,
               {period("fast K period", 5, 1), period("slow K period", 3, 1),
                ma_type("slow K MA type"), period("slow D period", 3, 1),
                ma_type("slow D MA type")},
               [](const Options& o, int) {
                 return TA_STOCH_Lookback(int_of(o[0]), int_of(o[1]), ma_of(o[2]), int_of(o[3]),
                                          ma_of(o[4]));
               },
               [](const Call& c) {
                 return TA_STOCH(c.start, c.end, c.high, c.low, c.close, int_of(c.opt[0]),
                                 int_of(c.opt[1]), ma_of(c.opt[2]), int_of(c.opt[3]),
                                 ma_of(c.opt[4]), c.beg[0], c.count[0], c.real[0][0],
                                 c.real[0][1]);
               }},
      VELORA_EXACT_CDL(CDL3BLACKCROWS),
      VELORA_EXACT_CDL(CDL3INSIDE),
      VELORA_EXACT_CDL(CDL3OUTSIDE),
      VELORA_EXACT_CDL(CDL3STARSINSOUTH),
      VELORA_EXACT_CDL(CDL3WHITESOLDIERS),
      VELORA_EXACT_CDL_PEN(CDLABANDONEDBABY, 0.3),
      VELORA_EXACT_CDL_PEN(CDLDARKCLOUDCOVER, 0.5),
      VELORA_EXACT_CDL(CDLDRAGONFLYDOJI),
      VELORA_EXACT_CDL(CDLENGULFING),
      VELORA_EXACT_CDL_PEN(CDLEVENINGDOJISTAR, 0.3),
      VELORA_EXACT_CDL_PEN(CDLEVENINGSTAR, 0.3),
      VELORA_EXACT_CDL(CDLGRAVESTONEDOJI),
      VELORA_EXACT_CDL(CDLHAMMER),
      VELORA_EXACT_CDL(CDLHANGINGMAN),
      VELORA_EXACT_CDL(CDLHARAMI),
      VELORA_EXACT_CDL(CDLHARAMICROSS),
      VELORA_EXACT_CDL(CDLINVERTEDHAMMER),
      VELORA_EXACT_CDL(CDLKICKING),
      VELORA_EXACT_CDL(CDLLADDERBOTTOM),
      VELORA_EXACT_CDL(CDLMATCHINGLOW),
      VELORA_EXACT_CDL_PEN(CDLMORNINGDOJISTAR, 0.3),
      VELORA_EXACT_CDL_PEN(CDLMORNINGSTAR, 0.3),
      VELORA_EXACT_CDL(CDLPIERCING),
      VELORA_EXACT_CDL(CDLSHOOTINGSTAR),
      VELORA_EXACT_CDL(CDLTAKURI),
      VELORA_EXACT_CDL(CDLUNIQUE3RIVER),
      VELORA_EXACT_CDL_PAIR(CDLHAMMER_HANGINGMAN, CDLHAMMER),
      VELORA_EXACT_CDL_PAIR(CDLINVERTEDHAMMER_SHOOTINGSTAR, CDLINVERTEDHAMMER),
      VELORA_EXACT_CDL_PAIR(CDLDRAGONFLYDOJI_GRAVESTONEDOJI, CDLDRAGONFLYDOJI),
      VELORA_EXACT_CDL_PAIR_PEN(CDLMORNINGSTAR_EVENINGSTAR, CDLMORNINGSTAR, 0.3),
      VELORA_EXACT_CDL_PAIR_PEN(CDLMORNINGDOJISTAR_EVENINGDOJISTAR, CDLMORNINGDOJISTAR, 0.3),
  };
#undef VELORA_EXACT_REAL
#undef VELORA_EXACT_HLC
#undef VELORA_EXACT_CDL
#undef VELORA_EXACT_CDL_PEN
#undef VELORA_EXACT_CDL_PAIR
#undef VELORA_EXACT_CDL_PAIR_PEN
  return table;
}

// The options with every marker replaced by the default it stands for.
inline Options written_out(const Function& fn, Options opt) {
  for (size_t k = 0; k < fn.options.size(); ++k)
    if (same_bits(opt[k], marker(fn.options[k].kind))) opt[k] = fn.options[k].fallback;
  return opt;
}

inline Options markers_of(const Function& fn) {
  Options opt{};
  for (size_t k = 0; k < fn.options.size(); ++k) opt[k] = marker(fn.options[k].kind);
  return opt;
}

inline Options defaults_of(const Function& fn) { return written_out(fn, markers_of(fn)); }

// A heap array of n elements. Under AddressSanitizer it is exactly that long, so that any
// access beyond it faults; elsewhere `fence` more elements follow it, holding a pattern whose
// bits are checked afterwards. Every element starts with the pattern.
template <class T>
class Block {
 public:
  Block(int n, int fence)
      : n_(n), fence_(kAddressSanitizer ? 0 : fence), data_(new T[size_t(n_) + size_t(fence_)]) {
    std::fill(data_.get(), data_.get() + n_ + fence_, pattern());
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  bool fence_kept() const {
    const T p = pattern();
    for (int i = n_; i < n_ + fence_; ++i)
      if (std::memcmp(&data_[i], &p, sizeof(T)) != 0) return false;
    return true;
  }

 private:
  static T pattern() {
    if constexpr (sizeof(T) == sizeof(double)) {
      T v;
      const unsigned long long bits = 0x7ff4a5a5a5a5a5a5ull;  // a NaN no function computes
      std::memcpy(&v, &bits, sizeof v);
      return v;
    } else {
      return T(0x5a5a5a5a);
    }
  }
  int n_, fence_;
  std::unique_ptr<T[]> data_;
};

// What came back: the code, each group's begin and count, and its results (ints as doubles).
struct Outcome {
  TA_RetCode rc = TA_INTERNAL_ERROR;
  int beg[2] = {-1, -1};
  int count[2] = {-1, -1};
  std::vector<double> values[2][3];
};

// Calls fn on [s, e] (fromIdx `from`) with inputs holding the series' bars first..e only and
// outputs of `sizes[g]` elements for group g. Problems with the buffers go to `fault`.
inline Outcome invoke(const Function& fn, const Options& opt, int s, int e, int from,
                      const Series& bars, int first, const int sizes[2], int fence,
                      std::string& fault) {
  const int held = std::max(0, e - first + 1);
  auto cut = [&](const std::vector<double>& x) {
    Block<double> b(held, 0);
    std::copy(x.begin() + first, x.begin() + first + held, b.data());
    return b;
  };
  const bool hl = fn.inputs != Inputs::Close;
  std::vector<Block<double>> in;
  in.reserve(5);
  auto input = [&](bool wanted, const std::vector<double>& x) -> const double* {
    if (!wanted) return nullptr;
    in.push_back(cut(x));
    return in.back().data() - first;
  };
  Call call{};
  call.start = s;
  call.end = e;
  call.from = from;
  call.open = input(fn.inputs == Inputs::OHLC, bars.open);
  call.high = input(hl, bars.high);
  call.low = input(hl, bars.low);
  call.close = input(true, bars.close);
  call.volume = input(fn.inputs == Inputs::HLCV, bars.volume);
  call.opt = opt;
  Outcome got;
  std::vector<Block<double>> reals;
  std::vector<Block<int>> ints;
  reals.reserve(6);
  ints.reserve(6);
  for (int g = 0; g < fn.groups; ++g) {
    call.beg[g] = &got.beg[g];
    call.count[g] = &got.count[g];
    for (int k = 0; k < fn.arrays; ++k) {
      if (fn.integer) {
        ints.emplace_back(sizes[g], fence);
        call.integer[g][k] = ints.back().data();
      } else {
        reals.emplace_back(sizes[g], fence);
        call.real[g][k] = reals.back().data();
      }
    }
  }
  got.rc = fn.call(call);
  for (const auto& b : reals)
    if (!b.fence_kept()) fault += "; wrote past the end of an output";
  for (const auto& b : ints)
    if (!b.fence_kept()) fault += "; wrote past the end of an output";
  if (got.rc != TA_SUCCESS) return got;
  for (int g = 0; g < fn.groups; ++g) {
    const int n = got.count[g];
    if (n < 0 || n > sizes[g]) {
      fault += "; reports " + std::to_string(n) + " results for " + std::to_string(sizes[g]) +
               " places";
      continue;
    }
    for (int k = 0; k < fn.arrays; ++k) {
      std::vector<double>& v = got.values[g][k];
      if (fn.integer)
        v.assign(call.integer[g][k], call.integer[g][k] + n);
      else
        v.assign(call.real[g][k], call.real[g][k] + n);
    }
  }
  return got;
}

// What a call should answer, from the options' documented ranges and the lookbacks.
struct Expected {
  TA_RetCode rc = TA_SUCCESS;
  int lookback[2] = {0, 0};
  int beg[2] = {0, 0};
  int count[2] = {0, 0};
};

inline bool option_accepted(const OptionRange& range, double v) {
  return same_bits(v, marker(range.kind)) || (v >= range.lo && v <= range.hi);
}

// Fills `want`; a lookback that disagrees with the options' ranges is a fault.
inline void expect(const Function& fn, const Options& opt, int s, int e, int from,
                   Expected& want, std::string& fault) {
  bool accepted = true, unsupported = false;
  for (size_t k = 0; k < fn.options.size(); ++k) {
    const OptionRange& range = fn.options[k];
    accepted = accepted && option_accepted(range, opt[k]);
    const double v = same_bits(opt[k], marker(range.kind)) ? range.fallback : opt[k];
    if (range.kind == Kind::MAType && option_accepted(range, opt[k]) && v != double(TA_MAType_SMA) &&
        v != double(TA_MAType_EMA))
      unsupported = true;
  }
  bool refused = false;
  for (int g = 0; g < fn.groups; ++g) {
    want.lookback[g] = fn.lookback(opt, g);
    refused = refused || want.lookback[g] < 0;
    if (want.lookback[g] < -1) fault += "; a lookback below -1";
  }
  if (!accepted && !refused) fault += "; the lookback takes an option out of range";
  if (accepted && refused && !unsupported) fault += "; the lookback refuses options in range";
  if (s < 0) {
    want.rc = TA_OUT_OF_RANGE_START_INDEX;
  } else if (e < 0 || e < s) {
    want.rc = TA_OUT_OF_RANGE_END_INDEX;
  } else if (!accepted) {
    want.rc = TA_BAD_PARAM;
  } else if (refused) {
    want.rc = TA_NOT_SUPPORTED;
  } else {
    want.rc = TA_SUCCESS;
    for (int g = 0; g < fn.groups; ++g) {
      int b = std::max(s, want.lookback[g]);
      if (fn.from) b = std::max(b, from);
      want.beg[g] = b > e ? 0 : b;
      want.count[g] = b > e ? 0 : e - b + 1;
    }
  }
}

// Calls fn on [s, e] of the series with exact buffers and checks the answer: the code the
// options' ranges call for; on success each group's begin (the later of startIdx and the
// lookback, and fromIdx) and count; the results of the same call with whole arrays and the
// defaults written out, to the bit. Returns what went wrong, empty when nothing did.
inline std::string check_exact(const Function& fn, const Options& opt, int s, int e, int from,
                               const Series& bars) {
  std::string fault;
  Expected want;
  expect(fn, opt, s, e, from, want, fault);
  const bool ok = want.rc == TA_SUCCESS;
  int deepest = 0;
  for (int g = 0; g < fn.groups; ++g) deepest = std::max(deepest, want.lookback[g]);
  // Nothing may be read on a refused call, nor written.
  const int first = ok ? std::max(0, s - deepest) : std::max(0, e + 1);
  // Callers allocate endIdx - startIdx + 1 results: a fence that long catches any call that
  // writes from startIdx on.
  const int span = s >= 0 && e >= s ? e - s + 1 : 0;
  const int fence = span + 8;
  const int sizes[2] = {want.count[0], want.count[1]};
  const Outcome got = invoke(fn, opt, s, e, from, bars, first, sizes, fence, fault);
  if (got.rc != want.rc) {
    fault += "; returned " + std::to_string(got.rc) + ", expected " + std::to_string(want.rc);
  } else if (ok) {
    for (int g = 0; g < fn.groups; ++g) {
      if (got.beg[g] != want.beg[g] || got.count[g] != want.count[g])
        fault += "; results [" + std::to_string(got.beg[g]) + ", +" +
                 std::to_string(got.count[g]) + "), the lookback " +
                 std::to_string(want.lookback[g]) + " says [" + std::to_string(want.beg[g]) +
                 ", +" + std::to_string(want.count[g]) + ")";
    }
  }
  if (!fault.empty() || span == 0) return fault;
  // The same call on whole arrays, outputs as callers allocate them, the defaults written out.
  const int whole[2] = {span, span};
  const Outcome ref = invoke(fn, written_out(fn, opt), s, e, from, bars, 0, whole, 8, fault);
  if (ref.rc != got.rc) {
    fault += "; with the defaults written out and whole arrays it returns " +
             std::to_string(ref.rc);
    return fault;
  }
  if (!ok) return fault;
  for (int g = 0; g < fn.groups; ++g) {
    if (ref.beg[g] != got.beg[g] || ref.count[g] != got.count[g]) {
      fault += "; with the defaults written out and whole arrays its results are [" +
               std::to_string(ref.beg[g]) + ", +" + std::to_string(ref.count[g]) + ")";
      continue;
    }
    for (int k = 0; k < fn.arrays; ++k)
      for (int i = 0; i < got.count[g]; ++i)
        if (!same_bits(got.values[g][k][i], ref.values[g][k][i])) {
          fault += "; output " + std::to_string(k) + " at " + std::to_string(i) + " is " +
                   std::to_string(got.values[g][k][i]) + ", with the defaults written out and "
                   "whole arrays " + std::to_string(ref.values[g][k][i]);
          break;
        }
  }
  return fault;
}

// The call, for messages: the function, its options and its indices.
inline std::string describe(const Function& fn, const Options& opt, int s, int e, int from) {
  std::string text = std::string("TA_") + fn.name + "(" + std::to_string(s) + ", " +
                     std::to_string(e);
  if (fn.from) text += ", from " + std::to_string(from);
  for (size_t k = 0; k < fn.options.size(); ++k) {
    text += ", " + std::string(fn.options[k].name) + " ";
    if (same_bits(opt[k], marker(fn.options[k].kind)))
      text += "default";
    else if (fn.options[k].kind == Kind::Real)
      text += std::to_string(opt[k]);
    else
      text += std::to_string(int_of(opt[k]));
  }
  return text + ")";
}

}  // namespace velora_ta::exact
