#pragma once
// Oversold stabilisation: for one symbol on the close of its last bar, has it fallen far
// enough (oversold), has its weekly chart stopped falling (stabilised), and has the daily
// chart (the weekly chart, when only weekly bars are given) confirmed the turn.
//
// The analysis is weekly first. The stages run in order and the first that answers ends the
// call (status from weakest to strongest):
//   input        empty / unreadable / < 20 daily rows                      -> "NONE"
//   liquidity    mean amount of the last 20 bars below the floor          -> "NONE"
//                (a row without "amount" counts close x volume);
//                too few weekly bars (15, or 12 for weekly input)          -> "NONE"
//   threshold    caller's drawdown threshold, or -coef x annual volatility
//                in the asset type's band (ETF -0.12..-0.35, else -0.18..-0.50)
//   oversold     52-week drawdown past the threshold (or, derived threshold
//                only, two of mid-term drawdown / weekly channel / RSI), not
//                beyond the anti-chase limit, near or under weekly EMA60    -> "NONE"
//   stabilised   weekly bottom score 0..10 (structure, volume, pattern,
//                MACD, RSI) >= 3 or a named bottom signal, and no fake
//                stabilisation                                            -> "OVERSOLD_ALERT"
//   confirmed    daily ladder (two fast tracks, early bird, EMA20 break
//                with volume / momentum / candle) or the weekly path        -> "TRIGGERED"
//                                                                          or "WAITING_DAILY"
// A daily table whose last five dates lie far apart (a suspension) reads as weekly input.
//
// Dates: every table is read on its dates as core reads it (the index, else its date column,
// which then leaves the table). Daily input is put in order here (rows without a date left
// out, the last row of a repeated date kept); weekly or monthly input is sorted, a row without
// a date or a repeated date there a ValueError; the frequency is read from the dates in order.
// df_weekly and the two detectors' tables are taken as given: dates ascending strictly, none
// missing (a ValueError otherwise).
//
// The result is a Value map in a fixed key order: "status", "is_oversold",
// "is_weekly_stabilized", "weekly_bottom_score", "drawdown_pct", ["rebound_from_low",]
// "weekly_signals", "daily_signals", "reasons", "metadata" ("rebound_from_low" from the
// oversold stage on). Inputs are never modified.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velora/core/shared_table.hpp"
#include "velora/core/value.hpp"

namespace velora {
class Frame;
class NamedArgs;
class SeriesBook;
}  // namespace velora

namespace velora::oversold_basing {

struct OversoldOptions {
  // Weekly bars to use with daily input (ignored for weekly or monthly input); taken as
  // given: date-indexed, ascending, numeric. Null: built from the daily bars.
  SharedTable df_weekly;
  std::string asset_type = "stock";  // "etf" selects the ETF defaults; anything else a stock
  std::optional<double> drawdown_threshold;  // negative fraction; absent: from volatility
  std::optional<double> min_avg_amount;      // liquidity floor per daily bar (yuan)
  std::optional<std::string> asof;           // "YYYY-MM-DD": later bars are ignored
  std::optional<double> vol_penalty_multiplier;
  double vol_exhaustion_ratio = 0.5;
  double lower_shadow_ratio = 0.5;
  bool fast_daily_trigger = false;
  std::int64_t oversold_lookback_weeks = 6;  // negative: ValueError
  std::optional<double> max_rebound_from_low;
  double min_candle_body_pct = 0.015;
  // Multipliers of "structure", "volume", "pattern", "macd", "rsi" (missing: 1.0; other
  // keys ignored; empty: no weighting).
  std::map<std::string, double> score_weights;
  // The caller's road's book of series (see SeriesBook); null: computed here.
  SeriesBook* series = nullptr;
};

// `df_daily` without rows gives the "NONE" result "输入数据为空".
Value check_oversold_stabilized(const Frame& df_daily, const OversoldOptions& options = {});

// The same check with options from a named-argument map (as the engines pass them): the
// declared names are read (integers truncate, "fast_daily_trigger" by truth, "df_weekly" as
// a table, "score_weights" a map of numbers, a wrong kind a TypeError naming the argument);
// every other name is ignored.
Value check_oversold_stabilized(const Frame& df_daily, const NamedArgs& args);

// Bullish reversal candles among the last `lookback` bars (0: all bars) of a bar table:
// {"patterns": [tags in group order], "score": the largest weight, "strong_reversal": bool}.
// Fewer than 3 rows gives no tags. A recogniser's failure ends the scan silently,
// keeping what was found. A negative lookback is a ValueError.
Value detect_talib_bottom_patterns(const Frame& df, std::int64_t lookback = 3);

// MACD bottom divergence: the last 3 lows more than 1 % under the lows of the `lookback`
// bars before them (0: every earlier bar) while the histogram trough is shallower than 80 %
// of the earlier one, or the MACD line's trough higher. Needs lookback + 5 rows; any failure
// inside gives false. A negative lookback is a ValueError.
bool detect_macd_divergence(const Frame& df, std::int64_t lookback = 30);

}  // namespace velora::oversold_basing
