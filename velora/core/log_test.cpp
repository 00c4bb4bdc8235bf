/*
 * Tests that get() hands out one sink-free, debug-level logger per name, even when several threads
 * ask at once. They also check that CaptureLog attaches to one logger or to every logger, records
 * debug and up, detaches when destroyed, and that nested captures each get the messages.
 */
#include "velora/core/log.hpp"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <thread>

namespace velora::log {
namespace {

TEST(Log, SameLoggerForTheSameNameAndNoSinks) {
  auto a = get("velora.test.same");
  auto b = get("velora.test.same");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->name(), "velora.test.same");
  EXPECT_TRUE(a->sinks().empty());  // prints nothing on its own
  EXPECT_EQ(a->level(), spdlog::level::debug);
  EXPECT_EQ(spdlog::get("velora.test.same"), a);
}

TEST(Log, ConcurrentFirstUseCreatesOneLogger) {
  std::vector<std::shared_ptr<spdlog::logger>> seen(8);
  {
    // The threads live in this block, so their jthread destructors join them before seen is read
    // below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = get("velora.test.race"); });
  }
  for (const auto& l : seen) EXPECT_EQ(l, seen[0]);
}

TEST(Log, CaptureOneLoggerSeesDebugAndUp) {
  auto logger = get("velora.test.one");
  auto other = get("velora.test.other");
  {
    CaptureLog capture("velora.test.one");
    // Trace is below the debug level the loggers are set to, so only the next two calls are
    // recorded.
    logger->trace("too fine");
    logger->debug("fetched {} rows", 42);
    logger->warn("missing benchmark for {}", "510300");
    // No capture is attached to other, so this record reaches no sink.
    other->error("not captured here");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    EXPECT_EQ(records[0].message, "fetched 42 rows");
    EXPECT_EQ(records[0].logger, "velora.test.one");
    EXPECT_EQ(records[1].level, spdlog::level::warn);
    EXPECT_TRUE(capture.contains("benchmark for 510300"));
    EXPECT_FALSE(capture.contains("not captured"));
    capture.clear();
    EXPECT_TRUE(capture.messages().empty());
  }
  EXPECT_TRUE(logger->sinks().empty());  // detached again
}

TEST(Log, CaptureAllIncludesLoggersCreatedLater) {
  auto early = get("velora.test.early");
  {
    CaptureLog capture;
    early->info("first");
    get("velora.test.late")->info("second");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"first", "second"}));
  }
  EXPECT_TRUE(early->sinks().empty());
  // The logger first made while the capture-all was alive loses its sink too when the capture
  // ends.
  EXPECT_TRUE(get("velora.test.late")->sinks().empty());
  {
    // A fresh capture-all starts empty: nothing recorded by the earlier capture carries over.
    CaptureLog capture;
    get("velora.test.late")->info("third");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"third"}));
  }
}

TEST(Log, NestedCapturesEachSeeTheMessages) {
  auto logger = get("velora.test.nested");
  CaptureLog all;
  {
    CaptureLog one("velora.test.nested");
    logger->info("both");
    EXPECT_EQ(one.messages().size(), 1u);
  }
  // The inner capture is gone by now, but the outer one is still attached and keeps receiving.
  logger->info("outer only");
  EXPECT_EQ(all.messages(), (std::vector<std::string>{"both", "outer only"}));
}

}  // namespace
}  // namespace velora::log
