/*
 * Tests the hub against the bundled sample folder. Each test installs a LocalFolderProvider on
 * data/sample through ScopedProvider. The tests check the listed categories and that each profile
 * parses as a YAML map whose "etf" array holds only codes that have a bar file. They also check
 * which category names end as a fetch error and which are refused as bad parameters.
 */
#include "qfeed/central_hub.hpp"

#include <gtest/gtest.h>

#include "qfeed/errors.hpp"
#include "qfeed/local_folder_provider.hpp"
#include "test_support.hpp"
#include "velora/core/value.hpp"
#include "velora/core/yaml.hpp"

namespace qfeed::central_hub {
namespace {

using velora::testing::source_path;

class QfeedSampleHub : public ::testing::Test {
 protected:
  ScopedProvider scope{std::make_shared<LocalFolderProvider>(source_path("data/sample"))};
};

TEST_F(QfeedSampleHub, ListsTheThreeCategories) {
  const auto list = list_etf_profiles();
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry.at("category").get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"cn", "overseas", "us"}));
}

TEST_F(QfeedSampleHub, ProfilesAreUniverseDocumentsWhoseCodesAllHaveBars) {
  for (const char* category : {"cn", "us", "overseas"}) {
    const velora::Value doc = velora::yaml::load(fetch_etf_profile(category));
    ASSERT_TRUE(doc.is_object()) << category;
    ASSERT_TRUE(doc.at("etf").is_array()) << category;
    ASSERT_FALSE(doc.at("etf").empty()) << category;
    for (const auto& code : doc.at("etf")) {
      ASSERT_TRUE(code.is_string()) << category << " " << code.dump();
      const std::string symbol = code.get<std::string>();
      // Bar files are named by the canonical symbol text, so each profile code is normalized
      // before the path is built.
      const Symbol canonical = normalize_symbol(symbol);
      EXPECT_TRUE(std::filesystem::exists(source_path("data/sample/bars/" + canonical.text() + ".csv")))
          << category << " " << symbol;
    }
  }
}

TEST_F(QfeedSampleHub, UnknownAndRefusedCategories) {
  // "hk" passes the character rule but has no profile file, so the failure is a fetch error and
  // not a parameter error.
  EXPECT_THROW(fetch_etf_profile("hk"), QFeedFetchError);
  // Each of these fails the category rule before any file lookup. The empty name is refused,
  // ".hidden" starts with a dot, and the others contain '/' or a space.
  for (const char* bad : {"", "../README", "cn/../us", ".hidden", "a b"}) {
    EXPECT_THROW(fetch_etf_profile(bad), QFeedParamError) << bad;
  }
}

}  // namespace
}  // namespace qfeed::central_hub
