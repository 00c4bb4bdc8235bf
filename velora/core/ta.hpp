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
#include <span>
#include <string>
#include <vector>

namespace velora::ta {

using Reals = std::vector<double>;
using Signals = std::vector<int>;  // +100 bullish, -100 bearish (+-80 weaker form), 0 none
using In = std::span<const double>;

// Moving-average types (the binding's MA_Type values); SMA and EMA are computed, the rest
// fail with TA_NOT_SUPPORTED.
enum MAType : int { MA_SMA = 0, MA_EMA = 1, MA_WMA = 2, MA_DEMA = 3, MA_TEMA = 4, MA_TRIMA = 5,
                    MA_KAMA = 6, MA_MAMA = 7, MA_T3 = 8 };

// ---- overlap studies, momentum, volatility ------------------------------------------------
Reals SMA(In real, int timeperiod = 30);
Reals EMA(In real, int timeperiod = 30);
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
  Reals upper, middle, lower;
};
BbandsResult BBANDS(In real, const BbandsParams& params = {});

struct MacdParams {
  int fastperiod = 12;
  int slowperiod = 26;
  int signalperiod = 9;
};
struct MacdResult {
  Reals macd, signal, hist;
};
MacdResult MACD(In real, const MacdParams& params = {});

struct StochParams {
  int fastk_period = 5;
  int slowk_period = 3;
  int slowk_matype = MA_SMA;
  int slowd_period = 3;
  int slowd_matype = MA_SMA;
};
struct StochResult {
  Reals slowk, slowd;
};
StochResult STOCH(In high, In low, In close, const StochParams& params = {});

Reals ATR(In high, In low, In close, int timeperiod = 14);
Reals ADX(In high, In low, In close, int timeperiod = 14);
Reals PLUS_DI(In high, In low, In close, int timeperiod = 14);
Reals MINUS_DI(In high, In low, In close, int timeperiod = 14);
Reals CCI(In high, In low, In close, int timeperiod = 14);
Reals MFI(In high, In low, In close, In volume, int timeperiod = 14);

// ---- candlestick patterns (open, high, low, close) ------------------------------------------
Signals CDL3BLACKCROWS(In open, In high, In low, In close);
Signals CDL3INSIDE(In open, In high, In low, In close);
Signals CDL3OUTSIDE(In open, In high, In low, In close);
Signals CDL3STARSINSOUTH(In open, In high, In low, In close);
Signals CDL3WHITESOLDIERS(In open, In high, In low, In close);
Signals CDLABANDONEDBABY(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLDARKCLOUDCOVER(In open, In high, In low, In close, double penetration = 0.5);
Signals CDLDRAGONFLYDOJI(In open, In high, In low, In close);
Signals CDLENGULFING(In open, In high, In low, In close);
Signals CDLEVENINGDOJISTAR(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLEVENINGSTAR(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLGRAVESTONEDOJI(In open, In high, In low, In close);
Signals CDLHAMMER(In open, In high, In low, In close);
Signals CDLHANGINGMAN(In open, In high, In low, In close);
Signals CDLHARAMI(In open, In high, In low, In close);
Signals CDLHARAMICROSS(In open, In high, In low, In close);
Signals CDLINVERTEDHAMMER(In open, In high, In low, In close);
Signals CDLKICKING(In open, In high, In low, In close);
Signals CDLLADDERBOTTOM(In open, In high, In low, In close);
Signals CDLMATCHINGLOW(In open, In high, In low, In close);
Signals CDLMORNINGDOJISTAR(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLMORNINGSTAR(In open, In high, In low, In close, double penetration = 0.3);
Signals CDLPIERCING(In open, In high, In low, In close);
Signals CDLSHOOTINGSTAR(In open, In high, In low, In close);
Signals CDLTAKURI(In open, In high, In low, In close);
Signals CDLUNIQUE3RIVER(In open, In high, In low, In close);

// The library's text for a return code, e.g. "Bad Parameter (TA_BAD_PARAM)".
std::string return_code_text(int code);

}  // namespace velora::ta
