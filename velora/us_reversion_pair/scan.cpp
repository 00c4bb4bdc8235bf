// The reversion scan: entry gates on flat bars, the three-stage holding ladder on held ones.
#include <algorithm>
#include <cmath>
#include <limits>

#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace velora::us_reversion_pair {

namespace {


constexpr std::size_t kMinRows = 60;
constexpr std::size_t kFirstBar = 40;  // the bars before only warm the indicators up

// Entry thresholds of the daily side.
constexpr double kDeepRsi = 28.0;       // RSI at or below: deep oversold in any market
constexpr double kColdRsi = 35.0;       // ... in a cold market
constexpr double kColdTemperature = 25.0;
constexpr double kColdMaxThreshold = 5.0;  // a cold market never asks for more than this score
constexpr double kKnifeLag = -0.05;        // 60-bar relative strength of a falling knife
constexpr double kStopAtr = 2.0;
constexpr double kStopUnderLow = 0.985;

// The larger of two prices, missing when either is (a missing stop never fires).
double larger_or_nan(double a, double b) { return std::isnan(a) || std::isnan(b) ? kNaN : std::max(a, b); }
double smaller_or_nan(double a, double b) { return std::isnan(a) || std::isnan(b) ? kNaN : std::min(a, b); }
double or_zero(double v) { return std::isnan(v) ? 0.0 : v; }

struct ScanInputs {
  const Frame* bars = nullptr;
  std::vector<double> owned[5];
  std::span<const double> open, high, low, close, volume;
  detail::DailyIndicators ind;
  Frame weekly;
  std::span<const double> w_upper, w_mid, w_lower, w_rsi;
  const std::int64_t* w_flag = nullptr;
  std::vector<double> rs60;
  std::optional<std::vector<std::string>> regime;
  std::optional<std::vector<double>> temperature;
  // Computed when the first bar reaches the score, as the per-bar score would fail there.
  std::optional<detail::EntryScoreSeries> score_series;
};

void align_macro(ScanInputs& in, const Frame* macro) {
  const std::size_t n = in.close.size();
  in.rs60.assign(n, 0.0);
  if (macro == nullptr || macro->empty()) return;
  const Index& dates = in.bars->index();
  if (macro->has_column("close"))
    in.rs60 = detail::relative_strength_60(in.close, detail::align_values(*macro, "close", dates));
  if (macro->has_column("regime")) in.regime = detail::align_texts(*macro, "regime", dates);
  if (macro->has_column("macro_temp")) in.temperature = detail::align_values(*macro, "macro_temp", dates);
}

// Per-bar values of bar i that both the gates and the ladder read.
struct ScanBar {
  std::size_t i;
  double open, close, high, low, atr;
  bool weekly_oversold;
  double w_lower, w_mid, w_upper, w_rsi;
  double next_open;  // missing on the last bar, which has no fill
};

ScanBar bar_at(const ScanInputs& in, std::size_t i) {
  const double atr = std::isnan(in.ind.atr[i]) ? in.close[i] * 0.02 : in.ind.atr[i];
  return {i,
          in.open[i],
          in.close[i],
          in.high[i],
          in.low[i],
          atr,
          in.w_flag[i] != 0,
          or_zero(in.w_lower[i]),
          or_zero(in.w_mid[i]),
          or_zero(in.w_upper[i]),
          std::isnan(in.w_rsi[i]) ? 50.0 : in.w_rsi[i],
          i + 1 < in.open.size() ? in.open[i + 1] : kNaN};
}

struct Position {
  bool open = false;
  std::int64_t entry_idx = -1;
  double entry_price = 0.0;
  std::string entry_date;
  USReversionPairStage stage = USReversionPairStage::NONE;
  double highest = 0.0;
  double stop = 0.0;
  double remaining = 1.0;
  double realised = 0.0;
  std::int64_t consecutive_losses = 0;
  std::int64_t cooldown_until = -1;
};

class Scan {
 public:
  Scan(ScanInputs& in, const std::string& symbol, USAssetTier tier, const ReversionScanOptions& opt)
      : in_(in), symbol_(symbol), tier_(tier), opt_(opt) {}

  ReversionScanResult run() {
    const std::size_t n = in_.close.size();
    for (std::size_t i = kFirstBar; i + 1 < n; ++i) step(bar_at(in_, i), true);
    // The last bar decides by the same rules, as a record only: nothing fills after it, so no
    // position opens and no trade is booked.
    if (opt_.decide_last_bar && n > kFirstBar) step(bar_at(in_, n - 1), false);
    return std::move(out_);
  }

 private:
  std::string date(std::size_t i) const { return detail::date_text(in_.bars->index(), i); }

  USReversionPairSignal signal_at(const ScanBar& b) const {
    USReversionPairSignal s{.date = date(b.i), .symbol = symbol_};
    s.asset_tier = tier_;
    s.weekly_bb_lower = b.w_lower;
    s.weekly_bb_mid = b.w_mid;
    s.weekly_rsi = b.w_rsi;
    return s;
  }

  void step(const ScanBar& b, bool fills) {
    if (pos_.open) hold(b, fills);
    else try_entry(b, fills);
  }

  // ---- entries ---------------------------------------------------------------------------------

  // Oversold and gated, scored high enough: a buy signal and, where the bar fills, a position
  // filled at the next open.
  void try_entry(const ScanBar& b, bool fills) {
    const std::size_t i = b.i;
    if (entry_barred(i)) return;
    const double rsi = std::isnan(in_.ind.rsi[i]) ? 50.0 : in_.ind.rsi[i];
    const double temperature = in_.temperature ? (*in_.temperature)[i] : 50.0;
    const bool cold = temperature < kColdTemperature;  // a missing temperature is not cold
    if (!oversold_setup(b, rsi, cold) || falling_knife(b)) return;
    if (tier_ == USAssetTier::TECH_GROWTH && !(b.close >= b.open || b.close >= in_.close[i - 1])) return;

    const EntryScore score = entry_score(b);
    const double threshold = cold ? std::min(opt_.min_score_threshold, kColdMaxThreshold) : opt_.min_score_threshold;
    if (score.score < threshold) return;

    const double recent_low = low_of_three(b);
    record_buy(b, score, threshold, rsi, recent_low);
    if (fills) open_position(b, recent_low);
  }

  // In the cooldown after a loss, or a volatility panic (bonds still trade in one).
  bool entry_barred(std::size_t i) const {
    if (static_cast<std::int64_t>(i) <= pos_.cooldown_until) return true;
    return in_.regime && (*in_.regime)[i] == us_regime::to_string(USMarketRegime::VOL_PANIC) &&
           tier_ != USAssetTier::DEFENSIVE_BOND;
  }

  // Weekly oversold, or deep oversold on the daily side.
  bool oversold_setup(const ScanBar& b, double rsi, bool cold) const {
    const double bb_lower = or_zero(in_.ind.bb_lower[b.i]);
    const bool deep = (b.close <= bb_lower && bb_lower > 0) || rsi <= kDeepRsi || (cold && rsi <= kColdRsi);
    return b.weekly_oversold || deep;
  }

  // Under its trend and lagging the benchmark: not bought (bonds excepted).
  bool falling_knife(const ScanBar& b) const {
    const std::size_t i = b.i;
    const double trend_ref = std::isnan(in_.ind.sma200[i]) ? in_.ind.ema20[i] : in_.ind.sma200[i];
    return tier_ != USAssetTier::DEFENSIVE_BOND && b.close < trend_ref && in_.rs60[i] < kKnifeLag;
  }

  EntryScore entry_score(const ScanBar& b) {
    if (!in_.score_series)
      in_.score_series = detail::compute_entry_score_series(in_.open, in_.high, in_.low, in_.close, in_.volume);
    return detail::score_entry_at(*in_.score_series, b.i, {b.open, b.high, b.low, b.close, in_.volume[b.i]});
  }

  // The lowest low of the bar and the two before; a missing one among them makes it missing.
  double low_of_three(const ScanBar& b) const {
    double recent_low = b.low;
    for (std::size_t k = b.i >= 2 ? b.i - 2 : 0; k < b.i; ++k) recent_low = smaller_or_nan(recent_low, in_.low[k]);
    return recent_low;
  }

  void record_buy(const ScanBar& b, const EntryScore& score, double threshold, double rsi, double recent_low) {
    const double signal_stop = larger_or_nan(b.close - kStopAtr * b.atr, recent_low * kStopUnderLow);
    std::string reason = b.weekly_oversold ? "周线超跌" : "日线深度超卖";
    reason += "触发(RSI=" + fixed(rsi, 1) + ") + 日线综合打分=" + fixed(score.score, 1) + ">=" + shortest(threshold) + " (";
    for (std::size_t k = 0; k < score.reasons.size(); ++k) reason += (k ? "; " : "") + score.reasons[k];
    reason += ")";

    USReversionPairSignal s = signal_at(b);
    s.buy_signal = true;
    s.stage = USReversionPairStage::STAGE_1_REVERSION;
    s.stop_loss = round_half_even(signal_stop, 2);
    s.target_price = round_half_even(b.w_mid, 2);
    s.score = score.score;
    s.reason = std::move(reason);
    out_.signals.push_back(std::move(s));
  }

  // The signal's stop hangs under the decision bar's close, the position's under the fill.
  void open_position(const ScanBar& b, double recent_low) {
    pos_.open = true;
    pos_.entry_idx = static_cast<std::int64_t>(b.i) + 1;
    pos_.entry_price = b.next_open;
    pos_.entry_date = date(b.i + 1);
    pos_.stage = USReversionPairStage::STAGE_1_REVERSION;
    pos_.highest = b.next_open;
    pos_.stop = larger_or_nan(b.next_open - kStopAtr * b.atr, recent_low * kStopUnderLow);
    pos_.realised = 0.0;
    pos_.remaining = 1.0;
  }

  // ---- the holding ladder ------------------------------------------------------------------------

  struct Exit {
    std::string reason;
    std::string type = "TRAILING_STOP";
    double fraction = 0.0;  // of the position as entered; above 0 means an exit
  };

  // Tests a to e: the first that holds is carried out. The stage-2 and stage-3 tests hold by
  // the stage alone and may only raise the stop or promote the stage.
  Exit decide(const ScanBar& b) {
    Position& p = pos_;
    const std::size_t i = b.i;
    const std::int64_t holding = static_cast<std::int64_t>(i) - p.entry_idx;
    Exit e;
    if (b.close <= p.stop || b.low <= p.stop) {
      e = {"触发止损线=" + fixed(p.stop, 2) + " (当前Stage=" + std::to_string(to_int(p.stage)) + ")", "HARD_STOP",
           p.remaining};
    } else if (p.stage == USReversionPairStage::STAGE_1_REVERSION && holding >= opt_.stage1_max_holding_days) {
      e = {"Stage 1 潜伏超时(" + std::to_string(holding) + "日未触及中轨)，强制清仓", "TIME_STOP", p.remaining};
    } else if (p.stage == USReversionPairStage::STAGE_1_REVERSION && b.high >= b.w_mid && b.w_mid > 0) {
      e = {"Stage 1 触及周线中轨=" + fixed(b.w_mid, 2) + "，平半仓保本锁定利润", "PROFIT_LOCK", p.remaining * 0.5};
      p.stage = USReversionPairStage::STAGE_2_EMA10_TRAIL;
      p.stop = larger_or_nan(p.stop, p.entry_price);  // break-even for the rest
      p.remaining -= e.fraction;
    } else if (p.stage == USReversionPairStage::STAGE_2_EMA10_TRAIL) {
      const double ema10 = in_.ind.ema10[i];
      if (!std::isnan(ema10)) {
        p.stop = larger_or_nan(p.stop, ema10);
        if (b.close < ema10) e = {"Stage 2 跌破日线EMA10=" + fixed(ema10, 2) + "跟踪线止盈", "TRAILING_STOP", p.remaining};
      }
      if (b.close >= b.w_upper && b.w_upper > 0) p.stage = USReversionPairStage::STAGE_3_SUPER_TREND;
    } else if (p.stage == USReversionPairStage::STAGE_3_SUPER_TREND) {
      const double ema20 = in_.ind.ema20[i];
      if (!std::isnan(ema20)) {
        p.stop = larger_or_nan(p.stop, ema20);
        if (b.close < ema20) e = {"Stage 3 跌破日线EMA20=" + fixed(ema20, 2) + "骑浪止盈", "TRAILING_STOP", p.remaining};
      }
    }
    return e;
  }

  void hold(const ScanBar& b, bool fills) {
    Position& p = pos_;
    if (b.high > p.highest) p.highest = b.high;
    Exit e = decide(b);
    if (e.fraction <= 0.0) return;
    if (fills) settle(b, std::move(e));
    else record_sell(b, e);
  }

  void settle(const ScanBar& b, Exit e) {
    record_sell(b, e);
    Position& p = pos_;
    // Only the stop-line exit fills at the stop when the next open lies above it.
    const bool stop_line = e.type == "HARD_STOP";
    const double fill = stop_line && p.stop < b.next_open ? p.stop : b.next_open;
    const double ret = (fill - p.entry_price) / p.entry_price;
    const bool partial = e.type == "PROFIT_LOCK";
    if (!partial) p.remaining = 0.0;
    if (ret <= 0 && partial) {
      // The half exit's fill opened at or under the entry: a gap down through break-even.
      e.type = "TRAILING_STOP";
      e.reason = "触发跟踪止损线=" + fixed(p.stop, 2) + " (低开破位)";
    }
    p.realised += ret * e.fraction;
    record_trade(b, std::move(e), fill, ret, partial);
    if (p.remaining > 0.01) return;
    close_position(b);
  }

  void record_sell(const ScanBar& b, const Exit& e) {
    USReversionPairSignal s = signal_at(b);
    s.sell_signal = true;
    s.sell_fraction = e.fraction;
    s.stage = pos_.stage;
    s.stop_loss = pos_.stop;
    s.target_price = b.w_mid;
    s.reason = e.reason;
    out_.signals.push_back(std::move(s));
  }

  void record_trade(const ScanBar& b, Exit e, double fill, double ret, bool partial) {
    const Position& p = pos_;
    out_.trades.emplace_back(symbol_, p.entry_date, round_half_even(p.entry_price, 2), date(b.i + 1),
                             round_half_even(fill, 2), round_half_even(ret * 100.0, 2),
                             static_cast<std::int64_t>(b.i + 1) - p.entry_idx, std::move(e.reason),
                             round_half_even((p.highest - p.entry_price) / p.entry_price * 100.0, 2),
                             round_half_even((p.stop - p.entry_price) / p.entry_price * 100.0, 2), to_int(p.stage),
                             partial, round_half_even(e.fraction, 2), std::move(e.type));
  }

  // The whole position is out: a loss starts a cooldown, longer after two in a row.
  void close_position(const ScanBar& b) {
    Position& p = pos_;
    // Losses count per position; a flat close resets the run of losses.
    if (p.realised < 0) {
      ++p.consecutive_losses;
      const std::int64_t bars =
          p.consecutive_losses >= 2 ? opt_.cooldown_consecutive_losses : opt_.cooldown_single_loss;
      p.cooldown_until = static_cast<std::int64_t>(b.i) + 1 + bars;
    } else {
      p.consecutive_losses = 0;
    }
    p.open = false;
    p.stage = USReversionPairStage::NONE;
    p.realised = 0.0;
    p.remaining = 1.0;
  }

  ScanInputs& in_;
  const std::string& symbol_;
  USAssetTier tier_;
  const ReversionScanOptions& opt_;
  Position pos_;
  ReversionScanResult out_;
};

}  // namespace

ReversionScanResult generate_us_reversion_pair_signals(const Frame& df, const std::string& symbol,
                                                       const ReversionScanOptions& options) {
  // The bars are sorted here; the macro series is matched to them as it is given.
  const SharedTable macro = checked_bars(options.macro_series, "macro_series");
  std::optional<Frame> storage;
  const Frame& bars = detail::prepare_bars(df, storage);
  const std::size_t n = bars.rows();
  if (n < kMinRows) return {};
  const USAssetTier tier = options.asset_tier.value_or(lookup_asset_tier(symbol));

  ScanInputs in;
  in.bars = &bars;
  in.weekly = detail::weekly_gate(bars, bars.index(), threshold_config_for(tier));
  in.open = detail::double_column(bars, "open", in.owned[0]);
  in.high = detail::double_column(bars, "high", in.owned[1]);
  in.low = detail::double_column(bars, "low", in.owned[2]);
  in.close = detail::double_column(bars, "close", in.owned[3]);
  in.volume = detail::double_column(bars, "volume", in.owned[4]);
  in.ind = detail::compute_daily_indicators(in.high, in.low, in.close);
  in.w_upper = in.weekly.values("w_bb_upper");
  in.w_mid = in.weekly.values("w_bb_mid");
  in.w_lower = in.weekly.values("w_bb_lower");
  in.w_rsi = in.weekly.values("w_rsi");
  in.w_flag = in.weekly.ints("w_oversold_flag").data();
  align_macro(in, macro.get());
  return Scan(in, symbol, tier, options).run();
}

}  // namespace velora::us_reversion_pair
