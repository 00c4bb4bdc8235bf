// The latest opportunity of one ETF, its named-argument form and the radar over a pool.
#include <cmath>
#include <memory>
#include <string>

#include "velora/core/bar_dates.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/qdii_premium/internal.hpp"

namespace velora::qdii_premium {

namespace {

using detail::BarFlags;
using detail::Prepared;

// Both input tables and the aligned table need at least this many rows, or there is no item.
constexpr std::size_t kMinEvaluationRows = 60;

// The regime of the macro table's last row, whatever its date; "RISK_ON" without one.
std::string last_regime(const Frame* macro) {
  if (macro == nullptr || macro->empty()) return std::string(us_regime::to_string(USMarketRegime::RISK_ON));
  // Reads the "regime" cell of the last row only, so a table out of date order can give a stale
  // regime.
  return macro->cell_text(macro->rows() - 1, "regime");
}

// The defaults are a WATCH with no signal type, no buy or sell, and a stop of 0.
struct Decision {
  std::optional<OverseasSignalType> type;
  bool buy = false;
  bool sell = false;
  double stop_loss = 0.0;
  std::string action = "WATCH";
  std::string reason;
};

Decision decide_flat(const Prepared& p, std::size_t i, const BarFlags& f, bool panic, const std::string& underlying,
                     const OverseasEvaluationOptions& o) {
  const std::string z = fixed(p.zscore[i], 2);
  const double c_cn = p.cn_close[i];
  const bool can_enter = detail::usable_entry_close(c_cn);
  Decision d;
  // Panic comes before any buy check and leaves the defaults apart from the reason.
  if (panic) {
    d.reason = "美股宏观极速恐慌 (VOL_PANIC)，空仓观望避险";
    return d;
  }
  // The stop reported with a buy is the initial hard stop, rounded to three decimals.
  auto buy = [&](OverseasSignalType type, double multiplier, std::string reason) {
    d.type = type;
    d.buy = true;
    d.action = "BUY";
    d.stop_loss = round_half_even(detail::initial_hard_stop(c_cn, p.cn_atr14[i], multiplier), 3);
    d.reason = std::move(reason);
  };
  // If the close cannot be used for an entry, a trend buy with a safe premium falls through to the
  // final WATCH branch, because the discount branch needs no US buy.
  if (f.is_us_buy && f.premium_safe && can_enter) {
    buy(OverseasSignalType::TREND_BUY, detail::atr_stop_multiplier(underlying),
        "底层美股(" + underlying + ")趋势突破/回踩企稳共振，且国内溢价健康 (Z-Score=" + z + " < " +
            shortest(o.max_buy_zscore) + ")");
  } else if (f.is_us_buy && !f.premium_safe) {
    d.action = "BLOCKED";
    d.reason = "底层美股(" + underlying + ")发出买点，但国内溢价过高阻断 (Z-Score=" + z + " >= " +
               shortest(o.max_buy_zscore) + ")";
  } else if (!f.is_us_buy && f.discount && can_enter) {
    buy(OverseasSignalType::DISCOUNT_BUY, detail::kDiscountStopMultiplier,
        "底层美股处于多头通道，国内极端折价错杀 (Z-Score=" + z + " < " + shortest(o.discount_buy_zscore) +
            ") 触发左侧套利买入");
  } else {
    // Used only in the reason text.
    const bool us_above = p.us_close[i] > p.sma200_us[i];
    d.reason = "暂无买点 (Z-Score=" + z + ", 美股多头=" + (us_above ? "True" : "False") + ")";
  }
  return d;
}

// The highest underlying profit comes from the caller and is not tracked here; the rules run in
// the same order as the backtest's exit check.
Decision decide_held(const Prepared& p, std::size_t i, const BarFlags& f, bool panic, const std::string& underlying,
                     const OverseasEvaluationOptions& o) {
  const double c_cn = p.cn_close[i], c_us = p.us_close[i];
  const double chandelier = detail::chandelier_stop_us(p, i);
  // Rebuilt from the caller's entry price and today's domestic ATR on every call.
  const double hard_stop = o.entry_price > 0.0 ? detail::initial_hard_stop(o.entry_price, p.cn_atr14[i],
                                                                           detail::atr_stop_multiplier(underlying))
                                               : 0.0;
  Decision d;
  auto sell = [&](OverseasSignalType type, std::string reason) {
    d.type = type;
    d.sell = true;
    d.action = "SELL";
    d.reason = std::move(reason);
  };
  if (f.bubble && f.cn_weak)
    sell(OverseasSignalType::PREMIUM_BUBBLE_SELL, "触发高溢价泡沫破裂防范 (Z-Score=" + fixed(p.zscore[i], 2) + " > " +
                                                      shortest(o.bubble_sell_zscore) + ")");
  else if (panic)
    sell(OverseasSignalType::US_REGIME_RISK_OFF, "美股宏观极速恐慌 (VOL_PANIC) 避险离场");
  else if (o.entry_price > 0.0 && c_cn < hard_stop)
    sell(OverseasSignalType::US_HARD_STOP, "触发初始硬止损位 (" + fixed(hard_stop, 3) + ")");
  else if (o.highest_profit_us >= 0.3 && c_us < p.ema20_us[i])
    sell(OverseasSignalType::US_PROFIT_LOCK, "底层美股高位浮盈 (>30%) 跌破 EMA20 锁定利润");
  else if (o.highest_profit_us >= 0.15 && c_us < p.sma50_us[i])
    sell(OverseasSignalType::US_PROFIT_LOCK, "底层美股中期浮盈 (>15%) 跌破 SMA50 保护离场");
  else if (c_us < chandelier)
    sell(OverseasSignalType::US_TRAILING_STOP, "底层美股跌破 20日 Chandelier 吊灯止损线 (" + fixed(chandelier, 2) + ")");
  else {
    // HOLD carries no signal type and a stop of 0.
    d.action = "HOLD";
    d.reason = "持仓中 (Z-Score=" + fixed(p.zscore[i], 2) + ", 底层价格=" + fixed(c_us, 2) + ")";
  }
  return d;
}

}  // namespace

std::optional<OverseasOpportunityItem> evaluate_overseas_opportunity_item(const Frame& cn_df, const Frame& us_df,
                                                                          const OverseasEvaluationOptions& o) {
  // Only the macro table's last row is read: the latest only when its dates ascend. The two
  // bar tables are put in order by the alignment.
  const SharedTable macro = checked_bars(o.macro_series, "macro_series");
  const std::string underlying = o.underlying_symbol ? *o.underlying_symbol : get_underlying_for_symbol(o.symbol);
  // Short tables give no item rather than an error.
  if (cn_df.rows() < kMinEvaluationRows || us_df.rows() < kMinEvaluationRows)
    return std::nullopt;
  const Prepared p = detail::prepare(cn_df, us_df, kMinEvaluationRows, false);
  if (p.n < kMinEvaluationRows) return std::nullopt;
  // The panic state comes from the macro table's last row alone, not from a per-bar match.
  return detail::evaluate_last_bar(p, detail::is_panic(last_regime(macro.get())), underlying, o);
}

OverseasOpportunityItem detail::evaluate_last_bar(const Prepared& p, bool panic, const std::string& underlying,
                                                  const OverseasEvaluationOptions& o) {
  // The last aligned bar is the one evaluated.
  const std::size_t i = p.n - 1;
  const BarFlags f = detail::bar_flags(p, i, {o.max_buy_zscore, o.bubble_sell_zscore, o.discount_buy_zscore},
                                       o.require_weekly_bull);
  const Decision d = o.is_holding ? decide_held(p, i, f, panic, underlying, o) : decide_flat(p, i, f, panic, underlying, o);
  // The display name falls back to the symbol when it is missing or empty.
  return OverseasOpportunityItem(o.symbol, underlying, time::format_date(p.dates.timestamp(i)),
                                 round_half_even(p.cn_close[i], 3), round_half_even(p.us_close[i], 2),
                                 round_half_even(p.zscore[i], 2), f.premium_safe, f.discount, f.bubble, f.us_breakout,
                                 f.us_pullback, p.weekly_bull[i], d.buy, d.sell, d.type, d.stop_loss, d.reason,
                                 d.action, o.name && !o.name->empty() ? *o.name : o.symbol);
}

std::optional<OverseasOpportunityItem> get_qdii_premium_signal(const Frame& cn_df, const Frame& us_df,
                                                               const std::string& symbol,
                                                               const std::optional<std::string>& underlying_symbol,
                                                               const Frame* macro_series) {
  // Forwards to the keyword form with no keyword arguments, so every option keeps its default.
  return get_qdii_premium_signal(cn_df, us_df, symbol, underlying_symbol, macro_series, NamedArgs());
}

std::optional<OverseasOpportunityItem> get_qdii_premium_signal(const Frame& cn_df, const Frame& us_df,
                                                               const std::string& symbol,
                                                               const std::optional<std::string>& underlying_symbol,
                                                               const Frame* macro_series, const NamedArgs& args) {
  args.reject_multiple({"cn_df", "us_df", "symbol", "underlying_symbol", "macro_series"}, "get_qdii_premium_signal");
  args.reject_unknown({"name", "max_buy_zscore", "bubble_sell_zscore", "discount_buy_zscore", "require_weekly_bull",
                       "is_holding", "entry_price", "us_entry_price", "highest_profit_us"},
                      "evaluate_overseas_opportunity_item");
  OverseasEvaluationOptions o;
  o.symbol = symbol;
  o.underlying_symbol = underlying_symbol;
  o.macro_series = borrowed_table(macro_series);
  o.name = args.get_optional_text("name");
  // Each option not given keeps the default set in OverseasEvaluationOptions.
  o.max_buy_zscore = args.get_real("max_buy_zscore", o.max_buy_zscore);
  o.bubble_sell_zscore = args.get_real("bubble_sell_zscore", o.bubble_sell_zscore);
  o.discount_buy_zscore = args.get_real("discount_buy_zscore", o.discount_buy_zscore);
  o.require_weekly_bull = args.get_truthy("require_weekly_bull", o.require_weekly_bull);
  o.is_holding = args.get_truthy("is_holding", o.is_holding);
  o.entry_price = args.get_real("entry_price", o.entry_price);
  o.us_entry_price = args.get_real("us_entry_price", o.us_entry_price);
  o.highest_profit_us = args.get_real("highest_profit_us", o.highest_profit_us);
  return evaluate_overseas_opportunity_item(cn_df, us_df, o);
}

OverseasRadarSummary analyze_overseas_radar(
    const std::vector<std::pair<std::string, SharedTable>>& cn_dfs,
    const std::map<std::string, SharedTable>& us_dfs, const OverseasRadarOptions& o) {
  // Read through core once for the pool: each item's check then finds it dated by its index.
  const SharedTable macro = checked_bars(o.macro_series, "macro_series");
  std::vector<OverseasOpportunityItem> items;
  for (const auto& [code, cn] : cn_dfs) {
    // Null or short domestic tables are skipped silently.
    if (cn == nullptr || cn->rows() < kMinEvaluationRows) continue;
    // The underlying always comes from the code here; the pool cannot override it.
    const std::string underlying = get_underlying_for_symbol(code);
    const auto us = us_dfs.find(underlying);
    // A code whose underlying table is missing, null or short is left out, with no error.
    if (us == us_dfs.end() || us->second == nullptr || us->second->rows() < kMinEvaluationRows) continue;
    OverseasEvaluationOptions eval;
    eval.symbol = code;
    eval.underlying_symbol = underlying;
    eval.macro_series = macro;
    // The code serves as the name unless the names map has an entry for it.
    eval.name = code;
    if (o.names != nullptr)
      if (auto it = o.names->find(code); it != o.names->end()) eval.name = it->second;
    eval.max_buy_zscore = o.max_buy_zscore;
    eval.bubble_sell_zscore = o.bubble_sell_zscore;
    eval.discount_buy_zscore = o.discount_buy_zscore;
    eval.require_weekly_bull = o.require_weekly_bull;
    // An item is added only when the evaluation returns one.
    if (auto item = evaluate_overseas_opportunity_item(*cn, *us->second, eval)) items.push_back(std::move(*item));
  }
  return detail::file_radar_items(std::move(items));
}

}  // namespace velora::qdii_premium
