#pragma once
// IWYU pragma: private, include "velora/mood_data.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/mood_data.hpp" instead.
// The series cache's file layout and rules, shared by the module, the thermometer and their
// tests.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/mood_data.hpp"

namespace velora::mood_data {

// How long a cache file counts as fresh after it was written.
inline constexpr std::chrono::seconds SERIES_CACHE_MAX_AGE{28800};

// The text whose MD5 names a configuration's cache files: the 14 series-shaping fields
// freq, index, combine_market_volume, quantile_window, mom_fast_window, mom_slow_window,
// vol_window, pos_window, weights (pairs sorted by name), thresholds, ema_fast, ema_slow,
// smooth_span, allow_partial_week, written as the tuple literal
//   ('D', 'SH', True, 250, 5, 20, 20, 20, (('breadth', 0.35), ...), (20.0, ...), 12, 26, 1, False)
std::string _config_key_text(const SentimentConfig& config);
// The directory the cache helpers use: `cache_dir` ("~" expanded, absolute, links resolved;
// an empty path is the working directory) or get_sentiment_cache_dir(). A path holding a NUL
// byte is a ValueError, so every cache helper refuses one.
std::filesystem::path _resolve_cache_dir(const std::optional<std::filesystem::path>& cache_dir);

// The paths of one key. A save writes a new generation directory
// ".series_cache_<key>.<unique>" holding "series_cache_<key>.csv" (the table) and
// "series_cache_<key>.config.json" (the full configuration and the digest of the table),
// then publishes it by renaming the link "series_cache_<key>" onto it, so both files are
// read through the link. "series_cache_<key>.parquet" is never written here (no Parquet
// facility); a save removes it.
struct SeriesCacheFiles {
  std::filesystem::path parquet;
  std::filesystem::path csv;      // <dir>/series_cache_<key>/series_cache_<key>.csv
  std::filesystem::path config;   // <dir>/series_cache_<key>/series_cache_<key>.config.json
  std::filesystem::path current;  // <dir>/series_cache_<key>: the link to the live generation
};
SeriesCacheFiles _series_cache_files(const SentimentConfig& config,
                                     const std::optional<std::filesystem::path>& cache_dir = std::nullopt);

// For tests only: when set, a save calls it with the name of each step it has just finished,
// so a test can stop a save at every point. Null in normal use.
extern void (*_series_cache_save_hook)(std::string_view step);
// True when the configuration's table file exists and was written less than `max_age` ago
// (file modification time against the system clock).
bool _is_series_cache_fresh(const SentimentConfig& config,
                            const std::optional<std::filesystem::path>& cache_dir = std::nullopt,
                            std::chrono::seconds max_age = SERIES_CACHE_MAX_AGE);
// Whether a run may read or write the cache: only for the configured pool over the default
// span, i.e. when the caller gives no `codes` and no (non-empty) `start` or `end`. The file
// is keyed by the configuration alone, so any other run would read or replace rows of
// another pool or span.
bool _series_cache_applies(const std::optional<std::string>& start, const std::optional<std::string>& end,
                           const std::optional<std::vector<std::string>>& codes);

}  // namespace velora::mood_data
