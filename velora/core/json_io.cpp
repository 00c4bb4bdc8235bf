/*
 * Writes Values as JSON text through its own recursive walk, and reads JSON text and files into
 * Values through the nlohmann parser. dump calls append, which lays out maps and lists itself,
 * hands strings and other scalars to the library's own dump, and prints reals through shortest.
 * parse and read_file share parse_text, which runs the library's DOM builder wrapped in a depth
 * counter and turns each library failure into a ValueError prefixed by its caller's description.
 */
#include "velora/core/json_io.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "velora/core/error.hpp"
#include "velora/core/files.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"

namespace velora::json_io {

namespace {

// A negative indent means compact output with no line breaks at all; with indent 2 at level 3 this
// adds a newline and 6 spaces.
void newline(std::string& out, int indent, int level) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

// Dumped with indent -1 as a single string; the replace handler substitutes U+FFFD for bytes that
// are not UTF-8 instead of throwing.
void append_string(std::string& out, const std::string& s) {
  // nlohmann's escaping, without \u escapes for non-ASCII text.
  out += Value(s).dump(-1, ' ', false, Value::error_handler_t::replace);
}

void append(std::string& out, const Value& v, int indent, int level) {
  // Compact output puts a space after each comma; indented output ends the line at the comma and
  // starts the next item on a fresh line, so [1, "a"] becomes three indented lines at indent 2.
  const char* item_sep = indent < 0 ? ", " : ",";
  switch (v.type()) {
    case Value::value_t::object: {
      // Empty containers print as {} or [] on one line even when indented, rather than as a
      // bracket pair split over two lines.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // Keys come out in the Value's own iteration order; the tests show insertion order is kept.
      for (const auto& [key, item] : v.items()) {
        if (!first) out += item_sep;
        first = false;
        // Each item starts one level deeper; the newline after the loop brings the closing brace
        // back to the parent's level.
        newline(out, indent, level + 1);
        append_string(out, key);
        out += ": ";
        append(out, item, indent, level + 1);
      }
      newline(out, indent, level);
      out.push_back('}');
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        newline(out, indent, level + 1);
        append(out, item, indent, level + 1);
      }
      newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case Value::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // NaN and infinities have no JSON form, so they become null; finite reals go through
      // shortest, which keeps 25.0 as a real rather than 25.
      out += std::isfinite(d) ? shortest(d) : "null";
      return;
    }
    default:
      // null, bool, integers (and binary, which the library never builds).
      out += v.dump(-1, ' ', false, Value::error_handler_t::replace);
      return;
  }
}

std::string errno_text() { return std::strerror(errno); }

// The library's own reader, refusing lists and maps nested deeper than kMaxDepth: copying,
// comparing and writing a value recurse once per level, so an unbounded document could
// overflow the stack of whatever handles it later.
class BoundedReader : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;
  // The true argument makes the library throw on malformed input; what_ is held by reference, so
  // the description must outlive the reader, as it does inside parse_text.
  BoundedReader(Value& root, const std::string& what) : Base(root, true), what_(what) {}
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() {
    // Closing decrements, so depth follows only the current path and siblings at one level never
    // add up.
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  // Counted at each opening bracket before the library builds the container: with kMaxDepth 512,
  // the 512th nested opener is accepted and the 513th throws.
  bool enter() {
    if (++depth_ > kMaxDepth)
      throw ValueError(what_ + ": lists and maps nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return true;
  }
  const std::string& what_;
  int depth_ = 0;
};

// Every failure of the JSON library while reading (malformed text, a number beyond the
// double range, ...) is the caller's bad input: a ValueError with `what` before the reason.
Value parse_text(std::string_view text, const std::string& what) {
  Value out;
  try {
    BoundedReader reader(out, what);
    Value::sax_parse(text.begin(), text.end(), &reader);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(what + ": " + e.what());
  }
  return out;
}

}  // namespace

std::string dump(const Value& value, int indent) {
  std::string out;
  append(out, value, indent, 0);
  return out;
}

Value parse(std::string_view text) { return parse_text(text, "invalid JSON"); }

void write_file(const std::filesystem::path& path, const Value& value, int indent) {
  // The path is checked before any text is made or any file opened; the tests expect a ValueError
  // for a path holding a NUL.
  files::check_path(path);
  const std::string text = dump(value, indent);
  // Binary mode keeps the bytes exactly as made, and trunc drops whatever the file held before.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw OSError("cannot open '" + path.string() + "' for writing: " + errno_text());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // close() flushes the buffer, so a failure while writing shows up in the state checked on the
  // next line.
  out.close();
  if (!out) throw OSError("cannot write '" + path.string() + "': " + errno_text());
}

Value read_file(const std::filesystem::path& path) {
  files::check_path(path);
  std::error_code ec;
  // The error_code overloads report failure through ec instead of throwing; a path that cannot be
  // checked reads as not existing here.
  if (!std::filesystem::exists(path, ec))
    throw FileNotFoundError("No such file or directory: '" + path.string() + "'");
  if (std::filesystem::is_directory(path, ec))
    throw OSError("Is a directory: '" + path.string() + "'");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("cannot open '" + path.string() + "': " + errno_text());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() is checked, since reaching the end of the file after the last byte is expected.
  if (in.bad()) throw OSError("cannot read '" + path.string() + "': " + errno_text());
  // The path goes into the description, so every parse failure names the file.
  return parse_text(text, "invalid JSON in '" + path.string() + "'");
}

}  // namespace velora::json_io
