// Moving averages, bands, MACD and the regression slope.
#include <cstdint>
#include <utility>
#include <vector>

#include "ta_internal.hpp"

namespace velora_ta {
namespace {

// The functions' options: defaults and ranges as TA-Lib documents them.
constexpr Option<int> kSmaPeriod = period_option(30, 2);
constexpr Option<int> kEmaPeriod = period_option(30, 2);
constexpr Option<int> kKamaPeriod = period_option(30, 2);
constexpr Option<int> kBandsPeriod = period_option(5, 2);
constexpr Option<double> kBandsDeviations{2.0, TA_REAL_MIN, TA_REAL_MAX};
constexpr Option<int> kMacdFast = period_option(12, 2);
constexpr Option<int> kMacdSlow = period_option(26, 2);
constexpr Option<int> kMacdSignal = period_option(9, 1);
constexpr Option<int> kSlopePeriod = period_option(14, 2);

struct BandsOptions {
  int period;
  double up, down;
  TA_MAType type;
};

std::optional<BandsOptions> bands_options(int period, double up, double down, TA_MAType type) {
  const auto p = kBandsPeriod(period);
  const auto u = kBandsDeviations(up);
  const auto d = kBandsDeviations(down);
  const auto t = kMATypeOption(type);
  if (!p || !u || !d || !t) return std::nullopt;
  return BandsOptions{*p, *u, *d, *t};
}

struct MacdOptions {
  int fast, slow, signal;
};

std::optional<MacdOptions> macd_options(int fast, int slow, int signal) {
  const auto f = kMacdFast(fast);
  const auto s = kMacdSlow(slow);
  const auto g = kMacdSignal(signal);
  if (!f || !s || !g) return std::nullopt;
  return MacdOptions{*f, *s, *g};
}

// Computes a running-sum simple average: the first `period - 1` inputs of the first window are
// preloaded, then each bar adds the newest value and drops the oldest. Example: period 3, startIdx
// 0, endIdx 4 raises startIdx to 2 and yields three values, (in[0..2])/3, (in[1..3])/3 and
// (in[2..4])/3, with outBegIdx 2. out[k] always belongs to input bar startIdx + k.
TA_RetCode sma_core(int startIdx, int endIdx, const double* in, int period, int* outBegIdx,
                    int* outNBElement, double* out) {
  const int lookback = period - 1;
  // Raising startIdx to the lookback keeps the first window from reading before index 0.
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);
  double total = 0.0;
  int trailing = startIdx - lookback;
  int i = trailing;
  while (i < startIdx) total += in[i++];
  int k = 0;
  // A do-while is sound here because the check above guarantees at least one bar, startIdx <=
  // endIdx.
  do {
    total += in[i++];
    // The full window sum is captured before the oldest value is removed, so the output covers
    // exactly `period` bars while `total` is left ready for the next bar.
    const double window = total;
    total -= in[trailing++];
    out[k++] = window / period;
  } while (i <= endIdx);
  *outBegIdx = startIdx;
  *outNBElement = k;
  return TA_SUCCESS;
}

// Population standard deviation around an already computed simple average (BBANDS' fast path):
// mean of squares minus square of the mean, floored at zero.
void stddev_from_sma(const double* in, const double* mean, int begIdx, int count, int period,
                     double* out) {
  // Windows line up with the averages in `mean`: window k spans bars begIdx+k-period+1 through
  // begIdx+k, so `mean[k]` must be the simple average of that same span, as sma_core produces when
  // called with the same begIdx and period.
  int first = 1 + begIdx - period;
  int last = begIdx;
  double squares = 0.0;
  for (int i = first; i < last; ++i) squares += in[i] * in[i];
  for (int k = 0; k < count; ++k, ++first, ++last) {
    squares += in[last] * in[last];
    double var = squares / period;
    squares -= in[first] * in[first];
    var -= mean[k] * mean[k];
    // Rounding can leave the variance slightly negative, and std::sqrt would return NaN for it, so
    // such values become 0.
    out[k] = is_zero_or_neg(var) ? 0.0 : std::sqrt(var);
  }
}

// Population standard deviation from its own running sums (BBANDS with a non-simple average).
void stddev_running(const double* in, int begIdx, int count, int period, double* out) {
  double sum = 0.0, squares = 0.0;
  // The first window ends at begIdx, the bar of the first middle-band value, so dev[k] matches the
  // average at the same output index.
  int trailing = begIdx - (period - 1);
  int i = trailing;
  while (i < begIdx) {
    sum += in[i];
    squares += in[i] * in[i];
    ++i;
  }
  for (int k = 0; k < count; ++k) {
    sum += in[i];
    squares += in[i] * in[i];
    ++i;
    // Both means are taken before the trailing bar is subtracted, while the sums still cover a
    // full window.
    const double mean = sum / period;
    const double mean_sq = squares / period;
    sum -= in[trailing];
    squares -= in[trailing] * in[trailing];
    ++trailing;
    const double var = mean_sq - mean * mean;
    out[k] = is_zero_or_neg(var) ? 0.0 : std::sqrt(var);
  }
}

}  // namespace

// Seeds the average with the simple mean of the `period` bars ending at startIdx, then applies
// prev += (x - prev) * k to each later bar. The values therefore depend on where startIdx falls.
// Example: period 3, k 0.5, inputs 1, 2, 3, 4 give seed 2 at bar 2, then 2 + (4 - 2) * 0.5 = 3 at
// bar 3.
TA_RetCode ema_k(int startIdx, int endIdx, const double* in, int period, double k,
                 int* outBegIdx, int* outNBElement, double* out) {
  const int lookback = period - 1;
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);
  int today = startIdx - lookback;
  double seed = 0.0;
  for (int i = 0; i < period; ++i) seed += in[today++];
  double prev = seed / period;
  out[0] = prev;
  int n = 1;
  while (today <= endIdx) {
    prev = ((in[today++] - prev) * k) + prev;
    out[n++] = prev;
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

// The lookbacks agree with what ma can compute: 0 for a period of 1 or less, period - 1 for SMA
// and EMA, and -1 for every other type, which ma rejects with TA_NOT_SUPPORTED.
int ma_lookback(int period, TA_MAType type) {
  if (period <= 1) return 0;
  switch (type) {
    case TA_MAType_SMA:
    case TA_MAType_EMA:
      return period - 1;
    default:
      return -1;
  }
}

TA_RetCode ma(int startIdx, int endIdx, const double* in, int period, TA_MAType type,
              int* outBegIdx, int* outNBElement, double* out) {
  // With period 1, startIdx is not adjusted, and `out` must hold endIdx - startIdx + 1 values.
  if (period == 1) {
    // A one-bar average is the input itself.
    int n = 0;
    for (int i = startIdx; i <= endIdx; ++i) out[n++] = in[i];
    *outBegIdx = startIdx;
    *outNBElement = n;
    return TA_SUCCESS;
  }
  switch (type) {
    case TA_MAType_SMA:
      return sma_core(startIdx, endIdx, in, period, outBegIdx, outNBElement, out);
    case TA_MAType_EMA:
      // Uses the usual EMA factor, 2 / (period + 1); period 9 gives 0.2.
      return ema_k(startIdx, endIdx, in, period, 2.0 / (period + 1), outBegIdx, outNBElement,
                   out);
    default:
      return TA_NOT_SUPPORTED;
  }
}

}  // namespace velora_ta

using namespace velora_ta;

extern "C" {

// ---- SMA ---------------------------------------------------------------------------------
int TA_SMA_Lookback(int optInTimePeriod) {
  // An out-of-range period gives an empty optional, reported as a lookback of -1.
  const auto period = kSmaPeriod(optInTimePeriod);
  return period ? *period - 1 : -1;
}

TA_RetCode TA_SMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                  int* outBegIdx, int* outNBElement, double outReal[]) {
  // Any nonzero code from check_range is passed back unchanged, before any pointer is examined.
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!inReal || !outReal || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  const auto period = kSmaPeriod(optInTimePeriod);
  if (!period) return TA_BAD_PARAM;
  return sma_core(startIdx, endIdx, inReal, *period, outBegIdx, outNBElement, outReal);
}

// ---- EMA ---------------------------------------------------------------------------------
int TA_EMA_Lookback(int optInTimePeriod) {
  const auto period = kEmaPeriod(optInTimePeriod);
  return period ? *period - 1 : -1;
}

TA_RetCode TA_EMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                  int* outBegIdx, int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!inReal || !outReal || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  const auto period = kEmaPeriod(optInTimePeriod);
  if (!period) return TA_BAD_PARAM;
  return ema_k(startIdx, endIdx, inReal, *period, 2.0 / (*period + 1), outBegIdx, outNBElement,
               outReal);
}

// ---- KAMA --------------------------------------------------------------------------------
int TA_KAMA_Lookback(int optInTimePeriod) {
  const auto period = kKamaPeriod(optInTimePeriod);
  return period ? *period : -1;
}

TA_RetCode TA_KAMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                   int* outBegIdx, int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!inReal || !outReal || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  const auto option = kKamaPeriod(optInTimePeriod);
  if (!option) return TA_BAD_PARAM;
  const int period = *option;
  // KAMA looks back one bar more than the period, because each window of `period` one-bar changes
  // needs the bar before its first.
  const int lookback = period;
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  // Smoothing between the 2-bar and the 30-bar EMA constants, by the efficiency ratio.
  const double slowest = 2.0 / (30.0 + 1.0);
  const double span = 2.0 / (2.0 + 1.0) - slowest;
  const double* in = inReal;

  // Sum of absolute one-bar changes over the window.
  double noise = 0.0;
  // The loop sums |in[j] - in[j+1]| over the `period` changes ending at startIdx, and leaves
  // `today` at startIdx and `kama` seeded from the bar before it.
  int today = startIdx - lookback;
  int trailing = today;
  for (int i = 0; i < period; ++i) {
    const double change = in[today] - in[today + 1];
    ++today;
    noise += std::fabs(change);
  }
  double kama = in[today - 1];
  double trailing_value = in[trailing];
  // Each step compares the bar at `today` with the one `period` bars earlier. From the second step
  // on, it slides the noise sum by dropping the change that left the window and adding the newest
  // change. Each step also advances both cursors by one.
  auto step = [&](bool first) {
    const double now = in[today];
    const double old = in[trailing++];
    const double direction = now - old;
    if (!first) {
      noise -= std::fabs(trailing_value - old);
      noise += std::fabs(now - in[today - 1]);
    }
    trailing_value = old;
    // The ratio is forced to 1 when the signed move reaches the noise or the noise is zero; the
    // zero case avoids dividing by zero. The constant is then (ratio * span + slowest)^2, which is
    // 4/9 at ratio 1 and (2/31)^2 at ratio 0.
    double ratio = (noise <= direction || is_zero(noise)) ? 1.0 : std::fabs(direction / noise);
    ratio = (ratio * span) + slowest;
    ratio *= ratio;
    kama = ((in[today++] - kama) * ratio) + kama;
  };
  // The first step uses the noise already summed for the window ending at startIdx, which is why
  // it skips the update.
  step(true);
  while (today <= startIdx) step(false);
  outReal[0] = kama;
  int n = 1;
  *outBegIdx = today - 1;
  while (today <= endIdx) {
    step(false);
    outReal[n++] = kama;
  }
  *outNBElement = n;
  return TA_SUCCESS;
}

// ---- BBANDS ------------------------------------------------------------------------------
int TA_BBANDS_Lookback(int optInTimePeriod, double optInNbDevUp, double optInNbDevDn,
                       TA_MAType optInMAType) {
  const auto options = bands_options(optInTimePeriod, optInNbDevUp, optInNbDevDn, optInMAType);
  return options ? ma_lookback(options->period, options->type) : -1;
}

TA_RetCode TA_BBANDS(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                     double optInNbDevUp, double optInNbDevDn, TA_MAType optInMAType,
                     int* outBegIdx, int* outNBElement, double outRealUpperBand[],
                     double outRealMiddleBand[], double outRealLowerBand[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!inReal || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  const auto options = bands_options(optInTimePeriod, optInNbDevUp, optInNbDevDn, optInMAType);
  if (!options) return TA_BAD_PARAM;
  if (!outRealUpperBand || !outRealMiddleBand || !outRealLowerBand) return TA_BAD_PARAM;
  const int period = options->period;

  double* mid = outRealMiddleBand;
  // The middle band is written straight into the caller's array. An unsupported average type
  // returns ma's error unchanged, and an empty range returns its success with no values.
  TA_RetCode rc = ma(startIdx, endIdx, inReal, period, options->type, outBegIdx, outNBElement, mid);
  if (rc != TA_SUCCESS || *outNBElement == 0) return rc;
  const int n = *outNBElement;
  // The deviation goes to the lower band first, then both bands are formed from it.
  double* dev = outRealLowerBand;
  if (options->type == TA_MAType_SMA)
    stddev_from_sma(inReal, mid, *outBegIdx, n, period, dev);
  else
    stddev_running(inReal, *outBegIdx, n, period, dev);

  const double up = options->up, dn = options->down;
  for (int i = 0; i < n; ++i) {
    const double d = dev[i];
    const double m = mid[i];
    if (up == dn) {
      // Each band is the middle value plus or minus the deviation times its multiplier. Example:
      // middle 10, deviation 2 and multiplier 2 give 14 and 6.
      const double width = (up == 1.0) ? d : d * up;
      outRealUpperBand[i] = m + width;
      outRealLowerBand[i] = m - width;
    } else {
      outRealUpperBand[i] = m + ((up == 1.0) ? d : d * up);
      outRealLowerBand[i] = m - ((dn == 1.0) ? d : d * dn);
    }
  }
  return TA_SUCCESS;
}

// ---- MACD --------------------------------------------------------------------------------
int TA_MACD_Lookback(int optInFastPeriod, int optInSlowPeriod, int optInSignalPeriod) {
  const auto options = macd_options(optInFastPeriod, optInSlowPeriod, optInSignalPeriod);
  if (!options) return -1;
  // Whichever period is longer counts as the slow one. The defaults 12, 26 and 9 give (26 - 1) +
  // (9 - 1) = 33.
  const int slow = options->slow < options->fast ? options->fast : options->slow;
  return (slow - 1) + (options->signal - 1);
}

TA_RetCode TA_MACD(int startIdx, int endIdx, const double inReal[], int optInFastPeriod,
                   int optInSlowPeriod, int optInSignalPeriod, int* outBegIdx,
                   int* outNBElement, double outMACD[], double outMACDSignal[],
                   double outMACDHist[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!inReal || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  const auto options = macd_options(optInFastPeriod, optInSlowPeriod, optInSignalPeriod);
  if (!options) return TA_BAD_PARAM;
  if (!outMACD || !outMACDSignal || !outMACDHist) return TA_BAD_PARAM;

  int fast = options->fast, slow = options->slow;
  const int signal = options->signal;
  // The periods are swapped so that `slow` is always the longer one, matching the lookback
  // function.
  if (slow < fast) std::swap(fast, slow);
  const double k_slow = 2.0 / (slow + 1), k_fast = 2.0 / (fast + 1);
  const double k_signal = 2.0 / (signal + 1);
  const int lookback_signal = signal - 1;
  const int lookback = lookback_signal + (slow - 1);
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  // Both averages are seeded at the bar where the signal line's window begins: the fast one
  // by the mean of its own last `fast` bars there, not from the first bar of the data.
  const double* in = inReal;
  // Because startIdx is at least the lookback, t >= slow - 1, so neither seeding loop reads before
  // index 0.
  int t = startIdx - lookback_signal;
  double sum = 0.0;
  for (int i = t - slow + 1; i <= t; ++i) sum += in[i];
  double slow_ema = sum / slow;
  sum = 0.0;
  for (int i = t - fast + 1; i <= t; ++i) sum += in[i];
  double fast_ema = sum / fast;
  double macd = fast_ema - slow_ema;
  // The signal line's seed: the mean of its first `signal` MACD values, summed in order.
  double signal_sum = 0.0;
  signal_sum += macd;
  // This runs signal - 1 times, so `signal_sum` collects exactly `signal` MACD values; for a
  // signal period of 9 that is the values for bars startIdx-8 through startIdx.
  while (t < startIdx) {
    ++t;
    slow_ema = ((in[t] - slow_ema) * k_slow) + slow_ema;
    fast_ema = ((in[t] - fast_ema) * k_fast) + fast_ema;
    macd = fast_ema - slow_ema;
    signal_sum += macd;
  }
  double sig = signal_sum / signal;
  outMACD[0] = macd;
  outMACDSignal[0] = sig;
  outMACDHist[0] = macd - sig;
  int n = 1;
  // After the seed, each bar advances both averages and then the signal EMA, and all three outputs
  // stay aligned at index n.
  while (t < endIdx) {
    ++t;
    slow_ema = ((in[t] - slow_ema) * k_slow) + slow_ema;
    fast_ema = ((in[t] - fast_ema) * k_fast) + fast_ema;
    macd = fast_ema - slow_ema;
    sig = ((macd - sig) * k_signal) + sig;
    outMACD[n] = macd;
    outMACDSignal[n] = sig;
    outMACDHist[n] = macd - sig;
    ++n;
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

// ---- LINEARREG_SLOPE ---------------------------------------------------------------------
int TA_LINEARREG_SLOPE_Lookback(int optInTimePeriod) {
  const auto period = kSlopePeriod(optInTimePeriod);
  return period ? *period - 1 : -1;
}

TA_RetCode TA_LINEARREG_SLOPE(int startIdx, int endIdx, const double inReal[],
                              int optInTimePeriod, int* outBegIdx, int* outNBElement,
                              double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!inReal || !outReal || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  const auto option = kSlopePeriod(optInTimePeriod);
  if (!option) return TA_BAD_PARAM;
  const int period = *option;
  const int lookback = period - 1;
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  // x counts bars back from the newest (0) to the oldest (period-1); the divisor's sign makes
  // up for the reversed axis. The sums are taken per window in that order, four windows at a
  // time so that the independent sums overlap in the pipeline.
  const double sum_x = static_cast<double>(period) * (period - 1) * 0.5;
  // The integer product is done in 64 bits so that large periods do not overflow `int`, and the
  // division is exact because n(n-1)(2n-1) is always a multiple of 6. For period 14, sum_x is 91,
  // sum_x2 is 819 and the divisor is 8281 - 11466 = -3185.
  const double sum_x2 =
      static_cast<double>(std::int64_t{period} * (period - 1) * (2 * std::int64_t{period} - 1) / 6);
  const double divisor = sum_x * sum_x - period * sum_x2;
  const double* in = inReal;
  double* out = outReal;
  int t = startIdx;
  int n = 0;
  // Each block covers four consecutive output bars. The condition t + 3 <= endIdx keeps p[3]
  // within the requested range, and the loop below handles the 0 to 3 bars left over.
  for (; t + 3 <= endIdx; t += 4, n += 4) {
    double y0 = 0, y1 = 0, y2 = 0, y3 = 0, xy0 = 0, xy1 = 0, xy2 = 0, xy3 = 0;
    // Both loops add the bars in the same order, oldest first, so a bar gets the same result
    // whether it falls in a block or in the remainder.
    for (int i = period - 1; i >= 0; --i) {
      const double x = i;
      const double* p = in + (t - i);
      y0 += p[0];
      xy0 += x * p[0];
      y1 += p[1];
      xy1 += x * p[1];
      y2 += p[2];
      xy2 += x * p[2];
      y3 += p[3];
      xy3 += x * p[3];
    }
    out[n] = (period * xy0 - sum_x * y0) / divisor;
    out[n + 1] = (period * xy1 - sum_x * y1) / divisor;
    out[n + 2] = (period * xy2 - sum_x * y2) / divisor;
    out[n + 3] = (period * xy3 - sum_x * y3) / divisor;
  }
  for (; t <= endIdx; ++t) {
    double y = 0, xy = 0;
    for (int i = period - 1; i >= 0; --i) {
      const double v = in[t - i];
      y += v;
      xy += static_cast<double>(i) * v;
    }
    // Example: period 2 with in[t-1] = a and in[t] = a + 1 gives xy = a, y = 2a + 1 and divisor
    // -1, so the slope is (2a - 2a - 1) / -1 = 1.
    out[n++] = (period * xy - sum_x * y) / divisor;
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

}  // extern "C"
