/*
 * Checks Index, Series, Frame, the cleaning helpers and the table handles with GoogleTest. Dates
 * come from text through d and days, and expect_values compares a Series value by value, counting
 * NaN as matching NaN. Several Frame tests start from bars(), three daily rows with gaps in close
 * and volume. The cleaning tests compare chained calls such as drop_nat, sort_index and
 * drop_duplicate_index_keep_last with clean_time_index. The read tests write into a
 * testing::TempDir and read back, so writing and reading are checked against each other.
 */
#include "velora/core/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "test_support.hpp"
#include "velora/core/error.hpp"

namespace velora::frame_test {
namespace {

const double N = kNaN;
using V = std::vector<double>;

Timestamp d(const char* text) { return time::parse_date(text); }

Index days(std::initializer_list<const char*> texts) { return testing::date_index(texts); }

// ASSERT_EQ stops the test on a length mismatch before the loop can index past either end. NaN
// positions need isnan because NaN never compares equal, even to itself.
void expect_values(const Series& s, const V& want) {
  ASSERT_EQ(s.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(s[i])) << "at " << i << ": " << s[i];
    else
      EXPECT_DOUBLE_EQ(s[i], want[i]) << "at " << i;
  }
}

// ---- Index ----------------------------------------------------------------------------------

TEST(Index, LookupsOnTimestamps) {
  // Four stamps, two of them on 2024-01-03: one at midnight and one at 15:00. So the index is
  // sorted and unique yet has a time of day.
  std::vector<Timestamp> ts = {d("2024-01-02"), d("2024-01-03"), d("2024-01-03") + std::chrono::hours(15),
                               d("2024-01-05")};
  Index ix(ts);
  EXPECT_TRUE(ix.is_time());
  EXPECT_TRUE(ix.is_monotonic_increasing());
  EXPECT_TRUE(ix.is_unique());
  EXPECT_TRUE(ix.has_time_of_day());
  // searchsorted gives the first position not before the key. 2024-01-04 falls between the 15:00
  // bar at 2 and 2024-01-05 at 3, so the result is 3, and a key past the end gives the size, 4.
  EXPECT_EQ(ix.searchsorted(d("2024-01-03")), 1u);
  EXPECT_EQ(ix.searchsorted(d("2024-01-04")), 3u);
  EXPECT_EQ(ix.searchsorted(d("2030-01-01")), 4u);
  // A date cuts at its midnight: the afternoon bar of that day is not yet known.
  EXPECT_EQ(ix.asof_count(d("2024-01-03")), 2u);
  EXPECT_EQ(ix.asof_count(d("2024-01-01")), 0u);
  EXPECT_EQ(ix.get_loc(d("2024-01-05")), 3u);
  EXPECT_THROW(ix.get_loc(d("2024-01-04")), KeyError);
  // Negative positions count from the end, so -1 is row 3 of 4, while 4 and -5 are each one past a
  // bound.
  EXPECT_EQ(ix.position(-1), 3u);
  EXPECT_THROW(ix.position(4), IndexError);
  EXPECT_THROW(ix.position(-5), IndexError);
  EXPECT_EQ(ix.tail(2).timestamp(0), ts[2]);
  EXPECT_EQ(ix.head(9).size(), 4u);
  EXPECT_EQ(ix.label_text(2), "2024-01-03");
  EXPECT_EQ(ix.label_text(2, true), "2024-01-03 15:00:00");
  EXPECT_THROW(ix.labels(), TypeError);
}

TEST(Index, OrderAndUniquenessChecks) {
  EXPECT_FALSE(days({"2024-01-03", "2024-01-02"}).is_monotonic_increasing());
  EXPECT_FALSE(days({"2024-01-03", "2024-01-02", "2024-01-03"}).is_unique());
  EXPECT_FALSE(days({"2024-01-02", "2024-01-02"}).is_unique());
  EXPECT_TRUE(Index::range(3).is_unique());
  EXPECT_EQ(Index::range(3).label_text(2), "2");
  EXPECT_THROW(Index::range(3).timestamps(), TypeError);
}

TEST(Index, UnionAndIntersection) {
  Index a = days({"2024-01-02", "2024-01-04", "2024-01-05"});
  Index b = days({"2024-01-03", "2024-01-04"});
  // The union is sorted and holds each date once; the intersection keeps only 2024-01-04.
  EXPECT_EQ(index_union(a, b), days({"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"}));
  EXPECT_EQ(index_intersection(a, b), days({"2024-01-04"}));
}

// ---- Series ---------------------------------------------------------------------------------

TEST(Series, ConstructionAndAccess) {
  EXPECT_THROW(Series(Index::range(2), V{1, 2, 3}), ValueError);
  Series s(days({"2024-01-02", "2024-01-03", "2024-01-04"}), {N, 2, 3}, "close");
  EXPECT_EQ(s.iloc(-1), 3);
  EXPECT_THROW(s.iloc(3), IndexError);
  EXPECT_EQ(s.loc(d("2024-01-03")), 2);
  EXPECT_THROW(s.loc(d("2024-01-05")), KeyError);
  // first_valid and last_valid are positions, not dates: the leading N makes the first valid one
  // 1.
  EXPECT_EQ(s.first_valid(), 1u);
  EXPECT_EQ(s.last_valid(), 2u);
  EXPECT_EQ(s.asof(d("2024-01-03")).size(), 2u);
  EXPECT_EQ(s.dropna().size(), 2u);
  EXPECT_EQ(s.tail(2).index().timestamp(0), d("2024-01-03"));
  EXPECT_EQ(s.shift(1).name(), "close");
}

TEST(Series, ReductionsSkipMissing) {
  // The valid values 1, 4, 2, 3 have squared deviations from 2.5 summing to 5, so var() is 5/3 and
  // std(0) is √(5/4). quantile(0.8) lands at 0.8 × 3 = 2.4 in the sorted values, giving 3 + 0.4 =
  // 3.4.
  Series s(V{N, 1, 4, N, 2, 3});
  EXPECT_EQ(s.count(), 4u);
  EXPECT_DOUBLE_EQ(s.sum(), 10);
  EXPECT_DOUBLE_EQ(s.mean(), 2.5);
  EXPECT_DOUBLE_EQ(s.var(), 5.0 / 3);
  EXPECT_DOUBLE_EQ(s.std(0), std::sqrt(1.25));
  EXPECT_EQ(s.min(), 1);
  EXPECT_EQ(s.max(), 4);
  EXPECT_DOUBLE_EQ(s.median(), 2.5);
  EXPECT_DOUBLE_EQ(s.quantile(0.8), 3.4);
  Series empty(V{N, N});
  EXPECT_EQ(empty.sum(), 0);
  EXPECT_TRUE(std::isnan(empty.sum(1)));
  EXPECT_TRUE(std::isnan(empty.mean()));
  EXPECT_TRUE(std::isnan(empty.max()));
  EXPECT_TRUE(std::isnan(Series(V{1}).var()));
}

TEST(Series, ArithmeticAndComparisonsCarryMissing) {
  Series a(V{1, N, 3, 4});
  Series b(V{2, 2, N, 4});
  // A NaN on either side makes the result NaN in that row.
  expect_values(a + b, {3, N, N, 8});
  expect_values(a / 0.0 - a / 0.0, {N, N, N, N});  // inf - inf
  expect_values(10.0 - a, {9, N, 7, 6});
  expect_values(-a, {-1, N, -3, -4});
  // Comparisons give 1 or 0, and a NaN on either side compares false, so the result is 0, not NaN.
  expect_values(a < b, {1, 0, 0, 0});
  expect_values(a >= b, {0, 0, 0, 1});
  expect_values(a > 2.0, {0, 0, 1, 1});
  expect_values(eq(a, 4), {0, 0, 0, 1});
  expect_values(ne(a, 4), {1, 1, 1, 0});
  expect_values((a > 2.0) & (b > 3.0), {0, 0, 0, 1});
  expect_values((a > 2.0) | (b > 1.0), {1, 1, 1, 1});
  expect_values(!(a > 2.0), {1, 1, 0, 0});
  expect_values(maximum(a, b), {2, N, N, 4});
  expect_values(minimum(a, 2.0), {1, N, 2, 2});
  expect_values(a.clip(1.5, 3.5), {1.5, N, 3, 3.5});
  expect_values(a.clip(std::nullopt, 2), {1, N, 2, 2});
  // where keeps values where the mask is 1 and puts 0 elsewhere, including the NaN row, whose mask
  // is 0.
  expect_values(a.where(a > 2.0, 0), {0, 0, 3, 4});
  expect_values(a.isna(), {0, 1, 0, 0});
}

TEST(Series, ArithmeticAlignsDifferentDates) {
  Series a(days({"2024-01-02", "2024-01-03"}), {1, 2});
  Series b(days({"2024-01-03", "2024-01-04"}), {10, 20});
  // Adding series on different dates first takes the union of the indexes; only 2024-01-03 has
  // both sides, so it gets 2 + 10 = 12.
  Series c = a + b;
  EXPECT_EQ(c.index(), days({"2024-01-02", "2024-01-03", "2024-01-04"}));
  expect_values(c, {N, 12, N});
}

TEST(Series, ReindexExactForwardBackward) {
  Series s(days({"2024-01-02", "2024-01-04"}), {1, 2});
  Index target = days({"2024-01-01", "2024-01-02", "2024-01-03", "2024-01-05"});
  // Forward fill takes the last earlier value, so 2024-01-03 gets 1 and 2024-01-05 gets 2.
  // Backward fill takes the next later value, and nothing follows 2024-01-05.
  expect_values(s.reindex(target), {N, 1, N, N});
  expect_values(s.reindex(target, Fill::Forward), {N, 1, 1, 2});
  expect_values(s.reindex(target, Fill::Backward), {1, 1, 2, N});
  EXPECT_THROW(s.reindex(Index::range(2)), TypeError);
}

TEST(Series, WindowsThroughTheSeries) {
  Series s(V{1, 2, N, 4, 5});
  // rolling(2) needs both values valid, so any window touching the N is N. rolling(2, 1) needs
  // one, so row 2 averages only the 2 and row 3 only the 4.
  expect_values(s.rolling(2).mean(), {N, 1.5, N, N, 4.5});
  expect_values(s.rolling(2, 1).mean(), {1, 1.5, 2, 4, 4.5});
  // apply gets the raw window, NaN included, so its size is 1, 2, then 3 for each later row.
  expect_values(s.rolling(3, 1).apply([](std::span<const double> w) { return static_cast<double>(w.size()); }),
                {1, 2, 3, 3, 3});
  expect_values(s.expanding().max(), {1, 2, 2, 4, 5});
  EXPECT_THROW(s.rolling(2, 3), ValueError);
  EXPECT_THROW(s.rolling(0), ValueError);
}

// ---- Frame ----------------------------------------------------------------------------------

Frame bars() {
  // close and volume hold missing values in different rows, which the dropna test relies on.
  return Frame(days({"2024-01-02", "2024-01-03", "2024-01-04"}),
               {{"open", {1, 2, 3}}, {"close", {1.5, N, 3.5}}, {"volume", {N, N, 100}}});
}

TEST(Frame, ColumnsKeepInsertionOrderAndTypes) {
  Frame f = bars();
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"open", "close", "volume"}));
  f.set("open", V{7, 8, 9});  // replaced in place
  f.set_text("name", {"a", "b", "c"});
  f.set_int("n", {1, 2, 3});
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"open", "close", "volume", "name", "n"}));
  EXPECT_EQ(f.at(0, "open"), 7);
  EXPECT_EQ(f.column_type("name"), ColumnType::Text);
  EXPECT_EQ(f.ints("n")[2], 3);
  EXPECT_THROW(f.set("x", V{1}), ValueError);
  EXPECT_THROW(f.values("missing"), KeyError);
  EXPECT_THROW(f.values("name"), TypeError);
  EXPECT_THROW(f.text("open"), TypeError);
  EXPECT_THROW(f.select({"open", "nope"}), KeyError);
  EXPECT_EQ(f.select({"n", "open"}).columns(), (std::vector<std::string>{"n", "open"}));
  f.drop("name");
  EXPECT_FALSE(f.has_column("name"));
  EXPECT_THROW(f.drop("name"), KeyError);
  Series close = f["close"];
  EXPECT_EQ(close.name(), "close");
  EXPECT_EQ(close.index(), f.index());
  // A Series on other dates lands on this frame's dates.
  f.set("other", Series(days({"2024-01-03"}), {5}));
  expect_values(f["other"], {N, 5, N});
}

TEST(Frame, RowSelection) {
  Frame f = bars();
  EXPECT_EQ(f.tail(2).index().timestamp(0), d("2024-01-03"));
  EXPECT_EQ(f.head(1).rows(), 1u);
  EXPECT_EQ(f.iloc_row(-1).at(0, "open"), 3);
  EXPECT_EQ(f.asof(d("2024-01-03")).rows(), 2u);
  // loc_range includes its start and accepts an end past the last row, giving 2024-01-03 and
  // 2024-01-04.
  EXPECT_EQ(f.loc_range(d("2024-01-03"), d("2024-01-09")).rows(), 2u);
  std::vector<std::size_t> rows = {2, 0};
  EXPECT_EQ(f.take(rows).at(0, "open"), 3);
}

TEST(Frame, DropnaAnyAllSubset) {
  Frame f = bars();
  // Only row 2024-01-04 has every value, and no row is all missing, so How::All keeps all 3. On
  // the subset close and volume, row 2024-01-03 is all missing and is dropped.
  EXPECT_EQ(f.dropna().rows(), 1u);
  EXPECT_EQ(f.dropna(Frame::How::All).rows(), 3u);
  EXPECT_EQ(f.dropna(Frame::How::Any, {"close"}).rows(), 2u);
  EXPECT_EQ(f.dropna(Frame::How::All, {"close", "volume"}).rows(), 2u);
}

TEST(Frame, SortDeduplicateAndParseDates) {
  Frame f(Index::range(5));
  f.set_text("date", {"2024-01-03", "2024-01-02", "garbage", "2024-01-03", "2024-01-04 10:30"});
  f.set("close", V{1, 2, 3, 4, 5});
  // with_date_index moves the date text into the index, and "garbage" becomes NaT rather than an
  // error.
  Frame g = f.with_date_index();
  EXPECT_FALSE(g.has_column("date"));
  EXPECT_TRUE(g.index().has_nat());
  // After dropping NaT and sorting, 2024-01-02, 2024-01-03 twice and 2024-01-04 10:30 remain;
  // keeping the last 2024-01-03 leaves three rows.
  Frame clean = g.drop_nat().sort_index().drop_duplicate_index_keep_last();
  ASSERT_EQ(clean.rows(), 3u);
  EXPECT_EQ(clean.index().timestamp(0), d("2024-01-02"));
  EXPECT_EQ(clean.at(1, "close"), 4);  // the later of the two 2024-01-03 rows
  EXPECT_EQ(clean.index().timestamp(2), d("2024-01-04") + std::chrono::minutes(630));
  EXPECT_TRUE(clean.index().is_unique());
}

TEST(Frame, RowStatistics) {
  // Row 0 holds 1, 3, 5: mean 3, sample std 2. Row 1 holds 4, 6: mean 5, std √2. Row 2 is all
  // missing, so its count and sum are 0 and the rest NaN.
  Frame f(Index::range(3), {{"a", {1, N, N}}, {"b", {3, 4, N}}, {"c", {5, 6, N}}});
  expect_values(f.row_count(), {3, 2, 0});
  expect_values(f.row_sum(), {9, 10, 0});
  expect_values(f.row_mean(), {3, 5, N});
  expect_values(f.row_std(), {2, std::sqrt(2.0), N});
  expect_values(f.row_max(), {5, 6, N});
  expect_values(f.row_min(), {1, 4, N});
  expect_values(f.row_nlargest_mean(2), {4, 5, N});
  // With true, ranks are fractions of the valid count: a is lowest of three in row 0, giving 1/3,
  // and c is highest, giving 1.
  Frame r = f.rank_rows(true);
  expect_values(r["a"], {1.0 / 3, N, N});
  expect_values(r["c"], {1, 1, N});
  Frame t(Index::range(1), {{"a", {2}}, {"b", {2}}, {"c", {1}}});
  // Tied values share the mean of their places: a and b hold places 2 and 3, so each gets 2.5.
  expect_values(t.rank_rows()["a"], {2.5});
}

TEST(Frame, JoinsAndWideTables) {
  Series a(days({"2024-01-02", "2024-01-03"}), {1, 2}, "a");
  Series b(days({"2024-01-03", "2024-01-04"}), {10, 20}, "b");
  // The outer join keeps every date of either series, and the inner join keeps only 2024-01-03.
  // Two series with the same name are refused.
  Frame outer = join_outer({a, b});
  EXPECT_EQ(outer.rows(), 3u);
  expect_values(outer["b"], {N, 10, 20});
  Frame inner = join_inner({a, b});
  EXPECT_EQ(inner.rows(), 1u);
  expect_values(inner["a"], {2});
  EXPECT_THROW(join_outer({a, a}), ValueError);

  // Unsorted input with a repeated date: sorted, the later value kept.
  Series c(days({"2024-01-04", "2024-01-02", "2024-01-04"}), {5, 6, 7});
  // Columns follow the order of the second argument, not the first. c's repeated 2024-01-04 keeps
  // 7, the later value.
  Frame wide = wide_table({{"510300", a}, {"159915", c}}, {"159915", "510300"});
  EXPECT_EQ(wide.columns(), (std::vector<std::string>{"159915", "510300"}));
  EXPECT_EQ(wide.index(), days({"2024-01-02", "2024-01-03", "2024-01-04"}));
  expect_values(wide["159915"], {6, N, 7});
  EXPECT_THROW(wide_table({{"a", a}}, {"zzz"}), KeyError);
}

TEST(Frame, CsvAndMarkdownOutput) {
  Frame f(days({"2024-01-02", "2024-01-03"}), {{"close", {10.0, N}}, {"ret", {0.1, -1e-5}}});
  f.set_text("name", {"a,b", "plain"});
  f.set_int("n", {3, -4});
  // Missing doubles are written as blank cells, whole doubles keep .0, and a text cell with a
  // comma is quoted. The index column is named date unless another name is given.
  EXPECT_EQ(f.to_csv(), "date,close,ret,name,n\n2024-01-02,10.0,0.1,\"a,b\",3\n2024-01-03,,-1e-05,plain,-4\n");
  EXPECT_EQ(f.to_csv("day", false), "close,ret,name,n\n10.0,0.1,\"a,b\",3\n,-1e-05,plain,-4\n");
  // The bar sits 34200 s after midnight and prints as 09:30:00.
  Frame intraday(Index({d("2024-01-02") + std::chrono::seconds(34200)}), {{"x", {1}}});
  EXPECT_EQ(intraday.to_csv(), "date,x\n2024-01-02 09:30:00,1.0\n");
  EXPECT_EQ(Frame(Index::range(1), {{"x", {2.5}}}).to_csv("i"), "i,x\n0,2.5\n");
  // Markdown shows the missing close as nan, where CSV leaves it blank, and right-aligns close,
  // ret and n.
  const std::string md = f.to_markdown();
  EXPECT_EQ(md,
            "| date | close | ret | name | n |\n"
            "|:---|---:|---:|:---|---:|\n"
            "| 2024-01-02 | 10.0 | 0.1 | a,b | 3 |\n"
            "| 2024-01-03 | nan | -1e-05 | plain | -4 |\n");
}

TEST(Frame, CsvReadRoundTrip) {
  testing::TempDir dir;
  Frame f(days({"2024-01-02", "2024-01-03"}), {{"open", {1.25, N}}, {"close", {0.1, 3}}});
  f.set_text("note", {"x", "y, z"});
  const auto path = dir.path() / "bars.csv";
  f.to_csv_file(path);
  Frame g = Frame::read_csv(path);
  EXPECT_EQ(g.index(), f.index());
  EXPECT_EQ(g.columns(), f.columns());
  // Comparing the CSV text checks every value, including NaN, which == on doubles would not.
  EXPECT_EQ(g.to_csv(), f.to_csv());
  EXPECT_EQ(g.column_type("note"), ColumnType::Text);

  Frame h = Frame::from_csv_text("date,close\n2024-01-05,1\nnot a date,2\n2024-01-04,\n");
  EXPECT_TRUE(h.index().has_nat());
  Frame clean = h.drop_nat().sort_index();
  EXPECT_EQ(clean.index(), days({"2024-01-04", "2024-01-05"}));
  expect_values(clean["close"], {N, 1});
  // The header lacks date, the default column name, so the first call raises KeyError. The second
  // case has three fields under a two-name header.
  EXPECT_THROW(Frame::from_csv_text("day,close\n2024-01-05,1\n"), KeyError);
  EXPECT_THROW(Frame::from_csv_text("date,close\n2024-01-05,1,2\n"), ValueError);
  EXPECT_THROW(Frame::read_csv(dir.path() / "absent.csv"), FileNotFoundError);
}

// A missing column names the key (quoted first, as a KeyError shows it) and the columns the
// table does have, so a header "Date" is seen next to the "date" asked for.
TEST(Frame, MissingColumnNamesTheColumnsThere) {
  const std::string header = "Date,Open,High,Low,Close,Volume\n2024-01-05,1,2,0.5,1.5,100\n";
  testing::TempDir dir;
  const auto path = dir.path() / "export.csv";
  std::ofstream(path) << header;
  Frame f = bars();
  f.set_text("name", {"a", "b", "c"});
  Frame none(days({"2024-01-02"}));
  Frame wide(days({"2024-01-02"}));
  // 25 columns are more than the message lists: it names the first 20 and ends with ...
  for (int k = 0; k < 25; ++k) wide.set("c" + std::to_string(k), V{1.0});

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string key;
    std::string message;
  };
  const std::string bar_columns = "the table has columns open, close, volume, name";
  const std::vector<Case> cases = {
      {"read_csv's date column", [&] { (void)Frame::read_csv(path); }, "date",
       "'date': the table has columns Date, Open, High, Low, Close, Volume"},
      {"from_csv_text's date column", [&] { (void)Frame::from_csv_text(header, "day"); }, "day",
       "'day': the table has columns Date, Open, High, Low, Close, Volume"},
      {"values", [&] { (void)f.values("high"); }, "high", "'high': " + bar_columns},
      {"operator[]", [&] { (void)f["Close"]; }, "Close", "'Close': " + bar_columns},
      {"text", [&] { (void)f.text("state"); }, "state", "'state': " + bar_columns},
      {"column_type", [&] { (void)f.column_type("x"); }, "x", "'x': " + bar_columns},
      {"select", [&] { (void)f.select({"open", "low"}); }, "low", "'low': " + bar_columns},
      {"drop", [&] { Frame g = f; g.drop("amount"); }, "amount", "'amount': " + bar_columns},
      {"rename", [&] { Frame g = f; g.rename("vol", "volume2"); }, "vol", "'vol': " + bar_columns},
      {"read_dates", [&] { (void)read_dates(f, "date"); }, "date", "'date': " + bar_columns},
      {"no columns", [&] { (void)none.values("close"); }, "close", "'close': the table has no columns"},
      {"a wide table", [&] { (void)wide.values("510300"); }, "510300",
       "'510300': the table has 25 columns: c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, "
       "c15, c16, c17, c18, c19, ..."},
  };
  // SCOPED_TRACE names the case in any failure, and a call that returns normally counts as a
  // failure too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no KeyError";
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), c.key);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Frame, CsvWithARepeatedColumnNameIsRefused) {
  // The third header has two empty names, which also count as a repeat.
  for (const std::string text : {"date,close,close\n2024-01-05,1,2\n", "date,a,date\n2024-01-05,1,2024-01-06\n",
                                 "date,,\n2024-01-05,1,2\n"}) {
    try {
      Frame::from_csv_text(text);
      ADD_FAILURE() << "no error: " << text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("more than once"), std::string::npos) << e.what();
    }
  }
  // Names differ by case or blanks: distinct columns, as the frame looks them up exactly.
  const Frame f = Frame::from_csv_text("date,close,Close,close \n2024-01-05,1,2,3\n");
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"close", "Close", "close "}));
}

TEST(FrameClean, CleanRowOrderAndTheTableItself) {
  // Already clean: no order, and the table itself comes back.
  Frame clean(days({"2024-01-02", "2024-01-03", "2024-01-04"}), {{"close", V{1, 2, 3}}});
  // nullopt means the index needs no reordering. clean_time_index then returns the frame itself
  // and leaves storage empty.
  EXPECT_FALSE(clean_row_order(clean.index()).has_value());
  std::optional<Frame> storage;
  EXPECT_EQ(&clean_time_index(clean, storage), &clean);
  EXPECT_FALSE(storage.has_value());

  // Missing dates out, stable ascending order, the last row of a repeated date kept (or all
  // of them with keep_repeated).
  std::vector<Timestamp> ts = {d("2024-01-04"), kNaT, d("2024-01-02"), d("2024-01-04"), d("2024-01-03")};
  Frame messy(Index(ts), {{"close", V{1, 2, 3, 4, 5}}});
  // The kept positions 2, 4, 3 read 2024-01-02, 2024-01-03 and the later 2024-01-04. NaT and the
  // earlier 2024-01-04 are dropped unless repeats are kept.
  EXPECT_EQ(clean_row_order(messy.index()), (std::vector<std::size_t>{2, 4, 3}));
  EXPECT_EQ(clean_row_order(messy.index(), true), (std::vector<std::size_t>{2, 4, 0, 3}));
  // When reordering is needed, the result is built in storage and the returned reference points
  // into it, so storage must outlive c.
  const Frame& c = clean_time_index(messy, storage);
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(&c, &*storage);
  EXPECT_EQ(c.index(), days({"2024-01-02", "2024-01-03", "2024-01-04"}));
  expect_values(c["close"], {3, 5, 4});
  // The same as the three separate steps.
  const Frame steps = messy.drop_nat().sort_index().drop_duplicate_index_keep_last();
  EXPECT_EQ(steps.index(), c.index());
  EXPECT_EQ(to_vector(steps.values("close")), to_vector(c.values("close")));

  // Repeats kept: a table with one repeated date in order is clean.
  Frame repeated(days({"2024-01-02", "2024-01-02", "2024-01-03"}), {{"close", V{1, 2, 3}}});
  // With repeats kept, an ordered index with a repeat needs nothing. Without them, the first
  // 2024-01-02 row is dropped.
  EXPECT_FALSE(clean_row_order(repeated.index(), true).has_value());
  EXPECT_EQ(clean_row_order(repeated.index()), (std::vector<std::size_t>{1, 2}));
  EXPECT_THROW(clean_row_order(Index::range(2)), TypeError);
}

TEST(FrameClean, NumericValuesOfEveryColumnKind) {
  Frame f(Index::range(4));
  f.set("d", V{1.5, N, -2, 0});
  f.set_int("i", {3, -4, 0, 7});
  // Text is parsed with surrounding blanks allowed, while "n/a" and "" become NaN.
  f.set_text("t", {" 2.5 ", "n/a", "", "1e3"});
  expect_values(Series(f.index(), numeric_values(f, "d")), {1.5, N, -2, 0});
  expect_values(Series(f.index(), numeric_values(f, "i")), {3, -4, 0, 7});
  expect_values(Series(f.index(), numeric_values(f, "t")), {2.5, N, N, 1000});
  EXPECT_THROW(numeric_values(f, "absent"), KeyError);
}

TEST(FrameClean, ReadDatesOfEveryColumnKind) {
  Frame f(Index::range(3));
  f.set_text("t", {"2024-01-02", "20240103", "soon"});
  // 20240103.5 is not whole and gives NaT, int 42 is no date, and 20240229 is a real leap day.
  f.set("n", V{20240102, 20240103.5, N});
  f.set_int("i", {20240102, 42, 20240229});
  EXPECT_EQ(read_dates(f, "t"), (std::vector<Timestamp>{d("2024-01-02"), d("2024-01-03"), kNaT}));
  EXPECT_EQ(read_dates(f, "n"), (std::vector<Timestamp>{d("2024-01-02"), kNaT, kNaT}));
  EXPECT_EQ(read_dates(f, "i"), (std::vector<Timestamp>{d("2024-01-02"), kNaT, d("2024-02-29")}));
  EXPECT_THROW(read_dates(f, "absent"), KeyError);
  const Frame g = f.with_date_index("n");
  EXPECT_FALSE(g.has_column("n"));
  EXPECT_EQ(g.index().timestamp(0), d("2024-01-02"));
}

// A missing table reads as one without rows; a given one, and a borrowed one, are the caller's
// own table, never a copy.
TEST(FrameHandles, MissingAndBorrowedTables) {
  const Frame t(Index::range(2), {{"close", {1.0, 2.0}}});
  EXPECT_EQ(table_or_empty(nullptr).rows(), 0u);
  EXPECT_EQ(&table_or_empty(&t), &t);
  // The shared_ptr points at t without owning it, so t must outlive every copy of b.
  const std::shared_ptr<const Frame> b = borrowed_table(&t);
  EXPECT_EQ(b.get(), &t);
  EXPECT_EQ(b.use_count(), 0);  // owns nothing
  EXPECT_EQ(borrowed_table(nullptr), nullptr);
}

}  // namespace
}  // namespace velora::frame_test
