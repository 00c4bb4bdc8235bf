#pragma once
// IWYU pragma: private, include "velora/signal_engines.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/signal_engines.hpp" instead.
// Helpers shared by the signal_engines sources, their tests and the runs that replay a veto
// day by day; not part of the public face.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/value_fwd.hpp"
#include "velora/signal_engines.hpp"
#include "velora/signal_engines_core.hpp"

namespace velora::vezo_feed {
class VezoUniverseItem;
}  // namespace velora::vezo_feed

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
class VezoByRow;

// The vezo pool file read once for a run of evaluations (a scan, a replay) instead of on every
// ask of the veto: the symbol's member, null when the pool does not list it or cannot be read
// (the veto then leaves the prior out, as it does on its own). Read on the first ask; safe to
// ask from several threads.
class VezoPoolReading {
 public:
  const vezo_feed::VezoUniverseItem* member(const std::string& sym);

 private:
  std::once_flag read_;
  std::shared_ptr<const std::vector<vezo_feed::VezoUniverseItem>> items_;
};

// What the vezo veto reads from one table whatever the strategy asking: the symbol's score
// from the vezo index (with its pool member from the pool file) and the close's EMA(60) and
// EMA(53). One radar evaluation asks the veto about the same table from several engines;
// held here once for that evaluation, these are computed (and the pool file read) once. A
// reading that failed fails again, with the same error, on every ask. Keeps a reference to
// the table; made and dropped by the evaluation that uses it (no sharing between calls).
class VezoTableReadings {
 public:
  // `pool`: the run's pool reading, null to read the pool file here (once).
  explicit VezoTableReadings(const Frame& df, VezoPoolReading* pool = nullptr) : df_(df), pool_(pool) {}
  const Frame& table() const { return df_; }
  // The score of the symbol (the veto's lower-cased, stripped form) from the vezo index.
  std::optional<double> index_score(const std::string& sym);
  // The close's last EMA(period), the close itself where the average has no value.
  double last_ema_or_close(std::int64_t period, double close);

 private:
  const Frame& df_;
  VezoPoolReading* pool_;
  bool scored_ = false;
  std::string score_symbol_;
  std::optional<double> score_;
  std::exception_ptr score_error_;
  std::optional<double> ema60_, ema53_;
};

// _check_vezo_rejection with the table's readings taken from `shared` when it is the
// readings of that same table (null, or another table's: computed here, as a lone call does).
VezoCheck check_vezo_rejection(const Frame* df, std::string_view strategy_type, const std::optional<std::string>& symbol,
                               std::vector<std::string>* reasons_list, const NamedArgs& options,
                               VezoTableReadings* shared);

// The engines over shared vezo readings (null: each computes its own, as the public
// operations do); results are those of the public operations.
TrendBreakoutSignal trend_breakout_signal(const Frame* df, const NamedArgs& args, VezoTableReadings* shared);
AdaptrendTrendSignal adaptrend_trend_signal(const Frame* df, const NamedArgs& args, VezoTableReadings* shared);
ExtremeReversalSignal extreme_reversal_signal(const Frame* df, const NamedArgs& args, VezoTableReadings* shared);
StrategySignalEvent strategy_signal(const EngineSelector& strategy, const Frame* df,
                                    const std::optional<std::string>& symbol, const NamedArgs& options,
                                    VezoTableReadings* shared);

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
