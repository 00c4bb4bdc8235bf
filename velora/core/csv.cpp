/*
 * Reads and writes CSV text for Table. parse walks the text once with a pointer, taking the first
 * non-blank line as the header and each later non-blank line as a row. quote, format_row and
 * format build text that parse reads back to the same cells. read_file and write_file wrap parse
 * and format with the file helpers and raise the library's error kinds naming the path.
 * first_repeat and parse_double serve readers that look columns up by name and turn cells into
 * numbers.
 */
#include "velora/core/csv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_set>

#include <fast_float/fast_float.h>

#include "velora/core/error.hpp"
#include "velora/core/files.hpp"

namespace velora::csv {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A quote does not end a cell, so a quote inside an unquoted cell stays literal: x"y reads as x"y.
bool ends_cell(char c) { return c == ',' || c == '\n' || c == '\r'; }

// Moves past one line ending at p (CRLF, LF or a lone CR).
const char* skip_line_end(const char* p, const char* end) {
  // A CR takes the LF after it along, so CRLF counts as one line. At the end of the text p comes
  // back unchanged, which lets a last line go without an ending.
  if (p < end && *p == '\r') {
    ++p;
    if (p < end && *p == '\n') ++p;
  } else if (p < end && *p == '\n') {
    ++p;
  }
  return p;
}


}  // namespace

int Table::column(std::string_view name) const {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return static_cast<int>(i);
  }
  return -1;
}

Table parse(std::string_view text) {
  // Only a BOM at the very start is dropped, before any cell is read. One that opens a quoted cell
  // further on, or starts a later line, stays text.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  Table table;
  bool have_header = false;
  std::size_t width = 0;
  // Counts from one and is used only in the unclosed-quote message.
  std::size_t line = 1;
  const char* p = text.data();
  const char* const end = p + text.size();

  while (p < end) {
    // This is checked only at a row's start. A line holding just "" begins with a quote, so it is
    // a row of one empty cell.
    if (*p == '\n' || *p == '\r') {  // blank line
      p = skip_line_end(p, end);
      ++line;
      continue;
    }
    std::vector<std::string> row;
    row.reserve(width);
    for (;;) {
      std::string cell;
      if (p < end && *p == '"') {
        const std::size_t first_line = line;
        ++p;
        for (;;) {
          const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (q == nullptr) {
            throw ValueError("CSV: quoted cell opened on line " + std::to_string(first_line) +
                             " is never closed");
          }
          line += static_cast<std::size_t>(std::count(p, q, '\n'));
          cell.append(p, q);
          p = q + 1;
          if (p < end && *p == '"') {  // "" stands for one quote
            cell.push_back('"');
            ++p;
            continue;
          }
          break;
        }
        // Text between the closing quote and the next comma or line end joins the cell: "ab"cd
        // reads as abcd.
        const char* rest = p;
        while (p < end && !ends_cell(*p)) ++p;
        cell.append(rest, p);
      } else {
        const char* start = p;
        while (p < end && !ends_cell(*p)) ++p;
        cell.assign(start, p);
      }
      row.push_back(std::move(cell));
      // A comma always starts another cell, so a line that is just "," yields a row of two empty
      // cells.
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      break;
    }
    p = skip_line_end(p, end);
    ++line;
    // The first non-blank line becomes the header. width only sizes the reserve of later rows; it
    // never trims or pads them.
    if (!have_header) {
      table.header = std::move(row);
      width = table.header.size();
      have_header = true;
    } else {
      table.rows.push_back(std::move(row));
    }
  }
  return table;
}

Table read_file(const std::filesystem::path& path) { return parse(files::read_text(path)); }

std::string quote(std::string_view cell) {
  // The BOM test looks only at the cell's start, so BOM bytes later in a cell leave it unquoted.
  const bool needs = cell.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!cell.empty() && (cell.front() == ' ' || cell.back() == ' ')) ||
                     cell.substr(0, kBom.size()) == kBom;
  if (!needs) return std::string(cell);
  std::string out;
  out.reserve(cell.size() + 2);
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string format_row(const std::vector<std::string>& cells) {
  if (cells.size() == 1 && cells.front().empty()) return "\"\"";
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += quote(cells[i]);
  }
  return out;
}

std::string format(const Table& table, const WriteOptions& options) {
  std::string out;
  if (options.bom) out += kBom;
  auto put = [&](const std::vector<std::string>& cells) {
    out += format_row(cells);
    out += options.line_end;
  };
  // An empty header writes no line, so a table without one starts with its first row.
  if (!table.header.empty()) put(table.header);
  for (const auto& row : table.rows) put(row);
  return out;
}

void write_file(const std::filesystem::path& path, const Table& table, const WriteOptions& options) {
  files::check_path(path);
  const std::string text = format(table, options);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw OSError("Cannot write " + files::quoted_path(path) + ": " + std::strerror(errno));
  }
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), file);
  // errno is taken before fclose, which may overwrite it. When the write was whole, the reported
  // error comes from fclose instead.
  const int write_err = written == text.size() ? 0 : errno;
  const bool closed = std::fclose(file) == 0;
  if (write_err != 0 || written != text.size() || !closed) {
    const int err = write_err != 0 ? write_err : errno;
    throw OSError("Cannot write " + files::quoted_path(path) + ": " + std::strerror(err));
  }
}

const std::string* first_repeat(const std::vector<std::string>& names) {
  // The set holds views into names, so the returned pointer points into names. The comparison is
  // exact: "a" and "A" differ.
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const auto& name : names) {
    if (!seen.insert(name).second) return &name;
  }
  return nullptr;
}

bool parse_double(std::string_view cell, double& out) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!cell.empty() && blank(cell.front())) cell.remove_prefix(1);
  while (!cell.empty() && blank(cell.back())) cell.remove_suffix(1);
  // After trimming, a cell of only spaces or tabs is empty and so counts as a missing value.
  if (cell.empty() || cell == "nan" || cell == "NaN" || cell == "null" || cell == "None") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const char* first = cell.data();
  const char* const last = first + cell.size();
  // The plus is stripped by hand. A sign or nothing after it fails, so "+", "+-1" and "++1" return
  // false.
  if (*first == '+') {  // from_chars takes no plus sign
    ++first;
    if (first == last || *first == '-' || *first == '+') return false;
  }
  double value = 0.0;
  const auto result = fast_float::from_chars(first, last, value);
  // The number must reach the end of the cell: "1.5x" and "1 2" fail, and out keeps its old value.
  if (result.ec != std::errc() || result.ptr != last) return false;
  out = value;
  return true;
}

}  // namespace velora::csv
