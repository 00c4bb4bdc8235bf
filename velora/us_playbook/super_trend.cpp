// The daily super-trend backtest: preparation (indicator arrays, macro gate, relative
// strength against SPY, heat), execution and stops (the bar loop on the common frame), and
// the entry and exit decisions taken on each close.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "velora/core/error.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/text.hpp"
#include "velora/us_mood.hpp"
#include "velora/us_mood/internal.hpp"
#include "velora/us_playbook/backtest_internal.hpp"

namespace velora::us_playbook {
namespace {

using namespace backtest;
using fills::MacroGate;

// Fewer rows return the empty result; fixed, whatever the trend period.
constexpr std::size_t kSuperTrendMinRows = 220;
// ATR period for the initial stop, the pullback band and the micro break-even test; the params
// cannot change it.
constexpr int kSuperTrendAtrPeriod = 14;
// EMA span that smooths the relative strength before its slope is taken.
constexpr int kRsSmoothing = 5;
// Both the minimum window and the minimum count of values for the relative-strength range. A
// smaller rs_window_period throws.
constexpr std::size_t kRsMinValues = 20;

// Narrows int64 parameters to the int that the indicator calls take.
int period(std::int64_t p) { return static_cast<int>(p); }

std::string upper_trimmed(std::string_view s) { return text::upper(text::strip(s)); }

// The search resumes at the erase point, because the characters after it shift left into that
// position.
void erase_all(std::string& s, std::string_view part) {
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at)) s.erase(at, part.size());
}

// ---- preparation --------------------------------------------------------------------------

// Every per-bar array the loop reads, computed once before it.
struct Prepared {
  // Every vector below is aligned with bars, one entry per sorted row.
  Bars bars;
  std::vector<double> kama, er, ema20, sma50, sma200, atr14, atr20, vol_sma20, donchian_high, high_20d;
  // Per-bar macro state. Only Open bars may take entries, and Panic forces an exit.
  std::vector<MacroGate> gate;
  // 1 where the relative-strength filter marks the symbol as lagging.
  std::vector<std::uint8_t> lagging;
  // Stays all zeros when the heat filter is off or the score fails.
  std::vector<double> heat;
};

// Highest high of `window` bars ending at k (bar k included, or the window before k).
std::vector<double> channel_high(const std::vector<double>& high, std::size_t window, bool before_bar) {
  // The minimum count equals the window, so the first window − 1 values are NaN.
  std::vector<double> m = ops::rolling_max(high, window, window);
  if (!before_bar) return m;
  std::vector<double> out(high.size(), kNaN);
  // Shifts the rolling max right by one, so out[k] covers bars k − window to k − 1. With a window
  // of 20, out[20] is the first value, and out[0] stays NaN.
  std::copy(m.begin(), m.end() - (m.empty() ? 0 : 1), out.begin() + (out.empty() ? 0 : 1));
  return out;
}

void compute_indicators(Prepared& p, const USTrendParams& cfg) {
  const Bars& b = p.bars;
  std::tie(p.kama, p.er) = calculate_kama(b.close, period(cfg.kama_period), period(cfg.kama_fast), period(cfg.kama_slow));
  p.ema20 = ta::EMA(b.close, period(cfg.ema_fast_period));
  p.sma50 = ta::SMA(b.close, period(cfg.sma_mid_period));
  p.sma200 = ta::SMA(b.close, period(cfg.sma_trend_period));
  p.atr14 = ta::ATR(b.high, b.low, b.close, kSuperTrendAtrPeriod);
  // donchian_period sets this ATR, the volume average and both channels together.
  p.atr20 = ta::ATR(b.high, b.low, b.close, period(cfg.donchian_period));
  p.vol_sma20 = ta::SMA(b.volume, period(cfg.donchian_period));
  const auto window = static_cast<std::size_t>(cfg.donchian_period);
  // The entry channel leaves out the current bar, so a close can exceed it. The exit channel
  // includes the bar, for the Chandelier line.
  p.donchian_high = channel_high(b.high, window, true);
  p.high_20d = channel_high(b.high, window, false);
}

// The benchmark close per bar: the macro table's "close" (exact dates, carried forward),
// else the bar table's "benchmark_close"; empty when neither exists.
std::vector<double> benchmark_close(const Frame& df, const Bars& b, const Frame* macro,
                                    const std::vector<std::ptrdiff_t>& macro_rows) {
  // Rows that matched no macro date (index −1) stay NaN.
  if (macro && macro->rows() > 0 && macro->has_column("close")) {
    const std::span<const double> close = macro->values("close");
    std::vector<double> out(b.size(), kNaN);
    for (std::size_t i = 0; i < out.size(); ++i)
      if (macro_rows[i] >= 0) out[i] = close[static_cast<std::size_t>(macro_rows[i])];
    return out;
  }
  if (df.has_column("benchmark_close")) return sorted_column(df, b, "benchmark_close");
  // An empty result fails the length check in lagging_flags, which then marks no bar as lagging.
  return {};
}

// Heat score per bar when the filter is on; any failure of the score leaves zeros.
std::vector<double> heat_scores(const Bars& b, const USTrendParams& cfg) {
  std::vector<double> heat(b.size(), 0.0);
  if (!cfg.enable_heat_filter) return heat;
  try {
    // Rebuilds a frame from the already-sorted bars, so the score lines up with the loop's rows.
    const Frame work(Index(b.dates),
                     {{"open", b.open}, {"high", b.high}, {"low", b.low}, {"close", b.close}, {"volume", b.volume}});
    const Series s = us_mood::heat_score(work);  // sorted and unique: checked already
    // Copies only as many values as both vectors hold.
    std::copy_n(s.values().begin(), std::min(s.size(), heat.size()), heat.begin());
  } catch (const std::exception&) {
    // Any exception from the score leaves the whole vector at zero.
    std::fill(heat.begin(), heat.end(), 0.0);
  }
  return heat;
}

Prepared prepare(const Frame& df, const USSuperTrendOptions& opt, const USTrendParams& cfg) {
  Prepared p;
  p.bars = sorted_bars(df, BarColumns::PricesVolume);
  compute_indicators(p, cfg);
  // An empty macro table counts as none.
  const Frame* macro = opt.macro_series && opt.macro_series->rows() > 0 ? opt.macro_series.get() : nullptr;
  std::vector<std::ptrdiff_t> rows;
  if (macro) {
    rows = fills::matched_rows(p.bars.dates, *macro);
    p.gate = fills::macro_gates(rows, *macro);
  } else {
    // Without a macro table, every bar is Open or every bar is Blocked. When Blocked,
    // entry_decision never fires.
    p.gate.assign(p.bars.size(), opt.allow_unfiltered_macro ? MacroGate::Open : MacroGate::Blocked);
  }
  // rows is filled only when macro is set, and benchmark_close reads it only in that case.
  p.lagging = super_trend::lagging_flags(p.bars.close, benchmark_close(df, p.bars, macro, rows), opt.symbol, cfg);
  p.heat = heat_scores(p.bars, cfg);
  return p;
}

// ---- execution, stops and decisions ---------------------------------------------------------

std::string price_text(double v) { return fixed(v, 2); }

// Walks the bars one at a time, turning decisions taken on a close into fills at the next open,
// and keeping the loss streak that drives the cooldown.
class SuperTrendRun {
 public:
  SuperTrendRun(const Prepared& p, const USSuperTrendOptions& opt, const USTrendParams& cfg, std::size_t start_bar)
      : p_(p),
        b_(p.bars),
        cfg_(cfg),
        start_bar_(start_bar),
        account_(p.bars, opt.symbol, opt.initial_capital, opt.slippage_rate, opt.fee_rate),
        broad_index_(super_trend::is_broad_index(opt.symbol)) {}

  void run() {
    // Starts at sma_trend_period, so the long average can be defined, and so that entry_decision
    // can read bar i − 1.
    for (std::size_t i = static_cast<std::size_t>(cfg_.sma_trend_period); i < b_.size(); ++i) bar(i);
    account_.settle();  // orders still pending lapse; the loss streak stays
  }
  Account& account() { return account_; }
  std::int64_t heat_rejected() const { return heat_rejected_; }

 private:
  // The streak and the index of the last losing exit together set the cooldown.
  void count_loss(std::size_t i) {
    ++consecutive_losses_;
    last_loss_exit_idx_ = static_cast<std::int64_t>(i);
  }

  // Order matters. Open events come first, then the pending buy, so a position bought at this open
  // is already checked against its hard stop this same bar. After an intraday stop the bar falls
  // through to entry_decision, so a new entry can be decided on that close.
  void bar(std::size_t i) {
    at_open(i);
    fill_pending_buy(i);
    fills::LongPosition& pos = account_.position();
    if (account_.holding()) {
      pos.mark_high(b_.high[i]);
      // Fills at the stop price itself, not at the low.
      if (b_.low[i] < pos.hard_stop) {
        account_.sell(i, pos.hard_stop, Kind::HARD_STOP, "盘中触发初始硬止损 (" + price_text(pos.hard_stop) + ")", i);
        sell_.set = false;
        count_loss(i);
      } else {
        // A held bar decides an exit only when no sell is pending, and it returns before any entry
        // check.
        if (!sell_.set) exit_decision(i);
        account_.mark(i);
        return;
      }
    }
    account_.mark(i);
    entry_decision(i);
  }

  // At the open of a position held from an earlier bar: the gap below the hard stop, else the
  // pending sell. Neither fills at an unusable open; the pending sell then waits.
  void at_open(std::size_t i) {
    // An unusable open skips the clearing below, so a pending sell carries over to the next bar.
    if (!account_.holding() || !fills::usable_price(b_.open[i])) return;
    const double o = b_.open[i];
    const double stop = account_.position().hard_stop;
    if (o < stop) {
      // The gap sells at the open and credits the previous bar as its signal.
      account_.sell(i, o, Kind::HARD_STOP, "次日开盘跳空跌破初始硬止损 (" + price_text(stop) + ")", i - 1);
      count_loss(i);
    } else if (sell_.set) {
      const double ret = account_.sell(i, o, sell_.kind, std::move(sell_.reason), sell_.signal_bar);
      // The sign of the trade return decides the streak: a loss extends it, anything else resets
      // it to zero.
      if (ret < 0) count_loss(i);
      else consecutive_losses_ = 0;
    }
    // Also drops a pending sell when the gap stop filled first.
    sell_.set = false;
  }

  // The buy decided on the previous close fills at this open when it is usable, else lapses.
  void fill_pending_buy(std::size_t i) {
    if (!buy_.set || account_.holding()) return;
    // Cleared before the fill attempt, so a buy that cannot fill lapses instead of retrying.
    buy_.set = false;
    if (!account_.buy_at_open(i, buy_.signal_bar)) return;
    fills::LongPosition& pos = account_.position();
    // The stop is set from the fill price and the ATR at the signal bar, capped by
    // initial_stop_max_pct.
    pos.hard_stop = fills::initial_hard_stop(pos.entry_price, buy_.atr, cfg_.initial_stop_atr_mult,
                                             cfg_.initial_stop_max_pct);
  }

  // On the close of a flat bar: breakout or pullback, cooled down, not lagging, not overheated.
  void entry_decision(std::size_t i) {
    if (i < start_bar_ || p_.gate[i] != MacroGate::Open) return;
    // last_loss_exit_idx_ starts at −999, so early bars pass unless a cooldown tier demands more
    // than that gap.
    const bool cooled_down =
        static_cast<std::int64_t>(i) - last_loss_exit_idx_ >= super_trend::cooldown_bars(consecutive_losses_, cfg_);
    const std::optional<Kind> kind = super_trend::entry_pattern(
        {b_.open[i], b_.high[i], b_.low[i], b_.close[i], b_.volume[i], b_.close[i - 1], p_.kama[i], p_.kama[i - 1],
         p_.er[i], p_.donchian_high[i], p_.sma200[i], p_.ema20[i], p_.sma50[i], p_.atr14[i], p_.vol_sma20[i]},
        cfg_);
    if (!kind || !cooled_down || p_.lagging[i]) return;
    // Counts only the candidates that passed every other check.
    if (cfg_.enable_heat_filter && p_.heat[i] >= cfg_.heat_overheat_threshold) {
      ++heat_rejected_;
      return;
    }
    // Keeps atr14 of the signal bar for the hard stop set at the fill.
    buy_ = {true, *kind, i, p_.atr14[i]};
  }

  // On the close of a held bar: the first exit rule that holds sets the pending sell.
  void exit_decision(std::size_t i) {
    // The first rule that holds wins. A None result leaves the position open.
    std::optional<super_trend::ExitDecision> exit = super_trend::exit_rule(
        {b_.close[i], p_.ema20[i], p_.sma50[i], p_.high_20d[i], p_.atr20[i], p_.atr14[i], p_.gate[i]},
        account_.position(), cfg_, broad_index_);
    if (exit) decide_sell(i, exit->kind, std::move(exit->reason));
  }

  void decide_sell(std::size_t i, Kind kind, std::string reason) { sell_ = {true, kind, i, std::move(reason)}; }

  struct PendingBuy {
    bool set = false;
    // The defaults matter only when set is true, and then they have been overwritten.
    Kind kind = Kind::BREAKOUT_BUY;
    std::size_t signal_bar = 0;
    double atr = 0.0;
  };
  struct PendingSell {
    bool set = false;
    Kind kind = Kind::TRAILING_STOP;
    std::size_t signal_bar = 0;
    std::string reason;
  };

  const Prepared& p_;
  const Bars& b_;
  const USTrendParams& cfg_;
  std::size_t start_bar_;
  Account account_;
  bool broad_index_;
  PendingBuy buy_;
  PendingSell sell_;
  std::int64_t consecutive_losses_ = 0;
  // Sentinel meaning no losing exit yet.
  std::int64_t last_loss_exit_idx_ = -999;
  std::int64_t heat_rejected_ = 0;
};

}  // namespace

// ---- entry and exit decisions -----------------------------------------------------------------

namespace backtest::super_trend {

// Strips a leading "US." and a trailing ".US" only. For example, " us.qqq " becomes "QQQ" and
// counts.
bool is_broad_index(std::string_view symbol) {
  std::string s = upper_trimmed(symbol);
  if (s.starts_with("US.")) s.erase(0, 3);
  if (s.ends_with(".US")) s.erase(s.size() - 3);
  return s == "SPY" || s == "QQQ" || s == "DIA" || s == "VTI";
}

// Tier 2 is checked first. For example, with tier thresholds of 2 and 4 losses, 3 losses get the
// tier-1 bars and 0 or 1 losses get none.
std::int64_t cooldown_bars(std::int64_t losses, const USTrendParams& cfg) {
  if (losses >= cfg.cooldown_loss_tier2) return cfg.cooldown_bars_tier2;
  if (losses >= cfg.cooldown_loss_tier1) return cfg.cooldown_bars_tier1;
  return 0;
}

std::vector<std::uint8_t> lagging_flags(std::span<const double> close, std::span<const double> bench,
                                        std::string_view symbol, const USTrendParams& cfg) {
  std::vector<std::uint8_t> lagging(close.size(), 0);
  // Removes "US." and "US_" anywhere in the symbol, which is broader than is_broad_index. Only SPY
  // is exempt here.
  std::string clean = upper_trimmed(symbol);
  erase_all(clean, "US.");
  erase_all(clean, "US_");
  // All zeros when the filter is off, the symbol is SPY, or the benchmark length differs
  // (including empty).
  if (!cfg.enable_rs_filter || clean == "SPY" || bench.size() != close.size()) return lagging;
  // A benchmark that is missing, 0 or negative makes the strength exactly 1.0.
  std::vector<double> rs(close.size());
  for (std::size_t i = 0; i < rs.size(); ++i) rs[i] = bench[i] > 0 ? close[i] / bench[i] : 1.0;
  // Slope of the 5-bar EMA of the ratio, over lagging_slope_period bars.
  const std::vector<double> slope = ta::LINEARREG_SLOPE(ta::EMA(rs, kRsSmoothing), period(cfg.lagging_slope_period));
  const auto window = static_cast<std::size_t>(cfg.rs_window_period);
  if (window < kRsMinValues)
    throw ValueError("rs_window_period " + std::to_string(cfg.rs_window_period) + " is below the 20 values a range needs");
  // Windows with fewer than 20 values give NaN, and a NaN pct never counts as lagging.
  const std::vector<double> lo = ops::rolling_min(rs, window, kRsMinValues);
  const std::vector<double> hi = ops::rolling_max(rs, window, kRsMinValues);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    // Position of the ratio within its range, from 0 to 100. The 1e-6 floor keeps a flat range
    // finite. Example: lo 0.9, hi 1.1, rs 0.95 → 25.
    const double pct = (rs[i] - lo[i]) / std::max(hi[i] - lo[i], 1e-6) * 100.0;
    lagging[i] = !std::isnan(slope[i]) && !std::isnan(pct) && pct < cfg.lagging_rs_pct_threshold && slope[i] <= 0.0;
  }
  return lagging;
}

std::optional<Kind> entry_pattern(const EntryBar& x, const USTrendParams& cfg) {
  // Strict comparisons: a close at the channel high, a flat average or an efficiency equal
  // to the threshold is no breakout.
  const bool breakout = x.close > x.donchian_high && x.kama > x.prev_kama && x.er > cfg.er_threshold &&
                        x.close > x.sma200;
  // A breakout takes priority over a pullback on the same bar.
  if (breakout) return Kind::BREAKOUT_BUY;
  const bool bull_structure = x.close > x.sma200 && x.ema20 > x.sma50;
  const double band = cfg.pullback_atr_mult * x.atr14;
  // The bar's range must touch EMA ± pullback_atr_mult × ATR.
  const bool near_ema20 = x.low <= x.ema20 + band && x.high >= x.ema20 - band;
  // Any NaN indicator makes its comparison false, so no pattern is returned.
  const bool reversal_bar = x.close > x.open && x.close > x.prev_close && x.volume >= cfg.pullback_vol_ratio * x.vol_sma20;
  if (bull_structure && near_ema20 && reversal_bar) return Kind::PULLBACK_BUY;
  return std::nullopt;
}

std::optional<ExitDecision> exit_rule(const ExitBar& x, const fills::LongPosition& pos, const USTrendParams& cfg,
                                      bool broad_index) {
  const double entry = pos.entry_price;
  // The Chandelier line of this bar, raised to break-even for symbols that are no leader.
  double chandelier = x.high_20d - cfg.trailing_atr_mult * x.atr20;
  const bool strong_leader = broad_index || (!std::isnan(x.ema20) && !std::isnan(x.sma50) && x.ema20 > x.sma50);
  // Symbols that are not leaders get the line raised to entry × 1.002 once profit or the run-up in
  // ATR units reaches its threshold. Entry 100 gives a floor of 100.2.
  if (!strong_leader &&
      (pos.max_profit >= cfg.micro_breakeven_pnl_pct || pos.highest - entry >= cfg.micro_breakeven_atr_mult * x.atr14)) {
    const double floor = entry * 1.002;
    if (floor > chandelier) chandelier = floor;
  }
  // Only a leader up at least 5 % at its peak gets the moat, whose line is the higher of entry ×
  // 1.005 and the SMA.
  const bool in_moat = strong_leader && pos.max_profit >= 0.05;
  const double moat = entry * 1.005 > x.sma50 ? entry * 1.005 : x.sma50;
  // Checked in this order: panic, high profit lock, mid profit lock, moat, Chandelier.
  if (x.gate == fills::MacroGate::Panic) return ExitDecision{Kind::MACRO_RISK_OFF, "宏观极速恐慌 (VOL_PANIC) 避险离场"};
  if (pos.max_profit >= cfg.profit_lock_high_pct && x.close < x.ema20)
    return ExitDecision{Kind::PROFIT_LOCK, "高位浮盈 (>" + fixed(cfg.profit_lock_high_pct * 100.0, 0) + "%) 跌破 EMA" +
                                               std::to_string(cfg.ema_fast_period) + " 锁定利润"};
  if (pos.max_profit >= cfg.profit_lock_mid_pct && x.close < x.sma50)
    return ExitDecision{Kind::PROFIT_LOCK, "中期浮盈 (>" + fixed(cfg.profit_lock_mid_pct * 100.0, 0) + "%) 跌破 SMA" +
                                               std::to_string(cfg.sma_mid_period) + " 保护离场"};
  if (in_moat && x.close < moat)
    return ExitDecision{x.sma50 > entry ? Kind::PROFIT_LOCK : Kind::TRAILING_STOP,
                        "跌破主升浪均线护城河 SMA" + std::to_string(cfg.sma_mid_period) + " (" + price_text(x.sma50) + ")"};
  // A leader in the moat and still at or above the SMA skips the Chandelier test. A line at or
  // above entry is classed as a profit lock.
  if (!(in_moat && x.close >= x.sma50) && x.close < chandelier)
    return ExitDecision{chandelier >= entry ? Kind::PROFIT_LOCK : Kind::TRAILING_STOP,
                        "跌破 " + std::to_string(cfg.donchian_period) + "日 Chandelier 吊灯止损/保本线 (" +
                            price_text(chandelier) + ")"};
  return std::nullopt;
}

}  // namespace backtest::super_trend

USTrendBacktestResult run_us_super_trend_strategy(const Frame& df, const USSuperTrendOptions& opt) {
  // Bad account arguments throw even when the data is too short to run.
  check_account_arguments(opt.initial_capital, opt.slippage_rate, opt.fee_rate);
  if (df.rows() < kSuperTrendMinRows) return USTrendBacktestResult(opt.symbol);
  // Missing params fall back to the defaults.
  const USTrendParams cfg = opt.params.value_or(USTrendParams{});
  const Prepared p = prepare(df, opt, cfg);
  // The earliest start is sma_trend_period, clamped at 0. A start date that cannot be read is
  // ignored.
  const StartWindow start = start_window(opt.start_date, p.bars.dates,
                                         static_cast<std::size_t>(std::max<std::int64_t>(cfg.sma_trend_period, 0)),
                                         UnreadableStart::Ignore);
  SuperTrendRun run(p, opt, cfg, start.index);
  run.run();
  // Trades and the equity curve are summarised from the start window on, together with the count
  // of heat rejections.
  return performance_tail(std::move(run.account().trades()), run.account().equity_curve(), p.bars, start,
                          opt.initial_capital, opt.symbol, run.heat_rejected());
}

}  // namespace velora::us_playbook
