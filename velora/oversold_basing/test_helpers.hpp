#pragma once
// Bar tables for the oversold tests.
#include <algorithm>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "test_support.hpp"

namespace velora::oversold_basing::test {

using Values = std::vector<double>;

// n weekdays from `first`, or with `weekdays` false n dates `step` calendar days apart.
inline std::vector<Timestamp> dates(const char* first, std::size_t n, bool weekdays = true, long step = 1) {
  return weekdays ? testing::weekdays_from(first, n) : testing::dates_from(first, n, step);
}

struct Bars {
  Values open, high, low, close, volume;
};

// Bars opening at the previous close, a 1 % band around open and close.
inline Bars from_closes(const Values& close, double volume = 1e6) {
  Bars b;
  for (std::size_t i = 0; i < close.size(); ++i) {
    double o = i == 0 ? close[0] : close[i - 1];
    b.open.push_back(o);
    b.close.push_back(close[i]);
    b.high.push_back(std::max(o, close[i]) * 1.01);
    b.low.push_back(std::min(o, close[i]) * 0.99);
    b.volume.push_back(volume);
  }
  return b;
}

inline Frame frame(const std::vector<Timestamp>& idx, const Bars& b) {
  return Frame(Index(idx), {{"open", b.open}, {"high", b.high}, {"low", b.low}, {"close", b.close},
                            {"volume", b.volume}});
}

inline std::vector<std::string> keys(const Value& m) {
  std::vector<std::string> out;
  for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
  return out;
}

inline std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace velora::oversold_basing::test
