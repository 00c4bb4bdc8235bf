// Records, the underlying lookup, the alignment, the premium z-score and the weekly mask.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/qdii_premium.hpp"

namespace qdii_premium_test {

namespace qp = velora::qdii_premium;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
namespace vt = velora::time;

namespace {

using velora::kNaN;

Timestamp d(const char* text) { return vt::parse_date(text); }

// `n` weekdays from `first` on (Saturdays and Sundays skipped), `skip` left out.
std::vector<Timestamp> weekdays(Timestamp first, std::size_t n, const std::vector<Timestamp>& skip = {}) {
  std::vector<Timestamp> out;
  for (Timestamp t = first; out.size() < n; t = vt::add_days(t, 1)) {
    if (vt::weekday(t) >= 5 || std::find(skip.begin(), skip.end(), t) != skip.end()) continue;
    out.push_back(t);
  }
  return out;
}

Frame bars(std::vector<Timestamp> dates, const std::vector<double>& close) {
  std::vector<double> vol(close.size(), 1000.0);
  return Frame(Index(std::move(dates)), {{"open", close}, {"high", close}, {"low", close}, {"close", close},
                                         {"volume", vol}});
}

qp::OverseasOpportunityItem item(std::optional<qp::OverseasSignalType> type, double z) {
  return qp::OverseasOpportunityItem("513100", "QQQ", "2024-05-10", 1.234, 450.5, z, true, false, false, true, false,
                                     true, false, true, type, 0.0, "理由", "SELL");
}

}  // namespace

// ---- records and lookup ---------------------------------------------------------------------

TEST(QdiiRecords, SignalTypeIsItsText) {
  for (auto t : qp::OVERSEAS_SIGNAL_TYPES) EXPECT_EQ(qp::parse_overseas_signal_type(qp::to_string(t)), t);
  EXPECT_TRUE(qp::OverseasSignalType::TREND_BUY == "TREND_BUY");
  EXPECT_FALSE(qp::OverseasSignalType::TREND_BUY == "DISCOUNT_BUY");
  EXPECT_EQ(qp::to_string(qp::OverseasSignalType::US_REGIME_RISK_OFF), "US_REGIME_RISK_OFF");
  EXPECT_THROW(qp::parse_overseas_signal_type("trend_buy"), velora::ValueError);
}

TEST(QdiiRecords, ToDictKeepsFieldOrderAndValues) {
  const velora::Value m = item(qp::OverseasSignalType::US_REGIME_RISK_OFF, kNaN).to_dict();
  const std::vector<std::string> keys = {
      "symbol",         "underlying_symbol", "date",           "close_cn",    "close_us",      "zscore",
      "is_premium_safe", "is_discount_arbitrage", "is_bubble_risk", "is_us_breakout", "is_us_pullback",
      "is_weekly_bull", "buy_signal",        "sell_signal",    "signal_type", "stop_loss",     "reason",
      "action",         "name"};
  std::vector<std::string> got;
  for (auto it = m.begin(); it != m.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(m["signal_type"], "US_REGIME_RISK_OFF");
  EXPECT_TRUE(std::isnan(m["zscore"].get<double>()));
  EXPECT_EQ(m["close_cn"].get<double>(), 1.234);
  EXPECT_EQ(m["is_weekly_bull"], true);
  EXPECT_EQ(m["sell_signal"], true);
  EXPECT_EQ(m["buy_signal"], false);
  EXPECT_EQ(m["name"], "");  // the default
  EXPECT_EQ(m["reason"], "理由");

  const velora::Value none = item(std::nullopt, 0.5).to_dict();
  ASSERT_TRUE(none.contains("signal_type"));
  EXPECT_TRUE(none["signal_type"].is_null());
}

TEST(QdiiRecords, BacktestResultStartsBare) {
  qp::OverseasBacktestResult a("513100", "QQQ");
  EXPECT_TRUE(a.trades.empty());
  EXPECT_TRUE(a.equity_series.empty());
  EXPECT_EQ(a.profit_factor, 0.0);
  EXPECT_EQ(a.total_trades, 0);
}

TEST(QdiiLookup, CodesInTheirSpellings) {
  const struct {
    const char* symbol;
    const char* underlying;
  } cases[] = {
      {"513100", "QQQ"},   {"  sh.513100 ", "QQQ"}, {"SH.513100", "QQQ"}, {"sz.159518", "XOP"},
      {"513100.SH", "QQQ"},  // the suffix form names the same fund
      {"SH513100", "QQQ"},   {"159687", "AAXJ"},      {"513290", "IBB"},    {"", "SPY"},
      {"510300", "SPY"},     {"QQQ", "SPY"},          {"us.513100", "SPY"},
  };
  for (const auto& c : cases) EXPECT_EQ(qp::get_underlying_for_symbol(c.symbol), c.underlying) << c.symbol;
  // Every row of the map is found.
  for (const auto& row : qp::OVERSEAS_UNDERLYING_MAP)
    EXPECT_EQ(qp::get_underlying_for_symbol(row.code), row.underlying) << row.code;
}

// ---- alignment --------------------------------------------------------------------------

TEST(QdiiAlign, EachDomesticDayTakesTheLastUsBarStrictlyBefore) {
  const struct {
    const char* what;
    std::vector<const char*> cn;
    std::vector<const char*> us;
    std::vector<double> expected;  // aligned US close per domestic date (closes are 1, 2, ...)
  } cases[] = {
      // US holiday on Tuesday: Wednesday's domestic bar takes Monday; a same-day US bar
      // serves only the next domestic date.
      {"us holiday", {"2024-01-16", "2024-01-17", "2024-01-18", "2024-01-19"},
       {"2024-01-15", "2024-01-17", "2024-01-18"}, {1, 1, 2, 3}},
      // Domestic holiday: Friday takes Thursday's US bar, inside the holiday.
      {"cn holiday", {"2024-01-15", "2024-01-19"}, {"2024-01-12", "2024-01-16", "2024-01-17", "2024-01-18"}, {1, 4}},
      // On or before the first US date: missing.
      {"before us", {"2024-01-10", "2024-01-12", "2024-01-15"}, {"2024-01-12", "2024-01-13"}, {kNaN, kNaN, 2}},
      // US bars after the last domestic date change nothing; no staleness limit.
      {"after us", {"2024-01-15", "2024-06-03"}, {"2024-01-12", "2024-01-13", "2024-06-10"}, {2, 2}},
  };
  for (const auto& c : cases) {
    std::vector<Timestamp> cn_dates, us_dates;
    for (auto s : c.cn) cn_dates.push_back(d(s));
    for (auto s : c.us) us_dates.push_back(d(s));
    std::vector<double> us_close;
    for (std::size_t i = 0; i < us_dates.size(); ++i) us_close.push_back(static_cast<double>(i + 1));
    const auto [cn, us] = qp::align_cn_us_series(bars(cn_dates, std::vector<double>(cn_dates.size(), 1.0)),
                                                 bars(us_dates, us_close));
    EXPECT_EQ(us.index(), cn.index()) << c.what;
    ASSERT_EQ(us.rows(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(us.at(i, "close"))) << c.what << " row " << i;
      }
      else EXPECT_EQ(us.at(i, "close"), c.expected[i]) << c.what << " row " << i;
    }
  }
}

TEST(QdiiAlign, MissingUsValueFallsBackPerColumn) {
  Frame us = bars({d("2024-01-15"), d("2024-01-16")}, {10.0, 11.0});
  us.set("volume", std::vector<double>{500.0, kNaN});
  const auto [cn, aligned] = qp::align_cn_us_series(bars({d("2024-01-17")}, {1.0}), us);
  EXPECT_EQ(aligned.at(0, "close"), 11.0);
  EXPECT_EQ(aligned.at(0, "volume"), 500.0);
  EXPECT_EQ(aligned.columns(), us.columns());
}

TEST(QdiiAlign, EmptyTables) {
  const Frame us = bars({d("2024-01-15")}, {10.0});
  const auto [cn, aligned] = qp::align_cn_us_series(bars({}, {}), us);
  EXPECT_EQ(cn.rows(), 0u);
  EXPECT_EQ(aligned.rows(), 0u);
  EXPECT_EQ(aligned.columns(), us.columns());

  const auto [cn2, aligned2] = qp::align_cn_us_series(bars({d("2024-01-15"), d("2024-01-16")}, {1, 2}), bars({}, {}));
  ASSERT_EQ(aligned2.rows(), 2u);
  EXPECT_TRUE(std::isnan(aligned2.at(1, "close")));
}

TEST(QdiiAlign, DateColumnAndUnsortedRows) {
  // Rows out of order, dated by a date column on a row-number index: each name core reads,
  // ISO or short dates. The column is read into the index and leaves the columns.
  struct Form {
    std::string column;
    std::vector<std::string> dates;
  };
  const std::vector<Form> forms = {{"date", {"2024-01-19", "2024-01-17", "2024-01-18"}},
                                   {"datetime", {"2024-01-19", "2024-01-17", "2024-01-18"}},
                                   {"Date", {"2024-01-19", "2024-01-17", "2024-01-18"}},
                                   {"date", {"2024/1/19", "2024/1/17", "2024/1/18"}}};
  const Frame us = bars({d("2024-01-18"), d("2024-01-16"), d("2024-01-17")}, {18.0, 16.0, 17.0});
  for (const Form& form : forms) {
    SCOPED_TRACE(form.column + " " + form.dates[0]);
    Frame cn(Index::range(3), {{"close", {3.0, 1.0, 2.0}}});
    cn.set_text(form.column, form.dates);
    const auto [c, u] = qp::align_cn_us_series(cn, us);
    ASSERT_TRUE(c.index().is_time());
    EXPECT_EQ(c.index(), velora::testing::date_index({"2024-01-17", "2024-01-18", "2024-01-19"}));
    EXPECT_EQ(c.columns(), std::vector<std::string>{"close"});
    EXPECT_EQ(velora::to_vector(c.values("close")), (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(velora::to_vector(u.values("close")), (std::vector<double>{16.0, 17.0, 18.0}));
    EXPECT_EQ(cn.text(form.column)[0], form.dates[0]);  // the caller's table is untouched
  }
}

TEST(QdiiAlign, ATableWithoutDatesIsRefusedNamingIt) {
  const Frame undated(Index::range(2), {{"close", {1.0, 2.0}}});
  const Frame us = bars({d("2024-01-16"), d("2024-01-17")}, {16.0, 17.0});
  try {
    qp::align_cn_us_series(undated, us);
    FAIL();
  } catch (const velora::ValueError& e) {
    EXPECT_STREQ(e.what(), "cn_df: the rows have no dates (neither a date index nor a date column: date, datetime, Date)");
  }
}

TEST(QdiiAlign, RepeatedDatesNameTheTable) {
  const Frame twice = bars({d("2024-01-15"), d("2024-01-15")}, {1.0, 2.0});
  const Frame once = bars({d("2024-01-16")}, {1.0});
  try {
    qp::align_cn_us_series(twice, once);
    FAIL();
  } catch (const velora::ValueError& e) {
    EXPECT_STREQ(e.what(), "cn_df: the date 2024-01-15 is repeated (rows 0 and 1); a day has one bar");
  }
  try {
    qp::align_cn_us_series(once, twice);
    FAIL();
  } catch (const velora::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("us_df"), std::string::npos) << e.what();
  }
}

// ---- premium z-score --------------------------------------------------------------------

namespace {

// Mean and sample deviation of the present values in [i - w + 1, i], two passes.
struct Ref {
  double mean = kNaN, sd = kNaN;
};
Ref window_ref(const std::vector<double>& x, std::size_t i, std::size_t w, std::size_t minp) {
  std::vector<double> v;
  for (std::size_t j = i + 1 > w ? i + 1 - w : 0; j <= i; ++j)
    if (!std::isnan(x[j])) v.push_back(x[j]);
  Ref r;
  if (v.size() < minp) return r;
  double s = 0;
  for (double a : v) s += a;
  r.mean = s / v.size();
  double ss = 0;
  for (double a : v) ss += (a - r.mean) * (a - r.mean);
  r.sd = std::sqrt(ss / (v.size() - 1));
  return r;
}

std::vector<double> wavy(std::size_t n, double base, double amp) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = base + amp * std::sin(0.37 * i) + 0.01 * i;
  return out;
}

}  // namespace

TEST(QdiiZscore, WindowsWarmUpAndGaps) {
  const struct {
    const char* what;
    std::int64_t window;
    std::vector<std::size_t> us_missing;
    std::vector<std::size_t> cn_missing;
    std::size_t first_mean;  // index of the first defined mean
  } cases[] = {
      {"default", 60, {}, {}, 29},
      {"first five US missing", 60, {0, 1, 2, 3, 4}, {}, 34},
      {"window 10", 10, {}, {}, 9},
      {"window 19", 19, {}, {}, 9},
      {"window 25", 25, {}, {}, 11},
      {"cn gap after warm-up", 60, {}, {70}, 29},
  };
  for (const auto& c : cases) {
    const std::size_t n = 150;
    std::vector<double> cn = wavy(n, 1.5, 0.05), us = wavy(n, 300.0, 4.0);
    for (auto i : c.us_missing) us[i] = kNaN;
    for (auto i : c.cn_missing) cn[i] = kNaN;
    const qp::PremiumZscore z = qp::calculate_premium_zscore(cn, us, c.window);
    ASSERT_EQ(z.zscore.size(), n);
    const auto w = static_cast<std::size_t>(c.window);
    const std::size_t minp = std::max<std::size_t>(w / 2, 10);
    for (std::size_t i = 0; i < n; ++i) {
      const double ratio = cn[i] / us[i];
      if (std::isnan(ratio)) {
        EXPECT_TRUE(std::isnan(z.ratio[i])) << c.what << " " << i;
      }
      else EXPECT_DOUBLE_EQ(z.ratio[i], ratio) << c.what << " " << i;
      std::vector<double> ratios(n);
      for (std::size_t j = 0; j < n; ++j) ratios[j] = cn[j] / us[j];
      const Ref r = window_ref(ratios, i, w, minp);
      if (i < c.first_mean) {
        EXPECT_TRUE(std::isnan(z.mean[i])) << c.what << " " << i;
        EXPECT_EQ(z.zscore[i], 0.0) << c.what << " " << i;
        continue;
      }
      ASSERT_FALSE(std::isnan(r.mean)) << c.what << " " << i;
      EXPECT_NEAR(z.mean[i], r.mean, 1e-12) << c.what << " " << i;
      if (std::isnan(ratio)) {
        EXPECT_TRUE(std::isnan(z.zscore[i])) << c.what << " " << i;
      }
      else EXPECT_NEAR(z.zscore[i], (ratio - r.mean) / r.sd, 1e-7) << c.what << " " << i;
    }
  }
}

TEST(QdiiZscore, FlatRatioAndFloorAndRefusedWindow) {
  const std::vector<double> cn(40, 2.0), us(40, 4.0);
  const qp::PremiumZscore flat = qp::calculate_premium_zscore(cn, us, 20);
  for (std::size_t i = 10; i < 40; ++i) EXPECT_NEAR(flat.zscore[i], 0.0, 1e-12) << i;

  std::vector<double> us0 = us;
  us0[5] = 0.0;
  us0[6] = -3.0;
  const qp::PremiumZscore floored = qp::calculate_premium_zscore(cn, us0, 20);
  EXPECT_DOUBLE_EQ(floored.ratio[5], 2.0 / 1e-6);
  EXPECT_DOUBLE_EQ(floored.ratio[6], 2.0 / 1e-6);

  EXPECT_THROW(qp::calculate_premium_zscore(cn, us, 9), velora::ValueError);
  EXPECT_NO_THROW(qp::calculate_premium_zscore(cn, us, 10));
}

// ---- weekly bull mask -------------------------------------------------------------------

namespace {

// Weekday bars from Monday 2020-01-06, a rising close (1 per day) for `rising` days and a
// falling one after.
Frame trend_days(std::size_t n, std::size_t rising = 100000, const std::vector<Timestamp>& skip = {}) {
  const std::vector<Timestamp> days = weekdays(d("2020-01-06"), n, skip);
  std::vector<double> close(n);
  for (std::size_t i = 0; i < n; ++i)
    close[i] = i < rising ? 100.0 + i : 100.0 + rising - 20.0 * (i - rising + 1);
  return bars(days, close);
}

// The first date on which the mask turns to `value`, from position `from` on.
Timestamp first_with(const velora::Series& mask, double value, std::size_t from = 0) {
  for (std::size_t i = from; i < mask.size(); ++i)
    if (mask[i] == value) return mask.time(i);
  return velora::kNaT;
}

}  // namespace

TEST(QdiiWeeklyMask, ShortHistoriesPass) {
  EXPECT_TRUE(qp::compute_weekly_bull_mask(Frame{}).empty());
  for (std::size_t n : {49u, 50u, 95u}) {  // 95 weekdays: 19 weeks
    const Frame days = trend_days(n, 0);  // falling throughout
    const velora::Series m = qp::compute_weekly_bull_mask(days);
    ASSERT_EQ(m.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(m[i], 1.0) << n << " row " << i;
  }
}

TEST(QdiiWeeklyMask, TwentyToTwentyFourWeeksAreAllFalse) {
  for (std::size_t weeks : {20u, 24u}) {
    const Frame days = trend_days(weeks * 5);
    const velora::Series m = qp::compute_weekly_bull_mask(days);
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i], 0.0) << weeks << " row " << i;
  }
}

TEST(QdiiWeeklyMask, FirstTrueFridayAndCarriedWeek) {
  // A steady rise: the condition holds from the 24th week row on, and reaches the daily
  // dates with the 25th week's Friday; Monday to Thursday of that week are still false.
  const Frame days = trend_days(40 * 5);
  const velora::Series m = qp::compute_weekly_bull_mask(days);
  const Timestamp friday25 = d("2020-06-26");  // the Friday of the 25th week from 2020-01-06
  EXPECT_EQ(first_with(m, 1.0), friday25);
  EXPECT_EQ(m.loc(vt::add_days(friday25, -1)), 0.0);
  for (std::size_t i = m.index().get_loc(friday25); i < m.size(); ++i) EXPECT_EQ(m[i], 1.0) << i;

  // A week without bars is dropped: the 25th row, and the first true Friday, come a week later.
  std::vector<Timestamp> gap;
  for (int k = 0; k < 5; ++k) gap.push_back(vt::add_days(d("2020-02-10"), k));
  const Frame holed = trend_days(40 * 5, 100000, gap);
  EXPECT_EQ(first_with(qp::compute_weekly_bull_mask(holed), 1.0), vt::add_days(friday25, 7));
}

TEST(QdiiWeeklyMask, FlipArrivesWithTheNextTradingFriday) {
  // Rising for 30 weeks, then falling: the first weak week is the 31st (row 30); its verdict
  // arrives on the 32nd week's Friday, or a week later when that Friday is a holiday.
  const std::size_t rising = 30 * 5;
  const Frame days = trend_days(40 * 5, rising);
  const velora::Series m = qp::compute_weekly_bull_mask(days);
  const std::size_t from = 26 * 5;
  const Timestamp friday31 = vt::add_days(d("2020-01-10"), 7 * 30), friday32 = vt::add_days(friday31, 7);
  EXPECT_EQ(m.loc(friday31), 1.0);
  EXPECT_EQ(first_with(m, 0.0, from), friday32);

  const Frame holiday = trend_days(40 * 5 - 1, rising, {friday32});
  const velora::Series h = qp::compute_weekly_bull_mask(holiday);
  EXPECT_EQ(first_with(h, 0.0, from), vt::add_days(friday32, 7));
  EXPECT_EQ(h.loc(vt::add_days(friday32, 6)), 1.0);  // Thursday after the holiday Friday
}

TEST(QdiiWeeklyMask, TimeOfDayNeverMeetsAFriday) {
  Frame days = trend_days(40 * 5);
  std::vector<Timestamp> ts = days.index().timestamps();
  for (auto& t : ts) t += std::chrono::hours(15);
  days.set_index(Index(ts));
  const velora::Series m = qp::compute_weekly_bull_mask(days);
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i], 0.0) << i;
}

TEST(QdiiWeeklyMask, MissingColumnIsKeyError) {
  Frame days = trend_days(60);
  days.drop("volume");
  EXPECT_THROW(qp::compute_weekly_bull_mask(days), velora::KeyError);
}

TEST(QdiiWeeklyMask, FallingAverageAboveTheLongOneStillCounts) {
  // Weekly closes rising for 60 weeks, a three-week drop and a rebound: in the rebound week
  // the close is back above EMA20 (331.5) while EMA20's five-week slope is negative (-4.4),
  // and EMA20 stays above EMA50 (276.3): healthy through the second clause alone.
  std::vector<double> weekly;
  for (int w = 0; w < 60; ++w) weekly.push_back(100.0 + 5.0 * w);
  for (double c : {300.0, 280.0, 270.0, 340.0, 340.0}) weekly.push_back(c);
  std::vector<double> close;
  for (double c : weekly) close.insert(close.end(), 5, c);
  const Frame days = bars(weekdays(d("2020-01-06"), close.size()), close);
  const velora::Series m = qp::compute_weekly_bull_mask(days);
  const Timestamp friday1 = d("2020-01-10");
  EXPECT_EQ(m.loc(vt::add_days(friday1, 7 * 60)), 1.0);  // carries the last rising week
  EXPECT_EQ(m.loc(vt::add_days(friday1, 7 * 63)), 0.0);  // carries a week closing under EMA20
  EXPECT_EQ(m.loc(vt::add_days(friday1, 7 * 64)), 1.0);  // carries the rebound week
}

TEST(QdiiWeeklyMask, UnfinishedWeekChangesNothing) {
  // Cut inside a week (any weekday) around the flip: every day keeps the value the whole
  // history gives it, the unfinished week included.
  const Frame days = trend_days(40 * 5, 30 * 5);
  const velora::Series full = qp::compute_weekly_bull_mask(days);
  for (std::size_t end = 29 * 5; end < 34 * 5; ++end) {
    const Frame cut = days.head(end + 1);
    const velora::Series m = qp::compute_weekly_bull_mask(cut);
    for (std::size_t i = 0; i <= end; ++i) ASSERT_EQ(m[i], full[i]) << "cut at " << end << ", row " << i;
  }
}

}  // namespace qdii_premium_test
