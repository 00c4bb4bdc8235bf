/*
 * Checks the mood_data module through its public and underscore-prefixed functions. The areas
 * covered are configuration normalisation and the cache key derived from it, home and cache
 * directory resolution, and the on-disk series cache with its link, generations and lock. It also
 * covers OHLCV validation, index and ETF loading, cross-section assembly, universe files and
 * weekly resampling. Each test installs an in-memory or folder-backed qfeed provider with
 * ScopedProvider and builds bars whose values follow from the row number, so each expected number
 * can be derived by hand. The MoodData fixture points HOME and VX_HOME into a fresh temporary
 * folder and unsets VX_CACHE_DIR, so cache and universe paths land under that folder. One test
 * forks a child that kills itself in the middle of a save.
 */
#include "velora/mood_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qfeed/errors.hpp"
#include "qfeed/in_memory_provider.hpp"
#include "qfeed/local_folder_provider.hpp"
#include "qfeed/qfeed.hpp"
#include "qfeed/provider.hpp"
#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/md5.hpp"
#include "velora/core/time.hpp"
#include "velora/core/yaml.hpp"
#include "velora/core/numbers.hpp"
#include "velora/universe_loader.hpp"
#include "velora/mood_data/internal.hpp"

namespace mood_data_test {

namespace md = velora::mood_data;
namespace fs = std::filesystem;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
using velora::time::parse_date;
using velora::testing::TempDir;

namespace {

using velora::kNaN;

using velora::testing::ScopedEnv;

// Every test runs with HOME, VX_HOME and VX_CACHE_DIR inside its own temporary folder, so
// nothing can reach the real home folder.
class MoodData : public ::testing::Test {
 protected:
  // Declared first on purpose: members are built in declaration order, so the ScopedEnv members
  // below can already call tmp.path(). They are destroyed in reverse, so the environment is
  // restored before the folder goes.
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp.path() / "user").string()};
  ScopedEnv vx_home{"VX_HOME", (tmp.path() / "vx").string()};
  // Unsetting the cache variable makes the cache directory follow VX_HOME, which is why later
  // tests expect the cache under tmp/vx/sentiment.
  ScopedEnv vx_cache{"VX_CACHE_DIR", std::nullopt};
};

// Parses each text in the given order without sorting or removing duplicates, so tests can build
// unordered or repeated indexes on purpose.
std::vector<Timestamp> dates(std::initializer_list<const char*> texts) {
  std::vector<Timestamp> out;
  for (const char* t : texts) out.push_back(parse_date(t));
  return out;
}

// Consecutive weekdays from `first`, `n` of them.
std::vector<Timestamp> weekdays(const char* first, std::size_t n) {
  std::vector<Timestamp> out;
  // Steps one calendar day at a time and keeps days with weekday() below 5; holidays are not
  // skipped. For example, weekdays("2024-01-01", 3) gives Monday 1 to Wednesday 3 January 2024.
  for (Timestamp t = parse_date(first); out.size() < n; t = velora::time::add_days(t, 1))
    if (velora::time::weekday(t) < 5) out.push_back(t);
  return out;
}

// Bars whose close is base + i and volume volume_base + i.
qfeed::Bars bars_on(std::vector<Timestamp> ds, double base, double volume_base = 1000.0) {
  // Row i gets open c-0.5, high c+1, low c-1 and close c = base+i. With base 3000 and volume_base
  // 100, row 4 has close 3004 and volume 104. The index tests derive their sums from these values.
  qfeed::Bars b;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    const double c = base + static_cast<double>(i);
    b.open.push_back(c - 0.5);
    b.high.push_back(c + 1.0);
    b.low.push_back(c - 1.0);
    b.close.push_back(c);
    b.volume.push_back(volume_base + static_cast<double>(i));
  }
  // The dates are moved in only after the loop, because the loop bound reads ds.size().
  b.dates = std::move(ds);
  return b;
}

Frame frame_of(std::vector<Timestamp> ds, std::vector<std::pair<std::string, std::vector<double>>> cols) {
  return Frame(Index(std::move(ds)), std::move(cols));
}

// A valid three-day table; the 0 volume on its middle row shows that zero volume is accepted. The
// validation cases each break it in one or more ways.
Frame good_bars() {
  return frame_of(dates({"2024-01-02", "2024-01-03", "2024-01-04"}),
                  {{"open", {1, 2, 3}}, {"high", {2, 3, 4}}, {"low", {0.5, 1, 2}}, {"close", {1.5, 2.5, 3.5}},
                   {"volume", {10, 0, 30}}});
}

std::string read_text(const fs::path& p) {
  // Binary mode keeps the bytes as written, so tests can compare line endings and UTF-8 bytes
  // exactly.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the message of the first E that fn throws. If nothing is thrown it records a non-fatal
// failure and returns an empty string; an exception of any other type escapes and fails the test.
template <typename E, typename F>
std::string message_of(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected exception not thrown";
  return {};
}

}  // namespace

// ---- configuration ------------------------------------------------------------------------

TEST(MoodConfig, DefaultsAndTheSharedInstance) {
  const md::SentimentConfig cfg;
  // A default-constructed config must equal the shared DEFAULT_CONFIG and one built from empty
  // fields, so all three routes apply the same defaults.
  EXPECT_EQ(cfg.freq(), "D");
  EXPECT_EQ(cfg.index(), "SH");
  EXPECT_TRUE(cfg.combine_market_volume());
  EXPECT_EQ(cfg.quantile_window(), 250);
  const md::Weights expected_weights = {
      {"breadth", 0.35}, {"momentum", 0.25}, {"turnover", 0.2}, {"volatility", 0.0}, {"positioning", 0.2}};
  EXPECT_EQ(cfg.weights(), expected_weights);
  // The default weights keep the order of FACTOR_KEYS, not alphabetical order; only the cache key
  // text sorts them.
  for (std::size_t i = 0; i < md::FACTOR_KEYS.size(); ++i) EXPECT_EQ(cfg.weights()[i].first, md::FACTOR_KEYS[i]);
  EXPECT_EQ(cfg.thresholds(), (md::Thresholds{20.0, 40.0, 60.0, 80.0}));
  EXPECT_EQ(cfg.min_history(), 120);
  EXPECT_EQ(cfg.min_etf_per_day(), 30);
  EXPECT_FALSE(cfg.universe_path());
  EXPECT_EQ(cfg.data_start(), "2023-01-01");
  EXPECT_EQ(cfg.display_start(), "2024-01-01");
  EXPECT_EQ(cfg.smooth_span(), 1);
  EXPECT_FALSE(cfg.allow_partial_week());
  EXPECT_EQ(md::DEFAULT_CONFIG, cfg);
  EXPECT_EQ(md::SentimentConfig(md::SentimentConfigFields{}), cfg);
  // A lower-case frequency is normalised to upper case, so "d" yields exactly the default config.
  EXPECT_EQ(md::SentimentConfig({.freq = "d"}), cfg);
}

TEST(MoodConfig, WeeklyReplacesDailyValuesOnly) {
  // Weekly mode swaps in weekly values wherever a field holds its daily default; the EMA spans
  // stay at 12 and 26.
  const md::SentimentConfig w({.freq = "w"});
  EXPECT_EQ(w.freq(), "W");
  EXPECT_EQ(w.quantile_window(), 52);
  EXPECT_EQ(w.min_history(), 26);
  EXPECT_EQ(w.mom_fast_window(), 4);
  EXPECT_EQ(w.mom_slow_window(), 12);
  EXPECT_EQ(w.vol_window(), 12);
  EXPECT_EQ(w.pos_window(), 12);
  EXPECT_EQ(w.smooth_span(), 2);
  EXPECT_EQ(w.ema_fast(), 12);
  EXPECT_EQ(w.ema_slow(), 26);

  // Normalisation compares each field with its daily default and cannot tell an explicit value
  // from a default. So 100 survives, while an explicit 20 for mom_slow_window equals the daily
  // default and becomes the weekly 12.
  const md::SentimentConfig custom({.freq = "W", .quantile_window = 100, .mom_slow_window = 20});
  EXPECT_EQ(custom.quantile_window(), 100);  // not the daily value: kept
  EXPECT_EQ(custom.mom_slow_window(), 12);   // the daily value, even when explicit
  EXPECT_EQ(custom.min_history(), 26);
  // Normalising a weekly record again changes nothing.
  EXPECT_EQ(md::SentimentConfig(custom.fields()), custom);
}

TEST(MoodConfig, UnknownFrequency) {
  // The message quotes the value the way Python repr does: single quotes normally, double quotes
  // when the text itself holds an apostrophe. The empty string gets the same message, not a
  // separate one.
  for (const auto& [freq, message] : std::vector<std::pair<std::string, std::string>>{
           {"M", "未知频次 freq='M', 可选: 'D' (日线), 'W' (周线)"},
           {"", "未知频次 freq='', 可选: 'D' (日线), 'W' (周线)"},
           {"it's", "未知频次 freq=\"it's\", 可选: 'D' (日线), 'W' (周线)"},
       }) {
    // Only the throw matters; the constructed config is discarded.
    EXPECT_EQ(message_of<velora::ValueError>([&freq = freq] { md::SentimentConfig({.freq = freq}); }), message);
  }
}

TEST(MoodCrossSection, OptionalFieldsDefaultEmpty) {
  const Frame f = good_bars();
  // Positional order is index_df, close, high, low, volume, codes and names; the optional
  // requested_codes, failed_codes and open follow, as two_weeks shows.
  md::CrossSection cs(f, f, f, f, f, {"510300"}, {{"510300", "510300"}});
  EXPECT_TRUE(cs.requested_codes.empty());
  EXPECT_TRUE(cs.failed_codes.empty());
  EXPECT_FALSE(cs.open);
  EXPECT_FALSE(cs.open_df());
  cs.open = f;
  ASSERT_TRUE(cs.open_df());
  // open_df hands back the stored open frame itself, not a copy, so the two addresses match.
  EXPECT_EQ(&*cs.open_df(), &*cs.open);
  // find_text yields a pointer to the stored text or nullptr for an absent code.
  ASSERT_NE(md::find_text(cs.names, "510300"), nullptr);
  EXPECT_EQ(md::find_text(cs.names, "159915"), nullptr);
}

// ---- cache key ------------------------------------------------------------------------------

TEST(MoodCacheKey, TextFormAndDigest) {
  // The key text reads like a Python tuple: freq, index, the combine flag as True, quantile
  // window, the four momentum/volatility/positioning windows (5, 20, 20, 20), weights sorted by
  // name, thresholds, the EMA spans, smooth span and the partial-week flag.
  const std::string daily =
      "('D', 'SH', True, 250, 5, 20, 20, 20, (('breadth', 0.35), ('momentum', 0.25), ('positioning', 0.2), "
      "('turnover', 0.2), ('volatility', 0.0)), (20.0, 40.0, 60.0, 80.0), 12, 26, 1, False)";
  // Weekly differs only in the values normalisation replaced: 52, the windows 4/12/12/12 and
  // smooth span 2.
  const std::string weekly =
      "('W', 'SH', True, 52, 4, 12, 12, 12, (('breadth', 0.35), ('momentum', 0.25), ('positioning', 0.2), "
      "('turnover', 0.2), ('volatility', 0.0)), (20.0, 40.0, 60.0, 80.0), 12, 26, 2, False)";
  EXPECT_EQ(md::_config_key_text(md::DEFAULT_CONFIG), daily);
  EXPECT_EQ(md::_config_key_text(md::SentimentConfig({.freq = "W"})), weekly);
  EXPECT_EQ(md::_get_config_hash(md::DEFAULT_CONFIG), "a1e9769c");
  EXPECT_EQ(md::_get_config_hash(md::SentimentConfig({.freq = "W"})), "5c73431c");
  // The hash is taken after normalisation, so "w" and "W" share a digest and a cache file.
  EXPECT_EQ(md::_get_config_hash(md::SentimentConfig({.freq = "w"})), "5c73431c");

  // Single-element sequences, exponent forms and negative integers.
  const md::SentimentConfig odd({.quantile_window = -3, .weights = {{"x", 1e-05}}, .thresholds = {1e16, 0.0001, 2.5e-07, -0.0}});
  EXPECT_EQ(md::_config_key_text(odd),
            "('D', 'SH', True, -3, 5, 20, 20, 20, (('x', 1e-05),), (1e+16, 0.0001, 2.5e-07, -0.0), 12, 26, 1, False)");
}

TEST(MoodCacheKey, WhatChangesTheKey) {
  const std::string base = md::_get_config_hash(md::DEFAULT_CONFIG);
  // Fields outside the key share the file name (the stored configuration tells them apart).
  for (const md::SentimentConfigFields& f : std::vector<md::SentimentConfigFields>{
           {.direction_flat_threshold = 2.0},
           {.min_history = 10},
           {.min_etf_per_day = 5},
           {.universe_path = "mine.yaml"},
           {.min_scale_yi = 1.0},
           {.data_start = "2020-01-01"},
           {.display_start = "2020-01-01"},
           {.weights = {{"positioning", 0.2}, {"volatility", 0.0}, {"turnover", 0.2}, {"momentum", 0.25}, {"breadth", 0.35}}},
       }) {
    // Reordered weights give the same hash because the key lists them sorted by name, as the text
    // above shows.
    EXPECT_EQ(md::_get_config_hash(md::SentimentConfig(f)), base);
  }
  for (const md::SentimentConfigFields& f : std::vector<md::SentimentConfigFields>{
           {.freq = "W"},
           {.index = "SZ"},
           {.combine_market_volume = false},
           {.weights = {{"breadth", 0.3}, {"momentum", 0.3}, {"turnover", 0.2}, {"volatility", 0.0}, {"positioning", 0.2}}},
           {.thresholds = {20.0, 40.0, 60.0, 85.0}},
           {.ema_fast = 10},
           {.smooth_span = 3},
           {.allow_partial_week = true},
       }) {
    // Each field of the key, changed alone, must move the hash and so the file name.
    EXPECT_NE(md::_get_config_hash(md::SentimentConfig(f)), base);
  }
}

// ---- directories ---------------------------------------------------------------------------

TEST_F(MoodData, HomeAndCacheDirectoriesFollowTheEnvironment) {
  // Expected paths are built from the resolved temporary folder, because the functions return
  // paths with links resolved.
  const fs::path user = fs::weakly_canonical(tmp.path()) / "user";
  {
    // With VX_HOME unset, the home is HOME/.velora-suite and the cache sits in its sentiment
    // folder.
    ScopedEnv unset_home("VX_HOME", std::nullopt);
    EXPECT_EQ(md::get_vx_home_dir(), user / ".velora-suite");
    EXPECT_EQ(md::get_sentiment_cache_dir(), user / ".velora-suite" / "sentiment");
  }
  {
    // Empty values count as unset for both variables.
    ScopedEnv empty_home("VX_HOME", "");
    ScopedEnv empty_cache("VX_CACHE_DIR", "");
    EXPECT_EQ(md::get_vx_home_dir(), user / ".velora-suite");
    EXPECT_EQ(md::get_sentiment_cache_dir(), user / ".velora-suite" / "sentiment");
  }
  {
    // A leading "~" expands to HOME and the trailing slash is dropped.
    ScopedEnv tilde("VX_HOME", "~/vx/");
    EXPECT_EQ(md::get_vx_home_dir(), user / "vx");
    // A relative cache directory is resolved against the current working directory.
    ScopedEnv cache("VX_CACHE_DIR", "relative/cache");
    EXPECT_EQ(md::get_sentiment_cache_dir(), fs::weakly_canonical(fs::current_path()) / "relative" / "cache");
    EXPECT_EQ(md::get_vx_home_dir(), user / "vx");  // the cache variable moves only the cache
  }
  // A link that exists is resolved.
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  ScopedEnv linked("VX_HOME", (tmp.path() / "link").string());
  // The home resolves through the link to its target, so two spellings of one folder give the same
  // cache paths.
  EXPECT_EQ(md::get_vx_home_dir(), fs::weakly_canonical(tmp.path()) / "real");
  // The getters only compute paths; none of them creates the folders.
  EXPECT_FALSE(fs::exists(user));  // nothing was created
  // An empty path resolves to the current directory rather than being refused.
  EXPECT_EQ(md::_resolve_cache_dir(fs::path("")), fs::current_path());
}

// ---- series cache ---------------------------------------------------------------------------

namespace {

Frame thermometer_like(std::size_t n, double shift = 0.0) {
  // Rows are n weekdays from Monday 2024-01-01. Each temp is 0.1*i + shift + 1/3, a value with no
  // short decimal form, so an exact round trip proves the CSV keeps full precision. For example,
  // row 1 holds about 0.4333.
  const auto ds = weekdays("2024-01-01", n);
  Frame f{Index(ds)};
  std::vector<double> temp(n), n_etf(n);
  std::vector<std::string> state(n);
  for (std::size_t i = 0; i < n; ++i) {
    temp[i] = 0.1 * static_cast<double>(i) + shift + 1.0 / 3.0;
    n_etf[i] = 40.0;
    state[i] = i % 2 ? "HOT" : "COLD";
  }
  // Row 0 is missing so the cache must write and read back a NaN; the CSV shows it as an empty
  // field.
  temp[0] = kNaN;
  f.set("temp", temp);
  f.set_text("state", state);
  f.set("n_etf", n_etf);
  return f;
}

std::set<std::string> entry_names(const fs::path& dir) {
  std::set<std::string> out;
  // Lists only the names directly in dir, hidden entries included, without descending.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void expect_same_table(const Frame& a, const Frame& b) {
  ASSERT_EQ(a.rows(), b.rows());
  EXPECT_EQ(a.index(), b.index());
  EXPECT_EQ(a.columns(), b.columns());
  for (std::size_t r = 0; r < a.rows(); ++r)
    for (const auto& c : a.columns()) EXPECT_EQ(a.cell_text(r, c), b.cell_text(r, c)) << c << " row " << r;
}

}  // namespace

TEST_F(MoodData, CacheRoundTripInTheDefaultDirectory) {
  const md::SentimentConfig cfg;
  // Before any save, a load is a miss and the cache is not fresh; neither call throws.
  EXPECT_FALSE(md::_load_series_cache(cfg));
  EXPECT_FALSE(md::_is_series_cache_fresh(cfg));

  const Frame table = thermometer_like(30);
  md::_save_series_cache(table, cfg);  // creates vx/sentiment with its parents
  const fs::path dir = fs::weakly_canonical(tmp.path()) / "vx" / "sentiment";
  const auto files = md::_series_cache_files(cfg);
  // The key's name is a link to a hidden generation folder holding the CSV and its config; the
  // parquet path is a plain file beside it.
  EXPECT_EQ(files.current, dir / "series_cache_a1e9769c");
  EXPECT_EQ(files.csv, dir / "series_cache_a1e9769c" / "series_cache_a1e9769c.csv");
  EXPECT_EQ(files.parquet, dir / "series_cache_a1e9769c.parquet");
  ASSERT_TRUE(fs::is_regular_file(files.csv));
  // The date column comes first, the missing temp is an empty field and n_etf is written as 40.0.
  EXPECT_TRUE(read_text(files.csv).starts_with("date,temp,state,n_etf\n2024-01-01,,COLD,40.0\n"));

  const auto back = md::_load_series_cache(cfg);
  ASSERT_TRUE(back);
  expect_same_table(*back, table);
  EXPECT_TRUE(std::isnan(back->at(0, "temp")));
  EXPECT_EQ(back->at(1, "temp"), table.at(1, "temp"));  // exact round trip
  EXPECT_TRUE(md::_is_series_cache_fresh(cfg));

  // The link, the one generation it names and the save lock; nothing else is left behind.
  const fs::path generation = fs::read_symlink(files.current);
  EXPECT_TRUE(generation.string().starts_with(".series_cache_a1e9769c.")) << generation;
  EXPECT_EQ(entry_names(dir), (std::set<std::string>{"series_cache_a1e9769c", generation.string(),
                                                      ".series_cache_a1e9769c.lock"}));
  EXPECT_EQ(entry_names(dir / generation),
            (std::set<std::string>{"series_cache_a1e9769c.csv", "series_cache_a1e9769c.config.json"}));
}

TEST_F(MoodData, CacheFreshnessIsTheFileAge) {
  const md::SentimentConfig cfg;
  md::_save_series_cache(thermometer_like(5), cfg);
  const fs::path csv = md::_series_cache_files(cfg).csv;
  const auto now = fs::file_time_type::clock::now();
  // Ten seconds either side of eight hours (28800 s): 28790 s old is fresh and 28810 s is stale,
  // so the default limit is eight hours.
  fs::last_write_time(csv, now - std::chrono::seconds(28790));
  EXPECT_TRUE(md::_is_series_cache_fresh(cfg));
  fs::last_write_time(csv, now - std::chrono::seconds(28810));
  EXPECT_FALSE(md::_is_series_cache_fresh(cfg));
  // The third argument overrides the age limit; nullopt keeps the default directory.
  EXPECT_TRUE(md::_is_series_cache_fresh(cfg, std::nullopt, std::chrono::hours(9)));
  EXPECT_TRUE(md::_load_series_cache(cfg));  // age alone decides nothing for a load
}

TEST_F(MoodData, CacheIsForTheExactConfiguration) {
  const md::SentimentConfig cfg;
  const md::SentimentConfig other({.min_history = 60});
  // min_history lies outside the key, so both configs map to the same file name.
  ASSERT_EQ(md::_get_config_hash(cfg), md::_get_config_hash(other));
  md::_save_series_cache(thermometer_like(10), cfg);
  EXPECT_TRUE(md::_load_series_cache(cfg));
  // The load compares the stored config with the requested one, so the other config misses even
  // though the file exists.
  EXPECT_FALSE(md::_load_series_cache(other));  // same file name, other series
  EXPECT_FALSE(md::_load_series_cache(md::SentimentConfig({.universe_path = "mine.yaml"})));

  // A save for the other config overwrites the shared file, after which the first config misses.
  md::_save_series_cache(thermometer_like(4, 1.0), other);
  EXPECT_FALSE(md::_load_series_cache(cfg));
  ASSERT_TRUE(md::_load_series_cache(other));
  EXPECT_EQ(md::_load_series_cache(other)->rows(), 4u);
}

TEST_F(MoodData, CacheRefusesTornOrDamagedFiles) {
  const md::SentimentConfig cfg;
  md::_save_series_cache(thermometer_like(10), cfg);
  const auto files = md::_series_cache_files(cfg);
  const std::string full = read_text(files.csv);

  // A table cut short (what a half-written file would look like) is not taken for a series.
  std::ofstream(files.csv, std::ios::binary | std::ios::trunc) << full.substr(0, full.size() / 2);
  EXPECT_FALSE(md::_load_series_cache(cfg));
  // A table without its configuration file is no cache either.
  std::ofstream(files.csv, std::ios::binary | std::ios::trunc) << full;
  ASSERT_TRUE(md::_load_series_cache(cfg));
  fs::remove(files.config);
  // The table alone is not enough: removing the config file turns a hit into a miss.
  EXPECT_FALSE(md::_load_series_cache(cfg));
  // A damaged configuration file is a miss, not an error.
  std::ofstream(files.config) << "{not json";
  // An unparsable config file is also a miss, not an exception.
  EXPECT_FALSE(md::_load_series_cache(cfg));
}

TEST_F(MoodData, CacheReadsOnlyRegularFiles) {
  const md::SentimentConfig cfg;
  md::_save_series_cache(thermometer_like(10), cfg);
  const auto files = md::_series_cache_files(cfg);
  const std::string table = read_text(files.csv);
  const std::string companion = read_text(files.config);
  // Removes whatever now stands at each path (FIFO, link or folder) and writes back the saved
  // bytes, so each round of the loop starts from a valid cache.
  auto restore = [&] {
    fs::remove(files.csv);
    fs::remove(files.config);
    std::ofstream(files.csv, std::ios::binary) << table;
    std::ofstream(files.config, std::ios::binary) << companion;
  };
  ASSERT_TRUE(md::_load_series_cache(cfg));
  // A FIFO no one writes would block a reader for ever; a device never ends.
  for (const fs::path& victim : {files.csv, files.config}) {
    fs::remove(victim);
    ASSERT_EQ(::mkfifo(victim.c_str(), 0600), 0);
    EXPECT_FALSE(md::_load_series_cache(cfg)) << victim;
    fs::remove(victim);
    fs::create_symlink("/dev/zero", victim);
    EXPECT_FALSE(md::_load_series_cache(cfg)) << victim;
    fs::remove(victim);
    fs::create_directory(victim);
    EXPECT_FALSE(md::_load_series_cache(cfg)) << victim;
    fs::remove(victim);
    restore();
    ASSERT_TRUE(md::_load_series_cache(cfg));
  }
  // A link to a regular file holding the same bytes is read as before.
  fs::rename(files.csv, tmp.path() / "table.csv");
  // A link whose target is a regular file is followed, so the check is on the final file type, not
  // on the link itself.
  fs::create_symlink(tmp.path() / "table.csv", files.csv);
  ASSERT_TRUE(md::_load_series_cache(cfg));
  EXPECT_EQ(md::_load_series_cache(cfg)->rows(), 10u);
}

TEST_F(MoodData, TheSaveLockIsNeverALink) {
  const md::SentimentConfig cfg;
  const auto files = md::_series_cache_files(cfg, tmp.path() / "c");
  const fs::path dir = files.current.parent_path();
  // Built the same way the save names its lock: a dot, the key's file name, then ".lock", in the
  // cache folder.
  const fs::path lock = dir / ("." + files.current.filename().string() + ".lock");
  fs::create_directories(dir);
  const fs::path elsewhere = tmp.path() / "elsewhere.txt";
  fs::create_symlink(elsewhere, lock);
  // A dangling link at the lock path must make the save fail with OSError instead of creating the
  // link's target.
  EXPECT_THROW(md::_save_series_cache(thermometer_like(3), cfg, tmp.path() / "c"), velora::OSError);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(lock));
  // The refused save published nothing.
  EXPECT_FALSE(md::_load_series_cache(cfg, tmp.path() / "c"));
  // A plain lock file, left by an earlier save, serves.
  fs::remove(lock);
  // An empty regular lock file, as an earlier save leaves behind, is reused.
  std::ofstream(lock) << "";
  md::_save_series_cache(thermometer_like(3), cfg, tmp.path() / "c");
  EXPECT_TRUE(md::_load_series_cache(cfg, tmp.path() / "c"));
}

TEST_F(MoodData, CsvSaveRemovesAParquetFileOfTheKey) {
  const md::SentimentConfig cfg;
  const auto files = md::_series_cache_files(cfg, tmp.path() / "c");
  const fs::path dir = files.parquet.parent_path();
  fs::create_directories(dir);
  std::ofstream(files.parquet) << "PAR1 old";
  // The flat table and companion of the layout before generations, and a temporary file an
  // interrupted save of that layout left, go with it.
  const std::string stem = files.current.filename().string();
  // Plants the flat CSV, its config and an old temporary file in the folder, all of which the save
  // must delete.
  for (const std::string& name : {stem + ".csv", stem + ".config.json", "." + stem + ".csv.tmp-1-2-3"})
    std::ofstream(dir / name) << "old";
  md::_save_series_cache(thermometer_like(3), cfg, tmp.path() / "c");
  EXPECT_FALSE(fs::exists(files.parquet));
  // After the save only the link, its generation and the lock remain.
  EXPECT_EQ(entry_names(dir), (std::set<std::string>{stem, fs::read_symlink(files.current).string(), "." + stem + ".lock"}));
  EXPECT_TRUE(md::_load_series_cache(cfg, tmp.path() / "c"));
  // The explicit directory and the default one are separate caches.
  EXPECT_FALSE(md::_load_series_cache(cfg));  // the default directory holds nothing
}

TEST_F(MoodData, CacheSavesReplaceTheFileWhole) {
  // A reader running beside a writer sees a whole table (or a miss), never part of one.
  const md::SentimentConfig cfg;
  const fs::path dir = tmp.path() / "race";
  const Frame small = thermometer_like(3);
  // 600 rows make each write large enough that a reader could catch a half-written file if the
  // table were rewritten in place.
  const Frame large = thermometer_like(600);
  md::_save_series_cache(large, cfg, dir);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      if (auto t = md::_load_series_cache(cfg, dir)) {
        // Any row count other than 3 or 600 means the reader saw a mix of two saves or a torn
        // file.
        if (t->rows() != small.rows() && t->rows() != large.rows()) ++bad;
      }
    }
  });
  // Alternates small and large, starting with small at i = 0, so the loop ends with a large save
  // at i = 59.
  for (int i = 0; i < 60; ++i) md::_save_series_cache(i % 2 ? large : small, cfg, dir);
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // The last save wins, shorter than the one before it.
  md::_save_series_cache(small, cfg, dir);
  expect_same_table(*md::_load_series_cache(cfg, dir), small);
}

namespace {

// Distinct exit codes well away from 0 and 1, so a child that ends in any other way is not
// mistaken for one of these outcomes.
constexpr int kStopped = 10;
constexpr int kFinished = 11;
constexpr int kFailed = 12;

struct SaveEnd {
  int status;        // kStopped, kFinished or kFailed
  // Empty when the save finished, since the child then writes nothing to the pipe.
  std::string step;  // the last step the save finished before it was stopped
};

// Runs a real save in a child process that dies (no clean-up, no destructors) right after
// the save's `stop_at`-th step, as a crash or a kill would leave it.
SaveEnd interrupted_save(const Frame& table, const md::SentimentConfig& cfg, const fs::path& dir, int stop_at) {
  int channel[2];
  // The pipe carries the name of the step at which the child stopped.
  if (::pipe(channel) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    // Kept in statics so the hook lambda can reach them without captures.
    static int remaining;
    static int out;
    remaining = stop_at;
    out = channel[1];
    // The save calls this hook after each step with the step's name.
    md::_series_cache_save_hook = [](std::string_view step) {
      // Lets stop_at calls pass, then stops at the next one. With stop_at 0 the child stops after
      // the first step; with 2 it passes two steps and stops after the third.
      if (remaining-- > 0) return;
      // Writes the step name so the parent can tell whether the save got as far as publishing.
      [[maybe_unused]] const auto n = ::write(out, step.data(), step.size());
      ::_exit(kStopped);
    };
    try {
      md::_save_series_cache(table, cfg, dir);
    } catch (...) {
      ::_exit(kFailed);
    }
    ::_exit(kFinished);
  }
  ::close(channel[1]);
  std::string step;
  char buffer[64];
  // Reads until end-of-file, collecting the step name in as many pieces as read returns.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) step.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, which matches none of the three codes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, step};
}

}  // namespace

TEST_F(MoodData, AnInterruptedSaveLeavesThePreviousOrTheNewCache) {
  const md::SentimentConfig cfg;
  const Frame previous = thermometer_like(12);
  const Frame next = thermometer_like(40, 1.0);
  const Frame third = thermometer_like(7, 2.0);
  const std::string stem = "series_cache_" + md::_get_config_hash(cfg);
  // Runs once over an existing cache and once with none, stopping the save one step later on each
  // pass until it finishes.
  for (const bool had_cache : {true, false}) {
    bool published = false;
    int stops = 0;
    for (int stop_at = 0;; ++stop_at) {
      SCOPED_TRACE(std::string(had_cache ? "over a cache" : "first save") + ", stop " + std::to_string(stop_at));
      // Each stop point gets its own folder so leftovers from one run cannot affect another.
      const fs::path dir = tmp.path() / ("run" + std::to_string(had_cache) + "-" + std::to_string(stop_at));
      if (had_cache) md::_save_series_cache(previous, cfg, dir);
      // Snapshot of the entries of a completed earlier save, for checking that the dead save
      // changed something.
      const std::set<std::string> clean = had_cache ? entry_names(dir) : std::set<std::string>{};

      const SaveEnd end = interrupted_save(next, cfg, dir, stop_at);
      ASSERT_NE(end.status, kFailed);
      // A save that runs to the end means every step has been tried.
      if (end.status == kFinished) break;
      ASSERT_EQ(end.status, kStopped);
      ++stops;
      // The new cache is visible from the publishing rename on, never before it.
      if (end.step == "published") published = true;
      const auto loaded = md::_load_series_cache(cfg, dir);
      if (published) {
        ASSERT_TRUE(loaded) << end.step;
        expect_same_table(*loaded, next);
      } else if (had_cache) {
        ASSERT_TRUE(loaded) << end.step;
        expect_same_table(*loaded, previous);
      } else {
        // Without an earlier cache and before publishing, the load must be a miss, never a partial
        // table.
        EXPECT_FALSE(loaded) << end.step;
      }
      // The dead save left something behind (its generation, or the replaced one).
      EXPECT_NE(entry_names(dir), clean) << end.step;

      // The next save publishes and clears every leftover of the key.
      md::_save_series_cache(third, cfg, dir);
      ASSERT_TRUE(md::_load_series_cache(cfg, dir));
      expect_same_table(*md::_load_series_cache(cfg, dir), third);
      // Reads the link so the expected entry names include the generation this save published.
      const fs::path generation = fs::read_symlink(dir / stem);
      EXPECT_EQ(entry_names(dir), (std::set<std::string>{stem, generation.string(), "." + stem + ".lock"}));
    }
    EXPECT_TRUE(published);
    EXPECT_GE(stops, 5);  // stopped after each step: directory, table, companion, link, rename, sync
  }
}

TEST_F(MoodData, CacheStoresOnlyATableInDateOrder) {
  // The snapshot reads a cached table by the order of its rows and the load checks nothing:
  // newest first, it would take the oldest day for the latest.
  const md::SentimentConfig cfg;
  const Frame table = thermometer_like(6);
  // Newest first: row 0 is 2024-01-08 and row 1 is 2024-01-05, the first pair out of order, which
  // the message names.
  const Frame newest_first = table.take(std::vector<std::size_t>{5, 4, 3, 2, 1, 0});
  // Repeats row 2, so rows 2 and 3 both carry 2024-01-03.
  const Frame repeated = table.take(std::vector<std::size_t>{0, 1, 2, 2, 3});
  const fs::path dir = tmp.path() / "c";
  EXPECT_EQ(message_of<velora::ValueError>([&] { md::_save_series_cache(newest_first, cfg, dir); }),
            "series: dates must ascend, but row 1 (2024-01-05) comes after row 0 (2024-01-08)");
  EXPECT_EQ(message_of<velora::ValueError>([&] { md::_save_series_cache(repeated, cfg, dir); }),
            "series: the date 2024-01-03 is repeated (rows 2 and 3); a day has one bar");
  EXPECT_FALSE(fs::exists(dir));  // refused before anything is written
  md::_save_series_cache(table, cfg, dir);
  const auto back = md::_load_series_cache(cfg, dir);
  ASSERT_TRUE(back);
  expect_same_table(*back, table);
}

TEST_F(MoodData, CacheDirectoryWithANulByteIsRefused) {
  const md::SentimentConfig cfg;
  // The string's explicit length of 10 keeps the NUL inside the path; system calls would stop at
  // "cache" and act on that shorter path.
  const fs::path bad = tmp.path() / std::string("cache\0more", 10);
  EXPECT_THROW(md::_save_series_cache(thermometer_like(3), cfg, bad), velora::ValueError);
  EXPECT_THROW(md::_load_series_cache(cfg, bad), velora::ValueError);
  EXPECT_THROW(md::_series_cache_files(cfg, bad), velora::ValueError);
  EXPECT_THROW(md::_is_series_cache_fresh(cfg, bad), velora::ValueError);
  EXPECT_THROW(md::_resolve_cache_dir(bad), velora::ValueError);
  // Every entry point checks the path first, so no folder appears at the prefix before the NUL.
  EXPECT_FALSE(fs::exists(tmp.path() / "cache"));  // nothing written at the prefix
}

TEST(MoodCacheBypass, OnlyTheConfiguredPoolOverTheDefaultSpan) {
  using Codes = std::optional<std::vector<std::string>>;
  struct Case {
    std::optional<std::string> start, end;
    Codes codes;
    bool applies;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt, std::nullopt, true},
           {"", "", std::nullopt, true},  // empty dates are the defaults
           {"2024-01-01", std::nullopt, std::nullopt, false},
           {std::nullopt, "2024-06-30", std::nullopt, false},
           {std::nullopt, std::nullopt, Codes{std::vector<std::string>{"510300"}}, false},
           {std::nullopt, std::nullopt, Codes{std::vector<std::string>{}}, false},
       }) {
    EXPECT_EQ(md::_series_cache_applies(c.start, c.end, c.codes), c.applies);
  }
}

// ---- validation -----------------------------------------------------------------------------

TEST(MoodValidate, MessagesInCheckOrder) {
  // Each case builds a table with several defects; the message expected is the one from the check
  // that runs first.
  struct Case {
    const char* what;
    std::function<Frame()> make;
    // Selects which exception type the case expects.
    bool runtime;  // RuntimeError, else ValueError
    std::string message;
  };
  // Each table also carries the defects of later checks: the first check must win.
  const std::vector<Case> cases = {
      {"no rows", [] { return good_bars().head(0); }, true, "ETF 510300 OHLCV 获取失败或为空 (qfeed-suite)"},
      {"no columns", [] { return Frame(Index(dates({"2024-01-02"}))); }, true,
       "ETF 510300 OHLCV 获取失败或为空 (qfeed-suite)"},
      {"missing columns",
       [] {
         // Lacks high and volume but also has a repeated date and a NaN in open; the missing
         // columns win and are listed in their required order.
         return frame_of(dates({"2024-01-02", "2024-01-02"}), {{"open", {1, kNaN}}, {"low", {1, 1}}, {"close", {0, 1}}});
       },
       false, "ETF 510300 缺少必需列 ['high', 'volume']"},
      {"row numbers",
       [] {
         Frame f = good_bars();
         // Row numbers instead of dates, plus a NaN close: the index check comes before the NaN
         // check.
         f.set_index(Index::range(3));
         f.values("close")[0] = kNaN;
         return f;
       },
       false, "ETF 510300 索引不是 DatetimeIndex,实际 RangeIndex"},
      {"missing in an extra column",
       [] {
         Frame f = good_bars();
         // The NaN in the extra amount column is reported although close at row 0 is -1: the NaN
         // check covers every column and runs before the value checks.
         f.set("amount", std::vector<double>{1, kNaN, 3});
         f.values("close")[0] = -1;
         return f;
       },
       false, "ETF 510300 含 NaN 值: amount, row 1 (2024-01-03)"},
      {"zero close",
       [] {
         Frame f = good_bars();
         // A zero close and a negative volume on the same row: close is checked first, and 0
         // prints as 0.0.
         f.values("close")[1] = 0;
         f.values("volume")[1] = -1;
         return f;
       },
       false, "ETF 510300 close 含非正值: row 1 (2024-01-03) has 0.0"},
      {"negative volume",
       [] {
         Frame f = good_bars();
         f.values("volume")[2] = -1;
         // The volume message wins over the repeated and unordered dates, so value checks come
         // before date checks.
         f.set_index(Index(dates({"2024-01-02", "2024-01-02", "2024-01-01"})));
         return f;
       },
       false, "ETF 510300 volume 含负值: row 2 (2024-01-01) has -1.0"},
      {"repeated date",
       [] {
         Frame f = good_bars();
         // Two adjacent rows with the same date are reported as a repetition, naming both rows.
         f.set_index(Index(dates({"2024-01-02", "2024-01-03", "2024-01-03"})));
         return f;
       },
       false, "ETF 510300: the date 2024-01-03 is repeated (rows 1 and 2); a day has one bar"},
      {"unordered dates",
       [] {
         Frame f = good_bars();
         f.set_index(Index(dates({"2024-01-03", "2024-01-02", "2024-01-04"})));
         return f;
       },
       false, "ETF 510300: dates must ascend, but row 1 (2024-01-02) comes after row 0 (2024-01-03)"},
      {"a date repeated out of order",
       [] {
         Frame f = good_bars();
         // Equal dates that are not adjacent are reported as an order fault at the first pair that
         // falls, row 2 after row 1.
         f.set_index(Index(dates({"2024-01-02", "2024-01-03", "2024-01-02"})));
         return f;
       },
       false, "ETF 510300: dates must ascend, but row 2 (2024-01-02) comes after row 1 (2024-01-03)"},
      // A missing date ahead of the others compares below every date: it must still be named.
      {"first row without a date",
       [] {
         Frame f = good_bars();
         // NaT sorts below every date, so an order check alone would pass this table; it is named
         // as missing.
         f.set_index(Index(std::vector<Timestamp>{velora::kNaT, parse_date("2024-01-03"), parse_date("2024-01-04")}));
         return f;
       },
       false, "ETF 510300: row 0 has no date"},
      {"a later row without a date",
       [] {
         Frame f = good_bars();
         // A missing last date is reported as missing, not as a fall from 2024-01-03.
         f.set_index(Index(std::vector<Timestamp>{parse_date("2024-01-02"), parse_date("2024-01-03"), velora::kNaT}));
         return f;
       },
       false, "ETF 510300: row 2 has no date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame f = c.make();
    if (c.runtime)
      EXPECT_EQ(message_of<velora::RuntimeError>([&] { md::_validate_ohlcv(f, "ETF 510300"); }), c.message);
    else
      EXPECT_EQ(message_of<velora::ValueError>([&] { md::_validate_ohlcv(f, "ETF 510300"); }), c.message);
  }
  // An absent frame gets the same fetch-failure message as an empty one.
  EXPECT_EQ(message_of<velora::RuntimeError>([] { md::_validate_ohlcv(std::optional<Frame>{}, "指数 SH"); }),
            "指数 SH OHLCV 获取失败或为空 (qfeed-suite)");
}

TEST(MoodValidate, PassesWhatItDoesNotJudge) {
  Frame f = good_bars();
  f.values("open")[0] = 0.0;    // open of 0
  f.values("high")[1] = 0.1;    // high below low
  f.values("volume")[1] = 0.0;  // zero volume
  f.set_index(Index(dates({"2024-01-06", "2024-01-07", "2024-01-08"})));  // a weekend
  // Open 0, high below low, zero volume and weekend dates all pass. Because the table is already
  // dated, the returned handle points at the caller's own frame rather than a copy.
  EXPECT_EQ(md::_validate_ohlcv(f, "ETF x").get(), &f);
}

// A table on row numbers with a date column is validated on that column's dates and comes back
// dated by its index; a refusal names the row as the caller counts it, with its date as written.
TEST(MoodValidate, ADateColumnIsReadAsTheIndex) {
  using velora::testing::DateText;
  const Frame on_dates = good_bars();
  // The dates are moved into a column named Date, written in a short form such as 2024/1/3, over a
  // row-number index.
  const Frame by_column = velora::testing::on_row_numbers(on_dates, "Date", DateText::Short);
  // Validation returns a table dated by its index, identical to the original.
  EXPECT_EQ(md::_validate_ohlcv(by_column, "ETF 510300")->to_csv(), on_dates.to_csv());

  Frame gap = by_column;
  gap.values("close")[1] = kNaN;
  EXPECT_EQ(message_of<velora::ValueError>([&] { md::_validate_ohlcv(gap, "ETF 510300"); }),
            "ETF 510300 含 NaN 值: close, row 1 (2024/1/3)");
  const Frame newest_first = by_column.take(std::vector<std::size_t>{2, 1, 0});
  // An order refusal names the column and shows the dates in ISO form.
  EXPECT_EQ(message_of<velora::ValueError>([&] { md::_validate_ohlcv(newest_first, "ETF 510300"); }),
            "ETF 510300 (column Date): dates must ascend, but row 1 (2024-01-03) comes after row 0 (2024-01-04)");
  // Without a date column, row numbers are no dates.
  Frame undated = on_dates;
  undated.set_index(velora::Index::range(3));
  EXPECT_EQ(message_of<velora::ValueError>([&] { md::_validate_ohlcv(undated, "ETF 510300"); }),
            "ETF 510300 索引不是 DatetimeIndex,实际 RangeIndex");
}

// ---- index bars -----------------------------------------------------------------------------

namespace {

// SH, SZ and ChiNext bars over five days; SZ lacks none unless told.
std::shared_ptr<qfeed::InMemoryProvider> index_provider() {
  auto p = std::make_shared<qfeed::InMemoryProvider>();
  const auto ds = dates({"2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07", "2024-03-08"});
  p->add_bars("sh.000001", bars_on(ds, 3000.0, 100.0));
  p->add_bars("sz.399001", bars_on(ds, 9000.0, 200.0));
  p->add_bars("sz.399006", bars_on(ds, 1800.0, 5.0));
  return p;
}

}  // namespace

TEST(MoodIndex, ShanghaiFormsCombineBothMarkets) {
  // Every spelling resolves to the SH index with combined market volume.
  for (const std::string name : {"sh", "all", "Sh_Sz", "SH"}) {
    SCOPED_TRACE(name);
    auto p = index_provider();
    qfeed::ScopedProvider scoped(p);
    const Frame f = md::load_index_ohlcv(name, {.start = "2024-03-01", .end = "2024-03-31"});
    ASSERT_EQ(f.rows(), 5u);
    EXPECT_DOUBLE_EQ(f.at(0, "close"), 3000.0);
    EXPECT_DOUBLE_EQ(f.at(0, "volume"), 300.0);  // 100 + 200
    // The last row: 104 + 204 = 308.
    EXPECT_DOUBLE_EQ(f.at(4, "volume"), 308.0);
    EXPECT_EQ(p->calls("sh.000001"), 1);  // the primary serves as the SH bars
    EXPECT_EQ(p->calls("sz.399001"), 1);
  }
  auto p = index_provider();
  qfeed::ScopedProvider scoped(p);
  const Frame member = md::load_index_ohlcv(md::MarketIndex::SH, {.start = "2024-03-01", .end = "2024-03-31"});
  // The enum form gives the same combination: row 2 has 102 + 202 = 304.
  EXPECT_DOUBLE_EQ(member.at(2, "volume"), 304.0);
}

TEST(MoodIndex, OtherPrimaryKeepsItsPricesAndTakesTheMarketVolume) {
  auto p = index_provider();
  qfeed::ScopedProvider scoped(p);
  // The range starts on 5 March, so row 0 is provider row 1: open 1800 + 1 - 0.5 = 1800.5 and
  // close 1801.
  const Frame f = md::load_index_ohlcv("cyb", {.start = "2024-03-05", .end = "2024-03-07"});
  ASSERT_EQ(f.rows(), 3u);
  EXPECT_DOUBLE_EQ(f.at(0, "open"), 1800.5);
  EXPECT_DOUBLE_EQ(f.at(0, "close"), 1801.0);
  EXPECT_DOUBLE_EQ(f.at(0, "volume"), 302.0);  // 101 + 201, ChiNext's own 6 discarded
  // One fetch each for the primary, SH and SZ; SH serves only as a volume source here.
  EXPECT_EQ(p->calls("sz.399006"), 1);
  EXPECT_EQ(p->calls("sh.000001"), 1);
  EXPECT_EQ(p->calls("sz.399001"), 1);
}

TEST(MoodIndex, WithoutCombiningOneCall) {
  auto p = index_provider();
  qfeed::ScopedProvider scoped(p);
  // Without combining, only SH is fetched, and its own volume of 100 stands. An empty end means
  // today.
  const Frame f = md::load_index_ohlcv("ALL", {.start = "2024-03-01", .end = "", .combine_market_volume = false});
  EXPECT_DOUBLE_EQ(f.at(0, "volume"), 100.0);
  EXPECT_EQ(p->calls("sh.000001"), 1);
  EXPECT_EQ(p->calls("sz.399001"), 0);
}

TEST(MoodIndex, DefaultDatesAreFixedStartAndToday) {
  auto p = std::make_shared<qfeed::InMemoryProvider>();
  p->add_bars("sh.000001", bars_on(dates({"2020-12-31", "2021-01-04", "2024-03-05", "2024-03-06"}), 10.0));
  qfeed::ScopedProvider scoped(p);
  velora::time::ScopedClock clock(parse_date("2024-03-05"));
  // An empty start means the fixed default start; the clock fixes today at 2024-03-05, so the 2020
  // bar and the 2024-03-06 bar fall outside.
  const Frame f = md::load_index_ohlcv("SH", {.start = "", .combine_market_volume = false});
  ASSERT_EQ(f.rows(), 2u);  // 2021-01-01 .. today
  EXPECT_EQ(f.index().label_text(0), "2021-01-04");
  EXPECT_EQ(f.index().label_text(1), "2024-03-05");
}

TEST(MoodIndex, Refusals) {
  {
    auto p = index_provider();
    // SZ has 11 March, which SH lacks, and lacks 6 March, which SH has; only the gap in the
    // primary's dates is refused.
    p->add_bars("sz.399001", bars_on(dates({"2024-03-04", "2024-03-05", "2024-03-07", "2024-03-08", "2024-03-11"}), 9000.0));
    qfeed::ScopedProvider scoped(p);
    // SZ lacks a primary date (SH has it); SZ's extra date is ignored, but the gap is not.
    EXPECT_EQ(message_of<velora::RuntimeError>([] { md::load_index_ohlcv("SH", {.start = "2024-03-01"}); }),
              "沪深两市成交额日期无法对齐，拒绝使用不完整的全市场成交额: 指数 SZ (sz.399001) lacks 1 of the 5 "
              "dates of 指数 SH (sh.000001), the first 2024-03-06 (指数 SZ runs 2024-03-04 to 2024-03-11, "
              "指数 SH 2024-03-04 to 2024-03-08)");
  }
  {
    auto p = index_provider();
    auto sz = bars_on(dates({"2024-03-04", "2024-03-05"}), 9000.0);
    // SZ's bars are validated before combining, so a NaN volume fails with a ValueError naming SZ,
    // even under the CYB primary.
    sz.volume[1] = kNaN;
    p->add_bars("sz.399001", sz);
    qfeed::ScopedProvider scoped(p);
    EXPECT_EQ(message_of<velora::ValueError>([] { md::load_index_ohlcv("CYB", {.start = "2024-03-01"}); }),
              "指数 SZ 含 NaN 值: volume, row 1 (2024-03-05)");
  }
  // An unknown name is refused before any fetch, and the message lists the accepted names.
  EXPECT_EQ(message_of<velora::ValueError>([] { md::load_index_ohlcv("xyz"); }),
            "未知大盘指数 'xyz', 可选: SH, SZ, CYB, KC50, KCZZ, HS300, ZZ500");
  {
    auto p = index_provider();
    // The provider's fetch error propagates unchanged instead of being wrapped.
    p->fail_next("sh.000001", 1, qfeed::InMemoryProvider::FailureKind::Fetch, "down");
    qfeed::ScopedProvider scoped(p);
    EXPECT_THROW(md::load_index_ohlcv("SH"), qfeed::QFeedFetchError);
  }
}

// The refusal keeps its fixed text first and says which market lacks which dates of the
// primary index, and where each runs.
TEST(MoodIndex, UnalignedMarketsAreNamedWithTheirDates) {
  // The fixed text always comes first; the details follow, one clause per lacking market.
  const std::string head = "沪深两市成交额日期无法对齐，拒绝使用不完整的全市场成交额: ";
  struct Case {
    const char* what;
    const char* primary;
    std::vector<std::pair<std::string, std::vector<Timestamp>>> replaced;  // symbol -> dates
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"both markets short of a third index's dates",
       "CYB",
       {{"sh.000001", dates({"2024-03-04", "2024-03-06", "2024-03-07", "2024-03-08"})},
        {"sz.399001", dates({"2024-03-04", "2024-03-05", "2024-03-06"})}},
       "指数 SH (sh.000001) lacks 1 of the 5 dates of 指数 CYB (sz.399006), the first 2024-03-05 (指数 SH runs "
       "2024-03-04 to 2024-03-08, 指数 CYB 2024-03-04 to 2024-03-08); 指数 SZ (sz.399001) lacks 2 of the 5 dates "
       "of 指数 CYB (sz.399006), the first 2024-03-07 (指数 SZ runs 2024-03-04 to 2024-03-06, 指数 CYB 2024-03-04 "
       "to 2024-03-08)"},
      {"Shanghai starting late under a Shenzhen primary",
       "SZ",
       {{"sh.000001", dates({"2024-03-06", "2024-03-07", "2024-03-08"})}},
       "指数 SH (sh.000001) lacks 2 of the 5 dates of 指数 SZ (sz.399001), the first 2024-03-04 (指数 SH runs "
       "2024-03-06 to 2024-03-08, 指数 SZ 2024-03-04 to 2024-03-08)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = index_provider();
    // Replaces the listed symbols' bars with dates that leave gaps.
    for (const auto& [symbol, ds] : c.replaced) p->add_bars(symbol, bars_on(ds, 100.0));
    qfeed::ScopedProvider scoped(p);
    EXPECT_EQ(message_of<velora::RuntimeError>(
                  [&] { md::load_index_ohlcv(c.primary, {.start = "2024-03-01", .end = "2024-03-31"}); }),
              head + c.detail);
  }
}

TEST(MoodEtf, LoadsAndValidates) {
  auto p = std::make_shared<qfeed::InMemoryProvider>();
  p->add_bars("510300", bars_on(dates({"2024-03-04", "2024-03-05"}), 3.5));
  qfeed::ScopedProvider scoped(p);
  EXPECT_EQ(md::load_etf_ohlcv("510300", {.start = "2024-01-01", .end = "2024-12-31"}).rows(), 2u);
  // No bars from 2025 on, so the result is empty and refused like a failed fetch.
  EXPECT_EQ(message_of<velora::RuntimeError>([] { md::load_etf_ohlcv("510300", {.start = "2025-01-01"}); }),
            "ETF 510300 OHLCV 获取失败或为空 (qfeed-suite)");
}

// ---- cross-section ----------------------------------------------------------------------------

namespace {

// An in-memory library that, for one code, hands out bars with a repeated date.
class RepeatedDateProvider : public qfeed::InMemoryProvider {
 public:
  // Passes the request through, then for code 512880 copies the first date over the second, so
  // validation sees a repeated date. The check uses the bare code, not the exchange form.
  qfeed::Bars daily_bars(const qfeed::Symbol& symbol, const qfeed::DateRange& range) override {
    qfeed::Bars b = InMemoryProvider::daily_bars(symbol, range);
    if (symbol.code == "512880" && b.size() >= 2) b.dates[1] = b.dates[0];
    return b;
  }
};

std::shared_ptr<RepeatedDateProvider> pool_provider() {
  auto p = std::make_shared<RepeatedDateProvider>();
  // Twenty weekdays: 25 to 29 December, 1 to 5 January, 8 to 12 January and 15 to 19 January; 1
  // January counts as a weekday here.
  const auto index_days = weekdays("2023-12-25", 20);  // Mon 2023-12-25 .. Fri 2024-01-19
  p->add_bars("sh.000001", bars_on(index_days, 3000.0, 100.0));
  p->add_bars("sz.399001", bars_on(index_days, 9000.0, 200.0));
  p->add_bars("510300", bars_on(weekdays("2023-12-25", 20), 3.0));   // old fund
  p->add_bars("159915", bars_on(weekdays("2024-01-08", 10), 2.0));   // listed later
  p->add_bars("510500", bars_on(dates({"2024-01-05"}), 5.0));        // one bar
  auto dirty = bars_on(weekdays("2023-12-25", 20), 1.0);
  dirty.close[3] = kNaN;
  p->add_bars("588000", dirty);                                      // fails validation
  p->add_bars("512880", bars_on(weekdays("2023-12-25", 20), 1.5));   // repeated date
  return p;
}

}  // namespace

TEST_F(MoodData, CrossSectionRecordsFailuresAndGoesOn) {
  auto p = pool_provider();
  // The first fetch of 512100 fails; the load fetches each code once, so the fund ends up failed
  // although it has bars.
  p->fail_next("512100", 1, qfeed::InMemoryProvider::FailureKind::Fetch, "qfeed: timeout 512100");
  p->add_bars("512100", bars_on(weekdays("2023-12-25", 3), 1.0));
  qfeed::ScopedProvider scoped(p);
  // Two funds survive, exactly meeting the lower bound of 2.
  const md::SentimentConfig cfg({.min_etf_per_day = 2, .data_start = "2023-12-01", .display_start = "2024-01-02"});
  const std::vector<std::string> codes = {"510300", "510500", "588000", "512100", "159915", "512880"};
  // No start is given, so the ETFs start at data_start.
  const md::CrossSection cs = md::load_cross_section(cfg, {.end = "2024-01-31", .codes = codes});

  EXPECT_EQ(cs.codes, (std::vector<std::string>{"510300", "159915"}));
  EXPECT_EQ(cs.requested_codes, codes);
  EXPECT_EQ(cs.names, (md::TextMap{{"510300", "510300"}, {"159915", "159915"}}));
  // Each failed fund keeps its own message: a single bar is too little, the NaN and repeated-date
  // refusals come from validation, and the timeout text comes from the provider.
  EXPECT_EQ(cs.failed_codes, (md::TextMap{{"510500", "数据不足 2 根日线"},
                                          {"588000", "ETF 588000 含 NaN 值: close, row 3 (2023-12-28)"},
                                          {"512100", "qfeed: timeout 512100"},
                                          {"512880", "ETF 512880: the date 2023-12-25 is repeated (rows 0 "
                                                     "and 1); a day has one bar"}}));
  // The index starts at display_start, the ETFs at data_start.
  EXPECT_EQ(cs.index_df.index().label_text(0), "2024-01-02");
  // display_start 2024-01-02 is index day 6 (25 December is day 0 and 1 January day 5), so the
  // volume is 106 + 206 = 100 + 200 + 2*6.
  EXPECT_DOUBLE_EQ(cs.index_df.at(0, "volume"), 100.0 + 200.0 + 2 * 6);
  // The ETF tables span all 20 weekdays from 25 December, starting before display_start.
  ASSERT_EQ(cs.close.rows(), 20u);
  EXPECT_EQ(cs.close.columns(), (std::vector<std::string>{"510300", "159915"}));
  EXPECT_EQ(cs.close.index().label_text(0), "2023-12-25");
  // The younger fund is empty before its listing; nothing is carried.
  EXPECT_TRUE(std::isnan(cs.close.at(9, "159915")));
  EXPECT_DOUBLE_EQ(cs.close.at(10, "159915"), 2.0);
  EXPECT_DOUBLE_EQ(cs.volume.at(19, "510300"), 1019.0);
  ASSERT_TRUE(cs.open);
  // Open is close - 0.5, so 2.0 - 0.5 = 1.5.
  EXPECT_DOUBLE_EQ(cs.open->at(10, "159915"), 1.5);
  // Row 0 of 510300 has close 3, so high is 4 and low is 2.
  EXPECT_DOUBLE_EQ(cs.high.at(0, "510300"), 4.0);
  EXPECT_DOUBLE_EQ(cs.low.at(0, "510300"), 2.0);
}

TEST_F(MoodData, CrossSectionMalformedAndRepeatedCodes) {
  auto p = pool_provider();
  qfeed::ScopedProvider scoped(p);
  const md::SentimentConfig cfg({.min_etf_per_day = 2});
  // Repeats collapse to their first occurrence, so the kept codes follow the first-seen order
  // 510300, 159915.
  const std::vector<std::string> codes = {"510300", "51030", "159915", "510300", "../x", "510500", "510500", "159915"};
  const md::CrossSection cs = md::load_cross_section(cfg, {.start = "2023-12-01", .end = "2024-01-31", .codes = codes});
  EXPECT_EQ(cs.codes, (std::vector<std::string>{"510300", "159915"}));
  EXPECT_EQ(cs.close.columns(), cs.codes);
  EXPECT_EQ(cs.open->columns(), cs.codes);
  EXPECT_EQ(cs.names, (md::TextMap{{"510300", "510300"}, {"159915", "159915"}}));
  EXPECT_EQ(cs.requested_codes, codes);
  // Codes the provider cannot map are recorded with its message, and a duplicated failing code is
  // recorded once.
  EXPECT_EQ(cs.failed_codes, (md::TextMap{{"51030", "qfeed: not a US ticker: '51030'"},
                                          {"../x", "qfeed: refused symbol '../x' (only letters, digits, '.', '_' and '-' are allowed)"},
                                          {"510500", "数据不足 2 根日线"}}));
  // Each fund is fetched once however often it is listed.
  EXPECT_EQ(p->calls("sh.510300"), 1);
  EXPECT_EQ(p->calls("sh.510500"), 1);

  // A fund listed three times is still one fund for the lower bound.
  EXPECT_EQ(message_of<velora::RuntimeError>([] {
              md::load_cross_section(md::SentimentConfig({.min_etf_per_day = 2}),
                                     {.start = "2023-12-01", .end = "2024-01-31",
                                      .codes = std::vector<std::string>{"510300", "510300", "510300", "51030"}});
            }),
            "有效 ETF 仅 1 只,低于最低要求 2; 失败 1 只");
  // A malformed date is no fund's defect: it still ends the load.
  EXPECT_THROW(md::load_cross_section(md::SentimentConfig({.min_etf_per_day = 1, .data_start = "2023/12/01"}),
                                      {.end = "2024-01-31", .codes = std::vector<std::string>{"510300"}}),
               qfeed::QFeedParamError);
}

TEST_F(MoodData, CrossSectionRefusals) {
  auto p = pool_provider();
  qfeed::ScopedProvider scoped(p);
  // An empty code list is refused with its own message.
  EXPECT_EQ(message_of<velora::RuntimeError>([] { md::load_cross_section(md::DEFAULT_CONFIG, {.codes = std::vector<std::string>{}}); }),
            "ETF 清单为空: None");
  // The default needs 30 funds; one loads and two fail, and the message gives both counts.
  EXPECT_EQ(message_of<velora::RuntimeError>([] {
              md::load_cross_section(md::DEFAULT_CONFIG, {.start = "2023-12-01", .end = "2024-01-31",
                                                          .codes = std::vector<std::string>{"510300", "510500", "588000"}});
            }),
            "有效 ETF 仅 1 只,低于最低要求 30; 失败 2 只");
  // An error of another kind ends the load.
  p->fail_next("159915", 1, qfeed::InMemoryProvider::FailureKind::Type, "bad kind");
  const md::SentimentConfig two({.min_etf_per_day = 1});
  EXPECT_THROW(md::load_cross_section(two, {.start = "2023-12-01", .end = "2024-01-31",
                                            .codes = std::vector<std::string>{"510300", "159915"}}),
               velora::TypeError);
  // A failing index ends the load although every ETF would load.
  p->fail_next("sz.399001", 1, qfeed::InMemoryProvider::FailureKind::Runtime, "sz down");
  // A failing index ends the load, since the combined volume needs it.
  EXPECT_THROW(md::load_cross_section(two, {.start = "2023-12-01", .end = "2024-01-31",
                                            .codes = std::vector<std::string>{"510300"}}),
               velora::RuntimeError);
  // Nothing loaded and no lower bound: nothing to join.
  const md::SentimentConfig none({.min_etf_per_day = 0});
  // With no lower bound and every fund failed, nothing is left to join, and the load fails with
  // ValueError.
  EXPECT_THROW(md::load_cross_section(none, {.start = "2023-12-01", .end = "2024-01-31",
                                             .codes = std::vector<std::string>{"510500"}}),
               velora::ValueError);
}

TEST_F(MoodData, CrossSectionFromTheConfiguredUniverseAndWeekly) {
  auto p = pool_provider();
  qfeed::ScopedProvider scoped(p);
  const fs::path file = tmp.path() / "pool.yaml";
  // With no code list given, the codes come from this YAML file named in the config.
  std::ofstream(file) << "etf:\n- '510300'\n- '159915'\n";
  // 2024-01-18 is a Thursday: the last week is still open and is left out.
  const md::SentimentConfig weekly({.freq = "W", .min_etf_per_day = 2, .universe_path = file.string()});
  const md::CrossSection cs = md::load_cross_section(weekly, {.start = "2023-12-25", .end = "2024-01-18"});
  EXPECT_EQ(cs.codes, (std::vector<std::string>{"510300", "159915"}));
  // Weeks end on 29 December, 5 January and 12 January; the week of 15 January is dropped, leaving
  // three rows.
  ASSERT_EQ(cs.close.rows(), 3u);
  EXPECT_EQ(cs.close.index().label_text(2), "2024-01-12");
  EXPECT_EQ(cs.index_df.rows(), 3u);
  // The fifth bar has close 3 + 4 = 7.
  EXPECT_DOUBLE_EQ(cs.close.at(0, "510300"), 7.0);  // Friday 2023-12-29, fifth bar
}

// ---- universe list ----------------------------------------------------------------------------

TEST(MoodUniverse, FetchFiltersAndSorts) {
  auto p = std::make_shared<qfeed::InMemoryProvider>();
  // The input list is in no particular order, and the scales are in the same unit as the threshold
  // passed below.
  p->set_etf_list({
      {"588000", "科创50ETF", 900.0},
      {"513180", "恒生科技指数ETF", 300.0},
      {"159920", "恒生ETF", 100.0},
      {"159501", "恒生A股ETF", 50.0},
      {"513500", "沪深300ETF", 90.0},  // excluded by prefix whatever the name
      {"510300", "沪深300ETF", 1500.0},
      {"159612", "标普中国A股大盘红利ETF", 30.0},
      {"159655", "标普500ETF", 30.0},
      {"511010", "国债ETF", 80.0},
      {"159972", "5年地债ETF", 40.0},
      {"159937", "博时黄金ETF", 40.0},
      {"510900", "H股QDII", 40.0},
      {"159915", "创业板ETF", 10.0},  // below the scale
  });
  qfeed::ScopedProvider scoped(p);
  const auto got = md::fetch_etf_universe(20.0);
  std::vector<std::string> codes;
  for (const auto& e : got) codes.push_back(e.code);
  // The survivors come back sorted by code: 159915 is below the scale of 20, 513500 is excluded by
  // its prefix, and the other dropped entries are removed by the filter.
  EXPECT_EQ(codes, (std::vector<std::string>{"159501", "159612", "510300", "588000"}));
  EXPECT_EQ(got[2].name, "沪深300ETF");
  EXPECT_DOUBLE_EQ(got[2].scale_yi, 1500.0);

  p->set_etf_list({});
  // An empty list yields an empty result with the default scale, not an error.
  EXPECT_TRUE(md::fetch_etf_universe().empty());
}

TEST_F(MoodData, UniverseFileRoundTrip) {
  const fs::path file = tmp.path() / "etf.yaml";
  // The fixed clock sets the generation time written in the header.
  velora::time::ScopedClock clock(parse_date("2025-11-17") + std::chrono::hours(16) + std::chrono::minutes(5));
  // Scales print with two decimals, so 0.005 becomes 0.01.
  md::write_etf_universe_yaml(file, {{"510300", "沪深300ETF", 1234.5}, {"159915", "创业板ETF", 0.005}});
  EXPECT_EQ(read_text(file),
            "# A股情绪温度计 ETF 清单 (Sentiment Thermometer universe)\n"
            "# 来源: qfeed-suite get_filtered_etfs + A股权益过滤 (不含跨境/港股/债券/货币/商品)\n"
            "# 生成时间: 2025-11-17 16:05:00  共 2 只\n"
            "etf:\n"
            "- '510300'  # 沪深300ETF 市值:1234.50亿\n"
            "- '159915'  # 创业板ETF 市值:0.01亿\n");
  const auto loaded = md::load_etf_universe(file);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].code, "510300");
  // Names live only in comments, so the loaded entries carry codes and empty names.
  EXPECT_EQ(loaded[0].name, "");
  EXPECT_EQ(loaded[1].code, "159915");

  // An empty universe: four lines, and the document's list is empty.
  md::write_etf_universe_yaml(file, {});
  const std::string empty = read_text(file);
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 4);
  EXPECT_NE(empty.find("共 0 只\netf:\n"), std::string::npos);
  // "etf:" with no items parses as null, not as an empty list.
  EXPECT_TRUE(velora::yaml::load(empty)["etf"].is_null());
}

TEST_F(MoodData, UniverseNamesCannotAddLinesAndCodesAreChecked) {
  const fs::path file = tmp.path() / "etf.yaml";
  md::write_etf_universe_yaml(
      file, {{"510300", "沪深300ETF\n- '600000'  # injected\r\x01\xc2\x85\xe2\x80\xa8 end", 1.0}, {"159915", "ok\xff", 2.0}});
  const std::string text = read_text(file);
  // Six newlines, three header lines, "etf:" and one per entry, prove the names added no lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  // The line-breaking and control characters are dropped, leaving the pieces of the name joined on
  // one comment line.
  EXPECT_NE(text.find("- '510300'  # 沪深300ETF- '600000'  # injected end 市值:1.00亿\n"), std::string::npos);
  // The invalid byte becomes U+FFFD.
  EXPECT_NE(text.find("# ok\xef\xbf\xbd 市值:2.00亿"), std::string::npos);
  const auto loaded = md::load_etf_universe(file);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].code, "159915");

  // A bad code is refused before the file is opened: the old file stays.
  for (const std::string bad : {"510300'\nevil", "", "51 03", "a/b"}) {
    EXPECT_THROW(md::write_etf_universe_yaml(file, {{"510500", "x", 1.0}, {bad, "y", 1.0}}), velora::ValueError) << bad;
  }
  EXPECT_EQ(read_text(file), text);
  // A NUL would cut the path short at the existing file: refused, the file stays.
  const fs::path trick = file.native() + std::string("\0.new", 5);
  EXPECT_THROW(md::write_etf_universe_yaml(trick, {{"510500", "x", 1.0}}), velora::ValueError);
  EXPECT_EQ(read_text(file), text);
  // A missing parent folder raises FileNotFoundError; no folder is created.
  EXPECT_THROW(md::write_etf_universe_yaml(tmp.path() / "missing" / "etf.yaml", {}), velora::FileNotFoundError);
}

namespace {

// The repository root of the fixture, an online "cn" universe, and a working directory
// without data/ (the universe loader also looks for its fallback files there).
class MoodUniverseLoad : public MoodData {
 protected:
  // Sets the repository root to the fixture data, makes the "cn" profile hold two codes and moves
  // into the temporary folder.
  void SetUp() override {
    velora::universe_loader::set_repo_root(velora::testing::data_path("mood/repo"));
    provider->set_profile("cn", "etf:\n- '512100'\n- '510050'\n");
    old_cwd = fs::current_path();
    fs::current_path(tmp.path());
  }
  // Restores the working directory and clears the repository root, both process-wide, so later
  // tests are not affected.
  void TearDown() override {
    fs::current_path(old_cwd);
    velora::universe_loader::set_repo_root({});
  }

  static std::vector<std::string> codes_of(const std::vector<md::UniverseEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.code);
    return out;
  }

  // Declared before scoped, since members initialise in declaration order and scoped takes this
  // provider.
  std::shared_ptr<qfeed::InMemoryProvider> provider = std::make_shared<qfeed::InMemoryProvider>();
  qfeed::ScopedProvider scoped{provider};
  fs::path old_cwd;
};

}  // namespace

TEST_F(MoodUniverseLoad, LookupOrder) {
  const std::vector<std::string> builtin = {"510300", "159915", "512880"};
  const std::vector<std::string> online = {"512100", "510050"};
  // The builtin universe is data/etf.yaml under the resolved repository root.
  EXPECT_EQ(md::get_builtin_etf_universe_path(),
            fs::weakly_canonical(velora::testing::data_path("mood/repo")) / "data" / "etf.yaml");
  // The file name is found in the package data (the repository root holds no etf.yaml).
  EXPECT_EQ(codes_of(md::load_etf_universe(fs::path("etf.yaml"))), builtin);
  // A path whose folders do not exist still falls back to the builtin file by its name.
  EXPECT_EQ(codes_of(md::load_etf_universe(fs::path("somewhere/else/etf.yaml"), 0)), builtin);
  // In the product home.
  fs::create_directories(tmp.path() / "vx");
  // A bare YAML list without the etf key is accepted; the padded copy of 588000 is trimmed and
  // then dropped as a duplicate.
  std::ofstream(tmp.path() / "vx" / "mine.yaml") << "- '588000'\n- ' 588000 '\n- '512880'\n";
  EXPECT_EQ(codes_of(md::load_etf_universe(fs::path("mine.yaml"))), (std::vector<std::string>{"588000", "512880"}));
  // "~" is the user's home.
  fs::create_directories(tmp.path() / "user");
  std::ofstream(tmp.path() / "user" / "u.yaml") << "etf: ['159915']\n";
  // "~" expands to HOME, which the fixture set to tmp/user.
  EXPECT_EQ(codes_of(md::load_etf_universe(fs::path("~/u.yaml"))), (std::vector<std::string>{"159915"}));
  // No path: the online "cn" universe.
  EXPECT_EQ(codes_of(md::load_etf_universe()), online);
  // Relative to the repository root.
  fs::create_directories(tmp.path() / "root" / "pools");
  std::ofstream(tmp.path() / "root" / "pools" / "p.yaml") << "etf: ['510500']\n";
  // A relative path that matches nothing earlier is found under the repository root.
  velora::universe_loader::set_repo_root(tmp.path() / "root");
  EXPECT_EQ(codes_of(md::load_etf_universe(fs::path("pools/p.yaml"))), (std::vector<std::string>{"510500"}));
}

TEST_F(MoodUniverseLoad, MissingOrEmptyFilesFallBackToTheOnlineUniverse) {
  const std::vector<std::string> online = {"512100", "510050"};
  // A missing file, an empty file and an empty list all fall back to the online universe instead
  // of failing.
  EXPECT_EQ(codes_of(md::load_etf_universe(tmp.path() / "nowhere.yaml")), online);
  std::ofstream(tmp.path() / "empty.yaml") << "";
  EXPECT_EQ(codes_of(md::load_etf_universe(tmp.path() / "empty.yaml")), online);
  std::ofstream(tmp.path() / "nolist.yaml") << "etf: []\n";
  EXPECT_EQ(codes_of(md::load_etf_universe(tmp.path() / "nolist.yaml")), online);
  // A universe name is handed to the loader.
  provider->set_profile("us", "etf: ['SPY']\n");
  // A bare name with no matching file is treated as a profile name.
  EXPECT_EQ(codes_of(md::load_etf_universe(fs::path("us"))), (std::vector<std::string>{"SPY"}));
}

TEST_F(MoodUniverseLoad, Errors) {
  const fs::path broken = velora::testing::data_path("mood/broken.yaml");
  // A file that exists but cannot be parsed is an error, not a fallback; the message names the
  // file.
  const std::string message = message_of<velora::RuntimeError>([&] { md::load_etf_universe(broken); });
  EXPECT_TRUE(message.starts_with("读取指定的 ETF 清单文件失败 (" + broken.string() + "): ")) << message;
  try {
    md::load_etf_universe(broken);
  } catch (const velora::RuntimeError& e) {
    // The parse error travels as the nested cause.
    EXPECT_THROW(std::rethrow_if_nested(e), velora::ValueError);  // the parse error as cause
  }

  // Several failures are queued so the online profile fetch fails.
  provider->fail_next_profiles(10, qfeed::InMemoryProvider::FailureKind::Fetch, "offline");
  const std::string offline = message_of<velora::RuntimeError>([] { md::load_etf_universe(); });
  EXPECT_TRUE(offline.starts_with("在线获取 A 股权益 ETF 清单失败: 在线获取 ETF 配置 [cn]")) << offline;

  auto empty = std::make_shared<qfeed::InMemoryProvider>();
  empty->set_profile("cn", "etf: []\n");
  qfeed::ScopedProvider scoped_empty(empty);
  // An empty online list with no usable local file gets its own message.
  EXPECT_EQ(message_of<velora::RuntimeError>([] { md::load_etf_universe(); }),
            "未获取到任何有效的 A 股权益 ETF 清单（未提供有效本地文件且在线获取为空）");
}

// ---- weekly resampling ----------------------------------------------------------------------

namespace {

// Two weeks of daily bars, 2024-03-25 .. 2024-04-04; Friday 2024-03-29 is a holiday.
md::CrossSection two_weeks() {
  // Week one runs Monday 25 to Thursday 28 March, with Friday a holiday; week two runs Monday 1 to
  // Thursday 4 April.
  const auto ds = dates({"2024-03-25", "2024-03-26", "2024-03-27", "2024-03-28", "2024-04-01", "2024-04-02",
                         "2024-04-03", "2024-04-04"});
  const Frame index_df = frame_of(ds, {{"open", {1, 2, 3, 4, 5, 6, 7, 8}},
                                       {"high", {10, 20, 30, 40, 50, 60, 70, 80}},
                                       {"low", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}},
                                       {"close", {1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5}},
                                       {"volume", {1, 1, 1, 1, 2, 2, 2, 2}},
                                       {"amount", {9, 9, 9, 9, 9, 9, 9, 9}}});
  // "A" trades every day; "B" stops on Wednesday of the first week and is absent in the second.
  const Frame close = frame_of(ds, {{"A", {1, 2, 3, 4, 5, 6, 7, 8}}, {"B", {10, 11, 12, kNaN, kNaN, kNaN, kNaN, kNaN}}});
  const Frame volume = frame_of(ds, {{"A", {1, 1, 1, 1, 1, 1, 1, 1}}, {"B", {5, 5, 5, kNaN, kNaN, kNaN, kNaN, kNaN}}});
  // high and low reuse close, open is close as well, and failed_codes holds C, so the resampler
  // must carry those records through.
  return md::CrossSection(index_df, close, close, close, volume, {"A", "B"}, {{"A", "A"}, {"B", "B"}}, {"A", "B", "C"},
                          {{"C", "gone"}}, close);
}

}  // namespace

TEST(MoodWeekly, MissingFridayAndOpenLastWeek) {
  const md::CrossSection daily = two_weeks();
  // The second argument keeps the unfinished last week.
  const md::CrossSection all = md::resample_cross_section_to_weekly(daily, true);
  ASSERT_EQ(all.index_df.rows(), 2u);
  // The holiday week is labelled with its Thursday.
  EXPECT_EQ(all.index_df.index().label_text(0), "2024-03-28");
  EXPECT_EQ(all.index_df.index().label_text(1), "2024-04-04");
  // Only the five OHLCV columns remain; amount is dropped.
  EXPECT_EQ(all.index_df.columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume"}));
  // Week one: open is the first 1, high the largest 40, low the smallest 0.1 and close the last
  // 4.5; volume in week two sums 2*4 = 8.
  EXPECT_DOUBLE_EQ(all.index_df.at(0, "open"), 1);
  EXPECT_DOUBLE_EQ(all.index_df.at(0, "high"), 40);
  EXPECT_DOUBLE_EQ(all.index_df.at(0, "low"), 0.1);
  EXPECT_DOUBLE_EQ(all.index_df.at(0, "close"), 4.5);
  EXPECT_DOUBLE_EQ(all.index_df.at(1, "volume"), 8);
  // B's last bar of the first week is Wednesday's; the row carries the table's Thursday.
  EXPECT_DOUBLE_EQ(all.close.at(0, "B"), 12);
  EXPECT_EQ(all.close.index().label_text(0), "2024-03-28");
  // A week without bars: empty prices, zero volume.
  EXPECT_TRUE(std::isnan(all.close.at(1, "B")));
  EXPECT_TRUE(std::isnan(all.high.at(1, "B")));
  // Sums over an empty week give 0, while prices stay NaN.
  EXPECT_DOUBLE_EQ(all.volume.at(1, "B"), 0.0);
  ASSERT_TRUE(all.open);
  // A's week-two closes 5 to 8 serve as open, low and high, since all three tables are close:
  // first 5, smallest 5, largest 8.
  EXPECT_DOUBLE_EQ(all.open->at(1, "A"), 5);
  EXPECT_DOUBLE_EQ(all.low.at(1, "A"), 5);
  EXPECT_DOUBLE_EQ(all.high.at(1, "A"), 8);
  EXPECT_EQ(all.requested_codes, daily.requested_codes);
  EXPECT_EQ(all.failed_codes, daily.failed_codes);

  // Thursday is not Friday: the last week goes from every table.
  const md::CrossSection closed = md::resample_cross_section_to_weekly(daily);
  EXPECT_EQ(closed.index_df.rows(), 1u);
  EXPECT_EQ(closed.close.rows(), 1u);
  EXPECT_EQ(closed.volume.rows(), 1u);
  EXPECT_EQ(closed.open->rows(), 1u);
  EXPECT_EQ(closed.close.index().label_text(0), "2024-03-28");
}

TEST(MoodWeekly, FridayEndKeepsTheLastWeekAndEmptyTablesPassThrough) {
  md::CrossSection cs = two_weeks();
  // Move the index's last day to Friday 2024-04-05.
  auto ts = cs.index_df.index().timestamps();
  // Ends the index on Friday 5 April, which closes the last week.
  ts.back() = parse_date("2024-04-05");
  cs.index_df.set_index(Index(ts));
  // An open table present but with no rows comes back absent.
  cs.open = cs.open->head(0);
  const md::CrossSection w = md::resample_cross_section_to_weekly(cs);
  EXPECT_EQ(w.index_df.rows(), 2u);
  EXPECT_EQ(w.index_df.index().label_text(1), "2024-04-05");
  // The index's Friday keeps the week for every table, but each table labels it with its own last
  // date.
  EXPECT_EQ(w.close.index().label_text(1), "2024-04-04");  // each table keeps its own labels
  EXPECT_FALSE(w.open);  // present but empty: absent

  md::CrossSection no_close = two_weeks();
  no_close.close = no_close.close.head(0);
  // An empty close leaves the section unchanged, still daily with 8 index rows.
  EXPECT_EQ(md::resample_cross_section_to_weekly(no_close).index_df.rows(), 8u);  // unchanged
  md::CrossSection no_index = two_weeks();
  no_index.index_df = no_index.index_df.head(0);
  // An empty index likewise returns the section unchanged.
  EXPECT_EQ(md::resample_cross_section_to_weekly(no_index).close.rows(), 8u);
}

TEST(MoodWeekly, TableResampling) {
  // Sparse dates group by month, labelled with each month's last date.
  const Frame monthly = frame_of(dates({"2024-01-05", "2024-01-19", "2024-02-02", "2024-02-16", "2024-03-01", "2024-03-15"}),
                                 {{"v", {1, 2, 3, 4, 5, 6}}});
  const Frame m = md::_resample_df_to_weekly(monthly, velora::Agg::Sum);
  ASSERT_EQ(m.rows(), 3u);
  EXPECT_EQ(m.index().label_text(0), "2024-01-19");
  // March holds 5 + 6 = 11.
  EXPECT_DOUBLE_EQ(m.at(2, "v"), 11);
  // A reduction that sees every value of the period, missing ones included.
  const Frame daily = frame_of(dates({"2024-03-25", "2024-03-26", "2024-04-01"}), {{"v", {1, kNaN, 3}}});
  // The reduction sees missing values too: week one passes 1 and NaN, a count of 2.
  const Frame counted = md::_resample_df_to_weekly(daily, [](std::span<const double> xs) { return double(xs.size()); });
  EXPECT_DOUBLE_EQ(counted.at(0, "v"), 2);
  EXPECT_DOUBLE_EQ(counted.at(1, "v"), 1);
  // A per-column map naming an absent column raises KeyError.
  EXPECT_THROW(md::_resample_df_to_weekly(daily, {{"missing", velora::Agg::Last}}), velora::KeyError);
  // An empty table resamples to an empty table.
  EXPECT_EQ(md::_resample_df_to_weekly(daily.head(0), velora::Agg::Last).rows(), 0u);
}

// ---- dates ----------------------------------------------------------------------------------

namespace {

// The tables of a cross-section as text, for comparing answers.
std::string csv_of(const md::CrossSection& cs) {
  // Concatenates every table's CSV so one string comparison covers the whole section.
  std::string out = cs.index_df.to_csv() + cs.close.to_csv() + cs.high.to_csv() + cs.low.to_csv() + cs.volume.to_csv();
  // open is optional and is appended only when present.
  return cs.open ? out + cs.open->to_csv() : out;
}

qfeed::Bars as_bars(const Frame& f) {
  qfeed::Bars b;
  // Copies the five columns by name into the bar vectors.
  b.dates = f.index().timestamps();
  const std::vector<std::pair<const char*, std::vector<double>*>> columns = {
      {"open", &b.open}, {"high", &b.high}, {"low", &b.low}, {"close", &b.close}, {"volume", &b.volume}};
  for (const auto& [name, column] : columns) {
    const auto values = f.values(name);
    column->assign(values.begin(), values.end());
  }
  return b;
}

// An in-memory library that hands out the bars of some symbols exactly as given, in any order
// (the plain one refuses to hold bars out of order).
class AsGivenProvider : public qfeed::InMemoryProvider {
 public:
  void give(const std::string& symbol, qfeed::Bars bars) { given_[symbol] = std::move(bars); }
  // Returns a given symbol's bars whatever range is asked for; other symbols go to the base
  // provider.
  qfeed::Bars daily_bars(const qfeed::Symbol& symbol, const qfeed::DateRange& range) override {
    // Keys are the symbol's full text, such as "sh.510300".
    const auto it = given_.find(symbol.text());
    return it == given_.end() ? InMemoryProvider::daily_bars(symbol, range) : it->second;
  }

 private:
  std::map<std::string, qfeed::Bars> given_;
};

}  // namespace

// Every operation here that reads dated tables takes them ascending, one row a day, none
// without a date: it answers for the table in order or refuses the others (a gap is no fault).
TEST(MoodDates, ValidatorAndResamplersTakeAscendingDates) {
  const Frame bars = frame_of(weekdays("2024-03-25", 6), {{"open", {1, 2, 3, 4, 5, 6}},
                                                         {"high", {2, 3, 4, 5, 6, 7}},
                                                         {"low", {0.5, 1, 2, 3, 4, 5}},
                                                         {"close", {1.5, 2.5, 3.5, 4.5, 5.5, 6.5}},
                                                         {"volume", {10, 20, 30, 40, 50, 60}}});
  // Each check gets a table and a function that renders the result as CSV text, so refusals and
  // answers can be compared across the table's variants.
  velora::testing::expect_date_rule("_validate_ohlcv", bars,
                                    [](const Frame& t) { return md::_validate_ohlcv(t, "ETF 510300")->to_csv(); });

  const md::CrossSection daily = two_weeks();
  velora::testing::expect_date_rule("_resample_df_to_weekly, one aggregation", daily.index_df, [](const Frame& t) {
    return md::_resample_df_to_weekly(t, velora::Agg::Last).to_csv();
  });
  velora::testing::expect_date_rule("_resample_df_to_weekly, per column", daily.index_df, [](const Frame& t) {
    return md::_resample_df_to_weekly(t, {{"open", velora::Agg::First}, {"close", velora::Agg::Last}}).to_csv();
  });
  velora::testing::expect_date_rule("_resample_df_to_weekly, a reduction", daily.index_df, [](const Frame& t) {
    return md::_resample_df_to_weekly(t, [](std::span<const double> xs) { return xs.front() - xs.back(); }).to_csv();
  });

  // The cross-section with the faults in one of its tables at a time.
  const std::vector<std::pair<const char*, Frame md::CrossSection::*>> tables = {
      {"index_df", &md::CrossSection::index_df}, {"close", &md::CrossSection::close},
      {"high", &md::CrossSection::high},         {"low", &md::CrossSection::low},
      {"volume", &md::CrossSection::volume}};
  for (const auto& [name, member] : tables) {
    velora::testing::expect_date_rule(std::string("resample_cross_section_to_weekly, ") + name, daily.*member,
                                      [&, member = member](const Frame& t) {
                                        md::CrossSection cs = daily;
                                        cs.*member = t;
                                        return csv_of(md::resample_cross_section_to_weekly(cs, true));
                                      });
  }
  // open is checked with the default weekly mode, unlike the tables above.
  velora::testing::expect_date_rule("resample_cross_section_to_weekly, open", *daily.open, [&](const Frame& t) {
    md::CrossSection cs = daily;
    cs.open = t;
    return csv_of(md::resample_cross_section_to_weekly(cs));
  });
}

// The loaders refuse the library's bars out of order through the validator; the pool records
// such a fund as failed and goes on.
TEST(MoodDates, LoadersRefuseBarsOutOfOrder) {
  const auto ds = weekdays("2024-03-04", 5);
  const Frame in_order = frame_of(ds, {{"open", {1, 2, 3, 4, 5}},
                                       {"high", {2, 3, 4, 5, 6}},
                                       {"low", {0.5, 1, 2, 3, 4}},
                                       {"close", {1.5, 2.5, 3.5, 4.5, 5.5}},
                                       {"volume", {10, 20, 30, 40, 50}}});
  // Reversed, row 0 is 8 March and row 1 is 7 March.
  const Frame newest_first = in_order.take(std::vector<std::size_t>{4, 3, 2, 1, 0});
  // Rows 2 and 3 both carry 6 March.
  const Frame repeated = in_order.take(std::vector<std::size_t>{0, 1, 2, 2, 3, 4});
  const std::string reversed_text = ": dates must ascend, but row 1 (2024-03-07) comes after row 0 (2024-03-08)";
  const std::string repeated_text = ": the date 2024-03-06 is repeated (rows 2 and 3); a day has one bar";

  auto p = std::make_shared<AsGivenProvider>();
  // The primaries and 159915 get bars in order.
  for (const char* symbol : {"sh.000001", "sz.399006", "159915"}) p->add_bars(symbol, as_bars(in_order));
  // The loaders ask for 510300 as sh.510300 and for SZ as sz.399001, so these given bars are what
  // they receive.
  p->give("sh.510300", as_bars(newest_first));
  p->give("sz.399001", as_bars(repeated));
  qfeed::ScopedProvider scoped(p);
  EXPECT_EQ(message_of<velora::ValueError>([] { md::load_etf_ohlcv("510300", {.start = "2024-03-01"}); }),
            "ETF 510300" + reversed_text);
  // CYB needs SZ for the market volume, so SZ's repeated date stops the load.
  EXPECT_EQ(message_of<velora::ValueError>([] { md::load_index_ohlcv("CYB", {.start = "2024-03-01"}); }),
            "指数 SZ" + repeated_text);
  // Puts SZ in order so the cross-section's index loads.
  p->give("sz.399001", as_bars(in_order));
  const md::CrossSection cs = md::load_cross_section(
      md::SentimentConfig({.min_etf_per_day = 1}),
      {.start = "2024-03-01", .end = "2024-03-31", .codes = std::vector<std::string>{"510300", "159915"}});
  EXPECT_EQ(cs.codes, (std::vector<std::string>{"159915"}));
  // 510300's order fault is recorded against it, and the load goes on with 159915.
  EXPECT_EQ(cs.failed_codes, (md::TextMap{{"510300", "ETF 510300" + reversed_text}}));
}

// ---- real market data -----------------------------------------------------------------------

TEST_F(MoodData, SampleMarketDataLoadsWholeAndWeekly) {
  // Reads bars from the sample folder in the source tree instead of memory.
  qfeed::ScopedProvider folder(
      std::make_shared<qfeed::LocalFolderProvider>(velora::testing::source_path("data/sample")));
  const std::vector<std::string> codes = {"510300", "510500", "510050", "512100", "512880", "512800",
                                          "588000", "515220", "159915", "159949"};
  const md::SentimentConfig cfg({.min_etf_per_day = 10});
  const md::CrossSection cs = md::load_cross_section(cfg, {.start = "2024-01-02", .end = "2024-11-15", .codes = codes});
  EXPECT_EQ(cs.codes, codes);
  EXPECT_TRUE(cs.failed_codes.empty());
  ASSERT_GT(cs.index_df.rows(), 200u);
  EXPECT_EQ(cs.close.rows(), cs.index_df.rows());  // the funds trade on the exchange's days
  // The index volume is the two exchanges' volume, both counted in shares.
  const Frame sh = *qfeed::get_any_ohlc("sh.000001", "2024-01-02", "2024-11-15");
  const Frame sz = *qfeed::get_any_ohlc("sz.399001", "2024-01-02", "2024-11-15");
  // Checks the first and last rows, assuming the two fetches line up row for row with index_df.
  for (std::size_t i : {std::size_t{0}, cs.index_df.rows() - 1})
    EXPECT_DOUBLE_EQ(cs.index_df.at(i, "volume"), sh.at(i, "volume") + sz.at(i, "volume"));

  // Weekly: Friday 2024-11-15 closes the last week, so it stays; weeks end on their last
  // trading day (the National Day week of 2024 ends on Monday 2024-09-30).
  const md::CrossSection w = md::resample_cross_section_to_weekly(cs);
  EXPECT_EQ(w.index_df.index().label_text(w.index_df.rows() - 1), "2024-11-15");
  bool saw_holiday_week = false;
  for (std::size_t i = 0; i < w.close.rows(); ++i)
    saw_holiday_week |= w.close.index().label_text(i) == "2024-09-30";
  EXPECT_TRUE(saw_holiday_week);
  EXPECT_EQ(w.close.rows(), w.index_df.rows());

  // The Shenzhen index of the sample ends on 2024-11-18: a later span cannot be combined, and
  // the refusal says which index ends where.
  EXPECT_EQ(message_of<velora::RuntimeError>(
                [&] { md::load_cross_section(cfg, {.start = "2024-11-01", .end = "2024-11-29", .codes = codes}); }),
            "沪深两市成交额日期无法对齐，拒绝使用不完整的全市场成交额: 指数 SZ (sz.399001) lacks 9 of the 21 "
            "dates of 指数 SH (sh.000001), the first 2024-11-19 (指数 SZ runs 2024-11-01 to 2024-11-18, 指数 SH "
            "2024-11-01 to 2024-11-29)");
}

}  // namespace mood_data_test
