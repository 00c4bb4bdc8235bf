#ifndef VELORA_TA_LIBC_H
#define VELORA_TA_LIBC_H
/*
 * The indicator library: TA-Lib's C interface for the functions velora uses.
 *
 * Every function computes over inputs [startIdx, endIdx]; results go to the start of the output
 * arrays, *outBegIdx is the input index of the first result and *outNBElement their count. When
 * startIdx is inside the warm-up it moves forward to the lookback; when nothing is left the call
 * succeeds with *outNBElement == 0. TA_INTEGER_DEFAULT / TA_REAL_DEFAULT pick an option's default
 * (TA_INTEGER_DEFAULT also as a TA_MAType), in every function as in its _Lookback; a value
 * outside its range gives TA_BAD_PARAM (and -1 from the matching _Lookback function).
 *
 * Moving-average types: TA_MAType_SMA and TA_MAType_EMA are computed; the other types are accepted
 * as parameters but return TA_NOT_SUPPORTED.
 */
#include <limits.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef double TA_Real;
typedef int TA_Integer;

#define TA_INTEGER_DEFAULT (INT_MIN)
#define TA_REAL_DEFAULT (-4e+37)
#define TA_REAL_MIN (-3e+37)
#define TA_REAL_MAX (3e+37)

typedef enum {
  TA_SUCCESS = 0,
  TA_LIB_NOT_INITIALIZE = 1,
  TA_BAD_PARAM = 2,
  TA_ALLOC_ERR = 3,
  TA_GROUP_NOT_FOUND = 4,
  TA_FUNC_NOT_FOUND = 5,
  TA_INVALID_HANDLE = 6,
  TA_INVALID_PARAM_HOLDER = 7,
  TA_INVALID_PARAM_HOLDER_TYPE = 8,
  TA_INVALID_PARAM_FUNCTION = 9,
  TA_INPUT_NOT_ALL_INITIALIZE = 10,
  TA_OUTPUT_NOT_ALL_INITIALIZE = 11,
  TA_OUT_OF_RANGE_START_INDEX = 12,
  TA_OUT_OF_RANGE_END_INDEX = 13,
  TA_INVALID_LIST_TYPE = 14,
  TA_BAD_OBJECT = 15,
  TA_NOT_SUPPORTED = 16,
  TA_INTERNAL_ERROR = 5000,
  TA_UNKNOWN_ERR = 0xFFFF
} TA_RetCode;

/* Callers may pass any int here (TA_INTEGER_DEFAULT picks the default, others are refused);
 * in C++ the enum is given int as its base so that every such value is a valid one. */
#ifdef __cplusplus
#define VELORA_TA_INT_ENUM : int
#else
#define VELORA_TA_INT_ENUM
#endif
typedef enum VELORA_TA_INT_ENUM {
  TA_MAType_SMA = 0,
  TA_MAType_EMA = 1,
  TA_MAType_WMA = 2,
  TA_MAType_DEMA = 3,
  TA_MAType_TEMA = 4,
  TA_MAType_TRIMA = 5,
  TA_MAType_KAMA = 6,
  TA_MAType_MAMA = 7,
  TA_MAType_T3 = 8
} TA_MAType;
#undef VELORA_TA_INT_ENUM

/* Overlap studies and statistics (one real input). */
#define VELORA_TA_REAL_PERIOD(NAME)                                                              \
  int TA_##NAME##_Lookback(int optInTimePeriod);                                               \
  TA_RetCode TA_##NAME(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,   \
                       int* outBegIdx, int* outNBElement, double outReal[]);
VELORA_TA_REAL_PERIOD(EMA)
VELORA_TA_REAL_PERIOD(SMA)
VELORA_TA_REAL_PERIOD(KAMA)
VELORA_TA_REAL_PERIOD(RSI)
VELORA_TA_REAL_PERIOD(LINEARREG_SLOPE)
#undef VELORA_TA_REAL_PERIOD

int TA_BBANDS_Lookback(int optInTimePeriod, double optInNbDevUp, double optInNbDevDn,
                       TA_MAType optInMAType);
TA_RetCode TA_BBANDS(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                     double optInNbDevUp, double optInNbDevDn, TA_MAType optInMAType,
                     int* outBegIdx, int* outNBElement, double outRealUpperBand[],
                     double outRealMiddleBand[], double outRealLowerBand[]);

int TA_MACD_Lookback(int optInFastPeriod, int optInSlowPeriod, int optInSignalPeriod);
TA_RetCode TA_MACD(int startIdx, int endIdx, const double inReal[], int optInFastPeriod,
                   int optInSlowPeriod, int optInSignalPeriod, int* outBegIdx,
                   int* outNBElement, double outMACD[], double outMACDSignal[],
                   double outMACDHist[]);

/* Momentum and volatility (high, low, close). */
#define VELORA_TA_HLC_PERIOD(NAME)                                                               \
  int TA_##NAME##_Lookback(int optInTimePeriod);                                               \
  TA_RetCode TA_##NAME(int startIdx, int endIdx, const double inHigh[], const double inLow[],  \
                       const double inClose[], int optInTimePeriod, int* outBegIdx,           \
                       int* outNBElement, double outReal[]);
VELORA_TA_HLC_PERIOD(ATR)
VELORA_TA_HLC_PERIOD(ADX)
VELORA_TA_HLC_PERIOD(PLUS_DI)
VELORA_TA_HLC_PERIOD(MINUS_DI)
VELORA_TA_HLC_PERIOD(CCI)
#undef VELORA_TA_HLC_PERIOD
/* This library's own: TA_ATR of two periods from one walk over the true ranges (the values
 * TA_ATR gives for each period); each output begins where TA_ATR's would. */
TA_RetCode TA_ATR_PAIR(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                       const double inClose[], int optInTimePeriod1, int optInTimePeriod2,
                       int* outBegIdx1, int* outNBElement1, double outReal1[], int* outBegIdx2,
                       int* outNBElement2, double outReal2[]);
/* This library's own: TA_ADX with the +DI and -DI of the same bars, from its one walk (the
 * values TA_PLUS_DI and TA_MINUS_DI give there); the lookback is TA_ADX_Lookback's. */
TA_RetCode TA_ADX_DI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                     const double inClose[], int optInTimePeriod, int* outBegIdx, int* outNBElement,
                     double outADX[], double outPlusDI[], double outMinusDI[]);

int TA_MFI_Lookback(int optInTimePeriod);
TA_RetCode TA_MFI(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                  const double inClose[], const double inVolume[], int optInTimePeriod,
                  int* outBegIdx, int* outNBElement, double outReal[]);

int TA_STOCH_Lookback(int optInFastK_Period, int optInSlowK_Period, TA_MAType optInSlowK_MAType,
                      int optInSlowD_Period, TA_MAType optInSlowD_MAType);
TA_RetCode TA_STOCH(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                    const double inClose[], int optInFastK_Period, int optInSlowK_Period,
                    TA_MAType optInSlowK_MAType, int optInSlowD_Period,
                    TA_MAType optInSlowD_MAType, int* outBegIdx, int* outNBElement,
                    double outSlowK[], double outSlowD[]);

/* Candlestick patterns (open, high, low, close): +100 bullish, -100 bearish, 0 none; the
 * harami and engulfing families give +-80 for their weaker, equal-edged form.
 * TA_<NAME>_From (this library's own) writes the outputs from fromIdx on only: the values
 * TA_<NAME> gives there, its running candle means still carried from startIdx, for a caller
 * that reads the last bars of a long series (outBegIdx is the later of fromIdx and where
 * TA_<NAME> would begin). */
#define VELORA_TA_CDL(NAME)                                                                       \
  int TA_##NAME##_Lookback(void);                                                               \
  TA_RetCode TA_##NAME(int startIdx, int endIdx, const double inOpen[], const double inHigh[],  \
                       const double inLow[], const double inClose[], int* outBegIdx,           \
                       int* outNBElement, int outInteger[]);                                    \
  TA_RetCode TA_##NAME##_From(int startIdx, int endIdx, int fromIdx, const double inOpen[],     \
                              const double inHigh[], const double inLow[],                      \
                              const double inClose[], int* outBegIdx, int* outNBElement,        \
                              int outInteger[]);
#define VELORA_TA_CDL_PEN(NAME)                                                                   \
  int TA_##NAME##_Lookback(double optInPenetration);                                            \
  TA_RetCode TA_##NAME(int startIdx, int endIdx, const double inOpen[], const double inHigh[],  \
                       const double inLow[], const double inClose[], double optInPenetration,  \
                       int* outBegIdx, int* outNBElement, int outInteger[]);                    \
  TA_RetCode TA_##NAME##_From(int startIdx, int endIdx, int fromIdx, const double inOpen[],     \
                              const double inHigh[], const double inLow[],                      \
                              const double inClose[], double optInPenetration, int* outBegIdx,  \
                              int* outNBElement, int outInteger[]);
VELORA_TA_CDL(CDL3BLACKCROWS)
VELORA_TA_CDL(CDL3INSIDE)
VELORA_TA_CDL(CDL3OUTSIDE)
VELORA_TA_CDL(CDL3STARSINSOUTH)
VELORA_TA_CDL(CDL3WHITESOLDIERS)
VELORA_TA_CDL_PEN(CDLABANDONEDBABY)
VELORA_TA_CDL_PEN(CDLDARKCLOUDCOVER)
VELORA_TA_CDL(CDLDRAGONFLYDOJI)
VELORA_TA_CDL(CDLENGULFING)
VELORA_TA_CDL_PEN(CDLEVENINGDOJISTAR)
VELORA_TA_CDL_PEN(CDLEVENINGSTAR)
VELORA_TA_CDL(CDLGRAVESTONEDOJI)
VELORA_TA_CDL(CDLHAMMER)
VELORA_TA_CDL(CDLHANGINGMAN)
VELORA_TA_CDL(CDLHARAMI)
VELORA_TA_CDL(CDLHARAMICROSS)
VELORA_TA_CDL(CDLINVERTEDHAMMER)
VELORA_TA_CDL(CDLKICKING)
VELORA_TA_CDL(CDLLADDERBOTTOM)
VELORA_TA_CDL(CDLMATCHINGLOW)
VELORA_TA_CDL_PEN(CDLMORNINGDOJISTAR)
VELORA_TA_CDL_PEN(CDLMORNINGSTAR)
VELORA_TA_CDL(CDLPIERCING)
VELORA_TA_CDL(CDLSHOOTINGSTAR)
VELORA_TA_CDL(CDLTAKURI)
VELORA_TA_CDL(CDLUNIQUE3RIVER)
#undef VELORA_TA_CDL
#undef VELORA_TA_CDL_PEN

/* This library's own: two patterns of one shape (mirror images) that read the same running
 * candle means, from one walk. TA_<FIRST>_<SECOND>_From writes outFirst and outSecond as
 * TA_<FIRST>_From and TA_<SECOND>_From would, with the lookback both have
 * (TA_<FIRST>_Lookback). */
#define VELORA_TA_CDL_PAIR(NAME)                                                                \
  TA_RetCode TA_##NAME##_From(int startIdx, int endIdx, int fromIdx, const double inOpen[],   \
                              const double inHigh[], const double inLow[],                    \
                              const double inClose[], int* outBegIdx, int* outNBElement,      \
                              int outFirst[], int outSecond[]);
#define VELORA_TA_CDL_PAIR_PEN(NAME)                                                            \
  TA_RetCode TA_##NAME##_From(int startIdx, int endIdx, int fromIdx, const double inOpen[],   \
                              const double inHigh[], const double inLow[],                    \
                              const double inClose[], double optInPenetration, int* outBegIdx, \
                              int* outNBElement, int outFirst[], int outSecond[]);
VELORA_TA_CDL_PAIR(CDLHAMMER_HANGINGMAN)
VELORA_TA_CDL_PAIR(CDLINVERTEDHAMMER_SHOOTINGSTAR)
VELORA_TA_CDL_PAIR(CDLDRAGONFLYDOJI_GRAVESTONEDOJI)
VELORA_TA_CDL_PAIR_PEN(CDLMORNINGSTAR_EVENINGSTAR)
VELORA_TA_CDL_PAIR_PEN(CDLMORNINGDOJISTAR_EVENINGDOJISTAR)
#undef VELORA_TA_CDL_PAIR
#undef VELORA_TA_CDL_PAIR_PEN

#ifdef __cplusplus
}
#endif

#endif /* VELORA_TA_LIBC_H */
