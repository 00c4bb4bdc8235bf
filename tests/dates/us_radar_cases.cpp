// The US reversion pair, sector rotor and setup radars.
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "date_cases.hpp"
#include "us_fixtures.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_sector_rotor.hpp"
#include "velora/us_sector_rotor/metrics_test_text.hpp"
#include "velora/us_setup_radar.hpp"
#include "velora/us_weekly_setup_radar.hpp"

namespace velora::date_cases {
namespace {

namespace rp = us_reversion_pair;
namespace sr = us_sector_rotor;
namespace dr = us_setup_radar;
namespace wr = us_weekly_setup_radar;

// Forwards its arguments unchanged to us_pool; the daily and weekly radar pool helpers below call
// it with k 1 and, when a case varies one member, a pointer to that member's bars.
us_weekly_playbook::RotationPool pool_of(const std::vector<std::string>& symbols, std::size_t rows, std::size_t k = 0,
                                         const Frame* member = nullptr) {
  return us_pool(symbols, rows, k, member);
}

// ---- the reversion pair ------------------------------------------------------------------------

// TLT's scan buys and sells, IWM's too with fewer entries under the macro gate, and QQQ's
// dual core trades, on these bars.
Frame tlt() { return us_bars("TLT", 500); }
Frame iwm() { return us_bars("IWM", 500); }
Frame qqq() { return us_bars("QQQ", 500); }
// Returns the shared fixture pointer itself, so cases that leave the macro series alone all hand
// the same object to the scans.
const std::shared_ptr<const Frame>& macro() { return us_macro(); }
// Cut to 500 rows, the same length as the symbol frames, because this is the table the macro cases
// reorder and pass in place of the full series.
Frame macro_tail() { return macro()->tail(500); }
Frame pair_benchmark() { return us_bars("SPY", 500); }

// Streams the signals first and then the trades, one per line through their operator<<, so a
// change in either list changes the text.
std::string scan_text(const rp::ReversionScanResult& r) {
  std::ostringstream out;
  for (const auto& s : r.signals) out << s << "\n";
  for (const auto& t : r.trades) out << t << "\n";
  return out.str();
}

// A header line of total return, buy-and-hold return and maximum drawdown, then one line per
// trade, then the equity series as text.
std::string dual_text(const rp::USDualCoreBacktestResult& r) {
  std::ostringstream out;
  out << r.total_return_pct << "," << r.bh_return_pct << "," << r.max_drawdown_pct << "\n";
  for (const auto& t : r.trades) out << t << "\n";
  return out.str() + text(r.equity_series);
}

// A null pointer picks the fixture default; a given frame is copied into a new shared pointer. The
// benchmark is copied in either case, so each call gets its own benchmark object.
rp::USDualCoreOptions dual_options(const Frame* macro_series = nullptr, const Frame* benchmark = nullptr) {
  return {.symbol = "QQQ",
          .macro_series = macro_series ? std::make_shared<const Frame>(*macro_series) : macro(),
          .benchmark_df = std::make_shared<const Frame>(benchmark ? *benchmark : pair_benchmark())};
}

// In each case, the third field names the argument being varied and the fourth builds its in-order
// table. The lambda repeats the call with that table in place of the argument, taking every other
// argument from the fixtures.
std::vector<DateCase> reversion_pair_cases() {
  const std::string h = "us_reversion_pair";
  return {
      {h, "aggregate_weekly_bars", "daily_df", qqq, [](const Frame& t) { return text(rp::aggregate_weekly_bars(t)); }},
      {h, "compute_weekly_indicators_asof", "daily_df", qqq,
       [](const Frame& t) { return text(rp::compute_weekly_indicators_asof(t, "QQQ")); }},
      {h, "generate_us_reversion_pair_signals", "df", tlt,
       [](const Frame& t) {
         // Both scan cases use the threshold 4.0, so the df case and the macro case differ only in
         // the table being varied.
         return scan_text(rp::generate_us_reversion_pair_signals(t, "TLT", {.macro_series = macro(), .min_score_threshold = 4.0}));
       }},
      {h, "generate_us_reversion_pair_signals", "macro_series", macro_tail,
       [](const Frame& t) {
         // The macro case scans IWM rather than TLT, with the given table as its macro series and
         // IWM's bars left in order.
         return scan_text(rp::generate_us_reversion_pair_signals(
             iwm(), "IWM", {.macro_series = std::make_shared<const Frame>(t), .min_score_threshold = 4.0}));
       }},
      {h, "run_us_dual_core_strategy", "df", qqq,
       [](const Frame& t) { return dual_text(rp::run_us_dual_core_strategy(t, dual_options())); }},
      {h, "run_us_dual_core_strategy", "macro_series", macro_tail,
       [](const Frame& t) { return dual_text(rp::run_us_dual_core_strategy(qqq(), dual_options(&t))); }},
      {h, "run_us_dual_core_strategy", "benchmark_df", pair_benchmark,
       [](const Frame& t) { return dual_text(rp::run_us_dual_core_strategy(qqq(), dual_options(nullptr, &t))); }},
  };
}

// ---- the sector rotor ------------------------------------------------------------------------

const std::vector<std::string> kSectors = {"QQQ", "XLK", "XLU", "GLD"};
// 400 bars, the same length as every universe member and the benchmark.
Frame sector_member() { return us_bars("XLK", 400); }
Frame sector_benchmark() { return us_bars("SPY", 400); }

// Each of the four sectors gets a fresh 400-bar frame. When xlk is given, only XLK's entry is a
// copy of it, so a member case disorders one table and leaves the other three in order.
sr::UniverseDfs universe(const Frame* xlk = nullptr) {
  sr::UniverseDfs out;
  for (const std::string& s : kSectors)
    out.set(s, std::make_shared<const Frame>(s == "XLK" && xlk ? *xlk : us_bars(s, 400)));
  return out;
}

using us_sector_rotor_testing::metrics_text;

// A totals line of return, drawdown and trade count. Then one line per trade, as
// symbol:entry>exit, return and exit reason. The equity series follows.
std::string rotor_text(const sr::USSectorRotorBacktestResult& r) {
  std::string out = shortest(r.total_return_pct) + "," + shortest(r.max_drawdown_pct) + "," +
                    std::to_string(r.total_trades) + "\n";
  for (const auto& t : r.trades)
    out += t.symbol + ":" + t.entry_date + ">" + t.exit_date + "," + shortest(t.return_pct) + "," + t.exit_reason + "\n";
  return out + text(r.equity_series);
}

// A snapshot some 50 bars before the end, so that each table is cut at the date.
Timestamp sector_asof() { return sector_benchmark().index().timestamp(350); }
// The backtest starts at the label of row 200 of SPY's 400 bars and keeps the top 2 of the 4
// sectors.
sr::BacktestOptions rotor_options() { return {.start_date = sector_benchmark().index().label_text(200), .top_k = 2}; }

std::vector<DateCase> sector_rotor_cases() {
  const std::string h = "us_sector_rotor";
  return {
      {h, "evaluate_us_universe_metrics", "a member", sector_member,
       [](const Frame& t) {
         // The as-of date comes from the unaltered benchmark. When the benchmark case reorders its
         // table, the snapshot date stays the in-order row 350.
         return metrics_text(sr::evaluate_us_universe_metrics(universe(&t), sector_benchmark(), sector_asof()));
       }},
      {h, "evaluate_us_universe_metrics", "benchmark_df", sector_benchmark,
       [](const Frame& t) { return metrics_text(sr::evaluate_us_universe_metrics(universe(), t, sector_asof())); }},
      {h, "run_us_sector_rotor_backtest", "a member", sector_member,
       [](const Frame& t) {
         // kSectors is passed as the symbol list alongside the universe, so every member of the
         // universe is in play.
         return rotor_text(sr::run_us_sector_rotor_backtest(universe(&t), sector_benchmark(), kSectors, rotor_options()));
       }},
      {h, "run_us_sector_rotor_backtest", "benchmark_df", sector_benchmark,
       [](const Frame& t) { return rotor_text(sr::run_us_sector_rotor_backtest(universe(), t, kSectors, rotor_options())); }},
  };
}

// ---- the setup radars ------------------------------------------------------------------------

template <class Item>
std::string item_text(const std::optional<Item>& item) {
  // An absent item prints as "none" rather than a row of fields.
  if (!item) return "none";
  // Fields are joined by commas in a fixed order. The radar state and quadrant are turned to text,
  // and the doubles go through shortest so that any change in a score shows.
  return item->symbol + "," + item->date + "," + std::string(us_radar_core::to_string(item->radar_state)) + "," +
         shortest(item->composite_score) + "," + shortest(item->trend_score) + "," + shortest(item->momentum_score) +
         "," + shortest(item->pullback_score) + "," + shortest(item->rs_percentile) + "," + shortest(item->adx_value) +
         "," + shortest(item->change_pct_5d) + "," + shortest(item->volume_ratio) + "," +
         std::string(item->quadrant.value()) + "," + item->action_suggestion;
}

// Written as a template so that the daily and weekly summaries share one formatter; each type only
// needs the fields used here.
template <class Summary>
std::string summary_text(const Summary& s) {
  // Header line: the summary date, the macro regime name and the count of scanned symbols.
  std::string out = s.date + "," + std::string(us_regime::to_string(s.macro_snapshot.regime)) + "," +
                    std::to_string(s.total_scanned) + "\n";
  // Each item is wrapped in an optional so that it goes through the same formatter as
  // evaluate_us_opportunity_item's result.
  for (const auto& item : s.all_items) out += item_text(std::optional(item)) + "\n";
  return out;
}

// USRadarResult is a variant. std::visit passes whichever summary it holds to summary_text, so
// every alternative must carry the fields summary_text reads.
std::string radar_text(const dr::USRadarResult& r) {
  return std::visit([](const auto& s) { return summary_text(s); }, r);
}

// The daily radar: two ETFs against SPY with SHY as cash; the second scored only (too short
// for the rotation metrics) in its own case.
const std::vector<std::string> kRadarPool = {"QQQ", "XLK", "XLE"};
// Member, cash and pool members are 300 bars; the benchmark has 320 and the short member 220.
Frame radar_member() { return us_bars("XLK", 300); }
Frame radar_short_member() { return us_bars("XLK", 220); }
Frame radar_benchmark() { return us_bars("SPY", 320); }
Frame radar_cash() { return us_bars("SHY", 300); }
// Every pool member is 300 rows, matching radar_member, so a member case replaces a table of the
// same length.
dr::RotationPool radar_pool(const Frame* member = nullptr) { return pool_of(kRadarPool, 300, 1, member); }

// The weekly radar on daily sample bars standing in for weeks (nothing there looks at the
// spacing); the benchmark long enough for a regime that reads the cash.
Frame weekly_member() { return us_bars("XLK", 100); }
// 40 bars against the 100 of the other weekly pool members.
Frame weekly_short_member() { return us_bars("XLK", 40); }
Frame weekly_benchmark() { return us_bars("SPY", 260); }
Frame weekly_cash() { return us_bars("SHY", 260); }
// Built like radar_pool but with 100 rows per member, matching weekly_member.
wr::RotationPool weekly_pool(const Frame* member = nullptr) { return pool_of(kRadarPool, 100, 1, member); }

// Four fixed cases per function, followed by three cases for each timeframe road of
// analyze_us_radar: one per varied argument.
std::vector<DateCase> setup_radar_cases() {
  const std::string h = "us_setup_radar";
  std::vector<DateCase> out = {
      {h, "evaluate_us_opportunity_item", "df", radar_member,
       [](const Frame& t) { return item_text(dr::evaluate_us_opportunity_item("XLK", t, radar_benchmark())); }},
      {h, "evaluate_us_opportunity_item", "benchmark_df", radar_benchmark,
       [](const Frame& t) { return item_text(dr::evaluate_us_opportunity_item("XLK", radar_member(), t)); }},
      {h, "analyze_us_setup_radar", "a member", radar_member,
       [](const Frame& t) {
         // Benchmark and cash are named locals because the radar takes the cash by pointer; they
         // live until the call returns.
         const Frame spy = radar_benchmark(), shy = radar_cash();
         return summary_text(dr::analyze_us_setup_radar(radar_pool(&t), spy, &shy));
       }},
      {h, "analyze_us_setup_radar", "a member scored only", radar_short_member,
       [](const Frame& t) {
         const Frame spy = radar_benchmark(), shy = radar_cash();
         return summary_text(dr::analyze_us_setup_radar(radar_pool(&t), spy, &shy));
       }},
      {h, "analyze_us_setup_radar", "benchmark_df", radar_benchmark,
       [](const Frame& t) {
         const Frame shy = radar_cash();
         return summary_text(dr::analyze_us_setup_radar(radar_pool(), t, &shy));
       }},
      {h, "analyze_us_setup_radar", "cash_df", radar_cash,
       [](const Frame& t) { return summary_text(dr::analyze_us_setup_radar(radar_pool(), radar_benchmark(), &t)); }},
  };
  // The unified entry's roads: daily, weekly made of the daily bars, weekly as given.
  for (const auto& [timeframe, resample] : {std::pair<const char*, bool>{"D", true}, {"W", true}, {"W", false}}) {
    // For example, timeframe "W" with resample false gives " (W as given)", and "D" with true
    // gives " (D)".
    const std::string road = std::string(" (") + timeframe + (resample ? "" : " as given") + ")";
    // Copied into plain locals that the lambdas capture by value, so each stored case keeps its
    // own road after the loop. The pointer is to a string literal, which outlives the cases.
    const char* tf = timeframe;
    const bool rs = resample;
    out.push_back({h, "analyze_us_radar", "a member" + road, radar_member, [tf, rs](const Frame& t) {
                     const Frame spy = radar_benchmark(), shy = radar_cash();
                     // The same pool, benchmark and cash as analyze_us_setup_radar, so the daily
                     // road can be compared with the cases above.
                     return radar_text(dr::analyze_us_radar(radar_pool(&t), spy, &shy, nullptr, tf, rs));
                   }});
    out.push_back({h, "analyze_us_radar", "benchmark_df" + road, radar_benchmark, [tf, rs](const Frame& t) {
                     const Frame shy = radar_cash();
                     return radar_text(dr::analyze_us_radar(radar_pool(), t, &shy, nullptr, tf, rs));
                   }});
    out.push_back({h, "analyze_us_radar", "cash_df" + road, radar_cash, [tf, rs](const Frame& t) {
                     return radar_text(dr::analyze_us_radar(radar_pool(), radar_benchmark(), &t, nullptr, tf, rs));
                   }});
  }
  // Returned by value, with the loop's cases appended after the fixed ones.
  return out;
}

// Mirrors the daily radar cases on the weekly module, with the shorter weekly fixtures.
std::vector<DateCase> weekly_setup_radar_cases() {
  const std::string h = "us_weekly_setup_radar";
  return {
      {h, "evaluate_us_opportunity_item", "df", weekly_member,
       [](const Frame& t) { return item_text(wr::evaluate_us_opportunity_item("XLK", t, weekly_benchmark())); }},
      {h, "evaluate_us_opportunity_item", "benchmark_df", weekly_benchmark,
       [](const Frame& t) { return item_text(wr::evaluate_us_opportunity_item("XLK", weekly_member(), t)); }},
      {h, "analyze_us_weekly_setup_radar", "a member", weekly_member,
       [](const Frame& t) {
         // Named locals again, so that the cash pointer stays valid for the whole call.
         const Frame spy = weekly_benchmark(), shy = weekly_cash();
         return summary_text(wr::analyze_us_weekly_setup_radar(weekly_pool(&t), spy, &shy));
       }},
      {h, "analyze_us_weekly_setup_radar", "a member scored only", weekly_short_member,
       [](const Frame& t) {
         const Frame spy = weekly_benchmark(), shy = weekly_cash();
         return summary_text(wr::analyze_us_weekly_setup_radar(weekly_pool(&t), spy, &shy));
       }},
      {h, "analyze_us_weekly_setup_radar", "benchmark_df", weekly_benchmark,
       [](const Frame& t) {
         const Frame shy = weekly_cash();
         return summary_text(wr::analyze_us_weekly_setup_radar(weekly_pool(), t, &shy));
       }},
      {h, "analyze_us_weekly_setup_radar", "cash_df", weekly_cash,
       [](const Frame& t) { return summary_text(wr::analyze_us_weekly_setup_radar(weekly_pool(), weekly_benchmark(), &t)); }},
  };
}

}  // namespace

// Concatenates the four families in a fixed order, so the case list and its order are the same on
// every call.
std::vector<DateCase> us_radar_cases() {
  std::vector<DateCase> out;
  // The four functions share one signature, so the braced list deduces a single function-pointer
  // type.
  for (auto family : {reversion_pair_cases, sector_rotor_cases, setup_radar_cases, weekly_setup_radar_cases}) {
    std::vector<DateCase> cases = family();
    // Move iterators move each case, with its std::function, into the result instead of copying
    // it.
    out.insert(out.end(), std::make_move_iterator(cases.begin()), std::make_move_iterator(cases.end()));
  }
  return out;
}

}  // namespace velora::date_cases
