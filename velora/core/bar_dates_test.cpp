#include "velora/core/bar_dates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"

namespace velora {
namespace {

using V = std::vector<double>;

Timestamp day_of(const char* text) { return time::parse_date(text); }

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
  for (const auto& k : cases) EXPECT_EQ(order_message(Index(k.dates)), k.message) << k.name;
  // Row numbers have no dates to misread.
  EXPECT_NO_THROW(require_ascending_dates(Index::positions({3, 1, 2})));
  // The table form reads its index; the default names bars.
  const Frame reversed(Index(std::vector<Timestamp>{b, a}), {{"close", V{1, 2}}});
  EXPECT_THROW(require_ascending_dates(reversed), ValueError);
  try {
    require_ascending_dates(reversed);
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bars: ", 0), 0u) << e.what();
  }
}

TEST(BarDates, ATableOnRowNumbersIsDatedByItsDateColumn) {
  const auto table = [](Index index, std::vector<std::string> dates) {
    Frame f(std::move(index), {{"close", V(dates.size(), 1.0)}});
    f.set_text("Date", std::move(dates));
    return f;
  };
  const std::string_view columns[] = {"date", "Date"};
  const auto message = [&](const Frame& f) {
    try {
      require_ascending_dates(f, columns, "df");
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const Index rows = Index::range(3);
  const Index days(std::vector<Timestamp>{day_of("2024-01-02"), day_of("2024-01-03"), day_of("2024-01-04")});
  EXPECT_EQ(message(table(rows, {"2024-01-02", "2024-01-03", "2024-01-04"})), "");
  EXPECT_EQ(message(table(rows, {"2024-01-04", "2024-01-03", "2024-01-02"})),
            "df (column Date): dates must ascend, but row 1 (2024-01-03) comes after row 0 (2024-01-04)");
  EXPECT_EQ(message(table(rows, {"2024-01-02", "soon", "2024-01-04"})), "df (column Date): row 1 has no date");
  // A date index is the table's dates, whatever a column says; row numbers alone pass.
  EXPECT_EQ(message(table(days, {"2024-01-04", "2024-01-03", "2024-01-02"})), "");
  EXPECT_EQ(message(Frame(Index::positions({2, 0, 1}), {{"close", V{1, 2, 3}}})), "");
}

TEST(BarDates, SortedBarsRefuseRepeatsAndMissingDatesUnlessLeftOut) {
  const Timestamp a = day_of("2024-01-02"), b = day_of("2024-01-03"), c = day_of("2024-01-04");
  // In order: the table itself, no copy.
  const Frame clean(Index(std::vector<Timestamp>{a, b, c}), {{"close", V{1, 2, 3}}});
  std::optional<Frame> storage;
  EXPECT_EQ(&sorted_dated_bars(clean, storage), &clean);
  EXPECT_FALSE(storage.has_value());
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
  EXPECT_THROW(sorted_unique_rows(Index(std::vector<Timestamp>{kNaT, a})), ValueError);

  // A repeated date is refused, in order or not, naming the rows as given.
  for (const std::vector<Timestamp>& ts : {std::vector<Timestamp>{a, b, b}, std::vector<Timestamp>{b, a, c, b}}) {
    try {
      sorted_unique_rows(Index(ts), "benchmark");
      ADD_FAILURE() << "repeat accepted";
    } catch (const ValueError& e) {
      const bool in_order = ts.size() == 3;
      EXPECT_EQ(std::string(e.what()), in_order ? "benchmark: the date 2024-01-03 is repeated (rows 1 and 2); a day has one bar"
                                                : "benchmark: the date 2024-01-03 is repeated (rows 0 and 3); a day has one bar");
    }
  }
}

// The shared table of orders that every dated operation's tests run: the strict rule and the
// sorting rule each meet it, and an operation that reads rows as given would not.
TEST(BarDates, TheTableOfOrders) {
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
    const bool ascending = v.fault == testing::DateFault::Gap;
    EXPECT_EQ(order_message(v.bars.index()).empty(), ascending) << v.name;
  }
}

TEST(BarDates, FloorDayKeepsAMissingDateMissing) {
  EXPECT_EQ(time::floor_day(kNaT), kNaT);
  EXPECT_EQ(time::floor_day(day_of("2024-01-02") + std::chrono::hours(15)), day_of("2024-01-02"));
}

}  // namespace
}  // namespace velora
