#pragma once
// velora::batch_signals — the trend-breakout engine's base buy decision and its stop for
// every bar of a daily history at once, so that a replay of the engine reads them by bar
// position instead of asking the engine bar by bar.
//
// Per bar t (c = close, o = open, level = breakout_level, from the per-bar right-side state
// of velora::_basis; every comparison with a missing value is false):
//   dist      = (c - level) / level where level > 0, else 0.0 (negative below the level)
//   cond_l1   = state RIGHT_CONFIRMED, tradeable, level > 0, dist <= breakout_dist_max,
//               c > ema20
//   cond_l2   = the same with dist <= breakout_dist_max + 0.05 and c > ema53
//   pullback  = state RIGHT_ACTIVE, level > 0, dist <= pullback_dist_max, a true green bar
//               (c > o and c > the previous close; never the first bar, never without an
//               "open" column) and c > 0.98 x ema53; tradeability is not required
//   buy       = (cond_l1 or cond_l2 or pullback), and, when the annual filter is on and the
//               history has at least annual_period bars, from bar annual_period - 1 on also
//               c >= ema_annual and ema120 >= ema_annual (earlier bars pass)
//   stop      = min(max(invalidation_level, 0.93 c), 0.975 c) on a buy bar (a missing
//               invalidation level gives a missing stop), 0.0 elsewhere.
// Bar t depends on bars 0..t only. No market filter, vetoes, tiers or exits: those stay
// with the engine. The bars: one row a day, dates ascending strictly (a ValueError otherwise).
#include <cstdint>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace velora::batch_signals {

struct Engine1BatchOptions {
  std::int64_t ema53_period = 53;   // period of the slow average "ema53"
  double breakout_dist_max = 0.15;  // cond_l1; cond_l2 allows 0.05 more
  double pullback_dist_max = 0.08;
  bool enable_annual_filter = true;
  std::int64_t annual_period = 250;  // also the least history for the filter to apply

  // From named options passed through (a map or null): each of the five names read with its
  // default; integers truncate reals; other names are ignored. A value of the wrong kind
  // is a TypeError naming it.
  static Engine1BatchOptions from_value(const Value& options);
};

// A new table on full_df's index with, in this order: "ema20", "ema53" (gap-safe EMAs of
// the close), "support", "resistance", "state" (text), "in_right_side", "is_tradeable"
// (0/1), "confidence_score", "breakout_level", "anchor_low", "invalidation_level",
// "base_buy_signal" (0/1), "base_stop_loss". full_df needs "close" (KeyError otherwise),
// plus what the right-side state and support/resistance need ("high", "low"); "open" is
// used when present. `market_df` is accepted and not read. An empty table is a ValueError;
// an EMA period below 1 is a ValueError.
Frame precompute_engine1_signals(const Frame& full_df, const Frame* market_df = nullptr,
                                 const Engine1BatchOptions& options = {});

}  // namespace velora::batch_signals
