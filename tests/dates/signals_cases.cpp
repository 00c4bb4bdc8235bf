// The signal engines and their simulation, batch signals, tactical setups, the A-share reversion.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "date_cases.hpp"
#include "date_order.hpp"
#include "velora/batch_signals.hpp"
#include "velora/cn_reversion.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines.hpp"
#include "velora/signal_engines/stop_out_test_history.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines_simulation.hpp"
#include "velora/tactical_setups.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::date_cases {
namespace {

using testing::on_row_numbers;

namespace se = signal_engines;
namespace ts = tactical_setups;

// 510300 on days where each engine, veto and detector says yes in order.
Frame bearish_bar() { return sample_bars("sh.510300", 250, "2019-09-05"); }
Frame weak_rebound() { return sample_bars("sh.510300", 250, "2021-02-26"); }
Frame shakeout_day() { return sample_bars("sh.510300", 250, "2022-04-01"); }
Frame trend_buy() { return sample_bars("sh.510300", 250, "2019-09-10"); }
Frame reversal_buy() { return sample_bars("sh.510300", 250, "2021-04-19"); }
Frame adaptrend_buy() { return sample_bars("sh.510300", 250, "2022-07-06"); }
Frame reversion_buy() { return sample_bars("sh.510300", 250, "2021-08-06"); }
Frame candle_day() { return sample_bars("sh.510300", 250, "2021-03-12"); }
Frame bottom_reversal() { return sample_bars("sh.510300", 250, "2020-04-14"); }
Frame ma_startup() { return sample_bars("sh.510300", 250, "2019-10-14"); }
Frame volume_breakout() { return sample_bars("sh.510300", 250, "2020-07-01"); }
Frame pullback() { return sample_bars("sh.510300", 250, "2019-09-19"); }
// A year and a half with the trend engine's buys of 2019 and 2020 in it.
Frame history() { return sample_bars("sh.510300", 400, "2020-12-31"); }
// 512880 up to mid-2021, where the market filter of the combined run keeps out a trade.
Frame filtered_history() { return sample_bars("sh.512880", 400, "2021-06-30"); }

// The CSI 300 index as the benchmark, up to the day a table ends.
Frame market_until(const Frame& bars, std::size_t rows) {
  return sample_bars("sh.000300", rows, time::format_date(bars.index().timestamp(bars.rows() - 1)));
}
// The index from just before a rally to each engine's buy: read newest first, the market
// would close under its average and keep the buy out.
Frame trend_market() { return market_until(trend_buy(), 170); }
Frame reversal_market() { return market_until(reversal_buy(), 260); }

// The vezo veto reads a pool file and an index of its own: left out where it is not the case.
NamedArgs quiet() { return NamedArgs().set("enable_vezo_filter", false); }
NamedArgs with_market(const Frame& market, const char* name = "market_df") {
  NamedArgs a = quiet();
  a.set_table(name, shared(market));
  return a;
}

std::string dump(const se::StrategySignalEvent& e) { return e.to_map().dump(); }

// The bars on row numbers with a date column; a table handed over so already stays as given.
Frame by_date_column(const Frame& t) { return t.index().is_time() ? on_row_numbers(t) : t; }

// The re-entry history comes from the bars in order, whatever table the engine is handed.
std::string shakeout_text(const Frame& t, const Series* ema20 = nullptr) {
  const auto s = se::get_shakeout_reentry_signal(t, signal_engines_testing::stop_out_history(shakeout_day(), "510300"), ema20);
  return s ? dump(*s) : std::string("none");
}

// The EMA20 series of the re-entry day, as the caller hands it over.
Frame ema20_table() {
  const Frame t = shakeout_day();
  Frame e(t.index());
  e.set("ema20", weekly_tide::_safe_ema(column(t, "close"), 20));
  return e;
}

std::string window_text(const std::shared_ptr<const Frame>& w) { return w ? text(*w) : std::string("none"); }

std::string simulation(const se::EngineSelector& engine, const Frame& df, SharedTable market = nullptr,
                       const char* symbol = "510300") {
  se::EngineSimulationOptions o;
  o.symbol = symbol;
  o.min_window = 60;
  o.market_df = std::move(market);
  o.start_date = "2019-06-01";
  return se::run_strategy_engine_simulation(engine, df, o, quiet()).to_map().dump();
}

std::string detector_text(const ts::DetectorResult& r) {
  std::string s = text(r.hit) + "," + text(r.entry_price) + "," + text(r.stop_loss);
  for (const auto& reason : r.reasons) s += "," + reason;
  return s;
}

std::string scan_text(const std::vector<ts::TacticalSetupSignal>& signals) {
  std::string s;
  for (const auto& sig : signals) {
    s += std::string(ts::to_string(sig.pattern_type)) + "," + sig.date + "," + sig.signal_tier + "," +
         text(sig.stop_loss) + "," + text(sig.score);
    for (const auto& reason : sig.reasons) s += "," + reason;
    s += "\n";
  }
  return s;
}

// The weeks of a daily table as the caller hands them over (the week in progress kept).
Frame weeks_of(const Frame& daily) { return weekly_tide::_completed_weekly(daily, true); }

std::string pattern_scan_text(const cn_reversion::PatternScan& s) {
  std::string out = text(s.bottom_weight);
  for (const auto* hits : {&s.bottom_hits, &s.top_severe_hits, &s.top_warning_hits}) {
    out += ";";
    for (const std::string& h : *hits) out += h + ",";
  }
  return out;
}

}  // namespace

std::vector<DateCase> signals_cases() {
  const std::string engines = "signal_engines", core = "signal_engines_core", sim = "signal_engines_simulation";
  const std::string tactical = "tactical_setups", reversion = "cn_reversion";
  return {
      // ---- the vetoes and the re-entry engine ----
      {engines, "_check_bearish_rejection", "df", bearish_bar,
       [](const Frame& t) {
         std::vector<std::string> reasons;
         const auto c = se::_check_bearish_rejection(t, &reasons);
         return text(c.rejected) + ":" + c.reason + ":" + std::to_string(reasons.size());
       }},
      // Below its EMA60 a score of 70 vetoes a trend buy; above it, it would not.
      {engines, "_check_vezo_rejection", "df", weak_rebound,
       [](const Frame& t) {
         const auto c = se::_check_vezo_rejection(t, "trend", std::string("510300"), nullptr,
                                                  NamedArgs().set("vezo_score", 70));
         return text(c.rejected) + ":" + c.reason + ":" + (c.details ? c.details->dump() : "");
       }},
      {engines, "get_shakeout_reentry_signal", "df", shakeout_day, [](const Frame& t) { return shakeout_text(t); }},
      {engines, "get_shakeout_reentry_signal", "ema20_series", ema20_table,
       [](const Frame& e) {
         const Series ema20 = column(e, "ema20");
         return shakeout_text(shakeout_day(), &ema20);
       }},

      // ---- the engines and the dispatcher ----
      {core, "get_trend_breakout_signal", "df", trend_buy,
       [](const Frame& t) { return dump(se::get_trend_breakout_signal(t, with_market(trend_market()))); }},
      {core, "get_trend_breakout_signal", "market_df", trend_market,
       [](const Frame& m) { return dump(se::get_trend_breakout_signal(trend_buy(), with_market(m))); }},
      {core, "get_trend_breakout_signal", "market_index_df", trend_market,
       [](const Frame& m) {
         return dump(se::get_trend_breakout_signal(trend_buy(), with_market(m, "market_index_df")));
       }},
      {core, "get_extreme_reversal_signal", "df", reversal_buy,
       [](const Frame& t) {
         return dump(se::get_extreme_reversal_signal(t, NamedArgs(quiet()).set("asset_type", "etf")));
       }},
      // A trigger on real bars carries a solid green candle, which passes the market gate
      // unread: the benchmark is only checked here.
      {core, "get_extreme_reversal_signal", "market_df", reversal_market,
       [](const Frame& m) {
         return dump(se::get_extreme_reversal_signal(reversal_buy(), NamedArgs(with_market(m)).set("asset_type", "etf")));
       }},
      {core, "get_oversold_stabilized_signal", "df", reversal_buy,
       [](const Frame& t) {
         return dump(se::get_oversold_stabilized_signal(t, NamedArgs(quiet()).set("asset_type", "etf")));
       }},
      {core, "get_adaptrend_trend_signal", "df", adaptrend_buy,
       [](const Frame& t) { return dump(se::get_adaptrend_trend_signal(t, quiet())); }},
      {core, "get_strategy_signal", "df", trend_buy,
       [](const Frame& t) {
         return dump(se::get_strategy_signal("engine1", t, "510300", with_market(trend_market())));
       }},
      // The reversion route reads its weeks by a date column where the index holds no dates.
      {core, "get_strategy_signal", "df (date column)", reversion_buy,
       [](const Frame& t) {
         return dump(se::get_strategy_signal("cn_reversion", by_date_column(t), "510300", quiet()));
       }},
      {core, "get_strategy_signal", "market_df", trend_market,
       [](const Frame& m) { return dump(se::get_strategy_signal("engine1", trend_buy(), "510300", with_market(m))); }},

      // ---- the engine simulation ----
      {sim, "_get_asof_market_window", "market_df", [] { return sample_bars("sh.000300", 60, "2024-06-28"); },
       [](const Frame& m) {
         return window_text(se::_get_asof_market_window(m, time::parse_date("2024-05-15"), 0)) + "\n" +
                window_text(se::_get_asof_market_window(m, std::string_view("2024-06-03"), 0));
       }},
      {sim, "run_strategy_engine_simulation", "df", history,
       [](const Frame& t) { return simulation("engine1", t, shared(market_until(history(), 400))); }},
      // The reversion family goes to its own simulation, which sorts the bars.
      {sim, "run_strategy_engine_simulation", "df (reversion)", history,
       [](const Frame& t) { return simulation("cn_reversion", t); }},
      {sim, "run_strategy_engine_simulation", "market_df", [] { return market_until(filtered_history(), 400); },
       [](const Frame& m) { return simulation("combined", filtered_history(), shared(m), "512880"); }},

      // ---- batch signals ----
      {"batch_signals", "precompute_engine1_signals", "full_df", [] { return sample_bars("sh.510300", 300, "2019-12-31"); },
       [](const Frame& t) { return text(batch_signals::precompute_engine1_signals(t)); }},

      // ---- tactical setups ----
      {tactical, "detect_bottom_reversal", "df", bottom_reversal,
       [](const Frame& t) { return detector_text(ts::detect_bottom_reversal(t)); }},
      {tactical, "detect_bottom_reversal", "df_weekly", [] { return weeks_of(bottom_reversal()); },
       [](const Frame& w) { return detector_text(ts::detect_bottom_reversal(bottom_reversal(), &w)); }},
      {tactical, "detect_ma_startup", "df", ma_startup,
       [](const Frame& t) { return detector_text(ts::detect_ma_startup(t)); }},
      {tactical, "detect_volume_breakout", "df", volume_breakout,
       [](const Frame& t) { return detector_text(ts::detect_volume_breakout(t)); }},
      {tactical, "detect_pullback_low_absorb", "df", pullback,
       [](const Frame& t) { return detector_text(ts::detect_pullback_low_absorb(t)); }},
      {tactical, "scan_tactical_setups", "df", bottom_reversal,
       [](const Frame& t) { return scan_text(ts::scan_tactical_setups(t, {.symbol = "510300"})); }},
      {tactical, "scan_tactical_setups", "df_weekly", [] { return weeks_of(bottom_reversal()); },
       [](const Frame& w) {
         return scan_text(ts::scan_tactical_setups(bottom_reversal(), {.df_weekly = shared(w), .symbol = "510300"}));
       }},

      // ---- the A-share reversion ----
      {reversion, "_resample_daily_to_weekly", "df", reversion_buy,
       [](const Frame& t) { return text(cn_reversion::_resample_daily_to_weekly(t)); }},
      {reversion, "get_cn_reversion_signal", "df", reversion_buy,
       [](const Frame& t) {
         return cn_reversion::get_cn_reversion_signal(t, NamedArgs(quiet()).set("symbol", "510300")).to_map().dump();
       }},
      {reversion, "run_cn_reversion_simulation", "df", history,
       [](const Frame& t) {
         return cn_reversion::run_cn_reversion_simulation(
                    t, NamedArgs(quiet()).set("symbol", "510300").set("start_date", "2019-06-01"))
             .to_map()
             .dump();
       }},
      {reversion, "scan_talib_patterns", "bars", candle_day,
       [](const Frame& t) { return pattern_scan_text(cn_reversion::scan_talib_patterns(t)); }},
  };
}

}  // namespace velora::date_cases
