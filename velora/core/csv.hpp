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

// Parses CSV text. A leading UTF-8 BOM is dropped; "\r\n" and "\n" both end a line;
// quoted cells may hold commas, quotes ("") and line breaks; blank lines are skipped.
// Rows keep their own cell count.
Table parse(std::string_view text);

// Reads a file; a missing file is a FileNotFoundError naming the path.
Table read_file(const std::filesystem::path& path);

// One cell as written: quoted when it holds a comma, quote, CR or LF, or starts/ends with a space.
std::string quote(std::string_view cell);

// One line of cells joined by commas, without the line ending.
std::string format_row(const std::vector<std::string>& cells);

struct WriteOptions {
  bool bom = false;             // write a UTF-8 byte-order mark first
  std::string line_end = "\n";
};

std::string format(const Table& table, const WriteOptions& options = {});

// Writes the table; the parent directory must exist. Errors are OSError naming the path.
void write_file(const std::filesystem::path& path, const Table& table, const WriteOptions& options = {});

}  // namespace velora::csv
