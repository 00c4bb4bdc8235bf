// The pre-screen score and the market benchmark of a symbol.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "qfeed/markets.hpp"
#include "qfeed/qfeed.hpp"
#include "qfeed/symbols.hpp"
#include "velora/_basis.hpp"
#include "velora/_basis/internal.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/value.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::_basis {

using detail::present;

namespace {

constexpr std::size_t kReturnBars = 20;

// The row of the benchmark on the item's row `i`: the same date (or, for tables indexed by
// row number, the same row label) with a close above zero; nullopt when it has none.
std::optional<std::size_t> benchmark_row(const Index& item, std::size_t i, const Index& bench,
                                         std::span<const double> bench_close) {
  std::optional<std::size_t> r;
  if (item.is_time() && bench.is_time()) {
    r = bench.find(item.timestamp(i));
  } else if (!item.is_time() && !bench.is_time()) {
    r = bench.find(item.label(i));
  }
  if (r && !(bench_close[*r] > 0)) r.reset();
  return r;
}

// The item's return over its last 20 present closes against the benchmark's return between
// the same two dates, in percent points; NaN when either return cannot be formed. The
// benchmark may run past the item's last date (one market table serves every item).
double relative_return(const Frame& df, std::span<const double> c, const Frame& bench) {
  const std::size_t t1 = c.size() - 1;  // present: checked by the caller
  std::size_t t0 = t1, seen = 0;
  while (seen < kReturnBars && t0 > 0) {
    --t0;
    if (present(c[t0])) ++seen;
  }
  if (seen < kReturnBars || !(c[t0] > 0)) return kNaN;
  const auto bc = bench.values("close");
  const auto b1 = benchmark_row(df.index(), t1, bench.index(), bc);
  const auto b0 = benchmark_row(df.index(), t0, bench.index(), bc);
  if (!b1 || !b0) return kNaN;
  return (c[t1] / c[t0] - bc[*b1] / bc[*b0]) * 100.0;
}

}  // namespace

Value pre_screen_and_scan(const Frame& df, const PreScreenOptions& options) {
  const DatedBars bars(df, options.symbol.empty() ? std::string("bars") : "bars of " + options.symbol);
  // The benchmark is read by date: a date out of order or given twice would find the wrong bar.
  SharedTable market = checked_bars(options.market_context_df, "benchmark");
  if (market == options.market_context_df) return detail::pre_screen_and_scan(bars, options);
  PreScreenOptions dated = options;
  dated.market_context_df = std::move(market);
  return detail::pre_screen_and_scan(bars, dated);
}

Value detail::pre_screen_and_scan(const Frame& df, const PreScreenOptions& options) {
  if (options.mode != "all")
    throw ValueError("pre_screen_and_scan: unknown mode '" + options.mode + "' (expected 'all')");
  const auto c = detail::need(df, "close");
  const auto h = detail::need(df, "high");
  const auto l = detail::need(df, "low");
  const auto v = detail::maybe(df, "volume");
  const std::size_t n = c.size();
  Value empty = Value::object();
  if (n < 30 || !present(c[n - 1])) return empty;
  const std::size_t t = n - 1;

  std::vector<double> own20, own60;
  const auto ema20 = weekly_tide::detail::gap_safe_ema_from(options.series, c, 20, own20);
  const auto ema60 = weekly_tide::detail::gap_safe_ema_from(options.series, c, 60, own60);
  const std::vector<double> rsi = detail::ta_rsi(c, 14, options.series);
  const std::vector<double> hist = detail::ta_macd_hist(c, options.series);
  const SideBar side = options.side != nullptr ? *options.side : detail::last_side_bar(df, {}, options.series);

  // Trend -10..30.
  double trend = (c[t] > ema20[t] ? 8.0 : -4.0) + (c[t] > ema60[t] ? 8.0 : -3.0) +
                 (ema20[t] > ema60[t] ? 8.0 : -3.0) + (ema20[t] > ema20[t - 5] ? 6.0 : 0.0);
  // Momentum -10..25.
  double momentum = 0.0;
  const double r = rsi[t];
  if (present(r)) {
    momentum += r > 70 ? 3.0 : r >= 50 ? 10.0 : r >= 40 ? 5.0 : r >= 30 ? 0.0 : -5.0;
  }
  if (present(hist[t])) {
    momentum += hist[t] > 0 ? 8.0 : -3.0;
    if (present(hist[t - 1])) momentum += hist[t] > hist[t - 1] ? 7.0 : -2.0;
  }
  // Volume 0..20: the last 5 bars' volume against the 20-bar average.
  double volume = 0.0;
  if (!v.empty()) {
    std::vector<double> own5, own20;
    const auto m5 = rolling_mean_of(options.series, v, 5, 3, own5);
    const auto m20 = rolling_mean_of(options.series, v, 20, 10, own20);
    if (m20[t] > 0 && present(m5[t])) volume = std::clamp((m5[t] / m20[t] - 0.6) * 20.0, 0.0, 20.0);
  }
  // Position 0..25 in the 60-bar range.
  double position = 0.0;
  {
    const std::size_t from = n > 60 ? n - 60 : 0;
    double hi = -INFINITY, lo = INFINITY;
    for (std::size_t i = from; i < n; ++i) {
      if (present(h[i])) hi = std::max(hi, h[i]);
      if (present(l[i])) lo = std::min(lo, l[i]);
    }
    const double p = hi > lo ? std::clamp((c[t] - lo) / (hi - lo), 0.0, 1.0) : 0.5;
    position = side.in_right_side ? 15.0 + 10.0 * p : 25.0 * (1.0 - p);
  }
  // Relative strength -10..10 against the benchmark.
  double relative = 0.0;
  if (options.market_context_df != nullptr && options.market_context_df->has_column("close") &&
      options.market_context_df->column_type("close") == ColumnType::Double) {
    const double gap = relative_return(df, c, *options.market_context_df);
    if (present(gap)) relative = std::clamp(gap, -10.0, 10.0);
  }
  // The components add up to -30..110 points; the score is that range mapped linearly onto
  // -10..+10 (40 points is 0), the scale of a right-side confidence divided by 10 that the
  // engines and the radar compare with.
  const double points = trend + momentum + volume + position + relative;
  const double total = round_scaled(std::clamp((points - 40.0) / 7.0, -10.0, 10.0), 2);
  if (total < options.min_score) return empty;

  MapBuilder m(13);  // every key below is new to the map
  m.add("symbol") = options.symbol;
  m.add("mode") = options.mode;
  m.add("total_score") = total;
  m.add("trend_score") = trend;
  m.add("momentum_score") = momentum;
  m.add("volume_score") = round_scaled(volume, 2);
  m.add("position_score") = round_scaled(position, 2);
  m.add("relative_score") = round_scaled(relative, 2);
  m.add("close") = c[t];
  m.add("rsi") = present(r) ? Value(round_scaled(r, 2)) : Value(nullptr);
  m.add("side_state") = std::string(to_string(side.state));
  m.add("date") = df.index().label_text(t);
  m.add("total_points") = round_scaled(points, 2);
  return m.take();
}

std::string market_index_name_for_symbol(std::string_view symbol) {
  try {
    const qfeed::Symbol s = qfeed::normalize_symbol(symbol);
    return s.market == qfeed::Market::US ? "SPY" : std::string(qfeed::markets::name(qfeed::markets::MarketIndex::HS300));
  } catch (const qfeed::QFeedParamError&) {
    return {};
  }
}

Frame fetch_market_context_df(std::string_view index_name, std::string_view start, std::string_view end) {
  std::string symbol(index_name);
  if (auto member = qfeed::markets::find_market_index(index_name)) symbol = qfeed::markets::index_symbol(*member, index_name);
  std::optional<Frame> bars = qfeed::get_any_ohlc(symbol, start, end);
  return bars ? std::move(*bars) : Frame();
}

}  // namespace velora::_basis
