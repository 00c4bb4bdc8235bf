#pragma once
// IWYU pragma: private, include "velora/setup_lifecycle.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/setup_lifecycle.hpp" instead.
// Shared steps of the lifecycle's source files, and its private steps (tested on their own).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/setup_lifecycle/operations.hpp"
#include "velora/setup_lifecycle_models.hpp"

namespace velora::setup_lifecycle::detail {

// A column of `df` with gaps filled forward, then leading gaps backward (KeyError when absent).
std::vector<double> filled_column(const Frame& df, std::string_view name);
// The volume baseline of bar i: the 20-bar average when it is a positive number, else the
// mean of the volumes of bars max(0, i - 19) .. i.
double volume_baseline(std::span<const double> volume, std::span<const double> volume_ma, std::size_t i);
// volume[i] / baseline, or 1.0 when the baseline is not positive.
double volume_ratio(std::span<const double> volume, std::span<const double> volume_ma, std::size_t i);
// Position of the close in the bar's range, the range widened by 0.000001.
double range_position(double close, double high, double low);
// The date text of row i: "%Y-%m-%d" for a time label, else the first ten characters of the
// label's text.
std::string row_date(const Frame& df, std::size_t i);
// Sorts the five stage lists in place: sprouts by (vol_ratio, tech_score), the others by
// tech_score; descending, stable, NaN last.
void sort_stage_lists(setup_lifecycle_models::OpportunityTrackingBook& book);

}  // namespace velora::setup_lifecycle::detail

namespace velora::setup_lifecycle {

// Formations admission never accepts: the symmetrical triangle's text.
const std::vector<std::string>& _ADMISSION_EXCLUDED_PATTERNS();

struct SpottedBar {
  std::int64_t bars_ago = 0;
  std::string date;
  double price = 0.0;
  friend bool operator==(const SpottedBar&, const SpottedBar&) = default;
};

// The oldest bar among the last min(lookback_bars, n - 20) with a volume ratio >= min_vol_ratio
// and a firm candle (close >= open, or a close in the upper half of the range); else the last
// bar. A table of fewer than 5 rows gives the last bar; an empty one is an IndexError.
SpottedBar _find_first_spotted_bar(const Frame& df, std::int64_t lookback_bars = 30, double min_vol_ratio = 1.5);

struct StageMessages {
  std::string headline;
  std::string media_tag;
  std::string action_advice;
  friend bool operator==(const StageMessages&, const StageMessages&) = default;
};

// Headline, media tag and advice of a stage (the five tracking stages first) or of an exit.
StageMessages _resolve_semantic_messages(LifecycleStage stage, ExitReason exit_reason, double vol_ratio,
                                         double dist_to_ema20, double support_price, bool is_chasing,
                                         double cum_return, std::int64_t bars_ago);

// Puts items into their stage lists and the flow views (exits into current_exited, the others
// spotted at most one bar ago into newly_admitted), sorts the stage lists (sprouts by
// vol_ratio then tech_score, the others by tech_score; descending, stable, NaN last) and sets
// asof_date to the latest of asof_dates when there is one.
OpportunityTrackingBook& _populate_and_sort_book(OpportunityTrackingBook& book,
                                                 const std::vector<TrackedOpportunityItem>& items,
                                                 const std::vector<std::string>& asof_dates);

}  // namespace velora::setup_lifecycle
