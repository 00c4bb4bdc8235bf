/*
 * Converts dynamic values (nlohmann ordered_json) into checked integers, reals, text and bools,
 * and renders them as text forms such as "None" and "True", truthiness and type names for error
 * messages. The as_* functions accept only numbers or booleans (or text for as_text), while
 * to_float and to_integer also parse strings after stripping blanks, a sign and digit-separating
 * underscores. Options keeps a non-owning pointer to a map or null Value, so that Value must
 * outlive it; unknown_keys pairs with reject_unknown_names to refuse unexpected option names.
 */
#include "velora/core/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"

namespace velora {

namespace {

// Builds messages such as "x must be an integer, got text", with the type named by type_name.
[[noreturn]] void type_error(std::string_view name, std::string_view wanted, const Value& v) {
  throw TypeError(std::string(name) + " must be " + std::string(wanted) + ", got " +
                  std::string(type_name(v)));
}

// Booleans count as numbers, so true converts to 1 and false to 0.
bool is_number_like(const Value& v) { return v.is_number() || v.is_boolean(); }

std::int64_t to_int(const Value& v, std::string_view name) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Unsigned values above INT64_MAX throw rather than wrap to a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ValueError(std::string(name) + " is out of range: " + std::to_string(u));
    return static_cast<std::int64_t>(u);
  }
  // The remaining case is a real: it is truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
  double d = v.get<double>();
  if (!std::isfinite(d)) throw ValueError(std::string(name) + " must be a finite number, got " + v.dump());
  double t = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
    throw ValueError(std::string(name) + " is out of range: " + v.dump());
  return static_cast<std::int64_t>(t);
}

double to_real(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return v.get<double>();
}

// Digits with single underscores between digits, the underscores removed; nullopt when the
// underscores are misplaced.
std::optional<std::string> without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out.push_back(s[i]);
      continue;
    }
    // An underscore needs a digit on both sides: "1_000" becomes "1000", while "_1", "1_", "1__0"
    // and "1_.5" give nullopt.
    const bool digit_before = i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9';
    const bool digit_after = i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9';
    if (!digit_before || !digit_after) return std::nullopt;
  }
  return out;
}

std::optional<double> parse_float_text(std::string_view raw) {
  // Blanks are stripped, then one sign is taken off and applied after parsing.
  std::string_view s = text::strip(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::string lower = text::ascii_lower(s);
  // Compared in lower case, so "NaN", "Inf" and "INFINITY" are read; a sign before nan is ignored.
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Only digits, dot, underscore, e and signs may appear; a text that was only a sign is empty
  // here and refused.
  if (s.empty() || lower.find_first_not_of("0123456789._e+-") != std::string::npos) return std::nullopt;
  auto digits = without_underscores(s);
  // A second sign such as "--1" or "+-1" is refused here, since from_chars would accept the
  // leading minus.
  if (!digits || digits->empty() || (*digits)[0] == '+' || (*digits)[0] == '-') return std::nullopt;
  double x = 0.0;
  const char* first = digits->data();
  const char* last = first + digits->size();
  // The general format takes fixed or exponent notation but no hex; ptr != last catches a partial
  // read such as "1.2.3" or "1e".
  auto [ptr, ec] = std::from_chars(first, last, x, std::chars_format::general);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as zero, as the host language does.
    x = std::strtod(digits->c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives negative zero and "-inf" was handled above.
  return negative ? -x : x;
}

}  // namespace

std::string text_form(const Value& v) {
  // Integers print exactly, reals through shortest, text as is; arrays, maps and binary fall
  // through to their JSON dump.
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      // A discarded value prints like null.
      return "None";
    case Value::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return shortest(v.get<double>());
    case Value::value_t::string:
      return v.get<std::string>();
    default:
      return v.dump();
  }
}

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      // NaN compares unequal to zero, so it counts as true.
      return v.get<double>() != 0.0;  // NaN compares unequal to 0: true
    case Value::value_t::string:
      // get_ref reads the string in place instead of copying it.
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
    case Value::value_t::binary:
      // Empty containers are false, any element makes them true.
      return !v.empty();
  }
  // Reached only for a type value outside the cases listed.
  return false;
}

std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      // Signed and unsigned integers share one name, so messages do not expose the storage form.
      return "integer";
    case Value::value_t::number_float:
      return "real";
    case Value::value_t::string:
      return "text";
    case Value::value_t::array:
      return "list";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "binary";
    case Value::value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

std::int64_t as_int(const Value& v, std::string_view name) {
  // true gives 1 and 2.7 gives 2; text such as "3" is a TypeError, not parsed.
  if (!is_number_like(v)) type_error(name, "an integer", v);
  return to_int(v, name);
}

double as_real(const Value& v, std::string_view name) {
  if (!is_number_like(v)) type_error(name, "a number", v);
  return to_real(v);
}

std::string as_text(const Value& v, std::string_view name) {
  if (!v.is_string()) type_error(name, "text", v);
  return v.get<std::string>();
}

bool as_bool(const Value& v, std::string_view name) {
  if (!is_number_like(v)) type_error(name, "a bool", v);
  // Any number is accepted and judged by truthy: 0 and 0.0 are false, NaN and 2 are true.
  return truthy(v);
}

std::optional<std::int64_t> as_optional_int(const Value& v, std::string_view name) {
  // Null means absent; any other non-number throws with "or null" in the wanted wording.
  if (v.is_null()) return std::nullopt;
  if (!is_number_like(v)) type_error(name, "an integer or null", v);
  return to_int(v, name);
}

std::optional<double> as_optional_real(const Value& v, std::string_view name) {
  if (v.is_null()) return std::nullopt;
  if (!is_number_like(v)) type_error(name, "a number or null", v);
  return to_real(v);
}

std::optional<std::string> as_optional_text(const Value& v, std::string_view name) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) type_error(name, "text or null", v);
  return v.get<std::string>();
}

std::optional<bool> as_optional_bool(const Value& v, std::string_view name) {
  if (v.is_null()) return std::nullopt;
  if (!is_number_like(v)) type_error(name, "a bool or null", v);
  return truthy(v);
}

// ---- Options ----

Options::Options(const Value& options) : options_(&options) {
  // Only the address is kept; a null Value acts as a map with no keys.
  if (!options.is_object() && !options.is_null())
    throw TypeError("options must be a map, got " + std::string(type_name(options)));
}

const Value* Options::find(std::string_view name) const {
  // For null options every name is absent, so has is false and unknown_keys is empty.
  if (!options_->is_object()) return nullptr;
  auto it = options_->find(name);
  return it == options_->end() ? nullptr : &*it;
}

bool Options::has(std::string_view name) const { return find(name) != nullptr; }

bool Options::is_null(std::string_view name) const {
  const Value* v = find(name);
  // Tells a key present with null apart from a missing key, which has also reports as present.
  return v != nullptr && v->is_null();
}

std::vector<std::string> Options::unknown_keys(std::span<const std::string_view> allowed) const {
  std::vector<std::string> out;
  if (!options_->is_object()) return out;
  for (const auto& [key, value] : options_->items()) {
    // Unknown keys come back in the map's insertion order; each is checked against allowed by a
    // linear search.
    if (std::find(allowed.begin(), allowed.end(), std::string_view(key)) == allowed.end()) out.push_back(key);
  }
  return out;
}

void reject_unknown_names(const std::vector<std::string>& unknown, std::string_view operation) {
  if (!unknown.empty())
    throw TypeError(std::string(operation) + "() got an unexpected keyword argument '" + unknown.front() + "'");
}

double to_float(const Value& v, std::string_view key) {
  // Booleans and numbers convert directly; text goes through parse_float_text, so " 1_000.5 "
  // gives 1000.5 and "-inf" gives minus infinity.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto x = parse_float_text(s)) return *x;
    throw ValueError("could not convert string to float: " + text::repr(s));
  }
  // type_error never returns, so no value is needed after it.
  type_error(key, "a number", v);
}

std::int64_t to_integer(const Value& v, std::string_view key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Unsigned values above INT64_MAX throw before get<std::int64_t> could wrap them.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw ValueError(std::string(key) + " is out of range: " + v.dump());
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and infinity each get their own message before truncation.
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    const double t = std::trunc(d);
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
      throw ValueError(std::string(key) + " is out of range: " + shortest(d));
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const auto& raw = v.get_ref<const std::string&>();
    std::string_view s = text::strip(raw);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    auto digits = without_underscores(s);
    std::int64_t x = 0;
    // Only plain decimal digits may remain after sign and underscores: "1_000" gives 1000, while
    // "1.0", "1e3" and "" fall through to the literal error.
    if (digits && !digits->empty() && digits->find_first_not_of("0123456789") == std::string::npos) {
      auto [ptr, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), x);
      // The magnitude is negated afterwards, so "-42" gives -42.
      if (ec == std::errc() && ptr == digits->data() + digits->size()) return negative ? -x : x;
      if (ec == std::errc::result_out_of_range) throw ValueError(std::string(key) + " is out of range: " + raw);
    }
    // Everything else, including misplaced underscores, reports the original unstripped text
    // quoted by text::repr.
    throw ValueError("invalid literal for int() with base 10: " + text::repr(raw));
  }
  type_error(key, "an integer", v);
}

}  // namespace velora
