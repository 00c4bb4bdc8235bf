#pragma once
// Runs one function over many inputs on a few threads; results come back in input order.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <ranges>
#include <type_traits>
#include <vector>

namespace velora {

namespace detail {
// Runs `work` on `count` new threads and returns once every one has finished. Their stacks
// are of kWorkerStackBytes: the usual default of 8 MiB would make eight workers' stacks more
// than the C library keeps for reuse when threads end, so each pass would map and fault in
// fresh stacks. A thread that cannot be started is a std::system_error, once the threads
// already started have finished.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{4} << 20;
void run_on_threads(std::size_t count, const std::function<void()>& work);
}  // namespace detail

// fn(input) for every input, on up to `workers` worker threads (never more than
// there are inputs); with workers <= 1 everything runs on the caller's thread, in order.
// Returns the results in input order. When jobs throw, no new job starts, every worker is
// joined, and the failure of the earliest failing job in input order is rethrown. Jobs are
// taken in input order, so every job before that one has run.
template <std::ranges::random_access_range Range, class Fn>
  requires std::ranges::sized_range<Range>
auto map_ordered(const Range& inputs, Fn&& fn, int workers)
    -> std::vector<std::decay_t<std::invoke_result_t<Fn&, std::ranges::range_reference_t<const Range>>>> {
  using Result = std::decay_t<std::invoke_result_t<Fn&, std::ranges::range_reference_t<const Range>>>;
  static_assert(!std::is_void_v<Result>, "map_ordered needs a function that returns a value");
  const std::size_t n = std::ranges::size(inputs);
  std::vector<Result> out;
  out.reserve(n);
  auto first = std::ranges::begin(inputs);

  if (workers <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::invoke(fn, first[static_cast<std::ptrdiff_t>(i)]));
    return out;
  }

  std::vector<std::optional<Result>> results(n);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  detail::run_on_threads(std::min<std::size_t>(static_cast<std::size_t>(workers), n), [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        results[i].emplace(std::invoke(fn, first[static_cast<std::ptrdiff_t>(i)]));
      } catch (...) {
        errors[i] = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace velora
