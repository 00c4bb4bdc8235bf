// Momentum and volatility: RSI, ATR, the directional movement family, CCI, MFI, STOCH.
#include <vector>

#include "ta_internal.hpp"

namespace velora_ta {
namespace {

// Largest of today's range and the distances from yesterday's close.
inline double true_range(double high, double low, double prev_close) {
  double out = high - low;
  const double up = std::fabs(high - prev_close);
  if (up > out) out = up;
  const double down = std::fabs(low - prev_close);
  if (down > out) out = down;
  return out;
}

// Walks the bars one at a time, giving each bar's +DM, -DM (zero when not the dominant move)
// and true range.
struct DirectionalWalk {
  const double* high;
  const double* low;
  const double* close;
  double prev_high, prev_low, prev_close;

  DirectionalWalk(const double* h, const double* l, const double* c, int first)
      : high(h), low(l), close(c), prev_high(h[first]), prev_low(l[first]), prev_close(c[first]) {}

  void step(int today, double& plus_dm, double& minus_dm, double& tr) {
    const double hi = high[today];
    const double diff_plus = hi - prev_high;
    prev_high = hi;
    const double lo = low[today];
    const double diff_minus = prev_low - lo;
    prev_low = lo;
    plus_dm = (diff_plus > 0 && diff_plus > diff_minus) ? diff_plus : 0.0;
    minus_dm = (diff_minus > 0 && diff_plus < diff_minus) ? diff_minus : 0.0;
    tr = true_range(prev_high, prev_low, prev_close);
    prev_close = close[today];
  }
};

inline bool hlc_ok(const double* h, const double* l, const double* c) { return h && l && c; }

inline int di_lookback(int period) { return period > 1 ? period : 1; }

// +DI (plus == true) or -DI.
TA_RetCode directional_indicator(bool plus, int startIdx, int endIdx, const double* h,
                                 const double* l, const double* c, int period, int* outBegIdx,
                                 int* outNBElement, double* out) {
  const int lookback = di_lookback(period);
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);
  double pdm, mdm, tr;
  int n = 0;
  if (period <= 1) {
    // Raw one-bar ratio of the move to the true range.
    int today = startIdx - 1;
    DirectionalWalk walk(h, l, c, today);
    while (today < endIdx) {
      ++today;
      walk.step(today, pdm, mdm, tr);
      const double dm = plus ? pdm : mdm;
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
    walk.step(today, pdm, mdm, tr);
    dm_sum += plus ? pdm : mdm;
    tr_sum += tr;
  }
  auto smooth = [&] {
    ++today;
    walk.step(today, pdm, mdm, tr);
    dm_sum = dm_sum - (dm_sum / period) + (plus ? pdm : mdm);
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

}  // namespace
}  // namespace velora_ta

using namespace velora_ta;

extern "C" {

// ---- RSI ---------------------------------------------------------------------------------
int TA_RSI_Lookback(int optInTimePeriod) {
  if (!int_option(optInTimePeriod, 14, 2)) return -1;
  return optInTimePeriod;
}

TA_RetCode TA_RSI(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                  int* outBegIdx, int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!inReal || !outReal || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  if (!int_option(optInTimePeriod, 14, 2)) return TA_BAD_PARAM;
  const int period = optInTimePeriod;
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
  if (!int_option(optInTimePeriod, 14, 1)) return -1;
  return optInTimePeriod;
}

TA_RetCode TA_ATR(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                  const double inClose[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  if (!int_option(optInTimePeriod, 14, 1)) return TA_BAD_PARAM;
  const int period = optInTimePeriod;
  if (startIdx < period) startIdx = period;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);
  int n = 0;
  if (period <= 1) {
    for (int t = startIdx; t <= endIdx; ++t)
      outReal[n++] = true_range(inHigh[t], inLow[t], inClose[t - 1]);
  } else {
    // Seeded by the plain mean of the first `period` true ranges, then Wilder-smoothed.
    int t = startIdx - period + 1;
    double sum = 0.0;
    for (; t <= startIdx; ++t) sum += true_range(inHigh[t], inLow[t], inClose[t - 1]);
    double atr = sum / period;
    outReal[n++] = atr;
    for (; t <= endIdx; ++t) {
      atr *= period - 1;
      atr += true_range(inHigh[t], inLow[t], inClose[t - 1]);
      atr /= period;
      outReal[n++] = atr;
    }
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

// ---- PLUS_DI / MINUS_DI ------------------------------------------------------------------
int TA_PLUS_DI_Lookback(int optInTimePeriod) {
  if (!int_option(optInTimePeriod, 14, 1)) return -1;
  return di_lookback(optInTimePeriod);
}

int TA_MINUS_DI_Lookback(int optInTimePeriod) { return TA_PLUS_DI_Lookback(optInTimePeriod); }

TA_RetCode TA_PLUS_DI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                      const double inClose[], int optInTimePeriod, int* outBegIdx,
                      int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  if (!int_option(optInTimePeriod, 14, 1)) return TA_BAD_PARAM;
  return directional_indicator(true, startIdx, endIdx, inHigh, inLow, inClose, optInTimePeriod,
                               outBegIdx, outNBElement, outReal);
}

TA_RetCode TA_MINUS_DI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                       const double inClose[], int optInTimePeriod, int* outBegIdx,
                       int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  if (!int_option(optInTimePeriod, 14, 1)) return TA_BAD_PARAM;
  return directional_indicator(false, startIdx, endIdx, inHigh, inLow, inClose, optInTimePeriod,
                               outBegIdx, outNBElement, outReal);
}

// ---- ADX ---------------------------------------------------------------------------------
int TA_ADX_Lookback(int optInTimePeriod) {
  if (!int_option(optInTimePeriod, 14, 2)) return -1;
  return 2 * optInTimePeriod - 1;
}

TA_RetCode TA_ADX(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                  const double inClose[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  if (!int_option(optInTimePeriod, 14, 2)) return TA_BAD_PARAM;
  const int period = optInTimePeriod;
  const int lookback = 2 * period - 1;
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  int today = startIdx - lookback;
  DirectionalWalk walk(inHigh, inLow, inClose, today);
  double pdm, mdm, tr;
  double plus_sum = 0.0, minus_sum = 0.0, tr_sum = 0.0;
  for (int i = 0; i < period - 1; ++i) {
    ++today;
    walk.step(today, pdm, mdm, tr);
    minus_sum += mdm;
    plus_sum += pdm;
    tr_sum += tr;
  }
  // Advances one bar; true with the bar's DX when the ranges allow one.
  auto advance = [&](double& dx) {
    ++today;
    walk.step(today, pdm, mdm, tr);
    minus_sum -= minus_sum / period;
    plus_sum -= plus_sum / period;
    minus_sum += mdm;
    plus_sum += pdm;
    tr_sum = tr_sum - (tr_sum / period) + tr;
    if (is_zero(tr_sum)) return false;
    const double minus_di = 100.0 * (minus_sum / tr_sum);
    const double plus_di = 100.0 * (plus_sum / tr_sum);
    const double di_sum = minus_di + plus_di;
    if (is_zero(di_sum)) return false;
    dx = 100.0 * (std::fabs(minus_di - plus_di) / di_sum);
    return true;
  };
  // The first ADX is the plain mean of `period` DX values.
  double dx_sum = 0.0, dx = 0.0;
  for (int i = 0; i < period; ++i)
    if (advance(dx)) dx_sum += dx;
  double adx = dx_sum / period;
  int n = 0;
  outReal[n++] = adx;
  while (today < endIdx) {
    if (advance(dx)) adx = ((adx * (period - 1)) + dx) / period;
    outReal[n++] = adx;
  }
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

// ---- CCI ---------------------------------------------------------------------------------
int TA_CCI_Lookback(int optInTimePeriod) {
  if (!int_option(optInTimePeriod, 14, 2)) return -1;
  return optInTimePeriod - 1;
}

TA_RetCode TA_CCI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                  const double inClose[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  if (!int_option(optInTimePeriod, 14, 2)) return TA_BAD_PARAM;
  const int period = optInTimePeriod;
  const int lookback = period - 1;
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  // The window's typical prices in a ring; both sums run over the ring's slots in slot order,
  // which fixes the rounding of the mean deviation.
  std::vector<double> ring(static_cast<size_t>(period));
  double* slots = ring.data();
  int slot = 0;
  auto next_slot = [&] { slot = (slot == period - 1) ? 0 : slot + 1; };
  int i = startIdx - lookback;
  while (i < startIdx) {
    slots[slot] = (inHigh[i] + inLow[i] + inClose[i]) / 3;
    ++i;
    next_slot();
  }
  int n = 0;
  do {
    const double typical = (inHigh[i] + inLow[i] + inClose[i]) / 3;
    slots[slot] = typical;
    double mean = 0.0;
    for (int j = 0; j < period; ++j) mean += slots[j];
    mean /= period;
    double deviation = 0.0;
    for (int j = 0; j < period; ++j) deviation += std::fabs(slots[j] - mean);
    const double distance = typical - mean;
    outReal[n++] = (distance != 0.0 && deviation != 0.0)
                       ? distance / (0.015 * (deviation / period))
                       : 0.0;
    next_slot();
    ++i;
  } while (i <= endIdx);
  *outBegIdx = startIdx;
  *outNBElement = n;
  return TA_SUCCESS;
}

// ---- MFI ---------------------------------------------------------------------------------
int TA_MFI_Lookback(int optInTimePeriod) {
  if (!int_option(optInTimePeriod, 14, 2)) return -1;
  return optInTimePeriod;
}

TA_RetCode TA_MFI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                  const double inClose[], const double inVolume[], int optInTimePeriod,
                  int* outBegIdx, int* outNBElement, double outReal[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !inVolume || !outReal || !outBegIdx || !outNBElement)
    return TA_BAD_PARAM;
  if (!int_option(optInTimePeriod, 14, 2)) return TA_BAD_PARAM;
  const int period = optInTimePeriod;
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
    if (change < 0) {
      neg[slot] = flow;
      neg_sum += flow;
      pos[slot] = 0.0;
    } else if (change > 0) {
      pos[slot] = flow;
      pos_sum += flow;
      neg[slot] = 0.0;
    } else {
      pos[slot] = 0.0;
      neg[slot] = 0.0;
    }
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
static bool stoch_options(int& fastk, int& slowk, TA_MAType& slowk_type, int& slowd,
                          TA_MAType& slowd_type) {
  return int_option(fastk, 5, 1) && int_option(slowk, 3, 1) && ma_type_option(slowk_type) &&
         int_option(slowd, 3, 1) && ma_type_option(slowd_type);
}

int TA_STOCH_Lookback(int optInFastK_Period, int optInSlowK_Period, TA_MAType optInSlowK_MAType,
                      int optInSlowD_Period, TA_MAType optInSlowD_MAType) {
  if (!stoch_options(optInFastK_Period, optInSlowK_Period, optInSlowK_MAType, optInSlowD_Period,
                     optInSlowD_MAType))
    return -1;
  const int k = ma_lookback(optInSlowK_Period, optInSlowK_MAType);
  const int d = ma_lookback(optInSlowD_Period, optInSlowD_MAType);
  if (k < 0 || d < 0) return -1;
  return (optInFastK_Period - 1) + k + d;
}

TA_RetCode TA_STOCH(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                    const double inClose[], int optInFastK_Period, int optInSlowK_Period,
                    TA_MAType optInSlowK_MAType, int optInSlowD_Period,
                    TA_MAType optInSlowD_MAType, int* outBegIdx, int* outNBElement,
                    double outSlowK[], double outSlowD[]) {
  if (TA_RetCode rc = check_range(startIdx, endIdx)) return rc;
  if (!hlc_ok(inHigh, inLow, inClose) || !outBegIdx || !outNBElement) return TA_BAD_PARAM;
  if (!stoch_options(optInFastK_Period, optInSlowK_Period, optInSlowK_MAType, optInSlowD_Period,
                     optInSlowD_MAType))
    return TA_BAD_PARAM;
  if (!outSlowK || !outSlowD) return TA_BAD_PARAM;
  const int lookback_k = optInFastK_Period - 1;
  const int lookback_slowk = ma_lookback(optInSlowK_Period, optInSlowK_MAType);
  const int lookback_slowd = ma_lookback(optInSlowD_Period, optInSlowD_MAType);
  if (lookback_slowk < 0 || lookback_slowd < 0) return TA_NOT_SUPPORTED;
  const int lookback = lookback_k + lookback_slowk + lookback_slowd;
  if (startIdx < lookback) startIdx = lookback;
  if (startIdx > endIdx) return empty_result(outBegIdx, outNBElement);

  // Fast %K over the bars the two averages need, kept in one buffer per call.
  int trailing = startIdx - lookback;
  int today = trailing + lookback_k;
  std::vector<double> buffer(2 * static_cast<size_t>(endIdx - today + 1));
  double* fast_k = buffer.data();
  double* slow_k = fast_k + (endIdx - today + 1);
  int lowest_idx = -1, highest_idx = -1;
  double lowest = 0.0, highest = 0.0, scale = 0.0;
  int count = 0;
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
    fast_k[count++] = scale != 0.0 ? (inClose[today] - lowest) / scale : 0.0;
    ++trailing;
    ++today;
  }
  int beg = 0, nb = 0;
  TA_RetCode rc =
      ma(0, count - 1, fast_k, optInSlowK_Period, optInSlowK_MAType, &beg, &nb, slow_k);
  if (rc != TA_SUCCESS) return rc;
  rc = ma(0, nb - 1, slow_k, optInSlowD_Period, optInSlowD_MAType, &beg, &nb, outSlowD);
  if (rc != TA_SUCCESS) return rc;
  for (int i = 0; i < nb; ++i) outSlowK[i] = slow_k[lookback_slowd + i];
  *outBegIdx = startIdx;
  *outNBElement = nb;
  return TA_SUCCESS;
}

}  // extern "C"
