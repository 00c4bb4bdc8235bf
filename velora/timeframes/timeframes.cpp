/*
 * Implements the timeframe settings: three fixed records built by make, lookup by key through two
 * slot finders shared by window, text, operator[] and to_map, and a frequency guess from the span
 * of the last five index dates. Each finder returns a pointer or null, so each accessor decides
 * whether a miss throws KeyError or falls through to the other kind of key.
 */
#include "velora/timeframes.hpp"

#include <utility>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace velora::timeframes {
namespace {

// The ten counts fill the window fields in declaration order, w60 first down to w2.
TimeframeConfig make(const char* freq, const char* higher_tf, const char* higher_tf_agg,
                     std::array<int, 10> w) {
  return TimeframeConfig{freq,  higher_tf, higher_tf_agg, w[0], w[1], w[2], w[3],
                         w[4],  w[5],      w[6],          w[7], w[8], w[9]};
}

// The pointer aims into c and is valid only while c lives; it is null for text keys and for any
// unknown key.
const int* window_slot(const TimeframeConfig& c, std::string_view key) {
  if (key == "w60") return &c.w60;
  if (key == "w40") return &c.w40;
  if (key == "w20") return &c.w20;
  if (key == "w15") return &c.w15;
  if (key == "w10") return &c.w10;
  if (key == "w8") return &c.w8;
  if (key == "w5") return &c.w5;
  if (key == "w4") return &c.w4;
  if (key == "w3") return &c.w3;
  if (key == "w2") return &c.w2;
  return nullptr;
}

const std::string* text_slot(const TimeframeConfig& c, std::string_view key) {
  if (key == "freq") return &c.freq;
  if (key == "higher_tf") return &c.higher_tf;
  if (key == "higher_tf_agg") return &c.higher_tf_agg;
  return nullptr;
}

// Whole days of b - a, as a time difference counts them: floor of the seconds over a day,
// so 6 days 23 hours is 6 and minus one hour is -1.
long whole_days(Timestamp a, Timestamp b) {
  const auto seconds = (b - a).count();
  constexpr long long kDay = 86400;
  long long days = seconds / kDay;
  // Division truncates toward zero, so a negative span that is not a whole number of days steps
  // down one more: -3600 s gives 0, then -1.
  if (seconds % kDay != 0 && seconds < 0) --days;
  return static_cast<long>(days);
}

}  // namespace

int TimeframeConfig::window(std::string_view key) const {
  if (const int* slot = window_slot(*this, key)) return *slot;
  throw KeyError(std::string(key));
}

const std::string& TimeframeConfig::text(std::string_view key) const& {
  if (const std::string* slot = text_slot(*this, key)) return *slot;
  throw KeyError(std::string(key));
}
std::string TimeframeConfig::text(std::string_view key) && {
  // Only an rvalue record reaches this overload, and it is non-const, so casting away const lets
  // its string be moved out.
  return std::move(const_cast<std::string&>(std::as_const(*this).text(key)));
}

Value TimeframeConfig::operator[](std::string_view key) const {
  if (const std::string* slot = text_slot(*this, key)) return *slot;
  if (const int* slot = window_slot(*this, key)) return *slot;
  throw KeyError(std::string(key));
}

Value TimeframeConfig::to_map() const {
  Value map = Value::object();
  // Every entry of keys has a slot, so this lookup cannot throw.
  for (auto key : keys) map[std::string(key)] = (*this)[key];
  return map;
}

TimeframeConfig daily_config() { return make("daily", "W-FRI", "W-FRI", {60, 40, 20, 15, 10, 8, 5, 4, 3, 2}); }
TimeframeConfig weekly_config() { return make("weekly", "M", "ME", {12, 8, 4, 3, 2, 2, 1, 1, 1, 1}); }
TimeframeConfig monthly_config() { return make("monthly", "Y", "Y", {3, 2, 1, 1, 1, 1, 1, 1, 1, 1}); }

TimeframeConfig get_timeframe_config(const Frame& df) {
  const Index& index = df.index();
  const std::size_t n = df.rows();
  // Row numbers carry no dates to measure.
  if (n < 5 || !index.is_time()) return daily_config();
  const Timestamp first = index.timestamp(n - 5);
  const Timestamp last = index.timestamp(n - 1);
  // Only the two ends are checked; the three dates between them are never read.
  if (is_nat(first) || is_nat(last)) return daily_config();
  // For example, 2024-01-31 to 2024-05-31 spans 121 days, and 121/4 = 30.25 gives monthly. A
  // 16-day span averages exactly 4.0, which gives daily, as does any negative span.
  const double avg_diff = static_cast<double>(whole_days(first, last)) / 4.0;
  if (avg_diff > 20.0) return monthly_config();
  if (avg_diff > 4.0) return weekly_config();
  return daily_config();
}

}  // namespace velora::timeframes
