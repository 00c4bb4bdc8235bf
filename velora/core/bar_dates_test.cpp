/*
 * Exercises the date rules through their messages and the identity of the objects they return. It
 * covers the strict check on a time index and on each accepted date column, and it checks that
 * dated_table, checked_bars, DatedBars and read_pool_tables copy nothing needlessly. It also
 * covers the sorting path, with missing dates either refused or left out. Expected messages are
 * compared whole, so any change to wording or row numbering in bar_dates.cpp must be mirrored
 * here. The last tests run the shared order variants from the testing helpers and check floor_day
 * on a missing date, which date_text relies on.
 */
#include "velora/core/bar_dates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"

namespace velora {
namespace {

using V = std::vector<double>;

Timestamp day_of(const char* text) { return time::parse_date(text); }

// An empty string stands for a pass, so passing and failing cases can share one table with a
// single expected field.
std::string order_message(const Index& index) {
  try {
    require_ascending_dates(index, "bars of 510300");
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(BarDates, RequireAscendingNamesWhatAndWhere) {
  const Timestamp a = day_of("2024-01-02"), b = day_of("2024-01-03"), c = day_of("2024-01-04");
  const struct {
    const char* name;
    std::vector<Timestamp> dates;
    std::string message;  // "" when the dates pass
  } cases[] = {
      {"in order", {a, b, c}, ""},
      {"empty", {}, ""},
      {"one bar", {a}, ""},
      {"a gap of days is no fault", {a, c}, ""},
      {"intraday stamps in order", {a, a + std::chrono::hours(10), b}, ""},
      {"reversed", {c, b, a}, "bars of 510300: dates must ascend, but row 1 (2024-01-03) comes after row 0 (2024-01-04)"},
      {"the first fault named", {a, c, b, a}, "bars of 510300: dates must ascend, but row 2 (2024-01-03) comes after row 1 (2024-01-04)"},
      {"repeated", {a, b, b, c}, "bars of 510300: the date 2024-01-03 is repeated (rows 1 and 2); a day has one bar"},
      {"repeated last", {a, b, c, c}, "bars of 510300: the date 2024-01-04 is repeated (rows 2 and 3); a day has one bar"},
      {"time of day shown when there is one", {a + std::chrono::hours(15), a + std::chrono::hours(9)},
       "bars of 510300: dates must ascend, but row 1 (2024-01-02 09:00:00) comes after row 0 (2024-01-02 15:00:00)"},
      {"missing first", {kNaT, a, b}, "bars of 510300: row 0 has no date"},
      {"missing alone", {kNaT}, "bars of 510300: row 0 has no date"},
      {"missing inside", {a, b, kNaT, c}, "bars of 510300: row 2 has no date"},
      {"missing last", {a, b, kNaT}, "bars of 510300: row 2 has no date"},
      {"two missing", {kNaT, kNaT}, "bars of 510300: row 0 has no date"},
  };
  // Each case is checked by its full message. {a, c, b, a} shows that only the first fault (row 2)
  // is reported, and "two missing" shows that row 0 is named before any later row.
  for (const auto& k : cases) EXPECT_EQ(order_message(Index(k.dates)), k.message) << k.name;
  // Row numbers have no dates to misread.
  EXPECT_NO_THROW(require_ascending_dates(Index::positions({3, 1, 2})));
  // The table form reads its index; the default names bars.
  const Frame reversed(Index(std::vector<Timestamp>{b, a}), {{"close", V{1, 2}}});
  EXPECT_THROW(require_ascending_dates(reversed), ValueError);
  // Called a second time to inspect the text: rfind(prefix, 0) == 0 is a starts-with test, proving
  // that the default `what` is "bars".
  try {
    require_ascending_dates(reversed);
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bars: ", 0), 0u) << e.what();
  }
}

// Closes run 1..n in row order, so after sorting they show which original rows survived and where
// they went. A given index is used only when its size matches the dates; otherwise the rows are
// numbered 0..n-1.
Frame on_row_numbers(std::vector<std::string> dates, const std::string& column = "date", Index index = Index()) {
  const std::size_t n = dates.size();
  V closes(n);
  for (std::size_t i = 0; i < n; ++i) closes[i] = static_cast<double>(i + 1);
  Frame f(index.size() == n ? std::move(index) : Index::range(n), {{"close", closes}});
  f.set_text(column, std::move(dates));
  return f;
}

// Uses "df" as the name, so messages for a table dated by a column read "df (column X)".
std::string rule_message(const Frame& f) {
  try {
    require_ascending_dates(f, "df");
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(BarDates, ATableOnRowNumbersIsDatedByItsDateColumn) {
  const Index days(std::vector<Timestamp>{day_of("2024-01-02"), day_of("2024-01-03"), day_of("2024-01-04")});
  const struct {
    const char* name;
    Frame table;
    std::string message;  // "" when the dates pass
  } cases[] = {
      {"in order", on_row_numbers({"2024-01-02", "2024-01-03", "2024-01-04"}, "Date"), ""},
      {"short dates", on_row_numbers({"2024/1/2", "2024/1/3", "2024/1/4"}), ""},
      {"reversed", on_row_numbers({"2024-01-04", "2024-01-03", "2024-01-02"}, "Date"),
       "df (column Date): dates must ascend, but row 1 (2024-01-03) comes after row 0 (2024-01-04)"},
      {"reversed short", on_row_numbers({"2024/1/4", "2024/1/3"}, "datetime"),
       "df (column datetime): dates must ascend, but row 1 (2024-01-03) comes after row 0 (2024-01-04)"},
      {"repeated", on_row_numbers({"2024-01-02", "2024/1/2"}),
       "df (column date): the date 2024-01-02 is repeated (rows 0 and 1); a day has one bar"},
      {"a cell that is no date", on_row_numbers({"2024-01-02", "soon", "2024-01-04"}, "Date"),
       "df (column Date): row 1 has no date"},
      // A date index is the table's dates, whatever a column says; row numbers alone pass.
      {"a date index first", on_row_numbers({"2024-01-04", "2024-01-03", "2024-01-02"}, "date", days), ""},
      {"no date column", Frame(Index::positions({2, 0, 1}), {{"close", V{1, 2, 3}}}), ""},
      {"another name is no date column", on_row_numbers({"2024-01-04", "2024-01-03"}, "day"), ""},
  };
  // "repeated" spells one day two ways (2024-01-02 and 2024/1/2), so the repeat is found only
  // after parsing. "soon" is an unreadable cell and is reported as a missing date.
  for (const auto& c : cases) EXPECT_EQ(rule_message(c.table), c.message) << c.name;
}

TEST(BarDates, TheFirstDateColumnOfDateDatetimeDateDatesTheRows) {
  // Only Date is present at first. Adding datetime moves the rows onto it, and adding date moves
  // them again, since kDateColumns is searched in the order date, datetime, Date.
  Frame f = on_row_numbers({"2024-01-03", "2024-01-02"}, "Date");
  f.set_text("datetime", {"2024-01-02", "2024-01-03"});
  EXPECT_EQ(date_column(f), "datetime");
  EXPECT_EQ(rule_message(f), "");
  f.set_text("date", {"2024-01-05", "2024-01-04"});
  EXPECT_EQ(date_column(f), "date");
  EXPECT_EQ(rule_message(f), "df (column date): dates must ascend, but row 1 (2024-01-04) comes after row 0 (2024-01-05)");
  // The match is case-sensitive: Datetime is not one of the names.
  EXPECT_EQ(date_column(on_row_numbers({"2024-01-02"}, "Datetime")), std::nullopt);
}

TEST(BarDates, ADatedTableIsTheSameTableOnItsDates) {
  const Timestamp a = day_of("2024-01-02"), b = day_of("2024-01-03");
  // Dated by its index or without a date column: the table itself, no copy.
  const Frame on_dates(Index(std::vector<Timestamp>{a, b}), {{"close", V{1, 2}}});
  const Frame plain(Index::range(2), {{"close", V{1, 2}}});
  for (const Frame* t : {&on_dates, &plain}) {
    std::optional<Frame> held;
    // Equal addresses prove that no copy was made, and held stays empty.
    EXPECT_EQ(&dated_table(*t, held), t);
    EXPECT_EQ(&checked_bars(*t, held), t);
    EXPECT_FALSE(held.has_value());
  }
  // Dated by a column: that column read into the index and left out, rows as given.
  const Frame by_column = on_row_numbers({"2024/1/2", "2024-01-03T00:00:00Z"}, "Date");
  std::optional<Frame> held;
  const Frame& dated = checked_bars(by_column, held, "bars");
  // The CSVs match only if the Date column was moved into the index instead of being kept as a
  // column.
  EXPECT_EQ(dated.to_csv(), on_dates.to_csv());
  EXPECT_EQ(dated.index(), on_dates.index());
  EXPECT_EQ(row_dates(by_column), on_dates.index().timestamps());
  EXPECT_EQ(row_dates(plain), std::nullopt);

  const DatedBars bars(by_column, "bars");
  EXPECT_EQ(bars->index(), on_dates.index());
  // The pointer constructor accepts null and skips every check.
  const DatedBars none(static_cast<const Frame*>(nullptr));
  EXPECT_EQ(none.get(), nullptr);

  const SharedTable shared = std::make_shared<const Frame>(on_dates);
  // A handle already dated by its index comes back as the very same handle.
  EXPECT_EQ(checked_bars(shared, "bars"), shared);
  EXPECT_EQ(checked_bars(SharedTable(), "bars"), nullptr);
  EXPECT_EQ(checked_bars(SharedTable(Frame(by_column)), "bars")->index(), on_dates.index());
  try {
    // The shared path is checked too, with the column named after `what`.
    checked_bars(SharedTable(on_row_numbers({"2024-01-03", "2024-01-02"})), "bars of 510300");
    ADD_FAILURE() << "reversed accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "bars of 510300 (column date): dates must ascend, but row 1 (2024-01-02) comes after row 0 (2024-01-03)");
  }
}

TEST(BarDates, AnOperationThatNeedsDatesNamesATableWithout) {
  const Frame plain(Index::range(2), {{"close", V{1, 2}}});
  try {
    require_dates(plain, "benchmark_df");
    ADD_FAILURE() << "a table without dates accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "benchmark_df: the rows have no dates (neither a date index nor a date column: date, datetime, Date)");
  }
  // An empty table, a table dated by a column (even out of order) and a dated index all pass,
  // because require_dates only asks that dates exist.
  EXPECT_NO_THROW(require_dates(Frame(Index::range(0), {{"close", V{}}}), "empty"));
  EXPECT_NO_THROW(require_dates(on_row_numbers({"2024-01-03", "2024-01-02"}, "datetime"), "by a column"));
  EXPECT_NO_THROW(require_dates(Frame(Index(std::vector<Timestamp>{day_of("2024-01-02")}), {{"close", V{1}}}), "dated"));
}

TEST(BarDates, APoolIsCopiedOnlyWhenOneOfItsTablesIsRead) {
  const Frame on_dates(Index(std::vector<Timestamp>{day_of("2024-01-02"), day_of("2024-01-03")}), {{"close", V{1, 2}}});
  const SharedTable a = std::make_shared<const Frame>(on_dates), b = std::make_shared<const Frame>(on_dates);
  const SharedTable by_column = SharedTable(on_row_numbers({"2024-01-02", "2024/1/3"}, "Date"));
  const auto read = [](const std::string& name, const SharedTable& t) { return checked_bars(t, "bars of " + name); };

  // Every table dated by its index: the pool itself.
  const std::map<std::string, SharedTable> dated{{"a", a}, {"b", b}};
  std::optional<std::map<std::string, SharedTable>> storage;
  // The same address comes back, and storage is never filled.
  EXPECT_EQ(&read_pool_tables(dated, storage, read), &dated);
  EXPECT_FALSE(storage.has_value());

  // One dated by a column, amid others: one copy, that entry alone replaced, the rest shared.
  const std::map<std::string, SharedTable> mixed{{"a", a}, {"b", by_column}, {"c", b}};
  // storage is still empty after the case above, so this call makes the one copy.
  const auto& out = read_pool_tables(mixed, storage, read);
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(out.at("a"), a);
  EXPECT_EQ(out.at("c"), b);
  EXPECT_EQ(out.at("b")->to_csv(), on_dates.to_csv());
  // The input pool keeps its original handle; only the copy holds the re-dated table.
  EXPECT_EQ(mixed.at("b"), by_column);

  // A list of entries that hold more than their table, named by `table_of`.
  struct Entry {
    SharedTable df;
    int rank;
  };
  const std::vector<std::pair<std::string, Entry>> list{{"x", {by_column, 1}}, {"y", {a, 2}}, {"z", {by_column, 3}}};
  std::optional<std::vector<std::pair<std::string, Entry>>> list_storage;
  // table_of picks the df member, so the other fields ride along unchanged in the copy.
  const auto& listed = read_pool_tables(list, list_storage, read, [](auto& e) -> auto& { return e.df; });
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].second.df->index(), on_dates.index());
  EXPECT_EQ(listed[1].second.df, a);
  EXPECT_EQ(listed[2].second.df->index(), on_dates.index());
  EXPECT_EQ(listed[2].second.rank, 3);

  // A refusal names the member.
  const std::map<std::string, SharedTable> reversed{{"510300", SharedTable(on_row_numbers({"2024-01-03", "2024-01-02"}))}};
  std::optional<std::map<std::string, SharedTable>> none;
  // The read callback throws from checked_bars, and read_pool_tables lets the ValueError pass
  // through.
  EXPECT_THROW(read_pool_tables(reversed, none, read), ValueError);
}

TEST(BarDates, SortedBarsOfATableDatedByAColumn) {
  // Closes are 1..4, and the empty date in row 1 cannot be read. With that row left out, the rest
  // sort to rows 2, 3, 0, which gives closes 3, 4, 1 under ascending dates.
  const Frame messy = on_row_numbers({"2024-01-04", "", "2024/1/2", "2024-01-03"});
  std::optional<Frame> storage;
  const Frame& sorted = sorted_dated_bars(messy, storage, "bars", MissingDates::LeaveOut);
  EXPECT_EQ(sorted.to_csv(), "date,close\n2024-01-02,3.0\n2024-01-03,4.0\n2024-01-04,1.0\n");
  try {
    // The same table under the default Refuse: row 1 is named, with its column, before any copy is
    // made.
    sorted_dated_bars(messy, storage, "bars");
    ADD_FAILURE() << "a row without a date accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bars (column date): row 1 has no date");
  }
  // In order: the one copy that dates it.
  const Frame clean = on_row_numbers({"2024-01-02", "2024-01-03"});
  // The dates are already in order, yet the table is still copied, because the column has to
  // become the index.
  EXPECT_EQ(sorted_dated_bars(clean, storage).to_csv(), "date,close\n2024-01-02,1.0\n2024-01-03,2.0\n");
}

TEST(BarDates, SortedBarsRefuseRepeatsAndMissingDatesUnlessLeftOut) {
  const Timestamp a = day_of("2024-01-02"), b = day_of("2024-01-03"), c = day_of("2024-01-04");
  // In order: the table itself, no copy.
  const Frame clean(Index(std::vector<Timestamp>{a, b, c}), {{"close", V{1, 2, 3}}});
  std::optional<Frame> storage;
  EXPECT_EQ(&sorted_dated_bars(clean, storage), &clean);
  EXPECT_FALSE(storage.has_value());
  // Row numbers carry no dates, so there is nothing to sort.
  EXPECT_FALSE(sorted_unique_rows(Index::range(3)).has_value());

  // Newest first, a row without a date: refused by its row, or, where the operation leaves
  // such rows out, sorted without it, values following their dates.
  const Frame messy(Index(std::vector<Timestamp>{c, kNaT, a, b}), {{"close", V{3, 9, 1, 2}}});
  try {
    sorted_unique_rows(messy.index(), "benchmark");
    ADD_FAILURE() << "a row without a date accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "benchmark: row 1 has no date");
  }
  EXPECT_EQ(sorted_unique_rows(messy.index(), "bars", MissingDates::LeaveOut), (std::vector<std::size_t>{2, 3, 0}));
  const Frame& sorted = sorted_dated_bars(messy, storage, "bars", MissingDates::LeaveOut);
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(sorted.index(), Index(std::vector<Timestamp>{a, b, c}));
  EXPECT_EQ(std::vector<double>(sorted.values("close").begin(), sorted.values("close").end()), (V{1, 2, 3}));
  // A leading missing date alone is enough to need a copy.
  EXPECT_EQ(sorted_unique_rows(Index(std::vector<Timestamp>{kNaT, a}), "bars", MissingDates::LeaveOut),
            (std::vector<std::size_t>{1}));
  // The same input under the default Refuse throws for row 0.
  EXPECT_THROW(sorted_unique_rows(Index(std::vector<Timestamp>{kNaT, a})), ValueError);

  // A repeated date is refused, in order or not, naming the rows as given.
  for (const std::vector<Timestamp>& ts : {std::vector<Timestamp>{a, b, b}, std::vector<Timestamp>{b, a, c, b}}) {
    try {
      sorted_unique_rows(Index(ts), "benchmark");
      ADD_FAILURE() << "repeat accepted";
    } catch (const ValueError& e) {
      // The two inputs differ in length, which tells the test which message to expect.
      const bool in_order = ts.size() == 3;
      EXPECT_EQ(std::string(e.what()), in_order ? "benchmark: the date 2024-01-03 is repeated (rows 1 and 2); a day has one bar"
                                                : "benchmark: the date 2024-01-03 is repeated (rows 0 and 3); a day has one bar");
    }
  }
}

// The shared table of orders that every dated operation's tests run: the strict rule and the
// sorting rule each meet it, and an operation that reads rows as given would not.
TEST(BarDates, TheTableOfOrders) {
  // Eight dates from testing::weekdays_from with closes 1 to 8, so any reordering shows up in the
  // joined closes.
  const Frame bars(Index(testing::weekdays_from("2024-01-01", 8)), {{"close", V{1, 2, 3, 4, 5, 6, 7, 8}}});
  // An answer that depends on the order: the closes as read, oldest first.
  const auto closes = [](const Frame& t) {
    std::string s;
    for (double v : t.values("close")) s += std::to_string(v) + ",";
    return s;
  };
  testing::expect_date_rule("strict", bars, [&](const Frame& t) {
    require_ascending_dates(t);
    return closes(t);
  });
  // The sorting forms are passed DateRule::Sorts, and the LeaveOut form also sets drops_missing to
  // match MissingDates::LeaveOut.
  testing::expect_date_rule("sorts", bars, [&](const Frame& t) {
    std::optional<Frame> storage;
    return closes(sorted_dated_bars(t, storage));
  }, testing::DateRule::Sorts);
  testing::expect_date_rule("sorts, leaving dateless rows out", bars, [&](const Frame& t) {
    std::optional<Frame> storage;
    return closes(sorted_dated_bars(t, storage, "bars", MissingDates::LeaveOut));
  }, testing::DateRule::Sorts, /*drops_missing=*/true);
  // The variants are what they say.
  for (const auto& v : testing::date_order_variants(bars)) {
    // Among the variants, only a Gap keeps the dates strictly ascending, so it alone must pass the
    // strict check; every other fault must produce a message.
    const bool ascending = v.fault == testing::DateFault::Gap;
    EXPECT_EQ(order_message(v.bars.index()).empty(), ascending) << v.name;
  }
}

TEST(BarDates, FloorDayKeepsAMissingDateMissing) {
  // date_text compares floor_day(t) with t, so a missing date has to stay missing instead of
  // mapping to a real day.
  EXPECT_EQ(time::floor_day(kNaT), kNaT);
  EXPECT_EQ(time::floor_day(day_of("2024-01-02") + std::chrono::hours(15)), day_of("2024-01-02"));
}

}  // namespace
}  // namespace velora
