#pragma once
// Bar tables built in code for the lifecycle tests.
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/setup_lifecycle/operations.hpp"

namespace velora::lifecycle_test {

// Columns of a daily bar table, one value per row.
struct Bars {
  std::vector<double> open, high, low, close, volume;

  // n flat bars: open = close = `price`, high / low 0.5 % around it, volume 100.
  static Bars flat(std::size_t n, double price = 10.0) {
    Bars b;
    for (std::size_t i = 0; i < n; ++i) b.push(price, price * 1.005, price * 0.995, price, 100.0);
    return b;
  }
  void push(double o, double h, double l, double c, double v) {
    open.push_back(o);
    high.push_back(h);
    low.push_back(l);
    close.push_back(c);
    volume.push_back(v);
  }
  // Replaces row i (negative: from the end).
  void set(long i, double o, double h, double l, double c, double v) {
    const auto k = static_cast<std::size_t>(i < 0 ? static_cast<long>(close.size()) + i : i);
    open[k] = o;
    high[k] = h;
    low[k] = l;
    close[k] = c;
    volume[k] = v;
  }
  std::size_t size() const { return close.size(); }

  Frame frame() const {
    return Frame(Index(testing::weekdays_from("2023-01-02", close.size())),
                 {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
  }
  std::shared_ptr<const Frame> shared() const { return std::make_shared<const Frame>(frame()); }
};

// Flat bars with a heavy bullish bar two bars before the latest and a quiet latest bar that
// holds its low: a confirmed volume-surge pullback.
inline Bars surge_pullback_bars(std::size_t n = 40) {
  Bars b = Bars::flat(n);
  b.set(-3, 10.0, 10.3, 9.98, 10.25, 300.0);
  b.set(-2, 10.25, 10.28, 10.1, 10.15, 120.0);
  b.set(-1, 10.15, 10.2, 10.05, 10.12, 90.0);
  return b;
}

}  // namespace velora::lifecycle_test
