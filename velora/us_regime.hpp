#pragma once
// The US macro regime: one vocabulary for the state of the US market as a whole
// (USMarketRegime), the daily and weekly regime series of a broad benchmark ETF, and the
// record of the latest daily bar (USRegimeSnapshot).
//
// The rule is an absolute-momentum gate with a panic override: offence only while the
// benchmark closes above its long average and its ten-month return beats cash; a sharp
// 5-bar drawdown, a burst of 20-bar volatility or a VIX panic level cuts equity to nothing
// (daily series only). Every operation is a pure function of its arguments.
//
// Dates: the benchmark is sorted here; the cash and VIX tables are read as given, one row a
// date, ascending strictly. A row without a date, or a date given twice in any table, is a
// ValueError.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"

namespace velora::us_regime {

// In declaration order; each member's text value is its own name.
enum class USMarketRegime : std::uint8_t { RISK_ON, RISK_OFF, VOL_PANIC, INSUFFICIENT_DATA };

inline constexpr std::array<USMarketRegime, 4> US_MARKET_REGIMES = {
    USMarketRegime::RISK_ON, USMarketRegime::RISK_OFF, USMarketRegime::VOL_PANIC,
    USMarketRegime::INSUFFICIENT_DATA};

std::string_view to_string(USMarketRegime regime);
// Exact, case-sensitive look-up by text value; anything else is a ValueError.
USMarketRegime parse_us_market_regime(std::string_view text);
// A member compares equal to its text value, so table cells compare directly.
inline bool operator==(USMarketRegime regime, std::string_view text) { return to_string(regime) == text; }

// The latest daily bar of the US macro series, condensed. The first twelve fields are
// required by the constructor; the defensive list is a fresh "SHY", "TLT", "GLD" per record.
struct USRegimeSnapshot {
  USRegimeSnapshot(std::string date, USMarketRegime regime, double spy_close, double sma200, bool is_above_sma200,
                   double momentum_10m, double cash_momentum_10m, bool is_absolute_momentum_pos,
                   double rolling_vol_20d, double drawdown_5d, double risk_score, double suggested_equity_ratio,
                   std::vector<std::string> defensive_symbols = {"SHY", "TLT", "GLD"},
                   double macro_temperature = 50.0, std::string heat_zone = "NEUTRAL");

  std::string date;               // "%Y-%m-%d"
  USMarketRegime regime;
  double spy_close;
  double sma200;                  // 0.0 while not yet available
  bool is_above_sma200;           // sma200 > 0 and the close above it
  double momentum_10m;            // 210-bar momentum, 0.0 while not yet available
  double cash_momentum_10m;       // 210-bar return of cash (or of the risk-free rate)
  bool is_absolute_momentum_pos;  // decided regime and momentum above cash
  double rolling_vol_20d;
  double drawdown_5d;
  double risk_score;              // 0 to 10
  double suggested_equity_ratio;  // 0 to 1
  std::vector<std::string> defensive_symbols;
  double macro_temperature;       // 0 to 100
  std::string heat_zone;          // a USHeatZone text value

  bool operator==(const USRegimeSnapshot&) const = default;
};

// The daily US macro series: one row per benchmark row, on the benchmark's dates in
// ascending order (a time index, or a date column made the index: the dates core reads,
// velora/core/bar_dates.hpp). Columns: "close", "sma200", "mom_10m", "cash_mom_10m",
// "drawdown_5d", "vol_20d", "vix", "macro_temp" (doubles), "heat_zone", "regime" (text),
// "risk_score", "suggested_equity_ratio".
//
// cash_df and vix_df (nullptr when absent) are aligned to the benchmark dates by exact date
// with an unlimited forward fill; only their "close" columns are read. The benchmark also
// needs "open", "high" and "low" for the macro heat temperature.
//
// Errors: fewer than 50 rows is the ValueError
// "SPY 行情数据不足，无法计算宏观状态序列"; a missing "close" a KeyError; unreadable or
// missing dates, a table with neither a time index nor a date column, a repeated date, a
// cash or VIX table whose dates do not ascend, and a rate below -1 or not finite are
// ValueErrors.
Frame compute_us_regime_series(const Frame& spy_df, const Frame* cash_df = nullptr, const Frame* vix_df = nullptr,
                               double annual_risk_free_rate = 0.04);

// The weekly counterpart on completed weekly bars: 40-week average, 43-week momentum of the
// benchmark and of cash (the rate compounded over 43/52 of a year), no panic state, no VIX,
// no heat. Columns "close", "sma40", "mom_43w", "cash_mom_43w", "regime", "risk_score",
// "suggested_equity_ratio". Fewer than 10 rows is the ValueError
// "SPY 周线行情数据不足，无法计算周线宏观状态序列"; other errors as the daily series.
Frame compute_us_weekly_macro_series(const Frame& spy_df_w, const Frame* cash_df_w = nullptr,
                                     double annual_risk_free_rate = 0.04);

// The last row of the daily series (default rate) as a record; empty average and momenta
// read as 0.0. Errors of the daily series pass through.
USRegimeSnapshot get_latest_us_regime_snapshot(const Frame& spy_df, const Frame* cash_df = nullptr,
                                               const Frame* vix_df = nullptr);

}  // namespace velora::us_regime
