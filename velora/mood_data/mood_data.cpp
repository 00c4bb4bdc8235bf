#include "velora/mood_data.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <unicode/utf8.h>

#include "qfeed/errors.hpp"
#include "qfeed/qfeed.hpp"
#include "qfeed/symbols.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/files.hpp"
#include "velora/core/json_io.hpp"
#include "velora/core/md5.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/core/yaml.hpp"
#include "velora/timeframes.hpp"
#include "velora/universe_loader.hpp"
#include "velora/mood_data/internal.hpp"

namespace velora::mood_data {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultStart = "2021-01-01";

// ---- text forms ----------------------------------------------------------------------------


std::string flag_text(bool b) { return b ? "True" : "False"; }

std::string tuple_text(const std::vector<std::string>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  if (items.size() == 1) out += ",";
  return out + ")";
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// ---- paths ---------------------------------------------------------------------------------

fs::path user_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return fs::path(found->pw_dir);
  return fs::path("/");
}

// A leading "~" (alone or before a separator) becomes the user's home directory.
fs::path expand_user(const fs::path& p) {
  const std::string s = p.string();
  if (s == "~") return user_home();
  if (s.starts_with("~/")) return user_home() / s.substr(2);
  return p;
}

// "~" expanded, made absolute against the working directory, existing links resolved.
fs::path resolved(const fs::path& p) {
  fs::path expanded = expand_user(p);
  std::error_code ec;
  fs::path abs = expanded.empty() ? fs::current_path(ec) : fs::absolute(expanded, ec);
  if (ec) abs = expanded;
  fs::path canonical = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  // A trailing separator leaves an empty last element; the directory is meant.
  if (!canonical.empty() && !canonical.has_filename() && canonical != canonical.root_path())
    canonical = canonical.parent_path();
  return canonical;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// ---- files ---------------------------------------------------------------------------------

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  return std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" + std::to_string(counter++);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

[[noreturn]] void cache_write_error(const fs::path& path, int err) {
  throw OSError("无法写入缓存文件 " + path.string() + ": " + std::strerror(err));
}

// A new file holding the bytes, on disk before this returns.
void write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) cache_write_error(path, errno);
  auto fail = [&](int err) {
    ::close(fd);
    cache_write_error(path, err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) cache_write_error(path, errno);
}

// Makes the directory's entries (a new file, a rename) durable.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) cache_write_error(dir, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) cache_write_error(dir, err);
}

// An exclusive lock on a file, held until destruction (or the process's end, however it ends).
class FileLock {
 public:
  // A link in the lock's place is refused rather than followed: it would create its target
  // wherever it points.
  explicit FileLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) {
    if (fd_ < 0) cache_write_error(path, errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      cache_write_error(path, err);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { ::close(fd_); }

 private:
  int fd_;
};

// ---- series cache layout ---------------------------------------------------------------------
//
// One save is one generation: a new directory ".series_cache_<key>.<unique>" holding the table
// and its companion, published by renaming a symbolic link "series_cache_<key>" onto it. The
// rename is the only step a reader can see, so a reader finds the previous generation or the
// new one whole, never a table beside another save's companion. Everything else starting with
// ".series_cache_<key>." (save lock aside) is left over from a save that did not finish, or a
// replaced generation, and the next save of the key removes it.

std::string cache_stem(const SentimentConfig& config) { return "series_cache_" + _get_config_hash(config); }

std::string hidden_prefix(const std::string& stem) { return "." + stem + "."; }

void save_step(std::string_view step) {
  if (_series_cache_save_hook) _series_cache_save_hook(step);
}

// The generation directory the link names, or nullopt.
std::optional<fs::path> current_generation(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.empty()) return std::nullopt;
  return link.parent_path() / target;
}

// A cache file is read only when it is a regular file of at most this size: far above any
// real table (years of daily rows, a few dozen columns), low enough that a file in its place
// that never ends is a miss rather than a read until memory runs out.
constexpr std::size_t kMaxCacheFileBytes = std::size_t{64} << 20;

// The table of one generation when it is whole and belongs to this very configuration.
std::optional<Frame> read_generation(const fs::path& generation, const std::string& stem,
                                     const SentimentConfig& config) {
  try {
    const Value meta =
        json_io::parse(files::read_regular_file(generation / (stem + ".config.json"), kMaxCacheFileBytes));
    if (!meta.is_object() || !meta.contains("config") || !meta.contains("table_md5")) return std::nullopt;
    // The key covers 14 fields; a table stored for a record that differs in any other
    // field (universe, dates, min_history, ...) is not this configuration's series.
    if (meta["config"] != config.to_map()) return std::nullopt;
    const std::string bytes = files::read_regular_file(generation / (stem + ".csv"), kMaxCacheFileBytes);
    // The digest catches a table damaged after its save.
    if (!meta["table_md5"].is_string() || meta["table_md5"].get<std::string>() != md5_hex(bytes))
      return std::nullopt;
    Frame table = Frame::from_csv_text(bytes, "date");
    if (table.index().is_time() && table.index().has_nat()) return std::nullopt;
    return table;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Removes what earlier saves of the key left behind: every hidden entry of the key but the
// lock and the generation just published. Runs under the save lock, so no other save of the
// key is in progress.
void remove_stale_entries(const fs::path& dir, const std::string& stem, const std::string& keep) {
  const std::string prefix = hidden_prefix(stem);
  const std::string lock = prefix + "lock";
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name != lock && name != keep) stale.push_back(it->path());
  }
  for (const auto& path : stale) remove_quietly(path);
}

// ---- bars ----------------------------------------------------------------------------------

std::string index_type_name(const Index& index) {
  if (index.is_time()) return "DatetimeIndex";
  const auto& labels = index.labels();
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] != static_cast<std::int64_t>(i)) return "Index";
  return "RangeIndex";
}

std::optional<Frame> fetch(const std::string& symbol, const std::string& start, const std::string& end) {
  return qfeed::get_any_ohlc(symbol, std::string_view(start), std::string_view(end));
}

// The bars of one market index with the names its messages give it.
struct MarketBars {
  Frame bars;
  std::string label;   // "指数 SZ"
  std::string symbol;  // "sz.399001"
};

std::string span_text(const Frame& bars) {
  return bars.index().label_text(0) + " to " + bars.index().label_text(bars.rows() - 1);
}

// Which market lacks which dates of the primary index: for each, how many, the first, and
// the spans of both, e.g. "指数 SZ (sz.399001) lacks 9 of the 20 dates of 指数 SH
// (sh.000001), the first 2024-11-19 (指数 SZ runs 2024-11-01 to 2024-11-18, 指数 SH
// 2024-11-01 to 2024-11-29)". `on_primary` is each market's volume on the primary's dates.
std::string unaligned_markets(const MarketBars& primary,
                              const std::vector<std::pair<const MarketBars*, const Series*>>& markets) {
  std::string out;
  for (const auto& [market, on_primary] : markets) {
    std::size_t lacking = 0;
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < on_primary->size(); ++i) {
      if (!std::isnan((*on_primary)[i])) continue;
      ++lacking;
      if (!first) first = i;
    }
    if (lacking == 0) continue;
    if (!out.empty()) out += "; ";
    out += market->label + " (" + market->symbol + ") lacks " + std::to_string(lacking) + " of the " +
           std::to_string(primary.bars.rows()) + " dates of " + primary.label + " (" + primary.symbol +
           "), the first " + primary.bars.index().label_text(*first) + " (" + market->label + " runs " +
           span_text(market->bars) + ", " + primary.label + " " + span_text(primary.bars) + ")";
  }
  return out;
}

std::string start_or_default(const std::optional<std::string>& start) {
  return given(start) ? *start : std::string(kDefaultStart);
}

std::string end_or_today(const std::optional<std::string>& end) {
  return given(end) ? *end : time::format_date(time::today());
}

void put(TextMap& map, const std::string& key, std::string value) {
  for (auto& [k, v] : map) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  map.emplace_back(key, std::move(value));
}

// ---- universe ------------------------------------------------------------------------------

bool valid_code(std::string_view code) {
  if (code.empty()) return false;
  return std::all_of(code.begin(), code.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '.' ||
           ch == '_';
  });
}

// The name as one comment line: control characters and every character YAML reads as a
// line break (CR, LF, NEL, LS, PS) dropped, bytes that are not UTF-8 replaced by U+FFFD so
// the file stays readable.
std::string clean_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) continue;
    out.append(s.data() + begin, static_cast<std::size_t>(i - begin));
  }
  return out;
}

std::vector<UniverseEntry> as_entries(const std::vector<std::string>& codes) {
  std::vector<UniverseEntry> out;
  out.reserve(codes.size());
  for (const auto& code : codes) out.push_back({code, ""});
  return out;
}

// ---- weekly --------------------------------------------------------------------------------

Frame grouped(const Frame& df, const std::vector<AggSpec>& aggs) {
  if (df.empty()) return df;
  const std::string rule = timeframes::get_timeframe_config(df).higher_tf;
  return group_period(df, rule, aggs);
}

Frame drop_last_row(const Frame& f) { return f.rows() == 0 ? f : f.head(f.rows() - 1); }

}  // namespace

// ---- records -------------------------------------------------------------------------------

SentimentConfig::SentimentConfig(SentimentConfigFields fields) : f_(std::move(fields)) {
  const std::string freq_upper = upper(f_.freq);
  if (freq_upper != "D" && freq_upper != "W") {
    throw ValueError("未知频次 freq=" + text::repr(f_.freq) + ", 可选: 'D' (日线), 'W' (周线)");
  }
  f_.freq = freq_upper;
  if (freq_upper == "W") {
    struct Row {
      int SentimentConfigFields::*field;
      int daily;
      int weekly;
    };
    static constexpr Row kWeekly[] = {
        {&SentimentConfigFields::quantile_window, 250, 52}, {&SentimentConfigFields::min_history, 120, 26},
        {&SentimentConfigFields::mom_fast_window, 5, 4},    {&SentimentConfigFields::mom_slow_window, 20, 12},
        {&SentimentConfigFields::vol_window, 20, 12},       {&SentimentConfigFields::pos_window, 20, 12},
        {&SentimentConfigFields::smooth_span, 1, 2},
    };
    for (const auto& row : kWeekly)
      if (f_.*row.field == row.daily) f_.*row.field = row.weekly;
  }
}

Value SentimentConfig::to_map() const {
  Value weights = Value::array();
  for (const auto& [name, w] : f_.weights) weights.push_back(Value::array({name, w}));
  Value out = Value::object();
  out["freq"] = f_.freq;
  out["index"] = f_.index;
  out["combine_market_volume"] = f_.combine_market_volume;
  out["quantile_window"] = f_.quantile_window;
  out["weights"] = std::move(weights);
  out["thresholds"] = Value::array({f_.thresholds[0], f_.thresholds[1], f_.thresholds[2], f_.thresholds[3]});
  out["ema_fast"] = f_.ema_fast;
  out["ema_slow"] = f_.ema_slow;
  out["direction_flat_threshold"] = f_.direction_flat_threshold;
  out["min_history"] = f_.min_history;
  out["min_etf_per_day"] = f_.min_etf_per_day;
  out["universe_path"] = f_.universe_path ? Value(*f_.universe_path) : Value(nullptr);
  out["min_scale_yi"] = f_.min_scale_yi;
  out["data_start"] = f_.data_start;
  out["display_start"] = f_.display_start;
  out["mom_fast_window"] = f_.mom_fast_window;
  out["mom_slow_window"] = f_.mom_slow_window;
  out["vol_window"] = f_.vol_window;
  out["pos_window"] = f_.pos_window;
  out["smooth_span"] = f_.smooth_span;
  out["allow_partial_week"] = f_.allow_partial_week;
  return out;
}

const SentimentConfig& default_config() {
  static const SentimentConfig instance;
  return instance;
}

const std::string* find_text(const TextMap& map, std::string_view code) {
  for (const auto& [k, v] : map)
    if (k == code) return &v;
  return nullptr;
}

CrossSection::CrossSection(Frame index_df_, Frame close_, Frame high_, Frame low_, Frame volume_,
                           std::vector<std::string> codes_, TextMap names_,
                           std::vector<std::string> requested_codes_, TextMap failed_codes_,
                           std::optional<Frame> open_)
    : index_df(std::move(index_df_)),
      close(std::move(close_)),
      high(std::move(high_)),
      low(std::move(low_)),
      volume(std::move(volume_)),
      codes(std::move(codes_)),
      names(std::move(names_)),
      requested_codes(std::move(requested_codes_)),
      failed_codes(std::move(failed_codes_)),
      open(std::move(open_)) {}

// ---- home directory and series cache -----------------------------------------------------

fs::path get_vx_home_dir() {
  if (auto home = env_text("VX_HOME")) return resolved(fs::path(*home));
  return resolved(user_home() / ".velora-suite");
}

fs::path get_sentiment_cache_dir() {
  if (auto dir = env_text("VX_CACHE_DIR")) return resolved(fs::path(*dir));
  return get_vx_home_dir() / "sentiment";
}

std::string _config_key_text(const SentimentConfig& config) {
  Weights weights = config.weights();
  std::stable_sort(weights.begin(), weights.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> pairs;
  pairs.reserve(weights.size());
  for (const auto& [name, w] : weights) pairs.push_back(tuple_text({text::repr(name), shortest(w)}));
  std::vector<std::string> thresholds;
  for (const double t : config.thresholds()) thresholds.push_back(shortest(t));
  return tuple_text({
      text::repr(config.freq()),
      text::repr(config.index()),
      flag_text(config.combine_market_volume()),
      std::to_string(config.quantile_window()),
      std::to_string(config.mom_fast_window()),
      std::to_string(config.mom_slow_window()),
      std::to_string(config.vol_window()),
      std::to_string(config.pos_window()),
      tuple_text(pairs),
      tuple_text(thresholds),
      std::to_string(config.ema_fast()),
      std::to_string(config.ema_slow()),
      std::to_string(config.smooth_span()),
      flag_text(config.allow_partial_week()),
  });
}

std::string _get_config_hash(const SentimentConfig& config) {
  return md5_hex(_config_key_text(config)).substr(0, 8);
}

fs::path _resolve_cache_dir(const std::optional<fs::path>& cache_dir) {
  if (!cache_dir) return get_sentiment_cache_dir();
  files::check_path(*cache_dir);
  return resolved(*cache_dir);
}

SeriesCacheFiles _series_cache_files(const SentimentConfig& config, const std::optional<fs::path>& cache_dir) {
  const fs::path dir = _resolve_cache_dir(cache_dir);
  const std::string stem = cache_stem(config);
  const fs::path current = dir / stem;
  return {dir / (stem + ".parquet"), current / (stem + ".csv"), current / (stem + ".config.json"), current};
}

void (*_series_cache_save_hook)(std::string_view step) = nullptr;

std::optional<Frame> _load_series_cache(const SentimentConfig& config, const std::optional<fs::path>& cache_dir) {
  // A Parquet file of the key cannot be read without a Parquet facility; like an unreadable
  // one, it falls through to the CSV table.
  const fs::path link = _resolve_cache_dir(cache_dir) / cache_stem(config);
  const std::string stem = link.filename().string();
  // A save that replaces the generation between reading the link and reading its files
  // removes the old one: read the new one then. An unchanged link means a damaged cache.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<fs::path> generation = current_generation(link);
    if (!generation) return std::nullopt;
    if (auto table = read_generation(*generation, stem, config)) return table;
    if (current_generation(link) == generation) return std::nullopt;
  }
  return std::nullopt;
}

void _save_series_cache(const Frame& series, const SentimentConfig& config, const std::optional<fs::path>& cache_dir) {
  // The snapshot reads a cached table by the order of its rows (the latest row, the last week
  // on or before a day) and the load checks nothing: only a table in date order is stored.
  const DatedBars table(series, "series");
  const SeriesCacheFiles files = _series_cache_files(config, cache_dir);
  const fs::path dir = files.current.parent_path();
  const std::string stem = files.current.filename().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw OSError("无法创建缓存目录 " + dir.string() + ": " + ec.message());

  const std::string bytes = table->to_csv("date", true);
  Value meta = Value::object();
  meta["config"] = config.to_map();
  meta["table_md5"] = md5_hex(bytes);
  const std::string companion = json_io::dump(meta, 2) + "\n";

  const std::string prefix = hidden_prefix(stem);
  const FileLock lock(dir / (prefix + "lock"));
  const std::string generation_name = prefix + temp_suffix();
  const fs::path generation = dir / generation_name;
  const fs::path new_link = dir / (generation_name + ".link");
  try {
    if (::mkdir(generation.c_str(), 0755) != 0) cache_write_error(generation, errno);
    save_step("generation_created");
    write_new_file(generation / (stem + ".csv"), bytes);
    save_step("table_written");
    write_new_file(generation / (stem + ".config.json"), companion);
    sync_directory(generation);
    save_step("companion_written");
    // Relative, so the cache directory can be moved as a whole.
    if (::symlink(generation_name.c_str(), new_link.c_str()) != 0) cache_write_error(new_link, errno);
    save_step("link_created");
    if (::rename(new_link.c_str(), files.current.c_str()) != 0) cache_write_error(files.current, errno);
  } catch (...) {
    remove_quietly(new_link);
    remove_quietly(generation);
    throw;
  }
  save_step("published");
  sync_directory(dir);
  save_step("synced");
  remove_stale_entries(dir, stem, generation_name);
  // An older Parquet file of the key would otherwise shadow the new table for readers that
  // prefer Parquet; the two flat files are the layout before generations.
  for (const fs::path& old : {files.parquet, dir / (stem + ".csv"), dir / (stem + ".config.json")})
    fs::remove(old, ec);
}

bool _is_series_cache_fresh(const SentimentConfig& config, const std::optional<fs::path>& cache_dir,
                            std::chrono::seconds max_age) {
  std::error_code ec;
  const fs::path csv = _series_cache_files(config, cache_dir).csv;
  const auto written = fs::last_write_time(csv, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - written < max_age;
}

bool _series_cache_applies(const std::optional<std::string>& start, const std::optional<std::string>& end,
                           const std::optional<std::vector<std::string>>& codes) {
  return !given(start) && !given(end) && !codes.has_value();
}

// ---- bars ----------------------------------------------------------------------------------

namespace {

// A row as a message names it: its position in the caller's table and its date as written
// there (the index label, or the cell of the date column).
std::string row_text(const Frame& df, std::size_t row) {
  const auto column = date_column(df);
  return "row " + std::to_string(row) + " (" + (column ? df.cell_text(row, *column) : df.index().label_text(row)) + ")";
}

// The checks of _validate_ohlcv that read the values, in their order, before the dates.
void check_values(const Frame& df, const std::string& prefix) {
  auto at = [&](std::span<const double> values, const double* cell) {
    return row_text(df, static_cast<std::size_t>(cell - values.data()));
  };
  for (const auto& column : df.raw_columns()) {
    if (column.type() == ColumnType::Double) {
      const std::span<const double> values = column.doubles();
      const auto missing = std::find_if(values.begin(), values.end(), [](double v) { return std::isnan(v); });
      if (missing != values.end())
        throw ValueError(prefix + "含 NaN 值: " + column.name + ", " + at(values, &*missing));
    }
  }
  const std::span<const double> close = df.values("close");
  const auto not_positive = std::find_if(close.begin(), close.end(), [](double v) { return v <= 0.0; });
  if (not_positive != close.end())
    throw ValueError(prefix + "close 含非正值: " + at(close, &*not_positive) + " has " + shortest(*not_positive));
  const std::span<const double> volume = df.values("volume");
  const auto negative = std::find_if(volume.begin(), volume.end(), [](double v) { return v < 0.0; });
  if (negative != volume.end())
    throw ValueError(prefix + "volume 含负值: " + at(volume, &*negative) + " has " + shortest(*negative));
}

}  // namespace

DatedBars _validate_ohlcv(const Frame& df, std::string_view label) {
  const std::string prefix = std::string(label) + " ";
  if (df.empty()) throw RuntimeError(prefix + "OHLCV 获取失败或为空 (qfeed-suite)");

  std::vector<std::string> missing;
  for (const auto name : _REQUIRED_COLUMNS)
    if (!df.has_column(name)) missing.push_back(text::repr(name));
  if (!missing.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    throw ValueError(prefix + "缺少必需列 " + list + "]");
  }

  if (!df.index().is_time() && !date_column(df))
    throw ValueError(prefix + "索引不是 DatetimeIndex,实际 " + index_type_name(df.index()));
  check_values(df, prefix);
  // Last, the dates as core reads them: the joins of the index volume and of the pool read
  // the dates as they stand.
  return DatedBars(df, label);
}

DatedBars _validate_ohlcv(const std::optional<Frame>& df, std::string_view label) {
  if (!df) throw RuntimeError(std::string(label) + " OHLCV 获取失败或为空 (qfeed-suite)");
  return _validate_ohlcv(*df, label);
}

Frame load_index_ohlcv(std::string_view index, const IndexLoadOptions& options) {
  using qfeed::markets::find_market_index;
  using qfeed::markets::index_symbol;
  using qfeed::markets::market_index;

  const std::string name = upper(index);
  std::string primary;
  if (name == "SH" || name == "ALL" || name == "SH_SZ") {
    primary = "SH";
  } else if (name == "SZ" || name == "CYB" || name == "KC50" || name == "KCZZ" || name == "HS300" ||
             name == "ZZ500") {
    primary = name;
  } else if (find_market_index(name)) {
    primary = "SH";
  } else {
    std::string choices;
    for (const auto member : qfeed::markets::kMarketIndexMembers) {
      if (!choices.empty()) choices += ", ";
      choices += qfeed::markets::name(member);
    }
    throw ValueError("未知大盘指数 " + text::repr(index) + ", 可选: " + choices);
  }

  const std::string start = start_or_default(options.start);
  const std::string end = end_or_today(options.end);
  const std::string symbol = index_symbol(market_index(primary), primary);
  Frame bars = _validate_ohlcv(fetch(symbol, start, end), "指数 " + primary);
  if (!options.combine_market_volume) return bars;

  auto market_bars = [&](MarketIndex member, std::string_view fallback) -> MarketBars {
    const std::string member_name(qfeed::markets::name(member));
    if (primary == member_name) return {bars, "指数 " + primary, symbol};
    const std::string member_symbol = index_symbol(member, fallback);
    return {_validate_ohlcv(fetch(member_symbol, start, end), "指数 " + member_name), "指数 " + member_name,
            member_symbol};
  };
  const MarketBars sh = market_bars(MarketIndex::SH, "sh.000001");
  const MarketBars sz = market_bars(MarketIndex::SZ, "sz.399001");

  // Both markets' turnover on the primary's dates; dates only one market has are ignored.
  // The bars carry no missing volume, so a missing value is a date the market lacks.
  const Series sh_volume = sh.bars.col("volume").reindex(bars.index());
  const Series sz_volume = sz.bars.col("volume").reindex(bars.index());
  std::vector<double> total(bars.rows());
  for (std::size_t i = 0; i < total.size(); ++i) {
    if (std::isnan(sh_volume[i]) || std::isnan(sz_volume[i])) {
      const MarketBars primary_bars{bars, "指数 " + primary, symbol};
      throw RuntimeError("沪深两市成交额日期无法对齐，拒绝使用不完整的全市场成交额: " +
                         unaligned_markets(primary_bars, {{&sh, &sh_volume}, {&sz, &sz_volume}}));
    }
    total[i] = sh_volume[i] + sz_volume[i];
  }
  bars.set("volume", std::move(total));
  return bars;
}

Frame load_index_ohlcv(MarketIndex index, const IndexLoadOptions& options) {
  return load_index_ohlcv(qfeed::markets::name(index), options);
}

Frame load_etf_ohlcv(std::string_view code, const EtfLoadOptions& options) {
  std::optional<Frame> bars = fetch(std::string(code), start_or_default(options.start), end_or_today(options.end));
  _validate_ohlcv(bars, "ETF " + std::string(code));
  return std::move(*bars);
}

// ---- cross-section ----------------------------------------------------------------------------

CrossSection load_cross_section(const SentimentConfig& config, const CrossSectionOptions& options) {
  std::vector<std::string> codes;
  if (options.codes) {
    codes = *options.codes;
  } else {
    std::optional<fs::path> universe;
    if (config.universe_path()) universe = fs::path(*config.universe_path());
    for (auto& entry : load_etf_universe(universe)) codes.push_back(std::move(entry.code));
  }
  if (codes.empty())
    throw RuntimeError("ETF 清单为空: " + config.universe_path().value_or("None"));

  const std::string index_start = given(options.start) ? *options.start : config.display_start();
  Frame index_df = load_index_ohlcv(
      config.index(), {.start = index_start, .end = options.end, .combine_market_volume = config.combine_market_volume()});

  const std::string etf_start = given(options.start) ? *options.start : config.data_start();
  std::vector<std::string> loaded;
  TextMap names;
  TextMap failed;
  static constexpr std::string_view kFields[] = {"open", "close", "high", "low", "volume"};
  std::map<std::string, std::map<std::string, Series>> columns;  // field -> code -> column
  std::set<std::string_view> seen;

  for (const auto& code : codes) {
    // A repeated code is the same fund: loading it again would count it twice.
    if (!seen.insert(code).second) continue;
    std::optional<Frame> bars;
    try {
      // A code qfeed cannot read as a symbol is this fund's defect, not the pool's; a
      // malformed date still ends the load below, as it would for every fund alike.
      qfeed::normalize_symbol(code);
    } catch (const qfeed::QFeedParamError& e) {
      put(failed, code, e.what());
      continue;
    }
    try {
      bars = load_etf_ohlcv(code, {.start = etf_start, .end = options.end});
    } catch (const qfeed::QFeedFetchError& e) {
      put(failed, code, e.what());
      continue;
    } catch (const RuntimeError& e) {
      put(failed, code, e.what());
      continue;
    } catch (const ValueError& e) {
      put(failed, code, e.what());
      continue;
    }
    if (bars->rows() < 2) {
      put(failed, code, "数据不足 2 根日线");
      continue;
    }
    put(names, code, code);
    loaded.push_back(code);
    for (const auto field : kFields) columns[std::string(field)][code] = bars->col(field).renamed(code);
  }

  if (static_cast<long long>(loaded.size()) < config.min_etf_per_day()) {
    throw RuntimeError("有效 ETF 仅 " + std::to_string(loaded.size()) + " 只,低于最低要求 " +
                       std::to_string(config.min_etf_per_day()) + "; 失败 " + std::to_string(failed.size()) +
                       " 只");
  }
  if (loaded.empty()) throw ValueError("没有可合并的 ETF 数据: 全部 " + std::to_string(seen.size()) + " 只加载失败");

  auto wide = [&](std::string_view field) { return wide_table(columns[std::string(field)], loaded); };
  Frame close = wide("close"), high = wide("high"), low = wide("low"), volume = wide("volume"), open = wide("open");
  CrossSection cs(std::move(index_df), std::move(close), std::move(high), std::move(low), std::move(volume),
                  std::move(loaded), std::move(names), codes, std::move(failed), std::move(open));
  if (config.freq() == "W") return resample_cross_section_to_weekly(cs, config.allow_partial_week());
  return cs;
}

// ---- ETF universe list ----------------------------------------------------------------------

bool _is_excluded_etf_name(std::string_view name) {
  // UTF-8 is self-synchronising, so a byte-wise search of these words matches whole characters.
  static const std::regex pattern{std::string(_ETF_EXCLUDE_PATTERN_TEXT), std::regex::ECMAScript};
  return std::regex_search(name.begin(), name.end(), pattern);
}

fs::path _REPO_ROOT() { return resolved(universe_loader::REPO_ROOT()); }

fs::path _PACKAGE_DATA_DIR() { return _REPO_ROOT() / "data"; }

std::vector<FetchedEtf> fetch_etf_universe(double min_scale_yi) {
  std::vector<FetchedEtf> out;
  for (auto& row : qfeed::get_filtered_etfs(min_scale_yi)) {
    const bool excluded_prefix = std::any_of(_ETF_EXCLUDE_PREFIXES.begin(), _ETF_EXCLUDE_PREFIXES.end(),
                                             [&](std::string_view p) { return row.code.starts_with(p); });
    if (excluded_prefix || _is_excluded_etf_name(row.name)) continue;
    out.push_back({std::move(row.code), std::move(row.name), row.scale_yi});
  }
  std::stable_sort(out.begin(), out.end(), [](const FetchedEtf& a, const FetchedEtf& b) { return a.code < b.code; });
  return out;
}

void write_etf_universe_yaml(const fs::path& path, const std::vector<FetchedEtf>& universe) {
  files::check_path(path);
  std::string text;
  text += "# A股情绪温度计 ETF 清单 (Sentiment Thermometer universe)\n";
  text += "# 来源: qfeed-suite get_filtered_etfs + A股权益过滤 (不含跨境/港股/债券/货币/商品)\n";
  text += "# 生成时间: " + time::format_timestamp(time::now()) + "  共 " + std::to_string(universe.size()) + " 只\n";
  text += "etf:\n";
  for (const auto& entry : universe) {
    // Codes go into the document itself: only characters that need no quoting or escaping.
    if (!valid_code(entry.code))
      throw ValueError("ETF 代码只能由字母、数字、'.' 和 '_' 组成: " + text::repr(entry.code));
    text += "- '" + entry.code + "'  # " + clean_name(entry.name) + " 市值:" + fixed(entry.scale_yi, 2) + "亿\n";
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    const int err = errno;
    const std::string message = "无法写入 ETF 清单文件 " + path.string() + ": " + std::strerror(err);
    if (err == ENOENT) throw FileNotFoundError(message);
    throw OSError(message);
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw OSError("无法写入 ETF 清单文件 " + path.string());
}

fs::path get_builtin_etf_universe_path() { return _PACKAGE_DATA_DIR() / "etf.yaml"; }

std::vector<UniverseEntry> load_etf_universe(const std::optional<fs::path>& path, int /*max_age_days*/) {
  namespace ul = universe_loader;
  const ul::LoadOptions with_fallback{.default_category = "cn", .fallback_local = true};
  if (path) {
    std::error_code ec;
    std::optional<fs::path> file;
    const fs::path expanded = expand_user(*path);
    if (fs::is_regular_file(expanded, ec)) {
      file = expanded;
    } else {
      const fs::path name = path->filename();
      for (const fs::path& candidate : {_REPO_ROOT() / *path, _PACKAGE_DATA_DIR() / name, get_vx_home_dir() / name}) {
        if (fs::is_regular_file(candidate, ec)) {
          file = candidate;
          break;
        }
      }
    }
    if (file) {
      std::vector<std::string> codes;
      try {
        Value document = yaml::load_file(*file);
        if (document.is_null()) document = Value::object();
        codes = ul::extract_etf_symbols(document);
      } catch (const std::exception& e) {
        std::throw_with_nested(
            RuntimeError("读取指定的 ETF 清单文件失败 (" + file->string() + "): " + std::string(e.what())));
      }
      if (!codes.empty()) return as_entries(codes);
    }
    // No file or no codes: the text may still name a universe or a repository file.
    try {
      auto codes = ul::extract_etf_symbols(ul::load_etf_profile(path->string(), with_fallback));
      if (!codes.empty()) return as_entries(codes);
    } catch (const std::exception&) {
    }
  }

  std::vector<std::string> codes;
  try {
    codes = ul::extract_etf_symbols(ul::load_etf_profile("cn", with_fallback));
  } catch (const std::exception& e) {
    std::throw_with_nested(RuntimeError("在线获取 A 股权益 ETF 清单失败: " + std::string(e.what())));
  }
  if (codes.empty())
    throw RuntimeError("未获取到任何有效的 A 股权益 ETF 清单（未提供有效本地文件且在线获取为空）");
  return as_entries(codes);
}

// ---- weekly resampling --------------------------------------------------------------------

namespace {

// The resamplers' steps, for tables whose dates their caller has checked.
Frame weekly(const Frame& df, Agg agg) {
  std::vector<AggSpec> aggs;
  for (const auto& name : df.columns()) aggs.push_back({name, agg, 0});
  return grouped(df, aggs);
}

Frame weekly(const Frame& df, const std::vector<std::pair<std::string, Agg>>& per_column) {
  std::vector<AggSpec> aggs;
  for (const auto& [name, agg] : per_column) aggs.push_back({name, agg, 0});
  return grouped(df, aggs);
}

}  // namespace

// A week's first and last bar, and its label, are read in row order: the dates must ascend.
Frame _resample_df_to_weekly(const Frame& df, Agg agg) {
  const DatedBars bars(df, "df");
  return weekly(*bars, agg);
}

Frame _resample_df_to_weekly(const Frame& df, const std::vector<std::pair<std::string, Agg>>& per_column) {
  const DatedBars bars(df, "df");
  return weekly(*bars, per_column);
}

Frame _resample_df_to_weekly(const Frame& given, const std::function<double(std::span<const double>)>& fn) {
  if (given.empty()) return given;
  const DatedBars bars(given, "df");
  const Frame& df = *bars;
  if (!df.index().is_time()) throw TypeError("resampling needs a time index, got row numbers");
  const std::string rule = timeframes::get_timeframe_config(df).higher_tf;
  const auto& ts = df.index().timestamps();
  std::vector<std::pair<std::size_t, std::size_t>> bins;
  std::vector<Timestamp> labels;
  for (std::size_t begin = 0; begin < ts.size();) {
    const Timestamp period = period_label(ts[begin], rule);
    std::size_t end = begin + 1;
    while (end < ts.size() && period_label(ts[end], rule) == period) ++end;
    bins.emplace_back(begin, end);
    labels.push_back(ts[end - 1]);
    begin = end;
  }
  Frame out{Index(std::move(labels))};
  for (const auto& name : df.columns()) {
    const std::span<const double> values = df.values(name);
    std::vector<double> column;
    column.reserve(bins.size());
    for (const auto& [b, e] : bins) column.push_back(fn(std::span<const double>(values.data() + b, e - b)));
    out.set(name, std::move(column));
  }
  return out;
}

CrossSection resample_cross_section_to_weekly(const CrossSection& cs, bool allow_partial_week) {
  if (cs.close.empty() || cs.index_df.empty()) return cs;
  // Each table as core reads it: one dated by a column is read on that column's dates.
  const DatedBars index_bars(cs.index_df, "index_df");
  const DatedBars open_bars(cs.open ? &*cs.open : nullptr, "open");
  const DatedBars close_bars(cs.close, "close");
  const DatedBars high_bars(cs.high, "high");
  const DatedBars low_bars(cs.low, "low");
  const DatedBars volume_bars(cs.volume, "volume");

  Frame index_df = weekly(*index_bars, {{"open", Agg::First},
                                        {"high", Agg::Max},
                                        {"low", Agg::Min},
                                        {"close", Agg::Last},
                                        {"volume", Agg::Sum}});
  std::optional<Frame> open;
  if (open_bars.get() != nullptr && !open_bars->empty()) open = weekly(*open_bars, Agg::First);
  Frame close = weekly(*close_bars, Agg::Last);
  Frame high = weekly(*high_bars, Agg::Max);
  Frame low = weekly(*low_bars, Agg::Min);
  Frame volume = weekly(*volume_bars, Agg::Sum);

  // One decision for every table, taken on the index's last daily date: a week that has not
  // reached its Friday is still open.
  if (!allow_partial_week && time::weekday(index_bars->index().timestamps().back()) != 4) {
    index_df = drop_last_row(index_df);
    if (open) open = drop_last_row(*open);
    close = drop_last_row(close);
    high = drop_last_row(high);
    low = drop_last_row(low);
    volume = drop_last_row(volume);
  }
  return CrossSection(std::move(index_df), std::move(close), std::move(high), std::move(low), std::move(volume),
                      cs.codes, cs.names, cs.requested_codes, cs.failed_codes, std::move(open));
}

}  // namespace velora::mood_data
