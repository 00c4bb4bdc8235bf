#pragma once
// A trade history for the re-entry engine's tests: one losing stop-out three bars before the
// last of `bars`, bought just above the last close, so the engine counts the bars since it.
#include <string>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::signal_engines_testing {

inline Value stop_out_history(const Frame& bars, const std::string& symbol) {
  const std::size_t n = bars.rows();
  Value trade = Value::object();
  trade["symbol"] = symbol;
  trade["entry_price"] = bars.values("close")[n - 1] * 0.99;
  trade["exit_date"] = time::format_date(bars.index().timestamp(n - 4));
  trade["exit_reason"] = "止损 (1.0)";
  trade["return_pct"] = -3.0;
  trade["entry_engine"] = "engine1";
  Value history = Value::array();
  history.push_back(trade);
  return history;
}

}  // namespace velora::signal_engines_testing
