#pragma once
// The A-share sentiment thermometer: five factors of an ETF pool's cross-section, each placed
// in its own recent history by a rolling quantile, blended into a 0 to 100 temperature per
// trading date with its state, direction and confidence; and the snapshot of one day (or
// week), read from the series cache or computed from a freshly loaded cross-section.
//
// The data layer's objects are reachable through this namespace under their own names.
//
// Dates: the wide tables, the index volume, a series handed to the rolling quantile and a
// thermometer table handed to the snapshot take one row a day (or week), dates ascending
// strictly and none missing; anything else is a ValueError naming the table and its rows
// ("close: dates must ascend, but row 5 ..."). A series on row numbers has no dates to check.
// A table on row numbers with a date column is read on that column's dates, as core reads it
// (core/bar_dates.hpp), and what comes back carries them in its index.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/core/value.hpp"
#include "velora/mood_data.hpp"

namespace velora::mood_thermometer {

// ---- the data layer, republished ------------------------------------------------------------

using mood_data::CrossSection;
using mood_data::DEFAULT_CONFIG;
using mood_data::FACTOR_KEYS;
using mood_data::SentimentConfig;
using mood_data::fetch_etf_universe;
using mood_data::get_builtin_etf_universe_path;
using mood_data::get_sentiment_cache_dir;
using mood_data::get_vx_home_dir;
using mood_data::load_cross_section;
using mood_data::load_etf_ohlcv;
using mood_data::load_etf_universe;
using mood_data::load_index_ohlcv;
using mood_data::resample_cross_section_to_weekly;
using mood_data::write_etf_universe_yaml;

// ---- temperature zones ------------------------------------------------------------------------

struct SentimentZone {
  double upper_bound;
  std::string_view zone_title;
  std::string_view action_advice;
};

// The five zones, coldest first, with their fixed upper bounds 20, 40, 60, 80, 100.
extern const std::array<SentimentZone, 5> SENTIMENT_ZONES;

struct ZoneDescription {
  std::string zone_title;
  std::string action_advice;
  // title + " (" + temperature with one decimal (ties to even; "nan") + "度) - " + advice
  std::string full_description;
};

// Fixed bounds: <= 20, <= 40, <= 60, < 80 (80 itself is the hottest zone), else (NaN too)
// the hottest zone.
ZoneDescription get_sentiment_zone_desc(double temperature);

// State codes, coldest first.
inline constexpr std::array<std::string_view, 5> STATE_CODES = {"ICE_COLD", "COLD", "NEUTRAL", "HOT",
                                                                "OVERHEAT"};

// temp <= t1 "ICE_COLD", <= t2 "COLD", <= t3 "NEUTRAL", <= t4 "HOT", else (NaN too)
// "OVERHEAT". The thresholds are tested in the order given, neither sorted nor checked.
std::string_view classify_temperature(double temp,
                                      const mood_data::Thresholds& thresholds = DEFAULT_CONFIG.thresholds());

// ---- factors and rolling quantile -------------------------------------------------------------

// ValueError unless the weights name exactly the five factors (in any order, each once) and
// sum to 1.0 within 1e-9.
void _validate_weights(const SentimentConfig& config);

// The raw factor series, in FACTOR_KEYS order.
class FactorSeries {
 public:
  std::vector<std::pair<std::string, Series>> items;
  // KeyError for a name that is no factor. Of a temporary record, the series itself, moved
  // out (a reference would dangle).
  const Series& at(std::string_view name) const&;
  Series at(std::string_view name) &&;
};

// Raw factors of a pool's wide tables (rows: ascending dates; columns: ETF codes; NaN where an
// ETF has no bar). `high`, `low` and `volume` must hold every column of `close` (KeyError);
// tables on other dates are read on the dates of `close`. Every factor carries the dates of
// `close`, except turnover, which carries the union with the dates of `index_volume`.
//   breadth      0.7 share of ETFs up on the day + 0.3 mean/stdev of the day's changes (-2..2)
//   momentum     0.4 share up over mom_fast_window rows + 0.6 share up over mom_slow_window
//   turnover     0.4 market volume above its prior vol_window mean (0..1 at twice the mean)
//                + 0.3 share of volume surges (> 1.5 x own mean) + 0.3 share rising on one
//   volatility   mean ATR(14) / close across ETFs
//   positioning  0.5 drawdown score (mean close vs pos_window high, 0 at -20 %) + 0.5 share
//                above their pos_window mean
// Shares count an ETF without a bar as false; means and deviations skip it. An ETF's missing
// close leaves its own changes missing on that date and on the dates comparing with it.
FactorSeries compute_factor_raws(const Frame& close, const Frame& high, const Frame& low, const Frame& volume,
                                 const Series& index_volume, const SentimentConfig& config = DEFAULT_CONFIG);

// Midpoint rank of each row's value in its trailing window of `window` rows (shorter at the
// start): (below + 0.5 x equal) / rows in the window, missing rows counted in the divisor;
// 0.5 while the window holds fewer present values than min(window / 2, 26) (5 for a window
// of 10 or less). A window below 1 is a ValueError, and so are dates that do not ascend
// strictly (naming "s" and the row).
Series _rolling_quantile(const Series& s, int window);

// ---- thermometer series -----------------------------------------------------------------------

// The thermometer table on the dates of `close`: "temp" (1 decimal), "state", "direction"
// ("warming", "cooling", "flat"), "confidence" (2 decimals), "n_etf" (integer), then the
// five factor scores 0..100 (1 decimal) in FACTOR_KEYS order. Pools with fewer rows than
// min_history read 50.0. Weight errors end the call before anything is computed.
Frame compute_sentiment_series(const Frame& close, const Frame& high, const Frame& low, const Frame& volume,
                               const Series& index_volume, const SentimentConfig& config = DEFAULT_CONFIG);

// ---- snapshot ---------------------------------------------------------------------------------

struct SnapshotOptions {
  std::optional<std::string> date;     // "YYYY-MM-DD"; absent: the latest row
  SharedTable series;  // a thermometer table to read instead of loading
  std::optional<SentimentConfig> config;
  std::optional<std::string> start;    // first date of the load
  std::optional<std::string> end;      // last date of the load; also the day asked about
  std::optional<std::vector<std::string>> codes;  // the pool; absent: the configured universe
  bool use_cache = true;
  std::optional<std::filesystem::path> cache_dir;  // absent: get_sentiment_cache_dir()
};

// One day's (or week's) reading as a map: "date", "temperature" (1 decimal), "state",
// "direction", "factors" (factor -> whole number), "confidence", "n_etf".
// The series cache is read and written only for the configured pool over the default span
// (no codes, start or end given); a cached table is used when it holds the day asked about
// (date, else end, else today).
// Errors: ValueError "<date> 不是交易日 (数据范围 <first> ~ <last>)" for a daily date not in
// the table, "<date> 早于最小周线交易日 (...)" for a weekly date before the first week;
// RuntimeError "<day> 有效 ETF 仅 <n> 只,低于最低要求 <min>" when the row has fewer ETFs than
// min_etf_per_day; ValueError when a factor score of the row is missing. Errors of loading,
// computing and the cache pass through.
Value compute_sentiment_snapshot(const SnapshotOptions& options = {});

}  // namespace velora::mood_thermometer
