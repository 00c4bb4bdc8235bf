#pragma once
// Small daily bar tables for the sleeve backtest tests (test-only header).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"

namespace sleeve_test {

struct Bar {
  double o, h, l, c;
};

// One bar per calendar day from `first`, with a constant volume.
inline velora::Frame bars_frame(const std::vector<Bar>& bars, const char* first = "2021-01-01") {
  std::vector<double> o, h, l, c;
  for (const Bar& b : bars) {
    o.push_back(b.o);
    h.push_back(b.h);
    l.push_back(b.l);
    c.push_back(b.c);
  }
  return velora::Frame(velora::Index::times(velora::testing::dates_from(first, bars.size())),
                       {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", std::vector<double>(bars.size(), 1e6)}});
}

// `n` bars at `price` with a range of 1 around it (open = close = price).
inline std::vector<Bar> flat(std::size_t n, double price = 100.0) {
  return std::vector<Bar>(n, Bar{price, price + 0.5, price - 0.5, price});
}

// Date text of bar i of a table made by bars_frame.
inline std::string day(std::size_t i, const char* first = "2021-01-01") {
  return velora::time::format_date(velora::time::add_days(velora::time::parse_date(first), static_cast<long>(i)));
}

}  // namespace sleeve_test
