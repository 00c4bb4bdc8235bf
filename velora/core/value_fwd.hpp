#pragma once
// The dynamic value without the full JSON header: the alias, truthiness, typed reads of
// dynamic arguments and the named-option reader. Include "velora/core/value.hpp" where a
// Value is built or inspected directly.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velora {

using Value = nlohmann::ordered_json;

// Truthiness of a dynamic value: null is false; a bool is itself; a number is false only
// when it is 0 (NaN is true); text, lists and maps are false only when empty.
bool truthy(const Value& v);

// The host language's str() of a stored value: text itself, null "None", booleans "True" /
// "False", integers in decimal, reals in shortest form ("2.0", "nan"); lists and maps as
// their JSON text.
std::string text_form(const Value& v);

// Short name of a value's kind for messages: "null", "bool", "integer", "real", "text",
// "list", "map", "binary".
std::string_view type_name(const Value& v);

// Typed reads of a dynamic argument called `name`. A bool counts as the number 0 or 1.
// Integers accept any real number and truncate it toward zero; a NaN, an infinity or a
// value outside the 64-bit range is a ValueError. Anything that is not a number is a
// TypeError naming the parameter. Text refuses every non-text value.
std::int64_t as_int(const Value& v, std::string_view name);
double as_real(const Value& v, std::string_view name);
std::string as_text(const Value& v, std::string_view name);
// Strict: a bool, or a number (true unless 0).
bool as_bool(const Value& v, std::string_view name);

// Same reads for parameters that allow none: null gives nullopt.
std::optional<std::int64_t> as_optional_int(const Value& v, std::string_view name);
std::optional<double> as_optional_real(const Value& v, std::string_view name);
std::optional<std::string> as_optional_text(const Value& v, std::string_view name);
std::optional<bool> as_optional_bool(const Value& v, std::string_view name);

// The host language's float() of a stored value: reals as they are, integers and bools
// converted, text parsed (blanks around it, digits with single underscores between them,
// "nan", "inf", "infinity" in any case); other text a ValueError "could not convert string
// to float: '<text>'"; null, lists and maps a TypeError naming `name`.
double to_float(const Value& v, std::string_view name);
// The host language's int(): reals truncated toward zero (NaN or infinity a ValueError),
// integer text parsed (other text a ValueError "invalid literal for int() with base 10:
// '<text>'"), null, lists and maps a TypeError.
std::int64_t to_integer(const Value& v, std::string_view name);

// TypeError "<operation>() got an unexpected keyword argument '<name>'" for the first name
// of `unknown`; nothing when it is empty.
void reject_unknown_names(const std::vector<std::string>& unknown, std::string_view operation);

// The typed reads every reader of named arguments offers, over Self's find(name) (nullptr
// when absent) and unknown_keys(span): one set of rules for Options and NamedArgs. An absent
// name gives the fallback; a null value is refused by get_* and gives nullopt from
// get_optional_*.
template <class Self>
class NamedReads {
 public:
  std::int64_t get_int(std::string_view name, std::int64_t fallback) const {
    const Value* v = self().find(name);
    return v ? as_int(*v, name) : fallback;
  }
  double get_real(std::string_view name, double fallback) const {
    const Value* v = self().find(name);
    return v ? as_real(*v, name) : fallback;
  }
  std::string get_text(std::string_view name, std::string_view fallback) const {
    const Value* v = self().find(name);
    return v ? as_text(*v, name) : std::string(fallback);
  }
  bool get_bool(std::string_view name, bool fallback) const {
    const Value* v = self().find(name);
    return v ? as_bool(*v, name) : fallback;
  }

  std::optional<std::int64_t> get_optional_int(std::string_view name,
                                               std::optional<std::int64_t> fallback = std::nullopt) const {
    const Value* v = self().find(name);
    return v ? as_optional_int(*v, name) : fallback;
  }
  std::optional<double> get_optional_real(std::string_view name,
                                          std::optional<double> fallback = std::nullopt) const {
    const Value* v = self().find(name);
    return v ? as_optional_real(*v, name) : fallback;
  }
  std::optional<std::string> get_optional_text(std::string_view name,
                                               std::optional<std::string> fallback = std::nullopt) const {
    const Value* v = self().find(name);
    return v ? as_optional_text(*v, name) : std::move(fallback);
  }
  std::optional<bool> get_optional_bool(std::string_view name,
                                        std::optional<bool> fallback = std::nullopt) const {
    const Value* v = self().find(name);
    return v ? as_optional_bool(*v, name) : fallback;
  }

  std::vector<std::string> unknown_keys(std::initializer_list<std::string_view> allowed) const {
    return self().unknown_keys(std::span<const std::string_view>(allowed.begin(), allowed.size()));
  }
  // For callees that refuse names they do not have: the TypeError of reject_unknown_names.
  void reject_unknown(std::span<const std::string_view> allowed, std::string_view operation) const {
    reject_unknown_names(self().unknown_keys(allowed), operation);
  }
  void reject_unknown(std::initializer_list<std::string_view> allowed, std::string_view operation) const {
    reject_unknown(std::span<const std::string_view>(allowed.begin(), allowed.size()), operation);
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// Named options passed through a dispatcher as a Value map (null means no options), read
// with NamedReads. The reader refers to the caller's Value, which must outlive it.
class Options : public NamedReads<Options> {
 public:
  // A map or null; anything else is a TypeError.
  explicit Options(const Value& options);
  Options(const Value&&) = delete;  // would dangle

  bool has(std::string_view name) const;      // present, null included
  bool is_null(std::string_view name) const;  // present and null
  // The raw value, or nullptr when absent.
  const Value* find(std::string_view name) const;

  // Names present that are not in `allowed`, in the map's order.
  std::vector<std::string> unknown_keys(std::span<const std::string_view> allowed) const;
  using NamedReads<Options>::unknown_keys;

 private:
  const Value* options_;
};

}  // namespace velora
