// Engine simulation helpers: the labels of a closed trade and the market table as of a bar.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/index.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/signal_engines/simulation_internal.hpp"
#include "velora/signal_engines_simulation.hpp"

namespace velora::signal_engines {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

// "trend" anywhere except as the tail of "adaptrend": the adaptive engine's name must not
// pull it into the breakout family.
bool has_trend_outside_adaptrend(std::string_view e) {
  constexpr std::string_view kTrend = "trend";
  constexpr std::string_view kAdapt = "adap";
  for (auto p = e.find(kTrend); p != std::string_view::npos; p = e.find(kTrend, p + 1)) {
    const bool adaptrend_tail = p >= kAdapt.size() && e.substr(p - kAdapt.size(), kAdapt.size()) == kAdapt;
    if (!adaptrend_tail) return true;
  }
  return false;
}

ExitMetadata tagged(std::string_view type, std::string_view prefix, std::string_view suffix,
                    std::string_view category) {
  return {std::string(type), std::string(prefix) + std::string(suffix), std::string(category)};
}

}  // namespace

ExitMetadata deduce_exit_metadata(std::string_view engine_str, std::string_view exit_reason, double ret_pct) {
  const std::string e = text::lower(engine_str);
  const std::string_view r = exit_reason;
  // NaN fails every threshold below, so a missing return is classified by the words alone.
  if (contains_any(e, {"engine1", "breakout", "s1"}) || has_trend_outside_adaptrend(e)) {
    constexpr std::string_view p = "🚀 趋势突破";
    if (ret_pct >= 10.0 || contains_any(r, {"锁利", "EMA20"})) return tagged("PROFIT_LOCK", p, "·大波段锁利", "盈利锁利");
    if (contains_any(r, {"EMA53", "生命线"})) return tagged("TRAILING_STOP", p, "·生命线平仓", "趋势终结");
    return tagged("HARD_STOP", p, "·结构破位止损", "纪律止损");
  }
  if (contains_any(e, {"engine2", "reversal", "oversold", "s2"})) {
    constexpr std::string_view p = "⚡ 极限反转";
    if (ret_pct > 0 || contains_any(r, {"锁利", "止盈"})) return tagged("PROFIT_LOCK", p, "·阶梯止盈", "抄底获利");
    return tagged("HARD_STOP", p, "·底线及早止损", "试错切断");
  }
  if (contains_any(e, {"engine3", "adaptrend", "adaptive", "s3"})) {
    constexpr std::string_view p = "🧭 自适应趋势";
    if (contains_any(r, {"抛物线", "过热", "乖离率"})) return tagged("PARABOLIC_PROFIT", p, "·抛物线止盈", "冲顶兑现");
    if (contains_any(r, {"KAMA", "吊灯"}) || ret_pct > 0) return tagged("TRAILING_STOP", p, "·移动跟踪止损", "动态止盈");
    return tagged("HARD_STOP", p, "·底线硬止损", "纪律止损");
  }
  if (ret_pct > 0) return {"PROFIT_LOCK", "🟢 策略盈利锁利", "盈利出场"};
  return {"HARD_STOP", "🔴 策略风控止损", "止损出场"};
}

// The cut is by label: a market table out of order or with a day twice would give bars after
// the bar or none at all, so its dates are checked first, ahead of every "no window" answer.
std::shared_ptr<const Frame> _get_asof_market_window(const Frame& market_df, Timestamp curr_date,
                                                     std::int64_t /*fallback_idx*/, std::int64_t max_staleness_days) {
  return detail::asof_market_window(DatedBars(market_df, "market_df"), curr_date, max_staleness_days);
}

std::shared_ptr<const Frame> _get_asof_market_window(const Frame& market_df, std::string_view curr_date,
                                                     std::int64_t /*fallback_idx*/, std::int64_t max_staleness_days) {
  const DatedBars market(market_df, "market_df");
  // A date that does not parse is no date: no window.
  return detail::asof_market_window(market, time::parse_general_date(curr_date).value_or(kNaT), max_staleness_days);
}

std::shared_ptr<const Frame> detail::asof_market_window(const Frame& market_df, Timestamp curr_date,
                                                        std::int64_t max_staleness_days) {
  if (market_df.empty() || is_nat(curr_date)) return nullptr;

  if (!market_df.index().is_time()) return nullptr;  // row numbers are no dates
  Frame window = market_df.head(market_df.index().asof_count(curr_date));
  if (window.rows() == 0) return nullptr;

  const Timestamp last = window.index().timestamp(window.rows() - 1);
  const auto whole_days = std::chrono::floor<std::chrono::days>(curr_date - last).count();
  if ((whole_days < 0 ? -whole_days : whole_days) > max_staleness_days) return nullptr;
  return std::make_shared<const Frame>(std::move(window));
}

}  // namespace velora::signal_engines
