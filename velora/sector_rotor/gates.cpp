// The admission rule for reversion entries, the market risk check and the table helpers the
// engine and the backtest share.
#include <algorithm>
#include <cmath>


#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/sector_rotor/internal.hpp"

namespace velora::sector_rotor {

namespace {

// A details reading as the host's float(), or the fallback when absent.
double reading(const Value& details, const char* key, double fallback) {
  if (!details.is_object()) throw TypeError("details must be a map, not " + std::string(type_name(details)));
  const auto it = details.find(key);
  return it == details.end() ? fallback : to_float(*it, key);
}

}  // namespace

bool is_cn_reversion_eligible(const SectorMetric& metric) {
  if (!metric.reversion_signal) return false;
  const Value& details = metric.reversion_signal->details();
  switch (metric.quadrant) {
    case RotationQuadrant::RECOVERING:
      return true;
    case RotationQuadrant::LEADING:
      return reading(details, "weekly_rsi", 100.0) < 30.0;
    case RotationQuadrant::LAGGING:
      // In order, stopping at the first that fails: later readings are not converted.
      return reading(details, "weekly_rsi", 100.0) < 25.0 && reading(details, "weekly_cci", 0.0) < -150.0 &&
             reading(details, "pattern_weight", 0.0) >= 1.5;
    case RotationQuadrant::WEAKENING:
      return false;
  }
  return false;
}

RiskFlags _market_risk_snapshot(const Frame& benchmark_df, const std::vector<SectorMetric>& metrics) {
  if (benchmark_df.rows() < detail::kMinWeeks) return {};
  if (!benchmark_df.index().is_time()) throw TypeError("_market_risk_snapshot(): benchmark_df needs a date index");
  const Frame weekly = resample(benchmark_df, "W-FRI",
                                {{"high", Agg::Max}, {"low", Agg::Min}, {"close", Agg::Last}})
                           .dropna();
  return detail::risk_flags(weekly.values("close"), detail::lagging_share(metrics));
}

namespace detail {

double lagging_share(const std::vector<SectorMetric>& metrics) {
  if (metrics.empty()) return 0.0;
  const auto lagging = std::count_if(metrics.begin(), metrics.end(),
                                     [](const SectorMetric& m) { return m.quadrant == RotationQuadrant::LAGGING; });
  return static_cast<double>(lagging) / static_cast<double>(metrics.size());
}

RiskFlags risk_flags(std::span<const double> close, double lagging_share) {
  if (close.size() < kMinWeeks) return {};
  const ta::BbandsResult bands = ta::BBANDS(close, {.timeperiod = 20, .nbdevup = 2.5, .nbdevdn = 2.5});
  const ta::Reals rsi = ta::RSI(close, 14);
  const double latest_rsi = std::isnan(rsi.back()) ? 50.0 : rsi.back();
  const double lower = bands.lower[bands.lower.size() - 1];
  const bool below_band = !std::isnan(lower) && close.back() < lower;
  return {.risk_off_triggered = below_band || lagging_share > 0.8 || latest_rsi < 20.0,
          .recovery_confirmed = latest_rsi > 30.0 && lagging_share <= 0.8};
}

double composite_score(RotationQuadrant q, const CnReversionSignal& signal) {
  double base = 2.0;
  switch (q) {
    case RotationQuadrant::RECOVERING: base = 8.0; break;
    case RotationQuadrant::LEADING: base = 6.0; break;
    case RotationQuadrant::WEAKENING: base = 3.0; break;
    case RotationQuadrant::LAGGING: base = 1.0; break;
  }
  double points = 0.0;
  if (signal.buy_signal()) {
    points = signal.signal_tier() == std::optional<std::string>("L3") ? 3.0 : 2.0;
  } else if (signal.state() == std::optional<std::string>("WAITING_DAILY_TRIGGER")) {
    points = 1.0;
  }
  const Value& details = signal.details();
  double pattern = 0.0;
  if (details.is_object()) {
    const auto it = details.find("pattern_weight");
    if (it != details.end()) pattern = to_float(*it, "pattern_weight");
  }
  return base + points + std::min(pattern, 2.0);
}

std::size_t rows_asof(const Frame& df, const Index& calendar, std::size_t at, std::string_view symbol) {
  // A table on dates cannot be cut by a row number, nor one on row numbers by a date.
  if (df.index().is_time() != calendar.is_time()) {
    const auto kind = [](const Index& index) { return index.is_time() ? "dates" : "row numbers"; };
    throw TypeError("universe_dfs['" + std::string(symbol) + "'] is on " + kind(df.index()) +
                    ", but benchmark_df is on " + kind(calendar) + ": neither can be cut at a row of the other");
  }
  if (calendar.is_time()) {
    const auto& ts = df.index().timestamps();
    return static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), calendar.timestamp(at)) - ts.begin());
  }
  const auto& labels = df.index().labels();
  return static_cast<std::size_t>(std::upper_bound(labels.begin(), labels.end(), calendar.label(at)) - labels.begin());
}

const Frame& normalised(const Frame& df, std::optional<Frame>& storage, const std::string& what) {
  // Sorted as given otherwise; every row is kept, so a row without a date (which no weekly
  // label or day count could read) is refused, as a second bar on one day is.
  const Frame& dated = sorted_dated_bars(df, storage, what);
  if (dated.index().is_time()) return dated;
  throw_no_dates(what);
}

}  // namespace detail

}  // namespace velora::sector_rotor
