#pragma once
// velora::_basis — the core chart-analytics module: the side-state machine of a daily bar
// table (bottom tracking, right-side breakout, failure), support and resistance, on-balance
// volume, volume status, candle patterns, bearish reversal confirmation, bullish chart
// formations, the pre-screen score and the market benchmark of a symbol.
//
// Bar tables are Frames of double columns "open", "high", "low", "close", "volume" indexed by
// date, or on row numbers with a date column, read on those dates as core reads a table (the
// per-bar tables then carry them in their index); a row-number index without a date column
// also works (weeks are then blocks of five rows). The dates ascend
// strictly, one bar a day, none missing: a table out of order, with a date given twice or
// without one is a ValueError naming the rows (the pre-screen's benchmark alike, and a dated
// series handed to _safe_ema). Every
// operation is deterministic and causal: the answer for bar t depends only on bars 0..t, so
// appending a bar never changes an earlier bar's per-bar result, and the last-bar map of
// detect_right_side_state is exactly the last row of its per-bar table (one pass makes both).
// Short tables are no error: they give "UNKNOWN" / "NO_SETUP" answers, empty maps or missing
// levels. A table without a column an operation needs is a KeyError naming the column.
// Missing bars (NaN prices) never decide: the indicators (ATR, RSI, MACD, EMAs, the box,
// the candle recognisers) run over the bars present and resume right after a gap, and a
// bar without prices repeats the previous bar's verdict; some tens of bars after a single
// missing bar every answer is that of the table without it.
//
// ---------------------------------------------------------------------------------------
// The side-state machine (analyze_side_states; thresholds in the table below)
// ---------------------------------------------------------------------------------------
// Per bar t it keeps the decline cycle (the highest high of the last 120 bars — a new such
// high starts a new cycle — and the lowest low since, the cycle low) and a box: the highest
// high and lowest low of the 40 bars with prices before t. The box is "tight" when its height is above
// zero and at most clamp(10 x ATR14/close, 10 %, 30 %) of its low (a flat box is no base).
//
// Bottom tracking (the left side; sub-map "bottom_tracking", no state when none applies;
// the states below need the close in the lower 60 % of the cycle's high-low range):
//   BOTTOM_WATCH     the cycle fell >= 8 % from its high and has made no new low for 4 bars.
//   BOTTOM_BUILDING  ... no new low for 10 bars.
//   BOTTOM_MATURE    ... no new low for 20 bars, close >= EMA20 and EMA20 >= its value 5 bars
//                    earlier (the average has turned up).
//   STARTUP_PREHEAT  mature, and the close has reclaimed EMA60.
//   BOTTOM_FAILED    a bar in BOTTOM_BUILDING / BOTTOM_MATURE / STARTUP_PREHEAT is followed by
//                    a low under the cycle low: the base broke. Shown on that bar and the next
//                    three while no new bottom state forms.
// Right side (the per-bar "state" of detect_right_side_state):
//   NO_SETUP         nothing below applies, or fewer than 60 bars so far (warm-up).
//   CANDIDATE        a base exists (a tight box, or BOTTOM_BUILDING / BOTTOM_MATURE /
//                    STARTUP_PREHEAT on the bar before) and the
//                    close is within 3 % under the box high, or above it without confirmation.
//   RIGHT_CONFIRMED  breakout confirmed: from a base, a close > box high x 1.005 and > EMA20
//                    on volume >= 1.3 x the mean of the 20 volumes before, or a second close
//                    above a level first closed above on the bar before (the level is then
//                    frozen). breakout_level = that box high, anchor_low = the box low.
//                    Stays RIGHT_CONFIRMED for the confirmation bar and the 5 bars after it.
//   RIGHT_ACTIVE     later bars of the right side while the trend holds.
//   RIGHT_EXTENDED   a right-side bar whose close is >= 3 x ATR14 above EMA20 (overstretched).
//   FAILED           a right-side bar closing below invalidation_level: the structure broke.
//                    Shown while the close stays below the broken level (reported as
//                    invalidation_level), at most 5 bars; the right side ends there.
//   invalidation_level, the failure level, ratchets up with the right side: set at
//                    confirmation to max(anchor_low, breakout_level - 2.5 x ATR14), then
//                    on every right-side bar (the confirmation bar included) raised to
//                    close - 5 x ATR14 of that bar when that is higher; it never falls.
//                    Each bar reports the level as it stands after the bar. So a fall of
//                    5 ATR from the right side's highest close fails the structure before
//                    the trend filter below would end the right side.
//   The right side also ends, without failure, after the confirmation window when the close
//   and EMA20 are both below EMA60 (the trend rolled over).
//   in_right_side = RIGHT_CONFIRMED, RIGHT_ACTIVE or RIGHT_EXTENDED.
//   is_tradeable  = in the right side, not RIGHT_EXTENDED, and the weekly gate passes.
// Side state (detect_side_state "state": the first that applies):
//   UNKNOWN (fewer than 60 bars) > right-side states (CANDIDATE, RIGHT_*, FAILED) >
//   BOTTOM_FAILED > STARTUP_PREHEAT > BOTTOM_MATURE > BOTTOM_BUILDING > BOTTOM_WATCH >
//   DECLINING (close < EMA20 < EMA60 with EMA60 falling, or a new cycle low in the last
//   3 bars of a >= 8 % decline) > BASE (none of these: ranging or rising without a setup).
//
// Weekly synchronisation (per bar, causal: the current week's close is the bar's close):
//   weekly_ema10 = exponential average (span 10, no bias adjustment) of completed weekly
//   closes, advanced by the current week's close.
//   WEEKLY_BULLISH        weekly close >= weekly EMA10 and EMA10 >= last week's EMA10.
//   WEEKLY_CONFLICT       weekly close <  weekly EMA10 and EMA10 <  last week's EMA10.
//   WEEKLY_BOTTOM_NEUTRAL any other case, and fewer than 10 weeks of data.
//   weekly_partial_week_veto: the week is still running (Monday-Thursday bar), its candle is
//   red (close < the week's first open) and the close is under the weekly EMA10.
//   weekly_mode: "balanced" (default: the gate fails only on WEEKLY_CONFLICT), "strict"
//   (passes only WEEKLY_BULLISH without the partial-week veto), "loose" (always passes; the
//   weekly state is only reported). Any other mode is a ValueError.
//
// Confidence score (0..100, one decimal; engines read confidence / 10):
//   structure 0..30 (a base: tight box 15 + up to 15 for its age in bars since the cycle low),
//   volume 0..20 (volume ratio 0.8 -> 0, 2.0 -> 20), trend 0..30 (close > EMA20, EMA20 >
//   EMA60, EMA20 rising: 10 each), weekly 0..20 (BULLISH 20, NEUTRAL 10, CONFLICT 0).
//
// Labels: STATE_LABELS maps every code above (and the radar's oversold codes and UNKNOWN /
// NO_SETUP / BASE) to a fixed Chinese label; FAILED is "结构失效". The labels never change
// once published.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/core/series_book.hpp"
#include "velora/core/value.hpp"

namespace velora::_basis {

// ---------------------------------------------------------------------------------------
// State codes and labels
// ---------------------------------------------------------------------------------------
enum class SideState : std::uint8_t {
  UNKNOWN,
  NO_SETUP,
  BASE,
  DECLINING,
  BOTTOM_WATCH,
  BOTTOM_BUILDING,
  BOTTOM_MATURE,
  STARTUP_PREHEAT,
  BOTTOM_FAILED,
  CANDIDATE,
  RIGHT_CONFIRMED,
  RIGHT_ACTIVE,
  RIGHT_EXTENDED,
  FAILED,
};
// The code text ("RIGHT_CONFIRMED", ...).
std::string_view to_string(SideState s);
// Exact code text; anything else is a ValueError.
SideState parse_side_state(std::string_view text);
inline bool operator==(SideState s, std::string_view text) { return to_string(s) == text; }

// Code -> Chinese label, in a fixed order. The same object on every call (callers publish it
// under their own names). Besides the side-state codes it labels the radar's oversold codes
// "OVERSOLD_STABILIZED", "WAITING_DAILY" and "OVERSOLD_ALERT".
const Value& STATE_LABELS();
// The label of a code; a text that is no code (an already Chinese text, "") comes back
// unchanged, so a display never goes blank.
std::string get_state_label_cn(std::string_view state_code);

// ---------------------------------------------------------------------------------------
// Side states
// ---------------------------------------------------------------------------------------
enum class WeeklySync : std::uint8_t { WEEKLY_BULLISH, WEEKLY_BOTTOM_NEUTRAL, WEEKLY_CONFLICT };
std::string_view to_string(WeeklySync s);

enum class WeeklyMode : std::uint8_t { Balanced, Strict, Loose };
// "balanced", "strict", "loose"; anything else is a ValueError.
WeeklyMode parse_weekly_mode(std::string_view text);
std::string_view to_string(WeeklyMode m);

// One bar of the machine. Prices are 0.0 where unknown (callers treat > 0 as known).
struct SideBar {
  SideState state = SideState::UNKNOWN;           // the side state (see ordering above)
  SideState right_state = SideState::NO_SETUP;    // NO_SETUP, CANDIDATE, RIGHT_*, FAILED
  std::optional<SideState> bottom_state;          // BOTTOM_* / STARTUP_PREHEAT, or none
  bool in_right_side = false;
  bool is_tradeable = false;
  double confidence_score = 0.0;                  // 0..100
  double breakout_level = 0.0;                    // of the current right side or candidate
  double anchor_low = 0.0;                        // right side / FAILED: the base's box low;
                                                  // bottom states: the cycle low; CANDIDATE: box low
  double invalidation_level = 0.0;                // right side: the failure level after the bar;
                                                  // FAILED: the level broken
  int bars_since_confirmation = -1;               // -1 outside the right side
  double atr = 0.0;                               // ATR14 (mean true range during warm-up)
  double ema20 = 0.0;
  double ema60 = 0.0;
  double cycle_high = 0.0;                        // highest high of the cycle
  double cycle_low = 0.0;                         // lowest low since the cycle high
  int bars_since_low = -1;
  double drawdown = 0.0;                          // 1 - cycle_low / cycle_high
  double box_high = 0.0;                          // the 40 bars before this one
  double box_low = 0.0;
  bool box_tight = false;
  double volume_ratio = 0.0;                      // volume / mean of the 20 before (0 unknown)
  WeeklySync weekly_sync = WeeklySync::WEEKLY_BOTTOM_NEUTRAL;
  double weekly_close = 0.0;
  double weekly_ema10 = 0.0;
  bool weekly_partial_week_veto = false;
  bool weekly_gate = true;                        // the weekly_mode's verdict
};

struct RightSideOptions {
  std::string weekly_mode = "balanced";
};

// The whole machine, one SideBar per row. Needs "high", "low", "close"; "open" (weekly
// candle) and "volume" (volume confirmation) are used when present.
std::vector<SideBar> analyze_side_states(const Frame& df, const RightSideOptions& options = {});

// The last bar as a map, keys in this order: "state" (right-side code), "in_right_side",
// "is_tradeable", "confidence_score", "breakout_level", "anchor_low", "invalidation_level",
// "atr", "bars_since_confirmation", "side_state", "bottom_state" ("" when none),
// "weekly_mode", "weekly_sync_state", "weekly_close", "weekly_ema10",
// "weekly_partial_week_veto", "weekly_reasons" (list of texts), "date".
// An empty table gives {"state": "NO_SETUP", ...} with zero levels.
Value detect_right_side_state(const Frame& df, const RightSideOptions& options = {});

// The per-bar form (the "return_series" call): a Frame on df's index with the text column
// "state" (right-side code), int columns "in_right_side", "is_tradeable" (0/1), doubles
// "confidence_score", "breakout_level", "anchor_low", "invalidation_level", "atr", int
// "bars_since_confirmation", text "side_state", "bottom_state", "weekly_sync_state".
// Row t equals what detect_right_side_state gives for df's first t + 1 rows.
Frame detect_right_side_state_series(const Frame& df, const RightSideOptions& options = {});

// The market context a caller may hand over: the market's fall from its recent high and the
// close's position in its recent range (0 low .. 1 high).
struct MarketMedians {
  double drawdown = 0.0;
  double close_60d_pct = 0.5;
  // From a map with "drawdown" and "close_60d_pct" (missing keys keep the defaults); null
  // gives nullopt; anything else is a TypeError.
  static std::optional<MarketMedians> from_value(const Value& v);
};
// A weak market: drawdown >= 10 % and the close in the lowest 20 % of its range.
bool market_is_weak(const MarketMedians& m);

struct SideStateOptions {
  std::string weekly_mode = "balanced";
  std::optional<MarketMedians> market_medians;
  // The caller's road's book of the table's series (see SeriesBook); null: computed here.
  SeriesBook* series = nullptr;
};

// The last bar's side state, keys in this order: "state" (side-state code), "state_cn",
// "in_right_side", "is_tradeable" (false in a weak market), "confidence_score",
// "breakout_level", "anchor_low", "invalidation_level", "weekly_sync_state", "weekly_close",
// "weekly_ema10", "weekly_partial_week_veto", "weekly_reasons" (so the map also serves as a
// right-side state map), "right_side"
// {"state", "breakout_level", "anchor_low", "invalidation_level", "atr",
//  "bars_since_confirmation", "is_tradeable", "confidence_score"},
// "bottom_tracking" {"state" ("" when none), "anchor_low" (the cycle low), "cycle_high",
//  "drawdown", "bars_since_low"},
// "market" {"provided", "drawdown", "close_60d_pct", "weak"}, "date".
// Fewer than 60 rows give "UNKNOWN" with empty sub-map states and zero levels.
Value detect_side_state(const Frame& df, const SideStateOptions& options = {});
// The same, handing back the last bar it was made from (so a caller's pre-screen can share
// the one pass over the table).
Value detect_side_state(const Frame& df, const SideStateOptions& options, SideBar& last);

// ---------------------------------------------------------------------------------------
// Indicators and levels
// ---------------------------------------------------------------------------------------
// Gap-safe EMA: the indicator library's EMA (SMA-seeded); every position it leaves missing
// (warm-up, after a gap, a rejected period such as 1) takes the exponential average of span
// `period` without bias adjustment, which starts at the first present value and carries the
// last value over missing inputs. period < 1 is a ValueError. This is weekly_tide::_safe_ema
// (one implementation for the package); the span form returns the values alone.
Series _safe_ema(const Series& series, std::int64_t period);
std::vector<double> _safe_ema(std::span<const double> values, std::int64_t period);

// Support and resistance from confirmed swing pivots: a pivot high (low) is a bar whose high
// (low) is the maximum (minimum) of the 5 bars on each side and exceeds (undercuts) every one
// of the 5 after it (the latest of equal extremes); it is known 5 bars after it. At bar t, "support" is the highest known pivot low of the last 250 bars strictly below
// the close and "resistance" the lowest known pivot high strictly above it; NaN when none.
// Needs "high", "low", "close". Columns "support", "resistance" on df's index.
Frame calculate_support_resistance(const Frame& df);

// On-balance volume, TA-Lib's form: the first value is the first volume, then the volume is
// added on a higher close, subtracted on a lower one, nothing on an equal or missing close.
// Named "obv", on df's index. Needs "close", "volume".
Series calculate_obv(const Frame& df);

// Volume status of the last bar: volume against the mean of the 20 volumes before it (at
// least 5 needed) and the close change. "vr_type", first that applies:
//   "高潮量"   ratio >= 2.5 with the close in the top 20 % of its 60-bar range and at least
//             3 x ATR14 above its EMA20 (climax: heavy volume at the end of an extended run;
//             a breakout from a base on heavy volume is not one)
//   "放量上涨" ratio >= 1.5 and change >= +1 %
//   "放量下跌" ratio >= 1.5 and change <= -2 %
//   "放量不涨" ratio >= 1.5 otherwise (heavy volume, price not rising)
//   "缩量上涨" / "缩量回调" ratio <= 0.6, change >= 0 / < 0
//   "正常"     otherwise;  "数据不足" when the ratio cannot be formed.
// Keys: "vr_type", "vol_ratio", "vol_ma20", "change_pct" (percent), "price_position",
// "is_volume_surge", "is_volume_shrink", "ema20_atr_stretch" (appended last). Needs "close", "volume" ("high"/"low" when present).
Value detect_volume_status(const Frame& df);

// ---------------------------------------------------------------------------------------
// Candles and reversals
// ---------------------------------------------------------------------------------------
// A candle pattern member; value() is its text, as found in the "candle_pattern" column.
class CandlePattern {
 public:
  enum Member : std::uint8_t {
    NONE,
    // bullish
    MORNING_STAR,
    MORNING_DOJI_STAR,
    THREE_WHITE_SOLDIERS,
    BULLISH_ENGULFING,
    PIERCING,
    BULLISH_HARAMI,
    HAMMER,
    INVERTED_HAMMER,
    DRAGONFLY_DOJI,
    // bearish
    EVENING_STAR,
    EVENING_DOJI_STAR,
    THREE_BLACK_CROWS,
    BEARISH_ENGULFING,
    DARK_CLOUD_COVER,
    BEARISH_HARAMI,
    SHOOTING_STAR,
    HANGING_MAN,
    GRAVESTONE_DOJI,
  };
  constexpr CandlePattern(Member m = NONE) : m_(m) {}  // NOLINT: members convert implicitly
  constexpr operator Member() const { return m_; }
  // "MORNING_STAR", ...; NONE is "".
  std::string_view value() const;
  // Text -> member; anything else is a ValueError.
  static CandlePattern parse(std::string_view text);
  static std::span<const CandlePattern> get_bearish_patterns();
  static std::span<const CandlePattern> get_bullish_patterns();

 private:
  Member m_;
};
inline std::string_view to_string(CandlePattern p) { return p.value(); }

// A copy of `rows` with two more columns: "candle_pattern" (text: the pattern found on the
// bar, patterns spanning more bars first and bearish before bullish at the same span; ""
// when none) and
// "candle_signal" (int: +100 bullish, -100 bearish, 0). Recognition is the indicator
// library's CDL functions with their own look-backs and candle averages: a pattern needs its
// look-back of earlier rows, so on three rows only the engulfing patterns can be found.
// Needs "open", "high", "low", "close".
Frame detect_candle_patterns(const Frame& rows);

class PatternConfirmation {
 public:
  // Bearish reversal signals at row `position` (negative counts from the end), from rows
  // 0..position only. Signals (texts, in this order):
  //   "高位长上影"   upper shadow >= 2 x body and >= 50 % of the range, close in the top
  //                  20 % of the 20-bar range
  //   "放量阴线"     close < open, change <= -2 %, volume >= 1.5 x the mean of the 20 before
  //   "跌破5日低点"  close under the lowest low of the 5 bars before
  //   "跌破EMA10"    close under EMA10 after a close at or above it
  //   "OBV背离"      close at a 20-bar closing high while OBV ("obv" column, else computed)
  //                  is not at its 20-bar high
  //   "看跌K线形态"  a bearish candle pattern on the row (detect_candle_patterns)
  // "confirmed" = two or more signals with the close below the previous close.
  // Keys: "confirmed", "signals", "signal_count", "position". Fewer than 2 rows up to the
  // position give no signal. An out-of-range position is an IndexError.
  static Value confirm_bearish_reversal(const Frame& df, std::ptrdiff_t position);
};

// ---------------------------------------------------------------------------------------
// Chart formations
// ---------------------------------------------------------------------------------------
enum class ChartFormation : std::uint8_t { DOUBLE_BOTTOM, RANGE_BREAKOUT, SYMMETRICAL_TRIANGLE };
// "DOUBLE_BOTTOM", "RANGE_BREAKOUT", "SYMMETRICAL_TRIANGLE".
std::string_view to_string(ChartFormation f);
ChartFormation parse_chart_formation(std::string_view text);  // ValueError for others

struct BullishPatternOptions {
  bool enable_confirmation = true;  // only formations whose breakout is confirmed
  int min_strength = 2;             // 1..5
};

// Bullish formations completed (broken out of) within the last `lookback` bars, judged on
// pivots of 3 bars each side over the last 120 bars:
//   DOUBLE_BOTTOM        two pivot lows 10..60 bars apart within 3 % of each other, a pivot
//                        high (the neckline) >= 5 % above the higher low between them, and a
//                        close above the neckline after the second low.
//   RANGE_BREAKOUT       a tight 40-bar box (as the side-state machine's) and a close above
//                        its high.
//   SYMMETRICAL_TRIANGLE two or more falling pivot highs and two or more rising pivot lows
//                        over the last 60 bars, and a close above the upper line drawn
//                        through the last two pivot highs.
// Confirmation: the breakout bar's volume >= 1.2 x the mean of the 20 before, or the close
// still above the level on the last bar after a later bar. Strength 1..5: 1, +1 volume >=
// 1.5 x, +1 close above EMA20, +1 formation quality (double bottom: higher second low;
// range: box of 60 bars or more tight; triangle: three touches or more), +1 confirmed.
// Entries (maps): "pattern", "name_cn", "strength", "confirmed", "breakout_level",
// "breakout_date", "bars_ago"; ordered by strength (highest first), then most recent, then
// the enumeration order. min_strength filters. Fewer than 30 rows give an empty list.
Value get_recent_bullish_patterns(const Frame& df, int lookback = 5, const BullishPatternOptions& options = {});

// ---------------------------------------------------------------------------------------
// Pre-screen
// ---------------------------------------------------------------------------------------
struct PreScreenOptions {
  std::string symbol;
  std::string mode = "all";              // the only mode: every component is scored
  double min_score = -100.0;             // below it the result is an empty map (default: none)
  SharedTable market_context_df;  // benchmark bars, optional
  // The table's last side-state bar when the caller has it already (any weekly mode: the
  // score reads only the state and the right-side flag); null: computed here.
  const SideBar* side = nullptr;
  // The caller's road's book of the table's series (see SeriesBook); null: computed here.
  SeriesBook* series = nullptr;
};

// A score of the last bar, "total_score" in -10..+10 (two decimals), the scale of the
// right-side confidence divided by 10: the component points below add up to -30..110
// ("total_points") and total_score = (points - 40) / 7. Components: trend -10..30 (close vs
// EMA20/EMA60, EMA20 vs EMA60, the EMA20 slope), momentum -10..25 (RSI14 zones, MACD
// histogram sign and turn), volume 0..20 (5-bar against 20-bar mean volume), position 0..25
// (close in its 60-bar range: low is better unless the side state is in the right side),
// relative -10..+10 (the return over the last 20 present closes less the benchmark's return
// between the same two dates, in percent points: the benchmark is read on the item's dates,
// so it may run past the item's last bar; 0 without a benchmark or when it has no close on
// either date; tables indexed by row number align by row label). Keys: "symbol",
// "mode", "total_score", "trend_score", "momentum_score", "volume_score", "position_score",
// "relative_score", "close", "rsi", "side_state", "date", "total_points". Fewer than 30
// rows, or a total_score below min_score, give an empty map. A mode other than "all" is a
// ValueError.
Value pre_screen_and_scan(const Frame& df, const PreScreenOptions& options = {});

// ---------------------------------------------------------------------------------------
// Market context
// ---------------------------------------------------------------------------------------
// The benchmark of a symbol: "HS300" (qfeed MarketIndex name) for an A-share fund or stock,
// "SPY" for a US ticker, "" for a text the market-data library cannot read.
std::string market_index_name_for_symbol(std::string_view symbol);
// The benchmark's daily bars between two "%Y-%m-%d" dates through qfeed::get_any_ohlc: a
// MarketIndex name goes to its index symbol, any other name is fetched as a symbol. An
// empty Frame when the library has no bars; its errors propagate.
Frame fetch_market_context_df(std::string_view index_name, std::string_view start, std::string_view end);

}  // namespace velora::_basis
