#pragma once
// Bar tables for the grid advice tests.
#include <cstddef>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/frame.hpp"

namespace velora::grid_counsel::test {

using Values = std::vector<double>;

// Weekday bars from 2024-01-01 with the given high, low and close; open = close, volume 1e6.
inline Frame hlc_frame(const Values& high, const Values& low, const Values& close) {
  return Frame(Index(testing::weekdays_from("2024-01-01", close.size())),
               {{"open", close}, {"high", high}, {"low", low}, {"close", close}, {"volume", Values(close.size(), 1e6)}});
}

// n bars moving by `step` a bar from `start`: high / low 1 above / below the close.
inline Frame trend_frame(std::size_t n, double start, double step) {
  Values h, l, c;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = start + step * static_cast<double>(i);
    c.push_back(x);
    h.push_back(x + 1.0);
    l.push_back(x - 1.0);
  }
  return hlc_frame(h, l, c);
}

// n bars zig-zagging around 100: directional moves alternate, so ADX stays low.
inline Frame zigzag_frame(std::size_t n) {
  Values h, l, c;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = i % 2 ? 101.0 : 100.0;
    c.push_back(x);
    h.push_back(x + 1.0);
    l.push_back(x - 1.0);
  }
  return hlc_frame(h, l, c);
}

// A real daily table of the project's sample data ("sh.510300").
inline Frame sample_bars(const std::string& symbol) {
  return Frame::read_csv(testing::source_path("data/sample/bars/" + symbol + ".csv"));
}

}  // namespace velora::grid_counsel::test
