/*
 * Computes every bar's base buy flag and stop in one pass. compute reads the close, builds the two
 * EMAs and support/resistance, takes the right-side state columns from a given table or from one
 * run of the detector, then applies the buy rules bar by bar. precompute_engine1_signals checks
 * the dates and goes through detail::engine1_signals, which only insists on a close column.
 * _precompute_engine1_from_states hands a prepared state table straight to compute without the
 * date check.
 */
#include "velora/batch_signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "velora/_basis.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/batch_signals/internal.hpp"

namespace velora::batch_signals {
namespace {

// The detector's columns carried into the result, in result order.
constexpr const char* kStateColumns[] = {"state",          "in_right_side", "is_tradeable",
                                         "confidence_score", "breakout_level", "anchor_low",
                                         "invalidation_level"};

// Copies a column under the same name and kind, so a state table's int flags stay ints and its
// text state stays text; a missing column throws before out is touched.
void copy_column(Frame& out, const Frame& in, const char* name) {
  switch (in.column_type(name)) {  // KeyError when absent
    case ColumnType::Double:
      out.set(name, in.values(name));
      break;
    case ColumnType::Int:
      out.set_int(name, in.ints(name));
      break;
    case ColumnType::Text:
      out.set_text(name, in.text(name));
      break;
  }
}

// A flag column as 0/1; a missing number counts as false.
std::vector<unsigned char> flags(const Frame& f, const char* name) {
  std::vector<unsigned char> out(f.rows());
  switch (f.column_type(name)) {
    case ColumnType::Double: {
      const auto& v = f.values(name);
      // NaN must be tested apart: NaN != 0.0 is true, so without the isnan test a missing flag
      // would count as set.
      for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0.0 && !std::isnan(v[i]);
      break;
    }
    case ColumnType::Int: {
      const auto& v = f.ints(name);
      for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0;
      break;
    }
    case ColumnType::Text: {
      const auto& v = f.text(name);
      for (std::size_t i = 0; i < v.size(); ++i) out[i] = !v[i].empty();
      break;
    }
  }
  return out;
}

// A level column as doubles; a text column is a TypeError.
std::vector<double> numbers(const Frame& f, const char* name) {
  if (f.column_type(name) == ColumnType::Int) {
    const auto& v = f.ints(name);
    return {v.begin(), v.end()};
  }
  return to_vector(f.values(name));
}

}  // namespace

// Starts from the defaults and overwrites only names present: 60.9 for ema53_period truncates to
// 60, an empty string for the flag reads as false through truthy, and any other name is left
// unread.
Engine1BatchOptions Engine1BatchOptions::from_value(const Value& options) {
  const Options o(options);
  Engine1BatchOptions out;
  out.ema53_period = o.get_int("ema53_period", out.ema53_period);
  out.breakout_dist_max = o.get_real("breakout_dist_max", out.breakout_dist_max);
  out.pullback_dist_max = o.get_real("pullback_dist_max", out.pullback_dist_max);
  if (const Value* v = o.find("enable_annual_filter")) out.enable_annual_filter = truthy(*v);
  out.annual_period = o.get_int("annual_period", out.annual_period);
  return out;
}

namespace {

// `given` null: the detector is asked here, after the averages and the levels, so that a
// table with several faults reports the same one whichever way it comes in.
Frame compute(const Frame& full_df, const Frame* given, const Engine1BatchOptions& options) {
  const std::size_t n = full_df.rows();
  // The close is read before the empty check, so a table without close fails on this read first;
  // engine1_signals tests for close itself to make that a KeyError.
  const std::span<const double> c = full_df.values("close");
  if (n == 0) throw ValueError("precompute_engine1_signals: the bar table is empty");
  if (given && given->rows() != n)
    throw ValueError("precompute_engine1_signals: the state table has " + std::to_string(given->rows()) +
                     " rows for " + std::to_string(n) + " bars");

  Frame out(full_df.index());
  // The averages run first, so a period below 1 is reported ahead of a missing high or low column.
  std::vector<double> ema20 = _basis::_safe_ema(c, 20);
  std::vector<double> ema53 = _basis::_safe_ema(c, options.ema53_period);
  {
    const Frame levels = _basis::calculate_support_resistance(full_df);
    out.set("ema20", ema20);
    out.set("ema53", ema53);
    out.set("support", levels.values("support"));
    out.set("resistance", levels.values("resistance"));
  }

  // One pass of the detector gives every bar's state (bar t sees bars 0..t only).
  Frame detected;
  if (!given) detected = _basis::detect_right_side_state_series(full_df);
  const Frame& states = given ? *given : detected;

  // Only the presence of state is tested: with it all seven columns are copied and any one missing
  // is a KeyError; without it every bar gets NO_SETUP with zero levels, so no bar can buy.
  const bool has_states = states.has_column("state");
  if (has_states) {
    for (const char* name : kStateColumns) copy_column(out, states, name);
  } else {
    out.set_text("state", std::vector<std::string>(n, "NO_SETUP"));
    out.set_int("in_right_side", std::vector<std::int64_t>(n, 0));
    out.set_int("is_tradeable", std::vector<std::int64_t>(n, 0));
    for (const char* name : {"confidence_score", "breakout_level", "anchor_low", "invalidation_level"})
      out.set(name, std::vector<double>(n, 0.0));
  }

  // Inputs of the decision, read once.
  const TextView state = out.text("state");
  const std::vector<unsigned char> tradeable = flags(out, "is_tradeable");
  const std::vector<double> level = numbers(out, "breakout_level");
  const std::vector<double> invalidation = numbers(out, "invalidation_level");
  // Without an open column o is the close itself, so c > o fails on every bar and no pullback can
  // buy.
  const std::span<const double> o = full_df.has_column("open") ? full_df.values("open") : c;

  // The filter applies only to a history of at least annual_period bars, and then only from bar
  // annual_period - 1; e.g. 250 bars at the default period judge bar 249 alone. Otherwise
  // annual_from is n and the two EMAs stay empty, never indexed.
  const bool annual = options.enable_annual_filter && static_cast<std::int64_t>(n) >= options.annual_period;
  std::vector<double> ema_annual, ema120;
  if (annual) {
    ema_annual = _basis::_safe_ema(c, options.annual_period);
    ema120 = _basis::_safe_ema(c, 120);
  }
  // Bars before this position pass the annual test unjudged.
  const std::size_t annual_from = annual ? static_cast<std::size_t>(options.annual_period - 1) : n;

  const double l1_max = options.breakout_dist_max;
  const double l2_max = options.breakout_dist_max + 0.05;
  const double pullback_max = options.pullback_dist_max;

  std::vector<std::int64_t> buy(n, 0);
  std::vector<double> stop(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double ci = c[i];
    const double bl = level[i];
    const bool has_level = bl > 0.0;
    // A level of 0 or NaN fails bl > 0, and every condition needs has_level, so such a bar never
    // buys. E.g. close 11.5 over level 10: dist 0.15, just within the default l1 limit.
    const double dist = has_level ? (ci - bl) / bl : 0.0;
    const bool confirmed = state[i] == "RIGHT_CONFIRMED" && tradeable[i] && has_level;
    const bool cond_l1 = confirmed && dist <= l1_max && ci > ema20[i];
    const bool cond_l2 = confirmed && dist <= l2_max && ci > ema53[i];
    // The first bar compares its close with itself, so ci > prev is false and it is never a true
    // green bar.
    const double prev = i == 0 ? ci : c[i - 1];
    const bool true_green = ci > o[i] && ci > prev;
    const bool pullback = state[i] == "RIGHT_ACTIVE" && has_level && dist <= pullback_max && true_green &&
                          ci > 0.98 * ema53[i];
    bool b = cond_l1 || cond_l2 || pullback;
    if (b && i >= annual_from) b = ci >= ema_annual[i] && ema120[i] >= ema_annual[i];
    if (!b) continue;
    buy[i] = 1;
    // Between 7 % and 2.5 % under the close, anchored on the setup's invalidation level;
    // a missing level or close gives a missing stop.
    const double floor = 0.93 * ci;
    const double cap = 0.975 * ci;
    constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
    // At close 10: invalidation 9.0 gives max(9.0, 9.3) = 9.3, invalidation 9.9 gives 9.9 capped
    // to 9.75, and 9.5 stays 9.5.
    const double raw = std::isnan(invalidation[i]) || std::isnan(floor) ? kMissing : std::max(invalidation[i], floor);
    stop[i] = std::isnan(raw) || std::isnan(cap) ? kMissing : std::min(raw, cap);
  }
  out.set_int("base_buy_signal", std::move(buy));
  out.set("base_stop_loss", std::move(stop));
  return out;
}

}  // namespace

Frame _precompute_engine1_from_states(const Frame& full_df, const Frame& states,
                                      const Engine1BatchOptions& options) {
  return compute(full_df, &states, options);
}

Frame precompute_engine1_signals(const Frame& full_df, const Frame* /*market_df*/,
                                 const Engine1BatchOptions& options) {
  // The dates are checked here first, as the header lays out, before any column is read.
  const DatedBars bars(full_df, "bars");
  return detail::engine1_signals(bars, options);
}

Frame detail::engine1_signals(const Frame& full_df, const Engine1BatchOptions& options) {
  // Makes a missing close a KeyError naming it before compute reads any column.
  if (!full_df.has_column("close")) throw KeyError("close");
  return compute(full_df, nullptr, options);
}

}  // namespace velora::batch_signals
