// The cross-border premium and the sector rotation.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "date_cases.hpp"
#include "velora/core/value.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/sector_rotor.hpp"
#include "velora/us_regime.hpp"

namespace velora::date_cases {
namespace {

namespace qp = qdii_premium;
namespace sr = sector_rotor;

// ---- the cross-border premium ------------------------------------------------------------------

// 513100 against QQQ over the two years to the spring of 2025: the strategy trades, the
// premium's z-score swings, and the tariff shock of April turns the macro regime.
const char* const kUntil = "2025-04-30";
// The domestic and US tables end on the same day but hold different row counts, so the operations
// must match them by date, not by position.
Frame cn() { return sample_bars("sh.513100", 480, kUntil); }
Frame us() { return sample_bars("us.QQQ", 500, kUntil); }
Frame macro() {
  // The regimes are computed once from 800 SPY rows and cut to the last 500, so every kept row has
  // 300 earlier rows behind it. The static makes every call return the same table.
  static const Frame regimes = us_regime::compute_us_regime_series(sample_bars("us.SPY", 800, kUntil)).tail(500);
  return regimes;
}

std::string item_text(const std::optional<qp::OverseasOpportunityItem>& item) {
  // An empty optional prints as "none", so an item that appears or disappears changes the answer.
  return item ? item->to_dict().dump() : "none";
}

std::string backtest_text(const qp::OverseasBacktestResult& r) {
  // The first line holds the headline figures and the count of high-premium buys that were
  // blocked.
  std::string out = text(r.total_return_pct) + " " + text(r.sharpe_ratio) + " " + text(r.max_drawdown_pct) + " " +
                    std::to_string(r.blocked_high_premium_buys) + "\n";
  // Each trade gets a line with its entry and exit dates as text, so a date read differently shows
  // up here.
  for (const auto& t : r.trades)
    out += t.entry_date + " " + t.exit_date + " " + std::string(qp::to_string(t.signal_type)) + " " +
           text(t.return_pct) + "\n";
  // The equity series closes the text.
  return out + text(r.equity_series);
}

std::string strategy(const Frame& c, const Frame& u, const Frame& m) {
  // The weekly-bull requirement is turned off. compute_weekly_bull_mask has its own case below.
  return backtest_text(qp::run_qdii_premium_strategy(c, u, {.macro_series = shared(m), .require_weekly_bull = false}));
}

// The ETF held, bought at 1.3: its exits are judged.
std::string evaluation(const Frame& c, const Frame& u, const Frame& m) {
  return item_text(qp::evaluate_overseas_opportunity_item(
      c, u, {.macro_series = shared(m), .name = "纳指ETF", .is_holding = true, .entry_price = 1.3}));
}

std::string signal(const Frame& c, const Frame& u, const Frame& m) {
  // No fourth argument is given. The macro table is passed by address and is only read during the
  // call.
  return item_text(qp::get_qdii_premium_signal(c, u, "513100", std::nullopt, &m));
}

std::string radar(const Frame& c, const Frame& u, const Frame& m) {
  // 159501 is fed cn(), the clean 513100 bars, and never the varied table. The radar therefore
  // always sees one item built on the case's table beside one built on the reference bars.
  const qp::OverseasRadarSummary s = qp::analyze_overseas_radar(
      {{"513100", shared(c)}, {"159501", shared(cn())}}, {{"QQQ", shared(u)}}, {.macro_series = shared(m)});
  // The summary's date heads the text, followed by one line per item in the order all_items holds
  // them.
  std::string out = s.date + "\n";
  for (const auto& item : s.all_items) out += item.to_dict().dump() + "\n";
  return out;
}

std::string aligned(const Frame& c, const Frame& u) {
  const auto [a, b] = qp::align_cn_us_series(c, u);
  // Both aligned halves go into the answer, so a row dropped from either side shows.
  return text(a) + text(b);
}

// ---- the sector rotation -----------------------------------------------------------------------

// Three sector ETFs against 510300 over 2024, when the autumn rally turns their quadrants.
const char* const kRotorUntil = "2024-12-31";
const std::vector<std::string>& rotor_symbols() {
  // The list is built on first use and shared by the engine, the backtest and pool_with.
  static const std::vector<std::string> symbols{"512880", "512480", "512800"};
  return symbols;
}
// The benchmark and the member both hold 220 rows ending 2024-12-31, the same span pool_with reads
// for every symbol.
Frame benchmark() { return sample_bars("sh.510300", 220, kRotorUntil); }
Frame member() { return sample_bars("sh.512480", 220, kRotorUntil); }

sr::UniverseDfs pool_with(const Frame& second) {
  sr::UniverseDfs pool;
  // Every rotor symbol first gets its sample bars.
  for (const std::string& s : rotor_symbols()) pool[s] = shared(sample_bars("sh." + s, 220, kRotorUntil));
  // "512480" is one of rotor_symbols, so this overwrites an entry rather than adding one, and the
  // universe stays at three.
  pool["512480"] = shared(second);
  return pool;
}

std::string records_text(const std::vector<sr::SectorMetric>& records) {
  std::string out;
  // Each metric is one line: symbol, date, quadrant name, then the four scores.
  for (const sr::SectorMetric& m : records)
    out += m.symbol + " " + m.date + " " + std::string(sr::to_string(m.quadrant)) + " " + text(m.rs_smooth) + " " +
           text(m.rs_slope) + " " + text(m.rs_percentile) + " " + text(m.composite_score) + "\n";
  return out;
}

// Two dates, the second seeing the quadrants confirmed on the first.
std::string universe(const sr::UniverseDfs& dfs, const Frame& bench) {
  // A new engine is made per call, so no state from another case reaches these two evaluations.
  sr::SectorRotorEngine engine(rotor_symbols());
  // The offset -20 is evaluated before -1 on the same engine, and both record lists are
  // concatenated.
  std::string out = records_text(engine.evaluate_universe(dfs, &bench, -20));
  return out + records_text(engine.evaluate_universe(dfs, &bench, -1));
}

std::string rotation(const sr::UniverseDfs& dfs, const Frame& bench) {
  // The backtest starts on 2024-07-01 and holds at most two of the three sectors.
  const sr::BacktestOptions options{.start_date = "2024-07-01", .max_positions = 2};
  return sr::run_sector_rotor_backtest(dfs, &bench, rotor_symbols(), options).dump();
}

// The reversion signal on 512480's bars up to five days before the last.
std::string reversion(const Frame& bars) {
  const std::string symbol = "512480";
  // The cut falls five rows before the end. With 220 rows that is row 215.
  const sr::CnReversionSignal s = sr::cn_reversion_source({bars, bars.rows() - 5, symbol, std::nullopt});
  return s.to_map().dump();
}

}  // namespace

std::vector<DateCase> markets_cases() {
  // Each case names its module, its operation, the argument it varies, the source of that
  // argument's clean table, and the call. The call takes its other inputs from the clean sources.
  return {
      {"qdii_premium", "align_cn_us_series", "cn_df", cn, [](const Frame& t) { return aligned(t, us()); }},
      {"qdii_premium", "align_cn_us_series", "us_df", us, [](const Frame& t) { return aligned(cn(), t); }},
      {"qdii_premium", "compute_weekly_bull_mask", "us_df", us,
       [](const Frame& t) { return text(qp::compute_weekly_bull_mask(t)); }},
      {"qdii_premium", "run_qdii_premium_strategy", "cn_df", cn,
       [](const Frame& t) { return strategy(t, us(), macro()); }},
      {"qdii_premium", "run_qdii_premium_strategy", "us_df", us,
       [](const Frame& t) { return strategy(cn(), t, macro()); }},
      {"qdii_premium", "run_qdii_premium_strategy", "macro_series", macro,
       [](const Frame& t) { return strategy(cn(), us(), t); }},
      {"qdii_premium", "evaluate_overseas_opportunity_item", "cn_df", cn,
       [](const Frame& t) { return evaluation(t, us(), macro()); }},
      {"qdii_premium", "evaluate_overseas_opportunity_item", "us_df", us,
       [](const Frame& t) { return evaluation(cn(), t, macro()); }},
      {"qdii_premium", "evaluate_overseas_opportunity_item", "macro_series", macro,
       [](const Frame& t) { return evaluation(cn(), us(), t); }},
      {"qdii_premium", "get_qdii_premium_signal", "cn_df", cn, [](const Frame& t) { return signal(t, us(), macro()); }},
      {"qdii_premium", "get_qdii_premium_signal", "us_df", us, [](const Frame& t) { return signal(cn(), t, macro()); }},
      {"qdii_premium", "get_qdii_premium_signal", "macro_series", macro,
       [](const Frame& t) { return signal(cn(), us(), t); }},
      {"qdii_premium", "analyze_overseas_radar", "a domestic table", cn,
       [](const Frame& t) { return radar(t, us(), macro()); }},
      {"qdii_premium", "analyze_overseas_radar", "a US table", us,
       [](const Frame& t) { return radar(cn(), t, macro()); }},
      {"qdii_premium", "analyze_overseas_radar", "macro_series", macro,
       [](const Frame& t) { return radar(cn(), us(), t); }},
      {"sector_rotor", "cn_reversion_source", "bars", member, reversion},
      {"sector_rotor", "evaluate_universe", "benchmark_df", benchmark,
       [](const Frame& t) { return universe(pool_with(member()), t); }},
      {"sector_rotor", "evaluate_universe", "a member", member,
       [](const Frame& t) { return universe(pool_with(t), benchmark()); }},
      {"sector_rotor", "run_sector_rotor_backtest", "benchmark_df", benchmark,
       [](const Frame& t) { return rotation(pool_with(member()), t); }},
      {"sector_rotor", "run_sector_rotor_backtest", "a member", member,
       [](const Frame& t) { return rotation(pool_with(t), benchmark()); }},
  };
}

}  // namespace velora::date_cases
