#pragma once
// Text helpers shared by the modules: white-space trimming with the host language's notion of
// white space (pasted codes and names often carry ideographic or no-break spaces), case
// mapping, and the quoted form messages show a caller's text in.
#include <string>
#include <string_view>
#include <vector>

namespace velora::text {

// True for a code point the host language's str.isspace() accepts: Unicode space separators
// and the characters of bidirectional class whitespace, paragraph or segment separator.
bool is_space(char32_t cp);

// s without leading and trailing white space (UTF-8; an invalid byte is not white space).
std::string_view strip(std::string_view s);

// The host language's str.isdigit() / str.isalpha() per code point: decimal and other digits
// (full-width ones too), letters of every script (CJK ideographs count as letters).
bool is_digit(char32_t cp);
bool is_alpha(char32_t cp);
// True when the text is non-empty and every code point passes (invalid UTF-8 fails).
bool all_digits(std::string_view s);
bool all_alpha(std::string_view s);

// Full Unicode case mapping (root locale): "ÜS" -> "üs", the ligature U+FB06 -> "ST".
// Invalid UTF-8 bytes become U+FFFD.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// ASCII letters only; every other byte unchanged (for codes and names that are ASCII by rule).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// The parts with `sep` between them ("" for none).
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The text as the host language writes a text literal: single quotes unless the text holds a
// single quote and no double quote; backslash, the quote and control bytes escaped.
std::string repr(std::string_view s);

}  // namespace velora::text
