// The setup radar and the event study.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "date_cases.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_eventstudy.hpp"
#include "velora/setup_radar.hpp"

namespace velora::date_cases {
namespace {

namespace sr = setup_radar;
namespace re = radar_eventstudy;

// 512880 (securities) against 510300 in the autumn of 2025: the item is scored in a right-side
// state with a volume surge, and the market frame changes its answer; the scan files both.
const char* const kUntil = "2025-11-14";
Frame etf() { return sample_bars("sh.512880", 260, kUntil); }
Frame market() { return sample_bars("sh.510300", 260, kUntil); }

std::string item(const Frame& bars, const Frame& market_df) {
  sr::EvaluateOptions o;
  o.frequency = "daily";
  o.market_context_df = shared(market_df);
  return sr::evaluate_setup_radar_item(bars, "512880", o).dump();
}

std::string scan(const Frame& member, const Frame& benchmark, const Frame* market_df) {
  const sr::RadarPool pool{{"512880", {"证券ETF", shared(member)}}, {"510300", {"沪深300ETF", shared(benchmark)}}};
  return sr::analyze_setup_radar(pool, {.frequency = "daily",
                                        .market_context_df = market_df != nullptr ? shared(*market_df) : nullptr,
                                        .include_alerts = true})
      .to_dict()
      .dump();
}

// The event study over 512880's last 30 bars to September 2025: the radar holds an
// opportunity state on most of them, and the benchmark changes the events.
Frame study_bars() { return sample_bars("sh.512880", 140, "2025-09-30"); }
Frame study_benchmark() { return sample_bars("sh.510300", 140, "2025-09-30"); }

std::string replay(const Frame& bars, const Frame& benchmark) {
  const Frame in_order = study_bars();
  re::ReplayOptions o;
  o.benchmark_df = shared(benchmark);
  o.config.emplace(re::RadarEventstudyConfig{.start_date = in_order.index().label_text(110),
                                             .end_date = in_order.index().label_text(in_order.rows() - 1),
                                             .warmup_bars = 100,
                                             .include_persisting_states = true});
  std::string out;
  for (const re::RadarEvent& e : re::replay_single_symbol_events(bars, "512880", o)) out += e.to_dict().dump() + "\n";
  return out;
}

// Signals on several dates of the bars, one of them the middle row the repeated variant
// doubles, with a positive invalidation price so the first touch is measured too.
std::vector<re::RadarEvent> events_on(const Frame& bars) {
  std::vector<re::RadarEvent> events;
  for (std::size_t row : {10u, 69u, 70u, 71u, 100u}) {
    re::RadarEvent e;
    e.symbol = "512880";
    e.signal_date = bars.index().label_text(row);
    e.event_id = "cn:512880:RIGHT_CONFIRMED:" + e.signal_date;
    e.invalidation_price = bars.values("close")[row] * 0.97;
    events.push_back(e);
  }
  return events;
}

std::string outcomes(const Frame& bars, const Frame& benchmark) {
  const re::SymbolTables tables{{"512880", shared(bars)}};
  std::string out;
  for (const auto& o : re::compute_forward_outcomes(events_on(study_bars()), tables, &benchmark, {1, 5, 20}))
    out += o.to_dict().dump() + "\n";
  return out;
}

}  // namespace

std::vector<DateCase> radar_cases() {
  return {
      {"setup_radar", "classify_volume_price_anomaly", "df", etf,
       [](const Frame& t) {
         return sr::classify_volume_price_anomaly(t, {.vol_ratio = 1.6, .change_pct = 2.0}).dump();
       }},
      {"setup_radar", "evaluate_setup_radar_item", "df", etf, [](const Frame& t) { return item(t, market()); }},
      {"setup_radar", "evaluate_setup_radar_item", "market_context_df", market,
       [](const Frame& t) { return item(etf(), t); }},
      {"setup_radar", "analyze_setup_radar", "a member", etf,
       [](const Frame& t) { return scan(t, market(), nullptr); }},
      {"setup_radar", "analyze_setup_radar", "the benchmark member", market,
       [](const Frame& t) { return scan(etf(), t, nullptr); }},
      {"setup_radar", "analyze_setup_radar", "market_context_df", market,
       [](const Frame& t) { return scan(etf(), market(), &t); }},
      {"radar_eventstudy", "prepare_ohlcv_dataframe", "df", study_bars,
       [](const Frame& t) { return text(re::prepare_ohlcv_dataframe(t)); }},
      {"radar_eventstudy", "replay_single_symbol_events", "df", study_bars,
       [](const Frame& t) { return replay(t, study_benchmark()); }},
      {"radar_eventstudy", "replay_single_symbol_events", "benchmark_df", study_benchmark,
       [](const Frame& t) { return replay(study_bars(), t); }},
      {"radar_eventstudy", "compute_forward_outcomes", "a target table", study_bars,
       [](const Frame& t) { return outcomes(t, study_benchmark()); }},
      {"radar_eventstudy", "compute_forward_outcomes", "benchmark_df", study_benchmark,
       [](const Frame& t) { return outcomes(study_bars(), t); }},
  };
}

}  // namespace velora::date_cases
