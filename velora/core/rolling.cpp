#include "velora/core/rolling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <immintrin.h>

#include "velora/core/error.hpp"
#include "velora/core/forced_inlining.inc"
#include "velora/core/rolling_paths.hpp"

namespace velora::ops {

namespace {

inline bool isnan_(double v) { return v != v; }

void check_window(std::size_t window, std::size_t min_periods) {
  if (window == 0) throw ValueError("window must be an integer 0 or greater");
  if (min_periods > window)
    throw ValueError("min_periods " + std::to_string(min_periods) + " must be <= window " +
                     std::to_string(window));
}

// s += v with the rounding error of the addition, exactly, added to err (TwoSum). Unlike a
// Kahan step, the next addition does not wait for the error: the running sum alone is the
// chain from one row to the next, so a window costs about one addition's latency per row.
inline void two_sum(double v, double& s, double& err, double more_err = 0.0) {
  const double t = s + v;
  const double z = t - s;
  err += ((s - (t - z)) + (v - z)) + more_err;  // one addition on err's own chain
  s = t;
}

// Running sum of a window as a sum plus the exact errors of its updates. Tracks the streak
// of equal values so that a constant window yields an exact result.
struct KahanWindow {
  double sum = 0.0, err = 0.0;
  std::size_t nobs = 0, neg = 0, same = 0;
  double prev = kNaN;

  void note(double v) {
    if (v == prev) {
      ++same;
    } else {
      same = 1;
      prev = v;
    }
  }
  void add(double v) {
    if (isnan_(v)) return;
    ++nobs;
    neg += v < 0;
    note(v);
    two_sum(v, sum, err);
  }
  void remove(double v) {
    if (isnan_(v)) return;
    --nobs;
    neg -= v < 0;
    if (nobs == 0) {  // drop any residue so later windows start clean
      sum = err = 0.0;
      return;
    }
    two_sum(-v, sum, err);
  }
  // A value entering and one leaving in one update: the exact remainder of in - out goes to
  // the error sum too, so a huge value leaving leaves no residue behind.
  void step(double in, double out) {
    if (isnan_(in) || isnan_(out)) {
      add(in);
      remove(out);
      return;
    }
    neg += (in < 0);
    neg -= (out < 0);
    note(in);
    const double d = in - out;
    const double bb = d - in;
    two_sum(d, sum, err, (in - (d - bb)) + (-out - bb));
  }
  double value() const { return sum + err; }
  double total() const { return same >= nobs ? prev * static_cast<double>(nobs) : value(); }
  double mean() const {
    if (same >= nobs) return prev;
    double m = value() / static_cast<double>(nobs);
    // Rounding must not flip the sign of a mean of same-signed values.
    if (neg == 0 && m < 0) m = 0;
    if (neg == nobs && m > 0) m = 0;
    return m;
  }
};

// Variance from compensated sums of d = x - ref and d*d, where ref is a level near the
// window's mean, refreshed from the window's own values every so often. Errors then scale
// with the deviations, not with the level (std 1e-3 at a price of 5000 keeps its digits), and
// cannot build up beyond one refresh period.
struct VarWindow {
  double ref = 0.0;
  double s1 = 0.0, c1 = 0.0, s2 = 0.0, c2 = 0.0;
  std::size_t nobs = 0, same = 0;
  double prev = kNaN;

  static void kahan(double v, double& s, double& c) {
    const double y = v - c;
    const double t = s + y;
    c = (t - s) - y;
    s = t;
  }
  void note(double v) {
    if (v == prev) {
      ++same;
    } else {
      same = 1;
      prev = v;
    }
  }
  void add(double v) {
    if (isnan_(v)) return;
    note(v);
    if (nobs == 0) ref = v, s1 = c1 = s2 = c2 = 0.0;
    ++nobs;
    const double d = v - ref;
    kahan(d, s1, c1);
    kahan(d * d, s2, c2);
  }
  void remove(double v) {
    if (isnan_(v)) return;
    if (--nobs == 0) {
      s1 = c1 = s2 = c2 = 0.0;
      return;
    }
    const double d = v - ref;
    kahan(-d, s1, c1);
    kahan(-(d * d), s2, c2);
  }
  void step(double in, double out) {
    if (isnan_(in) || isnan_(out)) {
      add(in);
      remove(out);
      return;
    }
    note(in);
    const double di = in - ref, dout = out - ref;
    kahan(di - dout, s1, c1);
    kahan(di * di - dout * dout, s2, c2);
  }
  void reset_from(const double* begin, const double* end) {
    double s = 0.0;
    std::size_t n = 0;
    for (const double* p = begin; p != end; ++p)
      if (!isnan_(*p)) s += *p, ++n;
    s1 = c1 = s2 = c2 = 0.0;
    if (n == 0) return;
    ref = s / static_cast<double>(n);
    for (const double* p = begin; p != end; ++p)
      if (!isnan_(*p)) {
        const double d = *p - ref;
        s1 += d;
        s2 += d * d;
      }
  }
  double var(int ddof) const {
    if (nobs == 1 || same >= nobs) return 0.0;
    const double n = static_cast<double>(nobs);
    const double ssq = s2 - s1 * (s1 / n);
    const double r = ssq / (n - ddof);
    return r < 0 ? 0.0 : r;
  }
};

template <class Acc, class Emit>
Values windowed(Window x, std::size_t window, std::size_t min_periods, std::size_t min_obs, Emit emit) {
  const std::size_t n = x.size();
  Values out(n);
  Acc acc;
  const double* v = x.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= window)
      acc.step(v[i], v[i - window]);
    else
      acc.add(v[i]);
    out[i] = (acc.nobs >= min_periods && acc.nobs >= min_obs) ? emit(acc) : kNaN;
  }
  return out;
}

// Rolling extreme by blocks of `window` rows (van Herk / Gil-Werman): a window ending at row
// i spans the tail of the previous block and the head of the current one, so its extreme is
// the better of a suffix extreme of the previous block (kept in a buffer) and a running prefix
// extreme of the current block. Three comparisons per row, no data-dependent branches.
// Missing values never win a comparison (NaN compares false), and a window's extreme is only
// read when it has a present value. Among equal values the latest wins, as a deque would.
template <bool Max>
Values rolling_extreme(Window x, std::size_t window, std::size_t min_periods) {
  // a strictly beats b / a takes b's place (false when a is missing).
  const auto better = [](double a, double b) { return Max ? a > b : a < b; };
  const auto displaces = [](double a, double b) { return Max ? a >= b : a <= b; };
  const std::size_t n = x.size();
  Values out(n);
  if (n == 0) return out;
  const std::size_t w = std::min(window, n);
  std::vector<double> suffix(w);
  const double* v = x.data();
  const std::size_t minp = std::max<std::size_t>(min_periods, 1);
  // Worse than any present value; never shown, since an all-missing window is NaN.
  const double worst = Max ? -INFINITY : INFINITY;
  std::size_t nobs = 0;
  for (std::size_t start = 0; start < n; start += w) {
    const std::size_t len = std::min(w, n - start);
    const double* blk = v + start;
    double* o = out.data() + start;
    double run = worst;
    for (std::size_t t = 0; t < len; ++t) {
      const double xi = blk[t];
      run = displaces(xi, run) ? xi : run;
      double m = run;
      if (start > 0 && t + 1 < w) {  // the window also holds the previous block's rows t+1 ..
        const double s = suffix[t + 1];
        m = better(s, run) ? s : run;
      }
      nobs += !isnan_(xi);
      if (start + t >= window) nobs -= !isnan_(v[start + t - window]);
      o[t] = nobs >= minp ? m : kNaN;
    }
    if (len == w && start + w < n) {
      // Suffix extremes of this block for the next one; the later of equal values is kept.
      double s = worst;
      for (std::size_t t = w; t-- > 0;) {
        const double xi = blk[t];
        s = better(xi, s) ? xi : s;
        suffix[t] = s;
      }
    }
  }
  return out;
}

// The present values of a window in ascending order, in a buffer of fixed capacity. A value
// entering goes after its equals. A step (one value leaving, one entering) finds both places
// with one halving search and moves the values between them with one shift.
class SortedWindow {
 public:
  explicit SortedWindow(std::size_t capacity) : buf_(capacity) {}
  static constexpr std::size_t kCountUpTo = 48;

  // Places in the buffer as it stands: first value >= out, first value > in, first value >= in.
  struct Places {
    std::size_t out, in_upper, in_lower;
  };
  // The three searches halve the same ranges in step, so they run side by side instead of one
  // after another, and choose each half without a branch (a branchy search over a few hundred
  // values mispredicts about every other step). in_lower only when WithLower.
  template <bool WithLower>
  Places locate(double out, double in) const {
    std::size_t n = size_;
    const double* const b = buf_.data();
    if (n <= kCountUpTo) {
      // Short windows: counting beats searching (no chain of dependent loads).
      std::size_t co = 0, cu = 0, cl = 0;
      for (std::size_t j = 0; j < n; ++j) {
        co += b[j] < out;
        cu += b[j] <= in;
        if (WithLower) cl += b[j] < in;
      }
      return {co, cu, cl};
    }
    const double *po = b, *pu = b, *pl = b;
    while (n > 1) {  // each answer lies in [p, p + n]
      const std::size_t half = n / 2;
      po += po[half] < out ? half : 0;
      pu += pu[half] <= in ? half : 0;
      if (WithLower) pl += pl[half] < in ? half : 0;
      n -= half;
    }
    return {static_cast<std::size_t>(po - b) + (*po < out), static_cast<std::size_t>(pu - b) + (*pu <= in),
            static_cast<std::size_t>(pl - b) + (*pl < in)};
  }

  // Each returns where the entering value now sits; p from locate() on the current buffer.
  std::size_t insert(double v, const Places& p) {
    double* b = buf_.data();
    const std::size_t pi = p.in_upper;
    std::memmove(b + pi + 1, b + pi, (size_ - pi) * sizeof(double));
    b[pi] = v;
    ++size_;
    return pi;
  }
  void erase(const Places& p) {
    const std::size_t po = p.out;
    if (po == size_) return;  // not held (cannot happen for values that entered)
    double* b = buf_.data();
    std::memmove(b + po, b + po + 1, (size_ - po - 1) * sizeof(double));
    --size_;
  }
  // Erase one copy of out and insert in with a single shift of the values between them.
  std::size_t replace(double in, const Places& p) {
    const std::size_t po = p.out, pi = p.in_upper;
    if (po == size_) return insert(in, p);  // not held; cannot happen, as above
    double* b = buf_.data();
    if (pi > po) {  // in >= out: shift (po, pi) one step left, in goes last among its equals
      std::memmove(b + po, b + po + 1, (pi - po - 1) * sizeof(double));
      b[pi - 1] = in;
      return pi - 1;
    }
    // in < out: shift [pi, po) one step right.
    std::memmove(b + pi + 1, b + pi, (po - pi) * sizeof(double));
    b[pi] = in;
    return pi;
  }
  std::size_t size() const { return size_; }
  double operator[](std::size_t i) const { return buf_[i]; }

 private:
  std::vector<double> buf_;
  std::size_t size_ = 0;
};

// emit(window, last value, its place, values below it) with the last two meaningful only when
// the last value is present. WithLower: emit needs the count of values below the last one.
template <bool WithLower, class Emit>
Values order_window(Window x, std::size_t window, std::size_t min_periods, Emit emit) {
  check_window(window, min_periods);
  const std::size_t n = x.size();
  Values out(n);
  SortedWindow sw(std::min(n, window) + 1);
  const double* v = x.data();
  const std::size_t minp = std::max<std::size_t>(min_periods, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double vin = v[i];
    const double vout = i >= window ? v[i - window] : kNaN;
    const bool in = !isnan_(vin), leaving = !isnan_(vout);
    std::size_t at = 0, below = 0;
    if (in && leaving) {
      const auto p = sw.locate<WithLower>(vout, vin);
      at = sw.replace(vin, p);
      below = p.in_lower - (vout < vin);  // out leaves from below in, or not
    } else if (in) {
      const auto p = sw.locate<WithLower>(vin, vin);
      at = sw.insert(vin, p);
      below = p.in_lower;
    } else if (leaving) {
      sw.erase(sw.locate<false>(vout, vout));
    }
    out[i] = sw.size() >= minp ? emit(sw, vin, at, below) : kNaN;
  }
  return out;
}

// What each order kernel reports for a window; Sorted is any buffer with size() and [i].
struct Median {
  template <class Sorted>
  double operator()(const Sorted& sw, double, std::size_t, std::size_t) const {
    const std::size_t n = sw.size();
    return n % 2 == 1 ? sw[n / 2] : (sw[n / 2] + sw[n / 2 - 1]) / 2.0;
  }
};

struct Quantile {
  double q;
  template <class Sorted>
  double operator()(const Sorted& sw, double, std::size_t, std::size_t) const {
    const std::size_t nobs = sw.size();
    const double pos = q * static_cast<double>(nobs - 1);
    const auto idx = static_cast<std::size_t>(pos);
    if (static_cast<double>(idx) == pos) return sw[idx];
    const double lo = sw[idx], hi = sw[idx + 1];
    return lo + (hi - lo) * (pos - static_cast<double>(idx));
  }
};

struct RankPct {
  template <class Sorted>
  double operator()(const Sorted& sw, double last, std::size_t at, std::size_t below) const {
    if (isnan_(last)) return kNaN;
    // The last value went in after its equals: at + 1 values are <= it.
    return of(static_cast<double>(below + at + 1), static_cast<double>(sw.size()));
  }
  // From the counts of the window's values below the last one and at or below it, summed,
  // and the window's count (whole numbers): the average of the tied ranks below+1 ..
  // at_or_below, as a share.
  static double of(double below_plus_at_or_below, double n) { return (below_plus_at_or_below + 1.0) / 2.0 / n; }
};

// A window known by its count alone, for RankPct. Outside the vector kernels' instruction
// sets, so that RankPct, which is too, can inline its size().
struct Present {
  std::size_t n;
  std::size_t size() const { return n; }
};

// A window's sorted values in whole vectors, for Median and Quantile: a copy of the vector
// kernels' registers, a value picked by a lane permute (never stored and read back). Outside
// the vector kernels' instruction sets for the same reason.
template <class Vec, std::size_t Chunks>
struct LanesView {
  static constexpr std::size_t kLanes = sizeof(Vec) / sizeof(double);
  typedef long long Index __attribute__((vector_size(sizeof(Vec))));
  Vec c[Chunks];
  std::size_t n;
  std::size_t size() const { return n; }
  double operator[](std::size_t i) const {
    Vec v = c[0];
    for (std::size_t k = 1; k < Chunks; ++k)
      if (i / kLanes == k) v = c[k];
#if defined(__clang__)
    // clang has no permute by a variable index; it picks the lane through the stack.
    return v[i % kLanes];
#else
    return __builtin_shuffle(v, Index{} + static_cast<long long>(i % kLanes))[0];
#endif
  }
};

// Order-preserving map of a double to an unsigned key (all NaN excluded beforehand):
// keys are equal exactly when the values compare equal.
inline std::uint64_t sort_key(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  u = u << 1 ? u : 0;  // -0.0 ties with 0.0
  // Negative values: every bit flipped; others: the sign bit set. No branch.
  return u ^ ((0 - (u >> 63)) | 0x8000000000000000ULL);
}

// ---- Vector kernels: AVX2 and AVX-512 --------------------------------------------------------
//
// A short window's sorted values fill a few whole vectors (NaN past the last value, which no
// comparison counts). A step where one value leaves and one enters rebuilds every slot from
// comparisons with the two values: no search, no shift loop, no data-dependent branch. Longer
// windows of the percentile rank are counted by blocks of the series over bitsets, which
// needs popcnt (see rolling_lanes.inc). The kernels are compiled twice, for AVX2 and for AVX-512, and chosen at
// run time; the library stays built for generic x86-64 and the portable kernels above give the
// same results bit for bit. This file is built without floating-point contraction, so that no
// multiply-add fuses on a path that has FMA.
//
// The instruction set is given to every function of a kernel's namespace: by GCC's target
// pragma, and for clang, which ignores it, by an attribute pushed onto each function.
//
// Forced inlining and unrolling turn each sorting network into one function of thousands of
// vector operations; a sanitizer build keeps functions and loops as written
// (forced_inlining.inc).

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif
namespace lanes_avx2 {

constexpr std::size_t L = 4;  // doubles per vector
typedef double D __attribute__((vector_size(32)));
typedef long long I __attribute__((vector_size(32)));

VELORA_FORCE_INLINE D splat(double x) { return D{x, x, x, x}; }
[[maybe_unused]] VELORA_FORCE_INLINE D iota(double base) { return D{base, base + 1, base + 2, base + 3}; }
typedef long long I2 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));
// Sums of the lanes by halving (whole-register shuffles, no lane-by-lane extraction).
VELORA_FORCE_INLINE std::size_t hsum(I v) {
  const I2 h = __builtin_shufflevector(v, v, 0, 1) + __builtin_shufflevector(v, v, 2, 3);
  return static_cast<std::size_t>(h[0] + h[1]);
}
[[maybe_unused]] VELORA_FORCE_INLINE double hsum_d(D v) {
  const D2 h = __builtin_shufflevector(v, v, 0, 1) + __builtin_shufflevector(v, v, 2, 3);
  return h[0] + h[1];
}
// Slot by slot, the value one slot up (a[1..], b[0]) and one slot down (a[L-1], b[..L-2]).
VELORA_FORCE_INLINE D one_up(D a, D b) { return __builtin_shufflevector(a, b, 1, 2, 3, 4); }
VELORA_FORCE_INLINE D one_down(D a, D b) { return __builtin_shufflevector(a, b, 3, 4, 5, 6); }
// 16-bit lanes, for ranks.
constexpr std::size_t LS = 16;
typedef unsigned short S __attribute__((vector_size(32)));
// Per lane: 2 where c < r, 1 where c == r, 0 where c > r (r below 0xFFFF).
VELORA_FORCE_INLINE S below_weight(S r, S c) {
  return (S)_mm256_min_epu16(_mm256_subs_epu16((__m256i)(r + 1), (__m256i)c), _mm256_set1_epi16(2));
}
// The sum of the lanes, each below 256.
VELORA_FORCE_INLINE int hsum_small(S v) {
  const __m256i q = _mm256_sad_epu8((__m256i)v, _mm256_setzero_si256());  // four sums of four lanes
  const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  return static_cast<int>(_mm_cvtsi128_si64(h) + _mm_extract_epi64(h, 1));
}
// The sums of four vectors' lanes (each lane below 256, each sum below 65536), a sum in each
// 16 bits: a, b, c, d from the lowest.
VELORA_FORCE_INLINE I sad(S v) { return (I)_mm256_sad_epu8((__m256i)v, _mm256_setzero_si256()); }
VELORA_FORCE_INLINE std::uint64_t hsum_small4(S a, S b, S c, S d) {
  return hsum(sad(a) + (sad(b) << 16) + (sad(c) << 32) + (sad(d) << 48));
}

#include "velora/core/rolling_lanes.inc"

}  // namespace lanes_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,popcnt")
#endif
namespace lanes_avx512 {

constexpr std::size_t L = 8;
typedef double D __attribute__((vector_size(64)));
typedef long long I __attribute__((vector_size(64)));

VELORA_FORCE_INLINE D splat(double x) { return D{x, x, x, x, x, x, x, x}; }
[[maybe_unused]] VELORA_FORCE_INLINE D iota(double base) {
  return D{base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7};
}
typedef long long I4 __attribute__((vector_size(32)));
typedef double D4 __attribute__((vector_size(32)));
typedef long long I2 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));
VELORA_FORCE_INLINE std::size_t hsum(I v) {
  const I4 q = __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
  const I2 h = __builtin_shufflevector(q, q, 0, 1) + __builtin_shufflevector(q, q, 2, 3);
  return static_cast<std::size_t>(h[0] + h[1]);
}
[[maybe_unused]] VELORA_FORCE_INLINE double hsum_d(D v) {
  const D4 q = __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
  const D2 h = __builtin_shufflevector(q, q, 0, 1) + __builtin_shufflevector(q, q, 2, 3);
  return h[0] + h[1];
}
VELORA_FORCE_INLINE D one_up(D a, D b) { return __builtin_shufflevector(a, b, 1, 2, 3, 4, 5, 6, 7, 8); }
VELORA_FORCE_INLINE D one_down(D a, D b) { return __builtin_shufflevector(a, b, 7, 8, 9, 10, 11, 12, 13, 14); }
constexpr std::size_t LS = 32;
typedef unsigned short S __attribute__((vector_size(64)));
VELORA_FORCE_INLINE S below_weight(S r, S c) {
  return (S)_mm512_min_epu16(_mm512_subs_epu16((__m512i)(r + 1), (__m512i)c), _mm512_set1_epi16(2));
}
VELORA_FORCE_INLINE int hsum_small(S v) {
  const I q = (I)_mm512_sad_epu8((__m512i)v, _mm512_setzero_si512());  // eight sums of four lanes
  return static_cast<int>(hsum(q));
}
VELORA_FORCE_INLINE I sad(S v) { return (I)_mm512_sad_epu8((__m512i)v, _mm512_setzero_si512()); }
VELORA_FORCE_INLINE std::uint64_t hsum_small4(S a, S b, S c, S d) {
  return hsum(sad(a) + (sad(b) << 16) + (sad(c) << 32) + (sad(d) << 48));
}

#include "velora/core/rolling_lanes.inc"

}  // namespace lanes_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Windows up to this length run on the vector kernel where the processor has one; it rewrites
// every slot of the window each step, which beats a search and a shift only for short windows.
constexpr std::size_t kLanesUpTo = 32;

bool vector_path(paths::Isa isa) { return isa != paths::Isa::portable && paths::supported(isa); }
bool on_lanes(paths::Isa isa, std::size_t window) { return window <= kLanesUpTo && vector_path(isa); }

}  // namespace

// ---- Rolling --------------------------------------------------------------------------------

Values rolling_sum(Window x, std::size_t window, std::size_t min_periods) {
  check_window(window, min_periods);
  return windowed<KahanWindow>(x, window, min_periods, 0, [&](const KahanWindow& a) {
    return a.nobs == 0 ? 0.0 : a.total();
  });
}

Values rolling_mean(Window x, std::size_t window, std::size_t min_periods) {
  check_window(window, min_periods);
  return windowed<KahanWindow>(x, window, min_periods, 1, [](const KahanWindow& a) { return a.mean(); });
}

Values rolling_var(Window x, std::size_t window, std::size_t min_periods, int ddof) {
  check_window(window, min_periods);
  if (ddof < 0) throw ValueError("ddof must be 0 or greater");
  const std::size_t n = x.size();
  Values out(n);
  VarWindow acc;
  const double* v = x.data();
  const std::size_t minp = std::max<std::size_t>(min_periods, 1);
  // Refresh from the window's values once per window length: add/remove drift cannot grow
  // beyond one window's worth of steps, whatever the series' length or volatility regime.
  const std::size_t refresh = std::max<std::size_t>(window, 32);
  std::size_t until_refresh = refresh;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= window)
      acc.step(v[i], v[i - window]);
    else
      acc.add(v[i]);
    if (--until_refresh == 0) {
      until_refresh = refresh;
      if (acc.nobs > 1) {
        const std::size_t b = i + 1 > window ? i + 1 - window : 0;
        acc.reset_from(v + b, v + i + 1);
      }
    }
    out[i] = (acc.nobs >= minp && static_cast<long>(acc.nobs) > ddof) ? acc.var(ddof) : kNaN;
  }
  return out;
}

Values rolling_std(Window x, std::size_t window, std::size_t min_periods, int ddof) {
  Values out = rolling_var(x, window, min_periods, ddof);
  for (double& r : out) r = std::sqrt(r);
  return out;
}

Values rolling_min(Window x, std::size_t window, std::size_t min_periods) {
  check_window(window, min_periods);
  return rolling_extreme<false>(x, window, min_periods);
}

Values rolling_max(Window x, std::size_t window, std::size_t min_periods) {
  check_window(window, min_periods);
  return rolling_extreme<true>(x, window, min_periods);
}

Values rolling_count(Window x, std::size_t window) {
  check_window(window, 0);
  const std::size_t n = x.size();
  Values out(n);
  std::size_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c += !isnan_(x[i]);
    if (i >= window) c -= !isnan_(x[i - window]);
    out[i] = static_cast<double>(c);
  }
  return out;
}

Values rolling_median(Window x, std::size_t window, std::size_t min_periods) {
  return paths::rolling_median(paths::best(), x, window, min_periods);
}

Values rolling_quantile(Window x, std::size_t window, std::size_t min_periods, double q) {
  return paths::rolling_quantile(paths::best(), x, window, min_periods, q);
}

Values rolling_rank_pct(Window x, std::size_t window, std::size_t min_periods) {
  return paths::rolling_rank_pct(paths::best(), x, window, min_periods);
}

double last_rank_pct(Window x, std::size_t window, std::size_t min_periods) {
  check_window(window, min_periods);
  if (x.empty()) return kNaN;
  const Window w = x.last(std::min(x.size(), window));
  const double last = w.back();
  std::size_t present = 0, below = 0, at_or_below = 0;
  for (const double v : w) {
    if (isnan_(v)) continue;
    ++present;
    below += v < last;
    at_or_below += v <= last;
  }
  if (present < std::max<std::size_t>(min_periods, 1) || isnan_(last)) return kNaN;
  return RankPct::of(static_cast<double>(below + at_or_below), static_cast<double>(present));
}

namespace paths {

bool supported(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("popcnt");
  }
  return false;
}

Isa best() {
  static const Isa isa = supported(Isa::avx512) ? Isa::avx512 : supported(Isa::avx2) ? Isa::avx2 : Isa::portable;
  return isa;
}

Values rolling_median(Isa isa, Window x, std::size_t window, std::size_t min_periods) {
  check_window(window, min_periods);
  if (on_lanes(isa, window))
    return isa == Isa::avx512 ? lanes_avx512::median(x, window, min_periods) : lanes_avx2::median(x, window, min_periods);
  return order_window<false>(x, window, min_periods, Median{});
}

Values rolling_quantile(Isa isa, Window x, std::size_t window, std::size_t min_periods, double q) {
  if (!(q >= 0.0 && q <= 1.0)) throw ValueError("quantile value " + std::to_string(q) + " not in [0, 1]");
  check_window(window, min_periods);
  if (on_lanes(isa, window))
    return isa == Isa::avx512 ? lanes_avx512::quantile(x, window, min_periods, q)
                              : lanes_avx2::quantile(x, window, min_periods, q);
  return order_window<false>(x, window, min_periods, Quantile{q});
}

Values rolling_rank_pct(Isa isa, Window x, std::size_t window, std::size_t min_periods) {
  check_window(window, min_periods);
  if (on_lanes(isa, window))
    return isa == Isa::avx512 ? lanes_avx512::rank_pct(x, window, min_periods) : lanes_avx2::rank_pct(x, window, min_periods);
  if (vector_path(isa) && window <= lanes_avx2::kCountRanksUpTo)
    return isa == Isa::avx512 ? lanes_avx512::rank_pct_counts(x, window, min_periods)
                              : lanes_avx2::rank_pct_counts(x, window, min_periods);
  if (vector_path(isa))
    return isa == Isa::avx512 ? lanes_avx512::rank_pct_blocks(x, window, min_periods)
                              : lanes_avx2::rank_pct_blocks(x, window, min_periods);
  return order_window<true>(x, window, min_periods, RankPct{});
}

}  // namespace paths

Values rolling_corr(Window x, Window y, std::size_t window, std::size_t min_periods) {
  check_window(window, min_periods);
  if (x.size() != y.size()) throw ValueError("rolling correlation needs series of equal length");
  const std::size_t n = x.size();
  // Only rows where both are present take part.
  Values a(n), b(n), ab(n), both(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool ok = !isnan_(x[i]) && !isnan_(y[i]);
    a[i] = ok ? x[i] : kNaN;
    b[i] = ok ? y[i] : kNaN;
    ab[i] = a[i] * b[i];
    both[i] = ok ? 1.0 : 0.0;
  }
  const Values mean_ab = rolling_mean(ab, window, min_periods);
  const Values mean_a = rolling_mean(a, window, min_periods);
  const Values mean_b = rolling_mean(b, window, min_periods);
  const Values count = rolling_sum(both, window, 0);
  const Values var_a = rolling_var(a, window, min_periods, 1);
  const Values var_b = rolling_var(b, window, min_periods, 1);
  Values out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double num = (mean_ab[i] - mean_a[i] * mean_b[i]) * (count[i] / (count[i] - 1.0));
    const double den = std::sqrt(var_a[i] * var_b[i]);
    out[i] = num / den;
  }
  return out;
}

Values rolling_apply(Window x, std::size_t window, std::size_t min_periods,
                     const std::function<double(std::span<const double>)>& fn) {
  check_window(window, min_periods);
  const std::size_t n = x.size();
  Values out(n);
  std::size_t nobs = 0;
  const std::size_t minp = std::max<std::size_t>(min_periods, 1);
  for (std::size_t i = 0; i < n; ++i) {
    nobs += !isnan_(x[i]);
    if (i >= window) nobs -= !isnan_(x[i - window]);
    const std::size_t b = i + 1 > window ? i + 1 - window : 0;
    out[i] = nobs >= minp ? fn(x.subspan(b, i + 1 - b)) : kNaN;
  }
  return out;
}

// ---- Expanding: a window as long as the series ----------------------------------------------

namespace {
std::size_t whole(Window x) { return std::max<std::size_t>(x.size(), 1); }
std::size_t minp_for(Window x, std::size_t min_periods) { return std::min(min_periods, whole(x)); }
}  // namespace

Values expanding_sum(Window x, std::size_t min_periods) { return rolling_sum(x, whole(x), minp_for(x, min_periods)); }
Values expanding_mean(Window x, std::size_t min_periods) { return rolling_mean(x, whole(x), minp_for(x, min_periods)); }
Values expanding_var(Window x, std::size_t min_periods, int ddof) {
  return rolling_var(x, whole(x), minp_for(x, min_periods), ddof);
}
Values expanding_std(Window x, std::size_t min_periods, int ddof) {
  return rolling_std(x, whole(x), minp_for(x, min_periods), ddof);
}
Values expanding_min(Window x, std::size_t min_periods) {
  const std::size_t n = x.size();
  Values out(n);
  double m = kNaN;
  std::size_t nobs = 0;
  const std::size_t minp = std::max<std::size_t>(min_periods, 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (!isnan_(x[i])) {
      ++nobs;
      if (!(x[i] >= m)) m = x[i];
    }
    out[i] = nobs >= minp ? m : kNaN;
  }
  return out;
}
Values expanding_max(Window x, std::size_t min_periods) {
  const std::size_t n = x.size();
  Values out(n);
  double m = kNaN;
  std::size_t nobs = 0;
  const std::size_t minp = std::max<std::size_t>(min_periods, 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (!isnan_(x[i])) {
      ++nobs;
      if (!(x[i] <= m)) m = x[i];
    }
    out[i] = nobs >= minp ? m : kNaN;
  }
  return out;
}

// ---- Exponential weighting ------------------------------------------------------------------

double Ewm::resolved_alpha() const {
  const int given = span.has_value() + com.has_value() + alpha.has_value();
  if (given > 1) throw ValueError("comass, span, halflife, and alpha are mutually exclusive");
  if (given == 0) throw ValueError("Must pass one of comass, span, halflife, or alpha");
  // Everything goes through the centre of mass, as the reference library does, so that
  // alpha = 1 / (1 + com) is rounded the same way whichever parameter was given.
  double c;
  if (span) {
    if (!(*span >= 1)) throw ValueError("span must satisfy: span >= 1");
    c = (*span - 1) / 2.0;
  } else if (com) {
    if (!(*com >= 0)) throw ValueError("comass must satisfy: comass >= 0");
    c = *com;
  } else {
    if (!(*alpha > 0 && *alpha <= 1)) throw ValueError("alpha must satisfy: 0 < alpha <= 1");
    c = 1.0 / *alpha - 1.0;
  }
  return 1.0 / (1.0 + c);
}

Values ewm_mean(Window x, const Ewm& options) {
  const double alpha = options.resolved_alpha();
  const std::size_t n = x.size();
  Values out(n);
  if (n == 0) return out;
  const double old_factor = 1.0 - alpha;
  const double new_wt = options.adjust ? 1.0 : alpha;
  const std::size_t minp = std::max<std::size_t>(options.min_periods, 1);
  const bool ignore_na = options.ignore_na;
  const bool adjust = options.adjust;
  double avg = x[0];
  std::size_t nobs = isnan_(avg) ? 0 : 1;
  out[0] = nobs >= minp ? avg : kNaN;
  double old_wt = 1.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double cur = x[i];
    const bool obs = !isnan_(cur);
    nobs += obs;
    if (!isnan_(avg)) {
      // A missing value still ages the old average unless ignore_na: after k gaps the next
      // value meets weights (1-alpha)^(k+1) on the old average.
      if (obs || !ignore_na) {
        old_wt *= old_factor;
        if (obs) {
          // Weights normalized first: they do not depend on the data, so the division is off
          // the row-to-row chain through avg, which is then one multiply-add.
          const double inv = 1.0 / (old_wt + new_wt);
          if (avg != cur) avg = (old_wt * inv) * avg + (new_wt * inv) * cur;
          old_wt = adjust ? old_wt + new_wt : 1.0;
        }
      }
    } else if (obs) {
      avg = cur;
    }
    out[i] = nobs >= minp ? avg : kNaN;
  }
  return out;
}

// ---- Sequence operations --------------------------------------------------------------------

Values shift(Window x, long n) {
  const std::size_t len = x.size();
  Values out(len, kNaN);
  const std::size_t k = static_cast<std::size_t>(n < 0 ? -n : n);
  if (k >= len) return out;
  if (n >= 0)
    std::memcpy(out.data() + k, x.data(), (len - k) * sizeof(double));
  else
    std::memcpy(out.data(), x.data() + k, (len - k) * sizeof(double));
  return out;
}

Values diff(Window x, long n) {
  const std::size_t len = x.size();
  Values out(len, kNaN);
  const std::size_t k = static_cast<std::size_t>(n < 0 ? -n : n);
  if (k >= len) return out;
  if (n >= 0) {
    for (std::size_t i = k; i < len; ++i) out[i] = x[i] - x[i - k];
  } else {
    for (std::size_t i = 0; i + k < len; ++i) out[i] = x[i] - x[i + k];
  }
  return out;
}

Values pct_change(Window x, long n, bool fill) {
  const std::size_t len = x.size();
  const std::size_t k = static_cast<std::size_t>(n < 0 ? -n : n);
  if (k >= len) return Values(len, kNaN);
  // One buffer: the (filled) prices, turned into changes in the order that reads each base
  // price before it is overwritten.
  Values out = fill ? ffill(x) : Values(x.begin(), x.end());
  if (n >= 0) {
    for (std::size_t i = len; i-- > k;) out[i] = out[i] / out[i - k] - 1.0;
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), kNaN);
  } else {
    for (std::size_t i = 0; i + k < len; ++i) out[i] = out[i] / out[i + k] - 1.0;
    std::fill(out.end() - static_cast<std::ptrdiff_t>(k), out.end(), kNaN);
  }
  return out;
}

Values ffill(Window x, std::optional<std::size_t> limit) {
  const std::size_t n = x.size();
  Values out(x.begin(), x.end());
  const std::size_t lim = limit.value_or(n);
  double last = kNaN;
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!isnan_(out[i])) {
      last = out[i];
      run = 0;
    } else if (run < lim) {
      out[i] = last;
      ++run;
    }
  }
  return out;
}

Values bfill(Window x, std::optional<std::size_t> limit) {
  const std::size_t n = x.size();
  Values out(x.begin(), x.end());
  const std::size_t lim = limit.value_or(n);
  double next = kNaN;
  std::size_t run = 0;
  for (std::size_t i = n; i-- > 0;) {
    if (!isnan_(out[i])) {
      next = out[i];
      run = 0;
    } else if (run < lim) {
      out[i] = next;
      ++run;
    }
  }
  return out;
}

Values fillna(Window x, double value) {
  Values out(x.begin(), x.end());
  for (double& v : out)
    if (isnan_(v)) v = value;
  return out;
}

Values cummax(Window x) {
  Values out(x.size());
  double m = kNaN;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (isnan_(x[i])) {
      out[i] = kNaN;
      continue;
    }
    if (!(x[i] <= m)) m = x[i];
    out[i] = m;
  }
  return out;
}

Values cummin(Window x) {
  Values out(x.size());
  double m = kNaN;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (isnan_(x[i])) {
      out[i] = kNaN;
      continue;
    }
    if (!(x[i] >= m)) m = x[i];
    out[i] = m;
  }
  return out;
}

Values cumsum(Window x) {
  Values out(x.size());
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (isnan_(x[i])) {
      out[i] = kNaN;
      continue;
    }
    s += x[i];
    out[i] = s;
  }
  return out;
}

namespace {

struct KeyPos {
  std::uint64_t key;
  std::uint32_t pos;
};

// LSD radix sort on 11-bit digits: 2048 buckets keep the scatter's write targets and the
// counts within the first-level cache (16-bit digits spread writes over 65536 places). All
// digit counts come from one reading pass; a digit equal across all keys is skipped.
void radix_sort(std::vector<KeyPos>& a, std::vector<KeyPos>& tmp) {
  constexpr int kBits = 11, kDigits = (64 + kBits - 1) / kBits;
  constexpr std::uint64_t kMask = (1u << kBits) - 1;
  const std::size_t n = a.size();
  tmp.resize(n);
  std::vector<std::uint32_t> counts(std::size_t{kDigits} << kBits);
  for (const auto& e : a)
    for (int d = 0; d < kDigits; ++d) ++counts[(std::size_t(d) << kBits) + ((e.key >> (d * kBits)) & kMask)];
  for (int d = 0; d < kDigits; ++d) {
    std::uint32_t* c = counts.data() + (std::size_t(d) << kBits);
    const int shift = d * kBits;
    if (c[(a[0].key >> shift) & kMask] == n) continue;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b <= kMask; ++b) {
      const std::uint32_t t = c[b];
      c[b] = sum;
      sum += t;
    }
    for (const auto& e : a) tmp[c[(e.key >> shift) & kMask]++] = e;
    a.swap(tmp);
  }
}

}  // namespace

Values rank(Window x, bool pct) {
  const std::size_t n = x.size();
  Values out(n, kNaN);
  std::vector<KeyPos> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!isnan_(x[i])) items.push_back({sort_key(x[i]), static_cast<std::uint32_t>(i)});
  const std::size_t m = items.size();
  if (m == 0) return out;
  if (m > 2048 && n <= 0xFFFFFFFFu) {
    std::vector<KeyPos> tmp;
    radix_sort(items, tmp);
  } else {
    std::sort(items.begin(), items.end(), [](const KeyPos& a, const KeyPos& b) { return a.key < b.key; });
  }
  const double denom = pct ? static_cast<double>(m) : 1.0;
  for (std::size_t i = 0; i < m;) {
    std::size_t j = i + 1;
    while (j < m && items[j].key == items[i].key) ++j;
    // Tied values i..j-1 share the average of ranks i+1 .. j.
    const double r = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2.0 / denom;
    for (std::size_t k = i; k < j; ++k) out[items[k].pos] = r;
    i = j;
  }
  return out;
}

}  // namespace velora::ops
