// Momentum and volatility: RSI, ATR, the directional movement family, CCI, MFI, STOCH.
#include <algorithm>
#include <utility>
#include <vector>

#include "ta_internal.hpp"

namespace velora_ta {
namespace {

// The functions' options: defaults and ranges as TA-Lib documents them.
constexpr Option<int> kRsiPeriod = period_option(14, 2);
constexpr Option<int> kAtrPeriod = period_option(14, 1);
constexpr Option<int> kDiPeriod = period_option(14, 1);
constexpr Option<int> kAdxPeriod = period_option(14, 2);
constexpr Option<int> kCciPeriod = period_option(14, 2);
constexpr Option<int> kMfiPeriod = period_option(14, 2);
constexpr Option<int> kStochFastK = period_option(5, 1);
constexpr Option<int> kStochSlowK = period_option(3, 1);
constexpr Option<int> kStochSlowD = period_option(3, 1);

struct StochOptions {
  int fastk, slowk;
  TA_MAType slowk_type;
  int slowd;
  TA_MAType slowd_type;
};

std::optional<StochOptions> stoch_options(int fastk, int slowk, TA_MAType slowk_type, int slowd,
                                          TA_MAType slowd_type) {
  const auto fk = kStochFastK(fastk);
  const auto sk = kStochSlowK(slowk);
  const auto skt = kMATypeOption(slowk_type);
  const auto sd = kStochSlowD(slowd);
  const auto sdt = kMATypeOption(slowd_type);
  if (!fk || !sk || !skt || !sd || !sdt) return std::nullopt;
  return StochOptions{*fk, *sk, *skt, *sd, *sdt};
}

// -1 where a smoothing average is not computed.
int stoch_lookback(const StochOptions& o) {
  const int k = ma_lookback(o.slowk, o.slowk_type);
  const int d = ma_lookback(o.slowd, o.slowd_type);
  if (k < 0 || d < 0) return -1;
  return (o.fastk - 1) + k + d;
}

// Largest of today's range and the distances from yesterday's close.
inline double true_range(double high, double low, double prev_close) {
  double out = high - low;
  const double up = std::fabs(high - prev_close);
  if (up > out) out = up;
  const double down = std::fabs(low - prev_close);
  if (down > out) out = down;
  return out;
}

// Two doubles in one register: packed arithmetic rounds each lane exactly as the scalar does.
using Pair = double __attribute__((vector_size(16)));
using Mask = long long __attribute__((vector_size(16)));

// Walks the bars one at a time, giving each bar's {-DM, +DM} (a move counts only where it is
// positive and the larger of the two) and its true range. The moves are chosen by masks, not
// branches: on real prices which move dominates is a coin toss the branch predictor loses.
struct DirectionalWalk {
  const double* high;
  const double* low;
  const double* close;
  double prev_high, prev_low, prev_close;

  DirectionalWalk(const double* h, const double* l, const double* c, int first)
      : high(h), low(l), close(c), prev_high(h[first]), prev_low(l[first]), prev_close(c[first]) {}

  Pair step(int today, double& tr) {
    const double hi = high[today];
    const double lo = low[today];
    const Pair move = {prev_low - lo, hi - prev_high};  // {down, up}
    const Pair other = __builtin_shufflevector(move, move, 1, 0);
    const Mask counts = (move > Pair{0.0, 0.0}) & (move > other);
    prev_high = hi;
    prev_low = lo;
    tr = true_range(prev_high, prev_low, prev_close);
    prev_close = close[today];
    return reinterpret_cast<Pair>(reinterpret_cast<Mask>(move) & counts);
  }
};

inline double typical_price(const double* h, const double* l, const double* c, int i) {
  return (h[i] + l[i] + c[i]) / 3;
}

// Adds, for each of the G bars in slots k .. k+G-1 of the current pass, its ring's slots in
// slot order: the bar in slot k+g sees this pass's values up to its own slot and the last
// pass's beyond it.
template <int G, class Term>
inline void ring_sums(const double* prev, const double* cur, int period, int k, double* sum,
                      Term term) {
  for (int j = 0; j <= k; ++j)
    for (int g = 0; g < G; ++g) sum[g] += term(cur[j], g);
  for (int d = 1; d < G; ++d)
    for (int g = 0; g < G; ++g) sum[g] += term(g >= d ? cur[k + d] : prev[k + d], g);
  for (int j = k + G; j < period; ++j)
    for (int g = 0; g < G; ++g) sum[g] += term(prev[j], g);
}

// CCI of the G bars in slots k .. k+G-1: mean of the ring, then mean absolute deviation from it.
template <int G>
inline void cci_block(const double* prev, const double* cur, int period, int k, double* out) {
  double mean[G] = {};
  ring_sums<G>(prev, cur, period, k, mean, [](double v, int) { return v; });
  for (int g = 0; g < G; ++g) mean[g] /= period;
  double deviation[G] = {};
  ring_sums<G>(prev, cur, period, k, deviation,
               [&mean](double v, int g) { return std::fabs(v - mean[g]); });
  for (int g = 0; g < G; ++g) {
    const double distance = cur[k + g] - mean[g];
    out[g] = (distance != 0.0 && deviation[g] != 0.0)
                 ? distance / (0.015 * (deviation[g] / period))
                 : 0.0;
  }
}

inline bool hlc_ok(const double* h, const double* l, const double* c) { return h && l && c; }

inline int di_lookback(int period) { return period > 1 ? period : 1; }

// +DI (plus == true) or -DI.
TA_RetCode directional_indicator(bool plus, int startIdx, int endIdx, const double* h,
                                 const double* l, const double* c, int period, int* outBegIdx,
                                 int* outNBElement, double* out) {
  const int lookback = di_lookback(period);
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);
  const int lane = plus ? 1 : 0;
  double tr;
  int n = 0;
  if (period <= 1) {
    // Raw one-bar ratio of the move to the true range.
    int today = startIdx - 1;
    DirectionalWalk walk(h, l, c, today);
    while (today < endIdx) {
      ++today;
      const double dm = walk.step(today, tr)[lane];
      out[n++] = (dm != 0.0 && !is_zero(tr)) ? dm / tr : 0.0;
    }
    *outBegIdx = startIdx;
    *outNBElement = n;
    return TA_SUCCESS;
  }
  int today = startIdx - lookback;
  DirectionalWalk walk(h, l, c, today);
  double dm_sum = 0.0, tr_sum = 0.0;
  for (int i = 0; i < period - 1; ++i) {
    ++today;
    dm_sum += walk.step(today, tr)[lane];
    tr_sum += tr;
  }
  auto smooth = [&] {
    ++today;
    const double dm = walk.step(today, tr)[lane];
    dm_sum = dm_sum - (dm_sum / period) + dm;
    tr_sum = tr_sum - (tr_sum / period) + tr;
  };
  smooth();
  out[n++] = is_zero(tr_sum) ? 0.0 : 100.0 * (dm_sum / tr_sum);
  while (today < endIdx) {
    smooth();
    out[n++] = is_zero(tr_sum) ? 0.0 : 100.0 * (dm_sum / tr_sum);
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

// Moving averages fed one value at a time: each gives, value for value, what ma() gives on the
// whole sequence (the same running sums in the same order), so chained averages need no
// full-length buffers between them.
struct SameStage {  // a one-bar average
  bool push(double x, double& out) {
    out = x;
    return true;
  }
};

class SmaStage {
 public:
  explicit SmaStage(int period) : period_(period), ring_(static_cast<size_t>(period)) {}
  // False while the window fills.
  bool push(double x, double& out) {
    ring_[pos_] = x;
    if (++pos_ == period_) pos_ = 0;  // now the oldest value's slot
    total_ += x;
    if (seen_ < period_ - 1) {
      ++seen_;
      return false;
    }
    const double window = total_;
    total_ -= ring_[pos_];
    out = window / period_;
    return true;
  }

 private:
  int period_;
  std::vector<double> ring_;
  int pos_ = 0, seen_ = 0;
  double total_ = 0.0;
};

class EmaStage {  // seeded by the plain mean of its first `period` values
 public:
  explicit EmaStage(int period) : period_(period), k_(2.0 / (period + 1)) {}
  bool push(double x, double& out) {
    if (seen_ < period_) {
      value_ += x;
      if (++seen_ < period_) return false;
      value_ /= period_;
    } else {
      value_ = ((x - value_) * k_) + value_;
    }
    out = value_;
    return true;
  }

 private:
  int period_;
  double k_;
  int seen_ = 0;
  double value_ = 0.0;
};

// Calls fn with the stage for an average ma() computes (period 1, SMA or EMA).
template <class Fn>
TA_RetCode with_ma_stage(int period, TA_MAType type, Fn fn) {
  if (period == 1) {
    SameStage stage;
    return fn(stage);
  }
  if (type == TA_MAType_SMA) {
    SmaStage stage(period);
    return fn(stage);
  }
  EmaStage stage(period);
  return fn(stage);
}

// Fast %K needs each window's lowest low and highest high. The tracking below keeps one of
// them and rescans when it leaves the window: on real prices whether a bar is a new extreme is
// a coin toss the branch predictor loses. Where no high or low of the call is missing or zero
// the extremes are plain minima and maxima (equal values have the same bits, whichever the
// tracking would hold), taken whole for two bars at a time without branches.
constexpr int kPlainWindowMax = 16;  // beyond it the tracking's rescans cost less
constexpr int kFastKBlock = 256;

bool plain_extremes(const double* high, const double* low, int from, int to) {
  int odd = 0;
  for (int i = from; i <= to; ++i) {
    const double h = high[i], l = low[i];
    odd |= (h == 0.0) | (l == 0.0) | (h != h) | (l != l);
  }
  return odd == 0;
}

inline Pair load_pair(const double* p) {
  Pair v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline double fast_k_of(double close, double lowest, double highest) {
  const double scale = (highest - lowest) / 100.0;
  return scale != 0.0 ? (close - lowest) / scale : 0.0;
}

// Fast %K of the m bars from `today` on, into out.
void plain_fast_k(const double* high, const double* low, const double* close, int today, int m,
                  int period, double* out) {
  const double* h = high + today - (period - 1);
  const double* l = low + today - (period - 1);
  int j = 0;
  for (; j + 1 < m; j += 2) {
    Pair lowest = load_pair(l + j), highest = load_pair(h + j);
    for (int q = 1; q < period; ++q) {
      const Pair x = load_pair(l + j + q), y = load_pair(h + j + q);
      lowest = x < lowest ? x : lowest;
      highest = y > highest ? y : highest;
    }
    const Pair scale = (highest - lowest) / Pair{100.0, 100.0};
    const Pair k = (load_pair(close + today + j) - lowest) / scale;
    const Pair fast_k = scale != Pair{0.0, 0.0} ? k : Pair{0.0, 0.0};
    __builtin_memcpy(out + j, &fast_k, sizeof fast_k);
  }
  for (; j < m; ++j) {
    double lowest = l[j], highest = h[j];
    for (int q = 1; q < period; ++q) {
      lowest = l[j + q] < lowest ? l[j + q] : lowest;
      highest = h[j + q] > highest ? h[j + q] : highest;
    }
    out[j] = fast_k_of(close[today + j], lowest, highest);
  }
}

// Fast %K from bar `first` on, through the slow-K and slow-D averages; writes a result for every
// bar where both averages have one and returns their count.
template <class SlowK, class SlowD>
int stoch_stream(int first, int endIdx, const double* inHigh, const double* inLow,
                 const double* inClose, int fastk_period, SlowK& slow_k, SlowD& slow_d,
                 double* outSlowK, double* outSlowD) {
  int n = 0;
  auto smooth = [&](double fast_k) {
    double k, d;
    if (slow_k.push(fast_k, k) && slow_d.push(k, d)) {
      outSlowK[n] = k;
      outSlowD[n] = d;
      ++n;
    }
  };
  if (fastk_period <= kPlainWindowMax && plain_extremes(inHigh, inLow, first, endIdx)) {
    double fast_k[kFastKBlock];
    for (int today = first + fastk_period - 1; today <= endIdx; today += kFastKBlock) {
      const int m = std::min(kFastKBlock, endIdx - today + 1);
      plain_fast_k(inHigh, inLow, inClose, today, m, fastk_period, fast_k);
      for (int j = 0; j < m; ++j) smooth(fast_k[j]);
    }
    return n;
  }
  int trailing = first;
  int today = trailing + fastk_period - 1;
  int lowest_idx = -1, highest_idx = -1;
  double lowest = 0.0, highest = 0.0, scale = 0.0;
  while (today <= endIdx) {
    double value = inLow[today];
    if (lowest_idx < trailing) {
      lowest_idx = trailing;
      lowest = inLow[lowest_idx];
      for (int i = lowest_idx + 1; i <= today; ++i) {
        value = inLow[i];
        if (value < lowest) {
          lowest_idx = i;
          lowest = value;
        }
      }
      scale = (highest - lowest) / 100.0;
    } else if (value <= lowest) {
      lowest_idx = today;
      lowest = value;
      scale = (highest - lowest) / 100.0;
    }
    value = inHigh[today];
    if (highest_idx < trailing) {
      highest_idx = trailing;
      highest = inHigh[highest_idx];
      for (int i = highest_idx + 1; i <= today; ++i) {
        value = inHigh[i];
        if (value > highest) {
          highest_idx = i;
          highest = value;
        }
      }
      scale = (highest - lowest) / 100.0;
    } else if (value >= highest) {
      highest_idx = today;
      highest = value;
      scale = (highest - lowest) / 100.0;
    }
    smooth(scale != 0.0 ? (inClose[today] - lowest) / scale : 0.0);
    ++trailing;
    ++today;
  }
  return n;
}

}  // namespace
}  // namespace velora_ta

using namespace velora_ta;

extern "C" {

// ---- RSI ---------------------------------------------------------------------------------
int TA_RSI_Lookback(int optInTimePeriod) {
  const auto period = kRsiPeriod(optInTimePeriod);
  return period ? *period : -1;
}

TA_RetCode TA_RSI(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                  int* outBegIdx, int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!inReal || !outReal || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  const auto option = kRsiPeriod(optInTimePeriod);
  if (!option) return TA_BAD_PARAM;
  const int period = *option;
  if (startIdx < period) startIdx = period;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  const double* in = inReal;
  int today = startIdx - period;
  double prev = in[today++];
  double gain = 0.0, loss = 0.0;
  for (int i = 0; i < period; ++i) {
    const double value = in[today++];
    const double change = value - prev;
    prev = value;
    if (change < 0)
      loss -= change;
    else
      gain += change;
  }
  loss /= period;
  gain /= period;
  int n = 0;
  double total = gain + loss;
  outReal[n++] = is_zero(total) ? 0.0 : 100.0 * (gain / total);
  // Wilder's smoothing of the average gain and loss.
  while (today <= endIdx) {
    const double value = in[today++];
    const double change = value - prev;
    prev = value;
    loss *= (period - 1);
    gain *= (period - 1);
    // Branch-free: adding or taking away 0.0 leaves the other sum exactly as it was.
    const bool falling = change < 0;
    loss -= falling ? change : 0.0;
    gain += falling ? 0.0 : change;
    loss /= period;
    gain /= period;
    total = gain + loss;
    outReal[n++] = is_zero(total) ? 0.0 : 100.0 * (gain / total);
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

// ---- ATR ---------------------------------------------------------------------------------
int TA_ATR_Lookback(int optInTimePeriod) {
  const auto period = kAtrPeriod(optInTimePeriod);
  return period ? *period : -1;
}

}  // extern "C"

namespace {

// One ATR of a period over 1: seeded by the plain mean of the first `period` true ranges at
// its first output bar, then Wilder-smoothed bar by bar. Each step waits for the one before
// (a multiply, an add and a divide), so two chains stepped in one loop overlap their waits.
struct WilderAtr {
  int period;
  double* out;
  int n = 0;
  double atr = 0.0;

  // Seeds at bar `first` and returns the next bar to step.
  int seed(const double* h, const double* l, const double* c, int first) {
    double sum = 0.0;
    for (int t = first - period + 1; t <= first; ++t) sum += true_range(h[t], l[t], c[t - 1]);
    atr = sum / period;
    out[n++] = atr;
    return first + 1;
  }
  void step(double tr) {
    atr *= period - 1;
    atr += tr;
    atr /= period;
    out[n++] = atr;
  }
};

// Index and input checks shared by TA_ATR and TA_ATR_PAIR, made before their options.
TA_RetCode atr_inputs(int startIdx, int endIdx, const double* h, const double* l,
                      const double* c) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(h, l, c)) return TA_BAD_PARAM;
  return TA_SUCCESS;
}

// TA_ATR once its arguments are checked and its period taken.
TA_RetCode atr(int startIdx, int endIdx, const double inHigh[], const double inLow[],
               const double inClose[], int period, int* outBegIdx, int* outNBElement,
               double outReal[]) {
  if (startIdx < period) startIdx = period;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);
  int n = 0;
  if (period <= 1) {
    for (int t = startIdx; t <= endIdx; ++t)
      outReal[n++] = true_range(inHigh[t], inLow[t], inClose[t - 1]);
  } else {
    WilderAtr a{period, outReal};
    for (int t = a.seed(inHigh, inLow, inClose, startIdx); t <= endIdx; ++t)
      a.step(true_range(inHigh[t], inLow[t], inClose[t - 1]));
    n = a.n;
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

}  // namespace

extern "C" {

TA_RetCode TA_ATR(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                  const double inClose[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = atr_inputs(startIdx, endIdx, inHigh, inLow, inClose)) return rc;
  const auto period = kAtrPeriod(optInTimePeriod);
  if (!period) return TA_BAD_PARAM;
  if (!outReal || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  return atr(startIdx, endIdx, inHigh, inLow, inClose, *period, outBegIdx, outNBElement, outReal);
}

TA_RetCode TA_ATR_PAIR(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                       const double inClose[], int optInTimePeriod1, int optInTimePeriod2,
                       int* outBegIdx1, int* outNBElement1, double outReal1[], int* outBegIdx2,
                       int* outNBElement2, double outReal2[]) {
  if (TA_RetCode rc = atr_inputs(startIdx, endIdx, inHigh, inLow, inClose)) return rc;
  const auto option1 = kAtrPeriod(optInTimePeriod1);
  const auto option2 = kAtrPeriod(optInTimePeriod2);
  if (!option1 || !option2) return TA_BAD_PARAM;
  if (!outReal1 || !outBegIdx1 || !outNBElement1 || !outReal2 || !outBegIdx2 || !outNBElement2)
    return TA_BAD_PARAM;
  const int period1 = *option1, period2 = *option2;
  const int first1 = startIdx < period1 ? period1 : startIdx;
  const int first2 = startIdx < period2 ? period2 : startIdx;
  // A period of 1, or a chain without outputs, gains nothing from the shared walk.
  if (period1 <= 1 || period2 <= 1 || first1 > endIdx || first2 > endIdx) {
    // Once its arguments are checked, atr() always succeeds.
    atr(startIdx, endIdx, inHigh, inLow, inClose, period1, outBegIdx1, outNBElement1, outReal1);
    return atr(startIdx, endIdx, inHigh, inLow, inClose, period2, outBegIdx2, outNBElement2,
               outReal2);
  }
  WilderAtr a{period1, outReal1}, b{period2, outReal2};
  int ta = a.seed(inHigh, inLow, inClose, first1);
  int tb = b.seed(inHigh, inLow, inClose, first2);
  // The chain that starts first runs alone up to the other's first step, then both together.
  for (; ta < tb; ++ta) a.step(true_range(inHigh[ta], inLow[ta], inClose[ta - 1]));
  for (; tb < ta; ++tb) b.step(true_range(inHigh[tb], inLow[tb], inClose[tb - 1]));
  for (int t = ta; t <= endIdx; ++t) {
    const double tr = true_range(inHigh[t], inLow[t], inClose[t - 1]);
    a.step(tr);
    b.step(tr);
  }
  *outBegIdx1 = first1;
  *outNBElement1 = a.n;
  *outBegIdx2 = first2;
  *outNBElement2 = b.n;
  return TA_SUCCESS;
}

// ---- PLUS_DI / MINUS_DI ------------------------------------------------------------------
int TA_PLUS_DI_Lookback(int optInTimePeriod) {
  const auto period = kDiPeriod(optInTimePeriod);
  return period ? di_lookback(*period) : -1;
}

int TA_MINUS_DI_Lookback(int optInTimePeriod) { return TA_PLUS_DI_Lookback(optInTimePeriod); }

TA_RetCode TA_PLUS_DI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                      const double inClose[], int optInTimePeriod, int* outBegIdx,
                      int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  const auto period = kDiPeriod(optInTimePeriod);
  if (!period) return TA_BAD_PARAM;
  return directional_indicator(true, startIdx, endIdx, inHigh, inLow, inClose, *period, outBegIdx,
                               outNBElement, outReal);
}

TA_RetCode TA_MINUS_DI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                       const double inClose[], int optInTimePeriod, int* outBegIdx,
                       int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  const auto period = kDiPeriod(optInTimePeriod);
  if (!period) return TA_BAD_PARAM;
  return directional_indicator(false, startIdx, endIdx, inHigh, inLow, inClose, *period, outBegIdx,
                               outNBElement, outReal);
}

// ---- ADX ---------------------------------------------------------------------------------
int TA_ADX_Lookback(int optInTimePeriod) {
  const auto period = kAdxPeriod(optInTimePeriod);
  return period ? 2 * *period - 1 : -1;
}

// ADX, with the bars' +DI and -DI when asked (di_plus, di_minus not null): the walk PLUS_DI and
// MINUS_DI take, with the same sums in the same order, so their values are theirs to the bit.
static TA_RetCode adx_walk(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                           const double inClose[], int optInTimePeriod, int* outBegIdx, int* outNBElement,
                           double outReal[], double* di_plus, double* di_minus) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  const auto option = kAdxPeriod(optInTimePeriod);
  if (!option) return TA_BAD_PARAM;
  const int period = *option;
  const int lookback = 2 * period - 1;
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  int today = startIdx - lookback;
  DirectionalWalk walk(inHigh, inLow, inClose, today);
  double tr;
  // -DM and +DM travel as one pair: their smoothing and their ratios to the true range take
  // one packed division each (the divider is what bounds this loop), rounding as scalars do.
  Pair dm_sum = {0.0, 0.0};  // {-DM, +DM}
  double tr_sum = 0.0;
  for (int i = 0; i < period - 1; ++i) {
    ++today;
    dm_sum += walk.step(today, tr);
    tr_sum += tr;
  }
  const double p = period;
  const Pair periods = {p, p};
  Pair di = {0.0, 0.0};  // the bar's {-DI, +DI}; 0 where the ranges have none
  // Advances one bar; true with the bar's DX when the ranges allow one.
  auto advance = [&](double& dx) {
    ++today;
    const Pair dm = walk.step(today, tr);
    dm_sum -= dm_sum / periods;
    dm_sum += dm;
    tr_sum = tr_sum - (tr_sum / p) + tr;
    di = Pair{0.0, 0.0};
    if (is_zero(tr_sum)) return false;
    di = 100.0 * (dm_sum / tr_sum);
    const double di_sum = di[0] + di[1];
    if (is_zero(di_sum)) return false;
    dx = 100.0 * (std::fabs(di[0] - di[1]) / di_sum);
    return true;
  };
  int n = 0;
  auto put = [&](double adx) {
    if (di_plus != nullptr) {
      di_plus[n] = di[1];
      di_minus[n] = di[0];
    }
    outReal[n++] = adx;
  };
  // The first ADX is the plain mean of `period` DX values.
  double dx_sum = 0.0, dx = 0.0;
  for (int i = 0; i < period; ++i)
    if (advance(dx)) dx_sum += dx;
  double adx = dx_sum / period;
  put(adx);
  while (today < endIdx) {
    if (advance(dx)) adx = ((adx * (period - 1)) + dx) / period;
    put(adx);
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

TA_RetCode TA_ADX(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                  const double inClose[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  return adx_walk(startIdx, endIdx, inHigh, inLow, inClose, optInTimePeriod, outBegIdx, outNBElement, outReal,
                  nullptr, nullptr);
}

TA_RetCode TA_ADX_DI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                     const double inClose[], int optInTimePeriod, int* outBegIdx, int* outNBElement,
                     double outADX[], double outPlusDI[], double outMinusDI[]) {
  if (!outPlusDI || !outMinusDI) return TA_BAD_PARAM;
  return adx_walk(startIdx, endIdx, inHigh, inLow, inClose, optInTimePeriod, outBegIdx, outNBElement, outADX,
                  outPlusDI, outMinusDI);
}

// ---- CCI ---------------------------------------------------------------------------------
int TA_CCI_Lookback(int optInTimePeriod) {
  const auto period = kCciPeriod(optInTimePeriod);
  return period ? *period - 1 : -1;
}

TA_RetCode TA_CCI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                  const double inClose[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  const auto option = kCciPeriod(optInTimePeriod);
  if (!option) return TA_BAD_PARAM;
  const int period = *option;
  const int lookback = period - 1;
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  // The window's typical prices sit in a ring whose slot 0 takes the first bar read; both sums
  // run over the slots in slot order, which fixes their rounding. The ring is kept as two rows,
  // the pass over the slots before this one and the current pass, so the bar in slot k sums
  // cur[0..k] then prev[k+1..]; consecutive bars of a pass are summed side by side.
  std::vector<double> rows(2 * static_cast<size_t>(period));
  double* prev = rows.data();
  double* cur = prev + period;
  int i = startIdx - lookback;
  for (int k = 0; k < lookback; ++k, ++i) cur[k] = typical_price(inHigh, inLow, inClose, i);
  int k = lookback;
  int n = 0;
  while (i <= endIdx) {
    const int left = std::min(period - k, endIdx - i + 1);
    const int block = left >= 4 ? 4 : left >= 2 ? 2 : 1;
    for (int g = 0; g < block; ++g) cur[k + g] = typical_price(inHigh, inLow, inClose, i + g);
    if (block == 4)
      cci_block<4>(prev, cur, period, k, outReal + n);
    else if (block == 2)
      cci_block<2>(prev, cur, period, k, outReal + n);
    else
      cci_block<1>(prev, cur, period, k, outReal + n);
    n += block;
    i += block;
    k += block;
    if (k == period) {
      std::swap(prev, cur);
      k = 0;
    }
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

// ---- MFI ---------------------------------------------------------------------------------
int TA_MFI_Lookback(int optInTimePeriod) {
  const auto period = kMfiPeriod(optInTimePeriod);
  return period ? *period : -1;
}

TA_RetCode TA_MFI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                  const double inClose[], const double inVolume[], int optInTimePeriod,
                  int* outBegIdx, int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !inVolume || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  const auto option = kMfiPeriod(optInTimePeriod);
  if (!option) return TA_BAD_PARAM;
  const int period = *option;
  if (startIdx < period) startIdx = period;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  // Positive and negative money flow of each bar in the window, in a ring.
  std::vector<double> ring(2 * static_cast<size_t>(period), 0.0);
  double* pos = ring.data();
  double* neg = ring.data() + period;
  int slot = 0;
  double pos_sum = 0.0, neg_sum = 0.0;
  int today = startIdx - period;
  double prev = (inHigh[today] + inLow[today] + inClose[today]) / 3.0;
  ++today;
  auto take = [&] {
    double typical = (inHigh[today] + inLow[today] + inClose[today]) / 3.0;
    const double change = typical - prev;
    prev = typical;
    const double flow = typical * inVolume[today++];
    // Selected, not branched on (up or down is a coin toss); the side that does not move adds
    // 0.0, which leaves a sum exactly as it was (a sum of these flows is never -0.0).
    const double up = change > 0 ? flow : 0.0;
    const double down = change < 0 ? flow : 0.0;
    pos[slot] = up;
    neg[slot] = down;
    pos_sum += up;
    neg_sum += down;
  };
  auto next_slot = [&] { slot = (slot == period - 1) ? 0 : slot + 1; };
  for (int i = 0; i < period; ++i) {
    take();
    next_slot();
  }
  int n = 0;
  // A total flow below one unit reads as no flow at all.
  double total = pos_sum + neg_sum;
  outReal[n++] = total < 1.0 ? 0.0 : 100.0 * (pos_sum / total);
  while (today <= endIdx) {
    pos_sum -= pos[slot];
    neg_sum -= neg[slot];
    take();
    total = pos_sum + neg_sum;
    outReal[n++] = total < 1.0 ? 0.0 : 100.0 * (pos_sum / total);
    next_slot();
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

// ---- STOCH -------------------------------------------------------------------------------
int TA_STOCH_Lookback(int optInFastK_Period, int optInSlowK_Period, TA_MAType optInSlowK_MAType,
                      int optInSlowD_Period, TA_MAType optInSlowD_MAType) {
  const auto options = stoch_options(optInFastK_Period, optInSlowK_Period, optInSlowK_MAType,
                                     optInSlowD_Period, optInSlowD_MAType);
  return options ? stoch_lookback(*options) : -1;
}

TA_RetCode TA_STOCH(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                    const double inClose[], int optInFastK_Period, int optInSlowK_Period,
                    TA_MAType optInSlowK_MAType, int optInSlowD_Period,
                    TA_MAType optInSlowD_MAType, int* outBegIdx, int* outNBElement,
                    double outSlowK[], double outSlowD[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  const auto options = stoch_options(optInFastK_Period, optInSlowK_Period, optInSlowK_MAType,
                                     optInSlowD_Period, optInSlowD_MAType);
  if (!options) return TA_BAD_PARAM;
  if (!outSlowK || !outSlowD) return TA_BAD_PARAM;
  const StochOptions& o = *options;
  const int lookback = stoch_lookback(o);
  if (lookback < 0) return TA_NOT_SUPPORTED;
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  const int first = startIdx - lookback;
  auto run = [&](auto& slow_k, auto& slow_d) {
    *outNBElement = stoch_stream(first, endIdx, inHigh, inLow, inClose, o.fastk, slow_k, slow_d,
                                 outSlowK, outSlowD);
    return TA_SUCCESS;
  };
  *outBegIdx = startIdx;
  return with_ma_stage(o.slowk, o.slowk_type, [&](auto& slow_k) {
    return with_ma_stage(o.slowd, o.slowd_type, [&](auto& slow_d) { return run(slow_k, slow_d); });
  });
}

}  // extern "C"
