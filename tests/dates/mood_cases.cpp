// The sentiment data layer, the thermometer, the vezo gauge and its micro factors.
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "date_cases.hpp"
#include "test_support.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/value.hpp"
#include "velora/mood_data.hpp"
#include "velora/mood_thermometer.hpp"
#include "velora/vezo_gauge.hpp"
#include "velora/vezo_micro.hpp"

namespace velora::date_cases {
namespace {

namespace md = mood_data;
namespace mt = mood_thermometer;
namespace vg = vezo_gauge;
namespace vm = vezo_micro;

// ---- the pool ----------------------------------------------------------------------------------

// Ten A-share ETFs over the 150 trading days to the end of October 2024: the autumn rally
// heats every reading, so the factors, temperatures and scores move.
const char* const kFiles[] = {"sh.510300", "sh.510500", "sh.512880", "sh.512100", "sh.512480",
                              "sh.515030", "sh.588000", "sz.159915", "sh.512010", "sh.512800"};
// The index's 150 rows give every wide table its dates.
const std::size_t kRows = 150;
const char* const kUntil = "2024-10-31";

// For example, "sz.159915" becomes "159915".
std::string code_of(const std::string& file) { return file.substr(3); }

Frame index_bars() { return sample_bars("sh.000001", kRows, kUntil); }

// One price field of the pool: rows the index's dates, columns the codes.
Frame wide(const std::string& field) {
  // The index dates are the row set of every wide table.
  const Index dates = index_bars().index();
  Frame out(dates);
  // Each fund is read with kRows + 20 = 170 rows and reindexed onto the index's 150 dates. A fund
  // row on a day the index lacks is dropped, and the fund's columns end up keyed by code.
  for (const char* file : kFiles)
    out.set(code_of(file), column(sample_bars(file, kRows + 20, kUntil), field).reindex(dates));
  return out;
}

// The pool's tables in order, each replaceable by a case.
struct Pool {
  // Each of these is a wide table: index dates as rows, the ten codes as columns.
  Frame close, high, low, open, volume;
  Frame index_volume;  // the index's volume as a one-column table, for a case to vary
  // The series is read from the "volume" column, so any table put in index_volume must keep that
  // column name.
  Series index_series() const { return column(index_volume, "volume"); }
};
const Pool& the_pool() {
  // The pool is built on the first call and shared by every later one. Cases copy it before
  // changing a table, so the static itself stays clean.
  static const Pool pool{wide("close"), wide("high"), wide("low"), wide("open"), wide("volume"),
                         index_bars().select({"volume"})};
  return pool;
}
// These return copies, so a case's table never aliases the shared pool.
Frame close_t() { return the_pool().close; }
Frame volume_t() { return the_pool().volume; }
Frame index_volume_t() { return the_pool().index_volume; }

// Premiums in percent: each fund's close against its open, a rate that moves every day.
Frame premiums_t() {
  const Pool& p = the_pool();
  Frame out(p.close.index());
  // Open has the same columns and rows as close, because both come from wide over kFiles.
  for (const std::string& code : p.close.columns()) {
    std::vector<double> rate(p.close.rows());
    for (std::size_t i = 0; i < rate.size(); ++i)
      rate[i] = 100.0 * (p.close.values(code)[i] / p.open.values(code)[i] - 1.0);
    out.set(code, std::move(rate));
  }
  return out;
}

using Member = Frame Pool::*;

std::string series_text(const mt::FactorSeries& f) {
  std::string out;
  // Each factor's name is followed by its series, in the order items holds them.
  for (const auto& [name, s] : f.items) out += name + "\n" + text(s);
  return out;
}

// ---- the data layer ------------------------------------------------------------------------------

md::CrossSection cross_section(const Pool& p, const Frame& index_df) {
  std::vector<std::string> codes;
  md::TextMap names;
  for (const char* file : kFiles) {
    codes.push_back(code_of(file));
    // Each code is its own display name.
    names.emplace_back(code_of(file), code_of(file));
  }
  // The pool's open table is passed last, so the cross-section carries an open and
  // cross_section_text prints it.
  return md::CrossSection(index_df, p.close, p.high, p.low, p.volume, codes, names, codes, {}, p.open);
}

std::string cross_section_text(const md::CrossSection& cs) {
  std::string out = text(cs.index_df) + text(cs.close) + text(cs.high) + text(cs.low) + text(cs.volume);
  // The open table is printed only when the cross-section holds one.
  return cs.open ? out + text(*cs.open) : out;
}

std::string weekly(const Pool& p, const Frame& index_df = index_bars()) {
  // The default index_df is a fresh index_bars() on each call, matching the pool's dates.
  return cross_section_text(md::resample_cross_section_to_weekly(cross_section(p, index_df)));
}

std::string resampled(const Frame& t) {
  // Three aggregation forms are checked. The first is one Agg for every column. The second is a
  // per-column map naming only open, high and volume. The third is a callable over each week's
  // values: for 10, 12, 11 it gives 11 − 10 = 1.
  return text(md::_resample_df_to_weekly(t, Agg::Last)) +
         text(md::_resample_df_to_weekly(t, {{"open", Agg::First}, {"high", Agg::Max}, {"volume", Agg::Sum}})) +
         text(md::_resample_df_to_weekly(t, [](std::span<const double> xs) { return xs.back() - xs.front(); }));
}

// The table as the cache gives it back after storing it.
std::string cached(const Frame& t) {
  // A new temporary directory per call means the load can only find what this call just saved.
  const testing::TempDir dir;
  md::_save_series_cache(t, md::DEFAULT_CONFIG, dir.path());
  const auto back = md::_load_series_cache(md::DEFAULT_CONFIG, dir.path());
  // A failed load gives "nothing cached", text no printed table matches.
  return back ? text(*back) : "nothing cached";
}

// ---- the thermometer -------------------------------------------------------------------------------

// Windows short enough for 150 days: the scores leave their warm-up after 40 rows.
const md::SentimentConfig& thermometer_config() {
  // The history windows are cut to fit 150 rows, and a day needs at least five of the ten funds to
  // count.
  static const md::SentimentConfig cfg({.quantile_window = 60, .min_history = 40, .min_etf_per_day = 5});
  return cfg;
}

std::string raws(const Pool& p) {
  return series_text(mt::compute_factor_raws(p.close, p.high, p.low, p.volume, p.index_series(), thermometer_config()));
}

Frame thermometer(const Pool& p) {
  return mt::compute_sentiment_series(p.close, p.high, p.low, p.volume, p.index_series(), thermometer_config());
}
// This is the clean thermometer table that the snapshot and cache cases vary.
Frame thermometer_t() { return thermometer(the_pool()); }

std::string snapshot(const Frame& series) {
  // The snapshot takes the series as a shared table, so the case's frame is copied into one.
  const SharedTable table = std::make_shared<const Frame>(series);
  return mt::compute_sentiment_snapshot({.series = table, .config = thermometer_config()}).dump();
}

// ---- the vezo gauge ----------------------------------------------------------------------------------

const std::vector<vezo_feed::VezoUniverseItem>& vezo_pool() {
  // The lambda runs once and builds the ten items on first use.
  static const std::vector<vezo_feed::VezoUniverseItem> items = [] {
    std::vector<vezo_feed::VezoUniverseItem> out;
    // Every item takes its code as both code and name, with the same category and weight.
    for (const char* file : kFiles) out.emplace_back(code_of(file), code_of(file), "宽基", 1.1);
    return out;
  }();
  return items;
}
const vezo_feed::VezoGaugeConfig& vezo_config() {
  static const vezo_feed::VezoGaugeConfig cfg({.quantile_window = 60});
  return cfg;
}
const vm::ScaleMap& scales() {
  // Only three codes get a scale; the other seven have none here.
  static const vm::ScaleMap s = {{"510300", 3000.0}, {"512880", 400.0}, {"588000", 120.0}};
  return s;
}

vg::VezoSeries vezo_series(const Pool& p, const Frame& premiums) {
  // The open table goes by address and the premiums by value, beside the pointers to the static
  // items, config and scales.
  return vg::compute_vezo_series(p.close, p.high, p.low, &p.open, p.volume, p.index_series(),
                                 {.universe_items = &vezo_pool(), .config = &vezo_config(), .scales = &scales(),
                                  .premiums = premiums});
}
std::string vezo_series_text(const Pool& p, const Frame& premiums = premiums_t()) {
  const vg::VezoSeries s = vezo_series(p, premiums);
  // The macro and scores tables are printed one after the other.
  return text(s.macro_df) + text(s.scores_df);
}
// Each of these runs the whole series computation again, so the macro and scores tables come from
// separate runs over the same clean inputs.
Frame vezo_macro_t() { return vezo_series(the_pool(), premiums_t()).macro_df; }
Frame vezo_scores_t() { return vezo_series(the_pool(), premiums_t()).scores_df; }

// A day between two bars: the snapshot takes the latest before it.
const char* const kVezoDay = "2024-10-27";

std::string vezo_snapshot(const vg::VezoSnapshotInputs& given) {
  // There is a fixed premium for 510300 and a fixed quote for 512880, built once.
  static const vezo_feed::PremiumMap premiums = {{"510300", vezo_feed::VezoPremium{0.6, 3.9}}};
  static const vezo_feed::QuoteMap quotes = {{"512880", vezo_feed::VezoQuote{11.0}}};
  // The caller's inputs are copied and then the shared fields are overwritten. A case therefore
  // controls only the fields it set: macro_df, scores_df or cross_section.
  vg::VezoSnapshotInputs in = given;
  in.date = kVezoDay;
  in.universe_items = &vezo_pool();
  in.config = &vezo_config();
  in.scales = &scales();
  in.premiums = &premiums;
  in.quotes = &quotes;
  return vg::compute_vezo_snapshot(in).to_dict().dump();
}
std::string vezo_snapshot_of(const Pool& p, const Frame& index_df) {
  // The cross-section is a local whose address lives only until vezo_snapshot returns, which is
  // before this function ends.
  const md::CrossSection cs = cross_section(p, index_df);
  return vezo_snapshot({.cross_section = &cs});
}

// ---- the micro factors ------------------------------------------------------------------------------

const int kWindow = 60;

std::string scores_text(const vm::VezoScores& s) {
  std::string out;
  // The scores are printed in KEYS order, each key followed by its series.
  for (std::string_view key : vm::VezoScores::KEYS) out += std::string(key) + "\n" + text(s.at(key));
  return out;
}

std::string single_etf_scores(const Pool& p, const Frame& premiums = premiums_t()) {
  // When no premiums table is given, the clean premiums_t() is used, so the per-table cases vary
  // only prices and volume.
  return scores_text(vm::compute_single_etf_vezo_scores(
      p.high, p.low, &p.open, p.close, p.volume,
      {.universe_items = &vezo_pool(), .scales = &scales(), .premiums = premiums, .window = kWindow}));
}

std::string bias(const Pool& p) {
  // High, low and open are passed as shared copies, with close by reference.
  return text(vm::compute_bias_overbought_factor(
      p.close, {.high = std::make_shared<const Frame>(p.high), .low = std::make_shared<const Frame>(p.low),
                .open_df = std::make_shared<const Frame>(p.open), .window = kWindow}));
}

std::string trap(const Pool& p) {
  return text(vm::compute_bull_trap_factor(p.high, p.low, &p.open, p.close, p.volume, kWindow));
}

std::string premium_factor(const Frame& premiums, const Index& dates) {
  // The columns always come from the clean close table, whatever premiums table is passed.
  return text(vm::compute_premium_factor(premiums, dates, close_t().columns()));
}

// A case for each table of the pool an operation reads.
std::vector<DateCase> per_table(const std::string& header, const std::string& name,
                                const std::vector<std::pair<std::string, Member>>& tables,
                                const std::function<std::string(const Pool&)>& answer) {
  std::vector<DateCase> out;
  // Each table name and member pointer gives one case. Its clean source reads that member from the
  // shared pool.
  for (const auto& [table, member] : tables)
    out.push_back({header, name, table, [member = member] { return the_pool().*member; },
                   [member = member, answer](const Frame& t) {
                     // The whole pool is copied so that every table other than the varied one
                     // stays clean.
                     Pool p = the_pool();
                     p.*member = t;
                     return answer(p);
                   }});
  return out;
}

void append(std::vector<DateCase>& out, std::vector<DateCase> more) {
  // Move iterators hand the cases over without copying their function objects.
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::vector<DateCase> mood_cases() {
  // Each pair couples the name a case reports with the Pool member it replaces.
  const std::pair<std::string, Member> close{"close", &Pool::close}, high{"high", &Pool::high}, low{"low", &Pool::low},
      open{"open", &Pool::open}, volume{"volume", &Pool::volume}, index_volume{"index_volume", &Pool::index_volume};
  std::vector<DateCase> out = {
      {"mood_data", "_validate_ohlcv", "df", [] { return sample_bars("sh.510300", 60, kUntil); },
       [](const Frame& t) { return text(md::_validate_ohlcv(t, "ETF 510300")); }},
      {"mood_data", "_resample_df_to_weekly", "df", index_bars, resampled},
      {"mood_data", "_save_series_cache", "series", thermometer_t, cached},
      {"mood_data", "resample_cross_section_to_weekly", "index_df", index_bars,
       [](const Frame& t) { return weekly(the_pool(), t); }},
      {"mood_thermometer", "_rolling_quantile", "s", index_volume_t,
       [](const Frame& t) { return text(mt::_rolling_quantile(column(t, "volume"), 20)); }},
      {"mood_thermometer", "compute_sentiment_snapshot", "series", thermometer_t, snapshot},
      {"vezo_gauge", "_rolling_quantile", "series", index_volume_t,
       [](const Frame& t) { return text(vg::_rolling_quantile(column(t, "volume"), 20)); }},
      {"vezo_gauge", "compute_vezo_series", "premiums", premiums_t,
       [](const Frame& t) { return vezo_series_text(the_pool(), t); }},
      {"vezo_gauge", "compute_vezo_snapshot", "macro_df", vezo_macro_t,
       [](const Frame& t) {
         // Only the macro table varies; the scores come from a fresh clean run.
         return vezo_snapshot({.macro_df = std::make_shared<const Frame>(t),
                               .scores_df = std::make_shared<const Frame>(vezo_scores_t())});
       }},
      {"vezo_gauge", "compute_vezo_snapshot", "scores_df", vezo_scores_t,
       [](const Frame& t) {
         // Only the scores table varies; the macro table comes from a fresh clean run.
         return vezo_snapshot({.macro_df = std::make_shared<const Frame>(vezo_macro_t()),
                               .scores_df = std::make_shared<const Frame>(t)});
       }},
      {"vezo_gauge", "compute_vezo_snapshot", "the cross-section's index_df", index_bars,
       [](const Frame& t) { return vezo_snapshot_of(the_pool(), t); }},
      {"vezo_micro", "_rank_normalize", "df", volume_t, [](const Frame& t) { return text(vm::_rank_normalize(t)); }},
      {"vezo_micro", "_hybrid_rank", "series_df", volume_t,
       [](const Frame& t) { return text(vm::_hybrid_rank(t, kWindow)); }},
      {"vezo_micro", "compute_premium_factor", "premiums", premiums_t,
       [](const Frame& t) { return premium_factor(t, close_t().index()); }},
      {"vezo_micro", "compute_premium_factor", "target_index", close_t,
       [](const Frame& t) {
         // The target dates are the close table's dates as core reads them.
         std::optional<Frame> storage;
         // storage outlives the index read within this expression, so the target dates are the
         // close table's dates as dated_table reads them.
         return premium_factor(premiums_t(), dated_table(t, storage).index());
       }},
      {"vezo_micro", "compute_single_etf_vezo_scores", "premiums", premiums_t,
       [](const Frame& t) { return single_etf_scores(the_pool(), t); }},
      {"vezo_micro", "compute_single_symbol_vezo_score", "df", [] { return sample_bars("sh.512880", 200, kUntil); },
       [](const Frame& t) {
         // A single item for 512880 has its own category and weight, apart from the shared pool's
         // items.
         const vezo_feed::VezoUniverseItem member("512880", "证券ETF", "行业", 1.2);
         return text(vm::compute_single_symbol_vezo_score(t, {.window = kWindow, .universe_item = &member}));
       }},
  };
  // The weekly resample gets one case for each of the five price tables.
  append(out, per_table("mood_data", "resample_cross_section_to_weekly", {close, high, low, volume, open},
                        [](const Pool& p) { return weekly(p); }));
  // Here index_volume also gets a case, since the thermometer reads the index series.
  append(out, per_table("mood_thermometer", "compute_factor_raws", {close, high, low, volume, index_volume}, raws));
  append(out, per_table("mood_thermometer", "compute_sentiment_series", {close, high, low, volume, index_volume},
                        [](const Pool& p) { return text(thermometer(p)); }));
  append(out, per_table("vezo_gauge", "compute_vezo_series", {close, high, low, open, volume, index_volume},
                        [](const Pool& p) { return vezo_series_text(p); }));
  // Only the cross-section's close is varied for the snapshot, with the index dates left clean.
  append(out, per_table("vezo_gauge", "compute_vezo_snapshot", {{"the cross-section's close", &Pool::close}},
                        [](const Pool& p) { return vezo_snapshot_of(p, index_bars()); }));
  append(out, per_table("vezo_micro", "compute_bias_overbought_factor", {close, high, low, open}, bias));
  append(out, per_table("vezo_micro", "compute_volume_crowding_factor", {close, volume}, [](const Pool& p) {
    // This factor reads only close and volume, so only those two tables are varied.
    return text(vm::compute_volume_crowding_factor(p.close, p.volume, {.scales = &scales(), .window = kWindow}));
  }));
  append(out, per_table("vezo_micro", "compute_bull_trap_factor", {high, low, open, close, volume}, trap));
  append(out, per_table("vezo_micro", "compute_volatility_spike_factor", {high, low, close}, [](const Pool& p) {
    return text(vm::compute_volatility_spike_factor(p.high, p.low, p.close, {.window = kWindow}));
  }));
  append(out, per_table("vezo_micro", "compute_single_etf_vezo_scores", {high, low, open, close, volume},
                        [](const Pool& p) { return single_etf_scores(p); }));
  // The hand-written cases come first, then the per_table cases in the order they were appended.
  return out;
}

}  // namespace velora::date_cases
