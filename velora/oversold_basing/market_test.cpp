// The oversold check over the real histories of data/sample (credited in its README).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/oversold_basing/test_helpers.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::oversold_basing {
namespace {

using namespace test;

std::vector<std::string> expected_keys(const Value& r) {
  std::vector<std::string> k = {"status", "is_oversold", "is_weekly_stabilized", "weekly_bottom_score", "drawdown_pct"};
  if (r.contains("rebound_from_low")) k.push_back("rebound_from_low");
  for (const char* s : {"weekly_signals", "daily_signals", "reasons", "metadata"}) k.push_back(s);
  return k;
}

void expect_consistent(const Value& r, const std::string& label) {
  ASSERT_EQ(keys(r), expected_keys(r)) << label;
  const std::string status = r["status"];
  const bool oversold = r["is_oversold"], stabilised = r["is_weekly_stabilized"];
  if (status == "TRIGGERED" || status == "WAITING_DAILY") {
    EXPECT_TRUE(oversold && stabilised) << label;
    EXPECT_TRUE(r.contains("rebound_from_low")) << label;
  } else if (status == "OVERSOLD_ALERT") {
    EXPECT_TRUE(oversold && !stabilised) << label;
  } else {
    ASSERT_EQ(status, "NONE") << label;
    EXPECT_FALSE(stabilised) << label;
  }
  EXPECT_LE(r["drawdown_pct"].get<double>(), 0.0) << label;
  EXPECT_LE(r["weekly_bottom_score"].get<double>(), 10.0) << label;
  EXPECT_EQ(r["reasons"].size(), 1u + (status == "NONE" && r["reasons"].size() == 2)) << label;
}

class OversoldMarket : public ::testing::TestWithParam<const char*> {};

TEST_P(OversoldMarket, EveryFridayIsWellFormedAndAsofEqualsTheCut) {
  const Frame bars = Frame::read_csv(velora::testing::source_path(std::string("data/sample/bars/") + GetParam() + ".csv"));
  const auto& idx = bars.index().timestamps();
  int seen[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (time::weekday(idx[i]) != 4) continue;
    const std::string asof = time::format_date(idx[i]);
    const Value r = check_oversold_stabilized(bars, {.asset_type = "etf", .asof = asof});
    const std::string label = std::string(GetParam()) + " " + asof;
    expect_consistent(r, label);
    const Frame cut = bars.head(i + 1);
    const Value c = check_oversold_stabilized(cut, {.asset_type = "etf"});
    ASSERT_EQ(r.dump(), c.dump()) << label;
    const std::string s = r["status"];
    seen[s == "NONE" ? 0 : s == "OVERSOLD_ALERT" ? 1 : s == "WAITING_DAILY" ? 2 : 3] += 1;
  }
  // Seven years of an A-share ETF pass through more than one state.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1] + seen[2] + seen[3], 0);
}

INSTANTIATE_TEST_SUITE_P(SampleEtfs, OversoldMarket,
                         ::testing::Values("sh.510300", "sh.512480", "sh.515220", "sh.588000", "sz.159915"));

TEST(OversoldMarketWeekly, WeeklyBarsAsTheMainTable) {
  const Frame daily = Frame::read_csv(velora::testing::source_path("data/sample/bars/sh.510300.csv"));
  const Frame bars = weekly_tide::_completed_weekly(weekly_tide::_prepare_daily(daily, std::nullopt), true);
  const auto& idx = bars.index().timestamps();
  for (std::size_t i = 12; i < idx.size(); ++i) {
    const Value r = check_oversold_stabilized(bars.head(i + 1), {.asset_type = "etf"});
    const std::string label = time::format_date(idx[i]);
    expect_consistent(r, label);
    for (const auto& code : r["daily_signals"]) {
      EXPECT_NE(code, "V_REVERSAL_FAST_TRACK") << label;
      EXPECT_NE(code, "EARLY_BIRD_SNIPE") << label;
    }
    EXPECT_FALSE(r["metadata"].contains("ema20_daily")) << label;
  }
}

// Daily bars are put in order: any order gives the answer of the bars in order, a row without
// a date is left out and of a repeated date the last row counts. Weekly input is sorted but
// keeps every row, so a row without a date or a repeated date is refused there; a given
// df_weekly and the detectors' tables are taken as they come and must be in order.
TEST(OversoldMarketDates, EachTableByItsRule) {
  const Frame daily = Frame::read_csv(velora::testing::source_path("data/sample/bars/sh.510300.csv")).tail(600);
  const Frame weekly = weekly_tide::_completed_weekly(daily, true);
  const auto check = [](const Frame& t, const OversoldOptions& o) {
    return check_oversold_stabilized(t, o).dump();
  };

  // Daily input.
  const auto answer = [&](const Frame& t) { return check(t, {.asset_type = "etf"}); };
  const std::string in_order = answer(daily);
  const std::vector<velora::testing::DatedVariant> variants = velora::testing::date_order_variants(daily);
  const std::string gap = answer(variants.back().bars);
  for (const velora::testing::DatedVariant& v : variants) {
    SCOPED_TRACE(std::string("daily bars, ") + v.name);
    if (v.fault == velora::testing::DateFault::MissingDate) {
      EXPECT_EQ(answer(v.bars), gap);
    } else if (v.fault != velora::testing::DateFault::Gap) {
      EXPECT_EQ(answer(v.bars), in_order);
    }
  }

  // Of two bars on one day the later row counts: an earlier twin far off the real bar
  // changes nothing, newest first or not.
  std::vector<std::size_t> rows(daily.rows());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  rows.insert(rows.end() - 1, daily.rows() - 1);
  Frame twice = daily.take(rows);
  for (const char* column : {"open", "high", "low", "close"}) {
    std::vector<double> v = to_vector(twice.values(column));
    v[daily.rows() - 1] *= 1.5;
    twice.set(column, std::move(v));
  }
  EXPECT_EQ(answer(twice), in_order);
  std::vector<std::size_t> twins_newest_first(twice.rows());
  for (std::size_t i = 0; i < twins_newest_first.size(); ++i) twins_newest_first[i] = twice.rows() - 1 - i;
  std::swap(twins_newest_first[0], twins_newest_first[1]);  // the twins stay in their given order
  EXPECT_EQ(answer(twice.take(twins_newest_first)), in_order);

  velora::testing::expect_date_rule(
      "weekly input", weekly, [&](const Frame& t) { return check(t, {.asset_type = "etf"}); },
      velora::testing::DateRule::Sorts);
  velora::testing::expect_date_rule("df_weekly", weekly, [&](const Frame& t) {
    return check(daily, {.df_weekly = std::make_shared<const Frame>(t), .asset_type = "etf"});
  });
  velora::testing::expect_date_rule("detect_talib_bottom_patterns", daily,
                                    [](const Frame& t) { return detect_talib_bottom_patterns(t, 0).dump(); });
  velora::testing::expect_date_rule("detect_macd_divergence", daily,
                                    [](const Frame& t) { return std::to_string(detect_macd_divergence(t, 30)); });

  // Newest-first weekly bars are weekly bars: the frequency is read from the dates in order.
  std::vector<std::size_t> newest_first(weekly.rows());
  for (std::size_t i = 0; i < newest_first.size(); ++i) newest_first[i] = newest_first.size() - 1 - i;
  const Value r = check_oversold_stabilized(weekly.take(newest_first), {.asset_type = "etf"});
  EXPECT_EQ(r.dump(), check(weekly, {.asset_type = "etf"}));
  EXPECT_FALSE(r["metadata"].contains("ema20_daily"));
  // The row without a date is named.
  Frame undated = weekly;
  std::vector<Timestamp> dates = weekly.index().timestamps();
  dates[3] = kNaT;
  undated.set_index(Index(dates));
  try {
    check_oversold_stabilized(undated);
    ADD_FAILURE() << "weekly input without a date accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bars: row 3 has no date");
  }
}

// On row numbers the main table is read by its date column, in each form a column comes in,
// and put in order by those dates as a table on dates is: daily input newest first gives the
// answer of the daily bars in order, weekly input sorts and refuses a row without a date,
// naming the column.
TEST(OversoldMarketDates, TheMainTableByItsDateColumn) {
  const Frame daily = Frame::read_csv(velora::testing::source_path("data/sample/bars/sh.510300.csv")).tail(600);
  const Frame weekly = weekly_tide::_completed_weekly(daily, true);
  const auto check = [](const Frame& t) { return check_oversold_stabilized(t, {.asset_type = "etf"}).dump(); };
  const auto newest_first = [](const Frame& t) {
    std::vector<std::size_t> rows(t.rows());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = rows.size() - 1 - i;
    return t.take(rows);
  };
  const std::string daily_answer = check(daily);
  for (const velora::testing::DateColumnForm& form : velora::testing::date_column_forms()) {
    SCOPED_TRACE(form.name);
    const auto by_column = [&](const Frame& t) { return velora::testing::on_row_numbers(t, form.column, form.text); };
    EXPECT_EQ(check(by_column(daily)), daily_answer);
    EXPECT_EQ(check(newest_first(by_column(daily))), daily_answer);
    velora::testing::expect_date_rule(
        "weekly input by " + form.name, weekly, [&](const Frame& t) { return check(by_column(t)); },
        velora::testing::DateRule::Sorts);
  }
  Frame undated = velora::testing::on_row_numbers(weekly, "Date");
  std::vector<std::string> cells(undated.text("Date").begin(), undated.text("Date").end());
  cells[3] = "";
  undated.set_text("Date", std::move(cells));
  try {
    check_oversold_stabilized(undated);
    ADD_FAILURE() << "weekly input without a date accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bars (column Date): row 3 has no date");
  }
}

}  // namespace
}  // namespace velora::oversold_basing
