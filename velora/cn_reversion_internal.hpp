#pragma once
// Shared by the cn_reversion sources: the candle recognisers computed once over a whole run
// and read at any bar (each value depends only on the bars up to it, so reading bar i of the
// full arrays equals scanning the first i + 1 bars).
#include <array>
#include <cstddef>
#include <span>

#include "velora/cn_reversion.hpp"
#include "velora/core/ta.hpp"

namespace velora::cn_reversion::detail {

// The eighteen recognisers the three tables name (engulfing and harami serve both sides).
inline constexpr std::size_t kRecognisers = 18;

struct CandleValues {
  std::size_t bars = 0;
  std::array<ta::Signals, kRecognisers> values;  // empty when bars < 5
};

CandleValues compute_candles(std::span<const double> open, std::span<const double> high,
                             std::span<const double> low, std::span<const double> close);
// The scan of the first `bar` + 1 bars, from the arrays of compute_candles.
PatternScan scan_at(const CandleValues& candles, std::size_t bar);

}  // namespace velora::cn_reversion::detail
