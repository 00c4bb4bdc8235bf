#pragma once
// IWYU pragma: private, include "velora/us_playbook.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_playbook.hpp" instead.
// The trend-momentum decision of day T on the facts it reads (internal; the tests drive the
// rule through it with chosen values), and the steps of the signal after its date check.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/us_playbook.hpp"

namespace velora::us_playbook::detail {

// Day T's bar, the close before it, and the indicator values of the last row.
struct TrendDay {
  double open, high, low, close, prev_close;
  double volume;  // 1.0 when the table has no volume
  double ema10, ema21, ema21_3_back, ema50, ema200, atr14, donchian_high_20, er10, vol_ma20, adx14;
};

// What the caller carries from the previous decision.
struct TrendPosition {
  std::optional<double> current_highest;  // none or 0: no position high known
  std::optional<double> trailing_stop;    // none, 0 or below: no stop carried
  std::optional<double> entry_price;
};

struct TrendDecision {
  bool buy = false;
  bool sell = false;
  std::optional<std::string> tier;
  double active_stop = 0.0;      // not rounded
  double chandelier_stop = 0.0;  // before the ratchet
  double bias_to_ema21 = 0.0;
  std::vector<std::string> reasons;
  std::string state;
};

// Steps 6 to 13 of the decision: stops, stop sell, setups, gate reasons, heat veto, state.
TrendDecision decide_us_trend_day(const TrendDay& day, const TrendPosition& position, const GateResult& market,
                                  const GateResult& weekly, const HeatRejection& heat);

// A percentage with an explicit sign and one decimal: 0.8 -> "+0.8", -1.3 -> "-1.3".
std::string signed_one_decimal(double x);

// The public operations of the same names on tables as their entry read them through core
// (dated by their index, checked): the steps a signal takes after its one check at the entry.
USIndicators us_indicators(const Frame& df);
GateResult market_regime_gate(const Frame& market_df);
USTrendMomentumSignal trend_momentum_signal(const Frame& df, std::string_view symbol, const Frame* market_df,
                                            std::optional<double> current_highest, std::optional<double> pnl_max_pct,
                                            std::optional<double> trailing_stop, const NamedArgs& options);
HeatRejection heat_rejection(const Frame& df, std::string_view strategy_type, const Frame* market_df,
                             const NamedArgs& options);
// aggregate_us_weekly_bars, naming the table `what` when its dates are refused (it sorts
// them itself).
Frame weekly_bars(const Frame& df, const AsOf& as_of, bool drop_incomplete, std::string_view what);

}  // namespace velora::us_playbook::detail
