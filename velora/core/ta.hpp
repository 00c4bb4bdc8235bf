#pragma once
// velora::ta — the indicators every module calls, on top of the indicator library (ta_libc.h).
//
// Call rules (those of the common Python binding of that library):
// - Outputs are as long as the inputs and aligned with them; NaN during the warm-up (patterns: 0).
// - Leading NaNs are skipped: the computation starts at the first bar where every input is
//   present, and the warm-up counts from there.
// - An input that is empty or all NaN: ValueError "inputs are all NaN".
// - Inputs of different lengths: ValueError "input array lengths are different".
// - An input shorter than the warm-up gives an all-NaN output (patterns: all 0).
// - A NaN inside the data propagates as the arithmetic does.
// - An option outside its range: ValueError naming the function and the library's code, e.g.
//   "TA_EMA function failed with error code 2: Bad Parameter (TA_BAD_PARAM)".
// Options keep the binding's names and defaults: EMA(close, 30), MACD(close, {.fastperiod = 8}).
//
// Several outputs of one call (BBANDS, MACD, STOCH) are Columns of one block of memory: one
// allocation per call, however many outputs. (Separately freed large outputs are what glibc's
// allocator hands back to the system once together they pass its trim threshold, to fault them
// in again on the next call; one block of their total size stays with the process.) The
// overloads with output spans write into the caller's own full-length arrays instead.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velora::ta {

using Reals = std::vector<double>;
using Signals = std::vector<int>;  // +100 bullish, -100 bearish (+-80 weaker form), 0 none
using In = std::span<const double>;
using Out = std::span<double>;

// One output of a call with several: a read-only view of its part of the call's block, which
// it keeps alive. Reads like a const vector; converting it to Reals copies it.
class Column {
 public:
  Column() = default;
  Column(std::shared_ptr<const double[]> values, std::size_t size)
      : values_(std::move(values)), size_(size) {}
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const double* data() const noexcept { return values_.get(); }
  const double* begin() const noexcept { return data(); }
  const double* end() const noexcept { return data() + size_; }
  double operator[](std::size_t i) const { return values_[i]; }
  std::span<const double> span() const noexcept { return {data(), size_}; }
  operator std::span<const double>() const noexcept { return span(); }
  operator Reals() const { return Reals(begin(), end()); }

 private:
  std::shared_ptr<const double[]> values_;
  std::size_t size_ = 0;
};

// Moving-average types (the binding's MA_Type values); SMA and EMA are computed, the rest
// fail with TA_NOT_SUPPORTED.
enum MAType : int { MA_SMA = 0, MA_EMA = 1, MA_WMA = 2, MA_DEMA = 3, MA_TEMA = 4, MA_TRIMA = 5,
                    MA_KAMA = 6, MA_MAMA = 7, MA_T3 = 8 };

// ---- overlap studies, momentum, volatility ------------------------------------------------
Reals SMA(In real, int timeperiod = 30);
Reals EMA(In real, int timeperiod = 30);
void SMA(In real, int timeperiod, Out out);
void EMA(In real, int timeperiod, Out out);
Reals KAMA(In real, int timeperiod = 30);
Reals RSI(In real, int timeperiod = 14);
Reals LINEARREG_SLOPE(In real, int timeperiod = 14);

struct BbandsParams {
  int timeperiod = 5;
  double nbdevup = 2.0;
  double nbdevdn = 2.0;
  int matype = MA_SMA;
};
struct BbandsResult {
  Column upper, middle, lower;
};
BbandsResult BBANDS(In real, const BbandsParams& params = {});
void BBANDS(In real, const BbandsParams& params, Out upper, Out middle, Out lower);

struct MacdParams {
  int fastperiod = 12;
  int slowperiod = 26;
  int signalperiod = 9;
};
struct MacdResult {
  Column macd, signal, hist;
};
MacdResult MACD(In real, const MacdParams& params = {});
void MACD(In real, const MacdParams& params, Out macd, Out signal, Out hist);

struct StochParams {
  int fastk_period = 5;
  int slowk_period = 3;
  int slowk_matype = MA_SMA;
  int slowd_period = 3;
  int slowd_matype = MA_SMA;
};
struct StochResult {
  Column slowk, slowd;
};
StochResult STOCH(In high, In low, In close, const StochParams& params = {});
void STOCH(In high, In low, In close, const StochParams& params, Out slowk, Out slowd);

Reals ATR(In high, In low, In close, int timeperiod = 14);
void ATR(In high, In low, In close, int timeperiod, Out out);
Reals ADX(In high, In low, In close, int timeperiod = 14);
Reals PLUS_DI(In high, In low, In close, int timeperiod = 14);
Reals MINUS_DI(In high, In low, In close, int timeperiod = 14);
// ADX, +DI and -DI of one walk, each from ADX's first bar on (NaN before): the values ADX,
// PLUS_DI and MINUS_DI give there, to the last bit.
struct AdxDiResult {
  Column adx, plus_di, minus_di;
};
AdxDiResult ADX_DI(In high, In low, In close, int timeperiod = 14);
// Two ATRs of the same bars from one walk: `first` and `second` are what ATR(high, low, close,
// period1) and ATR(high, low, close, period2) give, to the last bit.
struct RealsPair {
  Reals first, second;
};
RealsPair ATR_PAIR(In high, In low, In close, int period1, int period2);
Reals CCI(In high, In low, In close, int timeperiod = 14);
Reals MFI(In high, In low, In close, In volume, int timeperiod = 14);

// ---- candlestick patterns (open, high, low, close) ------------------------------------------
// Each also with LastBars: only the last `bars` outputs computed, the others 0. They are the
// values the whole call gives there, to the last bit: the running candle means still start
// at the first bar, only the tests of the bars before are skipped.
struct LastBars {
  std::size_t bars;
};
Signals CDL3BLACKCROWS(In open, In high, In low, In close);
Signals CDL3BLACKCROWS(In open, In high, In low, In close, LastBars last);
Signals CDL3INSIDE(In open, In high, In low, In close);
Signals CDL3INSIDE(In open, In high, In low, In close, LastBars last);
Signals CDL3OUTSIDE(In open, In high, In low, In close);
Signals CDL3OUTSIDE(In open, In high, In low, In close, LastBars last);
Signals CDL3STARSINSOUTH(In open, In high, In low, In close);
Signals CDL3STARSINSOUTH(In open, In high, In low, In close, LastBars last);
Signals CDL3WHITESOLDIERS(In open, In high, In low, In close);
Signals CDL3WHITESOLDIERS(In open, In high, In low, In close, LastBars last);
Signals CDLABANDONEDBABY(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLABANDONEDBABY(In open, In high, In low, In close, LastBars last, double penetration = 0.3);
Signals CDLDARKCLOUDCOVER(In open, In high, In low, In close, double penetration = 0.5);
Signals CDLDARKCLOUDCOVER(In open, In high, In low, In close, LastBars last, double penetration = 0.5);
Signals CDLDRAGONFLYDOJI(In open, In high, In low, In close);
Signals CDLDRAGONFLYDOJI(In open, In high, In low, In close, LastBars last);
Signals CDLENGULFING(In open, In high, In low, In close);
Signals CDLENGULFING(In open, In high, In low, In close, LastBars last);
Signals CDLEVENINGDOJISTAR(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLEVENINGDOJISTAR(In open, In high, In low, In close, LastBars last, double penetration = 0.3);
Signals CDLEVENINGSTAR(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLEVENINGSTAR(In open, In high, In low, In close, LastBars last, double penetration = 0.3);
Signals CDLGRAVESTONEDOJI(In open, In high, In low, In close);
Signals CDLGRAVESTONEDOJI(In open, In high, In low, In close, LastBars last);
Signals CDLHAMMER(In open, In high, In low, In close);
Signals CDLHAMMER(In open, In high, In low, In close, LastBars last);
Signals CDLHANGINGMAN(In open, In high, In low, In close);
Signals CDLHANGINGMAN(In open, In high, In low, In close, LastBars last);
Signals CDLHARAMI(In open, In high, In low, In close);
Signals CDLHARAMI(In open, In high, In low, In close, LastBars last);
Signals CDLHARAMICROSS(In open, In high, In low, In close);
Signals CDLHARAMICROSS(In open, In high, In low, In close, LastBars last);
Signals CDLINVERTEDHAMMER(In open, In high, In low, In close);
Signals CDLINVERTEDHAMMER(In open, In high, In low, In close, LastBars last);
Signals CDLKICKING(In open, In high, In low, In close);
Signals CDLKICKING(In open, In high, In low, In close, LastBars last);
Signals CDLLADDERBOTTOM(In open, In high, In low, In close);
Signals CDLLADDERBOTTOM(In open, In high, In low, In close, LastBars last);
Signals CDLMATCHINGLOW(In open, In high, In low, In close);
Signals CDLMATCHINGLOW(In open, In high, In low, In close, LastBars last);
Signals CDLMORNINGDOJISTAR(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLMORNINGDOJISTAR(In open, In high, In low, In close, LastBars last, double penetration = 0.3);
Signals CDLMORNINGSTAR(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLMORNINGSTAR(In open, In high, In low, In close, LastBars last, double penetration = 0.3);
Signals CDLPIERCING(In open, In high, In low, In close);
Signals CDLPIERCING(In open, In high, In low, In close, LastBars last);
Signals CDLSHOOTINGSTAR(In open, In high, In low, In close);
Signals CDLSHOOTINGSTAR(In open, In high, In low, In close, LastBars last);
Signals CDLTAKURI(In open, In high, In low, In close);
Signals CDLTAKURI(In open, In high, In low, In close, LastBars last);
Signals CDLUNIQUE3RIVER(In open, In high, In low, In close);
Signals CDLUNIQUE3RIVER(In open, In high, In low, In close, LastBars last);

// Two patterns of one shape (mirror images) that read the same running means, from one walk:
// `first` and `second` are what the two calls give, to the last bit.
struct SignalPair {
  Signals first, second;
};
SignalPair CDLHAMMER_HANGINGMAN(In open, In high, In low, In close, LastBars last);
SignalPair CDLINVERTEDHAMMER_SHOOTINGSTAR(In open, In high, In low, In close, LastBars last);
SignalPair CDLDRAGONFLYDOJI_GRAVESTONEDOJI(In open, In high, In low, In close, LastBars last);
SignalPair CDLMORNINGSTAR_EVENINGSTAR(In open, In high, In low, In close, LastBars last, double penetration = 0.3);
SignalPair CDLMORNINGDOJISTAR_EVENINGDOJISTAR(In open, In high, In low, In close, LastBars last,
                                              double penetration = 0.3);

// The library's text for a return code, e.g. "Bad Parameter (TA_BAD_PARAM)".
std::string return_code_text(int code);

}  // namespace velora::ta
