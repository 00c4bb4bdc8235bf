#pragma once
// Micro factors of the vezo (retail frenzy) index and the single-ETF vezo scores.
//
// Every factor starts from a raw wide table (rows: ascending dates; columns: ETF codes) whose
// levels differ between ETFs, and turns it into scores 0..1 (higher: more retail frenzy) with
// the hybrid rank: mostly each ETF's percentile within its own rolling history, partly the
// day's percentile across the pool. A missing raw value scores the neutral 0.5. With one code
// (a single symbol's bars) only the own history counts, so a symbol is scored without a pool.
// The five factors are fused by weight into a 0..100 vezo score per date and code and shifted
// by each pool member's retail-beta prior.
//
// All operations are pure; tables of one call share the dates and codes of `close`. Tables
// (the two ranks' tables, a premium table and a target index too) take one row a day, dates
// ascending strictly and none missing; anything else is a ValueError naming the table and its
// rows. A table on row numbers with a date column is read on that column's dates, as core
// reads it (core/bar_dates.hpp), and what comes back carries them in its index.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/vezo_feed.hpp"
#include "velora/vezo_types.hpp"

namespace velora::vezo_micro {

// ---- normalisation ---------------------------------------------------------------------------

// Percentile of each cell among the present cells of its row, ascending, ties averaged:
// (below + (equal + 1) / 2) / present. Missing cells stay missing.
Frame _rank_normalize(const Frame& df);

// ts_weight x own-history percentile + (1 - ts_weight) x cross-sectional percentile, clipped
// to [0, 1]. The own-history percentile ranks a cell within the last `window` rows of its
// column and needs min(min_history, max(5, rows / 4)) present values there; where it is
// missing the cross-sectional one stands in, where both are, 0.5. With one column the result
// is the own-history percentile alone, 0.5 where missing. An empty table comes back as a copy.
// A window below 1, or a needed count above the window, is a ValueError.
Frame _hybrid_rank(const Frame& series_df, int window = 250, double ts_weight = 0.75, int min_history = 20);

// ---- factors -----------------------------------------------------------------------------------

// Code -> fund scale in units of 100 million yuan (yi).
using ScaleMap = vezo_feed::ScaleMap;
// Code -> premium of the price over the indicative value, in percent (0.5 means 0.5 %).
using PremiumRates = vezo_types::OrderedMap<double>;
// Premium input: none, one rate per code for every date, or a wide table of rates.
using PremiumInput = std::variant<std::monostate, PremiumRates, Frame>;

struct BiasOptions {
  // All three are needed for the healthy-trend protection; without any, it is skipped.
  SharedTable high;
  SharedTable low;
  SharedTable open_df;
  int ema_period = 20;
  int rsi_period = 14;
  int window = 250;
};

// Distance above the average and momentum: 0.6 x rank of (close - EMA) / (EMA + 1e-6) (EMA
// unadjusted, span ema_period, gaps ageing the weight) + 0.4 x rank of RSI(rsi_period) (all
// missing with fewer rows than rsi_period), both hybrid ranks with ts_weight 0.75. A healthy
// up-day (close > open, close >= the previous close, upper shadow under 15 % of the range)
// scoring below 0.88 is cooled to 0.8 x its score.
Frame compute_bias_overbought_factor(const Frame& close, const BiasOptions& options = {});

struct CrowdingOptions {
  // Absent or empty: no turnover term.
  const ScaleMap* scales = nullptr;
  int fast_period = 5;
  int slow_period = 60;
  int window = 250;
};

// Volume crowding from three hybrid-ranked readings:
//   vol ratio  mean volume of fast_period rows / (previous row's mean of slow_period rows,
//              needing min(slow / 2, 10) values, + 1e-6)                       ts_weight 0.75
//   amt share  close x volume / the row's total (a zero total is missing)      ts_weight 0.7
//   turnover   close x volume / (scale x 1e8) x 100, scale 20 when the map lacks the code,
//              a divisor of 2e9 for a scale of 0 or less or missing            ts_weight 0.8
// blended 0.4 turnover + 0.35 ratio + 0.25 share with scales, else 0.6 ratio + 0.4 share.
Frame compute_volume_crowding_factor(const Frame& close, const Frame& volume, const CrowdingOptions& options = {});

// 1 / (1 + exp(-1.2 x rate)) on the given dates and codes: 0.5 everywhere without input. A
// code the map lacks, a missing map value, and a date or code the table lacks count 0.0 %.
Frame compute_premium_factor(const PremiumInput& premiums, const Index& target_index,
                             const std::vector<std::string>& target_columns);

// High-volume stalling at the top: 0.55 x rank of the upper shadow beyond a fifth of the
// bar's range (0..1) + 0.45 x rank of the effort per result, volume / (20-row mean, 5
// needed, + 1e-6) / (|one-row return| + 0.005) clipped to [0, 50]; both hybrid ranks with
// ts_weight 0.7. Without opening prices (null) the close stands in for the open.
Frame compute_bull_trap_factor(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close,
                               const Frame& volume, int window = 250);

struct VolatilityOptions {
  int fast_atr_period = 5;
  int slow_atr_period = 60;
  int window = 250;
};

// Short against long average true range, hybrid-ranked with ts_weight 0.75, 0.5 where
// missing. The periods shrink to fit a short table of n rows: slow = min(slow, max(10, n/2)),
// fast = min(fast, max(2, slow/3)); with n <= slow no ATR is computed (0.5 throughout).
Frame compute_volatility_spike_factor(const Frame& high, const Frame& low, const Frame& close,
                                      const VolatilityOptions& options = {});

// ---- vezo scores ---------------------------------------------------------------------------------

// The five factor tables and the fused score (0..100) of a pool, on the dates and codes of
// the close table.
struct VezoScores {
  Frame bias;
  Frame turnover;
  Frame trap;
  Frame volatility;
  Frame premium;  // 0.5 throughout when no premium input was given
  Frame vezo_score;

  // The six tables by name in this order: "bias", "turnover", "trap", "volatility",
  // "premium", "vezo_score" (KeyError for another name).
  static constexpr std::array<std::string_view, 6> KEYS = {"bias", "turnover", "trap", "volatility", "premium",
                                                           "vezo_score"};
  // Of a temporary record, the table itself, moved out (a reference would dangle).
  const Frame& at(std::string_view key) const&;
  Frame at(std::string_view key) &&;
};

struct VezoScoreOptions {
  // The pool: each member's retail_beta shifts its code's score by (beta - 1) x 8 points.
  // Absent or empty: no shift.
  const std::vector<vezo_feed::VezoUniverseItem>* universe_items = nullptr;
  // Absent: the default weights (with the premium weight when premiums are given).
  const vezo_feed::Weights* factor_weights = nullptr;
  const ScaleMap* scales = nullptr;  // for the crowding factor's turnover term
  PremiumInput premiums;             // monostate: absent, and the premium takes no weight
  int window = 250;                  // own-history window of the ranks
};

// Score = 100 x sum(w x factor) / (sum(w) + 1e-6) over "bias", "turnover", "trap",
// "volatility" (and "premium" when premiums are given), a key the weights lack taking its
// default weight; then + (beta - 1) x 8 and clipped to [0, 100]. The score is missing only
// where a factor is. Null opens: the bias factor skips its protection and the bull trap
// reads the close as the open.
VezoScores compute_single_etf_vezo_scores(const Frame& high, const Frame& low, const Frame* open_df,
                                          const Frame& close, const Frame& volume,
                                          const VezoScoreOptions& options = {});

struct SingleSymbolOptions {
  int window = 250;
  // The symbol's pool member: its code names the series, its beta shifts the score.
  // Absent: the code "TARGET" and no shift.
  const vezo_feed::VezoUniverseItem* universe_item = nullptr;
};

// One symbol's vezo score series from its own bars ("open", "high", "low", "close",
// "volume"; KeyError for a missing one) with the default weights and no fund size or
// premium: every factor ranks against the symbol's own history only, 0.5 until that is long
// enough. From the 120th row on a value depends only on the rows up to its date. An empty
// table gives an empty series.
Series compute_single_symbol_vezo_score(const Frame& df, const SingleSymbolOptions& options = {});

}  // namespace velora::vezo_micro
