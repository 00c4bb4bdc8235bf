/*
 * Provides the summary-table accessors, the CSV and Markdown writers, the sample-tag and score-bin
 * rules, and the terminal table. format_ascii_summary_table takes its widths from kColumns plus
 * one dimension column. It renders each cell through cell_for, with its defaults and number
 * formats, and pads every cell with pad_str. pad_str counts East Asian wide characters as two
 * columns through str_display_width, so the columns line up in a terminal. Number cells go through
 * fixed_cell and signed_fixed, which turn text or null cells into errors.
 */
#include "velora/radar_digest.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "velora/core/csv.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_digest/internal.hpp"

namespace velora::radar_digest {

// ---- summary tables --------------------------------------------------------------------------

int SummaryTable::column(std::string_view name) const {
  // Linear scan; with duplicate column names the first one wins.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

// An unknown column gives nullptr. A row index past the end, or a row shorter than the columns,
// throws std::out_of_range from at().
const Value* SummaryTable::cell(std::size_t row, std::string_view name) const {
  const int c = column(name);
  if (c < 0) return nullptr;
  return &rows.at(row).at(static_cast<std::size_t>(c));
}

bool SummaryTable::operator==(const SummaryTable& other) const {
  // Different column lists, including differing order, make the tables unequal before any cell is
  // looked at.
  if (columns != other.columns || rows.size() != other.rows.size()) return false;
  // Cell by cell so that NaN equals NaN (a copy must compare equal to its original).
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != other.rows[r].size()) return false;
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const Value& a = rows[r][c];
      const Value& b = other.rows[r][c];
      if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) &&
          std::isnan(b.get<double>()))
        continue;
      // The kinds must match too, so an integer cell and a real cell holding the same number count
      // as different.
      if (a.type() != b.type() || a != b) return false;
    }
  }
  return true;
}

// Null becomes the empty text, so CSV and Markdown show an absent value as a blank cell.
std::string cell_text(const Value& v) { return v.is_null() ? std::string() : text_form(v); }

namespace {

std::vector<std::string> row_texts(const std::vector<Value>& row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const Value& v : row) out.push_back(cell_text(v));
  return out;
}

// Each cell is written as " text |" after a leading "|", with a backslash put before every "|"
// inside it. For example, ["a|b", "c"] gives "| a\|b | c |".
std::string markdown_line(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const std::string& c : cells) {
    line += ' ';
    for (char ch : c) {
      if (ch == '|') line += '\\';
      line += ch;
    }
    line += " |";
  }
  return line;
}

}  // namespace

std::string to_csv(const SummaryTable& table, bool bom) {
  csv::Table t;
  t.header = table.columns;
  t.rows.reserve(table.rows.size());
  for (const auto& row : table.rows) t.rows.push_back(row_texts(row));
  // Quoting and the optional byte-order mark are left to csv::format. Only the line end is fixed
  // here.
  return csv::format(t, {.bom = bom, .line_end = "\n"});
}

// The alignment line holds one " --- |" per column. Each row is preceded by "\n", so the text
// never ends with a line break. A table without columns gives just "|\n|".
std::string to_markdown(const SummaryTable& table) {
  std::string out = markdown_line(table.columns);
  out += "\n|";
  for (std::size_t i = 0; i < table.columns.size(); ++i) out += " --- |";
  for (const auto& row : table.rows) {
    out += '\n';
    out += markdown_line(row_texts(row));
  }
  return out;
}

// ---- sample tags and score bins --------------------------------------------------------------

std::string get_sample_tag(std::int64_t sample_count) {
  // Worked bounds: 19 and any negative count give INSUFFICIENT_SAMPLE, 20 and 49 give LOW_SAMPLE,
  // 50 gives VALID.
  if (sample_count < 20) return "INSUFFICIENT_SAMPLE";
  if (sample_count < 50) return "LOW_SAMPLE";
  return "VALID";
}

std::optional<std::string> _get_score_bin(double score) {
  // NaN must be tested first: every comparison below is false for NaN, so it would otherwise fall
  // through to the ">=6.0" bin.
  if (std::isnan(score)) return std::nullopt;
  if (score < 0.0) return "<0.0 (超跌待修)";
  // Each bound goes to the bin above it: exactly 0.0 is "0.0~2.0", and exactly 2.0 is "2.0~4.0".
  if (score < 2.0) return "0.0~2.0 (弱势筑底)";
  if (score < 4.0) return "2.0~4.0 (中性观察)";
  if (score < 6.0) return "4.0~6.0 (右侧发力)";
  return ">=6.0 (强势主升)";
}

// ---- display width and the terminal table ----------------------------------------------------

std::int64_t str_display_width(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int64_t width = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves i past one code point, or past an ill-formed sequence, and sets c negative in
    // that case.
    U8_NEXT(s, i, length, c);
    // A byte that is not UTF-8 is one column, as a replacement character would be.
    if (c < 0) {
      ++width;
      continue;
    }
    const auto ea = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    // Only Fullwidth and Wide count as two. Ambiguous, narrow, halfwidth and neutral code points
    // count as one, so "胜率" is 4 columns and "MFE" is 3.
    width += (ea == U_EA_FULLWIDTH || ea == U_EA_WIDE) ? 2 : 1;
  }
  return width;
}

std::int64_t str_display_width(const Value& value) {
  // Text is measured on its contents, without quotes. Other kinds are measured on text_form.
  if (value.is_string()) return str_display_width(std::string_view(value.get_ref<const std::string&>()));
  return str_display_width(std::string_view(text_form(value)));
}

std::string pad_str(std::string_view text, std::int64_t target_width, std::string_view align) {
  // The padding is clamped at zero, so text wider than the target is returned whole. For example,
  // "胜率" padded to 10 gets 6 spaces.
  const std::int64_t pad_len = std::max<std::int64_t>(0, target_width - str_display_width(text));
  const auto n = static_cast<std::size_t>(pad_len);
  if (align == ">") return std::string(n, ' ').append(text);
  if (align == "^") {
    // Centring puts the smaller half on the left: 5 spare columns give 2 spaces before and 3
    // after.
    const std::size_t left = n / 2;
    return std::string(left, ' ').append(text).append(n - left, ' ');
  }
  return std::string(text).append(n, ' ');
}

std::string pad_str(const Value& value, std::int64_t target_width, std::string_view align) {
  if (value.is_string()) return pad_str(std::string_view(value.get_ref<const std::string&>()), target_width, align);
  return pad_str(std::string_view(text_form(value)), target_width, align);
}

std::string fixed_cell(const Value& v, int decimals, bool sign) {
  if (v.is_string()) throw ValueError("Unknown format code 'f' for object of type 'str'");
  if (!v.is_number() && !v.is_boolean())
    throw TypeError("unsupported format string passed to " + std::string(type_name(v)) + ".__format__");
  // A flag is formatted as 1.0 or 0.0. Any other number is read as a double.
  return signed_fixed(v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(), decimals, sign);
}

std::string signed_fixed(double x, int decimals, bool sign) {
  std::string s = fixed(x, decimals);
  // fixed() never writes "-nan"; a negative zero keeps its "-", as the host's "+" format does.
  if (sign && s.front() != '-') s.insert(s.begin(), '+');
  return s;
}

namespace {

// Selects the renderer and the default text that cell_for uses for a column.
enum class Cell { text, count, rate, signed_pct, ratio };

struct Column {
  const char* key;         // layout key
  // read differs from key only for plr and tag, whose summary columns are profit_loss_ratio and
  // sample_tag.
  const char* read;        // row column read
  int width;
  const char* header;
  const char* header_align;
  const char* row_align;
  Cell kind;
};

// The nine fixed columns after the dimension column.
constexpr Column kColumns[] = {
    {"horizon", "horizon", 8, "周期", "^", "^", Cell::text},
    {"sample_count", "sample_count", 8, "样本数", ">", ">", Cell::count},
    {"win_rate", "win_rate", 10, "胜率", ">", ">", Cell::rate},
    {"avg_return", "avg_return", 12, "平均收益", ">", ">", Cell::signed_pct},
    {"median_return", "median_return", 12, "中位收益", ">", ">", Cell::signed_pct},
    {"plr", "profit_loss_ratio", 10, "盈亏比", ">", ">", Cell::ratio},
    {"avg_mfe", "avg_mfe", 10, "平均MFE", ">", ">", Cell::signed_pct},
    {"avg_mae", "avg_mae", 10, "平均MAE", ">", ">", Cell::signed_pct},
    {"tag", "sample_tag", 20, "信度标签", "<", "<", Cell::text},
};
// Width of the leading dimension column. It is replaced by a fixed column's width when the
// dimension shares that column's key.
constexpr int kDimWidth = 22;

// Width per layout key, the dimension column first; a dimension named like a later key
// shares that entry, which keeps the first position and takes the later width.
using WidthMap = std::vector<std::pair<std::string, int>>;

// Example: for dim_col "radar_state" the map holds ten entries. Their widths sum to 122, which
// gives total_len 142 once 2 is added per entry in the table writer. For dim_col "horizon" the
// first entry takes width 8 and no separate horizon entry is added.
WidthMap column_widths(std::string_view dim_col) {
  WidthMap w{{std::string(dim_col), kDimWidth}};
  for (const Column& c : kColumns) {
    bool shared = false;
    for (auto& [k, width] : w)
      if (k == c.key) {
        width = c.width;
        shared = true;
      }
    if (!shared) w.emplace_back(c.key, c.width);
  }
  return w;
}

int width_of(const WidthMap& w, std::string_view key) {
  for (const auto& [k, width] : w)
    if (k == key) return width;
  // Zero for a key not in the map. pad_str then adds no padding.
  return 0;
}

std::string cell_for(const Column& c, const Value* v) {
  // A missing column gives the default text: "-", "0个", "0.0%", "+0.00%" or "-". A null ratio also
  // prints "-". A null in a rate or signed column reaches fixed_cell, which raises TypeError.
  // Example values: 6 becomes "6个", 66.7 becomes "66.7%" and 8.83 becomes "+8.83%".
  switch (c.kind) {
    case Cell::text:
      return v ? text_form(*v) : "-";
    case Cell::count:
      return (v ? text_form(*v) : "0") + "个";
    case Cell::rate:
      return (v ? fixed_cell(*v, 1, false) : "0.0") + "%";
    case Cell::signed_pct:
      return (v ? fixed_cell(*v, 2, true) : "+0.00") + "%";
    case Cell::ratio:
      return (!v || v->is_null()) ? "-" : fixed_cell(*v, 2, false);
  }
  return {};
}

}  // namespace

std::string format_ascii_summary_table(const SummaryTable& summary_df, std::string_view dim_col,
                                       std::string_view title) {
  // An empty table skips the layout entirely and returns one line, with the title put inside the
  // warning.
  if (summary_df.empty()) return "⚠️ " + std::string(title) + " 无有效数据";
  const WidthMap w = column_widths(dim_col);
  std::size_t total_len = 0;
  // The rules are as long as all widths plus two per entry. Two covers the two-space separator
  // between cells.
  for (const auto& entry : w) total_len += static_cast<std::size_t>(entry.second) + 2;

  // The dimension header is its column name padded left, followed by the nine fixed Chinese
  // headers with their own alignment.
  std::vector<std::string> header{pad_str(dim_col, width_of(w, dim_col), "<")};
  for (const Column& c : kColumns) header.push_back(pad_str(c.header, width_of(w, c.key), c.header_align));

  // The frame is "=" rule, title, "=" rule, header, "-" rule, then the rows. The "-" and "=" rules
  // close it below.
  std::vector<std::string> lines{std::string(total_len, '='), "📊 " + std::string(title),
                                 std::string(total_len, '='), text::join(header, "  "),
                                 std::string(total_len, '-')};
  for (std::size_t r = 0; r < summary_df.rows.size(); ++r) {
    const Value* dim = summary_df.cell(r, dim_col);
    // A table without the dimension column shows "-" in that position on every row.
    std::vector<std::string> cells{pad_str(dim ? text_form(*dim) : "-", width_of(w, dim_col), "<")};
    for (const Column& c : kColumns)
      cells.push_back(pad_str(cell_for(c, summary_df.cell(r, c.read)), width_of(w, c.key), c.row_align));
    lines.push_back(text::join(cells, "  "));
  }
  lines.emplace_back(total_len, '-');
  lines.emplace_back(total_len, '=');

  std::string out;
  // Lines are joined with "\n" only between them, so the result has no trailing line break.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace velora::radar_digest
