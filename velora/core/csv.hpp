#pragma once
// CSV reading and writing (UTF-8, RFC 4180 quoting).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velora::csv {

// A parsed CSV document: the first line as header, the rest as rows of text cells.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  // Position of a header name, or -1.
  int column(std::string_view name) const;
};

// Parses CSV text. A UTF-8 BOM at the very start of the text is dropped (one that opens a
// quoted cell is the cell's text); "\r\n" and "\n" (and a lone "\r") end
// a line; quoted cells may hold commas, quotes ("") and line breaks, kept as written; text
// after a closing quote joins the cell; blank lines are skipped. Rows keep their own cell
// count. A quoted cell still open at the end of the text is a ValueError naming its line,
// since the rest of the file would otherwise vanish into one cell.
Table parse(std::string_view text);

// Reads a file; a missing file is a FileNotFoundError naming the path, another read failure
// an OSError naming it.
Table read_file(const std::filesystem::path& path);

// One cell as written: quoted when it holds a comma, quote, CR or LF, starts/ends with a
// space, or starts with U+FEFF (which, unquoted at the start of a file, reads as a BOM).
std::string quote(std::string_view cell);

// One line of cells joined by commas, without the line ending. A row of one empty cell is
// written as "" so that it does not read back as a blank line.
std::string format_row(const std::vector<std::string>& cells);

struct WriteOptions {
  bool bom = false;             // write a UTF-8 byte-order mark first
  std::string line_end = "\n";
};

std::string format(const Table& table, const WriteOptions& options = {});

// Writes the table; the parent directory must exist. Errors are OSError naming the path.
void write_file(const std::filesystem::path& path, const Table& table, const WriteOptions& options = {});

// The first name of the list that appears in it again, or nullptr when all differ. Readers
// that look columns up by name refuse a header with a repeat: which one wins is a guess.
const std::string* first_repeat(const std::vector<std::string>& names);

// A numeric cell: decimal or exponent form, optional sign, surrounding blanks allowed,
// inf/infinity. Empty, "nan", "NaN", "null" and "None" are missing values: out is NaN and
// the result true. Anything else (including trailing text) returns false and leaves out alone.
bool parse_double(std::string_view cell, double& out);

}  // namespace velora::csv
