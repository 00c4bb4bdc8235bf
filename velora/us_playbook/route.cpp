// The trend sleeve (the trend-momentum decision as a plain sleeve event) and the routed
// signal, which hands a US ETF to the sleeve its routing table names.
#include <array>
#include <string>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/args.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/sleeve_internal.hpp"
#include "velora/us_playbook/trend_internal.hpp"

namespace velora::us_playbook {

namespace {

using signal_engines::detail::take_optional_real;

// The two refusals: the base event's identity and prices, dated by the last bar.
StrategySignal refusal(const Frame& df, std::string reason, const char* state) {
  return StrategySignal({.reason = std::move(reason), .state = state, .date = detail::last_bar_date(df)});
}

}  // namespace

namespace detail {

namespace {
// Removes every occurrence of `what` from `s`, left to right.
void erase_all(std::string& s, std::string_view what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}
}  // namespace

std::string routed_us_symbol(std::string_view symbol) {
  const std::string upper = text::upper(symbol);
  std::string s(text::strip(upper));
  erase_all(s, "US.");
  erase_all(s, "US_");
  return s;
}

std::optional<USAssetCategory> routed_category(std::string_view category) {
  for (USAssetCategory c : US_ASSET_CATEGORIES)
    if (c == category) return c;
  return std::nullopt;
}

}  // namespace detail

StrategySignal generate_us_trend_signals(const Frame& df, std::string_view symbol, const Frame* macro_series,
                                         const NamedArgs& options) {
  options.reject_multiple({"df", "symbol", "macro_series"}, "generate_us_trend_signals");
  const DatedBars bars(df, "df");
  return detail::trend_signals(*bars, symbol, macro_series, options);
}

StrategySignal detail::trend_signals(const Frame& df, std::string_view symbol, const Frame* /*macro_series*/,
                                     const NamedArgs& options) {
  // The decision's own parameters travel among the options; they go to it by name.
  NamedArgs rest = options;
  const std::optional<NamedArgs::Table> market = rest.get_table("market_df");
  rest.erase("market_df");
  const std::optional<double> current_highest = take_optional_real(rest, "current_highest");
  const std::optional<double> pnl_max_pct = take_optional_real(rest, "pnl_max_pct");
  const std::optional<double> trailing_stop = take_optional_real(rest, "trailing_stop");
  const DatedBars market_df(market ? market->get() : nullptr, "market_df");
  const USTrendMomentumSignal decision = detail::trend_momentum_signal(df, symbol, market_df.get(), current_highest,
                                                                      pnl_max_pct, trailing_stop, rest);
  // Nine values by the accessors; identity and symbol keep the base defaults.
  return StrategySignal({.buy_signal = decision.buy_signal(),
                         .sell_signal = decision.sell_signal(),
                         .signal_tier = decision.signal_tier(),
                         .stop_loss = decision.stop_loss(),
                         .take_profit = decision.take_profit(),
                         .reason = decision.reason().value_or(""),
                         .state = decision.state().value_or("NONE"),
                         .date = decision.date().value_or(""),
                         .details = &decision.details()});
}

StrategySignal generate_routed_us_playbook_signal(const Frame& df, std::string_view symbol, const Frame* macro_series,
                                                  const USRoutingConfig* routing_config, const NamedArgs& options) {
  options.reject_multiple({"df", "symbol", "macro_series", "routing_config"}, "generate_routed_us_playbook_signal");
  // One check for every road, the refusals' dates included; the sleeves trust it.
  const DatedBars bars(df, "df");
  const std::string routed = detail::routed_us_symbol(symbol);
  const USRoutingMap& map = (routing_config ? *routing_config : DEFAULT_US_ROUTING_CONFIG).routing_map;
  const std::string* category = map.find(routed);
  if (!category)
    return refusal(*bars, "标的 '" + routed + "' 不在事前资产路由表中，默认拒绝执行", "REJECTED_UNKNOWN_ASSET");

  const std::optional<USAssetCategory> member = detail::routed_category(*category);
  if (!member) return refusal(*bars, "未支持的资产类别 '" + *category + "'", "UNSUPPORTED_CATEGORY");

  // Each sleeve takes the names it declares out of the options; the rest are its further
  // options.
  NamedArgs rest = options;
  switch (*member) {
    case USAssetCategory::MOMENTUM_TREND:
      return detail::trend_signals(*bars, routed, macro_series, options);
    case USAssetCategory::LOW_VOL_GUARD: {
      const std::optional<double> trailing_stop = take_optional_real(rest, "trailing_stop");
      return detail::low_vol_guard_signals(*bars, routed, trailing_stop, rest);
    }
    case USAssetCategory::CN_REVERSION:
    case USAssetCategory::CYCLE_CHANNEL: {
      const std::optional<double> trailing_stop = take_optional_real(rest, "trailing_stop");
      const std::optional<double> current_highest = take_optional_real(rest, "current_highest");
      const std::optional<double> pnl_max_pct = take_optional_real(rest, "pnl_max_pct");
      if (*member == USAssetCategory::CN_REVERSION)
        return detail::reversion_signals(*bars, routed, trailing_stop, current_highest, pnl_max_pct, rest);
      return detail::cycle_channel_signals(*bars, routed, trailing_stop, current_highest, pnl_max_pct, rest);
    }
  }
  throw ValueError("unknown asset category");
}

}  // namespace velora::us_playbook
