#pragma once
// Radar event study: replays the opportunity radar over one symbol's history without
// look-ahead, turns entries into opportunity states into events, thins them by a cooldown
// and measures what followed each event over fixed horizons.
//
// Everything is a pure computation over tables in memory: no files, clock or environment,
// no state between calls, the caller's tables and events never changed. The caller runs the
// chain itself: replay each symbol, join the events, filter by cooldown, compute outcomes.
//
// Bar tables are put in date order here (prepare_ohlcv_dataframe), once per replay or call; a
// row without a date or a day given twice is a ValueError naming the table.
//
// What it touches: setup_radar (the A-share radar and its default profile), us_setup_radar
// (the US radar, through the adapter), us_weekly_playbook's date reader, core rounding.
//
// State of the shared objects:
//   CN_OPPORTUNITY_STATES, US_OPPORTUNITY_STATES   constants
//   DEFAULT_HORIZONS, DEFAULT_IS_END_DATE          constants shared with the report
//   events, outcomes, configurations               values owned by the caller
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"

namespace velora::radar_eventstudy {

using setup_radar::DEFAULT_RADAR_PROFILE;
using setup_radar::evaluate_setup_radar_item;
using setup_radar::SetupRadarProfile;

// ---- records --------------------------------------------------------------------------------

// One entry of a symbol into the opportunity states (or, on request, one bar of its stay).
// Dates are "%Y-%m-%d" text. Field order is the order of to_dict() and of the events file.
struct RadarEvent {
  std::string event_id;        // market:symbol:state:date, unique within a run
  std::string symbol;
  std::string name;
  std::string market;          // the replay's market argument, unchanged
  std::string signal_date;     // the bar whose close the radar evaluated
  std::string data_asof;       // last bar visible to that evaluation (= signal_date)
  std::string radar_state;
  std::string previous_state;
  std::string signal_tier;     // "L3", "L2", "L1" or "NONE"
  double tech_score = 0.0;
  std::string market_regime;
  bool is_new_transition = false;
  std::optional<double> trigger_price;
  std::optional<double> invalidation_price;
  Value source_fields = Value::object();  // close, category, action_suggestion, quadrant, volume_ratio
  std::optional<std::string> cluster_id;  // symbol:n of the transition that opened the stay

  // The 16 fields in order; absent prices and cluster null; nothing rounded.
  Value to_dict() const;
  bool operator==(const RadarEvent&) const = default;
};

// The result of one event over one horizon: fractions for returns and excursions (6 decimals),
// prices 4 decimals. Field order is the order of to_dict() and of the outcomes file.
struct RadarForwardOutcome {
  std::string event_id;
  std::int64_t horizon = 0;    // bars held, the entry bar counted
  std::string entry_date;
  double entry_price = 0.0;    // open of the bar after the signal bar
  std::string exit_date;
  double exit_price = 0.0;     // close of the horizon's last bar
  double forward_return = 0.0; // net of the round-trip cost
  std::optional<double> benchmark_return;
  std::optional<double> excess_return;
  double mfe = 0.0;
  double mae = 0.0;
  std::optional<bool> invalidated_first;  // null when the event has no positive invalidation price

  Value to_dict() const;
  bool operator==(const RadarForwardOutcome&) const = default;
};

// ---- settings -------------------------------------------------------------------------------

// Default holding horizons (bars) and the last in-sample date of the split: one constant each,
// read by the outcomes, the configuration and the report.
inline const std::vector<int> DEFAULT_HORIZONS{1, 5, 10, 20, 60};
inline constexpr std::string_view DEFAULT_IS_END_DATE = "2023-12-31";

// The settings of one run, a plain value: build one with designated initialisers, e.g.
// {.warmup_bars = 10}, and assign it like any other; a caller that wants it frozen holds it
// const. There is no shared default instance: an absent configuration means a fresh
// RadarEventstudyConfig{}.
struct RadarEventstudyConfig {
  std::string start_date = "2019-01-01";  // first date of the replay window
  std::string end_date = "2026-08-31";    // last date of the replay window (replayed)
  std::vector<int> horizons = DEFAULT_HORIZONS;
  std::int64_t cooldown_bars = 0;         // 0: no cooldown
  double cost_bps = 0.0;                  // one side, charged twice
  std::int64_t warmup_bars = 300;
  std::string is_end_date = std::string(DEFAULT_IS_END_DATE);
  std::string market = "auto";            // reported only; the replay takes its own
  bool include_persisting_states = false;

  bool operator==(const RadarEventstudyConfig&) const = default;
};

// ---- opportunity states ---------------------------------------------------------------------

// A-share radar states that count as opportunities.
inline const std::unordered_set<std::string> CN_OPPORTUNITY_STATES{
    "RIGHT_CONFIRMED", "RIGHT_ACTIVE",        "RIGHT_EXTENDED", "BOTTOM_MATURE",
    "STARTUP_PREHEAT", "OVERSOLD_STABILIZED", "CANDIDATE",      "WAITING_DAILY"};
// US radar states that count as opportunities ("LAGGING" does not).
inline const std::unordered_set<std::string> US_OPPORTUNITY_STATES{"SUPER_TREND", "MOMENTUM_LEADER", "PULLBACK_BUY",
                                                                   "DEFENSIVE_HOLD"};

// A tier "L1", "L2" or "L3" (upper-cased, stripped) decides alone; otherwise the state,
// upper-cased and stripped, is looked up in the US set when the market lower-cased (not
// stripped) is exactly "us", else in the A-share set.
bool is_opportunity_state(std::string_view market, std::string_view radar_state,
                          std::optional<std::string_view> signal_tier = std::nullopt);

// A sorted copy of a bar table on a time index: an existing time index is kept; otherwise
// the dates come from the table's date column as core reads it (velora/core/bar_dates.hpp),
// which becomes the index and leaves the columns; a row-number index without a date column
// is a ValueError, and so is a row without a date or a date given twice ("bars: the date
// 2024-01-08 is repeated (rows 4 and 5); a day has one bar").
// ValueError "输入行情 DataFrame 为空" for an empty table, "行情数据缺少必要列: {'volume'}" for
// missing price columns (named in the order open, high, low, close, volume), and for a date
// that cannot be read.
Frame prepare_ohlcv_dataframe(const Frame& df);

// ---- replay ---------------------------------------------------------------------------------

// A radar evaluation: (slice of at most 450 bars ending at the evaluated bar, symbol, name,
// benchmark bars up to that date or null) -> result map.
using RadarFunction =
    std::function<Value(const Frame& slice, std::string_view symbol, std::string_view name, const Frame* benchmark)>;

struct ReplayOptions {
  std::string name;                            // passed to the radar; events show the symbol when empty
  std::string market = "cn";                   // "us" in any case: the US radar; stored unchanged
  SharedTable benchmark_df;   // null or empty: no benchmark
  std::optional<RadarEventstudyConfig> config; // absent: a fresh default configuration
  const SetupRadarProfile* radar_profile = nullptr;  // A-share radar thresholds; null: DEFAULT_RADAR_PROFILE
  RadarFunction radar;                         // empty: the A-share radar or the US adapter by market
};

// Replays `df` bar by bar from max(warmup_bars, first bar on or after start_date) through
// end_date. Each bar's evaluation sees its last 450 bars and the benchmark up to its date; a
// bar in an opportunity state yields an event when it enters them (or changes state within
// them), and on every bar of the stay with include_persisting_states. The bar before the
// first replayed one seeds the previous state when its slice holds 20 bars or more.
std::vector<RadarEvent> replay_single_symbol_events(const Frame& df, std::string_view symbol,
                                                    const ReplayOptions& options = {});

// ---- forward outcomes -----------------------------------------------------------------------

// Symbol tables by exact symbol text, in the caller's order (the first entry of a symbol wins).
// A null table is an empty one.
using SymbolTables = std::vector<std::pair<std::string, SharedTable>>;

// For each event (list order) and horizon h (given order, repeats kept): buys at the open of
// the bar after the signal bar (a signal on a non-trading day takes the first later bar as
// its signal bar), sells at the close h - 1 bars after the entry. Returns net of twice
// cost_bps / 10000; the benchmark's open-to-close return over the same two dates (none when
// it lacks either date or either price is not a finite number above 0); excursions from the
// window's highs and lows; whether a low touched a positive invalidation price. Events and
// horizons without the bars they need are skipped silently. Each table is prepared once per
// call; a table with a repeated or a missing date is a ValueError naming the symbol (or
// benchmark_df), a null, empty or incomplete table one of prepare_ohlcv_dataframe, an unreadable signal date
// a ValueError. Entries are found by binary search on the sorted dates.
std::vector<RadarForwardOutcome> compute_forward_outcomes(const std::vector<RadarEvent>& events,
                                                          const SymbolTables& target_dfs,
                                                          const Frame* benchmark_df = nullptr,
                                                          const std::vector<int>& horizons = DEFAULT_HORIZONS,
                                                          double cost_bps = 0.0);

// ---- cooldown -------------------------------------------------------------------------------

// Keeps, per symbol (exact text), an event only when it lies at least cooldown_bars x 1.4
// calendar days after that symbol's last kept event; events are walked by (symbol, date) and
// returned by (date, symbol), both stable. cooldown_bars <= 0 or no events: the same events in
// the input order, dates unread. A date that is not "%Y-%m-%d" is a ValueError. The result
// holds equal copies of the kept events.
std::vector<RadarEvent> filter_events_by_cooldown(const std::vector<RadarEvent>& events,
                                                  std::int64_t cooldown_bars = 0);

}  // namespace velora::radar_eventstudy

template <>
struct std::hash<velora::radar_eventstudy::RadarEventstudyConfig> {
  std::size_t operator()(const velora::radar_eventstudy::RadarEventstudyConfig& c) const noexcept;
};
