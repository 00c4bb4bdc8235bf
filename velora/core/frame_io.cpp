// Text output and CSV reading of frames.
#include <cmath>

#include "velora/core/csv.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"

namespace velora {

namespace {

// NaN becomes an empty string, so a missing double is written as a blank CSV cell.
std::string number_text(double v) { return std::isnan(v) ? std::string() : shortest(v); }

// The row is not bounds-checked here, so callers must keep it below the row count. Text columns,
// and any type the switch does not list, return the stored string.
std::string data_cell(const Frame::Column& c, std::size_t row) {
  switch (c.type()) {
    case ColumnType::Double:
      return number_text(c.doubles()[row]);
    case ColumnType::Int:
      return std::to_string(c.ints()[row]);
    case ColumnType::Text:
      break;
  }
  return c.text()[row];
}

csv::Table as_table(const Frame& f, std::string_view index_name, bool write_index) {
  csv::Table t;
  if (write_index) t.header.emplace_back(index_name);
  for (const auto& c : f.raw_columns()) t.header.push_back(c.name);
  // This is decided once for the whole index, so all labels share one form instead of mixing dates
  // and date-times.
  const bool with_time = f.index().has_time_of_day();
  t.rows.reserve(f.rows());
  for (std::size_t r = 0; r < f.rows(); ++r) {
    std::vector<std::string> cells;
    cells.reserve(t.header.size());
    if (write_index) cells.push_back(f.index().label_text(r, with_time));
    for (const auto& c : f.raw_columns()) cells.push_back(data_cell(c, r));
    t.rows.push_back(std::move(cells));
  }
  return t;
}

// Markdown cells may not hold a raw pipe or line break.
std::string md_cell(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // For "a|b\r\nc" the result is "a\|b  c": the pipe gets a backslash, and CR and LF each become
    // one space.
    if (ch == '|') out += "\\|";
    else if (ch == '\n' || ch == '\r') out += ' ';
    else out += ch;
  }
  return out;
}

// The date column becomes the index, kept in file order. Each other column is numeric when every
// cell parses as a number, and text otherwise. For rows "2024-01-05,1", "not a date,2" and
// "2024-01-04," the index is 2024-01-05, NaT, 2024-01-04 and close is numeric 1, 2, NaN.
Frame from_table(const csv::Table& t, std::string_view date_column) {
  // Repeated header names are refused up front, but names that differ only in case or blanks count
  // as distinct.
  if (const std::string* repeat = csv::first_repeat(t.header))
    throw ValueError("CSV: the column name '" + *repeat + "' appears more than once");
  const int date_col = t.column(date_column);
  if (date_col < 0) throw_missing_column(date_column, t.header);
  const std::size_t width = t.header.size();
  std::vector<Timestamp> ts;
  ts.reserve(t.rows.size());
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    const auto& row = t.rows[r];
    // Longer rows are refused. The reported line adds 2: one for counting from 1 and one for the
    // header. Shorter rows pass, and their missing cells read as empty.
    if (row.size() > width)
      throw ValueError("CSV: expected " + std::to_string(width) + " fields in line " + std::to_string(r + 2) +
                       ", saw " + std::to_string(row.size()));
    const std::string& cell = static_cast<std::size_t>(date_col) < row.size() ? row[date_col] : std::string();
    ts.push_back(time::parse_general_date(cell).value_or(kNaT));
  }
  Frame f{Index(std::move(ts))};
  static const std::string kEmpty;
  for (std::size_t c = 0; c < width; ++c) {
    if (static_cast<int>(c) == date_col) continue;
    std::vector<double> nums(t.rows.size());
    bool numeric = true;
    // One cell that does not parse ends the loop and makes the whole column text.
    for (std::size_t r = 0; r < t.rows.size() && numeric; ++r) {
      const std::string& cell = c < t.rows[r].size() ? t.rows[r][c] : kEmpty;
      numeric = csv::parse_double(cell, nums[r]);
    }
    if (numeric) {
      f.set(t.header[c], std::move(nums));
    } else {
      std::vector<std::string> text(t.rows.size());
      for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (c < t.rows[r].size()) text[r] = t.rows[r][c];
      f.set_text(t.header[c], std::move(text));
    }
  }
  return f;
}

}  // namespace

// The row is checked here because data_cell indexes without a check.
std::string Frame::cell_text(std::size_t row, std::string_view name) const {
  if (row >= rows()) throw IndexError("row " + std::to_string(row) + " is out of bounds");
  return data_cell(column(name), row);
}

std::string Frame::to_csv(std::string_view index_name, bool write_index) const {
  return csv::format(as_table(*this, index_name, write_index));
}

void Frame::to_csv_file(const std::filesystem::path& path, std::string_view index_name, bool write_index) const {
  csv::write_file(path, as_table(*this, index_name, write_index));
}

std::string Frame::to_markdown(std::string_view index_name, bool write_index) const {
  const bool with_time = index_.has_time_of_day();
  std::string out = "|", sep = "|";
  auto cell = [&out](std::string_view text) {
    out.push_back(' ');
    out.append(md_cell(std::string(text)));
    out.append(" |");
  };
  if (write_index) {
    cell(index_name);
    sep.append(":---|");
  }
  for (const auto& c : columns_) {
    cell(c.name);
    // Text columns align left; double and int columns align right.
    sep.append(c.type() == ColumnType::Text ? ":---|" : "---:|");
  }
  out.push_back('\n');
  out.append(sep);
  out.push_back('\n');
  for (std::size_t r = 0; r < rows(); ++r) {
    out.push_back('|');
    if (write_index) cell(index_.label_text(r, with_time));
    for (const auto& c : columns_) {
      // Doubles skip number_text here, so a missing value prints as nan, unlike the blank CSV
      // cell.
      if (c.type() == ColumnType::Double)
        cell(shortest(c.doubles()[r]));
      else
        cell(data_cell(c, r));
    }
    out.push_back('\n');
  }
  return out;
}

Frame Frame::read_csv(const std::filesystem::path& path, std::string_view date_column) {
  // Both readers share from_table, so a file and a string go through the same checks.
  return from_table(csv::read_file(path), date_column);
}

Frame Frame::from_csv_text(std::string_view text, std::string_view date_column) {
  return from_table(csv::parse(text), date_column);
}

}  // namespace velora
