/*
 * Exercises the single-symbol backtest frame: rounding of results, date-sorted bar extraction,
 * start-window resolution, the account's buy, sell and settle fills, stop fills, argument checks
 * and the performance tail. Helpers build daily bars starting 2020-01-01 from given opens and
 * closes, trades that differ only in entry date and return, and a hand-written annualized Sharpe.
 * Each expected figure is derived from slippage and fee rates or from small equity curves, so that
 * every assertion can be traced by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_playbook/backtest_internal.hpp"

namespace us_playbook_backtest_frame_test {

namespace bt = velora::us_playbook::backtest;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
using velora::us_playbook::USTrendBacktestResult;
using velora::us_playbook::USTrendSignalType;
using velora::us_playbook::USTrendTrade;
namespace vt = velora::time;

namespace {

using velora::kNaN;

// Bars on consecutive calendar days from 2020-01-01 with the given opens and closes.
bt::Bars day_bars(std::vector<double> open, std::vector<double> close) {
  // Only dates, opens and closes are set, so high, low and volume stay empty.
  bt::Bars b;
  b.dates = velora::testing::dates_from("2020-01-01", close.size());
  b.open = std::move(open);
  b.close = std::move(close);
  return b;
}

// Only the entry date and the return vary. The entry and exit prices are fixed at 10.0, and the
// exit date is fixed at 2020-02-01.
USTrendTrade trade(const char* entry_date, double return_pct) {
  return USTrendTrade{"X", entry_date, 10.0, "2020-02-01", 10.0, USTrendSignalType::TRAILING_STOP, "r", return_pct, 1,
                      0.0};
}

// Sample Sharpe of the day-to-day changes, written out here.
double sharpe_of(const std::vector<double>& eq) {
  // Uses the n-1 sample deviation of the simple returns, so the curve needs at least three points.
  std::vector<double> r;
  for (std::size_t i = 1; i < eq.size(); ++i) r.push_back(eq[i] / eq[i - 1] - 1.0);
  const double mean = std::accumulate(r.begin(), r.end(), 0.0) / static_cast<double>(r.size());
  double ss = 0.0;
  for (double x : r) ss += (x - mean) * (x - mean);
  return mean / std::sqrt(ss / static_cast<double>(r.size() - 1)) * std::sqrt(252.0);
}

// ---- rounding -----------------------------------------------------------------------------

TEST(UsBacktestFrame, RoundingIsToTheStoredValueWithTiesToEven) {
  // round2 works on the stored binary value and breaks exact ties toward the even hundredth.
  EXPECT_EQ(bt::round2(2.675), 2.67);  // stored just below the tie
  EXPECT_EQ(bt::round2(0.125), 0.12);  // exact tie, even hundredth
  EXPECT_EQ(bt::round2(0.375), 0.38);
  EXPECT_EQ(bt::round2(-1.005), -1.0);  // stored just above -1.005
}

// ---- bars ---------------------------------------------------------------------------------

TEST(UsBacktestFrame, BarsAreSortedFromADateColumnOrIndexWithoutTouchingTheTable) {
  // The text dates are out of order, so sorting has to move row 1 first and row 0 last.
  Frame df(Index::range(3));
  df.set_text("date", {"2020-01-03", "2020-01-01", "2020-01-02"});
  df.set("open", std::vector<double>{3, 1, 2});
  df.set("close", std::vector<double>{30, 10, 20});
  const Frame before = df;
  const bt::Bars b = bt::sorted_bars(df, bt::BarColumns::OpenClose);
  EXPECT_EQ(b.close, (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(b.open, (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(b.high.empty());
  EXPECT_EQ(b.date_text(2), "2020-01-03");
  // The frame's own date column stays in its original order.
  EXPECT_EQ(df.text("date"), before.text("date"));
  // Prices also asks for high and low, which this frame lacks.
  EXPECT_THROW(bt::sorted_bars(df, bt::BarColumns::Prices), velora::KeyError);
}

// ---- start window -------------------------------------------------------------------------

TEST(UsBacktestFrame, StartWindowIsTheFirstBarOnOrAfterTheParsedDay) {
  // There is a gap between 2020-01-02 and 2020-01-06, so a day in between resolves to the later
  // bar.
  const std::vector<Timestamp> d = {vt::parse_date("2020-01-02"), vt::parse_date("2020-01-06"),
                                    vt::parse_date("2020-01-07")};
  struct Case {
    std::optional<std::string> text;
    std::size_t floor;
    std::size_t index;
    bool filters;
  };
  // 2019-12-31 lies before every bar, giving 0, which the floor lifts to 2. 2020-01-08 lies past
  // the last bar, giving 3. "soon" is ignored, so it keeps the floor and sets no day.
  const Case cases[] = {
      {std::nullopt, 1, 1, false}, {"", 0, 0, false},          {"2020-1-5", 0, 1, true},  // between bars: the later
      {"2019-12-31", 2, 2, true},  {"2020-01-06 15:30", 0, 1, true},                     // a day: time dropped
      {"2020-01-08", 0, 3, true},  {"soon", 2, 2, false},
  };
  for (const Case& c : cases) {
    const bt::StartWindow w = bt::start_window(c.text, d, c.floor, bt::UnreadableStart::Ignore);
    EXPECT_EQ(w.index, c.index) << c.text.value_or("<none>");
    EXPECT_EQ(w.day.has_value(), c.filters) << c.text.value_or("<none>");
  }
  EXPECT_EQ(*bt::start_window("2020-1-5", d, 0, bt::UnreadableStart::Ignore).day, vt::parse_date("2020-01-05"));
  EXPECT_THROW(bt::start_window("soon", d, 0, bt::UnreadableStart::Raise), velora::ValueError);
}

// ---- account ------------------------------------------------------------------------------

TEST(UsBacktestFrame, ABuyAtAnUnusableOpenLapsesWithTheCashKept) {
  // The first four opens are NaN, zero, negative and infinite, and only the fifth can fill.
  const bt::Bars b = day_bars({kNaN, 0.0, -5.0, INFINITY, 10.0}, {10, 10, 10, 10, 10});
  const std::string sym = "X";
  bt::Account acc(b, sym, 1000.0, 0.01, 0.002);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(acc.buy_at_open(i, i));
    EXPECT_FALSE(acc.holding());
    EXPECT_EQ(acc.cash(), 1000.0);
  }
  ASSERT_TRUE(acc.buy_at_open(4, 3));
  // The entry is 10 x (1 + 0.01) = 10.1. The whole cash, less the 0.2% fee, buys shares, and the
  // cash falls to 0.
  EXPECT_DOUBLE_EQ(acc.position().entry_price, 10.1);
  EXPECT_DOUBLE_EQ(acc.position().shares, 1000.0 * 0.998 / 10.1);
  EXPECT_EQ(acc.cash(), 0.0);
  // The signal date comes from bar 3, which is 2020-01-04, not from the fill bar 4.
  EXPECT_EQ(acc.position().entry_signal_date, "2020-01-04");
}

TEST(UsBacktestFrame, TradeReturnIgnoresFeesWhileTheCashPaysThem) {
  const double s = 0.001, f = 0.0005;
  const bt::Bars b = day_bars({50, 50, 50}, {50, 51, 52});
  const std::string sym = "us.spy";
  bt::Account acc(b, sym, 10000.0, s, f);
  ASSERT_TRUE(acc.buy_at_open(1, 0));
  acc.mark(1);
  // A mark values the shares at bar 1's close of 51. The share count is 10000 x (1 - f) / 50.05.
  EXPECT_DOUBLE_EQ(acc.equity_curve()[1], 10000.0 * (1 - f) / (50 * (1 + s)) * 51);
  const double ret = acc.sell(2, 50.0, USTrendSignalType::PROFIT_LOCK, "why", 1);
  acc.mark(2);
  // The exit is 50 x (1 - s) = 49.95 against an entry of 50.05, with no fees in the return.
  EXPECT_NEAR(ret, (1 - s) / (1 + s) - 1, 1e-15);
  ASSERT_EQ(acc.trades().size(), 1u);
  const USTrendTrade& t = acc.trades()[0];
  EXPECT_EQ(t.symbol, "us.spy");
  EXPECT_EQ(t.entry_date, "2020-01-02");
  EXPECT_EQ(t.exit_date, "2020-01-03");
  EXPECT_EQ(t.signal_date, "2020-01-01");
  EXPECT_EQ(t.exit_signal_date, "2020-01-02");
  EXPECT_EQ(t.entry_price, 50.05);
  EXPECT_EQ(t.exit_price, 49.95);
  EXPECT_EQ(t.return_pct, -0.2);  // ((1 - s) / (1 + s) - 1) x 100 = -0.1998
  EXPECT_EQ(t.hold_bars, 1);
  EXPECT_EQ(t.signal_type, USTrendSignalType::PROFIT_LOCK);
  // The fee is paid on both the buy and the sell, so cash shrinks by (1 - f) twice.
  EXPECT_DOUBLE_EQ(acc.cash(), 10000.0 * (1 - f) / (1 + s) * (1 - s) * (1 - f));
  EXPECT_EQ(acc.equity_curve()[2], acc.cash());
}

TEST(UsBacktestFrame, SettlementSellsAtTheLastCloseAndOverwritesTheLastPoint) {
  // The entry is 10 x 1.01 = 10.1, and settlement sells the last close of 12 x 0.99 = 11.88.
  const bt::Bars b = day_bars({10, 10, 11}, {10, 10.5, 12});
  const std::string sym = "X";
  bt::Account acc(b, sym, 100.0, 0.01, 0.001);
  EXPECT_FALSE(acc.settle());
  ASSERT_TRUE(acc.buy_at_open(1, 0));
  acc.position().mark_high(10.8);
  acc.mark(1);
  acc.mark(2);
  // Before settling, the last point is the gross share value at 12.
  EXPECT_DOUBLE_EQ(acc.equity_curve()[2], acc.position().shares * 12);
  ASSERT_TRUE(acc.settle());
  const USTrendTrade& t = acc.trades().at(0);
  EXPECT_EQ(t.signal_type, USTrendSignalType::TRAILING_STOP);
  EXPECT_EQ(t.exit_reason, "回测期末未平仓结算");
  EXPECT_EQ(t.exit_date, "2020-01-03");
  EXPECT_EQ(t.exit_signal_date, "2020-01-03");
  EXPECT_EQ(t.hold_bars, 1);
  EXPECT_EQ(t.exit_price, 11.88);
  EXPECT_EQ(t.highest_profit_pct, bt::round2((10.8 - 10.1) / 10.1 * 100));
  // After settling, the last point is the net cash from the 11.88 exit, less the 0.1% fee.
  EXPECT_DOUBLE_EQ(acc.equity_curve()[2], 100.0 * 0.999 / 10.1 * 11.88 * 0.999);
  EXPECT_FALSE(acc.holding());
}

TEST(UsBacktestFrame, AStopFillsAtTheLowerOfOpenAndLevelOnlyAtAUsableOpen) {
  // The fill is the lower of the open and the level, unless the open is zero, negative or NaN, in
  // which case the level is used.
  EXPECT_EQ(bt::stop_fill_price(95.0, 97.0), 95.0);
  EXPECT_EQ(bt::stop_fill_price(98.0, 97.0), 97.0);
  EXPECT_EQ(bt::stop_fill_price(0.0, 97.0), 97.0);
  EXPECT_EQ(bt::stop_fill_price(-1.0, 97.0), 97.0);
  EXPECT_EQ(bt::stop_fill_price(kNaN, 97.0), 97.0);
}

TEST(UsBacktestFrame, AccountArgumentsAreRefusedByName) {
  EXPECT_NO_THROW(bt::check_account_arguments(1.0, 0.0, 0.0));
  // Zero, negative, NaN and infinite capital are each refused with a message naming
  // initial_capital.
  for (double capital : {0.0, -1.0, kNaN, double(INFINITY)}) {
    try {
      bt::check_account_arguments(capital, 0.0, 0.0);
      ADD_FAILURE() << capital;
    } catch (const velora::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("initial_capital"), std::string::npos);
    }
  }
  EXPECT_THROW(bt::check_account_arguments(1.0, kNaN, 0.0), velora::ValueError);
  try {
    bt::check_account_arguments(1.0, 0.0, -INFINITY);
    ADD_FAILURE();
  } catch (const velora::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("fee_rate"), std::string::npos);
  }
}

// ---- performance tail ---------------------------------------------------------------------

TEST(UsBacktestFrame, AFlatRunAgainstItsEmptyResult) {
  // Never invested: every equity point is the capital.
  const bt::Bars b = day_bars(std::vector<double>(30, 10.0), std::vector<double>(30, 10.0));
  // The window opens at bar 5 (2020-01-06) with 25 points. Close 10 there and the last close 12
  // give a buy-and-hold of 20%, against a flat equity of 0%.
  std::vector<double> eq(30, 5000.0);
  bt::Bars rising = b;
  rising.close.back() = 12.0;
  const USTrendBacktestResult r = bt::performance_tail({}, eq, rising, {5, std::nullopt}, 5000.0, "SHY");
  EXPECT_EQ(r.symbol, "SHY");
  EXPECT_EQ(r.total_trades, 0);
  EXPECT_EQ(r.win_rate, 0.0);
  EXPECT_EQ(r.total_return_pct, 0.0);
  EXPECT_EQ(r.cagr, 0.0);
  EXPECT_EQ(r.sharpe_ratio, 0.0);
  EXPECT_EQ(r.max_drawdown_pct, 0.0);
  EXPECT_EQ(r.profit_factor, 1.0);
  EXPECT_EQ(r.bh_return_pct, 20.0);
  EXPECT_EQ(r.excess_return_pct, -20.0);
  EXPECT_EQ(r.equity_series.size(), 25u);
  EXPECT_EQ(vt::format_date(r.equity_series.time(0)), "2020-01-06");

  // A start at n: the empty result, trades dropped.
  const USTrendBacktestResult none =
      bt::performance_tail({trade("2020-01-02", 3.0)}, eq, b, {30, vt::parse_date("2020-02-01")}, 5000.0, "SHY");
  EXPECT_EQ(none, USTrendBacktestResult("SHY"));
  EXPECT_EQ(none.profit_factor, 0.0);
}

TEST(UsBacktestFrame, WindowsOfOneElevenAndTwelveBars) {
  const std::vector<double> wave = {100, 103, 101, 106, 102, 108, 104, 110, 105, 111, 107, 113};
  for (std::size_t len : {1u, 11u, 12u}) {
    const std::vector<double> eq(wave.begin(), wave.begin() + static_cast<std::ptrdiff_t>(len));
    const bt::Bars b = day_bars(std::vector<double>(len, 1.0), std::vector<double>(len, 1.0));
    const USTrendBacktestResult r = bt::performance_tail({}, eq, b, {0, std::nullopt}, 100.0, "X");
    const double last = eq.back();
    // Mirrors the 0.1-year floor: even 12 bars span only 11 days, about 0.03 years, so 0.1 is
    // used.
    const double years = len >= 2 ? std::max(static_cast<double>(len - 1) / 365.25, 0.1) : 0.1;
    EXPECT_EQ(r.cagr, bt::round2((std::pow(last / 100.0, 1.0 / years) - 1.0) * 100.0)) << len;
    if (len < 12) {
      EXPECT_EQ(r.sharpe_ratio, 0.0) << len;
    } else {
      EXPECT_EQ(r.sharpe_ratio, bt::round2(sharpe_of(eq)));
      EXPECT_NE(r.sharpe_ratio, 0.0);
    }
  }
  // One bar: no drawdown, days 1.
  const bt::Bars one = day_bars({1.0}, {1.0});
  // The single point 90 is rescaled to 100, so the return is 0 and there is no drawdown.
  const USTrendBacktestResult r = bt::performance_tail({}, std::vector<double>{90.0}, one, {0, {}}, 100.0, "X");
  EXPECT_EQ(r.max_drawdown_pct, 0.0);
  EXPECT_EQ(r.total_return_pct, 0.0);  // rescaled: 90 becomes the capital
}

TEST(UsBacktestFrame, RescalingDrawdownAndBuyAndHoldFromTheStartBar) {
  // The window starts at bar 2, whose value 50 differs from the capital 100.
  const bt::Bars b = day_bars({1, 1, 1, 1, 1}, {-1.0, 7.0, 8.0, 9.0, 10.0});
  // From bar 2, {50, 60, 45} scaled by 2 gives {100, 120, 90}. That is a total return of -10% and
  // a drawdown of 30/120 = 25%. Closes 8 to 10 give a buy-and-hold of 25%, so the excess is -35%.
  const std::vector<double> eq = {100, 100, 50, 60, 45};
  const USTrendBacktestResult r = bt::performance_tail({}, eq, b, {2, std::nullopt}, 100.0, "X");
  EXPECT_EQ(r.equity_series.to_vector(), (std::vector<double>{100, 120, 90}));
  EXPECT_EQ(r.total_return_pct, -10.0);
  EXPECT_EQ(r.max_drawdown_pct, 25.0);
  EXPECT_EQ(r.bh_return_pct, 25.0);
  EXPECT_EQ(r.excess_return_pct, -35.0);
  // A start close not above 0 falls back to the first close; that one too: no reference.
  bt::Bars zero = b;
  // A zero start close falls back to the first close of 5, so (10 - 5) / 5 = 100%.
  zero.close[2] = 0.0;
  zero.close[0] = 5.0;
  EXPECT_EQ(bt::performance_tail({}, eq, zero, {2, std::nullopt}, 100.0, "X").bh_return_pct, 100.0);
  // A first close of -1 leaves no positive reference, so the buy-and-hold is 0.
  zero.close[0] = -1.0;
  EXPECT_EQ(bt::performance_tail({}, eq, zero, {2, std::nullopt}, 100.0, "X").bh_return_pct, 0.0);
}

TEST(UsBacktestFrame, TradesAreKeptByParsedEntryDayAndCounted) {
  const bt::Bars b = day_bars(std::vector<double>(40, 1.0), std::vector<double>(40, 1.0));
  const std::vector<double> eq(40, 100.0);
  // "2020-1-5" read as a date: the trade of 2020-01-10 stays although its text sorts first.
  const std::vector<USTrendTrade> trades = {trade("2020-01-03", -2.0), trade("2020-01-05", 0.0),
                                            trade("2020-01-10", 4.5), trade("2020-01-20", -1.5)};
  // The 2020-01-03 trade falls before the start day and is dropped. Of the 0.0, 4.5 and -1.5
  // trades kept, one wins, giving 33.33%, and 4.5 / 1.5 gives a profit factor of 3.
  const USTrendBacktestResult r =
      bt::performance_tail(trades, eq, b, {4, vt::parse_date("2020-01-05")}, 100.0, "X");
  ASSERT_EQ(r.total_trades, 3);
  EXPECT_EQ(r.trades[0].entry_date, "2020-01-05");
  EXPECT_EQ(r.trades[1].entry_date, "2020-01-10");
  EXPECT_EQ(r.win_trades, 1);  // a 0.00 trade is neither a win nor a loss
  EXPECT_EQ(r.win_rate, 33.33);
  EXPECT_EQ(r.profit_factor, 3.0);
  // No start day (an ignored start date): nothing filtered.
  EXPECT_EQ(bt::performance_tail(trades, eq, b, {4, std::nullopt}, 100.0, "X").total_trades, 4);

  struct Case {
    std::vector<double> returns;
    double factor;
  };
  // Two wins give 99. A win of 2 against a loss of 0.0001 also gives 99. 0 against 0.0001 gives 1.
  // A win of 1 against a loss of 4 gives 0.25.
  const Case cases[] = {{{2.0, 3.0}, 99.0}, {{2.0, -0.0001}, 99.0}, {{0.0, -0.0001}, 1.0}, {{1.0, -4.0}, 0.25}};
  for (const Case& c : cases) {
    std::vector<USTrendTrade> ts;
    for (double ret : c.returns) ts.push_back(trade("2020-01-10", ret));
    EXPECT_EQ(bt::performance_tail(ts, eq, b, {0, std::nullopt}, 100.0, "X").profit_factor, c.factor);
  }
}

}  // namespace

}  // namespace us_playbook_backtest_frame_test
