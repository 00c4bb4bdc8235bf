#pragma once
// Safe YAML reading into a Value: plain maps, lists and scalars only.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "velora/core/value.hpp"

namespace velora::yaml {

// Bounds that keep a hostile document from exhausting the stack or memory.
struct Limits {
  int max_depth = 64;               // nesting of maps and lists, aliases expanded
  std::size_t max_alias_nodes = 100000;  // nodes produced through alias expansion, in total
  // Bytes produced through alias expansion, in total: the text of every scalar and key an
  // alias copies plus one per node. A node count alone lets a small document copy a long
  // scalar into a huge value; this bound keeps the expansion to a few times the document
  // (the larger of the floor and the factor times the document's size).
  std::size_t alias_size_floor = std::size_t{1} << 20;
  std::size_t alias_size_factor = 4;
};

// Parses the one document of the text; a stream holding a second document is a ValueError.
// An empty document is null. The text must be UTF-8 (a leading BOM is allowed).
//
// Scalars (YAML 1.1 typing): plain "", ~, null/Null/NULL -> null; true/false, yes/no, on/off
// in lower, Capitalised and UPPER forms -> bool; decimal integers with optional sign and
// underscores, 0x hex and 0b binary -> int (beyond 64 bits the text is kept); forms with a
// dot and an optional signed exponent (1.5, 1., .5, 1.5e+3) and .inf/-.inf/.nan -> double;
// everything else, dates and 9:30-style sexagesimals included, is text. Quoted and block
// scalars are always text. A plain scalar of digits with a leading zero (000300, 002415)
// stays text: fund codes keep their zeros and nothing is read as octal; "0" alone is 0.
//
// Maps keep document order; a repeated key keeps its first place and its last value.
// A key that is not text (1, true, null, 1.5) becomes its source text ("1", "true", ...);
// a map or list as a key is a ValueError. Anchors and aliases work (an alias is a copy);
// merge keys (<<: *base, <<: [*a, *b]) bring in the entries the map does not set itself.
//
// Tags construct nothing. !!str, !!binary and !!timestamp read as text; !!int, !!float,
// !!bool convert the text or fail with a ValueError; !!null is null; !!map, !!set, !!seq,
// !!omap and !!pairs read as the plain map or list. Any other tag (local !foo, language
// tags) is a ValueError.
//
// Errors are ValueErrors: malformed YAML (the parser's problem with line and column),
// text that is not UTF-8, nesting beyond max_depth, alias expansion beyond max_alias_nodes
// or beyond the alias size bound, unknown or self-referring aliases.
Value load(std::string_view text, const Limits& limits = {});

// Reads a UTF-8 file; a missing file is a FileNotFoundError naming the path, another read
// failure an OSError naming it. Parse errors name the path too.
Value load_file(const std::filesystem::path& path, const Limits& limits = {});

}  // namespace velora::yaml
