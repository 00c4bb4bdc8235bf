#pragma once
// JSON text and files for Values.
#include <filesystem>
#include <string>
#include <string_view>

#include "velora/core/value.hpp"

namespace velora::json_io {

// JSON text: `indent` spaces per level (a negative indent gives one compact line),
// ", " / ": " separators as usual, non-ASCII text kept as UTF-8, reals in their shortest
// round-trip form ("25.0", "1e+16"), NaN and infinities as null. Bytes that are not
// UTF-8 become U+FFFD.
std::string dump(const Value& value, int indent = 2);

// Lists and maps nested deeper than this are refused by parse and read_file: far above any
// real document, far below what the recursive copy, comparison and writing of a value need.
inline constexpr int kMaxDepth = 512;

// Parses JSON text; malformed text, a number beyond the range of a double, or nesting deeper
// than kMaxDepth is a ValueError.
Value parse(std::string_view text);

// Writes dump(value, indent) to the file, replacing it. The text is made before the file
// is opened, so a value that cannot be written leaves no partial file behind. Failures are
// OSError naming the path.
void write_file(const std::filesystem::path& path, const Value& value, int indent = 2);

// Reads a JSON file: a missing file is a FileNotFoundError, JSON that parse refuses a
// ValueError, both naming the path.
Value read_file(const std::filesystem::path& path);

}  // namespace velora::json_io
