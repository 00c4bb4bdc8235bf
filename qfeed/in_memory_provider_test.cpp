/*
 * Tests InMemoryProvider through the library's public fetch functions. Each test gets a fresh
 * provider installed with ScopedProvider and loads it with a small set of three days of bars. The
 * tests cover lookups by different symbol spellings, range filtering, injected failures and their
 * exception types, refused malformed bars, the ETF list and profile paths, and fetches that run
 * while the installed provider is swapped.
 */
#include "qfeed/in_memory_provider.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qfeed/central_hub.hpp"
#include "qfeed/errors.hpp"
#include "qfeed/qfeed.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace qfeed {
namespace {

using velora::time::parse_date;

// Three consecutive trading days with no amount column. The closes 1.2, 2.2 and 3.2 let the range
// tests tell which rows survived.
Bars three_days() {
  Bars b;
  for (const char* d : {"2024-01-02", "2024-01-03", "2024-01-04"}) b.dates.push_back(parse_date(d));
  b.open = {1, 2, 3};
  b.high = {1.5, 2.5, 3.5};
  b.low = {0.5, 1.5, 2.5};
  b.close = {1.2, 2.2, 3.2};
  b.volume = {10, 20, 30};
  return b;
}

class QfeedInMemory : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryProvider> mem = std::make_shared<InMemoryProvider>();
  ScopedProvider scope{mem};
};

TEST_F(QfeedInMemory, ServesBarsUnderAnySymbolForm) {
  mem->add_bars("SH510300", three_days());
  // The range from 2024-01-03 to 2024-01-10 keeps the last two days, so the closes are 2.2 and
  // 3.2.
  const auto df = get_any_ohlc("510300.SH", "2024-01-03", "2024-01-10");
  ASSERT_TRUE(df.has_value());
  EXPECT_EQ(velora::to_vector(df->values("close")), (std::vector<double>{2.2, 3.2}));
  // three_days leaves amount empty, so the frame has no amount column.
  EXPECT_FALSE(df->has_column("amount"));
  EXPECT_EQ(mem->calls("510300"), 1);
  // The test expects no frame when the range holds no bars. An unknown symbol (next line) throws
  // instead.
  EXPECT_FALSE(get_any_ohlc("510300", "2025-01-01").has_value());
  EXPECT_THROW(get_any_ohlc("510500"), QFeedFetchError);
}

TEST_F(QfeedInMemory, InjectedFailuresHitTheNextCallsOnly) {
  mem->add_bars("510300", three_days());
  // Two failures are queued. The first call throws with "boom", the second also throws, and the
  // third is served; all three count as calls.
  mem->fail_next("sh.510300", 2, InMemoryProvider::FailureKind::Fetch, "boom");
  try {
    get_any_ohlc("510300");
    FAIL() << "no error";
  } catch (const QFeedFetchError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_THROW(get_any_ohlc("510300"), QFeedFetchError);
  EXPECT_TRUE(get_any_ohlc("510300").has_value());
  EXPECT_EQ(mem->calls("510300"), 3);
}

TEST_F(QfeedInMemory, EachFailureKindThrowsItsType) {
  using K = InMemoryProvider::FailureKind;
  mem->add_bars("159915", three_days());
  mem->fail_next("159915", 1, K::Param);
  EXPECT_THROW(get_any_ohlc("159915"), QFeedParamError);
  mem->fail_next("159915", 1, K::Runtime);
  EXPECT_THROW(get_any_ohlc("159915"), velora::RuntimeError);
  mem->fail_next("159915", 1, K::Value);
  EXPECT_THROW(get_any_ohlc("159915"), velora::ValueError);
  mem->fail_next("159915", 1, K::Type);
  EXPECT_THROW(get_any_ohlc("159915"), velora::TypeError);
  // A failure for one symbol leaves the others alone.
  mem->add_bars("510300", three_days());
  // A failure queued for 159915 does not touch the request for 510300.
  mem->fail_next("159915", 1, K::Fetch);
  EXPECT_TRUE(get_any_ohlc("510300").has_value());
  EXPECT_THROW(get_any_ohlc("159915"), QFeedFetchError);
}

TEST_F(QfeedInMemory, RefusesMalformedBars) {
  Bars uneven = three_days();
  uneven.close.pop_back();
  EXPECT_THROW(mem->add_bars("510300", uneven), QFeedParamError);
  Bars repeated = three_days();
  // Setting the third date equal to the second breaks the strictly ascending rule.
  repeated.dates[2] = repeated.dates[1];
  EXPECT_THROW(mem->add_bars("510300", repeated), QFeedParamError);
  Bars amount = three_days();
  // The amount column may be empty but not partial: here it has 2 values against 3 dates.
  amount.amount = {1, 2};
  EXPECT_THROW(mem->add_bars("510300", amount), QFeedParamError);
}

TEST_F(QfeedInMemory, EtfListAndProfilesWithFailures) {
  mem->set_etf_list({{"510300", "沪深300ETF", 1000.0}, {"159915", "创业板ETF", 50.0}, {"512880", "证券ETF", 20.0}});
  const auto rows = get_filtered_etfs(20.0);
  // The scales 1000, 50 and 20 against a threshold of 20 keep all three, and a threshold of 50
  // keeps two. A fund at exactly the threshold is therefore kept.
  ASSERT_EQ(rows.size(), 3u);  // the threshold is inclusive
  EXPECT_EQ(rows[0].code, "510300");
  EXPECT_EQ(get_filtered_etfs(50.0).size(), 2u);
  mem->fail_next_etf_list(1, InMemoryProvider::FailureKind::Fetch);
  // The single queued failure hits only this call, so the next call with the same threshold
  // returns all three rows.
  EXPECT_THROW(get_filtered_etfs(0.0), QFeedFetchError);
  EXPECT_EQ(get_filtered_etfs(0.0).size(), 3u);

  mem->set_profile("us", "etf:\n- SPY\n");
  mem->set_profile("cn", "etf:\n- '510300'\n");
  EXPECT_EQ(central_hub::fetch_etf_profile("us"), "etf:\n- SPY\n");
  // "overseas" was never set, so this is a fetch error.
  EXPECT_THROW(central_hub::fetch_etf_profile("overseas"), QFeedFetchError);
  const auto list = central_hub::list_etf_profiles();
  ASSERT_EQ(list.size(), 2u);
  // The categories were set as "us" and then "cn", but the list comes back sorted.
  EXPECT_EQ(list[0]["category"], "cn");
  EXPECT_EQ(list[1]["category"], "us");
  mem->fail_next_profiles(1, InMemoryProvider::FailureKind::Runtime);
  // list_etf_profiles calls etf_profile_categories, which uses up the queued profile failure and
  // throws its Runtime kind.
  EXPECT_THROW(central_hub::list_etf_profiles(), velora::RuntimeError);
}

TEST_F(QfeedInMemory, ConcurrentFetchesWhileProvidersAreSwapped) {
  mem->add_bars("510300", three_days());
  auto other = std::make_shared<InMemoryProvider>();
  other->add_bars("510300", three_days());
  std::vector<std::thread> workers;
  std::atomic<int> served{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (get_any_ohlc("510300", "2024-01-01", "2024-12-31")->rows() == 3) ++served;
      }
    });
  }
  // Alternates the installed provider 200 times while 4 workers each fetch 200 times. Both
  // providers hold the same three days, so all 800 fetches must see 3 rows whichever provider
  // served them, and the two call counts must add up to 800.
  for (int i = 0; i < 200; ++i) set_provider(i % 2 ? mem : std::static_pointer_cast<Provider>(other));
  for (auto& t : workers) t.join();
  EXPECT_EQ(served.load(), 800);
  EXPECT_EQ(mem->calls("510300") + other->calls("510300"), 800);
}

}  // namespace
}  // namespace qfeed
