#pragma once
// ETF universes: lists of fund codes held as small YAML documents. A category is taken from
// the data hub (qfeed::central_hub) first, with the repository's YAML file of the category
// as fallback; a caller may also name a local file.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/core/value.hpp"

namespace velora::universe_loader {

// The directory that holds the package directory (the one with data/etf/ in it), against
// which relative universe paths are resolved: the installed data beside the library, or the
// source tree it was built from; a host that keeps the data elsewhere (and tests) set it.
// Empty: back to the found one.
std::filesystem::path REPO_ROOT();
void set_repo_root(std::filesystem::path root);

// Alias (lower case) -> canonical category, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> CATEGORY_ALIAS_MAP = {{
    {"cn", "cn"},
    {"filter_cn", "cn"},
    {"fliter_cn", "cn"},
    {"a_share", "cn"},
    {"etf_cn", "cn"},
    {"etf", "cn"},
    {"us", "us"},
    {"etf_us", "us"},
    {"usa", "us"},
    {"overseas", "overseas"},
    {"qdii", "overseas"},
    {"etfs_overseas", "overseas"},
}};

// Canonical category -> its fallback file, relative to REPO_ROOT(), in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> LOCAL_FALLBACK_FILES = {{
    {"cn", "data/etf/fliter_cn.yaml"},
    {"us", "data/etf/us.yaml"},
    {"overseas", "data/etf/etfs_overseas.yaml"},
}};

struct LoadOptions {
  std::string default_category = "cn";  // the category when no source is given
  bool fallback_local = true;           // fall back to the category's local file
};

// The universe map of a source: none or blanks (the default category), a category or
// alias ("cn", "usa", "qdii"...; hub first, then the category's local file), or a path to a
// YAML file (read directly; when it is missing and its stem is an alias, that category
// as above). RuntimeError / FileNotFoundError when nothing can be had; errors reading a
// local file pass through.
Value load_etf_profile(std::optional<std::string_view> source = std::nullopt, const LoadOptions& options = {});

// The codes of a universe document or map as clean text, without empties or repeats, in
// first-seen order: the "etf" list when there is one, else every top-level list.
std::vector<std::string> extract_etf_symbols(const Value& config_data);

// A local universe file (as given, else under REPO_ROOT()): a map as it stands, any other
// document as {"etf": it} ({"etf": []} when empty). FileNotFoundError when not found.
Value load_local_etf_yaml(const std::filesystem::path& file_path);

// The category's universe from the hub: a map, or a list as {"etf": list}. Nothing when
// the hub has none or fails (a failure is logged as a warning).
std::optional<Value> fetch_online_etf_yaml(std::string_view category);

// The categories the hub offers, sorted; ["cn", "overseas", "us"] when it offers none or fails.
std::vector<std::string> get_available_etf_categories();

// The path of an existing regular file: the argument as it stands, else joined onto
// REPO_ROOT(). Nothing for directories and missing paths.
std::optional<std::filesystem::path> _resolve_repo_file(const std::filesystem::path& relative_or_abs_path);

}  // namespace velora::universe_loader
