// The trades of a simulation that dies at the end of the expression, read under
// AddressSanitizer: a reference into the dead result would read freed memory, which the
// sanitizer stops at; the reads must instead hold the trades themselves. Only this program is
// instrumented; the sanitizer's allocator serves the whole process, so a freed result of the
// library stays poisoned for the reads inlined here.
#include <gtest/gtest.h>

#include <cstddef>

#include "test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines_simulation.hpp"

namespace {

using velora::Frame;
using velora::Value;
using velora::signal_engines::EngineBacktestResult;
using velora::signal_engines::run_strategy_engine_simulation;

const Frame& bars() {
  static const Frame df = Frame::read_csv(velora::testing::data_path("market/512880.csv"));
  return df;
}

EngineBacktestResult simulate() { return run_strategy_engine_simulation("engine1", bars()); }

TEST(TemporaryResultReads, TheTradesOfATemporarySimulationAreTheRunsTrades) {
  const EngineBacktestResult named = simulate();
  const Value& want = named.trades();
  ASSERT_GT(want.size(), 0u);  // a run with trades, or nothing is compared

  const Value& bound = run_strategy_engine_simulation("engine1", bars()).trades();
  EXPECT_EQ(bound.size(), want.size());
  EXPECT_EQ(bound, want);

  std::size_t seen = 0;
  for (auto& t : run_strategy_engine_simulation("engine1", bars()).trades()) {
    EXPECT_EQ(t, want[seen]);
    ++seen;
  }
  EXPECT_EQ(seen, want.size());

  const auto copied = simulate().trades();
  EXPECT_EQ(copied, want);
  const Value& curve = simulate().equity_curve();
  EXPECT_EQ(curve, named.equity_curve());
}

}  // namespace
