#pragma once
// Safe YAML reading into a Value: plain maps, lists and scalars only.
#include <filesystem>
#include <string_view>

#include "velora/core/value.hpp"

namespace velora::yaml {

struct Limits {
  int max_depth = 64;               // nesting of maps and lists
  std::size_t max_alias_nodes = 100000;  // nodes produced through alias expansion, in total
};

// Parses the first document of the text. An empty document is null.
// Scalars: plain null/~ -> null, true/false (and True/TRUE...) -> bool, integers -> int,
// reals (incl. .inf/.nan) -> double, everything else text; quoted scalars are always text;
// a plain scalar of digits with a leading zero (000300) stays text. Tags construct nothing:
// a tagged node is read as its plain value. Keys keep document order. Malformed YAML is a
// ValueError with the parser's message and position.
Value load(std::string_view text, const Limits& limits = {});

// Reads a UTF-8 file; a missing file is a FileNotFoundError naming the path.
Value load_file(const std::filesystem::path& path, const Limits& limits = {});

}  // namespace velora::yaml
