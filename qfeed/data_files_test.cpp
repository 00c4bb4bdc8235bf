// The bundled universe files keep the shapes their readers rely on.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "qfeed/local_folder_provider.hpp"
#include "qfeed/qfeed.hpp"
#include "test_support.hpp"
#include "velora/core/value.hpp"
#include "velora/core/yaml.hpp"

namespace qfeed {
namespace {

using velora::testing::source_path;

// Loads a YAML file from the source tree and returns the entries of its top-level "etf" list as
// strings.
std::vector<std::string> codes_of(const char* relative) {
  const velora::Value doc = velora::yaml::load_file(source_path(relative));
  std::vector<std::string> out;
  for (const auto& v : doc.at("etf")) out.push_back(v.get<std::string>());
  return out;
}

TEST(QfeedUniverseFiles, AreMapsOfTextCodesWithoutRepeats) {
  for (const char* file : {"data/etf.yaml", "data/etf/fliter_cn.yaml", "data/etf/us.yaml",
                           "data/etf/etfs_overseas.yaml"}) {
    const auto codes = codes_of(file);
    EXPECT_FALSE(codes.empty()) << file;
    // A set with as many members as the list means that no code is repeated.
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size()) << file;
    for (const auto& c : codes) EXPECT_NO_THROW(normalize_symbol(c)) << file << " " << c;
  }
  // The count of 56 is fixed here and checked again below by counting item lines, so the parsed
  // list and the raw lines must agree.
  EXPECT_EQ(codes_of("data/etf/fliter_cn.yaml").size(), 56u);
}

TEST(QfeedUniverseFiles, FliterCnLinesCarryCategoryHeadersAndNames) {
  std::ifstream in(source_path("data/etf/fliter_cn.yaml"));
  std::string line, category;
  std::set<std::string> categories;
  int items = 0;
  while (std::getline(in, line)) {
    if (line.rfind("# -----", 0) == 0) {
      // The category name is what remains after the first 8 bytes ("# -----" plus one separator)
      // and the last 6 bytes of the header line are removed.
      category = line.substr(8, line.size() - 8 - 6);
      categories.insert(category);
    } else if (line.rfind("- '", 0) == 0) {
      ++items;
      EXPECT_FALSE(category.empty()) << line;
      // An item line is "- '" followed by a six-character code. Byte 9 must then start "'  # ",
      // which is the closing quote, two spaces and the comment mark.
      EXPECT_EQ(line.substr(9, 5), "'  # ") << line;
      // A size above 14 means that at least one byte of name follows the "# " mark.
      EXPECT_GT(line.size(), 14u) << line;
    }
  }
  EXPECT_EQ(items, 56);
  EXPECT_EQ(categories, (std::set<std::string>{"宽基", "策略", "行业", "主题", "跨境", "商品/债券"}));
}

TEST(QfeedUniverseFiles, BuiltInUniverseIsTheFilteredEtfList) {
  // data/etf.yaml lists the A-share equity funds of the sample ETF list of at least 20 yi.
  ScopedProvider scope{std::make_shared<LocalFolderProvider>(source_path("data/sample"))};
  std::set<std::string> listed;
  // A threshold of 20 keeps funds at exactly 20, because the in-memory test shows the threshold is
  // inclusive. Every code in data/etf.yaml must be among the filtered funds.
  for (const auto& e : get_filtered_etfs(20.0)) listed.insert(e.code);
  for (const auto& c : codes_of("data/etf.yaml")) EXPECT_TRUE(listed.count(c)) << c;
}

}  // namespace
}  // namespace qfeed
