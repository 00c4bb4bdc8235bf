#pragma once
// The sentiment data layer: the thermometer's configuration and cross-section records, the
// home and cache directories with the series cache, strictly validated index and ETF bars
// from qfeed, the cross-section of an ETF pool, the ETF universe list and weekly resampling.
//
// Refusals are errors whose message begins with a label naming the data ("指数 SH", "ETF
// 510300"): ValueError for defects of delivered data, RuntimeError for data that is absent,
// empty, too short or misaligned. Nothing here repairs data.
//
// Dates: bars, the tables of a cross-section and a thermometer table stored in the cache take
// one row a day, dates ascending strictly and none missing; anything else is a ValueError
// naming the rows (core/bar_dates.hpp). A table on row numbers with a date column is read on
// the dates of that column, as core reads it; what comes back carries them in its index.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qfeed/markets.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/value.hpp"

namespace velora::mood_data {

using qfeed::markets::MarketIndex;

// ---- records --------------------------------------------------------------------------------

// The thermometer's five factors, in the order every reader lists them.
inline constexpr std::array<std::string_view, 5> FACTOR_KEYS = {"breadth", "momentum", "turnover",
                                                                "volatility", "positioning"};

// Factor name -> weight, in insertion order.
using Weights = std::vector<std::pair<std::string, double>>;
// Ascending temperature edges between the five zones.
using Thresholds = std::array<double, 4>;

// The fields of a SentimentConfig, for building one by name:
//   SentimentConfig cfg({.freq = "W", .quantile_window = 100});
// The defaults are the daily values.
struct SentimentConfigFields {
  std::string freq = "D";              // "D" daily or "W" weekly (either case)
  std::string index = "SH";            // market index of index_df (forms of load_index_ohlcv)
  bool combine_market_volume = true;   // index volume = SH + SZ turnover
  int quantile_window = 250;           // rolling percentile-rank window, bars
  Weights weights = {{"breadth", 0.35}, {"momentum", 0.25}, {"turnover", 0.2},
                     {"volatility", 0.0}, {"positioning", 0.2}};
  Thresholds thresholds = {20.0, 40.0, 60.0, 80.0};
  int ema_fast = 12;
  int ema_slow = 26;
  double direction_flat_threshold = 1.0;
  int min_history = 120;
  int min_etf_per_day = 30;
  std::optional<std::string> universe_path;  // absent: the online "cn" universe
  double min_scale_yi = 20.0;                // carried for callers; read by nothing here
  std::string data_start = "2023-01-01";     // first ETF date when a load gives no start
  std::string display_start = "2024-01-01";  // first index date when a load gives no start
  int mom_fast_window = 5;
  int mom_slow_window = 20;
  int vol_window = 20;
  int pos_window = 20;
  int smooth_span = 1;
  bool allow_partial_week = false;

  bool operator==(const SentimentConfigFields&) const = default;
};

// The frozen parameter record of the thermometer and its data loading. Construction
// upper-cases `freq` (ValueError unless "D" or "W"); a weekly record turns each of
// quantile_window, min_history, mom_fast_window, mom_slow_window, vol_window, pos_window and
// smooth_span that holds its daily value (250, 120, 5, 20, 20, 20, 1) into the weekly one
// (52, 26, 4, 12, 12, 12, 2). Fields are read-only afterwards; nothing else is checked here.
class SentimentConfig {
 public:
  SentimentConfig() = default;
  explicit SentimentConfig(SentimentConfigFields fields);

  const std::string& freq() const noexcept { return f_.freq; }
  const std::string& index() const noexcept { return f_.index; }
  bool combine_market_volume() const noexcept { return f_.combine_market_volume; }
  int quantile_window() const noexcept { return f_.quantile_window; }
  const Weights& weights() const noexcept { return f_.weights; }
  const Thresholds& thresholds() const noexcept { return f_.thresholds; }
  int ema_fast() const noexcept { return f_.ema_fast; }
  int ema_slow() const noexcept { return f_.ema_slow; }
  double direction_flat_threshold() const noexcept { return f_.direction_flat_threshold; }
  int min_history() const noexcept { return f_.min_history; }
  int min_etf_per_day() const noexcept { return f_.min_etf_per_day; }
  const std::optional<std::string>& universe_path() const noexcept { return f_.universe_path; }
  double min_scale_yi() const noexcept { return f_.min_scale_yi; }
  const std::string& data_start() const noexcept { return f_.data_start; }
  const std::string& display_start() const noexcept { return f_.display_start; }
  int mom_fast_window() const noexcept { return f_.mom_fast_window; }
  int mom_slow_window() const noexcept { return f_.mom_slow_window; }
  int vol_window() const noexcept { return f_.vol_window; }
  int pos_window() const noexcept { return f_.pos_window; }
  int smooth_span() const noexcept { return f_.smooth_span; }
  bool allow_partial_week() const noexcept { return f_.allow_partial_week; }

  // Every field, for building a changed copy: auto f = cfg.fields(); f.x = ...; SentimentConfig(f).
  const SentimentConfigFields& fields() const noexcept { return f_; }
  // The 21 fields by name, in declaration order (weights as [name, weight] pairs).
  Value to_map() const;

  bool operator==(const SentimentConfig&) const = default;

 private:
  SentimentConfigFields f_;
};

// The one shared default record.
const SentimentConfig& default_config();
inline const SentimentConfig& DEFAULT_CONFIG = default_config();

// Code -> text, in insertion order (a repeated code keeps its first place, takes the new text).
using TextMap = std::vector<std::pair<std::string, std::string>>;
// The text of a code, or nullptr.
const std::string* find_text(const TextMap& map, std::string_view code);

// The market index bars and one wide table per price field (rows dates, columns ETF codes)
// of a pool of ETFs. A plain record: nothing is checked.
struct CrossSection {
  CrossSection(Frame index_df, Frame close, Frame high, Frame low, Frame volume,
               std::vector<std::string> codes, TextMap names, std::vector<std::string> requested_codes = {},
               TextMap failed_codes = {}, std::optional<Frame> open = std::nullopt);

  Frame index_df;  // open, high, low, close, volume of the market index
  Frame close;
  Frame high;
  Frame low;
  Frame volume;
  std::vector<std::string> codes;            // loaded codes: the wide tables' columns
  TextMap names;                             // display name per loaded code
  std::vector<std::string> requested_codes;  // asked for, in order, failures included
  TextMap failed_codes;                      // code -> reason, in order of failure
  std::optional<Frame> open;                 // opening prices, when loaded

  // The `open` table under the name older readers use.
  // Of a temporary record, the table itself, moved out (a reference would dangle).
  const std::optional<Frame>& open_df() const& noexcept { return open; }
  std::optional<Frame> open_df() && noexcept { return std::move(open); }
};

// ---- home directory and series cache ----------------------------------------------------

// Absolute paths ("~" expanded, existing links resolved), read from the environment at each
// call: $VX_HOME or ~/.velora-suite; $VX_CACHE_DIR or <home>/sentiment. Nothing is created.
std::filesystem::path get_vx_home_dir();
std::filesystem::path get_sentiment_cache_dir();

// The first 8 lowercase hex digits of the MD5 of the configuration's key text (the 14
// series-shaping fields; see the internal header).
std::string _get_config_hash(const SentimentConfig& config);

// The cached table of the configuration, or nullopt: no cache, an unreadable or damaged
// file, or a table stored for a configuration that differs in any of the 21 fields (the
// key covers only 14). Table and companion are always read from one generation. Never
// throws for a bad file.
std::optional<Frame> _load_series_cache(const SentimentConfig& config,
                                        const std::optional<std::filesystem::path>& cache_dir = std::nullopt);
// Stores the table (index as the first column "date") with the configuration beside it,
// creating the directory. A reader sees the previous cache or the new one, whole, whenever
// the save is interrupted; saves of one key take turns (a lock file ".series_cache_<key>.lock"),
// and each removes what interrupted saves of the key left behind. A table whose dates do not
// ascend strictly is a ValueError naming "series" and the row, before anything is written;
// directory and write failures are OSError.
void _save_series_cache(const Frame& series, const SentimentConfig& config,
                        const std::optional<std::filesystem::path>& cache_dir = std::nullopt);

// ---- bars -----------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 5> _REQUIRED_COLUMNS = {"open", "high", "low", "close",
                                                                      "volume"};

// Checks a bar table and returns it as core reads it (core/bar_dates.hpp): the table itself,
// or for a table dated by a date column, the same table dated by its index (the holder keeps
// that copy). The first failing check raises, the message being `label`, a blank and:
//   absent or empty (no rows or no columns)  RuntimeError "OHLCV 获取失败或为空 (qfeed-suite)"
//   required columns missing                 ValueError   "缺少必需列 ['high', 'volume']"
//   neither a time index nor a date column   ValueError   "索引不是 DatetimeIndex,实际 RangeIndex"
//   a missing number in any column           ValueError   "含 NaN 值: amount, row 1 (2024-01-03)"
//   a close <= 0                             ValueError   "close 含非正值: row 1 (2024-01-03) has 0.0"
//   a volume < 0                             ValueError   "volume 含负值: row 2 (2024-01-04) has -1.0"
// (each fixed text, then the first row at fault; for a missing number, in the first column
// holding one); last, dates that do not ascend strictly or a row without a date are the
// ValueError of require_ascending_dates with `label` first ("ETF 510300: the date 2024-01-08
// is repeated (rows 4 and 5); a day has one bar"). The date check keeps a broken table from
// spoiling the wide joins of a whole load. Rows are named as the caller counts them, with
// their date as written.
DatedBars _validate_ohlcv(const Frame& df, std::string_view label);
DatedBars _validate_ohlcv(const std::optional<Frame>& df, std::string_view label);

struct IndexLoadOptions {
  std::optional<std::string> start;   // absent or empty: "2021-01-01"
  std::optional<std::string> end;     // absent or empty: today (local)
  bool combine_market_volume = true;  // volume = SH volume + SZ volume on the index's dates
};

// Bars of a market index ("SH", "SZ", "CYB", "KC50", "KCZZ", "HS300", "ZZ500"; "ALL" and
// "SH_SZ" mean SH; any letter case), validated as "指数 <name>". With combining, the SH and
// SZ bars are fetched too (unless they are the primary) and validated as "指数 SH" /
// "指数 SZ"; a primary date either lacks is the RuntimeError
// "沪深两市成交额日期无法对齐，拒绝使用不完整的全市场成交额: " followed by each market that
// lacks dates, how many and the first, and the spans of it and the primary
// ("指数 SZ (sz.399001) lacks 9 of the 20 dates of 指数 SH (sh.000001), the first 2024-11-19
// (指数 SZ runs 2024-11-01 to 2024-11-18, 指数 SH 2024-11-01 to 2024-11-29)"). An unknown name is a
// ValueError "未知大盘指数 'XYZ', 可选: SH, SZ, ...". qfeed errors pass through.
Frame load_index_ohlcv(std::string_view index = "SH", const IndexLoadOptions& options = {});
Frame load_index_ohlcv(MarketIndex index, const IndexLoadOptions& options = {});

struct EtfLoadOptions {
  std::optional<std::string> start;  // absent or empty: "2021-01-01"
  std::optional<std::string> end;    // absent or empty: today (local)
};

// The library's bars of one ETF, validated as "ETF <code>".
Frame load_etf_ohlcv(std::string_view code, const EtfLoadOptions& options = {});

// ---- cross-section ----------------------------------------------------------------------------

struct CrossSectionOptions {
  // First date of the index and of every ETF; absent or empty: the configuration's
  // display_start for the index and data_start for the ETFs.
  std::optional<std::string> start;
  std::optional<std::string> end;                 // absent or empty: today
  std::optional<std::vector<std::string>> codes;  // absent: load_etf_universe(universe_path)
};

// The index bars and the wide tables of the pool (union of the ETFs' dates, nothing
// filled). A repeated code is loaded once, at its first place (requested_codes keeps the
// list as given). An ETF whose code qfeed refuses as a symbol (QFeedParamError), whose load
// raises QFeedFetchError, RuntimeError or ValueError, or that has fewer than 2 bars
// ("数据不足 2 根日线"), is left out and recorded in failed_codes; any other error ends the
// load. RuntimeError for an empty pool ("ETF 清单为空: <path>")
// and for fewer loaded ETFs than min_etf_per_day. A weekly configuration gets the result
// of resample_cross_section_to_weekly(cs, allow_partial_week).
CrossSection load_cross_section(const SentimentConfig& config = DEFAULT_CONFIG,
                                const CrossSectionOptions& options = {});

// ---- ETF universe list ----------------------------------------------------------------------

inline constexpr std::array<std::string_view, 3> _ETF_EXCLUDE_PREFIXES = {"511", "513", "518"};
// Name words that keep a fund out of the A-share equity universe (cross-border, bonds, gold).
inline constexpr std::string_view _ETF_EXCLUDE_PATTERN_TEXT =
    "港股|恒生(?!A股)|纳指|纳斯达克|标普(?!中国A股)|日经|道琼斯|中概|海外|亚太|美国|债|黄金|上海金|沪深港|QDII";
// True when the pattern is found anywhere in the name.
bool _is_excluded_etf_name(std::string_view name);

// The repository root (the directory holding the package directory and data/) and the
// package's data directory, absolute. The root follows universe_loader::REPO_ROOT().
std::filesystem::path _REPO_ROOT();
std::filesystem::path _PACKAGE_DATA_DIR();

struct FetchedEtf {
  std::string code;
  std::string name;
  double scale_yi = 0.0;  // fund scale, 100 million yuan
};

struct UniverseEntry {
  std::string code;
  std::string name;  // always "" for a loaded entry
};

// qfeed's funds of at least `min_scale_yi`, without codes starting 511/513/518 and names
// matching _ETF_EXCLUDE_PATTERN, stably sorted by code.
std::vector<FetchedEtf> fetch_etf_universe(double min_scale_yi = 20.0);

// Writes the commented universe file: three comment lines (title, source, time and count),
// "etf:", then "- '<code>'  # <name> 市值:<scale, 2 decimals>亿" per entry. The path is
// opened as given; the text is built first, so a bad entry leaves an existing file as it
// was. A code outside [0-9A-Za-z._]+ is a ValueError, and so is a path holding a NUL byte;
// line breaks and control characters are dropped from names, so no entry can add lines to
// the document.
void write_etf_universe_yaml(const std::filesystem::path& path, const std::vector<FetchedEtf>& universe);

// "etf.yaml" in the package data directory (not tested for existence).
std::filesystem::path get_builtin_etf_universe_path();

// The codes of a universe, at least one. `path`: a file ("~" expanded), else the first
// existing of <repo root>/path, <package data>/<file name>, <home>/<file name>; a found
// file that cannot be read is a RuntimeError "读取指定的 ETF 清单文件失败 (...)". A path
// that gives no codes (missing file, empty list) is handed to the universe loader as a
// name or file, and failing that, as with no path at all, the online "cn" universe is used
// (RuntimeError when that fails or is empty). `max_age_days` is accepted and has no effect.
std::vector<UniverseEntry> load_etf_universe(const std::optional<std::filesystem::path>& path = std::nullopt,
                                             int max_age_days = 30);

// ---- weekly resampling --------------------------------------------------------------------

// One row per period that has rows, labelled with the period's last date; the dates must
// ascend strictly (a ValueError naming "df", or the table of the cross-section). The period rule
// is the table's own higher timeframe (weeks ending Friday for daily tables, months or
// years for sparser ones). An empty table comes back as it is.
//   agg: one aggregation for every column;
//   per_column: only the named columns, in that order (KeyError for an absent one);
//   fn: a reduction over each column's values within a period (missing values included).
// Missing values are skipped by first/last/max/min (all missing: missing) and sum (0).
Frame _resample_df_to_weekly(const Frame& df, Agg agg);
Frame _resample_df_to_weekly(const Frame& df, const std::vector<std::pair<std::string, Agg>>& per_column);
Frame _resample_df_to_weekly(const Frame& df, const std::function<double(std::span<const double>)>& fn);

// Weekly cross-section: index_df open first / high max / low min / close last / volume sum
// (those five columns only), open first, close last, high max, low min, volume sum. Unless
// allow_partial_week, a daily index_df whose last date is not a Friday drops the last row of
// every weekly table. A cross-section whose close or index_df is empty comes back unchanged.
CrossSection resample_cross_section_to_weekly(const CrossSection& cs, bool allow_partial_week = false);

}  // namespace velora::mood_data
