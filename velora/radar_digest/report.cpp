// The Markdown report and the artifact export.
#include <algorithm>
#include <string>
#include <vector>

#include "velora/core/csv.hpp"
#include "velora/core/error.hpp"
#include "velora/core/files.hpp"
#include "velora/core/json_io.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_digest.hpp"
#include "velora/radar_digest/internal.hpp"

namespace velora::radar_digest {

namespace {

// ---- Markdown report -------------------------------------------------------------------------

std::string environment_text() {
#if defined(__clang__)
  // Clang is tested before GCC because clang also defines __GNUC__; without this order a clang
  // build would be labelled g++.
  return std::string("clang ") + __clang_version__ + " (velora-suite)";
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__ + " (velora-suite)";
#else
  return "C++ (velora-suite)";
#endif
}

// Wraps the text in backticks as a Markdown code span; backticks inside s are not escaped.
std::string ticked(const std::string& s) { return "`" + s + "`"; }

// Builds one nine-cell row that matches the overview header in generate_markdown_report; label
// must already hold the opening pipe and the first cell, since the row starts straight after it.
std::string overview_row(const std::string& label, const Value& s) {
  const Value& plr = s["profit_loss_ratio"];
  // A ratio of zero (wins absent) reads as no ratio, like an absent one.
  const bool show_plr = plr.is_number() && plr.get<double>() != 0.0;
  return label + text_form(s["sample_count"]) + " | " + fixed_cell(s["win_rate"], 1, false) + "% | " +
         fixed_cell(s["avg_return"], 2, true) + "% | " + fixed_cell(s["median_return"], 2, true) + "% | " +
         (show_plr ? text_form(plr) : "-") + " | " + fixed_cell(s["avg_mfe"], 2, true) + "% | " +
         fixed_cell(s["avg_mae"], 2, true) + "% | " + ticked(text_form(s["sample_tag"])) + " |";
}

// Formats the horizons as a bracketed list, e.g. {5, 10, 20} gives "[5, 10, 20]" and an empty
// vector gives "[]".
std::string horizons_text(const std::vector<int>& horizons) {
  std::string out = "[";
  for (std::size_t i = 0; i < horizons.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(horizons[i]);
  }
  return out + "]";
}

// Sets the order of the section-3 tables in the report; each second element must equal a key
// produced by compute_stratified_summaries (kStrata in stats.cpp), or that section is never found.
constexpr std::pair<const char*, const char*> kSections[] = {
    {"按雷达状态分层 (by State)", "summary_by_state"},
    {"按信号等级分层 (by Tier)", "summary_by_tier"},
    {"按市场环境分层 (by Regime)", "summary_by_regime"},
    {"按年份分层 (by Year)", "summary_by_year"},
    {"按技术得分分箱 (by Score Bin)", "summary_by_score_bin"}};

// Linear search that returns the first table under the key, or nullptr when none matches.
const SummaryTable* find_summary(const Summaries& summaries, std::string_view key) {
  for (const auto& [k, t] : summaries)
    if (k == key) return &t;
  return nullptr;
}

}  // namespace

// Aggregates the full, in-sample and out-of-sample outcome sets separately, so the three overview
// rows can differ in sample count and tag.
std::string generate_markdown_report(const RadarEventstudyConfig& config, std::span<const RadarEvent> events,
                                     std::span<const RadarForwardOutcome> outcomes, const Summaries& summaries,
                                     std::span<const RadarForwardOutcome> is_outcomes,
                                     std::span<const RadarForwardOutcome> oos_outcomes) {
  const Value full = aggregate_radar_outcomes(outcomes);
  const Value is = aggregate_radar_outcomes(is_outcomes);
  const Value oos = aggregate_radar_outcomes(oos_outcomes);
  // Taken at call time, so two reports built from the same data still differ in this line.
  const std::string now = time::format_timestamp(time::now());

  std::vector<std::string> items{
      "# 🎯 机会雷达事件研究回测统计报告",
      "\n**生成时间**: " + ticked(now) + " | **模式**: " + ticked("Event-Study") + " | **执行环境**: " +
          ticked(environment_text()),
      "\n---",
      "## 1. 回测参数与区间配置",
      "- **测试区间**: " + ticked(config.start_date) + " 至 " + ticked(config.end_date),
      "- **样本内/外分割点**: " + ticked(config.is_end_date),
      "- **预热周期 (Warmup)**: " + ticked(std::to_string(config.warmup_bars)) + " 交易日",
      "- **评估周期 (Horizons)**: " + ticked(horizons_text(config.horizons)),
      "- **单边交易成本**: " + ticked(shortest(config.cost_bps) + " bps"),
      "- **事件总数**: " + ticked(std::to_string(events.size())) + " 次状态转入",
      "- **前瞻周期样本总数**: " + ticked(std::to_string(outcomes.size())) + " 条",
      "\n---",
      "## 2. 全样本与 IS/OOS 稳健性总览",
      "\n| 样本区间 | 样本量 | 胜率 | 平均收益 | 中位收益 | 盈亏比 | 平均MFE | 平均MAE | 样本信度 |",
      "| :--- | :--- | :--- | :--- | :--- | :--- | :--- | :--- | :--- |",
      overview_row("| **全样本 (Full)** | ", full),
      overview_row("| **样本内 (IS: <= " + config.is_end_date + ")** | ", is),
      overview_row("| **样本外 (OOS: > " + config.is_end_date + ")** | ", oos),
      "\n---",
  };
  // Sections whose table is missing or empty are left out; every section present shares the
  // heading number 3.
  for (const auto& [title, key] : kSections) {
    const SummaryTable* t = find_summary(summaries, key);
    if (!t || t->empty()) continue;
    items.push_back(std::string("## 3. ") + title);
    items.push_back("\n" + to_markdown(*t) + "\n");
  }

  // Joins the items with single newlines; items that begin with "\n" therefore get a blank line
  // before them, which Markdown needs before tables and rules.
  std::string doc;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) doc += '\n';
    doc += items[i];
  }
  return doc;
}

// ---- artifact export -------------------------------------------------------------------------

namespace {

// These names are also the keys and base file names used by export_backtest_artifacts, so a
// summary under one of them would overwrite a fixed artifact.
constexpr const char* kFixedKeys[] = {"run_config", "events", "outcomes", "report_md"};

// Summary keys become file names: only plain names that cannot leave the folder or replace a
// fixed file, each once (two tables under one key would leave one of them unwritten).
void check_summary_keys(const Summaries& summaries) {
  // Checks every key before any file is built, so a bad key fails the export before anything is
  // written.
  for (auto it = summaries.begin(); it != summaries.end(); ++it) {
    const std::string& key = it->first;
    bool plain = !key.empty();
    // Accepts only ASCII letters, digits and '_'; any other byte, including '/', '.' or a
    // non-ASCII byte, clears plain, and an empty key is never plain.
    for (char c : key)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
    bool fixed = false;
    for (const char* f : kFixedKeys) fixed = fixed || key == f;
    if (!plain || fixed)
      throw ValueError("summary key " + text::repr(key) +
                       " cannot name an artifact file: use ASCII letters, digits and '_' other than a fixed key");
    // Compares each key only with the entries before it, so a duplicate is reported at its second
    // occurrence.
    if (std::any_of(summaries.begin(), it, [&](const auto& earlier) { return earlier.first == key; }))
      throw ValueError("summary key " + text::repr(key) + " is given twice");
  }
}

// Takes the columns from the first record's to_dict keys; later rows are filled by position, so
// every record must yield the same keys in the same order. An empty span gives a table with no
// columns and no rows.
template <class Record>
SummaryTable records_table(std::span<const Record> records) {
  SummaryTable t;
  for (const Record& r : records) {
    const Value d = r.to_dict();
    if (t.columns.empty())
      for (const auto& [k, v] : d.items()) t.columns.push_back(k);
    std::vector<Value> row;
    row.reserve(t.columns.size());
    for (const auto& [k, v] : d.items()) row.push_back(v);
    t.rows.push_back(std::move(row));
  }
  return t;
}

std::string run_config_json(const RadarEventstudyConfig& config, std::size_t events, std::size_t outcomes) {
  Value j = Value::object();
  j["start_date"] = config.start_date;
  j["end_date"] = config.end_date;
  j["horizons"] = config.horizons;
  j["cooldown_bars"] = config.cooldown_bars;
  j["cost_bps"] = config.cost_bps;
  j["warmup_bars"] = config.warmup_bars;
  j["is_end_date"] = config.is_end_date;
  j["market"] = config.market;
  j["total_events"] = static_cast<std::int64_t>(events);
  j["total_outcomes"] = static_cast<std::int64_t>(outcomes);
  // The core clock keeps whole seconds, so the stamp has no fraction.
  std::string stamp = time::format_timestamp(time::now());
  stamp[10] = 'T';
  j["timestamp"] = stamp;
  return json_io::dump(j, 2);
}

}  // namespace

// Builds every artifact in memory and calls files::replace_files once at the end, so a throw from
// a check or a CSV conversion happens before anything is written by this function.
ArtifactPaths export_backtest_artifacts(const std::filesystem::path& output_dir,
                                        const RadarEventstudyConfig& config, std::span<const RadarEvent> events,
                                        std::span<const RadarForwardOutcome> outcomes, const Summaries& summaries,
                                        std::string_view report_md) {
  files::check_path(output_dir);
  check_summary_keys(summaries);

  std::vector<files::FileBytes> artifacts;
  ArtifactPaths paths;
  // Records the path and the bytes together, so the returned paths follow the same order as the
  // artifacts: run_config, events, outcomes, the non-empty summaries, then report_md.
  auto add = [&](const std::string& key, std::string file, std::string bytes) {
    paths.emplace_back(key, (output_dir / file).string());
    artifacts.push_back({std::move(file), std::move(bytes)});
  };
  add("run_config", "run_config.json", run_config_json(config, events.size(), outcomes.size()));
  add("events", "events.csv", to_csv(records_table(events), true));
  add("outcomes", "outcomes.csv", to_csv(records_table(outcomes), true));
  // Empty summary tables produce neither a file nor an entry in the returned paths.
  for (const auto& [key, table] : summaries)
    if (!table.empty()) add(key, key + ".csv", to_csv(table, true));
  add("report_md", "report.md", std::string(report_md));

  files::replace_files(output_dir, artifacts);
  return paths;
}

}  // namespace velora::radar_digest
