#pragma once
// Four daily tactical buy points of an ETF, judged on the last bar of its daily table, along
// one life cycle of a move:
//   bottom reversal         the end of a sell-off: a qualified oversold base and a
//                           stop-the-fall candle; stop under the 3-bar low
//   moving-average startup  the first move out of a base: EMA10 and EMA20 tight, EMA20 turned
//                           up, close just above it on moderate volume
//   volume breakout         the close clears the prior 20-bar high with a solid body, short
//                           upper shadow and 1.45x volume; stop under the bar's low
//   pullback low-absorb     inside an up-trend (EMA53), back to EMA20 on dried-up volume
//
// Each detector returns {hit, entry, stop, reasons}: too little data gives (false, 0, 0,
// ["数据不足"]); the first failed condition gives (false, last close, 0, [its reason]); a hit
// gives (true, last close, stop rounded to 4 decimals, [three reasons]). The scan runs all
// four, in that order, and turns each hit into a signal.
//
// The daily table and a given weekly table, read on their dates (the index, else the date
// column, as core reads a table): dates ascending strictly, unique, none missing (a
// ValueError otherwise, before any detector runs).
//
// The averages are this module's own gap-safe forms: the input filled forward then backward,
// the indicator library's average on that, its warm-up positions taken from the filled input.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/value_fwd.hpp"

namespace velora::tactical_setups {

enum class TacticalPatternType { BOTTOM_REVERSAL, MOVING_AVERAGE_STARTUP, VOLUME_BREAKOUT, PULLBACK_LOW_ABSORB };

// The member's text, equal to its name.
std::string_view to_string(TacticalPatternType type);
// The member of a text; anything else is a ValueError.
TacticalPatternType parse_tactical_pattern_type(std::string_view text);
inline bool operator==(TacticalPatternType type, std::string_view text) { return to_string(type) == text; }

// One triggered tactical buy point.
struct TacticalSetupSignal {
  TacticalPatternType pattern_type;
  std::string label;
  std::string symbol;
  std::string date;  // first 10 characters of the last index label's text
  bool is_triggered;
  std::string signal_tier;  // "L3" or "L2"
  double entry_price;       // the last close
  double stop_loss;         // 4 decimals
  double suggested_weight_pct;  // fraction of a full position (0.3 = 30 %)
  double score;
  std::vector<std::string> reasons;
  std::vector<std::pair<std::string, double>> details;  // oversold_score for a bottom reversal
  friend bool operator==(const TacticalSetupSignal&, const TacticalSetupSignal&) = default;
};

struct DetectorResult {
  bool hit = false;
  double entry_price = 0.0;
  double stop_loss = 0.0;
  std::vector<std::string> reasons;
  friend bool operator==(const DetectorResult&, const DetectorResult&) = default;
};

// Gap-safe averages: the filled input where the average is still warming up, the filled input
// itself when it is shorter than `period`. An all-missing input long enough for the average
// is the indicator library's ValueError.
std::vector<double> _safe_ema(std::span<const double> series, std::int64_t period);
std::vector<double> _safe_sma(std::span<const double> series, std::int64_t period);

// Qualified by the caller's score (>= 3.0) or pattern bypass; otherwise, from 60 rows on, by
// oversold_basing's oversold-and-stabilised check with asset type "etf" (its score >= 3.0 or
// status "TRIGGERED"); `df_weekly` null lets that check build the weekly bars from the daily.
// Any failure of the check counts as not qualified. The first reason shows the score that
// qualified (the check's when it ran).
DetectorResult detect_bottom_reversal(const Frame& df, const Frame* df_weekly = nullptr, double oversold_score = 0.0,
                                      bool has_pattern_bypass = false);
DetectorResult detect_ma_startup(const Frame& df);
DetectorResult detect_volume_breakout(const Frame& df);
DetectorResult detect_pullback_low_absorb(const Frame& df);

struct ScanOptions {
  SharedTable df_weekly;  // handed to the bottom reversal's check
  std::string symbol = "TARGET";
  double oversold_score = 0.0;
  bool has_pattern_bypass = false;
};

// The signals of the four detectors that fire on the last bar, in detector order; empty for
// fewer than 30 rows. A bottom reversal's details carry the caller's score.
std::vector<TacticalSetupSignal> scan_tactical_setups(const Frame& df, const ScanOptions& options = {});

}  // namespace velora::tactical_setups
