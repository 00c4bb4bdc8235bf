// The prepared arrays shared by the backtest and the evaluation, and the per-bar rules.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/qdii_premium_internal.hpp"

namespace velora::qdii_premium::detail {

namespace {

constexpr std::int64_t kZscoreWindow = 60;

// The adaptive average from the first present close on: the aligned closes are missing
// until the underlying's first bar, and a gap at the seed would leave the average missing
// to the end. Missing before that close.
void kama_from_first_close(const std::vector<double>& close, std::vector<double>& kama, std::vector<double>& er) {
  const std::size_t n = close.size();
  kama.assign(n, kNaN);
  er.assign(n, kNaN);
  const auto first = std::find_if(close.begin(), close.end(), [](double v) { return !std::isnan(v); });
  if (first == close.end()) return;
  const std::size_t f = static_cast<std::size_t>(first - close.begin());
  auto [k, e] = calculate_kama(std::span<const double>(close).subspan(f), 10, 2, 30);
  std::copy(k.begin(), k.end(), kama.begin() + static_cast<std::ptrdiff_t>(f));
  std::copy(e.begin(), e.end(), er.begin() + static_cast<std::ptrdiff_t>(f));
}

// The mask on the underlying's dates carried onto the domestic dates: exact date matches,
// forward along the domestic dates, true before the first match.
std::vector<bool> weekly_on_domestic(const Series& mask, const Index& cn_dates) {
  std::unordered_map<Timestamp::rep, double> by_date;
  by_date.reserve(mask.size());
  for (std::size_t r = 0; r < mask.size(); ++r) by_date.emplace(mask.time(r).time_since_epoch().count(), mask[r]);
  std::vector<bool> out(cn_dates.size(), true);
  bool carried = true;
  for (std::size_t i = 0; i < cn_dates.size(); ++i) {
    if (auto it = by_date.find(cn_dates.timestamp(i).time_since_epoch().count()); it != by_date.end())
      carried = it->second != 0.0;
    out[i] = carried;
  }
  return out;
}

}  // namespace

Prepared prepare(const Frame& cn_df, const Frame& us_df, std::size_t min_rows, bool read_cn_volume) {
  Prepared p;
  const Frame cn = normalise_dates(cn_df, "cn_df");
  const Frame us = normalise_dates(us_df, "us_df");
  const Frame aligned = align_underlying(cn, us);
  p.dates = cn.index();
  p.n = cn.rows();
  if (p.n < min_rows) return p;

  // The mask of the underlying's own (normalised) days, after the alignment's date rules.
  p.weekly_bull = weekly_on_domestic(compute_weekly_bull_mask(&us), p.dates);

  p.cn_close = numeric_values(cn, "close");
  p.cn_high = numeric_values(cn, "high");
  p.cn_low = numeric_values(cn, "low");
  p.cn_open = numeric_values(cn, "open");
  if (read_cn_volume) (void)numeric_values(cn, "volume");  // enters no decision, but must exist
  p.us_close = numeric_values(aligned, "close");
  p.us_high = numeric_values(aligned, "high");
  p.us_low = numeric_values(aligned, "low");
  p.us_open = numeric_values(aligned, "open");
  p.us_vol = numeric_values(aligned, "volume");

  p.zscore = calculate_premium_zscore(p.cn_close, p.us_close, kZscoreWindow).zscore;
  p.cn_ema5 = ta::EMA(p.cn_close, 5);
  p.cn_atr14 = ta::ATR(p.cn_high, p.cn_low, p.cn_close, 14);

  kama_from_first_close(p.us_close, p.kama_us, p.er_us);
  // Too short an underlying leaves the efficiency ratio missing throughout: its average is
  // then missing too, not an error.
  const bool any_er = std::any_of(p.er_us.begin(), p.er_us.end(), [](double v) { return !std::isnan(v); });
  p.sma60_er_us = any_er ? ta::SMA(p.er_us, 60) : std::vector<double>(p.n, kNaN);
  p.ema20_us = ta::EMA(p.us_close, 20);
  p.sma50_us = ta::SMA(p.us_close, 50);
  p.sma200_us = ta::SMA(p.us_close, 200);
  p.atr14_us = ta::ATR(p.us_high, p.us_low, p.us_close, 14);
  p.atr20_us = ta::ATR(p.us_high, p.us_low, p.us_close, 20);
  p.vol_sma20_us = ta::SMA(p.us_vol, 20);
  p.donchian_high_us = ops::rolling_max(ops::shift(p.us_high, 1), 20, 20);
  p.high_20d_us = ops::rolling_max(p.us_high, 20, 20);
  return p;
}

BarFlags bar_flags(const Prepared& p, std::size_t i, const Thresholds& t, bool require_weekly_bull) {
  const double c_us = p.us_close[i], h_us = p.us_high[i], l_us = p.us_low[i], o_us = p.us_open[i];
  const double z = p.zscore[i], c_cn = p.cn_close[i];
  BarFlags f;
  f.us_breakout = c_us > p.donchian_high_us[i] && p.kama_us[i] > p.kama_us[i - 1] && p.er_us[i] > p.sma60_er_us[i] &&
                  c_us > p.sma200_us[i];
  f.us_bull = c_us > p.sma200_us[i] && p.ema20_us[i] > p.sma50_us[i];
  f.us_near_ema20 = l_us <= p.ema20_us[i] + 0.8 * p.atr14_us[i] && h_us >= p.ema20_us[i] - 0.8 * p.atr14_us[i];
  f.us_reversal = c_us > o_us && c_us > p.us_close[i - 1] && p.us_vol[i] >= 0.8 * p.vol_sma20_us[i];
  f.us_pullback = f.us_bull && f.us_near_ema20 && f.us_reversal;
  f.weekly_gate = !require_weekly_bull || p.weekly_bull[i];
  f.is_us_buy = f.weekly_gate && (f.us_breakout || f.us_pullback);
  f.premium_safe = z < t.max_buy_zscore;
  f.discount = c_us > p.sma200_us[i] && z < t.discount_buy_zscore;
  f.bubble = z > t.bubble_sell_zscore;
  f.cn_weak = c_cn < p.cn_ema5[i] || c_cn < p.cn_open[i];
  return f;
}

double atr_stop_multiplier(std::string_view underlying_symbol) {
  return underlying_symbol == "XOP" || underlying_symbol == "XBI" || underlying_symbol == "IBB" ? 3.5 : 2.5;
}

double initial_hard_stop(double close, double atr, double multiplier) {
  const double level = close - multiplier * atr;
  const double floor = close * 0.94;
  return level > floor ? level : floor;
}

double chandelier_stop_us(const Prepared& p, std::size_t i) { return p.high_20d_us[i] - 3.0 * p.atr20_us[i]; }

bool usable_entry_close(double close) { return std::isfinite(close) && close > 0.0; }

bool is_panic(std::string_view regime) { return us_regime::USMarketRegime::VOL_PANIC == regime; }

}  // namespace velora::qdii_premium::detail
