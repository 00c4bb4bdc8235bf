// Bars in any order through the event study: its tables are put in date order once, so a
// table newest first or shuffled gives the answer of the table in order, and a row without a
// date or a day given twice is refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "tests/support/test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_eventstudy.hpp"

namespace radar_eventstudy_dates_test {

namespace re = velora::radar_eventstudy;
using velora::Frame;
using velora::Value;
using velora::testing::DateRule;
using velora::testing::expect_date_rule;

namespace {

std::shared_ptr<const Frame> recent(const std::string& file, std::size_t rows) {
  return std::make_shared<const Frame>(
      Frame::read_csv(velora::testing::source_path("data/sample/bars/" + file + ".csv")).tail(rows));
}

// A radar that reads the slice's last two closes and the benchmark's last close: its state
// and score follow the order of the bars it is given.
Value close_radar(const Frame& slice, std::string_view, std::string_view, const Frame* bench) {
  const auto close = slice.values("close");
  const double last = close.back(), before = close[close.size() - 2];
  Value r = Value::object();
  r["radar_state"] = last > before ? "RIGHT_CONFIRMED" : "NONE";
  r["tech_score"] = bench != nullptr && bench->rows() > 0 ? last / bench->values("close").back() : last;
  r["trigger_price"] = last;
  r["invalidation_price"] = before;
  return r;
}

}  // namespace

TEST(RadarEventstudyDates, TablesAreSortedOnceRepeatsAndGapsRefused) {
  const auto bars = recent("sh.512880", 80);
  const auto bench = recent("sh.510300", 80);
  const std::string first = bars->index().label_text(30), last = bars->index().label_text(70);
  const auto replay = [&](const Frame& t, std::shared_ptr<const Frame> benchmark) {
    re::ReplayOptions o;
    o.benchmark_df = std::move(benchmark);
    o.config.emplace(re::RadarEventstudyConfig{.start_date = first, .end_date = last, .warmup_bars = 25,
                                               .include_persisting_states = true});
    o.radar = close_radar;
    std::string out;
    for (const re::RadarEvent& e : re::replay_single_symbol_events(t, "512880", o)) out += e.to_dict().dump() + "\n";
    return out;
  };
  // Events on several dates, the middle one among them.
  std::vector<re::RadarEvent> events;
  for (std::size_t row : {10u, 39u, 40u, 41u, 60u}) {
    re::RadarEvent e;
    e.symbol = "512880";
    e.signal_date = bars->index().label_text(row);
    e.event_id = "cn:512880:RIGHT_CONFIRMED:" + e.signal_date;
    e.invalidation_price = 1.0;
    events.push_back(e);
  }
  const auto outcomes = [&](const Frame& t, const Frame& benchmark) {
    const re::SymbolTables tables{{"512880", std::make_shared<const Frame>(t)}};
    std::string out;
    for (const auto& o : re::compute_forward_outcomes(events, tables, &benchmark, {1, 5})) out += o.to_dict().dump() + "\n";
    return out;
  };
  const struct {
    const char* what;
    const Frame& bars;
    std::function<std::string(const Frame&)> answer;
  } operations[] = {
      {"prepare", *bars, [](const Frame& t) { return re::prepare_ohlcv_dataframe(t).to_csv(); }},
      {"replay, the bars", *bars, [&](const Frame& t) { return replay(t, bench); }},
      {"replay, the benchmark", *bench,
       [&](const Frame& t) { return replay(*bars, std::make_shared<const Frame>(t)); }},
      {"outcomes, the bars", *bars, [&](const Frame& t) { return outcomes(t, *bench); }},
      {"outcomes, the benchmark", *bench, [&](const Frame& t) { return outcomes(*bars, t); }},
  };
  for (const auto& op : operations) {
    // The study's answers are not empty: the order of the bars reaches them.
    EXPECT_FALSE(op.answer(op.bars).empty()) << op.what;
    expect_date_rule(op.what, op.bars, op.answer, DateRule::Sorts);
  }
}

}  // namespace radar_eventstudy_dates_test
