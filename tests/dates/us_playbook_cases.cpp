// The US playbook, its weekly form, the US heat, regime and regime router.
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "date_cases.hpp"
#include "us_fixtures.hpp"
#include "test_support.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_mood.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_regime_router.hpp"
#include "velora/us_weekly_playbook.hpp"

namespace velora::date_cases {
namespace {

namespace up = us_playbook;
namespace uw = us_weekly_playbook;
namespace ur = us_regime;
namespace urr = us_regime_router;

// ---- bars ----------------------------------------------------------------------------------

// XLE's heat vetoes a reversal and a trend entry in order, with SPY as the market.
Frame xle() { return us_bars("XLE", 600); }
// Built with the same default end day as xle(), so in the trend case the market bars end on the
// same date as the XLE bars whose heat is checked.
Frame spy() { return us_bars("SPY", 600); }

// Returns the shared pointer by reference, so every case that passes macro() as its macro series
// hands over the one frame that us_macro builds once.
const std::shared_ptr<const Frame>& macro() { return us_macro(); }
// Only the last 300 rows of the macro series; the macro_series cases vary this shorter frame and
// wrap their copy in a new shared pointer.
Frame macro_tail() { return macro()->tail(300); }

// Cuts the VIX to end at the last bar of spy_bars and keeps its final `rows` rows, so the regime
// inputs share an end date; spy_bars must hold at least one row.
Frame vix_until(const Frame& spy_bars, std::size_t rows) {
  // The CSV is read once, on the first call, and every later call slices that same frame.
  static const Frame vix = Frame::read_csv(testing::data_path("regime/VIX_close.csv"));
  // The timestamp of SPY's final row is the cut-off; for panic_benchmark() that is the bar ending
  // at kPanicDay.
  const Timestamp last = spy_bars.index().timestamp(spy_bars.rows() - 1);
  // head keeps the VIX rows that asof_count counts up to that timestamp, then tail keeps the
  // newest `rows` of them. With rows = 300, a longer VIX file still yields 300 rows ending no
  // later than SPY's last bar.
  return vix.head(vix.index().asof_count(last)).tail(rows);
}

// Forwards to us_pool. With the defaults (k = 0, member = nullptr) no slot is replaced, so every
// symbol gets its own sample bars of `rows` rows.
uw::RotationPool pool_of(const std::vector<std::string>& symbols, std::size_t rows, std::size_t k = 0,
                         const Frame* member = nullptr) {
  return us_pool(symbols, rows, k, member);
}

// Packs a copy of `market` into the named options under "market_df", the key from which the signal
// functions below read their market table.
NamedArgs with_market(const Frame& market) {
  // Each call builds a fresh set of options, so the market table is the only entry set here.
  NamedArgs o;
  o.set_table("market_df", std::make_shared<const Frame>(market));
  return o;
}

// ---- answers as text -----------------------------------------------------------------------

std::string event_text(const signal_engines::StrategySignalEvent& e) { return e.to_map().dump(); }

// The first half of the pair picks the prefix and the second half is the reason: a blocked gate
// with reason "x" prints as "block:x".
std::string gate_text(const up::GateResult& g) { return (g.first ? "allow:" : "block:") + g.second; }

// Walks USIndicators::KEYS in declared order, writing each key on its own line followed by its
// value's text, so the output order never depends on how the indicators are stored.
std::string indicators_text(const up::USIndicators& ind) {
  std::string out;
  for (std::string_view key : up::USIndicators::KEYS) out += std::string(key) + "\n" + text(ind[key]);
  return out;
}

// Writes one comma-separated line of nine fields per symbol, in the map's iteration order, with
// numbers through shortest and the quadrant through its value().
template <class Metric>
std::string rotation_text(const uw::RotationMap<Metric>& m) {
  std::string out;
  for (const auto& [symbol, r] : m)
    out += symbol + "," + r.date + "," + shortest(r.composite_momentum) + "," + shortest(r.rs_value) + "," +
           shortest(r.rs_slope) + "," + shortest(r.rs_percentile) + "," + std::string(r.quadrant.value()) + "," +
           text(r.is_absolute_momentum_pos) + "," + shortest(r.return_12m) + "\n";
  return out;
}

// The rotation result is a variant of rotation maps; visit sends whichever alternative it holds
// through the matching rotation_text instantiation.
std::string rotation_result_text(const up::USRotationResult& r) {
  return std::visit([](const auto& m) { return rotation_text(m); }, r);
}

// Accepts any result with these members, which is why the playbook, routed and weekly backtests
// share it. The layout is a header line (total return, CAGR, max drawdown, trade count), then one
// "entry>exit:type,return" line per trade, then the equity series.
template <class Result>
std::string backtest_text(const Result& r) {
  std::string out = shortest(r.total_return_pct) + "," + shortest(r.cagr) + "," + shortest(r.max_drawdown_pct) + "," +
                    std::to_string(r.trades.size()) + "\n";
  for (const auto& t : r.trades)
    out += t.entry_date + ">" + t.exit_date + ":" + std::string(t.signal_type.value()) + "," + shortest(t.return_pct) + "\n";
  return out + text(r.equity_series);
}

// Visits the variant that run_us_playbook returns, so either alternative prints in the
// backtest_text layout.
std::string playbook_text(const up::USPlaybookResult& r) {
  return std::visit([](const auto& x) { return backtest_text(x); }, r);
}

// The header line carries total return, max drawdown and the rebalance count. Each rebalance then
// prints as "rebalance>execution:" followed by "symbol=weight " pairs, each with a trailing space.
std::string portfolio_text(const up::USPortfolioBacktestResult& r) {
  std::string out = shortest(r.total_return_pct) + "," + shortest(r.max_drawdown_pct) + "," +
                    std::to_string(r.total_rebalances) + "\n";
  for (const auto& e : r.rebalance_history) {
    out += e.rebalance_date + ">" + e.execution_date + ":";
    for (const auto& [symbol, weight] : e.weights) out += symbol + "=" + shortest(weight) + " ";
    out += "\n";
  }
  return out + text(r.equity_series);
}

// The regime goes through ur::to_string and the heat zone is appended as given, so the snapshot
// prints as one comma-separated line.
std::string snapshot_text(const ur::USRegimeSnapshot& s) {
  return s.date + "," + std::string(ur::to_string(s.regime)) + "," + shortest(s.spy_close) + "," + shortest(s.sma200) +
         "," + shortest(s.momentum_10m) + "," + shortest(s.cash_momentum_10m) + "," + shortest(s.drawdown_5d) + "," +
         shortest(s.rolling_vol_20d) + "," + shortest(s.risk_score) + "," + shortest(s.macro_temperature) + "," +
         s.heat_zone;
}

// Joins the rejection flag, the reason and the dumped info with colons; when info is empty the
// line ends in "reason:".
std::string heat_text(const up::HeatRejection& h) {
  return text(h.rejected) + ":" + h.reason + ":" + (h.info ? h.info->dump() : "");
}

// The chosen symbol comes first, then each ranking's dictionary dump in the order the rankings are
// held.
std::string selection_text(const urr::DefensiveSelection& s) {
  std::string out = s.symbol;
  for (const auto& r : s.rankings) out += "," + r.to_dict().dump();
  return out;
}

// ---- the families' inputs ------------------------------------------------------------------

// The sleeves' signals on a day each fires: QQQ breaks out with SPY above its averages, GLD
// closes above its channel, TLT held reaches its middle band, SHY stands above its average.
Frame qqq_signal() { return us_bars("QQQ", 260, "2025-07-25"); }
// SPY stops on the same day as QQQ, so the market table and the QQQ bars end together.
Frame spy_signal() { return us_bars("SPY", 260, "2025-07-25"); }
// TLT and SHY use the default last common day, while QQQ, SPY and GLD stop on the day their signal
// fires.
Frame tlt_signal() { return us_bars("TLT", 260); }
Frame gld_signal() { return us_bars("GLD", 260, "2025-09-23"); }
Frame shy_signal() { return us_bars("SHY", 260); }

// Options that mark a position as already held at `entry_price`; the TLT reversion case passes
// 1.0.
NamedArgs held_at(double entry_price) {
  NamedArgs o;
  o.set("entry_price", entry_price);
  return o;
}

// The rotation pool: three ETFs against SPY, SHY as cash; XLK is the member varied.
const std::vector<std::string> kRotation = {"QQQ", "XLK", "XLE"};
// 300 rows, the same length pool_of gives the other members, so varying XLK does not change the
// pool's length.
Frame rotation_member() { return us_bars("XLK", 300); }
Frame rotation_benchmark() { return us_bars("SPY", 300); }
Frame rotation_cash() { return us_bars("SHY", 300); }
// Slot 1 of kRotation is XLK. rotation_pool(&t) gives QQQ's sample bars, t and XLE's sample bars,
// and with no member all three are sample bars.
uw::RotationPool rotation_pool(const Frame* member = nullptr) { return pool_of(kRotation, 300, 1, member); }

// The portfolio: QQQ and XLK (the member varied) on SPY's calendar, SHY as cash.
Frame portfolio_member() { return us_bars("XLK", 320); }
// Every portfolio table is 320 rows, so the benchmark, the members and the cash start and end on
// the same bars.
Frame portfolio_benchmark() { return us_bars("SPY", 320); }
Frame portfolio_cash() { return us_bars("SHY", 320); }
// The cash table is copied into a new shared frame; without an argument it is SHY's sample. top_k
// = 1 and rebalance_freq = "D" ask for one holding chosen each day.
up::USPortfolioBacktestOptions portfolio_options(const Frame* cash = nullptr) {
  return {.cash_df = std::make_shared<const Frame>(cash ? *cash : portfolio_cash()), .top_k = 1, .rebalance_freq = "D"};
}

// The backtests' bars.
Frame qqq_run() { return us_bars("QQQ", 300); }
// The backtest tables all take 300 rows up to the default last common day.
Frame tlt_run() { return us_bars("TLT", 300); }
Frame gld_run() { return us_bars("GLD", 300); }
Frame shy_run() { return us_bars("SHY", 300); }

// The router: SPY below its 50-day average in March 2025, a soft defence that ranks GLD and
// TLT and picks GLD.
const char* const kRouterDay = "2025-03-07";
// The benchmark takes 260 rows and the defensive tables 120, all ending on kRouterDay.
Frame router_benchmark() { return us_bars("SPY", 260, kRouterDay); }
Frame router_defence() { return us_bars("TLT", 120, kRouterDay); }
// Builds the defensive map of GLD and TLT. Passing `tlt` replaces only TLT's table, while GLD
// keeps its sample bars.
urr::DefensiveTables defence(const Frame* tlt = nullptr) {
  return {{"GLD", std::make_shared<const Frame>(us_bars("GLD", 120, kRouterDay))},
          {"TLT", std::make_shared<const Frame>(tlt ? *tlt : router_defence())}};
}

// The regime series: SPY with SHY as cash and the VIX.
Frame regime_benchmark() { return us_bars("SPY", 320); }
// The cash table is 20 rows shorter than the 320-row benchmark, so the regime functions get tables
// of unequal length.
Frame regime_cash() { return us_bars("SHY", 300); }
// The VIX is cut to the end of the 320-row benchmark and then keeps 300 rows.
Frame regime_vix() { return vix_until(regime_benchmark(), 300); }

// The latest snapshot on 2024-08-05, when the VIX alone makes the day a panic.
const char* const kPanicDay = "2024-08-05";
// The same lengths as the regime tables, but every table ends on kPanicDay, so the latest snapshot
// falls on that day.
Frame panic_benchmark() { return us_bars("SPY", 320, kPanicDay); }
Frame panic_cash() { return us_bars("SHY", 300, kPanicDay); }
// The VIX is cut at the panic benchmark's last bar, so its newest row is no later than kPanicDay.
Frame panic_vix() { return vix_until(panic_benchmark(), 300); }

// Weekly tables (daily sample bars stand in for weeks: nothing there looks at the spacing).
Frame weekly_run() { return us_bars("SPY", 300); }
const std::vector<std::string> kWeeklyRotation = {"QQQ", "XLK"};
Frame weekly_member() { return us_bars("XLK", 120); }
Frame weekly_benchmark() { return us_bars("SPY", 120); }
Frame weekly_cash() { return us_bars("SHY", 120); }
// Slot 1 of kWeeklyRotation is XLK, so `member` replaces XLK's 120 rows and QQQ keeps its sample
// bars.
uw::RotationPool weekly_pool(const Frame* member = nullptr) { return pool_of(kWeeklyRotation, 120, 1, member); }

// ---- the cases, by header ------------------------------------------------------------------

std::vector<DateCase> heat_cases() {
  // Each entry gives the header, the function and the name of the argument varied, then a maker
  // for that table and a lambda that runs the function on a table and renders the answer as text.
  return {
      {"us_playbook", "_check_us_heat_rejection", "df", xle,
       [](const Frame& t) { return heat_text(up::_check_us_heat_rejection(t, "reversal")); }},
      {"us_playbook", "_check_us_heat_rejection", "market_df", spy,
       [](const Frame& t) {
         // XLE's bars stay fixed and the varied table is passed by address as the market;
         // std::nullopt leaves the argument between them empty.
         return heat_text(up::_check_us_heat_rejection(xle(), "trend", std::nullopt, &t));
       }},
      {"us_mood", "compute_single_us_heat_score", "df", [] { return us_bars("SPY", 300); },
       [](const Frame& t) { return text(us_mood::compute_single_us_heat_score(t)); }},
      {"us_mood", "compute_us_regime_heat_temperature", "spy_df", [] { return us_bars("SPY", 300); },
       [](const Frame& t) { return text(us_mood::compute_us_regime_heat_temperature(t)); }},
      {"us_mood", "compute_us_market_breadth", "a member", [] { return us_bars("XLK", 280); },
       [](const Frame& t) {
         // XLK is the varied member with 280 rows, while SPY and XLE keep 300; each table goes
         // into the pool as a shared const frame.
         const us_mood::PoolQuotes pool = {{"SPY", std::make_shared<const Frame>(us_bars("SPY", 300))},
                                           {"XLK", std::make_shared<const Frame>(t)},
                                           {"XLE", std::make_shared<const Frame>(us_bars("XLE", 300))}};
         return text(us_mood::compute_us_market_breadth(pool));
       }},
  };
}

// Most cases vary SPY's bars; the tide and regime gates stop on 2025-04-10, the other cases at
// earlier dates or the default day.
std::vector<DateCase> indicator_and_gate_cases() {
  return {
      {"us_playbook", "calculate_us_efficiency_ratio", "close_series", spy_signal,
       [](const Frame& t) { return text(up::calculate_us_efficiency_ratio(column(t, "close"))); }},
      {"us_playbook", "calculate_us_indicators", "df", spy_signal,
       [](const Frame& t) { return indicators_text(up::calculate_us_indicators(t)); }},
      {"us_playbook", "aggregate_us_weekly_bars", "df", [] { return us_bars("SPY", 300); },
       [](const Frame& t) { return text(up::aggregate_us_weekly_bars(t, std::string("2025-09-10"))); }},
      {"us_playbook", "resample_to_weekly", "df", [] { return us_bars("SPY", 300); },
       [](const Frame& t) { return text(up::resample_to_weekly(t, false)); }},
      // In April 2025's fall both gates block.
      {"us_playbook", "check_us_weekly_tide", "df", [] { return us_bars("SPY", 300, "2025-04-10"); },
       [](const Frame& t) { return gate_text(up::check_us_weekly_tide(t)); }},
      {"us_playbook", "check_us_market_regime", "market_df", [] { return us_bars("SPY", 260, "2025-04-10"); },
       [](const Frame& t) { return gate_text(up::check_us_market_regime(t)); }},
  };
}

// Cases for each function come in pairs where they take a market: one varies the ticker's bars,
// the other varies the market.
std::vector<DateCase> signal_cases() {
  return {
      {"us_playbook", "get_us_trend_momentum_signal", "df", qqq_signal,
       [](const Frame& t) {
         // Held in a local so the address passed to the signal stays valid for the whole call.
         const Frame market = spy_signal();
         return event_text(up::get_us_trend_momentum_signal(t, "QQQ", &market));
       }},
      {"us_playbook", "get_us_trend_momentum_signal", "market_df", spy_signal,
       [](const Frame& t) { return event_text(up::get_us_trend_momentum_signal(qqq_signal(), "QQQ", &t)); }},
      {"us_playbook", "generate_us_trend_signals", "df", qqq_signal,
       [](const Frame& t) { return event_text(up::generate_us_trend_signals(t, "QQQ", nullptr, with_market(spy_signal()))); }},
      {"us_playbook", "generate_us_trend_signals", "market_df", spy_signal,
       [](const Frame& t) { return event_text(up::generate_us_trend_signals(qqq_signal(), "QQQ", nullptr, with_market(t))); }},
      {"us_playbook", "generate_us_reversion_signals", "df", tlt_signal,
       [](const Frame& t) { return event_text(up::generate_us_reversion_signals(t, "TLT", 1.0, 2.0, 0.1, held_at(1.0))); }},
      {"us_playbook", "generate_us_cycle_channel_signals", "df", gld_signal,
       [](const Frame& t) { return event_text(up::generate_us_cycle_channel_signals(t)); }},
      {"us_playbook", "generate_us_low_vol_guard_signals", "df", shy_signal,
       [](const Frame& t) { return event_text(up::generate_us_low_vol_guard_signals(t)); }},
      {"us_playbook", "generate_routed_us_playbook_signal", "df", qqq_signal,
       [](const Frame& t) {
         // Both null arguments are left empty, and the market reaches the function only through
         // the named options.
         return event_text(up::generate_routed_us_playbook_signal(t, "QQQ", nullptr, nullptr, with_market(spy_signal())));
       }},
      {"us_playbook", "generate_routed_us_playbook_signal", "market_df", spy_signal,
       [](const Frame& t) {
         return event_text(up::generate_routed_us_playbook_signal(qqq_signal(), "QQQ", nullptr, nullptr, with_market(t)));
       }},
      // A ticker the table lacks is refused, dated by the last bar.
      {"us_playbook", "generate_routed_us_playbook_signal", "df of an unknown ticker", spy_signal,
       [](const Frame& t) { return event_text(up::generate_routed_us_playbook_signal(t, "ZZZ")); }},
  };
}

// Three cases for the metrics, then three for each timeframe of compute_us_rotation, so the family
// holds nine cases.
std::vector<DateCase> rotation_cases() {
  std::vector<DateCase> out = {
      {"us_playbook", "compute_us_rotation_metrics", "a member", rotation_member,
       [](const Frame& t) {
         // The benchmark and cash are locals because the cash goes in by address and must live
         // through the call.
         const Frame spy = rotation_benchmark(), shy = rotation_cash();
         return rotation_text(up::compute_us_rotation_metrics(rotation_pool(&t), spy, &shy));
       }},
      {"us_playbook", "compute_us_rotation_metrics", "benchmark_df", rotation_benchmark,
       [](const Frame& t) {
         const Frame shy = rotation_cash();
         return rotation_text(up::compute_us_rotation_metrics(rotation_pool(), t, &shy));
       }},
      {"us_playbook", "compute_us_rotation_metrics", "cash_df", rotation_cash,
       [](const Frame& t) { return rotation_text(up::compute_us_rotation_metrics(rotation_pool(), rotation_benchmark(), &t)); }},
  };
  // The daily road reads the tables as given, the weekly one makes them weeks first.
  for (const char* timeframe : {"D", "W"}) {
    // The suffix " (D)" or " (W)" keeps the names of the two timeframes' cases apart.
    const std::string road = std::string(" (") + timeframe + ")";
    // The lambda captures the string literal's pointer by value; the literal has static storage,
    // so it stays valid after the loop.
    out.push_back({"us_playbook", "compute_us_rotation", "a member" + road, rotation_member, [timeframe](const Frame& t) {
                     const Frame spy = rotation_benchmark(), shy = rotation_cash();
                     return rotation_result_text(up::compute_us_rotation(rotation_pool(&t), spy, &shy, timeframe));
                   }});
    out.push_back({"us_playbook", "compute_us_rotation", "benchmark_df" + road, rotation_benchmark,
                   [timeframe](const Frame& t) {
                     const Frame shy = rotation_cash();
                     return rotation_result_text(up::compute_us_rotation(rotation_pool(), t, &shy, timeframe));
                   }});
    out.push_back({"us_playbook", "compute_us_rotation", "cash_df" + road, rotation_cash, [timeframe](const Frame& t) {
                     return rotation_result_text(up::compute_us_rotation(rotation_pool(), rotation_benchmark(), &t, timeframe));
                   }});
  }
  // Returned after the loop has added its six cases to the first three.
  return out;
}

// The QQQ backtests get the full macro series from macro(); the macro_series cases instead vary
// the 300-row tail.
std::vector<DateCase> backtest_cases() {
  return {
      {"us_playbook", "run_us_super_trend_strategy", "df", qqq_run,
       [](const Frame& t) { return backtest_text(up::run_us_super_trend_strategy(t, {.symbol = "QQQ", .macro_series = macro()})); }},
      {"us_playbook", "run_us_super_trend_strategy", "macro_series", macro_tail,
       [](const Frame& t) {
         // The varied tail is copied into a new shared frame, so the backtest reads this table in
         // place of the full macro series.
         return backtest_text(
             up::run_us_super_trend_strategy(qqq_run(), {.symbol = "QQQ", .macro_series = std::make_shared<const Frame>(t)}));
       }},
      {"us_playbook", "run_us_reversion_pair_strategy", "df", tlt_run,
       [](const Frame& t) { return backtest_text(up::run_us_reversion_pair_strategy(t)); }},
      {"us_playbook", "run_us_cycle_channel_strategy", "df", gld_run,
       [](const Frame& t) { return backtest_text(up::run_us_cycle_channel_strategy(t)); }},
      {"us_playbook", "run_us_low_vol_guard_strategy", "df", shy_run,
       [](const Frame& t) { return backtest_text(up::run_us_low_vol_guard_strategy(t)); }},
      {"us_playbook", "run_us_routed_backtest", "df", qqq_run,
       [](const Frame& t) { return backtest_text(up::run_us_routed_backtest(t, {.symbol = "QQQ", .macro_series = macro()})); }},
      {"us_playbook", "run_us_routed_backtest", "df of the bond sleeve", tlt_run,
       [](const Frame& t) { return backtest_text(up::run_us_routed_backtest(t, {.symbol = "TLT"})); }},
      {"us_playbook", "run_us_routed_backtest", "macro_series", macro_tail,
       [](const Frame& t) {
         // As with the super trend case, only the macro table changes and QQQ's 300 bars stay
         // fixed.
         return backtest_text(
             up::run_us_routed_backtest(qqq_run(), {.symbol = "QQQ", .macro_series = std::make_shared<const Frame>(t)}));
       }},
      {"us_playbook", "run_us_playbook", "df (D)", qqq_run,
       [](const Frame& t) { return playbook_text(up::run_us_playbook(t, {.symbol = "QQQ", .macro_series = macro()})); }},
      {"us_playbook", "run_us_playbook", "df (W)", qqq_run,
       [](const Frame& t) {
         // The weekly road passes no macro series and sets allow_unfiltered_macro instead.
         return playbook_text(
             up::run_us_playbook(t, {.symbol = "QQQ", .timeframe = "W", .allow_unfiltered_macro = true}));
       }},
      {"us_playbook", "run_us_playbook", "macro_series", macro_tail,
       [](const Frame& t) {
         return playbook_text(
             up::run_us_playbook(qqq_run(), {.symbol = "QQQ", .macro_series = std::make_shared<const Frame>(t)}));
       }},
      {"us_playbook", "run_us_dual_momentum_portfolio_backtest", "benchmark_df", portfolio_benchmark,
       [](const Frame& t) {
         // No member is given, so QQQ and XLK both get their 320-row sample bars and only the
         // benchmark varies.
         return portfolio_text(up::run_us_dual_momentum_portfolio_backtest(pool_of({"QQQ", "XLK"}, 320), t, portfolio_options()));
       }},
      {"us_playbook", "run_us_dual_momentum_portfolio_backtest", "a member", portfolio_member,
       [](const Frame& t) {
         // Index 1 is XLK, so `t` takes its place in the pool.
         return portfolio_text(up::run_us_dual_momentum_portfolio_backtest(pool_of({"QQQ", "XLK"}, 320, 1, &t),
                                                                           portfolio_benchmark(), portfolio_options()));
       }},
      {"us_playbook", "run_us_dual_momentum_portfolio_backtest", "cash_df", portfolio_cash,
       [](const Frame& t) {
         return portfolio_text(up::run_us_dual_momentum_portfolio_backtest(pool_of({"QQQ", "XLK"}, 320),
                                                                           portfolio_benchmark(), portfolio_options(&t)));
       }},
  };
}

std::vector<DateCase> weekly_playbook_cases() {
  // The header name shared by every case in this family.
  const std::string h = "us_weekly_playbook";
  return {
      {h, "run_us_weekly_super_trend_strategy", "df", weekly_run,
       [](const Frame& t) { return backtest_text(uw::run_us_weekly_super_trend_strategy(t, {.macro_series = macro()})); }},
      {h, "run_us_weekly_super_trend_strategy", "macro_series", macro_tail,
       [](const Frame& t) {
         // The varied macro tail runs against the same 300 weekly-run bars as the first case.
         return backtest_text(
             uw::run_us_weekly_super_trend_strategy(weekly_run(), {.macro_series = std::make_shared<const Frame>(t)}));
       }},
      {h, "compute_us_weekly_rotation_metrics", "a member", weekly_member,
       [](const Frame& t) {
         // The benchmark and cash are 120 rows, matching the pool, and are held in locals because
         // the cash goes in by address.
         const Frame spy = weekly_benchmark(), shy = weekly_cash();
         return rotation_text(uw::compute_us_weekly_rotation_metrics(weekly_pool(&t), spy, &shy));
       }},
      {h, "compute_us_weekly_rotation_metrics", "benchmark_df", weekly_benchmark,
       [](const Frame& t) {
         const Frame shy = weekly_cash();
         return rotation_text(uw::compute_us_weekly_rotation_metrics(weekly_pool(), t, &shy));
       }},
      {h, "compute_us_weekly_rotation_metrics", "cash_df", weekly_cash,
       [](const Frame& t) {
         return rotation_text(uw::compute_us_weekly_rotation_metrics(weekly_pool(), weekly_benchmark(), &t));
       }},
  };
}

// Three cases vary each of SPY, SHY and the VIX in the regime series, two vary the inputs of the
// weekly macro series, and three vary the inputs of the latest snapshot.
std::vector<DateCase> regime_cases() {
  const std::string h = "us_regime";
  return {
      {h, "compute_us_regime_series", "spy_df", regime_benchmark,
       [](const Frame& t) {
         // The cash and VIX are locals so their addresses stay valid during the call.
         const Frame shy = regime_cash(), vix = regime_vix();
         return text(ur::compute_us_regime_series(t, &shy, &vix));
       }},
      {h, "compute_us_regime_series", "cash_df", regime_cash,
       [](const Frame& t) {
         const Frame vix = regime_vix();
         return text(ur::compute_us_regime_series(regime_benchmark(), &t, &vix));
       }},
      {h, "compute_us_regime_series", "vix_df", regime_vix,
       [](const Frame& t) {
         const Frame shy = regime_cash();
         return text(ur::compute_us_regime_series(regime_benchmark(), &shy, &t));
       }},
      {h, "compute_us_weekly_macro_series", "spy_df_w", regime_benchmark,
       [](const Frame& t) {
         const Frame shy = regime_cash();
         // The weekly macro series takes the benchmark and cash only, with no VIX.
         return text(ur::compute_us_weekly_macro_series(t, &shy));
       }},
      {h, "compute_us_weekly_macro_series", "cash_df_w", regime_cash,
       [](const Frame& t) { return text(ur::compute_us_weekly_macro_series(regime_benchmark(), &t)); }},
      {h, "get_latest_us_regime_snapshot", "spy_df", panic_benchmark,
       [](const Frame& t) {
         // All three tables end on kPanicDay.
         const Frame shy = panic_cash(), vix = panic_vix();
         return snapshot_text(ur::get_latest_us_regime_snapshot(t, &shy, &vix));
       }},
      {h, "get_latest_us_regime_snapshot", "cash_df", panic_cash,
       [](const Frame& t) {
         const Frame vix = panic_vix();
         return snapshot_text(ur::get_latest_us_regime_snapshot(panic_benchmark(), &t, &vix));
       }},
      {h, "get_latest_us_regime_snapshot", "vix_df", panic_vix,
       [](const Frame& t) {
         const Frame shy = panic_cash();
         return snapshot_text(ur::get_latest_us_regime_snapshot(panic_benchmark(), &shy, &t));
       }},
  };
}

// Every case builds a fresh default USRegimeRouter, so no router state carries from one case to
// the next.
std::vector<DateCase> router_cases() {
  const std::string h = "us_regime_router";
  return {
      {h, "evaluate_macro_regime", "benchmark_df", router_benchmark,
       [](const Frame& t) { return urr::USRegimeRouter().evaluate_macro_regime(t, defence()).to_dict().dump(); }},
      {h, "evaluate_macro_regime", "a defensive table", router_defence,
       [](const Frame& t) {
         // The varied table replaces TLT, while the benchmark and GLD stay at their kRouterDay
         // sample bars.
         return urr::USRegimeRouter().evaluate_macro_regime(router_benchmark(), defence(&t)).to_dict().dump();
       }},
      {h, "calculate_atr", "df", router_benchmark,
       [](const Frame& t) { return text(urr::USRegimeRouter().calculate_atr(t)); }},
      {h, "select_defensive_assets", "benchmark_df", router_benchmark,
       [](const Frame& t) { return selection_text(urr::USRegimeRouter().select_defensive_assets(t, defence())); }},
      {h, "select_defensive_assets", "a defensive table", router_defence,
       [](const Frame& t) {
         return selection_text(urr::USRegimeRouter().select_defensive_assets(router_benchmark(), defence(&t)));
       }},
  };
}

}  // namespace

// Concatenates the families in a fixed order, so the full list of cases always comes out in the
// same sequence.
std::vector<DateCase> us_playbook_cases() {
  std::vector<DateCase> out;
  // The braced list holds plain function pointers, and each family is called once to build its
  // cases.
  for (auto family : {heat_cases, indicator_and_gate_cases, signal_cases, rotation_cases, backtest_cases,
                      weekly_playbook_cases, regime_cases, router_cases}) {
    std::vector<DateCase> cases = family();
    // Move iterators move each case into `out` instead of copying it.
    out.insert(out.end(), std::make_move_iterator(cases.begin()), std::make_move_iterator(cases.end()));
  }
  return out;
}

}  // namespace velora::date_cases
