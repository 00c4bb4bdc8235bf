#pragma once
// IWYU pragma: private, include "velora/vezo_micro.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/vezo_micro.hpp" instead.
// Intermediate readings of the factors, shared by the module's source and its tests.
#include <optional>
#include <utility>

#include "velora/core/bar_dates.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/series_book.hpp"
#include "velora/vezo_feed.hpp"
#include "velora/vezo_micro.hpp"

namespace velora::vezo_micro {

// The turnover reading of the crowding factor: traded amount in percent of fund size.
Frame _turnover_pct(const Frame& close, const Frame& volume, const ScaleMap& scales);

// The two raw readings of the bull-trap factor, before ranking.
struct BullTrapRaws {
  Frame upper_shadow_trap;  // max(upper shadow / range - 0.2, 0) / 0.8
  Frame stagnation;         // effort per result, 0..50
};
// The volume average is read from `book` when given (see SeriesBook); rows before `first`
// are left missing.
BullTrapRaws _bull_trap_raws(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close,
                             const Frame& volume, SeriesBook* book = nullptr, std::size_t first = 0);

// The ATR periods used on a table of `rows` rows: {fast, slow}.
std::pair<int, int> _effective_atr_periods(long rows, int fast_atr_period = 5, int slow_atr_period = 60);

// The weights a score call fuses with. Absent weights: the default table, with premium when
// premiums are given. Given weights: a copy; when premiums are given and the copy has no
// "premium" weight, every weight is scaled by 0.85 and "premium" 0.15 appended.
vezo_feed::Weights _resolve_factor_weights(const vezo_feed::Weights* factor_weights, bool premiums_given);

// compute_single_etf_vezo_scores for tables whose dates the caller has checked.
VezoScores _single_etf_vezo_scores(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close,
                                   const Frame& volume, const VezoScoreOptions& options = {});

// The last value of compute_single_symbol_vezo_score(df, options), to the last bit, with the
// factors ranked on the last row only; nullopt for an empty table. For the veto, which reads
// the last score alone. Its RSI and volume averages are read from `book` when given.
std::optional<double> _last_single_symbol_vezo_score(const Frame& df, const SingleSymbolOptions& options = {},
                                                    SeriesBook* book = nullptr);

}  // namespace velora::vezo_micro

namespace velora::vezo_micro::detail {

// The tables of a pool as core reads them at an operation's entry (DatedBars each, named as
// the operations name them; a null open stays null).
struct PoolBars {
  PoolBars(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close, const Frame& volume);
  const DatedBars high, low, open, close, volume;
};

// A premium input as the factors read it: `premiums` itself, or for a table dated by a date
// column, that table dated by its index, held in `storage`. The table's dates are checked.
const PremiumInput& checked_premiums(const PremiumInput& premiums, std::optional<PremiumInput>& storage);

// `o` with another premium input.
VezoScoreOptions with_premiums(const VezoScoreOptions& o, PremiumInput premiums);

}  // namespace velora::vezo_micro::detail
