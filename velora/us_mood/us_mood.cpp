#include "velora/us_mood.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/us_mood/internal.hpp"

namespace velora::us_mood {

namespace {

struct ZoneText {
  USHeatZone zone;
  std::string_view name;
  std::string_view title;
  std::string_view advice;
};

// Titles start with an emoji and a blank (U+FE0F after the first character of the NEUTRAL and
// EXTREME_FEAR titles); the dot is U+00B7 and the advice commas are U+FF0C.
constexpr std::array<ZoneText, 5> kZones = {{
    {USHeatZone::EXTREME_GREED, "EXTREME_GREED", "🌋 极端狂热·抛物线赶顶",
     "空仓严禁追高，持仓紧贴移动吊灯线锁利，严防流动性踩踏"},
    {USHeatZone::GREED, "GREED", "🔥 强势动量·警惕过热",
     "顺势骑浪延续，未入场者耐心等待回踩均线支撑，不可盲目市价追入"},
    {USHeatZone::NEUTRAL, "NEUTRAL", "\u2601\uFE0F 健康中性·顺势平衡",
     "多空平衡，允许标准唐奇安通道突破与顺势回踩买点入场"},
    {USHeatZone::FEAR, "FEAR", "🥶 恐慌回调·关注企稳",
     "健康洗盘调整，右侧观察止跌信号，左侧小仓位分批建底仓"},
    {USHeatZone::EXTREME_FEAR, "EXTREME_FEAR", "\u2744\uFE0F 极度恐慌·恐慌出清",
     "流动性恐慌践踏极值，技术深度超卖，极佳中长线左侧逆向狙击机会"},
}};

const ZoneText& zone_text(USHeatZone zone) { return kZones[static_cast<std::size_t>(zone)]; }

// The larger of two numbers, missing when either is.
double nan_max(double a, double b) { return std::isnan(a) || std::isnan(b) ? kNaN : std::max(a, b); }

using Values = std::vector<double>;

// The rolling percentile of one quantity of a bar table, on that table's index.
Values rank_of(const Index& index, Values v, int window) {
  return _rolling_rank_pct(Series(index, std::move(v)), window).release();
}

// What the heat score reads of a bar's candle.
struct CandleShape {
  bool solid_bull;    // up, with an upper shadow of at most a fifth of the range
  bool churn_shaped;  // a long upper shadow or a small body: the shape of a churning bar
  bool churning = false;  // so shaped, on heavy volume
};

std::vector<CandleShape> candle_shapes(std::span<const double> o, std::span<const double> h,
                                       std::span<const double> l, std::span<const double> c) {
  std::vector<CandleShape> out(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    // Missing prices keep every flag false, as the comparisons do.
    const double range = nan_max(h[i] - l[i], 1e-9);
    const double shadow = nan_max(h[i] - nan_max(o[i], c[i]), 0.0);
    const double upper_ratio = shadow / range;
    const double body_pct = std::abs(c[i] - o[i]) / range;
    out[i].solid_bull = c[i] > o[i] && upper_ratio <= 0.2;
    out[i].churn_shaped = upper_ratio > 0.4 || body_pct < 0.25;
  }
  return out;
}

}  // namespace

std::string_view to_string(USHeatZone zone) { return zone_text(zone).name; }

USHeatZone parse_us_heat_zone(std::string_view text) {
  for (const auto& z : kZones)
    if (z.name == text) return z.zone;
  throw ValueError("'" + std::string(text) + "' is not a valid USHeatZone");
}

std::string_view display_name(USHeatZone zone) { return zone_text(zone).title; }
std::string_view action_advice(USHeatZone zone) { return zone_text(zone).advice; }

USHeatZone from_temperature(double temp) {
  if (temp >= 80.0) return USHeatZone::EXTREME_GREED;
  if (temp >= 65.0) return USHeatZone::GREED;
  if (temp >= 40.0) return USHeatZone::NEUTRAL;
  if (temp >= 25.0) return USHeatZone::FEAR;
  return USHeatZone::EXTREME_FEAR;
}

USHeatDescription classify_us_heat_temperature(double temperature) {
  const USHeatZone zone = from_temperature(temperature);
  USHeatDescription d;
  d.zone_title = std::string(display_name(zone));
  d.action_advice = std::string(action_advice(zone));
  d.full_description = d.zone_title + " (" + fixed(temperature, 1) + "度) - " + d.action_advice;
  return d;
}

Series _rolling_rank_pct(const Series& series, int window, int min_history) {
  if (series.empty()) return series;
  if (window < 1) throw ValueError("window must be 1 or greater, got " + std::to_string(window));
  if (min_history < 0) throw ValueError("min_history must be 0 or greater, got " + std::to_string(min_history));
  const std::size_t n = series.size();
  const std::size_t min_periods =
      std::min(static_cast<std::size_t>(min_history), std::max<std::size_t>(5, n / 4));
  Series out = series.rolling(static_cast<std::size_t>(window), min_periods).rank_pct();
  for (double& v : out.values()) v = std::isnan(v) ? 0.5 : std::clamp(v, 0.0, 1.0);
  return out;
}

Series compute_single_us_heat_score(const Frame& df, int window) {
  const DatedBars bars(df, "df");
  return heat_score(*bars, window);
}

Series heat_score(const Frame& df, int window) {
  const std::size_t n = df.rows();
  if (n == 0) return Series(df.index(), {});
  const Index& index = df.index();
  const std::span<const double> c = df.values("close");
  const std::span<const double> h = df.values("high");
  const std::span<const double> l = df.values("low");
  const std::span<const double> o = df.values("open");
  // Without volumes every bar trades one unit.
  Values ones;
  if (!df.has_column("volume")) ones.assign(n, 1.0);
  const std::span<const double> v = ones.empty() ? df.values("volume") : ones;

  // Short tables shorten the volume average and the slow ATR, never below 5 bars.
  const int half = static_cast<int>(std::max<std::size_t>(5, n / 2));
  const int vol_period = std::min(50, half);
  const int slow_atr_period = std::min(30, half);

  // The score is built factor by factor, in the blend's own order of terms, so that few
  // whole-length arrays are alive at once: the prices, the score, one factor and its rank.
  // Storing a partial sum rounds it as the whole expression would, so the result is the same.
  std::vector<CandleShape> candle = candle_shapes(o, h, l, c);
  Values score(n);

  // Dimension 1: trend extension and overbought.
  {
    Values bias20(n);
    ta::EMA(c, 20, bias20);
    for (std::size_t i = 0; i < n; ++i) {
      const double ema20 = bias20[i];
      bias20[i] = ema20 > 0.0 ? (c[i] - ema20) / ema20 : 0.0;
    }
    const Values bias_rank = rank_of(index, std::move(bias20), window);
    for (std::size_t i = 0; i < n; ++i) score[i] = 0.6 * bias_rank[i];
  }
  {
    Values rsi = ta::RSI(c, 14);
    for (double& x : rsi)
      if (std::isnan(x)) x = 50.0;
    const Values rsi_rank = rank_of(index, std::move(rsi), window);
    for (std::size_t i = 0; i < n; ++i) {
      double f_bias = score[i] + 0.4 * rsi_rank[i];
      // A full-bodied up bar reaches a top blend only when it is already extreme.
      if (candle[i].solid_bull && f_bias < 0.85) f_bias = f_bias * 0.85;
      score[i] = 0.30 * std::clamp(f_bias, 0.0, 1.0);
    }
  }

  // Dimension 2: volume churning.
  {
    Values rvol(n);
    ta::SMA(v, vol_period, rvol);
    for (std::size_t i = 0; i < n; ++i) {
      const double vol_sma = rvol[i];
      rvol[i] = vol_sma > 0.0 ? v[i] / vol_sma : 1.0;
      candle[i].churning = candle[i].churn_shaped && rvol[i] > 1.8;
    }
    const Values rvol_rank = rank_of(index, std::move(rvol), window);
    for (std::size_t i = 0; i < n; ++i) {
      const double f_volume = candle[i].churning ? std::max(rvol_rank[i], 0.8) : rvol_rank[i];
      score[i] += 0.25 * std::clamp(f_volume, 0.0, 1.0);
    }
  }

  // Dimension 3: volatility expansion.
  {
    Values vol_ratio(n);
    ta::ATR(h, l, c, 5, vol_ratio);
    {
      const Values atr_slow = ta::ATR(h, l, c, slow_atr_period);
      for (std::size_t i = 0; i < n; ++i) {
        const double atr5 = vol_ratio[i];
        vol_ratio[i] = atr_slow[i] > 0.0 ? atr5 / atr_slow[i] : 1.0;
      }
    }
    const Values f_volatility = rank_of(index, std::move(vol_ratio), window);
    for (std::size_t i = 0; i < n; ++i) score[i] += 0.20 * f_volatility[i];
  }

  // Dimension 4: extension beyond the prior 20-bar high, in ATR20 units. A missing channel
  // under a positive ATR stays missing (the rank then fills 0.5).
  {
    Values ext(n);
    ta::ATR(h, l, c, 20, ext);
    {
      const Values donchian = ops::rolling_max(ops::shift(h, 1), 20, 5);
      for (std::size_t i = 0; i < n; ++i) {
        const double atr20 = ext[i];
        ext[i] = atr20 > 0.0 ? nan_max(c[i] - donchian[i], 0.0) / atr20 : 0.0;
      }
    }
    const Values f_parabolic = rank_of(index, std::move(ext), window);
    for (std::size_t i = 0; i < n; ++i) {
      const double raw = score[i] + 0.25 * f_parabolic[i];
      score[i] = std::clamp(raw * 100.0, 0.0, 100.0);
    }
  }
  return Series(index, std::move(score));
}

Series compute_us_regime_heat_temperature(const Frame& spy_df, int window) {
  const DatedBars bars(spy_df, "spy_df");
  return regime_heat_temperature(*bars, window);
}

Series regime_heat_temperature(const Frame& spy_df, int window) {
  if (spy_df.rows() < 20) return Series();
  Series temp = heat_score(spy_df, window);
  const std::span<const double> c = spy_df.values("close");
  const Values ema50 = ta::EMA(c, 50);
  const Values ema200 = ta::EMA(c, 200);
  const std::span<double> t = temp.values();
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Comparisons with a missing average are false: neither rule applies before both exist.
    if (c[i] < ema200[i] && c[i] < ema50[i]) t[i] = t[i] * 0.9;
    if (c[i] > ema50[i] && c[i] > ema200[i]) t[i] = std::max(t[i], 50.0);
    t[i] = std::clamp(t[i], 0.0, 100.0);
  }
  return temp;
}

Frame compute_us_market_breadth(const PoolQuotes& pool_quotes) {
  std::map<std::string, Series> above50, above200;
  std::vector<std::string> order;
  for (const auto& [symbol, given] : pool_quotes) {
    if (given == nullptr || given->rows() < 50 || !given->has_column("close")) continue;
    const DatedBars df(*given, "bars of " + symbol);
    const std::span<const double> c = df->values("close");
    // Without a single close the symbol has no reading on any date (and the average
    // would refuse the column outright).
    if (std::all_of(c.begin(), c.end(), [](double v) { return std::isnan(v); })) continue;
    const Values e50 = ta::EMA(c, 50);
    Values f50(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) f50[i] = c[i] > e50[i] ? 1.0 : 0.0;
    Values f200;
    if (c.size() < 200) {
      f200 = f50;
    } else {
      const Values e200 = ta::EMA(c, 200);
      f200.resize(c.size());
      for (std::size_t i = 0; i < c.size(); ++i) f200[i] = c[i] > e200[i] ? 1.0 : 0.0;
    }
    above50.emplace(symbol, Series(df->index(), std::move(f50)));
    above200.emplace(symbol, Series(df->index(), std::move(f200)));
    order.push_back(symbol);
  }
  if (order.empty()) return Frame();

  // Both wide tables span the same union of dates; a symbol without a bar on a date is
  // left out of that date's share.
  const Frame wide50 = wide_table(above50, order).dropna(Frame::How::All);
  const Frame wide200 = wide_table(above200, order).dropna(Frame::How::All);
  auto share = [](const Frame& wide) {
    const Series count = wide.row_count();
    const Series above = wide.row_sum();
    Values out(wide.rows());
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = count[r] > 0 ? above[r] / count[r] * 100.0 : 50.0;
    return out;
  };
  Values pct50 = share(wide50);
  Values pct200 = share(wide200);
  Values breadth(pct50.size());
  for (std::size_t r = 0; r < breadth.size(); ++r)
    breadth[r] = std::clamp(0.5 * pct50[r] + 0.5 * pct200[r], 0.0, 100.0);
  return Frame(wide50.index(), {{"pct_above_ema50", std::move(pct50)},
                                {"pct_above_ema200", std::move(pct200)},
                                {"breadth_score", std::move(breadth)}});
}

}  // namespace velora::us_mood
