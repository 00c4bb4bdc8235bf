/*
 * Loads one YAML document into a Value. It uses libyaml's event parser and builds the tree itself,
 * so that it can type scalars by its own rules and bound how far aliases expand. load_named feeds
 * each parser event to Builder, which keeps a stack of open lists and maps. deliver passes each
 * finished node to the frame on top of the stack, or makes it the result when the stack is empty.
 * resolve_plain types untagged plain scalars and scalar_value types tagged ones. Each anchor keeps
 * a copy of its node with its count, size and height, and every alias adds these to running totals
 * checked against Limits.
 */
#include "velora/core/yaml.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fast_float/fast_float.h>

#include "velora/core/error.hpp"
#include "velora/core/files.hpp"

namespace velora::yaml {

namespace {

// libyaml delivers standard tags with their handle expanded, so !!int arrives as this prefix
// followed by "int" and is compared as the full string.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ---- scalar typing --------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// from_chars and fast_float both reject underscores, so they are removed before parsing: "1_000"
// becomes "1000".
std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), pred);
}

// An empty plain scalar, such as a map key with nothing after its colon, reads as null.
bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only the lower-case, capitalised and upper-case spellings listed here count as bools. Mixed case
// such as "tRUE" falls through and is typed further on.
std::optional<bool> bool_text(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Digits (underscores allowed, at least one digit) in the given base, with a sign, as a
// 64-bit integer; a magnitude beyond 64 bits gives nothing, and the caller keeps the text.
std::optional<Value> integer_of(bool negative, std::string_view digits, int base) {
  const std::string clean = without_underscores(digits);
  if (clean.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // Parsing into uint64 accepts magnitudes up to 2^64-1 before the sign is applied. The ptr check
  // rejects trailing characters that from_chars leaves unread.
  const auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), magnitude, base);
  if (ec != std::errc() || ptr != clean.data() + clean.size()) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Value(static_cast<std::int64_t>(magnitude));
    }
    // A positive value above the int64 maximum is stored unsigned; for example
    // 18446744073709551615 stays an integer.
    return Value(magnitude);
  }
  // 2^63 is one more than the int64 maximum. It cannot be negated as an int64, so
  // -9223372036854775808 is handled apart from the rest, and any larger negative magnitude gives
  // nothing.
  constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > kMinMagnitude) return std::nullopt;
  if (magnitude == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
  return Value(-static_cast<std::int64_t>(magnitude));
}

// Integer forms: [-+]? then 0b[01_]+, 0x[0-9a-fA-F_]+, 0, or [1-9][0-9_]*. A run of digits
// with a leading zero is accepted only when `leading_zero_decimal` (an explicit !!int tag);
// in a plain scalar it is a code such as 000300 and stays text. Sexagesimal (1:30) is text.
std::optional<Value> integer_text(std::string_view s, bool leading_zero_decimal) {
  bool negative = false;
  // The sign is removed first, so "-0x1F" is accepted and comes out as -31.
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The size test needs at least one character after the prefix. "0x" alone fails the decimal
  // check below and stays text.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b') {
    const auto body = s.substr(2);
    // A body made only of underscores, such as "0b__", passes here but leaves no digits after
    // cleaning, so integer_of returns nothing.
    if (!all_of(body, [](char c) { return c == '0' || c == '1' || c == '_'; })) return std::nullopt;
    return integer_of(negative, body, 2);
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    const auto body = s.substr(2);
    if (!all_of(body, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '_'; })) {
      return std::nullopt;
    }
    return integer_of(negative, body, 16);
  }
  // "0" would fail the leading-zero rule below, so it is taken here. This also covers "-0", which
  // reaches this line as "0".
  if (s == "0") return Value(0);
  if (!all_of(s, [](char c) { return is_digit(c) || c == '_'; })) return std::nullopt;
  // Underscores are allowed inside the number but not at its start, so "_1" stays text.
  if (!is_digit(s.front())) return std::nullopt;
  // A plain "000300" is refused here and also fails plain_float because it has no dot, so it stays
  // the text "000300". Tagged !!int, the same scalar gives 300.
  if (s.front() == '0' && !leading_zero_decimal) return std::nullopt;
  return integer_of(negative, s, 10);
}

double named_float(std::string_view s, bool& matched) {
  // matched is set first and cleared only on the final fall-through. This lets the caller tell a
  // named value apart from the 0.0 returned when nothing matched.
  matched = true;
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // NaN takes no sign: the whole text s is compared, so "-.nan" does not match here.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  matched = false;
  return 0.0;
}

std::optional<double> number_of(std::string_view s) {
  std::string clean = without_underscores(s);
  const char* first = clean.data();
  const char* last = first + clean.size();
  // fast_float does not take a leading '+', so a single '+' is skipped here. A second one, as in
  // "++1", is refused.
  if (first != last && *first == '+') ++first;
  if (first == last || *first == '+') return std::nullopt;
  double value = 0.0;
  const auto result = fast_float::from_chars(first, last, value);
  // The whole cleaned text must be used up. "1.5x" stops short of its end and gives nothing.
  if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
  return value;
}

// Real forms of plain scalars: [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?,
// \.[0-9_]+([eE][-+][0-9]+)?, [-+]?\.inf and \.nan in their three spellings.
std::optional<double> plain_float(std::string_view s) {
  // The shape checks below only decide whether the text is a real; number_of does the conversion.
  // For example "1.5" gives 1.5, "1." gives 1.0 because the fraction may be empty, and "1.0e+5"
  // gives 100000.0. "1e5" has no dot, and "1.0e5" has an exponent without a sign, so both stay
  // text.
  bool named = false;
  const double nv = named_float(s, named);
  if (named) return nv;
  std::string_view body = s;
  // A leading dot takes no sign in this grammar. For a signed text such as "-.5" the sign is
  // removed, the digit check below fails, and the text is kept.
  const bool leading_dot = !body.empty() && body.front() == '.';
  if (!leading_dot && !body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  std::size_t i = 0;
  if (!leading_dot) {
    if (body.empty() || !is_digit(body[0])) return std::nullopt;
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
  }
  if (i >= body.size() || body[i] != '.') return std::nullopt;
  ++i;
  const std::size_t fraction_start = i;
  while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
  // A bare "." has no fraction, so it is refused.
  if (leading_dot && i == fraction_start) return std::nullopt;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
    ++i;
    if (i >= body.size() || (body[i] != '-' && body[i] != '+')) return std::nullopt;
    ++i;
    // Exponent digits may not contain underscores and may not be empty, so "1.0e+" stays text.
    if (i >= body.size() || !all_of(body.substr(i), is_digit)) return std::nullopt;
  }
  return number_of(s);  // "._" and the like fail here and stay text
}

// The value of an untagged plain scalar.
Value resolve_plain(std::string_view s) {
  // Null and bool are tested before numbers. Numbers are tried only when the first character could
  // begin one, so ordinary words skip number parsing. The integer test comes before the real test,
  // so "10" becomes the integer 10 and not 10.0.
  if (is_null_text(s)) return nullptr;
  if (auto b = bool_text(s)) return *b;
  if (!s.empty() && (is_digit(s.front()) || s.front() == '-' || s.front() == '+' || s.front() == '.')) {
    if (auto i = integer_text(s, false)) return std::move(*i);
    if (auto f = plain_float(s)) return *f;
  }
  return std::string(s);
}

// ---- building the tree from parser events -----------------------------------------------

std::string position(const yaml_mark_t& mark) {
  // libyaml marks count from zero, so one is added to each for messages.
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// A copy is kept for each anchor name. A later anchor with the same name replaces the earlier one.
struct Anchor {
  Value value;
  // The source text is kept, so an aliased scalar can still be a map key in its written form.
  std::optional<std::string> scalar_text;  // source text when the node is a scalar
  std::size_t nodes = 1;
  // A scalar's size is its text bytes plus one. A container starts at one and adds the size of
  // each child, keys included, because keys are delivered as nodes too.
  std::size_t size = 1;  // scalar and key bytes plus one per node, as the alias bound counts
  // A scalar has height 0. A container is one higher than its tallest child.
  int height = 0;
};

// A finished node on its way to its parent.
struct Node {
  Value value;
  // This is a borrowed pointer, either to the local text in scalar() or to an anchor's stored
  // copy. It is read only while deliver runs.
  const std::string* scalar_text = nullptr;  // source text of a scalar (for keys)
  // A quoted or tagged "<<" is an ordinary key.
  bool merge_key = false;                    // a plain, untagged <<
  std::size_t nodes = 1;
  std::size_t size = 1;
  int height = 0;
};

// One open list or map. Its counters start at one for the container itself. have_key switches with
// each child, because map children arrive in the order key, value, key, value.
struct Frame {
  bool mapping = false;
  std::string anchor;
  yaml_mark_t start{};
  std::size_t nodes = 1;
  std::size_t size = 1;
  int height = 1;
  Value list;                                        // sequence items
  std::vector<std::pair<std::string, Value>> pairs;  // mapping entries in document order
  // These are applied before pairs in build_map, so the map's own keys override merged ones.
  std::vector<Value> merges;                         // maps brought in by <<, in merge order
  bool have_key = false;
  bool key_is_merge = false;
  yaml_mark_t key_mark{};
  std::string key;
};

// The larger of the floor and the factor times the document size, saturating.
std::size_t alias_size_bound(const Limits& limits, std::size_t document_size) {
  const std::size_t cap = std::numeric_limits<std::size_t>::max();
  // If document_size times the factor would overflow, the result saturates at cap. A factor of
  // zero gives 0, which leaves the floor alone. For example, a factor of 10 and a 1000-byte
  // document give 10000 unless the floor is larger.
  const std::size_t scaled = limits.alias_size_factor != 0 && document_size > cap / limits.alias_size_factor
                                 ? cap
                                 : document_size * limits.alias_size_factor;
  return std::max(limits.alias_size_floor, scaled);
}

class Builder {
 public:
  // The byte bound is computed once from the input length, so the budget for alias expansion grows
  // with the document.
  Builder(const Limits& limits, std::string_view source, std::size_t document_size)
      : limits_(limits), source_(source), max_alias_size_(alias_size_bound(limits, document_size)) {}

  // Returns true once the first document is complete.
  bool on_event(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_END_EVENT:
        return true;
      // An empty stream ends without any document, and result_ stays null.
      case YAML_STREAM_END_EVENT:
        return true;
      case YAML_SCALAR_EVENT:
        scalar(e);
        break;
      case YAML_ALIAS_EVENT:
        alias(e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        open(e, false, e.data.sequence_start.anchor, e.data.sequence_start.tag);
        break;
      case YAML_MAPPING_START_EVENT:
        open(e, true, e.data.mapping_start.anchor, e.data.mapping_start.tag);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        close();
        break;
      // Stream-start and document-start events carry nothing the tree needs.
      default:
        break;
    }
    return false;
  }

  Value take_result() { return std::move(result_); }

 private:
  [[noreturn]] void fail(const std::string& what, const yaml_mark_t& mark) const {
    throw ValueError(std::string(source_) + ": " + what + " at " + position(mark));
  }

  static std::string text_of(const yaml_char_t* p) { return p ? reinterpret_cast<const char*>(p) : ""; }

  void open(const yaml_event_t& e, bool mapping, const yaml_char_t* anchor, const yaml_char_t* tag) {
    const std::string t = text_of(tag);
    // Besides the non-specific "!", only the standard collection tags are accepted. A set still
    // becomes a map, and omap and pairs still become lists, with no conversion.
    if (!t.empty() && t != "!") {
      const bool ok = mapping ? (t == std::string(kTagPrefix) + "map" || t == std::string(kTagPrefix) + "set")
                              : (t == std::string(kTagPrefix) + "seq" || t == std::string(kTagPrefix) + "omap" ||
                                 t == std::string(kTagPrefix) + "pairs");
      if (!ok) fail("cannot read a " + std::string(mapping ? "map" : "list") + " tagged '" + t + "'", e.start_mark);
    }
    // The check runs before the push, so the stack never holds more than max_depth frames.
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
      fail("nesting deeper than " + std::to_string(limits_.max_depth) + " levels", e.start_mark);
    }
    Frame f;
    f.mapping = mapping;
    f.anchor = text_of(anchor);
    f.start = e.start_mark;
    if (mapping) {
      f.list = Value();  // unused
    } else {
      f.list = Value::array();
    }
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Node node;
    node.nodes = f.nodes;
    node.size = f.size;
    node.height = f.height;
    if (f.mapping) {
      node.value = build_map(f);
    } else {
      node.value = std::move(f.list);
    }
    // The anchor is stored only after the whole container is built. An alias to it from inside the
    // container therefore finds no anchor, and alias() reports it as a self-reference.
    if (!f.anchor.empty()) remember(f.anchor, node, nullptr);
    deliver(std::move(node), f.start);
  }

  // The merged maps are applied first and the map's own pairs last. put keeps the first position
  // of a key and its last value. For example, merging {a:1,b:2} into a map with its own b:3 and
  // c:4 gives {a:1,b:3,c:4}, in the order a, b, c. Duplicate keys inside one map follow the same
  // rule.
  Value build_map(Frame& f) {
    std::vector<std::pair<std::string, Value>> out;
    std::unordered_map<std::string, std::size_t> where;
    auto put = [&](const std::string& key, Value v) {
      auto [it, inserted] = where.emplace(key, out.size());
      if (inserted) {
        out.emplace_back(key, std::move(v));
      } else {
        out[it->second].second = std::move(v);  // a later key wins, in the first one's place
      }
    };
    for (auto& m : f.merges) {
      for (auto& [k, v] : m.items()) put(k, std::move(v));
    }
    for (auto& [k, v] : f.pairs) put(k, std::move(v));
    Value obj = Value::object();
    // Entries are appended directly to the ordered object's storage, which keeps their order
    // without a lookup for each insert. This depends on put having already removed duplicate keys.
    auto& entries = obj.get_ref<Value::object_t&>();
    entries.reserve(out.size());
    for (auto& [k, v] : out) entries.emplace_back(std::move(k), std::move(v));
    return obj;
  }

  void remember(const std::string& name, const Node& node, const std::string* scalar_text) {
    Anchor a;
    // The value is copied, so each later alias gets its own copy of the tree.
    a.value = node.value;
    if (scalar_text) a.scalar_text = *scalar_text;
    a.nodes = node.nodes;
    a.size = node.size;
    a.height = node.height;
    anchors_[name] = std::move(a);
  }

  Value scalar_value(const yaml_event_t& e, const std::string& text) {
    const auto& s = e.data.scalar;
    const std::string tag = text_of(s.tag);
    // Quoted and block scalars without a tag are always text, so '123' stays the text "123".
    if (tag.empty()) {
      if (s.style == YAML_PLAIN_SCALAR_STYLE) return resolve_plain(text);
      return text;
    }
    if (tag == "!") return text;
    if (tag.rfind(kTagPrefix, 0) == 0) {
      const std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
      // These tags keep the source text as it is; binary and timestamp values are not decoded.
      if (kind == "str" || kind == "binary" || kind == "timestamp" || kind == "merge" || kind == "value") {
        return text;
      }
      if (kind == "null") return nullptr;
      if (kind == "bool") {
        if (auto b = bool_text(text)) return *b;
        fail("'" + text + "' is not a boolean", e.start_mark);
      }
      if (kind == "int") {
        // An explicit !!int allows leading zeros, so "!!int 0012" gives 12.
        if (auto i = integer_text(text, true)) return std::move(*i);
        fail("'" + text + "' is not an integer", e.start_mark);
      }
      if (kind == "float") {
        bool named = false;
        const double nv = named_float(text, named);
        if (named) return nv;
        if (auto d = number_of(text)) return *d;
        fail("'" + text + "' is not a real number", e.start_mark);
      }
    }
    fail("cannot read a scalar tagged '" + tag + "'", e.start_mark);
  }

  void scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    // The text is built from the pointer and the length, not read up to a terminator, so it keeps
    // any embedded zero bytes.
    const std::string text(reinterpret_cast<const char*>(s.value), s.length);
    Node node;
    node.value = scalar_value(e, text);
    node.scalar_text = &text;
    node.size = text.size() + 1;
    node.merge_key = s.tag == nullptr && s.style == YAML_PLAIN_SCALAR_STYLE && text == "<<";
    const std::string anchor = text_of(s.anchor);
    // An anchored scalar is stored with its source text, so an alias to it can later serve as a
    // map key.
    if (!anchor.empty()) remember(anchor, node, &text);
    deliver(std::move(node), e.start_mark);
  }

  void alias(const yaml_event_t& e) {
    const std::string name = text_of(e.data.alias.anchor);
    const auto it = anchors_.find(name);
    // When the name is unknown, scanning the open frames separates an alias to a node that is
    // still open from a name never defined.
    if (it == anchors_.end()) {
      for (const auto& f : stack_) {
        if (f.anchor == name) fail("alias *" + name + " refers to its own enclosing node", e.start_mark);
      }
      fail("unknown alias *" + name, e.start_mark);
    }
    const Anchor& a = it->second;
    // The totals add up over the whole document, not for each alias. The checks run in order: node
    // count, then bytes, then depth. An alias of height h under n open frames fails when n+h is
    // greater than max_depth.
    alias_nodes_ += a.nodes;
    if (alias_nodes_ > limits_.max_alias_nodes) {
      fail("aliases expand to more than " + std::to_string(limits_.max_alias_nodes) + " nodes", e.start_mark);
    }
    alias_size_ += a.size;
    if (alias_size_ > max_alias_size_) {
      fail("aliases expand to more than " + std::to_string(max_alias_size_) + " bytes", e.start_mark);
    }
    if (static_cast<int>(stack_.size()) + a.height > limits_.max_depth) {
      fail("alias *" + name + " nests deeper than " + std::to_string(limits_.max_depth) + " levels", e.start_mark);
    }
    Node node;
    node.value = a.value;
    node.scalar_text = a.scalar_text ? &*a.scalar_text : nullptr;
    node.nodes = a.nodes;
    node.size = a.size;
    node.height = a.height;
    deliver(std::move(node), e.start_mark);
  }

  void deliver(Node node, const yaml_mark_t& mark) {
    if (stack_.empty()) {
      result_ = std::move(node.value);
      return;
    }
    Frame& f = stack_.back();
    // A child's counts are added to its parent. A container that holds aliases therefore carries
    // their expanded size, and aliasing that container again charges the expansion once more, so
    // nested aliases are bounded as they multiply.
    f.nodes += node.nodes;
    f.size += node.size;
    f.height = std::max(f.height, node.height + 1);
    if (!f.mapping) {
      f.list.push_back(std::move(node.value));
      return;
    }
    if (!f.have_key) {
      // Only a scalar, written directly or reached through an alias, can be a key. Its mark is
      // kept for any merge error reported later.
      if (node.scalar_text == nullptr) fail("a map or list cannot be a map key", mark);
      // A key that is not typed as text uses its source text. For example, a key written 1.50
      // becomes "1.50" and not "1.5", and a key written ~ becomes "~".
      f.key = node.value.is_string() ? node.value.get<std::string>() : *node.scalar_text;
      f.key_is_merge = node.merge_key;
      f.key_mark = mark;
      f.have_key = true;
      return;
    }
    f.have_key = false;
    if (f.key_is_merge) {
      if (node.value.is_object()) {
        f.merges.push_back(std::move(node.value));
      } else if (node.value.is_array()) {
        // Every item is checked before any is moved, so an error refers to the list as it was
        // written.
        for (const auto& item : node.value) {
          if (!item.is_object()) fail("a merge key << takes a map or a list of maps", f.key_mark);
        }
        // Earlier maps of the list win, so they are applied last.
        for (auto it = node.value.rbegin(); it != node.value.rend(); ++it) f.merges.push_back(std::move(*it));
      } else {
        fail("a merge key << takes a map or a list of maps", f.key_mark);
      }
      return;
    }
    // have_key was already cleared above, so the next child is read as a key.
    f.pairs.emplace_back(std::move(f.key), std::move(node.value));
  }

  const Limits& limits_;
  std::string_view source_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::size_t alias_nodes_ = 0;
  std::size_t max_alias_size_;
  std::size_t alias_size_ = 0;
  Value result_;
};

// Line and column of a byte offset, for reader errors (which carry only the offset).
std::string offset_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? offset + 1 : offset - last_break;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string parser_problem(const yaml_parser_t& p, std::string_view text) {
  const std::string problem = p.problem ? p.problem : "unknown YAML error";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory";
    case YAML_READER_ERROR: {
      // A reader error carries only a byte offset, with no mark. A problem_value of -1 means there
      // is no offending value to show; any other value is appended in hex.
      std::string msg = problem;
      if (p.problem_value != -1) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " (#x%X)", static_cast<unsigned>(p.problem_value));
        msg += buf;
      }
      return msg + " at " + offset_position(text, p.problem_offset);
    }
    default: {
      std::string msg;
      // Parser errors may name an enclosing context with its own position, which is placed before
      // the problem itself.
      if (p.context) msg = std::string(p.context) + " at " + position(p.context_mark) + ": ";
      return msg + problem + " at " + position(p.problem_mark);
    }
  }
}

class Parser {
 public:
  // The destructor frees the parser on every exit from load_named, including exceptions thrown by
  // Builder.
  Parser() {
    if (!yaml_parser_initialize(&parser_)) throw RuntimeError("cannot start the YAML parser");
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
};

class Event {
 public:
  Event() = default;
  ~Event() {
    if (live_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // The previous event is freed before the struct is reused. After a failed parse the event is
  // never marked live, so it is not freed twice.
  yaml_event_t* reset() {
    if (live_) yaml_event_delete(&event_);
    live_ = false;
    return &event_;
  }
  void mark_live() { live_ = true; }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool live_ = false;
};

Value load_named(std::string_view text, const Limits& limits, std::string_view source) {
  Parser parser;
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
  // libyaml asserts on a null input even when it is empty, as a default string_view is.
  if (text.data() == nullptr) text = std::string_view("", 0);
  // With the encoding fixed, libyaml keeps a leading byte-order mark as a character of
  // column 0, so a block mapping right after it starts at column 1 and its next line reads
  // as badly indented. The mark says nothing beyond the encoding: drop it here.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The alias byte bound is based on the length after the byte-order mark is removed.
  Builder builder(limits, source, text.size());
  Event event;
  for (;;) {
    // Each new parse frees the previous event. Builder copies everything it needs, such as scalar
    // text and anchor names, while on_event runs.
    if (!yaml_parser_parse(parser.get(), event.reset())) {
      throw ValueError(std::string(source) + ": " + parser_problem(*parser.get(), text));
    }
    event.mark_live();
    if (builder.on_event(event.get())) break;
  }
  // The host language's single-document loader refuses a stream that holds a second one
  // rather than dropping it silently.
  if (event.get().type != YAML_STREAM_END_EVENT) {
    if (!yaml_parser_parse(parser.get(), event.reset())) {
      throw ValueError(std::string(source) + ": " + parser_problem(*parser.get(), text));
    }
    event.mark_live();
    // Any event here other than stream end means the stream holds a second document.
    if (event.get().type != YAML_STREAM_END_EVENT) {
      throw ValueError(std::string(source) + ": expected a single document in the stream");
    }
  }
  // For an empty stream the result is null.
  return builder.take_result();
}


}  // namespace

// "YAML" becomes the prefix of every error message.
Value load(std::string_view text, const Limits& limits) { return load_named(text, limits, "YAML"); }

Value load_file(const std::filesystem::path& path, const Limits& limits) {
  // The whole file is read into memory before parsing, and the quoted path labels every error
  // message.
  return load_named(files::read_text(path), limits, "YAML " + files::quoted_path(path));
}

}  // namespace velora::yaml
