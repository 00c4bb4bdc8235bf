/*
 * Tests the pool parser, the retail-beta rules, the configuration's frequency handling, the cached
 * whitelist, and the scale, premium, quote and cross-section loaders. The loaders run against an
 * InMemoryProvider installed with qfeed::ScopedProvider. The DefaultPool fixture points the
 * repository root and working directory at temporary folders and empties the whitelist cache
 * around each test, because the cache otherwise keeps its first successful read. Inputs come from
 * small tables built by table() and files written by write_file and pool_text. message_of captures
 * exception text so messages can be compared exactly.
 */
#include "velora/vezo_feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qfeed/in_memory_provider.hpp"
#include "qfeed/provider.hpp"
#include "test_support.hpp"
#include "vezo_sample.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/core/numbers.hpp"
#include "velora/universe_loader.hpp"
#include "velora/vezo_feed/internal.hpp"

namespace vezo_feed_test {

namespace vf = velora::vezo_feed;
namespace fs = std::filesystem;
using qfeed::InMemoryProvider;
using velora::Frame;
using velora::Index;

namespace {

using velora::kNaN;

// Returns what() of an E thrown by f. An exception of another type propagates, and no throw
// records a failure and returns "".
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected kind";
  return {};
}

void write_file(const fs::path& path, const std::string& text) {
  // Creates any missing parent folders first.
  fs::create_directories(path.parent_path());
  // Binary mode writes line ends exactly as given, which the line-end test relies on.
  std::ofstream(path, std::ios::binary) << text;
}

std::string pool_text(const std::vector<std::string>& codes) {
  // Every code lands under the single category "宽基".
  std::string s = "etf:\n# ----- 宽基 -----\n";
  // Each name is the one word "基金<code>", which holds no keyword, so every member's beta is 1.0.
  for (const auto& c : codes) s += "- '" + c + "'  # 基金" + c + "\n";
  return s;
}

// A repository root of its own holding data/etf/fliter_cn.yaml, for the default pool, and
// an empty working directory (which the pool path is tried in first); the whitelist cache
// is emptied before and after.
class DefaultPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptied first, since an earlier test may have filled the cache from a different pool.
    vf::_reset_vezo_codes_cache();
    velora::universe_loader::set_repo_root(tmp_.path());
    before_ = fs::current_path();
    // An empty working directory, so the relative default path is found only under the temporary
    // root unless a test writes one here.
    fs::current_path(cwd_.path());
  }
  void TearDown() override {
    // Undoes SetUp in reverse order and leaves no cached codes for the next test.
    fs::current_path(before_);
    velora::universe_loader::set_repo_root({});
    vf::_reset_vezo_codes_cache();
  }
  void write_pool(const std::string& text) { write_file(pool_path(), text); }
  fs::path pool_path() const { return tmp_.path() / "data/etf/fliter_cn.yaml"; }

  velora::testing::TempDir tmp_;
  velora::testing::TempDir cwd_;
  fs::path before_;
};

}  // namespace

// ---- configuration ----------------------------------------------------------------------------

TEST(VezoConfig, WeightTablesAndDefaults) {
  double sum = 0.0;
  for (const auto& [k, w] : vf::DEFAULT_VEZO_FACTOR_WEIGHTS) sum += w;
  // Each weight table must sum to 1 within rounding.
  EXPECT_NEAR(sum, 1.0, 1e-12);
  sum = 0.0;
  for (const auto& [k, w] : vf::DEFAULT_VEZO_FACTOR_WEIGHTS_WITH_PREMIUM) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  sum = 0.0;
  for (const auto& [k, w] : vf::DEFAULT_MACRO_WEIGHTS) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // Fixed positions are checked, so these tables are ordered lists rather than sorted maps.
  EXPECT_EQ(vf::DEFAULT_VEZO_FACTOR_WEIGHTS_WITH_PREMIUM[4].first, "premium");
  EXPECT_EQ(vf::DEFAULT_MACRO_WEIGHTS[1].first, "hhi_concentration");

  const vf::VezoGaugeConfig c;
  EXPECT_EQ(c.freq(), "D");
  EXPECT_EQ(c.quantile_window(), 250);
  EXPECT_EQ(c.min_history(), 60);
  EXPECT_EQ(c.universe_path(), "data/etf/fliter_cn.yaml");
  EXPECT_EQ(c.data_start(), "2023-01-01");
  const vf::Weights factor = {{"bias", 0.30}, {"turnover", 0.25}, {"trap", 0.25}, {"volatility", 0.20}};
  EXPECT_EQ(c.factor_weights(), factor);
  EXPECT_EQ(c.macro_weights().front(), (std::pair<std::string, double>{"top_crowding", 0.40}));

  // A changed copy owns its maps: the defaults and other records stay.
  auto f = c.fields();
  // Edits only the copied fields; the checks below show the original and a new default are
  // unchanged.
  f.factor_weights[0].second = 0.9;
  const vf::VezoGaugeConfig changed(f);
  EXPECT_EQ(changed.factor_weights()[0].second, 0.9);
  EXPECT_EQ(c.factor_weights(), factor);
  EXPECT_EQ(vf::VezoGaugeConfig().factor_weights(), factor);
  EXPECT_EQ(vf::DEFAULT_VEZO_FACTOR_WEIGHTS[0].second, 0.30);
}

TEST(VezoConfig, FrequencyAndWeeklyWindows) {
  struct Case {
    vf::VezoGaugeConfigFields fields;
    std::string freq;
    std::int64_t window, history;
  };
  const Case cases[] = {
      {{.freq = "w"}, "W", 52, 26},
      {{.freq = "W", .quantile_window = 120}, "W", 120, 26},
      {{.freq = "W", .min_history = 30}, "W", 52, 30},
      {{"W", 250, 60}, "W", 52, 26},  // an explicit 250 / 60 moves as well
      {{.freq = "d", .quantile_window = 100, .min_history = 10}, "D", 100, 10},
      {{.freq = "D"}, "D", 250, 60},
  };
  for (const auto& c : cases) {
    const vf::VezoGaugeConfig cfg(c.fields);
    EXPECT_EQ(cfg.freq(), c.freq);
    EXPECT_EQ(cfg.quantile_window(), c.window) << c.fields.freq;
    EXPECT_EQ(cfg.min_history(), c.history) << c.fields.freq;
  }
  // An unknown frequency is rejected with a message naming it.
  EXPECT_EQ(message_of<velora::ValueError>([] { vf::VezoGaugeConfig({.freq = "M"}); }),
            "未知频次 freq='M', 可选: 'D' (日线), 'W' (周线)");
  // Blanks are not trimmed, so " D" is rejected and its repr shows the blank.
  EXPECT_EQ(message_of<velora::ValueError>([] { vf::VezoGaugeConfig({.freq = " D"}); }),
            "未知频次 freq=' D', 可选: 'D' (日线), 'W' (周线)");
}

// ---- retail beta and the pool file --------------------------------------------------------------

TEST(VezoPool, RetailBetaRules) {
  struct Case {
    const char* name;
    const char* category;
    double beta;
  };
  const Case cases[] = {
      {"红利低波", "行业", 0.75}, {"煤炭", "宽基", 0.75},   {"证券红利", "行业", 0.75},
      {"科创芯片", "宽基", 1.2},  {"人工ai", "主题", 1.0},  {"AI智能", "主题", 1.2},
      {"510300", "未分类", 1.0},  {"科创芯片", "策略", 0.75}, {"沪深300ETF", "策略", 0.75},
      {"公用事业ETF", "行业", 0.75}, {"旅游ETF", "行业", 1.2}, {"沪深300ETF", "策略 ", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vf::_determine_retail_beta("510300", c.name, c.category), c.beta) << c.name << " / " << c.category;
    EXPECT_EQ(vf::_determine_retail_beta("", c.name, c.category), c.beta);  // the code decides nothing
  }
}

TEST(VezoPool, ParsesEveryKindOfLine) {
  const auto path = velora::testing::data_path("vezo/pool_cases.yaml");
  // The expected list shows repeated codes kept, names falling back to the code, and the default
  // category for lines before any header.
  const auto items = vf::load_vezo_universe(path.string());
  const std::vector<vf::VezoUniverseItem> expected = {
      {"510300", "沪深300ETF", "未分类", 1.0}, {"159915", "创业板ETF", "宽基", 1.0},
      {"510500", "510500", "宽基", 1.0},       {"512480", "半导体ETF", "宽基", 1.2},
      {"588000", "科创芯片", "策略", 0.75},    {"588200", "科创芯片", "行业", 1.2},
      {"512880", "证券红利", "行业", 0.75},    {"512890", "红利低波", "行业", 0.75},
      {"515220", "煤炭", "行业", 0.75},        {"159819", "人工ai", "行业", 1.0},
      {"159819", "人工ai", "行业", 1.0},       {"512800", "银行ETF", "行业", 0.75},
      {"600000", "名称", "行业", 1.0},         {"159995", "芯片ETF", "行业", 1.2},
      {"515070", "AI智能", "行业", 1.2},       {"600001", "600001", "行业", 1.0},
  };
  // Asserted first so the indexed loop below stays in range.
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], expected[i]) << items[i].repr();
}

// One member found alone is the first the whole list gives for its code (the case file has
// a code twice); a code the pool lacks is none; the errors are the whole list's.
TEST(VezoPool, OneMemberIsTheWholeListsFirst) {
  for (const std::string& path : {velora::testing::data_path("vezo/pool_cases.yaml").string(),
                                 velora::testing::source_path("data/etf/fliter_cn.yaml").string()}) {
    const auto items = vf::load_vezo_universe(path);
    for (const auto& item : items) {
      // The first member in file order with the same code, which the single lookup must reproduce.
      const auto first = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.code() == item.code(); });
      const auto found = vf::_find_vezo_universe_item(item.code(), path);
      ASSERT_TRUE(found.has_value()) << item.code();
      EXPECT_EQ(*found, *first) << found->repr();
    }
    // A code absent from the pool gives nullopt and no error.
    EXPECT_EQ(vf::_find_vezo_universe_item("999999", path), std::nullopt);
  }
  velora::testing::TempDir tmp;
  // Only a banner, a header, "etf:", a comment, an item without a blank after the dash, and an
  // item with an empty code, so the file yields no members.
  write_file(tmp.path() / "headers.yaml", "# ======\n# ----- 宽基 -----\netf:\n# note\n-'510300'\n- ''  # 空\n");
  const std::string headers = (tmp.path() / "headers.yaml").string();
  EXPECT_EQ(message_of<velora::ValueError>([&] { vf::_find_vezo_universe_item("510300", headers); }),
            "配置文件 " + headers + " 中未解析到任何有效 ETF 标的");
  // A missing file throws from path resolution before any parsing.
  EXPECT_THROW(vf::_find_vezo_universe_item("510300", "no/such/pool.yaml"), velora::FileNotFoundError);
}

TEST(VezoPool, EveryKindOfLineEnd) {
  velora::testing::TempDir tmp;
  // The file mixes a lone "\r", "\r\n" and "\n", and its last line has no line end; all three
  // items are read under the same header.
  write_file(tmp.path() / "cr.yaml", "etf:\r# ----- 宽基 -----\r- '510300'  # 沪深300ETF\r\n- '159915'  # 创业板ETF\n- '510500'");
  const auto items = vf::load_vezo_universe((tmp.path() / "cr.yaml").string());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], vf::VezoUniverseItem("510300", "沪深300ETF", "宽基"));
  EXPECT_EQ(items[1], vf::VezoUniverseItem("159915", "创业板ETF", "宽基"));
  // No comment, so the name is the code.
  EXPECT_EQ(items[2], vf::VezoUniverseItem("510500", "510500", "宽基"));
}

TEST(VezoPool, MembersCompareHashAndPrint) {
  const vf::VezoUniverseItem a("510300", "沪深300ETF", "宽基");
  // The three-argument constructor defaults beta to 1.0.
  EXPECT_EQ(a.retail_beta(), 1.0);
  EXPECT_EQ(a, vf::VezoUniverseItem("510300", "沪深300ETF", "宽基", 1.0));
  // Beta takes part in equality.
  EXPECT_NE(a, vf::VezoUniverseItem("510300", "沪深300ETF", "宽基", 1.2));
  // A copy hashes the same as its source.
  EXPECT_EQ(std::hash<vf::VezoUniverseItem>{}(a), std::hash<vf::VezoUniverseItem>{}(vf::VezoUniverseItem(a)));
  EXPECT_EQ(a.repr(), "VezoUniverseItem(code='510300', name='沪深300ETF', category='宽基', retail_beta=1.0)");
}

TEST(VezoPool, FileErrorsNameThePathAsGiven) {
  velora::testing::TempDir tmp;
  write_file(tmp.path() / "headers.yaml", "# ======\n# ----- 宽基 -----\netf:\n# note\n-'510300'\n- ''  # 空\n");
  const std::string headers = (tmp.path() / "headers.yaml").string();
  EXPECT_EQ(message_of<velora::ValueError>([&] { vf::load_vezo_universe(headers); }),
            "配置文件 " + headers + " 中未解析到任何有效 ETF 标的");
  // The message keeps the relative path as given, not its resolved form.
  EXPECT_EQ(message_of<velora::FileNotFoundError>([] { vf::load_vezo_universe("no/such/pool.yaml"); }),
            "无法找到 ETF 配置文件: no/such/pool.yaml");
  // Bytes that are not valid UTF-8 make read_utf8 throw before any line is parsed.
  write_file(tmp.path() / "latin1.yaml", "- '510300'  # \xBA\xEC\n");
  EXPECT_THROW(vf::load_vezo_universe((tmp.path() / "latin1.yaml").string()), velora::ValueError);
}

TEST_F(DefaultPool, WorkingDirectoryWinsOverTheRepositoryRoot) {
  write_pool(pool_text({"510300"}));
  // With no file in the working directory, the default path is found under the repository root.
  EXPECT_EQ(vf::load_vezo_universe().front().code(), "510300");
  write_file(cwd_.path() / "data/etf/fliter_cn.yaml", pool_text({"159915"}));
  // A file under the working directory is tried first and wins.
  EXPECT_EQ(vf::load_vezo_universe().front().code(), "159915");
  // An absolute path is itself under the root too.
  EXPECT_EQ(vf::load_vezo_universe(pool_path().string()).front().code(), "510300");
}

// ---- whitelist --------------------------------------------------------------------------------

TEST_F(DefaultPool, WhitelistAcceptsBareAndPrefixedCodes) {
  write_pool(pool_text({"510300", "159915"}));
  const std::pair<const char*, bool> cases[] = {
      {"510300", true},  {"SH510300", true},  {"sh510300", true},   {" sZ159915 ", true},
      {"510300.SH", false}, {"sh.510300", false}, {"   ", false},    {"510500", false},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(vf::is_supported_vezo_etf(s), ok) << s;
  EXPECT_EQ(vf::validate_vezo_etf_code("Sh510300"), "510300");
  EXPECT_EQ(vf::validate_vezo_etf_code("\t159915 "), "159915");
  // The set holds each code once, in ascending order.
  EXPECT_EQ(vf::get_supported_vezo_etf_codes(), (std::set<std::string>{"159915", "510300"}));
}

TEST_F(DefaultPool, WhitelistMessages) {
  // Ten codes are written; the message lists only the first eight in ascending order, so 518880
  // and 588000 do not appear.
  write_pool(pool_text({"588000", "510300", "159915", "512880", "512800", "510500", "510050", "512100", "518880",
                        "513100"}));
  // An empty code is refused before any pool lookup, with its repr in the message.
  EXPECT_EQ(message_of<velora::ValueError>([] { vf::validate_vezo_etf_code(""); }), "证券代码不能为空，收到: ''");
  const std::string msg = message_of<velora::ValueError>([] { vf::validate_vezo_etf_code(" 510300.sh"); });
  EXPECT_EQ(msg,
            "❌ 标的 [ 510300.sh] 不在 56 只核心 ETF 韭菜指数池范围内！\n"
            "💡 保护原则：韭菜指数基于全市场 56 只核心 ETF 的横截面百分位排名与散户体质先验建模。\n"
            "不在核心池内的股票/ETF 无法提供横截面基准，坚决不支持计算韭菜指数。\n"
            "（支持的 56 只核心 ETF 示例: 159915, 510050, 510300, 510500, 512100, 512800, 512880, 513100"
            "... 详见 data/etf/fliter_cn.yaml）");
}

// Nothing is written, so only the empty symbol can avoid the missing-file error.
TEST_F(DefaultPool, EmptySymbolNeedsNoPool) {
  // No pool file at all: the empty text is answered without reading one.
  EXPECT_FALSE(vf::is_supported_vezo_etf(""));
  EXPECT_THROW(vf::is_supported_vezo_etf("510300"), velora::FileNotFoundError);
}

TEST_F(DefaultPool, CacheIsFilledOnceAndOnlyBySuccess) {
  // A failed first fill leaves the cache unset; the next call tries again.
  EXPECT_THROW(vf::get_supported_vezo_etf_codes(), velora::FileNotFoundError);
  // A pool with no members throws ValueError, and the cache still stays unset.
  write_pool("etf:\n# only a comment\n");
  EXPECT_THROW(vf::validate_vezo_etf_code("510300"), velora::ValueError);
  write_pool(pool_text({"510300"}));
  // The first successful read fills the cache.
  EXPECT_TRUE(vf::is_supported_vezo_etf("510300"));
  // Kept to show that later calls hand back the same cached object.
  const auto* first = &vf::get_supported_vezo_etf_codes();

  // Later edits and even removal reach the parser but not the whitelist.
  write_pool(pool_text({"159915"}));
  // The parser itself always rereads the file.
  EXPECT_EQ(vf::load_vezo_universe().front().code(), "159915");
  EXPECT_TRUE(vf::is_supported_vezo_etf("510300"));
  EXPECT_FALSE(vf::is_supported_vezo_etf("159915"));
  fs::remove(pool_path());
  EXPECT_THROW(vf::load_vezo_universe(), velora::FileNotFoundError);
  // Even with the file gone, the cached codes still validate.
  EXPECT_EQ(vf::validate_vezo_etf_code("sz510300"), "510300");
  EXPECT_EQ(&vf::get_supported_vezo_etf_codes(), first);
}

// ---- fund scales, premiums and quotes -----------------------------------------------------------

namespace {

using Batch = InMemoryProvider::Batch;

// A table on row numbers: "code" as text plus the given columns.
Frame table(std::vector<std::string> codes, std::vector<std::pair<std::string, std::vector<double>>> numbers = {},
            std::vector<std::pair<std::string, std::vector<std::string>>> texts = {}) {
  // Rows are numbered 0..n-1, and "code" is always a text column.
  Frame f(Index::range(codes.size()));
  f.set_text("code", std::move(codes));
  for (auto& [name, v] : numbers) f.set(name, std::move(v));
  for (auto& [name, v] : texts) f.set_text(name, std::move(v));
  return f;
}

// Treats two NaNs as equal so a missing rate can be compared.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void expect_premium(const vf::PremiumMap& m, const std::string& code, vf::VezoPremium want) {
  const vf::VezoPremium* p = m.find(code);
  // ASSERT in a void helper returns from the helper only; the calling test goes on.
  ASSERT_NE(p, nullptr) << code;
  EXPECT_TRUE(same(p->premium_rate, want.premium_rate)) << code << " rate " << p->premium_rate;
  EXPECT_EQ(p->iopv, want.iopv) << code;
  EXPECT_EQ(p->nav, want.nav) << code;
  EXPECT_EQ(p->price, want.price) << code;
}

// Keys in the map's own order, which is what these tests check.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

}  // namespace

TEST(VezoScales, SourceValuesWithPerCodeFallbacks) {
  auto p = std::make_shared<InMemoryProvider>();
  qfeed::ScopedProvider scoped(p);
  velora::Value answer = velora::Value::object();
  answer["510300"] = 35.2;
  // Zero, a negative, NaN and null all fall back to 20.0, as does 518880, which the answer lacks.
  answer["510500"] = 0.0;
  answer["512880"] = -3.0;
  answer["159915"] = kNaN;
  answer["588000"] = 35;  // an integer comes back as a double
  answer["512800"] = nullptr;
  // Only requested codes are iterated, so this entry is absent from the result.
  answer["999999"] = 1.0;  // not asked for
  p->set_etf_scales(answer);
  const std::vector<std::string> codes = {"510300", "510500", "512880", "159915", "588000", "512800", "518880"};
  const vf::ScaleMap m = vf::load_vezo_etf_scales(codes);
  // The result keys follow the request order.
  EXPECT_EQ(keys_of(m), codes);
  const double want[] = {35.2, 20.0, 20.0, 20.0, 35.0, 20.0, 20.0};
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(*m.find(codes[i]), want[i]) << codes[i];
  // One batch request carries the whole list.
  EXPECT_EQ(p->batch_calls(Batch::Scales), 1);  // one batch request with the whole list
  EXPECT_EQ(p->last_batch_codes(Batch::Scales), codes);
}

TEST(VezoScales, AnyFailureGivesTheFallbackEverywhere) {
  auto p = std::make_shared<InMemoryProvider>();
  qfeed::ScopedProvider scoped(p);
  const std::vector<std::string> codes = {"510300", "159915"};
  for (auto kind : {InMemoryProvider::FailureKind::Fetch, InMemoryProvider::FailureKind::Runtime}) {
    // Both failure kinds are caught, and every code gets the fallback.
    p->fail_next_batch(Batch::Scales, 1, kind);
    const vf::ScaleMap m = vf::load_vezo_etf_scales(codes);
    EXPECT_EQ(*m.find("510300"), 20.0);
    EXPECT_EQ(*m.find("159915"), 20.0);
  }
  // A text cannot be compared with 0.0: the codes read before it fall back as well.
  velora::Value answer = velora::Value::object();
  answer["510300"] = 35.2;
  answer["159915"] = "35.2";
  p->set_etf_scales(answer);
  const vf::ScaleMap m = vf::load_vezo_etf_scales(codes);
  EXPECT_EQ(*m.find("510300"), 20.0);
  EXPECT_EQ(*m.find("159915"), 20.0);
  // An answer that is no map at all.
  p->set_etf_scales(velora::Value::array({1.0}));
  EXPECT_EQ(*vf::load_vezo_etf_scales(codes).find("510300"), 20.0);
}

TEST(VezoPremiums, NothingUsableGivesDefaultRecords) {
  auto p = std::make_shared<InMemoryProvider>();
  qfeed::ScopedProvider scoped(p);
  const std::vector<std::string> codes = {"510300", "159915"};
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    // Each call makes one batch request, which the final count of 4 checks.
    const vf::PremiumMap m = vf::load_vezo_etf_premiums(codes);
    EXPECT_EQ(keys_of(m), codes);
    for (const auto& [k, rec] : m) EXPECT_EQ(rec, vf::VezoPremium{});
  };
  check("no table");
  // A table with no rows is treated like no table.
  p->set_etf_premiums(table({}, {{"premium_rate", {}}}));
  check("empty table");
  // Without a code column every row reads an empty code and is skipped.
  Frame no_code(Index::range(1));
  no_code.set("premium_rate", std::vector<double>{1.0});
  p->set_etf_premiums(no_code);
  check("no code column");
  p->set_etf_premiums(table({"510300"}, {{"premium_rate", {1.0}}}));
  // The table is set, but the next fetch fails, so defaults come back anyway.
  p->fail_next_batch(Batch::Premiums, 1, InMemoryProvider::FailureKind::Fetch);
  check("raising source");
  EXPECT_EQ(p->batch_calls(Batch::Premiums), 4);
  EXPECT_EQ(p->last_batch_codes(Batch::Premiums), codes);
}

TEST(VezoPremiums, RowsAreReadInOrderWithTheirOwnMissingRules) {
  auto p = std::make_shared<InMemoryProvider>();
  qfeed::ScopedProvider scoped(p);
  // No "nav" column; a missing rate stays missing while a missing iopv reads 0.0; blanks
  // around a code; a repeated code (the later row wins); a code nobody asked for; an empty code.
  p->set_etf_premiums(table({" 510300 ", "159915", "512880", "159915", "999999", ""},
                            {{"premium_rate", {0.5, kNaN, -1.25, 2.0, 0.1, 9.0}},
                             {"iopv", {3.9, kNaN, 1.1, 2.2, 1.0, 9.0}},
                             {"price", {3.92, 2.0, 1.09, 2.25, 1.0, 9.0}}}));
  // Keys are the table's codes in first-seen order, including the unrequested 999999 but not the
  // empty code, followed by the requested 588000, which had no row.
  const vf::PremiumMap m = vf::load_vezo_etf_premiums({"510300", "159915", "512880", "588000"});
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"510300", "159915", "512880", "999999", "588000"}));
  // " 510300 " is trimmed to match. There is no nav column, so nav reads 0.0.
  expect_premium(m, "510300", {0.5, 3.9, 0.0, 3.92});
  // The later 159915 row (2.0, 2.2, 2.25) replaces the earlier one with its NaN rate.
  expect_premium(m, "159915", {2.0, 2.2, 0.0, 2.25});
  expect_premium(m, "512880", {-1.25, 1.1, 0.0, 1.09});
  expect_premium(m, "999999", {0.1, 1.0, 0.0, 1.0});
  expect_premium(m, "588000", {});

  // The missing rate is shown as missing in the record.
  p->set_etf_premiums(table({"159915"}, {{"premium_rate", {kNaN}}, {"iopv", {kNaN}}, {"nav", {kNaN}}}));
  const vf::PremiumMap one = vf::load_vezo_etf_premiums({"159915"});
  // A NaN rate stays NaN because its column exists; NaN iopv and nav read 0.0.
  expect_premium(one, "159915", {kNaN, 0.0, 0.0, 0.0});
  // to_dict passes the NaN through unchanged.
  EXPECT_TRUE(std::isnan(one.find("159915")->to_dict()["premium_rate"].get<double>()));
  const velora::Value d = one.find("159915")->to_dict();
  EXPECT_EQ(keys_of(d.items()), (std::vector<std::string>{"premium_rate", "iopv", "nav", "price"}));

  // Without a rate column the rate reads 0.0.
  p->set_etf_premiums(table({"510300"}, {{"iopv", {3.9}}}));
  // With no premium_rate column at all, the rate reads 0.0 instead of NaN.
  expect_premium(vf::load_vezo_etf_premiums({"510300"}), "510300", {0.0, 3.9, 0.0, 0.0});
}

TEST(VezoPremiums, TextCellsAreConvertedAndABadOneEndsTheReading) {
  auto p = std::make_shared<InMemoryProvider>();
  qfeed::ScopedProvider scoped(p);
  // Numbers held as text are read; an empty text is a missing cell.
  p->set_etf_premiums(table({"510300", "159915", "512880", "588000"}, {{"price", {1.0, 2.0, 3.0, 4.0}}},
                            {{"premium_rate", {" 0.35", "", "abc", "1.0"}}, {"iopv", {"3.5", "", "1", "1"}}}));
  const vf::PremiumMap m = vf::load_vezo_etf_premiums({"510300", "159915", "512880", "588000"});
  expect_premium(m, "510300", {0.35, 3.5, 0.0, 1.0});
  // The empty rate text becomes NaN since the column exists, while the empty iopv becomes 0.0.
  expect_premium(m, "159915", {kNaN, 0.0, 0.0, 2.0});
  // "abc" ends the reading: neither that row nor the rows after it are stored.
  expect_premium(m, "512880", {});
  expect_premium(m, "588000", {});
}

TEST(VezoQuotes, ReadLikePremiumsWithEveryMissingValueZero) {
  auto p = std::make_shared<InMemoryProvider>();
  qfeed::ScopedProvider scoped(p);
  // The turnover "1.5" parses and "" reads 0.0. "x1" throws on the third row, and there is no
  // price column.
  p->set_quotes(table({"510300", "159915", "512880", "510500"}, {{"amount", {1e9, kNaN, 5e8, 1.0}}},
                      {{"turnover", {"1.5", "", "x1", "2"}}}));
  const std::vector<std::string> codes = {"510300", "159915", "512880", "510500", "588000"};
  const vf::QuoteMap m = vf::load_vezo_etf_quotes(codes);
  EXPECT_EQ(keys_of(m), codes);
  EXPECT_EQ(*m.find("510300"), (vf::VezoQuote{1.5, 1e9, 0.0}));
  // The NaN amount and the empty turnover both read 0.0.
  EXPECT_EQ(*m.find("159915"), (vf::VezoQuote{0.0, 0.0, 0.0}));
  EXPECT_EQ(*m.find("512880"), vf::VezoQuote{});  // a non-numeric turnover ends the read
  EXPECT_EQ(*m.find("510500"), vf::VezoQuote{});
  EXPECT_EQ(*m.find("588000"), vf::VezoQuote{});
  EXPECT_EQ(keys_of(m.find("510300")->to_dict().items()), (std::vector<std::string>{"turnover", "amount", "price"}));
  EXPECT_EQ(p->batch_calls(Batch::Quotes), 1);

  // A Value failure is absorbed like the other kinds, giving all-default quotes.
  p->fail_next_batch(Batch::Quotes, 1, InMemoryProvider::FailureKind::Value);
  for (const auto& [k, q] : vf::load_vezo_etf_quotes(codes)) EXPECT_EQ(q, vf::VezoQuote{}) << k;
}

TEST_F(DefaultPool, EmptyCodeListMeansTheDefaultPool) {
  // The pool lists 510300 twice.
  write_pool(pool_text({"510300", "159915", "510300"}));
  auto p = std::make_shared<InMemoryProvider>();
  qfeed::ScopedProvider scoped(p);
  const std::vector<std::string> pool = {"510300", "159915", "510300"};  // file order, repeats kept
  // The request carries the pool with its repeat, and the result holds each code once.
  EXPECT_EQ(keys_of(vf::load_vezo_etf_scales()), (std::vector<std::string>{"510300", "159915"}));
  EXPECT_EQ(p->last_batch_codes(Batch::Scales), pool);
  EXPECT_EQ(keys_of(vf::load_vezo_etf_premiums({})), (std::vector<std::string>{"510300", "159915"}));
  EXPECT_EQ(p->last_batch_codes(Batch::Premiums), pool);
  // Called with no argument, which means an empty list and so the default pool.
  vf::load_vezo_etf_quotes();
  EXPECT_EQ(p->last_batch_codes(Batch::Quotes), pool);
  // The default pool's own failures are not absorbed.
  fs::remove(pool_path());
  // With the pool file removed, the default-pool read fails outside the loaders' own catch.
  EXPECT_THROW(vf::load_vezo_etf_scales(), velora::FileNotFoundError);
  EXPECT_THROW(vf::load_vezo_etf_quotes(), velora::FileNotFoundError);
}

// ---- cross-section ----------------------------------------------------------------------------

namespace {

qfeed::Bars bars_on(const std::vector<velora::Timestamp>& days, double level, double volume = 1000.0) {
  qfeed::Bars b;
  b.dates = days;
  for (std::size_t i = 0; i < days.size(); ++i) {
    // Prices rise 0.01 per day from `level`, with high and low 0.05 either side and a constant
    // volume.
    const double c = level + 0.01 * static_cast<double>(i);
    b.open.push_back(c);
    b.high.push_back(c + 0.05);
    b.low.push_back(c - 0.05);
    b.close.push_back(c);
    b.volume.push_back(volume);
  }
  return b;
}

// The two market indices and `n` funds 510001... on the weekdays from 2024-01-01 to
// 2024-03-28 (a Thursday).
std::shared_ptr<InMemoryProvider> market(std::size_t n, std::vector<std::string>& codes) {
  auto p = std::make_shared<InMemoryProvider>();
  const auto days = velora::testing::weekdays_from("2024-01-01", 64);
  // Index volumes are 100 and 200, so a combined market volume reads 300.
  p->add_bars("sh.000001", bars_on(days, 3000.0, 100.0));
  p->add_bars("sz.399001", bars_on(days, 9000.0, 200.0));
  codes.clear();
  for (std::size_t i = 1; i <= n; ++i) {
    // Six-digit codes: i=3 gives "510003" and i=12 gives "510012".
    const std::string code = "5100" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    codes.push_back(code);
    p->add_bars(code, bars_on(days, 1.0 + static_cast<double>(i)));
  }
  return p;
}

}  // namespace

TEST(VezoCrossSection, LoadsThePoolOverOneSpan) {
  std::vector<std::string> codes;
  auto p = market(32, codes);
  // One fund fails once with this message, which later appears as its failure reason.
  p->fail_next(codes[3], 1, InMemoryProvider::FailureKind::Fetch, "qfeed: timeout");
  velora::testing::TempDir tmp;
  std::vector<std::string> listed = codes;
  // A listed code with no bars, which must count as failed.
  listed.push_back("510999");  // no bars at all
  write_file(tmp.path() / "pool.yaml", pool_text(listed));
  qfeed::ScopedProvider scoped(p);
  // Today is fixed to 2024-03-14, which is what an empty end resolves to.
  velora::time::ScopedClock clock(velora::time::parse_date("2024-03-14"));

  const vf::VezoGaugeConfig cfg({.universe_path = (tmp.path() / "pool.yaml").string()});
  // An empty end means today; the index and the funds start at the given start.
  const auto [cs, items] = vf::load_vezo_cross_section(cfg, "2024-02-01", "");
  ASSERT_EQ(items.size(), 33u);
  EXPECT_EQ(items.back().code(), "510999");
  // 33 listed minus the failing fund and the fund without bars leaves 31.
  EXPECT_EQ(cs.codes.size(), 31u);
  EXPECT_EQ(cs.requested_codes, listed);
  ASSERT_EQ(cs.failed_codes.size(), 2u);
  // The failure reason is the provider's message unchanged.
  EXPECT_EQ(*velora::mood_data::find_text(cs.failed_codes, codes[3]), "qfeed: timeout");
  EXPECT_NE(velora::mood_data::find_text(cs.failed_codes, "510999"), nullptr);
  EXPECT_EQ(velora::time::format_date(cs.close.index().timestamps().front()), "2024-02-01");
  EXPECT_EQ(velora::time::format_date(cs.close.index().timestamps().back()), "2024-03-14");
  EXPECT_EQ(velora::time::format_date(cs.index_df.index().timestamps().front()), "2024-02-01");
  // 100 from one market plus 200 from the other.
  EXPECT_DOUBLE_EQ(cs.index_df.at(0, "volume"), 300.0);  // both markets
  EXPECT_TRUE(cs.open.has_value());
}

TEST(VezoCrossSection, WeeklyModeDropsTheUnfinishedWeek) {
  std::vector<std::string> codes;
  auto p = market(30, codes);
  velora::testing::TempDir tmp;
  write_file(tmp.path() / "pool.yaml", pool_text(codes));
  qfeed::ScopedProvider scoped(p);
  velora::time::ScopedClock clock(velora::time::parse_date("2024-06-30"));

  const std::string path = (tmp.path() / "pool.yaml").string();
  // The data end on Thursday 2024-03-28: that week is left out.
  const auto weekly = vf::load_vezo_cross_section(vf::VezoGaugeConfig({.freq = "w", .universe_path = path}));
  // 2024-03-22 is the Friday before the unfinished week.
  EXPECT_EQ(velora::time::format_date(weekly.cross_section.close.index().timestamps().back()), "2024-03-22");
  // The twelve complete weeks from 2024-01-01 to 2024-03-22.
  EXPECT_EQ(weekly.cross_section.close.rows(), 12u);
  // Without a start the configuration's data_start applies (the data begin later).
  const auto daily = vf::load_vezo_cross_section(vf::VezoGaugeConfig({.universe_path = path}), std::nullopt,
                                                 std::string("2024-03-28"));
  // data_start 2023-01-01 comes before the first bar, so all 64 weekdays are loaded.
  EXPECT_EQ(daily.cross_section.close.rows(), 64u);
  const auto late = vf::load_vezo_cross_section(
      vf::VezoGaugeConfig({.universe_path = path, .data_start = "2024-03-25"}), "", "2024-03-28");
  EXPECT_EQ(late.cross_section.close.rows(), 4u);
  EXPECT_EQ(late.cross_section.index_df.rows(), 4u);
}

TEST(VezoCrossSection, TooSmallAPoolFails) {
  std::vector<std::string> codes;
  auto p = market(3, codes);
  velora::testing::TempDir tmp;
  write_file(tmp.path() / "pool.yaml", pool_text(codes));
  qfeed::ScopedProvider scoped(p);
  const vf::VezoGaugeConfig cfg({.universe_path = (tmp.path() / "pool.yaml").string()});
  // Three funds are below the minimum of 30 kept by the sentiment layer, whose message this is.
  EXPECT_EQ(message_of<velora::RuntimeError>([&] { vf::load_vezo_cross_section(cfg, "2024-01-01", "2024-03-28"); }),
            "有效 ETF 仅 3 只,低于最低要求 30; 失败 0 只");
  // The pool file's own failures pass through.
  const vf::VezoGaugeConfig missing({.universe_path = (tmp.path() / "none.yaml").string()});
  // A missing pool file throws before any market data is requested.
  EXPECT_THROW(vf::load_vezo_cross_section(missing), velora::FileNotFoundError);
}

TEST(VezoSamplePool, ListsTheFifteenSampleFunds) {
  const auto items = vf::load_vezo_universe(velora::testing::source_path("data/sample/vezo_pool.yaml").string());
  ASSERT_EQ(items.size(), 15u);
  std::set<std::string> codes;
  for (const auto& item : items) {
    codes.insert(item.code());
    // Every member has its bar file in the sample folder.
    const std::string exchange = item.code().starts_with("1") ? "sz." : "sh.";
    EXPECT_TRUE(fs::is_regular_file(velora::testing::source_path("data/sample/bars/" + exchange + item.code() + ".csv")))
        << item.code();
  }
  // Fifteen distinct codes, so the sample pool has no repeats.
  EXPECT_EQ(codes.size(), 15u);
  EXPECT_EQ(items[0], vf::VezoUniverseItem("510300", "沪深300ETF", "宽基", 1.0));
  const auto find = [&](const std::string& code) {
    for (const auto& i : items)
      if (i.code() == code) return i;
    throw std::runtime_error(code);
  };
  // 1.2 from a speculative keyword in its name.
  EXPECT_EQ(find("512480").retail_beta(), 1.2);   // 半导体
  // 0.75 from a defensive keyword in its name.
  EXPECT_EQ(find("512800").retail_beta(), 0.75);  // 银行
  EXPECT_EQ(find("518880").category(), "商品/债券");
}

TEST(VezoSamplePool, RealBarsAndScalesOnTheInMemoryProvider) {
  auto p = velora::testing::vezo_sample_provider();
  qfeed::ScopedProvider scoped(p);
  const auto codes = velora::testing::vezo_sample_codes();
  const vf::ScaleMap scales = vf::load_vezo_etf_scales(codes);
  EXPECT_EQ(*scales.find("510300"), 3700.0);
  EXPECT_EQ(*scales.find("515220"), 70.0);
  EXPECT_EQ(scales.size(), 15u);

  // Fifteen funds are too few for the pool loader, which keeps the sentiment layer's minimum
  // of 30; the data layer itself loads them when told a fitting minimum.
  const vf::VezoGaugeConfig cfg({.universe_path = velora::testing::vezo_sample_pool_path().string()});
  EXPECT_EQ(message_of<velora::RuntimeError>([&] { vf::load_vezo_cross_section(cfg, "2024-01-01", "2024-06-28"); }),
            "有效 ETF 仅 15 只,低于最低要求 30; 失败 0 只");
  // Separate index volume and a per-day minimum of 15, which lets the fifteen sample funds load.
  const velora::mood_data::SentimentConfig sent({.combine_market_volume = false, .min_etf_per_day = 15});
  const auto cs = velora::mood_data::load_cross_section(sent, {.start = "2024-01-01", .end = "2024-06-28", .codes = codes});
  // All fifteen codes load, in the order given.
  EXPECT_EQ(cs.codes, codes);
  EXPECT_EQ(cs.close.rows(), 117u);  // trading days of the bar files in that span
}

}  // namespace vezo_feed_test
