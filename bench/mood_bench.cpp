// Sentiment indices over ten years of daily bars: the US heat score of one symbol, the
// thermometer's rolling quantile, and the thermometer series of a 40-ETF pool.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/mood_thermometer.hpp"
#include "velora/us_mood.hpp"

namespace {

// Returns the first n weekdays (index below 5) on or after 2015-01-05.
std::vector<velora::Timestamp> weekdays(std::size_t n) {
  std::vector<velora::Timestamp> out;
  for (auto d = velora::time::parse_date("2015-01-05"); out.size() < n; d = velora::time::add_days(d, 1))
    if (velora::time::weekday(d) < 5) out.push_back(d);
  return out;
}

struct Bars {
  std::vector<double> o, h, l, c, v;
};

// The caller's rng is advanced in place, so successive calls on one generator give different
// paths. The close drifts 0.03% a step with 1.3% volatility. The open sits a small wick away from
// the previous close, and volume is lognormal around e^18.
Bars walk(std::size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> step(0.0003, 0.013), wick(0.0, 0.004);
  std::lognormal_distribution<double> vol(18.0, 0.35);
  Bars b;
  double price = 3.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double open = price * (1.0 + wick(rng));
    price *= std::exp(step(rng));
    b.o.push_back(open);
    b.c.push_back(price);
    // The wicks are drawn separately, so high ≥ max(open, close) and low ≤ min(open, close).
    b.h.push_back(std::max(open, price) * (1.0 + std::abs(wick(rng))));
    b.l.push_back(std::min(open, price) * (1.0 - std::abs(wick(rng))));
    b.v.push_back(vol(rng));
  }
  return b;
}

void BM_SingleUsHeatScore(benchmark::State& state) {
  const std::size_t n = 2520;
  std::mt19937_64 rng(1);
  const Bars b = walk(n, rng);
  const velora::Frame df(velora::Index(weekdays(n)),
                         {{"open", b.o}, {"high", b.h}, {"low", b.l}, {"close", b.c}, {"volume", b.v}});
  for (auto _ : state) benchmark::DoNotOptimize(velora::us_mood::compute_single_us_heat_score(df));
}
BENCHMARK(BM_SingleUsHeatScore)->Unit(benchmark::kMillisecond);

void BM_RollingQuantile(benchmark::State& state) {
  const std::size_t n = 2520;
  std::mt19937_64 rng(2);
  const Bars b = walk(n, rng);
  const velora::Series s(velora::Index(weekdays(n)), b.c);
  // The quantile is taken over a window of 250 bars.
  for (auto _ : state) benchmark::DoNotOptimize(velora::mood_thermometer::_rolling_quantile(s, 250));
}
BENCHMARK(BM_RollingQuantile)->Unit(benchmark::kMillisecond);

void BM_SentimentSeries40(benchmark::State& state) {
  const std::size_t n = 2520;
  const velora::Index dates(weekdays(n));
  std::mt19937_64 rng(3);
  std::vector<std::pair<std::string, std::vector<double>>> c, h, l, v;
  // There are 40 symbols, coded 510000 to 510039, all drawn in turn from the same rng. Each
  // symbol's bar vectors are moved into the per-field column lists.
  for (int k = 0; k < 40; ++k) {
    Bars b = walk(n, rng);
    const std::string code = std::to_string(510000 + k);
    c.emplace_back(code, std::move(b.c));
    h.emplace_back(code, std::move(b.h));
    l.emplace_back(code, std::move(b.l));
    v.emplace_back(code, std::move(b.v));
  }
  // The index walk is drawn after the 40 symbols, and only its volume is used.
  const Bars index = walk(n, rng);
  // Each frame has one column per code over the shared weekday index.
  const velora::Frame close(dates, c), high(dates, h), low(dates, l), volume(dates, v);
  const velora::Series index_volume(dates, index.v);
  for (auto _ : state)
    benchmark::DoNotOptimize(velora::mood_thermometer::compute_sentiment_series(close, high, low, volume, index_volume));
}
BENCHMARK(BM_SentimentSeries40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
