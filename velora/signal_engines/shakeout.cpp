// The shakeout re-entry engine: buys back after a losing stop-out that the price undoes.
#include <cmath>
#include <limits>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::signal_engines {

namespace {

// Tables with fewer rows than this give no signal. The tests show that 20 rows can fire and 19
// rows never do.
constexpr std::size_t kShakeoutMinRows = 20;
// The signal is allowed only on the first through sixth bar after the exit day. Zero bars (the
// exit day itself) and seven or more bars both give no signal.
constexpr std::int64_t kMaxBarsAfterExit = 6;
constexpr double kReclaimFactor = 0.985;  // close back to within 1.5 % of the entry cost
constexpr double kStopFactor = 0.985;
constexpr double kSolidUpperPart = 0.35;  // part of the range above the close

// Returns nullptr when the key is absent. Callers check that the record is a map before looking up
// fields.
const Value* field(const Value& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Bars of df strictly after the exit day up to the current day (the last row's day), or
// nullopt when either date cannot be read or the index holds no dates.
std::optional<std::int64_t> bars_since_exit(const Frame& df, const Value& exit_date) {
  // Any unreadable input yields nullopt rather than 0. The caller treats nullopt the same as an
  // out-of-window count.
  if (!exit_date.is_string() || !df.index().is_time() || df.rows() == 0) return std::nullopt;
  const auto exit_day = time::parse_general_date(exit_date.get_ref<const std::string&>());
  const Timestamp last = df.index().timestamp(df.rows() - 1);
  if (!exit_day || is_nat(last)) return std::nullopt;
  // The exit day is excluded and the current day is included. With 30 daily bars and the exit on
  // row 24, rows 25 to 29 are counted, so n = 5.
  const Timestamp current_day = time::floor_day(last);
  std::int64_t n = 0;
  for (Timestamp t : df.index().timestamps())
    if (!is_nat(t) && t > *exit_day && t <= current_day) ++n;
  return n;
}

// A losing trade closed by a stop or a break below a line.
bool is_losing_stop_out(const Value& last) {
  // A missing return counts as 0.0. Neither a missing return nor a break-even trade counts as a
  // loss; only a strictly negative return does.
  const Value* ret = field(last, "return_pct");
  if ((ret ? as_real(*ret, "return_pct") : 0.0) >= 0.0) return false;
  const Value* reason_value = field(last, "exit_reason");
  // A missing reason becomes empty text, which matches neither marker. A non-text reason makes
  // as_text throw.
  const std::string reason = reason_value ? as_text(*reason_value, "exit_reason") : "";
  // Either marker may appear anywhere in the reason text, so a reason that carries a trailing
  // price still matches.
  return reason.find("止损") != std::string::npos || reason.find("跌破") != std::string::npos;
}

// Precondition: n is at most the row count. The caller's n counts index entries, so it never
// exceeds the number of rows.
double lowest_low_of_last(const Frame& df, std::size_t n) {
  const auto& low = df.values("low");
  double lowest = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = low.size() - n; i < low.size(); ++i)
    if (!std::isnan(low[i]) && !(low[i] >= lowest)) lowest = low[i];
  return lowest;
}

}  // namespace

// The table is wrapped as DatedBars under the label "bars". A given EMA series must have ascending
// dates before the shared detail check runs.
std::optional<ShakeoutReentrySignal> get_shakeout_reentry_signal(const Frame& df, const Value& trade_history,
                                                                 const Series* ema20_series) {
  const DatedBars bars(df, "bars");
  if (ema20_series != nullptr) require_ascending_dates(ema20_series->index(), "ema20_series");
  return detail::shakeout_reentry_signal(bars, trade_history, ema20_series);
}

std::optional<ShakeoutReentrySignal> detail::shakeout_reentry_signal(const Frame& df, const Value& trade_history,
                                                                     const Series* ema20_series) {
  if (!trade_history.is_array())
    throw TypeError("trade_history must be a list, got " + std::string(velora::type_name(trade_history)));
  // Only the last trade is examined. Any earlier entries in the history are ignored.
  if (df.rows() < kShakeoutMinRows || trade_history.empty()) return std::nullopt;
  const Value& last = trade_history.back();
  if (!last.is_object())
    throw TypeError("a trade record must be a map, got " + std::string(velora::type_name(last)));
  if (!is_losing_stop_out(last)) return std::nullopt;
  const Value* exit_date = field(last, "exit_date");
  if (exit_date == nullptr || !truthy(*exit_date)) return std::nullopt;

  std::optional<std::int64_t> n;
  // Any exception raised while reading or counting dates becomes "no signal" instead of reaching
  // the caller.
  try {
    n = bars_since_exit(df, *exit_date);
  } catch (const std::exception&) {
    n.reset();
  }
  if (!n || *n <= 0 || *n > kMaxBarsAfterExit) return std::nullopt;

  const std::size_t row = df.rows() - 1;
  const double close = df.at(row, "close");
  const double open = df.at(row, "open");
  const double high = df.at(row, "high");
  const double low = df.at(row, "low");
  const Value* entry_value = field(last, "entry_price");
  // A missing, zero or negative entry price gives no signal. This also keeps the reclaim test from
  // passing against a zero cost.
  const double entry = entry_value ? detail::to_float(*entry_value, "entry_price") : 0.0;
  if (entry <= 0.0) return std::nullopt;

  // With entry 10.0, the close must be at least 9.85. The fixture's close of 10.0 passes.
  const bool reclaim = close >= entry * kReclaimFactor;
  const double range = high - low;
  // range > 0 excludes a bar whose high equals its low and avoids dividing by zero. Fixture bar:
  // the upper part is 10.05 − 10.0 = 0.05 of a 0.25 range, which is 0.2, within 0.35.
  const bool solid_green = close > open && range > 0.0 && (high - close) / range <= kSolidUpperPart;
  // A given series is used as is, through its last value. Without one, a 20-period EMA of the
  // closes is computed here.
  const double ema20 = ema20_series ? ema20_series->iloc(-1) : weekly_tide::detail::safe_ema(df.col("close"), 20).iloc(-1);
  // A NaN close fails both this and the reclaim comparison, so a missing close gives no signal.
  const bool above = close > ema20;
  if (!(reclaim && solid_green && above)) return std::nullopt;

  const Value* symbol = field(last, "symbol");
  const Value* engine = field(last, "entry_engine");
  // Records which engine made the stopped trade, or null when the trade names none.
  const Value details = {{"original_engine", engine ? *engine : Value(nullptr)}};
  return ShakeoutReentrySignal({
      .strategy_id = "SHAKEOUT_REENTRY",
      .strategy_name = "假摔反包纠错",
      .buy_signal = true,
      .sell_signal = false,
      .stop_loss = lowest_low_of_last(df, static_cast<std::size_t>(*n)) * kStopFactor,
      .take_profit = 0.0,
      .reason = "假摔反包纠错快速回补 (Shakeout Re-entry)",
      .symbol = symbol ? as_text(*symbol, "symbol") : "TARGET",
      .date = _extract_date_str(df),
      .details = &details,
  });
}

}  // namespace velora::signal_engines
