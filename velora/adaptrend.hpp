#pragma once
// Adaptive trend system: efficiency ratio, the adaptive average (KAMA), Keltner and Donchian
// channels, the Chandelier stop, disparity of price from KAMA, MACD divergence, RSI and MACD
// whose periods follow the efficiency ratio, the range/trend decision for the last bar, the
// weekly KAMA gate over that decision, inverse-ATR sizing, a correlation filter and the
// three-panel chart of the system.
//
// Bar tables, dated series and the returns table: dates ascending strictly, one row a day, none
// missing (a ValueError naming the rows otherwise). A table is read on its dates as core reads
// it (the index, else its date column); a row-number index without one is read as it stands.
// Every operation is pure (the chart aside, which may write its file) and keeps nothing
// between calls. Errors of the indicator library reach the caller: nothing here falls back.
// Missing values are NaN; every comparison with one is false, so a decision falls through.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/core/ta_series.hpp"
#include "velora/core/value.hpp"

namespace velora {
class SeriesBook;
}  // namespace velora

namespace velora::adaptrend {

// ---- vocabulary -------------------------------------------------------------------------------

// Market regime of the last bar; each member's text is its name.
enum class AdaptrendRegime { RANGE_GRID, TREND_BULL, TREND_BEAR, PARABOLIC };

// Recommended action for the next trading day; each member's text is its name.
enum class AdaptrendAction {
  BUY_BREAKOUT,
  HOLD_TREND,
  TAKE_PROFIT,
  STOP_LOSS,
  GRID_RANGE_BUY,
  GRID_RANGE_SELL,
  BUY_TREND_RESONANCE,
  BUY_TREND_PULLBACK,
  BUY_REBOUND_CAPPED,
  REJECT_DOWNTREND,
  STAND_ASIDE,
};

// Members in declaration order.
inline constexpr std::array<AdaptrendRegime, 4> kAdaptrendRegimes = {
    AdaptrendRegime::RANGE_GRID, AdaptrendRegime::TREND_BULL, AdaptrendRegime::TREND_BEAR,
    AdaptrendRegime::PARABOLIC};
inline constexpr std::array<AdaptrendAction, 11> kAdaptrendActions = {
    AdaptrendAction::BUY_BREAKOUT,       AdaptrendAction::HOLD_TREND,
    AdaptrendAction::TAKE_PROFIT,        AdaptrendAction::STOP_LOSS,
    AdaptrendAction::GRID_RANGE_BUY,     AdaptrendAction::GRID_RANGE_SELL,
    AdaptrendAction::BUY_TREND_RESONANCE, AdaptrendAction::BUY_TREND_PULLBACK,
    AdaptrendAction::BUY_REBOUND_CAPPED, AdaptrendAction::REJECT_DOWNTREND,
    AdaptrendAction::STAND_ASIDE};

std::string_view to_string(AdaptrendRegime regime);
std::string_view to_string(AdaptrendAction action);
// The member whose text is `text`; ValueError for any other text.
AdaptrendRegime parse_adaptrend_regime(std::string_view text);
AdaptrendAction parse_adaptrend_action(std::string_view text);
inline bool operator==(AdaptrendRegime r, std::string_view text) { return to_string(r) == text; }
inline bool operator==(AdaptrendAction a, std::string_view text) { return to_string(a) == text; }

// The MACD divergence map of the last bar. The full map has both flags, the slope and
// "curr_hist"; the short map (too few bars) has the flags, the slope and "details".
struct MacdDivergence {
  bool has_bearish_divergence = false;
  bool has_bullish_divergence = false;
  double macd_hist_slope = 0.0;
  std::optional<double> curr_hist;      // full map only
  std::optional<std::string> details;   // short map only: "数据不足"

  // Keys in the order has_bearish_divergence, has_bullish_divergence, macd_hist_slope,
  // then curr_hist or details.
  Value to_map() const;
  bool operator==(const MacdDivergence&) const = default;
};

// The decision for one symbol on its last bar. A plain record: fields are public and
// mutable; `reasons` and `divergence` belong to the record.
struct AdaptrendSignalResult {
  std::string symbol;
  std::string date;  // "YYYY-MM-DD" of the evaluated bar
  double close;
  AdaptrendRegime regime;
  AdaptrendAction action;
  double er;
  double adx;
  double kama;
  double keltner_upper;
  double keltner_lower;
  double chandelier_stop;
  double disparity;  // (close - KAMA) / ATR
  double trend_score;
  bool is_breakout;
  bool is_stop_triggered;
  std::vector<std::string> reasons{};
  MacdDivergence divergence{};

  // The seventeen keys in field order, regime and action as texts, close/er/kama/bands/stop
  // rounded to 4 decimals, adx/disparity/trend_score to 2 (ties to even; NaN stays NaN).
  // "reasons" and "divergence" are copies: the map never shares the record's lists.
  Value to_dict() const;
  // The same keys with every number as held by the record (nothing rounded).
  Value fields() const;
  bool operator==(const AdaptrendSignalResult&) const = default;
};

// ---- process-wide chart settings ----------------------------------------------------------------

// What the chart reads: the renderer (always the off-screen raster one, "Agg"), the
// sans-serif font preference list and whether negative tick labels use U+2212 or "-".
// Fonts in the list the machine lacks are skipped; an installed CJK font is always added
// behind the list so Chinese labels render.
struct PlotSettings {
  std::string backend = "Agg";
  std::vector<std::string> sans_serif{"Arial Unicode MS", "SimHei", "DejaVu Sans"};
  bool unicode_minus = false;
  bool operator==(const PlotSettings&) const = default;
};
// The current settings (a copy); they start as the defaults above.
PlotSettings plot_settings();
// Replaces the settings for every chart drawn afterwards in the process.
void set_plot_settings(PlotSettings settings);

// ---- indicators ---------------------------------------------------------------------------------

// Efficiency ratio |close - close[t - period]| / sum of |close changes| over `period` bars, in
// [0, 1]; 0.0 wherever undefined (warm-up, flat stretches, windows touching a missing close);
// all missing when there are fewer than period + 1 values. A period below 1 is a ValueError.
Series calculate_er(const Series& close, std::int64_t period = 10);
Series calculate_er(const std::vector<double>& close, std::int64_t period = 10);  // index 0..n-1

struct KamaOptions {
  std::int64_t timeperiod = 30;
  std::int64_t fastlimit = 2;  // accepted, no effect
  std::int64_t slowlimit = 30;  // accepted, no effect
  std::optional<std::int64_t> period;  // older name of the period; replaces timeperiod
};
// The indicator library's KAMA on the index of `close`; all missing (without calling the
// library) when there are fewer values than the period.
Series calculate_kama(const Series& close, const KamaOptions& options = {});
Series calculate_kama(const std::vector<double>& close, const KamaOptions& options = {});

struct KeltnerChannels {
  Series middle, upper, lower;  // this order
};
// middle = EMA(close, ema_period); bands = middle +- multiplier * ATR(atr_period).
KeltnerChannels calculate_keltner_channels(const Series& high, const Series& low, const Series& close,
                                           std::int64_t ema_period = 20, std::int64_t atr_period = 10,
                                           double multiplier = 2.0);

// "long": highest high over `period` bars minus multiplier * ATR(period); every other text
// gives the short stop: lowest low over `period` bars plus multiplier * ATR(period).
Series calculate_chandelier_exit(const Series& high, const Series& low, const Series& close,
                                 std::int64_t period = 22, double multiplier = 3.0,
                                 std::string_view direction = "long");

// (close - KAMA(kama_period)) / ATR(atr_period), 0.0 wherever undefined (zero ATR included).
// Note the order of the inputs: close first.
Series calculate_kama_disparity(const Series& close, const Series& high, const Series& low,
                                std::int64_t kama_period = 30, std::int64_t atr_period = 10);

struct DonchianChannels {
  Series upper, lower, middle;  // this order
};
DonchianChannels calculate_donchian_channels(const Series& high, const Series& low, std::int64_t period = 20);

struct GridBounds {
  double lower, upper, middle;  // this order
};
// The last bar's Keltner bands of the "high", "low", "close" columns of `df`.
GridBounds get_keltner_grid_bounds(const Frame& df, std::int64_t ema_period = 20, std::int64_t atr_period = 10,
                                   double multiplier = 2.0);

struct DivergenceOptions {
  std::int64_t fastperiod = 12;
  std::int64_t slowperiod = 26;
  std::int64_t signalperiod = 9;
  std::int64_t lookback = 30;  // the window is the lookback - 1 bars before the last bar
};
// Top / bottom divergence of the last bar against the MACD histogram. Fewer than
// slowperiod + signalperiod + lookback bars give the short map. `close`, `high` and `low` are
// read by position.
MacdDivergence detect_macd_divergence(const Series& close, const Series& high, const Series& low,
                                      const DivergenceOptions& options = {});

struct AdaptiveRsiOptions {
  std::int64_t er_period = 10;
  std::int64_t min_period = 10;
  std::int64_t max_period = 20;
};
// RSI whose period follows each bar's efficiency ratio: max - ER * (max - min), rounded
// (ties to even) and clamped; max_period where ER is missing. min > max is a KeyError for
// max_period (an empty close then gives an empty series).
Series calculate_adaptive_rsi(const Series& close, const AdaptiveRsiOptions& options = {});

// MACD line, signal and histogram picked bar by bar from three full computations: (8, 17, 9)
// where ER >= 0.6, (15, 30, 9) where ER <= 0.2, else (12, 26, 9).
ta::MacdSeries calculate_adaptive_macd(const Series& close, std::int64_t er_period = 10);

// ---- decisions ---------------------------------------------------------------------------------

struct StrategyOptions {
  std::string symbol = "TARGET";
  double adx_trend_threshold = 25.0;
  std::int64_t er_period = 10;
  std::int64_t kama_period = 30;
  std::int64_t keltner_ema = 20;
  double keltner_atr_mult = 2.0;
  std::int64_t chandelier_period = 22;
  double chandelier_mult = 3.0;
  double disparity_limit = 3.0;
  bool enable_grid = true;
  // The caller's road's book of series (see SeriesBook); null: computed here.
  SeriesBook* series = nullptr;
};
// Regime, action, trend score and reasons of the last bar of a bar table ("high", "low",
// "close"; weekly tables use shorter periods and thresholds of their own). Fewer rows than
// max(kama_period, chandelier_period, 30) + 5 (weekly: 15) is a ValueError
// "数据行数不足 (N 根), 至少需要 M 根 K 线。"; a missing column is a KeyError.
AdaptrendSignalResult evaluate_adaptrend_strategy(const Frame& df, const StrategyOptions& options = {});

struct MultiTimeframeOptions {
  // Bars of the coarse period, used as they are (only the row count and "close" are read;
  // their dates must ascend as the daily bars' do).
  // Null: built from daily_df by the next higher timeframe ("W-FRI" for daily bars); the
  // last period counts even when unfinished.
  SharedTable weekly_df;
  std::string symbol = "TARGET";
  bool enable_grid = true;
  // The caller's road's book of series for the daily bars (see SeriesBook); null: computed here.
  SeriesBook* series = nullptr;
};
// The daily decision gated by the slope of the coarse KAMA. With 10 or more coarse bars:
// {"symbol", "weekly_kama_direction", "weekly_kama", "weekly_slope", "daily_result",
// "resonance_action", "position_multiplier", "reasons"}; with fewer: {"symbol",
// "daily_result", "weekly_kama_direction": "UNKNOWN", "resonance_action",
// "position_multiplier", "reasons"}.
Value evaluate_adaptrend_multitimeframe(const Frame& daily_df, const MultiTimeframeOptions& options = {});

// ---- portfolio helpers ---------------------------------------------------------------------

struct SizingOptions {
  double total_capital = 1.0;
  double min_weight = 0.05;
  double max_weight = 0.4;
};
// Capital spread in inverse proportion to ATR. `atr_dict` is a map symbol -> ATR (TypeError
// naming atr_dict otherwise; a value that is not a number is a TypeError). Entries with an
// ATR that is not above 0 are left out. Raw shares are capped once to [min, max] x capital and
// scaled back to the full capital, so the result always sums to the capital and may leave the
// caps. Result: a map in the input's order.
Value volatility_adjusted_position_sizing(const Value& atr_dict, const SizingOptions& options = {});

struct CorrelationOptions {
  double threshold = 0.8;
  std::int64_t lookback = 60;
};
// Greedy, highest score first: keeps a symbol, drops every lower-ranked symbol whose returns
// over the last `lookback` rows correlate with it at or above the threshold. `scores` is a map
// symbol -> number (TypeError naming scores otherwise). Symbols without a column of
// `returns_df` are left out; fewer than 10 usable rows return the candidates unfiltered.
std::vector<std::string> filter_correlated_assets(const Frame& returns_df, const Value& scores,
                                                  const CorrelationOptions& options = {});

// ---- chart --------------------------------------------------------------------------------------

// A drawn chart: three panels sharing the date axis (price with KAMA, Keltner bands and the
// Chandelier stop; ADX; ER), 14 x 10 inches, rendered off-screen.
class AdaptrendFigure {
 public:
  AdaptrendFigure(AdaptrendFigure&&) noexcept;
  AdaptrendFigure& operator=(AdaptrendFigure&&) noexcept;
  ~AdaptrendFigure();

  double width_inches() const noexcept { return 14.0; }
  double height_inches() const noexcept { return 10.0; }
  // A temporary figure hands out its members themselves, moved out: a reference would dangle.
  const std::string& title() const&;
  std::string title() &&;
  // The drawn rows of the plotted series, on the table's index: "close", "kama",
  // "keltner_upper", "keltner_lower", "chandelier_stop", "adx", "er".
  const Frame& series() const&;
  Frame series() &&;
  // Writes a PNG at `dpi`, cropped to the drawn content plus 0.1 inch when `tight_bbox`.
  // The path is used as a path; an unwritable one is an OSError, one holding a NUL byte a
  // ValueError.
  void savefig(const std::string& path, double dpi = 300.0, bool tight_bbox = true) const;

  struct Impl;  // defined with the renderer

 private:
  explicit AdaptrendFigure(std::unique_ptr<Impl> impl);
  friend AdaptrendFigure make_adaptrend_figure(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct PlotOptions {
  std::string symbol = "Target Asset";
  std::optional<std::string> save_path;  // a non-empty path: saved there at 300 dpi, tight
  bool show = false;  // there is no display: showing only logs that the renderer is off-screen
  // Draw only the last this many bars (0: all); the indicators still run over the whole
  // table, so their warm-up lies before the drawn window.
  std::size_t last_bars = 0;
};
// The chart of the system for a daily bar table ("high", "low", "close", dates as x). Any
// finite prices draw, on axes with ticks: flat, denormal or huge ones included.
AdaptrendFigure plot_adaptrend_system(const Frame& df, const PlotOptions& options = {});

}  // namespace velora::adaptrend
