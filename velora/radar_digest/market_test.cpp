// The report on a real US study: QQQ, XLK, TLT and GLD against SPY through the US radar, a
// cooldown, summaries, the split, the report and the export, read back from the files.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/csv.hpp"
#include "velora/core/files.hpp"
#include "velora/core/json_io.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_digest.hpp"

namespace radar_digest_market_test {

namespace {

using namespace velora;
namespace rd = velora::radar_digest;
using namespace velora::radar_eventstudy;

// Builds a Frame from a CSV file under the test data folder, with the path resolved by the test
// support helper.
Frame load(const std::string& relative) { return Frame::read_csv(velora::testing::data_path(relative)); }

// Every cell of the file equals the record's own value, read independently of the writer.
template <class Record>
void expect_file_matches(const std::filesystem::path& path, const std::vector<Record>& records) {
  // The file is read back with the generic CSV reader, not the export code, so each cell is
  // checked against the record itself rather than against the writer's own output.
  const csv::Table t = csv::read_file(path);
  ASSERT_EQ(t.rows.size(), records.size()) << path;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const Value d = records[r].to_dict();
    std::size_t c = 0;
    // The header position must follow the key order of to_dict. Each cell is then checked by the
    // value's kind: null as empty text, flags as True/False, numbers parsed, strings verbatim, and
    // lists or maps as JSON.
    for (const auto& [key, v] : d.items()) {
      ASSERT_EQ(t.header.at(c), key);
      const std::string& cell = t.rows[r].at(c++);
      if (v.is_null()) {
        EXPECT_EQ(cell, "") << key;
      } else if (v.is_boolean()) {
        EXPECT_EQ(cell, v.template get<bool>() ? "True" : "False") << key;
      } else if (v.is_number()) {
        double x = 0;
        ASSERT_TRUE(csv::parse_double(cell, x)) << key << " " << cell;
        // Exact equality holds only because reals are written in shortest round-trip form, so
        // parsing the text gives back the same double.
        EXPECT_EQ(x, v.template get<double>()) << key;
      } else if (v.is_string()) {
        EXPECT_EQ(cell, v.template get<std::string>()) << key;
      } else {
        EXPECT_EQ(json_io::parse(cell), v) << key;
      }
    }
  }
}

}  // namespace

// Runs the whole pipeline on stored market data: per-symbol replay against the benchmark, cooldown
// over the pooled events, forward outcomes, summaries, split, terminal table, report and export.
TEST(RadarDigestMarket, UsStudyEndToEnd) {
  const auto spy = std::make_shared<const Frame>(load("market/SPY.csv"));
  std::map<std::string, std::shared_ptr<const Frame>> tables;
  for (const char* s : {"QQQ", "XLK", "TLT", "GLD"})
    tables.emplace(s, std::make_shared<const Frame>(load(std::string("market/eventstudy/") + s + ".csv")));
  // Sets a five-bar cooldown, a 5 bps cost and a split at the end of 2022. The horizons come from
  // the config's default.
  const RadarEventstudyConfig cfg{.end_date = "2024-12-31", .cooldown_bars = 5, .cost_bps = 5.0,
                                  .is_end_date = "2022-12-31", .market = "us"};
  std::vector<RadarEvent> all;
  SymbolTables pool;
  // Each symbol's table is replayed for events and also kept in the pool that
  // compute_forward_outcomes reads prices from. std::map visits the symbols in sorted order.
  for (const auto& [symbol, table] : tables) {
    const auto events = replay_single_symbol_events(*table, symbol, {.market = "us", .benchmark_df = spy, .config = cfg});
    all.insert(all.end(), events.begin(), events.end());
    pool.emplace_back(symbol, table);
  }
  const auto events = filter_events_by_cooldown(all, cfg.cooldown_bars);
  // Outcomes come only from the filtered events, so every outcome's id has an event. This is why
  // the split and the strata lose nothing.
  const auto outcomes = compute_forward_outcomes(events, pool, spy.get(), cfg.horizons, cfg.cost_bps);
  ASSERT_FALSE(outcomes.empty());

  const auto sums = rd::compute_stratified_summaries(events, outcomes);
  const auto [is, oos] = rd::split_is_oos(events, outcomes, cfg.is_end_date);
  EXPECT_EQ(is.size() + oos.size(), outcomes.size());
  for (const auto& [key, table] : sums) {
    ASSERT_FALSE(table.empty()) << key;
    std::int64_t total = 0;
    // The summed sample_count of a table equals the outcome count only when every outcome joins
    // and, for the score-bin table, no score is NaN.
    for (std::size_t r = 0; r < table.rows.size(); ++r) total += table.cell(r, "sample_count")->get<std::int64_t>();
    EXPECT_EQ(total, static_cast<std::int64_t>(outcomes.size())) << key;  // every event is known, every score a number
  }
  const std::string ascii = rd::format_ascii_summary_table(sums[0].second, "radar_state");
  EXPECT_NE(ascii.find("SUPER_TREND"), std::string::npos);

  const std::string report = rd::generate_markdown_report(cfg, events, outcomes, sums, is, oos);
  velora::testing::TempDir tmp;
  const auto paths = rd::export_backtest_artifacts(tmp.path() / "study", cfg, events, outcomes, sums, report);
  // The nine files are run_config, events, outcomes, the five summaries (all asserted non-empty
  // above) and report.md, in that order.
  ASSERT_EQ(paths.size(), 9u);
  // paths[1] and paths[2] are events.csv and outcomes.csv, paths[0] is the JSON settings file and
  // the last entry is report.md.
  expect_file_matches(paths[1].second, events);
  expect_file_matches(paths[2].second, outcomes);
  EXPECT_EQ(files::read_text(paths.back().second), report);
  const Value run = json_io::read_file(paths[0].second);
  EXPECT_EQ(run["total_events"], static_cast<std::int64_t>(events.size()));
  EXPECT_EQ(run["market"], "us");
}

}  // namespace radar_digest_market_test
