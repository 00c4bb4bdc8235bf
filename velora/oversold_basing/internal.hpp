#pragma once
// IWYU pragma: private, include "velora/oversold_basing.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/oversold_basing.hpp" instead.
// The stages of check_oversold_stabilized over one working record; each stage either fills
// its part of the record or returns the result that ends the call.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing.hpp"

namespace velora::oversold_basing::detail {

// The detectors without the check of the dates, for the stages (whose tables are in order) and
// for a caller that has checked them; the MACD is read from `book` when given.
bool macd_divergence(const Frame& df, std::int64_t lookback, SeriesBook* book);
Value bottom_patterns(const Frame& df, std::int64_t lookback);

// The detector's result, keys in this order: "status", "is_oversold", "is_weekly_stabilized",
// "weekly_bottom_score", "drawdown_pct", "rebound_from_low" (only when given),
// "weekly_signals", "daily_signals", "reasons", "metadata".
struct DetectorResult {
  const char* status;
  bool oversold = false, stabilized = false;
  double bottom_score = 0.0, drawdown = 0.0;
  std::optional<double> rebound;
  Value weekly_signals = Value::array(), daily_signals = Value::array(), reasons = Value::array();
  Value metadata = Value::object();
};
Value detector_result(DetectorResult r);

// The options of check_oversold_stabilized(df_daily, args), read as it reads them.
OversoldOptions options_from(const NamedArgs& args);

struct Work {
  Work() = default;
  Work(const Work&) = delete;  // daily_bars may point into the work itself
  Work& operator=(const Work&) = delete;

  // Inputs.
  const OversoldOptions* opt = nullptr;
  // The prepared daily bars (the weekly bars themselves for weekly input): the input table
  // read in place when it needs no preparing, else daily_storage.
  const Frame& daily() const { return *daily_bars; }
  void own_daily(Frame bars) { daily_bars = &daily_storage.emplace(std::move(bars)); }
  const Frame* daily_bars = nullptr;
  std::optional<Frame> daily_storage;
  Frame weekly;  // weekly bars
  bool is_pure_weekly = false;
  bool is_etf = false;

  // Threshold stage.
  double annual_vol = kNaN;
  double threshold = kNaN;  // effective drawdown threshold

  // Oversold stage.
  double max_high_52w = kNaN, current_weekly_close = kNaN, recent_low_nw = kNaN;
  double drawdown_pct = 0.0, max_recent_drawdown = 0.0, mid_drawdown_pct = 0.0;
  double rebound_from_low = 0.0;
  double dist_to_daily_ema20 = 0.0;
  std::size_t lookback_w = 0;        // rows of weekly_sub (the last lookback_w weekly bars)
  std::vector<double> weekly_rsi;    // empty with fewer than 14 weekly bars
  bool is_oversold = false, is_below_long_ema = true, is_within_rebound_limit = true;

  // Score stage (components after weighting).
  std::vector<std::string> weekly_signals;
  double score_structure = 0.0, score_volume = 0.0, score_pattern = 0.0, score_macd = 0.0,
         score_rsi = 0.0;
  double min_low_52w = kNaN, recent_2w_low = kNaN;
  double weekly_bottom_score = 0.0;
  bool is_fake_stabilization = false, is_weekly_stabilized = false;
};

// The nine-key "NONE" result of the early stops.
Value early_result(const std::string& reason, Value metadata);

// Liquidity gate and weekly-bar minimum; a result ends the call.
std::optional<Value> liquidity_gate(const Work& w);
// annual_vol and the effective threshold.
void drawdown_threshold(Work& w);
// Composite oversold test; a result ends the call.
std::optional<Value> oversold_test(Work& w);
// Weekly signals, score and stabilisation; a result ("OVERSOLD_ALERT") ends the call.
std::optional<Value> weekly_score(Work& w);
// The final result.
Value weekly_confirmation(const Work& w);
Value daily_confirmation(const Work& w);

// Helpers shared by the stages.
double round4(double x);
// Minimum / maximum of values[begin, end) skipping NaN; NaN when none.
double nan_min(std::span<const double> v, std::size_t begin, std::size_t end);
double nan_max(std::span<const double> v, std::size_t begin, std::size_t end);
// Text forms of the reasons: ".1%", "+.1%", ",.0f".
std::string pct1(double x);
std::string signed_pct1(double x);
std::string grouped0(double x);
bool contains(const std::vector<std::string>& list, std::string_view code);
Value text_list(const std::vector<std::string>& list);

}  // namespace velora::oversold_basing::detail
