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
#include <thread>
#include <type_traits>
#include <vector>

namespace velora {

// fn(input) for every input, on up to `workers` std::jthread workers (never more than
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
  {
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(workers), n);
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t w = 0; w < count; ++w) {
      threads.emplace_back([&] {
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
    }
  }  // jthreads join here
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace velora
