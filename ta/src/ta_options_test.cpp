// Options at their default markers, and every function over a grid of options and indices
// with inputs and outputs no longer than the call may touch.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ta_exact_calls_test.hpp"

namespace velora_ta::exact {
namespace {

// A wandering price with uneven bars: dojis, bars without a shadow, bars without any range.
Series wandering_bars(int n) {
  Series b;
  std::uint32_t seed = 2024;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / double(1u << 24);
  };
  double price = 20.0;
  for (int i = 0; i < n; ++i) {
    double open = price + (next() - 0.5) * 0.8;
    double close = i % 11 == 5 ? open : open + (next() - 0.5) * 2.0;
    double high = std::max(open, close) + (i % 5 == 0 ? 0.0 : next());
    double low = std::min(open, close) - (i % 7 == 0 ? 0.0 : next());
    if (i % 13 == 9) high = low = close = open;
    b.open.push_back(open);
    b.high.push_back(high);
    b.low.push_back(low);
    b.close.push_back(close);
    b.volume.push_back(500.0 + next() * 1000.0);
    price = close;
  }
  return b;
}

// Every function with its options at the markers answers, bit for bit, what it answers with
// its documented defaults written out, from the bar its lookback at the markers names.
TEST(TaOptions, DefaultMarkersGiveTheDefaults) {
  const int n = 100;
  const Series bars = wandering_bars(n);
  const struct {
    int s, e, from;
  } ranges[] = {{0, n - 1, 0}, {40, n - 1, 60}};
  for (const Function& fn : functions()) {
    const Options markers = markers_of(fn), defaults = defaults_of(fn);
    for (int g = 0; g < fn.groups; ++g) {
      SCOPED_TRACE(describe(fn, markers, 0, n - 1, 0));
      EXPECT_GE(fn.lookback(markers, g), 0);
      EXPECT_EQ(fn.lookback(markers, g), fn.lookback(defaults, g));
    }
    for (const auto& r : ranges) {
      const std::string what = describe(fn, markers, r.s, r.e, r.from);
      const int span = r.e - r.s + 1;
      const int sizes[2] = {span, span};
      std::string fault;
      const Outcome a = invoke(fn, markers, r.s, r.e, r.from, bars, 0, sizes, 8, fault);
      const Outcome b = invoke(fn, defaults, r.s, r.e, r.from, bars, 0, sizes, 8, fault);
      EXPECT_EQ(fault, "") << what;
      ASSERT_EQ(a.rc, TA_SUCCESS) << what;
      ASSERT_EQ(b.rc, TA_SUCCESS) << what;
      for (int g = 0; g < fn.groups; ++g) {
        int first = std::max(r.s, fn.lookback(markers, g));
        if (fn.from) first = std::max(first, r.from);
        EXPECT_EQ(a.beg[g], first) << what;
        EXPECT_EQ(a.count[g], r.e - first + 1) << what;
        EXPECT_EQ(b.beg[g], a.beg[g]) << what;
        ASSERT_EQ(b.count[g], a.count[g]) << what;
        for (int k = 0; k < fn.arrays; ++k)
          for (int i = 0; i < a.count[g]; ++i)
            ASSERT_TRUE(same_bits(a.values[g][k][i], b.values[g][k][i]))
                << what << " output " << k << " at " << i << ": " << a.values[g][k][i] << " vs "
                << b.values[g][k][i];
      }
    }
  }
}

// The filed case: ATR at its default period over 100 bars is the 14-bar average true range
// from bar 14 on, whose first value is the mean of the true ranges of bars 1 to 14.
TEST(TaOptions, AtrAtTheDefaultMarkerIsFourteenBars) {
  const Series bars = wandering_bars(100);
  std::vector<double> out(100, -1.0);
  int beg = -1, n = -1;
  ASSERT_EQ(TA_ATR(0, 99, bars.high.data(), bars.low.data(), bars.close.data(), TA_INTEGER_DEFAULT,
                   &beg, &n, out.data()),
            TA_SUCCESS);
  EXPECT_EQ(TA_ATR_Lookback(TA_INTEGER_DEFAULT), 14);
  EXPECT_EQ(beg, 14);
  ASSERT_EQ(n, 86);
  double sum = 0.0;
  for (int t = 1; t <= 14; ++t) {
    const double prev = bars.close[t - 1];
    sum += std::max({bars.high[t] - bars.low[t], std::fabs(bars.high[t] - prev),
                     std::fabs(bars.low[t] - prev)});
  }
  EXPECT_TRUE(same_bits(out[0], sum / 14)) << out[0] << " vs " << sum / 14;
}

// Bars ending in a morning star: ten small bodies, a long black one, a doji whose whole candle
// gaps below it, and a long white one gapping up and closing 45% into the black body (the
// morning star, its doji form and the abandoned baby at their default penetration of 30%, none
// at 55%); mirrored, the evening forms. Or ending in a dark cloud cover closing 65% into the
// white body (its default is 50%).
Series pattern_bars(bool dark_cloud, bool mirrored) {
  Series b;
  auto bar = [&](double o, double h, double l, double c) {
    if (mirrored) {
      std::swap(h, l);
      o = 200 - o, h = 200 - h, l = 200 - l, c = 200 - c;
    }
    b.open.push_back(o);
    b.high.push_back(h);
    b.low.push_back(l);
    b.close.push_back(c);
    b.volume.push_back(1000);
  };
  // As long as the deepest lookback needs, whichever pattern ends them.
  for (int i = 0; i < (dark_cloud ? 11 : 10); ++i) bar(100, 100.7, 99.8, 100.5);
  if (dark_cloud) {
    bar(98, 102.2, 97.8, 102);
    bar(102.5, 102.6, 99.3, 99.4);
  } else {
    bar(102, 102.2, 97.8, 98);
    bar(97, 97.4, 96.8, 97.02);
    bar(97.6, 100, 97.5, 99.8);
  }
  return b;
}

// A penetration at its marker is the documented default: the fixtures show a pattern there
// that a deeper penetration no longer finds.
TEST(TaOptions, PenetrationMarkerIsTheDefault) {
  for (const Function& fn : functions()) {
    if (fn.options.empty() || fn.options[0].kind != Kind::Real || !fn.integer) continue;
    bool shown = false;
    for (const bool dark_cloud : {false, true}) {
      for (const bool mirrored : {false, true}) {
        const Series bars = pattern_bars(dark_cloud, mirrored);
        const int e = bars.size() - 1;
        const int sizes[2] = {1, 1};
        auto last_bar = [&](double penetration) {
          std::string fault;
          Options opt{};
          opt[0] = penetration;
          const Outcome o = invoke(fn, opt, e, e, e, bars, 0, sizes, 8, fault);
          EXPECT_EQ(fault, "") << fn.name;
          EXPECT_EQ(o.rc, TA_SUCCESS) << fn.name;
          EXPECT_EQ(o.count[0], 1) << fn.name;
          std::vector<double> signals;
          for (int k = 0; k < fn.arrays; ++k)
            signals.push_back(o.values[0][k].empty() ? -1.0 : o.values[0][k][0]);
          return signals;
        };
        const double fallback = fn.options[0].fallback;
        const std::vector<double> at_marker = last_bar(TA_REAL_DEFAULT);
        EXPECT_EQ(at_marker, last_bar(fallback)) << fn.name;
        const std::vector<double> none(fn.arrays, 0.0);
        if (at_marker != none && last_bar(fallback + 0.25) == none) shown = true;
      }
    }
    EXPECT_TRUE(shown) << fn.name << ": no fixture tells its default penetration from a deeper one";
  }
}

// Each option of the bands and of the stochastic's two smoothings goes where it belongs: the
// middle band is the chosen average and the bands lie their own multiples of the population
// deviation from it; slow K is fast K smoothed by its average, slow D slow K smoothed by its own.
TEST(TaOptions, EachOptionTakesItsPlace) {
  const int n = 60;
  const Series bars = wandering_bars(n);
  const std::vector<double>& x = bars.close;
  auto average = [&](const std::vector<double>& in, int period, TA_MAType type) {
    std::vector<double> out(in.size());
    int beg = -1, count = -1;
    const int last = static_cast<int>(in.size()) - 1;
    EXPECT_EQ(type == TA_MAType_SMA ? TA_SMA(0, last, in.data(), period, &beg, &count, out.data())
                                    : TA_EMA(0, last, in.data(), period, &beg, &count, out.data()),
              TA_SUCCESS);
    out.resize(count);
    return out;
  };
  const struct {
    TA_MAType type;
    double up, down;
  } bands[] = {{TA_MAType_EMA, 2.0, 1.5}, {TA_MAType_SMA, 1.0, 3.0}};
  for (const auto& row : bands) {
    SCOPED_TRACE(testing::Message() << "bands, type " << row.type << " up " << row.up);
    std::vector<double> upper(n), middle(n), lower(n);
    int beg = -1, count = -1;
    ASSERT_EQ(TA_BBANDS(0, n - 1, x.data(), 5, row.up, row.down, row.type, &beg, &count,
                        upper.data(), middle.data(), lower.data()),
              TA_SUCCESS);
    ASSERT_EQ(beg, 4);
    const std::vector<double> mid = average(x, 5, row.type);
    ASSERT_EQ(count, static_cast<int>(mid.size()));
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(same_bits(middle[i], mid[i])) << i;
      double mean = 0.0, squares = 0.0;
      for (int j = i; j < i + 5; ++j) mean += x[j] / 5;
      for (int j = i; j < i + 5; ++j) squares += (x[j] - mean) * (x[j] - mean) / 5;
      const double deviation = std::sqrt(squares);
      EXPECT_NEAR(upper[i], middle[i] + row.up * deviation, 1e-9) << i;
      EXPECT_NEAR(lower[i], middle[i] - row.down * deviation, 1e-9) << i;
    }
  }
  std::vector<double> fast_k(n), unused(n);
  int beg = -1, count = -1;
  ASSERT_EQ(TA_STOCH(0, n - 1, bars.high.data(), bars.low.data(), x.data(), 5, 1, TA_MAType_SMA, 1,
                     TA_MAType_SMA, &beg, &count, fast_k.data(), unused.data()),
            TA_SUCCESS);
  ASSERT_EQ(beg, 4);
  fast_k.resize(count);
  const struct {
    int k_period;
    TA_MAType k_type;
    int d_period;
    TA_MAType d_type;
  } stochs[] = {{3, TA_MAType_SMA, 4, TA_MAType_EMA}, {4, TA_MAType_EMA, 3, TA_MAType_SMA}};
  for (const auto& row : stochs) {
    SCOPED_TRACE(testing::Message() << "stochastic, slow K " << row.k_period << " type "
                                    << row.k_type);
    std::vector<double> slow_k(n), slow_d(n);
    ASSERT_EQ(TA_STOCH(0, n - 1, bars.high.data(), bars.low.data(), x.data(), 5, row.k_period,
                       row.k_type, row.d_period, row.d_type, &beg, &count, slow_k.data(),
                       slow_d.data()),
              TA_SUCCESS);
    EXPECT_EQ(beg, 4 + (row.k_period - 1) + (row.d_period - 1));
    const std::vector<double> k = average(fast_k, row.k_period, row.k_type);
    const std::vector<double> d = average(k, row.d_period, row.d_type);
    ASSERT_EQ(count, static_cast<int>(d.size()));
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(same_bits(slow_k[i], k[i + row.d_period - 1])) << i;
      EXPECT_TRUE(same_bits(slow_d[i], d[i])) << i;
    }
  }
}

void add_unique(std::vector<double>& values, double v) {
  for (double x : values)
    if (same_bits(x, v)) return;
  values.push_back(v);
}

// An option's values to try: its marker, its bounds and one step past them, small values,
// values past the bars, and values the option never takes. `few` keeps the telling ones for
// functions with many options, whose grid is the product of theirs.
std::vector<double> option_grid(const OptionRange& range, int bars, bool few) {
  std::vector<double> candidates;
  const double m = marker(range.kind);
  switch (range.kind) {
    case Kind::Period:
      candidates = few ? std::vector<double>{m, range.lo - 1, range.lo, 3, range.fallback, range.hi + 1}
                       : std::vector<double>{m, range.lo - 1, range.lo, range.lo + 1, 3, range.fallback,
                                             double(bars - 1), double(bars), range.hi, range.hi + 1,
                                             0, -1, INT_MAX, INT_MIN + 1.0};
      break;
    case Kind::Real: {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      const double inf = std::numeric_limits<double>::infinity();
      candidates = few ? std::vector<double>{m, 0, 1, 2.5, -1.5, nan, 3.5e37}
                       : std::vector<double>{m, range.lo, 0, 0.3, 1, 2.5, -1.5, range.hi, 3.5e37,
                                             -3.5e37, nan, inf, -inf, std::nextafter(m, 0.0)};
      break;
    }
    case Kind::MAType:
      candidates = few ? std::vector<double>{m, 0, 1, 2, 9}
                       : std::vector<double>{m, 0, 1, 2, 8, 9, -1, INT_MAX};
      break;
  }
  std::vector<double> values;
  for (double v : candidates) add_unique(values, v);
  return values;
}

struct Indices {
  int s, e, from;
};

// Ranges at the edges of the bars and of the warm-up, and ranges the functions refuse;
// fromIdx (for the _From functions) before, at and past the range and the warm-up. Options
// the call refuses need only a few ranges: nothing of the range is read.
std::vector<Indices> index_grid(int lookback, int bars, bool from, bool refused) {
  const int last = bars - 1;
  if (refused) return {{0, last, 0}, {3, 9, 3}, {-1, last, -1}, {5, 4, 5}};
  const int pairs[][2] = {{0, last},
                          {0, 0},
                          {last, last},
                          {lookback, last},
                          {lookback, lookback},
                          {lookback - 1, lookback + 1},
                          {lookback + 1, last},
                          {lookback - 3, lookback - 1},
                          {bars / 2, bars / 2 + 2},
                          {3, 9}};
  std::vector<Indices> grid;
  for (const auto& p : pairs) {
    if (p[0] < 0 || p[1] < p[0] || p[1] > last) continue;
    const int froms[] = {p[0], p[0] + 1, lookback, p[1], p[1] + 1, -1};
    for (int f : froms) {
      grid.push_back({p[0], p[1], f});
      if (!from) break;
    }
  }
  grid.push_back({-1, last, -1});
  grid.push_back({5, 4, 5});
  grid.push_back({0, -1, 0});
  return grid;
}

// Every function over the grid of its options and of indices, with inputs holding only the
// bars from startIdx less the lookback to endIdx and outputs only the results the lookback
// allows: the right code, begin and count, the results of whole arrays with the defaults
// written out, nothing touched outside the buffers (under AddressSanitizer any stray access
// stops the run).
TEST(TaOptions, SweepWithExactBuffers) {
  const int n = 48;
  const Series bars = wandering_bars(n);
  for (const Function& fn : functions()) {
    const bool few = fn.options.size() > 2;
    std::vector<std::vector<double>> grids;
    for (const OptionRange& range : fn.options) grids.push_back(option_grid(range, n, few));
    std::vector<size_t> at(grids.size(), 0);
    int failures = 0;
    for (bool more = true; more && failures < 5;) {
      Options opt{};
      for (size_t k = 0; k < grids.size(); ++k) opt[k] = grids[k][at[k]];
      int deepest = 0;
      bool refused = false;
      for (int g = 0; g < fn.groups; ++g) {
        deepest = std::max(deepest, fn.lookback(opt, g));
        refused = refused || fn.lookback(opt, g) < 0;
      }
      for (const Indices& ix : index_grid(deepest, n, fn.from, refused)) {
        const std::string fault = check_exact(fn, opt, ix.s, ix.e, ix.from, bars);
        if (fault.empty()) continue;
        ADD_FAILURE() << describe(fn, opt, ix.s, ix.e, ix.from) << fault;
        if (++failures == 5) break;
      }
      // The next combination of options (the first option turning fastest).
      more = false;
      for (size_t k = 0; k < grids.size() && !more; ++k) {
        if (++at[k] < grids[k].size()) more = true;
        else at[k] = 0;
      }
    }
  }
}

}  // namespace
}  // namespace velora_ta::exact
