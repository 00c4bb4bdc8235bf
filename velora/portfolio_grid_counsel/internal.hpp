#pragma once
// IWYU pragma: private, include "velora/portfolio_grid_counsel.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/portfolio_grid_counsel.hpp" instead.
// Small helpers shared by the advisor's source files.
#include <string>
#include <string_view>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"

namespace velora::portfolio_grid_counsel::detail {

inline bool has(const Value& m, std::string_view key) { return m.is_object() && m.contains(key); }
// Present and not null.
inline bool given(const Value& m, std::string_view key) { return has(m, key) && !m.at(std::string(key)).is_null(); }

// A required entry: KeyError naming the key when the map lacks it (or is no map).
inline const Value& req(const Value& m, std::string_view key) {
  if (!has(m, key)) throw KeyError(std::string(key));
  return m.at(std::string(key));
}
inline Value& req(Value& m, std::string_view key) {
  if (!has(m, key)) throw KeyError(std::string(key));
  return m.at(std::string(key));
}

inline double r2(double x) { return round_half_even(x, 2); }
inline double r4(double x) { return round_half_even(x, 4); }
inline double r6(double x) { return round_half_even(x, 6); }

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text of a map entry, `fallback` when missing (a stored null reads "None").
inline std::string text_or(const Value& m, std::string_view key, std::string_view fallback) {
  return has(m, key) ? text_form(m.at(std::string(key))) : std::string(fallback);
}

// TypeError "<what> must be <expected>, got <kind>".
[[noreturn]] inline void kind_error(std::string_view what, std::string_view expected, const Value& given_value) {
  throw TypeError(std::string(what) + " must be " + std::string(expected) + ", got " +
                  std::string(type_name(given_value)));
}

}  // namespace velora::portfolio_grid_counsel::detail

namespace velora::portfolio_grid_counsel {
// The job's plan at `capital`: the symbol's overrides laid over the job's profile and policy,
// the builder arguments of the evaluation.
Value _plan_for(const EvaluationJob& job, const Frame& working, const std::string& symbol, double capital);
// The bars the job plans on: the as-of cut, or its weekly bars.
Table _working_of(const EvaluationJob& job);
}  // namespace velora::portfolio_grid_counsel
