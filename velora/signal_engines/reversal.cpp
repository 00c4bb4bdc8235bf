// Engine 2: the extreme reversal engine over one oversold-stabilisation result of day T.
#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <cmath>
#include <utility>

#include "velora/adaptrend.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/etf_profile.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/oversold_basing/internal.hpp"
#include "velora/signal_engines/args.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/timeframes.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::signal_engines {

namespace {

using detail::entry;
using detail::text_of;
using detail::number_or;

// The strategy id and name below go into every event this file builds, the NO_DATA one included.
constexpr const char* kReversalId = "S2_EXTREME_REVERSAL";
constexpr const char* kReversalName = "超跌企稳双级别确认策略";
// A benchmark table with fewer rows than this is ignored by the market gate: with 19 rows a
// trigger keeps its buy, with 20 it can be demoted.
constexpr std::size_t kMarketMinRows = 20;

// The US tickers read as funds.
constexpr std::array<std::string_view, 23> kUsEtfs = {"SPY", "QQQ", "IWM", "DIA", "XLK", "XLF",  "XLE", "XLV",
                                                      "SOXX", "SMH", "ARKK", "TLT", "GLD", "SLV", "USO", "KWEB",
                                                      "FXI", "ASHR", "EEM", "VEA", "VWO", "HYG", "LQD"};

// The entry itself, or `fallback` when absent.
Value value_or(const Value& map, std::string_view key, Value fallback) {
  // The entry is copied, so the map is left as it was; `fallback` is moved in only when the key is
  // absent.
  const Value* v = entry(map, key);
  return v ? *v : std::move(fallback);
}

// The detector's "metadata", moved out (an empty map when absent).
Value metadata_of(Value& detector) {
  // Only an object detector is searched. The entry is moved out, so the detector keeps an emptied
  // value under that key; details_of calls this after every other read of the detector.
  if (detector.is_object())
    if (auto it = detector.find("metadata"); it != detector.end()) return std::move(*it);
  return Value::object();
}

// A null pointer, a non-array value or an array without that exact string all give false;
// non-string items are skipped rather than converted.
bool contains_text(const Value* list, std::string_view text) {
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& item : *list)
    if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
  return false;
}

// max / min as the rules state them: the first operand only when it wins a strict test, so a
// missing first operand gives the second.
double first_if_greater(double a, double b) { return a > b ? a : b; }
double first_if_less(double a, double b) { return a < b ? a : b; }

// The smallest present low of rows [first, end); NaN when none is present.
double lowest_low(std::span<const double> low, std::size_t first, std::size_t end) {
  // NaN marks "no low yet", so gaps are skipped and an empty range (first == end) stays NaN; lows
  // 9.9, NaN, 9.7 give 9.7.
  double out = kNaN;
  for (std::size_t i = first; i < end; ++i)
    if (!std::isnan(low[i]) && (std::isnan(out) || low[i] < out)) out = low[i];
  return out;
}

// Reads the final value; the callers pass series built from tables with at least one row
// (decide_extreme_reversal_with throws on an empty one, and the market gate needs 20 rows).
double last_of(const Series& s) { return s.values().back(); }
double last_of(std::span<const double> s) { return s.back(); }

// Characters are cast to unsigned char before std::isspace, because passing a negative char, as
// any byte of a multi-byte UTF-8 character would be, is undefined.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string remove_all(std::string s, std::string_view what) {
  // After an erase the search restarts at the same position, because the erase shifts the
  // following text into it; "A股-A股-510300" loses both prefixes.
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
  return s;
}

// A run of two digits from `heads` followed by four digits, anywhere in `code`.
bool has_code(std::string_view code, std::initializer_list<std::string_view> heads) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The window needs six characters, so a code shorter than six never matches; there is no
  // boundary check, so "SH.510300" matches at index 3 with "51" and "0300", and "588000.SH" at
  // index 0.
  for (std::size_t i = 0; i + 6 <= code.size(); ++i) {
    bool head = false;
    for (std::string_view h : heads) head = head || code.substr(i, 2) == h;
    if (!head) continue;
    bool tail = true;
    for (std::size_t k = 2; k < 6; ++k) tail = tail && digit(code[i + k]);
    if (tail) return true;
  }
  return false;
}

bool is_daily(const Frame& df) {
  const std::string& freq = timeframes::get_timeframe_config(df).freq;
  // Only the weekly and monthly frequencies count as non-daily; any other value the timeframe
  // config reports is treated as daily.
  return freq != "weekly" && freq != "monthly";
}

// The min_rows figure is written into the reason, so 60 gives "数据不足 (<60根K线)" and 15 the weekly
// form; the extras mirror the NO_DATA state with a zero drawdown and no waiting flag.
ExtremeReversalSignal no_data(const std::string& symbol, const std::string& date, std::size_t min_rows) {
  const Value extras = {
      {"status", "NO_DATA"}, {"drawdown_pct", 0.0}, {"sell_reason", "NO_DATA"}, {"waiting_signal", false}};
  return ExtremeReversalSignal({.strategy_id = kReversalId,
                                .strategy_name = kReversalName,
                                .reason = "数据不足 (<" + std::to_string(min_rows) + "根K线)",
                                .state = "NO_DATA",
                                .symbol = symbol,
                                .date = date},
                               &extras);
}

// Day T's prices and averages as the engine reads them.
struct DayLevels {
  double close, ema10, ema20, ema53, kama;
};

// Each average is computed over the whole table and then dropped for a table shorter than its
// period: EMA10, EMA20 and KAMA fall back to the close, EMA53 to 0.0, which later tests read as
// "no EMA53".
DayLevels read_levels(const Frame& df, bool daily, SeriesBook* book) {
  const std::size_t n = df.rows();
  (void)df.values("open").back();
  (void)df.values("high").back();
  (void)df.values("low").back();
  const Series close = df.col("close");
  DayLevels v{};
  v.close = close.values().back();
  // Scratch storage handed to each close_ema call; each result is read with last_of straight away,
  // before `own` goes to the next call.
  std::vector<double> own;
  const double ema10 = last_of(detail::close_ema(df, 10, book, own));
  const double ema20 = last_of(detail::close_ema(df, 20, book, own));
  const double ema53 = last_of(detail::close_ema(df, 53, book, own));
  // KAMA uses 20 bars on daily tables and 12 on weekly or monthly ones, and the fallback test
  // below uses the same period.
  const std::int64_t kama_period = daily ? 20 : 12;
  const double kama = last_of(adaptrend::calculate_kama(close, {.timeperiod = kama_period}));
  v.ema10 = n >= 10 ? ema10 : v.close;
  v.ema20 = n >= 20 ? ema20 : v.close;
  // With 40 weekly rows EMA53 becomes 0.0: the bear-market gate then sees any positive close above
  // it, while the exit ladder skips its EMA53 branch through the > 0.0 test.
  v.ema53 = n >= 53 ? ema53 : 0.0;
  v.kama = n >= static_cast<std::size_t>(kama_period) ? kama : v.close;
  return v;
}

// The exit ladder: the hard stop under the lows before day T, then the one branch the
// position facts select.
std::pair<bool, std::string> exit_ladder(const DayLevels& v, double prior_low, std::optional<double> pnl,
                                         std::optional<std::int64_t> holding) {
  // The hard stop is tested first, then one branch is examined, chosen only by pnl and holding; a
  // branch that is chosen but does not fire still blocks the ones after it.
  const bool hard = v.close < prior_low;
  bool sell = hard;
  std::string reason = hard ? "跌破筑底前低硬止损" : "";
  // `fire` only ever sets the sell and replaces the reason; it never clears a hard stop already
  // found.
  auto fire = [&](bool test, const char* text) {
    if (!test) return;
    sell = true;
    reason = text;
  };
  // Only this first branch lacks !hard, so a 25 % gain below EMA10 replaces the hard-stop reason
  // (close 9.9 under prior lows 9.95 with pnl 0.3 sells with the EMA10 text). Limits are
  // inclusive: pnl 0.12 takes the KAMA branch, 0.1199 with holding 2 falls to EMA20, and holding 1
  // with no pnl examines none.
  if (pnl && *pnl >= 0.25)
    fire(v.close < v.ema10, "浮盈>25%冲顶跌破EMA10快速锁利");
  else if (pnl && *pnl >= 0.12)
    fire(v.close < v.kama && !hard, "浮盈>12%跌破KAMA自适应生命线锁利");
  else if (v.ema20 > 0.0 && holding && *holding >= 2)
    fire(v.close < v.ema20 && !hard, "反弹未达预期跌破EMA20及早止损");
  else if (holding && v.ema53 > 0.0 && *holding >= 15)
    fire(v.close < v.ema53 && !hard, "持仓>15日跌破EMA53防守线");
  return {sell, reason};
}

// Worked case, daily close 10, recent low 9.5, no position: base 0.93 x 10 = 9.3, anchor 9.5 x
// 0.995 = 9.4525, result 9.4525; with holding 2 the base becomes 9.5 and wins.
double stop_candidate(const DayLevels& v, double recent_low, bool daily, std::optional<double> pnl,
                      std::optional<std::int64_t> holding) {
  // With a large gain the stop trails EMA10 (or KAMA below) but never drops under the recent low;
  // stop_plan still caps it at 98.5 % of the close.
  if (pnl && *pnl >= 0.25) return first_if_greater(v.ema10, recent_low);
  if (pnl && *pnl >= 0.12) return first_if_greater(v.kama, recent_low);
  const double f = daily ? 0.93 : 0.90;
  const double base = !holding || *holding <= 1 ? f * v.close : recent_low;
  // A NaN or non-positive recent low fails the > 0.0 test, so the anchor falls back to the same
  // fraction of the close.
  const double anchor = recent_low > 0.0 ? recent_low * 0.995 : f * v.close;
  return first_if_greater(base, anchor);
}

// The detector's verdict as the gates move it: a demoted trigger waits.
struct Verdict {
  std::string state;
  bool buy = false, waiting = false;
  bool vezo_vetoed = false;  // the vezo veto turned a buy off

  // Each gate calls this only while buy is true, and it clears buy, so the first gate that fires
  // names the state and the later gates leave it alone.
  void demote(const char* to) {
    buy = false;
    waiting = true;
    state = to;
  }
};

// What the decision reads of the detector's map besides its verdict.
struct DetectorFacts {
  // Read with number_or, so a detector lacking either entry gives 0.0.
  double drawdown, bottom_score;
  const Value* daily_signals;  // the detector's list, or nullptr
};

Verdict read_verdict(const Value& detector) {
  const Value* status_entry = entry(detector, "status");
  Verdict out;
  // A detector without a status reads as "NONE"; buy and waiting follow two exact states only, so
  // any other status sets neither.
  out.state = status_entry ? text_of(*status_entry) : "NONE";
  out.buy = out.state == "TRIGGERED";
  out.waiting = out.state == "WAITING_DAILY";
  return out;
}

DetectorFacts read_detector(const Value& detector) {
  const double drawdown = number_or(detector, "drawdown_pct", 0.0);
  const double bottom_score = number_or(detector, "weekly_bottom_score", 0.0);
  // daily_signals points into the detector map, so these facts are only usable while that map
  // lives.
  return {drawdown, bottom_score, entry(detector, "daily_signals")};
}

// Bear-market gate: a trigger above EMA53 needs a drawdown deeper than 25 %.
void bear_market_gate(const Value& profile, const DayLevels& v, double drawdown, Verdict& verdict) {
  const Value* requires_bear = entry(profile, "engine2_requires_bear_market");
  const bool bear_gate = requires_bear == nullptr || truthy(*requires_bear);
  // The drawdown test is strict: -0.2499 is demoted, -0.25 and deeper keep the trigger; an absent
  // profile entry counts as requiring the bear market.
  if (bear_gate && v.close > v.ema53 && drawdown > -0.25 && verdict.buy) verdict.demote("WAITING_BEAR_MARKET_DIP");
}

// Market gate: a trigger waits while the market closes under its EMA20, unless the daily
// bar is strong.
void market_gate(const NamedArgs& options, const Value* daily_signals, Verdict& verdict) {
  // Any of these daily signals skips the gate entirely; EARLY_BIRD_SNIPE is among them, so an
  // early-bird trigger is never held back by the market.
  const bool strong = contains_text(daily_signals, "V_REVERSAL_FAST_TRACK") ||
                      contains_text(daily_signals, "EARLY_BIRD_SNIPE") ||
                      contains_text(daily_signals, "SOLID_GREEN_CANDLE");
  const NamedArgs::Table market = detail::engine_market_table(options);
  // No benchmark table, or fewer than kMarketMinRows rows, leaves the verdict untouched.
  if (market == nullptr || market->rows() < kMarketMinRows || strong) return;
  const Series mclose = market->col("close");
  const double m_ema20 = last_of(weekly_tide::detail::safe_ema(mclose, 20));
  // Strict test against 98.5 % of the benchmark's EMA20: a last close at 0.9849 of its EMA20
  // demotes, 0.9851 does not.
  if (mclose.values().back() < 0.985 * m_ema20 && verdict.buy) verdict.demote("WAITING_MARKET_STABILIZATION");
}

// The lows the stops anchor to: the recent window's (day T included), and the one before
// day T that the hard stop compares with, as no close lies below its own low.
struct LowAnchors {
  double recent_low, prior_low;
};

LowAnchors low_anchors(const Frame& df, bool early_bird, bool daily) {
  const std::size_t n = df.rows();
  // Early bird looks at three bars; otherwise 20 daily or 10 weekly/monthly bars, shortened to the
  // table's length.
  const std::size_t window = early_bird ? 3 : std::min<std::size_t>(n, daily ? 20 : 10);
  const auto& low = df.values("low");
  // The prior window takes the same number of rows but ends before day T: with 60 daily rows the
  // recent window is rows 40..59 and the prior one 39..58; with one row the prior range is empty,
  // its low NaN, and no close compares below it.
  const std::size_t prior = std::min(window, n - 1);
  return {lowest_low(low, n - std::min(window, n), n), lowest_low(low, n - 1 - prior, n - 1)};
}

// A standard entry waits for a pullback once the price ran too far from EMA20 or the low.
void extension_gate(const DayLevels& v, double recent_low, Verdict& verdict) {
  // Over a flat history at 10, close 11.35 gives EMA20 10.1286 and a 12.06 % gap, so it waits;
  // close 10.1 over a low of 8.55 stands 18.13 % above it and waits too.
  const bool extended = (v.ema20 > 0.0 && (v.close - v.ema20) / v.ema20 > 0.12) ||
                        (recent_low > 0.0 && (v.close - recent_low) / recent_low > 0.18);
  if (extended && verdict.buy) verdict.demote("EXTENDED_WAITING_PULLBACK");
}

std::optional<std::string> tier_of(const Verdict& verdict) {
  // Called after the gates, so a demoted trigger, whose state is now one of the WAITING or
  // EXTENDED names, gets no tier.
  if (verdict.buy) return "L3";
  if (verdict.state == "WAITING_DAILY") return "L2";
  if (verdict.state == "OVERSOLD_ALERT") return "L1";
  return std::nullopt;
}

// The detector's reasons, with the sentiment gauge's appended; a trigger the bearish
// candles or the gauge reject loses its tier.
std::vector<std::string> reject_or_keep(const Frame& df, const Value& detector, const std::string& symbol,
                                        const NamedArgs& options, Verdict& verdict, std::optional<std::string>& tier,
                                        detail::VezoTableReadings* shared) {
  // The vezo check runs for every verdict and appends its text to reasons; the bearish check runs
  // only for a buy and is asked first, so when both would reject, the state is REJECTED_BY_BEARISH
  // and vezo_vetoed stays false.
  std::vector<std::string> reasons;
  if (const Value* r = entry(detector, "reasons"); r != nullptr && r->is_array())
    for (const auto& t : *r) reasons.push_back(text_of(t));
  const VezoCheck vezo = detail::check_vezo_rejection(df, "reversal", symbol, &reasons, options, shared);
  if (verdict.buy) {
    if (detail::bearish_rejection(df, &reasons).rejected) {
      verdict.buy = false;
      verdict.state = "REJECTED_BY_BEARISH";
      // The tier was set from the buy before this call, so it is cleared here.
      tier.reset();
    } else if (vezo.rejected) {
      verdict.buy = false;
      verdict.state = "REJECTED_BY_VEZO_GAUGE";
      tier.reset();
      verdict.vezo_vetoed = true;
    }
  }
  return reasons;
}

struct StopPlan {
  double stop4, rr;
};

// The tactical stop, never above 98.5 % of the close, and the reward (to KAMA, at least
// 12 %) over the risk to it.
StopPlan stop_plan(const DayLevels& v, double recent_low, bool daily, std::optional<double> pnl,
                   std::optional<std::int64_t> holding) {
  const double candidate = stop_candidate(v, recent_low, daily, pnl, holding);
  // first_if_less returns 0.985 x close only when it is strictly lower, so a candidate of 10 on a
  // close of 10 becomes 9.85.
  const double stop = first_if_less(0.985 * v.close, candidate);
  // Reward is the larger of 12 % of the close and the distance up to KAMA; the risk is floored at
  // 0.0001. Close 10, KAMA 10, stop 9.4525 gives 1.2 / 0.5475 = 2.19; stop 9.85 gives 1.2 / 0.15 =
  // 8.0.
  const double rr = round_half_even(
      first_if_greater(0.12 * v.close, v.kama - v.close) / first_if_greater(0.0001, v.close - stop), 2);
  return {round_half_even(stop, 4), rr};
}

// The details map: the detector's weekly inception beside the daily strike trigger. Its
// metadata is moved out of the detector, which is read no further.
Value details_of(Value& detector, const DetectorFacts& facts, const Verdict& verdict,
                 const std::optional<std::string>& tier, const DayLevels& v, const LowAnchors& lows, bool early_bird,
                 const std::vector<std::string>& reasons, const StopPlan& plan) {
  const double drawdown = facts.drawdown, bottom_score = facts.bottom_score;
  const Value* daily_signals = facts.daily_signals;
  const char* entry_mode = early_bird ? "EARLY_BIRD" : "STANDARD";
  const Value* rebound = entry(detector, "rebound_from_low");
  // An absent, null or false rebound reads as 0.0; only a truthy entry is converted.
  const double rebound_value = rebound != nullptr && truthy(*rebound) ? detail::to_float(*rebound, "rebound_from_low") : 0.0;
  Value weekly_signals = value_or(detector, "weekly_signals", Value::array());
  Value daily_list = daily_signals ? *daily_signals : Value::array();
  const Value is_oversold = value_or(detector, "is_oversold", false);
  const Value is_stabilized = value_or(detector, "is_weekly_stabilized", false);
  MapBuilder inception(5);
  inception.add("is_oversold", is_oversold)
      .add("is_weekly_stabilized", is_stabilized)
      .add("weekly_bottom_score", bottom_score)
      .add("weekly_signals", weekly_signals)
      .add("drawdown_pct", drawdown);
  // With no tier, signal_tier is stored as a null value rather than left out.
  MapBuilder trigger(7);
  trigger.add("status", verdict.state)
      .add("buy_signal", verdict.buy)
      .add("entry_mode", entry_mode)
      .add("daily_signals", daily_list)
      .add("signal_tier", tier ? Value(*tier) : Value(nullptr))
      .add("tactical_stop_loss", plan.stop4)
      .add("risk_reward_ratio", plan.rr);
  // The insertion order below is the key order of details that callers see; metadata_of goes in
  // after every other read of the detector.
  MapBuilder d(15);
  d.add("is_oversold", is_oversold)
      .add("is_weekly_stabilized", is_stabilized)
      .add("weekly_bottom_score", bottom_score)
      .add("rebound_from_low", rebound_value)
      .add("entry_mode", entry_mode)
      .add("weekly_signals", std::move(weekly_signals))  // their last uses
      .add("daily_signals", std::move(daily_list))
      .add("reasons", Value(reasons))
      .add("recent_low_anchor", lows.recent_low)
      .add("current_kama", v.kama)
      .add("current_ema20", v.ema20)
      .add("current_ema53", v.ema53)
      .add("metadata", metadata_of(detector))
      .add("macro_weekly_inception", inception.take())
      .add("daily_strike_trigger", trigger.take());
  return d.take();
}

}  // namespace

ExtremeReversalSetup extreme_reversal_setup(const std::optional<std::string>& symbol, std::string asset_type,
                                            std::optional<double> drawdown_threshold) {
  ExtremeReversalSetup out;
  out.asset_type = std::move(asset_type);
  out.drawdown_threshold = drawdown_threshold;
  // A missing or empty symbol yields "TARGET" with the profile looked up under that name; code
  // stays at its default and the caller's asset type and threshold are kept as given.
  if (!symbol || symbol->empty()) {
    out.symbol = "TARGET";
    out.profile = std::make_shared<const Value>(etf_profile::get_etf_profile(out.symbol));
    return out;
  }
  out.symbol = *symbol;
  std::string code = trim(*symbol);
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // At most one prefix is stripped: an "etf." start, matched case-insensitively, or the first
  // market prefix found; "sh.510300" keeps its exchange part and becomes "SH.510300".
  if (lower.rfind("etf.", 0) == 0)
    code = trim(code.substr(4));
  else if (code.find("A股-") != std::string::npos)
    code = trim(remove_all(code, "A股-"));
  else if (code.find("美股-") != std::string::npos)
    code = trim(remove_all(code, "美股-"));
  else if (code.find("美股ETF-") != std::string::npos)
    code = trim(remove_all(code, "美股ETF-"));
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out.code = code;

  // The profile belongs to the fund, not to the way the caller wrote it ("sh.588000").
  const std::optional<std::string> bare = symbol_bare_code(code);
  // When symbol_bare_code finds no bare code, the symbol as the caller wrote it is looked up
  // instead.
  out.profile = std::make_shared<const Value>(etf_profile::get_etf_profile(bare ? *bare : out.symbol));
  // A threshold the caller gave is never replaced; the profile's is used only when present and not
  // null.
  if (!out.drawdown_threshold)
    if (const Value* t = entry(*out.profile, "drawdown_threshold"); t != nullptr && !t->is_null())
      out.drawdown_threshold = detail::to_float(*t, "drawdown_threshold");

  // Fund heads are tried before stock heads, then the exact US list; a code matching none keeps
  // the caller's asset type, as "AAPL" and "US.SPY" do.
  if (has_code(code, {"51", "15", "56", "58", "16", "50"}))
    out.asset_type = "etf";
  else if (std::find(kUsEtfs.begin(), kUsEtfs.end(), code) != kUsEtfs.end())
    out.asset_type = "etf";
  else if (has_code(code, {"60", "00", "30", "68", "83", "87", "43"}))
    out.asset_type = "stock";
  return out;
}

namespace {

ExtremeReversalSignal decide_extreme_reversal_with(const Frame& df, Value detector, const std::string& symbol,
                                                   const Value& profile, std::optional<double> pnl_max_pct,
                                                   std::optional<std::int64_t> holding_bars, const NamedArgs& options,
                                                   detail::VezoTableReadings* shared);

}  // namespace

ExtremeReversalSignal decide_extreme_reversal(const Frame& df, Value detector, const std::string& symbol,
                                              const Value& profile, std::optional<double> pnl_max_pct,
                                              std::optional<std::int64_t> holding_bars, const NamedArgs& options) {
  // The public entry has no shared readings table and passes nullptr for it.
  return decide_extreme_reversal_with(df, std::move(detector), symbol, profile, pnl_max_pct, holding_bars, options,
                                      nullptr);
}

namespace {

ExtremeReversalSignal decide_extreme_reversal_with(const Frame& df, Value detector, const std::string& symbol,
                                                   const Value& profile, std::optional<double> pnl_max_pct,
                                                   std::optional<std::int64_t> holding_bars, const NamedArgs& options,
                                                   detail::VezoTableReadings* shared) {
  // An empty table is an error here, unlike the NO_DATA result of detail::extreme_reversal_signal,
  // as the levels below read each column's last value.
  if (df.rows() == 0) throw ValueError("the table to decide on has no rows");
  const bool daily = is_daily(df);
  const DayLevels v = read_levels(df, daily, detail::series_book(shared));

  Verdict verdict = read_verdict(detector);
  const DetectorFacts facts = read_detector(detector);
  // The gates run in this order and each only demotes a live buy, so when the bear-market and
  // market gates both apply the state is WAITING_BEAR_MARKET_DIP.
  bear_market_gate(profile, v, facts.drawdown, verdict);
  market_gate(options, facts.daily_signals, verdict);
  const bool early_bird = contains_text(facts.daily_signals, "EARLY_BIRD_SNIPE");
  const LowAnchors lows = low_anchors(df, early_bird, daily);
  if (!early_bird) extension_gate(v, lows.recent_low, verdict);
  // The tier is fixed from the gated verdict before the vetoes, which clear it themselves when
  // they reject.
  std::optional<std::string> tier = tier_of(verdict);

  // The exit is worked out for every verdict, against the prior-window low, and only then weighed
  // against the buy.
  auto [sell, exit_reason] = exit_ladder(v, lows.prior_low, pnl_max_pct, holding_bars);
  // Rejections run before the override below, so a trigger the vetoes reject no longer cancels
  // that day's sell.
  const std::vector<std::string> reasons = reject_or_keep(df, detector, symbol, options, verdict, tier, shared);
  // A buy on the same day overrides the exit.
  if (sell && verdict.buy) {
    sell = false;
    exit_reason.clear();
  }
  // The stop plan uses the recent low, day T included, whatever the verdict.
  const StopPlan plan = stop_plan(v, lows.recent_low, daily, pnl_max_pct, holding_bars);

  std::string reason;
  // A sell gives its exit text, a surviving trigger the detector's reasons joined as "r1; r2",
  // anything else the state's name.
  if (sell)
    reason = exit_reason;
  else if (verdict.buy)
    reason = text::join(reasons, "; ");
  else
    reason = verdict.state;

  Value details = details_of(detector, facts, verdict, tier, v, lows, early_bird, reasons, plan);
  // sell_reason holds the exit text, empty when nothing fired or a buy cancelled it.
  const Value extras = MapBuilder(4)
                           .add("status", verdict.state)
                           .add("drawdown_pct", facts.drawdown)
                           .add("sell_reason", exit_reason)
                           .add("waiting_signal", verdict.waiting)
                           .take();
  ExtremeReversalSignal event({.strategy_id = kReversalId,
                               .strategy_name = kReversalName,
                               .buy_signal = verdict.buy,
                               .sell_signal = sell,
                               .signal_tier = tier,
                               .stop_loss = plan.stop4,
                               .take_profit = 0.0,
                               .reason = reason,
                               .state = verdict.state,
                               .symbol = symbol,
                               .date = _extract_date_str(df),
                               .vezo_vetoed_buy = verdict.vezo_vetoed},
                              &extras);
  detail::move_details_in(event, std::move(details));
  return event;
}

}  // namespace

ExtremeReversalSignal get_extreme_reversal_signal(const Frame& df, const NamedArgs& args) {
  // The bars are wrapped under the name "bars" and passed on in place of df.
  const DatedBars bars(df, "bars");
  const std::optional<NamedArgs> dated = detail::dated_benchmark(args);
  // When detail::dated_benchmark returns options, they replace the caller's for this call.
  return detail::extreme_reversal_signal(bars, dated ? *dated : args, nullptr);
}

ExtremeReversalSignal detail::extreme_reversal_signal(const Frame& df, const NamedArgs& args, VezoTableReadings* shared) {
  NamedArgs options = args;
  std::string asset_type = "stock";
  // Only a string asset_type is accepted; null or a number throws TypeError naming it. Without
  // one, "stock" is the starting type, which extreme_reversal_setup may replace from the code.
  if (const Value* a = options.find("asset_type")) {
    if (!a->is_string())
      throw TypeError("asset_type must be str, not " + std::string(type_name(*a)));
    asset_type = a->get<std::string>();
  }
  options.erase("asset_type");
  const std::optional<double> threshold = detail::take_optional_real(options, "drawdown_threshold");
  const std::optional<std::string> symbol_arg = detail::take_optional_text(options, "symbol");
  const std::optional<double> pnl_max_pct = detail::take_optional_real(options, "pnl_max_pct");
  const std::optional<std::int64_t> holding_bars = detail::take_optional_int(options, "holding_bars");

  ExtremeReversalSetup setup = extreme_reversal_setup(symbol_arg, std::move(asset_type), threshold);
  const std::string date = _extract_date_str(df);
  // Daily tables need 60 rows, weekly and monthly 15; a shorter table returns NO_DATA before the
  // detector's options are checked, so a df_daily clash on 59 rows still gives NO_DATA.
  const std::size_t min_rows = is_daily(df) ? 60 : 15;
  if (df.rows() < min_rows) return no_data(setup.symbol, date, min_rows);

  // Keys meant for the engine and its market gate are removed before the rest becomes the
  // detector's options.
  NamedArgs detector_args = options;
  for (std::string_view key : {"current_resistance", "current_ema60", "market_df", "market_index_df"})
    detector_args.erase(key);
  // A df_daily argument is refused on its way to check_oversold_stabilized; the tests expect a
  // TypeError.
  detector_args.reject_multiple({"df_daily"}, "check_oversold_stabilized");
  detector_args.set("asset_type", setup.asset_type);
  // The setup's asset type and threshold overrule whatever the caller sent; an absent threshold
  // goes as a null value.
  detector_args.set("drawdown_threshold", setup.drawdown_threshold ? Value(*setup.drawdown_threshold) : Value());
  oversold_basing::OversoldOptions detector_options = oversold_basing::detail::options_from(detector_args);
  // The detector gets the same series book as read_levels, both from detail::series_book(shared).
  detector_options.series = detail::series_book(shared);
  Value detector = oversold_basing::check_oversold_stabilized(df, detector_options);
  return decide_extreme_reversal_with(df, std::move(detector), setup.symbol, *setup.profile, pnl_max_pct,
                                      holding_bars, options, shared);
}

ExtremeReversalSignal get_oversold_stabilized_signal(const Frame& df, const NamedArgs& args) {
  // An alias; the tests compare both results map for map.
  return get_extreme_reversal_signal(df, args);
}

}  // namespace velora::signal_engines
