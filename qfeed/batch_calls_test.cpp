// The batch requests for fund scales, premiums and quotes, through both providers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "qfeed/errors.hpp"
#include "qfeed/in_memory_provider.hpp"
#include "qfeed/local_folder_provider.hpp"
#include "qfeed/qfeed.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace qfeed {
namespace {

namespace fs = std::filesystem;
using velora::testing::source_path;
using velora::testing::TempDir;

// Creates the parent folders first so that nested paths can be written; binary mode keeps the
// text's bytes exactly as given.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Only listed codes come back, so the unlisted 000000 is absent from the scales object rather than
// null. The sample folder gives no premium or quote table, and that shows as an empty optional,
// not an error.
TEST(QfeedBatch, SampleFolderServesScalesAndNoPremiumsOrQuotes) {
  ScopedProvider scope(std::make_shared<LocalFolderProvider>(source_path("data/sample")));
  const velora::Value scales = get_etf_scale({"510300", "159915", "000000"});
  EXPECT_EQ(scales, (velora::Value{{"510300", 3700.0}, {"159915", 900.0}}));
  EXPECT_FALSE(etf_premium({"510300"}).has_value());
  EXPECT_FALSE(get_quote({"510300"}).has_value());
}

// Cells come back as the files hold them: a number stays a number, an empty scale is null and a
// scale such as "n/a" stays text.
TEST(QfeedBatch, LocalFolderTablesComeAsTheFilesHoldThem) {
  TempDir dir;
  write(dir.path() / "etf_list.csv",
        "code,name,scale_yi\n510300,A,35.2\n159915,B,\n512880,C,n/a\n588000,D,7\n");
  write(dir.path() / "premiums.csv",
        "code,premium_rate,iopv,price\n 510300 ,0.5,3.9,3.92\n000001,,1.0,x\n999999,1,1,1\n159915,-0.2,2.0,2.0\n");
  write(dir.path() / "quotes.csv", "turnover,amount\n1.5,1e9\n");
  ScopedProvider scope(std::make_shared<LocalFolderProvider>(dir.path()));

  const velora::Value scales = get_etf_scale({"510300", "159915", "512880", "000000"});
  EXPECT_EQ(scales["510300"], 35.2);
  EXPECT_TRUE(scales["159915"].is_null());
  EXPECT_EQ(scales["512880"], "n/a");
  EXPECT_FALSE(scales.contains("588000"));  // not asked for
  EXPECT_FALSE(scales.contains("000000"));  // not listed

  // Codes are matched after trimming, so " 510300 " answers the request for 510300 but keeps its
  // spaces in the code column.
  const auto premiums = etf_premium({"510300", "000001", "159915"});
  ASSERT_TRUE(premiums.has_value());
  EXPECT_EQ(premiums->columns(), (std::vector<std::string>{"code", "premium_rate", "iopv", "price"}));
  ASSERT_EQ(premiums->rows(), 3u);  // the unrequested 999999 is left out
  EXPECT_EQ(premiums->text("code"), (std::vector<std::string>{" 510300 ", "000001", "159915"}));
  EXPECT_EQ(premiums->values("premium_rate")[0], 0.5);
  EXPECT_TRUE(std::isnan(premiums->values("premium_rate")[1]));  // an empty cell is missing
  EXPECT_EQ(premiums->column_type("price"), velora::ColumnType::Text);  // "x" keeps the column text
  EXPECT_EQ(premiums->text("price"), (std::vector<std::string>{"3.92", "x", "2.0"}));

  // Without a code column nothing can be looked up: the whole table comes back.
  const auto quotes = get_quote({"510300"});
  // This quotes table has no code column, so its single row comes back as it is, although 510300
  // was asked for.
  ASSERT_TRUE(quotes.has_value());
  EXPECT_FALSE(quotes->has_column("code"));
  EXPECT_EQ(quotes->rows(), 1u);

  // Codes are looked up, never made into paths.
  EXPECT_EQ(etf_premium({"../etf_list", "/etc/passwd"})->rows(), 0u);
  // With etf_list.csv removed the scale call throws a fetch error, whereas a missing premium or
  // quote table only gives an empty optional.
  fs::remove(dir.path() / "etf_list.csv");
  EXPECT_THROW(get_etf_scale({"510300"}), QFeedFetchError);
}

// Before anything is set, scales are an empty object and both tables are empty optionals. Tables
// that are set are served whole, whatever codes are asked for.
TEST(QfeedBatch, InMemoryAnswersAsSetWithInjectedFailures) {
  auto p = std::make_shared<InMemoryProvider>();
  ScopedProvider scope(p);
  using B = InMemoryProvider::Batch;
  EXPECT_EQ(get_etf_scale({"510300"}), velora::Value::object());
  EXPECT_FALSE(etf_premium({"510300"}).has_value());
  EXPECT_FALSE(get_quote({"510300"}).has_value());

  velora::Frame t(velora::Index::range(2));
  t.set_text("code", {"510300", "999999"});
  t.set("turnover", std::vector<double>{1.5, 2.5});
  p->set_quotes(t);
  p->set_etf_scales(velora::Value{{"510300", 35.2}});
  const auto q = get_quote({"159915"});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->text("code"), (std::vector<std::string>{"510300", "999999"}));  // served whatever was asked
  EXPECT_EQ(get_etf_scale({"x"})["510300"], 35.2);

  // The next two quote calls fail and the third succeeds. Failed calls are counted too: five quote
  // calls in all (the calls under 773, 780, 786, 787 and 788), against one premium call under 772.
  p->fail_next_batch(B::Quotes, 2, InMemoryProvider::FailureKind::Runtime, "down");
  EXPECT_THROW(get_quote({"510300", "159915"}), velora::RuntimeError);
  EXPECT_THROW(get_quote({"510300"}), velora::RuntimeError);
  EXPECT_TRUE(get_quote({"588000"}).has_value());
  EXPECT_EQ(p->batch_calls(B::Quotes), 5);
  EXPECT_EQ(p->last_batch_codes(B::Quotes), (std::vector<std::string>{"588000"}));
  EXPECT_EQ(p->batch_calls(B::Premiums), 1);
  p->fail_next_batch(B::Scales, 1, InMemoryProvider::FailureKind::Fetch);
  EXPECT_THROW(get_etf_scale({"510300"}), QFeedFetchError);
}

// A provider that serves bars only keeps the defaults, which refuse.
class BarsOnly : public Provider {
 public:
  Bars daily_bars(const Symbol&, const DateRange&) override { return {}; }
  std::vector<EtfInfo> etf_list() override { return {}; }
  std::string etf_profile(std::string_view) override { return {}; }
  std::vector<std::string> etf_profile_categories() override { return {}; }
};

// A provider that overrides none of the batch calls keeps the default versions, and each of them
// throws a fetch error.
TEST(QfeedBatch, ProvidersWithoutBatchAnswersRefuse) {
  ScopedProvider scope(std::make_shared<BarsOnly>());
  EXPECT_THROW(get_etf_scale({"510300"}), QFeedFetchError);
  EXPECT_THROW(etf_premium({"510300"}), QFeedFetchError);
  EXPECT_THROW(get_quote({"510300"}), QFeedFetchError);
}

}  // namespace
}  // namespace qfeed
