// The dual-core backtest: inputs, the bar loop (exits of an open position, entries of a flat
// bar) and the settlement into the result record.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "qfeed/qfeed.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/log.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace velora::us_reversion_pair {

namespace {

using Stage = USReversionPairStage;

constexpr std::string_view kE1 = "E1_TREND";
constexpr std::string_view kE2 = "E2_REVERSION";

// The first bar a decision may be taken on: the slowest entry indicator's warm-up is behind.
constexpr std::size_t kFirstLoopBar = 40;
constexpr std::size_t kMinBars = 60;
// A fetched benchmark never starts earlier than this.
constexpr std::string_view kFetchFloor = "2023-01-01";

constexpr std::array<std::string_view, 11> kDefensive = {"TLT", "IEF", "SHY", "AGG", "TIP", "BND",
                                                         "BIL", "HYG", "GLD", "SLV", "USO"};
constexpr std::array<std::string_view, 7> kPureBond = {"TLT", "IEF", "SHY", "AGG", "TIP", "BND", "BIL"};
constexpr std::array<std::string_view, 4> kBroadIndex = {"SPY", "QQQ", "DIA", "VTI"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view sym) {
  return std::find(list.begin(), list.end(), sym) != list.end();
}

// The larger / smaller of two levels, keeping the first when the second is missing: a NaN
// candidate never moves a stop.
double larger(double a, double b) { return b > a ? b : a; }
double smaller(double a, double b) { return b < a ? b : a; }

// ---- inputs ---------------------------------------------------------------------------------

struct SymbolFacts {
  std::string clean_sym;
  bool is_defensive = false;
  bool is_pure_bond = false;
  bool is_broad_index = false;
  USAssetTier tier = USAssetTier::BROAD_INDEX;
};

// Upper-cased and trimmed, then a leading "US." removed, or else a trailing ".US".
std::string clean_symbol(std::string_view symbol) {
  std::size_t b = 0, e = symbol.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && blank(symbol[b])) ++b;
  while (e > b && blank(symbol[e - 1])) --e;
  std::string s(symbol.substr(b, e - b));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.starts_with("US."))
    s.erase(0, 3);
  else if (s.ends_with(".US"))
    s.erase(s.size() - 3);
  return s;
}

SymbolFacts symbol_facts(std::string_view symbol) {
  SymbolFacts f;
  f.clean_sym = clean_symbol(symbol);
  f.is_defensive = listed(kDefensive, f.clean_sym);
  f.is_pure_bond = listed(kPureBond, f.clean_sym);
  f.is_broad_index = listed(kBroadIndex, f.clean_sym);
  f.tier = f.is_defensive ? USAssetTier::DEFENSIVE_BOND : lookup_asset_tier(f.clean_sym);
  return f;
}

// SPY's closes from the market-data library, one request; nullopt on any failure, which is
// logged at debug and otherwise ignored (the run goes on without a benchmark).
std::optional<std::vector<double>> fetch_spy_close(const Frame& work, const std::string& symbol) {
  try {
    const Index& ix = work.index();
    std::string start = detail::date_text(ix, 0);
    if (start < kFetchFloor) start = kFetchFloor;
    const std::string end = detail::date_text(ix, ix.size() - 1);
    const std::optional<Frame> spy = qfeed::get_any_ohlc("us.SPY", start, end);
    if (!spy || spy->empty()) return std::nullopt;
    return detail::align_values(*spy, "close", ix);
  } catch (const std::exception& e) {
    log::get(detail::kLoggerName)->debug("[{}] 获取 SPY 基准行情失败: {}", symbol, e.what());
  } catch (...) {
    log::get(detail::kLoggerName)->debug("[{}] 获取 SPY 基准行情失败: {}", symbol, "unknown error");
  }
  return std::nullopt;
}

// Everything the loop reads, computed once per run.
struct Inputs {
  const Frame* work = nullptr;
  std::size_t n = 0;
  SymbolFacts sym;
  std::span<const double> open, high, low, close, vol;
  std::vector<double> storage[5];  // converted columns; ones for a missing volume
  detail::DailyIndicators daily;   // ATR14, EMA10, EMA20, SMA200 (or EMA20), lower band, RSI14
  ta::Reals sma50, vol_sma20;
  std::vector<double> donchian_high_20;
  std::vector<double> w_bb_mid, w_bb_upper;
  std::vector<char> w_oversold;
  std::optional<std::vector<std::string>> macro_regimes;
  std::optional<std::vector<double>> macro_temps;
  std::vector<double> rs_ret60;
  std::vector<char> lagging;
  // The entry-score indicators, computed on the first bar that needs a score.
  mutable std::optional<detail::EntryScoreSeries> score_series;
};

void load_prices(const Frame& work, Inputs& in) {
  in.open = detail::double_column(work, "open", in.storage[0]);
  in.high = detail::double_column(work, "high", in.storage[1]);
  in.low = detail::double_column(work, "low", in.storage[2]);
  in.close = detail::double_column(work, "close", in.storage[3]);
  if (work.has_column("volume")) {
    in.vol = detail::double_column(work, "volume", in.storage[4]);
  } else {
    in.storage[4].assign(in.n, 1.0);
    in.vol = in.storage[4];
  }
}

void load_indicators(Inputs& in) {
  in.daily = detail::compute_daily_indicators(in.high, in.low, in.close);
  in.sma50 = ta::SMA(in.close, 50);
  in.vol_sma20 = ta::SMA(in.vol, 20);
  // Highest high of the 20 bars before each bar (missing when one of them is).
  const std::vector<double> hh = ops::rolling_max(in.high, 20, 20);
  in.donchian_high_20.assign(in.n, kNaN);
  for (std::size_t i = 20; i < in.n; ++i) in.donchian_high_20[i] = hh[i - 1];
}

void load_weekly(const Frame& work, Inputs& in) {
  const Frame w = detail::weekly_gate(work, work.index(), threshold_config_for(in.sym.tier));
  std::vector<double> s1, s2, s3;
  const auto mid = detail::double_column(w, "w_bb_mid", s1);
  const auto up = detail::double_column(w, "w_bb_upper", s2);
  const auto flag = detail::double_column(w, "w_oversold_flag", s3);
  in.w_bb_mid.assign(mid.begin(), mid.end());
  in.w_bb_upper.assign(up.begin(), up.end());
  in.w_oversold.resize(in.n);
  for (std::size_t i = 0; i < in.n; ++i) in.w_oversold[i] = flag[i] != 0.0 && !std::isnan(flag[i]);
}

// Regime and temperature on the run's dates; an absent series or column leaves its array
// absent (the loop then reads RISK_ON and 50.0), a missing cell stays missing.
void load_macro(const Frame* macro, const Index& dates, Inputs& in) {
  if (macro == nullptr || macro->empty()) return;
  if (macro->has_column("regime")) in.macro_regimes = detail::align_texts(*macro, "regime", dates);
  if (macro->has_column("macro_temp")) in.macro_temps = detail::align_values(*macro, "macro_temp", dates);
}

// The benchmark's closes on the run's dates: the benchmark table's, the macro series' closes,
// else one fetch (not for defensive symbols or SPY itself).
std::optional<std::vector<double>> benchmark_close(const Frame& work, const Frame* bench, const Frame* macro,
                                                   const std::string& symbol, const Inputs& in) {
  if (bench != nullptr && !bench->empty() && bench->has_column("close"))
    return detail::align_values(*bench, "close", work.index());
  if (macro != nullptr && !macro->empty() && macro->has_column("close"))
    return detail::align_values(*macro, "close", work.index());
  if (in.sym.is_defensive || in.sym.clean_sym == "SPY") return std::nullopt;
  return fetch_spy_close(work, symbol);
}

// rs_ret60 (0.0 unless the benchmark is valid on the bar and 60 bars before) and the lagging
// circuit breaker (only with the relative-strength filter).
void load_relative_strength(const std::vector<double>& bench, const USDualCoreOptions& opt, Inputs& in) {
  in.rs_ret60 = detail::relative_strength_60(in.close, bench);
  if (!opt.enable_rs_filter) return;
  const ta::Reals& sma200 = in.daily.sma200;
  for (std::size_t k = 0; k < in.n; ++k) {
    const double ref = std::isnan(sma200[k]) ? in.sma50[k] : sma200[k];
    const bool below_200 = !std::isnan(ref) && in.close[k] < ref && in.rs_ret60[k] < 0.0;
    const bool deep_lag = !std::isnan(in.sma50[k]) && in.close[k] < in.sma50[k] && in.rs_ret60[k] < -0.02;
    in.lagging[k] = below_200 || deep_lag;
  }
}

// ---- run state --------------------------------------------------------------------------------

struct RunState {
  bool in_pos = false;
  std::string_view engine;  // kE1, kE2 or empty
  long entry_idx = -1;
  double entry_price = 0.0;
  double shares = 1.0;  // current_shares_fraction
  Stage stage = Stage::NONE;
  double stop = 0.0;
  double highest = 0.0;
  int consecutive_losses = 0;
  long cooldown_until = -1;
  long last_exit = -10;
  long last_breakout = -999;
  double pnl_weight = 0.0;  // accumulated_pnl_weight
  std::vector<USDualCoreTrade> trades;
};

// The values every bar computes before managing or entering.
struct Bar {
  std::size_t i = 0;
  double open, high, low, close, atr;
  bool w_oversold;
  double w_bb_mid, w_bb_upper;
  double next_open;
  bool vol_panic;  // the macro regime is VOL_PANIC
  double macro_temp;
  bool extreme_fear, extreme_greed;
};

Bar bar_values(const Inputs& in, std::size_t i) {
  Bar b;
  b.i = i;
  b.open = in.open[i];
  b.high = in.high[i];
  b.low = in.low[i];
  b.close = in.close[i];
  b.atr = std::isnan(in.daily.atr[i]) ? b.close * 0.02 : in.daily.atr[i];
  b.w_oversold = in.w_oversold[i] != 0;
  b.w_bb_mid = std::isnan(in.w_bb_mid[i]) ? 0.0 : in.w_bb_mid[i];
  b.w_bb_upper = std::isnan(in.w_bb_upper[i]) ? 0.0 : in.w_bb_upper[i];
  b.next_open = in.open[i + 1];
  // Without a regime column the bar reads RISK_ON; a missing regime is no panic either.
  static const std::string panic(us_regime::to_string(us_regime::USMarketRegime::VOL_PANIC));
  b.vol_panic = in.macro_regimes && i < in.macro_regimes->size() && (*in.macro_regimes)[i] == panic;
  b.macro_temp = in.macro_temps && i < in.macro_temps->size() ? (*in.macro_temps)[i] : 50.0;
  b.extreme_fear = b.macro_temp < 25.0;
  b.extreme_greed = b.macro_temp >= 80.0;
  return b;
}

// A broad index, or a symbol outrunning the benchmark over 60 bars with EMA20 above SMA50.
bool is_strong_leader(const Inputs& in, std::size_t i) {
  if (in.sym.is_broad_index) return true;
  return in.rs_ret60[i] >= 0.05 && !std::isnan(in.daily.ema20[i]) && !std::isnan(in.sma50[i]) &&
         in.daily.ema20[i] > in.sma50[i];
}

// SMA200 (or its stand-in), SMA50 where it is missing.
double ref_200(const Inputs& in, std::size_t i) {
  return std::isnan(in.daily.sma200[i]) ? in.sma50[i] : in.daily.sma200[i];
}

// The stage a record shows: the ladder's for E2, always 3 for E1.
int stage_reached(const RunState& s) { return s.engine == kE2 ? to_int(s.stage) : 3; }

std::string date_at(const Inputs& in, std::size_t i) { return detail::date_text(in.work->index(), i); }

// ---- exits ----------------------------------------------------------------------------------

struct Exit {
  bool decided = false;
  double sell_frac = 0.0;
  std::string reason;
  std::string_view type;
  bool catastrophic = false;
  bool partial = false;
};

// Chandelier line and profit ratchet of a trend-mode position; the stop only rises.
void raise_trend_stop(const Inputs& in, const USDualCoreOptions& opt, const Bar& b, double fmp, bool leader,
                      RunState& s) {
  const double mult = opt.trailing_atr_mult.value_or(in.sym.tier == USAssetTier::TECH_GROWTH ? 2.6 : 3.0);
  s.stop = larger(s.stop, s.highest - mult * b.atr);
  if (!opt.enable_profit_ratchet) return;
  if (!leader && (fmp >= 0.04 || s.highest - s.entry_price >= 1.5 * b.atr))
    s.stop = larger(s.stop, s.entry_price * 1.002);
  if (fmp >= 0.10) s.stop = larger(s.stop, s.entry_price * 1.005);
  if (fmp >= 0.20) {
    const double lock_40 = s.entry_price + 0.4 * (s.highest - s.entry_price);
    s.stop = larger(larger(s.stop, lock_40), s.entry_price * 1.05);
  }
}

// Trend-mode exit tests in order; the first match decides, a hold ends the tests.
Exit trend_exit(const Inputs& in, const USDualCoreOptions& opt, const Bar& b, double fmp, bool leader,
                const RunState& s) {
  Exit x;
  const std::size_t i = b.i;
  const double disaster = s.entry_price * (1.0 - opt.max_stop_loss_pct);
  const double ema20 = in.daily.ema20[i], sma50 = in.sma50[i];
  auto decide = [&](std::string reason, std::string_view type) {
    x.decided = true;
    x.reason = std::move(reason);
    x.type = type;
    x.sell_frac = s.shares;
  };
  if (b.low <= disaster) {
    decide("盘中触发底层硬止损防守线=" + fixed(disaster, 2), "HARD_STOP");
    x.catastrophic = true;
  } else if (b.extreme_fear && b.close > disaster) {
    // In extreme fear only the disaster line closes a trend position.
  } else if (fmp >= 0.35 && !std::isnan(ema20) && b.close < ema20) {
    decide("高位浮盈 (>35%) 跌破 EMA20 锁定利润", "PROFIT_LOCK");
  } else if (fmp >= 0.2 && !std::isnan(sma50) && b.close < sma50) {
    decide("中期浮盈 (>20%) 跌破 SMA50 保护离场", "PROFIT_LOCK");
  } else if (leader && fmp >= 0.05 && !std::isnan(sma50) && b.close < larger(sma50, s.entry_price * 1.005)) {
    decide("跌破主升浪均线护城河 SMA50=" + fixed(sma50, 2), "PROFIT_LOCK");
  } else if (b.extreme_greed && fmp >= 0.05 && b.close <= s.highest - 2.0 * b.atr) {
    decide("大盘极热狂热(水温=" + fixed(b.macro_temp, 1) + "°C)收紧吊灯线止盈", "PROFIT_LOCK");
  } else if (leader && fmp >= 0.05 && !std::isnan(sma50) && b.close >= sma50) {
    // A profitable leader above its SMA50 is not shaken out by the chandelier line.
  } else if (b.close <= s.stop) {
    decide("收盘跌破动态跟踪吊灯线=" + fixed(s.stop, 2), s.stop > s.entry_price ? "PROFIT_LOCK" : "TRAILING_STOP");
  }
  return x;
}

// Reversion-mode (E2 stages 1 and 2) exit tests; may move the stage and, at the half exit,
// the stop and the held fraction.
Exit reversion_exit(const Inputs& in, const Bar& b, long holding_days, RunState& s) {
  Exit x;
  const bool e2 = s.engine == kE2;
  if (b.low <= s.stop || b.close <= s.stop) {
    x.decided = true;
    x.sell_frac = s.shares;
    if (s.stop > s.entry_price) {
      x.reason = "触发阶梯跟踪止盈线=" + fixed(s.stop, 2);
      x.type = "PROFIT_LOCK";
    } else {
      x.reason = "触发硬止损防守线=" + fixed(s.stop, 2);
      x.type = "HARD_STOP";
      x.catastrophic = true;
    }
  } else if (e2 && s.stage == Stage::STAGE_1_REVERSION && holding_days >= 40) {
    x.decided = true;
    x.sell_frac = s.shares;
    x.reason = "E2 均值回归潜伏超时(" + std::to_string(holding_days) + "日未达中轨)，强制离场";
    x.type = "TIME_STOP";
  } else if (e2 && s.stage == Stage::STAGE_1_REVERSION && b.w_bb_mid > 0.0 && b.high >= b.w_bb_mid) {
    x.decided = true;
    x.partial = true;
    x.reason = "E2 触及周线布林中轨=" + fixed(b.w_bb_mid, 2) + "，平半仓保本锁定首期利润";
    x.type = "PROFIT_LOCK";
    s.stage = Stage::STAGE_2_EMA10_TRAIL;
    s.stop = larger(s.stop, s.entry_price);
    x.sell_frac = s.shares * 0.5;
    s.shares -= x.sell_frac;
  } else if (s.stage == Stage::STAGE_2_EMA10_TRAIL) {
    const double ema10 = in.daily.ema10[b.i];
    if (!std::isnan(ema10) && b.close < ema10) {
      x.decided = true;
      x.sell_frac = s.shares;
      x.reason = "Stage 2 跌破EMA10=" + fixed(ema10, 2) + "跟踪止盈";
      x.type = "TRAILING_STOP";
    }
    if (b.w_bb_upper > 0.0 && b.close >= b.w_bb_upper) s.stage = Stage::STAGE_3_SUPER_TREND;
  }
  return x;
}

// Fills the decided exit, writes its record and, after a full exit, books the loss streak
// and goes flat.
void settle_exit(const Inputs& in, const USDualCoreOptions& opt, const Bar& b, Exit x, RunState& s) {
  const std::size_t i = b.i;
  double price;
  std::size_t exit_bar;
  long held;
  if (x.catastrophic) {
    price = smaller(s.stop, b.open);
    exit_bar = i;
    held = std::max(static_cast<long>(i) - s.entry_idx, 1L);
  } else {
    price = b.next_open;
    exit_bar = i + 1;
    held = static_cast<long>(i) + 1 - s.entry_idx;
  }
  const double ret = (price - s.entry_price) / s.entry_price;
  if (ret <= 0.0 && x.type == "PROFIT_LOCK") {
    // A gap below the entry turns a locked profit into a trailing-stop loss.
    x.type = "TRAILING_STOP";
    x.reason = "触发跟踪止盈线=" + fixed(s.stop, 2) + " (低开破位)";
  }
  s.pnl_weight += ret * x.sell_frac;
  s.trades.emplace_back(opt.symbol, std::string(s.engine), date_at(in, static_cast<std::size_t>(s.entry_idx)),
                        round_half_even(s.entry_price, 2), date_at(in, exit_bar), round_half_even(price, 2),
                        round_half_even(ret * 100.0, 2), held, std::move(x.reason), stage_reached(s), x.partial,
                        round_half_even(x.sell_frac, 2), std::string(x.type));
  if (x.partial) return;
  if (s.pnl_weight < -0.02) {
    ++s.consecutive_losses;
    s.cooldown_until = static_cast<long>(i) + 1 + (s.consecutive_losses >= 2 ? 10 : 5);
    s.last_exit = static_cast<long>(i);
  } else {
    s.consecutive_losses = 0;
    s.last_exit = static_cast<long>(i) + 1;
  }
  s.engine = {};
  s.stage = Stage::NONE;
  s.pnl_weight = 0.0;
  s.shares = 1.0;
  s.in_pos = false;
}

void manage_position(const Inputs& in, const USDualCoreOptions& opt, const Bar& b, RunState& s) {
  s.highest = larger(s.highest, b.high);
  const double fmp = s.entry_price > 0.0 ? (s.highest - s.entry_price) / s.entry_price : 0.0;
  const long holding_days = static_cast<long>(b.i) - s.entry_idx;
  const bool leader = is_strong_leader(in, b.i);
  Exit x;
  if (s.engine == kE1 || s.stage == Stage::STAGE_3_SUPER_TREND) {
    raise_trend_stop(in, opt, b, fmp, leader, s);
    x = trend_exit(in, opt, b, fmp, leader, s);
  } else {
    x = reversion_exit(in, b, holding_days, s);
  }
  if (x.decided) settle_exit(in, opt, b, std::move(x), s);
}

// ---- entries --------------------------------------------------------------------------------

// Highest high of the bar and the 20 before it; missing when one of them is.
double peak_20d(const Inputs& in, std::size_t i) {
  double peak = -std::numeric_limits<double>::infinity();
  for (std::size_t k = i >= 20 ? i - 20 : 0; k <= i; ++k) {
    if (std::isnan(in.high[k])) return kNaN;
    peak = std::max(peak, in.high[k]);
  }
  return peak;
}

// The quality a pullback bar needs (routes b and c), without the exit spacing.
bool pullback_quality(const Inputs& in, const USDualCoreOptions& opt, const Bar& b) {
  const std::size_t i = b.i;
  const double ema20 = in.daily.ema20[i];
  const double peak = peak_20d(in, i);
  const double drawdown = peak > 0.0 ? (b.close - peak) / peak : 0.0;
  const bool not_falling_knife = drawdown >= -0.085;
  const bool near_ema20 = b.low <= ema20 + opt.pullback_near_ema_atr * b.atr && b.close >= ema20 - 0.3 * b.atr;
  const double prev_c = i >= 1 ? in.close[i - 1] : b.open;
  const bool support = b.close > b.open && b.close >= prev_c;
  const double vol_ma = std::isnan(in.vol_sma20[i]) ? in.vol[i] : in.vol_sma20[i];
  const bool vol_dry = vol_ma > 0.0 ? in.vol[i] <= opt.pullback_vol_dry * vol_ma : true;
  return not_falling_knife && near_ema20 && support && vol_dry;
}

bool e1_fires(const Inputs& in, const USDualCoreOptions& opt, const Bar& b, const RunState& s) {
  const std::size_t i = b.i;
  const double don = in.donchian_high_20[i], ema20 = in.daily.ema20[i], sma50 = in.sma50[i];
  if (!opt.enable_e1 || in.sym.is_pure_bond || in.lagging[i] || std::isnan(don) || std::isnan(ema20) ||
      std::isnan(sma50))
    return false;
  const bool long_trend_ok = b.close >= ref_200(in, i);
  const bool rs_ok =
      opt.enable_rs_filter && !in.sym.is_defensive && in.sym.clean_sym != "SPY" ? in.rs_ret60[i] >= 0.0 : true;
  const bool not_overextended = b.close - ema20 <= opt.anti_chase_atr * b.atr;
  const long since_exit = static_cast<long>(i) - s.last_exit;
  bool fired = false;
  if (b.close > don && b.close > ema20 && ema20 > sma50 && long_trend_ok && rs_ok && not_overextended) {
    fired = true;
  } else if (opt.enable_pullback && b.close >= sma50 && ema20 > sma50 && long_trend_ok && rs_ok &&
             static_cast<long>(i) - s.last_breakout <= opt.recent_bo_window) {
    fired = pullback_quality(in, opt, b) && since_exit >= 3;
  } else if (is_strong_leader(in, i) && b.close >= sma50 && ema20 > sma50 && long_trend_ok && since_exit >= 3) {
    fired = pullback_quality(in, opt, b);
  }
  return fired && !b.extreme_greed;
}

bool e2_fires(const Inputs& in, const USDualCoreOptions& opt, const Bar& b) {
  const std::size_t i = b.i;
  const bool allow_macro = !b.vol_panic || in.sym.is_defensive;
  const double bb_l = std::isnan(in.daily.bb_lower[i]) ? 0.0 : in.daily.bb_lower[i];
  const double rsi = std::isnan(in.daily.rsi[i]) ? 50.0 : in.daily.rsi[i];
  const bool d_oversold = (b.close <= bb_l && bb_l > 0.0) || rsi <= 28.0 || (b.extreme_fear && rsi <= 35.0);
  const bool oversold = b.w_oversold || d_oversold;
  const bool falling_knife = !in.sym.is_defensive && b.close < ref_200(in, i) && in.rs_ret60[i] < -0.05;
  if (!opt.enable_e2 || !allow_macro || !oversold || falling_knife) return false;
  if (in.sym.tier == USAssetTier::TECH_GROWTH) {
    const bool exhaustion = b.close >= b.open || (i >= 1 && b.close >= in.close[i - 1]);
    if (!exhaustion) return false;
  }
  if (!in.score_series)
    in.score_series = detail::compute_entry_score_series(in.open, in.high, in.low, in.close, in.vol);
  const double score = detail::score_entry_at(*in.score_series, i, {b.open, b.high, b.low, b.close, in.vol[i]}).score;
  const double thresh = b.extreme_fear ? std::min(opt.min_score_threshold, 5.0) : opt.min_score_threshold;
  return score >= thresh;
}

void try_entry(const Inputs& in, const USDualCoreOptions& opt, const Bar& b, RunState& s) {
  if (static_cast<long>(b.i) <= s.cooldown_until) return;
  const bool e1 = e1_fires(in, opt, b, s);
  const bool e2 = e2_fires(in, opt, b);
  if (!e1 && !e2) return;
  s.entry_idx = static_cast<long>(b.i) + 1;
  s.entry_price = b.next_open;
  s.highest = b.next_open;
  // The tighter of the ATR stop (signal bar's ATR) and the percentage floor.
  s.stop = larger(b.next_open - opt.initial_stop_atr_mult * b.atr, b.next_open * (1.0 - opt.max_stop_loss_pct));
  s.engine = e2 ? kE2 : kE1;
  s.stage = e2 ? Stage::STAGE_1_REVERSION : Stage::STAGE_3_SUPER_TREND;
  s.in_pos = true;
  s.shares = 1.0;
}

// ---- settlement -----------------------------------------------------------------------------

void close_terminal(const Inputs& in, const USDualCoreOptions& opt, RunState& s) {
  if (!s.in_pos) return;
  const double last = in.close[in.n - 1];
  s.trades.emplace_back(opt.symbol, std::string(s.engine), date_at(in, static_cast<std::size_t>(s.entry_idx)),
                        round_half_even(s.entry_price, 2), date_at(in, in.n - 1), round_half_even(last, 2),
                        round_half_even((last - s.entry_price) / s.entry_price * 100.0, 2),
                        static_cast<std::int64_t>(in.n) - s.entry_idx, "回测期末未平仓结算", stage_reached(s), false,
                        round_half_even(s.shares, 2), "TERMINAL_CLOSE");
}

// The first row dated on or after the date text.
std::size_t first_row_on_or_after(const Frame& work, const std::string& date) {
  const std::optional<Timestamp> t = time::parse_general_date(date);
  if (!t) throw ValueError("start_date is not a readable date: '" + date + "'");
  return work.index().searchsorted(*t);
}

bool has_start_date(const USDualCoreOptions& opt) { return opt.start_date && !opt.start_date->empty(); }

// Terminal close, buy and hold from the start date (or the first loop bar), then the
// trade-list statistics.
USDualCoreBacktestResult settle(const Inputs& in, const USDualCoreOptions& opt, std::size_t start_bar, RunState& s) {
  close_terminal(in, opt, s);
  const std::size_t start_eval = has_start_date(opt) ? first_row_on_or_after(*in.work, *opt.start_date) : start_bar;
  const double close_start = start_eval < in.n ? in.close[start_eval] : in.close[0];
  const double close_end = in.close[in.n - 1];
  const double bh = close_start > 0.0 ? round_half_even((close_end - close_start) / close_start * 100.0, 2) : 0.0;
  return detail::evaluate_trade_list(opt.symbol, std::move(s.trades), opt.initial_capital, bh);
}

}  // namespace

USDualCoreOptions read_us_dual_core_options(const NamedArgs& args) {
  USDualCoreOptions o;
  o.symbol = args.get_text("symbol", o.symbol);
  if (auto t = args.get_table("macro_series")) o.macro_series = std::move(*t);
  if (auto t = args.get_table("benchmark_df")) o.benchmark_df = std::move(*t);
  o.start_date = args.get_optional_text("start_date");
  o.initial_capital = args.get_real("initial_capital", o.initial_capital);
  o.min_score_threshold = args.get_real("min_score_threshold", o.min_score_threshold);
  o.trailing_atr_mult = args.get_optional_real("trailing_atr_mult", o.trailing_atr_mult);
  o.initial_stop_atr_mult = args.get_real("initial_stop_atr_mult", o.initial_stop_atr_mult);
  o.max_stop_loss_pct = args.get_real("max_stop_loss_pct", o.max_stop_loss_pct);
  o.enable_profit_ratchet = args.get_truthy("enable_profit_ratchet", o.enable_profit_ratchet);
  o.anti_chase_atr = args.get_real("anti_chase_atr", o.anti_chase_atr);
  o.recent_bo_window = args.get_int("recent_bo_window", o.recent_bo_window);
  o.enable_rs_filter = args.get_truthy("enable_rs_filter", o.enable_rs_filter);
  o.enable_pullback = args.get_truthy("enable_pullback", o.enable_pullback);
  o.pullback_near_ema_atr = args.get_real("pullback_near_ema_atr", o.pullback_near_ema_atr);
  o.pullback_vol_dry = args.get_real("pullback_vol_dry", o.pullback_vol_dry);
  o.ema20_slope_bars = args.get_int("ema20_slope_bars", o.ema20_slope_bars);
  o.enable_e1 = args.get_truthy("enable_e1", o.enable_e1);
  o.enable_e2 = args.get_truthy("enable_e2", o.enable_e2);
  return o;
}

USDualCoreBacktestResult run_us_dual_core_strategy(const Frame& df, const USDualCoreOptions& opt) {
  detail::check_initial_capital(opt.initial_capital);
  // The bars are sorted here; the macro series and the benchmark are matched to them as given.
  const SharedTable macro = checked_bars(opt.macro_series, "macro_series");
  const SharedTable benchmark = checked_bars(opt.benchmark_df, "benchmark_df");
  std::optional<Frame> storage;
  const Frame& work = detail::prepare_bars(df, storage);
  Inputs in;
  in.work = &work;
  in.n = work.rows();
  if (in.n < kMinBars) return USDualCoreBacktestResult{.symbol = opt.symbol};
  in.sym = symbol_facts(opt.symbol);
  load_weekly(work, in);
  load_prices(work, in);
  load_indicators(in);
  load_macro(macro.get(), work.index(), in);
  in.rs_ret60.assign(in.n, 0.0);
  in.lagging.assign(in.n, 0);
  if (const auto bench = benchmark_close(work, benchmark.get(), macro.get(), opt.symbol, in);
      bench && !in.sym.is_defensive && in.sym.clean_sym != "SPY")
    load_relative_strength(*bench, opt, in);

  RunState s;
  std::size_t start_bar = kFirstLoopBar;
  if (has_start_date(opt)) start_bar = std::max(start_bar, first_row_on_or_after(work, *opt.start_date));
  // Breakouts before the first loop bar still open the pullback window.
  for (std::size_t k = 0; k < std::min(start_bar, in.n); ++k)
    if (in.close[k] > in.donchian_high_20[k]) s.last_breakout = static_cast<long>(k);
  for (std::size_t i = start_bar; i + 1 < in.n; ++i) {
    const Bar b = bar_values(in, i);
    if (b.close > in.donchian_high_20[i]) s.last_breakout = static_cast<long>(i);
    if (s.in_pos)
      manage_position(in, opt, b, s);
    else
      try_entry(in, opt, b, s);
  }
  return settle(in, opt, start_bar, s);
}

}  // namespace velora::us_reversion_pair
