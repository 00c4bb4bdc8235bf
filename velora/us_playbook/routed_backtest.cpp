// The routed backtest, which runs the one sleeve backtest a US ETF's routing class names, and
// the unified entry that picks the weekly or the daily road.
#include <cmath>
#include <string>
#include <string_view>

#include "velora/core/error.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/routed_internal.hpp"
#include "velora/us_playbook/sleeve_internal.hpp"
#include "velora/core/bar_dates.hpp"

namespace velora::us_playbook::routed {
namespace {

// The name that appears in the weekly road's error messages.
constexpr std::string_view kWeekly = "run_us_weekly_super_trend_strategy";

// One routing class: its sleeve, the costs it takes when the caller gives none, whether the
// sleeve ignores names it does not declare, and its parameter record. In the members' order.
struct ClassRoute {
  std::string_view function;
  double slippage_rate;
  double fee_rate;
  // When false, any further name throws before the sleeve runs; only the trend row has false.
  bool ignores_unknown_names;
  std::string_view params_type;
};
// run_routed indexes this array with the routing category's numeric value, and check_params with
// the params variant's index, so rows, categories and variant alternatives must keep one order.
constexpr std::array<ClassRoute, 4> kRoutes = {{
    {"run_us_super_trend_strategy", 0.0002, 0.0001, false, "USTrendParams"},
    {"run_us_reversion_pair_strategy", 0.0002, 0.0001, true, "USReversionPairParams"},
    {"run_us_cycle_channel_strategy", 0.0003, 0.0001, true, "USCycleChannelParams"},
    {"run_us_low_vol_guard_strategy", 0.0001, 0.00005, true, "USLowVolGuardParams"},
}};
// Index 0 marks the trend sleeve, the only one that gets macro inputs and refuses further names.
constexpr std::size_t kTrend = 0;
// The super-trend's own costs, which apply when it runs outside the router.
constexpr double kTrendSlippage = 0.0005, kTrendFee = 0.0002;

// The message names the sleeve function the caller reached, not the entry that was called.
[[noreturn]] void unexpected_name(std::string_view function, std::string_view name) {
  throw TypeError(std::string(function) + "() got an unexpected keyword argument '" + std::string(name) + "'");
}

// The variant's index must equal the sleeve's; USReversionPairParams (index 1) sent to the trend
// sleeve gives "run_us_super_trend_strategy() argument 'params' must be USTrendParams or None, not
// USReversionPairParams".
void check_params(const std::optional<USSleeveParams>& params, std::size_t sleeve) {
  if (params && params->index() != sleeve)
    throw TypeError(std::string(kRoutes[sleeve].function) + "() argument 'params' must be " +
                    std::string(kRoutes[sleeve].params_type) + " or None, not " +
                    std::string(kRoutes[params->index()].params_type));
}

// NaN and infinity fail isfinite, and 0 or a negative fails the > 0 test; rates must only be
// finite when given, with no check on their sign.
void check_money(double initial_capital, const std::optional<double>& slippage_rate,
                 const std::optional<double>& fee_rate) {
  if (!(std::isfinite(initial_capital) && initial_capital > 0.0))
    throw ValueError("initial_capital must be a finite number above 0");
  if (slippage_rate && !std::isfinite(*slippage_rate)) throw ValueError("slippage_rate must be a finite number");
  if (fee_rate && !std::isfinite(*fee_rate)) throw ValueError("fee_rate must be a finite number");
}

// No trades and the capital as the one equity point, dated by df's last bar or the clock.
// The sleeves sort their bars, and so does this: a table given newest first is dated by its
// latest bar, and a day given twice or without a date is refused as a sleeve refuses it.
USTrendBacktestResult refusal(const Frame& df, std::string symbol, double initial_capital) {
  // The result starts with the symbol only; its equity is set below.
  USTrendBacktestResult r(std::move(symbol));
  // The clock's now() is the date when df has no rows.
  Index label({time::now()});
  if (df.rows() > 0) {
    // The optional lives in this scope so that any table dated_table places in it outlives dates.
    std::optional<Frame> storage;
    const Index& dates = dated_table(df, storage).index();
    // sorted_unique_rows gives the rows in date order and rejects repeated or missing dates; when
    // it yields nothing, as for a row-number index, the last row is used.
    const auto order = sorted_unique_rows(dates, dated_what(df, "df"));
    // For a table given newest first, the latest date sits at row 0, and order->back() picks it.
    const std::size_t last = order ? order->back() : df.rows() - 1;
    // A one-row slice keeps the index's own type, a timestamp or a row number.
    label = dates.slice(last, last + 1);
  }
  // A single equity point holding the initial capital.
  r.equity_series = Series(label, {initial_capital});
  return r;
}

// Upper-casing and then stripping turns " weekly " into "WEEKLY", a match; "1W" and "WK" are not
// matches and take the daily road.
bool weekly_timeframe(std::string_view timeframe) {
  const std::string upper = text::upper(timeframe);
  const std::string_view tf = text::strip(upper);
  return tf == "W" || tf == "WEEK" || tf == "WEEKLY";
}

// The weekly backtest takes no routing table, no parameter record and no further names; the checks
// run in that order, so the first offending name is the one reported.
us_weekly_playbook::USWeeklyTideBacktestResult run_weekly(const Frame& df, const USPlaybookOptions& o) {
  if (o.routing_config) unexpected_name(kWeekly, "routing_config");
  if (o.params) unexpected_name(kWeekly, "params");
  if (!o.extra.empty()) unexpected_name(kWeekly, o.extra.names().front());
  std::optional<Frame> weekly;
  // Only more than 100 rows are aggregated into weeks: 100 rows go as they are, 101 are resampled.
  if (o.auto_resample && df.rows() > 100) weekly = aggregate_us_weekly_bars(df, {}, true);
  us_weekly_playbook::SuperTrendOptions w{.symbol = o.symbol,
                                          .macro_series = o.macro_series,
                                          .initial_capital = o.initial_capital,
                                          .allow_unfiltered_macro = o.allow_unfiltered_macro,
                                          .start_date = o.start_date};
  // Rates overwrite the weekly options only when the caller gave them, so the weekly defaults hold
  // otherwise.
  if (o.slippage_rate) w.slippage_rate = *o.slippage_rate;
  if (o.fee_rate) w.fee_rate = *o.fee_rate;
  return us_weekly_playbook::run_us_weekly_super_trend_strategy(weekly ? *weekly : df, w);
}

}  // namespace

// Further names that repeat one of these arguments are refused before anything else.
USTrendBacktestResult run_routed(const Frame& df, const USRoutedBacktestOptions& o, const Sleeves& sleeves) {
  o.extra.reject_multiple({"df", "symbol", "macro_series", "initial_capital", "start_date", "allow_unfiltered_macro",
                           "routing_config", "slippage_rate", "fee_rate", "params"},
                          "run_us_routed_backtest");
  // The money checks run before the lookup, so even an unlisted symbol with a bad capital throws.
  check_money(o.initial_capital, o.slippage_rate, o.fee_rate);
  std::string symbol = detail::routed_us_symbol(o.symbol);
  // Without a caller's config the module default table is used.
  const USRoutingMap& map = (o.routing_config ? *o.routing_config : DEFAULT_US_ROUTING_CONFIG).routing_map;
  const std::string* category = map.find(symbol);
  // The class comes from the table fixed before any data, never from prices: an unlisted
  // symbol is not run at all.
  if (!category) return refusal(df, std::move(symbol), o.initial_capital);
  // Turns a stored class, text or member, into a member; text naming no known class gives nullopt.
  const std::optional<USAssetCategory> member = detail::routed_category(*category);
  // An unknown class returns the symbol-only result with no equity point, unlike the dated refusal
  // above.
  if (!member) return USTrendBacktestResult(std::move(symbol));

  const auto sleeve = static_cast<std::size_t>(*member);
  const ClassRoute& route = kRoutes[sleeve];
  // Further names are checked before the parameter record, so when both are wrong the name error
  // wins.
  if (!route.ignores_unknown_names && !o.extra.empty()) unexpected_name(route.function, o.extra.names().front());
  check_params(o.params, sleeve);
  // Macro series and allow_unfiltered_macro reach the trend sleeve only; the others get nullptr
  // and false, and each rate falls back to the class cost.
  const bool trend = sleeve == kTrend;
  return sleeves[sleeve](SleeveCall{.df = df,
                                    .symbol = std::move(symbol),
                                    .macro_series = trend ? o.macro_series : nullptr,
                                    .initial_capital = o.initial_capital,
                                    .start_date = o.start_date,
                                    .allow_unfiltered_macro = trend && o.allow_unfiltered_macro,
                                    .slippage_rate = o.slippage_rate.value_or(route.slippage_rate),
                                    .fee_rate = o.fee_rate.value_or(route.fee_rate),
                                    .params = o.params ? &*o.params : nullptr,
                                    .extra = &o.extra});
}

// Repeated argument names, then the money checks, then the weekly test, so the weekly road also
// refuses bad money.
USPlaybookResult run_playbook(const Frame& df, const USPlaybookOptions& o, const Sleeves& sleeves) {
  o.extra.reject_multiple({"df", "symbol", "macro_series", "initial_capital", "timeframe", "auto_resample",
                           "start_date", "allow_unfiltered_macro", "use_routing", "routing_config", "slippage_rate",
                           "fee_rate", "params"},
                          "run_us_playbook");
  check_money(o.initial_capital, o.slippage_rate, o.fee_rate);
  // A weekly timeframe wins even when use_routing is set.
  if (weekly_timeframe(o.timeframe)) return run_weekly(df, o);
  // The symbol is handed on as given; run_routed normalises it.
  if (o.use_routing)
    return run_routed(df,
                      {.symbol = o.symbol,
                       .macro_series = o.macro_series,
                       .initial_capital = o.initial_capital,
                       .start_date = o.start_date,
                       .allow_unfiltered_macro = o.allow_unfiltered_macro,
                       .routing_config = o.routing_config,
                       .slippage_rate = o.slippage_rate,
                       .fee_rate = o.fee_rate,
                       .params = o.params,
                       .extra = o.extra},
                      sleeves);
  // The super-trend for any symbol, under its own costs and name rules.
  const std::string_view trend = kRoutes[kTrend].function;
  // The plain super-trend refuses a routing table and further names, and runs the symbol exactly
  // as given.
  if (o.routing_config) unexpected_name(trend, "routing_config");
  if (!o.extra.empty()) unexpected_name(trend, o.extra.names().front());
  check_params(o.params, kTrend);
  // No further names are passed, and the super-trend's own costs apply unless the caller gave
  // rates.
  return sleeves[kTrend](SleeveCall{.df = df,
                                    .symbol = o.symbol,
                                    .macro_series = o.macro_series,
                                    .initial_capital = o.initial_capital,
                                    .start_date = o.start_date,
                                    .allow_unfiltered_macro = o.allow_unfiltered_macro,
                                    .slippage_rate = o.slippage_rate.value_or(kTrendSlippage),
                                    .fee_rate = o.fee_rate.value_or(kTrendFee),
                                    .params = o.params ? &*o.params : nullptr});
}

// The bond, channel and guard sleeves take the same arguments under their own options
// record; they accept the caller's further names and ignore them.
template <class Options, class Params>
Options sleeve_options(const SleeveCall& c) {
  // check_params runs first in both callers, so std::get finds the sleeve's own record; a missing
  // extra becomes an empty set.
  return Options{.symbol = c.symbol,
                 .start_date = c.start_date,
                 .initial_capital = c.initial_capital,
                 .slippage_rate = c.slippage_rate,
                 .fee_rate = c.fee_rate,
                 .params = c.params ? std::optional(std::get<Params>(*c.params)) : std::nullopt,
                 .extra = c.extra ? *c.extra : NamedArgs{}};
}

// Built once on first use and shared by both public entries; the order must match kRoutes.
const Sleeves& module_sleeves() {
  static const Sleeves sleeves = {
      [](const SleeveCall& c) {
        // Only the trend sleeve gets macro_series and allow_unfiltered_macro, and it is given no
        // further names.
        return run_us_super_trend_strategy(
            c.df, {.symbol = c.symbol,
                   .macro_series = c.macro_series,
                   .initial_capital = c.initial_capital,
                   .allow_unfiltered_macro = c.allow_unfiltered_macro,
                   .start_date = c.start_date,
                   .slippage_rate = c.slippage_rate,
                   .fee_rate = c.fee_rate,
                   .params = c.params ? std::optional(std::get<USTrendParams>(*c.params)) : std::nullopt});
      },
      [](const SleeveCall& c) {
        return run_us_reversion_pair_strategy(c.df, sleeve_options<USReversionPairOptions, USReversionPairParams>(c));
      },
      [](const SleeveCall& c) {
        return run_us_cycle_channel_strategy(c.df, sleeve_options<USCycleChannelOptions, USCycleChannelParams>(c));
      },
      [](const SleeveCall& c) {
        return run_us_low_vol_guard_strategy(c.df, sleeve_options<USLowVolGuardOptions, USLowVolGuardParams>(c));
      },
  };
  return sleeves;
}

}  // namespace velora::us_playbook::routed

namespace velora::us_playbook {

// The public entries bind the module's sleeves; passing other sleeves to routed::run_routed
// changes only what is run.
USTrendBacktestResult run_us_routed_backtest(const Frame& df, const USRoutedBacktestOptions& options) {
  return routed::run_routed(df, options, routed::module_sleeves());
}

USPlaybookResult run_us_playbook(const Frame& df, const USPlaybookOptions& options) {
  return routed::run_playbook(df, options, routed::module_sleeves());
}

}  // namespace velora::us_playbook
