#include "velora/core/thread_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace velora {
namespace {

using namespace std::chrono_literals;

TEST(MapOrdered, ResultsInInputOrderWhateverTheFinishOrder) {
  std::vector<int> inputs;
  for (int i = 0; i < 40; ++i) inputs.push_back(i);
  std::mutex m;
  std::set<std::thread::id> threads;
  auto out = map_ordered(
      inputs,
      [&](int x) {
        // Early inputs sleep longest, so they finish last.
        std::this_thread::sleep_for(std::chrono::microseconds((40 - x) * 200));
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
        return std::to_string(x * x);
      },
      4);
  ASSERT_EQ(out.size(), inputs.size());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], std::to_string(i * i));
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(MapOrdered, OneWorkerRunsInOrderOnTheCallersThread) {
  const std::vector<std::string> inputs{"a", "b", "c"};
  std::vector<std::string> seen;
  const auto caller = std::this_thread::get_id();
  for (int workers : {1, 0, -3}) {
    seen.clear();
    auto out = map_ordered(
        inputs,
        [&](const std::string& s) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          seen.push_back(s);
          return s.size();
        },
        workers);
    EXPECT_EQ(seen, inputs);
    EXPECT_EQ(out, (std::vector<std::size_t>{1, 1, 1}));
  }
}

TEST(MapOrdered, EmptyInputAndMoreWorkersThanJobs) {
  EXPECT_TRUE(map_ordered(std::vector<int>{}, [](int x) { return x; }, 8).empty());
  EXPECT_EQ(map_ordered(std::vector<int>{3, 4}, [](int x) { return x + 1; }, 16), (std::vector<int>{4, 5}));
}

TEST(MapOrdered, EarliestFailureInInputOrderIsRethrown) {
  std::vector<int> inputs;
  for (int i = 0; i < 12; ++i) inputs.push_back(i);
  std::atomic<int> finished{0};
  try {
    map_ordered(
        inputs,
        [&](int x) -> int {
          // Job 3 fails late, job 7 fails early: input order decides.
          if (x == 3) {
            std::this_thread::sleep_for(30ms);
            throw std::invalid_argument("job 3");
          }
          if (x == 7) throw std::runtime_error("job 7");
          ++finished;
          return x;
        },
        6);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "job 3");
  }
  // All jobs before the failing one ran to completion before the call returned.
  EXPECT_GE(finished.load(), 3);
}

TEST(MapOrdered, FailureWithOneWorkerStopsAtTheFailingJob) {
  std::vector<int> ran;
  EXPECT_THROW(map_ordered(
                   std::vector<int>{0, 1, 2, 3},
                   [&](int x) {
                     ran.push_back(x);
                     if (x == 1) throw std::out_of_range("one");
                     return x;
                   },
                   1),
               std::out_of_range);
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
}

// The workers run on stacks of the size the pool sets, whatever the process's default.
TEST(MapOrdered, WorkersHaveTheirOwnStackSize) {
  const std::vector<int> inputs(16, 0);
  const auto sizes = map_ordered(
      inputs,
      [](int) {
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
        }
        return size;
      },
      4);
  for (std::size_t size : sizes) EXPECT_EQ(size, detail::kWorkerStackBytes);
}

TEST(MapOrdered, MoveOnlyResults) {
  auto out = map_ordered(std::vector<int>{1, 2, 3}, [](int x) { return std::make_unique<int>(x); }, 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(*out[2], 3);
}

}  // namespace
}  // namespace velora
