#include "velora/core/thread_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
// The stack sizes of four workers, each as pthread reports it.
std::vector<std::size_t> worker_stack_sizes() {
  return map_ordered(
      std::vector<int>(16, 0),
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
}

// The C library hands a new thread a cached stack of up to four times the size asked for, so
// in a process whose earlier threads had the usual 8 MiB the sizes say nothing. The probe
// runs in a fresh copy of this program, whose cache is empty.
TEST(MapOrdered, WorkersHaveTheirOwnStackSize) {
  if (std::getenv("VELORA_STACK_PROBE")) {
    for (std::size_t size : worker_stack_sizes()) EXPECT_EQ(size, detail::kWorkerStackBytes);
    return;
  }
  std::string filter = "--gtest_filter=MapOrdered.WorkersHaveTheirOwnStackSize";
  char* argv[] = {const_cast<char*>("core_tests"), filter.data(), nullptr};
  std::vector<std::string> env_text = {"VELORA_STACK_PROBE=1"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("GTEST_", 0) != 0) env_text.emplace_back(*e);  // no shard of ctest's
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe failed: status " << status;
}

TEST(MapOrdered, MoveOnlyResults) {
  auto out = map_ordered(std::vector<int>{1, 2, 3}, [](int x) { return std::make_unique<int>(x); }, 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(*out[2], 3);
}

}  // namespace
}  // namespace velora
