#pragma once
// The US heat and panic index: a 0 to 100 overheating score per bar of one symbol, the
// market-wide macro heat temperature of a benchmark, the breadth of an ETF pool, and the
// five heat zones a temperature falls into.
//
// Every operation is a pure function of its arguments: no state, no files, no logging.
// Tables are read as given: one row a date, dates ascending strictly; a date out of order,
// repeated or missing is a ValueError. A table's dates are those core reads
// (velora/core/bar_dates.hpp): its time index, else its date column, which then becomes the
// index of what the operation returns; a row-number index without one has none to check.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"

namespace velora::us_mood {

// ---- heat zones ---------------------------------------------------------------------------

// Hottest first; each member's text value is its own name.
enum class USHeatZone : std::uint8_t { EXTREME_GREED, GREED, NEUTRAL, FEAR, EXTREME_FEAR };

inline constexpr std::array<USHeatZone, 5> US_HEAT_ZONES = {
    USHeatZone::EXTREME_GREED, USHeatZone::GREED, USHeatZone::NEUTRAL, USHeatZone::FEAR,
    USHeatZone::EXTREME_FEAR};

// "EXTREME_GREED", ...
std::string_view to_string(USHeatZone zone);
// The member of a text value; anything else is a ValueError.
USHeatZone parse_us_heat_zone(std::string_view text);
// A member compares equal to its text value.
inline bool operator==(USHeatZone zone, std::string_view text) { return to_string(zone) == text; }

// The zone's Chinese title ("🔥 强势动量·警惕过热") and trading advice.
std::string_view display_name(USHeatZone zone);
std::string_view action_advice(USHeatZone zone);

// Bands, each lower edge belonging to the hotter zone: >= 80 EXTREME_GREED, >= 65 GREED,
// >= 40 NEUTRAL, >= 25 FEAR, else EXTREME_FEAR. NaN fails every test and is EXTREME_FEAR.
// No range check: 120 is EXTREME_GREED, -5 EXTREME_FEAR.
USHeatZone from_temperature(double temp);

struct USHeatDescription {
  std::string zone_title;
  std::string action_advice;
  // title + " (" + temperature with one decimal (ties to even; "nan") + "度) - " + advice
  std::string full_description;
};
USHeatDescription classify_us_heat_temperature(double temperature);

// ---- single-symbol heat score ---------------------------------------------------------------

// Overheating score in [0, 100] for every bar of one symbol's daily table (ascending dates),
// on the table's own index: 0.30 trend extension and overbought (bias to EMA20 and RSI14,
// damped on full-bodied up bars), 0.25 volume churning, 0.20 volatility expansion (ATR5 over
// a slow ATR), 0.25 extension beyond the prior 20-bar high in ATR20 units, each dimension the
// rolling percentile rank of its quantity over the last `window` bars.
// Columns "close", "high", "low", "open" are required (KeyError naming the first missing);
// without "volume" every bar has volume 1. A table without rows gives an empty series.
Series compute_single_us_heat_score(const Frame& df, int window = 250);

// ---- macro heat temperature -----------------------------------------------------------------

// The benchmark's heat score, times 0.9 on bars closing below both EMA50 and EMA200 and at
// least 50 on bars closing above both; clipped to [0, 100], on the table's own index.
// Fewer than 20 rows: an empty series. Errors of the heat score pass through.
Series compute_us_regime_heat_temperature(const Frame& spy_df, int window = 250);

// ---- market breadth -------------------------------------------------------------------------

// Symbol -> daily bar table (dated by its index or a date column); a null table is an absent one.
using PoolQuotes = std::map<std::string, SharedTable>;

// For every date of the union of the qualifying tables' dates (ascending): the share of the
// symbols with a bar that day whose close is above its EMA50 ("pct_above_ema50"), above its
// EMA200 ("pct_above_ema200"; EMA50 for tables under 200 rows) and the mean of the two
// ("breadth_score"), all in percent. A bar before its average exists counts as not above.
// Tables that are absent, under 50 rows, without "close" or without a single close are
// skipped; none left gives an empty table (no rows, no columns). A "close" that is not numeric is a TypeError.
Frame compute_us_market_breadth(const PoolQuotes& pool_quotes);

}  // namespace velora::us_mood
