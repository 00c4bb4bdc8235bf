#pragma once
// The bar frequency of a table (daily, weekly, monthly) and the settings that go with it:
// the next higher timeframe and window lengths written for daily bars, counted in bars of
// the table's own frequency.
//
// It reads the last five dates as they stand and never refuses a table: the operations that
// read dated bars check their order at their own entries (many ask it on every bar), so dates
// out of order reach it only from a direct call, where they give the daily settings.
#include <array>
#include <string>
#include <string_view>

#include "velora/core/value.hpp"

namespace velora {
class Frame;
}  // namespace velora

namespace velora::timeframes {

// The timeframe settings map, as a record. Each value is also read by its key name.
struct TimeframeConfig {
  std::string freq;           // "daily", "weekly", "monthly"
  std::string higher_tf;      // period code of the next higher timeframe: "W-FRI", "M", "Y"
  std::string higher_tf_agg;  // its resampling rule: "W-FRI", "ME", "Y"
  int w60 = 0, w40 = 0, w20 = 0, w15 = 0, w10 = 0, w8 = 0, w5 = 0, w4 = 0, w3 = 0, w2 = 0;

  // The thirteen keys, in map order.
  static constexpr std::array<std::string_view, 13> keys = {
      "freq", "higher_tf", "higher_tf_agg", "w60", "w40", "w20", "w15",
      "w10",  "w8",        "w5",            "w4",  "w3",  "w2"};

  // A window count by key ("w20"); KeyError for a key that is no window.
  int window(std::string_view key) const;
  // A text setting by key ("freq", "higher_tf", "higher_tf_agg"); KeyError otherwise. Of a
  // temporary record, the text itself, moved out (a reference would dangle).
  const std::string& text(std::string_view key) const&;
  std::string text(std::string_view key) &&;
  // Any value by key, as a Value; KeyError for a key outside the thirteen.
  Value operator[](std::string_view key) const;
  // The map {"freq": ..., ..., "w2": ...} in key order.
  Value to_map() const;

  bool operator==(const TimeframeConfig&) const = default;
};

// The settings of each frequency, filled afresh.
TimeframeConfig daily_config();
TimeframeConfig weekly_config();
TimeframeConfig monthly_config();

// Settings for a bar table whose index holds its trading dates in ascending order.
// Reads the row count and the last five index dates only: their span in whole days
// (fractions dropped) over 4 above 20 is monthly, above 4 weekly, else daily. Fewer than
// five rows, a row-number index or a missing date gives daily. Never throws.
TimeframeConfig get_timeframe_config(const Frame& df);

}  // namespace velora::timeframes
