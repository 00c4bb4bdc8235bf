// Outcome statistics, strata, the split, the Markdown report and the artifact export.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/csv.hpp"
#include "velora/core/error.hpp"
#include "velora/core/files.hpp"
#include "velora/core/json_io.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_digest.hpp"
#include "velora/radar_digest/internal.hpp"

namespace radar_digest_test {

namespace rd = velora::radar_digest;
namespace fs = std::filesystem;
using velora::Value;
using rd::RadarEvent;
using rd::RadarForwardOutcome;

namespace {

using velora::kNaN;

// Builds an outcome with fixed dates and an entry price of 10. The exit price agrees with the
// return, so 0.05 gives 10.5. A benchmark return of zero is set only when an excess return is
// given, which keeps both fields present or absent together.
RadarForwardOutcome outcome(const std::string& id, std::int64_t horizon, double ret, double mfe = 0.0,
                            double mae = 0.0, std::optional<double> excess = std::nullopt,
                            std::optional<bool> invalidated = std::nullopt) {
  RadarForwardOutcome o;
  o.event_id = id;
  o.horizon = horizon;
  o.entry_date = "2024-01-02";
  o.exit_date = "2024-01-09";
  o.entry_price = 10.0;
  o.exit_price = 10.0 * (1 + ret);
  o.forward_return = ret;
  o.mfe = mfe;
  o.mae = mae;
  if (excess) o.benchmark_return = 0.0;
  o.excess_return = excess;
  o.invalidated_first = invalidated;
  return o;
}

// Builds an event with a fixed symbol and market. data_asof equals the signal date. Only id,
// state, tier, score, date and regime vary.
RadarEvent event(const std::string& id, const std::string& state, const std::string& tier, double score,
                 const std::string& date, const std::string& regime = "RISK_ON") {
  RadarEvent e;
  e.event_id = id;
  e.symbol = "QQQ";
  e.market = "us";
  e.signal_date = date;
  e.data_asof = date;
  e.radar_state = state;
  e.signal_tier = tier;
  e.tech_score = score;
  e.market_regime = regime;
  return e;
}

// All outcomes share id "e" and horizon 5. This is enough for aggregate_radar_outcomes, which
// never joins outcomes to events.
std::vector<RadarForwardOutcome> with_returns(const std::vector<double>& rs) {
  std::vector<RadarForwardOutcome> out;
  for (double r : rs) out.push_back(outcome("e", 5, r));
  return out;
}

// NaN-aware comparison of a statistics map against expected entries.
void expect_stats(const Value& got, const std::map<std::string, Value>& want, const std::string& label) {
  // Only the listed keys are checked. An expected NaN matches only a float NaN, and every other
  // value must be equal as a Value.
  for (const auto& [k, v] : want) {
    const Value& g = got.at(k);
    if (v.is_number_float() && std::isnan(v.get<double>()))
      EXPECT_TRUE(g.is_number_float() && std::isnan(g.get<double>())) << label << " " << k << " " << g.dump();
    else
      EXPECT_EQ(g, v) << label << " " << k;
  }
}

std::string slurp(const fs::path& p) {
  // Binary mode keeps every byte, so a byte-order mark or line end shows up in comparisons.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Maps each top-level entry's name to its bytes. Deeper changes are seen by tree instead.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = slurp(e.path());
  return out;
}

// Everything under a folder: files by their bytes, folders and links marked, by relative path.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // Links are checked before folders, so a link to a folder is recorded as a link. The iterator
    // does not descend through it.
    if (it->is_symlink())
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "folder";
    else
      out[rel] = "file " + slurp(it->path());
  }
  return out;
}

// Just the names directly in a folder. Used to show that nothing is left beside the target.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

// ---- statistics ----------------------------------------------------------------------------

TEST(RadarDigestStats, WorkedCases) {
  // A null Value, standing for an absent statistic as opposed to a NaN one.
  const Value null;
  struct Case {
    std::string label;
    std::vector<RadarForwardOutcome> outcomes;
    std::map<std::string, Value> want;
  };
  // Worked case "zero is no win": the returns in per cent are 2, -1, 0 and 3, with mean 1.0.
  // Sorted they are -1, 0, 2, 3. The median is (0+2)/2 = 1. q25 sits at position 0.75, giving -1 +
  // 0.75 x 1 = -0.25, and q75 at position 2.25 gives 2 + 0.25 = 2.25. The wins are 2 and 3, so the
  // average win is 2.5, the win rate 2/4 = 50 and the ratio 2.5 / 1. Zero is neither a win nor a
  // loss but still counts in n.
  const std::vector<Case> cases{
      {"single",
       {outcome("e", 5, 0.05, 0.08, -0.01)},
       {{"sample_count", 1}, {"avg_return", 5.0}, {"median_return", 5.0}, {"q25_return", 5.0},
        {"q75_return", 5.0}, {"avg_win", 5.0}, {"win_rate", 100.0}, {"avg_loss", 0.0},
        {"profit_loss_ratio", null}, {"avg_mfe", 8.0}, {"avg_mae", -1.0}, {"avg_excess_return", null},
        {"excess_win_rate", null}, {"invalidation_rate", null}, {"sample_tag", "INSUFFICIENT_SAMPLE"}}},
      {"zero is no win",
       with_returns({0.02, -0.01, 0.0, 0.03}),
       {{"avg_return", 1.0}, {"median_return", 1.0}, {"win_rate", 50.0}, {"q25_return", -0.25},
        {"q75_return", 2.25}, {"avg_win", 2.5}, {"avg_loss", -1.0}, {"profit_loss_ratio", 2.5}}},
      {"losses only", with_returns({-0.01, -0.03}), {{"avg_win", 0.0}, {"avg_loss", -2.0}, {"profit_loss_ratio", 0.0}}},
      {"wins only", with_returns({0.01, 0.03}), {{"avg_loss", 0.0}, {"profit_loss_ratio", null}}},
      {"tiny loss", with_returns({0.01, -1e-9}), {{"profit_loss_ratio", null}}},
      {"excess",
       {outcome("e", 5, 0.0, 0, 0, 0.01), outcome("e", 5, 0.0), outcome("e", 5, 0.0, 0, 0, -0.02)},
       {{"avg_excess_return", -0.5}, {"excess_win_rate", 50.0}}},
      {"flags",
       {outcome("e", 5, 0, 0, 0, {}, true), outcome("e", 5, 0, 0, 0, {}, false), outcome("e", 5, 0),
        outcome("e", 5, 0, 0, 0, {}, true)},
       {{"invalidation_rate", 66.7}, {"win_rate", 0.0}}},
      {"NaN excess counts in the denominator",
       {outcome("e", 5, 0.0, 0, 0, 0.01), outcome("e", 5, 0.0, 0, 0, kNaN)},
       {{"avg_excess_return", kNaN}, {"excess_win_rate", 50.0}}},
      {"NaN return spreads",
       with_returns({0.01, kNaN, -0.02}),
       {{"avg_return", kNaN}, {"median_return", kNaN}, {"q25_return", kNaN}, {"q75_return", kNaN},
        {"win_rate", 33.3}, {"avg_win", 1.0}, {"avg_loss", -2.0}, {"profit_loss_ratio", 0.5}}},
      {"even count median and quartiles",
       with_returns({0.04, 0.01, 0.03, 0.02, 0.05}),
       {{"median_return", 3.0}, {"q25_return", 2.0}, {"q75_return", 4.0}}},
  };
  // More worked numbers. "losses only" gives a ratio of 0.0 rather than null, because a loss
  // exists. In "flags", 2 of the 3 flagged outcomes are true, giving 66.7, so the unflagged one is
  // left out. In "excess", the returns 1 and -2 give a mean of -0.5 and 1 win of 2. With a NaN
  // return, the win rate is 1 of 3 = 33.3. For five sorted returns 1 to 5, the quartiles fall on
  // positions 1 and 3.
  for (const auto& c : cases) expect_stats(rd::aggregate_radar_outcomes(c.outcomes), c.want, c.label);
}

TEST(RadarDigestStats, EmptyListAndKeyOrder) {
  const Value got = rd::aggregate_radar_outcomes(std::vector<RadarForwardOutcome>{});
  const Value want = Value::parse(R"({"sample_count":0,"avg_return":0.0,"median_return":0.0,"win_rate":0.0,
    "q25_return":0.0,"q75_return":0.0,"avg_win":0.0,"avg_loss":0.0,"profit_loss_ratio":null,"avg_mfe":0.0,
    "avg_mae":0.0,"avg_excess_return":null,"excess_win_rate":null,"invalidation_rate":null,
    "sample_tag":"INSUFFICIENT_SAMPLE"})");
  // Comparing the dumps also checks key order and the integer-versus-real kind, for example 0
  // against 0.0.
  EXPECT_EQ(got.dump(), want.dump());
  std::vector<double> twenty(20, 0.01);
  // Twenty outcomes is the lowest count tagged LOW_SAMPLE.
  EXPECT_EQ(rd::aggregate_radar_outcomes(with_returns(twenty))["sample_tag"], "LOW_SAMPLE");
}

// ---- strata and split ----------------------------------------------------------------------

namespace {

struct Study {
  // Events with e1 twice: the later MOMENTUM_LEADER record, with score 6.0 and dated 2023-06-30,
  // is the one every join uses. e3 has a NaN score.
  std::vector<RadarEvent> events{
      event("e1", "SUPER_TREND", "L1", 1.0, "2023-12-31"),
      event("e2", "PULLBACK_BUY", "L2", -0.5, "2024-01-02", "RISK_OFF"),
      event("e3", "PULLBACK_BUY", "L2", kNaN, "2024-03-01"),
      event("e1", "MOMENTUM_LEADER", "L3", 6.0, "2023-06-30"),  // replaces the first e1
  };
  // Two outcomes each for e1 and e2 at different horizons, one for e3 without an excess return,
  // and zz, which has no event.
  std::vector<RadarForwardOutcome> outcomes{
      outcome("e1", 5, 0.02, 0.03, -0.01, 0.01, true), outcome("e1", 1, -0.01),
      outcome("e2", 20, 0.04, 0.05, -0.02),            outcome("e2", 5, -0.03, 0.0, -0.04, -0.02, false),
      outcome("e3", 5, 0.01, 0.01, 0.0, std::nullopt), outcome("zz", 5, 0.5),
  };
};

// The stratum value and the horizon text of each row, which come first in every summary table.
std::vector<std::pair<std::string, std::string>> row_keys(const rd::SummaryTable& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : t.rows) out.emplace_back(r[0].get<std::string>(), r[1].get<std::string>());
  return out;
}

}  // namespace

TEST(RadarDigestStrata, GroupsAndRowsMatchTheirOwnStatistics) {
  const Study s;
  const auto sums = rd::compute_stratified_summaries(s.events, s.outcomes);
  ASSERT_EQ(sums.size(), 5u);
  const std::vector<std::string> keys{"summary_by_state", "summary_by_tier", "summary_by_regime", "summary_by_year",
                                      "summary_by_score_bin"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sums[i].first, keys[i]);

  const auto& state = sums[0].second;
  // Seventeen columns: the stratum, the horizon and the fifteen statistics keys.
  ASSERT_EQ(state.columns.size(), 17u);
  EXPECT_EQ(state.columns[0], "radar_state");
  EXPECT_EQ(state.columns[1], "horizon");
  EXPECT_EQ(state.columns[2], "sample_count");
  EXPECT_EQ(state.columns[16], "sample_tag");
  using P = std::pair<std::string, std::string>;
  // SUPER_TREND never appears because e1 joins to its later record. The zz outcome is dropped and
  // the horizons are sorted as numbers.
  EXPECT_EQ(row_keys(state), (std::vector<P>{{"MOMENTUM_LEADER", "1d"}, {"MOMENTUM_LEADER", "5d"},
                                             {"PULLBACK_BUY", "5d"}, {"PULLBACK_BUY", "20d"}}));
  // Each row's statistics are those of its own outcomes alone.
  const std::vector<std::vector<RadarForwardOutcome>> groups{
      {s.outcomes[1]}, {s.outcomes[0]}, {s.outcomes[3], s.outcomes[4]}, {s.outcomes[2]}};
  for (std::size_t r = 0; r < groups.size(); ++r) {
    const Value want = rd::aggregate_radar_outcomes(groups[r]);
    std::size_t c = 2;
    // Statistics cells start at column 2, in the key order of aggregate_radar_outcomes.
    for (const auto& [k, v] : want.items()) EXPECT_EQ(state.rows[r][c++], v) << r << " " << k;
  }
  // Years come from the joined signal dates: 2023 for e1, 2024 for e2 and e3.
  EXPECT_EQ(row_keys(sums[3].second), (std::vector<P>{{"2023", "1d"}, {"2023", "5d"}, {"2024", "5d"}, {"2024", "20d"}}));
  EXPECT_EQ(row_keys(sums[2].second),
            (std::vector<P>{{"RISK_OFF", "5d"}, {"RISK_OFF", "20d"}, {"RISK_ON", "1d"}, {"RISK_ON", "5d"}}));
  // The NaN score of e3 has no bin: its outcome leaves this table only.
  const auto& bins = sums[4].second;
  EXPECT_EQ(bins.columns[0], "score_bin");
  EXPECT_EQ(row_keys(bins), (std::vector<P>{{"<0.0 (超跌待修)", "5d"}, {"<0.0 (超跌待修)", "20d"},
                                            {">=6.0 (强势主升)", "1d"}, {">=6.0 (强势主升)", "5d"}}));
  // The "<0.0" 5d row holds e2's outcome alone, while the PULLBACK_BUY 5d row also counts e3.
  EXPECT_EQ(bins.rows[0][2], 1);
  EXPECT_EQ(state.rows[2][2], 2);
}

TEST(RadarDigestStrata, BinAndHorizonOrder) {
  std::vector<RadarEvent> events;
  std::vector<RadarForwardOutcome> outcomes;
  // One score per bin, given out of order, with five horizons per event, also out of order.
  const double scores[] = {7.0, -1.0, 5.0, 3.0, 1.0};
  for (int i = 0; i < 5; ++i) {
    const std::string id = "b" + std::to_string(i);
    events.push_back(event(id, "S", "L1", scores[i], "2024-01-02"));
    for (std::int64_t h : {60, 10, 1, 20, 5}) outcomes.push_back(outcome(id, h, 0.01));
  }
  const auto sums = rd::compute_stratified_summaries(events, outcomes);
  std::vector<std::string> bins, horizons;
  for (const auto& r : sums[4].second.rows) {
    const auto bin = r[0].get<std::string>();
    // Rows come per bin and horizon, so consecutive duplicates are collapsed to get the bin order.
    if (bins.empty() || bins.back() != bin) bins.push_back(bin);
  }
  for (const auto& r : sums[0].second.rows) horizons.push_back(r[1].get<std::string>());
  // Bins are sorted by code point: the digits 0, 2 and 4 come before "<" and ">". This is why the
  // negative bin comes fourth.
  EXPECT_EQ(bins, (std::vector<std::string>{"0.0~2.0 (弱势筑底)", "2.0~4.0 (中性观察)", "4.0~6.0 (右侧发力)",
                                            "<0.0 (超跌待修)", ">=6.0 (强势主升)"}));
  // The horizons sort numerically. As text, "10d" would come before "1d".
  EXPECT_EQ(horizons, (std::vector<std::string>{"1d", "5d", "10d", "20d", "60d"}));
  // All five events share state "S", so the first row, S at 1d, has five outcomes.
  EXPECT_EQ(sums[0].second.rows[0][2], 5);
}

TEST(RadarDigestStrata, NothingJoinedGivesFiveEqualEmptyTables) {
  const Study s;
  const std::vector<RadarEvent> none;
  // Covers both ways to join nothing: no events at all, and no outcomes.
  for (const auto& sums : {rd::compute_stratified_summaries(none, s.outcomes),
                           rd::compute_stratified_summaries(s.events, std::vector<RadarForwardOutcome>{})}) {
    ASSERT_EQ(sums.size(), 5u);
    for (const auto& [k, t] : sums) {
      EXPECT_TRUE(t.empty()) << k;
      // An empty result has no columns either: it equals a default-constructed table.
      EXPECT_EQ(t, rd::SummaryTable{}) << k;
    }
  }
}

TEST(RadarDigestSplit, SplitsAtTheDateByTheLaterEvent) {
  const Study s;
  // This uses the default split date, 2023-12-31 according to the report test below.
  const auto [is, oos] = rd::split_is_oos(s.events, s.outcomes);
  // e1 is dated 2023-06-30 by its later record; e2 and e3 fall after the split; zz is nowhere.
  EXPECT_EQ(is, (std::vector<RadarForwardOutcome>{s.outcomes[0], s.outcomes[1]}));
  EXPECT_EQ(oos, (std::vector<RadarForwardOutcome>{s.outcomes[2], s.outcomes[3], s.outcomes[4]}));
  // Here e1 falls on the split date itself and e2 on the day after. e3 and zz have no event, so
  // only four outcomes are placed.
  const std::vector<RadarEvent> edge{event("e1", "S", "L1", 1.0, "2023-12-31"),
                                     event("e2", "S", "L1", 1.0, "2024-01-01")};
  const auto [is2, oos2] = rd::split_is_oos(edge, s.outcomes);
  EXPECT_EQ(is2.size(), 2u);   // the split date itself is in-sample
  EXPECT_EQ(oos2.size(), 2u);
  // Moving the split one day earlier sends e1's outcomes out of sample as well.
  const auto [is3, oos3] = rd::split_is_oos(edge, s.outcomes, "2023-12-30");
  EXPECT_EQ(is3.size(), 0u);
  EXPECT_EQ(oos3.size(), 4u);
}

// ---- Markdown report -----------------------------------------------------------------------

namespace {

// The compiler that built this test built the library too.
std::string environment() {
#if defined(__clang__)
  // The whole report is compared as text, so this string must match the environment the report
  // writes exactly.
  return std::string("clang ") + __clang_version__ + " (velora-suite)";
#else
  return std::string("g++ ") + __VERSION__ + " (velora-suite)";
#endif
}

// The empty-list statistics as an overview row: count 0, rates 0.0%, signed returns +0.00%, a null
// ratio as "-", and the tag in backticks.
const std::string kEmptyRow = " | 0 | 0.0% | +0.00% | +0.00% | - | +0.00% | +0.00% | `INSUFFICIENT_SAMPLE` |";

}  // namespace

TEST(RadarDigestReport, EmptyStudyWholeDocument) {
  // Fixes the core clock at 2025-01-02 03:04:05, since 3 x 3600 + 4 x 60 + 5 = 11045 seconds into
  // the day. This is the generation time the report prints.
  velora::time::ScopedClock clock(velora::time::make_date(2025, 1, 2) + std::chrono::seconds(3 * 3600 + 4 * 60 + 5));
  // The default settings supply the printed range, split date, warmup, horizons and zero cost.
  const rd::RadarEventstudyConfig config;
  const std::vector<RadarEvent> events;
  const std::vector<RadarForwardOutcome> outcomes;
  // With no outcomes all five tables are empty, so there is no section 3 and the document ends at
  // "\n---".
  const auto sums = rd::compute_stratified_summaries(events, outcomes);
  const std::string doc = rd::generate_markdown_report(config, events, outcomes, sums, outcomes, outcomes);
  const std::string want =
      "# 🎯 机会雷达事件研究回测统计报告\n"
      "\n**生成时间**: `2025-01-02 03:04:05` | **模式**: `Event-Study` | **执行环境**: `" + environment() + "`\n"
      "\n---\n"
      "## 1. 回测参数与区间配置\n"
      "- **测试区间**: `2019-01-01` 至 `2026-08-31`\n"
      "- **样本内/外分割点**: `2023-12-31`\n"
      "- **预热周期 (Warmup)**: `300` 交易日\n"
      "- **评估周期 (Horizons)**: `[1, 5, 10, 20, 60]`\n"
      "- **单边交易成本**: `0.0 bps`\n"
      "- **事件总数**: `0` 次状态转入\n"
      "- **前瞻周期样本总数**: `0` 条\n"
      "\n---\n"
      "## 2. 全样本与 IS/OOS 稳健性总览\n"
      "\n| 样本区间 | 样本量 | 胜率 | 平均收益 | 中位收益 | 盈亏比 | 平均MFE | 平均MAE | 样本信度 |\n"
      "| :--- | :--- | :--- | :--- | :--- | :--- | :--- | :--- | :--- |\n"
      "| **全样本 (Full)**" + kEmptyRow + "\n"
      "| **样本内 (IS: <= 2023-12-31)**" + kEmptyRow + "\n"
      "| **样本外 (OOS: > 2023-12-31)**" + kEmptyRow + "\n"
      "\n---";
  EXPECT_EQ(doc, want);
}

TEST(RadarDigestReport, OverviewRowsAndSections) {
  const Study s;
  // Non-default horizons and cost, which must show up in the settings section.
  const rd::RadarEventstudyConfig config{.horizons = {5, 20}, .cost_bps = 2.5, .is_end_date = "2023-12-31"};
  auto sums = rd::compute_stratified_summaries(s.events, s.outcomes);
  // Keys out of order, the tier table missing and the year table empty.
  std::swap(sums[0], sums[4]);
  sums.erase(sums.begin() + 1);
  sums[2].second = rd::SummaryTable{};
  // Split at another date: the labels still show the settings' date.
  const auto [is, oos] = rd::split_is_oos(s.events, s.outcomes, "2024-01-31");
  // The full-sample row, worked in per cent: the mean is 53/6 = 8.83. Sorted, the returns are -3,
  // -1, 1, 2, 4, 50, so the median is 1.5. Four of six are wins, giving 66.7. The average win is
  // 14.25 and the average loss -2, so the ratio is 7.125, printed as 7.12. MFE averages 9/6 = 1.5
  // and MAE averages -7/6 = -1.17.
  const std::string doc = rd::generate_markdown_report(config, s.events, s.outcomes, sums, is, oos);

  // Full sample: all six outcomes, zz included. Returns 0.02 -0.01 0.04 -0.03 0.01 0.5.
  EXPECT_NE(doc.find("| **全样本 (Full)** | 6 | 66.7% | +8.83% | +1.50% | 7.12 | +1.50% | -1.17% | `INSUFFICIENT_SAMPLE` |"),
            std::string::npos)
      << doc;
  // In-sample (to 2024-01-31): e1 x2 and e2 x2; profit-loss ratio 0.03 / 0.02 = 1.5.
  EXPECT_NE(doc.find("| **样本内 (IS: <= 2023-12-31)** | 4 | 50.0% | +0.50% | +0.50% | 1.5 |"), std::string::npos);
  // Out-of-sample: e3 alone, no loss, so no ratio.
  EXPECT_NE(doc.find("| **样本外 (OOS: > 2023-12-31)** | 1 | 100.0% | +1.00% | +1.00% | - |"), std::string::npos);
  EXPECT_NE(doc.find("`[5, 20]`"), std::string::npos);
  EXPECT_NE(doc.find("`2.5 bps`"), std::string::npos);
  // The event count is the number of records given, duplicate e1 included.
  EXPECT_NE(doc.find("`4` 次状态转入"), std::string::npos);

  // Each section is a "## 3." heading, a blank line, then the table's header line.
  const auto state = doc.find("## 3. 按雷达状态分层 (by State)\n\n| radar_state | horizon | sample_count |");
  const auto regime = doc.find("## 3. 按市场环境分层 (by Regime)\n\n| market_regime |");
  const auto bins = doc.find("## 3. 按技术得分分箱 (by Score Bin)\n\n| score_bin |");
  ASSERT_NE(state, std::string::npos);
  ASSERT_NE(regime, std::string::npos);
  ASSERT_NE(bins, std::string::npos);
  EXPECT_LT(state, regime);
  EXPECT_LT(regime, bins);
  // The tier table is absent and the year table empty, so neither gets a section.
  EXPECT_EQ(doc.find("by Tier"), std::string::npos);
  EXPECT_EQ(doc.find("by Year"), std::string::npos);
  const std::string last_table = rd::to_markdown(sums[0].second);
  // The last section's table ends the document, followed by exactly one line break.
  EXPECT_EQ(doc.substr(doc.size() - last_table.size() - 1), last_table + "\n");
}

TEST(RadarDigestReport, ZeroRatioPrintsDash) {
  // Losses only give a ratio of 0.0, and the report prints "-" for it just as for null. The mean
  // and median are both -1.5.
  const std::vector<RadarForwardOutcome> losses = with_returns({-0.01, -0.02});
  const std::string doc =
      rd::generate_markdown_report({}, std::vector<RadarEvent>{}, losses, {}, losses, losses);
  EXPECT_NE(doc.find("| **全样本 (Full)** | 2 | 0.0% | -1.50% | -1.50% | - | +0.00% | +0.00% |"), std::string::npos)
      << doc;
}

// ---- artifact export -----------------------------------------------------------------------

namespace {

// The UTF-8 byte-order mark.
const std::string kBom = "\xEF\xBB\xBF";

// Starts each export test from a folder holding a caller's file, which must survive, and an old
// events.csv, which must be replaced. The tier table is emptied so that it gets no file.
struct ExportFixture {
  velora::testing::TempDir tmp;
  Study s;
  // A non-ASCII market checks that the JSON keeps the text unescaped.
  rd::RadarEventstudyConfig config{.cooldown_bars = 3, .cost_bps = 5.0, .market = "美股"};
  rd::Summaries sums = rd::compute_stratified_summaries(s.events, s.outcomes);
  std::string report = "# 报告\nline";
  fs::path dir;

  ExportFixture() : dir(tmp.path() / "out") {
    fs::create_directories(dir);
    std::ofstream(dir / "keep.txt") << "from an earlier run";
    std::ofstream(dir / "events.csv") << "old";
    sums[1].second = rd::SummaryTable{};  // an empty table gives no file
  }
  rd::ArtifactPaths run(const fs::path& where) {
    return rd::export_backtest_artifacts(where, config, s.events, s.outcomes, sums, report);
  }
};

}  // namespace

TEST(RadarDigestExport, WritesEveryFileInOrder) {
  ExportFixture f;
  // 3661 seconds is 01:01:01, which is the run_config timestamp checked below.
  velora::time::ScopedClock clock(velora::time::make_date(2025, 3, 4) + std::chrono::seconds(3661));
  const auto paths = f.run(f.dir);
  std::vector<std::string> keys;
  for (const auto& [k, p] : paths) {
    keys.push_back(k);
    EXPECT_EQ(fs::path(p).parent_path(), f.dir) << p;
  }
  // The order written: the tier key is skipped because its table is empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"run_config", "events", "outcomes", "summary_by_state", "summary_by_regime",
                                            "summary_by_year", "summary_by_score_bin", "report_md"}));
  EXPECT_EQ(paths[0].second, (f.dir / "run_config.json").string());
  EXPECT_EQ(paths[3].second, (f.dir / "summary_by_state.csv").string());
  EXPECT_FALSE(fs::exists(f.dir / "summary_by_tier.csv"));
  EXPECT_EQ(slurp(f.dir / "keep.txt"), "from an earlier run");

  const std::string json = slurp(f.dir / "run_config.json");
  EXPECT_NE(json.substr(0, 3), kBom);
  EXPECT_NE(json.find("\"market\": \"美股\""), std::string::npos) << json;
  const Value j = velora::json_io::parse(json);
  std::vector<std::string> members;
  for (const auto& [k, v] : j.items()) members.push_back(k);
  // The members of run_config, in this exact order.
  EXPECT_EQ(members, (std::vector<std::string>{"start_date", "end_date", "horizons", "cooldown_bars", "cost_bps",
                                               "warmup_bars", "is_end_date", "market", "total_events",
                                               "total_outcomes", "timestamp"}));
  EXPECT_EQ(j["horizons"], Value::parse("[1, 5, 10, 20, 60]"));
  // The integer and real kinds of the settings are kept in the JSON.
  EXPECT_TRUE(j["cooldown_bars"].is_number_integer());
  EXPECT_TRUE(j["cost_bps"].is_number_float());
  EXPECT_EQ(j["total_events"], 4);
  EXPECT_EQ(j["total_outcomes"], 6);
  EXPECT_EQ(j["timestamp"], "2025-03-04T01:01:01");

  const std::string events_csv = slurp(f.dir / "events.csv");
  EXPECT_EQ(events_csv.substr(0, 3), kBom);
  const auto events_table = velora::csv::parse(events_csv);
  ASSERT_EQ(events_table.rows.size(), 4u);
  std::vector<std::string> dict_keys;
  const Value first_event = f.s.events[0].to_dict();
  for (const auto& [k, v] : first_event.items()) dict_keys.push_back(k);
  EXPECT_EQ(events_table.header, dict_keys);
  const auto outcomes_table = velora::csv::parse(slurp(f.dir / "outcomes.csv"));
  ASSERT_EQ(outcomes_table.rows.size(), 6u);
  // Row 4 is e3's outcome, which has no excess return, so the cell is blank. Row 0 carries a true
  // flag.
  EXPECT_EQ(outcomes_table.rows[4][static_cast<std::size_t>(outcomes_table.column("excess_return"))], "");
  EXPECT_EQ(outcomes_table.rows[0][static_cast<std::size_t>(outcomes_table.column("invalidated_first"))], "True");
  // A summary file holds exactly to_csv of its table with the byte-order mark.
  EXPECT_EQ(slurp(f.dir / "summary_by_state.csv"), rd::to_csv(f.sums[0].second, true));
  EXPECT_EQ(slurp(f.dir / "report.md"), f.report);

  // A trailing separator names the same folder and gives the same paths.
  const auto again = f.run(f.dir.string() + "/");
  EXPECT_EQ(again, paths);
  // No staging folder is left beside the target.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(f.tmp.path())) beside.push_back(e.path().filename().string());
  // The staging folder built beside the target must be gone once the export finishes.
  EXPECT_EQ(beside, std::vector<std::string>{"out"});
}

TEST(RadarDigestExport, EmptyInputsAndNewFolder) {
  ExportFixture f;
  const std::vector<RadarEvent> no_events;
  const std::vector<RadarForwardOutcome> no_outcomes;
  const fs::path fresh = f.tmp.path() / "a" / "b";
  // With no summaries and an empty report, the three fixed files and report.md are still written,
  // and missing parent folders are created.
  const auto paths = rd::export_backtest_artifacts(fresh, f.config, no_events, no_outcomes, {}, "");
  std::vector<std::string> keys;
  for (const auto& [k, p] : paths) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"run_config", "events", "outcomes", "report_md"}));
  EXPECT_EQ(slurp(fresh / "events.csv").substr(0, 3), kBom);
  EXPECT_EQ(slurp(fresh / "report.md"), "");
}

TEST(RadarDigestExport, RefusesKeysThatAreNotPlainNames) {
  ExportFixture f;
  const auto before = snapshot(f.dir);
  // "summary_by_state" is the first table's key already: a second table under it is refused.
  for (const std::string key : {"../x", "/tmp/abs", "events", "report_md", "a-b", "", "名", "summary_by_state"}) {
    auto sums = f.sums;
    sums.emplace_back(key, f.sums[0].second);
    try {
      rd::export_backtest_artifacts(f.dir, f.config, f.s.events, f.s.outcomes, sums, f.report);
      ADD_FAILURE() << "accepted " << key;
    } catch (const velora::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + key + "'"), std::string::npos) << e.what();
    }
  }
  // Nothing is written for a refused key, and "../x" makes nothing outside the folder either.
  EXPECT_EQ(snapshot(f.dir), before);
  EXPECT_FALSE(fs::exists(f.tmp.path() / "x"));
}

TEST(RadarDigestExport, FailedWriteLeavesTheFolderAsItWas) {
  ExportFixture f;
  const auto before = snapshot(f.dir);
  // The hook is called with the name of each step of replace_files. Throwing at the year table's
  // write aborts the export partway.
  velora::files::detail::replace_files_step = [](std::string_view step) {
    if (step == "write summary_by_year.csv") throw velora::OSError("disk full");
  };
  EXPECT_THROW(f.run(f.dir), velora::OSError);
  // The hook is cleared so that later tests run without it.
  velora::files::detail::replace_files_step = nullptr;
  EXPECT_EQ(snapshot(f.dir), before);
  // The failed export leaves no staging folder beside the target.
  EXPECT_EQ(names_in(f.tmp.path()), std::set<std::string>{"out"});
}

TEST(RadarDigestExport, AFolderUnderAFileNameIsRefusedBeforeAnythingIsWritten) {
  ExportFixture f;
  // A caller's folder named like one of the output files, with a file of the caller's inside it.
  fs::create_directories(f.dir / "outcomes.csv");
  std::ofstream(f.dir / "outcomes.csv" / "mine.txt") << "kept";
  const auto before = tree(f.dir);
  try {
    f.run(f.dir);
    ADD_FAILURE() << "exported over a folder";
  } catch (const velora::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("outcomes.csv"), std::string::npos) << e.what();
  }
  // The whole tree, folder contents included, is unchanged.
  EXPECT_EQ(tree(f.dir), before);
  EXPECT_EQ(names_in(f.tmp.path()), std::set<std::string>{"out"});
}

TEST(RadarDigestExport, LongNamesAndLinkedFolders) {
  ExportFixture f;
  // A folder name near the 255-byte limit leaves room for the sibling the export builds in.
  const fs::path long_dir = f.tmp.path() / std::string(250, 'r');
  // The long-named folder does not exist yet, so the export creates it as well.
  const auto paths = f.run(long_dir);
  EXPECT_EQ(paths.back().second, (long_dir / "report.md").string());
  EXPECT_EQ(slurp(long_dir / "report.md"), f.report);

  // A link to the folder: the folder it names gets the files, the link stays a link, and
  // nothing is made beside the link (where the folder may be on another file system).
  const fs::path real = f.tmp.path() / "elsewhere" / "study";
  fs::create_directories(real);
  std::ofstream(real / "keep.txt") << "mine";
  const fs::path link = f.tmp.path() / "links" / "study";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  const auto linked = f.run(link);
  // Returned paths keep the link as given rather than the folder it resolves to.
  EXPECT_EQ(linked.front().second, (link / "run_config.json").string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), real);
  EXPECT_EQ(slurp(real / "report.md"), f.report);
  EXPECT_EQ(slurp(real / "keep.txt"), "mine");
  // Neither the link's folder nor the real folder's parent gains a staging folder.
  EXPECT_EQ(names_in(link.parent_path()), std::set<std::string>{"study"});
  EXPECT_EQ(names_in(real.parent_path()), std::set<std::string>{"study"});
}

namespace {

// The index of the hook call at which the child process kills itself. -1 never matches, so the
// parent is never stopped.
int g_stop_at = -1;
int g_steps_seen = 0;

void kill_at_chosen_step(std::string_view) {
  // SIGKILL cannot be caught, so no cleanup runs: the process stops dead between two steps.
  if (g_steps_seen++ == g_stop_at) ::raise(SIGKILL);
}

}  // namespace

TEST(RadarDigestExport, AnExportKilledAtAnyStepLeavesTheOldOrTheNewSet) {
  ExportFixture f;
  // The caller's own entries: a file, a folder with a folder, a link.
  fs::create_directories(f.dir / "notes" / "deep");
  std::ofstream(f.dir / "notes" / "deep" / "a.txt") << "mine";
  fs::create_symlink("keep.txt", f.dir / "keep.link");
  velora::time::ScopedClock clock(velora::time::make_date(2025, 3, 4));

  rd::Summaries old_sums = f.sums;
  // The old set lacks the state summary file, so old and new differ in their file list, not only
  // in contents.
  old_sums[0].second = rd::SummaryTable{};  // the old set has one summary file fewer
  const rd::Summaries new_sums = rd::compute_stratified_summaries(f.s.events, f.s.outcomes);
  auto export_old = [&] {
    rd::export_backtest_artifacts(f.dir, f.config, f.s.events, f.s.outcomes, old_sums, "# old run");
  };
  auto export_new = [&](const fs::path& where) {
    rd::export_backtest_artifacts(where, f.config, f.s.events, f.s.outcomes, new_sums, "# new run");
  };
  export_old();
  const auto old_set = tree(f.dir);
  velora::testing::TempDir pristine;
  // A pristine copy, with links copied as links, used to restore the old set after each killed
  // run.
  fs::copy(f.dir, pristine.path() / "out", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The new complete set, made in a copy of the folder by an export that is never stopped.
  const fs::path copy = f.tmp.path() / "aside" / "out";
  fs::create_directories(copy.parent_path());
  fs::copy(f.dir, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  export_new(copy);
  const auto new_set = tree(copy);
  fs::remove_all(copy.parent_path());
  ASSERT_NE(old_set, new_set);
  ASSERT_TRUE(new_set.contains("summary_by_state.csv"));
  ASSERT_TRUE(new_set.contains("notes/deep/a.txt"));

  int old_seen = 0, new_seen = 0, leftovers_seen = 0;
  // Round k kills the child at hook call k. The first round in which the child exits normally
  // means the export has fewer steps than k, and the loop ends there. The cap of 50 catches an
  // export that never finishes.
  for (int stop = 0;; ++stop) {
    ASSERT_LT(stop, 50) << "the export never finished";
    // Flushed before fork so that buffered output is not written twice by the child.
    std::cout.flush();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_stop_at = stop;
      velora::files::detail::replace_files_step = kill_at_chosen_step;
      try {
        // An exception exits with code 1, which the assertion below treats as a failure. _exit
        // skips the test framework's teardown in the child.
        export_new(f.dir);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "stop " << stop;

    const auto now = tree(f.dir);
    // Once the new set has been seen, the old set must never appear in a later round. The swap
    // happens at a single point.
    if (now == old_set) {
      ++old_seen;
      EXPECT_EQ(new_seen, 0) << "the old set came back at stop " << stop;
    } else if (now == new_set) {
      ++new_seen;
    } else {
      ADD_FAILURE() << "stop " << stop << ": the folder holds neither set";
    }
    // After a normal exit nothing may be left beside the folder.
    if (!killed) {
      EXPECT_EQ(names_in(f.tmp.path()), std::set<std::string>{"out"});
      break;
    }
    // A killed run may leave its staging folder beside the target. Such rounds are counted.
    if (names_in(f.tmp.path()).size() > 1) ++leftovers_seen;
    // Back to the old set; the next export removes what the killed one left beside the folder.
    fs::remove_all(f.dir);
    fs::copy(pristine.path() / "out", f.dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    export_old();
    EXPECT_EQ(tree(f.dir), old_set) << "stop " << stop;
    EXPECT_EQ(names_in(f.tmp.path()), std::set<std::string>{"out"}) << "stop " << stop;
  }
  // The rounds must show the old set, the new set and at least one leftover staging folder. The
  // last shows that the kills actually fell inside the staging work.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
  EXPECT_GT(leftovers_seen, 0);
}

}  // namespace radar_digest_test
