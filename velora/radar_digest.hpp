#pragma once
// Radar report: turns an event study's events and forward outcomes into outcome statistics,
// stratified summary tables, an in-sample / out-of-sample split, a terminal table, a
// Markdown report and a folder of CSV and JSON files.
//
// Statistics are per cent (fraction x 100) rounded half to even: returns to 2 decimals, win,
// excess-win and invalidation rates to 1. NaN is never skipped: it spreads through means,
// medians and percentiles and counts in denominators without counting as a win. Absent
// values (none) stay apart from NaN throughout: a missing excess return is left out of the
// excess statistics, an absent profit-loss ratio prints "-".
//
// Nothing here keeps state or changes its inputs; only export_backtest_artifacts writes files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/value.hpp"
#include "velora/radar_eventstudy.hpp"

namespace velora::radar_digest {

// ---- summary tables --------------------------------------------------------------------------

// A small table of Value cells: column names and rows in order. A null cell is an absent value,
// distinct from a NaN real. No rows or no columns counts as empty.
struct SummaryTable {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  bool empty() const { return rows.empty() || columns.empty(); }
  // Position of a column, or -1.
  int column(std::string_view name) const;
  // The cell, or nullptr when the table has no such column.
  const Value* cell(std::size_t row, std::string_view name) const;
  bool operator==(const SummaryTable& other) const;
};

// A cell as the CSV and Markdown writers print it: reals in shortest round-trip form,
// integers as digits, flags True/False, none as the empty text, lists and maps as JSON text.
std::string cell_text(const Value& v);
// CSV text: header line and one line per row, RFC 4180 quoting, "\n" line ends, optionally
// preceded by a UTF-8 byte-order mark.
std::string to_csv(const SummaryTable& table, bool bom);
// Markdown pipe table: header line, alignment line, one line per row; no index column, no
// trailing line break. A "|" inside a cell is escaped.
std::string to_markdown(const SummaryTable& table);

// ---- sample tags and score bins --------------------------------------------------------------

// "INSUFFICIENT_SAMPLE" below 20, "LOW_SAMPLE" from 20 to 49, "VALID" from 50.
std::string get_sample_tag(std::int64_t sample_count);

// ---- outcome statistics ---------------------------------------------------------------------

using radar_eventstudy::RadarEvent;
using radar_eventstudy::RadarEventstudyConfig;
using radar_eventstudy::RadarForwardOutcome;

// The fifteen-key statistics map, keys in this order: sample_count, avg_return, median_return,
// win_rate, q25_return, q75_return, avg_win, avg_loss, profit_loss_ratio, avg_mfe, avg_mae,
// avg_excess_return, excess_win_rate, invalidation_rate, sample_tag. Wins and losses are
// strict (a zero return is neither but counts in n). The ratio is null without a loss (or
// with |average loss| <= 1e-8); the excess keys are null when no outcome has an excess return,
// the invalidation rate when none has a flag. An empty list gives zeros, nulls and
// "INSUFFICIENT_SAMPLE". Percentiles interpolate linearly between order statistics.
Value aggregate_radar_outcomes(std::span<const RadarForwardOutcome> outcomes);
Value aggregate_radar_outcomes(std::span<const RadarForwardOutcome* const> outcomes);

// ---- strata and the split --------------------------------------------------------------------

// Summary key -> table, in the fixed order summary_by_state, summary_by_tier,
// summary_by_regime, summary_by_year, summary_by_score_bin.
using Summaries = std::vector<std::pair<std::string, SummaryTable>>;

// Joins each outcome to its event (the later of two equal event ids wins; an outcome without
// an event is left out) and builds one table per stratum: the stratum column, "horizon" as
// "5d", then the statistics keys, one row per stratum value and horizon in ascending order
// (values by code point, horizons numerically). A row with a NaN score leaves the score-bin
// table only. Without any joined outcome all five tables are equal and empty.
Summaries compute_stratified_summaries(std::span<const RadarEvent> events,
                                       std::span<const RadarForwardOutcome> outcomes);

// The outcomes whose event's signal_date is <= is_end_date (compared as text), then those
// after it; outcomes without an event are in neither. Input order is kept.
std::pair<std::vector<RadarForwardOutcome>, std::vector<RadarForwardOutcome>> split_is_oos(
    std::span<const RadarEvent> events, std::span<const RadarForwardOutcome> outcomes,
    std::string_view is_end_date = radar_eventstudy::DEFAULT_IS_END_DATE);

// ---- Markdown report and artifacts -----------------------------------------------------------

// The run as one Markdown document: settings, the full / in-sample / out-of-sample overview,
// then one section per non-empty summary table in the fixed stratum order. The generation
// time comes from the core clock. The split labels always show config.is_end_date.
std::string generate_markdown_report(const RadarEventstudyConfig& config, std::span<const RadarEvent> events,
                                     std::span<const RadarForwardOutcome> outcomes, const Summaries& summaries,
                                     std::span<const RadarForwardOutcome> is_outcomes,
                                     std::span<const RadarForwardOutcome> oos_outcomes);

// Key -> path of each file written, in the order written.
using ArtifactPaths = std::vector<std::pair<std::string, std::string>>;

// Writes run_config.json, events.csv, outcomes.csv, one "<key>.csv" per non-empty summary
// table (in the map's order) and report.md into output_dir (created with its parents). CSV
// files carry a UTF-8 byte-order mark, the JSON and Markdown files none.
//
// All or nothing: after a failure or an interruption at any point the folder holds either the
// previous files or the whole new set, and every other file that was there before stays
// (files::replace_files: the set is built in a sibling folder, links resolved first, and
// swapped in at once). A summary key that is not a plain name (ASCII letters, digits, "_"),
// that equals "run_config", "events", "outcomes" or "report_md", or that comes twice is a
// ValueError naming it, raised before anything is written. A folder in output_dir under one of
// the files' names is an OSError, raised before anything is written too: it is the caller's.
ArtifactPaths export_backtest_artifacts(const std::filesystem::path& output_dir,
                                        const RadarEventstudyConfig& config, std::span<const RadarEvent> events,
                                        std::span<const RadarForwardOutcome> outcomes, const Summaries& summaries,
                                        std::string_view report_md);

// ---- display width and the terminal table ----------------------------------------------------

// Terminal columns of a text: 2 for each code point of East Asian Width F or W, 1 for every
// other code point (no zero-width class). A non-text value is measured in its text form
// ("None", "True", "12.5").
std::int64_t str_display_width(std::string_view text);
std::int64_t str_display_width(const Value& value);
inline std::int64_t str_display_width(const char* text) { return str_display_width(std::string_view(text)); }
inline std::int64_t str_display_width(const std::string& text) { return str_display_width(std::string_view(text)); }

// The text padded with spaces to target_width columns: ">" right-aligns, "^" centres (an odd
// remainder goes right), anything else left-aligns. Nothing is ever cut.
std::string pad_str(std::string_view text, std::int64_t target_width, std::string_view align = "<");
std::string pad_str(const Value& value, std::int64_t target_width, std::string_view align = "<");
inline std::string pad_str(const char* text, std::int64_t target_width, std::string_view align = "<") {
  return pad_str(std::string_view(text), target_width, align);
}
inline std::string pad_str(const std::string& text, std::int64_t target_width, std::string_view align = "<") {
  return pad_str(std::string_view(text), target_width, align);
}

// One summary table as ten fixed-width columns framed by rule lines ("\n" between lines, none
// at the end). An empty table gives the single warning line "⚠️ <title> 无有效数据".
// A number cell that is text is a ValueError, one that is null (other than the profit-loss
// ratio) a TypeError.
std::string format_ascii_summary_table(const SummaryTable& summary_df, std::string_view dim_col,
                                       std::string_view title = "机会雷达统计汇总");

}  // namespace velora::radar_digest
