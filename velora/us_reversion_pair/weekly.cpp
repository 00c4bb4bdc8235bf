// Friday-labelled weeks and the weekly oversold gate laid onto the daily rows.
#include <algorithm>
#include <cmath>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace velora::us_reversion_pair {

namespace {


constexpr const char* kGateColumns[] = {"w_bb_upper", "w_bb_mid", "w_bb_lower", "w_rsi"};

// Weekly bars of a daily table whose rows are dated `dates` (row order).
Frame weekly_bars(const Frame& daily_df, const Index& dates) {
  static const std::pair<const char*, Agg> kRules[] = {{"open", Agg::First}, {"high", Agg::Max},
                                                       {"low", Agg::Min},    {"close", Agg::Last},
                                                       {"volume", Agg::Sum}, {"amount", Agg::Sum}};
  Frame bars(dates);
  std::vector<AggSpec> aggs;
  for (const auto& [name, agg] : kRules) {
    if (std::string_view(name) == "amount" && !daily_df.has_column(name)) continue;
    bars.set(name, numeric_values(daily_df, name));  // KeyError for a missing price column
    aggs.push_back({name, agg, 0});
  }
  Frame weeks = resample(bars, "W-FRI", aggs);
  // Calendar weeks without a close (no daily row at all, or only rows without one) go.
  const std::span<const double> close = weeks.values("close");
  std::vector<std::size_t> keep;
  keep.reserve(close.size());
  for (std::size_t k = 0; k < close.size(); ++k)
    if (!std::isnan(close[k])) keep.push_back(k);
  return keep.size() == close.size() ? weeks : weeks.take(keep);
}

// One row per daily row, every indicator missing and the flag 0, on the given index.
Frame empty_gate(const Index& index) {
  Frame out(index);
  for (const char* name : kGateColumns) out.set(name, std::vector<double>(index.size(), kNaN));
  out.set_int("w_oversold_flag", std::vector<std::int64_t>(index.size(), 0));
  return out;
}

}  // namespace

Frame aggregate_weekly_bars(const Frame& daily_df) {
  const Index dates = detail::bar_dates(daily_df);
  require_ascending_dates(dates, dated_what(daily_df, "daily_df"));
  return weekly_bars(daily_df, dates);
}

Frame compute_weekly_indicators_asof(const Frame& daily_df, std::string_view symbol,
                                     std::optional<USAssetTier> asset_tier,
                                     const std::optional<OversoldThresholdConfig>& threshold_config) {
  const USAssetTier tier = asset_tier.value_or(lookup_asset_tier(symbol));
  const OversoldThresholdConfig& cfg = threshold_config ? *threshold_config : threshold_config_for(tier);
  const Index dates = detail::bar_dates(daily_df);
  require_ascending_dates(dates, dated_what(daily_df, "daily_df"));
  return detail::weekly_gate(daily_df, dates, cfg);
}

Frame detail::weekly_gate(const Frame& daily_df, const Index& dates, const OversoldThresholdConfig& cfg) {
  // Only the weekly closes feed the gate; the other columns must exist all the same.
  for (const char* name : {"open", "high", "low", "volume"})
    if (!daily_df.has_column(name)) throw KeyError(name);
  const Series weeks = resample(Series(dates, numeric_values(daily_df, "close")), "W-FRI", Agg::Last).dropna();
  const std::size_t w = weeks.size();
  if (static_cast<std::int64_t>(w) < static_cast<std::int64_t>(cfg.bb_period) + 5) return empty_gate(daily_df.index());

  const std::span<const double> wclose = weeks.values();
  const ta::BbandsResult bands = ta::BBANDS(
      wclose, {.timeperiod = cfg.bb_period, .nbdevup = cfg.bb_dev_mult, .nbdevdn = cfg.bb_dev_mult, .matype = ta::MA_SMA});
  const ta::Reals rsi = ta::RSI(wclose, cfg.rsi_period);
  // A comparison with a missing value is false.
  std::vector<std::int64_t> flag(w);
  for (std::size_t k = 0; k < w; ++k) {
    const bool band = wclose[k] <= bands.lower[k];
    const bool low_rsi = rsi[k] <= cfg.rsi_oversold;
    flag[k] = cfg.require_both_bb_and_rsi ? (band && low_rsi) : (band || low_rsi);
  }

  // Completed-week rule: a daily row dated d carries the weekly row before the latest label
  // on or before d. Weekly closes are never missing, so the only missing indicators are the
  // warm-up at the start, and no earlier label could fill them.
  const std::vector<const double*> sources = {bands.upper.data(), bands.middle.data(), bands.lower.data(),
                                              rsi.data()};
  const Index& labels = weeks.index();
  const std::size_t n = dates.size();
  std::vector<std::vector<double>> cols(4, std::vector<double>(n, kNaN));
  std::vector<std::int64_t> out_flag(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t on_or_before = labels.searchsorted_right(dates.timestamp(i));
    if (on_or_before < 2) continue;  // before the second label: nothing completed yet
    const std::size_t k = on_or_before - 2;
    for (std::size_t c = 0; c < 4; ++c) cols[c][i] = sources[c][k];
    out_flag[i] = flag[k];
  }
  Frame out(dates);
  for (std::size_t c = 0; c < 4; ++c) out.set(kGateColumns[c], std::move(cols[c]));
  out.set_int("w_oversold_flag", std::move(out_flag));
  return out;
}

}  // namespace velora::us_reversion_pair
