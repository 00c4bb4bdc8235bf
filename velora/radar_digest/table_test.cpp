// Display width, padding, the terminal table, the table writers, sample tags and score bins.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_digest.hpp"
#include "velora/radar_digest/internal.hpp"

namespace radar_digest_table_test {

namespace rd = velora::radar_digest;
using velora::Value;

namespace {

// Builds a run of n spaces, so the expected lines below can state each padding width as a number.
std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Splits on every '\n' and keeps the last piece even when empty, so "a\nb" gives {"a","b"} and
// "a\n" gives {"a",""}; line counts therefore match the formatter's newlines exactly.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto p = s.find('\n', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// The ten statistic columns in the order the table prints them; the header test expects one
// heading per entry, in this order.
const std::vector<std::string> kStatColumns{"radar_state",   "horizon",  "sample_count", "win_rate",
                                            "avg_return",    "median_return", "profit_loss_ratio",
                                            "avg_mfe",       "avg_mae",  "sample_tag"};

// One row whose values cover each cell format: a positive and a negative return, a count, a
// percentage, a plain ratio and a tag.
rd::SummaryTable one_row_table() {
  return {kStatColumns,
          {{Value("BREAKOUT"), Value("5d"), Value(120), Value(55.8), Value(1.23), Value(-0.5), Value(1.8),
            Value(4.5), Value(-3.2), Value("VALID")}}};
}

}  // namespace

// East Asian wide and fullwidth characters and emoji count as two columns; halfwidth, ambiguous,
// combining and variation-selector code points count as one. A non-string is measured by its
// printed text, so 12.5 is 4, null is "None" (4) and true is 4.
TEST(RadarDigestWidth, CountsWideCodePointsAsTwo) {
  struct Case {
    Value v;
    std::int64_t width;
  };
  const std::vector<Case> cases{
      {Value(""), 0},          {Value("周期"), 4},
      {Value("平均MFE"), 7},   {Value("⚠️ "), 3},  // warning sign, variation selector, space
      {Value("📊"), 2},        {Value("Ａ"), 2},    // fullwidth Latin
      {Value("ｱ"), 1},         {Value("±"), 1},     // halfwidth, ambiguous
      {Value("e\u0301"), 2},   // a combining mark still takes a column
      {Value(12.5), 4},        {Value(nullptr), 4},  // "None"
      {Value(true), 4},        {Value(7), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(rd::str_display_width(c.v), c.width) << c.v.dump();
  EXPECT_EQ(rd::str_display_width("信度标签"), 8);
}

TEST(RadarDigestWidth, PadsToDisplayColumns) {
  struct Case {
    Value v;
    std::int64_t width;
    const char* align;
    std::string expected;
  };
  // Centring puts the odd spare column on the right: "abc" in 6 leaves 3, split 1 left and 2
  // right. A width at or below the text's width, negative included, returns the text unchanged.
  const std::vector<Case> cases{
      {Value("周期"), 8, "^", "  周期  "},
      {Value("abc"), 6, "^", " abc  "},  // odd remainder goes right
      {Value("样本数"), 8, ">", "  样本数"},
      {Value("ab"), 5, "<", "ab   "},
      {Value("ab"), 5, "x", "ab   "},  // any other code pads on the right
      {Value("toolong"), 3, ">", "toolong"},
      {Value("ab"), -4, "^", "ab"},
      {Value(nullptr), 6, ">", "  None"},
      {Value(12.5), 6, "<", "12.5  "},
  };
  for (const auto& c : cases) EXPECT_EQ(rd::pad_str(c.v, c.width, c.align), c.expected) << c.v.dump();
  // With no alignment given the text is padded on the right.
  EXPECT_EQ(rd::pad_str("x", 3), "x  ");
}

TEST(RadarDigestAscii, HeaderAndRowByteForByte) {
  const auto lines = split_lines(rd::format_ascii_summary_table(one_row_table(), "radar_state"));
  // Eight lines for one row: '=' rule, title, '=' rule, header, '-' rule, the row, '-' rule, '='
  // rule.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], std::string(142, '='));
  EXPECT_EQ(lines[1], "📊 机会雷达统计汇总");
  EXPECT_EQ(lines[2], std::string(142, '='));
  // The ten column widths are 22, 8, 8, 10, 12, 12, 10, 10, 10 and 20 (122 in all). radar_state
  // and sample_tag are left-aligned, horizon centred and the rest right-aligned, with two spaces
  // between columns.
  const std::string header = "radar_state" + sp(11) + "  " + "  周期  " + "  " + sp(2) + "样本数" + "  " +
                             sp(6) + "胜率" + "  " + sp(4) + "平均收益" + "  " + sp(4) + "中位收益" + "  " +
                             sp(4) + "盈亏比" + "  " + sp(3) + "平均MFE" + "  " + sp(3) + "平均MAE" + "  " +
                             "信度标签" + sp(12);
  EXPECT_EQ(lines[3], header);
  EXPECT_EQ(lines[4], std::string(142, '-'));
  // The count gains "个", the win rate one decimal and "%", returns and excursions a sign, two
  // decimals and "%", and the ratio two decimals with no sign.
  const std::string row = "BREAKOUT" + sp(14) + "  " + "   5d   " + "  " + sp(3) + "120个" + "  " + sp(5) +
                          "55.8%" + "  " + sp(6) + "+1.23%" + "  " + sp(6) + "-0.50%" + "  " + sp(6) + "1.80" +
                          "  " + sp(4) + "+4.50%" + "  " + sp(4) + "-3.20%" + "  " + "VALID" + sp(15);
  EXPECT_EQ(lines[5], row);
  EXPECT_EQ(lines[6], std::string(142, '-'));
  EXPECT_EQ(lines[7], std::string(142, '='));
  // 122 columns plus nine 2-space gaps give 140. The rules are 142 because they count one gap per
  // column (122 + 10 × 2).
  EXPECT_EQ(rd::str_display_width(lines[3]), 140);
  EXPECT_EQ(rd::str_display_width(lines[5]), 140);
}

// No rows, no columns or a default table each collapse to one warning line built from the title
// argument.
TEST(RadarDigestAscii, EmptyOrAbsentTableGivesWarningLine) {
  static const rd::SummaryTable kNoTable{};
  const rd::SummaryTable no_rows{kStatColumns, {}};
  const rd::SummaryTable no_columns{{}, {{}}};
  for (const rd::SummaryTable* t : {&no_rows, &no_columns, &kNoTable})
    EXPECT_EQ(rd::format_ascii_summary_table(*t, "radar_state", "按状态"), "⚠️ 按状态 无有效数据");
}

// Absent columns take their defaults: horizon "-", count 0个, win rate 0.0%, returns +0.00% and tag
// "-". A null ratio prints "-".
TEST(RadarDigestAscii, MissingValuesTakeTheirDefaults) {
  rd::SummaryTable t{{"radar_state", "profit_loss_ratio"},
                     {{Value("A"), Value(nullptr)}, {Value("B"), Value(std::nan(""))}}};
  const auto lines = split_lines(rd::format_ascii_summary_table(t, "radar_state"));
  // Two rows add a line, giving nine.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[5], "A" + sp(21) + "  " + "   -    " + "  " + sp(5) + "0个" + "  " + sp(6) + "0.0%" + "  " +
                          sp(6) + "+0.00%" + "  " + sp(6) + "+0.00%" + "  " + sp(9) + "-" + "  " + sp(4) +
                          "+0.00%" + "  " + sp(4) + "+0.00%" + "  " + "-" + sp(19));
  // A NaN ratio is a number: it goes through the decimal format.
  EXPECT_NE(lines[6].find(sp(7) + "nan  "), std::string::npos) << lines[6];
}

// A 15-letter prefix plus five wide characters measures 25 columns. The cell is not cut: its line
// grows by 25 − 22 = 3 to 143, and the other lines stay at 140.
TEST(RadarDigestAscii, WideCellShiftsOnlyItsOwnLine) {
  auto t = one_row_table();
  t.rows.push_back(t.rows[0]);
  t.rows[1][0] = Value(std::string(15, 'x') + "超长状态名");  // 25 columns in a 22-column cell
  const auto lines = split_lines(rd::format_ascii_summary_table(t, "radar_state"));
  EXPECT_EQ(rd::str_display_width(lines[5]), 140);
  EXPECT_EQ(rd::str_display_width(lines[6]), 143);
  // The 40 bytes are 15 ASCII letters, 15 UTF-8 bytes for the five wide characters, the 2-space
  // gap and the 8-column horizon cell.
  EXPECT_EQ(lines[6].substr(0, 30 + 10), std::string(15, 'x') + "超长状态名" + "  " + "   5d   ");
}

TEST(RadarDigestAscii, DimensionNamedLikeALayoutKeySharesItsWidth) {
  rd::SummaryTable t{{"horizon", "sample_count"}, {{Value("5d"), Value(3)}}};
  const auto lines = split_lines(rd::format_ascii_summary_table(t, "horizon", "T"));
  // With horizon as the dimension, radar_state's 22 columns and its gap leave the rule, giving
  // 118. The dimension column is still printed at 8 columns and is followed by the 周期 column.
  EXPECT_EQ(lines[0].size(), 142u - 24u);  // nine width entries, the dimension one at 8
  EXPECT_EQ(lines[3].substr(0, 8 + 2 + 10), "horizon " + std::string("  ") + "  周期  ");
  EXPECT_EQ(lines[5].substr(0, 8 + 2 + 8), "5d      " + std::string("  ") + "   5d   ");
}

// Text in a numeric column raises ValueError. A null win rate raises TypeError even though an
// absent win_rate column defaults to 0.0%.
TEST(RadarDigestAscii, NumberCellThatIsTextIsRefused) {
  rd::SummaryTable t{{"radar_state", "win_rate"}, {{Value("A"), Value("high")}}};
  EXPECT_THROW(rd::format_ascii_summary_table(t, "radar_state"), velora::ValueError);
  t.rows[0][1] = Value(nullptr);
  EXPECT_THROW(rd::format_ascii_summary_table(t, "radar_state"), velora::TypeError);
}

// Counts below 20 (negatives included) are insufficient, 20 to 49 are low and 50 or more are
// valid.
TEST(RadarDigestTags, SampleTagBounds) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {-3, "INSUFFICIENT_SAMPLE"}, {0, "INSUFFICIENT_SAMPLE"}, {19, "INSUFFICIENT_SAMPLE"},
      {20, "LOW_SAMPLE"},          {49, "LOW_SAMPLE"},          {50, "VALID"}};
  for (const auto& [n, tag] : cases) EXPECT_EQ(rd::get_sample_tag(n), tag) << n;
}

// Each bin includes its lower bound and excludes its upper one, so 1.99 stays low and 2.0 moves
// up. NaN gives no bin.
TEST(RadarDigestTags, ScoreBinsAtTheirBounds) {
  const std::vector<std::pair<double, std::string>> cases{
      {-0.5, "<0.0 (超跌待修)"},      {0.0, "0.0~2.0 (弱势筑底)"},   {1.99, "0.0~2.0 (弱势筑底)"},
      {2.0, "2.0~4.0 (中性观察)"},    {5.99, "4.0~6.0 (右侧发力)"},  {6.0, ">=6.0 (强势主升)"},
      {9.0, ">=6.0 (强势主升)"}};
  for (const auto& [score, label] : cases) EXPECT_EQ(rd::_get_score_bin(score), label) << score;
  EXPECT_EQ(rd::_get_score_bin(std::nan("")), std::nullopt);
}

// In CSV, cells holding commas or quotes are quoted with inner quotes doubled. Doubles keep ".0",
// NaN prints "nan", bools print "False"/"True", null is empty and objects print as compact JSON.
// In Markdown, '|' is escaped as "\|" and the last row has no trailing newline.
TEST(RadarDigestWriters, CsvAndMarkdownCells) {
  const rd::SummaryTable t{{"name", "x", "n", "flag", "none", "map"},
                           {{Value("a,b"), Value(2.0), Value(3), Value(false), Value(nullptr),
                             Value::parse(R"({"k":1})")},
                            {Value("p|q"), Value(std::nan("")), Value(-1), Value(true), Value(0.1),
                             Value(nullptr)}}};
  EXPECT_EQ(rd::to_csv(t, true),
            "\xEF\xBB\xBF" "name,x,n,flag,none,map\n\"a,b\",2.0,3,False,,\"{\"\"k\"\":1}\"\np|q,nan,-1,True,0.1,\n");
  // Passing false omits the UTF-8 byte-order mark, so the text starts at the header.
  EXPECT_EQ(rd::to_csv(t, false).substr(0, 4), "name");
  EXPECT_EQ(rd::to_markdown(t),
            "| name | x | n | flag | none | map |\n| --- | --- | --- | --- | --- | --- |\n"
            "| a,b | 2.0 | 3 | False |  | {\"k\":1} |\n| p\\|q | nan | -1 | True | 0.1 |  |");
}

}  // namespace radar_digest_table_test
