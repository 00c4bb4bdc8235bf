// The dispatcher: one selector, one route, one event.
#include <array>
#include <memory>

#include "velora/cn_reversion.hpp"
#include "velora/cn_reversion/internal.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/args.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"

namespace velora::signal_engines {

namespace {

struct RouteGroup {
  SignalRoute route;
  std::array<std::string_view, 5> keys;  // "" pads a shorter group
};

// Tested in this order; every member's value text is among its group's keys, so testing the
// texts alone decides as testing members first would.
constexpr std::array<RouteGroup, 7> kRouteTable = {{
    {SignalRoute::ENGINE1, {"engine1", "s1", "trend", "trend_breakout", "breakout"}},
    {SignalRoute::MEAN_REVERSION, {"engine2", "s2", "reversal", "extreme_reversal", "oversold"}},
    {SignalRoute::ENGINE3, {"engine3", "s3", "adaptrend", "adaptrend_trend", "adaptive"}},
    {SignalRoute::MEAN_REVERSION, {"cn_reversion", "mr", "weekly_cn_reversion", "", ""}},
    {SignalRoute::COMBINED, {"combined", "radar", "radar_combined", "all", ""}},
    {SignalRoute::US_TREND, {"us_trend", "us_trend_momentum", "", "", ""}},
    {SignalRoute::US_DUAL_CORE, {"us_dual_core", "us_combined", "", "", ""}},
}};

int tier_priority(const std::optional<std::string>& tier) {
  if (!tier) return 0;
  if (*tier == "L3") return 3;
  if (*tier == "L2") return 2;
  if (*tier == "L1") return 1;
  return 0;  // an unexpected text ranks as none
}

// The US trend route: the engine's position facts come out of a copy of the caller's
// options under the engine's own names (the carried stop from current_stop_loss when no
// trailing_stop is given); the rest reach the engine as they are.
StrategySignalEvent us_trend_route(const Frame& df, const std::optional<std::string>& symbol,
                                   const NamedArgs& options) {
  NamedArgs rest = options;
  const std::optional<NamedArgs::Table> market_df = rest.get_table("market_df");
  rest.erase("market_df");
  const std::optional<double> current_highest = detail::take_optional_real(rest, "current_highest");
  const std::optional<double> pnl_max_pct = detail::take_optional_real(rest, "pnl_max_pct");
  std::optional<double> trailing_stop = detail::take_optional_real(rest, "trailing_stop");
  if (!trailing_stop) trailing_stop = detail::take_optional_real(rest, "current_stop_loss");
  const Value* entry = rest.find("entry_price");
  const Value entry_price = entry ? *entry : Value(nullptr);
  rest.erase("entry_price");
  rest.set("entry_price", entry_price);
  return us_playbook::get_us_trend_momentum_signal(df, symbol && !symbol->empty() ? *symbol : "TARGET",
                                                   market_df ? market_df->get() : nullptr, current_highest,
                                                   pnl_max_pct, trailing_stop, rest);
}

// The US dual-core route: E1 is the US trend-momentum event of day T, E2 the reversion
// scan's record of day T (its last record, when dated that day). The scan is asked to decide
// on the last bar as well: left to itself it stops one bar short, as its own decisions need
// the next open to fill, and would never have a record of day T. A reversion buy wins the
// event; the sell flag stays E1's, since the event cannot tell which engine opened the
// caller's position and a reversion exit would also close trend positions.
StrategySignalEvent us_dual_core_route(const Frame& df, const std::optional<std::string>& symbol,
                                       const NamedArgs& options) {
  namespace urp = us_reversion_pair;
  // The macro series, else one computed from the market table (market_df, else benchmark_df).
  NamedArgs::Table macro;
  if (auto t = options.get_table("macro_series"); t && *t) macro = *t;
  if (!macro) {
    NamedArgs::Table market;
    if (auto t = options.get_table("market_df"); t && *t)
      market = *t;
    else if (auto b = options.get_table("benchmark_df"); b && *b)
      market = *b;
    if (market && market->rows() > 0)
      macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(*market));
  }
  const std::string sym = symbol && !symbol->empty() ? *symbol : "TARGET";
  const urp::USAssetTier tier = urp::lookup_asset_tier(sym);

  // E1 with every option of the caller: the engine's own parameters by their names, the
  // rest (macro_series and benchmark_df among them) as its further options.
  NamedArgs rest = options;
  const std::optional<NamedArgs::Table> market_df = rest.get_table("market_df");
  rest.erase("market_df");
  const std::optional<double> current_highest = detail::take_optional_real(rest, "current_highest");
  const std::optional<double> pnl_max_pct = detail::take_optional_real(rest, "pnl_max_pct");
  const std::optional<double> trailing_stop = detail::take_optional_real(rest, "trailing_stop");
  const StrategySignalEvent e1 = us_playbook::get_us_trend_momentum_signal(
      df, sym, market_df ? market_df->get() : nullptr, current_highest, pnl_max_pct, trailing_stop, rest);
  const urp::ReversionScanResult scan =
      urp::generate_us_reversion_pair_signals(df, sym,
                                              {.asset_tier = tier, .macro_series = macro, .decide_last_bar = true});

  // The reversion decision of day T.
  std::string date = e1.date().value_or("");
  if (date.empty()) {
    if (df.rows() == 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
    date = detail::index_label10(df, df.rows() - 1);
  }
  bool rev_buy = false;
  std::string rev_reason;
  double rev_stop = 0.0;
  if (!scan.signals.empty() && scan.signals.back().date == date) {
    const urp::USReversionPairSignal& last = scan.signals.back();
    rev_buy = last.buy_signal;
    rev_reason = last.reason;
    rev_stop = last.stop_loss;
  }
  const bool buy = rev_buy || e1.buy_signal();
  const std::string active = rev_buy ? "E2_REVERSION" : e1.buy_signal() ? "E1_TREND" : "NONE";
  const std::string chosen = rev_buy ? rev_reason : e1.reason().value_or("");

  const Value details = {{"active_engine", active}, {"e1_trend", e1.to_map()}, {"e2_reversion_buy", rev_buy}};
  SignalFields f;
  f.strategy_id = "US_DUAL_CORE";
  f.strategy_name = "美股全雷达双核体系";
  f.symbol = sym;
  f.date = date;
  f.buy_signal = buy;
  f.sell_signal = e1.sell_signal();
  f.signal_tier = rev_buy ? std::optional<std::string>("L2") : e1.signal_tier();
  f.stop_loss = rev_buy && rev_stop > 0.0 ? rev_stop : e1.stop_loss();
  f.take_profit = 0.0;
  f.reason = chosen.empty() ? std::string() : "[" + active + "] " + chosen;
  f.state = buy ? "DUAL_CORE_ACTIVE" : e1.state().value_or("NONE");
  f.details = &details;
  return StrategySignalEvent(f);
}

}  // namespace

StrategySignalEvent merge_combined_signals(const StrategySignalEvent& e1, const StrategySignalEvent& e2,
                                           const std::string& symbol) {
  // A sell from either engine cancels a buy from either engine.
  const bool sell = e1.sell_signal() || e2.sell_signal();
  const bool buy = !sell && (e1.buy_signal() || e2.buy_signal());

  double stop = 0.0, take_profit = 0.0;
  for (const StrategySignalEvent* e : {&e1, &e2}) {
    if (const double s = e->stop_loss(); s > 0 && s > stop) stop = s;
    if (const double t = e->take_profit(); t > 0 && (take_profit == 0.0 || t < take_profit)) take_profit = t;
  }

  const std::optional<std::string> t1 = e1.signal_tier(), t2 = e2.signal_tier();
  std::optional<std::string> tier = tier_priority(t2) > tier_priority(t1) ? t2 : t1;
  if (tier_priority(tier) == 0) tier.reset();

  std::string reason;
  for (const StrategySignalEvent* e : {&e1, &e2}) {
    const std::optional<std::string> r = e->reason();
    if (!r || r->empty()) continue;
    if (!reason.empty()) reason += " | ";
    reason += *r;
  }

  const std::optional<std::string> d1 = e1.date();
  const std::string date = d1 && !d1->empty() ? *d1 : e2.date().value_or("");
  Value details = Value::object();
  details["engine1"] = e1.to_map();
  details["engine2"] = e2.to_map();
  return StrategySignalEvent({.strategy_id = "COMBINED_DUAL_CORE",
                              .strategy_name = "双核综合策略",
                              .buy_signal = buy,
                              .sell_signal = sell,
                              .signal_tier = tier,
                              .stop_loss = stop,
                              .take_profit = take_profit,
                              .reason = reason,
                              .state = "COMBINED",
                              .symbol = symbol,
                              .date = date,
                              .details = &details});
}

std::string_view to_string(SignalRoute route) {
  switch (route) {
    case SignalRoute::ENGINE1:
      return "ENGINE1";
    case SignalRoute::MEAN_REVERSION:
      return "MEAN_REVERSION";
    case SignalRoute::ENGINE3:
      return "ENGINE3";
    case SignalRoute::COMBINED:
      return "COMBINED";
    case SignalRoute::US_TREND:
      return "US_TREND";
    case SignalRoute::US_DUAL_CORE:
      return "US_DUAL_CORE";
  }
  return "";
}

std::string strategy_key(const EngineSelector& strategy) {
  if (const auto* member = std::get_if<StrategyEngine>(&strategy.value())) return std::string(value(*member));
  return text::lower(text::strip(std::get<std::string>(strategy.value())));
}

SignalRoute resolve_strategy_route(const EngineSelector& strategy) {
  const std::string key = strategy_key(strategy);
  for (const auto& group : kRouteTable)
    for (std::string_view k : group.keys)
      if (!k.empty() && k == key) return group.route;
  throw ValueError("未知策略类型: '" + key +
                   "', 支持的枚举值为: StrategyEngine.ENGINE1_TREND, StrategyEngine.ENGINE2_REVERSAL, "
                   "StrategyEngine.ENGINE3_ADAPTREND, StrategyEngine.CN_REVERSION, StrategyEngine.COMBINED, "
                   "StrategyEngine.US_TREND_MOMENTUM, StrategyEngine.US_DUAL_CORE");
}

StrategySignalEvent get_strategy_signal(const EngineSelector& strategy, const Frame& df,
                                        const std::optional<std::string>& symbol, const NamedArgs& options) {
  options.reject_multiple({"symbol"}, "get_strategy_signal");
  // The bars, and the benchmark of the routes that ask engine 1, are read on their dates.
  const SignalRoute route = resolve_strategy_route(strategy);
  const DatedBars bars(df, symbol && !symbol->empty() ? "bars of " + *symbol : "bars");
  std::optional<NamedArgs> dated;
  if (route == SignalRoute::ENGINE1 || route == SignalRoute::COMBINED) dated = detail::dated_benchmark(options);
  return detail::strategy_signal(strategy, bars, symbol, dated ? *dated : options, nullptr);
}

StrategySignalEvent detail::strategy_signal(const EngineSelector& strategy, const Frame& df,
                                            const std::optional<std::string>& symbol, const NamedArgs& options,
                                            VezoTableReadings* shared) {
  options.reject_multiple({"symbol"}, "get_strategy_signal");
  const SignalRoute route = resolve_strategy_route(strategy);
  // Engines 1 and 3 get the caller's symbol as it is, none included.
  auto with_symbol = [&] {
    NamedArgs args = options;
    args.set("symbol", symbol ? Value(*symbol) : Value(nullptr));
    return args;
  };
  // The mean reversion routes and the combined event get "TARGET" for none or "".
  const std::string fallback = symbol && !symbol->empty() ? *symbol : "TARGET";
  auto with_fallback = [&] {
    NamedArgs args = options;
    args.set("symbol", fallback);
    return args;
  };
  switch (route) {
    case SignalRoute::ENGINE1:
      return trend_breakout_signal(df, with_symbol(), shared);
    case SignalRoute::ENGINE3:
      return adaptrend_trend_signal(df, with_symbol(), shared);
    case SignalRoute::MEAN_REVERSION:
      return cn_reversion::detail::reversion_signal(df, with_fallback(), series_book(shared));
    case SignalRoute::COMBINED: {
      // Engine 1 runs first; a failure there means the reversion engine does not run.
      const TrendBreakoutSignal e1 = trend_breakout_signal(df, with_symbol(), shared);
      const cn_reversion::CnReversionSignal e2 =
          cn_reversion::detail::reversion_signal(df, with_fallback(), series_book(shared));
      return merge_combined_signals(e1, e2, fallback);
    }
    case SignalRoute::US_TREND:
      return us_trend_route(df, symbol, options);
    case SignalRoute::US_DUAL_CORE:
      return us_dual_core_route(df, symbol, options);
  }
  throw ValueError("unknown route");
}

}  // namespace velora::signal_engines
