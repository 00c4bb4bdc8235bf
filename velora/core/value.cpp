#include "velora/core/value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velora/core/error.hpp"

namespace velora {

namespace {

[[noreturn]] void type_error(std::string_view name, std::string_view wanted, const Value& v) {
  throw TypeError(std::string(name) + " must be " + std::string(wanted) + ", got " +
                  std::string(type_name(v)));
}

bool is_number_like(const Value& v) { return v.is_number() || v.is_boolean(); }

std::int64_t to_int(const Value& v, std::string_view name) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ValueError(std::string(name) + " is out of range: " + std::to_string(u));
    return static_cast<std::int64_t>(u);
  }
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

}  // namespace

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
      return v.get<double>() != 0.0;  // NaN compares unequal to 0: true
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
    case Value::value_t::binary:
      return !v.empty();
  }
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
  return truthy(v);
}

std::optional<std::int64_t> as_optional_int(const Value& v, std::string_view name) {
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
  if (!options.is_object() && !options.is_null())
    throw TypeError("options must be a map, got " + std::string(type_name(options)));
}

const Value* Options::find(std::string_view name) const {
  if (!options_->is_object()) return nullptr;
  auto it = options_->find(name);
  return it == options_->end() ? nullptr : &*it;
}

bool Options::has(std::string_view name) const { return find(name) != nullptr; }

bool Options::is_null(std::string_view name) const {
  const Value* v = find(name);
  return v != nullptr && v->is_null();
}

std::vector<std::string> Options::unknown_keys(std::span<const std::string_view> allowed) const {
  std::vector<std::string> out;
  if (!options_->is_object()) return out;
  for (const auto& [key, value] : options_->items()) {
    if (std::find(allowed.begin(), allowed.end(), std::string_view(key)) == allowed.end()) out.push_back(key);
  }
  return out;
}

void reject_unknown_names(const std::vector<std::string>& unknown, std::string_view operation) {
  if (!unknown.empty())
    throw TypeError(std::string(operation) + "() got an unexpected keyword argument '" + unknown.front() + "'");
}

}  // namespace velora
