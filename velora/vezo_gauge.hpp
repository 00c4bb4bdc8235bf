#pragma once
// The vezo (retail frenzy) index of the A-share ETF pool: one market-wide temperature from
// 0 to 100 per trading date in five zones, and the read-out of one day.
//
// Four market-wide readings per date (the mean score of the hottest ETFs, the concentration
// of the traded amount, the share of ETFs stretched above their average, the market volume
// against its recent level) are each placed in their own trailing history, blended by
// weight, and the blend placed once more in its history: temp = 100 x that rank. The
// snapshot picks the latest trading day on or before the date asked for and ranks the day's
// per-ETF vezo scores into traps and bargains with warning tags and category means.
//
// Inputs that a snapshot is not given are loaded: the pool file, fund scales, premiums and
// quotes for today or a later day only (nothing live for a historical day), and the
// cross-section. Whether a day is historical follows the core clock's date.
//
// Dates: the wide tables, the index volume, a premium table, a series handed to the rolling
// quantile and the series tables handed to the snapshot take one row a day, dates ascending
// strictly and none missing; anything else is a ValueError naming the table and its rows. A
// series on row numbers has no dates to check. A table on row numbers with a date column is
// read on that column's dates, as core reads it (core/bar_dates.hpp), and what comes back
// carries them in its index.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/mood_data.hpp"
#include "velora/vezo_feed.hpp"
#include "velora/vezo_micro.hpp"
#include "velora/vezo_types.hpp"

namespace velora::vezo_gauge {

using vezo_feed::VezoGaugeConfig;
using vezo_feed::VezoUniverseItem;
using vezo_types::VezoRankItem;
using vezo_types::VezoSnapshot;
using vezo_types::VezoZone;

// ---- zones -------------------------------------------------------------------------------------

struct VezoZoneEntry {
  double upper_bound;
  std::string_view display_name;
  std::string_view advice;
};
// The five zones' bounds and texts, coldest first (published for callers).
const std::array<VezoZoneEntry, 5>& vezo_zones();
inline const std::array<VezoZoneEntry, 5>& VEZO_ZONES = vezo_zones();

struct VezoTemperatureClass {
  std::string zone_name;  // the zone's display name
  std::string advice;
  // zone_name + " (" + temperature with one decimal ("nan" for NaN) + "度) - " + advice
  std::string full_desc;
};
// The zone texts of a temperature (vezo_types::from_temperature: no clipping; NaN is
// EUPHORIA_TOP).
VezoTemperatureClass classify_vezo_temperature(double temperature);

// ---- series --------------------------------------------------------------------------------------

// The thermometer's midpoint rank in a trailing window of `window` rows
// (mood_thermometer::_rolling_quantile: 0.5 while fewer than min(window / 2, 26) values are
// present), except that a missing reading ranks the neutral 0.5 instead of 0.0. Dates that do
// not ascend strictly are a ValueError naming "series" and the row.
Series _rolling_quantile(const Series& series, int window);

struct VezoSeriesOptions {
  // Absent or empty: the pool file of the configuration.
  const std::vector<VezoUniverseItem>* universe_items = nullptr;
  const VezoGaugeConfig* config = nullptr;       // absent: the defaults
  const vezo_micro::ScaleMap* scales = nullptr;  // fund sizes for the crowding factor
  vezo_micro::PremiumInput premiums;             // monostate: no premium input
};

struct VezoSeries {
  // On the dates of `close`: "temp", "zone" (display text), "raw_macro", "top_crowding",
  // "hhi", "overbought_ratio", "market_volume_ratio".
  Frame macro_df;
  Frame scores_df;  // per-ETF vezo scores 0..100 (window 250 whatever the configuration)
};

// The temperature series of a pool. The wide tables share the dates and codes of `close`;
// `open_df` may be null (the scores then do without opens). `index_volume` is the market
// volume, its ratio taken over its own dates and then read on the dates of `close` (a date
// it lacks reads as missing; a date `close` lacks is left out).
//   top_crowding        mean of the max(3, 10 % of the codes) highest scores of the row
//   hhi                 sum of squared shares of close x volume (0.0 when nothing traded)
//   overbought_ratio    share of codes with close / EMA20 - 1 > 0.06 (EMA unadjusted)
//   market_volume_ratio volume / (mean of the 20 rows before, 5 needed, + 1e-6), 0.5..3.0
// each ranked by _rolling_quantile over config.quantile_window rows and blended with the
// macro weights ("top_crowding" 0.4, "hhi_concentration" 0.2, "overbought_ratio" 0.2,
// "market_volume" 0.2 for a key the map lacks; not normalised) into raw_macro.
VezoSeries compute_vezo_series(const Frame& close, const Frame& high, const Frame& low, const Frame* open_df,
                               const Frame& volume, const Series& index_volume,
                               const VezoSeriesOptions& options = {});

// ---- snapshot ----------------------------------------------------------------------------------

// The date argument as "YYYY-MM-DD", or nullopt for none, empty or blank text. ValueError
// for a security code in place of the date (six digits once "sh"/"sz" are removed, in any
// case), and for text the general date reader refuses.
std::optional<std::string> _validate_date_argument(const std::optional<std::string>& date_val);

// Inputs of a snapshot; whatever is absent (null, or an empty list or map) is loaded.
struct VezoSnapshotInputs {
  std::optional<std::string> date;  // absent: the last date of the series
  // Both tables or neither: one alone is recomputed with the other.
  SharedTable macro_df;
  SharedTable scores_df;
  const mood_data::CrossSection* cross_section = nullptr;
  const std::vector<VezoUniverseItem>* universe_items = nullptr;
  const VezoGaugeConfig* config = nullptr;
  const vezo_feed::ScaleMap* scales = nullptr;
  const vezo_feed::PremiumMap* premiums = nullptr;
  const vezo_feed::QuoteMap* quotes = nullptr;
};

// One day's reading. The day is the date asked for or, when the series lacks it, the latest
// date before it (ValueError "日期 <date> 早于所有有效数据范围" when there is none). Every ETF
// scored that day gets an item (score 1 decimal, scale 1 (20.0 when unknown), turnover and
// premium 2, iopv 4) with its rank and the first warning tag that holds:
//   premium >= 0.5 "⚠️ 高溢价狂热站岗", turnover >= 10 "⚡ 极端换手博傻",
//   score >= 75 "⚠️ 散户狂热站岗", premium <= -0.3 "💎 深度折价黄金坑",
//   score <= 25 "💎 绝望割肉冰点", score >= 55 "⚡ 短期拥挤追高", else "❄️ 缩量洗盘沉淀"
// (premium and turnover compared after rounding). The snapshot passes the cross-section's
// opens to the series when it has them, else its closes.
VezoSnapshot compute_vezo_snapshot(const VezoSnapshotInputs& inputs = {});

// The entry point for scripts: the date validated, a configuration of `freq` unless one is
// given, everything else loaded.
VezoSnapshot get_vezo_snapshot(const std::optional<std::string>& date = std::nullopt, std::string_view freq = "D",
                               const std::optional<VezoGaugeConfig>& config = std::nullopt);

}  // namespace velora::vezo_gauge
