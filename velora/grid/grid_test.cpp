// Grid plans: profiles, helpers, bar hygiene, validation, refusals, levels and sizing.
#include "velora/grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/json_io.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/grid/internal.hpp"

namespace velora::grid::grid_test {
namespace {
// Infinity makes a real non-finite for the validation cases, and std::nextafter(MAX_CAPITAL, kInf)
// uses it to get the smallest double above the capital bound.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives n consecutive calendar days from 2024-01-01, one per bar, so a ten-bar frame ends on
// 2024-01-10, the analysis_date the plan tests expect; n = 0 gives no days.
std::vector<Timestamp> days(std::size_t n) {
  std::vector<Timestamp> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(time::add_days(time::make_date(2024, 1, 1), static_cast<long>(i)));
  return out;
}

// Bars with the given closes (open = close) between a fixed low and high.
Frame range_bars(const std::vector<double>& closes, double low, double high, double volume = 1e6) {
  // Every bar has the same low and high, so the recent low and high over any lookback are exactly
  // low and high. Turnover per bar is close times volume, e.g. 11 × 1e6 = 11e6, which the
  // avg_turnover_20d check relies on.
  const std::size_t n = closes.size();
  return Frame(Index(days(n)), {{"open", closes},
                                {"high", std::vector<double>(n, high)},
                                {"low", std::vector<double>(n, low)},
                                {"close", closes},
                                {"volume", std::vector<double>(n, volume)}});
}

// Ten bars trading between 10 and 12, the last close given.
Frame ten_to_twelve(double last_close) {
  // Nine closes of 11 and one chosen last close set where the price sits in the 10 to 12 range:
  // close_position is (last − 10) / 2, so 10.9 gives 0.45, 10.2 gives 0.1 and 11.8 gives 0.9.
  std::vector<double> closes(10, 11.0);
  closes.back() = last_close;
  return range_bars(closes, 10.0, 12.0);
}

// Wide ATR steps so that the range is the recent low and high.
GridPlanOptions wide(GridPlanOptions o = {}) {
  // Equal minimum and maximum step pin step_pct at 0.2 whatever the ATR is. Lookback 5 is the
  // smallest value validation accepts, and min_bars 5 lets ten bars pass the data check.
  o.grid_count = 4;
  o.min_step_pct = 0.2;
  o.max_step_pct = 0.2;
  o.lookback = 5;
  o.min_bars = 5;
  return o;
}

// Collects keys in iteration order, so comparing the result with a vector checks the order the
// plan writes its keys in, not only which keys exist.
std::vector<std::string> keys(const Value& m) {
  std::vector<std::string> out;
  for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
  return out;
}

// Reads a JSON list of numbers into doubles, so level lists can be compared with exact
// three-decimal values.
std::vector<double> reals(const Value& list) {
  std::vector<double> out;
  for (const auto& x : list) out.push_back(x.get<double>());
  return out;
}

// ---- profiles and states -------------------------------------------------------------------

TEST(GridProfiles, DefaultsAreCopiesWithTheirKinds) {
  // A dump at indent −1 gives one line. Comparing it with a string pins the key order and each
  // value's kind: 1.0 and 5.0 dump as reals, 4 and 100 as integers.
  const Value cn = get_grid_plan_defaults();
  EXPECT_EQ(json_io::dump(cn, -1),
            R"({"grid_count": 4, "min_step_pct": 0.06, "max_step_pct": 0.12, "atr_period": 20, )"
            R"("atr_multiplier": 1.0, "fee_rate": 0.0001, "slippage_rate": 0.0002, "min_commission": 5.0, "lot_size": 100})");
  // The lower-case name "us_etf" is accepted. Its fee 0.0 must stay a float, not the integer 0,
  // and lot_size must stay an integer.
  const Value us = get_grid_plan_defaults("us_etf");
  EXPECT_TRUE(us.at("fee_rate").is_number_float());
  EXPECT_EQ(us.at("fee_rate").get<double>(), 0.0);
  EXPECT_TRUE(us.at("min_commission").is_number_float());
  EXPECT_TRUE(us.at("lot_size").is_number_integer());
  EXPECT_EQ(us.at("lot_size").get<int>(), 1);
  EXPECT_EQ(us.at("grid_count").get<int>(), 5);
  // Each call hands out its own copy. Writing 99 into one result leaves the next call's grid_count
  // at 4.
  Value changed = get_grid_plan_defaults("CN_ETF");
  changed["grid_count"] = 99;
  EXPECT_EQ(get_grid_plan_defaults("CN_ETF").at("grid_count").get<int>(), 4);
}

TEST(GridProfiles, UnknownProfileNamesTheAvailableOnes) {
  // Each pair is a name and how the message quotes it. The empty name is refused too, shown as ''.
  for (const auto& [given, shown] : std::vector<std::pair<std::string, std::string>>{{"hk_etf", "'hk_etf'"}, {"", "''"}}) {
    try {
      get_grid_plan_defaults(given);
      ADD_FAILURE() << "no error for " << given;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown grid plan default profile: " + shown + "; available: CN_ETF, US_ETF");
    }
  }
}

TEST(GridStates, LabelsKeyedByValue) {
  // The lookup key is the state value itself, such as "GRID_ACTIVE". The prefixed and shortened
  // spellings give an empty optional.
  EXPECT_EQ(grid_state_zh("GRID_ACTIVE").value(), "适合开网");
  EXPECT_EQ(grid_state_zh("STOP_LOSS").value(), "亏损止损");
  EXPECT_FALSE(grid_state_zh("GRID_STATE_ACTIVE"));
  EXPECT_FALSE(grid_state_zh("ACTIVE"));
}

TEST(GridOptions, NamedParametersOverAProfile) {
  // A profile map fills only the fields it names. Capital is not among the profile keys, so it
  // keeps the struct default of 100000.
  const GridPlanOptions o = grid_plan_options(get_grid_plan_defaults("US_ETF"));
  EXPECT_EQ(o.grid_count, 5);
  EXPECT_EQ(o.lot_size, 1);
  EXPECT_DOUBLE_EQ(o.min_commission, 0.0);
  EXPECT_DOUBLE_EQ(o.capital, 100000.0);  // untouched defaults stay

  // Loose values are coerced: 8.7 becomes 8, null clears the optional lookback, the text "yes"
  // sets weekly, and the integer 0 clears expand_range.
  const GridPlanOptions t = grid_plan_options(
      Value{{"grid_count", 8.7}, {"lookback", nullptr}, {"support", 9.5}, {"weekly", "yes"}, {"expand_range", 0}});
  EXPECT_EQ(t.grid_count, 8);
  EXPECT_FALSE(t.lookback);
  EXPECT_EQ(t.support.value(), 9.5);
  EXPECT_TRUE(t.weekly);
  EXPECT_FALSE(t.expand_range);

  // A value of the wrong kind raises TypeError. So does an unknown key, whose message names
  // build_grid_plan as the receiver of the keyword.
  EXPECT_THROW(grid_plan_options(Value{{"capital", "lots"}}), TypeError);
  EXPECT_THROW(grid_plan_options(Value{{"allocation_style", 1}}), TypeError);
  try {
    grid_plan_options(Value{{"symbol", "510300"}});
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "build_grid_plan() got an unexpected keyword argument 'symbol'");
  }
}

// ---- helpers -------------------------------------------------------------------------------

TEST(GridHelpers, RoundFloat) {
  // Non-finite reals, null and unreadable text all give an empty optional rather than a number.
  EXPECT_FALSE(_round_float(kNaN));
  EXPECT_FALSE(_round_float(kInf));
  EXPECT_FALSE(_round_float(Value(nullptr)));
  EXPECT_FALSE(_round_float(Value("abc")));
  // Text is parsed, and the default precision is three decimals.
  EXPECT_EQ(_round_float(Value("1.23456")).value(), 1.235);
  // Ties go to the even digit, so 0.125 becomes 0.12. The double nearest 2.675 lies just below it,
  // so 2.675 becomes 2.67.
  EXPECT_EQ(_round_float(0.125, 2).value(), 0.12);
  EXPECT_EQ(_round_float(2.675, 2).value(), 2.67);
  EXPECT_EQ(_round_float(Value(7)).value(), 7.0);
  // Only decimal text reads as a number; hexadecimal is not one.
  EXPECT_EQ(_round_float(Value(" 2.5 ")).value(), 2.5);
  // Both the hex integer form and the hex-float exponent form are refused.
  EXPECT_FALSE(_round_float(Value("0x1A")));
  EXPECT_FALSE(_round_float(Value("0x1p3")));
}

TEST(GridHelpers, FastThreeDecimalRoundingMatchesTheExactRule) {
  // A fixed seed makes every run test the same values, so any mismatch can be reproduced.
  std::uint64_t state = 12345;
  auto next = [&] {
    // A 64-bit linear congruential step. Shifting out the low 11 bits leaves a 53-bit integer,
    // which is scaled into [0, 1).
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  // Hand-picked decimal ties: negatives, values past a million and past a billion, and ones whose
  // binary value falls just below or above the tie.
  std::vector<double> xs = {0.0005, 0.0015, 2.6755, 1.0005, -1.0005, 1234.5675, 9.3575, 0.1235, 1e9 + 0.0005, 5e11};
  for (int i = 0; i < 50000; ++i) {
    // The exponent runs from −3 to 8, so the scale runs from 1e-3 to 1e8. Subtracting 0.3 from a
    // [0, 1) draw makes about 30% of the values negative.
    const double scale = std::pow(10.0, static_cast<int>(next() * 12) - 3);
    xs.push_back((next() - 0.3) * scale);
    // A value with three decimals plus 0.0005 lands on a decimal tie for the fourth digit, up to
    // about 1000.
    xs.push_back(std::round(next() * 1e6) / 1000.0 + 0.0005);  // decimal halfway cases
  }
  // ASSERT stops at the first disagreement and prints the input that caused it.
  for (double x : xs) ASSERT_EQ(detail::round3(x), round_half_even(x, 3)) << x;
}

TEST(GridHelpers, FloorToLotAndDateText) {
  // Quantities floor to whole lots: 250.9 gives 200 and 1999.9 gives 1900. A negative amount gives
  // 0, and lot 0 floors to whole units, so 7.9 gives 7.
  EXPECT_EQ(_floor_to_lot(250.9, 100), 200);
  EXPECT_EQ(_floor_to_lot(-5, 100), 0);
  EXPECT_EQ(_floor_to_lot(7.9, 0), 7);
  EXPECT_EQ(_floor_to_lot(1999.9, 100), 1900);
  EXPECT_THROW(_floor_to_lot(kNaN, 100), ValueError);
  // A count beyond 64 bits is an error, never a wrapped quantity.
  EXPECT_THROW(_floor_to_lot(1e30, 100), ValueError);
  // 1e19 is above the largest 64-bit signed integer, so it is refused even with lot 0. 1e18 is
  // below it and comes back exact.
  EXPECT_THROW(_floor_to_lot(1e19, 0), ValueError);
  EXPECT_EQ(_floor_to_lot(1e18, 100), 1000000000000000000);
  // A time of 15:00 still prints only the date. A non-time index prints its label, here "2".
  const Index ix({time::parse_date("2024-03-01") + std::chrono::hours(15)});
  EXPECT_EQ(_date_str(ix, 0), "2024-03-01");
  EXPECT_EQ(_date_str(Index::range(3), 2), "2");
}

TEST(GridHelpers, NormalizeCleansAndOrders) {
  // Column names come in mixed case (Open, HIGH, Close), and the output uses lower-case names. Of
  // the five rows only the first keeps a positive close, a finite high, readable text and a volume
  // of at least 0.
  Frame df(Index::range(5));
  df.set_text("Date", {"2024-01-05", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-01"});
  df.set("Open", {10, 10, 10, 10, 10});
  df.set("HIGH", {11, 11, kInf, 11, 11});
  df.set("low", {9, 9, 9, 9, 9});
  df.set_text("Close", {"10.5", "0", "10", "nope", "10.2"});
  df.set("Volume", {0, 100, 100, 100, -1});
  const Frame out = _normalize_ohlcv(df);
  // The date column is read into the index and leaves the table.
  EXPECT_EQ(out.columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume"}));
  ASSERT_EQ(out.rows(), 1u);  // close 0, infinite high, unreadable close, volume -1 dropped
  EXPECT_EQ(_date_str(out.index(), 0), "2024-01-05");
  EXPECT_EQ(out.values("close")[0], 10.5);
  EXPECT_EQ(out.values("volume")[0], 0.0);  // a volume of 0 stays
  // Hexadecimal text is no number: that row is dropped, not read as 26.
  Frame hex = range_bars({1, 2}, 0.5, 3);
  hex.set_text("close", {"0x1A", "2"});
  const Frame normalised = _normalize_ohlcv(hex);
  EXPECT_EQ(to_vector(normalised.values("close")), (std::vector<double>{2}));

  // Sorted ascending by date; a time index is kept even beside a "date" column.
  Frame timed = range_bars({3, 1, 2}, 0.5, 4);
  // Closes 3, 1, 2 sit on days 3, 1, 2, so sorting gives 1, 2, 3. The first date being 2024-01-01
  // shows the time index wins over the 1999 dates in the date column.
  timed.set_index(Index({time::make_date(2024, 1, 3), time::make_date(2024, 1, 1), time::make_date(2024, 1, 2)}));
  timed.set_text("date", {"1999-01-01", "1999-01-02", "1999-01-03"});
  const Frame sorted = _normalize_ohlcv(timed);
  EXPECT_EQ(to_vector(sorted.values("close")), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(_date_str(sorted.index(), 0), "2024-01-01");
}

TEST(GridHelpers, NormalizeRefusals) {
  // A missing column is reported as a list of names, in list notation.
  Frame no_volume = range_bars({1, 2}, 0.5, 3);
  no_volume.drop("volume");
  try {
    _normalize_ohlcv(no_volume);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "missing required OHLCV columns: ['volume']");
  }
  // A date column whose text cannot be read raises an error naming the column and the row rather
  // than dropping the row.
  Frame bad_date(Index::range(1), {{"open", {1}}, {"high", {1}}, {"low", {1}}, {"close", {1}}, {"volume", {1}}});
  bad_date.set_text("date", {"yesterday"});
  try {
    _normalize_ohlcv(bad_date);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bars (column date): row 0 has no date");
  }
}

TEST(GridHelpers, TurnoverSource) {
  // With neither amount nor turnover present, turnover is close times volume: 10 × 5 = 50.
  Frame df = range_bars({10, 10, 10}, 9, 11, 5);
  EXPECT_EQ(_turnover_series(df).to_vector(), (std::vector<double>{50, 50, 50}));
  // An amount column with no finite value is passed over for the turnover column.
  df.set("amount", {kNaN, kNaN, kNaN});
  df.set("turnover", {1, 2, 3});
  EXPECT_EQ(_turnover_series(df).to_vector(), (std::vector<double>{1, 2, 3}));
  // Once amount has any finite value it is used as it stands, and its NaN rows are not filled from
  // turnover.
  df.set("amount", {kNaN, 7, kNaN});
  const auto amount = _turnover_series(df).release();
  EXPECT_TRUE(std::isnan(amount[0]));
  EXPECT_EQ(amount[1], 7);
}

TEST(GridHelpers, AtrWarmUpFromSmoothedTrueRange) {
  std::vector<double> close, high, low;
  // Close follows a sine plus a drift, and high's offset cycles with i % 4, so true range varies
  // from bar to bar and the smoothing is actually exercised.
  for (int i = 0; i < 30; ++i) {
    const double c = 10 + std::sin(i * 0.7) + 0.05 * i;
    close.push_back(c);
    high.push_back(c + 0.3 + 0.01 * (i % 4));
    low.push_back(c - 0.25);
  }
  const Frame df(Index(days(30)), {{"open", close}, {"high", high}, {"low", low}, {"close", close}, {"volume", close}});
  const auto atr = _atr(df, 14).release();
  const auto lib = ta::ATR(high, low, close, 14);
  // The first value is the first bar's high minus low, since there is no earlier close.
  EXPECT_DOUBLE_EQ(atr[0], high[0] - low[0]);
  double smooth = high[0] - low[0];
  // For the first 13 bars after that, the value follows Wilder smoothing seeded from that first
  // range, each step keeping 13/14 of the old value and adding 1/14 of the new true range.
  for (int i = 1; i < 14; ++i) {
    const double tr = std::max({high[i] - low[i], std::fabs(high[i] - close[i - 1]), std::fabs(low[i] - close[i - 1])});
    smooth = smooth * (1 - 1.0 / 14) + tr / 14;
    EXPECT_NEAR(atr[i], smooth, 1e-12) << i;
  }
  // From the period onward the result must equal the library's ATR exactly, not just
  // approximately.
  for (int i = 14; i < 30; ++i) EXPECT_EQ(atr[i], lib[i]) << i;
  // Periods the library cannot take are its error, also beyond 32 bits (2^31 must not
  // wrap into the library's default-period marker, 2^32 + 14 not into 14).
  for (std::int64_t period : {std::int64_t{200000}, std::int64_t{1} << 31, (std::int64_t{1} << 32) + 14})
    EXPECT_THROW(_atr(df, period), ValueError) << period;
}

// ---- validation ------------------------------------------------------------------------------

struct ValidationCase {
  // Printed with a failing case, so the report shows which rule was being checked.
  const char* name;
  // Edits a default-constructed GridPlanOptions into a broken state.
  std::function<void(GridPlanOptions&)> change;
  // The exact ValueError text expected back.
  const char* message;
};

// Cases that break two rules show which check comes first. Capital is checked before lookback, the
// grid_count bound before the step bounds, and min_effective_grid_count before allocation_style.
// Capital just above MAX_CAPITAL reports the same message as capital 0.
TEST(GridValidation, FirstBrokenRuleWins) {
  const std::vector<ValidationCase> cases = {
      {"capital 0 before lookback", [](auto& o) { o.capital = 0; o.lookback = 3; }, "capital must be positive"},
      {"lookback 4", [](auto& o) { o.lookback = 4; }, "lookback must be at least 5"},
      {"grid_count 0", [](auto& o) { o.grid_count = 0; }, "grid_count must be positive"},
      {"grid_count over the bound", [](auto& o) { o.grid_count = MAX_GRID_COUNT + 1; }, "grid_count must be at most 1000"},
      {"grid_count 2^40 before the step bounds", [](auto& o) { o.grid_count = std::int64_t{1} << 40; o.min_step_pct = 0.04; },
       "grid_count must be at most 1000"},
      {"capital over the bound before lookback", [](auto& o) { o.capital = std::nextafter(MAX_CAPITAL, kInf); o.lookback = 3; },
       "capital must be positive"},
      {"min step above max", [](auto& o) { o.min_step_pct = 0.04; }, "step pct bounds are invalid"},
      {"atr_period 0", [](auto& o) { o.atr_period = 0; }, "atr_period must be positive"},
      {"atr_multiplier 0", [](auto& o) { o.atr_multiplier = 0; }, "atr_multiplier must be positive"},
      {"base above max", [](auto& o) { o.base_position_pct = 0.9; }, "position percentages must satisfy 0 <= base <= max <= 1"},
      {"max above 1", [](auto& o) { o.max_position_pct = 1.01; }, "position percentages must satisfy 0 <= base <= max <= 1"},
      {"negative slippage", [](auto& o) { o.slippage_rate = -0.1; }, "fee_rate and slippage_rate must be non-negative"},
      {"negative commission", [](auto& o) { o.min_commission = -1; }, "min_commission must be non-negative"},
      {"lot_size 0", [](auto& o) { o.lot_size = 0; }, "lot_size must be positive"},
      {"min_bars 0", [](auto& o) { o.min_bars = 0; }, "min_bars must be positive"},
      {"negative buffer", [](auto& o) { o.breakout_buffer_pct = -0.01; }, "breakout/breakdown buffers must be non-negative"},
      {"age 0", [](auto& o) { o.max_grid_age_days = 0; }, "max_grid_age_days must be positive"},
      {"negative reset", [](auto& o) { o.atr_reset_threshold_pct = -1; }, "atr_reset_threshold_pct must be non-negative"},
      {"buy levels 0", [](auto& o) { o.max_consecutive_buy_levels = 0; }, "max_consecutive_buy_levels must be positive"},
      {"min effective 0 before style", [](auto& o) { o.min_effective_grid_count = 0; o.allocation_style = "Equal"; },
       "min_effective_grid_count must be positive"},
      {"style is case-sensitive", [](auto& o) { o.allocation_style = "Equal"; }, "allocation_style must be 'equal' or 'pyramid'"},
      // Reals that are not finite break the rule that checks them.
      {"NaN capital", [](auto& o) { o.capital = kNaN; }, "capital must be positive"},
      {"infinite capital", [](auto& o) { o.capital = kInf; }, "capital must be positive"},
      {"NaN min step", [](auto& o) { o.min_step_pct = kNaN; }, "step pct bounds are invalid"},
      {"infinite max step", [](auto& o) { o.max_step_pct = kInf; }, "step pct bounds are invalid"},
      {"NaN multiplier", [](auto& o) { o.atr_multiplier = kNaN; }, "atr_multiplier must be positive"},
      {"NaN base", [](auto& o) { o.base_position_pct = kNaN; }, "position percentages must satisfy 0 <= base <= max <= 1"},
      {"NaN fee", [](auto& o) { o.fee_rate = kNaN; }, "fee_rate and slippage_rate must be non-negative"},
      {"infinite slippage", [](auto& o) { o.slippage_rate = kInf; }, "fee_rate and slippage_rate must be non-negative"},
      {"NaN commission", [](auto& o) { o.min_commission = kNaN; }, "min_commission must be non-negative"},
      {"NaN buffer", [](auto& o) { o.breakdown_buffer_pct = kNaN; }, "breakout/breakdown buffers must be non-negative"},
      {"NaN reset", [](auto& o) { o.atr_reset_threshold_pct = kNaN; }, "atr_reset_threshold_pct must be non-negative"},
  };
  // A zero-row frame shows that options are checked before any bar is read. With valid options the
  // same frame only fails the data check.
  const Frame empty = range_bars({}, 1, 2);
  for (const auto& c : cases) {
    GridPlanOptions o;
    c.change(o);
    try {
      build_grid_plan(empty, std::nullopt, o);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(GridValidation, BoundaryValuesPass) {
  const Frame empty = range_bars({}, 1, 2);
  // Each edit sits exactly on a limit: equal min and max step, base equal to max position, max
  // position of 1, zero costs and buffers, and the capital and grid_count bounds themselves.
  const std::vector<std::function<void(GridPlanOptions&)>> passing = {
      [](auto& o) { o.lookback = 5; },
      [](auto& o) { o.capital = MAX_CAPITAL; },
      [](auto& o) { o.grid_count = MAX_GRID_COUNT; },
      [](auto& o) { o.min_step_pct = o.max_step_pct = 0.02; },
      [](auto& o) { o.base_position_pct = o.max_position_pct = 0.8; },
      [](auto& o) { o.max_position_pct = 1.0; o.base_position_pct = 0.0; },
      [](auto& o) { o.fee_rate = o.slippage_rate = o.min_commission = 0; },
      [](auto& o) { o.breakdown_buffer_pct = o.breakout_buffer_pct = o.atr_reset_threshold_pct = 0; },
      [](auto& o) { o.weekly = true; },  // lookback and min_bars resolve to 6
  };
  for (const auto& change : passing) {
    GridPlanOptions o;
    change(o);
    // Getting INSUFFICIENT_DATA as the first flag means validation passed and the empty frame was
    // refused afterwards.
    EXPECT_EQ(build_grid_plan(empty, std::nullopt, o).at("risk_flags")[0], "INSUFFICIENT_DATA");
  }
}

// ---- the active plan -------------------------------------------------------------------------

TEST(GridPlan, LevelsSizingAndOrders) {
  // Close 10.9 sits at 0.45 of the range from 10 to 12, away from both edges, so the plan is
  // active.
  const Value plan = build_grid_plan(ten_to_twelve(10.9), "510300", wide());
  ASSERT_TRUE(plan.at("is_grid_tradeable").get<bool>()) << plan.dump();
  EXPECT_EQ(keys(plan), (std::vector<std::string>{"symbol", "analysis_date", "state", "state_zh", "is_grid_tradeable",
                                                  "reason", "close", "capital", "bounds", "grid", "position", "orders",
                                                  "next_triggers", "risk_flags", "context"}));
  EXPECT_EQ(plan.at("state"), "GRID_ACTIVE");
  EXPECT_EQ(plan.at("state_zh"), "适合开网");
  EXPECT_EQ(plan.at("analysis_date"), "2024-01-10");
  EXPECT_EQ(plan.at("reason"), "区间有效，ATR格差覆盖交易成本，未触发趋势失效");
  EXPECT_EQ(plan.at("capital").get<double>(), 100000.0);
  const Value& bounds = plan.at("bounds");
  EXPECT_EQ(keys(bounds), (std::vector<std::string>{"lower", "upper", "source", "invalidation_level", "breakdown_level"}));
  EXPECT_EQ(bounds.at("lower").get<double>(), 10.0);
  EXPECT_EQ(bounds.at("upper").get<double>(), 12.0);
  EXPECT_EQ(bounds.at("source"), "lookback_range+atr");
  // Both levels sit 0.15 below the lower bound of 10, which is 1.5% of it.
  EXPECT_EQ(bounds.at("invalidation_level").get<double>(), 9.85);
  EXPECT_EQ(bounds.at("breakdown_level").get<double>(), 9.85);

  const Value& grid = plan.at("grid");
  EXPECT_EQ(keys(grid), (std::vector<std::string>{"mode", "count", "levels", "buy_levels", "sell_levels",
                                                  "gross_step_return", "net_step_return", "step_pct"}));
  // The levels are geometric. Each is about 1.0466 times the one before, since 12/10 spread over
  // four steps gives 10 × 1.0466 = 10.466, and so on up to 12. Each level is rounded to three
  // decimals.
  EXPECT_EQ(reals(grid.at("levels")), (std::vector<double>{10.0, 10.466, 10.954, 11.465, 12.0}));
  // Buy levels are those at or below close 10.9, nearest first. Sell levels are those above it,
  // ascending.
  EXPECT_EQ(reals(grid.at("buy_levels")), (std::vector<double>{10.466, 10.0}));
  EXPECT_EQ(reals(grid.at("sell_levels")), (std::vector<double>{10.954, 11.465, 12.0}));
  // Gross return is one step's ratio minus 1, so 1.0466 − 1 rounds to 0.047. Net is lower once
  // trading costs are taken off.
  EXPECT_EQ(grid.at("gross_step_return").get<double>(), 0.047);
  EXPECT_EQ(grid.at("net_step_return").get<double>(), 0.045);
  EXPECT_EQ(grid.at("step_pct").get<double>(), 0.2);
  // The triggers are the nearest buy level below the close and the nearest sell level above it.
  EXPECT_EQ(plan.at("next_triggers"), (Value{{"buy", 10.466}, {"sell", 10.954}}));

  const Value& pos = plan.at("position");
  EXPECT_EQ(keys(pos), (std::vector<std::string>{"base_position_pct", "adjusted_base_position_pct", "max_position_pct",
                                                 "reserve_cash_pct", "lot_size", "base_cash", "grid_cash", "reserve_cash",
                                                 "order_cash", "order_cash_by_level", "initial_base_qty"}));
  EXPECT_EQ(pos.at("adjusted_base_position_pct").get<double>(), 0.3);  // close position 0.45
  // Of capital 100000, base cash is 0.3 × 100000 and grid cash is (0.8 − 0.3) × 100000. Reserve
  // cash is what lies above max position, (1 − 0.8) × 100000.
  EXPECT_EQ(pos.at("base_cash").get<double>(), 30000.0);
  EXPECT_EQ(pos.at("grid_cash").get<double>(), 50000.0);
  EXPECT_EQ(pos.at("reserve_cash").get<double>(), 20000.0);
  EXPECT_EQ(pos.at("reserve_cash_pct").get<double>(), 0.2);
  // Grid cash 50000 split over two buy levels gives 25000 each. Levels are keyed by their text in
  // buy order.
  EXPECT_EQ(pos.at("order_cash").get<double>(), 25000.0);
  EXPECT_EQ(json_io::dump(pos.at("order_cash_by_level"), -1), R"({"10.466": 25000.0, "10.0": 25000.0})");
  // 30000 / 10.9 ≈ 2752 shares, floored to lots of 100, gives 2700.
  EXPECT_EQ(pos.at("initial_base_qty"), 2700);

  const Value& orders = plan.at("orders");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(keys(orders[0]),
            (std::vector<std::string>{"side", "trigger_level", "target_level", "execute_rule", "cash", "qty"}));
  EXPECT_EQ(orders[0], (Value{{"side", "BUY"}, {"trigger_level", 10.466}, {"target_level", 10.954},
                              {"execute_rule", "next_open_after_close_cross"}, {"cash", 25000.0}, {"qty", 2300}}));
  EXPECT_EQ(orders[1].at("trigger_level").get<double>(), 10.0);
  EXPECT_EQ(orders[1].at("target_level").get<double>(), 10.466);
  // 25000 / 10.0 = 2500 is already a whole number of lots.
  EXPECT_EQ(orders[1].at("qty"), 2500);

  const Value& ctx = plan.at("context");
  EXPECT_EQ(keys(ctx), (std::vector<std::string>{"weekly_mode", "atr", "atr_pct", "avg_turnover_20d", "recent_low",
                                                 "recent_high", "lookback", "max_grid_age_days",
                                                 "atr_reset_threshold_pct", "close_position"}));
  EXPECT_EQ(ctx.at("close_position").get<double>(), 0.45);
  EXPECT_EQ(ctx.at("lookback"), 5);
  // With only ten bars the average runs over all ten: nine turnovers of 11e6 and one of 10.9e6.
  EXPECT_EQ(ctx.at("avg_turnover_20d").get<double>(), 11e6 * 9 / 10 + 10.9e6 / 10);

  // The map is plain JSON with its key order: it reads back equal.
  EXPECT_EQ(json_io::parse(json_io::dump(plan)), plan);
}

TEST(GridPlan, PyramidAndBaseReduction) {
  GridPlanOptions o = wide();
  // The pyramid style weights buy levels by distance from the close, 1 and 2 of 3 shares. Of the
  // 50000 grid cash, the nearer level gets a third and the farther one two thirds.
  o.allocation_style = "pyramid";
  const Value pyramid = build_grid_plan(ten_to_twelve(10.9), std::nullopt, o);
  EXPECT_EQ(pyramid.at("orders")[0].at("cash").get<double>(), 16666.667);  // nearest level: 1 share of 3
  EXPECT_EQ(pyramid.at("orders")[1].at("cash").get<double>(), 33333.333);
  EXPECT_EQ(pyramid.at("position").at("order_cash").get<double>(), 25000.0);  // the equal share whatever the style

  // Close position 0.1: the base share shrinks to 0.12 and the grid cash takes the rest.
  const Value low = build_grid_plan(ten_to_twelve(10.2), std::nullopt, wide());
  ASSERT_TRUE(low.at("is_grid_tradeable").get<bool>());
  EXPECT_EQ(low.at("position").at("adjusted_base_position_pct").get<double>(), 0.12);
  EXPECT_EQ(low.at("position").at("base_cash").get<double>(), 12000.0);
  EXPECT_EQ(low.at("position").at("grid_cash").get<double>(), 68000.0);
  EXPECT_EQ(reals(low.at("grid").at("buy_levels")), (std::vector<double>{10.0}));

  // Exactly a quarter of the range leaves the base unreduced.
  const Value quarter = build_grid_plan(ten_to_twelve(10.5), std::nullopt, wide());
  EXPECT_EQ(quarter.at("position").at("adjusted_base_position_pct").get<double>(), 0.3);

  // One buy level only.
  o = wide();
  // With a single buy level, the whole 50000 of grid cash goes to one order.
  o.max_consecutive_buy_levels = 1;
  const Value one = build_grid_plan(ten_to_twelve(10.9), std::nullopt, o);
  EXPECT_EQ(reals(one.at("grid").at("buy_levels")), (std::vector<double>{10.466}));
  EXPECT_EQ(one.at("orders")[0].at("cash").get<double>(), 50000.0);
}

TEST(GridPlan, SmallAccounts) {
  // The base cash buys a lot but no level does: active with no orders.
  GridPlanOptions o = wide();
  // Base cash 2500 buys 229 shares at 10.9, floored to 200. Grid cash of 500 over two levels gives
  // 250 each, which is less than one lot of 100 at prices near 10.
  o.capital = 5000;
  o.base_position_pct = 0.5;
  o.max_position_pct = 0.6;
  const Value base_only = build_grid_plan(ten_to_twelve(10.9), std::nullopt, o);
  ASSERT_TRUE(base_only.at("is_grid_tradeable").get<bool>());
  EXPECT_TRUE(base_only.at("orders").empty());
  EXPECT_EQ(base_only.at("position").at("initial_base_qty"), 200);
  EXPECT_EQ(reals(base_only.at("grid").at("buy_levels")), (std::vector<double>{10.466, 10.0}));
  EXPECT_TRUE(base_only.at("position").at("order_cash_by_level").empty());

  // At capital 100 neither the base cash of 50 nor any level buys a lot. The plan is refused, yet
  // it still carries the full ten-key context.
  o.capital = 100;
  const Value none = build_grid_plan(ten_to_twelve(10.9), std::nullopt, o);
  EXPECT_EQ(none.at("risk_flags"), Value::array({"ORDER_SIZE_TOO_SMALL"}));
  EXPECT_EQ(none.at("reason"), "资金不足以按交易单位生成有效网格订单");
  EXPECT_EQ(none.at("context").size(), 10u);
}

TEST(GridPlan, RangeSources) {
  // Named anchors narrow the ATR range; a valid support alone moves the upper anchor to
  // the recent high.
  GridPlanOptions o = wide();
  o.support = 10.2;
  Value plan = build_grid_plan(ten_to_twelve(10.9), std::nullopt, o);
  EXPECT_EQ(plan.at("bounds").at("source"), "explicit_support_resistance+atr");
  // The lower bound is 1% under the support, 10.2 × 0.99. The upper bound is 1% over the recent
  // high, 12 × 1.01.
  EXPECT_EQ(plan.at("bounds").at("lower").get<double>(), 10.098);
  EXPECT_EQ(plan.at("bounds").at("upper").get<double>(), 12.12);
  // A support of 0 or NaN counts as not given.
  for (double bad : {0.0, kNaN}) {
    o.support = bad;
    EXPECT_EQ(build_grid_plan(ten_to_twelve(10.9), std::nullopt, o).at("bounds").at("source"), "lookback_range+atr");
  }
  // A narrow ATR range is widened to the recent extremes.
  o = wide();
  // A 1% step gives an ATR range narrower than 10 to 12. expand_range then widens it to the recent
  // low and high.
  o.min_step_pct = o.max_step_pct = 0.01;
  o.expand_range = true;
  plan = build_grid_plan(ten_to_twelve(10.9), std::nullopt, o);
  EXPECT_EQ(plan.at("bounds").at("source"), "expanded_range+atr");
  EXPECT_EQ(plan.at("bounds").at("lower").get<double>(), 10.0);
  EXPECT_EQ(plan.at("bounds").at("upper").get<double>(), 12.0);
  // An explicit invalidation level: below the lower bound it is the breakdown level,
  // above it the lower bound is.
  o = wide();
  o.invalidation_level = 9.5;
  EXPECT_EQ(build_grid_plan(ten_to_twelve(10.9), std::nullopt, o).at("bounds").at("breakdown_level").get<double>(), 9.5);
  o.invalidation_level = 10.5;
  plan = build_grid_plan(ten_to_twelve(10.9), std::nullopt, o);
  EXPECT_EQ(plan.at("bounds").at("invalidation_level").get<double>(), 10.5);
  EXPECT_EQ(plan.at("bounds").at("breakdown_level").get<double>(), 10.0);
}

// ---- refusals --------------------------------------------------------------------------------

struct RefusalCase {
  // Echoed in failure messages.
  const char* name;
  // The bars for the case, frequently ten bars from ten_to_twelve.
  Frame df;
  GridPlanOptions options;
  const char* state;
  const char* flag;
  std::string reason;
  // Refusals made before the grid is built carry nine context keys. Later ones carry ten, as an
  // active plan does.
  std::size_t context_keys;
  // Whether bounds.lower is filled, which happens only for refusals made after the bounds are
  // computed.
  bool has_bounds;
};

TEST(GridPlan, RefusalsWithTheirReasons) {
  // Applies one change over wide() so each case states only its difference.
  auto with = [](std::function<void(GridPlanOptions&)> f) {
    GridPlanOptions o = wide();
    f(o);
    return o;
  };
  Frame amount = ten_to_twelve(10.9);
  // An amount column always wins over close times volume here, so the 20-day average is 123.456.
  // The message prints it with two decimals next to the 500 minimum.
  amount.set("amount", std::vector<double>(10, 123.456));
  const std::vector<RefusalCase> cases = {
      {"flat bars", range_bars(std::vector<double>(10, 5.0), 5.0, 5.0), wide(), "NO_SETUP", "INVALID_ATR",
       "ATR无效，无法确定网格间距", 9, false},
      {"liquidity", amount, with([](auto& o) { o.min_avg_turnover = 500; }), "NO_SETUP", "LOW_LIQUIDITY",
       "最近20日平均成交额不足(123.46 < 500.00)", 9, false},
      {"bounds", ten_to_twelve(10.9), with([](auto& o) { o.support = 20; o.resistance = 5; }), "WAIT_RANGE",
       "INVALID_BOUNDS", "网格上下边界无效", 9, true},
      {"above", ten_to_twelve(11.0), with([](auto& o) { o.resistance = 10.0; }), "PAUSED_TREND_UP",
       "ABOVE_GRID_RANGE", "价格已向上突破网格区间，不适合新开普通网格", 9, true},
      {"below", range_bars({11, 11, 11, 11, 10}, 9.5, 12.5),
       with([](auto& o) { o.support = 12.0; o.grid_count = 8; o.min_step_pct = o.max_step_pct = 0.05; }),
       "FAILED_BREAKDOWN", "BELOW_GRID_RANGE", "价格跌破网格下边界或失效位", 9, true},
      {"within the breakout buffer", ten_to_twelve(11.0), with([](auto& o) { o.resistance = 10.9 / 1.01; }),
       "WAIT_RANGE", "PRICE_OUTSIDE_RANGE", "当前价格不在网格区间内", 10, true},
      {"near upper", ten_to_twelve(11.8), wide(), "WAIT_RANGE", "NEAR_UPPER_BOUND",
       "当前价格贴近网格上边界，避免追高开网格", 10, true},
      {"near lower", ten_to_twelve(10.05), wide(), "WAIT_RANGE", "NEAR_LOWER_BOUND",
       "当前价格贴近网格下边界，等待区间重新确认", 10, true},
      {"too few grids", ten_to_twelve(10.9), with([](auto& o) { o.grid_count = 3; }), "WAIT_RANGE", "TOO_FEW_GRIDS",
       "有效网格数不足(3/4)", 10, true},
      {"costs", ten_to_twelve(10.9), with([](auto& o) { o.fee_rate = 0.04; o.slippage_rate = 0.03; }), "WAIT_RANGE",
       "GRID_STEP_TOO_SMALL", "单格净收益不足以覆盖交易成本", 10, true},
  };
  // Every refusal keeps all 15 top-level keys and exactly one flag, and omits step_pct and
  // reserve_cash. The five-bar "below" frame ends on 2024-01-05 and the ten-bar ones end on
  // 2024-01-10.
  for (const auto& c : cases) {
    const Value plan = build_grid_plan(c.df, "X", c.options);
    EXPECT_EQ(plan.at("state"), c.state) << c.name;
    EXPECT_EQ(plan.at("risk_flags"), Value::array({c.flag})) << c.name;
    EXPECT_EQ(plan.at("reason"), c.reason) << c.name;
    EXPECT_FALSE(plan.at("is_grid_tradeable").get<bool>()) << c.name;
    EXPECT_EQ(plan.at("context").size(), c.context_keys) << c.name;
    EXPECT_EQ(plan.at("bounds").at("lower").is_null(), !c.has_bounds) << c.name;
    EXPECT_EQ(plan.size(), 15u) << c.name;
    EXPECT_EQ(plan.at("analysis_date"), "2024-01-" + std::string(c.df.rows() == 10 ? "10" : "05")) << c.name;
    EXPECT_FALSE(plan.at("grid").contains("step_pct")) << c.name;
    EXPECT_FALSE(plan.at("position").contains("reserve_cash")) << c.name;
  }
}

TEST(GridPlan, MissingColumnsAndShortHistories) {
  Frame no_volume = ten_to_twelve(10.9);
  no_volume.drop("volume");
  // Unlike _normalize_ohlcv, building a plan does not throw on a missing column. It returns a
  // refused plan whose reason is the same message.
  const Value missing = build_grid_plan(no_volume, "510300");
  EXPECT_EQ(missing.at("risk_flags"), Value::array({"MISSING_OHLCV_COLUMNS"}));
  EXPECT_EQ(missing.at("reason"), "missing required OHLCV columns: ['volume']");
  EXPECT_TRUE(missing.at("analysis_date").is_null());
  EXPECT_TRUE(missing.at("close").is_null());
  EXPECT_TRUE(missing.at("context").empty());
  EXPECT_EQ(keys(missing.at("bounds")),
            (std::vector<std::string>{"lower", "upper", "source", "invalidation_level", "breakdown_level"}));
  // The position section carries the option percentages and lot size with zero cash, and has no
  // reserve_cash key.
  EXPECT_EQ(missing.at("position"),
            (Value{{"base_position_pct", 0.3}, {"adjusted_base_position_pct", 0.0}, {"max_position_pct", 0.8},
                   {"reserve_cash_pct", 0.2}, {"lot_size", 100}, {"base_cash", 0.0}, {"grid_cash", 0.0},
                   {"order_cash", 0.0}, {"order_cash_by_level", Value::object()}, {"initial_base_qty", 0}}));

  std::vector<double> closes(119, 11.0);
  const Frame short_daily = range_bars(closes, 10, 12);
  // The default options need 120 bars, and the reason shows the count against that need.
  const Value daily = build_grid_plan(short_daily);
  EXPECT_EQ(daily.at("reason"), "有效K线不足(119/120)");
  EXPECT_TRUE(daily.at("context").empty());
  EXPECT_EQ(daily.at("close").get<double>(), 11.0);
  GridPlanOptions weekly;
  weekly.weekly = true;
  // Weekly mode's lower bar minimum lets 119 daily bars past the data check.
  EXPECT_NE(build_grid_plan(short_daily, std::nullopt, weekly).at("risk_flags")[0], "INSUFFICIENT_DATA");

  // Every row dropped: no date and no close.
  const Value empty = build_grid_plan(range_bars({-1, -2}, 1, 2));
  EXPECT_EQ(empty.at("reason"), "有效K线不足(0/120)");
  EXPECT_TRUE(empty.at("analysis_date").is_null());
  EXPECT_TRUE(empty.at("close").is_null());
}

TEST(GridPlan, EmptyPlanShape) {
  const Value empty_map = Value::object();
  // Builds a refused-shape plan directly from its fields, bypassing bar checks.
  const Value plan = _empty_plan({.symbol = std::nullopt,
                                  .analysis_date = "2024-01-02",
                                  .state = "SOMETHING_ELSE",
                                  .reason = "r",
                                  .close = kNaN,
                                  .capital = 1234.56789,
                                  .grid_count = 6,
                                  .base_position_pct = 0.5,
                                  .max_position_pct = 0.8,
                                  .lot_size = 10,
                                  .context = &empty_map,
                                  .bounds = &empty_map});
  // A state with no label is echoed as its own state_zh.
  EXPECT_EQ(plan.at("state_zh"), "SOMETHING_ELSE");
  EXPECT_TRUE(plan.at("close").is_null());
  // A NaN close becomes null, and capital is rounded to three decimals.
  EXPECT_EQ(plan.at("capital").get<double>(), 1234.568);
  EXPECT_TRUE(plan.at("risk_flags").empty());
  EXPECT_TRUE(plan.at("context").empty());
  // An empty bounds map still yields all bound keys, set to null.
  EXPECT_TRUE(plan.at("bounds").at("upper").is_null());
  EXPECT_EQ(plan.at("grid").at("count"), 6);
  EXPECT_EQ(plan.at("position").at("adjusted_base_position_pct").get<double>(), 0.0);
  // The reserve is 1 minus the max position: 1 − 0.8 = 0.2.
  EXPECT_EQ(plan.at("position").at("reserve_cash_pct").get<double>(), 0.2);
  EXPECT_EQ(plan.at("next_triggers"), (Value{{"buy", nullptr}, {"sell", nullptr}}));
}

// ---- real markets ------------------------------------------------------------------------------

// The invariants every active plan keeps.
void check_active(const Value& plan) {
  // Checks invariants that every active plan must satisfy, whatever the bars.
  const Value& grid = plan.at("grid");
  const auto levels = reals(grid.at("levels"));
  // count grids need count + 1 levels, in strictly rising order.
  ASSERT_EQ(levels.size(), static_cast<std::size_t>(grid.at("count").get<int>()) + 1);
  for (std::size_t i = 1; i < levels.size(); ++i) EXPECT_LT(levels[i - 1], levels[i]);
  EXPECT_EQ(levels.front(), plan.at("bounds").at("lower").get<double>());
  // The last level may differ from the upper bound by rounding, so a tolerance just over 0.001 is
  // allowed.
  EXPECT_NEAR(levels.back(), plan.at("bounds").at("upper").get<double>(), 0.0011);
  const double close = plan.at("close").get<double>();
  ASSERT_FALSE(grid.at("buy_levels").empty());
  ASSERT_FALSE(grid.at("sell_levels").empty());
  for (double b : reals(grid.at("buy_levels"))) EXPECT_LE(b, close);
  for (double s : reals(grid.at("sell_levels"))) EXPECT_GE(s, close);
  // The same limits as the near-bound refusals: 0.85 is where NEAR_UPPER_BOUND starts (11.8 gives
  // 0.9) and 0.05 is where NEAR_LOWER_BOUND starts (10.05 gives 0.025).
  const double cp = plan.at("context").at("close_position").get<double>();
  EXPECT_GE(cp, 0.05);
  EXPECT_LE(cp, 0.85);
  const Value& pos = plan.at("position");
  // Base, grid and reserve cash must add up to capital within a cent.
  EXPECT_NEAR(pos.at("base_cash").get<double>() + pos.at("grid_cash").get<double>() + pos.at("reserve_cash").get<double>(),
              plan.at("capital").get<double>(), 0.01);
  double orders_cash = 0;
  for (const auto& o : plan.at("orders")) {
    orders_cash += o.at("cash").get<double>();
    EXPECT_GT(o.at("qty").get<int>(), 0);
    const double trigger = o.at("trigger_level").get<double>();
    // Exact comparison works because the trigger and the levels are the same rounded numbers taken
    // from the same plan.
    const auto it = std::find(levels.begin(), levels.end(), trigger);
    ASSERT_NE(it, levels.end());
    EXPECT_EQ(*(it + 1), o.at("target_level").get<double>());
  }
  EXPECT_LE(orders_cash, pos.at("grid_cash").get<double>() + 0.01);
  // Either orders are placed, or at least the base position buys shares.
  EXPECT_TRUE(!plan.at("orders").empty() || pos.at("initial_base_qty").get<int>() > 0);
}

TEST(GridPlan, RealSeriesWithMarketProfiles) {
  struct Case {
    const char* file;
    const char* profile;
  };
  for (const Case& c : {Case{"510300", "CN_ETF"}, Case{"SPY", "US_ETF"}}) {
    const Frame df = Frame::read_csv(testing::data_path(std::string("market/") + c.file + ".csv"));
    const GridPlanOptions o = grid_plan_options(get_grid_plan_defaults(c.profile));
    std::size_t active = 0, refused = 0;
    // Windows grow from 130 bars in steps of 37. Each one is a separate plan on the first end
    // rows.
    for (std::size_t end = 130; end <= df.rows(); end += 37) {
      const Value plan = build_grid_plan(df.head(end), c.file, o);
      if (plan.at("is_grid_tradeable").get<bool>()) {
        ++active;
        check_active(plan);
        EXPECT_EQ(plan.at("position").at("lot_size"), std::string(c.profile) == "CN_ETF" ? 100 : 1);
      } else {
        ++refused;
        ASSERT_EQ(plan.at("risk_flags").size(), 1u);
      }
    }
    // Each series must produce both outcomes, so the invariants and the refusal path are both
    // reached on real data.
    EXPECT_GT(active, 0u) << c.file;
    EXPECT_GT(refused, 0u) << c.file;
  }
}

TEST(GridPlan, RealRefusalsWithMarketProfiles) {
  struct Case {
    const char* file;
    const char* profile;
    std::size_t rows;
    const char* date;
    const char* flag;  // "" for an active plan
    const char* reason;
  };
  // Each window's end date is its last bar. 119 and 120 rows sit on either side of the 120-bar
  // minimum.
  const Case cases[] = {
      {"510300", "CN_ETF", 119, "2019-07-01", "INSUFFICIENT_DATA", "有效K线不足(119/120)"},
      {"510300", "CN_ETF", 120, "2019-07-02", "", "区间有效，ATR格差覆盖交易成本，未触发趋势失效"},
      {"510300", "CN_ETF", 137, "2019-07-25", "NEAR_UPPER_BOUND", "当前价格贴近网格上边界，避免追高开网格"},
      {"510300", "CN_ETF", 261, "2020-02-03", "NEAR_LOWER_BOUND", "当前价格贴近网格下边界，等待区间重新确认"},
      {"SPY", "US_ETF", 120, "2018-06-22", "", "区间有效，ATR格差覆盖交易成本，未触发趋势失效"},
      {"SPY", "US_ETF", 130, "2018-07-09", "NEAR_UPPER_BOUND", "当前价格贴近网格上边界，避免追高开网格"},
      {"SPY", "US_ETF", 196, "2018-10-10", "NEAR_LOWER_BOUND", "当前价格贴近网格下边界，等待区间重新确认"},
  };
  for (const Case& c : cases) {
    const Frame df = Frame::read_csv(testing::data_path(std::string("market/") + c.file + ".csv"));
    const Value plan = build_grid_plan(df.head(c.rows), c.file, grid_plan_options(get_grid_plan_defaults(c.profile)));
    EXPECT_EQ(plan.at("reason"), c.reason) << c.file << " " << c.rows;
    EXPECT_EQ(plan.at("risk_flags").empty(), std::string(c.flag).empty()) << c.file << " " << c.rows;
    // A non-empty flag expects a refusal. An empty one expects an active plan with the profile's
    // grid count.
    if (*c.flag) {
      EXPECT_EQ(plan.at("risk_flags")[0], c.flag);
    } else {
      check_active(plan);
      EXPECT_EQ(plan.at("grid").at("count"), std::string(c.profile) == "CN_ETF" ? 4 : 5);
    }
    EXPECT_EQ(plan.at("analysis_date"), c.date) << c.file;
  }
}

}  // namespace
}  // namespace velora::grid::grid_test
