// The C interface: lookbacks, option defaults and ranges, index handling.
#include <gtest/gtest.h>
#include <ta_libc.h>

#include <cmath>
#include <vector>

namespace {

TEST(TaLookback, DefaultsAndPeriods) {
  struct Row {
    const char* what;
    int got;
    int expected;
  } rows[] = {
      {"EMA default 30", TA_EMA_Lookback(TA_INTEGER_DEFAULT), 29},
      {"SMA 20", TA_SMA_Lookback(20), 19},
      {"KAMA 10", TA_KAMA_Lookback(10), 10},
      {"RSI 14", TA_RSI_Lookback(14), 14},
      {"LINEARREG_SLOPE 5", TA_LINEARREG_SLOPE_Lookback(5), 4},
      {"BBANDS default 5", TA_BBANDS_Lookback(TA_INTEGER_DEFAULT, TA_REAL_DEFAULT,
                                              TA_REAL_DEFAULT, TA_MAType_SMA), 4},
      {"MACD 12/26/9", TA_MACD_Lookback(12, 26, 9), 33},
      {"MACD swapped periods", TA_MACD_Lookback(26, 12, 9), 33},
      {"STOCH 5/3/3", TA_STOCH_Lookback(5, 3, TA_MAType_SMA, 3, TA_MAType_SMA), 8},
      {"STOCH 14/1/1", TA_STOCH_Lookback(14, 1, TA_MAType_SMA, 1, TA_MAType_SMA), 13},
      {"ATR 14", TA_ATR_Lookback(14), 14},
      {"ATR 1", TA_ATR_Lookback(1), 1},
      {"ADX 14", TA_ADX_Lookback(14), 27},
      {"PLUS_DI 14", TA_PLUS_DI_Lookback(14), 14},
      {"MINUS_DI 1", TA_MINUS_DI_Lookback(1), 1},
      {"CCI 20", TA_CCI_Lookback(20), 19},
      {"MFI 14", TA_MFI_Lookback(14), 14},
      {"CDLHAMMER", TA_CDLHAMMER_Lookback(), 11},
      {"CDLENGULFING", TA_CDLENGULFING_Lookback(), 2},
      {"CDL3BLACKCROWS", TA_CDL3BLACKCROWS_Lookback(), 13},
      {"CDLLADDERBOTTOM", TA_CDLLADDERBOTTOM_Lookback(), 14},
      {"CDLMORNINGSTAR", TA_CDLMORNINGSTAR_Lookback(0.3), 12},
      {"CDLMATCHINGLOW", TA_CDLMATCHINGLOW_Lookback(), 6},
      // Options out of range.
      {"EMA 1", TA_EMA_Lookback(1), -1},
      {"SMA 100001", TA_SMA_Lookback(100001), -1},
      {"RSI 1", TA_RSI_Lookback(1), -1},
      {"ADX 1", TA_ADX_Lookback(1), -1},
      {"ATR 0", TA_ATR_Lookback(0), -1},
      {"MACD fast 1", TA_MACD_Lookback(1, 26, 9), -1},
      {"MACD signal 0", TA_MACD_Lookback(12, 26, 0), -1},
      {"BBANDS MA type 9", TA_BBANDS_Lookback(5, 2, 2, static_cast<TA_MAType>(9)), -1},
      {"STOCH fastk 0", TA_STOCH_Lookback(0, 3, TA_MAType_SMA, 3, TA_MAType_SMA), -1},
      {"MORNINGSTAR penetration -1", TA_CDLMORNINGSTAR_Lookback(-1.0), -1},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
}

TEST(TaCall, IndexAndOptionErrors) {
  const std::vector<double> x{1, 2, 3, 4, 5};
  std::vector<double> out(5);
  int beg = -1, n = -1;
  EXPECT_EQ(TA_SMA(-1, 4, x.data(), 2, &beg, &n, out.data()), TA_OUT_OF_RANGE_START_INDEX);
  EXPECT_EQ(TA_SMA(3, 2, x.data(), 2, &beg, &n, out.data()), TA_OUT_OF_RANGE_END_INDEX);
  EXPECT_EQ(TA_SMA(0, 4, nullptr, 2, &beg, &n, out.data()), TA_BAD_PARAM);
  EXPECT_EQ(TA_SMA(0, 4, x.data(), 1, &beg, &n, out.data()), TA_BAD_PARAM);
  EXPECT_EQ(TA_EMA(0, 4, x.data(), 100001, &beg, &n, out.data()), TA_BAD_PARAM);
  std::vector<int> signals(5);
  EXPECT_EQ(TA_CDLDARKCLOUDCOVER(0, 4, x.data(), x.data(), x.data(), x.data(), -0.1, &beg, &n,
                                 signals.data()),
            TA_BAD_PARAM);
  std::vector<double> up(5), mid(5), low(5);
  EXPECT_EQ(TA_BBANDS(0, 4, x.data(), 2, 2, 2, TA_MAType_WMA, &beg, &n, up.data(), mid.data(),
                      low.data()),
            TA_NOT_SUPPORTED);
}

TEST(TaCall, StartInsideDataAndTooShort) {
  const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<double> out(10, -1.0);
  int beg = -1, n = -1;
  // Start before the warm-up: moved to the lookback.
  ASSERT_EQ(TA_SMA(0, 9, x.data(), 4, &beg, &n, out.data()), TA_SUCCESS);
  EXPECT_EQ(beg, 3);
  EXPECT_EQ(n, 7);
  EXPECT_DOUBLE_EQ(out[0], 2.5);
  EXPECT_DOUBLE_EQ(out[6], 8.5);
  // Start inside the data: the window reaches back before startIdx.
  ASSERT_EQ(TA_SMA(6, 8, x.data(), 4, &beg, &n, out.data()), TA_SUCCESS);
  EXPECT_EQ(beg, 6);
  EXPECT_EQ(n, 3);
  EXPECT_DOUBLE_EQ(out[0], 5.5);
  EXPECT_DOUBLE_EQ(out[2], 7.5);
  // Not enough bars: success with nothing.
  ASSERT_EQ(TA_SMA(0, 2, x.data(), 4, &beg, &n, out.data()), TA_SUCCESS);
  EXPECT_EQ(beg, 0);
  EXPECT_EQ(n, 0);
  std::vector<int> signals(10, 7);
  ASSERT_EQ(TA_CDLHAMMER(0, 9, x.data(), x.data(), x.data(), x.data(), &beg, &n, signals.data()),
            TA_SUCCESS);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(signals[0], 7);  // nothing written
}

TEST(TaCall, DefaultOptionsMatchExplicitOnes) {
  std::vector<double> x(60);
  for (int i = 0; i < 60; ++i) x[i] = 100 + std::sin(i * 0.3) * 5 + i * 0.1;
  std::vector<double> a(60), b(60), c(60), d(60), e(60), f(60);
  int beg1, n1, beg2, n2;
  ASSERT_EQ(TA_MACD(0, 59, x.data(), TA_INTEGER_DEFAULT, TA_INTEGER_DEFAULT, TA_INTEGER_DEFAULT,
                    &beg1, &n1, a.data(), b.data(), c.data()),
            TA_SUCCESS);
  ASSERT_EQ(TA_MACD(0, 59, x.data(), 12, 26, 9, &beg2, &n2, d.data(), e.data(), f.data()),
            TA_SUCCESS);
  EXPECT_EQ(beg1, beg2);
  ASSERT_EQ(n1, n2);
  for (int i = 0; i < n1; ++i) EXPECT_EQ(b[i], e[i]);
}

}  // namespace
