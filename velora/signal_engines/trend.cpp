// Engine 1: the right-side trend breakout, and the argument helpers the engines share.
#include <cmath>
#include <exception>
#include <memory>

#include "qfeed/qfeed.hpp"
#include "velora/_basis.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/args.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::signal_engines {

// ---------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------
namespace detail {

// Reads the named real, then erases the name from `options` whether or not it was there, so
// options taken here never reach the later checks that receive `options`.
std::optional<double> take_optional_real(NamedArgs& args, std::string_view name) {
  auto out = args.get_optional_real(name);
  args.erase(name);
  return out;
}

// The same take-and-erase pattern for an integer option.
std::optional<std::int64_t> take_optional_int(NamedArgs& args, std::string_view name) {
  auto out = args.get_optional_int(name);
  args.erase(name);
  return out;
}

// The same take-and-erase pattern for a text option.
std::optional<std::string> take_optional_text(NamedArgs& args, std::string_view name) {
  auto out = args.get_optional_text(name);
  args.erase(name);
  return out;
}

// The same take-and-erase pattern for a truthy flag; `fallback` is handed to get_truthy, and the
// name is erased afterwards in every case.
bool take_truthy(NamedArgs& args, std::string_view name, bool fallback) {
  const bool out = args.get_truthy(name, fallback);
  args.erase(name);
  return out;
}

// A time index is formatted as a date and any other index uses its label text. Either way the
// result is cut to its first 10 characters, so a 16-character label keeps 10. benchmark_table uses
// this for the first and last rows to bound the fetch.
std::string index_label10(const Frame& df, std::size_t row) {
  const Index& index = df.index();
  std::string label = index.is_time() ? time::format_date(index.timestamp(row)) : index.label_text(row);
  if (label.size() > 10) label.resize(10);
  return label;
}

// A NaN in either argument gives NaN. std::max would instead return one argument or the other
// depending on order, so nan_max(NaN, 3) and nan_max(3, NaN) both give NaN here; stop_price relies
// on this to carry a missing value through to the stop.
double nan_max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  return a > b ? a : b;
}

// The mirror of nan_max: any NaN argument yields NaN rather than the other value.
double nan_min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  return a < b ? a : b;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Engine 1
// ---------------------------------------------------------------------------------------
namespace {

using detail::entry;
using detail::number_or;

// Tables shorter than this get the NO_DATA signal before anything is read. The 60 rows also keep
// read_bar's reads at n-2 and n-3 in range.
constexpr std::size_t kTrendMinRows = 60;
// A benchmark shorter than this never holds a buy back.
constexpr std::size_t kBenchmarkMinRows = 20;
constexpr const char* kTrendId = "S1_TREND_BREAKOUT";
constexpr const char* kTrendName = "右侧趋势确认突破策略";

// A missing key reads as false, the same as a present but falsy value.
bool flag_of(const Value& map, std::string_view key) {
  const Value* v = entry(map, key);
  return v != nullptr && truthy(*v);
}

// The right-side state of the last bar as the engine reads it.
struct StateView {
  // These defaults stand whenever the state map lacks the key: no state reads as "NO_SETUP", and
  // the flags and levels read as false and 0.
  std::string state = "NO_SETUP";
  bool in_right_side = false;
  bool is_tradeable = false;
  double breakout_level = 0.0;
  double score = 0.0;
  // Points into the state map, so that map must outlive the view.
  const Value* weekly_sync_state = nullptr;  // absent: none
};

// A non-string state is turned to text with text_form. The presence of confidence_score, not its
// value, decides that it is read instead of state_score.
StateView read_state(const Value& s) {
  StateView v;
  if (const Value* st = entry(s, "state")) v.state = st->is_string() ? st->get<std::string>() : detail::text_form(*st);
  v.in_right_side = flag_of(s, "in_right_side");
  v.is_tradeable = flag_of(s, "is_tradeable");
  v.breakout_level = number_or(s, "breakout_level", 0.0);
  if (entry(s, "confidence_score") != nullptr)
    v.score = number_or(s, "confidence_score", 0.0);
  else
    v.score = number_or(s, "state_score", 0.0);
  v.weekly_sync_state = entry(s, "weekly_sync_state");
  return v;
}

// Only the exact string "WEEKLY_CONFLICT" counts; a missing or non-string value is no conflict.
bool is_weekly_conflict(const Value* weekly_sync_state) {
  return weekly_sync_state != nullptr && weekly_sync_state->is_string() &&
         weekly_sync_state->get_ref<const std::string&>() == "WEEKLY_CONFLICT";
}

// Scans backwards for the last non-NaN value. An empty or all-NaN span yields 0.0, which the
// engine treats as no level.
double last_present(std::span<const double> x) {
  for (auto it = x.rbegin(); it != x.rend(); ++it)
    if (!std::isnan(*it)) return *it;
  return 0.0;
}

// The last bar and the averages the decision reads.
struct Bar {
  double close, open, high, low, volume, prev_close;
  // ema20_two_before is EMA20 three rows from the end; entry_inputs compares it with the last
  // EMA20 to see whether EMA20 is rising.
  double ema20, ema20_two_before;
  double ema53, prev_ema53;
};

// Needs at least 3 rows. When the table is shorter than ema53_period, ema53 is 0.0, which switches
// off the EMA53 exit and makes life_line true. A negative period counts as 0 for that length test,
// and prev_ema53 is read either way.
Bar read_bar(const Frame& df, std::int64_t ema53_period, SeriesBook* book) {
  const std::size_t n = df.rows();
  const auto& close = df.values("close");
  Bar b{};
  b.close = close[n - 1];
  b.open = df.values("open")[n - 1];
  b.high = df.values("high")[n - 1];
  b.low = df.values("low")[n - 1];
  b.volume = df.values("volume")[n - 1];
  b.prev_close = close[n - 2];
  std::vector<double> own20, own53;
  const std::span<const double> ema20 = detail::close_ema(df, 20, book, own20);
  b.ema20 = ema20[n - 1];
  b.ema20_two_before = ema20[n - 3];
  const std::span<const double> ema53 = detail::close_ema(df, ema53_period, book, own53);
  b.ema53 = n >= static_cast<std::size_t>(std::max<std::int64_t>(ema53_period, 0)) ? ema53[n - 1] : 0.0;
  b.prev_ema53 = ema53[n - 2];
  return b;
}

// Exits, each replacing the reason of the one before.
void exit_tests(const StateView& s, const Bar& b, std::optional<double> pnl_max_pct, std::string& reason,
                bool& sell) {
  // The caller passes `sell` in false, and these tests only ever set it, never clear it.
  if (s.state == "FAILED") {
    reason = "结构失效(跌破前期筑底锚点)";
    sell = true;
  }
  if (b.ema53 > 0.0) {
    // The line counts as broken on a close more than 3% under EMA53, or on two consecutive closes
    // under their EMA53. With EMA53 at 100, a close of 96.5 exits at once; a close of 98 exits
    // only if the close before was also under the EMA53 before.
    const bool broken = b.close < 0.97 * b.ema53 || (b.close < b.ema53 && b.prev_close < b.prev_ema53);
    if (broken) {
      reason = "跌破 EMA53 趋势生命线(保守确认)";
      sell = true;
    }
  }
  // Applies only when pnl_max_pct was given, and compares it as a fraction: 0.15 and above
  // qualify.
  if (pnl_max_pct && *pnl_max_pct >= 0.15 && b.close < b.ema20) {
    reason = "浮盈>15%跌破EMA20快速锁利";
    sell = true;
  }
}

// A default Entry has no tier, no buy and no reason.
struct Entry {
  std::optional<std::string> tier;
  bool buy = false;
  std::string reason;  // empty: keep the exit reason
};

struct EntryInputs {
  bool is_vol_surge, is_clean_breakout, is_ema_aligned, life_line, relaxed_candle, rebound;
  double distance, tech_score, breakout_dist_max, pullback_dist_max;
};

// In RIGHT_CONFIRMED, a bar that passes the surge gate but fails the clean, aligned or life-line
// test returns no entry at all; it never falls through to the L2 test. Only bars that miss the
// surge gate reach L2.
Entry entry_decision(const StateView& s, const EntryInputs& in) {
  if (s.in_right_side && s.state == "RIGHT_CONFIRMED") {
    if (in.is_vol_surge && in.distance <= in.breakout_dist_max && in.tech_score >= 2.5 && s.is_tradeable) {
      if (in.is_clean_breakout && in.is_ema_aligned && in.life_line)
        return {"L3", true, "突破防守线且放量共振(均线顺势加固)"};
      return {};
    }
    // L2 allows 5 points more distance than L3: with the default 0.15, a distance of 0.18 can
    // still qualify. It also accepts the relaxed candle in place of the clean one.
    if (in.distance <= in.breakout_dist_max + 0.05 && in.life_line && in.is_ema_aligned && s.is_tradeable &&
        (in.is_clean_breakout || in.relaxed_candle))
      return {"L2", true, "突破防守线 (量能或得分偏弱)"};
    return {};
  }
  // The pullback buy is blocked only by an explicit weekly conflict; is_tradeable is not consulted
  // here.
  if (s.in_right_side && s.state == "RIGHT_ACTIVE") {
    if (in.tech_score >= 2.0 && in.distance <= in.pullback_dist_max && in.rebound && in.life_line &&
        !is_weekly_conflict(s.weekly_sync_state))
      return {"L3", true, "右侧趋势缩量回踩企稳(黄金二买)"};
    return {};
  }
  // CANDIDATE needs no right-side flag. It yields tier L1 without a buy and with an empty reason,
  // so any exit reason stands.
  if (s.state == "CANDIDATE") return {"L1", false, ""};
  return {};
}

// Returns the last value of safe_ema over the close series.
double last_ema(const Series& close, std::int64_t period) {
  return weekly_tide::detail::safe_ema(close, period).iloc(-1);
}

// The annual vetoes: a rejection's state and reason, or nullopt.
std::optional<std::pair<std::string, std::string>> annual_veto(const Frame& df, double close,
                                                               std::int64_t annual_period, SeriesBook* book) {
  std::vector<double> own;
  const double annual = detail::close_ema(df, annual_period, book, own).back();
  // With fewer than 120 rows, ema120 is the close itself. Then annual > ema120 implies close <
  // annual, which the first veto already returns, so the bear-alignment veto can only fire with
  // 120 rows or more.
  const double ema120 = df.rows() >= 120 ? detail::close_ema(df, 120, book, own).back() : close;
  const std::string period = std::to_string(annual_period);
  // The annual veto is checked first. For example, with a close of 9.5 and an annual EMA of 10,
  // the result is REJECTED_BY_ANNUAL_MA, whatever EMA120 is.
  if (close < annual)
    return std::pair{std::string("REJECTED_BY_ANNUAL_MA"), "年线压制拦截(现价低于EMA" + period + "生命线)"};
  // Rejects when the annual EMA sits above EMA120; both values are written into the reason with 3
  // decimals.
  if (annual > ema120)
    return std::pair{std::string("REJECTED_BY_BEAR_MA_ALIGNMENT"),
                     "宏观死叉压制拦截(半年线EMA120=" + fixed(ema120, 3) + " < 年线EMA" + period + "=" +
                         fixed(annual, 3) + ")"};
  return std::nullopt;
}

// The benchmark table: market_df when named (a null one included), else market_index_df;
// fetched for "510300" over the table's dates when none is given and auto_fetch_market is
// set. Every error of the fetch leaves no benchmark.
NamedArgs::Table benchmark_table(const Frame& df, const NamedArgs& options) {
  NamedArgs::Table bench = detail::engine_market_table(options);
  // The fetch runs only when no table came with the options, and auto_fetch_market defaults to
  // off.
  if (bench == nullptr && options.get_truthy("auto_fetch_market", false)) {
    try {
      auto fetched = qfeed::get_any_ohlc("510300", detail::index_label10(df, 0),
                                         detail::index_label10(df, df.rows() - 1));
      // An empty fetch result leaves no benchmark, the same as a failed one.
      if (fetched) bench = std::make_shared<const Frame>(std::move(*fetched));
    } catch (...) {
      bench = nullptr;
    }
  }
  return bench;
}

bool market_holds_back(const Frame* bench) {
  if (bench == nullptr || bench->rows() < kBenchmarkMinRows) return false;
  const Series close = bench->col("close");
  const double last = close.values().back();
  return last < 0.985 * last_ema(close, 20);
}

struct Stop {
  double stop, rr;
};

// For a buy, the structural stop is just under the bar's low, raised to the support when the
// support lies between that and the close. The stop is then kept between 93% and 97.5% of the
// close. Example: close 10, low 9.8, support 9.9 gives a structural stop of 9.9, and min(9.75,
// max(9.3, 9.9)) = 9.75.
Stop stop_price(bool buy, const Bar& b, double support) {
  double stop;
  if (buy) {
    double structural = b.low * 0.995;
    if (support > 0.0 && support < b.close && support > b.low * 0.995) structural = support;
    stop = detail::nan_min(0.975 * b.close, detail::nan_max(0.93 * b.close, structural));
  } else {
    // Without a buy, the stop is the higher of 93% of the close and 98% of EMA53. A support lifts
    // it only when that support sits more than 4% under the close.
    stop = detail::nan_max(0.93 * b.close, 0.98 * b.ema53);
    if (support > 0.0 && support < 0.96 * b.close && support > stop) stop = support;
  }
  // Risk is floored at 0.0001, so a stop at or above the close cannot divide by zero or flip the
  // sign. The ratio prices a 15% reward against that risk: in the example above, 1.5 / 0.25 =
  // 6.00, rounded half-even to 2 decimals.
  const double risk = detail::nan_max(b.close - stop, 0.0001);
  return {stop, round_half_even(0.15 * b.close / risk, 2)};
}

// The short-table result: support 0.0 in the extras, and every field not named keeps the signal's
// defaults.
TrendBreakoutSignal no_data(const std::string& symbol, const std::string& date) {
  const Value extras = {{"support", 0.0}};
  return TrendBreakoutSignal({.strategy_id = kTrendId,
                              .strategy_name = kTrendName,
                              .reason = "数据不足 (<60根K线)",
                              .state = "NO_DATA",
                              .symbol = symbol,
                              .date = date},
                             &extras);
}

// The arguments the engine takes out of the options; the rest go on to the checks.
struct TrendArgs {
  // Null when state_res is absent or null; the engine then detects its own state.
  const Value* state = nullptr;  // the caller's own map, read in place
  std::optional<double> support;
  std::optional<std::string> symbol;
  std::optional<double> tech_score, pnl_max_pct;
};

// `args` are the caller's, alive through the call: the state map is read where it lies.
TrendArgs take_trend_args(const NamedArgs& args, NamedArgs& options) {
  // state_res is read from `args`, not from the copied `options`, so the pointer stays valid for
  // the whole call. A value that is neither null nor a map throws TypeError.
  TrendArgs a;
  if (const Value* v = args.find("state_res"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) throw TypeError("state_res must be a map or None, got " + std::string(type_name(*v)));
    a.state = v;
  }
  // Erased even when it was absent or null, so state_res never reaches the checks.
  options.erase("state_res");
  a.support = detail::take_optional_real(options, "current_support");
  a.symbol = detail::take_optional_text(options, "symbol");
  a.tech_score = detail::take_optional_real(options, "tech_score");
  a.pnl_max_pct = detail::take_optional_real(options, "pnl_max_pct");
  return a;
}

struct SupportLevels {
  double support = 0.0, resistance = 0.0;
};

// The given support, or the last present support and resistance of the table.
SupportLevels support_levels(const Frame& df, std::optional<double> given) {
  // A given support is used as is, with resistance 0.0, and skips the level calculation.
  if (given) return {*given, 0.0};
  const Frame levels = _basis::calculate_support_resistance(df);
  return {last_present(levels.values("support")), last_present(levels.values("resistance"))};
}

// What the entry ladder reads of the last bar, the state and the options.
EntryInputs entry_inputs(const Frame& df, const StateView& s, const Bar& b, double support,
                         std::optional<double> tech_arg, const NamedArgs& options) {
  // vol_ma20 is the last value of the 20-bar simple average of volume; vol_surge_mult defaults to
  // 1.5 times that average.
  const double vol_ma20 = weekly_tide::detail::safe_sma(df.col("volume"), 20).iloc(-1);
  const double vol_surge_mult = options.get_real("vol_surge_mult", 1.5);

  // Distance above the breakout level, else above the support.
  double distance = 0.0;
  // Example: a breakout level of 10 and a close of 10.8 give a distance of 0.08. With neither a
  // breakout level nor a support, the distance stays 0.
  if (s.breakout_level > 0.0)
    distance = (b.close - s.breakout_level) / s.breakout_level;
  else if (support > 0.0)
    distance = (b.close - support) / support;

  double tech_score = 0.0;
  // An explicit tech_score wins. Otherwise the state's score is divided by 10, so a score of 30
  // becomes 3.0 and clears the 2.5 L3 threshold; a score of 0 or less leaves 0.
  if (tech_arg)
    tech_score = *tech_arg;
  else if (s.score > 0.0)
    tech_score = s.score / 10.0;

  const double range = b.high - b.low;
  const double upper_shadow = b.high - std::max(b.open, b.close);
  EntryInputs in{};
  in.is_vol_surge = b.volume >= vol_surge_mult * vol_ma20;
  // A bar with no range (high equal to low) counts as a clean and a relaxed candle, which also
  // avoids dividing by zero.
  in.is_clean_breakout = range > 0.0 ? upper_shadow / range <= 0.5 : true;
  // Aligned when EMA20 is no more than 2% under EMA53, or when EMA20 rose over the last two bars.
  in.is_ema_aligned = b.ema20 >= 0.98 * b.ema53 || b.ema20 > b.ema20_two_before;
  // True when ema53 is 0, which read_bar sets on a table shorter than the EMA53 period.
  in.life_line = b.ema53 > 0.0 ? b.close >= 0.98 * b.ema53 : true;
  in.relaxed_candle = range > 0.0 ? (upper_shadow / range <= 0.55 && b.close > b.open) : true;
  in.rebound = b.close > b.open && b.close > b.prev_close;
  in.distance = distance;
  in.tech_score = tech_score;
  in.breakout_dist_max = options.get_real("breakout_dist_max", 0.15);
  in.pullback_dist_max = options.get_real("pullback_dist_max", 0.08);
  return in;
}

// The engine's verdict as the vetoes move it.
struct Outcome {
  Entry entry;
  std::string state;
  std::string reason;
  bool vezo_vetoed = false;  // the vezo veto turned a buy off

  // Clears the buy and the tier; the sell flag lives outside Outcome and is untouched.
  void reject(std::string new_state, std::string new_reason) {
    state = std::move(new_state);
    reason = std::move(new_reason);
    entry.buy = false;
    entry.tier.reset();
  }
};

// The vetoes a buy must pass, in order: the annual averages, the bearish candles and the
// sentiment gauge, the market's trend. Returns the gauge's details (empty without a buy).
Value apply_vetoes(const Frame& df, const NamedArgs& options, const std::optional<std::string>& symbol_arg,
                   double close, Outcome& out, detail::VezoTableReadings* shared) {
  // All three filters are on unless turned off, and the annual period defaults to 250.
  const bool enable_bearish = options.get_truthy("enable_bearish_rejection", true);
  const bool enable_market = options.get_truthy("enable_market_filter", true);
  const bool enable_annual = options.get_truthy("enable_annual_filter", true);
  const std::int64_t annual_period = options.get_int("annual_period", 250);

  // The annual veto runs only when the table has at least annual_period rows; a negative period
  // counts as 0, so every table passes that length test.
  if (out.entry.buy && enable_annual && df.rows() >= static_cast<std::size_t>(std::max<std::int64_t>(annual_period, 0)))
    if (auto veto = annual_veto(df, close, annual_period, detail::series_book(shared)))
      out.reject(veto->first, veto->second);

  Value vezo_details = Value::object();
  if (out.entry.buy) {
    // The gauge runs only for a buy that survived the annual veto. Its details are kept even when
    // the bearish veto wins.
    const VezoCheck vezo = detail::check_vezo_rejection(df, "trend", symbol_arg, nullptr, options, shared);
    if (vezo.details) vezo_details = *vezo.details;
    // bearish_rejection is evaluated only when the filter is on. A bearish rejection takes
    // priority: the state becomes REJECTED_BY_BEARISH with an empty reason, and vezo_vetoed stays
    // false even when the gauge also rejected.
    const bool bearish = enable_bearish && detail::bearish_rejection(df).rejected;
    if (bearish) {
      out.reject("REJECTED_BY_BEARISH", "");
    } else if (vezo.rejected) {
      out.reject("REJECTED_BY_VEZO_GAUGE", "韭菜指数拦截: " + vezo.reason);
      out.vezo_vetoed = true;
    }
  }

  const NamedArgs::Table bench = benchmark_table(df, options);
  // The market veto is last, so WAITING_MARKET_TREND only replaces a buy that every earlier veto
  // let through.
  if (enable_market && out.entry.buy && market_holds_back(bench.get())) out.reject("WAITING_MARKET_TREND", "");
  return vezo_details;
}

// The details map: the levels, the weekly inception and the daily strike trigger.
Value details_of(const Value& state_map, const StateView& s, const Bar& b, const SupportLevels& levels,
                 const EntryInputs& in, const Outcome& out, const Stop& stop, Value vezo_details) {
  // True when a confirmed right-side state was refused as untradeable and the weekly state is a
  // conflict.
  const bool weekly_conflict_rejected =
      s.in_right_side && s.state == "RIGHT_CONFIRMED" && !s.is_tradeable && is_weekly_conflict(s.weekly_sync_state);
  const Value* wss = s.weekly_sync_state;
  const Value* weekly_reasons = entry(state_map, "weekly_reasons");
  MapBuilder inception(6);
  // A missing weekly state is reported as WEEKLY_BOTTOM_NEUTRAL and missing weekly reasons as an
  // empty array; the weekly figures default to 0.
  inception.add("weekly_sync_state", wss ? *wss : Value("WEEKLY_BOTTOM_NEUTRAL"))
      .add("weekly_close", number_or(state_map, "weekly_close", 0.0))
      .add("weekly_ema10", number_or(state_map, "weekly_ema10", 0.0))
      .add("weekly_partial_week_veto", flag_of(state_map, "weekly_partial_week_veto"))
      .add("weekly_conflict_rejected", weekly_conflict_rejected)
      .add("weekly_reasons", weekly_reasons ? *weekly_reasons : Value::array());
  MapBuilder trigger(6);
  // The tier is null without an entry, and the stop is rounded to 4 decimals, the same as the
  // signal's stop_loss.
  trigger.add("signal_tier", out.entry.tier ? Value(*out.entry.tier) : Value(nullptr))
      .add("reason", out.reason)
      .add("is_clean_breakout", in.is_clean_breakout)
      .add("is_ema_aligned", in.is_ema_aligned)
      .add("tactical_stop_loss", round_half_even(stop.stop, 4))
      .add("risk_reward_ratio", stop.rr);
  MapBuilder d(12);
  d.add("current_support", levels.support)
      .add("current_resistance", levels.resistance)
      .add("ema20", b.ema20)
      .add("ema53", b.ema53)
      .add("tech_score", in.tech_score)
      .add("distance", in.distance)
      .add("is_vol_surge", in.is_vol_surge)
      .add("in_right_side", s.in_right_side)
      .add("is_tradeable", s.is_tradeable)
      .add("macro_weekly_inception", inception.take())
      .add("daily_strike_trigger", trigger.take())
      .add("vezo_filter", std::move(vezo_details));
  return d.take();
}

}  // namespace

// Wraps the table as DatedBars named "bars". When dated_benchmark returns arguments, those are
// used instead of the caller's. No shared gauge readings are passed.
TrendBreakoutSignal get_trend_breakout_signal(const Frame& df, const NamedArgs& args) {
  const DatedBars bars(df, "bars");
  const std::optional<NamedArgs> dated = detail::dated_benchmark(args);
  return detail::trend_breakout_signal(bars, dated ? *dated : args, nullptr);
}

TrendBreakoutSignal detail::trend_breakout_signal(const Frame& df, const NamedArgs& args, VezoTableReadings* shared) {
  // A copy, so taking arguments out never touches the caller's; the state map is still read from
  // `args` itself.
  NamedArgs options = args;
  const TrendArgs a = take_trend_args(args, options);
  // A missing or empty symbol reports as "TARGET", but the gauge check receives the symbol
  // argument as given.
  const std::string symbol = a.symbol && !a.symbol->empty() ? *a.symbol : "TARGET";
  const std::string date = _extract_date_str(df);
  // A short table returns before any state detection or option checks.
  if (df.rows() < kTrendMinRows) return no_data(symbol, date);

  std::optional<Value> own_state;
  // The engine runs its own state detection only when none was passed; weekly_mode defaults to
  // "balanced".
  if (a.state == nullptr)
    own_state = _basis::detect_right_side_state(df, {.weekly_mode = options.get_text("weekly_mode", "balanced")});
  const Value& state_map = a.state != nullptr ? *a.state : *own_state;
  if (!state_map.is_object()) throw TypeError("the right-side state must be a map");
  const StateView s = read_state(state_map);
  const Bar b = read_bar(df, options.get_int("ema53_period", 53), detail::series_book(shared));

  Outcome out;
  bool sell = false;
  // Exits run before entries. An exit's reason stands unless the entry ladder supplies a reason of
  // its own.
  exit_tests(s, b, a.pnl_max_pct, out.reason, sell);
  const SupportLevels levels = support_levels(df, a.support);
  const EntryInputs in = entry_inputs(df, s, b, levels.support, a.tech_score, options);
  out.entry = entry_decision(s, in);
  out.state = s.state;
  if (!out.entry.reason.empty()) out.reason = out.entry.reason;
  // The vetoes may overwrite the state and reason and cancel the buy.
  Value vezo_details = apply_vetoes(df, options, a.symbol, b.close, out, shared);

  // The stop uses the buy flag after the vetoes, so a vetoed buy gets the non-buy stop.
  const Stop stop = stop_price(out.entry.buy, b, levels.support);
  Value details = details_of(state_map, s, b, levels, in, out, stop, std::move(vezo_details));
  const Value extras = MapBuilder(1).add("support", levels.support).take();
  // take_profit is always 0.0, and the support travels in the extras map.
  TrendBreakoutSignal event({.strategy_id = kTrendId,
                             .strategy_name = kTrendName,
                             .buy_signal = out.entry.buy,
                             .sell_signal = sell,
                             .signal_tier = out.entry.tier,
                             .stop_loss = round_half_even(stop.stop, 4),
                             .take_profit = 0.0,
                             .reason = out.reason,
                             .state = out.state,
                             .symbol = symbol,
                             .date = date,
                             .vezo_vetoed_buy = out.vezo_vetoed},
                            &extras);
  // The details map is moved into the signal after construction.
  detail::move_details_in(event, std::move(details));
  return event;
}

}  // namespace velora::signal_engines
