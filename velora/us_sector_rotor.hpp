#pragma once
// velora::us_sector_rotor — US sector rotation ("美股 ETF 截面动量轮动"): four momentum score
// models, relative strength against a benchmark with hysteresis quadrants, the ranked
// snapshot of a universe at one date, and the Top-K rotation backtest with next-open fills,
// rising trailing stops, a three-tier profit ratchet and a risk-off gate on the benchmark.
//
// One bar of the backtest, in this order (orders decided on bar T fill at the open of T+1):
//   fills at the open      queued sells first (a sell waits while its ETF has no bar or no
//                          usable open), then queued buys into the free slots; unfilled buys
//                          are dropped
//   stops at the close     last close, high-water price, chandelier stop (only rises), profit
//                          ratchet; a low at or under the stop queues a sell
//   equity                 cash + shares x last close
//   rebalance bar          benchmark close under its 200-bar mean: sell everything (risk off);
//                          else rank the universe, sell what left the first top_k positive
//                          scores, queue the new ones as buys
//
// Every operation is a pure call over the caller's tables. Nothing is cached; the module
// reads no file and keeps no state. Dates: a table's time index, else its date column (as
// core reads it). The backtest sorts its tables itself; the snapshot reads them as given,
// one row a date, ascending strictly. A date out of order where it is read as given, a date
// given twice or a row without a date is a ValueError.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/ordered_map.hpp"
#include "velora/core/series.hpp"
#include "velora/core/time.hpp"
#include "velora/us_playbook.hpp"

namespace velora::us_sector_rotor {

using us_playbook::USRotationQuadrant;

// ---- models and arguments -----------------------------------------------------------------

// The momentum score models; each member's text is its name.
//   QUARTERLY_MOMENTUM   simple return over the last 63 bars (fewer when shorter)
//   DUAL_MOMENTUM_12M    simple return over the last 252 bars (fewer when shorter)
//   FABER_COMPOSITE      mean of the 21-, 63-, 126- and 252-bar returns
//   CLENOW_REGRESSION    annualised log-price regression slope x R squared over 90 bars
enum class USRotationModel : std::uint8_t { QUARTERLY_MOMENTUM, DUAL_MOMENTUM_12M, FABER_COMPOSITE, CLENOW_REGRESSION };

std::string_view to_string(USRotationModel m) noexcept;
// By text, exactly; anything else is a ValueError "'<text>' is not a valid USRotationModel".
USRotationModel parse_us_rotation_model(std::string_view text);
inline bool operator==(USRotationModel m, std::string_view text) noexcept { return to_string(m) == text; }

// A model argument: a member or a text. A text that names no member selects no model.
struct RotationModelArg {
  std::optional<USRotationModel> member;
  RotationModelArg(USRotationModel m) : member(m) {}  // NOLINT: members convert implicitly
  RotationModelArg(std::string_view text);           // NOLINT
  RotationModelArg(const char* text) : RotationModelArg(std::string_view(text)) {}  // NOLINT
  RotationModelArg(const std::string& text) : RotationModelArg(std::string_view(text)) {}  // NOLINT
};

// A quadrant argument: a member, its text, or none. A text that names no member acts as none.
struct QuadrantArg {
  std::optional<USRotationQuadrant> member;
  QuadrantArg() = default;
  QuadrantArg(std::nullopt_t) {}                                   // NOLINT
  QuadrantArg(USRotationQuadrant q) : member(q) {}                 // NOLINT
  QuadrantArg(USRotationQuadrant::Member q) : member(q) {}         // NOLINT
  QuadrantArg(std::string_view text);                              // NOLINT
  QuadrantArg(const char* text) : QuadrantArg(std::string_view(text)) {}         // NOLINT
  QuadrantArg(const std::string& text) : QuadrantArg(std::string_view(text)) {}  // NOLINT
  bool operator==(const QuadrantArg&) const = default;
};

// ---- ticker maps ----------------------------------------------------------------------------

// Ticker-keyed maps in insertion order (the order decides ties and visits).
template <class V>
using TickerMap = velora::OrderedMap<V>;

// Ticker -> bar table; a null table counts as absent.
using UniverseDfs = TickerMap<SharedTable>;
// Ticker -> the quadrant of its previous snapshot (a member or its text).
using QuadrantMap = TickerMap<QuadrantArg>;

// ---- records --------------------------------------------------------------------------------

// "单个美股 ETF 截面指标快照"
struct USSectorMetric {
  explicit USSectorMetric(std::string symbol_) : symbol(std::move(symbol_)) {}
  std::string symbol;
  std::string date = "";
  double close_price = 0.0;
  double momentum_score = 0.0;  // a fraction: 0.12 = +12 %
  double rs_pct = 50.0;         // 0 to 100
  double rs_slope = 0.0;
  USRotationQuadrant quadrant = USRotationQuadrant::LAGGING;
  bool trend_above_200 = true;
  std::int64_t rank = 0;  // 1 for the best score; 0 until ranked
  bool operator==(const USSectorMetric&) const = default;
};

// "美股轮动组合交易明细"; return_pct in percent, holding_days in calendar bars.
struct USSectorTrade {
  USSectorTrade(std::string symbol_, std::string entry_date_, double entry_price_, std::string exit_date_,
                double exit_price_, double return_pct_, std::int64_t holding_days_, std::string exit_reason_)
      : symbol(std::move(symbol_)),
        entry_date(std::move(entry_date_)),
        entry_price(entry_price_),
        exit_date(std::move(exit_date_)),
        exit_price(exit_price_),
        return_pct(return_pct_),
        holding_days(holding_days_),
        exit_reason(std::move(exit_reason_)) {}
  std::string symbol;
  std::string entry_date;
  double entry_price;
  std::string exit_date;
  double exit_price;
  double return_pct;
  std::int64_t holding_days;
  std::string exit_reason;
  bool operator==(const USSectorTrade&) const = default;
};

// "美股轮动当前持仓状态"; shares are fractional.
struct USSectorPortfolioPosition {
  USSectorPortfolioPosition(std::string symbol_, double shares_, double entry_price_, std::string entry_date_,
                            std::int64_t entry_idx_, double highest_price_, double current_stop_, double last_close_)
      : symbol(std::move(symbol_)),
        shares(shares_),
        entry_price(entry_price_),
        entry_date(std::move(entry_date_)),
        entry_idx(entry_idx_),
        highest_price(highest_price_),
        current_stop(current_stop_),
        last_close(last_close_) {}
  std::string symbol;
  double shares;
  double entry_price;
  std::string entry_date;
  std::int64_t entry_idx;  // calendar position of the entry bar
  double highest_price;
  double current_stop;
  double last_close;
  bool operator==(const USSectorPortfolioPosition&) const = default;
};

// "美股轮动策略标准化绩效回测结果"; the _pct fields and cagr in percent.
struct USSectorRotorBacktestResult {
  double total_return_pct = 0.0;
  double cagr = 0.0;
  double benchmark_return_pct = 0.0;
  double excess_return_pct = 0.0;
  double max_drawdown_pct = 0.0;  // zero or negative
  double sharpe_ratio = 0.0;
  double win_rate_pct = 0.0;
  double profit_factor = 0.0;
  std::int64_t total_trades = 0;
  std::vector<USSectorTrade> trades = {};
  Series equity_series = {};  // one value per test bar, date-indexed
  bool operator==(const USSectorRotorBacktestResult& o) const;
};

// ---- momentum scores (fractions; 0.0 where no score can be computed) ------------------------

// Log-price regression over the last `window` closes: (e^clip(slope x 252, -100, 100) - 1) x R².
// Fewer closes than the window, or a close in it that is missing or <= 0: 0.0. A window
// below 2 is a ValueError naming it.
double compute_clenow_momentum_score(std::span<const double> close_arr, int window = 90);
// Mean of the 21-, 63-, 126- and 252-bar returns that the history allows (at least 22 bars).
double compute_composite_momentum_score(std::span<const double> close_arr);
// The chosen model's score (fewer than 5 closes, or a last close <= 0: 0.0; a text naming no
// model: 0.0). A missing last close gives NaN under the two return models.
double compute_single_momentum_score(std::span<const double> close_arr,
                                     RotationModelArg model = USRotationModel::QUARTERLY_MOMENTUM);

// ---- relative strength and quadrants --------------------------------------------------------

// (rs_pct, rs_slope, rs_val) of the target's close / benchmark's close, the two paired from
// their last elements (not by date). Fewer than 20 common bars: (50.0, 0.0, 1.0). The ratio is
// 1.0 where the benchmark is not a positive number; the line is EMA-smoothed (its gaps take
// the first ratio); rs_slope is the regression slope of its last slope_period values; rs_pct
// the share of its last pct_window values at or under the latest, x 100.
std::tuple<double, double, double> compute_us_relative_strength(std::span<const double> target_close,
                                                                std::span<const double> bench_close,
                                                                int smooth_period = 5, int slope_period = 10,
                                                                int pct_window = 60);

// Strong: rs_pct >= threshold_pct, moved down by the hysteresis after LEADING or WEAKENING and
// up after LAGGING or RECOVERING. Rising: rs_slope > 0. NaN is neither.
USRotationQuadrant classify_us_quadrant(double rs_pct, double rs_slope, QuadrantArg prev_quadrant = {},
                                        double threshold_pct = 30.0, double hysteresis = 5.0);

// ---- universe snapshot ----------------------------------------------------------------------

// One record per ETF with at least 20 rows up to asof_date (and, with filter_sma200, a last
// close at or above its 200-bar mean, or 50-bar mean with 50 to 199 closes), best momentum
// first (a NaN score after every number; equal rounded scores in universe order), rank from
// 1. A benchmark with fewer than 20 rows up to the date gives an empty list. Tables need dates
// ascending strictly (the benchmark and every table of 20 rows or more are checked); their
// rows up to the date are read in place (a prefix found by binary search), never copied
// (but for the one dated copy of a table dated by a column). Fields are rounded: close 2, momentum 4, rs_pct 1, rs_slope 5 decimals.
std::vector<USSectorMetric> evaluate_us_universe_metrics(const UniverseDfs& universe_dfs, const Frame& benchmark_df,
                                                         Timestamp asof_date,
                                                         RotationModelArg rotation_model = USRotationModel::QUARTERLY_MOMENTUM,
                                                         bool filter_sma200 = true,
                                                         const QuadrantMap* prev_quadrants = nullptr);

// ---- the backtest ---------------------------------------------------------------------------

struct BacktestOptions {
  std::string start_date = "2024-01-01";
  double initial_capital = 100000.0;
  std::int64_t top_k = 4;
  std::int64_t rebalance_interval_days = 10;
  RotationModelArg rotation_model = USRotationModel::QUARTERLY_MOMENTUM;
  bool enable_chandelier = true;
  double trailing_atr_mult = 3.0;
  bool enable_profit_ratchet = true;
  bool filter_sma200 = true;  // each ETF's own trend filter; the benchmark gate is always on
};

// "美股 ETF 截面动量轮动与宽通道战术再平衡回测引擎": the rotation of `symbols` (tickers without a
// usable table in `universe_dfs` are skipped) over the benchmark's calendar. Tables are dated by
// a time index or a date column and sorted (a repeated or missing date, or a table with rows
// but no dates, is a ValueError); the first 60 benchmark bars are never tested.
// An initial_capital that is not a finite number above 0, a top_k below 1 or an unreadable
// start_date is a ValueError naming it; a benchmark without rows ends in an IndexError.
USSectorRotorBacktestResult run_us_sector_rotor_backtest(const UniverseDfs& universe_dfs, const Frame& benchmark_df,
                                                         const std::vector<std::string>& symbols,
                                                         const BacktestOptions& options = {});

}  // namespace velora::us_sector_rotor
