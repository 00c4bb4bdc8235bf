/*
 * Turns a source text into an ETF universe document and pulls symbol codes out of one.
 * load_etf_profile picks a route: with no source it asks the hub for the default category; a bare
 * alias goes online under its canonical category; any other text is read as a local file, and if
 * that fails, its stem is tried as an alias. When online fetching fails, a category's local file
 * is used if the options allow it, found through _resolve_repo_file: the path as given, then under
 * the repository root. The root is process-wide state behind a mutex, so set_repo_root moves every
 * later relative lookup.
 */
#include "velora/universe_loader.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "qfeed/central_hub.hpp"
#include "velora/core/error.hpp"
#include "velora/core/log.hpp"
#include "velora/core/package_root.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/core/yaml.hpp"

namespace velora::universe_loader {
namespace fs = std::filesystem;

namespace {

// Function-local static, built on the first call, so every message of this file goes through one
// logger named for the loader.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = velora::log::get("velora.universe_loader");
  return instance;
}

// The folder holding data/: the installed one beside the library, else the source tree.
fs::path found_repo_root() { return package_root(); }

// Keeps the root and its lock together; the root starts as the discovered package root.
struct RootState {
  std::mutex mutex;
  fs::path root = found_repo_root();
};

// Function-local static: built on first use, with initialisation the language makes thread-safe.
RootState& root_state() {
  static RootState state;
  return state;
}


// Full Unicode lower case: a default category that no alias matches still reaches the hub
// and the error message lower-cased ("ÜS" as "üs").
std::string lower(std::string_view s) { return text::lower(s); }

// Exact comparison, so the caller must pass text that is already lower-cased. Tests show "usa"
// giving "us" and "qdii" giving "overseas".
std::optional<std::string> alias_category(std::string_view lowered) {
  for (const auto& [alias, category] : CATEGORY_ALIAS_MAP)
    if (alias == lowered) return std::string(category);
  return std::nullopt;
}

// Matches canonical category names only; a category with no entry (the tests use "hk") gets
// nullopt, so no fallback exists for it.
std::optional<std::string_view> fallback_file(std::string_view category) {
  for (const auto& [name, file] : LOCAL_FALLBACK_FILES)
    if (name == category) return file;
  return std::nullopt;
}

// The resolved fallback file of a category, when falling back is allowed and it exists.
std::optional<std::pair<std::string_view, fs::path>> usable_fallback(std::string_view category,
                                                                    bool fallback_local) {
  if (!fallback_local) return std::nullopt;
  auto file = fallback_file(category);
  if (!file) return std::nullopt;
  auto resolved = _resolve_repo_file(fs::path(*file));
  if (!resolved) return std::nullopt;
  return std::pair{*file, *resolved};
}

// Either separator, or a .yaml/.yml suffix in any case, marks the text as a path. Such text never
// takes the bare-alias route, even when its letters spell an alias: "CN.YML" counts as a path.
bool has_path_syntax(std::string_view clean) {
  if (clean.find('/') != std::string_view::npos || clean.find('\\') != std::string_view::npos) return true;
  const std::string low = lower(clean);
  return low.ends_with(".yaml") || low.ends_with(".yml");
}

// The file-name stem of a path text; a trailing separator does not hide the last name.
std::string stem_of(std::string_view clean) {
  // Only '/' is trimmed, and at least one character is kept. "data/cn/" becomes "data/cn", whose
  // stem is "cn".
  std::string text(clean);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text).stem().string();
}

// Quoted categories in table order for the not-found message; the tests expect "['cn', 'us',
// 'overseas']".
std::string category_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < LOCAL_FALLBACK_FILES.size(); ++i) {
    if (i) out += ", ";
    out += "'" + std::string(LOCAL_FALLBACK_FILES[i].first) + "'";
  }
  return out + "]";
}

// Text form of a code entry: text as it stands, a whole number in decimal.
std::string entry_text(const Value& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  return entry.dump();
}

}  // namespace

// Returns a copy taken under the lock, so a concurrent set_repo_root is never seen half-written.
fs::path REPO_ROOT() {
  auto& state = root_state();
  std::lock_guard lock(state.mutex);
  return state.root;
}

// An empty path restores the discovered root, which the test fixture relies on in TearDown.
void set_repo_root(fs::path root) {
  auto& state = root_state();
  std::lock_guard lock(state.mutex);
  state.root = root.empty() ? found_repo_root() : std::move(root);
}

std::optional<fs::path> _resolve_repo_file(const fs::path& relative_or_abs_path) {
  // The system calls stop at a NUL: "us.yaml\0x" would open us.yaml, a file not named.
  if (relative_or_abs_path.native().find('\0') != fs::path::string_type::npos) return std::nullopt;
  // Shared by both checks: a filesystem error makes is_regular_file false, so it reads as "not
  // found" rather than throwing. Directories are refused as well.
  std::error_code ec;
  if (fs::is_regular_file(relative_or_abs_path, ec)) return relative_or_abs_path;
  // Joining an absolute path replaces the root, so for absolute input this repeats the first
  // check.
  fs::path joined = REPO_ROOT() / relative_or_abs_path;
  if (fs::is_regular_file(joined, ec)) return joined;
  return std::nullopt;
}

// A document that is not a map is wrapped under "etf". An empty or null document becomes {"etf":
// []}. A truthy scalar is kept as it is: 510300 gives {"etf": 510300}. Parse errors from
// yaml::load_file propagate to the caller.
Value load_local_etf_yaml(const fs::path& file_path) {
  auto resolved = _resolve_repo_file(file_path);
  if (!resolved) throw FileNotFoundError("未找到本地 ETF 配置文件: " + file_path.string());
  Value document = yaml::load_file(*resolved);
  if (document.is_object()) return document;
  Value wrapped = Value::object();
  wrapped["etf"] = truthy(document) ? std::move(document) : Value::array();
  return wrapped;
}

// Only a map or a list counts as an answer; a list is wrapped under "etf". Empty text, scalars and
// null give nullopt with no log. Any exception from the hub or the parser is logged as a warning
// and also gives nullopt, so callers cannot tell the two apart.
std::optional<Value> fetch_online_etf_yaml(std::string_view category) {
  try {
    const std::string text = qfeed::central_hub::fetch_etf_profile(category);
    if (text.empty()) return std::nullopt;
    Value document = yaml::load(text);
    if (document.is_object()) return document;
    if (document.is_array()) {
      Value wrapped = Value::object();
      wrapped["etf"] = std::move(document);
      return wrapped;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    logger()->warn("通过 qfeed 拉取在线 ETF 配置 ({}) 失败: {}", category, e.what());
    return std::nullopt;
  }
}

Value load_etf_profile(std::optional<std::string_view> source, const LoadOptions& options) {
  // A missing source and a source of blanks only both become empty, which selects the
  // default-category route.
  const std::string clean = source ? std::string(text::strip(*source)) : std::string();

  if (clean.empty()) {
    // Lower-cased but not trimmed, so a default of " CN" reaches the hub as " cn".
    std::string target = lower(options.default_category);
    // A default that is not an alias is used unchanged, as in "hk".
    if (auto canonical = alias_category(target)) target = *canonical;
    // Any map counts as success, even an empty one.
    if (auto online = fetch_online_etf_yaml(target)) return std::move(*online);
    if (auto fallback = usable_fallback(target, options.fallback_local)) {
      logger()->info("未传入路径且在线获取 [{}] 失败，自动回退至本地兜底: {}", target, fallback->first);
      return load_local_etf_yaml(fallback->second);
    }
    throw RuntimeError("未传入路径，在线获取 ETF 配置 [" + target + "] 失败且无法回退到本地兜底");
  }

  const bool path_syntax = has_path_syntax(clean);
  const auto alias = alias_category(lower(clean));
  // An alias beats a file of the same name under the root: "etf" means the category even though a
  // file named "etf" exists there.
  if (alias && !path_syntax) {
    if (auto online = fetch_online_etf_yaml(*alias)) return std::move(*online);
    if (auto fallback = usable_fallback(*alias, options.fallback_local)) {
      logger()->info("在线获取分类 [{}] 失败，自动回退至本地文件: {}", *alias, fallback->first);
      return load_local_etf_yaml(fallback->second);
    }
    throw RuntimeError("在线获取 ETF 配置 [" + *alias + "] 失败且无法回退到本地有效配置");
  }

  // A file that exists is always read locally; its parse errors propagate and never lead to an
  // online attempt.
  if (auto resolved = _resolve_repo_file(fs::path(clean))) return load_local_etf_yaml(*resolved);

  // "elsewhere/ETFS_OVERSEAS.yml" has stem "ETFS_OVERSEAS", which lower-cases to an alias of
  // "overseas". This fallback writes no info message.
  if (auto stem_category = alias_category(lower(stem_of(clean)))) {
    if (auto online = fetch_online_etf_yaml(*stem_category)) return std::move(*online);
    if (auto fallback = usable_fallback(*stem_category, options.fallback_local))
      return load_local_etf_yaml(fallback->second);
  }
  // The message quotes the unstripped source, blanks included; *source is present because clean is
  // non-empty.
  throw FileNotFoundError("未找到指定的 ETF 配置文件或对应在线配置: '" + std::string(*source) +
                          "'。支持分类: " + category_list() + "。");
}

// Collects entries: a top-level list itself; otherwise a map's "etf" member if it is a list;
// otherwise every list-valued member, in the map's own order. Nested maps and scalars are ignored.
// Codes are then stripped, nulls and empties dropped, and duplicates removed, keeping the first
// seen.
std::vector<std::string> extract_etf_symbols(const Value& config_data) {
  std::vector<const Value*> entries;
  // Stores pointers into config_data, which are valid only for the length of this call.
  auto take_items = [&entries](const Value& list) {
    for (const auto& item : list) entries.push_back(&item);
  };
  // Falsy input (null, {}, [], "", false, 0) gives no codes.
  if (truthy(config_data)) {
    if (config_data.is_array()) {
      take_items(config_data);
    } else if (config_data.is_object()) {
      auto etf = config_data.find("etf");
      if (etf != config_data.end() && etf->is_array()) {
        take_items(*etf);
      } else {
        for (const auto& value : config_data)
          if (value.is_array()) take_items(value);
      }
    }
  }
  std::vector<std::string> codes;
  std::unordered_set<std::string> seen;
  for (const Value* entry : entries) {
    // Checked before entry_text, because dumping a null would give the text "null".
    if (entry->is_null()) continue;
    std::string code(text::strip(entry_text(*entry)));
    // insert().second is false for a repeat; 510300 and " 510300 " collide once stripped.
    if (code.empty() || !seen.insert(code).second) continue;
    codes.push_back(std::move(code));
  }
  return codes;
}

// The defaults are already in ascending order, like the hub's result after sorting.
std::vector<std::string> get_available_etf_categories() {
  static const std::vector<std::string> kDefault = {"cn", "overseas", "us"};
  try {
    const std::vector<Value> listed = qfeed::central_hub::list_etf_profiles();
    std::vector<std::string> collected;
    for (const auto& entry : listed) {
      // Entries that are not maps, or that have no "category" key, are skipped.
      if (!entry.is_object()) continue;
      auto it = entry.find("category");
      if (it != entry.end()) collected.push_back(entry_text(*it));
    }
    // An empty listing falls back to the defaults without logging anything.
    if (collected.empty()) return kDefault;
    std::sort(collected.begin(), collected.end());
    // Sorting then unique leaves each category once, in ascending order.
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    return collected;
  } catch (const std::exception& e) {
    // Logged at debug level, not warn, since the defaults stand in without loss.
    logger()->debug("从 qfeed.central_hub 获取配置分类列表失败，采用本地默认分类: {}", e.what());
    return kDefault;
  }
}

}  // namespace velora::universe_loader
