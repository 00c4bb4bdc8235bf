#pragma once
// IWYU pragma: private, include "velora/signal_engines.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/signal_engines.hpp" instead.
// Helpers shared by the signal_engines sources, their tests and the runs that replay a veto
// day by day; not part of the public face.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/value_fwd.hpp"
#include "velora/signal_engines.hpp"

namespace velora::signal_engines::detail {

// The host language's float(), int() and str() of a stored value (core value_fwd.hpp).
using velora::text_form;
using velora::to_float;
using velora::to_integer;

// The vezo pool code of a symbol: its bare code ("510300.SH", "sh.510300" -> "510300"), else
// the symbol without its "sh."/"sz."/"sh"/"sz" marks.
std::string vezo_pool_code(const std::string& sym);

// The last entry of a column as a number, nullopt when it is missing (NaN, or empty text in
// a text column); text is read with to_float. KeyError when the column is absent.
std::optional<double> last_number(const Frame& df, std::string_view column);

// The bearish veto's working copy: df with an "obv" column (_basis::calculate_obv) added
// when it has none; an existing one is kept as it is.
Frame bearish_working_copy(const Frame& df);

// The vezo veto at any row of one table, for runs that ask it day by day: check(rows, ...)
// answers as _check_vezo_rejection over the first `rows` rows (reasons not collected). Past
// the score's warm-up the score and averages are computed once over the whole table and read
// at the row, since each of their values depends only on the rows up to it; before it, or
// when the table carries its own readings, the prefix is checked as a lone call does. Keeps a
// reference to the table.
class VezoByRow {
 public:
  explicit VezoByRow(const Frame& df);
  VezoCheck check(std::size_t rows, std::string_view strategy_type, const std::string& symbol,
                  const NamedArgs& options);

 private:
  VezoCheck from_whole_table(std::size_t row, std::string_view strategy_type, const std::string& sym,
                             const NamedArgs& options);
  double score_at(const std::string& sym, std::size_t row);

  const Frame& df_;
  bool failed_ = false;  // the whole-table path failed once: prefixes from then on
  std::optional<std::vector<double>> score_, close_;
  std::string score_symbol_;
  std::vector<double> ema60_, ema53_;
};

}  // namespace velora::signal_engines::detail
