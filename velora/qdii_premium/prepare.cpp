// The prepared arrays shared by the backtest and the evaluation, and the per-bar rules.
#include <algorithm>
#include <cmath>
#include <optional>

#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/qdii_premium/internal.hpp"

namespace velora::qdii_premium::detail {

namespace {

constexpr std::int64_t kZscoreWindow = 60;
constexpr std::size_t kArrays = 23;

void copy_into(std::span<const double> from, std::span<double> to) { std::copy(from.begin(), from.end(), to.begin()); }

// The adaptive average from the first present close on: the aligned closes are missing
// until the underlying's first bar, and a gap at the seed would leave the average missing
// to the end. Missing before that close.
void kama_from_first_close(std::span<const double> close, std::span<double> kama, std::span<double> er) {
  const auto first = std::find_if(close.begin(), close.end(), [](double v) { return !std::isnan(v); });
  if (first == close.end()) return;
  const auto f = static_cast<std::size_t>(first - close.begin());
  const auto [k, e] = calculate_kama(close.subspan(f), 10, 2, 30);
  copy_into(k, kama.subspan(f));
  copy_into(e, er.subspan(f));
}

// The mask on the underlying's dates carried onto the domestic dates: exact date matches,
// forward along the domestic dates, true before the first match. Both ascending.
void weekly_on_domestic(const Series& mask, const Index& cn_dates, std::vector<bool>& out) {
  bool carried = true;
  std::size_t k = 0;
  for (std::size_t i = 0; i < cn_dates.size(); ++i) {
    const Timestamp t = cn_dates.timestamp(i);
    while (k < mask.size() && mask.time(k) < t) ++k;
    if (k < mask.size() && mask.time(k) == t) carried = mask[k] != 0.0;
    out[i] = carried;
  }
}

}  // namespace

void Prepared::allocate(std::size_t rows) {
  n = rows;
  block_.assign(kArrays * rows, kNaN);
  std::size_t used = 0;
  for (Array* a : {&cn_close, &cn_high, &cn_low, &cn_open, &us_close, &us_high, &us_low, &us_open, &us_vol, &zscore,
                   &cn_ema5, &cn_atr14, &kama_us, &er_us, &sma60_er_us, &ema20_us, &sma50_us, &sma200_us, &atr14_us,
                   &atr20_us, &vol_sma20_us, &donchian_high_us, &high_20d_us}) {
    *a = Array(block_.data() + used, rows);
    used += rows;
  }
  weekly_bull.assign(rows, true);
}

Prepared prepare(const Frame& cn_df, const Frame& us_df, std::size_t min_rows, bool read_cn_volume) {
  Prepared p;
  std::optional<Frame> cn_storage, us_storage;
  const Frame& cn = dated_bars(cn_df, cn_storage, "cn_df");
  const Frame& us = dated_bars(us_df, us_storage, "us_df");
  p.dates = cn.index();
  p.n = cn.rows();
  if (p.n < min_rows) return p;
  p.allocate(cn.rows());

  std::vector<double> storage;
  copy_into(numbers(cn, "close", storage), p.cn_close);
  copy_into(numbers(cn, "high", storage), p.cn_high);
  copy_into(numbers(cn, "low", storage), p.cn_low);
  copy_into(numbers(cn, "open", storage), p.cn_open);
  if (read_cn_volume) (void)cn.column_type("volume");  // enters no decision, but must exist
  const std::vector<std::size_t> before = us_bars_before(cn.index(), us.index());
  align_column(numbers(us, "close", storage), before, p.us_close);
  align_column(numbers(us, "high", storage), before, p.us_high);
  align_column(numbers(us, "low", storage), before, p.us_low);
  align_column(numbers(us, "open", storage), before, p.us_open);
  align_column(numbers(us, "volume", storage), before, p.us_vol);

  // The mask of the underlying's own (normalised) days.
  weekly_on_domestic(weekly_bull_mask(us), p.dates, p.weekly_bull);

  copy_into(calculate_premium_zscore(p.cn_close, p.us_close, kZscoreWindow).zscore, p.zscore);
  ta::EMA(p.cn_close, 5, p.cn_ema5);
  ta::ATR(p.cn_high, p.cn_low, p.cn_close, 14, p.cn_atr14);

  kama_from_first_close(p.us_close, p.kama_us, p.er_us);
  // Too short an underlying leaves the efficiency ratio missing throughout: its average is
  // then missing too, not an error.
  if (std::any_of(p.er_us.begin(), p.er_us.end(), [](double v) { return !std::isnan(v); }))
    ta::SMA(p.er_us, 60, p.sma60_er_us);
  ta::EMA(p.us_close, 20, p.ema20_us);
  ta::SMA(p.us_close, 50, p.sma50_us);
  ta::SMA(p.us_close, 200, p.sma200_us);
  ta::ATR(p.us_high, p.us_low, p.us_close, 14, p.atr14_us);
  ta::ATR(p.us_high, p.us_low, p.us_close, 20, p.atr20_us);
  ta::SMA(p.us_vol, 20, p.vol_sma20_us);
  copy_into(ops::rolling_max(ops::shift(p.us_high, 1), 20, 20), p.donchian_high_us);
  copy_into(ops::rolling_max(p.us_high, 20, 20), p.high_20d_us);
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
