// The right-side state, adaptive trend, weekly tide and oversold basing.
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "date_cases.hpp"
#include "velora/_basis.hpp"
#include "velora/adaptrend.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::date_cases {
namespace {

namespace ad = adaptrend;
namespace wt = weekly_tide;
namespace ob = oversold_basing;

// 510300 on days where each reading says something in order: a confirmed right side, a
// range breakout, heavy volume without a rise, a bearish reversal.
Frame right_side() { return sample_bars("sh.510300", 250, "2021-05-25"); }
// Ends on the same day as engulfing() below, so both makers give the same 250 bars of 510300; the
// cases that use each differ only in the function they call on those bars.
Frame range_breakout() { return sample_bars("sh.510300", 250, "2020-12-03"); }
Frame heavy_volume() { return sample_bars("sh.510300", 250, "2020-12-09"); }
// Shared by the detect_candle_patterns and confirm_bearish_reversal cases; the latter passes -1 as
// its second argument.
Frame bearish_reversal() { return sample_bars("sh.510300", 250, "2020-12-11"); }
// A top divergence of the MACD histogram, and a trend buy of the adaptive system.
Frame top_divergence() { return sample_bars("sh.510300", 260, "2020-01-02"); }
// Used by the adaptive strategy, multi-timeframe and plot cases, and also feeds the weekly table
// that one multi-timeframe case builds with _completed_weekly.
Frame adaptive_trend() { return sample_bars("sh.510300", 260, "2022-07-06"); }
// Two and a half years up to mid-2025: weeks enough for the weekly tide.
Frame tide_days() { return sample_bars("sh.510300", 600, "2025-06-30"); }
// The spring 2020 sell-off: oversold and waiting for the daily turn; a bottom divergence in
// July 2021; a bullish engulfing in December 2020.
Frame sell_off() { return sample_bars("sh.510300", 450, "2020-03-23"); }
// Read by the basing module's detect_macd_divergence with 30 as its second argument.
Frame bottom_divergence() { return sample_bars("sh.510300", 250, "2021-07-26"); }
// Read by detect_talib_bottom_patterns with 3 as its second argument.
Frame engulfing() { return sample_bars("sh.510300", 250, "2020-12-03"); }

// The CSI 300 index up to the day a table ends.
Frame market_until(const Frame& bars) {
  // Asks sample_bars for as many index rows as the table has, ending on the table's last timestamp
  // formatted by time::format_date. For example, right_side() has 250 rows ending 2021-05-25, so
  // the market table asks for 250 rows of sh.000300 ending that day.
  return sample_bars("sh.000300", bars.rows(), time::format_date(bars.index().timestamp(bars.rows() - 1)));
}


// Several series of one index as one table's text.
std::string columns_text(std::initializer_list<std::pair<const char*, const Series*>> columns) {
  // The list must not be empty, because the first entry is dereferenced to take the index. Every
  // caller passes the parts of a single result.
  Frame f(columns.begin()->second->index());
  // Columns are set in the order listed, under the names given, so the caller's list fixes the
  // labels in the text.
  for (const auto& [name, s] : columns) f.set(name, *s);
  return text(f);
}

// One line per bar, with six comma-separated fields. The three enums go through _basis::to_string,
// so the text holds their names rather than numbers.
std::string side_bars_text(const std::vector<_basis::SideBar>& bars) {
  std::string out;
  // An empty vector of bars gives an empty string.
  for (const auto& b : bars)
    out += std::string(_basis::to_string(b.state)) + "," + std::string(_basis::to_string(b.right_state)) + "," +
           text(b.confidence_score) + "," + text(b.breakout_level) + "," + text(b.invalidation_level) + "," +
           std::string(_basis::to_string(b.weekly_sync)) + "\n";
  return out;
}

// Daily returns of three funds on the dates of the first (the others read by position).
// 510300 and 512480 moved together early in 2024 and apart at its end.
Frame returns_table() {
  // All three funds ask for 250 rows ending on the same day, so their return vectors have equal
  // length. Each return is set by row position onto the first fund's index, so a fund trading on
  // other days would be placed by row, not by date.
  const Frame a = sample_bars("sh.510300", 250, "2024-12-31");
  Frame r(a.index());
  for (const char* symbol : {"sh.510300", "sh.512480", "sh.518880"}) {
    const Frame bars = sample_bars(symbol, 250, "2024-12-31");
    const auto c = bars.values("close");
    // Row 0 stays 0.0 because it has no earlier close to compare with.
    std::vector<double> v(c.size(), 0.0);
    // A simple return from one close to the next. For example, closes of 4.00 then 4.10 give 4.10
    // / 4.00 - 1 = 0.025.
    for (std::size_t i = 1; i < c.size(); ++i) v[i] = c[i] / c[i - 1] - 1.0;
    // substr(3) drops the "sh." prefix, so the columns are named 510300, 512480 and 518880. These
    // match the keys of the weight Value passed to filter_correlated_assets.
    r.set(std::string(symbol).substr(3), std::move(v));
  }
  return r;
}

// Joins the number, the dumped Value and each reason with ':'. With no reasons, only the first two
// parts appear.
std::string triple_text(const std::tuple<double, Value, std::vector<std::string>>& t) {
  std::string out = text(std::get<0>(t)) + ":" + std::get<1>(t).dump();
  for (const auto& r : std::get<2>(t)) out += ":" + r;
  return out;
}

// One dumped Value per line, in the order the batch returns them.
std::string rows_text(const std::vector<Value>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.dump() + "\n";
  return out;
}

// The weekly tide batch: the varied table as the first job's bars or benchmark, or the batch's.
std::vector<Value> tide_batch(const Frame* job_df, const Frame* job_market, const Frame* batch_market) {
  // Two jobs. Job 0 is 510300 and takes whichever table the case varies; job 1 is 512480 and stays
  // fixed, so a change in the output of job 0 can be told apart from job 1.
  std::vector<wt::WeeklyTideJob> jobs(2);
  jobs[0].df = shared(job_df ? *job_df : tide_days());
  jobs[0].symbol = "510300";
  // Left unset when no per-job market is given, so only the "a job's market_context_df" case
  // attaches one. Job 1 never gets its own.
  if (job_market) jobs[0].market_context_df = shared(*job_market);
  // Same length and end date as tide_days(), so both jobs cover the same span.
  jobs[1].df = shared(sample_bars("sh.512480", 600, "2025-06-30"));
  jobs[1].symbol = "512480";
  return wt::evaluate_weekly_tides(jobs, {.market_context_df = shared(batch_market ? *batch_market
                                                                                   : market_until(tide_days()))});
}

// The asset type is always "etf". A weekly table is attached only when given; otherwise the daily
// table is the only input.
std::string oversold_text(const Frame& daily, const Frame* weekly) {
  ob::OversoldOptions o{.asset_type = "etf"};
  if (weekly) o.df_weekly = shared(*weekly);
  return ob::check_oversold_stabilized(daily, o).dump();
}

}  // namespace

// Each case names a module, a function and the argument it varies, then gives a maker for that
// argument's table and a function that turns the call on the handed table into text. Every other
// input is rebuilt fresh inside that function, so only one argument differs per case.
std::vector<DateCase> trend_cases() {
  // Module names reused by the cases below; each must match the module whose function a case
  // calls.
  const std::string basis = "_basis", adapt = "adaptrend", tide = "weekly_tide", basing = "oversold_basing";
  return {
      // ---- the right-side state and the core readings ----
      {basis, "_safe_ema", "series", right_side,
       [](const Frame& t) { return text(_basis::_safe_ema(column(t, "close"), 20)); }},
      {basis, "analyze_side_states", "df", right_side,
       [](const Frame& t) { return side_bars_text(_basis::analyze_side_states(t)); }},
      {basis, "detect_right_side_state", "df", right_side,
       [](const Frame& t) { return _basis::detect_right_side_state(t).dump(); }},
      {basis, "detect_right_side_state_series", "df", right_side,
       [](const Frame& t) { return text(_basis::detect_right_side_state_series(t)); }},
      {basis, "detect_side_state", "df", right_side, [](const Frame& t) { return _basis::detect_side_state(t).dump(); }},
      {basis, "calculate_support_resistance", "df", right_side,
       [](const Frame& t) { return text(_basis::calculate_support_resistance(t)); }},
      {basis, "calculate_obv", "df", right_side, [](const Frame& t) { return text(_basis::calculate_obv(t)); }},
      {basis, "detect_volume_status", "df", heavy_volume,
       [](const Frame& t) { return _basis::detect_volume_status(t).dump(); }},
      {basis, "detect_candle_patterns", "rows", bearish_reversal,
       [](const Frame& t) { return text(_basis::detect_candle_patterns(t)); }},
      {basis, "confirm_bearish_reversal", "df", bearish_reversal,
       [](const Frame& t) { return _basis::PatternConfirmation::confirm_bearish_reversal(t, -1).dump(); }},
      {basis, "get_recent_bullish_patterns", "df", range_breakout,
       [](const Frame& t) { return _basis::get_recent_bullish_patterns(t).dump(); }},
      {basis, "pre_screen_and_scan", "df", right_side,
       [](const Frame& t) {
         // The market table is rebuilt from right_side() itself, so this case varies only df while
         // the context stays aligned to the same end date.
         return _basis::pre_screen_and_scan(t, {.symbol = "510300", .market_context_df = shared(market_until(right_side()))})
             .dump();
       }},
      {basis, "pre_screen_and_scan", "market_context_df", [] { return market_until(right_side()); },
       [](const Frame& m) {
         // The mirror case: right_side() is rebuilt fresh and only the market context comes from
         // the handed table.
         return _basis::pre_screen_and_scan(right_side(), {.symbol = "510300", .market_context_df = shared(m)}).dump();
       }},

      // ---- the adaptive trend ----
      {adapt, "calculate_er", "close", top_divergence, [](const Frame& t) { return text(ad::calculate_er(column(t, "close"))); }},
      {adapt, "calculate_kama", "close", top_divergence,
       [](const Frame& t) { return text(ad::calculate_kama(column(t, "close"))); }},
      {adapt, "calculate_keltner_channels", "high, low, close", top_divergence,
       [](const Frame& t) {
         // The three bands of one Keltner result, written middle, upper, lower through
         // columns_text.
         const auto k = ad::calculate_keltner_channels(column(t, "high"), column(t, "low"), column(t, "close"));
         return columns_text({{"middle", &k.middle}, {"upper", &k.upper}, {"lower", &k.lower}});
       }},
      {adapt, "calculate_chandelier_exit", "high, low, close", top_divergence,
       [](const Frame& t) {
         return text(ad::calculate_chandelier_exit(column(t, "high"), column(t, "low"), column(t, "close")));
       }},
      {adapt, "calculate_kama_disparity", "close, high, low", top_divergence,
       [](const Frame& t) {
         return text(ad::calculate_kama_disparity(column(t, "close"), column(t, "high"), column(t, "low")));
       }},
      {adapt, "calculate_donchian_channels", "high, low", top_divergence,
       [](const Frame& t) {
         // Donchian parts are listed upper, lower, middle, which is the column order the text
         // shows.
         const auto d = ad::calculate_donchian_channels(column(t, "high"), column(t, "low"));
         return columns_text({{"upper", &d.upper}, {"lower", &d.lower}, {"middle", &d.middle}});
       }},
      {adapt, "get_keltner_grid_bounds", "df", top_divergence,
       [](const Frame& t) {
         // The grid bounds are written as three comma-separated numbers in the order lower, upper,
         // middle.
         const ad::GridBounds g = ad::get_keltner_grid_bounds(t);
         return text(g.lower) + "," + text(g.upper) + "," + text(g.middle);
       }},
      {adapt, "detect_macd_divergence", "close, high, low", top_divergence,
       [](const Frame& t) {
         return ad::detect_macd_divergence(column(t, "close"), column(t, "high"), column(t, "low")).to_map().dump();
       }},
      {adapt, "calculate_adaptive_rsi", "close", top_divergence,
       [](const Frame& t) { return text(ad::calculate_adaptive_rsi(column(t, "close"))); }},
      {adapt, "calculate_adaptive_macd", "close", top_divergence,
       [](const Frame& t) {
         // The MACD line, signal and histogram of one result, written in that order.
         const auto m = ad::calculate_adaptive_macd(column(t, "close"));
         return columns_text({{"macd", &m.macd}, {"signal", &m.signal}, {"hist", &m.hist}});
       }},
      {adapt, "evaluate_adaptrend_strategy", "df", adaptive_trend,
       [](const Frame& t) { return ad::evaluate_adaptrend_strategy(t, {.symbol = "510300"}).fields().dump(); }},
      {adapt, "evaluate_adaptrend_multitimeframe", "daily_df", adaptive_trend,
       [](const Frame& t) { return ad::evaluate_adaptrend_multitimeframe(t, {.symbol = "510300"}).dump(); }},
      {adapt, "evaluate_adaptrend_multitimeframe", "weekly_df",
       [] { return wt::_completed_weekly(adaptive_trend(), true); },
       [](const Frame& w) {
         // Passes explicitly the weekly table that the maker derives with
         // _completed_weekly(adaptive_trend(), true), so this case varies only weekly_df.
         return ad::evaluate_adaptrend_multitimeframe(adaptive_trend(), {.weekly_df = shared(w), .symbol = "510300"})
             .dump();
       }},
      // Over the last 60 rows the two equity funds part and both are kept; over the first 60
      // they would not.
      {adapt, "filter_correlated_assets", "returns_df", returns_table,
       [](const Frame& r) {
         std::string out;
         // Weights keyed by the column names made in returns_table, with a correlation threshold
         // of 0.5.
         for (const auto& s : ad::filter_correlated_assets(r, Value{{"510300", 1}, {"512480", 2}, {"518880", 0.5}},
                                                           {.threshold = 0.5}))
           out += s + ",";
         // Each kept name is followed by a comma, so an empty result gives an empty string.
         return out;
       }},
      {adapt, "plot_adaptrend_system", "df", adaptive_trend,
       [](const Frame& t) { return text(ad::plot_adaptrend_system(t, {.symbol = "510300"}).series()); }},

      // ---- the weekly tide ----
      {tide, "_safe_ema", "series", tide_days, [](const Frame& t) { return text(wt::_safe_ema(column(t, "close"), 20)); }},
      {tide, "_safe_sma", "series", tide_days, [](const Frame& t) { return text(wt::_safe_sma(column(t, "volume"), 20)); }},
      {tide, "_rsi", "close", tide_days, [](const Frame& t) { return text(wt::_rsi(column(t, "close"), 14)); }},
      {tide, "_safe_macd", "weekly", tide_days,
       [](const Frame& t) {
         // _safe_macd returns three series, unpacked here and written as line, signal and hist.
         const auto [line, signal, hist] = wt::_safe_macd(t);
         return columns_text({{"line", &line}, {"signal", &signal}, {"hist", &hist}});
       }},
      {tide, "_atr", "weekly", tide_days, [](const Frame& t) { return text(wt::_atr(t, 14)); }},
      {tide, "_adx", "weekly", tide_days, [](const Frame& t) { return text(wt::_adx(t, 14)); }},
      // Put in order here: rows sorted, the last row of a repeated date kept.
      {tide, "_prepare_daily", "df", tide_days, [](const Frame& t) { return text(wt::_prepare_daily(t, "2025-06-20")); }},
      {tide, "_completed_weekly", "daily", tide_days,
       [](const Frame& t) {
         // Concatenates two calls: the default one, and one with false and a cut-off of
         // 2025-06-27. A change in either call shows up in this one case.
         return text(wt::_completed_weekly(t)) + text(wt::_completed_weekly(t, false, time::parse_date("2025-06-27")));
       }},
      {tide, "_daily_trigger", "daily", tide_days, [](const Frame& t) { return triple_text(wt::_daily_trigger(t, false)); }},
      {tide, "_relative_strength", "daily", tide_days,
       [](const Frame& t) {
         // The benchmark is rebuilt from tide_days(), so only the daily table varies. The third
         // argument is passed as std::nullopt.
         const Frame market = market_until(tide_days());
         return triple_text(wt::_relative_strength(t, &market, std::nullopt));
       }},
      {tide, "_relative_strength", "benchmark", [] { return market_until(tide_days()); },
       [](const Frame& m) { return triple_text(wt::_relative_strength(tide_days(), &m, std::nullopt)); }},
      {tide, "evaluate_weekly_tide", "df", tide_days,
       [](const Frame& t) {
         // The market context is built fresh from tide_days(), so this case varies only df.
         return wt::evaluate_weekly_tide(t, {.symbol = "510300", .market_context_df = shared(market_until(tide_days()))})
             .dump();
       }},
      {tide, "evaluate_weekly_tide", "market_context_df", [] { return market_until(tide_days()); },
       [](const Frame& m) {
         // Only the market context comes from the handed table; the daily bars are rebuilt fresh.
         return wt::evaluate_weekly_tide(tide_days(), {.symbol = "510300", .market_context_df = shared(m)}).dump();
       }},
      {tide, "evaluate_weekly_tides", "a job's df", tide_days,
       [](const Frame& t) { return rows_text(tide_batch(&t, nullptr, nullptr)); }},
      {tide, "evaluate_weekly_tides", "a job's market_context_df", [] { return market_until(tide_days()); },
       [](const Frame& m) { return rows_text(tide_batch(nullptr, &m, nullptr)); }},
      {tide, "evaluate_weekly_tides", "market_context_df", [] { return market_until(tide_days()); },
       [](const Frame& m) { return rows_text(tide_batch(nullptr, nullptr, &m)); }},

      // ---- oversold basing ----
      // Daily input is put in order here; a given weekly table is taken as it comes.
      {basing, "check_oversold_stabilized", "df_daily", sell_off, [](const Frame& t) { return oversold_text(t, nullptr); }},
      {basing, "check_oversold_stabilized", "df_weekly", [] { return wt::_completed_weekly(sell_off(), true); },
       [](const Frame& w) { return oversold_text(sell_off(), &w); }},
      {basing, "detect_macd_divergence", "df", bottom_divergence,
       [](const Frame& t) { return text(ob::detect_macd_divergence(t, 30)); }},
      {basing, "detect_talib_bottom_patterns", "df", engulfing,
       [](const Frame& t) { return ob::detect_talib_bottom_patterns(t, 3).dump(); }},
  };
}

}  // namespace velora::date_cases
