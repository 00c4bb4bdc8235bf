// The program shown in the README: bars from the data folder, one weekly trend evaluation.
#include <iostream>

#include "qfeed/qfeed.hpp"
#include "velora/core/value.hpp"
#include "velora/weekly_tide.hpp"

int main() {
  // Daily bars from the data folder (QFEED_DATA_DIR, or the bundled sample).
  auto bars = qfeed::get_any_ohlc("510300", "2023-01-01", "2025-11-17");
  if (!bars) return 1;

  auto result = velora::weekly_tide::evaluate_weekly_tide(*bars, {.symbol = "510300"});
  std::cout << result["symbol"] << ": " << result["trend_state"] << ", score "
            << result["weekly_tide_score"] << ", rating " << result["rating"] << "\n";
}
