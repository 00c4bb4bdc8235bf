// One symbol's lifecycle: the first spotted bar, the stage messages and the derivation of the
// stage or exit on the last bar.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_lifecycle/internal.hpp"
#include "velora/setup_lifecycle/operations.hpp"
#include "velora/setup_radar/internal.hpp"

namespace velora::setup_lifecycle {

namespace detail {

// Keeps at most the first 10 characters of row i's index label; substr returns a shorter label
// whole.
std::string row_date(const Frame& df, std::size_t i) { return df.index().label_text(i).substr(0, 10); }

}  // namespace detail

namespace {

double last_close(const Frame& df) {
  const auto& close = df.values("close");
  // An empty close column raises IndexError rather than reading back() of an empty vector.
  if (close.empty()) throw IndexError("index -1 is out of bounds for a table without rows");
  return close.back();
}

// Position of the close in the bar's widened range; a range that is still zero (high below
// low by exactly the widening) has no position.
double firm_position(double close, double high, double low) {
  // The 0.000001 widening keeps a bar with high equal to low from dividing by zero: high = low =
  // close = 10 gives position 0. Example: close 10.2, high 10.3, low 9.98 gives about 0.69.
  const double range = high - low + 0.000001;
  return range == 0.0 ? NAN : (close - low) / range;
}

}  // namespace

// ---- first spotted bar --------------------------------------------------------------------

SpottedBar _find_first_spotted_bar(const Frame& df, std::int64_t lookback_bars, double min_vol_ratio) {
  // The fallback reports the last row itself: 0 bars ago, its date and its close.
  const auto n = static_cast<std::int64_t>(df.rows());
  const auto fallback = [&] {
    const double price = last_close(df);
    return SpottedBar{0, detail::row_date(df, static_cast<std::size_t>(n - 1)), price};
  };
  if (n < 5) return fallback();
  // Only the last n - 20 rows are scanned, leaving 20 earlier bars for the volume average. With n
  // = 60 and lookback 30, rows 30..59 are scanned. With n = 22, only rows 20 and 21 are scanned.
  const std::int64_t span = std::min(lookback_bars, n - 20);
  // With n of 20 or less, or a lookback of 0 or less, nothing is scanned and the last bar is
  // reported.
  if (span <= 0) return fallback();

  const auto& volume = df.values("volume");
  const auto volume_ma = ta::SMA(volume, 20);
  const auto& close = df.values("close");
  const auto& open = df.values("open");
  const auto& high = df.values("high");
  const auto& low = df.values("low");
  // The scan runs oldest to newest, so the earliest firm surge in the window wins over later ones.
  for (auto i = static_cast<std::size_t>(n - span); i < static_cast<std::size_t>(n); ++i) {
    // The negated test also skips a NaN ratio, because NaN fails every comparison.
    if (!(detail::volume_ratio(volume, volume_ma, i) >= min_vol_ratio)) continue;
    // A bar is firm if it closes at or above its open, or in the upper half of its widened range.
    const bool firm = close[i] >= open[i] || firm_position(close[i], high[i], low[i]) >= 0.5;
    // bars_ago counts back from the last row, which is 0. With 60 rows and the surge at row 49, it
    // is 10.
    if (firm) return {n - 1 - static_cast<std::int64_t>(i), detail::row_date(df, i), close[i]};
  }
  return fallback();
}

// ---- stage messages -----------------------------------------------------------------------

StageMessages _resolve_semantic_messages(LifecycleStage stage, ExitReason exit_reason, double vol_ratio,
                                         double dist_to_ema20, double support_price, bool is_chasing,
                                         double cum_return, std::int64_t bars_ago) {
  // The volume ratio gets one decimal. The EMA distance becomes a percent with an explicit sign:
  // 0.0123 gives "+1.2%" and -0.05 gives "-5.0%". The support gets three decimals.
  const std::string v = fixed(vol_ratio, 1);
  std::string d = fixed(dist_to_ema20 * 100.0, 1);
  if (d.front() != '-') d = "+" + d;
  d += "%";
  const std::string s = fixed(support_price, 3);
  // Every live stage returns inside the switch; only STAGE_X_INVALID falls through to the exit
  // texts below.
  switch (stage) {
    case LifecycleStage::STAGE_0_SPROUT:
      return {"主力资金放量异动进场，列入重点蓄势前哨池", "🔥 放量异动·入池观察",
              "放量 " + v + "x 异动建仓，切勿急于追高，等待形态构筑或回踩均线。"};
    case LifecycleStage::STAGE_1_SETUP:
      return {"箱体蓄势磨底中，耐心等待右侧突破点火", "👀 缩量蓄势·等待突破",
              "距离 EMA20 乖离 " + d + "，处于底部清洗浮筹阶段，列入监控等待首发突破买点。"};
    case LifecycleStage::STAGE_2_BREAKOUT:
      return {"量化策略引擎确认突破，首发黄金击球点", "🚀 首发突破·策略买点",
              "右侧放量突破确立，建议按照交易计划开仓，止损位坚决锚定 " + s + "。"};
    case LifecycleStage::STAGE_3_PULLBACK:
      return {"主升浪中缩量回踩 EMA20，踏空者低吸良机", "🎯 黄金回踩·低吸买点",
              "价格回踩 EMA20 企稳且量能萎缩至 " + v + "x，盈亏比极高，最佳安全二次上车点。"};
    case LifecycleStage::STAGE_4_RIDING:
      if (is_chasing)
        return {"主升浪趋势强劲但乖离过大，持仓安心坐轿，空仓严禁追高", "⚠️ 趋势延续·严禁追高",
                "短线偏离 EMA20 达 " + d + "，已进入超买区，多看少动，空仓等待回踩均线。"};
      return {"依托均线健康主升，持仓跟踪止盈", "🌊 趋势航行·持股待涨",
              "沿均线稳步走高，持仓者移动止盈线提高至 " + s + "，空仓不盲目抢筹。"};
    case LifecycleStage::STAGE_X_INVALID:
      break;
  }
  // For the invalid stage, the text is chosen by exit reason. PROFIT_TAKEN and TIME_EXPIRED have
  // their own texts, and any other reason, BREAKDOWN_STOP included, gets the stop text at the end.
  if (exit_reason == ExitReason::PROFIT_TAKEN)
    return {"主升浪波段走完，止盈结案 (累计 +" + fixed(cum_return, 1) + "%)", "💰 止盈结案·圆满出池",
            "触发主动止盈（累计达 " + fixed(PROFIT_TAKEN_HARD_TARGET_PCT, 0) + "% 硬目标，或跌破动态吊灯线），落袋为安。"};
  if (exit_reason == ExitReason::TIME_EXPIRED)
    return {"蓄势横盘耗尽且资金退潮 (" + std::to_string(bars_ago) + "根K线)，沉寂超时出池", "⏳ 沉寂超时·移出活跃池",
            "横盘过久且量能萎缩，资金已离场，释放关注精力，移出活跃跟踪名单。"};
  return {"跌破核心防守线，破位止损移出活跃池", "🛑 破位止损·移出活跃池",
          "跌破关键防守位 " + s + "，形态已瓦解，执行纪律离场，结束本次跟踪。"};
}

// ---- stage derivation ---------------------------------------------------------------------

namespace {

// The radar map read with the derivation's defaults.
struct RadarFacts {
  // Each default equals the fallback read_radar uses for that key, so an empty radar map yields
  // these values.
  double raw_support = 0.0;
  bool has_sell_signal = false, is_risk = false, is_pullback = false, has_buy_signal = false, is_stale = false;
  std::string curr_state_cn;
  bool is_vol_abnormal = false, is_chasing = false;
  double vol_ratio = 1.0, tech_score = 0.0, change_pct = 0.0;
  std::optional<std::string> engine_name, signal_tier;
};

Value read_key(const Value& map, const char* key, const Value& fallback) {
  // A radar value that is not an object gives the fallback for every key.
  if (!map.is_object()) return fallback;
  const auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

std::optional<std::string> optional_text(const Value& map, const char* key) {
  // A key that holds null is treated like a missing key, and both give nullopt; the record test
  // relies on this for signal_tier.
  const Value v = read_key(map, key, nullptr);
  if (v.is_null()) return std::nullopt;
  // Strings are kept as they are, and any other value is turned into text by text_form.
  return v.is_string() ? v.get<std::string>() : text_form(v);
}

RadarFacts read_radar(const Value& radar) {
  RadarFacts r;
  Value support = read_key(radar, "fixed_anchor_price", 0.0);
  // A truthy anchor price wins. A zero or false anchor falls back to stop_loss. With neither
  // present, the support stays 0.0, and measure_defence then uses the trend average instead.
  if (!truthy(support)) support = read_key(radar, "stop_loss", 0.0);
  r.raw_support = to_float(support, "support");
  r.has_sell_signal = truthy(read_key(radar, "has_sell_signal", false));
  r.is_risk = truthy(read_key(radar, "is_risk", false));
  r.is_pullback = truthy(read_key(radar, "is_pullback", false));
  r.has_buy_signal = truthy(read_key(radar, "has_buy_signal", false));
  r.is_stale = truthy(read_key(radar, "is_stale", false));
  r.curr_state_cn = text_form(read_key(radar, "curr_state_cn", ""));
  r.is_vol_abnormal = truthy(read_key(radar, "is_vol_abnormal", false));
  r.is_chasing = truthy(read_key(radar, "is_chasing", false));
  r.vol_ratio = to_float(read_key(radar, "vol_ratio", 1.0), "vol_ratio");
  r.tech_score = to_float(read_key(radar, "tech_score", 0.0), "tech_score");
  r.change_pct = to_float(read_key(radar, "change_pct", 0.0), "change_pct");
  r.engine_name = optional_text(radar, "recommended_strike_engine");
  r.signal_tier = optional_text(radar, "signal_tier");
  return r;
}

double last_or(const std::vector<double>& v, double fallback) {
  // If the last value is NaN, the fallback is returned instead.
  return std::isnan(v.back()) ? fallback : v.back();
}

double mean_of_last(const std::vector<double>& v, std::size_t count) {
  // Averages the last `count` values, or the whole vector if it is shorter than that.
  const std::size_t first = v.size() > count ? v.size() - count : 0;
  double sum = 0.0;
  for (std::size_t i = first; i < v.size(); ++i) sum += v[i];
  return sum / static_cast<double>(v.size() - first);
}

// The stage, exit and status text of the decision table.
struct Decision {
  // Defaults are the setup stage, no exit, the tracking status and age 1; each branch of decide
  // overwrites only what it needs.
  LifecycleStage stage = LifecycleStage::STAGE_1_SETUP;
  ExitReason exit_reason = ExitReason::NONE;
  std::string status = "跟踪中";
  std::int64_t stage_age = 1;
};

// Bars among the last 20 whose raw close is at or above the trend average.
std::int64_t riding_age(std::span<const double> raw_close, const std::vector<double>& ema) {
  const std::size_t n = raw_close.size();
  const std::size_t first = n > 20 ? n - 20 : 0;
  std::int64_t count = 0;
  for (std::size_t i = first; i < n; ++i)
    if (raw_close[i] >= ema[i]) ++count;
  return count;
}

// What the derivation measures as of the last bar, filled step by step.
struct Measures {
  // track_dated fills this in order: close, spotted, cum_return, measure_trend, the channel flags,
  // then measure_defence. Later steps read earlier fields.
  double close = 0.0;
  SpottedBar spotted;
  double cum_return = 0.0;  // percent since the spotted close
  // Trend averages of the gap-filled closes.
  std::vector<double> filled_close, ema20_arr;
  double ema20_val = 0.0, dist_to_ema20 = 0.0, ema53_val = 0.0;
  bool is_surge_channel = false, is_oversold_entry = false;
  // Defence level, and the peak and ATR the chandelier reads.
  double support_price = 0.0, peak_high = 0.0, peak_gain_pct = 0.0, atr_val = 0.0;
};

// The spotted facts: all given, or all from the search.
SpottedBar spotted_facts(const Frame& df, const LifecycleOptions& o, const SetupRadarProfile& cfg, bool daily) {
  // The given facts are used only when all three are present. If any one is missing, the search
  // supplies all three and the given ones are ignored.
  if (o.first_spotted_date && o.spotted_bars_ago && o.spotted_price)
    return {*o.spotted_bars_ago, *o.first_spotted_date, *o.spotted_price};
  // The default lookback is 30 bars for daily data and 4 otherwise, and the profile's
  // min_vol_ratio is the surge threshold.
  return _find_first_spotted_bar(df, o.lookback_bars.value_or(daily ? 30 : 4), cfg.min_vol_ratio);
}

void measure_trend(const Frame& df, const SetupRadarProfile& cfg, Measures& m) {
  m.filled_close = detail::filled_column(df, "close");
  // The window comes from the profile's ema_trend_window, even though the fields are named ema20.
  m.ema20_arr = ta::EMA(m.filled_close, static_cast<int>(cfg.ema_trend_window));
  // If the average's last value is NaN, the plain mean of the last 20 filled closes is used
  // instead.
  m.ema20_val = last_or(m.ema20_arr, mean_of_last(m.filled_close, 20));
  // Relative distance from the average, for example close 10.2 against 10.0 gives 0.02. A
  // non-positive average gives 0.
  m.dist_to_ema20 = m.ema20_val > 0.0 ? (m.close - m.ema20_val) / m.ema20_val : 0.0;
  const auto ema53_arr = ta::EMA(m.filled_close, 53);
  // If the 53-bar average is NaN at the end, the trend average stands in for it.
  m.ema53_val = last_or(ema53_arr, m.ema20_val);
}

// The defence level (a surge entry's own under the spotted bar, else the radar's), the
// highest high since the spotted bar and the chandelier's ATR.
void measure_defence(std::span<const double> high_arr, std::span<const double> low_arr, double raw_support,
                     Measures& m) {
  const std::size_t n = high_arr.size();
  const std::int64_t bars_ago = m.spotted.bars_ago;
  // The spotted row is n - 1 - bars_ago; with 60 rows and bars_ago 4 that is row 55. A bars_ago
  // that reaches past the table clamps to row 0.
  const std::size_t spotted_idx =
      static_cast<std::uint64_t>(bars_ago) + 1 <= n ? n - 1 - static_cast<std::size_t>(bars_ago) : 0;
  const double spotted_low = low_arr[spotted_idx];
  // The surge channel ignores the radar's support. On flat 10 bars it takes max(9.85, 9.9 × 0.995
  // × 0.99) = 9.8505. Other channels use the radar's support when it is positive, and the trend
  // average otherwise.
  m.support_price = m.is_surge_channel ? std::max(m.ema20_val * 0.985, spotted_low * 0.99)
                                       : (raw_support > 0.0 ? raw_support : m.ema20_val);
  double peak_high = high_arr[spotted_idx];
  for (std::size_t i = spotted_idx; i < n; ++i)
    peak_high = std::isnan(peak_high) || std::isnan(high_arr[i]) ? NAN : std::max(peak_high, high_arr[i]);
  m.peak_high = peak_high;
  const double spotted_price = m.spotted.price;
  // Example: a peak of 11.0 against a spotted price of 10.0 gives 10 %. A non-positive spotted
  // price gives 0.
  m.peak_gain_pct = spotted_price > 0.0 ? (peak_high - spotted_price) / spotted_price * 100.0 : 0.0;
  const auto atr_arr = ta::ATR(high_arr, low_arr, m.filled_close, static_cast<int>(CHANDELIER_ATR_WINDOW));
  // A NaN last ATR becomes 0, and the atr_val > 0 check then keeps the chandelier disarmed.
  m.atr_val = last_or(atr_arr, 0.0);
}

struct ExitTests {
  bool profit_taken = false, stopped = false, time_expired = false, surge_fast_decay = false;
};

ExitTests test_exits(const Frame& df, const Measures& m, const RadarFacts& r, std::int64_t max_setup_bars) {
  const double close = m.close, spotted_price = m.spotted.price;
  const std::int64_t bars_ago = m.spotted.bars_ago;
  ExitTests x;

  // Profit: the hard target, the chandelier above the spotted price, or for an oversold
  // entry a stalled rebound into an average it started under.
  const bool is_hard_target_hit = m.cum_return >= PROFIT_TAKEN_HARD_TARGET_PCT;
  // The multiple drops to 1.5 when the close is more than 5 % above the average or the radar
  // reports chasing.
  const double chandelier_mult = (m.dist_to_ema20 > 0.05 || r.is_chasing) ? 1.5 : CHANDELIER_ATR_MULT;
  // The line is armed only when ATR is positive and the peak gain has reached the activation
  // percentage. It is hit when the close falls under peak minus multiple × ATR.
  const bool is_chandelier_hit = m.atr_val > 0.0 && m.peak_gain_pct >= CHANDELIER_ACTIVATION_PCT &&
                                 close < m.peak_high - chandelier_mult * m.atr_val;
  const bool is_strong_rotation = r.tech_score >= 6.0;
  const bool is_above_ema20_stable = close >= m.ema20_val * 1.005;
  bool is_resistance_take_profit = false;
  // This check runs only for pre-incubation entries that are up at least 2.5 %, have tech_score
  // under 6, and close under 1.005 × the trend average.
  if (m.is_oversold_entry && m.cum_return >= 2.5 && !is_strong_rotation && !is_above_ema20_stable) {
    // Resistance means the close is within 0.8 % under an average, or above it, when the spotted
    // price started under that same average.
    const bool hits_ema20_res = close >= m.ema20_val * 0.992 && spotted_price < m.ema20_val;
    const bool hits_ema53_res = close >= m.ema53_val * 0.992 && spotted_price < m.ema53_val;
    // Reads the raw last bar: it is stagnant if the volume ratio is at most 1.05 or the bar closes
    // below its open.
    const bool is_stagnant = r.vol_ratio <= 1.05 || df.values("close").back() < df.values("open").back();
    is_resistance_take_profit = (hits_ema20_res || hits_ema53_res) && is_stagnant;
  }
  // A chandelier hit counts as profit only when the close is above the spotted price; otherwise it
  // becomes a stop below.
  x.profit_taken = is_hard_target_hit || (is_chandelier_hit && close > spotted_price) || is_resistance_take_profit;

  // Loss.
  const bool is_risk_broken_ema20 = (r.is_risk || r.has_sell_signal) && close < m.ema20_val;
  // With support 10, a close of exactly 9.85 holds and anything lower breaks. A close more than 3
  // % under the trend average that is also under the 53-bar average breaks as well.
  const bool is_broken_down = close < m.support_price * 0.985 || (m.dist_to_ema20 < -0.03 && close < m.ema53_val) ||
                              is_risk_broken_ema20;
  x.stopped = is_broken_down || (is_chandelier_hit && !x.profit_taken);

  // Expiry.
  const bool is_stale_accelerated = r.is_stale && bars_ago >= 3 && r.vol_ratio <= 0.85;
  // Normal expiry: at least max_setup_bars since spotting, no buy signal, and a volume ratio of at
  // most 0.65.
  const bool is_normal_expired = bars_ago >= max_setup_bars && !r.has_buy_signal && r.vol_ratio <= 0.65;
  x.surge_fast_decay = m.is_surge_channel && bars_ago >= VOLUME_SURGE_FAST_DECAY_BARS &&
                       r.vol_ratio <= VOLUME_SURGE_DECAY_VOL_RATIO && !r.has_buy_signal;
  // Any of the three rules expires the item. surge_fast_decay is also kept separately so decide
  // can pick its own status text.
  x.time_expired = is_normal_expired || is_stale_accelerated || x.surge_fast_decay;
  return x;
}

// Exits first, then the stages.
Decision decide(const Frame& df, const Measures& m, const RadarFacts& r, const ExitTests& x) {
  const std::int64_t bars_ago = m.spotted.bars_ago;
  Decision dec;
  // Profit outranks stop, and stop outranks expiry, so a bar that is both broken and expired
  // reports a stop.
  if (x.profit_taken) {
    dec = {LifecycleStage::STAGE_X_INVALID, ExitReason::PROFIT_TAKEN, "止盈结案", 1};
  } else if (x.stopped) {
    dec = {LifecycleStage::STAGE_X_INVALID, ExitReason::BREAKDOWN_STOP, "破位止损", 1};
  } else if (x.time_expired) {
    dec = {LifecycleStage::STAGE_X_INVALID, ExitReason::TIME_EXPIRED,
           x.surge_fast_decay ? "异动动能衰减耗尽 (T+5未突破且缩量)" : "沉寂超时", 1};
  } else if (r.is_pullback) {
    dec.stage = LifecycleStage::STAGE_3_PULLBACK;
  } else if (r.has_buy_signal && !r.is_stale) {
    dec.stage = LifecycleStage::STAGE_2_BREAKOUT;
  } else if (r.curr_state_cn == "右侧确认" || r.curr_state_cn == "右侧延续") {
    dec.stage = LifecycleStage::STAGE_4_RIDING;
    // On flat bars every close equals the average, so the age here is 20.
    dec.stage_age = riding_age(df.values("close"), m.ema20_arr);
  } else if ((m.is_surge_channel && bars_ago == 0 && !r.is_chasing) ||
             (r.is_vol_abnormal && !r.is_chasing && bars_ago == 0)) {
    dec.stage = LifecycleStage::STAGE_0_SPROUT;
  } else {
    // A plain setup is aged by the bars since spotting, with a minimum of 1.
    dec.stage_age = std::max<std::int64_t>(bars_ago, 1);
  }
  return dec;
}

// Only sprout, pullback and setup map to a radar type. Breakout, riding and invalid give "NONE",
// which item_fields reads as not radar-spotted.
std::string radar_type_of(LifecycleStage stage) {
  if (stage == LifecycleStage::STAGE_0_SPROUT) return "VOLUME_SURGE";
  if (stage == LifecycleStage::STAGE_3_PULLBACK) return "GOLDEN_PULLBACK";
  if (stage == LifecycleStage::STAGE_1_SETUP) return "SETUP_COMPRESSION";
  return "NONE";
}

// The member the text names; an absent, empty or unknown text is the volume-surge channel.
EntryChannel channel_of(const std::optional<std::string>& chan_val) {
  // Compares the text with each listed member; "junk" matches none and so gives the volume-surge
  // channel.
  if (chan_val && !chan_val->empty())
    for (auto member : ENTRY_CHANNEL_MEMBERS)
      if (member == *chan_val) return member;
  return EntryChannel::LEVEL_1_VOLUME_SURGE;
}

// m is taken non-const because the spotted date is moved out of it; m is not read after this call.
TrackedItemFields item_fields(const LifecycleOptions& o, std::string curr_date, Measures& m, const RadarFacts& r,
                              const Decision& dec) {
  auto msgs = _resolve_semantic_messages(dec.stage, dec.exit_reason, r.vol_ratio, m.dist_to_ema20, m.support_price,
                                         r.is_chasing, m.cum_return, m.spotted.bars_ago);
  std::string inval =
      "收盘跌破防守位 " + fixed(m.support_price, 3) + " (或跌穿 EMA53: " + fixed(m.ema53_val, 3) + ")";
  if (r.has_sell_signal) inval += "；引擎已发卖出信号（仅降级观察，不单独出池）";
  const std::string radar_type = radar_type_of(dec.stage);
  // This maps an absent channel to the volume-surge channel. The channel flags in track_dated need
  // the exact text, though, so such an item gets neither surge support nor surge decay.
  const EntryChannel channel = channel_of(o.entry_channel.text());

  TrackedItemFields f;
  f.frequency = o.frequency;
  f.date = std::move(curr_date);
  f.current_price = m.close;
  f.change_pct = r.change_pct;
  f.vol_ratio = r.vol_ratio;
  f.tech_score = r.tech_score;
  f.stage = dec.stage;
  f.stage_cn = std::string(LIFECYCLE_STAGE_LABELS.at(dec.stage));
  f.stage_age_bars = dec.stage_age;
  f.first_spotted_date = std::move(m.spotted.date);
  f.spotted_bars_ago = m.spotted.bars_ago;
  f.cumulative_return = m.cum_return;
  f.exit_reason = dec.exit_reason;
  f.exit_reason_cn = dec.status;
  f.entry_channel = channel;
  f.entry_channel_cn = std::string(ENTRY_CHANNEL_LABELS.get(channel, "放量异动"));
  f.is_radar_spotted = radar_type != "NONE";
  f.radar_type = radar_type;
  f.has_execution_signal = r.has_buy_signal;
  f.engine_name = r.engine_name;
  f.signal_tier = r.signal_tier;
  f.support_price = m.support_price;
  f.ema20_price = m.ema20_val;
  f.dist_to_ema20 = m.dist_to_ema20;
  f.is_chasing = r.is_chasing;
  f.invalidation_condition = std::move(inval);
  f.headline = std::move(msgs.headline);
  f.media_tag = std::move(msgs.media_tag);
  f.action_advice = std::move(msgs.action_advice);
  return f;
}

// track_setup_lifecycle on bars, and a market frame, read through core by its entry.
TrackedOpportunityItem track_dated(const Frame& df, const LifecycleOptions& o, const LifecycleServices& services) {
  // A null config falls back to the default radar profile.
  const SetupRadarProfile& cfg = o.config ? *o.config : setup_radar::DEFAULT_RADAR_PROFILE;
  const bool daily = o.frequency == "daily";
  // The radar is evaluated first. The request carries symbol, name, market, a pointer to the
  // profile and the market frame, but no frequency.
  const Value radar_dict =
      services.evaluate_radar_item(df, RadarRequest{o.symbol, o.name, o.market, &cfg, o.market_context_df});
  Measures m;
  m.close = last_close(df);
  std::string curr_date = detail::row_date(df, df.rows() - 1);
  m.spotted = spotted_facts(df, o, cfg, daily);
  // Example: close 11 against spotted price 10 gives 10 %. A non-positive spotted price gives 0.
  m.cum_return = m.spotted.price > 0.0 ? (m.close - m.spotted.price) / m.spotted.price * 100.0 : 0.0;
  measure_trend(df, cfg, m);
  const std::optional<std::string>& chan_val = o.entry_channel.text();
  // Exact text match only, so an absent channel is neither the surge entry nor the oversold entry.
  m.is_surge_channel = chan_val && *chan_val == to_string(EntryChannel::LEVEL_1_VOLUME_SURGE);
  m.is_oversold_entry = chan_val && *chan_val == to_string(EntryChannel::LEVEL_0_PRE_INCUBATION);
  const auto high_arr = detail::filled_column(df, "high");
  const auto low_arr = detail::filled_column(df, "low");
  const RadarFacts r = read_radar(radar_dict);
  // Runs after the steps above because it reads ema20_val, filled_close, the spotted bar and
  // is_surge_channel.
  measure_defence(high_arr, low_arr, r.raw_support, m);

  // Maximum setup bars default to 15 for daily data and 4 otherwise.
  const ExitTests x = test_exits(df, m, r, o.max_setup_bars.value_or(daily ? 15 : 4));
  const Decision dec = decide(df, m, r, x);
  return TrackedOpportunityItem(o.symbol, o.name, item_fields(o, std::move(curr_date), m, r, dec));
}

}  // namespace

TrackedOpportunityItem track_setup_lifecycle(const Frame& df, const LifecycleOptions& o,
                                             const LifecycleServices& services) {
  // Refused before anything else runs, so no radar request is made.
  if (o.spotted_bars_ago && *o.spotted_bars_ago < 0)
    throw ValueError("spotted_bars_ago must be 0 or more, got " + std::to_string(*o.spotted_bars_ago));
  // Read here too, not left to the radar service: a scripted one reads nothing, while the
  // steps after it read the bars' rows and dates.
  const DatedBars bars(df, "df");
  const SharedTable market = checked_bars(o.market_context_df, "market_context_df");
  // Declared here so whatever with_market_frame places in it lives until track_dated returns.
  std::optional<LifecycleOptions> storage;
  return track_dated(bars, setup_radar::detail::with_market_frame(o, market, storage), services);
}

}  // namespace velora::setup_lifecycle
