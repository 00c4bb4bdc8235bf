/*
 * Checks the CSV reader and writer against hand-built text and against their own output. The cases
 * cover quoting, line endings, blank and ragged lines, BOM handling, the unclosed-quote error,
 * file errors, first_repeat and parse_double. Round trips write through write_file and read back
 * through read_file. slurp returns the raw bytes, so a BOM and the line endings are compared
 * exactly.
 */
#include "velora/core/csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "test_support.hpp"
#include "velora/core/error.hpp"

namespace velora::csv {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Binary mode keeps CR bytes as written, so CRLF output is seen as it is.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Csv, ParsesQuotingLineEndsAndBlankLines) {
  // One text mixes a leading BOM, CRLF and LF endings, blank lines, a quoted comma, doubled quotes
  // and a quoted CRLF. The quoted CRLF must come back inside its cell as written.
  const std::string text =
      "\xEF\xBB\xBF"
      "date,name,note\r\n"
      "2024-01-02,\"a,b\",\"say \"\"hi\"\"\"\r\n"
      "\r\n"
      "2024-01-03,\"two\r\nlines\",plain\n"
      "\n"
      "2024-01-04,,\n";
  const Table t = parse(text);
  EXPECT_EQ(t.header, (std::vector<std::string>{"date", "name", "note"}));
  EXPECT_EQ(t.rows, (Rows{{"2024-01-02", "a,b", "say \"hi\""},
                          {"2024-01-03", "two\r\nlines", "plain"},
                          {"2024-01-04", "", ""}}));
  EXPECT_EQ(t.column("note"), 2);
  EXPECT_EQ(t.column("date"), 0);
  EXPECT_EQ(t.column("missing"), -1);
}

TEST(Csv, RaggedRowsKeepTheirWidthAndLastLineNeedsNoEnding) {
  // Each row's width follows its own commas: 1 gives one cell, "," gives two empty cells, and x,y
  // is a row even though no line ending follows it.
  const Table t = parse("a,b,c\n1\n1,2,3,4\n,\nx,y");
  EXPECT_EQ(t.rows, (Rows{{"1"}, {"1", "2", "3", "4"}, {"", ""}, {"x", "y"}}));
}

TEST(Csv, EdgeInputs) {
  // Empty text, a lone BOM and bare line endings hold no non-blank line, so there is no header.
  EXPECT_TRUE(parse("").header.empty());
  EXPECT_TRUE(parse("\xEF\xBB\xBF").header.empty());
  EXPECT_TRUE(parse("\n\r\n\r").header.empty());
  // Lone CR ends a line; text after a closing quote joins the cell; a quote inside an
  // unquoted cell is literal.
  const Table t = parse("h\rone\r\"ab\"cd\rx\"y\n");
  EXPECT_EQ(t.rows, (Rows{{"one"}, {"abcd"}, {"x\"y"}}));
  // A lone quoted empty cell is a row, not a blank line.
  EXPECT_EQ(parse("h\n\"\"\n").rows, (Rows{{""}}));
}

TEST(Csv, UnclosedQuoteIsAnErrorNamingItsLine) {
  try {
    parse("a,b\n1,2\n3,\"never closed\n4,5\n");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
  }
}

TEST(Csv, QuoteOnlyWhereNeeded) {
  // Each pair is a cell and its written form. An inner space or non-ASCII text needs no quotes, a
  // leading or trailing space does, and BOM bytes matter only at the cell's start.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},       {"", ""},
      {"a,b", "\"a,b\""},       {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},     {"a\rb", "\"a\rb\""},
      {" lead", "\" lead\""},   {"trail ", "\"trail \""},
      {"in side", "in side"},   {"沪深300ETF", "沪深300ETF"},
      {"\xEF\xBB\xBFname", "\"\xEF\xBB\xBFname\""},  // would read as a BOM at the start of a file
      {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(quote(cell), want) << cell;
  // An empty last cell leaves a trailing comma. No cells at all give an empty line.
  EXPECT_EQ(format_row({"a", "b,c", ""}), "a,\"b,c\",");
  EXPECT_EQ(format_row({""}), "\"\"");
  EXPECT_EQ(format_row({}), "");
}

TEST(Csv, AwkwardCellsRoundTripThroughAFile) {
  Table t;
  t.header = {"code", "name", "note"};
  // The row {""} survives only through format_row's "" form. The other rows carry quotes, commas,
  // spaces and line breaks inside their cells.
  t.rows = {
      {"000300", "沪深300", "comma, inside"},
      {"510300", "quote \"q\"", "line\nbreak"},
      {"", " spaced ", "crlf\r\ninside"},
      {"\"", ",", "\"\""},
      {""},
      {"only"},
  };
  velora::testing::TempDir dir;
  // Every mix of BOM and line ending is tried. The file must start with a BOM exactly when asked,
  // match format byte for byte, and read back to the same table.
  for (const bool bom : {false, true}) {
    for (const std::string line_end : {"\n", "\r\n"}) {
      const auto path = dir.path() / "t.csv";
      write_file(path, t, {bom, line_end});
      const std::string raw = slurp(path);
      EXPECT_EQ(raw.rfind("\xEF\xBB\xBF", 0) == 0, bom);
      EXPECT_EQ(raw, format(t, {bom, line_end}));
      const Table back = read_file(path);
      EXPECT_EQ(back.header, t.header);
      EXPECT_EQ(back.rows, t.rows);
    }
  }
}

TEST(Csv, OnlyALeadingUnquotedBomIsAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  // The leading BOM is dropped, and the quoted cell after it keeps its own BOM.
  EXPECT_EQ(parse(bom + "\"" + bom + "a\",b\n").header, (std::vector<std::string>{bom + "a", "b"}));
  EXPECT_EQ(parse("\"" + bom + "a\",b\n").header, (std::vector<std::string>{bom + "a", "b"}));
  // A BOM at the start of a later line is cell text, not a byte-order mark.
  EXPECT_EQ(parse("a," + bom + "b\n" + bom + "c,d\n").rows, (Rows{{bom + "c", "d"}}));
  EXPECT_EQ(parse("a," + bom + "b\n").header, (std::vector<std::string>{"a", bom + "b"}));

  // A header cell that starts with U+FEFF survives a write and a read, with or without a BOM.
  Table t;
  // quote wraps this header cell, so on reading only a BOM written before it is dropped.
  t.header = {bom + "date", "close"};
  t.rows = {{bom, "1"}};
  for (const bool with_bom : {false, true}) {
    const Table back = parse(format(t, {with_bom, "\n"}));
    EXPECT_EQ(back.header, t.header) << with_bom;
    EXPECT_EQ(back.rows, t.rows) << with_bom;
  }
}

TEST(Csv, FirstRepeatOfANameList) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(first_repeat(Names{}), nullptr);
  // Case and trailing spaces make these names differ.
  EXPECT_EQ(first_repeat(Names{"a", "b", "A", "a "}), nullptr);
  const Names names{"a", "b", "c", "b", "a"};
  // The pointer is to the second occurrence, index 3, not to the first b or to the later repeated
  // a.
  EXPECT_EQ(first_repeat(names), &names[3]);
  const Names blanks{"x", "", ""};
  // Empty names are compared like any other name.
  EXPECT_EQ(first_repeat(blanks), &blanks[2]);
}

TEST(Csv, FileErrorsNameThePath) {
  velora::testing::TempDir dir;
  const auto missing = dir.path() / "nope.csv";
  try {
    read_file(missing);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  const auto bad = dir.path() / "no_dir" / "out.csv";
  // The missing folder makes fopen fail with no such file, yet write_file still throws a plain
  // OSError. FileNotFoundError is caught first because it derives from OSError.
  try {
    write_file(bad, Table{{"a"}, {}});
    FAIL() << "no error";
  } catch (const FileNotFoundError&) {
    FAIL() << "a write failure is an OSError, not a missing input";
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
  }
  // Opening a directory succeeds but reading it fails, which read_text reports as an OSError.
  EXPECT_THROW(read_file(dir.path()), OSError);  // a directory
}

TEST(Csv, PathWithANulNamesNoFile) {
  velora::testing::TempDir dir;
  const auto real = dir.path() / "a.csv";
  write_file(real, Table{{"x"}, {{"1"}}});
  // The length 5 keeps the NUL in the string. The path up to the NUL names the real file, which
  // check_path refuses to read or write.
  const std::filesystem::path trick = real.native() + std::string("\0.bak", 5);
  EXPECT_THROW(read_file(trick), ValueError);
  EXPECT_THROW(write_file(trick, Table{{"y"}, {}}), ValueError);
  // The refused write left the real file exactly as it was written above.
  EXPECT_EQ(slurp(real), "x\n1\n");  // untouched
}

TEST(Csv, ParseDouble) {
  struct Case {
    std::string cell;
    bool ok;
    double want;  // NaN where a missing value is expected
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"1.5", true, 1.5},        {"-2", true, -2.0},       {"+3.25", true, 3.25},
      {"1e3", true, 1000.0},     {"-1.5E-2", true, -0.015}, {".5", true, 0.5},
      {" 7 ", true, 7.0},        {"0", true, 0.0},         {"3999.123456", true, 3999.123456},
      {"inf", true, HUGE_VAL},   {"-inf", true, -HUGE_VAL},
      {"", true, nan},           {"nan", true, nan},       {"NaN", true, nan},
      {"null", true, nan},       {"None", true, nan},      {"  ", true, nan},
      {"abc", false, 0},         {"1.5x", false, 0},       {"1,5", false, 0},
      {"-", false, 0},           {"+", false, 0},          {"+-1", false, 0},
      {"1 2", false, 0},         {"--1", false, 0},
  };
  for (const auto& c : cases) {
    // 42 marks an untouched output, since a failed parse must not write to out.
    double out = 42.0;
    EXPECT_EQ(parse_double(c.cell, out), c.ok) << "'" << c.cell << "'";
    if (!c.ok) {
      EXPECT_EQ(out, 42.0) << "'" << c.cell << "' changed the output";
    } else if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(out)) << "'" << c.cell << "'";
    } else {
      EXPECT_DOUBLE_EQ(out, c.want) << "'" << c.cell << "'";
    }
  }
}

}  // namespace
}  // namespace velora::csv
