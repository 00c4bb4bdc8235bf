#pragma once
// velora::qdii_premium — domestic cross-border ETFs against their US underlying.
//
// A cross-border fund trades on domestic day T while its underlying last closed on the US
// day before T's date, so every domestic bar is paired with the underlying's values dated
// strictly before it (align_cn_us_series). The ratio of the two closes is the premium; its
// 60-bar z-score gates the strategy:
//
//   decision (on the domestic close)  | rule
//   ----------------------------------+-----------------------------------------------------
//   TREND_BUY                         | the underlying breaks out (close above the 20 highs
//                                     | before, KAMA rising, efficiency above its 60-bar mean,
//                                     | above SMA200) or rebounds from its EMA20 band in an
//                                     | uptrend, the weekly bull mask holds (optional gate),
//                                     | and z < max_buy_zscore; at or above it the buy is
//                                     | blocked (counted, never turned into a discount buy)
//   DISCOUNT_BUY                      | no underlying signal, close above SMA200, z below
//                                     | discount_buy_zscore (no weekly gate)
//   PREMIUM_BUBBLE_SELL               | z above bubble_sell_zscore on a weak domestic bar
//                                     | (close below EMA5 or below the open)
//   US_REGIME_RISK_OFF                | the macro regime reads "VOL_PANIC" (also blocks entries)
//   US_HARD_STOP                      | close below max(entry - m x ATR14, 0.94 x entry);
//                                     | m = 3.5 for XOP, XBI, IBB trend entries, else 2.5
//   US_PROFIT_LOCK                    | underlying up 30 % from entry and below EMA20, or
//                                     | up 15 % and below SMA50
//   US_TRAILING_STOP                  | underlying below its 20-bar high - 3 ATR20
//
// Exits are tested in that order (bubble first). Every underlying indicator is computed on
// the aligned columns, so its windows count domestic bars. Nothing here logs, catches or
// keeps state; inputs are only read.
//
// Every table is read on its dates as core reads them (core/bar_dates.hpp): its time index,
// else its date column ("date", "datetime" or "Date"), which then leaves the columns. Bar
// tables are put in date order here; a row without a date or a day given twice is a
// ValueError naming the table. The weekly mask on its own, and a macro series read by its
// last row, take dates ascending strictly.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/core/value.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_weekly_playbook.hpp"

namespace velora {
class NamedArgs;
}  // namespace velora

namespace velora::qdii_premium {

// Taken from the neighbours: the regime texts of the macro series and the adaptive average.
using us_regime::USMarketRegime;
using us_weekly_playbook::calculate_kama;

// ---- signal types and records -------------------------------------------------------------

// Each member's text value is its own name.
enum class OverseasSignalType : std::uint8_t {
  TREND_BUY,
  DISCOUNT_BUY,
  PREMIUM_BUBBLE_SELL,
  US_TRAILING_STOP,
  US_PROFIT_LOCK,
  US_HARD_STOP,
  US_REGIME_RISK_OFF,
};

inline constexpr std::array<OverseasSignalType, 7> OVERSEAS_SIGNAL_TYPES = {
    OverseasSignalType::TREND_BUY,        OverseasSignalType::DISCOUNT_BUY,   OverseasSignalType::PREMIUM_BUBBLE_SELL,
    OverseasSignalType::US_TRAILING_STOP, OverseasSignalType::US_PROFIT_LOCK, OverseasSignalType::US_HARD_STOP,
    OverseasSignalType::US_REGIME_RISK_OFF};

std::string_view to_string(OverseasSignalType type);
// Exact, case-sensitive look-up by text value; anything else is a ValueError.
OverseasSignalType parse_overseas_signal_type(std::string_view text);
inline bool operator==(OverseasSignalType type, std::string_view text) { return to_string(type) == text; }
std::ostream& operator<<(std::ostream& os, OverseasSignalType type);

// One closed trade; every field is required.
struct OverseasTrade {
  OverseasTrade(std::string symbol, std::string underlying_symbol, std::string entry_date, double entry_price,
                double entry_zscore, std::string exit_date, double exit_price, double exit_zscore,
                OverseasSignalType signal_type, std::string exit_reason, double return_pct, std::int64_t hold_bars,
                double highest_profit_pct);

  std::string symbol;
  std::string underlying_symbol;
  std::string entry_date;  // "%Y-%m-%d"
  double entry_price;      // domestic, 3 decimals
  double entry_zscore;     // 2 decimals
  std::string exit_date;
  double exit_price;
  double exit_zscore;
  OverseasSignalType signal_type;  // of the exit
  std::string exit_reason;
  double return_pct;          // percent, 2 decimals
  std::int64_t hold_bars;
  double highest_profit_pct;  // domestic best move from the entry close, percent

  bool operator==(const OverseasTrade&) const = default;
};

// One single-ETF backtest. Built from the two symbols: no trades, every figure 0, its own
// empty curve.
struct OverseasBacktestResult {
  OverseasBacktestResult(std::string symbol, std::string underlying_symbol);

  std::string symbol;
  std::string underlying_symbol;
  std::vector<OverseasTrade> trades;
  std::int64_t total_trades = 0;
  std::int64_t win_trades = 0;
  double win_rate = 0.0;          // percent
  double total_return_pct = 0.0;
  double cagr = 0.0;              // percent per year
  double sharpe_ratio = 0.0;
  double max_drawdown_pct = 0.0;  // positive percent
  double profit_factor = 0.0;
  std::int64_t blocked_high_premium_buys = 0;  // trend buys refused by the premium gate
  Series equity_series;                        // account value from bar 60 on, by date
};

// The latest state of one domestic ETF with its warning. All fields but `name` required.
struct OverseasOpportunityItem {
  OverseasOpportunityItem(std::string symbol, std::string underlying_symbol, std::string date, double close_cn,
                          double close_us, double zscore, bool is_premium_safe, bool is_discount_arbitrage,
                          bool is_bubble_risk, bool is_us_breakout, bool is_us_pullback, bool is_weekly_bull,
                          bool buy_signal, bool sell_signal, std::optional<OverseasSignalType> signal_type,
                          double stop_loss, std::string reason, std::string action, std::string name = "");

  std::string symbol;
  std::string underlying_symbol;
  std::string date;
  double close_cn;  // 3 decimals
  double close_us;  // 2 decimals
  double zscore;    // 2 decimals; NaN when undefined
  bool is_premium_safe;
  bool is_discount_arbitrage;
  bool is_bubble_risk;
  bool is_us_breakout;
  bool is_us_pullback;
  bool is_weekly_bull;
  bool buy_signal;
  bool sell_signal;
  std::optional<OverseasSignalType> signal_type;
  double stop_loss;
  std::string reason;
  std::string action;  // "BUY", "SELL", "HOLD", "BLOCKED", "WATCH"
  std::string name;

  // The nineteen fields in order, keys = field names; the signal type as its text or null.
  Value to_dict() const;

  // Field by field; a NaN z-score equals a NaN z-score (records compare as stored values).
  bool operator==(const OverseasOpportunityItem& other) const;
};

// A scan over a pool. Each added item is in all_items and in exactly one of the four lists.
struct OverseasRadarSummary {
  OverseasRadarSummary(std::string date, std::int64_t total_scanned, std::vector<OverseasOpportunityItem> opportunities,
                       std::vector<OverseasOpportunityItem> bubble_risks, std::vector<OverseasOpportunityItem> watches,
                       std::vector<OverseasOpportunityItem> blocked_items,
                       std::vector<OverseasOpportunityItem> all_items = {});

  std::string date;
  std::int64_t total_scanned;
  std::vector<OverseasOpportunityItem> opportunities;  // ascending z-score
  std::vector<OverseasOpportunityItem> bubble_risks;   // descending
  std::vector<OverseasOpportunityItem> watches;        // ascending
  std::vector<OverseasOpportunityItem> blocked_items;  // descending
  std::vector<OverseasOpportunityItem> all_items;      // scan order
};

// ---- underlying map -----------------------------------------------------------------------

struct OverseasUnderlying {
  std::string_view code;        // six-digit domestic code
  std::string_view underlying;  // US ticker
};

inline constexpr std::array<OverseasUnderlying, 25> OVERSEAS_UNDERLYING_MAP = {{
    {"513500", "SPY"}, {"513650", "SPY"}, {"159655", "SPY"}, {"513850", "SPY"}, {"513100", "QQQ"},
    {"513300", "QQQ"}, {"159501", "QQQ"}, {"159632", "QQQ"}, {"159659", "QQQ"}, {"159513", "QQQ"},
    {"159696", "QQQ"}, {"513110", "QQQ"}, {"513390", "QQQ"}, {"513870", "QQQ"}, {"159509", "QQQ"},
    {"513400", "DIA"}, {"159518", "XOP"}, {"159502", "XBI"}, {"513290", "IBB"}, {"513880", "EWJ"},
    {"513520", "EWJ"}, {"513000", "EWJ"}, {"159866", "EWJ"}, {"159687", "AAXJ"}, {"159561", "EWG"},
}};

// The underlying of a domestic code in any of the usual spellings ("513100", "sh.513100",
// "513100.SH", "SH513100", blanks around): the code is read through the symbol normaliser
// first, else trimmed, upper-cased and stripped of every "SH." and "SZ.". "SPY" for a code
// outside the map.
std::string get_underlying_for_symbol(std::string_view symbol);

// ---- alignment, premium, weekly mask ------------------------------------------------------

// (domestic table, aligned underlying table). Each table is dated by its time index, else
// by its date column (read into the index); rows sorted by date, none dropped. A table with
// rows and neither is a ValueError naming it.
// Row T of the aligned table holds, column by column, the latest present US value dated
// strictly before T (NaN where there is none); the US columns are carried as numbers.
// Repeated or missing dates within a table are a ValueError naming the table; unreadable
// dates too.
std::pair<Frame, Frame> align_cn_us_series(const Frame& cn_df, const Frame& us_df);

struct PremiumZscore {
  std::vector<double> ratio;   // cn / max(us, 1e-6)
  std::vector<double> mean;    // rolling mean, at least max(window / 2, 10) present ratios
  std::vector<double> zscore;  // 0.0 where the mean is missing; divisor 1 for a flat window
};
// The premium's rolling z-score over `window` bars (sample deviation). A window below 10
// is a ValueError. The arrays should be equally long (the shorter length is used).
PremiumZscore calculate_premium_zscore(std::span<const double> cn_close, std::span<const double> us_close_aligned,
                                       std::int64_t window = 60);

// Per daily date of `us_df` (time index, ascending strictly, else a ValueError), 1.0 when the latest trading Friday on
// or before it labels a week whose preceding week closed above a rising weekly EMA20 (slope
// of its last five values above 0, or EMA20 above EMA50), else 0.0. Fewer than 50 daily
// rows or 20 weekly rows: all 1.0 (an empty table: an empty series). A missing OHLCV column
// is a KeyError.
Series compute_weekly_bull_mask(const Frame& us_df);

// ---- backtest ---------------------------------------------------------------------------

struct QdiiStrategyOptions {
  std::string symbol = "513100";
  std::optional<std::string> underlying_symbol = std::nullopt;  // nullopt: from the map
  SharedTable macro_series;  // its "regime" texts by date; null or empty: RISK_ON
  double initial_capital = 100000.0;
  double max_buy_zscore = 1.0;
  double bubble_sell_zscore = 2.5;
  double discount_buy_zscore = -2.5;
  bool require_weekly_bull = true;
};

// Walks bars 60 .. n-1 with one position at a time, deciding and filling at the domestic
// close. Sizing: lots of 100 shares bought with the equity (at least one lot); the rest
// stays as cash, which may go below 0 when one lot costs more than the equity. Fewer than
// 120 rows in either table: the bare result. An initial_capital that is not a
// finite number above 0 is a ValueError naming it, before any work.
OverseasBacktestResult run_qdii_premium_strategy(const Frame& cn_df, const Frame& us_df,
                                                 const QdiiStrategyOptions& options = {});

// ---- latest opportunity and radar -------------------------------------------------------

struct OverseasEvaluationOptions {
  std::string symbol = "513100";
  std::optional<std::string> underlying_symbol = std::nullopt;
  SharedTable macro_series;  // only its last row's "regime" is read (dates ascending); null: RISK_ON
  std::optional<std::string> name = std::nullopt;
  double max_buy_zscore = 1.0;
  double bubble_sell_zscore = 2.5;
  double discount_buy_zscore = -2.5;
  bool require_weekly_bull = true;
  bool is_holding = false;
  double entry_price = 0.0;        // domestic; 0.0: no hard stop
  double us_entry_price = 0.0;     // accepted; enters no decision
  double highest_profit_us = 0.0;  // fraction of the underlying's gain since entry
};

// The decision on the last domestic bar: BUY / BLOCKED / WATCH when flat, SELL / HOLD when
// holding. nullopt when either table is shorter than 60 rows.
std::optional<OverseasOpportunityItem> evaluate_overseas_opportunity_item(const Frame& cn_df, const Frame& us_df,
                                                                          const OverseasEvaluationOptions& options = {});

// The same evaluation with its further options by name: "name" (text or null), the three
// thresholds and the three prices (numbers), "require_weekly_bull" and "is_holding" (read for
// truth). Another name is a TypeError "evaluate_overseas_opportunity_item() got an
// unexpected keyword argument '<name>'"; one of the five explicit names a TypeError "...
// got multiple values for argument '<name>'". `macro_series` null: RISK_ON.
std::optional<OverseasOpportunityItem> get_qdii_premium_signal(const Frame& cn_df, const Frame& us_df,
                                                               const std::string& symbol = "513100",
                                                               const std::optional<std::string>& underlying_symbol = std::nullopt,
                                                               const Frame* macro_series = nullptr);
std::optional<OverseasOpportunityItem> get_qdii_premium_signal(const Frame& cn_df, const Frame& us_df,
                                                               const std::string& symbol,
                                                               const std::optional<std::string>& underlying_symbol,
                                                               const Frame* macro_series, const NamedArgs& options);

struct OverseasRadarOptions {
  SharedTable macro_series;  // null: RISK_ON
  // Display names by domestic code; a code without an entry shows itself, a null entry
  // passes no name (the item then shows its symbol too). nullptr: no names.
  const std::map<std::string, std::optional<std::string>>* names = nullptr;
  double max_buy_zscore = 1.0;
  double bubble_sell_zscore = 2.5;
  double discount_buy_zscore = -2.5;
  bool require_weekly_bull = true;
};

// Domestic tables in scan order (null entries and fewer than 60 rows skipped), US tables
// by ticker (an underlying without a table of 60 rows skips its ETFs). Each ETF is evaluated
// flat and filed: buy signal -> opportunities, else bubble risk -> bubble_risks, else
// "BLOCKED" -> blocked_items, else watches; lists sorted stably by z-score (a NaN z-score
// last). The date is the last added item's.
OverseasRadarSummary analyze_overseas_radar(
    const std::vector<std::pair<std::string, SharedTable>>& cn_dfs,
    const std::map<std::string, SharedTable>& us_dfs, const OverseasRadarOptions& options = {});

}  // namespace velora::qdii_premium
