/*
 * Tests the universe loader against an in-memory hub that records requests, using a fixture
 * repository root. The fixture changes the working directory to an empty temporary folder and
 * points the root at the test data, so relative paths can only resolve under the fixture root;
 * TearDown restores both. Each fixture test installs a CountingProvider through ScopedProvider and
 * captures the loader's logger. Assertions can then check which categories the hub was asked for,
 * which messages were logged at each level, and which errors were raised with which text.
 */
#include "velora/universe_loader.hpp"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "qfeed/in_memory_provider.hpp"
#include "qfeed/local_folder_provider.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/log.hpp"
#include "velora/core/value.hpp"
#include "velora/core/yaml.hpp"

namespace universe_loader_test {

namespace ul = velora::universe_loader;
namespace fs = std::filesystem;
using velora::Value;
using Failure = qfeed::InMemoryProvider::FailureKind;

namespace {

// Counts the hub's universe requests, so that a test can tell the hub was never asked.
class CountingProvider : public qfeed::InMemoryProvider {
 public:
  // Records the category before delegating, so requests that then fail are counted too, and tests
  // can compare the exact order of requests.
  std::string etf_profile(std::string_view category) override {
    ++profile_calls;
    asked.emplace_back(category);
    return InMemoryProvider::etf_profile(category);
  }
  std::atomic<int> profile_calls{0};
  std::vector<std::string> asked;
};

// Returns what() of an exception of type E. Any other exception propagates. A call that returns
// normally gives "<not raised>", so a missing throw shows up as a text mismatch.
template <class E>
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<not raised>";
}

const char* const kWarnPrefix = "通过 qfeed 拉取在线 ETF 配置 (";

class UniverseLoader : public ::testing::Test {
 protected:
  // Relative paths are tried against the working directory first: work from an empty one,
  // so that only the fixture root can answer.
  void SetUp() override {
    // Saved before the change so TearDown can go back to it.
    previous_cwd = fs::current_path();
    fs::current_path(cwd.path());
    // Overrides the process-wide root; every test below resolves relative paths under this folder.
    ul::set_repo_root(velora::testing::data_path("universe/repo"));
  }
  // Resets the root to the discovered one, then goes back to the old working directory.
  void TearDown() override {
    ul::set_repo_root({});
    fs::current_path(previous_cwd);
  }

  velora::testing::TempDir cwd;
  fs::path previous_cwd;

  // Members are built in declaration order: hub exists before scoped installs it, and the capture
  // covers the whole test.
  std::shared_ptr<CountingProvider> hub = std::make_shared<CountingProvider>();
  qfeed::ScopedProvider scoped{hub};
  velora::log::CaptureLog log{"velora.universe_loader"};

  // Returns the records of one level in the order they were logged.
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  bool warned() const { return !messages(spdlog::level::warn).empty(); }
};

// The cn fallback parsed directly; it is a map, so the loader must return it unwrapped.
Value cn_fallback() {
  return velora::yaml::load_file(velora::testing::data_path("universe/repo/data/etf/fliter_cn.yaml"));
}

}  // namespace

// Not a fixture test, so the root here is the discovered one; an override replaces it, and an
// empty path restores it.
TEST(UniverseLoaderRoot, FoundAtTheSourceTreeAndOverridable) {
  const fs::path found = ul::REPO_ROOT();
  EXPECT_EQ(found, fs::canonical(VELORA_SOURCE_DIR));
  EXPECT_TRUE(fs::is_directory(found / "velora"));
  ul::set_repo_root("/somewhere/else");
  EXPECT_EQ(ul::REPO_ROOT(), fs::path("/somewhere/else"));
  ul::set_repo_root({});
  EXPECT_EQ(ul::REPO_ROOT(), found);
}

// The stem route of load_etf_profile depends on this table rule to reach each category through its
// own file name.
TEST(UniverseLoaderTables, AliasesAndFallbacks) {
  // Every fallback file's stem is an alias of its own category.
  for (const auto& [category, file] : ul::LOCAL_FALLBACK_FILES) {
    const std::string stem = fs::path(file).stem().string();
    auto it = std::find_if(ul::CATEGORY_ALIAS_MAP.begin(), ul::CATEGORY_ALIAS_MAP.end(),
                           [&](const auto& entry) { return entry.first == stem; });
    ASSERT_NE(it, ul::CATEGORY_ALIAS_MAP.end()) << stem;
    EXPECT_EQ(it->second, category);
  }
}

TEST_F(UniverseLoader, ResolvesAsGivenThenUnderTheRoot) {
  const fs::path root = velora::testing::data_path("universe/repo");
  // The working directory is empty, so only the join with the root finds this file.
  EXPECT_EQ(ul::_resolve_repo_file("data/etf/us.yaml"), root / "data/etf/us.yaml");
  const fs::path absolute = root / "list_only.yaml";
  EXPECT_EQ(ul::_resolve_repo_file(absolute), absolute);  // found as given, returned as given
  EXPECT_EQ(ul::_resolve_repo_file("data/etf"), std::nullopt);  // a directory
  EXPECT_EQ(ul::_resolve_repo_file("data/etf/nothing.yaml"), std::nullopt);
  // The empty path and the root itself are not regular files, so both checks fail.
  EXPECT_EQ(ul::_resolve_repo_file(""), std::nullopt);
  // The explicit length 21 keeps the NUL inside the string, which must be refused.
  EXPECT_EQ(ul::_resolve_repo_file(std::string("data/etf/us.yaml\0.bak", 21)), std::nullopt);
}

TEST_F(UniverseLoader, LocalFilesAndTheirWrapping) {
  EXPECT_EQ(ul::load_local_etf_yaml("data/etf/fliter_cn.yaml"), cn_fallback());
  // A top-level list is wrapped under "etf".
  EXPECT_EQ(ul::load_local_etf_yaml("list_only.yaml"), Value::parse(R"({"etf": ["588000", "512480"]})"));
  EXPECT_EQ(ul::load_local_etf_yaml("empty.yaml"), Value::parse(R"({"etf": []})"));
  const Value scalar = ul::load_local_etf_yaml("scalar.yaml");
  // A scalar stays under "etf" unwrapped; extraction then finds no list and gives nothing.
  EXPECT_EQ(scalar, Value::parse(R"({"etf": 510300})"));
  EXPECT_TRUE(ul::extract_etf_symbols(scalar).empty());
  // A byte-order mark before a block mapping, or before a comment, changes nothing.
  for (const char* file : {"bom_block.yaml", "bom_comment.yaml"})
    EXPECT_EQ(ul::load_local_etf_yaml(file), Value::parse(R"({"etf": ["510300"]})")) << file;

  // The error quotes the path as given, with no normalisation.
  EXPECT_EQ(error_of<velora::FileNotFoundError>([] { ul::load_local_etf_yaml("data/etf/../etf/none.yaml"); }),
            "未找到本地 ETF 配置文件: data/etf/../etf/none.yaml");
  EXPECT_THROW(ul::load_local_etf_yaml("broken.yaml"), velora::ValueError);
}

TEST_F(UniverseLoader, OnlineDocuments) {
  hub->set_profile("cn", "etf:\n- '510300'\nextra: [1]\n");
  hub->set_profile("us", "- SPY\n- QQQ\n");
  hub->set_profile("overseas", "[]");
  // A map answer is returned whole, extra keys included.
  EXPECT_EQ(ul::fetch_online_etf_yaml("cn"), Value::parse(R"({"etf": ["510300"], "extra": [1]})"));
  EXPECT_EQ(ul::fetch_online_etf_yaml("us"), Value::parse(R"({"etf": ["SPY", "QQQ"]})"));
  // "[]" is still a list, so it counts as an answer and is wrapped.
  EXPECT_EQ(ul::fetch_online_etf_yaml("overseas"), Value::parse(R"({"etf": []})"));
  // Empty text and documents that are neither map nor list: nothing, and nothing logged.
  for (const char* text : {"", "510300", "~", "# only a comment\n"}) {
    hub->set_profile("cn", text);
    EXPECT_EQ(ul::fetch_online_etf_yaml("cn"), std::nullopt) << text;
  }
  EXPECT_TRUE(log.records().empty());

  // A failing hub, an unknown category and malformed YAML: nothing, with one warning each.
  hub->fail_next_profiles(1, Failure::Fetch, "hub down");
  EXPECT_EQ(ul::fetch_online_etf_yaml("us"), std::nullopt);
  // The hub has no "hk" profile, so the request fails with a warning.
  EXPECT_EQ(ul::fetch_online_etf_yaml("hk"), std::nullopt);
  hub->set_profile("cn", "etf: [510300\n");
  EXPECT_EQ(ul::fetch_online_etf_yaml("cn"), std::nullopt);
  const auto warnings = messages(spdlog::level::warn);
  // One warning for each of the three failures: hub down, unknown category, malformed YAML.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "通过 qfeed 拉取在线 ETF 配置 (us) 失败: hub down");
  EXPECT_TRUE(warnings[1].starts_with("通过 qfeed 拉取在线 ETF 配置 (hk) 失败: ")) << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with("通过 qfeed 拉取在线 ETF 配置 (cn) 失败: ")) << warnings[2];
}

TEST_F(UniverseLoader, NoSourceTakesTheDefaultCategoryOnline) {
  hub->set_profile("cn", "etf: ['588000']\n");
  hub->set_profile("us", "- SPY\n");
  // No argument means the default category "cn".
  EXPECT_EQ(ul::load_etf_profile(), Value::parse(R"({"etf": ["588000"]})"));
  EXPECT_EQ(ul::load_etf_profile(""), Value::parse(R"({"etf": ["588000"]})"));
  EXPECT_EQ(ul::load_etf_profile(" \t "), Value::parse(R"({"etf": ["588000"]})"));
  // "US" is lower-cased and "usa" maps through the alias table, so both reach "us".
  EXPECT_EQ(ul::load_etf_profile(std::nullopt, {.default_category = "US"}), Value::parse(R"({"etf": ["SPY"]})"));
  EXPECT_EQ(ul::load_etf_profile(std::nullopt, {.default_category = "usa"}), Value::parse(R"({"etf": ["SPY"]})"));
  // An empty map from the hub is a success: no fallback.
  hub->set_profile("cn", "{}");
  EXPECT_EQ(ul::load_etf_profile(), Value::object());
  // One request per load, in call order: six in all.
  EXPECT_EQ(hub->asked, (std::vector<std::string>{"cn", "cn", "cn", "us", "us", "cn"}));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(UniverseLoader, NoSourceFallsBackToTheLocalFile) {
  // An answer that is no universe: fallback with the info message, no warning.
  for (const char* answer : {"", "just text", "null"}) {
    log.clear();
    hub->set_profile("cn", answer);
    EXPECT_EQ(ul::load_etf_profile(), cn_fallback()) << answer;
    EXPECT_FALSE(warned());
    EXPECT_EQ(messages(spdlog::level::info),
              std::vector<std::string>{"未传入路径且在线获取 [cn] 失败，自动回退至本地兜底: data/etf/fliter_cn.yaml"});
  }
  // A failing hub: warning, then the same fallback.
  log.clear();
  hub->fail_next_profiles(1, Failure::Runtime, "timeout");
  // The local file's codes keep their blanks (" IWM "); only extraction strips them.
  EXPECT_EQ(ul::load_etf_profile(std::nullopt, {.default_category = "us"}),
            Value::parse(R"({"etf": ["SPY", "QQQ", " IWM "]})"));
  EXPECT_EQ(messages(spdlog::level::warn), std::vector<std::string>{"通过 qfeed 拉取在线 ETF 配置 (us) 失败: timeout"});
  EXPECT_EQ(messages(spdlog::level::info),
            std::vector<std::string>{"未传入路径且在线获取 [us] 失败，自动回退至本地兜底: data/etf/us.yaml"});
}

TEST_F(UniverseLoader, NoSourceWithoutUsableFallback) {
  // Fallback off; a category that has no fallback file; a default category with a leading
  // blank (lower-cased, not trimmed: no alias, refused by the hub).
  EXPECT_EQ(error_of<velora::RuntimeError>([] { ul::load_etf_profile(std::nullopt, {.fallback_local = false}); }),
            "未传入路径，在线获取 ETF 配置 [cn] 失败且无法回退到本地兜底");
  EXPECT_EQ(error_of<velora::RuntimeError>([] { ul::load_etf_profile(std::nullopt, {.default_category = "HK"}); }),
            "未传入路径，在线获取 ETF 配置 [hk] 失败且无法回退到本地兜底");
  // A source of blanks strips to empty, so the default-category route runs with " cn".
  EXPECT_EQ(error_of<velora::RuntimeError>([] { ul::load_etf_profile("  ", {.default_category = " CN"}); }),
            "未传入路径，在线获取 ETF 配置 [ cn] 失败且无法回退到本地兜底");
  // Lower case is Unicode lower case, beyond ASCII too.
  EXPECT_EQ(error_of<velora::RuntimeError>([] { ul::load_etf_profile(std::nullopt, {.default_category = "ÜS"}); }),
            "未传入路径，在线获取 ETF 配置 [üs] 失败且无法回退到本地兜底");
  // Each failing default still asks the hub exactly once before the error.
  EXPECT_EQ(hub->asked, (std::vector<std::string>{"cn", "hk", " cn", "üs"}));
  // The fallback file missing under the root.
  velora::testing::TempDir empty_root;
  // An empty root makes the cn fallback file unresolvable, so the default route fails.
  ul::set_repo_root(empty_root.path());
  EXPECT_THROW(ul::load_etf_profile(), velora::RuntimeError);
}

TEST_F(UniverseLoader, AliasSource) {
  hub->set_profile("us", "etf: [SPY]\n");
  // The source is stripped and lower-cased to "usa", then mapped to "us".
  EXPECT_EQ(ul::load_etf_profile(" UsA "), Value::parse(R"({"etf": ["SPY"]})"));
  // Hub failure: the category's file, with its info message.
  hub->fail_next_profiles(1, Failure::Fetch, "down");
  EXPECT_EQ(ul::load_etf_profile(" UsA "), Value::parse(R"({"etf": ["SPY", "QQQ", " IWM "]})"));
  EXPECT_EQ(messages(spdlog::level::info),
            std::vector<std::string>{"在线获取分类 [us] 失败，自动回退至本地文件: data/etf/us.yaml"});
  // "etf" is the category cn even though a file named "etf" stands under the root.
  ASSERT_TRUE(ul::_resolve_repo_file("etf"));
  // No cn profile is set yet, so this load falls back to the cn file.
  EXPECT_EQ(ul::load_etf_profile("etf"), cn_fallback());
  hub->set_profile("cn", "- '510050'\n");
  EXPECT_EQ(ul::load_etf_profile("etf"), Value::parse(R"({"etf": ["510050"]})"));
  // "QDII" maps to "overseas"; with no profile set, the overseas file answers.
  EXPECT_EQ(ul::load_etf_profile("QDII"), velora::yaml::load_file(velora::testing::data_path("universe/repo/data/etf/etfs_overseas.yaml")));
  EXPECT_EQ(hub->asked, (std::vector<std::string>{"us", "us", "cn", "cn", "overseas"}));

  hub->fail_next_profiles(1, Failure::Fetch, "down");
  // This source maps to cn; with fallback off the alias-route error names the category.
  EXPECT_EQ(error_of<velora::RuntimeError>([] { ul::load_etf_profile("filter_cn", {.fallback_local = false}); }),
            "在线获取 ETF 配置 [cn] 失败且无法回退到本地有效配置");
  velora::testing::TempDir empty_root;
  ul::set_repo_root(empty_root.path());
  // With the empty root, the overseas fallback file cannot be found.
  EXPECT_EQ(error_of<velora::RuntimeError>([] { ul::load_etf_profile("qdii"); }),
            "在线获取 ETF 配置 [overseas] 失败且无法回退到本地有效配置");
}

TEST_F(UniverseLoader, PathSourceIsReadDirectly) {
  hub->set_profile("us", "etf: [FROM_HUB]\n");
  // A path is read locally even though the hub holds a "us" profile.
  EXPECT_EQ(ul::load_etf_profile("data/etf/us.yaml"), Value::parse(R"({"etf": ["SPY", "QQQ", " IWM "]})"));
  EXPECT_EQ(ul::load_etf_profile(" list_only.yaml "), Value::parse(R"({"etf": ["588000", "512480"]})"));
  const fs::path absolute = velora::testing::data_path("universe/repo/empty.yaml");
  EXPECT_EQ(ul::load_etf_profile(absolute.string()), Value::parse(R"({"etf": []})"));
  // No path source may reach the hub.
  EXPECT_EQ(hub->profile_calls, 0);
  // A local file that cannot be parsed is an error, never a reason to go online.
  EXPECT_THROW(ul::load_etf_profile("broken.yaml"), velora::ValueError);
  EXPECT_EQ(hub->profile_calls, 0);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(UniverseLoader, MissingPathWithAKnownStem) {
  hub->set_profile("cn", "etf: ['510300']\n");
  // "cn.yaml" is path syntax and not found under the root, so its stem "cn" goes online.
  EXPECT_EQ(ul::load_etf_profile("cn.yaml"), Value::parse(R"({"etf": ["510300"]})"));
  // Hub failing: the category's file, without an info message.
  hub->fail_next_profiles(1, Failure::Fetch, "down");
  // Hub failure: the stem route falls back silently, leaving only the fetch warning.
  EXPECT_EQ(ul::load_etf_profile("cn.yaml"), cn_fallback());
  EXPECT_TRUE(messages(spdlog::level::info).empty());
  EXPECT_EQ(messages(spdlog::level::warn).size(), 1u);
  // Fallback off: the file-not-found error.
  hub->fail_next_profiles(1, Failure::Fetch, "down");
  // With no fallback the stem route gives up, and the not-found error lists the categories.
  EXPECT_EQ(error_of<velora::FileNotFoundError>([] { ul::load_etf_profile("us.yaml", {.fallback_local = false}); }),
            "未找到指定的 ETF 配置文件或对应在线配置: 'us.yaml'。支持分类: ['cn', 'us', 'overseas']。");
  // The stem of any path form counts, in any case.
  EXPECT_EQ(ul::load_etf_profile("elsewhere/ETFS_OVERSEAS.yml"),
            velora::yaml::load_file(velora::testing::data_path("universe/repo/data/etf/etfs_overseas.yaml")));
  EXPECT_EQ(hub->asked.back(), "overseas");
}

TEST_F(UniverseLoader, UnknownSourceIsNotFound) {
  for (const char* source : {"nothing/here.yaml", " no_such_universe ", "C:\\data\\x.txt"}) {
    // No file is found and no alias matches, even by stem; the message keeps the source
    // unstripped.
    EXPECT_EQ(error_of<velora::FileNotFoundError>([&] { ul::load_etf_profile(source); }),
              std::string("未找到指定的 ETF 配置文件或对应在线配置: '") + source + "'。支持分类: ['cn', 'us', 'overseas']。");
  }
  // With no alias matched, the hub is never asked.
  EXPECT_EQ(hub->profile_calls, 0);
}

TEST(UniverseLoaderExtract, CodesInFirstSeenOrder) {
  // 510300 and " 510300 " collide after stripping; null and "" are dropped.
  EXPECT_EQ(ul::extract_etf_symbols(Value::parse(R"([510300, " 510300 ", null, "", "588000"])")),
            (std::vector<std::string>{"510300", "588000"}));
  // "etf" holding a list: nothing else is read.
  EXPECT_EQ(ul::extract_etf_symbols(Value::parse(R"({"a": ["1"], "etf": ["2", "3"], "b": ["4"]})")),
            (std::vector<std::string>{"2", "3"}));
  // Without "etf" (or with "etf" that is no list): every list value in key order; scalars
  // and nested maps are skipped.
  EXPECT_EQ(ul::extract_etf_symbols(Value::parse(
                R"({"z": ["159915", "510300"], "note": "x", "nested": {"etf": ["9"]}, "a": ["510300", "513100"]})")),
            (std::vector<std::string>{"159915", "510300", "513100"}));
  // An "etf" that is a string is not a list, so other list members are read.
  EXPECT_EQ(ul::extract_etf_symbols(Value::parse(R"({"etf": "510300", "more": ["588000"]})")),
            std::vector<std::string>{"588000"});
  EXPECT_TRUE(ul::extract_etf_symbols(Value::parse(R"({"etf": 510300})")).empty());
  // Falsy values and bare scalars give no codes.
  for (const char* empty : {"null", "{}", "[]", "\"\"", "false", "0", "\"510300\"", "510300", "true", "1.5"})
    EXPECT_TRUE(ul::extract_etf_symbols(Value::parse(empty)).empty()) << empty;
  // Unicode blanks around a pasted code are trimmed too.
  EXPECT_EQ(ul::extract_etf_symbols(Value::parse("[\"\u3000512880\u00a0\"]")), std::vector<std::string>{"512880"});
}

TEST(UniverseLoaderExtract, YamlCodesKeepLeadingZeros) {
  // The unquoted 000300 keeps its leading zeros as a code, like the quoted '000905'.
  const Value doc = velora::yaml::load("etf:\n- 000300\n- 159915\n- '000905'\n- 510300\n");
  EXPECT_EQ(ul::extract_etf_symbols(doc), (std::vector<std::string>{"000300", "159915", "000905", "510300"}));
  EXPECT_EQ(ul::extract_etf_symbols(cn_fallback()), (std::vector<std::string>{"510300", "510500", "159915", "000300"}));
}

TEST_F(UniverseLoader, Categories) {
  hub->set_profile("us", "- SPY\n");
  hub->set_profile("cn", "- '510300'\n");
  hub->set_profile("us", "- QQQ\n");
  // Each category is listed once, in ascending order, however many times its profile was set.
  EXPECT_EQ(ul::get_available_etf_categories(), (std::vector<std::string>{"cn", "us"}));
  // A provider with no profiles lists nothing, so the defaults are returned with no log.
  qfeed::ScopedProvider empty(std::make_shared<qfeed::InMemoryProvider>());
  EXPECT_EQ(ul::get_available_etf_categories(), (std::vector<std::string>{"cn", "overseas", "us"}));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(UniverseLoader, CategoriesWhenTheHubFails) {
  hub->set_profile("cn", "- '510300'\n");
  // The forced failure also reaches the category listing.
  hub->fail_next_profiles(1, Failure::Fetch, "hub down");
  EXPECT_EQ(ul::get_available_etf_categories(), (std::vector<std::string>{"cn", "overseas", "us"}));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // The listing failure is logged once, at debug level.
  EXPECT_EQ(records[0].level, spdlog::level::debug);
  EXPECT_EQ(records[0].message, "从 qfeed.central_hub 获取配置分类列表失败，采用本地默认分类: hub down");
}

TEST_F(UniverseLoader, LocalFolderHubServesTheBundledUniverses) {
  // The bundled sample folder serves all three categories online.
  qfeed::ScopedProvider folder(std::make_shared<qfeed::LocalFolderProvider>(velora::testing::source_path("data/sample")));
  EXPECT_EQ(ul::get_available_etf_categories(), (std::vector<std::string>{"cn", "overseas", "us"}));
  const auto cn = ul::extract_etf_symbols(ul::load_etf_profile("cn"));
  ASSERT_FALSE(cn.empty());
  EXPECT_EQ(cn.front(), "510300");
  // Every cn code is six characters long.
  for (const auto& code : cn) EXPECT_EQ(code.size(), 6u) << code;
  EXPECT_EQ(ul::extract_etf_symbols(ul::load_etf_profile(std::nullopt, {.default_category = "usa"})).front(), "SPY");
  EXPECT_TRUE(log.records().empty());
  // A folder without universes: the hub fails and the repository's files take over.
  velora::testing::TempDir bare;
  // A folder with no universes fails the fetch, so "a_share" falls back to the cn file, with one
  // warning and one info message.
  qfeed::ScopedProvider none(std::make_shared<qfeed::LocalFolderProvider>(bare.path()));
  EXPECT_EQ(ul::load_etf_profile("a_share"), cn_fallback());
  EXPECT_EQ(messages(spdlog::level::warn).size(), 1u);
  EXPECT_EQ(messages(spdlog::level::info).size(), 1u);
}

}  // namespace universe_loader_test
