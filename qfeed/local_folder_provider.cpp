/*
 * Serves market data from files under one folder. Daily bars come from bars/<symbol>.csv, scaled
 * by an optional per-symbol multiplier from volume_units.csv. The fund list and scales come from
 * etf_list.csv, the batch tables from premiums.csv and quotes.csv, and the profile texts from
 * profiles/<category>.yaml. Every CSV read goes through read_text, then table_of, then
 * column_names, and columns are then found by their trimmed lower-case header. A missing or
 * malformed file becomes a QFeedFetchError naming the file; a refused category is a
 * QFeedParamError. Each call rereads its files.
 */
#include "qfeed/local_folder_provider.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "qfeed/errors.hpp"
#include "velora/core/csv.hpp"
#include "velora/core/error.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"

namespace qfeed {
namespace fs = std::filesystem;
namespace {

// Reads the whole file in binary mode, using a seek to the end to learn its size, and an empty
// file gives empty text. A failed open and a short or bad read both become fetch errors, with
// `what` naming the kind of file.
std::string read_text(const fs::path& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw QFeedFetchError("qfeed: cannot open " + std::string(what) + " " + path.string());
  std::string text;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  // tellg gives -1 on failure, and size > 0 rules out both that case and an empty file before the
  // buffer is resized.
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size));
    in.seekg(0, std::ios::beg);
    in.read(text.data(), size);
  }
  // gcount must equal the size asked for, so a file that shrank between tellg and read is reported
  // as unreadable.
  if (in.bad() || (size > 0 && in.gcount() != size)) {
    throw QFeedFetchError("qfeed: cannot read " + std::string(what) + " " + path.string());
  }
  return text;
}

// Uses the error_code overload, so a path that cannot be examined counts as "no file" instead of
// throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// For example, " Close " becomes "close".
std::string normalized_header(std::string_view h) {
  while (!h.empty() && std::isspace(static_cast<unsigned char>(h.front()))) h.remove_prefix(1);
  while (!h.empty() && std::isspace(static_cast<unsigned char>(h.back()))) h.remove_suffix(1);
  std::string out(h);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The cells of a data file's text. Text that is not CSV (a quote never closed) makes the
// file unreadable: a fetch error naming it, as for every other broken file.
velora::csv::Table table_of(std::string_view text, std::string_view origin) {
  try {
    return velora::csv::parse(text);
  } catch (const velora::ValueError& e) {
    // Only the parser's ValueError is converted. Its message is kept after the origin, so the
    // error names the file.
    throw QFeedFetchError("qfeed: " + std::string(origin) + ": " + e.what());
  }
}

// The header's names as columns are looked up (trimmed, lower case). Two columns of one
// name are a broken file: which of them holds the data would be a guess.
std::vector<std::string> column_names(const velora::csv::Table& table, std::string_view origin) {
  std::vector<std::string> names;
  names.reserve(table.header.size());
  for (const auto& h : table.header) names.push_back(normalized_header(h));
  // The repeat check runs after normalizing, so "Close" and " close" count as the same column.
  if (const std::string* repeat = velora::csv::first_repeat(names)) {
    throw QFeedFetchError("qfeed: " + std::string(origin) + " has the column '" + *repeat + "' twice");
  }
  return names;
}

// Returns -1 when the name is absent. Callers test for < 0 before casting to size_t.
int find_column(const std::vector<std::string>& names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// Category names become file names: the same character rule as symbols.
void check_category(std::string_view category) {
  // Rejects an empty name, a leading dot, and any character other than std::isalnum ones, '.', '_'
  // and '-'. This keeps '/' and spaces out of the path; for example, "../README" fails on its
  // first character.
  const bool ok = !category.empty() && category.front() != '.' &&
                  std::all_of(category.begin(), category.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
                  });
  if (!ok) throw QFeedParamError("qfeed: refused profile category '" + std::string(category) + "'");
}

// The rows of a batch table file whose trimmed code is requested, as a table on row
// numbers: "code" as text, every other column numbers when each kept cell is one or empty
// (NaN), else its text. No file: no table.
std::optional<velora::Frame> batch_table(const fs::path& file, const std::vector<std::string>& codes) {
  // A missing table file is an empty answer and not an error.
  if (!regular_file(file)) return std::nullopt;
  const auto table = table_of(read_text(file, "table"), file.string());
  const auto names = column_names(table, file.string());
  const int code_col = find_column(names, "code");
  const std::set<std::string, std::less<>> wanted(codes.begin(), codes.end());

  std::vector<const std::vector<std::string>*> rows;
  for (const auto& row : table.rows) {
    // Without a code column no row can be matched, so every row is kept.
    if (code_col >= 0) {
      const auto c = static_cast<std::size_t>(code_col);
      // Rows too short to reach the code cell are dropped. Rows that repeat a requested code are
      // all kept, one output row each.
      if (row.size() <= c || !wanted.contains(velora::text::strip(row[c]))) continue;
    }
    rows.push_back(&row);
  }

  // Rows are numbered 0 to n-1 in file order, not indexed by code.
  velora::Frame out(velora::Index::range(rows.size()));
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::vector<std::string> cells;
    cells.reserve(rows.size());
    // Cells past the end of a short row read as empty, which becomes NaN in a numeric column.
    for (const auto* row : rows) cells.push_back(c < row->size() ? (*row)[c] : std::string());
    std::vector<double> numbers(cells.size());
    // The code column always stays text, so a code such as "510300" is never turned into a number.
    bool numeric = static_cast<int>(c) != code_col;
    for (std::size_t r = 0; numeric && r < cells.size(); ++r) {
      if (velora::text::strip(cells[r]).empty()) {
        numbers[r] = std::numeric_limits<double>::quiet_NaN();
      } else if (!velora::csv::parse_double(cells[r], numbers[r])) {
        numeric = false;
      }
    }
    if (numeric) {
      out.set(names[c], std::move(numbers));
    } else {
      out.set_text(names[c], std::move(cells));
    }
  }
  return out;
}

// A price, volume or amount that no market can have (infinite, out of a double's range,
// below zero) says nothing about the day: it reads as missing, as an empty cell does.
double usable_amount(double v) {
  return std::isfinite(v) && v >= 0.0 ? v : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

LocalFolderProvider::LocalFolderProvider(fs::path folder) : folder_(std::move(folder)) {}

// Only date and the five price and volume columns are required; amount is read when its header
// exists. A row's date is parsed before the range check, so an unreadable date anywhere fails the
// file. An unreadable number fails it only inside the range.
Bars LocalFolderProvider::parse_bars(std::string_view csv_text, const DateRange& range,
                                     std::string_view origin, double volume_multiplier) {
  const std::string where(origin);
  const velora::csv::Table table = table_of(csv_text, where);
  const auto names = column_names(table, where);
  const int date_col = find_column(names, "date");
  if (date_col < 0) throw QFeedFetchError("qfeed: " + where + " has no 'date' column");
  static constexpr std::string_view kRequired[] = {"open", "high", "low", "close", "volume"};
  // Slots 0 to 4 hold the required columns. Slot 5 holds amount, or -1 when the file has none.
  int cols[6];
  for (std::size_t i = 0; i < 5; ++i) {
    cols[i] = find_column(names, kRequired[i]);
    if (cols[i] < 0) {
      throw QFeedFetchError("qfeed: " + where + " has no '" + std::string(kRequired[i]) + "' column");
    }
  }
  cols[5] = find_column(names, "amount");
  const bool with_amount = cols[5] >= 0;
  // A missing amount adds -1, which never wins the max. Every row must reach the rightmost column
  // actually used.
  const int last_col = std::max({date_col, cols[0], cols[1], cols[2], cols[3], cols[4], cols[5]});

  Bars bars;
  std::vector<double>* outs[6] = {&bars.open, &bars.high, &bars.low, &bars.close, &bars.volume, &bars.amount};
  const std::size_t ncols = with_amount ? 6 : 5;
  bool ascending = true;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    const std::string line = std::to_string(r + 2);  // header is line 1
    if (row.size() <= static_cast<std::size_t>(last_col)) {
      throw QFeedFetchError("qfeed: " + where + " line " + line + " has too few cells");
    }
    const auto t = velora::time::parse_general_date(row[static_cast<std::size_t>(date_col)]);
    if (!t) {
      throw QFeedFetchError("qfeed: " + where + " line " + line + " has an unreadable date '" +
                            row[static_cast<std::size_t>(date_col)] + "'");
    }
    if (!range.contains(*t)) continue;
    for (std::size_t c = 0; c < ncols; ++c) {
      double v = 0.0;
      if (!velora::csv::parse_double(row[static_cast<std::size_t>(cols[c])], v)) {
        throw QFeedFetchError("qfeed: " + where + " line " + line + " has an unreadable number '" +
                              row[static_cast<std::size_t>(cols[c])] + "'");
      }
      // Each number passes through usable_amount, so negative or infinite prices and volumes
      // become NaN instead of errors.
      outs[c]->push_back(usable_amount(v));
    }
    // Out-of-order rows are only flagged here, and a single sort happens after the loop. The <=
    // also flags two equal times.
    if (!bars.dates.empty() && *t <= bars.dates.back()) ascending = false;
    bars.dates.push_back(*t);
  }

  // Sorts a permutation of row positions by date and applies it to the dates and every column.
  // stable_sort keeps file order among equal times, and permute leaves an empty amount column
  // alone.
  if (!ascending) {
    std::vector<std::size_t> order(bars.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return bars.dates[a] < bars.dates[b]; });
    auto permute = [&](auto& v) {
      if (v.empty()) return;
      std::remove_reference_t<decltype(v)> sorted;
      sorted.reserve(v.size());
      for (std::size_t i : order) sorted.push_back(v[i]);
      v = std::move(sorted);
    };
    permute(bars.dates);
    for (auto* out : outs) permute(*out);
  }
  // After sorting, any repeats are neighbours. Comparing the days catches two rows on one day even
  // when their times differ.
  for (std::size_t i = 1; i < bars.size(); ++i) {
    if (velora::time::floor_day(bars.dates[i]) == velora::time::floor_day(bars.dates[i - 1])) {
      throw QFeedFetchError("qfeed: " + where + " holds the date " +
                            velora::time::format_date(bars.dates[i]) + " twice");
    }
  }
  // The product is checked again because it can leave the finite range. For example, a volume of
  // 1e308 times 100 is infinite and becomes NaN.
  if (volume_multiplier != 1.0) {
    // A product too large for a double is as unusable as an infinite cell.
    for (double& v : bars.volume) v = usable_amount(v * volume_multiplier);
  }
  return bars;
}

Bars LocalFolderProvider::daily_bars(const Symbol& symbol, const DateRange& range) {
  const std::string name = symbol.text();
  // The file is named by the canonical symbol text.
  const fs::path file = folder_ / "bars" / (name + ".csv");
  if (!regular_file(file)) {
    throw QFeedFetchError("qfeed: no daily bars for " + name + " in " + folder_.string());
  }

  double multiplier = 1.0;
  // volume_units.csv is optional; without it the multiplier stays 1.0.
  if (const fs::path units = folder_ / "volume_units.csv"; regular_file(units)) {
    const auto table = table_of(read_text(units, "volume units"), units.string());
    const auto names = column_names(table, units.string());
    const int sym_col = find_column(names, "symbol");
    const int mul_col = find_column(names, "multiplier");
    if (sym_col < 0 || mul_col < 0) {
      throw QFeedFetchError("qfeed: " + units.string() + " needs the columns symbol,multiplier");
    }
    // Rows too short to reach both columns are skipped. The symbol cell must equal the canonical
    // text exactly, without trimming. When the symbol appears on several rows, the last valid row
    // wins, but a bad one fails the fetch as soon as it is reached.
    for (const auto& row : table.rows) {
      if (row.size() <= static_cast<std::size_t>(std::max(sym_col, mul_col))) continue;
      if (row[static_cast<std::size_t>(sym_col)] != name) continue;
      // A NaN, a zero or a negative multiplier all fail the > 0 test.
      if (!velora::csv::parse_double(row[static_cast<std::size_t>(mul_col)], multiplier) ||
          !std::isfinite(multiplier) || !(multiplier > 0.0)) {
        throw QFeedFetchError("qfeed: " + units.string() + " has a bad multiplier for " + name);
      }
    }
  }
  return parse_bars(read_text(file, "bar file"), range, file.string(), multiplier);
}

// Unlike etf_scales, a short row or an unreadable scale fails the whole list, and the code and
// name cells are kept untrimmed.
std::vector<EtfInfo> LocalFolderProvider::etf_list() {
  const fs::path file = folder_ / "etf_list.csv";
  if (!regular_file(file)) throw QFeedFetchError("qfeed: no ETF list in " + folder_.string());
  const auto table = table_of(read_text(file, "ETF list"), file.string());
  const auto names = column_names(table, file.string());
  const int code = find_column(names, "code");
  const int name = find_column(names, "name");
  const int scale = find_column(names, "scale_yi");
  if (code < 0 || name < 0 || scale < 0) {
    throw QFeedFetchError("qfeed: " + file.string() + " needs the columns code,name,scale_yi");
  }
  const auto last = static_cast<std::size_t>(std::max({code, name, scale}));
  std::vector<EtfInfo> out;
  out.reserve(table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    if (row.size() <= last) {
      throw QFeedFetchError("qfeed: " + file.string() + " line " + std::to_string(r + 2) + " has too few cells");
    }
    EtfInfo info{row[static_cast<std::size_t>(code)], row[static_cast<std::size_t>(name)], 0.0};
    if (!velora::csv::parse_double(row[static_cast<std::size_t>(scale)], info.scale_yi)) {
      throw QFeedFetchError("qfeed: " + file.string() + " line " + std::to_string(r + 2) +
                            " has an unreadable scale '" + row[static_cast<std::size_t>(scale)] + "'");
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Only requested codes become keys; a code absent from the file is simply absent from the map. An
// empty scale becomes null, a number becomes a number, and any other cell becomes its raw text. A
// code on two rows keeps the later row's value.
velora::Value LocalFolderProvider::etf_scales(const std::vector<std::string>& codes) {
  const fs::path file = folder_ / "etf_list.csv";
  if (!regular_file(file)) throw QFeedFetchError("qfeed: no ETF list in " + folder_.string());
  const auto table = table_of(read_text(file, "ETF list"), file.string());
  const auto names = column_names(table, file.string());
  const int code = find_column(names, "code");
  const int scale = find_column(names, "scale_yi");
  if (code < 0 || scale < 0) {
    throw QFeedFetchError("qfeed: " + file.string() + " needs the columns code,scale_yi");
  }
  const std::set<std::string, std::less<>> wanted(codes.begin(), codes.end());
  const auto last = static_cast<std::size_t>(std::max(code, scale));
  velora::Value out = velora::Value::object();
  for (const auto& row : table.rows) {
    // Short rows are skipped silently here, where etf_list would fail.
    if (row.size() <= last) continue;
    const std::string key(velora::text::strip(row[static_cast<std::size_t>(code)]));
    if (!wanted.contains(key)) continue;
    const std::string& cell = row[static_cast<std::size_t>(scale)];
    double v = 0.0;
    if (velora::text::strip(cell).empty()) {
      out[key] = nullptr;
    } else if (velora::csv::parse_double(cell, v)) {
      out[key] = v;
    } else {
      out[key] = cell;
    }
  }
  return out;
}

std::optional<velora::Frame> LocalFolderProvider::etf_premiums(const std::vector<std::string>& codes) {
  return batch_table(folder_ / "premiums.csv", codes);
}

std::optional<velora::Frame> LocalFolderProvider::quotes(const std::vector<std::string>& codes) {
  return batch_table(folder_ / "quotes.csv", codes);
}

// The category is checked before it is joined into a path, so a name with '/' or a leading dot
// never reaches the file system.
std::string LocalFolderProvider::etf_profile(std::string_view category) {
  check_category(category);
  const fs::path file = folder_ / "profiles" / (std::string(category) + ".yaml");
  if (!regular_file(file)) {
    throw QFeedFetchError("qfeed: no ETF profile for category '" + std::string(category) + "'");
  }
  return read_text(file, "ETF profile");
}

std::vector<std::string> LocalFolderProvider::etf_profile_categories() {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code ends the loop, so a missing or unreadable profiles folder gives the names
  // gathered so far, which is none if the folder is missing. Only regular .yaml files count, named
  // by their stem: profiles/cn.yaml gives "cn".
  for (fs::directory_iterator it(folder_ / "profiles", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".yaml" && regular_file(p)) out.push_back(p.stem().string());
  }
  // Directory order is unspecified, so the names are sorted here.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qfeed
