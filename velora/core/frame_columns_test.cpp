// Column storage forms: a text column held as strings or as codes into a shared list of texts,
// and a table whose columns share one block, must behave the same through every Frame
// operation and writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"

namespace velora {
namespace {

using Texts = std::vector<std::string>;

// Checks that a text column held as plain strings, held as codes into a shared list of texts, or
// held inside a one-block table from FrameBuilder reads and writes the same through each Frame
// operation. forms() builds the three tables from one set of rows, and expect_same compares column
// names, types, index, text cells and both text writers of a result against the plain one. Further
// tests check which storage form each operation keeps, the cell readers, TextView over both forms,
// the code checks, that copies own their values, and the FrameBuilder limits.
Timestamp d(const char* text) { return time::parse_date(text); }

// Each call makes its own shared copy of the distinct texts and checks nothing; code and length
// checks happen in Frame::set_text, as CodedTextChecks relies on.
CodedText coded(const Texts& distinct, std::vector<CodedText::Code> codes) {
  return CodedText{std::move(codes), std::make_shared<const Texts>(distinct)};
}

// Rows out of order, a repeated date, a missing date, a missing number: every cleaning step
// has something to do. `zone` is the column under test; `day` holds date texts.
struct Forms {
  // All three hold the same cells: plain stores strings, coded stores codes with their texts, and
  // block stores every column in one FrameBuilder block.
  Frame plain, coded, block;
};

// Zone codes {2,0,1,3,1,0} read HIGH|x, LOW, MID, "", MID, LOW, and day codes read 2024-02-01,
// 20240203, bad, 2024-02-01, 20240203, 20240203: two date forms plus an unreadable one for
// read_dates and with_date_index.
Forms forms() {
  std::vector<Timestamp> ts = {d("2024-01-04"), d("2024-01-02"), kNaT, d("2024-01-03"), d("2024-01-03"),
                               d("2024-01-05")};
  const Texts zone_list = {"LOW", "MID", "HIGH|x", ""};
  const std::vector<CodedText::Code> zone_codes = {2, 0, 1, 3, 1, 0};
  const Texts day_list = {"2024-02-01", "20240203", "bad"};
  const std::vector<CodedText::Code> day_codes = {0, 1, 2, 0, 1, 1};
  // block starts as an empty Frame and is assigned from the builder at the end.
  Forms f{Frame(Index(ts)), Frame(Index(ts)), Frame()};
  // The double and integer columns are stored alike in plain and coded, so any difference between
  // them comes from the text columns.
  for (Frame* t : {&f.plain, &f.coded}) {
    t->set("x", std::vector<double>{1.5, kNaN, 3, 4, 5, 6});
    t->set_int("n", {10, 20, 30, 40, 50, 60});
  }
  // The strings are decoded from the same codes, so plain and coded agree row by row.
  Texts zone_plain, day_plain;
  for (auto c : zone_codes) zone_plain.push_back(zone_list[c]);
  for (auto c : day_codes) day_plain.push_back(day_list[c]);
  f.plain.set_text("zone", zone_plain);
  f.plain.set_text("day", day_plain);
  f.coded.set_text("zone", coded(zone_list, zone_codes));
  f.coded.set_text("day", coded(day_list, day_codes));

  // Room for exactly one double, one integer and two coded columns, matching the four add calls
  // below.
  FrameBuilder b(Index(ts), 1, 1, 2);
  const auto x = b.add("x");
  const auto n = b.add_int("n");
  const auto zone = b.add_coded_text("zone", std::make_shared<const Texts>(zone_list));
  const auto day = b.add_coded_text("day", std::make_shared<const Texts>(day_list));
  // Builder values start unset, so each slice is filled from the plain table's values.
  const auto& px = f.plain.values("x");
  const auto& pn = f.plain.ints("n");
  std::copy(px.begin(), px.end(), x.begin());
  std::copy(pn.begin(), pn.end(), n.begin());
  std::copy(zone_codes.begin(), zone_codes.end(), zone.begin());
  std::copy(day_codes.begin(), day_codes.end(), day.begin());
  // finish checks every code against its texts; the largest zone code is 3 and there are four zone
  // texts.
  f.block = std::move(b).finish();
  return f;
}

void expect_same(const Frame& want, const Frame& got, const std::string& what) {
  SCOPED_TRACE(what);
  // ASSERT stops here because the per-column loop below assumes both tables have the same names.
  ASSERT_EQ(got.columns(), want.columns());
  ASSERT_EQ(got.rows(), want.rows());
  EXPECT_EQ(got.index(), want.index());
  for (const auto& name : want.columns()) {
    ASSERT_EQ(got.column_type(name), want.column_type(name)) << name;
    if (want.column_type(name) == ColumnType::Text) {
      EXPECT_EQ(got.text(name), want.text(name).to_vector()) << name;
    }
  }
  // Double and integer cells are compared only through these two writers.
  EXPECT_EQ(got.to_csv(), want.to_csv());
  EXPECT_EQ(got.to_markdown(), want.to_markdown());
}

TEST(FrameColumns, CodedTextThroughEveryOperation) {
  const Forms f = forms();
  // Row 0 appears twice, so take has to repeat a row.
  const std::vector<std::size_t> rows = {5, 0, 0, 3};
  const std::vector<std::pair<std::string, std::function<Frame(const Frame&)>>> ops = {
      {"as set", [](const Frame& t) { return t; }},
      {"select", [](const Frame& t) { return t.select({"zone", "x"}); }},
      {"slice", [](const Frame& t) { return t.slice(1, 4); }},
      {"head", [](const Frame& t) { return t.head(2); }},
      {"tail", [](const Frame& t) { return t.tail(3); }},
      {"take", [&](const Frame& t) { return t.take(rows); }},
      {"iloc_row", [](const Frame& t) { return t.iloc_row(-2); }},
      {"dropna", [](const Frame& t) { return t.dropna(); }},
      {"drop_nat", [](const Frame& t) { return t.drop_nat(); }},
      {"sort_index", [](const Frame& t) { return t.sort_index(); }},
      {"drop_duplicate_index_keep_last", [](const Frame& t) { return t.drop_nat().drop_duplicate_index_keep_last(); }},
      {"asof", [](const Frame& t) { return t.drop_nat().sort_index().asof(d("2024-01-03")); }},
      {"loc_range", [](const Frame& t) { return t.drop_nat().sort_index().loc_range(d("2024-01-03"), d("2024-01-04")); }},
      {"clean_time_index",
       [](const Frame& t) {
         std::optional<Frame> storage;
         // The lambda returns a Frame, so the result is copied out before storage goes out of
         // scope.
         return clean_time_index(t, storage);
       }},
      {"with_date_index", [](const Frame& t) { return t.with_date_index("day"); }},
      {"map_columns", [](const Frame& t) { return t.map_columns([](const Series& s) { return s * 2.0; }); }},
      {"rename and drop",
       [](const Frame& t) {
         Frame r = t;
         r.rename("zone", "band");
         r.drop("n");
         return r;
       }},
      {"copied column",
       [](const Frame& t) {
         // Passing a TextView to set_text copies it into strings, so this column ends up stored
         // plain.
         Frame r(t.index());
         r.set_text("zone", t.text("zone"));
         return r;
       }},
      {"read back", [](const Frame& t) { return Frame::from_csv_text(t.drop_nat().to_csv()); }},
  };
  // Writing the column out as strings is left to the copy and the CSV round trip; everything
  // else carries the codes along.
  const std::vector<std::string> as_strings = {"copied column", "read back"};
  // Each op is run on plain for each comparison, so both coded and block are checked against a
  // fresh plain result.
  for (const auto& [name, op] : ops) {
    const Frame got = op(f.coded);
    expect_same(op(f.plain), got, name);
    expect_same(op(f.plain), op(f.block), name + " (one block)");
    const bool coded_kept = std::find(as_strings.begin(), as_strings.end(), name) == as_strings.end();
    for (const Frame::Column& c : got.raw_columns()) {
      if (c.name == "zone" || c.name == "band") {
        EXPECT_EQ(std::holds_alternative<column_storage::CodedColumn>(c.data), coded_kept) << name;
      }
    }
  }
}

TEST(FrameColumns, CodedTextCellReaders) {
  const Forms f = forms();
  for (std::size_t r = 0; r < f.plain.rows(); ++r) {
    EXPECT_EQ(f.coded.cell_text(r, "zone"), f.plain.cell_text(r, "zone"));
  }
  EXPECT_EQ(read_dates(f.coded, "day"), read_dates(f.plain, "day"));
  // numeric_values reads the date texts as CSV numbers, so only which rows are NaN is compared.
  const auto want = numeric_values(f.plain, "day"), got = numeric_values(f.coded, "day");
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i])) << i;
  // Row 0 has code 2 and row 5 has code 0.
  EXPECT_EQ(f.coded.text("zone")[0], "HIGH|x");
  EXPECT_EQ(f.coded.text("zone").back(), "LOW");
}

TEST(FrameColumns, TextViewReadsBothForms) {
  const Texts plain = {"a", "b", "a", "c"};
  Frame t(Index::range(4));
  t.set_text("p", plain);
  // Codes {1,2,1,0} into {"c","a","b"} read a, b, a, c, the same as plain.
  t.set_text("c", coded({"c", "a", "b"}, {1, 2, 1, 0}));
  const TextView p = t.text("p"), c = t.text("c");
  EXPECT_EQ(p, plain);
  EXPECT_EQ(c, plain);
  EXPECT_EQ(p, c);
  EXPECT_EQ(c.to_vector(), plain);
  EXPECT_EQ(c.size(), 4u);
  Texts walked;
  for (const std::string& s : c) walked.push_back(s);
  EXPECT_EQ(walked, plain);
  EXPECT_EQ(c.end() - c.begin(), 4);
  // An iterator keeps working after the view it came from is gone.
  TextView::const_iterator it = t.text("c").begin() + 1;
  // begin + 1 points at code 2, which is "b".
  EXPECT_EQ(*it, "b");
  EXPECT_FALSE(c == (Texts{"a", "b", "a"}));
  EXPECT_FALSE(c == (Texts{"a", "b", "a", "c", "a"}));  // the view is a prefix of it
  EXPECT_FALSE(c == (Texts{"a", "b", "a", "d"}));
}

TEST(FrameColumns, CodedTextChecks) {
  Frame t(Index::range(3));
  EXPECT_THROW(t.set_text("z", coded({"a", "b"}, {0, 2, 1})), ValueError);  // a code past the list
  EXPECT_THROW(t.set_text("z", coded({"a"}, {0, 0})), ValueError);          // length
  t.set_text("z", coded({"a", "b"}, {0, 1, 1}));
  EXPECT_EQ(t.column_type("z"), ColumnType::Text);
  // A text column is neither a double nor an integer column.
  EXPECT_THROW(t.values("z"), TypeError);
  EXPECT_THROW(t.ints("z"), TypeError);
  t.set("x", std::vector<double>{1, 2, 3});
  EXPECT_THROW(t.text("x"), TypeError);
}

TEST(FrameColumns, CopiesNeverShareValues) {
  Frame a(Index::range(3));
  a.set("x", std::vector<double>{1, 2, 3});
  a.set_text("z", coded({"a", "b"}, {0, 1, 1}));
  Frame b = a;
  // Writing through b's span must leave a's value alone.
  b.values("x")[0] = 9;
  b.set_text("z", coded({"q"}, {0, 0, 0}));
  EXPECT_EQ(a.values("x")[0], 1);
  EXPECT_EQ(a.text("z"), (Texts{"a", "b", "b"}));
  const Frame s = a.slice(1, 3);
  // s holds a copy of rows 1 and 2, so its row 0 keeps the 2 that a had before this write.
  a.values("x")[1] = 7;
  EXPECT_EQ(s.values("x")[0], 2);
}

TEST(FrameColumns, OneBlockTable) {
  Forms f = forms();
  Frame& t = f.block;
  for (const auto& c : t.raw_columns()) EXPECT_TRUE(c.in_block()) << c.name;
  // Columns of one block never overlap: a write through one leaves its neighbours alone, and
  // a copy of the table owns its values.
  const Frame copy = t;
  // Copying a block table gives each column its own values.
  EXPECT_FALSE(copy.raw_columns().front().in_block());
  // x is the only double column, so index 5 is the last slot of its slice; n and zone sit in
  // separate regions.
  t.values("x")[5] = -1;
  EXPECT_EQ(t.ints("n")[0], 10);
  EXPECT_EQ(t.text("zone")[0], "HIGH|x");
  EXPECT_EQ(copy.values("x")[5], 6);
  // A column set afresh replaces the slice; the other slices keep the block alive.
  t.set("x", std::vector<double>(6, 2.0));
  t.drop("zone");
  // Day row 2 has code 2, "bad", which still reads after x is replaced and zone is dropped.
  EXPECT_EQ(t.text("day")[2], "bad");
  expect_same(f.plain.select({"n", "day"}), t.select({"n", "day"}), "after replacing");
}

TEST(FrameColumns, OneBlockChecks) {
  const auto texts = std::make_shared<const Texts>(Texts{"a", "b"});
  // This builder has room for one double column, no integer column and one coded column.
  FrameBuilder b(Index::range(2), 1, 0, 1);
  b.add("x");
  EXPECT_THROW(b.add("y"), ValueError);      // no room for another double column
  EXPECT_THROW(b.add_int("i"), ValueError);  // none for integers at all
  EXPECT_THROW(b.add_coded_text("x", texts), ValueError);  // the name is taken
  EXPECT_THROW(b.add_coded_text("z", nullptr), ValueError);
  const auto z = b.add_coded_text("z", texts);
  z[0] = 1;
  // The list has two texts, so code 2 has no text.
  z[1] = 2;  // no text for it
  EXPECT_THROW(std::move(b).finish(), ValueError);

  // With zero rows there are no values to write, so finish succeeds with just the three named
  // columns.
  FrameBuilder empty(Index::range(0), 1, 1, 1);
  empty.add("x");
  empty.add_int("i");
  empty.add_coded_text("z", texts);
  const Frame e = std::move(empty).finish();
  EXPECT_EQ(e.columns(), (std::vector<std::string>{"x", "i", "z"}));
  EXPECT_EQ(e.rows(), 0u);
}

}  // namespace
}  // namespace velora
